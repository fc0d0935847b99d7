#pragma once
// The operating-system layer over the installed platform services. From its
// making until the process exits, break keys and termination requests are
// swallowed; when it goes, the terminal's mode is put back.

#include "core/CrossPlatform.h"
#include "core/D3Cold.h"
#include "core/DisplayNotes.h"
#include "core/platform/PlatformServices.h"

#include <map>
#include <memory>
#include <optional>
#include <set>

class CCrossPlatformImpl : public CReferenceCountImpl, public ICrossPlatform
{
public:
    explicit CCrossPlatformImpl(const PlatformServices& services);
    ~CCrossPlatformImpl() override;
    ROMVISE_REFCOUNT_FORWARD

    void DelayMicroseconds(uint32_t microseconds) override;
    std::string GetSystemErrorText(uint32_t code) override;
    void StartTimeout(uint32_t microseconds) override;
    uint32_t GetTimeoutRemaining() override;
    int GetKey() override;
    void Beep(int32_t frequency, uint32_t durationMs) override;
    void SetKeyboardLights(uint8_t light0, uint8_t light1, uint8_t light2) override;
    bool GetKeyboardLight(int32_t index) override;
    void Reboot() override;
    bool IsPowerSufficient() override;
    int32_t GetReservedValue() override;
    std::vector<DisplayDeviceRecord> GetDisplayDevices(CLog* log) override;
    bool IsWow64() override;
    std::string GetDeviceDescription(uint16_t deviceId, uint16_t vendorId, CLog* log) override;
    std::string GetWorkingDirectory() override;
    std::string GetStateDirectory() override;
    int GetKeyWithEcho() override;
    bool ReadLine(std::string& line) override;
    int GetAnswerKey(bool echo) override;
    bool IsConsoleInteractive() override;

    void SetActiveAdapter(CRefPtr<IAdapterContext> adapter) override;
    CRefPtr<IAdapterContext> GetActiveAdapter() override;
    void SetPrimaryAdapter(CRefPtr<IAdapterContext> adapter) override;
    CRefPtr<IAdapterContext> GetPrimaryAdapter() override;
    void SetAdapterCount(int32_t count) override;
    bool IsActiveAdapterManaged() override;
    int32_t GetActiveAdapterBus() override;
    int32_t GetActiveAdapterDevice() override;
    void ReleaseFlashContext() override;
    void SetFlashContext(CRefPtr<IReferenceCount> loader, CRefPtr<IReferenceCount> eeprom,
                         CRefPtr<IReferenceCount> eepromDatabase) override;
    IReferenceCount* GetFlashLoader() override;
    CRefPtr<IReferenceCount> GetFlashEEPROM() override;
    CRefPtr<IReferenceCount> GetFlashEEPROMDatabase() override;
    void SetDisplayDriverHook(CRefPtr<IDisplayDriverHook> hook) override;
    bool IsDisplayDriverDisabled() override;
    bool ToggleDisplayDriver(CConsole& console, CLog* log) override;
    void RestoreDisplayDriver(CLog* log) override;
    std::vector<DisplayGiveBack> GiveBackEndedRunsDisplayDrivers(CLog* log) override;
    std::vector<DisplayGiveBack> EndRunDisplay(CLog* log) override;
    bool DisableDeviceDriver(const std::string& idText, CLog* log) override;
    void EnableDeviceDriver(CLog* log) override;

    // Waits for a device state change or D3-cold retry take these.
    static constexpr uint32_t kToggleWaitMicroseconds = 10000;
    static constexpr uint32_t kDeviceWaitMicroseconds = 5000;
    static constexpr uint32_t kD3ColdRetryMicroseconds = 100000;
    static constexpr int kD3ColdRestoreAttempts = 50;

private:
    IClock& Clock();
    // One key from the console, past the line end that followed the last
    // answer when one is due.
    int ReadConsoleKey(bool echo);
    bool IsPrimaryAdapterReady();
    // How a device came to be unbound: the driver toggle around a flash, or
    // the single-device disabling of the bus scan. Each enables again only
    // its own.
    enum class UnbindStep
    {
        Toggle,
        Single,
    };

    // Turns D3 cold off on the maker's GPUs, once, after naming them in
    // the run's D3 cold entry; false (said on the console) when the entry
    // cannot be written, and then nothing is unbound.
    bool DisableD3Cold(const std::string& instanceId, CLog& log);
    // Names the GPUs in the run's D3 cold entry before their D3 cold is
    // turned off; the functions the entry names, or nothing when it cannot
    // be written.
    std::optional<std::set<std::string>> NoteD3ColdOff(const std::string& folder,
                                                       const std::set<std::string>& gpus,
                                                       std::string& failure);
    // Allows D3 cold again on the functions this run turned it off on that
    // no live run holds; the entry keeps only those this run still has
    // unbound.
    void RestoreD3Cold(CLog& log);
    // Allows D3 cold on the functions, trying again a bounded number of
    // times while the GPUs cannot be listed; false when it was not set.
    bool AllowD3Cold(const std::set<std::string>& functions, CLog& log);
    // The functions whose D3 cold must stay off: those this run has unbound,
    // and those other live runs hold (by a D3 cold entry or a display note,
    // or a note whose lock cannot be opened), and those an entry whose lock
    // cannot be opened names where turning it off was not this run's change.
    std::set<std::string> D3ColdHeldOff(const std::string& folder);
    // Says on the console which functions this run turned D3 cold off on
    // that an entry whose lock cannot be opened names: the run allows D3
    // cold again on them at its end.
    void SayOwnChangeUnderStuckEntries(const std::string& folder);
    std::set<std::string> UnboundFunctions() const;
    std::set<std::string> OwnNotePaths() const;
    void WaitForD3ColdChange();
    bool ShowMonitorWarningIfDue(CConsole& console);
    bool DisableDevices(CLog& log);
    bool EnableDevices(CLog& log);
    // Disables one device when it is the maker's, started and may be disabled;
    // true when it was disabled now.
    bool DisableIfStarted(const DeviceEntry& device, UnbindStep step, uint32_t waitMicroseconds,
                          CLog& log);
    // Enables again the devices the step unbound that the list still shows
    // without a driver; those enabled (or found enabled) are forgotten, the
    // others reported. False when the device list cannot be made.
    bool EnableRemembered(UnbindStep step, uint32_t waitMicroseconds, CLog& log);
    bool HasUnbound(UnbindStep step) const;
    // Notes the device's bound driver in the state folder before it is
    // unbound; false (said on the console, the driver left bound) when the
    // note cannot be written.
    bool NoteBeforeUnbinding(const std::string& instanceId, UnbindStep step, CLog& log);
    // Binds the device to the driver noted when it was unbound.
    bool BindNotedDriver(const std::string& instanceId, CLog& log);
    // The device's driver is bound again: its note goes.
    void ForgetUnbound(const std::string& instanceId);
    // Binds the driver of an ended run's note again when its function is
    // there without a driver, and removes the note unless that bind failed;
    // true when the function has its driver (or is gone) and the note went.
    bool GiveBackNotedDriver(const EndedRunNote& ended, std::vector<DisplayGiveBack>& done,
                             CLog& log);
    // The warnings for the notes no run can act on: refused ones, and those
    // whose locks cannot be opened.
    void WarnOfStuckNotes(const DisplayNotesFound& found, std::vector<DisplayGiveBack>& done,
                          CLog& log);
    // Allows D3 cold again on the functions ended runs turned it off on
    // (their D3 cold entries, and the notes given back) unless a live run
    // holds them, and removes the ended runs' entries; a warning for each
    // entry whose lock cannot be opened, and for each that cannot be
    // removed.
    void AllowEndedRunsD3Cold(const std::string& folder, const std::set<std::string>& givenBack,
                              const DisplayNotesFound& notes,
                              std::vector<DisplayGiveBack>& done, CLog& log);
    // The functions no ended run's D3 cold is allowed on: a live run's, a
    // kept note's, one an entry whose lock cannot be opened names (said).
    std::set<std::string> HeldOffFunctions(const std::set<std::string>& givenBack,
                                           const DisplayNotesFound& notes,
                                           const D3ColdEntriesFound& entries,
                                           std::vector<DisplayGiveBack>& done, CLog& log);
    // Removes the ended runs' entries once their functions were allowed.
    void RemoveEndedRunsEntries(const D3ColdEntriesFound& entries,
                                std::vector<DisplayGiveBack>& done, CLog& log);
    void ReleaseFlashLoader();

    PlatformServices m_services;
    uint64_t m_timeoutDeadline = 0;
    bool m_timeoutArmed = false;
    // The last console read answered a question with a key: the next read
    // drops the line end that directly follows it.
    bool m_answerLineEndDue = false;

    CRefPtr<IAdapterContext> m_activeAdapter;
    CRefPtr<IAdapterContext> m_primaryAdapter;
    int32_t m_adapterCount = 0;
    CRefPtr<IReferenceCount> m_flashLoader;
    // The loader whose release is under way; still reported as registered.
    IReferenceCount* m_releasingLoader = nullptr;
    CRefPtr<IReferenceCount> m_flashEeprom;
    CRefPtr<IReferenceCount> m_flashEepromDatabase;
    CRefPtr<IDisplayDriverHook> m_hook;
    // A restore is under way: the restores its own steps ask for (the pre-OS
    // start failing, say) are left to it.
    bool m_restoring = false;
    // The run gave back ended runs' display state at its start, so its end
    // does too.
    bool m_givesBackEndedRuns = false;
    // The warnings of ended runs' notes and entries this run has given: the
    // look at its end finds the same ones again, and says only new ones.
    std::set<std::string> m_warningsGiven;
    // The functions this run turned D3 cold off on and has not allowed it
    // again on, and the run's D3 cold entry naming them (none on a platform
    // without a state folder).
    std::set<std::string> m_d3ColdOff;
    // Of those, the ones that allowed D3 cold when this run turned it off:
    // its own change, which it gives back even where an entry whose lock
    // cannot be opened names the function.
    std::set<std::string> m_d3ColdOwnChange;
    std::unique_ptr<CRunD3ColdEntry> m_d3ColdEntry;
    // Every device this object unbound and has not bound again, by instance
    // ID, with the driver it had, the note that says so in the state folder
    // (none on a platform without a state folder) and the step that unbound
    // it. Only these are enabled again.
    struct UnboundDriver
    {
        std::string driver;
        std::unique_ptr<CHeldDisplayNote> note;
        UnbindStep step = UnbindStep::Toggle;
    };
    std::map<std::string, UnboundDriver> m_unbound;
};
