/*
 * Makes a simulated machine the program's hardware, or installs the Linux driver transport when
 * the environment names no machine file. InstallSimulatedMachine starts from the platform services
 * already installed and overrides only the hardware-facing ones. The driver transport is installed
 * last and takes the caller's share of the machine.
 */
#include "sim/SimulatedMachine.h"

#include "core/platform/PlatformServices.h"
#include "hw/IAcpiTableAccessor.h"
#include "platform/linux/LinuxDriverTransport.h"
#include "sim/MachineFile.h"
#include "sim/SimDisplay.h"
#include "sim/SimDriverTransport.h"
#include "sim/SimKillPoint.h"
#include "sim/SimMachine.h"
#include "sim/SimPlatform.h"

#include <cstdlib>

void InstallSimulatedMachine(std::shared_ptr<CSimMachine> machine)
{
    // A copy of the current services, so fields not overridden below keep their installed values.
    PlatformServices services = GetPlatformServices();
    services.clock = machine->ClockService();
    services.powerSource = CreateSimPowerSource(machine);
    services.systemControl = CreateSimSystemControl(machine);
    services.trustedRoot = CreateSimTrustedRootSource(machine);
    // The machine's own display devices and D3-cold settings stand in for the
    // Linux ones, which would act on the real machine.
    auto* displays = new CSimDisplayDevices(machine);
    services.displayDevices = CRefPtr<IDisplayDeviceManager>(displays);
    services.d3Cold = CRefPtr<ID3ColdControl>(displays);
    InstallPlatformServices(services);
    SetAcpiTableDirectory("");
    InstallDriverTransport(CRefPtr<IDriverTransport>(new CSimDriverTransport(std::move(machine))));
}

EMachineSelection InstallMachineFromEnvironment(std::shared_ptr<CSimMachine>* installed)
{
    const char* file = std::getenv("ROMVISE_MACHINE");
    // An empty variable counts as unset and selects Linux.
    if (file && *file)
    {
        std::shared_ptr<CSimMachine> machine = LoadMachineFile(file);
        if (machine->KillPlan())
        {
            ArmSimKillPlan(machine->KillPlan());
        }
        if (installed)
        {
            *installed = machine;
        }
        // Moved only after `installed` got its copy, so both hold the same machine.
        InstallSimulatedMachine(std::move(machine));
        return EMachineSelection::Simulated;
    }
    InstallLinuxDriverTransport();
    return EMachineSelection::Linux;
}
