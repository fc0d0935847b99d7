/*
 * Reads a PBL object's record into a VarnexPblRecord of signed values and writes it back through
 * StoreRecord. In the record, each retired-page entry takes two values, and the two page arrays
 * sit one after the other. Every public operation loads a fresh record and edits that copy with
 * the record helpers or the free functions below. It stores the record only when each step
 * succeeded, so a failure leaves the object's bytes as they were. TransferPages runs the longest
 * chain: convert the destination's dynamic pages, move the ECC-on array, move the ECC-off array,
 * compare the two counts, then store.
 */
#include "varnex/VarnexPblObject.h"

#include "core/Console.h"
#include "core/TextHelpers.h"
#include "varnex/VarnexPack.h"

#include <algorithm>

namespace
{

// Index into the record values of the page-count field; ConvertPagesFrom also carries the values
// on either side of it.
constexpr size_t kPageCountAt = 8;
// Index of the first value of the ECC-on array; each entry takes two values, low word first.
constexpr size_t kPagesAt = 10;

uint32_t PageType(VarnexRetiredPageEntry entry)
{
    // Bits 29-31 of the low word, so the result is always 0 to 7.
    return static_cast<uint32_t>((entry >> 29) & 7);
}

bool IsDynamic(VarnexRetiredPageEntry entry)
{
    const uint32_t type = PageType(entry);
    // Every other type, including that of a zero entry, counts as static; callers skip zero
    // entries themselves.
    return type == 2 || type == 4;
}

// Type 2 becomes 1 and type 4 becomes 3; the other bits stay.
VarnexRetiredPageEntry MakeStatic(VarnexRetiredPageEntry entry)
{
    // Only meant for dynamic entries: any type other than 2 also comes out as 3. Example: an entry
    // of type 4 keeps its other bits and gets type 3.
    const uint64_t type = PageType(entry) == 2 ? 1 : 3;
    return (entry & ~(uint64_t{7} << 29)) | (type << 29);
}

std::string PageText(VarnexRetiredPageEntry entry)
{
    // Sixteen hex digits, high word first, as the log lines show a page.
    return ToHexString(static_cast<uint32_t>(entry >> 32), 8) +
           ToHex(static_cast<uint32_t>(entry), 8);
}

const char* ArrayName(uint32_t eccFlag)
{
    return eccFlag != 0 ? "ECC-ON" : "ECC-OFF";
}

const char* Plural(uint32_t count)
{
    return count == 1 ? "page" : "pages";
}

} // namespace

// The record as values, with page access by array and slot.
struct VarnexPblRecord
{
    // The values as ReadRecord returns them, header values included; pages start at kPagesAt.
    std::vector<int32_t> values;
    // Slots per array, taken from the layout; both arrays have this many.
    uint32_t capacity = 0;

    size_t Index(uint32_t eccFlag, uint32_t slot) const
    {
        // A non-zero flag selects the ECC-on array at kPagesAt; flag 0 skips capacity entries to
        // reach the ECC-off array. Example: capacity 64, flag 0, slot 3 gives 10 + 2*(64+3) = 144.
        return kPagesAt + 2 * (static_cast<size_t>(eccFlag != 0 ? 0 : capacity) + slot);
    }
    VarnexRetiredPageEntry Page(uint32_t eccFlag, uint32_t slot) const
    {
        const size_t at = Index(eccFlag, slot);
        // Each value goes through uint32_t before widening, so a negative int32 does not
        // sign-extend into the high word.
        return static_cast<uint32_t>(values[at]) |
               (uint64_t{static_cast<uint32_t>(values[at + 1])} << 32);
    }
    void SetPage(uint32_t eccFlag, uint32_t slot, VarnexRetiredPageEntry entry)
    {
        const size_t at = Index(eccFlag, slot);
        // Splits the entry back into low and high words, stored as int32 bit patterns.
        values[at] = static_cast<int32_t>(static_cast<uint32_t>(entry));
        values[at + 1] = static_cast<int32_t>(static_cast<uint32_t>(entry >> 32));
    }
    uint32_t CountPages(uint32_t eccFlag) const
    {
        uint32_t count = 0;
        for (uint32_t i = 0; i < capacity; ++i)
        {
            // A slot counts as used when its whole 64-bit entry is non-zero.
            count += Page(eccFlag, i) != 0 ? 1 : 0;
        }
        return count;
    }
    // Converts the dynamic pages of one array; returns how many there were.
    uint32_t ConvertDynamic(uint32_t eccFlag)
    {
        uint32_t count = 0;
        for (uint32_t i = 0; i < capacity; ++i)
        {
            const VarnexRetiredPageEntry entry = Page(eccFlag, i);
            // Zero entries are free slots and are skipped before the type test.
            if (entry != 0 && IsDynamic(entry))
            {
                SetPage(eccFlag, i, MakeStatic(entry));
                ++count;
            }
        }
        return count;
    }
    // Zeroes every page of one array, logging how many were in use.
    void WipePages(uint32_t eccFlag, CLog* log)
    {
        *log << "Clear all blacklisted-pages (" << FormatNumber(capacity, 2) << ") of "
             << ArrayName(eccFlag) << "." << LogEndl;
        // Counted before wiping, so the log can say how many were in use.
        const uint32_t wiped = CountPages(eccFlag);
        for (uint32_t i = 0; i < capacity; ++i)
        {
            SetPage(eccFlag, i, 0);
        }
        *log << "Wiped out " << FormatNumber(wiped, 2) << " of blacklisted-page records of "
             << ArrayName(eccFlag) << "." << LogEndl;
    }
};

std::optional<CVarnexImagePblObject::Layout> CVarnexImagePblObject::GetLayout(uint8_t version,
                                                                              uint8_t subversion)
{
    if (version == 2 && subversion == 0)
    {
        // Each layout gives the pack format and the slots per array: 64 here and for 3.0, 20 for
        // 2.1.
        return Layout{"3s2bwb3b128q5b", 64};
    }
    if (version == 2 && subversion == 1)
    {
        return Layout{"3s2bwb3b40q5b", 20};
    }
    if (version == 3 && subversion == 0)
    {
        return Layout{"3s2bwb3b128q64d1b", 64};
    }
    // Any other pair has no layout, and every caller then treats the object as having no record.
    return std::nullopt;
}

CVarnexImagePblObject::CVarnexImagePblObject(std::span<const uint8_t> image, uint16_t offset)
    : CVarnexImagePersistentObject(VarnexTags::PBL, image, offset)
{
    // Checks the header with IsAcceptableLayout before anything reads the record.
    RefuseUnacceptableLayout();
    if (HasData())
    {
        // Only an object with data gets the default maximum; without data it stays 0.
        m_transferMaximum = kDefaultTransferMaximum;
    }
}

bool CVarnexImagePblObject::IsAcceptableLayout(const VarnexObjectHeader& header) const
{
    // An unknown version passes here and later yields no record from LoadRecord; a size of 0 also
    // passes.
    const auto layout = GetLayout(header.version, header.subversion);
    // The object must hold its whole record; a larger object keeps its tail.
    return !layout || header.size == 0 || header.size >= RecordLength(layout->format);
}

bool CVarnexImagePblObject::IsKnownVersion() const
{
    // True only for 2.0, 2.1 and 3.0, the pairs GetLayout knows.
    return GetLayout(GetVersion(), GetSubversion()).has_value();
}

std::optional<VarnexPblRecord> CVarnexImagePblObject::LoadRecord() const
{
    const auto layout = GetLayout(GetVersion(), GetSubversion());
    // An unknown version or an object without data yields no record, which every caller reports as
    // a failure.
    if (!layout || !HasData())
    {
        return std::nullopt;
    }
    return VarnexPblRecord{ReadRecord(layout->format), layout->capacity};
}

bool CVarnexImagePblObject::StoreRecord(const VarnexPblRecord& record)
{
    const auto layout = GetLayout(GetVersion(), GetSubversion());
    if (!layout)
    {
        return false;
    }
    // The record is packed into a zeroed buffer of the object's size, so bytes
    // after the record become zero.
    std::vector<uint8_t> buffer(GetSize(), 0);
    // Values that do not fit the format fail here, before the object's body is touched.
    if (!PackFields(layout->format, buffer, record.values))
    {
        return false;
    }
    // Only the bytes after the header replace the body, so header values in the record are not
    // written back by this call.
    ReplaceBody(std::vector<uint8_t>(buffer.begin() + kVarnexHeaderSize, buffer.end()));
    return true;
}

std::optional<std::vector<VarnexRetiredPageEntry>>
CVarnexImagePblObject::GetPageArray(uint32_t eccFlag) const
{
    const auto record = LoadRecord();
    if (!record)
    {
        return std::nullopt;
    }
    std::vector<VarnexRetiredPageEntry> pages;
    // One entry per slot, zero entries included, so the length always equals the capacity.
    for (uint32_t i = 0; i < record->capacity; ++i)
    {
        pages.push_back(record->Page(eccFlag, i));
    }
    return pages;
}

std::optional<uint8_t> CVarnexImagePblObject::GetCounts() const
{
    const auto record = LoadRecord();
    if (!record)
    {
        return std::nullopt;
    }
    // Only the low byte of the field is reported.
    return static_cast<uint8_t>(record->values[kPageCountAt]);
}

bool CVarnexImagePblObject::ClearPages(uint32_t eccFlag, CLog* log)
{
    auto record = LoadRecord();
    if (!record)
    {
        *log << "PBL:  Page array null" << LogEndl;
        return false;
    }
    // Only the chosen array is wiped; unlike Clear, the page-count field is left as it was.
    record->WipePages(eccFlag, log);
    return StoreRecord(*record);
}

void CVarnexImagePblObject::Clear()
{
    CLog* log = GetLog();
    // The detail level is set before the data check, so even an object without data leaves the log
    // at this level.
    log->SetLevel(LogTier::Detail);
    if (!HasData())
    {
        return;
    }
    auto record = LoadRecord();
    if (!record)
    {
        // Errors switch the log to console level before being written.
        log->SetLevel(LogTier::Console);
        *log << "PBL: Unknown version or subversion" << LogEndl;
        return;
    }
    *log << "PBL Version: " << FormatNumber(GetVersion(), 2) << "."
         << FormatNumber(GetSubversion(), 2) << LogEndl;
    *log << "blacklisted-page counts = "
         << FormatNumber(static_cast<uint8_t>(record->values[kPageCountAt]), 2) << LogEndl;
    // Both arrays are wiped in the working record and written back together.
    for (const uint32_t eccFlag : {1u, 0u})
    {
        record->WipePages(eccFlag, log);
    }
    // The count field is zeroed along with the arrays so that the two agree.
    record->values[kPageCountAt] = 0;
    // Clear returns nothing, so a failed store is only logged and the object keeps its old bytes.
    if (!StoreRecord(*record))
    {
        log->SetLevel(LogTier::Console);
        *log << "PBL: Failed to pack data after wiped out blacklisted-pages." << LogEndl;
    }
}

namespace
{

// Both arrays' dynamic pages become static; the two counts must agree.
bool ConvertRecord(VarnexPblRecord& record, CConsole& console, CLog* log)
{
    const uint32_t eccOn = record.ConvertDynamic(1);
    const uint32_t eccOff = record.ConvertDynamic(0);
    // Both arrays are converted before the comparison, so on a mismatch the record has already
    // changed; both callers then return false without storing it.
    if (eccOn != eccOff)
    {
        *log << "PBL: Number of transferred pages differs between of EccOn arrays and EccOff "
                "arrays ("
             << eccOn << " != " << eccOff << ")." << LogEndl;
        return false;
    }
    if (eccOn > 0)
    {
        console.Print("PBL: WARNING: The backup image contains " + std::to_string(eccOn) +
                      " dynamic " + Plural(eccOn) +
                      " that have been converted into statically retired pages" + "\n");
    }
    return true;
}

// Where the destination stands for an entry: whether it holds it already
// and, when not, its first free slot (its capacity when it is full).
struct PageSlot
{
    // When true, the scan stopped at the match and free has no meaning.
    bool present = false;
    uint32_t free = 0;
};

PageSlot FindPageSlot(const VarnexPblRecord& destination, uint32_t eccFlag,
                      VarnexRetiredPageEntry entry)
{
    // free starts at capacity, the mark for no free slot.
    PageSlot slot{false, destination.capacity};
    for (uint32_t k = 0; k < destination.capacity; ++k)
    {
        const VarnexRetiredPageEntry held = destination.Page(eccFlag, k);
        // The scan goes on past the first free slot, because the entry may still be held further
        // on. Example: slots 0, 5, 0, E searched for E set free to 0 at k=0, then find E at k=3.
        if (held == entry)
        {
            slot.present = true;
            return slot;
        }
        // Only the first free slot is kept; later zero slots leave it unchanged.
        if (held == 0 && slot.free == destination.capacity)
        {
            slot.free = k;
        }
    }
    return slot;
}

// Moves one array of source into destination. Dynamic source pages are
// converted in the caller's copy of the source only.
bool MoveRecordPages(VarnexPblRecord& destination, VarnexPblRecord& source, uint32_t eccFlag,
                     uint32_t maximum, uint32_t& notTransferred, uint32_t& transferred,
                     CConsole& console, CLog* log)
{
    // held counts the destination's used slots; it ends up in the page-count field.
    uint32_t held = destination.CountPages(eccFlag);
    *log << "PBL Counts = " << FormatNumber(held, 2) << " before pages transferred." << LogEndl;
    uint32_t candidates = 0;
    uint32_t staticAdded = 0;
    for (uint32_t i = 0; i < source.capacity; ++i)
    {
        VarnexRetiredPageEntry entry = source.Page(eccFlag, i);
        if (entry == 0)
        {
            continue;
        }
        const bool dynamic = IsDynamic(entry);
        if (dynamic)
        {
            // A dynamic page counts as a candidate even when its static form turns out to be held
            // already.
            ++candidates;
            entry = MakeStatic(entry);
            // The static form goes into the caller's copy of the source, and both the presence
            // check and the move use that form.
            source.SetPage(eccFlag, i, entry);
        }
        // The check runs after conversion, so a held type-1 page matches a source type-2 page
        // whose other bits are the same.
        const PageSlot slot = FindPageSlot(destination, eccFlag, entry);
        if (slot.present)
        {
            *log << "page " << PageText(entry)
                 << " already present in IB, skip to transfer this page to IB." << LogEndl;
            continue;
        }
        // A full destination leaves the page untransferred. A static page still
        // counts as a candidate: it is one the destination lacks.
        if (!dynamic)
        {
            ++candidates;
        }
        // No free slot: the page stays put and is later counted in notTransferred.
        if (slot.free == destination.capacity)
        {
            continue;
        }
        if (!dynamic)
        {
            ++staticAdded;
        }
        // transferred is the caller's counter and may be non-zero on entry; the maximum check
        // below uses its total.
        ++transferred;
        destination.SetPage(eccFlag, slot.free, entry);
        ++held;
    }
    if (staticAdded > 0)
    {
        console.Print("PBL: WARNING: The primary image contains " + std::to_string(staticAdded) +
                      " static " + Plural(staticAdded) +
                      " that were not present in the backup image" + "\n");
    }
    // Exceeding the maximum fails only after the loop; the destination copy has changed, but
    // neither caller stores it then.
    if (transferred > maximum)
    {
        *log << "PBL: Transferred pages greater than max allowed transferred pages." << LogEndl;
        return false;
    }
    if (transferred < candidates)
    {
        // Example: 3 candidates, 1 free slot and transferred starting at 0 give transferred 1 and
        // notTransferred grown by 2.
        notTransferred += candidates - transferred;
    }
    *log << "PBL: " << transferred << " out of " << candidates << " pages transferred" << LogEndl;
    *log << "PBL Counts = " << FormatNumber(held, 2) << " After pages transferred." << LogEndl;
    // Holds this array's used slots; when both arrays are moved, the later call's array decides
    // the value.
    destination.values[kPageCountAt] = static_cast<int32_t>(held);
    return true;
}

} // namespace

bool CVarnexImagePblObject::ConvertDynamicPages(CConsole& console, CLog* log)
{
    auto record = LoadRecord();
    if (!record)
    {
        *log << "PBL:  Page array null" << LogEndl;
        return false;
    }
    if (!ConvertRecord(*record, console, log))
    {
        return false;
    }
    return StoreRecord(*record);
}

bool CVarnexImagePblObject::MovePages(const CVarnexImagePblObject& source, uint32_t eccFlag,
                                      uint32_t& notTransferred, uint32_t& transferred,
                                      CConsole& console, CLog* log)
{
    auto destination = LoadRecord();
    // Each object reads with its own layout, so the two capacities may differ.
    auto sourceRecord = source.LoadRecord();
    if (!destination || !sourceRecord)
    {
        *log << "PBL:  Page array null" << LogEndl;
        return false;
    }
    if (!MoveRecordPages(*destination, *sourceRecord, eccFlag, m_transferMaximum, notTransferred,
                         transferred, console, log))
    {
        return false;
    }
    return StoreRecord(*destination);
}

bool CVarnexImagePblObject::TransferPages(const CVarnexImagePblObject& source, uint32_t maximum,
                                          uint32_t& notTransferred, CConsole& console, CLog* log)
{
    if (maximum != 0)
    {
        m_transferMaximum = maximum;
    }
    // Only the major versions must agree; subversions may differ, and so may the capacities.
    if (GetVersion() != source.GetVersion())
    {
        *log << "PBL: Version mismatch. Unable to transfer pages" << LogEndl;
        return false;
    }
    auto destination = LoadRecord();
    auto sourceRecord = source.LoadRecord();
    if (!destination || !sourceRecord)
    {
        *log << "PBL: Version not supported.  Unable to transfer pages" << LogEndl;
        return false;
    }
    // The destination's own dynamic pages become static first, so source pages, compared in static
    // form, match them.
    if (!ConvertRecord(*destination, console, log))
    {
        return false;
    }
    uint32_t transferredOn = 0;
    // ECC-on first, then ECC-off. notTransferred accumulates across both calls, and the page-count
    // field ends up from the ECC-off array.
    if (!MoveRecordPages(*destination, *sourceRecord, 1, m_transferMaximum, notTransferred,
                         transferredOn, console, log))
    {
        return false;
    }
    *log << "PBL: Number of un-transferred Pages of EccOn = " << notTransferred << LogEndl;
    uint32_t transferredOff = 0;
    if (!MoveRecordPages(*destination, *sourceRecord, 0, m_transferMaximum, notTransferred,
                         transferredOff, console, log))
    {
        return false;
    }
    *log << "PBL: Number of un-transferred Pages of EccOff = " << notTransferred << LogEndl;
    // Both arrays must take the same number of pages; otherwise nothing is stored.
    if (transferredOn != transferredOff)
    {
        *log << "PBL: Number of transferred pages differs between of EccOn arrays and EccOff "
                "arrays ("
             << transferredOn << " != " << transferredOff << ")." << LogEndl;
        return false;
    }
    if (!StoreRecord(*destination))
    {
        *log << "PBL: Failed to pack data" << LogEndl;
        return false;
    }
    return true;
}

namespace
{

bool IsVersion(const CVarnexImageObject& object, uint8_t version, uint8_t subversion)
{
    return object.GetVersion() == version && object.GetSubversion() == subversion;
}

} // namespace

bool CVarnexImagePblObject::CanTransitionFrom(const CVarnexImageObject& old, bool& mayLose,
                                              CLog* log) const
{
    if (IsVersion(old, 2, 0) && IsVersion(*this, 2, 1))
    {
        mayLose = true; // 64 slots per array become 20
        return true;
    }
    if (IsVersion(old, 2, 1) && IsVersion(*this, 2, 0))
    {
        mayLose = false;
        return true;
    }
    // Every other pair, same versions included, goes to the persistent rule.
    return CVarnexImagePersistentObject::CanTransitionFrom(old, mayLose, log);
}

bool CVarnexImagePblObject::MergeFrom(const CVarnexImageObject& old, CLog* log)
{
    const auto* oldPbl = dynamic_cast<const CVarnexImagePblObject*>(&old);
    // True only when both objects are PBL with known versions, the same major version and
    // different subversions, which among the known layouts only 2.0 and 2.1 meet.
    const bool layoutsDiffer = oldPbl != nullptr && oldPbl->IsKnownVersion() && IsKnownVersion() &&
                               old.GetVersion() == GetVersion() &&
                               old.GetSubversion() != GetSubversion();
    if (!layoutsDiffer)
    {
        // Same layout (or one this object cannot read): the persistent rule,
        // whose refusal leaves the new object as it is.
        CVarnexImagePersistentObject::MergeFrom(old, log);
        // The persistent merge's result is not passed on; this path always reports true.
        return true;
    }
    // The arrays lie at other offsets in the other layout, so the body cannot
    // be copied byte for byte: the pages are carried array by array.
    if (IsVersion(old, 2, 0) && IsVersion(*this, 2, 1))
    {
        *log << "Warning: translating from PBL version 2.0 to version "
             << "2.1 - some data may be truncated." << LogEndl;
    }
    else
    {
        *log << "Preserving data for PBL object." << LogEndl;
    }
    // The return value is ConvertPagesFrom's result.
    return ConvertPagesFrom(*oldPbl);
}

bool CVarnexImagePblObject::ConvertPagesFrom(const CVarnexImagePblObject& old)
{
    auto record = LoadRecord();
    const auto oldRecord = old.LoadRecord();
    if (!record || !oldRecord)
    {
        return false;
    }
    // The three count bytes; the page count cannot exceed what one array holds.
    record->values[kPageCountAt - 1] = oldRecord->values[kPageCountAt - 1];
    // Example: a 2.0 count of 30 carried into 2.1 becomes 20.
    record->values[kPageCountAt] = static_cast<int32_t>(std::min<uint32_t>(
        static_cast<uint8_t>(oldRecord->values[kPageCountAt]), record->capacity));
    record->values[kPageCountAt + 1] = oldRecord->values[kPageCountAt + 1];
    for (const uint32_t eccFlag : {1u, 0u})
    {
        // slot is the next slot to fill; zero entries in the old array are skipped, so the pages
        // are packed to the front.
        uint32_t slot = 0;
        for (uint32_t i = 0; i < oldRecord->capacity; ++i)
        {
            const VarnexRetiredPageEntry entry = oldRecord->Page(eccFlag, i);
            // Once the new array is full, further old pages are dropped. Example: 30 pages in a
            // 64-slot 2.0 array keep their first 20 in 2.1.
            if (entry != 0 && slot < record->capacity)
            {
                record->SetPage(eccFlag, slot++, entry);
            }
        }
        // The rest of the new array is zeroed, so no page from this object's earlier record
        // survives.
        for (; slot < record->capacity; ++slot)
        {
            record->SetPage(eccFlag, slot, 0);
        }
    }
    // The fields after the arrays, value by value as far as both layouts go.
    const size_t tailAt = record->Index(0, record->capacity);
    const size_t oldTailAt = oldRecord->Index(0, oldRecord->capacity);
    // Only as many values as the shorter tail holds are copied.
    const size_t tailLength =
        std::min(record->values.size() - tailAt, oldRecord->values.size() - oldTailAt);
    std::copy_n(oldRecord->values.begin() + static_cast<std::ptrdiff_t>(oldTailAt), tailLength,
                record->values.begin() + static_cast<std::ptrdiff_t>(tailAt));
    return StoreRecord(*record);
}
