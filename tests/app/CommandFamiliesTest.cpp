// The tables derived from the command table: the chain in its order with
// every row's words, one row per option word, a handler for every row,
// usage lines that each have a place of their own, and a man page that
// describes every command the rows hold and no word they do not.

#include "app/engineering/EngineeringCommands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

TEST(CommandFamilies, ChainIsTheRowsInTheirOrder)
{
    // Each row's words in the order the chain tries them: the help screen's,
    // but for ifronly, which is tried before verify.
    const std::vector<std::vector<std::string>> expected = {
        {"version"},
        {"proggmac"},
        {"savegmac"},
        {"querygmac"},
        {"listpatches"},
        {"buildinfo"},
        {"lspci"},
        {"setpci"},
        {"list"},
        {"listgmac"},
        {"save"},
        {"wroem"},
        {"rdoem"},
        {"wrobd"},
        {"rdobd"},
        {"erasevarnex"},
        {"clpbl"},
        {"clearvarnex", "clbbx", "clecc"},
        {"repairvarnex"},
        {"wrbbo"},
        {"rdbbo"},
        {"recovervarnex"},
        {"wrkrpn"},
        {"addpp"},
        {"delpp"},
        {"listpp"},
        {"backupvarnex"},
        {"flashfs"},
        {"savefs"},
        {"rdobj"},
        {"createfs"},
        {"flashvarnex"},
        {"compare"},
        {"ifronly"},
        {"verify"},
        {"erasefull"},
        {"delete"},
        {"straps"},
        {"guid"},
        {"guidsource"},
        {"tv"},
        {"pciblocks"},
        {"protecton", "protectoff"},
        {"check"},
        {"display"},
        {"test"},
        {"stress"},
        {"readtest"},
        {"speed"},
        {"install"},
        {"updateuefi"},
        {"loadkestrix"},
        {"attachkestrix"},
        {"ecid"},
        {"presregtune", "presdatatune"},
    };
    std::vector<std::vector<std::string>> chain;
    for (const ChainRow& row : EngineeringChain())
    {
        chain.push_back(row.words);
    }
    EXPECT_EQ(chain, expected);
    // The flash of the file named comes after every row with a word.
    EXPECT_TRUE(DefaultFlashRow().words.empty());
    EXPECT_EQ(DefaultFlashRow().logText, "flash");
}

TEST(CommandFamilies, EveryWordHasOneRowAndEveryRowItsHandler)
{
    std::map<std::string, int> wordRows;
    std::vector<std::string> tableOrder;
    for (const CommandRow& row : EngineeringCommandRows())
    {
        for (const CommandWord& word : row.words)
        {
            ++wordRows[word.word];
            tableOrder.emplace_back(word.word);
        }
    }
    for (const auto& [word, rows] : wordRows)
    {
        EXPECT_EQ(rows, 1) << word;
    }
    // The option table the command line gets (and the help screen shows) has
    // each word once, in its place in the table.
    std::vector<std::string> optionOrder;
    for (const OptionDescriptor& option : EngineeringOptions())
    {
        optionOrder.emplace_back(option.longName);
    }
    EXPECT_EQ(optionOrder, tableOrder);

    std::vector<const ChainRow*> rows;
    for (const ChainRow& row : EngineeringChain())
    {
        rows.push_back(&row);
    }
    rows.push_back(&DefaultFlashRow());
    for (const ChainRow* row : rows)
    {
        EXPECT_NE(row->handler, nullptr) << (row->words.empty() ? "(flash)" : row->words.front());
        for (const std::string& word : row->words)
        {
            EXPECT_EQ(wordRows.count(word), 1u) << word;
        }
    }
}

TEST(CommandFamilies, UsageLinesHaveAPlaceEach)
{
    std::set<std::pair<int, int>> places;
    int lines[3] = {0, 0, 0};
    for (const UsageRow& row : EngineeringUsage())
    {
        ASSERT_TRUE(row.page == 1 || row.page == 2) << row.label;
        EXPECT_TRUE(places.insert({row.page, row.position}).second) << row.label;
        ++lines[row.page];
    }
    EXPECT_EQ(lines[1], 30);
    EXPECT_EQ(lines[2], 10);
}

TEST(CommandFamilies, ARowIsACommandOrWordsAlone)
{
    // A row without a handler only lends its words to other commands: a
    // guard or a log text of its own would never be used.
    for (const CommandRow& row : EngineeringCommandRows())
    {
        const std::string name = row.words.empty() ? "(flash)" : row.words.front().word;
        if (row.handler == nullptr)
        {
            EXPECT_FALSE(row.words.empty()) << name;
            EXPECT_TRUE(row.guards.empty()) << name;
            EXPECT_TRUE(row.logText.empty()) << name;
        }
    }
}

namespace
{
// The option words of the entry headings (the lines after .TP and .TQ) of one
// section of romvise(1), from its .SH line to the next.
std::set<std::string> ManPageHeadingWords(const std::string& section)
{
    std::ifstream page(ROMVISE_MAN_PAGE);
    EXPECT_TRUE(page.is_open()) << ROMVISE_MAN_PAGE;
    const std::regex optionWord(R"(\\-\\-([a-z0-9]+))");
    std::set<std::string> words;
    bool inSection = false;
    bool heading = false;
    for (std::string line; std::getline(page, line);)
    {
        if (line.starts_with(".SH "))
        {
            inSection = line == ".SH " + section;
        }
        else if (inSection && heading)
        {
            for (std::sregex_iterator word(line.begin(), line.end(), optionWord), end; word != end;
                 ++word)
            {
                words.insert((*word)[1]);
            }
        }
        heading = line == ".TP" || line == ".TQ";
    }
    return words;
}
} // namespace

TEST(CommandFamilies, ManPageDescribesEveryCommandOfTheRows)
{
    // A new command is its row, its handler and its declaration; the man
    // page's entry is held against the row here.
    const std::set<std::string> commands = ManPageHeadingWords("COMMANDS");
    for (const ChainRow& row : EngineeringChain())
    {
        for (const std::string& word : row.words)
        {
            EXPECT_EQ(commands.count(word), 1u) << "romvise(1) has no entry for --" << word;
        }
    }
    // And no entry names a word the rows do not have.
    std::set<std::string> tableWords;
    for (const CommandRow& row : EngineeringCommandRows())
    {
        for (const CommandWord& word : row.words)
        {
            tableWords.insert(word.word);
        }
    }
    std::set<std::string> described = ManPageHeadingWords("OPTIONS");
    described.insert(commands.begin(), commands.end());
    for (const std::string& word : described)
    {
        EXPECT_EQ(tableWords.count(word), 1u) << "romvise(1) describes --" << word;
    }
}
