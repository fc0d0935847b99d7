// A run that ends inside an SST25 part's auto-address-increment sequence
// leaves the part inside it: a kill does not power the chip off, and the
// part then ignores every command but its next step, write disable and a
// status read. The next run of either program, on the machine that kept
// running, must still find the adapter and finish the update.

#include "ProgramRun.h"

#include <gtest/gtest.h>

#include <filesystem>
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

// The SST26WF080B keeps its protection in its block-protection register, not
// in status bits: --protecton sets every bit of it and reads it back, and
// says it is done only then. Its catalogue entry has every write lift the
// protection first, as the part's power-up lock asks, so an update after it
// lifts the lock and is written.
TEST(PoweredPartRun, TheSst26IsLockedThroughItsBlockProtectionRegister)
{
    CPoweredMachine setup("BF/2658", "");
    const ProgramResult locked = setup.folder.Romvise("--protecton --log=lock.log", "y");
    ASSERT_EQ(locked.exitCode, 0) << locked.out << locked.err;
    EXPECT_TRUE(Contains(locked.out, "Write protecting EEPROM complete.")) << locked.out;
    const std::vector<uint8_t> log = setup.folder.ReadFile("lock.log");
    EXPECT_TRUE(Contains(std::string(log.begin(), log.end()),
                         "EEPROM block-protection register: FFFFFFFF"));

    const ProgramResult updated = setup.folder.Updater("", "y");
    EXPECT_EQ(updated.exitCode, 0) << updated.out << updated.err;
    EXPECT_TRUE(ChipHolds(setup.folder.Chip(0), setup.package));
}
