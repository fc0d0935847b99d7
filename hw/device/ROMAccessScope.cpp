/*
 * Enables a device's ROM access for the lifetime of a scope object and restores it on destruction,
 * swallowing every exception the restore throws.
 */
#include "hw/device/ROMAccessScope.h"

#include "core/Log.h"

#include <exception>

CROMAccessScope::CROMAccessScope(IDevice& device) : m_device(device)
{
    m_device.EnableROMAccess();
}

CROMAccessScope::~CROMAccessScope()
{
    RestoreROMAccessQuietly(m_device);
}

void RestoreROMAccessQuietly(IDevice& device) noexcept
{
    try
    {
        device.RestoreROMAccess();
    }
    catch (const std::exception& error)
    {
        // Logging can throw too, and nothing may escape a noexcept function, so this attempt is
        // guarded as well.
        try
        {
            *GetLog() << LogLevel(LogTier::Console)
                      << "Could not restore EEPROM access: " << error.what() << LogEndl;
        }
        catch (...)
        {
        }
    }
    catch (...)
    {
    }
}
