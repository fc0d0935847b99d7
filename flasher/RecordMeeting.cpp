// The meeting of a machine's update records and cards (RecordMeeting.h).

#include "flasher/RecordMeeting.h"

#include <algorithm>
#include <tuple>

namespace
{
std::array<uint8_t, kSha256Size> ChipHash(std::span<const uint8_t> chip)
{
    std::array<uint8_t, kSha256Size> digest{};
    Sha256(chip.data(), chip.size(), digest.data());
    return digest;
}

// The first `partSize` bytes of `content`, or all of it copied into `padded`
// and filled up with 0xFF to that size.
std::span<const uint8_t> AtPartSize(const std::vector<uint8_t>& content, uint32_t partSize,
                                    std::vector<uint8_t>& padded)
{
    if (content.size() >= partSize)
    {
        return std::span<const uint8_t>(content).first(partSize);
    }
    padded.assign(content.begin(), content.end());
    padded.resize(partSize, 0xFF);
    return padded;
}
} // namespace

RecordContents ViewRecordAtPart(const UpdateRecord& record, uint32_t partSize, SizedRecord& padded)
{
    RecordContents viewed;
    viewed.before = AtPartSize(record.before, partSize, padded.before);
    viewed.board = AtPartSize(record.BoardContent(), partSize, padded.board);
    if (record.target)
    {
        viewed.after = AtPartSize(*record.target, partSize, padded.after);
    }
    viewed.ecid = record.ecid;
    viewed.changedOnlyItsFirmware = record.progress == WriteProgress::ChangingItsFirmware;
    return viewed;
}

SizedRecord SizeRecordToPart(const UpdateRecord& record, uint32_t partSize)
{
    SizedRecord sized;
    sized.before = record.before;
    sized.board = record.BoardContent();
    sized.ecid = record.ecid;
    sized.changedOnlyItsFirmware = record.progress == WriteProgress::ChangingItsFirmware;
    sized.before.resize(partSize, 0xFF);
    sized.board.resize(partSize, 0xFF);
    if (record.target)
    {
        sized.after = *record.target;
        sized.after.resize(partSize, 0xFF);
    }
    return sized;
}

std::string RecordKey(const SlotRecord& record)
{
    return record.keptFile.empty() ? record.address : record.keptFile;
}

void CRecordMeeting::Meet(std::span<const CardSighting> cards, const RecordVisit& records,
                          const SummaryOf& summaryOf)
{
    for (const CardSighting& card : cards)
    {
        m_cardsMet.insert(card.address);
        m_chipsMet[card.address] = ChipHash(card.chip);
    }
    // What the weighing asks of a chip alone is found once for each card,
    // not once for each record it meets.
    std::vector<WeighedChip> chips;
    chips.reserve(cards.size());
    for (const CardSighting& card : cards)
    {
        chips.emplace_back(card.chip);
    }
    std::vector<Pair> pairs;
    records(
        [&](const SlotRecord& slot)
        {
            m_recordsMet.insert(RecordKey(slot));
            // Viewed at, and its board's data found, once for each part size
            // the cards have.
            std::map<uint32_t, SizedRecord> paddings;
            std::map<uint32_t, WeighedRecord> weighedAt;
            for (size_t index = 0; index < cards.size(); ++index)
            {
                const CardSighting& card = cards[index];
                const uint32_t partSize = card.type.GetSizeInBytes();
                if (slot.record.WrittenForALargerPartThan(partSize))
                {
                    continue;
                }
                auto weighed = weighedAt.find(partSize);
                if (weighed == weighedAt.end())
                {
                    const RecordContents viewed =
                        ViewRecordAtPart(slot.record, partSize, paddings[partSize]);
                    weighed = weighedAt.emplace(partSize, WeighedRecord(viewed)).first;
                }
                const PartWriting part{card.type, card.throughMicrocontroller, card.gpuEcid,
                                       card.address};
                // The summary tells for most cards that the record stands for
                // nothing on them, as its whole weighing would find.
                if (const CRecordSummary* summary =
                        summaryOf ? summaryOf(slot, weighed->second.contents,
                                              card.throughMicrocontroller)
                                  : nullptr;
                    summary && summary->StandsForNothingOn(chips[index], part))
                {
                    continue;
                }
                const bool ownSlot = slot.keptFile.empty() && card.address == slot.address;
                const CardEvidence evidence =
                    WeighCardForRecord(chips[index], weighed->second, part, ownSlot);
                if (evidence != CardEvidence::None)
                {
                    pairs.push_back({RecordKey(slot), {slot.name, slot.address, slot.keptFile},
                                     card.address, evidence, ownSlot});
                }
            }
            return true;
        });
    m_pairs.insert(m_pairs.end(), pairs.begin(), pairs.end());
    Place(std::move(pairs));
}

// The strongest evidence first; at one strength, a record and a card met in
// one pair alone are placed, while a record or a card that two pairs of that
// strength contend for is placed nowhere, is not met at a weaker one, and is
// tied: the slots of that strength's pairs are asked which board is which.
// A card in its record's own slot counts no more than one elsewhere: a board
// given the same data, or one stopped alike, shows the same evidence.
void CRecordMeeting::Place(std::vector<Pair> pairs)
{
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const Pair& a, const Pair& b) { return a.evidence > b.evidence; });
    std::set<std::string> recordsDone;
    std::set<std::string> cardsDone;
    for (auto group = pairs.begin(); group != pairs.end();)
    {
        const auto end = std::find_if(group, pairs.end(), [&](const Pair& pair)
                                      { return pair.evidence != group->evidence; });
        std::vector<const Pair*> open;
        std::map<std::string, int> recordCount;
        std::map<std::string, int> cardCount;
        for (auto pair = group; pair != end; ++pair)
        {
            if (!recordsDone.contains(pair->recordKey) && !cardsDone.contains(pair->cardSlot))
            {
                open.push_back(&*pair);
                ++recordCount[pair->recordKey];
                ++cardCount[pair->cardSlot];
            }
        }
        for (const Pair* pair : open)
        {
            if (recordCount[pair->recordKey] == 1 && cardCount[pair->cardSlot] == 1)
            {
                m_cardOfRecord[pair->recordKey] = pair->cardSlot;
                m_recordOnCard[pair->cardSlot] = pair->record;
            }
            else
            {
                Tie(*pair, open);
            }
            recordsDone.insert(pair->recordKey);
            cardsDone.insert(pair->cardSlot);
        }
        group = end;
    }
}

// Each slot a tied pair touches (its card's, and its record's own slot) is
// tied with the other slots of the pairs that contend with it.
void CRecordMeeting::Tie(const Pair& pair, const std::vector<const Pair*>& open)
{
    m_tiedPairs.insert({pair.recordKey, pair.cardSlot});
    std::set<std::string> slots;
    for (const Pair* other : open)
    {
        if (other->recordKey == pair.recordKey || other->cardSlot == pair.cardSlot)
        {
            slots.insert(other->cardSlot);
            if (other->record.keptFile.empty())
            {
                slots.insert(other->record.address);
            }
        }
    }
    for (const std::string& slot : slots)
    {
        m_ties[slot].insert(slots.begin(), slots.end());
        m_ties[slot].erase(slot);
    }
}

std::set<std::string> CRecordMeeting::TiedWith(const std::string& slot) const
{
    if (const auto found = m_ties.find(slot); found != m_ties.end())
    {
        return found->second;
    }
    return {};
}

std::optional<std::string> CRecordMeeting::CardOfRecord(const std::string& recordKey) const
{
    if (const auto found = m_cardOfRecord.find(recordKey); found != m_cardOfRecord.end())
    {
        return found->second;
    }
    return std::nullopt;
}

std::optional<PlacedRecord> CRecordMeeting::RecordOnCard(const std::string& cardSlot) const
{
    if (const auto found = m_recordOnCard.find(cardSlot); found != m_recordOnCard.end())
    {
        return found->second;
    }
    return std::nullopt;
}

std::optional<PlacedRecord> CRecordMeeting::StopTiedOnCard(const std::string& cardSlot) const
{
    for (const Pair& pair : m_pairs)
    {
        if (pair.cardSlot == cardSlot && pair.record.keptFile.empty() &&
            pair.record.address != cardSlot && pair.evidence >= CardEvidence::HalfWritten &&
            TiedOn(pair.recordKey, cardSlot))
        {
            return pair.record;
        }
    }
    return std::nullopt;
}

bool CRecordMeeting::MetHolding(const std::string& cardSlot, std::span<const uint8_t> chip) const
{
    const auto met = m_chipsMet.find(cardSlot);
    return met != m_chipsMet.end() && met->second == ChipHash(chip);
}

bool CRecordMeeting::FoundNothingFor(const std::string& recordKey,
                                     const std::string& cardSlot) const
{
    if (!m_cardsMet.contains(cardSlot) || !m_recordsMet.contains(recordKey))
    {
        return false;
    }
    return std::none_of(m_pairs.begin(), m_pairs.end(), [&](const Pair& pair)
                        { return pair.recordKey == recordKey && pair.cardSlot == cardSlot; });
}

bool CRecordMeeting::MayStandFor(const std::string& recordKey, const std::string& cardSlot) const
{
    if (!m_cardsMet.contains(cardSlot))
    {
        return true;
    }
    const auto pair = std::find_if(m_pairs.begin(), m_pairs.end(), [&](const Pair& met)
                                   { return met.recordKey == recordKey && met.cardSlot == cardSlot; });
    if (pair == m_pairs.end())
    {
        return false;
    }
    // A record placed on another card stands for this one no more where this
    // card has a record of its own placed on it, or only holds a firmware of
    // the record whole; a half-written chip it explains, on a card no record
    // was placed on, stays its for the match to refuse.
    const std::optional<std::string> placed = CardOfRecord(recordKey);
    return !(placed && *placed != cardSlot &&
             (pair->evidence == CardEvidence::HeldWhole || RecordOnCard(cardSlot)));
}
