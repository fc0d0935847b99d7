/*
 * Keeps durable notes of which driver a display function had, so that a driver unbound by a run
 * that then ended can be found again. CHeldDisplayNote checks the note, takes its state-entry lock
 * and only then writes the two-line text. TakeEndedRunsNotes sorts every other note in the folder
 * by whether its lock can be taken. Reading a note means a size-capped read, an exact parse and a
 * check that the text names the same function as its file name; any failure leaves a refusal text
 * instead of a note.
 */
#include "core/DisplayNotes.h"

#include "core/Exceptions.h"
#include "core/NewFile.h"
#include "core/StateFolder.h"
#include "core/TextHelpers.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace
{
constexpr const char* kNotePrefix = "display-";
constexpr const char* kNoteSuffix = ".note";
constexpr const char* kLockSuffix = ".lock";
// A note is two short lines; anything longer is no note of ours.
constexpr size_t kMostNoteBytes = 256;
constexpr size_t kMostDriverName = 64;

std::string NoteText(const DisplayDriverNote& note)
{
    return "function " + note.function + "\ndriver " + note.driver + "\n";
}

// The note the text holds, or the reason it holds none.
std::optional<DisplayDriverNote> ParseNote(const std::string& text, std::string& refusal)
{
    std::istringstream lines(text);
    std::string function;
    std::string driver;
    std::string line;
    // The text must read back exactly as NoteText writes it, so "function 0000:01:00.0\ndriver
    // korvan\n" passes. A missing final newline or a third line fails. Windows line ends also
    // fail, because the '\r' breaks the function's shape.
    if (!std::getline(lines, line) || !line.starts_with("function ") ||
        !IsDisplayNoteFunction(function = line.substr(9)) || !std::getline(lines, line) ||
        !line.starts_with("driver ") || !IsDisplayNoteDriver(driver = line.substr(7)) ||
        text != NoteText({function, driver}))
    {
        refusal = "it is not a display note";
        return std::nullopt;
    }
    return DisplayDriverNote{function, driver};
}

// The note file's text, read carefully (core/StateFolder.h).
std::optional<std::string> ReadNoteText(const CStateEntry& entry, std::string& refusal)
{
    StateEntryReading read = entry.Read(kMostNoteBytes);
    if (!read.refusal.empty())
    {
        refusal = std::move(read.refusal);
        return std::nullopt;
    }
    return std::string(read.bytes.begin(), read.bytes.end());
}

// The note at the path, or the reason it is none of this program's.
std::optional<DisplayDriverNote> ReadNote(const CStateEntry& entry, std::string& refusal)
{
    std::optional<DisplayDriverNote> note;
    if (const std::optional<std::string> text = ReadNoteText(entry, refusal))
    {
        note = ParseNote(*text, refusal);
        // A file whose text names a different function than its name is refused, so every accepted
        // note has a file name and text that agree.
        if (note && FunctionOfDisplayNote(entry.Path()) != note->function)
        {
            note.reset();
            refusal = "it names another function";
        }
    }
    return note;
}

void RemoveNote(const CStateEntry& entry)
{
    if (const int error = entry.Remove(); error != 0)
    {
        throw io_error("Cannot remove the display note " + ShownName(entry.Path().string()) +
                       ": " + StateErrorText(error));
    }
}

} // namespace

bool IsDisplayNoteFunction(const std::string& text)
{
    constexpr const char* kShape = "xxxx:xx:xx.x";
    if (text.size() != std::strlen(kShape))
    {
        return false;
    }
    for (size_t at = 0; at < text.size(); ++at)
    {
        const char c = text[at];
        const bool digit = std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
        if (kShape[at] == 'x' ? !digit : c != kShape[at])
        {
            return false;
        }
    }
    // The function number is at most 7. The digits '8' and '9' and the letters a-f pass the digit
    // check but sort above '7' in ASCII, so "0000:01:00.8" is refused.
    return text[11] <= '7';
}

bool IsDisplayNoteDriver(const std::string& text)
{
    // "." and ".." are refused explicitly, because both would pass the character test.
    if (text.empty() || text.size() > kMostDriverName || text == "." || text == "..")
    {
        return false;
    }
    return std::all_of(text.begin(), text.end(),
                       [](char c)
                       {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
                                  c == '-' || c == '.';
                       });
}

std::string DisplayNotePath(const std::string& folder, const std::string& function)
{
    std::string name = function;
    // Colons become dashes, so "0000:01:00.0" gives "display-0000-01-00.0.note" inside the folder.
    std::replace(name.begin(), name.end(), ':', '-');
    return (std::filesystem::path(folder) / (kNotePrefix + name + kNoteSuffix)).string();
}

std::string FunctionOfDisplayNote(const std::filesystem::path& notePath)
{
    const std::string name = notePath.filename().string();
    const size_t prefix = std::strlen(kNotePrefix);
    const size_t suffix = std::strlen(kNoteSuffix);
    if (name.size() <= prefix + suffix || !name.starts_with(kNotePrefix) ||
        !name.ends_with(kNoteSuffix))
    {
        return "";
    }
    std::string function = name.substr(prefix, name.size() - prefix - suffix);
    // "ssss-bb-dd.f": the two dashes stand for the address's colons.
    for (const size_t at : {size_t{4}, size_t{7}})
    {
        if (at < function.size() && function[at] == '-')
        {
            function[at] = ':';
        }
    }
    // Only the dashes at positions 4 and 7 become colons again, and the result must still pass
    // IsDisplayNoteFunction. So "display-0000-01-00.0.note" gives "0000:01:00.0", while a name
    // that is merely longer than the 13 characters of prefix and suffix but has the wrong shape
    // gives empty.
    return IsDisplayNoteFunction(function) ? function : "";
}

CHeldDisplayNote::CHeldDisplayNote(const std::string& folder, const DisplayDriverNote& note)
    : m_entry(DisplayNotePath(folder, note.function)), m_note(note)
{
    const std::string path = m_entry.Path().string();
    if (!IsDisplayNoteFunction(note.function) || !IsDisplayNoteDriver(note.driver))
    {
        throw io_error("Cannot write the display note " + ShownName(path) +
                       ": the driver's name \"" + note.driver + "\" cannot be noted");
    }
    CheckStateFolder(folder);
    // The lock is taken before the note is written. Any other run that then finds the file sees
    // its lock held and counts it as a live run's note, not as one left behind.
    const StateLockStatus locked = m_entry.TryLock();
    if (locked != StateLockStatus::Taken)
    {
        throw io_error("Cannot lock the display note " + ShownName(m_entry.LockPath().string()) +
                       ": " +
                       (locked == StateLockStatus::HeldByAnotherRun
                            ? std::string("another run holds it")
                            : StateErrorText(m_entry.LockError())));
    }
    const std::string text = NoteText(note);
    if (const int error = m_entry.Replace(
            std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        error != 0)
    {
        // A note that may not outlast a power loss is no note: none stays.
        RemoveFileEntry(path);
        // The lock is let go only after the file is removed, so no other run can take it while a
        // partial note is still there.
        m_entry.Unlock();
        throw io_error("Cannot write the display note " + ShownName(path) + ": " +
                       StateErrorText(error));
    }
}

void CHeldDisplayNote::Remove()
{
    RemoveNote(m_entry);
}

void EndedRunNote::Remove() const
{
    RemoveNote(*entry);
}

DisplayNotesFound TakeEndedRunsNotes(const std::string& folder,
                                     const std::set<std::string>& ownPaths)
{
    CheckStateFolder(folder);
    DisplayNotesFound notes;
    for (CStateEntry& found : FindStateEntries(folder, kNotePrefix, kNoteSuffix))
    {
        const std::filesystem::path path = found.Path();
        // This run's own notes are skipped before any locking, because this run already holds
        // their locks.
        if (ownPaths.contains(path.string()))
        {
            continue;
        }
        // The entry moves into shared ownership, so its lock stays held for as long as any copy of
        // the EndedRunNote keeps the pointer.
        auto entry = std::make_shared<CStateEntry>(std::move(found));
        const StateLockStatus locked = entry->TryLock();
        if (locked == StateLockStatus::HeldByAnotherRun)
        {
            // A lock held elsewhere means a live run. Only its function is recorded, and the note
            // itself is not read.
            notes.liveRunFunctions.insert(FunctionOfDisplayNote(path));
            continue;
        }
        EndedRunNote ended{path.string(), std::nullopt, "", entry};
        const bool exists = entry->Exists();
        if (exists)
        {
            ended.note = ReadNote(*entry, ended.refusal);
        }
        // A lock that cannot be opened puts the note on the unopenable list with its error and
        // remedy. An entry whose file no longer exists is dropped in every case.
        if (locked == StateLockStatus::CannotOpen && exists)
        {
            const std::filesystem::path lockPath = entry->LockPath();
            notes.unopenable.push_back({path.string(), lockPath.string(),
                                        FunctionOfDisplayNote(path), ended.note,
                                        entry->LockError(), entry->LockRemedy()});
        }
        else if (exists)
        {
            // Only the temporary file of a note a killed run was writing was
            // there, and taking the lock removed it.
            notes.ended.push_back(std::move(ended));
        }
    }
    return notes;
}
