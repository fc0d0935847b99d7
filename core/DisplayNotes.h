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
// It holds an flock on the note's lock file beside it
// ("display-0000-01-00.0.lock", which stays, as an update record's lock
// does, so that no run locks a file the next one no longer sees) for as long
// as it lives, and removes the note once the driver is bound again. A note
// whose lock a later run can take was left by a run that ended before it
// bound the driver again; a note whose lock is held belongs to a live run.
// Notes are written as the update records are: by the durable writer
// (core/NewFile.h), owner-only, never through a link, in a folder that
// passes CheckStateFolder.

#include "core/FileDescriptor.h"

#include <memory>
#include <optional>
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

private:
    std::string m_path;
    std::unique_ptr<CFileDescriptor> m_lock;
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
    std::shared_ptr<CFileDescriptor> lock;

    // Removes the note. Throws io_error.
    void Remove() const;
};

// The notes in the state folder: those of runs that have ended, their locks
// now held by this run, in name order, and whether a live run holds one.
struct DisplayNotesFound
{
    std::vector<EndedRunNote> ended;
    bool liveRunNote = false;
};

// Takes every note in the folder whose lock this run can take. A folder that
// does not exist holds none; one that cannot be trusted throws io_error
// (CheckStateFolder).
DisplayNotesFound TakeEndedRunsNotes(const std::string& folder);
