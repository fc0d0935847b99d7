#pragma once
// The engine as the fuzz targets of the board-data files use it: no retries,
// every question answered yes, no microcontroller loaded. Made once per
// process; the pointer is borrowed.

#include "flasher/IFlasher.h"

inline IFlasher* QuietFuzzEngine()
{
    static IFlasher* const flasher = []
    {
        EngineSettings settings;
        settings.retries = 0;
        settings.autoConfirm = true;
        settings.noKestrix = true;
        return CreateFlasher(settings, ProcessEngineServices());
    }();
    return flasher;
}
