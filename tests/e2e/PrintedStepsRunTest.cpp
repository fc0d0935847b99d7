// The steps a packaged run prints for the user to run by hand, word for word:
// the refusal's way on for a card put in a stopped board's slot, and the
// closing note's step for each adapter the run did not reach. Each carries
// the options the package writes with, and names no write where a record
// stands for a card in another slot; followed as printed, a step does what
// it says.

#include "ProgramRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace
{
// The text `times` times over.
std::string Repeated(const std::string& text, size_t times)
{
    std::string all;
    for (size_t i = 0; i < times; ++i)
    {
        all += text;
    }
    return all;
}

// The text with each "{record}" made the path of the folder's record `name`.
std::string WithRecord(std::string text, const CProgramFolder& folder, const std::string& name)
{
    const std::string mark = "{record}";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
    {
        text.replace(at, mark.size(), folder.PathOf(name));
    }
    return text;
}

// The run of romvise a text names between `open` and `close`, made to run
// here on new.rom; empty where the text names none there.
std::string RunBetween(const std::string& text, const std::string& open, const std::string& close)
{
    const size_t start = text.find(open);
    if (start == std::string::npos)
    {
        return "";
    }
    const size_t from = start + open.size();
    const std::string step = "  " + text.substr(from, text.find(close, from) - from);
    const std::vector<std::string> runs = StepsOfNote("\n" + step + "\n");
    return runs.empty() ? "" : runs[0];
}

// The run of romvise a refusal's step names between "alone (" and ")".
std::string AloneRunOf(const std::string& refusal)
{
    return RunBetween(refusal, "alone (", ")");
}

// Secure boards (kind 9) whose signature fixes their settings: board.rom,
// another board's other.rom and the package new.rom, each with settings of
// its own, on a machine of `adapters` such boards. The first board's update
// by a package that takes its own settings (flag 0x100) stops at its third
// program, leaving that slot's record.
void StopSecureBoard(CProgramFolder& folder, size_t adapters)
{
    const std::string make =
        std::string(MAKEFIRMWARE_PATH) + " --device-id 0C00 --size 1000 --sign keys";
    for (const char* command : {" --version 84041B00 --board-settings 5E77B0A4D5E77101 board.rom",
                                " --version 84041B00 --board-settings 0B0B0B0B0B0B0B01 other.rom",
                                " --version 84041C00 --board-settings 9ACCA6E5E7715E77 new.rom"})
    {
        ASSERT_EQ(folder.Run(make + command).exitCode, 0) << command;
    }
    folder.MakeMachineWith("--part C2/2010" + Repeated(" --gpu board.rom:0C00", adapters) +
                           " --root-certificate keys");
    ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom"), "--flags 0x100").exitCode, 0);
    StopGpuAt(folder, 0, {{"stop_after_programs", 3}});
    ASSERT_EQ(folder.Updater("", "yy").exitCode, kStoppedExitCode);
    PowerBackOn(folder);
}

// Another board's card (other.rom, another GPU) takes the first slot; its
// chip is returned.
std::vector<uint8_t> PutOtherCard(CProgramFolder& folder)
{
    std::vector<uint8_t> otherChip = folder.ReadFile("other.rom");
    otherChip.resize(folder.Chip(0).size(), 0xFF);
    PutCard(folder, 0, {otherChip, AnotherCardsEcid()});
    return otherChip;
}

// The run alone a refusal of the first slot's record names, followed as
// printed: it asks, keeps the stopped board's record for it and updates the
// other card in the slot.
void FollowTheRunAlone(CProgramFolder& folder, const std::string& refusal)
{
    const std::string step = AloneRunOf(refusal);
    ASSERT_FALSE(step.empty()) << refusal;
    const ProgramResult followed = folder.Run(step, "yy");
    EXPECT_EQ(followed.exitCode, 0) << step << "\n" << followed.out << followed.err;
    EXPECT_TRUE(ChipHolds(folder.Chip(0), folder.ReadFile("new.rom")));
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
    EXPECT_EQ(KeptRecordsIn(folder).size(), 1u) << "the stopped board's record kept for it";
}

// The refusal of the first slot's record, another board's card in its slot,
// by a package that counts down and so asks nothing.
const std::string kAnotherCardRefusal =
    "\nERROR: The update record {record} cannot be used: it belongs to another board (the "
    "EEPROM's board settings differ); it stands for the board whose update did not finish in the "
    "slot at 0:1:0.0 (firmware 84.04.1B.00.02), and a run that asks nothing does not set it "
    "aside. The update of this display adapter alone (romvise --pcisegbus=0:1:0.0 --nopreserve "
    "FILE) asks first, and keeps the record for that board. The display adapter is not updated; "
    "the record is kept.\n";
} // namespace

// A package that takes its own board settings (flag 0x100) on secure boards,
// whose signature fixes them: the first board's update stops and another card
// takes its slot. The package counts down (flag 0x20), so it refuses to set
// the record aside; the refusal's way on names romvise with --nopreserve on a
// machine of that one adapter, where the run meets no other slot's records,
// as on a machine of two. Followed as printed, it asks, keeps the record for
// its board and updates the card in the slot.
TEST(PrintedStepsRun, ARefusalOfAnotherCardNamesTheRunAloneWithThePackagesOptions)
{
    struct Case
    {
        const char* name;
        size_t adapters;
        // All the run says on standard error, "{record}" being the first
        // slot's record.
        std::string err;
    };
    const std::vector<Case> cases = {
        {"one adapter: no other slot's records to meet", 1, kAnotherCardRefusal},
        {"two adapters: the run meets both slots' cards", 2, kAnotherCardRefusal +
                "NOTE: The run ended before it reached the display adapter at S:00,B:02,D:00,F:00. "
                "romuvise updates it once the display adapter at S:00,B:01,D:00,F:00 no longer "
                "ends its run; to update it now without it, run romvise, FILE being the firmware "
                "file romuvise's package was stamped from (romstamp's input):\n"
                "  romvise --pcisegbus=0:2:0.0 --nopreserve FILE\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        StopSecureBoard(folder, c.adapters);
        const std::string record = folder.PathOf(kRecordName);
        ASSERT_TRUE(std::filesystem::exists(record));
        const std::vector<uint8_t> otherChip = PutOtherCard(folder);

        ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom"), "--flags 0x120").exitCode, 0);
        const ProgramResult refused = folder.Updater("", "yyy");
        EXPECT_EQ(refused.exitCode, 2) << refused.out;
        EXPECT_EQ(refused.err, WithRecord(c.err, folder, kRecordName));
        EXPECT_TRUE(folder.Chip(0) == otherChip) << "the card as it was";

        FollowTheRunAlone(folder, refused.err);
    }
}

namespace
{
// Boards of one kind that tell themselves apart by their data (a Varnex
// serial and a 0x85 block), each made as SERIAL.rom, and the package,
// new.rom.
void MakeBoards(CProgramFolder& folder, const std::vector<std::string>& serials)
{
    const std::string make = std::string(MAKEFIRMWARE_PATH) + " --device-id 0610 --varnex-serial ";
    std::vector<std::string> commands = {
        "PACKAGE9 --board-block C0DEC0DE0FACCAEE --version 84041C00 new.rom"};
    for (const std::string& serial : serials)
    {
        commands.push_back(serial + " --board-block " + std::string(8, serial.back()) +
                           "0BB0A4D0 --version 84041B00 " + serial + ".rom");
    }
    for (const std::string& command : commands)
    {
        const ProgramResult made = folder.Run(make + command);
        ASSERT_EQ(made.exitCode, 0) << command << "\n" << made.err;
    }
}

// A machine of one GPU per board, romuvise stamped with new.rom as a package
// that takes its own board settings (flag 0x100).
void MakeMachineOf(CProgramFolder& folder, const std::vector<std::string>& boards)
{
    std::string gpus;
    for (const std::string& board : boards)
    {
        gpus += " --gpu " + board + ".rom:0610";
    }
    folder.MakeMachineWith(gpus);
    const ProgramResult stamped = folder.Stamp(folder.ReadFile("new.rom"), "--flags 0x100");
    ASSERT_EQ(stamped.exitCode, 0) << stamped.err;
}

// The chip begins with the image's first block, the one ahead of the Varnex
// block (whose store each write dates anew).
bool HoldsFirstBlockOf(const std::vector<uint8_t>& chip, const std::vector<uint8_t>& image)
{
    constexpr size_t kFirstBlockLength = 0x10000;
    return chip.size() >= kFirstBlockLength && image.size() >= kFirstBlockLength &&
           std::equal(image.begin(), image.begin() + kFirstBlockLength, chip.begin());
}

// The card in the slot is the board made as `board`.rom.
void PutBoard(CProgramFolder& folder, size_t slot, const std::string& board)
{
    std::vector<uint8_t> chip = folder.ReadFile(board + ".rom");
    chip.resize(folder.Chip(slot).size(), 0xFF);
    PutCard(folder, slot, {chip, nullptr});
}

// The update of the GPU at `gpu` with new.rom stops at its third program,
// leaving that slot's record.
void StopUpdateOf(CProgramFolder& folder, size_t gpu)
{
    StopGpuAt(folder, gpu, {{"stop_after_programs", 3}});
    EXPECT_EQ(folder.Romvise("--index=" + std::to_string(gpu) + " --auto new.rom").exitCode,
              kStoppedExitCode);
    PowerBackOn(folder);
}

const std::string kEndedBeforeTheSecond =
    "NOTE: The run ended before it reached the display adapter at S:00,B:02,D:00,F:00. ";
const std::string kUpdateWayOn =
    "romuvise updates it once the display adapter at S:00,B:01,D:00,F:00 no longer ends its run; "
    "to update it now without it, run romvise, FILE being the firmware file romuvise's package "
    "was stamped from (romstamp's input):\n";
} // namespace

// A run that ends at the first adapter names, for each adapter after it, the
// step that reaches it without the first, with the package's options (flag
// 0x100 here): a write of a slot whose own record stands for the card in it,
// or whose record's card is out while another board is in it (the run alone
// keeps that record for its board);
// none for a slot whose record stands for the card the run ended at, where
// the meeting of records and cards could not place that record (two cards
// hold its firmware whole) and the user said the first is its card; the run
// alone, which asks, for the other of those two; and for a restore, the
// backup's firmware written as the package writes. A step that writes is
// followed as printed.
TEST(PrintedStepsRun, AClosingNoteNamesEachUnreachedAdaptersStep)
{
    struct Case
    {
        const char* name;
        // Leaves the machine and the folder as the case needs them.
        std::function<void(CProgramFolder&)> prepare;
        const char* arguments;
        // All the run says on standard error, "{record}" being the second
        // slot's record.
        std::string err;
        // The step followed, the chip it writes and the file whose first
        // block that chip then holds.
        std::optional<size_t> followed;
        size_t chip;
        const char* then;
        // The answers the followed step is given.
        const char* followedKeys = "yy";
        // The records the followed step keeps for their boards.
        size_t kept = 0;
    };
    const std::vector<Case> cases = {
        {"the second slot's own update stopped, its card home",
         [](CProgramFolder& folder)
         {
             MakeBoards(folder, {"SERIALAA", "SERIALBB"});
             MakeMachineOf(folder, {"SERIALAA", "SERIALBB"});
             StopUpdateOf(folder, 1);
             ASSERT_EQ(folder.Romvise("--protecton --nopowerchk --index=0", "y").exitCode, 0);
         },
         "",
         "\nEEPROM programming failed.\n\nERROR: Software write protection enabled, unable to "
         "erase EEPROM pages.\n" +
             kEndedBeforeTheSecond + kUpdateWayOn +
             "  romvise --pcisegbus=0:2:0.0 --nopreserve FILE\n",
         0, 1, "new.rom"},
        {"the second slot's record held whole by the first and third cards, the first said to "
         "be its card",
         [](CProgramFolder& folder)
         {
             MakeBoards(folder, {"SERIALAA", "SERIALBB"});
             MakeMachineOf(folder, {"SERIALAA", "SERIALAA", "SERIALAA"});
             StopUpdateOf(folder, 1);
             PutBoard(folder, 1, "SERIALBB");
         },
         "",
         "\nERROR: The update record {record} cannot be used: this display adapter's EEPROM holds "
         "that slot's unfinished update (its card was moved from there): put the card back in "
         "that slot and run the update there. The display adapter is not updated; the record is "
         "kept.\n"
         "NOTE: The run ended before it reached the display adapters at S:00,B:02,D:00,F:00 and "
         "S:00,B:03,D:00,F:00. romuvise updates them once the display adapter at "
         "S:00,B:01,D:00,F:00 no longer ends its run; to update them now without it, run romvise, "
         "FILE being the firmware file romuvise's package was stamped from (romstamp's input):\n"
         "  (none for the display adapter at S:00,B:02,D:00,F:00 now: its update record stands "
         "for the card in the slot at 0:1:0.0, which goes back to this slot first)\n"
         "  romvise --pcisegbus=0:3:0.0 --nopreserve FILE\n",
         1, 2, "new.rom", "ny"},
        {"the second slot's record's card out, another board in that slot",
         [](CProgramFolder& folder)
         {
             MakeBoards(folder, {"SERIALAA", "SERIALBB", "SERIALCC"});
             MakeMachineOf(folder, {"SERIALAA", "SERIALBB"});
             StopUpdateOf(folder, 1);
             PutBoard(folder, 1, "SERIALCC");
             ASSERT_EQ(folder.Romvise("--protecton --nopowerchk --index=0", "y").exitCode, 0);
         },
         "",
         "\nEEPROM programming failed.\n\nERROR: Software write protection enabled, unable to "
         "erase EEPROM pages.\n" +
             kEndedBeforeTheSecond + kUpdateWayOn +
             "  romvise --pcisegbus=0:2:0.0 --nopreserve FILE\n",
         0, 1, "new.rom", "yy", 1},
        {"a restore, the first slot holding another board",
         [](CProgramFolder& folder)
         {
             MakeBoards(folder, {"SERIALAA", "SERIALBB", "SERIALCC"});
             MakeMachineOf(folder, {"SERIALAA", "SERIALBB"});
             std::filesystem::create_directory(folder.PathOf("saved"));
             ASSERT_EQ(folder.Updater("-b saved", "yy").exitCode, 0);
             ASSERT_EQ(folder.Romvise("--index=1 --auto new.rom").exitCode, 0);
             PutBoard(folder, 0, "SERIALCC");
         },
         "-r saved",
         "\nERROR: Restore refused: saved/image000.bkr holds another board's data (0x85 block, "
         "Varnex serial number); the display adapter at S:00,B:01,D:00,F:00 was not written.\n" +
             kEndedBeforeTheSecond +
             "Backups pair with adapters in their order on the bus, so romuvise -r saved restores "
             "it only once the display adapter at S:00,B:01,D:00,F:00 no longer ends its run; to "
             "restore it now without it, write its backup's firmware (the file less its last 1024 "
             "bytes) with romvise:\n"
             "  head -c -1024 saved/image001.bkr > image001.rom && romvise --pcisegbus=0:2:0.0 "
             "--nopreserve image001.rom\n",
         0, 1, "SERIALBB.rom"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        c.prepare(folder);
        const std::vector<uint8_t> first = folder.Chip(0);

        const ProgramResult ended = folder.Updater(c.arguments, "yyyy");
        EXPECT_EQ(ended.exitCode, 2) << ended.out;
        EXPECT_EQ(ended.err, WithRecord(c.err, folder, "update-0000-02-00.0.rec"));
        EXPECT_TRUE(folder.Chip(0) == first) << "the adapter the run ended at as it was";

        if (c.followed)
        {
            const size_t note = ended.err.find("NOTE: The run ended");
            ASSERT_NE(note, std::string::npos) << ended.err;
            const std::vector<std::string> steps = StepsOfNote(ended.err.substr(note));
            ASSERT_LT(*c.followed, steps.size()) << ended.err;
            const ProgramResult followed = folder.Run(steps[*c.followed], c.followedKeys);
            EXPECT_EQ(followed.exitCode, 0)
                << steps[*c.followed] << "\n" << followed.out << followed.err;
            EXPECT_TRUE(Contains(followed.out, "Update successful.\n")) << followed.out;
            EXPECT_TRUE(HoldsFirstBlockOf(folder.Chip(c.chip), folder.ReadFile(c.then)));
            EXPECT_EQ(KeptRecordsIn(folder).size(), c.kept) << followed.out;
        }
    }
}

// romvise's own refusal names the run alone with the options it was given: a
// run of --auto --nopreserve asks nothing, so it refuses another board's
// record in the slot and names the run that asks, with --nopreserve, which
// the board's signature needs. Followed as printed, that run asks, keeps the
// record for its board and updates the card in the slot.
TEST(PrintedStepsRun, ARomviseRefusalNamesTheRunAloneWithItsOwnOptions)
{
    CProgramFolder folder;
    StopSecureBoard(folder, 1);
    const std::vector<uint8_t> otherChip = PutOtherCard(folder);

    const ProgramResult refused = folder.Romvise("--auto --nopreserve new.rom");
    EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
    EXPECT_TRUE(Contains(refused.err, "The update of this display adapter alone (romvise "
                                      "--pcisegbus=0:1:0.0 --nopreserve FILE) asks first"))
        << refused.err;
    EXPECT_TRUE(folder.Chip(0) == otherChip) << "the card as it was";

    FollowTheRunAlone(folder, refused.err);
}

// A package that lifts the protection before it writes (flag 0x40), counts
// down (0x20, so it asks nothing) and takes its own board settings (0x100),
// over two write-protected parts: the first slot's stopped board is out and
// another board's card is in, so the run ends there. Each step it prints
// lifts the protection of its slot first, with the package's options, then
// writes: the refusal's run alone for the first slot, the closing note's
// update of the second. Followed as printed, each gets through the
// protection and updates its card.
TEST(PrintedStepsRun, AStepOfAPackageThatLiftsTheProtectionLiftsItFirst)
{
    CProgramFolder folder;
    MakeBoards(folder, {"SERIALAA", "SERIALBB", "SERIALCC"});
    MakeMachineOf(folder, {"SERIALAA", "SERIALBB"});
    StopUpdateOf(folder, 0);
    PutBoard(folder, 0, "SERIALCC");
    // Both parts' block-protection bits set, as --protecton leaves them.
    const std::vector<uint8_t> protectedStatus = {0x1C};
    folder.WriteFile("chip0.bin.status", protectedStatus);
    folder.WriteFile("chip1.bin.status", protectedStatus);
    ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom"), "--flags 0x160").exitCode, 0);

    const ProgramResult ended = folder.Updater("", "yyyy");
    EXPECT_EQ(ended.exitCode, 2) << ended.out;
    const std::string lift = "romvise --pcisegbus=0:1:0.0 --nopreserve --protectoff && ";
    EXPECT_EQ(ended.err,
              WithRecord("\nERROR: The update record {record} cannot be used: it belongs to "
                         "another board (the EEPROM's Varnex serial number and 0x85 block "
                         "differ); it stands for the board of serial number SERIALAA, and a run "
                         "that asks nothing does not set it aside. The update of this display "
                         "adapter alone (" +
                             lift +
                             "romvise --pcisegbus=0:1:0.0 --nopreserve FILE) asks first, and "
                             "keeps the record for that board. The display adapter is not "
                             "updated; the record is kept.\n" +
                             kEndedBeforeTheSecond + kUpdateWayOn +
                             "  romvise --pcisegbus=0:2:0.0 --nopreserve --protectoff && romvise "
                             "--pcisegbus=0:2:0.0 --nopreserve FILE\n",
                         folder, kRecordName));
    EXPECT_EQ(folder.ReadFile("chip1.bin.status"), protectedStatus) << "the second part as it was";

    const size_t note = ended.err.find("NOTE: The run ended");
    ASSERT_NE(note, std::string::npos) << ended.err;
    const std::vector<std::string> steps = StepsOfNote(ended.err.substr(note));
    ASSERT_EQ(steps.size(), 1u) << ended.err;
    const ProgramResult second = folder.Run(steps[0], "yy");
    EXPECT_EQ(second.exitCode, 0) << steps[0] << "\n" << second.out << second.err;
    EXPECT_TRUE(Contains(second.out, "Update successful.\n")) << second.out;
    EXPECT_TRUE(HoldsFirstBlockOf(folder.Chip(1), folder.ReadFile("new.rom")));

    const std::string alone = AloneRunOf(ended.err);
    ASSERT_FALSE(alone.empty()) << ended.err;
    const ProgramResult first = folder.Run(alone, "yy");
    EXPECT_EQ(first.exitCode, 0) << alone << "\n" << first.out << first.err;
    EXPECT_TRUE(HoldsFirstBlockOf(folder.Chip(0), folder.ReadFile("new.rom")));
    EXPECT_EQ(KeptRecordsIn(folder).size(), 1u) << "the stopped board's record kept for it";
}

namespace
{
// The note of a run that did not write over the slot's standing record.
const std::string kNotFinishedNote =
    "NOTE: The last update of this display adapter did not finish, and this run did not write: "
    "its record stays, and ";
} // namespace

// The note of a run that did not write over a standing record names what
// finishes it, followed as printed:
// - a package that takes another subsystem (flag 0x8) stops, and the next
//   run is answered 's': the note's run carries --overridesub, and followed
//   it finishes the update with the board's data kept;
// - a package whose firmware the board refuses (its signature fixes other
//   settings than the board's): the same file would be refused again, so
//   the note names no run of it.
TEST(PrintedStepsRun, ANoteNamesARunThatFinishesTheRecordOrNoneWhereTheFirmwareIsRefused)
{
    {
        SCOPED_TRACE("a package of another subsystem, answered 's'");
        CProgramFolder folder;
        MakeBoards(folder, {"SERIALAA"});
        const ProgramResult made = folder.Run(std::string(MAKEFIRMWARE_PATH) +
                                              " --device-id 0610 --varnex-serial PACKAGE9 "
                                              "--subsystem 7E2B:0042 --version 84041C00 new.rom");
        ASSERT_EQ(made.exitCode, 0) << made.err;
        folder.MakeMachineWith(" --gpu SERIALAA.rom:0610");
        ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom"), "--flags 0x8").exitCode, 0);
        StopGpuAt(folder, 0, {{"stop_after_programs", 3}});
        ASSERT_EQ(folder.Updater("", "y").exitCode, kStoppedExitCode);
        PowerBackOn(folder);

        const ProgramResult skipped = folder.Updater("", "s");
        EXPECT_EQ(skipped.exitCode, 0) << skipped.out << skipped.err;
        const std::string all = skipped.out + skipped.err;
        EXPECT_TRUE(Contains(all, kNotFinishedNote + "romvise --pcisegbus=0:1:0.0 --overridesub "
                                                      "FILE finishes it"))
            << all;
        const std::string step = RunBetween(all, kNotFinishedNote, " finishes it");
        ASSERT_FALSE(step.empty()) << all;
        const ProgramResult followed = folder.Run(step, "yyy");
        EXPECT_EQ(followed.exitCode, 0) << step << "\n" << followed.out << followed.err;
        EXPECT_TRUE(Contains(followed.out, "Update successful.\n")) << followed.out;
        EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
        const std::vector<uint8_t> chip = folder.Chip(0);
        EXPECT_TRUE(HoldsFirstBlockOf(chip, folder.ReadFile("new.rom")));
        EXPECT_TRUE(Contains(std::string(chip.begin(), chip.end()), "SERIALAA"))
            << "the board's serial kept";
    }
    {
        SCOPED_TRACE("a firmware the board refuses");
        CProgramFolder folder;
        StopSecureBoard(folder, 1);
        ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom")).exitCode, 0);
        const ProgramResult refused = folder.Updater("", "y");
        EXPECT_NE(refused.exitCode, 0) << refused.out << refused.err;
        const std::string all = refused.out + refused.err;
        EXPECT_TRUE(Contains(all, "This board's own settings differ from the new firmware's"))
            << all;
        EXPECT_TRUE(Contains(all, kNotFinishedNote + "the update of a firmware this board takes "
                                                     "(one whose certificate check passes on it) "
                                                     "finishes it.\n"))
            << all;
        EXPECT_FALSE(Contains(all, "romvise --pcisegbus")) << all;
        EXPECT_TRUE(std::filesystem::exists(folder.PathOf(kRecordName))) << "the record stays";
    }
}

namespace
{
// Removes the slot's adapter from the machine: the slot stands empty.
void EmptySlot(CProgramFolder& folder, const std::string& address)
{
    const std::vector<uint8_t> text = folder.ReadFile("machine.json");
    nlohmann::json machine = nlohmann::json::parse(text.begin(), text.end());
    nlohmann::json& functions = machine["pci"];
    for (auto function = functions.begin(); function != functions.end(); ++function)
    {
        if ((*function)["address"] == address)
        {
            functions.erase(function);
            break;
        }
    }
    folder.UseMachine(machine);
}
} // namespace

// Boards given the same data, the second one's update stopped: a card that
// holds that record's firmware whole may be that board or another, which
// only the user tells. The step printed for it is the run of that adapter
// alone, which asks; followed as printed and answered truly ('n'), it
// updates the card there with its data kept, while the record waits in its
// own slot, whatever that slot holds:
// - romvise --auto refuses, the record's slot empty or holding another board;
// - romuvise's closing note for a third card, the record's own card having
//   been swapped into the first slot, where the run ends.
TEST(PrintedStepsRun, ACardNothingTellsFromAnotherSlotsBoardGetsTheRunThatAsks)
{
    struct Case
    {
        const char* name;
        // Leaves the machine as the case needs it, after the second slot's
        // update stopped.
        std::function<void(CProgramFolder&)> prepare;
        size_t slots;
        bool updater;
        // The card the printed step updates.
        size_t followedChip;
    };
    const std::vector<Case> cases = {
        {"romvise --auto, the record's slot empty",
         [](CProgramFolder& folder) { EmptySlot(folder, "02:00.0"); }, 2, false, 0},
        {"romvise --auto, the record's slot holding another board",
         [](CProgramFolder& folder) { PutBoard(folder, 1, "SERIALBB"); }, 2, false, 0},
        {"romuvise's closing note, the stopped card in the first slot",
         [](CProgramFolder& folder) { SwapCards(folder, 0, 1); }, 3, true, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        MakeBoards(folder, {"SERIALAA", "SERIALBB"});
        MakeMachineOf(folder, std::vector<std::string>(c.slots, "SERIALAA"));
        StopUpdateOf(folder, 1);
        c.prepare(folder);
        const std::string record = folder.PathOf("update-0000-02-00.0.rec");
        ASSERT_TRUE(std::filesystem::exists(record));

        const ProgramResult refused = c.updater ? folder.Updater("", "yyyy")
                                                : folder.Romvise("--pcisegbus=0:1:0.0 "
                                                                 "--nopreserve --auto new.rom");
        EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
        // The step for a card that was not moved here ("if not, ..."): the
        // one before it puts a moved card back in the record's slot.
        std::vector<std::string> steps = {
            RunBetween(refused.err, "this display adapter alone (", ")")};
        if (c.updater)
        {
            // The closing note's runs; its other lines say why there is none.
            steps.clear();
            std::ranges::copy_if(StepsOfNote(refused.err), std::back_inserter(steps),
                                 [](const std::string& step)
                                 { return Contains(step, "--pcisegbus="); });
        }
        ASSERT_EQ(steps.size(), 1u) << refused.err;
        ASSERT_FALSE(steps[0].empty()) << refused.err;
        EXPECT_TRUE(Contains(steps[0], c.updater ? "--pcisegbus=0:3:0.0 --nopreserve new.rom"
                                                 : "--pcisegbus=0:1:0.0 --nopreserve new.rom"))
            << steps[0];

        const ProgramResult followed = folder.Run(steps[0], "ny");
        EXPECT_EQ(followed.exitCode, 0) << steps[0] << "\n" << followed.out << followed.err;
        EXPECT_TRUE(Contains(followed.out, "Is this card the board of serial number SERIALAA"))
            << followed.out;
        EXPECT_TRUE(Contains(followed.out, "Update successful.\n")) << followed.out;
        const std::vector<uint8_t> chip = folder.Chip(c.followedChip);
        EXPECT_TRUE(HoldsFirstBlockOf(chip, folder.ReadFile("new.rom")));
        EXPECT_TRUE(Contains(std::string(chip.begin(), chip.end()), "SERIALAA"))
            << "the board's serial kept";
        EXPECT_TRUE(std::filesystem::exists(record)) << "the record waits for its board";
    }
}

// An abort at the question whether the card is the record's board leaves
// the record as it was and names no run that finishes it: that run would
// ask the same question. The next run, answered truly ('n'), updates the
// card and keeps the record for its board.
TEST(PrintedStepsRun, AnAbortAtTheUndecidedQuestionNamesNoFinishingRun)
{
    for (const bool updater : {true, false})
    {
        SCOPED_TRACE(updater ? "romuvise" : "romvise");
        CProgramFolder folder;
        MakeBoards(folder, {"SERIALAA"});
        MakeMachineOf(folder, {"SERIALAA"});
        StopUpdateOf(folder, 0);
        // Another board given the same data takes the stopped board's slot.
        PutBoard(folder, 0, "SERIALAA");
        const auto run = [&](const std::string& keys)
        {
            return updater ? folder.Updater("", keys)
                           : folder.Romvise("--pcisegbus=0:1:0.0 --nopreserve new.rom", keys);
        };
        const std::vector<uint8_t> before = folder.Chip(0);

        const ProgramResult aborted = run("a");
        EXPECT_NE(aborted.exitCode, 0) << aborted.out << aborted.err;
        const std::string all = aborted.out + aborted.err;
        EXPECT_TRUE(Contains(all, "Is this card the board of serial number SERIALAA")) << all;
        EXPECT_FALSE(Contains(all, "finishes it")) << all;
        EXPECT_FALSE(Contains(all, "romvise --pcisegbus")) << all;
        EXPECT_TRUE(folder.Chip(0) == before);
        EXPECT_TRUE(std::filesystem::exists(folder.PathOf(kRecordName)));

        const ProgramResult answered = run("ny");
        EXPECT_EQ(answered.exitCode, 0) << answered.out << answered.err;
        EXPECT_TRUE(HoldsFirstBlockOf(folder.Chip(0), folder.ReadFile("new.rom")));
        EXPECT_EQ(KeptRecordsIn(folder).size(), 1u) << "the record kept for its board";
    }
}
