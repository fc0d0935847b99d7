// The display driver a run unbinds on Linux, noted in the state folder
// before the unbind: bound again from the note by the run itself, or by a
// later run when the first one ended without binding it, never while the
// first one lives. Each run is an operating-system layer of its own over the
// same sysfs tree and state folder, as two processes are.

#include "core/CrossPlatformImpl.h"
#include "core/D3Cold.h"
#include "core/DisplayNotes.h"
#include "core/NewFile.h"
#include "core/Log.h"
#include "tests/platform/LinuxDevicesFixture.h"
#include "tests/support/FakePlatform.h"
#include "testkit/Deadline.h"
#include "testkit/DurableCallFails.h"
#include "testkit/RunAsOwner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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
    void BindSecondGpu() const { BindAgain(kSecondGpu); }
    // What the kernel does after a bind: the driver link comes back.
    void BindAgain(const char* function) const
    {
        std::filesystem::create_directory_symlink("../../drivers/korvan",
                                                  Device(function) / "driver");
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
    const std::string folder = (state.Path() / "romvise").string();
    EXPECT_EQ(console.str(), "WARNING: The state folder " + folder +
                                 " cannot hold update records: other users can write to it; "
                                 "chmod go-w " +
                                 folder +
                                 " makes it its owner's alone. The display driver of "
                                 "0000:01:00.0 is left bound.\n");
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

namespace
{
// Runs `run` in a child process that the durable call `killAt` picks kills
// on the spot (SIGKILL, as the kernel may end a run at any instruction):
// before the call, or just after it when `after`. Fails when the child is
// not killed there within ten seconds.
void RunKilledAt(const std::function<void()>& run,
                 const std::function<bool(const DurableCall&)>& killAt, bool after)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        SetDurableCallSeam(
            [&](const DurableCall& call)
            {
                if (killAt(call) && !after)
                {
                    ::raise(SIGKILL);
                }
                const int result = MakeDurableCall(call);
                if (killAt(call))
                {
                    ::raise(SIGKILL);
                }
                return result;
            });
        run();
        ::_exit(0);
    }
    int status = 0;
    for (int waited = 0; ::waitpid(child, &status, WNOHANG) == 0; ++waited)
    {
        if (waited == 1000)
        {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            FAIL() << "the run did not end within ten seconds";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the run ended before the call it was to be killed at";
}

bool IsNote(const std::string& path)
{
    return path.ends_with(".note");
}
} // namespace

// A run turns D3 cold off before its first note exists, and allows it again
// only after its last note is gone: killed in either window, it leaves D3
// cold off with no note. The next run, even one that only lists (it gives
// back ended runs' drivers first), allows it again from the run's D3 cold
// entry.
TEST_F(LinuxDisplayNoteTest, D3ColdIsAllowedAgainAfterAKillInEitherWindow)
{
    struct Case
    {
        const char* window;
        std::function<void()> run;
        std::function<bool(const DurableCall&)> killAt;
        bool after;
    };
    const Case cases[] = {
        {"after D3 cold went off, before the note's rename",
         [&] { StartRun()->DisableDeviceDriver("DEV_2B80", nullptr); },
         [](const DurableCall& call)
         { return call.step == DurableStep::Rename && IsNote(call.to); },
         false},
        {"after the note's removal, before D3 cold is allowed again",
         [&]
         {
             CRefPtr<CCrossPlatformImpl> run = StartRun();
             run->DisableDeviceDriver("DEV_2B80", nullptr);
             tree.Unlink(kGpu);
             run->EnableDeviceDriver(nullptr);
         },
         [](const DurableCall& call)
         { return call.step == DurableStep::Remove && IsNote(call.to); },
         true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.window);
        tree.Write(Device(kGpu) / "d3cold_allowed", "1\n");
        tree.Write(Device(kSecondGpu) / "d3cold_allowed", "1\n");
        RunKilledAt(c.run, c.killAt, c.after);
        ASSERT_EQ(tree.Read(Device(kGpu) / "d3cold_allowed"), "0\n");
        ASSERT_FALSE(std::filesystem::exists(NotePath()));

        EXPECT_TRUE(StartRun()->GiveBackEndedRunsDisplayDrivers(nullptr).empty());
        EXPECT_EQ(tree.Read(Device(kGpu) / "d3cold_allowed"), "1\n");
        EXPECT_EQ(tree.Read(Device(kSecondGpu) / "d3cold_allowed"), "1\n");
        EXPECT_EQ(StateEntries(), std::vector<std::string>{});
    }
}

// Run A has unbound one function and still works; run B unbinds and binds
// its own and ends: B allows D3 cold on no function A turned it off on, and
// A, unbinding another function after that, finds it still off.
TEST_F(LinuxDisplayNoteTest, AnEndingRunLeavesD3ColdOffOnWhatALiveRunHolds)
{
    BindSecondGpu();
    CRefPtr<CCrossPlatformImpl> a = StartRun();
    ASSERT_TRUE(a->DisableDeviceDriver("DEV_2B80", nullptr));
    tree.Unlink(kGpu);

    // B's own function was bound again by someone else meanwhile: B turned
    // D3 cold off only to find nothing to unbind.
    CRefPtr<CCrossPlatformImpl> b = StartRun();
    ASSERT_TRUE(b->DisableDeviceDriver("DEV_2B85", nullptr));
    ASSERT_EQ(tree.Read(Driver("korvan") / "unbind"), kSecondGpu);
    tree.Unlink(kSecondGpu);
    b->RestoreDisplayDriver(nullptr);
    ASSERT_EQ(tree.Read(Driver("korvan") / "bind"), kSecondGpu);
    b = nullptr;
    EXPECT_EQ(tree.Read(Device(kGpu) / "d3cold_allowed"), "0\n");
    EXPECT_EQ(tree.Read(Device(kSecondGpu) / "d3cold_allowed"), "0\n");

    a->RestoreDisplayDriver(nullptr);
    EXPECT_EQ(tree.Read(Device(kGpu) / "d3cold_allowed"), "1\n");
    EXPECT_EQ(tree.Read(Device(kSecondGpu) / "d3cold_allowed"), "1\n");
    EXPECT_EQ(StateEntries(), std::vector<std::string>{});
}

namespace
{
// What in a lock's place no run can open, and the error that says so.
struct UnopenableLock
{
    const char* what;
    std::function<void()> plant;
    std::string error;
};

std::vector<UnopenableLock> UnopenableLocks(const std::filesystem::path& lock)
{
    return {
        {"a folder", [lock] { std::filesystem::create_directory(lock); }, "Is a directory"},
        {"a dangling link",
         [lock] { std::filesystem::create_symlink(lock.parent_path() / "nowhere", lock); },
         "Too many levels of symbolic links"},
    };
}
} // namespace

// A note whose lock cannot be opened counts for no live run for ever, and
// no run can tell that its run ended: the console says which function and
// driver stay as they are and what to remove.
TEST_F(LinuxDisplayNoteTest, ANoteWhoseLockCannotBeOpenedIsSaidOnTheConsole)
{
    CRefPtr<CCrossPlatformImpl> run = StartRun();
    const std::string folder = run->GetStateDirectory();
    CHeldDisplayNote(folder, {kGpu, "korvan"});
    tree.Unlink(kGpu);
    const std::filesystem::path lock = folder + "/display-0000-01-00.0.lock";
    for (const UnopenableLock& c : UnopenableLocks(lock))
    {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(lock);
        c.plant();
        const std::vector<DisplayGiveBack> done = run->GiveBackEndedRunsDisplayDrivers(nullptr);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_FALSE(done[0].bound);
        EXPECT_EQ(done[0].text, "The display note " + NotePath() +
                                    " names 0000:01:00.0 (driver korvan), but its lock cannot be "
                                    "opened (" + c.error + "), so no run can tell whether the "
                                    "run that wrote it has ended: its driver is not bound "
                                    "again. Remove " + lock.string() +
                                    ", as root; the next run then binds the driver again.");
        EXPECT_EQ(tree.Read(Driver("korvan") / "bind"), "");
        EXPECT_EQ(Note(), "function 0000:01:00.0\ndriver korvan\n");
    }
}

// A note no run of this program wrote is not acted on, and said on the
// console with what becomes of it, the function's state and what to do.
TEST_F(LinuxDisplayNoteTest, ARefusedNoteIsSaidOnTheConsole)
{
    CRefPtr<CCrossPlatformImpl> run = StartRun();
    const std::string folder = run->GetStateDirectory();
    struct Case
    {
        const char* what;
        std::function<void()> plant;
        std::string refusal;
        // What becomes of the note, when a run cannot replace it.
        std::string becomes = "whichever run next unbinds the driver of 0000:01:00.0, this one "
                              "included, writes its own note in its place and removes it when it "
                              "ends. ";
    };
    auto writeNote = [&](const std::string& text)
    {
        tree.Write(NotePath(), text);
        std::filesystem::permissions(NotePath(), std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_write);
    };
    const Case cases[] = {
        {"truncated", [&] { writeNote("function 0000:01:00.0\ndri"); },
         "it is not a display note"},
        {"garbage", [&] { writeNote(std::string(300, 'x')); }, "it is not a display note"},
        {"naming another function",
         [&] { writeNote("function 0000:02:00.0\ndriver korvan\n"); },
         "it names another function"},
        {"a link",
         [&]
         {
             tree.Write(folder + "/elsewhere", "function 0000:01:00.0\ndriver korvan\n");
             std::filesystem::create_symlink(folder + "/elsewhere", NotePath());
         },
         "it is a link"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(NotePath().c_str(), 0600), 0); }, "it is not a file"},
        {"a folder", [&] { std::filesystem::create_directory(NotePath()); }, "it is not a file",
         "no run can unbind the driver of 0000:01:00.0 while a folder has the note's name. "},
        {"another user's",
         [&]
         {
             writeNote("function 0000:01:00.0\ndriver korvan\n");
             ASSERT_EQ(::chown(NotePath().c_str(), 65534, 65534), 0);
         },
         "it belongs to another user"},
        {"a second name of a file",
         [&]
         {
             writeNote("function 0000:01:00.0\ndriver korvan\n");
             std::filesystem::create_hard_link(NotePath(), folder + "/other-name");
         },
         "it has another name too, " + folder + "/other-name"},
    };
    for (const bool bound : {false, true})
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.what) + (bound ? ", driver bound" : ", driver unbound"));
            if (std::string(c.what) == "another user's" && ::geteuid() != 0)
            {
                continue; // only root gives a file away
            }
            std::filesystem::remove_all(NotePath());
            std::filesystem::remove(folder + "/other-name");
            std::filesystem::remove(folder + "/elsewhere");
            tree.Unlink(kGpu);
            if (bound)
            {
                std::filesystem::create_directory_symlink("../../drivers/korvan",
                                                          Device(kGpu) / "driver");
            }
            c.plant();
            // Each case is a run of its own: a run says a warning once.
            const std::vector<DisplayGiveBack> done =
                StartRun()->GiveBackEndedRunsDisplayDrivers(nullptr);
            ASSERT_EQ(done.size(), 1u);
            EXPECT_FALSE(done[0].bound);
            EXPECT_EQ(done[0].text,
                      "The display note " + NotePath() + " cannot be used (" + c.refusal +
                          "), so no driver is bound from it; " + c.becomes +
                          (bound ? "0000:01:00.0 has its driver korvan bound: remove the note, "
                                   "as root."
                                 : "0000:01:00.0 has no driver bound: bind its display driver "
                                   "again, as root, or restart the machine, then remove the "
                                   "note."));
            EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(NotePath())));
            EXPECT_EQ(tree.Read(Driver("korvan") / "bind"), "");
        }
    }
}

// An ended run's note whose driver cannot be bound again stays for the next
// run, which tries again.
TEST_F(LinuxDisplayNoteTest, ANoteWhoseBindFailsStaysForTheNextRun)
{
    CRefPtr<CCrossPlatformImpl> run = StartRun();
    CHeldDisplayNote(run->GetStateDirectory(), {kGpu, "gone"});
    tree.Unlink(kGpu);
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        const std::vector<DisplayGiveBack> done = StartRun()->GiveBackEndedRunsDisplayDrivers(nullptr);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_FALSE(done[0].bound);
        EXPECT_EQ(done[0].text, "An earlier run ended with the display driver of 0000:01:00.0 "
                                "unbound, and it cannot be bound to gone again (No such file or "
                                "directory); the next run tries again.");
        EXPECT_EQ(Note(), "function 0000:01:00.0\ndriver gone\n");
    }
}

// A run killed while it wrote its note leaves the note's temporary file and
// no note; the next run that takes the note's lock removes it, never while
// a live run holds the lock.
TEST_F(LinuxDisplayNoteTest, AStaleNoteTemporaryIsRemovedByTheNextRun)
{
    CRefPtr<CCrossPlatformImpl> run = StartRun();
    const std::string folder = run->GetStateDirectory();
    const std::string stale = folder + "/.display-0000-01-00.0.note.Ab12Cd";
    const std::string otherKind = folder + "/.display-0000-01-00.0.notes.Ab12Cd";
    {
        CStateEntry live(NotePath());
        ASSERT_EQ(live.TryLock(), StateLockStatus::Taken);
        tree.Write(stale, "function 0000:01:00.0\ndri");
        tree.Write(otherKind, "kept");
        EXPECT_TRUE(StartRun()->GiveBackEndedRunsDisplayDrivers(nullptr).empty());
        EXPECT_TRUE(std::filesystem::exists(stale)) << "a live run's lock keeps it";
    }
    EXPECT_TRUE(StartRun()->GiveBackEndedRunsDisplayDrivers(nullptr).empty());
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(otherKind));
}

namespace
{
// The lock file of the first D3 cold entry slot.
std::filesystem::path FirstSlotLock(const std::string& folder)
{
    return std::filesystem::path(folder) / "d3cold-1.lock";
}

std::string FileText(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}
} // namespace

// An ended run's D3 cold entry whose lock cannot be opened may be a live
// run's: each run says it on the console (the entry, its function, what to
// remove) and leaves it and D3 cold on its function as they are. A later
// run that turns D3 cold off on that function where it was allowed (after a
// restart, say) says so and allows it again at its end; where it was off
// already, it leaves it off.
TEST_F(LinuxDisplayNoteTest, AnEntryWhoseLockCannotBeOpenedIsSaidAndARunGivesBackItsOwnChange)
{
    const std::string folder = StartRun()->GetStateDirectory();
    const std::filesystem::path lock = FirstSlotLock(folder);
    const std::string entry = folder + "/d3cold-1.entry";
    for (const UnopenableLock& c : UnopenableLocks(lock))
    {
        for (const bool allowedBeforeTheFlash : {true, false})
        {
            SCOPED_TRACE(std::string(c.what) + (allowedBeforeTheFlash ? ", D3 cold allowed again"
                                                                      : ", D3 cold still off"));
            { // the ended run
                CRunD3ColdEntry ended(folder, {kGpu});
                tree.Write(Device(kGpu) / "d3cold_allowed", "0\n");
            }
            std::filesystem::remove(lock);
            c.plant();

            CRefPtr<CCrossPlatformImpl> listing = StartRun();
            const std::vector<DisplayGiveBack> done =
                listing->GiveBackEndedRunsDisplayDrivers(nullptr);
            // The run's look at its end finds the entry again, and says it
            // no second time.
            EXPECT_TRUE(listing->EndRunDisplay(nullptr).empty());
            ASSERT_EQ(done.size(), 1u);
            EXPECT_FALSE(done[0].bound);
            EXPECT_EQ(done[0].text,
                      "The D3 cold entry " + entry +
                          " names 0000:01:00.0, but its lock cannot be opened (" + c.error +
                          "), so no run can tell whether the run that wrote it has ended: D3 "
                          "cold is not allowed again on that function. Remove " + lock.string() +
                          ", as root; the next run then allows it again.");
            EXPECT_EQ(tree.Read(Device(kGpu) / "d3cold_allowed"), "0\n");

            tree.Write(Device(kGpu) / "d3cold_allowed", allowedBeforeTheFlash ? "1\n" : "0\n");
            CRefPtr<CCrossPlatformImpl> run = StartRun();
            std::ostringstream console;
            {
                CScopedLogSink consoleSink(GetLog(), &console, LogTier::Console,
                                           LogTier::Highest);
                ASSERT_TRUE(run->DisableDeviceDriver("DEV_2B80", nullptr));
                ASSERT_EQ(tree.Read(Device(kGpu) / "d3cold_allowed"), "0\n");
                tree.Unlink(kGpu);
                run->EnableDeviceDriver(nullptr);
            }
            EXPECT_EQ(console.str(),
                      allowedBeforeTheFlash
                          ? "NOTE: This run turns D3 cold off on 0000:01:00.0, which the D3 cold "
                            "entry " + entry + " names (its lock cannot be opened); it allows D3 "
                            "cold there again when it ends.\n"
                          : "");
            EXPECT_EQ(tree.Read(Device(kGpu) / "d3cold_allowed"),
                      allowedBeforeTheFlash ? "1\n" : "0\n");
            EXPECT_EQ(tree.Read(Device(kSecondGpu) / "d3cold_allowed"), "1\n");
            EXPECT_EQ(StateEntries(), std::vector<std::string>{"d3cold-1.entry"});
            EXPECT_EQ(FileText(entry), "function 0000:01:00.0\n");
            EXPECT_FALSE(std::filesystem::is_regular_file(lock)) << "the lock's place changed";

            std::filesystem::remove_all(folder);
            StartRun()->GetStateDirectory(); // made again, empty
            tree.Write(Device(kSecondGpu) / "d3cold_allowed", "1\n");
            BindAgain(kGpu);
        }
    }
}

// A state folder its owner cannot write ("chmod -R a-w"): an ended run's
// entry there is still the next run's to act on (its lock needs no write),
// so D3 cold is allowed again on its function, and the entry that cannot be
// removed is said with what to do. The run's own flash says what is wrong
// with the folder and leaves the driver bound; no slot is "taken".
TEST_F(LinuxDisplayNoteTest, AReadOnlyStateFolderIsSaidAsSuch)
{
    const std::string folder = StartRun()->GetStateDirectory();
    const std::string entry = folder + "/d3cold-1.entry";
    {
        CRunD3ColdEntry ended(folder, {kGpu});
        tree.Write(Device(kGpu) / "d3cold_allowed", "0\n");
    }
    for (const std::string& name : {entry, FirstSlotLock(folder).string()})
    {
        ASSERT_EQ(::chmod(name.c_str(), 0400), 0);
    }
    ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
    const std::string fix = "make it writable by its owner, as root (chmod u+w " + folder + ")";

    testkit::RunAsOwnerOf(
        {tree.Root(), state.Path()},
        [&]
        {
            CRefPtr<CCrossPlatformImpl> run = StartRun();
            const std::vector<DisplayGiveBack> done = run->GiveBackEndedRunsDisplayDrivers(nullptr);
            ASSERT_EQ(done.size(), 1u);
            EXPECT_EQ(done[0].text, "Cannot remove the D3 cold entry " + entry +
                                        ": Permission denied. An earlier run left it; the next "
                                        "run tries again. The state folder " + folder +
                                        " cannot be written (Permission denied): " + fix + ".");
            EXPECT_EQ(tree.Read(Device(kGpu) / "d3cold_allowed"), "1\n");

            std::ostringstream console;
            CScopedLogSink consoleSink(GetLog(), &console, LogTier::Console, LogTier::Highest);
            ASSERT_TRUE(run->DisableDeviceDriver("DEV_2B80", nullptr));
            EXPECT_EQ(console.str(), "WARNING: Cannot write a D3 cold entry in " + folder +
                                         ": it cannot be written (Permission denied): " + fix +
                                         ". The display driver of 0000:01:00.0 is left bound.\n");
            EXPECT_EQ(tree.Read(Driver("korvan") / "unbind"), "");
            EXPECT_EQ(tree.Read(Device(kGpu) / "d3cold_allowed"), "1\n");
        });
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
}

namespace
{
bool IsNoteRemoval(const DurableCall& call)
{
    return call.step == DurableStep::Remove && IsNote(call.to);
}
} // namespace

// A note that cannot be removed once its driver is bound again (an ended
// run's, or the run's own) is a warning that says what comes of it; the
// lines the run writes after it stay in the log.
TEST_F(LinuxDisplayNoteTest, ANoteThatCannotBeRemovedAfterTheBindIsAWarning)
{
    CLog log;
    std::ostringstream logConsole;
    log.AddSink(&logConsole, LogTier::Console, LogTier::Highest);
    std::ostringstream console;
    CScopedLogSink consoleSink(GetLog(), &console, LogTier::Console, LogTier::Highest);
    const std::string cannotRemove =
        "Cannot remove the display note " + NotePath() + ": Input/output error. ";
    {
        CRefPtr<CCrossPlatformImpl> killed = StartRun();
        ASSERT_TRUE(killed->DisableDeviceDriver("DEV_2B80", nullptr));
        tree.Unlink(kGpu);
    }
    {
        const testkit::CDurableCallFails failing(IsNoteRemoval);
        const std::vector<DisplayGiveBack> done = StartRun()->GiveBackEndedRunsDisplayDrivers(&log);
        ASSERT_EQ(done.size(), 2u);
        EXPECT_TRUE(done[0].bound);
        EXPECT_FALSE(done[1].bound);
        EXPECT_EQ(done[1].text,
                  cannotRemove + "The next run finds nothing to bind and removes it.");
    }
    EXPECT_EQ(tree.Read(Driver("korvan") / "bind"), kGpu);
    EXPECT_EQ(logConsole.str(), "") << "what the caller shows went to the console too";
    EXPECT_EQ(console.str(), "");

    BindAgain(kGpu);
    CRefPtr<CCrossPlatformImpl> run = StartRun();
    EXPECT_TRUE(run->GiveBackEndedRunsDisplayDrivers(nullptr).empty()) << "the note went";
    ASSERT_TRUE(run->DisableDeviceDriver("DEV_2B80", nullptr));
    tree.Unlink(kGpu);
    {
        const testkit::CDurableCallFails failing(IsNoteRemoval);
        run->EnableDeviceDriver(&log);
    }
    EXPECT_EQ(console.str(), "WARNING: " + cannotRemove +
                                 "The next run finds nothing to bind and removes it.\n");
    EXPECT_EQ(logConsole.str(), "");
    EXPECT_EQ(tree.Read(Device(kGpu) / "d3cold_allowed"), "1\n");
}
