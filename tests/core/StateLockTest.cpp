// Whether a run holds a state entry's lock, asked without taking it.

#include "core/StateFolder.h"

#include "testkit/ScratchDirectory.h"

#include <gtest/gtest.h>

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
