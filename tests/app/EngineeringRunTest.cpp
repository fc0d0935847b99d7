// The engineering run's set-up refusals, its failure report and exit codes,
// and the command chain with its guards.

#include "EngineeringRig.h"

#include "app/engineering/EngineeringCommands.h"
#include "core/CrossPlatform.h"
#include "core/Exceptions.h"
#include "flasher/IFlasher.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <stdexcept>

namespace
{
// Fake user interface that keeps only the last level passed to ReportErrorLevel, so the failure
// table can check the beep level that ReportRunFailure asks for. beepLevel starts at -1, so a
// report that never beeps shows up as -1. Confirm always answers no, and progress and messages are
// dropped.
class CBeepRecorder : public CReferenceCountImpl, public IUserInterface
{
public:
    ROMVISE_REFCOUNT_FORWARD
    void ShowProgress(int, int, int, int) override {}
    void EndProgress(int) override {}
    void ReportErrorLevel(int level) override { beepLevel = level; }
    void ShowMessage(MessageKind, const std::string&) override {}
    bool Confirm(bool, const std::string&) override { return false; }
    void Signal(int) override {}
    void SetProgressNewline(bool) override {}
    CConsole& Console() override { return GetConsole(); }
    int beepLevel = -1;
};

// Both adapters have device ID 0x0800 and the rig's default firmware, and differ only in bus (1
// and 2). Tests that use both tell them apart by bus number or list position.
const RigGpu kFirstGpu{1, 0, 0x0800, RigFirmware()};
const RigGpu kSecondGpu{2, 0, 0x0800, RigFirmware()};
} // namespace

// Each refused value must end the run with exit code 5 and print its message. The adapter list
// header must never appear, and the simulated hardware access count must stay at zero, so every
// value is parsed before the machine is touched.
TEST(EngineeringSetup, RefusedValuesEndWithFiveBeforeAnyHardware)
{
    struct Case
    {
        std::vector<std::string> words;
        std::string shown;
    };
    // Shared tail of the usage errors. Cases that give only the first sentence check that prefix
    // alone through Contains.
    const std::string example = "\n\nExample:\n  > romvise_eng ";
    const std::vector<Case> cases = {
        {{"--log"},
         "No filename specified for --log." + example + "--version --log=<FILE_NAME>.log\n"},
        {{"--crashlog"},
         "No filename specified for --crashlog." + example +
             "--version --crashlog=<FILE_NAME>.log\n"},
        {{"--index", "--list"}, "No index number specified." + example + "--index=1 --version\n"},
        {{"--index=abc", "--list"},
         "Invalid value \"abc\" for --index." + example + "--index=1 --version\n"},
        {{"--index=-1", "--list"}, "Invalid value \"-1\" for --index."},
        {{"--index=1x", "--list"}, "Invalid value \"1x\" for --index."},
        {{"--pcisegbus", "--list"},
         "ERROR: Incorrect format with --pcisegbus, the argument should comply\n"
         "       with the <SEG#>:<BUS#>[:<DEV#>.<FUN#>] format.\n\n"
         "Example: Display version when a device match with Segment# = 0 and Bus# = 2.\n"
         "  > romvise_eng --pcisegbus 0:2 --version\n"},
        {{"--pcisegbus", "0:zz", "--list"},
         "Invalid value \"0:zz\" for --pcisegbus." + example + "--pcisegbus 0:2 --version\n"},
        {{"--pcisegbus", "0:100", "--list"}, "Invalid value \"0:100\" for --pcisegbus."},
        {{"--pcisegbus", "0:1:0.9", "--list"}, "Invalid value \"0:1:0.9\" for --pcisegbus."},
        {{"--pcisegbus", "0:1:0.0.1", "--list"}, "Invalid value \"0:1:0.0.1\" for --pcisegbus."},
        {{"--pcisegbus", "0:1:0:0", "--list"}, "Invalid value \"0:1:0:0\" for --pcisegbus."},
        {{"--pcisegbus", "0:1.0", "--list"}, "Invalid value \"0:1.0\" for --pcisegbus."},
        {{"--filterdevid=08g0", "--list"}, "Invalid value \"08g0\" for --filterdevid."},
        {{"--filterdevid=0800,1FFFF", "--list"}, "Invalid value \"1FFFF\" for --filterdevid."},
        {{"--reversefilterid=zz", "--list"}, "Invalid value \"zz\" for --reversefilterid."},
        {{"--fwindex=q", "--version", "a.krr"}, "Invalid value \"q\" for --fwindex."},
        {{"--override=two", "--list"}, "Invalid value \"two\" for --override."},
        {{"image"},
         "Firmware image filename must have a valid extension. ( .rom .krr .efr .efirom )\n"},
    };
    // Each case gets a fresh rig, so output and the hardware access count start empty and cannot
    // carry over from the previous case.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.words.front() + " " + c.shown);
        CEngineeringRig rig({kFirstGpu});
        EXPECT_EQ(rig.Run(c.words), 5);
        EXPECT_TRUE(Contains(rig.out, c.shown)) << rig.out;
        // The missing adapter-list header is a second sign that enumeration never began.
        EXPECT_FALSE(Contains(rig.out, "Korvan display adapters present")) << rig.out;
        EXPECT_EQ(rig.HardwareAccesses(), 0u);
    }
}

// The folder "missing" is never created, so opening the log fails with "No such file or
// directory". The run exits with 3, the same code the failure table gives I/O errors, prints only
// that line on standard error, and makes no hardware access.
TEST(EngineeringSetup, LogFilesThatCannotBeCreatedEndWithThreeBeforeAnyHardware)
{
    for (const std::string word : {"--log=", "--crashlog="})
    {
        SCOPED_TRACE(word);
        CEngineeringRig rig({kFirstGpu});
        // Built inside the scratch folder, so the path is absolute and unique to this rig.
        const std::string name = rig.folder.Path().string() + "/missing/run.log";
        EXPECT_EQ(rig.Run({word + name, "--list"}), 3);
        EXPECT_EQ(rig.err,
                  "\nI/O ERROR: Cannot open file: " + name + " (No such file or directory)\n");
        EXPECT_EQ(rig.HardwareAccesses(), 0u);
    }
}

// The crash log holds one run's log: a second run empties it first.
TEST(EngineeringSetup, CrashLogReceivesEveryFlushedMessageOfOneRun)
{
    CEngineeringRig rig({kFirstGpu, kSecondGpu});
    const std::string name = rig.folder.Path().string() + "/crash.log";
    // Re-reads the whole file on every call, so each check sees what is on disk after the latest
    // run.
    const auto logged = [&]
    {
        std::ifstream file(name);
        return std::string((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(rig.Run({"--crashlog=" + name, "--list"}), 0);
    EXPECT_TRUE(Contains(rig.out, "Generated a log file \"" + name + "\".\n"));
    // The command name and an adapter entry ("<1>", the second adapter) both reach the crash log,
    // not just the console.
    EXPECT_TRUE(Contains(logged(), "Command: list\n")) << logged();
    EXPECT_TRUE(Contains(logged(), "<1> Korvan Avrel2 800")) << logged();

    // Same file name again: the earlier "Command: list" must be gone, so the file is emptied at
    // the start of the run rather than appended to.
    EXPECT_EQ(rig.Run({"--crashlog=" + name, "--buildinfo"}), 0);
    EXPECT_TRUE(Contains(logged(), "Command: buildinfo\n")) << logged();
    EXPECT_FALSE(Contains(logged(), "Command: list\n")) << logged();
}

// One row per failure kind: the console text, beep level and exit code. For example, io_error
// gives the "I/O ERROR" prefix, beep 2 and exit 3; environment_error adds the DOS note and exits
// with 6. A thrown int, which is not a std::exception, reports "Unknown failure." and exits with
// 2.
TEST(EngineeringFailures, EachKindHasItsPrefixBeepAndExitCode)
{
    struct Case
    {
        const char* name;
        std::function<void()> raise;
        std::string logged;
        int beep;
        int exitCode;
    };
    const std::vector<Case> cases = {
        {"io", [] { throw io_error("disk"); }, "\nI/O ERROR: disk\n", 2, 3},
        {"domain", [] { throw std::domain_error("d"); }, "\nPROGRAMMING ERROR: d\n", 2, 4},
        {"range", [] { throw std::out_of_range("r"); }, "\nPROGRAMMING ERROR: r\n", 2, 4},
        {"environment", [] { throw environment_error("e"); },
         "\nERROR: e\nNOTE: This program can only be run under DOS.\n", 1, 6},
        {"runtime", [] { throw std::runtime_error("x"); }, "\nERROR: x\n", 1, 2},
        {"abort", [] { throw user_abort_error("Update aborted"); }, "\nERROR: Update aborted\n", 1,
         2},
        {"user", [] { throw user_error("bad"); }, "\nERROR: bad\n", 1, 2},
        {"logic", [] { throw std::logic_error("l"); }, "\nERROR: l\n", 1, 2},
        {"memory", [] { throw std::bad_alloc(); }, "\nERROR: std::bad_alloc\n", 1, 2},
        {"other", [] { throw 7; }, "\nERROR: Unknown failure.\n", 1, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CLog log;
        std::ostringstream console;
        std::ostringstream belowFour;
        // Two sinks split the log by tier. "console" gets the Console tier and above, which is
        // where the report must land; "belowFour" gets Lowest through Detail and must stay empty.
        CScopedLogSink errorSink(&log, &console, LogTier::Console, LogTier::Highest);
        CScopedLogSink lowSink(&log, &belowFour, LogTier::Lowest, LogTier::Detail);
        CRefPtr<CBeepRecorder> ui(new CBeepRecorder);
        // The exception is captured as an exception_ptr because ReportRunFailure is handed the
        // stored failure and rethrows nothing here.
        std::exception_ptr failure;
        try
        {
            c.raise();
        }
        catch (...)
        {
            failure = std::current_exception();
        }
        EXPECT_EQ(ReportRunFailure(failure, &log, ui.get()), c.exitCode);
        EXPECT_EQ(console.str(), c.logged);
        EXPECT_EQ(belowFour.str(), "");
        EXPECT_EQ(ui->beepLevel, c.beep);
        // Whatever the kind, the test expects the log level to read 3 after the report.
        EXPECT_EQ(log.GetLevel(), 3);
    }
}

namespace
{
// Takes the display driver of the first adapter away, then fails.
class CFailingApp : public CTestRomviseApp
{
public:
    // The test must set raise before Run; calling an empty std::function throws
    // std::bad_function_call.
    CFailingApp(int argc, char** argv) : CTestRomviseApp(argc, argv) {}
    std::function<void()> raise;

protected:
    // Enumerates the adapters on the PCI bus, disables the display driver of the first one, then
    // calls raise. The driver is therefore taken before the failure, and the test can check that
    // the app gives it back. adapters.front() needs at least one adapter, so the test rig has two.
    void RunCommand(EngineeringValues& values) override
    {
        DisplayAdapterList adapters;
        EnumerateAdapters(adapters, GetPCIBus(), values.adapters, {}, false, false, values.log,
                          false);
        values.flasher->DisableDisplayDriver(adapters.front(), values.log, true);
        raise();
    }
};
} // namespace

// Whatever kind of failure escapes the command, the driver of 01:00 must be bound again
// afterwards. The exit code and message follow the failure table, and the --reboot given on the
// line is not carried out.
TEST(EngineeringFailures, EveryFailureOfACommandGivesTheDisplayDriverBack)
{
    struct Case
    {
        const char* name;
        std::function<void()> raise;
        int exitCode;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"runtime", [] { throw std::runtime_error("x"); }, 2, "\nERROR: x\n"},
        {"io", [] { throw io_error("disk"); }, 3, "\nI/O ERROR: disk\n"},
        {"memory", [] { throw std::bad_alloc(); }, 2, "\nERROR: std::bad_alloc\n"},
        {"other", [] { throw 7; }, 2, "\nERROR: Unknown failure.\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CEngineeringRig rig({kFirstGpu, kSecondGpu});
        std::unique_ptr<CFailingApp> app =
            rig.MakeApp<CFailingApp>({"--auto", "--list", "--reboot"});
        bool takenBeforeTheFailure = false;
        // Records, at the moment of failure, that the driver is really unbound. This proves the
        // later rebinding is a restore and not a driver that was never removed.
        app->raise = [&]
        {
            takenBeforeTheFailure = !rig.DriverBound(1, 0);
            c.raise();
        };
        EXPECT_EQ(rig.Run(*app), c.exitCode);
        EXPECT_TRUE(takenBeforeTheFailure);
        EXPECT_TRUE(rig.DriverBound(1, 0));
        EXPECT_TRUE(Contains(rig.err, c.shown)) << rig.err;
        // No reboot after a failed command.
        EXPECT_EQ(rig.Machine().RebootCount(), 0u);
    }
}

// The words give --list before --version, yet the version table runs, so the chain's own order
// decides, not the order on the command line. The version header also contains "Korvan display
// adapters present in system:", so the negative check needs "\n<0>" to tell the two apart.
TEST(EngineeringChain, TheFirstSetWordOfTheChainRuns)
{
    CEngineeringRig rig({kFirstGpu, kSecondGpu});
    EXPECT_EQ(rig.Run({"--auto", "--list", "--version"}), 0);
    EXPECT_TRUE(Contains(rig.out, "BIOS Versions of Korvan display adapters present in system:"));
    EXPECT_FALSE(Contains(rig.out, "Korvan display adapters present in system:\n<0>"));
}

// The rig has 0x0800 on bus 1 and 0x0801 ("801 Duo") on bus 2. Filters can repeat or take comma
// lists; an ID that matches no adapter, such as FFFE or FFFF here, only adds nothing. The row with
// 0900 matches nothing and prints the not-found line, and the run still exits with 0.
TEST(EngineeringSetup, DeviceIdFiltersOfTheCommandLine)
{
    struct Case
    {
        std::vector<std::string> words;
        std::vector<std::string> listed;
        std::vector<std::string> notListed;
    };
    const std::string first = "<0> Korvan Avrel2 800 ";
    const std::string duo = "Korvan Avrel2 801 Duo";
    const std::vector<Case> cases = {
        {{"--filterdevid=0801"}, {"<0> " + duo}, {"<1> "}},
        {{"--filterdevid=0800", "--filterdevid=0801"}, {first, "<1> " + duo}, {"<2> "}},
        {{"--filterdevid=0800,FFFE"}, {first, "<1> " + duo}, {"<2> "}},
        {{"--filterdevid=0801,FFFF"}, {"<0> " + duo}, {"<1> "}},
        {{"--reversefilterid=0801"}, {first}, {duo, "<1> "}},
        {{"--filterdevid=0900"}, {"No Korvan display adapters found."}, {"<0> "}},
        // Both given: no filter at all.
        {{"--filterdevid=0801", "--reversefilterid=0801"}, {first, "<1> " + duo}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.words.front());
        // The second adapter differs from kFirstGpu only in device ID, which is what the filters
        // select on.
        CEngineeringRig rig({kFirstGpu, {2, 0, 0x0801, RigFirmware()}});
        std::vector<std::string> words = c.words;
        words.push_back("--list");
        EXPECT_EQ(rig.Run(words), 0);
        for (const std::string& text : c.listed)
        {
            EXPECT_TRUE(Contains(rig.out, text)) << rig.out;
        }
        for (const std::string& text : c.notListed)
        {
            EXPECT_FALSE(Contains(rig.out, text)) << rig.out;
        }
    }
}

// With no command word the usage screen is shown and the run exits with 5; "q" is the key typed
// during that run. --reboot alone counts as enough to run: it exits with 0 and reboots the
// simulated machine once.
TEST(EngineeringChain, NoCommandShowsTheUsageScreenUnlessARebootFollows)
{
    CEngineeringRig rig({kFirstGpu});
    EXPECT_EQ(rig.Run({"--auto"}, "q"), 5);
    EXPECT_TRUE(Contains(rig.out, "-- Primary Commands --"));
    EXPECT_EQ(rig.Run({"--auto", "--reboot"}), 0);
    EXPECT_EQ(rig.Machine().RebootCount(), 1u);
}

namespace
{
// Counts the adapter selections a guard asks for.
class CCountingApp : public CTestRomviseApp
{
public:
    CCountingApp(int argc, char** argv) : CTestRomviseApp(argc, argv) {}
    // Counts SelectAdapters calls and records the index and includeUncatalogued it was given, then
    // delegates unchanged. Tests can see whether and how a guard asked for a selection.
    DisplayAdapterList
    SelectAdapters(CRefPtr<IUserInterface> ui, CRefPtr<IDisplayAdapterDatabase> database,
                   CRefPtr<IBoardDatabase> boards, const std::vector<DeviceIdFilter>& filters,
                   bool includeUncatalogued, CRefPtr<IPCIBus> bus, int index, CLog* log) override
    {
        ++selections;
        lastIndex = index;
        lastIncludeUncatalogued = includeUncatalogued;
        return CTestRomviseApp::SelectAdapters(ui, database, boards, filters, includeUncatalogued,
                                               bus, index, log);
    }
    int selections = 0;
    int lastIndex = 0;
    bool lastIncludeUncatalogued = false;
};
} // namespace

// Runs one chain row directly with hand-built values and a handler that counts calls. The refusal
// message, the number of selections and whether the row logged its command show the order in which
// guards run. "power before override" gets the low-power message even with an override set,
// because PowerCheck comes before RefuseOverride. "EEPROM override" sets both overrides and gets
// the EEPROM message, so EEPROM is checked first. "selection first" selects once before refusing.
TEST(EngineeringChain, GuardsApplyInTheRowsOrderAndRefuseBeforeSelection)
{
    struct Case
    {
        const char* name;
        std::vector<ChainGuard> guards;
        bool lowPower;
        bool overrideEEPROM;
        bool overrideAdapter;
        std::string error; // empty: the handler runs
        int selections;
    };
    using enum ChainGuard;
    // The guard order the cases treat as a writing command's row.
    const std::vector<ChainGuard> writing = {LogCommand, PowerCheck, RefuseOverride, OneAdapter};
    const std::string lowPower = ICrossPlatform::GetLowPowerMessage();
    const std::vector<Case> cases = {
        {"all pass", writing, false, false, false, "", 1},
        {"low power", writing, true, false, false, lowPower, 0},
        {"power before override", writing, true, true, false, lowPower, 0},
        {"EEPROM override", writing, false, true, true,
         "EEPROM override not allowed for write operations", 0},
        {"adapter override", writing, false, false, true,
         "Display adapter override not allowed for write operations", 0},
        {"selection first",
         {LogCommand, OneAdapter, RefuseOverride},
         false,
         true,
         false,
         "EEPROM override not allowed for write operations",
         1},
        {"file", {FileRequired, OneAdapter}, false, false, false, "No filename specified.", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The second argument puts the machine on a battery charged 20 percent, the state that
        // triggers the low-power refusal.
        CEngineeringRig rig({kFirstGpu, kSecondGpu}, c.lowPower);
        // Index 1 is given both on the command line and in values.index, so the selection picks
        // the second adapter, on bus 2.
        std::unique_ptr<CCountingApp> app = rig.MakeApp<CCountingApp>({"--index=1"});
        EngineeringValues values(app->Console());
        CLog log;
        std::ostringstream logged;
        CScopedLogSink sink(&log, &logged, LogTier::Lowest, LogTier::Highest);
        values.log = &log;
        values.commandLine = ICommandLine::GetInstance();
        values.ui = GetUserInterface();
        values.adapters = CreateDisplayAdapterDatabase();
        values.boards = GetBoardDatabase();
        values.index = 1;
        values.overrideEEPROM = c.overrideEEPROM;
        values.overrideAdapter = c.overrideAdapter;
        int handled = 0;
        const ChainRow row{
            .words = {"test"}, .guards = c.guards, .logText = "", .handler = nullptr};
        ChainRow runnable = row;
        // The handler lambda captures nothing, so it reaches this case's counter through a
        // function-local static pointer that is re-aimed at `handled` on each iteration.
        static int* handledCount = nullptr;
        handledCount = &handled;
        runnable.handler = [](EngineeringCommand&) { ++*handledCount; };
        EngineeringCommand command{*app, values, nullptr};
        std::string error;
        try
        {
            RunChainRow(runnable, command);
        }
        catch (const std::runtime_error& failure)
        {
            error = failure.what();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(handled, c.error.empty() ? 1 : 0);
        EXPECT_EQ(app->selections, c.selections);
        // rfind with position 0 is a prefix test. It returns 0 only if the log begins with
        // "Command: test\n", which is expected exactly when LogCommand is the row's first guard.
        EXPECT_EQ(logged.str().rfind("Command: test\n", 0),
                  c.guards.front() == LogCommand ? 0u : std::string::npos);
        if (c.error.empty())
        {
            EXPECT_EQ(command.adapter->GetDevice()->GetBus(), 2);
        }
    }
}

// --check with --override=2 still leads to a selection call with index -2 and no uncatalogued
// adapters. The adapter menu appears on standard error, and the typed Escape ends the run as
// "Update aborted" with exit code 2.
TEST(EngineeringChain, OneAdapterGuardsAskInsteadOfTakingAll)
{
    CEngineeringRig rig({kFirstGpu, kSecondGpu});
    std::unique_ptr<CCountingApp> app = rig.MakeApp<CCountingApp>({"--check", "--override=2"});
    EXPECT_EQ(rig.Run(*app, "\x1b"), 2);
    EXPECT_EQ(app->lastIndex, -2);
    EXPECT_FALSE(app->lastIncludeUncatalogued);
    EXPECT_TRUE(Contains(rig.err, "Select a display adapter:\n<0> "));
    EXPECT_TRUE(Contains(rig.err, "\nERROR: Update aborted\n"));
}
