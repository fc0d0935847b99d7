#pragma once
// Shared by the engine's Varnex operations: damaged store data end one
// operation with its failure result and a line on standard error instead of
// an exception.

#include "core/Console.h"

#include <stdexcept>
#include <string>

// Runs the operation; a range, overflow or other runtime error is written to
// the console's error stream as "ERROR: " + the operation's name (for the
// first two) + the text, and gives `failure`.
template <class Result, class Operation>
Result RunGuardingStoreErrors(CConsole& console, const char* name, Result failure,
                              Operation operation)
{
    try
    {
        return operation();
    }
    catch (const std::out_of_range& error)
    {
        console.Report("ERROR: " + std::string(name) + error.what() + "\n", ConsoleStream::Err);
    }
    catch (const std::overflow_error& error)
    {
        console.Report("ERROR: " + std::string(name) + error.what() + "\n", ConsoleStream::Err);
    }
    catch (const std::runtime_error& error)
    {
        console.Report(std::string("ERROR: ") + error.what() + "\n", ConsoleStream::Err);
    }
    return failure;
}
