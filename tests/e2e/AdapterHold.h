#pragma once
// A romvise writer waiting at its question holds its adapter: the other runs
// that would write the adapter meanwhile are refused and write nothing, and
// the answer then writes exactly the writer's own change.

#include "ProgramRun.h"

#include <string>
#include <vector>

struct WaitingWriter
{
    // Makes the folder's machine, the files the writer reads, and romuvise
    // stamped with a package for the machine's adapter.
    void (*make)(CProgramFolder& folder);
    // romvise's arguments, after its path.
    std::vector<std::string> arguments;
    // The last text the writer shows before it waits for its answer.
    std::string question;
};

// Runs the writer alone, answered 'y', for the chip it leaves; then, on a
// fresh folder for each other run (romuvise, and romvise erasing the Varnex
// store), starts it on a terminal, runs the other while it waits at its
// question, answers 'y' and expects the same chip and no record left.
void ExpectTheWaitingWriterHoldsTheAdapter(const WaitingWriter& writer);
