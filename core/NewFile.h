#pragma once
// The files the programs write, each kind by its rule:
//
// - WriteNewFile (backups): created anew, never over an existing file nor
//   through a link; written under a temporary name and named when whole.
// - WriteOutputFile (saved firmware, Varnex and board-data files, the
//   microcontroller's saved application): written to a hidden temporary
//   file beside the name (".<name>.partial-XXXXXX", locked by the run while
//   it writes) and synced first. A name that does not exist then gets the
//   file without replacing anything that took the name meanwhile; an
//   existing regular file is replaced in one step (renamed over, with the
//   old file's mode), so a failed write keeps the old file; anything else in
//   the name's place (a link, a directory, a device, a FIFO) is refused and
//   left as it is. A run killed while it writes leaves only its temporary
//   file, never a partial file under the name, and the next write of that
//   name removes the temporary files of the name no live run holds.
// - ReplaceFileDurably (the update records in the state folder): always
//   written to a temporary file beside the name and renamed over it, so
//   that the name holds the old file or the new one whole, even after a
//   power loss; the folder is synced after the rename.
//
// All remove what they wrote when its bytes could not all reach the disk,
// so that no partial file passes for a whole one.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <sys/types.h>

struct NewFileOutcome
{
    bool created = false; // false: the file could not be created (see error)
    int error = 0;        // 0, or the error number of the step that failed
    // After a failure: the temporary file that could not be removed, and why;
    // empty and 0 when nothing was left.
    std::string leftover = {};
    int leftoverError = 0;
};

// Writes the pieces in order to a temporary file beside the path, syncs it
// and gives it the path's name only if nothing has that name (EEXIST when
// something has, before or after the write). A failed write removes the
// temporary file, or names it in the outcome when it cannot.
NewFileOutcome WriteNewFile(const std::string& path,
                            std::initializer_list<std::span<const uint8_t>> pieces);

enum class OutputFileStatus
{
    Written,
    NotRegularFile, // something other than a regular file has the name
    CannotCreate,   // error: why the file (or its temporary file) could not be made
    WriteFailed,    // error: why the bytes did not reach the disk
};

struct OutputFileOutcome
{
    OutputFileStatus status = OutputFileStatus::Written;
    int error = 0;
};

// Writes the pieces in order to the file by the rule above.
OutputFileOutcome WriteOutputFile(const std::string& path,
                                  std::initializer_list<std::span<const uint8_t>> pieces);

// "Cannot create file: <path> (<reason>)" for an outcome that created
// nothing: the reason is "not a regular file" or the error's text.
std::string CannotCreateText(const std::string& path, const OutputFileOutcome& outcome);

// WriteOutputFile for callers that report failures as io_error: the
// CannotCreateText when nothing was made, else `writeFailedText`.
void WriteOutputFileOrThrow(const std::string& path,
                            std::initializer_list<std::span<const uint8_t>> pieces,
                            const std::string& writeFailedText);

// What a durable replacement did: status and error as for WriteOutputFile
// (CannotCreate: the temporary file could not be made), and once the file is
// written, folderError: 0, or why the folder could not be synced after the
// rename (the new file is in place but may not outlast a power loss).
struct DurableFileOutcome
{
    OutputFileStatus status = OutputFileStatus::Written;
    int error = 0;
    int folderError = 0;
};

// The temporary files a durable replacement writes are named
// ".<name>.XXXXXX", the last part this many letters and digits.
inline constexpr size_t kTemporaryUniqueLength = 6;

// Writes the pieces in order to a hidden temporary file beside `path`, made
// exclusively with `mode`, syncs it, renames it over whatever entry has the
// name (a link is replaced, not followed) and syncs the folder. A failed
// write removes the temporary file and leaves the old entry as it was.
DurableFileOutcome ReplaceFileDurably(const std::string& path, mode_t mode,
                                      std::initializer_list<std::span<const uint8_t>> pieces);

// The system calls whose order decides what a power loss (or a process
// killed on the spot) leaves of a durable file: the file synced (after its
// bytes are written), the rename, the folder synced, and the removal of a
// file that must go. Each is made through a seam with its own arguments, so
// that a test or the simulated machine that puts its own function in the
// seam sees every call as it is made and makes it (MakeDurableCall).
enum class DurableStep
{
    SyncFile,   // fsync(fd) of the file written for the name `to`
    Rename,     // rename(from, to)
    // renameat2(from, to, RENAME_NOREPLACE) alone: the name `to` is taken
    // only when nothing has it (EEXIST otherwise); EINVAL or ENOSYS where the
    // file system refuses the flag (as NFS and some FUSE file systems do).
    RenameNoReplace,
    SyncFolder, // fsync(fd) of the folder holding the name
    Remove,     // unlink(to)
};
struct DurableCall
{
    DurableStep step;
    int fd = -1;
    std::string from = {};
    std::string to = {};
};
// Makes the call; 0, or -1 with errno set, as the system call returns.
using DurableCallSeam = std::function<int(const DurableCall&)>;

// The system call itself.
int MakeDurableCall(const DurableCall& call);

// Installs the seam the durable calls go through (empty: the system calls
// themselves) and returns the one it replaces. Not for use while another
// thread writes.
DurableCallSeam SetDurableCallSeam(DurableCallSeam seam);

// Removes the entry `path` through the seam; 0 also when there was none, or
// the error number of the removal.
int RemoveFileEntry(const std::string& path);
// Gives the entry `from` the name `to` in the same folder through the seam,
// and syncs the folder; 0, or the error number of the step that failed.
int RenameFileEntry(const std::string& from, const std::string& to);
// Gives the entry `from` the name `to` through the seam only where nothing
// has that name (RenameNoReplace), and syncs the folder; 0, EEXIST when the
// name is taken, or the error number of the step that failed. Where the file
// system refuses the flag, the name is looked up first and the entry renamed
// (Rename) when it is free: the caller holds the lock that keeps other runs
// from taking it meanwhile. Never a link, which a kill before the unlink
// would leave as a second name.
int RenameFileEntryNoReplace(const std::string& from, const std::string& to);

// Removes a temporary file a writer killed before naming it left behind (a
// backup's or an output file's): only a regular file of the run's own user
// whose lock no live writer holds (writers lock theirs until it has its
// name). 0 removed (or gone already); EWOULDBLOCK a live writer holds it;
// EPERM not such a file (a link, a folder, another user's), left as it is;
// or the error number of the open or the removal.
int RemoveStaleTemporary(const std::string& path);

// Syncs the folder so that its entries (a rename, a removal) outlast a power
// loss; 0, or the error number of the step that failed.
int SyncFolder(const std::string& folder);
