/*
 * Adapts one shared CSimMachine to the platform interfaces the program reads: power status, system
 * control and the trusted root. Each adapter is a reference-counted object that holds a shared_ptr
 * to the same machine, so the machine outlives every adapter still in use. Each call asks the
 * machine at that moment, so a change made to the machine later shows in the next call. The
 * classes sit in an anonymous namespace, so the Create functions are the only way to reach them
 * from outside this file.
 */
#include "sim/SimPlatform.h"

#include "core/StateFolder.h"
#include "sim/SimMachine.h"

#include <cstring>
#include <filesystem>

namespace
{
class CSimPowerSource : public CReferenceCountImpl, public IPowerSource
{
public:
    ROMVISE_REFCOUNT_FORWARD

    explicit CSimPowerSource(std::shared_ptr<CSimMachine> machine) : m_machine(std::move(machine))
    {
    }

    bool ReadPowerStatus(PowerStatus& status) override
    {
        status = m_machine->Power();
        return true;
    }

private:
    std::shared_ptr<CSimMachine> m_machine;
};

class CSimSystemControl : public CReferenceCountImpl, public ISystemControl
{
public:
    ROMVISE_REFCOUNT_FORWARD

    explicit CSimSystemControl(std::shared_ptr<CSimMachine> machine) : m_machine(std::move(machine))
    {
    }

    void Reboot() override { m_machine->RecordReboot(); }
    bool IsWow64() override { return false; }

    std::string GetSystemErrorText(uint32_t code) override
    {
        // Zero means no error, so there is no text to give.
        if (code == 0)
        {
            return "";
        }
        const std::string text = std::strerror(static_cast<int>(code));
        // strerror names codes it does not know "Unknown error …", and those come back empty, the
        // same as zero.
        return text.rfind("Unknown error", 0) == 0 ? "" : text;
    }

    std::string GetWorkingDirectory() override
    {
        // The error_code overload reports failure here instead of throwing, and a failure gives an
        // empty path.
        std::error_code error;
        const std::filesystem::path current = std::filesystem::current_path(error);
        return error ? "" : current.string();
    }

    // As on Linux, the folder is the program's own or no folder at all: the
    // one a run of another user made is refused here, before anything in it
    // is read.
    std::string GetStateDirectory() override
    {
        const std::string& folder = m_machine->StateDirectory();
        // An empty folder skips the check and is returned as it is.
        if (!folder.empty())
        {
            CheckStateFolder(folder);
        }
        return folder;
    }
    std::string GetBootId() override { return m_machine->BootId(); }

private:
    std::shared_ptr<CSimMachine> m_machine;
};

class CSimTrustedRootSource : public CReferenceCountImpl, public ITrustedRootSource
{
public:
    ROMVISE_REFCOUNT_FORWARD

    explicit CSimTrustedRootSource(std::shared_ptr<CSimMachine> machine)
        : m_machine(std::move(machine))
    {
    }

    void ReadTrustedRoot(TrustedRoot& root) override { root = m_machine->RootInForce(); }

private:
    std::shared_ptr<CSimMachine> m_machine;
};
} // namespace

CRefPtr<ITrustedRootSource> CreateSimTrustedRootSource(std::shared_ptr<CSimMachine> machine)
{
    return CRefPtr<ITrustedRootSource>(new CSimTrustedRootSource(std::move(machine)));
}

CRefPtr<IPowerSource> CreateSimPowerSource(std::shared_ptr<CSimMachine> machine)
{
    return CRefPtr<IPowerSource>(new CSimPowerSource(std::move(machine)));
}

CRefPtr<ISystemControl> CreateSimSystemControl(std::shared_ptr<CSimMachine> machine)
{
    return CRefPtr<ISystemControl>(new CSimSystemControl(std::move(machine)));
}

// Level bits overlap: 3% gives Low and Critical, 50% gives no level bit, and 80% while charging
// gives High and Charging.
uint8_t BatteryFlagFor(uint8_t percent, bool charging)
{
    uint8_t flag = 0;
    if (percent > 66)
    {
        flag |= PowerStatus::kBatteryHigh;
    }
    if (percent < 33)
    {
        flag |= PowerStatus::kBatteryLow;
    }
    if (percent < 5)
    {
        flag |= PowerStatus::kBatteryCritical;
    }
    if (charging)
    {
        flag |= PowerStatus::kBatteryCharging;
    }
    return flag;
}
