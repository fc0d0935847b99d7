// The adapter session: the guarded EEPROM every operation works through, the
// update record's claim and the write contract (see AdapterSession.h).

#include "flasher/AdapterSessionImpl.h"

#include "core/Console.h"
#include "core/CrossPlatform.h"
#include "core/DeviceKindTraits.h"
#include "core/Exceptions.h"
#include "core/TextHelpers.h"
#include "core/platform/PlatformServices.h"
#include "eeprom/KestrixLoader.h"
#include "flasher/HiddenBlocks.h"
#include "flasher/PrintedSteps.h"
#include "flasher/RecordMatch.h"
#include "hw/device/PciAddressText.h"
#include "image/OffsetModeScope.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace
{
// The user interface a write shows, but for the end of its progress line,
// which it holds until the write's other part ends it, or the write ends
// here (EndHeld): a write the session sends to the part in two parts shows
// one line.
class CProgressHeldOpen : public CReferenceCountImpl, public IUserInterface
{
public:
    explicit CProgressHeldOpen(IUserInterface& shown) : m_shown(shown) {}
    ROMVISE_REFCOUNT_FORWARD

    void EndHeld()
    {
        if (const std::optional<int> operation = std::exchange(m_held, std::nullopt))
        {
            m_shown.EndProgress(*operation);
        }
    }

    void ShowProgress(int position, int end, int total, int operation) override
    {
        m_shown.ShowProgress(position, end, total, operation);
    }
    void EndProgress(int operation) override { m_held = operation; }
    void ReportErrorLevel(int level) override { m_shown.ReportErrorLevel(level); }
    void ShowMessage(MessageKind kind, const std::string& text) override
    {
        m_shown.ShowMessage(kind, text);
    }
    bool Confirm(bool requireTypedYes, const std::string& text) override
    {
        return m_shown.Confirm(requireTypedYes, text);
    }
    void Signal(int type) override { m_shown.Signal(type); }
    void SetProgressNewline(bool newline) override { m_shown.SetProgressNewline(newline); }
    CConsole& Console() override { return m_shown.Console(); }

private:
    IUserInterface& m_shown;
    std::optional<int> m_held;
};

constexpr const char* kUpdatedAgain = "The last update of this display adapter did not finish; it "
                                      "will be updated again from the firmware it held before.";
constexpr const char* kRecordStaysForTheNextWrite =
    "The last update of this display adapter did not finish, and the firmware it held before "
    "does not pass the certificate check, so it is not written back: its record stays for the "
    "next update of this adapter.";
constexpr const char* kLockLiftedNotPutBack =
    "This run lifted the EEPROM's protection before it read the firmware, and wrote nothing. "
    "The microcontroller cannot read which blocks other software had locked against reads or "
    "writes, so those locks are not put back: the EEPROM is left unprotected.";
constexpr const char* kLocksNotPutBack =
    "This run lifted the EEPROM's protection before it read the firmware, and wrote nothing, "
    "but the protection could not be put back as it was found: the EEPROM is left "
    "unprotected, and the next run that writes this display adapter puts it back first.";

// A line in the log from a place that must not throw: a log that cannot take
// it is left as it is.
void LogDetailQuietly(CLog* log, const std::string& text) noexcept
{
    try
    {
        LogLine(log, LogTier::Detail, text);
    }
    catch (...)
    {
    }
}

constexpr const char* kOldFirmwareKept =
    "The EEPROM did not take the new firmware: the firmware it held before is written back and "
    "reads back equal, so the display adapter keeps its old firmware, and the update record is "
    "removed.";
// A record that stays serves the board's firmware to a save, with the board's
// 0x85 block or without it.
std::string RecordStaysForASave(const StepSlot& slot)
{
    return ": the update record stays, and " +
           SavesOfTheBoardsFirmware(slot, "the board's firmware from it") + ".";
}
constexpr const char* kNotWrittenBack =
    "The EEPROM does not read back what is written to it, and the firmware it held before could "
    "not be written back";
constexpr const char* kNotCheckedNotWrittenBack =
    "The EEPROM does not read back what is written to it, and the firmware it held before does "
    "not pass the certificate check, so it is not written back";
constexpr const char* kNothingLeftToFinish =
    "An earlier update of this display adapter was stopped before it changed the firmware; "
    "nothing is left to finish.";
constexpr const char* kReadBackBeforeItsEnd =
    "An earlier update of this display adapter was stopped after its firmware was written and "
    "read back whole; nothing is left to finish.";

constexpr const char* kProgrammedBeforeItsEnd =
    "An earlier update of this display adapter was stopped after its firmware was written "
    "whole, which this card holds; nothing is left to finish.";

const char* NoteOfDroppedRecord(PendingDecision decided)
{
    switch (decided)
    {
    case PendingDecision::DropWrittenWhole:
        return kReadBackBeforeItsEnd;
    case PendingDecision::DropProgrammedWhole:
        return kProgrammedBeforeItsEnd;
    default:
        return kNothingLeftToFinish;
    }
}

// A record that serves reads over a chip that holds what no stopped update
// leaves (a part that does not read back what is written to it).
std::string UnexplainedChipNote(UpdateWriteKind kind, const StepSlot& slot)
{
    return std::string("The last update of this display adapter (") + UpdateWriteKindName(kind) +
           ") did not finish, and the EEPROM holds what no stopped update leaves: the firmware it "
           "held before is read in place of the chip. " +
           SavesOfTheBoardsFirmware(slot, "that firmware") +
           ", and an update asks first whether this card is that record's board.";
}

std::vector<uint8_t> BytesOf(IROMImage& image, uint32_t length)
{
    COffsetModeScope off(&image, false);
    const uint8_t* bytes = IROMImage::ReadOnlyBuffer(&image);
    std::vector<uint8_t> out(length, 0xFF);
    std::copy_n(bytes, std::min(length, image.GetLoadedSize()), out.begin());
    return out;
}

CRefPtr<IROMImage> ImageOf(std::span<const uint8_t> bytes, uint32_t count)
{
    std::vector<uint8_t> cut(count, 0xFF);
    std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), count), cut.begin());
    CRefPtr<IROMImage> image = IROMImage::CreateFromBuffer(cut.data(), count);
    image->Parse();
    return image;
}

} // namespace

std::vector<uint8_t> ContentWith(std::span<const uint8_t> before, uint32_t address,
                                 std::span<const uint8_t> written)
{
    std::vector<uint8_t> after(before.begin(), before.end());
    if (address < after.size())
    {
        const size_t count = std::min(written.size(), after.size() - address);
        std::copy_n(written.begin(), count, after.begin() + address);
    }
    return after;
}

CAdapterSessionImpl::CAdapterSessionImpl(CRefPtr<IDisplayAdapter> adapter, CRefPtr<IEEPROM> eeprom,
                                         CRefPtr<IUpdateRecords> records,
                                         const EngineSettings& settings,
                                         CRefPtr<CCertificateGate> gate, bool announcePending,
                                         std::function<void()> onClose,
                                         std::shared_ptr<CRecordLedger> ledger)
    : m_adapter(std::move(adapter)), m_eeprom(std::move(eeprom)), m_records(std::move(records)),
      m_wiuConsole(settings.wiuConsole), m_announcePending(announcePending),
      m_onClose(std::move(onClose)), m_gate(std::move(gate)),
      m_card(ledger ? std::move(ledger) : std::make_shared<CRecordLedger>(),
             LedgerCardSide{m_adapter, m_eeprom, m_records, [this] { return GpuEcid(); }})
{
    AdapterOpening settled;
    settled.asksNothing = settings.autoConfirm;
    settled.romviseOptions = settings.writeOptions;
    m_card.JoinRun(settled);
}

CAdapterSessionImpl::~CAdapterSessionImpl()
{
    // While the adapter's lock is still held: no other run writes it yet.
    GiveBackLiftedLocks();
    // A run refused before its write: the note that it would update the
    // adapter again was held back; what stands is said instead.
    if (m_pending && m_pending->announceTo && m_card.PlansToFinish(m_pending->record))
    {
        try
        {
            // A run of this adapter alone finishes the record: the packaged
            // updater may never write it again (a package that no longer
            // fits the firmware the record saved, an erased one after
            // --delete, say).
            m_pending->announceTo->ShowMessage(MessageKind::Note,
                                               NotFinishedByThisRun(m_card.Steps(), m_notWritten));
        }
        catch (...)
        {
            // A console that cannot take the note leaves the record as it is.
        }
    }
    if (m_claimed && m_records)
    {
        m_records->ReleaseAdapter(m_adapter);
    }
    if (m_onClose)
    {
        m_onClose();
    }
}

std::optional<UpdateWriteKind> CAdapterSessionImpl::PendingWrite()
{
    if (m_pending)
    {
        return m_pending->record.kind;
    }
    return m_peeked;
}

void CAdapterSessionImpl::RefusePendingRecord(const std::string& reason)
{
    m_records->Refuse(m_adapter, reason);
}

void CAdapterSessionImpl::Use(AdapterUse use, IUserInterface& ui, CLog* log)
{
    if (use == AdapterUse::Reads || use == AdapterUse::Shows || use == AdapterUse::Saves)
    {
        PeekForReading(use, ui, log);
        RefuseSaveOverUnusableRecord(use);
        return;
    }
    m_mayChange = true;
    m_changerUi = &ui;
    m_card.SetChangerUi(&ui);
    // Writes and Destroys claim alike: a command that destroys the content
    // by design meets the pending record first, and records its writes.
    if (m_claimed || !m_records)
    {
        return;
    }
    m_card.DropKeptRecordsWithNothingToFinish(ui);
    std::optional<UpdateRecord> record;
    try
    {
        record = m_records->PendingRecord(m_adapter);
    }
    catch (const another_kind_record_error& foreign)
    {
        // The card that stood here when the record's update stopped was of
        // another kind: the card here now is not its board.
        m_claimed = true;
        m_card.KeepForeignRecordForItsBoard(foreign, ui);
        m_card.MeetAtFirstRead(AdapterUse::Writes);
        return;
    }
    catch (const unusable_record_error& unusable)
    {
        MeetOwnUnusableRecord(unusable, use);
        return;
    }
    catch (...)
    {
        m_records->ReleaseAdapter(m_adapter);
        throw;
    }
    m_claimed = true;
    m_peeked.reset();
    if (!record)
    {
        m_pending.reset();
        // A write over a card moved here from a slot whose update did not
        // finish ends at the first read, before the run asks anything.
        m_card.MeetAtFirstRead(use);
        return;
    }
    LogLine(log, LogTier::Detail, "Taking the board's data from the content saved by an unfinished update.");
    // A record a read found before keeps what it has still to say at its
    // first read, and is not announced again.
    StandingRecord claimed;
    claimed.record = std::move(*record);
    if (m_pending)
    {
        claimed.unclaimed = std::move(m_pending->unclaimed);
    }
    else if (m_announcePending)
    {
        // Said once the record is matched to the chip, which needs the part
        // identified: at the first read the record serves, or at the write.
        claimed.announceTo = &ui;
    }
    m_pending = std::move(claimed);
}

// The slot's own record cut short: nothing ever finishes it, and the card in
// the slot is asked about at its first read (the user's word gives it up for
// that card, or keeps it for its board). Any other record that cannot be used
// ends the session's work on the adapter: its lock goes with it, not with the
// run, and the refusal goes on (called while it is handled).
void CAdapterSessionImpl::MeetOwnUnusableRecord(const unusable_record_error& unusable,
                                                AdapterUse use)
{
    std::optional<UnusableRecord> cut;
    if (unusable.Reason() == kCutShortReason)
    {
        cut = m_records->CutSlotRecord(m_adapter);
    }
    if (!cut)
    {
        m_records->ReleaseAdapter(m_adapter);
        throw;
    }
    m_claimed = true;
    m_card.MeetOwnCutRecord(std::move(*cut));
    m_card.MeetAtFirstRead(use);
}

void CAdapterSessionImpl::MeetReadLocks(CLog* log)
{
    if (m_readLocksMet || !m_eeprom->GetType().IsIdentified())
    {
        return;
    }
    if (m_mayChange)
    {
        PutBackLocksLeftLifted(log);
    }
    CLogOrDiscard out(log);
    const EEPROMReadLocks locks = m_eeprom->ReadLocks(*out);
    if (locks.known && locks.ranges.empty())
    {
        m_readLocksMet = true;
        return;
    }
    if (!m_mayChange)
    {
        // A part that cannot say which blocks it locks is read as it reads.
        if (locks.known)
        {
            throw read_locked_error("The EEPROM's blocks " + RangesText(locks.ranges) +
                                    " are locked against reads, and would read as erased: "
                                    "nothing is read. " +
                                    LiftsTheProtection(m_card.Steps()));
        }
        return;
    }
    LiftReadLocks(locks, log);
    m_readLocksMet = true;
}

void CAdapterSessionImpl::LiftReadLocks(const EEPROMReadLocks& locks, CLog* log)
{
    const std::string lifted =
        locks.known ? "The EEPROM's blocks " + RangesText(locks.ranges) +
                          " are locked against reads: this run lifts the protection before it "
                          "reads the firmware."
                    : "The EEPROM can lock blocks against reads and cannot be asked which it "
                      "locks: the protection is lifted before the firmware is read.";
    if (locks.known && m_changerUi)
    {
        m_changerUi->ShowMessage(MessageKind::Note, lifted);
    }
    else
    {
        LogLine(log, LogTier::Detail, lifted);
    }
    // Written down before the lift: a run killed before it puts the locks
    // back leaves them said, and the next writing run puts them back.
    if (m_records && m_claimed)
    {
        m_records->NoteLiftedLocks(m_adapter, locks.held);
        m_liftNoted = true;
    }
    CLogOrDiscard out(log);
    try
    {
        m_eeprom->SetProtection(false, *out);
    }
    catch (const protection_refused_error& refused)
    {
        // The blocks still read as erased: nothing is read, and the refusal
        // names its cause and the step that ends it (a power cycle, for a
        // register locked down).
        if (!locks.known)
        {
            throw;
        }
        throw read_locked_error("The EEPROM's blocks " + RangesText(locks.ranges) +
                                " are locked against reads, and would read as erased: nothing "
                                "is read. " +
                                refused.what());
    }
    m_liftedLocks = LiftedLocks{locks, log};
}

void CAdapterSessionImpl::GiveBackLiftedLocks() noexcept
{
    const std::optional<LiftedLocks> lifted = std::exchange(m_liftedLocks, std::nullopt);
    if (!lifted || m_partWritten)
    {
        // A written part's protection is the write's own, as is one the
        // command set itself.
        ForgetLiftQuietly(lifted ? lifted->log : nullptr);
        return;
    }
    const char* note = nullptr;
    try
    {
        CLogOrDiscard out(lifted->log);
        if (lifted->locks.known)
        {
            m_eeprom->PutBackLocks(lifted->locks, *out);
            LogDetailQuietly(lifted->log, "This run wrote nothing: the EEPROM's protection is put "
                                          "back as it was found.");
        }
        else
        {
            note = kLockLiftedNotPutBack;
        }
        ForgetLiftQuietly(lifted->log);
    }
    catch (const std::exception& error)
    {
        // The run ends as it was going to; the user learns the locks are off.
        note = kLocksNotPutBack;
        LogDetailQuietly(lifted->log, error.what());
    }
    catch (...)
    {
        note = kLocksNotPutBack;
    }
    if (note && m_changerUi)
    {
        try
        {
            m_changerUi->ShowMessage(MessageKind::Note, note);
        }
        catch (...)
        {
            // A console that cannot take the note changes nothing more.
        }
    }
}

void CAdapterSessionImpl::ForgetLiftQuietly(CLog* log) noexcept
{
    if (!std::exchange(m_liftNoted, false))
    {
        return;
    }
    try
    {
        m_records->ForgetLiftedLocks(m_adapter);
    }
    catch (const std::exception& error)
    {
        LogDetailQuietly(log, error.what());
    }
    catch (...)
    {
    }
}

namespace
{
// The register as a lift leaves it: every lock, against reads and writes,
// clear. Only a part that still reads so stands as the lifting run left it.
bool LocksReadLifted(const std::vector<uint8_t>& held)
{
    return std::all_of(held.begin(), held.end(), [](uint8_t bits) { return bits == 0; });
}
} // namespace

void CAdapterSessionImpl::PutBackLocksLeftLifted(CLog* log)
{
    if (m_locksLeftLiftedMet || !m_records || !m_claimed || !m_eeprom->GetType().IsIdentified())
    {
        return;
    }
    m_locksLeftLiftedMet = true;
    const std::optional<LiftedLocksNote> note = m_records->LiftedLocksLeft(m_adapter);
    if (!note)
    {
        return;
    }
    const std::string earlier = "An earlier run lifted the EEPROM's protection to read it and "
                                "ended before it put it back";
    std::string said;
    CLogOrDiscard out(log);
    if (!note->refusal.empty())
    {
        said = "The note " + note->name + " of the EEPROM's protection an earlier run lifted "
               "cannot be used (" + note->refusal + "): nothing is put back from it.";
    }
    else if (note->held.empty())
    {
        said = earlier + ". The microcontroller cannot read which blocks other software had "
                         "locked against reads or writes, so those locks are not put back: the "
                         "EEPROM is left unprotected.";
    }
    else if (const EEPROMReadLocks now = m_eeprom->ReadLocks(*out); now.held == note->held)
    {
        LogLine(log, LogTier::Detail, "The EEPROM's protection is as the note " + note->name +
                                          " holds it: nothing is put back.");
    }
    else if (now.held.size() != note->held.size())
    {
        said = earlier + ", and this EEPROM has no protection register of the form it found (the "
                         "card may have been changed): nothing is put back.";
    }
    else if (!LocksReadLifted(now.held))
    {
        // The part no longer stands as the lift left it: it powered up since
        // (with its own power-up locks, which the note's would replace) or
        // other software set its locks again. The note is then void, and the
        // part is left as it reads.
        said = earlier + ", but the EEPROM's protection is no longer as that run left it (the "
                         "machine may have been turned off since): the note " + note->name +
               " is void, and the protection is left as it reads.";
    }
    else
    {
        m_eeprom->PutBackLocks(EEPROMReadLocks{true, {}, note->held}, *out);
        said = earlier + ": this run puts it back as that run found it before it goes on.";
    }
    if (!said.empty())
    {
        IUserInterface* const ui = m_changerUi;
        if (ui)
        {
            ui->ShowMessage(MessageKind::Note, said);
        }
        else
        {
            LogLine(log, LogTier::Detail, "NOTE: " + said);
        }
    }
    m_records->ForgetLiftedLocks(m_adapter);
}

namespace
{
// Why the machine's boot ID cannot tell whether the machine has been started
// again since a run found the part's head hidden: this run cannot read it
// (`unreadNow`), or the run that found it so could not. `start`: the first
// letter, for the sentence it begins or follows.
std::string BootIdCannotTell(bool unreadNow, char start)
{
    std::string text = std::string("the machine's boot ID cannot tell whether the machine has "
                                   "been started again since a run first found the EEPROM so (") +
                       (unreadNow ? "this run cannot read it"
                                  : "the run that found it so could not read it") +
                       ")";
    text[0] = start;
    return text;
}
} // namespace

bool CAdapterSessionImpl::TakeHiddenHeadForErased(const std::string& found)
{
    if (!m_records || !m_claimed)
    {
        if (found.empty())
        {
            return false;
        }
        RefuseHiddenHeadUnnoted(found);
    }
    const CRefPtr<ISystemControl> system = GetPlatformServices().systemControl;
    const std::string boot = system ? system->GetBootId() : "";
    const std::optional<std::string> noted = m_records->HiddenHeadBoot(m_adapter);
    if (found.empty())
    {
        if (noted)
        {
            m_records->ForgetHiddenHeadBoot(m_adapter);
        }
        return false;
    }
    if (!noted)
    {
        NoteHiddenHeadFirstFound(found, boot);
    }
    // The same boot proves the machine was not turned off: the locks, if
    // any, still stand, and the head is never judged erased.
    const bool bootsCompared = !boot.empty() && !noted->empty();
    if (bootsCompared && *noted == boot)
    {
        throw read_locked_error(found + " " + kPowerCycleLiftsReadLocks);
    }
    // A new boot proves nothing by itself: a warm reboot, a kexec or a
    // virtual machine restarted around a card passed through keep the card
    // powered, and its locks with it. Where the boots cannot be compared,
    // only the user's word tells too.
    const std::string since =
        found + " " +
        (bootsCompared ? std::string("The machine has been started again since a run first found "
                                     "the EEPROM so")
                       : BootIdCannotTell(boot.empty(), 'T'));
    if (m_card.AsksNothing() || !m_changerUi || !m_card.WritesErasedPart())
    {
        // A run that would not write the part taken for erased does not ask
        // either: the question would lead nowhere.
        const char* const why = m_card.WritesErasedPart()
                                    ? ", and a run that asks nothing does not decide whether it "
                                      "was turned off."
                                    : ", and this update cannot check an EEPROM that reads as "
                                      "erased, so it does not ask whether it was turned off.";
        throw read_locked_error(since + why + " The update of this display adapter alone (" +
                                RomviseRunOf(m_card.Steps()) + ") asks first.");
    }
    if (!AskWhetherTurnedOff(bootsCompared ? "" : BootIdCannotTell(boot.empty(), 't')))
    {
        // Not turned off: the part may still lock its head, and the next
        // boot is asked of again.
        m_records->NoteHiddenHeadBoot(m_adapter, boot);
        throw read_locked_error(since + (bootsCompared ? ", and was only restarted, which leaves "
                                                         "the part powered. "
                                                       : ", and the machine was not turned off "
                                                         "since. ") +
                                kPowerCycleLiftsReadLocks);
    }
    m_records->ForgetHiddenHeadBoot(m_adapter);
    m_changerUi->ShowMessage(MessageKind::Note,
                             "The machine was turned off and on: the EEPROM's head, which reads as "
                             "erased, is taken for erased.");
    return true;
}

void CAdapterSessionImpl::RefuseHiddenHeadUnnoted(const std::string& found)
{
    // A run that only reads takes nothing for erased. A power cycle ends the
    // locks; where the head still reads erased after it, the ways on are
    // those over an erased head.
    const bool reads = m_records && !m_mayChange;
    throw read_locked_error(found + " " + kPowerCycleLiftsReadLocks +
                            (reads ? " " + IfStillErasedAfterAPowerCycle(m_card.Steps(), true)
                                   : ""));
}

void CAdapterSessionImpl::NoteHiddenHeadFirstFound(const std::string& found,
                                                   const std::string& boot)
{
    // The note keeps the boot, or, where it cannot be read, only that a run
    // found the head so: the user's word then stands in for the boot ID
    // from the next run on.
    m_records->NoteHiddenHeadBoot(m_adapter, boot);
    if (!boot.empty())
    {
        throw read_locked_error(found + " " + kPowerCycleLiftsReadLocks);
    }
    throw read_locked_error(found + " The machine's boot ID cannot be read, so no run can tell "
                                    "whether the machine has been started again: the update of "
                                    "this display adapter alone (" +
                            RomviseRunOf(m_card.Steps()) +
                            ") asks whether it was turned off instead. " +
                            kPowerCycleLiftsReadLocks);
}

bool CAdapterSessionImpl::AskWhetherTurnedOff(const std::string& bootIdCannotTell)
{
    const std::string found = "This display adapter's EEPROM reads as erased where its firmware "
                              "begins and holds firmware after it, and ";
    if (!bootIdCannotTell.empty())
    {
        return m_card.AnswerYesOrNo(found + bootIdCannotTell +
                                        ". Was the machine turned off (not only restarted) since "
                                        "then?",
                                    ConsolePrompt::kTurnedOffOrNot);
    }
    return m_card.AnswerYesOrNo(found + "the machine has been started again since a run first "
                                        "found it so. Was the machine turned off (not only "
                                        "restarted) since then?",
                                ConsolePrompt::kTurnedOffOrRestarted);
}

std::optional<std::string> LocksLeftLiftedNote(IUpdateRecords& records,
                                               CRefPtr<IDisplayAdapter> adapter)
{
    const std::optional<LiftedLocksNote> note = records.LiftedLocksLeft(adapter);
    // A note beside a lock a live run holds is that run's, which puts the
    // protection back itself.
    if (!note || records.LockOfAnotherRun(adapter).seen != AnotherRunsWrite::Seen::None)
    {
        return std::nullopt;
    }
    return "An earlier run lifted the EEPROM's protection to read it and ended before it put it "
           "back (" + note->name + " holds it as found): the next run that writes this display "
           "adapter puts it back first. This run changes nothing.";
}

void CAdapterSessionImpl::SayLocksLeftLifted(IUserInterface& ui)
{
    if (const std::optional<std::string> note = LocksLeftLiftedNote(*m_records, m_adapter))
    {
        ui.ShowMessage(MessageKind::Note, *note);
    }
}

void CAdapterSessionImpl::PeekForReading(AdapterUse use, IUserInterface& ui, CLog* log)
{
    if (m_claimed || m_peekDone || !m_records)
    {
        return;
    }
    m_peekDone = true;
    SayLocksLeftLifted(ui);
    m_card.NoteKeptRecordsOfThisKind(ui, log);
    std::optional<UpdateRecord> record;
    try
    {
        record = m_records->PeekRecord(m_adapter);
    }
    catch (const unusable_record_error& unusable)
    {
        NoteUnusableRecord(unusable, ui);
        return;
    }
    catch (const std::exception& error)
    {
        // A command that only reads goes on without the check.
        LogLine(log, LogTier::Console, error.what());
        return;
    }
    if (!record)
    {
        // A save of a card moved here from a slot whose update did not
        // finish would keep that update's half-written chip as the board's
        // firmware, and what a show reads of it is half-written: the first
        // read asks the other slots' records.
        if (use == AdapterUse::Saves || use == AdapterUse::Shows)
        {
            m_card.MeetAtFirstRead(use);
            m_card.SetShowNoteUi(&ui);
        }
        return;
    }
    std::string note;
    if (use != AdapterUse::Reads)
    {
        // The record stands in until a read meets it as another board's.
        m_pending.emplace();
        m_pending->record = *record;
        LogLine(log, LogTier::Detail, "Taking the board's data from the content saved by an unfinished update.");
        note = std::string("The last update of this display adapter (") +
               UpdateWriteKindName(record->kind) +
               ") did not finish; the firmware it held before is read in place of the chip, and " +
               UpdateWriteKindFinisher(record->kind) + " finishes it.";
    }
    else
    {
        // A session that only reads names the record, which stands in for
        // nothing.
        m_peeked = record->kind;
        note = std::string("This display adapter has an unfinished update (") +
               UpdateWriteKindName(record->kind) + "): " + UpdateWriteKindFinisher(record->kind) +
               " finishes it. Nothing is written now.";
    }
    // The console shows the note once, through the user interface, which
    // logs it, or not at all when the caller says it its own way: the log
    // keeps it then. A record that stands in says it once it served the
    // first read, matched to the chip.
    if (use != AdapterUse::Reads)
    {
        m_pending->unclaimed = StandingRecord::Unclaimed{use, &ui, note};
        return;
    }
    ShowRecordNote(note, m_announcePending, ui, log);
}

void CAdapterSessionImpl::ShowRecordNote(const std::string& note, bool shown, IUserInterface& ui,
                                         CLog* log)
{
    if (shown)
    {
        ui.ShowMessage(MessageKind::Note, note);
    }
    else
    {
        LogLine(log, LogTier::Detail, "NOTE: " + note);
    }
}

// Whatever the session was opened for, the user learns that the chip may be
// half-written; the console shows it even when the caller announces pending
// records its own way, since no other line says it.
void CAdapterSessionImpl::NoteUnusableRecord(const unusable_record_error& unusable,
                                             IUserInterface& ui)
{
    // Another kind's record whose marks vouch its write left nothing
    // half-written: the chip is read as it is, and a writing run removes it.
    if (const auto* foreign = dynamic_cast<const another_kind_record_error*>(&unusable);
        foreign && VouchesNothingToFinish(foreign->Progress()))
    {
        ui.ShowMessage(MessageKind::Note, "The update record " + unusable.Record() +
                                              " belongs to another kind of adapter and holds "
                                              "nothing to finish; the next update removes it.");
        return;
    }
    m_unusableRecord = "The update record " + unusable.Record() + " cannot be used (" +
                       unusable.Reason() + "); the chip may be half-written.";
    const auto* usableAfterStep = dynamic_cast<const record_usable_after_step_error*>(&unusable);
    m_stepToUsableRecord = usableAfterStep ? usableAfterStep->Step() : "";
    ui.ShowMessage(MessageKind::Note, *m_unusableRecord);
}

void CAdapterSessionImpl::RefuseSaveOverUnusableRecord(AdapterUse use) const
{
    if (use == AdapterUse::Saves && m_unusableRecord)
    {
        // Where one step makes the record usable, the save after it keeps
        // the firmware the record holds: the refusal names that step.
        throw unusable_record_save_error(
            "Nothing is saved while the update record cannot be used: the chip may be "
            "half-written." +
            (m_stepToUsableRecord.empty() ? std::string() : " " + m_stepToUsableRecord + "."));
    }
}

// A writing run over a card another slot's record may stand for ends at
// its first read, before it asks anything; a save of it keeps nothing of a
// half-written chip as the board's firmware. The ledger decides.
void CAdapterSessionImpl::MeetCardWithoutRecord(CLog* log)
{
    const std::optional<AdapterUse> use = m_card.TakeMeetingAtFirstRead();
    if (!use || ((*use == AdapterUse::Saves || *use == AdapterUse::Shows) && m_claimed) ||
        m_eeprom->GetType().GetSizeInBytes() == 0)
    {
        return;
    }
    // The chip is read only where another slot holds a record, or the
    // slot's own is cut short.
    if (!m_records->OtherSlotsHoldRecords(m_adapter) && !m_card.HasOwnCutRecord())
    {
        return;
    }
    CardWithoutRecord decided = m_card.MeetCardWithoutRecord(*use, ChipContent(log), log);
    if (decided.taken)
    {
        StandIn(std::move(*decided.taken));
    }
    TakeWhatTheGivenUpRecordLeaves();
}

void CAdapterSessionImpl::TakeWhatTheGivenUpRecordLeaves()
{
    if (const auto* givenUp = m_card.GivenUpRecord())
    {
        m_givenUpStandIn = givenUp->standIn;
        m_besideTheRead = givenUp->besideTheRead;
    }
}

const std::vector<uint8_t>* CAdapterSessionImpl::ContentStandingIn() const
{
    if (m_pending)
    {
        return &m_pending->record.BoardContent();
    }
    return m_givenUpStandIn && !m_writing ? &*m_givenUpStandIn : nullptr;
}

void CAdapterSessionImpl::StandIn(UpdateRecord record)
{
    StandingRecord taken;
    taken.record = std::move(record);
    m_pending = std::move(taken);
    m_chipSeen.reset();
}

void CAdapterSessionImpl::KeepPendingForItsBoard(CLog* log)
{
    m_pending.reset();
    m_card.MeetAtFirstRead(AdapterUse::Writes);
    MeetCardWithoutRecord(log);
}

void CAdapterSessionImpl::CheckRecordServedUnclaimed(CLog* log)
{
    MeetCardWithoutRecord(log);
    if (!m_pending || !m_pending->unclaimed)
    {
        return;
    }
    const StandingRecord::Unclaimed unclaimed = *std::exchange(m_pending->unclaimed, std::nullopt);
    const bool unchecked = m_claimed || m_eeprom->GetType().GetSizeInBytes() == 0;
    const ReadDecision decided =
        unchecked ? ReadDecision{}
                  : m_card.DecideRecordServedUnclaimed(m_pending->record, ChipContent(log));
    switch (decided.kind)
    {
    case ReadDecision::Kind::AnotherBoard:
        m_pending.reset();
        ShowRecordNote(decided.note, true, *unclaimed.ui, log);
        return;
    case ReadDecision::Kind::Serve:
    case ReadDecision::Kind::ServeOverUnexplainedChip:
        if (!unclaimed.note.empty())
        {
            const std::string note =
                decided.kind == ReadDecision::Kind::ServeOverUnexplainedChip
                    ? UnexplainedChipNote(m_pending->record.kind, m_card.Steps())
                    : unclaimed.note;
            ShowRecordNote(note, m_announcePending, *unclaimed.ui, log);
        }
        return;
    case ReadDecision::Kind::Refuse:
        break;
    }
    m_pending.reset();
    try
    {
        m_records->Refuse(m_adapter, decided.reason);
    }
    catch (const unusable_record_error& unusable)
    {
        NoteUnusableRecord(unusable, *unclaimed.ui);
    }
    RefuseSaveOverUnusableRecord(unclaimed.use);
}

void CAdapterSessionImpl::AnnouncePendingRecord(CLog* log)
{
    if (!m_pending || !m_pending->announceTo)
    {
        return;
    }
    if (!PlanPendingRecord(*m_pending->announceTo, log))
    {
        if (m_pending)
        {
            m_pending->announceTo = nullptr;
        }
        return;
    }
    // A read only checks the record: the run may still be refused before it
    // writes, and then it neither finishes nor undoes the stopped write. The
    // note comes with the write.
    if (!m_writing)
    {
        return;
    }
    IUserInterface* const ui = std::exchange(m_pending->announceTo, nullptr);
    ui->ShowMessage(MessageKind::Note, kUpdatedAgain);
    m_settlement = SettlementNotes{ui, log, true, ""};
}

PartContents CAdapterSessionImpl::SizedToPart(const UpdateRecord& record,
                                              const std::vector<uint8_t>* target)
{
    const uint32_t partSize = m_eeprom->GetType().GetSizeInBytes();
    PartContents contents = SizeRecordToPart(record, partSize);
    // A record of the first format names no target: it was a whole-image
    // write, which a whole-image write of the same firmware finishes.
    if (!record.target && target && record.kind == UpdateWriteKind::Flash &&
        m_writeKind == UpdateWriteKind::Flash)
    {
        contents.after = *target;
        contents.after.resize(partSize, 0xFF);
        contents.targetRecorded = false;
    }
    return contents;
}

std::optional<CardSighting> CAdapterSessionImpl::SightCard(IEEPROMDatabase* database, CLog* log)
{
    CLogOrDiscard out(log);
    if (!m_records || !m_eeprom->Identify(database, *out))
    {
        return std::nullopt;
    }
    const CEEPROMType& type = m_eeprom->GetType();
    // A part that cannot say which blocks it locks against reads may read
    // some as erased: what it reads is no evidence.
    if (type.GetSizeInBytes() == 0 || !m_eeprom->ReadLocks(*out).known ||
        m_records->LockOfAnotherRun(m_adapter).seen != AnotherRunsWrite::Seen::None)
    {
        return std::nullopt;
    }
    CardSighting seen{PciSegBusText(*m_adapter->GetDevice()), ChipContent(log), type,
                      m_eeprom->IsSecure(), GpuEcid()};
    return seen;
}

std::optional<GpuEcidHash> CAdapterSessionImpl::GpuEcid()
{
    if (!m_gpuEcid)
    {
        // The SHA-256 hash of the raw ECID, the kind romvise --ecid shows.
        constexpr uint32_t kEcidHashKind = 1;
        m_gpuEcid.emplace();
        CKestrixLoader* const loader = m_eeprom->IsSecure() ? m_eeprom->GetLoader() : nullptr;
        GpuEcidHash hash{};
        if (loader && loader->ReadECID(hash, kEcidHashKind) == 0)
        {
            *m_gpuEcid = hash;
        }
    }
    return *m_gpuEcid;
}

// The ledger plans the slot's record over the card in the slot once a
// session (a plan to finish it stands until the record is settled): a record
// that holds nothing to finish goes with its one line, and the card is
// updated from its own content from here on, as a card without a record,
// which may be one moved here from a slot whose update did not finish, or the
// board of a record kept for it.
bool CAdapterSessionImpl::PlanPendingRecord(IUserInterface& ui, CLog* log)
{
    if (!m_pending)
    {
        return false;
    }
    if (m_card.PlansToFinish(m_pending->record) || m_eeprom->GetType().GetSizeInBytes() == 0)
    {
        return true;
    }
    m_chipSeen = ChipContent(log);
    const PendingDecision decided =
        m_card.PlanSlotRecord(m_pending->record, *m_chipSeen, ui, log);
    switch (decided)
    {
    case PendingDecision::Settle:
        return true;
    case PendingDecision::KeepForItsBoard:
        KeepPendingForItsBoard(log);
        return false;
    default:
        break;
    }
    m_records->Finish(m_adapter);
    m_pending.reset();
    ui.ShowMessage(MessageKind::Note, NoteOfDroppedRecord(decided));
    m_card.MeetAtFirstRead(AdapterUse::Writes);
    MeetCardWithoutRecord(log);
    return false;
}

std::vector<uint8_t> CAdapterSessionImpl::ChipContent(CLog* log)
{
    if (m_chipSeen)
    {
        return *m_chipSeen;
    }
    MeetReadLocks(log);
    const uint32_t partSize = m_eeprom->GetType().GetSizeInBytes();
    CLogOrDiscard out(log);
    CRefPtr<IROMImage> read = m_eeprom->ReadImage(nullptr, partSize, *out);
    return BytesOf(*read, partSize);
}

std::vector<uint8_t> CAdapterSessionImpl::ContentBefore(CLog* log)
{
    if (m_pending)
    {
        return SizedToPart(m_pending->record, nullptr).board;
    }
    if (const std::vector<uint8_t>* standIn = ContentStandingIn())
    {
        return *standIn;
    }
    return ChipContent(log);
}

void CAdapterSessionImpl::BeginWrite(UpdateWriteKind kind, std::span<const uint8_t> target,
                                     IUserInterface& ui, CLog* log, TargetVerdict verdict)
{
    BeginRecordedWrite(kind, target, ui, log, verdict, true);
}

// A write over a card without a record starts from the chip, once no other
// slot's stopped write or kept record stands for it. Where a cut record was
// given up for the card, the write's record holds the board's content in
// place of the cut one: what is left of that where it is whole, else the
// write's own target, which carries every datum still read.
CAdapterSessionImpl::RecordStart
CAdapterSessionImpl::StartOverCardWithoutRecord(const std::vector<uint8_t>& wanted, CLog* log)
{
    RecordStart start;
    start.before = ChipContent(log);
    start.fromTheChip = true;
    m_card.RefuseAnotherSlotsStoppedWrite(start.before);
    TakeWhatTheGivenUpRecordLeaves();
    if (m_card.GivenUpRecord())
    {
        start.board = m_givenUpStandIn ? *m_givenUpStandIn : wanted;
    }
    return start;
}

void CAdapterSessionImpl::BeginRecordedWrite(UpdateWriteKind kind, std::span<const uint8_t> target,
                                             IUserInterface& ui, CLog* log, TargetVerdict verdict,
                                             bool targetFollows)
{
    m_writing = true;
    m_writeKind = kind;
    m_settlement = SettlementNotes{&ui, log, false, ""};
    if (!m_records)
    {
        return;
    }
    if (!m_claimed)
    {
        Use(AdapterUse::Writes, ui, log);
    }
    PutBackLocksLeftLifted(log);
    const std::vector<uint8_t> wanted(target.begin(), target.end());
    if (m_pending && !m_pending->announceTo)
    {
        PlanPendingRecord(ui, log);
    }
    AnnouncePendingRecord(log);
    RecordStart start;
    // A cut record given up for this card: its board was touched by the
    // stop the record stood for.
    bool givenUp = false;
    if (m_pending)
    {
        start = SettlePendingRecord(wanted, verdict, targetFollows, ui, log);
    }
    else
    {
        start = StartOverCardWithoutRecord(wanted, log);
        givenUp = m_card.GivenUpRecord() != nullptr;
    }
    m_card.SetGivenUpRecordAside(ui, log);
    m_givenUpStandIn.reset();
    m_besideTheRead = nullptr;
    m_card.SetRecordAsideForItsBoard(ui, log);
    m_changed = false;
    m_programmedWhole = false;
    m_firmwareLastUnit.reset();
    if (start.fromTheChip && !m_eeprom->IsSecure())
    {
        m_firmwareLastUnit =
            LastFirmwareUnitOfWrite(start.before, wanted, WriteUnitOf(m_eeprom->GetType()));
    }
    try
    {
        UpdateRecord begun{kind, start.before, wanted, start.board, GpuEcid()};
        if (givenUp)
        {
            begun.progress = WriteProgress::Changing;
        }
        m_records->BeginRecord(m_adapter, begun);
    }
    catch (const io_error& error)
    {
        // A record that cannot be kept (a full disk) stops the write before
        // it begins: the user learns whether the adapter was touched.
        if (m_partWritten)
        {
            throw;
        }
        // A run that said it would update the adapter again from its record
        // did not: the record stays, for a run that can keep its own.
        if (const std::optional<SettlementNotes> notes = std::exchange(m_settlement, std::nullopt);
            notes && notes->promisedUpdate)
        {
            notes->ui->ShowMessage(MessageKind::Note,
                                   NotFinishedByThisRun(m_card.Steps(), m_notWritten));
        }
        const std::string text = error.what();
        throw io_error(text + (text.ends_with('.') ? "" : ".") +
                       " Nothing was written to the display adapter.");
    }
    m_writeStart = std::move(start);
}

bool CAdapterSessionImpl::DecideRecordToSettle(IUserInterface& ui, CLog* log)
{
    if (!PendingWrite())
    {
        return false;
    }
    if (!m_claimed)
    {
        Use(AdapterUse::Writes, ui, log);
    }
    // Another board's record is kept for that board: nothing of it is
    // settled on this card. One that settles nothing else is refused before
    // anything is said of it. The ledger keeps the user's answer, so that a
    // decision made ahead of the settling is not asked again.
    return PlanPendingRecord(ui, log);
}

void CAdapterSessionImpl::SettlePendingWrite(IUserInterface& ui, CLog* log)
{
    if (!DecideRecordToSettle(ui, log))
    {
        return;
    }
    // The settling's own line says what becomes of the record.
    m_pending->announceTo = nullptr;
    std::vector<uint8_t> board = ContentBefore(log);
    if (NeedsVerdicts() &&
        !m_gate->PassesQuietly(m_adapter, ImageOf(board, static_cast<uint32_t>(board.size())),
                               m_eeprom))
    {
        LogLine(log, LogTier::Detail,
                "The firmware an unfinished update replaced does not pass the "
                "certificate check; its record stays for the next write.");
        ui.ShowMessage(MessageKind::Note, kRecordStaysForTheNextWrite);
        return;
    }
    // Nothing follows this write: the settling itself writes the board's
    // content back and reads it back, even when the stopped write aimed at
    // the same content (a rewrite of what the chip held, stopped half-way).
    BeginRecordedWrite(UpdateWriteKind::Test, board, ui, log, TargetVerdict::NotNeeded, false);
    FinishWrite();
}

// The pending record's steps: the chip explained by it, then the stopped
// write finished by this one, or undone (the board's content written back),
// or replaced (this write goes over what the stop left). Returns where this
// write's record starts.
CAdapterSessionImpl::RecordStart
CAdapterSessionImpl::SettlePendingRecord(const std::vector<uint8_t>& target, TargetVerdict verdict,
                                         bool targetFollows, IUserInterface& ui, CLog* log)
{
    // From here the chip is read as it is: the record no longer stands in.
    const UpdateRecord pending = std::move(m_pending->record);
    m_pending.reset();
    m_chipSeen.reset();
    const PartContents contents = SizedToPart(pending, &target);
    std::vector<uint8_t> chip = ExplainChip(pending, contents, log);
    if (targetFollows && FinishesStoppedWrite(contents, target))
    {
        return {contents.before, pending.board ? std::optional(contents.board) : std::nullopt};
    }
    if (UndoStoppedWrite(pending.kind, contents.board, target, verdict, ui, log))
    {
        return {contents.board, std::nullopt};
    }
    return ReplaceStoppedWrite(pending.kind, std::move(chip), contents.board);
}

std::vector<uint8_t> CAdapterSessionImpl::ExplainChip(const UpdateRecord& pending,
                                                      const PartContents& contents, CLog* log)
{
    std::vector<uint8_t> chip = ChipContent(log);
    m_card.RefuseUnlessExplained(pending, contents, chip);
    return chip;
}

// The same target, which the writer writes and reads back next: the new
// record is the stopped one's, its chip explanation and board content as
// they were.
bool CAdapterSessionImpl::FinishesStoppedWrite(const PartContents& contents,
                                               const std::vector<uint8_t>& target) const
{
    return !contents.after.empty() && contents.after == target;
}

bool CAdapterSessionImpl::UndoStoppedWrite(UpdateWriteKind stopped,
                                           const std::vector<uint8_t>& board,
                                           const std::vector<uint8_t>& target,
                                           TargetVerdict verdict, IUserInterface& ui, CLog* log)
{
    if (NeedsVerdicts())
    {
        if (!SettleUnderVerdicts(board, target, verdict, log))
        {
            return false;
        }
    }
    else
    {
        WriteBack(board, log);
    }
    const std::string text = std::string("NOTE: The unfinished update of this display adapter (") +
                             UpdateWriteKindName(stopped) +
                             ") was undone: the firmware it held before is written back.";
    ui.ShowMessage(MessageKind::Line, text);
    LogLine(log, LogTier::Detail, text);
    return true;
}

// Nothing was written back: the chip still holds what the stop left, so the
// new record starts from that, or it would not explain the chip, and keeps
// the board's content of the stopped write's record, never the chip's. Its
// line is said once the write changes the chip: a write refused before that
// leaves the new record standing for the same chip and the same board.
CAdapterSessionImpl::RecordStart
CAdapterSessionImpl::ReplaceStoppedWrite(UpdateWriteKind stopped, std::vector<uint8_t> chip,
                                         const std::vector<uint8_t>& board)
{
    // The write's notes were begun with it (BeginRecordedWrite).
    m_settlement->atFirstChange =
        std::string("NOTE: The unfinished update of this display adapter (") +
        UpdateWriteKindName(stopped) +
        ") is replaced: the firmware it held before does not pass the certificate check, so the "
        "new firmware is written over what the stop left.";
    return {std::move(chip), board};
}

// The part writes only an image that passed the certificate check, and each
// check replaces the verdict it holds: the board's content is written back
// only under a verdict of its own, and the new content is checked again
// after that, so that its own verdict is in force when it is written. Board
// content that cannot pass (an erased chip, an unsigned factory image) is not
// written back: the new content goes over what the stop left, its board data
// already taken from the record's board content.
bool CAdapterSessionImpl::SettleUnderVerdicts(const std::vector<uint8_t>& board,
                                              const std::vector<uint8_t>& target,
                                              TargetVerdict verdict, CLog* log)
{
    const auto size = static_cast<uint32_t>(board.size());
    const bool writeBack = m_gate->PassesQuietly(m_adapter, ImageOf(board, size), m_eeprom);
    if (writeBack)
    {
        WriteBack(board, log);
    }
    if (verdict == TargetVerdict::Needed &&
        !m_gate->PassesQuietly(m_adapter, ImageOf(target, size), m_eeprom))
    {
        throw std::runtime_error("Error: the new firmware did not pass the certificate check "
                                 "again after the unfinished update was settled.");
    }
    return writeBack;
}

void CAdapterSessionImpl::WriteBack(const std::vector<uint8_t>& board, CLog* log)
{
    CLogOrDiscard out(log);
    const uint32_t size = static_cast<uint32_t>(board.size());
    CRefPtr<IROMImage> image = IROMImage::CreateFromBuffer(board.data(), size);
    image->SetOffsetMode(false);
    uint32_t written = 0;
    m_partWritten = true;
    try
    {
        written = m_eeprom->WriteImage(nullptr, 0, image.get(), 0, size, true, true, *out);
    }
    catch (const write_protected_error&)
    {
        // The settling's first change: refused as the write's own would be.
        NoteRefusedByProtection();
        throw;
    }
    if (written < size)
    {
        throw std::runtime_error("Full image not programmed");
    }
    CRefPtr<IROMImage> readBack = m_eeprom->ReadImage(nullptr, size, *out);
    readBack->SetOffsetMode(false);
    const int32_t mismatch = image->CompareRange(readBack.get(), 0, size);
    if (mismatch != -1)
    {
        throw std::runtime_error("Writing back the firmware an unfinished update replaced "
                                 "failed: mismatch at offset " +
                                 ToHexString(static_cast<uint32_t>(mismatch), 8));
    }
}

void CAdapterSessionImpl::WriteProgrammed()
{
    if (m_writing && m_changed && m_records && m_claimed)
    {
        m_records->MarkProgress(m_adapter, WriteProgress::ProgrammedWhole);
        m_programmedWhole = true;
    }
}

void CAdapterSessionImpl::FinishWrite()
{
    // The record vouches that its write read back whole before it goes: a
    // stop between the two leaves nothing for the next run to ask about.
    if (m_writing && m_records && m_claimed)
    {
        m_records->MarkProgress(m_adapter, WriteProgress::ReadBack);
    }
    EndWrite();
}

void CAdapterSessionImpl::EndWrite()
{
    if (!m_writing)
    {
        return;
    }
    m_writing = false;
    m_chipSeen.reset();
    m_settlement.reset();
    m_writeStart.reset();
    if (m_records && m_claimed)
    {
        m_records->Finish(m_adapter);
    }
}

// Only a record that starts from the board's whole content can be ended by
// writing that back: one that starts from what a stop left (its board content
// apart) holds firmware the part would not take. A write-back cut short
// leaves the record standing for a chip that holds, block by block, what it
// held before or what this write wrote, as an undo does.
void CAdapterSessionImpl::WriteDidNotReadBack(IUserInterface& ui, CLog* log)
{
    // A protection the driver cannot read back may be what refused the
    // write: the note names it and the step that lifts it.
    const std::string unsettled = m_eeprom->UnsettledProtection(false);
    if (!unsettled.empty())
    {
        ui.ShowMessage(MessageKind::Note, unsettled);
    }
    if (!m_writing || !m_writeStart || !m_records || !m_claimed)
    {
        return;
    }
    const std::vector<uint8_t>& board = m_writeStart->before;
    const auto size = static_cast<uint32_t>(board.size());
    if (m_writeStart->board ||
        (NeedsVerdicts() && !m_gate->PassesQuietly(m_adapter, ImageOf(board, size), m_eeprom)))
    {
        ui.ShowMessage(MessageKind::Note,
                       kNotCheckedNotWrittenBack + RecordStaysForASave(m_card.Steps()));
        return;
    }
    try
    {
        WriteBack(board, log);
    }
    catch (const std::exception& failure)
    {
        LogLine(log, LogTier::Detail, failure.what());
        ui.ShowMessage(MessageKind::Note, kNotWrittenBack + RecordStaysForASave(m_card.Steps()));
        return;
    }
    // The chip holds the board's content again, not the write's target: the
    // record goes without the mark of a write read back whole.
    EndWrite();
    ui.ShowMessage(MessageKind::Note, kOldFirmwareKept);
}

void CAdapterSessionImpl::RunConsoleIfAsked(const std::string& message)
{
    const bool claimed = m_claimed || !m_records;
    if (m_wiuConsole && claimed && m_eeprom->IsSecure())
    {
        m_eeprom->RunConsoleWithMessage(message);
    }
}

void CAdapterSessionImpl::CheckWriteAllowed() const
{
    if (!m_writing)
    {
        throw std::logic_error("EEPROM write outside a recorded write");
    }
}

// The record vouches, before the part is sent anything, that its board may
// be touched from here on (and, while the write changes only units in front
// of its firmware's last changed one, that nothing from there on is);
// before the write changes that unit or anything behind it, that the whole
// part may be; after the write's last program, that its board no longer
// holds the write's target whole once the part is changed again (a
// write-back after a read-back that differs).
void CAdapterSessionImpl::MarkChangeReaching(uint64_t reach)
{
    const bool pastFirmware = m_firmwareLastUnit && reach > *m_firmwareLastUnit;
    const bool marks = m_records && m_claimed;
    if (marks && (!m_changed || m_programmedWhole))
    {
        m_records->MarkProgress(m_adapter, m_firmwareLastUnit && !pastFirmware
                                               ? WriteProgress::ChangingItsFirmware
                                               : WriteProgress::Changing);
        m_programmedWhole = false;
    }
    else if (marks && pastFirmware)
    {
        m_records->MarkProgress(m_adapter, WriteProgress::Changing);
    }
    if (pastFirmware)
    {
        m_firmwareLastUnit.reset();
    }
}

template <class Step> auto CAdapterSessionImpl::Change(Step step, uint64_t reach)
{
    CheckWriteAllowed();
    m_chipSeen.reset();
    MarkChangeReaching(reach);
    m_partWritten = true;
    try
    {
        if constexpr (std::is_void_v<decltype(step())>)
        {
            step();
            ChangeWentThrough();
        }
        else
        {
            auto result = step();
            ChangeWentThrough();
            return result;
        }
    }
    catch (const write_protected_error&)
    {
        NoteRefusedByProtection();
        throw;
    }
}

void CAdapterSessionImpl::NoteRefusedByProtection()
{
    // Nothing was sent to the part, and nothing before it in this write:
    // the chip holds what the write's record (or, before it, the pending
    // one) explains, and that record holds the board's content.
    if (!m_changed && m_records && m_claimed)
    {
        m_records->NoteChipUnchanged(m_adapter);
        // The record vouches again that its board was not touched (where
        // no stopped write it continues may have), so that the run that
        // lifts the protection drops it without a question.
        m_records->MarkProgress(m_adapter, WriteProgress::Begun);
        // No plain update writes while the protection stays; a run that
        // said it would update the adapter again from its record did not.
        if (const std::optional<SettlementNotes> notes = std::exchange(m_settlement, std::nullopt))
        {
            const std::string note = RefusedByTheProtection(m_card.Steps(), notes->promisedUpdate);
            notes->ui->ShowMessage(MessageKind::Note, note);
        }
    }
}

void CAdapterSessionImpl::ChangeWentThrough()
{
    m_changed = true;
    if (const std::optional<SettlementNotes> notes = std::exchange(m_settlement, std::nullopt);
        notes && !notes->atFirstChange.empty())
    {
        notes->ui->ShowMessage(MessageKind::Line, notes->atFirstChange);
        LogLine(notes->log, LogTier::Detail, notes->atFirstChange);
    }
}

uint32_t CAdapterSessionImpl::WriteImage(IUserInterface* ui, uint32_t address, IROMImage* image,
                                         int32_t imageOffset, uint32_t count, bool eraseAware,
                                         bool reserved, CLog& log)
{
    const uint64_t end = uint64_t{address} + count;
    const auto write = [&](IUserInterface* shown, uint32_t from, uint32_t length)
    {
        return Change(
            [&]
            {
                return m_eeprom->WriteImage(shown, from, image,
                                            imageOffset + static_cast<int32_t>(from - address),
                                            length, eraseAware, reserved, log);
            },
            uint64_t{from} + length);
    };
    if (!m_firmwareLastUnit || *m_firmwareLastUnit <= address || *m_firmwareLastUnit >= end)
    {
        return write(ui, address, count);
    }
    // The units in front of the firmware's last changed one go first, under
    // the mark that vouches nothing behind them changed; the rest, from that
    // unit on, after the mark that says the whole part may be. One progress
    // line shows both.
    const auto split = static_cast<uint32_t>(*m_firmwareLastUnit);
    CRefPtr<CProgressHeldOpen> front(ui ? new CProgressHeldOpen(*ui) : nullptr);
    const auto endHeld = [&]
    {
        if (front)
        {
            front->EndHeld();
        }
    };
    uint32_t written = 0;
    try
    {
        written = write(front.get(), address, split - address);
    }
    catch (...)
    {
        endHeld();
        throw;
    }
    if (written < split - address)
    {
        endHeld();
        return written;
    }
    return written + write(ui, split, static_cast<uint32_t>(end - split));
}

uint32_t CAdapterSessionImpl::Read(IUserInterface* ui, uint32_t address, uint32_t count,
                                   int32_t imageOffset, IROMImage* destination, CLog& log)
{
    MeetReadLocks(&log);
    // The announcement may find the record's write changed nothing and drop it.
    CheckRecordServedUnclaimed(&log);
    AnnouncePendingRecord(&log);
    const std::vector<uint8_t>* const standIn = ContentStandingIn();
    if (!standIn)
    {
        return m_eeprom->Read(ui, address, count, imageOffset, destination, log);
    }
    const std::vector<uint8_t>& before = *standIn;
    if (address >= before.size())
    {
        return 0;
    }
    count = static_cast<uint32_t>(std::min<size_t>(count, before.size() - address));
    COffsetModeScope off(destination, false);
    destination->WriteBlock(before.data() + address, imageOffset, count);
    return count;
}

CRefPtr<IROMImage> CAdapterSessionImpl::ReadImage(IUserInterface* ui, uint32_t count, CLog& log)
{
    MeetReadLocks(&log);
    CheckRecordServedUnclaimed(&log);
    AnnouncePendingRecord(&log);
    if (const std::vector<uint8_t>* const standIn = ContentStandingIn())
    {
        const uint32_t partSize = m_eeprom->GetType().GetSizeInBytes();
        return ImageOf(*standIn, std::min({count, partSize, kImageBufferSize}));
    }
    CRefPtr<IROMImage> image = m_eeprom->ReadImage(ui, count, log);
    const uint32_t partSize = m_eeprom->GetType().GetSizeInBytes();
    // Until the first write, a whole read is what the chip holds before it.
    if (!m_writing && partSize != 0 && image->GetLoadedSize() >= partSize)
    {
        m_chipSeen = BytesOf(*image, partSize);
    }
    return image;
}

CRefPtr<IROMImage> CAdapterSessionImpl::ReadImageCopy(IUserInterface* ui, uint32_t count,
                                                      CLog& log)
{
    MeetReadLocks(&log);
    CheckRecordServedUnclaimed(&log);
    AnnouncePendingRecord(&log);
    if (const std::vector<uint8_t>* const standIn = ContentStandingIn())
    {
        return ImageOf(*standIn, count);
    }
    return m_eeprom->ReadImageCopy(ui, count, log);
}

void CAdapterSessionImpl::EraseChip(IUserInterface* ui, CLog& log)
{
    Change([&] { m_eeprom->EraseChip(ui, log); }, UINT64_MAX);
}

uint32_t CAdapterSessionImpl::ErasePages(IUserInterface* ui, uint32_t address, uint32_t count,
                                         bool showProgress, CLog& log)
{
    return Change([&] { return m_eeprom->ErasePages(ui, address, count, showProgress, log); },
                  uint64_t{address} + count);
}

// The protection lives in the part's status register, not in its content:
// it changes inside a recorded write, or in a session that has claimed the
// adapter (and so read its pending record, which no change of the protection
// makes wrong).
void CAdapterSessionImpl::SetProtection(bool lock, CLog& log)
{
    if (!m_writing && !(m_claimed || !m_records))
    {
        throw std::logic_error("EEPROM protection changed before the adapter was claimed");
    }
    PutBackLocksLeftLifted(&log);
    // The command sets the protection itself: what it leaves is its own.
    m_liftedLocks.reset();
    m_eeprom->SetProtection(lock, log);
    ForgetLiftQuietly(&log);
}

CRefPtr<IAdapterSession>
CreateAdapterSession(CRefPtr<IDisplayAdapter> adapter, CRefPtr<IEEPROM> driver,
                     CRefPtr<IUpdateRecords> records, const EngineSettings& settings,
                     CRefPtr<CCertificateGate> gate, bool announcePending,
                     std::function<void()> onClose, std::shared_ptr<CRecordLedger> ledger)
{
    return CRefPtr<IAdapterSession>(new CAdapterSessionImpl(
        std::move(adapter), std::move(driver), std::move(records), settings, std::move(gate),
        announcePending, std::move(onClose), std::move(ledger)));
}

IAdapterSession* SessionGuarding(IEEPROM* eeprom)
{
    return dynamic_cast<CAdapterSessionImpl*>(eeprom);
}
