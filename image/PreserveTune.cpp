/*
 * Looks up and rewrites preserved register values and preserved data blocks through an image's
 * preservation table, for the board picked by a four-bit RAM strap fixed when the object is made.
 * The image does the lookups and writes itself; this class shapes each request, checks the result
 * and logs why one failed. TuneData runs FindData first, which stores the matched entry's index in
 * m_lastEntry; TuneData then reads and clears that entry's flags and those of the control entry.
 * Each successful tune ends with FixPCIBlockChecksum(0) on the image.
 */
#include "image/IPreserveTune.h"

#include "core/Log.h"
#include "core/Range.h"
#include "core/TextHelpers.h"
#include "hw/adapter/IDisplayAdapter.h"
#include "image/IROMImage.h"
#include "image/PreservationTable.h"

#include <string>

namespace
{
using namespace preservation;

// Failures are logged only when a log is given. With a null log the caller still gets false, but
// nothing is written down.
void Note(CLog* log, const std::string& text)
{
    if (log != nullptr)
    {
        *log << LogLevel(LogTier::Detail) << text << LogEndl;
    }
}

// Any status other than the two named ones gets one generic message, so an unexpected status is
// still logged with its register address.
std::string RegisterFailure(uint32_t registerAddress, uint32_t status)
{
    const std::string start = "Preserved register 0x" + ToHex(registerAddress, 8) + " find fail : ";
    switch (status)
    {
    case kPreserveRegisterNotFound:
        return start + "STATUS_NOT_FOUND_REGVALUE.";
    case kPreserveEntryFlagsInvalid:
        return start + "STATUS_NOT_FOUND_PRESERVE.";
    default:
        return start + "Unkown Status.";
    }
}

// A missing table is reported without the data ID, since no entry could be looked at.
std::string DataFailure(uint8_t dataId, uint32_t status)
{
    const std::string id = "Preserved Data ID " + FormatNumber(dataId, 2);
    switch (status)
    {
    case kPreserveDataIdNotFound:
        return id + " find fail : STATUS_NOT_FOUND_DATA_ID.";
    case kPreserveTableNotFound:
        return "Preservation Table find fail : STATUS_NOT_FOUND_PRESERVE_TABLE.";
    default:
        return id + " find fail : Unkown Status.";
    }
}

// True when the bytes [offset, offset + size) of the image as its callers see
// it (past the window) are loaded. A table entry pointing past the end would
// otherwise make a tuning write grow the image.
bool IsInsideImage(IROMImage* image, uint64_t offset, uint64_t size)
{
    const uint64_t loaded = image->GetLoadedSize();
    const uint64_t window = image->GetWindowOffset();
    // The window is compared first so that loaded - window cannot wrap around. Example: 0x20000
    // bytes loaded with the window at 0x10000 leaves 0x10000 visible bytes, so a block at 0xFF00
    // of 0x200 bytes ends at 0x10100 and is refused.
    return window <= loaded && RangeFits(offset, size, loaded - window);
}

// TuneData passes 255 here when the control byte itself is unset, since there is then no entry
// index to name.
std::string ControlFailure(uint32_t entry)
{
    return "Preservation control entry " + FormatNumber(entry, 2) +
           " invlaid flag : STATUS_CTRL_FLAG_ERROR.";
}
} // namespace

class CPreserveTuneImpl : public CReferenceCountImpl, public IPreserveTune
{
public:
    ROMVISE_REFCOUNT_FORWARD

    explicit CPreserveTuneImpl(uint8_t ramStrap) : m_ramStrap(ramStrap) {}

    // Answers -1 without a table, and the table's own offset for a table older than kFlagsVersion.
    // Otherwise it answers the smallest nonzero start word over the entries, stopping at the first
    // entry offset of -1. When no start is nonzero, lowest stays 0xFFFFFFFF and the cast gives -1.
    int32_t GetLowestPreservedOffset(IROMImage* image) override
    {
        const int32_t table = image->GetPreservationTableOffset();
        if (table == -1)
        {
            return -1;
        }
        if (image->GetByte(table + kVersion) < kFlagsVersion)
        {
            return table;
        }
        uint32_t lowest = 0xFFFFFFFF;
        for (uint32_t i = 0; i < image->GetPreservationEntryCount(); ++i)
        {
            const int32_t entry = image->GetPreservationEntryOffset(i);
            if (entry == -1)
            {
                break;
            }
            const uint16_t start = image->GetWord(entry);
            if (start != 0 && start < lowest)
            {
                lowest = start;
            }
        }
        return static_cast<int32_t>(lowest);
    }

    bool FindRegister(IROMImage* image, uint32_t registerAddress, uint32_t& value,
                      CLog* log) override
    {
        const uint32_t status =
            image->GetPreservedRegisterValue(image, m_ramStrap, registerAddress, value);
        if (status != kPreserveOk)
        {
            Note(log, RegisterFailure(registerAddress, status));
        }
        return status == kPreserveOk;
    }

    bool TuneRegister(IROMImage* image, const PreservedRegisterTune& tune, CLog* log) override
    {
        uint32_t mask = 0xFFFFFFFF;
        uint32_t value = tune.value;
        // A 0xFF in either bound means the whole register: the mask stays all ones and the value
        // goes in unshifted.
        if (tune.lowestBit != 0xFF && tune.highestBit != 0xFF)
        {
            // A range outside the register or upside down names no bits; it
            // is refused rather than shifted by 32 or more.
            if (tune.highestBit > 31 || tune.lowestBit > tune.highestBit)
            {
                Note(log, "Preserved register 0x" + ToHex(tune.registerAddress, 8) +
                              " tune fail : invalid bit range.");
                return false;
            }
            // Example: lowestBit 4 and highestBit 7 give 0xFF & 0xFFFFFFF0 = 0xF0. A value of 0x5
            // becomes 0x50, and any value bits that reach past the range are cut off by the mask.
            mask = (0xFFFFFFFFu >> (31 - tune.highestBit)) & (0xFFFFFFFFu << tune.lowestBit);
            value = (value << tune.lowestBit) & mask;
        }
        const uint32_t status = image->TunePreservedRegisterValue(
            image, m_ramStrap, tune.registerAddress, value, mask, tune.operation);
        if (status != kPreserveOk)
        {
            Note(log, RegisterFailure(tune.registerAddress, status));
            return false;
        }
        // Reached only once the image accepted the change, so a refused tune leaves the checksum
        // as it was.
        image->FixPCIBlockChecksum(0);
        return true;
    }

    // A failed find leaves both tune and m_lastEntry unchanged.
    bool FindData(IROMImage* image, PreservedDataTune& tune, CLog* log) override
    {
        PreservedDataRecord record;
        record.dataId = tune.dataId;
        const uint32_t status = image->FindPreservedData(image, record);
        if (status != kPreserveOk)
        {
            Note(log, DataFailure(tune.dataId, status));
            return false;
        }
        tune.offset = record.offset;
        tune.size = record.size;
        m_lastEntry = record.entryIndex;
        return true;
    }

    bool TuneData(IROMImage* image, PreservedDataTune& tune, const uint8_t* source,
                  CLog* log) override
    {
        // The requested size is taken before the lookup because FindData overwrites size with the
        // entry's own. Only the offset is copied back, so tune.size stays what the caller asked
        // for.
        const uint32_t size = tune.size;
        PreservedDataTune found = tune;
        if (!FindData(image, found, log))
        {
            return false;
        }
        tune.offset = found.offset;
        // An entry may be larger than the write. A 16-byte entry takes a 12-byte write and fills
        // only its first 12 bytes, but it refuses a 20-byte write.
        if (found.size < size)
        {
            Note(log, "Preserved Data ID " + FormatNumber(tune.dataId, 2) +
                          " tune fail : STATUS_DATA_SIZE_OVERFLOW.");
            return false;
        }
        if (!IsInsideImage(image, found.offset, size))
        {
            Note(log, "Preserved Data ID " + FormatNumber(tune.dataId, 2) +
                          " tune fail : block lies outside the image.");
            return false;
        }
        // The flags are checked before anything is written, so a refused
        // tuning leaves the image as it was.
        const uint8_t flags = image->GetPreservationEntryFlags(m_lastEntry);
        if (flags == kNoFlags)
        {
            Note(log, ControlFailure(m_lastEntry));
            return false;
        }
        const uint8_t control = image->GetPreservationControlByte();
        if (control == kNoFlags)
        {
            Note(log, ControlFailure(255));
            return false;
        }
        image->WriteBlock(source, static_cast<int32_t>(found.offset), size);
        // The changed flag is cleared first on the tuned entry, from the flags read before the
        // write, and then on the entry that the control byte names.
        image->SetPreservationEntryFlags(m_lastEntry, flags & ~kFlagChanged);
        image->SetPreservationEntryFlags(control,
                                         image->GetPreservationEntryFlags(control) & ~kFlagChanged);
        image->FixPCIBlockChecksum(0);
        return true;
    }

    // True when the table is of a tunable version and some entry is tunable.
    virtual bool HasTunableEntries(IROMImage* image)
    {
        const int32_t table = image->GetPreservationTableOffset();
        // Tables older than kFirstVersion count as having no tunable entry. Entries whose flags
        // read kNoFlags are skipped even if other bits would match.
        if (table == -1 || image->GetByte(table + kVersion) < kFirstVersion)
        {
            return false;
        }
        for (uint32_t i = 0; i < image->GetPreservationEntryCount(); ++i)
        {
            const uint8_t flags = image->GetPreservationEntryFlags(i);
            if (flags != kNoFlags && (flags & (kFlagTunable | kFlagScriptRange)) != 0)
            {
                return true;
            }
        }
        return false;
    }

private:
    // Four bits, so 0 to 15. It is passed to every register lookup and tune.
    uint8_t m_ramStrap;
    // Set by each successful FindData. TuneData relies on it right after its own FindData call.
    uint32_t m_lastEntry = 0;
};

CRefPtr<IPreserveTune> IPreserveTune::Create(IDisplayAdapter* adapter)
{
    return CreateForStraps(adapter->ReadStraps(0));
}

CRefPtr<IPreserveTune> IPreserveTune::CreateForStraps(uint32_t strapWord0)
{
    // The strap is bits 2 to 5 of the word. For 0x34, shifting right by 2 and masking gives 0xD,
    // so the RAM strap is 13.
    return CRefPtr<IPreserveTune>(
        new CPreserveTuneImpl(static_cast<uint8_t>((strapWord0 >> 2) & 0xF)));
}
