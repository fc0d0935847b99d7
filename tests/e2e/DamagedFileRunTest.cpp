// Firmware files that are not whole, as processes see them. A file cut short
// is refused alike by every romvise command that reads a firmware file, the
// ones that only describe it too. An image with one byte changed is refused
// by a flash of either program before anything is written: carrying the
// board's data in recomputes the image's checksums, which would hide the
// damage.

#include "ProgramRun.h"

#include "testkit/image/KrromWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{
// The image with one byte in the middle of its first block changed: its
// tables still read as before, only the block's sum is off.
std::vector<uint8_t> Damaged(std::vector<uint8_t> image)
{
    image[0x8000] ^= 0x10;
    return image;
}

std::vector<uint8_t> CutTo(std::vector<uint8_t> image, size_t size)
{
    image.resize(size);
    return image;
}

struct DamagedRow
{
    const char* name;
    const char* arguments;
    std::string refusal;
};

// Each row's romvise command is refused (exit code 2, its refusal on
// standard error) and leaves the chip holding what it held.
void ExpectEachRefused(const CProgramFolder& folder, const std::vector<DamagedRow>& rows,
                       const std::vector<uint8_t>& chip)
{
    for (const DamagedRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        const ProgramResult run = folder.Romvise(row.arguments);
        EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
        EXPECT_TRUE(Contains(run.err, row.refusal)) << run.err;
        EXPECT_TRUE(ChipHolds(folder.Chip(0), chip));
    }
}
} // namespace

TEST(DamagedFileRun, ACutFileIsRefusedByEveryCommandThatReadsIt)
{
    const std::vector<uint8_t> firmware = MakeFirmware();
    CProgramFolder folder;
    folder.MakeMachine({firmware});
    folder.WriteFile("cut.rom", CutTo(firmware, 3000));
    // A UEFI option ROM: an EFI block alone, cut inside it.
    folder.WriteFile(
        "cut.efr",
        CutTo(testkit::CGpuImageBuilder().Block(testkit::CGpuImageBuilder::kEfi, 0x2000).Build(),
              3000));
    // An option ROM that keeps its data structure near its end, cut before
    // it: no chain can be walked, but its header says where the structure is.
    folder.WriteFile("late.rom", CutTo(testkit::CGpuImageBuilder()
                                           .Block(testkit::CGpuImageBuilder::kX86, 0x2000)
                                           .PcirOffset(0x1F00)
                                           .Build(),
                                       3000));
    // A ROM pack whose first image is whole and whose second is cut: every
    // image of a pack is checked, not the first alone.
    folder.WriteFile("pack.krr", testkit::CKrromWriter()
                                     .Full(firmware, "A")
                                     .Full(CutTo(MakeFirmware(kNewer), 3000), "B")
                                     .Build());
    const auto refusal = [](const std::string& name)
    {
        return "\nERROR: Firmware file " + name +
               " is cut short or damaged: its PCI block chain does not end within its 3000 "
               "bytes.\n";
    };
    const std::vector<DamagedRow> rows = {
        {"version", "--version cut.rom", refusal("cut.rom")},
        {"PCI blocks", "--pciblocks cut.rom", refusal("cut.rom")},
        {"flash", "--auto cut.rom", refusal("cut.rom")},
        {"compare", "--compare cut.rom", refusal("cut.rom")},
        {"PCI blocks of a UEFI file", "--pciblocks cut.efr", refusal("cut.efr")},
        {"UEFI update", "--auto --updateuefi cut.efr", refusal("cut.efr")},
        {"version of a file cut before its data structure", "--version late.rom",
         refusal("late.rom")},
        {"PCI blocks of a file cut before its data structure", "--pciblocks late.rom",
         refusal("late.rom")},
        {"flash of a file cut before its data structure", "--auto late.rom", refusal("late.rom")},
        {"version of a pack", "--version pack.krr", refusal("pack.krr")},
        {"PCI blocks of a pack", "--pciblocks pack.krr", refusal("pack.krr")},
        {"flash of a pack", "--auto pack.krr", refusal("pack.krr")},
    };
    for (const DamagedRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        const ProgramResult run = folder.Romvise(row.arguments);
        EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
        EXPECT_TRUE(Contains(run.err, row.refusal)) << run.err;
        EXPECT_FALSE(Contains(run.out, "Image Size")) << run.out;
        EXPECT_TRUE(ChipHolds(folder.Chip(0), firmware));
    }
}

// A ROM pack whose records the reader cannot take is refused as a damaged
// file, whatever record is wrong: a delta that reaches past its image is no
// fault of the program.
TEST(DamagedFileRun, APackWhoseRecordsDoNotHoldTogetherIsRefused)
{
    const std::vector<uint8_t> firmware = MakeFirmware();
    CProgramFolder folder;
    folder.MakeMachine({firmware});
    // The delta rebuilds a 64-byte image and writes a byte at its 65th.
    folder.WriteFile("delta.krr",
                     testkit::CKrromWriter().Full(firmware, "A").Delta(0, 0x40, {0x40, 1, 9}).Build());
    folder.WriteFile("header.krr",
                     testkit::CKrromWriter(0x103).Full(firmware).SelectionCountField(21).Build());
    const std::vector<DamagedRow> rows = {
        {"version of a pack with a delta past its image", "--version delta.krr",
         "\nERROR: Patch corrupted\n"},
        {"flash of a pack with a delta past its image", "--auto delta.krr",
         "\nERROR: Patch corrupted\n"},
        {"flash of a pack with a damaged header", "--auto header.krr",
         "\nERROR: Corrupt image header\n"},
    };
    ExpectEachRefused(folder, rows, firmware);
}

// Each program, on a direct-EEPROM kind and on a secure kind whose
// microcontroller would otherwise be the one to refuse the image.
TEST(DamagedFileRun, AnImageWhoseChecksumsDoNotAddUpIsNotWritten)
{
    const std::vector<uint8_t> board = MakeFirmware();
    const std::vector<uint8_t> damaged = Damaged(MakeFirmware(kNewer));
    const std::string refused = ": its checksums do not add up; nothing written.\n";
    {
        CProgramFolder folder;
        folder.MakeMachine({board});
        folder.WriteFile("new.rom", damaged);
        folder.WriteFile(
            "pack.krr",
            testkit::CKrromWriter().Full(MakeFirmware(kNewer), "A").Full(damaged, "B").Build());
        ASSERT_EQ(folder.Stamp(damaged).exitCode, 0);
        const std::vector<DamagedRow> rows = {
            {"romvise", "--auto new.rom", "\nERROR: new.rom" + refused},
            {"ROM pack", "--auto pack.krr", "\nERROR: pack.krr" + refused},
        };
        ExpectEachRefused(folder, rows, board);
        const ProgramResult run = folder.Updater("", "y");
        EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
        EXPECT_TRUE(Contains(run.err, "\nERROR: the packaged image" + refused)) << run.err;
        EXPECT_FALSE(Contains(run.out, "Searching for display adapters")) << run.out;
        EXPECT_TRUE(ChipHolds(folder.Chip(0), board));
    }
    {
        // Signed under the machine's root: only the damage stands in the way.
        CProgramFolder folder;
        ASSERT_EQ(folder
                      .Run(std::string(MAKEFIRMWARE_PATH) +
                           " --device-id 0A00 --version 84041B00 --sign keys old.rom")
                      .exitCode,
                  0);
        ASSERT_EQ(folder
                      .Run(std::string(MAKEFIRMWARE_PATH) +
                           " --device-id 0A00 --version 84041C00 --sign keys new.rom")
                      .exitCode,
                  0);
        folder.MakeMachineWith("--gpu old.rom:0A00 --root-certificate '" + folder.PathOf("keys") +
                               "'");
        const std::vector<uint8_t> signedBoard = folder.ReadFile("old.rom");
        ASSERT_EQ(folder.Romvise("--auto new.rom").exitCode, 0) << "the whole image is written";
        folder.MakeMachineWith("--gpu old.rom:0A00 --root-certificate '" + folder.PathOf("keys") +
                               "'");
        folder.WriteFile("bad.rom", Damaged(folder.ReadFile("new.rom")));
        const ProgramResult run = folder.Romvise("--auto bad.rom");
        EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
        EXPECT_TRUE(Contains(run.err, "\nERROR: bad.rom" + refused)) << run.err;
        EXPECT_TRUE(ChipHolds(folder.Chip(0), signedBoard));
    }
}

// A backup or a restore uses the package only to recognise the board: a
// package that does not add up leaves them to run, and the restore writes
// the backup file, checked as a backup.
TEST(DamagedFileRun, ARestoreStillRunsWithAPackageThatDoesNotAddUp)
{
    const std::vector<uint8_t> package = Damaged(MakeFirmware(kNewer));
    const std::vector<uint8_t> saved = MakeFirmware({.version = 0x86041A00});
    std::vector<uint8_t> backup = saved;
    const std::vector<uint8_t> trailer = TrailerOf(package);
    backup.insert(backup.end(), trailer.begin(), trailer.end());
    CProgramFolder folder;
    folder.MakeMachine({MakeFirmware()});
    ASSERT_EQ(folder.Stamp(package).exitCode, 0);
    folder.WriteFile("image000.bkr", backup);

    const ProgramResult run = folder.Updater("-r", "y");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(ChipHolds(folder.Chip(0), saved));
}

// A first block whose PCIR length is 0 while blocks follow it cannot say
// where the next one starts: sized by its header alone, the image would be
// written cut off after its first block, the adapter's old blocks left
// behind it. Every program that reads it refuses it as damaged.
TEST(DamagedFileRun, AFirstBlockThatCannotSayWhereTheNextStartsIsRefusedEverywhere)
{
    const FirmwareSpec damagedSpec{.version = 0x86041C00,
                                   .length = 0x1000,
                                   .boardBlock = Bytes("package's own block"),
                                   .pcirLength = 0};
    FirmwareSpec wholeSpec = damagedSpec;
    wholeSpec.pcirLength = std::nullopt;
    const std::vector<uint8_t> damaged = MakeFirmware(damagedSpec);
    const std::vector<uint8_t> whole = MakeFirmware(wholeSpec);
    ASSERT_EQ(damaged.size(), whole.size());
    const std::vector<uint8_t> board = MakeFirmware();
    CProgramFolder folder;
    folder.MakeMachine({board});
    folder.WriteFile("bad.rom", damaged);
    const std::string refusal = "\nERROR: Firmware file bad.rom is cut short or damaged: its PCI "
                                "block chain does not end within its " +
                                std::to_string(damaged.size()) + " bytes.\n";
    for (const char* arguments : {"--version bad.rom", "--pciblocks bad.rom", "--auto bad.rom"})
    {
        SCOPED_TRACE(arguments);
        const ProgramResult run = folder.Romvise(arguments);
        EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
        EXPECT_TRUE(Contains(run.err, refusal)) << run.err;
        EXPECT_FALSE(Contains(run.out, "Image Size")) << run.out;
        EXPECT_TRUE(ChipHolds(folder.Chip(0), board));
    }

    const ProgramResult stamp = folder.Stamp(damaged);
    EXPECT_NE(stamp.exitCode, 0);
    EXPECT_TRUE(Contains(stamp.err, "romstamp: the firmware image cannot be written: PCI Block "
                                    "corrupted - size mismatch\n"))
        << stamp.err;

    // A stamped updater whose package was damaged since.
    ASSERT_EQ(folder.Stamp(whole).exitCode, 0);
    std::vector<uint8_t> updater = folder.ReadFile("romuvise");
    const auto slot = std::search(updater.begin(), updater.end(), whole.begin(), whole.end());
    ASSERT_NE(slot, updater.end());
    std::copy(damaged.begin(), damaged.end(), slot);
    folder.WriteFile("romuvise", updater);
    const ProgramResult run = folder.Updater("", "y");
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_TRUE(Contains(run.err, "\nERROR: The packaged image is cut short or damaged: its PCI "
                                  "block chain does not end within its " +
                                      std::to_string(damaged.size()) + " bytes.\n"))
        << run.err;
    EXPECT_FALSE(Contains(run.out, "Searching for display adapters")) << run.out;
    EXPECT_TRUE(ChipHolds(folder.Chip(0), board));
}

// A chip that holds such an image lists the blocks before the corrupt one,
// their line ended, and then the error on a line of its own.
TEST(DamagedFileRun, TheBlocksOfAChipListedBeforeACorruptBlockEndTheirLine)
{
    CProgramFolder folder;
    folder.MakeMachine({MakeFirmware(
        {.length = 0x1000, .boardBlock = Bytes("package's own block"), .pcirLength = 0})});
    const ProgramResult run = folder.Romvise("--pciblocks");
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, "Location        Size Type           \n")) << run.out;
    EXPECT_TRUE(Contains(run.err, "\nERROR: PCI Block corrupted 3\n")) << run.err;
    EXPECT_FALSE(Contains(run.err, "Location")) << run.err;
}
