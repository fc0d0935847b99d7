// The packaged update run: set-up, the embedded package, the adapters the
// package fits, and for each matching adapter-and-image pair an update, a
// backup or a restore.

#include "app/PackagedRunState.h"

#include "app/UpdateRecords.h"
#include "core/Console.h"
#include "core/CrossPlatform.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/TextHelpers.h"
#include "eeprom/KestrixLoader.h"
#include "flasher/AdapterHead.h"
#include "flasher/BoardData.h"
#include "flasher/HiddenBlocks.h"
#include "flasher/IFlasher.h"
#include "flasher/ImageCompatibility.h"
#include "flasher/PrintedSteps.h"
#include "hw/catalogue/AdapterCatalogue.h"
#include "hw/device/IDevice.h"
#include "hw/device/PciAddressText.h"
#include "image/OffsetModeScope.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
constexpr uint32_t kCountdownMicroseconds = 3000000;

// How romvise's write of one adapter does what the package's does: a
// package that takes its own board settings (0x100) must not have the
// board's carried in, which a secure board's signature would refuse; one that
// accepts any subsystem (0x8) fits adapters a plain flash refuses; one that
// lifts the protection before it writes (0x40) writes a part a plain flash
// finds protected.
WriteOptions RomviseOptionsOfPackage(uint32_t flags)
{
    WriteOptions options;
    options.overrideSubsystem = (flags & kPackageIgnoreSubsystem) != 0;
    options.replaceBoardSettings = (flags & kPackageReplaceBoardSettings) != 0;
    options.liftProtection = (flags & kPackageRemoveWriteProtect) != 0;
    return options;
}

void ShowPowerWarning(CConsole& console)
{
    console.Print("\n"
                  "                              *** IMPORTANT ***\n"
                  "Do not turn off the computer or attempt to reboot your computer while the \n"
                  "Korvan firmware is being updated.  If the computer is turned off, or \n"
                  "power is lost, you may be unable to restart your computer.\n\n"
                  "Searching for display adapters to update...\n",
                  ConsoleStream::Out, WhenQuiet::Dropped);
}
} // namespace

int CKRUserFlashApp::RunPackage(RunState& state)
{
    // The one restore of the run's failures: whatever leaves the run, the
    // display comes back before the failure is reported, and with it what
    // runs that ended while this one ran left.
    const CRunDisplayEnd displayBack(*state.console, state.log);
    SetUpRun(state);
    GiveBackEndedRunsDisplay(*state.console, state.log);
    LoadPackage(state);
    OpenRecords(state);
    RemoveUnfinishedBackups(state);
    CUpdateRecordsInstall recordsInstalled(state.flasher, state.records);
    if (const int status = HandleAdapters(state); status != 0)
    {
        // The Varnex pre-merge ends the run with its status.
        return status;
    }
    GetCrossPlatform()->RestoreDisplayDriver(state.log);
    return FinishRun(state);
}

void CKRUserFlashApp::SetUpRun(RunState& state)
{
    state.eeproms = GetEEPROMDatabase();
    state.adapters = CreateDisplayAdapterDatabase();
    state.boards = GetBoardDatabase();
    state.bus = GetPCIBus();
    state.flasher = GetFlasher();
    state.flasher->SetModeFlags(GetFeatureFlags());
    state.console->Print(std::string("\nKorvan Firmware Update Utility\nVersion ") +
                         GetProgramVersionText() + "\n");
}

void CKRUserFlashApp::LoadPackage(RunState& state)
{
    if (IsPackageSlotEmpty(state.store))
    {
        throw std::runtime_error("No embedded ROM image.  romstamp.exe was never executed.  See "
                                 "romuvise.doc for details.");
    }
    const std::span<const uint8_t> package = GetPackageBytes(state.store);
    LoadPackagedImages(state.images, state.boards, package.data(),
                       static_cast<uint32_t>(package.size()),
                       (state.store.control.flags & kPackageIsPack) != 0, state.selection);
    // Only an update writes the package's images; a backup or a restore
    // uses them to recognise the adapters.
    if (!commandLine->IsSet("backup") && !commandLine->IsSet("restore"))
    {
        RefuseCutImages(state.images, "The packaged image", state.log);
        RefuseImagesWithBadChecksums(state.images, "the packaged image");
    }
    if (!commandLine->IsSet("backup"))
    {
        ShowPowerWarning(*state.console);
    }
}

void CKRUserFlashApp::OpenRecords(RunState& state)
{
    // A backup reads records (after an update that did not finish it saves
    // the firmware the record holds) but never writes one, and goes on
    // without them where the state folder cannot be used, save for an
    // adapter a file there has the record name of (its chip may be
    // half-written).
    if (commandLine->IsSet("backup"))
    {
        state.records = OpenUpdateRecordsOrUnusable();
        return;
    }
    state.records = OpenUpdateRecords();
    if (state.records)
    {
        state.records->NameRunsWith(RomviseOptionsOfPackage(state.store.control.flags));
    }
}

int CKRUserFlashApp::HandleAdapters(RunState& state)
{
    DisplayAdapterList adapters;
    EnumerateAdapters(adapters, state.bus, state.adapters, {}, false, false, state.log, false);
    state.adapterCount = static_cast<int>(adapters.size());
    MeetRecordsAndCards(state, adapters);
    for (size_t handled = 0; handled < adapters.size(); ++handled)
    {
        const int filesBefore = state.fileCounter;
        int status = 0;
        try
        {
            status = HandleAdapter(state, adapters[handled]);
        }
        catch (const unusable_record_error& refusal)
        {
            NoteUnreachedAdapters(state, adapters, handled, filesBefore,
                                  refusal.OtherSlotsRecord());
            throw;
        }
        catch (...)
        {
            NoteUnreachedAdapters(state, adapters, handled, filesBefore);
            throw;
        }
        if (status != 0)
        {
            NoteUnreachedAdapters(state, adapters, handled, filesBefore);
            return status;
        }
        state.flasher->RestoreDisplayDriver(handled + 1 == adapters.size());
    }
    if (commandLine->IsSet("backup"))
    {
        SaveEveryKeptRecord(state);
    }
    return 0;
}

void CKRUserFlashApp::MeetRecordsAndCards(RunState& state, const DisplayAdapterList& adapters)
{
    // A backup writes nothing, and pairs files with adapters as it meets
    // them.
    if (!state.records || commandLine->IsSet("backup"))
    {
        return;
    }
    std::vector<CRefPtr<IDisplayAdapter>> fitting;
    std::copy_if(adapters.begin(), adapters.end(), std::back_inserter(fitting),
                 [&](const CRefPtr<IDisplayAdapter>& adapter) { return PackageMayFit(state, adapter); });
    const bool recordsStand =
        std::any_of(fitting.begin(), fitting.end(), [&](const CRefPtr<IDisplayAdapter>& adapter)
                    { return state.records->OtherSlotsHoldRecords(adapter); });
    // One card the package fits, or no record beside any of them (a record
    // in the slot of one would stand beside every other, so none holds
    // one): no card the run leaves unread can show a record's board.
    if (fitting.size() < 2 || !recordsStand)
    {
        for (const CRefPtr<IDisplayAdapter>& adapter : fitting)
        {
            state.flasher->RecordLedger().SawEveryCardOf(adapter->GetVendorID(),
                                                         adapter->GetDeviceID());
        }
        return;
    }
    for (const auto& entry : SightCardsOfEachKind(state, fitting))
    {
        MeetRecordsOfKind(state, entry.second);
    }
}

std::map<std::pair<uint16_t, uint16_t>, CKRUserFlashApp::CardsOfKind>
CKRUserFlashApp::SightCardsOfEachKind(RunState& state,
                                      const std::vector<CRefPtr<IDisplayAdapter>>& fitting)
{
    AdapterOpening opening;
    opening.rememberDisabled = true;
    opening.bus = state.bus;
    opening.eeproms = state.eeproms;
    opening.boards = state.boards;
    // Cards of one kind (vendor and device) meet that kind's records, which
    // any adapter of the kind reads.
    std::map<std::pair<uint16_t, uint16_t>, CardsOfKind> kinds;
    for (const CRefPtr<IDisplayAdapter>& adapter : fitting)
    {
        CardsOfKind& kind = kinds[{adapter->GetVendorID(), adapter->GetDeviceID()}];
        kind.adapter = adapter;
        ++kind.adapters;
        if (std::optional<CardSighting> seen = state.flasher->SightCard(adapter, opening, state.log))
        {
            kind.cards.push_back(std::move(*seen));
        }
        state.flasher->RestoreDisplayDriver(false);
    }
    for (const auto& [ids, kind] : kinds)
    {
        // A card of the kind the run could not read may show the board of
        // any record of the kind.
        if (kind.cards.size() == kind.adapters)
        {
            state.flasher->RecordLedger().SawEveryCardOf(ids.first, ids.second);
        }
    }
    return kinds;
}

void CKRUserFlashApp::MeetRecordsOfKind(RunState& state, const CardsOfKind& kind)
{
    // A record written for a part larger than every card's of the kind
    // stands for none of them: its body is not read.
    uint32_t largestPart = 0;
    for (const CardSighting& card : kind.cards)
    {
        largestPart = std::max(largestPart, card.type.GetSizeInBytes());
    }
    state.flasher->RecordLedger().Meet(
        kind.cards,
        [&](const std::function<bool(const std::string&)>& wanted,
            const std::function<bool(const SlotRecord&)>& each)
        {
            state.records->VisitRecordsOfKind(kind.adapter, wanted, each, largestPart);
            state.records->VisitKeptRecords(kind.adapter, wanted, each, largestPart);
        });
}

namespace
{
// "S:00,B:02,D:00,F:00", as the run shows an adapter's place.
std::string LocationOf(CRefPtr<IDisplayAdapter> adapter)
{
    std::ostringstream location;
    adapter->GetDevice()->PrintLocation(location, false);
    return location.str();
}

// "A", "A and B", "A, B and C".
std::string ListText(const std::vector<std::string>& items)
{
    std::string text;
    for (size_t i = 0; i < items.size(); ++i)
    {
        text += (i == 0 ? "" : (i + 1 == items.size() ? " and " : ", ")) + items[i];
    }
    return text;
}


// "image001.rom": the firmware file a backup's number gives romvise.
std::string RomFileName(int number)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%03d", number);
    return std::string("image") + digits + ".rom";
}

// An erased head, unless the part may hide its first blocks from reads:
// then the firmware may be there, and the step that lifts the locks is named.
std::string BlankHeadText(IEEPROM& eeprom, IROMImage& head, CLog* log)
{
    CLogOrDiscard out(log);
    COffsetModeScope off(&head, false);
    const uint8_t* const bytes = IROMImage::ReadOnlyBuffer(&head);
    const std::vector<EEPROMRange> hidden = BlocksThatMayBeHidden(
        eeprom.ReadLocks(*out), std::span<const uint8_t>(bytes, head.GetLoadedSize()));
    if (hidden.empty() || hidden.front().address != 0)
    {
        return "EEPROM is erased, unable to check for update.";
    }
    std::string text = MayBeHiddenText({hidden.front()}, ", where its firmware begins") +
                       ": unable to check for update. " + kPowerCycleLiftsReadLocks;
    text[0] = 'T';
    return text;
}

// What a backup over a record says of it: only what the run can tell of the
// run that may be writing the adapter.
std::string BackupOfRecordNote(const AnotherRunsWrite& other)
{
    switch (other.seen)
    {
    case AnotherRunsWrite::Seen::Writing:
        return "NOTE: Another run is updating this display adapter (it holds " + other.lock +
               "); the backup saves the firmware it held before that update.\n";
    case AnotherRunsWrite::Seen::CannotTell:
        return "NOTE: The last update of this display adapter did not finish, or another run "
               "is updating it now (this run cannot tell which from " +
               other.lock + "); the backup saves the firmware it held before that update.\n";
    case AnotherRunsWrite::Seen::None:
        break;
    }
    return "NOTE: The last update of this display adapter did not finish; the backup saves the "
           "firmware it held before.\n";
}
} // namespace

bool CKRUserFlashApp::PackageMayFit(const RunState& state, CRefPtr<IDisplayAdapter> adapter)
{
    return std::any_of(state.images.begin(), state.images.end(),
                       [&](const CRefPtr<IROMImage>& image)
                       { return ImageMayFitAdapter(adapter, image); });
}

void CKRUserFlashApp::NoteUnreachedAdapters(
    RunState& state, const DisplayAdapterList& adapters, size_t endedAt, int filesBefore,
    const std::optional<unusable_record_error::OtherSlot>& recordsSlot)
{
    std::vector<CRefPtr<IDisplayAdapter>> unreached;
    for (size_t i = endedAt + 1; i < adapters.size(); ++i)
    {
        if (PackageMayFit(state, adapters[i]))
        {
            unreached.push_back(adapters[i]);
        }
    }
    if (unreached.empty())
    {
        return;
    }
    // Backups are numbered by the adapters the package fits, in bus order:
    // the adapter the run ended at takes a number (unless it had taken its
    // own already), and those after it the numbers that follow.
    int number = state.fileCounter;
    if (number == filesBefore && PackageMayFit(state, adapters[endedAt]))
    {
        ++number;
    }
    std::vector<std::string> places;
    std::string steps;
    for (const CRefPtr<IDisplayAdapter>& adapter : unreached)
    {
        places.push_back(LocationOf(adapter));
        steps += "\n  " + UnreachedStep(state, adapter, number++, adapters[endedAt], recordsSlot);
    }
    state.unreached = std::string("NOTE: The run ended before it reached the display adapter") +
                      (unreached.size() == 1 ? "" : "s") + " at " + ListText(places) + ". " +
                      UnreachedWayOn(unreached.size() == 1, adapters[endedAt]) + steps;
}

std::string CKRUserFlashApp::UnreachedStep(const RunState& state,
                                           CRefPtr<IDisplayAdapter> adapter, int number,
                                           CRefPtr<IDisplayAdapter> endedAt,
                                           const std::optional<unusable_record_error::OtherSlot>& recordsSlot)
{
    const bool backup = commandLine->IsSet("backup");
    const bool restore = !backup && commandLine->IsSet("restore");
    const std::string address = PciSegBusText(*adapter->GetDevice());
    ClosingStepOf step;
    step.run = backup ? ClosingRun::Backup : restore ? ClosingRun::Restore : ClosingRun::Update;
    step.backup = ShellWord(BackupFileName("restore", number));
    step.rom = RomFileName(number);
    if (recordsSlot && recordsSlot->address == address)
    {
        // That slot's record stands for the card the run ended at.
        step.recordsCardAt = PciSegBusText(*endedAt->GetDevice());
    }
    // A backup writes nothing: its save is named with no write's options.
    const WriteOptions options =
        backup ? WriteOptions{} : RomviseOptionsOfPackage(state.store.control.flags);
    const UnreachedAdapter unreached{{address, options}, LocationOf(adapter)};
    return ::UnreachedStep(unreached, step,
                           state.flasher->RecordLedger().MetAt(unreached.slot.address));
}

std::string CKRUserFlashApp::UnreachedWayOn(bool one, CRefPtr<IDisplayAdapter> endedAt)
{
    const bool backup = commandLine->IsSet("backup");
    const bool restore = !backup && commandLine->IsSet("restore");
    const ClosingRun run = backup    ? ClosingRun::Backup
                           : restore ? ClosingRun::Restore
                                     : ClosingRun::Update;
    const std::string given =
        run == ClosingRun::Update ? "" : commandLine->GetValue(backup ? "backup" : "restore", 0, 0);
    return ClosingWayOn(run, one, LocationOf(endedAt), given);
}

void CKRUserFlashApp::ShowUnreachedAdapters(const RunState& state)
{
    if (!state.unreached.empty())
    {
        state.console->Report(state.unreached + "\n", ConsoleStream::Err);
    }
}

int CKRUserFlashApp::FinishRun(RunState& state)
{
    if (!state.matchedAny)
    {
        state.console->Report(
            "No display adapters were found that are compatible with this update.\n",
            ConsoleStream::Out, WhenQuiet::Dropped);
        return kExitNoMatch;
    }
    state.console->Report("No more matches found.\n", ConsoleStream::Out, WhenQuiet::Dropped);
    if (state.store.control.flags & kPackageReboot)
    {
        state.console->Report("\nSystem will reset now!\n", ConsoleStream::Out,
                              WhenQuiet::Dropped);
        GetCrossPlatform()->DelayMicroseconds(kCountdownMicroseconds);
        GetCrossPlatform()->Reboot();
    }
    return state.result;
}

int CKRUserFlashApp::HandleAdapter(RunState& state, CRefPtr<IDisplayAdapter> adapter)
{
    // The session holds the adapter (and its lock) until the adapter is done.
    CRefPtr<IAdapterSession> session = OpenAdapter(state, adapter);
    CRefPtr<IEEPROM> eeprom = session->EEPROM();
    // The session reads the head of the firmware a stopped update's record
    // saved in place of a half-written part.
    const AdapterHead read =
        ReadAdapterHead(*state.flasher, state.ui, adapter, state.eeproms, eeprom, state.log);
    if (!session->PendingWrite())
    {
        // The first read met the record as another board's: the chip is
        // read as it is, and the backup says nothing of the record.
        state.backupOfRecordNote.clear();
    }
    if (!read.head)
    {
        // Only a failed read skips the adapter; the run goes on with the next.
        LogAdapterSkipped(state.log, read);
        return 0;
    }
    if (read.blank && state.selection.kind == 0)
    {
        state.console->Report("WARNING: " + BlankHeadText(*eeprom, *read.head, state.log) + "\n",
                              ConsoleStream::Err);
        return 0;
    }
    NameAfterBoard(*read.head, *state.boards);
    for (CRefPtr<IROMImage>& image : state.images)
    {
        if (const int status = TryImage(state, adapter, eeprom, read.head, read.blank, image);
            status != 0)
        {
            return status;
        }
    }
    return 0;
}

CRefPtr<IAdapterSession> CKRUserFlashApp::OpenAdapter(RunState& state,
                                                      CRefPtr<IDisplayAdapter> adapter)
{
    const bool backup = commandLine->IsSet("backup");
    AdapterOpening opening;
    // A backup reads; after an update that did not finish it saves the
    // firmware the record holds.
    opening.use = backup ? AdapterUse::Saves : AdapterUse::Writes;
    opening.rememberDisabled = true;
    opening.loaderVerbose = HasEngineeringFeatures();
    opening.announcePending = !state.console->IsQuiet() && !backup;
    opening.bus = state.bus;
    opening.eeproms = state.eeproms;
    opening.boards = state.boards;
    if (!backup)
    {
        opening.romviseOptions = RomviseOptionsOfPackage(state.store.control.flags);
        opening.asksNothing = (state.store.control.flags & kPackageCountdown) != 0;
        // One firmware is fitted to an adapter by what its head holds: an
        // erased part is passed over (HandleAdapter).
        opening.writesErasedPart = state.selection.kind != 0;
        opening.abortText = "User aborted";
    }
    CRefPtr<IAdapterSession> session =
        state.flasher->OpenAdapterSession(adapter, opening, state.ui, state.log);
    state.backupOfRecordNote.clear();
    if (backup && session->PendingWrite())
    {
        const AnotherRunsWrite other =
            state.records ? state.records->LockOfAnotherRun(adapter) : AnotherRunsWrite{};
        state.backupOfRecordNote = BackupOfRecordNote(other);
    }
    return session;
}

uint32_t CKRUserFlashApp::MaskedMismatch(const RunState& state, uint32_t mismatch)
{
    const uint32_t flags = state.store.control.flags;
    if (flags & kPackageIgnoreSubsystem)
    {
        mismatch &= ~uint32_t{kMismatchSubsystemId};
    }
    if (!(flags & (kPackageNewerOnly | kPackageNewerOrEqual)))
    {
        mismatch &= ~uint32_t{kMismatchVersionOrder | kMismatchSameVersion};
    }
    if (flags & kPackageNewerOrEqual)
    {
        mismatch &= ~uint32_t{kMismatchSameVersion};
    }
    if (flags & kPackageAnyVersion)
    {
        mismatch &= ~uint32_t{kMismatchVersionOrder | kMismatchSameVersion};
    }
    return mismatch;
}

int CKRUserFlashApp::TryImage(RunState& state, CRefPtr<IDisplayAdapter> adapter,
                              CRefPtr<IEEPROM> eeprom, CRefPtr<IROMImage> head, bool blank,
                              CRefPtr<IROMImage> image)
{
    const PackageControlBlock& control = state.store.control;
    SelectionCriteria selection = state.selection;
    CompatibilityRequest request;
    request.blank = blank;
    request.acceptedSubsystemVendorId = control.subsystemVendorId;
    request.acceptedSubsystemDeviceId = control.subsystemDeviceId;
    request.acceptedBoardId = control.boardId;
    const uint32_t mismatch = MaskedMismatch(
        state, CheckImageCompatibility(adapter, image, head, &selection, request, state.log));
    if (mismatch != 0)
    {
        ReportMismatch(state, adapter, head, image, mismatch);
        return 0;
    }
    state.matchedAny = true;
    state.console->Print("Firmware Image Version: " + ShownText(image->GetVersionString(0)) + "\n");
    if (commandLine->IsSet("backup"))
    {
        BackupAdapter(state, adapter, head);
    }
    else if (commandLine->IsSet("restore"))
    {
        RestoreAdapter(state, adapter, eeprom, head);
    }
    else
    {
        // Each adapter gets its own copy: the engine writes the adapter's
        // board data into the image it programs.
        if (const int status =
                UpdateAdapter(state, adapter, eeprom, head, IROMImage::Clone(image.get()));
            status != 0)
        {
            return status;
        }
    }
    state.console->Print("\n");
    return 0;
}

void CKRUserFlashApp::ReportMismatch(RunState& state, CRefPtr<IDisplayAdapter> adapter,
                                     CRefPtr<IROMImage> head, CRefPtr<IROMImage> image,
                                     uint32_t mismatch)
{
    const bool versionOnly =
        (mismatch & ~uint32_t{kMismatchVersionOrder | kMismatchSameVersion}) == 0;
    const std::string text =
        std::string(versionOnly ? "Board is already updated with firmware version "
                                : "Board is incompatible with firmware version ") +
        ShownText(head->GetVersionString(0)) + ".";
    // The mismatch is shown through the user interface, whose lines the
    // console prints in a quiet run as it does the engine's (a quiet run
    // still says "Update successful." and the engine's other lines), so a
    // quiet run leaves the mismatch out here; the log keeps it either way.
    LogLine(state.log, LogTier::Detail, text);
    if (state.console->IsQuiet())
    {
        return;
    }
    const int32_t imageKind = image->GetImageType();
    const int32_t deviceKind = adapter->GetDevice()->GetDeviceKind();
    const bool kindsFit =
        (imageKind > 2 && TraitsOfDeviceKind(deviceKind).gpu) ||
        (imageKind == 2 && deviceKind == static_cast<int32_t>(kDeviceKindPLX8747));
    if (versionOnly || kindsFit)
    {
        state.ui->ShowMessage(MessageKind::Line, text);
        state.ui->ShowMessage(MessageKind::Line, "");
        return;
    }
}

void CKRUserFlashApp::ShowAdapterAndVersion(RunState& state, CRefPtr<IDisplayAdapter> adapter,
                                            CRefPtr<IROMImage> head)
{
    std::ostream& out = state.console->Out();
    adapter->PrintDescription(out, false, false);
    out << '\n' << std::setw(21) << ' ' << "Current Firmware Version: ";
    state.flasher->PrintImageVersion(head, false, out, false, false);
    out << std::endl;
}

bool CKRUserFlashApp::ConfirmOrAbort(RunState& state, const std::string& action,
                                     const std::string& abortText)
{
    const bool countdown = (state.store.control.flags & kPackageCountdown) != 0;
    if (countdown)
    {
        std::string upper = action;
        for (char& c : upper)
        {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        state.console->Print(upper + " WILL BEGIN IN ABOUT 3 SECONDS.\n" + "\n");
        GetCrossPlatform()->DelayMicroseconds(kCountdownMicroseconds);
        return true;
    }
    state.console->Print(
        "CONFIRM: You are about to " + action +
        " the firmware of the display adapter.\nAre you sure you want to do this?\n");
    switch (state.console->AskYesSkipOrAbort(ConsolePrompt::kYesSkipOrAbort, KeyEcho::On))
    {
    case ConsoleAnswer::Yes:
        return true;
    case ConsoleAnswer::Skip:
        return false;
    case ConsoleAnswer::Abort:
        break;
    }
    throw user_abort_error(abortText);
}

int CKRUserFlashApp::UpdateAdapter(RunState& state, CRefPtr<IDisplayAdapter> adapter,
                                   CRefPtr<IEEPROM> eeprom, CRefPtr<IROMImage> head,
                                   CRefPtr<IROMImage> image)
{
    state.console->Print("Found display adapter suitable for this update:\n");
    ShowAdapterAndVersion(state, adapter, head);
    if (!ConfirmOrAbort(state, "update", "User aborted"))
    {
        return 0;
    }
    PrepareWrite(state, adapter);
    bool processVarnex = true;
    if (state.store.control.flags & kPackageMergeVarnex)
    {
        if (const int status = PremergeVarnex(state, adapter, eeprom, image); status != 0)
        {
            return status;
        }
        processVarnex = false;
    }
    ProgramImage(state, adapter, eeprom, image, processVarnex);
    return 0;
}

void CKRUserFlashApp::PrepareWrite(RunState& state, CRefPtr<IDisplayAdapter> adapter)
{
    // The power check comes before anything is written to the adapter; the
    // protection is lifted before the first write, which may be the Varnex
    // pre-merge's backup block.
    RefuseWriteOnLowPower(*commandLine);
    if (state.store.control.flags & kPackageRemoveWriteProtect)
    {
        state.flasher->SetSoftwareProtect(state.ui, state.bus, adapter, state.eeproms, false,
                                          state.log);
    }
}

namespace
{
// The package keeps the board's settings unless its flags say it replaces
// them.
bool KeepsBoardSettings(const PackageStore& store)
{
    return (store.control.flags & kPackageReplaceBoardSettings) == 0;
}
} // namespace

void CKRUserFlashApp::ProgramImage(RunState& state, CRefPtr<IDisplayAdapter> adapter,
                                   CRefPtr<IEEPROM> eeprom, CRefPtr<IROMImage> image,
                                   bool processVarnex)
{
    state.flasher->FlashImage(state.ui, image, /*showProgress=*/false, /*keepStraps=*/false,
                              KeepsBoardSettings(state.store), adapter, eeprom, state.eeproms,
                              kFlashWholeImage, state.log, nullptr, processVarnex);
}

void CKRUserFlashApp::RehearseProgramImage(RunState& state, CRefPtr<IDisplayAdapter> adapter,
                                           CRefPtr<IEEPROM> eeprom, CRefPtr<IROMImage> image,
                                           CRefPtr<IROMImage> current)
{
    state.flasher->RehearseFlashImage(state.ui, image, current, /*keepStraps=*/false,
                                      KeepsBoardSettings(state.store), adapter, eeprom,
                                      state.eeproms, kFlashWholeImage, state.log, nullptr);
}
