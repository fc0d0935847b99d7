#include "core/NewFile.h"

#include "core/DescriptorIO.h"
#include "core/Exceptions.h"
#include "core/FileDescriptor.h"
#include "core/TextHelpers.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace
{
DurableCallSeam& CallSeam()
{
    static DurableCallSeam seam;
    return seam;
}

int Durably(const DurableCall& call)
{
    return CallSeam() ? CallSeam()(call) : MakeDurableCall(call);
}

// Writes the pieces, syncs and closes the descriptor of the file written for
// `name`; 0, or the error number of the first step that failed.
int WritePiecesAndClose(int fd, const std::string& name,
                        std::initializer_list<std::span<const uint8_t>> pieces)
{
    int error = 0;
    for (const std::span<const uint8_t> piece : pieces)
    {
        if (error == 0)
        {
            error = WriteAll(fd, piece);
        }
    }
    if (error == 0)
    {
        if (Durably({.step = DurableStep::SyncFile, .fd = fd, .to = name}) != 0)
        {
            error = errno;
        }
    }
    if (::close(fd) != 0 && error == 0)
    {
        error = errno;
    }
    return error;
}

// The folder holding the path, for the temporary file and its sync.
std::string FolderOf(const std::string& path)
{
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

// The mark in the names of output files' temporary files
// (".<name>.partial-XXXXXX").
constexpr const char* kOutputTemporaryMark = "partial-";

// A hidden name beside the path (".<name>.<mark>XXXXXX"), made exclusively
// with the mode; the descriptor, or -1 with errno set.
int CreateTemporaryBeside(const std::string& path, std::string& temporary, mode_t mode,
                          const char* mark = "")
{
    const std::filesystem::path name(path);
    std::string hidden(".");
    hidden.append(name.filename().string()).append(".").append(mark).append("XXXXXX");
    temporary = (name.parent_path() / hidden).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd >= 0 && ::fchmod(fd, mode) != 0)
    {
        const int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        errno = error;
        return -1;
    }
    return fd;
}

// The mode a file made with `mode` gets under the process's umask.
mode_t UnderUmask(mode_t mode)
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mode & ~mask;
}

// A file written to its temporary file and synced, the temporary file
// locked until it has its name: a lock another run can take marks one a
// killed run left.
struct WrittenTemporary
{
    std::string path;       // empty: none was made (see error)
    std::unique_ptr<CFileDescriptor> lock;
    int error = 0;
};

WrittenTemporary WriteTemporary(const std::string& path, mode_t mode, const char* mark,
                                std::initializer_list<std::span<const uint8_t>> pieces)
{
    WrittenTemporary temporary;
    const int fd = CreateTemporaryBeside(path, temporary.path, mode, mark);
    if (fd < 0)
    {
        temporary.error = errno;
        temporary.path.clear();
        return temporary;
    }
    // The lock is taken on a second descriptor of the same open file, so
    // that it outlives the writer's descriptor, closed after the sync.
    temporary.lock = std::make_unique<CFileDescriptor>(::dup(fd));
    if (temporary.lock->Get() < 0 || ::flock(temporary.lock->Get(), LOCK_EX | LOCK_NB) != 0)
    {
        temporary.error = errno;
        ::close(fd);
        return temporary;
    }
    temporary.error = WritePiecesAndClose(fd, path, pieces);
    return temporary;
}

// True for the name of a temporary file of the output `fileName`:
// ".<fileName>.partial-" and the six letters or digits the system chose.
bool IsOutputTemporaryOf(const std::string& name, const std::string& fileName)
{
    const std::string start = "." + fileName + "." + kOutputTemporaryMark;
    return name.size() == start.size() + kTemporaryUniqueLength &&
           name.compare(0, start.size(), start) == 0 &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(start.size()), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Removes the temporary files of the output `path` that runs killed before
// naming them left beside it: regular files of the run's own user whose
// lock no live run holds. Only the temporaries of the name being written
// are looked at, so that a user's own hidden file, whatever it is called,
// is never taken for one; a link or anything else of such a name stays.
void RemoveStaleOutputTemporaries(const std::string& path)
{
    const std::string fileName = std::filesystem::path(path).filename().string();
    std::error_code error;
    for (std::filesystem::directory_iterator entry(FolderOf(path), error), end;
         !error && entry != end; entry.increment(error))
    {
        const std::filesystem::path& candidate = entry->path();
        if (!IsOutputTemporaryOf(candidate.filename().string(), fileName))
        {
            continue;
        }
        RemoveStaleTemporary(candidate.string());
    }
}

// Gives the whole file its final name without replacing anything that has
// the name by now: a rename that refuses an existing name or, where the file
// system knows no such rename, a second link and the temporary name removed.
// 0, or the error number (EEXIST: the name is taken).
int NameWithoutReplacing(const std::string& temporary, const std::string& path)
{
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
    {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS)
    {
        return errno;
    }
    if (::link(temporary.c_str(), path.c_str()) != 0)
    {
        return errno;
    }
    ::unlink(temporary.c_str());
    return 0;
}

// A name nothing had when the run looked: the file gets it only once it is
// whole and on the disk, and never over anything that took the name
// meanwhile (EEXIST: refused as a name that cannot be created).
OutputFileOutcome CreateOutputFile(const std::string& path,
                                   std::initializer_list<std::span<const uint8_t>> pieces)
{
    const WrittenTemporary temporary =
        WriteTemporary(path, UnderUmask(0644), kOutputTemporaryMark, pieces);
    if (temporary.path.empty())
    {
        return {OutputFileStatus::CannotCreate, temporary.error};
    }
    int error = temporary.error;
    if (error == 0)
    {
        error = NameWithoutReplacing(temporary.path, path);
    }
    if (error != 0)
    {
        ::unlink(temporary.path.c_str());
        return {error == EEXIST ? OutputFileStatus::CannotCreate : OutputFileStatus::WriteFailed,
                error};
    }
    SyncFolder(FolderOf(path));
    return {};
}

// Writes the pieces to a temporary file of the mark beside the path and
// renames it over whatever has the name, then syncs the folder.
DurableFileOutcome ReplaceThroughTemporary(const std::string& path, mode_t mode, const char* mark,
                                           std::initializer_list<std::span<const uint8_t>> pieces)
{
    const WrittenTemporary temporary = WriteTemporary(path, mode & 07777, mark, pieces);
    if (temporary.path.empty())
    {
        return {OutputFileStatus::CannotCreate, temporary.error};
    }
    int error = temporary.error;
    if (error == 0 &&
        Durably({.step = DurableStep::Rename, .from = temporary.path, .to = path}) != 0)
    {
        error = errno;
    }
    if (error != 0)
    {
        ::unlink(temporary.path.c_str());
        return {OutputFileStatus::WriteFailed, error};
    }
    // The rename is what replaces the file; syncing the folder makes it last
    // through a power loss.
    return {OutputFileStatus::Written, 0, SyncFolder(FolderOf(path))};
}
} // namespace

DurableFileOutcome ReplaceFileDurably(const std::string& path, mode_t mode,
                                      std::initializer_list<std::span<const uint8_t>> pieces)
{
    return ReplaceThroughTemporary(path, mode, "", pieces);
}

int MakeDurableCall(const DurableCall& call)
{
    switch (call.step)
    {
    case DurableStep::Rename:
        return ::rename(call.from.c_str(), call.to.c_str());
    case DurableStep::RenameNoReplace:
        return ::renameat2(AT_FDCWD, call.from.c_str(), AT_FDCWD, call.to.c_str(),
                           RENAME_NOREPLACE);
    case DurableStep::Remove:
        return ::unlink(call.to.c_str());
    default:
        return ::fsync(call.fd);
    }
}

int RemoveFileEntry(const std::string& path)
{
    if (Durably({.step = DurableStep::Remove, .to = path}) != 0 && errno != ENOENT)
    {
        return errno;
    }
    return 0;
}

int RenameFileEntry(const std::string& from, const std::string& to)
{
    if (Durably({.step = DurableStep::Rename, .from = from, .to = to}) != 0)
    {
        return errno;
    }
    return SyncFolder(FolderOf(to));
}

namespace
{
// RenameFileEntryNoReplace before the folder's sync; 0, or the error number
// (EEXIST: the name is taken). The look and the plain rename are made here,
// above the seam, so that the seam sees the plain rename as the Rename it
// is, and a seam that answers EINVAL stands for a file system that refuses
// the flag.
int RenameIntoFreeName(const std::string& from, const std::string& to)
{
    if (Durably({.step = DurableStep::RenameNoReplace, .from = from, .to = to}) == 0)
    {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS)
    {
        return errno;
    }
    struct stat status{};
    if (::lstat(to.c_str(), &status) == 0)
    {
        return EEXIST;
    }
    if (errno != ENOENT)
    {
        return errno;
    }
    if (Durably({.step = DurableStep::Rename, .from = from, .to = to}) != 0)
    {
        return errno;
    }
    return 0;
}
} // namespace

int RenameFileEntryNoReplace(const std::string& from, const std::string& to)
{
    if (const int error = RenameIntoFreeName(from, to); error != 0)
    {
        return error;
    }
    return SyncFolder(FolderOf(to));
}

int RemoveStaleTemporary(const std::string& path)
{
    const CFileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0)
    {
        return errno == ENOENT ? 0 : errno == ELOOP ? EPERM : errno;
    }
    struct stat info{};
    if (::fstat(fd.Get(), &info) != 0)
    {
        return errno;
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
    {
        return EPERM;
    }
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
    {
        return errno;
    }
    // Removed while locked: a writer that opens it now finds no name.
    return RemoveFileEntry(path);
}

DurableCallSeam SetDurableCallSeam(DurableCallSeam seam)
{
    return std::exchange(CallSeam(), std::move(seam));
}

int SyncFolder(const std::string& folder)
{
    const CFileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0 || Durably({.step = DurableStep::SyncFolder, .fd = fd.Get()}) != 0)
    {
        return errno;
    }
    return 0;
}

NewFileOutcome WriteNewFile(const std::string& path,
                            std::initializer_list<std::span<const uint8_t>> pieces)
{
    // Anything with the name, a link to nothing included, keeps it; checked
    // first so that no file is written in vain, and again by the naming.
    struct stat status{};
    if (::lstat(path.c_str(), &status) == 0)
    {
        return {false, EEXIST};
    }
    if (errno != ENOENT)
    {
        return {false, errno};
    }
    // The file gets its name only once it is whole and on the disk: a failed
    // write, or a power loss, never leaves a partial file under the name.
    const WrittenTemporary written = WriteTemporary(path, 0644, "", pieces);
    if (written.path.empty())
    {
        return {false, written.error};
    }
    const std::string& temporary = written.path;
    int error = written.error;
    if (error == 0)
    {
        error = NameWithoutReplacing(temporary, path);
        if (error == 0)
        {
            SyncFolder(FolderOf(path));
            return {true, 0};
        }
    }
    NewFileOutcome outcome{error != EEXIST, error};
    if (::unlink(temporary.c_str()) != 0)
    {
        outcome.leftover = temporary;
        outcome.leftoverError = errno;
    }
    return outcome;
}

OutputFileOutcome WriteOutputFile(const std::string& path,
                                  std::initializer_list<std::span<const uint8_t>> pieces)
{
    RemoveStaleOutputTemporaries(path);
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0)
    {
        if (errno != ENOENT)
        {
            return {OutputFileStatus::CannotCreate, errno};
        }
        return CreateOutputFile(path, pieces);
    }
    if (!S_ISREG(status.st_mode))
    {
        return {OutputFileStatus::NotRegularFile, 0};
    }
    // The file stays as it was until the new bytes are all on the disk. A
    // folder that cannot be synced changes nothing the caller can mend, so
    // its failure is not reported.
    const DurableFileOutcome replaced =
        ReplaceThroughTemporary(path, status.st_mode, kOutputTemporaryMark, pieces);
    return {replaced.status, replaced.error};
}

std::string CannotCreateText(const std::string& path, const OutputFileOutcome& outcome)
{
    const std::string reason = outcome.status == OutputFileStatus::NotRegularFile
                                   ? std::string("not a regular file")
                                   : std::string(std::strerror(outcome.error));
    return "Cannot create file: " + ShownName(path) + " (" + reason + ")";
}

void WriteOutputFileOrThrow(const std::string& path,
                            std::initializer_list<std::span<const uint8_t>> pieces,
                            const std::string& writeFailedText)
{
    const OutputFileOutcome written = WriteOutputFile(path, pieces);
    if (written.status == OutputFileStatus::WriteFailed)
    {
        throw io_error(writeFailedText);
    }
    if (written.status != OutputFileStatus::Written)
    {
        throw io_error(CannotCreateText(path, written));
    }
}
