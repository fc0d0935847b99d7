// The Varnex block's place in the ROM chain: its layout around the 4096-byte
// boundary, a stand-alone image of the block, and appending a block to
// another image's chain.

#include "image/ROMMeldVarnexFlashImpl.h"

#include "core/Log.h"
#include "core/Range.h"
#include "core/TextHelpers.h"
#include "image/OffsetModeScope.h"
#include "image/PCIExpansionROM.h"

#include <stdexcept>
#include <utility>

namespace
{
// PCI blocks must start on a multiple of this, and image lengths in the header fields are counted
// in units of it: a 1000-byte block is (1000 + 511) / 512 = 2 units.
constexpr uint32_t kBlockAlignment = 512;
// The Varnex store must begin on a multiple of this, counted from the start of the whole image
// with the window offset added, not just within the block.
constexpr uint32_t kSectorSize = 4096;
// CreateFromBuffer is given only this many header bytes; the rest of the header is appended after
// it.
constexpr uint32_t kHeaderBytes = 32;
// The PCI data structure's offset from the block start; WriteVarnexRomHeaderFields stores it as
// the block's PCIR pointer.
constexpr uint32_t kPcirInBlock = 0x20;
// The KPDE goes at the first 16-byte boundary at or after this offset.
constexpr uint32_t kPcirEndInBlock = 0x38;
constexpr uint32_t kKpdeAlignment = 16;

// Keeps a whole image buffer and puts it back unless committed: a failed
// append must leave the target exactly as it was.
class CImageRestorePoint
{
public:
    // Keeps the part of the buffer that may have been written; the rest is
    // 0xFF.
    explicit CImageRestorePoint(IROMImage* image)
        : m_image(image), m_offsetMode(image->GetOffsetMode()), m_loadedSize(image->GetLoadedSize())
    {
        // Offset mode is off so the copy starts at buffer offset 0; the scope puts the mode back
        // when the constructor returns.
        COffsetModeScope scope(image, false);
        const uint8_t* bytes = IROMImage::ReadOnlyBuffer(image);
        m_bytes.assign(bytes, bytes + IROMImage::WrittenEnd(image));
    }
    // Runs on every way out of WriteIntoChain, including the early return for a misaligned store
    // and any exception from the write; without Commit it undoes the write.
    ~CImageRestorePoint()
    {
        if (m_committed)
        {
            return;
        }
        // The writes below address the raw buffer from offset 0, as the copy taken in the
        // constructor does; the saved mode is set again only at the end.
        m_image->SetOffsetMode(false);
        if (!m_bytes.empty())
        {
            m_image->WriteBlock(m_bytes.data(), 0, static_cast<uint32_t>(m_bytes.size()));
        }
        // What the edit wrote beyond the kept part goes back to 0xFF.
        const uint32_t writtenEnd = IROMImage::WrittenEnd(m_image);
        // Example: if 0x1000 bytes were kept and the append wrote up to 0x3000, the 0x2000 bytes
        // after the kept part are filled with 0xFF.
        if (writtenEnd > m_bytes.size())
        {
            const std::vector<uint8_t> erased(writtenEnd - m_bytes.size(), 0xFF);
            m_image->WriteBlock(erased.data(), static_cast<int32_t>(m_bytes.size()),
                                static_cast<uint32_t>(erased.size()));
        }
        // The loaded size and offset mode are restored before the KPDE flags are read again, so
        // the flags come from the restored bytes.
        m_image->SetLoadedSize(m_loadedSize);
        m_image->SetOffsetMode(m_offsetMode);
        // Letting an exception escape a destructor would end the program, so a failed flag read is
        // caught here.
        try
        {
            m_image->ReadKPDEFlags();
        }
        catch (const std::exception&)
        {
            // The bytes are back as they were; flags they cannot give stay unread.
        }
    }
    // Copying is not allowed, so no image can be restored twice by two copies of one restore
    // point.
    CImageRestorePoint(const CImageRestorePoint&) = delete;
    CImageRestorePoint& operator=(const CImageRestorePoint&) = delete;
    // Call this only once the result is accepted; after that the destructor leaves the image as it
    // is.
    void Commit() { m_committed = true; }

private:
    IROMImage* m_image;
    bool m_offsetMode;
    uint32_t m_loadedSize;
    std::vector<uint8_t> m_bytes;
    bool m_committed = false;
};

// The zeros are written at the image's loaded size, the end of what it holds, so successive
// appends lie end to end. Layout gaps are filled this way.
void AppendZeros(IROMImage* image, uint32_t count)
{
    const std::vector<uint8_t> zeros(count, 0);
    image->WriteBlock(zeros.data(), static_cast<int32_t>(image->GetLoadedSize()), count);
}

void AppendBytes(IROMImage* image, const uint8_t* bytes, uint32_t count)
{
    // Writes at the loaded size, like AppendZeros, so call order sets the byte order of a built
    // block.
    image->WriteBlock(bytes, static_cast<int32_t>(image->GetLoadedSize()), count);
}

// Bytes [offset, offset + count) of the image's buffer, which must lie in it.
std::vector<uint8_t> BufferBytes(IROMImage* image, uint64_t offset, uint64_t count)
{
    // The whole range must lie inside kImageBufferSize, not just inside the loaded part.
    if (!RangeFits(offset, count, kImageBufferSize))
    {
        throw std::out_of_range("Invalid offset");
    }
    // With offset mode off, offset counts from the start of the buffer, not from the window.
    COffsetModeScope scope(image, false);
    const uint8_t* start = IROMImage::ReadOnlyBuffer(image) + offset;
    return {start, start + count};
}
// Whether the source's chain is private. A stand-alone block image holds only
// the bytes up to its last store, not its whole rounded-up block, so its
// chain cannot be walked; its own block then tells by its mark.
bool IsPrivateSource(IROMImage* source, int32_t sourceBlock)
{
    // CheckOffsetModeChain throws runtime_error when the chain cannot be walked. A source with no
    // block (-1) then counts as not private.
    try
    {
        return source->CheckOffsetModeChain();
    }
    catch (const std::runtime_error&)
    {
        return sourceBlock != -1 && source->GetWord(sourceBlock) == pcirom::kPrivateMark;
    }
}
} // namespace

// Places each part of a block that starts at blockOffset. The PCI data structure goes at +0x20 and
// the KPDE at the next 16-byte boundary after +0x38. The Varnex store is rounded up to the next
// 4096-byte boundary, and the directory plus one object record sit just in front of it. Example:
// blockOffset 0x200 gives KPDE (0x238 + 15) & ~15 = 0x240. Returns false, with the reason logged,
// for a misaligned offset or a store past the buffer end.
bool CROMMeldVarnexFlashImpl::ComputeVarnexRomLayout(uint32_t blockOffset, VarnexRomLayout& layout,
                                                     CNBSIPCIBlock* block, CLog* log)
{
    if (log)
    {
        // The log's level is switched to detail and is not switched back here.
        log->SetLevel(LogTier::Detail);
    }
    if (blockOffset % kBlockAlignment != 0)
    {
        TraceLine(log, "Invalid starting offset of the PCI Block (" + ToHexString(blockOffset, 8) +
                           ") is not aligned to 512 bytes.");
        return false;
    }
    const uint64_t directorySize = block->GetDirectorySize();
    const uint64_t recordSize = block->GetObjectRecordSize();
    // The sums are in 64 bits, so an offset near the top of uint32 cannot wrap before the buffer
    // check below.
    const uint64_t kpde = (uint64_t{blockOffset} + kPcirEndInBlock + kKpdeAlignment - 1) &
                          ~uint64_t{kKpdeAlignment - 1};
    // The end of the KPDE, directory and one record is rounded up to a sector: a sum of 0x1234
    // gives 0x2000.
    const uint64_t varnex =
        (kpde + nbsi::kKpdeSize + directorySize + recordSize + kSectorSize - 1) / kSectorSize *
        kSectorSize;
    // The 64-bit values are narrowed to uint32 only after this check.
    if (varnex > kImageBufferSize)
    {
        TraceLine(log, "Invalid starting offset of the PCI Block (" + ToHexString(blockOffset, 8) +
                           ") leaves no room for the Varnex image.");
        return false;
    }
    layout.blockOffset = blockOffset;
    layout.pcirOffset = blockOffset + kPcirInBlock;
    layout.kpdeOffset = static_cast<uint32_t>(kpde);
    // blockOffset is a multiple of 512, so blockOffset + 0x38 is always 8 past a 16-byte boundary.
    // The KPDE therefore lands at blockOffset + 0x40 and gap1 is always 8.
    layout.gap1 = layout.kpdeOffset - (blockOffset + kPcirEndInBlock);
    layout.varnexOffset = static_cast<uint32_t>(varnex);
    // The directory sits directly before one object record, and the record directly before the
    // store.
    layout.directoryOffset = static_cast<uint32_t>(varnex - recordSize - directorySize);
    // gap2 is the zero fill between the KPDE and the directory; its size is what pushes the store
    // onto the sector boundary.
    layout.gap2 = layout.directoryOffset - (layout.kpdeOffset + nbsi::kKpdeSize);

    TraceLine(log, "Varnex Expansion ROM parameters:");
    TraceLine(log, "    PCI Block Offset  = " + ToHexString(blockOffset, 8));
    TraceLine(log, "    PCI Struct Offset = " + ToHexString(layout.pcirOffset, 8));
    TraceLine(log, "    KPDE Offset       = " + ToHexString(layout.kpdeOffset, 8));
    TraceLine(log, "    NBSI Offset       = " + ToHexString(layout.directoryOffset, 8));
    TraceLine(log, "    Varnex Offset    = " + ToHexString(layout.varnexOffset, 8));
    return true;
}

// Writes the header fields of a block laid out by ComputeVarnexRomLayout. Offsets are taken as
// absolute in the image passed, so a block built on its own gets a layout shifted to start at 0.
// The directory and PCIR pointers are stored relative to the block start. When isLast is false,
// the indicator bytes keep whatever they already hold.
void CROMMeldVarnexFlashImpl::WriteVarnexRomHeaderFields(IROMImage* image,
                                                         const VarnexRomLayout& layout,
                                                         uint32_t blockLength, bool isPrivate,
                                                         bool isLast)
{
    const auto at = [](uint32_t offset) { return static_cast<int32_t>(offset); };
    const uint32_t block = layout.blockOffset;
    image->SetWord(at(block + nbsi::kDirectoryPointer),
                   static_cast<uint16_t>(layout.directoryOffset - block));
    image->SetWord(at(block + pcirom::kPcirPointerOffset),
                   static_cast<uint16_t>(layout.pcirOffset - block));
    // The length is rounded up to whole 512-byte units, with the add done in 64 bits; the same
    // count goes into both the PCIR and the KPDE.
    const auto units =
        static_cast<uint16_t>((uint64_t{blockLength} + kBlockAlignment - 1) / kBlockAlignment);
    image->SetWord(at(layout.pcirOffset + pcirom::kPcirImageLength), units);
    image->SetWord(at(layout.kpdeOffset + pcirom::kKpdeImageLength), units);
    // A private block has the private mark in its first word and the KPDS signature in place of
    // the PCIR signature.
    if (isPrivate)
    {
        image->SetWord(at(block), pcirom::kPrivateMark);
        image->SetDword(at(layout.pcirOffset), pcirom::kKpdsSignature);
    }
    if (isLast)
    {
        image->SetByte(at(layout.pcirOffset + pcirom::kPcirIndicator), pcirom::kLastImage);
        image->SetByte(at(layout.kpdeOffset + pcirom::kKpdeIndicator), pcirom::kLastImage);
    }
}

// Builds an image that holds only a Varnex block laid out at offset 0. It returns null for a null
// block or a failed layout. The reference only decides whether the block is marked private.
CRefPtr<IROMImage> CROMMeldVarnexFlashImpl::BuildBlankVarnexRom(IROMImage* reference,
                                                                CNBSIPCIBlock* block, CLog* log)
{
    if (block == nullptr)
    {
        return nullptr;
    }
    TraceLine(log, "Calculating Varnex offsets for the blank ROM image...");
    VarnexRomLayout layout;
    if (!ComputeVarnexRomLayout(0, layout, block, log))
    {
        return nullptr;
    }
    const auto& header = block->GetHeader();
    CRefPtr<IROMImage> image = IROMImage::CreateFromBuffer(header.data(), kHeaderBytes);
    // Offset mode is off while building, so the appends and header fields use raw buffer offsets.
    COffsetModeScope scope(image.get(), false);
    AppendBytes(image.get(), header.data() + kHeaderBytes, nbsi::kHeaderSize - kHeaderBytes);
    AppendZeros(image.get(), layout.gap1);
    AppendBytes(image.get(), block->GetKPDE().data(), nbsi::kKpdeSize);
    AppendZeros(image.get(), layout.gap2);
    AppendBytes(image.get(), block->GetDirectory().data(), block->GetDirectorySize());
    // The loop stops at the first index for which GetObjectRecord returns null. Each record is
    // followed by its object data, when it has any.
    for (uint32_t index = 0; const uint8_t* record = block->GetObjectRecord(index); ++index)
    {
        AppendBytes(image.get(), record, block->GetObjectRecordSize());
        const std::vector<uint8_t>& data = block->GetObjectData(index);
        if (!data.empty())
        {
            AppendBytes(image.get(), data.data(), static_cast<uint32_t>(data.size()));
        }
    }
    // An empty reference has no chain, and nothing of it is private.
    const bool isPrivate = reference != nullptr && reference->GetLoadedSize() != 0 &&
                           reference->CheckOffsetModeChain();
    // The length written is the loaded size after every append. The block is not marked last;
    // BuildAppendedBlock sets that when it is appended.
    WriteVarnexRomHeaderFields(image.get(), layout, image->GetLoadedSize(), isPrivate, false);
    return image;
}

// Appends the source's Varnex block to the target's PCI ROM chain and returns the target. It
// returns null, with the reason logged, when a layout fails or the store ends up misaligned. Both
// layouts use the source block's directory and record sizes. A source block that is not laid out
// for its place is rebuilt and passed through this method again.
CRefPtr<IROMImage> CROMMeldVarnexFlashImpl::AppendVarnexToRomChain(IROMImage* target,
                                                                   IROMImage* source, CLog* log)
{
    if (log)
    {
        log->SetLevel(LogTier::Detail);
    }
    // Both images go back to the offset modes they came in.
    COffsetModeScope targetMode(target, target->GetOffsetMode());
    COffsetModeScope sourceMode(source, source->GetOffsetMode());

    const AppendSource from = FindAppendSource(source);
    const AppendTarget to = FindAppendTarget(target, source, from.block);
    CNBSIPCIBlockVarnex block = ReadSourceBlock(source);
    VarnexRomLayout targetLayout;
    VarnexRomLayout sourceLayout;
    TraceLine(log, "Calculating Varnex offsets for the existing ROM image...");
    // A to.block of -1 means the target gives no place for a new block; the method fails before
    // anything is written.
    if (to.block == -1 || !ComputeVarnexRomLayout(static_cast<uint32_t>(to.block + to.window),
                                                  targetLayout, &block, log))
    {
        return FailMerge(log, "Invalid image offsets for the existing Varnex image.");
    }
    TraceLine(log, "Calculating Varnex offsets for the input ROM image...");
    if (from.block == -1 || !ComputeVarnexRomLayout(static_cast<uint32_t>(from.block) + from.window,
                                                    sourceLayout, &block, log))
    {
        return FailMerge(log, "Invalid image offsets for the new Varnex image.");
    }
    // A block moved away from the place it was laid out for is rebuilt at offset 0 and appended in
    // a fresh call.
    if (!IsLaidOutForItsPlace(source, sourceLayout))
    {
        return AppendLaidOutAfresh(target, source, block, log);
    }
    // BuildAppendedBlock copies sourceLength minus the directory's offset in the block, so this
    // check keeps that count from wrapping below zero.
    if (sourceLayout.directoryOffset - sourceLayout.blockOffset > from.length)
    {
        return FailMerge(log, "Invalid image offsets for the new Varnex image.");
    }
    CRefPtr<IROMImage> added =
        BuildAppendedBlock(source, sourceLayout, from.length, targetLayout, to.isPrivate, log);
    // The append block is built first, so the target is untouched until WriteIntoChain starts
    // writing.
    return WriteIntoChain(target, added.get(), targetLayout, to.window, log);
}

CROMMeldVarnexFlashImpl::AppendSource CROMMeldVarnexFlashImpl::FindAppendSource(IROMImage* source)
{
    AppendSource from;
    from.block = source->FindNBSIBlock();
    // When the source has no NBSI block, both block (-1) and length (0) mark it missing.
    from.length = from.block == -1 ? 0 : source->GetPCIBlockLength(from.block);
    from.window = source->GetWindowOffset();
    return from;
}

// The place of the new block in the target's chain, and whether that chain is
// private; an empty target takes the source's kind of chain.
CROMMeldVarnexFlashImpl::AppendTarget
CROMMeldVarnexFlashImpl::FindAppendTarget(IROMImage* target, IROMImage* source, int32_t sourceBlock)
{
    AppendTarget to;
    to.window = target->GetWindowOffset();
    if (target->GetLoadedSize() == 0)
    {
        to.isPrivate = IsPrivateSource(source, sourceBlock);
    }
    else
    {
        to.block = target->GetOffsetNewPCIBlock();
        to.isPrivate = target->CheckOffsetModeChain();
    }
    return to;
}

// The Varnex store must be present and non-empty, while the backup store may be empty.
CNBSIPCIBlockVarnex CROMMeldVarnexFlashImpl::ReadSourceBlock(IROMImage* source)
{
    std::vector<uint8_t> store = ReadVarnexObjectBytes(source, nbsi::kTypeVarnexImage);
    if (store.empty())
    {
        throw std::runtime_error("Varnex Image size is zero");
    }
    return CNBSIPCIBlockVarnex(std::move(store),
                               ReadVarnexObjectBytes(source, nbsi::kTypeVarnexBackup));
}

// Always returns null, so callers can return its result directly.
CRefPtr<IROMImage> CROMMeldVarnexFlashImpl::FailMerge(CLog* log, const char* what)
{
    TraceLine(log, what);
    TraceLine(log, "Merge failed.");
    return nullptr;
}

// The source's bytes from its directory to its block end are copied as they
// are, so its directory must sit where the layout puts it.
bool CROMMeldVarnexFlashImpl::IsLaidOutForItsPlace(IROMImage* source,
                                                   const VarnexRomLayout& sourceLayout)
{
    // Compares the directory pointer stored in the source block with the place the layout gives
    // the directory. This is the same field WriteVarnexRomHeaderFields writes.
    const uint64_t sourceStart = sourceLayout.blockOffset;
    const uint64_t directoryInBlock = sourceLayout.directoryOffset - sourceStart;
    const std::vector<uint8_t> pointer =
        BufferBytes(source, sourceStart + nbsi::kDirectoryPointer, 2);
    // The pointer is little-endian: bytes 0x60, 0x0F give 0x0F60.
    const uint32_t storedDirectory = pointer[0] | static_cast<uint32_t>(pointer[1]) << 8;
    return storedDirectory == directoryInBlock;
}

// A block that sits elsewhere than it was laid out for (moved with the blocks
// in front of it) still holds its objects: they are laid out afresh, and that
// block is the one appended.
CRefPtr<IROMImage> CROMMeldVarnexFlashImpl::AppendLaidOutAfresh(IROMImage* target,
                                                                IROMImage* source,
                                                                CNBSIPCIBlockVarnex& block,
                                                                CLog* log)
{
    TraceLine(log, "The Varnex block is not laid out for its place; its objects are laid out "
                   "afresh.");
    // The source is passed as the reference, so the rebuilt block's private marking follows the
    // source's chain.
    CRefPtr<IROMImage> laidOut = BuildBlankVarnexRom(source, &block, log);
    if (!laidOut)
    {
        return FailMerge(log, "Invalid image offsets for the new Varnex image.");
    }
    // The fresh block sits where it was laid out for: no further round.
    return AppendVarnexToRomChain(target, laidOut.get(), log);
}

// The new block: the source's header, PCI data structure and KPDE, the
// target's gap, then the source's directory, records and stores, with its
// header fields set for the target's place.
CRefPtr<IROMImage> CROMMeldVarnexFlashImpl::BuildAppendedBlock(IROMImage* source,
                                                               const VarnexRomLayout& sourceLayout,
                                                               uint32_t sourceLength,
                                                               const VarnexRomLayout& targetLayout,
                                                               bool isPrivate, CLog* log)
{
    // head runs from the source block's start to the end of its KPDE.
    const uint64_t sourceStart = sourceLayout.blockOffset;
    const uint64_t directoryInBlock = sourceLayout.directoryOffset - sourceStart;
    const std::vector<uint8_t> head =
        BufferBytes(source, sourceStart, sourceLayout.kpdeOffset + nbsi::kKpdeSize - sourceStart);
    CRefPtr<IROMImage> added =
        IROMImage::CreateFromBuffer(head.data(), static_cast<uint32_t>(head.size()));
    COffsetModeScope addedMode(added.get(), false);
    // The target's gap2 is used, not the source's, so the directory lands where the target layout
    // expects it.
    AppendZeros(added.get(), targetLayout.gap2);
    // tail is the source's directory, records and stores, up to the source block's length.
    const std::vector<uint8_t> tail =
        BufferBytes(source, sourceLayout.directoryOffset, sourceLength - directoryInBlock);
    AppendBytes(added.get(), tail.data(), static_cast<uint32_t>(tail.size()));
    const uint32_t addedLength = added->GetLoadedSize();
    TraceLine(log, "Final PCI expansion ROM size is " + std::to_string(addedLength) + " bytes.");

    // The built image starts at the block's start, so the target layout is shifted back to 0
    // before its fields are written.
    VarnexRomLayout relative = targetLayout;
    relative.blockOffset = 0;
    relative.pcirOffset -= targetLayout.blockOffset;
    relative.kpdeOffset -= targetLayout.blockOffset;
    relative.directoryOffset -= targetLayout.blockOffset;
    relative.varnexOffset -= targetLayout.blockOffset;
    // The appended block is marked last because it ends the chain.
    WriteVarnexRomHeaderFields(added.get(), relative, addedLength, isPrivate, true);
    return added;
}

// Writes the block at the target's place; the target is put back unless its
// Varnex store then begins on a sector boundary.
CRefPtr<IROMImage> CROMMeldVarnexFlashImpl::WriteIntoChain(IROMImage* target, IROMImage* added,
                                                           const VarnexRomLayout& targetLayout,
                                                           uint32_t targetWindow, CLog* log)
{
    const uint32_t addedLength = added->GetLoadedSize();
    // The restore point is taken before any write, so every failure path below leaves the target
    // as it was.
    CImageRestorePoint restorePoint(target);
    TraceLine(log, "Appending Varnex to the PCI ROM chain...");
    // A block offset of 0 means the target was empty: the block is written straight into the
    // buffer instead of through AddPCIBlock.
    if (targetLayout.blockOffset == 0)
    {
        COffsetModeScope scope(target, false);
        target->WriteBlock(IROMImage::ReadOnlyBuffer(added), 0, addedLength);
    }
    else
    {
        target->AddPCIBlock(IROMImage::ReadOnlyBuffer(added), addedLength, false);
    }
    const int32_t varnex = target->FindNBSIObject(nbsi::kTypeVarnexImage);
    // Example: a store at 0x3000 with window 0x1000 gives 0x4000, a multiple of 4096, which is
    // accepted.
    const uint64_t absolute = UnsignedOffset(varnex) + targetWindow;
    TraceLine(log, "Final Varnex Offset = " + ToHexString(static_cast<uint32_t>(varnex), 8) + " (" +
                       ToHexString(static_cast<uint32_t>(absolute), 8) + ")");
    // On either failure the restore point is not committed, so its destructor undoes the write.
    if (varnex == -1 || absolute % kSectorSize != 0)
    {
        TraceLine(log, "Error: Varnex image is not sector aligned");
        return nullptr;
    }
    restorePoint.Commit();
    return target;
}

// Returns an empty vector when the object is missing. The read uses whatever offset mode the image
// is in.
std::vector<uint8_t> ReadVarnexObjectBytes(IROMImage* image, uint16_t type)
{
    const int32_t data = image->FindNBSIObject(type);
    const uint32_t length = data == -1 ? 0 : image->GetNBSIObjectLength(type);
    std::vector<uint8_t> bytes(length);
    if (length != 0)
    {
        image->ReadBlock(bytes.data(), data, length);
    }
    return bytes;
}

// Returns null when the chosen store is missing or empty.
CRefPtr<CVarnexImage> ReadVarnexStore(IROMImage* image, bool backup)
{
    const std::vector<uint8_t> bytes =
        ReadVarnexObjectBytes(image, backup ? nbsi::kTypeVarnexBackup : nbsi::kTypeVarnexImage);
    if (bytes.empty())
    {
        return nullptr;
    }
    return CRefPtr<CVarnexImage>(new CVarnexImage(bytes));
}
