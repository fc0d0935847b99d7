/*
 * Default behaviour of the shared application frame: the program name, the engine mode flags, and
 * adapter enumeration. The enumeration methods pass their arguments straight to the free functions
 * of the same name; the only added input is the detail setting, taken from the feature flags.
 */
#include "app/RomviseBaseApp.h"

#include "flasher/IFlasher.h"

CRomviseBaseApp::~CRomviseBaseApp() = default;

std::string CRomviseBaseApp::GetProgramName()
{
    return "romvise_eng";
}

// This goes through the virtual GetFeatureFlags, so a subclass that overrides only the flags also
// changes this answer.
bool CRomviseBaseApp::HasEngineeringFeatures()
{
    return (GetFeatureFlags() & kFlasherVerbose) != 0;
}

int32_t CRomviseBaseApp::GetFeatureFlags()
{
    return kFlasherEngineeringMode;
}

DisplayAdapterList& CRomviseBaseApp::EnumerateAdapters(DisplayAdapterList& result,
                                                       CRefPtr<IPCIBus> bus,
                                                       CRefPtr<IDisplayAdapterDatabase> database,
                                                       const std::vector<DeviceIdFilter>& filters,
                                                       bool keepUnknown, bool reportUnconfigured,
                                                       CLog* log, bool reverse)
{
    EnumerateOptions options;
    options.keepUnknown = keepUnknown;
    options.reportUnconfigured = reportUnconfigured;
    options.reverse = reverse;
    // Enumeration detail follows the program's flags, not a caller argument.
    options.detailed = HasEngineeringFeatures();
    return ::EnumerateAdapters(result, bus, database, filters, options, log);
}

DisplayAdapterList& CRomviseBaseApp::FilterOnboardBridges(DisplayAdapterList& result,
                                                          const DisplayAdapterList& adapters,
                                                          CLog* log)
{
    // Forwards unchanged; this is the point a subclass can override.
    return ::FilterOnboardBridges(result, adapters, log);
}
