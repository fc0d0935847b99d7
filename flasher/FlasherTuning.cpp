// Preservation-data tuning: read requests answered from the adapter's current
// firmware, change requests applied to a working copy through the
// preservation tuner, and the copy written back only when every requested
// change succeeded and the user agrees.

#include "core/Console.h"
#include "core/CrossPlatform.h"
#include "core/Exceptions.h"
#include "core/TextHelpers.h"
#include "flasher/DisplayDriverGuard.h"
#include "flasher/FlasherImpl.h"
#include "image/IPreserveTune.h"

#include <vector>

namespace
{
// Every answer line stands between line ends on the console.
void Answer(IUserInterface& ui, const std::string& text)
{
    // The text carries its own leading and trailing newline because the NoLineEnd kind is used, so
    // consecutive answers are separated by a blank line.
    ui.ShowMessage(MessageKind::NoLineEnd, "\n" + text + "\n");
}

// Builds the line shown before a change request runs. It holds the register, an optional bit
// range, a phrase chosen by the request kind, and the value.
std::string TuningLine(const PreservationTuneRequest& request)
{
    std::string line = " Tuning preserved setting for  REG 0x" + ToHex(request.registerAddress, 8);
    // When highBit equals kNoBitRange, no range is printed and lowBit is ignored. Otherwise the
    // range is written as [high:low].
    line += request.highBit == kNoBitRange
                ? " "
                : "[" + FormatNumber(request.highBit, 2) + ":" + FormatNumber(request.lowBit, 2) + "] ";
    // Add gives "to plus with", subtract gives "to minus with", and every other kind (set, in
    // practice) gives plain "to".
    if (request.requestKind == kTuneAddRegister)
    {
        line += "to plus with ";
    }
    else if (request.requestKind == kTuneSubtractRegister)
    {
        line += "to minus with ";
    }
    else
    {
        line += "to ";
    }
    return line + "0x" + ToHex(request.value, 8);
}

// The request's fields are copied one for one into the tuner's structure. The request kind is
// passed through unchanged as the operation, so the tuner must accept the same kind constants.
PreservedRegisterTune RegisterTune(const PreservationTuneRequest& request)
{
    PreservedRegisterTune tune;
    tune.registerAddress = request.registerAddress;
    tune.value = request.value;
    tune.lowestBit = request.lowBit;
    tune.highestBit = request.highBit;
    tune.operation = request.requestKind;
    return tune;
}

// The block's DWORDs, four to a line, while the position is below its size.
std::string DataBlockText(IROMImage& image, const PreservationTuneRequest& request)
{
    std::string text = " Reading Preserved Data for Data ID " + FormatNumber(request.dataId, 2) + " in DWORD =";
    // The loop steps four bytes at a time and starts a new line whenever the position is a
    // multiple of 16. For example, a dataSize of 20 prints positions 0, 4, 8 and 12 on one line
    // and 16 on the next. A dataSize of 0 prints only the header.
    for (uint32_t at = 0; at < request.dataSize; at += 4)
    {
        if (at % 16 == 0)
        {
            text += "\n";
        }
        // DWORDs are read from the image at the block's offset found by the tuner, not from the
        // start of the image.
        text += " 0x" + ToHex(image.GetDword(static_cast<int32_t>(request.dataOffset + at)), 8);
    }
    return text;
}
} // namespace

// Runs one request. Read requests look at `current`, the firmware as read from the part, so they
// never see changes made earlier in the same batch. Change requests modify `working` only. The
// result is true for every read, found or not, and true for a change only when the tuner applied
// it.
bool CFlasherImpl::ApplyTuneRequest(IUserInterface& ui, ICommandLine* commandLine,
                                    IPreserveTune& tuner, IROMImage& current, IROMImage& working,
                                    PreservationTuneRequest& request, CLog* log)
{
    switch (request.requestKind)
    {
    case kTuneReadRegister:
    {
        uint32_t value = 0;
        // FindRegister fills `value` only when it returns true.
        if (tuner.FindRegister(&current, request.registerAddress, value, log))
        {
            Answer(ui, " Reading Preserved setting for REG 0x" + ToHex(request.registerAddress, 8) +
                           " = 0x" + ToHex(value, 8));
        }
        else
        {
            Answer(ui, " Preserved setting for REG 0x" + ToHex(request.registerAddress, 8) +
                           " : Not Found !");
        }
        // A register that is not found still counts as success for a read, so it does not stop the
        // batch from being written.
        return true;
    }
    case kTuneSetRegister:
    case kTuneAddRegister:
    case kTuneSubtractRegister:
    {
        // The intended change is shown before the attempt, so a "Not Found" answer follows it.
        Answer(ui, TuningLine(request));
        if (tuner.TuneRegister(&working, RegisterTune(request), log))
        {
            return true;
        }
        Answer(ui, " Preserved setting for Register 0x" + ToHex(request.registerAddress, 8) +
                       " : Not Found !");
        return false;
    }
    case kTuneReadData:
    {
        // Only the ID is known here. FindData fills in the offset and size of the block.
        PreservedDataTune data{request.dataId, 0, 0};
        if (tuner.FindData(&current, data, log))
        {
            // The found position is stored back into the caller's request (passed by reference)
            // because DataBlockText reads it from there. The size is narrowed to 16 bits.
            request.dataOffset = data.offset;
            request.dataSize = static_cast<uint16_t>(data.size);
            Answer(ui, DataBlockText(current, request));
        }
        else
        {
            Answer(ui, " Preserved Data for Data ID " + FormatNumber(request.dataId, 2) + " : Not Found !");
        }
        return true;
    }
    case kTuneWriteData:
    {
        // The buffer is sized from the request. GetHexList fills it from the request's occurrence
        // of the "presdatatune" option, checked against the ID and length given in `spec`.
        std::vector<uint8_t> values(request.dataSize);
        TuneSpec spec{};
        spec.id = request.dataId;
        spec.dataLength = request.dataSize;
        spec.kind = TuneSpec::DataIdWithData;
        // With no command line there is nothing to read the values from, so the request fails like
        // bad input.
        if (!commandLine ||
            !commandLine->GetHexList("presdatatune", request.occurrence, &spec, values.data()))
        {
            Answer(ui, " Invalid tuning data input");
            return false;
        }
        // The offset is left at 0 for the tuner to locate. The size is the requested length, which
        // matches the number of bytes in `values`.
        PreservedDataTune data{request.dataId, 0, request.dataSize};
        if (tuner.TuneData(&working, data, values.data(), log))
        {
            return true;
        }
        Answer(ui, " Preserved Data for Data ID " + FormatNumber(request.dataId, 2) + " : Not Found !");
        return false;
    }
    // Any kind not handled above aborts the whole batch. The display driver is restored before the
    // throw.
    default:
        RestoreDisplayDriverNow(log);
        throw user_abort_error("Unknown Preservation Data Tuning request!");
    }
}

// Runs every request in order, even after a failure, so every answer is shown. The result is true
// only when at least one change request was present and every change request succeeded. For
// example, [read, set ok, add failed] returns false, and a batch made only of reads also returns
// false, so nothing gets written.
bool CFlasherImpl::ApplyTuneRequests(IUserInterface& ui, ICommandLine* commandLine,
                                     IPreserveTune& tuner, IROMImage& current, IROMImage& working,
                                     std::vector<PreservationTuneRequest>& requests, CLog* log)
{
    bool anyChange = false;
    bool allChangesApplied = true;
    // Requests are taken by reference because ApplyTuneRequest stores the found data offset and
    // size into them.
    for (PreservationTuneRequest& request : requests)
    {
        const bool isChange =
            request.requestKind != kTuneReadRegister && request.requestKind != kTuneReadData;
        const bool applied =
            ApplyTuneRequest(ui, commandLine, tuner, current, working, request, log);
        if (isChange)
        {
            anyChange = true;
            allChangesApplied = allChangesApplied && applied;
        }
    }
    return anyChange && allChangesApplied;
}

// Opens the adapter for writing, reads the whole part, and verifies the certificate of a copy. It
// applies the requests to that copy, asks for confirmation, then flashes the copy. Signal(0) marks
// the start, and Signal(1) is sent on both normal exits.
void CFlasherImpl::TunePreservationData(CRefPtr<IUserInterface> ui, ICommandLine* commandLine,
                                        CRefPtr<IPCIBus> bus, CRefPtr<IDisplayAdapter> adapter,
                                        CRefPtr<IEEPROMDatabase> database,
                                        std::vector<PreservationTuneRequest>& requests,
                                        bool skipConfirmation, CLog* log)
{
    // With the OnFailure mode, the guard is set up to restore the display driver when the method
    // leaves by an exception. The two normal exits call RestoreDisplayDriverNow themselves.
    CDisplayDriverRestoreGuard guard(log, DisplayRestore::OnFailure);
    LogLine(log, LogTier::Detail, "Action: Tune Vbios Preservation Data.");
    CRefPtr<IEEPROM> eeprom =
        OpenAdapterSession(adapter, EngineOpening(AdapterUse::Writes, bus, database, true), ui,
                           log)
            ->EEPROM();
    ui->Signal(0);
    IdentifyEEPROM(ui, eeprom, database, log, true);
    // The read covers the full size of the part's type, so the tuned copy is flashed as a whole
    // image.
    CRefPtr<IROMImage> current =
        ReadEEPROMImage(ui, eeprom, eeprom->GetType().GetSizeInBytes(), log);
    // The clone keeps `current` unchanged for read requests, while `working` collects every
    // change.
    CRefPtr<IROMImage> working = IROMImage::Clone(current.get());
    // The copy is checked before any change is made. If it is not accepted, nothing is tuned or
    // written.
    if (VerifyImageCertificate(adapter, working, eeprom, nullptr, log, IsVerbose()) !=
        kCertificateAccepted)
    {
        throw image_refused_error("Invalid firmware image detected. \n");
    }
    CRefPtr<IPreserveTune> tuner = IPreserveTune::Create(adapter.get());

    // When no change was requested or any change failed, the method returns normally without
    // flashing.
    if (!ApplyTuneRequests(*ui, commandLine, *tuner, *current, *working, requests, log))
    {
        RestoreDisplayDriverNow(log);
        ui->Signal(1);
        return;
    }

    ui->ShowMessage(MessageKind::NoLineEnd, "\n\n");
    // skipConfirmation replaces the prompt with a console log line. A declined prompt throws
    // user_abort_error instead.
    if (skipConfirmation)
    {
        LogLine(log, LogTier::Console, "Preservation Data Tuning confirmation skipped.");
    }
    else if (!ui->Confirm(false, "Updating Preservation Data may cause severe performance lost and "
                                 "display corruption.\nStil process Preservation Data Tuning?\n" +
                                     std::string(ConsolePrompt::kYesOrAbort)))
    {
        throw user_abort_error("Preservation Data Tuning aborted");
    }
    // The flash lifts the part's write protection once its record is saved.
    try
    {
        // The whole image is flashed without keeping straps or board settings, and with Varnex
        // processing on.
        FlashImage(ui, working, /*showProgress=*/true, /*keepStraps=*/false,
                   /*keepBoardSettings=*/false, adapter, eeprom, database, kFlashWholeImage, log,
                   nullptr, /*processVarnex=*/true);
    }
    catch (...)
    {
        // The failure is logged, and the original exception is rethrown for the caller.
        LogLine(log, LogTier::Console, "Flash Update for Preservation Data Tuning failed !");
        throw;
    }
    ui->ShowMessage(MessageKind::Line, "Preservation Data Tuning completed.");
    LogLine(log, LogTier::Detail, "Preservation Data Tuning completed.");
    RestoreDisplayDriverNow(log);
    ui->Signal(1);
}
