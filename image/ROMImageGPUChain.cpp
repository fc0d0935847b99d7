// GPU image: the PCI expansion-ROM block chain: structure lookups, the
// effective-length rule, walks, ROM size, checksums, cached KPDE flags and the
// block listing.

#include "core/Exceptions.h"
#include "core/Range.h"
#include "core/TextHelpers.h"
#include "image/OffsetModeScope.h"
#include "image/PCIExpansionROM.h"
#include "image/ROMImageGPUImpl.h"

#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>

using namespace pcirom;

namespace
{
// The three words accepted as the first two bytes of a block; both the image signature check and
// the step to a next block require one of them.
bool IsBlockMark(uint16_t word)
{
    return word == kPublicMark || word == kPrivateMark || word == kAlternateMark;
}

// Any of the three structure signatures counts as a PCI data structure for lookups. IsPCIROM alone
// narrows this to the first one.
bool IsPcirSignature(uint32_t signature)
{
    return signature == kPcirSignature || signature == kKpdsSignature ||
           signature == kRgisSignature;
}

// An offset computed in 64 bits as an image offset; -1 when it cannot be one.
int32_t ToImageOffset(uint64_t offset)
{
    // Walks add block lengths in 64 bits, so a sum past the int32 range turns into -1, which
    // callers treat like a missing structure.
    return offset <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
               ? static_cast<int32_t>(offset)
               : -1;
}

// The two names of a code type: longName for GetCodeTypeName, dumpName for the block listing. A
// null dumpName makes the listing print the raw code instead.
struct CodeTypeNames
{
    const char* longName;
    const char* dumpName;
};

// The four signature characters of a structure.
std::string SignatureText(IROMImage* image, int32_t at)
{
    std::string text;
    for (int32_t i = 0; i < 4; ++i)
    {
        text.push_back(static_cast<char>(image->GetByte(at + i)));
    }
    return text;
}

CodeTypeNames NamesOf(uint8_t codeType)
{
    switch (codeType)
    {
    case kCodeX86:
        return {"x86, PC-AT", "x86"};
    case kCodeOpenFirmware:
        return {"Open Firmware", "Open Firmware"};
    case kCodeHpPaRisc:
        return {"HP PA RISC", "HP PA RISC"};
    case kCodeEfi:
        return {"EFI", "EFI"};
    case kCodeNbsi:
        return {"Korvan NBSI", "NBSI"};
    case kCodeX86Extension:
        return {"Korvan x86 Extension", "Extended"};
    // Any code type not listed above, including kCodeNone, falls here.
    default:
        return {"Unavailable (Unknown)", nullptr};
    }
}
} // namespace

// ---- structure lookups ---------------------------------------------------

int32_t CROMImageGPUImpl::FindPCIR(int32_t block)
{
    // The block's header must fit inside the view before its pointer word is read. The pointer
    // counts from the block's start: a block at 0x1000 with pointer 0x1C puts the structure at
    // 0x101C.
    const uint32_t limit = ViewLimit();
    if (!RangeFits(UnsignedOffset(block), kMinimumHeaderSize, limit))
    {
        return -1;
    }
    const uint64_t pcir = UnsignedOffset(block) + GetWord(block + kPcirPointerOffset);
    if (!RangeFits(pcir, kPcirSize, limit))
    {
        return -1;
    }
    const auto offset = static_cast<int32_t>(pcir);
    // Returns -1 when the bytes at the pointer carry none of the accepted signatures, so a stray
    // pointer is not followed.
    return IsPcirSignature(GetDword(offset)) ? offset : -1;
}

uint32_t CROMImageGPUImpl::GetPCIBlockLength(int32_t block)
{
    const int32_t pcir = FindPCIR(block);
    // The image-length word counts kUnit-sized units. A result of 0 means no structure, and
    // callers treat it as a broken chain.
    return pcir == -1 ? 0 : uint32_t{GetWord(pcir + kPcirImageLength)} * kUnit;
}

int32_t CROMImageGPUImpl::FindKPDEForPCIR(int32_t pcir)
{
    // The extension starts on the first 16-byte boundary after the structure.
    const uint64_t end = UnsignedOffset(pcir) + GetWord(pcir + kPcirStructureLength);
    // Rounds up to a multiple of 16. A structure at 0x1C with length 0x18 ends at 0x34, so the
    // extension is looked for at 0x40.
    const uint64_t kpde = (end + 15) & ~uint64_t{15};
    if (!RangeFits(kpde, 12, ViewLimit()))
    {
        return -1;
    }
    const auto offset = static_cast<int32_t>(kpde);
    return GetDword(offset) == kKpdeSignature ? offset : -1;
}

int32_t CROMImageGPUImpl::FindKPDE(int32_t block)
{
    const int32_t pcir = FindPCIR(block);
    return pcir == -1 ? -1 : FindKPDEForPCIR(pcir);
}

// Returns the extension's own structure-length word, or 0 when there is none. Callers compare it
// against 11 (indicator byte present) and 12 (flags byte present).
uint32_t CROMImageGPUImpl::GetKPDELength(int32_t kpde)
{
    if (kpde == -1 || !RangeFits(UnsignedOffset(kpde), 8, ViewLimit()) ||
        GetDword(kpde) != kKpdeSignature)
    {
        return 0;
    }
    return GetWord(kpde + kKpdeStructureLength);
}

uint32_t CROMImageGPUImpl::GetKPDEImageLength(int32_t block)
{
    const int32_t kpde = FindKPDE(block);
    return kpde == -1 ? 0 : uint32_t{GetWord(kpde + kKpdeImageLength)} * kUnit;
}

// Offsets into the first block's extension only; -1 when that block has none.
int32_t CROMImageGPUImpl::GetKPDESubsystemVendorIDOffset()
{
    const int32_t kpde = FindKPDE(0);
    return kpde == -1 ? -1 : kpde + static_cast<int32_t>(kKpdeSubsystemVendorId);
}

int32_t CROMImageGPUImpl::GetKPDESubsystemDeviceIDOffset()
{
    const int32_t kpde = FindKPDE(0);
    return kpde == -1 ? -1 : kpde + static_cast<int32_t>(kKpdeSubsystemDeviceId);
}

bool CROMImageGPUImpl::HasPCIR()
{
    return FindPCIR(0) != -1;
}

// The flags byte is read only when the structure is long enough to hold it. Otherwise the result
// is 0, which sets no flag.
uint8_t CROMImageGPUImpl::GetKPDEFlags(int32_t block)
{
    const int32_t kpde = FindKPDE(block);
    if (kpde == -1 || GetKPDELength(kpde) < 12)
    {
        return 0;
    }
    return GetByte(kpde + kKpdeFlags);
}

// In-out: the caller passes the PCIR length and indicator, and this narrows them by the extension.
// Extensions above version 101 leave both unchanged. Example: PCIR 0x40 units, extension image
// length 0x20, structure length 10 gives length 0x20 units and clears the last-image bit, so a
// walk goes on into the rest of the block.
void CROMImageGPUImpl::GetSubImageLength(int32_t pcir, uint32_t& length, uint8_t& indicator)
{
    const int32_t kpde = FindKPDEForPCIR(pcir);
    if (kpde == -1 || GetWord(kpde + kKpdeVersion) > kKpdeVersion101)
    {
        return;
    }
    const uint32_t pcirLength = length;
    const uint32_t subImageLength = uint32_t{GetWord(kpde + kKpdeImageLength)} * kUnit;
    if (subImageLength != 0)
    {
        length = subImageLength;
    }
    if (GetWord(kpde + kKpdeStructureLength) >= 11)
    {
        indicator = GetByte(kpde + kKpdeIndicator);
    }
    else if (length < pcirLength)
    {
        // More images follow inside this block's PCIR length.
        indicator &= static_cast<uint8_t>(~kLastImage);
    }
}

// The reverse of GetSubImageLength, with the same version limit. The length is stored as whole
// units; a remainder below one unit is dropped.
void CROMImageGPUImpl::SetSubImageLength(int32_t pcir, uint32_t length, uint8_t indicator)
{
    const int32_t kpde = FindKPDEForPCIR(pcir);
    if (kpde == -1 || GetWord(kpde + kKpdeVersion) > kKpdeVersion101)
    {
        return;
    }
    SetWord(kpde + kKpdeImageLength, static_cast<uint16_t>(length / kUnit));
    if (GetWord(kpde + kKpdeStructureLength) >= 11)
    {
        SetByte(kpde + kKpdeIndicator, indicator);
    }
}

// The length and indicator a walk steps by: the PCIR values narrowed by the extension. The block
// argument is not used.
void CROMImageGPUImpl::EffectiveLength(int32_t, int32_t pcir, uint32_t& length, uint8_t& indicator)
{
    length = uint32_t{GetWord(pcir + kPcirImageLength)} * kUnit;
    indicator = GetByte(pcir + kPcirIndicator);
    GetSubImageLength(pcir, length, indicator);
}

// ---- validity and kind ---------------------------------------------------

bool CROMImageGPUImpl::HasValidSignature()
{
    // At least two bytes must be in view before the mark word is read.
    return ViewLimit() >= 2 && IsBlockMark(GetWord(0));
}

bool CROMImageGPUImpl::IsValid()
{
    return HasValidSignature() && HasPCIR();
}

bool CROMImageGPUImpl::IsPCIROM()
{
    // Offset mode is forced on only for this check; the scope restores the caller's mode on
    // return.
    COffsetModeScope scope(this, true);
    const uint16_t mark = ViewLimit() >= 2 ? GetWord(0) : 0;
    const int32_t pcir = FindPCIR(0);
    // A vendor word of 0xFFFF is refused, so a block whose structure reads as all ones does not
    // pass.
    return mark == kPublicMark && pcir != -1 && GetDword(pcir) == kPcirSignature &&
           GetWord(pcir + kPcirVendorId) != 0xFFFF;
}

bool CROMImageGPUImpl::IsErased()
{
    const uint32_t size = ViewLimit();
    if (size <= 128)
    {
        throw std::runtime_error("Not enough of image read to determine if EEPROM is erased");
    }
    // Seven probes, among them the middle and the last byte in view. Probe 0x80 needs at least 129
    // bytes, hence the throw for 128 or fewer.
    const uint32_t probes[] = {0, 1, 0x18, 0x19, 0x80, size / 2, size - 1};
    for (uint32_t probe : probes)
    {
        if (GetByte(static_cast<int32_t>(probe)) != 0xFF)
        {
            return false;
        }
    }
    return true;
}

uint8_t CROMImageGPUImpl::GetFirstCodeType()
{
    if (!IsValid())
    {
        return kCodeNone;
    }
    // Valid implies FindPCIR(0) succeeded, so the offset is not -1 here.
    return GetByte(FindPCIR(0) + kPcirCodeType);
}

std::string CROMImageGPUImpl::GetCodeTypeName()
{
    return NamesOf(GetFirstCodeType()).longName;
}

std::string CROMImageGPUImpl::GetTypeName()
{
    // May throw through IsErased when too little of the image is in view.
    return IsErased() ? "Erased" : GetCodeTypeName();
}

// ---- walking and searching -----------------------------------------------

int32_t CROMImageGPUImpl::NextPCIBlock(int32_t block)
{
    const int32_t pcir = FindPCIR(block);
    if (pcir == -1)
    {
        return -1;
    }
    // Unlike EffectiveLength, this reads the extension regardless of its version, as noted below.
    uint32_t units = GetWord(pcir + kPcirImageLength);
    uint8_t indicator = GetByte(pcir + kPcirIndicator);
    const int32_t kpde = FindKPDEForPCIR(pcir);
    if (kpde != -1)
    {
        // This step reads the extension whatever its version.
        const uint16_t structureLength = GetWord(kpde + kKpdeStructureLength);
        if (structureLength >= 11)
        {
            indicator = GetByte(kpde + kKpdeIndicator);
        }
        const uint16_t subUnits = GetWord(kpde + kKpdeImageLength);
        if (subUnits != 0)
        {
            // An extension without an indicator byte that gives a shorter sub-image means more
            // images follow inside this block. Example: PCIR 0x40 units, extension 0x20 units.
            if (structureLength < 11 && units > subUnits)
            {
                indicator &= static_cast<uint8_t>(~kLastImage);
            }
            units = subUnits;
        }
    }
    // A zero length would make the next block the same block, so the walk ends there.
    if ((indicator & kLastImage) != 0 || units == 0)
    {
        return -1;
    }
    const int32_t next = ToImageOffset(UnsignedOffset(block) + uint64_t{units} * kUnit);
    // The next block must carry both a data structure and a block mark, else the chain ends.
    if (next == -1 || FindPCIR(next) == -1 || !IsBlockMark(GetWord(next)))
    {
        return -1;
    }
    return next;
}

// Walks from start by effective lengths and returns the first block whose PCIR code type matches.
// It returns -1 when the chain ends cleanly without a match. It throws when a step runs past the
// view or the walk exceeds kMaxChainBlocks. kCodeNone matches the start itself without any check.
int32_t CROMImageGPUImpl::FindPCIBlockByCodeType(uint8_t codeType, int32_t start)
{
    if (codeType == kCodeNone)
    {
        return start;
    }
    const char* const corrupted = "PCI Block chain corrupted - PCI block search failed";
    uint64_t offset = UnsignedOffset(start);
    for (uint32_t step = 0; step < kMaxChainBlocks; ++step)
    {
        const int32_t block = ToImageOffset(offset);
        const int32_t pcir = block == -1 ? -1 : FindPCIR(block);
        if (pcir == -1)
        {
            return -1;
        }
        uint32_t length = GetPCIBlockLength(block);
        if (length == 0)
        {
            return -1;
        }
        uint8_t indicator = GetByte(pcir + kPcirIndicator);
        // The code type is checked before stepping, so the start block itself can be the match.
        if (GetByte(pcir + kPcirCodeType) == codeType)
        {
            return block;
        }
        // The length used to step is the effective one; it can be shorter than the PCIR length
        // read above.
        GetSubImageLength(pcir, length, indicator);
        offset += length;
        if ((indicator & kLastImage) != 0)
        {
            return -1;
        }
        if (offset >= ViewLimit())
        {
            throw std::runtime_error(corrupted);
        }
    }
    throw std::runtime_error(corrupted);
}

int32_t CROMImageGPUImpl::FindNthPCIBlock(uint8_t codeType, uint32_t n)
{
    int32_t from = 0;
    int32_t found = -1;
    // A 64-bit counter, so that n at the uint32 maximum still ends the loop. n = 0 gives the first
    // match.
    for (uint64_t i = 0; i <= n; ++i)
    {
        found = FindPCIBlockByCodeType(codeType, from);
        if (found == -1)
        {
            break;
        }
        // The next search starts after the found block. The extension's image length is used when
        // nonzero, otherwise the PCIR length.
        uint32_t step = GetKPDEImageLength(found);
        if (step == 0)
        {
            step = GetPCIBlockLength(found);
        }
        from = step == 0 ? -1 : ToImageOffset(UnsignedOffset(found) + step);
    }
    return found;
}

// The offset of the block's last byte, which is where FixPCIBlockChecksum stores the checksum.
int32_t CROMImageGPUImpl::GetPCIBlockEnd(int32_t block)
{
    const int32_t pcir = FindPCIR(block);
    if (pcir == -1)
    {
        return -1;
    }
    uint32_t length = GetPCIBlockLength(block);
    if (length == 0)
    {
        return -1;
    }
    if (GetByte(pcir + kPcirCodeType) == kCodeX86)
    {
        // For x86 blocks the sub-image length comes from the first block's extension, whichever
        // block was asked for.
        const uint32_t firstSubImage = GetKPDEImageLength(0);
        if (firstSubImage != 0)
        {
            length = firstSubImage;
        }
    }
    return ToImageOffset(UnsignedOffset(block) + length - 1);
}

// Walks the whole chain from offset 0 and returns whether any block's extension has the private
// flag set. Each failure throws. The first message depends on the current offset mode. Running
// past the view or past kMaxChainBlocks without a last-image indicator also throws.
bool CROMImageGPUImpl::CheckOffsetModeChain()
{
    bool hasPrivate = false;
    uint64_t offset = 0;
    for (uint32_t step = 0; step < kMaxChainBlocks; ++step)
    {
        const int32_t block = ToImageOffset(offset);
        const int32_t pcir = block == -1 ? -1 : FindPCIR(block);
        if (pcir == -1)
        {
            throw std::runtime_error(GetOffsetMode() ? "PCI Block corrupted 1.OffsetMode is true"
                                                     : "OffsetMode is false.");
        }
        if (GetPCIBlockLength(block) == 0)
        {
            throw std::runtime_error("PCI Block corrupted 2");
        }
        uint32_t length = 0;
        uint8_t indicator = 0;
        EffectiveLength(block, pcir, length, indicator);
        // GetKPDEFlags gives 0 for blocks without a long enough extension, so those never set the
        // result.
        hasPrivate |= (GetKPDEFlags(block) & kFlagPrivate) != 0;
        if ((indicator & kLastImage) != 0)
        {
            return hasPrivate;
        }
        offset += length;
        if (offset >= ViewLimit())
        {
            break;
        }
    }
    throw std::runtime_error("PCI block chain corrupted");
}

std::optional<EfiBlockHeader> CROMImageGPUImpl::EfiHeaderAt(int32_t block)
{
    namespace efi = efiheader;
    // The fixed header must fit in view and carry its signature; otherwise there is no header.
    if (!RangeFits(UnsignedOffset(block), efi::kSize, ViewLimit()) ||
        GetDword(block + efi::kSignatureOffset) != efi::kSignature)
    {
        return std::nullopt;
    }
    return EfiBlockHeader{.subsystem = GetWord(block + efi::kSubsystemOffset),
                          .machineType = GetWord(block + efi::kMachineTypeOffset),
                          .compressionType = GetWord(block + efi::kCompressionTypeOffset),
                          .imageOffset = GetWord(block + efi::kImageOffsetOffset)};
}

std::optional<EfiBlockHeader> CROMImageGPUImpl::GetEfiBlockHeader()
{
    // The search runs in offset mode, and the caller's mode is restored on return.
    COffsetModeScope scope(this, true);
    const int32_t block = FindPCIBlockByCodeType(kCodeEfi, 0);
    return block == -1 ? std::nullopt : EfiHeaderAt(block);
}

// Copies the code of the first block of the given type into payload. It returns false, with
// payload left empty, when no such block exists or the range does not fit the view.
bool CROMImageGPUImpl::ReadPCIBlockPayload(std::vector<uint8_t>& payload, uint8_t codeType)
{
    payload.clear();
    const int32_t block = FindPCIBlockByCodeType(codeType, 0);
    const int32_t pcir = block == -1 ? -1 : FindPCIR(block);
    if (pcir == -1)
    {
        return false;
    }
    const int32_t kpde = FindKPDEForPCIR(pcir);
    // The code starts after the extension when there is one (using its structure length), else
    // after the PCIR structure.
    uint64_t start = kpde != -1 ? UnsignedOffset(kpde) + GetKPDELength(kpde)
                                : UnsignedOffset(pcir) + GetWord(pcir + kPcirStructureLength);
    if (codeType == kCodeEfi)
    {
        // A block with an EFI header says itself where its driver starts.
        if (const std::optional<EfiBlockHeader> header = EfiHeaderAt(block))
        {
            start = UnsignedOffset(block) + header->imageOffset;
        }
    }
    const uint64_t end = UnsignedOffset(block) + GetPCIBlockLength(block);
    // A start past the block's end, for example from a large EFI image offset, yields no payload
    // rather than a reversed range.
    if (start > end || !RangeFits(start, end - start, ViewLimit()))
    {
        return false;
    }
    // Offsets here count from the view, so the window offset is added to reach the matching bytes
    // in the buffer.
    const uint8_t* view = BufferStart() + GetWindowOffset();
    payload.assign(view + start, view + end);
    return true;
}

// ---- indicators ----------------------------------------------------------

bool CROMImageGPUImpl::GetPCIRIndicator(uint8_t& indicator, int32_t block)
{
    const int32_t pcir = FindPCIR(block);
    if (pcir == -1)
    {
        return false;
    }
    indicator = GetByte(pcir + kPcirIndicator);
    return true;
}

int32_t CROMImageGPUImpl::KPDEIndicatorOffset(int32_t block)
{
    const int32_t kpde = FindKPDE(block);
    // An extension shorter than 11 bytes has no indicator byte, so there is nothing to read or
    // change.
    if (kpde == -1 || GetKPDELength(kpde) < 11)
    {
        return -1;
    }
    return kpde + static_cast<int32_t>(kKpdeIndicator);
}

bool CROMImageGPUImpl::GetKPDEIndicator(uint8_t& indicator, int32_t block)
{
    const int32_t at = KPDEIndicatorOffset(block);
    if (at == -1)
    {
        return false;
    }
    indicator = GetByte(at);
    return true;
}

// Sets or clears bits in one byte. An offset of -1 writes nothing and returns false, so the
// callers pass a failed lookup straight through.
bool CROMImageGPUImpl::SetIndicatorBits(int32_t at, uint8_t bits, bool set)
{
    if (at == -1)
    {
        return false;
    }
    const uint8_t value = GetByte(at);
    SetByte(at, set ? static_cast<uint8_t>(value | bits) : static_cast<uint8_t>(value & ~bits));
    return true;
}

bool CROMImageGPUImpl::SetPCIRLastImage(int32_t block, uint8_t extraBits)
{
    const int32_t pcir = FindPCIR(block);
    // The last-image bit is always included alongside the caller's extra bits.
    return SetIndicatorBits(pcir == -1 ? -1 : pcir + static_cast<int32_t>(kPcirIndicator),
                            kLastImage | extraBits, true);
}

bool CROMImageGPUImpl::ClearPCIRLastImage(int32_t block, uint8_t extraBits)
{
    const int32_t pcir = FindPCIR(block);
    return SetIndicatorBits(pcir == -1 ? -1 : pcir + static_cast<int32_t>(kPcirIndicator),
                            kLastImage | extraBits, false);
}

bool CROMImageGPUImpl::SetKPDELastImage(int32_t block, uint8_t extraBits)
{
    return SetIndicatorBits(KPDEIndicatorOffset(block), kLastImage | extraBits, true);
}

bool CROMImageGPUImpl::ClearKPDELastImage(int32_t block, uint8_t extraBits)
{
    return SetIndicatorBits(KPDEIndicatorOffset(block), kLastImage | extraBits, false);
}

// ---- sizes ---------------------------------------------------------------

uint32_t CROMImageGPUImpl::GetROMSize()
{
    // The size is the largest of three values: the first block's PCIR length, for x86 code the
    // header's init-size byte and a trailing configuration block, and the sum of effective lengths
    // along the chain.
    uint64_t size = 0;
    bool savedMode = false;
    {
        COffsetModeScope scope(this, true);
        // The caller's mode is kept so the window offset can be added after the scope ends.
        savedMode = scope.SavedMode();
        const uint32_t limit = ViewLimit();
        const int32_t firstPcir = FindPCIR(0);
        if (IsValid() && firstPcir != -1)
        {
            size = GetPCIBlockLength(0);
            if (GetByte(firstPcir + kPcirCodeType) == kCodeX86)
            {
                size = std::max<uint64_t>(size, uint64_t{GetByte(kInitSizeOffset)} * kUnit);
                // Bytes 0x34 to 0x37 must be in view. Bit 7 of 0x34 says the word at 0x36 points
                // to a configuration block.
                if (limit >= 0x38 && (GetByte(0x34) & 0x80) != 0)
                {
                    // The display configuration block may lie behind the code.
                    const uint32_t configuration = GetWord(0x36);
                    if (configuration > size && uint64_t{configuration} + 2 < limit)
                    {
                        const uint64_t end =
                            configuration +
                            uint64_t{GetByte(static_cast<int32_t>(configuration + 1))} * 128;
                        // The end is rounded up to 1024. A block at 0xF000 whose second byte is 4
                        // ends at 0xF200, giving a size of 0xF400.
                        size = (end + 1023) & ~uint64_t{1023};
                    }
                }
            }
            uint64_t sum = 0;
            for (uint32_t step = 0; step < kMaxChainBlocks; ++step)
            {
                const int32_t block = ToImageOffset(sum);
                const int32_t pcir = block == -1 ? -1 : FindPCIR(block);
                if (pcir == -1)
                {
                    break;
                }
                uint32_t length = 0;
                uint8_t indicator = 0;
                EffectiveLength(block, pcir, length, indicator);
                if (GetPCIBlockLength(block) == 0)
                {
                    // An empty block cannot say where the next one starts. A
                    // block the chain leads to, or a first block that says
                    // more follow it, would size the image without them and
                    // cut off what follows.
                    if (step != 0 || (indicator & kLastImage) == 0)
                    {
                        throw std::runtime_error("PCI Block corrupted - size mismatch");
                    }
                    break;
                }
                sum += length;
                if ((indicator & kLastImage) != 0)
                {
                    break;
                }
                if (sum >= limit)
                {
                    throw std::runtime_error("PCI Block corrupted - size mismatch");
                }
            }
            size = std::max(size, sum);
        }
    }
    // Runs after the scope has restored the caller's mode, so ViewLimit below is taken in that
    // mode too.
    if (!savedMode && HasCompleteIFR())
    {
        size += m_windowOffset;
    }
    // A size larger than what is in view gives 0 rather than a size that cannot be read.
    return size > ViewLimit() ? 0 : static_cast<uint32_t>(size);
}

namespace
{
uint8_t SizeInUnitsByte(uint32_t size)
{
    // Throws when the size needs more units than the one-byte header field holds; a remainder
    // below one unit is dropped.
    if (size / kUnit > 0xFF)
    {
        throw std::domain_error("ROM size does not fit the image header: " + std::to_string(size));
    }
    return static_cast<uint8_t>(size / kUnit);
}

uint16_t SizeInUnitsWord(uint32_t size)
{
    if (size / kUnit > 0xFFFF)
    {
        throw std::domain_error("ROM size does not fit the PCI data structure: " +
                                std::to_string(size));
    }
    return static_cast<uint16_t>(size / kUnit);
}
} // namespace

// Writes the same size to the header's init-size byte, the first PCIR length and, when present,
// the first extension's image length.
void CROMImageGPUImpl::UpdateROMSize(uint32_t size)
{
    if (!IsValid())
    {
        return;
    }
    // Both fields are checked before either is written.
    const uint8_t headerUnits = SizeInUnitsByte(size);
    const uint16_t units = SizeInUnitsWord(size);
    SetByte(kInitSizeOffset, headerUnits);
    SetWord(FindPCIR(0) + kPcirImageLength, units);
    const int32_t kpde = FindKPDE(0);
    if (kpde != -1)
    {
        SetWord(kpde + kKpdeImageLength, units);
    }
}

void CROMImageGPUImpl::UpdateROMSizeFlagged(uint32_t size)
{
    // Acts only on the flags cached by ReadKPDEFlags, so that must have run on the current bytes
    // first. The extension's length is left unchanged here.
    if (!IsValid() || !m_kpdeFlag1)
    {
        return;
    }
    const uint16_t units = SizeInUnitsWord(size);
    // With the fixed-init-segment flag, the header byte keeps its value and only the PCIR length
    // changes.
    if (!m_kpdeFlag3)
    {
        SetByte(kInitSizeOffset, SizeInUnitsByte(size));
    }
    SetWord(FindPCIR(0) + kPcirImageLength, units);
}

void CROMImageGPUImpl::SetPCIBlockLength(int32_t block, uint32_t length)
{
    const int32_t pcir = FindPCIR(block);
    if (!IsValid() || pcir == -1)
    {
        return;
    }
    // Both conversions run before any write, so a size too large for either field leaves the block
    // unchanged.
    const uint8_t headerUnits = SizeInUnitsByte(length);
    const uint16_t units = SizeInUnitsWord(length);
    SetByte(block + kInitSizeOffset, headerUnits);
    SetWord(pcir + kPcirImageLength, units);
    const int32_t kpde = FindKPDEForPCIR(pcir);
    if (kpde != -1)
    {
        SetWord(kpde + kKpdeImageLength, units);
    }
}

// ---- checksums -----------------------------------------------------------

void CROMImageGPUImpl::FixChecksum()
{
    // The checksum covers the bytes counted by the header's init-size byte and goes into the last
    // of them. A view shorter than that range is left unchanged.
    const uint32_t covered = uint32_t{GetByte(kInitSizeOffset)} * kUnit;
    if (ViewLimit() < covered)
    {
        return;
    }
    // A header size of 0 asks for an empty range ending at -1: "Invalid offset".
    const uint8_t checksum = GetChecksumByte(0, covered - 1);
    SetByte(static_cast<int32_t>(covered - 1), checksum);
}

void CROMImageGPUImpl::FixPCIBlockChecksum(int32_t block)
{
    uint32_t length = GetPCIBlockLength(block);
    if (length == 0)
    {
        throw std::runtime_error("PCI Block corrupted - PCI Block size invalid");
    }
    // Blocks whose extension sets the no-checksum flag are left as they are.
    if ((GetKPDEFlags(block) & kFlagNoChecksum) != 0)
    {
        return;
    }
    uint8_t indicator = 0;
    // The indicator is not used; only the effective length matters for the summed range.
    GetSubImageLength(FindPCIR(block), length, indicator);
    if (!RangeFits(UnsignedOffset(block), length, ViewLimit()))
    {
        return;
    }
    const auto start = static_cast<uint32_t>(block);
    const uint8_t checksum = GetChecksumByte(start, start + length - 1);
    const int32_t end = GetPCIBlockEnd(block);
    // GetPCIBlockEnd can use a different length (the first sub-image for x86), so the byte is
    // written only when it falls inside the summed range.
    if (end != -1 && UnsignedOffset(end) >= start && UnsignedOffset(end) < uint64_t{start} + length)
    {
        SetByte(end, checksum);
    }
}

// ---- cached KPDE flags ---------------------------------------------------

void CROMImageGPUImpl::ReadKPDEFlags()
{
    // Both cached flags are reset first, so an image without a first-block extension length ends
    // with both false.
    COffsetModeScope scope(this, true);
    m_kpdeFlag1 = false;
    m_kpdeFlag3 = false;
    if (GetKPDEImageLength(0) == 0)
    {
        return;
    }
    const int32_t kpde = FindKPDE(0);
    // Version 100 extensions have no flags byte, so the first flag comes from PCIR revision 3 and
    // the third stays false.
    if (GetWord(kpde + kKpdeVersion) == kKpdeVersion100)
    {
        m_kpdeFlag1 = GetByte(FindPCIR(0) + kPcirRevision) == 3;
        return;
    }
    const uint8_t flags = GetByte(kpde + kKpdeFlags);
    m_kpdeFlag1 = (flags & kFlagSuperImage) != 0;
    m_kpdeFlag3 = (flags & kFlagFixedInitSegment) != 0;
}

// ---- listing -------------------------------------------------------------

std::string CROMImageGPUImpl::DumpPCIBlocks(int32_t detail)
{
    const char* const kListingCorrupted = "PCI Block corrupted 3";
    // Detail 2 and 3 step by effective lengths, others by PCIR lengths alone. Detail 3 also prints
    // each block's structure fields.
    const bool effective = detail == 2 || detail == 3;
    std::ostringstream out;
    out << std::left << std::setw(13) << "Location" << ' ' << std::right << std::setw(6) << "Size"
        << ' ' << std::left << std::setw(15) << "Type" << '\n';
    uint64_t offset = 0;
    for (uint32_t step = 0; step < kMaxChainBlocks; ++step)
    {
        const int32_t block = ToImageOffset(offset);
        const int32_t pcir = block == -1 ? -1 : FindPCIR(block);
        const uint32_t pcirLength = pcir == -1 ? 0 : GetPCIBlockLength(block);
        if (pcirLength == 0)
        {
            // The error carries the listing so far, so the blocks read before the break can still
            // be shown.
            throw pci_listing_error(out.str(), kListingCorrupted);
        }
        const uint8_t codeType = GetByte(pcir + kPcirCodeType);
        const CodeTypeNames names = NamesOf(codeType);
        // Each row gives the first and last byte in six hex digits, then the PCIR length in
        // decimal.
        out << ToHex(static_cast<uint32_t>(block), 6) << ':'
            << ToHex(static_cast<uint32_t>(block) + pcirLength - 1, 6) << ' ' << std::right
            << std::setw(6) << pcirLength << ' ' << std::left;
        if (names.dumpName != nullptr)
        {
            out << std::setw(15) << names.dumpName;
        }
        else
        {
            // The width pads only the text "Unknown[", so the code and bracket follow after the
            // padding.
            out << std::setw(15) << "Unknown[" << ToHex(codeType, 2) << ']';
        }
        out << '\n';
        const int32_t kpde = FindKPDEForPCIR(pcir);
        if (detail == 3)
        {
            out << "------- PCI BLOCK -------\n"
                << " Signature    = " << SignatureText(this, pcir) << '\n'
                << " Vendor ID    = " << ToHex(GetWord(pcir + kPcirVendorId), 2) << '\n'
                << " Device ID    = " << ToHex(GetWord(pcir + kPcirDeviceId), 2) << '\n'
                << " Class-code   = " << ToHex(GetByte(pcir + kPcirClassCode), 1)
                << ToHex(GetByte(pcir + kPcirClassCode + 1), 1)
                << ToHex(GetByte(pcir + kPcirClassCode + 2), 1) << '\n'
                << " Length       = " << ToHex(GetWord(pcir + kPcirImageLength), 4) << '\n'
                << " Last Image   = " << ToHex(GetByte(pcir + kPcirIndicator), 2) << '\n';
            if (kpde != -1)
            {
                out << "------- KPDE BLOCK ------\n"
                    << " Signature    = " << SignatureText(this, kpde) << '\n'
                    << " Length       = " << ToHex(GetWord(kpde + kKpdeImageLength), 2) << '\n'
                    << " Last Image   = " << ToHex(GetByte(kpde + kKpdeIndicator), 2) << '\n'
                    << " Flags-0      = " << ToHex(GetByte(kpde + kKpdeFlags), 2) << '\n';
            }
            out << "-------------------------\n";
        }
        // Without the effective mode, the walk steps by the PCIR length and stops on the PCIR
        // indicator alone.
        uint32_t length = pcirLength;
        uint8_t indicator = GetByte(pcir + kPcirIndicator);
        if (effective)
        {
            GetSubImageLength(pcir, length, indicator);
        }
        if ((indicator & kLastImage) != 0)
        {
            return out.str();
        }
        offset += length;
    }
    throw pci_listing_error(out.str(), kListingCorrupted);
}
