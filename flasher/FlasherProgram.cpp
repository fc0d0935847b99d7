// Programming a whole firmware image into an adapter's EEPROM: the board's
// own data carried over, the certificate gate, write protection, the write,
// the read-back and the compare, with the update record kept around the
// writes when one is set.

#include "core/Exceptions.h"
#include "core/TextHelpers.h"
#include "flasher/BoardData.h"
#include "flasher/DisplayDriverGuard.h"
#include "flasher/FlasherImpl.h"
#include "image/CertificatePackage.h"
#include "image/OffsetModeScope.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace
{
const char* const kDoesNotFit = "Cannot program a non-page boundary or invalid range for EEPROM.";
// The rehearsal before the Varnex pre-merge's backup write says what the
// user must know: the package is too large for this board's part, and the
// chip was left as it was.
const char* const kRehearsalDoesNotFit =
    "The firmware does not fit this EEPROM; nothing was written.";
const char* const kGrownPastPart =
    "An updated ROM image (with IR/IB/UL globs) exceeds maximum range for the EEPROM.";

// The image that programs only the new init-from-ROM segment: the new segment
// followed by the current image's content after its own segment, in the
// current image's loaded size. When the new segment is the larger, the
// current image's last bytes are cut, which is only safe while they are
// erased.
CRefPtr<IROMImage> SpliceSegment(IROMImage& image, IROMImage& current, CLog* log)
{
    image.SetOffsetMode(false);
    current.SetOffsetMode(false);
    const uint32_t newSegment = image.GetIFRImageSize();
    const uint32_t currentSegment = current.GetIFRImageSize();
    const uint32_t currentSize = current.GetLoadedSize();
    if (newSegment > currentSize)
    {
        throw std::runtime_error(kGrownPastPart);
    }
    const uint32_t difference =
        newSegment > currentSegment ? newSegment - currentSegment : currentSegment - newSegment;
    if (difference != 0)
    {
        LogLine(log, LogTier::Detail, "NOTE: Size of target/source IFR mismatch.");
    }
    std::vector<uint8_t> buffer(uint64_t{currentSize} + difference, 0xFF);
    uint32_t start = 0;
    if (newSegment > currentSegment)
    {
        const uint8_t* tail = IROMImage::ReadOnlyBuffer(&current) + currentSize - difference;
        if (std::any_of(tail, tail + difference, [](uint8_t byte) { return byte != 0xFF; }))
        {
            throw std::runtime_error(
                "The end of the EEPROM is in use: the larger init-from-ROM segment does "
                "not fit.");
        }
        current.ReadBlock(buffer.data() + difference, 0, currentSize);
        image.ReadBlock(buffer.data(), 0, newSegment);
    }
    else
    {
        // Equal segments or a smaller new one: the current content after its
        // segment moves down to follow the new segment, 0xFF behind it.
        current.ReadBlock(buffer.data(), 0, currentSize);
        image.ReadBlock(buffer.data() + difference, 0, newSegment);
        start = difference;
    }
    return IROMImage::CreateFromBuffer(buffer.data() + start, currentSize);
}

// Holds back what a rehearsal's checks show: a refusal shows it as the
// flash would have, and a pass drops it, since the flash shows it again. No
// check asks a question: one that did would be answered no.
class CHeldBackUserInterface : public CReferenceCountImpl, public IUserInterface
{
public:
    explicit CHeldBackUserInterface(CConsole& console) : m_console(console) {}
    ROMVISE_REFCOUNT_FORWARD

    void ShowProgress(int, int, int, int) override {}
    void EndProgress(int) override {}
    void ReportErrorLevel(int level) override
    {
        m_held.push_back([level](IUserInterface& ui) { ui.ReportErrorLevel(level); });
    }
    void ShowMessage(MessageKind kind, const std::string& text) override
    {
        m_held.push_back([kind, text](IUserInterface& ui) { ui.ShowMessage(kind, text); });
    }
    bool Confirm(bool, const std::string&) override { return false; }
    void Signal(int) override {}
    void SetProgressNewline(bool) override {}
    CConsole& Console() override { return m_console; }

    void ShowTo(IUserInterface& ui) const
    {
        for (const auto& shown : m_held)
        {
            shown(ui);
        }
    }

private:
    CConsole& m_console;
    std::vector<std::function<void(IUserInterface&)>> m_held;
};

// Text another log took, written to `log` at `level`.
void LogTrace(CLog* log, LogTier level, std::string trace)
{
    while (!trace.empty() && trace.back() == '\n')
    {
        trace.pop_back();
    }
    if (!trace.empty())
    {
        LogLine(log, level, trace);
    }
}

const char* ActionLine(bool compareOnly, bool segmentOnly)
{
    return compareOnly   ? "Action: Verify/Compare IFR only."
           : segmentOnly ? "Action: Flash IFR only."
                         : "Action: Flash image.";
}
} // namespace

// What one FlashImage call carries from one step to the next.
struct CFlasherImpl::FlashJob
{
    CRefPtr<IUserInterface> ui;
    CRefPtr<IROMImage> newImage;
    CRefPtr<IDisplayAdapter> adapter;
    CRefPtr<IEEPROM> eeprom;
    CLog* log = nullptr;
    bool showProgress = false;
    bool compareOnly = false;
    bool segmentOnly = false;
    // The adapter's session: the write's record and the part's content
    // before it.
    CRefPtr<IAdapterSession> session{};
    // The part's content the board's data comes from, and its version.
    CRefPtr<IROMImage> current{};
    std::string oldVersion{};
    // Behind a head that reads erased, the board's data that remain after it
    // (BoardDataBehindErasedHead): the Varnex store and the blocks behind
    // the chain come from there; null where they come from `current`.
    CRefPtr<IROMImage> remains{};

    // The board's data a cut record given up for this card still gives
    // (IAdapterSession::DataOfAGivenUpRecord): each kind of the chain's end
    // comes from there where the chip does not hold it whole; null where no
    // record was given up.
    CRefPtr<IROMImage> givenUp{};

    // Where the chain's end data that `holds` finds whole come from.
    CRefPtr<IROMImage> ChainEndSource(bool (*holds)(IROMImage&)) const
    {
        const CRefPtr<IROMImage> chip = remains ? remains : current;
        return givenUp && !holds(*chip) && holds(*givenUp) ? givenUp : chip;
    }
    // The image compared after the write, and the one written (the target
    // with the tail of its last write unit).
    CRefPtr<IROMImage> target{};
    CRefPtr<IROMImage> writeImage{};
    uint32_t targetSize = 0;
    uint32_t verifyLength = 0;
    // Where the bytes the microcode completes while programming end (the
    // certificate block's end); from there to the target's end the read-back
    // is compared again. 0 when nothing is completed.
    uint32_t completedEnd = 0;
    // Where the certificate gate shows a refusal in place of the engine's
    // user interface (a rehearsal's, which holds it back); null for the
    // engine's.
    IUserInterface* gateShown = nullptr;

    void Show(MessageKind kind, const std::string& text) const
    {
        if (showProgress)
        {
            ui->ShowMessage(kind, text);
        }
    }
};

void CFlasherImpl::FlashImage(CRefPtr<IUserInterface> ui, CRefPtr<IROMImage> newImage,
                              bool showProgress, bool keepStraps, bool keepBoardSettings,
                              CRefPtr<IDisplayAdapter> adapter, CRefPtr<IEEPROM> eeprom,
                              CRefPtr<IEEPROMDatabase> database, uint32_t flashFlags, CLog* log,
                              CRefPtr<IBCRTCert> certificate, bool processVarnex)
{
    FlashJob job{.ui = ui,
                 .newImage = newImage,
                 .adapter = adapter,
                 .eeprom = eeprom,
                 .log = log,
                 .showProgress = showProgress,
                 .compareOnly = (flashFlags & kFlashCompareSegmentOnly) != 0,
                 .segmentOnly = (flashFlags & kFlashProgramSegmentOnly) != 0};
    LogLine(log, LogTier::Detail, ActionLine(job.compareOnly, job.segmentOnly));
    CDisplayDriverRestoreGuard guard(log, DisplayRestore::OnFailure);
    job.session = SessionFor(adapter, eeprom, job.compareOnly ? AdapterUse::Reads : AdapterUse::Writes,
                             *ui, log);
    job.eeprom = job.session->EEPROM();
    ui->Signal(0);
    const bool entryMode = newImage->GetOffsetMode();

    IdentifyPartForImage(job, database, kDoesNotFit);
    ReadCurrentContent(job);
    CarryAndCheck(job, keepStraps, keepBoardSettings, certificate, processVarnex);
    // Every check that can refuse the update has run: the record is the last
    // step before the first write.
    BeginUpdateRecord(job);
    const uint32_t writeSize = job.writeImage->GetLoadedSize();
    CRefPtr<IROMImage> readBack;
    bool readBackMode = false;
    WritingBackOnMismatch(*job.session, *ui, log,
                          [&]
                          {
                              WriteTarget(job, writeSize);
                              job.session->WriteProgrammed();
                              ui->Signal(1);
                              readBack = ReadBack(job, writeSize);
                              readBackMode = readBack->GetOffsetMode();
                              readBack->SetOffsetMode(false);
                              CompareReadBack(job, *readBack, writeSize);
                          });
    if (!job.compareOnly)
    {
        job.session->FinishWrite();
    }
    ReportOutcome(job, *readBack);

    readBack->SetOffsetMode(true);
    adapter->GetDevice()->UpdateROMWindowOffset(readBack->GetWindowOffset());
    readBack->SetOffsetMode(readBackMode);
    newImage->SetOffsetMode(entryMode);
    ui->Signal(2);
}

void CFlasherImpl::RehearseFlashImage(CRefPtr<IUserInterface> ui, CRefPtr<IROMImage> newImage,
                                      CRefPtr<IROMImage> current, bool keepStraps,
                                      bool keepBoardSettings, CRefPtr<IDisplayAdapter> adapter,
                                      CRefPtr<IEEPROM> eeprom, CRefPtr<IEEPROMDatabase> database,
                                      uint32_t flashFlags, CLog* log,
                                      CRefPtr<IBCRTCert> certificate)
{
    CDisplayDriverRestoreGuard guard(log, DisplayRestore::OnFailure);
    // What the checks say is held back: the flash says it again when they
    // pass. Their lines for the log file are kept apart from those for the
    // console too.
    CRefPtr<CHeldBackUserInterface> held(new CHeldBackUserInterface(ui->Console()));
    std::ostringstream fileLines;
    std::ostringstream consoleLines;
    CLog trace;
    trace.AddSink(&fileLines, LogTier::Lowest, LogTier::Detail);
    trace.AddSink(&consoleLines, LogTier::Console, LogTier::Highest);
    FlashJob job{.ui = CRefPtr<IUserInterface>(held.get()),
                 .newImage = IROMImage::Clone(newImage.get()),
                 .adapter = adapter,
                 .eeprom = eeprom,
                 .log = &trace,
                 .showProgress = false,
                 .compareOnly = (flashFlags & kFlashCompareSegmentOnly) != 0,
                 .segmentOnly = (flashFlags & kFlashProgramSegmentOnly) != 0,
                 .gateShown = held.get()};
    job.current = IROMImage::Clone(current.get());
    LogLine(log, LogTier::Detail, "Checking the update before anything is written.");
    try
    {
        IdentifyPartForImage(job, database, kRehearsalDoesNotFit);
        CarryAndCheck(job, keepStraps, keepBoardSettings, certificate, /*processVarnex=*/false);
    }
    catch (...)
    {
        LogTrace(log, LogTier::Detail, fileLines.str());
        held->ShowTo(*ui);
        LogTrace(log, LogTier::Console, consoleLines.str());
        throw;
    }
    LogTrace(log, LogTier::Detail, fileLines.str());
}

// The part identified, and the new image fits it.
void CFlasherImpl::IdentifyPartForImage(FlashJob& job, CRefPtr<IEEPROMDatabase> database,
                                        const char* doesNotFit)
{
    IdentifyEEPROM(job.ui, job.eeprom, database, job.log, job.showProgress);
    if (!CheckImageFitsEEPROM(job.newImage, job.eeprom, job.log))
    {
        throw std::runtime_error(doesNotFit);
    }
}

// Reads the part's whole content. After an update that did not finish, the
// part may be half written: the session gives the content saved then, and
// the board's data comes from it. A head that reads erased with firmware
// after it, on any part, may have been erased by an update stopped after its
// first erases, with no record of it at hand: the board's data that remain
// behind it are looked for there. (A head a part may hide behind its read
// locks gets this far only once the session took it for erased.)
void CFlasherImpl::ReadCurrentContent(FlashJob& job)
{
    const uint32_t partSize = job.eeprom->GetType().GetSizeInBytes();
    job.current = ReadEEPROMImage(job.ui, job.eeprom, partSize, job.log);
    COffsetModeScope off(job.current.get(), false);
    job.remains = BoardDataBehindErasedHead(std::span<const uint8_t>(
        IROMImage::ReadOnlyBuffer(job.current.get()), job.current->GetLoadedSize()));
    // The read met the card's records: a cut one the user gave up for it
    // is known by now.
    if (job.session)
    {
        job.givenUp = job.session->DataOfAGivenUpRecord();
    }
}

// Everything between reading the part's content and the update record: the
// board's data carried into the new image, the certificate gate and the
// plan of the write, each of which may refuse the update.
void CFlasherImpl::CarryAndCheck(FlashJob& job, bool keepStraps, bool keepBoardSettings,
                                 CRefPtr<IBCRTCert> certificate, bool processVarnex)
{
    if (processVarnex)
    {
        CarryVarnexStore(job);
    }
    job.oldVersion = ShownText(job.current->GetVersionString(0));
    try
    {
        CarryBoardData(job, keepStraps, keepBoardSettings);
        if (CheckCertificate(job, job.newImage, certificate) != kCertificateAccepted)
        {
            throw image_refused_error("Invalid firmware image detected. \n");
        }
    }
    catch (const image_refused_error&)
    {
        // This firmware is refused on this board again whatever runs it: a
        // standing record's note names no run of it.
        if (job.session)
        {
            job.session->NoteNotWritten(NotWritten::PackageRefused);
        }
        throw;
    }
    CarryBoardBlockInto(job);
    PlanTarget(job);
}

// Carries the board's Varnex store into the new image; programming the image
// without it would lose it.
void CFlasherImpl::CarryVarnexStore(FlashJob& job)
{
    const CRefPtr<IROMImage> source = job.ChainEndSource(HoldsValidVarnexStore);
    const int32_t flashType = GetVarnexFlashType(job.newImage, source, job.log);
    if (ProcessVarnexBlock(flashType, job.newImage, source, job.log) != 0)
    {
        const std::string why = job.session ? job.session->WhyTheChipMayBeHalfWritten() : "";
        const std::string error =
            "Failed to process Varnex block." + (why.empty() ? std::string() : " " + why);
        LogLine(job.log, LogTier::Detail, "ERROR: " + error);
        throw std::runtime_error(error);
    }
    if (!CheckImageFitsEEPROM(job.newImage, job.eeprom, job.log))
    {
        throw std::runtime_error(kGrownPastPart);
    }
}

// The board's data that go into the new image before the certificate gate
// checks it (the straps, the IEEE 1394 GUID, the board's settings), each as
// its row in BoardDataKinds says. A part that takes only firmware passing
// the certificate check gets the bytes the new image's signature fixes as
// signed: a datum there gives way to the new image's, or refuses the update
// before anything is written.
void CFlasherImpl::CarryBoardData(FlashJob& job, bool keepStraps, bool keepBoardSettings)
{
    BoardCarry carry{.current = *job.current,
                     .image = *job.newImage,
                     .ui = *job.ui,
                     .log = job.log,
                     .showProgress = job.showProgress,
                     .request = {.keepStraps = keepStraps,
                                 .keepSettings = keepBoardSettings,
                                 .eepromStraps = job.adapter->HasEEPROMStraps(),
                                 .catalogueGuid = job.adapter->HasIeee1394Guid()}};
    if (job.eeprom->IsSecure())
    {
        carry.fixed = SignatureFixedRanges(*job.newImage);
    }
    CarryBoardDataIntoImage(carry);
}

// The board's 0x85 block sits in the chain, which begins behind an
// init-from-ROM segment: both images are read in offset mode, so that the
// block is found and put at the end of the chain whatever the segments.
void CFlasherImpl::CarryBoardBlockInto(FlashJob& job)
{
    const CRefPtr<IROMImage> source = job.ChainEndSource(HoldsWholeBoardBlock);
    COffsetModeScope currentOn(source.get(), true);
    COffsetModeScope newOn(job.newImage.get(), true);
    CarryChainEndData(*source, *job.newImage);
}

// The image to program (the new one, or only its init-from-ROM segment
// spliced into the current content) and the length to compare after.
void CFlasherImpl::PlanTarget(FlashJob& job)
{
    job.target =
        job.segmentOnly ? SpliceSegment(*job.newImage, *job.current, job.log) : job.newImage;
    job.current = nullptr;
    job.remains = nullptr;
    job.givenUp = nullptr;
    // The board settings and the board's block may have made the image grow
    // since the fit check; a write past the part's end would wrap to its
    // start and destroy the firmware there.
    if (!CheckImageFitsEEPROM(job.target, job.eeprom, job.log))
    {
        throw std::runtime_error(kGrownPastPart);
    }
    if (job.segmentOnly && !job.compareOnly && job.eeprom->IsSecure())
    {
        CheckSplicedContent(job);
    }
    IROMImage& target = *job.target;
    {
        COffsetModeScope targetOn(&target, true);
        const int32_t certInfo = target.GetCertInfoBlockOffset();
        if (certInfo != -1)
        {
            LogLine(job.log, LogTier::Detail,
                    "Cert info block will be finalized during flash process.");
            // The microcode completes the information block, and with it the
            // certificate block's checksum, while programming: those bytes
            // are not compared, and everything behind the certificate block
            // (the Varnex store, the board's data) is.
            job.verifyLength = static_cast<uint32_t>(certInfo) + target.GetIFRImageSize();
            job.completedEnd =
                static_cast<uint32_t>(CertificateBlockLimit(target)) + target.GetIFRImageSize();
        }
    }
    target.SetOffsetMode(false);
    job.targetSize = target.GetLoadedSize();
    if (job.compareOnly)
    {
        job.verifyLength = target.GetIFRImageSize();
        if (job.verifyLength == 0)
        {
            throw std::runtime_error("File image DOES NOT contains IFR.");
        }
    }
    else if (job.verifyLength == 0)
    {
        job.verifyLength = job.targetSize;
    }
    if (job.verifyLength == 0)
    {
        throw std::runtime_error("Incorrect image size for image comparison.");
    }
}

// A segment-only write programs the new segment over the part's own
// content, which the gate saw nothing of: on a part that writes only what
// passed the certificate check, the content that results is checked as a
// whole before the record begins. The new segment is signed with the rest of
// its own image, so a splice over another image is refused here as an image,
// with nothing written and no record left.
void CFlasherImpl::CheckSplicedContent(FlashJob& job)
{
    COffsetModeScope whole(job.target.get(), false);
    CRefPtr<IROMImage> checked = IROMImage::CreateFromBuffer(
        IROMImage::ReadOnlyBuffer(job.target.get()), job.target->GetLoadedSize());
    checked->Parse();
    if (CheckCertificate(job, checked, nullptr) != kCertificateAccepted)
    {
        throw image_refused_error("Invalid firmware image detected. \n");
    }
}

int32_t CFlasherImpl::CheckCertificate(FlashJob& job, CRefPtr<IROMImage> image,
                                       CRefPtr<IBCRTCert> certificate)
{
    if (!job.gateShown)
    {
        return VerifyImageCertificate(job.adapter, image, job.eeprom, certificate, job.log,
                                      job.showProgress);
    }
    return m_certificateGate->Check(job.adapter, image, job.eeprom, certificate, job.log,
                                    job.showProgress, job.gateShown);
}

// Saves the part's content and the target in the update record, after the
// session settled a pending record.
void CFlasherImpl::BeginUpdateRecord(FlashJob& job)
{
    job.writeImage = job.target;
    if (job.compareOnly)
    {
        return;
    }
    job.writeImage =
        BeginRecordedWrite(*job.session, UpdateWriteKind::Flash, job.target, *job.ui, job.log);
}

// Lifts the part's write protection when the part or the image asks.
void CFlasherImpl::PrepareWrite(FlashJob& job)
{
    if (m_settings.diffsOnly)
    {
        return;
    }
    if (job.eeprom->GetType().WriteProtectOff || job.newImage->NeedsWriteProtectRemoval())
    {
        job.Show(MessageKind::Ongoing, "Executing automatic disable of EEPROM write protect");
        LogLine(job.log, LogTier::Detail, "Executing automatic disable of EEPROM write protect.");
        try
        {
            CLogOrDiscard out(job.log);
            job.eeprom->SetProtection(false, *out);
        }
        catch (...)
        {
            LogLine(job.log, LogTier::Console, "\nDisabling of EEPROM write protect failed.");
            throw;
        }
        // A change the driver cannot read back is never called complete: the
        // write's compare judges it, and a compare that fails names it.
        const std::string unsettled = job.eeprom->UnsettledProtection(false);
        const std::string done =
            unsettled.empty() ? "Remove EEPROM write protect complete." : unsettled;
        if (unsettled.empty())
        {
            job.Show(MessageKind::Line, done);
        }
        LogLine(job.log, LogTier::Detail, done);
    }
    if (IsVerbose())
    {
        job.ui->ShowMessage(MessageKind::Ongoing, "Storing updated firmware image");
    }
    LogLine(job.log, LogTier::Detail, "Storing updated firmware image.");
}

// Writes the image, or only announces the compare that follows.
void CFlasherImpl::WriteTarget(FlashJob& job, uint32_t writeSize)
{
    if (job.compareOnly)
    {
        job.Show(MessageKind::Ongoing, "Comparing adapter's IFR and input image diffs");
        LogLine(job.log, LogTier::Detail, "Comparing adapter's IFR and input image diffs.");
        return;
    }
    PrepareWrite(job);
    try
    {
        CLogOrDiscard out(job.log);
        const uint32_t written = job.eeprom->WriteImage(job.ui.get(), 0, job.writeImage.get(), 0,
                                                        writeSize, true, true, *out);
        if (written < writeSize)
        {
            throw std::runtime_error("Full image not programmed");
        }
        job.Show(MessageKind::Ongoing, "Verifying update");
        LogLine(job.log, LogTier::Detail, "Verifying update.");
    }
    catch (...)
    {
        LogLine(job.log, LogTier::Console, "EEPROM programming failed.");
        throw;
    }
}

CRefPtr<IROMImage> CFlasherImpl::ReadBack(FlashJob& job, uint32_t writeSize)
{
    try
    {
        return ReadEEPROMImage(job.ui, job.eeprom, writeSize, job.log);
    }
    catch (...)
    {
        LogLine(job.log, LogTier::Console, "\nReading EEPROM for compare failed.");
        throw;
    }
}

// The image up to the verified length, and the bytes written after it to
// complete its last write unit.
void CFlasherImpl::CompareReadBack(FlashJob& job, IROMImage& readBack, uint32_t writeSize)
{
    int32_t mismatch = job.target->CompareRange(&readBack, 0, job.verifyLength);
    if (mismatch == -1 && !job.compareOnly && job.completedEnd > job.verifyLength &&
        job.completedEnd < job.targetSize)
    {
        mismatch = job.target->CompareRange(&readBack, job.completedEnd,
                                            job.targetSize - job.completedEnd);
    }
    if (mismatch == -1 && writeSize > job.targetSize)
    {
        mismatch =
            job.writeImage->CompareRange(&readBack, job.targetSize, writeSize - job.targetSize);
    }
    if (mismatch != -1)
    {
        throw readback_mismatch_error(
            MismatchText(mismatch, job.writeImage->GetByte(mismatch), readBack.GetByte(mismatch),
                         job.compareOnly ? MismatchSource::Image : MismatchSource::Expected));
    }
}

void CFlasherImpl::ReportOutcome(FlashJob& job, IROMImage& readBack)
{
    if (job.compareOnly)
    {
        const char* const text = "File IFR image matches adapter IFR image.";
        job.Show(MessageKind::Line, text);
        LogLine(job.log, LogTier::Detail, text);
        return;
    }
    job.ui->ShowMessage(MessageKind::Line, "Update successful.");
    job.ui->ShowMessage(MessageKind::Line, "");
    readBack.SetOffsetMode(true);
    if (job.showProgress || (GetModeFlags() & kFlasherShowVersionChange) != 0)
    {
        const std::string changed = "Firmware image has been updated from version " +
                                    job.oldVersion + " to " +
                                    ShownText(readBack.GetVersionString(0)) + ".";
        job.ui->ShowMessage(MessageKind::Line, changed);
        job.ui->ShowMessage(MessageKind::Line, "");
        LogLine(job.log, LogTier::Detail, changed);
    }
    LogLine(job.log, LogTier::Detail, "Update successful.");
}
