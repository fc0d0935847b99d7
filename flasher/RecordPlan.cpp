// The plans of update records a card meets, each rule once, in its order
// (see RecordPlan.h).

#include "flasher/RecordPlan.h"

#include <utility>

namespace
{
RecordPlan Plan(PlanStep step, std::string rule)
{
    return RecordPlan{step, PendingDecision::Drop, std::move(rule), false};
}

RecordPlan DropPlan(PendingDecision drop, std::string rule)
{
    return RecordPlan{PlanStep::Drop, drop, std::move(rule), false};
}

constexpr const char* kUsersYes = "the user said this card is its board";
constexpr const char* kUsersNo = "the user said this card is another";

// The chip still holds the board's firmware before the write whole: the
// stop came before the write changed anything, on this board or on another
// given the same data, which reads alike. Only the GPU's ECID or the user
// tells which.
RecordPlan PlanUnchangedChip(const SlotRecordFacts& facts)
{
    const std::string unchanged = "the chip holds the board's firmware before whole, ";
    if (facts.usersWord == true)
    {
        return DropPlan(PendingDecision::Drop, unchanged + "and " + kUsersYes);
    }
    if (facts.gpuIsTheRecords)
    {
        return DropPlan(PendingDecision::Drop, unchanged + "and the GPU's ECID is the record's");
    }
    if (!facts.usersWord)
    {
        return Plan(PlanStep::Ask, "");
    }
    return Plan(PlanStep::Keep, unchanged + "and " + kUsersNo);
}

// Where only the user tells: a read decides nothing, a write asks, and the
// user's 'n' leaves the record for its board. None once the user said 'y'.
std::optional<RecordPlan> UntilTheUsersYes(bool reads, const std::optional<bool>& usersWord)
{
    if (reads)
    {
        return Plan(PlanStep::Keep, "a read decides nothing");
    }
    if (!usersWord)
    {
        return Plan(PlanStep::Ask, "");
    }
    if (!*usersWord)
    {
        return Plan(PlanStep::Keep, kUsersNo);
    }
    return std::nullopt;
}

// The evidence does not decide whether the card is the record's board.
bool Undecided(const RecordMatch& match)
{
    return match.verdict == RecordVerdict::ExplainedWithoutEvidence ||
           match.verdict == RecordVerdict::OwnUnexplained ||
           (match.verdict == RecordVerdict::CannotTell && match.keptFile.empty());
}

// What, with no question asked, makes the card the record's board; none
// where a board given the same data may show the chip as well. A chip that
// holds a firmware of the record whole is the record's board only where the
// GPU's ECID says so, or where it is the write's own stop at a block's edge
// (no other card of the machine shows the record's board).
std::optional<std::string> EvidenceThatDecides(const SlotRecordFacts& facts)
{
    if (Undecided(facts.match) || facts.tied)
    {
        return std::nullopt;
    }
    if (facts.heldWhole && facts.stopsAtABlockEdge)
    {
        return "every block of the chip holds the board's firmware before or the write's target, "
               "and no other card of the machine shows the record's board";
    }
    if (facts.gpuIsTheRecords)
    {
        return "the GPU's ECID is the record's";
    }
    if (facts.heldWhole)
    {
        return std::nullopt;
    }
    switch (facts.match.verdict)
    {
    case RecordVerdict::Explained:
        return "only a stop of this record's write leaves the chip as it is";
    case RecordVerdict::OwnUnexplained:
        return "the chip shows this board's data";
    default:
        return "the chip";
    }
}

// A write may settle the record over what the match found: the chip is this
// board's as a stop of the record left it, or, for a record of the first
// format, the write decides.
bool WriteMaySettle(const SlotRecordFacts& facts)
{
    return facts.match.Settles() || facts.writeDecides;
}
// A kept record's card is taken at the first read, before the write carries
// anything from the chip; met only at the write's start, the write is
// refused over it (one the first read took on this card, and dropped where
// its stop had changed nothing, is not met again), as over a chip another
// slot's stop explains.
RecordPlan PlanMovedCardAtWriteStart(const MovedCardFacts& facts)
{
    const RecordMatch& match = facts.match;
    const bool standsForTheCard = match.verdict == RecordVerdict::CannotTell ||
                                  (match.keptFile.empty()
                                       ? match.verdict == RecordVerdict::AnotherSlotsStop
                                       : match.verdict == RecordVerdict::KeptRecordsCard);
    if (standsForTheCard && !(facts.metBefore && !match.keptFile.empty()))
    {
        return Plan(PlanStep::Refuse, "the evidence: it stands for the card at the write's start");
    }
    return Plan(PlanStep::Keep, "no evidence names it");
}
} // namespace

bool IsAnotherBoardsRecord(const RecordMatch& match)
{
    return match.verdict == RecordVerdict::AnotherBoard && match.otherRecord.empty();
}

std::optional<RecordPlan> PlanByMarks(const std::optional<WriteProgress>& progress,
                                      bool chipHoldsTarget)
{
    if (VouchesNothingToFinish(progress))
    {
        return progress == WriteProgress::Begun
                   ? DropPlan(PendingDecision::DropUntouched,
                              "its mark: its write never touched its board")
                   : DropPlan(PendingDecision::DropWrittenWhole,
                              "its mark: its write read back whole");
    }
    // The record's board holds the write's target whole, wherever it is: a
    // card that holds it whole here, the board or another given the same
    // data, leaves the record nothing to finish.
    if (progress == WriteProgress::ProgrammedWhole && chipHoldsTarget)
    {
        return DropPlan(PendingDecision::DropProgrammedWhole,
                        "its mark: its write programmed its target whole, and this chip holds "
                        "that target whole");
    }
    return std::nullopt;
}

RecordPlan PlanSlotRecord(const SlotRecordFacts& facts)
{
    if (std::optional<RecordPlan> byMarks = PlanByMarks(facts.progress, facts.chipHoldsTarget))
    {
        return *byMarks;
    }
    if (facts.match.verdict == RecordVerdict::Unchanged)
    {
        return PlanUnchangedChip(facts);
    }
    if (facts.takenForTheCard)
    {
        return Plan(PlanStep::Finish, "taken for this card from where it was kept");
    }
    // Another board's record: it is kept for that board, and this card is
    // written as one without a record.
    if (IsAnotherBoardsRecord(facts.match))
    {
        RecordPlan keep = Plan(PlanStep::Keep, "the evidence: " + facts.match.reason);
        keep.keptOnTheEvidence = true;
        return keep;
    }
    // The user's word stands for the record on this card: a run that reads
    // the chip and then writes it is asked once.
    if (facts.usersWord)
    {
        return *facts.usersWord ? Plan(PlanStep::Finish, kUsersYes)
                                : Plan(PlanStep::Keep, kUsersNo);
    }
    const std::optional<std::string> evidence = EvidenceThatDecides(facts);
    if (!evidence)
    {
        return Plan(PlanStep::Ask, "");
    }
    // A record that settles nothing else ends the writing run here, before
    // it asks anything.
    if (!WriteMaySettle(facts))
    {
        return Plan(PlanStep::Refuse, "the evidence: " + facts.match.reason);
    }
    return Plan(PlanStep::Finish, "the evidence: " + *evidence);
}

RecordPlan PlanMovedCard(const MovedCardFacts& facts)
{
    const RecordMatch& match = facts.match;
    const bool kept = !match.keptFile.empty();
    if (facts.atWriteStart)
    {
        return PlanMovedCardAtWriteStart(facts);
    }
    if (match.verdict == RecordVerdict::KeptRecordsCard && (facts.reads || !facts.tiedWithKept))
    {
        return Plan(PlanStep::Finish, "the evidence: the card's GPU or its stop names it");
    }
    if (facts.reads && match.HoldsAnotherSlotsStop())
    {
        return Plan(PlanStep::Refuse, "the chip holds that record's unfinished update");
    }
    if (match.verdict == RecordVerdict::CannotTell ||
        match.verdict == RecordVerdict::KeptRecordsCard)
    {
        if (std::optional<RecordPlan> notYes = UntilTheUsersYes(facts.reads, facts.usersWord))
        {
            return *notYes;
        }
        // The card of another slot's record goes back to that slot, where
        // the record is finished.
        return kept ? Plan(PlanStep::Finish, kUsersYes) : Plan(PlanStep::Refuse, kUsersYes);
    }
    if (!facts.reads && match.verdict == RecordVerdict::AnotherSlotsStop)
    {
        return Plan(PlanStep::Refuse, "the evidence: " + match.reason);
    }
    return Plan(PlanStep::Keep, "no evidence names it");
}

RecordPlan PlanSettling(const RecordMatch& match, bool usersYes)
{
    if (usersYes)
    {
        return Plan(PlanStep::Finish, kUsersYes);
    }
    return match.Settles() ? Plan(PlanStep::Finish, "the evidence: a stop of its write left the chip")
                           : Plan(PlanStep::Refuse, "the evidence: " + match.reason);
}

RecordPlan PlanSettingAside(bool asksNothing, bool keptOnTheEvidence)
{
    return asksNothing && keptOnTheEvidence
               ? Plan(PlanStep::Refuse, "a run that asks nothing sets no record aside")
               : Plan(PlanStep::Keep, "set aside for its board");
}

RecordPlan PlanReadOfSlotRecord(const RecordMatch& match)
{
    if (IsAnotherBoardsRecord(match))
    {
        return Plan(PlanStep::Keep, "the evidence: " + match.reason);
    }
    if (!match.ServesReads())
    {
        return Plan(PlanStep::Refuse, "the evidence: " + match.reason);
    }
    return Plan(PlanStep::Finish, "the chip is its board's");
}

RecordPlan PlanUnusableRecord(const UnusableRecordFacts& facts)
{
    if (!facts.mayBeTheCard)
    {
        return Plan(PlanStep::Keep, "the card shows data of its own in a whole firmware");
    }
    if (std::optional<RecordPlan> notYes = UntilTheUsersYes(facts.reads, facts.usersWord))
    {
        return *notYes;
    }
    // A record that a step makes usable again (its owner, its mode, its
    // other name) is never given up: the step finishes it with the whole
    // firmware it holds.
    return facts.cutShort ? Plan(PlanStep::Finish, std::string(kUsersYes) + ", and gave up what "
                                                                            "the cut record lost")
                          : Plan(PlanStep::Refuse, std::string(kUsersYes) + ", and a step makes "
                                                                            "the record usable");
}
