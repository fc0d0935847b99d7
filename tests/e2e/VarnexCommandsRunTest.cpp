// romvise as a process running the Varnex and board-data commands that read
// an adapter's stores into files, in order on one machine: each row's exit
// code, text and file, and the chip left as it was.

#include "ProgramRun.h"

#include "testkit/varnex/VarnexStoreBuilder.h"
#include "varnex/VarnexImage.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace
{
// A retired page of the dynamic kind, which a repair carries into the backup.
constexpr uint64_t kDynamicPage = uint64_t{2} << 29 | 0x3000;

// Returns the builder rather than bytes, so one set of objects can be built as raw (BuildRaw) or
// file-system (BuildFileSystem) form. With the default bboValue 0xBEEF, --rdbbo reports "Value:
// 48879". Passing 0x1234 gives a store that differs only in the BBO value, which reads back as
// 4660.
testkit::CVarnexStoreBuilder PrimaryStoreBuilder(uint16_t bboValue = 0xBEEF)
{
    return testkit::CVarnexStoreBuilder()
        .Img("G001.0001", 0x0800, 0x7E2B, 0x0001, 0x7E2B, true)
        .Obd("900-10800-0000-A01", "Board Of The Adapter", "SN-ADAPTER-42")
        .Oem({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88})
        .Bbo(7, 2, bboValue)
        .Pbl(2, 1, {0x1000, kDynamicPage}, {0x2000, kDynamicPage})
        .Generic("BBX", {1, 2, 3})
        .Ecc({9, 9, 9, 9});
}

// Raw form of the adapter's primary store. It is the bytes --save must reproduce exactly, and the
// s.vnx input that --createfs turns into s.fs.
std::vector<uint8_t> PrimaryStore()
{
    return PrimaryStoreBuilder().BuildRaw();
}

// Holds only the Img object and a PBL with the first page of each array, with no OBD, OEM or BBO.
// Rows that read board data therefore only pass if the primary store is the one read.
std::vector<uint8_t> BackupStore()
{
    return testkit::CVarnexStoreBuilder()
        .Img("G001.0001", 0x0800, 0x7E2B, 0x0001, 0x7E2B, true)
        .Pbl(2, 1, {0x1000}, {0x2000})
        .BuildRaw();
}

// Copies the bytes unchanged, zero and high bytes included, so binary files such as the OEM dump
// can be searched with Contains.
std::string Text(const std::vector<uint8_t>& bytes)
{
    return {bytes.begin(), bytes.end()};
}

// One command run on the shared machine. shown is looked for in standard output and standard error
// together. A row with an empty file name reads no file, so its held list must be empty.
struct Row
{
    const char* arguments;
    int exitCode;
    std::string shown;
    const char* file = "";         // written by the row
    std::vector<std::string> held; // parts of the file's text
};
} // namespace

// The rows share one folder and one machine and run in list order. After every row the chip must
// still hold the original firmware, so the first reading command that writes the chip fails at its
// own row.
TEST(VarnexCommandsRun, ReadingCommandsOnOneMachine)
{
    const std::vector<uint8_t> firmware =
        MakeFirmware({.varnexStore = PrimaryStore(), .varnexBackup = BackupStore()});
    // The /dev/full row makes the file write itself fail, giving exit 3. The --createfs row writes
    // s.fs for s.vnx. For big.vnx the refusal echoes the name, "size:", the byte count and the
    // first three bytes, giving 'big.vnxsize:12289ROM'.
    const std::vector<Row> rows = {
        {"--rdbbo b.txt",
         0,
         "BBO data saved successfully!",
         "b.txt",
         {"ID: 7\n", "Revision: 2\n", "Value: 48879\n"}},
        {"--rdbbo /dev/full", 3, "Unable to save BBO Data to file!", "", {}},
        {"--rdobd=o.csv,csv",
         0,
         "OBD Configuration Data saved successfully",
         "o.csv",
         {"MarketingName,Board Of The Adapter,\n", "BoardSerialNumber,SN-ADAPTER-42,\n"}},
        {"--rdoem oem.bin",
         0,
         "OEM Configuration Data saved successfully!",
         "oem.bin",
         {"\x11\x22\x33\x44\x55\x66\x77\x88"}},
        {"--rdobj=obd,obd.bin", 0, "OBD data saved successfully.", "obd.bin", {"OBD"}},
        {"--save saved.vnx", 0, "Configuration Data saved successfully!", "saved.vnx", {"ROM"}},
        {"--savefs dump.fs", 0, "File system image dumped successfully!", "dump.fs", {"ROM"}},
        {"--createfs s.vnx", 0, "FS Image saved successfully in s.fs", "s.fs", {"JFFS"}},
        {"--createfs big.vnx",
         5,
         "Incorrect Configuration Setting file format 'big.vnxsize:12289ROM'.",
         "",
         {}},
    };
    // One folder with one chip holding the firmware, whose store and backup come from the builders
    // above.
    CProgramFolder folder;
    folder.MakeMachine({firmware});
    // A file that begins with "ROM" but is not a valid store. Its size and leading bytes show up
    // verbatim in the --createfs refusal.
    std::vector<uint8_t> big(12289, 0);
    big[0] = 'R';
    big[1] = 'O';
    big[2] = 'M';
    folder.WriteFile("big.vnx", big);
    // A valid raw store, so --createfs s.vnx succeeds and its s.fs output begins with "JFFS".
    folder.WriteFile("s.vnx", PrimaryStore());
    for (const Row& row : rows)
    {
        // Tags every failure inside the loop with the command line of the row being run.
        SCOPED_TRACE(row.arguments);
        const ProgramResult run = folder.Romvise(row.arguments);
        // The commands print their messages to either stream, so both are checked together.
        const std::string all = run.out + run.err;
        EXPECT_EQ(run.exitCode, row.exitCode) << all;
        EXPECT_TRUE(Contains(all, row.shown)) << all;
        // *row.file is false only for an empty name. Such rows leave text empty and their held
        // list is empty, so nothing is searched.
        const std::string text = *row.file ? Text(folder.ReadFile(row.file)) : "";
        for (const std::string& part : row.held)
        {
            EXPECT_TRUE(Contains(text, part)) << "missing: " << part;
        }
        // Checked per row, so a change to the chip is pinned to the command that made it.
        EXPECT_TRUE(ChipHolds(folder.Chip(0), firmware));
    }
    // The saved store is the primary store as the firmware holds it, raw form.
    EXPECT_EQ(folder.ReadFile("saved.vnx"), PrimaryStore());
}

// MakeFirmware with no options gives firmware without a Varnex store. Both a board-data read and
// --save must then exit 16, print the absence, leave ReadFile with no bytes and keep the chip.
TEST(VarnexCommandsRun, FirmwareWithoutAStore)
{
    const std::vector<uint8_t> firmware = MakeFirmware();
    CProgramFolder folder;
    folder.MakeMachine({firmware});
    for (const std::string file : {"oem.bin", "s.vnx"})
    {
        SCOPED_TRACE(file);
        // The file name picks the command: s.vnx is saved with --save, oem.bin is read with
        // --rdoem.
        const ProgramResult run =
            folder.Romvise((file == "s.vnx" ? "--save " : "--rdoem ") + file);
        EXPECT_EQ(run.exitCode, 16);
        EXPECT_TRUE(Contains(run.out, "Varnex image is not present")) << run.out;
        EXPECT_TRUE(folder.ReadFile(file).empty());
        EXPECT_TRUE(ChipHolds(folder.Chip(0), firmware));
    }
}

// Rows run in order and each sees the state the earlier rows left. changesChip states whether that
// one row alters the chip compared with just before it.
TEST(VarnexCommandsRun, WritingCommandsOnOneMachine)
{
    struct WriteRow
    {
        const char* arguments;
        const char* keys;
        int exitCode;
        std::string shown;
        bool changesChip;
    };
    // The order carries meaning. Row 1 writes BBO id 3, revision 1, value 0x1234; row 3 reads that
    // back into b.txt. The --romin rows need f.rom, and the two --romin rows must leave the chip
    // alone. --erasevarnex runs next to last, so the final --rdobd finds an invalid store and
    // exits 5.
    const std::vector<WriteRow> rows = {
        {"--wrbbo id=3.1 value=0x1234 --force", "", 0, "Varnex image updated successfully.", true},
        {"--wrbbo id=300.1 value=5 --force", "", 2, "ERROR: Invalid value \"300\" for --wrbbo.",
         false},
        {"--rdbbo b.txt", "", 0, "BBO data saved successfully!", false},
        {"--flashvarnex big.vnx --auto", "", 5,
         "Incorrect Configuration Setting file format 'big.vnxsize:12289ROM'.", false},
        {"--flashvarnex junk.vnx --auto --invalid", "", 5,
         "Incorrect Configuration Setting file format 'junk.vnxsize:100XXX'.", false},
        {"--flashfs junk.fs", "", 5, "Incorrect file system image file 'junk.fs'.", false},
        {"--clecc", "y", 0, "Varnex image updated successfully.", true},
        {"--romin=f.rom --wrbbo id=1.1 value=1 --force", "", 2,
         "ERROR: Option --romin needs --romout.", false},
        {"--romin=f.rom --romout=g.rom --wrbbo id=1.1 value=1 --force", "", 0, "", false},
        {"--flashfs primary.fs", "", 0, "Varnex file system image flashed successfully.", true},
        {"--repairvarnex --auto", "", 0, "Varnex image repaired successfully.", true},
        {"--erasevarnex", "y", 0, "Varnex image erased successfully.", true},
        {"--rdobd", "", 5, "Read failed: Varnex is invalid.", false},
    };
    const std::vector<uint8_t> firmware =
        MakeFirmware({.varnexStore = PrimaryStore(), .varnexBackup = BackupStore()});
    CProgramFolder folder;
    folder.MakeMachine({firmware});
    std::vector<uint8_t> big(12289, 0);
    // Copies the three letters without the string's terminating zero, so the file starts "ROM"
    // followed by zeros.
    std::copy_n("ROM", 3, big.begin());
    folder.WriteFile("big.vnx", big);
    // The 100 'X' bytes of junk.vnx surface as 'junk.vnxsize:100XXX' in the --flashvarnex refusal.
    folder.WriteFile("junk.fs", std::vector<uint8_t>(4096, 0x5A));
    folder.WriteFile("junk.vnx", std::vector<uint8_t>(100, 'X'));
    // A copy of the chip's firmware as the --romin source. The edit goes to g.rom, and the chip
    // must not change.
    folder.WriteFile("f.rom", firmware);
    // The primary store in file-system form, which --flashfs primary.fs writes back onto the chip.
    folder.WriteFile("primary.fs", PrimaryStoreBuilder().BuildFileSystem());
    for (const WriteRow& row : rows)
    {
        SCOPED_TRACE(row.arguments);
        const std::vector<uint8_t> before = folder.Chip(0);
        // row.keys is typed in as the answer to the confirmation question, e.g. "y" for --clecc
        // and --erasevarnex.
        const ProgramResult run = folder.Romvise(row.arguments, row.keys);
        const std::string all = run.out + run.err;
        EXPECT_EQ(run.exitCode, row.exitCode) << all;
        EXPECT_TRUE(Contains(all, row.shown)) << all;
        // The chip either changed or did not; this is compared with the row's expectation rather
        // than checked only for writing rows.
        EXPECT_EQ(folder.Chip(0) != before, row.changesChip);
    }
    // Written by row 3 after row 1's update: id 3, revision 1, and 0x1234 shown in decimal as
    // 4660.
    EXPECT_EQ(Text(folder.ReadFile("b.txt")), "ID: 3\nRevision: 1\nValue: 4660\n");
    // The --romout file carries the edit; the adapter kept its own firmware.
    const std::vector<uint8_t> written = folder.ReadFile("g.rom");
    EXPECT_TRUE(Contains(Text(written), std::string("BBO")));
    EXPECT_NE(written, firmware);
}

// A board-data file that gives no field a value would change nothing, yet
// writing the store back lays it out anew: it is refused before the
// question, the chip untouched. One field with a value is asked about and
// written.
TEST(VarnexCommandsRun, ABoardDataFileWithoutAFieldIsRefusedBeforeTheQuestion)
{
    struct ObdFileRow
    {
        const char* name;
        std::string text;
        int exitCode;
        std::string shown;
    };
    // All four rows whose file gives no field a value expect the same refusal.
    const std::string refused = "No field to write in o.csv.";
    const std::vector<ObdFileRow> rows = {
        {"empty", "", 5, refused},
        {"comments only", "// no field\n\n", 5, refused},
        {"names no field has", "Colour,blue\n", 5, refused},
        {"a field without a value", "BoardSerialNumber,\n", 5, refused},
        {"one field", "BoardSerialNumber,SN-NEW-7\n", 0, "Update OBD data?"},
    };
    CProgramFolder folder;
    folder.MakeMachine(
        {MakeFirmware({.varnexStore = PrimaryStore(), .varnexBackup = BackupStore()})});
    for (const ObdFileRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Each row overwrites o.csv, so every run sees only that row's text.
        folder.WriteFile("o.csv", Bytes(row.text));
        const std::vector<uint8_t> before = folder.Chip(0);
        // "y" is supplied for the question, but the refused rows must end before asking it.
        const ProgramResult run = folder.Romvise("--wrobd=o.csv", "y");
        const std::string all = run.out + run.err;
        EXPECT_EQ(run.exitCode, row.exitCode) << all;
        EXPECT_TRUE(Contains(all, row.shown)) << all;
        // The question appears exactly when the run succeeds.
        EXPECT_EQ(Contains(all, "Update OBD data?"), row.exitCode == 0) << all;
        // A refused run leaves the chip as it was. The one successful row must make ChipHolds fail
        // against its before snapshot.
        EXPECT_EQ(ChipHolds(folder.Chip(0), before), row.exitCode != 0);
    }
}

// The Varnex block savefs saved, in the form the firmware holds it, is what
// flashfs takes back. The first flash of it lays the block out as the engine
// does (the firmware's own layout may differ); after a block of the same
// form with another BBO value changed the store, a flash of the saved file
// gives that chip again, byte for byte.
TEST(VarnexCommandsRun, SavedBlockFlashesBack)
{
    // begins is the prefix savefs output must start with: "ROM" for raw, "JFFS" for file-system
    // form. changed is the same store with the BBO value 0x1234.
    struct Case
    {
        const char* form;
        std::vector<uint8_t> store;
        std::vector<uint8_t> changed;
        std::string begins;
    };
    const std::vector<Case> cases = {
        {"raw", PrimaryStore(), PrimaryStoreBuilder(0x1234).BuildRaw(), "ROM"},
        {"file system", PrimaryStoreBuilder().BuildFileSystem(),
         PrimaryStoreBuilder(0x1234).BuildFileSystem(), "JFFS"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.form);
        // Each form gets its own firmware and folder, so the two cases share no chip state.
        const std::vector<uint8_t> firmware =
            MakeFirmware({.varnexStore = c.store, .varnexBackup = BackupStore()});
        CProgramFolder folder;
        folder.MakeMachine({firmware});
        folder.WriteFile("changed.fs", c.changed);
        // Every step must exit 0. On failure the command line and both streams are printed, and
        // the result is returned so callers can inspect out.
        const auto run = [&](const std::string& arguments)
        {
            const ProgramResult result = folder.Romvise(arguments);
            EXPECT_EQ(result.exitCode, 0) << arguments << "\n" << result.out << result.err;
            return result;
        };
        run("--savefs=a.fs");
        EXPECT_EQ(Text(folder.ReadFile("a.fs")).substr(0, c.begins.size()), c.begins);
        EXPECT_TRUE(Contains(run("--flashfs=a.fs --auto").out,
                             "Varnex file system image flashed successfully."));
        // The chip after the first flash is the reference for the final comparison, not the
        // firmware it started from.
        const std::vector<uint8_t> laidOut = folder.Chip(0);
        run("--flashfs=changed.fs --auto");
        // Without a file name --rdbbo writes bbo.txt. The value 4660 is 0x1234 from changed, so
        // the second flash did change the store.
        EXPECT_TRUE(Contains(run("--rdbbo").out, "BBO data saved successfully!"));
        EXPECT_EQ(Text(folder.ReadFile("bbo.txt")), "ID: 7\nRevision: 2\nValue: 4660\n");
        run("--flashfs=a.fs --auto");
        EXPECT_TRUE(folder.Chip(0) == laidOut);
    }
}

// OEM data for a store that has no OEM object: the missing object is named,
// whatever the file's size, and the chip is left as it was.
TEST(VarnexCommandsRun, OemDataForAStoreWithoutAnOemObject)
{
    // A store holding Img and BBO but no OEM object.
    const std::vector<uint8_t> firmware = MakeFirmware(
        {.varnexStore = testkit::CVarnexStoreBuilder()
                            .Img("G001.0001", 0x0800, 0x7E2B, 0x0001, 0x7E2B, true)
                            .Bbo(7, 2, 0xBEEF)
                            .BuildRaw(),
         .varnexBackup = BackupStore()});
    CProgramFolder folder;
    folder.MakeMachine({firmware});
    // An empty file, 8 bytes (the OEM object's size in the primary store) and a much larger file
    // all meet the same refusal.
    for (const size_t size : {size_t{0}, size_t{8}, size_t{4096}})
    {
        SCOPED_TRACE(size);
        folder.WriteFile("oem.bin", std::vector<uint8_t>(size, 0x42));
        const ProgramResult run = folder.Romvise("--wroem=oem.bin --auto");
        EXPECT_EQ(run.exitCode, 5) << run.out << run.err;
        // The second list holds texts that must not appear: no file-format refusal and no success
        // message.
        ExpectTexts(run.out,
                    {"Update failed: Varnex does not have OEM Object.\n"
                     "Failed to update primary Varnex image.\n"},
                    {"Incorrect Configuration Setting file", "successfully"});
        EXPECT_TRUE(ChipHolds(folder.Chip(0), firmware));
    }
}

TEST(VarnexCommandsRun, LowPowerRefusesAWriter)
{
    const std::vector<uint8_t> firmware =
        MakeFirmware({.varnexStore = PrimaryStore(), .varnexBackup = BackupStore()});
    CProgramFolder folder;
    // The machine reports battery at 20 percent, below what a write needs, so the writing command
    // exits 2 with the error on standard error.
    folder.MakeMachine({firmware}, "--battery 20");
    const ProgramResult run = folder.Romvise("--wrbbo id=1.1 value=1 --force");
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(Contains(run.err, "\nERROR: EEPROM updating prevented due to no AC power"))
        << run.err;
    EXPECT_TRUE(ChipHolds(folder.Chip(0), firmware));
}

// A file whose PBL or ECC object is of a version that may lose the data the
// adapter keeps there is refused unless the object's "ow" option is given;
// with it, PBL 2.0 to 2.1 carries the old retired pages into the new layout,
// each into its own array, and a newer ECC major version takes the file's
// data.
TEST(VarnexCommandsRun, VersionChangeThatMayLoseDataNeedsTheObjectsOverride)
{
    struct Case
    {
        const char* tag;
        const char* option;
        testkit::CVarnexStoreBuilder held;
        testkit::CVarnexStoreBuilder file;
        testkit::CVarnexStoreBuilder after; // the store's object after the update
    };
    // Each call starts a fresh builder with the same Img object, so held, file and after differ
    // only in the object under test.
    const auto img = []
    {
        return testkit::CVarnexStoreBuilder().Img("G001.0001", 0x0800, 0x7E2B, 0x0001, 0x7E2B,
                                                  true);
    };
    // PBL: the held 2.0 object has pages {0x1000, 0x1100} and {0x2000}, and the file's 2.1 object
    // has {0x5000} and none. After the update the 2.1 object holds the old pages, not the file's.
    // ECC: the held 1.0 data gives way to the file's 2.0 data {1,2,3,4}.
    const std::vector<Case> cases = {
        {"PBL", "--owpbl", img().Pbl(2, 0, {0x1000, 0x1100}, {0x2000}),
         img().Pbl(2, 1, {0x5000}, {}), img().Pbl(2, 1, {0x1000, 0x1100}, {0x2000})},
        {"ECC", "--owecc", img().Ecc({9, 9, 9, 9}).WithVersion(1, 0),
         img().Ecc({1, 2, 3, 4}).WithVersion(2, 0), img().Ecc({1, 2, 3, 4}).WithVersion(2, 0)},
    };
    for (const Case& c : cases)
    {
        const std::string tag = c.tag;
        const std::vector<uint8_t> heldStore = testkit::CVarnexStoreBuilder(c.held).BuildRaw();
        // Firmware with no backup block.
        const std::vector<uint8_t> firmware = MakeFirmware({.varnexStore = heldStore});
        const std::string refusal = "Error: The requested version transition for the " + tag +
                                    " object is supported, but\n       some data may be lost. "
                                    "Please pass in the '" +
                                    c.option + "' flag to allow this.";
        // A new folder per run, so the refused attempt cannot affect the chip the overridden
        // attempt starts from.
        for (const bool overridden : {false, true})
        {
            SCOPED_TRACE(tag + (overridden ? " with " : " without ") + c.option);
            CProgramFolder folder;
            folder.MakeMachine({firmware});
            folder.WriteFile("new.vnx", testkit::CVarnexStoreBuilder(c.file).BuildRaw());
            const ProgramResult run = folder.Romvise(
                "--flashvarnex new.vnx --auto" + (overridden ? " " + std::string(c.option) : ""));
            if (!overridden)
            {
                EXPECT_EQ(run.exitCode, 5) << run.out << run.err;
                // Besides the refusal, "Unknown option" must not appear, which shows the override
                // flag is a recognised option.
                ExpectTexts(run.out + run.err, {refusal}, {"Unknown option"});
                EXPECT_TRUE(ChipHolds(folder.Chip(0), firmware));
                continue;
            }
            EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
            ExpectTexts(run.out + run.err, {}, {refusal, "Unknown option"});
            // The updated store is read back through --save. The tagged object's version,
            // subversion and data are then compared with those the after builder produces.
            ASSERT_EQ(folder.Romvise("--save after.vnx").exitCode, 0);
            const CVarnexImage after(folder.ReadFile("after.vnx"));
            const CVarnexImage expected(testkit::CVarnexStoreBuilder(c.after).BuildRaw());
            const CVarnexImageObject* object = after.FindObject(VarnexTag(tag));
            const CVarnexImageObject* wanted = expected.FindObject(VarnexTag(tag));
            ASSERT_NE(object, nullptr);
            EXPECT_EQ(object->GetVersion(), wanted->GetVersion());
            EXPECT_EQ(object->GetSubversion(), wanted->GetSubversion());
            EXPECT_EQ(object->GetData(), wanted->GetData());
        }
    }
}
