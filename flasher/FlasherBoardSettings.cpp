// Around programming: the subsystem-vendor strap override, the board settings
// of the preservation table carried from the adapter's image into a new one,
// and the lookup of an I2C device in the firmware's device table.

#include "core/Range.h"
#include "core/TextHelpers.h"
#include "flasher/BoardData.h"
#include "flasher/DisplayDriverGuard.h"
#include "flasher/FlasherImpl.h"

#include <array>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <vector>

namespace
{
// Register offsets used only by OverrideSubvendorStrap: the two mask/value pairs are written
// first, then the boot strap register is read, ORed with kSubvendorStrapBits and written back.
constexpr uint32_t kStrapOverrideMask0 = 0x101004;
constexpr uint32_t kStrapOverrideValue0 = 0x101008;
constexpr uint32_t kStrapOverrideMask1 = 0x101010;
constexpr uint32_t kStrapOverrideValue1 = 0x101014;
constexpr uint32_t kBootStrapRegister = 0x101000;
constexpr uint32_t kSubvendorStrapBits = 0x80000002;

// Tables of this version and later keep the entry flags apart from the entries.
constexpr uint8_t kSeparateFlagsVersion = 17;
// An entry flag bit: set means the slot holds no board data. IsUsable refuses such entries, and
// PreserveSlot clears it in the new image's entry once data has been copied into that slot.
constexpr uint8_t kNoBoardData = 0x80;
// kHeaderBlockLength bytes at the header block offset are copied after each carried slot;
// kHeaderBlockExtra is added to headerByte6 to size the region FinishPreservedTable copies at
// headerWord4.
constexpr uint32_t kHeaderBlockLength = 4;
constexpr uint32_t kHeaderBlockExtra = 16;

// The header fields are offsets or lengths from the image's getters. A negative one makes FitsBoth
// refuse, so the copy it would steer is skipped.
struct PreservationTableFacts
{
    uint8_t version = 0;
    uint8_t entrySize = 0;
    uint32_t entryCount = 0;
    int32_t headerWord4 = -1;
    int32_t headerByte6 = -1;
    int32_t headerBlock = -1;
};

// The table offset is not checked for -1 here; every caller first confirms a table through
// GetPreservationEntryOffset(0).
PreservationTableFacts ReadTableFacts(IROMImage& image)
{
    const int32_t table = image.GetPreservationTableOffset();
    PreservationTableFacts facts;
    facts.version = image.GetByte(table);
    facts.entrySize = image.GetByte(table + 2);
    facts.entryCount = image.GetPreservationEntryCount();
    facts.headerWord4 = image.GetPreservationHeaderWord4();
    facts.headerByte6 = image.GetPreservationHeaderByte6();
    facts.headerBlock = image.GetPreservationHeaderBlockOffset();
    return facts;
}

// The first eight stored bytes of an entry at most: a little-endian 16-bit data offset in bytes
// 0–1 and size in bytes 2–3, and before version 17 the flags in byte 4.
struct PreservationEntryRecord
{
    int32_t offset = -1; // of the entry itself
    std::array<uint8_t, 8> bytes{};
    uint8_t flags = 0;

    // Example: bytes 0x34 0x12 give a data offset of 0x1234.
    uint32_t DataOffset() const { return bytes[0] | uint32_t{bytes[1]} << 8; }
    uint32_t DataSize() const { return bytes[2] | uint32_t{bytes[3]} << 8; }
};

// Entry i as the table stores it; none when it lies outside the loaded image.
std::optional<PreservationEntryRecord> ReadEntry(IROMImage& image,
                                                 const PreservationTableFacts& table, uint32_t i)
{
    PreservationEntryRecord entry;
    entry.offset = image.GetPreservationEntryOffset(i);
    // Only min(entrySize, 8) bytes are read, so for a 3-byte entry bytes 3 to 7 stay zero:
    // DataSize is bytes[2] alone and the pre-17 flags read as 0.
    const uint32_t size = std::min<uint32_t>(table.entrySize, entry.bytes.size());
    // An entry with no offset or running past the loaded image view gives none, which every caller
    // treats like an unusable slot.
    if (entry.offset == -1 || !RangeFits(UnsignedOffset(entry.offset), size, ImageViewSize(image)))
    {
        return std::nullopt;
    }
    image.ReadBlock(entry.bytes.data(), entry.offset, size);
    entry.flags = table.version >= kSeparateFlagsVersion ? image.GetPreservationEntryFlags(i)
                                                         : entry.bytes[4];
    return entry;
}

// Whether the adapter's entry carries board data worth carrying over.
bool IsUsable(const PreservationTableFacts& table, const PreservationEntryRecord& entry)
{
    // Before version 17, a 3-byte entry counts as usable whatever it holds. A 5-byte entry needs
    // data, and any other size is never usable.
    const bool hasData =
        (entry.flags & kNoBoardData) == 0 && entry.DataOffset() != 0 && entry.DataSize() != 0;
    if (table.version >= kSeparateFlagsVersion)
    {
        return hasData;
    }
    return table.entrySize == 3 || (table.entrySize == 5 && hasData);
}

// The offsets are taken as int64_t so a -1 from a 32-bit getter stays negative here rather than
// wrapping to a huge unsigned start.
bool FitsBoth(IROMImage& to, int64_t toOffset, IROMImage& from, int64_t fromOffset, uint32_t length)
{
    return toOffset >= 0 && fromOffset >= 0 &&
           RangeFits(static_cast<uint64_t>(toOffset), length, ImageViewSize(to)) &&
           RangeFits(static_cast<uint64_t>(fromOffset), length, ImageViewSize(from));
}
} // namespace

bool CFlasherImpl::OverrideSubvendorStrap(CRefPtr<IUserInterface> ui,
                                          CRefPtr<IDisplayAdapter> adapter, CLog* log)
{
    LogLine(log, LogTier::Detail, "Action: Override subvendor strap.");
    // Without EEPROM straps nothing is written and false is returned.
    if (!adapter->HasEEPROMStraps())
    {
        return false;
    }
    ui->ShowMessage(MessageKind::Line, "Overriding SUB_VENDOR strap.");
    adapter->Write32(kStrapOverrideMask0, 0x7FFFFFFF);
    adapter->Write32(kStrapOverrideValue0, 0);
    adapter->Write32(kStrapOverrideMask1, 0x7FFFFFFF);
    adapter->Write32(kStrapOverrideValue1, 0);
    // The read comes after the four override writes, so the value logged and ORed is the one the
    // register holds once they are done.
    const uint32_t original = adapter->Read32(kBootStrapRegister);
    LogLine(log, LogTier::Detail, "Original KR_PEXTDEV_BOOT_0: 0x" + ToHex(original, 8));
    const uint32_t updated = original | kSubvendorStrapBits;
    LogLine(log, LogTier::Detail, "New KR_PEXTDEV_BOOT_0: 0x" + ToHex(updated, 8));
    adapter->Write32(kBootStrapRegister, updated);
    return true;
}

namespace
{
// Warnings of the preservation, logged only while progress is shown.
struct PreservationWarnings
{
    CLog* log;
    bool shown;
    // Warnings reach the console tier only while progress is shown; otherwise they are dropped
    // entirely, not logged at detail tier.
    void operator()(const std::string& text) const
    {
        if (shown)
        {
            LogLine(log, LogTier::Console, text);
        }
    }
};

// A newer table with separate flags cannot go into an image of an older one.
void RefuseOlderTableInImage(const PreservationTableFacts& from, const PreservationTableFacts& to,
                             CLog* log)
{
    // Refuses only when the adapter's table keeps separate flags (version 17 or later) and the new
    // image's does not. The display driver is restored before the exception leaves
    // CarryBoardSettings.
    if (from.version < kSeparateFlagsVersion || to.version >= kSeparateFlagsVersion)
    {
        return;
    }
    const std::string text = "The EEPROM on this graphics card preservation table version "
                             "is higher than image.  Preserve area failed.";
    LogLine(log, LogTier::Detail, "Error: " + text);
    LogLine(log, LogTier::Detail,
            "        EEPROM    Preservation table version = " + std::to_string(from.version));
    LogLine(log, LogTier::Detail,
            "      Image file  Preservation table version = " + std::to_string(to.version));
    RestoreDisplayDriverNow(log);
    throw std::runtime_error(text);
}

// What became of one slot of the adapter's table.
enum class SlotOutcome
{
    Empty, // the adapter's slot holds no settings
    Carried,
    NoSlot,     // the new image has no slot of that number
    OtherSpace, // the new image's slot is of another size, or lies outside it
};

// Copies slot `i` of the current image's table into the new image's.
SlotOutcome PreserveSlot(IROMImage& newImage, IROMImage& current,
                         const PreservationTableFacts& from, const PreservationTableFacts& to,
                         uint32_t i, const PreservationWarnings& warn)
{
    const std::optional<PreservationEntryRecord> source = ReadEntry(current, from, i);
    if (!source || !IsUsable(from, *source))
    {
        return SlotOutcome::Empty;
    }
    // The version check follows the usable test, so an adapter table with no usable slot never
    // triggers the refusal.
    RefuseOlderTableInImage(from, to, warn.log);
    const std::string slot = std::to_string(i);
    // Slots are matched by number alone: slot i of the adapter can only go into slot i of the new
    // image.
    if (i >= to.entryCount)
    {
        warn("WARNING: Unable to preserve board settings entry " + slot + ":\nnew image has " +
             std::to_string(to.entryCount) + " slots.");
        return SlotOutcome::NoSlot;
    }
    std::optional<PreservationEntryRecord> target = ReadEntry(newImage, to, i);
    // Sizes must match exactly; a 0x40-byte slot is skipped rather than cut down into a 0x20-byte
    // one.
    if (!target || target->DataSize() != source->DataSize())
    {
        warn("WARNING: Preservation slots sizes do not match,\nskipping preservation slot " + slot +
             ", some customized settings not preserved.");
        return SlotOutcome::OtherSpace;
    }
    const uint32_t size = source->DataSize();
    if (!FitsBoth(newImage, target->DataOffset(), current, source->DataOffset(), size))
    {
        warn("WARNING: Preservation slot " + slot +
             " lies outside the image,\nskipping preservation slot " + slot +
             ", some customized settings not preserved.");
        return SlotOutcome::OtherSpace;
    }
    warn("NOTE: Preserving board settings in preservation slot " + slot);
    // Data first, then the new entry's no-data bit is cleared. For version 17 or later that is the
    // separate flag store, and the entry bytes written back are unchanged; before that it is byte
    // 4 of the entry itself.
    newImage.CopyBlock(static_cast<int32_t>(target->DataOffset()), &current,
                       static_cast<int32_t>(source->DataOffset()), size);
    if (to.version >= kSeparateFlagsVersion)
    {
        newImage.SetPreservationEntryFlags(i, target->flags & ~kNoBoardData);
    }
    else
    {
        target->bytes[4] &= ~kNoBoardData;
    }
    newImage.WriteBlock(target->bytes.data(), target->offset,
                        std::min<uint32_t>(to.entrySize, target->bytes.size()));
    // Runs for every carried slot; each time it copies the same four bytes between the same
    // offsets.
    if (FitsBoth(newImage, to.headerBlock, current, from.headerBlock, kHeaderBlockLength))
    {
        newImage.CopyBlock(to.headerBlock, &current, from.headerBlock, kHeaderBlockLength);
    }
    return SlotOutcome::Carried;
}

// Whether the adapter's table has a slot that holds settings.
bool HoldsBoardSettings(IROMImage& current)
{
    const PreservationTableFacts table = ReadTableFacts(current);
    for (uint32_t i = 0; i < table.entryCount; ++i)
    {
        const std::optional<PreservationEntryRecord> entry = ReadEntry(current, table, i);
        if (entry && IsUsable(table, *entry))
        {
            return true;
        }
    }
    return false;
}

// After a slot was carried: the table header's extra bytes, and the block's
// checksum.
void FinishPreservedTable(IROMImage& newImage, IROMImage& current,
                          const PreservationTableFacts& from, const PreservationTableFacts& to,
                          const PreservationWarnings& warn)
{
    // Only a warning: slots are still carried one by one with the new image's entry size.
    if (to.entrySize < from.entrySize)
    {
        warn("WARNING: New image has smaller preservation entry size.");
    }
    // A header word of 0 names no region: offset 0 is the image's own ROM
    // header (its signature and its first block's length), which is the
    // firmware's and never the board's. Copied from a board whose firmware
    // is of another length, it would give the new image that length and
    // break its chain.
    if (from.version >= kSeparateFlagsVersion && to.headerByte6 >= 0 && from.headerWord4 != 0 &&
        to.headerWord4 != 0)
    {
        // Example: headerByte6 of 8 copies 8 + 16 = 24 bytes from the adapter's region to the new
        // image's.
        const uint32_t length = static_cast<uint32_t>(to.headerByte6) + kHeaderBlockExtra;
        if (FitsBoth(newImage, to.headerWord4, current, from.headerWord4, length))
        {
            newImage.CopyBlock(to.headerWord4, &current, from.headerWord4, length);
        }
    }
    // The checksum is fixed last, after every copy into the new image, so it covers them all.
    newImage.FixPCIBlockChecksum(0);
}
} // namespace

// Lists the data ranges of usable slots that lie inside the image; an image whose entry 0 has no
// offset gives an empty list.
std::vector<BoardSettingsSlot> BoardSettingsSlots(IROMImage& image)
{
    std::vector<BoardSettingsSlot> slots;
    if (image.GetPreservationEntryOffset(0) == -1)
    {
        return slots;
    }
    const PreservationTableFacts table = ReadTableFacts(image);
    for (uint32_t i = 0; i < table.entryCount; ++i)
    {
        const std::optional<PreservationEntryRecord> entry = ReadEntry(image, table, i);
        if (entry && IsUsable(table, *entry) &&
            RangeFits(entry->DataOffset(), entry->DataSize(), ImageViewSize(image)))
        {
            slots.push_back({entry->DataOffset(), entry->DataSize()});
        }
    }
    return slots;
}

void CFlasherImpl::PreserveBoardSettings(CRefPtr<IROMImage> newImage, CRefPtr<IROMImage> current,
                                         bool showProgress, CLog* log)
{
    // The loss CarryBoardSettings reports is dropped here.
    CarryBoardSettings(*newImage, *current, showProgress, log);
}

BoardSettingsLoss CarryBoardSettings(IROMImage& newImage, IROMImage& current, bool showProgress,
                                     CLog* log)
{
    // A table is taken to exist when entry 0 has an offset; no other entry is consulted for that.
    const bool adapterHasTable = current.GetPreservationEntryOffset(0) != -1;
    const bool newHasTable = newImage.GetPreservationEntryOffset(0) != -1;
    if (!adapterHasTable || !newHasTable)
    {
        if (adapterHasTable != newHasTable && showProgress)
        {
            LogLine(log, LogTier::Console,
                    std::string("WARNING: ") + (adapterHasTable ? "New image" : "Adapter") +
                        " does not have a preservation table,\nunable to preserve board settings.");
        }
        // With a table missing on either side, nothing is carried. The loss is NoSpace only when
        // the adapter has a table holding settings; a missing adapter table loses nothing.
        return adapterHasTable && HoldsBoardSettings(current) ? BoardSettingsLoss::NoSpace
                                                              : BoardSettingsLoss::None;
    }
    LogLine(log, LogTier::Detail, "Checking preservation table.");
    const PreservationTableFacts from = ReadTableFacts(current);
    const PreservationTableFacts to = ReadTableFacts(newImage);
    const PreservationWarnings warn{log, showProgress};
    bool preserved = false;
    BoardSettingsLoss loss = BoardSettingsLoss::None;
    for (uint32_t i = 0; i < from.entryCount; ++i)
    {
        switch (PreserveSlot(newImage, current, from, to, i, warn))
        {
        case SlotOutcome::Carried:
            preserved = true;
            break;
        case SlotOutcome::NoSlot:
            loss = BoardSettingsLoss::NoSpace;
            break;
        case SlotOutcome::OtherSpace:
            // NoSlot always wins over OtherSpace: outcomes OtherSpace then NoSlot give NoSpace,
            // and NoSlot then OtherSpace stay NoSpace.
            loss = loss == BoardSettingsLoss::None ? BoardSettingsLoss::OtherSpace : loss;
            break;
        case SlotOutcome::Empty:
            break;
        }
    }
    // The header region and checksum are touched only when at least one slot was carried;
    // otherwise the new image is left as it came.
    if (preserved)
    {
        FinishPreservedTable(newImage, current, from, to, warn);
    }
    return loss;
}

bool CFlasherImpl::FindI2CDevice(CRefPtr<IUserInterface> ui, CRefPtr<IPCIBus> bus,
                                 CRefPtr<IDisplayAdapter> adapter,
                                 CRefPtr<IEEPROMDatabase> database, int32_t deviceType,
                                 uint8_t& slaveAddress, uint8_t& port, CLog* log)
{
    // The guard is in OnFailure mode (DisplayRestore::OnFailure) for the operation begun below.
    CDisplayDriverRestoreGuard guard(log, DisplayRestore::OnFailure);
    CRefPtr<IEEPROM> eeprom =
        BeginAdapterOperation("Looking for a specific I2C device in the DCB table.", ui, bus,
                              adapter, database, IsVerbose(), false, log);
    bool found = false;
    try
    {
        IdentifyEEPROM(ui, eeprom, database, log, false);
        CRefPtr<IROMImage> image =
            ReadEEPROMImage(ui, eeprom, eeprom->GetType().GetSizeInBytes(), log);
        std::vector<uint32_t> devices;
        // Only a GPU image whose device list reads without -1 is searched; otherwise found stays
        // false and the completion line is still logged.
        if (image->GetImageType() == kROMImageGPU && image->ReadI2CDeviceList(devices) != -1)
        {
            for (uint32_t record : devices)
            {
                // The record's low byte is the device type, bits 8–15 the slave address, bit 20
                // the port. Example: 0x00100A42 gives type 0x42, address 0x0A, port 1 (Secondary).
                if (static_cast<int32_t>(record & 0xFF) != deviceType)
                {
                    continue;
                }
                // The loop does not stop at a match, so with several matches the outputs hold the
                // last one's address and port.
                found = true;
                slaveAddress = static_cast<uint8_t>(record >> 8);
                port = static_cast<uint8_t>((record >> 20) & 1);
                LogLine(log, LogTier::Detail, "I2C Device type : " + ToHex(record & 0xFF, 2));
                LogLine(log, LogTier::Detail, "I2C Slave address :" + ToHex(slaveAddress, 2));
                LogLine(log, LogTier::Detail,
                        "I2C Port :" + ToHex(port, 2) + "( " +
                            (port == 0 ? "Primary" : "Secondary") + " )");
            }
        }
    }
    catch (...)
    {
        LogLine(log, LogTier::Console,
                "Capture a exception while access the I2C Device table from vbios image.");
        // The console line is followed by a rethrow, so the caller still sees the original
        // exception while the guard handles the driver.
        throw;
    }
    LogLine(log, LogTier::Detail, "Read I2C Device table from Vbios image in EEPROM completed");
    return found;
}
