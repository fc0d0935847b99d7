#include "core/NewFile.h"

#include "core/Exceptions.h"
#include "core/FileDescriptor.h"
#include "core/TextHelpers.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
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

// Writes all bytes; 0, or the error number of the write that failed.
int WriteAll(int fd, std::span<const uint8_t> bytes)
{
    while (!bytes.empty())
    {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return errno;
        }
        bytes = bytes.subspan(static_cast<size_t>(written));
    }
    return 0;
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

int CreateExclusive(const std::string& path, mode_t mode)
{
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

// The folder holding the path, for the temporary file and its sync.
std::string FolderOf(const std::string& path)
{
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

OutputFileOutcome CreateOutputFile(const std::string& path,
                                   std::initializer_list<std::span<const uint8_t>> pieces)
{
    const int fd = CreateExclusive(path, 0644);
    if (fd < 0)
    {
        return {OutputFileStatus::CannotCreate, errno};
    }
    const int error = WritePiecesAndClose(fd, path, pieces);
    if (error != 0)
    {
        ::unlink(path.c_str());
        return {OutputFileStatus::WriteFailed, error};
    }
    return {};
}

} // namespace

DurableFileOutcome ReplaceFileDurably(const std::string& path, mode_t mode,
                                      std::initializer_list<std::span<const uint8_t>> pieces)
{
    const std::filesystem::path name(path);
    std::string temporary =
        (name.parent_path() / ("." + name.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
    {
        return {OutputFileStatus::CannotCreate, errno};
    }
    int error = ::fchmod(fd, mode & 07777) == 0 ? 0 : errno;
    if (error != 0)
    {
        ::close(fd);
    }
    else
    {
        error = WritePiecesAndClose(fd, path, pieces);
    }
    if (error == 0)
    {
        if (Durably({.step = DurableStep::Rename, .from = temporary, .to = path}) != 0)
        {
            error = errno;
        }
    }
    if (error != 0)
    {
        ::unlink(temporary.c_str());
        return {OutputFileStatus::WriteFailed, error};
    }
    // The rename is what replaces the file; syncing the folder makes it last
    // through a power loss.
    return {OutputFileStatus::Written, 0, SyncFolder(FolderOf(path))};
}

int MakeDurableCall(const DurableCall& call)
{
    switch (call.step)
    {
    case DurableStep::Rename:
        return ::rename(call.from.c_str(), call.to.c_str());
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
    const int fd = CreateExclusive(path, 0644);
    if (fd < 0)
    {
        return {false, errno};
    }
    const int error = WritePiecesAndClose(fd, path, pieces);
    if (error != 0)
    {
        ::unlink(path.c_str());
    }
    return {true, error};
}

OutputFileOutcome WriteOutputFile(const std::string& path,
                                  std::initializer_list<std::span<const uint8_t>> pieces)
{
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
    const DurableFileOutcome replaced = ReplaceFileDurably(path, status.st_mode, pieces);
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
