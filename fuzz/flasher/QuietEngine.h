#pragma once
// The engine as the fuzz targets of the board-data files use it: no retries,
// every question answered yes, no microcontroller loaded, and a user
// interface of its own over the process's console (the targets have no
// command line to make the process's one from). Made once per process; the
// pointer is borrowed.

#include "core/Console.h"
#include "core/UserInterface.h"
#include "flasher/IFlasher.h"

inline IUserInterface* QuietFuzzUserInterface()
{
    static const CRefPtr<IUserInterface> ui(CreateUserInterface(false, false, false, GetConsole()));
    return ui.get();
}

inline IFlasher* QuietFuzzEngine()
{
    static IFlasher* const flasher = []
    {
        EngineSettings settings;
        settings.retries = 0;
        settings.autoConfirm = true;
        settings.noKestrix = true;
        EngineServices services = ProcessEngineServices();
        services.userInterface = &QuietFuzzUserInterface;
        return CreateFlasher(settings, services);
    }();
    return flasher;
}
