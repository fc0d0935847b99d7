// Programming one changed range of an edited image: only the programming
// units that hold the change are rewritten, then the whole part is read back
// and compared with the edited image.

#include "core/Exceptions.h"
#include "core/Range.h"
#include "eeprom/EEPROMBaseImpl.h"
#include "flasher/DisplayDriverGuard.h"
#include "flasher/FlasherImpl.h"
#include "image/OffsetModeScope.h"

#include <algorithm>
#include <stdexcept>

namespace
{
const char* const kInvalidRange = "Cannot program a non-page boundary or invalid range for EEPROM.";
const char* const kSecureEditRefused =
    "The changed firmware did not pass the certificate check: this display adapter's EEPROM "
    "takes only firmware that passed it, and the change lies in a signed part of the firmware "
    "(or the firmware is not signed). Nothing was written.";

// The range to program: [start, end) of the image.
struct SectionRange
{
    uint64_t start;
    uint64_t end;
    uint32_t unit;
};

// The programming unit is the page, or the erase block of a part that must be
// erased before it is written; such a part without erase blocks gets the
// whole image rewritten.
SectionRange PlanSection(const CEEPROMType& type, IROMImage& image, uint32_t start, int32_t length)
{
    SectionRange range{start, uint64_t{start} + static_cast<uint64_t>(length), type.BytesPerPage};
    if (type.EraseReqBeforeChipSectorWrite)
    {
        const uint32_t block = uint32_t{type.KbytesPerBlock} * 1024;
        if (block == 0)
        {
            range.start = 0;
            range.end = image.GetROMSize();
        }
        else if (block > range.unit)
        {
            range.unit = block;
        }
    }
    return range;
}

// The section widened to whole programming units, never past the end of the
// part; a negative length, a part without units or a start past the part is
// refused.
SectionRange PlanWholeUnits(const CEEPROMType& type, IROMImage& image, uint32_t start,
                            int32_t length)
{
    const uint32_t partSize = type.GetSizeInBytes();
    SectionRange range = PlanSection(type, image, start, std::max(length, 0));
    if (length < 0 || range.unit == 0 || start >= partSize)
    {
        throw std::runtime_error(kInvalidRange);
    }
    range.start -= range.start % range.unit;
    range.end =
        std::min<uint64_t>((range.end + range.unit - 1) / range.unit * range.unit, partSize);
    return range;
}

} // namespace

CRefPtr<IROMImage> CFlasherImpl::CheckedContentAfter(CRefPtr<IUserInterface> ui,
                                                     CRefPtr<IDisplayAdapter> adapter,
                                                     CRefPtr<IEEPROM> eeprom, IROMImage& edited,
                                                     uint32_t start, uint32_t count, CLog* log)
{
    const uint32_t partSize = eeprom->GetType().GetSizeInBytes();
    CRefPtr<IROMImage> current = ReadEEPROMImage(ui, eeprom, partSize, log);
    COffsetModeScope currentOff(current.get(), false);
    std::vector<uint8_t> after(partSize, 0xFF);
    std::copy_n(IROMImage::ReadOnlyBuffer(current.get()),
                std::min(partSize, current->GetLoadedSize()), after.begin());
    const uint64_t limit = std::min<uint64_t>(ImageBufferLimit(&edited), partSize);
    const uint64_t end = std::min<uint64_t>(uint64_t{start} + count, limit);
    if (start < end)
    {
        std::copy(IROMImage::ReadOnlyBuffer(&edited) + start,
                  IROMImage::ReadOnlyBuffer(&edited) + end, after.begin() + start);
    }
    CRefPtr<IROMImage> checked = IROMImage::CreateFromBuffer(after.data(), partSize);
    checked->Parse();
    if (VerifyImageCertificate(adapter, checked, eeprom, nullptr, log, IsVerbose()) !=
        kCertificateAccepted)
    {
        throw image_refused_error(kSecureEditRefused);
    }
    checked->SetOffsetMode(false);
    return checked;
}

void CFlasherImpl::UpdateSection(CRefPtr<IUserInterface> ui, CRefPtr<IDisplayAdapter> adapter,
                                 CRefPtr<IEEPROM> eeprom, CRefPtr<IROMImage> image, uint32_t start,
                                 int32_t length, CLog* log, UpdateWriteKind kind)
{
    CDisplayDriverRestoreGuard guard(log, DisplayRestore::OnFailure);
    CLogOrDiscard logOrDiscard(log);
    LogLine(log, LogTier::Detail, "Update section.");
    ui->Signal(0);
    // The caller's image gets its offset mode back on every way out (on a
    // secure part the section writes the checked content in its place).
    COffsetModeScope imageOff(image.get(), false);
    CRefPtr<IAdapterSession> session = SessionFor(adapter, eeprom, AdapterUse::Writes, *ui, log);
    eeprom = session->EEPROM();
    const SectionWrite section = PlanSectionWrite(ui, adapter, eeprom, image, start, length, log);

    // The record holds the part before and after the units this writes.
    BeginRangeWrite(*session, kind, section.start,
                    ImageRange(*section.image, section.start, section.count), *ui, log);
    LiftWriteProtectionIfNeeded(*ui, *eeprom, *logOrDiscard);
    CRefPtr<IROMImage> readBack;
    WritingBackOnMismatch(*session, *ui, log,
                          [&]
                          {
                              StoreSection(*ui, *eeprom, section, log);
                              ui->Signal(1);
                              readBack = VerifySection(ui, eeprom, section, log);
                          });
    session->FinishWrite();
    LogLine(log, LogTier::Detail, "Update successful.");
    ui->ShowMessage(MessageKind::Line, "Update successful.");
    const bool readBackMode = readBack->GetOffsetMode();
    readBack->SetOffsetMode(true);
    adapter->GetDevice()->UpdateROMWindowOffset(readBack->GetWindowOffset());
    readBack->SetOffsetMode(readBackMode);
    ui->Signal(2);
}

CFlasherImpl::SectionWrite CFlasherImpl::PlanSectionWrite(CRefPtr<IUserInterface> ui,
                                                          CRefPtr<IDisplayAdapter> adapter,
                                                          CRefPtr<IEEPROM> eeprom,
                                                          CRefPtr<IROMImage> image, uint32_t start,
                                                          int32_t length, CLog* log)
{
    const SectionRange range = PlanWholeUnits(eeprom->GetType(), *image, start, length);
    SectionWrite section{.image = image,
                         .start = static_cast<uint32_t>(range.start),
                         .count = static_cast<uint32_t>(range.end - range.start)};
    // An EEPROM that writes only an image that passed the certificate check
    // gets the part's whole content after this write, checked before the
    // record begins: an edit inside a signed range is refused with nothing
    // written and no record left.
    if (eeprom->IsSecure())
    {
        section.image =
            CheckedContentAfter(ui, adapter, eeprom, *image, section.start, section.count, log);
    }
    return section;
}

void CFlasherImpl::StoreSection(IUserInterface& ui, IEEPROM& eeprom, const SectionWrite& section,
                                CLog* log)
{
    if (IsVerbose())
    {
        ui.ShowMessage(MessageKind::Ongoing, "Storing updated firmware image");
    }
    LogLine(log, LogTier::Detail, "Storing updated firmware image.");
    CLogOrDiscard logOrDiscard(log);
    try
    {
        const uint32_t written = eeprom.WriteImage(&ui, section.start, section.image.get(),
                                                   static_cast<int32_t>(section.start),
                                                   section.count, true, true, *logOrDiscard);
        if (written < section.count)
        {
            throw std::runtime_error("Full block not programmed");
        }
    }
    catch (...)
    {
        LogLine(log, LogTier::Console, "EEPROM programming failed.");
        throw;
    }
}

CRefPtr<IROMImage> CFlasherImpl::VerifySection(CRefPtr<IUserInterface> ui, CRefPtr<IEEPROM> eeprom,
                                               const SectionWrite& section, CLog* log)
{
    if (IsVerbose())
    {
        ui->ShowMessage(MessageKind::Ongoing, "Verifying update");
    }
    LogLine(log, LogTier::Detail, "Verifying update.");
    return ReadBackEqualTo(ui, eeprom, *section.image, eeprom->GetType().GetSizeInBytes(), log);
}

CRefPtr<IROMImage> CFlasherImpl::ReadBackEqualTo(CRefPtr<IUserInterface> ui,
                                                 CRefPtr<IEEPROM> eeprom, IROMImage& image,
                                                 uint32_t partSize, CLog* log)
{
    CRefPtr<IROMImage> readBack = ReadEEPROMImage(ui, eeprom, partSize, log);
    const bool readBackMode = readBack->GetOffsetMode();
    readBack->SetOffsetMode(false);
    const int32_t mismatch = image.Compare(readBack.get());
    if (mismatch != -1)
    {
        throw readback_mismatch_error(
            MismatchText(mismatch, image.GetByte(mismatch), readBack->GetByte(mismatch)));
    }
    readBack->SetOffsetMode(readBackMode);
    return readBack;
}
