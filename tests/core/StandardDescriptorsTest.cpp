// The first step of every program, run in a child process that starts with
// standard input, output and error closed: afterwards each of the three is
// open on /dev/null, and the next file the process opens takes a number above
// them, so that no console write can land in it.

#include "core/StandardDescriptors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// What the child found, one bit a fault, as its exit status.
enum ChildFinding : int
{
    kStandardClosed = 1 << 0,     // one of 0-2 is still closed
    kStandardElsewhere = 1 << 1,  // one of 0-2 is open on something else than /dev/null
    kNextFileTakesStandard = 1 << 2, // a file opened next got 0, 1 or 2
};

bool IsDevNull(int fd, const struct stat& devNull)
{
    struct stat info{};
    return ::fstat(fd, &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == devNull.st_rdev;
}

// Runs in the child: only async-signal-safe calls and no test macros, the
// findings leave through the exit status.
[[noreturn]] void CloseStandardThenOpenThem()
{
    struct stat devNull{};
    const bool known = ::stat("/dev/null", &devNull) == 0;
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    OpenClosedStandardDescriptors();
    int findings = 0;
    for (int standard = STDIN_FILENO; standard <= STDERR_FILENO; ++standard)
    {
        if (::fcntl(standard, F_GETFD) < 0)
        {
            findings |= kStandardClosed;
        }
        else if (!known || !IsDevNull(standard, devNull))
        {
            findings |= kStandardElsewhere;
        }
    }
    const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (next >= 0 && next <= STDERR_FILENO)
    {
        findings |= kNextFileTakesStandard;
    }
    ::_exit(findings);
}
} // namespace

TEST(StandardDescriptors, ClosedStandardDescriptorsAreOpenedOnDevNull)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        CloseStandardThenOpenThem();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    const int findings = WEXITSTATUS(status);
    EXPECT_EQ(findings & kStandardClosed, 0) << "a standard descriptor is still closed";
    EXPECT_EQ(findings & kStandardElsewhere, 0) << "a standard descriptor is not /dev/null";
    EXPECT_EQ(findings & kNextFileTakesStandard, 0) << "the next file took 0, 1 or 2";
}
