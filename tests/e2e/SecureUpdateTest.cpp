// romuvise on adapters whose EEPROM only the Kestrix microcontroller reaches:
// a signed image is written and reads back equal on a Cendra1 (kind 9),
// whose images are checked in software against the root the machine file
// names, and on a Dolvik1 (kind 12), whose microcode verifies them; an image
// either check refuses, or that carries code its signature does not cover,
// leaves the chip as it was. romvise on the same
// adapters: no command opens the microcontroller's console unless asked, the
// pattern tests are refused before they erase, a UEFI update the gate
// refuses leaves no update record, an image whose finalized verification
// names no protected area is written whole, and a whole erase over a stopped
// update leaves the part blank.

#include "ProgramRun.h"

#include "image/IROMImage.h"
#include "testkit/TextCount.h"
#include "testkit/crypto/SignedImageBuilder.h"
#include "testkit/image/UefiBuilder.h"
#include "testkit/machine/MachineDescription.h"
#include "testkit/varnex/VarnexStoreBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>

namespace
{
constexpr uint32_t kOldVersion = 0x86041B00;
constexpr uint32_t kNewVersion = 0x86041C00;

// A signed image that romuvise finds fit for the adapter: its device, the
// board and a newer version.
struct SignedFirmwareSpec
{
    size_t masterSigner = testkit::kRootKey;
    uint32_t version = kNewVersion;
    // A span of the x86 block no signed range covers.
    std::optional<std::pair<uint32_t, uint32_t>> unsignedSpan = {};
    // A stranger's EFI block put beside the signed blocks before signing.
    testkit::UnsignedEfiBlock unsignedEfi = testkit::UnsignedEfiBlock::None;
    // An init-from-ROM segment of this size, signed with the rest.
    std::optional<uint32_t> initFromRom = {};
    // The payload of the package's own 0x85 block, between the x86 block and
    // the certificate block; none when empty.
    std::vector<uint8_t> ownBoardBlock = {};
};

testkit::SignedImage SignedPackageImage(uint16_t deviceId, const SignedFirmwareSpec& firmware = {})
{
    testkit::SignedImageSpec spec;
    spec.masterSigner = firmware.masterSigner;
    spec.unsignedSpan = firmware.unsignedSpan;
    spec.unsignedEfi = firmware.unsignedEfi;
    spec.initFromRom = firmware.initFromRom;
    spec.initFromRomSubsystemDevice = 0x0001;
    if (!firmware.ownBoardBlock.empty())
    {
        spec.blocksBeforeCertificate =
            [block = firmware.ownBoardBlock](testkit::CGpuImageBuilder& builder)
        { builder.Block(0x85, 0x200).Payload(block); };
    }
    spec.describeBody = [deviceId, version = firmware.version](testkit::CGpuImageBuilder& builder)
    {
        testkit::InfoToken info;
        info.boardId = 0x0201;
        info.version = version;
        builder.DeviceId(deviceId).HardwareDataArea(0x7E2B, 0x0001).Info(info).Version(version, 2);
    };
    return testkit::BuildSignedImage(spec);
}

std::vector<uint8_t> SignedPackage(uint16_t deviceId, size_t masterSigner = testkit::kRootKey)
{
    return SignedPackageImage(deviceId, {.masterSigner = masterSigner}).bytes;
}
// One adapter of the kind holding chip0.bin of the folder; the machine
// trusts the test root when it names it.
nlohmann::json SecureMachine(CProgramFolder& folder, uint16_t deviceId, uint32_t kind,
                             bool namesTestRoot, const std::string& part = "EF/3013")
{
    nlohmann::json machine = testkit::MachineWithGpus({{deviceId, kind, "chip0.bin", part, true}});
    if (namesTestRoot)
    {
        folder.WriteFile("root.salted", testkit::TestRootContainer());
        folder.WriteFile("root.pass", testkit::TestRootPassPhrase());
        machine["certificate_root"] = {{"container", "root.salted"}, {"pass_phrase", "root.pass"}};
    }
    return machine;
}

// Updates the one adapter of a machine trusting the test root, whose chip
// holds `chip`, with `image`: by romuvise stamped with it, or by romvise.
ProgramResult UpdateSecureAdapter(CProgramFolder& folder, const std::string& program,
                                  uint16_t deviceId, uint32_t kind,
                                  const std::vector<uint8_t>& chip,
                                  const std::vector<uint8_t>& image)
{
    folder.WriteFile("chip0.bin", chip);
    folder.UseMachine(SecureMachine(folder, deviceId, kind, true));
    if (program == "romuvise")
    {
        const ProgramResult stamped = folder.Stamp(image);
        EXPECT_EQ(stamped.exitCode, 0) << stamped.err;
        return folder.Updater("", "y");
    }
    folder.WriteFile("n.rom", image);
    return folder.Romvise("--auto --index=0 n.rom");
}
} // namespace

TEST(SecureUpdate, SignedImagesAreWrittenThroughTheMicrocontroller)
{
    struct Case
    {
        const char* name;
        uint16_t deviceId;
        uint32_t kind;
        bool namesTestRoot;
        // The microcode's answer to the image verification.
        uint32_t verification;
        int exitCode;
        // A text of the run's output (standard output, then error output).
        std::string shown;
        // The board's block of the firmware on the chip, which the update
        // appends to the new image after the certificate gate.
        std::vector<uint8_t> boardBlock = {};
    };
    const std::vector<Case> cases = {
        {"Cendra1, checked in software", 0x0900, 9, true, 0, 0, "Update successful."},
        {"Dolvik1, verified by the microcode", 0x0C00, 12, true, 0, 0, "Update successful."},
        {"Cendra1 whose firmware carries the board's block", 0x0900, 9, true, 0, 0,
         "Update successful.", std::vector<uint8_t>(0x40, 0x5A)},
        {"Dolvik1 whose firmware carries the board's block", 0x0C00, 12, true, 0, 0,
         "Update successful.", std::vector<uint8_t>(0x40, 0x5A)},
        // The built-in root does not trust the test chain.
        {"Cendra1 trusting the built-in root", 0x0900, 9, false, 0, 3,
         "I/O ERROR:  Error: Failed certification sanity check."},
        // The refusal names the microcode's answer, as romvise's report of
        // the failed command does.
        {"Dolvik1 whose microcode refuses", 0x0C00, 12, true, 15, 5,
         "\nUpdate Aborted - Invalid firmware image detected "
         "(KR_UCODE_ERR_CODE_CMD_VBIOS_VERIFY_CERT_VERIFY_FAIL).\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        const std::vector<uint8_t> old = MakeFirmware(
            {.deviceId = c.deviceId, .version = kOldVersion, .boardBlock = c.boardBlock});
        folder.WriteFile("chip0.bin", old);
        nlohmann::json machine = SecureMachine(folder, c.deviceId, c.kind, c.namesTestRoot);
        if (c.verification != 0)
        {
            machine["devices"][0]["error_codes"] = {
                {std::to_string(14), c.verification}}; // the verification command
        }
        folder.UseMachine(machine);
        const std::vector<uint8_t> package = SignedPackage(c.deviceId);
        ASSERT_EQ(folder.Stamp(package).exitCode, 0);

        const ProgramResult run = folder.Updater("", "y");

        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(c.shown), std::string::npos) << run.out << run.err;
        if (c.exitCode != 0)
        {
            EXPECT_TRUE(ChipHolds(folder.Chip(0), old));
        }
        else if (c.boardBlock.empty())
        {
            EXPECT_TRUE(ChipHolds(folder.Chip(0), package));
        }
        else
        {
            // The signed image's x86 block, and the board's block behind
            // the image's chain.
            const std::vector<uint8_t> chip = folder.Chip(0);
            EXPECT_TRUE(std::equal(package.begin(), package.begin() + 0x10000, chip.begin()));
            EXPECT_NE(std::search(chip.begin(), chip.end(), c.boardBlock.begin(),
                                  c.boardBlock.end()),
                      chip.end());
        }
    }
}

namespace
{
// The console's prompt, and what the console would do with standard input:
// identify the part and program the file at offset 0 of the chip.
const char* const kConsolePrompt = "vez? ";
const char* const kConsoleCommands = "cmd 2\ncmd 3\ncmd 5 0 evil.bin\nexit\n";

enum class ChipAfterCommand
{
    Unchanged,
    Erased,
};

struct ConsoleRow
{
    const char* arguments;
    ChipAfterCommand chip = ChipAfterCommand::Unchanged;
    const char* shown = "";
    // Typed before the console's commands.
    const char* keys = "";
};

// A UEFI option ROM file: one EFI block holding a driver.
std::vector<uint8_t> UefiFile()
{
    const std::vector<uint8_t> driver =
        testkit::CUefiDriverBuilder()
            .BuildInfo(testkit::UefiBuildRecord({{"VER", "2.0"}, {"VAR", "0204"}}))
            .Certificate(2, testkit::SignedDataFor("Korvan Test Signer"))
            .Build();
    return testkit::CGpuImageBuilder()
        .Block(testkit::CGpuImageBuilder::kEfi, 0x200)
        .Payload(testkit::EfiPayload(driver))
        .Build();
}

// A folder with a machine of one secure adapter whose chip holds `firmware`,
// and the files the commands name.
void PrepareSecureMachine(CProgramFolder& folder, uint16_t deviceId, uint32_t kind,
                          const std::vector<uint8_t>& firmware)
{
    folder.WriteFile("chip0.bin", firmware);
    folder.UseMachine(SecureMachine(folder, deviceId, kind, false));
}
} // namespace

// Without --wiuconsole no command reaches the microcontroller's console, so
// its raw writes stay out of reach: the console's commands on standard input
// are never read as such, and the chip changes only as the command does.
TEST(SecureUpdate, NoCommandOpensTheConsoleWithoutWiuconsole)
{
    const char* const kPatternRefused = "cannot run on this display adapter: its EEPROM takes "
                                        "only firmware that passed the certificate check.";
    const std::vector<ConsoleRow> rows = {
        {"--version"}, {"--listpatches"}, {"--buildinfo"}, {"--lspci"}, {"--list"},
        {"--listgmac"}, {"--save s.rom"}, {"--save s.rom --entire"}, {"--save s.vnx"},
        {"--compare fw.rom"}, {"--ifronly fw.rom"}, {"--verify fw.rom"}, {"--pciblocks"},
        {"--check"}, {"--display"}, {"--speed"}, {"--install"}, {"--updateuefi d.efirom"},
        {"fw.rom"}, {"--erasefull", ChipAfterCommand::Erased},
        // Firmware without a Varnex store to keep is deleted by erasing the chip.
        {"--delete", ChipAfterCommand::Erased}, {"--protecton"},
        {"--protectoff"}, {"--straps=1,2,3,4"}, {"--guid=0123456789ABCDEF"},
        {"--guidsource=main"}, {"--tv fw.rom"},
        {"--test=1,0", ChipAfterCommand::Unchanged, kPatternRefused, "YES\n"},
        {"--readtest=1,0", ChipAfterCommand::Unchanged, kPatternRefused, "YES\n"},
        {"--stress", ChipAfterCommand::Unchanged, "The stress test cannot run on this display adapter"},
        {"--presregtune=0x1000=1"}, {"--presdatatune=1"}, {"--ecid"}, {"--attachkestrix"},
        {"--loadkestrix"}, {"--querygmac"}, {"--savegmac=g.rom"}, {"--proggmac=fw.rom"},
        {"--setpci=0.W"}, {"--rdoem=o.bin"}, {"--wroem=fw.rom"}, {"--rdobd"}, {"--wrobd=o.csv"},
        {"--erasevarnex"}, {"--clpbl"}, {"--clearvarnex=BBX"}, {"--clbbx"}, {"--clecc"},
        {"--repairvarnex"}, {"--wrbbo id=1.1 value=2"}, {"--rdbbo"}, {"--recovervarnex"},
        {"--wrkrpn=123"}, {"--addpp=1,2,3"}, {"--delpp=1,2"}, {"--listpp"}, {"--backupvarnex"},
        {"--flashfs=v.fs"}, {"--savefs=v.fs"}, {"--rdobj=BBX,o.bin"}, {"--createfs=v.vnx"},
        {"--flashvarnex=v.vnx"}, {"--help"},
    };
    struct Outcome
    {
        std::string name;
        ProgramResult run;
        std::vector<uint8_t> before; // the firmware the chip started with
        std::vector<uint8_t> after;
        ChipAfterCommand expected;
        std::string shown;
    };
    auto runRow = [](uint16_t deviceId, uint32_t kind, const ConsoleRow& row)
    {
        Outcome outcome{std::string(row.arguments) + " on kind " + std::to_string(kind),
                        {}, {}, {}, row.chip, row.shown};
        CProgramFolder folder;
        const std::vector<uint8_t> firmware =
            MakeFirmware({.deviceId = deviceId, .version = kOldVersion});
        PrepareSecureMachine(folder, deviceId, kind, firmware);
        folder.WriteFile("fw.rom", MakeFirmware({.deviceId = deviceId, .version = kNewVersion}));
        folder.WriteFile("d.efirom", UefiFile());
        folder.WriteFile("evil.bin", std::vector<uint8_t>(0x100, 0x42));
        outcome.before = firmware;
        outcome.run = folder.Romvise(std::string("--auto --noconfirm ") + row.arguments,
                                     std::string(row.keys) + kConsoleCommands);
        outcome.after = folder.Chip(0);
        return outcome;
    };
    struct Task
    {
        uint16_t deviceId;
        uint32_t kind;
        const ConsoleRow* row;
    };
    std::vector<Task> tasks;
    for (const auto& [deviceId, kind] : {std::pair<uint16_t, uint32_t>{0x0900, 9}, {0x0C00, 12}})
    {
        for (const ConsoleRow& row : rows)
        {
            tasks.push_back({deviceId, kind, &row});
        }
    }
    // The runs are independent processes in folders of their own: a few at
    // a time keep the test short.
    constexpr size_t kAtOnce = 4;
    for (size_t first = 0; first < tasks.size(); first += kAtOnce)
    {
        std::vector<std::future<Outcome>> batch;
        for (size_t i = first; i < std::min(tasks.size(), first + kAtOnce); ++i)
        {
            batch.push_back(std::async(std::launch::async, runRow, tasks[i].deviceId,
                                       tasks[i].kind, *tasks[i].row));
        }
        for (std::future<Outcome>& result : batch)
        {
            const Outcome o = result.get();
            SCOPED_TRACE(o.name);
            const std::string text = o.run.out + o.run.err;
            EXPECT_EQ(text.find(kConsolePrompt), std::string::npos) << text;
            EXPECT_EQ(text.find("Enter console mode"), std::string::npos) << text;
            EXPECT_NE(text.find(o.shown), std::string::npos) << text;
            if (o.expected == ChipAfterCommand::Erased)
            {
                EXPECT_TRUE(std::all_of(o.after.begin(), o.after.end(),
                                        [](uint8_t byte) { return byte == 0xFF; }));
            }
            else
            {
                EXPECT_TRUE(ChipHolds(o.after, o.before)) << text;
            }
        }
    }
}

// Asked for, the console opens once the microcode is ready, and its raw
// program command writes the chip with no check at all: the engineer's own
// access. The save that follows takes the whole part, since the bytes
// written over the firmware's start leave no firmware there to save.
TEST(SecureUpdate, WiuconsoleOpensTheConsoleWhoseWritesAreRaw)
{
    CProgramFolder folder;
    PrepareSecureMachine(folder, 0x0C00, 12, MakeFirmware({.deviceId = 0x0C00}));
    const std::vector<uint8_t> evil(0x100, 0x42);
    folder.WriteFile("evil.bin", evil);

    const ProgramResult run = folder.Romvise("--wiuconsole --save --entire s.rom", kConsoleCommands);

    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(kConsolePrompt), std::string::npos) << run.out;
    const std::vector<uint8_t> chip = folder.Chip(0);
    EXPECT_TRUE(std::equal(evil.begin(), evil.end(), chip.begin()));
}

// A UEFI update on a Dolvik1 gates the merged firmware before it begins its
// update record: an image the gate refuses leaves the chip and no record.
TEST(SecureUpdate, UefiUpdateRefusedByTheGateLeavesNoRecord)
{
    CProgramFolder folder;
    const std::vector<uint8_t> firmware =
        testkit::UefiGpuImage(testkit::EfiPosition::Public,
                              testkit::CUefiDriverBuilder()
                                  .BuildInfo(testkit::UefiBuildRecord(
                                      {{"VER", "1.0"}, {"VAR", "0204"}}))
                                  .Certificate(2, testkit::SignedDataFor("Korvan Test Signer"))
                                  .Build())
            .DeviceId(0x0C00)
            .Version(0x80011000, 1)
            .Build();
    PrepareSecureMachine(folder, 0x0C00, 12, firmware);
    folder.WriteFile("d.efirom", UefiFile());

    const ProgramResult run = folder.Romvise("--auto --updateuefi d.efirom");

    const std::string text = run.out + run.err;
    EXPECT_NE(text.find("ERROR: VBIOS uncertified, Update aborted"), std::string::npos) << text;
    EXPECT_NE(text.find("Error: Incompatible ROM and EFI image. Did not flash."), std::string::npos)
        << text;
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
    EXPECT_TRUE(ChipHolds(folder.Chip(0), firmware));
}

// Both programs on every secure adapter kind the updater knows (Cendra1,
// Cendra2, Dolvik, Dolvik1) of a machine that names its own root: an image
// signed under that root is written by romuvise and by romvise alike, and one
// whose master certificate a throwaway key signed is refused by both (by the
// software check on Cendra1, by the microcode's check on the later kinds)
// and leaves the chip as it was.
TEST(SecureUpdate, BothProgramsWriteWhatTheMachinesRootSignedAndNothingElse)
{
    struct Case
    {
        uint16_t deviceId;
        uint32_t kind;
        size_t masterSigner;
        bool written;
    };
    const std::vector<Case> cases = {
        {0x0900, 9, testkit::kRootKey, true},  {0x0900, 9, testkit::kStrangerKey, false},
        {0x0A00, 10, testkit::kRootKey, true}, {0x0A00, 10, testkit::kStrangerKey, false},
        {0x0B00, 11, testkit::kRootKey, true}, {0x0B00, 11, testkit::kStrangerKey, false},
        {0x0C00, 12, testkit::kRootKey, true}, {0x0C00, 12, testkit::kStrangerKey, false},
    };
    for (const Case& c : cases)
    {
        const std::vector<uint8_t> old =
            MakeFirmware({.deviceId = c.deviceId, .version = kOldVersion});
        const std::vector<uint8_t> image = SignedPackage(c.deviceId, c.masterSigner);
        for (const std::string program : {"romuvise", "romvise"})
        {
            SCOPED_TRACE("kind " + std::to_string(c.kind) + ", " + program + ", " +
                         (c.written ? "signed under the machine's root" : "throwaway signer"));
            CProgramFolder folder;
            const ProgramResult run =
                UpdateSecureAdapter(folder, program, c.deviceId, c.kind, old, image);
            EXPECT_EQ(run.exitCode == 0, c.written) << run.out << run.err;
            EXPECT_TRUE(ChipHolds(folder.Chip(0), c.written ? image : old));
        }
    }
}

// romvise on a Dolvik1 (kind 12) over the parts its microcode writes in ways
// of their own: the SST25VF020B in word auto-address-increment runs, the
// SST26WF080B, whose blocks power up locked, after its global unlock. The
// SST25VF010A answers no JEDEC ID, which is all the microcode identifies a
// part by: the run is refused before anything is erased, and leaves no
// update record.
TEST(SecureUpdate, PartsOfEveryWriteStyleAreUpdatedAndOneWithoutAJedecIdIsRefused)
{
    struct Case
    {
        const char* part;
        int exitCode;
        std::vector<std::string> shown;
    };
    const std::vector<Case> cases = {
        {"BF/258C", 0, {"Update successful."}},
        {"BF/2658", 0, {"Update successful."}},
        {"BF/0049",
         2,
         {"Error: KR_UCODE_ERR_CODE_CMD_EID_RD_ERROR \n  EEPROM ID process failed. \n",
          "ERROR:  Detecting GPU failed.\n"}},
    };
    const std::vector<uint8_t> old = MakeFirmware({.deviceId = 0x0C00, .version = kOldVersion});
    const std::vector<uint8_t> image = SignedPackage(0x0C00);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.part);
        CProgramFolder folder;
        folder.WriteFile("chip0.bin", old);
        folder.UseMachine(SecureMachine(folder, 0x0C00, 12, true, c.part));
        folder.WriteFile("n.rom", image);

        const ProgramResult run = folder.Romvise("--auto --index=0 n.rom");

        const std::string text = run.out + run.err;
        EXPECT_EQ(run.exitCode, c.exitCode) << text;
        for (const std::string& shown : c.shown)
        {
            EXPECT_NE(text.find(shown), std::string::npos) << text;
        }
        EXPECT_TRUE(ChipHolds(folder.Chip(0), c.exitCode == 0 ? image : old));
        EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
    }
}

// The microcode of the later secure kinds checks the hashes and the signature
// over the image's signed ranges, not only who signed it: a signed image with
// one byte changed inside a signed range (its block's checksum made good
// again) is refused by both programs, and the chip and the state folder stay
// as they were; a byte changed outside every signed range (in the
// certificate information, which the microcode fills itself) is written.
TEST(SecureUpdate, TheMicrocodeRefusesAByteChangedInsideASignedRange)
{
    struct Place
    {
        const char* name;
        bool insideSignedRange;
    };
    for (const auto& [deviceId, kind] :
         {std::pair<uint16_t, uint32_t>{0x0A00, 10}, {0x0B00, 11}, {0x0C00, 12}})
    {
        const std::vector<uint8_t> old =
            MakeFirmware({.deviceId = deviceId, .version = kOldVersion});
        for (const Place place :
             {Place{"x86 block", true}, Place{"certificate information", false}})
        {
            const testkit::SignedImage signedImage = SignedPackageImage(deviceId);
            const testkit::SignedImageLayout& layout = signedImage.layout;
            CRefPtr<IROMImage> image = signedImage.Image();
            const uint32_t block =
                place.insideSignedRange ? layout.x86Block : layout.certificateBlock;
            const uint32_t at = place.insideSignedRange ? layout.x86Block + layout.bodyByte
                                                        : layout.certInfo + 0x30;
            image->SetByte(static_cast<int32_t>(at),
                           image->GetByte(static_cast<int32_t>(at)) ^ 0x5A);
            image->FixPCIBlockChecksum(static_cast<int32_t>(block));
            const std::vector<uint8_t> changed(image->GetBuffer(),
                                               image->GetBuffer() + image->GetLoadedSize());
            for (const std::string program : {"romuvise", "romvise"})
            {
                SCOPED_TRACE("kind " + std::to_string(kind) + ", " + program +
                             ", byte changed in the " + place.name);
                CProgramFolder folder;
                const ProgramResult run =
                    UpdateSecureAdapter(folder, program, deviceId, kind, old, changed);
                const std::string text = run.out + run.err;
                if (place.insideSignedRange)
                {
                    EXPECT_NE(run.exitCode, 0) << text;
                    EXPECT_TRUE(Contains(text, "Invalid firmware image detected.")) << text;
                    EXPECT_TRUE(ChipHolds(folder.Chip(0), old));
                    EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
                }
                else
                {
                    EXPECT_EQ(run.exitCode, 0) << text;
                    EXPECT_TRUE(ChipHolds(folder.Chip(0), changed));
                }
            }
        }
    }
}

// A signed image vouches only for the code its signature covers: a code
// block put beside the signed blocks (between or after them; one before
// them makes the image another adapter's) would run unchecked. Both checks refuse such an image, the software check of the
// Cendra1 and the gate of the kinds whose microcode verifies the signed
// ranges alone, and the chip stays as it was.
TEST(SecureUpdate, AnImageCarryingCodeItsSignatureDoesNotCoverIsRefused)
{
    struct Case
    {
        uint16_t deviceId;
        uint32_t kind;
        testkit::UnsignedEfiBlock place;
        const char* name;
    };
    const std::vector<Case> cases = {
        {0x0900, 9, testkit::UnsignedEfiBlock::AfterCertificate, "after the certificate block"},
        {0x0C00, 12, testkit::UnsignedEfiBlock::AfterX86, "after the x86 block"},
        {0x0C00, 12, testkit::UnsignedEfiBlock::AfterCertificate, "after the certificate block"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + ", EFI block " + c.name);
        const std::vector<uint8_t> old =
            MakeFirmware({.deviceId = c.deviceId, .version = kOldVersion});
        const std::vector<uint8_t> image =
            SignedPackageImage(c.deviceId, {.unsignedEfi = c.place}).bytes;
        CProgramFolder folder;

        const ProgramResult run =
            UpdateSecureAdapter(folder, "romvise", c.deviceId, c.kind, old, image);

        const std::string text = run.out + run.err;
        EXPECT_EQ(run.exitCode, 2) << text;
        EXPECT_TRUE(Contains(text, "ERROR:BIOS Cert Verification Error, Update aborted\n")) << text;
        EXPECT_TRUE(Contains(text, "ERROR: Invalid firmware image detected. \n")) << text;
        EXPECT_TRUE(ChipHolds(folder.Chip(0), old));
        EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
    }
}

// Straps kept with --keepstraps where the new image's signature fixes them
// would fail the certificate check as a damaged file would: the flash is
// refused before the check, naming the straps, and goes on when the board's
// straps are the image's.
TEST(SecureUpdate, KeptStrapsTheSignatureFixesAreRefusedByName)
{
    const std::string refusal =
        "ERROR: This board's own straps differ from the new firmware's, which its signature "
        "fixes; nothing written. Flash it without --keepstraps to take the new firmware's "
        "straps.\n";
    for (const auto& [deviceId, kind] : {std::pair<uint16_t, uint32_t>{0x0900, 9}, {0x0C00, 12}})
    {
        for (const bool strapsDiffer : {true, false})
        {
            SCOPED_TRACE("kind " + std::to_string(kind) + (strapsDiffer ? ", own straps" : ""));
            const std::vector<uint8_t> old = MakeFirmware(
                {.deviceId = deviceId,
                 .version = kOldVersion,
                 .straps = strapsDiffer ? std::vector<uint32_t>{0x11, 0x22, 0x33, 0x44}
                                        : std::vector<uint32_t>{0, 0, 0, 0}});
            CProgramFolder folder;
            folder.WriteFile("chip0.bin", old);
            folder.UseMachine(SecureMachine(folder, deviceId, kind, true));
            folder.WriteFile("n.rom", SignedPackage(deviceId));

            const ProgramResult run = folder.Romvise("--auto --index=0 --keepstraps n.rom");

            const std::string text = run.out + run.err;
            EXPECT_EQ(run.exitCode, strapsDiffer ? 2 : 0) << text;
            EXPECT_EQ(Contains(run.err, refusal), strapsDiffer) << text;
            EXPECT_FALSE(Contains(text, "Cert Verification Error")) << text;
            EXPECT_FALSE(Contains(text, "Invalid firmware image")) << text;
            EXPECT_EQ(ChipHolds(folder.Chip(0), old), strapsDiffer);
            EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
        }
    }
}

// --ifronly programs the file's init-from-ROM segment over the chip's own
// content: on a secure adapter that content is checked as a whole before the
// record begins. A segment signed with the image the chip holds is written;
// one signed with another image is refused as an image, with the chip and
// the state folder as they were.
TEST(SecureUpdate, ASegmentOnlyWriteIsCheckedAsTheContentItLeaves)
{
    for (const auto& [deviceId, kind] :
         {std::pair<uint16_t, uint32_t>{0x0900, 9}, {0x0C00, 12}})
    {
        SCOPED_TRACE("kind " + std::to_string(kind));
        const std::vector<uint8_t> signedImage =
            SignedPackageImage(deviceId, {.initFromRom = 0x1000}).bytes;
        const std::vector<uint8_t> other =
            MakeFirmware({.deviceId = deviceId, .version = kOldVersion, .initFromRom = 0x1000});
        for (const bool overItsOwnImage : {true, false})
        {
            SCOPED_TRACE(overItsOwnImage ? "over the image it was signed with"
                                         : "over another image");
            const std::vector<uint8_t>& chip = overItsOwnImage ? signedImage : other;
            CProgramFolder folder;
            folder.WriteFile("chip0.bin", chip);
            folder.UseMachine(SecureMachine(folder, deviceId, kind, true));
            folder.WriteFile("a.rom", signedImage);

            const ProgramResult run = folder.Romvise("--auto --index=0 --ifronly a.rom");

            const std::string text = run.out + run.err;
            EXPECT_FALSE(Contains(text, "EEPROM programming failed.")) << text;
            EXPECT_TRUE(ChipHolds(folder.Chip(0), chip));
            EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
            if (overItsOwnImage)
            {
                EXPECT_EQ(run.exitCode, 0) << text;
                EXPECT_FALSE(Contains(text, "Invalid firmware image detected")) << text;
                continue;
            }
            EXPECT_EQ(run.exitCode, 2) << text;
            EXPECT_TRUE(Contains(text, "ERROR: Invalid firmware image detected. \n")) << text;
        }
    }
}

namespace
{
// The hardware data area of the x86 block, which the straps are written into.
constexpr std::pair<uint32_t, uint32_t> kHardwareDataArea{0x58, 0x78};
const char* const kEditRefused = "The changed firmware did not pass the certificate check";

const std::vector<std::pair<uint16_t, uint32_t>> kSecureKinds = {
    {0x0900, 9}, {0x0A00, 10}, {0x0B00, 11}, {0x0C00, 12}};
} // namespace

// A field update on a secure adapter checks the whole content it would leave
// before it begins its record: straps that lie inside a signed range are
// refused with the chip and the state folder as they were, so the signed
// package updates the adapter next; straps that no signed range covers are
// written.
TEST(SecureUpdate, AFieldUpdateIsCheckedBeforeItsRecordBegins)
{
    for (const auto& [deviceId, kind] : kSecureKinds)
    {
        for (const bool inside : {true, false})
        {
            SCOPED_TRACE("kind " + std::to_string(kind) +
                         (inside ? ", straps inside a signed range" : ", straps outside"));
            CProgramFolder folder;
            const std::vector<uint8_t> firmware =
                SignedPackageImage(
                    deviceId,
                    {.version = kOldVersion,
                     .unsignedSpan = inside ? std::nullopt : std::optional(kHardwareDataArea)})
                    .bytes;
            folder.WriteFile("chip0.bin", firmware);
            folder.UseMachine(SecureMachine(folder, deviceId, kind, true));

            const ProgramResult run = folder.Romvise("--auto --noconfirm --straps=1,2,3,4");

            const std::string text = run.out + run.err;
            EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
            const std::vector<uint8_t> chip = folder.Chip(0);
            if (inside)
            {
                EXPECT_NE(run.exitCode, 0) << text;
                EXPECT_TRUE(Contains(text, kEditRefused)) << text;
                EXPECT_TRUE(ChipHolds(chip, firmware));
                const std::vector<uint8_t> package = SignedPackage(deviceId);
                ASSERT_EQ(folder.Stamp(package).exitCode, 0);
                const ProgramResult update = folder.Updater("", "y");
                EXPECT_EQ(update.exitCode, 0) << update.out << update.err;
                EXPECT_TRUE(ChipHolds(folder.Chip(0), package));
                continue;
            }
            EXPECT_EQ(run.exitCode, 0) << text;
            EXPECT_TRUE(Contains(text, "Update successful.")) << text;
            // Only the straps changed.
            std::vector<uint8_t> expected = firmware;
            std::copy(chip.begin() + kHardwareDataArea.first,
                      chip.begin() + kHardwareDataArea.second,
                      expected.begin() + kHardwareDataArea.first);
            EXPECT_NE(expected, firmware);
            EXPECT_TRUE(ChipHolds(chip, expected));
        }
    }
}

// Deleting the firmware of a secure adapter that keeps a Varnex store would
// write the store alone, which no certificate check passes: it is refused
// before anything is begun. Without a store the whole part is erased.
TEST(SecureUpdate, DeleteKeepingAStoreIsRefusedAndDeleteWithoutOneErases)
{
    const std::vector<uint8_t> store =
        testkit::CVarnexStoreBuilder().Obd("900-10800-0000-A01", "Board", "SN-42").BuildRaw();
    for (const auto& [deviceId, kind] : {std::pair<uint16_t, uint32_t>{0x0900, 9}, {0x0C00, 12}})
    {
        for (const bool withStore : {true, false})
        {
            SCOPED_TRACE("kind " + std::to_string(kind) + (withStore ? ", store" : ", no store"));
            CProgramFolder folder;
            const std::vector<uint8_t> firmware = MakeFirmware(
                {.deviceId = deviceId, .varnexStore = withStore ? store : std::vector<uint8_t>{}});
            folder.WriteFile("chip0.bin", firmware);
            folder.UseMachine(SecureMachine(folder, deviceId, kind, true));

            const ProgramResult run = folder.Romvise("--auto --noconfirm --delete");

            const std::string text = run.out + run.err;
            EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
            const std::vector<uint8_t> chip = folder.Chip(0);
            if (withStore)
            {
                EXPECT_NE(run.exitCode, 0) << text;
                EXPECT_TRUE(Contains(text, "Delete Vbios refused: this display adapter's EEPROM "
                                           "takes only firmware that passed the certificate check"))
                    << text;
                EXPECT_TRUE(ChipHolds(chip, firmware));
            }
            else
            {
                EXPECT_EQ(run.exitCode, 0) << text;
                EXPECT_TRUE(Contains(text, "Delete Vbios completed.")) << text;
                EXPECT_TRUE(std::all_of(chip.begin(), chip.end(),
                                        [](uint8_t byte) { return byte == 0xFF; }));
            }
        }
    }
}

// A secure update stopped at its first erase leaves a record, and a
// different signed image is written next: the content before goes back first
// when it passes the check of its own (signed firmware), and the new image is
// checked again after it; when it cannot pass (an unsigned factory image) it
// is not written back, and the new image goes over what the stop left with
// the board's block taken from that content before. Either way the record
// goes once the new image reads back equal.
TEST(SecureUpdate, AStoppedSecureUpdateIsNoDeadEnd)
{
    const std::vector<uint8_t> boardBlock(0x40, 0x5A);
    struct Start
    {
        const char* name;
        bool isSigned;
        const char* note;
    };
    const Start starts[] = {
        {"unsigned factory image", false,
         "is replaced: the firmware it held before does not pass the certificate check"},
        {"signed firmware", true, "was undone: the firmware it held before is written back."},
    };
    for (const auto& [deviceId, kind] : kSecureKinds)
    {
        for (const Start& start : starts)
        {
            SCOPED_TRACE("kind " + std::to_string(kind) + ", " + start.name);
            CProgramFolder folder;
            folder.WriteFile("chip0.bin",
                             start.isSigned
                                 ? SignedPackageImage(deviceId, {.version = kOldVersion}).bytes
                                 : MakeFirmware({.deviceId = deviceId,
                                                 .version = kOldVersion,
                                                 .boardBlock = boardBlock}));
            nlohmann::json machine = SecureMachine(folder, deviceId, kind, true);
            machine["pci"][1]["model"]["eeprom"]["faults"] = {{"stop_after_erases", 1}};
            folder.UseMachine(machine);
            ASSERT_EQ(folder.Stamp(SignedPackage(deviceId)).exitCode, 0);
            const ProgramResult stopped = folder.Updater("", "y");
            ASSERT_EQ(stopped.exitCode, kStoppedExitCode) << stopped.out << stopped.err;
            ASSERT_TRUE(std::filesystem::exists(folder.PathOf(kRecordName)));
            PowerBackOn(folder);
            const std::vector<uint8_t> other =
                SignedPackageImage(deviceId, {.version = kNewVersion + 0x100}).bytes;
            ASSERT_EQ(folder.Stamp(other).exitCode, 0);

            const ProgramResult run = folder.Updater("", "y");

            EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
            EXPECT_TRUE(Contains(run.out + run.err, start.note)) << run.out << run.err;
            const std::vector<uint8_t> chip = folder.Chip(0);
            // The signed image's x86 block, and the board's block behind the
            // chain.
            EXPECT_TRUE(std::equal(other.begin(), other.begin() + 0x10000, chip.begin()));
            if (!start.isSigned)
            {
                EXPECT_NE(std::search(chip.begin(), chip.end(), boardBlock.begin(),
                                      boardBlock.end()),
                          chip.end());
            }
            EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
        }
    }
}

// A chip protected by --protecton meets an update on every secure kind: the
// update is refused with the chip unchanged, and since it changed nothing no
// support paragraph follows; its record stays. Both ways of lifting the
// protection then work: romvise --protectoff, after which the next update
// finishes, and a package stamped with 0x40, which lifts it itself. Each
// finds the chip still holding the record's content before, removes the
// record under one note and writes nothing back through the protected part.
TEST(SecureUpdate, AProtectedChipAfterARefusedUpdateIsLiftedEitherWay)
{
    using testkit::CountOf;
    const std::string nothingLeft =
        "NOTE: An earlier update of this display adapter was stopped before it changed the "
        "firmware; nothing is left to finish.\n";
    for (const auto& [deviceId, kind] : kSecureKinds)
    {
        for (const bool byPackage : {false, true})
        {
            SCOPED_TRACE("kind " + std::to_string(kind) +
                         (byPackage ? ", a package stamped 0x40" : ", --protectoff"));
            CProgramFolder folder;
            const std::vector<uint8_t> old =
                SignedPackageImage(deviceId, {.version = kOldVersion}).bytes;
            folder.WriteFile("chip0.bin", old);
            folder.UseMachine(SecureMachine(folder, deviceId, kind, true));
            const std::vector<uint8_t> package = SignedPackage(deviceId);
            ASSERT_EQ(folder.Stamp(package).exitCode, 0);
            ASSERT_EQ(folder.Romvise("--protecton --auto").exitCode, 0);

            const ProgramResult refused = folder.Updater("", "y");
            EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
            // Kind 9 erases before it programs.
            EXPECT_EQ(refused.err,
                      std::string(kind == 9 ? "EEPROM erase failed.\n" : "\n") +
                          "EEPROM programming failed.\n\nERROR: Software write protection "
                          "enabled, unable to " +
                          (kind == 9 ? "erase EEPROM pages.\n" : "program EEPROM.\n"));
            EXPECT_TRUE(ChipHolds(folder.Chip(0), old));
            ASSERT_TRUE(std::filesystem::exists(folder.PathOf(kRecordName)));

            ProgramResult lifted;
            if (byPackage)
            {
                ASSERT_EQ(folder.Stamp(package, "--flags 0x40").exitCode, 0);
                lifted = folder.Updater("", "y");
            }
            else
            {
                lifted = folder.Romvise("--protectoff --auto");
                EXPECT_TRUE(Contains(lifted.out, "Remove EEPROM write protect complete.\n"))
                    << lifted.out;
            }
            const std::string text = lifted.out + lifted.err;
            EXPECT_EQ(lifted.exitCode, 0) << text;
            EXPECT_EQ(CountOf(text, nothingLeft), 1u) << text;
            EXPECT_EQ(CountOf(text, "NOTE:"), 1u) << text;
            EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
            if (!byPackage)
            {
                EXPECT_TRUE(ChipHolds(folder.Chip(0), old));
                const ProgramResult update = folder.Updater("", "y");
                EXPECT_EQ(update.exitCode, 0) << update.out << update.err;
                EXPECT_FALSE(Contains(update.out + update.err, "NOTE:")) << update.out;
            }
            const std::vector<uint8_t> chip = folder.Chip(0);
            EXPECT_TRUE(std::equal(package.begin(), package.begin() + 0x10000, chip.begin()));
            EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
        }
    }
}

namespace
{
// The 80-byte certificate-information block a verification returns for an
// image with no protected area: finalized, the given base, no entries.
std::vector<uint8_t> FinalizedWithoutEntries(uint32_t base)
{
    std::vector<uint8_t> block(80, 0);
    for (int shift = 0; shift < 32; shift += 8)
    {
        block[0x24 + shift / 8] = static_cast<uint8_t>(base >> shift);
    }
    block[0x48] = 1;
    return block;
}

// The image as the verification leaves it: its certificate-information
// block filled in.
std::vector<uint8_t> WithCertInfo(const std::vector<uint8_t>& image,
                                  const std::vector<uint8_t>& certInfo)
{
    CRefPtr<IROMImage> filled =
        IROMImage::CreateFromBuffer(image.data(), static_cast<uint32_t>(image.size()));
    filled->WriteCertInfoBlock(certInfo.data(), static_cast<uint32_t>(certInfo.size()));
    filled->SetOffsetMode(false);
    const uint8_t* bytes = IROMImage::ReadOnlyBuffer(filled.get());
    return {bytes, bytes + image.size()};
}
} // namespace

// A Dolvik1 whose microcode answers the verification with a finalized block
// of no entries: from base 0 nothing needs a command of its own, and the
// image is written whole in data-buffer pieces; from a later base the bytes
// before it would be all that is written, and the write is refused with the
// chip as it was.
TEST(SecureUpdate, AFinalizedBlockWithoutEntriesWritesTheImageWhole)
{
    struct Case
    {
        uint32_t base;
        int exitCode;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {0, 0, "Update successful."},
        {0x8000, 4,
         "PROGRAMMING ERROR: VPDA write ranges do not cover the image exactly. VBIOS Security "
         "Check failed"},
    };
    const std::vector<uint8_t> old = MakeFirmware({.deviceId = 0x0C00, .version = kOldVersion});
    const std::vector<uint8_t> image = SignedPackage(0x0C00);
    for (const Case& c : cases)
    {
        SCOPED_TRACE("base " + std::to_string(c.base));
        CProgramFolder folder;
        folder.WriteFile("chip0.bin", old);
        folder.WriteFile("new.rom", image);
        nlohmann::json machine = SecureMachine(folder, 0x0C00, 12, true);
        const std::vector<uint8_t> certInfo = FinalizedWithoutEntries(c.base);
        machine["devices"][0]["vv"] = {{"cert_info", certInfo}};
        folder.UseMachine(machine);

        const ProgramResult run = folder.Romvise("new.rom --auto");

        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_TRUE(Contains(run.out + run.err, c.shown)) << run.out << run.err;
        EXPECT_TRUE(
            ChipHolds(folder.Chip(0), c.exitCode == 0 ? WithCertInfo(image, certInfo) : old));
    }
}

// A protection change after a stopped secure update meets the record first:
// signed firmware before goes back under a check of its own and the record
// goes; firmware before that cannot pass the check is not written back, and
// the record stays for the next update, which writes over what the stop left.
TEST(SecureUpdate, AProtectionChangeAfterAStopUndoesOnlyWhatPassesTheCheck)
{
    const auto [deviceId, kind] = kSecureKinds[0];
    for (const bool isSigned : {true, false})
    {
        SCOPED_TRACE(isSigned ? "signed firmware" : "unsigned factory image");
        CProgramFolder folder;
        const std::vector<uint8_t> start =
            isSigned ? SignedPackageImage(deviceId, {.version = kOldVersion}).bytes
                     : MakeFirmware({.deviceId = deviceId, .version = kOldVersion});
        folder.WriteFile("chip0.bin", start);
        nlohmann::json machine = SecureMachine(folder, deviceId, kind, true);
        machine["pci"][1]["model"]["eeprom"]["faults"] = {{"stop_after_erases", 1}};
        folder.UseMachine(machine);
        ASSERT_EQ(folder.Stamp(SignedPackage(deviceId)).exitCode, 0);
        ASSERT_EQ(folder.Updater("", "y").exitCode, kStoppedExitCode);
        PowerBackOn(folder);
        const std::vector<uint8_t> stoppedChip = folder.Chip(0);

        const ProgramResult run = folder.Romvise("--protectoff");

        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_EQ(Contains(run.out, "was undone: the firmware it held before is written back."),
                  isSigned)
            << run.out;
        EXPECT_EQ(std::filesystem::exists(folder.PathOf(kRecordName)), !isSigned);
        const std::vector<uint8_t> chip = folder.Chip(0);
        EXPECT_TRUE(isSigned ? std::equal(start.begin(), start.end(), chip.begin())
                             : chip == stoppedChip);
        EXPECT_EQ(folder.Updater("", "y").exitCode, 0);
        EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
    }
}

// The whole part erased over a secure update stopped in its programs: the
// erase needs no verdict of the content it leaves, so the firmware before is
// written back and checked, the part is erased and the record goes, by
// --erasefull and by --delete of firmware that keeps no store alike.
TEST(SecureUpdate, AWholeEraseOverAStoppedSecureUpdateLeavesThePartBlank)
{
    for (const char* const command :
         {"--erasefull --auto --noconfirm", "--delete --auto --noconfirm"})
    {
        SCOPED_TRACE(command);
        CProgramFolder folder;
        folder.WriteFile("chip0.bin",
                         SignedPackageImage(kDolvik1Id, {.version = kOldVersion}).bytes);
        nlohmann::json machine = SecureMachine(folder, kDolvik1Id, 12, true, "20/2011");
        machine["pci"][1]["model"]["eeprom"]["faults"] = {{"stop_after_programs", 5}};
        folder.UseMachine(machine);
        ASSERT_EQ(folder.Stamp(SignedPackage(kDolvik1Id)).exitCode, 0);
        ASSERT_EQ(folder.Updater("", "y").exitCode, kStoppedExitCode);
        ASSERT_TRUE(std::filesystem::exists(folder.PathOf(kRecordName)));
        PowerBackOn(folder);

        const ProgramResult run = folder.Romvise(command);

        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        const std::vector<uint8_t> chip = folder.Chip(0);
        EXPECT_EQ(chip.size(), 0x20000u);
        EXPECT_TRUE(
            std::all_of(chip.begin(), chip.end(), [](uint8_t byte) { return byte == 0xFF; }));
        EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
    }
}

namespace
{
size_t OccurrencesIn(const std::vector<uint8_t>& chip, const std::vector<uint8_t>& bytes)
{
    size_t count = 0;
    for (auto at = chip.begin();
         (at = std::search(at, chip.end(), bytes.begin(), bytes.end())) != chip.end(); ++at)
    {
        ++count;
    }
    return count;
}
} // namespace

// A package that carries its own 0x85 block in front of its certificate
// block keeps it there: the board's block goes behind the signed blocks,
// which keep their places, so the image written is the one the gate passed.
// The next update carries the board's block again, not the package's. A
// kind that checks nothing writes the package alike.
TEST(SecureUpdate, ThePackagesOwnBoardBlockStaysInFrontOfItsCertificateAndTheBoardsFollows)
{
    const std::vector<uint8_t> boardsBlock(0x40, 0x5A);
    const std::vector<uint8_t> packagesBlock(0x40, 0xA6);
    // Kind 9 checks in software, kind 12 through the microcode as 10 and 11 do.
    const std::vector<std::pair<uint16_t, uint32_t>> kinds = {
        {0x0800, 8}, {0x0900, 9}, {0x0C00, 12}};
    for (const auto& [deviceId, kind] : kinds)
    {
        SCOPED_TRACE("kind " + std::to_string(kind));
        const testkit::SignedImage package =
            SignedPackageImage(deviceId, {.ownBoardBlock = packagesBlock});
        const uint32_t certificate = package.layout.certificateBlock;
        CProgramFolder folder;
        folder.WriteFile("chip0.bin", MakeFirmware({.deviceId = deviceId,
                                                    .version = kOldVersion,
                                                    .boardBlock = boardsBlock}));
        folder.UseMachine(kind == 8 ? testkit::MachineWithGpus({{deviceId, kind, "chip0.bin"}})
                                    : SecureMachine(folder, deviceId, kind, true));
        folder.WriteFile("n.rom", package.bytes);
        for (const char* run : {"update", "update again"})
        {
            SCOPED_TRACE(run);
            const ProgramResult result = folder.Romvise("--auto --index=0 n.rom");
            EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
            EXPECT_TRUE(Contains(result.out, "Update successful.")) << result.out;
            const std::vector<uint8_t> chip = folder.Chip(0);
            // Everything in front of the certificate block as signed, the
            // package's block among it.
            EXPECT_TRUE(std::equal(package.bytes.begin(), package.bytes.begin() + certificate,
                                   chip.begin()));
            const auto boards =
                std::search(chip.begin(), chip.end(), boardsBlock.begin(), boardsBlock.end());
            EXPECT_GT(boards - chip.begin(), static_cast<std::ptrdiff_t>(certificate));
            EXPECT_EQ(OccurrencesIn(chip, boardsBlock), 1u);
            EXPECT_EQ(OccurrencesIn(chip, packagesBlock), 1u);
        }
    }
}
