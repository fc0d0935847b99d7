/*
 * Builds a simulated PCI machine for the flasher tests and an engine over it. FlasherMachineJson
 * turns each GPU setup into a root port and a GPU in machine-file JSON. The CFlasherMachine
 * constructor writes that file and any firmware images into its scratch folder, loads them as the
 * process hardware, then sets up console input, the command line, the log, the adapter list and
 * the engine. Order matters there: the command line must exist before MachineSettings reads it,
 * and g_machineUi must be set before the engine can ask for a user interface. The accessors reach
 * back into the simulation by GPU index, using bus index + 1 or the device name "gpu<i>".
 */
#include "FlasherMachine.h"

#include "core/CrossPlatform.h"
#include "core/TextHelpers.h"
#include "hw/IRomviseDriver.h"
#include "hw/adapter/EnumerateAdapters.h"
#include "sim/MachineFile.h"
#include "sim/SimDisplay.h"

#include <cstdio>

namespace
{
// The option table handed to ICommandLine::Create; its entry count is passed alongside it.
const OptionDescriptor kOptions[] = {
    {"offswdriver", 'S', 0, "", ""}, {"auto", ' ', 0, "", ""},      {"relaxdevid", ' ', 0, "", ""},
    {"altdevid", ' ', 1, "", ""},    {"ifronly", ' ', 0, "", ""},   {"verify", ' ', 0, "", ""},
    {"noretries", ' ', 0, "", ""},   {"nokestrix", ' ', 0, "", ""}, {"mergevarnex", ' ', 0, "", ""},
    {"romout", ' ', 1, "", ""},      {"romin", ' ', 1, "", ""},     {"swspi", ' ', 0, "", ""},
};
} // namespace

void SetCommandLine(const std::vector<std::string>& options)
{
    // The first word stands for the program name, so the options start at the second word.
    std::vector<std::string> words{"romvise"};
    for (const std::string& option : options)
    {
        // For example, "verify" becomes "--verify".
        words.push_back("--" + option);
    }
    std::vector<char*> argv;
    // This takes a non-const reference so that data() yields the char* argv needs; the pointers
    // point into words and live only until this function returns.
    for (std::string& word : words)
    {
        argv.push_back(word.data());
    }
    ICommandLine::Create(static_cast<int>(std::size(kOptions)), kOptions,
                         static_cast<int>(argv.size()), argv.data());
}

// The user interface of the machine being made, which the engine uses where
// its caller hands in none (machines are made one at a time).
IUserInterface* g_machineUi = nullptr;

EngineServices MachineServices()
{
    EngineServices services = ProcessEngineServices();
    // The lambda reads g_machineUi each time it is called, not when the services are made, so it
    // sees the machine that is current at that moment.
    services.userInterface = []() -> IUserInterface* { return g_machineUi; };
    return services;
}

EngineSettings MachineSettings()
{
    // This reads the command line SetCommandLine built. noKestrix is then forced on, whatever the
    // options say.
    EngineSettings settings = EngineSettings::FromCommandLine(*ICommandLine::GetInstance());
    settings.noKestrix = true;
    return settings;
}

// For two GPUs, i = 0 gives root port "00:01.0" bridging to bus 1, GPU "01:00.0" and BAR 0 at
// 0xC0000000. i = 1 gives "00:02.0", bus 2, "02:00.0" and 0xC2000000. Each BAR is 0x1000000 bytes,
// spaced 0x2000000 apart.
std::string FlasherMachineJson(const std::vector<SimGpuSetup>& gpus)
{
    std::string pci;
    for (size_t i = 0; i < gpus.size(); ++i)
    {
        const std::string bus = std::to_string(i + 1);
        char address[32];
        // The %02zx format writes the bus in hex, so bus 16 is written "10".
        std::snprintf(address, sizeof address, "%02zx:00.0", i + 1);
        char port[32];
        std::snprintf(port, sizeof port, "00:%02zx.0", i + 1);
        const SimGpuSetup& gpu = gpus[i];
        // The "image" key appears only when firmware is non-empty, matching the constructor, which
        // writes "firmware<i>.rom" only in that case. Without an image, the chip file starts
        // erased.
        pci +=
            std::string(i == 0 ? "" : ",\n") + R"({"address": ")" + port +
            R"(", "vendor": "0x8086", "device": "0x7A38", "class": "0x060400", "bridge": {"secondary": )" +
            bus + R"(, "subordinate": )" + bus + "}},\n" + R"({"address": ")" + address +
            R"(", "vendor": "0x7E2B", "device": ")" + ToHexString(gpu.deviceId, 1) +
            R"(", "class": "0x030000", "revision": "0xA1", "subsystem": {"vendor": "0x7E2B", "device": "0x0001"}, "bars": [{"index": 0, "size": "0x1000000", "address": ")" +
            ToHexString(0xC0000000u + static_cast<uint32_t>(i) * 0x2000000u, 1) +
            R"("}], "model": {"kind": "gpu", "name": "gpu)" + std::to_string(i) +
            R"(", "device_kind": )" + std::to_string(gpu.deviceKind) + R"(, "straps": ")" +
            ToHexString(gpu.straps, 1) + R"(", "eeprom": {"kind": "spi_flash", "part": ")" +
            gpu.part + R"(", "file": "chip)" + std::to_string(i) + R"(.bin")" +
            (gpu.firmware.empty() ? ""
                                  : R"(, "image": "firmware)" + std::to_string(i) + R"(.rom")") +
            "}}}";
    }
    // The ACPI MCFG entry spans buses 0 to 255, which covers every GPU bus.
    return R"({"acpi": {"mcfg": [{"base": "0xE0000000", "start_bus": 0, "end_bus": 255}]},
"pci": [)" +
           pci + "]}";
}

CFlasherMachine::CFlasherMachine(const std::vector<SimGpuSetup>& gpus,
                                 const std::vector<std::string>& options)
{
    // The firmware files must exist before the machine file that names them is loaded.
    for (size_t i = 0; i < gpus.size(); ++i)
    {
        if (!gpus[i].firmware.empty())
        {
            folder.WriteBytes("firmware" + std::to_string(i) + ".rom", gpus[i].firmware);
        }
    }
    scope = std::make_unique<CSimHardwareScope>(
        LoadMachineFile(folder.WriteText("machine.json", FlasherMachineJson(gpus))));
    console = InstallTypedConsole();
    SetCommandLine(options);
    // Every tier goes into logText, which Logged returns.
    log.AddSink(&logText, LogTier::Lowest, LogTier::Highest);
    // The interface writes through uiConsole into uiOut and uiErr; Shown returns uiOut.
    ui = CreateUserInterface(false, false, false, uiConsole);
    bus = IPCIBus::Create();
    database = GetEEPROMDatabase();
    DisplayAdapterList found;
    EnumerateAdapters(found, bus, CRefPtr<IDisplayAdapterDatabase>(CreateDisplayAdapterDatabase()),
                      {}, {}, &log);
    adapters = found;
    // The cross-platform layer is told how many adapters the scan found.
    GetCrossPlatform()->SetAdapterCount(static_cast<int32_t>(adapters.size()));
    // The direct EEPROM classes serve every kind here: the microcontroller
    // path is not the subject of these tests.
    g_machineUi = ui.get();
    flasher = new CFlasherImpl(MachineSettings(), MachineServices());
    // Construction output is cleared, so Logged shows only what a test does afterwards.
    logText.str("");
}

// The process-wide cross-platform hooks are reset so that the next machine starts without them.
CFlasherMachine::~CFlasherMachine()
{
    GetCrossPlatform()->SetDisplayDriverHook(nullptr);
    GetCrossPlatform()->SetFlashContext(nullptr, nullptr, nullptr);
    GetCrossPlatform()->SetActiveAdapter(nullptr);
    adapters.clear();
}

// The catalogue record is taken by value, so setting flagA changes only the copy. The new adapter
// uses the first record whose vendor is kKorvanVendorId and whose device ID matches the adapter's,
// and reaches the GPU at bus index + 1. It throws if no record matches.
CRefPtr<IDisplayAdapter> CFlasherMachine::AdapterWithFlagA(size_t index, uint8_t flagA) const
{
    const uint16_t deviceId = Adapter(index)->GetDeviceID();
    for (AdapterCatalogueRecord record : GetAdapterCatalogueRecords())
    {
        if (record.vendorId == kKorvanVendorId && record.deviceId == deviceId)
        {
            record.flagA = flagA;
            const uint8_t bus = static_cast<uint8_t>(index + 1);
            CRefPtr<IDisplayAdapter> adapter = CreateDisplayAdapter(
                CDisplayAdapterType(record), Adapter(index)->GetSubsystemVendorID(),
                Adapter(index)->GetSubsystemDeviceID(),
                CreatePCIDeviceAccessor(GetRomviseDriver(), 0, bus, 0, 0, -1, 0, 0));
            return adapter;
        }
    }
    throw std::runtime_error("no catalogue entry for the adapter");
}

CSimGpu& CFlasherMachine::Gpu(size_t index) const
{
    // The device is found by the name "gpu<i>" that FlasherMachineJson gave it.
    return *dynamic_cast<CSimGpu*>(const_cast<CFlasherMachine*>(this)->scope->Machine().FindDevice(
        "gpu" + std::to_string(index)));
}

CSimSpiFlash& CFlasherMachine::Chip(size_t index) const
{
    return *dynamic_cast<CSimSpiFlash*>(Gpu(index).Chip());
}

std::vector<uint8_t> CFlasherMachine::ChipBytes(size_t index) const
{
    CSimChipStore& contents = Chip(index).Contents();
    // This reads the whole chip, from offset 0 to its size.
    return contents.Read(0, contents.Size());
}

bool CFlasherMachine::DriverBound(size_t index) const
{
    return GetSimDisplayDevices()->IsDriverBound(
        CSimDisplayDevices::InstanceId(static_cast<uint8_t>(index + 1), 0, 0));
}

CRefPtr<IEEPROM> CFlasherMachine::OpenEEPROM(size_t index) const
{
    // Passing uiConsole is allowed in this const method because the member is mutable.
    return CreateEEPROM(uiConsole, Adapter(index), 3, false, true);
}
