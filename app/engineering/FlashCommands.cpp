// The engineering flash: a firmware file (one image or a pack) into every
// selected adapter it fits. With one adapter and one image each mismatch is
// explained and may be overridden; otherwise a mismatching image is passed
// over. Every outcome becomes a row of the closing results table.

#include "app/engineering/FlashCommands.h"

#include "app/engineering/EngineeringCommands.h"
#include "core/Console.h"
#include "flasher/StrapRefresh.h"

#include "app/UpdateRecords.h"
#include "core/Console.h"
#include "core/CrossPlatform.h"
#include "core/Exceptions.h"
#include "core/TextHelpers.h"
#include "eeprom/IEEPROM.h"
#include "eeprom/KestrixLoader.h"
#include "flasher/BoardData.h"
#include "flasher/DisplayDriverGuard.h"
#include "flasher/ImageCompatibility.h"
#include "flasher/PrintedSteps.h"

#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace
{
// Flash flags: bit 0 compares only the init-from-ROM segment, bit 1
// programs only that segment.
constexpr uint32_t kVerifySegment = 1;
constexpr uint32_t kSegmentOnly = 2;
// The newest program level this program understands.
constexpr uint8_t kNewestProgramLevel = 0x12;

// The lines, then the typed "YES" question, whose prompt here ends its line.
bool AskTypedYes(CConsole& console, const std::vector<std::string>& lines)
{
    for (const std::string& line : lines)
    {
        console.Print(line + "\n");
    }
    console.Print("\n" + std::string(ConsolePrompt::kAreYouSure) + "\n");
    // A false answer makes AskOverride's caller abort the whole update with user_abort_error.
    return console.AskTypedYes(ConsolePrompt::kTypedYesOverride);
}

// The seven lines start with a blank one. longLine only moves the word "being" from the start of
// the last line to the end of the one before it; the wording is otherwise the same.
std::vector<std::string> DangerBlock(const std::string& what, bool longLine)
{
    return {"",
            "*** WARNING: Overriding the " + what + " can be very dangerous. ***",
            "Upgrading to an image with the wrong " + what + " can render the video card",
            "unusable.",
            "Overriding the " + what + " is only needed for extreme circumstances.",
            longLine
                ? "A mismatched " + what + " almost always means the wrong firmware image is being "
                : "A mismatched " + what + " almost always means the wrong firmware image is ",
            longLine ? "used for the specific video card."
                     : "being used for the specific video card."};
}

// One mismatch bit a one-to-one flash may override.
struct OverrideCheck
{
    uint32_t bit;
    // Command-line word that permits overriding this bit; without it the one-to-one flash throws
    // `refusal`.
    const char* option;
    const char* refusal;
    // Logged in place of the question when the run is in auto no-confirm mode.
    const char* skipped;
    // Logged after the user has answered yes to AskOverride.
    const char* accepted;
};
// OverrideOneToOne walks this table in order, so with several bits set the device ID question
// comes first and the selection ID question last. Mask bits not listed here are never questioned.
constexpr OverrideCheck kOverrideChecks[] = {
    {kMismatchDeviceId, "overridetype", "GPU mismatch",
     "PCI Device ID override confirmation skipped.", "Overriding GPU mismatch"},
    {kMismatchSubsystemId, "overridesub", "PCI subsystem ID mismatch",
     "PCI Subsystem ID override confirmation skipped.", "Overriding PCI subsystem ID mismatch"},
    {kMismatchBoardId, "overrideboard", "Board ID mismatch",
     "Board ID override confirmation skipped.", "Overrding Board ID mismatch"},
    {kMismatchGpuPosition, "overridehierarchy", "Hierarchy mismatch",
     "Hierarchy ID override confirmation skipped.", "Overrding hierarchy mismatch"},
    {kMismatchSelection, "overrideselection", "Selection ID mismatch",
     "Selection ID override confirmation skipped.", "Overrding selection ID mismatch"},
};

// The device ID and the three danger cases need the typed override word. The subsystem ID gets a
// plain yes-or-abort after a blank line. OverrideOneToOne calls this only for table bits, so the
// default branch serves kMismatchSelection.
bool AskOverride(CConsole& console, uint32_t bit)
{
    switch (bit)
    {
    case kMismatchDeviceId:
        return AskTypedYes(console,
                           {"", "PCI Device ID override detected.",
                            "(This is usually only needed for very special circumstances.)"});
    case kMismatchSubsystemId:
        console.Print("\n");
        return console.AskYesOrAbort(ConsolePrompt::kOverrideSubsystemId);
    case kMismatchBoardId:
        return AskTypedYes(console, DangerBlock("Board ID", true));
    case kMismatchGpuPosition:
        return AskTypedYes(console, DangerBlock("Hierarchy ID", false));
    default:
        return AskTypedYes(console, DangerBlock("Selection ID", false));
    }
}

// One flash command from start to end. Run loads the images and selects the adapters. It then
// hands each adapter to FlashAdapter, which offers the images in file order to TryImage until one
// matches. TryImage uses ImageFits, NeedsNewerProgram, ShowMatch, Confirm and then compares or
// Programs. Every step appends outcome rows to m_results and sets the run flags that Finish and
// Run's exception handler read.
class CFlashRun
{
public:
    // The command line is dereferenced here, so commandLine must be set before a run is built.
    CFlashRun(EngineeringCommand& command, uint32_t flashFlags)
        : m_command(command), m_values(command.values), m_line(*command.values.commandLine),
          m_flags(flashFlags), m_detailed(command.app.HasEngineeringFeatures())
    {
    }

    void Run();

private:
    bool Set(const char* word) const { return m_line.IsSet(word); }
    void FlashAdapter(int32_t index, CRefPtr<IDisplayAdapter> adapter, bool last);
    // True when the image matched (programmed, verified or skipped).
    bool TryImage(int32_t index, uint32_t imageNumber, CRefPtr<IDisplayAdapter> adapter,
                  IAdapterSession& session, CRefPtr<IROMImage> image, CRefPtr<IROMImage>& head,
                  bool blank);
    // False, with a row not matched, when the image does not fit the adapter.
    bool ImageFits(int32_t index, CRefPtr<IDisplayAdapter> adapter, CRefPtr<IROMImage> copy,
                   CRefPtr<IROMImage> head, bool erased);
    bool NeedsNewerProgram(CRefPtr<IROMImage> copy);
    void Program(int32_t index, CRefPtr<IDisplayAdapter> adapter, IAdapterSession& session,
                 CRefPtr<IROMImage> copy);
    uint32_t AdjustedMask(uint32_t mask, bool ifrImageMode) const;
    void OverrideOneToOne(CRefPtr<IDisplayAdapter> adapter, CRefPtr<IROMImage> head,
                          uint32_t mask) const;
    uint32_t SecondPass(uint32_t mask) const;
    void ShowMatch(CRefPtr<IROMImage> head, CRefPtr<IROMImage> copy, uint32_t imageNumber);
    bool Confirm(int32_t index, CRefPtr<IDisplayAdapter> adapter);
    void Finish();

    EngineeringCommand& m_command;
    EngineeringValues& m_values;
    ICommandLine& m_line;
    // The flash flags: kVerifySegment, kSegmentOnly, or neither for a whole-image flash.
    uint32_t m_flags;
    bool m_detailed;
    ROMImageList m_images;
    SelectionCriteria m_selection;
    // True only for exactly one adapter and one image. Mismatches are then explained and may be
    // overridden, and no results table closes a successful run.
    bool m_oneToOne = false;
    FlashResultList m_results;
    // Set only after FlashImage has returned.
    bool m_anyFlashed = false;
    // Set once any image passes ImageFits and NeedsNewerProgram on any adapter, even if the user
    // then skips it.
    bool m_anyMatched = false;
    bool m_newerNeeded = false;
    // An adapter whose header could not be read. In one-to-one mode Finish turns this into an
    // error.
    bool m_skippedAdapter = false;
    // Read by Run's handler: a failure while this is true closes the table with no claim of
    // "Nothing changed!".
    bool m_programming = false; // inside a programming of the chip
};

void CFlashRun::Run()
{
    EngineeringValues& values = m_values;
    const FileTypeList types = {CRomviseBaseApp::MakeFileType(1, ".krr"),
                                CRomviseBaseApp::MakeFileType(0, ".rom")};
    m_images =
        m_command.app.LoadFirmwareFile(values.ui, values.boards, values.fileName, types,
                                       values.extVersion, values.fwindex, m_selection, values.log);
    // A segment verification writes nothing, so its images are not refused for their checksums.
    if (!(m_flags & kVerifySegment))
    {
        CRomviseBaseApp::RefuseImagesWithBadChecksums(m_images, values.fileName);
    }
    const DisplayAdapterList adapters =
        m_command.app.SelectAdapters(values.ui, values.adapters, values.boards, values.filters,
                                     false, values.bus(), values.index, values.log);
    // For example, one adapter with a three-image pack is not one-to-one: images that do not fit
    // are passed over silently and the table is printed.
    m_oneToOne = adapters.size() == 1 && m_images.size() == 1;
    if (m_oneToOne)
    {
        LogLine(values.log, LogTier::Detail, "One to one mode");
    }
    m_values.console->Print("Checking for matches between display adapter(s) and image(s)...\n\n");
    // The normal path restores the display driver itself before Finish.
    CDisplayDriverRestoreGuard restoreOnFailure(values.log, DisplayRestore::OnFailure);
    try
    {
        for (size_t i = 0; i < adapters.size(); ++i)
        {
            // With three adapters, `last` is true only for the one at position 2.
            FlashAdapter(static_cast<int32_t>(i), adapters[i], i + 1 == adapters.size());
        }
        GetCrossPlatform()->RestoreDisplayDriver(values.log);
        Finish();
    }
    catch (...)
    {
        // The rows gathered so far are still shown, including when Finish itself throws, before
        // the exception goes on to the caller.
        LogLine(values.log, LogTier::Detail, "NOTE: Exception caught.");
        PrintResults(m_results, m_detailed,
                     m_programming ? ResultsClosing::NoClaim : ResultsClosing::ByOutcome);
        throw;
    }
}

void CFlashRun::Finish()
{
    // The newer-program error wins only when nothing matched. A match on another adapter or image
    // hides it.
    if (m_newerNeeded && !m_anyMatched)
    {
        throw std::runtime_error("A newer version of ROMVISE is required.");
    }
    // Several adapters or images: the table is printed here. One-to-one shows no table on success,
    // only the reboot line after a flash.
    if (!m_oneToOne)
    {
        m_values.console->Print(
            std::string(m_anyMatched ? "No more matches found." : "No matches found.") + "\n");
        PrintResults(m_results, m_detailed);
    }
    else if (m_skippedAdapter)
    {
        throw std::runtime_error(" Detecting GPU failed.");
    }
    else if (m_anyFlashed)
    {
        m_values.ui->ShowMessage(MessageKind::Line,
                                 "A reboot is required for the update to take effect.");
    }
    // This exit code is set without an exception, for example when every image mismatched in multi
    // mode.
    if (!m_anyMatched)
    {
        m_values.result = engineering_exit::kNothingMatched;
    }
}

void CFlashRun::FlashAdapter(int32_t index, CRefPtr<IDisplayAdapter> adapter, bool last)
{
    EngineeringValues& values = m_values;
    CLog* log = values.log;
    *log << LogLevel(LogTier::Detail) << "Testing adapter: ";
    adapter->PrintDescription(*log, false, m_detailed);
    *log << LogEndl;
    // A verification writes nothing: it only reads the adapter. The session
    // holds the adapter until it is done; opening it raises the adapter's
    // clocks, so that a blank part programs at speed.
    CRefPtr<IAdapterSession> session = OpenCommandSession(
        values, adapter, Set("sec") ? KESTRIX_SEC : KESTRIX_PMU, m_detailed, m_detailed,
        (m_flags & kVerifySegment) ? AdapterUse::Reads : AdapterUse::Writes, true);
    CRefPtr<IEEPROM> eeprom = session->EEPROM();
    // The subvendor strap is overridden only in one-to-one mode, before the header is read.
    if (m_oneToOne && Set("romstrap"))
    {
        values.flasher->OverrideSubvendorStrap(values.ui, adapter, log);
    }
    const AdapterHead read =
        ReadAdapterHead(*values.flasher, values.ui, adapter, values.eeproms, eeprom, log);
    CRefPtr<IROMImage> head = read.head;
    const bool blank = read.blank;
    // No header could be read: the adapter gets an unmatched row and no image is tried.
    if (!head)
    {
        LogAdapterSkipped(log, read);
        m_skippedAdapter = true;
        m_results.push_back({index, adapter, false, false});
    }
    else if (blank && !m_oneToOne && m_selection.kind == SelectionCriteria::None)
    {
        LogLine(log, LogTier::Console,
                "WARNING: EEPROM is erased, must update this specific adapter with a specific "
                "image using --index and/or --fwindex");
    }
    else
    {
        NameAfterBoard(*head, *values.boards);
        const bool noIfrData = head->GetIFRDataSize() == 0;
        // Only a blank part without IFR data is passed on to the compatibility check as erased. A
        // blank part with IFR only gets the notes.
        if (blank && noIfrData)
        {
            LogLine(log, LogTier::Console, "NOTE: EEPROM appears to be erased:");
            LogLine(log, LogTier::Console, "NOTE: Skipping PCI Subsystem ID and board ID checks.");
            LogLine(log, LogTier::Console, "NOTE: Only correct GPU checked.");
        }
        else if (blank)
        {
            LogLine(log, LogTier::Console, "NOTE: Only IFR present:");
            LogLine(log, LogTier::Console, "NOTE: Skipping Board ID and Device ID checks.");
        }
        if (head->GetBoardID() == 0 && m_oneToOne)
        {
            LogLine(log, LogTier::Console,
                    "NOTE: EEPROM does not contain board ID, skipping board ID check.");
        }
        // Stops at the first image that TryImage accepts. Each image that does not fit adds its
        // own unmatched row.
        for (uint32_t i = 0; i < m_images.size(); ++i)
        {
            if (TryImage(index, i, adapter, *session, m_images[i], head, blank && noIfrData))
            {
                break;
            }
        }
    }
    m_values.console->Print("\n");
    // In one-to-one mode Run restores the driver once, after the loop.
    if (!m_oneToOne)
    {
        values.flasher->RestoreDisplayDriver(last);
    }
}

// Drops the mismatch bits the command line accepts. With neither --upgradeonly nor --nodowngrade,
// both version bits go. With --nodowngrade only the same-version bit goes:
// VersionOrder|SameVersion|SubsystemId becomes VersionOrder|SubsystemId. With --upgradeonly both
// stay. --vercmp5part clears both version bits whatever else is set.
uint32_t CFlashRun::AdjustedMask(uint32_t mask, bool ifrImageMode) const
{
    constexpr uint32_t kVersionBits = kMismatchVersionOrder | kMismatchSameVersion;
    // The check never sets 0x100; it is cleared as the version rules say.
    constexpr uint32_t kFivePartVersion = 0x100;
    if (!Set("upgradeonly") && !Set("nodowngrade"))
    {
        mask &= ~(kVersionBits | kFivePartVersion);
    }
    if (Set("nodowngrade"))
    {
        mask &= ~uint32_t{kMismatchSameVersion};
    }
    mask &= Set("vercmp5part") ? ~kVersionBits : ~kFivePartVersion;
    if (ifrImageMode)
    {
        // An IFR-only image carries no vendor, device or board identity to compare.
        mask &= ~uint32_t{kMismatchVendorId | kMismatchDeviceId | kMismatchBoardId};
    }
    return mask;
}

void CFlashRun::OverrideOneToOne(CRefPtr<IDisplayAdapter> adapter, CRefPtr<IROMImage> head,
                                 uint32_t mask) const
{
    // A version mismatch kept by AdjustedMask cannot be overridden in one-to-one mode; the option
    // that kept it refuses the update.
    if (mask & (kMismatchVersionOrder | kMismatchSameVersion))
    {
        if (Set("upgradeonly"))
        {
            throw std::runtime_error(
                "Only firmware upgrades are allowed with the '--upgradeonly' option.");
        }
        if (Set("nodowngrade"))
        {
            throw std::runtime_error(
                "firmware downgrades is not allowed with the '--nodowngrade' option.");
        }
    }
    for (const OverrideCheck& check : kOverrideChecks)
    {
        if (!(mask & check.bit))
        {
            continue;
        }
        // A switch whose image carries its own IDs may take other subsystem
        // IDs without the option.
        const bool bridgeException = check.bit == kMismatchSubsystemId &&
                                     adapter->GetDevice()->GetDeviceKind() == kDeviceKindPLX8747 &&
                                     head->GetVendorID() == adapter->GetVendorID() &&
                                     head->GetDeviceID() == adapter->GetDeviceID();
        // The bridge exception only waives the option. The question is still asked unless the run
        // is in auto no-confirm mode.
        if (!Set(check.option) && !bridgeException)
        {
            throw std::runtime_error(check.refusal);
        }
        if (m_values.autoNoConfirm)
        {
            LogLine(m_values.log, LogTier::Console, check.skipped);
            continue;
        }
        if (!AskOverride(*m_values.console, check.bit))
        {
            throw user_abort_error("Update aborted");
        }
        LogLine(m_values.log, LogTier::Console, check.accepted);
    }
}

// In one-to-one mode the mask arrives as zero, so only the log line runs. With several adapters or
// images, --overridesub accepts a subsystem mismatch without a question. A board mismatch is
// accepted only with --overrideboard together with --altdevid or --relaxdevid. Any other bit left
// makes the image not fit.
uint32_t CFlashRun::SecondPass(uint32_t mask) const
{
    if (Set("overridesub") && (mask & kMismatchSubsystemId))
    {
        LogLine(m_values.log, LogTier::Console, "Overriding PCI subsystem ID mismatch");
        mask &= ~uint32_t{kMismatchSubsystemId};
    }
    if ((Set("altdevid") || Set("relaxdevid")) && Set("overrideboard") && (mask & kMismatchBoardId))
    {
        LogLine(m_values.log, LogTier::Console, "Overriding Board ID mismatch");
        mask &= ~uint32_t{kMismatchBoardId};
    }
    LogLine(m_values.log, LogTier::Detail, "Mismatch Type: Adjusted: 0x" + ToHex(mask, 8));
    return mask;
}

void CFlashRun::ShowMatch(CRefPtr<IROMImage> head, CRefPtr<IROMImage> copy, uint32_t imageNumber)
{
    if (!m_oneToOne)
    {
        m_values.console->Print("Match found.\n");
    }
    const auto version = [&](const char* label, CRefPtr<IROMImage> image)
    {
        std::ostringstream text;
        text << label;
        m_values.flasher->PrintImageVersion(image, m_values.extVersion, text, m_detailed, false);
        m_values.console->PrintAndLog(m_values.log, LogTier::Detail, text.str());
    };
    version("Current      - Version:", head);
    version((m_flags & kVerifySegment) ? "Verify with  - Version:" : "Replace with - Version:",
            copy);
    // The pack index is imageNumber, the zero-based position in the loaded list.
    if (m_images.size() > 1)
    {
        m_values.console->PrintAndLog(m_values.log, LogTier::Detail,
                                      "               ROM Pack Index: " +
                                          std::to_string(imageNumber));
    }
    m_values.console->Print("\n");
}

bool CFlashRun::Confirm(int32_t index, CRefPtr<IDisplayAdapter> adapter)
{
    // Auto confirmation answers for both verification and programming.
    if (m_values.autoConfirm)
    {
        if (!m_oneToOne)
        {
            LogLine(m_values.log, LogTier::Detail,
                    " Operation in auto mode and non-One-to-One proceeding.");
        }
        return true;
    }
    // A verification only reads, so it proceeds without a question.
    if (m_flags & kVerifySegment)
    {
        m_values.console->Print("Verify display adapter IFR firmware with file image.\n");
        return true;
    }
    m_values.console->Print(std::string((m_flags & kSegmentOnly)
                                            ? "Update display adapter IFR firmware?"
                                            : "Update display adapter firmware?") +
                            "\n");
    // One adapter has nothing to skip to: its question offers no skip, but an
    // 's' still skips, as with several.
    const ConsoleAnswer answer = m_values.console->AskYesSkipOrAbort(
        m_oneToOne ? ConsolePrompt::kUpdateOneAdapter : ConsolePrompt::kYesSkipOrAbort);
    if (answer == ConsoleAnswer::Yes)
    {
        return true;
    }
    if (answer == ConsoleAnswer::Skip)
    {
        return false;
    }
    // An abort leaves the adapter in the table as matched and not flashed before the exception
    // reaches Run.
    m_results.push_back({index, adapter, true, false});
    throw user_abort_error("Update aborted");
}

// Returns true on a match whatever follows: programmed, verified, or skipped by the user. A skip
// adds no row and still ends this adapter's image loop. A mismatch or a too-new image returns
// false so the caller tries the next image.
bool CFlashRun::TryImage(int32_t index, uint32_t imageNumber, CRefPtr<IDisplayAdapter> adapter,
                         IAdapterSession& session, CRefPtr<IROMImage> image,
                         CRefPtr<IROMImage>& head, bool erased)
{
    const char* fileName = image->GetFileNameCStr();
    LogLine(m_values.log, LogTier::Detail, "Testing Image: " + ShownName(fileName ? fileName : ""));
    // The checks, the display and the flash all use this clone, not the list entry offered to
    // later adapters.
    const CRefPtr<IROMImage> copy = IROMImage::Clone(image.get());
    if (!ImageFits(index, adapter, copy, head, erased) || NeedsNewerProgram(copy))
    {
        return false;
    }
    m_anyMatched = true;
    ShowMatch(head, copy, imageNumber);
    // Programming or verifying only the segment needs a file that carries
    // one; else the adapter's own content would be written back and called
    // an update, or nothing compared and called a match.
    if ((m_flags & (kSegmentOnly | kVerifySegment)) && copy->GetIFRImageSize() == 0)
    {
        throw std::runtime_error("File image DOES NOT contains IFR.");
    }
    const bool go = Confirm(index, adapter);
    // The caller's header reference is released before the compare or the write.
    head = nullptr;
    if (!go)
    {
        return true;
    }
    if (m_flags & kVerifySegment)
    {
        // A verification reads and compares; it writes nothing.
        m_values.flasher->CompareROMImage(m_values.ui, copy, m_values.bus(), adapter,
                                          m_values.boards, m_values.eeproms, m_values.extVersion,
                                          false, false, true, false, m_values.log);
        m_results.push_back({index, adapter, true, false});
        return true;
    }
    Program(index, adapter, session, copy);
    return true;
}

// In multi mode, an image that does not fit adds an unmatched row and returns false. In one-to-one
// mode OverrideOneToOne throws instead, so a return here is always true. IFR image mode holds when
// the whole loaded file is its IFR image, or when --ifronly with --verify gives an image that has
// one.
bool CFlashRun::ImageFits(int32_t index, CRefPtr<IDisplayAdapter> adapter, CRefPtr<IROMImage> copy,
                          CRefPtr<IROMImage> head, bool erased)
{
    CLog* log = m_values.log;
    const bool ifrImageMode = copy->GetLoadedSize() == copy->GetIFRImageSize() ||
                              (Set("ifronly") && Set("verify") && copy->GetIFRImageSize() > 0);
    if (ifrImageMode)
    {
        LogLine(log, LogTier::Detail, "IFR image mode");
    }
    CompatibilityRequest request;
    request.blank = erased;
    // In one-to-one or IFR image mode, a header without a board ID is not held against the image.
    request.skipZeroBoard = m_oneToOne || ifrImageMode;
    TakeEngineSettings(request, m_values.flasher->Settings());
    uint32_t mask = CheckImageCompatibility(adapter, copy, head, &m_selection, request, log);
    LogLine(log, LogTier::Detail, "Mismatch Type: Computed: 0x" + ToHex(mask, 8));
    mask = AdjustedMask(mask, ifrImageMode);
    if (m_oneToOne)
    {
        ReportImageMismatch(adapter, copy, head, &m_selection, request, mask, log);
        OverrideOneToOne(adapter, head, mask);
        mask = 0; // what survived is accepted after its warning
    }
    if (SecondPass(mask) != 0)
    {
        m_results.push_back({index, adapter, false, false});
        return false;
    }
    return true;
}

bool CFlashRun::NeedsNewerProgram(CRefPtr<IROMImage> copy)
{
    // Adds no row, so an adapter whose every image is too new gets no row for that image.
    if (copy->GetInfoByte35() <= kNewestProgramLevel)
    {
        return false;
    }
    m_newerNeeded = true;
    LogLine(m_values.log, LogTier::Console,
            "NOTE: Firmware image requires a newer version of ROMVISE.");
    std::ostringstream text;
    text << "Firmware Image Version:";
    m_values.flasher->PrintImageVersion(copy, m_values.extVersion, text, m_detailed, false);
    m_values.console->PrintAndLog(m_values.log, LogTier::Console, text.str());
    return true;
}

void CFlashRun::Program(int32_t index, CRefPtr<IDisplayAdapter> adapter, IAdapterSession& session,
                        CRefPtr<IROMImage> copy)
{
    // The row stands as matched while the chip is written, so that a failure
    // shows which adapter it left in doubt.
    m_results.push_back({index, adapter, true, false});
    m_programming = true;
    // If this throws, m_programming stays true, so Run's handler closes the table with no claim.
    // --nopreserve is passed inverted, as a preserve flag.
    m_values.flasher->FlashImage(m_values.ui, copy, m_detailed, Set("keepstraps"),
                                 !Set("nopreserve"), adapter, session.EEPROM(), m_values.eeproms,
                                 m_flags, m_values.log, nullptr, true);
    m_programming = false;
    m_anyFlashed = true;
    m_results.back().flashed = true;
    // The console after the flash opens only inside the adapter's session,
    // after its claim.
    session.RunConsoleIfAsked("Console after Flash\n");
    // Straps are refreshed from the written image only after the chip write has returned.
    if (Set("refreshstraps"))
    {
        RefreshStraps(*adapter, *copy, m_values.log);
    }
}

} // namespace

CRefPtr<IAdapterSession> OpenCommandSession(EngineeringValues& values,
                                            CRefPtr<IDisplayAdapter> adapter, uint32_t engineType,
                                            bool detailedLine, bool loaderVerbose, AdapterUse use,
                                            bool raiseClocks)
{
    AdapterOpening opening;
    opening.use = use;
    opening.raiseClocks = raiseClocks;
    // The disabled state is remembered only when values.index is -1.
    opening.rememberDisabled = values.index == -1;
    opening.verbose = detailedLine;
    opening.loaderVerbose = loaderVerbose;
    opening.kestrixEngineType = engineType;
    opening.bus = values.bus();
    opening.eeproms = values.eeproms;
    opening.boards = values.boards;
    return values.flasher->OpenAdapterSession(adapter, opening, values.ui, values.log);
}

// Any exception from the run reaches the caller after the results table has been shown.
void FlashFirmwareFile(EngineeringCommand& command)
{
    // The run's compare mode is the flash flags: 0, or 1 to verify or 2 to
    // program only the init-from-ROM segment.
    CFlashRun(command, static_cast<uint32_t>(command.values.compareMode)).Run();
}

void FlashSegmentOnly(EngineeringCommand& command)
{
    EngineeringValues& values = command.values;
    if (values.fileName.empty())
    {
        const std::string program = command.app.GetProgramName();
        throw std::runtime_error("No filename specified.\n Flash IFR Usage: " + program +
                                 " <filename> --ifronly\n Verify IFR Usage: " + program +
                                 " <filename> --verify --ifronly \n");
    }
    // Mode 1 verifies the segment and mode 2 programs only it. It is set before RefuseAdapterWrite
    // and the run both see the values.
    values.compareMode = values.commandLine->IsSet("verify") ? 1 : 2;
    RefuseAdapterWrite(values);
    FlashFirmwareFile(command);
}
