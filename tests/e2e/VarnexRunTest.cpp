// romuvise as a process on adapters that keep a Varnex store: the board's
// store carried into the new firmware by the engine (flags 0) or by the
// packaged pre-merge (flag 0x1000), with and without the adapter's backup
// block, and the runs that must fail before anything is written.

#include "ProgramRun.h"

#include "image/ROMMeldVarnexFlashImpl.h"
#include "testkit/varnex/VarnexStoreBuilder.h"
#include "varnex/VarnexImage.h"
#include "varnex/VarnexTypedObjects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace
{
const std::vector<uint8_t> kBoardBlock = {0xB0, 0xA4, 0xD0, 0xA7, 0xA0, 0x11, 0x22, 0x33};
const std::vector<uint8_t> kBoardOem = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
const std::string kBoardSerial = "SN-ADAPTER-42";

// The board's store: generic, its ID check waived, board data without the
// 699 number, so a newer generic store keeps the board's OBD object.
std::vector<uint8_t> BoardStore()
{
    return testkit::CVarnexStoreBuilder()
        .Img("G001.0001", 0x0800, 0x7E2B, 0x0001, 0x7E2B, true)
        .Obd("900-10800-0000-A01", "Board Of The Adapter", kBoardSerial)
        .Oem(kBoardOem)
        .Bbo(7, 2, 0xBEEF)
        .BuildRaw();
}

// The package's newer store with empty placeholders for the board's data.
std::vector<uint8_t> PackageStore(bool withOem = true, bool withBbo = true)
{
    testkit::CVarnexStoreBuilder builder;
    builder.Img("G001.0002", 0x0800, 0x7E2B, 0x0001, 0x7E2B, true).Obd("", "", "");
    if (withOem)
    {
        builder.Oem(std::vector<uint8_t>(kBoardOem.size(), 0));
    }
    if (withBbo)
    {
        builder.Bbo(0, 0, 0);
    }
    return builder.BuildRaw();
}

CRefPtr<IROMImage> ImageOf(const std::vector<uint8_t>& bytes)
{
    return IROMImage::CreateFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

bool HoldsBytes(const std::vector<uint8_t>& haystack, const std::vector<uint8_t>& needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

// The board's data as the chip's store holds it after an update.
void ExpectBoardStore(const std::vector<uint8_t>& chip)
{
    CRefPtr<IROMImage> image = ImageOf(chip);
    CRefPtr<CVarnexImage> store = ReadVarnexStore(image.get(), false);
    ASSERT_TRUE(store && store->IsValid()) << "the chip keeps a store";
    EXPECT_EQ(image->FindNBSIObject(0x4952) % 4096, 0) << "the store on its boundary";
    const CVarnexImageObject* obd = store->FindObject(VarnexTag("OBD"));
    ASSERT_NE(obd, nullptr);
    const std::vector<uint8_t> obdBody = obd->GetData();
    EXPECT_TRUE(HoldsBytes(obdBody, std::vector<uint8_t>(kBoardSerial.begin(), kBoardSerial.end())));
    const CVarnexImageObject* oem = store->FindObject(VarnexTag("OEM"));
    ASSERT_NE(oem, nullptr);
    EXPECT_EQ(oem->GetData(), kBoardOem);
    const auto* bbo = dynamic_cast<const CVarnexImageBboObject*>(store->FindObject(VarnexTag("BBO")));
    ASSERT_NE(bbo, nullptr);
    uint32_t id = 0;
    uint32_t revision = 0;
    uint32_t value = 0;
    bbo->GetValue(id, revision, value);
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(revision, 2u);
    EXPECT_EQ(value, 0xBEEFu);
    EXPECT_TRUE(HoldsBytes(chip, kBoardBlock)) << "the board's 0x85 block";
}
} // namespace

// Each case: the adapter's firmware (its store, with or without the backup
// block), the package's store and the control block's flags.
TEST(VarnexRun, TheBoardsStoreIsCarriedOrNothingIsWritten)
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> chipStore;
        bool chipBackup;
        std::vector<uint8_t> packageStore;
        const char* flags;
        int exitCode;
        // Empty for a run that succeeds.
        std::string err;
        // The chip's Varnex directory in its block, when not the layout's.
        uint16_t chipDirectory = 0;
        // The chip's write protection set before the run.
        bool chipProtected = false;
        // Texts standard output shows, in this order.
        std::vector<std::string> outInOrder = {};
    };
    // Where the directory of a block laid out 0x400 bytes past a 4096-byte
    // boundary sits: the chip an update left when it moved the block down
    // by a 0x400-byte block removed in front of it.
    constexpr uint16_t kMovedDirectory = 0xBE2;
    const std::string notProcessed =
        "\nERROR: Failed to process Varnex block.\n";
    const std::string noObd = "ERROR: Failed to preserve Varnex OBD object (4).\n" + notProcessed;
    const std::string noOem = "ERROR: Failed to preserve Varnex OEM object (4).\n" + notProcessed;
    const std::vector<Case> cases = {
        {"pre-merge, no backup block", BoardStore(), false, PackageStore(), "0x1000", 0, ""},
        {"pre-merge, backup block", BoardStore(), true, PackageStore(), "0x1000", 0, ""},
        {"engine merge, no backup block", BoardStore(), false, PackageStore(), "0", 0, ""},
        {"engine merge, backup block", BoardStore(), true, PackageStore(), "0", 0, ""},
        {"pre-merge from a block moved off its boundary", BoardStore(), true, PackageStore(),
         "0x1000", 0, "", kMovedDirectory},
        {"engine merge from a block moved off its boundary", BoardStore(), true, PackageStore(),
         "0", 0, "", kMovedDirectory},
        // The package lifts the protection before the pre-merge's first
        // write, the backup block.
        {"pre-merge onto a protected chip the package unprotects", BoardStore(), false,
         PackageStore(), "0x1040", 0, "", 0, true,
         {"Setting EEPROM software protect setting...\nRemove EEPROM write protect complete.\n",
          "Reading VBIOS image for updating Varnex Backup region...\n",
          "Varnex image backed up successfully.\n", "Update successful.\n"}},
        {"engine keeps the board's block for a package without a store", BoardStore(), false, {},
         "0", 0, ""},
        {"pre-merge into a package without a store", BoardStore(), false, {}, "0x1000", 2, noObd},
        {"pre-merge into a package without a store, backup block", BoardStore(), true, {},
         "0x1000", 2, noObd},
        {"pre-merge into a store without the OEM object", BoardStore(), false,
         PackageStore(false, true), "0x1000", 2, noOem},
        {"engine merge into a store without the OEM object", BoardStore(), true,
         PackageStore(false, true), "0", 2, noOem},
        {"pre-merge into a store without the BBO placeholder", BoardStore(), false,
         PackageStore(true, false), "0x1000", 2,
         "\nERROR: Failed to preserve Varnex BBO data due to vbios's IR does not contain the BBO "
         "placeholder.\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        const std::vector<uint8_t> start = MakeFirmware(
            {.boardBlock = kBoardBlock,
             .varnexStore = c.chipStore,
             .varnexBackup = c.chipBackup ? c.chipStore : std::vector<uint8_t>{},
             .varnexDirectory = c.chipDirectory});
        folder.MakeMachine({start});
        ASSERT_EQ(folder.Stamp(MakeFirmware({.version = 0x86041C00, .varnexStore = c.packageStore}),
                               std::string("--flags ") + c.flags)
                      .exitCode,
                  0);
        if (c.chipProtected)
        {
            ASSERT_EQ(folder.Romvise("--protecton", "y").exitCode, 0);
        }
        const ProgramResult run = folder.Updater("", "y");
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        size_t shownAt = 0;
        for (const std::string& text : c.outInOrder)
        {
            shownAt = run.out.find(text, shownAt);
            ASSERT_NE(shownAt, std::string::npos) << "missing in order: " << text << "\n" << run.out;
        }
        if (c.exitCode == 0)
        {
            EXPECT_FALSE(Contains(run.err, "ERROR")) << run.err;
            EXPECT_TRUE(Contains(run.out, "Update successful.")) << run.out;
            ExpectBoardStore(folder.Chip(0));
            // The firmware written keeps its layout: a second update starts
            // from it.
            const ProgramResult again = folder.Updater("", "y");
            EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
        }
        else
        {
            EXPECT_EQ(run.err, c.err);
            EXPECT_FALSE(Contains(run.out, "Update successful.")) << run.out;
            EXPECT_TRUE(ChipHolds(folder.Chip(0), start)) << "nothing written";
        }
        EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
    }
}

// The power check comes before the pre-merge, which writes the adapter's
// Varnex backup block when its firmware has none: on a battery too low to
// update, nothing at all is written.
TEST(VarnexRun, LowPowerStopsTheRunBeforeThePremergeWrites)
{
    CProgramFolder folder;
    const std::vector<uint8_t> start =
        MakeFirmware({.boardBlock = kBoardBlock, .varnexStore = BoardStore()});
    folder.MakeMachine({start}, "--battery 20");
    ASSERT_EQ(folder.Stamp(MakeFirmware({.version = 0x86041C00, .varnexStore = PackageStore()}),
                           "--flags 0x1000")
                  .exitCode,
              0);
    const ProgramResult run = folder.Updater("", "y");
    EXPECT_EQ(run.exitCode, 2) << run.out;
    EXPECT_EQ(run.err, "\nERROR: EEPROM updating prevented due to no AC power detected and "
                       "battery level below 35%\n");
    EXPECT_TRUE(ChipHolds(folder.Chip(0), start)) << "the backup block was not written";
}

// On a secure adapter whose firmware lacks the backup block, the pre-merge
// writes that block before the package image is programmed. An image the
// programming refuses (board settings its signature fixes, no signature at
// all) is refused before the backup block is written: the run fails with the
// chip as it was and no update record.
TEST(VarnexRun, AnImageTheFlashRefusesIsRefusedBeforeTheBackupBlockIsWritten)
{
    struct Case
    {
        const char* name;
        // makefirmware's options for the package besides its device,
        // version and size.
        std::string packageOptions;
        int exitCode;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"board settings under the package's signature",
         "--sign keys --guid 0123456789ABCDEF --board-settings 9ACCA6E5E7715E77", 5,
         "\nERROR: This board's own settings differ from the new firmware's, which its "
         "signature fixes; nothing written.\n"},
        // What the programming says of the board's data before it refuses
        // is said as it would be.
        {"an unsigned package", "", 5,
         "WARNING: Unable to preserve IEEE 1394 GUID,\nnew image does not have space allocated "
         "for it.\nWARNING: Unable to preserve board settings, new image does not have space "
         "allocated for them.\n\nERROR: Invalid firmware image detected. \n\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        const std::string make = std::string(MAKEFIRMWARE_PATH) + " --device-id 0C00 --size 1000 ";
        ASSERT_EQ(folder
                      .Run(make + "--sign keys --version 84041B00 --guid B0A4D00000C0FFEE "
                                  "--board-settings 5E77B0A4D5E77101 --varnex-serial KEEPME42 "
                                  "board.rom")
                      .exitCode,
                  0);
        ASSERT_EQ(folder
                      .Run(make + c.packageOptions +
                           " --version 84041C00 --varnex-serial PACKAGE9 new.rom")
                      .exitCode,
                  0);
        folder.MakeMachineWith("--part C2/2010 --gpu board.rom:0C00 --root-certificate keys");
        // The board's firmware written again without its Varnex block's
        // backup copy.
        ASSERT_EQ(folder.Romvise("--erasefull --auto --noconfirm").exitCode, 0);
        ASSERT_EQ(folder.Romvise("board.rom --auto --nopreserve").exitCode, 0);
        ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom"), "--flags 0x3040").exitCode, 0);
        const std::vector<uint8_t> before = folder.Chip(0);
        CRefPtr<IROMImage> board = ImageOf(before);
        board->Parse();
        ASSERT_FALSE(board->HasVarnexBackupBlock()) << "the pre-merge would write the block";

        const ProgramResult run = folder.Updater("", "y");
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_EQ(run.err, c.err);
        EXPECT_FALSE(Contains(run.out, "Varnex image backed up successfully.")) << run.out;
        EXPECT_EQ(folder.Chip(0), before) << "the chip is unchanged";
        EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
        const std::vector<uint8_t> display = folder.ReadFile("display.txt");
        EXPECT_TRUE(
            std::string(display.begin(), display.end()).ends_with("end 0000:01:00.0 bound\n"))
            << "the display driver is given back";
    }
}

// The pre-merge's backup block is written only for an image the flash after
// it will take, and the flash checks the image as the package gives it, with
// the board's store merged in, before anything else: a package larger than
// the part is refused, even when the board's data the update would put in
// place of its own 0x85 block would shrink it to fit; so is a package the
// part holds only until the board's store is merged into it. Each run fails
// before the backup block is written, with the chip as it was.
TEST(VarnexRun, AnImageLargerThanThePartIsRefusedBeforeTheBackupBlockIsWritten)
{
    struct Case
    {
        const char* name;
        uint32_t packageLength;
        uint32_t packageBoardBlockLength;
        bool packageFits;
    };
    constexpr size_t kPartSize = 0x10000; // C2/2010
    const Case cases[] = {
        {"larger than the part, with a board block the update replaces", 0x8000, 0x8000, false},
        {"held by the part until the board's store is merged in", 0xC000, 0x200, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        const std::vector<uint8_t> start = MakeFirmware(
            {.length = 0x4000, .boardBlock = kBoardBlock, .varnexStore = BoardStore()});
        folder.MakeMachine({start}, "--part C2/2010");
        const std::vector<uint8_t> package = MakeFirmware({.version = 0x86041C00,
                                                           .length = c.packageLength,
                                                           .boardBlock = {0x0B, 0x0A, 0x0D},
                                                           .boardBlockLength =
                                                               c.packageBoardBlockLength,
                                                           .varnexStore = PackageStore()});
        ASSERT_EQ(package.size() <= kPartSize, c.packageFits) << package.size();
        ASSERT_EQ(folder.Stamp(package, "--flags 0x1000").exitCode, 0);

        const ProgramResult run = folder.Updater("", "y");
        EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
        EXPECT_EQ(run.err,
                  "\nERROR: The firmware does not fit this EEPROM; nothing was written.\n");
        EXPECT_FALSE(Contains(run.out, "Varnex image backed up successfully.")) << run.out;
        EXPECT_TRUE(ChipHolds(folder.Chip(0), start)) << "nothing written";
        EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
    }
}
