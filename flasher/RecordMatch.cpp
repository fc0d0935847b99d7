// The one judgement of whether a chip is an update record's board
// (RecordMatch.h).

#include "flasher/RecordMatch.h"

#include "core/Range.h"
#include "flasher/BoardData.h"

#include <algorithm>

namespace
{
constexpr const char* kRecordDoesNotMatch = "it does not match this adapter's EEPROM";
constexpr const char* kReadsBackOtherwise =
    "this adapter's EEPROM shows this board's data, but holds what no stopped update leaves: "
    "it may not read back what is written to it";
constexpr const char* kAnotherGpu = "it belongs to another board (its GPU's ECID differs)";
// The ways on from a refused write, each a step that works when followed.
constexpr const char* kPutTheBoardBack =
    "Put that board's card back in this slot and run the update to finish its update; to update "
    "the card in this slot meanwhile, move the record out of its folder for that run and back after "
    "it";
constexpr const char* kSaveOrSetAside =
    "romvise --save FILE saves the board's firmware from the record; to write this adapter as its "
    "EEPROM holds it now, move the record out of its folder for that run";
constexpr const char* kCardMovedHere =
    "this display adapter's EEPROM holds that slot's unfinished update (its card was moved from "
    "there): put the card back in that slot and run the update there";
constexpr const char* kMovedOrSameData =
    "this display adapter's EEPROM holds a firmware of that record whole, with its board's data, "
    "and nothing tells whether it is that slot's card, moved here, or another board given the "
    "same data";

// The way on where nothing tells which board a chip is: the user knows
// whether the card was moved. A run of this adapter alone with the other
// record set aside never writes that record's slot without it.
std::string MovedOrNotStep(const std::string& ifMoved, const std::string& record,
                           const PartWriting& part)
{
    return ifMoved + "; if not, move the record " + record +
           " out of its folder, run the update of this display adapter alone (romvise "
           "--pcisegbus=" +
           part.address + " FILE), and put the record back";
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

IdentityWeight WeighIdentity(std::span<const uint8_t> chip, const RecordContents& record,
                             bool secure)
{
    const std::vector<BoardDatum> board = BoardDataOf(record.board, secure);
    IdentityWeight weight;
    for (const BoardDatum& datum : BoardDataOf(chip, secure))
    {
        const bool boardsOwn =
            std::any_of(board.begin(), board.end(),
                        [&](const BoardDatum& held)
                        { return held.kind == datum.kind && held.value == datum.value; });
        if (boardsOwn)
        {
            weight.forBoard = weight.forBoard ||
                              BoardDataKindOf(datum.kind).identity == BoardIdentity::OneBoards;
        }
        else if (!LeftByRecord(datum, record))
        {
            weight.against.push_back(datum.kind);
        }
    }
    return weight;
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
                              part.throughMicrocontroller, record.targetRecorded);
}

// Whether the chip may be the record's board: neither the GPU nor the
// board's data on the chip speak against it, and a stopped write of the
// record can have left the chip so.
bool MayBeItsBoard(std::span<const uint8_t> chip, const RecordContents& record,
                   const PartWriting& part)
{
    return WeighEcid(record, part) != EcidEvidence::Differs &&
           WeighIdentity(chip, record, part.throughMicrocontroller).against.empty() &&
           BitsExplain(chip, record, part);
}

// Another slot's record that explains the chip as well as this slot's.
const OtherSlotContents* AlsoExplainedBy(std::span<const uint8_t> chip,
                                         std::span<const OtherSlotContents> others,
                                         const PartWriting& part)
{
    const auto found = std::find_if(others.begin(), others.end(),
                                    [&](const OtherSlotContents& other)
                                    { return MayBeItsBoard(chip, other.contents, part); });
    return found == others.end() ? nullptr : &*found;
}

// The chip holds the record's board content or its target whole: the
// board's data are on it. So it does where each erase block holds that block
// of the one or of the other and the chip shows the board's data: two boards
// given the same package's data differ only where a write re-dated the
// Varnex store, and a board whose store was re-dated reads, block by block,
// as the other's write being undone, yet holds a firmware whole. A stop
// leaves a block on its way (erased, partly programmed) where that is not so.
bool HoldsAContentWhole(std::span<const uint8_t> chip, const RecordContents& record,
                        const PartWriting& part)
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
    const IdentityWeight weight = WeighIdentity(chip, record, part.throughMicrocontroller);
    return weight.forBoard && weight.against.empty();
}

// The chip is not the record's board. Where another slot's record may be
// the chip's (its GPU's ECID, or a stop of it explains the chip and nothing
// on the chip speaks against it), the two cards were swapped.
RecordMatch AnotherBoard(std::span<const uint8_t> chip, std::span<const OtherSlotContents> others,
                         const PartWriting& part, const std::string& reason)
{
    const bool erasedWhole =
        std::all_of(chip.begin(), chip.end(), [](uint8_t byte) { return byte == 0xFF; });
    for (const OtherSlotContents& other : others)
    {
        if (WeighEcid(other.contents, part) == EcidEvidence::Same ||
            (WeighEcid(other.contents, part) == EcidEvidence::None && !erasedWhole &&
             MayBeItsBoard(chip, other.contents, part)))
        {
            return {RecordVerdict::AnotherBoard, reason + "; it is the card of the update record " +
                                                     other.name + " of another slot",
                    other.name,
                    "Put each card back in the slot of its own record and run the update there"};
        }
    }
    return {RecordVerdict::AnotherBoard, reason, "", kPutTheBoardBack};
}

// A slot without a record of its own: a card moved here from a slot whose
// update did not finish brings that update's chip, while the record, which
// holds the board's data, stays with the slot. A chip erased whole (the
// user's own erase) is this slot's to write, unless its GPU is the record's:
// the card is that slot's, whatever its chip holds. A chip that holds a
// firmware of the record whole and shows that board's data may be that
// slot's card moved before its write changed anything, or a board given the
// same data: nothing tells, and a write here would leave the record's board,
// moved back, under a record that no longer explains it.
RecordMatch MatchMovedCard(std::span<const uint8_t> chip, std::span<const OtherSlotContents> others,
                           const PartWriting& part)
{
    const auto movedHere = [](const OtherSlotContents& other) {
        return RecordMatch{RecordVerdict::AnotherSlotsStop, kCardMovedHere, other.name, ""};
    };
    for (const OtherSlotContents& other : others)
    {
        if (WeighEcid(other.contents, part) == EcidEvidence::Same)
        {
            return movedHere(other);
        }
    }
    if (std::all_of(chip.begin(), chip.end(), [](uint8_t byte) { return byte == 0xFF; }))
    {
        return {};
    }
    const OtherSlotContents* heldWhole = nullptr;
    for (const OtherSlotContents& other : others)
    {
        if (!MayBeItsBoard(chip, other.contents, part))
        {
            continue;
        }
        if (!HoldsAContentWhole(chip, other.contents, part))
        {
            return movedHere(other);
        }
        if (heldWhole == nullptr &&
            WeighIdentity(chip, other.contents, part.throughMicrocontroller).forBoard)
        {
            heldWhole = &other;
        }
    }
    if (heldWhole == nullptr)
    {
        return {};
    }
    return {RecordVerdict::CannotTell, kMovedOrSameData, heldWhole->name,
            MovedOrNotStep("If it was moved, put the card back in that slot and run the update there",
                           heldWhole->name, part)};
}
} // namespace

RecordMatch MatchRecordToChip(std::span<const uint8_t> chip, const RecordContents* own,
                              std::span<const OtherSlotContents> others, const PartWriting& part)
{
    if (own == nullptr)
    {
        return MatchMovedCard(chip, others, part);
    }
    const EcidEvidence ecid = WeighEcid(*own, part);
    if (ecid != EcidEvidence::Differs && Same(chip, own->board))
    {
        return {RecordVerdict::Unchanged, "", "", ""};
    }
    const IdentityWeight weight = WeighIdentity(chip, *own, part.throughMicrocontroller);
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
    if (!BitsExplain(chip, *own, part))
    {
        if (weight.forBoard)
        {
            return {RecordVerdict::OwnUnexplained, kReadsBackOtherwise, "", kSaveOrSetAside};
        }
        return AnotherBoard(chip, others, part, kRecordDoesNotMatch);
    }
    if (!weight.forBoard && ecid != EcidEvidence::Same)
    {
        if (const OtherSlotContents* other = AlsoExplainedBy(chip, others, part))
        {
            return {RecordVerdict::CannotTell,
                    "the update record " + other->name +
                        " of another slot explains this display adapter's EEPROM as well, and "
                        "nothing on the EEPROM tells which of the two boards it is",
                    other->name,
                    MovedOrNotStep("If this card was moved here from the slot of that record, put "
                                   "it back there and run the update there",
                                   other->name, part)};
        }
    }
    return {RecordVerdict::Explained, "", "", ""};
}
