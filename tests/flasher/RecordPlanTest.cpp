// The order of the rules that plan what a run does with a record a card
// meets: marks first, then evidence no twin shows, then the user's word.

#include "flasher/RecordPlan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace
{
// Builds a match from a verdict and a reason; the reason defaults to empty and is moved in, so
// rows that do not read it need not give one.
RecordMatch Verdict(RecordVerdict verdict, std::string reason = "")
{
    RecordMatch match;
    match.verdict = verdict;
    match.reason = std::move(reason);
    return match;
}

// One row of the slot test: the facts handed to PlanSlotRecord, the step it must choose, and the
// rule text it must name; rows that expect Ask expect an empty rule.
struct SlotCase
{
    const char* name;
    SlotRecordFacts facts;
    PlanStep step;
    const char* rule;
};

// Every slot row starts from this reason. The rows whose rule reads "the evidence: it shows
// another board's data" expect the plan to quote it back after "the evidence: ".
SlotRecordFacts Facts(std::optional<WriteProgress> progress, RecordVerdict verdict)
{
    SlotRecordFacts facts;
    facts.progress = progress;
    facts.match = Verdict(verdict, "it shows another board's data");
    return facts;
}

// Takes the facts by value, so each row changes its own copy. A captureless lambda converts to the
// function pointer, which lets a row set flags beyond mark and verdict inline.
SlotRecordFacts With(SlotRecordFacts facts, void (*change)(SlotRecordFacts&))
{
    change(facts);
    return facts;
}
} // namespace

// Each group of rows pairs a fact of lower rank with one of higher rank. For example, the first
// row's Begun mark gives Drop even though the verdict is AnotherBoard and the user said no.
TEST(RecordPlan, TheSlotsRecordIsPlannedByItsMarksThenEvidenceNoTwinShowsThenTheUser)
{
    // The mark most rows share, so in those rows only the verdict and the flags decide the step.
    constexpr auto changing = WriteProgress::Changing;
    const SlotCase cases[] = {
        // Marks vouch for the record's board wherever its card is: they
        // decide before the chip, another board's evidence or a 'n'.
        {"untouched beside another board's evidence",
         With(Facts(WriteProgress::Begun, RecordVerdict::AnotherBoard),
              [](SlotRecordFacts& f) { f.usersWord = false; }),
         PlanStep::Drop, "its mark: its write never touched its board"},
        {"read back whole",
         Facts(WriteProgress::ReadBack, RecordVerdict::Explained), PlanStep::Drop,
         "its mark: its write read back whole"},
        {"programmed whole, the chip holds the target",
         With(Facts(WriteProgress::ProgrammedWhole, RecordVerdict::CannotTell),
              [](SlotRecordFacts& f) { f.chipHoldsTarget = true; }),
         PlanStep::Drop,
         "its mark: its write programmed its target whole, and this chip holds that target whole"},
        // Under the first mark a chip that holds the target whole is what a
        // twin updated elsewhere shows as well: only the user tells.
        {"first mark, the chip holds the target whole",
         With(Facts(changing, RecordVerdict::Explained),
              [](SlotRecordFacts& f)
              {
                  // With the target whole under Changing, the plan asks. The same chip under
                  // ProgrammedWhole, in the third row, is dropped by its mark.
                  f.chipHoldsTarget = true;
                  f.heldWhole = true;
              }),
         PlanStep::Ask, ""},
        {"held whole, the GPU's ECID is the record's",
         With(Facts(changing, RecordVerdict::Explained),
              [](SlotRecordFacts& f)
              {
                  // Compared with the row above, the ECID flag alone turns Ask into Finish, so the
                  // ECID evidence outranks the ambiguity of a held-whole chip.
                  f.heldWhole = true;
                  f.gpuIsTheRecords = true;
              }),
         PlanStep::Finish, "the evidence: the GPU's ECID is the record's"},
        {"the write's own stop at a block's edge",
         With(Facts(changing, RecordVerdict::Explained),
              [](SlotRecordFacts& f)
              {
                  f.heldWhole = true;
                  f.stopsAtABlockEdge = true;
              }),
         PlanStep::Finish,
         "the evidence: every block of the chip holds the board's firmware before or the "
         "write's target, and no other card of the machine shows the record's board"},
        {"a stop explains the chip, but the meeting tied the slot",
         With(Facts(changing, RecordVerdict::Explained),
              [](SlotRecordFacts& f) { f.tied = true; }),
         PlanStep::Ask, ""},
        {"only a stop of the record leaves the chip",
         Facts(changing, RecordVerdict::Explained), PlanStep::Finish,
         "the evidence: only a stop of this record's write leaves the chip as it is"},
        {"unchanged, nothing tells", Facts(changing, RecordVerdict::Unchanged), PlanStep::Ask,
         ""},
        {"unchanged, the user said another",
         With(Facts(changing, RecordVerdict::Unchanged),
              [](SlotRecordFacts& f) { f.usersWord = false; }),
         PlanStep::Keep,
         "the chip holds the board's firmware before whole, and the user said this card is "
         "another"},
        // Another board's evidence beats an earlier 'y' about the record.
        {"another board's data beside the user's yes",
         With(Facts(changing, RecordVerdict::AnotherBoard),
              [](SlotRecordFacts& f) { f.usersWord = true; }),
         PlanStep::Keep, "the evidence: it shows another board's data"},
        {"a chip no stop of the record leaves, no question asked",
         Facts(changing, RecordVerdict::AnotherSlotsStop), PlanStep::Refuse,
         "the evidence: it shows another board's data"},
        {"the user's yes over a chip only the user tells",
         With(Facts(changing, RecordVerdict::ExplainedWithoutEvidence),
              [](SlotRecordFacts& f) { f.usersWord = true; }),
         PlanStep::Finish, "the user said this card is its board"},
    };
    // SCOPED_TRACE puts the row's name on any failure, since all rows run in one test.
    for (const SlotCase& row : cases)
    {
        SCOPED_TRACE(row.name);
        const RecordPlan plan = PlanSlotRecord(row.facts);
        EXPECT_EQ(plan.step, row.step);
        // The rule is compared as an exact string, so rewording a rule in RecordPlan fails these
        // rows.
        EXPECT_EQ(plan.rule, row.rule);
    }
}

TEST(RecordPlan, AMovedCardsRecordIsTakenRefusedAskedOrLeft)
{
    // A kept record's match carries the name of its kept file.
    RecordMatch kept = Verdict(RecordVerdict::KeptRecordsCard);
    kept.keptFile = "kept-1.rec";
    RecordMatch tellNot = Verdict(RecordVerdict::CannotTell);
    // A match the plan cannot tell, carrying the address of the slot the card may belong to.
    tellNot.otherAddress = "0:2:0.0";
    const RecordMatch stop = Verdict(RecordVerdict::AnotherSlotsStop, "its card was moved");
    // In these rows the second field of the facts is true only for the save, the third only where
    // another card shows the same board (tied), and the optional is the user's answer, empty
    // before asking.
    struct MovedCase
    {
        const char* name;
        MovedCardFacts facts;
        PlanStep step;
    } const cases[] = {
        {"a kept record's card", {kept, false, false, std::nullopt}, PlanStep::Finish},
        // Another card shows the kept record's board as well: asked.
        {"a kept record's card, tied", {kept, false, true, std::nullopt}, PlanStep::Ask},
        {"a kept record's card, tied, the user's yes", {kept, false, true, true},
         PlanStep::Finish},
        {"another slot's card or its twin", {tellNot, false, false, std::nullopt},
         PlanStep::Ask},
        // 'y': that slot's card goes back there; 'n': written as a card
        // without a record.
        {"another slot's card, the user's yes", {tellNot, false, false, true}, PlanStep::Refuse},
        {"another slot's card, the user's no", {tellNot, false, false, false}, PlanStep::Keep},
        {"another slot's stop, a write", {stop, false, false, std::nullopt}, PlanStep::Refuse},
        {"another slot's stop, a save", {stop, true, false, std::nullopt}, PlanStep::Refuse},
        {"no record stands for it", {Verdict(RecordVerdict::NoRecord), false, false, std::nullopt},
         PlanStep::Keep},
    };
    for (const MovedCase& row : cases)
    {
        SCOPED_TRACE(row.name);
        // Only the step is checked here; the rule text of moved cards is not.
        EXPECT_EQ(PlanMovedCard(row.facts).step, row.step);
    }
}

TEST(RecordPlan, AnUnusableRecordIsGivenUpOnlyWhenCutShortAndOnlyOnTheUsersWord)
{
    // The first field is true only in the save row, the second false only for the card with data
    // of its own, and the third false only where a step makes the record usable; the last is the
    // user's answer. Finish needs all three in place and a yes.
    struct UnusableCase
    {
        const char* name;
        UnusableRecordFacts facts;
        PlanStep step;
    } const cases[] = {
        {"cut short, the user's yes", {false, true, true, true}, PlanStep::Finish},
        // Another user's record, or one under a second name: the step that
        // makes it usable finishes it with the firmware it holds whole.
        {"usable after a step, the user's yes", {false, true, false, true}, PlanStep::Refuse},
        {"cut short, not yet asked", {false, true, true, std::nullopt}, PlanStep::Ask},
        {"cut short, the user's no", {false, true, true, false}, PlanStep::Keep},
        {"cut short, a save", {true, true, true, std::nullopt}, PlanStep::Keep},
        {"a card with data of its own in a whole firmware", {false, false, true, true},
         PlanStep::Keep},
    };
    for (const UnusableCase& row : cases)
    {
        SCOPED_TRACE(row.name);
        // Only the step is checked, as in the moved-card test.
        EXPECT_EQ(PlanUnusableRecord(row.facts).step, row.step);
    }
}
