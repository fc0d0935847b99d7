// The files a user names to the programs, as the programs treat and show
// them: a log is written only into a file of its own name, and a name is
// printed with its control bytes written out, in messages and logs alike.

#include "ProgramRun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

// romvise writes its log only into a regular file of its own name: a missing
// folder, a symbolic link, a second name of another file or a folder ends the
// run before any adapter is touched, with the reason, and the file the name
// reaches keeps its bytes.
TEST(NamedFiles, RomviseLogThatCannotBeItsOwnFileEndsTheRunWithTheReason)
{
    CProgramFolder folder;
    folder.MakeMachine({MakeFirmware(kOld)});
    MakeRefusedLogNames(folder);
    for (const std::string word : {"--log=", "--crashlog="})
    {
        for (const RefusedLogName& c : kRefusedLogNames)
        {
            SCOPED_TRACE(word + c.name);
            const ProgramResult run = folder.Romvise(word + c.name + " --list");
            EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
            EXPECT_EQ(run.err, std::string("\nI/O ERROR: Cannot open file: ") + c.name + " (" +
                                   c.reason + ")\n");
            EXPECT_FALSE(Contains(run.out, "Korvan display adapters present")) << run.out;
            EXPECT_EQ(folder.ReadFile("victim.txt"), Bytes("kept\n"));
        }
    }
}

// A name holding terminal control sequences reaches the terminal and the log
// with its control bytes as \xHH; the rest of the name, a backslash and
// bytes past 0x7F included, is printed as it is.
TEST(NamedFiles, ControlBytesOfANameArePrintedWrittenOut)
{
    struct Case
    {
        const char* name;
        std::string arguments; // the program and its arguments, shell-quoted
        std::string shown;
        const char* log = ""; // a log file that shows it too
    };
    const std::string romvise = ROMVISE_PATH;
    const std::vector<Case> cases = {
        {"firmware file, and the log",
         romvise + " 'gone\x1B[2J\x1B[1;1H.rom' --auto --log=run.log",
         "I/O ERROR: Cannot open file: gone\\x1B[2J\\x1B[1;1H.rom\n", "run.log"},
        {"log file", romvise + " '--log=no\x1B]0;t\x07\nfolder/run.log' --list",
         "I/O ERROR: Cannot open file: no\\x1B]0;t\\x07\\x0Afolder/run.log (No such file or "
         "directory)\n"},
        {"settings file", romvise + " '--partopts=gone\x7F\x1B[8m.csv' --list",
         "Couldn't open gone\\x7F\\x1B[8m.csv\n"},
        {"backup folder", "./romuvise -r 'saved\x1B[31m'",
         "I/O ERROR: Cannot open file: saved\\x1B[31m/image000.bkr\n"},
        {"updater's log file", "./romuvise -L 'no\x1B[31m/run.log' -s 3 -r saved",
         "WARNING: Cannot open log file no\\x1B[31m/run.log (No such file or directory)"},
        {"machine file", "ROMVISE_MACHINE='gone\x1B[2K.json' " + romvise + " --list",
         "ERROR: Machine file gone\\x1B[2K.json: cannot be opened\n"},
        {"a name without control bytes", romvise + " 'gone \\x1B caf\xC3\xA9.rom' --auto",
         "I/O ERROR: Cannot open file: gone \\x1B caf\xC3\xA9.rom\n"},
    };
    CProgramFolder folder;
    folder.MakeMachine({MakeFirmware(kOld)});
    ASSERT_EQ(folder.Stamp(MakeFirmware(kNewer)).exitCode, 0);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ProgramResult run = folder.Run(c.arguments);
        const std::string text = run.out + run.err;
        EXPECT_TRUE(Contains(text, c.shown)) << text;
        EXPECT_FALSE(Contains(text, "\x1B")) << text;
        if (c.log[0] != 0)
        {
            const std::vector<uint8_t> logged = folder.ReadFile(c.log);
            const std::string log(logged.begin(), logged.end());
            EXPECT_TRUE(Contains(log, c.shown)) << log;
            EXPECT_FALSE(Contains(log, "\x1B")) << log;
        }
        EXPECT_TRUE(ChipHolds(folder.Chip(0), MakeFirmware(kOld)));
    }
}

// A run on a simulated machine says so first, once, on standard error, naming
// the machine file with its control bytes written out: no one can take its
// results for the real adapters'. (The harness takes the line out of every
// other run's standard error.)
TEST(NamedFiles, ARunOnASimulatedMachineSaysSoFirst)
{
    CProgramFolder folder;
    folder.MakeMachine({MakeFirmware(kOld)});
    ASSERT_EQ(folder.Stamp(MakeFirmware(kNewer)).exitCode, 0);
    const std::string odd = "odd\x1B[2K.json";
    std::filesystem::create_symlink("machine.json", folder.PathOf(odd));
    const std::string note = "NOTE: This run uses the simulated machine odd\\x1B[2K.json; no real "
                             "adapter is touched.\n";
    for (const std::string& program :
         {std::string(ROMVISE_PATH) + " --list", std::string("./romuvise -b")})
    {
        SCOPED_TRACE(program);
        // Standard error joins standard output, out of the harness's reach.
        const ProgramResult run =
            folder.Run("sh -c \"ROMVISE_MACHINE='" + odd + "' exec " + program + " 2>&1\"");
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_TRUE(run.out.starts_with(note)) << run.out;
        EXPECT_EQ(run.out.find(note, 1), std::string::npos) << run.out;
    }
}
