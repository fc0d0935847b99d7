// The one judgement of whether a chip is an update record's board
// (RecordMatch.h).

#include "flasher/RecordMatch.h"

#include "core/ByteOrder.h"
#include "core/Range.h"
#include "core/TextHelpers.h"
#include "flasher/BoardData.h"
#include "flasher/PrintedSteps.h"

#include <algorithm>
#include <tuple>

bool ErasedWhole(std::span<const uint8_t> chip)
{
    return std::all_of(chip.begin(), chip.end(), [](uint8_t byte) { return byte == 0xFF; });
}

namespace
{
constexpr const char* kRecordDoesNotMatch = "it does not match this adapter's EEPROM";
constexpr const char* kReadsBackOtherwise =
    "this adapter's EEPROM shows this board's data, but holds what no stopped update leaves: "
    "it may not read back what is written to it";
constexpr const char* kAnotherGpu = "it belongs to another board (its GPU's ECID differs)";
// The ways on from a refused write, each a step that works when followed.
// A step that keeps a record for its board names a run of this adapter
// alone, which asks first and sets the record aside itself.
constexpr const char* kCardMovedHere =
    "this display adapter's EEPROM holds that slot's unfinished update (its card was moved from "
    "there): put the card back in that slot and run the update there";
constexpr const char* kTargetlessUnweighed =
    "the record names no target (an earlier release wrote it), and nothing on this adapter's "
    "EEPROM tells whether it is that record's board";

// What a chip that only the user can tell from a record's board shows of
// it: a firmware of the record whole with its board's data; for a record
// that names no target, its board's data, or no board's data at all.
enum class HeldWholeShows
{
    Firmware,
    BoardData,
    NoData,
    // A secure adapter's chip that shows no board's data, under a record
    // that keeps no ECID of its GPU: a stop of the microcontroller's write.
    StopWithoutData,
    // A secure adapter's chip erased whole, under a record that keeps no
    // ECID of its GPU: the microcontroller's erase ahead of its write leaves
    // it so, and so does any blank card.
    ErasedWithoutEcid,
};

// That sentence for the record named `record` ("that record", "the update
// record NAME").
std::string ShowsTheRecordsBoard(const std::string& record, HeldWholeShows shows)
{
    switch (shows)
    {
    case HeldWholeShows::BoardData:
        return "this display adapter's EEPROM shows the board's data of " + record +
               ", which names no target (an earlier release wrote it)";
    case HeldWholeShows::NoData:
        return "this display adapter's EEPROM shows no board's data, and " + record +
               " names no target (an earlier release wrote it)";
    case HeldWholeShows::StopWithoutData:
        return "this display adapter's EEPROM shows no board's data, and " + record +
               " keeps no ECID of its GPU";
    case HeldWholeShows::ErasedWithoutEcid:
        return "this display adapter's EEPROM is erased whole, as a stopped write of " + record +
               " may leave it, and " + record + " keeps no ECID of its GPU";
    case HeldWholeShows::Firmware:
        break;
    }
    return "this display adapter's EEPROM holds a firmware of " + record +
           " whole, with its board's data";
}

// The other card such a chip may be.
std::string AnotherCardThatShowsIt(HeldWholeShows shows)
{
    switch (shows)
    {
    case HeldWholeShows::NoData:
        return "another card without data of its own";
    case HeldWholeShows::StopWithoutData:
        return "another card of its model stopped alike";
    case HeldWholeShows::ErasedWithoutEcid:
        return "a blank card";
    case HeldWholeShows::Firmware:
    case HeldWholeShows::BoardData:
        break;
    }
    return "another board given the same data";
}

// The slot's steps name romvise's run of this adapter alone, with the
// options the run's write needs.
StepSlot SlotOf(const PartWriting& part)
{
    return {part.address, part.romviseOptions};
}

// What the board's data on a chip say of a record's board.
struct IdentityWeight
{
    // A datum given to one board alone (BoardIdentity::OneBoards: its serial
    // number, 0x85 block or GUID; not the settings or straps boards of a
    // model may share) equals the board content's byte for byte.
    bool forBoard = false;
    // Data no content of the record holds at their place.
    std::vector<BoardDatumKind> against;
};

bool Same(std::span<const uint8_t> a, std::span<const uint8_t> b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}


bool HoldsAt(std::span<const uint8_t> content, const BoardDatumPlace& place)
{
    return !place.bytes.empty() && RangeFits(place.offset, place.bytes.size(), content.size()) &&
           std::equal(place.bytes.begin(), place.bytes.end(),
                      content.begin() + static_cast<std::ptrdiff_t>(place.offset));
}

// Every byte of the datum lies where a content of the record holds the same
// bytes: whatever the chip's structure makes of it, the stop left it there.
bool LeftByRecord(const BoardDatum& datum, const RecordContents& record)
{
    const std::span<const uint8_t> contents[] = {record.before, record.after, record.board};
    return std::all_of(datum.places.begin(), datum.places.end(),
                       [&](const BoardDatumPlace& place)
                       {
                           return std::any_of(std::begin(contents), std::end(contents),
                                              [&](std::span<const uint8_t> content)
                                              { return HoldsAt(content, place); });
                       });
}

// A record of the first format names no target: no bits of a write toward
// it can be weighed, only the board's data.
bool Targetless(const RecordContents& record)
{
    return record.after.empty() || !record.targetRecorded;
}

// A datum of the chip that a stopped write of the record may have put there
// from its package, which a record without a target does not hold: the
// board settings a write under flag 0x100 writes, the straps a write that
// does not keep them writes, a GUID a board without one takes. Whatever
// package that write was of, such a datum says nothing against the record.
bool MayBeItsWritesPackageDatum(const BoardDatum& datum, bool targetless,
                                const std::vector<BoardDatum>& board)
{
    if (!targetless)
    {
        return false;
    }
    switch (BoardDataKindOf(datum.kind).packagesWritten)
    {
    case PackagesDatum::WhereNotCarried:
        return true;
    case PackagesDatum::WhereTheBoardHasNone:
        return std::none_of(board.begin(), board.end(),
                            [&](const BoardDatum& held) { return held.kind == datum.kind; });
    case PackagesDatum::Never:
        break;
    }
    return false;
}

// The chip's data weighed against the board's data of a record; whether a
// stop of the record left a datum there (`leftByRecord`) is asked only of
// data that are not the board's own, and a datum it cannot tell of (none)
// counts neither way.
IdentityWeight WeighIdentityWith(
    const std::vector<BoardDatum>& chipData, const std::vector<BoardDatum>& board,
    bool targetless, const std::function<std::optional<bool>(const BoardDatum&)>& leftByRecord)
{
    IdentityWeight weight;
    for (const BoardDatum& datum : chipData)
    {
        const bool boardsOwn =
            std::any_of(board.begin(), board.end(),
                        [&](const BoardDatum& held)
                        { return held.kind == datum.kind && held.value == datum.value; });
        if (boardsOwn)
        {
            weight.forBoard = weight.forBoard ||
                              BoardDataKindOf(datum.kind).identity == BoardIdentity::OneBoards;
            continue;
        }
        if (MayBeItsWritesPackageDatum(datum, targetless, board))
        {
            continue;
        }
        if (const std::optional<bool> left = leftByRecord(datum); left && !*left)
        {
            weight.against.push_back(datum.kind);
        }
    }
    return weight;
}

IdentityWeight WeighIdentity(const WeighedChip& chip, const WeighedRecord& weighed, bool secure)
{
    const RecordContents& record = weighed.contents;
    return WeighIdentityWith(chip.boardData.Of(secure), weighed.boardData.Of(secure),
                             Targetless(record),
                             [&](const BoardDatum& datum) { return LeftByRecord(datum, record); });
}

// What the GPU's ECID says of a record's board: nothing where either the
// record or the GPU has none.
enum class EcidEvidence
{
    None,
    Same,
    Differs,
};

EcidEvidence WeighEcid(const RecordContents& record, const PartWriting& part)
{
    if (!record.ecid || !part.gpuEcid)
    {
        return EcidEvidence::None;
    }
    return *record.ecid == *part.gpuEcid ? EcidEvidence::Same : EcidEvidence::Differs;
}

bool BitsExplain(std::span<const uint8_t> chip, const RecordContents& record,
                 const PartWriting& part)
{
    return RecordExplainsChip(chip, record.before, record.after, part.type,
                              part.throughMicrocontroller, record.targetRecorded,
                              record.changedOnlyItsFirmware);
}

// Whether the chip may be the record's board: neither the GPU nor the
// board's data on the chip speak against it, and a stopped write of the
// record can have left the chip so (for a record without a target, whose
// write's bits cannot be weighed: the chip shows the board's data).
bool MayBeItsBoard(std::span<const uint8_t> chip, const RecordContents& record,
                   const PartWriting& part, const IdentityWeight& weight)
{
    if (WeighEcid(record, part) == EcidEvidence::Differs)
    {
        return false;
    }
    if (!weight.against.empty())
    {
        return false;
    }
    if (Targetless(record))
    {
        return weight.forBoard || WeighEcid(record, part) == EcidEvidence::Same;
    }
    return BitsExplain(chip, record, part);
}

bool MayBeItsBoard(const WeighedChip& chip, const WeighedRecord& record, const PartWriting& part)
{
    return MayBeItsBoard(chip.content, record.contents, part,
                         WeighIdentity(chip, record, part.throughMicrocontroller));
}

// The first of the other slots' records that a verdict names.
std::optional<OtherSlotContents> FirstOther(const OtherSlots& others,
                                            const std::function<bool(const OtherSlotContents&)>& names)
{
    std::optional<OtherSlotContents> found;
    others.Visit(
        [&](const OtherSlotContents& other)
        {
            if (!names(other))
            {
                return true;
            }
            // Only the name and slot outlive the visit: the contents are the
            // visitor's, dropped when it moves on.
            found = OtherSlotContents{other.name, {}, other.address, other.keptFile};
            return false;
        });
    return found;
}

// The chip holds the record's board content or its target whole: the
// board's data are on it. So it does where each erase block holds that block
// of the one or of the other and the chip shows the board's data: two boards
// given the same package's data differ only where a write re-dated the
// Varnex store, and a board whose store was re-dated reads, block by block,
// as the other's write being undone, yet holds a firmware whole. A stop
// leaves a block on its way (erased, partly programmed) where that is not so.
bool HoldsAContentWhole(std::span<const uint8_t> chip, const RecordContents& record,
                        const PartWriting& part, const IdentityWeight& weight)
{
    if (Same(chip, record.board) || (!record.after.empty() && Same(chip, record.after)))
    {
        return true;
    }
    const size_t unit = WriteUnitOf(part.type);
    if (record.after.size() != chip.size() || record.board.size() != chip.size() || unit == 0)
    {
        return false;
    }
    for (size_t start = 0; start < chip.size(); start += unit)
    {
        const size_t length = std::min(unit, chip.size() - start);
        const std::span<const uint8_t> block = chip.subspan(start, length);
        if (!Same(block, record.board.subspan(start, length)) &&
            !Same(block, record.after.subspan(start, length)))
        {
            return false;
        }
    }
    return weight.forBoard && weight.against.empty();
}

// The chip is not the record's board. Where another slot's record may be
// the chip's (its GPU's ECID, or a stop of it explains the chip and nothing
// on the chip speaks against it), the two cards were swapped.
RecordMatch AnotherBoard(const WeighedChip& chip, const OtherSlots& others, const PartWriting& part,
                         const std::string& reason)
{
    const std::optional<OtherSlotContents> swapped = FirstOther(
        others,
        [&](const OtherSlotContents& other)
        {
            const EcidEvidence ecid = WeighEcid(other.contents, part);
            return ecid == EcidEvidence::Same ||
                   (ecid == EcidEvidence::None && !chip.erasedWhole &&
                    MayBeItsBoard(chip, WeighedRecord(other.contents), part));
        });
    if (swapped)
    {
        return {RecordVerdict::AnotherBoard,
                reason + "; it is the card of the update record " + swapped->name +
                    " of another slot",
                swapped->name, swapped->address,
                "Put each card back in the slot of its own record and run the update there"};
    }
    return {RecordVerdict::AnotherBoard, reason, "", "", PutTheBoardBackStep(SlotOf(part))};
}

// Where nothing but the bits, which any card's may match, stands for the
// record's board: a chip erased whole (a blank card reads as the board's own
// stop after an erase), or a secure adapter's record that keeps no ECID.
bool TakenOnNoEvidence(const WeighedChip& chip, const RecordContents& record,
                       const PartWriting& part)
{
    return chip.erasedWhole ||
           (part.throughMicrocontroller && WeighEcid(record, part) == EcidEvidence::None);
}

// A secure adapter's chip that shows no board's data, under a record that
// keeps no ECID of its GPU: the microcontroller writes every board's signed
// image alike, so a stop of any board of the model reads so.
bool SecureStopWithoutData(const RecordContents& record, const PartWriting& part,
                           const IdentityWeight& weight)
{
    return part.throughMicrocontroller && WeighEcid(record, part) == EcidEvidence::None &&
           !weight.forBoard;
}

// What the chip shows of the record's board, as the texts name it, where
// only the user tells the card from that board.
HeldWholeShows WhatTheChipShows(const WeighedChip& chip, const WeighedRecord& weighed,
                                const PartWriting& part)
{
    const RecordContents& record = weighed.contents;
    const IdentityWeight weight = WeighIdentity(chip, weighed, part.throughMicrocontroller);
    if (!Targetless(record))
    {
        return SecureStopWithoutData(record, part, weight) ? HeldWholeShows::StopWithoutData
                                                           : HeldWholeShows::Firmware;
    }
    return weight.forBoard ? HeldWholeShows::BoardData : HeldWholeShows::NoData;
}

// A chip that holds neither the board's firmware nor the record's target
// whole, where the record names its target: whatever board it is, it holds
// what a stop between two erase units leaves, and no firmware.
bool SplitBetweenFirmwares(std::span<const uint8_t> chip, const RecordContents& record)
{
    return !Targetless(record) && !Same(chip, record.board) && !Same(chip, record.after);
}

// A record kept for its board is finished only on evidence that decides
// alone: the GPU its write began on, or a chip its stop left half-written.
// A firmware of it held whole with that board's data is that board or a
// board given the same data: nothing tells.
constexpr const char* kStopsOfTwoRecords =
    "a stop of that record's write explains its EEPROM, and so does a stop of another record's "
    "write: nothing tells which record's board it is";

// Another record may stand for the card, and nothing on it tells: the user
// is asked. For another slot's record, the step says where either answer
// leads; a kept record is asked about where the card is.
RecordMatch NothingTellsWhichCard(const std::string& reason, const OtherSlotContents& named,
                                  const PartWriting& part)
{
    RecordMatch match{RecordVerdict::CannotTell, reason, named.name, named.address, ""};
    if (named.keptFile.empty())
    {
        match.step =
            MovedOrNotStepForRecordSlot(SlotOf(part), {named.address, SlotOf(part).options});
    }
    match.keptFile = named.keptFile;
    return match;
}

RecordMatch MatchKeptRecord(CardEvidence evidence, const OtherSlotContents& kept,
                            HeldWholeShows shows)
{
    if (evidence == CardEvidence::SameGpu || evidence == CardEvidence::HalfWritten)
    {
        RecordMatch match{RecordVerdict::KeptRecordsCard, "", kept.name, kept.address, ""};
        match.keptFile = kept.keptFile;
        return match;
    }
    RecordMatch match{RecordVerdict::CannotTell,
                      ShowsTheRecordsBoard("the update record " + kept.name, shows) +
                          ", and nothing tells whether it is that record's board or " +
                          AnotherCardThatShowsIt(shows),
                      kept.name, kept.address, ""};
    match.keptFile = kept.keptFile;
    return match;
}

// A slot without a record of its own: a card moved here from a slot whose
// update did not finish brings that update's chip, while the record, which
// holds the board's data, stays with the slot. A chip erased whole (the
// user's own erase) is this slot's to write, unless its GPU is the record's:
// the card is that slot's, whatever its chip holds. A chip that holds a
// firmware of the record whole and shows that board's data may be that
// slot's card moved before its write changed anything, or a board given the
// same data: nothing tells, and a write here would leave the record's board,
// moved back, under a record that no longer explains it. The other records
// are met once each, in one pass: the strongest evidence names the record
// (the first record of that strength).
// What the other records' weighing against a card outside their slots found:
// the record that stands for the chip most strongly, and what else tells.
struct StrongestOtherRecord
{
    CardEvidence strongest = CardEvidence::None;
    std::optional<OtherSlotContents> named;
    HeldWholeShows namedShows = HeldWholeShows::Firmware;
    bool namedSplit = false;
    // A blank card is offered each record whose stop explains an erased chip
    // where only the user can tell it from that board's card: a kept record,
    // and on a secure adapter another slot's record that keeps no ECID (the
    // microcontroller erases ahead of its write whatever it covers, so that
    // board's card, moved here, may read so).
    std::optional<OtherSlotContents> recordOfABlankCard;
    // Two records whose stops each explain the chip: nothing tells which
    // record's board the card is (boards alike but for bits a cut erase
    // sets, stopped under packages that write the same).
    bool stopsOfTwoRecords = false;
};

// The same weighing as the meeting of the machine's records and cards, for a
// card outside each record's own slot: that slot's GPU (its card, whatever
// the chip holds), a stop of it that explains the chip half-written (its
// card, moved), a firmware of it held whole with that board's data (its card
// or a board given the same data: nothing tells).
StrongestOtherRecord WeighOtherRecords(const WeighedChip& chip, const OtherSlots& others,
                                       const PartWriting& part)
{
    StrongestOtherRecord found;
    others.Visit(
        [&](const OtherSlotContents& other)
        {
            if (chip.erasedWhole && !found.recordOfABlankCard &&
                (!other.keptFile.empty() || part.throughMicrocontroller) &&
                WeighEcid(other.contents, part) == EcidEvidence::None &&
                BitsExplain(chip.content, other.contents, part))
            {
                found.recordOfABlankCard =
                    OtherSlotContents{other.name, {}, other.address, other.keptFile};
            }
            const WeighedRecord record(other.contents);
            const CardEvidence evidence = WeighCardForRecord(chip, record, part, false);
            found.stopsOfTwoRecords =
                found.stopsOfTwoRecords ||
                (evidence == found.strongest && evidence == CardEvidence::HalfWritten);
            if (evidence > found.strongest)
            {
                found.stopsOfTwoRecords = false;
                found.strongest = evidence;
                found.named = OtherSlotContents{other.name, {}, other.address, other.keptFile};
                found.namedShows = WhatTheChipShows(chip, record, part);
                found.namedSplit = evidence == CardEvidence::HeldWhole &&
                                   SplitBetweenFirmwares(chip.content, other.contents);
            }
            return found.strongest != CardEvidence::SameGpu;
        });
    return found;
}

RecordMatch MatchMovedCard(const WeighedChip& chip, const OtherSlots& others,
                           const PartWriting& part)
{
    StrongestOtherRecord found = WeighOtherRecords(chip, others, part);
    if (found.stopsOfTwoRecords)
    {
        return NothingTellsWhichCard(kStopsOfTwoRecords, *found.named, part);
    }
    if (found.named && !found.named->keptFile.empty())
    {
        return MatchKeptRecord(found.strongest, *found.named, found.namedShows);
    }
    if (found.strongest == CardEvidence::None && found.recordOfABlankCard)
    {
        if (!found.recordOfABlankCard->keptFile.empty())
        {
            return MatchKeptRecord(CardEvidence::HeldWhole, *found.recordOfABlankCard,
                                   HeldWholeShows::Firmware);
        }
        found.named = found.recordOfABlankCard;
        found.strongest = CardEvidence::HeldWhole;
        found.namedShows = HeldWholeShows::ErasedWithoutEcid;
    }
    switch (found.strongest)
    {
    case CardEvidence::SameGpu:
    case CardEvidence::HalfWritten:
        return {RecordVerdict::AnotherSlotsStop, kCardMovedHere, found.named->name,
                found.named->address, ""};
    case CardEvidence::HeldWhole:
    {
        RecordMatch match = NothingTellsWhichCard(
            ShowsTheRecordsBoard("that record", found.namedShows) +
                ", and nothing tells whether it is that slot's card, moved here, or " +
                AnotherCardThatShowsIt(found.namedShows),
            *found.named, part);
        match.splitBetweenFirmwares = found.namedSplit;
        return match;
    }
    case CardEvidence::None:
        break;
    }
    return {};
}
} // namespace

RecordMatch CardMovedFromItsRecordsSlot(const RecordMatch& heldWhole)
{
    return {RecordVerdict::AnotherSlotsStop, kCardMovedHere, heldWhole.otherRecord,
            heldWhole.otherAddress, ""};
}

std::optional<std::string> BoardSerialOf(std::span<const uint8_t> content, bool secure)
{
    for (const BoardDatum& datum : BoardDataOf(content, secure))
    {
        if (datum.kind == BoardDatumKind::VarnexSerial)
        {
            return ShownText(std::string(datum.value.begin(), datum.value.end()));
        }
    }
    return std::nullopt;
}

OtherSlots OtherSlotsOf(std::span<const OtherSlotContents> held)
{
    return OtherSlots(
        [held](const OtherSlots::Each& each)
        {
            for (const OtherSlotContents& other : held)
            {
                if (!each(other))
                {
                    return;
                }
            }
        });
}

namespace
{
// Another slot's record that stands for the chip as strongly as the slot's
// own record does, where no GPU decides: two boards given the same data and
// stopped alike read so, and a run that met no other card (romvise on one
// slot) sees only this one. Where the run met them all, the records it
// placed elsewhere are not among `others`.
std::optional<OtherSlotContents> TwinsRecord(const WeighedChip& chip, const WeighedRecord& own,
                                             const OtherSlots& others, const PartWriting& part)
{
    if (WeighEcid(own.contents, part) != EcidEvidence::None)
    {
        return std::nullopt;
    }
    const CardEvidence ownEvidence = WeighCardForRecord(chip, own, part, true);
    if (ownEvidence == CardEvidence::None)
    {
        return std::nullopt;
    }
    return FirstOther(others,
                      [&](const OtherSlotContents& other)
                      {
                          return other.keptFile.empty() &&
                                 WeighEcid(other.contents, part) == EcidEvidence::None &&
                                 WeighCardForRecord(chip, WeighedRecord(other.contents), part,
                                                    false) == ownEvidence;
                      });
}

// The slot's own record weighed against its chip and the other slots'
// records, as if this slot were all the run could see.
RecordMatch MatchOwnRecord(const WeighedChip& chip, const RecordContents* own,
                           const OtherSlots& others, const PartWriting& part)
{
    const EcidEvidence ecid = WeighEcid(*own, part);
    if (ecid != EcidEvidence::Differs && Same(chip.content, own->board))
    {
        return {RecordVerdict::Unchanged, "", "", "", ""};
    }
    const WeighedRecord ownWeighed(*own);
    const IdentityWeight weight = WeighIdentity(chip, ownWeighed, part.throughMicrocontroller);
    if (!weight.against.empty())
    {
        return AnotherBoard(chip, others, part,
                            "it belongs to another board (the EEPROM's " +
                                DifferingDataPhrase(weight.against) + ")");
    }
    if (ecid == EcidEvidence::Differs)
    {
        return AnotherBoard(chip, others, part, kAnotherGpu);
    }
    // The board's own evidence: its data on the chip, or its GPU.
    const bool boardsOwn = weight.forBoard || ecid == EcidEvidence::Same;
    if (Targetless(*own) && !boardsOwn)
    {
        return {RecordVerdict::CannotTell, kTargetlessUnweighed, "", "",
                AskedByARunOfThisAdapterAlone(SlotOf(part))};
    }
    if (!BitsExplain(chip.content, *own, part))
    {
        if (boardsOwn)
        {
            return {RecordVerdict::OwnUnexplained, kReadsBackOtherwise, "", "",
                    SaveOrSetAsideStep(SlotOf(part))};
        }
        return AnotherBoard(chip, others, part, kRecordDoesNotMatch);
    }
    if (!boardsOwn)
    {
        // A chip erased whole is never another slot's card on the bits alone:
        // any blank card reads so.
        const std::optional<OtherSlotContents> other =
            FirstOther(others,
                       [&](const OtherSlotContents& candidate)
                       {
                           return WeighEcid(candidate.contents, part) == EcidEvidence::Same ||
                                  (!chip.erasedWhole &&
                                   MayBeItsBoard(chip, WeighedRecord(candidate.contents), part));
                       });
        if (other)
        {
            return {RecordVerdict::CannotTell,
                    "the update record " + other->name +
                        " of another slot explains this display adapter's EEPROM as well, and "
                        "nothing on the EEPROM tells which of the two boards it is",
                    other->name, other->address,
                    MovedOrNotStep("If this card was moved here from the slot of that record, put "
                                   "it back there and run the update there",
                                   SlotOf(part))};
        }
    }
    if (const std::optional<OtherSlotContents> twin = TwinsRecord(chip, ownWeighed, others, part))
    {
        return {RecordVerdict::CannotTell,
                "the update record " + twin->name +
                    " of another slot stands for this display adapter's EEPROM as well as this "
                    "slot's record does (a board given the same data, stopped alike), and nothing "
                    "on the EEPROM tells which of the two boards it is",
                twin->name, twin->address, AskedByARunOfThisAdapterAlone(SlotOf(part))};
    }
    if (!boardsOwn && TakenOnNoEvidence(chip, *own, part))
    {
        return {RecordVerdict::ExplainedWithoutEvidence, "", "", "", ""};
    }
    return {RecordVerdict::Explained, "", "", "", ""};
}

// The meeting found this slot's record's card in another slot: the record
// waits for it there, whatever this chip holds, and the card in this slot is
// updated meanwhile only with the record set aside.
RecordMatch RecordsCardElsewhere(const RecordMatch& alone, const std::string& cardAt,
                                 const PartWriting& part)
{
    const std::string where = "its card is in the slot at " + cardAt;
    if (alone.verdict == RecordVerdict::AnotherBoard)
    {
        RecordMatch match = alone;
        match.reason += "; " + where;
        return match;
    }
    return {RecordVerdict::AnotherBoard, where, "", "", PutTheBoardBackStep(SlotOf(part))};
}
} // namespace

RecordMatch MatchRecordToChip(std::span<const uint8_t> chip, const RecordContents* own,
                              const OtherSlots& others, const PartWriting& part)
{
    const WeighedChip weighed(chip);
    if (own == nullptr)
    {
        return MatchMovedCard(weighed, others, part);
    }
    const RecordMatch alone = MatchOwnRecord(weighed, own, others, part);
    if (part.ownRecordsCardAt && *part.ownRecordsCardAt != part.address)
    {
        return RecordsCardElsewhere(alone, *part.ownRecordsCardAt, part);
    }
    return alone;
}

const std::vector<BoardDatum>& CBoardDataOnce::Of(bool secure) const
{
    std::optional<std::vector<BoardDatum>>& found = m_found[secure ? 1 : 0];
    if (!found)
    {
        found = BoardDataOf(m_content, secure);
    }
    return *found;
}

WeighedChip::WeighedChip(std::span<const uint8_t> chip)
    : content(chip), erasedWhole(ErasedWhole(chip)), boardData(chip)
{
}

CRecordSummary::CRecordSummary(const RecordContents& record, bool secure, std::string identity)
    : m_identity(std::move(identity)), m_size(record.board.size()), m_secure(secure),
      m_targetless(Targetless(record)), m_ecid(record.ecid),
      m_boardData(BoardDataOf(record.board, secure))
{
    // The places a chip's data are weighed at: where the board's data lie (a
    // chip of its model shows its own there), each content's bytes kept.
    const std::span<const uint8_t> contents[] = {record.before, record.after, record.board};
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const BoardDatum& datum : m_boardData)
    {
        for (const BoardDatumPlace& place : datum.places)
        {
            ranges.emplace_back(place.offset, place.bytes.size());
        }
    }
    std::sort(ranges.begin(), ranges.end());
    ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
    for (const auto& [offset, length] : ranges)
    {
        HeldBytes held{offset, length, {}};
        // Only whether some content holds a datum's bytes is asked: bytes two
        // contents hold alike are kept once.
        for (const std::span<const uint8_t> content : contents)
        {
            if (!RangeFits(offset, length, content.size()))
            {
                continue;
            }
            const auto at = content.subspan(static_cast<size_t>(offset), static_cast<size_t>(length));
            if (std::none_of(held.contents.begin(), held.contents.end(),
                             [&](const std::vector<uint8_t>& kept) { return Same(kept, at); }))
            {
                held.contents.emplace_back(at.begin(), at.end());
            }
        }
        m_held.push_back(std::move(held));
    }
    // Of the board's own data only their kinds and values are weighed.
    for (BoardDatum& datum : m_boardData)
    {
        datum.places.clear();
        datum.places.shrink_to_fit();
    }
}

std::optional<bool> CRecordSummary::LeftByRecord(const BoardDatum& datum) const
{
    for (const BoardDatumPlace& place : datum.places)
    {
        const auto held = std::find_if(
            m_held.begin(), m_held.end(),
            [&](const HeldBytes& range)
            {
                return range.offset <= place.offset &&
                       place.offset + place.bytes.size() <= range.offset + range.length;
            });
        if (held == m_held.end())
        {
            return std::nullopt;
        }
        const size_t from = static_cast<size_t>(place.offset - held->offset);
        const bool anyHolds = !place.bytes.empty() &&
                              std::any_of(held->contents.begin(), held->contents.end(),
                                          [&](const std::vector<uint8_t>& content)
                                          {
                                              return std::equal(place.bytes.begin(),
                                                                place.bytes.end(),
                                                                content.begin() +
                                                                    static_cast<std::ptrdiff_t>(from));
                                          });
        if (!anyHolds)
        {
            return false;
        }
    }
    return true;
}

bool CRecordSummary::StandsForNothingOn(const WeighedChip& chip, const PartWriting& part) const
{
    // The same questions as the whole record's weighing (WeighCardForRecord,
    // MayBeItsBoard and the other slots' records a verdict names), asked of
    // what the summary holds.
    if (m_ecid && part.gpuEcid)
    {
        return *m_ecid != *part.gpuEcid;
    }
    // A chip that holds the board's content whole shows its data alone, and
    // none of them is against it.
    if (chip.erasedWhole || chip.content.size() != m_size || part.throughMicrocontroller != m_secure)
    {
        return false;
    }
    // One datum that no content of the record holds at its place is
    // against the record's board, whatever the data it cannot tell of.
    return !WeighIdentityWith(chip.boardData.Of(m_secure), m_boardData, m_targetless,
                              [&](const BoardDatum& datum) { return LeftByRecord(datum); })
                .against.empty();
}

namespace
{
// The most contents a summary keeps bytes of at one range: before, target
// and board.
constexpr uint32_t kMostHeldContents = 3;

void AppendLE32(std::vector<uint8_t>& out, uint64_t value)
{
    for (int i = 0; i < 4; ++i)
    {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// Reads an encoded summary's fields in turn, each checked against what is
// left: a field that does not fit fails the reader, and every later read.
class CSummaryFields
{
public:
    explicit CSummaryFields(std::span<const uint8_t> bytes) : m_left(bytes) {}

    bool Failed() const { return m_failed; }
    bool AllRead() const { return !m_failed && m_left.empty(); }

    std::span<const uint8_t> Bytes(uint64_t length)
    {
        if (m_failed || length > m_left.size())
        {
            m_failed = true;
            return {};
        }
        const std::span<const uint8_t> taken = m_left.first(static_cast<size_t>(length));
        m_left = m_left.subspan(static_cast<size_t>(length));
        return taken;
    }
    uint32_t Number()
    {
        const std::span<const uint8_t> bytes = Bytes(4);
        return m_failed ? 0 : LoadLE32(bytes.data());
    }
    // A flag of one byte, 0 or 1.
    bool Flag()
    {
        const std::span<const uint8_t> byte = Bytes(1);
        if (!m_failed && byte[0] > 1)
        {
            m_failed = true;
        }
        return !m_failed && byte[0] == 1;
    }
    // A count of items, each at least `leastItem` bytes long, that what is
    // left can hold.
    uint32_t Count(uint64_t leastItem)
    {
        const uint32_t count = Number();
        if (!m_failed && uint64_t{count} * leastItem > m_left.size())
        {
            m_failed = true;
        }
        return m_failed ? 0 : count;
    }
    void Fail() { m_failed = true; }

private:
    std::span<const uint8_t> m_left;
    bool m_failed = false;
};
} // namespace

std::vector<uint8_t> CRecordSummary::Encoded() const
{
    std::vector<uint8_t> out;
    AppendLE32(out, m_size);
    out.push_back(m_secure ? 1 : 0);
    out.push_back(m_targetless ? 1 : 0);
    out.push_back(m_ecid ? 1 : 0);
    if (m_ecid)
    {
        out.insert(out.end(), m_ecid->begin(), m_ecid->end());
    }
    AppendLE32(out, m_boardData.size());
    for (const BoardDatum& datum : m_boardData)
    {
        AppendLE32(out, static_cast<uint32_t>(datum.kind));
        AppendLE32(out, datum.value.size());
        out.insert(out.end(), datum.value.begin(), datum.value.end());
    }
    AppendLE32(out, m_held.size());
    for (const HeldBytes& held : m_held)
    {
        AppendLE32(out, held.offset);
        AppendLE32(out, held.length);
        AppendLE32(out, held.contents.size());
        for (const std::vector<uint8_t>& content : held.contents)
        {
            out.insert(out.end(), content.begin(), content.end());
        }
    }
    return out;
}

std::optional<CRecordSummary> CRecordSummary::Decoded(std::span<const uint8_t> bytes,
                                                      std::string identity)
{
    CSummaryFields fields(bytes);
    CRecordSummary summary;
    summary.m_identity = std::move(identity);
    summary.m_size = fields.Number();
    summary.m_secure = fields.Flag();
    summary.m_targetless = fields.Flag();
    if (fields.Flag())
    {
        const std::span<const uint8_t> ecid = fields.Bytes(std::tuple_size_v<GpuEcidHash>);
        if (!fields.Failed())
        {
            summary.m_ecid.emplace();
            std::copy(ecid.begin(), ecid.end(), summary.m_ecid->begin());
        }
    }
    const uint32_t data = fields.Count(8);
    for (uint32_t index = 0; index < data && !fields.Failed(); ++index)
    {
        const uint32_t kind = fields.Number();
        if (kind > static_cast<uint32_t>(BoardDatumKind::ProductNumber))
        {
            fields.Fail();
        }
        const std::span<const uint8_t> value = fields.Bytes(fields.Number());
        summary.m_boardData.push_back(
            {static_cast<BoardDatumKind>(kind), {value.begin(), value.end()}, {}});
    }
    const uint32_t ranges = fields.Count(12);
    for (uint32_t index = 0; index < ranges && !fields.Failed(); ++index)
    {
        HeldBytes held{fields.Number(), fields.Number(), {}};
        const uint32_t contents = fields.Number();
        if (!RangeFits(held.offset, held.length, summary.m_size) || contents > kMostHeldContents)
        {
            fields.Fail();
        }
        for (uint32_t content = 0; content < contents && !fields.Failed(); ++content)
        {
            const std::span<const uint8_t> at = fields.Bytes(held.length);
            held.contents.emplace_back(at.begin(), at.end());
        }
        summary.m_held.push_back(std::move(held));
    }
    if (!fields.AllRead())
    {
        return std::nullopt;
    }
    return summary;
}

CardEvidence WeighCardForRecord(const WeighedChip& weighedChip, const WeighedRecord& weighed,
                                const PartWriting& part, bool recordsOwnSlot)
{
    const std::span<const uint8_t> chip = weighedChip.content;
    const RecordContents& record = weighed.contents;
    switch (WeighEcid(record, part))
    {
    case EcidEvidence::Same:
        return CardEvidence::SameGpu;
    case EcidEvidence::Differs:
        return CardEvidence::None;
    case EcidEvidence::None:
        break;
    }
    if (weighedChip.erasedWhole)
    {
        // The board's own stop after an erase reads so, and so does any blank
        // card: only in the record's own slot does the record stand for it.
        return recordsOwnSlot && BitsExplain(chip, record, part) ? CardEvidence::HalfWritten
                                                                 : CardEvidence::None;
    }
    const IdentityWeight weight = WeighIdentity(weighedChip, weighed, part.throughMicrocontroller);
    const bool unchanged = Same(chip, record.board);
    // A record that names no target and keeps no ECID, over a chip that
    // shows no board's data at all: a stop of its write leaves that where
    // the board's data are written last (a secure part's signed image before
    // its store), and so does any card without data of its own; no bits of
    // a write without a target can be weighed. Only the user tells, as for
    // a chip that shows the board's data.
    if (Targetless(record) && !unchanged && !weight.forBoard && weight.against.empty())
    {
        return CardEvidence::HeldWhole;
    }
    if (!unchanged && !MayBeItsBoard(chip, record, part, weight))
    {
        return CardEvidence::None;
    }
    // A record without a target holds no firmware of the write whole but the
    // one before, and its write's bits cannot be weighed: a chip that shows
    // its board's data over other bits may be its stop or a board given the
    // same data at any firmware, as one that holds a firmware whole may.
    if (Targetless(record) || HoldsAContentWhole(chip, record, part, weight))
    {
        // Elsewhere, a firmware held whole is the record's card only where
        // it shows that board's data: a board given other data holds one too.
        return recordsOwnSlot || weight.forBoard ? CardEvidence::HeldWhole : CardEvidence::None;
    }
    // A card of any board of the model stopped alike reads as such a stop:
    // only the user tells, as for a firmware held whole, and in the record's
    // own slot too.
    if (SecureStopWithoutData(record, part, weight))
    {
        return CardEvidence::HeldWhole;
    }
    return CardEvidence::HalfWritten;
}
