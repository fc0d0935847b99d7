// romuvise as a process on simulated machines: the embedded package, the
// command line, the prompts, the version rules, the power check, backup and
// restore files, and one run at a time per adapter.

#include "ProgramRun.h"
#include "testkit/TextCount.h"
#include "testkit/varnex/VarnexStoreBuilder.h"

#include "testkit/Deadline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{
const std::string kUsageLine = "Usage: romuvise [-s LEVEL] [-L LOGFILE] [-b DIR | -r DIR] [-S]\n"
                               "       (-b and -r together: -b wins, nothing is restored)\n";
const std::string kBanner = "\nKorvan Firmware Update Utility\nVersion ";

// The first slot's record (0:1:0.0) for a Korvan adapter of `deviceId`,
// whole but changed (its checksum does not match), and too short to name
// its part's size: nothing makes it usable, so it ends every run on its
// slot, and a card without data of its own elsewhere may be its board.
std::vector<uint8_t> ChangedFirstSlotRecord(uint16_t deviceId)
{
    std::vector<uint8_t> record = {'R', 'V', 'U', 'P', 'D', 'R', 'E', 'C', 6, 0, 0, 0,
                                   0, 0, 1, 0, 0, 0x2B, 0x7E,
                                   static_cast<uint8_t>(deviceId), static_cast<uint8_t>(deviceId >> 8),
                                   4, 0, 0, 0};
    record.resize(record.size() + 32 + 16 + 4, 0);
    return record;
}
} // namespace

TEST(PackagedRun, UnstampedProgramStopsBeforeAnyAdapter)
{
    CProgramFolder folder;
    folder.MakeMachine({MakeFirmware(kOld)});
    std::filesystem::copy_file(ROMUVISE_PATH, folder.PathOf("romuvise"));
    const ProgramResult run = folder.Updater("", "yy");
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "\nERROR: No embedded ROM image.  romstamp.exe was never executed.  See "
                       "romuvise.doc for details.\n");
    EXPECT_TRUE(Contains(run.out, kBanner));
    EXPECT_FALSE(Contains(run.out, "Adapter: "));
}

TEST(PackagedRun, CommandLineErrorsEndTheRunBeforeAnyHardware)
{
    struct Case
    {
        const char* arguments;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"--auto", "", "Unknown option: --auto\n" + kUsageLine},
        {"-s 1 --nopowerchk", "", "Unknown option: --nopowerchk\n" + kUsageLine},
        {"-x", "", "Unknown option: -x\n" + kUsageLine},
        {"-L", "No filename specified for --log.\n\n\n", ""},
        {"-L -s 3", "No filename specified for --log.\n\n\n", ""},
        // The log named before the word refused is not opened, so not emptied.
        {"-L keep.txt --bogus", "", "Unknown option: --bogus\n" + kUsageLine},
        // A file named to the program is not what it writes.
        {"other.rom", "", "Unknown option: other.rom\n" + kUsageLine},
        {"-L keep.txt -S /tmp/other.rom", "", "Unknown option: /tmp/other.rom\n" + kUsageLine},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.arguments);
        CProgramFolder folder;
        folder.MakeMachine({MakeFirmware(kOld)});
        ASSERT_EQ(folder.Stamp(MakeFirmware(kNewer)).exitCode, 0);
        folder.WriteFile("keep.txt", Bytes("kept\n"));
        const ProgramResult run = folder.Updater(c.arguments, "yyyy");
        EXPECT_EQ(run.exitCode, 5);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        EXPECT_TRUE(ChipHolds(folder.Chip(0), MakeFirmware(kOld)));
        EXPECT_EQ(folder.ReadFile("keep.txt"), Bytes("kept\n"));
    }
}

// A log file that cannot be opened does not stop the run, but the user is
// told which file and why before anything else happens.
TEST(PackagedRun, LogFileThatCannotBeOpenedIsNamedAndTheRunGoesOn)
{
    for (const RefusedLogName& c : kRefusedLogNames)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        folder.MakeMachine({MakeFirmware(kOld)});
        ASSERT_EQ(folder.Stamp(MakeFirmware(kNewer)).exitCode, 0);
        MakeRefusedLogNames(folder);
        const ProgramResult run = folder.Updater(std::string("-L ") + c.name, "y");
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        // First on standard error, before the progress of the write.
        const std::string warning = std::string("WARNING: Cannot open log file ") + c.name +
                                    " (" + c.reason + "); the run goes on without it.\n";
        EXPECT_EQ(run.err.substr(0, warning.size()), warning);
        EXPECT_TRUE(Contains(run.out, "Update successful.")) << run.out;
        EXPECT_TRUE(ChipHolds(folder.Chip(0), MakeFirmware(kNewer)));
        EXPECT_EQ(folder.ReadFile("victim.txt"), Bytes("kept\n"));
    }
}

// One adapter with older firmware; the package, its flags, the machine's
// power and the keys vary.
TEST(PackagedRun, MatchesPromptsAndRefusesAsTheControlBlockSays)
{
    struct Case
    {
        const char* name;
        FirmwareSpec package;
        const char* stampOptions;
        const char* machineOptions;
        const char* arguments;
        const char* keys;
        int exitCode;
        std::vector<std::string> outParts;
        std::string err;
        std::vector<std::string> outAbsent = {};
    };
    const std::string prompt = "CONFIRM: You are about to update the firmware of the display "
                               "adapter.\nAre you sure you want to do this?\nPress 'y' to confirm "
                               "('s' to skip, 'a' to abort):  ";
    // Named rather than written into the rows: GCC 12 at -O3 takes the vector
    // member a row's braced spec leaves to its default for uninitialized.
    const FirmwareSpec older{.version = 0x86041A00};
    const FirmwareSpec otherDevice{.deviceId = 0x0C00, .version = 0x86041C00};
    const FirmwareSpec otherDeviceOld{.deviceId = 0x0C00};
    const std::string found = "Found display adapter suitable for this update:\n"
                              "Korvan Avrel2 800    Device Path: S:00,B:01,D:00,F:00\n"
                              "                     Current Firmware Version: 86.04.1B.00.02\n";
    const std::vector<Case> cases = {
        {"abort", kNewer, "", "", "", "a", 5,
         {"Firmware Image Version: 86.04.1C.00.02\n" + found + prompt}, "\nERROR: User aborted\n"},
        {"skip", kNewer, "", "", "", "s", 0, {prompt, "\n\nNo more matches found.\n"}, ""},
        {"already updated", kOld, "--flags 0x80", "", "", "", 1,
         {"Board is already updated with firmware version 86.04.1B.00.02.\n\n",
          "No display adapters were found that are compatible with this update.\n"},
         ""},
        {"older image with the newer-only rule", older, "--flags 0x80", "", "", "", 1,
         {"Board is already updated with firmware version 86.04.1B.00.02.\n"}, ""},
        {"equal version accepted", kOld, "--flags 0x2000", "", "", "s", 0,
         {"Firmware Image Version: 86.04.1B.00.02\n", prompt}, ""},
        {"no version rule", kOld, "", "", "", "s", 0, {prompt}, ""},
        {"incompatible", otherDevice, "", "", "", "", 1,
         {"Board is incompatible with firmware version 86.04.1B.00.02.\n\n"}, ""},
        {"incompatible, quiet", otherDevice, "", "", "-s 3", "", 1,
         {kBanner}, "", {"Board is incompatible", "No display adapters"}},
        {"quiet by the control block", otherDeviceOld, "--flags 0x10", "", "", "", 1,
         {kBanner}, "", {"Board is incompatible", "*** IMPORTANT ***"}},
        {"quiet flag overridden by -s 1", otherDeviceOld, "--flags 0x10", "", "-s 1", "", 1,
         {"Board is incompatible with firmware version 86.04.1B.00.02.\n\n"}, ""},
        {"Varnex merge without a Varnex image", kNewer, "--flags 0x1000", "", "", "y", 16,
         {prompt, "Reading VBIOS image for updating Varnex Backup region...\n",
          "\nVarnex image is not present.\n"},
         "",
         {"Update successful."}},
        {"low battery", kNewer, "", "--battery 20", "", "y", 2, {prompt},
         "\nERROR: EEPROM updating prevented due to no AC power detected and battery level "
         "below 35%\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        folder.MakeMachine({MakeFirmware(kOld)}, c.machineOptions);
        ASSERT_EQ(folder.Stamp(MakeFirmware(c.package), c.stampOptions).exitCode, 0);
        const ProgramResult run = folder.Updater(c.arguments, c.keys);
        EXPECT_EQ(run.exitCode, c.exitCode);
        for (const std::string& part : c.outParts)
        {
            EXPECT_TRUE(Contains(run.out, part)) << "missing: " << part << "\nin:\n" << run.out;
        }
        for (const std::string& part : c.outAbsent)
        {
            EXPECT_FALSE(Contains(run.out, part)) << part;
        }
        EXPECT_EQ(run.err, c.err);
        EXPECT_TRUE(ChipHolds(folder.Chip(0), MakeFirmware(kOld)));
    }
}

TEST(PackagedRun, BackupOfTwoAdaptersNeverOverwritesAndForeignBackupsAreRefused)
{
    CProgramFolder folder;
    const std::vector<uint8_t> first = MakeFirmware(kOld);
    const std::vector<uint8_t> second = MakeFirmware({.version = 0x86041A00});
    folder.MakeMachine({first, second});
    const std::vector<uint8_t> package = MakeFirmware(kNewer);
    ASSERT_EQ(folder.Stamp(package).exitCode, 0);
    std::filesystem::create_directory(folder.PathOf("saved"));

    ProgramResult run = folder.Updater("-b saved", "yy");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, "Backing up firmware image on display adapter found\n"
                                  "that is suitable for packaged upgrade.\n"));
    EXPECT_FALSE(Contains(run.out, "*** IMPORTANT ***"));
    auto withTrailer = [&](std::vector<uint8_t> image)
    {
        const std::vector<uint8_t> trailer = TrailerOf(package);
        image.insert(image.end(), trailer.begin(), trailer.end());
        return image;
    };
    EXPECT_TRUE(folder.ReadFile("saved/image000.bkr") == withTrailer(first));
    EXPECT_TRUE(folder.ReadFile("saved/image001.bkr") == withTrailer(second));

    // A second backup into the same folder keeps the first files; the run
    // ends at the first adapter and names the second, which it did not reach,
    // with the runs that save it.
    const std::string secondNotReached = "NOTE: The run ended before it reached the display adapter "
                                         "at S:00,B:02,D:00,F:00. ";
    auto savesSecond = [&](const std::string& folderName)
    {
        return secondNotReached + "romuvise -b " + folderName +
               " backs it up once the display adapter at S:00,B:01,D:00,F:00 no longer ends its "
               "run; to save its firmware now without it, run romvise (romvise writes such a file "
               "back; romuvise -r takes only its own backups):\n"
               "  romvise --pcisegbus=0:2:0.0 --save image001.rom\n";
    };
    run = folder.Updater("-b saved", "yy");
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.err, "\nI/O ERROR: Backup file already exists: saved/image000.bkr\n" +
                           savesSecond("saved"));
    EXPECT_TRUE(folder.ReadFile("saved/image000.bkr") == withTrailer(first));

    // With -r beside it, in either order, -b makes its backup and nothing is
    // restored; the folder must be there already.
    for (const std::string arguments : {"-r saved -b again", "-b again -r saved"})
    {
        SCOPED_TRACE(arguments);
        std::filesystem::remove_all(folder.PathOf("again"));
        run = folder.Updater(arguments, "yy");
        EXPECT_EQ(run.exitCode, 3);
        EXPECT_EQ(run.err, "\nWrite of EEPROM image to file failed.\n\nI/O ERROR: Cannot create "
                           "file: again/image000.bkr (No such file or directory)\n" +
                               savesSecond("again"));
        std::filesystem::create_directory(folder.PathOf("again"));
        run = folder.Updater(arguments, "yy");
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(folder.ReadFile("again/image001.bkr") == withTrailer(second));
        EXPECT_FALSE(Contains(run.out, "firmware restore")) << run.out;
    }

    // A program with another package refuses these files before writing.
    std::filesystem::remove(folder.PathOf("romuvise"));
    ASSERT_EQ(folder.Stamp(MakeFirmware({.length = 0x8000})).exitCode, 0);
    run = folder.Updater("-r saved", "yy");
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "\nERROR: Invalid firmare restore image file: backup image not saved "
                       "with this utility.\n" +
                           secondNotReached +
                           "Backups pair with adapters in their order on the bus, so romuvise -r "
                           "saved restores it only once the display adapter at S:00,B:01,D:00,F:00 "
                           "no longer ends its run; to restore it now without it, write its "
                           "backup's firmware (the file less its last 1024 bytes) with romvise:\n"
                           "  head -c -1024 saved/image001.bkr > image001.rom && romvise "
                           "--pcisegbus=0:2:0.0 image001.rom\n");
    EXPECT_TRUE(ChipHolds(folder.Chip(0), first));
    EXPECT_TRUE(ChipHolds(folder.Chip(1), second));
}

// Each write of the packaged updater, an update or a restore, checks the
// power first, then lifts the chip's write protection (the package is
// stamped with 0x40), then writes: a run refused for low power leaves the
// chip as it was, its protection too; on AC power the protected chip is
// written (an update's is in the promise table).
TEST(PackagedRun, PowerIsCheckedBeforeTheProtectionIsLiftedAndTheChipWritten)
{
    struct Case
    {
        const char* name;
        const char* arguments;
        const char* machineOptions;
        int exitCode;
        std::string err;
    };
    const std::string lowPower = "\nERROR: EEPROM updating prevented due to no AC power detected "
                                 "and battery level below 35%\n";
    const Case cases[] = {
        {"update on battery", "", "--battery 20", 2, lowPower},
        {"restore on battery", "-r", "--battery 20", 2, lowPower},
        {"restore on AC power", "-r", "", 0, ""},
    };
    const FirmwareSpec saved{.version = 0x86041A00};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        ASSERT_EQ(folder.Stamp(MakeFirmware(kNewer), "--flags 0x40").exitCode, 0);
        folder.MakeMachine({MakeFirmware(saved)});
        ASSERT_EQ(folder.Updater("-b").exitCode, 0);
        folder.MakeMachine({MakeFirmware(kOld)}, c.machineOptions);
        const ProgramResult protect = folder.Romvise("--protecton --nopowerchk", "y");
        ASSERT_EQ(protect.exitCode, 0) << protect.out << protect.err;
        const std::vector<uint8_t> protection = folder.ReadFile("chip0.bin.status");
        ASSERT_EQ(protection.size(), 1u);

        const ProgramResult run = folder.Updater(c.arguments, "y");

        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        if (c.exitCode != 0)
        {
            EXPECT_EQ(run.err, c.err);
            EXPECT_TRUE(ChipHolds(folder.Chip(0), MakeFirmware(kOld)));
            EXPECT_EQ(folder.ReadFile("chip0.bin.status"), protection) << "protection kept";
            continue;
        }
        EXPECT_TRUE(Contains(run.out, "Update successful.")) << run.out;
        EXPECT_TRUE(ChipHolds(folder.Chip(0), MakeFirmware(saved)));
    }
}

TEST(PackagedRun, RestoreFileIsCheckedBeforeAnythingIsWritten)
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> firmware;
        std::string message;
    };
    std::vector<uint8_t> badSum = MakeFirmware(kOld);
    badSum[0x200] ^= 0x01;
    std::vector<uint8_t> cut = MakeFirmware(kOld);
    cut.resize(0x8000);
    const std::vector<Case> cases = {
        {"block sum", badSum, "not a valid firmware image."},
        {"cut short", cut, "not a valid firmware image."},
        {"another board", MakeFirmware({.deviceId = 0x0C00}),
         "image does not fit this display adapter."},
        {"too large", std::vector<uint8_t>(0x300001, 0xFF), "the file is too large."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        folder.MakeMachine({MakeFirmware(kOld)});
        const std::vector<uint8_t> package = MakeFirmware(kNewer);
        ASSERT_EQ(folder.Stamp(package).exitCode, 0);
        std::vector<uint8_t> file = c.firmware;
        const std::vector<uint8_t> trailer = TrailerOf(package);
        file.insert(file.end(), trailer.begin(), trailer.end());
        folder.WriteFile("image000.bkr", file);
        const ProgramResult run = folder.Updater("-r", "y");
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err, "\nERROR: Invalid firmare restore image file: " + c.message + "\n");
        EXPECT_FALSE(Contains(run.out, "CONFIRM"));
        EXPECT_TRUE(ChipHolds(folder.Chip(0), MakeFirmware(kOld)));
    }
}

// A failure after the display driver was disabled still gives it back, and
// the log file names the program's version.
TEST(PackagedRun, FailureAfterTheDriverWasDisabledRestoresIt)
{
    struct Case
    {
        const char* arguments;
        const char* keys;
        int exitCode;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"-L run.log -r missing", "y", 3,
         "\nI/O ERROR: Cannot open file: missing/image000.bkr\n"},
        {"-L run.log", "n", 5, "\nERROR: User aborted\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.arguments);
        CProgramFolder folder;
        folder.MakeMachine({MakeFirmware(kOld)});
        ASSERT_EQ(folder.Stamp(MakeFirmware(kNewer)).exitCode, 0);
        const ProgramResult run = folder.Updater(c.arguments, c.keys);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.err, c.err);
        const std::vector<uint8_t> logBytes = folder.ReadFile("run.log");
        const std::string log(logBytes.begin(), logBytes.end());
        EXPECT_EQ(
            log.rfind(
                "*** Korvan FIRMWARE UPDATE UTILITY LOG FILE ***\nVersion " PROJECT_VERSION_TEXT
                "\n\n\n",
                0),
            0u)
            << log;
        EXPECT_TRUE(
            Contains(log, "Restore the KR driver state automatically, and a reboot is required."));
    }
}

// The support paragraph (leave the system on, call the maker) follows a
// failure only when the chip may be half-written: a write that changed the
// chip and then failed (bits that read back wrong) keeps its record and the
// paragraph; a run refused before it wrote anything (a backup folder that
// cannot be made) shows the error alone.
TEST(PackagedRun, TheSupportParagraphFollowsOnlyAChipThatMayBeHalfWritten)
{
    struct Case
    {
        const char* name;
        const char* machineOptions;
        const char* arguments;
        int exitCode;
        std::string err;
        bool recordStays;
    };
    const Case cases[] = {
        {"a write whose read-back fails", "--fault stuck-bits=200:80:80", "", 2,
         "\nEEPROM programming failed.\n\nERROR: Mismatch in 256 byte page-mode programming\n" +
             kSupportParagraph,
         true},
        // The failed save is said first, as the engine's own save says it.
        {"a backup into a folder that cannot be made", "", "-b missing/deeper", 3,
         "\nWrite of EEPROM image to file failed.\n"
         "\nI/O ERROR: Cannot create file: missing/deeper/image000.bkr (No such file or "
         "directory)\n",
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        folder.MakeMachine({MakeFirmware(kOld)}, c.machineOptions);
        ASSERT_EQ(folder.Stamp(MakeFirmware(kNewer)).exitCode, 0);
        const ProgramResult run = folder.Updater(c.arguments, "y");
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(std::filesystem::exists(folder.PathOf(kRecordName)), c.recordStays);
    }
}

TEST(PackagedRun, UpdateWithCountdownAndReboot)
{
    struct Case
    {
        const char* name;
        const char* stampOptions;
        const char* arguments;
        std::vector<std::string> outParts;
        std::vector<std::string> outAbsent;
        // What the machine's reboot record holds after the run.
        std::string reboots;
    };
    const std::vector<Case> cases = {
        {"countdown", "--flags 0x420", "",
         {"UPDATE WILL BEGIN IN ABOUT 3 SECONDS.\n\n", "Update successful.",
          "No more matches found.\n\nSystem will reset now!\n"},
         {"CONFIRM"},
         "1\n"},
        {"quiet countdown", "--flags 0x430", "",
         {kBanner, "Firmware Image Version: 86.04.1C.00.02\n",
          "UPDATE WILL BEGIN IN ABOUT 3 SECONDS.\n\n"},
         {"CONFIRM", "*** IMPORTANT ***", "No more matches found.", "System will reset now!"},
         "1\n"},
        {"countdown with reboot in quiet mode (the simulated reboot recorded)", "--flags 0x420",
         "-s 3", {kBanner, "UPDATE WILL BEGIN IN ABOUT 3 SECONDS.\n\n"},
         {"CONFIRM", "No more matches found.", "System will reset now!"}, "1\n"},
        {"countdown without reboot", "--flags 0x20", "",
         {"Update successful.", "No more matches found.\n"}, {"System will reset now!"}, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        folder.MakeMachine({MakeFirmware(kOld)});
        ASSERT_EQ(folder.Stamp(MakeFirmware(kNewer), c.stampOptions).exitCode, 0);
        const ProgramResult run = folder.Updater(c.arguments);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const std::vector<uint8_t> reboots = folder.ReadFile("reboots.txt");
        EXPECT_EQ(std::string(reboots.begin(), reboots.end()), c.reboots);
        for (const std::string& part : c.outParts)
        {
            EXPECT_TRUE(Contains(run.out, part)) << "missing: " << part << "\nin:\n" << run.out;
        }
        for (const std::string& part : c.outAbsent)
        {
            EXPECT_FALSE(Contains(run.out, part)) << part;
        }
        EXPECT_FALSE(ChipHolds(folder.Chip(0), MakeFirmware(kOld)));
    }
}

// A package that asks no confirmation (flag 0x20) still asks about the
// primary adapter's monitor on a machine of two adapters: it runs unattended
// with -S, which leaves the display driver alone, or with that question
// answered on standard input. Asked once, also where the run first meets a
// stale record with the adapters, and a no there ends the run.
TEST(PackagedRun, NoConfirmationPackageOnTwoAdapters)
{
    struct Case
    {
        const char* arguments;
        const char* keys;
        int exitCode;
        bool asked;
        bool staleRecord = false;
    };
    const std::vector<Case> cases = {
        {"-S", "", 0, false},
        {"", "y", 0, true},
        {"", "", 5, true},
        {"", "y", 0, true, true},
        {"", "", 5, true, true},
    };
    const std::vector<uint8_t> older = MakeFirmware(kOld);
    const std::vector<uint8_t> newer = MakeFirmware(kNewer);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.arguments) + " with keys \"" + c.keys + "\"");
        CProgramFolder folder;
        folder.MakeMachine({older, older});
        ASSERT_EQ(folder.Stamp(newer, "--flags 0x20").exitCode, 0);
        if (c.staleRecord)
        {
            // A record of a slot the machine does not have: its card may be
            // one of these two.
            folder.WriteFile("update-0000-05-00.0.rec", Bytes("not a record\n"));
        }
        const ProgramResult run = folder.Updater(c.arguments, c.keys);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_EQ(testkit::CountOf(run.out, "Please press 'y' to continue:"), c.asked ? 1u : 0u)
            << run.out;
        EXPECT_FALSE(Contains(run.out, "CONFIRM")) << run.out;
        for (size_t i = 0; i < 2; ++i)
        {
            EXPECT_TRUE(ChipHolds(folder.Chip(i), c.exitCode == 0 ? newer : older)) << i;
        }
    }
}

// Each adapter is programmed from its own copy of the package image: the
// board block the engine carries from the first adapter's firmware must not
// reach the second adapter, which has none.
TEST(PackagedRun, TwoAdaptersKeepTheirOwnBoardData)
{
    CProgramFolder folder;
    const std::vector<uint8_t> boardData = {0xB0, 0xA4, 0xD0, 0xA7, 0xA0, 0x11, 0x22, 0x33};
    folder.MakeMachine({MakeFirmware({.boardBlock = boardData}), MakeFirmware(kOld)});
    ASSERT_EQ(folder.Stamp(MakeFirmware(kNewer), "--flags 0x80").exitCode, 0);
    ProgramResult run = folder.Updater("", "yyy");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    auto holdsBoardData = [&](const std::vector<uint8_t>& chip)
    { return std::search(chip.begin(), chip.end(), boardData.begin(), boardData.end()) != chip.end(); };
    EXPECT_TRUE(holdsBoardData(folder.Chip(0)));
    EXPECT_FALSE(holdsBoardData(folder.Chip(1)));

    run = folder.Updater("", "y");
    EXPECT_EQ(run.exitCode, 1);
    const std::string already = "Board is already updated with firmware version 86.04.1C.00.02.\n";
    const size_t first = run.out.find(already);
    ASSERT_NE(first, std::string::npos) << run.out;
    EXPECT_NE(run.out.find(already, first + 1), std::string::npos) << run.out;
}

// The IEEE 1394 GUID is the board's: an update keeps each board's own,
// whatever the adapter's catalogue row says, and only a board without one (a
// blank record, or none) takes the package's.
TEST(PackagedRun, EachBoardKeepsItsOwnGuid)
{
    struct Board
    {
        const char* name;
        uint64_t guid; // in the board's firmware; 0 for no record
        uint64_t after;
    };
    constexpr uint64_t kPackageGuid = 0x0A0B0C0D0E0F1011;
    const std::vector<Board> boards = {
        {"a board's own GUID", 0x0011223344556677, 0x0011223344556677},
        {"another board's own GUID", 0x8899AABBCCDDEEF0, 0x8899AABBCCDDEEF0},
        {"a blank GUID", 0xFFFFFFFFFFFFFFFF, kPackageGuid},
        {"no GUID record", 0, kPackageGuid},
    };
    std::vector<std::vector<uint8_t>> firmware;
    for (const Board& board : boards)
    {
        firmware.push_back(MakeFirmware({.guid = board.guid}));
    }
    CProgramFolder folder;
    folder.MakeMachine(firmware);
    ASSERT_EQ(folder.Stamp(MakeFirmware({.version = 0x86041C00, .guid = kPackageGuid})).exitCode,
              0);
    // One key for the display warning, then one for each board.
    const ProgramResult run = folder.Updater("", std::string(boards.size() + 1, 'y'));
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    for (size_t i = 0; i < boards.size(); ++i)
    {
        SCOPED_TRACE(boards[i].name);
        EXPECT_TRUE(ChipHolds(folder.Chip(i),
                              MakeFirmware({.version = 0x86041C00, .guid = boards[i].after})));
    }
}

TEST(PackagedRun, BackupThenChangedChipThenRestoreGivesTheFirmwareBack)
{
    CProgramFolder folder;
    const std::vector<uint8_t> original = MakeFirmware(kOld);
    folder.MakeMachine({original});
    ASSERT_EQ(folder.Stamp(MakeFirmware(kNewer)).exitCode, 0);
    ASSERT_EQ(folder.Updater("-b", "").exitCode, 0);
    ASSERT_EQ(folder.Updater("", "y").exitCode, 0);
    ASSERT_FALSE(ChipHolds(folder.Chip(0), original));

    const ProgramResult run = folder.Updater("-r", "y");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, "CONFIRM: You are about to restore the firmware of the display "
                                  "adapter.\nAre you sure you want to do this?\n"));
    EXPECT_TRUE(ChipHolds(folder.Chip(0), original));
}

// The versions the engine names after an update are the ones the run showed
// for the adapter and the package, in the same form.
TEST(PackagedRun, UpdateNamesTheVersionsAsTheRunShowedThem)
{
    CProgramFolder folder;
    folder.MakeMachine({MakeFirmware(kOld)});
    ASSERT_EQ(folder.Stamp(MakeFirmware(kNewer)).exitCode, 0);
    const ProgramResult run = folder.Updater("", "y");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    auto shownAfter = [&](const std::string& label)
    {
        const size_t at = run.out.find(label);
        return at == std::string::npos
                   ? std::string("(not shown)")
                   : run.out.substr(at + label.size(), run.out.find('\n', at) - at - label.size());
    };
    const std::string current = shownAfter("Current Firmware Version: ");
    const std::string package = shownAfter("Firmware Image Version: ");
    EXPECT_EQ(current, "86.04.1B.00.02");
    EXPECT_EQ(package, "86.04.1C.00.02");
    EXPECT_TRUE(Contains(run.out, "Firmware image has been updated from version " + current +
                                      " to " + package + ".\n"))
        << run.out;
}

// While another process holds the adapter's lock, a run refuses that adapter
// at once and writes nothing; the lock file a finished holder leaves behind
// blocks nobody.
TEST(PackagedRun, SecondRunOnABusyAdapterIsRefused)
{
    CProgramFolder folder;
    folder.MakeMachine({MakeFirmware(kOld)});
    ASSERT_EQ(folder.Stamp(MakeFirmware(kNewer)).exitCode, 0);
    const std::string lockPath = folder.PathOf("update-0000-01-00.0.lock");
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

    // A run that waited for the lock would wait here for good.
    testkit::ExpectEndsInTime(
        "romuvise on the adapter whose lock the test holds",
        [&]
        {
            const ProgramResult refused = folder.Updater("", "y");
            EXPECT_EQ(refused.exitCode, 2);
            EXPECT_EQ(refused.err,
                      "\nERROR: Another run is updating this display adapter (it holds " +
                          lockPath +
                          "). The display adapter is not updated. Let it finish, then run this "
                          "again.\n");
            EXPECT_FALSE(Contains(refused.out, "Update successful."));
        });
    EXPECT_TRUE(ChipHolds(folder.Chip(0), MakeFirmware(kOld)));
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf("update-0000-01-00.0.rec")));

    ::close(lock);
    const ProgramResult run = folder.Updater("", "y");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, "Update successful."));
}

// A run that ends at an adapter names the adapters after it, which it did not
// reach, so that the user knows to run it again for them; the first adapter
// keeps its update, the third its old firmware.
TEST(PackagedRun, ARunEndedAtAnAdapterNamesTheAdaptersItDidNotReach)
{
    struct Case
    {
        const char* name;
        const char* arguments;
        std::string protectedIndex; // the adapter whose chip refuses the write
        std::string note;
    };
    const std::vector<Case> cases = {
        {"the middle one of three refuses", "", "1",
         "NOTE: The run ended before it reached the display adapter at S:00,B:03,D:00,F:00. "
         "romuvise updates it once the display adapter at S:00,B:02,D:00,F:00 no longer ends its "
         "run; to update it now without it, run romvise, FILE being the firmware file romuvise's "
         "package was stamped from (romstamp's input):\n"
         "  romvise --pcisegbus=0:3:0.0 FILE\n"},
        {"the first one of three refuses", "", "0",
         "NOTE: The run ended before it reached the display adapters at S:00,B:02,D:00,F:00 and "
         "S:00,B:03,D:00,F:00. romuvise updates them once the display adapter at "
         "S:00,B:01,D:00,F:00 no longer ends its run; to update them now without it, run romvise, "
         "FILE being the firmware file romuvise's package was stamped from (romstamp's input):\n"
         "  romvise --pcisegbus=0:2:0.0 FILE\n"
         "  romvise --pcisegbus=0:3:0.0 FILE\n"},
        {"the last one refuses", "", "2", ""},
    };
    const std::vector<uint8_t> older = MakeFirmware(kOld);
    const std::vector<uint8_t> newer = MakeFirmware(kNewer);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        folder.MakeMachine({older, older, older});
        ASSERT_EQ(folder.Stamp(newer).exitCode, 0);
        ASSERT_EQ(folder.Romvise("--protecton --nopowerchk --index=" + c.protectedIndex, "y")
                      .exitCode,
                  0);

        // The first key answers the question before the display driver of
        // one of several adapters is unbound.
        const ProgramResult run = folder.Updater(c.arguments, "yyyy");
        EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
        const size_t error = run.err.find("ERROR: ");
        ASSERT_NE(error, std::string::npos) << run.err;
        if (c.note.empty())
        {
            EXPECT_FALSE(Contains(run.err, "did not reach")) << run.err;
        }
        else
        {
            EXPECT_TRUE(Contains(run.err.substr(error), c.note)) << "after the error: " << run.err;
        }
        const size_t refused = std::stoul(c.protectedIndex);
        for (size_t i = 0; i < 3; ++i)
        {
            EXPECT_TRUE(ChipHolds(folder.Chip(i), i < refused ? newer : older)) << i;
        }
    }
}

// A run refused at its first adapter before its question (its record cut
// short, or a restore file of another board) ends there, and so does every
// run after it. Its closing note names the adapters behind it that the
// package may fit, leaving out the adapter of another model, and a step that
// reaches each without the first: followed, the step updates or restores it.
TEST(PackagedRun, ARunEndedAtItsFirstAdapterNamesAStepThatReachesTheOthers)
{
    const std::vector<uint8_t> boardA = {0xB0, 0xA4, 0xD0, 0xA7, 0xA0, 0x11, 0x22, 0x33};
    const std::vector<uint8_t> boardB = {0xB0, 0xA4, 0xD0, 0xA7, 0xA0, 0x44, 0x55, 0x66};
    const std::vector<uint8_t> boardC = {0xB0, 0xA4, 0xD0, 0xA7, 0xA0, 0x77, 0x88, 0x99};
    const std::vector<uint8_t> package = MakeFirmware(kNewer);
    struct Case
    {
        const char* name;
        // Leaves the machine as the case needs it, package stamped.
        void (*prepare)(CProgramFolder& folder, const std::vector<uint8_t>& boardA,
                        const std::vector<uint8_t>& boardB, const std::vector<uint8_t>& boardC);
        const char* arguments;
        std::string refusal;
        std::string note;
        size_t reached;            // the chip the step writes
        std::vector<uint8_t> then; // what it holds after the step
        // The answers of the run that follows the step.
        const char* followKeys = "yy";
    };
    const std::vector<Case> cases = {
        {"an update, the first adapter's record changed",
         [](CProgramFolder& folder, const std::vector<uint8_t>&, const std::vector<uint8_t>&,
            const std::vector<uint8_t>&)
         {
             folder.WriteFile("start0.rom", MakeFirmware(kOld));
             folder.WriteFile("other.rom", MakeFirmware({.deviceId = 0x0700}));
             folder.MakeMachineWith("--gpu start0.rom --gpu other.rom:0700 --gpu start0.rom");
             folder.WriteFile("update-0000-01-00.0.rec", ChangedFirstSlotRecord(0x0800));
         },
         "", "ERROR: The update record ",
         "NOTE: The run ended before it reached the display adapter at S:00,B:03,D:00,F:00. "
         "romuvise updates it once the display adapter at S:00,B:01,D:00,F:00 no longer ends its "
         "run; to update it now without it, run romvise, FILE being the firmware file romuvise's "
         "package was stamped from (romstamp's input):\n"
         "  romvise --pcisegbus=0:3:0.0 FILE\n",
         // The changed record may be the third card's, which shows no
         // board data of its own: the step asks, and the true answer is no.
         2, package, "yny"},
        {"a restore, the first slot holding another board",
         [](CProgramFolder& folder, const std::vector<uint8_t>& boardA,
            const std::vector<uint8_t>& boardB, const std::vector<uint8_t>& boardC)
         {
             folder.MakeMachine(
                 {MakeFirmware({.boardBlock = boardA}), MakeFirmware({.boardBlock = boardB})});
             std::filesystem::create_directory(folder.PathOf("saved"));
             ASSERT_EQ(folder.Updater("-b saved", "yy").exitCode, 0);
             folder.MakeMachine({MakeFirmware({.boardBlock = boardC}),
                                 MakeFirmware({.version = 0x86041A00, .boardBlock = boardB})});
         },
         "-r saved",
         "ERROR: Restore refused: saved/image000.bkr holds another board's data (0x85 block); ",
         "NOTE: The run ended before it reached the display adapter at S:00,B:02,D:00,F:00. "
         "Backups pair with adapters in their order on the bus, so romuvise -r saved restores it "
         "only once the display adapter at S:00,B:01,D:00,F:00 no longer ends its run; to restore "
         "it now without it, write its backup's firmware (the file less its last 1024 bytes) with "
         "romvise:\n"
         "  head -c -1024 saved/image001.bkr > image001.rom && romvise --pcisegbus=0:2:0.0 "
         "image001.rom\n",
         1, MakeFirmware({.boardBlock = boardB})},
        // Pasted into a shell, the step names the folder and runs nothing
        // else.
        {"a restore from a folder whose name the shell would split",
         [](CProgramFolder& folder, const std::vector<uint8_t>& boardA,
            const std::vector<uint8_t>& boardB, const std::vector<uint8_t>& boardC)
         {
             folder.MakeMachine(
                 {MakeFirmware({.boardBlock = boardA}), MakeFirmware({.boardBlock = boardB})});
             std::filesystem::create_directory(folder.PathOf("my backups;$(touch pwned)"));
             ASSERT_EQ(folder.Updater("-b 'my backups;$(touch pwned)'", "yy").exitCode, 0);
             folder.MakeMachine({MakeFirmware({.boardBlock = boardC}),
                                 MakeFirmware({.version = 0x86041A00, .boardBlock = boardB})});
         },
         "-r 'my backups;$(touch pwned)'",
         "ERROR: Restore refused: my backups;$(touch pwned)/image000.bkr holds another board's "
         "data (0x85 block); ",
         "NOTE: The run ended before it reached the display adapter at S:00,B:02,D:00,F:00. "
         "Backups pair with adapters in their order on the bus, so romuvise -r 'my backups;$(touch "
         "pwned)' restores it only once the display adapter at S:00,B:01,D:00,F:00 no longer ends "
         "its run; to restore it now without it, write its backup's firmware (the file less its "
         "last 1024 bytes) with romvise:\n"
         "  head -c -1024 'my backups;$(touch pwned)/image001.bkr' > image001.rom && romvise "
         "--pcisegbus=0:2:0.0 image001.rom\n",
         1, MakeFirmware({.boardBlock = boardB})},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        ASSERT_EQ(folder.Stamp(package).exitCode, 0);
        folder.WriteFile("new.rom", package);
        c.prepare(folder, boardA, boardB, boardC);

        std::string note;
        for (int run = 0; run < 2; ++run)
        {
            const ProgramResult refused = folder.Updater(c.arguments, "yyy");
            EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
            EXPECT_FALSE(Contains(refused.out, "CONFIRM")) << "no question";
            EXPECT_TRUE(Contains(refused.err, c.refusal)) << refused.err;
            EXPECT_TRUE(refused.err.ends_with(c.note)) << refused.err;
            note = refused.err.substr(refused.err.rfind("NOTE: The run ended"));
        }
        const std::vector<uint8_t> first = folder.Chip(0);
        const std::vector<std::string> steps = StepsOfNote(note);
        ASSERT_EQ(steps.size(), 1u) << note;
        const ProgramResult followed = folder.Run(steps[0], c.followKeys);
        EXPECT_EQ(followed.exitCode, 0) << steps[0] << "\n" << followed.out << followed.err;
        EXPECT_TRUE(ChipHolds(folder.Chip(c.reached), c.then));
        EXPECT_TRUE(folder.Chip(0) == first) << "the first adapter is left as it was";
        EXPECT_FALSE(std::filesystem::exists(folder.PathOf("pwned"))) << "the step ran nothing else";
    }
}

// A package that takes its own board settings (flag 0x100) onto a secure
// kind, whose signature fixes them: the closing note's step writes them as
// the package does, and followed as printed it updates the adapter the run
// did not reach (without --nopreserve romvise would carry the board's
// settings in and be refused).
TEST(PackagedRun, TheClosingNotesStepTakesThePackagesOptions)
{
    CProgramFolder folder;
    const std::string make = std::string(MAKEFIRMWARE_PATH) + " --device-id 0C00 --size 1000 --sign keys";
    ASSERT_EQ(folder.Run(make + " --version 84041B00 --board-settings 5E77B0A4D5E77101 board.rom")
                  .exitCode,
              0);
    ASSERT_EQ(folder.Run(make + " --version 84041C00 --board-settings 9ACCA6E5E7715E77 new.rom")
                  .exitCode,
              0);
    folder.MakeMachineWith(
        "--part C2/2010 --gpu board.rom:0C00 --gpu board.rom:0C00 --root-certificate keys");
    ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom"), "--flags 0x100").exitCode, 0);
    // The first adapter's record, changed, ends every run there.
    folder.WriteFile("update-0000-01-00.0.rec", ChangedFirstSlotRecord(0x0C00));

    const ProgramResult refused = folder.Updater("", "yyy");
    EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
    const std::vector<uint8_t> first = folder.Chip(0);
    const std::string note =
        "NOTE: The run ended before it reached the display adapter at S:00,B:02,D:00,F:00. "
        "romuvise updates it once the display adapter at S:00,B:01,D:00,F:00 no longer ends its "
        "run; to update it now without it, run romvise, FILE being the firmware file romuvise's "
        "package was stamped from (romstamp's input):\n"
        "  romvise --pcisegbus=0:2:0.0 --nopreserve FILE\n";
    ASSERT_TRUE(refused.err.ends_with(note)) << refused.err;

    const std::vector<std::string> steps = StepsOfNote(note);
    ASSERT_EQ(steps.size(), 1u);
    // The cut record may be this card's, which shows no board data of its
    // own: the step asks, and the true answer is no.
    const ProgramResult followed = folder.Run(steps[0], "yny");
    EXPECT_EQ(followed.exitCode, 0) << steps[0] << "\n" << followed.out << followed.err;
    EXPECT_TRUE(Contains(followed.out, "Update successful.\n")) << followed.out;
    EXPECT_TRUE(ChipHolds(folder.Chip(1), folder.ReadFile("new.rom")));
    EXPECT_TRUE(folder.Chip(0) == first) << "the first adapter is left as it was";
}

// The same package, the first adapter's update stopped and its card replaced
// by another board: the refusal's step that updates the card in the slot
// meanwhile names romvise with the package's options, and followed as
// printed (the record set aside for that run and put back) it updates that
// card and leaves the record for its own card.
TEST(PackagedRun, ARefusalsStepTakesThePackagesOptions)
{
    CProgramFolder folder;
    const std::string make = std::string(MAKEFIRMWARE_PATH) + " --device-id 0C00 --size 1000 --sign keys";
    for (const char* command : {" --version 84041B00 --board-settings 5E77B0A4D5E77101 board.rom",
                                " --version 84041B00 --board-settings 0B0B0B0B0B0B0B01 other.rom",
                                " --version 84041C00 --board-settings 9ACCA6E5E7715E77 new.rom"})
    {
        ASSERT_EQ(folder.Run(make + command).exitCode, 0) << command;
    }
    folder.MakeMachineWith(
        "--part C2/2010 --gpu board.rom:0C00 --gpu board.rom:0C00 --root-certificate keys");
    ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom"), "--flags 0x100").exitCode, 0);
    StopGpuAt(folder, 0, {{"stop_after_programs", 3}});
    const ProgramResult stopped = folder.Updater("", "yy");
    ASSERT_EQ(stopped.exitCode, kStoppedExitCode) << stopped.out << stopped.err;
    PowerBackOn(folder);
    const std::string record = folder.PathOf("update-0000-01-00.0.rec");
    ASSERT_TRUE(std::filesystem::exists(record));
    std::vector<uint8_t> otherChip = folder.ReadFile("other.rom");
    otherChip.resize(folder.Chip(0).size(), 0xFF);
    PutCard(folder, 0, {otherChip, AnotherCardsEcid()});

    // The package counts down and asks nothing: it does not set the record
    // aside, and names the run of this adapter alone that asks.
    ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom"), "--flags 0x120").exitCode, 0);
    const ProgramResult refused = folder.Updater("", "yyy");
    EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
    const std::string step = "The update of this display adapter alone (romvise "
                             "--pcisegbus=0:1:0.0 --nopreserve FILE) asks first, and keeps the "
                             "record for that board";
    ASSERT_TRUE(Contains(refused.err, step)) << refused.err;

    const ProgramResult followed = folder.Romvise("--pcisegbus=0:1:0.0 --nopreserve new.rom", "yy");
    EXPECT_EQ(followed.exitCode, 0) << followed.out << followed.err;
    EXPECT_TRUE(ChipHolds(folder.Chip(0), folder.ReadFile("new.rom")));
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_EQ(KeptRecordsIn(folder).size(), 1u) << "the stopped board's record kept for it";
}

// A package that merges the board's Varnex store (flag 0x1000) into a board
// whose firmware has no backup block writes that block first, an EEPROM
// update of its own that says "Update successful." before the update says it
// again; a package too large for the board's EEPROM is refused before that
// first write, in words that say so.
TEST(PackagedRun, AVarnexMergeOntoABoardWithoutABackupBlock)
{
    const std::vector<uint8_t> boardStore =
        testkit::CVarnexStoreBuilder()
            .Img("G001.0001", 0x0800, 0x7E2B, 0x0001, 0x7E2B, true)
            .Obd("900-10800-0000-A01", "Board Of The Adapter", "SN-ADAPTER-42")
            .BuildRaw();
    const std::vector<uint8_t> packageStore =
        testkit::CVarnexStoreBuilder()
            .Img("G001.0002", 0x0800, 0x7E2B, 0x0001, 0x7E2B, true)
            .Obd("", "", "")
            .BuildRaw();
    struct Case
    {
        const char* name;
        uint32_t packageLength;
        int exitCode;
        std::string err;
        size_t successes;
    };
    const std::vector<Case> cases = {
        {"a package that fits", 0x10000, 0, "", 2},
        {"a package larger than the EEPROM", 0x180000, 2,
         "\nERROR: The firmware does not fit this EEPROM; nothing was written.\n", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        const std::vector<uint8_t> start = MakeFirmware({.varnexStore = boardStore});
        folder.MakeMachine({start});
        ASSERT_EQ(folder.Stamp(MakeFirmware({.version = 0x86041C00,
                                             .length = c.packageLength,
                                             .varnexStore = packageStore}),
                               "--flags 0x1000")
                      .exitCode,
                  0);
        const ProgramResult run = folder.Updater("", "y");
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_EQ(testkit::CountOf(run.out, "Update successful.\n"), c.successes) << run.out;
        if (c.exitCode != 0)
        {
            EXPECT_EQ(run.err, c.err);
            EXPECT_TRUE(ChipHolds(folder.Chip(0), start)) << "nothing written";
        }
    }
}
