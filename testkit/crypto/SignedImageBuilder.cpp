// Signed GPU images: certificates, package, signature record, signatures.

#include "testkit/crypto/SignedImageBuilder.h"

#include "common/core/crypto/digitalsignature/Digests.h"
#include "image/CertificatePackage.h"
#include "testkit/crypto/CertificateBuilder.h"
#include "testkit/image/GpuImageBuilder.h"

#include <algorithm>
#include <array>
#include <span>
#include <stdexcept>

namespace testkit
{
namespace
{
// Pushes `value` as four little-endian bytes; 0x200 appends 00 02 00 00.
void Append32(std::vector<uint8_t>& bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
    {
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

void AppendBytes(std::vector<uint8_t>& bytes, const std::vector<uint8_t>& more)
{
    bytes.insert(bytes.end(), more.begin(), more.end());
}

// The kind goes into bits 8 to 15 of the attributes: kind 3 with offset 0x40 and size 16 gives
// {0x40, 16, 0x300}.
BCRTSignedRange Range(uint8_t kind, uint32_t offset, uint32_t size)
{
    return {offset, size, uint32_t{kind} << 8};
}

// Unlike TextData, adds no terminating zero.
std::vector<uint8_t> PemBytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

struct Entry
{
    uint32_t type = 0;
    std::vector<uint8_t> certificate;
};

// The master certificate is signed by spec.masterSigner's key and the vendor certificate by the
// master key. For X.509 the entry types are bit masks: the master gets 1 and the vendor 1 <<
// vendorType, so vendorType 3 gives 8. For Certificates 2.0 the spec's types are used unchanged.
std::vector<Entry> PackageEntries(const SignedImageSpec& spec)
{
    const CTestKey& masterKey = CTestKey::Get(kMasterKey);
    const CTestKey& vendorKey = CTestKey::Get(spec.vendorKey);
    Entry master{spec.masterEntryType, {}};
    Entry vendor{spec.vendorType, {}};
    if (spec.packageKind == certblock::kKindX509)
    {
        master.certificate = PemBytes(BuildX509Pem(MakerX509Spec("Master Certificate"), masterKey,
                                                   CTestKey::Get(spec.masterSigner)));
        vendor.certificate =
            PemBytes(BuildX509Pem(MakerX509Spec("Partner Certificate"), vendorKey, masterKey));
        master.type = 1u;
        vendor.type = 1u << spec.vendorType;
    }
    else
    {
        Cert20Spec masterSpec;
        masterSpec.type = spec.masterCertType;
        master.certificate = BuildCert20(masterSpec, masterKey, &CTestKey::Get(spec.masterSigner));
        Cert20Spec vendorSpec;
        vendorSpec.type = spec.vendorType;
        vendor.certificate = BuildCert20(vendorSpec, vendorKey, &masterKey);
    }
    std::vector<Entry> entries;
    // With vendorFirst the master entry goes last, after the vendor entries and fillers; otherwise
    // it leads. Fillers are default entries: type 0 and no certificate.
    if (spec.vendorFirst)
    {
        entries = {vendor};
        if (spec.secondVendor)
        {
            entries.push_back(vendor);
        }
        entries.insert(entries.end(), spec.fillerEntries, Entry{});
        entries.push_back(master);
    }
    else
    {
        entries = {master, vendor};
        if (spec.secondVendor)
        {
            entries.push_back(vendor);
        }
        entries.insert(entries.end(), spec.fillerEntries, Entry{});
    }
    return entries;
}

std::vector<uint8_t> BuildPackage(const SignedImageSpec& spec)
{
    const std::vector<Entry> entries = PackageEntries(spec);
    std::vector<uint8_t> package;
    for (size_t i = 0; i < entries.size(); ++i)
    {
        const bool last = i + 1 == entries.size();
        Append32(package, spec.packageKind);
        Append32(package, certblock::kEntryHeaderSize);
        Append32(package, 0);
        // The entry's end counted from the package start: twelve header bytes are already appended
        // and sixteen remain, so a first entry with a 100-byte certificate gets 12 + 16 + 100 =
        // 128.
        Append32(package,
                 static_cast<uint32_t>(package.size() + 16 + entries[i].certificate.size()));
        Append32(package, entries[i].type);
        Append32(package, 1);
        // Only the final entry can be marked last, and only when spec.markLast is set.
        Append32(package, last && spec.markLast ? certblock::kAttributeLast : 0);
        AppendBytes(package, entries[i].certificate);
    }
    return package;
}

constexpr uint32_t kDirectory = 0x38;

// The ranges the record lists: the signed ones first (preserve stage, body,
// init-from-ROM, package), then the extra ones `spec` lists; signedCount tells
// where the signed ones end.
std::vector<BCRTSignedRange> SignedRanges(const SignedImageSpec& spec,
                                          const SignedImageLayout& layout, size_t packageSize,
                                          size_t& signedCount)
{
    // Preserve and body ranges carry offsets into the x86 block; SignBody adds the block's offset
    // when hashing.
    std::vector<BCRTSignedRange> ranges{
        Range(BCRT_RANGE_PRESERVE_DATA, layout.preservedData, 0x100),
        Range(BCRT_RANGE_PRESERVE_HASH, layout.preserveHash, 16),
    };
    if (spec.preserveSignature)
    {
        ranges.push_back(Range(BCRT_RANGE_PRESERVE_SIGNATURE, layout.preserveSignature, 128));
    }
    if (spec.unsignedSpan)
    {
        // The span from start to end is left out of the first body range by splitting that range
        // in two.
        const auto [start, end] = *spec.unsignedSpan;
        ranges.push_back(Range(BCRT_RANGE_BODY, 0, start));
        ranges.push_back(Range(BCRT_RANGE_BODY, end, layout.preservedData - end));
    }
    else
    {
        ranges.push_back(Range(BCRT_RANGE_BODY, 0, layout.preservedData));
    }
    // The second body range runs from the preserve hash to signedBodyEnd, or to the body's end
    // when none is given.
    ranges.push_back(
        Range(BCRT_RANGE_BODY, layout.preserveHash,
              spec.signedBodyEnd.value_or(spec.bodyLength) - layout.preserveHash));
    if (spec.initFromRom)
    {
        ranges.push_back(Range(BCRT_RANGE_IFR, 0, spec.ifrRangeSize.value_or(*spec.initFromRom)));
    }
    // The record's size: a 16-byte header and 12 bytes per range, counting the package range about
    // to be added and the extra ones. With only the two preserve and two body ranges this is 16 +
    // 5 * 12 = 76.
    const uint32_t hatSize =
        16 + static_cast<uint32_t>((ranges.size() + 1 + spec.extraRanges.size()) * 12);
    // The package range covers the package, the record and the signature block's header.
    ranges.push_back(
        Range(BCRT_RANGE_PACKAGE, 0,
              static_cast<uint32_t>(packageSize) + hatSize + certblock::kSignatureBlockHeader));
    // Counted before the extra ranges, which are listed in the record but never hashed.
    signedCount = ranges.size();
    ranges.insert(ranges.end(), spec.extraRanges.begin(), spec.extraRanges.end());
    return ranges;
}

std::vector<uint8_t> SignatureRecord(const std::vector<BCRTSignedRange>& ranges)
{
    std::vector<uint8_t> record;
    // Four header words, the second being the header's own 16 bytes and the third the range count;
    // then offset, size and attributes for each range.
    Append32(record, 2);
    Append32(record, 16);
    Append32(record, static_cast<uint32_t>(ranges.size()));
    Append32(record, 0);
    for (const BCRTSignedRange& range : ranges)
    {
        Append32(record, range.offset);
        Append32(record, range.size);
        Append32(record, range.attributes);
    }
    return record;
}

// The signature block with room for the signature and body hash, and the
// certificate information block when `spec` asks for one.
std::vector<uint8_t> SignatureBlock(const SignedImageSpec& spec)
{
    std::vector<uint8_t> signatureBlock;
    // Nine words make the 36-byte header that SignBody and BuildSignedImage count past to reach
    // the signature.
    for (uint32_t word : {1u, 36u, 0x00010001u, 1u, 128u, 16u, 1700000000u, 0u,
                          spec.certInfoBlock ? certblock::kFlagCertInfoBlock : 0u})
    {
        Append32(signatureBlock, word);
    }
    // Zeroed room for the 128-byte signature and the 16-byte body hash, which SignBody writes.
    signatureBlock.resize(signatureBlock.size() + 128 + 16);
    if (spec.certInfoBlock)
    {
        // The block is at least kCertInfoMinimum bytes long, but bytes 20 and 21 record
        // spec.certInfoLength as given, low byte first, even when it is smaller.
        std::vector<uint8_t> info(
            std::max<uint32_t>(spec.certInfoLength, certblock::kCertInfoMinimum));
        info[20] = static_cast<uint8_t>(spec.certInfoLength);
        info[21] = static_cast<uint8_t>(spec.certInfoLength >> 8);
        AppendBytes(signatureBlock, info);
    }
    return signatureBlock;
}

// The certificate block's directory entry and what it points at: the
// package, the signature record and the signature block.
std::vector<uint8_t> CertificatePayload(const std::vector<uint8_t>& package,
                                        const std::vector<uint8_t>& record,
                                        const std::vector<uint8_t>& signatureBlock)
{
    std::vector<uint8_t> payload{'I', 'S', 'B', 'N', 12, 0, 0, 0, 1, 1, 0x42, 0x56};
    AppendBytes(payload, {0, 0, 0, 0, 0, 0, 0, 0, 0x42, 0x56});
    // The size word counts 16 bytes plus the three parts appended below.
    Append32(payload,
             static_cast<uint32_t>(16 + package.size() + record.size() + signatureBlock.size()));
    AppendBytes(payload, {0x00, 0x01});
    AppendBytes(payload, package);
    AppendBytes(payload, record);
    AppendBytes(payload, signatureBlock);
    return payload;
}

// The image's blocks: the x86 body, the certificate block, and the unsigned
// EFI block and later blocks `spec` places around them. The layout gets
// the offsets of the x86 and certificate blocks.
CRefPtr<IROMImage> BuildBlocks(const SignedImageSpec& spec, const std::vector<uint8_t>& payload,
                               SignedImageLayout& layout)
{
    // The directory, the payload and one more byte, rounded up to whole 512-byte units: a
    // 1000-byte payload gives 0x38 + 1000 + 1 = 1057, so 1536.
    const auto certLength =
        static_cast<uint32_t>((kDirectory + payload.size() + 1 + 511) / 512 * 512);
    CGpuImageBuilder builder;
    if (spec.initFromRom)
    {
        builder.InitFromRom(*spec.initFromRom, spec.initFromRomSubsystemVendor,
                            spec.initFromRomSubsystemDevice);
    }
    // A stranger's EFI block: a little code behind its header.
    constexpr uint32_t kUnsignedEfiLength = 0x1000;
    const std::vector<uint8_t> strangerCode(0x100, 0xCC);
    size_t x86Index = 0;
    if (spec.unsignedEfi == UnsignedEfiBlock::BeforeX86)
    {
        builder.Block(CGpuImageBuilder::kEfi, kUnsignedEfiLength).Patch(0x200, strangerCode);
        // The stranger's EFI block comes first here, so the x86 block is the second.
        x86Index = 1;
    }
    builder.Block(CGpuImageBuilder::kX86, spec.bodyLength);
    if (spec.describeBody)
    {
        spec.describeBody(builder);
    }
    if (spec.unsignedEfi == UnsignedEfiBlock::AfterX86)
    {
        builder.Block(CGpuImageBuilder::kEfi, kUnsignedEfiLength).Patch(0x200, strangerCode);
    }
    if (spec.blocksBeforeCertificate)
    {
        spec.blocksBeforeCertificate(builder);
    }
    // The count taken before adding is the index the certificate block will get.
    const size_t certificateIndex = builder.BlockCount();
    // The payload is placed at kDirectory, from which BuildSignedImage finds the package.
    builder.Block(certblock::kCodeType, certLength).PcirOffset(0x20).Patch(kDirectory, payload);
    if (spec.unsignedEfi == UnsignedEfiBlock::AfterCertificate)
    {
        builder.Block(CGpuImageBuilder::kEfi, kUnsignedEfiLength).Patch(0x200, strangerCode);
    }
    // Blocks after the certificate block are neither signed nor hashed.
    if (spec.laterBlocks)
    {
        spec.laterBlocks(builder);
    }
    CRefPtr<IROMImage> image = builder.BuildImage();
    // Offsets are read only after BuildImage has placed every block.
    layout.x86Block = builder.OffsetOf(x86Index);
    layout.certificateBlock = builder.OffsetOf(certificateIndex);
    return image;
}

// Preserve stage: the hash and the signature go into the x86 block, whose
// checksum is fixed before the body is hashed.
void SignPreserveStage(IROMImage& image, const SignedImageSpec& spec,
                       const SignedImageLayout& layout)
{
    const uint32_t x86 = layout.x86Block;
    ImageStageHashes preserve;
    // The hash covers 0x100 bytes at preservedData inside the x86 block, the same bytes as the
    // first range SignedRanges lists.
    preserve.Add(image.GetBuffer() + x86 + layout.preservedData, 0x100);
    std::array<uint8_t, 16> storedHash{};
    std::copy_n(preserve.fnv.begin(), storedHash.size(), storedHash.begin());
    // wrongPreserveHash flips the lowest bit of the first stored byte, so only the stored hash
    // disagrees; the signature still signs the true digest.
    storedHash[0] ^= spec.wrongPreserveHash ? 0x01 : 0x00;
    image.WriteBlock(storedHash.data(), static_cast<int32_t>(x86 + layout.preserveHash), 16);
    if (spec.preserveSignature)
    {
        const std::vector<uint8_t> signature =
            CTestKey::Get(spec.vendorKey).SignDigest(preserve.dm);
        image.WriteBlock(signature.data(), static_cast<int32_t>(x86 + layout.preserveSignature),
                         128);
    }
    // The writes above changed the x86 block, so its checksum is fixed after them.
    image.FixPCIBlockChecksum(static_cast<int32_t>(x86));
}

// The body stage: the signed ranges hashed in record order, the signature
// and hash written into the signature block.
void SignBody(IROMImage& image, const SignedImageSpec& spec, const SignedImageLayout& layout,
              std::span<const BCRTSignedRange> signedRanges)
{
    ImageStageHashes body;
    // Preserve ranges match no branch and are not hashed here; IFR offsets count from the
    // init-from-ROM header and package offsets from layout.package.
    for (const BCRTSignedRange& range : signedRanges)
    {
        if (range.Kind() == BCRT_RANGE_IFR)
        {
            body.Add(image.GetIFRHeader() + range.offset, range.size);
        }
        else if (range.Kind() == BCRT_RANGE_BODY)
        {
            body.Add(image.GetBuffer() + layout.x86Block + range.offset, range.size);
        }
        else if (range.Kind() == BCRT_RANGE_PACKAGE)
        {
            body.Add(image.GetBuffer() + layout.package + range.offset, range.size);
        }
    }
    const std::vector<uint8_t> signature = CTestKey::Get(spec.vendorKey).SignDigest(body.dm);
    // The signature goes right after the signature block's 36-byte header, and the body hash after
    // the signature's 128 bytes, into the room SignatureBlock left.
    image.WriteBlock(signature.data(), static_cast<int32_t>(layout.signatureBlock + 36), 128);
    image.WriteBlock(body.fnv.data(), static_cast<int32_t>(layout.signatureBlock + 36 + 128), 16);
    // The certificate block's bytes changed, so its checksum is fixed last.
    image.FixPCIBlockChecksum(static_cast<int32_t>(layout.certificateBlock));
}

} // namespace

CRefPtr<IROMImage> SignedImage::Image() const
{
    return IROMImage::CreateFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

SignedImage BuildSignedImage(const SignedImageSpec& spec)
{
    SignedImage result;
    SignedImageLayout& layout = result.layout;
    // Each step needs the one before: the ranges need the package size, the payload needs the
    // record, and block offsets exist only once BuildBlocks has placed the payload.
    const std::vector<uint8_t> package = BuildPackage(spec);
    size_t signedCount = 0;
    const std::vector<BCRTSignedRange> ranges =
        SignedRanges(spec, layout, package.size(), signedCount);
    const std::vector<uint8_t> record = SignatureRecord(ranges);
    const std::vector<uint8_t> payload = CertificatePayload(package, record, SignatureBlock(spec));
    CRefPtr<IROMImage> image = BuildBlocks(spec, payload, layout);

    // The package, record and signature block follow one another inside the payload, so their
    // offsets add up from the certificate block's.
    layout.package = layout.certificateBlock + kDirectory + certblock::kPackageFromDirectory;
    layout.hat = layout.package + static_cast<uint32_t>(package.size());
    layout.signatureBlock = layout.hat + static_cast<uint32_t>(record.size());
    layout.certInfo = layout.signatureBlock + 36 + 128 + 16;

    // The preserve stage goes first because the second body range starts at the preserve hash and
    // so hashes the bytes that stage writes.
    SignPreserveStage(*image, spec, layout);
    SignBody(*image, spec, layout, std::span(ranges).first(signedCount));
    image->SetOffsetMode(false);
    // The result holds the image's loaded size, copied from its buffer.
    result.bytes.assign(image->GetBuffer(), image->GetBuffer() + image->GetLoadedSize());
    return result;
}

std::vector<uint8_t> TestRootPassPhrase()
{
    std::vector<uint8_t> phrase(64);
    for (size_t i = 0; i < phrase.size(); ++i)
    {
        // Byte i is i * 37 + 11 modulo 256: 11, 48, 85, and so on, with byte 7 being 270 - 256 =
        // 14.
        phrase[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    return phrase;
}

std::vector<uint8_t> TestRootContainer()
{
    Cert20Spec rootSpec;
    rootSpec.type = 1;
    const CTestKey& root = CTestKey::Get(kRootKey);
    // A type-1 root certificate signed by its own key, enciphered under TestRootPassPhrase.
    return MakeSaltedContainer(TestRootPassPhrase(), BuildCert20(rootSpec, root, &root));
}
} // namespace testkit
