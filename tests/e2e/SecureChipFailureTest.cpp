// Both programs on adapters whose EEPROM only the Kestrix microcontroller
// reaches, when the chip fails them: a part the catalogue does not know, an
// identification the microcontroller cannot finish, a chip that never gets
// ready, a chip that takes no write. Each run ends by itself with its
// failure: the display driver's restore after it reads nothing more from that
// chip, no writer reports a write the chip did not take, and a whole-part
// erase that fails leaves its update record.

#include "ProgramRun.h"

#include "core/TextHelpers.h"
#include "testkit/crypto/SignedImageBuilder.h"
#include "testkit/machine/MachineDescription.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace
{
constexpr uint16_t kCendra1Id = 0x0900;
constexpr uint32_t kChipOldVersion = 0x86041B00;
constexpr uint32_t kChipNewVersion = 0x86041C00;

// The microcontroller's EEPROM-ID command, and its "ID read failed" answer.
constexpr const char* kIdentifyCommand = "2";
constexpr uint32_t kIdReadError = 3;

enum class ChipFault
{
    UnknownPart,
    IdentificationFails,
    NeverReady,
    // An SST26 whose block-protection register other software locked down:
    // the unlock is ignored, and the microcontroller cannot read it back.
    LockedDown,
};

// An image signed under the test root for the adapter, newer than the
// firmware on the chip.
std::vector<uint8_t> SignedImage(uint16_t deviceId)
{
    testkit::SignedImageSpec spec;
    spec.describeBody = [deviceId](testkit::CGpuImageBuilder& builder)
    {
        testkit::InfoToken info;
        info.boardId = 0x0201;
        info.version = kChipNewVersion;
        builder.DeviceId(deviceId)
            .HardwareDataArea(0x7E2B, 0x0001)
            .Info(info)
            .Version(kChipNewVersion, 2);
    };
    return testkit::BuildSignedImage(spec).bytes;
}

// One secure adapter holding chip0.bin, on a machine that trusts the test
// root, with the chip's fault.
nlohmann::json FaultyMachine(CProgramFolder& folder, uint16_t deviceId, uint32_t kind,
                             ChipFault fault)
{
    // IS25LP080D: a part the catalogue does not list.
    const std::string part = fault == ChipFault::UnknownPart ? "9D/6014"
                             : fault == ChipFault::LockedDown ? "BF/2658"
                                                              : "EF/3013";
    nlohmann::json machine = testkit::MachineWithGpus({{deviceId, kind, "chip0.bin", part, true}});
    folder.WriteFile("root.salted", testkit::TestRootContainer());
    folder.WriteFile("root.pass", testkit::TestRootPassPhrase());
    machine["certificate_root"] = {{"container", "root.salted"}, {"pass_phrase", "root.pass"}};
    if (fault == ChipFault::IdentificationFails)
    {
        machine["devices"][0]["error_codes"] = {{kIdentifyCommand, kIdReadError}};
    }
    if (fault == ChipFault::NeverReady)
    {
        machine["pci"][1]["model"]["eeprom"]["faults"] = {{"never_ready", true}};
    }
    if (fault == ChipFault::LockedDown)
    {
        machine["pci"][1]["model"]["eeprom"]["faults"] = {{"block_protection_locked_down", true}};
    }
    return machine;
}
} // namespace

TEST(SecureChipFailure, AFailedChipEndsTheRunAndIsNotReadForThePreOSApplication)
{
    enum class Program
    {
        Romvise,
        Romuvise,
    };
    struct Case
    {
        const char* name;
        ChipFault fault;
        Program program;
        const char* arguments;
        int exitCode;
        const char* shown;
    };
    const char* const kUnknown = "ERROR: Supported EEPROM not found";
    const char* const kIdFailed = "ERROR: Error: Display adapter's EEPROM ID process failed";
    const char* const kNoAdapter =
        "No display adapters were found that are compatible with this update.";
    const char* const kNotDetected = "ERROR:  Detecting GPU failed.";
    // A part that stays busy is no internal fault: the text says so and names
    // the power cycle that ends it.
    const char* const kEraseFailed =
        "ERROR: The EEPROM stayed busy and did not finish its erase. Turn the machine off and on "
        "(the part leaves busy when it powers up again), then run this again; a part that stays "
        "busy again needs service.";
    const std::vector<Case> cases = {
        {"unknown part, check", ChipFault::UnknownPart, Program::Romvise, "--check", 2, kUnknown},
        {"unknown part, flash", ChipFault::UnknownPart, Program::Romvise, "--auto new.rom", 2,
         kNotDetected},
        {"unknown part, save", ChipFault::UnknownPart, Program::Romvise, "--save s.rom", 2,
         kUnknown},
        {"unknown part, romuvise", ChipFault::UnknownPart, Program::Romuvise, "", 1, kNoAdapter},
        {"identification fails, check", ChipFault::IdentificationFails, Program::Romvise, "--check",
         2, kIdFailed},
        {"identification fails, flash", ChipFault::IdentificationFails, Program::Romvise,
         "--auto new.rom", 2, kNotDetected},
        {"identification fails, save", ChipFault::IdentificationFails, Program::Romvise,
         "--save s.rom", 2, kIdFailed},
        {"identification fails, romuvise", ChipFault::IdentificationFails, Program::Romuvise, "", 1,
         kNoAdapter},
        // Identifying and reading need no ready chip; the first erase does.
        {"never ready, check", ChipFault::NeverReady, Program::Romvise, "--check", 0,
         "EEPROM ID (EF,3013) : WBond W25X40A"},
        {"never ready, flash", ChipFault::NeverReady, Program::Romvise, "--auto new.rom", 2,
         kEraseFailed},
        {"never ready, save", ChipFault::NeverReady, Program::Romvise, "--save s.rom", 0,
         "Saving of image completed."},
        {"never ready, romuvise", ChipFault::NeverReady, Program::Romuvise, "", 2, kEraseFailed},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        const std::vector<uint8_t> old =
            MakeFirmware({.deviceId = kCendra1Id, .version = kChipOldVersion});
        folder.WriteFile("chip0.bin", old);
        folder.UseMachine(FaultyMachine(folder, kCendra1Id, 9, c.fault));
        const std::vector<uint8_t> image = SignedImage(kCendra1Id);
        ProgramResult run;
        if (c.program == Program::Romuvise)
        {
            ASSERT_EQ(folder.Stamp(image).exitCode, 0);
            run = folder.Updater("-L run.log", "y");
        }
        else
        {
            folder.WriteFile("new.rom", image);
            run = folder.Romvise(std::string(c.arguments) + " --log=run.log");
        }

        const std::string text = run.out + run.err;
        EXPECT_EQ(run.exitCode, c.exitCode) << text;
        EXPECT_TRUE(Contains(text, c.shown)) << text;
        // Each failure names its own step, or none that a call for support
        // would stand for: the advice to leave the machine on never follows.
        EXPECT_FALSE(Contains(text, kSupportParagraph)) << text;
        if (c.exitCode == 0)
        {
            continue;
        }
        const std::vector<uint8_t> logBytes = folder.ReadFile("run.log");
        const std::string log(logBytes.begin(), logBytes.end());
        EXPECT_FALSE(Contains(log, "Process Pre-OS App loading.")) << log;
        if (c.fault != ChipFault::NeverReady)
        {
            EXPECT_TRUE(ChipHolds(folder.Chip(0), old));
        }
    }
}

// Other software locked the SST26's block-protection register down, and the
// microcontroller cannot read it back: the flash sends the unlock, which the
// part ignores, and never calls the protection's removal complete. Its
// compare fails, and the note names what may have kept the protection and
// the power cycle that ends it, with no call for support that would forbid
// that step.
TEST(SecureChipFailure, AnUnlockTheRunCannotReadBackIsNeverCalledComplete)
{
    CProgramFolder folder;
    folder.WriteFile("chip0.bin", MakeFirmware({.deviceId = kCendra1Id, .version = kChipOldVersion}));
    folder.UseMachine(FaultyMachine(folder, kCendra1Id, 9, ChipFault::LockedDown));
    folder.WriteFile("new.rom", SignedImage(kCendra1Id));

    const ProgramResult run = folder.Romvise("--auto new.rom");

    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    ExpectTexts(run.out + run.err,
                {"NOTE: The microcontroller cannot read the block-protection register of this "
                 "EEPROM (SST26WF080B), so this run cannot tell whether the protection was "
                 "lifted. The unlock was sent; if other software locked the register down, the "
                 "part ignored it and keeps its protection until it powers up again. If a flash "
                 "then fails its compare, turn the machine off and on, then flash again.\n"},
                {"Remove EEPROM write protect complete.", kSupportParagraph});
}

namespace
{
// What a run that claims success shows; none of it may follow a write the
// chip did not take.
const std::vector<std::string> kSuccessTexts = {"Update successful.", "successfully",
                                                "EEPROM erase completed."};

// Firmware with the board's Varnex store, signed under keys made in the
// folder's "keys", on the chip of a machine that trusts them.
std::vector<uint8_t> PrepareStoreMachine(CProgramFolder& folder, uint16_t deviceId, uint32_t kind,
                                         nlohmann::json& machine)
{
    const ProgramResult made =
        folder.Run(std::string(MAKEFIRMWARE_PATH) + " --device-id " + ToHex(deviceId, 4) +
                   " --varnex-serial KEEPME --sign keys fw.rom");
    EXPECT_EQ(made.exitCode, 0) << made.err;
    const std::vector<uint8_t> firmware = folder.ReadFile("fw.rom");
    folder.WriteFile("chip0.bin", firmware);
    machine = testkit::MachineWithGpus({{deviceId, kind, "chip0.bin", "EF/3013", true}});
    machine["certificate_root"] = {{"container", "keys/root-certificate.bin"},
                                   {"pass_phrase", "keys/root-pass-phrase.bin"}};
    folder.UseMachine(machine);
    return firmware;
}
} // namespace

// A chip that drops every write enable takes nothing, while the
// microcontroller answers each program and erase command as done: only the
// read-back of what the chip holds can tell, over the whole written range
// (the store lies behind the certificate block) and after a whole-part
// erase.
TEST(SecureChipFailure, StoreWritersAndTheWholeEraseFailWhenTheChipTakesNothing)
{
    struct Writer
    {
        const char* arguments;
        const char* shown;
    };
    const char* const kMismatch = "ERROR: Mismatch at offset 0x";
    const std::vector<Writer> writers = {
        {"--wrkrpn 123456789", kMismatch},
        {"--erasevarnex", kMismatch},
        {"--flashvarnex=v.vnx", kMismatch},
        {"--backupvarnex", kMismatch},
        {"--recovervarnex", kMismatch},
        {"--erasefull --noconfirm", "ERROR: EEPROM erase failed."},
    };
    for (const auto& [deviceId, kind] : {std::pair<uint16_t, uint32_t>{0x0900, 9}, {0x0C00, 12}})
    {
        for (const Writer& writer : writers)
        {
            SCOPED_TRACE(std::string(writer.arguments) + " on kind " + std::to_string(kind));
            CProgramFolder folder;
            nlohmann::json machine;
            const std::vector<uint8_t> firmware =
                PrepareStoreMachine(folder, deviceId, kind, machine);
            ASSERT_EQ(folder.Romvise("--save v.vnx").exitCode, 0);
            machine["pci"][1]["model"]["eeprom"]["faults"] = {{"lose_write_enable", true}};
            folder.UseMachine(machine);

            const ProgramResult run = folder.Romvise(std::string(writer.arguments) + " --auto");

            const std::string text = run.out + run.err;
            EXPECT_NE(run.exitCode, 0) << text;
            ExpectTexts(text, {writer.shown}, kSuccessTexts);
            EXPECT_TRUE(ChipHolds(folder.Chip(0), firmware));
        }
    }
}

// A whole-part erase whose chip never gets ready after the erase command
// leaves the chip erased or not, and its record: the next run says which
// write did not finish, and an erase run again finishes on a ready chip.
TEST(SecureChipFailure, AWholeEraseThatTimesOutLeavesItsRecord)
{
    struct Case
    {
        uint16_t deviceId;
        uint32_t kind;
    };
    for (const Case& c : {Case{0x0800, 8}, Case{0x0900, 9}, Case{0x0C00, 12}})
    {
        SCOPED_TRACE("kind " + std::to_string(c.kind));
        CProgramFolder folder;
        const bool secure = c.kind >= 9;
        const std::vector<uint8_t> firmware = MakeFirmware({.deviceId = c.deviceId});
        folder.WriteFile("chip0.bin", firmware);
        nlohmann::json machine =
            testkit::MachineWithGpus({{c.deviceId, c.kind, "chip0.bin", "EF/3013", secure}});
        nlohmann::json& eeprom = machine["pci"][1]["model"]["eeprom"];
        eeprom["faults"] = {{"never_ready", true}};
        folder.UseMachine(machine);

        const ProgramResult erase = folder.Romvise("--erasefull --auto --noconfirm");

        EXPECT_NE(erase.exitCode, 0) << erase.out << erase.err;
        ExpectTexts(erase.out + erase.err, {}, kSuccessTexts);
        EXPECT_TRUE(std::filesystem::exists(folder.PathOf(kRecordName)));

        const ProgramResult next = folder.Romvise("--check");
        EXPECT_TRUE(Contains(next.out + next.err,
                             "This display adapter has an unfinished update (an erase of the "
                             "whole EEPROM): romvise --erasefull finishes it. Nothing is written "
                             "now."))
            << next.out << next.err;

        eeprom.erase("faults");
        folder.UseMachine(machine);
        // Where the cut erase left the chip erased whole, nothing on it tells
        // the board from a blank card: only a run that asks finishes it, on
        // the user's word.
        const ProgramResult again = folder.Romvise("--erasefull", "y\nYES\n");
        EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
        EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
        const std::vector<uint8_t> chip = folder.Chip(0);
        EXPECT_TRUE(std::all_of(chip.begin(), chip.end(), [](uint8_t b) { return b == 0xFF; }));
    }
}
