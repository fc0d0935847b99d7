#pragma once
// The process-wide logger: an output stream whose flushed text goes to every
// sink whose level range holds the level in force at the flush.

#include "core/RefCount.h"

#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// The levels a text is logged at. The level in force at a flush decides which
// sinks receive it: each program's log file takes the whole range, its console
// sink only Console and above.
enum class LogTier : int
{
    Lowest = 1,  // the bottom of a sink's range that takes everything
    Scan = 2,    // the bus-scan traces, for the log file only
    Detail = 3,  // the normal trace, for the log file only
    Console = 4, // what must reach the console as well as the log file
    Highest = 5, // the top of a sink's range that takes everything
};

constexpr int LevelNumber(LogTier tier)
{
    return static_cast<int>(tier);
}

// What a sink receives: the text as written, or (a log file) the text with
// each control byte but the line feed and the tab written as \xHH, so that
// no byte taken from a file, a chip or a name can drive the terminal of
// whoever reads the log.
enum class LogSinkBytes
{
    AsWritten,
    ControlsEscaped,
};

struct LogSink
{
    std::ostream* stream; // not owned
    int minLevel;
    int maxLevel;
    LogSinkBytes bytes;
    // The log file the stream writes, when it is one: a write to it that
    // fails is reported once on standard error (ReportIncompleteLog).
    std::string fileName = {};
    bool reportedIncomplete = false;
};

// Says once, on standard error, that the named log file is incomplete
// because a write to it failed (`error`: the error number, or 0 when unknown).
void ReportIncompleteLog(const std::string& fileName, int error);

class CLog : public CReferenceCountImpl, public std::ostream
{
public:
    class CLogStreamBuffer : public std::stringbuf
    {
    public:
        CLogStreamBuffer() : std::stringbuf(std::ios_base::in | std::ios_base::out) {}
        int AddSink(std::ostream* stream, int minLevel, int maxLevel, LogSinkBytes bytes);
        bool RemoveSink(int index);
        void WatchSinkFile(int index, std::string fileName);
        void SetLevel(LogTier level) { m_currentLevel = LevelNumber(level); }
        int GetLevel() const { return m_currentLevel; }
        int GetSinkCount() const { return m_sinkCount; }

    protected:
        int sync() override;

    private:
        // A removed sink leaves a hole so that the indexes of the others stay.
        std::vector<LogSink> m_sinks;
        int m_currentLevel = LevelNumber(LogTier::Detail);
        int m_sinkCount = 0;
    };

    CLog();
    CLog(const CLog&) = delete;
    CLog& operator=(const CLog&) = delete;

    // Returns the sink's index (0 for the first).
    int AddSink(std::ostream* stream, int minLevel, int maxLevel,
                LogSinkBytes bytes = LogSinkBytes::AsWritten);
    int AddSink(std::ostream* stream, LogTier minLevel, LogTier maxLevel,
                LogSinkBytes bytes = LogSinkBytes::AsWritten)
    {
        return AddSink(stream, LevelNumber(minLevel), LevelNumber(maxLevel), bytes);
    }
    // Unregisters a sink so that its stream may go away; false for an unknown
    // or already removed index.
    bool RemoveSink(int index);
    // Names the log file a sink's stream writes, so that a failed write to it
    // is reported once instead of leaving the log cut short without a word.
    void WatchSinkFile(int index, std::string fileName);
    CLog& SetLevel(LogTier level);
    // The level in force, as the number a sink's range is compared with.
    int GetLevel() const { return m_buffer.GetLevel(); }

private:
    CLogStreamBuffer m_buffer;
};

// The process's one logger, created on first call and destroyed at exit. It is
// never reference counted.
CLog* GetLog();

// The log an operation writes to: the caller's, or, when the caller passed
// none, one of its own without sinks, so that the operation writes its text
// the same way either way and the text then goes nowhere.
class CLogOrDiscard
{
public:
    explicit CLogOrDiscard(CLog* log) : m_log(log ? log : &m_discard.emplace()) {}
    CLogOrDiscard(const CLogOrDiscard&) = delete;
    CLogOrDiscard& operator=(const CLogOrDiscard&) = delete;

    CLog& operator*() const { return *m_log; }

private:
    // Declared first: it must exist before m_log may point to it.
    std::optional<CLog> m_discard;
    CLog* m_log;
};

// Registers a sink for the life of this object and removes it at the end, so a
// sink never outlives its stream.
class CScopedLogSink
{
public:
    CScopedLogSink(CLog* log, std::ostream* stream, int minLevel, int maxLevel,
                   LogSinkBytes bytes = LogSinkBytes::AsWritten);
    CScopedLogSink(CLog* log, std::ostream* stream, LogTier minLevel, LogTier maxLevel,
                   LogSinkBytes bytes = LogSinkBytes::AsWritten)
        : CScopedLogSink(log, stream, LevelNumber(minLevel), LevelNumber(maxLevel), bytes)
    {
    }
    ~CScopedLogSink();
    // The stream writes the named log file (CLog::WatchSinkFile).
    void WatchFile(std::string fileName) { m_log->WatchSinkFile(m_index, std::move(fileName)); }
    CScopedLogSink(const CScopedLogSink&) = delete;
    CScopedLogSink& operator=(const CScopedLogSink&) = delete;

private:
    CLog* m_log;
    int m_index;
};

// Manipulator: log << LogLevel(LogTier::Console) << "text" << LogEndl.
struct LogLevel
{
    explicit LogLevel(LogTier level) : level(level) {}
    LogTier level;
};
std::ostream& operator<<(std::ostream& out, const LogLevel& manipulator);

// A line feed and a flush (the same as std::endl).
std::ostream& LogEndl(std::ostream& out);

// Writes the text at the level as one line to the log (which may be null);
// the level stays.
void LogLine(CLog* log, LogTier level, const std::string& text);
// A question put to the user and the answer given, into log at
// LogTier::Detail (not onto the console, which shows both already): the log
// is what a support line reads after a failure. The level in force is kept.
void LogQuestionAndAnswer(CLog* log, std::string_view question, const std::string& answer);
// A key read as an answer, as the log shows it: the character, "Enter", or
// "none (end of input)"; a byte that is not printable text as \xHH.
std::string AnswerKeyText(int key);

// Writes the message's text to GetLog() at level, flushes it, empties the
// message and sets the level back to Detail.
void LogMessage(std::ostringstream& message, LogTier level, bool newline);

// Opens a log file for writing at its end, never through a link (symbolic or
// hard) and never anything but a regular file: a log named in a folder others
// can write must not let them point it at another file. With truncate an existing file is
// emptied first. False when the file cannot be opened that way; `reason`,
// when given, then says why in words for the user.
bool OpenLogFile(std::ofstream& file, const std::string& name, bool truncate,
                 std::string* reason = nullptr);

// Appends each flushed text to a named file, which is open only during the
// flush, so every message is on disk when the flush returns.
class filebufunbuf : public std::stringbuf
{
public:
    filebufunbuf() : std::stringbuf(std::ios_base::in | std::ios_base::out) {}
    ~filebufunbuf() override = default;
    filebufunbuf* SetFileName(const char* name);

protected:
    int sync() override;

private:
    std::ofstream m_file;
    std::string m_fileName;
    bool m_reportedIncomplete = false;
};
