// romuvise's backup and restore files as processes on simulated machines:
// a restore only onto the board the file was saved from, a backup after an
// update that did not finish, backup files created anew and never left half
// written, and machines made afresh without the records of earlier runs.

#include "ProgramRun.h"
#include "testkit/TextCount.h"

#include "core/FileDescriptor.h"
#include "testkit/varnex/VarnexStoreBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>

namespace
{
std::vector<uint8_t> StoreWithSerial(const std::string& serial)
{
    return testkit::CVarnexStoreBuilder()
        .Img("G001.0001", 0x0800, 0x7E2B, 0x0001, 0x7E2B, true)
        .Obd("900-10800-0000-A01", "Board Of The Adapter", serial)
        .BuildRaw();
}

// The board's store and the package's newer one, whose placeholders the
// update fills with the board's data: the update grows the firmware's Varnex
// block, which then carries no checksum.
std::vector<uint8_t> BoardStore()
{
    return testkit::CVarnexStoreBuilder()
        .Img("G001.0001", 0x0800, 0x7E2B, 0x0001, 0x7E2B, true)
        .Obd("900-10800-0000-A01", "Board Of The Adapter", "SN-ADAPTER-42")
        .Oem({0x11, 0x22, 0x33, 0x44})
        .BuildRaw();
}

std::vector<uint8_t> PackageStore()
{
    return testkit::CVarnexStoreBuilder()
        .Img("G001.0002", 0x0800, 0x7E2B, 0x0001, 0x7E2B, true)
        .Obd("", "", "")
        .Oem(std::vector<uint8_t>(4, 0))
        .BuildRaw();
}

std::vector<uint8_t> WithoutTrailer(std::vector<uint8_t> file)
{
    file.resize(file.size() - TrailerOf({}).size());
    return file;
}

std::vector<uint8_t> WithTrailer(std::vector<uint8_t> firmware, const std::vector<uint8_t>& package)
{
    const std::vector<uint8_t> trailer = TrailerOf(package);
    firmware.insert(firmware.end(), trailer.begin(), trailer.end());
    return firmware;
}
} // namespace

// The backup is taken from one board; then the board in the slot is another
// of the same model (boards swapped between slots), or the same one.
TEST(BackupRun, RestoreOnlyOntoTheBoardTheFileWasSavedFrom)
{
    struct Case
    {
        const char* name;
        FirmwareSpec saved;
        FirmwareSpec inSlot;
        // Empty when the restore goes ahead.
        std::string refused;
    };
    const std::vector<uint8_t> boardA = {0xB0, 0xA4, 0xD0, 0xA7, 0xA0, 0x11, 0x22, 0x33};
    const std::vector<uint8_t> boardB = {0xB0, 0xA4, 0xD0, 0xA7, 0xA0, 0x44, 0x55, 0x66};
    const std::vector<Case> cases = {
        {"another board's 0x85 block", {.boardBlock = boardA}, {.boardBlock = boardB},
         "0x85 block"},
        {"another board's GUID", {.guid = 0x0011223344556677}, {.guid = 0x0011223344556688},
         "IEEE 1394 GUID"},
        {"another board's Varnex serial number", {.varnexStore = StoreWithSerial("SN-A")},
         {.varnexStore = StoreWithSerial("SN-B")}, "Varnex serial number"},
        {"all three", {.boardBlock = boardA, .varnexStore = StoreWithSerial("SN-A"), .guid = 1},
         {.boardBlock = boardB, .varnexStore = StoreWithSerial("SN-B"), .guid = 2},
         "0x85 block, IEEE 1394 GUID, Varnex serial number"},
        {"the same board", {.boardBlock = boardA, .varnexStore = StoreWithSerial("SN-A"), .guid = 1},
         {.version = 0x86041A00, .boardBlock = boardA, .varnexStore = StoreWithSerial("SN-A"),
          .guid = 1},
         ""},
        {"a board built without a 0x85 block", {.boardBlock = boardA},
         {.version = 0x86041A00}, "0x85 block"},
        {"a board whose firmware carries no GUID or Varnex store",
         {.varnexStore = StoreWithSerial("SN-A"), .guid = 1}, {.version = 0x86041A00}, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        ASSERT_EQ(folder.Stamp(MakeFirmware(kNewer)).exitCode, 0);
        folder.MakeMachine({MakeFirmware(c.saved)});
        ASSERT_EQ(folder.Updater("-b", "").exitCode, 0);
        folder.MakeMachine({MakeFirmware(c.inSlot)});

        const ProgramResult run = folder.Updater("-r", "y");
        if (c.refused.empty())
        {
            EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
            EXPECT_TRUE(Contains(run.out, "Update successful.")) << run.out;
            continue;
        }
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err, "\nERROR: Restore refused: ./image000.bkr holds another board's data (" +
                               c.refused +
                               "); the display adapter at S:00,B:01,D:00,F:00 was not written.\n");
        EXPECT_FALSE(Contains(run.out, "CONFIRM"));
        EXPECT_TRUE(ChipHolds(folder.Chip(0), MakeFirmware(c.inSlot))) << "nothing written";
    }
}

// Firmware that fills the whole 3 MiB image buffer makes a backup file
// larger than any firmware file: the file and its trailer are still read
// whole, and every block of the firmware before the trailer is checked, the
// one that ends at the buffer's end too. The simulated parts hold 1 MiB at
// most, so the engine, handed the whole image, finds that it does not fit
// the part before it writes anything.
TEST(BackupRun, ABackupOfAWholeImageBufferPassesTheRestoresChecks)
{
    CProgramFolder folder;
    const std::vector<uint8_t> package = MakeFirmware(kNewer);
    ASSERT_EQ(folder.Stamp(package).exitCode, 0);
    folder.MakeMachine({MakeFirmware()});
    folder.WriteFile("image000.bkr", WithTrailer(MakeFirmware({.length = 0x300000}), package));

    const ProgramResult run = folder.Updater("-r", "y");
    EXPECT_TRUE(Contains(run.out, "Found display adapter for firmware restore.\n")) << run.out;
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "\nERROR: Cannot program a non-page boundary or invalid range for EEPROM.\n");
    EXPECT_TRUE(ChipHolds(folder.Chip(0), MakeFirmware()));
}

// A backup after a stopped update saves the firmware the board held, which
// the update record keeps, and says so.
TEST(BackupRun, BackupAfterAStoppedUpdateSavesTheRecordsContent)
{
    CProgramFolder folder;
    const std::vector<uint8_t> package = MakeFirmware(kNewer);
    ASSERT_EQ(folder.Stamp(package).exitCode, 0);
    const std::vector<uint8_t> original = MakeFirmware();
    folder.MakeMachine({original}, "--stop-after-erases 1");
    ASSERT_EQ(folder.Updater("", "y").exitCode, kStoppedExitCode);
    ASSERT_FALSE(ChipHolds(folder.Chip(0), original)) << "the stop left the chip half written";
    ASSERT_TRUE(std::filesystem::exists(folder.PathOf(kRecordName)));

    // A backup does not erase: the machine's stop is never reached.
    const ProgramResult run = folder.Updater("-b", "");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, "NOTE: The last update of this display adapter did not finish; "
                                  "the backup saves the firmware it held before.\n"))
        << run.out;
    EXPECT_TRUE(folder.ReadFile("image000.bkr") == WithTrailer(original, package));
    EXPECT_TRUE(std::filesystem::exists(folder.PathOf(kRecordName))) << "a backup keeps records";
}

// Another board put into the stopped board's slot: the record is not its,
// so the backup saves the card's own firmware as it is and says nothing of
// the record, which waits for its board.
TEST(BackupRun, ABackupBesideAnotherBoardsRecordSavesTheCardAsItIs)
{
    CProgramFolder folder;
    const std::vector<uint8_t> package = MakeFirmware(kNewer);
    ASSERT_EQ(folder.Stamp(package).exitCode, 0);
    folder.MakeMachine({MakeFirmware({.boardBlock = std::vector<uint8_t>(16, 0xAA)})},
                       "--stop-after-erases 1");
    ASSERT_EQ(folder.Updater("", "y").exitCode, kStoppedExitCode);
    const std::vector<uint8_t> record = folder.ReadFile(kRecordName);
    const std::vector<uint8_t> other = MakeFirmware({.boardBlock = std::vector<uint8_t>(16, 0xBB)});
    PutCard(folder, 0, Card{other, nullptr});

    const ProgramResult run = folder.Updater("-b", "");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    ExpectTexts(run.out, {"NOTE: This slot's update record is not this card's: "},
                {"the backup saves the firmware it held before"});
    EXPECT_TRUE(folder.ReadFile("image000.bkr") == WithTrailer(other, package));
    EXPECT_TRUE(folder.ReadFile(kRecordName) == record) << "the record waits for its board";
}

// The stopped board's record kept for it once another card in its slot was
// updated: a backup saves that board's firmware beside the card's own, in a
// file named for the board. A backup into a folder where another file has
// that name (a file the user keeps) leaves it as it is, says so, saves the
// board's firmware under the next name, and still saves the card's own.
TEST(BackupRun, ABackupLeavesAKeptBoardsFileThatIsThereAlready)
{
    CProgramFolder folder;
    const std::vector<uint8_t> package = MakeFirmware(kNewer);
    ASSERT_EQ(folder.Stamp(package).exitCode, 0);
    folder.MakeMachine({MakeFirmware({.boardBlock = std::vector<uint8_t>(16, 0xAA),
                                      .varnexStore = StoreWithSerial("SN-A")})},
                       "--stop-after-erases 1");
    ASSERT_EQ(folder.Updater("", "y").exitCode, kStoppedExitCode);
    PowerBackOn(folder);
    PutCard(folder, 0, Card{MakeFirmware({.boardBlock = std::vector<uint8_t>(16, 0xBB)}), nullptr});
    const ProgramResult kept = folder.Updater("", "yy");
    ASSERT_EQ(kept.exitCode, 0) << kept.out << kept.err;
    ASSERT_EQ(KeptRecordsIn(folder).size(), 1u) << kept.out;
    const std::string record = folder.PathOf(KeptRecordsIn(folder)[0]);

    std::filesystem::create_directory(folder.PathOf("bk"));
    const ProgramResult first = folder.Updater("-b bk");
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    // The board's file, as the backup names it.
    const std::string savedIn = "NOTE: The update record " + record +
                                " is kept for the board of serial number SN-A: its firmware is "
                                "saved in bk/";
    const size_t named = first.out.find(savedIn);
    ASSERT_NE(named, std::string::npos) << first.out;
    const size_t from = named + savedIn.size();
    const std::string boardFile = first.out.substr(from, first.out.find(',', from) - from);
    EXPECT_TRUE(Contains(first.out, savedIn + boardFile +
                                        ", which a restore (-r) passes over.\n"))
        << first.out;
    EXPECT_TRUE(boardFile.starts_with("board-") && Contains(boardFile, "SN-A") &&
                boardFile.ends_with(".bkr"))
        << boardFile;
    const std::vector<uint8_t> ownBackup = folder.ReadFile("bk/image000.bkr");
    ASSERT_FALSE(ownBackup.empty());
    std::filesystem::create_directory(folder.PathOf("copy"));
    folder.WriteFile("copy/" + boardFile, Bytes("the user's copy"));

    const ProgramResult again = folder.Updater("-b copy");
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_EQ(again.err, "");
    // The user's file holds other bytes: it is left as it is, and the
    // board's firmware takes the next name.
    const std::string next = boardFile.substr(0, boardFile.size() - 4) + "-2.bkr";
    EXPECT_TRUE(Contains(again.out, "NOTE: The update record " + record +
                                        " is kept for the board of serial number SN-A: copy/" +
                                        boardFile +
                                        " holds something else and is left as it is; its "
                                        "firmware is saved in copy/" +
                                        next + ", which a restore (-r) passes over.\n"))
        << again.out;
    EXPECT_EQ(folder.ReadFile("copy/" + boardFile), Bytes("the user's copy"));
    EXPECT_TRUE(folder.ReadFile("copy/" + next) == folder.ReadFile("bk/" + boardFile));
    EXPECT_TRUE(folder.ReadFile("copy/image000.bkr") == ownBackup)
        << "the card's own backup";
}

// Every adapter of a kind lists the records kept for boards of that kind
// alike: a backup of two such adapters names them once.
TEST(BackupRun, ABackupNamesTheRecordsKeptForBoardsOfAKindOnce)
{
    CProgramFolder folder;
    const FirmwareSpec board{.length = 0x1000};
    ASSERT_EQ(folder.Stamp(MakeFirmware({.version = 0x86041C00, .length = 0x1000})).exitCode, 0);
    folder.MakeMachine({MakeFirmware(board), MakeFirmware(board)});
    StopGpuAt(folder, 0, {{"stop_after_erases", 1}});
    const ProgramResult stopped = folder.Updater("", "yy");
    ASSERT_EQ(stopped.exitCode, kStoppedExitCode) << stopped.out << stopped.err;
    PowerBackOn(folder);
    // Set aside for its board as a run that keeps it does: renamed after its
    // ID.
    const std::string kept = KeptNameOfRecord(folder.ReadFile(kRecordName));
    std::filesystem::rename(folder.PathOf(kRecordName), folder.PathOf(kept));

    const ProgramResult run = folder.Updater("-b", "y");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(testkit::CountOf(run.out + run.err,
                               "NOTE: Update records kept for boards of this kind of adapter whose "
                               "updates did not finish: " +
                                   folder.PathOf(kept) +
                                   ". A writing run finishes each on its board's card, in any "
                                   "slot.\n"),
              1u)
        << run.out << run.err;
}

// Two boards, each stopped in its own slot, then swapped: each slot's card
// is the other slot's stop, half-written. Neither chip is a firmware to
// save, so the backup names the first slot's record and refuses it, and no
// file is written.
TEST(BackupRun, ABackupOfTwoStoppedCardsSwappedIsRefused)
{
    CProgramFolder folder;
    const std::vector<uint8_t> package = MakeFirmware(kNewer);
    ASSERT_EQ(folder.Stamp(package).exitCode, 0);
    folder.WriteFile("new.rom", package);
    folder.MakeMachine({MakeFirmware({.boardBlock = std::vector<uint8_t>(16, 0xAA)}),
                        MakeFirmware({.boardBlock = std::vector<uint8_t>(16, 0xBB)})},
                       "--stop-after-erases 1");
    for (const char* index : {"--index=0", "--index=1"})
    {
        ASSERT_EQ(folder.Romvise(std::string(index) + " --auto new.rom").exitCode,
                  kStoppedExitCode);
    }
    PowerBackOn(folder);
    SwapCards(folder, 0, 1);

    const ProgramResult run = folder.Updater("-b", "y\n");
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, "NOTE: The update record " + folder.PathOf(kRecordName) +
                                      " cannot be used (it does not match this adapter's "
                                      "EEPROM; it is the card of the update record " +
                                      folder.PathOf("update-0000-02-00.0.rec") +
                                      " of another slot); the chip may be half-written.\n"))
        << run.out;
    EXPECT_EQ(run.err,
              "\nERROR: Nothing is saved while the update record cannot be used: the chip may be "
              "half-written.\n"
              "NOTE: The run ended before it reached the display adapter at S:00,B:02,D:00,F:00. "
              "romuvise -b backs it up once the display adapter at S:00,B:01,D:00,F:00 no longer "
              "ends its run; to save its firmware now without it, run romvise (romvise writes such "
              "a file back; romuvise -r takes only its own backups):\n"
              "  romvise --pcisegbus=0:2:0.0 --save image001.rom\n");
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf("image000.bkr")));
}

// A package of several images, each chosen by the GPU's straps, fits an
// adapter whose chip is erased; a backup of it would hold no firmware and
// pass for the board's own, so it is refused and no file is written.
TEST(BackupRun, ABackupOfAnErasedChipIsRefused)
{
    CProgramFolder folder;
    folder.WriteFile("new.rom", MakeFirmware(kNewer));
    ASSERT_EQ(folder.Run(std::string(MAKEFIRMWARE_PATH) + " --pack new.rom:0-F p.krr").exitCode, 0);
    ASSERT_EQ(folder.Stamp(folder.ReadFile("p.krr")).exitCode, 0);
    folder.MakeMachine({{}});

    const ProgramResult run = folder.Updater("-b", "");
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_EQ(run.err, "\nERROR: Nothing is saved: the EEPROM is erased where its firmware "
                       "begins; to save the whole EEPROM as it is, run romvise "
                       "--pcisegbus=0:1:0.0 --save --entire FILE.\n");
    ExpectTexts(run.out, {"Backing up firmware image on display adapter found\n"},
                {"Saving of image completed."});
    for (const auto& entry : std::filesystem::directory_iterator(folder.PathOf("")))
    {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".image")) << entry.path();
    }
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf("image000.bkr")));
}

TEST(BackupRun, BackupFilesAreCreatedAnewAndNeverLeftHalfWritten)
{
    CProgramFolder folder;
    const std::vector<uint8_t> package = MakeFirmware(kNewer);
    ASSERT_EQ(folder.Stamp(package).exitCode, 0);
    folder.MakeMachine({MakeFirmware()});

    // A link in the file's place, even one to nothing, is not written through.
    std::filesystem::create_symlink(folder.PathOf("elsewhere.bin"), folder.PathOf("image000.bkr"));
    ProgramResult run = folder.Updater("-b", "");
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.err, "\nI/O ERROR: Backup file already exists: ./image000.bkr\n");
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf("elsewhere.bin")));
    std::filesystem::remove(folder.PathOf("image000.bkr"));

    // A file system that takes only 32 KiB of the file (the shell's limit on
    // the size of the files the program writes, counted in 512-byte blocks).
    run = folder.Run("sh -c \"trap '' XFSZ; ulimit -f 64; exec ./romuvise -b\"");
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.err, "\nWrite of EEPROM image to file failed.\n"
                       "\nI/O ERROR: Error writing backup file ./image000.bkr: File too large; the "
                       "partial file was removed.\n");
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf("image000.bkr")));

    // Nothing is left to block the next backup.
    run = folder.Updater("-b", "");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(folder.ReadFile("image000.bkr") == WithTrailer(MakeFirmware(), package));
}

// Making a machine again starts it afresh: the records an unfinished update
// left beside the machine file go too.
TEST(BackupRun, AMachineMadeAgainHasNoUnfinishedUpdate)
{
    CProgramFolder folder;
    ASSERT_EQ(folder.Stamp(MakeFirmware(kNewer)).exitCode, 0);
    folder.MakeMachine({MakeFirmware()}, "--stop-after-erases 1");
    ASSERT_EQ(folder.Updater("", "y").exitCode, kStoppedExitCode);
    ASSERT_TRUE(std::filesystem::exists(folder.PathOf(kRecordName)));

    folder.MakeMachine({MakeFirmware()});
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
    const ProgramResult run = folder.Updater("", "y");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_FALSE(Contains(run.out, "did not finish")) << run.out;
}

// A board's own backup restores whatever wrote the firmware it saved: an
// update, the engineering program's product-number write, or a restore, each
// of which carries the board's Varnex store into the firmware it writes.
TEST(BackupRun, ABackupOfFirmwareAnUpdateWroteRestores)
{
    struct Step
    {
        const char* program; // "romuvise" or "romvise"
        std::string arguments;
        std::string keys;
    };
    struct Case
    {
        const char* name;
        // After the first backup (bk0, the factory firmware): what writes
        // the firmware the second backup (bk1) saves.
        std::vector<Step> before;
        // After the second backup: what changes the chip's firmware again,
        // so that the restore of bk1 has something to write.
        Step change;
    };
    const Step update{"romuvise", "", "y"};
    const Step restoreFactory{"romuvise", "-r bk0", "y"};
    const std::vector<Case> cases = {
        {"after an update", {update}, restoreFactory},
        // A restore carries the board's store on the chip into the firmware
        // it writes, so after this one the chip is changed by an update,
        // which keeps the product number the backup holds.
        {"after a product-number write", {{"romvise", "--wrkrpn=123456789", "y"}}, update},
        {"after a restore", {update, restoreFactory}, update},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        const std::vector<uint8_t> package = MakeFirmware({.version = 0x86041C00,
                                                           .varnexStore = PackageStore()});
        ASSERT_EQ(folder.Stamp(package).exitCode, 0);
        folder.MakeMachine({MakeFirmware({.varnexStore = BoardStore()})});
        std::filesystem::create_directory(folder.PathOf("bk0"));
        std::filesystem::create_directory(folder.PathOf("bk1"));
        const auto run = [&folder](const Step& step)
        {
            const ProgramResult result =
                std::string(step.program) == "romvise"
                    ? folder.Romvise(step.arguments, step.keys)
                    : folder.Updater(step.arguments, step.keys);
            EXPECT_EQ(result.exitCode, 0)
                << step.program << " " << step.arguments << "\n" << result.out << result.err;
        };

        run({"romuvise", "-b bk0", ""});
        for (const Step& step : c.before)
        {
            run(step);
        }
        run({"romuvise", "-b bk1", ""});
        const std::vector<uint8_t> saved = WithoutTrailer(folder.ReadFile("bk1/image000.bkr"));
        run(c.change);
        // The firmware's first block (the Varnex block after it holds the
        // board's store as the chip has it, which a restore carries as any
        // write does).
        const auto holdsSavedFirmware = [&folder, &saved]
        {
            constexpr size_t kFirstBlock = 0x10000;
            const std::vector<uint8_t> chip = folder.Chip(0);
            return chip.size() >= kFirstBlock && saved.size() >= kFirstBlock &&
                   std::equal(saved.begin(), saved.begin() + kFirstBlock, chip.begin());
        };
        ASSERT_FALSE(holdsSavedFirmware()) << "the change changed the chip's firmware";

        const ProgramResult restore = folder.Updater("-r bk1", "y");
        EXPECT_EQ(restore.exitCode, 0) << restore.out << restore.err;
        EXPECT_TRUE(Contains(restore.out, "Update successful.")) << restore.out;
        EXPECT_TRUE(holdsSavedFirmware()) << "the chip holds the backup's firmware";
    }
}

// A backup killed while it wrote leaves its hidden partial file in the
// folder; the next backup or restore into that folder removes it and says so
// in its log. Links, other files and a backup another run is still writing
// (its writer holds its lock) stay.
TEST(BackupRun, APartialFileAKilledBackupLeftIsRemovedByTheNextRun)
{
    for (const char* option : {"-b", "-r"})
    {
        SCOPED_TRACE(option);
        CProgramFolder folder;
        const std::vector<uint8_t> package = MakeFirmware(kNewer);
        ASSERT_EQ(folder.Stamp(package).exitCode, 0);
        folder.MakeMachine({MakeFirmware()});
        std::filesystem::create_directory(folder.PathOf("bk"));
        if (std::string(option) == "-r")
        {
            folder.WriteFile("bk/image000.bkr", WithTrailer(MakeFirmware(), package));
        }
        const std::string partial = "bk/.image000.bkr.Ab12Cd";
        folder.WriteFile(partial, std::vector<uint8_t>(0x10000, 0x55));
        folder.WriteFile("bk/.image001.bkr.notes", Bytes("kept"));
        folder.WriteFile("bk/victim.bin", Bytes("kept"));
        std::filesystem::create_symlink(folder.PathOf("bk/victim.bin"),
                                        folder.PathOf("bk/.image002.bkr.Zz99Yy"));
        // A backup another run is writing now: its writer holds the lock.
        const std::string live = "bk/.image003.bkr.Lv12Cd";
        folder.WriteFile(live, Bytes("being written"));
        const CFileDescriptor liveLock(::open(folder.PathOf(live).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(liveLock.Get(), LOCK_EX | LOCK_NB), 0);

        const ProgramResult run = folder.Updater(std::string(option) + " bk -L run.log", "y");
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_FALSE(std::filesystem::exists(folder.PathOf(partial)));
        const std::vector<uint8_t> log = folder.ReadFile("run.log");
        EXPECT_TRUE(Contains(std::string(log.begin(), log.end()),
                             "Removed bk/.image000.bkr.Ab12Cd, the partial file of a backup that "
                             "did not finish.\n"));
        EXPECT_TRUE(std::filesystem::exists(folder.PathOf("bk/.image001.bkr.notes")));
        EXPECT_TRUE(std::filesystem::is_symlink(folder.PathOf("bk/.image002.bkr.Zz99Yy")));
        EXPECT_EQ(folder.ReadFile("bk/victim.bin"), Bytes("kept"));
        EXPECT_EQ(folder.ReadFile(live), Bytes("being written"));
    }
}
