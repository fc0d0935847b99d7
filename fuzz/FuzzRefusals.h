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
//
// A call whose index or block a target picks itself (a table entry, a token,
// a link, a block to remove) may name one the input does not hold, or one
// the operation does not take; the reader answers with a std::logic_error
// (std::out_of_range, std::domain_error), which no run meets: the program
// asks only for what the input lists, where the operation applies. Such
// calls, and only they, go through RefusableAt; every read of the input's
// own bytes, and every call the program makes as the target makes it, goes
// through Refusable.
//
//   RefusableAt([&] { image->GetInitTableWordEntry(0xFF); });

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

template <class Action> bool RefusableAt(Action&& action)
{
    try
    {
        return Refusable(action);
    }
    catch (const std::logic_error&)
    {
        return false;
    }
}
