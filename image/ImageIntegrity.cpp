#include "image/ImageIntegrity.h"

#include "core/TextHelpers.h"
#include "image/OffsetModeScope.h"
#include "image/PCIExpansionROM.h"

#include <cstring>
#include <stdexcept>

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
    return std::nullopt;
}

bool PCIBlockChecksumsAddUp(IROMImage& image)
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
        for (uint32_t step = 0; block != -1 && step < pcirom::kMaxChainBlocks; ++step)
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
