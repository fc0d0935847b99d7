// Whether a stopped board's record is used for the chip in its slot, as a
// user meets it: a deletion followed by an early stop is this board's to
// finish, while a card of the model that differs only in its settings, or an
// erased card, put into the slot is refused, the card left as it was and the
// record kept for the board's return.

#include "ProgramRun.h"
#include "TerminalRun.h"
#include "common/core/crypto/digitalsignature/Digests.h"
#include "testkit/RunAsOwner.h"
#include "testkit/TextCount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
const std::string kSlotBoardSerial = "SERIALAA";
const std::string kSlotPackageSerial = "PACKAGE9";

// Board A's own settings, which the tests' slot board is made with.
const std::vector<uint8_t> kSettingsA = {0x00, 0x11, 0x22, 0x33};

bool HoldsSettingsA(const std::vector<uint8_t>& bytes)
{
    return std::search(bytes.begin(), bytes.end(), kSettingsA.begin(), kSettingsA.end()) !=
           bytes.end();
}

bool SlotChipHolds(const std::vector<uint8_t>& chip, const std::string& text)
{
    const std::vector<uint8_t> bytes = Bytes(text);
    return std::search(chip.begin(), chip.end(), bytes.begin(), bytes.end()) != chip.end();
}

// One kind-6 or kind-8 adapter on a 512 KiB part holding old.rom, romuvise
// stamped with new.rom, and the folder's files.
class CSlotRun
{
public:
    CSlotRun(const std::string& deviceId, const std::string& boardOptions,
             const std::string& machineOptions = "")
    {
        const std::string makefirmware =
            std::string(MAKEFIRMWARE_PATH) + " --device-id " + deviceId + " ";
        Make(makefirmware + boardOptions + " --varnex-serial " + kSlotBoardSerial +
             " --board-block DEADBEEF0BB0A4D0 --version 84041B00 old.rom");
        Make(makefirmware + "--board-settings 44444444 --varnex-serial " + kSlotPackageSerial +
             " --board-block C0DEC0DE0FACCAEE --version 84041C00 new.rom");
        m_folder.MakeMachineWith("--gpu old.rom:" + deviceId + " " + machineOptions);
        const ProgramResult stamped = m_folder.Stamp(m_folder.ReadFile("new.rom"));
        EXPECT_EQ(stamped.exitCode, 0) << stamped.err;
    }

    void Make(const std::string& command) const
    {
        const ProgramResult made = m_folder.Run(command);
        ASSERT_EQ(made.exitCode, 0) << command << "\n" << made.err;
    }
    // The next run stops, as a power loss stops it, at the faults given
    // ({"stop_after_programs": 2}, ...).
    void StopAt(const nlohmann::json& faults)
    {
        const std::vector<uint8_t> text = m_folder.ReadFile("machine.json");
        nlohmann::json machine = nlohmann::json::parse(text.begin(), text.end());
        for (nlohmann::json& function : machine["pci"])
        {
            if (function.contains("model") && function["model"].contains("eeprom"))
            {
                function["model"]["eeprom"]["faults"].update(faults);
            }
        }
        m_folder.UseMachine(machine);
    }
    ProgramResult Run(const std::string& program, const std::string& arguments = "") const
    {
        return program == "romuvise" ? m_folder.Updater(arguments, "y\ny\n")
                                     : m_folder.Romvise(arguments, "y\ny\n");
    }

    CProgramFolder m_folder;
};

const std::string kSlotFlashArguments = "--auto new.rom";

// Kind-8 boards of data of their own, in the files `boards` names from
// these ("a.rom": board A, with the slot board's serial and settings A;
// "b.rom", "c.rom": boards B and C), and the package's new.rom.
void MakeBoardsOfOwnData(const CProgramFolder& folder, const std::vector<std::string>& boards)
{
    const std::map<std::string, std::string> options = {
        {"a.rom", "--board-settings 00112233 --varnex-serial " + kSlotBoardSerial +
                      " --board-block DEADBEEF0BB0A4D0"},
        {"b.rom", "--board-settings 55667788 --varnex-serial SERIALBB --board-block "
                  "1234567800000000"},
        {"c.rom", "--board-settings 99AABB00 --varnex-serial SERIALCC --board-block "
                  "8765432100000000"},
    };
    const std::string makefirmware = std::string(MAKEFIRMWARE_PATH) + " --device-id 0800 ";
    for (const std::string& board : boards)
    {
        const ProgramResult made =
            folder.Run(makefirmware + options.at(board) + " --version 84041B00 " + board);
        ASSERT_EQ(made.exitCode, 0) << board << "\n" << made.err;
    }
    const ProgramResult made = folder.Run(makefirmware + "--board-settings 44444444 --varnex-serial " +
                                          kSlotPackageSerial +
                                          " --board-block C0DEC0DE0FACCAEE --version 84041C00 new.rom");
    ASSERT_EQ(made.exitCode, 0) << made.err;
}

// Two kind-8 cards of board x.rom's data in slots 1 and 2, and the
// package's new.rom.
void MakeTwoBoardsGivenTheSameData(CProgramFolder& folder)
{
    const std::string makefirmware = std::string(MAKEFIRMWARE_PATH) + " --device-id 0800 ";
    for (const std::string& options :
         {std::string("--board-settings 00112233 --varnex-serial SERIALAA --board-block "
                      "AAAAAAAA0BB0A4D0 --version 84041B00 x.rom"),
          "--board-settings 44444444 --varnex-serial " + kSlotPackageSerial +
              " --board-block C0DEC0DE0FACCAEE --version 84041C00 new.rom"})
    {
        const ProgramResult made = folder.Run(makefirmware + options);
        ASSERT_EQ(made.exitCode, 0) << options << "\n" << made.err;
    }
    folder.MakeMachineWith("--gpu x.rom:0800 --gpu x.rom:0800");
}

// The same, with the first slot's update stopped after its third program.
void MakeTwoBoardsGivenTheSameDataTheFirstStopped(CProgramFolder& folder)
{
    MakeTwoBoardsGivenTheSameData(folder);
    StopGpuAt(folder, 0, {{"stop_after_programs", 3}});
    ASSERT_EQ(folder.Romvise("--index=0 --auto new.rom").exitCode, kStoppedExitCode);
    PowerBackOn(folder);
}
} // namespace

// romvise --delete leaves the board's 0x85 block behind its Varnex store; a
// flash stopped early then leaves a new chain that reaches that stale block.
// The block lies where the record's content before holds it, so it tells
// nothing: the same flash run again finishes the update with the board's
// serial, and a run that only lifts the protection writes the deleted
// firmware back. (romuvise finds no firmware to match its package against
// on a deleted board, stopped or not.)
TEST(RecordMatchRun, ADeletionThenAnEarlyStopIsFinished)
{
    struct Finisher
    {
        const char* arguments;
        const char* said;
    };
    const Finisher finishers[] = {
        {"--auto new.rom", "Update successful."},
        {"--protectoff", "NOTE: The unfinished update of this display adapter (a firmware update) "
                         "was undone: the firmware it held before is written back."},
    };
    for (const char* deviceId : {"0610", "0800"})
    {
        for (const Finisher& finisher : finishers)
        {
            SCOPED_TRACE(std::string(deviceId) + ", romvise " + finisher.arguments);
            CSlotRun run(deviceId, "");
            ASSERT_EQ(run.Run("romvise", "--delete --auto --noconfirm").exitCode, 0);
            run.StopAt({{"stop_after_programs", 2}});
            ASSERT_EQ(run.Run("romvise", kSlotFlashArguments).exitCode, kStoppedExitCode);
            PowerBackOn(run.m_folder);

            const ProgramResult finished = run.Run("romvise", finisher.arguments);
            EXPECT_EQ(finished.exitCode, 0) << finished.out << finished.err;
            EXPECT_TRUE(Contains(finished.out, finisher.said)) << finished.out;
            EXPECT_FALSE(Contains(finished.out + finished.err, "another board"));
            EXPECT_TRUE(SlotChipHolds(run.m_folder.Chip(0), kSlotBoardSerial));
            EXPECT_FALSE(std::filesystem::exists(run.m_folder.PathOf(kRecordName)));
        }
    }
}

// Board A's update stops; another card of the model goes into the slot: one
// whose settings only set bits of A's (so a cut erase could have left them,
// the block's checksum holding all the same), or one erased whole. Neither is
// A's chip. A run that asks nothing (romvise --auto) refuses, writes nothing
// and keeps the record where it is; a run that asks says it keeps the record
// for A, and its 'y' both sets the record aside and updates the card in the
// slot. A, put back in the slot, is then finished from the kept record with
// its own settings, and the kept record goes.
TEST(RecordMatchRun, AnotherCardInAStoppedBoardsSlotKeepsTheRecordForTheBoardsReturn)
{
    struct Case
    {
        const char* name;
        const char* deviceId;
        nlohmann::json stop;
        // The card put in: the board's own settings changed, or erased whole.
        bool erased;
        const char* reason;
        // The run that asks and updates the card (romuvise finds nothing to
        // match its package against on an erased card).
        const char* keeper;
    };
    const Case cases[] = {
        {"settings, a stop at the first program", "0800", {{"stop_after_programs", 1}}, false,
         "it belongs to another board (the EEPROM's board settings differ)", "romuvise"},
        {"settings, a stop inside the first erase", "0610",
         {{"stop_inside_erase", 1}, {"partial_erase", "scatter"}}, false,
         "it belongs to another board (the EEPROM's board settings differ)", "romuvise"},
        {"an erased card, a stop at the fifth program", "0800", {{"stop_after_programs", 5}}, true,
         "it does not match this adapter's EEPROM", "romvise"},
    };
    const std::string board = "the board of serial number " + kSlotBoardSerial;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CSlotRun run(c.deviceId, "--board-settings 00112233");
        run.Make(std::string(MAKEFIRMWARE_PATH) + " --device-id " + c.deviceId +
                 " --board-settings 80912233 --varnex-serial " + kSlotBoardSerial +
                 " --board-block DEADBEEF0BB0A4D0 --version 84041B00 b.rom");
        run.StopAt(c.stop);
        ASSERT_EQ(run.Run("romuvise").exitCode, kStoppedExitCode);
        PowerBackOn(run.m_folder);
        const std::vector<uint8_t> boardA = run.m_folder.Chip(0);
        const std::vector<uint8_t> record = run.m_folder.ReadFile(kRecordName);
        std::vector<uint8_t> card = run.m_folder.ReadFile("b.rom");
        card.resize(boardA.size(), 0xFF);
        if (c.erased)
        {
            std::fill(card.begin(), card.end(), 0xFF);
        }
        run.m_folder.WriteFile("chip0.bin", card);

        const ProgramResult refused = run.Run("romvise", kSlotFlashArguments);
        EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
        EXPECT_TRUE(Contains(refused.err,
                             "ERROR: The update record " + run.m_folder.PathOf(kRecordName) +
                                 " cannot be used: " + c.reason + "; it stands for " + board +
                                 ", and a run that asks nothing does not set it aside. The update "
                                 "of this display adapter alone (romvise --pcisegbus=0:1:0.0 "
                                 "FILE) asks first, and keeps the record for that board. The "
                                 "display adapter is not updated; the record is kept.\n"))
            << refused.err;
        EXPECT_TRUE(run.m_folder.Chip(0) == card) << "the card as it was";
        EXPECT_TRUE(run.m_folder.ReadFile(kRecordName) == record);

        const ProgramResult kept =
            run.Run(c.keeper, std::string(c.keeper) == "romvise" ? "new.rom" : "");
        EXPECT_EQ(kept.exitCode, 0) << kept.out << kept.err;
        ExpectTexts(kept.out,
                    {"NOTE: This slot's update record is not this card's: " + std::string(c.reason) +
                         ". The update keeps that record for " + board +
                         ", and finishes it when that board's card is in a slot again; this card "
                         "is written as a card without a record.",
                     "NOTE: This slot's update record is kept for its board as " +
                         run.m_folder.PathOf("kept-"),
                     "Update successful."},
                    {});
        EXPECT_FALSE(std::filesystem::exists(run.m_folder.PathOf(kRecordName)));
        EXPECT_EQ(KeptRecordsIn(run.m_folder).size(), 1u);

        // A command that only reads names the kept record.
        const ProgramResult listed = run.m_folder.Romvise("--version");
        EXPECT_TRUE(Contains(listed.out + listed.err,
                             "NOTE: Update records kept for boards of this kind of adapter whose "
                             "updates did not finish: " +
                                 run.m_folder.PathOf(KeptRecordsIn(run.m_folder)[0]) +
                                 ". A writing run finishes each on its board's card, in any slot."))
            << listed.out << listed.err;
        // A backup saves the kept board's firmware beside the card's own, so
        // that its data do not live in the state folder alone.
        const ProgramResult backup = run.m_folder.Updater("-b");
        EXPECT_EQ(backup.exitCode, 0) << backup.out << backup.err;
        // Named after the record's ID, which its kept name carries too, the
        // board's serial before it.
        const std::string keptName = KeptRecordsIn(run.m_folder)[0];
        const std::string saved = "board-serial-" + kSlotBoardSerial + "-" +
                                  keptName.substr(5, keptName.size() - 9) + ".bkr";
        EXPECT_TRUE(Contains(backup.out, "NOTE: The update record " +
                                             run.m_folder.PathOf(KeptRecordsIn(run.m_folder)[0]) +
                                             " is kept for " + board + ": its firmware is saved in ./" +
                                             saved + ", which a restore (-r) passes over.\n"))
            << backup.out;
        const std::vector<uint8_t> boardFirmware = run.m_folder.ReadFile(saved);
        EXPECT_TRUE(SlotChipHolds(boardFirmware, kSlotBoardSerial));
        EXPECT_TRUE(HoldsSettingsA(boardFirmware))
            << "board A's firmware, with its own settings";

        run.m_folder.WriteFile("chip0.bin", boardA);
        const ProgramResult finished = run.Run("romuvise");
        EXPECT_EQ(finished.exitCode, 0) << finished.out << finished.err;
        EXPECT_TRUE(Contains(finished.out, "NOTE: This display adapter is the board of the update "
                                           "record " +
                                               run.m_folder.PathOf("kept-")))
            << finished.out;
        const std::vector<uint8_t> chip = run.m_folder.Chip(0);
        EXPECT_TRUE(SlotChipHolds(chip, kSlotBoardSerial));
        EXPECT_TRUE(HoldsSettingsA(chip))
            << "board A's own settings";
        EXPECT_FALSE(std::filesystem::exists(run.m_folder.PathOf(kRecordName)));
        EXPECT_TRUE(KeptRecordsIn(run.m_folder).empty());
    }
}

namespace
{
// Board A's update stops at its second program; board B (settings of its
// own, A's serial) goes into the slot. A's chip as its stop left it.
std::vector<uint8_t> StopBoardAAndPutBoardBInItsSlot(CSlotRun& run)
{
    run.Make(std::string(MAKEFIRMWARE_PATH) +
             " --device-id 0800 --board-settings 80912233 --varnex-serial SERIALBB"
             " --board-block DEADBEEF0BB0B4D0 --version 84041B00 b.rom");
    run.StopAt({{"stop_after_programs", 2}});
    EXPECT_EQ(run.Run("romuvise").exitCode, kStoppedExitCode);
    PowerBackOn(run.m_folder);
    const std::vector<uint8_t> boardA = run.m_folder.Chip(0);
    std::vector<uint8_t> boardB = run.m_folder.ReadFile("b.rom");
    boardB.resize(boardA.size(), 0xFF);
    run.m_folder.WriteFile("chip0.bin", boardB);
    return boardA;
}

// The slot's chip holds `status` in its status register (its block-protect
// bits, say) from the machine's next start, as the card's own part does: the
// part a card brings powers up with its own bits.
void SetChipStatus(CProgramFolder& folder, uint8_t status)
{
    std::filesystem::remove(folder.PathOf("chip0.bin.status"));
    const std::vector<uint8_t> text = folder.ReadFile("machine.json");
    nlohmann::json machine = nlohmann::json::parse(text.begin(), text.end());
    for (nlohmann::json& function : machine["pci"])
    {
        if (function.contains("model") && function["model"].contains("eeprom"))
        {
            function["model"]["eeprom"]["status"] = status;
        }
    }
    folder.UseMachine(machine);
}
} // namespace

// Board A's update stops; board B, whose part is write-protected, is put in
// its slot: the run keeps A's record for A, and the protection refuses B's
// write before it changes anything, its record vouching B untouched. A,
// put back, is finished from its kept record with its own data once the
// slot's untouched record is dropped, and no record is left.
TEST(RecordMatchRun, ABoardPutBackAfterAProtectedCardsRefusalIsFinishedFromItsKeptRecord)
{
    CSlotRun run("0800", "--board-settings 00112233");
    const std::vector<uint8_t> boardA = StopBoardAAndPutBoardBInItsSlot(run);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::vector<uint8_t> boardB = run.m_folder.Chip(0);
    SetChipStatus(run.m_folder, 0x1C);
    const ProgramResult refused = run.Run("romuvise");
    EXPECT_NE(refused.exitCode, 0) << refused.out << refused.err;
    ASSERT_EQ(KeptRecordsIn(run.m_folder).size(), 1u) << refused.out << refused.err;
    EXPECT_TRUE(run.m_folder.Chip(0) == boardB) << "B as it was";

    run.m_folder.WriteFile("chip0.bin", boardA);
    SetChipStatus(run.m_folder, 0x00);
    PowerBackOn(run.m_folder);
    const ProgramResult home = run.Run("romuvise");
    EXPECT_EQ(home.exitCode, 0) << home.out << home.err;
    ExpectTexts(home.out,
                {"NOTE: An earlier update of this display adapter was stopped before it changed "
                 "the firmware; nothing is left to finish.",
                 "NOTE: This display adapter is the board of the update record " +
                     run.m_folder.PathOf("kept-"),
                 "Update successful."},
                {});
    EXPECT_TRUE(SlotChipHolds(run.m_folder.Chip(0), kSlotBoardSerial) &&
                HoldsSettingsA(run.m_folder.Chip(0)))
        << "A keeps its data";
    EXPECT_TRUE(KeptRecordsIn(run.m_folder).empty());
    EXPECT_FALSE(std::filesystem::exists(run.m_folder.PathOf(kRecordName)));
}

// Board A's update stops; board B, put in its slot, is updated with A's
// record kept for A, and B's own update stops too. A, brought back, is the
// half-written board of the kept record, while the slot's record is B's: the
// run keeps B's record for B and finishes A's kept one on A, the slot taking
// it. B, brought back in turn, is finished from its own kept record. Each
// board ends with its own settings and serial, and no record is left.
TEST(RecordMatchRun, AKeptRecordsBoardIsFinishedInASlotWhoseOwnRecordIsAnotherBoards)
{
    CSlotRun run("0800", "--board-settings 00112233");
    const std::vector<uint8_t> boardA = StopBoardAAndPutBoardBInItsSlot(run);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::vector<uint8_t> boardB = run.m_folder.Chip(0);

    run.StopAt({{"stop_after_programs", 3}});
    ASSERT_EQ(run.Run("romuvise").exitCode, kStoppedExitCode);
    PowerBackOn(run.m_folder);
    ASSERT_EQ(KeptRecordsIn(run.m_folder).size(), 1u);
    ASSERT_TRUE(std::filesystem::exists(run.m_folder.PathOf(kRecordName)));
    const std::vector<uint8_t> halfWrittenB = run.m_folder.Chip(0);

    run.m_folder.WriteFile("chip0.bin", boardA);
    const ProgramResult finishedA = run.Run("romuvise");
    EXPECT_EQ(finishedA.exitCode, 0) << finishedA.out << finishedA.err;
    ExpectTexts(finishedA.out,
                {"NOTE: This slot's update record is not this card's: ",
                 "NOTE: This display adapter is the board of the update record " +
                     run.m_folder.PathOf("kept-"),
                 "NOTE: This slot's update record is kept for its board as " +
                     run.m_folder.PathOf("kept-"),
                 "Update successful."},
                {});
    EXPECT_TRUE(SlotChipHolds(run.m_folder.Chip(0), kSlotBoardSerial));
    EXPECT_TRUE(HoldsSettingsA(run.m_folder.Chip(0))) << "board A's own settings";
    EXPECT_FALSE(std::filesystem::exists(run.m_folder.PathOf(kRecordName)));
    ASSERT_EQ(KeptRecordsIn(run.m_folder).size(), 1u) << "B's record, kept for B";

    run.m_folder.WriteFile("chip0.bin", halfWrittenB);
    const ProgramResult finishedB = run.Run("romuvise");
    EXPECT_EQ(finishedB.exitCode, 0) << finishedB.out << finishedB.err;
    const std::vector<uint8_t> chip = run.m_folder.Chip(0);
    EXPECT_TRUE(SlotChipHolds(chip, "SERIALBB"));
    const std::vector<uint8_t> settingsB = {0x80, 0x91, 0x22, 0x33};
    EXPECT_NE(std::search(chip.begin(), chip.end(), settingsB.begin(), settingsB.end()), chip.end())
        << "board B's own settings";
    EXPECT_FALSE(std::filesystem::exists(run.m_folder.PathOf(kRecordName)));
    EXPECT_TRUE(KeptRecordsIn(run.m_folder).empty());
}

namespace
{
// Board A's update stops before it changes the chip; board B, put in its
// slot, is updated with A's record kept for A; then A, as the stop left it,
// goes back into the slot.
void KeepARecordOfAStopThatChangedNothing(CSlotRun& run)
{
    run.Make(std::string(MAKEFIRMWARE_PATH) +
             " --device-id 0800 --board-settings 80912233 --varnex-serial SERIALBB"
             " --board-block DEADBEEF0BB0B4D0 --version 84041B00 b.rom");
    const std::vector<uint8_t> boardA = run.m_folder.Chip(0);
    run.StopAt({{"stop_after_programs", 2}});
    ASSERT_EQ(run.Run("romuvise").exitCode, kStoppedExitCode);
    PowerBackOn(run.m_folder);
    std::vector<uint8_t> boardB = run.m_folder.ReadFile("b.rom");
    boardB.resize(boardA.size(), 0xFF);
    run.m_folder.WriteFile("chip0.bin", boardB);
    const ProgramResult keptForA = run.Run("romuvise");
    ASSERT_EQ(keptForA.exitCode, 0) << keptForA.out << keptForA.err;
    ASSERT_EQ(KeptRecordsIn(run.m_folder).size(), 1u);
    run.m_folder.WriteFile("chip0.bin", boardA);
}
} // namespace

// Board A's update stops before it changes the chip; board B, put in its
// slot, is updated with A's record kept for A. A back in the slot holds its
// firmware from before the update whole, with its data: it is A, or another
// board given A's data, and the run asks. Answered yes, the kept record is
// taken on A and, its stop having changed nothing, dropped: the run goes on
// to update A, and meets that record no more at the write.
TEST(RecordMatchRun, AKeptRecordTakenOnItsBoardAndDroppedAsUnchangedLetsTheUpdateGoOn)
{
    for (const char* program : {"romvise", "romuvise"})
    {
        SCOPED_TRACE(program);
        CSlotRun run("0800", "--board-settings 00112233");
        KeepARecordOfAStopThatChangedNothing(run);
        ASSERT_FALSE(::testing::Test::HasFailure());

        const ProgramResult updated = run.Run(program, std::string(program) == "romvise" ? "new.rom" : "");
        EXPECT_EQ(updated.exitCode, 0) << updated.out << updated.err;
        ExpectTexts(updated.out,
                    {"Is this card the board of serial number " + kSlotBoardSerial,
                     "NOTE: This display adapter is the board of the update record " +
                         run.m_folder.PathOf("kept-"),
                     "Update successful."},
                    {});
        EXPECT_FALSE(Contains(updated.err, "ERROR")) << updated.err;
        EXPECT_TRUE(SlotChipHolds(run.m_folder.Chip(0), kSlotBoardSerial));
        EXPECT_TRUE(HoldsSettingsA(run.m_folder.Chip(0))) << "board A's own settings";
        EXPECT_FALSE(std::filesystem::exists(run.m_folder.PathOf(kRecordName)));
        EXPECT_TRUE(KeptRecordsIn(run.m_folder).empty());
    }
}

// The same card answered no (it is another board given A's data): the
// question is asked once, so the next key answers the update's own
// question; the card is updated as one without a record, and A's record
// stays kept for A, as it was.
TEST(RecordMatchRun, AKeptRecordDeclinedOnACardIsAskedOnceAndStaysKept)
{
    CSlotRun run("0800", "--board-settings 00112233");
    KeepARecordOfAStopThatChangedNothing(run);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::string kept = KeptRecordsIn(run.m_folder)[0];
    const std::vector<uint8_t> record = run.m_folder.ReadFile(kept);

    const ProgramResult updated = run.m_folder.Romvise("new.rom", "n\ny\n");
    EXPECT_EQ(updated.exitCode, 0) << updated.out << updated.err;
    EXPECT_EQ(testkit::CountOf(updated.out,
                               "Is this card the board of serial number " + kSlotBoardSerial +
                                   " (firmware 84.04.1B.00.02), whose update did not finish in "
                                   "slot 0:1:0.0? Press 'y' if it is, 'n' if it is another card "
                                   "(any other key to abort): "),
              1u)
        << updated.out;
    ExpectTexts(updated.out, {"Update successful."}, {"NOTE: This display adapter is the board"});
    EXPECT_TRUE(SlotChipHolds(run.m_folder.Chip(0), kSlotBoardSerial));
    EXPECT_FALSE(std::filesystem::exists(run.m_folder.PathOf(kRecordName)));
    EXPECT_EQ(KeptRecordsIn(run.m_folder), std::vector<std::string>{kept});
    EXPECT_TRUE(run.m_folder.ReadFile(kept) == record) << "A's record, kept as it was";
}

namespace
{
// Two boards erased by the user and each given the package, so both show the
// package's serial and 0x85 block; the first is flashed again (a write that
// carries the Varnex store dates it anew), and the second's update stops at
// its third program. The first board holds a firmware whole, and block by
// block it reads as the second's write being undone: nothing on it tells it
// from the second's card moved before its write changed anything.
struct SameDataBoards
{
    std::string record;
    std::vector<uint8_t> first;
};

SameDataBoards StopTheSecondOfTwoBoardsGivenTheSameData(CProgramFolder& folder,
                                                        const char* deviceId)
{
    const std::string makefirmware =
        std::string(MAKEFIRMWARE_PATH) + " --device-id " + deviceId + " --varnex-serial ";
    for (const std::string& command : std::vector<std::string>{
             "SERIALAA --board-block AAAAAAAA0BB0A4D0 --version 84041B00 a.rom",
             "SERIALBB --board-block BBBBBBBB0BB0A4D0 --version 84041B00 b.rom",
             kSlotPackageSerial + " --board-block C0DEC0DE0FACCAEE --version 84041C00 new.rom",
             kSlotPackageSerial + " --board-block C0DEC0DE0FACCAEE --version 84041D00 newer.rom"})
    {
        EXPECT_EQ(folder.Run(makefirmware + command).exitCode, 0) << command;
    }
    folder.MakeMachineWith(std::string("--gpu a.rom:") + deviceId + " --gpu b.rom:" + deviceId);
    EXPECT_EQ(folder.Stamp(folder.ReadFile("newer.rom")).exitCode, 0);
    for (const char* given : {"--index=0 --erasefull --auto --noconfirm",
                              "--index=1 --erasefull --auto --noconfirm",
                              "--index=0 --auto new.rom", "--index=1 --auto new.rom",
                              "--index=0 --auto new.rom"})
    {
        EXPECT_EQ(folder.Romvise(given).exitCode, 0) << given;
    }
    // The second board's update stops at its third program.
    StopGpuAt(folder, 1, {{"stop_after_programs", 3}});
    EXPECT_EQ(folder.Romvise("--index=1 --auto newer.rom").exitCode, kStoppedExitCode);
    PowerBackOn(folder);
    const std::string record = folder.PathOf("update-0000-02-00.0.rec");
    EXPECT_TRUE(std::filesystem::exists(record));
    const std::vector<uint8_t> first = folder.Chip(0);
    return {record, first};
}
} // namespace

// The record's own slot, whose card its stop explains, outweighs a card
// elsewhere that reads as that write undone: romuvise, which meets both
// before it asks anything, updates the first slot as a board of its own and
// settles the record on its own slot's card. romvise on the first slot alone
// cannot see the second, but the record's mark tells: its write stopped in
// its firmware, so its board's Varnex store is still the one it held before,
// and the first card's, dated anew, is another's; the card is updated with no
// question, and the record waits for its slot. A state folder an earlier
// release left holds locks without the writer's mark beside them: held by no
// process, they are no run's, and the meeting reads those slots' cards.
TEST(RecordMatchRun, ABoardGivenThePackagesDataBesideAStoppedOneWaitsForTheRecordsSlot)
{
    struct Case
    {
        const char* deviceId;
        // Follows romvise's refusal and its step; otherwise runs romuvise.
        bool romviseAlone;
        bool earlierReleasesLocks;
    };
    for (const Case& c : {Case{"0610", false, false}, Case{"0800", true, false},
                          Case{"0610", false, true}})
    {
        SCOPED_TRACE(std::string(c.deviceId) +
                     (c.earlierReleasesLocks ? ", locks without the writer's mark" : ""));
        CProgramFolder folder;
        const SameDataBoards boards = StopTheSecondOfTwoBoardsGivenTheSameData(folder, c.deviceId);
        ASSERT_FALSE(::testing::Test::HasFailure());
        if (c.earlierReleasesLocks)
        {
            for (const auto& entry : std::filesystem::directory_iterator(folder.PathOf(".")))
            {
                if (entry.path().extension() == ".held")
                {
                    std::filesystem::remove(entry.path());
                }
            }
        }
        const std::string& record = boards.record;
        const std::vector<uint8_t>& first = boards.first;
        if (c.romviseAlone)
        {
            const ProgramResult alone = folder.Romvise("--pcisegbus=0:1:0.0 --auto newer.rom", "");
            EXPECT_EQ(alone.exitCode, 0) << alone.out << alone.err;
            EXPECT_FALSE(Contains(alone.out + alone.err, "update did not finish")) << alone.err;
            EXPECT_FALSE(folder.Chip(0) == first) << "the first board updated";
            EXPECT_TRUE(std::filesystem::exists(record)) << "the record waits for its slot";
            const ProgramResult second = folder.Romvise("--pcisegbus=0:2:0.0 newer.rom", "yy");
            EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
        }
        else
        {
            const ProgramResult run = folder.Updater("-S", "y\ny\n");
            EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
            // The meeting gives the record its own slot's card, which its stop
            // explains: the first slot's card is no longer taken for it.
            EXPECT_FALSE(Contains(run.err, "cannot be used")) << run.err;
            EXPECT_EQ(testkit::CountOf(run.out, "Update successful."), 2u) << run.out;
        }
        EXPECT_FALSE(std::filesystem::exists(record));
        for (size_t chip : {0u, 1u})
        {
            EXPECT_TRUE(SlotChipHolds(folder.Chip(chip), kSlotPackageSerial)) << chip;
        }
    }
}

// The same boards with their cards swapped: the stopped card, now in the
// first slot, is refused as the second slot's card moved there, and the
// closing note names no step for the second slot, whose record stands for
// that card (a write there would settle it on the other board). Put back,
// both are updated.
TEST(RecordMatchRun, TheClosingNoteNamesNoStepForASlotWhoseRecordsCardIsElsewhere)
{
    CProgramFolder folder;
    const SameDataBoards boards = StopTheSecondOfTwoBoardsGivenTheSameData(folder, "0800");
    ASSERT_FALSE(::testing::Test::HasFailure());
    SwapCards(folder, 0, 1);
    const std::vector<uint8_t> stopped = folder.Chip(0);

    const ProgramResult refused = folder.Updater("-S", "y\ny\n");
    EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
    EXPECT_TRUE(Contains(refused.err, "ERROR: The update record " + boards.record +
                                          " cannot be used: this display adapter's EEPROM holds "
                                          "that slot's unfinished update (its card was moved from "
                                          "there)"))
        << refused.err;
    EXPECT_TRUE(refused.err.ends_with(
        "  (none for the display adapter at S:00,B:02,D:00,F:00 now: its update record stands for "
        "the card in the slot at 0:1:0.0, which goes back to this slot first)\n"))
        << refused.err;
    EXPECT_FALSE(Contains(refused.err, "romvise --pcisegbus=0:2:0.0")) << refused.err;
    EXPECT_TRUE(folder.Chip(0) == stopped);

    SwapCards(folder, 0, 1);
    const ProgramResult run = folder.Updater("-S", "y\ny\n");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_FALSE(std::filesystem::exists(boards.record));
    for (size_t chip : {0u, 1u})
    {
        EXPECT_TRUE(SlotChipHolds(folder.Chip(chip), kSlotPackageSerial)) << chip;
    }
}

// Two boards given the package's data, the second flashed once more (a
// write that carries the Varnex store dates it anew), the first then updated
// to the newer package elsewhere; the second's update to it stops early. The
// second goes to the shelf, a blank card into the first slot and the first
// board into the second's: its chip is the stopped write's target but for a
// store one write behind, which is the second's store before, so block by
// block it reads as that write stopped at the edge in front of its store,
// and no other card of the machine shows the record's board. The record
// vouches its write changed nothing from its firmware's last changed unit
// on, which the first card holds changed: the chip is no stop of that write.
// A run that asks nothing leaves record and card as they were, naming the
// run that asks; that run's true 'n' keeps the record for its board, and the
// second, home, is finished with its own data.
TEST(RecordMatchRun, ATwinWhoseStoreLagsAStoppedWritesTargetLeavesTheRecordForItsBoard)
{
    struct Case
    {
        const char* deviceId;
        const char* stop;
        int count;
    };
    for (const Case& c :
         {Case{"0700", "stop_after_erases", 1}, Case{"0610", "stop_after_programs", 2}})
    {
        SCOPED_TRACE(std::string(c.deviceId) + ", " + c.stop);
        CProgramFolder folder;
        const std::string makefirmware =
            std::string(MAKEFIRMWARE_PATH) + " --device-id " + c.deviceId + " --varnex-serial ";
        for (const std::string& command : std::vector<std::string>{
                 "SERIALAA --board-block AAAAAAAA0BB0A4D0 --version 84041B00 a.rom",
                 "SERIALBB --board-block BBBBBBBB0BB0A4D0 --version 84041B00 b.rom",
                 kSlotPackageSerial + " --board-block C0DEC0DE0FACCAEE --version 84041C00 new.rom",
                 kSlotPackageSerial +
                     " --board-block C0DEC0DE0FACCAEE --version 84041D00 newer.rom"})
        {
            ASSERT_EQ(folder.Run(makefirmware + command).exitCode, 0) << command;
        }
        folder.MakeMachineWith(std::string("--gpu a.rom:") + c.deviceId +
                               " --gpu b.rom:" + c.deviceId);
        // A package that asks nothing.
        ASSERT_EQ(folder.Stamp(folder.ReadFile("newer.rom"), "--flags 0x20").exitCode, 0);
        for (const char* given :
             {"--index=0 --erasefull --auto --noconfirm",
              "--index=1 --erasefull --auto --noconfirm", "--index=0 --auto new.rom",
              "--index=1 --auto new.rom", "--index=1 --auto new.rom", "--index=0 --auto newer.rom"})
        {
            ASSERT_EQ(folder.Romvise(given).exitCode, 0) << given;
        }
        StopGpuAt(folder, 1, {{c.stop, c.count}});
        ASSERT_EQ(folder.Romvise("--index=1 --auto newer.rom").exitCode, kStoppedExitCode);
        PowerBackOn(folder);
        const std::string record = folder.PathOf("update-0000-02-00.0.rec");
        ASSERT_TRUE(std::filesystem::exists(record));
        const Card second = TakeCard(folder, 1);
        const Card first = TakeCard(folder, 0);
        PutCard(folder, 0, Card{std::vector<uint8_t>(first.chip.size(), 0xFF), nullptr});
        PutCard(folder, 1, first);

        const ProgramResult refused = folder.Updater("", "");
        EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
        EXPECT_TRUE(Contains(refused.err,
                             "cannot be used: nothing on this display adapter tells whether it is "
                             "the board of serial number " +
                                 kSlotPackageSerial +
                                 " (firmware 84.04.1C.00.02), whose update did not finish in slot "
                                 "0:2:0.0, and a run that asks nothing does not decide it. The "
                                 "update of this display adapter alone (romvise "
                                 "--pcisegbus=0:2:0.0 FILE) asks first."))
            << refused.err;
        EXPECT_FALSE(Contains(refused.out, "Update successful.")) << refused.out;
        EXPECT_TRUE(std::filesystem::exists(record));
        EXPECT_TRUE(folder.Chip(1) == first.chip) << "the first board as it was";

        const ProgramResult asked = folder.Romvise("--pcisegbus=0:2:0.0 newer.rom", "n\ny\n");
        EXPECT_EQ(asked.exitCode, 0) << asked.out << asked.err;
        ASSERT_EQ(KeptRecordsIn(folder).size(), 1u) << asked.out;
        EXPECT_FALSE(std::filesystem::exists(record));

        PutCard(folder, 0, first);
        PutCard(folder, 1, second);
        const ProgramResult home = folder.Updater("", "");
        EXPECT_EQ(home.exitCode, 0) << home.out << home.err;
        EXPECT_TRUE(KeptRecordsIn(folder).empty()) << home.out;
        // The newer firmware's version, as the image keeps it.
        const std::string newerVersion("\x00\x1D\x04\x84", 4);
        for (size_t slot : {0u, 1u})
        {
            const std::vector<uint8_t> chip = folder.Chip(slot);
            EXPECT_TRUE(SlotChipHolds(chip, kSlotPackageSerial)) << slot;
            EXPECT_TRUE(SlotChipHolds(chip, newerVersion)) << slot;
        }
    }
}

// Twins given the package's data, the second's update stopped after its
// last program: both chips hold that record's new firmware whole, and
// nothing tells which card is its board. A package that asks nothing is
// refused at the first slot; the second slot's card may be the board, so the
// closing note names the run of that slot alone, which asks, beside the
// refusal's own step for the first card. An 'n' there writes only the first
// card, and the record would end every later run at it; followed as
// printed, both steps let the package update both twins.
TEST(RecordMatchRun, TheClosingNoteNamesTheRunOfARecordsSlotNothingTellsFromACardElsewhere)
{
    CProgramFolder folder;
    const std::string makefirmware =
        std::string(MAKEFIRMWARE_PATH) + " --device-id 0800 --varnex-serial ";
    for (const std::string& command : std::vector<std::string>{
             "SERIALAA --board-block AAAAAAAA0BB0A4D0 --version 84041B00 a.rom",
             "SERIALBB --board-block BBBBBBBB0BB0A4D0 --version 84041B00 b.rom",
             kSlotPackageSerial + " --board-block C0DEC0DE0FACCAEE --version 84041B80 given.rom",
             kSlotPackageSerial + " --board-block C0DEC0DE0FACCAEE --version 84041C00 new.rom"})
    {
        ASSERT_EQ(folder.Run(makefirmware + command).exitCode, 0) << command;
    }
    folder.MakeMachineWith("--gpu a.rom:0800 --gpu b.rom:0800");
    ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom"), "--flags 0x20").exitCode, 0);
    // The first twin is written once more than the second: an update re-dates
    // its Varnex store once, so the second's next update writes what the
    // first holds.
    for (const char* given :
         {"--index=0 --erasefull --auto --noconfirm", "--index=1 --erasefull --auto --noconfirm",
          "--index=0 --auto given.rom", "--index=1 --auto given.rom", "--index=0 --auto given.rom",
          "--index=0 --auto new.rom", "--index=1 --auto new.rom", "--index=0 --auto new.rom"})
    {
        ASSERT_EQ(folder.Romvise(given).exitCode, 0) << given;
    }
    StopGpuAt(folder, 1, {{"stop_after_programs", 6}});
    ASSERT_EQ(folder.Romvise("--index=1 --auto new.rom").exitCode, kStoppedExitCode);
    PowerBackOn(folder);
    const std::string record = folder.PathOf("update-0000-02-00.0.rec");
    ASSERT_TRUE(std::filesystem::exists(record));
    ASSERT_TRUE(folder.Chip(0) == folder.Chip(1)) << "both twins hold the record's target whole";

    const ProgramResult refused = folder.Updater("-S", "y\n");
    EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
    EXPECT_TRUE(Contains(refused.err,
                         "ERROR: The update record " + record +
                             " cannot be used: this display adapter's EEPROM holds a firmware of "
                             "that record whole, with its board's data, and nothing tells whether "
                             "it is that slot's card, moved here, or another board given the same "
                             "data. If it was moved, put the card back in that slot, where the "
                             "update of that display adapter alone (romvise --pcisegbus=0:2:0.0 "
                             "FILE) asks whether it is that record's board; if not, the update of "
                             "this display adapter alone (romvise --pcisegbus=0:1:0.0 FILE) asks "
                             "whether this card is that record's board."))
        << refused.err;
    EXPECT_TRUE(refused.err.ends_with(
        "NOTE: The run ended before it reached the display adapter at S:00,B:02,D:00,F:00. "
        "romuvise updates it once the display adapter at S:00,B:01,D:00,F:00 no longer ends its "
        "run; to update it now without it, run romvise, FILE being the firmware file romuvise's "
        "package was stamped from (romstamp's input):\n"
        "  romvise --pcisegbus=0:2:0.0 FILE\n"))
        << refused.err;

    // The first card is not the record's board; the second is.
    const ProgramResult first = folder.Romvise("--pcisegbus=0:1:0.0 new.rom", "y\nn\ny\n");
    EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
    EXPECT_TRUE(std::filesystem::exists(record));
    const ProgramResult second = folder.Romvise("--pcisegbus=0:2:0.0 new.rom", "y\ny\ny\n");
    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_TRUE(Contains(second.out, "Is this card the board of serial number PACKAGE9 (firmware "
                                     "84.04.1C.00.02), whose update did not finish in slot "
                                     "0:2:0.0?"))
        << second.out;
    EXPECT_FALSE(std::filesystem::exists(record));
    const ProgramResult again = folder.Updater("-S", "y\n");
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_EQ(testkit::CountOf(again.out, "Update successful."), 2u) << again.out;
}

// Three boards, the first one's update stopped, then the cards rotated: the
// run meets the records and cards before it asks anything, so the first
// slot's note says where its record's card is. Skipped there, the run ends
// at the slot that holds that card, which is not written. Answered yes, the
// record is kept for its board and finished in the slot its card is in: one
// run updates all three, each with its own data, wherever its card is.
TEST(RecordMatchRun, ARotationOfThreeCardsIsMetForTheWholeMachine)
{
    CProgramFolder folder;
    const std::string makefirmware = std::string(MAKEFIRMWARE_PATH) + " --device-id 0610 ";
    const std::vector<std::string> serials = {"SERIALAA", "SERIALBB", "SERIALCC"};
    for (size_t board = 0; board < serials.size(); ++board)
    {
        const std::string command = makefirmware + "--varnex-serial " + serials[board] +
                                    " --board-block " + std::string(8, "ABC"[board]) +
                                    "0BB0A4D0 --version 84041B00 board" + std::to_string(board) +
                                    ".rom";
        ASSERT_EQ(folder.Run(command).exitCode, 0) << command;
    }
    ASSERT_EQ(folder.Run(makefirmware + "--varnex-serial " + kSlotPackageSerial +
                         " --board-block C0DEC0DE0FACCAEE --version 84041C00 new.rom")
                  .exitCode,
              0);
    folder.MakeMachineWith("--gpu board0.rom:0610 --gpu board1.rom:0610 --gpu board2.rom:0610");
    ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom")).exitCode, 0);
    // The first board's update stops at its third program.
    StopGpuAt(folder, 0, {{"stop_after_programs", 3}});
    EXPECT_EQ(folder.Romvise("--index=0 --auto new.rom").exitCode, kStoppedExitCode);
    PowerBackOn(folder);
    const std::string record = folder.PathOf("update-0000-01-00.0.rec");
    ASSERT_TRUE(std::filesystem::exists(record));
    // Slot 1 takes the third card, slot 2 the stopped one, slot 3 the second.
    const Card first = TakeCard(folder, 0);
    PutCard(folder, 0, TakeCard(folder, 2));
    PutCard(folder, 2, TakeCard(folder, 1));
    PutCard(folder, 1, first);
    const std::vector<uint8_t> stopped = folder.Chip(1);

    const ProgramResult skipped = folder.Updater("-S", "s\ny\n");
    EXPECT_EQ(skipped.exitCode, 2) << skipped.out << skipped.err;
    EXPECT_TRUE(Contains(skipped.out, "differ); its card is in the slot at 0:2:0.0. The update "
                                      "keeps that record for the board of serial number "
                                      "SERIALAA"))
        << skipped.out;
    EXPECT_TRUE(Contains(skipped.err, "ERROR: The update record " + record +
                                          " cannot be used: this display adapter's EEPROM holds "
                                          "that slot's unfinished update (its card was moved from "
                                          "there)"))
        << skipped.err;
    EXPECT_TRUE(folder.Chip(1) == stopped) << "the stopped card as it was";
    EXPECT_TRUE(std::filesystem::exists(record));

    const ProgramResult run = folder.Updater("-S", "y\ny\ny\n");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(testkit::CountOf(run.out, "Update successful."), 3u) << run.out;
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_TRUE(KeptRecordsIn(folder).empty());
    // Slot 1 holds the third card, slot 2 the stopped one, slot 3 the second.
    const std::vector<std::string> held = {serials[2], serials[0], serials[1]};
    for (size_t chip = 0; chip < held.size(); ++chip)
    {
        EXPECT_TRUE(SlotChipHolds(folder.Chip(chip), held[chip])) << chip;
    }
}

namespace
{
// Boards A and C of kind 0610, the package new.rom, and romuvise stamped with
// it; A's update (or the romvise write `arguments` name) stopped at the
// faults given in the first slot, by default at its third program.
std::vector<uint8_t> StopBoardABesideBoardC(
    CProgramFolder& folder, const nlohmann::json& stop = {{"stop_after_programs", 3}},
    const std::string& arguments = "--auto new.rom")
{
    const std::string makefirmware = std::string(MAKEFIRMWARE_PATH) + " --device-id 0610 ";
    for (const auto& [serial, file] : {std::pair{"SERIALAA", "a.rom"}, std::pair{"SERIALBB", "b.rom"},
                                       std::pair{"SERIALCC", "c.rom"}})
    {
        const std::string command = makefirmware + "--varnex-serial " + serial + " --board-block " +
                                    std::string(8, serial[6]) + "0BB0A4D0 --version 84041B00 " +
                                    file;
        EXPECT_EQ(folder.Run(command).exitCode, 0) << command;
    }
    EXPECT_EQ(folder.Run(makefirmware + "--varnex-serial " + kSlotPackageSerial +
                         " --board-block C0DEC0DE0FACCAEE --version 84041C00 new.rom")
                  .exitCode,
              0);
    folder.MakeMachineWith("--gpu a.rom:0610 --gpu c.rom:0610");
    EXPECT_EQ(folder.Stamp(folder.ReadFile("new.rom")).exitCode, 0);
    StopGpuAt(folder, 0, stop);
    EXPECT_EQ(folder.Romvise("--index=0 " + arguments).exitCode, kStoppedExitCode);
    PowerBackOn(folder);
    return folder.Chip(0);
}

// A card of the folder's part size holding `file` whole.
Card CardOf(const CProgramFolder& folder, const std::string& file)
{
    std::vector<uint8_t> chip = folder.ReadFile(file);
    chip.resize(folder.Chip(0).size(), 0xFF);
    return {chip, nullptr};
}
} // namespace

// Board A's update stops in the first slot, and A's card is swapped with
// board C's. An erase of the whole EEPROM reads no firmware before it
// writes: its start meets the card with the machine's records, finds the
// first slot's unfinished update on it, and refuses with the step that puts
// the card back. Nothing is erased, and the record stays.
TEST(RecordMatchRun, AWriteThatReadsNothingFirstIsRefusedOverACardMovedFromAStoppedSlot)
{
    CProgramFolder folder;
    const std::vector<uint8_t> stoppedA = StopBoardABesideBoardC(folder);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::vector<uint8_t> record = folder.ReadFile(kRecordName);
    SwapCards(folder, 0, 1);
    const ProgramResult refused = folder.Romvise("--index=1 --erasefull --auto --noconfirm");
    EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
    EXPECT_TRUE(Contains(refused.err,
                         "ERROR: The update record " + folder.PathOf(kRecordName) +
                             " cannot be used: this display adapter's EEPROM holds that slot's "
                             "unfinished update (its card was moved from there): put the card "
                             "back in that slot and run the update there. The display adapter is "
                             "not updated; the record is kept.\n"))
        << refused.err;
    EXPECT_TRUE(folder.Chip(1) == stoppedA) << "A's chip as its stop left it";
    EXPECT_TRUE(folder.ReadFile(kRecordName) == record);
}

// Board A's update stops; board B, put in its slot, is updated and A's
// record kept for A. Then a board given A's data whole takes the first slot
// and A, half-written, the second. romuvise meets the kept record with the
// machine's cards before it asks anything: A's half-written chip decides, so
// the board given the same data is not asked whether it is A, and is updated
// as a card without a record, while A is finished from its kept record.
TEST(RecordMatchRun, AKeptRecordIsMetWithTheWholeMachinesCards)
{
    CProgramFolder folder;
    const std::vector<uint8_t> stoppedA = StopBoardABesideBoardC(folder);
    ASSERT_FALSE(::testing::Test::HasFailure());
    PutCard(folder, 0, CardOf(folder, "b.rom"));
    const ProgramResult kept = folder.Updater("-S", "y\ny\n");
    EXPECT_EQ(kept.exitCode, 0) << kept.out << kept.err;
    ASSERT_EQ(KeptRecordsIn(folder).size(), 1u) << kept.out;

    PutCard(folder, 0, CardOf(folder, "a.rom"));
    PutCard(folder, 1, Card{stoppedA, nullptr});
    const ProgramResult run = folder.Updater("-S", "y\ny\ny\ny\n");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_FALSE(Contains(run.out, "Is this card the board")) << run.out;
    EXPECT_TRUE(Contains(run.out, "NOTE: This display adapter is the board of the update record " +
                                      folder.PathOf("kept-")))
        << run.out;
    EXPECT_EQ(testkit::CountOf(run.out, "Update successful."), 2u) << run.out;
    EXPECT_TRUE(KeptRecordsIn(folder).empty());
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
    for (size_t chip : {0u, 1u})
    {
        EXPECT_TRUE(SlotChipHolds(folder.Chip(chip), "SERIALAA")) << chip;
        EXPECT_TRUE(SlotChipHolds(folder.Chip(chip), std::string("\xAA\xAA\xAA\xAA", 4)))
            << "A's 0x85 block, slot " << chip;
    }
}

// Board A's erase of its whole EEPROM stops inside the erase in the first
// slot, and its record is kept for A while board B is updated there. Then A,
// half-erased, goes into the second slot and a blank card into the first: a
// stop of that erase leaves a blank chip too, but only in the record's own
// slot, and a kept record has none. romuvise finishes the kept record on A
// and updates the blank card as a card without a record, asking nothing.
TEST(RecordMatchRun, AKeptRecordIsFinishedOnItsCardNotOnABlankCardInTheSlotItStoppedIn)
{
    CProgramFolder folder;
    const std::string makefirmware = std::string(MAKEFIRMWARE_PATH) + " --device-id 0610 ";
    for (const std::string& command :
         {makefirmware + "--varnex-serial SERIALAA --board-block AAAAAAAA0BB0A4D0 --version "
                         "84041B00 a.rom",
          makefirmware + "--varnex-serial SERIALBB --board-block BBBBBBBB0BB0A4D0 --version "
                         "84041B00 b.rom",
          makefirmware + "--varnex-serial " + kSlotPackageSerial +
              " --board-block C0DEC0DE0FACCAEE --version 84041C00 new.rom",
          std::string(MAKEFIRMWARE_PATH) + " --pack new.rom:0-F p.krr"})
    {
        ASSERT_EQ(folder.Run(command).exitCode, 0) << command;
    }
    folder.MakeMachineWith("--gpu a.rom:0610 --gpu b.rom:0610");
    ASSERT_EQ(folder.Stamp(folder.ReadFile("p.krr")).exitCode, 0);
    StopGpuAt(folder, 0, {{"stop_inside_erase", 1}, {"partial_erase", "scatter"}});
    ASSERT_EQ(folder.Romvise("--index=0 --erasefull --auto --noconfirm").exitCode,
              kStoppedExitCode);
    PowerBackOn(folder);
    const Card stoppedA = TakeCard(folder, 0);
    PutCard(folder, 0, CardOf(folder, "b.rom"));
    const ProgramResult kept = folder.Romvise("--pcisegbus=0:1:0.0 new.rom", "y\n");
    ASSERT_EQ(kept.exitCode, 0) << kept.out << kept.err;
    ASSERT_EQ(KeptRecordsIn(folder).size(), 1u) << kept.out;
    const std::string record = folder.PathOf(KeptRecordsIn(folder)[0]);

    PutCard(folder, 0, Card{std::vector<uint8_t>(stoppedA.chip.size(), 0xFF), nullptr});
    PutCard(folder, 1, stoppedA);
    const ProgramResult run = folder.Updater("-S", "y\ny\ny\n");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    ExpectTexts(run.out,
                {"Device Path: S:00,B:02,D:00,F:00\n\n"
                 "NOTE: This display adapter is the board of the update record " +
                     record +
                     ", kept for it since its update did not finish in the slot at 0:1:0.0: the "
                     "update finishes it on this card.\n"},
                {"Is this card the board"});
    EXPECT_EQ(testkit::CountOf(run.out, "Update successful."), 2u) << run.out;
    EXPECT_TRUE(KeptRecordsIn(folder).empty());
    EXPECT_FALSE(SlotChipHolds(folder.Chip(0), "SERIALAA")) << "the blank card, not A";
    EXPECT_TRUE(SlotChipHolds(folder.Chip(1), "SERIALAA"));
    EXPECT_TRUE(SlotChipHolds(folder.Chip(1), std::string("\xAA\xAA\xAA\xAA", 4)))
        << "A's 0x85 block";
}

// Board A's update stops in the first slot after its erases left the chip
// erased whole; board B, put in that slot, is updated and A's record kept
// for A. A then comes back in the second slot: a chip erased whole shows
// nothing the meeting of records and cards can place, so the run offers it
// the kept record and asks. The true answer finishes A with its own serial
// and 0x85 block, and nothing is kept.
TEST(RecordMatchRun, AKeptRecordIsOfferedToItsCardErasedWholeInAnotherSlot)
{
    CProgramFolder folder;
    StopBoardABesideBoardC(folder, {{"stop_after_erases", 1}}, "--erasefull --auto --noconfirm");
    ASSERT_FALSE(::testing::Test::HasFailure());
    const Card stoppedA = TakeCard(folder, 0);
    ASSERT_TRUE(std::all_of(stoppedA.chip.begin(), stoppedA.chip.end(),
                            [](uint8_t b) { return b == 0xFF; }))
        << "A's chip erased whole";
    PutCard(folder, 0, CardOf(folder, "b.rom"));
    const ProgramResult kept = folder.Updater("-S", "y\ny\ny\n");
    ASSERT_EQ(kept.exitCode, 0) << kept.out << kept.err;
    ASSERT_EQ(KeptRecordsIn(folder).size(), 1u) << kept.out;

    PutCard(folder, 1, stoppedA);
    const std::string record = folder.PathOf(KeptRecordsIn(folder)[0]);
    const ProgramResult run = folder.Updater("-S", "y\ny\ny\n");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    ExpectTexts(run.out,
                {"Device Path: S:00,B:02,D:00,F:00\n\nIs this card the board of serial number "
                 "SERIALAA (firmware 84.04.1B.00.02), whose update did not finish in slot "
                 "0:1:0.0? Press 'y' if it is, 'n' if it is another card (any other key to abort): "
                 "\nNOTE: This display adapter is the board of the update record " +
                     record +
                     ", kept for it since its update did not finish in the slot at 0:1:0.0: the "
                     "update finishes it on this card.\n"},
                {});
    EXPECT_EQ(testkit::CountOf(run.out, "Update successful."), 2u) << run.out;
    EXPECT_TRUE(KeptRecordsIn(folder).empty());
    EXPECT_TRUE(SlotChipHolds(folder.Chip(1), "SERIALAA"));
    EXPECT_TRUE(SlotChipHolds(folder.Chip(1), std::string("\xAA\xAA\xAA\xAA", 4)))
        << "A's 0x85 block";
}

// Board A's update stops in the first slot; A is moved to the second, and a
// board given A's data whole takes the first. romvise on the first slot alone
// cannot see the second: the chip there holds A's firmware whole, which a
// board given the same data shows as well, so it asks whether the card is A
// rather than drop the record as finished. The true answer, no, keeps the
// record for A and updates the card; romvise on the second slot then
// finishes A from its kept record. A run that asks nothing refuses, the card
// and the record as they were.
TEST(RecordMatchRun, ARunOnOneSlotAsksBeforeItDropsARecordABoardGivenTheSameDataMayShow)
{
    for (const bool asksNothing : {false, true})
    {
        SCOPED_TRACE(asksNothing ? "romvise --auto" : "romvise, answered no");
        CProgramFolder folder;
        const std::vector<uint8_t> stoppedA = StopBoardABesideBoardC(folder);
        ASSERT_FALSE(::testing::Test::HasFailure());
        const std::vector<uint8_t> record = folder.ReadFile(kRecordName);
        PutCard(folder, 1, Card{stoppedA, nullptr});
        PutCard(folder, 0, CardOf(folder, "a.rom"));
        const std::vector<uint8_t> twin = folder.Chip(0);

        const ProgramResult first = folder.Romvise(
            std::string("--pcisegbus=0:1:0.0 ") + (asksNothing ? "--auto " : "") + "new.rom",
            "n\ny\n");
        EXPECT_FALSE(Contains(first.out, "nothing is left to finish")) << first.out;
        if (asksNothing)
        {
            EXPECT_EQ(first.exitCode, 2) << first.out << first.err;
            EXPECT_TRUE(Contains(first.err, "cannot be used: nothing on this display adapter tells "
                                            "whether it is the board of serial number SERIALAA"))
                << first.err;
            EXPECT_TRUE(folder.Chip(0) == twin);
            EXPECT_TRUE(folder.ReadFile(kRecordName) == record);
            continue;
        }
        EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
        EXPECT_TRUE(Contains(first.out, "Is this card the board of serial number SERIALAA (firmware "
                                        "84.04.1B.00.02), whose update did not finish in slot "
                                        "0:1:0.0? Press 'y' if it is, 'n' if it is another card"))
            << first.out;
        ASSERT_EQ(KeptRecordsIn(folder).size(), 1u) << first.out;

        const ProgramResult second = folder.Romvise("--pcisegbus=0:2:0.0 new.rom", "y\n");
        EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
        EXPECT_TRUE(KeptRecordsIn(folder).empty());
        EXPECT_TRUE(SlotChipHolds(folder.Chip(1), "SERIALAA"));
        EXPECT_TRUE(SlotChipHolds(folder.Chip(1), std::string("\xAA\xAA\xAA\xAA", 4)))
            << "A's 0x85 block";
    }
}

// Two boards alike but for their settings (which only set bits of each
// other's, as a cut erase leaves them), both stopped, then swapped: either
// record explains either card, so the run cannot tell which card is which
// record's board. It says so and asks in each slot, romvise on one slot
// too; the true answers (no, each card is the other slot's) refuse both
// cards as moved, each record kept where it is. Put back, the same question answered yes finishes each
// board with its own settings.
TEST(RecordMatchRun, TwinsStoppedAndSwappedAreAskedInEachSlot)
{
    CProgramFolder folder;
    const std::string makefirmware = std::string(MAKEFIRMWARE_PATH) +
                                     " --device-id 0800 --varnex-serial SERIALAA --board-block "
                                     "AAAAAAAA0BB0A4D0 --version 84041B00 ";
    ASSERT_EQ(folder.Run(makefirmware + "--board-settings 00112233 x.rom").exitCode, 0);
    ASSERT_EQ(folder.Run(makefirmware + "--board-settings 80912233 y.rom").exitCode, 0);
    ASSERT_EQ(folder.Run(std::string(MAKEFIRMWARE_PATH) +
                         " --device-id 0800 --board-settings 44444444 --varnex-serial " +
                         kSlotPackageSerial +
                         " --board-block C0DEC0DE0FACCAEE --version 84041C00 new.rom")
                  .exitCode,
              0);
    folder.MakeMachineWith("--gpu x.rom:0800 --gpu y.rom:0800");
    ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom")).exitCode, 0);
    for (size_t gpu : {0u, 1u})
    {
        StopGpuAt(folder, gpu, {{"stop_after_programs", 1}});
        ASSERT_EQ(folder.Romvise("--index=" + std::to_string(gpu) + " --auto new.rom").exitCode,
                  kStoppedExitCode);
        PowerBackOn(folder);
    }
    SwapCards(folder, 0, 1);
    const std::vector<uint8_t> first = folder.Chip(0);
    const std::vector<uint8_t> second = folder.Chip(1);

    // romvise on one slot meets no other card, but the other slot's record
    // stands for this card as well: a run that asks nothing refuses, and the
    // asking run names the other slot; its true answer (no) leaves the card
    // as another slot's, moved here.
    const ProgramResult unattended = folder.Romvise("--pcisegbus=0:1:0.0 --auto new.rom");
    EXPECT_EQ(unattended.exitCode, 2) << unattended.out << unattended.err;
    EXPECT_TRUE(Contains(unattended.err,
                         "cannot be used: nothing on this display adapter tells whether it is the "
                         "board of serial number SERIALAA (firmware 84.04.1B.00.02), whose update "
                         "did not finish in slot 0:1:0.0, and a run that asks nothing does not "
                         "decide it."))
        << unattended.err;
    const ProgramResult answeredNo = folder.Romvise("--pcisegbus=0:1:0.0 new.rom", "y\nn\n");
    EXPECT_EQ(answeredNo.exitCode, 2) << answeredNo.out << answeredNo.err;
    ExpectTexts(answeredNo.out,
                {"NOTE: The update records and cards of this slot and of the slot at 0:2:0.0 show "
                 "the same evidence: nothing on the EEPROMs tells which card is which record's "
                 "board."},
                {});
    EXPECT_TRUE(Contains(answeredNo.err, "its card was moved from there): put the card back in "
                                         "that slot and run the update there"))
        << answeredNo.err;
    EXPECT_TRUE(folder.Chip(0) == first && folder.Chip(1) == second) << "both cards as they were";
    EXPECT_TRUE(KeptRecordsIn(folder).empty());

    const ProgramResult refused = folder.Updater("-S", "n\nn\n");
    EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
    ExpectTexts(refused.out,
                {"NOTE: The update records and cards of this slot and of the slot at 0:2:0.0 show "
                 "the same evidence: nothing on the EEPROMs tells which card is which record's "
                 "board.",
                 "Is this card the board of serial number SERIALAA (firmware 84.04.1B.00.02), "
                 "whose update did not finish in slot 0:1:0.0?"},
                {});
    EXPECT_TRUE(folder.Chip(0) == first && folder.Chip(1) == second) << "both cards as they were";
    EXPECT_TRUE(KeptRecordsIn(folder).empty());

    SwapCards(folder, 0, 1);
    const ProgramResult finished = folder.Updater("-S", "y\ny\ny\ny\n");
    EXPECT_EQ(finished.exitCode, 0) << finished.out << finished.err;
    EXPECT_EQ(testkit::CountOf(finished.out, "Update successful."), 2u) << finished.out;
    const std::vector<std::vector<uint8_t>> settings = {{0x00, 0x11, 0x22, 0x33},
                                                        {0x80, 0x91, 0x22, 0x33}};
    for (size_t chip : {0u, 1u})
    {
        const std::vector<uint8_t> held = folder.Chip(chip);
        EXPECT_NE(std::search(held.begin(), held.end(), settings[chip].begin(), settings[chip].end()),
                  held.end())
            << "slot " << chip << "'s own settings";
    }
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf("update-0000-02-00.0.rec")));
}

// A stopped board's chip copied onto a card in a slot without a record (a
// card programmed from a dump of it): the record's stop explains both cards
// alike. No other slot's record stands for the record's own card, but
// romuvise meets both cards before it asks anything: a run that asks
// nothing refuses the record's slot, both cards as they were; one that asks
// says why in the record's slot and asks whether its card is the record's
// board, and the true answer (yes) finishes the update there.
TEST(RecordMatchRun, ARecordsStopThatExplainsACardElsewhereAsWellIsAskedInItsOwnSlot)
{
    CProgramFolder folder;
    MakeTwoBoardsGivenTheSameDataTheFirstStopped(folder);
    const std::vector<uint8_t> stopped = folder.Chip(0);
    PutCard(folder, 1, Card{stopped, nullptr});
    const std::vector<uint8_t> record = folder.ReadFile(kRecordName);

    ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom"), "--flags 0x20").exitCode, 0);
    const ProgramResult unattended = folder.Updater("-S");
    EXPECT_EQ(unattended.exitCode, 2) << unattended.out << unattended.err;
    EXPECT_TRUE(Contains(unattended.err,
                         "ERROR: The update record " + folder.PathOf(kRecordName) +
                             " cannot be used: nothing on this display adapter tells whether it "
                             "is the board of serial number SERIALAA (firmware 84.04.1B.00.02), "
                             "whose update did not finish in slot 0:1:0.0, and a run that asks "
                             "nothing does not decide it."))
        << unattended.err;
    EXPECT_TRUE(folder.Chip(0) == stopped && folder.Chip(1) == stopped)
        << "both cards as they were";
    EXPECT_TRUE(folder.ReadFile(kRecordName) == record);

    ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom")).exitCode, 0);
    const ProgramResult run = folder.Updater("-S", "y\ny\n");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out,
                         "Device Path: S:00,B:01,D:00,F:00\n\n"
                         "NOTE: The update records and cards of this slot and of the slot at "
                         "0:2:0.0 show the same evidence: nothing on the EEPROMs tells which card "
                         "is which record's board.\n"
                         "Is this card the board of serial number SERIALAA (firmware "
                         "84.04.1B.00.02), whose update did not finish in slot 0:1:0.0? Press 'y' "
                         "if it is, 'n' if it is another card (any other key to abort): \n"))
        << run.out;
    EXPECT_EQ(testkit::CountOf(run.out, "Update successful."), 1u) << run.out;
    EXPECT_TRUE(SlotChipHolds(folder.Chip(0), "SERIALAA") && HoldsSettingsA(folder.Chip(0)))
        << "the first slot's board, updated with its own data";
    EXPECT_TRUE(folder.Chip(1) == stopped) << "the copy as it was";
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
}

// Twins, boards given the same data: the first's update stopped, and a run
// finishing it waits at its question, holding the first slot. The first
// slot's record stands for the second twin's chip too (it holds that board's
// firmware whole), but the run in the first slot is writing the record's
// board: romvise on the second twin says so and writes nothing, rather than
// asking about an update that did not finish. Once that run has ended, the
// second twin is updated without a question.
TEST(RecordMatchRun, ATwinBesideAnotherRunsWriteOfItsTwinWaitsForThatRun)
{
    CProgramFolder folder;
    MakeTwoBoardsGivenTheSameDataTheFirstStopped(folder);
    const std::vector<uint8_t> twin = folder.Chip(1);

    CTerminalRun finishing(folder.PathOf(""), {ROMVISE_PATH, "--pcisegbus=0:1:0.0", "new.rom"});
    ASSERT_TRUE(finishing.Started());
    ASSERT_TRUE(finishing.WaitFor("Please press 'y' to continue: ")) << finishing.Shown();
    finishing.Type("y");
    ASSERT_TRUE(finishing.WaitFor("Press 'y' to confirm (any other key to abort): "))
        << finishing.Shown();
    const ProgramResult held = folder.Romvise("--pcisegbus=0:2:0.0 new.rom", "y\ny\n");
    EXPECT_EQ(held.exitCode, 2) << held.out << held.err;
    EXPECT_TRUE(Contains(held.err, "ERROR: The update record " + folder.PathOf(kRecordName) +
                                       " cannot be used: it stands for this card as well, and "
                                       "another run is updating the display adapter in its slot "
                                       "at 0:1:0.0 (it holds " +
                                       folder.PathOf("update-0000-01-00.0.lock") +
                                       "). Let that run finish, then run this again. The display "
                                       "adapter is not updated; the record is kept.\n"))
        << held.err;
    EXPECT_FALSE(Contains(held.out, "Is this card the board")) << held.out;
    EXPECT_TRUE(folder.Chip(1) == twin) << "the second twin as it was";

    finishing.Type("y");
    ASSERT_EQ(finishing.Finish(), 0) << finishing.Shown();
    const ProgramResult after = folder.Romvise("--pcisegbus=0:2:0.0 new.rom", "y\ny\n");
    EXPECT_EQ(after.exitCode, 0) << after.out << after.err;
    EXPECT_FALSE(Contains(after.out, "Is this card the board")) << after.out;
    for (size_t slot : {0u, 1u})
    {
        EXPECT_TRUE(SlotChipHolds(folder.Chip(slot), "SERIALAA") &&
                    HoldsSettingsA(folder.Chip(slot)))
            << "slot " << slot + 1 << " updated with the twins' own data";
    }
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
}

namespace
{
uint32_t LittleEndian32(const std::vector<uint8_t>& bytes, size_t at)
{
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) |
           (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

// A record of `format` around `payload`: the header of `record` up to the
// payload's length, the format changed, then the length, the SHA-256 of
// what follows the header, `id` (the record's ID, from the fifth format on)
// and the payload.
std::vector<uint8_t> SealedAs(const std::vector<uint8_t>& record, uint8_t format,
                              const std::vector<uint8_t>& payload,
                              const std::vector<uint8_t>& id = {})
{
    std::vector<uint8_t> sealed(record.begin(), record.begin() + 21);
    sealed[8] = format;
    for (int shift = 0; shift < 32; shift += 8)
    {
        sealed.push_back(static_cast<uint8_t>(payload.size() >> shift));
    }
    std::vector<uint8_t> covered = id;
    covered.insert(covered.end(), payload.begin(), payload.end());
    uint8_t digest[kSha256Size];
    Sha256(covered.data(), covered.size(), digest);
    sealed.insert(sealed.end(), digest, digest + kSha256Size);
    sealed.insert(sealed.end(), covered.begin(), covered.end());
    return sealed;
}

// The record in the fourth format, as the release before IDs wrote it: the
// header of 57 bytes with the format and the payload's hash, the payload
// that follows the current format's ID (its length at byte 21) without its
// sixth field (how far the write got, which the fourth format does not
// hold), and without the summaries that follow it.
std::vector<uint8_t> FourthFormatOf(const std::vector<uint8_t>& record)
{
    constexpr size_t kPayloadAt = 57 + 16;
    constexpr size_t kFourthFields = 20;
    constexpr size_t kFields = 24;
    const size_t payloadEnd = kPayloadAt + LittleEndian32(record, 21);
    std::vector<uint8_t> payload(record.begin() + kPayloadAt,
                                 record.begin() + kPayloadAt + kFourthFields);
    payload.insert(payload.end(), record.begin() + kPayloadAt + kFields,
                   record.begin() + static_cast<std::ptrdiff_t>(payloadEnd));
    return SealedAs(record, 4, payload);
}

// The record in the fifth format, as the release before the marks of how far
// a write got wrote it: the current format's ID kept, the payload without its
// sixth field.
std::vector<uint8_t> FifthFormatOf(const std::vector<uint8_t>& record)
{
    constexpr size_t kIdAt = 57;
    constexpr size_t kPayloadAt = kIdAt + 16;
    const std::vector<uint8_t> fourth = FourthFormatOf(record);
    return SealedAs(record, 5, {fourth.begin() + kIdAt, fourth.end()},
                    {record.begin() + kIdAt, record.begin() + kPayloadAt});
}

// The same record under another ID, as another run's record of the board
// would be: the ID (the 16 bytes after the header of 57) changed and the
// header's SHA-256 of everything after it made again, so that the record
// reads as whole.
std::vector<uint8_t> UnderAnotherId(const std::vector<uint8_t>& record)
{
    constexpr size_t kHashAt = 25;
    constexpr size_t kIdAt = 57;
    std::vector<uint8_t> other = record;
    other[kIdAt] ^= 0xFF;
    Sha256(other.data() + kIdAt, other.size() - kIdAt, other.data() + kHashAt);
    return other;
}

// Each line of `text` as a terminal shows it.
std::string OnTheTerminal(const std::string& text)
{
    std::string shown;
    for (const char c : text)
    {
        shown += c == '\n' ? "\r\n" : std::string(1, c);
    }
    return shown;
}
} // namespace

// A run acts on the slot's record only while it is the one the run read
// there: another run's record of the board that took its place while the run
// waited at its question is left as it is, byte for byte. Board A's update
// stops; then romuvise, which read the slot's record before its question,
// either meets another card in the slot (its 'y' would set A's record aside
// for A) or meets A back home (its 'y' would write the record it continues).
// The record is swapped for one under another ID at the question: the 'y'
// refuses, the card as it was and no record kept.
TEST(RecordMatchRun, ARecordThatTookTheSlotRecordsPlaceDuringTheQuestionIsLeftAsItIs)
{
    struct Case
    {
        const char* name;
        bool anotherCard;
        // The refusal, around the record's path.
        const char* refusedBefore;
        const char* refusedAfter;
        // What the run says of the half-written board's update it did not
        // go on with; empty for nothing.
        const char* note;
    };
    const Case cases[] = {
        {"another card in the slot: the set-aside", true, "Cannot set the update record ",
         " aside: it is not the record this run read there. The display adapter is not updated.",
         ""},
        {"board A home: the record's write", false, "Cannot write the update record ",
         ": it is not the record this run read there, which is left as it is. Nothing was "
         "written to the display adapter.",
         "NOTE: The last update of this display adapter did not finish, and this run did not "
         "write: its record stays, and romvise --pcisegbus=0:1:0.0 FILE finishes it, FILE being "
         "the firmware file this display adapter is to hold.\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CSlotRun run("0800", "--board-settings 00112233");
        run.Make(std::string(MAKEFIRMWARE_PATH) +
                 " --device-id 0800 --board-settings 80912233 --varnex-serial " + kSlotBoardSerial +
                 " --board-block DEADBEEF0BB0A4D0 --version 84041B00 b.rom");
        run.StopAt({{"stop_after_programs", 2}});
        ASSERT_EQ(run.Run("romuvise").exitCode, kStoppedExitCode);
        PowerBackOn(run.m_folder);
        std::vector<uint8_t> card = run.m_folder.Chip(0);
        if (c.anotherCard)
        {
            const size_t size = card.size();
            card = run.m_folder.ReadFile("b.rom");
            card.resize(size, 0xFF);
            run.m_folder.WriteFile("chip0.bin", card);
        }

        CTerminalRun update(run.m_folder.PathOf(""), {run.m_folder.PathOf("romuvise")});
        ASSERT_TRUE(update.Started());
        if (c.anotherCard)
        {
            ASSERT_TRUE(update.WaitFor("NOTE: This slot's update record is not this card's"))
                << update.Shown();
        }
        ASSERT_TRUE(update.WaitFor("Press 'y' to confirm ('s' to skip, 'a' to abort): "))
            << update.Shown();
        const std::vector<uint8_t> swapped = UnderAnotherId(run.m_folder.ReadFile(kRecordName));
        run.m_folder.WriteFile(kRecordName, swapped);
        update.Type("y");

        EXPECT_EQ(update.Finish(), 3) << update.Shown();
        EXPECT_TRUE(update.Shown().ends_with(OnTheTerminal(
            "\nI/O ERROR: " + std::string(c.refusedBefore) + run.m_folder.PathOf(kRecordName) +
            c.refusedAfter + "\n" + kSupportParagraph)))
            << update.Shown();
        if (*c.note)
        {
            EXPECT_TRUE(Contains(update.Shown(), OnTheTerminal(c.note))) << update.Shown();
        }
        EXPECT_FALSE(Contains(update.Shown(), "Update successful.")) << update.Shown();
        EXPECT_TRUE(run.m_folder.ReadFile(kRecordName) == swapped) << "the other record as it was";
        EXPECT_TRUE(KeptRecordsIn(run.m_folder).empty());
        EXPECT_TRUE(run.m_folder.Chip(0) == card) << "the card as it was";
    }
}

// Twins, boards given the same data, stopped alike in slots 1 and 2: their
// records hold one content. Both cards go to slots 3 and 4 and two other
// boards into slots 1 and 2. One romuvise run keeps each slot's record for
// its board under a name of its own; the meeting found both records standing
// for both twins alike, and that tie holds for the records kept: each twin is
// asked, and an 'n' offers it the other record. Both finish on the twins; a
// backup then finds nothing kept, and the twins home need nothing more.
// Every board ends with its own data.
TEST(RecordMatchRun, TwinsStoppedAlikeAndMovedKeepARecordEach)
{
    CProgramFolder folder;
    MakeBoardsOfOwnData(folder, {"a.rom", "b.rom", "c.rom"});
    folder.MakeMachineWith("--gpu a.rom:0800 --gpu a.rom:0800 --gpu b.rom:0800 --gpu c.rom:0800");
    ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom")).exitCode, 0);
    // The second twin's run asks whether its card is the first's board: no.
    for (const auto& [twin, keys] : {std::pair<size_t, const char*>{0, "y\ny\n"}, {1, "y\nn\ny\n"}})
    {
        StopGpuAt(folder, twin, {{"stop_after_programs", 3}});
        ASSERT_EQ(folder.Romvise("--index=" + std::to_string(twin) + " new.rom", keys).exitCode,
                  kStoppedExitCode);
        PowerBackOn(folder);
    }
    const std::vector<uint8_t> recordOne = folder.ReadFile(kRecordName);
    const std::vector<uint8_t> recordTwo = folder.ReadFile("update-0000-02-00.0.rec");
    // The twins to slots 3 and 4, boards B and C to slots 1 and 2.
    const Card first = TakeCard(folder, 0);
    const Card second = TakeCard(folder, 1);
    PutCard(folder, 0, TakeCard(folder, 2));
    PutCard(folder, 1, TakeCard(folder, 3));
    PutCard(folder, 2, first);
    PutCard(folder, 3, second);

    // Slots 1 and 2 confirmed; slot 3 answers 'n' to the first record it is
    // asked about and 'y' to the other; slot 4 'y' to the one left.
    const ProgramResult run = folder.Updater("-S", "y\ny\nn\ny\ny\ny\ny\n");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(testkit::CountOf(run.out, "Update successful."), 4u) << run.out;
    EXPECT_EQ(testkit::CountOf(run.out, "Is this card the board of serial number SERIALAA "
                                        "(firmware 84.04.1B.00.02), whose update did not finish "
                                        "in slot 0:"),
              3u)
        << run.out;
    ExpectTexts(run.out,
                {"NOTE: The update records and cards of this slot and of the slots at 0:1:0.0, "
                 "0:2:0.0, 0:4:0.0 show the same evidence: nothing on the EEPROMs tells which "
                 "card is which record's board.",
                 "NOTE: The update records and cards of this slot and of the slots at 0:1:0.0, "
                 "0:2:0.0, 0:3:0.0 show the same evidence: nothing on the EEPROMs tells which "
                 "card is which record's board."},
                {});
    std::set<std::string> keptNames;
    const std::string keptAs = "NOTE: This slot's update record is kept for its board as ";
    for (size_t at = run.out.find(keptAs); at != std::string::npos;
         at = run.out.find(keptAs, at + 1))
    {
        keptNames.insert(run.out.substr(at + keptAs.size(), run.out.find('\n', at) - at - keptAs.size()));
    }
    EXPECT_EQ(keptNames.size(), 2u) << "a kept name for each twin's record\n" << run.out;
    EXPECT_EQ(testkit::CountOf(run.out, "NOTE: This display adapter is the board of the update record"),
              2u)
        << run.out;
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf("update-0000-02-00.0.rec")));
    EXPECT_TRUE(KeptRecordsIn(folder).empty());
    EXPECT_TRUE(recordOne != recordTwo) << "twins' records are told apart by their IDs";

    const auto judge = [&](const std::vector<std::string>& serials)
    {
        const std::map<std::string, std::vector<uint8_t>> settings = {
            {kSlotBoardSerial, {0x00, 0x11, 0x22, 0x33}},
            {"SERIALBB", {0x55, 0x66, 0x77, 0x88}},
            {"SERIALCC", {0x99, 0xAA, 0xBB, 0x00}}};
        for (size_t slot = 0; slot < serials.size(); ++slot)
        {
            const std::vector<uint8_t> chip = folder.Chip(slot);
            const std::vector<uint8_t>& own = settings.at(serials[slot]);
            EXPECT_TRUE(SlotChipHolds(chip, serials[slot]) &&
                        std::search(chip.begin(), chip.end(), own.begin(), own.end()) != chip.end())
                << "slot " << slot + 1 << " keeps board " << serials[slot] << "'s data";
        }
    };
    judge({"SERIALBB", "SERIALCC", kSlotBoardSerial, kSlotBoardSerial});

    // The twins home, boards B and C out: nothing is left to finish.
    PutCard(folder, 0, TakeCard(folder, 2));
    PutCard(folder, 1, TakeCard(folder, 3));
    const ProgramResult home = folder.Updater("-S", "y\ny\ny\ny\n");
    EXPECT_EQ(home.exitCode, 0) << home.out << home.err;
    EXPECT_FALSE(Contains(home.out, "update record")) << home.out;
    judge({kSlotBoardSerial, kSlotBoardSerial});
}

// Twins stopped alike whose cards are away: boards B and C in their slots
// keep the twins' records, which share the board's serial. A backup saves
// each kept record's firmware in a file of its own, named after the record's
// ID, and saves them again when no card of their kind is in the machine.
TEST(RecordMatchRun, ABackupSavesEveryKeptRecordInAFileOfItsOwn)
{
    CProgramFolder folder;
    MakeBoardsOfOwnData(folder, {"a.rom", "b.rom", "c.rom"});
    folder.MakeMachineWith("--gpu a.rom:0800 --gpu a.rom:0800");
    ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom")).exitCode, 0);
    for (const auto& [twin, keys] : {std::pair<size_t, const char*>{0, "y\ny\n"}, {1, "y\nn\ny\n"}})
    {
        StopGpuAt(folder, twin, {{"stop_after_programs", 3}});
        ASSERT_EQ(folder.Romvise("--index=" + std::to_string(twin) + " new.rom", keys).exitCode,
                  kStoppedExitCode);
        PowerBackOn(folder);
    }
    const std::vector<uint8_t> twinFirmware = folder.ReadFile("a.rom");
    const auto startsWithTwin = [&](const std::vector<uint8_t>& file)
    {
        return file.size() > twinFirmware.size() &&
               std::equal(twinFirmware.begin(), twinFirmware.end(), file.begin());
    };
    for (const auto& [slot, board] : {std::pair<size_t, const char*>{0, "b.rom"}, {1, "c.rom"}})
    {
        std::vector<uint8_t> chip = folder.ReadFile(board);
        chip.resize(folder.Chip(slot).size(), 0xFF);
        folder.WriteFile("chip" + std::to_string(slot) + ".bin", chip);
    }
    const ProgramResult kept = folder.Updater("-S", "y\ny\n");
    ASSERT_EQ(kept.exitCode, 0) << kept.out << kept.err;
    const std::vector<std::string> keptNames = KeptRecordsIn(folder);
    ASSERT_EQ(keptNames.size(), 2u);

    // The files a backup saves the kept records in, each named after the
    // record's ID as its kept name carries it.
    const auto savedFiles = [&](const std::string& backupFolder)
    {
        std::vector<std::string> names;
        for (const std::string& keptName : keptNames)
        {
            names.push_back(backupFolder + "/board-serial-" + kSlotBoardSerial + "-" +
                            keptName.substr(5, keptName.size() - 9) + ".bkr");
        }
        return names;
    };
    const auto expectSaved = [&](const ProgramResult& backup, const std::string& backupFolder)
    {
        for (size_t at = 0; at < keptNames.size(); ++at)
        {
            const std::string saved = savedFiles(backupFolder)[at];
            EXPECT_TRUE(Contains(backup.out, "NOTE: The update record " +
                                                 folder.PathOf(keptNames[at]) +
                                                 " is kept for the board of serial number " +
                                                 kSlotBoardSerial + ": its firmware is saved in " +
                                                 saved + ", which a restore (-r) passes over.\n"))
                << backup.out;
            EXPECT_TRUE(startsWithTwin(folder.ReadFile(saved))) << saved;
        }
    };
    std::filesystem::create_directory(folder.PathOf("saved"));
    const ProgramResult backup = folder.Updater("-b saved", "y\ny\n");
    EXPECT_EQ(backup.exitCode, 0) << backup.out << backup.err;
    expectSaved(backup, "saved");

    // Saved again, the files are there with the very same bytes: left as
    // they are. A file of another's bytes under one of the names is left as
    // well, and the backup takes the next name.
    // The cards' own backups go; the kept boards' files stay.
    const auto removeCardsBackups = [&]
    {
        for (const char* name : {"saved/image000.bkr", "saved/image001.bkr"})
        {
            std::filesystem::remove(folder.PathOf(name));
        }
    };
    removeCardsBackups();
    const ProgramResult again = folder.Updater("-b saved", "y\ny\n");
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_EQ(testkit::CountOf(again.out, " is there already, and is left as it is.\n"), 2u)
        << again.out;
    const std::string taken = savedFiles("saved")[0];
    folder.WriteFile(taken, Bytes("another board's firmware"));
    removeCardsBackups();
    const ProgramResult besideAnother = folder.Updater("-b saved", "y\ny\n");
    EXPECT_EQ(besideAnother.exitCode, 0) << besideAnother.out << besideAnother.err;
    const std::string next = taken.substr(0, taken.size() - 4) + "-2.bkr";
    EXPECT_TRUE(Contains(besideAnother.out, ": " + taken +
                                                " holds something else and is left as it is; its "
                                                "firmware is saved in " +
                                                next + ", which a restore (-r) passes over.\n"))
        << besideAnother.out;
    EXPECT_TRUE(folder.ReadFile(taken) == Bytes("another board's firmware"));
    EXPECT_TRUE(startsWithTwin(folder.ReadFile(next)));

    // A machine without a card of the records' kind: they are saved all the
    // same.
    const ProgramResult made = folder.Run(std::string(MAKEFIRMWARE_PATH) +
                                          " --device-id 0610 --varnex-serial SERIALDD "
                                          "--board-block DDDDDDDD0BB0A4D0 --version 84041B00 d.rom");
    ASSERT_EQ(made.exitCode, 0) << made.err;
    folder.MakeMachineWith("--gpu d.rom:0610");
    // One of them as the release before IDs kept it: the fourth format, under
    // a kept name of 16 hex digits, which its backup's name carries.
    const std::string legacy = "kept-0123456789abcdef.rec";
    folder.WriteFile(legacy, FourthFormatOf(folder.ReadFile(keptNames[1])));
    std::filesystem::remove(folder.PathOf(keptNames[1]));
    std::filesystem::create_directory(folder.PathOf("elsewhere"));
    const ProgramResult noCard = folder.Updater("-b elsewhere", "y\n");
    EXPECT_FALSE(Contains(noCard.err, "ERROR")) << noCard.err;
    EXPECT_TRUE(Contains(noCard.out, "NOTE: The update record " + folder.PathOf(keptNames[0]) +
                                         " is kept for the board of serial number " +
                                         kSlotBoardSerial + ": its firmware is saved in " +
                                         savedFiles("elsewhere")[0]))
        << noCard.out;
    const std::string legacySaved =
        "elsewhere/board-serial-" + kSlotBoardSerial + "-0123456789abcdef.bkr";
    EXPECT_TRUE(Contains(noCard.out, "NOTE: The update record " + folder.PathOf(legacy) +
                                         " is kept for the board of serial number " +
                                         kSlotBoardSerial + ": its firmware is saved in " +
                                         legacySaved))
        << noCard.out;
    EXPECT_TRUE(startsWithTwin(folder.ReadFile(legacySaved)));
}


namespace
{
// The machine's next run kills itself with SIGKILL the count-th time it
// passes the point; RunOn takes the kill out again, the machine powered.
void KillNextRunAt(CProgramFolder& folder, const std::string& point, int count)
{
    const std::vector<uint8_t> text = folder.ReadFile("machine.json");
    nlohmann::json machine = nlohmann::json::parse(text.begin(), text.end());
    machine["kill"] = {{"at", point}, {"signal", "SIGKILL"}, {"count", count}};
    folder.UseMachine(machine);
}

void RunOn(CProgramFolder& folder)
{
    const std::vector<uint8_t> text = folder.ReadFile("machine.json");
    nlohmann::json machine = nlohmann::json::parse(text.begin(), text.end());
    machine.erase("kill");
    folder.UseMachine(machine);
}
} // namespace

// Board A's update stops in the first slot; board C's in the second is killed
// before its first erase, its record vouching C untouched. A and C swap
// slots. romvise on the second slot alone drops that slot's untouched record,
// and then meets the card as one without a record: A's chip holds the first
// slot's unfinished update, and the run refuses with the step that puts the
// card back, rather than read the half-written chip as a firmware of its
// own. romuvise, which meets the whole machine, keeps A's record for A while
// it updates C, and finishes A from it in the second slot.
TEST(RecordMatchRun, ADroppedUntouchedRecordLeavesTheCardMetWithTheOtherSlotsRecords)
{
    CProgramFolder folder;
    const std::vector<uint8_t> stoppedA = StopBoardABesideBoardC(folder);
    ASSERT_FALSE(::testing::Test::HasFailure());
    KillNextRunAt(folder, "after-record-rename", 1);
    ASSERT_NE(folder.Romvise("--index=1 --auto new.rom").exitCode, 0);
    RunOn(folder);
    ASSERT_TRUE(std::filesystem::exists(folder.PathOf("update-0000-02-00.0.rec")));
    const std::vector<uint8_t> recordOfA = folder.ReadFile(kRecordName);
    SwapCards(folder, 0, 1);

    const ProgramResult alone = folder.Romvise("--index=1 --auto new.rom");
    EXPECT_EQ(alone.exitCode, 2) << alone.out << alone.err;
    ExpectTexts(alone.out,
                {"NOTE: An earlier update of this display adapter was stopped before it changed "
                 "the firmware; nothing is left to finish."},
                {});
    EXPECT_TRUE(Contains(alone.err, "ERROR: The update record " + folder.PathOf(kRecordName) +
                                        " cannot be used: this display adapter's EEPROM holds "
                                        "that slot's unfinished update (its card was moved from "
                                        "there): put the card back in that slot and run the "
                                        "update there."))
        << alone.err;
    EXPECT_TRUE(folder.Chip(1) == stoppedA) << "A as its stop left it";
    EXPECT_TRUE(folder.ReadFile(kRecordName) == recordOfA);

    const ProgramResult whole = folder.Updater("", "y\ny\ny\n");
    EXPECT_EQ(whole.exitCode, 0) << whole.out << whole.err;
    EXPECT_TRUE(KeptRecordsIn(folder).empty());
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
    EXPECT_TRUE(SlotChipHolds(folder.Chip(0), "SERIALCC")) << "C keeps its serial";
    EXPECT_TRUE(SlotChipHolds(folder.Chip(1), "SERIALAA") &&
                SlotChipHolds(folder.Chip(1), std::string("\xAA\xAA\xAA\xAA", 4)))
        << "A finished with its own data";
}

// Two boards given the same data; the second's update is stopped before it
// changed the chip. The first card, in a slot without a record, holds that
// record's firmware whole, as the stopped board does: the first slot is asked
// too, before its record's own slot, and the true answers (no, then yes)
// update both, the stopped board with its record. A yes in the first slot
// refuses it with the step that puts the card back; a run that asks nothing
// refuses both slots, each card as it was.
TEST(RecordMatchRun, ABoardGivenTheSameDataInASlotWithoutARecordIsAskedToo)
{
    struct Case
    {
        const char* name;
        const char* flags;
        const char* keys;
        int exitCode;
        int updates;
    };
    const Case cases[] = {
        {"no, then yes", "", "n\ny\ny\ny\n", 0, 2},
        {"yes in the slot without a record", "", "y\n", 2, 0},
        {"a package that asks nothing", "--flags 0x20", "", 2, 0},
    };
    const std::string question =
        "Is this card the board of serial number SERIALAA (firmware 84.04.1B.00.02), whose update "
        "did not finish in slot 0:2:0.0? Press 'y' if it is, 'n' if it is another card (any other "
        "key to abort): ";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        MakeTwoBoardsGivenTheSameData(folder);
        KillNextRunAt(folder, "after-record-rename", 2);
        ASSERT_NE(folder.Romvise("--index=1 --auto new.rom").exitCode, 0);
        RunOn(folder);
        ASSERT_TRUE(std::filesystem::exists(folder.PathOf("update-0000-02-00.0.rec")));
        ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom"), c.flags).exitCode, 0);
        const std::vector<uint8_t> first = folder.Chip(0);
        const std::vector<uint8_t> second = folder.Chip(1);

        const ProgramResult run = folder.Updater("-S", c.keys);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_EQ(testkit::CountOf(run.out, "Update successful."), size_t(c.updates)) << run.out;
        if (c.updates == 0)
        {
            EXPECT_TRUE(folder.Chip(0) == first && folder.Chip(1) == second)
                << "both cards as they were";
            EXPECT_TRUE(std::filesystem::exists(folder.PathOf("update-0000-02-00.0.rec")));
            EXPECT_EQ(Contains(run.out, question), *c.flags == '\0') << run.out;
            continue;
        }
        EXPECT_EQ(testkit::CountOf(run.out, question), 2u) << run.out;
        EXPECT_FALSE(std::filesystem::exists(folder.PathOf("update-0000-02-00.0.rec")));
        EXPECT_TRUE(KeptRecordsIn(folder).empty());
        for (size_t chip : {0u, 1u})
        {
            EXPECT_TRUE(SlotChipHolds(folder.Chip(chip), "SERIALAA") &&
                        HoldsSettingsA(folder.Chip(chip)))
                << "slot " << chip << " keeps its board's data";
        }
    }
}

// A run killed right after it set a stopped board's record aside, before the
// record of its own write: the record is kept whole for its board, the card
// in the slot is as it was, and the next run updates that card as one
// without a record. A run killed while it takes the kept record into the
// slot of the board's returned card (after the kept file took the new
// record, or after that file became the slot's): the next run finishes the
// board from the one record left, with its own settings, and no record stays.
// The same with A's record in the format of the release before IDs.
TEST(RecordMatchRun, AKillAroundTheSetAsideAndTheFinishingOfAKeptRecordLosesNothing)
{
    for (const bool fourthFormat : {false, true})
    {
        SCOPED_TRACE(fourthFormat ? "A's record in the fourth format" : "A's record with its ID");
        CSlotRun run("0800", "--board-settings 00112233");
        run.Make(std::string(MAKEFIRMWARE_PATH) +
                 " --device-id 0800 --board-settings 80912233 --varnex-serial SERIALBB "
                 "--board-block 0B0B0B0B0BB0A4D0 --version 84041B00 b.rom");
        run.StopAt({{"stop_after_programs", 2}});
        ASSERT_EQ(run.Run("romuvise").exitCode, kStoppedExitCode);
        PowerBackOn(run.m_folder);
        const std::vector<uint8_t> boardA = run.m_folder.Chip(0);
        if (fourthFormat)
        {
            run.m_folder.WriteFile(kRecordName, FourthFormatOf(run.m_folder.ReadFile(kRecordName)));
        }
        const std::vector<uint8_t> record = run.m_folder.ReadFile(kRecordName);
        std::vector<uint8_t> cardB = run.m_folder.ReadFile("b.rom");
        cardB.resize(boardA.size(), 0xFF);
        run.m_folder.WriteFile("chip0.bin", cardB);

        KillNextRunAt(run.m_folder, "after-record-rename", 1);
        EXPECT_NE(run.Run("romuvise").exitCode, 0);
        RunOn(run.m_folder);
        EXPECT_FALSE(std::filesystem::exists(run.m_folder.PathOf(kRecordName)));
        ASSERT_EQ(KeptRecordsIn(run.m_folder).size(), 1u);
        EXPECT_TRUE(run.m_folder.ReadFile(KeptRecordsIn(run.m_folder)[0]) == record);
        EXPECT_TRUE(run.m_folder.Chip(0) == cardB) << "the card in the slot as it was";

        const ProgramResult cardUpdated = run.Run("romuvise");
        EXPECT_EQ(cardUpdated.exitCode, 0) << cardUpdated.out << cardUpdated.err;
        EXPECT_TRUE(SlotChipHolds(run.m_folder.Chip(0), "SERIALBB"));
        EXPECT_EQ(KeptRecordsIn(run.m_folder).size(), 1u) << "board A's record waits for it";

        const std::string keptFolder = run.m_folder.PathOf("kept-copy");
        std::filesystem::create_directory(keptFolder);
        std::filesystem::copy_file(run.m_folder.PathOf(KeptRecordsIn(run.m_folder)[0]),
                                   keptFolder + "/" + KeptRecordsIn(run.m_folder)[0]);
        for (const int renames : {1, 2})
        {
            SCOPED_TRACE(renames == 1 ? "the kept file holding the new record"
                                      : "the kept file renamed to the slot's record");
            // Each kill starts from the kept record and board A back home.
            for (const std::string& name : KeptRecordsIn(run.m_folder))
            {
                std::filesystem::remove(run.m_folder.PathOf(name));
            }
            std::filesystem::remove(run.m_folder.PathOf(kRecordName));
            for (const auto& entry : std::filesystem::directory_iterator(keptFolder))
            {
                std::filesystem::copy_file(entry.path(),
                                           run.m_folder.PathOf(entry.path().filename().string()));
            }
            run.m_folder.WriteFile("chip0.bin", boardA);
            KillNextRunAt(run.m_folder, "after-record-rename", renames);
            EXPECT_NE(run.Run("romuvise").exitCode, 0);
            RunOn(run.m_folder);
            EXPECT_EQ(KeptRecordsIn(run.m_folder).size() +
                          (std::filesystem::exists(run.m_folder.PathOf(kRecordName)) ? 1 : 0),
                      1u)
                << "one record stands for board A";

            const ProgramResult finished = run.Run("romuvise");
            EXPECT_EQ(finished.exitCode, 0) << finished.out << finished.err;
            const std::vector<uint8_t> chip = run.m_folder.Chip(0);
            EXPECT_TRUE(SlotChipHolds(chip, kSlotBoardSerial));
            EXPECT_TRUE(HoldsSettingsA(chip)) << "board A's own settings";
            EXPECT_FALSE(std::filesystem::exists(run.m_folder.PathOf(kRecordName)));
            EXPECT_TRUE(KeptRecordsIn(run.m_folder).empty());
        }
    }
}


// Board Y's run is killed right after it saved its record; Y goes to the
// shelf and board X takes its slot. X's run keeps Y's record for Y, and X's
// own update stops. Y home takes up its kept record, which its unchanged
// chip settles with nothing left to finish, and keeps X's record for X: the
// one record taken up is the one settled. X home is finished from its record.
// The same with Y's record in the formats of the releases before the marks
// (with its ID) and before IDs.
TEST(RecordMatchRun, AKeptRecordSettledInASlotHoldingAnotherBoardsRecordLeavesThatRecord)
{
    struct Format
    {
        const char* name;
        std::vector<uint8_t> (*of)(const std::vector<uint8_t>& record);
    };
    const Format formats[] = {
        {"Y's record in the current format", nullptr},
        {"Y's record in the fifth format", FifthFormatOf},
        {"Y's record in the fourth format", FourthFormatOf},
    };
    for (const Format& format : formats)
    {
        SCOPED_TRACE(format.name);
        CProgramFolder folder;
        MakeBoardsOfOwnData(folder, {"a.rom", "b.rom"});
        folder.MakeMachineWith("--gpu a.rom:0800");
        ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom")).exitCode, 0);
        KillNextRunAt(folder, "after-record-rename", 2);
        ASSERT_NE(folder.Updater("-S", "y\n").exitCode, 0);
        RunOn(folder);
        ASSERT_TRUE(std::filesystem::exists(folder.PathOf(kRecordName)));
        if (format.of)
        {
            folder.WriteFile(kRecordName, format.of(folder.ReadFile(kRecordName)));
        }
        const Card y = TakeCard(folder, 0);
        std::vector<uint8_t> x = folder.ReadFile("b.rom");
        x.resize(y.chip.size(), 0xFF);
        folder.WriteFile("chip0.bin", x);

        StopGpuAt(folder, 0, {{"stop_after_programs", 20}});
        ASSERT_EQ(folder.Updater("-S", "y\n").exitCode, kStoppedExitCode);
        PowerBackOn(folder);
        ASSERT_EQ(KeptRecordsIn(folder).size(), 1u) << "Y's record, kept for Y";
        const std::vector<uint8_t> xRecord = folder.ReadFile(kRecordName);
        const Card xHalf = TakeCard(folder, 0);

        // Y home: asked whether it is Y's record's board, it is.
        PutCard(folder, 0, y);
        const ProgramResult yHome = folder.Updater("-S", "y\ny\n");
        EXPECT_EQ(yHome.exitCode, 0) << yHome.out << yHome.err;
        // The notes agree: the kept record's update had not changed Y.
        ExpectTexts(yHome.out,
                    {"NOTE: This display adapter is the board of the update record " +
                         folder.PathOf("kept-"),
                     "kept for it since its update did not finish in the slot at 0:1:0.0: its "
                     "update had not changed this card's firmware.\n",
                     "nothing is left to finish.",
                     "NOTE: This slot's update record is kept for its board as " +
                         folder.PathOf("kept-"),
                     "Update successful."},
                    {"the update finishes it on this card"});
        EXPECT_TRUE(SlotChipHolds(folder.Chip(0), kSlotBoardSerial) && HoldsSettingsA(folder.Chip(0)))
            << "Y keeps its data";
        EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
        const std::vector<std::string> kept = KeptRecordsIn(folder);
        ASSERT_EQ(kept.size(), 1u) << "X's record, kept for X";
        EXPECT_TRUE(folder.ReadFile(kept[0]) == xRecord) << "byte for byte";

        // X home: its record finishes it with its own data.
        PutCard(folder, 0, xHalf);
        const ProgramResult xHome = folder.Updater("-S", "y\n");
        EXPECT_EQ(xHome.exitCode, 0) << xHome.out << xHome.err;
        const std::vector<uint8_t> settingsB = {0x55, 0x66, 0x77, 0x88};
        const std::vector<uint8_t> chip = folder.Chip(0);
        EXPECT_TRUE(SlotChipHolds(chip, "SERIALBB") &&
                    std::search(chip.begin(), chip.end(), settingsB.begin(), settingsB.end()) !=
                        chip.end())
            << "X keeps its data\n" << xHome.out;
        EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
        EXPECT_TRUE(KeptRecordsIn(folder).empty());
    }
}

// A write killed after its read-back compared equal, before its record was
// removed: the chip in the record's own slot holds the write's target whole,
// on a machine of one adapter. The record's mark says so, and a package that
// asks nothing drops it with nothing left to finish. A record of an earlier
// release carries no mark, and a chip holding the target whole is what a
// board given the same data and updated elsewhere holds too: that package
// refuses, the chip and the record as they were.
TEST(RecordMatchRun, OnlyAMarkedRecordVouchesForAChipHoldingItsTarget)
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> (*of)(const std::vector<uint8_t>& record);
        int exitCode;
        const char* said;
    };
    constexpr const char* kUndecided =
        " cannot be used: nothing on this display adapter tells whether it is the board of serial "
        "number SERIALAA (firmware 84.04.1B.00.02), whose update did not finish in slot 0:1:0.0, "
        "and a run that asks nothing does not decide it. The update of this display adapter alone "
        "(romvise --pcisegbus=0:1:0.0 FILE) asks first. The display adapter is not updated; the "
        "record is kept.\n";
    const Case cases[] = {
        {"the current format", nullptr, 0,
         "NOTE: An earlier update of this display adapter was stopped after its firmware was "
         "written and read back whole; nothing is left to finish.\n"},
        {"the fifth format", FifthFormatOf, 2, kUndecided},
        {"the fourth format", FourthFormatOf, 2, kUndecided},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CSlotRun run("0800", "--board-settings 00112233");
        KillNextRunAt(run.m_folder, "before-record-unlink", 1);
        ASSERT_NE(run.Run("romuvise").exitCode, 0);
        RunOn(run.m_folder);
        if (c.of)
        {
            run.m_folder.WriteFile(kRecordName, c.of(run.m_folder.ReadFile(kRecordName)));
        }
        const std::vector<uint8_t> record = run.m_folder.ReadFile(kRecordName);
        const std::vector<uint8_t> chip = run.m_folder.Chip(0);
        ASSERT_EQ(run.m_folder.Stamp(run.m_folder.ReadFile("new.rom"), "--flags 0x20").exitCode, 0);

        const ProgramResult again = run.m_folder.Updater("", "");
        EXPECT_EQ(again.exitCode, c.exitCode) << again.out << again.err;
        if (c.exitCode != 0)
        {
            EXPECT_TRUE(Contains(again.err, "ERROR: The update record " +
                                                run.m_folder.PathOf(kRecordName) + c.said))
                << again.err;
            EXPECT_TRUE(run.m_folder.Chip(0) == chip) << "the chip as it was";
            EXPECT_TRUE(run.m_folder.ReadFile(kRecordName) == record) << "the record kept";
            continue;
        }
        EXPECT_TRUE(Contains(again.out, c.said)) << again.out;
        EXPECT_TRUE(SlotChipHolds(run.m_folder.Chip(0), kSlotBoardSerial));
        EXPECT_TRUE(HoldsSettingsA(run.m_folder.Chip(0))) << "board A's own settings";
        EXPECT_FALSE(std::filesystem::exists(run.m_folder.PathOf(kRecordName)));
    }
}

// A kind-6 card's update is killed before its first erase, or after its
// read-back compared equal, before its record went; a kind-7 card then takes
// the slot. The record's marks vouch that it holds nothing to finish on any
// board, so the kind-7 card's run, attended or not, removes it with a note
// rather than keep it for a board that needs nothing of it, and updates the
// card with its own data; a backup before it saves the card's firmware as it
// is and names the record.
TEST(RecordMatchRun, AnotherKindsRecordThatHoldsNothingToFinishIsRemoved)
{
    struct Case
    {
        const char* kill;
        const char* flags;
        const char* why;
    };
    const Case cases[] = {
        {"after-record-rename:SIGKILL:1", "0x0",
         "stopped before it changed that adapter's firmware"},
        {"before-record-unlink:SIGKILL:1", "0x20",
         "wrote that adapter's firmware and read it back whole"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.kill) + ", flags " + c.flags);
        CProgramFolder folder;
        const std::string makefirmware = std::string(MAKEFIRMWARE_PATH) + " --version ";
        for (const char* made : {"84041B00 --device-id 0610 --varnex-serial SERIALAA a.rom",
                                 "84041B00 --device-id 0700 --varnex-serial SERIALBB b.rom",
                                 "84041C00 --device-id 0610 --varnex-serial PACKAGE9 new6.rom",
                                 "84041C00 --device-id 0700 --varnex-serial PACKAGE9 new7.rom"})
        {
            ASSERT_EQ(folder.Run(makefirmware + made).exitCode, 0) << made;
        }
        ASSERT_EQ(folder.Run(std::string(MAKEFIRMWARE_PATH) +
                             " --pack new6.rom:0-F --pack new7.rom:0-F pack.krr")
                      .exitCode,
                  0);
        folder.MakeMachineWith(std::string("--gpu a.rom:0610 --kill-at ") + c.kill);
        ASSERT_EQ(folder.Stamp(folder.ReadFile("pack.krr"), std::string("--flags ") + c.flags)
                      .exitCode,
                  0);
        ASSERT_NE(folder.Updater("", "y\n").exitCode, 0);
        ASSERT_TRUE(std::filesystem::exists(folder.PathOf(kRecordName)));
        // The kind-7 card into the slot: a machine made beside the folder's,
        // whose making would clear the folder's records, takes its place.
        const ProgramResult other =
            folder.Run("sh -c 'mkdir other && cd other && " + std::string(MAKEMACHINE_PATH) +
                       " --gpu ../b.rom:0700 . && cp machine.json chip0.bin ..'");
        ASSERT_EQ(other.exitCode, 0) << other.err;

        // A backup reads the card as it is, names the record and keeps it.
        std::filesystem::create_directory(folder.PathOf("saved"));
        const ProgramResult backup = folder.Updater("-b saved", "y\n");
        EXPECT_EQ(backup.exitCode, 0) << backup.out << backup.err;
        EXPECT_TRUE(Contains(backup.out + backup.err,
                             "NOTE: The update record " + folder.PathOf(kRecordName) +
                                 " belongs to another kind of adapter and holds nothing to "
                                 "finish; the next update removes it.\n"))
            << backup.out << backup.err;
        EXPECT_TRUE(std::filesystem::exists(folder.PathOf(kRecordName)));

        const ProgramResult run = folder.Updater("", "y\n");
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_TRUE(Contains(run.out, "NOTE: The update record " + folder.PathOf(kRecordName) +
                                          ", of the adapter of another kind that stood in this "
                                          "slot, holds nothing to finish: its update " +
                                          c.why + ". The record is removed.\n"))
            << run.out;
        EXPECT_TRUE(Contains(run.out, "Update successful.")) << run.out;
        EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
        EXPECT_TRUE(KeptRecordsIn(folder).empty());
        EXPECT_TRUE(SlotChipHolds(folder.Chip(0), "SERIALBB")) << "the card's own serial";
    }
}

namespace
{
// The record with its mark of how far the write got set to `mark` (1: begun,
// 3: read back whole), sealed again, as a run of an earlier release kept a
// record of a write that never changed its board, or that read back whole.
std::vector<uint8_t> MarkedAs(std::vector<uint8_t> record, uint8_t mark)
{
    constexpr size_t kHashAt = 25;
    constexpr size_t kIdAt = 57;
    constexpr size_t kMarkAt = kIdAt + 16 + 20;
    record.at(kMarkAt) = mark;
    Sha256(record.data() + kIdAt, record.size() - kIdAt, record.data() + kHashAt);
    return record;
}
} // namespace

// A record kept for its board whose mark says it holds nothing to finish
// (its write never changed the board, or read back whole; an earlier release
// kept such records when a card of another kind took the slot): a backup
// names it and saves nothing for it, and keeps it; the next update, attended
// or not, removes it with a note and updates the card in the slot.
TEST(RecordMatchRun, AKeptRecordThatHoldsNothingToFinishIsNamedByABackupAndRemovedByAnUpdate)
{
    struct Case
    {
        uint8_t mark;
        const char* flags;
        const char* why;
    };
    const Case cases[] = {
        {1, "0x0", "its update stopped before it changed that board's firmware"},
        {3, "0x20", "its update wrote that board's firmware and read it back whole"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("mark " + std::to_string(c.mark));
        CSlotRun run("0800", "--board-settings 00112233");
        KeepARecordOfAStopThatChangedNothing(run);
        ASSERT_FALSE(::testing::Test::HasFailure());
        const std::string kept = KeptRecordsIn(run.m_folder).at(0);
        run.m_folder.WriteFile(kept, MarkedAs(run.m_folder.ReadFile(kept), c.mark));
        ASSERT_EQ(run.m_folder.Stamp(run.m_folder.ReadFile("new.rom"), std::string("--flags ") +
                                                                           c.flags)
                      .exitCode,
                  0);

        std::filesystem::create_directory(run.m_folder.PathOf("saved"));
        const ProgramResult backup = run.m_folder.Updater("-b saved", "y\n");
        EXPECT_EQ(backup.exitCode, 0) << backup.out << backup.err;
        EXPECT_TRUE(Contains(backup.out, "NOTE: The update record " + run.m_folder.PathOf(kept) +
                                             " is kept for its board, but it holds nothing to "
                                             "finish: nothing is saved for it, and the next "
                                             "update removes it.\n"))
            << backup.out;
        EXPECT_EQ(KeptRecordsIn(run.m_folder), std::vector<std::string>{kept});

        const ProgramResult update = run.m_folder.Updater("", "y\n");
        EXPECT_EQ(update.exitCode, 0) << update.out << update.err;
        EXPECT_TRUE(Contains(update.out, "NOTE: The update record " + run.m_folder.PathOf(kept) +
                                             ", kept for its board, holds nothing to finish: " +
                                             c.why + ". The record is removed.\n"))
            << update.out;
        EXPECT_TRUE(Contains(update.out, "Update successful.")) << update.out;
        EXPECT_TRUE(KeptRecordsIn(run.m_folder).empty());
        EXPECT_TRUE(SlotChipHolds(run.m_folder.Chip(0), kSlotBoardSerial) &&
                    HoldsSettingsA(run.m_folder.Chip(0)))
            << "board A keeps its data";
    }
}

// Whatever has the name a set-aside would take (the record's ID) is left as
// it is, whatever it is: the record is kept under another name, the card in
// the slot is updated, and nothing is removed. A backup then names a kept
// record that cannot be read, with why, and saves nothing for it.
TEST(RecordMatchRun, ASetAsideLeavesWhatHasTheKeptNameAsItIs)
{
    struct Case
    {
        const char* name;
        std::function<void(const CProgramFolder& folder, const std::string& at)> plant;
    };
    const Case cases[] = {
        {"junk", [](const CProgramFolder& folder, const std::string& at)
         { folder.WriteFile(at, Bytes("junk")); }},
        {"a cut copy of the record",
         [](const CProgramFolder& folder, const std::string& at)
         {
             std::vector<uint8_t> cut = folder.ReadFile(kRecordName);
             cut.resize(100);
             folder.WriteFile(at, cut);
         }},
        {"a folder", [](const CProgramFolder& folder, const std::string& at)
         { std::filesystem::create_directory(folder.PathOf(at)); }},
        {"a FIFO", [](const CProgramFolder& folder, const std::string& at)
         { ASSERT_EQ(::mkfifo(folder.PathOf(at).c_str(), 0600), 0); }},
        {"a link", [](const CProgramFolder& folder, const std::string& at)
         { std::filesystem::create_symlink(folder.PathOf("b.rom"), folder.PathOf(at)); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        MakeBoardsOfOwnData(folder, {"a.rom", "b.rom"});
        folder.MakeMachineWith("--gpu a.rom:0800");
        ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom")).exitCode, 0);
        KillNextRunAt(folder, "after-record-rename", 2);
        ASSERT_NE(folder.Updater("-S", "y\n").exitCode, 0);
        RunOn(folder);
        const std::vector<uint8_t> record = folder.ReadFile(kRecordName);
        const std::string taken = KeptNameOfRecord(record);
        c.plant(folder, taken);
        const std::filesystem::file_type planted =
            std::filesystem::symlink_status(folder.PathOf(taken)).type();
        std::vector<uint8_t> boardB = folder.ReadFile("b.rom");
        boardB.resize(folder.Chip(0).size(), 0xFF);
        folder.WriteFile("chip0.bin", boardB);

        const ProgramResult run = folder.Updater("-S", "y\n");
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_TRUE(Contains(run.out, "Update successful.")) << run.out;
        EXPECT_FALSE(Contains(run.out, taken)) << run.out;
        EXPECT_EQ(std::filesystem::symlink_status(folder.PathOf(taken)).type(), planted);
        std::vector<std::string> kept = KeptRecordsIn(folder);
        std::erase(kept, taken);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(folder.ReadFile(kept[0]) == record) << "the record, byte for byte";
        if (std::string(c.name) == "junk")
        {
            std::filesystem::create_directory(folder.PathOf("saved"));
            const ProgramResult backup = folder.Updater("-b saved", "y\n");
            EXPECT_EQ(backup.exitCode, 0) << backup.out << backup.err;
            EXPECT_TRUE(Contains(backup.out, "NOTE: The update record " + folder.PathOf(taken) +
                                                 " is kept for its board, but it cannot be read "
                                                 "(it is truncated): nothing is saved for it.\n"))
                << backup.out;
            EXPECT_TRUE(Contains(backup.out, "NOTE: The update record " + folder.PathOf(kept[0]) +
                                                 " is kept for the board of serial number " +
                                                 kSlotBoardSerial + ": its firmware is saved in "))
                << backup.out;
        }
    }
}

namespace
{
// The record an earlier release would have written for the same stop: the
// first format, whose payload is the content before alone (it names no
// target). Made from the current format's record (README: the header of 57
// bytes, the record's ID of 16, then the kind and the lengths of the content
// before, the target, the board's content and the ECID hash, then the
// contents).
std::vector<uint8_t> FirstFormatOf(const std::vector<uint8_t>& record)
{
    constexpr size_t kPayloadAt = 57 + 16;
    constexpr size_t kBeforeAt = kPayloadAt + 24;
    const uint32_t beforeLength = LittleEndian32(record, kPayloadAt + 4);
    const std::vector<uint8_t> before(record.begin() + kBeforeAt,
                                      record.begin() + kBeforeAt + beforeLength);
    return SealedAs(record, 1, before);
}
} // namespace

// A record an earlier release wrote names no target, so only the board's data
// (and the user) tell whether a chip its stop left is that board's. A stop at
// the first program leaves the board's data on the chip, as a board given the
// same data at any firmware shows them; a stop after the erases leaves none
// of them, as any card's chip may. Either way romuvise asks whether the card
// is the board, and its yes finishes the update with the board's serial and
// settings from the record; a package that asks nothing refuses, the chip
// and the record as they were.
TEST(RecordMatchRun, AFirstFormatRecordIsFinishedOnTheBoardsDataOrTheUsersWord)
{
    struct Case
    {
        const char* name;
        nlohmann::json stop;
        const char* flags;
        const char* keys;
        int exitCode;
    };
    const Case cases[] = {
        {"a stop at the first program, answered yes", {{"stop_after_programs", 1}}, "", "y\ny\n",
         0},
        {"a stop at the first program, a package that asks nothing", {{"stop_after_programs", 1}},
         "--flags 0x20", "", 2},
        {"a stop after the erases, answered yes", {{"stop_after_erases", 3}}, "", "y\ny\n", 0},
        {"a stop after the erases, a package that asks nothing", {{"stop_after_erases", 3}},
         "--flags 0x20", "", 2},
    };
    const std::string question =
        "Is this card the board of serial number " + kSlotBoardSerial +
        " (firmware 84.04.1B.00.02), whose update did not finish in slot 0:1:0.0? Press 'y' if it "
        "is, 'n' if it is another card (any other key to abort): ";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CSlotRun run("0800", "--board-settings 00112233");
        run.StopAt(c.stop);
        ASSERT_EQ(run.Run("romuvise").exitCode, kStoppedExitCode);
        PowerBackOn(run.m_folder);
        const std::vector<uint8_t> stopped = run.m_folder.Chip(0);
        const std::vector<uint8_t> record = FirstFormatOf(run.m_folder.ReadFile(kRecordName));
        run.m_folder.WriteFile(kRecordName, record);
        // The write erases three blocks; their stop leaves none of the
        // board's data on the chip.
        const bool erased = c.stop.contains("stop_after_erases");
        EXPECT_EQ(SlotChipHolds(stopped, kSlotBoardSerial), !erased) << "the chip the stop left";

        ASSERT_EQ(run.m_folder.Stamp(run.m_folder.ReadFile("new.rom"), c.flags).exitCode, 0);
        const ProgramResult finished = run.m_folder.Updater("", c.keys);
        EXPECT_EQ(finished.exitCode, c.exitCode) << finished.out << finished.err;
        EXPECT_EQ(Contains(finished.out, question), c.exitCode == 0) << finished.out;
        const std::vector<uint8_t> chip = run.m_folder.Chip(0);
        if (c.exitCode != 0)
        {
            EXPECT_TRUE(Contains(finished.err,
                                 "cannot be used: nothing on this display adapter tells whether it "
                                 "is the board of serial number " +
                                     kSlotBoardSerial))
                << finished.err;
            EXPECT_TRUE(chip == stopped) << "the chip as the stop left it";
            EXPECT_TRUE(run.m_folder.ReadFile(kRecordName) == record);
            continue;
        }
        EXPECT_TRUE(SlotChipHolds(chip, kSlotBoardSerial)) << "the board's serial from the record";
        EXPECT_TRUE(HoldsSettingsA(chip)) << "the board's own settings";
        EXPECT_FALSE(SlotChipHolds(chip, kSlotPackageSerial));
        EXPECT_FALSE(std::filesystem::exists(run.m_folder.PathOf(kRecordName)));
    }
}

// A card stopped under a record an earlier release wrote (no target, no
// ECID) and then swapped with another board's: the other board's data speak
// against the record, so the slot's record is kept for its board and the
// other board is written as one without a record. The stopped board shows
// the record's board data in its new slot, as a board given the same data
// would (no bits of a write without a target weigh): asked, its yes finishes
// it there with its own serial, settings and 0x85 block. Neither card takes
// the other's data.
TEST(RecordMatchRun, AFirstFormatRecordsCardMovedToAnotherSlotIsFinishedThere)
{
    CProgramFolder folder;
    MakeBoardsOfOwnData(folder, {"a.rom", "b.rom"});
    folder.MakeMachineWith("--gpu a.rom:0800 --gpu b.rom:0800");
    ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom")).exitCode, 0);
    StopGpuAt(folder, 0, {{"stop_after_programs", 1}});
    ASSERT_EQ(folder.Romvise("--index=0 --auto new.rom").exitCode, kStoppedExitCode);
    PowerBackOn(folder);
    folder.WriteFile(kRecordName, FirstFormatOf(folder.ReadFile(kRecordName)));
    SwapCards(folder, 0, 1);

    const ProgramResult run = folder.Updater("-S", "y\ny\ny\n");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(testkit::CountOf(run.out, "Update successful."), 2u) << run.out;
    EXPECT_TRUE(Contains(run.out, "Adapter: Korvan Avrel2 800    Device Path: S:00,B:02,D:00,F:00\n\n"
                                  "Is this card the board of serial number " +
                                      kSlotBoardSerial +
                                      " (firmware 84.04.1B.00.02), whose update did not finish in "
                                      "slot 0:1:0.0?"))
        << run.out;
    const std::vector<uint8_t> boardA = folder.Chip(1);
    const std::vector<uint8_t> boardB = folder.Chip(0);
    EXPECT_TRUE(SlotChipHolds(boardA, kSlotBoardSerial) && HoldsSettingsA(boardA) &&
                SlotChipHolds(boardA, "\xDE\xAD\xBE\xEF"))
        << "board A's serial, settings and 0x85 block, in its new slot";
    EXPECT_TRUE(SlotChipHolds(boardB, "SERIALBB") && !SlotChipHolds(boardB, kSlotBoardSerial) &&
                !HoldsSettingsA(boardB))
        << "board B keeps its own data";
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
    EXPECT_TRUE(KeptRecordsIn(folder).empty());
}

// A secure board (kind 9) stopped under a record an earlier release wrote
// (no target, no ECID), its signed image on the chip before its Varnex store,
// so the chip shows none of the board's data; then swapped with another
// board. The other board's data keep the slot's record for its board; the
// stopped card, in a slot without a record, shows nothing that ties it to
// the kept record, nor anything against it: asked, its yes finishes it with
// its own serial and 0x85 block. A package that asks nothing sets no record
// aside and writes neither card.
TEST(RecordMatchRun, ASecureCardStoppedUnderAFirstFormatRecordIsAskedInAnotherSlot)
{
    for (const bool asksNothing : {false, true})
    {
        SCOPED_TRACE(asksNothing ? "a package that asks nothing" : "answered yes");
        CProgramFolder folder;
        const std::string makefirmware =
            std::string(MAKEFIRMWARE_PATH) + " --device-id 0900 --sign keys ";
        for (const char* command :
             {"--board-block C0DEC0DE0FACCAEE --varnex-serial PACKAGE9 --version 84041C00 new.rom",
              "--board-block AAAAAAAA0BB0A4D0 --varnex-serial SERIALAA --version 84041B00 a.rom",
              "--board-block BBBBBBBB0BB0A4D0 --varnex-serial SERIALBB --version 84041B00 b.rom"})
        {
            ASSERT_EQ(folder.Run(makefirmware + command).exitCode, 0) << command;
        }
        folder.MakeMachineWith("--gpu a.rom:0900 --gpu b.rom:0900 --root-certificate keys");
        ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom"), asksNothing ? "--flags 0x20" : "")
                      .exitCode,
                  0);
        // Past the microcontroller's whole-part erase, short of the store.
        StopGpuAt(folder, 0, {{"stop_after_programs", 100}});
        ASSERT_EQ(folder.Romvise("--index=0 --auto new.rom").exitCode, kStoppedExitCode);
        PowerBackOn(folder);
        folder.WriteFile(kRecordName, FirstFormatOf(folder.ReadFile(kRecordName)));
        const std::vector<uint8_t> left = folder.Chip(0);
        ASSERT_FALSE(SlotChipHolds(left, kSlotBoardSerial) ||
                     SlotChipHolds(left, "\xAA\xAA\xAA\xAA\x0B\xB0\xA4\xD0"))
            << "no board data shown";
        ASSERT_TRUE(std::any_of(left.begin(), left.end(), [](uint8_t b) { return b != 0xFF; }))
            << "the chip is not erased whole";
        SwapCards(folder, 0, 1);
        const std::vector<uint8_t> stopped = folder.Chip(1);

        const ProgramResult run = folder.Updater("-S", "y\ny\ny\ny\n");
        const std::vector<uint8_t> boardA = folder.Chip(1);
        EXPECT_TRUE(SlotChipHolds(folder.Chip(0), "SERIALBB")) << "board B keeps its own data";
        if (asksNothing)
        {
            EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
            EXPECT_TRUE(boardA == stopped) << "the stopped card as it was";
            EXPECT_TRUE(std::filesystem::exists(folder.PathOf(kRecordName))) << "the record kept";
            continue;
        }
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_TRUE(Contains(run.out, "Is this card the board of serial number " +
                                          kSlotBoardSerial +
                                          " (firmware 84.04.1B.00.02), whose update did not "
                                          "finish in slot 0:1:0.0?"))
            << run.out;
        EXPECT_TRUE(SlotChipHolds(boardA, kSlotBoardSerial) &&
                    SlotChipHolds(boardA, "\xAA\xAA\xAA\xAA\x0B\xB0\xA4\xD0"))
            << "board A's serial and 0x85 block, in its new slot";
        EXPECT_FALSE(SlotChipHolds(boardA, kSlotPackageSerial));
        EXPECT_TRUE(KeptRecordsIn(folder).empty());
    }
}

// A stopped update's record that someone gave a second name (a hard link) is
// refused, since whoever holds that name holds the record's file: the
// refusal names the other file and the step that removes it, and once it is
// gone the next run finishes the update from the record.
TEST(RecordMatchRun, ARecordWithASecondNameNamesItAndTheStepThatRemovesIt)
{
    CProgramFolder folder;
    folder.MakeMachine({MakeFirmware(kOld)});
    ASSERT_EQ(folder.Stamp(MakeFirmware(kNewer)).exitCode, 0);
    StopGpuAt(folder, 0, {{"stop_after_programs", 2}});
    ASSERT_EQ(folder.Updater("", "y\n").exitCode, kStoppedExitCode);
    PowerBackOn(folder);
    std::filesystem::create_hard_link(folder.PathOf(kRecordName), folder.PathOf("copy of it.rec"));

    const ProgramResult refused = folder.Updater("", "y\n");

    EXPECT_NE(refused.exitCode, 0);
    EXPECT_TRUE(Contains(refused.err, "ERROR: The update record " + folder.PathOf(kRecordName) +
                                          " cannot be used: it has another name too, " +
                                          folder.PathOf("copy of it.rec") +
                                          ". Remove that other name (rm -- '" +
                                          folder.PathOf("copy of it.rec") +
                                          "'), then run this again. The display adapter is not "
                                          "updated; the record is kept.\n"))
        << refused.err;

    std::filesystem::remove(folder.PathOf("copy of it.rec"));
    const ProgramResult finished = folder.Updater("", "y\n");
    EXPECT_EQ(finished.exitCode, 0) << finished.out << finished.err;
    EXPECT_TRUE(ChipHolds(folder.Chip(0), MakeFirmware(kNewer)));
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
}

// Board A's update stops in slot 1 and its record is kept for it (card C,
// put in that slot, is updated); board B's update stops in slot 2; A and B
// are then swapped. romvise --auto on slot 2 meets B's record over A's chip
// and A's kept record, which A's stop explains: a run that asks nothing
// sets no record aside, so it is refused, and its step names the run that
// asks, keeps B's record for B and finishes A's kept record on A. Followed,
// it does both: no note promises a finish the refusal then withholds.
TEST(RecordMatchRun, AKeptRecordsCardUnderAnotherBoardsRecordIsFinishedByTheRunTheRefusalNames)
{
    CProgramFolder folder;
    MakeBoardsOfOwnData(folder, {"a.rom", "b.rom", "c.rom"});
    folder.MakeMachineWith("--gpu a.rom:0800 --gpu b.rom:0800 --gpu c.rom:0800");
    for (const size_t gpu : {size_t{0}, size_t{1}})
    {
        StopGpuAt(folder, gpu, {{"stop_after_programs", 1}});
        ASSERT_EQ(folder.Romvise("--pcisegbus=0:" + std::to_string(gpu + 1) + ":0.0 --auto new.rom")
                      .exitCode,
                  kStoppedExitCode);
        PowerBackOn(folder);
    }
    SwapCards(folder, 0, 2);
    const ProgramResult keptA = folder.Romvise("--pcisegbus=0:1:0.0 new.rom", "y\ny\n");
    ASSERT_EQ(keptA.exitCode, 0) << keptA.out << keptA.err;
    ASSERT_EQ(KeptRecordsIn(folder).size(), 1u);
    const std::string keptOfA = folder.PathOf(KeptRecordsIn(folder)[0]);
    SwapCards(folder, 1, 2);
    const std::vector<uint8_t> stoppedA = folder.Chip(1);

    const ProgramResult refused = folder.Romvise("--pcisegbus=0:2:0.0 --auto new.rom");
    EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
    EXPECT_FALSE(Contains(refused.out + refused.err, "the update finishes it on this card"))
        << refused.out << refused.err;
    EXPECT_TRUE(Contains(refused.err,
                         "The update of this display adapter alone (romvise --pcisegbus=0:2:0.0 "
                         "FILE) asks first, and keeps the record for that board; that run then "
                         "finishes on this card the update record " +
                             keptOfA +
                             ", kept for this card's board. The display adapter is not updated; "
                             "the record is kept.\n"))
        << refused.err;
    EXPECT_TRUE(folder.Chip(1) == stoppedA) << "card A as its stop left it";

    const ProgramResult followed = folder.Romvise("--pcisegbus=0:2:0.0 new.rom", "y\ny\n");
    EXPECT_EQ(followed.exitCode, 0) << followed.out << followed.err;
    EXPECT_TRUE(Contains(followed.out, "NOTE: This display adapter is the board of the update "
                                       "record " +
                                           keptOfA))
        << followed.out;
    const std::vector<uint8_t> boardA = folder.Chip(1);
    EXPECT_TRUE(SlotChipHolds(boardA, kSlotBoardSerial) && HoldsSettingsA(boardA) &&
                SlotChipHolds(boardA, "\xDE\xAD\xBE\xEF"))
        << "board A's serial, settings and 0x85 block";
    EXPECT_FALSE(std::filesystem::exists(keptOfA));
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf("update-0000-02-00.0.rec")));
    EXPECT_EQ(KeptRecordsIn(folder).size(), 1u) << "board B's record, kept for B";
}

namespace
{
// The record in the second or third format, as the releases before the
// board's own content (format 2) and before the GPU's ECID (format 3) wrote
// it, from the current format's record of a write whose board content is its
// content before: the kind and the lengths of the content before and the
// target (and in the third format 0, the board's content being the content
// before), then the two contents.
std::vector<uint8_t> SecondOrThirdFormatOf(const std::vector<uint8_t>& record, uint8_t format)
{
    constexpr size_t kPayloadAt = 57 + 16;
    constexpr size_t kFields = 24;
    const uint32_t beforeLength = LittleEndian32(record, kPayloadAt + 4);
    const uint32_t targetLength = LittleEndian32(record, kPayloadAt + 8);
    std::vector<uint8_t> payload(record.begin() + kPayloadAt, record.begin() + kPayloadAt + 12);
    if (format == 3)
    {
        payload.insert(payload.end(), 4, 0);
    }
    const auto contents = record.begin() + kPayloadAt + kFields;
    payload.insert(payload.end(), contents, contents + beforeLength + targetLength);
    return SealedAs(record, format, payload);
}
} // namespace

namespace
{
// A board is home: its chip holds the new firmware (84.04.1C) with the
// board's own serial, and no record waits for it, in its slot or kept.
void ExpectBoardHome(const CProgramFolder& folder, size_t slot, const std::string& serial)
{
    const std::vector<uint8_t> chip = folder.Chip(slot);
    EXPECT_TRUE(SlotChipHolds(chip, serial)) << "slot " << slot << ": the board's serial";
    EXPECT_FALSE(SlotChipHolds(chip, kSlotPackageSerial)) << "slot " << slot;
    const std::vector<uint8_t> newVersion = {0x00, 0x1C, 0x04, 0x84};
    EXPECT_NE(std::search(chip.begin(), chip.end(), newVersion.begin(), newVersion.end()),
              chip.end())
        << "slot " << slot << ": the new firmware";
    EXPECT_FALSE(std::filesystem::exists(
        folder.PathOf("update-0000-0" + std::to_string(slot + 1) + "-00.0.rec")));
    EXPECT_TRUE(KeptRecordsIn(folder).empty());
}
} // namespace

namespace
{
// Kind-6 boards A (a.rom: the slot board's serial, settings A) in slot 1 and
// B (b.rom) in slot 2, whose firmware is twice the length of the package's
// new.rom.
void MakeBoardsTwiceThePackagesLength(CProgramFolder& folder)
{
    const std::string makefirmware = std::string(MAKEFIRMWARE_PATH) + " --device-id 0610 ";
    for (const std::string& command :
         {"--size 20000 --board-settings 00112233 --varnex-serial " + kSlotBoardSerial +
              " --board-block DEADBEEF0BB0A4D0 --version 84041B00 a.rom",
          std::string("--size 20000 --board-settings 55667788 --varnex-serial SERIALBB "
                      "--board-block 1234567800000000 --version 84041B00 b.rom"),
          "--board-settings 44444444 --varnex-serial " + kSlotPackageSerial +
              " --board-block C0DEC0DE0FACCAEE --version 84041C00 new.rom"})
    {
        ASSERT_EQ(folder.Run(makefirmware + command).exitCode, 0) << command;
    }
    folder.MakeMachineWith("--gpu a.rom:0610 --gpu b.rom:0610");
}
} // namespace

// Kind-6 boards A (in slot 1) and B (in slot 2) whose firmware is twice the
// package's length, so that the package's first block, with the package's
// board settings (flag 0x100) or A's own (flag 0), is whole on A's chip
// while the update's third erase, of the block behind it, is cut off; the
// record is the first format an earlier release wrote, which names no target.
// The settings the stopped write itself put there say nothing against the
// record, whatever package wrote them: romuvise asks whether the card is A,
// at home or swapped with B (whose serial and 0x85 block keep the slot's
// record for A), and a 'y' finishes A with its serial; a package that asks
// nothing refuses with the run that asks, which followed brings A home.
TEST(RecordMatchRun, AFirstFormatRecordsBoardStoppedUnderThePackagesSettingsIsAsked)
{
    struct Case
    {
        const char* name;
        const char* stopFlags;
        const char* finishFlags;
        bool swapped;
        bool asksNothing;
    };
    const Case cases[] = {
        {"flag 0x100, at home", "--flags 0x100", "--flags 0x100", false, false},
        {"flag 0, at home", "", "", false, false},
        {"flag 0, swapped with another board", "", "", true, false},
        {"flag 0x100, swapped with another board", "--flags 0x100", "--flags 0x100", true, false},
        {"flag 0x100, at home, a package that asks nothing", "--flags 0x100", "--flags 0x120",
         false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        MakeBoardsTwiceThePackagesLength(folder);
        ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom"), c.stopFlags).exitCode, 0);
        StopGpuAt(folder, 0, {{"stop_inside_erase", 3}});
        ASSERT_EQ(folder.Updater("-S", "y\n").exitCode, kStoppedExitCode);
        PowerBackOn(folder);
        const std::vector<uint8_t> record = FirstFormatOf(folder.ReadFile(kRecordName));
        folder.WriteFile(kRecordName, record);
        ASSERT_TRUE(SlotChipHolds(folder.Chip(0), "\x44\x44\x44\x44") == (c.stopFlags[0] != 0))
            << "the package's settings on the stopped chip";
        if (c.swapped)
        {
            SwapCards(folder, 0, 1);
        }
        const size_t slotOfA = c.swapped ? 1 : 0;
        const std::vector<uint8_t> stopped = folder.Chip(slotOfA);
        ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom"), c.finishFlags).exitCode, 0);

        const ProgramResult run = folder.Updater("-S", c.asksNothing ? "" : "y\ny\ny\ny\n");
        if (c.asksNothing)
        {
            EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
            EXPECT_TRUE(
                Contains(run.err, "ERROR: The update record " + folder.PathOf(kRecordName) +
                                      " cannot be used: nothing on this display adapter tells "
                                      "whether it is the board of serial number " +
                                      kSlotBoardSerial +
                                      " (firmware 84.04.1B.00.02), whose update did not finish "
                                      "in slot 0:1:0.0, and a run that asks nothing does not "
                                      "decide it. The update of this display adapter alone "
                                      "(romvise --pcisegbus=0:1:0.0 --nopreserve FILE) asks "
                                      "first. The display adapter is not updated; the record is "
                                      "kept.\n"))
                << run.err;
            EXPECT_TRUE(folder.Chip(0) == stopped) << "the chip as the stop left it";
            EXPECT_TRUE(folder.ReadFile(kRecordName) == record);
            const ProgramResult followed =
                folder.Romvise("--pcisegbus=0:1:0.0 --nopreserve new.rom", "y\ny\ny\n");
            EXPECT_EQ(followed.exitCode, 0) << followed.out << followed.err;
            const ProgramResult other =
                folder.Romvise("--pcisegbus=0:2:0.0 --nopreserve --auto new.rom");
            EXPECT_EQ(other.exitCode, 0) << other.out << other.err;
        }
        else
        {
            EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
            EXPECT_FALSE(Contains(run.out + run.err, "another board (the EEPROM's board settings"))
                << run.out;
            EXPECT_TRUE(Contains(run.out, "Is this card the board of serial number " +
                                              kSlotBoardSerial +
                                              " (firmware 84.04.1B.00.02), whose update did not "
                                              "finish in slot 0:1:0.0?"))
                << run.out;
            EXPECT_EQ(testkit::CountOf(run.out, "Update successful."), 2u) << run.out;
        }
        EXPECT_TRUE(SlotChipHolds(folder.Chip(slotOfA), "\xDE\xAD\xBE\xEF"))
            << "board A's 0x85 block";
        if (c.swapped)
        {
            SwapCards(folder, 0, 1);
        }
        ExpectBoardHome(folder, 0, kSlotBoardSerial);
        ExpectBoardHome(folder, 1, "SERIALBB");
    }
}

// Kind-6 boards A and B whose firmware is twice the package's length. An
// update that keeps each board's settings writes them into the package's
// shorter firmware, with the package's own first block length. A's update
// under flag 0x100 (the package's settings written) is stopped at its third
// erase, past the package's first block; a run that keeps the board's
// settings then finishes it from the record, whatever format an earlier
// release gave it: A holds its own serial, 0x85 block and settings (not the
// package's, which the stop left on its chip), and B is updated beside it.
TEST(RecordMatchRun, AStopUnderThePackagesSettingsIsFinishedByARunThatKeepsTheBoards)
{
    struct Case
    {
        const char* name;
        bool stopped;
        bool firstFormat;
        bool romvise;
    };
    const Case cases[] = {
        {"no stop, romuvise", false, false, false},
        {"no stop, romvise", false, false, true},
        {"stopped, romuvise", true, false, false},
        {"stopped, romvise", true, false, true},
        {"stopped, first format, romuvise", true, true, false},
        {"stopped, first format, romvise", true, true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        MakeBoardsTwiceThePackagesLength(folder);
        if (c.stopped)
        {
            ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom"), "--flags 0x100").exitCode, 0);
            StopGpuAt(folder, 0, {{"stop_inside_erase", 3}});
            ASSERT_EQ(folder.Updater("-S", "y\n").exitCode, kStoppedExitCode);
            PowerBackOn(folder);
            ASSERT_TRUE(SlotChipHolds(folder.Chip(0), "\x44\x44\x44\x44"))
                << "the package's settings on the stopped chip";
            if (c.firstFormat)
            {
                folder.WriteFile(kRecordName, FirstFormatOf(folder.ReadFile(kRecordName)));
            }
        }
        ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom")).exitCode, 0);

        std::vector<ProgramResult> runs;
        if (c.romvise)
        {
            runs.push_back(folder.Romvise("--pcisegbus=0:1:0.0 new.rom", "y\ny\ny\n"));
            runs.push_back(folder.Romvise("--pcisegbus=0:2:0.0 --auto new.rom"));
        }
        else
        {
            runs.push_back(folder.Updater("-S", "y\ny\ny\ny\n"));
        }
        for (const ProgramResult& run : runs)
        {
            EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
            EXPECT_FALSE(Contains(run.out + run.err, "ERROR")) << run.out << run.err;
        }
        EXPECT_TRUE(HoldsSettingsA(folder.Chip(0))) << "board A's own settings";
        EXPECT_TRUE(SlotChipHolds(folder.Chip(0), "\xDE\xAD\xBE\xEF")) << "board A's 0x85 block";
        EXPECT_TRUE(SlotChipHolds(folder.Chip(1), "\x55\x66\x77\x88")) << "board B's own settings";
        EXPECT_TRUE(SlotChipHolds(folder.Chip(1), "\x12\x34\x56\x78")) << "board B's 0x85 block";
        for (size_t slot : {0, 1})
        {
            EXPECT_FALSE(SlotChipHolds(folder.Chip(slot), "\x44\x44\x44\x44"))
                << "slot " << slot << ": the package's settings";
        }
        ExpectBoardHome(folder, 0, kSlotBoardSerial);
        ExpectBoardHome(folder, 1, "SERIALBB");
    }
}

// A secure board A (kind 9) whose update stops right after the
// microcontroller's erase ahead of its write, which leaves the chip erased
// whole, under a record of an earlier release's format 1, 2 or 3 (no ECID of
// its GPU); then A is swapped with board B. In B's old slot A's chip is
// what that record's stop leaves and what any blank card holds: romvise
// there, which asks nothing, refuses with the runs that ask; asked, its 'y'
// sends the card back to its record's slot. Home again, A is finished from
// its record on the user's word, and B is updated.
TEST(RecordMatchRun, ASecureCardErasedByItsStopIsAskedInAnotherSlot)
{
    for (const uint8_t format : {1, 2, 3})
    {
        SCOPED_TRACE("format " + std::to_string(format));
        CProgramFolder folder;
        const std::string makefirmware =
            std::string(MAKEFIRMWARE_PATH) + " --device-id 0900 --size 1000 --sign keys ";
        for (const char* command :
             {"--board-block C0DEC0DE0FACCAEE --varnex-serial PACKAGE9 --version 84041C00 new.rom",
              "--board-block AAAAAAAA0BB0A4D0 --varnex-serial SERIALAA --version 84041B00 a.rom",
              "--board-block BBBBBBBB0BB0A4D0 --varnex-serial SERIALBB --version 84041B00 b.rom"})
        {
            ASSERT_EQ(folder.Run(makefirmware + command).exitCode, 0) << command;
        }
        folder.MakeMachineWith(
            "--part C2/2010 --gpu a.rom:0900 --gpu b.rom:0900 --root-certificate keys");
        ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom")).exitCode, 0);
        // The erase covers the three blocks the firmware takes.
        StopGpuAt(folder, 0, {{"stop_after_erases", 3}});
        ASSERT_EQ(folder.Romvise("--index=0 --auto new.rom").exitCode, kStoppedExitCode);
        PowerBackOn(folder);
        const std::vector<uint8_t> current = folder.ReadFile(kRecordName);
        folder.WriteFile(kRecordName, format == 1 ? FirstFormatOf(current)
                                                  : SecondOrThirdFormatOf(current, format));
        const std::vector<uint8_t> erased = folder.Chip(0);
        ASSERT_TRUE(std::all_of(erased.begin(), erased.end(), [](uint8_t b) { return b == 0xFF; }))
            << "the chip erased whole";
        SwapCards(folder, 0, 1);

        const ProgramResult refused = folder.Romvise("--pcisegbus=0:2:0.0 --auto new.rom");
        EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
        EXPECT_TRUE(Contains(
            refused.err,
            "ERROR: The update record " + folder.PathOf(kRecordName) +
                " cannot be used: this display adapter's EEPROM is erased whole, as a stopped "
                "write of that record may leave it, and that record keeps no ECID of its GPU, and "
                "nothing tells whether it is that slot's card, moved here, or a blank card. If it "
                "was moved, put the card back in that slot, where the update of that display "
                "adapter alone (romvise --pcisegbus=0:1:0.0 FILE) asks whether it is that "
                "record's board; if not, the update of this display adapter alone (romvise "
                "--pcisegbus=0:2:0.0 FILE) asks whether this card is that record's board. The "
                "display adapter is not updated; the record is kept.\n"))
            << refused.err;
        const ProgramResult asked = folder.Romvise("--pcisegbus=0:2:0.0 new.rom", "y\ny\n");
        EXPECT_EQ(asked.exitCode, 2) << asked.out << asked.err;
        EXPECT_TRUE(Contains(asked.out, "Is this card the board of serial number SERIALAA "
                                        "(firmware 84.04.1B.00.02), whose update did not finish "
                                        "in slot 0:1:0.0?"))
            << asked.out;
        EXPECT_TRUE(Contains(asked.err, "put the card back in that slot and run the update there"))
            << asked.err;
        EXPECT_TRUE(folder.Chip(1) == erased) << "nothing written";

        SwapCards(folder, 0, 1);
        const ProgramResult home = folder.Romvise("--pcisegbus=0:1:0.0 new.rom", "y\ny\ny\n");
        EXPECT_EQ(home.exitCode, 0) << home.out << home.err;
        EXPECT_TRUE(Contains(home.out, "Update successful.")) << home.out;
        const ProgramResult other = folder.Romvise("--pcisegbus=0:2:0.0 --auto new.rom");
        EXPECT_EQ(other.exitCode, 0) << other.out << other.err;
        ExpectBoardHome(folder, 0, kSlotBoardSerial);
        ExpectBoardHome(folder, 1, "SERIALBB");
    }
}

namespace
{
// A record that cannot be used, beside a card without a record of its own:
// a record kept for board A's return, or the record of A's own slot, the
// second; either cut short or given to another user (nobody).
struct UnusableRecordCase
{
    const char* name;
    bool kept;
    bool cutShort;
    // A byte of the firmware it holds changed, its summaries section as
    // written.
    bool bodyDamaged = false;
};

// The record's file in the folder: the one kept record, or the second slot's.
std::string UnusableRecordFile(const CProgramFolder& folder, bool kept)
{
    return kept ? KeptRecordsIn(folder).at(0) : "update-0000-02-00.0.rec";
}

// Kind-8 boards A and B with data of their own, a card of the model without
// any (bare.rom), and romuvise stamped with new.rom. A's update stops at its
// second program: in the only slot, where B then takes its place and A's
// record is kept for A (a kept record), or in the second slot beside B (that
// slot's record). The record is then cut short, given to nobody, or a byte of
// its firmware changed, and the card without data takes the first slot. A's
// half-written card is returned.
Card MakeUnusableRecordBesideABareCard(CProgramFolder& folder, const UnusableRecordCase& c)
{
    MakeBoardsOfOwnData(folder, {"a.rom", "b.rom"});
    const ProgramResult made =
        folder.Run(std::string(MAKEFIRMWARE_PATH) +
                   " --device-id 0800 --board-settings 00112233 --version 84041B00 bare.rom");
    EXPECT_EQ(made.exitCode, 0) << made.err;
    folder.MakeMachineWith(c.kept ? "--gpu a.rom:0800" : "--gpu b.rom:0800 --gpu a.rom:0800");
    EXPECT_EQ(folder.Stamp(folder.ReadFile("new.rom")).exitCode, 0);
    const size_t slotOfA = c.kept ? 0 : 1;
    StopGpuAt(folder, slotOfA, {{"stop_after_programs", 2}});
    EXPECT_EQ(folder.Romvise("--index=" + std::to_string(slotOfA) + " --auto new.rom").exitCode,
              kStoppedExitCode);
    PowerBackOn(folder);
    const Card boardA = TakeCard(folder, slotOfA);
    std::vector<uint8_t> boardB = folder.ReadFile("b.rom");
    boardB.resize(boardA.chip.size(), 0xFF);
    if (c.kept)
    {
        PutCard(folder, 0, {boardB, nullptr});
        const ProgramResult keptForA = folder.Updater("", "y\ny\n");
        EXPECT_EQ(keptForA.exitCode, 0) << keptForA.out << keptForA.err;
        EXPECT_EQ(KeptRecordsIn(folder).size(), 1u);
    }
    const std::string record = folder.PathOf(UnusableRecordFile(folder, c.kept));
    if (c.bodyDamaged)
    {
        // A byte of the content before, behind the header, the ID and the
        // payload's fields: the summaries that follow the payload still
        // match their own hash.
        std::vector<uint8_t> bytes = folder.ReadFile(UnusableRecordFile(folder, c.kept));
        bytes.at(57 + 16 + 24 + 0x100) ^= 0x01;
        folder.WriteFile(UnusableRecordFile(folder, c.kept), bytes);
    }
    else if (c.cutShort)
    {
        std::filesystem::resize_file(record, std::filesystem::file_size(record) / 2);
    }
    else
    {
        EXPECT_EQ(::chown(record.c_str(), 65534, 65534), 0);
    }
    std::vector<uint8_t> bare = folder.ReadFile("bare.rom");
    bare.resize(boardA.chip.size(), 0xFF);
    PutCard(folder, 0, {bare, nullptr});
    return boardA;
}
} // namespace

// Board A's update stops; its record is kept for it while board B is
// updated in its slot, and then cannot be used (cut short, another user's,
// or a byte of its firmware changed, the summaries it carries still whole).
// A comes back: its chip shows A's data, but in no whole firmware, as its
// stop left it, so it may be that record's board. A package that asks
// nothing refuses it, naming the record and the run that asks, and never
// takes the half-written card for one already updated; a run that asks
// names the record and asks, and 'y' writes nothing.
TEST(RecordMatchRun, AnUnusableKeptRecordBesideItsHalfWrittenCardIsNamed)
{
    for (const UnusableRecordCase& c :
         {UnusableRecordCase{"a kept record cut short", true, true},
          UnusableRecordCase{"a kept record of another user", true, false},
          UnusableRecordCase{"a kept record whose firmware changed", true, false, true}})
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        const Card boardA = MakeUnusableRecordBesideABareCard(folder, c);
        const std::string record = folder.PathOf(UnusableRecordFile(folder, c.kept));
        const std::string reason = c.bodyDamaged ? "its checksum does not match"
                                   : c.cutShort  ? "it is truncated"
                                                 : "it belongs to another user";
        const std::string whose = c.cutShort || c.bodyDamaged ? " in slot 0:1:0.0" : "";
        PutCard(folder, 0, boardA);
        ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom"), "--flags 0xA0").exitCode, 0);

        const ProgramResult refused = folder.Updater("", "");
        EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
        EXPECT_TRUE(Contains(
            refused.err,
            "ERROR: The update record " + record + " cannot be used: " + reason +
                "; nothing on this display adapter tells whether it is the board of the update "
                "record " +
                record + ", whose update did not finish" + whose +
                ", and a run that asks nothing does not decide it. The update of this display "
                "adapter alone (romvise --pcisegbus=0:1:0.0 FILE) asks first. The display "
                "adapter is not updated; the record is kept.\n"))
            << refused.err;
        EXPECT_FALSE(Contains(refused.out, "already updated")) << refused.out;

        const ProgramResult asked = folder.Romvise("--index=0 new.rom", "y\n");
        EXPECT_EQ(asked.exitCode, 2) << asked.out << asked.err;
        ExpectTexts(asked.out,
                    {"NOTE: The update record " + record + " cannot be used (" + reason +
                         "); it may be the record of this card, whose EEPROM holds no whole "
                         "firmware, as a stopped write leaves it.",
                     "Is this card the board of the update record " + record +
                         ", whose update did not finish" + whose + "?"},
                    {"Update successful."});
        EXPECT_TRUE(folder.Chip(0) == boardA.chip) << "board A as its stop left it";
    }
}

// A kept record or another slot's record that cannot be used (cut short, or
// another user's) holds no firmware to weigh, so a card that shows no data of
// its own may be its board, stopped after its data were erased: every
// writing run names the record with why and asks, in romvise and romuvise
// alike. 'n' writes the card as one without a record and leaves the record
// as it is; 'y' writes nothing and says what would make the record usable,
// or that it is cut short; a run that asks nothing refuses with the run that
// asks; a run that only reads names the record. A card that shows data of
// its own is not asked. At the end board A
// is judged home: given back to the program's user, its record finishes it
// with its own serial; cut short, its record and its card stay as they are.
TEST(RecordMatchRun, ARecordThatCannotBeUsedIsNamedAndAskedAboutOverACardWithoutData)
{
    const UnusableRecordCase cases[] = {
        {"a kept record cut short", true, true},
        {"a kept record of another user", true, false},
        {"another slot's record cut short", false, true},
        {"another slot's record of another user", false, false},
    };
    enum class Answer
    {
        No,
        Yes,
        AsksNothing,
    };
    for (const UnusableRecordCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        const Card boardA = MakeUnusableRecordBesideABareCard(folder, c);
        const std::string file = UnusableRecordFile(folder, c.kept);
        const std::string record = folder.PathOf(file);
        const std::vector<uint8_t> recordBytes = folder.ReadFile(file);
        const Card bare = TakeCard(folder, 0);
        const std::string reason = c.cutShort ? "it is truncated" : "it belongs to another user";
        // A record another user owns is not read at all: not even its
        // header says where its update stopped.
        const std::string whose =
            c.cutShort || !c.kept ? " in slot " + std::string(c.kept ? "0:1:0.0" : "0:2:0.0") : "";
        // A record cut short is given up for its board only on a second
        // 'y', once the run said which of the board's data are lost; a 'n'
        // there leaves the card and the record as they are.
        const std::string madeUsable =
            c.cutShort ? "Nothing is written until a run that asks is answered 'y' to write this "
                         "card with the board's data that can still be read"
                       : "It is used once the user this program runs as owns it: make it so, as "
                         "root (chown 0 -- " +
                             record + "), then run this again";
        std::string yesRefusal;
        for (const char* program : {"romvise", "romuvise"})
        {
            for (const Answer answer : {Answer::No, Answer::Yes, Answer::AsksNothing})
            {
                SCOPED_TRACE(std::string(program) + ", answer " +
                             std::to_string(static_cast<int>(answer)));
                PutCard(folder, 0, bare);
                const bool romvise = std::string(program) == "romvise";
                const bool asks = answer != Answer::AsksNothing;
                if (!romvise)
                {
                    ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom"), asks ? "" : "--flags 0x20")
                                  .exitCode,
                              0);
                }
                // A run on a machine of two adapters first asks about the
                // primary one's monitor.
                const std::string keys =
                    std::string(c.kept ? "" : "y\n") +
                    (answer == Answer::No ? "n\ny\n" : c.cutShort ? "y\nn\n" : "y\ny\n");
                const ProgramResult run =
                    romvise ? folder.Romvise(
                                  std::string(asks ? "" : "--auto ") + "--index=0 new.rom", keys)
                            : folder.Updater("", keys);
                const std::string question = "Is this card the board of the update record " +
                                             record + ", whose update did not finish" + whose +
                                             "? Press 'y' if it is, 'n' if it is another card "
                                             "(any other key to abort): ";
                const std::string note = "NOTE: The update record " + record + " cannot be used (" +
                                         reason +
                                         "); it may be the record of this card, whose EEPROM "
                                         "shows no board's data of its own.";
                switch (answer)
                {
                case Answer::No:
                    ExpectTexts(run.out, {note, question, "Update successful."}, {});
                    EXPECT_FALSE(folder.Chip(0) == bare.chip) << "the card written";
                    break;
                case Answer::Yes:
                    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
                    ExpectTexts(run.out, {note, question}, {"Update successful."});
                    if (c.cutShort)
                    {
                        ExpectTexts(run.out,
                                    {"NOTE: The update record " + record +
                                         " is cut short: what is left of it holds its "
                                         "board's firmware whole, but its end is lost.",
                                     "Write this card with the board's data that can still be "
                                     "read, and set the update record " +
                                         record + " aside?"},
                                    {});
                    }
                    EXPECT_TRUE(Contains(
                        run.err, "ERROR: The update record " + record + " cannot be used: " +
                                     reason + ", and this card is its board. " + madeUsable +
                                     ". The display adapter is not updated; "
                                     "the record is kept.\n"))
                        << run.err;
                    EXPECT_TRUE(folder.Chip(0) == bare.chip) << "the card as it was";
                    yesRefusal = run.err;
                    break;
                case Answer::AsksNothing:
                    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
                    ExpectTexts(run.out, {}, {question, "Update successful."});
                    EXPECT_TRUE(Contains(
                        run.err,
                        "ERROR: The update record " + record + " cannot be used: " + reason +
                            "; nothing on this display adapter tells whether it is the board of "
                            "the update record " +
                            record + ", whose update did not finish" + whose +
                            ", and a run that asks nothing does not decide it. The update of "
                            "this display adapter alone (romvise --pcisegbus=0:1:0.0 FILE) asks "
                            "first. The display adapter is not updated; the record is kept.\n"))
                        << run.err;
                    EXPECT_TRUE(folder.Chip(0) == bare.chip) << "the card as it was";
                    break;
                }
                // Another slot's record stands in its own slot, whose run
                // refuses it as every run refuses a slot's own unusable
                // record, or, cut short, asks whether that slot's card is its
                // board: romuvise gets there once the first slot is written,
                // and aborts at the end of the keys.
                const bool endsAtTheSecondSlot = !romvise && !c.kept && answer == Answer::No;
                if (answer == Answer::No)
                {
                    EXPECT_EQ(run.exitCode, !endsAtTheSecondSlot ? 0 : c.cutShort ? 5 : 2)
                        << run.out << run.err;
                }
                if (endsAtTheSecondSlot && c.cutShort)
                {
                    EXPECT_TRUE(Contains(run.out, "NOTE: This slot's update record " + record +
                                                      " cannot be used (it is truncated)"))
                        << run.out;
                }
                else if (endsAtTheSecondSlot)
                {
                    EXPECT_TRUE(Contains(run.err, "ERROR: The update record " + record +
                                                      " cannot be used: " + reason + ". "))
                        << run.err;
                }
                EXPECT_TRUE(folder.ReadFile(file) == recordBytes) << "the record where it was";
            }
        }

        // A run that only reads the card names the record too.
        PutCard(folder, 0, bare);
        const ProgramResult shown = folder.Romvise("--version --index=0", "y\n");
        EXPECT_TRUE(Contains(shown.out + shown.err,
                             "NOTE: The update record " + record + " cannot be used (" + reason +
                                 "); it may be the record of this card, whose EEPROM shows no "
                                 "board's data of its own."))
            << shown.out << shown.err;

        // A card that shows data of its own is not that record's board: a
        // run that asks nothing updates it.
        std::vector<uint8_t> boardB = folder.ReadFile("b.rom");
        boardB.resize(bare.chip.size(), 0xFF);
        PutCard(folder, 0, {boardB, nullptr});
        const ProgramResult updated = folder.Romvise("--auto --index=0 new.rom");
        EXPECT_EQ(updated.exitCode, 0) << updated.out << updated.err;
        EXPECT_FALSE(Contains(updated.out + updated.err, "cannot be used")) << updated.out;

        // Board A home: where its record is usable again (the step the
        // 'y' printed followed), it is finished with its own data; cut
        // short, a run that asks nothing writes nothing (in its own slot,
        // it names the run that asks, which gives the record up: see
        // ACutRecordIsGivenUpForItsBoardWithTheDataThatCanStillBeRead).
        if (!c.cutShort)
        {
            const size_t chown = yesRefusal.find("(chown ");
            ASSERT_NE(chown, std::string::npos) << yesRefusal;
            const std::string step =
                yesRefusal.substr(chown + 1, yesRefusal.find(')', chown) - chown - 1);
            ASSERT_EQ(folder.Run(step).exitCode, 0) << step;
        }
        PutCard(folder, c.kept ? 0 : 1, boardA);
        const ProgramResult home =
            folder.Romvise("--auto --index=" + std::string(c.kept ? "0" : "1") + " new.rom");
        if (c.cutShort)
        {
            EXPECT_NE(home.exitCode, 0) << home.out << home.err;
            EXPECT_TRUE(folder.Chip(c.kept ? 0 : 1) == boardA.chip) << "board A as it was";
            EXPECT_TRUE(folder.ReadFile(file) == recordBytes) << "the record where it was";
            if (!c.kept)
            {
                // A run that asks nothing does not give it up: it names the
                // run that asks.
                EXPECT_TRUE(Contains(home.err, "ERROR: The update record " + record +
                                                   " cannot be used: it is truncated; nothing on "
                                                   "this display adapter tells whether it is "
                                                   "the board of the update record " +
                                                   record))
                    << home.err;
            }
        }
        else
        {
            EXPECT_EQ(home.exitCode, 0) << home.out << home.err;
            const std::vector<uint8_t> chip = folder.Chip(c.kept ? 0 : 1);
            EXPECT_TRUE(SlotChipHolds(chip, kSlotBoardSerial)) << "board A's own serial";
            EXPECT_TRUE(HoldsSettingsA(chip)) << "board A's own settings";
            EXPECT_TRUE(KeptRecordsIn(folder).empty());
            EXPECT_FALSE(std::filesystem::exists(record));
        }
    }
}

namespace
{
// A board of the slot run's data updated by its package elsewhere: the card
// the slot run's first update leaves, taken out; the machine is then made
// again with the slot board's old firmware and no record.
Card TwinUpdatedElsewhere(CSlotRun& run, const std::string& deviceId)
{
    EXPECT_EQ(run.Run("romuvise").exitCode, 0);
    Card twin = TakeCard(run.m_folder, 0);
    run.m_folder.MakeMachineWith("--gpu old.rom:" + deviceId);
    return twin;
}

std::string UndecidedRefusal(const std::string& record)
{
    return "ERROR: The update record " + record +
           " cannot be used: nothing on this display adapter tells whether it is the board of "
           "serial number SERIALAA (firmware 84.04.1B.00.02), whose update did not finish in slot "
           "0:1:0.0, and a run that asks nothing does not decide it. The update of this display "
           "adapter alone (romvise --pcisegbus=0:1:0.0 FILE) asks first. The display adapter is "
           "not updated; the record is kept.\n";
}

// Board 1's update stops at its 20th program; board 1 goes to the shelf and
// board 4 into its slot. Returns board 1's card.
Card StopBoardOneAndPutTheTwinInItsSlot(CSlotRun& run, const Card& twin)
{
    run.StopAt({{"stop_after_programs", 20}});
    EXPECT_EQ(run.m_folder.Updater("", "y\n").exitCode, kStoppedExitCode);
    PowerBackOn(run.m_folder);
    Card boardOne = TakeCard(run.m_folder, 0);
    PutCard(run.m_folder, 0, twin);
    return boardOne;
}

// A run that asks nothing refused board 4 with the run that asks: board 1's
// record and board 4's chip as they were.
void ExpectTheTwinRefusedAsItWas(CSlotRun& run, const ProgramResult& again,
                                 const std::vector<uint8_t>& record, const Card& twin)
{
    EXPECT_EQ(again.exitCode, 2) << again.out << again.err;
    EXPECT_TRUE(Contains(again.err, UndecidedRefusal(run.m_folder.PathOf(kRecordName))))
        << again.err;
    EXPECT_TRUE(run.m_folder.ReadFile(kRecordName) == record) << "the record kept";
    EXPECT_TRUE(run.m_folder.Chip(0) == twin.chip) << "board 4 as it was";
}

// Asked whether board 4 in the slot is board 1, the true 'n' keeps board 1's
// record for it, byte for byte, and writes board 4 from its own data: the
// package with its serial and settings.
void ExpectTheTwinAskedAndTheRecordKept(CSlotRun& run, const ProgramResult& again,
                                        const std::vector<uint8_t>& record)
{
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_TRUE(Contains(again.out, "Is this card the board of serial number SERIALAA "
                                    "(firmware 84.04.1B.00.02), whose update did not "
                                    "finish in slot 0:1:0.0?"))
        << again.out;
    const std::vector<std::string> kept = KeptRecordsIn(run.m_folder);
    ASSERT_EQ(kept.size(), 1u) << again.out;
    EXPECT_TRUE(run.m_folder.ReadFile(kept[0]) == record);
    EXPECT_TRUE(SlotChipHolds(run.m_folder.Chip(0), kSlotBoardSerial));
    EXPECT_TRUE(HoldsSettingsA(run.m_folder.Chip(0)));
}

// The slot board home holds the package's firmware with its own serial and
// settings, and no record is left.
void ExpectTheSlotBoardHomeWithItsData(CSlotRun& run, const std::string& keys)
{
    const ProgramResult home = run.m_folder.Updater("", keys);
    EXPECT_EQ(home.exitCode, 0) << home.out << home.err;
    EXPECT_TRUE(SlotChipHolds(run.m_folder.Chip(0), kSlotBoardSerial)) << home.out;
    EXPECT_TRUE(HoldsSettingsA(run.m_folder.Chip(0))) << "the board's own settings";
    EXPECT_FALSE(SlotChipHolds(run.m_folder.Chip(0), kSlotPackageSerial));
    EXPECT_FALSE(std::filesystem::exists(run.m_folder.PathOf(kRecordName)));
    EXPECT_TRUE(KeptRecordsIn(run.m_folder).empty()) << home.out;
}
} // namespace

// Board 1's update stops at its 20th program; its record vouches only that
// the write began changing the part. While board 1 is out, board 4, given
// the same data and updated by the same package elsewhere, goes into its
// slot (kinds 6, 7 and 8 carry no hardware identity). Board 4's chip holds
// the record's target whole, as board 1's would had its write programmed it
// whole, which the record does not vouch for: the run does not drop board
// 1's record on it. Asked, the true answer (no) keeps the record for board 1
// and writes board 4 as a card without a record; a run that asks nothing
// refuses, card and record as they were. Board 1 home is finished from its
// record, with its own data.
TEST(RecordMatchRun, ATwinUpdatedElsewhereInAStoppedBoardsSlotLeavesTheRecordForItsBoard)
{
    for (const char* deviceId : {"0610", "0700", "0800"})
    {
        for (const bool asksNothing : {false, true})
        {
            SCOPED_TRACE(std::string(deviceId) + (asksNothing ? ", asking nothing" : ", asked"));
            CSlotRun run(deviceId, "--board-settings 00112233");
            const Card twin = TwinUpdatedElsewhere(run, deviceId);
            if (asksNothing)
            {
                ASSERT_EQ(run.m_folder.Stamp(run.m_folder.ReadFile("new.rom"), "--flags 0x20")
                              .exitCode,
                          0);
            }
            const Card boardOne = StopBoardOneAndPutTheTwinInItsSlot(run, twin);
            const std::vector<uint8_t> record = run.m_folder.ReadFile(kRecordName);

            const ProgramResult again = run.m_folder.Updater("", asksNothing ? "" : "n\ny\n");
            EXPECT_FALSE(Contains(again.out, "will be updated again")) << again.out;
            if (asksNothing)
            {
                ExpectTheTwinRefusedAsItWas(run, again, record, twin);
            }
            else
            {
                ASSERT_NO_FATAL_FAILURE(ExpectTheTwinAskedAndTheRecordKept(run, again, record));
                EXPECT_TRUE(Contains(again.out, "0:1:0.0? Press 'y' if it is, 'n' if it is "
                                                "another card"))
                    << again.out;
                EXPECT_FALSE(SlotChipHolds(run.m_folder.Chip(0), kSlotPackageSerial));
            }

            PutCard(run.m_folder, 0, boardOne);
            ExpectTheSlotBoardHomeWithItsData(run, asksNothing ? "" : "y\ny\n");
        }
    }
}

// The same twin met by a quiet package (flag 0x10), whose run announces no
// record at its first read: its write's start plans the record as every
// run does. It was finished on board 4 there, its record gone, and board 1
// came home half-written with no record.
TEST(RecordMatchRun, AQuietPackageLeavesAStoppedBoardsRecordToItsBoardOverItsTwin)
{
    for (const bool asksNothing : {false, true})
    {
        SCOPED_TRACE(asksNothing ? "asking nothing" : "asked");
        CSlotRun run("0800", "--board-settings 00112233");
        const Card twin = TwinUpdatedElsewhere(run, "0800");
        ASSERT_EQ(run.m_folder
                      .Stamp(run.m_folder.ReadFile("new.rom"),
                             asksNothing ? "--flags 0x30" : "--flags 0x10")
                      .exitCode,
                  0);
        const Card boardOne = StopBoardOneAndPutTheTwinInItsSlot(run, twin);
        const std::vector<uint8_t> record = run.m_folder.ReadFile(kRecordName);

        // It announces nothing at the first read: the plan is made, and the
        // question asked, once the program's own confirmation is given.
        const ProgramResult again = run.m_folder.Updater("", asksNothing ? "" : "y\nn\n");
        if (asksNothing)
        {
            ExpectTheTwinRefusedAsItWas(run, again, record, twin);
        }
        else
        {
            ASSERT_NO_FATAL_FAILURE(ExpectTheTwinAskedAndTheRecordKept(run, again, record));
            EXPECT_TRUE(Contains(again.out,
                                 "NOTE: This slot's update record is kept for its board "
                                 "as " +
                                     run.m_folder.PathOf(KeptRecordsIn(run.m_folder)[0]) + ".\n"))
                << again.out;
        }
        PutCard(run.m_folder, 0, boardOne);
        ExpectTheSlotBoardHomeWithItsData(run, asksNothing ? "" : "y\ny\n");
    }
}

// The slot board's update is killed right after its record vouched that the
// write programmed its target whole, before the read-back. That mark holds
// wherever the board's card is, so the run that asks nothing finishes the
// record, without a question, over either card that holds the target whole
// in the slot: the board itself, or board 4, given the same data and updated
// elsewhere (the board needs nothing more of its record then). Home, the
// board holds the package with its own data, and no record is left.
TEST(RecordMatchRun, ARecordVouchingItsWriteProgrammedWholeIsFinishedOverItsTargetUnasked)
{
    for (const bool twinInTheSlot : {false, true})
    {
        SCOPED_TRACE(twinInTheSlot ? "board 4 in the slot" : "the board in its slot");
        CSlotRun run("0800", "--board-settings 00112233");
        const Card twin = TwinUpdatedElsewhere(run, "0800");
        ASSERT_EQ(run.m_folder.Stamp(run.m_folder.ReadFile("new.rom"), "--flags 0x20").exitCode, 0);
        KillNextRunAt(run.m_folder, "after-record-rename", 4);
        ASSERT_NE(run.m_folder.Updater("", "").exitCode, 0);
        RunOn(run.m_folder);
        ASSERT_TRUE(std::filesystem::exists(run.m_folder.PathOf(kRecordName)));
        const Card boardOne = TakeCard(run.m_folder, 0);
        ASSERT_TRUE(boardOne.chip == twin.chip) << "the write's last program went through";
        if (twinInTheSlot)
        {
            PutCard(run.m_folder, 0, twin);
        }

        const ProgramResult again = run.m_folder.Updater("", "");
        EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
        EXPECT_TRUE(Contains(again.out, "\nNOTE: An earlier update of this display adapter was "
                                        "stopped after its firmware was written whole, which this "
                                        "card holds; nothing is left to finish.\n"))
            << again.out;
        EXPECT_FALSE(Contains(again.out + again.err, "Is this card the board")) << again.out;
        EXPECT_FALSE(std::filesystem::exists(run.m_folder.PathOf(kRecordName)));
        EXPECT_TRUE(KeptRecordsIn(run.m_folder).empty());
        PutCard(run.m_folder, 0, boardOne);
        ExpectTheSlotBoardHomeWithItsData(run, "");
    }
}

namespace
{
// Kind-8 board A (a.rom) alone in the machine, romuvise stamped with
// new.rom, and A's update stopped at its `stopAfterPrograms`-th program
// (second by default). Kept: board B is
// then updated in A's slot, its run keeping A's record for A, and A is put
// back, its chip holding no whole firmware. The record's file is returned.
std::string StopBoardAWithItsRecord(CProgramFolder& folder, bool kept, int stopAfterPrograms = 2)
{
    MakeBoardsOfOwnData(folder, {"a.rom", "b.rom"});
    folder.MakeMachineWith("--gpu a.rom:0800");
    EXPECT_EQ(folder.Stamp(folder.ReadFile("new.rom")).exitCode, 0);
    StopGpuAt(folder, 0, {{"stop_after_programs", stopAfterPrograms}});
    EXPECT_EQ(folder.Romvise("--index=0 --auto new.rom").exitCode, kStoppedExitCode);
    PowerBackOn(folder);
    if (!kept)
    {
        return kRecordName;
    }
    const Card boardA = TakeCard(folder, 0);
    std::vector<uint8_t> boardB = folder.ReadFile("b.rom");
    boardB.resize(boardA.chip.size(), 0xFF);
    PutCard(folder, 0, {boardB, nullptr});
    const ProgramResult keptForA = folder.Updater("", "y\ny\n");
    EXPECT_EQ(keptForA.exitCode, 0) << keptForA.out << keptForA.err;
    PutCard(folder, 0, boardA);
    return KeptRecordsIn(folder).at(0);
}

// Board A's update stops at its second program in the only slot; its record
// is then cut short where it stands: in the slot, or kept for A while board
// B took A's place and was updated (A is then put back). The cut record's
// file name is returned.
std::string StopBoardAWithItsRecordCutShort(CProgramFolder& folder, bool kept)
{
    const std::string file = StopBoardAWithItsRecord(folder, kept);
    const std::string record = folder.PathOf(file);
    std::filesystem::resize_file(record, std::filesystem::file_size(record) / 2);
    return file;
}

// The printed step "(romvise ... FILE)" of a refusal, as the user runs it:
// the package's firmware for FILE.
std::vector<std::string> PrintedRomviseStep(const std::string& err)
{
    const size_t from = err.find("(romvise ");
    EXPECT_NE(from, std::string::npos) << err;
    std::istringstream step(err.substr(from + 1, err.find(')', from) - from - 1));
    std::vector<std::string> words{ROMVISE_PATH};
    for (std::string word; step >> word;)
    {
        if (word != "romvise")
        {
            words.push_back(word == "FILE" ? "new.rom" : word);
        }
    }
    return words;
}
} // namespace

namespace
{
// The record with `from` changed to `to` wherever its summaries section
// holds it (after the payload, whose length the header holds at byte 21,
// behind the header of 57 and the ID of 16), and the header's SHA-256 of
// everything after it made again: the record reads whole, and its summaries
// no longer match their own hash.
std::vector<uint8_t> SummariesSaying(std::vector<uint8_t> record, const std::string& from,
                                     const std::string& to)
{
    constexpr size_t kHashAt = 25;
    constexpr size_t kHeaderSize = 57;
    const size_t sectionAt = kHeaderSize + 16 + LittleEndian32(record, 21);
    for (auto at = std::search(record.begin() + static_cast<std::ptrdiff_t>(sectionAt),
                               record.end(), from.begin(), from.end());
         at != record.end(); at = std::search(at, record.end(), from.begin(), from.end()))
    {
        at = std::copy(to.begin(), to.end(), at);
    }
    Sha256(record.data() + kHeaderSize, record.size() - kHeaderSize, record.data() + kHashAt);
    return record;
}
} // namespace

// A kept record's summaries stand in for its body only where their own hash
// vouches for them. Board A, put back in the slot its stop left it
// half-written in, is finished from its kept record alike whether the
// summaries the record carries are as written or name another board's
// serial number under a hash they do not match (the record whole
// otherwise): those are not read as the record's, and the record is
// weighed whole.
TEST(RecordMatchRun, AKeptRecordWhoseSummariesDoNotMatchTheirHashIsWeighedWhole)
{
    for (const bool changed : {false, true})
    {
        SCOPED_TRACE(changed ? "summaries changed" : "summaries as written");
        CProgramFolder folder;
        const std::string kept = StopBoardAWithItsRecord(folder, true);
        if (changed)
        {
            const std::vector<uint8_t> record = folder.ReadFile(kept);
            const std::vector<uint8_t> spoilt =
                SummariesSaying(record, kSlotBoardSerial, "SERIALZZ");
            ASSERT_FALSE(spoilt == record) << "the summaries hold the board's serial";
            folder.WriteFile(kept, spoilt);
        }

        const ProgramResult home = folder.Updater("", "y\n");
        EXPECT_EQ(home.exitCode, 0) << home.out << home.err;
        ExpectTexts(home.out,
                    {"NOTE: This display adapter is the board of the update record " +
                         folder.PathOf(kept) +
                         ", kept for it since its update did not finish in the slot at 0:1:0.0: "
                         "the update finishes it on this card.",
                     "Update successful."},
                    {});
        EXPECT_TRUE(SlotChipHolds(folder.Chip(0), kSlotBoardSerial) &&
                    HoldsSettingsA(folder.Chip(0)))
            << "A keeps its data";
        EXPECT_TRUE(KeptRecordsIn(folder).empty());
    }
}

// A record cut short cannot give its board's firmware back, and no run
// finishes it: left so, it would block its board for good. A package that
// asks nothing refuses the board, naming the run that asks; that run, told
// 'y' (the card is the record's board), says which of the board's data are
// lost and asks again; its second 'y' sets the record aside byte for byte
// under a name no run reads as a record and writes the card with every
// board datum still left, on the chip and in what is left of the record
// (here its serial, 0x85 block and settings). The next run meets nothing.
TEST(RecordMatchRun, ACutRecordIsGivenUpForItsBoardWithTheDataThatCanStillBeRead)
{
    for (const bool kept : {true, false})
    {
        SCOPED_TRACE(kept ? "a kept record cut short" : "the slot's own record cut short");
        CProgramFolder folder;
        const std::string file = StopBoardAWithItsRecordCutShort(folder, kept);
        const std::string record = folder.PathOf(file);
        const std::vector<uint8_t> cut = folder.ReadFile(file);
        const std::vector<uint8_t> halfWritten = folder.Chip(0);

        ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom"), "--flags 0x20").exitCode, 0);
        const ProgramResult unattended = folder.Updater("", "");
        EXPECT_EQ(unattended.exitCode, 2) << unattended.out << unattended.err;
        EXPECT_TRUE(Contains(unattended.err,
                             "ERROR: The update record " + record +
                                 " cannot be used: it is truncated; nothing on this display "
                                 "adapter tells whether it is the board of the update record " +
                                 record +
                                 ", whose update did not finish in slot 0:1:0.0, and a run that "
                                 "asks nothing does not decide it. The update of this display "
                                 "adapter alone (romvise --pcisegbus=0:1:0.0 FILE) asks first. "
                                 "The display adapter is not updated; the record is kept.\n"))
            << unattended.err;
        EXPECT_TRUE(folder.Chip(0) == halfWritten) << "nothing written";
        EXPECT_TRUE(folder.ReadFile(file) == cut) << "the record as it was";

        // The step followed on a terminal.
        CTerminalRun attended(folder.PathOf(""), PrintedRomviseStep(unattended.err));
        ASSERT_TRUE(attended.Started());
        const std::string question = "Is this card the board of the update record " + record +
                                     ", whose update did not finish in slot 0:1:0.0? Press 'y' "
                                     "if it is, 'n' if it is another card (any other key to "
                                     "abort): ";
        ASSERT_TRUE(attended.WaitFor(question)) << attended.Shown();
        attended.Type("y");
        ASSERT_TRUE(attended.WaitFor(
            "and set the update record " + record +
            " aside? Press 'y' to write it, 'n' to leave the card and the record as they are "
            "(any other key to abort): "))
            << attended.Shown();
        EXPECT_TRUE(folder.ReadFile(file) == cut) << "nothing set aside before the second 'y'";
        attended.Type("y");
        ASSERT_TRUE(attended.WaitFor("Press 'y' to confirm (any other key to abort): "))
            << attended.Shown();
        attended.Type("y");
        EXPECT_EQ(attended.Finish(), 0) << attended.Shown();
        std::string shown = attended.Shown();
        std::erase(shown, '\r');
        ExpectTexts(
            shown,
            {kept ? "NOTE: The update record " + record +
                        " cannot be used (it is truncated); it may be the record of this card, "
                        "whose EEPROM holds no whole firmware, as a stopped write leaves it."
                  : "NOTE: This slot's update record " + record +
                        " cannot be used (it is truncated); it stands for the card whose update "
                        "did not finish in this slot, this card or another that stood here.",
             "NOTE: The update record " + record +
                 " is cut short: what is left of it holds its board's firmware whole, but its "
                 "end is lost. This card is written with the board's data that can still be "
                 "read: the Varnex serial number, the 0x85 block, the board settings and the "
                 "straps from what is left of that record. Lost, where the board had them: the "
                 "IEEE 1394 GUID.",
             "NOTE: The update record " + record + " is set aside as " + record +
                 ".cut-short, which no run reads as a record.",
             "Update successful."},
            {});
        EXPECT_TRUE(folder.ReadFile(file + ".cut-short") == cut) << "set aside byte for byte";
        EXPECT_FALSE(std::filesystem::exists(record));
        ExpectBoardHome(folder, 0, kSlotBoardSerial);
        EXPECT_TRUE(HoldsSettingsA(folder.Chip(0))) << "board A's settings";
        EXPECT_TRUE(SlotChipHolds(folder.Chip(0),
                                  std::string("\xDE\xAD\xBE\xEF\x0B\xB0\xA4\xD0", 8)))
            << "board A's 0x85 block";

        const ProgramResult again = folder.Updater("", "");
        EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
        EXPECT_FALSE(Contains(again.out + again.err, "cut short")) << again.out << again.err;
        EXPECT_FALSE(Contains(again.out + again.err, "cannot be used")) << again.out << again.err;
    }
}

// The slot's own record cut short over another card (board B, put in after
// A's update stopped): the truthful 'n' keeps the record for its board, and
// B is updated; A, back in the slot, is then asked about the kept record,
// and the two 'y's give it up for A with A's data.
TEST(RecordMatchRun, ASlotsCutRecordOverAnotherCardIsKeptForItsBoard)
{
    CProgramFolder folder;
    const std::string file = StopBoardAWithItsRecordCutShort(folder, false);
    const std::vector<uint8_t> cut = folder.ReadFile(file);
    const Card boardA = TakeCard(folder, 0);
    std::vector<uint8_t> boardB = folder.ReadFile("b.rom");
    boardB.resize(boardA.chip.size(), 0xFF);
    PutCard(folder, 0, {boardB, nullptr});

    const ProgramResult b = folder.Romvise("--index=0 new.rom", "n\ny\n");
    EXPECT_EQ(b.exitCode, 0) << b.out << b.err;
    ASSERT_EQ(KeptRecordsIn(folder).size(), 1u);
    const std::string kept = KeptRecordsIn(folder).at(0);
    EXPECT_TRUE(Contains(b.out, "NOTE: This slot's update record is kept for its board as " +
                                    folder.PathOf(kept) + "."))
        << b.out;
    EXPECT_TRUE(folder.ReadFile(kept) == cut) << "kept byte for byte";
    EXPECT_TRUE(SlotChipHolds(folder.Chip(0), "SERIALBB")) << "board B updated with its data";

    PutCard(folder, 0, boardA);
    const ProgramResult a = folder.Romvise("--index=0 new.rom", "y\ny\ny\n");
    EXPECT_EQ(a.exitCode, 0) << a.out << a.err;
    EXPECT_TRUE(folder.ReadFile(kept + ".cut-short") == cut) << "set aside byte for byte";
    ExpectBoardHome(folder, 0, kSlotBoardSerial);
    EXPECT_TRUE(HoldsSettingsA(folder.Chip(0))) << "board A's settings";
}

// The log a run keeps (-L) says, for each record its card meets, the plan
// the run made for it and the rule that made the plan: a mark, which
// evidence, or the user's word.
TEST(RecordMatchRun, TheLogSaysThePlanForEachRecordAndTheRuleThatMadeIt)
{
    struct Case
    {
        const char* name;
        const char* killAt;  // a kill point of the first run, or none
        int killCount;
        int stopAfterPrograms;  // a power loss of the first run, or 0
        bool twinInTheSlot;
        const char* keys;
        const char* planAndRule;
    };
    const Case cases[] = {
        {"killed before the first erase", "after-record-rename", 1, 0, false, "y\n",
         "drop it (its mark: its write never touched its board)."},
        {"killed after the read-back", "before-record-unlink", 1, 0, false, "y\n",
         "drop it (its mark: its write read back whole)."},
        {"killed after the last program", "after-record-rename", 4, 0, false, "y\n",
         "drop it (its mark: its write programmed its target whole, and this chip holds that "
         "target whole)."},
        {"killed before the mark of the last program, answered yes", "before-record-rename", 4, 0,
         false, "y\ny\n", "finish it on this card (the user said this card is its board)."},
        {"stopped mid-write", nullptr, 0, 20, false, "y\n",
         "finish it on this card (the evidence: only a stop of this record's write leaves the "
         "chip as it is)."},
        {"stopped mid-write, a twin updated elsewhere in the slot", nullptr, 0, 20, true, "n\ny\n",
         "keep it for its board, and write this card as one without a record (the user said "
         "this card is another)."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CSlotRun run("0800", "--board-settings 00112233");
        const Card twin = TwinUpdatedElsewhere(run, "0800");
        if (c.killAt)
        {
            KillNextRunAt(run.m_folder, c.killAt, c.killCount);
        }
        else
        {
            run.StopAt({{"stop_after_programs", c.stopAfterPrograms}});
        }
        ASSERT_NE(run.m_folder.Updater("", "y\n").exitCode, 0);
        if (c.killAt)
        {
            RunOn(run.m_folder);
        }
        else
        {
            PowerBackOn(run.m_folder);
        }
        const std::string id = KeptNameOfRecord(run.m_folder.ReadFile(kRecordName)).substr(5, 32);
        if (c.twinInTheSlot)
        {
            PutCard(run.m_folder, 0, twin);
        }

        const ProgramResult again = run.m_folder.Updater("-L run.log", c.keys);
        EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
        const std::vector<uint8_t> log = run.m_folder.ReadFile("run.log");
        const std::string text(log.begin(), log.end());
        EXPECT_EQ(testkit::CountOf(text, "Update record of ID "), 1u) << text;
        EXPECT_TRUE(Contains(text, "Update record of ID " + id +
                                       " met by the card in the slot at 0:1:0.0: " +
                                       c.planAndRule + "\n"))
            << text;
    }
}

namespace
{
// The command a refusal in `text` printed in parentheses, the first that
// begins with `opening` ("rm -- "), which a shell then runs as printed.
std::string PrintedCommand(const std::string& text, const std::string& opening)
{
    const size_t at = text.find("(" + opening);
    EXPECT_NE(at, std::string::npos) << text;
    return at == std::string::npos ? "false" : text.substr(at + 1, text.find(')', at) - at - 1);
}

// The record of board A's stopped update, in its slot or kept for it.
struct RecordOfACase
{
    const char* name;
    bool kept;
};
constexpr RecordOfACase kRecordOfACases[] = {{"the slot's own record", false},
                                             {"a kept record", true}};

// Board A over its record (StopBoardAWithItsRecord), which the user the
// programs run as cannot read for `reason`, `step` making it readable: every
// run over A names the record with that step, the slot's own record as a
// kept one (a kept record's refusal comes once the user says A is its
// board), and nothing is written or saved; the step's command printed
// (beginning with `command`), run as a shell runs it, lets the next romuvise
// finish A with its own data.
void ExpectEveryRunNamesTheStepThatFinishesA(const CProgramFolder& folder, const RecordOfACase& c,
                                             const std::string& record, const std::string& reason,
                                             const std::string& step, const std::string& command)
{
    const std::vector<uint8_t> stopped = folder.Chip(0);
    const std::string refusal = "ERROR: The update record " + record +
                                " cannot be used: " + reason +
                                (c.kept ? ", and this card is its board" : "") + ". " + step +
                                ". The display adapter is not updated; the record is kept.\n";

    const ProgramResult updater = folder.Updater("", "y\ny\n");
    EXPECT_EQ(updater.exitCode, 2) << updater.out << updater.err;
    EXPECT_TRUE(Contains(updater.err, refusal)) << updater.err;
    const ProgramResult romvise = folder.Romvise("--index=0 new.rom", "y\ny\n");
    EXPECT_EQ(romvise.exitCode, 2) << romvise.out << romvise.err;
    EXPECT_TRUE(Contains(romvise.err, refusal)) << romvise.err;
    const ProgramResult backup = folder.Updater("-b", "y\ny\n");
    if (c.kept)
    {
        EXPECT_TRUE(Contains(backup.out, "NOTE: The update record " + record +
                                             " is kept for its board, but it cannot be read (" +
                                             reason + "): nothing is saved for it. " + step +
                                             ".\n"))
            << backup.out;
    }
    else
    {
        EXPECT_TRUE(Contains(backup.err, "ERROR: Nothing is saved while the update record cannot "
                                         "be used: the chip may be half-written. " +
                                             step + ".\n"))
            << backup.err;
    }
    EXPECT_TRUE(folder.Chip(0) == stopped) << "board A as its stop left it";

    ASSERT_EQ(folder.Run(PrintedCommand(updater.err, command)).exitCode, 0);
    const ProgramResult home = folder.Updater("", "y\ny\n");
    EXPECT_EQ(home.exitCode, 0) << home.out << home.err;
    ExpectBoardHome(folder, 0, kSlotBoardSerial);
    EXPECT_TRUE(HoldsSettingsA(folder.Chip(0))) << "board A's own settings";
}
} // namespace

// Board A's record, in its slot or kept for it, given to another user: the
// step is that user's chown, as root.
TEST(RecordMatchRun, ARecordOfAnotherUserNamesTheChownThatMakesItUsable)
{
    if (::geteuid() != 0)
    {
        GTEST_SKIP() << "only root gives a record to another user";
    }
    for (const RecordOfACase& c : kRecordOfACases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        const std::string record = folder.PathOf(StopBoardAWithItsRecord(folder, c.kept));
        ASSERT_EQ(::chown(record.c_str(), testkit::kOtherUser, testkit::kOtherUser), 0);
        ExpectEveryRunNamesTheStepThatFinishesA(
            folder, c, record, "it belongs to another user",
            "It is used once the user this program runs as owns it: make it so, as root "
            "(chown 0 -- " +
                record + "), then run this again",
            "chown ");
    }
}

// Board A's record, in its slot or kept for it, that its owner, the user the
// programs run as (not root, whom no mode keeps from a file), may not read:
// the step is the mode's chmod.
TEST(RecordMatchRun, ARecordItsModeKeepsFromItsOwnerNamesTheChmodThatMakesItUsable)
{
    for (const RecordOfACase& c : kRecordOfACases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        const std::string record = folder.PathOf(StopBoardAWithItsRecord(folder, c.kept));
        testkit::RunAsOwnerOf(
            {std::filesystem::path(record).parent_path()},
            [&]
            {
                ASSERT_EQ(::chmod(record.c_str(), 0200), 0);
                ExpectEveryRunNamesTheStepThatFinishesA(
                    folder, c, record, "it cannot be read (Permission denied)",
                    "It is used once its owner may read it: make it so (chmod u+r -- " + record +
                        "), then run this again",
                    "chmod ");
            });
    }
}

// Board A's update stops in slot 1 and its record is kept for it (card C is
// updated there meanwhile); A is back in slot 1 when someone gives the kept
// record a second name, another slot's record name or A's own slot's. The
// step every refusal prints, romvise's run of the named slot and romuvise's
// alike, removes the name that is not the record's own: its slot's name
// where its header names that slot, else its kept name. Followed, the
// record stays under its own name, and the next romuvise finishes A with
// its data.
TEST(RecordMatchRun, TheSecondNameStepLeavesTheRecordUnderItsOwnName)
{
    struct Case
    {
        int linkSlot;
        // The link is the record's own name: the header names that slot.
        bool linkIsOwnName;
    };
    for (const Case& c : {Case{2, false}, Case{3, false}, Case{1, true}})
    {
        SCOPED_TRACE("the link at slot " + std::to_string(c.linkSlot) + "'s name");
        CProgramFolder folder;
        MakeBoardsOfOwnData(folder, {"a.rom", "b.rom", "c.rom"});
        folder.MakeMachineWith("--gpu a.rom:0800 --gpu b.rom:0800 --gpu c.rom:0800");
        ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom")).exitCode, 0);
        StopGpuAt(folder, 0, {{"stop_after_programs", 2}});
        ASSERT_EQ(folder.Romvise("--index=0 --auto new.rom").exitCode, kStoppedExitCode);
        PowerBackOn(folder);
        SwapCards(folder, 0, 2);
        ASSERT_EQ(folder.Romvise("--pcisegbus=0:1:0.0 new.rom", "y\ny\n").exitCode, 0);
        SwapCards(folder, 0, 2);
        ASSERT_EQ(KeptRecordsIn(folder).size(), 1u);
        const std::string kept = folder.PathOf(KeptRecordsIn(folder)[0]);
        const std::string link =
            folder.PathOf("update-0000-0" + std::to_string(c.linkSlot) + "-00.0.rec");
        std::filesystem::create_hard_link(kept, link);
        const std::string step =
            c.linkIsOwnName ? "Remove that other name (rm -- " + kept + "), then run this again"
                            : "Its own name is " + kept + ": remove this one (rm -- " + link +
                                  "), then run this again";
        const std::string refused = "ERROR: The update record " + link +
                                    " cannot be used: it has another name too, " + kept;
        const std::string keptEnd = ". The display adapter is not updated; the record is kept.\n";

        const ProgramResult slotsRun =
            folder.Romvise("--auto --pcisegbus=0:" + std::to_string(c.linkSlot) + ":0.0 new.rom");
        EXPECT_EQ(slotsRun.exitCode, 2) << slotsRun.out << slotsRun.err;
        EXPECT_TRUE(Contains(slotsRun.err, refused + ". " + step + keptEnd)) << slotsRun.err;
        // romuvise meets A first: its slot's own record is refused, and
        // another slot's, which cannot be used, is asked about over A's chip,
        // which holds no whole firmware: 'y' refuses it.
        const ProgramResult updater = folder.Updater("", "y\ny\ny\n");
        EXPECT_EQ(updater.exitCode, 2) << updater.out << updater.err;
        EXPECT_TRUE(Contains(updater.err,
                             refused + (c.linkIsOwnName ? "" : ", and this card is its board") +
                                 ". " + step + keptEnd))
            << updater.err;

        ASSERT_EQ(folder.Run(PrintedCommand(updater.err, "rm -- ")).exitCode, 0);
        EXPECT_TRUE(std::filesystem::exists(c.linkIsOwnName ? link : kept)) << "its own name";
        EXPECT_FALSE(std::filesystem::exists(c.linkIsOwnName ? kept : link)) << "the other name";
        const ProgramResult home = folder.Updater("", "y\ny\ny\ny\ny\ny\n");
        EXPECT_EQ(home.exitCode, 0) << home.out << home.err;
        ExpectBoardHome(folder, 0, kSlotBoardSerial);
        EXPECT_TRUE(HoldsSettingsA(folder.Chip(0))) << "board A's own settings";
    }
}

// Board A's update stops late in its write; board B is updated in A's slot,
// A's record kept for A, and the kept record then belongs to another user.
// A comes home and the user says, wrongly, that it is another card: the
// write cannot make sense of the Varnex store A's stop left, and its error
// names the record and the answer that gives A its data back.
TEST(RecordMatchRun, AVarnexErrorOverACardSaidNotToBeAnUnusableRecordsBoardNamesThatRecord)
{
    if (::geteuid() != 0)
    {
        GTEST_SKIP() << "giving the record to another user needs root";
    }
    CProgramFolder folder;
    const std::string record = folder.PathOf(StopBoardAWithItsRecord(folder, true, 34));
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::vector<uint8_t> boardA = folder.Chip(0);
    ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);

    const ProgramResult saidNo = folder.Updater("", "n\ny\n");
    EXPECT_NE(saidNo.exitCode, 0) << saidNo.out << saidNo.err;
    EXPECT_TRUE(Contains(saidNo.err,
                         "ERROR: Failed to process Varnex block. This card was said not to be the "
                         "board of the update record " +
                             record +
                             " (it belongs to another user), whose stopped update may have left "
                             "its EEPROM so: where it is, run the update again and answer 'y' to "
                             "its question about that record.\n"))
        << saidNo.err;
    EXPECT_TRUE(folder.Chip(0) == boardA) << "board A as its stop left it";
}
