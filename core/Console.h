#pragma once
// The one place a program talks to the person at the console: the lines it
// prints, the lines it prints and logs, and the questions it asks. Each
// question's wording is written here once; a quiet run's console drops what
// it would say, while results and questions still reach the user.

#include "core/CrossPlatform.h"
#include "core/Log.h"

#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

// The last line of each question, byte for byte (their blanks are part of it).
namespace ConsolePrompt
{
inline constexpr std::string_view kYesOrAbort = "Press 'y' to confirm (any other key to abort): ";
// Ends the flash question of an engineering run that flashes one adapter.
inline constexpr std::string_view kUpdateOneAdapter =
    "Press 'y' to confirm (any other key to abort):  ";
inline constexpr std::string_view kYesSkipOrAbort =
    "Press 'y' to confirm ('s' to skip, 'a' to abort):  ";
inline constexpr std::string_view kYesSkipOrAnyAbort =
    "Press 'y' to confirm ('s' to skip, any other key to abort):  ";
// Before a microcontroller update.
inline constexpr std::string_view kYesToContinue =
    "Press 'y' to continue (any other key to abort):  ";
inline constexpr std::string_view kTypedYes = "Type \"YES\" to confirm (all caps):  ";
// Ends the engine's typed question before an erase that may leave the adapter
// unbootable.
inline constexpr std::string_view kTypedYesUnbootable = "Type \"YES\" to confirm (all caps): ";
// Ends an engineering flash's typed question to override a mismatch, on a
// line of its own.
inline constexpr std::string_view kTypedYesOverride = "Type \"YES\" to confirm (all caps):  \n";
// Ends the question to override a PCI subsystem ID mismatch, on a line of
// its own like the typed override questions: the key's line end then leaves
// an empty line.
inline constexpr std::string_view kOverrideSubsystemId =
    "Please press 'y' to confirm override of PCI Subsystem ID's:  \n";
// Ends the question whether a Varnex merge keeps the current OBD, on a line of
// its own.
inline constexpr std::string_view kKeepCurrentObd =
    "PRESS 'y' TO CONTINUE OR ANY OTHER KEY TO APPLY NEW OBD : \n";
// Ends the warning before the display driver goes while the primary adapter
// drives no monitor.
inline constexpr std::string_view kContinueWithoutMonitor = " Please press 'y' to continue: ";
// Ends each page of a paged listing.
inline constexpr std::string_view kContinueOrQuit = "Press 'Enter' to continue, or 'Q' to quit.\n";
// Ends the stress test's questionnaire, after its summary: only "y" goes on.
inline constexpr std::string_view kConfirmStressTest = "Type \"y\" to confirm and continue:  ";
// Ends the note that the engineering run's driver is installed: any key
// uninstalls it and ends the run.
inline constexpr std::string_view kUninstallDriver = "Press any key to uninstall and terminate.\n";
// Ends the question whether the card in a slot is the board an update
// record stands for, after the question itself ("Is this card the board
// ..., whose update did not finish in slot S?").
inline constexpr std::string_view kThisBoardOrAnotherCard =
    " Press 'y' if it is, 'n' if it is another card (any other key to abort): ";
// Ends the question whether to write a card with the board's data that can
// still be read, once the record that held the rest was found cut short.
inline constexpr std::string_view kWriteWithWhatIsLeft =
    " Press 'y' to write it, 'n' to leave the card and the record as they are (any other key to "
    "abort): ";
// Ends the question whether the machine was turned off, not only restarted,
// since a run found its part's head hidden.
inline constexpr std::string_view kTurnedOffOrRestarted =
    " Press 'y' if it was turned off, 'n' if it was only restarted (any other key to abort): ";
// The same question where the machine's boot ID cannot tell whether it was
// started again at all.
inline constexpr std::string_view kTurnedOffOrNot =
    " Press 'y' if it was turned off, 'n' if it was not (any other key to abort): ";
// The question before a typed "YES", on a line of its own.
inline constexpr std::string_view kAreYouSure = "Are you sure you want to continue?";
} // namespace ConsolePrompt

enum class ConsoleAnswer
{
    Yes,
    Skip,
    Abort,
};

// The answer to a question whose 'n' means one thing and any other key
// other than 'y' the program's abort.
enum class YesNoAnswer
{
    Yes,
    No,
    Abort,
};

// Whether a key question ends its line after any answer, or only after a
// yes: a refusal there leaves the line to the abort's message.
enum class AnswerLine
{
    Ended,
    EndedOnYes,
};

// Whether a question's key is echoed as typed.
enum class KeyEcho
{
    Off,
    On,
};

// The stream a text goes to.
enum class ConsoleStream
{
    Out, // standard output
    Err, // standard error
};

// Whether a quiet run prints a text or drops it.
enum class WhenQuiet
{
    Printed,
    Dropped,
};

// The answer a question written through the log takes.
enum class LoggedAnswer
{
    YesKey,   // one key
    TypedYes, // a typed line
};

class CConsole
{
public:
    // Writes to out, errors to err, and reads keys and lines through platform
    // (borrowed), or, when it is null, through the process's platform layer of
    // the moment.
    CConsole(std::ostream& out, std::ostream& err, ICrossPlatform* platform);
    CConsole(const CConsole&) = delete;
    CConsole& operator=(const CConsole&) = delete;

    void SetQuiet(bool quiet) { m_quiet = quiet; }
    bool IsQuiet() const { return m_quiet; }

    // The stream for what a command prints as its result (tables, lists,
    // versions), which a quiet run prints as well.
    std::ostream& Out() { return m_out; }
    // The error stream, for the log sink that shows warnings on the console.
    std::ostream& Err() { return m_err; }

    // The text as it is on the stream, flushed; nothing in a quiet run when
    // the text is one a quiet run drops.
    void Print(std::string_view text, ConsoleStream stream = ConsoleStream::Out,
               WhenQuiet quiet = WhenQuiet::Printed);
    // The log the run keeps (borrowed; null for none): Report puts what it
    // shows there as well.
    void SetLog(CLog* log) { m_log = log; }
    // A message or an outcome of the run (an ERROR, WARNING or NOTE line, or
    // what the run did): printed as Print prints it, and into the run's log
    // at the detail level without the blank lines around it, also when a
    // quiet run drops it from the console, so that the log holds what ended
    // or marked the run. For text that no other step logs.
    void Report(std::string_view text, ConsoleStream stream = ConsoleStream::Out,
                WhenQuiet quiet = WhenQuiet::Printed);
    // The text as a line on standard output and in log at level.
    void PrintAndLog(CLog* log, LogTier level, std::string_view text);
    // The same for the message's text, which is then emptied.
    void PrintAndLog(CLog* log, LogTier level, std::ostringstream& message);

    // Writes the prompt, reads one key and ends the line: true for 'y' or 'Y'.
    bool AskYesOrAbort(std::string_view prompt = ConsolePrompt::kYesOrAbort,
                       KeyEcho echo = KeyEcho::Off, AnswerLine line = AnswerLine::Ended);
    // The same with 's' or 'S' for skip.
    ConsoleAnswer AskYesSkipOrAbort(std::string_view prompt = ConsolePrompt::kYesSkipOrAbort,
                                    KeyEcho echo = KeyEcho::Off);
    // Writes the question and `prompt`, reads one key and ends the line:
    // 'y' or 'n' (either case); any other key, and the end of input, abort.
    YesNoAnswer AskYesNoOrAbort(std::string_view question, std::string_view prompt);
    // Writes the prompt, reads a line and ends it: true only for "YES".
    bool AskTypedYes(std::string_view prompt = ConsolePrompt::kTypedYes);
    // Writes the prompt between two pages of a listing and reads one key:
    // false for 'q' or 'Q'. A page break decides nothing, so the log keeps no
    // record of it.
    bool AskContinueOrQuit(std::string_view prompt = ConsolePrompt::kContinueOrQuit);
    // A question of the microcontroller's, whose messages are level-4 log
    // messages: the question goes as one line to the process log at
    // LogTier::Console (the console sink shows it on standard error, the log
    // file keeps it), then its answer is read: one key, not echoed, true for
    // 'y' or 'Y'; or one line, true only for "YES". The log records the
    // prompt, the question's last line, with the answer.
    bool AskThroughLog(std::string_view question, std::string_view prompt, LoggedAnswer answer);
    // Writes the prompt and reads the typed line, left unended (the person's
    // Enter ended it); none at end of input. The log records the prompt with
    // the answer.
    std::optional<std::string> AskLine(std::string_view prompt);
    // The typed line alone, for a question the caller showed itself; the log
    // records the question with the answer.
    std::optional<std::string> ReadAnswerLine(std::string_view question);
    // Writes the prompt and waits for any key. The key decides nothing, so the
    // log keeps no record of it.
    void WaitForAnyKey(std::string_view prompt);
    // One key as typed, for a menu or a line editor that reads key by key and
    // decides itself what a key means: nothing is written and nothing logged.
    // Without echo, an extended key gives its second code.
    int ReadTypedKey(KeyEcho echo);
    // The answer to a question whose keys the caller read one by one (a
    // numbered menu): the log records the question with it, as it records
    // every answer.
    void RecordAnswer(std::string_view question, const std::string& answer);

private:
    int ReadKey(std::string_view prompt, KeyEcho echo);
    int AskKey(std::string_view prompt, KeyEcho echo);
    ICrossPlatform* Platform() const { return m_platform ? m_platform : GetCrossPlatform(); }

    // Streams of the console's own on the buffers of the streams it was made
    // with: a test that points them elsewhere to read what was printed
    // (testkit::CCapturedOutput) touches no stream of the process, and
    // whoever kept Out() or Err() follows along.
    std::ostream m_out;
    std::ostream m_err;
    ICrossPlatform* m_platform;
    CLog* m_log = nullptr;
    bool m_quiet = false;
};

// The process's console, on standard output and the process's platform layer,
// created on first call. The reference is borrowed.
CConsole& GetConsole();
