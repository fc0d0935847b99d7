#include "core/StateFolder.h"

#include "core/DescriptorIO.h"
#include "core/Exceptions.h"
#include "core/NewFile.h"
#include "core/TextHelpers.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <system_error>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The reason the folder cannot be trusted, or empty.
std::string PrivateFolderFault(const std::filesystem::path& folder, const struct stat& info)
{
    if (S_ISLNK(info.st_mode))
    {
        return "it is a link";
    }
    if (!S_ISDIR(info.st_mode))
    {
        return "it is not a folder";
    }
    if (info.st_uid != ::geteuid())
    {
        return "it belongs to another user";
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        // The one fault the owner mends in place.
        return "other users can write to it; chmod go-w " + ShellWord(folder.string()) +
               " makes it its owner's alone";
    }
    return "";
}

// The entry name a temporary file of the durable writer stands for, or
// empty when the name is no such temporary file's.
std::string EntryOfTemporary(const std::string& name)
{
    if (name.size() < kTemporaryUniqueLength + 3 || name[0] != '.' ||
        name[name.size() - kTemporaryUniqueLength - 1] != '.')
    {
        return "";
    }
    return name.substr(1, name.size() - kTemporaryUniqueLength - 2);
}

// Whether a careful read takes a file that has other names besides the
// entry's.
enum class OtherNames
{
    Refused,
    Read,
};

// The reason a file opened for a careful read is refused, or empty; a file
// with another name in its folder names that name.
std::string EntryFault(const std::filesystem::path& path, const struct stat& info,
                       OtherNames otherNames)
{
    if (!S_ISREG(info.st_mode))
    {
        return "it is not a file";
    }
    if (info.st_uid != ::geteuid())
    {
        return kAnotherUserReason;
    }
    if (info.st_nlink != 1 && otherNames == OtherNames::Refused)
    {
        const std::optional<std::filesystem::path> other = OtherNameInFolder(path);
        return std::string(kAnotherNameReason) +
               ", " + (other ? ShownName(other->string()) : std::string("outside its folder"));
    }
    return "";
}
// What makes the folder writable again, after a write into it failed with
// `error`; the folder called "it", or by its name when `named`.
std::string FolderWriteRemedy(const std::filesystem::path& folder, int error, bool named)
{
    const std::string shown = ShownName(folder.string());
    if (error == EROFS)
    {
        return named ? "mount the file system of " + shown + " read-write, as root"
                     : "mount its file system read-write, as root";
    }
    return "make " + (named ? shown : std::string("it")) +
           " writable by its owner, as root (chmod u+w " + ShellWord(folder.string()) + ")";
}

// Opens the lock file, making it when it is missing; an existing one this
// run may only read is opened for reading, which is all a lock needs. Never
// through a link, never blocking on a FIFO.
int OpenLockFile(const std::filesystem::path& lock)
{
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EACCES && errno != EROFS))
    {
        return fd;
    }
    const int denied = errno;
    const int readOnly = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (readOnly < 0)
    {
        errno = errno == ENOENT ? denied : errno;
    }
    return readOnly;
}
} // namespace

std::optional<std::filesystem::path> OtherNameInFolder(const std::filesystem::path& entry)
{
    struct stat own{};
    if (::lstat(entry.c_str(), &own) != 0)
    {
        return std::nullopt;
    }
    std::error_code error;
    std::filesystem::directory_iterator names(entry.parent_path(), error);
    for (; !error && names != std::filesystem::directory_iterator(); names.increment(error))
    {
        const std::filesystem::path& name = names->path();
        struct stat info{};
        if (name.filename() != entry.filename() && ::lstat(name.c_str(), &info) == 0 &&
            info.st_dev == own.st_dev && info.st_ino == own.st_ino)
        {
            return name;
        }
    }
    return std::nullopt;
}

std::filesystem::path MountPointOf(const std::filesystem::path& entry,
                                   const DeviceOfPath& deviceOf)
{
    const std::optional<uint64_t> device = deviceOf(entry);
    if (!device)
    {
        return "/";
    }
    // find -xdev leaves every folder whose device is not its start's: the
    // walk stops below the first parent on another device. A path's parents
    // are fewer than its components, which bounds the walk.
    std::filesystem::path folder = entry.parent_path();
    for (std::filesystem::path parent = folder.parent_path();
         parent != folder && deviceOf(parent) == device; parent = folder.parent_path())
    {
        folder = parent;
    }
    return folder.empty() ? std::filesystem::path("/") : folder;
}

std::filesystem::path MountPointOf(const std::filesystem::path& entry)
{
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::canonical(
        entry.has_parent_path() ? entry.parent_path() : std::filesystem::path("."), error);
    if (error)
    {
        return "/";
    }
    const auto deviceOf = [](const std::filesystem::path& path) -> std::optional<uint64_t>
    {
        struct stat info{};
        if (::lstat(path.c_str(), &info) != 0)
        {
            return std::nullopt;
        }
        return static_cast<uint64_t>(info.st_dev);
    };
    return MountPointOf(folder / entry.filename(), deviceOf);
}

void CheckStateFolder(const std::filesystem::path& folder)
{
    struct stat info{};
    if (::lstat(folder.c_str(), &info) != 0)
    {
        if (errno == ENOENT)
        {
            return;
        }
        throw state_folder_error("Cannot check the state folder " + ShownName(folder.string()) +
                                     ": " + std::strerror(errno),
                                 folder);
    }
    if (const std::string fault = PrivateFolderFault(folder, info); !fault.empty())
    {
        throw state_folder_error("The state folder " + ShownName(folder.string()) +
                                     " cannot hold update records: " + fault + ".",
                                 folder);
    }
}

std::string StateFolderWriteFault(const std::filesystem::path& folder)
{
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0 || errno == ENOENT)
    {
        return "";
    }
    const int error = errno;
    return "cannot be written (" + StateErrorText(error) +
           "): " + FolderWriteRemedy(folder, error, false);
}

std::string StateErrorText(int error)
{
    return std::strerror(error);
}

bool NamesDescriptorLimit(std::string_view text)
{
    return text.find(StateErrorText(EMFILE)) != std::string_view::npos ||
           text.find(StateErrorText(ENFILE)) != std::string_view::npos;
}

CStateEntry::CStateEntry(std::filesystem::path path) : m_path(std::move(path)) {}

CStateEntry::CStateEntry(std::filesystem::path path, std::vector<std::string> temporaries)
    : m_path(std::move(path)), m_temporaries(std::move(temporaries))
{
}

std::filesystem::path CStateEntry::LockPath() const
{
    std::filesystem::path lock = m_path;
    return lock.replace_extension(".lock");
}

StateLockStatus CStateEntry::TryLock()
{
    if (m_lock)
    {
        return StateLockStatus::Taken;
    }
    CFileDescriptor fd(OpenLockFile(LockPath()));
    if (fd.Get() < 0)
    {
        m_lockError = errno;
        return StateLockStatus::CannotOpen;
    }
    // A run that asks whether an earlier release's lock is held takes it
    // shared for two system calls: a writer waits that out for a bounded
    // time rather than being refused for it.
    constexpr int kMostTries = 200;
    constexpr useconds_t kTryPause = 1000;
    for (int tries = 0; ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0;)
    {
        if (errno == EINTR)
        {
            continue;
        }
        if (errno != EWOULDBLOCK || ++tries == kMostTries)
        {
            m_lockError = errno;
            return errno == EWOULDBLOCK ? StateLockStatus::HeldByAnotherRun
                                        : StateLockStatus::CannotOpen;
        }
        ::usleep(kTryPause);
    }
    m_lockError = 0;
    m_lock = std::make_unique<CFileDescriptor>(fd.Release());
    RemoveStaleTemporaries();
    return StateLockStatus::Taken;
}

std::filesystem::path CStateEntry::MarkPath() const
{
    std::filesystem::path mark = m_path;
    return mark.replace_extension(".held");
}

bool CStateEntry::HoldWriterMark()
{
    if (!m_lock)
    {
        return false;
    }
    if (m_mark)
    {
        return true;
    }
    CFileDescriptor fd(OpenLockFile(MarkPath()));
    if (fd.Get() < 0)
    {
        return false;
    }
    // A tester holds the mark shared for two system calls; a tester that was
    // stopped between them must not hold the writer for longer than this
    // (about a tenth of a second, many scheduler slices), and other software
    // that holds the mark for good costs the writer no more.
    constexpr int kMostTries = 100;
    constexpr useconds_t kTryPause = 1000;
    for (int tries = 0; tries < kMostTries; ++tries)
    {
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0)
        {
            m_mark = std::make_unique<CFileDescriptor>(fd.Release());
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
        {
            return false;
        }
        ::usleep(kTryPause);
    }
    return false;
}

StateLockHolder CStateEntry::LockHolder() const
{
    if (m_mark)
    {
        return StateLockHolder::Run;
    }
    CFileDescriptor fd(
        ::open(MarkPath().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0)
    {
        return errno == ENOENT ? HolderOfALockWithoutAMark() : StateLockHolder::CannotTell;
    }
    struct stat info{};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode))
    {
        // A writer cannot hold a mark that is no file: its test proves nothing.
        return StateLockHolder::CannotTell;
    }
    while (::flock(fd.Get(), LOCK_SH | LOCK_NB) != 0)
    {
        if (errno == EWOULDBLOCK)
        {
            return StateLockHolder::Run;
        }
        if (errno != EINTR)
        {
            return StateLockHolder::CannotTell;
        }
    }
    ::flock(fd.Get(), LOCK_UN);
    // A free mark does not prove that no run writes: other software that
    // held it shared when the writer came kept the writer from it, and the
    // writer went on without it. Only the lock itself tells.
    return HolderOfALockWithoutAMark();
}

// A lock file whose mark no run holds was taken by a run that could not hold
// the mark (other software held it, or it could not be made), or by an
// earlier release, which made none; or it is free. Taken shared for a moment
// and let go at once, it tells whether a live process holds it: one that
// does may be a run writing the entry; one no process holds is a lock its
// run left when it ended.
StateLockHolder CStateEntry::HolderOfALockWithoutAMark() const
{
    const CFileDescriptor fd(
        ::open(LockPath().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0)
    {
        return errno == ENOENT ? StateLockHolder::None : StateLockHolder::CannotTell;
    }
    struct stat info{};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode))
    {
        return StateLockHolder::CannotTell;
    }
    while (::flock(fd.Get(), LOCK_SH | LOCK_NB) != 0)
    {
        if (errno != EINTR)
        {
            return StateLockHolder::CannotTell;
        }
    }
    ::flock(fd.Get(), LOCK_UN);
    return StateLockHolder::None;
}

std::string CStateEntry::LockRemedy() const
{
    const std::filesystem::path lock = LockPath();
    const std::string shown = ShownName(lock.string());
    struct stat info{};
    if (::lstat(lock.c_str(), &info) == 0)
    {
        return S_ISREG(info.st_mode) ? "Make " + shown + " a file this program can open, as root"
                                     : "Remove " + shown + ", as root";
    }
    const std::filesystem::path folder = m_path.parent_path();
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0 && errno == ENOENT)
    {
        return "Make the folder " + ShownName(folder.string()) + ", as root (mkdir -p " +
               ShellWord(folder.string()) + ")";
    }
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0)
    {
        std::string remedy = FolderWriteRemedy(folder, errno, true);
        remedy[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(remedy[0])));
        return remedy;
    }
    return "Make " + shown + " a file this program can open, as root";
}

bool CStateEntry::Exists() const
{
    struct stat info{};
    return ::lstat(m_path.c_str(), &info) == 0;
}

namespace
{
StateEntryReading Unreadable(int error)
{
    return {{}, UnreadableReason(error), error};
}

// Opens the entry for a careful read: the descriptor, or -1 with `refused`
// saying why.
int OpenEntry(const std::filesystem::path& path, OtherNames otherNames, struct stat& info,
              StateEntryReading& refused)
{
    // O_NONBLOCK: a FIFO in the entry's place must not hold the run in open.
    CFileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0)
    {
        refused = errno == ELOOP ? StateEntryReading{{}, "it is a link"} : Unreadable(errno);
        return -1;
    }
    if (::fstat(fd.Get(), &info) != 0)
    {
        refused = Unreadable(errno);
        return -1;
    }
    if (std::string fault = EntryFault(path, info, otherNames); !fault.empty())
    {
        refused = {{}, std::move(fault)};
        return -1;
    }
    return fd.Release();
}

// The open file's bytes from `offset`, no more than `mostBytes` and one
// more where the file holds more; false where the read fails (errno says why).
bool ReadFrom(int fd, const struct stat& info, uint64_t offset, size_t mostBytes,
              std::vector<uint8_t>& bytes)
{
    const auto size = static_cast<uint64_t>(info.st_size);
    bytes.resize(static_cast<size_t>(
        offset >= size ? 0 : std::min<uint64_t>(size - offset, uint64_t{mostBytes} + 1)));
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
    {
        return false;
    }
    const ssize_t done = ReadUpTo(fd, bytes);
    if (done < 0)
    {
        return false;
    }
    bytes.resize(static_cast<size_t>(done));
    return true;
}

StateEntryReading ReadEntry(const std::filesystem::path& path, size_t mostBytes,
                            OtherNames otherNames)
{
    struct stat info{};
    StateEntryReading reading;
    const CFileDescriptor fd(OpenEntry(path, otherNames, info, reading));
    if (fd.Get() < 0)
    {
        return reading;
    }
    if (!ReadFrom(fd.Get(), info, 0, mostBytes, reading.bytes))
    {
        return Unreadable(errno);
    }
    return reading;
}
} // namespace

std::string UnreadableReason(int error)
{
    return "it cannot be read (" + StateErrorText(error) + ")";
}

StateEntryReading CStateEntry::Read(size_t mostBytes) const
{
    return ReadEntry(m_path, mostBytes, OtherNames::Refused);
}

StateEntryReading CStateEntry::ReadUnderAnyName(size_t mostBytes) const
{
    return ReadEntry(m_path, mostBytes, OtherNames::Read);
}

StateEntryEnds CStateEntry::ReadHeadAndTail(
    size_t headBytes,
    const std::function<std::optional<uint64_t>(std::span<const uint8_t>)>& tailAt,
    size_t mostTail) const
{
    StateEntryEnds ends;
    struct stat info{};
    const CFileDescriptor fd(OpenEntry(m_path, OtherNames::Refused, info, ends.head));
    if (fd.Get() < 0)
    {
        return ends;
    }
    if (!ReadFrom(fd.Get(), info, 0, headBytes, ends.head.bytes))
    {
        ends.head = Unreadable(errno);
        return ends;
    }
    // The head as asked for, not the byte past it that shows a longer file.
    ends.head.bytes.resize(std::min(ends.head.bytes.size(), headBytes));
    const std::optional<uint64_t> at = tailAt(ends.head.bytes);
    if (at && !ReadFrom(fd.Get(), info, *at, mostTail, ends.tail))
    {
        ends.head = Unreadable(errno);
        ends.tail.clear();
    }
    return ends;
}

int CStateEntry::Replace(std::span<const uint8_t> bytes) const
{
    const DurableFileOutcome written = ReplaceFileDurably(m_path.string(), 0600, {bytes});
    return written.status == OutputFileStatus::Written ? written.folderError : written.error;
}

int CStateEntry::Remove() const
{
    if (const int error = RemoveFileEntry(m_path.string()); error != 0)
    {
        return error;
    }
    // A removal lost to a power cut only has the next run find the entry
    // again and deal with it.
    SyncFolder(m_path.parent_path().string());
    return 0;
}

void CStateEntry::RemoveStaleTemporaries() const
{
    // Only regular files of the writer's pattern go: a link of that name is
    // not the writer's and is left alone, never followed. The lock is held,
    // so no other run is writing one of them now; one written after the
    // listing that found the others was renamed before its run let go of
    // the lock, or is the next run's to remove.
    const std::filesystem::path folder = m_path.parent_path();
    std::vector<std::string> names;
    if (m_temporaries)
    {
        names = *m_temporaries;
    }
    else
    {
        const std::string entryName = m_path.filename().string();
        std::error_code error;
        for (std::filesystem::directory_iterator entry(folder, error), end;
             !error && entry != end; entry.increment(error))
        {
            std::string name = entry->path().filename().string();
            if (EntryOfTemporary(name) == entryName)
            {
                names.push_back(std::move(name));
            }
        }
    }
    for (const std::string& name : names)
    {
        const std::filesystem::path path = folder / name;
        struct stat info{};
        if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        {
            // One that cannot go stays for the next run; it hinders nothing.
            ::unlink(path.c_str());
        }
    }
}

std::vector<CStateEntry> FindStateEntries(const std::filesystem::path& folder,
                                          const std::string& prefix, const std::string& suffix)
{
    // Each entry's name with the temporary files of it the listing showed.
    std::map<std::string, std::vector<std::string>> found;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error))
    {
        std::string name = entry->path().filename().string();
        const std::string temporaryOf = EntryOfTemporary(name);
        const std::string& entryName = temporaryOf.empty() ? name : temporaryOf;
        if (entryName.size() > prefix.size() + suffix.size() && entryName.starts_with(prefix) &&
            entryName.ends_with(suffix))
        {
            std::vector<std::string>& temporaries = found[entryName];
            if (!temporaryOf.empty())
            {
                temporaries.push_back(std::move(name));
            }
        }
    }
    std::vector<CStateEntry> entries;
    entries.reserve(found.size());
    for (auto& [name, temporaries] : found)
    {
        entries.emplace_back(folder / name, std::move(temporaries));
    }
    return entries;
}

std::vector<std::filesystem::path> ListStateEntries(const std::filesystem::path& folder,
                                                    const std::string& prefix,
                                                    const std::string& suffix)
{
    std::vector<std::filesystem::path> paths;
    for (const CStateEntry& entry : FindStateEntries(folder, prefix, suffix))
    {
        paths.push_back(entry.Path());
    }
    return paths;
}
