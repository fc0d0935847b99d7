#pragma once
// Turning the D3-cold capability of the maker's GPUs off before their display
// driver is unloaded, and on again afterwards; and the D3 cold entries by
// which every run knows which functions runs turned it off on.

#include "core/Log.h"
#include "core/StateFolder.h"
#include "core/platform/ID3ColdControl.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

// At most this many GPUs are handled.
constexpr size_t kMaxD3ColdGpus = 64;

enum D3ColdResult : int32_t
{
    kD3ColdSet = 0,           // at least one GPU took the setting
    kD3ColdNoEnumeration = 1, // the GPUs could not be listed
    kD3ColdNotSet = 2,        // no GPU took the setting (also: no GPU)
};

// Which GPUs a setting is for and which took it.
struct D3ColdChoice
{
    const std::set<std::string>* only = nullptr; // null: every GPU
    std::set<std::string>* taken = nullptr;      // filled with the GPUs that took it
    // Filled with the GPUs that took it and allowed D3 cold before: where
    // turning it off was this setting's own change.
    std::set<std::string>* wereAllowed = nullptr;
};

// Sets the capability on every GPU chosen that answers its query, logging
// each result at level 3 (a GPU's index is its place in the whole list). No
// control counts as a failed enumeration. The log may be null.
int32_t SetD3ColdCapability(ID3ColdControl* control, bool disable, CLog* log,
                            const D3ColdChoice& choice = {});

// The maker's GPUs the control lists (at most kMaxD3ColdGpus); empty when
// they cannot be listed.
std::set<std::string> ListD3ColdGpus(ID3ColdControl* control);

// D3 cold is a resource of all runs: the system keeps the setting until it
// restarts, whichever run made it. A run that turns D3 cold off first names
// the functions in its D3 cold entry in the state folder ("d3cold-N.entry",
// N a slot from 1, one "function ssss:bb:dd.f" line each; a state entry,
// core/StateFolder.h, whose lock the run holds while it lives), and removes
// the entry only after it has allowed D3 cold again. A later run allows D3
// cold again on the functions an ended run's entry names; no run allows it on
// a function a live run's entry (or display note) names. An entry whose lock
// cannot be opened may be a live run's: it is left as it is, and D3 cold
// stays as it is on the functions it names, but for a run's own change: a
// run that turns D3 cold off on one of them where it was allowed allows it
// again at its end.
class CRunD3ColdEntry
{
public:
    // Claims the first slot no live run holds, taking over the functions of
    // the ended run's entry found in it, and writes the entry naming those
    // and `functions`. Throws io_error when the folder cannot be written, no
    // slot can be had or the entry cannot be written.
    CRunD3ColdEntry(const std::string& folder, const std::set<std::string>& functions);

    const std::set<std::string>& Functions() const { return m_functions; }
    std::string Path() const { return m_entry.Path().string(); }
    // Names only `functions` from now on, or removes the entry when there
    // are none. Throws io_error.
    void Keep(const std::set<std::string>& functions);

private:
    void Write();

    CStateEntry m_entry;
    std::set<std::string> m_functions;
};

// An ended run's D3 cold entry, its lock held by this run.
struct EndedRunD3Cold
{
    std::shared_ptr<CStateEntry> entry;
    std::set<std::string> functions;
    std::string refusal; // why it names no functions this program wrote
};

// An entry whose lock cannot be opened (a folder or a dangling link in its
// place, say): no run can tell whether the run that wrote it still lives.
struct UnopenableD3ColdLock
{
    std::string path;
    std::string lockPath;
    std::set<std::string> functions; // empty when it is no entry this program wrote
    int error = 0;                   // why the lock cannot be opened
    std::string remedy;              // CStateEntry::LockRemedy
};

// The D3 cold entries of the folder other than `ownPath`: those of ended
// runs, the functions live runs' entries name, and the entries whose locks
// cannot be opened.
struct D3ColdEntriesFound
{
    std::vector<EndedRunD3Cold> ended;
    std::set<std::string> liveRunFunctions;
    std::vector<UnopenableD3ColdLock> unopenable;
};
D3ColdEntriesFound TakeEndedRunsD3ColdEntries(const std::string& folder,
                                              const std::string& ownPath = "");

// The functions the unopenable entries name.
std::set<std::string> FunctionsOf(const std::vector<UnopenableD3ColdLock>& unopenable);

// What the console says of an entry whose lock cannot be opened: which
// entry, which functions, that D3 cold stays as it is on them, and what to
// do.
std::string UnopenableD3ColdText(const UnopenableD3ColdLock& stuck);

// "0000:01:00.0", "0000:01:00.0 and 0000:02:00.0", "A, B and C".
std::string FunctionList(const std::set<std::string>& functions);

// Serializes the D3 cold changes of all runs on a folder: held while a run
// reads which functions others hold and changes D3 cold, so that no run
// allows D3 cold between another's entry and its change. Waits for it by
// `wait` between tries, a bounded number of times, and goes on without it
// after that (a run stopped while holding it must not stop all others).
// Nothing is ever written under its name, so taking it looks for no
// temporary files.
class CD3ColdChangeLock
{
public:
    template <class Wait> CD3ColdChangeLock(const std::string& folder, Wait wait)
        : m_entry(std::filesystem::path(folder) / "d3cold-change", {})
    {
        for (int attempt = 0; attempt < kAttempts; ++attempt)
        {
            if (folder.empty() || m_entry.TryLock() != StateLockStatus::HeldByAnotherRun)
            {
                return;
            }
            wait();
        }
    }
    static constexpr int kAttempts = 50;

private:
    CStateEntry m_entry;
};
