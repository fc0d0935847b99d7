// UEFI driver reader: framing and decompression, byte access, the build
// information record, the security directory and its signers, saving.

#include "image/UEFIDecompressor.h"

#include "core/Exceptions.h"
#include "core/NewFile.h"
#include "core/Range.h"
#include "core/TextHelpers.h"
#include "image/ASN1Reader.h"
#include "image/EfiDecompress.h"
#include "image/IROMImage.h"
#include "image/OffsetModeScope.h"
#include "image/PCIExpansionROM.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <span>
#include <stdexcept>

namespace
{
// The one support text that allows decoding; Decompress and GetImageInfo compare against it by
// value.
const char* const kSupported = "Yes";
// Returned as the version or variant when the driver's record gives none.
const char* const kNoVersion = "No Version Found or Out-dated";

// The build information record: marker, version word, length byte, a byte
// not read, then NUL-ended "KEY:value" entries.
constexpr std::array<uint8_t, 16> kBuildInfoMarker = {'K', 'R', '-', 'U', 'E', 'F', 'I', '-',
                                                      'B', 'L', 'D', '-', 'I', 'N', 'F', 'O'};
constexpr uint32_t kBuildInfoVersionOffset = 16;
constexpr uint32_t kBuildInfoLengthOffset = 18;
// The length byte counts the head too, so a record shorter than 20 bytes is rejected. Its entries
// are the other length − 20 bytes.
constexpr uint32_t kBuildInfoHeadSize = 20;

// Status values of GetImageInfo.
constexpr int32_t kInfoFound = 0;
// Unreadable means the driver is supported but not decoded, and placeholder matches a
// "Placeholder" support text. Missing covers an absent record or key as well as any other support
// text.
constexpr int32_t kInfoUnreadable = 1;
constexpr int32_t kInfoPlaceholder = 2;
constexpr int32_t kInfoMissing = 3;

// PE/COFF.
constexpr uint32_t kDosHeaderSize = 0x40;
// Example: bytes 80 00 00 00 at 0x3C put the PE signature at offset 0x80.
constexpr uint32_t kDosPeOffset = 0x3C;
constexpr uint32_t kPeSignature = 0x4550; // "PE\0\0"
constexpr uint32_t kOptionalHeaderSizeOffset = 20;
constexpr uint32_t kOptionalHeaderOffset = 24;
constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
// These are offsets from the PE signature to NumberOfRvaAndSizes. Each is 24 bytes of signature
// and file header plus 92 (PE32) or 108 (PE32+) bytes of optional header.
constexpr uint32_t kPe32DirectoryCount = 116;
constexpr uint32_t kPe32PlusDirectoryCount = 132;
// 4 + 4 × 8: past the 4-byte count, then four 8-byte directory entries.
constexpr uint32_t kSecurityDirectoryFromCount = 36; // entry 4, after the count
constexpr uint32_t kSecurityDirectoryIndex = 4;
// The WIN_CERTIFICATE header: a 4-byte length, a 2-byte revision and a 2-byte type.
constexpr uint32_t kCertificateHeaderSize = 8;
constexpr uint16_t kCertificatePkcsSignedData = 2;

// OIDs of the signer path.
const char* const kSignedDataOid = "1.2.840.113549.1.7.2";
const char* const kCommonNameOid = "2.5.4.3";
// DER universal tag numbers for INTEGER and OBJECT IDENTIFIER.
constexpr uint8_t kTagInteger = 2;
constexpr uint8_t kTagOid = 6;

// The chip families of the variant's low byte, oldest first.
constexpr std::array<const char*, 7> kFamilies = {
    " Legacy  ", " ISO-GPU ", " Avrel   ", " Cendra  ", " Dolvik  ", " Estrel  ", " Fenrir  "};

bool StartsWith(const std::string& text, const char* prefix)
{
    // rfind starting at 0 can only match at position 0, so this is a prefix test.
    return text.rfind(prefix, 0) == 0;
}

// Builds the value from the highest byte down: bytes 0x4C 0x01 give 0x014C. It does no range
// check, so the caller must check first.
uint32_t LittleEndianAt(const std::vector<uint8_t>& bytes, uint64_t offset, uint32_t size)
{
    uint32_t value = 0;
    for (uint32_t i = size; i-- > 0;)
    {
        value = value << 8 | bytes[offset + i];
    }
    return value;
}

// The decoded bytes are a PE image: the DOS header ("MZ", the PE header's
// offset at 0x3C), and there the PE signature, the file header and the
// optional header of the size the file header gives, all within the bytes.
// Anything shorter is no driver a board could start, and no question about
// it (its signers among them) can be answered from it.
bool HoldsPEHeaders(const std::vector<uint8_t>& bytes)
{
    // At least 0x40 bytes are needed before the 4-byte field at 0x3C can be read.
    if (!RangeFits(0, kDosHeaderSize, bytes.size()) || bytes[0] != 'M' || bytes[1] != 'Z')
    {
        return false;
    }
    const uint64_t pe = LittleEndianAt(bytes, kDosPeOffset, 4);
    // The check on pe and 24 covers the signature and the file header, including the size word at
    // pe + 20 read next.
    if (!RangeFits(pe, kOptionalHeaderOffset, bytes.size()) ||
        LittleEndianAt(bytes, pe, 4) != kPeSignature)
    {
        return false;
    }
    const uint32_t optionalSize = LittleEndianAt(bytes, pe + kOptionalHeaderSizeOffset, 2);
    return RangeFits(pe + kOptionalHeaderOffset, optionalSize, bytes.size());
}
} // namespace

bool HoldsReadableUEFIDriver(IROMImage& image)
{
    // The payload is read with chain offset mode on; the scope restores the earlier mode on
    // return.
    COffsetModeScope chain(&image, true);
    std::vector<uint8_t> payload;
    if (!image.ReadPCIBlockPayload(payload, pcirom::kCodeEfi))
    {
        return false;
    }
    // A temporary decompressor is built with kSupported, so only the storage kind and the bytes
    // decide the result.
    return UEFIDecompressor(std::move(payload), kSupported, StorageOf(image.GetEfiBlockHeader()))
        .IsDecompressed();
}

UEFIDecompressor::UEFIDecompressor(std::vector<uint8_t> compressed, std::string support,
                                   EfiDriverStorage storage)
    : m_support(std::move(support)), m_storage(storage), m_compressed(std::move(compressed))
{
    // Decoding happens once, here; the other methods read its result.
    Decompress();
}

void UEFIDecompressor::Decompress()
{
    // The flag is cleared first, so every early return leaves it false.
    m_decompressed = false;
    if (m_support != kSupported || m_storage == EfiDriverStorage::Unknown)
    {
        return;
    }
    // A driver counts as read only when it is a PE image (HoldsPEHeaders).
    if (m_storage == EfiDriverStorage::Plain)
    {
        m_decompressedBytes = m_compressed;
        m_decompressed = HoldsPEHeaders(m_decompressedBytes);
        return;
    }
    if (m_compressed.size() < efi::kHeaderSize)
    {
        return;
    }
    uint32_t compressedSize = 0;
    uint32_t decodedSize = 0;
    // Compressed size, then decoded size, read in host byte order from the first 8 header bytes.
    std::memcpy(&compressedSize, m_compressed.data(), 4);
    std::memcpy(&decodedSize, m_compressed.data() + 4, 4);
    // The header is not trusted with the allocation.
    if (decodedSize > kMaxDecodedSize)
    {
        return;
    }
    // The buffer is sized before the zero and range checks, so GetDecompressedSize reports the
    // header's size even when decoding is skipped.
    m_decompressedBytes.assign(decodedSize, 0);
    // A driver of no bytes has nothing to read: it counts as not decompressed.
    if (decodedSize == 0 || !RangeFits(efi::kHeaderSize, compressedSize, m_compressed.size()))
    {
        return;
    }
    ScratchData decoder;
    decoder.Decode(m_compressed.data() + efi::kHeaderSize, compressedSize,
                   m_decompressedBytes.data(), decodedSize);
    m_decompressed = decoder.IsOK() && HoldsPEHeaders(m_decompressedBytes);
    // Set from the decoder whether or not decoding succeeded.
    m_ranOutOfInput = decoder.RanOutOfInput();
}

// ---- byte access -----------------------------------------------------------

void UEFIDecompressor::ReadBytes(uint64_t offset, uint8_t* destination, uint64_t length) const
{
    // Every read helper goes through here, so an out-of-range read throws instead of reading past
    // the bytes.
    if (!RangeFits(offset, length, m_decompressedBytes.size()))
    {
        throw std::out_of_range("Invalid offset");
    }
    std::copy_n(m_decompressedBytes.begin() + static_cast<std::ptrdiff_t>(offset), length,
                destination);
}

uint8_t UEFIDecompressor::ReadByte(uint32_t offset) const
{
    uint8_t value = 0;
    ReadBytes(offset, &value, 1);
    return value;
}

uint16_t UEFIDecompressor::ReadWord(uint32_t offset) const
{
    std::array<uint8_t, 2> b{};
    ReadBytes(offset, b.data(), b.size());
    // Example: bytes 0x0B 0x01 give 0x010B, the PE32 magic.
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}

uint32_t UEFIDecompressor::ReadDword(uint32_t offset) const
{
    std::array<uint8_t, 4> b{};
    ReadBytes(offset, b.data(), b.size());
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

uint32_t UEFIDecompressor::GetCompressedSize() const
{
    // The size of the bytes given, header included.
    return static_cast<uint32_t>(m_compressed.size());
}

uint32_t UEFIDecompressor::GetDecompressedSize() const
{
    return static_cast<uint32_t>(m_decompressedBytes.size());
}

// ---- build information -----------------------------------------------------

int32_t UEFIDecompressor::GetImageInfo(const std::string& key, std::string& text) const
{
    // Only the first marker found in a decoded driver is used.
    if (m_support == kSupported && m_decompressed)
    {
        const auto& bytes = m_decompressedBytes;
        const auto marker =
            std::search(bytes.begin(), bytes.end(), kBuildInfoMarker.begin(), kBuildInfoMarker.end());
        const auto at = static_cast<uint64_t>(marker - bytes.begin());
        // A record must hold its head and lie wholly in the driver.
        if (marker == bytes.end() || !RangeFits(at, kBuildInfoHeadSize, bytes.size()))
        {
            return kInfoMissing;
        }
        const uint32_t recordLength = bytes[at + kBuildInfoLengthOffset];
        // The version word must be 1; ReadWord reads from the same decoded bytes.
        if (recordLength < kBuildInfoHeadSize || !RangeFits(at, recordLength, bytes.size()) ||
            ReadWord(static_cast<uint32_t>(at + kBuildInfoVersionOffset)) != 1)
        {
            return kInfoMissing;
        }
        const auto* entries = reinterpret_cast<const char*>(bytes.data() + at + kBuildInfoHeadSize);
        const std::string entryText(entries, recordLength - kBuildInfoHeadSize);
        // A key counts only at the start of an entry: the first entry, or
        // one that follows a NUL.
        std::string pattern = key + ":";
        // Example: entries "VER:1.2\0DAT:…" with key "DAT" give the pattern "\0DAT:". It is found
        // at 7, so the value starts at 7 + 5 = 12. Key "VER" matches at 0 without the NUL.
        if (!StartsWith(entryText, pattern.c_str()))
        {
            pattern.insert(pattern.begin(), '\0');
        }
        const size_t found = entryText.find(pattern);
        if (found == std::string::npos)
        {
            return kInfoMissing;
        }
        const size_t valueStart = found + pattern.size();
        const size_t valueEnd = entryText.find('\0', valueStart);
        // The value runs to the next NUL or to the end of the record.
        text = entryText.substr(valueStart, valueEnd == std::string::npos ? std::string::npos
                                                                          : valueEnd - valueStart);
        return kInfoFound;
    }
    if (m_support == kSupported)
    {
        text = "Unknown (UEFI image could not be read)";
        return kInfoUnreadable;
    }
    if (m_support == "Placeholder")
    {
        text = "N/A (Placeholder)";
        return kInfoPlaceholder;
    }
    text = "N/A";
    return kInfoMissing;
}

std::string UEFIDecompressor::GetVersionString() const
{
    // When VER is missing from a decoded driver, the text stays kNoVersion. The other paths
    // overwrite it with their own N/A or Unknown text.
    std::string version = kNoVersion;
    std::string date = "??.??.????";
    std::string change = "????????";
    if (GetImageInfo("VER", version) != kInfoFound)
    {
        return version;
    }
    // Date and change keep their question-mark text when their keys are missing.
    GetImageInfo("DAT", date);
    GetImageInfo("CHG", change);
    return version + " (" + date + " @ " + change + " )";
}

std::string UEFIDecompressor::GetVariantID() const
{
    std::string variant = kNoVersion;
    // The "0x" prefix is added only to a found value, so GetFeatureString reads it as hex.
    return GetImageInfo("VAR", variant) == kInfoFound ? "0x" + variant : variant;
}

std::string UEFIDecompressor::GetFeatureString() const
{
    // With base 16, strtoul accepts the "0x" prefix; text with no hex digits gives 0, hence "
    // Unknown " with no suffix. Example: "0x0203" gives family 3, the third entry, and 2, "
    // Multi-Display ".
    const unsigned long value = std::strtoul(GetVariantID().c_str(), nullptr, 16);
    const unsigned long family = value & 0xFF;
    std::string text = family >= 1 && family <= kFamilies.size() ? kFamilies[family - 1] : " Unknown ";
    // Everything above the low byte is compared, so "0x10203" gives 0x102 and no suffix.
    switch (value >> 8)
    {
    case 1:
        text += " MXM ";
        break;
    case 2:
        text += " Multi-Display ";
        break;
    case 3:
        text += " GOP Override ";
        break;
    default:
        break;
    }
    return text;
}

// ---- security directory and signers ----------------------------------------

std::vector<CertificateEntry> UEFIDecompressor::FindCertificateTable() const
{
    std::vector<CertificateEntry> entries;
    if (!m_decompressed)
    {
        return entries;
    }
    uint32_t pe = 0;
    // Without "MZ", pe stays 0 and the PE signature is looked for at offset 0.
    if (ReadByte(0) == 'M' && ReadByte(1) == 'Z')
    {
        pe = ReadDword(kDosPeOffset);
    }
    const uint64_t peOffset = pe;
    // Every header offset below is pe plus at most this much; none may wrap.
    constexpr uint64_t kHeaderReach = kPe32PlusDirectoryCount + kSecurityDirectoryFromCount + 8;
    // ReadDword throws out_of_range when pe lies past the decoded bytes. kHeaderReach is 132 + 36
    // + 8 = 176.
    if (ReadDword(pe) != kPeSignature || !RangeFits(peOffset, kHeaderReach, UINT32_MAX))
    {
        return entries;
    }
    const uint16_t optionalSize = ReadWord(pe + kOptionalHeaderSizeOffset);
    // An optional header under 2 bytes cannot hold the magic word.
    if (optionalSize < 2)
    {
        return entries;
    }
    const uint16_t magic = ReadWord(pe + kOptionalHeaderOffset);
    uint32_t count = 0;
    if (magic == kPe32Magic)
    {
        // count holds the offset of the NumberOfRvaAndSizes field, not the count itself.
        count = pe + kPe32DirectoryCount;
    }
    else if (magic == kPe32PlusMagic)
    {
        count = pe + kPe32PlusDirectoryCount;
    }
    else
    {
        return entries;
    }
    const uint32_t security = count + kSecurityDirectoryFromCount;
    // The optional header must reach past the security entry. Example for PE32: security = pe +
    // 152, so needed = 152 − 24 + 8 = 136.
    const uint32_t needed = security - (pe + kOptionalHeaderOffset) + 8;
    // The count must be above 4 for entry 4 to exist.
    if (optionalSize < needed || ReadDword(count) <= kSecurityDirectoryIndex)
    {
        return entries;
    }
    // The security directory gives the table's file offset and size in the decoded bytes.
    const uint64_t tableOffset = ReadDword(security);
    const uint64_t tableSize = ReadDword(security + 4);
    const uint64_t size = m_decompressedBytes.size();
    for (uint64_t walked = 0; walked < tableSize;)
    {
        const uint64_t at = tableOffset + walked;
        // The 8-byte header must stay within uint32 before it is read as a 32-bit offset.
        if (at + kCertificateHeaderSize > UINT32_MAX)
        {
            throw std::out_of_range("Invalid offset");
        }
        const auto position = static_cast<uint32_t>(at);
        CertificateEntry entry;
        entry.length = ReadDword(position);
        entry.revision = ReadWord(position + 4);
        entry.certificateType = ReadWord(position + 6);
        // An entry shorter than its own header would not advance the walk.
        if (entry.length < kCertificateHeaderSize || !RangeFits(at, entry.length, size))
        {
            break;
        }
        // data points into m_decompressedBytes and is only valid while this object exists.
        entry.dataOffset = position + kCertificateHeaderSize;
        entry.data = m_decompressedBytes.data() + entry.dataOffset;
        entries.push_back(entry);
        // Entries are 8-byte aligned: a length of 0x3F5 advances the walk by 0x3F8.
        walked += (uint64_t{entry.length} + 7) & ~uint64_t{7};
    }
    return entries;
}

std::string UEFIDecompressor::SignerOf(const CertificateEntry& entry) const
{
    const std::string unknown = "Unknown signer";
    // end is the entry's header start plus its length, so the parse stays within this entry.
    const uint32_t end = entry.dataOffset - kCertificateHeaderSize + entry.length;
    const ASN1Handler handler(m_decompressedBytes, entry.dataOffset, end);
    const ASN1Item* root = handler.GetRoot();
    // ContentInfo { signedData OID, [0] { SignedData } }.
    if (root == nullptr || root->ChildCount() != 2 || root->Child(0).GetTagNumber() != kTagOid ||
        !StartsWith(root->Child(0).GetOIDText(), kSignedDataOid) ||
        root->Child(1).ChildCount() != 1)
    {
        return unknown;
    }
    // SignedData { version 1, digests, content, certificates, signerInfos }.
    const ASN1Item& signedData = root->Child(1).Child(0);
    if (signedData.ChildCount() < 5 || signedData.Child(0).GetTagNumber() != kTagInteger ||
        signedData.Child(0).GetIntegerValue() != 1)
    {
        return unknown;
    }
    // signerInfos is taken as the last child, however many optional children come before it.
    const ASN1Item& signerInfos = signedData.Child(signedData.ChildCount() - 1);
    if (signerInfos.ChildCount() < 1 || signerInfos.Child(0).ChildCount() < 2 ||
        signerInfos.Child(0).Child(1).ChildCount() < 2)
    {
        return unknown;
    }
    // SignerInfo { version, issuerAndSerialNumber { issuer Name, serial } }.
    const ASN1Item& issuer = signerInfos.Child(0).Child(1).Child(0);
    // Each RDN's first attribute is checked, and the first common name found is returned.
    for (const auto& rdn : issuer.GetChildren())
    {
        if (rdn->ChildCount() < 1 || rdn->Child(0).ChildCount() < 2)
        {
            continue;
        }
        const ASN1Item& attribute = rdn->Child(0);
        if (StartsWith(attribute.Child(0).GetOIDText(), kCommonNameOid))
        {
            return attribute.Child(1).GetContentString();
        }
    }
    return unknown;
}

std::vector<std::string> UEFIDecompressor::GetSigner() const
{
    // "Unsigned" is also the answer when the driver was not decoded or has no security directory.
    const std::vector<CertificateEntry> entries = FindCertificateTable();
    if (entries.empty())
    {
        return {"Unsigned"};
    }
    std::vector<std::string> signers;
    for (const CertificateEntry& entry : entries)
    {
        // Entries that are not PKCS signed data are reported as unknown without being parsed.
        signers.push_back(entry.certificateType == kCertificatePkcsSignedData ? SignerOf(entry)
                                                                               : "Unknown signer");
    }
    return signers;
}

// ---- saving ----------------------------------------------------------------

uint32_t UEFIDecompressor::SaveImage(const std::string& path, uint32_t offset,
                                     uint32_t length) const
{
    // Returns 0 without making a file when the driver was not decoded.
    if (!m_decompressed)
    {
        return 0;
    }
    // The range is checked before the file is made, so a bad range leaves
    // no empty file behind.
    if (!RangeFits(offset, length, m_decompressedBytes.size()))
    {
        throw std::out_of_range("Invalid offset");
    }
    // Never written through a link; a failed write keeps an old file as it
    // was.
    const OutputFileOutcome written = WriteOutputFile(
        path, {std::span<const uint8_t>(m_decompressedBytes.data() + offset, length)});
    if (written.status == OutputFileStatus::WriteFailed)
    {
        throw io_error("Error writing image to file");
    }
    if (written.status != OutputFileStatus::Written)
    {
        throw io_error("Cannot create file: " + ShownName(path));
    }
    // On success the return value is the number of bytes written, which is always the requested
    // length.
    return length;
}
