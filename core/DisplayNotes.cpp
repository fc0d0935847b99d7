#include "core/DisplayNotes.h"

#include "core/Exceptions.h"
#include "core/NewFile.h"
#include "core/StateFolder.h"
#include "core/TextHelpers.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr const char* kNotePrefix = "display-";
constexpr const char* kNoteSuffix = ".note";
constexpr const char* kLockSuffix = ".lock";
// A note is two short lines; anything longer is no note of ours.
constexpr size_t kMostNoteBytes = 256;
constexpr size_t kMostDriverName = 64;

std::string ErrorText(int error)
{
    return std::strerror(error);
}

std::string LockPathOf(const std::string& notePath)
{
    return notePath.substr(0, notePath.size() - std::strlen(kNoteSuffix)) + kLockSuffix;
}

// The note's lock, taken without waiting; the descriptor, or -1 with errno
// (EWOULDBLOCK: another run holds it).
int TakeLock(const std::string& lockPath)
{
    CFileDescriptor fd(
        ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.Get() < 0)
    {
        return -1;
    }
    while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
    {
        if (errno != EINTR)
        {
            return -1;
        }
    }
    return fd.Release();
}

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

// The note file's text, read without following a link and only when it is a
// regular file of the run's own user with one name, no longer than a note.
std::optional<std::string> ReadNoteText(const std::string& path, std::string& refusal)
{
    CFileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info{};
    if (fd.Get() < 0 || ::fstat(fd.Get(), &info) != 0)
    {
        refusal = errno == ELOOP ? "it is a link" : ErrorText(errno);
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_uid != ::geteuid() ||
        static_cast<uint64_t>(info.st_size) > kMostNoteBytes)
    {
        refusal = "it is not a display note";
        return std::nullopt;
    }
    std::string text(static_cast<size_t>(info.st_size), '\0');
    const ssize_t got = ::read(fd.Get(), text.data(), text.size());
    if (got != static_cast<ssize_t>(text.size()))
    {
        refusal = got < 0 ? ErrorText(errno) : "it is not a display note";
        return std::nullopt;
    }
    return text;
}

void RemoveNote(const std::string& path)
{
    if (const int error = RemoveFileEntry(path); error != 0)
    {
        throw io_error("Cannot remove the display note " + ShownName(path) + ": " +
                       ErrorText(error));
    }
    SyncFolder(std::filesystem::path(path).parent_path().string());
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
    return text[11] <= '7';
}

bool IsDisplayNoteDriver(const std::string& text)
{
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
    std::replace(name.begin(), name.end(), ':', '-');
    return (std::filesystem::path(folder) / (kNotePrefix + name + kNoteSuffix)).string();
}

CHeldDisplayNote::CHeldDisplayNote(const std::string& folder, const DisplayDriverNote& note)
    : m_path(DisplayNotePath(folder, note.function)), m_note(note)
{
    if (!IsDisplayNoteFunction(note.function) || !IsDisplayNoteDriver(note.driver))
    {
        throw io_error("Cannot write the display note " + ShownName(m_path) +
                       ": the driver's name \"" + note.driver + "\" cannot be noted");
    }
    CheckStateFolder(folder);
    const std::string lockPath = LockPathOf(m_path);
    CFileDescriptor lock(TakeLock(lockPath));
    if (lock.Get() < 0)
    {
        throw io_error("Cannot lock the display note " + ShownName(lockPath) + ": " +
                       (errno == EWOULDBLOCK ? std::string("another run holds it")
                                             : ErrorText(errno)));
    }
    const std::string text = NoteText(note);
    const DurableFileOutcome written = ReplaceFileDurably(
        m_path, 0600, {std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())});
    const int error =
        written.status == OutputFileStatus::Written ? written.folderError : written.error;
    if (error != 0)
    {
        // A note that may not outlast a power loss is no note: none stays.
        RemoveFileEntry(m_path);
        throw io_error("Cannot write the display note " + ShownName(m_path) + ": " +
                       ErrorText(error));
    }
    m_lock = std::make_unique<CFileDescriptor>(lock.Release());
}

void CHeldDisplayNote::Remove()
{
    RemoveNote(m_path);
}

void EndedRunNote::Remove() const
{
    RemoveNote(path);
}

DisplayNotesFound TakeEndedRunsNotes(const std::string& folder)
{
    CheckStateFolder(folder);
    std::vector<std::string> paths;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error))
    {
        const std::string name = entry->path().filename().string();
        if (name.starts_with(kNotePrefix) && name.ends_with(kNoteSuffix))
        {
            paths.push_back(entry->path().string());
        }
    }
    std::sort(paths.begin(), paths.end());
    DisplayNotesFound found;
    for (const std::string& path : paths)
    {
        auto lock = std::make_shared<CFileDescriptor>(TakeLock(LockPathOf(path)));
        if (lock->Get() < 0)
        {
            // A live run's note, or one whose lock cannot be had.
            found.liveRunNote = true;
            continue;
        }
        EndedRunNote ended{path, std::nullopt, "", lock};
        if (const std::optional<std::string> text = ReadNoteText(path, ended.refusal))
        {
            ended.note = ParseNote(*text, ended.refusal);
            if (ended.note && DisplayNotePath(folder, ended.note->function) != path)
            {
                ended.note.reset();
                ended.refusal = "it names another function";
            }
        }
        found.ended.push_back(std::move(ended));
    }
    return found;
}
