#pragma once
// The state folder holds what outlives a run: the update records, which
// decide what a later run writes to an adapter, the notes of display drivers
// a run unbinds, and the D3 cold entries of the runs that turned D3 cold off.
// It must be the program's own: a file planted there would become a board's
// data or a driver to bind, a planted link would have the program write over
// any file it can reach.
//
// Each file there is a state entry (CStateEntry), handled by one set of
// rules whatever it holds:
// - a lock beside it ("<stem>.lock"), which a run holds (flock) for as long
//   as the entry is its own; the lock file stays when the entry goes, so
//   that no run locks a file the next one no longer sees. A lock a run can
//   take belongs to no live run: the system lets go of it when a process
//   ends, however it ends. A run that writes what the entry stands for also
//   holds a second lock, its writer's mark ("<stem>.held"), which other runs
//   only test (LockHolder): a test of the lock itself, however brief, would
//   refuse a writer that met it. The mark stays beside the lock file;
// - a durable replace: written to a hidden temporary file beside it
//   (".<name>.XXXXXX"), synced, renamed over it and the folder synced, so
//   that it is the old entry or the new one whole, even after a power loss;
// - a careful read: never through a link, never blocking on a FIFO, only a
//   regular file of the run's own user with no other name, and no more bytes
//   than its kind can hold;
// - the clean-up of the temporary files a run killed before its rename left
//   beside it, by the next run that takes its lock. The entries of a kind are
//   found with their temporary files in one listing of the folder
//   (FindStateEntries), so that a run over many entries reads the folder
//   once, not once an entry.

#include "core/Exceptions.h"
#include "core/FileDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A state folder the run cannot trust or cannot look at; the text names it
// and why. The folder stays known, so that a run that goes on without
// records can still tell where one would stand.
class state_folder_error : public io_error
{
public:
    state_folder_error(const std::string& text, std::filesystem::path folder)
        : io_error(text), m_folder(std::move(folder))
    {
    }
    const std::filesystem::path& Folder() const { return m_folder; }

private:
    std::filesystem::path m_folder;
};

// Throws state_folder_error naming the folder when it is a link, not a
// folder, not owned by the effective user, or writable by its group or by
// others. A folder that does not exist passes: there is nothing in it to
// trust yet.
void CheckStateFolder(const std::filesystem::path& folder);

// Why the run cannot make or remove files in the folder and what to do, to
// follow the folder in a message ("cannot be written (Permission denied):
// make it writable by its owner, as root (chmod u+w FOLDER)"); empty when it
// can, or when it does not exist.
std::string StateFolderWriteFault(const std::filesystem::path& folder);

// Whether a run holds an entry's writer's mark, as a run that does not hold
// it can tell.
enum class StateLockHolder
{
    None,       // no run writes the entry now
    Run,        // a live run holds the mark
    CannotTell, // the mark cannot be tested (not a file), or the lock is held without the mark
};

enum class StateLockStatus
{
    Taken,
    HeldByAnotherRun, // a live run holds it
    CannotOpen,       // the lock file cannot be opened (see LockError)
};

// What a careful read found: the bytes (at most one past the most the kind
// holds, so that a longer file shows), or the reason the file is refused,
// short and lower-case ("it is a link").
struct StateEntryReading
{
    std::vector<uint8_t> bytes;
    std::string refusal;
    // Where the file could not be read now ("it cannot be read (ERROR)"): the error
    // number, which says nothing of what the file holds (no descriptor
    // left, an I/O error). 0 otherwise.
    int error = 0;
};

// What a careful read of a file's head and of its bytes from an offset the
// head names found: the refusal, or the error, lies with the head.
struct StateEntryEnds
{
    StateEntryReading head;
    std::vector<uint8_t> tail;
};

class CStateEntry
{
public:
    // An entry whose stale temporary files are looked for in the folder when
    // its lock is taken.
    explicit CStateEntry(std::filesystem::path path);
    // An entry whose stale temporary files a listing of the folder already
    // found (their names): only those are removed when its lock is taken.
    CStateEntry(std::filesystem::path path, std::vector<std::string> temporaries);
    CStateEntry(CStateEntry&&) = default;
    CStateEntry& operator=(CStateEntry&&) = default;

    const std::filesystem::path& Path() const { return m_path; }
    std::filesystem::path LockPath() const;

    // Takes the lock without waiting; once taken, removes the stale
    // temporary files beside the entry. Taking it again is a no-op. A lock
    // file this run may read but not write (a read-only folder) is taken
    // too: the lock needs no write.
    StateLockStatus TryLock();
    bool IsLocked() const { return m_lock != nullptr; }
    // Why the lock file could not be opened or locked (an errno value).
    int LockError() const { return m_lockError; }
    // What a user does so that a run can open a lock that cannot be opened
    // ("Remove LOCK, as root"), without a full stop: remove what has the
    // lock's name when it is no file, make the folder writable when the lock
    // is missing and the folder cannot be written, else make the lock a file
    // the program can open.
    std::string LockRemedy() const;
    void Unlock()
    {
        m_mark.reset();
        m_lock.reset();
    }
    std::filesystem::path MarkPath() const;
    // Once the lock is taken: holds the writer's mark too, so that other
    // runs can tell that this one writes. Other runs hold the mark only for
    // the moment of their test, so this waits a bounded time for it and
    // never refuses the writer; false when the mark could not be held (the
    // run goes on, and other runs then cannot see it).
    bool HoldWriterMark();
    // Whether a run writes the entry now, asked without touching its lock:
    // a shared flock() of the writer's mark, let go at once. flock() locks
    // are the program's own kind: the POSIX and OFD locks other software
    // may hold on these files do not meet them, and no list of the
    // system's locks (whose view depends on the mount and PID namespace)
    // is read. Where no run holds the mark (none is there, an earlier
    // release's lock; or a writer could not hold it while other software
    // held it shared), the lock file is taken shared for a moment too: one no
    // process holds is no run's, one a process holds may be.
    StateLockHolder LockHolder() const;

    // True when something has the entry's name, a link included.
    bool Exists() const;
    // The careful read, refusing a file longer than `mostBytes`'s one more.
    StateEntryReading Read(size_t mostBytes) const;
    // The same, save that a file with other names besides the entry's is
    // read too: enough to tell which of its names is its own, never to use
    // what it holds, which whoever holds another name may change.
    StateEntryReading ReadUnderAnyName(size_t mostBytes) const;
    // The careful read of the file's first `headBytes` bytes and, through
    // the same descriptor, of its bytes from the offset `tailAt` names for
    // them to its end: no more than `mostTail` of them, one more where the
    // file holds more (so that a longer one shows); none where `tailAt`
    // names no offset, or one at or past the file's end.
    StateEntryEnds ReadHeadAndTail(
        size_t headBytes,
        const std::function<std::optional<uint64_t>(std::span<const uint8_t>)>& tailAt,
        size_t mostTail) const;
    // The durable replace, owner-only: 0, or the error number of the step
    // that failed. The folder's sync failing counts: the entry is then in
    // place but may not outlast a power loss.
    int Replace(std::span<const uint8_t> bytes) const;
    // Removes the entry (0 also when there was none) and syncs the folder;
    // the error number of the removal when it failed.
    int Remove() const;

private:
    void RemoveStaleTemporaries() const;
    StateLockHolder HolderOfALockWithoutAMark() const;

    std::filesystem::path m_path;
    std::unique_ptr<CFileDescriptor> m_lock;
    std::unique_ptr<CFileDescriptor> m_mark;
    int m_lockError = 0;
    // The temporary files a listing found; none: look when the lock is taken.
    std::optional<std::vector<std::string>> m_temporaries;
};

// The entries of one kind in the folder ("<prefix>...<suffix>"), in name
// order: those there, and those only a killed run's temporary file shows
// (".<prefix>...<suffix>.XXXXXX"), so that taking their locks cleans them
// up; each knows its temporary files from the same listing. Nothing when the
// folder cannot be listed.
std::vector<CStateEntry> FindStateEntries(const std::filesystem::path& folder,
                                          const std::string& prefix, const std::string& suffix);
// The paths of the entries FindStateEntries finds.
std::vector<std::filesystem::path> ListStateEntries(const std::filesystem::path& folder,
                                                    const std::string& prefix,
                                                    const std::string& suffix);

// How a careful read's refusal of a file with a second name begins; the
// refusal goes on with ", " and that name, or ", outside its folder".
inline constexpr const char* kAnotherNameReason = "it has another name too";
// A careful read's refusal of a file another user owns.
inline constexpr const char* kAnotherUserReason = "it belongs to another user";
// A careful read's refusal of a file that cannot be opened or read, with the
// error's text ("it cannot be read (Permission denied)").
std::string UnreadableReason(int error);
// Another name of the entry's file in the entry's own folder (a hard link),
// found by its inode; nothing when the folder holds none.
std::optional<std::filesystem::path> OtherNameInFolder(const std::filesystem::path& entry);

// The device a path is on (st_dev, as find -xdev compares it); nothing where
// it cannot be asked.
using DeviceOfPath = std::function<std::optional<uint64_t>(const std::filesystem::path&)>;
// The mount point of the file system `entry` is on, where `find -xdev` must
// start to see every name of the entry's file: the last folder above `entry`
// that is on the entry's device, walking up the folders of the path as given
// (absolute, without links). "/" where the entry's device cannot be asked.
std::filesystem::path MountPointOf(const std::filesystem::path& entry,
                                   const DeviceOfPath& deviceOf);
// The same for the entry on this system: its folder made canonical first
// (find does not follow a link it starts at), the devices asked of stat(2).
std::filesystem::path MountPointOf(const std::filesystem::path& entry);

// The text of an errno value, for the messages about state entries.
std::string StateErrorText(int error);
// Whether a failure's text says that the process or the system has no file
// descriptor left (EMFILE, ENFILE, in the words StateErrorText gives them):
// a limit of the run, which says nothing of the file or device it met.
bool NamesDescriptorLimit(std::string_view text);
