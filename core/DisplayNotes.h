#pragma once
// Notes of display drivers a run unbinds. The system forgets which driver a
// device had once it is unbound, and a run can end at any instruction (a
// kill, a resource limit), so before a run unbinds a display function's
// driver it writes down, durably, in the state folder, the function and the
// driver: "display-0000-01-00.0.note", holding
//
//   function 0000:01:00.0
//   driver korvan
//
// It is a state entry (core/StateFolder.h): the run holds its lock
// ("display-0000-01-00.0.lock") for as long as it lives, and removes the note
// once the driver is bound again. A note whose lock a later run can take was
// left by a run that ended before it bound the driver again; a note whose
// lock is held belongs to a live run.

#include "core/StateFolder.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct DisplayDriverNote
{
    std::string function; // the PCI address, "0000:01:00.0"
    std::string driver;   // the driver's name as the system knows it
};

// True for "ssss:bb:dd.f" in lower-case hexadecimal digits.
bool IsDisplayNoteFunction(const std::string& text);
// True for a name that can only name a driver: letters, digits, '_', '-'
// and '.', at most 64 of them, neither "." nor "..".
bool IsDisplayNoteDriver(const std::string& text);

// "<folder>/display-ssss-bb-dd.f.note" for the function.
std::string DisplayNotePath(const std::string& folder, const std::string& function);
// The function a note's name stands for ("0000:01:00.0"); empty when the
// name is no note's name.
std::string FunctionOfDisplayNote(const std::filesystem::path& notePath);

// A note this run holds: its lock taken and the note written when made, the
// lock let go when it goes.
class CHeldDisplayNote
{
public:
    // Throws io_error with the reason when the folder cannot hold notes, the
    // lock cannot be taken (another run holds it) or the note cannot be
    // written whole; nothing is left written then.
    CHeldDisplayNote(const std::string& folder, const DisplayDriverNote& note);

    const DisplayDriverNote& Note() const { return m_note; }
    // Removes the note: the driver is bound again. Throws io_error.
    void Remove();

    const std::filesystem::path& Path() const { return m_entry.Path(); }

private:
    CStateEntry m_entry;
    DisplayDriverNote m_note;
};

// A note in the state folder that a run which has ended left, its lock held
// by this run while the object lives.
struct EndedRunNote
{
    std::string path;
    // Empty when the file is no note this program wrote (a link, another
    // owner's, too long, malformed, or naming another function than its
    // name does); the reason is then in `refusal`.
    std::optional<DisplayDriverNote> note;
    std::string refusal;
    std::shared_ptr<CStateEntry> entry;

    // Removes the note. Throws io_error.
    void Remove() const;
};

// A note whose lock cannot be opened (a folder or a dangling link in its
// place, say): no run can tell whether the run that wrote it still lives.
struct UnopenableNoteLock
{
    std::string path;
    std::string lockPath;
    std::string function; // from the note's name; empty when it names none
    std::optional<DisplayDriverNote> note; // the note, when it reads as one
    int error = 0;        // why the lock cannot be opened
    std::string remedy;   // what makes the lock one a run can open (CStateEntry::LockRemedy)
};

// The notes in the state folder: those of runs that have ended, their locks
// now held by this run, in name order; the functions whose notes a live run
// holds; and the notes whose locks cannot be opened.
struct DisplayNotesFound
{
    std::vector<EndedRunNote> ended;
    std::set<std::string> liveRunFunctions;
    std::vector<UnopenableNoteLock> unopenable;
};

// Takes every note in the folder whose lock this run can take, removing the
// temporary files of notes a killed run was writing. A folder that does not
// exist holds none; one that cannot be trusted throws io_error
// (CheckStateFolder). The notes at `ownPaths` (this run's own) are passed
// over.
DisplayNotesFound TakeEndedRunsNotes(const std::string& folder,
                                     const std::set<std::string>& ownPaths = {});
