// The protection commands on parts that refuse the change, or whose change
// the run cannot read back, as a user meets them: the text says what
// happened and a step that works, with the exit code of a refused write, and
// "complete" only where the registers read back show the change.

#include "ProgramRun.h"
#include "core/TextHelpers.h"
#include "testkit/TextCount.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace
{
constexpr const char* kProtectFailed = "\nSetting of EEPROM protect failed.\n\nERROR: ";

struct ProtectionRun
{
    const char* name;
    uint16_t deviceId;
    std::string machine; // makemachine's options
    // The chip's status register as the board left it; the part's own
    // power-up status when unset.
    std::optional<uint8_t> status;
    const char* command;
    int exitCode;
    std::vector<std::string> shown;
    std::vector<std::string> notShown;
    // What the chip's status file holds afterwards, where it tells.
    std::optional<std::vector<uint8_t>> kept = std::nullopt;
    // The step the text names (the machine turned off and on) makes the
    // same command complete.
    bool completesAfterPowerUp = false;
};
} // namespace

TEST(ProtectionRefusalRun, EachTextNamesWhatHappenedAndAStepThatWorks)
{
    const std::vector<ProtectionRun> runs = {
        {"pin held with SRP set",
         0x0800,
         "--fault write-protect-pin",
         0x9C,
         "--protectoff",
         2,
         {std::string(kProtectFailed) +
          "The EEPROM's write-protect pin holds its status register: the register's protect bit "
          "(SRP) is set, and while the pin is held (by a jumper on the board or the board's "
          "hardware write protection) the part takes no status write, so its protection was not "
          "changed. Release the pin (take the jumper off, or switch the hardware write "
          "protection off), then try again.\n"},
         {"PROGRAMMING ERROR", "complete."}},
        {"SST26 locked down",
         0x0800,
         "--part BF/2658 --fault locked-down",
         std::nullopt,
         "--protectoff",
         2,
         {std::string(kProtectFailed) +
          "The EEPROM's block-protection register is locked down (other software sent the part "
          "its lock-down command), so its protection was not changed: the part keeps the "
          "register as it is (0x55 0x55 0xFF 0xFF) until it powers up again. Turn the machine "
          "off and on, then try again.\n"},
         {"PROGRAMMING ERROR", "complete."},
         std::nullopt,
         true},
        {"SST26 locked down behind the microcontroller",
         0x0900,
         "--part BF/2658 --fault locked-down",
         std::nullopt,
         "--protectoff",
         0,
         {"NOTE: The microcontroller cannot read the block-protection register of this EEPROM "
          "(SST26WF080B), so this run cannot tell whether the protection was lifted. The unlock "
          "was sent; if other software locked the register down, the part ignored it and keeps "
          "its protection until it powers up again. If a flash then fails its compare, turn the "
          "machine off and on, then flash again.\n"},
         {"complete."}},
        {"W25Q80BV with CMP set",
         0x0800,
         "--part EF/4014 --fault cmp-set",
         std::nullopt,
         "--protecton",
         0,
         {"Write protecting EEPROM complete.\n"},
         {"ERROR"},
         std::vector<uint8_t>{0x1C, 0x00}},
        {"a part that never leaves busy behind the microcontroller",
         0x0900,
         "--fault never-ready",
         std::nullopt,
         "--protecton",
         2,
         {std::string(kProtectFailed) +
          "The EEPROM stayed busy and did not finish the change of its protection. Turn the "
          "machine off and on (the part leaves busy when it powers up again), then try again; a "
          "part that stays busy again needs service.\n"},
         {"PROGRAMMING ERROR", "complete."}},
    };
    for (const ProtectionRun& run : runs)
    {
        SCOPED_TRACE(run.name);
        CProgramFolder folder;
        folder.WriteFile("start.rom", MakeFirmware({.deviceId = run.deviceId}));
        folder.MakeMachineWith("--gpu start.rom:" + ToHex(run.deviceId, 4) + " " + run.machine);
        if (run.status)
        {
            const std::vector<uint8_t> file = folder.ReadFile("machine.json");
            nlohmann::json machine = nlohmann::json::parse(file.begin(), file.end());
            for (nlohmann::json& function : machine["pci"])
            {
                if (function.contains("model"))
                {
                    function["model"]["eeprom"]["status"] = *run.status;
                }
            }
            folder.UseMachine(machine);
        }
        const ProgramResult result = folder.Romvise(run.command);
        EXPECT_EQ(result.exitCode, run.exitCode) << result.out << result.err;
        ExpectTexts(result.out + result.err, run.shown, run.notShown);
        if (run.kept)
        {
            EXPECT_EQ(folder.ReadFile("chip0.bin.status"), *run.kept);
        }
        if (run.completesAfterPowerUp)
        {
            ASSERT_EQ(folder.Run(std::string(MAKEMACHINE_PATH) + " --power-on .").exitCode, 0);
            const ProgramResult again = folder.Romvise(run.command);
            EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
            ExpectTexts(again.out, {"Remove EEPROM write protect complete.\n"}, {"ERROR"});
        }
    }
}

// A write-protected part whose update was killed after its record said the
// write began changing the part, before it did: the chip holds the board's
// firmware whole, as a board given the same data would, so only the user
// tells whether the card is the record's board. A lift of the protection
// settles such a record after the lift, and decides it before: a run that
// asks nothing refuses, and an abort at the question ends the run, each with
// the part still protected and no lift said complete. The user's yes lifts
// the protection and settles the record, asked once.
TEST(ProtectionRefusalRun, ALiftDecidesTheSlotsRecordBeforeItChangesThePart)
{
    struct Case
    {
        const char* name;
        const char* program;
        const char* arguments;
        const char* keys;
        int exitCode;
        std::string error;
    };
    const std::string question =
        "Is this card the board of firmware 86.04.1B.00.02, whose update did not finish in slot "
        "0:1:0.0? Press 'y' if it is, 'n' if it is another card (any other key to abort): ";
    const std::string undecided =
        " cannot be used: nothing on this display adapter tells whether it is the board of "
        "firmware 86.04.1B.00.02, whose update did not finish in slot 0:1:0.0, and a run that "
        "asks nothing does not decide it.";
    // The step of a run that asks lifts the protection, as the refused run
    // would have, ahead of the write.
    const std::string undecidedLiftFirst =
        undecided +
        " The update of this display adapter alone (romvise --pcisegbus=0:1:0.0 --protectoff && "
        "romvise --pcisegbus=0:1:0.0 FILE) asks first.";
    const Case cases[] = {
        {"romvise --auto", "romvise", "--auto --protectoff new.rom", "", 2, undecidedLiftFirst},
        {"a package that lifts the protection and asks nothing", "romuvise", "--flags 0x60", "", 2,
         undecided},
        {"aborted at the question", "romvise", "--protectoff", "x\n", 2, "ERROR: Update aborted\n"},
        {"yes at the question", "romvise", "--protectoff", "y\n", 0, ""},
    };
    const std::string lifted = "Remove EEPROM write protect complete.";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        folder.WriteFile("old.rom", MakeFirmware());
        folder.WriteFile("new.rom", MakeFirmware(kNewer));
        folder.MakeMachineWith("--gpu old.rom:0800 --kill-at after-record-rename:SIGKILL:2");
        ASSERT_NE(folder.Romvise("--auto new.rom").exitCode, 0);
        PowerBackOn(folder);
        // The part's protect bits (BP0-BP2) set, as the board keeps them.
        folder.WriteFile("chip0.bin.status", {0x1C});
        const std::vector<uint8_t> record = folder.ReadFile(kRecordName);
        const std::vector<uint8_t> chip = folder.Chip(0);

        const bool package = std::string(c.program) == "romuvise";
        if (package)
        {
            ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom"), c.arguments).exitCode, 0);
        }
        const ProgramResult run =
            package ? folder.Updater("", c.keys) : folder.Romvise(c.arguments, c.keys);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_EQ(Contains(run.out, question), *c.keys != '\0') << run.out;
        EXPECT_EQ(folder.Chip(0), chip);
        if (c.exitCode != 0)
        {
            EXPECT_TRUE(Contains(run.err, c.error)) << run.err;
            EXPECT_FALSE(Contains(run.out + run.err, lifted)) << run.out;
            EXPECT_EQ(folder.ReadFile("chip0.bin.status"), std::vector<uint8_t>{0x1C});
            EXPECT_EQ(folder.ReadFile(kRecordName), record);
            continue;
        }
        EXPECT_EQ(testkit::CountOf(run.out, question), 1u) << run.out;
        EXPECT_TRUE(Contains(run.out, lifted)) << run.out;
        EXPECT_EQ(folder.ReadFile("chip0.bin.status"), std::vector<uint8_t>{0x00});
        EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
    }
}
