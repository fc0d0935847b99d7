#include "core/UserInterfaceCmdLineImpl.h"

#include "core/Console.h"
#include "core/TextHelpers.h"
#include "core/platform/IConsoleInput.h"

#include <algorithm>
#include <stdexcept>

namespace
{
constexpr int32_t kToneFrequency = 4000;
constexpr uint32_t kClickMs = 5;

// Keyboard lights for each of the four progress phases.
constexpr std::array<std::array<uint8_t, 3>, 4> kLightPattern{{
    {0, 1, 0},
    {1, 0, 0},
    {0, 0, 1},
    {1, 0, 0},
}};

// A non-negative remainder, so any position selects a phase.
int PhaseOf(int value)
{
    return ((value % 4) + 4) % 4;
}

// total / divisor, never 0: a small total shows progress at every position
// instead of dividing by zero.
int StepOf(int total, int divisor)
{
    return std::max(total / divisor, 1);
}

void CheckProgressOperation(int operation)
{
    if (operation < 0 || operation > 4)
    {
        throw std::domain_error("Invalid progress operation");
    }
}
} // namespace

CUserInterfaceCmdLineImpl::CUserInterfaceCmdLineImpl(ICrossPlatform* platform, bool lightsEnabled,
                                                     bool soundEnabled, bool beepRequested,
                                                     CConsole& console)
    : m_platform(platform), m_console(console), m_lightsEnabled(lightsEnabled),
      m_soundEnabled(soundEnabled), m_progressBeepsEnabled(beepRequested && soundEnabled)
{
    SaveLights();
}

void CUserInterfaceCmdLineImpl::SaveLights()
{
    for (int i = 0; i < 3; ++i)
    {
        m_savedLights[i] = m_platform->GetKeyboardLight(i);
    }
}

void CUserInterfaceCmdLineImpl::ShowPhase(int phase)
{
    if (m_lightsEnabled)
    {
        const auto& row = kLightPattern[PhaseOf(phase)];
        m_platform->SetKeyboardLights(row[0], row[1], row[2]);
    }
}

void CUserInterfaceCmdLineImpl::Dot()
{
    m_console.Err() << "." << std::flush;
}

void CUserInterfaceCmdLineImpl::Click()
{
    if (m_progressBeepsEnabled)
    {
        m_platform->Beep(kToneFrequency, kClickMs);
    }
}

void CUserInterfaceCmdLineImpl::ShowProgress(int position, int end, int total, int operation)
{
    CheckProgressOperation(operation);
    switch (operation)
    {
    case 1:
        if (position % StepOf(total, 10) == 0)
        {
            Dot();
            Click();
        }
        ShowPhase(position);
        break;
    case 2:
        Dot();
        Click();
        ShowPhase(position);
        break;
    case 3:
        // A skipped call resets the last position, so after the first dot one
        // comes every second call; the last position always gets one.
        if (position - m_lastProgressPosition >= 32 || position == end)
        {
            m_lastProgressPosition = position;
            Dot();
            ShowPhase(position / StepOf(total, 128));
            Click();
        }
        else
        {
            m_lastProgressPosition = 0;
        }
        break;
    default:
        break;
    }
}

void CUserInterfaceCmdLineImpl::EndProgress(int operation)
{
    CheckProgressOperation(operation);
    if (operation >= 1 && operation <= 3 && m_progressNewline)
    {
        m_console.Err() << "\n" << std::flush;
    }
}

void CUserInterfaceCmdLineImpl::BeepSeries(int count, int durationMs, int pauseMs)
{
    if (!m_soundEnabled)
    {
        return;
    }
    for (int i = 0; i < count; ++i)
    {
        m_platform->Beep(kToneFrequency, static_cast<uint32_t>(std::max(durationMs, 0)));
        m_platform->DelayMicroseconds(static_cast<uint32_t>(std::max(pauseMs, 0)) * 1000u);
    }
}

void CUserInterfaceCmdLineImpl::ReportErrorLevel(int level)
{
    if (level < 0 || level > 2)
    {
        throw std::domain_error("Invalid error level reported");
    }
    BeepSeries(level + 1, 10, 300);
}

void CUserInterfaceCmdLineImpl::ShowMessage(MessageKind kind, const std::string& text)
{
    // A warning or a note goes into the run's log as well, where whoever
    // reads the log after a failure finds it: its step does not log it too.
    if (kind == MessageKind::Warning)
    {
        m_console.Report("\nWARNING: " + text + "\n\n");
        return;
    }
    if (kind == MessageKind::Note)
    {
        m_console.Report("NOTE: " + text + "\n");
        return;
    }
    m_console.Print(text);
    if (kind == MessageKind::Ongoing)
    {
        m_console.Print("...");
    }
    if (kind != MessageKind::NoLineEnd)
    {
        m_console.Print("\n");
    }
    if (kind == MessageKind::Lingering)
    {
        m_platform->DelayMicroseconds(3000000);
        m_console.Print("\n");
    }
}

bool CUserInterfaceCmdLineImpl::Confirm(bool requireTypedYes, const std::string& text)
{
    // The log records the question without the "WARNING: " before it.
    m_console.Print("WARNING: ");
    // End of input is no key at all, so it never agrees.
    return requireTypedYes ? m_console.AskTypedYes(text)
                           : m_console.AskYesOrAbort(text, KeyEcho::On);
}

void CUserInterfaceCmdLineImpl::Signal(int type)
{
    switch (type)
    {
    case 0:
        if (m_soundEnabled)
        {
            m_platform->Beep(kToneFrequency, 60);
        }
        SaveLights();
        break;
    case 1:
        if (m_lightsEnabled)
        {
            m_platform->SetKeyboardLights(m_savedLights[0], m_savedLights[1], m_savedLights[2]);
        }
        break;
    case 2:
        if (m_soundEnabled)
        {
            m_platform->Beep(kToneFrequency, 10);
        }
        break;
    default:
        throw std::domain_error("Invalid signal type");
    }
}

void CUserInterfaceCmdLineImpl::SetProgressNewline(bool newline)
{
    m_progressNewline = newline;
}

IUserInterface* CreateUserInterface(bool lightsEnabled, bool soundEnabled, bool beepRequested,
                                    CConsole& console)
{
    return new CUserInterfaceCmdLineImpl(GetCrossPlatform(), lightsEnabled, soundEnabled,
                                         beepRequested, console);
}
