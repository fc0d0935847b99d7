// The run's ledger of update records (see RecordLedger.h): the matches of
// records to cards, the one question, and what each card's session is told.

#include "flasher/RecordLedger.h"

#include "common/core/crypto/digitalsignature/Digests.h"
#include "core/Console.h"
#include "core/Exceptions.h"
#include "core/RandomId.h"
#include "core/StateFolder.h"
#include "core/TextHelpers.h"
#include "flasher/BoardData.h"
#include "hw/device/PciAddressText.h"
#include "image/IROMImage.h"
#include "image/ImageIntegrity.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace
{
// What the ledger plans for a record a card meets, as the log says it.
constexpr const char* kPlanFinish = "finish it on this card";
constexpr const char* kPlanDrop = "drop it";
constexpr const char* kPlanKeep =
    "keep it for its board, and write this card as one without a record";
constexpr const char* kPlanFinishKept = "take it from where it was kept, and finish it on this card";
constexpr const char* kPlanLeaveKept = "leave it kept for its board";
constexpr const char* kPlanRefuse = "refuse the write";

// The chip holds the target the record names, whole.
bool HoldsTarget(const PartContents& contents, std::span<const uint8_t> chip)
{
    return contents.targetRecorded && !contents.after.empty() &&
           std::ranges::equal(contents.after, chip);
}

// The version a board's firmware names, as the user reads it; empty where it
// does not parse.
std::string FirmwareVersionOf(std::span<const uint8_t> board)
{
    try
    {
        const auto size = static_cast<uint32_t>(board.size());
        CRefPtr<IROMImage> image = IROMImage::CreateFromBuffer(board.data(), size);
        image->Parse();
        return ShownText(image->GetVersionString(0));
    }
    catch (const std::exception&)
    {
        return "";
    }
}

// The chip holds a firmware whose PCI block chain ends inside it and whose
// blocks' checksums add up.
bool HoldsAWholeFirmware(std::span<const uint8_t> chip)
{
    try
    {
        CRefPtr<IROMImage> image =
            IROMImage::CreateFromBuffer(chip.data(), static_cast<uint32_t>(chip.size()));
        image->Parse();
        return image->IsValid() && CheckImageIntegrity(*image).damage == ImageDamage::None;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

// What the user's answer about a record is kept by: the record's own ID, or,
// for a record of an earlier format, which has none, a hash of its contents.
std::string ConfirmedIdentity(const UpdateRecord& record)
{
    if (record.id)
    {
        return "id " + RandomIdText(*record.id);
    }
    std::vector<uint8_t> contents{static_cast<uint8_t>(record.kind)};
    const auto add = [&](const std::optional<std::vector<uint8_t>>& part)
    {
        contents.push_back(part ? 1 : 0);
        if (part)
        {
            contents.insert(contents.end(), part->begin(), part->end());
        }
    };
    add(record.before);
    add(record.target);
    add(record.board);
    uint8_t digest[kSha256Size];
    Sha256(contents.data(), contents.size(), digest);
    return "content " + std::string(std::begin(digest), std::end(digest));
}

// The slot of another slot's record a refusal names as standing for this
// card: only where the card is that record's (its stop, or the user's word).
// Where nothing tells, the record's board may still be in its own slot, so
// a closing note leaves that slot's step in place: its run alone asks.
std::optional<unusable_record_error::OtherSlot> RecordsSlotIfThisIsItsCard(const RecordMatch& match)
{
    if (match.verdict != RecordVerdict::AnotherSlotsStop)
    {
        return std::nullopt;
    }
    return unusable_record_error::OtherSlot{match.otherAddress};
}
} // namespace

SlotMet CRecordLedger::MetAt(const std::string& address) const
{
    SlotMet met;
    if (!m_meeting)
    {
        return met;
    }
    if (const std::optional<PlacedRecord> placed = m_meeting->RecordOnCard(address);
        placed && placed->keptFile.empty() && placed->address != address)
    {
        met.anotherSlotsRecordHere = std::pair{placed->name, placed->address};
    }
    else if (const std::optional<PlacedRecord> tied = m_meeting->StopTiedOnCard(address);
             tied && !placed)
    {
        met.anotherSlotsStopMayBeHere = std::pair{tied->name, tied->address};
    }
    if (const std::optional<std::string> card = m_meeting->CardOfRecord(address);
        card && *card != address)
    {
        met.recordsCardAt = *card;
    }
    return met;
}

std::string CRecordLedger::MeetingKeyOfKept(const std::string& keptFile) const
{
    const auto from = m_keptFrom.find(keptFile);
    return from == m_keptFrom.end() ? keptFile : from->second;
}

void CRecordLedger::Meet(std::span<const CardSighting> cards,
                         const CRecordMeeting::RecordVisit& records)
{
    Meet(cards, [&](const std::function<bool(const std::string&)>&,
                    const std::function<bool(const SlotRecord&)>& each) { records(each); });
}

bool CRecordLedger::SummaryStandsForNothingOnAny(const std::string& recordKey,
                                                 std::span<const CardSighting> cards,
                                                 std::span<const WeighedChip> chips) const
{
    const auto summary = m_summaries.find(recordKey);
    if (summary == m_summaries.end())
    {
        return false;
    }
    for (size_t index = 0; index < cards.size(); ++index)
    {
        const CardSighting& card = cards[index];
        const PartWriting part{card.type, card.throughMicrocontroller, card.gpuEcid, card.address};
        if (!summary->second.StandsForNothingOn(chips[index], part))
        {
            return false;
        }
    }
    return true;
}

void CRecordLedger::Meet(std::span<const CardSighting> cards, const RecordVisitOfKeys& records)
{
    if (!m_meeting)
    {
        m_meeting.emplace();
    }
    // A record the run keeps a summary of (read for a note of the kept
    // records already) whose summary tells that it stands for nothing on any
    // of the cards is met without being read again: the meeting would weigh
    // it as no evidence for each of them.
    std::vector<WeighedChip> chips;
    chips.reserve(cards.size());
    for (const CardSighting& card : cards)
    {
        chips.emplace_back(card.chip);
    }
    std::vector<std::string> metUnread;
    const auto unsummed = [&](const std::string& recordKey)
    {
        if (SummaryStandsForNothingOnAny(recordKey, cards, chips))
        {
            metUnread.push_back(recordKey);
            return false;
        }
        return true;
    };
    m_meeting->Meet(
        cards,
        [&](const std::function<bool(const SlotRecord&)>& each)
        {
            // A record that holds nothing to finish stands for no
            // half-written chip anywhere: no card is weighed for it.
            records(unsummed, [&](const SlotRecord& record)
                    { return VouchesNothingToFinish(record.record.progress) || each(record); });
        },
        // The summaries the meeting keeps serve every session of the run.
        [&](const SlotRecord& record, const RecordContents& sized, bool secure)
        { return &KeepSummary(record, sized, secure); });
    for (const std::string& recordKey : metUnread)
    {
        m_meeting->MetWithoutEvidence(recordKey);
    }
}

CLedgerCard::CLedgerCard(std::shared_ptr<CRecordLedger> ledger, LedgerCardSide side)
    : m_ledger(std::move(ledger)), m_side(std::move(side)),
      m_decided(m_ledger->DecisionsFor(Address()))
{
}

void CLedgerCard::JoinRun(const AdapterOpening& opening)
{
    if (opening.romviseOptions != WriteOptions{})
    {
        m_romviseOptions = opening.romviseOptions;
    }
    m_asksNothing = m_asksNothing || opening.asksNothing;
    m_writesErasedPart = m_writesErasedPart && opening.writesErasedPart;
    m_abortText = opening.abortText;
}

uint32_t CLedgerCard::PartSize() const
{
    return m_side.eeprom->GetType().GetSizeInBytes();
}

bool CLedgerCard::Secure() const
{
    return m_side.eeprom->IsSecure();
}

std::string CLedgerCard::Address() const
{
    return PciSegBusText(*m_side.adapter->GetDevice());
}

StepSlot CLedgerCard::Steps() const
{
    return {Address(), m_romviseOptions};
}

RecordMatch CLedgerCard::MatchChip(std::span<const uint8_t> chip, const PartContents* own)
{
    const std::string address = Address();
    const CRecordMeeting* const meeting = m_ledger->Meeting();
    // The other slots' records are read one at a time, each sized to this
    // part while the match looks at it and dropped after; where the run met
    // the machine's records and cards, only those that may stand for this
    // card are read.
    PartWriting part{m_side.eeprom->GetType(), Secure(), m_side.gpuEcid(), address};
    part.romviseOptions = m_romviseOptions;
    // A record the run's summary of it says stands for nothing on this chip
    // is not read again.
    const WeighedChip weighed(chip);
    const auto mayStandForThisCard = [&](const std::string& slot)
    {
        return slot != address && (!meeting || meeting->MayStandFor(slot, address)) &&
               !SummaryStandsForNothing(slot, weighed, part);
    };
    // A record written for a larger part is not this card's: its header
    // says so, and its body is not read.
    const uint32_t partSize = PartSize();
    const auto sizedEach = [&](const OtherSlots::Each& each, bool& going)
    {
        return [&](const SlotRecord& slot)
        {
            // A record this card met already (a kept record taken or
            // declined, another slot's record the user said is not this
            // card's) is not met again, nor one that holds nothing to finish.
            if (m_decided.recordsMet.contains(RecordKey(slot)) ||
                VouchesNothingToFinish(slot.record.progress))
            {
                return true;
            }
            PartContents padded;
            const RecordContents viewed = ViewRecordAtPart(slot.record, partSize, padded);
            // Weighed whole only where its summary does not tell that it
            // stands for nothing on this chip: the match would find nothing
            // of it either.
            if (KeepSummary(slot, viewed).StandsForNothingOn(weighed, part))
            {
                return true;
            }
            going = each({slot.name, viewed, slot.address, slot.keptFile});
            return going;
        };
    };
    // A kept record the meeting placed on a card elsewhere is that card's;
    // one the meeting weighed against this very chip and found no evidence
    // for is not read again. A blank card is offered each kept record a stop
    // explains, which the meeting's weighing leaves to the match.
    const bool chipAsMet = meeting && !ErasedWhole(chip) && meeting->MetHolding(address, chip);
    const auto keptMayStandForThisCard = [&](const std::string& keptFile)
    { return KeptRecordMayStandForThisCard(keptFile, weighed, part, chipAsMet); };
    const OtherSlots others{
        [&](const OtherSlots::Each& each)
        {
            bool going = true;
            m_side.records->VisitRecordsOfKind(m_side.adapter, mayStandForThisCard,
                                               sizedEach(each, going), partSize);
            // A slot without a record meets the records
            // kept for their boards too: its card may be
            // one of those boards.
            if (going && own == nullptr)
            {
                m_side.records->VisitKeptRecords(m_side.adapter, keptMayStandForThisCard,
                                                 sizedEach(each, going), partSize);
            }
        }};
    const RecordContents ownContents = own ? own->Viewed() : RecordContents{};
    if (meeting)
    {
        part.ownRecordsCardAt = meeting->CardOfRecord(address);
    }
    return MatchRecordToChip(chip, own ? &ownContents : nullptr, others, part);
}

// Whether the kept record `keptFile` is read for this card's match: not where
// its summary says it stands for nothing on the chip, nor where the meeting
// placed it on a card elsewhere or weighed it against this very chip
// (`chipAsMet`) and found nothing.
bool CLedgerCard::KeptRecordMayStandForThisCard(const std::string& keptFile,
                                                const WeighedChip& chip, const PartWriting& part,
                                                bool chipAsMet) const
{
    if (SummaryStandsForNothing(keptFile, chip, part) ||
        CarriedSummaryStandsForNothing(keptFile, chip, part))
    {
        return false;
    }
    const CRecordMeeting* const meeting = m_ledger->Meeting();
    if (!meeting)
    {
        return true;
    }
    const std::string key = m_ledger->MeetingKeyOfKept(keptFile);
    if (const std::optional<std::string> card = meeting->CardOfRecord(key);
        card && *card != Address())
    {
        return false;
    }
    return !chipAsMet || !meeting->FoundNothingFor(key, Address());
}

bool CLedgerCard::CarriedSummaryStandsForNothing(const std::string& keptFile,
                                                 const WeighedChip& chip,
                                                 const PartWriting& part) const
{
    if (m_ledger->m_summaries.contains(keptFile))
    {
        return false;
    }
    const std::optional<RecordSummaries> carried =
        m_side.records->KeptRecordSummaries(m_side.adapter, keptFile, PartSize());
    if (!carried)
    {
        return false;
    }
    // The match meets no record that holds nothing to finish.
    return VouchesNothingToFinish(carried->progress) ||
           (m_ledger->KeepCarriedSummary(keptFile, *carried, Secure()) &&
            SummaryStandsForNothing(keptFile, chip, part));
}

bool CLedgerCard::SummaryStandsForNothing(const std::string& key, const WeighedChip& chip,
                                          const PartWriting& part) const
{
    const auto summary = m_ledger->m_summaries.find(key);
    return summary != m_ledger->m_summaries.end() && summary->second.StandsForNothingOn(chip, part);
}

const CRecordSummary& CRecordLedger::KeepSummary(const SlotRecord& record,
                                                 const RecordContents& sized, bool secure)
{
    const std::string identity = ConfirmedIdentity(record.record);
    const std::string key = RecordKey(record);
    auto kept = m_summaries.find(key);
    if (kept == m_summaries.end() || kept->second.Identity() != identity ||
        !kept->second.Weighs(sized.board.size(), secure))
    {
        kept = m_summaries.insert_or_assign(key, CRecordSummary(sized, secure, identity)).first;
    }
    return kept->second;
}

bool CRecordLedger::KeepCarriedSummary(const std::string& keptFile,
                                       const RecordSummaries& carried, bool secure)
{
    for (const std::vector<uint8_t>& bytes : carried.summaries)
    {
        std::optional<CRecordSummary> summary = CRecordSummary::Decoded(bytes, carried.identity);
        if (!summary || !summary->Weighs(summary->PartSize(), secure))
        {
            continue;
        }
        const auto kept = m_summaries.find(keptFile);
        if (kept == m_summaries.end() || kept->second.Identity() != carried.identity ||
            !kept->second.Weighs(summary->PartSize(), secure))
        {
            m_summaries.insert_or_assign(keptFile, std::move(*summary));
        }
        return true;
    }
    return false;
}

const CRecordSummary& CLedgerCard::KeepSummary(const SlotRecord& slot, const RecordContents& sized)
{
    return m_ledger->KeepSummary(slot, sized, Secure());
}

void CLedgerCard::RefuseUnlessTheRecordWeighed(const RecordMatch& match,
                                               const UpdateRecord& record) const
{
    const auto summary = m_ledger->m_summaries.find(match.keptFile);
    if (summary != m_ledger->m_summaries.end() &&
        summary->second.Identity() != ConfirmedIdentity(record))
    {
        throw unusable_record_error(match.otherRecord,
                                    "another record took its name after this run weighed it",
                                    "Run this again to weigh the record it holds now");
    }
}

RecordMatch CLedgerCard::MatchPendingRecord(const UpdateRecord& pending,
                                            std::span<const uint8_t> chip)
{
    if (pending.WrittenForALargerPartThan(PartSize()))
    {
        return RecordMatch{RecordVerdict::AnotherBoard, kRecordOfALargerPart, "", "", ""};
    }
    const PartContents contents = SizeRecordToPart(pending, PartSize());
    return MatchChip(chip, &contents);
}

RecordMatch CLedgerCard::MatchMovedCard(std::span<const uint8_t> chip)
{
    // The first read and the write's start meet the same chip unless a write
    // came between: the other slots' records are read once for it. A match
    // that named a record the card has met since (a kept record taken, and
    // perhaps dropped already) is made again without it.
    const bool namesARecordMet =
        m_movedCardMatch && !m_movedCardMatch->match.keptFile.empty() &&
        m_decided.recordsMet.contains(m_movedCardMatch->match.keptFile);
    if (!m_movedCardMatch || namesARecordMet || !std::ranges::equal(m_movedCardMatch->chip, chip))
    {
        m_movedCardMatch = MovedCardMatch{{chip.begin(), chip.end()}, MatchChip(chip, nullptr)};
    }
    return m_movedCardMatch->match;
}

// A chip that is another board's was not touched by this run, whatever the
// record's own board went through: the run leaves nothing half-written here.
void CLedgerCard::RefuseWrite(const RecordMatch& match)
{
    if (match.verdict == RecordVerdict::AnotherBoard)
    {
        m_side.records->NoteChipUnchanged(m_side.adapter);
    }
    m_side.records->Refuse(m_side.adapter, match.Refusal());
    throw std::logic_error("an update record's refusal did not end the write");
}

void CLedgerCard::RefuseUnlessExplained(const UpdateRecord& pending, const PartContents& contents,
                                        std::span<const uint8_t> chip)
{
    const RecordMatch match = MatchChip(chip, &contents);
    if (PlanSettling(match, Confirmed(pending)).step == PlanStep::Refuse)
    {
        RefuseWrite(match);
    }
}

SlotRecordFacts CLedgerCard::FactsOfSlotRecord(const UpdateRecord& pending, const RecordMatch& match,
                                               std::span<const uint8_t> chip)
{
    const PartContents contents = SizeRecordToPart(pending, PartSize());
    SlotRecordFacts facts;
    facts.progress = pending.progress;
    facts.chipHoldsTarget = HoldsTarget(contents, chip);
    facts.match = match;
    facts.gpuIsTheRecords = WholeFirmwareDecidesAlone(pending);
    facts.heldWhole = HoldsAFirmwareOfTheRecordWhole(contents, chip);
    facts.stopsAtABlockEdge = StopsAtABlockEdgeOfItsWrite(pending, contents, chip);
    facts.tied = !TiedSlots(match).empty();
    facts.writeDecides = !pending.target && match.verdict == RecordVerdict::OwnUnexplained;
    facts.takenForTheCard = m_takenHere.contains(ConfirmedIdentity(pending));
    if (Confirmed(pending))
    {
        facts.usersWord = true;
    }
    return facts;
}

PendingDecision CLedgerCard::PlanSlotRecord(const UpdateRecord& pending,
                                            std::span<const uint8_t> chip, IUserInterface& ui,
                                            CLog* log)
{
    const RecordMatch match = MatchPendingRecord(pending, chip);
    SlotRecordFacts facts = FactsOfSlotRecord(pending, match, chip);
    RecordPlan plan = ::PlanSlotRecord(facts);
    if (plan.step == PlanStep::Ask)
    {
        facts.usersWord = IsTheBoardOnTheUsersWord(pending, log, TiedSlots(match));
        plan = ::PlanSlotRecord(facts);
    }
    switch (plan.step)
    {
    case PlanStep::Drop:
        LogPlan(log, pending, kPlanDrop, plan.rule);
        return plan.drop;
    case PlanStep::Keep:
        LogPlan(log, pending, kPlanKeep, plan.rule);
        if (plan.keptOnTheEvidence)
        {
            KeepAtWriteFor(match.reason, BoardOfRecord(pending), ui);
        }
        return PendingDecision::KeepForItsBoard;
    case PlanStep::Finish:
        LogPlan(log, pending, kPlanFinish, plan.rule);
        m_finishing.insert(ConfirmedIdentity(pending));
        return PendingDecision::Settle;
    case PlanStep::Refuse:
    case PlanStep::Ask:
        break;
    }
    LogPlan(log, pending, kPlanRefuse, plan.rule);
    RefuseWrite(match);
}

ReadDecision CLedgerCard::DecideRecordServedUnclaimed(const UpdateRecord& pending,
                                                      std::span<const uint8_t> chip)
{
    const RecordMatch match = MatchPendingRecord(pending, chip);
    switch (PlanReadOfSlotRecord(match).step)
    {
    case PlanStep::Keep:
        // The card is not the record's board: what it holds is its own
        // firmware, read as it is, and the record waits for its board.
        return {ReadDecision::Kind::AnotherBoard,
                "This slot's update record is not this card's: " + match.reason +
                    ". It stands for " + BoardOfRecord(pending) +
                    "; this card's EEPROM is read as it is.",
                ""};
    case PlanStep::Refuse:
        return {ReadDecision::Kind::Refuse, "", match.ReadRefusal()};
    default:
        break;
    }
    // No update finishes a record over a chip that does not hold what its
    // write left: the note does not promise one.
    return {match.verdict == RecordVerdict::OwnUnexplained
                ? ReadDecision::Kind::ServeOverUnexplainedChip
                : ReadDecision::Kind::Serve,
            "", ""};
}

// One line of the log (-L) for each record a card meets: the plan, and the
// rule that made it (a mark, or which evidence).
void CLedgerCard::LogPlan(CLog* log, const UpdateRecord& record, std::string_view plan,
                          const std::string& rule) const
{
    const std::string named =
        record.id ? "of ID " + RandomIdText(*record.id) : "of an earlier format";
    LogLine(log, LogTier::Detail,
            "Update record " + named + " met by the card in the slot at " + Address() + ": " +
                std::string(plan) + " (" + rule + ").");
}

std::string CLedgerCard::BoardOfRecord(const UpdateRecord& record) const
{
    const std::vector<uint8_t>& board = record.BoardContent();
    if (const std::optional<std::string> serial = BoardSerialOf(board, Secure()))
    {
        return "the board of serial number " + *serial;
    }
    const std::string version = FirmwareVersionOf(board);
    return "the board whose update did not finish in the slot at " + Address() +
           (version.empty() ? std::string() : " (firmware " + version + ")");
}

namespace
{
// Why a record whose marks vouch it holds nothing to finish holds nothing,
// of the board `whose` names.
std::string NothingToFinishBecause(const std::optional<WriteProgress>& progress,
                                   const std::string& whose)
{
    return progress == WriteProgress::Begun
               ? "its update stopped before it changed " + whose + " firmware"
               : "its update wrote " + whose + " firmware and read it back whole";
}
} // namespace

void CLedgerCard::KeepForeignRecordForItsBoard(const another_kind_record_error& foreign,
                                               IUserInterface& ui)
{
    // Its marks decide first: a record that holds nothing to finish on any
    // board is not kept for its board, which needs nothing of it.
    if (PlanByMarks(foreign.Progress(), false))
    {
        m_side.records->Finish(m_side.adapter);
        // The user interface logs a note as it shows it.
        ui.ShowMessage(MessageKind::Note,
                       "The update record " + foreign.Record() +
                           ", of the adapter of another kind that stood in this slot, holds "
                           "nothing to finish: " +
                           NothingToFinishBecause(foreign.Progress(), "that adapter's") +
                           ". The record is removed.");
        return;
    }
    KeepAtWriteFor(foreign.Reason(),
                   "the adapter of another kind whose update did not finish in this slot", ui);
}

void CLedgerCard::DropKeptRecordsWithNothingToFinish(IUserInterface& ui)
{
    if (!m_ledger->FirstSweepOfFinishedKeptRecords())
    {
        return;
    }
    m_side.records->VisitKeptRecordsWithNothingToFinish(
        [&](const SlotRecord& kept)
        {
            if (!PlanByMarks(kept.record.progress, false) || !kept.record.id ||
                !m_side.records->RemoveKeptRecord(kept.keptFile, *kept.record.id))
            {
                return;
            }
            ui.ShowMessage(MessageKind::Note,
                           "The update record " + kept.name +
                               ", kept for its board, holds nothing to finish: " +
                               NothingToFinishBecause(kept.record.progress, "that board's") +
                               ". The record is removed.");
        });
}

std::string CLedgerCard::KeptOnlyByARunThatAsks(const std::string& board) const
{
    // Where the meeting found the board's card in another slot, the step
    // goes on to the run there that finishes the kept record.
    const StepSlot here = Steps();
    std::optional<StepSlot> cardAt;
    const CRecordMeeting* const meeting = m_ledger->Meeting();
    if (const std::optional<std::string> card =
            meeting ? meeting->CardOfRecord(here.address) : std::nullopt;
        card && *card != here.address)
    {
        cardAt = StepSlot{*card, here.options};
    }
    return ::KeptOnlyByARunThatAsks(board, here, cardAt);
}

void CLedgerCard::KeepAtWriteFor(const std::string& reason, const std::string& board,
                                 IUserInterface& ui)
{
    m_decided.keepAtWriteRefusal = reason + "; " + KeptOnlyByARunThatAsks(board);
    if (!m_asksNothing)
    {
        const std::string note = "This slot's update record is not this card's: " + reason +
                                 ". The update keeps that record for " + board +
                                 ", and finishes it when that board's card is in a slot again; "
                                 "this card is written as a card without a record.";
        // The user interface logs a note as it shows it.
        ui.ShowMessage(MessageKind::Note, note);
    }
}

void CLedgerCard::SetRecordAsideForItsBoard(IUserInterface& ui, CLog* log)
{
    if (!m_decided.keepAtWriteRefusal)
    {
        return;
    }
    if (PlanSettingAside(m_asksNothing, !m_decided.keepAtWriteRefusal->empty()).step ==
        PlanStep::Refuse)
    {
        const std::string refusal = *m_decided.keepAtWriteRefusal;
        m_side.records->NoteChipUnchanged(m_side.adapter);
        m_side.records->Refuse(m_side.adapter, refusal);
    }
    const std::string kept = m_side.records->SetAside(m_side.adapter);
    m_ledger->KeptDuringRun(std::filesystem::path(kept).filename().string(), Address());
    m_decided.keepAtWriteRefusal.reset();
    const std::string line =
        "NOTE: This slot's update record is kept for its board as " + kept + ".";
    ui.ShowMessage(MessageKind::Line, line);
    LogLine(log, LogTier::Detail, line);
}

// A writing run over a card another slot's record may stand for ends at
// its first read, before it asks anything; a save of it keeps nothing of a
// half-written chip as the board's firmware. The plan of the record the
// match found decides (PlanMovedCard); a record the user declines is met no
// more, and the card is met again with the records that are left.
CardWithoutRecord CLedgerCard::MeetCardWithoutRecord(AdapterUse use, std::span<const uint8_t> chip,
                                                     CLog* log)
{
    const bool reads = use == AdapterUse::Saves || use == AdapterUse::Shows;
    for (;;)
    {
        const RecordMatch match = MatchMovedCard(chip);
        if (!reads)
        {
            RefuseWhileAnotherRunWritesTheRecordsSlot(match);
        }
        MovedCardFacts facts{match, reads,
                             !match.keptFile.empty() && TiedWithKeptRecord(match.keptFile),
                             std::nullopt};
        RecordPlan plan = PlanMovedCard(facts);
        std::optional<UpdateRecord> asked;
        if (plan.step == PlanStep::Ask)
        {
            asked = match.keptFile.empty() ? SlotRecordAt(match.otherAddress)
                                           : KeptRecordNamed(match.keptFile);
            if (!asked)
            {
                return {};
            }
            facts.usersWord = IsTheMovedCardOnTheUsersWord(*asked, match, log);
            plan = PlanMovedCard(facts);
        }
        switch (plan.step)
        {
        case PlanStep::Finish:
            return {TakeKeptRecordOnItsPlan(match, asked, use, chip, log)};
        case PlanStep::Refuse:
            RefuseMovedCard(match, use, facts.usersWord.has_value());
        case PlanStep::Keep:
            if (facts.usersWord == false)
            {
                // Declined: the card is met again without that record, which
                // another record may still stand for.
                DeclineMovedCardsRecord(*asked, match, log);
                continue;
            }
            // A read over a chip another slot's record stands for whole
            // (its card moved here, or a board given the same data) reads
            // it as it is.
            if (!reads || match.verdict != RecordVerdict::CannotTell)
            {
                MeetUnusableRecords(use, chip, log);
            }
            return {};
        case PlanStep::Drop:
        case PlanStep::Ask:
            break;
        }
        throw std::logic_error("a moved card's record has no plan");
    }
}

std::optional<UpdateRecord> CLedgerCard::TakeKeptRecordOnItsPlan(
    const RecordMatch& match, const std::optional<UpdateRecord>& asked, AdapterUse use,
    std::span<const uint8_t> chip, CLog* log)
{
    if (!asked)
    {
        return TakeKeptRecord(match, use, chip, log);
    }
    // The user's 'y' stands for the record on this card from here on.
    Confirm(*asked);
    RecordMatch taken = match;
    taken.verdict = RecordVerdict::KeptRecordsCard;
    return TakeKeptRecord(taken, use, chip, log);
}

void CLedgerCard::RefuseMovedCard(const RecordMatch& match, AdapterUse use, bool onTheUsersWord)
{
    if (use == AdapterUse::Saves || use == AdapterUse::Shows)
    {
        // What the chip holds is the other slot's half-written update, not
        // this card's firmware: neither saved nor shown as the card's. A chip
        // split between that record's two firmwares is refused here too,
        // before anything parses a chain that may lead anywhere; a writing
        // run asks about it.
        const bool saves = use == AdapterUse::Saves;
        throw unusable_record_save_error(
            std::string(saves ? "Nothing is saved" : "Nothing is shown") +
            ": this display adapter's EEPROM holds the unfinished update of the update record " +
            match.otherRecord + " (its card was moved from there); put the card back in that " +
            "slot and " + (saves ? "save" : "show") + " it there.");
    }
    // The user said the card is that slot's: it goes back there.
    RefuseWriteOverTheCardOf(onTheUsersWord ? CardMovedFromItsRecordsSlot(match) : match);
}

void CLedgerCard::DeclineMovedCardsRecord(const UpdateRecord& record, const RecordMatch& match,
                                          CLog* log)
{
    if (!match.keptFile.empty())
    {
        LogPlan(log, record, kPlanLeaveKept, "the user said this card is another");
    }
    m_decided.recordsMet.insert(match.keptFile.empty() ? match.otherAddress : match.keptFile);
    m_movedCardMatch.reset();
}

// Asks whether the card is the board of a kept record, or of another slot's
// record whose firmware it holds whole with that board's data (that slot's
// card moved here, or a board given the same data): true for 'y'. A run that
// asks nothing is refused: the record is kept for that board until it is
// answered, or the refusal's own "if not" names the run of this adapter
// alone, which asks.
bool CLedgerCard::IsTheMovedCardOnTheUsersWord(const UpdateRecord& record, const RecordMatch& match,
                                               CLog* log)
{
    const bool kept = !match.keptFile.empty();
    if (!kept || TiedWithKeptRecord(match.keptFile))
    {
        NoteTheTie(TiedSlots(), log);
    }
    return AskWhetherThisIsTheBoard(
        record, match.otherAddress,
        [&](const std::string& why)
        {
            if (kept)
            {
                throw unusable_record_error(match.otherRecord,
                                            why + ", and keeps the record for that board until "
                                                  "it is answered");
            }
            throw unusable_record_error(match.otherRecord, match.Refusal(), "",
                                        RecordsSlotIfThisIsItsCard(match));
        });
}

// A record that cannot be used holds no board's firmware to finish, and
// nothing of it can be weighed against the chip: it may be the record of
// any card of its kind that shows no data of its own (its stop may have
// erased them), or holds no whole firmware, and only the user tells. A card
// that shows data of its own in a whole firmware is not that record's
// half-written board: those data would be the board's. The records the card
// may be the board of are gathered first and met together: the run names
// them once in one note; a write asks once whether the card is the board of
// one of them: 'n' writes the card as one without a record and leaves the
// records where they are; 'y' takes the one the user names for the card
// (TakeUnusableRecordForTheCard).
void CLedgerCard::MeetUnusableRecords(AdapterUse use, std::span<const uint8_t> chip, CLog* log)
{
    const bool reads = use == AdapterUse::Saves || use == AdapterUse::Shows;
    if (!reads && m_ownCut)
    {
        MeetOwnCutRecordOnTheUsersWord(chip, log);
    }
    std::string whyItMayBeTheCard;
    const std::vector<UnusableRecord> unusable =
        UnusableRecordsThatMayBeTheCard(chip, whyItMayBeTheCard);
    if (unusable.empty())
    {
        return;
    }
    for (const UnusableRecord& record : unusable)
    {
        m_decided.recordsMet.insert("unusable " + record.name);
    }
    NameUnusableRecords(unusable, whyItMayBeTheCard, reads ? m_showNoteTo : m_changerUi, log);
    if (reads)
    {
        return;
    }
    if (unusable.size() == 1)
    {
        const UnusableRecord& only = unusable.front();
        if (AskWhetherThisIsTheBoard(
                "the board of the update record " + only.name, only.address,
                [&](const std::string& why)
                { throw unusable_record_error(only.name, only.reason + "; " + why); }))
        {
            TakeUnusableRecordForTheCard(only, chip, log);
            return;
        }
        m_decided.unusableDeclined = unusable;
        return;
    }
    if (m_asksNothing || !m_changerUi)
    {
        throw unusable_record_error(
            unusable_record_error::Several{UnusableRecordsListed(unusable)},
            "nothing on this display adapter tells whether it is the board of one of them, and a "
            "run that asks nothing does not decide it",
            "The update of this display adapter alone (" + RomviseRunOf(Steps()) +
                ") asks first");
    }
    if (AnswerYesOrNo("Is this card the board of one of these records?",
                      ConsolePrompt::kThisBoardOrAnotherCard))
    {
        TakeUnusableRecordForTheCard(WhichUnusableRecordIsTheBoard(unusable, log), chip, log);
        return;
    }
    m_decided.unusableDeclined = unusable;
}

// The unusable records the user said are another card's, where this card's
// EEPROM may yet be one of their boards' stopped writes: a write that then
// cannot make sense of what the chip holds names them, and the answer that
// gives the board its data back.
std::string CLedgerCard::WhyTheChipMayBeHalfWritten() const
{
    if (m_decided.unusableDeclined.empty())
    {
        return "";
    }
    const bool one = m_decided.unusableDeclined.size() == 1;
    return std::string(one ? "This card was said not to be the board of the update record "
                           : "This card was said not to be the board of any of the update "
                             "records ") +
           UnusableRecordsListed(m_decided.unusableDeclined) +
           ", whose stopped update may have left its EEPROM so: where it is, run the update "
           "again and answer 'y' to its question about " +
           (one ? "that record." : "those records.");
}

// The unusable records that may be this card's, not met by it already; none
// where the chip shows data of its own in a whole firmware (`why` says what
// else it shows, judged before any record is read: most cards meet none).
std::vector<UnusableRecord> CLedgerCard::UnusableRecordsThatMayBeTheCard(
    std::span<const uint8_t> chip, std::string& why)
{
    std::vector<UnusableRecord> found;
    // Judged before any record is read whole for it: a card that shows data
    // of its own in a whole firmware meets none of them, whatever they hold.
    // A folder with no other record asks nothing of the chip.
    if (!m_side.records->OtherSlotsHoldRecords(m_side.adapter))
    {
        return found;
    }
    why = WhyAStopMayHaveLeftTheChip(chip);
    if (why.empty())
    {
        return found;
    }
    m_side.records->VisitUnusableRecords(
        m_side.adapter, PartSize(),
        [&](const UnusableRecord& unusable)
        {
            // Two names of one file are one record: it is gathered once,
            // by the name met first, whose step names the other.
            const bool secondName = std::ranges::any_of(
                found, [&](const UnusableRecord& first)
                { return first.reason == std::string(kAnotherNameReason) + ", " + unusable.name; });
            if (secondName)
            {
                m_decided.recordsMet.insert("unusable " + unusable.name);
            }
            else if (!m_decided.recordsMet.contains("unusable " + unusable.name))
            {
                found.push_back(unusable);
            }
            return true;
        });
    return found;
}

// "NAME1 (REASON1), NAME2 (REASON2) and NAME3 (REASON3)".
std::string CLedgerCard::UnusableRecordsListed(const std::vector<UnusableRecord>& unusable)
{
    std::string listed;
    for (size_t index = 0; index < unusable.size(); ++index)
    {
        listed += std::string(index == 0                      ? ""
                              : index + 1 == unusable.size() ? " and "
                                                              : ", ") +
                  unusable[index].name + " (" + unusable[index].reason + ")";
    }
    return listed;
}

// Every card of the kind meets the same records: each note is said once a
// run, however many cards meet them.
void CLedgerCard::NameUnusableRecords(const std::vector<UnusableRecord>& unusable,
                                      const std::string& whyItMayBeTheCard, IUserInterface* ui,
                                      CLog* log)
{
    if (m_asksNothing || !ui)
    {
        return;
    }
    const std::string note =
        unusable.size() == 1
            ? "The update record " + unusable.front().name + " cannot be used (" +
                  unusable.front().reason + "); it may be the record of this card, whose EEPROM " +
                  whyItMayBeTheCard + "."
            : std::to_string(unusable.size()) +
                  " update records cannot be used, and any of them may be the record of this "
                  "card, whose EEPROM " +
                  whyItMayBeTheCard + ": " + UnusableRecordsListed(unusable) + ".";
    if (!m_ledger->FirstSaying(note))
    {
        return;
    }
    ui->ShowMessage(MessageKind::Note, note);
    LogLine(log, LogTier::Detail, "NOTE: " + note);
}

// After the user's 'y' over several records: each is listed, numbered, with
// why it cannot be used and what would make it usable, and the user names
// the one whose board this card is. Any other answer aborts the run.
const UnusableRecord& CLedgerCard::WhichUnusableRecordIsTheBoard(
    const std::vector<UnusableRecord>& unusable, CLog* log)
{
    std::string listed = "The update records this card may be the board of:";
    for (size_t index = 0; index < unusable.size(); ++index)
    {
        const UnusableRecord& record = unusable[index];
        listed += "\n  " + std::to_string(index + 1) + ". " + record.name +
                  (record.address.empty() ? std::string()
                                          : ", whose update did not finish in slot " +
                                                record.address) +
                  ": " + record.reason + ". " + record.makesItUsable + ".";
    }
    m_changerUi->ShowMessage(MessageKind::Note, listed);
    LogLine(log, LogTier::Detail, "NOTE: " + listed);
    const std::string prompt = "Type the number of the record of this card's board (1 to " +
                               std::to_string(unusable.size()) +
                               "), then Enter (anything else to abort): ";
    const std::optional<std::string> typed = m_changerUi->Console().AskLine(prompt);
    size_t chosen = 0;
    if (typed)
    {
        const std::string& text = *typed;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), chosen);
        if (error != std::errc() || end != text.data() + text.size())
        {
            chosen = 0;
        }
    }
    if (chosen == 0 || chosen > unusable.size())
    {
        throw user_abort_error(m_abortText);
    }
    return unusable[chosen - 1];
}

// The slot's own record, cut short, stands for the card its update stopped
// on, which may be the card in the slot or another that stood there: only
// the user tells, whatever the chip shows.
void CLedgerCard::MeetOwnCutRecordOnTheUsersWord(std::span<const uint8_t> chip, CLog* log)
{
    const UnusableRecord own = *std::exchange(m_ownCut, std::nullopt);
    m_decided.recordsMet.insert("unusable " + own.name);
    if (!m_asksNothing && m_changerUi)
    {
        const std::string note = "This slot's update record " + own.name + " cannot be used (" +
                                 own.reason +
                                 "); it stands for the card whose update did not finish in this "
                                 "slot, this card or another that stood here.";
        m_changerUi->ShowMessage(MessageKind::Note, note);
        LogLine(log, LogTier::Detail, "NOTE: " + note);
    }
    const bool thisBoard = AskWhetherThisIsTheBoard(
        "the board of the update record " + own.name, own.address,
        [&](const std::string& why)
        { throw unusable_record_error(own.name, own.reason + "; " + why); });
    if (thisBoard)
    {
        TakeUnusableRecordForTheCard(own, chip, log);
        return;
    }
    // Another card: the record is kept for its board at the write's start,
    // and this card is written as one without a record.
    m_decided.keepAtWriteRefusal = "";
}

void CLedgerCard::TakeUnusableRecordForTheCard(const UnusableRecord& unusable,
                                               std::span<const uint8_t> chip, CLog* log)
{
    const UnusableRecordFacts facts{false, true, unusable.CutShort(), true};
    if (PlanUnusableRecord(facts).step == PlanStep::Finish)
    {
        GiveUpCutRecord(unusable, chip, log);
        return;
    }
    throw unusable_record_error(unusable.name, unusable.reason + ", and this card is its board",
                                unusable.makesItUsable);
}

// A cut record cannot give its board's firmware back, and no run ever
// finishes it: left as it is, it would block its board for good. What is left
// of it may still hold the board's 0x85 block or Varnex store whole; those go
// into the write with the data the chip holds, once the user, told which are
// lost, says so. The record itself is set aside at the write's start, byte
// for byte.
void CLedgerCard::GiveUpCutRecord(const UnusableRecord& cut, std::span<const uint8_t> chip,
                                  CLog* log)
{
    CRecordLedger::CardDecisions::GivenUp left{cut, std::nullopt, nullptr};
    CRefPtr<IROMImage> inRecord;
    for (std::vector<uint8_t>& part : m_side.records->WhatIsLeftOf(cut, PartSize()))
    {
        // Where the file ends the firmware reads as an erased part's end.
        part.resize(PartSize(), 0xFF);
        if (!left.standIn && HoldsAWholeFirmware(part))
        {
            left.standIn = part;
        }
        if (!inRecord)
        {
            inRecord = WholeBoardDataInChains(part);
        }
    }
    left.besideTheRead = left.standIn ? WholeBoardDataInChains(chip) : inRecord;
    const std::string note = WhatACutRecordLeaves(cut, chip, left);
    m_changerUi->ShowMessage(MessageKind::Note, note);
    LogLine(log, LogTier::Detail, "NOTE: " + note);
    if (!AnswerYesOrNo("Write this card with the board's data that can still be read, and set the "
                       "update record " +
                           cut.name + " aside?",
                       ConsolePrompt::kWriteWithWhatIsLeft))
    {
        throw unusable_record_error(
            cut.name, cut.reason + ", and this card is its board",
            "Nothing is written until a run that asks is answered 'y' to write this card with "
            "the board's data that can still be read");
    }
    m_decided.givenUp = std::move(left);
}

namespace
{
// "the 0x85 block, the IEEE 1394 GUID and the straps".
std::string BoardDataNamed(const std::vector<BoardDatumKind>& kinds)
{
    std::string said;
    for (size_t index = 0; index < kinds.size(); ++index)
    {
        said += std::string(index == 0 ? "" : index + 1 == kinds.size() ? " and " : ", ") +
                "the " + BoardDatumName(kinds[index]);
    }
    return said;
}

bool HoldsKind(const std::vector<BoardDatum>& data, BoardDatumKind kind)
{
    return std::ranges::any_of(data, [&](const BoardDatum& datum) { return datum.kind == kind; });
}

std::vector<BoardDatum> BoardDataOfImage(IROMImage* image, bool secure)
{
    if (!image)
    {
        return {};
    }
    return BoardDataOf(
        std::span<const uint8_t>(IROMImage::ReadOnlyBuffer(image), image->GetLoadedSize()),
        secure);
}
} // namespace

// The write reads its content (what is left of the record where that stands
// in for the chip, else the chip) and takes every kind of board data from
// it; only the chain's end data (the 0x85 block, the Varnex store) come from
// beside it where the content lacks them whole.
std::string CLedgerCard::WhatACutRecordLeaves(const UnusableRecord& cut,
                                              std::span<const uint8_t> chip,
                                              const CRecordLedger::CardDecisions::GivenUp& left)
{
    const std::string fromRecord = " from what is left of that record";
    const std::string fromChip = " from this card's EEPROM";
    const std::vector<BoardDatum> read = left.standIn ? BoardDataOf(*left.standIn, Secure())
                                                      : BoardDataOf(chip, Secure());
    const std::vector<BoardDatum> beside = BoardDataOfImage(left.besideTheRead.get(), Secure());
    std::vector<BoardDatumKind> fromRead;
    std::vector<BoardDatumKind> fromBeside;
    std::vector<BoardDatumKind> lost;
    for (const BoardDataKind& row : BoardDataKinds())
    {
        if (row.find == nullptr)
        {
            continue;
        }
        const bool chainEnd = row.carry.step == BoardCarryStep::WithVarnexStore ||
                              row.carry.step == BoardCarryStep::ChainEnd;
        if (HoldsKind(read, row.kind))
        {
            fromRead.push_back(row.kind);
        }
        else if (chainEnd && HoldsKind(beside, row.kind))
        {
            fromBeside.push_back(row.kind);
        }
        else
        {
            lost.push_back(row.kind);
        }
    }
    std::string readable;
    if (!fromRead.empty())
    {
        readable = BoardDataNamed(fromRead) + (left.standIn ? fromRecord : fromChip);
    }
    if (!fromBeside.empty())
    {
        readable += (readable.empty() ? "" : "; ") + BoardDataNamed(fromBeside) +
                    (left.standIn ? fromChip : fromRecord);
    }
    return "The update record " + cut.name + " is cut short: " +
           (left.standIn ? "what is left of it holds its board's firmware whole, but its end "
                           "is lost. "
                         : "the firmware it held for its board cannot be written back. ") +
           (readable.empty()
                ? std::string("None of the board's data can still be read.")
                : "This card is written with the board's data that can still be read: " +
                      readable + ".") +
           (lost.empty() ? std::string()
                         : " Lost, where the board had them: " + BoardDataNamed(lost) + ".");
}

void CLedgerCard::SetGivenUpRecordAside(IUserInterface& ui, CLog* log)
{
    if (!m_decided.givenUp)
    {
        return;
    }
    const UnusableRecord cut = std::exchange(m_decided.givenUp, std::nullopt)->record;
    const std::string aside = m_side.records->SetCutRecordAside(m_side.adapter, cut);
    const std::string line = "NOTE: The update record " + cut.name + " is set aside as " + aside +
                             ", which no run reads as a record.";
    ui.ShowMessage(MessageKind::Line, line);
    LogLine(log, LogTier::Detail, line);
}

// What a stopped write may have left on the chip, where a record that
// cannot be weighed may be this card's: no board's data of its own (its stop
// may have erased them), or no whole firmware (a head the stop wrote over a
// chain it did not finish, a checksum a cut program left off). Empty for a
// chip that shows its board's data in a whole firmware: those data are the
// card's own, and it is no stopped write's half-written board.
std::string CLedgerCard::WhyAStopMayHaveLeftTheChip(std::span<const uint8_t> chip)
{
    if (!ShowsDataOfItsOwn(chip))
    {
        return "shows no board's data of its own";
    }
    return HoldsAWholeFirmware(chip) ? "" : "holds no whole firmware, as a stopped write leaves it";
}

// The chip shows a datum given to one board alone (its serial number, 0x85
// block or GUID), which a record's half-written board would show as that
// board's own.
bool CLedgerCard::ShowsDataOfItsOwn(std::span<const uint8_t> chip)
{
    const bool matched = m_movedCardMatch && std::ranges::equal(m_movedCardMatch->chip, chip);
    if (matched && m_movedCardMatch->showsDataOfItsOwn)
    {
        return *m_movedCardMatch->showsDataOfItsOwn;
    }
    const std::vector<BoardDatum> data = BoardDataOf(chip, Secure());
    const bool shows = std::ranges::any_of(
        data, [](const BoardDatum& datum)
        { return BoardDataKindOf(datum.kind).identity == BoardIdentity::OneBoards; });
    if (matched)
    {
        m_movedCardMatch->showsDataOfItsOwn = shows;
    }
    return shows;
}

// A card moved here from a slot whose update did not finish brings that
// update's half-written chip, while the record, which holds the board's
// data, stays with the slot: a write over it would report success with the
// board's data gone. Where nothing tells whether the card was moved, the
// write is refused as well.
void CLedgerCard::RefuseAnotherSlotsStoppedWrite(std::span<const uint8_t> chip)
{
    if (PartSize() == 0)
    {
        return;
    }
    const RecordMatch match = MatchMovedCard(chip);
    RefuseWhileAnotherRunWritesTheRecordsSlot(match);
    MovedCardFacts facts{match, false, false, std::nullopt};
    facts.atWriteStart = true;
    facts.metBefore = m_decided.recordsMet.contains(match.keptFile);
    if (PlanMovedCard(facts).step == PlanStep::Refuse)
    {
        RefuseWriteOverTheCardOf(match);
    }
    // Met at the first read, where the write read the card first; a
    // write that did not is asked here, before its first change.
    MeetUnusableRecords(AdapterUse::Writes, chip, nullptr);
}

// Another run holds the slot of the record that stands for this card: it
// is writing the card there, which it took for the record's board, and its
// end decides the record. Nothing is asked or written here meanwhile.
void CLedgerCard::RefuseWhileAnotherRunWritesTheRecordsSlot(const RecordMatch& match)
{
    if (!match.keptFile.empty() || match.otherAddress.empty() ||
        (match.verdict != RecordVerdict::AnotherSlotsStop &&
         match.verdict != RecordVerdict::CannotTell))
    {
        return;
    }
    const AnotherRunsWrite other =
        m_side.records->LockOfAnotherRunIn(m_side.adapter, match.otherAddress);
    if (other.seen == AnotherRunsWrite::Seen::Writing)
    {
        throw unusable_record_error(match.otherRecord,
                                    "it stands for this card as well, and another run is "
                                    "updating the display adapter in its slot at " +
                                        match.otherAddress + " (it holds " + other.lock + ")",
                                    "Let that run finish, then run this again");
    }
}

void CLedgerCard::RefuseWriteOverTheCardOf(const RecordMatch& match)
{
    if (!match.keptFile.empty())
    {
        throw unusable_record_error(match.otherRecord,
                                    match.verdict == RecordVerdict::CannotTell
                                        ? match.reason
                                        : "its card is in this slot",
                                    "");
    }
    throw unusable_record_error(match.otherRecord, match.Refusal(), "",
                                RecordsSlotIfThisIsItsCard(match));
}

std::optional<UpdateRecord> CLedgerCard::TakeKeptRecord(const RecordMatch& match, AdapterUse use,
                                                        std::span<const uint8_t> chip, CLog* log)
{
    const bool reads = use == AdapterUse::Saves || use == AdapterUse::Shows;
    std::optional<UpdateRecord> record =
        reads ? KeptRecordNamed(match.keptFile)
              : m_side.records->AdoptKeptRecord(m_side.adapter, match.keptFile);
    if (!record)
    {
        return std::nullopt;
    }
    RefuseUnlessTheRecordWeighed(match, *record);
    m_decided.recordsMet.insert(match.keptFile);
    m_decided.keptTaken.insert(ConfirmedIdentity(*record));
    // Taken for this card, the record stands for it: the evidence that named
    // it (or the user's word) decided, and its plan weighs no more.
    m_takenHere.insert(ConfirmedIdentity(*record));
    if (!reads)
    {
        LogPlan(log, *record, kPlanFinishKept,
                Confirmed(*record) ? "the user said this card is its board"
                                   : "the evidence: the card's GPU or its stop names it");
    }
    if (!reads && m_decided.keepAtWriteRefusal &&
        PlanSettingAside(m_asksNothing, !m_decided.keepAtWriteRefusal->empty()).step ==
            PlanStep::Refuse)
    {
        // A run that asks nothing cannot set this slot's own record aside:
        // its write is refused, and its refusal's step, a run that asks,
        // finishes the kept record too. The record still stands in for the
        // chip's reads, so that the run meets the card as its board's.
        *m_decided.keepAtWriteRefusal += ThenFinishesTheKeptRecordOfThisCard(match.otherRecord);
    }
    else
    {
        const std::string note =
            "This display adapter is the board of the update record " + match.otherRecord +
            ", kept for it since its update did not finish in the slot at " + match.otherAddress +
            (reads ? ": the firmware it held before is read in place of the chip."
             : std::ranges::equal(SizeRecordToPart(*record, PartSize()).board, chip)
                 ? ": its update had not changed this card's firmware."
                 : ": the update finishes it on this card.");
        IUserInterface* const ui = m_showNoteTo ? m_showNoteTo : m_changerUi;
        if (ui)
        {
            ui->ShowMessage(MessageKind::Note, note);
        }
        LogLine(log, LogTier::Detail, "NOTE: " + note);
    }
    return record;
}

// A command that only reads names the records kept for boards of this
// adapter's kind, and reads no chip for them: where their cards are is a
// writing run's to find.
void CLedgerCard::NoteKeptRecordsOfThisKind(IUserInterface& ui, CLog* log)
{
    // Every adapter of a kind lists the same records: they are read for the
    // first adapter of the kind the run reads, and said once.
    if (!m_ledger->FirstKeptRecordsNoteOfKind(m_side.adapter->GetVendorID(),
                                              m_side.adapter->GetDeviceID()))
    {
        return;
    }
    std::vector<std::string> names;
    try
    {
        // Any part's: a card of this kind elsewhere may have a larger one.
        // Each record read here leaves its weighing summary, at the size of
        // the part its write began on (this part may not be identified yet),
        // to the run: the meeting and this card's match need not read it
        // again.
        // A record whose file carries its summary leaves that, its body
        // unread; the others are read whole.
        m_side.records->VisitKeptRecords(
            m_side.adapter,
            [&](const std::string& keptFile)
            {
                const std::optional<RecordSummaries> carried =
                    m_side.records->KeptRecordSummaries(m_side.adapter, keptFile, 0);
                if (!carried || !(VouchesNothingToFinish(carried->progress) ||
                                  m_ledger->KeepCarriedSummary(keptFile, *carried, Secure())))
                {
                    return true;
                }
                names.push_back(carried->name);
                return false;
            },
            [&](const SlotRecord& kept)
            {
                names.push_back(kept.name);
                if (!VouchesNothingToFinish(kept.record.progress))
                {
                    const auto ownSize = static_cast<uint32_t>(kept.record.before.size());
                    PartContents padded;
                    KeepSummary(kept, ViewRecordAtPart(kept.record, ownSize, padded));
                }
                return true;
            },
            0);
    }
    catch (const std::exception& error)
    {
        LogLine(log, LogTier::Detail, error.what());
        return;
    }
    if (names.empty())
    {
        return;
    }
    std::string listed;
    for (const std::string& name : names)
    {
        listed += (listed.empty() ? "" : ", ") + name;
    }
    const std::string note = "Update records kept for boards of this kind of adapter whose "
                             "updates did not finish: " +
                             listed +
                             ". A writing run finishes each on its board's card, in any slot.";
    // Every adapter of the kind lists the same records: the run says them once.
    if (!m_ledger->FirstSaying(note))
    {
        return;
    }
    ui.ShowMessage(MessageKind::Note, note);
}

std::optional<UpdateRecord> CLedgerCard::KeptRecordNamed(const std::string& keptFile)
{
    std::optional<UpdateRecord> found;
    m_side.records->VisitKeptRecords(
        m_side.adapter, [&](const std::string& name) { return name == keptFile; },
        [&](const SlotRecord& kept)
        {
            found = kept.record;
            return false;
        },
        PartSize());
    return found;
}

std::optional<UpdateRecord> CLedgerCard::SlotRecordAt(const std::string& address)
{
    std::optional<UpdateRecord> found;
    m_side.records->VisitRecordsOfKind(
        m_side.adapter, [&](const std::string& slot) { return slot == address; },
        [&](const SlotRecord& slot)
        {
            found = slot.record;
            return false;
        },
        PartSize());
    return found;
}

bool CLedgerCard::AskWhetherThisIsTheBoard(const UpdateRecord& record, const std::string& slot,
                                           const std::function<void(const std::string&)>& refuse)
{
    const std::vector<uint8_t>& board = record.BoardContent();
    const std::optional<std::string> serial = BoardSerialOf(board, Secure());
    const std::string version = FirmwareVersionOf(board);
    const std::string firmware = version.empty() ? "" : "firmware " + version;
    const std::string named =
        serial ? "the board of serial number " + *serial +
                     (firmware.empty() ? "" : " (" + firmware + ")")
               : "the board of " + (firmware.empty() ? std::string("unknown firmware") : firmware);
    return AskWhetherThisIsTheBoard(named, slot, refuse);
}

bool CLedgerCard::AskWhetherThisIsTheBoard(const std::string& named, const std::string& slot,
                                           const std::function<void(const std::string&)>& refuse)
{
    const std::string question = "Is this card " + named + ", whose update did not finish" +
                                 (slot.empty() ? std::string() : " in slot " + slot) + "?";
    if (m_asksNothing || !m_changerUi)
    {
        refuse(UndecidedInARunThatAsksNothing(named, slot, Steps()));
    }
    return AnswerYesOrNo(question, ConsolePrompt::kThisBoardOrAnotherCard);
}

bool CLedgerCard::AnswerYesOrNo(std::string_view question, std::string_view prompt)
{
    switch (m_changerUi->Console().AskYesNoOrAbort(question, prompt))
    {
    case YesNoAnswer::Yes:
        return true;
    case YesNoAnswer::No:
        return false;
    case YesNoAnswer::Abort:
        break;
    }
    throw user_abort_error(m_abortText);
}

void CLedgerCard::Confirm(const UpdateRecord& record)
{
    m_decided.confirmed.insert(ConfirmedIdentity(record));
}

bool CLedgerCard::PlansToFinish(const UpdateRecord& record) const
{
    return m_finishing.contains(ConfirmedIdentity(record));
}

bool CLedgerCard::Confirmed(const UpdateRecord& record) const
{
    return !m_decided.confirmed.empty() && m_decided.confirmed.contains(ConfirmedIdentity(record));
}

// The chip, in the record's own slot, holds a firmware of the record whole
// (its board's content or its target) rather than one its stop left
// half-written.
bool CLedgerCard::HoldsAFirmwareOfTheRecordWhole(const PartContents& contents,
                                                 std::span<const uint8_t> chip)
{
    const PartWriting part{m_side.eeprom->GetType(), Secure(), m_side.gpuEcid(), Address()};
    return WeighCardForRecord(chip, contents.Viewed(), part, true) == CardEvidence::HeldWhole;
}

// The same record over a chip in its own slot whose every block holds either
// the board's content before or the write's target, some of each: its write
// stopped between two of its blocks, before it reached the last (the board's
// data, which the write puts in last, are still the old blocks'). A board
// given the same data shows that only where a write of the same package
// stopped at the same block of it; where the run saw every card of the kind
// and none but this one shows the record's board, the chip is the write's
// own stop. A record kept for its board and taken on this card is not the
// slot's: its card was found elsewhere, and this rule does not place it.
bool CLedgerCard::StopsAtABlockEdgeOfItsWrite(const UpdateRecord& pending,
                                              const PartContents& contents,
                                              std::span<const uint8_t> chip) const
{
    return ChangedItsBoard(pending.progress) &&
           !m_decided.keptTaken.contains(ConfirmedIdentity(pending)) && contents.targetRecorded &&
           !contents.after.empty() && !std::ranges::equal(contents.after, chip) &&
           !std::ranges::equal(contents.before, chip) &&
           !std::ranges::equal(contents.board, chip) && !ErasedWhole(chip) &&
           NoOtherCardShowsTheBoard();
}

// The run read every card of this one's kind, and its meeting tied no other
// card or record to this slot.
bool CLedgerCard::NoOtherCardShowsTheBoard() const
{
    return m_ledger->SeesEveryCardOf(m_side.adapter->GetVendorID(),
                                     m_side.adapter->GetDeviceID()) &&
           TiedSlots().empty();
}

// The other slots the run's meeting of records and cards tied this one to:
// their cards or records showed the same evidence as this slot's.
std::set<std::string> CLedgerCard::TiedSlots() const
{
    const CRecordMeeting* const meeting = m_ledger->Meeting();
    return meeting ? meeting->TiedWith(Address()) : std::set<std::string>{};
}

// The meeting's ties, and the other slot whose record the match found
// standing for this card as strongly as this slot's own (a run that met no
// other card finds the tie so).
std::set<std::string> CLedgerCard::TiedSlots(const RecordMatch& match) const
{
    std::set<std::string> tied = TiedSlots();
    if (match.verdict == RecordVerdict::CannotTell && match.keptFile.empty() &&
        !match.otherAddress.empty())
    {
        tied.insert(match.otherAddress);
    }
    return tied;
}

void CLedgerCard::NoteTheTie(const std::set<std::string>& tied, CLog* log)
{
    if (tied.empty() || m_asksNothing || !m_changerUi)
    {
        return;
    }
    std::string slots;
    for (const std::string& slot : tied)
    {
        slots += (slots.empty() ? "" : ", ") + slot;
    }
    const std::string note =
        "The update records and cards of this slot and of the slot" +
        std::string(tied.size() > 1 ? "s" : "") + " at " + slots +
        " show the same evidence: nothing on the EEPROMs tells which card is which record's board.";
    m_changerUi->ShowMessage(MessageKind::Note, note);
    LogLine(log, LogTier::Detail, "NOTE: " + note);
}

// A chip that holds a firmware of the record whole (the board's content, or
// its target) is that board's only where the GPU the record was written on
// says so. A stop before the first erase, a write that finished before its
// record was removed and a board given the same data all read alike, in the
// record's own slot too, and a card moved or swapped in may be any of them.
bool CLedgerCard::WholeFirmwareDecidesAlone(const UpdateRecord& record)
{
    const std::optional<GpuEcidHash> gpu = m_side.gpuEcid();
    return record.ecid && gpu && *record.ecid == *gpu;
}

// Asks whether the card is the pending record's board: 'y' settles the record
// on it; 'n' keeps the record for its board, and the card is written as one
// without a record.
bool CLedgerCard::IsTheBoardOnTheUsersWord(const UpdateRecord& pending, CLog* log,
                                           const std::set<std::string>& tied)
{
    NoteTheTie(tied, log);
    const bool thisBoard =
        AskWhetherThisIsTheBoard(pending, Address(),
                                 [&](const std::string& why)
                                 {
                                     m_side.records->NoteChipUnchanged(m_side.adapter);
                                     m_side.records->Refuse(m_side.adapter, why);
                                 });
    if (thisBoard)
    {
        Confirm(pending);
        return true;
    }
    // Another card: the record is kept for its board once the write is
    // confirmed, and this card is written as one without a record.
    m_decided.keepAtWriteRefusal = "";
    return false;
}

bool CLedgerCard::TiedWithKeptRecord(const std::string& keptFile) const
{
    const CRecordMeeting* const meeting = m_ledger->Meeting();
    return meeting && meeting->TiedOn(m_ledger->MeetingKeyOfKept(keptFile), Address());
}

