// The packaged updater's object, its option table and the mapping of the
// run's outcome and failures to exit codes and messages.

#include "app/KRUserFlashApp.h"
#include "app/PackagedRunState.h"

#include "core/Console.h"
#include "core/CrossPlatform.h"
#include "core/Exceptions.h"
#include "core/TextHelpers.h"
#include "core/TimeZone.h"
#include "flasher/IFlasher.h"

#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef ROMVISE_VERSION_TEXT
#error "the build defines ROMVISE_VERSION_TEXT from the project version"
#endif

namespace
{
const OptionDescriptor kOptions[] = {
    {"silence", 's', 1, "", ""},
    {"log", 'L', 1, "", ""},
    {"backup", 'b', 1, "", ""},
    {"restore", 'r', 1, "", ""},
    {"offswdriver", 'S', 0, "", "Turn off automatic switch driver state."},
};

// -b and -r given together make a backup: the usage says so, for the line
// alone reads as if they excluded each other.
const char kUsageLine[] = "Usage: romuvise [-s LEVEL] [-L LOGFILE] [-b DIR | -r DIR] [-S]\n"
                          "       (-b and -r together: -b wins, nothing is restored)";

// The paragraph that follows a failure that may have left a chip
// half-written, which the user must report before the machine restarts; a
// quiet run leaves it out.
void ShowSupportParagraph(CConsole& console)
{
    console.Print(
        "Please note this error and contact your display adapter manufacturer's \n"
        "technical support line.  It is important that you leave your system ON and NOT \n"
        "reboot until instructed by your manufacturer on how to proceed.\n",
        ConsoleStream::Err, WhenQuiet::Dropped);
}

void ReportError(CConsole& console, const char* prefix, const std::exception& error, int beepLevel)
{
    console.Report(std::string("\n") + prefix + error.what() + "\n", ConsoleStream::Err);
    GetUserInterface()->ReportErrorLevel(beepLevel);
}

// A failure, with the support paragraph when a chip may be half-written: a
// record of this run's stands for a chip it did not find unchanged. A run
// refused before it wrote, or whose refused write changed nothing, leaves
// the paragraph out.
void ReportErrorWithSupport(CConsole& console, const char* prefix, const std::exception& error,
                            int beepLevel, const CRefPtr<IUpdateRecords>& records)
{
    ReportError(console, prefix, error, beepLevel);
    if (records && records->MayHaveLeftAChipHalfWritten())
    {
        ShowSupportParagraph(console);
    }
}
} // namespace

void ReportImageRefused(CLog* log, const std::exception& error, bool quiet)
{
    *log << LogLevel(LogTier::Console) << "\nERROR: " << error.what() << LogEndl;
    log->SetLevel(LogTier::Detail);
    if (!quiet)
    {
        GetUserInterface()->ReportErrorLevel(1);
    }
}

const char* GetProgramVersionText()
{
    return ROMVISE_VERSION_TEXT;
}

CKRUserFlashApp::CKRUserFlashApp(int argc, char** argv)
{
    commandLine = ICommandLine::Create(static_cast<int>(std::size(kOptions)), kOptions, argc, argv);
}

CKRUserFlashApp::~CKRUserFlashApp() = default;

std::string CKRUserFlashApp::GetProgramName()
{
    return "romuvise";
}

int32_t CKRUserFlashApp::GetFeatureFlags()
{
    return kFlasherPackagedMode;
}

bool CKRUserFlashApp::IsQuiet(const PackageControlBlock& control)
{
    if (commandLine->IsSet("silence"))
    {
        return commandLine->GetValueDec("silence", 0, 0) == 3;
    }
    return (control.flags & kPackageQuiet) != 0;
}


int CKRUserFlashApp::Run()
{
    const PackageStore& store = GetPackageStore();
    RunState state(store, Console());
    state.console->SetQuiet(IsQuiet(store.control));
    state.log = GetLog();
    state.console->SetLog(state.log);
    CScopedLogSink errorSink(state.log, &state.console->Err(), LogTier::Console, LogTier::Highest);

    // An option word outside the table would leave the run with only the
    // options parsed before it, and the program takes no other words (the
    // package it writes is the one it carries, never a file named to it):
    // refuse either before any file is opened or any hardware touched.
    const std::vector<std::string>& words = commandLine->GetPlainArguments();
    if (commandLine->HasError() || !words.empty())
    {
        state.console->Print(
            "Unknown option: " +
                ShownName(commandLine->HasError() ? commandLine->GetUnknownWord() : words.front()) +
                "\n" +
                kUsageLine + "\n",
            ConsoleStream::Err);
        return kExitUserAbort;
    }
    std::ofstream logFile;
    std::optional<CScopedLogSink> fileSink;
    if (commandLine->IsSet("log"))
    {
        const std::string name = commandLine->GetValue("log", 0, 0);
        if (name.empty())
        {
            GetUserInterface()->ShowMessage(MessageKind::Line,
                                            "No filename specified for --log.\n\n");
            return kExitUserAbort;
        }
        // The run goes on without a log it cannot write, but says so.
        std::string reason;
        if (!OpenLogFile(logFile, name, true, &reason))
        {
            state.console->Print("WARNING: Cannot open log file " + ShownName(name) + " (" +
                                     reason + "); the run goes on without it." + "\n",
                                 ConsoleStream::Err);
        }
        fileSink.emplace(state.log, &logFile, LogTier::Lowest, LogTier::Highest,
                         LogSinkBytes::ControlsEscaped);
        if (logFile.is_open())
        {
            fileSink->WatchFile(name);
        }
    }
    state.log->SetLevel(LogTier::Detail);
    *state.log << "*** Korvan FIRMWARE UPDATE UTILITY LOG FILE ***" << LogEndl << "Version "
               << GetProgramVersionText() << LogEndl << LogEndl << LogEndl;
    LogTimeZoneNote();
    state.ui = GetUserInterface();

    try
    {
        const int status = RunPackage(state);
        ShowUnreachedAdapters(state);
        return status;
    }
    catch (...)
    {
        return ReportFailure(std::current_exception(), state);
    }
}

int CKRUserFlashApp::ReportFailure(std::exception_ptr failure, const RunState& state)
{
    try
    {
        std::rethrow_exception(failure);
    }
    // Ahead of the user-abort clause, which would take it as a declined
    // prompt and stay silent when quiet.
    catch (const image_refused_error& error)
    {
        // Refused before it wrote; an earlier run's record may still stand
        // for a half-written chip, which the user must report all the same.
        ReportImageRefused(state.log, error, state.console->IsQuiet());
        if (state.records && state.records->MayHaveLeftAChipHalfWritten())
        {
            ShowSupportParagraph(*state.console);
        }
        ShowUnreachedAdapters(state);
        return kExitUserAbort;
    }
    catch (const user_abort_error& error)
    {
        // A declined prompt is no failure to a quiet run: no text, no beeps.
        if (!state.console->IsQuiet())
        {
            ReportError(*state.console, "ERROR: ", error, 1);
            ShowUnreachedAdapters(state);
        }
        return kExitUserAbort;
    }
    catch (const io_error& error)
    {
        ReportErrorWithSupport(*state.console, "I/O ERROR: ", error, 2, state.records);
        ShowUnreachedAdapters(state);
        return kExitIoError;
    }
    catch (const std::domain_error& error)
    {
        ReportErrorWithSupport(*state.console, "PROGRAMMING ERROR: ", error, 2, state.records);
        ShowUnreachedAdapters(state);
        return kExitProgrammingError;
    }
    catch (const std::out_of_range& error)
    {
        ReportErrorWithSupport(*state.console, "PROGRAMMING ERROR: ", error, 2, state.records);
        ShowUnreachedAdapters(state);
        return kExitProgrammingError;
    }
    catch (const environment_error& error)
    {
        if (!state.console->IsQuiet())
        {
            ReportError(*state.console, "ERROR: ", error, 1);
            state.console->Report("NOTE: This program can only be run under DOS.\n",
                                  ConsoleStream::Err);
            ShowUnreachedAdapters(state);
        }
        return kExitEnvironmentError;
    }
    catch (const named_step_error& error)
    {
        // The text names the step that gets out (a power cycle, say), which
        // the support advice would forbid.
        ReportError(*state.console, "ERROR: ", error, 1);
        ShowUnreachedAdapters(state);
        return kExitRuntimeError;
    }
    catch (const std::runtime_error& error)
    {
        ReportErrorWithSupport(*state.console, "ERROR: ", error, 1, state.records);
        ShowUnreachedAdapters(state);
        return kExitRuntimeError;
    }
}
