#pragma once
// Every program's first step. A process may be started with standard input,
// output or error closed (`romuvise >&- 2>&-`, a service manager, a parent
// that closed them); the next file it opens then takes descriptor 0, 1 or 2,
// and every console write lands in it: in a chip's contents, a sysfs config
// file, a register window or the update record. So each of the three that is
// closed is opened on /dev/null before anything else is opened: output to it
// goes nowhere and a read from it is the end of input, which answers no
// question (the run aborts as with `</dev/null`).
//
// The step runs from the executable's pre-initialisation array, before the
// constructors of every library and static object of the process, so that
// nothing opened before main can take one of the numbers either. A program
// links it by calling OpenClosedStandardDescriptors first in its main, which
// then finds nothing left to do.

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed; one that
// cannot be opened stays closed (nothing can be reported without them).
void OpenClosedStandardDescriptors() noexcept;
