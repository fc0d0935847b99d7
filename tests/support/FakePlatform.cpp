/*
 * Implements the out-of-line behaviour of the platform fakes: console reads from queues, a reboot
 * that can be made to throw, D3-cold and display-device tables looked up by address or instance
 * ID, and CFakePlatform, which makes one of each fake and installs them as the platform services.
 * Each call first records itself in a counter or list, then answers from fields the test set, so a
 * test sets fields, runs the code under test and inspects the records. Lookups scan their vector
 * in order, so with duplicate addresses or IDs only the first entry is consulted or changed. The
 * constructor, Install and the destructor all release singletons before installing services.
 */
#include "tests/support/FakePlatform.h"

#include "core/DisplayDevices.h"
#include "core/Singleton.h"

#include <stdexcept>

namespace
{
// Shared by both key reads, so keys pop from one queue whichever echo mode the caller uses; once
// the queue is empty every further read returns kConsoleEndOfInput.
int PopKey(std::deque<int>& keys)
{
    if (keys.empty())
    {
        return kConsoleEndOfInput;
    }
    const int key = keys.front();
    keys.pop_front();
    return key;
}
} // namespace

int CFakeConsoleInput::ReadKeyWithoutEcho()
{
    // Counted even when the queue is empty, so a test can see reads made past end of input.
    ++keysWithoutEcho;
    return PopKey(keys);
}

int CFakeConsoleInput::ReadKeyWithEcho()
{
    ++keysWithEcho;
    return PopKey(keys);
}

bool CFakeConsoleInput::ReadLine(std::string& line)
{
    // Counted before the empty check, like the key reads; on false the caller's line is left as it
    // was.
    ++linesRead;
    if (lines.empty())
    {
        return false;
    }
    line = lines.front();
    lines.pop_front();
    return true;
}

void CFakeSystemControl::Reboot()
{
    ++rebootCount;
    // The reboot is counted before throwing, so a failing reboot still shows in rebootCount.
    if (!rebootError.empty())
    {
        throw std::runtime_error(rebootError);
    }
}

std::string CFakeSystemControl::GetSystemErrorText(uint32_t code)
{
    // Codes with no entry give an empty string, e.g. with errorTexts = {{5, "denied"}} code 6
    // returns "".
    const auto found = errorTexts.find(code);
    return found == errorTexts.end() ? std::string() : found->second;
}

int32_t CFakeD3ColdControl::EnumerateGpus(std::vector<std::string>& out)
{
    ++enumerations;
    // A failing listing leaves out untouched and returns the status as is; a successful one
    // replaces out's contents with every GPU address in vector order.
    if (enumerateStatus != 0)
    {
        return enumerateStatus;
    }
    out.clear();
    for (const Gpu& gpu : gpus)
    {
        out.push_back(gpu.address);
    }
    return 0;
}

int32_t CFakeD3ColdControl::QueryD3Cold(const std::string& address, uint32_t& value)
{
    for (const Gpu& gpu : gpus)
    {
        if (gpu.address == address)
        {
            // The value is written even when queryStatus is non-zero, so the caller gets the
            // current setting along with the failure; an unknown address returns -1 and leaves
            // value unchanged.
            value = gpu.allowed ? 1 : 0;
            return gpu.queryStatus;
        }
    }
    return -1;
}

int32_t CFakeD3ColdControl::SetD3Cold(const std::string& address, bool value)
{
    // Recorded before the lookup, so sets to unknown addresses and failed sets also appear in
    // sets.
    sets.emplace_back(address, value);
    for (Gpu& gpu : gpus)
    {
        if (gpu.address == address)
        {
            // A failing set keeps the old setting, so a later QueryD3Cold still reports it.
            if (gpu.setStatus == 0)
            {
                gpu.allowed = value;
            }
            return gpu.setStatus;
        }
    }
    return -1;
}

bool CFakeDisplayDeviceManager::ListDevices(std::vector<DeviceEntry>& out)
{
    // With listFails set, out keeps whatever it held.
    if (listFails)
    {
        return false;
    }
    out.clear();
    for (const Device& device : devices)
    {
        out.push_back(device.entry);
    }
    return true;
}

uint32_t CFakeDisplayDeviceManager::GetDeviceStatus(const std::string& instanceId,
                                                    DeviceStatus& status)
{
    for (const Device& device : devices)
    {
        if (device.entry.instanceId == instanceId)
        {
            // The status is filled even when statusError is non-zero.
            status = device.status;
            return device.statusError;
        }
    }
    return 2; // no such device
}

uint32_t CFakeDisplayDeviceManager::ChangeDeviceState(const std::string& instanceId,
                                                      EDeviceStateChange change,
                                                      EDeviceStateScope scope)
{
    // Recorded before the lookup, so failed changes and changes to unknown devices appear in
    // changes too.
    changes.push_back({instanceId, change, scope});
    for (Device& device : devices)
    {
        if (device.entry.instanceId != instanceId)
        {
            continue;
        }
        if (device.changeError != 0)
        {
            return device.changeError;
        }
        // Disable leaves the device with problem kProblemDisabled whatever its previous status;
        // any other change restarts only a device with that problem and leaves one with another
        // problem as it was.
        if (change == EDeviceStateChange::Disable)
        {
            device.status = {DeviceStatus::kHasProblem | DeviceStatus::kDisableable,
                             DeviceStatus::kProblemDisabled};
        }
        else if (device.status.problem == DeviceStatus::kProblemDisabled)
        {
            device.status = {DeviceStatus::kDriverLoaded | DeviceStatus::kStarted |
                                 DeviceStatus::kDisableable,
                             0};
        }
        return 0;
    }
    return 2; // no such device
}

std::optional<std::string> CFakeDisplayDeviceManager::GetBoundDriver(const std::string& instanceId)
{
    for (const Device& device : devices)
    {
        // Only a started device reports its driver; a disabled one, whose status Disable sets
        // without kStarted, gives nullopt, as does an unknown ID.
        if (device.entry.instanceId == instanceId &&
            (device.status.status & DeviceStatus::kStarted) != 0)
        {
            return device.driver;
        }
    }
    return std::nullopt;
}

uint32_t CFakeDisplayDeviceManager::BindToDriver(const std::string& instanceId,
                                                 const std::string& driver)
{
    // Logged as a global enable before any failure check, so tests counting enable changes see
    // binds too, including failed ones.
    changes.push_back({instanceId, EDeviceStateChange::Enable, EDeviceStateScope::Global});
    for (Device& device : devices)
    {
        if (device.entry.instanceId != instanceId)
        {
            continue;
        }
        // changeError takes precedence over a driver mismatch.
        if (device.changeError != 0)
        {
            return device.changeError;
        }
        if (driver != device.driver)
        {
            return 2; // no such driver
        }
        // Unlike an enable through ChangeDeviceState, a bind restarts the device whatever problem
        // it had.
        device.status = {DeviceStatus::kDriverLoaded | DeviceStatus::kStarted |
                             DeviceStatus::kDisableable,
                         0};
        return 0;
    }
    return 2; // no such device
}

CFakeDisplayDeviceManager::Device& CFakeDisplayDeviceManager::AddPciDevice(
    const std::string& instanceId, uint16_t vendorId, uint16_t deviceId, uint32_t classCode,
    uint32_t bus, uint32_t device, uint32_t function, const std::string& description)
{
    Device added;
    added.entry.instanceId = instanceId;
    added.entry.description = description;
    added.entry.compatibleIds = MakePciCompatibleIds(vendorId, deviceId, 0xA1, classCode);
    added.entry.location = MakePciLocationText(bus, device, function);
    devices.push_back(std::move(added));
    // The reference points into devices and a later push_back can invalidate it, so finish editing
    // one device before adding the next.
    return devices.back();
}

CFakePlatform::CFakePlatform()
    : clock(new CFakeClock), console(new CFakeConsoleInput), breaks(new CFakeBreakHandling),
      power(new CFakePowerSource), system(new CFakeSystemControl),
      devices(new CFakeDisplayDeviceManager), d3Cold(new CFakeD3ColdControl),
      tones(new CFakeToneOutput)
{
    // Released before installing, so singletons made earlier do not keep working over services
    // installed before this object.
    ReleaseSingletons();
    Install(Services());
}

CFakePlatform::~CFakePlatform()
{
    ReleaseSingletons();
    // Installs an empty PlatformServices so nothing reaches these fakes once this object is gone.
    InstallPlatformServices(PlatformServices{});
}

void CFakePlatform::Install(const PlatformServices& services)
{
    ReleaseSingletons();
    InstallPlatformServices(services);
}

PlatformServices CFakePlatform::Services() const
{
    // Each field shares the fake with this object, so what a test sets through platform.console
    // and the others is what the installed services see.
    PlatformServices services;
    services.clock = clock;
    services.consoleInput = console;
    services.breakHandling = breaks;
    services.powerSource = power;
    services.systemControl = system;
    services.displayDevices = devices;
    services.d3Cold = d3Cold;
    services.toneOutput = tones;
    return services;
}
