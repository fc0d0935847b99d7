/*
 * Tests how a GPU ROM image handles UEFI. They cover how EFI support is reported from where the
 * EFI block sits in the PCI block chain, and how version, variant, features and signers are read
 * from the driver's build record and certificate. They also cover which images and supplied
 * drivers the update checks refuse, how UpdateUEFIImage merges a supplied EFI block in place of
 * the old one, and how an EFI block header steers where and how the driver is read. The helpers
 * build signed drivers, parse byte vectors into images, copy the raw buffer whatever the offset
 * mode is, and walk the block chain with per-block byte sums.
 */
#include "core/Log.h"
#include "image/IROMImage.h"
#include "testkit/ErrorOf.h"
#include "testkit/image/GpuImageBuilder.h"
#include "testkit/image/UefiBuilder.h"
#include "testkit/varnex/CapturedLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>

using testkit::CGpuImageBuilder;
using testkit::CUefiDriverBuilder;
using testkit::EfiPosition;
using testkit::ErrorOf;
using testkit::UefiGpuImage;

namespace
{
// Written into the adapter's image with Version(kUpdatableVersion, 1) wherever an update should
// pass the core check; the "old core" and "no version" cases show other values being refused.
constexpr uint32_t kUpdatableVersion = 0x80011000;

// A signed driver whose build record carries the version given; noise makes
// the compressed driver as large as wanted.
std::vector<uint8_t> Driver(const std::string& version, const std::string& signer,
                            size_t noiseBytes = 0, bool pe32Plus = false)
{
    // Seeding with the noise size keeps the noise deterministic, so two drivers built with the
    // same arguments have the same bytes; a size of 0 gives no noise at all.
    std::mt19937 random(static_cast<uint32_t>(noiseBytes));
    std::vector<uint8_t> noise(noiseBytes);
    for (uint8_t& b : noise)
    {
        // Only the low byte of each 32-bit draw is kept.
        b = static_cast<uint8_t>(random());
    }
    // The readers later show VER, DAT and CHG as "version (DAT @ CHG )" and VAR as the variant ID
    // "0x0204"; the certificate's signed data names the signer that GetUEFISigners reports.
    return CUefiDriverBuilder()
        .Pe32Plus(pe32Plus)
        .BuildInfo(testkit::UefiBuildRecord(
            {{"VER", version}, {"DAT", "03.04.2026"}, {"CHG", "00042"}, {"VAR", "0204"}}))
        .Extra(noise)
        .Certificate(2, testkit::SignedDataFor(signer))
        .Build();
}

// Lets a temporary builder chain be turned into bytes inline, inside the case tables.
std::vector<uint8_t> Bytes(const CGpuImageBuilder& builder)
{
    return builder.Build();
}

// The size is narrowed to uint32_t; an empty vector passes its data pointer with size 0, which the
// "no image" case expects to read as no UEFI support.
CRefPtr<IROMImage> ImageOf(const std::vector<uint8_t>& bytes)
{
    return IROMImage::CreateFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// The image's bytes from the buffer start, as a file of it would hold them.
std::vector<uint8_t> RawBytes(IROMImage* image)
{
    // The caller's offset mode is saved and restored, so taking a snapshot never changes the mode
    // that tests check afterwards.
    const bool mode = image->GetOffsetMode();
    image->SetOffsetMode(false);
    std::vector<uint8_t> bytes(image->GetBuffer(), image->GetBuffer() + image->GetLoadedSize());
    image->SetOffsetMode(mode);
    return bytes;
}

// One PCI block in the chain: its start offset, its length as the image reports it, and the low
// byte of the sum of its bytes, which is 0 for a block whose checksum is correct.
struct ChainBlock
{
    int32_t offset;
    uint32_t length;
    uint8_t sum;
};

std::vector<ChainBlock> ChainOf(IROMImage* image)
{
    std::vector<ChainBlock> blocks;
    // Walks from offset 0 until NextPCIBlock returns -1; the limit of 16 blocks keeps a chain that
    // loops back on itself from running forever.
    for (int32_t block = 0; block != -1 && blocks.size() < 16; block = image->NextPCIBlock(block))
    {
        const uint32_t length = image->GetPCIBlockLength(block);
        const uint8_t* start = image->GetBuffer() + block;
        // The bytes are summed as unsigned and then cut to 8 bits, so the sum is taken mod 256:
        // for example, bytes 0x80 and 0x80 sum to 0x100, which is stored as 0.
        blocks.push_back({block, length,
                          static_cast<uint8_t>(std::accumulate(start, start + length, 0u))});
    }
    return blocks;
}
} // namespace

// Each case pairs a chain layout with the support string expected; the last two checks expect
// corrupted chains to throw instead of answering.
TEST(GpuUefiTest, SupportFollowsWhereTheEfiBlockStandsInTheChain)
{
    const std::vector<uint8_t> driver = Driver("1.0", "Signer");
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string support;
    };
    // The "public after a placeholder" case clears the placeholder's last-image flag and appends a
    // real EFI block, so a public block later in the chain still counts as support.
    const std::vector<Case> cases = {
        {"public", Bytes(UefiGpuImage(EfiPosition::Public, driver)), "Yes"},
        {"placeholder", Bytes(UefiGpuImage(EfiPosition::Placeholder, driver)), "Placeholder"},
        {"hidden behind the last image", Bytes(UefiGpuImage(EfiPosition::Hidden, driver)),
         "No (hidden)"},
        {"no EFI block", Bytes(UefiGpuImage(EfiPosition::None, driver)), "No"},
        {"public after a placeholder",
         Bytes(UefiGpuImage(EfiPosition::Placeholder, driver)
                   .LastImage(false)
                   .Block(CGpuImageBuilder::kEfi, 0x200)
                   .Payload(testkit::EfiPayload(driver))),
         "Yes"},
        {"with an init-from-ROM segment", Bytes(UefiGpuImage(EfiPosition::Public, driver, 0x400)),
         "Yes"},
        {"no image", {}, "No"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CRefPtr<IROMImage> image = ImageOf(c.bytes);
        // The offset mode is set off before the query and checked after it, so GetUEFISupport must
        // leave the mode as it found it.
        image->SetOffsetMode(false);
        EXPECT_EQ(image->GetUEFISupport(), c.support);
        EXPECT_FALSE(image->GetOffsetMode());
    }

    // A chain whose second block lost its mark, and one whose data
    // structure is gone.
    const std::vector<uint8_t> noMark =
        Bytes(UefiGpuImage(EfiPosition::Public, driver).Patch(0, {0x00, 0x00}));
    // Each error text chains its causes with " - " and ends with the name of the method that
    // failed.
    EXPECT_EQ(ErrorOf([&] { ImageOf(noMark)->GetUEFISupport(); }),
              "PCI Block chain corrupted - PCI Expansion ROM Header not found - "
              "GetUEFISupport() failed");
    const std::vector<uint8_t> noPcir =
        Bytes(UefiGpuImage(EfiPosition::Public, driver).PcirSignature("XXXX"));
    EXPECT_EQ(ErrorOf([&] { ImageOf(noPcir)->GetUEFISupport(); }),
              "PCI Block Corrupted - PCI Data Structure not found - GetUEFISupport() failed");
}

// A driver whose security directory lies past its bytes shows its signers
// as unreadable; the reader's range error never reaches the version display.
TEST(GpuUefiTest, ASecurityDirectoryPastTheDriverShowsItsSignersAsUnreadable)
{
    // One offset lies far past the driver; the other is so close to the top of the 32-bit range
    // that adding the 0x100 size wraps around (0xFFFFFFF8 + 0x100 becomes 0xF8), so a bounds check
    // that only adds would pass it.
    for (uint32_t offset : {0x00100000u, 0xFFFFFFF8u})
    {
        SCOPED_TRACE(offset);
        CRefPtr<IROMImage> image =
            UefiGpuImage(EfiPosition::Public,
                         CUefiDriverBuilder().SecurityDirectory(offset, 0x100).Build())
                .BuildImage();
        // The whole answer is the single unreadable entry, and no exception escapes to the caller.
        EXPECT_EQ(image->GetUEFISigners(),
                  std::vector<std::string>{"Unknown (UEFI image could not be read)"});
    }
}

TEST(GpuUefiTest, UefiAnswersComeFromTheDriversBuildRecordAndSignature)
{
    struct Case
    {
        const char* name;
        EfiPosition position;
        bool pe32Plus;
        std::string version;
        std::string variant;
        std::string features;
        std::vector<std::string> signers;
    };
    // PE32 and PE32+ drivers read the same. A placeholder reports "N/A (Placeholder)", while
    // hidden and absent blocks report "N/A". All three report the padded " Unknown " feature
    // string and "Unsigned".
    const std::vector<Case> cases = {
        {"public PE32", EfiPosition::Public, false, "5.1 (03.04.2026 @ 00042 )", "0x0204",
         " Cendra   Multi-Display ", {"Korvan UEFI 2026"}},
        {"public PE32+", EfiPosition::Public, true, "5.1 (03.04.2026 @ 00042 )", "0x0204",
         " Cendra   Multi-Display ", {"Korvan UEFI 2026"}},
        {"placeholder", EfiPosition::Placeholder, false, "N/A (Placeholder)", "N/A (Placeholder)",
         " Unknown ", {"Unsigned"}},
        {"hidden", EfiPosition::Hidden, false, "N/A", "N/A", " Unknown ", {"Unsigned"}},
        {"none", EfiPosition::None, false, "N/A", "N/A", " Unknown ", {"Unsigned"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The third argument puts a 0x200-byte init-from-ROM segment in front of each image, so
        // every reader has to find the chain behind it.
        CRefPtr<IROMImage> image =
            UefiGpuImage(c.position, Driver("5.1", "Korvan UEFI 2026", 0, c.pe32Plus), 0x200)
                .BuildImage();
        EXPECT_EQ(image->GetUEFIVersion(), c.version);
        EXPECT_EQ(image->GetUEFIVariantID(), c.variant);
        EXPECT_EQ(image->GetUEFIFeatureString(), c.features);
        EXPECT_EQ(image->GetUEFISigners(), c.signers);
    }
    // Bridge images report no UEFI in every query, and UpdateUEFIImage with null inputs returns
    // false rather than throwing.
    for (int32_t kind : {kROMImageBridgeZX22, kROMImageBridgePLX8747})
    {
        CRefPtr<IROMImage> bridge = IROMImage::Create(kind);
        EXPECT_EQ(bridge->GetUEFISupport(), "No");
        EXPECT_EQ(bridge->GetUEFIVersion(), "Not Supported");
        EXPECT_EQ(bridge->GetUEFISigners(), std::vector<std::string>{"Unsigned"});
        EXPECT_EQ(bridge->CanUpdateUEFI(), "Not supported.");
        EXPECT_FALSE(bridge->UpdateUEFIImage(nullptr, 0, nullptr));
    }
}

TEST(GpuUefiTest, ChecksRefuseImagesAndDriversThatCannotBeMerged)
{
    const std::vector<uint8_t> driver = Driver("2.0", "Signer");
    const std::vector<uint8_t> supplied = Bytes(UefiGpuImage(EfiPosition::Public, driver));
    // The adapter's current image carries an older "1.0" driver and the updatable version; only
    // where its EFI block sits changes between calls.
    const auto current = [&](EfiPosition position) {
        return UefiGpuImage(position, Driver("1.0", "Signer")).Version(kUpdatableVersion, 1);
    };
    std::vector<uint8_t> garbage(600, 0x5A);
    garbage[4] = 0x40; // a decoded size the stream cannot reach
    // Wrapping the garbage in an EFI block lets the supplied image pass every check before
    // decompression, so that check is the one that fails.
    const std::vector<uint8_t> undecodable =
        Bytes(CGpuImageBuilder().Block(CGpuImageBuilder::kEfi, 0x400).Payload(garbage));

    struct Case
    {
        const char* name;
        CGpuImageBuilder image;
        std::vector<uint8_t> supplied;
        std::string answer;
    };
    // The two MXM cases differ only in byte order: the token with {0x00, 0x01} is refused, and the
    // swapped {0x01, 0x00} is accepted. A bare PE driver that is not wrapped in an image is
    // refused as invalid.
    const std::vector<Case> cases = {
        {"valid", current(EfiPosition::Public), supplied, "Yes"},
        {"no UEFI yet", current(EfiPosition::None), supplied, "Yes"},
        {"MXM", current(EfiPosition::Public).Token('x', 1, {0x00, 0x01}), supplied,
         "Cannot update: Image is an MXM. "},
        {"MXM flag clear", current(EfiPosition::Public).Token('x', 1, {0x01, 0x00}), supplied, "Yes"},
        {"old core", UefiGpuImage(EfiPosition::Public, driver).Version(0x60051000, 1), supplied,
         "Cannot update: Image is not a Vove80 or Vezo70. [ Read as Core60]"},
        {"no version", UefiGpuImage(EfiPosition::Public, driver), supplied,
         "Cannot update: Image is not a Vove80 or Vezo70. [ Read as Core00]"},
        {"supplied without EFI block", current(EfiPosition::Public),
         Bytes(UefiGpuImage(EfiPosition::None, driver)), "Didn't provide valid UEFI image."},
        {"supplied placeholder", current(EfiPosition::Public),
         Bytes(UefiGpuImage(EfiPosition::Placeholder, driver)), "Didn't provide valid UEFI image."},
        {"supplied driver that does not decompress", current(EfiPosition::Public), undecodable,
         "Could not decompress provided UEFI image."},
        {"supplied PE file without support list", current(EfiPosition::Public), driver,
         "Didn't provide valid UEFI image."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CRefPtr<IROMImage> image = c.image.BuildImage();
        EXPECT_EQ(image->CheckUEFIImage(c.supplied.data(), static_cast<uint32_t>(c.supplied.size())),
                  c.answer);
    }

    // An x86 block whose KPDE carries flags 0x02 and a sub-image length is reported as a
    // SuperImage before any version check applies.
    CRefPtr<IROMImage> super =
        CGpuImageBuilder()
            .Block(CGpuImageBuilder::kX86, 0x1000)
            .Kpde(0x0101, 12)
            .KpdeSubImageLength(0x1000)
            .KpdeFlags(0x02)
            .Version(kUpdatableVersion, 1)
            .BuildImage();
    EXPECT_EQ(super->CanUpdateUEFI(), "Cannot update: Image is a SuperImage. ");
    // A freshly created GPU image with no buffer loaded is refused as not valid.
    EXPECT_EQ(IROMImage::Create(kROMImageGPU)->CanUpdateUEFI(), "Cannot update: Image is not valid. ");

    // A refused update must throw the CanUpdateUEFI answer behind a fixed prefix, write the same
    // text to the log, and leave the image's bytes untouched.
    testkit::CapturedLog log;
    CRefPtr<IROMImage> mxm = current(EfiPosition::Public).Token('x', 1, {0x00, 0x01}).BuildImage();
    const std::vector<uint8_t> before = RawBytes(mxm.get());
    EXPECT_EQ(ErrorOf([&] {
                  mxm->UpdateUEFIImage(supplied.data(), static_cast<uint32_t>(supplied.size()),
                                       &log.log);
              }),
              "GPU doesn't support having a UEFI update:\nCannot update: Image is an MXM. \n");
    EXPECT_EQ(RawBytes(mxm.get()), before);
    EXPECT_NE(log.text.str().find("GPU doesn't support having a UEFI update:\n"
                                  "Cannot update: Image is an MXM. \n"),
              std::string::npos);
}

namespace
{
// newNoise sets how large the supplied driver compresses to; an empty error means the merge is
// expected to succeed.
struct MergeCase
{
    const char* name;
    EfiPosition position;
    size_t newNoise;
    std::string error;
};

// The adapter's image for a merge case: an x86 block (with an extension
// block in front of the EFI block when the case expects a refusal), the old
// driver where the case puts it, and a trailer.
CGpuImageBuilder CurrentImage(const MergeCase& c, uint32_t ifr,
                              const std::vector<uint8_t>& oldDriver,
                              const std::vector<uint8_t>& trailer)
{
    // The order of the calls sets the layout: the init-from-ROM segment first, then the 0x1000 x86
    // block, then any extension block, then the EFI block, then the trailer.
    CGpuImageBuilder current;
    if (ifr != 0)
    {
        current.InitFromRom(ifr);
    }
    current.Block(CGpuImageBuilder::kX86, 0x1000).Version(kUpdatableVersion, 1);
    if (c.position == EfiPosition::Hidden)
    {
        // For a hidden driver, the KPDE marks the x86 block as the last image, so the EFI block
        // that follows sits behind the chain's end.
        current.Kpde().LastImage(true).KpdeIndicator(0);
    }
    if (!c.error.empty())
    {
        // Only the refusal case puts an extension block between the x86 and EFI blocks, so the EFI
        // block no longer directly follows the x86 block.
        current.Block(CGpuImageBuilder::kX86Extension, 0x200);
    }
    if (c.position != EfiPosition::None)
    {
        current.Block(CGpuImageBuilder::kEfi, 0x200).Payload(testkit::EfiPayload(oldDriver));
        if (c.position == EfiPosition::Placeholder)
        {
            // The placeholder is made by changing the EFI block's data-structure signature.
            current.PcirSignature("KPDS");
        }
    }
    current.Trailer(trailer);
    return current;
}

// The merged bytes keep the init-from-ROM segment and the trailer, and
// parsed again as a fresh image show the new driver in one EFI block of the
// larger size, with the IDs of the block it replaces or follows.
void ExpectMerged(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                  uint32_t ifr, uint32_t efiSize, const std::vector<uint8_t>& trailer,
                  IROMImage* image)
{
    // The merged size is the segment, plus the 0x1000 x86 block, plus the larger EFI size, plus
    // the trailer: for example, 0x400 + 0x1000 + 0x2000 + 7 gives 0x3407 bytes.
    EXPECT_EQ(after.size(), ifr + 0x1000 + efiSize + trailer.size());
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + ifr, after.begin()));
    // The trailer in these tests is 7 bytes long, so its copy must fill the last 7 bytes.
    EXPECT_TRUE(std::equal(trailer.begin(), trailer.end(), after.end() - 7));
    CRefPtr<IROMImage> merged = ImageOf(after);
    EXPECT_EQ(merged->GetUEFISupport(), "Yes");
    EXPECT_EQ(merged->GetUEFIVersion(), "2.0 (03.04.2026 @ 00042 )");
    EXPECT_EQ(merged->GetUEFIVariantID(), "0x0204");
    EXPECT_EQ(merged->GetUEFIFeatureString(), " Cendra   Multi-Display ");
    EXPECT_EQ(merged->GetUEFISigners(), std::vector<std::string>{"New Signer"});
    EXPECT_EQ(image->GetUEFIVersion(), merged->GetUEFIVersion());
    const std::vector<ChainBlock> chain = ChainOf(merged.get());
    // Exactly two blocks are left, the x86 block and one EFI block. The EFI block's offset is
    // 0x1000 with or without the init-from-ROM segment, because chain offsets count from the
    // chain's start.
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[1].offset, 0x1000);
    EXPECT_EQ(chain[1].length, efiSize);
    // Every block, rewritten or not, must keep a byte sum of 0 mod 256.
    for (const ChainBlock& block : chain)
    {
        EXPECT_EQ(block.sum, 0) << "block at " << block.offset;
    }
    // Vendor ID at data-structure offset 4 and device ID at offset 6 must keep the adapter's
    // values, not the supplied image's 0x1111 and 0x9999.
    EXPECT_EQ(merged->GetWord(merged->FindPCIR(0x1000) + 6), 0x1234);
    EXPECT_EQ(merged->GetWord(merged->FindPCIR(0x1000) + 4), 0x7E2B);
}
} // namespace

TEST(GpuUefiTest, MergePutsTheSuppliedDriverInPlaceOfTheOldOne)
{
    const std::vector<uint8_t> trailer = {'T', 'R', 'A', 'I', 'L', 'E', 'R'};
    const std::vector<uint8_t> oldDriver = Driver("1.0", "Old Signer", 3000);
    const std::vector<MergeCase> cases = {
        {"no EFI block", EfiPosition::None, 1000, ""},
        {"smaller driver", EfiPosition::Public, 0, ""},
        {"larger driver", EfiPosition::Public, 9000, ""},
        {"over a hidden driver", EfiPosition::Hidden, 0, ""},
        {"over a placeholder", EfiPosition::Placeholder, 9000, ""},
        {"EFI block not after the x86 block", EfiPosition::Public, 0,
         "EFI block is located in a non-standard location. [Unsupported ROM type]"},
    };
    for (uint32_t ifr : {0u, 0x400u})
    {
        for (const MergeCase& c : cases)
        {
            SCOPED_TRACE(std::string(c.name) + (ifr != 0 ? ", with init-from-ROM" : ""));
            const CGpuImageBuilder current = CurrentImage(c, ifr, oldDriver, trailer);
            // The last block's length is the chain length minus that block's start; with no old
            // EFI block, it counts as 0.
            const uint32_t oldEfiSize =
                c.position == EfiPosition::None
                    ? 0
                    : current.ChainLength() - current.OffsetOf(current.BlockCount() - 1);

            const std::vector<uint8_t> newDriver = Driver("2.0", "New Signer", c.newNoise);
            const CGpuImageBuilder suppliedBuilder =
                UefiGpuImage(EfiPosition::Public, newDriver).DeviceId(0x9999).VendorId(0x1111);
            // Block 1 of the supplied image is its EFI block, so this gives that block's length.
            const uint32_t newEfiSize = suppliedBuilder.ChainLength() - suppliedBuilder.OffsetOf(1);
            const std::vector<uint8_t> supplied = suppliedBuilder.Build();

            CRefPtr<IROMImage> image = current.BuildImage();
            image->SetOffsetMode(false);
            const std::vector<uint8_t> before = RawBytes(image.get());
            testkit::CapturedLog log;
            const std::string error = ErrorOf([&] {
                image->UpdateUEFIImage(supplied.data(), static_cast<uint32_t>(supplied.size()),
                                       &log.log);
            });
            EXPECT_FALSE(image->GetOffsetMode());
            if (!c.error.empty())
            {
                EXPECT_EQ(error, c.error);
                EXPECT_EQ(RawBytes(image.get()), before);
                continue;
            }
            // ErrorOf yields "(no error)" when the call does not throw; ASSERT stops the case
            // here, so the merged bytes are not inspected after a failure.
            ASSERT_EQ(error, "(no error)");
            EXPECT_NE(log.text.str().find("Successful UEFI update."), std::string::npos);
            // The merged EFI block takes the larger of the old and new sizes, so a smaller driver
            // does not shrink the image.
            ExpectMerged(before, RawBytes(image.get()), ifr, std::max(oldEfiSize, newEfiSize),
                         trailer, image.get());
        }
    }
}

// The KPDE length of the new block must match the old one. An image whose x86 KPDE flags are 0x01
// also needs a KPDE in the new block, and one with flags 0 accepts a new block without it.
TEST(GpuUefiTest, MergeRefusesKpdeStructuresThatDoNotMatch)
{
    const std::vector<uint8_t> driver = Driver("2.0", "Signer");
    const auto current = [&](uint8_t x86Flags, uint16_t efiKpdeLength)
    {
        return CGpuImageBuilder()
            .Block(CGpuImageBuilder::kX86, 0x1000)
            .Kpde(0x0101, 12)
            .KpdeFlags(x86Flags)
            .KpdeIndicator(0)
            .Version(kUpdatableVersion, 1)
            .Block(CGpuImageBuilder::kEfi, 0x200)
            .Payload(testkit::EfiPayload(driver))
            .Kpde(0x0101, efiKpdeLength)
            .BuildImage();
    };
    const auto supplied = [&](std::optional<uint16_t> kpdeLength)
    {
        CGpuImageBuilder b = UefiGpuImage(EfiPosition::Public, driver);
        if (kpdeLength)
        {
            b.Kpde(0x0101, *kpdeLength);
        }
        return b.Build();
    };
    struct Case
    {
        const char* name;
        CRefPtr<IROMImage> image;
        std::vector<uint8_t> supplied;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"shorter KPDE in the new block", current(0, 16), supplied(12), "KPDE table size mismatch."},
        {"private image, new block without KPDE", current(0x01, 12), supplied(std::nullopt),
         "Incompatible ROM and EFI file."},
        {"standard image, new block without KPDE", current(0, 12), supplied(std::nullopt),
         "(no error)"},
        {"private image, both with KPDE", current(0x01, 12), supplied(12), "(no error)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> before = RawBytes(c.image.get());
        EXPECT_EQ(ErrorOf([&] {
                      c.image->UpdateUEFIImage(c.supplied.data(),
                                               static_cast<uint32_t>(c.supplied.size()), nullptr);
                  }),
                  c.error);
        // Every refused merge must leave the bytes as they were; a merge that succeeds is checked
        // by parsing its bytes again as a fresh image.
        if (c.error != "(no error)")
        {
            EXPECT_EQ(RawBytes(c.image.get()), before);
            continue;
        }
        EXPECT_EQ(ImageOf(RawBytes(c.image.get()))->GetUEFIVersion(), "2.0 (03.04.2026 @ 00042 )");
    }
}

// Reads a real option ROM from the system, and is skipped when the file is not installed.
TEST(GpuUefiTest, DebianIpxeEfiOptionRomReadsAsUnsignedUefi)
{
    const std::filesystem::path rom = "/usr/lib/ipxe/qemu/efi-e1000.rom";
    if (!std::filesystem::exists(rom))
    {
        GTEST_SKIP() << rom << " is not installed (package ipxe-qemu)";
    }
    CRefPtr<IROMImage> image = IROMImage::CreateFromFile(rom.string());
    EXPECT_EQ(image->GetUEFISupport(), "Yes");
    EXPECT_EQ(image->GetUEFISigners(), std::vector<std::string>{"Unsigned"});
    const std::optional<EfiBlockHeader> header = image->GetEfiBlockHeader();
    ASSERT_TRUE(header.has_value());
    // The expected header fields are subsystem 11, which EfiSubsystemText names a boot service
    // driver, machine type 0x8664, and compression type 0.
    EXPECT_EQ(header->subsystem, 11);
    EXPECT_EQ(header->machineType, 0x8664);
    EXPECT_EQ(header->compressionType, 0);
}

namespace
{
// An x86 block and an EFI block laid out as a real option ROM lays it out:
// the data structure at 0x1C, 0x1C bytes long, the EFI header in front of it.
CGpuImageBuilder RealLayoutEfiImage()
{
    return CGpuImageBuilder()
        .Block(CGpuImageBuilder::kX86, 0x1000)
        .Block(CGpuImageBuilder::kEfi, 0x200)
        .PcirOffset(0x1C)
        .PcirStructureLength(0x1C);
}
} // namespace

// A block with an EFI header is read where its header says the driver starts
// and as the header says it is stored; a block without one, or whose header
// agrees with the start the maker's blocks use, reads as it always has.
TEST(GpuUefiTest, ABlockWithAnEfiHeaderIsReadWhereAndAsTheHeaderSays)
{
    // behindEightBytes puts 8 filler bytes in front of the driver, so a header has to point 8
    // bytes further in to find it.
    const std::vector<uint8_t> driver = Driver("5.1", "Korvan UEFI 2026");
    const std::vector<uint8_t> compressed = testkit::EfiPayload(driver);
    std::vector<uint8_t> behindEightBytes(8, 0xA5);
    behindEightBytes.insert(behindEightBytes.end(), driver.begin(), driver.end());
    const std::string version = "5.1 (03.04.2026 @ 00042 )";
    const std::vector<std::string> signer = {"Korvan UEFI 2026"};
    const std::string unreadable = "Unknown (UEFI image could not be read)";
    const std::vector<std::string> unsigned_ = {"Unsigned"};
    constexpr uint16_t kBootServiceDriver = 11;
    constexpr uint16_t kX64 = 0x8664;
    struct Case
    {
        const char* name;
        CGpuImageBuilder builder;
        std::string version;
        std::vector<std::string> signers;
        bool hasHeader;
    };
    // EfiHeader's third argument is the compression type: 1 is the known compression, 0 means
    // stored as is, and 2 is not recognised. Its optional fourth argument is the driver's start
    // within the block.
    const std::vector<Case> cases = {
        {"the maker's block", UefiGpuImage(EfiPosition::Public, driver), version, signer, false},
        {"the maker's block with a KPDE", UefiGpuImage(EfiPosition::Public, driver).Kpde(), version,
         signer, false},
        {"compressed, the header agreeing with the maker's start",
         UefiGpuImage(EfiPosition::Public, driver).EfiHeader(kBootServiceDriver, kX64, 1), version,
         signer, true},
        {"compressed with a KPDE, the header agreeing with the maker's start",
         UefiGpuImage(EfiPosition::Public, driver).Kpde().EfiHeader(kBootServiceDriver, kX64, 1),
         version, signer, true},
        {"compressed where the header says",
         RealLayoutEfiImage().EfiHeader(kBootServiceDriver, kX64, 1).Payload(compressed), version,
         signer, true},
        {"uncompressed, right behind the data structure",
         RealLayoutEfiImage().EfiHeader(kBootServiceDriver, kX64, 0).Payload(driver), version,
         signer, true},
        {"uncompressed, further in than the data structure's end",
         RealLayoutEfiImage()
             .EfiHeader(kBootServiceDriver, kX64, 0, 0x38 + 8)
             .Payload(behindEightBytes),
         version, signer, true},
        {"a compression this program does not know",
         RealLayoutEfiImage().EfiHeader(kBootServiceDriver, kX64, 2).Payload(driver), unreadable,
         unsigned_, true},
        // Not taken for the one compression it knows, whose data it may be.
        {"a compression this program does not know, over compressed data",
         RealLayoutEfiImage().EfiHeader(kBootServiceDriver, kX64, 2).Payload(compressed),
         unreadable, unsigned_, true},
        {"a driver offset past the block",
         RealLayoutEfiImage().EfiHeader(kBootServiceDriver, kX64, 0, 0xF000).Payload(driver),
         unreadable, unsigned_, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CRefPtr<IROMImage> image = c.builder.BuildImage();
        EXPECT_EQ(image->GetUEFISupport(), "Yes");
        EXPECT_EQ(image->GetUEFIVersion(), c.version);
        EXPECT_EQ(image->GetUEFISigners(), c.signers);
        // A header is returned only when the builder wrote one, and the maker's own blocks have
        // none.
        const std::optional<EfiBlockHeader> header = image->GetEfiBlockHeader();
        ASSERT_EQ(header.has_value(), c.hasHeader);
        if (header)
        {
            EXPECT_EQ(header->subsystem, kBootServiceDriver);
            EXPECT_EQ(header->machineType, kX64);
        }
    }
    // Both text helpers show a name and the code as four hex digits, and fall back to "Unknown"
    // for codes they do not list.
    EXPECT_EQ(EfiSubsystemText(11), "EFI Boot Service Driver (0x000B)");
    EXPECT_EQ(EfiSubsystemText(0x1234), "Unknown (0x1234)");
    EXPECT_EQ(EfiMachineTypeText(0xAA64), "AArch64 (0xAA64)");
    EXPECT_EQ(EfiMachineTypeText(0x0001), "Unknown (0x0001)");
}
