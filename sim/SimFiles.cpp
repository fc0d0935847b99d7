#include "sim/SimFiles.h"

#include "core/DescriptorIO.h"
#include "core/Exceptions.h"
#include "core/FileDescriptor.h"
#include "core/TextHelpers.h"
#include "core/UserFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
std::string SimFileName(const std::string& what, const std::string& path)
{
    return what + " " + ShownName(path);
}

// Why the opened file may not hold a machine's state: not a regular file, or
// a second name of one; empty when it may.
std::string KeptFileRefusal(const struct stat& info)
{
    if (!S_ISREG(info.st_mode))
    {
        return "not a regular file";
    }
    return info.st_nlink > 1 ? "more than one link" : "";
}

std::string BytesText(uint64_t count)
{
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

std::string OpenRefusal(int error)
{
    // O_NOFOLLOW reports a link as a loop of links, which it is not.
    return error == ELOOP ? "a symbolic link" : std::strerror(error);
}

// Opens a kept file without following a link and without waiting on a FIFO,
// and checks what was opened; the caller adds O_RDWR or O_WRONLY and the rest.
// The descriptor, which the caller closes.
int OpenKeptFile(const std::string& what, const std::string& path, int flags)
{
    CFileDescriptor fd(::open(path.c_str(), flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                              0644));
    if (fd.Get() < 0)
    {
        throw io_error(SimFileName(what, path) + ": " + OpenRefusal(errno));
    }
    struct stat info{};
    if (::fstat(fd.Get(), &info) != 0)
    {
        throw io_error(SimFileName(what, path) + ": " + std::strerror(errno));
    }
    if (const std::string refusal = KeptFileRefusal(info); !refusal.empty())
    {
        throw io_error(SimFileName(what, path) + ": " + refusal);
    }
    // A regular file never waits; writes go on as usual.
    ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
    return fd.Release();
}
} // namespace

void CheckSimKeptFileName(const std::string& what, const std::string& path)
{
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0)
    {
        return; // no file yet: the machine makes it
    }
    if (S_ISLNK(info.st_mode))
    {
        throw std::runtime_error(SimFileName(what, path) + ": a symbolic link");
    }
    if (const std::string refusal = KeptFileRefusal(info); !refusal.empty())
    {
        throw std::runtime_error(SimFileName(what, path) + ": " + refusal);
    }
}

std::optional<std::vector<uint8_t>> ReadSimFile(const std::string& what, const std::string& path,
                                                uint64_t maxBytes, SimFileUse use,
                                                const std::string& boundName)
{
    if (use == SimFileUse::kKept)
    {
        CheckSimKeptFileName(what, path);
    }
    UserFileContents contents = ReadUserFile(path, maxBytes);
    switch (contents.status)
    {
    case UserFileStatus::kRead:
        return std::move(contents.bytes);
    case UserFileStatus::kCannotOpen:
        if (contents.error == ENOENT)
        {
            return std::nullopt;
        }
        break;
    case UserFileStatus::kNotRegularFile:
        throw std::runtime_error(SimFileName(what, path) + ": not a regular file");
    case UserFileStatus::kTooLarge:
        throw std::runtime_error(SimFileName(what, path) + " is larger than " +
                                 (boundName.empty() ? BytesText(maxBytes) : boundName));
    case UserFileStatus::kReadFailed:
        break;
    }
    throw std::runtime_error(SimFileName(what, path) + ": " + std::strerror(contents.error));
}

void WriteSimFile(const std::string& what, const std::string& path,
                  std::span<const uint8_t> bytes, SimFileWrite mode)
{
    try
    {
        const CFileDescriptor fd(
            OpenKeptFile(what, path, O_WRONLY | (mode == SimFileWrite::kAppend ? O_APPEND : 0)));
        if (mode == SimFileWrite::kReplace && ::ftruncate(fd.Get(), 0) != 0)
        {
            throw io_error(SimFileName(what, path) + ": " + std::strerror(errno));
        }
        if (const int error = WriteAll(fd.Get(), bytes); error != 0)
        {
            throw io_error(SimFileName(what, path) + ": " + std::strerror(error));
        }
    }
    catch (const io_error& error)
    {
        throw io_error(std::string("Cannot write ") + error.what());
    }
}

void WriteSimFile(const std::string& what, const std::string& path, std::string_view text,
                  SimFileWrite mode)
{
    WriteSimFile(what, path,
                 std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), mode);
}

int OpenSimKeptFile(const std::string& what, const std::string& path)
{
    return OpenKeptFile(what, path, O_RDWR);
}
