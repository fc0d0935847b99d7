// The test kit's deadline (testkit/Deadline.h), on which every test of a
// step that must not wait relies: a child whose body fails in any way fails
// the test that ran it, and at the deadline the programs the child started
// are killed with it, so that no hang outlives its test.

#include "testkit/Deadline.h"
#include "core/FileDescriptor.h"
#include "testkit/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
const ::testing::TestResult& RunningTestResult()
{
    return *::testing::UnitTest::GetInstance()->current_test_info()->result();
}

// What the checks the running test failed from its `first` part on say.
std::vector<std::string> HelperFailuresFrom(int first)
{
    const ::testing::TestResult* result = &RunningTestResult();
    std::vector<std::string> messages;
    for (int i = first; i < result->total_part_count(); ++i)
    {
        if (result->GetTestPartResult(i).failed())
        {
            messages.push_back(result->GetTestPartResult(i).message());
        }
    }
    return messages;
}

std::string DeadlineFileText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits up to the hang limit for the process to end (a zombie has ended);
// true when it has, or when there is no such process.
bool ProcessEndsInTime(pid_t pid)
{
    const CFileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (process.Get() < 0)
    {
        return errno == ESRCH;
    }
    pollfd ended{process.Get(), POLLIN, 0};
    const int limit = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(testkit::kHangLimit).count());
    return ::poll(&ended, 1, limit) == 1;
}
} // namespace

// What ExpectEndsInTime reports is what its test fails with. gtest-spi's
// EXPECT_NONFATAL_FAILURE cannot watch for it: the fork copies its
// interception into the child, where it would swallow the body's own failed
// check too. So the helper runs in a child of its own, which writes the
// failures the helper added to its test into a file, its output kept in
// another.
TEST(Deadline, ExpectEndsInTimeFailsItsTestForEveryWayTheChildFails)
{
    struct Case
    {
        const char* what;
        std::function<void()> body;
        std::vector<std::string> reported;
    };
    const std::vector<Case> cases = {
        {"a body that passes", [] { EXPECT_EQ(1, 1); }, {}},
        {"a body whose check fails",
         [] { ADD_FAILURE() << "the body's own check"; },
         {"a body whose check fails failed in its child process (its failures are above)"}},
        {"a body that throws",
         [] { throw std::runtime_error("thrown"); },
         {"a body that throws failed in its child process (its failures are above)"}},
        {"a body killed by a signal",
         [] { ::raise(SIGKILL); },
         {"a body killed by a signal ended by signal 9"}},
    };
    for (const Case& c : cases)
    {
        // No SCOPED_TRACE: the child would add it to the messages it writes.
        testkit::CScratchDirectory folder("romvise-deadline");
        const std::filesystem::path reported = folder / "reported.txt";
        const std::string output = (folder / "output.txt").string();
        const testkit::ChildEnd helper = testkit::RunInChild(
            [&]
            {
                std::fflush(nullptr);
                const CFileDescriptor captured(
                    ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
                ::dup2(captured.Get(), STDOUT_FILENO);
                const int first = RunningTestResult().total_part_count();
                testkit::ExpectEndsInTime(c.what, c.body);
                std::ofstream file(reported);
                for (const std::string& message : HelperFailuresFrom(first))
                {
                    file << message << "\n";
                }
            });

        EXPECT_TRUE(helper.ExitedWith(c.reported.empty() ? 0 : 1))
            << c.what << ": status " << helper.status << "\n"
            << DeadlineFileText(output);
        std::string expected;
        for (const std::string& message : c.reported)
        {
            expected += "Failed\n" + message + "\n";
        }
        EXPECT_EQ(DeadlineFileText(reported), expected) << c.what << "\n"
                                                        << DeadlineFileText(output);
    }
}

// At the deadline the child's whole process group is killed: a program the
// child started and waits for (here `sleep`, as a shell would run it) ends
// too, instead of running on after the test.
TEST(Deadline, RunInChildKillsTheProgramsTheChildStartedAtTheDeadline)
{
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const CFileDescriptor pidReader(ends[0]);
    CFileDescriptor pidWriter(ends[1]);

    const testkit::ChildEnd end = testkit::RunInChild(
        [&]
        {
            const pid_t sleeper = ::fork();
            if (sleeper == 0)
            {
                ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            if (::write(pidWriter.Get(), &sleeper, sizeof sleeper) != sizeof sleeper)
            {
                return;
            }
            int status = 0;
            ::waitpid(sleeper, &status, 0);
        },
        std::chrono::seconds(1));
    // With the child gone, a read finds its pid or, had it none to write,
    // the end of the pipe.
    ::close(pidWriter.Release());

    EXPECT_TRUE(end.hung);
    pid_t sleeper = 0;
    ASSERT_EQ(::read(pidReader.Get(), &sleeper, sizeof sleeper),
              static_cast<ssize_t>(sizeof sleeper))
        << "the child started no program";
    ASSERT_GT(sleeper, 0);
    const bool ended = ProcessEndsInTime(sleeper);
    EXPECT_TRUE(ended) << "the program the child started outlived the deadline";
    if (!ended)
    {
        ::kill(sleeper, SIGKILL);
    }
}
