// End-to-end runs beside many update records that cannot be used: each card
// that may be their board is asked about them once, and the run names them
// once.

#include "ProgramRun.h"
#include "testkit/TextCount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace
{
// The kept file name of the `index`th record (from 1): "kept-" and 32 hex
// digits, as a record's ID names it.
std::string KeptRecordName(size_t index)
{
    char name[64];
    std::snprintf(name, sizeof name, "kept-%032zx.rec", index);
    return name;
}

// Kind-8 board A with data of its own, a card of the model without any
// (bare.rom) in each of `cards` slots, and romuvise stamped with new.rom.
// A's update stopped at its second program in the first slot, and A left the
// machine; its record, cut short, stands copied under `count` kept names
// (the slot's own record is gone). The kept files' names are returned.
std::vector<std::string> MakeCutKeptRecordsBesideBareCards(CProgramFolder& folder, size_t cards,
                                                           size_t count)
{
    const std::string makefirmware = std::string(MAKEFIRMWARE_PATH) + " --device-id 0800 ";
    for (const std::string& options :
         {std::string("--board-settings 00112233 --varnex-serial SERIALAA --board-block "
                      "DEADBEEF0BB0A4D0 --version 84041B00 a.rom"),
          std::string("--board-settings 00112233 --version 84041B00 bare.rom"),
          std::string("--board-settings 44444444 --varnex-serial PACKAGE9 --board-block "
                      "C0DEC0DE0FACCAEE --version 84041C00 new.rom")})
    {
        const ProgramResult made = folder.Run(makefirmware + options);
        EXPECT_EQ(made.exitCode, 0) << options << "\n" << made.err;
    }
    std::string machine = "--gpu a.rom:0800";
    for (size_t slot = 1; slot < cards; ++slot)
    {
        machine += " --gpu bare.rom:0800";
    }
    folder.MakeMachineWith(machine);
    EXPECT_EQ(folder.Stamp(folder.ReadFile("new.rom")).exitCode, 0);
    StopGpuAt(folder, 0, {{"stop_after_programs", 2}});
    EXPECT_EQ(folder.Romvise("--index=0 --auto new.rom").exitCode, kStoppedExitCode);
    PowerBackOn(folder);
    const std::string slotRecord = "update-0000-01-00.0.rec";
    std::vector<uint8_t> cut = folder.ReadFile(slotRecord);
    cut.resize(cut.size() / 2);
    std::filesystem::remove(folder.PathOf(slotRecord));
    std::vector<std::string> names;
    for (size_t index = 1; index <= count; ++index)
    {
        names.push_back(KeptRecordName(index));
        folder.WriteFile(names.back(), cut);
    }
    std::vector<uint8_t> bare = folder.ReadFile("bare.rom");
    bare.resize(folder.Chip(0).size(), 0xFF);
    PutCard(folder, 0, {bare, nullptr});
    return names;
}

// "NAME1 (it is truncated), NAME2 (it is truncated) and NAME3 (it is
// truncated)", each a path in the folder.
std::string CutRecordsListed(const CProgramFolder& folder, const std::vector<std::string>& names)
{
    std::string listed;
    for (size_t index = 0; index < names.size(); ++index)
    {
        listed += std::string(index == 0                  ? ""
                              : index + 1 == names.size() ? " and "
                                                          : ", ") +
                  folder.PathOf(names[index]) + " (it is truncated)";
    }
    return listed;
}

const std::string kOneOfTheseQuestion =
    "Is this card the board of one of these records? Press 'y' if it is, 'n' if it is another "
    "card (any other key to abort): ";
} // namespace

// 100 records cut short, any of which may be the board of a card that shows
// no data of its own: the run names them once, in one note, and asks each
// card once whether it is the board of one of them; 'n' writes the card and
// leaves every record as it is. A run that asks nothing refuses the first
// card once, naming the records in one list and the run that asks.
TEST(UnusableRecordsRun, ManyRecordsAreNamedOnceAndAskedAboutOncePerCard)
{
    constexpr size_t kRecords = 100;
    for (const size_t cards : {size_t{1}, size_t{4}})
    {
        SCOPED_TRACE(std::to_string(cards) + " adapters");
        CProgramFolder folder;
        const std::vector<std::string> names =
            MakeCutKeptRecordsBesideBareCards(folder, cards, kRecords);
        const std::vector<uint8_t> cut = folder.ReadFile(names.front());
        const std::vector<uint8_t> bare = folder.Chip(0);
        const std::string listed = CutRecordsListed(folder, names);

        // A machine of several adapters first asks about the primary one's
        // monitor, even in a package that asks nothing else.
        const std::string monitor = cards > 1 ? "y\n" : "";
        ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom"), "--flags 0x20").exitCode, 0);
        const ProgramResult unattended = folder.Updater("", monitor);
        EXPECT_EQ(unattended.exitCode, 2) << unattended.out << unattended.err;
        EXPECT_TRUE(Contains(unattended.err,
                             "ERROR: The update records " + listed +
                                 " cannot be used: nothing on this display adapter tells whether "
                                 "it is the board of one of them, and a run that asks nothing "
                                 "does not decide it. The update of this display adapter alone "
                                 "(romvise --pcisegbus=0:1:0.0 FILE) asks first. The display "
                                 "adapter is not updated; the records are kept.\n"))
            << unattended.err;
        EXPECT_EQ(testkit::CountOf(unattended.out + unattended.err, "kept-"), kRecords)
            << "each record named once";
        EXPECT_TRUE(folder.Chip(0) == bare) << "nothing written";

        ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom")).exitCode, 0);
        // Each card is asked once, and confirmed.
        std::string keys = monitor;
        for (size_t card = 0; card < cards; ++card)
        {
            keys += "n\ny\n";
        }
        const ProgramResult run = folder.Updater("", keys);
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_EQ(
            testkit::CountOf(run.out, "\nNOTE: " + std::to_string(kRecords) +
                                          " update records cannot be used, and any of them may be "
                                          "the record of this card, whose EEPROM shows no board's "
                                          "data of its own: " +
                                          listed + ".\n"),
            1u)
            << run.out;
        EXPECT_EQ(testkit::CountOf(run.out, "kept-"), kRecords) << "each record named once";
        EXPECT_EQ(testkit::CountOf(run.out, kOneOfTheseQuestion), cards) << run.out;
        EXPECT_EQ(testkit::CountOf(run.out, "Is this card"), cards) << run.out;
        EXPECT_EQ(testkit::CountOf(run.out, "Update successful."), cards) << run.out;
        for (size_t card = 0; card < cards; ++card)
        {
            EXPECT_FALSE(folder.Chip(card) == bare) << "card " << card << " written";
        }
        for (const std::string& name : names)
        {
            EXPECT_TRUE(folder.ReadFile(name) == cut) << name << " left as it is";
        }
    }
}

// Two records cut short beside a card without data of its own: after 'y'
// the run lists them with why each cannot be used and asks which one is
// the card's board; that one alone is given up for the card (its board's
// data carried into the write), the other left as it is.
TEST(UnusableRecordsRun, TheRecordTheUserNamesAmongSeveralIsGivenUp)
{
    CProgramFolder folder;
    const std::vector<std::string> names = MakeCutKeptRecordsBesideBareCards(folder, 1, 2);
    const std::vector<uint8_t> cut = folder.ReadFile(names.front());
    const std::string first = folder.PathOf(names[0]);
    const std::string second = folder.PathOf(names[1]);

    const ProgramResult run = folder.Romvise("--index=0 new.rom", "y\n2\ny\ny\n");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::string why = ", whose update did not finish in slot 0:1:0.0: it is truncated. It is "
                            "cut short, and no run finishes that board's update from it.";
    ExpectTexts(run.out,
                {kOneOfTheseQuestion,
                 "\nNOTE: The update records this card may be the board of:\n  1. " + first + why +
                     "\n  2. " + second + why + "\n",
                 "Type the number of the record of this card's board (1 to 2), then Enter "
                 "(anything else to abort): ",
                 "NOTE: The update record " + second + " is cut short:",
                 "NOTE: The update record " + second + " is set aside as " + second +
                     ".cut-short, which no run reads as a record.",
                 "Update successful."},
                {"NOTE: The update record " + first + " is cut short"});
    EXPECT_TRUE(folder.ReadFile(names[1] + ".cut-short") == cut) << "set aside byte for byte";
    EXPECT_FALSE(std::filesystem::exists(second));
    EXPECT_TRUE(folder.ReadFile(names[0]) == cut) << "the other record as it was";
    const std::vector<uint8_t> chip = folder.Chip(0);
    const std::string serial = "SERIALAA";
    EXPECT_NE(std::search(chip.begin(), chip.end(), serial.begin(), serial.end()), chip.end())
        << "the board's serial from what is left of the record";

    // Any other answer to which one aborts, and writes nothing.
    PutCard(folder, 0, {std::vector<uint8_t>(chip.size(), 0xFF), nullptr});
    folder.WriteFile(names[1], cut);
    const ProgramResult aborted = folder.Romvise("--index=0 new.rom", "y\n3\n");
    EXPECT_NE(aborted.exitCode, 0) << aborted.out << aborted.err;
    EXPECT_TRUE(Contains(aborted.err, "ERROR: Update aborted")) << aborted.err;
    EXPECT_TRUE(folder.ReadFile(names[1]) == cut);
}
