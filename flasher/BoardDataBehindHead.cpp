// The board's own data that remain on a part whose head reads erased. An
// update stopped after its first erases leaves the blocks its erases did not
// reach as they were, and with them the board's 0x85 block and Varnex store
// at the end of the chain; the next write carries those as it carries them
// from a whole chip.

#include "flasher/BoardData.h"

#include "flasher/IFlasher.h"

#include "image/OffsetModeScope.h"
#include "image/PCIExpansionROM.h"
#include "image/ROMMeldVarnexFlashImpl.h"

#include <optional>
#include <stdexcept>

namespace
{
// The part's head reads erased as the read of an adapter's head judges an
// erased part (IROMImage::IsErased over the head's length), so that the write
// carries from behind the head where the run took the part for erased. The
// head is the part's first bytes: an init-from-ROM segment there is data of
// the part's own, whatever reads erased behind it.
bool HeadReadsErased(std::span<const uint8_t> content)
{
    if (content.size() < kImageHeadSize)
    {
        return false;
    }
    const CRefPtr<IROMImage> head = IROMImage::CreateFromBuffer(content.data(), kImageHeadSize);
    head->SetOffsetMode(false);
    return head->IsErased();
}

// The chain that begins `at` in the content, where its blocks walk, each
// within the content, to its last block; null elsewhere.
CRefPtr<IROMImage> WholeChainAt(std::span<const uint8_t> content, size_t at)
{
    const std::span<const uint8_t> rest = content.subspan(at);
    if (rest.size() < pcirom::kMinimumHeaderSize || rest[0] != 0x55 || rest[1] != 0xAA)
    {
        return nullptr;
    }
    try
    {
        CRefPtr<IROMImage> chain =
            IROMImage::CreateFromBuffer(rest.data(), static_cast<uint32_t>(rest.size()));
        chain->Parse();
        COffsetModeScope off(chain.get(), false);
        if (chain->GetWindowOffset() != 0 || !chain->IsPCIROM())
        {
            return nullptr;
        }
        chain->CheckOffsetModeChain();
        return chain;
    }
    catch (const std::exception&)
    {
        // Not a block, or a chain cut short: the bytes of the erased head's
        // neighbour, or of a block the stop cut, carry nothing.
        return nullptr;
    }
}

// The chain holds its board's 0x85 block whole: as the record match finds
// it, where its checksum adds up.
bool BoardBlockAddsUp(IROMImage& chain)
{
    return BoardDataKindOf(BoardDatumKind::BoardBlock).find(chain, {}).has_value();
}

bool StoreReadsValid(IROMImage& chain)
{
    const CRefPtr<CVarnexImage> store = ReadVarnexStore(&chain, false);
    return store && store->IsValid();
}

// Takes out of the chain the board data that did not come through whole, so
// that the write carries none of it rather than a broken copy; false where
// nothing of the board's remains.
bool KeepOnlyWholeBoardData(IROMImage& chain)
{
    const bool block = BoardBlockAddsUp(chain);
    const bool store = StoreReadsValid(chain);
    if (!block && !store)
    {
        return false;
    }
    if (!block)
    {
        RemoveBoardBlocks(chain);
    }
    if (!store && chain.FindNBSIBlock() != -1)
    {
        chain.RemovePCIBlock(chain.FindNBSIBlock());
    }
    return true;
}
} // namespace

CRefPtr<IROMImage> BoardDataBehindErasedHead(std::span<const uint8_t> content)
{
    if (!HeadReadsErased(content))
    {
        return nullptr;
    }
    return WholeBoardDataInChains(content);
}

bool HoldsWholeBoardBlock(IROMImage& image)
{
    try
    {
        COffsetModeScope off(&image, false);
        return BoardBlockAddsUp(image);
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool HoldsValidVarnexStore(IROMImage& image)
{
    try
    {
        COffsetModeScope off(&image, false);
        return StoreReadsValid(image);
    }
    catch (const std::exception&)
    {
        return false;
    }
}

CRefPtr<IROMImage> WholeBoardDataInChains(std::span<const uint8_t> content)
{
    for (size_t at = 0; at < content.size(); at += pcirom::kUnit)
    {
        CRefPtr<IROMImage> chain = WholeChainAt(content, at);
        try
        {
            if (chain && KeepOnlyWholeBoardData(*chain))
            {
                return chain;
            }
        }
        catch (const std::exception&)
        {
            // A chain that cannot give up a broken datum gives none; a later
            // block may begin the rest of it.
        }
    }
    return nullptr;
}
