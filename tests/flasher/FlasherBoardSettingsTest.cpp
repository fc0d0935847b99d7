// Around programming: the strap override, the board settings carried through
// the preservation table, and the I2C device lookup.

#include "FirmwareImages.h"
#include "FlasherMachine.h"
#include "testkit/ErrorOf.h"

#include <gtest/gtest.h>

using testkit::ErrorOf;

namespace
{
// One entry of a preservation table built by PreservedImage; `flags` goes into the entry as given.
struct Slot
{
    std::vector<uint8_t> data; // empty: the entry names `offset` and `length` as given
    uint8_t flags = 0;
    // Used only when `data` is empty, which lets a test name any range, even one running past the
    // block's end.
    uint16_t offset = 0;
    uint16_t length = 0;
};

// A firmware whose first block is `length` bytes long (64 KiB by default),
// with a preservation table of the version over the slots. A non-empty
// `headerRegion` is placed in the block and named by the table's header (its
// word at 4 the region's offset, its byte at 6 the region's length less 16);
// otherwise that word is 0.
CRefPtr<IROMImage> PreservedImage(uint8_t version, const std::vector<Slot>& slots,
                                  uint32_t length = 0x10000,
                                  const std::vector<uint8_t>& headerRegion = {})
{
    testkit::CGpuImageBuilder builder;
    builder.Block(testkit::CGpuImageBuilder::kX86, length).HardwareDataArea(0x7E2B, 0x0001);
    std::vector<testkit::PreservationEntry> entries;
    for (const Slot& slot : slots)
    {
        testkit::PreservationEntry entry{slot.offset, slot.length, slot.flags, 0};
        // Given bytes are placed in the block and the entry is pointed at them, overriding
        // `offset` and `length`.
        if (!slot.data.empty())
        {
            entry.offset = static_cast<uint16_t>(builder.Place(slot.data));
            entry.length = static_cast<uint16_t>(slot.data.size());
        }
        entries.push_back(entry);
    }
    // An offset of 0 means no region, both here and in the check after the build.
    const uint32_t region = headerRegion.empty() ? 0 : builder.Place(headerRegion);
    testkit::InfoToken info;
    info.preservationTable = static_cast<uint16_t>(builder.PreservationTable(version, entries));
    builder.Info(info);
    CRefPtr<IROMImage> image = builder.BuildImage();
    // The table's header is patched after the build, so the block's checksum has to be fixed again
    // at the end; an 18-byte region gets a length byte of 2.
    if (region != 0)
    {
        image->SetWord(info.preservationTable + 4, static_cast<uint16_t>(region));
        image->SetByte(info.preservationTable + 6, static_cast<uint8_t>(headerRegion.size() - 16));
        image->FixPCIBlockChecksum(0);
    }
    return image;
}

// Reads the entry's offset word and, 2 bytes on, its length word, then copies that many bytes from
// the offset.
std::vector<uint8_t> SlotData(IROMImage& image, uint32_t slot)
{
    const int32_t entry = image.GetPreservationEntryOffset(slot);
    const uint16_t offset = image.GetWord(entry);
    const uint16_t length = image.GetWord(entry + 2);
    std::vector<uint8_t> bytes(length);
    image.ReadBlock(bytes.data(), offset, length);
    return bytes;
}

// Each slot's bytes have their own pattern and size, so a comparison shows which image a slot's
// data came from.
const std::vector<uint8_t> kBoard0{0xB0, 0xB1, 0xB2, 0xB3};
const std::vector<uint8_t> kBoard1{0xC0, 0xC1};
const std::vector<uint8_t> kBoard2{0xD0, 0xD1, 0xD2};
const std::vector<uint8_t> kFresh4{0x11, 0x12, 0x13, 0x14};
const std::vector<uint8_t> kFresh2{0x21, 0x22};
const std::vector<uint8_t> kFresh3{0x31, 0x32, 0x33};
} // namespace

TEST(FlasherBoardSettings, CopiesTheUsableSlotsAndClearsTheirFlags)
{
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    // The adapter's slot 1 carries flag 0x80; in the new image, slots 0 and 2 carry it.
    CRefPtr<IROMImage> current = PreservedImage(0x11, {{kBoard0}, {kBoard1, 0x80}, {kBoard2}});
    CRefPtr<IROMImage> fresh = PreservedImage(0x11, {{kFresh4, 0x80}, {kFresh2}, {kFresh3, 0x80}});
    // Slots 0 and 2 get the adapter's data and have their flags cleared; slot 1 keeps the new
    // image's data.
    rig.flasher->PreserveBoardSettings(fresh, current, true, &rig.log);
    EXPECT_EQ(SlotData(*fresh, 0), kBoard0);
    EXPECT_EQ(SlotData(*fresh, 1), kFresh2) << "the adapter's slot carries no board data";
    EXPECT_EQ(SlotData(*fresh, 2), kBoard2);
    EXPECT_EQ(fresh->GetPreservationEntryFlags(0), 0);
    EXPECT_EQ(fresh->GetPreservationEntryFlags(2), 0);
    // An 8-bit sum of 0 over the 64 KiB block means its checksum byte was adjusted after the copy.
    EXPECT_EQ(fresh->Sum8(0, 0x10000), 0) << "the block's checksum is fixed";
    EXPECT_NE(rig.Logged().find("NOTE: Preserving board settings in preservation slot 2"),
              std::string::npos);
}

// The table's header region goes with the settings; a header word of 0 names
// none, and the new image keeps its own ROM header (the length of its first
// block) even when the board's firmware is of another length.
TEST(FlasherBoardSettings, CarriesTheHeaderRegionAndKeepsTheImagesOwnRomHeader)
{
    struct Case
    {
        const char* name;
        uint32_t boardLength;
        std::vector<uint8_t> boardRegion;
        std::vector<uint8_t> freshRegion;
    };
    // 18 bytes each, so the table's length byte becomes 2; the two fill values show which image a
    // region came from.
    const std::vector<uint8_t> boardRegion(18, 0xBE);
    const std::vector<uint8_t> freshRegion(18, 0xF5);
    // The first case gives neither image a region, so only the slot, the ROM header and the size
    // are compared.
    const Case cases[] = {
        {"no region, the board's firmware twice as long", 0x20000, {}, {}},
        {"a region, the board's firmware twice as long", 0x20000, boardRegion, freshRegion},
        {"a region, the board's firmware as long", 0x10000, boardRegion, freshRegion},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
        CRefPtr<IROMImage> current =
            PreservedImage(0x11, {{kBoard0}}, c.boardLength, c.boardRegion);
        CRefPtr<IROMImage> fresh = PreservedImage(0x11, {{kFresh4}}, 0x10000, c.freshRegion);
        // Size and first 16 bytes are taken before the call, to compare with afterwards.
        const uint32_t romSize = fresh->GetROMSize();
        std::vector<uint8_t> romHeader(16);
        fresh->ReadBlock(romHeader.data(), 0, 16);

        rig.flasher->PreserveBoardSettings(fresh, current, true, &rig.log);
        EXPECT_EQ(SlotData(*fresh, 0), kBoard0);
        std::vector<uint8_t> header(16);
        fresh->ReadBlock(header.data(), 0, 16);
        EXPECT_EQ(header, romHeader) << "the new image's own ROM header";
        EXPECT_EQ(fresh->GetROMSize(), romSize);
        EXPECT_EQ(fresh->Sum8(0, 0x10000), 0) << "the block's checksum is fixed";
        // Only a new image that names a region has one to read back.
        if (!c.freshRegion.empty())
        {
            const int32_t table = fresh->GetPreservationTableOffset();
            std::vector<uint8_t> region(c.freshRegion.size());
            // The region is read where the new image's own table points, and must hold the board's
            // bytes.
            fresh->ReadBlock(region.data(), fresh->GetWord(table + 4), region.size());
            EXPECT_EQ(region, c.boardRegion) << "the board's header region";
        }
    }
}

TEST(FlasherBoardSettings, WarnsAndSkipsTheSlotsItCannotCarry)
{
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    // Slot 0 runs past the adapter's image; slot 1 differs in size; the new
    // image has no slot 2.
    CRefPtr<IROMImage> current =
        PreservedImage(0x10, {{{}, 0, 0xFFF0, 0x40}, {kBoard1}, {kBoard2}});
    // The new image's slot 0 is 0x40 bytes of 0x44 and its slot 1 holds three bytes, against the
    // board's two.
    CRefPtr<IROMImage> fresh =
        PreservedImage(0x10, {{std::vector<uint8_t>(0x40, 0x44)}, {kFresh3}});
    // Slot 0 ends at 0xFFF0 + 0x40 = 0x10030, past the 0x10000 block; each skipped slot keeps the
    // new image's data, and the remaining slots are still tried.
    rig.flasher->PreserveBoardSettings(fresh, current, true, &rig.log);
    EXPECT_EQ(SlotData(*fresh, 0), std::vector<uint8_t>(0x40, 0x44));
    EXPECT_EQ(SlotData(*fresh, 1), kFresh3);
    // The whole log is matched, so each slot gives exactly one warning, in slot order.
    EXPECT_EQ(rig.Logged(),
              "Checking preservation table.\n"
              "WARNING: Preservation slot 0 lies outside the image,\n"
              "skipping preservation slot 0, some customized settings not preserved.\n"
              "WARNING: Preservation slots sizes do not match,\n"
              "skipping preservation slot 1, some customized settings not preserved.\n"
              "WARNING: Unable to preserve board settings entry 2:\n"
              "new image has 2 slots.\n");
}

TEST(FlasherBoardSettings, RefusesAnImageWithAnOlderTableAndWarnsWithoutOne)
{
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    CRefPtr<IROMImage> current = PreservedImage(0x11, {{kBoard0}});
    CRefPtr<IROMImage> older = PreservedImage(0x10, {{kFresh4}});
    // The board's table is version 0x11 and the image's 0x10, so this call throws with this
    // message.
    EXPECT_EQ(ErrorOf([&] { rig.flasher->PreserveBoardSettings(older, current, false, &rig.log); }),
              "The EEPROM on this graphics card preservation table version is higher than image.  "
              "Preserve area failed.");
    // The refused image keeps its own slot data.
    EXPECT_EQ(SlotData(*older, 0), kFresh4);
    // The image's table version is logged in decimal: 0x10 shows as 16.
    EXPECT_NE(rig.Logged().find("      Image file  Preservation table version = 16\n"),
              std::string::npos);

    // Clears the captured log, so the next check sees only the second call's lines.
    rig.logText.str("");
    // FirmwareBuilder builds no preservation table, so the adapter's image lacks one and the call
    // only warns.
    rig.flasher->PreserveBoardSettings(older, FirmwareBuilder().BuildImage(), true, &rig.log);
    EXPECT_EQ(rig.Logged(), "WARNING: Adapter does not have a preservation table,\n"
                            "unable to preserve board settings.\n");
}

TEST(FlasherStrapOverride, SetsTheSubvendorBitsOfTheBootStraps)
{
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    rig.bus->MapAdapter(rig.Adapter(0));
    // From here on, register accesses on the simulated GPU are kept; only those in 0x101000 to
    // 0x10101F are compared.
    rig.Gpu(0).RecordAccesses(true);
    EXPECT_TRUE(rig.flasher->OverrideSubvendorStrap(rig.ui, rig.Adapter(0), &rig.log));
    std::vector<CSimGpu::Access> straps;
    for (const CSimGpu::Access& access : rig.Gpu(0).Accesses())
    {
        if (access.offset >= 0x101000 && access.offset < 0x101020)
        {
            straps.push_back(access);
        }
    }
    // Each access is a write flag, offset, size and value: four writes to the neighbouring
    // registers, then a read of 0x101000 giving 0x00400000, which is written back with bits 31 and
    // 1 set as 0x80400002.
    EXPECT_EQ(straps, (std::vector<CSimGpu::Access>{{true, 0x101004, 4, 0x7FFFFFFF},
                                                    {true, 0x101008, 4, 0},
                                                    {true, 0x101010, 4, 0x7FFFFFFF},
                                                    {true, 0x101014, 4, 0},
                                                    {false, 0x101000, 4, 0x00400000},
                                                    {true, 0x101000, 4, 0x80400002}}));
    EXPECT_NE(rig.Logged().find("New KR_PEXTDEV_BOOT_0: 0x80400002"), std::string::npos);
}

TEST(FlasherI2CLookup, ReportsTheLastRecordOfTheType)
{
    // Records: type, slave address, bit 4 of the third byte the port.
    const std::vector<uint8_t> firmware =
        FirmwareBuilder().Dcb({0x00008830, 0x00109A30, 0x00004412}).Build();
    // Two of the three records have type 0x30: first 0x88 on port 0, then 0x9A with bit 4 of its
    // third byte set; the lookup reports the later one.
    CFlasherMachine rig({{0x0800, 8, firmware}});
    uint8_t address = 0;
    uint8_t port = 0;
    EXPECT_TRUE(rig.flasher->FindI2CDevice(rig.ui, rig.bus, rig.Adapter(0), rig.database, 0x30,
                                           address, port, &rig.log));
    EXPECT_EQ(address, 0x9A);
    EXPECT_EQ(port, 1);
    EXPECT_NE(rig.Logged().find("I2C Slave address :9A\nI2C Port :01( Secondary )\n"),
              std::string::npos);
    // No record has type 0x55, so the lookup fails.
    EXPECT_FALSE(rig.flasher->FindI2CDevice(rig.ui, rig.bus, rig.Adapter(0), rig.database, 0x55,
                                            address, port, &rig.log));
    EXPECT_NE(rig.Logged().find("Read I2C Device table from Vbios image in EEPROM completed"),
              std::string::npos);
}
