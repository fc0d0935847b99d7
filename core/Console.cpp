/*
 * Implements the console that prints, logs and asks questions. Output goes through two streams
 * built on the buffers of the streams passed in, and each Print is flushed; Report and PrintAndLog
 * also pass the text to a log. Questions write their prompt, then read a key or a line through the
 * platform layer, which is either given at construction or looked up on each call when null. Most
 * record the prompt and the answer in the log GetLog gives; AskContinueOrQuit, WaitForAnyKey and
 * ReadTypedKey record nothing. GetConsole holds one console on standard output and standard error.
 */
#include "core/Console.h"

#include "core/TextHelpers.h"

#include <iostream>

CConsole::CConsole(std::ostream& out, std::ostream& err, ICrossPlatform* platform)
    : m_out(out.rdbuf()), m_err(err.rdbuf()), m_platform(platform)
{
    // The streams' own settings come along: standard error writes each
    // piece at once (unitbuf), as it did before the console carried it.
    m_out.flags(out.flags());
    m_err.flags(err.flags());
}

void CConsole::Print(std::string_view text, ConsoleStream stream, WhenQuiet quiet)
{
    // Only texts marked Dropped vanish in a quiet run; results and questions still show.
    if (quiet == WhenQuiet::Dropped && m_quiet)
    {
        return;
    }
    (stream == ConsoleStream::Err ? m_err : m_out) << text << std::flush;
}

void CConsole::Report(std::string_view text, ConsoleStream stream, WhenQuiet quiet)
{
    Print(text, stream, quiet);
    // Blank lines around the text are trimmed for the log: "\nERROR: x\n\n" logs as "ERROR: x".
    // Text made only of line ends, or a console with no log set, logs nothing.
    const size_t first = text.find_first_not_of('\n');
    if (m_log == nullptr || first == std::string_view::npos)
    {
        return;
    }
    const size_t last = text.find_last_not_of('\n');
    // The level in force stays: a caller may be in the middle of a message
    // at another level.
    const auto level = static_cast<LogTier>(m_log->GetLevel());
    LogLine(m_log, LogTier::Detail, std::string(text.substr(first, last - first + 1)));
    m_log->SetLevel(level);
}

void CConsole::PrintAndLog(CLog* log, LogTier level, std::string_view text)
{
    // The console gets a line end; the log line gets the text alone.
    Print(std::string(text) + "\n");
    LogLine(log, level, std::string(text));
}

void CConsole::PrintAndLog(CLog* log, LogTier level, std::ostringstream& message)
{
    PrintAndLog(log, level, message.str());
    // Emptied so the caller can build the next message on the same stream.
    message.str(std::string());
}

namespace
{
bool IsYes(int key)
{
    return key == 'y' || key == 'Y';
}

} // namespace

int CConsole::ReadKey(std::string_view prompt, KeyEcho echo)
{
    m_out << prompt << std::flush;
    // The prompt stays on its line; the caller decides whether to end it.
    const int key = Platform()->GetAnswerKey(echo == KeyEcho::On);
    LogQuestionAndAnswer(GetLog(), prompt, AnswerKeyText(key));
    return key;
}

int CConsole::AskKey(std::string_view prompt, KeyEcho echo)
{
    const int key = ReadKey(prompt, echo);
    m_out << std::endl;
    return key;
}

bool CConsole::AskYesOrAbort(std::string_view prompt, KeyEcho echo, AnswerLine line)
{
    if (line == AnswerLine::Ended)
    {
        return IsYes(AskKey(prompt, echo));
    }
    const bool yes = IsYes(ReadKey(prompt, echo));
    if (yes)
    {
        m_out << std::endl;
    }
    return yes;
}

ConsoleAnswer CConsole::AskYesSkipOrAbort(std::string_view prompt, KeyEcho echo)
{
    const int key = AskKey(prompt, echo);
    if (IsYes(key))
    {
        return ConsoleAnswer::Yes;
    }
    // Any key other than y or s, in either case, aborts.
    return key == 's' || key == 'S' ? ConsoleAnswer::Skip : ConsoleAnswer::Abort;
}

YesNoAnswer CConsole::AskYesNoOrAbort(std::string_view question, std::string_view prompt)
{
    const int key = AskKey(std::string(question) + std::string(prompt), KeyEcho::Off);
    if (IsYes(key))
    {
        return YesNoAnswer::Yes;
    }
    return key == 'n' || key == 'N' ? YesNoAnswer::No : YesNoAnswer::Abort;
}

bool CConsole::AskTypedYes(std::string_view prompt)
{
    m_out << prompt << std::flush;
    // End of input gives no line, which is not "YES", so it refuses.
    const bool typed = ReadAnswerLine(prompt) == "YES";
    m_out << std::endl;
    return typed;
}

bool CConsole::AskContinueOrQuit(std::string_view prompt)
{
    m_out << prompt << std::flush;
    const int key = ReadTypedKey(KeyEcho::Off);
    return key != 'q' && key != 'Q';
}

bool CConsole::AskThroughLog(std::string_view question, std::string_view prompt,
                             LoggedAnswer answer)
{
    std::ostringstream message;
    message << question;
    LogMessage(message, LogTier::Console, true);
    // This path writes no prompt to the console; ReadAnswerLine records the prompt with the typed
    // line in the log.
    if (answer == LoggedAnswer::TypedYes)
    {
        return ReadAnswerLine(prompt) == "YES";
    }
    const int key = Platform()->GetAnswerKey(false);
    LogQuestionAndAnswer(GetLog(), prompt, AnswerKeyText(key));
    return IsYes(key);
}

std::optional<std::string> CConsole::AskLine(std::string_view prompt)
{
    m_out << prompt << std::flush;
    return ReadAnswerLine(prompt);
}

std::optional<std::string> CConsole::ReadAnswerLine(std::string_view question)
{
    std::string answer;
    const bool typed = Platform()->ReadLine(answer);
    LogQuestionAndAnswer(GetLog(), question,
                         typed ? "\"" + ShownText(answer) + "\""
                               : AnswerKeyText(kConsoleEndOfInput));
    if (!typed)
    {
        return std::nullopt;
    }
    return answer;
}

void CConsole::WaitForAnyKey(std::string_view prompt)
{
    m_out << prompt << std::flush;
    ReadTypedKey(KeyEcho::Off);
}

int CConsole::ReadTypedKey(KeyEcho echo)
{
    return echo == KeyEcho::On ? Platform()->GetKeyWithEcho() : Platform()->GetKey();
}

void CConsole::RecordAnswer(std::string_view question, const std::string& answer)
{
    LogQuestionAndAnswer(GetLog(), question, answer);
}

CConsole& GetConsole()
{
    // With a null platform, each question looks up the platform layer at the moment it asks.
    static CConsole console(std::cout, std::cerr, nullptr);
    return console;
}
