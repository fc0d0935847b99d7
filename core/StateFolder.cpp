#include "core/StateFolder.h"

#include "core/DescriptorIO.h"
#include "core/Exceptions.h"
#include "core/NewFile.h"
#include "core/TextHelpers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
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
        return "other users can write to it; chmod go-w " + ShownName(folder.string()) +
               " makes it its owner's alone";
    }
    return "";
}

// The prefix of the durable writer's temporary files for the entry name:
// ".<name>." (built by appending: GCC 12 warns of an overlap that cannot
// happen in `"." + std::string`).
std::string TemporaryPrefix(const std::string& name)
{
    std::string prefix(".");
    prefix.append(name).append(".");
    return prefix;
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

// The reason a file opened for a careful read is refused, or empty.
std::string EntryFault(const struct stat& info)
{
    if (!S_ISREG(info.st_mode))
    {
        return "it is not a file";
    }
    if (info.st_uid != ::geteuid())
    {
        return "it belongs to another user";
    }
    if (info.st_nlink != 1)
    {
        return "it has another name too";
    }
    return "";
}
} // namespace

void CheckStateFolder(const std::filesystem::path& folder)
{
    struct stat info{};
    if (::lstat(folder.c_str(), &info) != 0)
    {
        if (errno == ENOENT)
        {
            return;
        }
        throw io_error("Cannot check the state folder " + ShownName(folder.string()) + ": " +
                       std::strerror(errno));
    }
    if (const std::string fault = PrivateFolderFault(folder, info); !fault.empty())
    {
        throw io_error("The state folder " + ShownName(folder.string()) +
                       " cannot hold update records: " + fault + ".");
    }
}

std::string StateErrorText(int error)
{
    return std::strerror(error);
}

CStateEntry::CStateEntry(std::filesystem::path path) : m_path(std::move(path)) {}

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
    const std::filesystem::path lockPath = LockPath();
    CFileDescriptor fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.Get() < 0)
    {
        m_lockError = errno;
        return StateLockStatus::CannotOpen;
    }
    while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
    {
        if (errno != EINTR)
        {
            m_lockError = errno;
            return errno == EWOULDBLOCK ? StateLockStatus::HeldByAnotherRun
                                        : StateLockStatus::CannotOpen;
        }
    }
    m_lockError = 0;
    m_lock = std::make_unique<CFileDescriptor>(fd.Release());
    RemoveStaleTemporaries();
    return StateLockStatus::Taken;
}

bool CStateEntry::Exists() const
{
    struct stat info{};
    return ::lstat(m_path.c_str(), &info) == 0;
}

StateEntryReading CStateEntry::Read(size_t mostBytes) const
{
    // O_NONBLOCK: a FIFO in the entry's place must not hold the run in open.
    CFileDescriptor fd(::open(m_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0)
    {
        return {{}, errno == ELOOP ? "it is a link" : "it cannot be read"};
    }
    struct stat info{};
    if (::fstat(fd.Get(), &info) != 0)
    {
        return {{}, "it cannot be read"};
    }
    if (std::string fault = EntryFault(info); !fault.empty())
    {
        return {{}, std::move(fault)};
    }
    StateEntryReading reading;
    reading.bytes.resize(static_cast<size_t>(
        std::min<uintmax_t>(static_cast<uintmax_t>(info.st_size), uintmax_t{mostBytes} + 1)));
    const ssize_t done = ReadUpTo(fd.Get(), reading.bytes);
    if (done < 0)
    {
        return {{}, "it cannot be read"};
    }
    reading.bytes.resize(static_cast<size_t>(done));
    return reading;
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
    // so no other run is writing one of them now.
    const std::string prefix = TemporaryPrefix(m_path.filename().string());
    std::error_code error;
    for (std::filesystem::directory_iterator entry(m_path.parent_path(), error), end;
         !error && entry != end; entry.increment(error))
    {
        const std::filesystem::path& path = entry->path();
        const std::string name = path.filename().string();
        struct stat info{};
        if (name.size() == prefix.size() + kTemporaryUniqueLength && name.starts_with(prefix) &&
            ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        {
            // One that cannot go stays for the next run; it hinders nothing.
            ::unlink(path.c_str());
        }
    }
}

std::vector<std::filesystem::path> ListStateEntries(const std::filesystem::path& folder,
                                                    const std::string& prefix,
                                                    const std::string& suffix)
{
    std::set<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error))
    {
        const std::string name = entry->path().filename().string();
        const std::string temporaryOf = EntryOfTemporary(name);
        const std::string& entryName = temporaryOf.empty() ? name : temporaryOf;
        if (entryName.size() > prefix.size() + suffix.size() && entryName.starts_with(prefix) &&
            entryName.ends_with(suffix))
        {
            names.insert(entryName);
        }
    }
    std::vector<std::filesystem::path> paths;
    for (const std::string& name : names)
    {
        paths.push_back(folder / name);
    }
    return paths;
}
