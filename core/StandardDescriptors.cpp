#include "core/StandardDescriptors.h"

#include <fcntl.h>
#include <unistd.h>

void OpenClosedStandardDescriptors() noexcept
{
    for (int standard = STDIN_FILENO; standard <= STDERR_FILENO; ++standard)
    {
        if (::fcntl(standard, F_GETFD) >= 0)
        {
            continue;
        }
        // The lowest free number is this one, the ones below being open; the
        // move covers a number taken in between all the same.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != standard)
        {
            ::dup2(opened, standard);
            ::close(opened);
        }
    }
}

namespace
{
void OpenClosedStandardDescriptorsAtStart(int, char**, char**)
{
    OpenClosedStandardDescriptors();
}
} // namespace

// The executable's pre-initialisation functions run before every constructor
// of the process, the shared libraries' included.
[[gnu::used, gnu::section(".preinit_array")]] static void (*const kStandardDescriptorsFirst)(
    int, char**, char**) = &OpenClosedStandardDescriptorsAtStart;
