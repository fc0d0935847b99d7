#pragma once
// Tests of code that must not wait (a FIFO, a lock, a pipe) run the code in
// a child process with a deadline: a broken check then fails the test with
// a line that says what hung, instead of holding the test until ctest's
// own timeout ends it without a word.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace testkit
{

// Far above what any bounded body takes on a loaded machine under the
// sanitizers, far below ctest's timeout.
inline constexpr std::chrono::seconds kHangLimit{10};

// How a child ended: killed at its deadline, or its waitpid status.
struct ChildEnd
{
    bool hung = false;
    int status = 0;

    bool ExitedWith(int code) const
    {
        return !hung && WIFEXITED(status) && WEXITSTATUS(status) == code;
    }
    bool KilledBy(int signal) const
    {
        return !hung && WIFSIGNALED(status) && WTERMSIG(status) == signal;
    }
};

// The number of failed checks the running test has met so far.
inline int FailedParts()
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr)
    {
        return 0;
    }
    const ::testing::TestResult* result = test->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
    {
        failed += result->GetTestPartResult(i).failed() ? 1 : 0;
    }
    return failed;
}

// Runs `body` in a child process and waits up to `limit` for it. The child
// leads a process group of its own, so that at the deadline the programs it
// started (a shell, the program under test) are killed with it; a program
// that leaves the group (timeout(1), setsid) is out of the deadline's reach. The child
// exits 0 when the body returns without a failed check, 1 when a check
// failed (gtest has printed it) or the body threw.
inline ChildEnd RunInChild(const std::function<void()>& body,
                           std::chrono::seconds limit = kHangLimit)
{
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0)
    {
        ADD_FAILURE() << "cannot fork a child to run the test's body in";
        return ChildEnd{};
    }
    if (child == 0)
    {
        ::setpgid(0, 0);
        const int failedBefore = FailedParts();
        int code = 0;
        try
        {
            body();
            code = FailedParts() > failedBefore ? 1 : 0;
        }
        catch (const std::exception& error)
        {
            std::cout << "the body threw: " << error.what() << std::endl;
            code = 1;
        }
        std::cout.flush();
        std::fflush(nullptr);
        ::_exit(code);
    }
    // The parent sets the group as well, so that a kill at the deadline
    // reaches the group even when the child has not yet run.
    ::setpgid(child, child);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ChildEnd end;
    while (::waitpid(child, &end.status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            ::kill(-child, SIGKILL);
            ::waitpid(child, &end.status, 0);
            end.hung = true;
            return end;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return end;
}

// Runs `body` (checks included) in a child as above; fails the test when the
// child hangs past the limit, naming `what`, or when its checks failed.
inline void ExpectEndsInTime(std::string_view what, const std::function<void()>& body,
                             std::chrono::seconds limit = kHangLimit)
{
    const ChildEnd end = RunInChild(body, limit);
    if (end.hung)
    {
        ADD_FAILURE() << what << " hung: still running after " << limit.count()
                      << " s, and was killed";
    }
    else if (WIFSIGNALED(end.status))
    {
        ADD_FAILURE() << what << " ended by signal " << WTERMSIG(end.status);
    }
    else if (!end.ExitedWith(0))
    {
        ADD_FAILURE() << what << " failed in its child process (its failures are above)";
    }
}

} // namespace testkit
