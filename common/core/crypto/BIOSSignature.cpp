// The signature record object: its headers, templates, ranges and the merge
// of adjacent preserved-data ranges.

#include "common/core/crypto/BIOSSignature.h"

#include "core/ByteOrder.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <tuple>

namespace
{
// Builds the signature record object that CreateBIOSSignature hands out. The object is
// reference-counted and keeps two headers, a record header, signed ranges, preserved ranges and
// entries, and fixed template bytes. The constructor stamps each header's kind and size words, and
// the header getters read whichever header m_useHeaderV2 selects. Range and preserved lists grow
// by appends. Callers get copies through the Get accessors or mutable references through the List
// accessors. MergeSignedRanges and SortPreservedLists reorder these lists in place, and
// MergeSignedRanges also coalesces adjacent preserve-data ranges.
constexpr uint32_t kHeaderSize = 36;
constexpr uint32_t kHeaderV2Size = 28;
constexpr uint32_t kExtraSize = 80;

// Writes the value little-endian, low byte first: 36 becomes the bytes 24 00 00 00.
void PutWord(uint8_t* bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
    {
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Sort order of signed ranges: kind, instance, code type, base instance,
// offset, all unsigned.
auto RangeKey(const BCRTSignedRange& r)
{
    // Tuples compare field by field, so the offset only orders ranges that agree on all four
    // earlier fields.
    return std::make_tuple(r.Kind(), r.Instance(), r.CodeType(), r.BaseInstance(), r.offset);
}

// Sort order of preserved ranges: kind byte of word 0, code type and base
// instance of word 2, offset in word 1.
auto PreservedKey(const uint32_t* record)
{
    // For record[2] = 0x12345678 the code type is 0x12 and the base instance is 0x3; the offset in
    // record[1] breaks the remaining ties.
    return std::make_tuple((record[0] >> 8) & 0xFF, record[2] >> 24, (record[2] >> 20) & 0xF,
                           record[1]);
}

class CBCRTBIOSSignatureImpl : public CBCRTBIOSSignature, public CReferenceCountImpl
{
public:
    // Word 0 holds the header kind that GetHeaderKind reads back, and word 1 holds the header's
    // byte size: 1 and 36 for the first header, 2 and 28 for the second.
    CBCRTBIOSSignatureImpl()
    {
        PutWord(m_header.data(), 1);
        PutWord(m_header.data() + 4, kHeaderSize);
        PutWord(m_headerV2.data(), 2);
        PutWord(m_headerV2.data() + 4, kHeaderV2Size);
    }

    int32_t AddRef() override { return CReferenceCountImpl::AddRef(); }
    int32_t Release() override { return CReferenceCountImpl::Release(); }

    uint32_t GetReserved() override { return m_reserved; }
    uint32_t GetHeaderKind() override { return LoadLE32(GetHeader()); }
    // The first header stores the size in the low 16 bits of the word at byte 16. The second
    // header has no size field, so its byte 9 is mapped to a fixed size, and any code not listed
    // gives 0.
    uint32_t GetSignatureSize() override
    {
        if (!m_useHeaderV2)
        {
            return LoadLE32(m_header.data() + 16) & 0xFFFF;
        }
        switch (m_headerV2[9])
        {
        case 1:
            return 16;
        case 2:
            return 128;
        case 4:
            return 384;
        case 5:
            return 32;
        default:
            return 0;
        }
    }
    bool IsHeaderV2() override { return m_useHeaderV2; }
    // Every value GetSignatureSize can return fits in 16 bits: the first-header path masks to
    // 0xFFFF, and the largest mapped size is 384.
    uint16_t GetSignatureSize16() override { return static_cast<uint16_t>(GetSignatureSize()); }
    uint8_t GetCryptoType() override { return GetHeader()[9]; }
    uint8_t GetHashType() override { return GetHeader()[8]; }
    const uint8_t* GetPciHeaderTemplate() override
    {
        // Bytes 0x18 and 0x19 are reset on every call, so a caller's writes there through the
        // returned pointer are undone. The pointer stays valid for as long as this object lives.
        m_pciTemplate[0x18] = 0x20;
        m_pciTemplate[0x19] = 0x00;
        return m_pciTemplate.data();
    }
    uint32_t GetPciHeaderTemplateSize() override { return 56; }
    const uint8_t* GetNbsiHeaderTemplate() override { return kNbsiHeader.data(); }
    uint32_t GetNbsiHeaderTemplateSize() override { return 12; }
    const uint8_t* GetNbsiObjectTemplate() override { return kNbsiObject.data(); }
    uint32_t GetNbsiObjectTemplateSize() override { return 16; }
    const uint8_t* GetHeader() override
    {
        return m_useHeaderV2 ? m_headerV2.data() : m_header.data();
    }
    uint32_t GetHeaderSize() override { return m_useHeaderV2 ? kHeaderV2Size : kHeaderSize; }
    const std::string& GetName() override { return m_name; }
    uint8_t* GetBuffer1() override { return nullptr; }
    uint8_t* GetBuffer2() override { return nullptr; }
    void AddSignedRange(uint32_t offset, uint32_t size, uint32_t attributes) override
    {
        m_ranges.push_back({offset, size, attributes});
    }
    // Returns a copy, so later appends or merges do not show in it; GetSignedRangeList returns the
    // live vector for edits in place.
    std::vector<BCRTSignedRange> GetSignedRanges() override { return m_ranges; }
    std::vector<BCRTSignedRange>& GetSignedRangeList() override { return m_ranges; }
    const std::array<uint32_t, 4>& GetRecordHeader() override { return m_recordHeader; }
    void SetRecordHeaderWords(uint32_t word2, uint32_t word3) override
    {
        m_recordHeader[2] = word2;
        m_recordHeader[3] = word3;
    }
    uint32_t GetVersion() override { return m_recordHeader[0]; }
    void SetVersion(uint32_t version) override { m_recordHeader[0] = version; }
    void MergeSignedRanges() override;
    void DoNothing(uint32_t, uint32_t) override {}
    // Only the pointer is kept, so the caller must keep the bytes alive while the certificate
    // getters are used.
    void SetSigningCertificate(const uint8_t* data, uint32_t size) override
    {
        m_signingData = data;
        m_signingSize = size;
    }
    const uint8_t* GetSigningCertificateData() override { return m_signingData; }
    uint32_t GetSigningCertificateSize() override { return m_signingSize; }
    void AddPreservedRange(const BCRTPreservedRange& range) override
    {
        m_preservedRanges.push_back(range);
    }
    std::vector<BCRTPreservedRange> GetPreservedRanges() override { return m_preservedRanges; }
    std::vector<BCRTPreservedRange>& GetPreservedRangeList() override { return m_preservedRanges; }
    void AddPreservedEntry(const BCRTPreservedEntry& entry) override
    {
        m_preservedEntries.push_back(entry);
    }
    std::vector<BCRTPreservedEntry> GetPreservedEntries() override { return m_preservedEntries; }
    std::vector<BCRTPreservedEntry>& GetPreservedEntryList() override { return m_preservedEntries; }
    void SetExtraData(const uint8_t* bytes) override
    {
        // Always reads exactly 80 bytes from the source.
        std::memcpy(m_extra.data(), bytes, kExtraSize);
    }
    void SetHeaderV2(const uint8_t* bytes) override
    {
        // Reads exactly 28 bytes, which replace the whole second header, including the kind and
        // size words set by the constructor.
        std::memcpy(m_headerV2.data(), bytes, kHeaderV2Size);
    }
    const uint8_t* GetExtraData() override { return m_extra.data(); }
    void SortPreservedLists() override
    {
        // A stable sort leaves records with equal keys in the order they were added.
        std::stable_sort(m_preservedRanges.begin(), m_preservedRanges.end(),
                         [](const auto& a, const auto& b)
                         { return PreservedKey(a.data()) < PreservedKey(b.data()); });
        std::stable_sort(m_preservedEntries.begin(), m_preservedEntries.end(),
                         [](const auto& a, const auto& b)
                         { return PreservedKey(a.data()) < PreservedKey(b.data()); });
    }

private:
    static constexpr std::array<uint8_t, 12> kNbsiHeader{'I', 'S', 'B', 'N', 12,   0,
                                                         0,   0,   1,   1,   0x42, 0x56};
    static constexpr std::array<uint8_t, 16> kNbsiObject{0,    0,    0,  0, 0, 0, 0,    0,
                                                         0x42, 0x56, 16, 0, 0, 0, 0x00, 0x01};

    uint32_t m_reserved = 0;
    std::string m_name;
    const uint8_t* m_signingData = nullptr;
    uint32_t m_signingSize = 0;
    std::array<uint8_t, kHeaderSize> m_header{};
    // Word 0 is the version that GetVersion and SetVersion use; words 2 and 3 change only through
    // SetRecordHeaderWords.
    std::array<uint32_t, 4> m_recordHeader{1, 16, 0, 0};
    bool m_useHeaderV2 = false;
    std::array<uint8_t, kHeaderV2Size> m_headerV2{};
    std::vector<BCRTSignedRange> m_ranges;
    std::array<uint8_t, kExtraSize> m_extra{};
    std::vector<BCRTPreservedRange> m_preservedRanges;
    std::vector<BCRTPreservedEntry> m_preservedEntries;
    std::array<uint8_t, 56> m_pciTemplate{
        0x55, 0xAA, 0, 0, 0,    0,    0, 0, 0, 0, 0,    0, 0, 0,   0,    0,    0,   0,    0,
        0,    0,    0, 0, 0,    0x20, 0, 0, 0, 0, 0,    0, 0, 'P', 'C',  'I',  'R', 0x2B, 0x7E,
        0,    0,    0, 0, 0x18, 0,    0, 0, 0, 0, 0x38, 0, 0, 0,   0x70, 0x80, 0,   0};
};

// Ranges are sorted first, so preserve-data ranges that can join end up next to each other. Ranges
// of other kinds pass through unchanged.
void CBCRTBIOSSignatureImpl::MergeSignedRanges()
{
    std::stable_sort(m_ranges.begin(), m_ranges.end(),
                     [](const BCRTSignedRange& a, const BCRTSignedRange& b)
                     { return RangeKey(a) < RangeKey(b); });
    // Differences in attribute bits 16 to 19 do not stop two ranges from merging.
    constexpr uint32_t kIgnoredBits = 0x000F0000;
    std::vector<BCRTSignedRange> merged;
    // Holds the index in merged of the last preserve-data range that began a new entry, which is
    // the only entry that later ranges can extend.
    std::optional<size_t> kept;
    for (const BCRTSignedRange& range : m_ranges)
    {
        if (range.Kind() != BCRT_RANGE_PRESERVE_DATA)
        {
            merged.push_back(range);
            continue;
        }
        if (kept)
        {
            BCRTSignedRange& last = merged[*kept];
            // Widening to 64 bits keeps the end from wrapping. Offset 0xFFFFFFF0 with size 0x20
            // ends at 0x100000010, so it does not match a range at offset 0x10. Two ranges at
            // 0x100 with size 0x20 and at 0x120 with size 0x10 become one range at 0x100 with size
            // 0x30.
            if ((last.attributes & ~kIgnoredBits) == (range.attributes & ~kIgnoredBits) &&
                uint64_t{last.offset} + last.size == range.offset)
            {
                last.size += range.size;
                continue;
            }
        }
        merged.push_back(range);
        kept = merged.size() - 1;
    }
    m_ranges = std::move(merged);
}
} // namespace

// The returned pointer owns the new object, whose lifetime follows the AddRef and Release
// counting.
CRefPtr<CBCRTBIOSSignature> CreateBIOSSignature()
{
    return CRefPtr<CBCRTBIOSSignature>(new CBCRTBIOSSignatureImpl());
}
