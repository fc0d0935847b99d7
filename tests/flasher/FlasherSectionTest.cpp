// Programming one changed range of an image: the range widened to whole
// programming units, only those written, the whole part read back.

#include "FakeEEPROM.h"
#include "FirmwareImages.h"
#include "FlasherMachine.h"
#include "WatchingRecords.h"
#include "core/CrossPlatform.h"
#include "flasher/AdapterSessionImpl.h"
#include "testkit/ErrorOf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>

using testkit::ErrorOf;

namespace
{
// The chip's image with three bytes changed at the offset.
CRefPtr<IROMImage> EditedImage(const std::vector<uint8_t>& chip, uint32_t offset)
{
    // Leaves the image out of offset mode, so the offsets given are raw positions in the buffer.
    // The three bytes become 0x10, 0x11 and 0x12.
    CRefPtr<IROMImage> image =
        IROMImage::CreateFromBuffer(chip.data(), static_cast<uint32_t>(chip.size()));
    image->SetOffsetMode(false);
    for (uint32_t i = 0; i < 3; ++i)
    {
        image->SetByte(static_cast<int32_t>(offset + i), static_cast<uint8_t>(0x10 + i));
    }
    return image;
}

// A fake part holding a 64 KiB firmware image.
CRefPtr<CFakeEEPROM> FakeWithFirmware(uint16_t page, uint16_t blockKiB, bool eraseBeforeWrite,
                                      bool writeProtectOff = false)
{
    // The firmware is copied into the start of the fake part's bytes, and the rest keeps whatever
    // the fake holds.
    CRefPtr<CFakeEEPROM> eeprom(new CFakeEEPROM(page, blockKiB, eraseBeforeWrite, writeProtectOff));
    const std::vector<uint8_t> firmware = MakeFirmware();
    std::copy(firmware.begin(), firmware.end(), eeprom->bytes.begin());
    return eeprom;
}

// The expected write in each case is the single range the fake records.
struct SectionCase
{
    const char* name;
    uint16_t page;
    uint16_t blockKiB;
    bool eraseBeforeWrite;
    uint32_t start;
    int32_t length;
    FakeWrite written;
};

// The range grows to whole units. With 64 KiB erase blocks, 0x10005 widens to 0x10000 + 0x10000.
// Without erasing, it widens to one 256-byte page. 0x100FE + 4 ends at 0x10102, which spans two
// pages (0x200). From 0x7F000, 0x3000 bytes would pass the 0x80000-byte part and are cut to one 4
// KiB block.
const SectionCase kSectionCases[] = {
    {"erase blocks of 64 KiB", 256, 64, true, 0x10005, 3, {0x10000, 0x10000}},
    {"no erase: the one page", 256, 64, false, 0x10005, 3, {0x10000, 0x100}},
    {"change across a page end", 256, 0, false, 0x100FE, 4, {0x10000, 0x200}},
    {"blocks no larger than the page", 256, 0, true, 0x10005, 3, {0, 0x10000}},
    {"erase blocks of 4 KiB", 256, 4, true, 0x7FFFF, 1, {0x7F000, 0x1000}},
    {"a range past the part is cut at its end", 256, 4, true, 0x7F000, 0x3000, {0x7F000, 0x1000}},
};
} // namespace

TEST(FlasherSectionUpdate, RewritesOnlyTheUnitsThatHoldTheChange)
{
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    for (const SectionCase& c : kSectionCases)
    {
        SCOPED_TRACE(c.name);
        // The whole-image case rewrites the firmware's ROM size.
        CRefPtr<CFakeEEPROM> eeprom = FakeWithFirmware(c.page, c.blockKiB, c.eraseBeforeWrite);
        // Editing at 0x7FFFC at most keeps the three changed bytes inside the 0x80000-byte part
        // when the case starts at 0x7FFFF.
        CRefPtr<IROMImage> image = EditedImage(eeprom->bytes, std::min<uint32_t>(c.start, 0x7FFFC));
        rig.flasher->UpdateSection(rig.ui, rig.Adapter(0), eeprom.get(), image, c.start, c.length,
                                   &rig.log);
        // Exactly one write is expected, covering just the widened range.
        EXPECT_EQ(eeprom->writes, std::vector<FakeWrite>{c.written});
        // These fakes do not ask for write protection to be lifted, so none is changed.
        EXPECT_TRUE(eeprom->protectionChanges.empty());
    }
    EXPECT_NE(rig.Shown().find("Update successful."), std::string::npos);
}

// A driver handed in bare gets a session of its own for the write: the
// record holds the part before it and goes once the part reads back equal.
TEST(FlasherSectionUpdate, ABareDriversWriteIsRecorded)
{
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    CRefPtr<CWatchingRecords> records(new CWatchingRecords);
    rig.flasher->SetUpdateRecords(records.get());
    CRefPtr<CFakeEEPROM> eeprom = FakeWithFirmware(256, 4, true);
    const std::vector<uint8_t> before = eeprom->bytes;
    int finishesAtBegin = -1;
    // Records how many finishes had happened when the record began. This shows that the begin came
    // before any finish.
    records->onBegin = [&] { finishesAtBegin = records->finishes; };
    rig.flasher->UpdateSection(rig.ui, rig.Adapter(0), eeprom.get(),
                               EditedImage(eeprom->bytes, 0x100), 0x100, 3, &rig.log);
    // Detaches the records after the single update, so later use of the rig does not reach them.
    rig.flasher->SetUpdateRecords(nullptr);
    ASSERT_EQ(records->begun.size(), 1u);
    // The record holds the part's bytes from before the write.
    EXPECT_TRUE(records->begun.front() == before);
    EXPECT_EQ(finishesAtBegin, 0);
    EXPECT_EQ(records->finishes, 1);
}

TEST(FlasherSectionUpdate, OnTheChipRewritesOneEraseBlockAndProvesThePart)
{
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    CRefPtr<IEEPROM> eeprom = rig.OpenEEPROM(0);
    rig.flasher->IdentifyEEPROM(rig.ui, eeprom, rig.database, &rig.log, false);
    CRefPtr<IROMImage> image = EditedImage(rig.ChipBytes(0), 0x8005);
    // Clears the history so the checks below see only this update's erases and programs.
    rig.Chip(0).ClearHistory();
    rig.flasher->UpdateSection(rig.ui, rig.Adapter(0), eeprom, image, 0x8005, 3, &rig.log);

    // 0x8005 lies in the 4 KiB block at 0x8000, and that block is the only one erased.
    EXPECT_EQ(rig.Chip(0).Erases(), (std::vector<SimFlashOperation>{{0x8000, 0x1000}}));
    EXPECT_FALSE(rig.Chip(0).Programs().empty());
    for (const SimFlashOperation& program : rig.Chip(0).Programs())
    {
        EXPECT_GE(program.address, 0x8000u);
        // Every program stays within the erased block, 0x8000 to 0x9000.
        EXPECT_LE(program.address + program.length, 0x9000u);
    }
    const std::vector<uint8_t> chip = rig.ChipBytes(0);
    EXPECT_EQ(chip[0x8005], 0x10);
    EXPECT_EQ(chip[0x8007], 0x12);
    // -1 is the result expected when the part read back has no difference from the image.
    EXPECT_EQ(image->Compare(IROMImage::CreateFromBuffer(chip.data(), 0x80000).get()), -1);
    EXPECT_FALSE(image->GetOffsetMode()) << "the image's mode is set back";
    EXPECT_NE(rig.Logged().find("Update successful."), std::string::npos);
}

TEST(FlasherSectionUpdate, LiftsWriteProtectionOnlyWhenThePartAsks)
{
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    // The last argument makes the fake ask for write protection to be lifted.
    CRefPtr<CFakeEEPROM> eeprom = FakeWithFirmware(256, 4, true, true);
    rig.flasher->UpdateSection(rig.ui, rig.Adapter(0), eeprom.get(),
                               EditedImage(eeprom->bytes, 0x100), 0x100, 3, &rig.log);
    // A single change that turns protection off, and no later change.
    EXPECT_EQ(eeprom->protectionChanges, std::vector<bool>{false});
    EXPECT_NE(rig.Shown().find("Remove EEPROM write protect complete."), std::string::npos);
}

TEST(FlasherSectionUpdate, RefusesWhatItCannotProgramOrProve)
{
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    // Each failure also leaves the caller's image in the offset mode it had.
    auto update = [&](CFakeEEPROM& eeprom, uint32_t start, int32_t length)
    {
        CRefPtr<IROMImage> image = EditedImage(eeprom.bytes, 0x10005);
        // Sets offset mode on, so the check below can show that a failure puts it back.
        image->SetOffsetMode(true);
        const std::string error = ErrorOf(
            [&]
            {
                rig.flasher->UpdateSection(rig.ui, rig.Adapter(0), &eeprom, image, start, length,
                                           &rig.log);
            });
        EXPECT_TRUE(image->GetOffsetMode()) << error;
        return error;
    };
    const std::string invalid = "Cannot program a non-page boundary or invalid range for EEPROM.";
    // A part with no page size cannot be programmed in any range, and nothing is written to it.
    CRefPtr<CFakeEEPROM> noPages(new CFakeEEPROM(0, 0, false));
    EXPECT_EQ(update(*noPages, 0x10005, 3), invalid);
    EXPECT_TRUE(noPages->writes.empty());

    CRefPtr<CFakeEEPROM> fine(new CFakeEEPROM(256, 4, true));
    // 0x80000 is one past the last byte of the part.
    EXPECT_EQ(update(*fine, 0x80000, 3), invalid) << "a start past the part";
    EXPECT_EQ(update(*fine, 0x10005, -1), invalid);
    EXPECT_TRUE(fine->writes.empty());

    CRefPtr<CFakeEEPROM> dropping = FakeWithFirmware(256, 4, true);
    // The fake's first byte read back after a write comes back inverted. The mismatch is at
    // 0x1000, the start of the 4 KiB block holding 0x1005.
    dropping->dropFirstByte = true;
    char expected[96];
    std::snprintf(expected, sizeof expected,
                  "Mismatch at offset 0x00001000 - Expected value: 0x%02X - Read back: 0x%02X",
                  dropping->bytes[0x1000], static_cast<uint8_t>(~dropping->bytes[0x1000]));
    EXPECT_EQ(update(*dropping, 0x1005, 3), expected);

    CRefPtr<CFakeEEPROM> shortWriting(new CFakeEEPROM(256, 4, true));
    shortWriting->shortWrite = true;
    // Clears the log, so the failure text is found only from this update.
    rig.logText.str("");
    EXPECT_EQ(update(*shortWriting, 0x10005, 3), "Full block not programmed");
    EXPECT_NE(rig.Logged().find("EEPROM programming failed."), std::string::npos);
}

// A field update and a deletion around the Varnex store both write a range
// inside the adapter's session: the record goes only after the read-back
// compared equal, so one that reads back different keeps it.
TEST(FlasherSectionUpdate, TheRecordStaysUntilTheReadBackComparedEqual)
{
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    for (const UpdateWriteKind kind : {UpdateWriteKind::Field, UpdateWriteKind::Delete})
    {
        SCOPED_TRACE(static_cast<int>(kind));
        CRefPtr<CFakeEEPROM> part = FakeWithFirmware(256, 4, true);
        // The inverted byte at 0 belongs to the block holding 0x5, so the read-back fails at
        // offset 0.
        part->dropFirstByte = true;
        CRefPtr<CWatchingRecords> records(new CWatchingRecords);
        CRefPtr<IAdapterSession> session(new CAdapterSessionImpl(
            rig.Adapter(0), part.get(), records.get(), EngineSettings{}, nullptr, true));
        // Opens the session for writes, so the update runs inside it rather than with a session of
        // its own.
        session->Use(AdapterUse::Writes, *rig.ui, &rig.log);
        const uint8_t first = part->bytes[0];
        EXPECT_EQ(ErrorOf(
                      [&]
                      {
                          rig.flasher->UpdateSection(rig.ui, rig.Adapter(0), session->EEPROM(),
                                                     EditedImage(part->bytes, 0x5), 0x5, 3,
                                                     &rig.log, kind);
                      }),
                  MismatchText(0, first, static_cast<uint8_t>(~first)));
        EXPECT_EQ(records->begun.size(), 1u);
        EXPECT_EQ(records->finishes, 0) << "the record is kept for the next run";
    }
}

// On a part that writes only checked firmware, the part's whole content after
// the write is built, checked and then written: a change that reaches the
// last byte of an erase block, or of the part, lands on that byte too, and
// only a part that holds the change reports success.
TEST(FlasherSectionUpdate, OnASecurePartAChangeReachesTheLastByteOfItsUnit)
{
    CFlasherMachine rig({{0x0900, 9, MakeFirmware()}});
    // Installs a gate service whose first function returns 2 for every image. The other three are
    // empty.
    rig.flasher->SetCertificateGateServices({[](CRefPtr<IROMImage>, CLog*) { return 2; }, {}, {}, {}});
    struct Case
    {
        const char* name;
        uint32_t start; // three bytes changed from here
    };
    // 0x10FFD through 0x10FFF are the last three bytes of the 4 KiB block at 0x10000. 0x7FFFD
    // through 0x7FFFF are the last three bytes of the part.
    const Case cases[] = {
        {"the last bytes of an erase block", 0x10FFD},
        {"the last bytes of the part", 0x7FFFD},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CRefPtr<CFakeEEPROM> eeprom = FakeWithFirmware(256, 4, true);
        eeprom->secure = true;
        // The part expected afterwards is the part before the write with only the three changed
        // bytes replaced.
        std::vector<uint8_t> expected = eeprom->bytes;
        const uint8_t changed[] = {0x10, 0x11, 0x12}; // what EditedImage writes
        std::copy(std::begin(changed), std::end(changed), expected.begin() + c.start);
        // Clears the shown text, so the success message must come from this case.
        rig.uiOut.str("");
        rig.flasher->UpdateSection(rig.ui, rig.Adapter(0), eeprom.get(),
                                   EditedImage(eeprom->bytes, c.start), c.start, 3, &rig.log);
        // The third changed byte, on the unit's last byte, must hold 0x12.
        EXPECT_EQ(eeprom->bytes.at(c.start + 2), 0x12);
        EXPECT_TRUE(eeprom->bytes == expected) << "only the three bytes changed";
        EXPECT_NE(rig.Shown().find("Update successful."), std::string::npos);
    }
}
