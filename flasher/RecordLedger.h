#pragma once
// The run's ledger of update records: the one place that decides which
// board each card is.
//
// A record stands for one board, whose card may sit in any slot: the ledger
// meets the machine's records and cards (the packaged updater meets them all
// before it asks anything, RecordMeeting.h), matches each card the run
// works on to the records that may stand for it (RecordMatch.h), and asks
// the user where the evidence does not decide, with the one question
// (CLedgerCard::AskWhetherThisIsTheBoard). What it hands the card's session
// is a decision, never evidence to weigh again:
// - the record that stands for the card, which the session finishes there
//   (a slot's pending record, or a kept record taken up for its card);
// - the slot's record kept for its board, and the card written as one
//   without a record (the record is set aside at the write's start);
// - a refusal (the exception the user sees, the record kept).
// The session keeps only the write contract: the adapter's lock, the record
// begun before the first erase, the display guard, the read-back.
//
// The run's part (CRecordLedger) is shared by every session the run opens:
// the meeting, the notes said once for the whole run, and what was decided
// for each card (the user's answer about a record, the records the card met
// and settled, the record kept for its board at the write), which every
// session the run opens on that card reads. Each session opens the ledger's
// page for its card (CLedgerCard), through which it asks and is answered.

#include "core/Log.h"
#include "core/RefCount.h"
#include "core/UserInterface.h"
#include "eeprom/IEEPROM.h"
#include "flasher/AdapterOpening.h"
#include "flasher/IUpdateRecords.h"
#include "flasher/PrintedSteps.h"
#include "flasher/RecordMatch.h"
#include "flasher/RecordMeeting.h"
#include "flasher/RecordPlan.h"
#include "hw/adapter/IDisplayAdapter.h"
#include "image/IROMImage.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class CRecordLedger
{
public:
    // Meets the cards of one kind with that kind's records, before the run
    // asks anything (CRecordMeeting::Meet); a machine of several kinds is met
    // a kind at a time.
    void Meet(std::span<const CardSighting> cards, const CRecordMeeting::RecordVisit& records);
    // Hands the records to `each` as RecordVisit does, reading only those
    // `wanted` takes by their RecordKey (a slot's address, a kept file's name).
    using RecordVisitOfKeys =
        std::function<void(const std::function<bool(const std::string& recordKey)>& wanted,
                           const std::function<bool(const SlotRecord&)>& each)>;
    // The same meeting, where a record whose summary the run keeps already
    // is read only when that summary does not tell it stands for nothing on
    // every card.
    void Meet(std::span<const CardSighting> cards, const RecordVisitOfKeys& records);
    // What the meeting found for the slot at `address` (nothing where the
    // run met no records and cards): a closing note's step for it.
    SlotMet MetAt(const std::string& address) const;
    // True the first time the run says `note`: notes every adapter of a kind
    // would say alike (the records kept for boards of the kind) are said once.
    bool FirstSaying(const std::string& note) { return m_said.insert(note).second; }
    // True the first time a writing run comes to the records kept for their
    // boards that hold nothing to finish.
    bool FirstSweepOfFinishedKeptRecords() { return !std::exchange(m_keptSwept, true); }
    // True the first time the run comes to name the records kept for boards
    // of the kind of adapter `vendorId`:`deviceId`.
    bool FirstKeptRecordsNoteOfKind(uint16_t vendorId, uint16_t deviceId)
    {
        return m_keptNotedKinds.insert({vendorId, deviceId}).second;
    }
    // The run read every card of the kind `vendorId`:`deviceId` the machine
    // holds that its package may fit (a machine of one such adapter, or a
    // meeting that read them all): no card of that kind it did not see can
    // show the board of a record of the kind. Cards of other kinds, and
    // cards the package does not fit, do not count.
    void SawEveryCardOf(uint16_t vendorId, uint16_t deviceId)
    {
        m_kindsSeenWhole.insert({vendorId, deviceId});
    }
    bool SeesEveryCardOf(uint16_t vendorId, uint16_t deviceId) const
    {
        return m_kindsSeenWhole.contains({vendorId, deviceId});
    }
    // A slot's record the run set aside for its board as `keptFile`: the
    // meeting met it as the slot's record, and what it found for it (its
    // card, its ties) holds for the kept record.
    void KeptDuringRun(const std::string& keptFile, const std::string& slot)
    {
        m_keptFrom[keptFile] = slot;
    }
    // The key the meeting knows the kept record `keptFile` by (RecordKey).
    std::string MeetingKeyOfKept(const std::string& keptFile) const;

private:
    // The card pages read the meeting; nothing outside the ledger does.
    friend class CLedgerCard;
    // What the run decided for one card, by its slot: every session the run
    // opens on the card reads and adds to the same decisions.
    struct CardDecisions
    {
        // The records the card met and settled, by their RecordKey: kept
        // records taken (to finish, or to drop where its stop left the chip
        // unchanged) or declined by the user as another board's, and other
        // slots' records the user declined. No later match of this card
        // meets them again.
        std::set<std::string> recordsMet;
        // The records the user said are this card's board, by their
        // identity (ConfirmedIdentity): the record settles on it without a
        // second question.
        std::set<std::string> confirmed;
        // The kept records taken on the card, by their identity: each
        // stands for a card found away from its record's slot.
        std::set<std::string> keptTaken;
        // The slot's record, which the evidence (or the user) says stands
        // for another board than the card in the slot, is kept for that
        // board by the write's start; a run that asks nothing is refused
        // there with this refusal instead, where it is not empty.
        std::optional<std::string> keepAtWriteRefusal;
        // The unusable records the user said this card is not the board of.
        std::vector<UnusableRecord> unusableDeclined;
        // A cut record the user said is this card's board's, and gave up:
        // set aside at the write's start, the board's data still left in it
        // carried into the write.
        struct GivenUp
        {
            UnusableRecord record;
            // What is left of the board's firmware where it holds a whole
            // firmware (its chain ends before the cut, the part's end read
            // as erased): it stands in for the chip, as a whole record's
            // content does. None elsewhere.
            std::optional<std::vector<uint8_t>> standIn;
            // The board's data the write takes where the content it reads
            // lacks them whole (WholeBoardDataInChains): what is left of the
            // record's, or, where what is left stands in, the chip's. Null
            // where there are none.
            CRefPtr<IROMImage> besideTheRead;
        };
        std::optional<GivenUp> givenUp;
    };
    CardDecisions& DecisionsFor(const std::string& address) { return m_cards[address]; }
    // The meeting, once the run met its records and cards; none where it
    // did not (a run of one adapter judges the slot alone).
    const CRecordMeeting* Meeting() const { return m_meeting ? &*m_meeting : nullptr; }
    // Keeps the summary of a record read, its contents sized to a part of
    // their size whose board's data are read as a secure part's or not,
    // unless the run keeps one of it (the same record, so weighed) already.
    const CRecordSummary& KeepSummary(const SlotRecord& record, const RecordContents& sized,
                                      bool secure);
    // Keeps the summary the kept record `keptFile` carries in its file
    // (`carried`), the one read as a secure part's or not, unless the run
    // keeps one of it (the same record, so weighed) already: false where
    // none of its summaries reads so, and only the record read whole gives
    // one.
    bool KeepCarriedSummary(const std::string& keptFile, const RecordSummaries& carried,
                            bool secure);
    // The run's summary of the record `recordKey` tells that it stands for
    // nothing on any of the cards (`chips` are theirs, in order).
    bool SummaryStandsForNothingOnAny(const std::string& recordKey,
                                      std::span<const CardSighting> cards,
                                      std::span<const WeighedChip> chips) const;

    std::set<std::pair<uint16_t, uint16_t>> m_kindsSeenWhole;
    bool m_keptSwept = false;
    // Kept file to the slot whose record it was, for records kept this run.
    std::map<std::string, std::string> m_keptFrom;
    std::optional<CRecordMeeting> m_meeting;
    std::set<std::string> m_said;
    std::set<std::pair<uint16_t, uint16_t>> m_keptNotedKinds;
    std::map<std::string, CardDecisions> m_cards;
    // The weighing summary of each other slot's record and kept record the
    // run read, by RecordKey: every card the run's sessions meet is weighed
    // against the summary first, and the record is read again only where it
    // does not tell.
    std::map<std::string, CRecordSummary> m_summaries;
};

// A record's contents sized to the session's part (SizeRecordToPart), the
// form every match takes.
using PartContents = SizedRecord;

// What the ledger decides for a card whose slot has no record of its own.
struct CardWithoutRecord
{
    // A record kept for its board whose card this is: the session finishes
    // it here (a read reads its board content in place of the chip).
    std::optional<UpdateRecord> taken;
};

// What a read decides of the slot's pending record before it serves the
// record's board content in place of the chip.
struct ReadDecision
{
    enum class Kind
    {
        // The record stands in for the chip.
        Serve,
        // The record stands in, over a chip that holds what no stopped
        // update leaves.
        ServeOverUnexplainedChip,
        // The card is another board: its chip is read as it is (`note`).
        AnotherBoard,
        // The record cannot serve this card (`reason`): it is refused.
        Refuse,
    };
    Kind kind = Kind::Serve;
    std::string note;
    std::string reason;
};

// The session's side of its card's page: what the ledger reads of the
// adapter it works on.
struct LedgerCardSide
{
    CRefPtr<IDisplayAdapter> adapter;
    // The session's EEPROM driver: the part's type, whether it is secure.
    CRefPtr<IEEPROM> eeprom;
    CRefPtr<IUpdateRecords> records;
    // The hash of the GPU's ECID, read once a session.
    std::function<std::optional<GpuEcidHash>()> gpuEcid;
};

class CLedgerCard
{
public:
    CLedgerCard(std::shared_ptr<CRecordLedger> ledger, LedgerCardSide side);

    // What the run the session serves brings (AdapterOpening): the romvise
    // options of its ways on, whether it asks nothing, the words of an
    // abort. A later opening adds to what an earlier one gave.
    void JoinRun(const AdapterOpening& opening);
    // The user interface of the writing use, where questions are asked and
    // the ledger's notes said.
    void SetChangerUi(IUserInterface* ui) { m_changerUi = ui; }
    void SetShowNoteUi(IUserInterface* ui) { m_showNoteTo = ui; }
    bool AsksNothing() const { return m_asksNothing; }
    // The run writes a part it finds erased (AdapterOpening::writesErasedPart).
    bool WritesErasedPart() const { return m_writesErasedPart; }
    // This slot as the steps the session names take it.
    StepSlot Steps() const;

    // A command that only reads names the records kept for boards of this
    // adapter's kind, once a run.
    void NoteKeptRecordsOfThisKind(IUserInterface& ui, CLog* log);

    // The slot's pending record over the card in the slot, before the write
    // asks anything (PlanSlotRecord, RecordPlan.h): its marks first, then the
    // evidence, then the user's word where only the user tells. Settle, a
    // drop (nothing left to finish), keep for its board, or a refusal.
    PendingDecision PlanSlotRecord(const UpdateRecord& pending, std::span<const uint8_t> chip,
                                   IUserInterface& ui, CLog* log);
    // The plan of the slot's record on this card is to finish it: the record
    // stands for the card, and the session settles it.
    bool PlansToFinish(const UpdateRecord& record) const;
    // The same at the settling itself, with the record's contents sized for
    // the write (a first-format record's target stands in): a chip the
    // record does not explain is refused unless the user said this card is
    // its board.
    void RefuseUnlessExplained(const UpdateRecord& pending, const PartContents& contents,
                               std::span<const uint8_t> chip);
    // What a read that found the record without claiming the adapter does
    // with it.
    ReadDecision DecideRecordServedUnclaimed(const UpdateRecord& pending,
                                             std::span<const uint8_t> chip);
    // The slot's record of another kind of adapter: kept for its board.
    void KeepForeignRecordForItsBoard(const another_kind_record_error& foreign, IUserInterface& ui);
    // A writing run removes the records kept for their boards, of any kind,
    // whose marks say they hold nothing to finish: no board needs them. Once
    // a run.
    void DropKeptRecordsWithNothingToFinish(IUserInterface& ui);
    // The card in the slot has no record of its own (or its record is kept
    // for its board): its session's first read of the chip meets it as a card
    // without a record, for this use (MeetCardWithoutRecord).
    void MeetAtFirstRead(AdapterUse use) { m_meetAtFirstRead = use; }
    // The use the first read meets the card for, once: none where the card
    // has a record of its own, or was met already.
    std::optional<AdapterUse> TakeMeetingAtFirstRead()
    {
        return std::exchange(m_meetAtFirstRead, std::nullopt);
    }
    // A card whose slot has no record (or whose record is kept for its
    // board): another slot's record or a kept record may stand for it. For
    // a save or a show, a chip that holds another slot's stopped write is
    // refused; a write over such a card is refused, or asked about.
    CardWithoutRecord MeetCardWithoutRecord(AdapterUse use, std::span<const uint8_t> chip,
                                            CLog* log);
    // At the write's start, over a card without a record: refused where
    // another slot's record stands for the chip; a record that cannot be
    // used and was not met at a first read is asked about here.
    void RefuseAnotherSlotsStoppedWrite(std::span<const uint8_t> chip);
    // At the write's start, once every check passed: the record kept for its
    // board is set aside (a run that asks nothing is refused instead).
    void SetRecordAsideForItsBoard(IUserInterface& ui, CLog* log);
    // The slot's own record is cut short (IUpdateRecords::CutSlotRecord): a
    // writing run asks whether the card is its board at the card's first
    // read, as it asks of another record that cannot be used.
    void MeetOwnCutRecord(UnusableRecord own) { m_ownCut = std::move(own); }
    bool HasOwnCutRecord() const { return m_ownCut.has_value(); }
    // What a cut record given up for this card leaves for the write: the
    // content that stands in for the chip, and the board's data beside it
    // (CRecordLedger::CardDecisions::GivenUp); nothing where none was given
    // up.
    const CRecordLedger::CardDecisions::GivenUp* GivenUpRecord() const
    {
        return m_decided.givenUp ? &*m_decided.givenUp : nullptr;
    }
    // At the write's start, before its record begins: the cut record given
    // up for this card is set aside under a name no run reads as a record,
    // and the run names it.
    void SetGivenUpRecordAside(IUserInterface& ui, CLog* log);
    // Asks the writing run's user a yes/no question: true for 'y', false
    // for 'n'; any other key aborts the run with its own words.
    bool AnswerYesOrNo(std::string_view question, std::string_view prompt);

private:
    uint32_t PartSize() const;
    bool Secure() const;
    std::string Address() const;
    // The one judgement of whether the chip is the board of the record of
    // `own` (nullptr: whether another slot's stopped write followed its card
    // here), asked with the other slots' records.
    RecordMatch MatchChip(std::span<const uint8_t> chip, const PartContents* own);
    RecordMatch MatchPendingRecord(const UpdateRecord& pending, std::span<const uint8_t> chip);
    bool KeptRecordMayStandForThisCard(const std::string& keptFile, const WeighedChip& chip,
                                       const PartWriting& part, bool chipAsMet) const;
    // The run's summary of the record `key` (RecordKey) tells that it stands
    // for nothing on the chip: its body need not be read for it.
    bool SummaryStandsForNothing(const std::string& key, const WeighedChip& chip,
                                 const PartWriting& part) const;
    // The same for a kept record the run keeps no summary of yet, weighed by
    // the summary its file carries (which the run keeps then), its body
    // unread; one whose file vouches that it holds nothing to finish is met
    // by no match either.
    bool CarriedSummaryStandsForNothing(const std::string& keptFile, const WeighedChip& chip,
                                        const PartWriting& part) const;
    // Keeps the summary of a record read for a match, its contents sized to
    // this card's part, unless the run keeps one of it already.
    const CRecordSummary& KeepSummary(const SlotRecord& slot, const RecordContents& sized);
    // A record taken up to finish is the one the run weighed: a file that
    // took its name since is refused, not acted on.
    void RefuseUnlessTheRecordWeighed(const RecordMatch& match, const UpdateRecord& record) const;
    // MatchChip of a slot without a record, kept for the chip it was asked of.
    RecordMatch MatchMovedCard(std::span<const uint8_t> chip);
    // Refuses the pending record for a write the match does not let settle,
    // with the way on (the record is kept).
    [[noreturn]] void RefuseWrite(const RecordMatch& match);
    // The refusal of a write over the card another slot's record, or a
    // kept record, stands for (the match names it): the record waits for
    // the card, which goes back to its slot or is finished by a run that
    // reads it first.
    [[noreturn]] void RefuseWriteOverTheCardOf(const RecordMatch& match);
    void RefuseWhileAnotherRunWritesTheRecordsSlot(const RecordMatch& match);
    // The record's board as the user can tell it: its serial number, or the
    // slot its update stopped in and its firmware version.
    std::string BoardOfRecord(const UpdateRecord& record) const;
    // The record is kept for `board` at the write's start: said now.
    void KeepAtWriteFor(const std::string& reason, const std::string& board, IUserInterface& ui);
    // Why a run that asks nothing does not keep the record for `board`, and
    // the run that does.
    std::string KeptOnlyByARunThatAsks(const std::string& board) const;
    // A kept record's card is in this slot: the record is taken for it.
    std::optional<UpdateRecord> TakeKeptRecord(const RecordMatch& match, AdapterUse use,
                                               std::span<const uint8_t> chip, CLog* log);
    std::optional<UpdateRecord> KeptRecordNamed(const std::string& keptFile);
    std::optional<UpdateRecord> SlotRecordAt(const std::string& address);
    // What the plan of the slot's record weighs over this card's chip.
    SlotRecordFacts FactsOfSlotRecord(const UpdateRecord& pending, const RecordMatch& match,
                                      std::span<const uint8_t> chip);
    void LogPlan(CLog* log, const UpdateRecord& record, std::string_view plan,
                 const std::string& rule) const;
    bool HoldsAFirmwareOfTheRecordWhole(const PartContents& contents, std::span<const uint8_t> chip);
    bool StopsAtABlockEdgeOfItsWrite(const UpdateRecord& pending, const PartContents& contents,
                                     std::span<const uint8_t> chip) const;
    bool NoOtherCardShowsTheBoard() const;
    std::set<std::string> TiedSlots() const;
    std::set<std::string> TiedSlots(const RecordMatch& match) const;
    void NoteTheTie(const std::set<std::string>& tied, CLog* log);
    bool WholeFirmwareDecidesAlone(const UpdateRecord& record);
    // Asks whether the card is the pending record's board: true for 'y'; for
    // 'n' the record is kept for its board at the write's start.
    bool IsTheBoardOnTheUsersWord(const UpdateRecord& pending, CLog* log,
                                  const std::set<std::string>& tied);
    // The plan of a moved card's record, acted on: the kept record taken
    // (on the user's word where `asked` is the record the user was asked
    // about), the card refused, the record the user declined met no more.
    std::optional<UpdateRecord> TakeKeptRecordOnItsPlan(const RecordMatch& match,
                                                        const std::optional<UpdateRecord>& asked,
                                                        AdapterUse use,
                                                        std::span<const uint8_t> chip, CLog* log);
    [[noreturn]] void RefuseMovedCard(const RecordMatch& match, AdapterUse use,
                                      bool onTheUsersWord);
    void DeclineMovedCardsRecord(const UpdateRecord& record, const RecordMatch& match, CLog* log);
    bool IsTheMovedCardOnTheUsersWord(const UpdateRecord& record, const RecordMatch& match,
                                      CLog* log);
    // The meeting tied this card with the kept record `keptFile`: another
    // card showed it, or another record this card, at the same strength.
    bool TiedWithKeptRecord(const std::string& keptFile) const;
    // The one question: whether the card in the slot is the board `record`
    // stands for, whose update stopped in `slot`: true for 'y', false for
    // 'n'; any other key aborts the run. A run that asks nothing is refused
    // by `refuse`, given why, instead.
    bool AskWhetherThisIsTheBoard(const UpdateRecord& record, const std::string& slot,
                                  const std::function<void(const std::string&)>& refuse);
    // The same question of the board `named` ("the board of ..."); `slot`
    // is empty where the record does not say where its update stopped.
    bool AskWhetherThisIsTheBoard(const std::string& named, const std::string& slot,
                                  const std::function<void(const std::string&)>& refuse);
    // A card without a record meets the other slots' and the kept records
    // that cannot be used, any of which may be the card's: a read names
    // them; a write asks the user once for all of them.
    void MeetUnusableRecords(AdapterUse use, std::span<const uint8_t> chip, CLog* log);
    std::vector<UnusableRecord> UnusableRecordsThatMayBeTheCard(std::span<const uint8_t> chip,
                                                                std::string& why);
    static std::string UnusableRecordsListed(const std::vector<UnusableRecord>& unusable);
public:
    // Where the user said this card is not the board of the unusable
    // records it met: a sentence naming them and the answer that gives the
    // board its data back; empty otherwise.
    std::string WhyTheChipMayBeHalfWritten() const;
private:
    // The note that names the records, once a run.
    void NameUnusableRecords(const std::vector<UnusableRecord>& unusable,
                             const std::string& whyItMayBeTheCard, IUserInterface* ui, CLog* log);
    const UnusableRecord& WhichUnusableRecordIsTheBoard(const std::vector<UnusableRecord>& unusable,
                                                        CLog* log);
    // The slot's own cut record over the card in the slot: asked whatever
    // the card shows. 'y' gives it up for the card (GiveUpCutRecord); 'n'
    // keeps it for its board.
    void MeetOwnCutRecordOnTheUsersWord(std::span<const uint8_t> chip, CLog* log);
    // The user said the card is the board of the record `unusable`: a
    // record cut short is given up for it once the user, told which of
    // the board's data are lost, says so again; any other refuses the
    // write with what makes the record usable.
    void TakeUnusableRecordForTheCard(const UnusableRecord& unusable, std::span<const uint8_t> chip,
                                      CLog* log);
    void GiveUpCutRecord(const UnusableRecord& cut, std::span<const uint8_t> chip, CLog* log);
    // Which of the board's data the write carries from the chip and from
    // what is left of a cut record (`left`), and which are lost.
    std::string WhatACutRecordLeaves(const UnusableRecord& cut, std::span<const uint8_t> chip,
                                     const CRecordLedger::CardDecisions::GivenUp& left);
    bool ShowsDataOfItsOwn(std::span<const uint8_t> chip);
    std::string WhyAStopMayHaveLeftTheChip(std::span<const uint8_t> chip);
    // The user's 'y' about `record` on this card.
    void Confirm(const UpdateRecord& record);
    bool Confirmed(const UpdateRecord& record) const;

    std::shared_ptr<CRecordLedger> m_ledger;
    LedgerCardSide m_side;
    IUserInterface* m_changerUi = nullptr;
    // Where a show's note of a kept record's card goes.
    IUserInterface* m_showNoteTo = nullptr;
    // A save or a write found no record of its own: its first read meets
    // the card as one without a record.
    std::optional<AdapterUse> m_meetAtFirstRead;
    WriteOptions m_romviseOptions;
    bool m_asksNothing = false;
    bool m_writesErasedPart = true;
    std::string m_abortText = "Update aborted";
    // The match of the card without a record, kept for the chip it was
    // asked of: the first read and the write's start meet the same chip
    // unless a write came between.
    struct MovedCardMatch
    {
        std::vector<uint8_t> chip;
        RecordMatch match;
        // Whether the chip shows data of its own (ShowsDataOfItsOwn), once
        // asked: both meetings of the same chip ask.
        std::optional<bool> showsDataOfItsOwn = std::nullopt;
    };
    std::optional<MovedCardMatch> m_movedCardMatch;
    // The slot's own record, cut short, until the card is met with it.
    std::optional<UnusableRecord> m_ownCut;
    // The records this session's plans finish on the card, by their
    // identity (ConfirmedIdentity).
    std::set<std::string> m_finishing;
    // The records kept for their boards this session took for the card, by
    // their identity.
    std::set<std::string> m_takenHere;
    // What the run decided for this card, kept in the run's ledger.
    CRecordLedger::CardDecisions& m_decided;
};
