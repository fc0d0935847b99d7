#pragma once
// Whether a chip is an update record's board: one judgement, made here from
// evidence the record vouches for, which every reader and writer of an
// adapter with a record (or of a slot without one, where another slot's
// record may have followed its card) asks.
//
// The evidence, and nothing else:
// - The bits. A stopped write of the record (its content before and its
//   target, in the writer's order) can have left the chip as it is
//   (RecordExplainsChip). That says the chip may be the record's board,
//   never that it is.
// - The board's data (BoardDataOf, the kinds of BoardDataKinds it weighs:
//   the Varnex serial number, the 0x85 block, the IEEE 1394 GUID where an
//   update keeps the board's own, the board settings, the straps). A datum
//   the chip shows counts for the record's board where it equals the board
//   content's byte for byte and its kind is given to one board alone
//   (BoardIdentity::OneBoards), and against it where no
//   content of the record (before, target, board) holds the same bytes at
//   the same place. A datum the chip holds where a content of the record
//   holds those very bytes (a stale 0x85 block behind a new chain, the
//   package's serial the write itself put there) is no evidence either way:
//   a stop left it there. So, for a record that names no target, is a datum
//   of a kind an update may write from its package (the settings under flag
//   0x100, the straps, a GUID the board lacked), whatever package it was.
// - On a secure adapter, the hash of the GPU's ECID, where both the record
//   and the GPU have one: a card is its GPU and its chip, so a different ECID
//   is another board whatever the chip holds (a whole-part erase by the
//   microcontroller leaves two boards' chips byte for byte alike), and an
//   equal one is this board's, which no other slot's record explains as
//   well. For a slot with no record, another slot's record of this GPU's
//   ECID is that slot's card moved here, even erased whole; one of another
//   ECID is never this card's. One without an ECID may be that card erased
//   whole by the microcontroller's erase ahead of its write: only the user
//   tells it from a blank card.
// What a half-written chip's structure seems to say beyond that (a chain
// walked to some block, a store that parses) is never evidence.

#include "eeprom/EEPROMType.h"
#include "flasher/BoardData.h"
#include "flasher/ChipExplanation.h"
#include "flasher/PrintedSteps.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

enum class RecordVerdict
{
    // No record stands for the chip: the slot has none, and no other slot's
    // stopped write explains the chip.
    NoRecord,
    // The chip holds the record's board content whole: the stop came before
    // the write changed anything.
    Unchanged,
    // A stopped write of this board's record left the chip as it is.
    Explained,
    // A stopped write of this board's record can have left the chip, and
    // nothing else says whose the card is: the chip is erased whole, or, on
    // a secure adapter, the record keeps no ECID (an earlier release wrote
    // it) and the chip shows none of the board's data. Only the user can
    // tell: a writing run asks before it writes, and the record settles on
    // a 'y'.
    ExplainedWithoutEvidence,
    // The chip shows this board's data, and bits no stopped write leaves (a
    // part that does not hold what is written to it): the record serves
    // reads of the board's firmware, and no write settles it.
    OwnUnexplained,
    // The slot has no record, and another slot's stopped write explains the
    // chip: its card was moved here.
    AnotherSlotsStop,
    // The slot has no record, and a record kept for its board stands for the
    // card (its GPU, or a stop of it left the chip half-written): the record
    // is finished here, where its card is.
    KeptRecordsCard,
    // The chip is not the record's board: it shows another board's data, or
    // holds what no stopped write of the record leaves.
    AnotherBoard,
    // Another slot's record explains the chip as well, and nothing on the
    // chip tells which board it is. For a slot without a record: the chip
    // holds a firmware another slot's record stands for whole and shows that
    // board's data, so it is that slot's card moved here (the stop came
    // before the write changed anything) or a board given the same data.
    CannotTell,
};

struct RecordMatch
{
    RecordVerdict verdict = RecordVerdict::NoRecord;
    // Why no write may settle the record (short, lower-case, as
    // IUpdateRecords::Refuse takes it); empty when one may.
    std::string reason;
    // The other slot's record a verdict names (AnotherSlotsStop, CannotTell,
    // and AnotherBoard where the cards were swapped).
    std::string otherRecord;
    // That record's slot, as romvise's --pcisegbus takes it.
    std::string otherAddress;
    // What the user does to go on where a write is refused (a sentence);
    // empty where the reason says it.
    std::string step;
    // The kept record KeptRecordsCard names (its file in the state folder).
    std::string keptFile = "";
    // CannotTell over a slot without a record, where the chip holds neither
    // of that record's firmwares whole, each erase unit only the one or the
    // other: what a stop of that record's write leaves between two units.
    // A writing run asks whose card it is; for a read it is no board's
    // firmware, and its chain may lead anywhere.
    bool splitBetweenFirmwares = false;

    // The reason a write's refusal gives: the reason and the way on.
    std::string Refusal() const { return step.empty() ? reason : reason + ". " + step; }
    // Why the record's board content may not be read in place of the chip;
    // empty when it may.
    std::string ReadRefusal() const { return ServesReads() ? std::string() : reason; }

    // A write may settle the record: the chip is this board's, as a stopped
    // write of the record left it.
    bool Settles() const
    {
        return verdict == RecordVerdict::Unchanged || verdict == RecordVerdict::Explained ||
               verdict == RecordVerdict::ExplainedWithoutEvidence;
    }
    // The record's board content may be read in place of the chip: the chip
    // is this board's, even where its bits are not what a stop leaves.
    bool ServesReads() const { return Settles() || verdict == RecordVerdict::OwnUnexplained; }
    // A slot without a record holds what another slot's stopped write left
    // on its card, moved here: nothing of it is saved or shown as this
    // card's firmware.
    bool HoldsAnotherSlotsStop() const
    {
        return verdict == RecordVerdict::AnotherSlotsStop ||
               (verdict == RecordVerdict::CannotTell && splitBetweenFirmwares);
    }
};

// A record another slot holds, its contents sized to this part.
struct OtherSlotContents
{
    std::string name;
    RecordContents contents;
    // The record's slot, as romvise's --pcisegbus takes it ("0:2:0.0"): a way
    // on that settles that record first names a run of that slot alone. For a
    // kept record, the slot its write stopped in.
    std::string address = "S:B:D.F";
    // A kept record's file (IUpdateRecords::VisitKeptRecords); empty for a
    // slot's record.
    std::string keptFile = "";
};

// The records the other slots hold, met one at a time: `Visit` hands each to
// `each` in turn until it returns false, so that a match holds no more than
// one other record at once and reads each no more than once.
class OtherSlots
{
public:
    using Each = std::function<bool(const OtherSlotContents&)>;
    explicit OtherSlots(std::function<void(const Each&)> visit) : m_visit(std::move(visit)) {}

    void Visit(const Each& each) const { m_visit(each); }

private:
    std::function<void(const Each&)> m_visit;
};

// Other slots' records already held (the tests' tables).
OtherSlots OtherSlotsOf(std::span<const OtherSlotContents> held);

// The part the chip was read from, and whether it is written through the
// adapter's microcontroller (whose write order is not known).
struct PartWriting
{
    const CEEPROMType& type;
    bool throughMicrocontroller = false;
    // The hash of the ECID of the GPU the chip is on, where it was read (a
    // secure adapter).
    std::optional<GpuEcidHash> gpuEcid = std::nullopt;
    // Where the adapter sits, as romvise's --pcisegbus takes it ("0:2:0.0"):
    // a way on that moves another slot's record aside names a run of this
    // adapter alone, so that the other slot is never written without it.
    std::string address = "S:B:D.F";
    // Where the meeting of the machine's records and cards (RecordMeeting.h)
    // found the card this slot's record stands for, when that is another
    // slot: the record is then not this card's, whatever its chip holds.
    std::optional<std::string> ownRecordsCardAt = std::nullopt;
    // How romvise's write of this adapter alone does what the run's write
    // does (--nopreserve for a package that replaces the board's settings,
    // say): every step naming such a run carries it.
    WriteOptions romviseOptions = {};
};

// How strongly a chip stands for a record's card, as the meeting of the
// machine's records and cards weighs every card against every record,
// weakest first: a firmware of the record held whole (with that board's data
// where the card is not in the record's own slot; for a record that names no
// target and keeps no ECID, any chip that shows that board's data or none of
// any board's, as no bits of its write can be weighed), a chip a stop of the
// record left half-written (in the record's own slot an erased chip too; a
// chip erased whole elsewhere is nobody's), the GPU the record's write began
// on.
enum class CardEvidence
{
    None,
    HeldWhole,
    HalfWritten,
    SameGpu,
};

// The Varnex serial number a board's firmware holds, where it holds one:
// how the user tells a record's board.
std::optional<std::string> BoardSerialOf(std::span<const uint8_t> content, bool secure);

// The board's data a content shows (BoardDataOf), found when first asked and
// kept: finding them parses the whole content, and one chip is weighed
// against many records, one record against many chips.
class CBoardDataOnce
{
public:
    explicit CBoardDataOnce(std::span<const uint8_t> content) : m_content(content) {}
    const std::vector<BoardDatum>& Of(bool secure) const;

private:
    std::span<const uint8_t> m_content;
    // Found apart for a secure part and another, as BoardDataOf finds them.
    mutable std::array<std::optional<std::vector<BoardDatum>>, 2> m_found;
};

// A chip as records are weighed against it: what the weighing asks of the
// chip alone is found once, however many records it meets. The chip's bytes
// are the caller's and outlive it.
// Every byte of the chip reads erased (0xFF).
bool ErasedWhole(std::span<const uint8_t> chip);

struct WeighedChip
{
    explicit WeighedChip(std::span<const uint8_t> chip);

    std::span<const uint8_t> content;
    bool erasedWhole = false;
    CBoardDataOnce boardData;
};

// A record's contents as chips are weighed against them: the board's data of
// its board content are found once, however many chips it meets. The
// contents are the caller's and outlive it.
struct WeighedRecord
{
    explicit WeighedRecord(const RecordContents& record) : contents(record), boardData(record.board)
    {
    }

    RecordContents contents;
    CBoardDataOnce boardData;
};

CardEvidence WeighCardForRecord(const WeighedChip& chip, const WeighedRecord& record,
                                const PartWriting& part, bool recordsOwnSlot);

// What a run keeps of a record it weighed, in place of its body: its ECID's
// hash, the board's data of its board content, and the bytes each of its
// contents holds where those data lie.
// That is enough to tell, for the chip of another board of its model, that
// the record has no evidence for it (OtherSlots' records and kept records
// are met a run long by every card), without reading the record again; where
// it is not, the record is read and weighed whole.
class CRecordSummary
{
public:
    // `record` sized to a part of its contents' length, whose board's data
    // are read as a secure part's or not (PartWriting::throughMicrocontroller).
    CRecordSummary(const RecordContents& record, bool secure, std::string identity);

    // What the record is known by (its ID, or its contents' hash): a record
    // read again under the same name with another identity is another record.
    const std::string& Identity() const { return m_identity; }
    // Whether it weighs records against chips of `partSize` bytes, read as a
    // secure part's or not.
    bool Weighs(size_t partSize, bool secure) const
    {
        return m_size == partSize && m_secure == secure;
    }
    // The part size it weighs records against chips of.
    size_t PartSize() const { return m_size; }
    // Whether the record, whole, would weigh as no evidence for the chip and
    // name no board in any of the match's questions (RecordMatch.h): its GPU
    // differs, or the chip shows a datum that is not the board's own and
    // that none of the record's contents holds at its place. False where the
    // summary does not tell (an erased chip, another part size, a datum where
    // the board's content shows none).
    bool StandsForNothingOn(const WeighedChip& chip, const PartWriting& part) const;

    // The summary as a record file carries it (UpdateRecordFiles.h), all but
    // its identity, which the file's header gives; little-endian: the part
    // size (32), whether the part is read as a secure part's, whether the
    // record names no target and whether it keeps an ECID hash (8 each),
    // that hash (32 bytes, where kept), the number of the board's data (32)
    // and each datum's kind (32), its value's length (32) and value, then the
    // number of ranges kept (32) and each range's offset and length (32
    // each), the number of contents' bytes kept at it (32, at most three) and
    // those bytes.
    std::vector<uint8_t> Encoded() const;
    // The summary `bytes` encode (Encoded), known by `identity`; nothing
    // where a field does not fit what the file holds or what a summary may
    // hold.
    static std::optional<CRecordSummary> Decoded(std::span<const uint8_t> bytes,
                                                 std::string identity);

private:
    CRecordSummary() = default;

    // The bytes the contents of the record hold at one range, each once.
    struct HeldBytes
    {
        uint64_t offset = 0;
        uint64_t length = 0;
        std::vector<std::vector<uint8_t>> contents;
    };
    // Whether every place of the datum lies where a content holds those
    // bytes; none where a place lies outside the ranges kept.
    std::optional<bool> LeftByRecord(const BoardDatum& datum) const;

    std::string m_identity;
    size_t m_size = 0;
    bool m_secure = false;
    bool m_targetless = false;
    std::optional<GpuEcidHash> m_ecid;
    std::vector<BoardDatum> m_boardData;
    std::vector<HeldBytes> m_held;
};
inline CardEvidence WeighCardForRecord(std::span<const uint8_t> chip, const RecordContents& record,
                                       const PartWriting& part, bool recordsOwnSlot)
{
    return WeighCardForRecord(WeighedChip(chip), WeighedRecord(record), part, recordsOwnSlot);
}

// The verdict on a card the user says is the board of the other slot's record
// `heldWhole` named: that slot's card, moved here. A slot's record is finished
// in its own slot, so the card goes back there.
RecordMatch CardMovedFromItsRecordsSlot(const RecordMatch& heldWhole);

// The one judgement. `own` is the slot's pending record (nullptr when it has
// none), `others` the records the other slots hold for adapters of this
// model. Every content is the part's whole size; a record of the first
// format names no target (`after` empty), and then only the board's data and
// the bits toward its content before weigh.
RecordMatch MatchRecordToChip(std::span<const uint8_t> chip, const RecordContents* own,
                              const OtherSlots& others, const PartWriting& part);
inline RecordMatch MatchRecordToChip(std::span<const uint8_t> chip, const RecordContents* own,
                                     std::span<const OtherSlotContents> others,
                                     const PartWriting& part)
{
    return MatchRecordToChip(chip, own, OtherSlotsOf(others), part);
}
