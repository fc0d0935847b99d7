// The programs' shared set-up (ProgramEnvironment.h).

#include "app/main/ProgramEnvironment.h"

#include "core/CrossPlatform.h"
#include "core/Singleton.h"
#include "core/platform/PlatformServices.h"
#include "flasher/IFlasher.h"
#include "platform/linux/LinuxPlatform.h"
#include "sim/SimulatedMachine.h"

#include <cstdlib>
#include <iostream>

void InstallPlatformAndMachine()
{
    InstallLinuxPlatform();
    // Loading a simulated machine already writes files (a chip's contents
    // padded to the part's size): a file-size limit must fail that write,
    // not kill the process before it says anything.
    if (const PlatformServices services = GetPlatformServices(); services.breakHandling)
    {
        services.breakHandling->IgnoreBreaks();
    }
    // A run on a simulated machine says so before anything else: a machine
    // file named by an environment a privileged run inherited (sudo -E)
    // would otherwise report an update of a simulated adapter as if the
    // real one had been updated.
    if (InstallMachineFromEnvironment() == EMachineSelection::Simulated)
    {
        std::cerr << SimulatedMachineNote(std::getenv("ROMVISE_MACHINE")) << std::flush;
    }
}

void ReleaseProgramEnvironment()
{
    // The hook holds the engine, and the engine its microcode loader, which
    // holds the user interface and so this layer: a loader left attached by
    // a write that needed no restore would keep them all alive.
    GetCrossPlatform()->SetDisplayDriverHook(nullptr);
    GetCrossPlatform()->ReleaseFlashContext();
    ReleaseSingletons();
}

void ConnectEngineToPlatform()
{
    GetCrossPlatform()->SetDisplayDriverHook(CreateDisplayDriverHook(GetFlasher()));
}
