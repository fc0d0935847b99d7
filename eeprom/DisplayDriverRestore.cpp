#include "eeprom/DisplayDriverRestore.h"

#include "core/CrossPlatform.h"

void RestoreDisplayDriverBeforeError(CLog& log)
{
    try
    {
        // The restore starts the adapter's pre-OS application from its
        // firmware, read from this chip; the flash context lets go of the
        // chip, so that the restore asks it nothing.
        ICrossPlatform* os = GetCrossPlatform();
        os->SetFlashContext(CRefPtr<IReferenceCount>(os->GetFlashLoader()), nullptr,
                            os->GetFlashEEPROMDatabase());
        os->RestoreDisplayDriver(&log);
    }
    catch (...)
    {
        // The error about to be raised is the one the user must see.
    }
}
