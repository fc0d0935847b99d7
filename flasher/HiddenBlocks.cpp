/*
 * Finds blocks a part could lock against reads, for when the part cannot report its locks, that
 * read all 0xFF, and words them for messages. BlocksThatMayBeHidden checks each lockable block
 * against the bytes read and joins blocks that meet. HiddenHeadSpan and HiddenHead use the run of
 * lockable blocks from address 0: the first says how many bytes to read, the second whether an
 * erased head has firmware after it. RangesText and MayBeHiddenText turn the ranges into the text
 * shown.
 */
#include "flasher/HiddenBlocks.h"

#include "core/TextHelpers.h"

#include <algorithm>

std::string RangesText(const std::vector<EEPROMRange>& ranges)
{
    constexpr uint32_t kAddressDigits = 6;
    std::string text;
    for (size_t i = 0; i < ranges.size(); ++i)
    {
        if (i != 0)
        {
            // Ranges after the first are joined by ", ", and the last by " and ", so three ranges
            // read "A, B and C" and two read "A and B".
            text += i + 1 == ranges.size() ? " and " : ", ";
        }
        text += ToHexString(ranges[i].address, kAddressDigits) + "-" +
                ToHexString(ranges[i].address + ranges[i].length - 1, kAddressDigits);
    }
    return text;
}

std::vector<EEPROMRange> BlocksThatMayBeHidden(const EEPROMReadLocks& locks,
                                               std::span<const uint8_t> content)
{
    std::vector<EEPROMRange> hidden;
    // A part that reports its own locks hides nothing unknown, so no range is judged.
    if (locks.known)
    {
        return hidden;
    }
    for (const EEPROMRange& range : locks.ranges)
    {
        if (range.address >= content.size())
        {
            continue;
        }
        // A block that runs past the bytes read is judged only on the bytes that exist; a block
        // starting past them is skipped.
        const size_t length = std::min<size_t>(range.length, content.size() - range.address);
        const std::span<const uint8_t> bytes = content.subspan(range.address, length);
        if (!std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte == 0xFF; }))
        {
            continue;
        }
        // Blocks that meet are named as one range.
        if (!hidden.empty() && hidden.back().address + hidden.back().length == range.address)
        {
            hidden.back().length += static_cast<uint32_t>(length);
        }
        else
        {
            hidden.push_back({range.address, static_cast<uint32_t>(length)});
        }
    }
    return hidden;
}

namespace
{
// The lockable blocks in a row from address 0, in bytes.
uint32_t LockableHeadLength(const EEPROMReadLocks& locks)
{
    uint32_t length = 0;
    for (const EEPROMRange& range : locks.ranges)
    {
        // The run grows only while each range starts where the run so far ends, so the ranges must
        // come in address order. Ranges at 0 and 0x2000, each 0x2000 long, give 0x4000; the first
        // range that does not meet the run leaves it as it is.
        length = range.address == length ? range.address + range.length : length;
    }
    return length;
}
} // namespace

uint32_t HiddenHeadSpan(const EEPROMReadLocks& locks, uint32_t partSize)
{
    const uint32_t lockable = LockableHeadLength(locks);
    // The doubling is done in 64 bits so a run near the top of uint32_t cannot wrap and pass the
    // size check.
    if (locks.known || lockable == 0 || uint64_t{lockable} * 2 > partSize)
    {
        return 0;
    }
    return lockable * 2;
}

std::optional<EEPROMRange> HiddenHead(const EEPROMReadLocks& locks,
                                      std::span<const uint8_t> content)
{
    const uint32_t lockable = LockableHeadLength(locks);
    // The content must reach past the lockable run, or there are no bytes after it to judge.
    if (locks.known || lockable == 0 || content.size() <= lockable)
    {
        return std::nullopt;
    }
    // Only the run and as many bytes again are looked at, the same span HiddenHeadSpan asks to
    // read.
    content = content.first(std::min<size_t>(content.size(), size_t{lockable} * 2));
    const std::vector<EEPROMRange> hidden = BlocksThatMayBeHidden(locks, content);
    // Any byte other than 0xFF after the run counts as firmware.
    const bool firmwareAfter = std::any_of(content.begin() + lockable, content.end(),
                                           [](uint8_t byte) { return byte != 0xFF; });
    // A hidden range that does not start at 0 is not a head, and an erased head with nothing after
    // it is taken for a blank part.
    if (hidden.empty() || hidden.front().address != 0 || !firmwareAfter)
    {
        return std::nullopt;
    }
    return hidden.front();
}

std::string MayBeHiddenText(const std::vector<EEPROMRange>& ranges, const std::string& where)
{
    return "the EEPROM reads as erased at " + RangesText(ranges) + where +
           ", and may be locked against reads there by other software (the microcontroller "
           "cannot read its block locks)";
}
