// Whether a run writes what a state entry stands for, asked without taking
// or touching its lock; the lock taken in a folder its owner cannot write.

#include "core/StateFolder.h"

#include "testkit/RunAsOwner.h"
#include "testkit/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
const char* const kRecordName = "update-0000-01-00.0.rec";

// A descriptor of other software's, closed at the end of the case.
struct OtherSoftwaresFile
{
    int fd = -1;
    explicit OtherSoftwaresFile(const std::filesystem::path& path)
        : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
    }
    ~OtherSoftwaresFile() { ::close(fd); }
    OtherSoftwaresFile(const OtherSoftwaresFile&) = delete;
    OtherSoftwaresFile& operator=(const OtherSoftwaresFile&) = delete;
    // A whole-file write lock of the kind `command` sets.
    bool Lock(int command) const
    {
        struct flock whole{};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        return ::fcntl(fd, command, &whole) == 0;
    }
};
} // namespace

TEST(StateLock, ItsWriterIsSeenWithoutTakingTheLock)
{
    testkit::CScratchDirectory folder("romvise-state");
    const std::filesystem::path path = folder.Path() / kRecordName;
    CStateEntry asker(path);
    EXPECT_EQ(asker.LockHolder(), StateLockHolder::None) << "no lock file yet";

    CStateEntry holder(path);
    ASSERT_EQ(holder.TryLock(), StateLockStatus::Taken);
    ASSERT_TRUE(holder.HoldWriterMark());
    EXPECT_EQ(asker.LockHolder(), StateLockHolder::Run);
    // Asking took nothing: a writer that comes after the holder still meets
    // it alone.
    holder.Unlock();
    EXPECT_EQ(asker.LockHolder(), StateLockHolder::None);
    CStateEntry writer(path);
    EXPECT_EQ(writer.TryLock(), StateLockStatus::Taken);
    EXPECT_TRUE(writer.HoldWriterMark());
}

// The POSIX and OFD locks other software holds on the entry's files are not a
// run of this program, whatever the kernel's list of locks shows of them.
TEST(StateLock, OtherSoftwaresLocksAreNoRun)
{
    struct Case
    {
        const char* name;
        int command;
        bool onTheMark;
    };
    const Case cases[] = {
        {"a POSIX lock on the lock file", F_SETLK, false},
        {"an OFD lock on the lock file", F_OFD_SETLK, false},
        {"a POSIX lock on the mark", F_SETLK, true},
        {"an OFD lock on the mark", F_OFD_SETLK, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        testkit::CScratchDirectory folder("romvise-state");
        CStateEntry entry(folder.Path() / kRecordName);
        // A run wrote here once, and ended.
        {
            CStateEntry earlier(entry.Path());
            ASSERT_EQ(earlier.TryLock(), StateLockStatus::Taken);
            ASSERT_TRUE(earlier.HoldWriterMark());
        }
        OtherSoftwaresFile other(c.onTheMark ? entry.MarkPath() : entry.LockPath());
        ASSERT_TRUE(other.Lock(c.command));
        EXPECT_EQ(entry.LockHolder(), StateLockHolder::None);
    }
}

// A lock file an earlier release left has no mark beside it: held by no
// process, it is no run's, and a writer takes it; held by a live process (a
// run of that release), the run cannot tell.
TEST(StateLock, AnEarlierReleasesLockIsARunsOnlyWhileAProcessHoldsIt)
{
    testkit::CScratchDirectory folder("romvise-state");
    CStateEntry entry(folder.Path() / kRecordName);
    OtherSoftwaresFile earlier(entry.LockPath());
    EXPECT_EQ(entry.LockHolder(), StateLockHolder::None) << "a lock left by a run that ended";
    ASSERT_EQ(::flock(earlier.fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(entry.LockHolder(), StateLockHolder::CannotTell) << "a live run of that release";
    EXPECT_EQ(CStateEntry(entry.Path()).TryLock(), StateLockStatus::HeldByAnotherRun);
    ::flock(earlier.fd, LOCK_UN);
    CStateEntry writer(entry.Path());
    EXPECT_EQ(writer.TryLock(), StateLockStatus::Taken);
}

// A run that asks whether an earlier release's lock is held takes it shared
// for a moment: a writer that claims the entry then waits for it, rather
// than being refused.
TEST(StateLock, AWriterWaitsOutATestOfALockWithoutAMark)
{
    testkit::CScratchDirectory folder("romvise-state");
    CStateEntry writer(folder.Path() / kRecordName);
    OtherSoftwaresFile tester(writer.LockPath());
    ASSERT_EQ(::flock(tester.fd, LOCK_SH | LOCK_NB), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::usleep(20000);
        ::flock(tester.fd, LOCK_UN);
        ::_exit(0);
    }
    ::close(tester.fd);
    tester.fd = -1;
    EXPECT_EQ(writer.TryLock(), StateLockStatus::Taken);
    int status = 0;
    ::waitpid(child, &status, 0);
}

// Where the mark cannot be tested, the answer is that the run cannot tell.
TEST(StateLock, AMarkThatCannotBeTestedTellsNothing)
{
    struct Case
    {
        const char* name;
        std::function<void(const CStateEntry&)> plant;
    };
    const Case cases[] = {
        {"a mark that is a folder",
         [](const CStateEntry& entry) { std::filesystem::create_directory(entry.MarkPath()); }},
        {"a mark that is a link",
         [](const CStateEntry& entry)
         { std::filesystem::create_symlink(entry.LockPath(), entry.MarkPath()); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        testkit::CScratchDirectory folder("romvise-state");
        CStateEntry entry(folder.Path() / kRecordName);
        c.plant(entry);
        EXPECT_EQ(entry.LockHolder(), StateLockHolder::CannotTell);
        // A writer is never refused for it.
        CStateEntry writer(entry.Path());
        EXPECT_EQ(writer.TryLock(), StateLockStatus::Taken);
    }
}

// A run that tests the mark holds it shared for a moment: a writer that
// claims the entry then waits for it, rather than being refused or going
// unseen.
TEST(StateLock, AWriterWaitsOutATestOfItsMark)
{
    testkit::CScratchDirectory folder("romvise-state");
    CStateEntry writer(folder.Path() / kRecordName);
    OtherSoftwaresFile tester(writer.MarkPath());
    ASSERT_EQ(::flock(tester.fd, LOCK_SH | LOCK_NB), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::usleep(50000);
        ::flock(tester.fd, LOCK_UN);
        ::_exit(0);
    }
    ::close(tester.fd);
    tester.fd = -1;
    ASSERT_EQ(writer.TryLock(), StateLockStatus::Taken);
    EXPECT_TRUE(writer.HoldWriterMark());
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(CStateEntry(writer.Path()).LockHolder(), StateLockHolder::Run);
}

// A state folder its owner cannot write ("chmod -R a-w"): a lock file an
// earlier run made is opened for reading, which is all a lock needs, and
// holds against a second run; one that is missing cannot be made, and the
// error says why.
TEST(StateLock, InAReadOnlyFolderTheLockFileIsOpenedForReading)
{
    struct Case
    {
        const char* name;
        bool lockFileMade;
        StateLockStatus status;
        int error;
    };
    const Case cases[] = {
        {"lock file made by an earlier run", true, StateLockStatus::Taken, 0},
        {"no lock file", false, StateLockStatus::CannotOpen, EACCES},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        testkit::CScratchDirectory folder("romvise-state");
        const std::filesystem::path path = folder.Path() / "update-0000-01-00.0.rec";
        if (c.lockFileMade)
        {
            CStateEntry earlier(path);
            ASSERT_EQ(earlier.TryLock(), StateLockStatus::Taken);
            ASSERT_EQ(::chmod(earlier.LockPath().c_str(), 0400), 0);
        }
        ASSERT_EQ(::chmod(folder.Path().c_str(), 0500), 0);

        testkit::RunAsOwnerOf({folder.Path()},
                              [&]
                              {
                                  CStateEntry run(path);
                                  EXPECT_EQ(run.TryLock(), c.status);
                                  EXPECT_EQ(run.LockError(), c.error);
                                  if (c.status == StateLockStatus::Taken)
                                  {
                                      EXPECT_EQ(CStateEntry(path).TryLock(),
                                                StateLockStatus::HeldByAnotherRun);
                                  }
                              });
        std::filesystem::permissions(folder.Path(), std::filesystem::perms::owner_all);
    }
}

// Other software that holds the writer's mark shared for good is no tester:
// the writer waits a moment for it, then writes without the mark rather than
// keep the user waiting.
TEST(StateLock, AMarkOtherSoftwareHoldsCostsTheWriterOnlyAMoment)
{
    testkit::CScratchDirectory folder("romvise-state");
    CStateEntry writer(folder.Path() / kRecordName);
    ASSERT_EQ(writer.TryLock(), StateLockStatus::Taken);
    OtherSoftwaresFile other(writer.MarkPath());
    ASSERT_EQ(::flock(other.fd, LOCK_SH | LOCK_NB), 0);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(writer.HoldWriterMark());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// Other software that held the mark shared kept the writer from it: the
// writer writes without its mark, and a run that asks cannot tell it from
// other software by the mark alone. The lock tells that a process holds it,
// which may be a run; once the writer lets go, no run writes.
TEST(StateLock, AWriterKeptFromItsMarkIsNotTakenForNoRun)
{
    testkit::CScratchDirectory folder("romvise-state");
    CStateEntry writer(folder.Path() / kRecordName);
    OtherSoftwaresFile other(writer.MarkPath());
    ASSERT_EQ(::flock(other.fd, LOCK_SH | LOCK_NB), 0);
    ASSERT_EQ(writer.TryLock(), StateLockStatus::Taken);
    ASSERT_FALSE(writer.HoldWriterMark());

    const CStateEntry asker(writer.Path());
    EXPECT_EQ(asker.LockHolder(), StateLockHolder::CannotTell);
    writer.Unlock();
    EXPECT_EQ(asker.LockHolder(), StateLockHolder::None);
}
