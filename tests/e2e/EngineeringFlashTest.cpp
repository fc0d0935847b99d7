// romvise flashing, saving, comparing and verifying as a process on a machine
// of two adapters that hold the same firmware: what it shows, how it ends and
// what each chip holds afterwards; and a flash stopped by a power loss,
// finished by running it again.

#include "ProgramRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <string>
#include <vector>

namespace
{
enum class ChipAfter
{
    AsMade,
    Newer,
    OtherBoard, // the image made for board 0202
    Unknown,    // partly written: not looked at
};

struct FlashRow
{
    const char* arguments;
    const char* keys;
    int exitCode;
    std::vector<std::string> shown;    // each in standard output or error
    std::vector<std::string> notShown; // none of these anywhere
    ChipAfter first = ChipAfter::AsMade;
    ChipAfter second = ChipAfter::AsMade;
    const char* machineOptions = "";
};

const FirmwareSpec kOtherBoard{.boardId = 0x0202};
const FirmwareSpec kOtherDevice{.deviceId = 0x0801, .version = 0x86041C00};
const char* const kMatching = "Checking for matches between display adapter(s) and image(s)...";
const char* const kReboot = "A reboot is required for the update to take effect.";
} // namespace

TEST(EngineeringFlash, CommandTable)
{
    const std::vector<FlashRow> rows = {
        {"n.rom",
         "yys",
         0,
         {kMatching, "Match found.\n", "No more matches found.",
          "Results:", "Firmware update process is completed."},
         {},
         ChipAfter::Newer},
        {"--index=1 n.rom",
         "yy",
         0,
         {"Press 'y' to confirm (any other key to abort):  ", kReboot},
         {"Results:"},
         ChipAfter::AsMade,
         ChipAfter::Newer},
        {"--index=0 n.rom", "yn", 2, {"Results:", "ERROR: Update aborted"}, {kReboot}},
        {"--index=0 b.rom", "y", 2, {"ERROR: Board ID mismatch"}, {}},
        {"--index=0 --overrideboard b.rom",
         "yyes\n",
         2,
         {"*** WARNING: Overriding the Board ID can be very dangerous. ***",
          "ERROR: Update aborted"},
         {}},
        {"--index=0 --overrideboard b.rom",
         "yYES\ny",
         0,
         {"*** WARNING: Overriding the Board ID can be very dangerous. ***", kReboot},
         {},
         ChipAfter::OtherBoard},
        {"--index=0 --upgradeonly a.rom",
         "y",
         2,
         {"ERROR: Only firmware upgrades are allowed with the '--upgradeonly' option."},
         {}},
        {"o.rom", "y", 1, {"No matches found.", "Nothing changed!"}, {"Match found."}},
        {"--override=1 n.rom",
         "",
         2,
         {"ERROR: EEPROM override not allowed for write operations"},
         {kMatching}},
        {"n.rom",
         "",
         2,
         {"ERROR: EEPROM updating prevented due to no AC power detected and battery level below "
          "35%"},
         {kMatching},
         ChipAfter::AsMade,
         ChipAfter::AsMade,
         "--battery 20"},
        {"n.bin", "", 2, {"ERROR: Filename must have a valid extension. [ .krr .rom ]"}, {}},
        {"--index=0 --compare a.rom", "y", 0, {}, {"Mismatch at offset"}},
        {"--index=0 --compare n.rom", "y", 2, {"Mismatch at offset 0x"}, {}},
        {"--index=0 --verify n.rom", "y", 2, {"Mismatch at offset 0x"}, {}},
        {"--ifronly", "", 2, {"No filename specified.\n Flash IFR Usage: "}, {}},
        // A programming that failed once it began claims nothing about the chip.
        {"--index=0 n.rom",
         "yy",
         2,
         {"Results:", "ERROR: "},
         {"Nothing changed!", kReboot},
         ChipAfter::Unknown,
         ChipAfter::AsMade,
         "--fault stuck-bits=401:FF:00"},
    };
    const std::vector<uint8_t> asMade = MakeFirmware(kOld);
    const std::vector<uint8_t> newer = MakeFirmware(kNewer);
    const std::vector<uint8_t> otherBoard = MakeFirmware(kOtherBoard);
    for (const FlashRow& row : rows)
    {
        SCOPED_TRACE(std::string(row.arguments) + " keys " + row.keys);
        CProgramFolder folder;
        folder.MakeMachine({asMade, asMade}, row.machineOptions);
        folder.WriteFile("n.rom", newer);
        folder.WriteFile("n.bin", newer);
        folder.WriteFile("a.rom", asMade);
        folder.WriteFile("b.rom", otherBoard);
        folder.WriteFile("o.rom", MakeFirmware(kOtherDevice));
        const ProgramResult run = folder.Romvise(row.arguments, row.keys);
        const std::string all = run.out + run.err;
        EXPECT_EQ(run.exitCode, row.exitCode) << all;
        ExpectTexts(all, row.shown, row.notShown);
        const auto expected = [&](ChipAfter after)
        {
            return after == ChipAfter::Newer        ? newer
                   : after == ChipAfter::OtherBoard ? otherBoard
                                                    : asMade;
        };
        if (row.first != ChipAfter::Unknown)
        {
            EXPECT_TRUE(ChipHolds(folder.Chip(0), expected(row.first)));
        }
        EXPECT_TRUE(ChipHolds(folder.Chip(1), expected(row.second)));
    }
}

// A GPU whose registers cannot be reached (BAR0 without an address, or with
// one the system did not place, so that it reports no range for it) is present
// but left alone: every command of both programs names it where the listing
// would, and works on the other GPU as on a machine with that one alone.
TEST(EngineeringFlash, UnreachableAdapterIsNotedAndTheOtherOneServed)
{
    struct Form
    {
        const char* name;
        const char* key;
        nlohmann::json value;
    };
    const Form forms[] = {
        {"BAR0 without an address", "address", "0x0"},
        {"BAR0 the system did not place", "placed", false},
    };
    struct Row
    {
        bool updater;
        const char* arguments;
        const char* keys;
        std::vector<std::string> shown;
        std::vector<std::string> notShown;
        ChipAfter second;
    };
    const std::string note = "NOTE: Unconfigured display adapter found, device not accessible:\n"
                             "      Korvan Avrel2 800    (7E2B,0800,7E2B,0001) H:--:NRM  "
                             "S:00,B:01,D:00,F:00\n";
    const std::string reachable = "Korvan Avrel2 800    (7E2B,0800,7E2B,0001) H:--:NRM  "
                                  "S:00,B:02,D:00,F:00";
    const std::vector<Row> rows = {
        {false, "--list", "", {note, "<0> " + reachable + "\n"}, {"<1> "}, ChipAfter::AsMade},
        {false, "--version", "", {note, "86.04.1B.00"}, {}, ChipAfter::AsMade},
        {false, "--auto n.rom", "", {note, "Adapter: " + reachable, "Update successful."}, {},
         ChipAfter::Newer},
        // Without --auto the monitor check looks at the primary adapter: the
        // reachable one, and the only one counted.
        {false, "n.rom", "y", {note, "Adapter: " + reachable, "Update successful."},
         {"Primary display adapter must plug-in a monitor"}, ChipAfter::Newer},
        {true, "", "y", {"Update successful."}, {}, ChipAfter::Newer},
        {true, "-b", "", {}, {}, ChipAfter::AsMade},
    };
    const std::vector<uint8_t> asMade = MakeFirmware(kOld);
    const std::vector<uint8_t> newer = MakeFirmware(kNewer);
    for (const Form& form : forms)
    {
        for (const Row& row : rows)
        {
            SCOPED_TRACE(std::string(form.name) + ": " + (row.updater ? "romuvise " : "romvise ") +
                         row.arguments);
            CProgramFolder folder;
            ASSERT_EQ(folder.Stamp(newer).exitCode, 0);
            folder.MakeMachine({asMade, asMade});
            const std::vector<uint8_t> made = folder.ReadFile("machine.json");
            nlohmann::json machine = nlohmann::json::parse(made.begin(), made.end());
            machine["pci"][1]["bars"][0][form.key] = form.value;
            folder.UseMachine(machine);
            folder.WriteFile("n.rom", newer);

            const ProgramResult run = row.updater ? folder.Updater(row.arguments, row.keys)
                                                  : folder.Romvise(row.arguments, row.keys);
            EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
            std::vector<std::string> notShown = row.notShown;
            notShown.push_back("ERROR");
            ExpectTexts(run.out + run.err, row.shown, notShown);
            EXPECT_TRUE(ChipHolds(folder.Chip(0), asMade));
            EXPECT_TRUE(ChipHolds(folder.Chip(1), row.second == ChipAfter::Newer ? newer : asMade));
            if (std::string(row.arguments) == "-b")
            {
                // One backup, of the reachable adapter.
                const std::vector<uint8_t> backup = folder.ReadFile("image000.bkr");
                EXPECT_TRUE(backup.size() > asMade.size() &&
                            std::equal(asMade.begin(), asMade.end(), backup.begin()));
                EXPECT_FALSE(std::filesystem::exists(folder.PathOf("image001.bkr")));
            }
        }
    }
}

// A second save into the same name replaces the file whole.
TEST(EngineeringFlash, SavedFirmwareVerifiesAndASecondSaveReplacesIt)
{
    CProgramFolder folder;
    const std::vector<uint8_t> asMade = MakeFirmware(kOld);
    const std::vector<uint8_t> newer = MakeFirmware(kNewer);
    folder.MakeMachine({asMade, newer});
    ProgramResult run = folder.Romvise("--index=0 --save s.rom", "y");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(folder.ReadFile("s.rom") == asMade);
    run = folder.Romvise("--index=0 --verify s.rom", "y");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    run = folder.Romvise("--index=1 --save s.rom", "y");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(folder.ReadFile("s.rom") == newer);
}

TEST(EngineeringFlash, FlashStoppedByPowerLossIsFinishedByRunningItAgain)
{
    const std::vector<uint8_t> asMade = MakeFirmware({.length = 0x1000});
    const std::vector<uint8_t> newer = MakeFirmware({.version = 0x86041C00, .length = 0x1000});
    for (const std::string stop : {"--stop-after-programs", "--stop-after-erases"})
    {
        for (int k = 1;; ++k)
        {
            SCOPED_TRACE(stop + " " + std::to_string(k));
            CProgramFolder folder;
            folder.WriteFile("n.rom", newer);
            folder.MakeMachine({asMade}, stop + " " + std::to_string(k));
            ProgramResult run = folder.Romvise("n.rom", "y");
            if (run.exitCode == 0)
            {
                ASSERT_GT(k, 1) << "the flash stopped at no operation";
                break; // the flash finished before the k-th operation
            }
            ASSERT_EQ(run.exitCode, kStoppedExitCode) << run.out << run.err;
            EXPECT_FALSE(Contains(run.out, "A reboot is required")) << run.out;
            PowerBackOn(folder);
            // A stop that left the chip erased whole is the board's on the
            // user's word alone: the first 'y' answers that question where
            // it is asked.
            run = folder.Romvise("n.rom", "yy");
            EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
            EXPECT_TRUE(ChipHolds(folder.Chip(0), newer));
        }
    }
}

// A pack made by the sample tools of 86.05 for straps 0-4 and 86.06 for
// straps 5-F, on a GPU whose straps read 5 (their two high bits also choose
// the chip's type): the flash of every image takes the second; the first
// alone (--fwindex=0) is a selection mismatch, written only when overridden.
TEST(EngineeringFlash, APacksSelectionChoosesTheImage)
{
    struct Row
    {
        const char* arguments;
        const char* keys;
        int exitCode;
        std::vector<std::string> shown;
        std::vector<std::string> notShown;
        const char* chipHolds; // the file the chip holds afterwards
    };
    const std::string selectionWarning =
        "WARNING: Firmware image Selection ID range [00000000,00000004]\n"
        "  does not match the selection ID of the adapter (00000005).\n";
    const std::vector<Row> rows = {
        {"p.krr --auto",
         "",
         0,
         {"Match found.\n", "ROM Pack Index: 1\n", "86.06.00.00"},
         {"ROM Pack Index: 0", "Selection ID"},
         "high.rom"},
        {"--fwindex=1 p.krr", "y", 0, {"86.06.00.00"}, {"Selection ID"}, "high.rom"},
        {"--fwindex=0 p.krr",
         "y",
         2,
         {selectionWarning, "ERROR: Selection ID mismatch"},
         {"Update display adapter firmware?"},
         "start.rom"},
        {"--fwindex=0 --overrideselection p.krr",
         "YES\ny",
         0,
         {selectionWarning, "Overrding selection ID mismatch"},
         {"ERROR"},
         "low.rom"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.arguments);
        CProgramFolder folder;
        folder.WriteFile("start.rom", MakeFirmware(kOld));
        folder.WriteFile("low.rom", MakeFirmware({.version = 0x86050000}));
        folder.WriteFile("high.rom", MakeFirmware({.version = 0x86060000}));
        ASSERT_EQ(folder.Run(std::string(MAKEFIRMWARE_PATH) +
                             " --pack low.rom:0-4 --pack high.rom:5-F p.krr")
                      .exitCode,
                  0);
        ASSERT_EQ(folder.Run(std::string(MAKEMACHINE_PATH) +
                             " --gpu start.rom:0800:8:500000 machine")
                      .exitCode,
                  0);
        const ProgramResult run = folder.Run(
            "ROMVISE_MACHINE=machine/machine.json " + std::string(ROMVISE_PATH) + " " +
                row.arguments,
            row.keys);
        const std::string all = run.out + run.err;
        EXPECT_EQ(run.exitCode, row.exitCode) << all;
        ExpectTexts(all, row.shown, row.notShown);
        EXPECT_TRUE(ChipHolds(folder.ReadFile("machine/chip0.bin"), folder.ReadFile(row.chipHolds)));
    }
}
