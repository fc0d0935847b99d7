// The roads to a chip that are not plain updates: a package that lifts the
// EEPROM's write protection before it writes, and the commands that destroy
// the content by design or change its protection. Each write they make is
// recorded, and each meets a pending record before it changes the adapter.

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
const std::vector<uint8_t> kBoardData = {0xB0, 0xA4, 0xD0, 0xA7, 0xA0, 0x11, 0x22, 0x33};
const FirmwareSpec kBoardsFirmware{.length = 0x2000, .boardBlock = kBoardData};
const FirmwareSpec kPackage{.version = 0x86041C00, .length = 0x2000};
const FirmwareSpec kPackageOnTheBoard{.version = 0x86041C00, .length = 0x2000,
                                      .boardBlock = kBoardData};

bool HasRecord(const CProgramFolder& folder)
{
    return std::filesystem::exists(folder.PathOf(kRecordName));
}
} // namespace

// A package that lifts the write protection first (0x40, with the newer-only
// rule 0xC0) writes under its record like any other, on an update and on a
// restore: a stop leaves the record, the next run finishes the write from the
// firmware the board held, and a read-back that fails keeps the record.
TEST(RecordedRoads, AProtectionLiftingPackageWritesUnderItsRecord)
{
    struct Case
    {
        const char* name;
        const char* flags;
        // The first run's arguments, and the machine's stop or fault.
        const char* arguments;
        const char* machine;
        int exitCode;
    };
    const Case cases[] = {
        {"0x40, power lost at an erase", "0x40", "", "--stop-after-erases 2", kStoppedExitCode},
        {"0xC0, power lost at an erase", "0xC0", "", "--stop-after-erases 2", kStoppedExitCode},
        {"0x40, read-back fails", "0x40", "", "--fault stuck-bits=41B:FF:1B", 2},
        {"0x40, restore, power lost at an erase", "0x40", "-r", "--stop-after-erases 2",
         kStoppedExitCode},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        ASSERT_EQ(folder.Stamp(MakeFirmware(kPackage), std::string("--flags ") + c.flags).exitCode,
                  0);
        const bool restore = std::string(c.arguments) == "-r";
        // What the same run gives with nothing in its way.
        folder.MakeMachine({MakeFirmware(kBoardsFirmware)});
        if (restore)
        {
            ASSERT_EQ(folder.Updater("-b", "").exitCode, 0);
            folder.MakeMachine({MakeFirmware(kPackageOnTheBoard)});
        }
        const ProgramResult clean = folder.Updater(c.arguments, "y");
        ASSERT_EQ(clean.exitCode, 0) << clean.out << clean.err;
        const std::vector<uint8_t> expected = folder.Chip(0);
        const std::vector<uint8_t> start = MakeFirmware(restore ? kPackageOnTheBoard : kBoardsFirmware);
        ASSERT_FALSE(ChipHolds(expected, start)) << "the run writes";

        folder.MakeMachine({start}, c.machine);
        const ProgramResult stopped = folder.Updater(c.arguments, "y");
        EXPECT_EQ(stopped.exitCode, c.exitCode) << stopped.out << stopped.err;
        EXPECT_FALSE(Contains(stopped.out, "Update successful.")) << stopped.out;
        EXPECT_TRUE(HasRecord(folder)) << "the write's record stays";
        if (c.exitCode != kStoppedExitCode)
        {
            continue;
        }
        PowerBackOn(folder);
        const ProgramResult rerun = folder.Updater(c.arguments, "y");
        EXPECT_EQ(rerun.exitCode, 0) << rerun.out << rerun.err;
        // Lifting the protection settles the record first: the firmware
        // before goes back, then the package is written over it.
        EXPECT_TRUE(Contains(rerun.out, "NOTE: The unfinished update of this display adapter (a "
                                        "firmware update) was undone: the firmware it held "
                                        "before is written back.\n"))
            << rerun.out;
        EXPECT_TRUE(folder.Chip(0) == expected) << "the board's data, the package's firmware";
        EXPECT_FALSE(HasRecord(folder));
    }
}

// After an update stopped by a power loss, every command that changes the
// adapter meets its record first: a usable one is undone (the firmware before
// written back, in one line) before the command runs, and the adapter updates
// again afterwards; one that cannot be used refuses the command with nothing
// written. The erases settle through their own recorded write.
TEST(RecordedRoads, ADestructiveCommandMeetsAPendingRecordFirst)
{
    struct Command
    {
        const char* arguments;
        const char* keys;
        // The command erases the firmware; the others leave it as it was
        // before the stopped update (the tests write past it).
        bool erases;
        // The part keeps its protection across power, so the update after it
        // needs the protection lifted first.
        bool protects = false;
    };
    const Command commands[] = {
        {"--test=1,16384", "YES\n", false},
        {"--readtest=1,16384", "YES\n", false},
        {"--stress", "2\n31\n1\n30000\ny\n", false},
        {"--protecton", "", false, true},
        {"--protectoff", "", false},
        {"--delete --auto --noconfirm", "", true},
        {"--erasefull --auto --noconfirm", "", true},
    };
    const std::vector<uint8_t> start = MakeFirmware(kBoardsFirmware);
    for (const Command& command : commands)
    {
        for (const bool usable : {true, false})
        {
            SCOPED_TRACE(std::string(command.arguments) + (usable ? "" : ", record damaged"));
            CProgramFolder folder;
            ASSERT_EQ(folder.Stamp(MakeFirmware(kPackage)).exitCode, 0);
            folder.MakeMachine({start}, "--stop-after-programs 2");
            ASSERT_EQ(folder.Updater("", "y").exitCode, kStoppedExitCode);
            PowerBackOn(folder);
            std::vector<uint8_t> record = folder.ReadFile(kRecordName);
            if (!usable)
            {
                record.back() ^= 0x01;
                folder.WriteFile(kRecordName, record);
            }
            const std::vector<uint8_t> stoppedChip = folder.Chip(0);

            const ProgramResult run = folder.Romvise(command.arguments, command.keys);
            if (!usable)
            {
                EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
                EXPECT_TRUE(Contains(run.err, "ERROR: The update record " +
                                                  folder.PathOf(kRecordName) +
                                                  " cannot be used: its checksum does not match. "
                                                  "The display adapter is not updated; the record "
                                                  "is kept.\n"))
                    << run.err;
                EXPECT_TRUE(folder.Chip(0) == stoppedChip) << "nothing written";
                EXPECT_TRUE(folder.ReadFile(kRecordName) == record) << "the record kept";
                continue;
            }
            EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
            EXPECT_TRUE(Contains(run.out, "NOTE: The unfinished update of this display adapter (a "
                                          "firmware update) was undone: the firmware it held "
                                          "before is written back.\n"))
                << run.out;
            EXPECT_FALSE(HasRecord(folder));
            const std::vector<uint8_t> chip = folder.Chip(0);
            if (command.erases)
            {
                EXPECT_TRUE(std::all_of(chip.begin(), chip.end(), [](uint8_t b) { return b == 0xFF; }));
                continue;
            }
            EXPECT_TRUE(std::equal(start.begin(), start.end(), chip.begin()))
                << "the firmware before, back in place";
            if (command.protects)
            {
                ASSERT_EQ(folder.Romvise("--protectoff").exitCode, 0);
            }
            const ProgramResult update = folder.Updater("", "y");
            EXPECT_EQ(update.exitCode, 0) << update.out << update.err;
            EXPECT_TRUE(Contains(update.out, "Update successful.")) << update.out;
        }
    }
}

// A test stopped by a power loss over the firmware's own sector leaves its
// record: the next update writes the firmware back first and ends as an
// update without the test would, with the board's data. The stress test's
// record names its test pattern as what it writes, so that a stop after its
// first program (the pattern half-written) is still undone.
TEST(RecordedRoads, AStoppedTestLeavesARecordTheNextUpdateUndoes)
{
    struct Command
    {
        const char* arguments;
        const char* keys;
        const char* stop;
        // The update that follows: romuvise, or else romvise's flash.
        bool updater;
    };
    // Each writes sector 0, where the firmware starts.
    const Command commands[] = {
        {"--test=1,0", "YES\n", "--stop-after-erases 1", true},
        {"--stress", "2\n0\n1\n30000\ny\n", "--stop-after-erases 1", true},
        {"--stress", "2\n0\n1\n30000\ny\n", "--stop-after-programs 1", false},
    };
    const std::vector<uint8_t> start = MakeFirmware(kBoardsFirmware);
    for (const Command& command : commands)
    {
        SCOPED_TRACE(std::string(command.arguments) + ", " + command.stop);
        CProgramFolder folder;
        ASSERT_EQ(folder.Stamp(MakeFirmware(kPackage)).exitCode, 0);
        const auto update = [&] {
            return command.updater ? folder.Updater("", "y") : folder.Romvise("package.rom --auto");
        };
        folder.MakeMachine({start});
        ASSERT_EQ(update().exitCode, 0);
        const std::vector<uint8_t> expected = folder.Chip(0);

        folder.MakeMachine({start}, command.stop);
        const ProgramResult stopped = folder.Romvise(command.arguments, command.keys);
        EXPECT_EQ(stopped.exitCode, kStoppedExitCode) << stopped.out << stopped.err;
        EXPECT_TRUE(HasRecord(folder)) << "the test's record";
        PowerBackOn(folder);
        const ProgramResult updated = update();
        EXPECT_EQ(updated.exitCode, 0) << updated.out << updated.err;
        EXPECT_TRUE(Contains(updated.out, "NOTE: The unfinished update of this display adapter (an "
                                          "EEPROM test) was undone: the firmware it held before is "
                                          "written back.\n"))
            << updated.out;
        EXPECT_TRUE(folder.Chip(0) == expected);
        EXPECT_FALSE(HasRecord(folder));
    }
}

// A test stopped after the erase that left the chip erased whole (the
// firmware fits in the part's first sector) is finished by running it again:
// the run reads the chip and then writes it, and asks whether the card is the
// record's board once, not again before its write/verify pass.
TEST(RecordedRoads, AStoppedTestRunAgainAsksWhetherItIsTheBoardOnce)
{
    const std::string question = "Is this card the board of firmware ";
    for (const char* test : {"--test=1,0", "--readtest=1,0"})
    {
        SCOPED_TRACE(test);
        CProgramFolder folder;
        folder.MakeMachine({MakeFirmware(kBoardsFirmware)},
                           "--part 20/2011 --stop-after-erases 1");
        ASSERT_EQ(folder.Romvise(test, "YES\n").exitCode, kStoppedExitCode);
        ASSERT_TRUE(HasRecord(folder));
        PowerBackOn(folder);

        const ProgramResult again = folder.Romvise(test, "YES\ny\n");
        EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
        EXPECT_EQ(testkit::CountOf(again.out, question), 1u) << again.out;
        EXPECT_FALSE(HasRecord(folder));
    }
}

// The stress test's erase passes over a bit that stays set, and the firmware
// written back at its end cannot be read back equal: the run fails with the
// backup file kept and the test's record standing for the next run.
TEST(RecordedRoads, AStressRestoreThatCannotBeProvenKeepsItsRecord)
{
    const std::vector<uint8_t> start = MakeFirmware(kBoardsFirmware);
    const auto clear = std::find_if(start.begin() + 0x100, start.end(),
                                    [](uint8_t byte) { return (byte & 0x80) == 0; });
    ASSERT_NE(clear, start.end());
    char stuck[64];
    std::snprintf(stuck, sizeof stuck, "--fault stuck-bits=%zX:80:80",
                  static_cast<size_t>(clear - start.begin()));
    CProgramFolder folder;
    folder.MakeMachine({start}, stuck);

    // Erase every sector once, limit 30 s.
    const ProgramResult run = folder.Romvise("--stress", "5\n1\n30000\ny\n");

    EXPECT_EQ(run.exitCode, 12) << run.out << run.err;
    EXPECT_TRUE(Contains(run.err, "ERROR: Restoring the original ROM image failed; the backup "
                                  "stays in "))
        << run.err;
    EXPECT_FALSE(Contains(run.out, "STRESS-TESTING PASS")) << run.out;
    EXPECT_TRUE(ChipHolds(folder.ReadFile("Stress-Testing-Backup.rom"), start));
    EXPECT_TRUE(HasRecord(folder)) << "the test's record stays";
}
