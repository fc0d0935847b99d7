// What a stopped write leaves on a part, unit by unit (ChipExplanation.h).

#include "flasher/ChipExplanation.h"

#include "flasher/BoardData.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace
{
// Programming only clears bits and erasing only sets them: a block on its
// way to `wanted` (erased, then partly programmed, or programmed in place
// where `wanted` only clears bits of what it held) has no bit clear that
// `wanted` keeps set, and neither has a block holding `wanted` whose erase
// was cut off (some bits already set, the rest still `wanted`'s).
bool TowardContent(std::span<const uint8_t> block, std::span<const uint8_t> wanted)
{
    for (size_t i = 0; i < block.size(); ++i)
    {
        if ((wanted[i] & static_cast<uint8_t>(~block[i])) != 0)
        {
            return false;
        }
    }
    return true;
}

// A block on its way back to `before` after an undone write: erased, then
// programmed from its start, so it holds `before` up to one byte on its way
// to it, and is erased after that.
bool BackInOrder(std::span<const uint8_t> block, std::span<const uint8_t> before)
{
    const auto differs = std::mismatch(block.begin(), block.end(), before.begin());
    if (differs.first == block.end())
    {
        return true;
    }
    if ((*differs.second & static_cast<uint8_t>(~*differs.first)) != 0)
    {
        return false;
    }
    return std::all_of(differs.first + 1, block.end(), [](uint8_t byte) { return byte == 0xFF; });
}

// A page written in place, in address order: it holds `first` up to some
// byte and `second` from there on (the longest prefix of `first` is as good
// a split as any: where it ends the page already holds `second`).
bool SplitBetween(std::span<const uint8_t> page, std::span<const uint8_t> first,
                  std::span<const uint8_t> second)
{
    const size_t split = static_cast<size_t>(
        std::mismatch(page.begin(), page.end(), first.begin()).first - page.begin());
    return std::equal(page.begin() + static_cast<std::ptrdiff_t>(split), page.end(),
                      second.begin() + static_cast<std::ptrdiff_t>(split));
}

// Whether the chip, the content before and the content after (empty when the
// record names no target) are of one size and `explains` accepts each unit of
// `unitSize` bytes of the chip, given the same unit of the other two (the
// unit of the content after empty when it is).
bool EveryUnitExplained(std::span<const uint8_t> chip, std::span<const uint8_t> before,
                        std::span<const uint8_t> after, uint32_t unitSize,
                        const std::function<bool(std::span<const uint8_t>, std::span<const uint8_t>,
                                                 std::span<const uint8_t>)>& explains)
{
    const bool targetKnown = !after.empty();
    if (chip.size() != before.size() || (targetKnown && chip.size() != after.size()) ||
        unitSize == 0)
    {
        return false;
    }
    for (size_t start = 0; start < chip.size(); start += unitSize)
    {
        const size_t length = std::min<size_t>(unitSize, chip.size() - start);
        if (!explains(chip.subspan(start, length), before.subspan(start, length),
                      targetKnown ? after.subspan(start, length) : std::span<const uint8_t>()))
        {
            return false;
        }
    }
    return true;
}
} // namespace

bool UpdateRecordExplainsChip(std::span<const uint8_t> chip, std::span<const uint8_t> before,
                              std::span<const uint8_t> after, uint32_t blockSize)
{
    return EveryUnitExplained(chip, before, after, blockSize,
                              [](auto block, auto old, auto wanted)
                              {
                                  // The content before, or on its way back to
                                  // it, or on its way to the content after. An
                                  // erase cut off by a power loss leaves its
                                  // bits only moved toward 0xFF, some of them
                                  // still the content before's; content before
                                  // that only clears bits of the content after
                                  // is written back in place, with no erase, so
                                  // that a cut leaves bytes of the content
                                  // after, or on their way down to the content
                                  // before, wherever the write was.
                                  return BackInOrder(block, old) || TowardContent(block, old) ||
                                         (!wanted.empty() && TowardContent(block, wanted));
                              });
}

namespace
{
// The states an erase block can be in, as the host writer's order reads them.
struct BlockStates
{
    bool holdsBefore = false;
    // Erased, programmed toward the content after, or holding it.
    bool towardAfter = false;
    // Partly erased from the content before (or holding it).
    bool partlyErasedBefore = false;
    // On its way back to the content before: erased and programmed from its
    // start, programmed in place toward it, or partly erased from a block on
    // its way to the content after.
    bool wayBack = false;
};

// `skipsKnown`: `after` is the stopped write's own target, so a block that
// held it already was skipped.
BlockStates StatesOf(std::span<const uint8_t> block, std::span<const uint8_t> before,
                     std::span<const uint8_t> after, bool skipsKnown)
{
    BlockStates states;
    states.holdsBefore = std::equal(block.begin(), block.end(), before.begin());
    // A block that holds what the write wants already is skipped by the
    // write and by its undo alike: nothing but the content before is ever
    // there (an erased one there is no stop's of this record).
    if (skipsKnown && std::equal(before.begin(), before.end(), after.begin()))
    {
        states.towardAfter = states.partlyErasedBefore = states.wayBack = states.holdsBefore;
        return states;
    }
    states.towardAfter = TowardContent(block, after);
    states.partlyErasedBefore = TowardContent(block, before);
    states.wayBack = BackInOrder(block, before) || states.partlyErasedBefore || states.towardAfter;
    return states;
}

bool ExplainedInOrder(std::span<const uint8_t> chip, std::span<const uint8_t> before,
                      std::span<const uint8_t> after, uint32_t blockSize, bool skipsKnown)
{
    if (after.empty())
    {
        return UpdateRecordExplainsChip(chip, before, after, blockSize);
    }
    if (chip.size() != before.size() || chip.size() != after.size() || blockSize == 0)
    {
        return false;
    }
    std::vector<BlockStates> blocks;
    for (size_t start = 0; start < chip.size(); start += blockSize)
    {
        const size_t length = std::min<size_t>(blockSize, chip.size() - start);
        blocks.push_back(StatesOf(chip.subspan(start, length), before.subspan(start, length),
                                  after.subspan(start, length), skipsKnown));
    }
    // Read as: the undo's part (blocks back to the content before, then at
    // most one on its way back), the write's part (blocks toward the content
    // after, then at most one partly erased), then the content before. The
    // longest run of each part is as good as any: what a later part accepts
    // an earlier one accepts too, but for the one block each part may cut.
    size_t at = 0;
    const auto skip = [&](auto state)
    {
        while (at < blocks.size() && blocks[at].*state)
        {
            ++at;
        }
    };
    const auto takeOne = [&](auto state)
    {
        if (at < blocks.size() && blocks[at].*state)
        {
            ++at;
        }
    };
    skip(&BlockStates::holdsBefore);
    takeOne(&BlockStates::wayBack);
    skip(&BlockStates::towardAfter);
    takeOne(&BlockStates::partlyErasedBefore);
    skip(&BlockStates::holdsBefore);
    return at == blocks.size();
}
} // namespace

bool UpdateRecordExplainsChipInOrder(std::span<const uint8_t> chip, std::span<const uint8_t> before,
                                     std::span<const uint8_t> after, uint32_t blockSize)
{
    return ExplainedInOrder(chip, before, after, blockSize, true);
}

bool UpdateRecordExplainsOverwrittenChip(std::span<const uint8_t> chip,
                                         std::span<const uint8_t> before,
                                         std::span<const uint8_t> after, uint32_t pageSize)
{
    return EveryUnitExplained(chip, before, after, pageSize,
                              [](auto page, auto old, auto wanted)
                              {
                                  return std::equal(page.begin(), page.end(), old.begin()) ||
                                         (!wanted.empty() && (SplitBetween(page, wanted, old) ||
                                                              SplitBetween(page, old, wanted)));
                              });
}

namespace
{
// Under a mark that vouches the write changed only units of its firmware:
// from its last changed one on, the chip holds the content before.
bool UntouchedBehindItsFirmware(std::span<const uint8_t> chip, std::span<const uint8_t> before,
                                std::span<const uint8_t> after, const CEEPROMType& type)
{
    if (chip.size() != before.size())
    {
        return false;
    }
    const std::optional<size_t> from = LastFirmwareUnitOfWrite(before, after, WriteUnitOf(type));
    return !from || std::equal(chip.begin() + static_cast<std::ptrdiff_t>(*from), chip.end(),
                               before.begin() + static_cast<std::ptrdiff_t>(*from));
}
} // namespace

// Whether the chip is what a stopped write of the record could have left.
// The host erases a block and programs it from its start, so each erase
// block is in order; a part that needs no erase is rewritten in place, page
// by page. On a secure adapter the microcontroller erases a block on demand
// and puts back the bytes of it the write does not cover a page at a time,
// before or after the new ones, so there only each page is in order.
bool RecordExplainsChip(std::span<const uint8_t> chip, std::span<const uint8_t> before,
                        std::span<const uint8_t> after, const CEEPROMType& type,
                        bool throughMicrocontroller, bool targetRecorded,
                        bool changedOnlyItsFirmware)
{
    if (changedOnlyItsFirmware && !UntouchedBehindItsFirmware(chip, before, after, type))
    {
        return false;
    }
    if (throughMicrocontroller)
    {
        return UpdateRecordExplainsChip(chip, before, after,
                                        type.BytesPerPage != 0 ? type.BytesPerPage : 1u);
    }
    if (!type.EraseReqBeforeChipSectorWrite)
    {
        return UpdateRecordExplainsOverwrittenChip(chip, before, after, WriteUnitOf(type));
    }
    const bool wholePartErase = !after.empty() && std::all_of(after.begin(), after.end(),
                                                              [](uint8_t b) { return b == 0xFF; });
    return wholePartErase ? UpdateRecordExplainsChip(chip, before, after, WriteUnitOf(type))
                          : ExplainedInOrder(chip, before, after, WriteUnitOf(type), targetRecorded);
}

std::optional<size_t> LastFirmwareUnitOfWrite(std::span<const uint8_t> before,
                                              std::span<const uint8_t> target, uint32_t unitSize)
{
    if (unitSize == 0 || before.size() != target.size())
    {
        return std::nullopt;
    }
    const std::optional<uint64_t> data = BoardDataBehindFirmwareAt(target);
    if (!data)
    {
        return std::nullopt;
    }
    // The units wholly in front of the one holding the data's first byte,
    // from the last.
    for (size_t unit = static_cast<size_t>(*data / unitSize); unit > 0; --unit)
    {
        const size_t start = (unit - 1) * size_t{unitSize};
        const auto first = before.begin() + static_cast<std::ptrdiff_t>(start);
        if (!std::equal(first, first + unitSize,
                        target.begin() + static_cast<std::ptrdiff_t>(start)))
        {
            return start;
        }
    }
    return std::nullopt;
}
