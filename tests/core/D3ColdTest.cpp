#include "core/D3Cold.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include "testkit/ScratchDirectory.h"
#include "tests/support/FakePlatform.h"

namespace
{
struct D3ColdFixture : ::testing::Test
{
    D3ColdFixture() { log.AddSink(&text, LogTier::Lowest, LogTier::Highest); }
    CRefPtr<CFakeD3ColdControl> control{new CFakeD3ColdControl};
    CLog log;
    std::ostringstream text;
};
} // namespace

TEST_F(D3ColdFixture, SetsEveryAnsweringGpuAndReportsEach)
{
    control->gpus = {{"0000:01:00.0", true, 0, 0},
                     {"0000:02:00.0", true, 5, 0},  // query fails: skipped silently
                     {"0000:03:00.0", true, 0, 7}}; // setting refused
    EXPECT_EQ(SetD3ColdCapability(control.get(), true, &log), kD3ColdSet);
    EXPECT_EQ(control->sets, (std::vector<std::pair<std::string, bool>>{{"0000:01:00.0", false},
                                                                        {"0000:03:00.0", false}}));
    EXPECT_FALSE(control->gpus[0].allowed);
    EXPECT_EQ(text.str(), "\n"
                          "Disable D3 cold capability successfully on GPU index 0x00.\n"
                          "Skip to Disable D3 cold capability due to with error code 0x00000007 "
                          "on GPU index 0x02.\n");
}

TEST_F(D3ColdFixture, ResultCodesForNoEnumerationAndNoGpuTakingIt)
{
    control->enumerateStatus = -2;
    EXPECT_EQ(SetD3ColdCapability(control.get(), false, &log), kD3ColdNoEnumeration);
    EXPECT_EQ(text.str(), "\nCannot enumerate GPUs in the system by KRAPI for setting D3 cold "
                          "capability.\n");
    EXPECT_EQ(SetD3ColdCapability(nullptr, false, nullptr), kD3ColdNoEnumeration);

    control->enumerateStatus = 0;
    EXPECT_EQ(SetD3ColdCapability(control.get(), false, &log), kD3ColdNotSet); // no GPU
    control->gpus = {{"0000:01:00.0", false, 0, 9}};
    EXPECT_EQ(SetD3ColdCapability(control.get(), false, &log), kD3ColdNotSet);
    EXPECT_EQ(control->sets.back(), (std::pair<std::string, bool>{"0000:01:00.0", true}));
}

// A setting for chosen GPUs touches only those, each known by its index in
// the whole list, and says which took it.
TEST_F(D3ColdFixture, SetsOnlyTheChosenGpus)
{
    control->gpus = {{"0000:01:00.0", false, 0, 0},
                     {"0000:02:00.0", false, 0, 0},
                     {"0000:03:00.0", false, 0, 7}};
    const std::set<std::string> only = {"0000:02:00.0", "0000:03:00.0"};
    std::set<std::string> taken;
    EXPECT_EQ(SetD3ColdCapability(control.get(), false, &log, {&only, &taken}), kD3ColdSet);
    EXPECT_EQ(taken, (std::set<std::string>{"0000:02:00.0"}));
    EXPECT_FALSE(control->gpus[0].allowed);
    EXPECT_TRUE(control->gpus[1].allowed);
    EXPECT_EQ(text.str(), "\n"
                          "Enable D3 cold capability successfully on GPU index 0x01.\n"
                          "Skip to Enable D3 cold capability due to with error code 0x00000007 "
                          "on GPU index 0x02.\n");
}

// Each run's entry takes the first slot no live run holds; the slot of an
// ended run is taken over with the functions its entry names, which the new
// run then answers for; an entry no run of this program wrote is passed by
// and left as it is.
TEST(D3ColdEntries, ARunTakesTheFirstFreeSlotAndAnEndedRunsFunctions)
{
    testkit::CScratchDirectory folder("romvise-state");
    const std::string state = folder.Path().string();
    auto text = [&](const std::string& name)
    {
        std::ifstream in(folder.Path() / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    {
        CRunD3ColdEntry ended(state, {"0000:09:00.0"});
        EXPECT_EQ(std::filesystem::path(ended.Path()).filename(), "d3cold-1.entry");
    }
    folder.WriteText("d3cold-2.entry", "function 0000:01:00.0\nnot an entry\n");
    ASSERT_EQ(::chmod((folder.Path() / "d3cold-2.entry").c_str(), 0600), 0);

    CRunD3ColdEntry first(state, {"0000:01:00.0"});
    EXPECT_EQ(std::filesystem::path(first.Path()).filename(), "d3cold-1.entry");
    EXPECT_EQ(first.Functions(), (std::set<std::string>{"0000:01:00.0", "0000:09:00.0"}));
    EXPECT_EQ(text("d3cold-1.entry"), "function 0000:01:00.0\nfunction 0000:09:00.0\n");

    CRunD3ColdEntry second(state, {"0000:01:00.0"});
    EXPECT_EQ(std::filesystem::path(second.Path()).filename(), "d3cold-3.entry");
    EXPECT_EQ(text("d3cold-2.entry"), "function 0000:01:00.0\nnot an entry\n");

    // What a live run's entry names, read without its lock.
    const D3ColdEntriesFound found = TakeEndedRunsD3ColdEntries(state, second.Path());
    EXPECT_TRUE(found.ended.size() == 1 && !found.ended[0].refusal.empty()) << "the planted one";
    EXPECT_EQ(found.liveRunFunctions, (std::set<std::string>{"0000:01:00.0", "0000:09:00.0"}));

    first.Keep({});
    EXPECT_FALSE(std::filesystem::exists(first.Path()));
}

// An entry whose lock cannot be opened (a link or a folder in the lock's
// place) may be a live run's: it is found as one whose lock cannot be
// opened, neither an ended run's (whose functions would get D3 cold allowed
// again, and whose entry would be removed) nor a live run's; its text names
// the entry, its functions and what to remove; and the entry, the lock's
// place and what a link names are left as they were.
TEST(D3ColdEntries, AnEntryWhoseLockCannotBeOpenedIsFoundAsSuch)
{
    struct Case
    {
        const char* name;
        bool linked;       // a link in the lock's place (else a folder)
        bool targetExists; // the link names a lock file no run holds
        const char* error;
    };
    const std::vector<Case> cases = {
        {"a link to nothing", true, false, "Too many levels of symbolic links"},
        {"a link to a lock file no run holds", true, true, "Too many levels of symbolic links"},
        {"a folder", false, false, "Is a directory"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        testkit::CScratchDirectory folder("romvise-state");
        const std::string entryText = "function 0000:05:00.0\nfunction 0000:06:00.0\n";
        const std::string entry = folder.WriteText("d3cold-1.entry", entryText);
        ASSERT_EQ(::chmod(entry.c_str(), 0600), 0);
        const std::filesystem::path lock = folder.Path() / "d3cold-1.lock";
        const std::filesystem::path target = folder.Path() / "elsewhere.lock";
        if (c.targetExists)
        {
            folder.WriteText("elsewhere.lock", "");
        }
        if (c.linked)
        {
            std::filesystem::create_symlink(target, lock);
        }
        else
        {
            std::filesystem::create_directory(lock);
        }
        const std::filesystem::file_type lockType = std::filesystem::symlink_status(lock).type();

        const D3ColdEntriesFound found = TakeEndedRunsD3ColdEntries(folder.Path().string());
        EXPECT_EQ(found.ended.size(), 0u) << "taken as an ended run's";
        EXPECT_EQ(found.liveRunFunctions, std::set<std::string>{});
        ASSERT_EQ(found.unopenable.size(), 1u);
        EXPECT_EQ(found.unopenable[0].functions,
                  (std::set<std::string>{"0000:05:00.0", "0000:06:00.0"}));
        EXPECT_EQ(UnopenableD3ColdText(found.unopenable[0]),
                  "The D3 cold entry " + entry +
                      " names 0000:05:00.0 and 0000:06:00.0, but its lock cannot be opened (" +
                      c.error +
                      "), so no run can tell whether the run that wrote it has ended: D3 cold "
                      "is not allowed again on those functions. Remove " +
                      lock.string() + ", as root; the next run then allows it again.");

        std::ifstream in(entry);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), entryText);
        EXPECT_EQ(std::filesystem::symlink_status(lock).type(), lockType);
        EXPECT_EQ(std::filesystem::exists(target), c.targetExists)
            << "nothing made through the link";
    }
}

// The temporary file a run killed while it wrote its entry left goes with
// the lock of its own slot, taken by a run claiming the slot or by one
// taking an ended run's entry; a live run's stays, and so does a link of
// that shape.
TEST(D3ColdEntries, StaleTemporariesGoWithTheLockOfTheirSlotOnly)
{
    testkit::CScratchDirectory folder("romvise-state");
    const std::string state = folder.Path().string();
    CStateEntry live(folder.Path() / "d3cold-3.entry");
    ASSERT_EQ(live.TryLock(), StateLockStatus::Taken);
    const std::string liveTemporary = folder.WriteText(".d3cold-3.entry.Qw12Er", "function ");
    const std::string claimedTemporary = folder.WriteText(".d3cold-1.entry.Ab12Cd", "function ");
    folder.WriteText("d3cold-2.entry", "function 0000:02:00.0\n");
    ASSERT_EQ(::chmod((folder.Path() / "d3cold-2.entry").c_str(), 0600), 0);
    const std::string endedTemporary = folder.WriteText(".d3cold-2.entry.Zx34Cv", "function ");
    const std::filesystem::path link = folder.Path() / ".d3cold-2.entry.L1nk00";
    std::filesystem::create_symlink(folder.Path() / "d3cold-2.entry", link);

    CRunD3ColdEntry run(state, {"0000:01:00.0"});
    EXPECT_EQ(std::filesystem::path(run.Path()).filename(), "d3cold-1.entry");
    EXPECT_FALSE(std::filesystem::exists(claimedTemporary));
    EXPECT_TRUE(std::filesystem::exists(endedTemporary)) << "removed without its slot's lock";

    const D3ColdEntriesFound found = TakeEndedRunsD3ColdEntries(state, run.Path());
    ASSERT_EQ(found.ended.size(), 1u);
    EXPECT_EQ(found.ended[0].functions, std::set<std::string>{"0000:02:00.0"});
    EXPECT_FALSE(std::filesystem::exists(endedTemporary));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(std::filesystem::exists(liveTemporary));
}
