// Whether an image is whole as its file gave it: the chain ends inside the
// loaded bytes, and each checksum the flash recomputes already holds.

#include "image/ImageIntegrity.h"
#include "testkit/image/GpuImageBuilder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testkit::CGpuImageBuilder;

namespace
{
// Code-type values for the builder's Block calls, one per block in the chains below.
constexpr uint8_t kX86 = CGpuImageBuilder::kX86;
constexpr uint8_t kEfi = CGpuImageBuilder::kEfi;
constexpr uint8_t kNoChecksum = 0x04; // KPDE flag: the block carries no checksum

// One row of a table-driven check: the name labels failures through SCOPED_TRACE, the builder is
// built once per row, and expected is whatever the checker under test must return.
struct ImageCase
{
    const char* name;
    CGpuImageBuilder builder;
    bool expected;
};

// A chain whose second block says it carries no checksum, and whose sum is
// off: the Varnex block an update grows is such a block.
CGpuImageBuilder ChainWithAnUnsummedBlock()
{
    // Modifiers such as Kpde, KpdeFlags and BadChecksum act on the most recently added block, as
    // the table rows that put BadChecksum after the first or the second Block show; here all three
    // land on the EFI block.
    return CGpuImageBuilder()
        .Block(kX86, 0x1000)
        .Block(kEfi, 0x1000)
        .Kpde()
        .KpdeFlags(kNoChecksum)
        .BadChecksum();
}

// Copies the loaded bytes for comparison. It first calls SetOffsetMode(false) on the image, so the
// copies taken before and after a check are taken in the same mode, and each copy spans
// GetLoadedSize bytes of the read-only buffer.
std::vector<uint8_t> LoadedBytes(IROMImage& image)
{
    image.SetOffsetMode(false);
    const uint8_t* bytes = IROMImage::ReadOnlyBuffer(&image);
    return {bytes, bytes + image.GetLoadedSize()};
}
} // namespace

TEST(ImageIntegrity, ChecksumsAddUpOnlyWhenRecomputingChangesNothing)
{
    // Every row with BadChecksum fails, whether it follows the first block or a later one, and
    // whether or not an init-from-ROM segment comes first; the unsummed block passes although its
    // sum is off.
    const std::vector<ImageCase> cases = {
        {"a whole chain", CGpuImageBuilder().Block(kX86, 0x1000).Block(kEfi, 0x1000), true},
        {"the first block off",
         CGpuImageBuilder().Block(kX86, 0x1000).BadChecksum().Block(kEfi, 0x1000), false},
        {"a later block off",
         CGpuImageBuilder().Block(kX86, 0x1000).Block(kEfi, 0x1000).BadChecksum(), false},
        {"a whole chain behind an init-from-ROM segment",
         CGpuImageBuilder().InitFromRom(0x1000).Block(kX86, 0x1000).Block(kEfi, 0x1000), true},
        {"a block off behind an init-from-ROM segment",
         CGpuImageBuilder()
             .InitFromRom(0x1000)
             .Block(kX86, 0x1000)
             .Block(kEfi, 0x1000)
             .BadChecksum(),
         false},
        {"a block that carries no checksum",
         ChainWithAnUnsummedBlock(),
         true},
    };
    for (const ImageCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CRefPtr<IROMImage> image = c.builder.BuildImage();
        // Copies taken before and after the check show that it only reads: a checker that
        // recomputed checksums in place would change the bytes and fail the second expectation.
        const std::vector<uint8_t> before = LoadedBytes(*image);
        EXPECT_EQ(PCIBlockChecksumsAddUp(*image), c.expected);
        EXPECT_EQ(LoadedBytes(*image), before) << "the check changed the image";
    }
    // 4 KiB of 0xFF holds no chain, so nothing can fail to add up and the check returns true.
    const std::vector<uint8_t> erased(0x1000, 0xFF);
    EXPECT_TRUE(PCIBlockChecksumsAddUp(
        *IROMImage::CreateFromBuffer(erased.data(), static_cast<uint32_t>(erased.size()))))
        << "an image without a chain has nothing to add up";
}

// ChainRunsPastLoadedBytes returns an optional that holds a value when the chain walk leaves the
// loaded bytes. Example: two 0x1000 blocks cut at 0x1000 keep the first block whole, yet the chain
// goes on to a second block that is gone, so that row expects a value.
TEST(ImageIntegrity, AChainRunningPastTheLoadedBytesIsFound)
{
    // With the data structure moved to 0xF00 of a 0x1000 block, a cut at 0x800 keeps the header
    // but not the structure it points to; a "NONE" signature still counts as cut when the block's
    // size runs past the cut.
    const std::vector<ImageCase> cases = {
        {"whole", CGpuImageBuilder().Block(kX86, 0x1000).Block(kEfi, 0x1000), false},
        {"cut inside the first block", CGpuImageBuilder().Block(kX86, 0x10000).Truncate(3000),
         true},
        {"cut right behind the first block",
         CGpuImageBuilder().Block(kX86, 0x1000).Block(kEfi, 0x1000).Truncate(0x1000), true},
        {"cut inside a later block",
         CGpuImageBuilder().Block(kX86, 0x1000).Block(kEfi, 0x1000).Truncate(0x1800), true},
        {"cut behind an init-from-ROM segment",
         CGpuImageBuilder().InitFromRom(0x1000).Block(kX86, 0x1000).Truncate(0x1800), true},
        // Option ROMs that keep their data structure near their end.
        {"a data structure near the end, whole",
         CGpuImageBuilder().Block(kX86, 0x1000).PcirOffset(0xF00), false},
        {"a data structure cut off",
         CGpuImageBuilder().Block(kX86, 0x1000).PcirOffset(0xF00).Truncate(0x800), true},
        {"a data structure cut off behind an init-from-ROM segment",
         CGpuImageBuilder()
             .InitFromRom(0x1000)
             .Block(kX86, 0x1000)
             .PcirOffset(0xF00)
             .Truncate(0x1800),
         true},
        {"a header without a data structure, whole",
         CGpuImageBuilder().Block(kX86, 0x1000).PcirSignature("NONE"), false},
        {"a header without a data structure whose size runs past the cut",
         CGpuImageBuilder().Block(kX86, 0x1000).PcirSignature("NONE").Truncate(0x800), true},
        {"a header cut inside itself", CGpuImageBuilder().Block(kX86, 0x1000).Truncate(0x10), true},
    };
    for (const ImageCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CRefPtr<IROMImage> image = c.builder.BuildImage();
        // Only the presence of a value is compared; what the optional holds is not checked here.
        EXPECT_EQ(ChainRunsPastLoadedBytes(*image).has_value(), c.expected);
    }
}

// The one rule by which both the flash and the restore take an image for
// whole: a cut image first, then a checksum that does not add up; a block
// whose data extension says it carries no checksum (the Varnex block an
// update grows) is not summed.
TEST(ImageIntegrity, OneCheckTellsACutImageFromAChecksumThatDoesNotAddUp)
{
    // ImageDamage stands in the place of ImageCase's bool so that a cut image and a wrong checksum
    // can be told apart.
    struct IntegrityCase
    {
        const char* name;
        CGpuImageBuilder builder;
        ImageDamage expected;
    };
    // The row that is both cut and has a wrong first checksum expects CutShort: a cut is reported
    // instead of the checksum.
    const std::vector<IntegrityCase> cases = {
        {"whole", CGpuImageBuilder().Block(kX86, 0x1000).Block(kEfi, 0x1000), ImageDamage::None},
        {"cut", CGpuImageBuilder().Block(kX86, 0x1000).Block(kEfi, 0x1000).Truncate(0x1800),
         ImageDamage::CutShort},
        {"cut with a checksum off",
         CGpuImageBuilder().Block(kX86, 0x1000).BadChecksum().Block(kEfi, 0x1000).Truncate(0x1800),
         ImageDamage::CutShort},
        {"a checksum off",
         CGpuImageBuilder().Block(kX86, 0x1000).Block(kEfi, 0x1000).BadChecksum(),
         ImageDamage::ChecksumsOff},
        {"a block that carries no checksum, its sum off",
         ChainWithAnUnsummedBlock(),
         ImageDamage::None},
    };
    for (const IntegrityCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CRefPtr<IROMImage> image = c.builder.BuildImage();
        const ImageIntegrity integrity = CheckImageIntegrity(*image);
        EXPECT_EQ(integrity.damage, c.expected);
        // detail stays empty for None and ChecksumsOff and is filled only for CutShort.
        EXPECT_EQ(integrity.detail.empty(), c.expected != ImageDamage::CutShort)
            << "a cut image says what the chain walk met";
    }
}

// ABlockRunsPastLoadedBytes looks at block sizes, not at the chain. A cut exactly at 0x1000,
// behind the first of two 0x1000 blocks, is false here, though ChainRunsPastLoadedBytes reports
// it, because no block reaches past the cut. A 0x2000 first block cut at 0x1000 is true.
TEST(ImageIntegrity, ABlockReachingPastTheLoadedBytesIsFound)
{
    const std::vector<ImageCase> cases = {
        {"whole", CGpuImageBuilder().Block(kX86, 0x1000).Block(kEfi, 0x1000), false},
        {"cut inside a first block that more follow",
         CGpuImageBuilder().Block(kX86, 0x2000).Block(kEfi, 0x1000).Truncate(0x1000), true},
        {"cut inside the last block",
         CGpuImageBuilder().Block(kX86, 0x1000).Block(kEfi, 0x1000).Truncate(0x1800), true},
        {"cut right behind the first block",
         CGpuImageBuilder().Block(kX86, 0x1000).Block(kEfi, 0x1000).Truncate(0x1000), false},
        {"cut behind an init-from-ROM segment",
         CGpuImageBuilder().InitFromRom(0x1000).Block(kX86, 0x2000).Truncate(0x2000), true},
    };
    for (const ImageCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CRefPtr<IROMImage> image = c.builder.BuildImage();
        EXPECT_EQ(ABlockRunsPastLoadedBytes(*image), c.expected);
    }
}
