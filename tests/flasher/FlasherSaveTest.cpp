// Saving the adapter's firmware to a file and comparing a file image with
// it, on the simulated machine; the information listing of a firmware image:
// the lines the full, detail and board-name switches add, the board and
// device names from the catalogues, images that are no plain expansion ROM,
// bridge images, images whose size fields claim more than they hold, and
// the date lines (an image whose date fields were never filled in shows no
// date line and never a zero byte).

#include "AdapterAndPackageStores.h"
#include "FirmwareImages.h"
#include "FlasherMachine.h"
#include "flasher/FlasherImpl.h"
#include "hw/catalogue/AdapterCatalogue.h"
#include "hw/catalogue/BoardCatalogue.h"
#include "testkit/ErrorOf.h"
#include "testkit/crypto/SignedImageBuilder.h"
#include "testkit/image/BridgeImageBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

using testkit::ErrorOf;

namespace
{
// Reads the file's bytes in binary mode. A file that cannot be opened gives an empty vector, so a
// comparison with it fails instead of throwing.
std::vector<uint8_t> FileBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The firmware's chain without its 0x85 block.
std::vector<uint8_t> WithoutBoardBlock(const std::vector<uint8_t>& firmware)
{
    // Parses the buffer as an image so that the 0x85 block can be found by its type, not by a
    // fixed offset.
    CRefPtr<IROMImage> image =
        IROMImage::CreateFromBuffer(firmware.data(), static_cast<uint32_t>(firmware.size()));
    // Holds the image out of offset mode while the block is found and removed.
    COffsetModeScope off(image.get(), false);
    // Index 0 takes the first 0x85 block in the chain.
    image->RemovePCIBlock(image->FindNthPCIBlock(0x85, 0));
    // Copies only GetROMSize bytes, so the result is as long as the chain after the removal, not
    // as long as the original buffer.
    return {image->GetBuffer(), image->GetBuffer() + image->GetROMSize()};
}

// The flag before the log pointer is fixed at false here. Only keepAll and wholeEEPROM change
// between the tests' saves.
void Save(CFlasherMachine& rig, const std::string& path, bool keepAll, bool wholeEEPROM)
{
    rig.flasher->SaveROMImage(rig.ui, path, rig.bus, rig.Adapter(0), CreateDisplayAdapterDatabase(),
                              GetBoardDatabase(), rig.database, keepAll, wholeEEPROM, false,
                              &rig.log);
}
} // namespace

// Three saves of the same chip: the default one drops the board block, the whole-EEPROM one copies
// the part byte for byte, and the keep-all one keeps the firmware chain exactly as it was built.
TEST(FlasherSave, TheBackupIsTheChainWithoutTheBoardBlock)
{
    const std::vector<uint8_t> firmware = AdapterFirmware();
    CFlasherMachine rig({{0x0800, 8, firmware}});
    const std::string backup = (rig.folder / "backup.rom").string();
    Save(rig, backup, false, false);
    EXPECT_EQ(FileBytes(backup), WithoutBoardBlock(firmware));
    // The completion text is looked for in what the UI showed, not in the log.
    EXPECT_NE(rig.Shown().find("Saving of image completed."), std::string::npos);

    const std::string whole = (rig.folder / "whole.rom").string();
    Save(rig, whole, false, true);
    // With wholeEEPROM the file holds the whole part, including everything past the firmware, so
    // it is compared with the chip's bytes rather than with the firmware.
    EXPECT_EQ(FileBytes(whole), rig.ChipBytes(0));
    const std::string all = (rig.folder / "all.rom").string();
    Save(rig, all, true, false);
    EXPECT_EQ(FileBytes(all), std::vector<uint8_t>(firmware.begin(), firmware.end()));
}

// A part with no firmware at its start has nothing a firmware save could
// hold: the save is refused, with or without the board block, and a file of
// the name is kept as it was; the whole part is still saved as it is, by the
// save of this slot the refusal names.
TEST(FlasherSave, APartWithoutFirmwareAtItsStartIsRefusedAndItsWholeSaved)
{
    const std::string hint = "; to save the whole EEPROM as it is, run romvise "
                             "--pcisegbus=0:1:0.0 --save --entire FILE.";
    const std::string erased =
        "Nothing is saved: the EEPROM is erased where its firmware begins" + hint;
    std::vector<uint8_t> headErased = AdapterFirmware();
    // Erases only the first 0x1000 bytes, so the rest of the firmware still follows an erased
    // start.
    std::fill_n(headErased.begin(), 0x1000, uint8_t{0xFF});
    struct Case
    {
        const char* name;
        std::vector<uint8_t> chip;
        std::string refusal;
    };
    // The empty chip vector leaves the rig's part with nothing written, which is reported the same
    // way as a part whose first block is erased. Zero bytes are not erased, so the third case gets
    // the other refusal.
    const std::vector<Case> cases = {
        {"erased part", {}, erased},
        {"first block erased, firmware after it", headErased, erased},
        {"no firmware image at the start", std::vector<uint8_t>(0x1000, 0x00),
         "Nothing is saved: no firmware image begins at the start of the EEPROM" + hint},
    };
    // This is the content written below, which must survive every refused save.
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CFlasherMachine rig({{0x0800, 8, c.chip}});
        const std::string path = (rig.folder / "kept.rom").string();
        // Writes "old" first, so the test can tell whether a refused save touched an existing
        // file.
        std::ofstream(path, std::ios::binary).write("old", 3);
        // The refusal must be the same whether or not the board block would be kept.
        for (const bool keepAll : {false, true})
        {
            EXPECT_EQ(ErrorOf([&] { Save(rig, path, keepAll, false); }), c.refusal);
        }
        EXPECT_EQ(FileBytes(path), old);
        // No image information reaches the screen before the refusal.
        EXPECT_EQ(rig.Shown().find("Image Size"), std::string::npos) << rig.Shown();
        EXPECT_EQ(rig.Shown().find("Saving of image completed."), std::string::npos);
        // A refused save still leaves the driver bound to the adapter.
        EXPECT_TRUE(rig.DriverBound(0));

        // The whole-part save of the same slot, as the hint names, still succeeds on each of these
        // parts.
        Save(rig, path, false, true);
        EXPECT_EQ(FileBytes(path), rig.ChipBytes(0));
    }
}

TEST(FlasherCompare, MatchesWithoutTheBoardBlockAndFailsOnDifferences)
{
    const std::vector<uint8_t> firmware = AdapterFirmware();
    CFlasherMachine rig({{0x0800, 8, firmware}});
    // Only doVarnex varies between calls. The result is ErrorOf's text, which is "(no error)" when
    // the compare throws nothing.
    auto compare = [&](const std::vector<uint8_t>& file, bool doVarnex)
    {
        return ErrorOf(
            [&]
            {
                rig.flasher->CompareROMImage(
                    rig.ui,
                    IROMImage::CreateFromBuffer(file.data(), static_cast<uint32_t>(file.size())),
                    rig.bus, rig.Adapter(0), GetBoardDatabase(), rig.database, false, false,
                    doVarnex, false, false, &rig.log);
            });
    };
    // The file matches when it equals the chain with the board block removed, the same bytes a
    // default save writes.
    const std::vector<uint8_t> same = WithoutBoardBlock(firmware);
    EXPECT_EQ(compare(same, false), "(no error)");
    EXPECT_NE(rig.Shown().find("File firmware image matches adapter firmware image."),
              std::string::npos);

    std::vector<uint8_t> changed = same;
    // Flips one bit, so the first difference lies exactly at 0x1234.
    changed[0x1234] ^= 0x01;
    // 31 characters cover "Mismatch at offset 0x00001234." and its newline. Anything after that
    // first line is ignored.
    EXPECT_EQ(compare(changed, false).substr(0, 31), "Mismatch at offset 0x00001234.\n");
    // The driver stays bound after a failed compare.
    EXPECT_TRUE(rig.DriverBound(0));

    // A package whose store cannot take the board's BBO record: the Varnex
    // step fails, and that is no match.
    std::vector<uint8_t> noBbo = WithVarnexBlock(MakeFirmware(), PackageStore(false));
    // With doVarnex set, the Varnex failure is the compare's whole error text, and the same text
    // is written to the log with an ERROR prefix.
    EXPECT_EQ(compare(noBbo, true), "Failed to process Varnex block.");
    EXPECT_NE(rig.Logged().find("ERROR: Failed to process Varnex block.\n"), std::string::npos);
}

// A difference from an erased chip says that the chip looks erased; one
// from a chip holding firmware does not.
TEST(FlasherCompare, ADifferenceFromAnErasedChipSaysSo)
{
    // One file is used for both chips. Only the chip's content decides whether the erased note
    // appears.
    const std::vector<uint8_t> file = WithoutBoardBlock(AdapterFirmware());
    const std::string note = "NOTE: EEPROM appears to be erased.";
    struct Case
    {
        std::vector<uint8_t> chip;
        bool noted;
    };
    std::vector<uint8_t> changed = AdapterFirmware();
    changed[0x1234] ^= 0x01;
    // The empty chip is the erased one. The firmware with one flipped bit holds data, so it must
    // not get the note.
    for (const Case& c : {Case{{}, true}, Case{changed, false}})
    {
        SCOPED_TRACE(c.noted);
        CFlasherMachine rig({{0x0800, 8, c.chip}});
        const std::string error = ErrorOf(
            [&]
            {
                // The board catalogue is passed as null here, unlike the other compare test.
                rig.flasher->CompareROMImage(
                    rig.ui,
                    IROMImage::CreateFromBuffer(file.data(), static_cast<uint32_t>(file.size())),
                    rig.bus, rig.Adapter(0), nullptr, rig.database, false, false, false, false,
                    false, &rig.log);
            });
        // rfind from position 0 is a prefix test: it returns 0 only when the error starts with the
        // mismatch text.
        EXPECT_EQ(error.rfind("Mismatch at offset 0x", 0), 0u) << error;
        // The note must appear both on screen and in the log, or in neither.
        EXPECT_EQ(rig.Shown().find(note) != std::string::npos, c.noted) << rig.Shown();
        EXPECT_EQ(rig.Logged().find("Adapter EEPROM appears to be erased.") != std::string::npos,
                  c.noted);
    }
}

namespace
{
// Each field maps to one flag of PrintImageInfo: full, board names and detail, in that order.
struct Switches
{
    bool full = false;
    bool boardNames = false;
    bool detail = false;
};

// Uses a new flasher for every listing, built with noKestrix set. The listing is written into a
// string stream, and the two trailing pointers are null.
std::string Info(CRefPtr<IROMImage> image, Switches switches)
{
    CRefPtr<CFlasherImpl> flasher(new CFlasherImpl(EngineSettings{.noKestrix = true}));
    std::ostringstream out;
    flasher->PrintImageInfo(image, CreateDisplayAdapterDatabase(), GetBoardDatabase(),
                            switches.full, switches.boardNames, switches.detail, out, nullptr,
                            nullptr);
    return out.str();
}

// The first block's PCI data structure (at 0x80) in revision 3, pointing at
// a device-ID list at 0xA0 that ends with a zero entry.
testkit::CGpuImageBuilder& DeviceIDList(testkit::CGpuImageBuilder& builder,
                                        const std::vector<uint16_t>& ids)
{
    // Each ID is stored low byte first. For example, {0x0801, 0x0802} becomes 01 08 02 08, and
    // then the 00 00 terminator.
    std::vector<uint8_t> list;
    for (uint16_t id : ids)
    {
        list.push_back(static_cast<uint8_t>(id));
        list.push_back(static_cast<uint8_t>(id >> 8));
    }
    list.insert(list.end(), {0, 0});
    // The 0x0020 at 0x88 is taken relative to the data structure at 0x80, which places the list at
    // 0x80 + 0x20 = 0xA0.
    return builder.PcirRevision(3).Patch(0x88, {0x20, 0x00}).Patch(0xA0, list);
}

// A GPU image with every field the listing shows: an init-from-ROM segment,
// board texts, a device-ID list, the information token's names, a Varnex
// store with its backup copy, and two selection records.
CRefPtr<IROMImage> RichImage(uint16_t boardId = 0x0201)
{
    testkit::CGpuImageBuilder builder;
    // The segment's 0x1000 size and its 7E2B-4321 IDs reappear in the listing as "4096 bytes" and
    // "7E2B-4321".
    builder.InitFromRom(0x1000, 0x7E2B, 0x4321)
        .Block(testkit::CGpuImageBuilder::kX86, 0x10000)
        .DeviceId(0x0800)
        .HardwareDataArea(0x7E2B, 0x0001)
        .ModificationDate("12/24/25");
    // 0x0801 and 0x0802 follow the block's own 0x0800 on the PCI ID line.
    DeviceIDList(builder, {0x0801, 0x0802});
    testkit::InfoToken info;
    info.boardId = boardId;
    info.version = 0x86041B00;
    info.buildDate = "11/30/25";
    info.gpuDeviceId = 0x0810;
    info.chipSku = "G1";
    info.chipSkuRevision = "A";
    info.project = "P100";
    info.projectSku = "S7";
    info.projectRevision = "R";
    info.cdp = "CDP-9";
    // The version's fourth argument, 2, becomes the final ".02" of "86.04.1B.00.02".
    builder.Info(info)
        .Version(0x86041B00, 2)
        .BoardTexts("Sign on", "OEM text", "Vendor", "Product", "Rev 1")
        .VarnexBlock(BoardStore(), BoardStore());
    CRefPtr<IROMImage> image = ImageOf(builder.Build());
    // Each selection is listed as its ID, minimum and maximum. The first one here shows as
    // "ID:0x12,min:0x0,max:0x3".
    image->AddSelection({0x12, 0x0, 0x3});
    image->AddSelection({0xAB, 0x10, 0x1F});
    return image;
}

// The label of each line, in order; continuation lines have none.
std::vector<std::string> Labels(const std::string& text)
{
    // Collects what precedes each line's first colon, with trailing spaces cut. A line with no
    // colon keeps its whole text, so "WARNING: …" gives "WARNING".
    std::vector<std::string> labels;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
    {
        std::string label = line.substr(0, line.find(':'));
        // A continuation line is all spaces before its colon. find_last_not_of then returns npos,
        // npos + 1 wraps to 0, and the label is erased to empty.
        label.erase(label.find_last_not_of(' ') + 1);
        if (!label.empty())
        {
            labels.push_back(label);
        }
    }
    return labels;
}
} // namespace

TEST(FlasherImageInfo, TheFullListingShowsEveryFieldInItsPlace)
{
    // The whole text is compared exactly, so any change in order, padding, wording or the final
    // newline fails this test.
    EXPECT_EQ(Info(RichImage(), {.full = true, .boardNames = true, .detail = true}),
              "IFR Data Size         : 28 bytes\n"
              "IFR CRC32             : 7D4831A6\n"
              "IFR Image Size        : 4096 bytes\n"
              "IFR Image CRC32       : C0EDB829\n"
              "IFR Subsystem ID      : 7E2B-4321\n"
              "Image Size            : 66560 bytes\n"
              "Version               : 86.04.1B.00.02\n"
              "~CRC32                : E9FD591F\n"
              "Image Hash            : N/A\n"
              "OEM String            : OEM text\n"
              "Vendor Name           : Vendor\n"
              "Product Name          : Product\n"
              "Product Revision      : Rev 1\n"
              "Device Name(s)        : Korvan Avrel2 800\n"
              "                      : Korvan Avrel2 801 Duo\n"
              "                      : Unknown\n"
              "Board ID              : 0201 (Korvan Avrel2 710 Reference Board)\n"
              "PCI ID                : 7E2B-0800, 0801, 0802\n"
              "GPU Device ID         : 0810\n"
              "Subsystem ID          : 7E2B-4321\n"
              "Hierarchy ID          : Normal Board\n"
              "Chip SKU              : G1-A\n"
              "Project               : P100-S7-R\n"
              "CDP                   : CDP-9\n"
              "Coproc Build          : NO\n"
              "Build Date            : 11/30/25\n"
              "Modification Date     : 12/24/25\n"
              "Build GUID            : 00000000000000000000000000000000\n"
              "UEFI Support          : No\n"
              "UEFI Version          : N/A\n"
              "UEFI Variant Id       :  Unknown  (N/A)\n"
              "UEFI Signer(s)        : Unsigned\n"
              "Varnex Version       : G001.0001\n"
              "Varnex Backup Exist  : YES\n"
              "Sign-On Message       : Sign on\n"
              "VField parameters     : ID:0x12,min:0x0,max:0x3\n"
              "                      : ID:0xAB,min:0x10,max:0x1F\n");
}

TEST(FlasherImageInfo, EachSwitchAddsItsOwnLines)
{
    const std::vector<std::string> segment = {"IFR Data Size", "IFR CRC32", "IFR Image Size",
                                              "IFR Image CRC32", "IFR Subsystem ID"};
    struct Case
    {
        const char* name;
        Switches switches;
        std::vector<std::string> labels;
    };
    // The labels are checked in order, so each case also fixes where its lines sit. Without
    // detail, the date appears under the single label "Date".
    const Case cases[] = {
        {"none",
         {},
         {"Image Size", "Version", "Subsystem ID", "Date", "UEFI Version", "Varnex Version",
          "Varnex Backup Exist"}},
        // Board names matter only with the detail: the board ID and the
        // coprocessor line are detail lines.
        {"full, with board names",
         {.full = true, .boardNames = true},
         {"Image Size", "Version", "OEM String", "Vendor Name", "Product Name", "Product Revision",
          "Device Name(s)", "PCI ID", "GPU Device ID", "Subsystem ID", "Date", "UEFI Version",
          "Varnex Version", "Varnex Backup Exist", "Sign-On Message", "VField parameters"}},
        {"detail",
         {.detail = true},
         {"IFR Data Size",
          "IFR CRC32",
          "IFR Image Size",
          "IFR Image CRC32",
          "IFR Subsystem ID",
          "Image Size",
          "Version",
          "~CRC32",
          "Image Hash",
          "Subsystem ID",
          "Hierarchy ID",
          "Chip SKU",
          "Project",
          "CDP",
          "Build Date",
          "Modification Date",
          "Build GUID",
          "UEFI Support",
          "UEFI Version",
          "UEFI Variant Id",
          "UEFI Signer(s)",
          "Varnex Version",
          "Varnex Backup Exist"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh RichImage is built for each case, so no case sees another's image.
        EXPECT_EQ(Labels(Info(RichImage(), c.switches)), c.labels);
    }
}

TEST(FlasherImageInfo, ABoardTheCatalogueDoesNotKnowIsFlaggedWhenBoardNamesAreAsked)
{
    const std::string named =
        Info(RichImage(0x7777), {.full = true, .boardNames = true, .detail = true});
    // With board names asked for, the warning and its advice stand between the Board ID line and
    // the PCI ID line.
    EXPECT_NE(named.find("Board ID              : 7777\n"
                         "WARNING: Unknown Board ID 7777\n"
                         "(It is recommended you obtain a newer version of ROMVISE.)\n"
                         "PCI ID                : "),
              std::string::npos)
        << named;
    // Without board names, the same unknown ID is listed bare, and PCI ID follows directly.
    const std::string plain = Info(RichImage(0x7777), {.full = true, .detail = true});
    EXPECT_NE(plain.find("Board ID              : 7777\nPCI ID                : "),
              std::string::npos)
        << plain;
}

TEST(FlasherImageInfo, ALongDeviceListContinuesUnderTheColumn)
{
    testkit::CGpuImageBuilder builder = FirmwareBuilder();
    std::vector<uint16_t> ids;
    // Ten IDs, 0x0901 through 0x090A, are more than one line holds.
    for (uint16_t id = 0x0901; id <= 0x090A; ++id)
    {
        ids.push_back(id);
    }
    DeviceIDList(builder, ids);
    const std::string text = Info(ImageOf(builder.Build()), {.full = true});
    // The first line holds 0800 and eight more IDs, ending with a comma. The rest continue on a
    // line indented 24 spaces, the width of the label column plus ": ".
    EXPECT_NE(text.find("PCI ID                : 7E2B-0800, 0901, 0902, 0903, 0904, 0905, 0906, "
                        "0907, 0908,\n"
                        "                        0909, 090A\n"
                        "GPU Device ID"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Device Name(s)        : Korvan Avrel2 800\n"
                        "                      : Korvan Cendra1 901 Duo\n"
                        "                      : Unknown\n"),
              std::string::npos)
        << text;
}

TEST(FlasherImageInfo, ImagesThatAreNoPlainExpansionROMSaySoAfterTheirVersion)
{
    struct Case
    {
        const char* name;
        testkit::CGpuImageBuilder builder;
        const char* version;
    };
    // This builder starts with the init-from-ROM segment, unlike FirmwareBuilder's images.
    testkit::CGpuImageBuilder segmentFirst;
    segmentFirst.InitFromRom(0x1000);
    // The array is not const, so each case's builder can still be changed after it is copied in.
    Case cases[] = {
        {"plain", FirmwareBuilder(), "86.04.1B.00.02\n"},
        {"private chain", FirmwareBuilder(), "86.04.1B.00.02 (Disabled Image)\n"},
        {"private chain behind a segment", segmentFirst, "86.04.1B.00.02 (IFR-only Image)\n"},
    };
    // Marking the plain firmware's chain private makes its version read "(Disabled Image)".
    cases[1].builder.Private();
    // The private x86 block after the segment gives the "(IFR-only Image)" wording.
    cases[2].builder.Block(testkit::CGpuImageBuilder::kX86, 0x10000).DeviceId(0x0800).Private();
    testkit::InfoToken info;
    info.version = 0x86041B00;
    // The bare builder gets its info token and version here, so all three cases list the same
    // version text.
    cases[2].builder.Info(info).Version(0x86041B00, 2);
    for (Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Only the version text is checked, so no switch is needed.
        const std::string text = Info(ImageOf(c.builder.Build()), {});
        EXPECT_NE(text.find(std::string("Version               : ") + c.version), std::string::npos)
            << text;
    }
}

TEST(FlasherImageInfo, ABridgeListingEndsAfterItsDates)
{
    // The record's date, "12/31/99", must be the last line of the listing.
    const std::vector<uint8_t> bytes =
        testkit::CZx22ImageBuilder().Record({0x04030201, 5, 4, "12/31/99", "Bridge"}).Build();
    const std::string text =
        Info(ImageOf(bytes), {.full = true, .boardNames = true, .detail = true});
    const std::string last = "Modification Date     : 12/31/99\n";
    // Guards the substr below against a listing shorter than the expected last line.
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;
    // Even with every switch set, the bridge listing shows none of the GPU image's lines.
    EXPECT_EQ(text.find("Image Hash"), std::string::npos);
    EXPECT_EQ(text.find("OEM String"), std::string::npos);
}

TEST(FlasherImageInfo, ASegmentLongerThanTheImageIsListedWithoutItsCRC)
{
    // The segment's size field claims 2 MiB of a 68 KiB image: its CRC cannot
    // be computed, and the rest of the listing must still follow.
    const std::vector<uint8_t> bytes =
        FirmwareBuilder().InitFromRom(0x1000).InitFromRomSizeField(0x200000).Build();
    std::string text;
    // The size field claims 0x200000, which is 2097152 bytes, more than the image holds. Listing
    // it must not throw.
    ASSERT_NO_THROW(text = Info(ImageOf(bytes), {.full = true, .detail = true}));
    EXPECT_NE(text.find("IFR Image Size        : 2097152 bytes\n"
                        "IFR Image CRC32       : N/A\n"),
              std::string::npos)
        << text;
    // Sign-On Message appears near the end of a full listing, so finding it shows that the listing
    // went on past the failed CRC.
    EXPECT_NE(text.find("Sign-On Message"), std::string::npos) << text;
}

TEST(FlasherImageInfo, ASignedImageShowsItsStoredBodyHash)
{
    CRefPtr<IROMImage> image = testkit::BuildSignedImage().Image();
    // Detail alone is enough to bring in the Image Hash line.
    const std::string text = Info(image, {.detail = true});
    const std::string label = "Image Hash            : ";
    const size_t at = text.find(label);
    ASSERT_NE(at, std::string::npos) << text;
    // Takes the text between the label and the end of its line.
    const std::string hash =
        text.substr(at + label.size(), text.find('\n', at) - at - label.size());
    // Accepts 32 hex digits in either case, so the check does not depend on the hash's value.
    EXPECT_EQ(hash.size(), 32u) << hash;
    EXPECT_EQ(hash.find_first_not_of("0123456789ABCDEFabcdef"), std::string::npos) << hash;
}

TEST(FlasherImageInfo, ASignOnMessageOfSeveralLinesContinuesUnderTheColumn)
{
    struct Case
    {
        const char* name;
        const char* message;
        const char* listed;
    };
    // A message ending in CR LF is listed as separate lines under the column. An empty message
    // still gets its label with nothing after the colon.
    const Case cases[] = {
        {"lines ended by CR LF", "Korvan BIOS\r\nCopyright line\r\n",
         "Sign-On Message       : Korvan BIOS\n"
         "                      : Copyright line\n"},
        {"one line", "Sign on", "Sign-On Message       : Sign on\n"},
        {"none", "", "Sign-On Message       : \n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes =
            FirmwareBuilder().BoardTexts(c.message, "OEM", "Vendor", "Product", "Rev").Build();
        const std::string text = Info(ImageOf(bytes), {.full = true});
        EXPECT_NE(text.find(c.listed), std::string::npos) << text;
    }
}

namespace
{
// Unlike Info, this uses default engine settings and no catalogues, and only the detail switch can
// be set.
std::string ImageInfo(const std::vector<uint8_t>& bytes, bool detail)
{
    CRefPtr<IROMImage> image =
        IROMImage::CreateFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
    CRefPtr<CFlasherImpl> flasher(new CFlasherImpl(EngineSettings{}));
    std::ostringstream out;
    flasher->PrintImageInfo(image, nullptr, nullptr, false, false, detail, out, nullptr, nullptr);
    return out.str();
}
} // namespace

TEST(FlasherImageInfo, ShowsOnlyTheDatesAnImageHolds)
{
    struct Case
    {
        const char* name;
        std::string buildDate;                 // the info token's 8 characters
        std::vector<uint8_t> modificationDate; // the header's 8 bytes at 0x38, if any
        std::string shownWithDetail;
        std::string shownWithout;
    };
    // A date that fills all 8 bytes.
    const std::vector<uint8_t> dated = {'0', '7', '/', '0', '4', '/', '2', '6'};
    // A date padded with zeros. The listing must stop at the first zero, showing "7/4/26" and no
    // zero byte.
    const std::vector<uint8_t> shortDate = {'7', '/', '4', '/', '2', '6', 0, 0};
    const std::vector<Case> cases = {
        {"both dates", "12/31/25", dated,
         "Build Date            : 12/31/25\nModification Date     : 07/04/26\n",
         "Date                  : 07/04/26\n"},
        {"no dates", "", {}, "", ""},
        {"dates shorter than their fields", "1/2/25", shortDate,
         "Build Date            : 1/2/25\nModification Date     : 7/4/26\n",
         "Date                  : 7/4/26\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        testkit::InfoToken info;
        info.boardId = 0x0201;
        info.buildDate = c.buildDate;
        testkit::CGpuImageBuilder builder;
        builder.Block(testkit::CGpuImageBuilder::kX86, 0x1000).Info(info);
        // The "no dates" case leaves the header's date field as the builder made it, never filled
        // in.
        if (!c.modificationDate.empty())
        {
            builder.Patch(0x38, c.modificationDate);
        }
        const std::vector<uint8_t> image = builder.Build();
        for (const bool detail : {true, false})
        {
            // Each image is listed both with and without detail. Without detail, only the single
            // "Date" line for the modification date may appear.
            const std::string shown = ImageInfo(image, detail);
            // A zero byte from a short or unfilled date field must never reach the text.
            EXPECT_EQ(shown.find('\0'), std::string::npos) << shown;
            std::string dates;
            std::istringstream lines(shown);
            for (std::string line; std::getline(lines, line);)
            {
                // "Date " matches the Build Date, Modification Date and plain Date lines alike.
                if (line.find("Date ") != std::string::npos)
                {
                    dates += line + "\n";
                }
            }
            EXPECT_EQ(dates, detail ? c.shownWithDetail : c.shownWithout) << shown;
        }
    }
}
