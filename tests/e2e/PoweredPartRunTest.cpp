// What a powered part holds while the machine runs. A run that ends inside
// an SST25 part's auto-address-increment sequence leaves the part inside it:
// a kill does not power the chip off, and the part then ignores every command
// but its next step, write disable and a status read. The next run of either
// program, on the machine that kept running, must still find the adapter and
// finish the update. The SST26's block-protection register, which may lock
// blocks against reads as well as writes, lasts as long.

#include "ProgramRun.h"
#include "TerminalRun.h"
#include "sim/MachineFile.h"
#include "sim/SimSpiFlash.h"
#include "testkit/RunAsOwner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace
{
const FirmwareSpec kSmallFirmware{.length = 0x1000};
const FirmwareSpec kSmallPackage{.version = 0x86041C00, .length = 0x1000};

// The SST25 parts that program by auto-address-increment steps: word steps
// on the SST25VF020B, byte steps on the SST25VF010A.
const char* const kAutoIncrementParts[] = {"BF/258C", "BF/0049"};

// Gives the machine's chip these faults (none when null); the machine runs
// on as the run before left it.
void SetChipFaults(CProgramFolder& folder, const nlohmann::json& faults)
{
    const std::vector<uint8_t> bytes = folder.ReadFile("machine.json");
    nlohmann::json machine = nlohmann::json::parse(bytes.begin(), bytes.end());
    for (nlohmann::json& function : machine["pci"])
    {
        if (function.contains("model") && function["model"].contains("eeprom"))
        {
            nlohmann::json& eeprom = function["model"]["eeprom"];
            if (faults.is_null())
            {
                eeprom.erase("faults");
            }
            else
            {
                eeprom["faults"] = faults;
            }
        }
    }
    folder.UseMachine(machine);
}

// The run that meets the part after the stopped one: romuvise's update, or
// romvise writing the same firmware.
ProgramResult FinishingRun(const CProgramFolder& folder, bool updater)
{
    return updater ? folder.Updater("", "y") : folder.Romvise("new.rom --auto");
}

struct CPoweredMachine
{
    CProgramFolder folder;
    std::vector<uint8_t> package = MakeFirmware(kSmallPackage);

    explicit CPoweredMachine(const std::string& part, const std::string& machineOptions)
    {
        EXPECT_EQ(folder.Stamp(package).exitCode, 0);
        folder.WriteFile("new.rom", package);
        folder.MakeMachine({MakeFirmware(kSmallFirmware)}, "--part " + part + " " + machineOptions);
    }
};
} // namespace

// Killed at the chip's 2nd program (inside the sequence's first steps) or at
// a late one (deep inside a later sequence), then `makemachine --run-on`:
// the next run of either program identifies the part, finishes the update
// and leaves no record.
TEST(PoweredPartRun, AKillInsideAnAutoIncrementSequenceIsFinishedByTheNextRun)
{
    for (const char* part : kAutoIncrementParts)
    {
        for (const char* count : {"2", "1500"})
        {
            for (const bool updater : {true, false})
            {
                SCOPED_TRACE(std::string(part) + ", killed at program " + count + ", then " +
                             (updater ? "romuvise" : "romvise"));
                CPoweredMachine setup(part, std::string("--kill-at at-chip-program:SIGKILL:") + count);
                const ProgramResult killed = setup.folder.Updater("", "y");
                ASSERT_NE(killed.exitCode, 0) << killed.out << killed.err;
                ASSERT_FALSE(ChipHolds(setup.folder.Chip(0), setup.package));
                const ProgramResult ranOn =
                    setup.folder.Run(std::string(MAKEMACHINE_PATH) + " --run-on .");
                ASSERT_EQ(ranOn.exitCode, 0) << ranOn.err;

                const ProgramResult run = FinishingRun(setup.folder, updater);

                EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
                EXPECT_TRUE(Contains(run.out, "Update successful.")) << run.out;
                EXPECT_TRUE(ChipHolds(setup.folder.Chip(0), setup.package));
                EXPECT_FALSE(std::filesystem::exists(setup.folder.PathOf(kRecordName)));
            }
        }
    }
}

// A step of the sequence that outlasts the driver's busy wait ends the run
// with the timeout, a failure that may have left the chip half-written; the
// part, slow but powered, is not left inside the sequence, and the next run
// of either program finishes the update.
TEST(PoweredPartRun, ABusyWaitTimeoutBetweenTwoStepsIsFinishedByTheNextRun)
{
    for (const char* part : kAutoIncrementParts)
    {
        for (const bool updater : {true, false})
        {
            SCOPED_TRACE(std::string(part) + ", then " + (updater ? "romuvise" : "romvise"));
            CPoweredMachine setup(part, "");
            // The 3rd step stays busy past the 1000 polls of its wait.
            SetChipFaults(setup.folder, {{"extra_busy_reads", 1200}, {"slow_program", 3}});
            const ProgramResult timedOut = setup.folder.Updater("", "y");
            ASSERT_EQ(timedOut.exitCode, 2) << timedOut.out << timedOut.err;
            EXPECT_TRUE(Contains(timedOut.out + timedOut.err,
                                 "Exceeded maximum wait time to program a single page"))
                << timedOut.out << timedOut.err;
            SetChipFaults(setup.folder, nullptr);

            const ProgramResult run = FinishingRun(setup.folder, updater);

            EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
            EXPECT_TRUE(ChipHolds(setup.folder.Chip(0), setup.package));
            EXPECT_FALSE(std::filesystem::exists(setup.folder.PathOf(kRecordName)));
        }
    }
}

namespace
{
// The board's firmware holding its own settings, and the package's newer
// firmware holding others: an update keeps the board's.
const std::string kSst26BoardSettings = "A1A2A3A4";
const std::string kSst26PackageSettings = "B1B2B3B4";

bool HoldsHex(const std::vector<uint8_t>& chip, const std::string& hex)
{
    std::vector<uint8_t> bytes;
    for (size_t at = 0; at + 1 < hex.size(); at += 2)
    {
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(at, 2), nullptr, 16)));
    }
    return std::search(chip.begin(), chip.end(), bytes.begin(), bytes.end()) != chip.end();
}

// An SST26WF080B behind a GPU of `deviceId`, its chip holding the board's
// firmware, and romuvise stamped with the package.
struct CSst26Machine
{
    CProgramFolder folder;
    std::vector<uint8_t> firmware;

    explicit CSst26Machine(const char* deviceId = "0800")
    {
        const std::string make = std::string(MAKEFIRMWARE_PATH) + " --device-id " + deviceId +
                                 " --size 1000 --board-settings ";
        EXPECT_EQ(folder.Run(make + kSst26BoardSettings + " --version 86041B00 old.rom").exitCode, 0);
        EXPECT_EQ(folder.Run(make + kSst26PackageSettings + " --version 86041C00 new.rom").exitCode, 0);
        firmware = folder.ReadFile("old.rom");
        EXPECT_EQ(folder.Stamp(folder.ReadFile("new.rom")).exitCode, 0);
        folder.MakeMachineWith(std::string("--gpu old.rom:") + deviceId + " --part BF/2658");
        std::filesystem::create_directory(folder.PathOf("saved"));
    }
};

// Another program on the running machine at the SST26's pins: it reads and
// writes the part's block-protection register, which the part keeps until
// it powers up (beside the chip's contents, in its powered state).
class COtherMaster
{
public:
    explicit COtherMaster(const CProgramFolder& folder)
        : m_part(CSimSpiFlash::FindPart(0xBF, 0x2658)),
          m_chip("other master", m_part, ESimSpiFlavour::Standard,
                 std::make_shared<CSimChipStore>(m_part.sizeBytes), nullptr, nullptr)
    {
        m_chip.KeepPoweredStateIn(SimChipPoweredFile(folder.PathOf("chip0.bin")));
    }

    std::vector<uint8_t> Register() { return Frame({0x72}, m_part.blockProtectionBytes); }
    void SetRegister(const std::vector<uint8_t>& bits)
    {
        Frame({0x06}, 0);
        std::vector<uint8_t> frame = {0x42};
        frame.insert(frame.end(), bits.begin(), bits.end());
        Frame(frame, 0);
    }
    // Locks the register down until the part powers up (write enable, 0x8D).
    void LockDown()
    {
        Frame({0x06}, 0);
        Frame({0x8D}, 0);
    }

private:
    // Mode 0: data set while the clock is low, the part's output read then.
    std::vector<uint8_t> Frame(const std::vector<uint8_t>& sent, size_t received)
    {
        std::vector<uint8_t> answer(received);
        const auto transfer = [&](uint8_t out)
        {
            uint8_t in = 0;
            for (int bit = 7; bit >= 0; --bit)
            {
                const bool data = (out >> bit) & 1u;
                in = static_cast<uint8_t>(in << 1 | (m_chip.DataOut() ? 1 : 0));
                m_chip.SetLines(true, false, data);
                m_chip.SetLines(true, true, data);
                m_chip.SetLines(true, false, data);
            }
            return in;
        };
        m_chip.SetLines(true, false, false);
        for (const uint8_t value : sent)
        {
            transfer(value);
        }
        for (uint8_t& value : answer)
        {
            value = transfer(0x00);
        }
        m_chip.SetLines(false, false, false);
        return answer;
    }

    const SimFlashPart& m_part;
    CSimSpiFlash m_chip;
};

const std::vector<uint8_t> kSst26PowerUpLock = {0x55, 0x55, 0xFF, 0xFF};
const std::vector<uint8_t> kSst26Unlocked = {0x00, 0x00, 0x00, 0x00};
// Every lock of the register: the four 8 KiB blocks at each end locked
// against reads too, the firmware's head among them.
const std::vector<uint8_t> kSst26EveryLock = {0xFF, 0xFF, 0xFF, 0xFF};
// Those after the global unlock, which clears the write locks only.
const std::vector<uint8_t> kSst26ReadLocksOnly = {0xAA, 0xAA, 0x00, 0x00};

// The package's version as its firmware holds it.
const std::string kSst26PackageVersion = "001C0486";

// A run on the machine and what it must show and leave.
struct Sst26Run
{
    const char* name;
    bool updater;
    std::string arguments;
    int exitCode;
    std::vector<std::string> shown;
    std::vector<uint8_t> registerAfter;
    // The run writes the package, the board's settings kept; otherwise the
    // chip keeps the board's firmware.
    bool updates = false;
    // The file the run saves, which must hold the board's firmware when the
    // run succeeds and not exist when it fails ("" for none).
    std::string saves = "";
    // The answers typed (empty: yes to every question).
    std::string keys = "";
};

// Runs it and judges what it showed and left; nothing ever reads the
// firmware as erased.
void ExpectRun(const CSst26Machine& setup, const Sst26Run& run)
{
    const ProgramResult result =
        run.updater ? setup.folder.Updater(run.arguments, run.keys.empty() ? "y\n" : run.keys)
                    : setup.folder.Romvise(run.arguments, run.keys.empty() ? "y\ny\n" : run.keys);
    const std::string text = result.out + result.err;
    EXPECT_EQ(result.exitCode, run.exitCode) << text;
    ExpectTexts(text, run.shown,
                {"EEPROM is erased", "EEPROM appears to be erased", "Image Size : 0 bytes"});
    EXPECT_EQ(COtherMaster(setup.folder).Register(), run.registerAfter);
    const std::vector<uint8_t> chip = setup.folder.Chip(0);
    EXPECT_TRUE(HoldsHex(chip, kSst26BoardSettings)) << "the board's settings are gone";
    EXPECT_EQ(HoldsHex(chip, kSst26PackageVersion), run.updates);
    if (run.saves.empty())
    {
        return;
    }
    const bool saved = std::filesystem::exists(setup.folder.PathOf(run.saves));
    ASSERT_EQ(saved, run.exitCode == 0) << text;
    if (saved)
    {
        const std::vector<uint8_t> file = setup.folder.ReadFile(run.saves);
        EXPECT_TRUE(file.size() >= setup.firmware.size() &&
                    std::equal(setup.firmware.begin(), setup.firmware.end(), file.begin()))
            << "the saved file does not hold the firmware";
    }
}
} // namespace

// The SST26WF080B keeps its protection in its block-protection register, not
// in status bits: --protecton sets the write lock of every block, as the part
// powers up, and none against reads, reads the register back, and says it is
// done only then. The firmware stays readable while the machine runs: a save
// and a backup hold it, and an update, which lifts the lock first as the
// part's catalogue entry asks, keeps the board's settings.
TEST(PoweredPartRun, TheSst26IsLockedThroughItsBlockProtectionRegister)
{
    const std::vector<Sst26Run> runs = {
        {"romvise --save", false, "--save saved.rom", 0, {"Saving of image completed.\n"},
         kSst26PowerUpLock, false, "saved.rom"},
        {"romuvise -b", true, "-b saved", 0, {"Saving of image completed.\n"}, kSst26PowerUpLock,
         false, "saved/image000.bkr"},
        {"romvise new.rom", false, "new.rom", 0, {"Update successful.\n"}, kSst26Unlocked, true},
        {"romuvise", true, "", 0, {"Update successful.\n"}, kSst26Unlocked, true},
    };
    for (const Sst26Run& run : runs)
    {
        SCOPED_TRACE(run.name);
        CSst26Machine setup;
        const ProgramResult locked = setup.folder.Romvise("--protecton --log=lock.log", "y");
        ASSERT_EQ(locked.exitCode, 0) << locked.out << locked.err;
        EXPECT_TRUE(Contains(locked.out, "Write protecting EEPROM complete.\n")) << locked.out;
        const std::vector<uint8_t> log = setup.folder.ReadFile("lock.log");
        EXPECT_TRUE(Contains(std::string(log.begin(), log.end()),
                             "EEPROM block-protection register: 5555FFFF\n"));
        EXPECT_EQ(COtherMaster(setup.folder).Register(), kSst26PowerUpLock);
        ExpectRun(setup, run);
    }
}

// Another program on the running machine locks the SST26's 8 KiB blocks at
// both ends against reads, the firmware's head among them, so that they read
// as erased. A run that only reads the firmware refuses, naming the blocks
// and --protectoff, with no file saved and the part as it was; --list and
// --check read no firmware and go on. A run that writes lifts the whole
// register before its first read, says so, and updates with the board's
// settings kept.
TEST(PoweredPartRun, BlocksLockedAgainstReadsAreNeverReadAsErased)
{
    const std::string blocks = "The EEPROM's blocks 0x000000-0x007FFF and 0x0F8000-0x0FFFFF are "
                               "locked against reads";
    const std::string refused = "ERROR: " + blocks +
                                ", and would read as erased: nothing is read. romvise "
                                "--pcisegbus=0:1:0.0 --protectoff lifts the protection.\n";
    const std::string lifted =
        "NOTE: " + blocks + ": this run lifts the protection before it reads the firmware.\n";
    const std::vector<Sst26Run> runs = {
        {"romvise --save", false, "--save saved.rom", 2, {refused}, kSst26EveryLock, false,
         "saved.rom"},
        {"romuvise -b", true, "-b saved", 2, {refused}, kSst26EveryLock, false, "saved/image000.bkr"},
        {"romvise --list", false, "--list", 0, {"<0> Korvan Avrel2 800 "}, kSst26EveryLock},
        {"romvise --check", false, "--check", 0,
         {"EEPROM ID (BF,2658) : uChip SST26WF080B 1.65-1.95V 8192Kx1S, page\n"}, kSst26EveryLock},
        {"romvise new.rom", false, "new.rom", 0, {lifted, "Update successful.\n"}, kSst26Unlocked,
         true},
        {"romuvise", true, "", 0, {lifted, "Update successful.\n"}, kSst26Unlocked, true},
        // Answered no: nothing is written, and the register is as it was.
        {"romvise new.rom, answered no", false, "new.rom", 2, {lifted},
         kSst26EveryLock, false, "", "n\n"},
        {"romuvise, answered no", true, "", 5, {lifted}, kSst26EveryLock, false, "",
         "n\n"},
    };
    for (const Sst26Run& run : runs)
    {
        SCOPED_TRACE(run.name);
        CSst26Machine setup;
        COtherMaster(setup.folder).SetRegister(kSst26EveryLock);
        ExpectRun(setup, run);
    }
}

// A writing run lifts the read locks other software set before its first
// read, and notes the register as it found them first. Killed at its
// question, it leaves them lifted: a run that only reads says so and changes
// nothing, and the next writing run puts them back from the note before
// anything else and says so; answered no, that run gives them back too and
// no note stays.
TEST(PoweredPartRun, ReadLocksARunKilledAtItsQuestionLeftLiftedAreSaidAndPutBack)
{
    const std::string note = "locks-0000-01-00.0.lifted";
    const std::string leftLifted = "NOTE: An earlier run lifted the EEPROM's protection to read it "
                                   "and ended before it put it back";
    struct Killed
    {
        const char* name;
        bool updater;
        const char* prompt;
    };
    const Killed killedRuns[] = {
        {"romvise new.rom", false, "Press 'y' to confirm (any other key to abort): "},
        {"romuvise", true, "Press 'y' to confirm ('s' to skip, 'a' to abort): "},
    };
    const std::vector<Sst26Run> after = {
        {"romvise --save", false, "--save saved.rom", 0,
         {leftLifted + " (" , note + " holds it as found): the next run that writes this display "
          "adapter puts it back first. This run changes nothing.\n", "Saving of image completed.\n"},
         kSst26Unlocked, false, "saved.rom"},
        {"romuvise -b", true, "-b saved", 0, {leftLifted, "Saving of image completed.\n"},
         kSst26Unlocked, false, "saved/image000.bkr"},
        {"romvise --list", false, "--list", 0, {leftLifted}, kSst26Unlocked},
        {"romvise new.rom, answered no", false, "new.rom", 2,
         {leftLifted + ": this run puts it back as that run found it before it goes on.\n",
          "NOTE: The EEPROM's blocks 0x000000-0x007FFF and 0x0F8000-0x0FFFFF are locked against "
          "reads: this run lifts the protection before it reads the firmware.\n"},
         kSst26EveryLock, false, "", "n\n"},
    };
    for (const Killed& killed : killedRuns)
    {
        SCOPED_TRACE(killed.name);
        CSst26Machine setup;
        COtherMaster(setup.folder).SetRegister(kSst26EveryLock);
        CTerminalRun run(setup.folder.PathOf(""),
                         killed.updater ? std::vector<std::string>{setup.folder.PathOf("romuvise")}
                                        : std::vector<std::string>{ROMVISE_PATH, "new.rom"});
        ASSERT_TRUE(run.Started());
        ASSERT_TRUE(run.WaitFor(killed.prompt)) << run.Shown();
        run.Kill();
        ASSERT_EQ(COtherMaster(setup.folder).Register(), kSst26Unlocked);
        ASSERT_TRUE(std::filesystem::exists(setup.folder.PathOf(note)));
        for (const Sst26Run& next : after)
        {
            SCOPED_TRACE(next.name);
            ExpectRun(setup, next);
            EXPECT_EQ(std::filesystem::exists(setup.folder.PathOf(note)),
                      next.registerAfter == kSst26Unlocked);
        }
    }
    // Answered no with nothing left lifted, the run gives the locks back and
    // its own note goes with them; answered yes, it writes the part, whose
    // protection is then the update's, and its note goes too.
    CSst26Machine setup;
    COtherMaster(setup.folder).SetRegister(kSst26EveryLock);
    for (const Sst26Run& run :
         {Sst26Run{"romuvise, answered no", true, "", 5, {}, kSst26EveryLock, false, "", "n\n"},
          Sst26Run{"romuvise", true, "", 0, {"Update successful.\n"}, kSst26Unlocked, true}})
    {
        SCOPED_TRACE(run.name);
        ExpectRun(setup, run);
        EXPECT_FALSE(std::filesystem::exists(setup.folder.PathOf(note)));
    }
}

// The note of the locks a run killed at its question lifted stands only for
// a part that still reads as that run left it. Once the machine was turned
// off and on, the part holds its power-up locks: the next write, answered
// no, says the note is void, removes it and leaves the part as it powered
// up, neither read-locked again nor stripped of its write locks. On a
// machine restarted without losing power, the note puts the locks back (as
// on one that ran on, which ReadLocksARunKilledAtItsQuestionLeftLiftedAre-
// SaidAndPutBack shows).
TEST(PoweredPartRun, ANoteOfLiftedLocksStandsOnlyForAPartStillLifted)
{
    const std::string note = "locks-0000-01-00.0.lifted";
    const std::string earlier = "NOTE: An earlier run lifted the EEPROM's protection to read it "
                                "and ended before it put it back";
    const std::string putBack =
        earlier + ": this run puts it back as that run found it before it goes on.\n";
    // The note is named by its path in the state folder.
    const std::vector<std::string> voided = {
        earlier + ", but the EEPROM's protection is no longer as that run left it (the machine "
                  "may have been turned off since): the note /",
        "/" + note + " is void, and the protection is left as it reads.\n"};
    struct Case
    {
        const char* name;
        // The makemachine option between the kill and the next run.
        const char* between;
        std::vector<std::string> shown;
        std::vector<uint8_t> registerAfter;
    };
    const Case cases[] = {
        {"powered off and on", "--power-on", voided, kSst26PowerUpLock},
        // A warm reboot keeps the card powered, and the part as the lift
        // left it.
        {"restarted warm", "--reboot", {putBack}, kSst26ReadLocksOnly},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CSst26Machine setup;
        COtherMaster(setup.folder).SetRegister(kSst26ReadLocksOnly);
        {
            CTerminalRun run(setup.folder.PathOf(""), {ROMVISE_PATH, "new.rom"});
            ASSERT_TRUE(run.Started());
            ASSERT_TRUE(run.WaitFor("Press 'y' to confirm (any other key to abort): "))
                << run.Shown();
            run.Kill();
        }
        ASSERT_TRUE(std::filesystem::exists(setup.folder.PathOf(note)));
        const ProgramResult between =
            setup.folder.Run(std::string(MAKEMACHINE_PATH) + " " + c.between + " .");
        ASSERT_EQ(between.exitCode, 0) << between.err;
        ExpectRun(setup, {"romvise new.rom, answered no", false, "new.rom", 2, c.shown,
                          c.registerAfter, false, "", "n\n"});
        EXPECT_FALSE(std::filesystem::exists(setup.folder.PathOf(note)));
    }
}

// Behind the microcontroller, which cannot read the SST26's block locks, a
// part whose 8 KiB blocks at the ends read erased may be locked against
// reads: a save and a backup say so and name the power cycle that ends the
// locks rather than calling the part erased (the microcontroller's unlock
// clears write locks only, so romvise --protectoff would leave them), and a
// save of the whole part says which blocks may not be what the chip holds.
// The update lifts the write locks, says it did, and does not take the part
// for erased.
TEST(PoweredPartRun, BlocksThatMayBeLockedBehindTheMicrocontrollerAreSaidSo)
{
    const std::string mayBeLocked =
        ", and may be locked against reads there by other software (the microcontroller cannot "
        "read its block locks)";
    // romvise --protectoff would not lift them: the microcontroller's unlock
    // clears the part's write locks only.
    const std::string powerCycle = "Turn the machine off and on (the part powers up with no block "
                                   "locked against reads), then run this again.\n";
    // Where a block still reads erased after the power cycle, it is erased:
    // the power cycle is not named again as the way on.
    const std::string stillErased =
        "Turn the machine off and on (the part powers up with no block locked against reads), "
        "then run this again. If it still reads so once the machine has been turned off and on, ";
    const std::vector<Sst26Run> runs = {
        {"romvise --save", false, "--save saved.rom", 2,
         {"ERROR: Nothing is saved: the EEPROM reads as erased at 0x000000-0x007FFF, where its "
          "firmware begins" + mayBeLocked + ". " + stillErased +
          "it is erased there: to save the whole EEPROM as it is, run romvise "
          "--pcisegbus=0:1:0.0 --save --entire FILE.\n"},
         kSst26EveryLock, false, "saved.rom"},
        {"romuvise -b", true, "-b saved", 1,
         {"WARNING: The EEPROM reads as erased at 0x000000-0x000FFF, where its firmware begins" +
          mayBeLocked + ": unable to check for update. " + powerCycle},
         kSst26EveryLock},
        {"romvise --save --entire", false, "--save --entire whole.rom", 0,
         {"NOTE: The EEPROM reads as erased at 0x000000-0x007FFF and 0x0F8000-0x0FFFFF" +
              mayBeLocked +
              ": the file may not hold what the chip holds there. " + stillErased +
              "the file holds what the chip holds.\n",
          "Saving of image completed.\n"},
         kSst26EveryLock},
        {"romuvise", true, "", 1,
         {"NOTE: This run lifted the EEPROM's protection before it read the firmware, and wrote "
          "nothing. The microcontroller cannot read which blocks other software had locked "
          "against reads or writes, so those locks are not put back: the EEPROM is left "
          "unprotected.\n",
          "WARNING: The EEPROM reads as erased at 0x000000-0x000FFF, where its firmware begins" +
              mayBeLocked + ": unable to check for update. " + powerCycle},
         kSst26ReadLocksOnly, false, "", "n\n"},
    };
    for (const Sst26Run& run : runs)
    {
        SCOPED_TRACE(run.name);
        CSst26Machine setup("0900");
        COtherMaster(setup.folder).SetRegister(kSst26EveryLock);
        ExpectRun(setup, run);
    }
}

// Behind the Kestrix microcontroller the SST26 cannot be write-protected: the
// microcode protects a part by a status write after the global unlock, and
// this part has no protect bits. --protecton refuses before it sends
// anything, the part locked as it powered up, and does not say it is done.
TEST(PoweredPartRun, TheSst26BehindTheMicrocontrollerIsNotSaidToBeProtected)
{
    CSst26Machine setup("0900");
    ExpectRun(setup, {"kind 9 --protecton", false, "--protecton", 2,
                      {"\nSetting of EEPROM protect failed.\n\nERROR: The microcontroller cannot "
                       "write-protect this EEPROM (SST26WF080B): its status register has no "
                       "protect bits. Nothing was changed, and this run did not write-protect "
                       "the EEPROM.\n"},
                      kSst26PowerUpLock});
    const ProgramResult again = setup.folder.Romvise("--protecton", "y");
    EXPECT_FALSE(Contains(again.out + again.err, "Write protecting EEPROM complete."));
}

// Another program left the part in deep power-down, where it ignores every
// command but its release, and the machine runs on. An update wakes it before
// identifying it, so that it is taken for itself and not for the older part
// its signature names (a W25X10 for an M25P10, an MX25L512 for an M25P05,
// whose larger erase blocks would wipe the firmware's head twice): the
// firmware is written with the board's 0x85 block and Varnex serial number
// kept.
TEST(PoweredPartRun, APartLeftInDeepPowerDownIsUpdatedAsItself)
{
    struct Case
    {
        const char* part;
        const char* identified;
    };
    const Case cases[] = {
        {"EF/3011", "EEPROM ID (EF,3011) : WBond W25X10A 2.7-3.6V 1024Kx1S, page\n"},
        {"C2/2010", "EEPROM ID (C2,2010) : MX MX25L512 2.7-3.6V 512Kx1S, page\n"},
    };
    const std::string boardBlock = "B0A4D0A7A0112233";
    const std::string packageBlock = "B0A4D0A7A0445566";
    // The package's version as its firmware holds it.
    const std::string packageVersion = "001C0486";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.part);
        CProgramFolder folder;
        const std::string make = std::string(MAKEFIRMWARE_PATH) + " --size 8000 ";
        ASSERT_EQ(folder.Run(make + "--board-block " + boardBlock +
                             " --varnex-serial SN-BOARD old.rom").exitCode, 0);
        ASSERT_EQ(folder.Run(make + "--version 86041C00 --board-block " + packageBlock +
                             " --varnex-serial SN-PACK new.rom").exitCode, 0);
        folder.MakeMachineWith(std::string("--gpu old.rom:0800 --part ") + c.part +
                               " --fault deep-power-down");

        const ProgramResult run = folder.Romvise("new.rom", "y\ny\n");

        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        ExpectTexts(run.out, {c.identified, "Update successful.\n"}, {"ERROR"});
        const std::vector<uint8_t> chip = folder.Chip(0);
        EXPECT_TRUE(HoldsHex(chip, packageVersion)) << "the package is not written";
        EXPECT_TRUE(HoldsHex(chip, boardBlock)) << "the board's 0x85 block is gone";
        EXPECT_FALSE(HoldsHex(chip, packageBlock));
        const std::string text(chip.begin(), chip.end());
        EXPECT_TRUE(Contains(text, "SN-BOARD")) << "the board's Varnex serial number is gone";
        EXPECT_FALSE(Contains(text, "SN-PACK"));
    }
}

// Behind the microcontroller one 8 KiB block inside the firmware is locked
// against reads and reads erased: a save refuses, naming the block and the
// power cycle that ends the lock, instead of saving 0xFF for it.
TEST(PoweredPartRun, ASaveBehindTheMicrocontrollerJudgesEachLockableBlock)
{
    CProgramFolder folder;
    ASSERT_EQ(folder.Run(std::string(MAKEFIRMWARE_PATH) +
                         " --device-id 0900 --size 8000 old.rom").exitCode, 0);
    folder.MakeMachineWith("--gpu old.rom:0900 --part BF/2658");
    // The read lock of the block at 0x2000.
    COtherMaster(folder).SetRegister({0x00, 0x08, 0x00, 0x00});

    const ProgramResult run = folder.Romvise("--save saved.rom", "y\n");

    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    ExpectTexts(run.out + run.err,
                {"ERROR: Nothing is saved: the EEPROM reads as erased at 0x002000-0x003FFF, inside "
                 "its firmware, and may be locked against reads there by other software (the "
                 "microcontroller cannot read its block locks). Turn the machine off and on (the "
                 "part powers up with no block locked against reads), then run this again.\n"},
                {"Saving of image completed."});
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf("saved.rom")));
}

// Other software locked the SST26's end blocks against reads and then locked
// its register down. An update, by either program, cannot lift the locks, and
// the blocks read as erased: it refuses, naming the cause and the power cycle that ends it, and
// the board's firmware stays, its 0x85 block and Varnex serial number with
// it. After the power cycle the update goes through, keeping them.
TEST(PoweredPartRun, AnUpdateOverReadLocksItCannotLiftRefusesAndKeepsTheBoardsData)
{
    struct Case
    {
        const char* deviceId;
        std::string refusal;
    };
    const Case cases[] = {
        {"0800",
         "ERROR: The EEPROM's blocks 0x000000-0x007FFF and 0x0F8000-0x0FFFFF are locked against "
         "reads, and would read as erased: nothing is read. The EEPROM's block-protection "
         "register is locked down (other software sent the part its lock-down command), so its "
         "protection was not changed: the part keeps the register as it is (0xFF 0xFF 0xFF 0xFF) "
         "until it powers up again. Turn the machine off and on, then try again.\n"},
        {"0900",
         "ERROR: The EEPROM reads as erased at 0x000000-0x007FFF, where its firmware begins, and "
         "may be locked against reads there by other software (the microcontroller cannot read "
         "its block locks), and holds firmware after it: nothing is read. Turn the machine off "
         "and on (the part powers up with no block locked against reads), then run this "
         "again.\n"},
    };
    const std::string boardBlock = "B0A4D0A7A0112233";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.deviceId);
        CProgramFolder folder;
        const std::string make = std::string(MAKEFIRMWARE_PATH) + " --device-id " + c.deviceId +
                                 " --size 10000 ";
        ASSERT_EQ(folder.Run(make + "--board-block " + boardBlock +
                             " --varnex-serial SN-BOARD old.rom").exitCode, 0);
        ASSERT_EQ(folder.Run(make + "--version 86041C00 --board-block B0A4D0A7A0445566 "
                             "--varnex-serial SN-PACK new.rom").exitCode, 0);
        folder.MakeMachineWith(std::string("--gpu old.rom:") + c.deviceId + " --part BF/2658");
        COtherMaster other(folder);
        other.SetRegister(kSst26EveryLock);
        other.LockDown();
        const std::vector<uint8_t> before = folder.Chip(0);

        ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom")).exitCode, 0);

        for (const bool updater : {false, true})
        {
            SCOPED_TRACE(updater ? "romuvise" : "romvise new.rom");
            const ProgramResult run = updater ? folder.Updater("", "y\n")
                                              : folder.Romvise("new.rom", "y\ny\n");
            EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
            ExpectTexts(run.out + run.err, {c.refusal},
                        {"EEPROM is erased", "EEPROM appears to be erased", "Update successful."});
            EXPECT_TRUE(ChipHolds(folder.Chip(0), before)) << "the chip was written";
        }
        if (std::string(c.deviceId) == "0800")
        {
            PowerBackOn(folder);
            const ProgramResult again = folder.Romvise("new.rom", "y\ny\n");
            EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
            const std::vector<uint8_t> chip = folder.Chip(0);
            EXPECT_TRUE(HoldsHex(chip, kSst26PackageVersion));
            EXPECT_TRUE(HoldsHex(chip, boardBlock)) << "the board's 0x85 block is gone";
            const std::string text(chip.begin(), chip.end());
            EXPECT_TRUE(Contains(text, "SN-BOARD")) << "the board's Varnex serial number is gone";
        }
    }
}

// The step a refused save names gets out: behind the GPU's own pins
// romvise --protectoff writes the block-protection register, which lifts
// the read locks; behind the microcontroller, whose unlock leaves them, the
// save names a power cycle instead, and --protectoff does not lead back to
// the same refusal as a way on.
TEST(PoweredPartRun, TheStepARefusedSaveNamesGetsOut)
{
    struct Case
    {
        const char* deviceId;
        const char* step;
        // The run the step stands for.
        bool powerCycle;
    };
    for (const Case& c :
         {Case{"0800", "romvise --pcisegbus=0:1:0.0 --protectoff lifts the protection.", false},
          Case{"0900", "Turn the machine off and on", true}})
    {
        SCOPED_TRACE(c.deviceId);
        CSst26Machine setup(c.deviceId);
        COtherMaster(setup.folder).SetRegister(kSst26EveryLock);
        const ProgramResult refused = setup.folder.Romvise("--save saved.rom", "y\n");
        ASSERT_EQ(refused.exitCode, 2) << refused.out << refused.err;
        EXPECT_TRUE(Contains(refused.err, c.step)) << refused.err;
        EXPECT_EQ(Contains(refused.err, "--protectoff"), !c.powerCycle) << refused.err;

        if (c.powerCycle)
        {
            PowerBackOn(setup.folder);
        }
        else
        {
            const ProgramResult off =
                setup.folder.Romvise("--pcisegbus=0:1:0.0 --protectoff", "y\n");
            ASSERT_EQ(off.exitCode, 0) << off.out << off.err;
            EXPECT_EQ(COtherMaster(setup.folder).Register(), kSst26Unlocked);
        }
        const ProgramResult saved = setup.folder.Romvise("--save saved.rom", "y\n");
        EXPECT_EQ(saved.exitCode, 0) << saved.out << saved.err;
        EXPECT_TRUE(Contains(saved.out, "Saving of image completed.\n")) << saved.out;
    }
}

namespace
{
// The board's own data on a secure adapter's firmware, and other data the
// package brings in their places: an update keeps the board's.
const std::string kHeadBoardSerial = "SN-BOARD";
const std::string kHeadBoardBlock = "B0A4D0A7A0112233";
const std::string kHeadPackageSerial = "SN-PACK";
const std::string kHeadPackageBlock = "9A9B9C9D";

// A secure adapter of `deviceId` on an SST26WF080B whose firmware an update
// stopped after its `erases`-th 4 KiB erase, with its update record gone and
// the power back on; romuvise stamped with the package, new.rom.
void LeaveHeadErasedAfter(CProgramFolder& folder, const std::string& deviceId, int erases)
{
    const std::string make = std::string(MAKEFIRMWARE_PATH) + " --device-id " + deviceId +
                             " --size 10000 --sign keys ";
    ASSERT_EQ(folder.Run(make + "--varnex-serial " + kHeadBoardSerial + " --board-block " +
                         kHeadBoardBlock + " old.rom")
                  .exitCode,
              0);
    ASSERT_EQ(folder.Run(make + "--version 86041C00 --varnex-serial " + kHeadPackageSerial +
                         " --board-block " + kHeadPackageBlock + " new.rom")
                  .exitCode,
              0);
    ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom")).exitCode, 0);
    folder.MakeMachineWith("--gpu old.rom:" + deviceId + " --part BF/2658 --root-certificate '" +
                           folder.PathOf("keys") + "'");
    if (deviceId == "0900")
    {
        StopGpuAt(folder, 0, {{"stop_after_erases", erases}});
        ASSERT_EQ(folder.Romvise("new.rom", "y\ny\n").exitCode, kStoppedExitCode);
    }
    else
    {
        // The microcode of kind 12 erases on demand, each block programmed
        // at once, so its own update never leaves blocks erased in a row:
        // the chip is left as an update that erases first leaves it.
        std::vector<uint8_t> chip = folder.Chip(0);
        std::fill_n(chip.begin(), erases * 0x1000, 0xFF);
        folder.WriteFile("chip0.bin", chip);
    }
    std::filesystem::remove(folder.PathOf(kRecordName));
    PowerBackOn(folder);
}

// "ERROR: The EEPROM reads as erased at RANGE, where its firmware begins,
// ... nothing is read.": a writing run's finding over the head the first
// `erases` 4 KiB erases left (each whole 8 KiB block named).
std::string ErasedHeadFound(int erases)
{
    char range[32];
    std::snprintf(range, sizeof range, "0x000000-0x%06X", erases / 2 * 0x2000 - 1);
    return "ERROR: The EEPROM reads as erased at " + std::string(range) +
           ", where its firmware begins, and may be locked against reads there by other software "
           "(the microcontroller cannot read its block locks), and holds firmware after it: "
           "nothing is read.";
}

const std::string kPowerCycle = "Turn the machine off and on (the part powers up with no block "
                                "locked against reads), then run this again.";

// The question of a run on a boot other than the one a run first found the
// head erased in.
const std::string kTurnedOffQuestion =
    "This display adapter's EEPROM reads as erased where its firmware begins and holds firmware "
    "after it, and the machine has been started again since a run first found it so. Was the "
    "machine turned off (not only restarted) since then? Press 'y' if it was turned off, 'n' if "
    "it was only restarted (any other key to abort): ";

const std::string kHeadTakenForErased =
    "NOTE: The machine was turned off and on: the EEPROM's head, which reads as erased, is taken "
    "for erased.\n";

// The board is home: the package written with the board's serial number and
// 0x85 block, which the stop's erases did not reach, and the note of the
// boot gone.
void ExpectBoardHomeWithItsData(const CProgramFolder& folder)
{
    const std::vector<uint8_t> chip = folder.Chip(0);
    EXPECT_TRUE(HoldsHex(chip, kSst26PackageVersion)) << "the package is not written";
    EXPECT_TRUE(HoldsHex(chip, kHeadBoardBlock)) << "the board's 0x85 block is gone";
    EXPECT_FALSE(HoldsHex(chip, kHeadPackageBlock)) << "the package's 0x85 block was written";
    EXPECT_TRUE(Contains(std::string(chip.begin(), chip.end()), kHeadBoardSerial))
        << "the board's serial number is gone";
    EXPECT_FALSE(Contains(std::string(chip.begin(), chip.end()), kHeadPackageSerial))
        << "the package's serial number was written";
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf("head-0000-01-00.0.boot")));
}

// romuvise's update, or romvise writing new.rom with these options.
ProgramResult WritingRun(const CProgramFolder& folder, bool updater, const std::string& options,
                         const std::string& keys)
{
    return updater ? folder.Updater("", keys) : folder.Romvise(options + " new.rom", keys);
}
} // namespace

// An update of a secure adapter's SST26 stopped by a power loss after its
// 2nd to 8th 4 KiB erase leaves its first 8 KiB block erased and firmware
// after it, as a part whose head other software locked against reads shows
// it. With the update record gone, only a machine turned off since the part
// was first found so tells the two apart. On the boot that found it the
// refusal stands, however often either program runs; after a warm restart
// romvise asks whether the machine was turned off, and 'n' refuses again;
// turned off and on, a run that asks nothing refuses with the run that asks,
// as romuvise does, which cannot check an erased part against its firmware;
// and 'y' takes the head for erased and writes the package with the board's
// serial number and 0x85 block, which the stop's erases did not reach.
TEST(PoweredPartRun, AHeadErasedByAPowerLossIsTakenForErasedOnlyOnTheUsersWordOfAPowerCycle)
{
    const std::string& question = kTurnedOffQuestion;
    for (const char* deviceId : {"0900", "0C00"})
    {
        for (int erases = 2; erases <= 8; ++erases)
        {
            SCOPED_TRACE(std::string(deviceId) + ", stopped after erase " +
                         std::to_string(erases));
            const std::string found = ErasedHeadFound(erases);
            const std::string started =
                found + " The machine has been started again since a run first found the EEPROM so";
            CProgramFolder folder;
            LeaveHeadErasedAfter(folder, deviceId, erases);
            const std::vector<uint8_t> stopped = folder.Chip(0);

            for (const bool sameBootUpdater : {false, true})
            {
                const ProgramResult same =
                    WritingRun(folder, sameBootUpdater, "", "y\ny\ny\n");
                EXPECT_EQ(same.exitCode, 2) << same.out << same.err;
                ExpectTexts(same.out + same.err,
                            {found + " Turn the machine off and on (the part powers up with no "
                                     "block locked against reads), then run this again.\n"},
                            {question, "Update successful."});
            }
            const ProgramResult reboot = folder.Run(std::string(MAKEMACHINE_PATH) + " --reboot .");
            ASSERT_EQ(reboot.exitCode, 0) << reboot.err;
            const ProgramResult restarted = folder.Romvise("new.rom", "n\n");
            EXPECT_EQ(restarted.exitCode, 2) << restarted.out << restarted.err;
            ExpectTexts(restarted.out + restarted.err,
                        {question, started + ", and was only restarted, which leaves the part "
                                             "powered. Turn the machine off and on (the part "
                                             "powers up with no block locked against reads), "
                                             "then run this again.\n"},
                        {"Update successful."});
            PowerBackOn(folder);
            // Neither a run that asks nothing nor romuvise, which cannot
            // check an erased part against its firmware, asks.
            const std::string asksFirst =
                ". The update of this display adapter alone (romvise --pcisegbus=0:1:0.0 FILE) "
                "asks first.\n";
            for (const bool unaskedUpdater : {false, true})
            {
                const ProgramResult unasked = WritingRun(folder, unaskedUpdater, "--auto", "y\n");
                EXPECT_EQ(unasked.exitCode, 2) << unasked.out << unasked.err;
                ExpectTexts(unasked.out + unasked.err,
                            {started + (unaskedUpdater
                                            ? ", and this update cannot check an EEPROM that "
                                              "reads as erased, so it does not ask whether it "
                                              "was turned off"
                                            : ", and a run that asks nothing does not decide "
                                              "whether it was turned off") +
                             asksFirst},
                            {question, "Update successful."});
            }
            EXPECT_TRUE(ChipHolds(folder.Chip(0), stopped)) << "a refused run wrote the chip";

            const ProgramResult asked = folder.Romvise("new.rom", "y\ny\ny\n");
            EXPECT_EQ(asked.exitCode, 0) << asked.out << asked.err;
            ExpectTexts(asked.out + asked.err,
                        {question, kHeadTakenForErased, "Update successful.\n"},
                        {"ERROR", "WARNING: Unable"});
            ExpectBoardHomeWithItsData(folder);
        }
    }
}

// On a part that cannot lock reads, an update stopped by a power loss after
// its first erases leaves the head erased and the board's serial number and
// 0x85 block whole behind it: a secure adapter's microcontroller (kind 9)
// erases the blocks it writes before it programs them, and the GPU's own pins
// program each block right after its erase, so there only the first erase
// leaves the head erased. The card moved to another machine, with no record
// of it, romvise writes it as an erased part, without asking whether the
// machine was turned off (the head reads as it is), and carries the board's
// data from behind the head, the only place they are: the card ends as the
// update without a stop leaves it.
TEST(PoweredPartRun, AHeadErasedByAPowerLossOnAPartWithoutReadLocksKeepsTheBoardsDataBehindIt)
{
    struct Case
    {
        const char* part;
        const char* deviceId;
        std::vector<int> erases;
    };
    const Case cases[] = {
        {"EF/3013", "0900", {1, 2, 4}},
        {"C8/4013", "0900", {1, 2, 4}},
        {"EF/3013", "0800", {1}},
    };
    for (const Case& c : cases)
    {
        CProgramFolder first;
        const std::string make = std::string(MAKEFIRMWARE_PATH) + " --device-id " + c.deviceId +
                                 " --size 10000 --sign keys ";
        ASSERT_EQ(first.Run(make + "--varnex-serial " + kHeadBoardSerial + " --board-block " +
                            kHeadBoardBlock + " old.rom")
                      .exitCode,
                  0);
        ASSERT_EQ(first.Run(make + "--version 86041C00 --varnex-serial " + kHeadPackageSerial +
                            " --board-block " + kHeadPackageBlock + " new.rom")
                      .exitCode,
                  0);
        const std::string parts = std::string(":") + c.deviceId + " --part " + c.part +
                                  " --root-certificate '" + first.PathOf("keys") + "'";
        first.MakeMachineWith("--gpu old.rom" + parts);
        ASSERT_EQ(first.Romvise("new.rom", "y\n").exitCode, 0);
        const std::vector<uint8_t> updated = first.Chip(0);
        for (const int erases : c.erases)
        {
            SCOPED_TRACE(std::string(c.part) + ", GPU " + c.deviceId + ", stopped after erase " +
                         std::to_string(erases));
            first.MakeMachineWith("--gpu old.rom" + parts);
            StopGpuAt(first, 0, {{"stop_after_erases", erases}});
            ASSERT_EQ(first.Romvise("new.rom", "y\n").exitCode, kStoppedExitCode);
            const Card card = TakeCard(first, 0);
            const std::string stopped(card.chip.begin(), card.chip.end());
            const size_t head = static_cast<size_t>(erases) * 0x1000;
            ASSERT_EQ(stopped.find_first_not_of('\xFF'), head) << "the head is not erased";
            ASSERT_GT(stopped.find(kHeadBoardSerial), head);
            ASSERT_TRUE(HoldsHex(card.chip, kHeadBoardBlock));

            CProgramFolder other;
            other.WriteFile("new.rom", first.ReadFile("new.rom"));
            other.MakeMachineWith("--gpu new.rom" + parts);
            PutCard(other, 0, card);
            for (const auto& entry : std::filesystem::directory_iterator(other.PathOf("")))
            {
                const std::string name = entry.path().filename().string();
                if (entry.is_regular_file() && name != "chip0.bin")
                {
                    const std::vector<uint8_t> bytes = other.ReadFile(name);
                    EXPECT_FALSE(
                        Contains(std::string(bytes.begin(), bytes.end()), kHeadBoardSerial))
                        << name << " holds the board's serial number";
                }
            }

            const ProgramResult run = other.Romvise("new.rom", "y\n");
            EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
            ExpectTexts(run.out,
                        {"Current      - Version:Unavailable (Invalid) ID:0000:0000:0000:0000\n",
                         "Update display adapter firmware?\nPress 'y' to confirm (any other key "
                         "to abort): ",
                         "Update successful.\n",
                         "Firmware image has been updated from version Unavailable (Invalid) to "
                         "86.04.1C.00.02.\n"},
                        {"Was the machine turned off", "will not be tracked"});
            ExpectTexts(run.err, {"NOTE: EEPROM appears to be erased:\n"},
                        {"ERROR", "taken for erased"});
            const std::vector<uint8_t> chip = other.Chip(0);
            const std::string text(chip.begin(), chip.end());
            EXPECT_TRUE(HoldsHex(chip, kHeadBoardBlock)) << "the board's 0x85 block is gone";
            EXPECT_FALSE(HoldsHex(chip, kHeadPackageBlock))
                << "the package's 0x85 block was written";
            EXPECT_TRUE(Contains(text, kHeadBoardSerial)) << "the board's serial number is gone";
            EXPECT_FALSE(Contains(text, kHeadPackageSerial))
                << "the package's serial number was written";
            EXPECT_TRUE(chip == updated) << "the card differs from the update without a stop";
        }
    }
}
namespace
{
// How a test keeps the machine's boot ID from the programs: its file gone,
// as on a system without /proc, or there and unreadable.
enum class HiddenBootId
{
    Missing,
    Unreadable,
};

void HideBootId(const CProgramFolder& folder, HiddenBootId how)
{
    const std::string path = folder.PathOf(kSimBootIdFile);
    if (how == HiddenBootId::Missing)
    {
        std::filesystem::remove(path);
    }
    else
    {
        std::filesystem::permissions(path, std::filesystem::perms::none);
    }
}

// The question where the boot ID cannot tell whether the machine was
// started again, `why` said in brackets.
std::string UncomparedBootQuestion(const std::string& why)
{
    return "This display adapter's EEPROM reads as erased where its firmware begins and holds "
           "firmware after it, and the machine's boot ID cannot tell whether the machine has been "
           "started again since a run first found the EEPROM so (" + why + "). Was the machine "
           "turned off (not only restarted) since then? Press 'y' if it was turned off, 'n' if it "
           "was not (any other key to abort): ";
}

// The machine turned off and on, its new boot ID kept from the programs as
// the last one was (makemachine writes it, so an unreadable one is made
// writable for it first).
void PowerCycleHidingBootId(CProgramFolder& folder, HiddenBootId how)
{
    if (how == HiddenBootId::Unreadable)
    {
        std::filesystem::permissions(folder.PathOf(kSimBootIdFile),
                                     std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write);
    }
    PowerBackOn(folder);
    HideBootId(folder, how);
}
} // namespace

// Where the machine's boot ID cannot be read (no /proc, a hidden or
// unreadable file; on the simulated machine its boot_id missing or
// unreadable), the user's word stands in for it. The first writing run over
// a head a power loss left erased refuses, saying the boot ID cannot be read
// and naming the update that asks; once the machine was turned off and on,
// romuvise and a run that asks nothing name that update, which asks; 'n'
// refuses with the power cycle, and after it 'y' brings the board home with
// its data.
TEST(PoweredPartRun, WhereTheBootIdCannotBeReadTheUsersWordStandsInForIt)
{
    const std::string found = ErasedHeadFound(2);
    const std::string cannotTell = found + " The machine's boot ID cannot tell whether the machine "
                                           "has been started again since a run first found the "
                                           "EEPROM so (this run cannot read it)";
    const std::string question = UncomparedBootQuestion("this run cannot read it");
    const std::string asksFirst = ". The update of this display adapter alone (romvise "
                                  "--pcisegbus=0:1:0.0 FILE) asks first.\n";
    for (const char* deviceId : {"0900", "0C00"})
    {
        for (const HiddenBootId how : {HiddenBootId::Missing, HiddenBootId::Unreadable})
        {
            SCOPED_TRACE(std::string(deviceId) +
                         (how == HiddenBootId::Missing ? ", boot ID missing" : ", boot ID unreadable"));
            CProgramFolder folder;
            LeaveHeadErasedAfter(folder, deviceId, 2);
            const std::vector<uint8_t> stopped = folder.Chip(0);
            const auto followEachStep = [&]
            {
                HideBootId(folder, how);
                const ProgramResult first = folder.Romvise("new.rom", "y\ny\ny\n");
                EXPECT_EQ(first.exitCode, 2) << first.out << first.err;
                ExpectTexts(first.out + first.err,
                            {found + " The machine's boot ID cannot be read, so no run can tell "
                                     "whether the machine has been started again: the update of "
                                     "this display adapter alone (romvise --pcisegbus=0:1:0.0 "
                                     "FILE) asks whether it was turned off instead. " +
                             kPowerCycle + "\n"},
                            {question, "Update successful."});

                PowerCycleHidingBootId(folder, how);
                for (const bool updater : {true, false})
                {
                    const ProgramResult unasked = WritingRun(folder, updater, "--auto", "y\n");
                    EXPECT_EQ(unasked.exitCode, 2) << unasked.out << unasked.err;
                    ExpectTexts(unasked.out + unasked.err,
                                {cannotTell +
                                 (updater ? ", and this update cannot check an EEPROM that reads "
                                            "as erased, so it does not ask whether it was turned "
                                            "off"
                                          : ", and a run that asks nothing does not decide "
                                            "whether it was turned off") +
                                 asksFirst},
                                {question, "Update successful."});
                }
                const ProgramResult notOff = folder.Romvise("--pcisegbus=0:1:0.0 new.rom", "n\n");
                EXPECT_EQ(notOff.exitCode, 2) << notOff.out << notOff.err;
                ExpectTexts(notOff.out + notOff.err,
                            {question, cannotTell + ", and the machine was not turned off since. " +
                                           kPowerCycle + "\n"},
                            {"Update successful."});
                EXPECT_TRUE(ChipHolds(folder.Chip(0), stopped)) << "a refused run wrote the chip";

                PowerCycleHidingBootId(folder, how);
                const ProgramResult asked =
                    folder.Romvise("--pcisegbus=0:1:0.0 new.rom", "y\ny\ny\n");
                EXPECT_EQ(asked.exitCode, 0) << asked.out << asked.err;
                ExpectTexts(asked.out + asked.err,
                            {question, kHeadTakenForErased, "Update successful.\n"}, {"ERROR"});
                ExpectBoardHomeWithItsData(folder);
            };
            if (how == HiddenBootId::Unreadable)
            {
                // root reads any file: the runs are another user's.
                testkit::RunAsOwnerOf({folder.PathOf(".")}, followEachStep);
            }
            else
            {
                followEachStep();
            }
        }
    }
}

// The save and the backup over a head a power loss left erased refuse,
// naming the power cycle that ends read locks and, for a head that still
// reads erased after it, the ways on that work: the update of this adapter
// alone, which asks, and the save of the whole part. Each step is followed:
// after the power cycle both refuse alike; the save of the whole part saves
// the chip as it reads; the update refuses on the boot it first found the
// head in, and once the machine was turned off and on asks and brings the
// board home with its data.
TEST(PoweredPartRun, TheSaveAndTheBackupOverAnErasedHeadNameTheWaysThatWork)
{
    const std::string erased =
        "he EEPROM reads as erased at 0x000000-0x001FFF, where its firmware begins, and may be "
        "locked against reads there by other software (the microcontroller cannot read its block "
        "locks), and holds firmware after it";
    const std::string waysOn =
        " " + kPowerCycle +
        " If it still reads so once the machine has been turned off and on, its head is erased "
        "(as an update stopped by a power loss leaves it): the update of this display adapter "
        "alone (romvise --pcisegbus=0:1:0.0 FILE) writes over it once it has asked whether the "
        "machine was turned off since it first found it so; to save the whole EEPROM as it is, "
        "run romvise --pcisegbus=0:1:0.0 --save --entire FILE.\n";
    struct Case
    {
        const char* name;
        bool updater;
        const char* arguments;
        std::string refusal;
        const char* saved;
    };
    const Case cases[] = {
        {"romvise --save", false, "--save saved.rom", "ERROR: Nothing is saved: t" + erased + "." + waysOn,
         "saved.rom"},
        {"romuvise -b", true, "-b saved", "ERROR: T" + erased + ": nothing is read." + waysOn,
         "saved"},
    };
    for (const char* deviceId : {"0900", "0C00"})
    {
        CProgramFolder folder;
        LeaveHeadErasedAfter(folder, deviceId, 2);
        const std::vector<uint8_t> stopped = folder.Chip(0);
        for (const bool turnedOff : {false, true})
        {
            for (const Case& c : cases)
            {
                SCOPED_TRACE(std::string(deviceId) + ", " + c.name +
                             (turnedOff ? ", turned off and on" : ""));
                const ProgramResult run = c.updater ? folder.Updater(c.arguments, "y\n")
                                                    : folder.Romvise(c.arguments, "y\n");
                EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
                ExpectTexts(run.out + run.err, {c.refusal}, {"Saving of image completed."});
                EXPECT_FALSE(std::filesystem::exists(folder.PathOf(c.saved)));
            }
            PowerBackOn(folder);
        }

        const ProgramResult whole =
            folder.Romvise("--pcisegbus=0:1:0.0 --save --entire whole.rom", "y\n");
        EXPECT_EQ(whole.exitCode, 0) << whole.out << whole.err;
        EXPECT_TRUE(ChipHolds(folder.ReadFile("whole.rom"), stopped))
            << "the whole part is not saved as it reads";

        const ProgramResult firstFound = folder.Romvise("--pcisegbus=0:1:0.0 new.rom", "y\ny\ny\n");
        EXPECT_EQ(firstFound.exitCode, 2) << firstFound.out << firstFound.err;
        ExpectTexts(firstFound.out + firstFound.err, {ErasedHeadFound(2) + " " + kPowerCycle + "\n"},
                    {kTurnedOffQuestion, "Update successful."});
        PowerBackOn(folder);
        const ProgramResult asked = folder.Romvise("--pcisegbus=0:1:0.0 new.rom", "y\ny\ny\n");
        EXPECT_EQ(asked.exitCode, 0) << asked.out << asked.err;
        ExpectTexts(asked.out + asked.err,
                    {kTurnedOffQuestion, kHeadTakenForErased, "Update successful.\n"}, {"ERROR"});
        ExpectBoardHomeWithItsData(folder);
    }
}

// A boot ID that a later run reads again, after the run that found the head
// erased could not, tells nothing of the boot the head was found in: the
// run asks, saying why, and 'y' brings the board home.
TEST(PoweredPartRun, ABootIdReadAgainAfterARunThatCouldNotIsNotComparedWithNone)
{
    CProgramFolder folder;
    LeaveHeadErasedAfter(folder, "0900", 2);
    HideBootId(folder, HiddenBootId::Missing);
    ASSERT_EQ(folder.Romvise("new.rom", "y\ny\ny\n").exitCode, 2);
    PowerBackOn(folder);

    const ProgramResult asked = folder.Romvise("new.rom", "y\ny\ny\n");

    EXPECT_EQ(asked.exitCode, 0) << asked.out << asked.err;
    ExpectTexts(asked.out + asked.err,
                {UncomparedBootQuestion("the run that found it so could not read it"),
                 kHeadTakenForErased, "Update successful.\n"},
                {"ERROR"});
    ExpectBoardHomeWithItsData(folder);
}
