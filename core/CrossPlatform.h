#pragma once
// The operating-system layer: the program's one doorway to the operating
// system for waits and timeouts, console keys, tones, keyboard lights, the
// power check, reboot, system facts and the maker's display devices. One object
// per process, created by GetCrossPlatform over the installed platform services.

#include "core/AdapterContext.h"
#include "core/DisplayDevices.h"
#include "core/DisplayDriverHook.h"
#include "core/Log.h"
#include "core/RefCount.h"
#include "core/platform/IConsoleInput.h"

#include <cstdint>
#include <string>
#include <vector>

class CConsole;
class ICommandLine;
struct PlatformServices;

// What giving back an ended run's display driver did, for the user.
struct DisplayGiveBack
{
    bool bound = false; // false: the bind failed and the note is kept
    std::string text;   // the message, without "NOTE: " or "WARNING: "
};

class ICrossPlatform : public IReferenceCount
{
public:
    // Waits at least this long.
    virtual void DelayMicroseconds(uint32_t microseconds) = 0;
    // The system's text for an error code; empty for 0 and unknown codes.
    virtual std::string GetSystemErrorText(uint32_t code) = 0;
    // Arms the object's one timeout, replacing any earlier one.
    virtual void StartTimeout(uint32_t microseconds) = 0;
    // Microseconds left on the timeout; 0 once it has expired (which disarms
    // it) or when none is armed.
    virtual uint32_t GetTimeoutRemaining() = 0;
    // One key without echo; for an extended key (first code 0) the second code.
    // kConsoleEndOfInput when the console has no more input.
    virtual int GetKey() = 0;
    // Plays a sine tone of the frequency for the duration and returns after it.
    virtual void Beep(int32_t frequency, uint32_t durationMs) = 0;
    // The keyboard lights are left alone on this platform.
    virtual void SetKeyboardLights(uint8_t light0, uint8_t light1, uint8_t light2) = 0;
    virtual bool GetKeyboardLight(int32_t index) = 0;
    // Restarts the machine; std::runtime_error when the system refuses.
    virtual void Reboot() = 0;
    // On AC power, or on a battery charged above 35 percent.
    virtual bool IsPowerSufficient() = 0;
    // Always 0.
    virtual int32_t GetReservedValue() = 0;
    // The maker's display devices the operating system lists. The log may be null.
    virtual std::vector<DisplayDeviceRecord> GetDisplayDevices(CLog* log) = 0;
    // A 32-bit process on a 64-bit system.
    virtual bool IsWow64() = 0;
    // The description of the first device with "VEN_vvvv&DEV_dddd" in its IDs;
    // empty when none.
    virtual std::string GetDeviceDescription(uint16_t deviceId, uint16_t vendorId, CLog* log) = 0;
    // The current directory; empty when it cannot be read.
    virtual std::string GetWorkingDirectory() = 0;
    // The folder for state that outlives a run (see ISystemControl); empty
    // when there is none.
    virtual std::string GetStateDirectory() = 0;
    // One key, echoed; kConsoleEndOfInput at end of input.
    virtual int GetKeyWithEcho() = 0;
    // One typed line without its line end; false at end of input.
    virtual bool ReadLine(std::string& line) = 0;
    // One key (echoed when asked) that answers a question: the key alone
    // decides, but a person types it and Enter, and `yes` writes "y\n". So the
    // next read of any kind through this layer drops one line end ("\n",
    // "\r\n" or "\r") that directly follows the answer. It is dropped when that
    // read comes, never looked for earlier: a prompt never waits for a line
    // end, and a line end typed only when the next question shows does not
    // answer it.
    // An answer that is itself a line end leaves nothing to drop. The
    // console's questions (core/Console.h) read their keys this way; every
    // other key read takes the key as typed.
    virtual int GetAnswerKey(bool echo) = 0;
    // A person is at the console (its input and standard output are both
    // terminals): only then does a long text stop for a key every page.
    virtual bool IsConsoleInteractive() = 0;

    // Display-driver control. The adapters are those of the bus scan: the
    // active one is being worked on, the primary one drives the screen.
    virtual void SetActiveAdapter(CRefPtr<IAdapterContext> adapter) = 0;
    virtual CRefPtr<IAdapterContext> GetActiveAdapter() = 0;
    virtual void SetPrimaryAdapter(CRefPtr<IAdapterContext> adapter) = 0;
    virtual CRefPtr<IAdapterContext> GetPrimaryAdapter() = 0;
    virtual void SetAdapterCount(int32_t count) = 0;
    // The active adapter's display driver is one this layer controls (device
    // kinds 8 to 13).
    virtual bool IsActiveAdapterManaged() = 0;
    // std::runtime_error "Error: Display adapter was not initialized." without
    // an active adapter.
    virtual int32_t GetActiveAdapterBus() = 0;
    virtual int32_t GetActiveAdapterDevice() = 0;
    // The flash context of the adapter being flashed: its microcode loader, its
    // EEPROM and the EEPROM part catalogue, held as opaque references of the
    // EEPROM layer and handed back to the flashing engine on restore.
    virtual void SetFlashContext(CRefPtr<IReferenceCount> loader, CRefPtr<IReferenceCount> eeprom,
                                 CRefPtr<IReferenceCount> eepromDatabase) = 0;
    // Lets go of the flash context at the end of a run. The loader holds the
    // user interface, which holds this layer, so a context left set would keep
    // both alive; released as on a restore, a loader this was the last holder
    // of closes the microcontroller's session.
    virtual void ReleaseFlashContext() = 0;
    // Borrowed; null when none is held.
    virtual IReferenceCount* GetFlashLoader() = 0;
    virtual CRefPtr<IReferenceCount> GetFlashEEPROM() = 0;
    virtual CRefPtr<IReferenceCount> GetFlashEEPROMDatabase() = 0;
    virtual void SetDisplayDriverHook(CRefPtr<IDisplayDriverHook> hook) = 0;
    virtual bool IsDisplayDriverDisabled() = 0;
    // Disables the maker's display devices (the active adapter's last), or
    // enables again those it disabled. False only when the device list cannot
    // be made. Before a disable that may leave the screen dark (more than one
    // adapter, the primary one driving no monitor, no --auto) the console
    // shows the warning and asks whether to go on; a refusal throws
    // user_abort_error.
    virtual bool ToggleDisplayDriver(CConsole& console, CLog* log) = 0;
    // Undoes what the run did to the display driver. Never throws: a step that
    // fails is logged and the steps after it still run.
    virtual void RestoreDisplayDriver(CLog* log) = 0;
    // Binds again the display drivers that runs which ended before binding
    // them left unbound: each note in the state folder whose lock this run
    // can take (core/DisplayNotes.h) whose function has no driver bound is
    // bound to its noted driver, and the note goes; a note whose function is
    // gone or bound again goes too; a live run's note is left alone. One
    // message each (a note, or a warning when the bind failed and the note is
    // kept for the next run; a warning too for a note no run can act on: one
    // this program did not write, or one whose lock cannot be opened), also
    // written to the log. Then allows D3 cold again on the functions ended
    // runs turned it off on (core/D3Cold.h) that no live run holds. Never
    // throws. A run calls it at its start and, through EndRunDisplay, again
    // at its end.
    virtual std::vector<DisplayGiveBack> GiveBackEndedRunsDisplayDrivers(CLog* log) = 0;
    // The run's last step, on every way it ends: undoes what the run did to
    // the display driver (RestoreDisplayDriver), then, when the run gave back
    // ended runs' state at its start, gives back what runs that ended since
    // left as the start does (GiveBackEndedRunsDisplayDrivers): a run killed
    // while this one waited at a question leaves its drivers unbound and D3
    // cold off, and no run may come after this one to find them. A run that
    // ended before it reached the machine (a refused option, the usage
    // screen) touches nothing here either. Never throws.
    virtual std::vector<DisplayGiveBack> EndRunDisplay(CLog* log) = 0;
    // Disables the display devices whose compatible IDs contain the text.
    virtual bool DisableDeviceDriver(const std::string& idText, CLog* log) = 0;
    // Enables again what DisableDeviceDriver disabled.
    virtual void EnableDeviceDriver(CLog* log) = 0;

    // The text callers print when IsPowerSufficient says no.
    static std::string GetLowPowerMessage();
};

// The process-wide layer, created on first call over GetPlatformServices(). The
// pointer is borrowed: the holder keeps the reference.
ICrossPlatform* GetCrossPlatform();

// Refuses a write to the adapters, with GetLowPowerMessage() as the error's
// text, when the process's layer finds the power not sufficient, unless the
// command line skips the check (--nopowerchk).
void RefuseWriteOnLowPower(ICommandLine& line);

// A new layer over the given services, with no reference taken.
ICrossPlatform* CreateCrossPlatform(const PlatformServices& services);
