/*
 * Routes everything written to a process-wide output stream through a string buffer that, on each
 * flush, hands the text to every registered sink whose level range holds the level then in force.
 * Sinks are kept by index, and a removed one leaves a hole, so scoped owners can drop theirs
 * without renumbering the rest. Log files are opened by descriptor after checks that refuse links
 * and non-regular files. filebufunbuf reopens its file for each flush instead of holding it open.
 */
#include "core/Log.h"

#include "core/Console.h"
#include "core/TextHelpers.h"
#include "core/platform/IConsoleInput.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// The index returned is the position in m_sinks; indexes are never reused, and m_sinkCount counts
// only live sinks.
int CLog::CLogStreamBuffer::AddSink(std::ostream* stream, int minLevel, int maxLevel,
                                    LogSinkBytes bytes)
{
    m_sinks.push_back({stream, minLevel, maxLevel, bytes});
    ++m_sinkCount;
    return static_cast<int>(m_sinks.size()) - 1;
}

bool CLog::CLogStreamBuffer::RemoveSink(int index)
{
    // A null stream marks a removed sink, so removing the same index twice returns false the
    // second time.
    if (index < 0 || static_cast<size_t>(index) >= m_sinks.size() || !m_sinks[index].stream)
    {
        return false;
    }
    m_sinks[index].stream = nullptr;
    --m_sinkCount;
    return true;
}

// An index out of range is ignored without a word.
void CLog::CLogStreamBuffer::WatchSinkFile(int index, std::string fileName)
{
    if (index >= 0 && static_cast<size_t>(index) < m_sinks.size())
    {
        m_sinks[static_cast<size_t>(index)].fileName = std::move(fileName);
    }
}

// The whole buffered text goes to each live sink whose range holds the current level: at Detail
// (3) a sink of [1, 5] receives it and a sink of [4, 5] does not.
int CLog::CLogStreamBuffer::sync()
{
    const std::string text = str();
    for (LogSink& sink : m_sinks)
    {
        if (sink.stream && sink.minLevel <= m_currentLevel && m_currentLevel <= sink.maxLevel)
        {
            // Cleared so that the error number read after the flush belongs to this write, or is 0
            // when the stream set none.
            errno = 0;
            *sink.stream << (sink.bytes == LogSinkBytes::ControlsEscaped ? LoggedText(text) : text);
            sink.stream->flush();
            const int error = errno;
            if (!sink.fileName.empty() && !sink.reportedIncomplete && sink.stream->fail())
            {
                sink.reportedIncomplete = true;
                ReportIncompleteLog(sink.fileName, error);
            }
        }
    }
    // Emptied so the next flush does not send the same text again; 0 is returned even when a sink
    // failed, so the logging stream itself never goes bad.
    str(std::string());
    return 0;
}

void ReportIncompleteLog(const std::string& fileName, int error)
{
    // With an error number of 0 no reason in parentheses is added.
    std::cerr << "WARNING: The log file " << ShownName(fileName)
              << " is incomplete: a write to it failed"
              << (error != 0 ? std::string(" (") + std::strerror(error) + ")" : std::string())
              << "." << std::endl;
}

// The ostream base is built before the member buffer exists, so it starts with no buffer, and
// rdbuf attaches m_buffer once it has been constructed.
CLog::CLog() : std::ostream(nullptr)
{
    rdbuf(&m_buffer);
}

int CLog::AddSink(std::ostream* stream, int minLevel, int maxLevel, LogSinkBytes bytes)
{
    return m_buffer.AddSink(stream, minLevel, maxLevel, bytes);
}

bool CLog::RemoveSink(int index)
{
    return m_buffer.RemoveSink(index);
}

void CLog::WatchSinkFile(int index, std::string fileName)
{
    m_buffer.WatchSinkFile(index, std::move(fileName));
}

CLog& CLog::SetLevel(LogTier level)
{
    m_buffer.SetLevel(level);
    return *this;
}

CLog* GetLog()
{
    // A function-local static, built once on first call under the language's thread-safe static
    // initialisation.
    static CLog log;
    return &log;
}

CScopedLogSink::CScopedLogSink(CLog* log, std::ostream* stream, int minLevel, int maxLevel,
                               LogSinkBytes bytes)
    : m_log(log), m_index(log->AddSink(stream, minLevel, maxLevel, bytes))
{
}

CScopedLogSink::~CScopedLogSink()
{
    m_log->RemoveSink(m_index);
}

// Only a CLog takes the level; on any other stream the manipulator writes nothing and changes
// nothing.
std::ostream& operator<<(std::ostream& out, const LogLevel& manipulator)
{
    if (auto* log = dynamic_cast<CLog*>(&out))
    {
        log->SetLevel(manipulator.level);
    }
    return out;
}

std::ostream& LogEndl(std::ostream& out)
{
    return std::endl(out);
}

// The level is set before writing because sync reads it at the flush; afterwards it returns to
// Detail whatever it was before.
void LogMessage(std::ostringstream& message, LogTier level, bool newline)
{
    CLog* log = GetLog();
    log->SetLevel(level);
    *log << message.str();
    if (newline)
    {
        *log << '\n';
    }
    log->flush();
    message.str(std::string());
    log->SetLevel(LogTier::Detail);
}

namespace
{
void SetReason(std::string* reason, int error)
{
    if (reason)
    {
        // O_NOFOLLOW reports a link as a loop of links, which it is not.
        *reason = error == ELOOP ? "a symbolic link" : std::strerror(error);
    }
}
} // namespace

// Success requires the stream to be open at the end; on any refusal the descriptor is closed and
// only reason, when given, says why.
bool OpenLogFile(std::ofstream& file, const std::string& name, bool truncate, std::string* reason)
{
    // O_NONBLOCK keeps a FIFO without a reader from holding the run.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        SetReason(reason, errno);
        return false;
    }
    struct stat status = {};
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    // A second name of the same file (a hard link) would have the log
    // written over another file, as a symbolic link would.
    const bool ownName = regular && status.st_nlink <= 1;
    // Truncation happens only after the regular-file and single-link checks pass, so a refused
    // file is never emptied.
    const bool ready = ownName && (!truncate || ::ftruncate(fd, 0) == 0);
    if (!regular && reason)
    {
        *reason = "not a regular file";
    }
    else if (!ownName && reason)
    {
        *reason = "more than one link";
    }
    else if (!ready)
    {
        SetReason(reason, errno);
    }
    if (ready)
    {
        // The stream opens the file the descriptor holds, not the name again,
        // so a link put in the name's place after the check is never followed.
        file.open("/proc/self/fd/" + std::to_string(fd), std::ios_base::out | std::ios_base::app);
        if (!file.is_open())
        {
            SetReason(reason, errno);
        }
    }
    ::close(fd);
    return file.is_open();
}

void LogLine(CLog* log, LogTier level, const std::string& text)
{
    if (log)
    {
        log->SetLevel(level);
        *log << text << LogEndl;
    }
}

void LogQuestionAndAnswer(CLog* log, std::string_view question, const std::string& answer)
{
    if (log == nullptr)
    {
        return;
    }
    // The level is saved because LogLine leaves Detail in force, and the caller's level is put
    // back afterwards.
    const auto level = static_cast<LogTier>(log->GetLevel());
    LogLine(log, LogTier::Detail,
            "Question: " + TrimWhitespace(std::string(question)) + "\nAnswer: " + answer);
    log->SetLevel(level);
}

std::string AnswerKeyText(int key)
{
    if (key == kConsoleEndOfInput)
    {
        return "none (end of input)";
    }
    if (key == '\n' || key == '\r')
    {
        return "Enter";
    }
    return ShownText(std::string(1, static_cast<char>(key)));
}

// Truncating empties the file once at the start; this call does not report a failure to open, and
// sync then retries on each flush.
filebufunbuf* filebufunbuf::SetFileName(const char* name)
{
    m_fileName = name;
    OpenLogFile(m_file, m_fileName, true);
    m_file.close();
    return this;
}

int filebufunbuf::sync()
{
    // When the file cannot be opened, the buffered text is dropped without a report, because only
    // a failed write is reported.
    OpenLogFile(m_file, m_fileName, false);
    if (m_file.is_open())
    {
        errno = 0;
        m_file << str();
        m_file.close();
        const int error = errno;
        if (m_file.fail() && !m_reportedIncomplete)
        {
            m_reportedIncomplete = true;
            ReportIncompleteLog(m_fileName, error);
        }
    }
    // The stream's failure bits are cleared so that the next flush's open is not refused because
    // of this one.
    m_file.clear();
    str(std::string());
    return 0;
}
