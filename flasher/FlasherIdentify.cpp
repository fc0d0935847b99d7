// EEPROM identification, image reads and the check that an image fits the
// identified part.

#include "core/CrossPlatform.h"
#include "core/TextHelpers.h"
#include "eeprom/DisplayDriverRestore.h"
#include "flasher/AdapterSession.h"
#include "flasher/DisplayDriverGuard.h"
#include "flasher/FlasherImpl.h"
#include "flasher/HiddenBlocks.h"
#include "image/ImageIntegrity.h"
#include "image/OffsetModeScope.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>

namespace
{

// Runs a read with the EEPROM driver's log, writing the failure line at
// level 4 when the read leaves by an exception, which then goes on.
template <class Read>
CRefPtr<IROMImage> ReadWithFailureLine(CLog* log, const char* failure, Read read)
{
    CDisplayDriverRestoreGuard guard(log, DisplayRestore::OnFailure);
    try
    {
        CLogOrDiscard logOrDiscard(log);
        return read(*logOrDiscard);
    }
    catch (const unusable_record_save_error&)
    {
        // The chip was read; the save is refused over its record, which
        // that refusal says itself.
        throw;
    }
    catch (const read_locked_error&)
    {
        // Nothing was read; the refusal says why.
        throw;
    }
    catch (const unusable_record_error&)
    {
        // The chip was read, and the writing run refused over the record it
        // found: the refusal says why.
        throw;
    }
    catch (const user_abort_error&)
    {
        // The chip was read; the user's answer to a question about it ends
        // the run.
        throw;
    }
    catch (...)
    {
        LogLine(log, LogTier::Console, failure);
        throw;
    }
}

// How much of the part the head read takes: kImageHeadSize bytes of the
// chain, which begins after an init-from-ROM segment, so a segment the
// first read names adds its size; never past the part's end, nor less than
// the first read.
uint32_t HeadLength(IROMImage& firstRead, uint32_t partSize)
{
    const uint64_t wanted = uint64_t{firstRead.GetIFRImageSize()} + kImageHeadSize;
    return static_cast<uint32_t>(std::max<uint64_t>(std::min<uint64_t>(wanted, partSize),
                                                    kImageHeadSize));
}

// A part that cannot say which blocks it locks against reads, whose head
// reads erased: where the lockable blocks at its start read erased and the
// same length after them holds firmware, the head is hidden, not erased, and
// the part is not taken for blank.
// Returns the text that says so, ending in ": nothing is read."; empty where
// the head is not hidden.
std::string HiddenHeadFound(const std::function<CRefPtr<IROMImage>(uint32_t)>& read,
                            const EEPROMReadLocks& locks, uint32_t partSize)
{
    const uint32_t span = HiddenHeadSpan(locks, partSize);
    if (span == 0)
    {
        return "";
    }
    CRefPtr<IROMImage> image = read(span);
    COffsetModeScope off(image.get(), false);
    const uint8_t* const bytes = IROMImage::ReadOnlyBuffer(image.get());
    const std::optional<EEPROMRange> hidden =
        HiddenHead(locks, std::span<const uint8_t>(bytes, std::min(image->GetLoadedSize(), span)));
    if (!hidden)
    {
        return "";
    }
    std::string text = MayBeHiddenText({*hidden}, ", where its firmware begins") +
                       ", and holds firmware after it: nothing is read.";
    text[0] = 'T';
    return text;
}

// A hidden head is refused, unless the adapter's writing session takes it
// for erased on the user's word that the machine was turned off since.
void RefuseHiddenHead(IEEPROM& eeprom, const std::string& found)
{
    IAdapterSession* const session = SessionGuarding(&eeprom);
    if (session)
    {
        session->TakeHiddenHeadForErased(found);
    }
    else if (!found.empty())
    {
        throw read_locked_error(found + " " + kPowerCycleLiftsReadLocks);
    }
}
} // namespace

void CFlasherImpl::IdentifyEEPROM(CRefPtr<IUserInterface> ui, CRefPtr<IEEPROM> eeprom,
                                  CRefPtr<IEEPROMDatabase> database, CLog* log, bool showProgress)
{
    if (showProgress)
    {
        ui->ShowMessage(MessageKind::Ongoing, "Identifying EEPROM");
    }
    LogLine(log, LogTier::Detail, "Action: Identify EEPROM.");
    CLogOrDiscard logOrDiscard(log);
    const bool found = eeprom->Identify(database.get(), *logOrDiscard);
    std::ostringstream description;
    eeprom->Describe(description);
    if (showProgress)
    {
        ui->ShowMessage(MessageKind::Line, description.str());
    }
    LogLine(log, LogTier::Detail, description.str());
    if (!found)
    {
        RestoreDisplayDriverBeforeError(*logOrDiscard);
        throw std::runtime_error("Supported EEPROM not found");
    }
}

CRefPtr<IROMImage> CFlasherImpl::ReadEEPROMImage(CRefPtr<IUserInterface> ui,
                                                 CRefPtr<IEEPROM> eeprom, uint32_t count, CLog* log)
{
    LogLine(log, LogTier::Detail, "Action: Read EEPROM image.");
    return ReadWithFailureLine(log, "\nReading EEPROM failed.",
                               [&](CLog& target)
                               {
                                   CRefPtr<IROMImage> image =
                                       eeprom->ReadImage(ui.get(), count, target);
                                   image->Parse();
                                   if (image->GetLoadedSize() == 0)
                                   {
                                       RestoreDisplayDriverNow(log);
                                       throw std::runtime_error("Unable to read EEPROM");
                                   }
                                   return image;
                               });
}

CRefPtr<IROMImage> CFlasherImpl::ReadEEPROMImageCopy(CRefPtr<IUserInterface> ui,
                                                     CRefPtr<IEEPROM> eeprom, uint32_t count,
                                                     CLog* log)
{
    LogLine(log, LogTier::Detail, "Action: Read EEPROM image copy.");
    return ReadWithFailureLine(log, "\nReading EEPROM image failed.",
                               [&](CLog& target)
                               {
                                   CRefPtr<IROMImage> image =
                                       eeprom->ReadImageCopy(ui.get(), count, target);
                                   if (!image || image->GetLoadedSize() == 0)
                                   {
                                       throw std::runtime_error("Reading EEPROM image failed");
                                   }
                                   return image;
                               });
}

CRefPtr<IROMImage> CFlasherImpl::ReadImageHead(CRefPtr<IUserInterface> ui,
                                               CRefPtr<IDisplayAdapter> adapter,
                                               CRefPtr<IEEPROMDatabase> database,
                                               CRefPtr<IEEPROM> eeprom, bool& blank, CLog* log)
{
    LogLine(log, LogTier::Detail, "Action: Read image head.");
    CDisplayDriverRestoreGuard guard(log, DisplayRestore::OnFailure);
    blank = false;
    if (adapter->IsROMTypeZero() && !adapter->IsROMAccessEnabled())
    {
        LogLine(log, LogTier::Detail, "Reading frame buffer copy.");
        CRefPtr<IROMImage> copy = ReadEEPROMImageCopy(ui, eeprom, kImageHeadSize, log);
        if (copy->IsValid())
        {
            return copy;
        }
    }
    IdentifyEEPROM(ui, eeprom, database, log, false);
    CRefPtr<IROMImage> head = ReadEEPROMImage(ui, eeprom, kImageHeadSize, log);
    if (const uint32_t length = HeadLength(*head, eeprom->GetType().GetSizeInBytes());
        length > kImageHeadSize)
    {
        LogLine(log, LogTier::Detail,
                "Init-from-ROM segment of " + ToHex(head->GetIFRImageSize(), 8) +
                    " bytes: reading " + ToHex(length, 8) + " bytes of the head.");
        head = ReadEEPROMImage(ui, eeprom, length, log);
    }
    blank = head->IsErased();
    if (blank)
    {
        CLogOrDiscard out(log);
        RefuseHiddenHead(*eeprom, HiddenHeadFound([&](uint32_t length)
                                                  { return ReadEEPROMImage(ui, eeprom, length, log); },
                                                  eeprom->ReadLocks(*out),
                                                  eeprom->GetType().GetSizeInBytes()));
        LogLine(log, LogTier::Detail, "EEPROM is blank.");
    }
    else
    {
        // The head reads: a note of a boot it was found hidden in is done.
        RefuseHiddenHead(*eeprom, "");
    }
    return head;
}

CRefPtr<IROMImage> CFlasherImpl::ReadAdapterImage(CRefPtr<IUserInterface> ui,
                                                  CRefPtr<IDisplayAdapter> /*adapter*/,
                                                  CRefPtr<IEEPROMDatabase> database,
                                                  CRefPtr<IEEPROM> eeprom, CLog* log,
                                                  bool showProgress)
{
    CDisplayDriverRestoreGuard guard(log, DisplayRestore::OnFailure);
    IdentifyEEPROM(ui, eeprom, database, log, showProgress);
    return ReadEEPROMImage(ui, eeprom, eeprom->GetType().GetSizeInBytes(), log);
}

bool CFlasherImpl::CheckImageFitsEEPROM(CRefPtr<IROMImage> image, CRefPtr<IEEPROM> eeprom,
                                        CLog* log)
{
    if (log)
    {
        log->SetLevel(LogTier::Detail);
    }
    const CEEPROMType type = eeprom->GetType();
    const uint32_t partSize = type.GetSizeInBytes();
    if (type.BytesPerPage == 0)
    {
        LogLine(log, LogTier::Detail, "EEPROM page size is zero: the part cannot be programmed.");
        return false;
    }
    // An image whose chain runs past its loaded bytes was cut short and
    // must not be written.
    if (const std::optional<std::string> cut = ChainRunsPastLoadedBytes(*image))
    {
        LogLine(log, LogTier::Detail, *cut);
        return false;
    }
    COffsetModeScope offsetOff(image.get(), false);
    const uint64_t loaded = image->GetLoadedSize();
    // What is programmed is every loaded byte, so that is what must fit.
    uint64_t size = loaded;
    if (size % type.BytesPerPage != 0)
    {
        size += type.BytesPerPage - size % type.BytesPerPage;
    }
    if (size > partSize)
    {
        LogLine(log, LogTier::Detail,
                "ROM image too large for EEPROM, target image size = " + ToHex64(size, 8) +
                    " v.s. Certain EEPROM size = " + ToHex64(partSize, 8));
        return false;
    }
    return true;
}
