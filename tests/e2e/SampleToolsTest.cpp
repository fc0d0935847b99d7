// The sample tools as processes: what they refuse, and boards they make that
// romuvise then updates on the simulated machine (board data kept, a package
// choosing its image by board, the display driver given back, an update
// stopped by a power loss finished once the power is back on), and a UEFI
// driver file romvise puts into an adapter's firmware, keeping the board's
// Varnex store and 0x85 block.

#include "ProgramRun.h"

#include "image/IROMImage.h"
#include "testkit/image/BridgeImageBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace
{
const std::string kMakeFirmware = MAKEFIRMWARE_PATH;
const std::string kMakeMachine = MAKEMACHINE_PATH;
// The write that a power loss stops in the switch's EEPROM and in the
// SST45VF010, each among the bytes of the new image.
constexpr int kSwitchStop = 3;
constexpr int kSstStop = 100;

size_t CountOf(const std::vector<uint8_t>& chip, const std::vector<uint8_t>& part)
{
    size_t count = 0;
    for (auto at = std::search(chip.begin(), chip.end(), part.begin(), part.end()); at != chip.end();
         at = std::search(at + 1, chip.end(), part.begin(), part.end()))
    {
        ++count;
    }
    return count;
}

// Runs a sample tool in the folder and expects it to succeed.
void Make(CProgramFolder& folder, const std::string& tool, const std::string& arguments)
{
    const ProgramResult made = folder.Run(tool + " " + arguments);
    ASSERT_EQ(made.exitCode, 0) << arguments << "\n" << made.err;
}

// Stamps the package into romuvise in the folder, with ROMVISE_MACHINE unset
// while the machine is made by hand.
void StampPackage(CProgramFolder& folder, const std::string& package, const std::string& flags)
{
    std::filesystem::copy_file(ROMUVISE_PATH, folder.PathOf("romuvise"),
                               std::filesystem::copy_options::overwrite_existing);
    Make(folder, ROMSTAMP_PATH, flags + " romuvise " + package);
}

// romuvise on the folder's machine, which makemachine made in "machine".
ProgramResult Update(const CProgramFolder& folder, const std::string& arguments,
                     const std::string& keys)
{
    return folder.Run("ROMVISE_MACHINE=machine/machine.json ./romuvise " + arguments, keys);
}

// An older and a newer firmware, a machine of one GPU carrying the older one
// with the machine options, and romuvise stamped with the newer one, updating
// only to newer versions.
void MakeOlderBoardAndNewerPackage(CProgramFolder& folder, const std::string& machineOptions)
{
    Make(folder, kMakeFirmware, "--version 86041B00 old.rom");
    Make(folder, kMakeFirmware, "--version 86041C00 new.rom");
    Make(folder, kMakeMachine, "--gpu old.rom " + machineOptions + " machine");
    StampPackage(folder, "new.rom", "--flags 0x80");
}

// romvise on the machine makemachine made in "machine", answering yes.
ProgramResult RomviseOnMachine(const CProgramFolder& folder, const std::string& arguments)
{
    // A machine behind a PLX switch asks to go on before the display driver
    // is taken away.
    return folder.Run("ROMVISE_MACHINE=machine/machine.json " ROMVISE_PATH " " + arguments, "y");
}

std::string DisplayRecord(const CProgramFolder& folder)
{
    const std::vector<uint8_t> bytes = folder.ReadFile("machine/display.txt");
    return std::string(bytes.begin(), bytes.end());
}
} // namespace

TEST(SampleTools, RefuseWhatTheyCannotMakeWithTheReason)
{
    struct Case
    {
        std::string tool;
        std::string arguments;
        std::string reason;
    };
    const std::string tooLarge = "tool-big.rom";
    const std::vector<Case> cases = {
        {"makefirmware", "--device 0700", "unknown option --device"},
        {"makefirmware", "--device-id 0999", "device ID 0999 is no Korvan GPU the updater knows "
                                             "(see --help for the device IDs)"},
        {"makefirmware", "--version 1 --version 2", "--version is given more than once"},
        {"makefirmware", "--size 300", "--size must be a multiple of 200 (hex) of at least 1000: "
                                       "\"300\""},
        {"makefirmware", "--guid 1234", "invalid --guid (16 hex digits): \"1234\""},
        {"makefirmware", "--board-block B0A", "invalid --board-block (1 to 256 bytes as "
                                              "hexadecimal digit pairs): \"B0A\""},
        {"makefirmware", "--varnex-serial 0123456789ABCDEFG",
         "invalid --varnex-serial (1 to 16 characters): \"0123456789ABCDEFG\""},
        {"makefirmware", "--sign keys --uefi-driver 1.0",
         "--sign cannot cover a UEFI driver: its certificate signs the x86 block only"},
        {"makefirmware", "--pack tool-ok.rom --board-id 0201",
         "--pack takes no other option: make each IMAGE first"},
        {"makefirmware", "--pack tool-big.rom:5-4", "--pack range 5-4 is empty"},
        {"makefirmware", "--efirom 2.0 --version 84041B00", "--efirom takes no other option"},
        {"makefirmware", "--zx22 --version 86041B00", "--zx22 takes no other option"},
        {"makefirmware", "--plx8747 --version 86041B00",
         "--plx8747 takes no other option but --plx-register"},
        {"makefirmware", "--plx-register 100:1:1", "--plx-register needs --plx8747"},
        {"makefirmware", "--plx8747 --plx-register 102:1:1",
         "invalid --plx-register offset (a multiple of 4): \"102\""},
        {"makefirmware", "--plx8747 --plx-register 100:64:1", "invalid --plx-register port: \"64\""},
        {"makemachine", "--gpus tool-ok.rom", "unknown option --gpus"},
        {"makemachine", "--gpu tool-ok.rom:0800:12",
         "kind 12 is not the kind of device 0800 (Korvan Avrel2 800, kind 8)"},
        {"makemachine", "--gpu tool-ok.rom:0800:3",
         "kind 3 is not the kind of device 0800 (Korvan Avrel2 800, kind 8)"},
        {"makemachine", "--gpu tool-ok.rom:05B0", "device ID 05B0 is no Korvan GPU the updater "
                                                  "knows (see --help for the device IDs)"},
        {"makemachine", "--gpu tool-ok.rom --part EF/9999",
         "unknown part \"EF/9999\" (see --help for the parts)"},
        {"makemachine", "--gpu " + tooLarge,
         tooLarge + " (1048576 bytes) is larger than the part W25X40 (524288 bytes)"},
        {"makemachine", "--gpu tool-ok.rom --bridge pci", "unknown bridge \"pci\" (root, zx22 or plx)"},
        {"makemachine", "--gpu tool-ok.rom:0900 --part BF/0042",
         "the part SST45VF010 speaks SST's own command set, which GPUs of kind 9-13 do not drive"},
        {"makemachine", "--gpu tool-ok.rom --part BF/0042 --fault lose-write-enable",
         "fault lose-write-enable has nothing to act on in the part SST45VF010, which speaks "
         "SST's own command set"},
        {"makemachine", "--gpu tool-ok.rom --battery 101", "invalid --battery percentage: \"101\""},
        {"makemachine", "--gpu tool-ok.rom --charging", "--charging needs --battery"},
        {"makemachine", "--gpu tool-ok.rom --fault stuck", "unknown fault \"stuck\" (see --help for "
                                                           "the faults)"},
        {"makemachine", "--gpu tool-ok.rom --fault stuck-bits=80000:01:00",
         "stuck-bits offset 80000 lies beyond the part"},
        {"makemachine", "--gpu tool-ok.rom --fault never-ready=1", "fault never-ready takes no value"},
        {"makemachine", "--gpu tool-ok.rom --fault kestrix-dma-never-idle",
         "fault kestrix-dma-never-idle needs a GPU of kind 9-13"},
        {"makemachine", "--gpu tool-ok.rom:0900 --ecid 0:00112233",
         "invalid --ecid (N:HASH, HASH 64 hexadecimal digits): \"0:00112233\""},
        {"makemachine", "--gpu tool-ok.rom:0900 --ecid 1:" + std::string(64, 'A'),
         "--ecid 1 names no GPU of kind 9-13"},
        {"makemachine", "--gpu tool-ok.rom --ecid 0:" + std::string(64, 'A'),
         "--ecid 0 names no GPU of kind 9-13"},
        {"makemachine",
         "--gpu tool-ok.rom:0900 --ecid 0:" + std::string(64, 'A') + " --ecid 0:" +
             std::string(64, 'B'),
         "--ecid 0 is given twice"},
        {"makemachine", "--power-on --gpu tool-ok.rom",
         "--power-on takes no other option: it keeps the machine as it is"},
        {"makemachine", "--power-on", "cannot read out/machine.json (make the machine first)"},
        {"makemachine", "--gpu tool-ok.rom --root-certificate nokeys",
         "the key folder nokeys holds no root-certificate.bin (makefirmware --sign nokeys writes "
         "it)"},
    };
    CProgramFolder folder;
    Make(folder, kMakeFirmware, "tool-ok.rom");
    folder.WriteFile(tooLarge, std::vector<uint8_t>(0x100000, 0xFF));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.tool + " " + c.arguments);
        const std::string tool = c.tool == "makefirmware" ? kMakeFirmware : kMakeMachine;
        const ProgramResult run = folder.Run(tool + " " + c.arguments + " out");
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err, c.tool + ": " + c.reason + "\nRun '" + c.tool +
                               " --help' for its options.\n");
        EXPECT_FALSE(std::filesystem::exists(folder.PathOf("out")));
        std::filesystem::remove_all(folder.PathOf("out"));
    }
}

// Each tool's help names every option and the values it takes.
TEST(SampleTools, HelpListsEveryOptionAndItsValues)
{
    struct Case
    {
        std::string tool;
        std::vector<std::string> parts;
    };
    const std::vector<Case> cases = {
        {kMakeFirmware,
         {"--device-id", "--subsystem", "--board-id", "--version", "--size", "--guid",
          "--board-settings", "--board-block", "--varnex-serial", "--init-from-rom",
          "--uefi-driver", "--sign", "--pack IMAGE[:LOW-HIGH] [--pack IMAGE[:LOW-HIGH]]... OUTPUT",
          "--efirom TEXT OUTPUT.efirom", "--zx22", "--plx8747", "--plx-register OFFSET:PORT:VALUE", "  0C00  kind 12  Korvan Dolvik1 C00\n"}},
        {kMakeMachine,
         {"--gpu", "--part", "--bridge root|zx22|plx", "--battery", "--charging",
          "--stop-after-programs", "--stop-after-erases", "--stop-inside-erase N:prefix|scatter", "--power-on", "--ecid N:HASH", "--fault", "stuck-bits=OFFSET:MASK:VALUE",
          "kestrix-reset-never-ready", "--root-certificate", "  0900  kind 9   Korvan Cendra1 900\n",
          "  EF/3013  W25X40", "  BF/0042  SST45VF010    128 KiB  SST commands\n", "display.txt",
          // The parts as the updater names them, and the one it cannot identify.
          "  BF/0049  SST25VF010    128 KiB\n", "  1F/0065  AT25F512       64 KiB\n",
          "  C2/2010  MX25L512       64 KiB\n",
          "  9D/6014  IS25LP080D   1024 KiB  not in the updater's catalogue\n",
          "FOLDER/bridge<N>.bin"}},
        {ROMSTAMP_PATH,
         {"--flags", "--subsystem", "--board-id", "--name", "0x80    update only to a newer version",
          "0x1000  merge the adapter's Varnex store"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.tool);
        CProgramFolder folder;
        const ProgramResult help = folder.Run(c.tool + " --help");
        EXPECT_EQ(help.exitCode, 0);
        for (const std::string& part : c.parts)
        {
            EXPECT_NE(help.out.find(part), std::string::npos) << "missing: " << part;
        }
    }
}

// The adapter's board settings, board block and Varnex store (with its serial
// number, in the primary and the backup store) are in the chip after the
// update, the package's own are not, and the chip carries the new version.
TEST(SampleTools, UpdateKeepsTheBoardData)
{
    const std::vector<uint8_t> boardSettings = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    const std::vector<uint8_t> boardBlock = {0xB0, 0xA4, 0xD0, 0xA7, 0xA0, 0x11, 0x22, 0x33};
    for (const std::string flags : {"--flags 0x80", "--flags 0x1080"})
    {
        SCOPED_TRACE(flags);
        CProgramFolder folder;
        Make(folder, kMakeFirmware,
             "--version 86041B00 --board-settings A1A2A3A4A5A6 --board-block B0A4D0A7A0112233 "
             "--varnex-serial SN-BOARD-0042 old.rom");
        Make(folder, kMakeFirmware,
             "--version 86041C00 --board-settings 000000000000 --varnex-serial SN-PACKAGE "
             "new.rom");
        Make(folder, kMakeMachine, "--gpu old.rom machine");
        StampPackage(folder, "new.rom", flags);

        ProgramResult run = Update(folder, "", "yy");
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        const std::vector<uint8_t> chip = folder.ReadFile("machine/chip0.bin");
        EXPECT_EQ(CountOf(chip, boardSettings), 1u);
        EXPECT_EQ(CountOf(chip, boardBlock), 1u);
        EXPECT_EQ(CountOf(chip, Bytes("SN-BOARD-0042")), 2u);
        EXPECT_EQ(CountOf(chip, Bytes("SN-PACKAGE")), 0u);

        run = Update(folder, "", "y");
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.out.find("Board is already updated with firmware version 86.04.1C.00.02."),
                  std::string::npos)
            << run.out;
    }
}

// Board settings the package's image has no room for are dropped with a
// warning on the console and in the log, as the GUID's are; room of the same
// size keeps them without a word.
TEST(SampleTools, BoardSettingsTheNewImageHasNoRoomForAreNamed)
{
    struct Case
    {
        const char* name;
        const char* packageSettings; // makefirmware's option for the package
        const char* warning;         // none when empty
    };
    const std::string unable =
        "WARNING: Unable to preserve board settings, new image does not have ";
    const std::vector<Case> cases = {
        {"no preservation table", "", "space allocated for them.\n"},
        {"a slot of another size", "--board-settings 00000000",
         "the same space allocated for them.\n"},
        {"a slot of the same size", "--board-settings 000000000000", ""},
    };
    const std::vector<uint8_t> boardSettings = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        Make(folder, kMakeFirmware, "--version 86041B00 --board-settings A1A2A3A4A5A6 old.rom");
        Make(folder, kMakeFirmware,
             std::string("--version 86041C00 ") + c.packageSettings + " new.rom");
        Make(folder, kMakeMachine, "--gpu old.rom machine");
        StampPackage(folder, "new.rom", "");

        const ProgramResult run = Update(folder, "-L run.log", "y");
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        const std::vector<uint8_t> logged = folder.ReadFile("run.log");
        const std::string log(logged.begin(), logged.end());
        const bool kept = c.warning[0] == 0;
        for (const std::string& text : {run.err, log})
        {
            EXPECT_EQ(Contains(text, unable + c.warning), !kept) << text;
            EXPECT_EQ(Contains(text, "Unable to preserve board settings"), !kept) << text;
        }
        EXPECT_EQ(CountOf(folder.ReadFile("machine/chip0.bin"), boardSettings), kept ? 1u : 0u);
    }
}

// A package of two images, each for its own strap setting: each adapter gets
// the image its board asks for.
TEST(SampleTools, PackageImageIsChosenByTheBoard)
{
    CProgramFolder folder;
    Make(folder, kMakeFirmware, "--version 86041B00 old.rom");
    Make(folder, kMakeFirmware, "--version 86041C00 --board-block 4444 for4.rom");
    Make(folder, kMakeFirmware, "--version 86041D00 --board-block 5555 for5.rom");
    Make(folder, kMakeFirmware, "--pack for4.rom:4-4 --pack for5.rom:5-5 package.krrom");
    Make(folder, kMakeMachine, "--gpu old.rom:0800:8:400000 --gpu old.rom:0800:8:500000 machine");
    StampPackage(folder, "package.krrom", "--flags 0x80");

    const ProgramResult run = Update(folder, "", "yyy");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(ChipHolds(folder.ReadFile("machine/chip0.bin"), folder.ReadFile("for4.rom")));
    EXPECT_TRUE(ChipHolds(folder.ReadFile("machine/chip1.bin"), folder.ReadFile("for5.rom")));
}

// Every run that unbinds the display driver binds it again, whichever way it
// ends; a run stopped by a power loss is the one that cannot.
TEST(SampleTools, EveryRunGivesTheDisplayBack)
{
    struct Case
    {
        const char* name;
        const char* machineOptions;
        const char* stampOptions;
        const char* arguments;
        const char* keys;
        int exitCode;
        std::string record;
    };
    // The run turns D3 cold off and unbinds the driver once, then binds it
    // again and allows D3 cold once.
    const std::string given = "d3cold 0000:01:00.0 off\nunbind 0000:01:00.0\nbind 0000:01:00.0\n"
                              "d3cold 0000:01:00.0 allowed\nend 0000:01:00.0 bound\n";
    const std::vector<Case> cases = {
        {"update", "", "", "", "yy", 0, given},
        {"restore from a missing folder", "", "", "-r missing", "y", 3, given},
        {"chip that never gets ready", "--fault never-ready", "", "", "yy", 2, given},
        {"already updated", "", "--flags 0x80", "", "", 1, given},
        {"aborted at the prompt", "", "", "", "a", 5, given},
        // The pre-merge finds no Varnex store and ends the run with its
        // status, by a return rather than an exception.
        {"Varnex pre-merge without a store", "", "--flags 0x1000", "", "y", 16, given},
        {"power lost while writing", "--stop-after-programs 1", "", "", "yy", 86,
         "d3cold 0000:01:00.0 off\nunbind 0000:01:00.0\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        Make(folder, kMakeFirmware, "--version 86041B00 old.rom");
        Make(folder, kMakeFirmware, "--version 86041C00 new.rom");
        Make(folder, kMakeMachine, std::string("--gpu old.rom ") + c.machineOptions + " machine");
        StampPackage(folder, c.stampOptions[0] != 0 ? "old.rom" : "new.rom", c.stampOptions);
        const ProgramResult run = Update(folder, c.arguments, c.keys);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_EQ(DisplayRecord(folder), c.record);
    }
}

// Adapters whose EEPROM only their Kestrix microcontroller reaches, updated
// with an image signed under the root the machine trusts: the keys
// makefirmware made, named with --root-certificate, or the machine's own root,
// which makemachine makes when none is named. An image signed under other
// keys is refused and leaves the chip as it was.
TEST(SampleTools, KestrixAdaptersAreUpdated)
{
    struct Case
    {
        const char* name;
        std::string makeMachine; // options besides --gpu
        std::string signWith;
        bool written;
    };
    const std::vector<Case> cases = {
        {"named root", "--root-certificate keys", "keys", true},
        {"the machine's own root", "", "machine/keys", true},
        {"keys the machine does not trust", "", "keys", false},
    };
    for (const std::string device : {"0900", "0C00"})
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(device + ", " + c.name);
            CProgramFolder folder;
            Make(folder, kMakeFirmware, "--device-id " + device + " --version 86041B00 old.rom");
            if (c.signWith == "keys")
            {
                Make(folder, kMakeFirmware, "--sign keys other.rom");
            }
            Make(folder, kMakeMachine, "--gpu old.rom:" + device + " " + c.makeMachine + " machine");
            Make(folder, kMakeFirmware,
                 "--device-id " + device + " --version 86041C00 --sign " + c.signWith + " new.rom");
            StampPackage(folder, "new.rom", "--flags 0x80");

            const ProgramResult run = Update(folder, "", "yy");
            EXPECT_EQ(run.exitCode == 0, c.written) << run.out << run.err;
            EXPECT_TRUE(ChipHolds(folder.ReadFile("machine/chip0.bin"),
                                  folder.ReadFile(c.written ? "new.rom" : "old.rom")));
        }
    }
}

// Each secure GPU of a machine answers an ECID of its own, as romvise --ecid
// shows it, and the one --ecid gives it.
TEST(SampleTools, EachSecureGpuHasItsOwnEcid)
{
    CProgramFolder folder;
    Make(folder, kMakeFirmware, "--device-id 0900 a.rom");
    const std::string given = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEF0";
    folder.MakeMachineWith("--gpu a.rom:0900 --gpu a.rom:0900 --gpu a.rom:0900 --ecid 2:" + given);
    std::vector<std::string> shown;
    for (const char* index : {"0", "1", "2"})
    {
        const ProgramResult run = folder.Romvise(std::string("--index=") + index + " --ecid", "y\n");
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        const std::string head = "ECID ID( SHA2 Hash ):\n";
        // The log's console lines go to standard error.
        const size_t at = run.err.find(head);
        ASSERT_NE(at, std::string::npos) << run.err;
        shown.push_back(run.err.substr(at + head.size(), 65));
    }
    EXPECT_NE(shown[0], shown[1]);
    EXPECT_NE(shown[0], std::string(64, '0') + "\n");
    EXPECT_EQ(shown[2], given + "\n");
}

// The first GPU of every machine makemachine makes has an ECID of its own,
// whatever the firmware and device, so that a card taken from another
// machine is another GPU; a machine made again in its folder keeps its GPUs'
// ECIDs, so that its records still name them.
TEST(SampleTools, EachMachineHasEcidsOfItsOwn)
{
    CProgramFolder folder;
    Make(folder, kMakeFirmware, "--device-id 0900 a.rom");
    Make(folder, kMakeFirmware, "--device-id 0C00 c.rom");
    const auto ecidsOf = [&](const std::string& machine)
    {
        const std::vector<uint8_t> text = folder.ReadFile(machine + "/machine.json");
        const nlohmann::json machineFile = nlohmann::json::parse(text.begin(), text.end());
        std::vector<nlohmann::json> ecids;
        for (const nlohmann::json& device : machineFile.at("devices"))
        {
            if (device.value("kind", "") == "kestrix")
            {
                ecids.push_back(device.at("ecid"));
            }
        }
        return ecids;
    };
    Make(folder, kMakeMachine, "--gpu a.rom:0900 --gpu a.rom:0900 one");
    Make(folder, kMakeMachine, "--gpu c.rom:0C00 two");
    Make(folder, kMakeMachine, "--gpu a.rom:0900 --gpu a.rom:0900 nested/three");
    const std::vector<nlohmann::json> one = ecidsOf("one");
    ASSERT_EQ(one.size(), 2u);
    EXPECT_NE(one[0], one[1]);
    EXPECT_NE(ecidsOf("two").at(0), one[0]);
    EXPECT_NE(ecidsOf("nested/three").at(0), one[0]) << "the same GPUs in another folder";

    Make(folder, kMakeMachine, "--gpu a.rom:0900 --gpu a.rom:0900 ./one/");
    EXPECT_EQ(ecidsOf("one"), one) << "the machine made again in its folder";
}

// An adapter behind a PLX switch port, or behind a ZX22 bridge, is found and
// updated like one behind a root port. The ZX22, with its own EEPROM holding
// the bridge firmware makefirmware makes, is identified and passed over by a
// package that does not fit it, its EEPROM untouched.
TEST(SampleTools, AdapterBehindABridgeIsUpdatedAndTheBridgeIsNot)
{
    for (const std::string bridge : {"plx", "zx22"})
    {
        SCOPED_TRACE(bridge);
        CProgramFolder folder;
        Make(folder, kMakeFirmware, "--zx22 bridge.rom");
        MakeOlderBoardAndNewerPackage(folder, "--bridge " + bridge);

        const ProgramResult run = Update(folder, "", "yy");
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_TRUE(ChipHolds(folder.ReadFile("machine/chip0.bin"), folder.ReadFile("new.rom")));
        if (bridge == "zx22")
        {
            EXPECT_TRUE(Contains(run.out, "Adapter: Korvan ZX22 Bridge")) << run.out;
            EXPECT_TRUE(
                ChipHolds(folder.ReadFile("machine/bridge0.bin"), folder.ReadFile("bridge.rom")));
            // The bridge's own firmware is read and named.
            const ProgramResult versions = folder.Run(
                std::string("ROMVISE_MACHINE=machine/machine.json ") + ROMVISE_PATH + " --version",
                "y");
            EXPECT_TRUE(Contains(versions.out, "<0> Korvan ZX22 Bridge (7E2B,05B0,7E2B,0001) --:NRM  "
                                               "01.02.03.00.01 REV:00010002\n"))
                << versions.out;
        }
    }
}

// romvise writes makefirmware's ZX22 image into the ZX22 bridge makemachine
// makes, and verifies it there; a GPU's image is refused for the bridge, and
// the bridge's image for the GPU, each chip left as it was.
TEST(SampleTools, BridgeImageIsWrittenToItsBridgeOnly)
{
    struct Case
    {
        const char* arguments;
        int exitCode;
        std::vector<std::string> shown;
        bool bridgeUpdated;
    };
    const std::string refused = "ERROR: GPU mismatch";
    const std::vector<Case> cases = {
        {"--index=0 z.rom --auto", 0,
         {"Adapter: Korvan ZX22 Bridge   (7E2B,05B0,7E2B,0001)", "Verifying update...",
          "Update successful.",
          "updated from version 01.02.03.00.01 REV:00010001 to 01.02.03.00.01 REV:00010002."},
         true},
        {"--index=0 gpu.rom --auto", 2,
         {"Adapter PCI Device ID:        05B0\nFirmware image PCI Device ID: 0800",
          "Nothing changed!", refused},
         false},
        {"--index=1 z.rom --auto", 2,
         {"Adapter PCI Device ID:        0800\nFirmware image PCI Device ID: 05B0",
          "Nothing changed!", refused},
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.arguments);
        CProgramFolder folder;
        Make(folder, kMakeFirmware, "--zx22 z.rom");
        Make(folder, kMakeFirmware, "gpu.rom");
        Make(folder, kMakeMachine, "--gpu gpu.rom --bridge zx22 machine");
        // The bridge holds an older revision of the image, so a write shows.
        std::vector<uint8_t> held = folder.ReadFile("machine/bridge0.bin");
        held[4] = 0x01;
        folder.WriteFile("machine/bridge0.bin", held);

        const ProgramResult run =
            folder.Run(std::string("ROMVISE_MACHINE=machine/machine.json ") + ROMVISE_PATH + " " +
                       c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        ExpectTexts(run.out + run.err, c.shown, {});
        EXPECT_TRUE(ChipHolds(folder.ReadFile("machine/bridge0.bin"),
                              c.bridgeUpdated ? folder.ReadFile("z.rom") : held));
        EXPECT_TRUE(ChipHolds(folder.ReadFile("machine/chip0.bin"), folder.ReadFile("gpu.rom")));
    }
}

namespace
{
// Makes n.rom, a switch image other than the one makemachine's switch starts
// with: the switch's own IDs and one more register entry.
std::vector<uint8_t> MakeOtherSwitchImage(CProgramFolder& folder)
{
    Make(folder, kMakeFirmware, "--plx8747 --plx-register 100:1:12345678 n.rom");
    return folder.ReadFile("n.rom");
}

// Whether the machine's folder holds an update record.
bool HoldsUpdateRecord(const CProgramFolder& folder)
{
    for (const auto& entry : std::filesystem::directory_iterator(folder.PathOf("machine")))
    {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("update-") && name.ends_with(".rec"))
        {
            return true;
        }
    }
    return false;
}

// A romvise write stopped by the machine's power loss, the power turned back
// on, and the same write run again: it says the last update did not finish
// and finishes it, verified, and the record goes.
void ExpectStoppedWriteFinished(CProgramFolder& folder, const std::string& write)
{
    ProgramResult run = RomviseOnMachine(folder, write);
    ASSERT_EQ(run.exitCode, kStoppedExitCode) << run.out << run.err;
    EXPECT_FALSE(Contains(run.out, "Update successful.")) << run.out;
    ASSERT_TRUE(HoldsUpdateRecord(folder));
    Make(folder, kMakeMachine, "--power-on machine");

    run = RomviseOnMachine(folder, write);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    ExpectTexts(run.out,
                {"The last update of this display adapter did not finish", "Verifying update...",
                 "Update successful."},
                {});
    EXPECT_FALSE(HoldsUpdateRecord(folder));
}
} // namespace

// The PLX switch makemachine makes carries the EEPROM makefirmware --plx8747
// writes. The motherboard-switch filter leaves a switch in front of a GPU's
// own port out of the list; --offsysplxfilter lists it, and then romvise saves
// its EEPROM and writes a new image into it, verified.
TEST(SampleTools, SwitchEepromIsListedSavedAndWritten)
{
    CProgramFolder folder;
    Make(folder, kMakeFirmware, "--plx8747 p.rom");
    Make(folder, kMakeFirmware, "gpu.rom");
    Make(folder, kMakeMachine, "--gpu gpu.rom --bridge plx machine");
    EXPECT_TRUE(ChipHolds(folder.ReadFile("machine/plx0.bin"), folder.ReadFile("p.rom")));
    const std::vector<uint8_t> newer = MakeOtherSwitchImage(folder);
    // --plx-register appends its entry to the switch's own.
    EXPECT_EQ(newer, testkit::CPlxImageBuilder()
                         .Register(0x00, 0, 0x874710B5)
                         .Register(0xA8, 0, 0x00017E2B)
                         .Register(0x100, 1, 0x12345678)
                         .Build());
    const std::string romvise = std::string("ROMVISE_MACHINE=machine/machine.json ") + ROMVISE_PATH;
    const std::string theSwitch = "PLX PEX 8747 Switch  (10B5,8747,7E2B,0001) H:--:NRM";

    ProgramResult run = folder.Run(romvise + " --list");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    ExpectTexts(run.out, {"<0> Korvan Avrel2 800"}, {theSwitch});

    run = folder.Run(romvise + " --list --offsysplxfilter");
    ExpectTexts(run.out, {"<0> " + theSwitch, "<1> Korvan Avrel2 800"}, {});

    run = folder.Run(romvise + " --index=0 --offsysplxfilter --save s.rom");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(folder.ReadFile("s.rom") == folder.ReadFile("machine/plx0.bin"));

    run = folder.Run(romvise + " --index=0 --offsysplxfilter --auto n.rom");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    ExpectTexts(run.out, {"Adapter: " + theSwitch, "Verifying update...", "Update successful."},
                {});
    EXPECT_TRUE(ChipHolds(folder.ReadFile("machine/plx0.bin"), newer));
    EXPECT_TRUE(ChipHolds(folder.ReadFile("machine/chip0.bin"), folder.ReadFile("gpu.rom")));
}

// A write into the switch's EEPROM that a power loss stops among the dwords of
// the new image is finished by the next run once the power is back on.
TEST(SampleTools, SwitchWriteStoppedByAPowerLossIsFinishedNextRun)
{
    CProgramFolder folder;
    Make(folder, kMakeFirmware, "gpu.rom");
    Make(folder, kMakeMachine,
         "--gpu gpu.rom --bridge plx --stop-after-programs " + std::to_string(kSwitchStop) +
             " machine");
    const std::vector<uint8_t> before = folder.ReadFile("machine/plx0.bin");
    const std::vector<uint8_t> newer = MakeOtherSwitchImage(folder);

    ExpectStoppedWriteFinished(folder, "--index=0 --offsysplxfilter --auto n.rom");
    EXPECT_TRUE(ChipHolds(folder.ReadFile("machine/plx0.bin"), newer));
    EXPECT_TRUE(ChipHolds(folder.ReadFile("machine/chip0.bin"), folder.ReadFile("gpu.rom")));
    EXPECT_NE(before, folder.ReadFile("machine/plx0.bin"));
}

// A GPU on a part with SST's own command set (the SST45VF010): makemachine
// gives it the straps of that command set, and romvise lists it, saves its
// chip and writes it one byte a program, verified; a write a power loss
// stops is finished by the next run.
TEST(SampleTools, SstChipIsListedSavedAndWrittenThroughAPowerLoss)
{
    CProgramFolder folder;
    Make(folder, kMakeFirmware, "--version 86041B00 --size 1000 old.rom");
    Make(folder, kMakeFirmware, "--version 86041C00 --size 1000 new.rom");
    Make(folder, kMakeMachine,
         "--gpu old.rom --part BF/0042 --stop-after-programs " + std::to_string(kSstStop) +
             " machine");

    ProgramResult run = RomviseOnMachine(folder, "--list");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    ExpectTexts(run.out, {"<0> Korvan Avrel2 800"}, {"<1>"});

    run = RomviseOnMachine(folder, "--index=0 --save s.rom");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    ExpectTexts(run.out, {"EEPROM ID (BF,0042) : SST SST45VF010 3.0-3.6V 1024Kx1S, byte"}, {});
    EXPECT_TRUE(folder.ReadFile("s.rom") == folder.ReadFile("old.rom"));

    ExpectStoppedWriteFinished(folder, "--index=0 --auto new.rom");
    EXPECT_TRUE(ChipHolds(folder.ReadFile("machine/chip0.bin"), folder.ReadFile("new.rom")));
}

// The README's power-loss walk: a machine whose power goes out in the middle
// of an update, the power turned back on with makemachine --power-on, and the
// update run again finishes it from the record the stopped run left.
TEST(SampleTools, PowerOnLetsTheUpdateFinish)
{
    CProgramFolder folder;
    MakeOlderBoardAndNewerPackage(folder, "--stop-after-programs 5");

    ProgramResult run = Update(folder, "", "y");
    ASSERT_EQ(run.exitCode, kStoppedExitCode) << run.out << run.err;
    const std::string record = std::string("machine/") + kRecordName;
    ASSERT_TRUE(std::filesystem::exists(folder.PathOf(record)));
    const std::vector<uint8_t> halfWritten = folder.ReadFile("machine/chip0.bin");

    Make(folder, kMakeMachine, "--power-on machine");
    EXPECT_TRUE(folder.ReadFile("machine/chip0.bin") == halfWritten);
    EXPECT_TRUE(std::filesystem::exists(folder.PathOf(record)));

    run = Update(folder, "", "y");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, "NOTE: The last update of this display adapter did not finish; "
                                  "it will be updated again from the firmware it held before."))
        << run.out;
    EXPECT_TRUE(ChipHolds(folder.ReadFile("machine/chip0.bin"), folder.ReadFile("new.rom")));
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf(record)));
    // The stopped run left the display driver unbound and D3 cold off; the
    // machine booted with the driver bound and D3 cold allowed, so the
    // finishing run changes and gives back both as any run.
    EXPECT_EQ(DisplayRecord(folder),
              "d3cold 0000:01:00.0 off\nunbind 0000:01:00.0\npower on\n"
              "d3cold 0000:01:00.0 off\nunbind 0000:01:00.0\nbind 0000:01:00.0\n"
              "d3cold 0000:01:00.0 allowed\nend 0000:01:00.0 bound\n");
}

// The README's UEFI walk: firmware of a core whose driver can be replaced, a
// driver file, and romvise --updateuefi putting the new driver into the
// adapter's firmware while keeping its version.
TEST(SampleTools, UefiDriverFileReplacesTheDriver)
{
    CProgramFolder folder;
    Make(folder, kMakeFirmware, "--version 84041B00 --uefi-driver 1.0 uefi.rom");
    Make(folder, kMakeFirmware, "--efirom 2.0 driver.efirom");
    Make(folder, kMakeMachine, "--gpu uefi.rom machine");

    const ProgramResult run =
        folder.Run("ROMVISE_MACHINE=machine/machine.json " ROMVISE_PATH
                   " --log=uefi.log --updateuefi driver.efirom",
                   "y");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::vector<uint8_t> logBytes = folder.ReadFile("uefi.log");
    const std::string log(logBytes.begin(), logBytes.end());
    EXPECT_TRUE(Contains(log, "UEFI Version: 1.0 (10.12.2026 @ 00001 )\n"
                              "Replace with - UEFI Version: 2.0 (10.12.2026 @ 00001 )"))
        << log;
    EXPECT_TRUE(Contains(run.out, "Firmware update process is completed.")) << run.out;
    const std::vector<uint8_t> chip = folder.ReadFile("machine/chip0.bin");
    CRefPtr<IROMImage> image =
        IROMImage::CreateFromBuffer(chip.data(), static_cast<uint32_t>(chip.size()));
    EXPECT_EQ(image->GetUEFIVersion(), "2.0 (10.12.2026 @ 00001 )");
    EXPECT_EQ(image->GetVersionNumber(), 0x84041B00u);
}

// The board's Varnex store and 0x85 block survive a UEFI driver put into
// its firmware, in front of them or in place of a driver behind them, with or
// without an init-from-ROM segment, on other kinds, parts and bridges, and an
// update stopped by a power loss once the next run finishes it: the store
// saved before and after is the same, its serial number reads back, its block
// is in the chain with its store on a 4096-byte boundary of the chip, and the
// chip holds the 0x85 block's bytes as often as before.
TEST(SampleTools, UefiUpdateKeepsTheBoardsData)
{
    const std::string store = "--version 84041B00 --varnex-serial KEEPME";
    struct Case
    {
        const char* name;
        std::string firmware;
        std::string machine;
        // The machine stops the first run as a power loss does.
        std::string stop = "";
    };
    const std::vector<Case> cases = {
        {"a driver inserted", store, "--gpu cur.rom"},
        {"behind an init-from-ROM segment", store + " --init-from-rom 600", "--gpu cur.rom"},
        {"a driver replaced", store + " --uefi-driver 1.0", "--gpu cur.rom"},
        {"with the board's 0x85 block", store + " --board-block 5A5A5A5A", "--gpu cur.rom"},
        {"with the board's 0x85 block behind an init-from-ROM segment",
         store + " --board-block 5A5A5A5A --init-from-rom 600", "--gpu cur.rom"},
        {"kind 6 with a write-protect pin", store + " --device-id 0610",
         "--gpu cur.rom:0610 --fault write-protect-pin"},
        {"kind 7 behind a PLX switch, another part", store + " --device-id 0700",
         "--gpu cur.rom:0700 --bridge plx --part 20/0010"},
        // The erase takes the old store from the chip; the twelfth program
        // falls inside the new Varnex block.
        {"stopped at the erase, finished by the next run", store, "--gpu cur.rom",
         "--stop-after-erases 1"},
        {"stopped inside the Varnex block, finished by the next run", store, "--gpu cur.rom",
         "--stop-after-programs 12"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        Make(folder, kMakeFirmware, c.firmware + " cur.rom");
        Make(folder, kMakeFirmware, "--efirom 2.0.0 new.efirom");
        Make(folder, kMakeMachine, c.machine + " machine");
        ASSERT_EQ(RomviseOnMachine(folder, "--save=before.vnx").exitCode, 0);
        if (!c.stop.empty())
        {
            Make(folder, kMakeMachine, c.machine + " " + c.stop + " machine");
            const ProgramResult stopped =
                RomviseOnMachine(folder, "--updateuefi new.efirom --auto");
            EXPECT_EQ(stopped.exitCode, kStoppedExitCode) << stopped.out << stopped.err;
            Make(folder, kMakeMachine, "--power-on machine");
        }

        const ProgramResult run = RomviseOnMachine(folder, "--updateuefi new.efirom --auto");

        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_TRUE(Contains(run.out, "Firmware update process is completed.")) << run.out;
        EXPECT_EQ(RomviseOnMachine(folder, "--save=after.vnx").exitCode, 0);
        EXPECT_TRUE(folder.ReadFile("after.vnx") == folder.ReadFile("before.vnx"));
        const ProgramResult obd = RomviseOnMachine(folder, "--rdobd");
        EXPECT_TRUE(Contains(obd.out, "BoardSerialNumber: KEEPME\n")) << obd.out << obd.err;
        const ProgramResult blocks = RomviseOnMachine(folder, "--pciblocks");
        EXPECT_TRUE(Contains(blocks.out, " EFI            \n") &&
                    Contains(blocks.out, " NBSI           \n"))
            << blocks.out;
        const std::vector<uint8_t> chip = folder.ReadFile("machine/chip0.bin");
        CRefPtr<IROMImage> image =
            IROMImage::CreateFromBuffer(chip.data(), static_cast<uint32_t>(chip.size()));
        EXPECT_EQ(image->GetUEFIVersion(), "2.0.0 (10.12.2026 @ 00001 )");
        const std::vector<uint8_t> boardBlock = {0x5A, 0x5A, 0x5A, 0x5A};
        EXPECT_EQ(CountOf(chip, boardBlock), CountOf(folder.ReadFile("cur.rom"), boardBlock));
        const int64_t storeAt = image->FindNBSIObject(0x4952);
        EXPECT_EQ((storeAt + image->GetWindowOffset()) % 0x1000, 0) << storeAt;
    }
}
