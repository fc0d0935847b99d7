// The roads to a chip that are not plain updates: a package that lifts the
// EEPROM's write protection before it writes, and the commands that destroy
// the content by design or change its protection. Each write they make is
// recorded, and each meets a pending record before it changes the adapter.

#include "ProgramRun.h"

#include <gtest/gtest.h>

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
        EXPECT_TRUE(Contains(rerun.out, "NOTE: The last update of this display adapter did not "
                                        "finish; it will be updated again from the firmware it "
                                        "held before.\n"))
            << rerun.out;
        EXPECT_TRUE(folder.Chip(0) == expected) << "the board's data, the package's firmware";
        EXPECT_FALSE(HasRecord(folder));
    }
}
