/*
 * Gives the operating system's view of a simulated machine's display devices and each maker GPU's
 * D3-cold setting. Enumerate lists every reachable PCI function plus the hidden GPUs, and through
 * StateOf gives each listed instance id an entry in m_states. Most public methods call Enumerate
 * before Find, so a device is known once it is listed. Find and StateOf call Refresh, which
 * replaces a maker display's state with what the display record holds. Changes append lines
 * through Record, and the destructor appends each maker display's end line.
 */
#include "sim/SimDisplay.h"

#include "core/DisplayDevices.h"
#include "core/TextHelpers.h"
#include "core/platform/PlatformServices.h"
#include "hw/catalogue/AdapterCatalogue.h"
#include "sim/MachineFile.h"
#include "sim/SimFiles.h"
#include "sim/SimKillPoint.h"
#include "sim/SimMachine.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <sstream>

namespace
{
// The class code given to a hidden GPU's entry, since no configuration space is read for it.
constexpr uint32_t kDisplayClass = 0x030000;

// The first catalogue record matching both ids names the device; otherwise the maker's vendor gets
// a generic adapter name and any other vendor a generic device name.
std::string DescriptionOf(uint16_t vendorId, uint16_t deviceId)
{
    for (const AdapterCatalogueRecord& record : GetAdapterCatalogueRecords())
    {
        if (record.vendorId == vendorId && record.deviceId == deviceId)
        {
            return record.name;
        }
    }
    return vendorId == kMakerVendorId ? "Korvan Display Adapter" : "PCI Device";
}

DeviceEntry MakeEntry(uint8_t bus, uint8_t device, uint8_t function, uint16_t vendorId,
                      uint16_t deviceId, uint32_t classCode, uint8_t revision)
{
    DeviceEntry entry;
    // This id is also the key of m_states and the text matched in the record's lines, so the three
    // must be built the same way.
    entry.instanceId = CSimDisplayDevices::InstanceId(bus, device, function);
    entry.description = DescriptionOf(vendorId, deviceId);
    entry.compatibleIds = MakePciCompatibleIds(vendorId, deviceId, revision, classCode);
    entry.location = MakePciLocationText(bus, device, function);
    return entry;
}
// The display record's line for a change of the device's D3 cold setting,
// which the system keeps until it restarts.
std::string D3ColdLine(const std::string& instanceId, bool allowed)
{
    // For example "d3cold 0000:01:00.0 off" when D3 cold is turned off.
    return "d3cold " + instanceId + (allowed ? " allowed" : " off");
}
} // namespace

CSimDisplayDevices::CSimDisplayDevices(std::shared_ptr<CSimMachine> machine)
    : m_machine(std::move(machine))
{
}

CSimDisplayDevices::~CSimDisplayDevices()
{
    // A record that cannot be written at the end of the process loses its
    // end lines; the process must still end normally.
    try
    {
        for (auto& [instanceId, state] : m_states)
        {
            if (state.makerDisplay)
            {
                // As the system has it now, which a run at the same time may
                // have changed since this process last looked.
                Refresh(instanceId, state);
                // Only maker displays get end lines, so a non-maker function's state never reaches
                // the record.
                Record("end " + instanceId + (state.bound ? " bound" : " unbound"));
            }
        }
    }
    catch (const std::exception&)
    {
    }
}

void CSimDisplayDevices::Record(const std::string& line) const
{
    const std::string& path = m_machine->DisplayRecordFile();
    // An empty path means the machine keeps no record, and the line is dropped.
    if (!path.empty())
    {
        WriteSimFile("display record", path, line + "\n", SimFileWrite::kAppend);
    }
}

std::string CSimDisplayDevices::InstanceId(uint8_t bus, uint8_t device, uint8_t function)
{
    char text[16];
    // Bus 1, device 0, function 0 gives "0000:01:00.0"; the segment is always 0, and the longest
    // text, "0000:ff:ff.ff", fits in the buffer.
    std::snprintf(text, sizeof text, "0000:%02x:%02x.%x", bus, device, function);
    return text;
}

CSimDisplayDevices::State& CSimDisplayDevices::StateOf(const std::string& instanceId,
                                                       bool makerDisplay)
{
    // An entry that already exists keeps its makerDisplay flag whatever the caller passes; a new
    // maker display starts bound and any other function unbound.
    auto found = m_states.find(instanceId);
    if (found == m_states.end())
    {
        State state;
        state.makerDisplay = makerDisplay;
        state.bound = makerDisplay;
        found = m_states.emplace(instanceId, state).first;
    }
    Refresh(instanceId, found->second);
    return found->second;
}

CSimDisplayDevices::State* CSimDisplayDevices::Find(const std::string& instanceId)
{
    const auto found = m_states.find(instanceId);
    if (found == m_states.end())
    {
        // Only ids that were listed or set through SetDriverBound have a state.
        return nullptr;
    }
    Refresh(instanceId, found->second);
    return &found->second;
}

// The system keeps one state for every process: a machine with a display
// record takes a maker display's state from it at each look, never from
// what this process saw earlier. Without a record the state lives here.
void CSimDisplayDevices::Refresh(const std::string& instanceId, State& state) const
{
    // A non-maker function, or any function on a machine without a record, keeps the state held in
    // m_states.
    if (m_machine->DisplayRecordFile().empty() || !state.makerDisplay)
    {
        return;
    }
    const KeptState kept = KeptStateOf(instanceId);
    // A device with no line since the last power-on starts bound with D3 cold allowed, as after a
    // boot.
    state.bound = kept.bound.value_or(true);
    state.d3ColdAllowed = kept.d3ColdAllowed.value_or(true);
}

CSimDisplayDevices::KeptState CSimDisplayDevices::KeptStateOf(const std::string& instanceId) const
{
    const std::string& path = m_machine->DisplayRecordFile();
    // Without a record the stream is empty and nothing is kept.
    std::istringstream record(path.empty() ? std::string() : ReadSimDisplayRecord(path));
    KeptState kept;
    std::string line;
    // Every line is read and the last matching one wins, so "unbind X" followed by "end X bound"
    // leaves X bound. Lines are compared whole, so lines about other devices never match.
    while (std::getline(record, line))
    {
        if (line == kSimDisplayPowerOnLine)
        {
            // A power-on forgets everything earlier, so an unbind before it no longer counts.
            kept = {};
        }
        else if (line == "unbind " + instanceId || line == "end " + instanceId + " unbound")
        {
            kept.bound = false;
        }
        else if (line == "bind " + instanceId || line == "end " + instanceId + " bound")
        {
            kept.bound = true;
        }
        else if (line == D3ColdLine(instanceId, false) || line == D3ColdLine(instanceId, true))
        {
            kept.d3ColdAllowed = line == D3ColdLine(instanceId, true);
        }
    }
    return kept;
}

std::vector<CSimDisplayDevices::Listed> CSimDisplayDevices::Enumerate()
{
    std::vector<Listed> listed;
    for (const auto& function : m_machine->Functions())
    {
        if (!m_machine->FindReachableFunction(function->Bus(), function->Device(),
                                              function->Function()))
        {
            continue;
        }
        // The vendor, device, class and revision come from the standard offsets of the
        // configuration header; the class code is the top three bytes of dword 8.
        const uint16_t vendorId = static_cast<uint16_t>(function->Stored(0, 2));
        const uint16_t deviceId = static_cast<uint16_t>(function->Stored(2, 2));
        const uint32_t classCode = function->Stored(8, 4) >> 8;
        const uint8_t revision = static_cast<uint8_t>(function->Stored(8, 1));
        Listed item;
        item.entry = MakeEntry(function->Bus(), function->Device(), function->Function(), vendorId,
                               deviceId, classCode, revision);
        item.makerDisplay = IsMakerDisplayFunction(vendorId, classCode);
        listed.push_back(std::move(item));
    }
    for (const Hidden& hidden : m_hidden)
    {
        Listed item;
        // A hidden GPU is listed with the maker's vendor, the display class and a fixed revision,
        // because the machine shows no function for it.
        item.entry = MakeEntry(hidden.bus, hidden.device, hidden.function, kMakerVendorId,
                               hidden.deviceId, kDisplayClass, 0xA1);
        item.makerDisplay = true;
        listed.push_back(std::move(item));
    }
    for (Listed& item : listed)
    {
        // Creating each state here is what lets the Find that follows succeed for every listed
        // device.
        StateOf(item.entry.instanceId, item.makerDisplay);
    }
    return listed;
}

bool CSimDisplayDevices::ListDevices(std::vector<DeviceEntry>& devices)
{
    if (m_listFails)
    {
        // The caller's vector is left untouched on this failure.
        return false;
    }
    devices.clear();
    for (Listed& item : Enumerate())
    {
        devices.push_back(std::move(item.entry));
    }
    return true;
}

uint32_t CSimDisplayDevices::GetDeviceStatus(const std::string& instanceId, DeviceStatus& status)
{
    Enumerate();
    const State* found = Find(instanceId);
    if (found == nullptr)
    {
        // A device that was never listed gets ENODEV.
        return ENODEV;
    }
    // As on Linux, a function without a bound driver has none, whoever
    // unbound it.
    if (found->bound)
    {
        status = {DeviceStatus::kDriverLoaded | DeviceStatus::kStarted | DeviceStatus::kDisableable,
                  0};
    }
    else
    {
        status = {DeviceStatus::kHasProblem, DeviceStatus::kProblemNoDriver};
    }
    return 0;
}

uint32_t CSimDisplayDevices::ChangeDeviceState(const std::string& instanceId,
                                               EDeviceStateChange change, EDeviceStateScope)
{
    Enumerate();
    State* found = Find(instanceId);
    // Disabling a device that is already unbound fails with ENODEV, and so does disabling any
    // non-maker function, which is never bound unless SetDriverBound binds it.
    if (found == nullptr || !found->bound)
    {
        return ENODEV;
    }
    if (change == EDeviceStateChange::Enable)
    {
        return 0; // bound already; an unbound one needs its driver's name
    }
    m_changes.push_back("disable " + instanceId);
    found->bound = false;
    // The unbind line is written before the kill point, so a process killed there leaves the
    // record saying unbound with no end line, and the next process finds the driver unbound.
    Record("unbind " + instanceId);
    PassSimKillPoint(SimKillPoint::AfterUnbind);
    // The callback is moved out before the entry is erased, and it runs only after the vector has
    // changed, so it may add hidden GPUs of its own. The loop stops because erasing invalidates
    // the iterator. A hidden GPU without a callback stays hidden and listed.
    for (auto hidden = m_hidden.begin(); hidden != m_hidden.end(); ++hidden)
    {
        if (InstanceId(hidden->bus, hidden->device, hidden->function) == instanceId &&
            hidden->appear)
        {
            const std::function<void()> appear = std::move(hidden->appear);
            m_hidden.erase(hidden);
            appear();
            break;
        }
    }
    return 0;
}

std::optional<std::string> CSimDisplayDevices::GetBoundDriver(const std::string& instanceId)
{
    Enumerate();
    const State* found = Find(instanceId);
    if (found == nullptr || !found->bound)
    {
        return std::nullopt;
    }
    // The only driver a bound function can have.
    return std::string(kSimDisplayDriver);
}

uint32_t CSimDisplayDevices::BindToDriver(const std::string& instanceId, const std::string& driver)
{
    Enumerate();
    State* found = Find(instanceId);
    if (found == nullptr || !found->makerDisplay)
    {
        return ENODEV;
    }
    // Any name but the simulator's driver fails, whatever the device's state.
    if (driver != kSimDisplayDriver)
    {
        return ENOENT; // no such driver: Linux has no drivers/<name>/bind
    }
    // Binding a device that is already bound writes no line and records no change.
    if (!found->bound)
    {
        m_changes.push_back("enable " + instanceId);
        found->bound = true;
        Record("bind " + instanceId);
    }
    return 0;
}

int32_t CSimDisplayDevices::EnumerateGpus(std::vector<std::string>& gpus)
{
    gpus.clear();
    for (const Listed& item : Enumerate())
    {
        // Hidden GPUs count as maker displays, so they are included.
        if (item.makerDisplay)
        {
            gpus.push_back(item.entry.instanceId);
        }
    }
    return 0;
}

int32_t CSimDisplayDevices::QueryD3Cold(const std::string& gpu, uint32_t& allowed)
{
    // This does not enumerate, so it finds only a device listed by an earlier call.
    const State* found = Find(gpu);
    if (found == nullptr)
    {
        return ENODEV;
    }
    allowed = found->d3ColdAllowed ? 1 : 0;
    return 0;
}

int32_t CSimDisplayDevices::SetD3Cold(const std::string& gpu, bool allowed)
{
    State* found = Find(gpu);
    if (found == nullptr)
    {
        return ENODEV;
    }
    // A line is written only when the setting changes and only for a maker display; other devices
    // keep the setting in memory only.
    if (found->d3ColdAllowed != allowed && found->makerDisplay)
    {
        Record(D3ColdLine(gpu, allowed));
    }
    found->d3ColdAllowed = allowed;
    return 0;
}

bool CSimDisplayDevices::IsDriverBound(const std::string& instanceId)
{
    Enumerate();
    const State* found = Find(instanceId);
    return found != nullptr && found->bound;
}

void CSimDisplayDevices::SetDriverBound(const std::string& instanceId, bool bound)
{
    Enumerate();
    // This creates a state even for an id never listed. Nothing is written to the record, so for a
    // maker display on a machine with a record the next Find replaces the value with what the
    // record holds.
    State& state = m_states[instanceId];
    // Once a device is marked as a maker display, it stays one.
    state.makerDisplay = state.makerDisplay || bound;
    state.bound = bound;
}

bool CSimDisplayDevices::IsD3ColdAllowed(const std::string& instanceId)
{
    Enumerate();
    const State* found = Find(instanceId);
    return found != nullptr && found->d3ColdAllowed;
}

void CSimDisplayDevices::AddHiddenGpu(uint8_t bus, uint8_t device, uint8_t function,
                                      uint16_t deviceId, std::function<void()> appear)
{
    m_hidden.push_back({bus, device, function, deviceId, std::move(appear)});
}

std::string ReadSimDisplayRecord(const std::string& path)
{
    const std::optional<std::vector<uint8_t>> record =
        ReadSimFile("display record", path, kSimDisplayRecordBytes, SimFileUse::kKept);
    return record ? std::string(record->begin(), record->end()) : std::string();
}

CSimDisplayDevices* GetSimDisplayDevices()
{
    // Returns null when the installed service is of another type.
    return dynamic_cast<CSimDisplayDevices*>(GetPlatformServices().displayDevices.get());
}
