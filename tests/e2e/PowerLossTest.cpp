// Power loss during an update: the process stops right after the k-th program
// or erase operation on the chip, for every k the update performs, on small
// images; the re-run, and the records it refuses.

#include "ProgramRun.h"
#include "testkit/image/KrromWriter.h"
#include "testkit/varnex/VarnexStoreBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{
constexpr int kMostPrograms = 64;
const FirmwareSpec kSmallOld{.length = 0x1000};
const FirmwareSpec kSmallNewer{.version = 0x86041C00, .length = 0x1000};
// An image that ends inside the chip's second 4 KiB erase block, over one that
// fills that block: the block's last bytes must survive the update.
const FirmwareSpec kTwoBlocksOld{.length = 0x2000};
constexpr int kProgramsPerBlock = 16; // 256-byte pages
const FirmwareSpec kMidBlockNewer{.version = 0x86041C00, .length = 0x1200};

// Runs the update with the stop after k operations (`stopOption` names which:
// programs or erases); false once the update finished before the k-th.
bool StoppedRunReportsNothing(CProgramFolder& folder, int k,
                              const std::string& stopOption = "--stop-after-programs",
                              const std::vector<uint8_t>& start = MakeFirmware(kSmallOld))
{
    folder.MakeMachine({start}, stopOption + " " + std::to_string(k));
    const ProgramResult run = folder.Updater("", "y");
    if (run.exitCode == 0)
    {
        return false;
    }
    EXPECT_EQ(run.exitCode, kStoppedExitCode) << run.err;
    EXPECT_EQ(run.out.find("Update successful."), std::string::npos);
    EXPECT_EQ(run.out.find("No more matches found."), std::string::npos);
    return true;
}
} // namespace

TEST(PowerLoss, NoStoppedUpdateReportsSuccess)
{
    struct Stop
    {
        const char* operation;
        const char* option;
    };
    for (const Stop stop : {Stop{"program", "--stop-after-programs"},
                            Stop{"erase", "--stop-after-erases"}})
    {
        CProgramFolder folder;
        ASSERT_EQ(folder.Stamp(MakeFirmware(kSmallNewer)).exitCode, 0);
        int k = 1;
        for (;; ++k)
        {
            SCOPED_TRACE(std::string("stopped after ") + stop.operation + " " + std::to_string(k));
            if (k > kMostPrograms || !StoppedRunReportsNothing(folder, k, stop.option))
            {
                break;
            }
        }
        // The update took k - 1 operations; at least one stop was tried.
        EXPECT_GT(k, 1) << stop.operation;
        EXPECT_LE(k, kMostPrograms) << stop.operation;
    }
}

// A second run after each stop must bring the chip to what an update without
// a stop gives, every byte of the part, with the board's data of the firmware
// the chip held before.
TEST(PowerLoss, RerunAfterEveryStopGivesTheNewFirmware)
{
    const std::vector<uint8_t> boardData = {0xB0, 0xA4, 0xD0, 0xA7, 0xA0, 0x11, 0x22, 0x33};
    const FirmwareSpec withBoardBlock{.length = 0x1000, .boardBlock = boardData};
    struct StopCase
    {
        const char* name;
        const char* option;
        FirmwareSpec start;
        FirmwareSpec package = kSmallNewer;
        // The stops before this one are those of the first block, which the
        // cases before already sweep.
        int firstStop = 1;
    };
    for (const StopCase& stop :
         {StopCase{"program", "--stop-after-programs", kSmallOld},
          StopCase{"erase", "--stop-after-erases", kSmallOld},
          StopCase{"erase, board block", "--stop-after-erases", withBoardBlock},
          StopCase{"program, image ends mid-block", "--stop-after-programs", kTwoBlocksOld,
                   kMidBlockNewer, kProgramsPerBlock},
          StopCase{"erase, image ends mid-block", "--stop-after-erases", kTwoBlocksOld,
                   kMidBlockNewer}})
    {
        SCOPED_TRACE(stop.name);
        CProgramFolder folder;
        ASSERT_EQ(folder.Stamp(MakeFirmware(stop.package)).exitCode, 0);
        const std::vector<uint8_t> start = MakeFirmware(stop.start);
        folder.MakeMachine({start});
        ASSERT_EQ(folder.Updater("", "y").exitCode, 0);
        const std::vector<uint8_t> expected = folder.Chip(0);
        ASSERT_FALSE(ChipHolds(expected, start)) << "the update wrote";
        if (!stop.start.boardBlock.empty())
        {
            ASSERT_NE(std::search(expected.begin(), expected.end(), boardData.begin(),
                                  boardData.end()),
                      expected.end())
                << "the update carries the board's block";
        }
        if (stop.package.length < stop.start.length)
        {
            ASSERT_TRUE(std::equal(start.begin() + stop.package.length, start.end(),
                                   expected.begin() + stop.package.length))
                << "the old firmware's bytes after the new image stay";
        }

        int k = stop.firstStop;
        for (; k <= kMostPrograms && StoppedRunReportsNothing(folder, k, stop.option, start);
             ++k)
        {
            SCOPED_TRACE("stopped after " + std::string(stop.option) + " " + std::to_string(k));
            EXPECT_FALSE(folder.ReadFile(kRecordName).empty()) << "the stopped run's record";
            PowerBackOn(folder);
            // A stop that left the chip erased whole is this board's on the
            // user's word alone: the first 'y' answers that question where
            // it is asked.
            const ProgramResult rerun = folder.Updater("", "yy");
            EXPECT_EQ(rerun.exitCode, 0) << rerun.out << rerun.err;
            EXPECT_NE(rerun.out.find("NOTE: The last update of this display adapter did not "
                                     "finish; it will be updated again from the firmware it held "
                                     "before.\n"),
                      std::string::npos)
                << rerun.out;
            EXPECT_TRUE(folder.Chip(0) == expected);
            EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
        }
        EXPECT_GT(k, stop.firstStop) << "at least one stop was tried";
    }
}

namespace
{
// The machine runs on after a run that was killed: its stops go, as
// `makemachine --power-on` removes them, but it does not boot again, so each
// display driver stays as the killed run left it.
void RunOnAfterAKill(CProgramFolder& folder)
{
    const std::vector<uint8_t> bytes = folder.ReadFile("machine.json");
    nlohmann::json machine = nlohmann::json::parse(bytes.begin(), bytes.end());
    for (nlohmann::json& function : machine["pci"])
    {
        if (function.contains("model") && function["model"].contains("eeprom"))
        {
            function["model"]["eeprom"].erase("faults");
        }
    }
    folder.UseMachine(machine);
}

// The last line the display record holds about the first GPU's driver.
std::string LastDisplayLine(const CProgramFolder& folder)
{
    const std::vector<uint8_t> bytes = folder.ReadFile("display.txt");
    const std::string text(bytes.begin(), bytes.end());
    std::string last;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
    {
        const std::string line = text.substr(start, end - start);
        if (Contains(line, "0000:01:00.0"))
        {
            last = line;
        }
    }
    return last;
}
} // namespace

// A run killed in the middle of a write leaves the display driver unbound on
// a machine that runs on. The next run binds it again from the killed run's
// note before anything else, and settles the write leaving it bound, as an
// uninterrupted run leaves it: after a kill at a program, at an erase or
// right after its record was written (the chip still as it was), finished by
// either program, also with -S (which leaves alone only the driver it would
// unbind itself); after a power loss the machine boots with its drivers
// bound, and the finishing run leaves it bound as always.
TEST(PowerLoss, TheRunThatSettlesAKilledWriteGivesTheDisplayBack)
{
    enum class After
    {
        Kill,
        KillAfterTheRecord,
        PowerLoss
    };
    struct Case
    {
        const char* name;
        const char* stop;
        After after;
        bool updater;
        std::string arguments;
        std::string note;
        const char* displayEnd;
    };
    const std::string updatedAgain =
        "NOTE: The last update of this display adapter did not finish; it will be updated again "
        "from the firmware it held before.\n";
    const std::string nothingLeft =
        "NOTE: An earlier update of this display adapter was stopped before it changed the "
        "firmware; nothing is left to finish.\n";
    const char* const bound = "end 0000:01:00.0 bound";
    const Case cases[] = {
        {"kill at a program, romuvise", "--stop-after-programs 5", After::Kill, true, "",
         updatedAgain, bound},
        {"kill at a program, romvise", "--stop-after-programs 5", After::Kill, false,
         "new.rom --auto", "", bound},
        {"kill at an erase, romuvise", "--stop-after-erases 1", After::Kill, true, "",
         updatedAgain, bound},
        {"kill at an erase, romvise", "--stop-after-erases 1", After::Kill, false, "new.rom", "",
         bound},
        {"kill after the record, romuvise", "--stop-after-erases 1", After::KillAfterTheRecord,
         true, "", nothingLeft, bound},
        {"kill after the record, romvise", "--stop-after-erases 1", After::KillAfterTheRecord,
         false, "new.rom", nothingLeft, bound},
        {"kill at a program, romuvise -S", "--stop-after-programs 5", After::Kill, true, "-S",
         updatedAgain, bound},
        {"power loss at a program, romuvise", "--stop-after-programs 5", After::PowerLoss, true,
         "", updatedAgain, bound},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        const std::vector<uint8_t> package = MakeFirmware(kSmallNewer);
        ASSERT_EQ(folder.Stamp(package).exitCode, 0);
        folder.WriteFile("new.rom", package);
        folder.MakeMachine({MakeFirmware(kSmallOld)}, c.stop);
        const std::vector<uint8_t> start = folder.Chip(0);
        ASSERT_EQ(folder.Updater("", "y").exitCode, kStoppedExitCode);
        ASSERT_EQ(LastDisplayLine(folder), "unbind 0000:01:00.0");
        if (c.after == After::PowerLoss)
        {
            PowerBackOn(folder);
        }
        else
        {
            RunOnAfterAKill(folder);
        }
        if (c.after == After::KillAfterTheRecord)
        {
            folder.WriteFile("chip0.bin", start);
        }

        // A kill at an erase leaves the chip erased whole, and a kill after
        // the record the board's content whole, as a board given the same
        // data would show it: each is the board's on the user's word alone.
        // The first 'y' answers that question where it is asked (romuvise,
        // and romvise without --auto, which asks).
        const ProgramResult run = c.updater ? folder.Updater(c.arguments, "yy")
                                            : folder.Romvise(c.arguments, "yy");

        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_TRUE(Contains(run.out, c.note)) << run.out;
        EXPECT_TRUE(ChipHolds(folder.Chip(0), package));
        EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
        EXPECT_EQ(LastDisplayLine(folder), c.displayEnd);
    }
}

// A chip whose record cannot be used: the adapter is not updated, the run
// fails, and chip and record stay as they were. (A record cut short is
// given up by a run that asks, on the user's word: a package that asks
// nothing refuses it, naming that run.)
TEST(PowerLoss, AnAdapterWhoseRecordCannotBeUsedIsNotUpdated)
{
    struct Case
    {
        const char* name;
        // Leaves the machine's chip and record as the case needs them.
        void (*prepare)(CProgramFolder& folder);
        std::string reason;
        const char* stampFlags = "";
    };
    const Case cases[] = {
        {"erased chip, record cut short",
         [](CProgramFolder& folder)
         {
             folder.MakeMachine({MakeFirmware(kSmallOld)});
             folder.WriteFile("chip0.bin", std::vector<uint8_t>(folder.Chip(0).size(), 0xFF));
             folder.WriteFile(kRecordName, {'R', 'V', 'U', 'P', 'D', 'R', 'E', 'C', 1, 0});
         },
         "it is truncated; nothing on this display adapter tells whether it is the board of the "
         "update record RECORD, whose update did not finish in slot 0:1:0.0, and a run that asks "
         "nothing does not decide it. The update of this display adapter alone (romvise "
         "--pcisegbus=0:1:0.0 FILE) asks first",
         "--flags 0x20"},
        {"half-written chip, record damaged",
         [](CProgramFolder& folder)
         {
             ASSERT_TRUE(StoppedRunReportsNothing(folder, 2));
             PowerBackOn(folder);
             std::vector<uint8_t> record = folder.ReadFile(kRecordName);
             record.back() ^= 0x01;
             folder.WriteFile(kRecordName, record);
         },
         "its checksum does not match"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        ASSERT_EQ(folder.Stamp(MakeFirmware(kSmallNewer), c.stampFlags).exitCode, 0);
        c.prepare(folder);
        const std::vector<uint8_t> chip = folder.Chip(0);
        const std::vector<uint8_t> record = folder.ReadFile(kRecordName);
        std::string reason = c.reason;
        if (const size_t at = reason.find("RECORD"); at != std::string::npos)
        {
            reason.replace(at, 6, folder.PathOf(kRecordName));
        }

        const ProgramResult run = folder.Updater("", "y");
        EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
        EXPECT_EQ(run.err.substr(0, run.err.find("Please note")),
                  "\nERROR: The update record " + folder.PathOf(kRecordName) +
                      " cannot be used: " + reason +
                      ". The display adapter is not updated; the record is kept.\n");
        EXPECT_FALSE(Contains(run.out, "Are you sure")) << "refused before the question";
        EXPECT_EQ(run.out.find("Update successful."), std::string::npos);
        EXPECT_TRUE(ChipHolds(folder.Chip(0), chip));
        EXPECT_TRUE(folder.ReadFile(kRecordName) == record);
    }
}

// Another board's record beside this board's chip (the same device ID, the
// board put in after the stop, with another 0x85 block; or one whose chip no
// stop of the record leaves): the run does not take it for this board's
// unfinished update. A package that counts down, asking nothing, refuses the
// adapter before it writes and keeps the record where it is; one that asks
// says the update keeps the record for its board, and its 'y' sets the record
// aside and updates the board in the slot.
TEST(PowerLoss, AnotherBoardsRecordIsKeptForItsBoard)
{
    struct Case
    {
        const char* name;
        // Leaves the machine's chip and record as the case needs them.
        void (*prepare)(CProgramFolder& folder);
        const char* reason;
        const char* board;
    };
    const Case cases[] = {
        {"another 0x85 block",
         [](CProgramFolder& folder)
         {
             ASSERT_TRUE(StoppedRunReportsNothing(
                 folder, 2, "--stop-after-programs",
                 MakeFirmware({.length = 0x1000,
                               .boardBlock = {0xB0, 0xA4, 0xD0, 0xA7, 0xA0, 0x44, 0x55, 0x66}})));
             const std::vector<uint8_t> record = folder.ReadFile(kRecordName);
             // This board's own block clears bits the other's keeps set: no
             // stopped write of the record, nor an erase cut off, leaves it.
             folder.MakeMachine({MakeFirmware(
                 {.length = 0x1000,
                  .boardBlock = {0xB0, 0xA4, 0xD0, 0xA7, 0xA0, 0x11, 0x22, 0x33}})});
             folder.WriteFile(kRecordName, record);
         },
         "it belongs to another board (the EEPROM's 0x85 block differs)",
         "the board whose update did not finish in the slot at 0:1:0.0 (firmware 86.04.1B.00.02)"},
        {"bits no stop leaves",
         [](CProgramFolder& folder)
         {
             const FirmwareSpec otherBoard{.boardId = 0x0202, .length = 0x1000};
             FirmwareSpec otherPackage = otherBoard;
             otherPackage.version = 0x86041C00;
             ASSERT_EQ(folder.Stamp(MakeFirmware(otherPackage)).exitCode, 0);
             ASSERT_TRUE(StoppedRunReportsNothing(folder, 2, "--stop-after-programs",
                                                  MakeFirmware(otherBoard)));
             const std::vector<uint8_t> record = folder.ReadFile(kRecordName);
             folder.MakeMachine({MakeFirmware(kSmallOld)});
             folder.WriteFile(kRecordName, record);
         },
         "it does not match this adapter's EEPROM",
         "the board whose update did not finish in the slot at 0:1:0.0 (firmware 86.04.1B.00.02)"},
    };
    for (const Case& c : cases)
    {
        for (const bool countdown : {true, false})
        {
            SCOPED_TRACE(std::string(c.name) + (countdown ? ", countdown" : ", asked"));
            CProgramFolder folder;
            ASSERT_EQ(folder.Stamp(MakeFirmware(kSmallNewer)).exitCode, 0);
            c.prepare(folder);
            ASSERT_EQ(folder.Stamp(MakeFirmware(kSmallNewer), countdown ? "--flags 0x20" : "")
                          .exitCode,
                      0);
            const std::vector<uint8_t> chip = folder.Chip(0);
            const std::vector<uint8_t> record = folder.ReadFile(kRecordName);

            const ProgramResult run = folder.Updater("", "y");
            if (countdown)
            {
                EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
                ExpectTexts(run.out + run.err,
                            {"UPDATE WILL BEGIN IN ABOUT 3 SECONDS.",
                             "ERROR: The update record " + folder.PathOf(kRecordName) +
                                 " cannot be used: " + c.reason + "; it stands for " + c.board +
                                 ", and a run that asks nothing does not set it aside. The update "
                                 "of this display adapter alone (romvise --pcisegbus=0:1:0.0 "
                                 "FILE) asks first, and keeps the record for that board. The "
                                 "display adapter is not updated; the record is kept.\n"},
                            {"Update successful.", "is not this card's", "Are you sure"});
                EXPECT_LT(run.out.find("UPDATE WILL BEGIN"), std::string::npos);
                EXPECT_TRUE(ChipHolds(folder.Chip(0), chip));
                EXPECT_TRUE(folder.ReadFile(kRecordName) == record);
                EXPECT_TRUE(KeptRecordsIn(folder).empty());
                continue;
            }
            EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
            ExpectTexts(run.out,
                        {"NOTE: This slot's update record is not this card's: " +
                             std::string(c.reason) + ". The update keeps that record for " +
                             c.board +
                             ", and finishes it when that board's card is in a slot again; this "
                             "card is written as a card without a record.\nFirmware Image",
                         "Are you sure", "Update successful."},
                        {"it will be updated again", "Board is incompatible"});
            EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
            ASSERT_EQ(KeptRecordsIn(folder).size(), 1u);
            EXPECT_TRUE(folder.ReadFile(KeptRecordsIn(folder)[0]) == record);
        }
    }
}

// An update a pack with selection criteria began on an erased chip, of a
// board that reports no subsystem of its own (only an erased chip's board may
// be updated so): the saved content is erased too, and the re-run finishes
// the update as the first run would have.
namespace
{
// The question a run asks where the evidence does not tell whether the card
// is the record's board.
constexpr const char* kBoardQuestion = "Is this card the board of";

// A stop right after the write's last program, before its record vouched
// that the write programmed its target whole: the package that asks nothing
// refuses with the step of a run that asks, card and record as they were;
// romvise on the slot, asked whether the card is the record's board, is told
// yes and drops the record.
void FollowTheRefusalOfAStopAfterTheLastProgram(CProgramFolder& folder)
{
    const std::vector<uint8_t> chip = folder.Chip(0);
    const std::vector<uint8_t> record = folder.ReadFile(kRecordName);
    const ProgramResult refused = folder.Updater("", "");
    EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
    EXPECT_TRUE(Contains(refused.err,
                         "ERROR: The update record " + folder.PathOf(kRecordName) +
                             " cannot be used: nothing on this display adapter tells whether it "
                             "is the board of firmware 86.04.1B.00.02, whose update did not "
                             "finish in slot 0:1:0.0, and a run that asks nothing does not decide "
                             "it. The update of this display adapter alone (romvise "
                             "--pcisegbus=0:1:0.0 FILE) asks first. The display adapter is not "
                             "updated; the record is kept.\n"))
        << refused.err;
    EXPECT_TRUE(folder.Chip(0) == chip);
    EXPECT_TRUE(folder.ReadFile(kRecordName) == record);
    folder.WriteFile("package.rom", MakeFirmware(kSmallNewer));
    const ProgramResult asked = folder.Romvise("--pcisegbus=0:1:0.0 package.rom", "y\ny\ny\n");
    EXPECT_EQ(asked.exitCode, 0) << asked.out << asked.err;
    EXPECT_TRUE(Contains(asked.out, kBoardQuestion)) << asked.out;
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
}

// The machine's chip holds the given status register from its start (its
// block-protect bits, say).
void ProtectChip(CProgramFolder& folder, uint8_t status)
{
    const std::vector<uint8_t> file = folder.ReadFile("machine.json");
    nlohmann::json machine = nlohmann::json::parse(file.begin(), file.end());
    for (nlohmann::json& function : machine["pci"])
    {
        if (function.contains("model"))
        {
            function["model"]["eeprom"]["status"] = status;
        }
    }
    folder.UseMachine(machine);
}
} // namespace

// A package that asks nothing (newer-only and countdown, flags 0x80 and
// 0x20) finishes its own stopped update when it is run again, with no
// question, on a machine of one adapter: the record vouches how far its write
// got. Stopped by a power loss after each program and each erase, killed
// right after its record was written (before the first erase), and between
// the read-back and the record's removal (the run again then meets the
// adapter up to date, as a run after a whole update does). The old
// firmware's second block, which the update leaves, keeps every stop's chip
// from reading erased whole: that chip is asked about (a blank card may
// stand in the slot). One stop is not finished unasked: the one right after
// the write's last program, before its record vouched for it. The chip then
// holds the new firmware whole, as a board given the same data and updated
// elsewhere holds it, and the run refuses with the step of a run that asks;
// followed, it finishes the update.
TEST(PowerLoss, AnUnattendedPackageFinishesItsOwnStoppedUpdateWithNoQuestion)
{
    const std::vector<uint8_t> start = MakeFirmware(kTwoBlocksOld);
    CProgramFolder folder;
    ASSERT_EQ(folder.Stamp(MakeFirmware(kSmallNewer), "--flags 0xA0").exitCode, 0);
    folder.MakeMachine({start});
    ASSERT_EQ(folder.Updater("", "").exitCode, 0);
    const std::vector<uint8_t> expected = folder.Chip(0);
    ASSERT_FALSE(ChipHolds(expected, start)) << "the update wrote";
    const int upToDate = folder.Updater("", "").exitCode;

    // False once the run with `stop` finished without stopping.
    const auto stopAndRunAgain = [&](const std::string& stop, int exitCode = 0)
    {
        SCOPED_TRACE(stop);
        folder.MakeMachine({start}, stop);
        const ProgramResult stopped = folder.Updater("", "");
        if (stopped.exitCode == 0)
        {
            return false;
        }
        EXPECT_EQ(stopped.out.find("Update successful."), std::string::npos) << stopped.out;
        EXPECT_TRUE(std::filesystem::exists(folder.PathOf(kRecordName))) << "the stopped record";
        PowerBackOn(folder);
        if (folder.Chip(0) == expected && stop.starts_with("--stop-after-programs"))
        {
            FollowTheRefusalOfAStopAfterTheLastProgram(folder);
            EXPECT_TRUE(folder.Chip(0) == expected);
            return true;
        }
        const ProgramResult again = folder.Updater("", "");
        EXPECT_EQ(again.exitCode, exitCode) << again.out << again.err;
        EXPECT_FALSE(Contains(again.out + again.err, kBoardQuestion)) << again.out;
        EXPECT_TRUE(folder.Chip(0) == expected) << again.out << again.err;
        EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
        return true;
    };
    EXPECT_TRUE(stopAndRunAgain("--kill-at after-record-rename:SIGKILL:1"));
    EXPECT_TRUE(stopAndRunAgain("--kill-at before-record-unlink:SIGKILL:1", upToDate));
    for (const char* option : {"--stop-after-programs", "--stop-after-erases"})
    {
        int k = 1;
        while (k <= kMostPrograms && stopAndRunAgain(option + (" " + std::to_string(k))))
        {
            ++k;
        }
        EXPECT_GT(k, 1) << option << ": at least one stop was tried";
    }
}

// The same on machines of two adapters: a kind-6 and a kind-7 card (a ROM
// pack fits both, or an image the kind-6 card alone), and two kind-6 boards,
// each with data of its own. The
// first card's update stops, at a block's edge or inside one, inside its
// first erase, before its first erase, right after its last program was
// vouched for, or after its read-back; the same
// package run again, asking nothing, finishes it from its record, whatever
// the other card is: no question, both boards updated with their own data,
// no record left.
TEST(PowerLoss, AnUnattendedPackageFinishesItsOwnStopBesideAnotherCard)
{
    struct Machine
    {
        const char* name;
        const char* gpus;
        const char* package;
        const char* secondSerial;
        bool secondUpdated;
    };
    const Machine machines[] = {
        {"a kind-6 and a kind-7 card", "--gpu a.rom:0610 --gpu b.rom:0700", "pack.krr", "BRDSER01",
         true},
        {"a kind-6 card and a kind-7 card the package does not fit",
         "--gpu a.rom:0610 --gpu b.rom:0700", "new6.rom", "BRDSER01", false},
        {"two kind-6 cards", "--gpu a.rom:0610 --gpu c.rom:0610", "new6.rom", "BRDSER02", true},
    };
    struct Stop
    {
        const char* stop;
        const char* flags;
        // The stop came after the read-back: the run again finds the card up
        // to date, and exits 1 where it updates no other.
        bool leavesItUpdated = false;
    };
    const Stop stops[] = {
        {"--stop-after-programs 16", "0xA0"},
        {"--stop-after-programs 16", "0x1A0"},
        {"--stop-after-programs 49", "0xE0"},
        {"--stop-after-programs 64", "0xE0"},
        {"--stop-inside-erase 1:scatter", "0xA0"},
        {"--kill-at after-record-rename:SIGKILL:1", "0x1A0"},
        // Right after the record said the write goes on past its firmware
        // (every unit in front of its last one programmed, its board's data
        // behind it not yet changed).
        {"--kill-at after-record-rename:SIGKILL:3", "0xE0"},
        // Right after the record vouched that the write programmed its
        // target whole, before the read-back.
        {"--kill-at after-record-rename:SIGKILL:4", "0xE0", true},
        {"--kill-at before-record-unlink:SIGKILL:1", "0xA0", true},
    };
    const std::string makefirmware = std::string(MAKEFIRMWARE_PATH) + " --version ";
    for (const Machine& machine : machines)
    {
        for (const auto& [stop, flags, leavesItUpdated] : stops)
        {
            SCOPED_TRACE(std::string(machine.name) + ", flags " + flags + ", " + stop);
            CProgramFolder folder;
            for (const char* made : {"84041B00 --device-id 0610 --varnex-serial BRDSER00 a.rom",
                                     "84041B00 --device-id 0700 --varnex-serial BRDSER01 b.rom",
                                     "84041B00 --device-id 0610 --varnex-serial BRDSER02 c.rom",
                                     "84041C00 --device-id 0610 --varnex-serial PACKAGE9 new6.rom",
                                     "84041C00 --device-id 0700 --varnex-serial PACKAGE9 new7.rom"})
            {
                ASSERT_EQ(folder.Run(makefirmware + made).exitCode, 0) << made;
            }
            ASSERT_EQ(folder
                          .Run(std::string(MAKEFIRMWARE_PATH) +
                               " --pack new6.rom:0-F --pack new7.rom:0-F pack.krr")
                          .exitCode,
                      0);
            folder.MakeMachineWith(std::string(machine.gpus) + " " + stop);
            ASSERT_EQ(
                folder.Stamp(folder.ReadFile(machine.package), std::string("--flags ") + flags)
                    .exitCode,
                0);
            ASSERT_NE(folder.Updater("", "").exitCode, 0) << "the first card's update stops";
            ASSERT_TRUE(std::filesystem::exists(folder.PathOf(kRecordName)));
            PowerBackOn(folder);

            const ProgramResult again = folder.Updater("", "");
            EXPECT_EQ(again.exitCode, leavesItUpdated && !machine.secondUpdated ? 1 : 0)
                << again.out << again.err;
            EXPECT_FALSE(Contains(again.out + again.err, kBoardQuestion)) << again.out;
            const std::vector<uint8_t> newVersion = {0x00, 0x1C, 0x04, 0x84};
            for (const auto& [slot, serial] :
                 {std::pair<size_t, std::string>{0, "BRDSER00"}, {1, machine.secondSerial}})
            {
                const std::vector<uint8_t> chip = folder.Chip(slot);
                const std::vector<uint8_t> own = Bytes(serial);
                EXPECT_NE(std::search(chip.begin(), chip.end(), own.begin(), own.end()), chip.end())
                    << "slot " << slot << " keeps its serial";
                EXPECT_EQ(std::search(chip.begin(), chip.end(), newVersion.begin(),
                                      newVersion.end()) != chip.end(),
                          slot == 0 || machine.secondUpdated)
                    << "slot " << slot << " holds the new firmware where the package fits it";
            }
            EXPECT_TRUE(KeptRecordsIn(folder).empty());
            EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
        }
    }
}

// A write the chip's protection refused touched nothing, and its record
// vouches so: the package with flag 0x40, the step its note names, lifts the
// protection, drops the record with nothing left to finish and updates the
// card, asking nothing.
TEST(PowerLoss, ARecordOfAWriteTheProtectionRefusedIsDroppedByTheUnattendedPackageThatLiftsIt)
{
    const std::vector<uint8_t> start = MakeFirmware(kSmallOld);
    CProgramFolder folder;
    ASSERT_EQ(folder.Stamp(MakeFirmware(kSmallNewer), "--flags 0xA0").exitCode, 0);
    folder.MakeMachine({start});
    ProtectChip(folder, 0x1C);
    const ProgramResult refused = folder.Updater("", "");
    ASSERT_NE(refused.exitCode, 0) << refused.out << refused.err;
    EXPECT_TRUE(Contains(refused.out + refused.err, "0x40")) << refused.out << refused.err;
    EXPECT_TRUE(ChipHolds(folder.Chip(0), start));
    ASSERT_TRUE(std::filesystem::exists(folder.PathOf(kRecordName))) << "the refused run's record";
    ASSERT_EQ(folder.Stamp(MakeFirmware(kSmallNewer), "--flags 0xE0").exitCode, 0);
    const ProgramResult lifted = folder.Updater("", "");
    EXPECT_EQ(lifted.exitCode, 0) << lifted.out << lifted.err;
    EXPECT_FALSE(Contains(lifted.out + lifted.err, kBoardQuestion)) << lifted.out;
    EXPECT_TRUE(Contains(lifted.out, "NOTE: An earlier update of this display adapter was "
                                     "stopped before it changed the firmware; nothing is left to "
                                     "finish.\n"))
        << lifted.out;
    EXPECT_FALSE(ChipHolds(folder.Chip(0), start)) << lifted.out << lifted.err;
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
}

TEST(PowerLoss, RerunFinishesAnUpdateBegunOnAnErasedChip)
{
    CProgramFolder folder;
    const std::vector<uint8_t> pack =
        testkit::CKrromWriter().SelectionType(1).Full(MakeFirmware(kSmallNewer), "A").Build();
    ASSERT_EQ(folder.Stamp(pack).exitCode, 0);
    auto erasedBoard = [&](const std::string& options)
    {
        folder.MakeMachine({MakeFirmware(kSmallOld)}, options);
        folder.WriteFile("chip0.bin", std::vector<uint8_t>(0x1000, 0xFF));
        const std::vector<uint8_t> bytes = folder.ReadFile("machine.json");
        std::string text(bytes.begin(), bytes.end());
        const std::string subsystem = "\"device\": \"0x0001\"";
        ASSERT_NE(text.find(subsystem), std::string::npos) << text;
        text.replace(text.find(subsystem), subsystem.size(), "\"device\": \"0x0000\"");
        folder.WriteFile("machine.json", std::vector<uint8_t>(text.begin(), text.end()));
    };
    erasedBoard("");
    ASSERT_EQ(folder.Updater("", "y").exitCode, 0) << "the pack updates an erased chip";
    const std::vector<uint8_t> expected = folder.Chip(0);

    erasedBoard("--stop-after-programs 2");
    ASSERT_EQ(folder.Updater("", "y").exitCode, kStoppedExitCode);
    PowerBackOn(folder);
    const ProgramResult rerun = folder.Updater("", "y");
    EXPECT_EQ(rerun.exitCode, 0) << rerun.out << rerun.err;
    EXPECT_FALSE(rerun.out.find("Board is incompatible") != std::string::npos) << rerun.out;
    EXPECT_TRUE(folder.Chip(0) == expected);
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
}

// Every writer of both programs, stopped at each erase and each program of
// its run and then run again (or followed by the other program's command):
// the finishing run never reports success while the chip lacks the board's
// data, and leaves the chip byte for byte as an unstopped run of the
// finishing command on the firmware the chip held before.
namespace
{
// Every kind of board data in small blocks: the straps and the GUID in the
// head, the board's 0x85 block, both Varnex stores.
std::vector<uint8_t> BoardFirmware()
{
    return MakeFirmware(
        {.length = 0x1000,
         .boardBlock = {0xB0, 0xA4, 0xD0, 0xA7, 0xA0, 0x11, 0x22, 0x33},
         .varnexStore = testkit::CVarnexStoreBuilder()
                            .Img("G001.0001", 0x0800, 0x7E2B, 0x0001, 0x7E2B, true)
                            .Obd("900-10800-0000-A01", "Board Of The Adapter", "SN-ADAPTER-42")
                            .Bbo(7, 2, 0xBEEF)
                            .BuildRaw(),
         .varnexBackup = testkit::CVarnexStoreBuilder()
                             .Img("G001.0001", 0x0800, 0x7E2B, 0x0001, 0x7E2B, true)
                             .Obd("900-10800-0000-A01", "Board Of The Adapter", "SN-ADAPTER-42")
                             .BuildRaw(),
         .guid = 0x0123456789ABCDEFull});
}

struct Command
{
    const char* name;
    bool updater; // romuvise with the stamped package; otherwise romvise
    std::string arguments;
    std::string keys;
    // For a command that asks nothing: the same command as a person runs it,
    // which asks, and the keys that answer 'y' to each question.
    std::string askingArguments = "";
    std::string askingKeys = "";
};

// The keys answer 'y' to the board question too, where a stop left the chip
// showing the board's data whole (it is asked before the command's own).
const Command kPackagedUpdate{"romuvise", true, "", "yy"};
const Command kStraps{"straps", false, "--straps=1,2,3,4", "y"};
const Command kDelete{"delete", false, "--delete --auto --noconfirm", "", "--delete", "yyy"};
const Command kVarnexWrite{"wrbbo", false, "--wrbbo id=7.2 value=1 --force", "y"};

ProgramResult Run(const CProgramFolder& folder, const Command& command)
{
    return command.updater ? folder.Updater(command.arguments, command.keys)
                           : folder.Romvise(command.arguments, command.keys);
}

// A run that asks nothing refuses a record that only the user's word can
// settle (a chip stopped before its first erase or after its last program
// shows the board's data whole, as a board given the same data would), and
// names the run that asks.
constexpr const char* kAsksFirst = "a run that asks nothing does not decide it";

// Runs `finisher` after a stop; where it asks nothing and is refused for the
// user's word, it keeps chip and record, and the run that asks, answered
// 'y', finishes.
ProgramResult RunToFinish(const CProgramFolder& folder, const Command& finisher)
{
    const std::vector<uint8_t> chip = folder.Chip(0);
    const ProgramResult run = Run(folder, finisher);
    if (run.exitCode == 0 || finisher.askingArguments.empty() || !Contains(run.err, kAsksFirst))
    {
        return run;
    }
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_TRUE(folder.Chip(0) == chip) << "the refused run left the chip as it was";
    EXPECT_TRUE(std::filesystem::exists(folder.PathOf(kRecordName))) << "and kept the record";
    return folder.Romvise(finisher.askingArguments, finisher.askingKeys);
}

bool ReportsSuccess(const ProgramResult& run)
{
    return Contains(run.out, "successful") || Contains(run.out, "completed");
}

// A folder with a machine starting from `start`, and the package stamped
// when romuvise runs in it.
void PrepareFolder(CProgramFolder& folder, const std::vector<uint8_t>& start, bool packaged,
                   const std::string& options = "")
{
    if (packaged)
    {
        ASSERT_EQ(folder.Stamp(MakeFirmware({.version = 0x86041C00, .length = 0x1000})).exitCode,
                  0);
    }
    folder.MakeMachine({start}, options);
}

// The chip an unstopped run of `command` leaves from `start`.
std::vector<uint8_t> ChipAfter(const Command& command, const std::vector<uint8_t>& start)
{
    CProgramFolder folder;
    PrepareFolder(folder, start, command.updater);
    const ProgramResult run = Run(folder, command);
    EXPECT_EQ(run.exitCode, 0) << command.name << run.out << run.err;
    return folder.Chip(0);
}

// CI's tests are the sanitizer build's, whose harness is several times
// slower; a sweep's hundreds of runs would take most of CI's time there, so
// it samples them more coarsely (scripts/power-sweep runs every stop).
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ROMVISE_ADDRESS_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(ROMVISE_ADDRESS_SANITIZED)
constexpr int kSanitizedStrideFactor = 4;
#else
constexpr int kSanitizedStrideFactor = 1;
#endif

// Whether this stop is swept: every stop with ROMVISE_FULL_POWER_SWEEP set
// (scripts/power-sweep); otherwise, to keep CI short, every erase (each
// starts a block that holds board data here) and the first programs of a
// block and every `stride`-th after them, four times fewer of those in a
// sanitized build.
bool Swept(const char* option, int k, int stride)
{
    return std::getenv("ROMVISE_FULL_POWER_SWEEP") != nullptr ||
           std::string(option) == "--stop-after-erases" || k <= 2 ||
           k % (stride * kSanitizedStrideFactor) == 1;
}

// Stops `writer` after each of its erases and programs, then runs
// `finisher`; returns the number of stops tried.
int SweepStops(const Command& writer, const Command& finisher, const std::vector<uint8_t>& start,
               int stride)
{
    const std::vector<uint8_t> expected = ChipAfter(finisher, start);
    EXPECT_FALSE(expected == start) << finisher.name << " wrote";
    int tried = 0;
    for (const char* option : {"--stop-after-erases", "--stop-after-programs"})
    {
        for (int k = 1; k <= kMostPrograms; ++k)
        {
            if (!Swept(option, k, stride))
            {
                continue;
            }
            SCOPED_TRACE(std::string(writer.name) + " stopped " + option + " " +
                         std::to_string(k) + ", then " + finisher.name);
            CProgramFolder folder;
            PrepareFolder(folder, start, writer.updater || finisher.updater,
                          std::string(option) + " " + std::to_string(k));
            const ProgramResult stopped = Run(folder, writer);
            if (stopped.exitCode == 0)
            {
                break; // the writer needs fewer than k of these
            }
            ++tried;
            EXPECT_EQ(stopped.exitCode, kStoppedExitCode) << stopped.out << stopped.err;
            EXPECT_FALSE(ReportsSuccess(stopped)) << stopped.out;
            PowerBackOn(folder);
            const ProgramResult rerun = RunToFinish(folder, finisher);
            const std::vector<uint8_t> chip = folder.Chip(0);
            if (rerun.exitCode != 0)
            {
                // A refusal keeps the record and reports no success.
                EXPECT_FALSE(ReportsSuccess(rerun)) << rerun.out;
                EXPECT_TRUE(std::filesystem::exists(folder.PathOf(kRecordName)));
                ADD_FAILURE() << "the finishing run refused: " << rerun.out << rerun.err;
                continue;
            }
            EXPECT_TRUE(chip == expected) << rerun.out << rerun.err;
            EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
        }
    }
    return tried;
}
} // namespace

TEST(PowerLossSweep, EachRomviseWriterFinishesItsOwnStoppedRun)
{
    const std::vector<uint8_t> start = BoardFirmware();
    for (const Command& writer : {kDelete, kStraps, kVarnexWrite})
    {
        EXPECT_GT(SweepStops(writer, writer, start, 8), 1) << writer.name;
    }
}

TEST(PowerLossSweep, EachProgramMeetsTheOthersStoppedRun)
{
    const std::vector<uint8_t> start = BoardFirmware();
    for (const Command& writer : {kDelete, kStraps, kVarnexWrite})
    {
        EXPECT_GT(SweepStops(kPackagedUpdate, writer, start, 16), 1) << writer.name;
        EXPECT_GT(SweepStops(writer, kPackagedUpdate, start, 16), 1) << writer.name;
    }
}

// After a stop that left the newer version in the chip's head, the version
// displays show the firmware the update record saved, as a save reads it,
// under one note shown once: the detailed display of one adapter and the
// list of two (only the first has a record).
TEST(PowerLoss, VersionDisplaysShowTheRecordsContentUnderOneNote)
{
    const std::string note =
        "NOTE: The last update of this display adapter (a firmware update) did not finish; the "
        "firmware it held before is read in place of the chip, and the same update again "
        "(romuvise, or romvise with the same file) finishes it.\n";
    for (const size_t adapters : {size_t{1}, size_t{2}})
    {
        SCOPED_TRACE(std::to_string(adapters) + " adapters");
        CProgramFolder folder;
        const std::vector<uint8_t> old = MakeFirmware(kSmallOld);
        ASSERT_EQ(folder.Stamp(MakeFirmware(kSmallNewer)).exitCode, 0);
        folder.MakeMachine(std::vector<std::vector<uint8_t>>(adapters, old),
                           "--stop-after-programs 8");
        ASSERT_EQ(folder.Updater("", "yy").exitCode, kStoppedExitCode);
        PowerBackOn(folder);

        ProgramResult run = folder.Romvise("--version --auto");
        const std::string all = run.out + run.err;
        EXPECT_EQ(run.exitCode, 0) << all;
        size_t notes = 0;
        for (size_t at = all.find("did not finish"); at != std::string::npos;
             at = all.find("did not finish", at + 1))
        {
            ++notes;
        }
        EXPECT_EQ(notes, 1u) << all;
        ExpectTexts(all, {note, "86.04.1B.00.02"}, {"86.04.1C", "Nothing is written now"});
        EXPECT_EQ(adapters == 2, Contains(run.out, "<1> ")) << run.out;

        run = folder.Romvise("--index=0 --auto --save s.rom");
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_TRUE(folder.ReadFile("s.rom") == old);
    }
}

// After a stop, a record that cannot be used (spoiled after the stop, or in a
// state folder opened to others, where no record is trusted): the commands
// that read the adapter say the chip may be half-written; the version display
// goes on, the saves are refused and write no file; chip and record stay as
// they were.
TEST(PowerLoss, ReadsOverAnUnusableRecordSayTheChipMayBeHalfWritten)
{
    CProgramFolder folder;
    ASSERT_EQ(folder.Stamp(MakeFirmware(kSmallNewer)).exitCode, 0);
    ASSERT_TRUE(StoppedRunReportsNothing(folder, 8));
    PowerBackOn(folder);
    const std::vector<uint8_t> chip = folder.Chip(0);
    const std::vector<uint8_t> intact = folder.ReadFile(kRecordName);
    const std::string refusal =
        "ERROR: Nothing is saved while the update record cannot be used: the chip may be "
        "half-written.\n";

    // The state folder is the machine file's.
    const std::string stateFolder = std::filesystem::path(folder.PathOf(".")).parent_path();
    struct Spoil
    {
        const char* name;
        void (*spoil)(std::vector<uint8_t>& record);
        std::string reason;
        bool folderOpenToOthers = false;
    };
    const Spoil spoils[] = {
        {"one byte changed", [](std::vector<uint8_t>& r) { r[r.size() / 2] ^= 0x10; },
         "its checksum does not match"},
        {"truncated", [](std::vector<uint8_t>& r) { r.resize(r.size() - 100); }, "it is truncated"},
        {"empty", [](std::vector<uint8_t>& r) { r.clear(); }, "it is truncated"},
        {"another format version", [](std::vector<uint8_t>& r) { r[8] = 8; },
         "its format version is not known"},
        {"bytes appended", [](std::vector<uint8_t>& r) { r.push_back(0x00); },
         "it has bytes after its content"},
        {"the state folder open to others", [](std::vector<uint8_t>&) {},
         "the state folder " + stateFolder +
             " cannot hold update records: other users can write to it; chmod go-w " + stateFolder +
             " makes it its owner's alone",
         true},
    };
    struct Reader
    {
        const char* name;
        bool updater;
        const char* arguments;
        // The file a save would write; none for a display.
        const char* file;
    };
    const Reader readers[] = {
        {"romvise --version", false, "--version --auto", nullptr},
        {"romvise --save", false, "--index=0 --auto --save=s.rom", "s.rom"},
        {"romuvise -b", true, "-b", "image000.bkr"},
    };
    for (const Spoil& spoil : spoils)
    {
        std::vector<uint8_t> record = intact;
        spoil.spoil(record);
        folder.WriteFile(kRecordName, record);
        std::filesystem::permissions(
            stateFolder, std::filesystem::perms(spoil.folderOpenToOthers ? 0777 : 0700));
        const std::string note = "NOTE: The update record " + folder.PathOf(kRecordName) +
                                 " cannot be used (" + spoil.reason +
                                 "); the chip may be half-written.\n";
        for (const Reader& reader : readers)
        {
            SCOPED_TRACE(std::string(spoil.name) + ", " + reader.name);
            const ProgramResult run = reader.updater ? folder.Updater(reader.arguments)
                                                     : folder.Romvise(reader.arguments);
            const std::string all = run.out + run.err;
            EXPECT_EQ(run.exitCode, reader.file ? 2 : 0) << all;
            if (reader.file)
            {
                ExpectTexts(all, {note, refusal}, {"completed", "did not finish"});
                EXPECT_FALSE(std::filesystem::exists(folder.PathOf(reader.file)));
            }
            else
            {
                ExpectTexts(all, {note}, {"did not finish"});
            }
            EXPECT_TRUE(folder.Chip(0) == chip);
            EXPECT_TRUE(folder.ReadFile(kRecordName) == record);
        }
    }
}

// A run refused for low power over an earlier run's half-written chip ends
// with the support paragraph: the chip may be half-written even though this
// run wrote nothing. Chip and record stay for a run on AC power.
TEST(PowerLoss, ARunRefusedForPowerOverAStoppedUpdateSaysTheChipMayBeHalfWritten)
{
    CProgramFolder folder;
    ASSERT_EQ(folder.Stamp(MakeFirmware(kSmallNewer)).exitCode, 0);
    ASSERT_TRUE(StoppedRunReportsNothing(folder, 8));
    PowerBackOn(folder);
    const std::vector<uint8_t> bytes = folder.ReadFile("machine.json");
    nlohmann::json machine = nlohmann::json::parse(bytes.begin(), bytes.end());
    machine["power"] = {{"ac", false}, {"battery_percent", 20}, {"charging", false}};
    folder.UseMachine(machine);
    const std::vector<uint8_t> chip = folder.Chip(0);
    const std::vector<uint8_t> record = folder.ReadFile(kRecordName);

    const ProgramResult run = folder.Updater("", "y");

    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_TRUE(run.err.ends_with("\nERROR: EEPROM updating prevented due to no AC power detected "
                                  "and battery level below 35%\n" +
                                  kSupportParagraph))
        << run.err;
    EXPECT_TRUE(folder.Chip(0) == chip);
    EXPECT_TRUE(folder.ReadFile(kRecordName) == record);
}

// A run killed between writing its record and renaming it into place leaves
// the record's temporary file: a run that only reads leaves it, the next run
// that takes the adapter removes it, and another adapter's stays.
TEST(PowerLoss, AKilledRunsTemporaryRecordGoesWithTheNextRunThatTakesTheAdapter)
{
    CProgramFolder folder;
    ASSERT_EQ(folder.Stamp(MakeFirmware(kSmallNewer)).exitCode, 0);
    folder.MakeMachine({MakeFirmware(kSmallOld)});
    const std::string own = "." + std::string(kRecordName) + ".Xy12zW";
    const std::string another = ".update-0000-02-00.0.rec.Xy12zW";
    folder.WriteFile(own, MakeFirmware(kSmallOld));
    folder.WriteFile(another, MakeFirmware(kSmallOld));

    ProgramResult run = folder.Romvise("--version --auto");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(std::filesystem::exists(folder.PathOf(own))) << "a read takes no lock";
    run = folder.Updater("", "y");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf(own)));
    EXPECT_TRUE(std::filesystem::exists(folder.PathOf(another)));
}

// A stop right after the erase of a firmware that lay in one erase unit
// leaves the chip erased whole: nothing on it tells the board from a blank
// card put in its slot, so the run asks, before the update's own question,
// whether the card is the board the record was written for. 'y' finishes the
// update on it; 'n' keeps the record for its board and writes the card as one
// without a record (romvise; romuvise finds nothing to update on an erased
// card and writes nothing); any other key, or the end of input, aborts as the
// program aborts; a package that counts down asks nothing and refuses.
TEST(PowerLoss, ARecordOverAChipErasedWholeIsTakenOnlyOnTheUsersWord)
{
    const std::string question =
        "Is this card the board of firmware 86.04.1B.00.02, whose update did not finish in slot "
        "0:1:0.0? Press 'y' if it is, 'n' if it is another card (any other key to abort): \n";
    struct Case
    {
        const char* name;
        bool romvise;
        const char* flags;
        const char* keys;
        int exitCode;
        std::string said;
        // Where the record ends: in its slot, kept for its board, or gone.
        enum { InSlot, Kept, Gone } record;
    };
    const Case cases[] = {
        {"romuvise, y", false, "", "yy", 0, question, Case::Gone},
        {"romuvise, n", false, "", "ny", 1, question, Case::InSlot},
        {"romuvise, another key", false, "", "x", 5, "ERROR: User aborted\n", Case::InSlot},
        {"romuvise, end of input", false, "", "", 5, "ERROR: User aborted\n", Case::InSlot},
        {"romuvise counting down", false, "--flags 0x20", "", 2,
         "cannot be used: nothing on this display adapter tells whether it is the board of "
         "firmware 86.04.1B.00.02, whose update did not finish in slot 0:1:0.0, and a run that "
         "asks nothing does not decide it. The update of this display adapter alone (romvise "
         "--pcisegbus=0:1:0.0 FILE) asks first. The display adapter is not updated; the record is "
         "kept.\n",
         Case::InSlot},
        {"romvise, n", true, "", "ny", 0, question, Case::Kept},
        {"romvise, another key", true, "", "x", 2, "ERROR: Update aborted\n", Case::InSlot},
        {"romvise --auto", true, "", "", 2, "and a run that asks nothing does not decide it",
         Case::InSlot},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        ASSERT_EQ(folder.Stamp(MakeFirmware(kSmallNewer)).exitCode, 0);
        ASSERT_TRUE(StoppedRunReportsNothing(folder, 1, "--stop-after-erases"));
        const std::vector<uint8_t> chip = folder.Chip(0);
        ASSERT_TRUE(std::all_of(chip.begin(), chip.end(), [](uint8_t b) { return b == 0xFF; }));
        PowerBackOn(folder);
        ASSERT_EQ(folder.Stamp(MakeFirmware(kSmallNewer), c.flags).exitCode, 0);
        folder.WriteFile("new.rom", MakeFirmware(kSmallNewer));
        const std::vector<uint8_t> record = folder.ReadFile(kRecordName);

        const std::string auto_ = std::string(c.name).find("--auto") != std::string::npos ? " --auto" : "";
        const ProgramResult run =
            c.romvise ? folder.Romvise("new.rom" + auto_, c.keys) : folder.Updater("", c.keys);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_TRUE(Contains(run.out + run.err, c.said)) << run.out << run.err;
        switch (c.record)
        {
        case Case::Gone:
            EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
            EXPECT_TRUE(KeptRecordsIn(folder).empty());
            break;
        case Case::InSlot:
            EXPECT_TRUE(folder.ReadFile(kRecordName) == record);
            EXPECT_TRUE(folder.Chip(0) == chip) << "nothing written";
            EXPECT_TRUE(KeptRecordsIn(folder).empty());
            break;
        case Case::Kept:
            EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
            ASSERT_EQ(KeptRecordsIn(folder).size(), 1u);
            EXPECT_TRUE(folder.ReadFile(KeptRecordsIn(folder)[0]) == record);
            break;
        }
    }
}
