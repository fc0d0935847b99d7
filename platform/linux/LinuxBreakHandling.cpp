/*
 * Sets every signal listed in kSignals to be ignored, so those break signals no longer interrupt
 * the process.
 */
#include "platform/linux/LinuxServices.h"

void CLinuxBreakHandling::IgnoreBreaks()
{
    struct sigaction ignore
    {
    };
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int signal : kSignals)
    {
        sigaction(signal, &ignore, nullptr);
    }
}
