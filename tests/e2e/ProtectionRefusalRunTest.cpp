// The protection commands on parts that refuse the change, or whose change
// the run cannot read back, as a user meets them: the text says what
// happened and a step that works, with the exit code of a refused write, and
// "complete" only where the registers read back show the change.

#include "ProgramRun.h"
#include "core/TextHelpers.h"

#include <gtest/gtest.h>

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
