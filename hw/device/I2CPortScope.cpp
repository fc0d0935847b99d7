/*
 * Acquires an I2C port and puts it under software access in the constructor, and gives it back in
 * the destructor. m_held records whether both constructor steps succeeded, so the destructor acts
 * only on a port the scope actually holds.
 */
#include "hw/device/I2CPortScope.h"

#include "core/Log.h"

#include <exception>

CI2CPortScope::CI2CPortScope(II2CMaster& master, uint8_t port, CConsole* console)
    : m_master(master), m_port(port), m_console(console)
{
    if (!m_master.AcquireI2CPort(m_port, m_console))
    {
        return;
    }
    try
    {
        m_master.BeginI2CPortAccess(m_port);
    }
    catch (...)
    {
        // Undoes the acquire so a throwing BeginI2CPortAccess leaves no port taken.
        m_master.ReleaseI2CPort(m_port, m_console);
        throw;
    }
    m_held = true;
}

CI2CPortScope::~CI2CPortScope()
{
    if (!m_held)
    {
        return;
    }
    try
    {
        // Each step is attempted separately, so the release runs even if EndI2CPortAccess throws.
        m_master.EndI2CPortAccess(m_port);
    }
    catch (const std::exception& error)
    {
        *GetLog() << LogLevel(LogTier::Console) << "Could not return I2C port " << int(m_port)
                  << " to its controller: " << error.what() << LogEndl;
    }
    try
    {
        m_master.ReleaseI2CPort(m_port, m_console);
    }
    catch (const std::exception& error)
    {
        *GetLog() << LogLevel(LogTier::Console) << "Could not release I2C port " << int(m_port)
                  << ": " << error.what() << LogEndl;
    }
}
