/*
 * Checks that while a romvise writer holds a display adapter at its question, an updater run and
 * an erase run each refuse at once. Each must exit with code 2 and a message naming the lock file,
 * and must write nothing to the chip. The waiting writer must then finish with only its own change
 * and leave no record file. A lone run in a separate folder first establishes the change the
 * writer makes, which serves as the expected final chip.
 */
#include "AdapterHold.h"

#include "TerminalRun.h"

#include "testkit/Deadline.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace
{
struct OtherRun
{
    const char* name;
    bool updater; // romuvise, else romvise
    const char* arguments;
};

const OtherRun kOtherRuns[] = {
    {"romuvise", true, ""},
    {"romvise --erasevarnex --auto", false, "--erasevarnex --auto"},
};

std::string Joined(const std::vector<std::string>& arguments)
{
    // Joins with single spaces and no quoting, so an argument that contains a space would be split
    // by the receiving command line.
    std::string line;
    for (const std::string& argument : arguments)
    {
        if (!line.empty())
        {
            line += ' ';
        }
        line += argument;
    }
    return line;
}
} // namespace

void ExpectTheWaitingWriterHoldsTheAdapter(const WaitingWriter& writer)
{
    CProgramFolder alone;
    writer.make(alone);
    const std::vector<uint8_t> start = alone.Chip(0);
    const ProgramResult lone = alone.Romvise(Joined(writer.arguments), "y");
    ASSERT_EQ(lone.exitCode, 0) << lone.out << lone.err;
    const std::vector<uint8_t> ownChange = alone.Chip(0);
    ASSERT_NE(ownChange, start) << "the writer changes the chip";

    for (const OtherRun& other : kOtherRuns)
    {
        SCOPED_TRACE(other.name);
        CProgramFolder folder;
        writer.make(folder);
        std::vector<std::string> command = {ROMVISE_PATH};
        command.insert(command.end(), writer.arguments.begin(), writer.arguments.end());
        // Runs in a terminal so the writer can stop at its question and take a typed answer later.
        CTerminalRun waiting(folder.PathOf(""), command);
        ASSERT_TRUE(waiting.Started());
        ASSERT_TRUE(waiting.WaitFor(writer.question)) << waiting.Shown();
        // The chip as the writer left it while waiting; the refused run must not change it.
        const std::vector<uint8_t> asked = folder.Chip(0);

        // A run that waited for the lock would wait here for good.
        testkit::ExpectEndsInTime(
            std::string(other.name) + " while the writer holds the adapter",
            [&]
            {
                const ProgramResult refused = other.updater
                                                  ? folder.Updater(other.arguments, "yyy")
                                                  : folder.Romvise(other.arguments, "y");
                EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
                EXPECT_TRUE(Contains(refused.err,
                                     "ERROR: Another run is updating this display adapter "
                                     "(it holds " +
                                         folder.PathOf("update-0000-01-00.0.lock") +
                                         "). The display adapter is not updated. Let it "
                                         "finish, then run this again.\n"))
                    << refused.err;
                EXPECT_EQ(folder.Chip(0), asked) << "the refused run wrote nothing";
            });

        // Answers the writer's question so it goes on and releases the adapter.
        waiting.Type("y");
        EXPECT_EQ(waiting.Finish(), 0) << waiting.Shown();
        EXPECT_EQ(folder.Chip(0), ownChange) << "the writer's own change, and only it";
        // A finished writer leaves no record file behind.
        EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
    }
}
