// VBIOS deletion on the simulated machine: firmware with a Varnex store keeps
// only the store, firmware without one is erased (and the erase proved
// before its record goes), and every refusal leaves the chip as it was.

#include "FirmwareImages.h"
#include "FlasherMachine.h"
#include "WatchingRecords.h"
#include "image/NBSIPCIBlock.h"
#include "image/ROMMeldVarnexFlashImpl.h"
#include "testkit/ErrorOf.h"
#include "testkit/varnex/VarnexStoreBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>

using testkit::ErrorOf;

namespace
{
// The image record of the store, kept once and built again by each call, so both the chip's setup
// and the later comparison use the same bytes.
std::vector<uint8_t> Store()
{
    return testkit::CVarnexStoreBuilder().Img("1.2", 0x2204, 0x7E2B, 0x1454, 0x7E2B).BuildRaw();
}

// The engine's test firmware with a Varnex block appended to its chain.
std::vector<uint8_t> FirmwareWithVarnex()
{
    // The firmware on its own, before the store is joined to it.
    CRefPtr<IROMImage> firmware = FirmwareBuilder().BuildImage();
    // The merger first makes a blank image holding only the store's block, then appends that
    // image's block to the end of the firmware's chain.
    CRefPtr<CROMMeldVarnexFlashImpl> merger(CROMMeldVarnexFlashImpl::Create());
    CNBSIPCIBlockVarnex block(Store(), {});
    CRefPtr<IROMImage> source = merger->BuildBlankVarnexRom(nullptr, &block, nullptr);
    // A failed append records a test failure here but still returns the unmerged bytes, so the
    // test that uses them fails later.
    EXPECT_TRUE(merger->AppendVarnexToRomChain(firmware.get(), source.get(), nullptr));
    // Switched off before the bytes are copied out, in the same way the two-adapter test switches
    // it off before it compares or patches raw offsets.
    firmware->SetOffsetMode(false);
    return {firmware->GetBuffer(), firmware->GetBuffer() + firmware->GetLoadedSize()};
}

// True for an empty vector, so a chip read that returned nothing would also pass.
bool AllErased(const std::vector<uint8_t>& bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
}
} // namespace

TEST(FlasherDeleteVbios, KeepsOnlyTheVarnexStore)
{
    const std::vector<uint8_t> firmware = FirmwareWithVarnex();
    CFlasherMachine rig({{0x0800, 8, firmware}});
    const std::vector<uint8_t> before = rig.ChipBytes(0);
    // The last argument is false, so the delete asks for confirmation, and this key answers it.
    rig.console->keys = {'y'};
    rig.flasher->DeleteVbios(rig.ui, rig.bus, rig.Adapter(0), rig.database, false, &rig.log);

    const std::vector<uint8_t> chip = rig.ChipBytes(0);
    CRefPtr<IROMImage> after = IROMImage::CreateFromBuffer(chip.data(), static_cast<uint32_t>(chip.size()));
    // A result of 0 is what this test takes to mean that the store's block is the only one left in
    // the chain.
    EXPECT_EQ(after->FindNBSIBlock(), 0) << "the chain is the Varnex block alone";
    EXPECT_EQ(ReadVarnexObjectBytes(after.get(), nbsi::kTypeVarnexImage), Store());
    EXPECT_EQ(rig.Chip(0).CommandCount(0xC7), 0u) << "no chip erase";
    // Bytes past the rebuilt image are not addressed.
    const size_t end = 0x1000 + ((Store().size() + 0xFFF) & ~size_t{0xFFF});
    // The rebuilt image takes 0x1000 plus the store's size rounded up to 0x1000; for example, a
    // store of 0x1234 bytes gives an end of 0x3000, and every byte from there on must match the
    // chip as it was.
    EXPECT_TRUE(std::equal(chip.begin() + end, chip.end(), before.begin() + end));
    EXPECT_NE(rig.Shown().find("Deleting Vbios image from EEPROM...\n"), std::string::npos);
    EXPECT_NE(rig.Shown().find("Delete Vbios completed.\n"), std::string::npos);
}

TEST(FlasherDeleteVbios, ErasesFirmwareWithoutAStore)
{
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    // Passing true skips the question, so no key is set up for the console.
    rig.flasher->DeleteVbios(rig.ui, rig.bus, rig.Adapter(0), rig.database, true, &rig.log);
    EXPECT_TRUE(AllErased(rig.ChipBytes(0)));
    EXPECT_EQ(rig.Chip(0).CommandCount(0xC7), 1u);
    EXPECT_NE(rig.Logged().find("Delete Vbios confirmation skipped.\n"), std::string::npos);
    EXPECT_EQ(rig.Shown().find("Delete Vbios?"), std::string::npos) << "no question asked";
}

TEST(FlasherDeleteVbios, RefusalsLeaveTheChipAsItWas)
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> firmware;
        uint8_t flagA;
        std::vector<int> keys;
        std::vector<std::string> lines;
        const char* error;
    };
    // flagA sends the two cases to different prompts, so each refusal has its own message. The
    // second case answers the key prompt with 'Y' and then types "yes" in lower case, which is
    // refused.
    const Case cases[] = {
        {"a key other than 'y'", MakeFirmware(), 1, {'n'}, {}, "Erase aborted"},
        {"a lower-case typed yes", MakeFirmware(), 0, {'Y'}, {"yes"}, "Delete aborted"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CFlasherMachine rig({{0x0800, 8, c.firmware}});
        const std::vector<uint8_t> before = rig.ChipBytes(0);
        // The keys are held as int and assigned to the console's own key list.
        rig.console->keys.assign(c.keys.begin(), c.keys.end());
        rig.console->lines.assign(c.lines.begin(), c.lines.end());
        EXPECT_EQ(ErrorOf([&] {
                      rig.flasher->DeleteVbios(rig.ui, rig.bus, rig.AdapterWithFlagA(0, c.flagA),
                                               rig.database, false, &rig.log);
                  }),
                  c.error);
        EXPECT_EQ(rig.ChipBytes(0), before);
        EXPECT_EQ(rig.Shown().find("Delete Vbios completed."), std::string::npos);
        // A refusal still gives the display driver back.
        EXPECT_TRUE(rig.DriverBound(0)) << "the display is given back";
    }
}

// A whole-part erase, of a deletion or of the whole EEPROM, is proved before
// its record goes: a byte the erase left as it was, inside the part or its
// very last one, fails the run and keeps the record.
TEST(FlasherDeleteVbios, AnEraseThatLeftABitKeepsTheRecord)
{
    struct Case
    {
        const char* name;
        uint32_t stuckAt;
        bool wholeEEPROM; // --erasefull; otherwise a deletion without a store
        const char* loggedFailure;
    };
    // A case name calls 0x7FFFF the part's last byte, that is, 0x80000 - 1. Both ways of erasing
    // throw the same error and differ only in what they log.
    const Case cases[] = {
        {"deletion, a byte inside the part", 0x40000, false, "Delete Vbios failed."},
        {"deletion, the part's last byte", 0x7FFFF, false, "Delete Vbios failed."},
        {"whole erase, the part's last byte", 0x7FFFF, true, "EEPROM erase failed."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
        // With this fault, the byte at stuckAt reads 0x7F after the erase instead of 0xFF, as
        // checked after the run.
        rig.Chip(0).Faults().stuckBits[c.stuckAt] = {0x80, 0x00};
        CRefPtr<CWatchingRecords> records(new CWatchingRecords);
        // The engine gets a raw pointer to the records; it is detached again after the run, before
        // the records go out of scope at the end of the case.
        rig.flasher->SetUpdateRecords(records.get());
        EXPECT_EQ(ErrorOf(
                      [&]
                      {
                          if (c.wholeEEPROM)
                          {
                              rig.flasher->EraseEEPROM(rig.ui, rig.bus, rig.Adapter(0),
                                                       rig.database, true, &rig.log);
                          }
                          else
                          {
                              rig.flasher->DeleteVbios(rig.ui, rig.bus, rig.Adapter(0),
                                                       rig.database, true, &rig.log);
                          }
                      }),
                  "EEPROM erase failed.");
        rig.flasher->SetUpdateRecords(nullptr);
        EXPECT_EQ(rig.ChipBytes(0).at(c.stuckAt), 0x7F);
        // Exactly one record was begun, and the failed erase check keeps it from being finished.
        EXPECT_EQ(records->begun.size(), 1u);
        EXPECT_EQ(records->finishes, 0) << "the record is kept for the next run";
        EXPECT_NE(rig.Logged().find(c.loggedFailure), std::string::npos);
        // Neither "Delete Vbios completed." nor any other completion message may reach the screen.
        EXPECT_EQ(rig.Shown().find("completed."), std::string::npos);
    }
}
