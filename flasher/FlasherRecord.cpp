// The update record around a write: the one way an engine operation begins
// one (a range of bytes at an address), and the whole image from offset 0
// written as the target followed to the end of its last write unit by the
// content before.

#include "core/TextHelpers.h"
#include "eeprom/EEPROMBaseImpl.h"
#include "flasher/FlasherImpl.h"
#include "image/OffsetModeScope.h"

#include <algorithm>
#include <vector>

namespace
{
// The bytes of the image as read, without its window offset.
std::vector<uint8_t> LoadedBytes(IROMImage& image)
{
    COffsetModeScope off(&image, false);
    const uint8_t* bytes = IROMImage::ReadOnlyBuffer(&image);
    return std::vector<uint8_t>(bytes, bytes + image.GetLoadedSize());
}

// The image to write: the target, followed up to the end of its last write
// unit by the content the part held before. The write puts the bytes after
// the target back from what it finds on the part, which after a stopped
// update may already be erased; taken from the content before, they come out
// as an update without a stop leaves them.
CRefPtr<IROMImage> WithTailOfUnit(CRefPtr<IROMImage> target, const std::vector<uint8_t>& after,
                                  uint32_t unit)
{
    const uint64_t targetSize = target->GetLoadedSize();
    const uint64_t unitEnd = (targetSize + unit - 1) / unit * unit;
    const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(unitEnd, after.size()));
    if (end <= targetSize)
    {
        return target;
    }
    CRefPtr<IROMImage> padded = IROMImage::CreateFromBuffer(after.data(), end);
    padded->SetOffsetMode(false);
    return padded;
}

} // namespace

std::vector<uint8_t> CFlasherImpl::BeginRangeWrite(IAdapterSession& session, UpdateWriteKind kind,
                                                   uint32_t address,
                                                   std::span<const uint8_t> written,
                                                   IUserInterface& ui, CLog* log,
                                                   TargetVerdict verdict)
{
    const uint32_t partSize = session.EEPROM()->GetType().GetSizeInBytes();
    std::vector<uint8_t> after;
    if (address == 0 && written.size() >= partSize)
    {
        after.assign(written.begin(), written.begin() + partSize);
    }
    else
    {
        after = ContentWith(session.ContentBefore(log), address, written);
    }
    session.BeginWrite(kind, after, ui, log, verdict);
    return after;
}

std::span<const uint8_t> CFlasherImpl::ImageRange(IROMImage& image, uint32_t address,
                                                  uint32_t count)
{
    COffsetModeScope off(&image, false);
    const uint64_t limit = ImageBufferLimit(&image);
    if (address >= limit)
    {
        return {};
    }
    const uint8_t* bytes = IROMImage::ReadOnlyBuffer(&image);
    return {bytes + address, static_cast<size_t>(std::min<uint64_t>(count, limit - address))};
}

CRefPtr<IROMImage> CFlasherImpl::BeginRecordedWrite(IAdapterSession& session,
                                                    UpdateWriteKind kind,
                                                    CRefPtr<IROMImage> target,
                                                    IUserInterface& ui, CLog* log)
{
    IEEPROM& eeprom = *session.EEPROM();
    const std::vector<uint8_t> contentAfter =
        BeginRangeWrite(session, kind, 0, LoadedBytes(*target), ui, log);
    if (eeprom.IsSecure())
    {
        return target;
    }
    return WithTailOfUnit(target, contentAfter, WriteUnitOf(eeprom.GetType()));
}
