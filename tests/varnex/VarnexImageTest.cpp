/*
 * Tests CVarnexImage parsing, layout rules and writing of Varnex stores that CVarnexStoreBuilder
 * builds byte by byte, in a raw form (a ROM directory followed by the objects it lists) and in a
 * file-system form. In the raw layout these tests edit, the date sits at bytes 10-13. Five-byte
 * directory entries start at byte 14, each a three-byte tag followed by a little-endian 16-bit
 * offset. Each object has an eight-byte header whose bytes 5-6 hold the object's total size. Most
 * tests parse bytes, change objects or the directory, serialize and parse the result again, so a
 * change to either the parser or the writer shows up as a broken round trip.
 */
#include "varnex/VarnexImage.h"
#include "testkit/CapturedOutput.h"
#include "testkit/varnex/CapturedLog.h"
#include "testkit/varnex/VarnexStoreBuilder.h"
#include "varnex/VarnexFileSystem.h"
#include "varnex/VarnexRomObject.h"
#include "varnex/VarnexTypedObjects.h"

#include <gtest/gtest.h>

#include <sstream>

namespace
{

using testkit::CapturedLog;
using testkit::CVarnexStoreBuilder;

// Lists the tags of image's objects as strings, in GetObjects order; for a parsed raw image that
// is the ROM directory first and then the objects in entry order, as
// ParsesTheRawFormInDirectoryOrder expects.
std::vector<std::string> Tags(const CVarnexImage& image)
{
    std::vector<std::string> tags;
    for (const CVarnexImageObject* object : image.GetObjects())
    {
        tags.push_back(TagToString(object->GetTag()));
    }
    return tags;
}

// A store with an object of every kind, read-write ones among them.
CVarnexStoreBuilder EveryKind(uint32_t entries)
{
    CVarnexStoreBuilder builder;
    builder.Directory(entries)
        .Img("96.00.5E.00.01", 0x2204, 0x10DE, 0x1454, 0x10DE)
        .Obd("699-12345-0000-A01")
        .Oem({1, 2, 3, 4, 5})
        .WithAttribute(0x01)
        .Ecc(std::vector<uint8_t>(40, 0xEC))
        .WithVersion(2, 1)
        .WithAttribute(0x03)
        .Pbl(3, 0, {0x20001000}, {0x20001000, 0x40002000})
        .WithAttribute(0x01)
        .Ppo({{1, 2, 250}})
        .WithAttribute(0xFF)
        .Een({0xFFFFFFFE})
        .Bbo(7, 1, 0x1234)
        .WithAttribute(0x02)
        .Generic("BBX", std::vector<uint8_t>(300, 0x00))
        .Generic("PGM", std::vector<uint8_t>(12, 0xFF));
    return builder;
}

TEST(VarnexImageTest, UnreadableBytesGiveAnEmptyImage)
{
    // Each input must give an image with no objects that reports itself invalid: no bytes, a run
    // of 0xFF, an unknown signature, a two-byte stub, and two headers whose contents run past the
    // end of the buffer.
    const std::vector<std::vector<uint8_t>> inputs = {
        {},
        std::vector<uint8_t>(64, 0xFF),
        {'R', 'O', 'X', 0, 0, 0, 0, 0},
        {'R', 'O'},
        {'J', 'F', 'F', 'S', 2, 0, 0, 0}, // shorter than its superblock
        {'R', 'O', 'M', 1, 1, 64, 0, 0},  // directory cut short
    };
    for (const auto& bytes : inputs)
    {
        CVarnexImage image(bytes);
        EXPECT_EQ(image.GetObjectCount(), 0u);
        EXPECT_FALSE(image.IsValid());
    }
    // An empty buffer counts as erased, and a file-system header too short for its superblock is
    // not recognised as any format.
    EXPECT_TRUE(CVarnexImage::IsErased({}));
    EXPECT_EQ(CVarnexImage::DetectFormat(inputs[4]), CVarnexImage::kFormatUnknown);
}

TEST(VarnexImageTest, ParsesTheRawFormInDirectoryOrder)
{
    // With no Directory call the builder writes a 64-byte, 10-entry directory, so IMG lands at 64
    // and OBD at 128, which means IMG takes 64 bytes.
    const auto raw = CVarnexStoreBuilder().Img("1.0", 1, 2, 3, 4).Obd("P").BuildRaw();
    CVarnexImage image(raw);
    ASSERT_TRUE(image.IsValid());
    EXPECT_EQ(Tags(image), (std::vector<std::string>{"ROM", "IMG", "OBD"}));
    std::vector<VarnexDirectoryEntry> entries;
    // ListEntries gives only the two used entries of the ten, in directory order, with their
    // offsets.
    static_cast<CVarnexImageRomObject*>(image.FindObject(VarnexTags::ROM))->ListEntries(entries);
    EXPECT_EQ(entries,
              (std::vector<VarnexDirectoryEntry>{{VarnexTags::IMG, 64}, {VarnexTags::OBD, 128}}));
}

TEST(VarnexImageTest, SkipsUnusedEntriesAndRefusesMismatchedObjects)
{
    // BBX holds one data byte, so its size field is 9: eight header bytes plus the data.
    auto raw = CVarnexStoreBuilder().Img("1.0", 1, 2, 3, 4).Generic("BBX", {1}).BuildRaw();
    // Entry 1 (BBX) becomes FF FF FF: skipped.
    std::fill(raw.begin() + 19, raw.begin() + 22, 0xFF);
    CVarnexImage skipped(raw);
    EXPECT_TRUE(skipped.IsValid());
    EXPECT_EQ(Tags(skipped), (std::vector<std::string>{"ROM", "IMG"}));

    // Entry 1 names PGM while BBX lies there: an empty object, an invalid image.
    raw[19] = 'P', raw[20] = 'G', raw[21] = 'M';
    // The mismatched entry still counts as a third object, but the image as a whole is invalid and
    // SerializeRaw writes nothing for it.
    CVarnexImage mismatched(raw);
    EXPECT_EQ(mismatched.GetObjectCount(), 3u);
    EXPECT_FALSE(mismatched.IsValid());
    EXPECT_TRUE(mismatched.SerializeRaw().empty());
}

TEST(VarnexImageTest, StoreWhoseObjectsShareBytesIsRefused)
{
    // A BBX whose body holds a whole PGM object, so that an entry can point inside it.
    const std::vector<uint8_t> pgm = {'P', 'G', 'M', 1, 0, 10, 0, 0, 7, 7};
    // In nested the BBX sits at 64 with size 18, so its body and the PGM copy inside it start at
    // 72, and the listed PGM follows at 82.
    const auto nested = CVarnexStoreBuilder().Generic("BBX", pgm).Generic("PGM", {7, 7}).BuildRaw();
    const auto twoBbx = CVarnexStoreBuilder().Generic("BBX", {1}).Generic("BBX", {2}).BuildRaw();
    ASSERT_TRUE(CVarnexImage(nested).IsValid());
    ASSERT_TRUE(CVarnexImage(twoBbx).IsValid());
    // Entry 1 of the directory: tag at bytes 19-21, offset at 22-23.
    struct Case
    {
        const char* name;
        std::vector<uint8_t> raw;
        std::array<uint8_t, 3> tag;
        uint16_t offset;
    };
    // Each case rewrites entry 1 so that two objects would share bytes: at 72 inside the BBX body,
    // at 64 on top of the first BBX, or at 0 over the directory; any overlap must discard every
    // object, not only the bad one.
    const Case cases[] = {
        {"PGM entry inside the BBX", nested, {'P', 'G', 'M'}, 64 + 8},
        {"two entries at one offset", twoBbx, {'B', 'B', 'X'}, 64},
        {"an entry over the directory", nested, {'R', 'O', 'M'}, 0},
    };
    // Taking Case by value gives each iteration its own copy of raw, so one case's edits never
    // reach the next case or nested and twoBbx.
    for (Case c : cases)
    {
        std::copy(c.tag.begin(), c.tag.end(), c.raw.begin() + 19);
        c.raw[22] = static_cast<uint8_t>(c.offset);
        c.raw[23] = static_cast<uint8_t>(c.offset >> 8);
        CVarnexImage image(c.raw);
        EXPECT_EQ(image.GetObjectCount(), 0u) << c.name;
        EXPECT_FALSE(image.IsValid()) << c.name;
    }
}

TEST(VarnexImageTest, ObjectGrownWithoutDirectoryUpdateIsNeverWrittenOverTheNext)
{
    // BBX starts at 64 with size 9, so PGM is listed at 73.
    const auto raw = CVarnexStoreBuilder().Generic("BBX", {1}).Generic("PGM", {2, 2}).BuildRaw();
    CVarnexImage image(raw);
    ASSERT_TRUE(image.IsValid());
    // 28 bytes from 64 now: the PGM listed at 73 lies wholly inside.
    ASSERT_TRUE(image.FindObject(VarnexTags::BBX)->SetData(std::vector<uint8_t>(20, 3)));
    // SetData changes only the object; the directory still places PGM at 73, inside the grown BBX,
    // so SerializeRaw returns nothing rather than overwrite it.
    EXPECT_TRUE(image.SerializeRaw().empty());

    auto calendar = CreateFixedVarnexCalendar({5, 3, 2024});
    // UpdateDirectory recomputes offsets from current sizes, so PGM moves to 92 (64 + 28); the
    // fixed calendar keeps the stamped date constant.
    ASSERT_TRUE(image.UpdateDirectory(calendar.get()));
    const auto rewritten = image.SerializeRaw();
    CVarnexImage reread(rewritten);
    ASSERT_TRUE(reread.IsValid());
    EXPECT_EQ(reread.FindObject(VarnexTags::BBX)->GetData(), std::vector<uint8_t>(20, 3));
    EXPECT_EQ(reread.FindObject(VarnexTags::PGM)->GetData(), (std::vector<uint8_t>{2, 2}));
}

TEST(VarnexImageTest, EveryKindSurvivesRawToFileSystemToRaw)
{
    // Both directory sizes must round-trip, and the builder's own file-system bytes serve as the
    // reference for Serialize.
    for (const uint32_t entries : {10u, 19u})
    {
        const auto builder = EveryKind(entries);
        const auto raw = builder.BuildRaw();
        CapturedLog captured;
        testkit::CapturedConsole consoleOut;
        CVarnexImage fromRaw(raw);
        ASSERT_TRUE(fromRaw.IsValid());
        EXPECT_EQ(fromRaw.GetObjectCount(), 11u);
        // Raw in, raw out must be byte-identical, unused entries and attributes included.
        EXPECT_EQ(fromRaw.SerializeRaw(), raw);

        const auto fs = fromRaw.Serialize(CVarnexImage::kSerializeFileSystem, consoleOut.console,
                                          &captured.log);
        // The builder writes the file-system form independently: same bytes.
        EXPECT_EQ(fs, builder.BuildFileSystem());
        // The file-system form is expected at 32768 bytes for both directory sizes.
        ASSERT_EQ(fs.size(), 32768u);

        CVarnexImage fromFs(fs);
        ASSERT_TRUE(fromFs.IsValid());
        EXPECT_EQ(fromFs.SerializeRaw(), raw);
        // Parsing the file-system form and writing it again must reproduce it exactly.
        EXPECT_EQ(fromFs.SerializeFileSystem(consoleOut.console, &captured.log), fs);
    }
}

TEST(VarnexImageTest, ParsingNeverChangesTheBytesGiven)
{
    // A stale copy of a read-write node is retired by the mount, in a copy.
    auto fs = CVarnexStoreBuilder().Generic("BBX", {1, 2, 3}).WithAttribute(1).BuildFileSystem();
    // A replacement BBX body: header with size 11 followed by the three data bytes 9, 9, 9.
    const std::vector<uint8_t> body = {'B', 'B', 'X', 1, 0, 11, 0, 1, 9, 9, 9};
    const auto newer = testkit::MakeVarnexFsNode(0x06, "BBX", 0, body, 1);
    std::copy(newer.begin(), newer.end(), fs.begin() + 4096 + 128);
    const auto before = fs;
    CVarnexImage image(fs);
    // The image must work on its own copy: fs must equal before byte for byte, although retiring
    // the stale node changes the mounted data.
    EXPECT_EQ(fs, before);
    ASSERT_TRUE(image.IsValid());
    EXPECT_EQ(image.FindObject(VarnexTags::BBX)->GetData(), (std::vector<uint8_t>{9, 9, 9}));
}

TEST(VarnexImageTest, UpdateDirectoryFollowsNewSizesAndStampsTheDate)
{
    // The 10-entry directory is 64 bytes long, the 19-entry one 112 bytes with
    // three trailing bytes that the rebuild carries over.
    struct
    {
        uint32_t entries;
        uint16_t first;
    } const table[] = {{10, 64}, {19, 112}};
    for (const auto& row : table)
    {
        SCOPED_TRACE(row.entries);
        auto raw = CVarnexStoreBuilder()
                       .Directory(row.entries, {1, 1, 2000})
                       .Img("1.0", 1, 2, 3, 4)
                       .Obd("P")
                       .Generic("BBX", std::vector<uint8_t>(4, 1))
                       .BuildRaw();
        // Recognisable values go into the three bytes 109-111 that follow the 19 five-byte entries
        // starting at 14 (14 + 95 = 109).
        if (row.entries == 19)
        {
            raw[109] = 0xA1, raw[110] = 0xA2, raw[111] = 0xA3;
        }
        CVarnexImage image(raw);
        // BBX grows from 4 to 12 data bytes; as the last object it keeps its offset, but its size
        // field must become 20.
        ASSERT_TRUE(image.FindObject(VarnexTags::BBX)->SetData(std::vector<uint8_t>(12, 2)));
        auto calendar = CreateFixedVarnexCalendar({5, 3, 2024});
        ASSERT_TRUE(image.UpdateDirectory(calendar.get()));

        // Objects pack without gaps: IMG takes 64 bytes and OBD 128, so BBX sits at 256 after 10
        // entries and at 304 after 19, and the output ends 20 bytes later.
        const uint16_t bbxAt = row.first + 64 + 128;
        const auto out = image.SerializeRaw();
        ASSERT_EQ(out.size(), bbxAt + 20u);
        // Bytes 10-13 hold the stamped date as day, month and a little-endian year: 2024 is
        // 0x07E8, written E8 07.
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + 10, out.begin() + 14),
                  (std::vector<uint8_t>{5, 3, 0xE8, 0x07}));
        std::vector<VarnexDirectoryEntry> entries;
        static_cast<CVarnexImageRomObject*>(image.FindObject(VarnexTags::ROM))
            ->ListEntries(entries);
        EXPECT_EQ(entries, (std::vector<VarnexDirectoryEntry>{
                               {VarnexTags::IMG, row.first},
                               {VarnexTags::OBD, static_cast<uint16_t>(row.first + 64)},
                               {VarnexTags::BBX, bbxAt}}));
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + bbxAt, out.begin() + bbxAt + 8),
                  (std::vector<uint8_t>{'B', 'B', 'X', 1, 0, 20, 0, 0}));
        if (row.entries == 19)
        {
            EXPECT_EQ(std::vector<uint8_t>(out.begin() + 109, out.begin() + 112),
                      (std::vector<uint8_t>{0xA1, 0xA2, 0xA3}));
        }
    }
}

TEST(VarnexImageTest, UpdateDirectoryRefusesMoreObjectsThanEntries)
{
    CVarnexStoreBuilder builder;
    // Ten BBX objects plus the ROM directory make eleven objects, and the ten listed ones exactly
    // fill the default ten entries.
    for (int i = 0; i < 10; ++i)
    {
        builder.Generic("BBX", {static_cast<uint8_t>(i)});
    }
    const auto raw = builder.BuildRaw();
    auto calendar = CreateFixedVarnexCalendar({5, 3, 2024});
    CVarnexImage image(raw);
    ASSERT_EQ(image.GetObjectCount(), 11u);
    // Ten objects fill the ten entries.
    EXPECT_TRUE(image.UpdateDirectory(calendar.get()));
    EXPECT_EQ(image.SerializeRaw().size(), raw.size());

    const std::vector<uint8_t> extra = {'P', 'G', 'M', 1, 0, 9, 0, 0, 0xFF};
    // An eleventh listed object has no entry, so UpdateDirectory must fail and leave the image as
    // it was, which the snapshot taken after AddObject checks.
    image.AddObject(CVarnexImage::CreateObject(VarnexTags::PGM, extra, 0));
    const auto before = image.SerializeRaw();
    EXPECT_FALSE(image.UpdateDirectory(calendar.get()));
    EXPECT_EQ(image.SerializeRaw(), before);
}

TEST(VarnexImageTest, ObjectsSharingATagEachKeepTheirPlace)
{
    // Two objects share the BBX tag: FindObject returns the first one, and both must be written
    // back at their own offsets.
    const auto raw = CVarnexStoreBuilder().Generic("BBX", {1}).Generic("BBX", {2, 2}).BuildRaw();
    CVarnexImage image(raw);
    ASSERT_TRUE(image.IsValid());
    EXPECT_EQ(image.FindObject(VarnexTags::BBX)->GetData(), std::vector<uint8_t>{1});
    EXPECT_EQ(image.SerializeRaw(), raw);
}

TEST(VarnexImageTest, RawSerializationRefusesGapsAndOtherModes)
{
    auto raw = CVarnexStoreBuilder().Generic("BBX", {1}).BuildRaw();
    // The BBX entry points 8 bytes past the end of the directory.
    raw.insert(raw.begin() + 64, 8, 0);
    // Byte 17 is the low byte of entry 0's offset; 72 = 64 + 8 skips the inserted zeros, leaving a
    // gap that parsing accepts but SerializeRaw refuses.
    raw[17] = 72;
    CVarnexImage image(raw);
    ASSERT_TRUE(image.IsValid());
    EXPECT_TRUE(image.SerializeRaw().empty());

    CapturedLog captured;

    testkit::CapturedConsole consoleOut;
    // A mode value of 2 is expected to produce no bytes at all.
    EXPECT_TRUE(image.Serialize(2, consoleOut.console, &captured.log).empty());
}

TEST(VarnexImageTest, InvalidImageBuildsAnErasedFileSystem)
{
    CapturedLog captured;
    testkit::CapturedConsole consoleOut;
    // A default-constructed image has no objects: its file-system form is 20480 bytes of 0xFF, and
    // that form parses back to no objects.
    CVarnexImage empty;
    const auto fs = empty.SerializeFileSystem(consoleOut.console, &captured.log);
    EXPECT_EQ(fs, std::vector<uint8_t>(20480, 0xFF));
    EXPECT_EQ(captured.text.str(), "Num of Objects = 0\n");
    EXPECT_EQ(CVarnexImage(fs).GetObjectCount(), 0u);
    EXPECT_TRUE(empty.SerializeRaw().empty());
    EXPECT_FALSE(empty.UpdateDirectory());
}

} // namespace
