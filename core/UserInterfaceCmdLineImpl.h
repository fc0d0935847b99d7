#pragma once
// The console user interface: a layout layer over a console, which writes its
// messages and asks its questions on standard output and takes its progress
// dots on standard error. A quiet run shows the engine's messages all the
// same; where it leaves one out, the caller asks the console. Tones, waits and
// keyboard lights go through the operating-system layer.

#include "core/Console.h"
#include "core/CrossPlatform.h"
#include "core/UserInterface.h"

#include <array>

class CUserInterfaceCmdLineImpl : public CReferenceCountImpl, public IUserInterface
{
public:
    CUserInterfaceCmdLineImpl(ICrossPlatform* platform, bool lightsEnabled, bool soundEnabled,
                              bool beepRequested, CConsole& console);
    ROMVISE_REFCOUNT_FORWARD

    void ShowProgress(int position, int end, int total, int operation) override;
    void EndProgress(int operation) override;
    void ReportErrorLevel(int level) override;
    void ShowMessage(MessageKind kind, const std::string& text) override;
    bool Confirm(bool requireTypedYes, const std::string& text) override;
    void Signal(int type) override;
    void SetProgressNewline(bool newline) override;
    CConsole& Console() override { return m_console; }

    // count beeps of durationMs, each followed by a pause of pauseMs.
    virtual void BeepSeries(int count, int durationMs, int pauseMs);

private:
    void SaveLights();
    void ShowPhase(int phase);
    void Dot();
    void Click();

    CRefPtr<ICrossPlatform> m_platform;
    CConsole& m_console;
    std::array<bool, 3> m_savedLights{};
    bool m_lightsEnabled;
    bool m_soundEnabled;
    bool m_progressBeepsEnabled;
    bool m_progressNewline = true;
    int m_lastProgressPosition = 0;
};
