// The simulated machine's display devices and D3-cold settings.

#include "sim/SimDisplay.h"
#include "core/DisplayDevices.h"
#include "sim/SimGpu.h"
#include "sim/SimMachine.h"
#include "testkit/machine/AdapterMachine.h"
#include "testkit/machine/SimHardware.h"
#include "testkit/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
TEST(SimDisplayDevices, ListTheReachableFunctionsWithTheMakersGpusStartedAsLinuxDoes)
{
    std::shared_ptr<CSimMachine> machine = MakeMachineWithMcfg();
    AddSimRootPort(*machine, {0, 1, 0}, 1, 1);
    AddSimGpu(*machine, {1, 0, 0}, 0x0C00, 12, 0xC0000000);
    // No bridge leads to bus 5: the system cannot see that GPU.
    AddSimGpu(*machine, {5, 0, 0}, 0x0B00, 11, 0xC1000000);
    auto* displays = new CSimDisplayDevices(machine);
    CRefPtr<IDisplayDeviceManager> manager(displays);
    CRefPtr<ID3ColdControl> d3Cold(displays);

    std::vector<DeviceEntry> devices;
    ASSERT_TRUE(manager->ListDevices(devices));
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].instanceId, "0000:00:01.0");
    EXPECT_EQ(devices[1].instanceId, "0000:01:00.0");
    EXPECT_EQ(devices[1].description, "Korvan Dolvik1 C00");
    EXPECT_EQ(devices[1].location, "PCI bus 1, device 0, function 0");
    EXPECT_EQ(FindDisplayDevices(devices), (std::vector<DisplayDeviceRecord>{
                                               {0x7E2B, 0x0C00, "PCI\\VEN_7E2B&DEV_0C00&REV_A1"}}));

    DeviceStatus status;
    ASSERT_EQ(manager->GetDeviceStatus("0000:01:00.0", status), 0u);
    EXPECT_EQ(status.status & DeviceStatus::kStarted, DeviceStatus::kStarted);
    ASSERT_EQ(manager->GetDeviceStatus("0000:00:01.0", status), 0u);
    EXPECT_EQ(status.problem, DeviceStatus::kProblemNoDriver) << "no display driver for a port";
    EXPECT_NE(manager->GetDeviceStatus("0000:05:00.0", status), 0u);
    EXPECT_NE(manager->ChangeDeviceState("0000:00:01.0", EDeviceStateChange::Disable,
                                         EDeviceStateScope::Global),
              0u);

    ASSERT_EQ(manager->ChangeDeviceState("0000:01:00.0", EDeviceStateChange::Disable,
                                         EDeviceStateScope::Global),
              0u);
    // As on Linux, the unbound function has no driver, and only the driver's
    // name binds it again.
    ASSERT_EQ(manager->GetDeviceStatus("0000:01:00.0", status), 0u);
    EXPECT_EQ(status.problem, DeviceStatus::kProblemNoDriver);
    EXPECT_FALSE(displays->IsDriverBound("0000:01:00.0"));
    EXPECT_EQ(manager->GetBoundDriver("0000:01:00.0"), std::nullopt);
    EXPECT_NE(manager->ChangeDeviceState("0000:01:00.0", EDeviceStateChange::Enable,
                                         EDeviceStateScope::Global),
              0u);
    EXPECT_NE(manager->BindToDriver("0000:01:00.0", "i915"), 0u);
    EXPECT_NE(manager->BindToDriver("0000:00:01.0", "korvan"), 0u) << "a port has no display driver";
    ASSERT_EQ(manager->BindToDriver("0000:01:00.0", "korvan"), 0u);
    EXPECT_EQ(manager->GetBoundDriver("0000:01:00.0"), "korvan");
    EXPECT_EQ(displays->Changes(),
              (std::vector<std::string>{"disable 0000:01:00.0", "enable 0000:01:00.0"}));

    std::vector<std::string> gpus;
    ASSERT_EQ(d3Cold->EnumerateGpus(gpus), 0);
    EXPECT_EQ(gpus, std::vector<std::string>{"0000:01:00.0"});
    uint32_t allowed = 0;
    ASSERT_EQ(d3Cold->QueryD3Cold("0000:01:00.0", allowed), 0);
    EXPECT_EQ(allowed, 1u);
    ASSERT_EQ(d3Cold->SetD3Cold("0000:01:00.0", false), 0);
    EXPECT_FALSE(displays->IsD3ColdAllowed("0000:01:00.0"));
    EXPECT_NE(d3Cold->SetD3Cold("0000:09:00.0", false), 0);
}

// Linux keeps one state of the drivers for every process: a process that
// first looked while another run had the driver unbound, and ends after that
// run bound it again, finds it bound and records it so; it does not write
// back its own earlier view, which would leave every later run a driver
// unbound with no one's note to bind it again.
TEST(SimDisplayDevices, EveryProcessSeesTheDriversAsTheyAreNow)
{
    const testkit::CScratchDirectory folder{"romvise-display"};
    const std::string record = (folder / "display.txt").string();
    // One process's display devices, held as the platform holds them.
    struct Process
    {
        CSimDisplayDevices* operator->() const { return displays; }
        CSimDisplayDevices* displays;
        CRefPtr<IDisplayDeviceManager> held;
    };
    const auto processOnTheMachine = [&]
    {
        std::shared_ptr<CSimMachine> machine = MakeMachineWithMcfg();
        AddSimRootPort(*machine, {0, 1, 0}, 1, 1);
        AddSimGpu(*machine, {1, 0, 0}, 0x0C00, 12, 0xC0000000);
        machine->KeepDisplayRecordInFile(record);
        auto* displays = new CSimDisplayDevices(machine);
        return Process{displays, CRefPtr<IDisplayDeviceManager>(displays)};
    };
    const std::string gpu = "0000:01:00.0";
    const Process other = processOnTheMachine();
    ASSERT_EQ(other->ChangeDeviceState(gpu, EDeviceStateChange::Disable,
                                       EDeviceStateScope::Global),
              0u);
    {
        const Process looking = processOnTheMachine();
        EXPECT_FALSE(looking->IsDriverBound(gpu));
        ASSERT_EQ(other->BindToDriver(gpu, kSimDisplayDriver), 0u);
        EXPECT_TRUE(looking->IsDriverBound(gpu)) << "bound since by the other run";
        ASSERT_EQ(other->SetD3Cold(gpu, false), 0);
        uint32_t allowed = 1;
        ASSERT_EQ(looking->QueryD3Cold(gpu, allowed), 0);
        EXPECT_EQ(allowed, 0u);
    }
    std::ostringstream lines;
    lines << std::ifstream(record).rdbuf();
    EXPECT_TRUE(lines.str().ends_with("end " + gpu + " bound\n")) << lines.str();
    EXPECT_TRUE(processOnTheMachine()->IsDriverBound(gpu));
}
} // namespace
