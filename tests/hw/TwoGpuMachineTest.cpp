// A machine file with two GPUs of different generations, one behind a ZX22
// bridge, and the board MCU on the other: the adapters are found in bus order
// with their catalogue names and descriptions, their display drivers are
// disabled and enabled again in the simulated machine, and the MCU firmware
// of one is updated.

#include "core/Console.h"
#include "core/CrossPlatform.h"
#include "core/Log.h"
#include "core/platform/PlatformServices.h"
#include "hw/adapter/EnumerateAdapters.h"
#include "sim/MachineFile.h"
#include "sim/SimDisplay.h"
#include "sim/SimGpu.h"
#include "sim/SimMcu.h"
#include "testkit/ScratchDirectory.h"
#include "testkit/machine/AdapterMachine.h"
#include "testkit/machine/SimHardware.h"
#include "testkit/machine/TypedConsole.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace
{
namespace fs = std::filesystem;

const char* const kMachine = R"({
  "acpi": {"mcfg": [{"base": "0xE0000000", "start_bus": 0, "end_bus": 255}]},
  "pci": [
    {"address": "00:01.0", "vendor": "0x8086", "device": "0x7A38", "class": "0x060400",
     "bridge": {"secondary": 1, "subordinate": 1}},
    {"address": "00:02.0", "vendor": "0x7E2B", "device": "0x05B0", "class": "0x060400",
     "bridge": {"secondary": 2, "subordinate": 3},
     "config": [{"offset": "0x60", "value": "0x00000000"}]},
    {"address": "02:00.0", "vendor": "0x1B36", "device": "0x000C", "class": "0x060400",
     "bridge": {"secondary": 3, "subordinate": 3}},
    {"address": "01:00.0", "vendor": "0x7E2B", "device": "0x0C00", "class": "0x030000",
     "revision": "0xA1", "subsystem": {"vendor": "0x7E2B", "device": "0x0C10"},
     "bars": [{"index": 0, "size": "0x1000000", "address": "0xC0000000"}],
     "model": {"kind": "gpu", "name": "dolvik1", "device_kind": 12,
               "i2c": [{"port": 1, "slaves": [{"kind": "mcu", "application": "mcu-07.bin"}]}]}},
    {"address": "03:00.0", "vendor": "0x7E2B", "device": "0x0610", "class": "0x030000",
     "revision": "0xA1", "subsystem": {"vendor": "0x7E2B", "device": "0x0611"},
     "bars": [{"index": 0, "size": "0x1000000", "address": "0xC2000000"}],
     "model": {"kind": "gpu", "name": "iso", "device_kind": 6}}
  ],
  "devices": [{"kind": "zx22", "function": "00:02.0", "gpu": "iso", "window": 6}]
})";

// Gives each test a loaded simulated machine, a scratch folder holding its files, and a typed
// console whose keys answer prompts.
class TwoGpuMachineFile : public ::testing::Test
{
protected:
    // Load runs inside the initializer list, which works only because m_folder is declared above
    // m_scope and so is built first; members follow declaration order, not the order written here.
    TwoGpuMachineFile() : m_scope(Load(m_folder)), m_console(InstallTypedConsole()) {}

    // Writes the MCU application before the machine file, because the machine file names
    // mcu-07.bin as the slave's application. The firmware carries the same vendor and device
    // numbers as dolvik1 and the version text "07"; the returned machine goes to
    // CSimHardwareScope.
    static std::shared_ptr<CSimMachine> Load(const testkit::CScratchDirectory& folder)
    {
        folder.WriteBytes("mcu-07.bin",
                          MakeMcuFirmware(0x7E2B, 0x0C00, 3000, "KRVN", "S100", "B1", "07"));
        return LoadMachineFile(folder.WriteText("machine.json", kMachine));
    }

    // Finds the MCU by the names kMachine gives: the device dolvik1 and the slave kind mcu on I2C
    // port 1. Neither cast result is checked, so renaming the device or moving the slave in
    // kMachine must be matched here.
    CSimMcuSlave& Mcu()
    {
        auto* gpu = dynamic_cast<CSimGpu*>(m_scope.Machine().FindDevice("dolvik1"));
        return *dynamic_cast<CSimMcuSlave*>(gpu->Port(1).FindSlave("mcu"));
    }

    // Scratch folder for machine.json and both MCU firmware files; Flash later opens mcu-08.bin
    // from it by path.
    testkit::CScratchDirectory m_folder{"romvise-two-gpu"};
    CSimHardwareScope m_scope;
    CRefPtr<CTypedConsole> m_console;
};

TEST_F(TwoGpuMachineFile, FindsDrivesAndUpdatesItsAdapters)
{
    CLog log;
    std::ostringstream logged;
    // Every tier from Lowest to Highest goes to logged, so all enumeration messages are captured.
    log.AddSink(&logged, LogTier::Lowest, LogTier::Highest);
    DisplayAdapterList adapters;
    // Walks the simulated PCI bus and names each adapter from the catalogue database; the two
    // empty braces pass value-initialized arguments.
    EnumerateAdapters(adapters, IPCIBus::Create(),
                      CRefPtr<IDisplayAdapterDatabase>(CreateDisplayAdapterDatabase()), {}, {},
                      &log);

    std::ostringstream descriptions;
    for (const CRefPtr<IDisplayAdapter>& adapter : adapters)
    {
        // With false the line shows the device path; with true it shows vendor, device and
        // subsystem numbers, as the expected text spells out.
        adapter->PrintDescriptionLine(descriptions, false);
        adapter->PrintDescriptionLine(descriptions, true);
    }
    // Adapters come in bus order, the zx22 bridge on bus 0, dolvik1 on bus 1 and iso on bus 3,
    // even though kMachine lists 01:00.0 after 02:00.0. The plain bridges 00:01.0 and 02:00.0
    // yield no adapter, and the zx22 function, given no subsystem in kMachine, prints FFFF,FFFF.
    EXPECT_EQ(descriptions.str(),
              "Korvan ZX22 Bridge   Device Path: S:00,B:00,D:02,F:00\n"
              "Korvan ZX22 Bridge   (7E2B,05B0,FFFF,FFFF) H:--:NRM  S:00,B:00,D:02,F:00\n"
              "Korvan Dolvik1 C00   Device Path: S:00,B:01,D:00,F:00\n"
              "Korvan Dolvik1 C00   (7E2B,0C00,7E2B,0C10) H:--:NRM  S:00,B:01,D:00,F:00\n"
              "Korvan ISO 610       Device Path: S:00,B:03,D:00,F:00\n"
              "Korvan ISO 610       (7E2B,0610,7E2B,0611) H:--:NRM  S:00,B:03,D:00,F:00\n");
    ASSERT_EQ(adapters.size(), 3u);
    // Index 1 is dolvik1 because of the bus order checked above.
    CRefPtr<IDisplayAdapter> dolvik = adapters[1];

    // The drivers of both GPUs go off, the active adapter's last, and come
    // back.
    ICrossPlatform* os = GetCrossPlatform();
    CSimDisplayDevices& displays = *GetSimDisplayDevices();
    // With dolvik1 active and one adapter counted, ToggleDisplayDriver still unbinds both GPUs and
    // also turns D3cold off for 01:00.0; RestoreDisplayDriver undoes each step.
    os->SetActiveAdapter(CRefPtr<IAdapterContext>(dolvik));
    os->SetAdapterCount(1);
    ASSERT_TRUE(os->ToggleDisplayDriver(GetConsole(), &log));
    EXPECT_FALSE(displays.IsDriverBound("0000:01:00.0"));
    EXPECT_FALSE(displays.IsDriverBound("0000:03:00.0"));
    EXPECT_FALSE(displays.IsD3ColdAllowed("0000:01:00.0"));
    os->RestoreDisplayDriver(&log);
    EXPECT_TRUE(displays.IsDriverBound("0000:01:00.0"));
    EXPECT_TRUE(displays.IsDriverBound("0000:03:00.0"));
    EXPECT_TRUE(displays.IsD3ColdAllowed("0000:01:00.0"));
    // Changes records the exact order: iso at 03:00.0 is disabled first and the active dolvik1
    // last, and the restore runs in reverse, so dolvik1 comes back first.
    EXPECT_EQ(displays.Changes(),
              (std::vector<std::string>{"disable 0000:03:00.0", "disable 0000:01:00.0",
                                        "enable 0000:01:00.0", "enable 0000:03:00.0"}));

    // The MCU of the Dolvik1 takes new firmware without a question.
    const std::vector<uint8_t> firmware =
        MakeMcuFirmware(0x7E2B, 0x0C00, 5000, "KRVN", "S100", "B1", "08");
    // The new image differs from mcu-07.bin in its version text "08" and one other number; it is
    // written to the same scratch folder so Flash can open it by path.
    const std::string update = m_folder.WriteBytes("mcu-08.bin", firmware);
    // Only dolvik1 has an MCU slave in kMachine, so only its adapter is expected to give an
    // accessor; the console is set so that the confirmation prompt reads the typed keys.
    ASSERT_TRUE(dolvik->GetGmacAccessor());
    dolvik->GetGmacAccessor()->SetConsole(GetConsole());
    EXPECT_FALSE(adapters[0]->GetGmacAccessor()) << "bridges have no MCU";
    std::ostringstream messages;
    // Console-tier lines and above reach messages only while sink lives, which covers both Flash
    // calls.
    CScopedLogSink sink(GetLog(), &messages, LogTier::Console, LogTier::Highest);
    // End of input answers the prompt with no 'y'.
    EXPECT_FALSE(dolvik->GetGmacAccessor()->Flash(update, &log));
    // The refusal is seen in the console text only, not through a log check.
    EXPECT_NE(messages.str().find("Update aborted."), std::string::npos);

    // One queued 'y' confirms the next prompt.
    m_console->keys = {'y'};
    // Time is read from the simulated machine's clock, not the wall clock, so the lower bound
    // checked at the end depends only on the simulated flash.
    const uint64_t before = m_scope.Machine().Clock().NowMicroseconds();
    EXPECT_TRUE(dolvik->GetGmacAccessor()->Flash(update, &log));
    EXPECT_TRUE(Mcu().IsApplicationValid());
    EXPECT_EQ(Mcu().Mode(), 1);
    // The application is read back starting at byte 4096 of the MCU flash and must match the
    // written file byte for byte over its full length.
    EXPECT_EQ(std::vector<uint8_t>(Mcu().Flash().begin() + 4096,
                                   Mcu().Flash().begin() + 4096 + firmware.size()),
              firmware);
    // Five pages at no less than 1.85 s each.
    EXPECT_GE(m_scope.Machine().Clock().NowMicroseconds() - before, 5u * 1850000u);
}
} // namespace
