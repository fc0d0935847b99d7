#pragma once
// What a run does with an update record a card meets, and the one rule that
// made it: the rules in their order, written once. The ledger's card
// (RecordLedger.h) gathers the facts (the record's marks, what the match
// found, the GPU's ECID, the user's word) and acts on the plan: it asks the
// user where the plan says so, says the notes, sets records aside or
// removes them. Nothing here reads a chip or a file.
//
// The order: a record's marks first, wherever it is met (they vouch for its
// board wherever its card is); then the evidence a twin cannot show (the
// GPU's ECID, a chip only this record's write leaves); then the user's word.
// A chip that a board given the same data shows as well decides nothing.

#include "flasher/IUpdateRecords.h"
#include "flasher/RecordMatch.h"

#include <optional>
#include <string>

// What the ledger decides for the slot's pending record over the card the
// slot holds (a refusal is thrown by the ledger).
enum class PendingDecision
{
    // The card is the record's board: the session settles the record on it.
    Settle,
    // The chip still holds the record's board content whole, and the card is
    // the record's board: nothing is left to finish, and the record goes.
    Drop,
    // The record vouches that its write never touched its board (the stop
    // came before the first erase, or the protection refused it): the
    // record goes, and the card in the slot is updated from its own content,
    // whichever card it is.
    DropUntouched,
    // The record vouches that its write read back whole: the record's board
    // holds the update, and the record goes.
    DropWrittenWhole,
    // The record vouches that its write programmed its target whole, and the
    // card in the slot holds that target whole: the record goes.
    DropProgrammedWhole,
    // The card is another board: the record is kept for its board at the
    // write's start, and the card is met as one without a record.
    KeepForItsBoard,
};

enum class PlanStep
{
    // Finish the record on this card.
    Finish,
    // Drop the record: nothing is left to finish.
    Drop,
    // Keep the record for its board, and write this card as one without a
    // record.
    Keep,
    // Refuse the write, with the step that gets out (the match's refusal).
    Refuse,
    // Only the user tells: ask whether this card is the record's board, and
    // plan again with the answer.
    Ask,
};

struct RecordPlan
{
    PlanStep step = PlanStep::Ask;
    // Which drop, for the note the session says of it.
    PendingDecision drop = PendingDecision::Drop;
    // The rule that made the plan, as the log says it: which mark, which
    // evidence, or the user's word.
    std::string rule;
    // The plan keeps the record on the evidence, which the run says (the
    // user's 'n' needs no note).
    bool keptOnTheEvidence = false;
};

// The record's marks alone, wherever the record is met (its slot's own, a
// record kept for its board, one of another kind of adapter): they vouch
// that its write never touched its board, or read back whole, or, where the
// chip in hand holds the write's target whole, that the write programmed it
// whole. None where the marks leave it to the evidence.
std::optional<RecordPlan> PlanByMarks(const std::optional<WriteProgress>& progress,
                                      bool chipHoldsTarget);

// The match says the card is another board than the record's, and no other
// slot's record stands for it (the card of a swapped slot goes back there,
// which that refusal says): the record waits for its board.
bool IsAnotherBoardsRecord(const RecordMatch& match);

// What the plan of the slot's own record weighs, over the card in the slot.
struct SlotRecordFacts
{
    std::optional<WriteProgress> progress;
    // The chip holds the target the record names, whole.
    bool chipHoldsTarget = false;
    // The one judgement of the chip against the record and the other
    // slots' records.
    RecordMatch match;
    // The GPU's ECID is the record's.
    bool gpuIsTheRecords = false;
    // The chip holds a firmware of the record whole (its board's content or
    // its target) rather than one a stop left half-written: what a board
    // given the same data holds as well.
    bool heldWhole = false;
    // Every block of the chip holds the board's firmware before or the
    // write's target, some of each, under the first mark, and no other card
    // of the machine shows the record's board: the write's own stop between
    // two of its blocks.
    bool stopsAtABlockEdge = false;
    // The run's meeting tied this slot to another: their cards or records
    // showed the same evidence.
    bool tied = false;
    // A record of the first format names no target: only the write tells
    // whether its bits explain the chip.
    bool writeDecides = false;
    // A record kept for its board that the run took for this card: the
    // evidence that named it (or the user's word) decided whose it is.
    bool takenForTheCard = false;
    // The user's word: true for "this card is the record's board".
    std::optional<bool> usersWord;
};

// The slot's own record over the card in the slot: its marks, then whether
// the chip is unchanged, another board's, or the record's own, by evidence
// or by the user's word.
RecordPlan PlanSlotRecord(const SlotRecordFacts& facts);

// What the plan of another slot's record, or a record kept for its board,
// weighs over a card whose slot has none of its own: the one the match
// found standing for the chip (RecordMatch names it).
struct MovedCardFacts
{
    RecordMatch match;
    // A save or a show: nothing is decided for a read, and nothing of a
    // chip another slot's stop left is read as the card's.
    bool reads = false;
    // The run's meeting tied this card with the kept record the match
    // names: another card showed it, or another record this card, alike.
    bool tiedWithKept = false;
    // The user's word: true for "this card is the record's board".
    std::optional<bool> usersWord;
    // The write's start, after the write carried the chip's data: a kept
    // record is no longer taken, and nothing is asked.
    bool atWriteStart = false;
    // The card met the record the match names already (took it, or the
    // user declined it).
    bool metBefore = false;
};

// A card without a record of its own over the record the match found for
// it: finish a kept record here (its card was found), refuse (the card of
// another slot's stopped write goes back there; a read keeps nothing of that
// chip), ask where only the user tells, or keep (no record stands for the
// card, or the user said it is another: the card is written as one without
// a record).
RecordPlan PlanMovedCard(const MovedCardFacts& facts);

// The settling of the slot's record, planned to finish, with its contents
// sized for the write (a first-format record's target stands in): the chip
// is matched once more, and one the record does not explain is refused
// unless the user said this card is its board.
RecordPlan PlanSettling(const RecordMatch& match, bool usersYes);

// The write's start, over the slot's record planned to be kept for its board:
// it is set aside (Keep). A run that asks nothing never sets a record aside:
// where the evidence kept it, that run is refused with the run that asks
// (a record kept on the user's word was kept by a run that asks).
RecordPlan PlanSettingAside(bool asksNothing, bool keptOnTheEvidence);

// A read of the slot's own record over the card in the slot, found without
// claiming the adapter (a save, a show): its board content stands in for the
// chip (Finish: the record stays for the write that finishes it), or the
// card is another board, whose chip is read as it is while the record waits
// for its board (Keep), or the record cannot serve this card (Refuse).
RecordPlan PlanReadOfSlotRecord(const RecordMatch& match);

// What the plan of an update record that cannot be used weighs (one cut
// short, another user's, one under a second name): nothing of it can be
// weighed against the chip, so only the user tells whether the card is its
// board.
struct UnusableRecordFacts
{
    // A save or a show: the records are named, nothing is decided.
    bool reads = false;
    // A stop of the record's write may have left the chip: the slot's own
    // record, or a card that holds no whole firmware or shows no data of its
    // own (a card that shows data of its own in a whole firmware is not that
    // record's half-written board: those data would be the board's).
    bool mayBeTheCard = false;
    // The record is cut short: no step makes it usable, and no run ever
    // finishes it.
    bool cutShort = false;
    // The user's word: true for "this card is the record's board".
    std::optional<bool> usersWord;
};

// An unusable record over a card: asked where it may be the card's; 'y'
// gives a cut record up for the card (Finish: the card is written with what
// is left of its board's data) and refuses any other with the step that makes
// it usable; 'n', a read, or a card it cannot be leave it where it is (Keep).
RecordPlan PlanUnusableRecord(const UnusableRecordFacts& facts);
