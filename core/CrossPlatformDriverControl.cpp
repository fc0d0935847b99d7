// Display-driver control of the operating-system layer: the adapter and flash
// context, disabling the maker's display devices around a flash (the active
// adapter's own device last) with their D3-cold capability turned off, each
// device's driver noted in the state folder before it is unbound, enabling
// again exactly the devices this layer disabled, and binding again the
// drivers that runs which ended first left unbound, at the run's start and
// again at its end.

#include "core/CommandLine.h"
#include "core/Console.h"
#include "core/CrossPlatformImpl.h"
#include "core/D3Cold.h"
#include "core/DeviceKindTraits.h"
#include "core/DisplayNotes.h"
#include "core/Exceptions.h"
#include "core/TextHelpers.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace
{
bool ContainsId(const DeviceEntry& device, const std::string& idText)
{
    if (!device.compatibleIds)
    {
        return false;
    }
    for (const std::string& id : *device.compatibleIds)
    {
        if (id.find(idText) != std::string::npos)
        {
            return true;
        }
    }
    return false;
}

bool IsMakerDisplayEntry(const DeviceEntry& device)
{
    return device.compatibleIds && HasMakerDisplayClassId(*device.compatibleIds) &&
           device.location.has_value();
}

// Runs one step of the display-driver restore. The restore is what callers
// rely on just before they report an error, so a failing step is logged and
// the steps after it still run. Only the failure reaches the console: the
// lines after it stay at the level they were written at.
template <class Step> void RunRestoreStep(CLog& log, Step step)
{
    try
    {
        step();
    }
    catch (const std::exception& error)
    {
        const int level = log.GetLevel();
        log << LogLevel(LogTier::Console) << error.what() << LogEndl;
        log.SetLevel(static_cast<LogTier>(level));
    }
}

// What comes of a note that stays once its driver is bound again (or its
// function is gone).
constexpr const char* kNoteLeftOutcome = "The next run finds nothing to bind and removes it.";

// The warning of a state entry a run cannot remove once what it stands for
// is given back (`failure`, the removal's error), with what comes of it and,
// when the folder cannot be written, what to do.
std::string EntryLeftText(const std::string& failure, const std::filesystem::path& entry,
                          const std::string& outcome)
{
    std::string text = failure + ". " + outcome;
    const std::filesystem::path folder = entry.parent_path();
    if (const std::string fault = StateFolderWriteFault(folder); !fault.empty())
    {
        text += " The state folder " + ShownName(folder.string()) + " " + fault + ".";
    }
    return text;
}

// Removes this run's note of a driver that is bound again; one that stays
// is said on the console: the next run finds the driver bound and removes
// it.
void RemoveOwnNote(CHeldDisplayNote& note)
{
    try
    {
        note.Remove();
    }
    catch (const std::exception& error)
    {
        std::ostringstream message;
        message << "WARNING: " << EntryLeftText(error.what(), note.Path(), kNoteLeftOutcome);
        LogMessage(message, LogTier::Console, true);
    }
}

// What the state folder's refusal means for the device: no unbind without
// what must outlive the run written down first.
void ReportLeftBound(std::string reason, const std::string& instanceId)
{
    if (reason.ends_with('.'))
    {
        reason.pop_back();
    }
    std::ostringstream message;
    message << "WARNING: " << reason << ". The display driver of " << instanceId
            << " is left bound.";
    LogMessage(message, LogTier::Console, true);
}

void ReportNotReenabled(const std::string& instanceId)
{
    std::ostringstream message;
    message << "Failed to re-enable display device " << instanceId
            << "; enable it again or restart the machine.";
    LogMessage(message, LogTier::Console, true);
}
} // namespace

void CCrossPlatformImpl::SetActiveAdapter(CRefPtr<IAdapterContext> adapter)
{
    m_activeAdapter = std::move(adapter);
}

CRefPtr<IAdapterContext> CCrossPlatformImpl::GetActiveAdapter()
{
    return m_activeAdapter;
}

void CCrossPlatformImpl::SetPrimaryAdapter(CRefPtr<IAdapterContext> adapter)
{
    m_primaryAdapter = std::move(adapter);
}

CRefPtr<IAdapterContext> CCrossPlatformImpl::GetPrimaryAdapter()
{
    return m_primaryAdapter;
}

void CCrossPlatformImpl::SetAdapterCount(int32_t count)
{
    m_adapterCount = count;
}

bool CCrossPlatformImpl::IsActiveAdapterManaged()
{
    return m_activeAdapter && TraitsOfDeviceKind(m_activeAdapter->GetDeviceKind()).driverManaged;
}

int32_t CCrossPlatformImpl::GetActiveAdapterBus()
{
    if (!m_activeAdapter)
    {
        throw std::runtime_error("Error: Display adapter was not initialized.");
    }
    return m_activeAdapter->GetBusNumber();
}

int32_t CCrossPlatformImpl::GetActiveAdapterDevice()
{
    if (!m_activeAdapter)
    {
        throw std::runtime_error("Error: Display adapter was not initialized.");
    }
    return m_activeAdapter->GetDeviceNumber();
}

void CCrossPlatformImpl::SetFlashContext(CRefPtr<IReferenceCount> loader,
                                         CRefPtr<IReferenceCount> eeprom,
                                         CRefPtr<IReferenceCount> eepromDatabase)
{
    m_flashLoader = std::move(loader);
    m_flashEeprom = std::move(eeprom);
    m_flashEepromDatabase = std::move(eepromDatabase);
}

void CCrossPlatformImpl::ReleaseFlashContext()
{
    ReleaseFlashLoader();
    m_flashEeprom = nullptr;
    m_flashEepromDatabase = nullptr;
}

IReferenceCount* CCrossPlatformImpl::GetFlashLoader()
{
    return m_flashLoader ? m_flashLoader.get() : m_releasingLoader;
}

void CCrossPlatformImpl::ReleaseFlashLoader()
{
    // The loader is released, not destroyed: whoever else holds it keeps it.
    // When this was the last reference, its clean-up asks whether it is still
    // the registered loader before it closes the microcontroller's session, so
    // it stays registered until the release returns.
    m_releasingLoader = m_flashLoader.get();
    m_flashLoader = nullptr;
    m_releasingLoader = nullptr;
}

CRefPtr<IReferenceCount> CCrossPlatformImpl::GetFlashEEPROM()
{
    return m_flashEeprom;
}

CRefPtr<IReferenceCount> CCrossPlatformImpl::GetFlashEEPROMDatabase()
{
    return m_flashEepromDatabase;
}

void CCrossPlatformImpl::SetDisplayDriverHook(CRefPtr<IDisplayDriverHook> hook)
{
    m_hook = std::move(hook);
}

bool CCrossPlatformImpl::IsDisplayDriverDisabled()
{
    return HasUnbound(UnbindStep::Toggle);
}

bool CCrossPlatformImpl::HasUnbound(UnbindStep step) const
{
    return std::any_of(m_unbound.begin(), m_unbound.end(),
                       [step](const auto& unbound) { return unbound.second.step == step; });
}

std::set<std::string> CCrossPlatformImpl::UnboundFunctions() const
{
    std::set<std::string> functions;
    for (const auto& [instanceId, unbound] : m_unbound)
    {
        functions.insert(instanceId);
    }
    return functions;
}

std::set<std::string> CCrossPlatformImpl::OwnNotePaths() const
{
    std::set<std::string> paths;
    for (const auto& [instanceId, unbound] : m_unbound)
    {
        if (unbound.note)
        {
            paths.insert(unbound.note->Path().string());
        }
    }
    return paths;
}

bool CCrossPlatformImpl::IsPrimaryAdapterReady()
{
    if (!m_primaryAdapter)
    {
        throw std::runtime_error("Error: Primary display adapter was not initialized.");
    }
    return m_primaryAdapter->IsDisplayAttached();
}

void CCrossPlatformImpl::WaitForD3ColdChange()
{
    DelayMicroseconds(kD3ColdRetryMicroseconds);
}

std::optional<std::set<std::string>> CCrossPlatformImpl::NoteD3ColdOff(
    const std::string& folder, const std::set<std::string>& gpus, std::string& failure)
{
    // A platform without a state folder (a machine built in a test) keeps
    // no entries: nothing outlives its process there.
    if (folder.empty())
    {
        return gpus;
    }
    try
    {
        if (!m_d3ColdEntry)
        {
            m_d3ColdEntry = std::make_unique<CRunD3ColdEntry>(folder, gpus);
        }
        else
        {
            std::set<std::string> named = m_d3ColdEntry->Functions();
            named.insert(gpus.begin(), gpus.end());
            m_d3ColdEntry->Keep(named);
        }
        return m_d3ColdEntry->Functions();
    }
    catch (const std::exception& error)
    {
        failure = error.what();
        return std::nullopt;
    }
}

bool CCrossPlatformImpl::DisableD3Cold(const std::string& instanceId, CLog& log)
{
    if (!m_d3ColdOff.empty())
    {
        return true;
    }
    log << "Disable D3 cold capability before unloading driver..." << LogEndl;
    std::string folder;
    std::string failure;
    try
    {
        folder = GetStateDirectory();
    }
    catch (const std::exception& error)
    {
        failure = error.what();
    }
    const CD3ColdChangeLock change(folder, [this] { WaitForD3ColdChange(); });
    const std::set<std::string> gpus = ListD3ColdGpus(m_services.d3Cold.get());
    const std::optional<std::set<std::string>> named =
        failure.empty() ? NoteD3ColdOff(folder, gpus, failure) : std::nullopt;
    if (!named)
    {
        ReportLeftBound(failure, instanceId);
        return false;
    }
    std::set<std::string> taken;
    SetD3ColdCapability(m_services.d3Cold.get(), true, &log, {&gpus, &taken, &m_d3ColdOwnChange});
    // The run now answers for the functions it turned off, and for those an
    // ended run's entry it took over named.
    m_d3ColdOff = taken;
    for (const std::string& function : *named)
    {
        if (!gpus.contains(function))
        {
            m_d3ColdOff.insert(function);
        }
    }
    if (m_d3ColdEntry)
    {
        RunRestoreStep(log, [&] { m_d3ColdEntry->Keep(m_d3ColdOff); });
    }
    SayOwnChangeUnderStuckEntries(folder);
    return true;
}

void CCrossPlatformImpl::SayOwnChangeUnderStuckEntries(const std::string& folder)
{
    if (folder.empty() || m_d3ColdOwnChange.empty())
    {
        return;
    }
    std::vector<UnopenableD3ColdLock> stuck;
    try
    {
        stuck = TakeEndedRunsD3ColdEntries(folder, m_d3ColdEntry ? m_d3ColdEntry->Path() : "")
                    .unopenable;
    }
    catch (const std::exception&)
    {
        return; // the entry was written just now: the folder was usable
    }
    for (const UnopenableD3ColdLock& entry : stuck)
    {
        std::set<std::string> changed;
        for (const std::string& function : entry.functions)
        {
            if (m_d3ColdOwnChange.contains(function))
            {
                changed.insert(function);
            }
        }
        if (changed.empty())
        {
            continue;
        }
        std::ostringstream message;
        message << "NOTE: This run turns D3 cold off on " << FunctionList(changed)
                << ", which the D3 cold entry " << ShownName(entry.path)
                << " names (its lock cannot be opened); it allows D3 cold there again when it "
                   "ends.";
        LogMessage(message, LogTier::Console, true);
    }
}

std::set<std::string> CCrossPlatformImpl::D3ColdHeldOff(const std::string& folder)
{
    std::set<std::string> held = UnboundFunctions();
    if (folder.empty())
    {
        return held;
    }
    // Throws io_error when the folder cannot be trusted any more: then no
    // run's holds can be known, and D3 cold is left as it is.
    const DisplayNotesFound notes = TakeEndedRunsNotes(folder, OwnNotePaths());
    held.insert(notes.liveRunFunctions.begin(), notes.liveRunFunctions.end());
    for (const UnopenableNoteLock& stuck : notes.unopenable)
    {
        held.insert(stuck.function);
    }
    const D3ColdEntriesFound entries =
        TakeEndedRunsD3ColdEntries(folder, m_d3ColdEntry ? m_d3ColdEntry->Path() : "");
    held.insert(entries.liveRunFunctions.begin(), entries.liveRunFunctions.end());
    // An entry whose lock cannot be opened may be a live run's: D3 cold
    // stays as it was before this run on what it names.
    for (const std::string& function : FunctionsOf(entries.unopenable))
    {
        if (!m_d3ColdOwnChange.contains(function))
        {
            held.insert(function);
        }
    }
    return held;
}

void CCrossPlatformImpl::RestoreD3Cold(CLog& log)
{
    if (m_d3ColdOff.empty())
    {
        if (m_d3ColdEntry)
        {
            RunRestoreStep(log, [&] { m_d3ColdEntry->Keep({}); });
        }
        return;
    }
    std::string folder;
    std::set<std::string> heldOff;
    std::optional<CD3ColdChangeLock> change;
    try
    {
        folder = GetStateDirectory();
        change.emplace(folder, [this] { WaitForD3ColdChange(); });
        heldOff = D3ColdHeldOff(folder);
    }
    catch (const std::exception& error)
    {
        log << error.what() << LogEndl;
        return;
    }
    std::set<std::string> allowed;
    for (const std::string& function : m_d3ColdOff)
    {
        if (!heldOff.contains(function))
        {
            allowed.insert(function);
        }
    }
    if (!allowed.empty() && !AllowD3Cold(allowed, log))
    {
        return;
    }
    // A function another live run holds is that run's to allow when it
    // ends; one this run still has unbound stays in its entry, for the run
    // that binds its driver again.
    std::set<std::string> left;
    const std::set<std::string> unbound = UnboundFunctions();
    for (const std::string& function : m_d3ColdOff)
    {
        if (unbound.contains(function))
        {
            left.insert(function);
        }
    }
    m_d3ColdOff = left;
    std::erase_if(m_d3ColdOwnChange,
                  [&](const std::string& function) { return !left.contains(function); });
    if (m_d3ColdEntry)
    {
        RunRestoreStep(log, [&] { m_d3ColdEntry->Keep(left); });
    }
}

bool CCrossPlatformImpl::AllowD3Cold(const std::set<std::string>& functions, CLog& log)
{
    log << "Restore D3 cold capability after KR driver restoration..." << LogEndl;
    for (int attempt = 0; attempt < kD3ColdRestoreAttempts; ++attempt)
    {
        const int32_t result =
            SetD3ColdCapability(m_services.d3Cold.get(), false, &log, {&functions, nullptr});
        if (result == kD3ColdSet)
        {
            log << "Restore D3 cold capability after "
                << FormatNumber(static_cast<uint32_t>(attempt + 1), 2) << " try." << LogEndl;
            return true;
        }
        if (result != kD3ColdNoEnumeration)
        {
            log << "KR driver doesn't support the function to set D3 cold capability." << LogEndl;
            return false;
        }
        DelayMicroseconds(kD3ColdRetryMicroseconds);
        log << "#" << FormatNumber(static_cast<uint32_t>(attempt), 2)
            << ": Retry to restore D3 cold capability..." << LogEndl;
    }
    return false;
}

bool CCrossPlatformImpl::ShowMonitorWarningIfDue(CConsole& console)
{
    if (IsOptionSet("auto") || m_adapterCount <= 1 || IsDisplayDriverDisabled() ||
        IsPrimaryAdapterReady())
    {
        return true;
    }
    console.Print("\n  Warning: Primary display adapter must plug-in a monitor to avoid black\n");
    console.Print("\t   screen when disabling Korvn display driver.\n");
    console.Print("\n");
    return console.AskYesOrAbort(ConsolePrompt::kContinueWithoutMonitor);
}

bool CCrossPlatformImpl::DisableIfStarted(const DeviceEntry& device, UnbindStep step,
                                          uint32_t waitMicroseconds, CLog& log)
{
    DeviceStatus status;
    const uint32_t error = m_services.displayDevices->GetDeviceStatus(device.instanceId, status);
    if (error != 0)
    {
        log << "CM_Get_DevNode_Status(), Error code = " << error << LogEndl;
        return false;
    }
    const bool hasProblem = (status.status & DeviceStatus::kHasProblem) != 0;
    if (hasProblem && status.problem != DeviceStatus::kProblemDisabled && status.problem != 67)
    {
        log << "Disabling driver: Device Driver Status code = " << status.problem << LogEndl;
        return false;
    }
    const uint32_t running =
        DeviceStatus::kStarted | DeviceStatus::kDriverLoaded | DeviceStatus::kDisableable;
    if ((status.status & running) != running || !IsMakerDisplayDevice(device, m_adapterCount))
    {
        return false;
    }
    if (IsWow64())
    {
        throw std::runtime_error(" The flasher cannot automatic disable the KR driver on Windows "
                                 "x64,\n\tplease use the flasher 64-bit version instead.\n");
    }
    if (!DisableD3Cold(device.instanceId, log) ||
        !NoteBeforeUnbinding(device.instanceId, step, log))
    {
        return false;
    }
    if (!DisableDisplayDevice(*m_services.displayDevices, device.instanceId, &log))
    {
        ForgetUnbound(device.instanceId);
        return false;
    }
    DelayMicroseconds(waitMicroseconds);
    return true;
}

bool CCrossPlatformImpl::NoteBeforeUnbinding(const std::string& instanceId, UnbindStep step,
                                             CLog& log)
{
    if (m_unbound.contains(instanceId))
    {
        return true; // noted when this run unbound it before
    }
    const std::optional<std::string> driver =
        m_services.displayDevices->GetBoundDriver(instanceId);
    if (!driver)
    {
        log << "Disabling driver: no driver is bound to " << instanceId << LogEndl;
        return false;
    }
    UnboundDriver unbound{*driver, nullptr, step};
    try
    {
        // A platform without a state folder (a machine built in a test)
        // keeps no notes: nothing outlives its process there.
        const std::string folder = GetStateDirectory();
        if (!folder.empty())
        {
            unbound.note = std::make_unique<CHeldDisplayNote>(
                folder, DisplayDriverNote{instanceId, *driver});
        }
    }
    catch (const std::exception& error)
    {
        ReportLeftBound(error.what(), instanceId);
        return false;
    }
    m_unbound.emplace(instanceId, std::move(unbound));
    return true;
}

bool CCrossPlatformImpl::BindNotedDriver(const std::string& instanceId, CLog& log)
{
    const auto found = m_unbound.find(instanceId);
    return found != m_unbound.end() &&
           BindDisplayDevice(*m_services.displayDevices, instanceId, found->second.driver, &log);
}

void CCrossPlatformImpl::ForgetUnbound(const std::string& instanceId)
{
    const auto found = m_unbound.find(instanceId);
    if (found == m_unbound.end())
    {
        return;
    }
    if (found->second.note)
    {
        // A note that stays only makes the next run find the driver bound
        // and remove it.
        RemoveOwnNote(*found->second.note);
    }
    m_unbound.erase(found);
}

bool CCrossPlatformImpl::DisableDevices(CLog& log)
{
    std::vector<DeviceEntry> devices;
    if (!m_services.displayDevices || !m_services.displayDevices->ListDevices(devices))
    {
        return false;
    }
    // The active adapter's own device goes last, after every other one.
    std::vector<const DeviceEntry*> order;
    const DeviceEntry* active = nullptr;
    for (const DeviceEntry& device : devices)
    {
        if (!IsMakerDisplayEntry(device))
        {
            continue;
        }
        if (!active &&
            MatchesAdapterLocation(
                *device.location,
                [this] { return std::make_pair(GetActiveAdapterBus(), GetActiveAdapterDevice()); },
                &log))
        {
            active = &device;
            continue;
        }
        order.push_back(&device);
    }
    if (active)
    {
        order.push_back(active);
    }
    for (const DeviceEntry* device : order)
    {
        DisableIfStarted(*device, UnbindStep::Toggle, kToggleWaitMicroseconds, log);
    }
    return true;
}

bool CCrossPlatformImpl::EnableRemembered(UnbindStep step, uint32_t waitMicroseconds, CLog& log)
{
    std::set<std::string> disabled;
    for (const auto& [instanceId, unbound] : m_unbound)
    {
        if (unbound.step == step)
        {
            disabled.insert(instanceId);
        }
    }
    std::vector<DeviceEntry> devices;
    if (!m_services.displayDevices || !m_services.displayDevices->ListDevices(devices))
    {
        for (const std::string& instanceId : disabled)
        {
            ReportNotReenabled(instanceId);
        }
        return false;
    }
    std::set<std::string> stillDisabled = disabled;
    for (const DeviceEntry& device : devices)
    {
        if (disabled.count(device.instanceId) == 0)
        {
            continue;
        }
        DeviceStatus status;
        const uint32_t error =
            m_services.displayDevices->GetDeviceStatus(device.instanceId, status);
        if (error != 0)
        {
            log << "CM_Get_DevNode_Status(), Error code = " << error << LogEndl;
            continue;
        }
        if (m_services.displayDevices->GetBoundDriver(device.instanceId))
        {
            ForgetUnbound(device.instanceId); // bound by someone else meanwhile
            stillDisabled.erase(device.instanceId);
            continue;
        }
        DelayMicroseconds(waitMicroseconds);
        if (BindNotedDriver(device.instanceId, log))
        {
            ForgetUnbound(device.instanceId);
            stillDisabled.erase(device.instanceId);
        }
    }
    // A remembered device the list no longer shows cannot be enabled either.
    for (const std::string& instanceId : stillDisabled)
    {
        ReportNotReenabled(instanceId);
    }
    return true;
}

bool CCrossPlatformImpl::EnableDevices(CLog& log)
{
    if (!EnableRemembered(UnbindStep::Toggle, kToggleWaitMicroseconds, log))
    {
        return false;
    }
    if (!IsDisplayDriverDisabled())
    {
        SetFlashContext(nullptr, nullptr, nullptr);
    }
    RestoreD3Cold(log);
    return true;
}

bool CCrossPlatformImpl::ToggleDisplayDriver(CConsole& console, CLog* log)
{
    CLogOrDiscard logOrDiscard(log);
    CLog& out = *logOrDiscard;
    out.SetLevel(LogTier::Detail);
    out << LogEndl;
    if (IsDisplayDriverDisabled())
    {
        return EnableDevices(out);
    }
    if (!ShowMonitorWarningIfDue(console))
    {
        throw user_abort_error("User aborted");
    }
    return DisableDevices(out);
}

void CCrossPlatformImpl::RestoreDisplayDriver(CLog* log)
{
    // The pre-OS start reads the adapter's firmware, and a read that fails
    // asks for the restore before it raises its error. That restore is this
    // one: starting it again would start the pre-OS application again, and
    // with it the same failing read, without end.
    if (m_restoring)
    {
        return;
    }
    struct RestoringScope
    {
        bool& restoring;
        explicit RestoringScope(bool& flag) : restoring(flag) { restoring = true; }
        ~RestoringScope() { restoring = false; }
    } restoring(m_restoring);
    CLogOrDiscard logOrDiscard(log);
    CLog& out = *logOrDiscard;
    if (IsActiveAdapterManaged())
    {
        if (m_hook)
        {
            // The display comes back even when the firmware's application
            // cannot be started.
            RunRestoreStep(out,
                           [&] {
                               m_hook->LoadPreOSApp(m_activeAdapter, m_flashEeprom,
                                                    m_flashEepromDatabase, log);
                           });
        }
        ReleaseFlashLoader();
        SetActiveAdapter(nullptr);
    }
    // What this layer unbound is bound again also when no adapter is active
    // any more: a run that probes several adapters keeps the driver unbound
    // from the first to the last and lets go of each adapter after its
    // probe, and the screen must not stay dark for that.
    if (IsDisplayDriverDisabled() && !IsOptionSet("offswdriver"))
    {
        out.SetLevel(LogTier::Detail);
        out << LogEndl << "Restore the KR driver state automatically, and a reboot is required."
            << LogEndl;
        RunRestoreStep(out,
                       [&]
                       {
                           // The driver is disabled here, so this enables it
                           // again and asks nothing.
                           out << LogEndl;
                           EnableDevices(out);
                           if (m_hook)
                           {
                               m_hook->ResetDriverState();
                           }
                       });
    }
    RunRestoreStep(out, [&] { EnableDeviceDriver(&out); });
    // D3 cold was turned off before the first device was disabled, also when
    // that device then refused; it goes back on where nothing this layer
    // disabled is left disabled and no other live run holds it.
    RunRestoreStep(out, [&] { RestoreD3Cold(out); });
}

std::vector<DisplayGiveBack> CCrossPlatformImpl::GiveBackEndedRunsDisplayDrivers(CLog* log)
{
    CLogOrDiscard logOrDiscard(log);
    CLog& out = *logOrDiscard;
    out.SetLevel(LogTier::Detail);
    std::vector<DisplayGiveBack> done;
    m_givesBackEndedRuns = true;
    if (!m_services.displayDevices)
    {
        return done;
    }
    try
    {
        const std::string folder = GetStateDirectory();
        if (folder.empty())
        {
            return done;
        }
        const DisplayNotesFound found = TakeEndedRunsNotes(folder, OwnNotePaths());
        std::set<std::string> givenBack;
        for (const EndedRunNote& ended : found.ended)
        {
            if (ended.note && GiveBackNotedDriver(ended, done, out))
            {
                givenBack.insert(ended.note->function);
            }
        }
        WarnOfStuckNotes(found, done, out);
        AllowEndedRunsD3Cold(folder, givenBack, found, done, out);
    }
    catch (const std::exception& error)
    {
        // The state folder cannot be used: no note can be read, and the run
        // goes on as it would without one.
        out << error.what() << LogEndl;
    }
    std::erase_if(done, [this](const DisplayGiveBack& given)
                  { return !given.bound && !m_warningsGiven.insert(given.text).second; });
    return done;
}

std::vector<DisplayGiveBack> CCrossPlatformImpl::EndRunDisplay(CLog* log)
{
    RestoreDisplayDriver(log);
    // After the run's own restore: a function this run still had unbound,
    // or had D3 cold off on, would otherwise be held off as the run's own.
    if (!m_givesBackEndedRuns)
    {
        return {};
    }
    return GiveBackEndedRunsDisplayDrivers(log);
}

namespace
{
// The state folder is the program's own: the run that next unbinds the
// function's driver writes its note over whatever has the note's name
// (renamed over it, never written through it), and removes it at its end.
// Only a folder there cannot be replaced.
std::string WhatBecomesOfARefusedNote(const std::string& path, const std::string& function)
{
    std::error_code error;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path, error)))
    {
        return "no run can unbind the driver of " +
               (function.empty() ? std::string("its function") : function) +
               " while a folder has the note's name.";
    }
    return "whichever run next unbinds the driver of " +
           (function.empty() ? std::string("its function") : function) +
           ", this one included, writes its own note in its place and removes it when it ends.";
}

// "0000:01:00.0 (driver korvan)", or what is known of it.
std::string NotedFunction(const std::string& function, const std::optional<DisplayDriverNote>& note)
{
    if (function.empty())
    {
        return "no function";
    }
    return function + (note ? " (driver " + note->driver + ")" : " (its driver not known)");
}
} // namespace

void CCrossPlatformImpl::WarnOfStuckNotes(const DisplayNotesFound& found,
                                          std::vector<DisplayGiveBack>& done, CLog& log)
{
    IDisplayDeviceManager& manager = *m_services.displayDevices;
    for (const EndedRunNote& ended : found.ended)
    {
        if (ended.note)
        {
            continue;
        }
        const std::string function = FunctionOfDisplayNote(ended.path);
        std::string state = "Remove the note, as root.";
        DeviceStatus status;
        if (!function.empty() && manager.GetDeviceStatus(function, status) == 0)
        {
            const std::optional<std::string> driver = manager.GetBoundDriver(function);
            state = driver ? function + " has its driver " + *driver +
                                 " bound: remove the note, as root."
                           : function + " has no driver bound: bind its display driver again, "
                                        "as root, or restart the machine, then remove the note.";
        }
        done.push_back({false, "The display note " + ShownName(ended.path) + " cannot be used (" +
                                   ended.refusal + "), so no driver is bound from it; " +
                                   WhatBecomesOfARefusedNote(ended.path, function) + " " + state});
        log << "WARNING: " << done.back().text << LogEndl;
    }
    for (const UnopenableNoteLock& stuck : found.unopenable)
    {
        const std::string step = stuck.remedy + "; the next run then binds the driver again.";
        done.push_back({false, "The display note " + ShownName(stuck.path) + " names " +
                                   NotedFunction(stuck.function, stuck.note) +
                                   ", but its lock cannot be opened (" +
                                   GetSystemErrorText(static_cast<uint32_t>(stuck.error)) +
                                   "), so no run can tell whether the run that wrote it has "
                                   "ended: its driver is not bound again. " +
                                   step});
        log << "WARNING: " << done.back().text << LogEndl;
    }
}

void CCrossPlatformImpl::AllowEndedRunsD3Cold(const std::string& folder,
                                              const std::set<std::string>& givenBack,
                                              const DisplayNotesFound& notes,
                                              std::vector<DisplayGiveBack>& done, CLog& log)
{
    const CD3ColdChangeLock change(folder, [this] { WaitForD3ColdChange(); });
    const D3ColdEntriesFound entries =
        TakeEndedRunsD3ColdEntries(folder, m_d3ColdEntry ? m_d3ColdEntry->Path() : "");
    // A run turns D3 cold off before it unbinds and allows it again after
    // its binds; the system keeps the setting until it restarts, so an ended
    // run's functions are allowed again here: those its entry names, and
    // those whose drivers its notes gave back (a run of an earlier version
    // kept no entry).
    std::set<std::string> ended = givenBack;
    for (const EndedRunD3Cold& entry : entries.ended)
    {
        ended.insert(entry.functions.begin(), entry.functions.end());
    }
    const std::set<std::string> heldOff = HeldOffFunctions(givenBack, notes, entries, done, log);
    std::set<std::string> allowed;
    for (const std::string& function : ended)
    {
        if (!heldOff.contains(function))
        {
            allowed.insert(function);
        }
    }
    if (!allowed.empty())
    {
        log << "Restore D3 cold capability an earlier run left disabled..." << LogEndl;
        RunRestoreStep(
            log, [&] { SetD3ColdCapability(m_services.d3Cold.get(), false, &log, {&allowed}); });
    }
    RemoveEndedRunsEntries(entries, done, log);
}

std::set<std::string> CCrossPlatformImpl::HeldOffFunctions(const std::set<std::string>& givenBack,
                                                           const DisplayNotesFound& notes,
                                                           const D3ColdEntriesFound& entries,
                                                           std::vector<DisplayGiveBack>& done,
                                                           CLog& log)
{
    // While a live run holds a function its adapter must not power down:
    // that run allows D3 cold itself when it ends. A note kept for the next
    // run (its bind failed, or its lock cannot be opened) holds its function
    // too, until that run binds the driver again.
    std::set<std::string> heldOff = UnboundFunctions();
    heldOff.insert(m_d3ColdOff.begin(), m_d3ColdOff.end());
    heldOff.insert(notes.liveRunFunctions.begin(), notes.liveRunFunctions.end());
    heldOff.insert(entries.liveRunFunctions.begin(), entries.liveRunFunctions.end());
    for (const UnopenableNoteLock& stuck : notes.unopenable)
    {
        heldOff.insert(stuck.function);
    }
    // An entry whose lock cannot be opened may be a live run's: it is left
    // as it is, its functions held, and said.
    const std::set<std::string> stuckFunctions = FunctionsOf(entries.unopenable);
    heldOff.insert(stuckFunctions.begin(), stuckFunctions.end());
    for (const UnopenableD3ColdLock& stuck : entries.unopenable)
    {
        if (!stuck.functions.empty())
        {
            done.push_back({false, UnopenableD3ColdText(stuck)});
            log << "WARNING: " << done.back().text << LogEndl;
        }
    }
    for (const EndedRunNote& kept : notes.ended)
    {
        if (kept.note && !givenBack.contains(kept.note->function))
        {
            heldOff.insert(kept.note->function);
        }
    }
    return heldOff;
}

void CCrossPlatformImpl::RemoveEndedRunsEntries(const D3ColdEntriesFound& entries,
                                                std::vector<DisplayGiveBack>& done, CLog& log)
{
    for (const EndedRunD3Cold& entry : entries.ended)
    {
        if (entry.refusal.empty())
        {
            if (const int error = entry.entry->Remove(); error != 0)
            {
                done.push_back(
                    {false, EntryLeftText("Cannot remove the D3 cold entry " +
                                              ShownName(entry.entry->Path().string()) + ": " +
                                              StateErrorText(error),
                                          entry.entry->Path(),
                                          "An earlier run left it; the next run tries again.")});
                log << "WARNING: " << done.back().text << LogEndl;
            }
        }
        else
        {
            log << "The D3 cold entry " << ShownName(entry.entry->Path().string())
                << " is left as it is: " << entry.refusal << "." << LogEndl;
        }
    }
}

bool CCrossPlatformImpl::GiveBackNotedDriver(const EndedRunNote& ended,
                                             std::vector<DisplayGiveBack>& done, CLog& log)
{
    IDisplayDeviceManager& manager = *m_services.displayDevices;
    const DisplayDriverNote& note = *ended.note;
    DeviceStatus status;
    // A function that is gone or has a driver bound has nothing to give back.
    if (manager.GetDeviceStatus(note.function, status) == 0 && !manager.GetBoundDriver(note.function))
    {
        if (const uint32_t error = manager.BindToDriver(note.function, note.driver); error != 0)
        {
            done.push_back({false, "An earlier run ended with the display driver of " +
                                       note.function + " unbound, and it cannot be bound to " +
                                       note.driver + " again (" + GetSystemErrorText(error) +
                                       "); the next run tries again."});
            log << "WARNING: " << done.back().text << LogEndl;
            return false;
        }
        done.push_back({true, "An earlier run ended with the display driver of " + note.function +
                                  " unbound; it is bound to " + note.driver + " again."});
        log << "NOTE: " << done.back().text << LogEndl;
    }
    try
    {
        ended.Remove();
    }
    catch (const std::exception& error)
    {
        done.push_back({false, EntryLeftText(error.what(), ended.path, kNoteLeftOutcome)});
        log << "WARNING: " << done.back().text << LogEndl;
    }
    return true;
}

bool CCrossPlatformImpl::DisableDeviceDriver(const std::string& idText, CLog* log)
{
    CLogOrDiscard logOrDiscard(log);
    CLog& out = *logOrDiscard;
    out.SetLevel(LogTier::Detail);
    std::vector<DeviceEntry> devices;
    if (!m_services.displayDevices || !m_services.displayDevices->ListDevices(devices))
    {
        return false;
    }
    for (const DeviceEntry& device : devices)
    {
        if (ContainsId(device, idText))
        {
            DisableIfStarted(device, UnbindStep::Single, kDeviceWaitMicroseconds, out);
        }
    }
    return true;
}

void CCrossPlatformImpl::EnableDeviceDriver(CLog* log)
{
    if (!HasUnbound(UnbindStep::Single))
    {
        return;
    }
    CLogOrDiscard logOrDiscard(log);
    CLog& out = *logOrDiscard;
    out.SetLevel(LogTier::Detail);
    if (EnableRemembered(UnbindStep::Single, kDeviceWaitMicroseconds, out))
    {
        RestoreD3Cold(out);
    }
}
