#pragma once
// Keeps the user's break keys (Ctrl+C, Ctrl+\), termination requests, a lost
// terminal and an output nobody reads any more from ending the process in the
// middle of an EEPROM write, or in the end of a run that follows it (the
// display driver given back, the update record settled, the exit code).

#include "core/RefCount.h"

class IBreakHandling : public IReferenceCount
{
public:
    // From now on, until the process exits, the break and termination
    // requests are swallowed. Nothing puts them back: a process's handling of
    // signals ends with it, and any moment before its exit may still be
    // finishing what its run began.
    virtual void IgnoreBreaks() = 0;
};
