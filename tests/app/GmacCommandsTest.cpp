// The GMAC microcontroller commands on a simulated machine: Dolvik1 GPUs
// whose firmware lists the board microcontroller in its I2C device table, the
// microcontroller running its application. Programming, saving and listing,
// the menu of several microcontrollers, and a microcontroller left without
// the new image.

#include "EngineeringRig.h"

#include "hw/catalogue/AdapterCatalogue.h"
#include "sim/SimGpu.h"
#include "sim/SimMcu.h"
#include "sim/SimSpiFlash.h"
#include "testkit/CapturedOutput.h"
#include "testkit/image/GpuImageBuilder.h"
#include "testkit/machine/AdapterMachine.h"
#include "testkit/machine/ForwardingBus.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <iterator>

namespace
{
// Device ID shared by each simulated GPU, its firmware and the microcontroller application images,
// so an image matches the adapter unless a test builds it with another ID, as the override test
// does with 0x0999.
constexpr uint16_t kGmacGpuId = 0x0800;
// Device type 0x98 at slave address 0x98 on port 1.
constexpr uint32_t kGmacEntry = 0x00109898;

// Builds the firmware written to every adapter's SPI chip; the device table holds the single GMAC
// entry, which is what lets the commands find a microcontroller behind the adapter.
std::vector<uint8_t> GmacFirmware()
{
    testkit::CGpuImageBuilder builder;
    // One x86 block of 0x10000 bytes carries the device ID, the same hardware data area values
    // AddSimGpu receives, and the one-entry device table.
    builder.Block(testkit::CGpuImageBuilder::kX86, 0x10000)
        .DeviceId(kGmacGpuId)
        .HardwareDataArea(0x7E2B, 0x0001)
        .Dcb({kGmacEntry});
    // The info token and the version record are given the same version value.
    testkit::InfoToken info;
    info.boardId = 0x0201;
    info.version = 0x86041B00;
    builder.Info(info).Version(0x86041B00, 2);
    return builder.Build();
}

// The machine with its microcontroller models, `mcus[i]` being the one on the GPU at bus 1 + i;
// the pointers are not owned here, and tests use them only while this struct holds the machine.
struct GmacMachine
{
    std::shared_ptr<CSimMachine> machine;
    std::vector<CSimMcuSlave*> mcus;
};

// One Dolvik1 per bus, each behind its own root port with its own
// microcontroller.
GmacMachine MakeGmacMachine(size_t count, SimMcuConfig config = {})
{
    // The machine comes with MCFG so the functions behind the root ports can be reached.
    GmacMachine made;
    made.machine = MakeMachineWithMcfg();
    // Every chip on the machine uses this one flash part.
    const SimFlashPart& part = CSimSpiFlash::FindPart(0xEF, 0x3013);
    // For count 2: root ports at 0:1.0 and 0:2.0, GPUs at 1:0.0 and 2:0.0, with BARs at kDolvikBar
    // and kDolvikBar + 0x2000000 so their windows do not overlap.
    for (size_t i = 0; i < count; ++i)
    {
        const auto bus = static_cast<uint8_t>(1 + i);
        AddSimRootPort(*made.machine, {0, bus, 0}, bus, bus);
        CSimGpu& gpu = AddSimGpu(*made.machine, {bus, 0, 0}, kGmacGpuId, 8,
                                 kDolvikBar + static_cast<uint32_t>(i) * 0x2000000, 0x7E2B, 0x0001,
                                 0x030000, 0x400000);
        // Chips are named chip0, chip1, … and each starts with the same GPU firmware.
        AddSimSpiChip(*made.machine, gpu, part, "chip" + std::to_string(i), GmacFirmware());
        // Each microcontroller starts with an application built for the same IDs but without the
        // version strings of the update images, and every one gets the same config, so a
        // stuck-busy config affects all of them.
        made.mcus.push_back(&AddSimMcu(gpu, MakeMcuFirmware(0x7E2B, kGmacGpuId, 3000), config));
    }
    return made;
}

// The machine's bus, counting the scans and the adapters mapped through it.
class CCountingBus : public testkit::CForwardingBus
{
public:
    using CForwardingBus::CForwardingBus;
    // Counts the scan, then forwards it unchanged, so the search behaves as on the plain bus.
    DisplayAdapterList& FindDevices(DisplayAdapterList& adapters,
                                    CRefPtr<IDisplayAdapterDatabase> database, bool keepUnknown,
                                    CLog* log) override
    {
        ++scans;
        return CForwardingBus::FindDevices(adapters, database, keepUnknown, log);
    }
    // Counts each mapping; the scan and the firmware reads both map adapters, which the bus test
    // compares.
    void MapAdapter(CRefPtr<IDisplayAdapter> adapter) override
    {
        ++maps;
        CForwardingBus::MapAdapter(adapter);
    }

    // Both counters start at zero for each new wrapper.
    int scans = 0;
    int maps = 0;
};

// Reads a whole file as bytes; a file that cannot be opened gives an empty vector, which the
// callers' size checks then catch.
std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
} // namespace

// Programs an image and saves the application back: the saved file may be longer than the image,
// so only its first `update.size()` bytes are compared.
TEST(GmacCommands, ProgrammedApplicationIsWhatSaveReadsBack)
{
    GmacMachine made = MakeGmacMachine(1);
    std::unique_ptr<CEngineeringRig> owned = CEngineeringRig::OnMachine(made.machine);
    CEngineeringRig& rig = *owned;
    // The version strings make this image differ from the application the microcontroller starts
    // with, so a match cannot come from the old contents.
    const std::vector<uint8_t> update =
        MakeMcuFirmware(0x7E2B, kGmacGpuId, 3000, "KRVN", "S100", "B1", "08");
    const std::string updatePath = rig.folder.WriteBytes("update.rom", update);
    // The typed "y" answers the confirmation prompt; the streams are printed on failure.
    ASSERT_EQ(rig.Run({"--proggmac=" + updatePath}, "y"), 0) << rig.out << rig.err;
    const std::string savedPath = (rig.folder / "saved.rom").string();
    ASSERT_EQ(rig.Run({"--savegmac=" + savedPath}, "y"), 0) << rig.out << rig.err;
    std::vector<uint8_t> saved = ReadBytes(savedPath);
    ASSERT_GE(saved.size(), update.size());
    // Bytes past the image's length are dropped before comparing.
    saved.resize(update.size());
    EXPECT_EQ(saved, update);
}

// Every microcontroller stays busy, so programming cannot complete; the run must end with exit
// code 2 and must release everything it took.
TEST(GmacCommands, FailedProgrammingIsAnErrorAndLeavesThePortFree)
{
    SimMcuConfig stuck;
    stuck.stuckBusy = true;
    GmacMachine made = MakeGmacMachine(1, stuck);
    std::unique_ptr<CEngineeringRig> owned = CEngineeringRig::OnMachine(made.machine);
    CEngineeringRig& rig = *owned;
    const std::string updatePath = rig.folder.WriteBytes(
        "update.rom", MakeMcuFirmware(0x7E2B, kGmacGpuId, 3000, "KRVN", "S100", "B1", "08"));
    EXPECT_EQ(rig.Run({"--proggmac=" + updatePath}, "y"), 2);
    EXPECT_TRUE(Contains(rig.err, "ERROR: GMAC application image not updated.")) << rig.err;
    // No hardware mutex of the GPU is left held for the port.
    auto* gpu = dynamic_cast<CSimGpu*>(made.machine->FindFunction(1, 0, 0)->Model());
    // All 16 mutexes are checked, since the test does not pin which one the port uses; owner 0
    // means none is held.
    for (unsigned mutex = 0; mutex < 16; ++mutex)
    {
        EXPECT_EQ(gpu->MutexOwner(mutex), 0) << mutex;
    }
    // Clears the busy state so the next run reaches the microcontroller; only the leftover
    // half-written application may then fail it.
    made.mcus[0]->Config().stuckBusy = false;
    // The port is free for the next run, which finds the microcontroller
    // without a valid application: a failure, said by the exit code.
    EXPECT_EQ(rig.Run({"--querygmac"}, "y"), 2) << rig.err;
    EXPECT_TRUE(Contains(rig.out + rig.err, "Version display completed with failure.")) << rig.out;
    // A mutex left over from the failed run would show up here as the port being in use.
    EXPECT_FALSE(Contains(rig.err, "in use by another program")) << rig.err;
}

// Two adapters must appear as entries <0> and <1>, each followed by its adapter line under "
// |__ ".
TEST(GmacCommands, ListAndMenuShowEachMicrocontrollerWithItsAdapter)
{
    GmacMachine made = MakeGmacMachine(2);
    std::unique_ptr<CEngineeringRig> owned = CEngineeringRig::OnMachine(made.machine);
    CEngineeringRig& rig = *owned;
    EXPECT_EQ(rig.Run({"--listgmac"}, "y"), 0) << rig.err;
    const std::string listed = rig.out + rig.err;
    EXPECT_TRUE(Contains(listed, "GMAC devices present in Korvan display adapter on the system:"));
    EXPECT_TRUE(Contains(listed, "<0> ")) << listed;
    EXPECT_TRUE(Contains(listed, "<1> ")) << listed;
    EXPECT_TRUE(Contains(listed, "    |__ ")) << listed;
    EXPECT_FALSE(Contains(listed, "does not contain a GMAC entry")) << listed;
    EXPECT_TRUE(Contains(listed, "Completed list of GMAC MCU device(s) successfully."));

    // The keys answer the prompts and pick entry 1 from the menu; the menu and its adapter lines
    // are written to standard error.
    EXPECT_EQ(rig.Run({"--querygmac"}, "y1\ry"), 0) << rig.err;
    EXPECT_TRUE(Contains(rig.err, "Select a GMAC device:\n<0> ")) << rig.out << rig.err;
    EXPECT_TRUE(Contains(rig.err, "    |__ ")) << rig.err;
}

// The search for microcontrollers scans, and reads each adapter's
// firmware, through the bus it is handed, as the commands reach the machine.
TEST(GmacCommands, SearchGoesThroughTheBusItIsHanded)
{
    // The search is called directly with a counting wrapper around the machine's bus, not through
    // a command run.
    GmacMachine made = MakeGmacMachine(2);
    std::unique_ptr<CEngineeringRig> rig = CEngineeringRig::OnMachine(made.machine);
    std::unique_ptr<CTestRomviseApp> app = rig->MakeApp({"--listgmac"});
    rig->Type("y");
    const CRefPtr<CCountingBus> bus(new CCountingBus(GetPCIBus()));
    CLog log;
    const testkit::CCapturedOutput shown;
    const DisplayAdapterList devices =
        app->FindGmacDevices(bus, CreateDisplayAdapterDatabase(), false, &log);
    EXPECT_EQ(devices.size(), 2u);
    // Finding the devices takes exactly one scan.
    EXPECT_EQ(bus->scans, 1);
    const int mapsOfTheScan = bus->maps;
    // The scan maps at least the two GPUs.
    EXPECT_GE(mapsOfTheScan, 2);
    EXPECT_EQ(app->FindMcuAdapters(bus, devices, &log).size(), 2u);
    // Finding the microcontroller adapters maps at least as many more adapters through the same
    // wrapper as the scan did; this shows their firmware is read through the handed bus.
    EXPECT_GE(bus->maps, 2 * mapsOfTheScan);
}

// Each case must fail with exit code 2 before any I2C port is taken, so "Using I2C port" is never
// printed.
TEST(GmacCommands, ProgrammingNeedsAFileAndPower)
{
    struct Case
    {
        std::vector<std::string> words;
        std::string err;
    };
    // The update.bin case checks only the "ERROR: " prefix, because its message is left empty; the
    // override case is refused because it is a write.
    const std::vector<Case> cases = {
        {{"--proggmac"},
         "No filename specified.\n  Flash GMAC MCU Usage: romvise_eng --proggmac <filename>\n"},
        {{"--savegmac"},
         "No filename specified.\n  Save GMAC APP Usage: romvise_eng --savegmac <filename>\n"},
        {{"--proggmac=update.bin"}, ""},
        {{"--proggmac=update.rom", "--override=1"},
         "EEPROM override not allowed for write operations"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.words.front());
        // A fresh machine per case, so one case's state cannot carry into the next.
        GmacMachine made = MakeGmacMachine(1);
        std::unique_ptr<CEngineeringRig> owned = CEngineeringRig::OnMachine(made.machine);
        CEngineeringRig& rig = *owned;
        EXPECT_EQ(rig.Run(c.words), 2);
        EXPECT_TRUE(Contains(rig.err, "ERROR: " + c.err)) << rig.err;
        EXPECT_FALSE(Contains(rig.err, "Using I2C port")) << rig.err;
    }
}

// An image built for device ID 0x0999 is programmed only with --overridetype (application then
// reports .08); without it the run exits 2 and the starting application (.07) stays.
TEST(GmacCommands, OverrideTypeAcceptsAnImageOfAnotherDeviceId)
{
    struct Case
    {
        std::vector<std::string> extra;
        int exitCode;
        std::string version; // the application's after the run
    };
    const std::vector<Case> cases = {
        {{"--overridetype"}, 0, "KRVN.S100.B1.08"},
        {{}, 2, "KRVN.S100.B1.07"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.extra.size());
        GmacMachine made = MakeGmacMachine(1);
        std::unique_ptr<CEngineeringRig> owned = CEngineeringRig::OnMachine(made.machine);
        CEngineeringRig& rig = *owned;
        const std::string otherBoard = rig.folder.WriteBytes(
            "other.rom", MakeMcuFirmware(0x7E2B, 0x0999, 3000, "KRVN", "S100", "B1", "08"));
        std::vector<std::string> words = {"--proggmac=" + otherBoard};
        // Appends the case's extra words after the program word.
        words.insert(words.end(), c.extra.begin(), c.extra.end());
        // A whole-line answer of YES is queued for the console in addition to the "y" key.
        rig.console->lines = {"YES"};
        EXPECT_EQ(rig.Run(words, "y"), c.exitCode) << rig.out << rig.err;
        // The query succeeds in both cases, so a refused image leaves a valid application.
        ASSERT_EQ(rig.Run({"--querygmac"}), 0) << rig.err;
        EXPECT_TRUE(Contains(rig.out + rig.err, "Full Version          : " + c.version))
            << rig.out << rig.err;
    }
}

// Another owner, 0x7F, holds all 16 GPU mutexes before the rig starts, so the query cannot take
// the port and must exit 2 with the in-use error.
TEST(GmacCommands, PortHeldByAnotherAgentIsRefused)
{
    GmacMachine made = MakeGmacMachine(1);
    auto* gpu = dynamic_cast<CSimGpu*>(made.machine->FindFunction(1, 0, 0)->Model());
    for (unsigned mutex = 0; mutex < 16; ++mutex)
    {
        gpu->HoldMutex(mutex, 0x7F);
    }
    std::unique_ptr<CEngineeringRig> owned = CEngineeringRig::OnMachine(made.machine);
    EXPECT_EQ(owned->Run({"--querygmac"}), 2);
    EXPECT_TRUE(Contains(owned->err, "\nERROR: This I2C port is in use by another program.\n"))
        << owned->err;
}

// A GMAC command gives the display driver back, and D3 cold with it, on its
// way out when it succeeds too: the run closes its log file before its own
// restore at its end, so only the command's restore reaches the log. The
// log's last lines show it, after the version shown, before the list's
// closing line.
TEST(GmacCommands, TheLogOfASucceedingCommandShowsTheDisplayGivenBack)
{
    // The restore lines a successful command writes on its way out; list expects them before its
    // closing line, query expects them after its success line.
    const std::string givenBack =
        "\nRestore the KR driver state automatically, and a reboot is required.\n\n\n"
        "Restore D3 cold capability after KR driver restoration...\n\n"
        "Enable D3 cold capability successfully on GPU index 0x00.\n"
        "Restore D3 cold capability after 01 try.\n";
    struct Case
    {
        const char* command;
        std::string ending;
    };
    const Case cases[] = {
        {"--querygmac", "\nVersion display completed successfully.\n" + givenBack},
        {"--listgmac",
         "H:--:NRM  00:01:00.0\n" + givenBack +
             "\nCompleted list of GMAC MCU device(s) successfully.\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.command);
        GmacMachine made = MakeGmacMachine(1);
        std::unique_ptr<CEngineeringRig> rig = CEngineeringRig::OnMachine(made.machine);
        const std::string log = (rig->folder.Path() / "run.log").string();
        // The log goes to run.log in the rig's folder and is read back after the run.
        ASSERT_EQ(rig->Run({"--log=" + log, c.command}, "y"), 0) << rig->err;
        const std::vector<uint8_t> bytes = ReadBytes(log);
        const std::string logged(bytes.begin(), bytes.end());
        // Only the log's end is compared, which pins the order of the last lines.
        EXPECT_TRUE(logged.ends_with(c.ending)) << logged;
        // The display driver is bound again on the GPU at bus 1, device 0.
        EXPECT_TRUE(rig->DriverBound(1, 0));
    }
}
