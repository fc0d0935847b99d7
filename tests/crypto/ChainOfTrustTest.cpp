// The chain of trust over images from the signed-image test kit: the levels
// of good images, and a tampering table in which every row must fail.

#include "common/core/crypto/ChainOfTrust.h"
#include "core/Exceptions.h"
#include "image/PCIExpansionROM.h"
#include "testkit/ErrorOf.h"
#include "testkit/crypto/SignedImageBuilder.h"
#include "testkit/image/GpuImageBuilder.h"
#include "testkit/varnex/CapturedLog.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <gtest/gtest.h>

using namespace testkit;

namespace
{
// The message of the error thrown when the chain fails outright. It is the expected error for the
// level-0 rows of the tampering table and for the built-in root test.
const char* const kSanity = " Error: Failed certification sanity check.";

CBCRTChainOfTrust TestChain()
{
    // Anchors the chain at the test kit's root container and pass phrase, so images that the test
    // kit signs can verify. A default-constructed chain uses the built-in root instead.
    return CBCRTChainOfTrust(TestRootContainer(), TestRootPassPhrase());
}

// Bytes of the image file at a window-relative offset of the layout.
uint8_t& ByteAt(SignedImage& image, const SignedImageSpec& spec, uint32_t offset)
{
    // Layout offsets are counted from the window that follows any init-from-ROM segment, so the
    // segment length is added to reach the file byte. at() throws if the result falls outside the
    // image.
    return image.bytes.at(spec.initFromRom.value_or(0) + offset);
}
} // namespace

TEST(ChainOfTrustTest, SignedImagesCertifyAtTheirVendorLevel)
{
    struct Case
    {
        const char* name;
        SignedImageSpec spec;
        int32_t level;
    };
    SignedImageSpec withIfr, withPreserveSignature, masterFirst, krd, large;
    withIfr.initFromRom = 0x800;
    withPreserveSignature.preserveSignature = true;
    masterFirst.vendorFirst = false;
    krd.vendorType = 3;
    large.bodyLength = 0x40000;
    large.initFromRom = 0x1000;
    large.preserveSignature = true;
    // A later preserve-hash range replaces the earlier one; size 0 means no
    // preserve hash to check.
    SignedImageSpec noPreserveHash;
    // The third field packs a code type in bits 24 to 31 and a range kind in bits 8 to 15, as the
    // last test in this file builds it.
    noPreserveHash.extraRanges = {{0x300, 0, 0x0400}};
    const Case cases[] = {
        {"plain", SignedImageSpec{}, 5},
        {"init-from-ROM segment", withIfr, 5},
        {"preserve signature", withPreserveSignature, 5},
        {"master entry first", masterFirst, 5},
        {"KRD vendor", krd, 2},
        {"large", large, 5},
        {"preserve hash range of size 0", noPreserveHash, 5},
    };
    for (const Case& c : cases)
    {
        // A fresh image, log and chain for each case, so the log text and GetCode come from this
        // case alone.
        CRefPtr<IROMImage> image = BuildSignedImage(c.spec).Image();
        CapturedLog captured;
        CBCRTChainOfTrust chain = TestChain();
        EXPECT_EQ(chain.VerifyCertificateChain(image.get(), &captured.log), c.level) << c.name;
        EXPECT_EQ(chain.GetCode(), 0) << c.name;
        EXPECT_EQ(captured.text.str(),
                  "Cert 2.0 root of trust verification: Valid\nCert 2.0 Vendor Cert: Valid\n")
            << c.name;
    }
}

TEST(ChainOfTrustTest, AnImageWithoutPackageIsLevelOne)
{
    CRefPtr<IROMImage> image =
        CGpuImageBuilder().Block(CGpuImageBuilder::kX86, 0x1000).BuildImage();
    CBCRTChainOfTrust chain = TestChain();
    // A null log is accepted, and an image with no certification package gets
    // kCertificationNoPackage instead of a failure.
    EXPECT_EQ(chain.VerifyCertificateChain(image.get(), nullptr), kCertificationNoPackage);
}

TEST(ChainOfTrustTest, TheCertInfoBlockWrittenLaterKeepsTheImageCertified)
{
    const SignedImage signedImage = BuildSignedImage();
    CRefPtr<IROMImage> image = signedImage.Image();
    std::vector<uint8_t> info(0x40, 0x77);
    info[20] = 0x40;
    info[21] = info[22] = info[23] = 0;
    // The block is written after signing, so it must lie outside every signed range, because the
    // level stays 5.
    image->WriteCertInfoBlock(info.data(), static_cast<uint32_t>(info.size()));
    CBCRTChainOfTrust chain = TestChain();
    EXPECT_EQ(chain.VerifyCertificateChain(image.get(), nullptr), 5);
}

namespace
{
using Mutation = std::function<void(SignedImage&, const SignedImageSpec&)>;

struct TamperCase
{
    const char* name;
    SignedImageSpec spec;
    Mutation mutate;
    // Only level-0 rows compare `error`; for other rows the check must not throw, and `error` is
    // left empty.
    int32_t level; // 0: the check must throw `error`
    int32_t code;  // the image check's code, -1 to skip
    const char* error;
    const char* logLine; // a line the log must hold
};

// For rows whose spec alone makes the image bad.
const Mutation kNoChange = [](SignedImage&, const SignedImageSpec&) {};

// A spec with one change from the default.
SignedImageSpec With(const std::function<void(SignedImageSpec&)>& change)
{
    SignedImageSpec spec;
    change(spec);
    return spec;
}

// Changes to the signed image, its ranges and its signatures. Each image
// with an unsigned EFI block is signed with that block in place, so that
// only the block itself can refuse it.
std::vector<TamperCase> ImageTamperCases()
{
    const SignedImageSpec plain;
    const char* const kUnsignedCode = " is not signed. ";
    const char* const kRangeOutside = "       Signed range outside the image. ";
    return {
        {"EFI block before the x86 block",
         With([](SignedImageSpec& s) { s.unsignedEfi = UnsignedEfiBlock::BeforeX86; }), kNoChange,
         8, 8, "", kUnsignedCode},
        {"EFI block between the x86 and the certificate block",
         With([](SignedImageSpec& s) { s.unsignedEfi = UnsignedEfiBlock::AfterX86; }), kNoChange, 8,
         8, "", kUnsignedCode},
        {"EFI block after the certificate block",
         With([](SignedImageSpec& s) { s.unsignedEfi = UnsignedEfiBlock::AfterCertificate; }),
         kNoChange, 8, 8, "", kUnsignedCode},
        {"range of a code type absent before the certificate block",
         With(
             [](SignedImageSpec& s) {
                 // Names the EFI code type in a spec with no EFI block, so the range cannot fall
                 // inside the image.
                 s.extraRanges = {{0x100, 16, (uint32_t{pcirom::kCodeEfi} << 24) | 0x0800}};
             }),
         kNoChange, 8, 8, "", kRangeOutside},
        {"range table leaving the certificate block", plain,
         [](SignedImage& i, const SignedImageSpec& s) { ByteAt(i, s, i.layout.hat + 10) = 1; }, 8,
         8, "", "       Signature record outside the certificate block. "},
        {"body byte", plain,
         [](SignedImage& i, const SignedImageSpec& s) { ByteAt(i, s, i.layout.bodyByte) ^= 1; }, 8,
         7, "", "Error Code:8 BCRT_ERROR_CODE_BODY_SIGNATURE_MISMATCH "},
        {"init-from-ROM byte", With([](SignedImageSpec& s) { s.initFromRom = 0x800; }),
         [](SignedImage& i, const SignedImageSpec&) { i.bytes[0x40] ^= 1; }, 8, 7, "",
         "Error Code:7 BCRT_ERROR_CODE_BODY_FNV_HASH_MISMATCH "},
        {"preserved byte", plain,
         [](SignedImage& i, const SignedImageSpec& s)
         { ByteAt(i, s, i.layout.preservedData + 5) ^= 1; },
         8, 3, "", "Error Code:3 BCRT_ERROR_CODE_PRESERVE_FNV_HASH_MISMATCH "},
        {"preserved byte under a preserve signature",
         With([](SignedImageSpec& s) { s.preserveSignature = true; }),
         [](SignedImage& i, const SignedImageSpec& s)
         { ByteAt(i, s, i.layout.preservedData + 5) ^= 1; },
         8, 4, "", "Error Code:4 BCRT_ERROR_CODE_PRESERVE_SIGNATURE_MISMATCH "},
        {"preserve hash range of 8 bytes",
         With(
             [](SignedImageSpec& s) {
                 // A preserve-hash range of 8 bytes, where a size of 0 means there is no hash to
                 // check. The log must hold all three lines, one after another.
                 s.extraRanges = {{0x300, 8, 0x0400}};
             }),
         kNoChange, 8, 2, "",
         "Error Code:2 BCRT_ERROR_CODE_PRESERVE_HASH_SIZE_MISMATCH \n"
         "       Preserve FNV Hash size larger than the placeholder inside VBIOS image.\n"
         "       Preserve FNV hash not generated to VBIOS image. \n"},
        {"stored body hash", plain,
         [](SignedImage& i, const SignedImageSpec& s)
         { ByteAt(i, s, i.layout.signatureBlock + 36 + 128) ^= 1; },
         8, 7, "", " VBIOS image failed certification sanity check."},
        {"body signature", plain,
         [](SignedImage& i, const SignedImageSpec& s)
         { ByteAt(i, s, i.layout.signatureBlock + 40) ^= 1; },
         8, 8, "", "       VBIOS Signature Check failed. "},
        {"signature size beyond its buffer", plain,
         [](SignedImage& i, const SignedImageSpec& s)
         { ByteAt(i, s, i.layout.signatureBlock + 17) = 2; },
         8, -1, "", "Error Code:8 BCRT_ERROR_CODE_BODY_SIGNATURE_MISMATCH "},
    };
}

// Changes to the certificates, the package and the signature record's ranges.
std::vector<TamperCase> PackageTamperCases()
{
    const SignedImageSpec plain;
    const char* const kRangeOutside = "       Signed range outside the image. ";
    const char* const kNoLastEntry = "BCRT Error: Certification package has no last entry";
    return {
        {"wrong master key", With([](SignedImageSpec& s) { s.masterSigner = kStrangerKey; }),
         kNoChange, 0, -1, kSanity, "  Error: Master Cert Chain of Trust Failed"},
        {"master certificate of another type",
         With([](SignedImageSpec& s) { s.masterCertType = 3; }), kNoChange, 0, -1, kSanity,
         "  Error: Master Cert Chain of Trust Failed"},
        {"vendor entry claims another type", plain,
         [](SignedImage& i, const SignedImageSpec& s) { ByteAt(i, s, i.layout.package + 16) = 7; },
         0, -1, kSanity, "  Error: Vendor Cert Chain of Trust Failed"},
        {"second vendor",
         With(
             [](SignedImageSpec& s)
             {
                 s.secondVendor = true;
                 s.vendorFirst = false;
             }),
         kNoChange, 8, -1, "", "Cert 2.0 Vendor Cert: Valid"},
        {"second vendor before the master", With([](SignedImageSpec& s) { s.secondVendor = true; }),
         kNoChange, 0, -1, kSanity, "  Error: Master Cert Chain of Trust Failed"},
        {"no last marker", With([](SignedImageSpec& s) { s.markLast = false; }), kNoChange, 8, -1,
         "", kNoLastEntry},
        {"more than 51 entries",
         With(
             [](SignedImageSpec& s)
             {
                 s.fillerEntries = 50;
                 s.vendorFirst = false;
             }),
         kNoChange, 8, -1, "", kNoLastEntry},
        {"X.509 package", With([](SignedImageSpec& s) { s.packageKind = 1; }), kNoChange, 8, -1, "",
         "BCRT Error: Certification package is not chained to the root of trust"},
        {"init-from-ROM range of 0x7FF",
         With(
             [](SignedImageSpec& s)
             {
                 s.initFromRom = 0x800;
                 s.ifrRangeSize = 0x7FF;
             }),
         kNoChange, 8, 55, "", " ERROR:  BCRT_ERROR_CODE_CERT20_HAT_IFR_ENTRY_INVALID"},
        {"range at -1",
         With(
             [](SignedImageSpec& s) {
                 // At offset 0xFFFFFFFF, adding the 16-byte size wraps past zero in 32 bits; the
                 // range must still be refused as outside the image.
                 s.extraRanges = {{0xFFFFFFFF, 16, 0x0800}};
             }),
         kNoChange, 8, 8, "", kRangeOutside},
        {"range outside the image",
         With(
             [](SignedImageSpec& s) {
                 // A size of 0x01000000 starting at 0x100 reaches far beyond the image.
                 s.extraRanges = {{0x100, 0x01000000, 0x0800}};
             }),
         kNoChange, 8, 8, "", kRangeOutside},
        // Image A ends where the certificate block begins.
        {"range running into the certificate block",
         With(
             [](SignedImageSpec& s) {
                 // Starts 0x10 bytes before the body ends and runs 0x20 bytes, so its last 0x10
                 // bytes fall inside the certificate block.
                 s.extraRanges = {{s.bodyLength - 0x10, 0x20, 0x0800}};
             }),
         kNoChange, 8, 8, "", kRangeOutside},
        {"non-zero base instance",
         With(
             [](SignedImageSpec& s) {
                 // Identical to a plain extra range except for bits 16 to 23. Parsing then fails
                 // with its own message, after the vendor certificate has been logged as valid.
                 s.extraRanges = {{0x100, 16, 0x100800}};
             }),
         kNoChange, 0, -1,
         "Certification Package Parsing failed. Non-zero base instance not supported.",
         "Cert 2.0 Vendor Cert: Valid"},
    };
}

void ExpectTamperOutcome(const TamperCase& c)
{
    SignedImage signedImage = BuildSignedImage(c.spec);
    // The bytes are mutated before Image() wraps them, so the checked image sees the change.
    c.mutate(signedImage, c.spec);
    CRefPtr<IROMImage> image = signedImage.Image();
    CapturedLog captured;
    CBCRTChainOfTrust chain = TestChain();
    // Starts at 0 so that a check which throws leaves the level at the value expected for level-0
    // rows.
    int32_t level = 0;
    const std::string error =
        ErrorOf([&] { level = chain.VerifyCertificateChain(image.get(), &captured.log); });
    EXPECT_EQ(level, c.level) << c.name;
    EXPECT_EQ(error, c.level == 0 ? std::string(c.error) : "(no error)") << c.name;
    if (c.code != -1)
    {
        EXPECT_EQ(chain.GetCode(), c.code) << c.name;
    }
    // This is a substring search, so a logLine made of several lines must appear in the log as one
    // contiguous run.
    EXPECT_NE(captured.text.str().find(c.logLine), std::string::npos) << c.name << "\n"
                                                                      << captured.text.str();
}
} // namespace

TEST(ChainOfTrustTest, TamperingTable)
{
    for (const TamperCase& c : ImageTamperCases())
    {
        ExpectTamperOutcome(c);
    }
    for (const TamperCase& c : PackageTamperCases())
    {
        ExpectTamperOutcome(c);
    }
}

TEST(ChainOfTrustTest, TheBuiltInRootDoesNotTrustTheTestRoot)
{
    CRefPtr<IROMImage> image = BuildSignedImage().Image();
    // Default-constructed, so it uses the built-in root, which must refuse the test kit's master
    // certificate.
    CBCRTChainOfTrust chain;
    CapturedLog captured;
    EXPECT_EQ(ErrorOf([&] { chain.VerifyCertificateChain(image.get(), &captured.log); }), kSanity);
    EXPECT_EQ(captured.text.str(),
              "  Error: Master Cert Chain of Trust Failed\n\n"
              "BCRT Error: BCRT_ERROR_CODE_CERT20_CERT_RSA_SIG_VERIFICATION_FAILED\n\n");

    const std::vector<uint8_t> wrongPhrase(64, 'x');
    // A wrong pass phrase for the test root container ends in the same sanity error.
    CBCRTChainOfTrust locked(TestRootContainer(), wrongPhrase);
    EXPECT_EQ(ErrorOf([&] { locked.VerifyCertificateChain(image.get(), nullptr); }), kSanity);
}

// The bytes a carry must leave alone: the signed ranges, and the preserved
// data only while a stored hash covers it.
TEST(ChainOfTrustTest, TheFixedRangesAddThePreservedDataWhileAHashCoversIt)
{
    SignedImageSpec noPreserveHash;
    noPreserveHash.extraRanges = {{0x300, 0, 0x0400}};
    for (const auto& [spec, preservedFixed] :
         {std::pair{SignedImageSpec{}, true}, std::pair{noPreserveHash, false}})
    {
        const SignedImage built = BuildSignedImage(spec);
        CRefPtr<IROMImage> image = built.Image();
        // Starts from the signed ranges; the fixed ranges must equal these, plus the preserved
        // data when a hash covers it.
        std::vector<SignedImageRange> expected = CBCRTChainOfTrust().LocateSignedRanges(image.get());
        ASSERT_FALSE(expected.empty());
        // The preserved data is 0x100 bytes at its layout offset past the x86 block, and it must
        // not be one of the signed ranges.
        const SignedImageRange preserved{built.layout.x86Block + built.layout.preservedData, 0x100};
        EXPECT_EQ(std::count(expected.begin(), expected.end(), preserved), 0);
        if (preservedFixed)
        {
            // Inserted at the front because the vectors are compared element by element, so order
            // matters.
            expected.insert(expected.begin(), preserved);
        }
        EXPECT_EQ(CBCRTChainOfTrust().LocateFixedRanges(image.get()), expected) << preservedFixed;
    }
}

// Only a body range signs a block of code: the preserved data, its hash and
// its signature may change without a new signature, so a code block that
// only such a range names is unsigned code.
TEST(ChainOfTrustTest, OnlyABodyRangeSignsACodeBlock)
{
    struct Case
    {
        const char* name;
        std::optional<uint8_t> rangeKind; // of a range over the EFI block's first bytes
        bool found;
    };
    const Case cases[] = {
        {"no range names it", std::nullopt, true},
        {"a body range", BCRT_RANGE_BODY, false},
        {"a preserved-data range", BCRT_RANGE_PRESERVE_DATA, true},
        {"a preserve-hash range", BCRT_RANGE_PRESERVE_HASH, true},
        {"a preserve-signature range", BCRT_RANGE_PRESERVE_SIGNATURE, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SignedImageSpec spec;
        spec.unsignedEfi = UnsignedEfiBlock::AfterX86;
        if (c.rangeKind)
        {
            // A 16-byte range at offset 0 naming the EFI code type and the row's range kind. Only
            // the body kind makes LocateUnsignedCode return -1.
            spec.extraRanges = {
                {0, 16, (uint32_t{pcirom::kCodeEfi} << 24) | (uint32_t{*c.rangeKind} << 8)}};
        }
        CRefPtr<IROMImage> image = BuildSignedImage(spec).Image();
        const int32_t efiBlock = image->FindNthPCIBlock(pcirom::kCodeEfi, 0);
        // FindNthPCIBlock returns -1 when there is no such block, so the spec must really have
        // placed the EFI block.
        ASSERT_NE(efiBlock, -1);
        EXPECT_EQ(CBCRTChainOfTrust().LocateUnsignedCode(image.get()), c.found ? efiBlock : -1);
    }
}
