/*
 * Copies a display adapter's four PCI IDs into a VarnexPciIds and passes them to
 * CheckImgAgainstAdapterIds, which compares all but the subsystem vendor ID.
 */
#include "varnex/VarnexMadeForAdapter.h"

VarnexPciIds GetAdapterPciIds(IDisplayAdapter& adapter)
{
    VarnexPciIds ids;
    ids.deviceId = adapter.GetDeviceID();
    ids.vendorId = adapter.GetVendorID();
    ids.subsystemId = adapter.GetSubsystemDeviceID();
    ids.subsystemVendorId = adapter.GetSubsystemVendorID();
    return ids;
}

bool CheckImgAgainstAdapter(const CVarnexImage* image, IDisplayAdapter& adapter, CConsole& console,
                            CLog* log)
{
    return CheckImgAgainstAdapterIds(image, GetAdapterPciIds(adapter), console, log);
}
