#pragma once
// The refusals a user may meet, and nothing else, end a fuzz input quietly.
// A reader refuses damaged or foreign input with a std::runtime_error (the
// program's damaged-file, format, I/O and refused-image errors derive from
// it), which a run reports as "ERROR: ..." or "I/O ERROR: ...". Any other
// exception (std::out_of_range, std::domain_error, std::length_error, ...) is
// one a run reports as "PROGRAMMING ERROR: ...": it escapes the target, and
// the fuzzer keeps the input as a finding.
//
//   Refusable([&] { image->Parse(); });            // false when refused
//   if (!Refusable([&] { image->Parse(); })) return 0;

#include <stdexcept>

template <class Action> bool Refusable(Action&& action)
{
    try
    {
        action();
        return true;
    }
    catch (const std::runtime_error&)
    {
        return false;
    }
}
