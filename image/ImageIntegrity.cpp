#include "image/ImageIntegrity.h"

#include "core/Range.h"
#include "core/TextHelpers.h"
#include "image/OffsetModeScope.h"
#include "image/PCIExpansionROM.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <stdexcept>

namespace
{
// A first block whose header places its PCI data structure, or its own end,
// past the loaded bytes: the header of a file cut short, though no chain can
// be walked from it (option ROMs that keep their data structure near their
// end lose it first).
bool HeaderRunsPastLoadedBytes(IROMImage& image)
{
    COffsetModeScope chainView(&image, true);
    const uint64_t loaded = image.GetLoadedSize();
    const uint64_t window = image.GetWindowOffset();
    const uint64_t view = window <= loaded ? loaded - window : 0;
    if (view < 2 || image.GetWord(0) != pcirom::kPublicMark)
    {
        return false;
    }
    if (view < pcirom::kMinimumHeaderSize)
    {
        return true;
    }
    const uint64_t structure = image.GetWord(pcirom::kPcirPointerOffset);
    const uint64_t declaredSize = uint64_t{image.GetByte(pcirom::kInitSizeOffset)} * pcirom::kUnit;
    return !RangeFits(structure, pcirom::kPcirSize, view) || declaredSize > view;
}
} // namespace

bool ABlockRunsPastLoadedBytes(IROMImage& image)
{
    COffsetModeScope chainView(&image, true);
    const uint64_t loaded = image.GetLoadedSize();
    const uint64_t window = image.GetWindowOffset();
    const uint64_t view = window <= loaded ? loaded - window : 0;
    try
    {
        int32_t block = 0;
        for (uint32_t step = 0; block >= 0 && step < pcirom::kMaxChainBlocks; ++step)
        {
            const uint32_t length = image.GetPCIBlockLength(block);
            if (length == 0)
            {
                return false;
            }
            if (!RangeFits(UnsignedOffset(block), length, view))
            {
                return true;
            }
            const int32_t next = image.NextPCIBlock(block);
            if (next >= 0 && next <= block)
            {
                return false;
            }
            block = next;
        }
    }
    catch (const std::runtime_error&)
    {
        // A block whose header cannot be read says nothing of its length.
    }
    return false;
}

std::optional<std::string> ChainRunsPastLoadedBytes(IROMImage& image)
{
    COffsetModeScope offsetOff(&image, false);
    uint32_t chain = 0;
    try
    {
        chain = image.GetROMSize();
    }
    catch (const std::runtime_error& error)
    {
        return error.what();
    }
    // The chain's size is 0 when its blocks run past the loaded bytes.
    if (chain == 0 && image.IsPCIROM())
    {
        return "ROM image PCI block chain runs past the loaded image, loaded size = " +
               ToHex(image.GetLoadedSize(), 8);
    }
    if (!image.IsPCIROM() && HeaderRunsPastLoadedBytes(image))
    {
        return "ROM image header points past the loaded image, loaded size = " +
               ToHex(image.GetLoadedSize(), 8);
    }
    return std::nullopt;
}

namespace
{
// Whether the checksums of the chain's first `blocks` blocks add up.
bool FirstBlockChecksumsAddUp(IROMImage& image, uint32_t blocks)
{
    if (!image.IsPCIROM())
    {
        return true;
    }
    COffsetModeScope offsetOff(&image, false);
    const uint32_t loaded = image.GetLoadedSize();
    const uint8_t* original = IROMImage::ReadOnlyBuffer(&image);
    // The checksums are recomputed on a copy, so that the image itself is
    // never changed by being checked.
    CRefPtr<IROMImage> recomputed = IROMImage::CreateFromBuffer(original, loaded);
    {
        COffsetModeScope chainView(recomputed.get(), true);
        int32_t block = 0;
        for (uint32_t step = 0; block != -1 && step < std::min(blocks, pcirom::kMaxChainBlocks);
             ++step)
        {
            if (recomputed->GetPCIBlockLength(block) == 0)
            {
                break;
            }
            recomputed->FixPCIBlockChecksum(block);
            block = recomputed->NextPCIBlock(block);
        }
    }
    recomputed->SetOffsetMode(false);
    return std::memcmp(IROMImage::ReadOnlyBuffer(recomputed.get()), original, loaded) == 0;
}
} // namespace

bool PCIBlockChecksumsAddUp(IROMImage& image)
{
    return FirstBlockChecksumsAddUp(image, pcirom::kMaxChainBlocks);
}

bool FirstPCIBlockChecksumAddsUp(IROMImage& image)
{
    return image.IsPCIROM() && FirstBlockChecksumsAddUp(image, 1);
}

ImageIntegrity CheckImageIntegrity(IROMImage& image)
{
    if (std::optional<std::string> cut = ChainRunsPastLoadedBytes(image))
    {
        return {ImageDamage::CutShort, std::move(*cut)};
    }
    if (!PCIBlockChecksumsAddUp(image))
    {
        return {ImageDamage::ChecksumsOff};
    }
    return {};
}
