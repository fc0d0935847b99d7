// Display-driver control of the operating-system layer over the recording
// fakes: the device walk with the active adapter last, the monitor warning,
// D3 cold around the walk, enabling exactly what was disabled, and the restore
// with the flashing engine's hook.

#include "core/CommandLine.h"
#include "core/Console.h"
#include "core/CrossPlatform.h"
#include "core/D3Cold.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/Singleton.h"
#include "testkit/CapturedOutput.h"
#include "testkit/ErrorOf.h"
#include "testkit/ScratchDirectory.h"
#include "tests/support/FakePlatform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace
{
// Adapter context whose kind, bus and device number are fixed at construction. IsDisplayAttached
// returns displayAttached and counts each query in displayChecks. A test can choose whether a
// monitor is reported and also see whether the layer asked.
class CFakeAdapter : public CReferenceCountImpl, public IAdapterContext
{
public:
    ROMVISE_REFCOUNT_FORWARD
    CFakeAdapter(uint32_t kind, uint8_t bus, uint8_t device) : kind(kind), bus(bus), device(device)
    {
    }
    uint32_t GetDeviceKind() override { return kind; }
    uint8_t GetBusNumber() override { return bus; }
    uint8_t GetDeviceNumber() override { return device; }
    bool IsDisplayAttached() override
    {
        ++displayChecks;
        return displayAttached;
    }

    uint32_t kind;
    uint8_t bus;
    uint8_t device;
    // Defaults to true, so only a test that clears it reports an adapter without a monitor.
    bool displayAttached = true;
    int displayChecks = 0;
};

// Display-driver hook that appends "load" or "reset" to calls in the order the layer invokes it.
// On load it keeps raw pointers to the adapter, EEPROM and database it was handed, then runs
// duringLoad, then throws loadError if set. Tests compare calls with an expected sequence to see
// how far a restore went.
class CRecordingHook : public CReferenceCountImpl, public IDisplayDriverHook
{
public:
    ROMVISE_REFCOUNT_FORWARD
    void LoadPreOSApp(CRefPtr<IAdapterContext> adapter, CRefPtr<IReferenceCount> eeprom,
                      CRefPtr<IReferenceCount> database, CLog*) override
    {
        // Recorded before the callback and the throw, so a load that fails or re-enters still
        // shows in calls.
        calls.push_back("load");
        // Only raw pointers are kept, so the hook holds no reference. The restore test expects the
        // EEPROM and database objects to be destroyed afterwards.
        loadedAdapter = adapter.get();
        loadedEeprom = eeprom.get();
        loadedDatabase = database.get();
        // Runs inside LoadPreOSApp, so a test can call back into the layer while a restore is
        // still under way.
        if (duringLoad)
        {
            duringLoad();
        }
        if (!loadError.empty())
        {
            throw std::runtime_error(loadError);
        }
    }
    void ResetDriverState() override { calls.push_back("reset"); }

    std::vector<std::string> calls;
    IAdapterContext* loadedAdapter = nullptr;
    IReferenceCount* loadedEeprom = nullptr;
    IReferenceCount* loadedDatabase = nullptr;
    std::string loadError; // non-empty: LoadPreOSApp throws it
    std::function<void()> duringLoad;
};

// Something the flash context holds; records when it goes.
class CHeldObject : public CReferenceCountImpl, public IReferenceCount
{
public:
    ROMVISE_REFCOUNT_FORWARD
    explicit CHeldObject(bool* destroyed) : m_destroyed(destroyed) {}
    // Writes through the pointer, so the flag must outlive the object. The tests keep it as a
    // local of the test body.
    ~CHeldObject() override { *m_destroyed = true; }

private:
    bool* m_destroyed;
};

// Gives each test a sink that captures every log tier into m_out, and a fake platform with three
// display-class PCI devices and two D3 cold GPUs. It also sets up the process-wide layer with one
// adapter and a primary adapter at bus 1.
class DisplayDriverControlTest : public ::testing::Test
{
protected:
    DisplayDriverControlTest()
    {
        // The sink spans every tier, so tests can search m_out for any message the layer logs.
        m_sink = m_log.AddSink(&m_out, LogTier::Lowest, LogTier::Highest);
        // Two GPUs, the one at bus 1 listed first, and a device of another
        // maker that is never touched.
        m_platform.devices->AddPciDevice("0000:01:00.0", 0x7E2B, 0x0C00, 0x030000, 1, 0, 0,
                                         "Korvan Dolvik1 C00");
        // Listed second although the active adapter in most tests sits at bus 1. The walk order
        // expected by the tests therefore differs from list order.
        m_platform.devices->AddPciDevice("0000:02:00.0", 0x7E2B, 0x0B00, 0x030000, 2, 0, 0,
                                         "Korvan Dolvik B00");
        // Its vendor ID differs from the other two, and no test expects a change naming
        // 0000:03:00.0.
        m_platform.devices->AddPciDevice("0000:03:00.0", 0x10DE, 0x2504, 0x030000, 3, 0, 0,
                                         "Other GPU");
        // Only the first two functions take part in D3 cold. Tests address them as gpus[0] (bus 1)
        // and gpus[1] (bus 2).
        m_platform.d3Cold->gpus = {{"0000:01:00.0"}, {"0000:02:00.0"}};
        m_os = GetCrossPlatform();
        // With a count of one the monitor warning is not asked, as the first row of the warning
        // test shows.
        m_os->SetAdapterCount(1);
        // Bus 1, device 0, matching the first listed device. Kind 12 lies outside the kinds the
        // facts test treats as exempt, so this adapter counts as managed.
        m_os->SetPrimaryAdapter(CRefPtr<IAdapterContext>(m_primary.get()));
    }

    // Flattens the fake's change log into "disable <id>" or "enable <id>" strings, in the order
    // the layer made them. A whole walk then compares as one vector.
    std::vector<std::string> Changes()
    {
        std::vector<std::string> changes;
        for (const auto& change : m_platform.devices->changes)
        {
            changes.push_back(
                std::string(change.change == EDeviceStateChange::Disable ? "disable " : "enable ") +
                change.instanceId);
        }
        return changes;
    }

    CFakePlatform m_platform;
    CLog m_log;
    std::ostringstream m_out;
    int m_sink = 0;
    ICrossPlatform* m_os = nullptr;
    // Same kind, bus and device as m_primary, but a separate object. The hook test compares the
    // loaded adapter's address with m_active, which needs them distinct.
    CRefPtr<CFakeAdapter> m_primary{new CFakeAdapter(12, 1, 0)};
    CRefPtr<CFakeAdapter> m_active{new CFakeAdapter(12, 1, 0)};
};

TEST_F(DisplayDriverControlTest, DisablesEveryMakerDeviceWithTheActiveOneLast)
{
    m_os->SetActiveAdapter(CRefPtr<IAdapterContext>(m_active.get()));
    ASSERT_TRUE(m_os->ToggleDisplayDriver(GetConsole(), &m_log));
    EXPECT_TRUE(m_os->IsDisplayDriverDisabled());
    // Bus 2 is disabled before bus 1 because the active adapter is at bus 1 and goes last,
    // although the device list names bus 1 first.
    EXPECT_EQ(Changes(),
              (std::vector<std::string>{"disable 0000:02:00.0", "disable 0000:01:00.0"}));
    // D3 cold went off once, before the first device.
    EXPECT_EQ(m_platform.d3Cold->sets.size(), 2u);
    // The first recorded setting carries false, turning D3 cold off before any device; the test
    // asserts two recorded settings in all.
    EXPECT_FALSE(m_platform.d3Cold->sets[0].second);
    EXPECT_NE(m_out.str().find("Disable D3 cold capability before unloading driver...\n"),
              std::string::npos);
    // Two waits of 10000 are recorded, as many as the devices this walk disabled.
    EXPECT_EQ(m_platform.clock->waits, (std::vector<uint64_t>{10000, 10000}));

    // The second toggle enables the same two and restores D3 cold.
    m_platform.devices->changes.clear();
    ASSERT_TRUE(m_os->ToggleDisplayDriver(GetConsole(), &m_log));
    EXPECT_FALSE(m_os->IsDisplayDriverDisabled());
    // The enable walk runs in the reverse of the disable order: bus 1 first, then bus 2.
    EXPECT_EQ(Changes(), (std::vector<std::string>{"enable 0000:01:00.0", "enable 0000:02:00.0"}));
    EXPECT_TRUE(m_platform.d3Cold->sets.back().second);
    // The count in this line is the attempt that worked. Here that is the first, unlike the retry
    // test where attempts #00 to #49 all fail.
    EXPECT_NE(m_out.str().find("Restore D3 cold capability after 01 try.\n"), std::string::npos);
}

TEST_F(DisplayDriverControlTest, EnablesOnlyTheDevicesItDisabled)
{
    // The user had disabled the second GPU before the run.
    m_platform.devices->devices[1].status = {DeviceStatus::kHasProblem | DeviceStatus::kDisableable,
                                             DeviceStatus::kProblemDisabled};
    m_os->SetActiveAdapter(CRefPtr<IAdapterContext>(m_active.get()));
    m_os->ToggleDisplayDriver(GetConsole(), &m_log);
    m_os->ToggleDisplayDriver(GetConsole(), &m_log);
    // The device already disabled before the run is neither disabled nor enabled by the layer.
    // Only 0000:01:00.0 appears, once each way.
    EXPECT_EQ(Changes(), (std::vector<std::string>{"disable 0000:01:00.0", "enable 0000:01:00.0"}));
    // The user's disabled state on the second GPU survives both toggles unchanged.
    EXPECT_EQ(m_platform.devices->devices[1].status.problem, DeviceStatus::kProblemDisabled);
}

TEST_F(DisplayDriverControlTest, FailureToEnableIsReportedAndRemembered)
{
    std::ostringstream console;
    CScopedLogSink consoleSink(GetLog(), &console, LogTier::Console, LogTier::Highest);
    m_os->SetActiveAdapter(CRefPtr<IAdapterContext>(m_active.get()));
    m_os->ToggleDisplayDriver(GetConsole(), &m_log);
    // Set after the first toggle, so the disable succeeds and only the re-enable of 0000:01:00.0
    // fails with status 5.
    m_platform.devices->devices[0].changeError = 5;
    m_os->ToggleDisplayDriver(GetConsole(), &m_log);
    // The console sink receives this at the console tier. The driver stays reported as disabled
    // because one device is still off.
    EXPECT_EQ(console.str(), "Failed to re-enable display device 0000:01:00.0; enable it again or "
                             "restart the machine.\n");
    EXPECT_TRUE(m_os->IsDisplayDriverDisabled()) << "the device is still disabled";

    // Without a device list nothing can be enabled: said so, and remembered.
    console.str("");
    m_platform.devices->listFails = true;
    // With no device list the toggle returns false, and it repeats the message for the device it
    // still remembers.
    EXPECT_FALSE(m_os->ToggleDisplayDriver(GetConsole(), &m_log));
    EXPECT_EQ(console.str(), "Failed to re-enable display device 0000:01:00.0; enable it again or "
                             "restart the machine.\n");
    m_platform.devices->listFails = false;

    // A later attempt that works enables just that device.
    m_platform.devices->devices[0].changeError = 0;
    m_platform.devices->changes.clear();
    m_os->ToggleDisplayDriver(GetConsole(), &m_log);
    EXPECT_FALSE(m_os->IsDisplayDriverDisabled());
    // Only the remembered device is enabled. 0000:02:00.0, enabled in the earlier attempt, is not
    // touched again.
    EXPECT_EQ(Changes(), (std::vector<std::string>{"enable 0000:01:00.0"}));
}

TEST_F(DisplayDriverControlTest, RestoreTurnsD3ColdBackOnWhenNoDeviceCouldBeDisabled)
{
    for (auto& device : m_platform.devices->devices)
    {
        device.changeError = 5;
    }
    m_os->SetActiveAdapter(CRefPtr<IAdapterContext>(m_active.get()));
    // Every state change fails with 5, so no device counts as disabled, yet D3 cold was already
    // turned off before the first attempt.
    m_os->ToggleDisplayDriver(GetConsole(), &m_log);
    ASSERT_FALSE(m_os->IsDisplayDriverDisabled());
    ASSERT_FALSE(m_platform.d3Cold->gpus[0].allowed) << "turned off before the first disable";

    // Restore still allows D3 cold again on both GPUs. No driver-restore line appears, because no
    // device was disabled.
    m_os->RestoreDisplayDriver(&m_log);
    EXPECT_TRUE(m_platform.d3Cold->gpus[0].allowed);
    EXPECT_TRUE(m_platform.d3Cold->gpus[1].allowed);
    EXPECT_NE(m_out.str().find("Restore D3 cold capability after 01 try.\n"), std::string::npos);
    EXPECT_EQ(m_out.str().find("Restore the KR driver"), std::string::npos);
}

TEST_F(DisplayDriverControlTest, MonitorWarningWhenThePrimaryAdapterHasNoDisplay)
{
    struct Case
    {
        int32_t count;
        bool displayAttached;
        std::deque<int> keys;
        bool prompted;
        bool aborted;
    };
    // A single adapter never prompts, and with two adapters a primary that reports a monitor does
    // not prompt either. A primary without one prompts: 'y' continues, while 'n' aborts before any
    // device change.
    const Case cases[] = {
        {1, false, {}, false, false},
        {2, true, {}, false, false},
        {2, false, {'y'}, true, false},
        {2, false, {'n'}, true, true},
    };
    for (const Case& c : cases)
    {
        // Each row builds its own fake platform, keys and console, so key queues and device
        // changes do not carry from row to row.
        CFakePlatform platform;
        platform.devices->AddPciDevice("0000:01:00.0", 0x7E2B, 0x0C00, 0x030000, 1, 0, 0,
                                       "Korvan Dolvik1 C00");
        platform.console->keys = c.keys;
        ICrossPlatform* os = GetCrossPlatform();
        CRefPtr<CFakeAdapter> primary(new CFakeAdapter(12, 1, 0));
        primary->displayAttached = c.displayAttached;
        os->SetAdapterCount(c.count);
        os->SetPrimaryAdapter(CRefPtr<IAdapterContext>(primary.get()));
        std::ostringstream consoleOut;
        std::ostringstream consoleErr;
        // The console writes into local streams, so printed holds exactly what the layer wrote for
        // this row.
        CConsole console(consoleOut, consoleErr, nullptr);
        bool aborted = false;
        try
        {
            os->ToggleDisplayDriver(console, nullptr);
        }
        catch (const user_abort_error& error)
        {
            EXPECT_STREQ(error.what(), "User aborted");
            aborted = true;
        }
        const std::string printed = consoleOut.str();
        EXPECT_EQ(aborted, c.aborted);
        EXPECT_EQ(printed.find("Warning: Primary display adapter must plug-in a monitor") !=
                      std::string::npos,
                  c.prompted);
        if (c.prompted)
        {
            EXPECT_EQ(printed,
                      "\n  Warning: Primary display adapter must plug-in a monitor to avoid black\n"
                      "\t   screen when disabling Korvn display driver.\n"
                      "\n Please press 'y' to continue: \n");
        }
        // An abort leaves changes empty, and every other row disables the single listed device.
        EXPECT_EQ(platform.devices->changes.empty(), c.aborted);
    }
}

TEST_F(DisplayDriverControlTest, RestoreHandsTheFlashContextToTheHookAndEnablesTheDriver)
{
    CRefPtr<CRecordingHook> hook(new CRecordingHook());
    m_os->SetDisplayDriverHook(CRefPtr<IDisplayDriverHook>(hook.get()));
    bool loaderGone = false;
    bool eepromGone = false;
    bool databaseGone = false;
    CRefPtr<IReferenceCount> loader(new CHeldObject(&loaderGone));
    // The test also holds the loader, while only the layer holds the EEPROM and database objects.
    // Their flags therefore show when the layer lets go of each.
    m_os->SetFlashContext(loader, CRefPtr<IReferenceCount>(new CHeldObject(&eepromGone)),
                          CRefPtr<IReferenceCount>(new CHeldObject(&databaseGone)));
    m_os->SetActiveAdapter(CRefPtr<IAdapterContext>(m_active.get()));
    m_os->ToggleDisplayDriver(GetConsole(), &m_log);
    m_platform.devices->changes.clear();

    m_os->RestoreDisplayDriver(&m_log);
    // The hook loads the pre-OS application with the active adapter and then resets the driver
    // state. Both listed devices are enabled, and the active adapter is cleared.
    EXPECT_EQ(hook->calls, (std::vector<std::string>{"load", "reset"}));
    EXPECT_EQ(hook->loadedAdapter, m_active.get());
    EXPECT_NE(hook->loadedEeprom, nullptr);
    EXPECT_FALSE(m_os->IsDisplayDriverDisabled());
    EXPECT_EQ(Changes().size(), 2u);
    EXPECT_FALSE(m_os->GetActiveAdapter());
    EXPECT_NE(m_out.str().find("\nRestore the KR driver state automatically, and a reboot is "
                               "required.\n"),
              std::string::npos);
    // The platform let go of the loader without destroying what another holds.
    EXPECT_EQ(m_os->GetFlashLoader(), nullptr);
    // Still alive because the test's reference remains; dropping that reference destroys it, so
    // the layer no longer held one.
    EXPECT_FALSE(loaderGone);
    loader = nullptr;
    EXPECT_TRUE(loaderGone);
    // Enabling the driver emptied the flash context.
    EXPECT_TRUE(eepromGone);
    EXPECT_TRUE(databaseGone);
}

TEST_F(DisplayDriverControlTest, RestoreGivesTheDisplayBackWhenThePreOSAppFails)
{
    CRefPtr<CRecordingHook> hook(new CRecordingHook());
    hook->loadError = "Pre-OS App could not be loaded";
    m_os->SetDisplayDriverHook(CRefPtr<IDisplayDriverHook>(hook.get()));
    m_os->SetActiveAdapter(CRefPtr<IAdapterContext>(m_active.get()));
    m_os->ToggleDisplayDriver(GetConsole(), &m_log);
    m_platform.devices->changes.clear();

    // The hook's exception does not leave the restore. The reset and both enables still happen,
    // and the error text is logged.
    EXPECT_NO_THROW(m_os->RestoreDisplayDriver(&m_log));
    EXPECT_EQ(hook->calls, (std::vector<std::string>{"load", "reset"}));
    EXPECT_FALSE(m_os->IsDisplayDriverDisabled());
    EXPECT_EQ(Changes().size(), 2u);
    EXPECT_FALSE(m_os->GetActiveAdapter());
    EXPECT_NE(m_out.str().find("Pre-OS App could not be loaded\n"), std::string::npos);
}

// The pre-OS start reads the adapter's firmware, and a read that fails asks
// for the restore before it raises its error: that restore is the one under
// way, and starting it again would start the pre-OS application again.
TEST_F(DisplayDriverControlTest, ARestoreAskedForDuringTheRestoreIsLeftToIt)
{
    CRefPtr<CRecordingHook> hook(new CRecordingHook());
    hook->loadError = "Supported EEPROM not found";
    // Bounded, so that a restore that does start again shows as extra calls.
    hook->duringLoad = [&]
    {
        // Re-enters the restore at most twice. If the layer ignores the nested request, calls
        // stays at load then reset.
        if (hook->calls.size() < 3)
        {
            m_os->RestoreDisplayDriver(&m_log);
        }
    };
    m_os->SetDisplayDriverHook(CRefPtr<IDisplayDriverHook>(hook.get()));
    m_os->SetActiveAdapter(CRefPtr<IAdapterContext>(m_active.get()));
    m_os->ToggleDisplayDriver(GetConsole(), &m_log);
    m_platform.devices->changes.clear();

    m_os->RestoreDisplayDriver(&m_log);

    // A single load and a single reset show that the nested requests were left to the restore
    // already running.
    EXPECT_EQ(hook->calls, (std::vector<std::string>{"load", "reset"}));
    EXPECT_FALSE(m_os->IsDisplayDriverDisabled());
    EXPECT_EQ(Changes().size(), 2u);
    EXPECT_FALSE(m_os->GetActiveAdapter());
}

TEST_F(DisplayDriverControlTest, RestoreAfterARunThatNeverDisabledTheDriver)
{
    CRefPtr<CRecordingHook> hook(new CRecordingHook());
    m_os->SetDisplayDriverHook(CRefPtr<IDisplayDriverHook>(hook.get()));
    m_os->SetActiveAdapter(CRefPtr<IAdapterContext>(m_active.get()));
    // With no prior toggle the hook still loads the pre-OS application, but there is no reset, no
    // device change and no driver-restore message.
    m_os->RestoreDisplayDriver(&m_log);
    EXPECT_EQ(hook->calls, (std::vector<std::string>{"load"}));
    EXPECT_TRUE(m_platform.devices->changes.empty());
    EXPECT_EQ(m_out.str().find("Restore the KR driver"), std::string::npos);

    // An adapter of an older kind is not managed: no hook call at all.
    hook->calls.clear();
    // Kind 6 lies in the range the facts test treats as exempt, so the restore skips the hook
    // entirely.
    m_os->SetActiveAdapter(CRefPtr<IAdapterContext>(new CFakeAdapter(6, 1, 0)));
    m_os->RestoreDisplayDriver(&m_log);
    EXPECT_TRUE(hook->calls.empty());
}

TEST_F(DisplayDriverControlTest, SingleDeviceDisablingForTheBusScan)
{
    // Disables only the device matching that ID text, with one wait of 5000. The display-driver
    // disabled state stays false.
    ASSERT_TRUE(m_os->DisableDeviceDriver("VEN_7E2B&DEV_0B00", &m_log));
    EXPECT_EQ(Changes(), (std::vector<std::string>{"disable 0000:02:00.0"}));
    EXPECT_EQ(m_platform.clock->waits, (std::vector<uint64_t>{5000}));
    EXPECT_FALSE(m_os->IsDisplayDriverDisabled());

    m_os->RestoreDisplayDriver(&m_log);
    // Restore also enables a device disabled through this single-device path.
    EXPECT_EQ(Changes(), (std::vector<std::string>{"disable 0000:02:00.0", "enable 0000:02:00.0"}));
    m_platform.devices->changes.clear();
    m_os->EnableDeviceDriver(&m_log);
    // After the restore re-enabled it, nothing remains for EnableDeviceDriver to enable.
    EXPECT_TRUE(m_platform.devices->changes.empty()) << "nothing left to enable";
}

TEST_F(DisplayDriverControlTest, D3ColdRestoreRetriesABoundedNumberOfTimes)
{
    m_os->SetActiveAdapter(CRefPtr<IAdapterContext>(m_active.get()));
    m_os->ToggleDisplayDriver(GetConsole(), &m_log);
    // A nonzero enumerate status makes every D3 cold restore attempt fail, so the layer keeps
    // retrying.
    m_platform.d3Cold->enumerateStatus = 1;
    m_platform.clock->waits.clear();
    m_os->ToggleDisplayDriver(GetConsole(), &m_log);
    const std::string out = m_out.str();
    EXPECT_NE(out.find("#00: Retry to restore D3 cold capability...\n"), std::string::npos);
    EXPECT_NE(out.find("#49: Retry to restore D3 cold capability...\n"), std::string::npos);
    EXPECT_EQ(out.find("#50:"), std::string::npos);
    size_t retryWaits = 0;
    for (uint64_t wait : m_platform.clock->waits)
    {
        retryWaits += wait == 100000 ? 1 : 0;
    }
    // Attempts are numbered #00 to #49, with no #50, and exactly fifty waits of 100000: one per
    // retry.
    EXPECT_EQ(retryWaits, 50u);
}

TEST_F(DisplayDriverControlTest, ActiveAdapterFacts)
{
    // Before any active adapter is set, the layer reports it as not managed, and asking for its
    // bus throws.
    EXPECT_FALSE(m_os->IsActiveAdapterManaged());
    try
    {
        m_os->GetActiveAdapterBus();
        ADD_FAILURE();
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "Error: Display adapter was not initialized.");
    }
    // Every kind but the bridges, the GPU kinds up to 7 and kind 14 is
    // managed, the unlisted kinds 0, 1 and 15 included.
    for (uint32_t kind = 0; kind <= 16; ++kind)
    {
        m_os->SetActiveAdapter(CRefPtr<IAdapterContext>(new CFakeAdapter(kind, 4, 7)));
        const bool exempt = (kind >= 2 && kind <= 7) || kind == 14;
        EXPECT_EQ(m_os->IsActiveAdapterManaged(), !exempt) << kind;
    }
    // Bus and device come from the last adapter set, kind 16 at bus 4, device 7.
    EXPECT_EQ(m_os->GetActiveAdapterBus(), 4);
    EXPECT_EQ(m_os->GetActiveAdapterDevice(), 7);
}
} // namespace

using testkit::ErrorOf;

namespace
{
// Parses the given arguments against a table of the options the display-driver
// control reads.
void ParseOptions(std::vector<std::string> arguments)
{
    static const OptionDescriptor kTable[] = {
        {"auto", 'a', 0, "", ""},
        {"offswdriver", 'S', 0, "", ""},
    };
    // The program name goes first, in the place argv[0] takes.
    arguments.insert(arguments.begin(), "romvise");
    std::vector<char*> argv;
    for (std::string& argument : arguments)
    {
        // argv points into the strings of arguments, so that vector must not change after this
        // loop.
        argv.push_back(argument.data());
    }
    ICommandLine::Create(static_cast<int>(std::size(kTable)), kTable, static_cast<int>(argv.size()),
                         argv.data());
}
} // namespace

TEST_F(DisplayDriverControlTest, DeviceStatusDecidesWhetherADeviceIsDisabled)
{
    // A running device has its driver loaded, is started and can be disabled. The cases take one
    // of these away, add a problem code, or make the status unreadable.
    constexpr uint32_t kRunning =
        DeviceStatus::kDriverLoaded | DeviceStatus::kStarted | DeviceStatus::kDisableable;
    struct Case
    {
        const char* name;
        uint32_t statusError;
        DeviceStatus status;
        const char* logged; // the line the walk logs for the device, or null
        bool disabled;
    };
    const Case cases[] = {
        {"status unreadable",
         31,
         {kRunning, 0},
         "CM_Get_DevNode_Status(), Error code = 31\n",
         false},
        {"driver failed to start",
         0,
         {kRunning | DeviceStatus::kHasProblem, 43},
         "Disabling driver: Device Driver Status code = 43\n",
         false},
        {"problem 67 is no problem", 0, {kRunning | DeviceStatus::kHasProblem, 67}, nullptr, true},
        {"not started",
         0,
         {DeviceStatus::kDriverLoaded | DeviceStatus::kDisableable, 0},
         nullptr,
         false},
        {"cannot be disabled",
         0,
         {DeviceStatus::kDriverLoaded | DeviceStatus::kStarted, 0},
         nullptr,
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CFakePlatform platform;
        CFakeDisplayDeviceManager::Device& device = platform.devices->AddPciDevice(
            "0000:02:00.0", 0x7E2B, 0x0B00, 0x030000, 2, 0, 0, "Korvan Dolvik B00");
        device.statusError = c.statusError;
        device.status = c.status;
        CLog log;
        std::ostringstream out;
        log.AddSink(&out, LogTier::Lowest, LogTier::Highest);
        ICrossPlatform* os = GetCrossPlatform();
        os->SetAdapterCount(1);

        // The toggle returns true in every case, even when the walk disabled nothing.
        EXPECT_TRUE(os->ToggleDisplayDriver(GetConsole(), &log));
        EXPECT_EQ(os->IsDisplayDriverDisabled(), c.disabled);
        EXPECT_EQ(platform.devices->changes.size(), c.disabled ? 1u : 0u);
        if (c.logged)
        {
            EXPECT_NE(out.str().find(c.logged), std::string::npos) << out.str();
        }
        // The status-code line appears only in the case that expects it, and never for an
        // unreadable status or an unstarted device.
        EXPECT_EQ(out.str().find("Device Driver Status code") != std::string::npos,
                  c.logged && std::string(c.logged).find("Status code") != std::string::npos);
    }
}

TEST_F(DisplayDriverControlTest, ThirtyTwoBitBuildOnASixtyFourBitSystemRefusesToDisable)
{
    const std::string refusal = " The flasher cannot automatic disable the KR driver on Windows "
                                "x64,\n\tplease use the flasher 64-bit version instead.\n";
    // The fake system reports wow64, and both the toggle and the single-device disable then throw
    // the same refusal before any change.
    m_platform.system->wow64 = true;
    m_os->SetActiveAdapter(CRefPtr<IAdapterContext>(m_active.get()));
    EXPECT_EQ(ErrorOf([&] { m_os->ToggleDisplayDriver(GetConsole(), &m_log); }), refusal);
    EXPECT_EQ(ErrorOf([&] { m_os->DisableDeviceDriver("VEN_7E2B&DEV_0B00", &m_log); }), refusal);
    EXPECT_TRUE(m_platform.devices->changes.empty());
    EXPECT_FALSE(m_os->IsDisplayDriverDisabled());
}

TEST_F(DisplayDriverControlTest, MonitorWarningSkippedWithAutoAndNeedsAPrimaryAdapter)
{
    m_os->SetAdapterCount(2);
    m_os->SetPrimaryAdapter(nullptr);
    // With two adapters the warning needs a primary adapter. Without one the toggle throws before
    // touching any device.
    EXPECT_EQ(ErrorOf([&] { m_os->ToggleDisplayDriver(GetConsole(), &m_log); }),
              "Error: Primary display adapter was not initialized.");
    EXPECT_TRUE(m_platform.devices->changes.empty());

    // With "auto" nobody is asked, and no primary adapter is needed.
    ParseOptions({"--auto"});
    testkit::CCapturedOutput consoleOut;
    // "--auto" skips the prompt and the need for a primary adapter: nothing is printed, no key is
    // read, and the driver is disabled.
    EXPECT_TRUE(m_os->ToggleDisplayDriver(GetConsole(), &m_log));
    EXPECT_EQ(consoleOut.Take(), "");
    EXPECT_EQ(m_platform.console->keysWithoutEcho, 0);
    EXPECT_TRUE(m_os->IsDisplayDriverDisabled());
}

TEST_F(DisplayDriverControlTest, RestoreLeavesTheDriverAloneWithOffswdriver)
{
    CRefPtr<CRecordingHook> hook(new CRecordingHook());
    m_os->SetDisplayDriverHook(CRefPtr<IDisplayDriverHook>(hook.get()));
    m_os->SetActiveAdapter(CRefPtr<IAdapterContext>(m_active.get()));
    m_os->ToggleDisplayDriver(GetConsole(), &m_log);
    m_platform.devices->changes.clear();

    ParseOptions({"--offswdriver"});
    m_os->RestoreDisplayDriver(&m_log);
    // With --offswdriver the restore still loads the pre-OS application, but it neither resets nor
    // enables. The driver stays disabled, and the active adapter is still cleared.
    EXPECT_EQ(hook->calls, (std::vector<std::string>{"load"}));
    EXPECT_TRUE(m_platform.devices->changes.empty());
    EXPECT_TRUE(m_os->IsDisplayDriverDisabled());
    EXPECT_EQ(m_out.str().find("Restore the KR driver"), std::string::npos);
    EXPECT_FALSE(m_os->GetActiveAdapter());
}

TEST_F(DisplayDriverControlTest, D3ColdRestoreStopsWhenNoGpuTakesTheSetting)
{
    m_os->SetActiveAdapter(CRefPtr<IAdapterContext>(m_active.get()));
    m_os->ToggleDisplayDriver(GetConsole(), &m_log);
    for (auto& gpu : m_platform.d3Cold->gpus)
    {
        // Every GPU rejects the D3 cold setting with status 5.
        gpu.setStatus = 5;
    }
    m_platform.d3Cold->gpus[1].queryStatus = 7; // skipped without a word
    m_platform.clock->waits.clear();
    const size_t before = m_out.str().size();
    m_os->ToggleDisplayDriver(GetConsole(), &m_log);
    const std::string out = m_out.str().substr(before);
    EXPECT_NE(out.find("Skip to Enable D3 cold capability due to with error code 0x00000005 on "
                       "GPU index 0x00.\n"
                       "KR driver doesn't support the function to set D3 cold capability.\n"),
              std::string::npos)
        << out;
    // Only GPU index 0 is reported, with the status in eight hex digits. No retry line and no
    // 100000 wait follow, because no GPU took the setting.
    EXPECT_EQ(out.find("GPU index 0x01"), std::string::npos);
    EXPECT_EQ(out.find("Retry"), std::string::npos);
    EXPECT_EQ(std::count(m_platform.clock->waits.begin(), m_platform.clock->waits.end(), 100000u),
              0);
}

namespace
{
// A microcode loader stand-in whose clean-up, like the real one's, asks the
// operating-system layer whether it is still the registered loader.
class CLoaderProbe : public CReferenceCountImpl, public IReferenceCount
{
public:
    ROMVISE_REFCOUNT_FORWARD
    explicit CLoaderProbe(int* sawItselfRegistered) : m_sawItselfRegistered(sawItselfRegistered) {}
    // Stores 1 if the layer still returns this object as its flash loader when it is destroyed, 0
    // otherwise.
    ~CLoaderProbe() override
    {
        *m_sawItselfRegistered = GetCrossPlatform()->GetFlashLoader() == this ? 1 : 0;
    }

private:
    int* m_sawItselfRegistered;
};
} // namespace

TEST_F(DisplayDriverControlTest, RestoreReleasesTheLoaderWhileItIsStillRegistered)
{
    // Starts at -1, so a probe that was never destroyed fails the check as well.
    int sawItselfRegistered = -1;
    m_os->SetFlashContext(CRefPtr<IReferenceCount>(new CLoaderProbe(&sawItselfRegistered)), nullptr,
                          nullptr);
    m_os->SetActiveAdapter(CRefPtr<IAdapterContext>(m_active.get()));
    m_os->RestoreDisplayDriver(&m_log);
    EXPECT_EQ(sawItselfRegistered, 1) << "its clean-up must see it registered to close its session";
    EXPECT_EQ(m_os->GetFlashLoader(), nullptr);
}

// A run that ends with a flash context still set (a write that needed no
// restore of the display driver) lets go of it all: the loader, still seen
// registered by its own clean-up so that it closes its session, the EEPROM
// and the catalogue. A context left set keeps the loader, the user interface
// it holds and this layer alive past the run.
TEST_F(DisplayDriverControlTest, TheEndOfARunReleasesTheFlashContext)
{
    int sawItselfRegistered = -1;
    bool eepromGone = false;
    bool databaseGone = false;
    m_os->SetFlashContext(CRefPtr<IReferenceCount>(new CLoaderProbe(&sawItselfRegistered)),
                          CRefPtr<IReferenceCount>(new CHeldObject(&eepromGone)),
                          CRefPtr<IReferenceCount>(new CHeldObject(&databaseGone)));
    // Drops the whole context at once. The loader sees itself registered while it is destroyed,
    // and afterwards the layer holds no loader.
    m_os->ReleaseFlashContext();
    EXPECT_EQ(sawItselfRegistered, 1) << "its clean-up must see it registered to close its session";
    EXPECT_EQ(m_os->GetFlashLoader(), nullptr);
    EXPECT_TRUE(eepromGone);
    EXPECT_TRUE(databaseGone);
}

namespace
{
// The fixture with a state folder, in which a run left a D3 cold entry
// naming the first GPU and then its lock became something no run can open
// (a folder in its place): that entry may be a live run's.
class StuckD3ColdEntryTest : public DisplayDriverControlTest
{
protected:
    // Points the fake system's state directory at the scratch folder, which is already built
    // because members are constructed before the constructor body.
    StuckD3ColdEntryTest() { m_platform.system->stateDirectory = Folder(); }

    std::string Folder() const { return m_state.Path().string(); }
    // Turns the lock of the first entry slot into a folder.
    void MakeFirstSlotLockUnopenable() const
    {
        // Replacing the lock file with a directory makes opening it fail with "Is a directory",
        // the reason the expected text quotes.
        const std::filesystem::path lock = m_state.Path() / "d3cold-1.lock";
        std::filesystem::remove(lock);
        std::filesystem::create_directory(lock);
    }
    // The exact text the layer should report for the stuck entry in slot 1 naming the first GPU.
    std::string StuckEntryText() const
    {
        return "The D3 cold entry " + Folder() +
               "/d3cold-1.entry names 0000:01:00.0, but its lock cannot be opened (Is a "
               "directory), so no run can tell whether the run that wrote it has ended: D3 cold "
               "is not allowed again on that function. Remove " + Folder() +
               "/d3cold-1.lock, as root; the next run then allows it again.";
    }

    testkit::CScratchDirectory m_state{"romvise-state"};
};
} // namespace

// Beside the stuck entry, an ended run's entry names both GPUs: the next run
// allows D3 cold again only on the second, and says why not on the first.
TEST_F(StuckD3ColdEntryTest, AnEndedRunsD3ColdStaysOffWhereAStuckEntryNamesIt)
{
    {
        // The stuck entry is created first and takes slot 1, whose lock is later turned into a
        // folder. Leaving the scope destroys both entry objects, as runs that have ended.
        const CRunD3ColdEntry stuck(Folder(), {"0000:01:00.0"});
        const CRunD3ColdEntry ended(Folder(), {"0000:01:00.0", "0000:02:00.0"});
    }
    MakeFirstSlotLockUnopenable();
    // All GPUs start with D3 cold off, as an ended run that turned it off would leave them.
    for (auto& gpu : m_platform.d3Cold->gpus)
    {
        gpu.allowed = false;
    }

    // One result, unbound, carrying the stuck-entry text. GPU 1 is allowed again while GPU 0 stays
    // off.
    const std::vector<DisplayGiveBack> done = m_os->GiveBackEndedRunsDisplayDrivers(&m_log);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(done[0].bound);
    EXPECT_EQ(done[0].text, StuckEntryText());
    EXPECT_FALSE(m_platform.d3Cold->gpus[0].allowed);
    EXPECT_TRUE(m_platform.d3Cold->gpus[1].allowed);
}

// D3 cold was allowed on the first GPU when this run turned it off, so the
// run gives that change back at its end although the stuck entry names the
// GPU, also when the first bind of its driver failed and a later one worked.
TEST_F(StuckD3ColdEntryTest, TheRunGivesBackItsOwnChangeAfterAFailedBind)
{
    {
        const CRunD3ColdEntry stuck(Folder(), {"0000:01:00.0"});
    }
    MakeFirstSlotLockUnopenable();
    // This run disables the first GPU's driver itself, which turns D3 cold off on that GPU.
    ASSERT_TRUE(m_os->DisableDeviceDriver("VEN_7E2B&DEV_0C00", &m_log));
    ASSERT_FALSE(m_platform.d3Cold->gpus[0].allowed);

    m_platform.devices->devices[0].changeError = 5;
    m_os->EnableDeviceDriver(&m_log);
    // With the re-enable failing, D3 cold stays off on GPU 0 while the other GPU gets it back.
    EXPECT_FALSE(m_platform.d3Cold->gpus[0].allowed) << "its driver is still unbound";
    EXPECT_TRUE(m_platform.d3Cold->gpus[1].allowed);

    m_platform.devices->devices[0].changeError = 0;
    m_os->EnableDeviceDriver(&m_log);
    // A later successful enable gives GPU 0 its D3 cold back despite the stuck entry, because this
    // run made the change itself.
    EXPECT_TRUE(m_platform.d3Cold->gpus[0].allowed);
    EXPECT_TRUE(m_platform.d3Cold->gpus[1].allowed);
}
