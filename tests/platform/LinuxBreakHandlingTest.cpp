// Break keys and termination requests ignored from the first IgnoreBreaks
// on, with nothing that puts their handlers back, not even the handling's end.

#include "platform/linux/LinuxServices.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>

namespace
{
void MarkSignal(int) {}
} // namespace

TEST(LinuxBreakHandling, IgnoresBreaksUntilTheProcessEnds)
{
    struct sigaction mine
    {
    };
    mine.sa_handler = MarkSignal;
    sigemptyset(&mine.sa_mask);
    struct sigaction original[CLinuxBreakHandling::kSignals.size()];
    for (size_t i = 0; i < CLinuxBreakHandling::kSignals.size(); ++i)
    {
        sigaction(CLinuxBreakHandling::kSignals[i], &mine, &original[i]);
    }
    const auto handlerOf = [](int signal)
    {
        struct sigaction current
        {
        };
        sigaction(signal, nullptr, &current);
        return current.sa_handler;
    };
    {
        CRefPtr<IBreakHandling> breaks(new CLinuxBreakHandling);
        breaks->IgnoreBreaks();
        breaks->IgnoreBreaks();
        for (int signal : CLinuxBreakHandling::kSignals)
        {
            EXPECT_EQ(handlerOf(signal), SIG_IGN) << signal;
        }
        // Swallowed, not delivered.
        EXPECT_EQ(raise(SIGINT), 0);
    } // the handling goes, the signals stay ignored
    for (int signal : CLinuxBreakHandling::kSignals)
    {
        EXPECT_EQ(handlerOf(signal), SIG_IGN) << signal;
    }
    EXPECT_EQ(raise(SIGTERM), 0);
    for (size_t i = 0; i < CLinuxBreakHandling::kSignals.size(); ++i)
    {
        sigaction(CLinuxBreakHandling::kSignals[i], &original[i], nullptr);
    }
}
