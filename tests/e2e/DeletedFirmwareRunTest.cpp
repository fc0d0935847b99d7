// An adapter whose firmware was deleted around its Varnex store, as
// processes: romvise flashes firmware back onto it and carries the kept store
// into it as from the whole firmware, with or without the board's settings;
// romuvise finds no firmware of the board to update and leaves the chip.

#include "ProgramRun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace
{
const std::string kBoardSerial = "SN-BOARD-42";

bool HoldsText(const std::vector<uint8_t>& chip, const std::string& text)
{
    return Contains(std::string(chip.begin(), chip.end()), text);
}
} // namespace

TEST(DeletedFirmwareRun, FirmwareFlashedBackCarriesTheKeptStore)
{
    for (const std::string deviceId : {"0610", "0700", "0800"})
    {
        SCOPED_TRACE("device " + deviceId);
        CProgramFolder folder;
        const std::string make = std::string(MAKEFIRMWARE_PATH) + " --device-id " + deviceId;
        ASSERT_EQ(folder.Run(make + " --varnex-serial " + kBoardSerial + " old.rom").exitCode, 0);
        ASSERT_EQ(
            folder.Run(make + " --version 86041C00 --varnex-serial SN-PACKAGE-7 new.rom").exitCode,
            0);
        ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom")).exitCode, 0);
        const std::string machine = "--gpu old.rom:" + deviceId;
        // What the flash leaves over the whole firmware: the new firmware
        // with the board's store.
        folder.MakeMachineWith(machine);
        ASSERT_EQ(folder.Romvise("new.rom --auto").exitCode, 0);
        const std::vector<uint8_t> expected = folder.Chip(0);
        ASSERT_TRUE(HoldsText(expected, kBoardSerial));

        for (const std::string option : {"", " --nopreserve"})
        {
            SCOPED_TRACE("flash" + option);
            folder.MakeMachineWith(machine);
            ProgramResult run = folder.Romvise("--delete --auto --noconfirm");
            ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
            ASSERT_TRUE(Contains(run.out, "Delete Vbios completed.")) << run.out;
            const std::vector<uint8_t> deleted = folder.Chip(0);
            ASSERT_TRUE(HoldsText(deleted, kBoardSerial));
            if (option.empty())
            {
                run = folder.Updater("", "y");
                EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
                ExpectTexts(run.out,
                            {"Board is incompatible with firmware version Unavailable (Not "
                             "found).\n",
                             "No display adapters were found that are compatible with this "
                             "update.\n"},
                            {"Update successful."});
                EXPECT_TRUE(folder.Chip(0) == deleted);
            }

            run = folder.Romvise("new.rom --auto" + option);
            EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
            ExpectTexts(run.out + run.err,
                        {"Update successful.\n\nFirmware image has been updated from version "
                         "Unavailable (Not found) to 86.04.1C.00.02.\n"},
                        {"ERROR", "Error preserving Varnex Image."});
            EXPECT_TRUE(folder.Chip(0) == expected);
        }
    }
}

// The soft straps live in the firmware's hardware data area: on a chip whose
// firmware was deleted there is none, and the straps are refused as an error
// the user can act on, with nothing written.
TEST(DeletedFirmwareRun, StrapsAreRefusedWithoutTheHardwareDataArea)
{
    CProgramFolder folder;
    ASSERT_EQ(folder.Run(std::string(MAKEFIRMWARE_PATH) + " --varnex-serial " + kBoardSerial +
                         " old.rom")
                  .exitCode,
              0);
    folder.MakeMachineWith("--gpu old.rom");
    ASSERT_EQ(folder.Romvise("--delete --auto --noconfirm").exitCode, 0);
    const std::vector<uint8_t> deleted = folder.Chip(0);

    const ProgramResult run = folder.Romvise("--straps=1,2,3,4 --auto");
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_TRUE(Contains(run.err, "\nERROR: No hardware data area present in image.\n")) << run.err;
    EXPECT_TRUE(folder.Chip(0) == deleted) << "nothing written";
}

// A flash stopped on a chip whose firmware was deleted leaves a record no
// package fits (its firmware before is the deleted chip): every romuvise
// keeps it and names the run that finishes it, and that run, followed as
// printed, finishes the update with the board's store, after which the
// package updates the board again.
TEST(DeletedFirmwareRun, AStoppedFlashAfterADeleteNamesTheRunThatFinishesIt)
{
    CProgramFolder folder;
    const std::string make = std::string(MAKEFIRMWARE_PATH) + " --device-id 0800";
    ASSERT_EQ(folder.Run(make + " --varnex-serial " + kBoardSerial + " old.rom").exitCode, 0);
    ASSERT_EQ(folder.Run(make + " --version 86041C00 --varnex-serial SN-PACKAGE-7 new.rom").exitCode,
              0);
    ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom")).exitCode, 0);
    folder.MakeMachineWith("--gpu old.rom:0800");
    ASSERT_EQ(folder.Romvise("--delete --auto --noconfirm").exitCode, 0);
    folder.WriteFile("deleted.rom", folder.Chip(0));
    folder.MakeMachineWith("--gpu deleted.rom:0800 --stop-after-programs 2");
    ASSERT_EQ(folder.Romvise("new.rom --auto").exitCode, kStoppedExitCode);
    PowerBackOn(folder);
    const std::string record = "update-0000-01-00.0.rec";
    const std::vector<uint8_t> stopped = folder.Chip(0);

    const std::string note = "NOTE: The last update of this display adapter did not finish, and "
                             "this run did not write: its record stays, and romvise "
                             "--pcisegbus=0:1:0.0 FILE finishes it, FILE being the firmware file "
                             "this display adapter is to hold.\n";
    const ProgramResult kept = folder.Updater("", "y");
    EXPECT_EQ(kept.exitCode, 1) << kept.out << kept.err;
    EXPECT_TRUE(Contains(kept.out, note)) << kept.out;
    EXPECT_TRUE(folder.Chip(0) == stopped);
    EXPECT_TRUE(std::filesystem::exists(folder.PathOf(record)));

    // The step as printed, FILE the package's firmware file.
    const ProgramResult finished = folder.Romvise("--pcisegbus=0:1:0.0 new.rom", "y");
    EXPECT_EQ(finished.exitCode, 0) << finished.out << finished.err;
    EXPECT_TRUE(Contains(finished.out, "Update successful.\n")) << finished.out;
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf(record)));
    EXPECT_TRUE(HoldsText(folder.Chip(0), kBoardSerial));

    const ProgramResult next = folder.Updater("", "y");
    EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
    EXPECT_TRUE(Contains(next.out, "Update successful.\n")) << next.out;
}
