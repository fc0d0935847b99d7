#pragma once
// The meeting of a machine's update records and cards: a record stands for
// one board, and its card may sit in any slot (cards are moved, swapped and
// rotated while a record waits), so a run that meets every adapter weighs
// every card it can read against every record before it asks anything, and
// gives each record at most one card and each card at most one record.
//
// The evidence is the match's (WeighCardForRecord, from RecordMatch.h),
// strongest first:
//   1. the GPU's ECID, where the record and the GPU have one, decides;
//   2. a chip a stop of the record left half-written outweighs one that only
//      holds a firmware of the record whole;
//   3. a chip erased whole is never given another slot's record without an
//      ECID that says so.
// A card in the record's own slot counts no more than one elsewhere: a board
// given the same data, or stopped alike, shows the same evidence there. Where
// two records stand for one card, or one record for two cards, at the same
// strength, neither is placed and the slots are tied (TiedWith): nothing
// tells which board is which, so each of those slots asks the user whether
// its card is its record's board, naming the others, and a run that asks
// nothing refuses them (a run that met no other card, romvise on one slot,
// finds such a tie in the slot's own match). A card the run could not read
// (another run holds it, its blocks are locked against reads) is not met; no
// placement rests on it.
//
// The records kept for their boards (IUpdateRecords::VisitKeptRecords) are
// met with the slots' records: a kept record has no slot, so it is named by
// its file (RecordKey) and no card is in its own slot.

#include "common/core/crypto/digitalsignature/Digests.h"
#include "eeprom/EEPROMType.h"
#include "flasher/GpuEcid.h"
#include "flasher/IUpdateRecords.h"
#include "flasher/RecordMatch.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

// One card as the run read it before the meeting.
struct CardSighting
{
    // The slot, as romvise's --pcisegbus takes it ("0:2:0.0").
    std::string address;
    // The part's whole content, as the chip holds it (not a record's).
    std::vector<uint8_t> chip;
    CEEPROMType type;
    bool throughMicrocontroller = false;
    std::optional<GpuEcidHash> gpuEcid = std::nullopt;
};

// The record a meeting placed on a card.
struct PlacedRecord
{
    std::string name;
    // The record's slot; for a kept record, the slot its write stopped in.
    std::string address;
    // A kept record's file; empty for a slot's record, which is finished in
    // its own slot, while a kept record is finished where its card is.
    std::string keptFile = "";
};

// How the meeting names a record: a slot's record by its slot, a kept
// record by its file.
std::string RecordKey(const SlotRecord& record);

class CRecordMeeting
{
public:
    // Hands each record of the cards' kind to `each` in turn, read when its
    // turn comes (IUpdateRecords::VisitRecordsOfKind, then
    // IUpdateRecords::VisitKeptRecords).
    using RecordVisit = std::function<void(const std::function<bool(const SlotRecord&)>& each)>;

    // The run's weighing summary of a record, its contents viewed at a part
    // of their size, whose board's data are read as a secure part's or not;
    // nullptr where the run keeps none.
    using SummaryOf = std::function<const CRecordSummary*(
        const SlotRecord& record, const RecordContents& sized, bool secure)>;

    // Meets the cards of one kind with that kind's records; a machine of
    // several kinds is met a kind at a time. Each record is read once; with
    // `summaryOf`, a record is weighed whole only against the cards its
    // summary does not tell it stands for nothing on.
    void Meet(std::span<const CardSighting> cards, const RecordVisit& records,
              const SummaryOf& summaryOf = nullptr);

    // The record `recordKey` was met, unread, with no evidence that it
    // stands for any of the cards (its summary told so).
    void MetWithoutEvidence(const std::string& recordKey) { m_recordsMet.insert(recordKey); }

    // The slot whose card the record `recordKey` (RecordKey) stands for.
    std::optional<std::string> CardOfRecord(const std::string& recordKey) const;
    // The record placed on the card in `cardSlot`.
    std::optional<PlacedRecord> RecordOnCard(const std::string& cardSlot) const;
    // Another slot's record a stop of which explains the card in `cardSlot`
    // as strongly as some other card or record: the meeting tied them, and
    // placed it nowhere.
    std::optional<PlacedRecord> StopTiedOnCard(const std::string& cardSlot) const;
    // Whether the record `recordKey` may stand for the card in `cardSlot`:
    // some evidence says so, and the record is not placed on a card
    // elsewhere while this card holds only a firmware of it whole (a board
    // given the same data) or has a record placed on it. A card the meeting
    // did not read: any record may.
    bool MayStandFor(const std::string& recordKey, const std::string& cardSlot) const;
    // The other slots a tie of the meeting binds the slot `slot` to (its card
    // or its record met another slot's at the same strength); none where
    // the evidence decided.
    std::set<std::string> TiedWith(const std::string& slot) const;
    // Whether the record `recordKey` and the card in `cardSlot` met in a tie:
    // the record was placed nowhere, and the card is asked about it.
    // Whether the meeting read the card in `cardSlot` holding `chip`.
    bool MetHolding(const std::string& cardSlot, std::span<const uint8_t> chip) const;
    // Whether the meeting weighed the record `recordKey` against the card in
    // `cardSlot` and found no evidence that the record stands for it: a
    // match of the chip it met need not read the record again.
    bool FoundNothingFor(const std::string& recordKey, const std::string& cardSlot) const;
    bool TiedOn(const std::string& recordKey, const std::string& cardSlot) const
    {
        return m_tiedPairs.contains({recordKey, cardSlot});
    }

private:
    struct Pair
    {
        std::string recordKey;
        PlacedRecord record;
        std::string cardSlot;
        CardEvidence evidence = CardEvidence::None;
        bool ownSlot = false;
    };
    void Place(std::vector<Pair> pairs);
    void Tie(const Pair& pair, const std::vector<const Pair*>& open);

    std::set<std::string> m_cardsMet;
    // The SHA-256 of each met card's chip as the meeting read it, by slot.
    std::map<std::string, std::array<uint8_t, kSha256Size>> m_chipsMet;
    std::set<std::string> m_recordsMet;
    std::vector<Pair> m_pairs;
    // Record key to card slot, and card slot to the record placed there.
    std::map<std::string, std::string> m_cardOfRecord;
    std::map<std::string, PlacedRecord> m_recordOnCard;
    // Slot to the other slots a tie binds it to.
    std::map<std::string, std::set<std::string>> m_ties;
    // The pairs of a tie, as record key and card slot.
    std::set<std::pair<std::string, std::string>> m_tiedPairs;
};

// A record's contents sized to a part of `partSize` bytes, as the match
// reads them (a record of the first format names no target).
struct SizedRecord
{
    std::vector<uint8_t> before;
    std::vector<uint8_t> after;
    std::vector<uint8_t> board;
    // False where `after` is a write's target assumed for a record of the
    // first format (the adapter session's settling).
    bool targetRecorded = true;
    std::optional<GpuEcidHash> ecid = std::nullopt;
    // The record is marked WriteProgress::ChangingItsFirmware.
    bool changedOnlyItsFirmware = false;

    // The same contents as the match reads them.
    RecordContents Viewed() const
    {
        return {before, after, board, targetRecorded, ecid, changedOnlyItsFirmware};
    }
};
SizedRecord SizeRecordToPart(const UpdateRecord& record, uint32_t partSize);
// The same contents as the match reads them, viewed in the record itself
// where its contents fill the part already, and copied into `padded`, filled
// up with 0xFF, only where they fall short of it: weighing a record against
// a card copies none of its bytes. The views last while the record and
// `padded` do.
RecordContents ViewRecordAtPart(const UpdateRecord& record, uint32_t partSize, SizedRecord& padded);
