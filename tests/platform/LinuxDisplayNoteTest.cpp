// The display driver a run unbinds on Linux, noted in the state folder
// before the unbind: bound again from the note by the run itself, or by a
// later run when the first one ended without binding it, never while the
// first one lives. Each run is an operating-system layer of its own over the
// same sysfs tree and state folder, as two processes are.

#include "core/CrossPlatformImpl.h"
#include "core/DisplayNotes.h"
#include "core/Log.h"
#include "tests/platform/LinuxDevicesFixture.h"
#include "tests/support/FakePlatform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace
{
struct LinuxDisplayNoteTest : LinuxDevicesFixture
{
    // A run: the Linux display devices, D3 cold and state folder over the
    // scratch trees.
    CRefPtr<CCrossPlatformImpl> StartRun()
    {
        PlatformServices services;
        services.clock = CRefPtr<IClock>(new CFakeClock);
        services.displayDevices = CRefPtr<IDisplayDeviceManager>(
            new CLinuxDisplayDeviceManager(tree.PciRoot()));
        services.d3Cold = CRefPtr<ID3ColdControl>(new CLinuxD3ColdControl(tree.PciRoot()));
        services.systemControl =
            CRefPtr<ISystemControl>(new CLinuxSystemControl({}, state.Path() / "romvise"));
        return CRefPtr<CCrossPlatformImpl>(new CCrossPlatformImpl(services));
    }

    std::string Note() const
    {
        std::ifstream file(NotePath());
        std::ostringstream text;
        text << file.rdbuf();
        return file ? text.str() : "(none)";
    }
    std::string NotePath() const
    {
        return DisplayNotePath((state.Path() / "romvise").string(), kGpu);
    }

    // Gives the second GPU a driver, so that a run can unbind it.
    void BindSecondGpu() const
    {
        std::filesystem::create_directory_symlink("../../drivers/korvan",
                                                  Device(kSecondGpu) / "driver");
    }

    // The notes and D3 cold entries in the state folder (locks left out).
    std::vector<std::string> StateEntries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(state.Path() / "romvise"))
        {
            const std::string name = entry.path().filename().string();
            if (!name.ends_with(".lock"))
            {
                names.push_back(name);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    testkit::CScratchDirectory state{"romvise-state"};
};
} // namespace

TEST_F(LinuxDisplayNoteTest, AnEndedRunsDriverIsBoundAgainFromItsNoteByTheNextRunOnly)
{
    CRefPtr<CCrossPlatformImpl> killed = StartRun();
    ASSERT_TRUE(killed->DisableDeviceDriver("DEV_2B80", nullptr));
    EXPECT_EQ(tree.Read(Driver("korvan") / "unbind"), kGpu);
    EXPECT_EQ(Note(), "function 0000:01:00.0\ndriver korvan\n");
    tree.Unlink(kGpu);

    // While the run lives its note is left alone.
    CRefPtr<CCrossPlatformImpl> next = StartRun();
    EXPECT_TRUE(next->GiveBackEndedRunsDisplayDrivers(nullptr).empty());
    EXPECT_EQ(tree.Read(Driver("korvan") / "bind"), "");

    // The run ends without binding the driver (nothing of it runs any more:
    // its lock goes with it).
    killed = nullptr;
    const std::vector<DisplayGiveBack> done = next->GiveBackEndedRunsDisplayDrivers(nullptr);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0].bound);
    EXPECT_EQ(done[0].text, "An earlier run ended with the display driver of 0000:01:00.0 "
                            "unbound; it is bound to korvan again.");
    EXPECT_EQ(tree.Read(Driver("korvan") / "bind"), kGpu);
    EXPECT_EQ(Note(), "(none)");
}

// The ended run also left D3 cold off, which sysfs keeps: the next run
// allows it again, unless another run still lives that turned it off on the
// same function (its adapter must not power down; it allows D3 cold itself
// when it ends).
struct LinuxD3ColdGiveBackTest : LinuxDisplayNoteTest, testing::WithParamInterface<bool>
{
};

TEST_P(LinuxD3ColdGiveBackTest, AnEndedRunsD3ColdIsAllowedAgainWhenNoOtherRunHoldsIt)
{
    const bool otherRunLives = GetParam();
    CRefPtr<CCrossPlatformImpl> killed = StartRun();
    ASSERT_TRUE(killed->DisableDeviceDriver("DEV_2B80", nullptr));
    ASSERT_EQ(tree.Read(Device(kGpu) / "d3cold_allowed"), "0\n");
    tree.Unlink(kGpu);
    killed = nullptr;
    CRefPtr<CCrossPlatformImpl> live;
    if (otherRunLives)
    {
        BindSecondGpu();
        live = StartRun();
        ASSERT_TRUE(live->DisableDeviceDriver("DEV_2B85", nullptr));
        tree.Unlink(kSecondGpu);
    }

    ASSERT_EQ(StartRun()->GiveBackEndedRunsDisplayDrivers(nullptr).size(), 1u);
    EXPECT_EQ(tree.Read(Driver("korvan") / "bind"), kGpu);
    EXPECT_EQ(tree.Read(Device(kGpu) / "d3cold_allowed"), otherRunLives ? "0\n" : "1\n");
    if (live)
    {
        live->EnableDeviceDriver(nullptr);
        EXPECT_EQ(tree.Read(Device(kGpu) / "d3cold_allowed"), "1\n");
        EXPECT_EQ(tree.Read(Device(kSecondGpu) / "d3cold_allowed"), "1\n");
    }
    EXPECT_EQ(StateEntries(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(OtherRunLives, LinuxD3ColdGiveBackTest, testing::Bool());

TEST_F(LinuxDisplayNoteTest, TheRunBindsItsOwnUnboundDriverAgainAndItsNoteGoes)
{
    CRefPtr<CCrossPlatformImpl> run = StartRun();
    ASSERT_TRUE(run->DisableDeviceDriver("DEV_2B80", nullptr));
    tree.Unlink(kGpu);
    run->EnableDeviceDriver(nullptr);
    EXPECT_EQ(tree.Read(Driver("korvan") / "bind"), kGpu);
    EXPECT_EQ(Note(), "(none)");
}

TEST_F(LinuxDisplayNoteTest, NoUnbindWithoutANote)
{
    // A state folder others may write to cannot hold a note.
    std::filesystem::create_directory(state.Path() / "romvise");
    std::filesystem::permissions(state.Path() / "romvise", std::filesystem::perms::group_write,
                                 std::filesystem::perm_options::add);
    CRefPtr<CCrossPlatformImpl> run = StartRun();
    std::ostringstream console;
    CScopedLogSink consoleSink(GetLog(), &console, LogTier::Console, LogTier::Highest);
    ASSERT_TRUE(run->DisableDeviceDriver("DEV_2B80", nullptr));
    EXPECT_EQ(tree.Read(Driver("korvan") / "unbind"), "");
    EXPECT_EQ(console.str(), "WARNING: The state folder " + (state.Path() / "romvise").string() +
                                 " cannot hold update records: other users can write to it. The "
                                 "display driver of 0000:01:00.0 is left bound.\n");
}

// Notes of ended runs whose function is gone, or has its driver bound again,
// are removed with nothing bound and nothing said.
TEST_F(LinuxDisplayNoteTest, ANoteOfAGoneOrBoundFunctionIsRemovedSilently)
{
    CRefPtr<CCrossPlatformImpl> run = StartRun();
    const std::string folder = run->GetStateDirectory();
    const std::string gone = "0000:09:00.0";
    CHeldDisplayNote(folder, {gone, "korvan"});
    CHeldDisplayNote(folder, {kGpu, "korvan"}); // its driver is bound
    ASSERT_TRUE(std::filesystem::exists(DisplayNotePath(folder, gone)));

    EXPECT_TRUE(StartRun()->GiveBackEndedRunsDisplayDrivers(nullptr).empty());
    EXPECT_FALSE(std::filesystem::exists(DisplayNotePath(folder, gone)));
    EXPECT_EQ(Note(), "(none)");
    EXPECT_EQ(tree.Read(Driver("korvan") / "bind"), "");
}
