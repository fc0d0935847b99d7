// A display note is written whole and durably, or not at all: a note whose
// folder could not be synced may not outlast a power loss and is no note,
// and a note that cannot be removed says so rather than pass for gone.

#include "core/DisplayNotes.h"
#include "core/Exceptions.h"
#include "core/NewFile.h"
#include "testkit/DurableCallFails.h"
#include "testkit/ErrorOf.h"
#include "testkit/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>

using testkit::ErrorOf;

namespace
{
constexpr const char* kFunction = "0000:01:00.0";

// Has the durable call of the step fail with EIO while the object lives.
class CFailingStep : public testkit::CDurableCallFails
{
public:
    explicit CFailingStep(DurableStep failing)
        : CDurableCallFails([failing](const DurableCall& call) { return call.step == failing; })
    {
    }
};
} // namespace

TEST(DisplayNotes, ANoteWhoseFolderCannotBeSyncedIsNotWritten)
{
    testkit::CScratchDirectory folder("romvise-state");
    const std::string note = DisplayNotePath(folder.Path().string(), kFunction);
    {
        const CFailingStep failing(DurableStep::SyncFolder);
        EXPECT_EQ(ErrorOf([&] { CHeldDisplayNote(folder.Path().string(), {kFunction, "korvan"}); }),
                  "Cannot write the display note " + note + ": Input/output error");
    }
    EXPECT_FALSE(std::filesystem::exists(note));
    // Its lock was let go: the run may try again.
    CHeldDisplayNote again(folder.Path().string(), {kFunction, "korvan"});
    EXPECT_TRUE(std::filesystem::exists(note));
}

TEST(DisplayNotes, ANoteThatCannotBeRemovedSaysSoAndStays)
{
    testkit::CScratchDirectory folder("romvise-state");
    CHeldDisplayNote held(folder.Path().string(), {kFunction, "korvan"});
    {
        const CFailingStep failing(DurableStep::Remove);
        EXPECT_EQ(ErrorOf([&] { held.Remove(); }),
                  "Cannot remove the display note " + held.Path().string() +
                      ": Input/output error");
    }
    EXPECT_TRUE(std::filesystem::exists(held.Path()));
    held.Remove();
    EXPECT_FALSE(std::filesystem::exists(held.Path()));
}
