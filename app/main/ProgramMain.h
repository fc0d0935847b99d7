#pragma once
// Both programs' process entry, in one place: the standard descriptors made
// safe, then, under one guard (app/ProgramGuard.h), the clock's zone settled
// before any adapter is touched (core/TimeZone.h), the program's own set-up,
// the environment and the run; at the end the environment let go of, also
// under the guard. Whatever escapes (memory running out included) ends with
// "ERROR: ", exit code 2 and the display driver given back; nothing leaves
// main.

#include "app/ProgramGuard.h"
#include "app/main/ProgramEnvironment.h"
#include "core/StandardDescriptors.h"
#include "core/TimeZone.h"

#include <cstdlib>
#include <iostream>
#include <new>
#include <unistd.h>

namespace program_main
{
// The C++ runtime sets aside, while it loads, the memory it throws from once
// the heap is exhausted. A process whose heap could not even give that has
// none, and its first failure would abort inside the throw (exit 134,
// "terminate called without an active exception") instead of reaching the
// guard. So the heap is asked for as much first, with no exception involved.
inline constexpr size_t kRuntimeReserve = 64 * 1024;

inline bool HeapAnswers() noexcept
{
    // Kept in a volatile so that the compiler cannot drop the allocation.
    void* volatile probe = std::malloc(kRuntimeReserve);
    const bool answered = probe != nullptr;
    std::free(probe);
    return answered;
}

// What the guard shows when memory runs out, written without allocating.
inline int EndWithoutMemory() noexcept
{
    static constexpr char kText[] = "\nERROR: std::bad_alloc\n";
    const ssize_t written = write(STDERR_FILENO, kText, sizeof(kText) - 1);
    static_cast<void>(written);
    return 2;
}
} // namespace program_main

// `prepare` runs under the guard before the environment is installed (the
// engineering program installs its commands there).
template <typename Application, typename Prepare>
int RunProgram(int argc, char** argv, Prepare&& prepare)
{
    OpenClosedStandardDescriptors();
    if (!program_main::HeapAnswers())
    {
        return program_main::EndWithoutMemory();
    }
    const int result = RunGuarded(
        [&]
        {
            SettleTimeZone();
            prepare();
            const auto app = InstallProgramEnvironment<Application>(argc, argv);
            return app->Run();
        },
        std::cerr);
    const int released = RunGuarded(
        []
        {
            ReleaseProgramEnvironment();
            return 0;
        },
        std::cerr);
    return result != 0 ? result : released;
}
