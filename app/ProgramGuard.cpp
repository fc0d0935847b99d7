#include "app/ProgramGuard.h"

#include "app/KRUserFlashApp.h"
#include "app/UpdateRecords.h"
#include "core/Console.h"
#include "core/Log.h"

#include <ostream>

namespace
{
// The failure's own text, or the words for one that carries none.
const char* TextOf(std::exception_ptr failure) noexcept
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch (const std::exception& error)
    {
        return error.what();
    }
    catch (...)
    {
        return "unexpected failure of an unknown kind";
    }
}
} // namespace

int EndAfterUnexpectedFailure(std::exception_ptr failure, std::ostream& err) noexcept
{
    // The run's own guards have already given the display back when the
    // failure came through them; this covers a failure that did not, and a
    // second restore is harmless. It is the run's end: what runs that ended
    // while it ran left is given back too. Creating the platform layer can
    // itself fail when memory is short: the message still goes out then.
    try
    {
        EndRunDisplay(GetConsole(), GetLog());
    }
    catch (...)
    {
    }
    try
    {
        err << "\nERROR: " << TextOf(failure) << std::endl;
    }
    catch (...)
    {
    }
    return kExitRuntimeError;
}
