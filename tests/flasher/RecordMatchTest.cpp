// The one judgement of whether a chip is an update record's board, over
// small chips: what a stop leaves, another board whole, a board that differs
// only in its settings, a blank card, a part that does not hold a bit, two
// records that explain the same chip, a card moved to a slot without a
// record, and on a secure adapter the GPU's ECID.

#include "flasher/RecordMatch.h"
#include "flasher/RecordMeeting.h"
#include "flasher/UpdateRecordFiles.h"
#include "BoardFirmware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace
{
constexpr uint32_t kBlock = 4096;
constexpr size_t kPartSize = 0x40000;

// A 256 KiB part of 4 KiB erase blocks and 256-byte pages.
CEEPROMType Part()
{
    CEEPROMType part;
    part.ManufacturerID = 0xEF;
    part.KbytesPerBlock = kBlock / 1024;
    part.BytesPerPage = 256;
    part.SizeDepthInKbit = kPartSize * 8 / 1024;
    part.SizeWidthBits = 1;
    part.EraseReqBeforeChipSectorWrite = true;
    return part;
}

// A board's firmware in the part's size.
std::vector<uint8_t> Firmware(uint32_t version, const std::string& serial, uint8_t blockMark,
                              const std::vector<uint8_t>& settings)
{
    std::vector<uint8_t> content =
        BoardFirmware(serial, {0xB0, 0xA4, blockMark, 0x11, 0x22, 0x33},
                      {.version = version, .length = 0x8000, .settings = settings});
    EXPECT_LE(content.size(), kPartSize);
    content.resize(kPartSize, 0xFF);
    return content;
}

// A firmware of one x86 block and nothing of a board's own, in the part's
// size.
std::vector<uint8_t> PlainFirmware(uint32_t length)
{
    testkit::CGpuImageBuilder builder;
    builder.Block(testkit::CGpuImageBuilder::kX86, length);
    std::vector<uint8_t> content = builder.Build();
    content.resize(kPartSize, 0xFF);
    return content;
}

std::vector<uint8_t> Erased(std::vector<uint8_t> content, size_t firstBlock, size_t blocks)
{
    std::fill_n(content.begin() + static_cast<std::ptrdiff_t>(firstBlock * kBlock), blocks * kBlock,
                0xFF);
    return content;
}

// The first block, not all erased, that holds the same bytes in both.
size_t SameBlock(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    for (size_t block = 0; block < kPartSize / kBlock; ++block)
    {
        const auto from = static_cast<std::ptrdiff_t>(block * kBlock);
        const bool same = std::equal(a.begin() + from, a.begin() + from + kBlock, b.begin() + from);
        const bool erased = std::all_of(a.begin() + from, a.begin() + from + kBlock,
                                        [](uint8_t byte) { return byte == 0xFF; });
        if (same && !erased)
        {
            return block;
        }
    }
    ADD_FAILURE() << "no block the same in both";
    return 0;
}

struct Record
{
    std::vector<uint8_t> before;
    std::vector<uint8_t> after;
    std::optional<std::vector<uint8_t>> board;
    std::optional<GpuEcidHash> ecid = std::nullopt;
    // False for a record of the first format whose `after` is the run's
    // target, taken for the one its write had.
    bool targetRecorded = true;

    RecordContents Contents() const
    {
        return {before, after, board ? *board : before, targetRecorded, ecid};
    }
};

// The one judgement of a chip on the test's part, with the other slots'
// records named "other.rec" of slot 0:2:0.0 and this adapter at 0:3:0.0.
RecordMatch Match(const std::vector<uint8_t>& chip, const Record* own,
                  const std::vector<const Record*>& others, bool secure = false,
                  std::optional<GpuEcidHash> gpu = std::nullopt)
{
    std::vector<OtherSlotContents> held;
    for (const Record* other : others)
    {
        held.push_back({"other.rec", other->Contents(), "0:2:0.0"});
    }
    const RecordContents ownContents = own ? own->Contents() : RecordContents{};
    return MatchRecordToChip(chip, own ? &ownContents : nullptr, held,
                             {Part(), secure, gpu, "0:3:0.0"});
}
} // namespace

TEST(RecordMatch, OneVerdictForEveryChipAndRecord)
{
    const std::vector<uint8_t> settings = {0x00, 0x11, 0x22, 0x33};
    // Board A's firmware, the package's with A's data carried in, and board B.
    const std::vector<uint8_t> boardA = Firmware(0x86041B00, "SERIALAA", 0xAA, settings);
    const std::vector<uint8_t> packageForA = Firmware(0x86041C00, "SERIALAA", 0xAA, settings);
    const std::vector<uint8_t> boardB = Firmware(0x86041B00, "SERIALBB", 0xBB, settings);
    const std::vector<uint8_t> packageForB = Firmware(0x86041C00, "SERIALBB", 0xBB, settings);
    // A board of A's model whose settings only set bits of A's.
    const std::vector<uint8_t> settingsOnly =
        Firmware(0x86041B00, "SERIALAA", 0xAA, {0x80, 0x91, 0x22, 0x33});
    const Record ownA{boardA, packageForA, std::nullopt};
    const Record ownB{boardB, packageForB, std::nullopt};
    // A flash that keeps none of the board's data writes the package's own.
    const std::vector<uint8_t> packageOwn = Firmware(0x86041C00, "PACKAGE1", 0xCC, {9, 9, 9, 9});
    const Record keepsNone{boardA, packageOwn, std::nullopt};
    // A record that replaced a stopped write without writing the board's
    // content back: it starts from what the stop left.
    const Record replacedA{Erased(boardA, 0, 2), packageForA, boardA};
    const std::vector<uint8_t> stoppedA = Erased(boardA, 0, 1);
    // A bit the part does not hold, in a block the write never changes.
    std::vector<uint8_t> stuckBit = packageForA;
    const size_t same = SameBlock(boardA, packageForA) * kBlock;
    const size_t byte = static_cast<size_t>(
        std::find_if(stuckBit.begin() + static_cast<std::ptrdiff_t>(same), stuckBit.end(),
                     [](uint8_t b) { return b != 0 && b != 0xFF; }) -
        stuckBit.begin());
    stuckBit[byte] = static_cast<uint8_t>(stuckBit[byte] & (stuckBit[byte] - 1));
    const std::vector<uint8_t> blank(kPartSize, 0xFF);
    // A board of the same data holding A's firmware before, but for one
    // block of the package (a re-dated store, say): each block whole, as an
    // undo of A's write cut off before that block reads.
    std::vector<uint8_t> wholeBlocksOfA = boardA;
    size_t lastDiffering = 0;
    for (size_t at = 0; at < kPartSize; ++at)
    {
        lastDiffering = boardA[at] != packageForA[at] ? at : lastDiffering;
    }
    const auto tail = static_cast<std::ptrdiff_t>(lastDiffering / kBlock * kBlock);
    EXPECT_NE(tail, 0) << "the firmware differs beyond its first block";
    std::copy_n(packageForA.begin() + tail, kBlock, wholeBlocksOfA.begin() + tail);
    // A firmware with no data of a board's own, and an update of it.
    const std::vector<uint8_t> plainBoard = PlainFirmware(0x1000);
    const Record plainRecord{plainBoard, PlainFirmware(0x2000), std::nullopt};
    // That update stopped between its blocks: the first holds the target,
    // the rest the board's firmware.
    std::vector<uint8_t> plainHalfWritten = plainBoard;
    std::copy_n(plainRecord.after.begin(), kBlock, plainHalfWritten.begin());
    // The same records on a secure adapter, each keeping its GPU's ECID hash.
    const GpuEcidHash gpuA = {0xA1, 0xA2, 0xA3};
    const GpuEcidHash gpuB = {0xB1, 0xB2, 0xB3};
    const Record ownAOnGpuA{boardA, packageForA, std::nullopt, gpuA};
    const Record ownBOnGpuB{boardB, packageForB, std::nullopt, gpuB};

    struct Case
    {
        const char* name;
        std::vector<uint8_t> chip;
        const Record* own;
        std::vector<const Record*> others;
        bool throughMicrocontroller;
        RecordVerdict verdict;
        std::string reason;
        // The ECID hash of the chip's GPU, where it was read.
        std::optional<GpuEcidHash> gpuEcid = std::nullopt;
    };
    const std::string otherGpu = "it belongs to another board (its GPU's ECID differs)";
    const std::string otherBoard = "it belongs to another board (the EEPROM's ";
    const std::string canNotTell =
        "the update record other.rec of another slot explains this display adapter's EEPROM as "
        "well, and nothing on the EEPROM tells which of the two boards it is";
    const std::string movedOrSameData =
        "this display adapter's EEPROM holds a firmware of that record whole, with its board's "
        "data, and nothing tells whether it is that slot's card, moved here, or another board "
        "given the same data";
    const std::string movedHere =
        "this display adapter's EEPROM holds that slot's unfinished update (its card was moved "
        "from there): put the card back in that slot and run the update there";
    const Record erasedA{boardA, blank, std::nullopt};
    // A secure adapter's write of a firmware with nothing of a board's own,
    // stopped after its whole erase and first block: any card of the model
    // stopped alike reads so, in the record's own slot and elsewhere.
    const Record plainSecure{PlainFirmware(0x1000), PlainFirmware(0x2000), std::nullopt};
    const std::vector<uint8_t> plainSecureStop =
        Erased(plainSecure.after, 1, kPartSize / kBlock - 1);
    const Record plainOnGpuA{plainBoard, PlainFirmware(0x2000), std::nullopt, gpuA};
    const Record plainWithoutEcid{plainBoard, PlainFirmware(0x2000), std::nullopt};
    const std::vector<Case> cases = {
        {"a part erased whole by the record's own erase", blank, &erasedA, {}, false,
         RecordVerdict::ExplainedWithoutEvidence, ""},
        {"a stop that erased the first block, the record without an ECID",
         Erased(plainBoard, 0, 1), &plainWithoutEcid, {}, true,
         RecordVerdict::ExplainedWithoutEvidence, "", gpuA},
        {"a stop that erased the first block, the record's GPU", Erased(plainBoard, 0, 1),
         &plainOnGpuA, {}, true, RecordVerdict::Explained, "", gpuA},
        {"the board's content whole", boardA, &ownA, {}, false, RecordVerdict::Unchanged, ""},
        {"the first block erased", stoppedA, &ownA, {}, false, RecordVerdict::Explained, ""},
        {"the target whole", packageForA, &ownA, {}, false, RecordVerdict::Explained, ""},
        {"the package's own data the write put there",
         Erased(packageOwn, 40, 24),
         &keepsNone,
         {},
         false,
         RecordVerdict::Explained,
         ""},
        {"another board whole",
         boardB,
         &ownA,
         {},
         false,
         RecordVerdict::AnotherBoard,
         otherBoard + "Varnex serial number and 0x85 block differ)"},
        {"settings that only set bits of the board's",
         settingsOnly,
         &ownA,
         {},
         false,
         RecordVerdict::AnotherBoard,
         otherBoard + "board settings differ)"},
        {"a blank card where the write skips blocks",
         blank,
         &ownA,
         {},
         false,
         RecordVerdict::AnotherBoard,
         "it does not match this adapter's EEPROM"},
        {"a bit the part does not hold",
         stuckBit,
         &ownA,
         {},
         false,
         RecordVerdict::OwnUnexplained,
         "this adapter's EEPROM shows this board's data, but holds what no stopped update "
         "leaves: it may not read back what is written to it"},
        {"a stop another record cannot explain",
         stoppedA,
         &ownA,
         {&ownB},
         false,
         RecordVerdict::Explained,
         ""},
        {"a half-written card without board data another slot's record explains as well",
         plainHalfWritten,
         &plainRecord,
         {&plainRecord},
         false,
         RecordVerdict::CannotTell,
         canNotTell},
        // Any blank card reads as erased: an erased chip is never another
        // slot's card on the bits alone, so the slot's own record takes it,
        // and the run says so before its question.
        {"an erased part two microcontroller writes explain",
         blank,
         &ownA,
         {&ownB},
         true,
         RecordVerdict::ExplainedWithoutEvidence,
         ""},
        {"a card whose stop another slot's record explains",
         stoppedA,
         nullptr,
         {&ownA},
         false,
         RecordVerdict::AnotherSlotsStop,
         movedHere},
        // Boards alike but for bits a cut erase sets, stopped under a
        // package that writes the same: nothing tells which record's board
        // the card is, and neither slot's moved card is named.
        {"a card whose stop the records of two other slots explain alike",
         stoppedA,
         nullptr,
         {&ownA, &ownA},
         false,
         RecordVerdict::CannotTell,
         "a stop of that record's write explains its EEPROM, and so does a stop of another "
         "record's write: nothing tells which record's board it is"},
        {"a card holding another slot's board whole",
         boardA,
         nullptr,
         {&ownA},
         false,
         RecordVerdict::CannotTell,
         movedOrSameData},
        {"a card holding another slot's target whole",
         packageForA,
         nullptr,
         {&ownA},
         false,
         RecordVerdict::CannotTell,
         movedOrSameData},
        {"a card of the same data whose blocks each hold another slot's board or target",
         wholeBlocksOfA,
         nullptr,
         {&ownA},
         false,
         RecordVerdict::CannotTell,
         movedOrSameData},
        {"a card holding another slot's board whole, showing no board data",
         plainBoard,
         nullptr,
         {&plainRecord},
         false,
         RecordVerdict::NoRecord,
         ""},
        {"a card half-written with no board data, each block another slot's board or target",
         plainHalfWritten,
         nullptr,
         {&plainRecord},
         false,
         RecordVerdict::AnotherSlotsStop,
         movedHere},
        {"another board's card beside a record",
         boardB,
         nullptr,
         {&ownA},
         false,
         RecordVerdict::NoRecord,
         ""},
        {"a card erased whole", blank, nullptr, {&ownA}, false, RecordVerdict::NoRecord, ""},
        // Any blank card reads as the stop of another slot's whole-part
        // erase: only that record's own slot takes a chip erased whole.
        {"a card erased whole, another slot's record that of an erase",
         blank,
         nullptr,
         {&erasedA},
         false,
         RecordVerdict::NoRecord,
         ""},
        {"a card holding what a replaced record's stop left",
         replacedA.before,
         nullptr,
         {&replacedA},
         false,
         RecordVerdict::AnotherSlotsStop,
         movedHere},
        // On a secure adapter the GPU's ECID tells the boards apart where
        // their chips are alike.
        {"the record's stop on another GPU",
         stoppedA,
         &ownAOnGpuA,
         {},
         true,
         RecordVerdict::AnotherBoard,
         otherGpu,
         gpuB},
        {"the board's content whole on another GPU",
         boardA,
         &ownAOnGpuA,
         {},
         true,
         RecordVerdict::AnotherBoard,
         otherGpu,
         gpuB},
        {"another board's data on another GPU",
         boardB,
         &ownAOnGpuA,
         {},
         true,
         RecordVerdict::AnotherBoard,
         otherBoard + "Varnex serial number and 0x85 block differ)",
         gpuB},
        {"the record's stop on its own GPU", stoppedA, &ownAOnGpuA, {}, true,
         RecordVerdict::Explained, "", gpuA},
        {"an erased part two microcontroller writes explain, the GPU the record's",
         blank,
         &ownAOnGpuA,
         {&ownBOnGpuB},
         true,
         RecordVerdict::Explained,
         "",
         gpuA},
        {"an erased part two microcontroller writes explain, the other record another GPU's",
         blank,
         &ownA,
         {&ownBOnGpuB},
         true,
         RecordVerdict::ExplainedWithoutEvidence,
         "",
         gpuA},
        {"an erased part on another GPU, another slot's record naming no GPU",
         blank,
         &ownAOnGpuA,
         {&ownB},
         true,
         RecordVerdict::AnotherBoard,
         otherGpu,
         gpuB},
        {"a card erased whole whose GPU another slot's record names",
         blank,
         nullptr,
         {&ownAOnGpuA},
         true,
         RecordVerdict::AnotherSlotsStop,
         movedHere,
         gpuA},
        {"a card holding another slot's board whole, its GPU the record's",
         boardA,
         nullptr,
         {&ownAOnGpuA},
         true,
         RecordVerdict::AnotherSlotsStop,
         movedHere,
         gpuA},
        {"a secure stop of another slot's record that shows none of the board's data",
         plainSecureStop,
         nullptr,
         {&plainSecure},
         true,
         RecordVerdict::CannotTell,
         "this display adapter's EEPROM shows no board's data, and that record keeps no ECID of "
         "its GPU, and nothing tells whether it is that slot's card, moved here, or another card "
         "of its model stopped alike",
         std::nullopt},
        {"a stop another slot's record explains on another GPU",
         stoppedA,
         nullptr,
         {&ownAOnGpuA},
         true,
         RecordVerdict::NoRecord,
         "",
         gpuB},
        {"a card holding another slot's board whole on another GPU",
         boardA,
         nullptr,
         {&ownAOnGpuA},
         true,
         RecordVerdict::NoRecord,
         "",
         gpuB},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const RecordMatch match =
            Match(c.chip, c.own, c.others, c.throughMicrocontroller, c.gpuEcid);
        EXPECT_EQ(match.verdict, c.verdict);
        EXPECT_EQ(match.reason, c.reason);
        if (c.verdict == RecordVerdict::CannotTell && c.own)
        {
            // The way on sets the other record aside only for a run of this
            // adapter alone, which settles this slot's own record.
            EXPECT_TRUE(match.step.ends_with(
                "; if not, the update of this display adapter alone (romvise "
                "--pcisegbus=0:3:0.0 FILE) asks whether this card is that record's board"))
                << match.step;
        }
        if (c.verdict == RecordVerdict::CannotTell && !c.own)
        {
            // This slot has no record to settle: a run of this adapter alone
            // asks, and an 'n' writes this card while the record waits in its
            // own slot, which may hold another card or none.
            EXPECT_EQ(match.step,
                      "If it was moved, put the card back in that slot, where the update of that "
                      "display adapter alone (romvise --pcisegbus=0:2:0.0 FILE) asks whether it is "
                      "that record's board; if not, the update of this display adapter alone "
                      "(romvise --pcisegbus=0:3:0.0 FILE) asks whether this card is that record's "
                      "board");
        }
    }
}

namespace
{
// A firmware whose only data of a board's own, on a secure adapter (where
// the GUID is not weighed), are its settings.
std::vector<uint8_t> SettingsOnlyFirmware(uint32_t version)
{
    testkit::CGpuImageBuilder builder;
    // An x86 block past the first erase block, which both versions share.
    builder.Block(testkit::CGpuImageBuilder::kX86, 0x3000);
    DescribeWithBoardData(builder, version, 0xB0A4D00000C0FFEE, {0x00, 0x11, 0x22, 0x33});
    std::vector<uint8_t> content = builder.Build();
    content.resize(kPartSize, 0xFF);
    return content;
}

// `content` with one bit cleared in a byte of a block it shares with `other`.
std::vector<uint8_t> WithStuckBit(std::vector<uint8_t> content, const std::vector<uint8_t>& other)
{
    const size_t from = SameBlock(content, other) * kBlock;
    for (size_t at = from; at < from + kBlock; ++at)
    {
        if (content[at] != 0 && content[at] != 0xFF)
        {
            content[at] = static_cast<uint8_t>(content[at] & (content[at] - 1));
            return content;
        }
    }
    ADD_FAILURE() << "no byte to clear a bit of";
    return content;
}

} // namespace

// A chip whose only data of its own are its settings, which boards of a
// model share, on a part that holds a bit cleared where the old and new
// firmware agree: the GPU's ECID, where it is the record's, makes it this
// board's, and the record serves its reads (the save the write-back's note
// names); without an ECID nothing says it is, and no read is served.
TEST(RecordMatch, AnEqualEcidMakesAChipOfBitsNoStopLeavesThisBoards)
{
    const std::vector<uint8_t> before = SettingsOnlyFirmware(0x86041B00);
    const std::vector<uint8_t> after = SettingsOnlyFirmware(0x86041C00);
    const GpuEcidHash gpu = {0xA1, 0xA2, 0xA3};
    const Record withEcid{before, after, std::nullopt, gpu};
    const Record withoutEcid{before, after, std::nullopt};
    const std::vector<uint8_t> chip = WithStuckBit(after, before);

    const RecordMatch own = Match(chip, &withEcid, {}, true, gpu);
    EXPECT_EQ(own.verdict, RecordVerdict::OwnUnexplained);
    EXPECT_TRUE(own.ServesReads());
    EXPECT_FALSE(own.Settles());
    EXPECT_EQ(own.step, "If this card was moved here from another slot, put each card back in the "
                  "slot of its own record and run the update there; if not, the update of this "
                  "display adapter alone (romvise --pcisegbus=0:3:0.0 FILE) asks whether this "
                  "card is that record's board");

    const RecordMatch unknown = Match(chip, &withoutEcid, {}, true, gpu);
    EXPECT_EQ(unknown.verdict, RecordVerdict::AnotherBoard);
    EXPECT_FALSE(unknown.ServesReads());
}

// A record of the first format names no target: only the board's data (and
// the content before) weigh, for the slot's own record and for another
// slot's alike. The run's target, which the run takes for the record's write,
// weighs nothing either: any board may hold that firmware.
TEST(RecordMatch, ARecordWithoutATargetIsWeighedByTheBoardsData)
{
    const std::vector<uint8_t> settings = {0x00, 0x11, 0x22, 0x33};
    const std::vector<uint8_t> boardA = Firmware(0x86041B00, "SERIALAA", 0xAA, settings);
    const std::vector<uint8_t> packageForA = Firmware(0x86041C00, "SERIALAA", 0xAA, settings);
    const std::vector<uint8_t> boardB = Firmware(0x86041B00, "SERIALBB", 0xBB, settings);
    const Record targetlessA{boardA, {}, std::nullopt};
    // Half-way to the package, block by block, the board's data still there.
    std::vector<uint8_t> halfWay = boardA;
    std::copy_n(packageForA.begin(), kBlock, halfWay.begin());
    // A chip that shows no data of a board at all.
    const std::vector<uint8_t> plain = PlainFirmware(0x1000);
    // A record of that firmware with the run's target taken for its write's.
    const std::vector<uint8_t> plainTarget = PlainFirmware(0x2000);
    const Record plainTargetAssumed{plain, plainTarget, std::nullopt, std::nullopt, false};

    struct Case
    {
        const char* name;
        const std::vector<uint8_t>& chip;
        const Record& record;
        bool own;
        RecordVerdict verdict;
        bool servesReads;
    };
    const Case cases[] = {
        {"the board's content whole", boardA, targetlessA, true, RecordVerdict::Unchanged, true},
        {"another board's firmware", boardB, targetlessA, true, RecordVerdict::AnotherBoard,
         false},
        {"the board's data over a write on its way", halfWay, targetlessA, true,
         RecordVerdict::OwnUnexplained, true},
        {"nothing of a board's data", plain, targetlessA, true, RecordVerdict::CannotTell, false},
        {"the run's target whole, nothing of a board's data", plainTarget, plainTargetAssumed,
         true, RecordVerdict::CannotTell, false},
        // No bits of the write weigh: a board given the same data at any
        // firmware shows them as well.
        {"another slot's board's data, half-written", halfWay, targetlessA, false,
         RecordVerdict::CannotTell, false},
        {"another slot's board's data over another firmware", packageForA, targetlessA, false,
         RecordVerdict::CannotTell, false},
        {"another slot's board content whole", boardA, targetlessA, false,
         RecordVerdict::CannotTell, false},
        // A stop that left none of the board's data (a secure part's signed
        // image before its store) reads so, as any card without data does.
        {"nothing of another slot's board", plain, targetlessA, false, RecordVerdict::CannotTell,
         false},
        {"another board beside another slot's record", boardB, targetlessA, false,
         RecordVerdict::NoRecord, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const RecordMatch match =
            c.own ? Match(c.chip, &c.record, {}) : Match(c.chip, nullptr, {&c.record});
        EXPECT_EQ(match.verdict, c.verdict);
        if (c.own)
        {
            EXPECT_EQ(match.ServesReads(), c.servesReads);
        }
    }
    EXPECT_EQ(Match(halfWay, nullptr, {&targetlessA}).reason,
              "this display adapter's EEPROM shows the board's data of that record, which names "
              "no target (an earlier release wrote it), and nothing tells whether it is that "
              "slot's card, moved here, or another board given the same data");
    EXPECT_EQ(Match(plain, nullptr, {&targetlessA}).reason,
              "this display adapter's EEPROM shows no board's data, and that record names no "
              "target (an earlier release wrote it), and nothing tells whether it is that slot's "
              "card, moved here, or another card without data of its own");
    const RecordMatch unweighed = Match(plain, &targetlessA, {});
    EXPECT_EQ(unweighed.Refusal(),
              "the record names no target (an earlier release wrote it), and nothing on this "
              "adapter's EEPROM tells whether it is that record's board. The update of this "
              "display adapter alone (romvise --pcisegbus=0:3:0.0 FILE) asks whether this card "
              "is that record's board");
}

// The other slots' records are met one at a time, each once, and the
// strongest evidence names the record whatever the order: a record of this
// GPU's ECID outweighs one whose firmware the chip holds whole.
TEST(RecordMatch, OtherSlotsAreMetOnceEachAndTheStrongestEvidenceNamesTheRecord)
{
    const std::vector<uint8_t> settings = {0x00, 0x11, 0x22, 0x33};
    const std::vector<uint8_t> boardA = Firmware(0x86041B00, "SERIALAA", 0xAA, settings);
    const std::vector<uint8_t> packageForA = Firmware(0x86041C00, "SERIALAA", 0xAA, settings);
    const std::vector<uint8_t> boardB = Firmware(0x86041B00, "SERIALBB", 0xBB, settings);
    const std::vector<uint8_t> packageForB = Firmware(0x86041C00, "SERIALBB", 0xBB, settings);
    const GpuEcidHash gpu = {0xC1, 0xC2, 0xC3};
    const Record heldWhole{boardA, packageForA, std::nullopt};
    const Record sameGpu{boardB, packageForB, std::nullopt, gpu};
    const std::vector<OtherSlotContents> held = {{"whole.rec", heldWhole.Contents(), "0:1:0.0"},
                                                 {"gpu.rec", sameGpu.Contents(), "0:2:0.0"}};
    std::vector<std::string> visited;
    const OtherSlots others{[&](const OtherSlots::Each& each)
                            {
                                for (const OtherSlotContents& other : held)
                                {
                                    visited.push_back(other.name);
                                    if (!each(other))
                                    {
                                        return;
                                    }
                                }
                            }};
    const RecordMatch match = MatchRecordToChip(boardA, nullptr, others, {Part(), true, gpu, "0:3:0.0"});
    EXPECT_EQ(match.verdict, RecordVerdict::AnotherSlotsStop);
    EXPECT_EQ(match.otherRecord, "gpu.rec");
    EXPECT_EQ(visited, (std::vector<std::string>{"whole.rec", "gpu.rec"}));
}

// A blank card in a slot without a record. Any blank card reads so, so no
// slot's record is offered it on the bits alone; but a record kept for its
// board whose stop leaves a chip erased whole is: that board may come back
// in any slot with the chip its stop erased, and only the user tells it from
// another blank card (a writing run asks). A kept record whose stop leaves
// no erased chip, or whose GPU is another, is not offered; one of this GPU
// is the card's.
TEST(RecordMatch, ABlankCardIsOfferedARecordKeptForItsBoardWhoseStopErasedIt)
{
    const std::vector<uint8_t> settings = {0x00, 0x11, 0x22, 0x33};
    const std::vector<uint8_t> boardA = Firmware(0x86041B00, "SERIALAA", 0xAA, settings);
    const std::vector<uint8_t> packageForA = Firmware(0x86041C00, "SERIALAA", 0xAA, settings);
    const std::vector<uint8_t> blank(kPartSize, 0xFF);
    const GpuEcidHash gpuA = {0xA1, 0xA2, 0xA3};
    const GpuEcidHash gpuB = {0xB1, 0xB2, 0xB3};
    // A whole-part erase of board A, and a write of it that skips blocks.
    const Record erasedA{boardA, blank, std::nullopt};
    const Record erasedAOnGpuA{boardA, blank, std::nullopt, gpuA};
    const Record updateOfA{boardA, packageForA, std::nullopt};
    struct Case
    {
        const char* name;
        const Record* kept;
        bool secure;
        std::optional<GpuEcidHash> gpuEcid;
        RecordVerdict verdict;
    };
    const std::vector<Case> cases = {
        {"kept after its erase stopped", &erasedA, false, std::nullopt,
         RecordVerdict::CannotTell},
        {"kept after a write that skips blocks stopped", &updateOfA, false, std::nullopt,
         RecordVerdict::NoRecord},
        {"kept after its erase stopped on another GPU", &erasedAOnGpuA, true, gpuB,
         RecordVerdict::NoRecord},
        {"kept after its erase stopped on this GPU", &erasedAOnGpuA, true, gpuA,
         RecordVerdict::KeptRecordsCard},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::vector<OtherSlotContents> held = {
            {"/state/kept-a.rec", c.kept->Contents(), "0:2:0.0", "kept-a.rec"}};
        const RecordMatch match = MatchRecordToChip(blank, nullptr, held,
                                                    {Part(), c.secure, c.gpuEcid, "0:3:0.0"});
        EXPECT_EQ(match.verdict, c.verdict);
        if (c.verdict != RecordVerdict::NoRecord)
        {
            // The kept record the question or the finish names, and the slot
            // its update did not finish in.
            EXPECT_EQ(match.keptFile, "kept-a.rec");
            EXPECT_EQ(match.otherRecord, "/state/kept-a.rec");
            EXPECT_EQ(match.otherAddress, "0:2:0.0");
        }
    }
}

namespace
{
// A card of the meeting's machines: its slot, its chip and its GPU.
struct MetCard
{
    std::string address;
    std::vector<uint8_t> chip;
    std::optional<GpuEcidHash> gpu = std::nullopt;
};

// A record of the meeting's machines and its slot; a record kept for its
// board names its file, and the slot its write stopped in.
struct MetRecord
{
    std::string address;
    const Record* record;
    std::string keptFile = "";
};

UpdateRecord AsUpdateRecord(const Record& record)
{
    UpdateRecord update;
    update.before = record.before;
    update.target = record.after;
    update.board = record.board;
    update.ecid = record.ecid;
    return update;
}

CRecordMeeting Meet(const std::vector<MetCard>& cards, const std::vector<MetRecord>& records,
                    bool secure, int* reads = nullptr)
{
    std::vector<CardSighting> sightings;
    for (const MetCard& card : cards)
    {
        sightings.push_back({card.address, card.chip, Part(), secure, card.gpu});
    }
    CRecordMeeting meeting;
    meeting.Meet(sightings,
                 [&](const std::function<bool(const SlotRecord&)>& each)
                 {
                     for (const MetRecord& met : records)
                     {
                         if (reads)
                         {
                             ++*reads;
                         }
                         each({met.keptFile.empty() ? "update-" + met.address + ".rec"
                                                    : met.keptFile,
                               AsUpdateRecord(*met.record), met.address, met.keptFile});
                     }
                 });
    return meeting;
}
} // namespace

// Records and cards met for the whole machine: each record gets the card its
// strongest evidence names (the GPU's ECID, then a chip its stop left
// half-written), each card at most one record, and a chip erased whole no
// other slot's record without an ECID. Two records at one strength for one
// card, or one record for two cards, tie their slots: nothing is placed.
TEST(RecordMeeting, EachRecordGetsTheCardItsEvidenceNamesAndEachCardOneRecord)
{
    const std::vector<uint8_t> settings = {0x00, 0x11, 0x22, 0x33};
    const std::vector<uint8_t> boardA = Firmware(0x86041B00, "SERIALAA", 0xAA, settings);
    const std::vector<uint8_t> packageForA = Firmware(0x86041C00, "SERIALAA", 0xAA, settings);
    const std::vector<uint8_t> boardB = Firmware(0x86041B00, "SERIALBB", 0xBB, settings);
    const std::vector<uint8_t> packageForB = Firmware(0x86041C00, "SERIALBB", 0xBB, settings);
    const std::vector<uint8_t> boardC = Firmware(0x86041B00, "SERIALCC", 0xCC, settings);
    const std::vector<uint8_t> blank(kPartSize, 0xFF);
    const Record recordA{boardA, packageForA, std::nullopt};
    const Record recordB{boardB, packageForB, std::nullopt};
    const GpuEcidHash gpuA = {0xA1, 0xA2, 0xA3};
    const GpuEcidHash gpuD = {0xD1, 0xD2, 0xD3};
    const Record recordAOnGpuA{boardA, blank, std::nullopt, gpuA};
    const Record erasedA{boardA, blank, std::nullopt};
    const std::vector<uint8_t> stoppedA = Erased(boardA, 0, 1);
    const std::vector<uint8_t> stoppedB = Erased(boardB, 0, 1);
    // Two updates of a firmware with nothing of a board's own, each stopped
    // after its first block: either record explains either chip.
    const std::vector<uint8_t> plainBoard = PlainFirmware(0x1000);
    const Record plainRecord{plainBoard, PlainFirmware(0x2000), std::nullopt};
    std::vector<uint8_t> plainHalfWritten = plainBoard;
    std::copy_n(plainRecord.after.begin(), kBlock, plainHalfWritten.begin());
    // A flash of board A that keeps none of its data: its target shows
    // nothing of a board's own.
    const Record toPlain{boardA, plainRecord.after, std::nullopt};
    // Board A's stopped update on a part twice this one's size: its first
    // part's length holds what board A's card here holds.
    std::vector<uint8_t> boardAOnALargerPart = boardA;
    boardAOnALargerPart.resize(2 * kPartSize, 0xFF);
    std::vector<uint8_t> packageForAOnALargerPart = packageForA;
    packageForAOnALargerPart.resize(2 * kPartSize, 0xFF);
    const Record recordOfALargerPart{boardAOnALargerPart, packageForAOnALargerPart, std::nullopt};

    struct Case
    {
        const char* name;
        std::vector<MetCard> cards;
        std::vector<MetRecord> records;
        bool secure;
        // Each record's slot (a kept record's file) and the slot of the
        // card it gets ("": none).
        std::vector<std::pair<std::string, std::string>> placed;
        // A record's slot (a kept record's file) and a card's slot, and
        // whether that record may stand for that card.
        std::vector<std::tuple<std::string, std::string, bool>> mayStand;
        // Each slot a tie binds, and the other slots it binds it to.
        std::map<std::string, std::set<std::string>> tied = {};
    };
    const std::vector<Case> cases = {
        {"two stopped cards swapped",
         {{"1", stoppedB}, {"2", stoppedA}},
         {{"1", &recordA}, {"2", &recordB}},
         false,
         {{"1", "2"}, {"2", "1"}},
         {{"1", "1", false}, {"2", "2", false}}},
        {"three cards rotated, one stopped",
         {{"1", boardC}, {"2", stoppedA}, {"3", boardB}},
         {{"1", &recordA}},
         false,
         {{"1", "2"}},
         {{"1", "3", false}}},
        {"a board given the same data beside the record's own card",
         {{"1", boardA}, {"2", boardA}},
         {{"1", &recordA}},
         false,
         {{"1", ""}},
         {{"1", "2", true}},
         {{"1", {"2"}}, {"2", {"1"}}}},
        {"the record's stop half-written elsewhere, its firmware whole in its slot",
         {{"1", boardA}, {"2", stoppedA}},
         {{"1", &recordA}},
         false,
         {{"1", "2"}},
         {{"1", "2", true}}},
        {"the record's target whole in its slot, without the board's data, a board given that "
         "data elsewhere",
         {{"1", plainRecord.after}, {"2", boardA}},
         {{"1", &toPlain}},
         false,
         {{"1", ""}},
         {{"1", "2", true}},
         {{"1", {"2"}}, {"2", {"1"}}}},
        {"a larger part's record, a card holding its first part's bytes whole in its slot",
         {{"1", boardA}},
         {{"1", &recordOfALargerPart}},
         false,
         {{"1", ""}},
         {{"1", "1", false}}},
        {"a blank card elsewhere, another board in the record's slot",
         {{"1", boardC}, {"2", blank}},
         {{"1", &recordA}},
         false,
         {{"1", ""}},
         {{"1", "2", false}}},
        {"a blank card no stop leaves in the record's slot, its stop half-written elsewhere",
         {{"1", blank}, {"2", stoppedA}},
         {{"1", &recordA}},
         false,
         {{"1", "2"}},
         {{"1", "1", false}}},
        {"a blank card in the slot of a record of an erase, its stop half-written elsewhere",
         {{"1", blank}, {"2", stoppedA}},
         {{"1", &erasedA}},
         false,
         {{"1", ""}},
         {{"1", "2", true}},
         {{"1", {"2"}}, {"2", {"1"}}}},
        {"blank cards, the record's GPU in another slot",
         {{"1", blank, gpuD}, {"2", blank, gpuA}},
         {{"1", &recordAOnGpuA}},
         true,
         {{"1", "2"}},
         {{"1", "2", true}}},
        {"two half-written cards, each in its own record's slot, either record explaining both",
         {{"1", plainHalfWritten}, {"2", plainHalfWritten}},
         {{"1", &plainRecord}, {"2", &plainRecord}},
         false,
         {{"1", ""}, {"2", ""}},
         {{"2", "1", true}, {"1", "2", true}},
         {{"1", {"2"}}, {"2", {"1"}}}},
        {"a half-written card without a record, another slot's stop explaining it as well",
         {{"1", plainHalfWritten}, {"2", plainHalfWritten}},
         {{"1", &plainRecord}},
         false,
         {{"1", ""}},
         {{"1", "2", true}},
         {{"1", {"2"}}, {"2", {"1"}}}},
        {"a kept record's stop half-written in a slot whose own record is another board's",
         {{"1", stoppedA}},
         {{"1", &recordB}, {"1", &recordA, "kept-a.rec"}},
         false,
         {{"kept-a.rec", "1"}, {"1", ""}},
         {{"1", "1", false}}},
        {"a kept record's firmware whole on two cards, one in the slot its write stopped in, "
         "which is no longer its own",
         {{"1", boardA}, {"2", boardA}},
         {{"2", &recordA, "kept-a.rec"}},
         false,
         {{"kept-a.rec", ""}},
         {{"kept-a.rec", "1", true}, {"kept-a.rec", "2", true}},
         {{"1", {"2"}}, {"2", {"1"}}}},
        {"a kept record of an erase, its stop half-written elsewhere, a blank card in the slot "
         "its write stopped in",
         {{"1", blank}, {"2", stoppedA}},
         {{"1", &erasedA, "kept-a.rec"}},
         false,
         {{"kept-a.rec", "2"}},
         {{"kept-a.rec", "1", false}}},
        {"a kept record and a slot's record of the same stop, each explaining one card alike",
         {{"3", stoppedA}},
         {{"2", &recordA}, {"1", &recordA, "kept-a.rec"}},
         false,
         {{"kept-a.rec", ""}, {"2", ""}},
         {{"2", "3", true}, {"kept-a.rec", "3", true}},
         {{"3", {"2"}}}},
        {"two cards one stop explains alike, the record's slot not met",
         {{"3", stoppedA}, {"4", stoppedA}},
         {{"1", &recordA}},
         false,
         {{"1", ""}},
         {{"1", "3", true}, {"1", "4", true}, {"1", "5", true}},
         {{"3", {"1", "4"}}, {"4", {"1", "3"}}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        int reads = 0;
        const CRecordMeeting meeting = Meet(c.cards, c.records, c.secure, &reads);
        EXPECT_EQ(reads, static_cast<int>(c.records.size())) << "each record is read once";
        for (const auto& [record, card] : c.placed)
        {
            EXPECT_EQ(meeting.CardOfRecord(record).value_or(""), card) << "record " << record;
            if (!card.empty())
            {
                const PlacedRecord placed = meeting.RecordOnCard(card).value_or(PlacedRecord{});
                EXPECT_EQ(placed.keptFile.empty() ? placed.address : placed.keptFile, record);
            }
        }
        for (const auto& [record, card, may] : c.mayStand)
        {
            EXPECT_EQ(meeting.MayStandFor(record, card), may) << record << " for " << card;
        }
        for (const MetCard& card : c.cards)
        {
            const auto tied = c.tied.find(card.address);
            EXPECT_EQ(meeting.TiedWith(card.address),
                      tied == c.tied.end() ? std::set<std::string>{} : tied->second)
                << "the slots slot " << card.address << " is tied with";
        }
    }
}

// The match of a slot whose record's card the meeting found elsewhere
// refuses the record, says where the card is, and names the way on.
TEST(RecordMeeting, ASlotWhoseRecordsCardIsElsewhereSaysWhere)
{
    const std::vector<uint8_t> settings = {0x00, 0x11, 0x22, 0x33};
    const std::vector<uint8_t> boardA = Firmware(0x86041B00, "SERIALAA", 0xAA, settings);
    const std::vector<uint8_t> packageForA = Firmware(0x86041C00, "SERIALAA", 0xAA, settings);
    const std::vector<uint8_t> boardC = Firmware(0x86041B00, "SERIALCC", 0xCC, settings);
    const Record recordA{boardA, packageForA, std::nullopt};
    const RecordContents contents = recordA.Contents();
    PartWriting part{Part(), false, std::nullopt, "0:3:0.0"};
    part.ownRecordsCardAt = "0:2:0.0";
    const std::string meanwhile =
        "Put that board's card back in this slot and run the update to finish its update; to "
        "update the card in this slot meanwhile, run the update of this display adapter alone "
        "(romvise --pcisegbus=0:3:0.0 FILE), which asks first and keeps the record for that "
        "board";

    // Another board in the slot: its refusal says where the record's card is.
    const RecordMatch another =
        MatchRecordToChip(boardC, &contents, std::span<const OtherSlotContents>{}, part);
    EXPECT_EQ(another.verdict, RecordVerdict::AnotherBoard);
    EXPECT_EQ(another.Refusal(),
              "it belongs to another board (the EEPROM's Varnex serial number and 0x85 block "
              "differ); its card is in the slot at 0:2:0.0. " +
                  meanwhile);
    // A chip the record alone would settle (a board given the same data,
    // holding its firmware whole): the card elsewhere outweighs it.
    const RecordMatch same =
        MatchRecordToChip(boardA, &contents, std::span<const OtherSlotContents>{}, part);
    EXPECT_EQ(same.verdict, RecordVerdict::AnotherBoard);
    EXPECT_FALSE(same.Settles());
    EXPECT_EQ(same.Refusal(), "its card is in the slot at 0:2:0.0. " + meanwhile);
}

namespace
{
// The summary of `record` that its file of the current format carries,
// read as a secure part's or not: the file written, its summaries section
// read back from the file's bytes.
std::optional<CRecordSummary> CarriedSummary(const Record& record, bool secure)
{
    UpdateRecord written{UpdateWriteKind::Flash, record.before,
                         record.after.empty() ? std::nullopt : std::optional(record.after),
                         record.board, record.ecid};
    written.id = RandomId{0x1D};
    const std::optional<RecordSummaries> carried =
        RecordSummariesIn(EncodeUpdateRecord({0, 2, 0, 0, 0x7E2B, 0x0800}, written));
    if (!carried || carried->identity != "id " + RandomIdText(*written.id))
    {
        return std::nullopt;
    }
    for (const std::vector<uint8_t>& bytes : carried->summaries)
    {
        std::optional<CRecordSummary> summary = CRecordSummary::Decoded(bytes, carried->identity);
        if (summary && summary->Weighs(record.before.size(), secure))
        {
            return summary;
        }
    }
    return std::nullopt;
}
} // namespace

// A run keeps a summary of each other slot's or kept record in place of its
// body, and reads the record again only where the summary does not tell that
// it stands for nothing on a chip. Where it tells so, the whole record's
// weighing finds no evidence and names no board either, a stop that left
// the package's own data on the chip included; and it tells so for another
// board's chip of the model, or another GPU, the common case it spares. The
// summary the record's file carries, read back, is that very summary and
// answers alike.
TEST(RecordSummary, TellsThatARecordStandsForNothingOnlyWhereTheWholeWeighingFindsNothing)
{
    const std::vector<uint8_t> settings = {0x00, 0x11, 0x22, 0x33};
    const std::vector<uint8_t> boardA = Firmware(0x86041B00, "SERIALAA", 0xAA, settings);
    const std::vector<uint8_t> packageForA = Firmware(0x86041C00, "SERIALAA", 0xAA, settings);
    const std::vector<uint8_t> boardB = Firmware(0x86041B00, "SERIALBB", 0xBB, settings);
    // A flash that keeps none of the board's data writes the package's own;
    // stopped before its last changed block, the chip shows the package's.
    const std::vector<uint8_t> packageOwn = Firmware(0x86041C00, "PACKAGE1", 0xCC, {9, 9, 9, 9});
    std::vector<uint8_t> packageOwnStopped = packageOwn;
    size_t lastDiffering = 0;
    for (size_t at = 0; at < kPartSize; ++at)
    {
        lastDiffering = boardA[at] != packageOwn[at] ? at : lastDiffering;
    }
    const auto tail = static_cast<std::ptrdiff_t>(lastDiffering / kBlock * kBlock);
    std::copy_n(boardA.begin() + tail, kBlock, packageOwnStopped.begin() + tail);
    const GpuEcidHash gpuA = {0xA1, 0xA2, 0xA3};
    const GpuEcidHash gpuB = {0xB1, 0xB2, 0xB3};
    const Record updateOfA{boardA, packageForA, std::nullopt};
    const Record keepsNone{boardA, packageOwn, std::nullopt};
    const Record onGpuA{boardA, packageForA, std::nullopt, gpuA};
    // A record that names no target: settings a write may have taken from
    // any package are no evidence against its board.
    const Record noTarget{boardA, {}, std::nullopt};
    const std::vector<uint8_t> boardAOtherSettings =
        Firmware(0x86041B00, "SERIALAA", 0xAA, {9, 9, 9, 9});
    struct Case
    {
        const char* name;
        const Record* record;
        std::vector<uint8_t> chip;
        bool secure;
        std::optional<GpuEcidHash> gpu;
        bool standsForNothing;
    };
    const std::vector<Case> cases = {
        {"another board's chip", &updateOfA, boardB, false, std::nullopt, true},
        {"the board's chip", &updateOfA, boardA, false, std::nullopt, false},
        {"the board's chip, stopped", &updateOfA, Erased(boardA, 0, 1), false, std::nullopt, false},
        {"a stop that left the package's data", &keepsNone, packageOwnStopped, false, std::nullopt,
         false},
        {"a blank chip", &updateOfA, std::vector<uint8_t>(kPartSize, 0xFF), false, std::nullopt,
         false},
        {"another GPU", &onGpuA, boardA, true, gpuB, true},
        {"no target, the board's serial and other settings", &noTarget, boardAOtherSettings, false,
         std::nullopt, false},
        {"the same, where the record names its target", &updateOfA, boardAOtherSettings, false,
         std::nullopt, true},
        {"the same GPU", &onGpuA, boardB, true, gpuA, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const PartWriting part{Part(), c.secure, c.gpu, "0:3:0.0"};
        const CRecordSummary summary(c.record->Contents(), c.secure, "id 1");
        const bool standsForNothing = summary.StandsForNothingOn(WeighedChip(c.chip), part);
        EXPECT_EQ(standsForNothing, c.standsForNothing);
        const std::optional<CRecordSummary> carried = CarriedSummary(*c.record, c.secure);
        ASSERT_TRUE(carried);
        EXPECT_EQ(carried->Encoded(), summary.Encoded());
        EXPECT_EQ(carried->StandsForNothingOn(WeighedChip(c.chip), part), standsForNothing);
        if (standsForNothing)
        {
            EXPECT_EQ(WeighCardForRecord(c.chip, c.record->Contents(), part, false),
                      CardEvidence::None);
            EXPECT_EQ(Match(c.chip, nullptr, {c.record}, c.secure, c.gpu).verdict,
                      RecordVerdict::NoRecord);
            EXPECT_EQ(Match(c.chip, &updateOfA, {c.record}, c.secure, c.gpu).otherRecord, "");
        }
    }
    // The package's data the stop left are no evidence against the record:
    // the whole weighing names it.
    EXPECT_EQ(Match(packageOwnStopped, nullptr, {&keepsNone}).otherRecord, "other.rec");
}

// A summary read from a record file is bounded field by field: its encoding
// read back whole gives the same bytes, and one whose field does not fit
// what follows it, or what a summary may hold, is none (the record is then
// read whole).
TEST(RecordSummary, ASummaryWhoseFieldsDoNotFitIsNone)
{
    const auto le32 = [](uint32_t value)
    {
        return std::vector<uint8_t>{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                    static_cast<uint8_t>(value >> 16),
                                    static_cast<uint8_t>(value >> 24)};
    };
    // A part of 16 bytes, not secure, with a target, no ECID; one datum (a
    // serial, kind 0, "SRAL"); one range (4 bytes from 4) where one content
    // holds "SRAL".
    struct Fields
    {
        uint32_t size = 16;
        uint8_t secure = 0;
        uint32_t data = 1;
        uint32_t kind = 0;
        uint32_t valueLength = 4;
        uint32_t offset = 4;
        uint32_t contents = 1;
        std::vector<uint8_t> tail = {};
    };
    const std::vector<uint8_t> serial = {'S', 'R', 'A', 'L'};
    const auto encoded = [&](const Fields& f)
    {
        std::vector<uint8_t> bytes = le32(f.size);
        bytes.insert(bytes.end(), {f.secure, 0, 0});
        for (const std::vector<uint8_t>& part :
             {le32(f.data), le32(f.kind), le32(f.valueLength), serial, le32(1), le32(f.offset),
              le32(4), le32(f.contents), serial, f.tail})
        {
            bytes.insert(bytes.end(), part.begin(), part.end());
        }
        return bytes;
    };
    const std::vector<uint8_t> whole = encoded({});
    const std::optional<CRecordSummary> read = CRecordSummary::Decoded(whole, "id 1");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Encoded(), whole);
    EXPECT_TRUE(read->Weighs(16, false));
    EXPECT_EQ(read->Identity(), "id 1");

    struct Case
    {
        const char* name;
        Fields fields;
    };
    const Case cases[] = {
        {"a flag neither 0 nor 1", {.secure = 2}},
        {"more data than bytes", {.data = 0x10000000}},
        {"a kind of datum not known", {.kind = 6}},
        {"a value longer than what follows", {.valueLength = 0x100}},
        {"a range past the part", {.offset = 13}},
        {"more contents than a record holds",
         {.contents = 4, .tail = std::vector<uint8_t>(12, 'S')}},
        {"a byte after the last field", {.tail = {0}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(CRecordSummary::Decoded(encoded(c.fields), "id 1"));
    }
    for (size_t cut = 0; cut < whole.size(); ++cut)
    {
        EXPECT_FALSE(CRecordSummary::Decoded(std::span(whole).first(cut), "id 1")) << cut;
    }
}
