/*
 * Tests that CsvSettings reads a file of name,value rows into ordered pairs, logs each row it
 * reads, warns about suspicious values and stops at the first row it cannot parse. The fixture
 * writes the text into a scratch folder and loads it through PrintCsvTable. During the load, two
 * scoped sinks gather the log: one takes every tier and the other only the console tier and up.
 * Loaded flattens GetPairs into plain string pairs so a whole result compares in one check.
 */
#include "core/CsvSettings.h"
#include "testkit/CapturedOutput.h"
#include "testkit/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace
{
class CsvSettingsTest : public ::testing::Test
{
protected:
    // Sets the shared log's level back to Detail, so a level changed in one test does not carry
    // into the next.
    void TearDown() override { GetLog()->SetLevel(LogTier::Detail); }

    std::string Write(const std::string& contents)
    {
        return m_dir.WriteText("settings.csv", contents);
    }

    // Loads the file with a log capturing every level; returns the result.
    bool Load(const std::string& contents)
    {
        const std::string path = Write(contents);
        CScopedLogSink all(GetLog(), &logged, LogTier::Lowest, LogTier::Highest);
        // consoleLogged sees only Console tier and up, which lets tests check what reaches the
        // user apart from the detailed trace.
        CScopedLogSink console(GetLog(), &consoleLogged, LogTier::Console, LogTier::Highest);
        return settings.PrintCsvTable(GetConsole(), path.c_str(), GetLog());
    }

    std::vector<std::pair<std::string, std::string>> Loaded() const
    {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const auto& pair : settings.GetPairs())
        {
            pairs.emplace_back(pair.name, pair.value);
        }
        return pairs;
    }

    testkit::CScratchDirectory m_dir{"romvise-csv"};
    CsvSettings settings;
    std::ostringstream logged;
    std::ostringstream consoleLogged;
};
using Pairs = std::vector<std::pair<std::string, std::string>>;
} // namespace

TEST_F(CsvSettingsTest, CommentsAndEmptyRowsAreSkippedButCounted)
{
    ASSERT_TRUE(Load("// board settings\n\nName1 , 0x10\n"));
    EXPECT_EQ(Loaded(), (Pairs{{"Name1", "0x10"}}));
    // The row text "Name1 , 0x10" is 12 characters, so 43 - 12 = 31 spaces pad it before the width
    // note; the stored pair (checked above) has the spaces around the comma trimmed.
    EXPECT_NE(
        logged.str().find("ROW #02: Name1 , 0x10" + std::string(43 - 12, ' ') + "( Width = 12 )\n"),
        std::string::npos)
        << logged.str();
    EXPECT_NE(logged.str().find("Field: Name1  -->  0x10\n"), std::string::npos);
    EXPECT_NE(logged.str().find("Contents: \n"), std::string::npos);
}

TEST_F(CsvSettingsTest, RowShapes)
{
    // CRLF endings are accepted, a third field is dropped, an empty value is kept, and a repeated
    // name gives a second pair in file order.
    ASSERT_TRUE(Load("A,1\r\nB,2,extra\r\nC,\r\nC,3\r\n"));
    EXPECT_EQ(Loaded(), (Pairs{{"A", "1"}, {"B", "2"}, {"C", ""}, {"C", "3"}}));
    std::string value = "untouched";
    EXPECT_TRUE(settings.FindCsvValue("A", &value));
    EXPECT_EQ(value, "1");
    // Lookup stops at the first matching name, and an empty value counts as not found even though
    // a later C holds 3.
    EXPECT_FALSE(settings.FindCsvValue("C", &value)); // the first C is empty
    EXPECT_FALSE(settings.FindCsvValue("a", &value)); // names are case-sensitive
    // A failed lookup leaves the output string as it was.
    EXPECT_EQ(value, "1");
    EXPECT_EQ(consoleLogged.str(), "");
}

TEST_F(CsvSettingsTest, RowWithoutNameOrCommaStopsTheLoad)
{
    for (const char* bad : {",orphan", "NoComma"})
    {
        SCOPED_TRACE(bad);
        // Settings and both streams are reset on each pass so the previous bad row's output does
        // not mix into this one.
        settings = CsvSettings();
        logged.str("");
        consoleLogged.str("");
        EXPECT_FALSE(Load(std::string("A,1\n") + bad + "\nB,2\n"));
        // Rows before the bad one stay loaded; B,2 after it is never read.
        EXPECT_EQ(Loaded(), (Pairs{{"A", "1"}}));
        EXPECT_EQ(consoleLogged.str(), "Failed to parse the CSV file.\n");
    }
}

TEST_F(CsvSettingsTest, PlusInValueWarnsAtLevelFour)
{
    ASSERT_TRUE(Load("Sum,1+2\n"));
    EXPECT_EQ(Loaded(), (Pairs{{"Sum", "1+2"}}));
    // rfind with position 0 checks that the console text starts with the warning; the value itself
    // is still stored as written.
    EXPECT_EQ(consoleLogged.str().rfind("\n  Warning: Detected a '+' character in the Sum field.\n"
                                        "  Field: Sum, Value: 1+2\n",
                                        0),
              0u)
        << consoleLogged.str();
}

TEST_F(CsvSettingsTest, MissingFileIsReportedOnStandardOutput)
{
    const std::string path = (m_dir / "absent.csv").string();
    // Captures standard output for this scope, since the missing-file message is checked there and
    // not in a log sink.
    testkit::CCapturedOutput consoleOut;
    EXPECT_FALSE(settings.PrintCsvTable(GetConsole(), path.c_str(), GetLog()));
    EXPECT_EQ(consoleOut.Take(), "Couldn't open " + path + "\n");
    EXPECT_TRUE(settings.GetPairs().empty());
}
