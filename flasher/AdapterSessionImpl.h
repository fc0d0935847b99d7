#pragma once
// The adapter session's object: the session and, in one, the guarded EEPROM
// it hands out (holding the EEPROM keeps the session, and with it the
// adapter's lock, open).

#include "flasher/AdapterSession.h"
#include "flasher/RecordLedger.h"
#include "flasher/RecordMatch.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

// A pending record that stands in for the chip (its board content read
// in place of the chip until the first write), and where the session
// stands with it. One value: the record goes from here when it is
// settled, dropped or refused.
struct StandingRecord
{
    UpdateRecord record;
    // Where the record is announced, until it is: the user interface the
    // write widened the session through, the process's own, which
    // outlives the session.
    IUserInterface* announceTo = nullptr;
    // A read or a save found the record without claiming the adapter: it
    // is matched to the chip at the first read it serves, and `note` is
    // said then (a record that does not match the chip is refused
    // instead).
    struct Unclaimed
    {
        AdapterUse use;
        IUserInterface* ui;
        std::string note;
    };
    std::optional<Unclaimed> unclaimed;
};

class CAdapterSessionImpl : public CReferenceCountImpl, public IAdapterSession, public IEEPROM
{
public:
    ROMVISE_REFCOUNT_FORWARD

    // `onClose` runs when the last holder lets go, after the adapter's lock
    // is given back. Without a certificate gate a pending record is settled
    // on a secure part as on any other. `ledger` is the run's ledger of
    // records (none: the session's own, for a run of this adapter alone).
    CAdapterSessionImpl(CRefPtr<IDisplayAdapter> adapter, CRefPtr<IEEPROM> eeprom,
                        CRefPtr<IUpdateRecords> records, const EngineSettings& settings,
                        CRefPtr<CCertificateGate> gate, bool announcePending,
                        std::function<void()> onClose = {},
                        std::shared_ptr<CRecordLedger> ledger = {});
    ~CAdapterSessionImpl() override;
    CAdapterSessionImpl(const CAdapterSessionImpl&) = delete;
    CAdapterSessionImpl& operator=(const CAdapterSessionImpl&) = delete;

    // IAdapterSession.
    CRefPtr<IDisplayAdapter> Adapter() override { return m_adapter; }
    CRefPtr<IEEPROM> EEPROM() override { return CRefPtr<IEEPROM>(static_cast<IEEPROM*>(this)); }
    std::optional<UpdateWriteKind> PendingWrite() override;
    void RefusePendingRecord(const std::string& reason) override;
    void Use(AdapterUse use, IUserInterface& ui, CLog* log) override;
    void BeginWrite(UpdateWriteKind kind, std::span<const uint8_t> target, IUserInterface& ui,
                    CLog* log, TargetVerdict verdict) override;
    void SettlePendingWrite(IUserInterface& ui, CLog* log) override;
    void DecidePendingWrite(IUserInterface& ui, CLog* log) override
    {
        DecideRecordToSettle(ui, log);
    }
    void WriteProgrammed() override;
    void FinishWrite() override;
    void WriteDidNotReadBack(IUserInterface& ui, CLog* log) override;
    void RunConsoleIfAsked(const std::string& message) override;
    std::vector<uint8_t> ContentBefore(CLog* log) override;
    CRefPtr<IEEPROM> Driver() override { return m_eeprom; }
    std::optional<CardSighting> SightCard(IEEPROMDatabase* database, CLog* log) override;
    void NoteNotWritten(NotWritten why) override { m_notWritten = why; }
    StepSlot StepsOfThisSlot() const override { return m_card.Steps(); }
    std::string WhyTheChipMayBeHalfWritten() const override
    {
        return m_card.WhyTheChipMayBeHalfWritten();
    }
    CRefPtr<IROMImage> DataOfAGivenUpRecord() override { return m_besideTheRead; }
    // An opening of a session already open adds what it knows: it takes
    // nothing the run gave before away.
    void JoinRun(const AdapterOpening& opening) override { m_card.JoinRun(opening); }

    // IEEPROM: reads served from a pending record's content before while it
    // stands in; writes only under the contract.
    bool Identify(IEEPROMDatabase* database, CLog& log) override
    {
        return m_eeprom->Identify(database, log);
    }
    std::ostream& Describe(std::ostream& out) override { return m_eeprom->Describe(out); }
    const CEEPROMType& GetType() override { return m_eeprom->GetType(); }
    uint32_t WriteImage(IUserInterface* ui, uint32_t address, IROMImage* image, int32_t imageOffset,
                        uint32_t count, bool eraseAware, bool reserved, CLog& log) override;
    uint32_t Read(IUserInterface* ui, uint32_t address, uint32_t count, int32_t imageOffset,
                  IROMImage* destination, CLog& log) override;
    CRefPtr<IROMImage> ReadImage(IUserInterface* ui, uint32_t count, CLog& log) override;
    CRefPtr<IROMImage> ReadImageCopy(IUserInterface* ui, uint32_t count, CLog& log) override;
    void EraseChip(IUserInterface* ui, CLog& log) override;
    uint32_t ErasePages(IUserInterface* ui, uint32_t address, uint32_t count, bool showProgress,
                        CLog& log) override;
    void SetProtection(bool lock, CLog& log) override;
    std::string UnsettledProtection(bool lock) override
    {
        return m_eeprom->UnsettledProtection(lock);
    }
    EEPROMReadLocks ReadLocks(CLog& log) override { return m_eeprom->ReadLocks(log); }
    void PutBackLocks(const EEPROMReadLocks& locks, CLog& log) override
    {
        m_eeprom->PutBackLocks(locks, log);
    }
    bool IsSecure() override { return m_eeprom->IsSecure(); }
    void SetLoader(CKestrixLoader* loader) override { m_eeprom->SetLoader(loader); }
    CKestrixLoader* GetLoader() override { return m_eeprom->GetLoader(); }
    void RunConsole() override { m_eeprom->RunConsole(); }
    void RunConsoleWithMessage(const std::string& message) override
    {
        m_eeprom->RunConsoleWithMessage(message);
    }
    uint32_t VerifyImage(CRefPtr<IDisplayAdapter> adapter, CRefPtr<IROMImage> image,
                         CRefPtr<IBCRTCert> certificate, CLog& log, bool console) override
    {
        return m_eeprom->VerifyImage(adapter, image, certificate, log, console);
    }
    void SetSoftwareVerdict(IROMImage* accepted) override
    {
        m_eeprom->SetSoftwareVerdict(accepted);
    }

private:
    // Before the first read of the part: blocks it hides from reads would
    // read as erased. A session that may change the part lifts the lock (its
    // write lifts it anyway); one that only reads is refused, naming the
    // blocks, with the part left as it is.
    void MeetReadLocks(CLog* log);
    // Lifts the part's protection, saying which blocks were locked against
    // reads when the part named them.
    void LiftReadLocks(const EEPROMReadLocks& locks, CLog* log);
    // At the session's close: a run that lifted read locks and wrote nothing
    // (answered no, skipped, already updated, refused) gives the part its
    // protection back where it was read, and says it was lifted where it
    // was not.
    void GiveBackLiftedLocks() noexcept;
    // The note of this run's lift goes, once the part's protection is back
    // as found or is this run's own; one that cannot go stays, for the next
    // writing run to put the protection back from.
    void ForgetLiftQuietly(CLog* log) noexcept;
    // Before anything else a session that may change the part does with it:
    // locks an earlier run lifted and did not put back (it was killed at its
    // question, say) are put back from that run's note, and said.
    void PutBackLocksLeftLifted(CLog* log);
    bool TakeHiddenHeadForErased(const std::string& found) override;
    // The refusal over a hidden head of a session that notes no boot (one
    // that only reads, or keeps no records).
    [[noreturn]] void RefuseHiddenHeadUnnoted(const std::string& found);
    // Notes the boot a hidden head is first found in (none where its ID
    // cannot be read) and refuses, naming the power cycle.
    [[noreturn]] void NoteHiddenHeadFirstFound(const std::string& found, const std::string& boot);
    // Asks whether the machine was turned off since the boot in which a run
    // found the part's head hidden; true for 'y'. `bootIdCannotTell` says
    // why the boot ID does not tell that the machine was started again
    // since; empty where it does.
    bool AskWhetherTurnedOff(const std::string& bootIdCannotTell);
    // A session that only reads says that an earlier run left the part's
    // locks lifted, and changes nothing.
    void SayLocksLeftLifted(IUserInterface& ui);
    void PeekForReading(AdapterUse use, IUserInterface& ui, CLog* log);
    void NoteUnusableRecord(const unusable_record_error& unusable, IUserInterface& ui);
    void RefuseSaveOverUnusableRecord(AdapterUse use) const;
    // Before a read served from a record the session found without claiming
    // the adapter: the record must explain this chip (another board's, say,
    // must not be read or saved as this board's firmware). One that does not
    // is noted as unusable and no longer stands in; a save then is refused.
    void CheckRecordServedUnclaimed(CLog* log);
    // Before the first read of a save or a write on a slot without a record
    // (or whose record is kept for its board): the ledger decides whether a
    // kept record stands for the card, which the session then finishes, or
    // refuses the use.
    void MeetCardWithoutRecord(CLog* log);
    // A kept record taken for this card stands in for the chip.
    void StandIn(UpdateRecord record);
    // What a cut record the user gave up for this card leaves the write,
    // once the ledger decided it: the content that stands in for the chip
    // until the write begins, and the board's data beside it.
    void TakeWhatTheGivenUpRecordLeaves();
    // The content reads serve in place of the chip, where one stands in
    // (a pending record's board content, or what is left of a cut record
    // given up for the card); null where the chip is read.
    const std::vector<uint8_t>* ContentStandingIn() const;
    // The ledger kept the slot's record for its board: the card is met as
    // one without a record.
    void KeepPendingForItsBoard(CLog* log);
    // A record's note on the console through the user interface (which logs
    // it), or, when the caller says it its own way, in the log alone.
    void ShowRecordNote(const std::string& note, bool shown, IUserInterface& ui, CLog* log);
    // Says, once, what becomes of the pending record a write widened the
    // session to: updated again when it explains the chip; a record that
    // does not refuses the writing run there, before it asks anything.
    void AnnouncePendingRecord(CLog* log);
    // What the chip holds now: the last whole read before any write, or a
    // new read.
    std::vector<uint8_t> ChipContent(CLog* log);

    // The record's contents for this part; `target`, when given, stands for
    // the target a first-format record does not name when both writes are
    // whole-image writes.
    PartContents SizedToPart(const UpdateRecord& record, const std::vector<uint8_t>* target);
    // The hash of the GPU's ECID on a secure adapter, read through the
    // microcode as romvise --ecid reads it, once a session; nothing on
    // another adapter or where the microcode does not give it.
    std::optional<GpuEcidHash> GpuEcid();
    // Where a write's record starts: what explains the chip, and the board's
    // content when that is another.
    struct RecordStart
    {
        std::vector<uint8_t> before;
        std::optional<std::vector<uint8_t>> board;
        // `before` is what the chip holds as the write begins.
        bool fromTheChip = false;
    };
    // A write over a card without a record: the chip, refused where another
    // slot's stopped write or a kept record stands for it.
    RecordStart StartOverCardWithoutRecord(const std::vector<uint8_t>& wanted, CLog* log);
    // The pending record's settling, in its steps (explain, finish, undo,
    // replace). `targetFollows`: the writer writes the target and reads it
    // back after this; only then can this write finish the pending one in its
    // place.
    RecordStart SettlePendingRecord(const std::vector<uint8_t>& target, TargetVerdict verdict,
                                    bool targetFollows, IUserInterface& ui, CLog* log);
    // The chip as the pending record explains it; the record's refusal (kept)
    // when it does not.
    std::vector<uint8_t> ExplainChip(const UpdateRecord& pending, const PartContents& contents,
                                     CLog* log);
    bool FinishesStoppedWrite(const PartContents& contents,
                              const std::vector<uint8_t>& target) const;
    // The board's content written back (on a part that needs verdicts, only
    // when it passes the gate); false when it was not.
    bool UndoStoppedWrite(UpdateWriteKind stopped, const std::vector<uint8_t>& board,
                          const std::vector<uint8_t>& target, TargetVerdict verdict,
                          IUserInterface& ui, CLog* log);
    RecordStart ReplaceStoppedWrite(UpdateWriteKind stopped, std::vector<uint8_t> chip,
                                    const std::vector<uint8_t>& board);
    // BeginWrite, for a writer that writes the target after it or (the
    // session's own settling) one that writes nothing more.
    void BeginRecordedWrite(UpdateWriteKind kind, std::span<const uint8_t> target,
                            IUserInterface& ui, CLog* log, TargetVerdict verdict,
                            bool targetFollows);
    void WriteBack(const std::vector<uint8_t>& board, CLog* log);
    // The current write ends and its record goes (FinishWrite without the
    // record's mark of a write read back whole).
    void EndWrite();
    // The slot's own record cannot be used (Use, while its refusal is
    // handled): a record cut short is met with the card at its first read;
    // any other refusal goes on, the adapter's lock given back.
    void MeetOwnUnusableRecord(const unusable_record_error& unusable, AdapterUse use);
    // Acts on the ledger's plan for the slot's record over the card in the
    // slot (CLedgerCard::PlanSlotRecord): true where the record is left to
    // settle on this card; false where it went, dropped with its one line
    // (nothing left to finish) or kept for its board. Refuses a record that
    // settles nothing.
    bool PlanPendingRecord(IUserInterface& ui, CLog* log);
    // An erase or a program under the contract, of the part's bytes up to
    // `reach` (an erase reaches the end of its block); a refusal of the
    // part's write protection at the write's first change tells the records
    // that the chip is unchanged.
    template <class Step> auto Change(Step step, uint64_t reach);
    // The record vouches how far the write got before a change reaching
    // `reach` goes to the part: where the write has changed only units of
    // its firmware, up to its last one (LastFirmwareUnitOfWrite).
    void MarkChangeReaching(uint64_t reach);
    // An erase or a program of the current write went through.
    void ChangeWentThrough();
    // The protection refused the current write's first change (the write
    // itself or the settling's write-back): the records and the user hear
    // that the chip is as it was.
    void NoteRefusedByProtection();
    // The pending record met for a settling of its own: dropped where nothing
    // is left to finish, kept for its board, or refused; true where a record
    // is left to settle on this card.
    bool DecideRecordToSettle(IUserInterface& ui, CLog* log);
    // The undo of SettlePendingRecord on an EEPROM that needs a verdict for
    // each write; true when the board's content was written back.
    bool SettleUnderVerdicts(const std::vector<uint8_t>& board, const std::vector<uint8_t>& target,
                             TargetVerdict verdict, CLog* log);
    // Whether the part writes only what passed the gate it holds.
    bool NeedsVerdicts() { return m_gate && m_eeprom->IsSecure(); }
    void CheckWriteAllowed() const;

    CRefPtr<IDisplayAdapter> m_adapter;
    CRefPtr<IEEPROM> m_eeprom;
    CRefPtr<IUpdateRecords> m_records;
    bool m_wiuConsole;
    bool m_announcePending;
    std::function<void()> m_onClose;
    CRefPtr<CCertificateGate> m_gate;
    bool m_claimed = false;
    // Opened (or widened) to change the part, through this user interface.
    bool m_mayChange = false;
    IUserInterface* m_changerUi = nullptr;
    // The part's read locks were looked at, and lifted when there were any.
    bool m_readLocksMet = false;
    // An earlier run's note of locks it left lifted was met.
    bool m_locksLeftLiftedMet = false;
    // This session noted the locks it lifts, and the note still stands.
    bool m_liftNoted = false;
    // The protection this session lifted to read, until a write or the
    // command's own change of the protection makes it the run's to leave.
    struct LiftedLocks
    {
        EEPROMReadLocks locks;
        CLog* log;
    };
    std::optional<LiftedLocks> m_liftedLocks;
    bool m_peekDone = false;
    bool m_writing = false;
    // Whether an erase or a program of the current write has gone through.
    bool m_changed = false;
    // Whether the write's record vouches that its board holds the write's
    // target whole (WriteProgrammed), until the write changes the part again.
    bool m_programmedWhole = false;
    // Until the current write changes it, the start of the last unit of its
    // firmware it changes (LastFirmwareUnitOfWrite): its record vouches that
    // nothing from there on changed (WriteProgress::ChangingItsFirmware).
    // None where the write begins from other content than the chip's, or
    // the part writes through its microcontroller.
    std::optional<uint64_t> m_firmwareLastUnit;
    // The pending record while it stands in for the chip.
    std::optional<StandingRecord> m_pending;
    // Whether the session has sent the part an erase or a program, of any
    // write or write-back: until it has, a write stopped before its record
    // was kept has written nothing to the adapter.
    bool m_partWritten = false;
    // The kind of a record a session that only reads found and left alone.
    std::optional<UpdateWriteKind> m_peeked;
    // The note on a record that cannot be used, when one stands, and the step
    // that makes it usable where one does.
    std::optional<std::string> m_unusableRecord;
    std::string m_stepToUsableRecord;
    std::optional<std::vector<uint8_t>> m_chipSeen;
    // The GPU's ECID hash, once read (GpuEcid).
    std::optional<std::optional<GpuEcidHash>> m_gpuEcid;
    // Why the run did not write, where it said so (NoteNotWritten).
    NotWritten m_notWritten = NotWritten::Unsaid;
    // The kind of the current write.
    UpdateWriteKind m_writeKind = UpdateWriteKind::Flash;
    // Where the current write's record starts: what a failed read-back
    // writes back.
    std::optional<RecordStart> m_writeStart;
    // What the current write still has to say of the pending record it
    // settles, until its first change goes through or the part refuses it:
    // the line said at the first change (a record replaced), and whether the
    // run said it would update the adapter again, which a refused first
    // change takes back.
    struct SettlementNotes
    {
        IUserInterface* ui;
        CLog* log;
        bool promisedUpdate;
        std::string atFirstChange;
    };
    std::optional<SettlementNotes> m_settlement;
    // What is left of a cut record given up for this card, where it holds
    // the board's firmware whole: it stands in for the chip until the write
    // begins. And the board's data the write takes where what it reads
    // lacks them whole.
    std::optional<std::vector<uint8_t>> m_givenUpStandIn;
    CRefPtr<IROMImage> m_besideTheRead;
    // The ledger's page for this card: what the run decided for it.
    CLedgerCard m_card;
};
