/*
 * Puts the operating-system calls on top of the optional services in PlatformServices. A missing
 * service gives an empty, false or end-of-input result, except the clock and reboot, which throw.
 * Console reads share m_answerLineEndDue: GetAnswerKey sets it after a key answer, and the next
 * ReadConsoleKey or ReadLine clears it and skips the line end typed after that key. The timeout is
 * one deadline taken from the clock. GetCrossPlatform makes the single instance from
 * GetPlatformServices on first use, and RefuseWriteOnLowPower asks that instance about power.
 */
#include "core/CrossPlatformImpl.h"

#include "core/CommandLine.h"
#include "core/PowerRule.h"
#include "core/Singleton.h"
#include "core/ToneWaveform.h"

#include <limits>
#include <stdexcept>
#include <utility>

namespace
{
// Deadline in microseconds, held at the largest value rather than wrapping.
uint64_t DeadlineAfter(uint64_t now, uint32_t microseconds)
{
    const uint64_t limit = std::numeric_limits<uint64_t>::max();
    // Subtracting from the limit cannot overflow, while adding could. With now = max-5 and 10
    // microseconds, now > max-10, so the result is max.
    return now > limit - microseconds ? limit : now + microseconds;
}
} // namespace

CCrossPlatformImpl::CCrossPlatformImpl(const PlatformServices& services) : m_services(services)
{
    // Without a break-handling service, break keys are left as they are.
    if (m_services.breakHandling)
    {
        m_services.breakHandling->IgnoreBreaks();
    }
}

CCrossPlatformImpl::~CCrossPlatformImpl()
{
    // The user gets the terminal's mode back on every way out. The break
    // keys stay swallowed until the process exits (IBreakHandling): what
    // the process does after this is still the end of its run.
    try
    {
        // A destructor must not throw, so any failure to restore the terminal is swallowed.
        if (m_services.consoleInput)
        {
            m_services.consoleInput->RestoreTerminal();
        }
    }
    catch (...)
    {
    }
}

IClock& CCrossPlatformImpl::Clock()
{
    // Delays and timeouts depend on this, so without a clock they throw logic_error.
    if (!m_services.clock)
    {
        throw std::logic_error("No clock installed");
    }
    return *m_services.clock;
}

void CCrossPlatformImpl::DelayMicroseconds(uint32_t microseconds)
{
    // A zero delay returns without touching the clock, so it works even with no clock installed.
    if (microseconds != 0)
    {
        Clock().WaitMicroseconds(microseconds);
    }
}

std::string CCrossPlatformImpl::GetSystemErrorText(uint32_t code)
{
    // Code 0 gives empty text without calling the service.
    if (code == 0 || !m_services.systemControl)
    {
        return {};
    }
    return m_services.systemControl->GetSystemErrorText(code);
}

void CCrossPlatformImpl::StartTimeout(uint32_t microseconds)
{
    // Starting again replaces any earlier deadline.
    m_timeoutDeadline = DeadlineAfter(Clock().NowMicroseconds(), microseconds);
    m_timeoutArmed = true;
}

uint32_t CCrossPlatformImpl::GetTimeoutRemaining()
{
    const uint64_t now = Clock().NowMicroseconds();
    // A timeout started for 1000 at now 5000 has deadline 6000. At 5400 this returns 600. At 6000
    // it returns 0 and disarms, so later calls also return 0.
    if (m_timeoutArmed && now < m_timeoutDeadline)
    {
        return static_cast<uint32_t>(m_timeoutDeadline - now);
    }
    m_timeoutArmed = false;
    return 0;
}

int CCrossPlatformImpl::ReadConsoleKey(bool echo)
{
    // The flag is cleared before the console check, so a due line end is forgotten even when there
    // is no console.
    const bool dropLineEnd = std::exchange(m_answerLineEndDue, false);
    if (!m_services.consoleInput)
    {
        return kConsoleEndOfInput;
    }
    IConsoleInput& console = *m_services.consoleInput;
    auto read = [&] { return echo ? console.ReadKeyWithEcho() : console.ReadKeyWithoutEcho(); };
    int key = read();
    if (!dropLineEnd)
    {
        return key;
    }
    // After the answer "y", input "\r\nz" reads '\r', then '\n', then returns 'z'. A lone "\rq"
    // returns 'q'.
    if (key == '\r')
    {
        key = read(); // "\r\n" is one line end, a lone "\r" another
    }
    return key == '\n' ? read() : key;
}

int CCrossPlatformImpl::GetKey()
{
    const int key = ReadConsoleKey(false);
    // 0 leads the code of an extended key; the second read is the key.
    if (key == 0 && m_services.consoleInput)
    {
        return m_services.consoleInput->ReadKeyWithoutEcho();
    }
    return key;
}

void CCrossPlatformImpl::Beep(int32_t frequency, uint32_t durationMs)
{
    if (!m_services.toneOutput)
    {
        return;
    }
    const std::vector<uint8_t> samples = MakeToneSamples(frequency, durationMs);
    // Empty samples mean nothing is played.
    if (samples.empty())
    {
        return;
    }
    m_services.toneOutput->Play(samples, kToneSamplesPerSecond);
}

void CCrossPlatformImpl::SetKeyboardLights(uint8_t, uint8_t, uint8_t) {}

bool CCrossPlatformImpl::GetKeyboardLight(int32_t)
{
    return false;
}

void CCrossPlatformImpl::Reboot()
{
    if (!m_services.systemControl)
    {
        throw std::runtime_error("Unable to reboot system.");
    }
    m_services.systemControl->Reboot();
}

bool CCrossPlatformImpl::IsPowerSufficient()
{
    return ::IsPowerSufficient(m_services.powerSource.get());
}

int32_t CCrossPlatformImpl::GetReservedValue()
{
    return 0;
}

std::vector<DisplayDeviceRecord> CCrossPlatformImpl::GetDisplayDevices(CLog* log)
{
    if (log)
    {
        // The level is raised even when the listing then fails.
        log->SetLevel(LogTier::Detail);
    }
    std::vector<DeviceEntry> devices;
    if (!m_services.displayDevices || !m_services.displayDevices->ListDevices(devices))
    {
        // A failed listing looks the same to the caller as finding no devices.
        return {};
    }
    return FindDisplayDevices(devices);
}

bool CCrossPlatformImpl::IsWow64()
{
    return m_services.systemControl && m_services.systemControl->IsWow64();
}

std::string CCrossPlatformImpl::GetDeviceDescription(uint16_t deviceId, uint16_t vendorId, CLog*)
{
    std::vector<DeviceEntry> devices;
    if (!m_services.displayDevices || !m_services.displayDevices->ListDevices(devices))
    {
        return {};
    }
    return FindDeviceDescription(devices, deviceId, vendorId);
}

std::string CCrossPlatformImpl::GetWorkingDirectory()
{
    return m_services.systemControl ? m_services.systemControl->GetWorkingDirectory()
                                    : std::string();
}

std::string CCrossPlatformImpl::GetStateDirectory()
{
    return m_services.systemControl ? m_services.systemControl->GetStateDirectory() : std::string();
}

int CCrossPlatformImpl::GetKeyWithEcho()
{
    return ReadConsoleKey(true);
}

bool CCrossPlatformImpl::ReadLine(std::string& line)
{
    // The line is cleared first, so a failed read leaves it empty.
    line.clear();
    const bool dropLineEnd = std::exchange(m_answerLineEndDue, false);
    if (!m_services.consoleInput || !m_services.consoleInput->ReadLine(line))
    {
        return false;
    }
    if (!dropLineEnd)
    {
        return true;
    }
    // The line read ends at "\n": an empty line, or a lone "\r", was the line
    // end after the answer; a "\r" before the text was a line end of its own.
    if (line.empty() || line == "\r")
    {
        line.clear();
        // The result of this second read is what the caller gets.
        return m_services.consoleInput->ReadLine(line);
    }
    if (line.front() == '\r')
    {
        line.erase(0, 1);
    }
    return true;
}

int CCrossPlatformImpl::GetAnswerKey(bool echo)
{
    const int key = echo ? GetKeyWithEcho() : GetKey();
    // Answering 'y' sets the flag, so the Enter that follows is skipped. Answering with Enter
    // itself, or reaching end of input, leaves nothing to skip.
    m_answerLineEndDue = key != kConsoleEndOfInput && key != '\n' && key != '\r';
    return key;
}

bool CCrossPlatformImpl::IsConsoleInteractive()
{
    return m_services.consoleInput && m_services.consoleInput->IsInteractive();
}

std::string ICrossPlatform::GetLowPowerMessage()
{
    return "EEPROM updating prevented due to no AC power detected and battery level below 35%";
}

void RefuseWriteOnLowPower(ICommandLine& line)
{
    // The "nopowerchk" option lets the write go ahead even on low power.
    if (!GetCrossPlatform()->IsPowerSufficient() && !IsOptionSet(line, "nopowerchk"))
    {
        throw std::runtime_error(ICrossPlatform::GetLowPowerMessage());
    }
}

ICrossPlatform* CreateCrossPlatform(const PlatformServices& services)
{
    return new CCrossPlatformImpl(services);
}

ICrossPlatform* GetCrossPlatform()
{
    static CSingletonHolder<ICrossPlatform> holder(ESingletonSlot::CrossPlatform);
    // The instance is created only through this factory, with the installed platform services.
    return GetOrCreateSingleton(holder, [] { return CreateCrossPlatform(GetPlatformServices()); });
}
