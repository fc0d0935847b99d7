// The programs used the way a Linux user does: keys typed at a terminal with
// Enter after each, answers piped in from `yes`, a firmware file named by its
// absolute path, the usage screen written to a file, output piped into a
// reader that stops early, and a terminal lost in the middle of a run.

#include "ProgramRun.h"
#include "TerminalRun.h"
#include "testkit/TextCount.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <poll.h>
#include <unistd.h>

namespace
{
const std::string kMonitorQuestion = "Please press 'y' to continue: ";
const std::string kConfirm = "Press 'y' to confirm ('s' to skip, 'a' to abort):  ";

using testkit::CountOf;

// A program running in the folder on the folder's machine with its standard
// input and output on pipes: the test reads the output until a text shows,
// stops reading and closes its end, as `romvise ... | head` does, and then
// types the keys.
int RunWithOutputClosedAfter(const std::string& folder, const std::vector<std::string>& arguments,
                             const std::string& text, const std::string& keys, std::string& shown)
{
    using Clock = std::chrono::steady_clock;
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    if (pipe(input) != 0 || pipe(output) != 0)
    {
        return -2;
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
    {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0)
    {
        if (chdir(folder.c_str()) != 0 || setenv("ROMVISE_MACHINE", "machine.json", 1) != 0 ||
            dup2(input[0], STDIN_FILENO) < 0 || dup2(output[1], STDOUT_FILENO) < 0)
        {
            _exit(126);
        }
        close(input[0]);
        close(input[1]);
        close(output[0]);
        close(output[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(input[0]);
    close(output[1]);
    const Clock::time_point deadline = Clock::now() + kProgramTimeLimit;
    while (shown.find(text) == std::string::npos && Clock::now() < deadline)
    {
        pollfd waiting{output[0], POLLIN, 0};
        char buffer[4096];
        if (poll(&waiting, 1, 100) > 0)
        {
            const ssize_t got = read(output[0], buffer, sizeof buffer);
            if (got <= 0)
            {
                break;
            }
            shown.append(buffer, static_cast<size_t>(got));
        }
    }
    close(output[0]);
    const bool typed = write(input[1], keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
    close(input[1]);
    const int exitCode = WaitForExit(pid, deadline);
    return typed ? exitCode : -2;
}

// The display driver's record ends with the adapter's driver bound.
bool DisplayGivenBack(const CProgramFolder& folder)
{
    const std::vector<uint8_t> record = folder.ReadFile("display.txt");
    return Contains(std::string(record.begin(), record.end()), "end 0000:01:00.0 bound\n");
}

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

// A quiet run shows its questions all the same; whichever key ends the run
// at one, the line is ended, so the shell's prompt starts a line of its own.
// Two adapters are asked about the monitor first.
TEST(ConsoleHabits, AQuietRunEndedAtItsQuestionEndsTheLine)
{
    struct Case
    {
        size_t adapters;
        const std::string& question;
        std::string key;
    };
    const std::vector<Case> cases = {{1, kConfirm, "a"},        {1, kConfirm, "n"},
                                     {1, kConfirm, "\x1B"},     {1, kConfirm, "\x04"},
                                     {2, kMonitorQuestion, "n"}, {2, kMonitorQuestion, "\x1B"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.question + testing::PrintToString(c.key));
        CProgramFolder folder;
        folder.MakeMachine(std::vector<std::vector<uint8_t>>(c.adapters, MakeFirmware(kOld)));
        ASSERT_EQ(folder.Stamp(MakeFirmware(kNewer)).exitCode, 0);
        CTerminalRun run(folder.PathOf(""), {folder.PathOf("romuvise"), "-s", "3"});
        ASSERT_TRUE(run.Started());
        ASSERT_TRUE(run.WaitFor(c.question)) << run.Shown();
        run.Type(c.key);
        EXPECT_EQ(run.Finish(), 5) << run.Shown();
        const std::string& shown = run.Shown();
        const std::string after = shown.substr(shown.rfind(c.question) + c.question.size());
        EXPECT_TRUE(after.ends_with("\n")) << testing::PrintToString(after);
        EXPECT_TRUE(ChipHolds(folder.Chip(0), MakeFirmware(kOld)));
    }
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

// An option's value written after '=' is that word alone: the firmware file
// after it is the file to flash, wherever the option stands.
TEST(ConsoleHabits, AValueWrittenAfterEqualsEndsWithItsWord)
{
    const FirmwareSpec other{.deviceId = 0x0610};
    for (const char* arguments : {"--auto --filterdevid=0800 new.rom",
                                  "--filterdevid=0800 --auto new.rom",
                                  "--auto --filterdevid=0800,FFFF new.rom"})
    {
        SCOPED_TRACE(arguments);
        CProgramFolder folder;
        folder.WriteFile("kept.rom", MakeFirmware(other));
        folder.WriteFile("old.rom", MakeFirmware(kOld));
        folder.MakeMachineWith("--gpu old.rom --gpu kept.rom:0610");
        folder.WriteFile("new.rom", MakeFirmware(kNewer));
        const ProgramResult run = folder.Romvise(arguments, "y\n");
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_TRUE(ChipHolds(folder.Chip(0), MakeFirmware(kNewer)));
        EXPECT_TRUE(ChipHolds(folder.Chip(1), MakeFirmware(other))) << "filtered out";
    }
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

// Output read by `head`, which stops reading after the first lines: the
// flash goes on to its end, the update record goes and the display driver is
// given back.
TEST(ConsoleHabits, FlashWhoseOutputIsClosedEarlyFinishes)
{
    struct Case
    {
        std::vector<std::string> arguments;
        std::string keys;
    };
    const std::vector<Case> cases = {
        {{"romuvise"}, "y"},
        {{ROMVISE_PATH, "new.rom"}, "yy"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.arguments.back());
        CProgramFolder folder;
        folder.MakeMachine({MakeFirmware(kOld)});
        ASSERT_EQ(folder.Stamp(MakeFirmware(kNewer)).exitCode, 0);
        folder.WriteFile("new.rom", MakeFirmware(kNewer));
        std::vector<std::string> arguments = c.arguments;
        arguments[0] = folder.PathOf(arguments[0]);
        std::string shown;
        const int exitCode = RunWithOutputClosedAfter(folder.PathOf(""), arguments,
                                                      "Press 'y' to confirm", c.keys, shown);
        EXPECT_EQ(exitCode, 0) << shown;
        EXPECT_TRUE(ChipHolds(folder.Chip(0), MakeFirmware(kNewer)));
        EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
        EXPECT_TRUE(DisplayGivenBack(folder));
    }
}

// The terminal goes away (an ssh session lost) while the confirmation waits
// for its key: no key comes any more, so the run ends as a declined prompt,
// with the chip as it was and the display driver given back.
TEST(ConsoleHabits, TerminalLostAtTheConfirmationEndsTheRunAsDeclined)
{
    CProgramFolder folder;
    folder.MakeMachine({MakeFirmware(kOld)});
    ASSERT_EQ(folder.Stamp(MakeFirmware(kNewer)).exitCode, 0);
    CTerminalRun run(folder.PathOf(""), {folder.PathOf("romuvise")});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitFor(kConfirm)) << run.Shown();
    EXPECT_EQ(run.HangUp(), 5) << run.Shown();
    EXPECT_TRUE(ChipHolds(folder.Chip(0), MakeFirmware(kOld)));
    EXPECT_TRUE(DisplayGivenBack(folder));
}
