// The simulated microcode's image verification: it walks the image's
// expansion-ROM chain to the certificate block (code type 0x70), reads the
// certification package behind the block's object directory, verifies master
// and vendor certificate 2.0 up to the root (each as SHA-256 of its body
// under PKCS#1 v1.5 type-1 padding without DigestInfo), then hashes the
// ranges of the signature record and checks the stored hashes and the
// signatures over them with the vendor certificate's key.

#include "sim/SimKestrixSigner.h"

#include "sim/SimKestrixImageHashes.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace
{
// The chain.
constexpr uint16_t kPublicMark = 0xAA55;
constexpr uint16_t kPrivateMark = 0x4B52;
constexpr uint16_t kAlternateMark = 0xBB77;
constexpr uint32_t kPcirPointer = 0x18;
constexpr uint32_t kPcirSignatures[] = {0x52494350, 0x5344504B, 0x53494752}; // PCIR KPDS RGIS
constexpr uint32_t kPcirStructureLength = 10;
constexpr uint32_t kPcirImageLength = 16;
constexpr uint32_t kPcirCodeType = 20;
constexpr uint32_t kPcirIndicator = 21;
constexpr uint32_t kKpdeSignature = 0x4544504B;
constexpr uint32_t kKpdeStructureLength = 6;
constexpr uint32_t kKpdeImageLength = 8;
constexpr uint32_t kKpdeIndicator = 10;
constexpr uint8_t kLastImage = 0x80;
constexpr uint8_t kCertificateBlock = 0x70;
constexpr uint32_t kUnit = 512;
constexpr int kMostBlocks = 64;

// The certificate block and its package.
constexpr uint32_t kDirectorySignature = 0x4E425349; // "ISBN"
constexpr uint32_t kPackageFromDirectory = 28;
constexpr uint32_t kPackageOfCertificates20 = 2;
constexpr uint32_t kEntryHeaderSize = 28;
constexpr int kMostEntries = 51;
constexpr uint32_t kMasterType = 2;
constexpr uint32_t kFirstVendorType = 3;
constexpr uint32_t kLastVendorType = 8;
constexpr uint32_t kLastEntry = 1u << 1;
constexpr uint32_t kSkippedEntry = 1u << 31;
constexpr uint32_t kMostCertificateBytes = 0x1000;

// A certificate 2.0.
constexpr uint32_t kCertificateVersion = 0x20;
constexpr size_t kMainStructureSize = 176;
constexpr size_t kModulusAt = 44;
constexpr size_t kModulusSize = 128;
constexpr size_t kExponentAt = 172;
constexpr size_t kSignatureSize = 128;
constexpr size_t kAlternateSignatureSize = 32;
constexpr uint8_t kSha256 = 2;
constexpr uint8_t kRsa1024 = 1;
constexpr uint8_t kTripleAes = 2;

struct Need
{
    ESimImageSource source;
    uint64_t offset;
};

struct Refusal
{
    uint32_t code;
};

uint32_t Le32(std::span<const uint8_t> bytes, size_t at)
{
    return static_cast<uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                 static_cast<uint32_t>(bytes[at + 3]) << 24);
}

// Reads the pulled image; a byte not pulled yet ends the run with Need.
class CReader
{
public:
    explicit CReader(const CSimImageWindow& window) : m_window(window) {}

    // Ends the run unless [offset, offset + count) has been pulled.
    void Require(uint64_t offset, uint64_t count, uint32_t failure,
                 ESimImageSource source = ESimImageSource::Image) const
    {
        if (offset + count > kSimPushOffsetLimit)
        {
            throw Refusal{failure}; // beyond what a push request can reach
        }
        if (const std::optional<uint64_t> missing = m_window.FirstMissing(source, offset, count))
        {
            throw Need{source, *missing};
        }
    }
    std::vector<uint8_t> Bytes(uint64_t offset, uint64_t count, uint32_t failure,
                               ESimImageSource source = ESimImageSource::Image) const
    {
        Require(offset, count, failure, source);
        return m_window.Bytes(source, offset, count);
    }
    uint32_t Dword(uint64_t offset, uint32_t failure,
                   ESimImageSource source = ESimImageSource::Image) const
    {
        return Le32(Bytes(offset, 4, failure, source), 0);
    }
    uint16_t Word(uint64_t offset, uint32_t failure) const
    {
        const std::vector<uint8_t> bytes = Bytes(offset, 2, failure);
        return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    }
    uint8_t Byte(uint64_t offset, uint32_t failure) const { return Bytes(offset, 1, failure)[0]; }

private:
    const CSimImageWindow& m_window;
};

// The blocks of the chain up to the certificate block.
struct Chain
{
    uint64_t certificatePcir = 0;
    // The blocks before it, in order: code type and offset.
    std::vector<std::pair<uint8_t, uint64_t>> blocks;
};

// The chain walked from the image's start to the certificate block.
Chain WalkToCertificateBlock(const CReader& image)
{
    constexpr uint32_t kFailure = kSimVVCertificateNotFound;
    Chain chain;
    uint64_t block = 0;
    for (int step = 0; step < kMostBlocks; ++step)
    {
        const uint16_t mark = image.Word(block, kFailure);
        if (mark != kPublicMark && mark != kPrivateMark && mark != kAlternateMark)
        {
            break;
        }
        const uint64_t pcir = block + image.Word(block + kPcirPointer, kFailure);
        const uint32_t signature = image.Dword(pcir, kFailure);
        if (std::find(std::begin(kPcirSignatures), std::end(kPcirSignatures), signature) ==
            std::end(kPcirSignatures))
        {
            break;
        }
        const uint8_t codeType = image.Byte(pcir + kPcirCodeType, kFailure);
        if (codeType == kCertificateBlock)
        {
            chain.certificatePcir = pcir;
            return chain;
        }
        chain.blocks.emplace_back(codeType, block);
        uint32_t units = image.Word(pcir + kPcirImageLength, kFailure);
        uint8_t indicator = image.Byte(pcir + kPcirIndicator, kFailure);
        // A block's extension may give the length of its own image.
        const uint64_t kpde =
            (pcir + image.Word(pcir + kPcirStructureLength, kFailure) + 15) & ~uint64_t{15};
        if (image.Dword(kpde, kFailure) == kKpdeSignature)
        {
            const uint16_t subUnits = image.Word(kpde + kKpdeImageLength, kFailure);
            units = subUnits != 0 ? subUnits : units;
            if (image.Word(kpde + kKpdeStructureLength, kFailure) > kKpdeIndicator)
            {
                indicator = image.Byte(kpde + kKpdeIndicator, kFailure);
            }
        }
        if ((indicator & kLastImage) != 0 || units == 0)
        {
            break;
        }
        block += uint64_t{units} * kUnit;
    }
    throw Refusal{kSimVVCertificateNotFound};
}

struct Package
{
    uint64_t offset = 0;
    std::vector<uint8_t> master;
    std::vector<uint8_t> vendor;
    // The signature record, behind the last entry.
    uint64_t record = 0;
};

// The master and the vendor certificate of the package, and where the
// signature record starts.
Package ReadPackage(const CReader& image, uint64_t pcir)
{
    constexpr uint32_t kFailure = kSimVVCertificateParseFailed;
    const uint64_t directory = pcir + image.Word(pcir + kPcirStructureLength, kFailure);
    if (image.Dword(directory, kFailure) != kDirectorySignature)
    {
        throw Refusal{kSimVVCertificateNotFound};
    }
    const uint64_t package = directory + kPackageFromDirectory;
    if (image.Dword(package, kFailure) != kPackageOfCertificates20)
    {
        throw Refusal{kFailure};
    }
    std::optional<std::vector<uint8_t>> master;
    std::optional<std::vector<uint8_t>> vendor;
    std::optional<uint64_t> record;
    uint64_t entry = package;
    for (int count = 0; count < kMostEntries; ++count)
    {
        const std::vector<uint8_t> header = image.Bytes(entry, kEntryHeaderSize, kFailure);
        const uint64_t start = entry + Le32(header, 4);
        const uint64_t end = package + Le32(header, 12);
        const uint32_t type = Le32(header, 16);
        const uint32_t attributes = Le32(header, 24);
        const bool isMaster = type == kMasterType;
        const bool isVendor = type >= kFirstVendorType && type <= kLastVendorType &&
                              (attributes & kSkippedEntry) == 0;
        if (isMaster || isVendor)
        {
            std::optional<std::vector<uint8_t>>& slot = isMaster ? master : vendor;
            if (slot || end < start || end - start > kMostCertificateBytes)
            {
                throw Refusal{kFailure};
            }
            slot = image.Bytes(start, static_cast<uint32_t>(end - start), kFailure);
        }
        if ((attributes & kLastEntry) != 0)
        {
            record = end;
            break;
        }
        if (end <= entry)
        {
            throw Refusal{kFailure}; // a walk that does not move on
        }
        entry = end;
    }
    if (!master || !vendor)
    {
        throw Refusal{kSimVVCertificateNotFound};
    }
    if (!record)
    {
        throw Refusal{kFailure}; // no entry is marked last: no signature record
    }
    return {package, std::move(*master), std::move(*vendor), *record};
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The RSA public key a certificate 2.0 carries.
Key PublicKeyOf(std::span<const uint8_t> certificate)
{
    Key none(nullptr, EVP_PKEY_free);
    if (certificate.size() < kMainStructureSize)
    {
        return none;
    }
    std::unique_ptr<BIGNUM, decltype(&BN_free)> n(
        BN_bin2bn(certificate.data() + kModulusAt, kModulusSize, nullptr), BN_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), BN_free);
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                          OSSL_PARAM_BLD_free);
    if (!n || !e || !build || BN_set_word(e.get(), Le32(certificate, kExponentAt)) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    {
        return none;
    }
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
        OSSL_PARAM_BLD_to_param(build.get()), OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    {
        return none;
    }
    return Key(key, EVP_PKEY_free);
}

// Whether the RSA-1024 signature, opened with the public key of the
// certificate 2.0 `signer`, is exactly the digest under PKCS#1 v1.5 type-1
// padding.
bool SignatureHolds(std::span<const uint8_t> signer, std::span<const uint8_t> signature,
                    std::span<const uint8_t> digest)
{
    const Key key = PublicKeyOf(signer);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr, EVP_PKEY_CTX_free);
    std::array<uint8_t, kModulusSize> recovered{};
    size_t recoveredSize = recovered.size();
    return signature.size() == kSignatureSize && context &&
           EVP_PKEY_verify_recover_init(context.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_verify_recover(context.get(), recovered.data(), &recoveredSize,
                                   signature.data(), signature.size()) == 1 &&
           recoveredSize == digest.size() &&
           std::equal(digest.begin(), digest.end(), recovered.begin());
}

// Whether the certificate is a certificate 2.0 with an RSA-1024 signature
// over the SHA-256 of its body that the issuer's key verifies.
bool SignedBy(std::span<const uint8_t> certificate, std::span<const uint8_t> issuer)
{
    if (certificate.size() < kMainStructureSize || Le32(certificate, 0) != kCertificateVersion)
    {
        return false;
    }
    const uint32_t algorithm = Le32(certificate, 20);
    const auto hash = static_cast<uint8_t>(algorithm);
    const auto crypto = static_cast<uint8_t>(algorithm >> 8);
    const auto alternateCrypto = static_cast<uint8_t>(algorithm >> 24);
    uint64_t length = Le32(certificate, 12);
    if (alternateCrypto == kTripleAes)
    {
        length = length < kAlternateSignatureSize ? 0 : length - kAlternateSignatureSize;
    }
    if (hash != kSha256 || crypto != kRsa1024 || length > certificate.size() ||
        length < kMainStructureSize + kSignatureSize)
    {
        return false;
    }
    const size_t body = static_cast<size_t>(length) - kSignatureSize;
    std::array<uint8_t, 32> digest{};
    unsigned int digestSize = 0;
    if (EVP_Digest(certificate.data(), body, digest.data(), &digestSize, EVP_sha256(), nullptr) !=
        1)
    {
        return false;
    }
    return SignatureHolds(issuer, certificate.subspan(body, kSignatureSize), digest);
}

// The root certificate inside its "Salted__" container (aes-128-cbc, key and
// IV from the pass phrase by EVP_BytesToKey with MD5); empty when it does not
// open.
std::vector<uint8_t> OpenRoot(const TrustedRoot& root)
{
    constexpr size_t kHeader = 16;
    const std::vector<uint8_t>& box = root.container;
    if (box.size() < kHeader || std::memcmp(box.data(), "Salted__", 8) != 0)
    {
        return {};
    }
    std::array<uint8_t, EVP_MAX_KEY_LENGTH> key{};
    std::array<uint8_t, EVP_MAX_IV_LENGTH> iv{};
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
    std::vector<uint8_t> plain(box.size() + EVP_MAX_BLOCK_LENGTH);
    int written = 0;
    int last = 0;
    if (EVP_BytesToKey(EVP_aes_128_cbc(), EVP_md5(), box.data() + 8, root.passPhrase.data(),
                       static_cast<int>(root.passPhrase.size()), 1, key.data(), iv.data()) == 0 ||
        !context ||
        EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) !=
            1 ||
        EVP_DecryptUpdate(context.get(), plain.data(), &written, box.data() + kHeader,
                          static_cast<int>(box.size() - kHeader)) != 1 ||
        EVP_DecryptFinal_ex(context.get(), plain.data() + written, &last) != 1)
    {
        return {};
    }
    plain.resize(static_cast<size_t>(written + last));
    return plain;
}
// The signature record and the signature block behind it.
constexpr uint32_t kMostRanges = 64;
constexpr uint32_t kRangeSize = 12;
constexpr uint32_t kBlockRelativeVersion = 2;
constexpr uint32_t kStoredHashSize = 16;
constexpr uint32_t kRangePreserveData = 1;
constexpr uint32_t kRangePreserveSignature = 2;
constexpr uint32_t kRangePreserveHash = 4;
constexpr uint32_t kRangeInitFromRom = 7;
constexpr uint32_t kRangeBody = 8;
constexpr uint32_t kRangePackage = 16;

// The init-from-ROM segment's header.
constexpr uint32_t kIfrSignature = 0x4947524B; // "KRGI"
constexpr uint32_t kIfrHeaderWord = 4;

struct SignedRange
{
    uint32_t kind = 0;
    ESimImageSource source = ESimImageSource::Image;
    uint64_t offset = 0; // in the source
    uint32_t size = 0;
};

struct SignatureRecord
{
    std::vector<SignedRange> ranges; // those of instance 0, in stored order
    std::vector<uint8_t> signature;  // over the body
    std::vector<uint8_t> storedHash; // the body's dual FNV hash
};

// Where a range's bytes lie: the package's from the package, the
// init-from-ROM segment's from the segment, the others (from version 2 on)
// from the first block of the code type bits 24-31 name.
uint64_t RangeBase(uint32_t kind, uint32_t attributes, uint32_t version, const Chain& chain,
                   const Package& package)
{
    if (kind == kRangePackage)
    {
        return package.offset;
    }
    if (kind == kRangeInitFromRom || version < kBlockRelativeVersion)
    {
        return 0;
    }
    const auto codeType = static_cast<uint8_t>(attributes >> 24);
    for (const auto& [type, offset] : chain.blocks)
    {
        if (type == codeType)
        {
            return offset;
        }
    }
    throw Refusal{kSimVVSignatureRecordFailed};
}

SignatureRecord ReadSignatureRecord(const CReader& image, const Chain& chain,
                                    const Package& package)
{
    constexpr uint32_t kFailure = kSimVVSignatureRecordFailed;
    const uint64_t at = package.record;
    const std::vector<uint8_t> header = image.Bytes(at, 16, kFailure);
    const uint32_t version = Le32(header, 0);
    const uint32_t headerSize = Le32(header, 4);
    const uint32_t count = Le32(header, 8);
    if (count > kMostRanges || headerSize > kSimPushOffsetLimit)
    {
        throw Refusal{kFailure};
    }
    const std::vector<uint8_t> stored = image.Bytes(at + headerSize, count * kRangeSize, kFailure);
    SignatureRecord record;
    for (uint32_t i = 0; i < count; ++i)
    {
        const uint32_t offset = Le32(stored, i * kRangeSize);
        const uint32_t size = Le32(stored, i * kRangeSize + 4);
        const uint32_t attributes = Le32(stored, i * kRangeSize + 8);
        const uint32_t kind = (attributes >> 8) & 0xFF;
        if (((attributes >> 20) & 0xF) != 0)
        {
            throw Refusal{kFailure}; // only base instance 0 is known
        }
        if ((attributes & 0xFF) != 0)
        {
            continue; // another instance's range
        }
        const ESimImageSource source =
            kind == kRangeInitFromRom ? ESimImageSource::InitFromRom : ESimImageSource::Image;
        record.ranges.push_back(
            {kind, source, RangeBase(kind, attributes, version, chain, package) + offset, size});
    }
    // The signature block: header size, signature size, then the signature
    // and the stored hash.
    const uint64_t block = at + headerSize + uint64_t{count} * kRangeSize;
    const std::vector<uint8_t> blockHeader = image.Bytes(block, 24, kFailure);
    const uint32_t blockHeaderSize = Le32(blockHeader, 4);
    const uint32_t signatureSize = Le32(blockHeader, 16);
    if (signatureSize != kSignatureSize || blockHeaderSize > kSimPushOffsetLimit)
    {
        throw Refusal{kFailure};
    }
    record.signature = image.Bytes(block + blockHeaderSize, signatureSize, kFailure);
    record.storedHash =
        image.Bytes(block + blockHeaderSize + signatureSize, kStoredHashSize, kFailure);
    return record;
}

// The size the init-from-ROM segment's header gives, or nothing when the
// image has no segment.
std::optional<uint32_t> InitFromRomSize(const CReader& image)
{
    constexpr uint32_t kFailure = kSimVVSignatureRecordFailed;
    constexpr ESimImageSource kSegment = ESimImageSource::InitFromRom;
    if (image.Dword(0, kFailure, kSegment) != kIfrSignature)
    {
        return std::nullopt;
    }
    const uint32_t headerWord = image.Dword(kIfrHeaderWord, kFailure, kSegment);
    if (((headerWord >> 8) & 0xFF) < 1)
    {
        return 0;
    }
    const uint32_t sizeRecord = (headerWord >> 16) & 0x7FFF;
    return image.Dword(uint64_t{sizeRecord} + 4, kFailure, kSegment);
}

// Every byte the check hashes or compares has been pulled.
void RequireRanges(const CReader& image, const SignatureRecord& record)
{
    for (const SignedRange& range : record.ranges)
    {
        image.Require(range.offset, range.size, kSimVVSignatureRecordFailed, range.source);
    }
}

// The preserved data against its stored hash and, where the record places
// one, its signature.
bool PreservedDataHolds(const CReader& image, const SignatureRecord& record,
                        std::span<const uint8_t> signer)
{
    SimImageHashes hashes;
    std::optional<SignedRange> signature;
    std::optional<SignedRange> storedHash;
    for (const SignedRange& range : record.ranges)
    {
        if (range.kind == kRangePreserveData)
        {
            hashes.Add(image.Bytes(range.offset, range.size, kSimVVSignatureRecordFailed));
        }
        else if (range.kind == kRangePreserveSignature)
        {
            signature = range;
        }
        else if (range.kind == kRangePreserveHash)
        {
            storedHash = range;
        }
    }
    constexpr uint32_t kFailure = kSimVVSignatureRecordFailed;
    if (storedHash && storedHash->size != 0)
    {
        if (storedHash->size < kStoredHashSize)
        {
            throw Refusal{kFailure}; // no room for the hash
        }
        const std::vector<uint8_t> stored =
            image.Bytes(storedHash->offset, kStoredHashSize, kFailure);
        if (!std::equal(stored.begin(), stored.end(), hashes.fnv.begin()))
        {
            return false;
        }
    }
    if (signature && signature->size != 0 && signature->offset != 0)
    {
        return SignatureHolds(signer, image.Bytes(signature->offset, signature->size, kFailure),
                              hashes.daviesMeyer);
    }
    return true;
}

// The body (the blocks' ranges, the init-from-ROM segment's and the
// package's) against the stored hash and the body signature; the segment, when
// the image has one, must be covered by a range of exactly its size.
uint32_t CheckBody(const CReader& image, const SignatureRecord& record,
                   std::span<const uint8_t> signer, std::optional<uint32_t> segmentSize)
{
    SimImageHashes hashes;
    std::optional<uint32_t> segmentHashed;
    for (const SignedRange& range : record.ranges)
    {
        if (range.kind == kRangeInitFromRom || range.kind == kRangeBody ||
            range.kind == kRangePackage)
        {
            hashes.Add(
                image.Bytes(range.offset, range.size, kSimVVSignatureRecordFailed, range.source));
        }
        if (range.kind == kRangeInitFromRom)
        {
            segmentHashed = range.size;
        }
    }
    if (!SignatureHolds(signer, record.signature, hashes.daviesMeyer) ||
        !std::equal(record.storedHash.begin(), record.storedHash.end(), hashes.fnv.begin()))
    {
        return kSimVVImageSignatureFailed;
    }
    if (segmentSize && segmentHashed != segmentSize)
    {
        return kSimVVSignatureRecordFailed;
    }
    return 0;
}

// The whole verification; throws Need or Refusal.
uint32_t VerifyImage(const CReader& image, const TrustedRoot& root)
{
    const Chain chain = WalkToCertificateBlock(image);
    const Package package = ReadPackage(image, chain.certificatePcir);
    const std::vector<uint8_t> rootCertificate = OpenRoot(root);
    if (rootCertificate.empty() || !SignedBy(package.master, rootCertificate) ||
        !SignedBy(package.vendor, package.master))
    {
        return kSimVVCertificateVerifyFailed;
    }
    const SignatureRecord record = ReadSignatureRecord(image, chain, package);
    const std::optional<uint32_t> segmentSize = InitFromRomSize(image);
    // Everything is pulled before anything is hashed, so that each run
    // between two pulls stays short.
    RequireRanges(image, record);
    if (!PreservedDataHolds(image, record, package.vendor))
    {
        return kSimVVImageSignatureFailed;
    }
    return CheckBody(image, record, package.vendor, segmentSize);
}
} // namespace

void CSimImageWindow::Clear()
{
    m_spaces = {};
}

void CSimImageWindow::Keep(ESimImageSource source, uint32_t offset, std::span<const uint8_t> bytes)
{
    if (bytes.empty())
    {
        return;
    }
    Space& space = m_spaces[static_cast<size_t>(source)];
    uint64_t start = offset;
    uint64_t end = start + bytes.size();
    if (space.bytes.size() < end)
    {
        space.bytes.resize(end);
    }
    std::copy(bytes.begin(), bytes.end(), space.bytes.begin() + static_cast<std::ptrdiff_t>(start));
    // Merge with the spans it overlaps or touches.
    auto it = space.held.upper_bound(start);
    if (it != space.held.begin() && std::prev(it)->second >= start)
    {
        --it;
    }
    while (it != space.held.end() && it->first <= end)
    {
        start = std::min(start, it->first);
        end = std::max(end, it->second);
        it = space.held.erase(it);
    }
    space.held[start] = end;
}

std::optional<uint64_t> CSimImageWindow::FirstMissing(ESimImageSource source, uint64_t offset,
                                                      uint64_t count) const
{
    if (count == 0)
    {
        return std::nullopt;
    }
    const Space& space = m_spaces[static_cast<size_t>(source)];
    auto it = space.held.upper_bound(offset);
    if (it == space.held.begin())
    {
        return offset;
    }
    --it;
    if (it->second <= offset)
    {
        return offset;
    }
    if (it->second < offset + count)
    {
        return it->second;
    }
    return std::nullopt;
}

std::vector<uint8_t> CSimImageWindow::Bytes(ESimImageSource source, uint64_t offset,
                                            uint64_t count) const
{
    const Space& space = m_spaces[static_cast<size_t>(source)];
    const auto first = space.bytes.begin() + static_cast<std::ptrdiff_t>(offset);
    return {first, first + static_cast<std::ptrdiff_t>(count)};
}

SimImageCheck CheckSimImage(const CSimImageWindow& window, const TrustedRoot& root)
{
    try
    {
        return {std::nullopt, VerifyImage(CReader(window), root)};
    }
    catch (const Need& need)
    {
        // What is asked next runs from the first byte missing, as much as one
        // request carries and the push offset reaches.
        const uint64_t room = kSimPushOffsetLimit - need.offset;
        return {SimPull{static_cast<uint32_t>(need.offset),
                        static_cast<uint32_t>(std::min<uint64_t>(kSimPushMostBytes, room)),
                        need.source},
                0};
    }
    catch (const Refusal& refusal)
    {
        return {std::nullopt, refusal.code};
    }
}
