// The programs' shared set-up (ProgramEnvironment.h).

#include "app/main/ProgramEnvironment.h"

#include "core/CrossPlatform.h"
#include "core/Singleton.h"
#include "flasher/IFlasher.h"
#include "platform/linux/LinuxPlatform.h"
#include "sim/SimulatedMachine.h"

void InstallPlatformAndMachine()
{
    InstallLinuxPlatform();
    InstallMachineFromEnvironment();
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
