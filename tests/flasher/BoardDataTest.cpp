// Whether a saved firmware holds another board's data: the board's 0x85 block
// counts by its absence too, unless the chip holds no GPU image to say
// anything of its board.

#include "flasher/BoardData.h"
#include "flasher/RecordMatch.h"
#include "BoardFirmware.h"
#include "FirmwareImages.h"
#include "FlasherMachine.h"
#include "image/OffsetModeScope.h"
#include "testkit/crypto/SignedImageBuilder.h"
#include "testkit/varnex/VarnexFirmware.h"
#include "testkit/varnex/VarnexStoreBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <span>
#include <string>

namespace
{
CRefPtr<IROMImage> ImageOfBytes(const std::vector<uint8_t>& bytes)
{
    return IROMImage::CreateFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// What a chip holds after `delete`: the firmware's Varnex block alone.
std::vector<uint8_t> DeletedChip()
{
    const std::vector<uint8_t> store =
        testkit::CVarnexStoreBuilder().Img("1.2", 0x0800, 0x7E2B, 0x0001, 0x7E2B).BuildRaw();
    CFlasherMachine rig({{0x0800, 8, testkit::WithVarnexBlock(MakeFirmware(), store)}});
    rig.flasher->DeleteVbios(rig.ui, rig.bus, rig.Adapter(0), rig.database, true, &rig.log);
    std::vector<uint8_t> chip = rig.ChipBytes(0);
    EXPECT_EQ(ImageOfBytes(chip)->FindNBSIBlock(), 0) << "the Varnex block alone";
    return chip;
}
} // namespace

TEST(BoardData, ABoardBlockTheChipLacksIsAnotherBoardsUnlessTheChipHoldsNoGpuImage)
{
    const std::vector<uint8_t> payload = {0xB0, 0xA4, 0xD0, 0xA7, 0xA0, 0x11, 0x22, 0x33};
    const std::vector<uint8_t> withBlock =
        FirmwareBuilder().Block(0x85, 0x200).Payload(payload).Build();
    const std::vector<uint8_t> without = MakeFirmware({.version = 0x86041A00});
    struct Case
    {
        const char* name;
        std::vector<uint8_t> chip;
        std::vector<uint8_t> saved;
        std::string difference;
    };
    const std::vector<Case> cases = {
        {"a board built without one", without, withBlock, "0x85 block"},
        {"the board's own block", withBlock, withBlock, ""},
        {"neither has one", without, MakeFirmware(), ""},
        {"an erased chip", std::vector<uint8_t>(0x10000, 0xFF), withBlock, ""},
        {"a chip of no firmware", std::vector<uint8_t>(0x10000, 0x00), withBlock, ""},
        {"firmware deleted around its Varnex store", DeletedChip(), withBlock, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BoardDataDifference(*ImageOfBytes(c.chip), *ImageOfBytes(c.saved), false),
                  c.difference);
    }
}

// On a secure part, a GUID the adapter's firmware signature fixes is that
// firmware's (an update there writes the package's): it tells no board
// apart, even when the signature fixes only part of its record. Outside the
// signature, or on a part that checks nothing, it does.
TEST(BoardData, AGuidUnderTheAdaptersSignatureOnASecurePartIsNotTheBoards)
{
    const std::vector<uint8_t> settings = {0x5E, 0x77};
    auto signedWithGuid = [&](std::optional<uint32_t> signedBodyEnd)
    {
        testkit::SignedImageSpec spec;
        spec.signedBodyEnd = signedBodyEnd;
        spec.describeBody = [&](testkit::CGpuImageBuilder& builder)
        { DescribeWithBoardData(builder, 0x86041C00, 0x0123456789ABCDEF, settings); };
        return testkit::BuildSignedImage(spec).bytes;
    };
    // Where the GUID record lies in the x86 block, which starts the image.
    const uint32_t guidRecord = [&]
    {
        const CRefPtr<IROMImage> image = ImageOfBytes(signedWithGuid({}));
        COffsetModeScope on(image.get(), true);
        return static_cast<uint32_t>(image->GetIEEE1394GUIDOffset());
    }();
    testkit::CGpuImageBuilder saved;
    saved.Block(testkit::CGpuImageBuilder::kX86, 0x10000);
    DescribeWithBoardData(saved, 0x86041B00, 0xB0A4D00000C0FFEE, settings);
    const struct
    {
        const char* name;
        std::vector<uint8_t> chip;
        bool secure;
        std::string difference;
    } cases[] = {
        {"under the signature, secure", signedWithGuid({}), true, ""},
        {"under the signature, a part that checks nothing", signedWithGuid({}), false,
         "IEEE 1394 GUID"},
        {"outside the signature, secure", signedWithGuid(0x400), true, "IEEE 1394 GUID"},
        // The signature fixes the record's first bytes: the update writes the
        // package's record all the same.
        {"partly under the signature, secure", signedWithGuid(guidRecord + 2), true, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            BoardDataDifference(*ImageOfBytes(c.chip), *ImageOfBytes(saved.Build()), c.secure),
            c.difference);
    }
}

// An image takes its board's name from the catalogue; a board the catalogue
// does not know leaves the image's name as it was.
TEST(BoardData, AnImageIsNamedAfterABoardTheCatalogueKnows)
{
    const CRefPtr<IBoardDatabase> boards(CreateBoardDatabase());
    struct Case
    {
        uint16_t boardId;
        bool known;
        std::string name;
    };
    const Case cases[] = {
        {0x0201, true, "Korvan Avrel2 710 Reference Board"},
        {0x7FFE, false, "kept"},
        {0x0000, false, "kept"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.boardId);
        const CRefPtr<IROMImage> image = ImageOfBytes(MakeFirmware({.boardId = c.boardId}));
        image->Parse();
        image->SetBoardName("kept");
        EXPECT_EQ(NameAfterBoard(*image, *boards), c.known);
        EXPECT_EQ(image->GetBoardName(), c.name);
        EXPECT_EQ(KnownBoardName(*boards, c.boardId),
                  c.known ? std::optional<std::string>(c.name) : std::nullopt);
    }
}

// A signed image's own 0x85 block in front of its certificate block came
// with the firmware: the carry leaves it, and every byte the signature fixes,
// in place, and puts the board's block behind the chain, where the next
// carry finds it again and replaces it, the image's own block still left.
TEST(BoardData, AnImagesOwnBlockInFrontOfItsSignedBytesStaysAndTheBoardsFollows)
{
    const std::vector<uint8_t> ownPayload(0x40, 0xA6);
    testkit::SignedImageSpec spec;
    spec.blocksBeforeCertificate = [&](testkit::CGpuImageBuilder& builder)
    { builder.Block(0x85, 0x200).Payload(ownPayload); };
    const testkit::SignedImage package = testkit::BuildSignedImage(spec);
    auto boardImage = [](uint8_t fill)
    {
        const std::vector<uint8_t> board =
            FirmwareBuilder().Block(0x85, 0x200).Payload(std::vector<uint8_t>(0x40, fill)).Build();
        CRefPtr<IROMImage> current = ImageOfBytes(board);
        current->SetOffsetMode(true);
        return current;
    };
    CRefPtr<IROMImage> image = package.Image();
    image->SetOffsetMode(true);
    EXPECT_EQ(FindBoardBlock(*image), -1) << "the image's own block is no board's";
    const std::vector<SignedImageRange> fixed = SignatureFixedRanges(*package.Image());
    ASSERT_FALSE(fixed.empty());
    auto expectCarried = [&](IROMImage& current)
    {
        const uint8_t* carried = IROMImage::ReadOnlyBuffer(image.get());
        for (const SignedImageRange& range : fixed)
        {
            EXPECT_TRUE(std::equal(
                package.bytes.begin() + static_cast<std::ptrdiff_t>(range.offset),
                package.bytes.begin() + static_cast<std::ptrdiff_t>(range.offset + range.length),
                carried + range.offset))
                << range.offset;
        }
        EXPECT_EQ(image->FindNthPCIBlock(0x85, 0),
                  static_cast<int32_t>(package.layout.x86Block + 0x10000));
        EXPECT_GT(FindBoardBlock(*image), static_cast<int32_t>(package.layout.certificateBlock));
        EXPECT_EQ(BoardBlockBytes(*image), BoardBlockBytes(current));
        EXPECT_EQ(image->FindNthPCIBlock(0x85, 2), -1) << "one board block, never two";
    };

    const CRefPtr<IROMImage> first = boardImage(0x5A);
    CarryBoardBlock(*first, *image);
    {
        SCOPED_TRACE("the first carry");
        expectCarried(*first);
    }

    const CRefPtr<IROMImage> second = boardImage(0x3C);
    CarryBoardBlock(*second, *image);
    {
        SCOPED_TRACE("a carry over the board's block");
        expectCarried(*second);
    }
}

namespace
{
// Where the bytes are found in the content; it must hold them.
size_t Find(const std::vector<uint8_t>& content, const std::vector<uint8_t>& bytes)
{
    const auto found = std::search(content.begin(), content.end(), bytes.begin(), bytes.end());
    EXPECT_NE(found, content.end());
    return found == content.end() ? 0 : static_cast<size_t>(found - content.begin());
}
} // namespace

// A content shows a datum of the board's only where it holds together: a
// serial with bits an erase cut off set, a 0x85 block whose sum is off, show
// nothing, and on a part that writes only checked firmware the GUID is the
// package's, not the board's. Each datum says where its bytes lie.
TEST(BoardData, AContentShowsOnlyTheDataThatHoldTogether)
{
    const std::vector<uint8_t> block = {0xB0, 0xA4, 0xD0, 0xA7, 0xA0, 0x11, 0x22, 0x33};
    const std::vector<uint8_t> whole = BoardFirmware("KEEPME42", block);
    const auto kinds = [](const std::vector<uint8_t>& content, bool secure)
    {
        std::vector<BoardDatumKind> shown;
        for (const BoardDatum& datum : BoardDataOf(content, secure))
        {
            shown.push_back(datum.kind);
            for (const BoardDatumPlace& place : datum.places)
            {
                EXPECT_TRUE(std::equal(place.bytes.begin(), place.bytes.end(),
                                       content.begin() + static_cast<std::ptrdiff_t>(place.offset)))
                    << BoardDatumName(datum.kind) << " lies where it says";
            }
        }
        return shown;
    };
    using Kind = BoardDatumKind;
    EXPECT_EQ(kinds(whole, false),
              (std::vector<Kind>{Kind::VarnexSerial, Kind::BoardBlock, Kind::Guid, Kind::Straps}));
    EXPECT_EQ(kinds(whole, true),
              (std::vector<Kind>{Kind::VarnexSerial, Kind::BoardBlock, Kind::Straps}))
        << "a secure part's GUID is the package's";
    const BoardDatum serial = BoardDataOf(whole, false).front();
    EXPECT_EQ(std::string(serial.value.begin(), serial.value.end()), "KEEPME42");

    std::vector<uint8_t> serialCut = whole;
    const std::string text = "KEEPME42";
    serialCut[Find(whole, std::vector<uint8_t>(text.begin(), text.end())) + 2] |= 0x80;
    EXPECT_EQ(kinds(serialCut, false), (std::vector<Kind>{Kind::BoardBlock, Kind::Guid, Kind::Straps}));
    std::vector<uint8_t> blockCut = whole;
    blockCut[Find(whole, block) + 5] |= 0x04;
    EXPECT_EQ(kinds(blockCut, false), (std::vector<Kind>{Kind::VarnexSerial, Kind::Guid, Kind::Straps}));
    EXPECT_TRUE(BoardDataOf(std::vector<uint8_t>(0x4000, 0xFF), false).empty());
}

// Behind a head an update's first erases left erased, the chain that
// remains gives the board's serial number and 0x85 block, each only where it
// holds together, whatever whole block of other firmware lies in front of
// it; a chain that runs past the part, or none at all, gives nothing, and
// neither does a part whose head holds firmware.
TEST(BoardData, BehindAnErasedHeadOnlyTheBoardsWholeDataRemain)
{
    const std::vector<uint8_t> block = {0xB0, 0xA4, 0xD0, 0xA7, 0xA0, 0x11, 0x22, 0x33};
    const std::vector<uint8_t> whole = BoardFirmware("KEEPME42", block, {.length = 0x8000});
    const auto erased = [&](size_t length, std::vector<uint8_t> content)
    {
        std::fill_n(content.begin(), std::min(length, content.size()), 0xFF);
        return content;
    };
    std::vector<uint8_t> blockCut = whole;
    blockCut[Find(whole, block) + 5] |= 0x04;
    // A bit an erase cut off set in the store's first byte: it no longer
    // reads as a store.
    std::vector<uint8_t> storeCut = whole;
    {
        CRefPtr<IROMImage> image = ImageOfBytes(whole);
        image->Parse();
        COffsetModeScope off(image.get(), false);
        const int32_t store = image->FindNBSIObject(nbsi::kTypeVarnexImage);
        ASSERT_NE(store, -1);
        storeCut[static_cast<size_t>(store)] |= 0x80;
    }
    // The chain's last block does not say it is the last: the chain runs
    // on past the part's end.
    std::vector<uint8_t> endCut = whole;
    {
        CRefPtr<IROMImage> image = ImageOfBytes(whole);
        image->Parse();
        COffsetModeScope off(image.get(), false);
        const int32_t last = image->FindNBSIBlock();
        image->ClearPCIRLastImage(last, 0);
        image->ClearKPDELastImage(last, 0);
        image->ReadBlock(endCut.data(), 0, static_cast<uint32_t>(endCut.size()));
    }
    // A whole chain of no board's data behind the head, in front of the
    // board's chain: firmware the first block's body carries.
    std::vector<uint8_t> embedded = erased(0x2000, whole);
    {
        const std::vector<uint8_t> other = MakeFirmware({.length = 0x1000});
        std::copy(other.begin(), other.end(), embedded.begin() + 0x2000);
    }
    // A head that holds firmware of no board's data, the board's whole
    // chain behind it: the firmware at the head is the part's, and what lies
    // behind it is no board data of its.
    std::vector<uint8_t> headed(0x2000 + whole.size(), 0xFF);
    {
        const std::vector<uint8_t> other = MakeFirmware({.length = 0x1000});
        std::copy(other.begin(), other.end(), headed.begin());
        std::copy(whole.begin(), whole.end(), headed.begin() + 0x2000);
    }
    using Kind = BoardDatumKind;
    struct Case
    {
        const char* name;
        std::vector<uint8_t> content;
        std::vector<Kind> remaining;
    };
    const std::vector<Case> cases = {
        {"the first 8 KiB erased", erased(0x2000, whole), {Kind::VarnexSerial, Kind::BoardBlock}},
        {"the first 32 KiB erased", erased(0x8000, whole), {Kind::VarnexSerial, Kind::BoardBlock}},
        {"a chain of no board's data in front", embedded, {Kind::VarnexSerial, Kind::BoardBlock}},
        {"a 0x85 block whose sum is off", erased(0x2000, blockCut), {Kind::VarnexSerial}},
        {"a store that does not read", erased(0x2000, storeCut), {Kind::BoardBlock}},
        {"a chain that runs past the part", erased(0x2000, endCut), {}},
        {"erased to its end", erased(whole.size(), whole), {}},
        {"a head that holds firmware", headed, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const CRefPtr<IROMImage> remains = BoardDataBehindErasedHead(c.content);
        // What the carry takes from the chain: its Varnex store and its
        // board's 0x85 block, whatever they hold.
        std::vector<Kind> found;
        if (remains && remains->HasNBSIObject(nbsi::kTypeVarnexImage))
        {
            found.push_back(Kind::VarnexSerial);
        }
        if (remains && FindBoardBlock(*remains) != -1)
        {
            found.push_back(Kind::BoardBlock);
        }
        EXPECT_EQ(found, c.remaining);
        if (remains && found == std::vector<Kind>{Kind::VarnexSerial, Kind::BoardBlock})
        {
            COffsetModeScope off(remains.get(), false);
            const uint8_t* const bytes = IROMImage::ReadOnlyBuffer(remains.get());
            const std::vector<BoardDatum> data =
                BoardDataOf(std::span<const uint8_t>(bytes, remains->GetLoadedSize()), false);
            ASSERT_EQ(data.size(), 2u);
            EXPECT_EQ(std::string(data[0].value.begin(), data[0].value.end()), "KEEPME42");
            EXPECT_TRUE(std::search(data[1].value.begin(), data[1].value.end(), block.begin(),
                                    block.end()) != data[1].value.end());
        }
    }
}

// Every kind of board data has one row, whole for what is done with it: a
// weighed kind is found, a kind carried before the gate has its copy and its
// carry, one carried behind the chain its copy and what sets it aside, and
// each compared kind its own place in a refusal's list. A row that lacks
// one of these would leave its kind out, or stop the flash that reaches it.
TEST(BoardData, EveryKindHasOneRowWholeForWhatIsDoneWithIt)
{
    const std::span<const BoardDataKind> rows = BoardDataKinds();
    std::set<std::string> names;
    std::set<int> compareOrders;
    for (int index = 0; index <= static_cast<int>(BoardDatumKind::ProductNumber); ++index)
    {
        const auto kind = static_cast<BoardDatumKind>(index);
        ASSERT_EQ(std::count_if(rows.begin(), rows.end(),
                                [&](const BoardDataKind& row) { return row.kind == kind; }),
                  1)
            << index;
        const BoardDataKind& row = BoardDataKindOf(kind);
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(names.insert(row.name).second) << "a name of its own";
        EXPECT_EQ(row.find != nullptr, row.identity != BoardIdentity::None);
        const BoardDataKind::Carry& carry = row.carry;
        switch (carry.step)
        {
        case BoardCarryStep::WithVarnexStore:
            EXPECT_EQ(carry.copy, nullptr) << "the store's merge carries it";
            break;
        case BoardCarryStep::BeforeGate:
            EXPECT_NE(carry.copy, nullptr);
            EXPECT_NE(carry.carry, nullptr);
            EXPECT_FALSE(carry.refusal != nullptr && carry.givesWay != nullptr);
            break;
        case BoardCarryStep::ChainEnd:
            EXPECT_NE(carry.copy, nullptr);
            EXPECT_NE(carry.remove, nullptr);
            break;
        }
        if (row.compare.read != nullptr)
        {
            EXPECT_TRUE(compareOrders.insert(row.compare.order).second);
        }
    }
    EXPECT_EQ(rows.size(), names.size()) << "no row of a kind the list does not name";
}

namespace
{
constexpr size_t kMatchPartSize = 0x20000;

// A 128 KiB part of 4 KiB erase blocks, as the record match weighs it.
CEEPROMType MatchPart()
{
    CEEPROMType part;
    part.ManufacturerID = 0xEF;
    part.KbytesPerBlock = 4;
    part.BytesPerPage = 256;
    part.SizeDepthInKbit = kMatchPartSize * 8 / 1024;
    part.SizeWidthBits = 1;
    part.EraseReqBeforeChipSectorWrite = true;
    return part;
}

// A firmware of one x86 block and what `describe` adds to it, in the part's
// size.
std::vector<uint8_t>
FirmwareShowing(const std::function<void(testkit::CGpuImageBuilder&)>& describe)
{
    testkit::CGpuImageBuilder builder;
    builder.Block(testkit::CGpuImageBuilder::kX86, 0x1000);
    describe(builder);
    std::vector<uint8_t> content = builder.Build();
    content.resize(kMatchPartSize, 0xFF);
    return content;
}
} // namespace

// A chip that does not hold a bit written to it is still the record's board
// where it shows, equal to the board's, a datum given to that board alone:
// the record serves reads of its firmware. A datum the boards of a model
// share (their settings, their straps) does not tell the board, so a chip
// that shows only such data is another board's, and the record serves none.
TEST(BoardData, OnlyADatumGivenToOneBoardTellsARecordsBoardOnAChipThatDoesNotReadBack)
{
    using Builder = testkit::CGpuImageBuilder;
    const std::vector<uint8_t> settings = {0x5E, 0x77, 0xB0, 0xA4};
    const std::vector<uint8_t> store =
        testkit::CVarnexStoreBuilder()
            .Img("1.2", 0x0800, 0x7E2B, 0x0001, 0x7E2B)
            .Obd("699-12345-0000-000", "Korvan Test Board", "KEEPME42")
            .BuildRaw();
    using Kind = BoardDatumKind;
    const struct
    {
        // What the board's firmware shows.
        std::vector<Kind> shown;
        std::vector<uint8_t> board;
        RecordVerdict verdict;
    } cases[] = {
        {{Kind::VarnexSerial},
         [&]
         {
             std::vector<uint8_t> content =
                 testkit::WithVarnexBlock(FirmwareShowing([](Builder&) {}), store);
             content.resize(kMatchPartSize, 0xFF);
             return content;
         }(),
         RecordVerdict::OwnUnexplained},
        {{Kind::BoardBlock},
         FirmwareShowing(
             [](Builder& builder) {
                 builder.Block(0x85, 0x200).Payload({0xB0, 0xA4, 0xD0, 0xA7});
             }),
         RecordVerdict::OwnUnexplained},
        // The GUID record is found through the hardware data area, which
        // holds the straps.
        {{Kind::Guid, Kind::Straps},
         FirmwareShowing(
             [](Builder& builder)
             { builder.HardwareDataArea(0x7E2B, 0x0001).GuidRecord(0xB0A4D000, 0x00C0FFEE); }),
         RecordVerdict::OwnUnexplained},
        {{Kind::Settings},
         FirmwareShowing(
             [&](Builder& builder)
             {
                 const testkit::PreservationEntry entry{
                     static_cast<uint16_t>(builder.Place(settings)),
                     static_cast<uint16_t>(settings.size()), 0, 0};
                 testkit::InfoToken info;
                 info.preservationTable =
                     static_cast<uint16_t>(builder.PreservationTable(0x11, {entry}));
                 builder.Info(info);
             }),
         RecordVerdict::AnotherBoard},
        {{Kind::Straps},
         FirmwareShowing([](Builder& builder) { builder.HardwareDataArea(0x7E2B, 0x0001); }),
         RecordVerdict::AnotherBoard},
    };
    const CEEPROMType part = MatchPart();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(BoardDatumName(c.shown.front()));
        std::vector<Kind> shown;
        for (const BoardDatum& datum : BoardDataOf(c.board, false))
        {
            shown.push_back(datum.kind);
        }
        ASSERT_EQ(shown, c.shown);
        // A bit the part does not hold, where the firmware leaves the part
        // erased and the update rewrites the same firmware.
        std::vector<uint8_t> chip = c.board;
        chip.back() = 0xFE;
        const RecordContents record{c.board, c.board, c.board};
        EXPECT_EQ(MatchRecordToChip(chip, &record, {}, {part}).verdict, c.verdict);
    }
}
