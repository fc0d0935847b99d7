/*
 * Turns the D3-cold capability of GPUs on or off through ID3ColdControl, and keeps the per-run
 * entry files that record which functions each run turned it off on. SetD3ColdCapability
 * enumerates the GPUs, keeps at most kMaxD3ColdGpus, sets every chosen GPU that answers its query,
 * and reports which took it. CRunD3ColdEntry claims the first lockable slot file, takes over the
 * functions of an ended run's entry found there, writes them as "function X" lines, and Keep later
 * rewrites or removes that file. TakeEndedRunsD3ColdEntries sorts the other entries by the state
 * of their locks. ParseEntry accepts a file only when EntryText would produce exactly its bytes.
 */
#include "core/D3Cold.h"

#include "core/DisplayNotes.h"
#include "core/Exceptions.h"
#include "core/TextHelpers.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{
constexpr const char* kEntryPrefix = "d3cold-";
constexpr const char* kEntrySuffix = ".entry";
// A slot a run at a time; more runs than this at once is no real machine's.
constexpr int kMostSlots = 64;
constexpr const char* kFunctionWord = "function ";
// One line a GPU, each no longer than this.
constexpr size_t kMostEntryBytes = kMaxD3ColdGpus * 32;

// std::set iterates in sorted order, so one set always gives the same text; an empty set gives "".
std::string EntryText(const std::set<std::string>& functions)
{
    std::string text;
    for (const std::string& function : functions)
    {
        text += kFunctionWord + function + "\n";
    }
    return text;
}

// The functions an entry's bytes name, or the reason they name none.
std::set<std::string> ParseEntry(const std::vector<uint8_t>& bytes, std::string& refusal)
{
    // Reading stops at the first line that is not "function " followed by a display-note function.
    // The set is then rendered again and must match the bytes exactly, so lines out of order,
    // repeated lines, trailing text, '\r' or a missing final newline all refuse the entry. For
    // example, "function B\nfunction A\n" parses to {A, B}, renders as "function A\nfunction B\n"
    // and is refused. Empty bytes are accepted and name no functions.
    const std::string text(bytes.begin(), bytes.end());
    std::set<std::string> functions;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        // std::min keeps substr from throwing on a line shorter than the prefix; such a line fails
        // starts_with anyway.
        const std::string function = line.substr(std::min(line.size(), std::strlen(kFunctionWord)));
        if (!line.starts_with(kFunctionWord) || !IsDisplayNoteFunction(function))
        {
            break;
        }
        functions.insert(function);
    }
    if (bytes.size() > kMostEntryBytes || EntryText(functions) != text)
    {
        refusal = "it is not a D3 cold entry";
        return {};
    }
    return functions;
}

std::set<std::string> ReadEntry(const CStateEntry& entry, std::string& refusal)
{
    // A refusal from reading the file is passed on unchanged, and its bytes are then never parsed.
    StateEntryReading read = entry.Read(kMostEntryBytes);
    if (!read.refusal.empty())
    {
        refusal = std::move(read.refusal);
        return {};
    }
    return ParseEntry(read.bytes, refusal);
}

// Slot 3 in folder F gives F/d3cold-3.entry.
std::filesystem::path SlotPath(const std::string& folder, int slot)
{
    return std::filesystem::path(folder) /
           (kEntryPrefix + std::to_string(slot) + kEntrySuffix);
}
} // namespace

int32_t SetD3ColdCapability(ID3ColdControl* control, bool disable, CLog* log,
                            const D3ColdChoice& choice)
{
    CLogOrDiscard logOrDiscard(log);
    CLog& out = *logOrDiscard;
    out.SetLevel(LogTier::Detail);
    out << LogEndl;
    const bool enable = !disable;

    std::vector<std::string> gpus;
    if (!control || control->EnumerateGpus(gpus) != 0)
    {
        out << "Cannot enumerate GPUs in the system by KRAPI for setting D3 cold capability."
            << LogEndl;
        return kD3ColdNoEnumeration;
    }
    // Only the first kMaxD3ColdGpus GPUs are ever queried or set.
    if (gpus.size() > kMaxD3ColdGpus)
    {
        gpus.resize(kMaxD3ColdGpus);
    }

    const char* word = disable ? "Disable" : "Enable";
    bool anySet = false;
    for (size_t index = 0; index < gpus.size(); ++index)
    {
        uint32_t current = 0;
        // A GPU that was not chosen, or whose query fails, is skipped with no log line, and it
        // does not count toward the result.
        if ((choice.only && !choice.only->contains(gpus[index])) ||
            control->QueryD3Cold(gpus[index], current) != 0)
        {
            continue;
        }
        const int32_t status = control->SetD3Cold(gpus[index], enable);
        // The index is shown as two hex digits.
        const std::string gpuIndex = ToHexString(static_cast<uint32_t>(index), 2);
        if (status == 0)
        {
            anySet = true;
            if (choice.taken)
            {
                choice.taken->insert(gpus[index]);
            }
            // A nonzero query result recorded before the change marks a GPU on which D3 cold was
            // allowed.
            if (choice.wereAllowed && current != 0)
            {
                choice.wereAllowed->insert(gpus[index]);
            }
            out << word << " D3 cold capability successfully on GPU index " << gpuIndex << "."
                << LogEndl;
        }
        else
        {
            out << "Skip to " << word << " D3 cold capability due to with error code "
                << ToHexString(static_cast<uint32_t>(status), 8) << " on GPU index " << gpuIndex
                << "." << LogEndl;
        }
    }
    // kD3ColdNotSet also covers an empty list and a choice that matches no GPU.
    return anySet ? kD3ColdSet : kD3ColdNotSet;
}

std::set<std::string> ListD3ColdGpus(ID3ColdControl* control)
{
    std::vector<std::string> gpus;
    if (!control || control->EnumerateGpus(gpus) != 0)
    {
        return {};
    }
    if (gpus.size() > kMaxD3ColdGpus)
    {
        gpus.resize(kMaxD3ColdGpus);
    }
    // Duplicate names from the control collapse into one entry.
    return {gpus.begin(), gpus.end()};
}

// Slot 1's path is only a starting value; the loop below picks the slot actually held.
CRunD3ColdEntry::CRunD3ColdEntry(const std::string& folder, const std::set<std::string>& functions)
    : m_entry(SlotPath(folder, 1)), m_functions(functions)
{
    CheckStateFolder(folder);
    if (const std::string fault = StateFolderWriteFault(folder); !fault.empty())
    {
        throw io_error("Cannot write a D3 cold entry in " + ShownName(folder) + ": it " + fault);
    }
    // One listing finds the stale temporary files of every slot.
    std::map<std::string, CStateEntry> found;
    // Keying by path lets each slot reuse its listed entry, which knows its temporary files; an
    // unlisted slot gets a fresh CStateEntry.
    for (CStateEntry& entry : FindStateEntries(folder, kEntryPrefix, kEntrySuffix))
    {
        const std::string path = entry.Path().string();
        found.emplace(path, std::move(entry));
    }
    // Slots are tried in order from 1, so the lowest free slot is taken.
    for (int slot = 1; slot <= kMostSlots; ++slot)
    {
        const std::filesystem::path path = SlotPath(folder, slot);
        const auto listed = found.find(path.string());
        CStateEntry entry = listed != found.end() ? std::move(listed->second)
                                                  : CStateEntry(path, {});
        // A slot whose lock cannot be opened may be a live run's: passed by.
        if (entry.TryLock() != StateLockStatus::Taken)
        {
            continue;
        }
        if (entry.Exists())
        {
            // An ended run's: its functions are this run's to allow again
            // now. One that is none of this program's stays as it is.
            std::string refusal;
            const std::set<std::string> ended = ReadEntry(entry, refusal);
            // An entry this program did not write is left on disk, and the search moves on to the
            // next slot.
            if (!refusal.empty())
            {
                continue;
            }
            // This run now answers for the ended run's functions as well as its own.
            m_functions.insert(ended.begin(), ended.end());
        }
        m_entry = std::move(entry);
        // The entry is written as soon as the slot is held, naming the merged set.
        Write();
        return;
    }
    // Reached only when none of the kMostSlots slots could be locked and used.
    throw io_error("Cannot write a D3 cold entry in " + ShownName(folder) + ": each of its " +
                   std::to_string(kMostSlots) +
                   " slots is held by a run still working or by a file no run can use; let the "
                   "other runs finish, then run this again");
}

void CRunD3ColdEntry::Write()
{
    const std::string text = EntryText(m_functions);
    // The whole text replaces the file, which lets other runs read a live entry without its lock.
    if (const int error = m_entry.Replace(
            std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        error != 0)
    {
        throw io_error("Cannot write the D3 cold entry " + ShownName(Path()) + ": " +
                       StateErrorText(error));
    }
}

// An unchanged set writes nothing.
void CRunD3ColdEntry::Keep(const std::set<std::string>& functions)
{
    if (functions == m_functions)
    {
        return;
    }
    // m_functions is updated before the write or removal, so it already holds the new set even
    // when that step throws.
    m_functions = functions;
    if (!m_functions.empty())
    {
        Write();
        return;
    }
    if (const int error = m_entry.Remove(); error != 0)
    {
        throw io_error("Cannot remove the D3 cold entry " + ShownName(Path()) + ": " +
                       StateErrorText(error));
    }
}

D3ColdEntriesFound TakeEndedRunsD3ColdEntries(const std::string& folder,
                                              const std::string& ownPath)
{
    CheckStateFolder(folder);
    D3ColdEntriesFound found;
    for (CStateEntry& listed : FindStateEntries(folder, kEntryPrefix, kEntrySuffix))
    {
        if (listed.Path().string() == ownPath)
        {
            // This run's own entry is not listed as another run's.
            continue;
        }
        // The shared_ptr lets the caller keep an ended run's entry, and the lock taken on it,
        // after this call returns.
        auto entry = std::make_shared<CStateEntry>(std::move(listed));
        // The lock is tried before Exists because taking it removes a killed run's temporary file,
        // which would otherwise look like an entry.
        const StateLockStatus locked = entry->TryLock();
        if (!entry->Exists())
        {
            continue; // only a killed run's temporary file, removed by the lock
        }
        EndedRunD3Cold read{entry, {}, ""};
        // Every entry is read whatever its lock state; a refused read gives an empty set.
        read.functions = ReadEntry(*entry, read.refusal);
        switch (locked)
        {
        // Holding the lock means no run still owns the entry, so its functions are handed back for
        // the caller to allow again.
        case StateLockStatus::Taken:
            found.ended.push_back(std::move(read));
            break;
        case StateLockStatus::HeldByAnotherRun:
            // A live run's entry is replaced in one step, so it reads whole
            // without its lock.
            found.liveRunFunctions.insert(read.functions.begin(), read.functions.end());
            break;
        // Carries the entry's functions together with why its lock failed and what can be done
        // about it.
        case StateLockStatus::CannotOpen:
            found.unopenable.push_back({entry->Path().string(), entry->LockPath().string(),
                                        read.functions, entry->LockError(),
                                        entry->LockRemedy()});
            break;
        }
    }
    return found;
}

// The union of the functions that every unopenable entry names.
std::set<std::string> FunctionsOf(const std::vector<UnopenableD3ColdLock>& unopenable)
{
    std::set<std::string> functions;
    for (const UnopenableD3ColdLock& stuck : unopenable)
    {
        functions.insert(stuck.functions.begin(), stuck.functions.end());
    }
    return functions;
}

std::string FunctionList(const std::set<std::string>& functions)
{
    std::string list;
    size_t left = functions.size();
    for (const std::string& function : functions)
    {
        --left;
        // For {A, B, C}, left falls to 2, 1 and 0, giving "A, B and C"; one function stands alone,
        // and an empty set gives "".
        list += function + (left > 1 ? ", " : left == 1 ? " and " : "");
    }
    return list;
}

std::string UnopenableD3ColdText(const UnopenableD3ColdLock& stuck)
{
    return "The D3 cold entry " + ShownName(stuck.path) + " names " +
           FunctionList(stuck.functions) + ", but its lock cannot be opened (" +
           StateErrorText(stuck.error) +
           "), so no run can tell whether the run that wrote it has ended: D3 cold is not "
           "allowed again on " +
           (stuck.functions.size() == 1 ? "that function" : "those functions") + ". " +
           stuck.remedy + "; the next run then allows it again.";
}
