/*
 * Describes the PCI functions found below a sysfs-style PCI root and reports, unbinds and binds
 * their drivers. No function state is kept between calls: each method reads the function afresh
 * through ReadSysfsPciFunction, so a driver bound or unbound elsewhere is seen at the next call.
 * Failures come back as errno values (ENODEV for a function that cannot be read), and 0 means
 * success.
 */
#include "core/DisplayDevices.h"
#include "core/TextHelpers.h"
#include "platform/linux/LinuxServices.h"
#include "platform/linux/Sysfs.h"

#include <cerrno>

namespace fs = std::filesystem;

namespace
{
std::string DescribeClass(uint32_t classCode)
{
    // Bits 8 to 23 hold the class and subclass: 0x030000 gives 0x0300, a VGA compatible
    // controller, while 0x038000 matches no case and falls through to the base-class test below.
    switch ((classCode >> 8) & 0xFFFF)
    {
    case 0x0300:
        return "VGA compatible controller";
    case 0x0301:
        return "XGA controller";
    case 0x0302:
        return "3D controller";
    default:
        break;
    }
    if (((classCode >> 16) & 0xFF) == 0x03)
    {
        return "display controller";
    }
    // Outside base class 0x03, the class and subclass are given as a hex number.
    return "PCI device of class " + ToHex((classCode >> 8) & 0xFFFF, 4);
}
} // namespace

std::string DescribePciFunction(uint16_t vendorId, uint16_t deviceId, uint32_t classCode)
{
    // Only the maker's own vendor ID gets a name; any other vendor is given by its ID in hex.
    const std::string vendor =
        vendorId == kMakerVendorId ? std::string("Korvan") : "PCI vendor " + ToHex(vendorId, 4);
    return vendor + " " + DescribeClass(classCode) + " (device " + ToHex(deviceId, 4) + ")";
}

CLinuxDisplayDeviceManager::CLinuxDisplayDeviceManager(fs::path pciRoot)
    : m_pciRoot(std::move(pciRoot))
{
}

bool CLinuxDisplayDeviceManager::ListDevices(std::vector<DeviceEntry>& devices)
{
    std::vector<SysfsPciFunction> functions;
    int error = 0;
    if (!ListSysfsPciFunctions(m_pciRoot, functions, error))
    {
        return false;
    }
    // The vector is cleared only after the listing succeeded, so a failure leaves the caller's
    // vector as it was.
    devices.clear();
    for (const SysfsPciFunction& function : functions)
    {
        DeviceEntry entry;
        entry.instanceId = function.address;
        entry.description =
            DescribePciFunction(function.vendorId, function.deviceId, function.classCode);
        entry.compatibleIds = MakePciCompatibleIds(function.vendorId, function.deviceId,
                                                   function.revision, function.classCode);
        entry.location = MakePciLocationText(function.bus, function.device, function.function);
        devices.push_back(std::move(entry));
    }
    return true;
}

uint32_t CLinuxDisplayDeviceManager::GetDeviceStatus(const std::string& instanceId,
                                                     DeviceStatus& status)
{
    SysfsPciFunction function;
    if (!ReadSysfsPciFunction(m_pciRoot, instanceId, function))
    {
        return ENODEV;
    }
    // Linux keeps no trace of a driver once it is unbound: such a function
    // has no driver, whoever unbound it.
    if (function.driver)
    {
        // A bound driver is reported as loaded, started and disableable, with problem code 0.
        status = {DeviceStatus::kDriverLoaded | DeviceStatus::kStarted | DeviceStatus::kDisableable,
                  0};
    }
    else
    {
        status = {DeviceStatus::kHasProblem, DeviceStatus::kProblemNoDriver};
    }
    return 0;
}

uint32_t CLinuxDisplayDeviceManager::ChangeDeviceState(const std::string& instanceId,
                                                       EDeviceStateChange change, EDeviceStateScope)
{
    // The address names files below the PCI root: only a well-formed one is used.
    SysfsPciFunction function;
    if (!ReadSysfsPciFunction(m_pciRoot, instanceId, function))
    {
        return ENODEV;
    }
    if (change == EDeviceStateChange::Disable)
    {
        // Unbinding writes the address to the bound driver's unbind file and returns that write's
        // own result; a function without a driver gives ENODEV.
        return function.driver ? static_cast<uint32_t>(WriteSysfsText(
                                     m_pciRoot / "devices" / instanceId / "driver" / "unbind",
                                     instanceId))
                               : ENODEV;
    }
    // Only a driver's name can bind a function again (BindToDriver): enabling
    // succeeds only for a function that has its driver.
    return function.driver ? 0 : ENODEV;
}

std::optional<std::string> CLinuxDisplayDeviceManager::GetBoundDriver(const std::string& instanceId)
{
    SysfsPciFunction function;
    if (!ReadSysfsPciFunction(m_pciRoot, instanceId, function))
    {
        return std::nullopt;
    }
    return function.driver;
}

uint32_t CLinuxDisplayDeviceManager::BindToDriver(const std::string& instanceId,
                                                  const std::string& driver)
{
    // Both name files below the PCI root: a malformed address is no function
    // and a name with a slash no driver.
    SysfsPciFunction function;
    if (!ReadSysfsPciFunction(m_pciRoot, instanceId, function))
    {
        return ENODEV;
    }
    // Empty, dot, dot-dot and slashed names are refused, since each would make the bind path leave
    // the drivers directory.
    if (driver.empty() || driver == "." || driver == ".." ||
        driver.find('/') != std::string::npos)
    {
        return EINVAL;
    }
    if (function.driver)
    {
        // An existing binding is never replaced: the same driver counts as done, and any other
        // driver gives EBUSY.
        return *function.driver == driver ? 0 : EBUSY;
    }
    return static_cast<uint32_t>(
        WriteSysfsText(m_pciRoot / "drivers" / driver / "bind", instanceId));
}
