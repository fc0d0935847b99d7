/*
 * Copies the firmware image's device, vendor and subsystem IDs into a VarnexPciIds and leaves the
 * comparison to CheckImgAgainstRomImageIds.
 */
#include "image/VarnexMadeForFirmware.h"

#include "varnex/VarnexImgIdMatch.h"

bool CheckImgAgainstRomImage(const CVarnexImage* varnexImage, IROMImage* romImage,
                             CConsole& console, CLog* log)
{
    VarnexPciIds ids;
    if (romImage != nullptr)
    {
        ids.deviceId = romImage->GetDeviceID();
        ids.vendorId = romImage->GetVendorID();
        ids.subsystemId = romImage->GetSubsystemDeviceID();
    }
    return CheckImgAgainstRomImageIds(varnexImage, ids, console, log);
}
