// Whether a run holds a state entry's lock, asked without taking it; the
// lock taken in a folder its owner cannot write.

#include "core/StateFolder.h"

#include "testkit/RunAsOwner.h"
#include "testkit/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>

TEST(StateLock, ItsHolderIsSeenWithoutTakingTheLock)
{
    testkit::CScratchDirectory folder("romvise-state");
    const std::filesystem::path path = folder.Path() / "update-0000-01-00.0.rec";
    CStateEntry asker(path);
    EXPECT_FALSE(asker.LockHeld()) << "no lock file yet";

    CStateEntry holder(path);
    ASSERT_EQ(holder.TryLock(), StateLockStatus::Taken);
    EXPECT_TRUE(asker.LockHeld());
    // Asking took nothing: a writer that comes after the holder still meets
    // it alone.
    holder.Unlock();
    EXPECT_FALSE(asker.LockHeld());
    CStateEntry writer(path);
    EXPECT_EQ(writer.TryLock(), StateLockStatus::Taken);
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
