// Both programs on adapters whose EEPROM only the Kestrix microcontroller
// reaches, when the chip fails them: a part the catalogue does not know, an
// identification the microcontroller cannot finish, a chip that never gets
// ready. Each run ends by itself with its failure, and the display driver's
// restore after the failure reads nothing more from that chip.

#include "ProgramRun.h"

#include "testkit/crypto/SignedImageBuilder.h"
#include "testkit/machine/MachineDescription.h"

#include <gtest/gtest.h>


namespace
{
constexpr uint16_t kCendra1Id = 0x0900;
constexpr uint32_t kOldVersion = 0x86041B00;
constexpr uint32_t kNewVersion = 0x86041C00;

// The microcontroller's EEPROM-ID command, and its "ID read failed" answer.
constexpr const char* kIdentifyCommand = "2";
constexpr uint32_t kIdReadError = 3;

enum class ChipFault
{
    UnknownPart,
    IdentificationFails,
    NeverReady,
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
        info.version = kNewVersion;
        builder.DeviceId(deviceId).HardwareDataArea(0x7E2B, 0x0001).Info(info).Version(
            kNewVersion, 2);
    };
    return testkit::BuildSignedImage(spec).bytes;
}

// One secure adapter holding chip0.bin, on a machine that trusts the test
// root, with the chip's fault.
nlohmann::json FaultyMachine(CProgramFolder& folder, uint16_t deviceId, uint32_t kind,
                             ChipFault fault)
{
    // IS25LP080D: a part the catalogue does not list.
    const std::string part = fault == ChipFault::UnknownPart ? "9D/6014" : "EF/3013";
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
    const char* const kEraseFailed = "PROGRAMMING ERROR: Error: EEPROM Erase Page process failed";
    const std::vector<Case> cases = {
        {"unknown part, check", ChipFault::UnknownPart, Program::Romvise, "--check", 2, kUnknown},
        {"unknown part, flash", ChipFault::UnknownPart, Program::Romvise, "--auto new.rom", 2,
         kNotDetected},
        {"unknown part, save", ChipFault::UnknownPart, Program::Romvise, "--save s.rom", 2,
         kUnknown},
        {"unknown part, romuvise", ChipFault::UnknownPart, Program::Romuvise, "", 1, kNoAdapter},
        {"identification fails, check", ChipFault::IdentificationFails, Program::Romvise,
         "--check", 2, kIdFailed},
        {"identification fails, flash", ChipFault::IdentificationFails, Program::Romvise,
         "--auto new.rom", 2, kNotDetected},
        {"identification fails, save", ChipFault::IdentificationFails, Program::Romvise,
         "--save s.rom", 2, kIdFailed},
        {"identification fails, romuvise", ChipFault::IdentificationFails, Program::Romuvise, "",
         1, kNoAdapter},
        // Identifying and reading need no ready chip; the first erase does.
        {"never ready, check", ChipFault::NeverReady, Program::Romvise, "--check", 0,
         "EEPROM ID (EF,3013) : WBond W25X40A"},
        {"never ready, flash", ChipFault::NeverReady, Program::Romvise, "--auto new.rom", 4,
         kEraseFailed},
        {"never ready, save", ChipFault::NeverReady, Program::Romvise, "--save s.rom", 0,
         "Saving of image completed."},
        {"never ready, romuvise", ChipFault::NeverReady, Program::Romuvise, "", 4, kEraseFailed},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        const std::vector<uint8_t> old =
            MakeFirmware({.deviceId = kCendra1Id, .version = kOldVersion});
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
