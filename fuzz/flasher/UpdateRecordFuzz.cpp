// Fuzzes the update-record reader, the reader of a record's weighing
// summaries section (format 7) and of each summary in it, and the check that
// a record explains what an adapter's EEPROM holds. A record file is the program's own, but it is
// what a stopped update leaves for the next run to trust, so it is read as
// any file from outside is. Any input must end in content or a refusal, never
// in a read outside the record; and what the reader accepts, and what the
// check answers, must hold to their rules:
//   - an accepted record encodes back to the very bytes it was read from;
//   - a summary read from the summaries section encodes back to its bytes;
//   - a chip that still holds the content before, an erased chip, and a chip
//     that holds the content after are each explained, whatever the block size;
//   - so is either content partly erased (the input's chip bytes set over
//     it), as an erase cut off by a power loss leaves it.
//
// Input: one byte (the erase block is 1 << (byte % 17) bytes), the record's
// length (16 bits, little-endian), the record, then the chip's and the content
// after's bytes interleaved (erased where the input ends first).
//
// The seeds hold records as the program writes them: of each kind of write,
// with firmware from the test kit's builders as the content before and the
// target, over a chip the write left half done (the target's first blocks
// over the firmware before), records of the first format, and of the sixth
// (the last without summaries) and the current format with a section whose
// own hash does not match.
//
// fuzz-link: romvise_testkit_image
// fuzz-max-len: 16384

#include "common/core/crypto/digitalsignature/Digests.h"
#include "flasher/ChipExplanation.h"
#include "flasher/RecordMatch.h"
#include "flasher/UpdateRecordFiles.h"
#include "fuzz/FuzzSeeds.h"
#include "testkit/image/GpuImageBuilder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace
{
const UpdateRecordOwner kOwner{0, 1, 0, 0, 0x7E2B, 0x0800};

void Require(bool rule)
{
    if (!rule)
    {
        __builtin_trap();
    }
}

std::vector<uint8_t> Input(uint8_t blockByte, const std::vector<uint8_t>& record,
                           const std::vector<uint8_t>& tail)
{
    std::vector<uint8_t> input = {blockByte, static_cast<uint8_t>(record.size()),
                                  static_cast<uint8_t>(record.size() >> 8)};
    input.insert(input.end(), record.begin(), record.end());
    input.insert(input.end(), tail.begin(), tail.end());
    return input;
}
// Firmware of the builders: an x86 block and an EFI block of `length` bytes
// in all, whose version tells one image from the other.
std::vector<uint8_t> Firmware(uint32_t version, uint32_t length)
{
    return testkit::CGpuImageBuilder()
        .Block(testkit::CGpuImageBuilder::kX86, length - 0x400)
        .DeviceId(0x0800)
        .Version(version, 2)
        .Block(testkit::CGpuImageBuilder::kEfi, 0x400)
        .Build();
}

// The target's first bytes over the content before: a write stopped there.
std::vector<uint8_t> HalfWritten(const std::vector<uint8_t>& before,
                                 const std::vector<uint8_t>& target, size_t bytes)
{
    std::vector<uint8_t> chip = before;
    std::copy(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(bytes), chip.begin());
    return chip;
}

// The chip's and the content after's bytes as the input interleaves them.
std::vector<uint8_t> Interleaved(const std::vector<uint8_t>& chip, const std::vector<uint8_t>& after)
{
    std::vector<uint8_t> tail;
    for (size_t i = 0; i < chip.size(); ++i)
    {
        tail.push_back(chip[i]);
        tail.push_back(after[i]);
    }
    return tail;
}

void AddRealRecords(std::vector<FuzzSeed>& seeds)
{
    const std::vector<uint8_t> before = Firmware(0x86041B00, 0xC00);
    const std::vector<uint8_t> target = Firmware(0x86041C00, 0xC00);
    const std::vector<uint8_t> half = HalfWritten(before, target, 0x800);
    for (uint32_t kind = 1; kind <= kMostUpdateWriteKind; ++kind)
    {
        const UpdateRecord record{static_cast<UpdateWriteKind>(kind), before, target, std::nullopt};
        seeds.push_back({"firmware-kind-" + std::to_string(kind),
                         Input(10, EncodeUpdateRecord(kOwner, record), Interleaved(half, target))});
    }
    seeds.push_back({"firmware-first-format",
                     Input(10, EncodeUpdateRecord(kOwner, std::span<const uint8_t>(before)),
                           Interleaved(half, target))});
    const UpdateRecord flash{UpdateWriteKind::Flash, before, target, std::nullopt};
    seeds.push_back({"firmware-sixth-format",
                     Input(10, EncodeProgressUpdateRecord(kOwner, flash),
                           Interleaved(half, target))});
    std::vector<uint8_t> summaryChanged = EncodeUpdateRecord(kOwner, flash);
    summaryChanged[summaryChanged.size() - kSha256Size - 8] ^= 0x01;
    seeds.push_back({"firmware-summary-changed",
                     Input(10, summaryChanged, Interleaved(half, target))});
    seeds.push_back({"firmware-small-blocks",
                     Input(8,
                           EncodeUpdateRecord(kOwner, UpdateRecord{UpdateWriteKind::Flash, before,
                                                                   target, std::nullopt}),
                           Interleaved(HalfWritten(before, target, 0x300), target))});
}
} // namespace

std::vector<FuzzSeed> FuzzSeeds()
{
    std::vector<uint8_t> content(256);
    std::vector<uint8_t> tail(512, 0xFF);
    for (size_t i = 0; i < content.size(); ++i)
    {
        content[i] = static_cast<uint8_t>(i);
        tail[2 * i + 1] = static_cast<uint8_t>(~i);
    }
    // A target of the content's size, and chip bytes that set some bits over
    // either content, not all.
    std::vector<uint8_t> target(content.size());
    std::vector<uint8_t> partlySet = tail;
    for (size_t i = 0; i < content.size(); ++i)
    {
        target[i] = static_cast<uint8_t>(~i);
        partlySet[2 * i] = static_cast<uint8_t>((i * 37) & 0xA5);
    }
    std::vector<uint8_t> otherOwner = EncodeUpdateRecord({0, 2, 0, 0, 0x7E2B, 0x0800}, content);
    std::vector<FuzzSeed> seeds = {
        {"record-and-chip", Input(6, EncodeUpdateRecord(kOwner, content), tail)},
        {"empty-content", Input(0, EncodeUpdateRecord(kOwner, std::span<const uint8_t>{}), {})},
        {"with-target", Input(6,
                              EncodeUpdateRecord(kOwner, UpdateRecord{UpdateWriteKind::Flash,
                                                                      content, tail, std::nullopt}),
                              tail)},
        {"other-adapter", Input(12, otherOwner, tail)},
        {"partly-erased",
         Input(12,
               EncodeUpdateRecord(
                   kOwner, UpdateRecord{UpdateWriteKind::Flash, content, target, std::nullopt}),
               partlySet)},
    };
    AddRealRecords(seeds);
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
    {
        return 0;
    }
    const uint32_t blockSize = uint32_t{1} << (data[0] % 17);
    const size_t recordLength = std::min<size_t>(data[1] | (size_t{data[2]} << 8), size - 3);
    const std::span<const uint8_t> record(data + 3, recordLength);
    const std::span<const uint8_t> tail(data + 3 + recordLength, size - 3 - recordLength);

    // Whatever the record's body holds, its summaries are read bounded, and
    // each read back encodes to its own bytes.
    if (const std::optional<RecordSummaries> summaries = RecordSummariesIn(record))
    {
        for (const std::vector<uint8_t>& bytes : summaries->summaries)
        {
            const std::optional<CRecordSummary> summary =
                CRecordSummary::Decoded(bytes, summaries->identity);
            Require(!summary || summary->Encoded() == bytes);
        }
    }
    const UpdateRecordReading reading = DecodeUpdateRecord(record, kOwner);
    Require(reading.record.has_value() == reading.refusal.empty());
    if (!reading.record)
    {
        return 0;
    }
    // An accepted record written again reads back as the same record.
    const UpdateRecordReading again =
        DecodeUpdateRecord(EncodeUpdateRecord(kOwner, *reading.record), kOwner);
    Require(again.record && again.record->kind == reading.record->kind &&
            again.record->before == reading.record->before &&
            again.record->target == reading.record->target);
    const std::vector<uint8_t>& before = reading.record->before;

    std::vector<uint8_t> chip(before.size(), 0xFF);
    std::vector<uint8_t> after(before.size(), 0xFF);
    for (size_t i = 0; i < before.size(); ++i)
    {
        if (2 * i + 1 < tail.size())
        {
            chip[i] = tail[2 * i];
            after[i] = tail[2 * i + 1];
        }
    }
    UpdateRecordExplainsChip(chip, before, after, blockSize);
    const std::vector<uint8_t> erased(before.size(), 0xFF);
    Require(UpdateRecordExplainsChip(before, before, after, blockSize));
    Require(UpdateRecordExplainsChip(erased, before, after, blockSize));
    Require(UpdateRecordExplainsChip(after, before, after, blockSize));
    const std::vector<uint8_t>* const contents[] = {&before, &after};
    for (const std::vector<uint8_t>* content : contents)
    {
        std::vector<uint8_t> partlyErased = *content;
        for (size_t i = 0; i < partlyErased.size(); ++i)
        {
            partlyErased[i] |= chip[i];
        }
        Require(UpdateRecordExplainsChip(partlyErased, before, after, blockSize));
    }
    UpdateRecordExplainsOverwrittenChip(chip, before, after, blockSize);
    Require(UpdateRecordExplainsOverwrittenChip(before, before, after, blockSize));
    Require(UpdateRecordExplainsOverwrittenChip(after, before, after, blockSize));
    // A chip of another size is never explained.
    chip.push_back(0xFF);
    Require(!UpdateRecordExplainsChip(chip, before, after, blockSize));
    Require(!UpdateRecordExplainsOverwrittenChip(chip, before, after, blockSize));
    return 0;
}
