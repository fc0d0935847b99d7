// The programs used the way a Linux user does: keys typed at a terminal with
// Enter after each, answers piped in from `yes`, a firmware file named by its
// absolute path, and the usage screen written to a file.

#include "ProgramRun.h"
#include "TerminalRun.h"
#include "testkit/TextCount.h"

#include <gtest/gtest.h>

namespace
{
const std::string kMonitorQuestion = "Please press 'y' to continue: ";
const std::string kConfirm = "Press 'y' to confirm ('s' to skip, 'a' to abort):  ";

using testkit::CountOf;

// Two adapters with older firmware and romuvise carrying a newer package.
void MakeTwoAdapterUpdate(CProgramFolder& folder)
{
    folder.MakeMachine({MakeFirmware(kOld), MakeFirmware(kOld)});
    ASSERT_EQ(folder.Stamp(MakeFirmware(kNewer)).exitCode, 0);
}
} // namespace

// At a terminal a person types 'y' and then Enter, and may press Enter only
// once the next question shows: that Enter belongs to the answer before and
// answers nothing.
TEST(ConsoleHabits, EnterAfterAKeyAtATerminalAnswersNoFurtherQuestion)
{
    CProgramFolder folder;
    MakeTwoAdapterUpdate(folder);
    CTerminalRun run(folder.PathOf(""), {folder.PathOf("romuvise")});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitFor(kMonitorQuestion)) << run.Shown();
    run.Type("y");
    ASSERT_TRUE(run.WaitFor(kConfirm)) << run.Shown();
    run.Type("\r");
    // Typed at once this time: the Enter after 's' waits for the next read.
    run.Type("s\r");
    ASSERT_TRUE(run.WaitFor(kConfirm)) << run.Shown();
    run.Type("y\r");
    EXPECT_EQ(run.Finish(), 0) << run.Shown();
    EXPECT_EQ(CountOf(run.Shown(), kConfirm), 2u) << run.Shown();
    EXPECT_EQ(CountOf(run.Shown(), "Update successful."), 1u) << run.Shown();
    EXPECT_TRUE(ChipHolds(folder.Chip(0), MakeFirmware(kOld)));
    EXPECT_TRUE(ChipHolds(folder.Chip(1), MakeFirmware(kNewer)));
}

// The same answers through a pipe, with each line end a program may send, and
// without line ends as before; `yes` answers every question.
TEST(ConsoleHabits, PipedAnswersWithOrWithoutLineEnds)
{
    struct Case
    {
        const char* command;
        std::string keys;
        bool firstUpdated;
    };
    const std::vector<Case> cases = {
        {"sh -c 'yes | ./romuvise'", "", true},
        {"sh -c 'cat | ./romuvise'", "y\ns\ny\n", false},
        {"sh -c 'cat | ./romuvise'", "y\r\ns\r\ny\r\n", false},
        {"./romuvise", "y\ny\ny\n", true},
        {"./romuvise", "ysy", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.command + (" with " + testing::PrintToString(c.keys)));
        CProgramFolder folder;
        MakeTwoAdapterUpdate(folder);
        const ProgramResult run = folder.Run(c.command, c.keys);
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_EQ(CountOf(run.out, kConfirm), 2u) << run.out;
        EXPECT_TRUE(ChipHolds(folder.Chip(0), MakeFirmware(c.firstUpdated ? kNewer : kOld)));
        EXPECT_TRUE(ChipHolds(folder.Chip(1), MakeFirmware(kNewer)));
    }
}

// A firmware file named by its absolute path is flashed, not read as an
// option word; Enter after each answer, as at a terminal.
TEST(ConsoleHabits, EngineeringFlashOfAFileNamedByItsAbsolutePath)
{
    CProgramFolder folder;
    folder.MakeMachine({MakeFirmware(kOld), MakeFirmware(kOld)});
    folder.WriteFile("new.rom", MakeFirmware(kNewer));
    const ProgramResult run = folder.Romvise("'" + folder.PathOf("new.rom") + "'", "y\ny\ns\n");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_FALSE(Contains(run.out, "-- Primary Commands --")) << run.out;
    EXPECT_TRUE(Contains(run.out, "Firmware update process is completed.")) << run.out;
    EXPECT_TRUE(ChipHolds(folder.Chip(0), MakeFirmware(kNewer)));
    EXPECT_TRUE(ChipHolds(folder.Chip(1), MakeFirmware(kOld)));
}

// Written to a file, the usage screen runs through although the input is a
// terminal; on the terminal itself it still stops for a key every page.
TEST(ConsoleHabits, UsageScreenPagesOnlyOnATerminal)
{
    CProgramFolder folder;
    folder.MakeMachine({MakeFirmware(kOld)});
    {
        CTerminalRun run(folder.PathOf(""), {ROMVISE_PATH, "--help"}, "usage.txt");
        ASSERT_TRUE(run.Started());
        EXPECT_EQ(run.Finish(), 5) << run.Shown();
    }
    const std::vector<uint8_t> bytes = folder.ReadFile("usage.txt");
    ExpectTexts(
        std::string(bytes.begin(), bytes.end()),
        {"-- Primary Commands --", "-- Commands and Options -- ", "-- Supported EEPROM's --"},
        {"Press 'Enter'"});

    CTerminalRun run(folder.PathOf(""), {ROMVISE_PATH, "--help"});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitFor("Press 'Enter' to continue, or 'Q' to quit.")) << run.Shown();
    run.Type("q");
    EXPECT_EQ(run.Finish(), 5) << run.Shown();
    EXPECT_FALSE(Contains(run.Shown(), "Update Varnex firmware:")) << run.Shown();
}
