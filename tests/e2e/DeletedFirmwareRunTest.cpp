// An adapter whose firmware was deleted around its Varnex store, as
// processes: romvise flashes firmware back onto it and carries the kept store
// into it as from the whole firmware, with or without the board's settings;
// romuvise finds no firmware of the board to update and leaves the chip.

#include "ProgramRun.h"

#include <gtest/gtest.h>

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
