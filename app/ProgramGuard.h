#pragma once
// The outermost frame of a program's entry point. The run turns the failures
// it knows into exit codes and messages; anything else that leaves it (an
// allocation failure, a logic error, a machine file that cannot be loaded)
// still ends the process cleanly: the display driver given back, "ERROR: "
// and the text on the error stream, exit code 2. Both programs' entries go
// through it (app/main/ProgramMain.h).

#include <exception>
#include <iosfwd>

// Gives the display driver back and reports the failure; returns exit code 2.
// Allocates nothing of its own, so that it still reports memory running out.
int EndAfterUnexpectedFailure(std::exception_ptr failure, std::ostream& err) noexcept;

// Runs the body and returns its exit code, or 2 when it throws. A template
// rather than a std::function, whose captures may need an allocation made
// outside the guard.
template <typename Body> int RunGuarded(Body&& body, std::ostream& err) noexcept
{
    try
    {
        return body();
    }
    catch (...)
    {
        return EndAfterUnexpectedFailure(std::current_exception(), err);
    }
}
