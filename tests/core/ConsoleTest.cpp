/*
 * Exercises CConsole over string streams and the fake platform: quiet mode, reports copied to a
 * log, yes, skip or abort questions, captures of the process console, and questions asked through
 * the process log. The fixture's console writes to out and err. Its log has a scoped sink that
 * copies every level into logged, so each case can compare what was printed with what was logged.
 * The fake platform's key and line queues answer the questions, and its counters show how many
 * keys were read with and without echo and how many lines were read.
 */
#include "core/Console.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "testkit/CapturedOutput.h"
#include "tests/support/FakePlatform.h"

namespace
{
// A console writing into strings, reading keys and lines from the fake
// platform, with a log that keeps every level.
struct ConsoleFixture : ::testing::Test
{
    // Declared first because members are built in declaration order and console is given
    // GetCrossPlatform() when it is built.
    CFakePlatform fakes;
    std::ostringstream out;
    std::ostringstream err;
    CConsole console{out, err, GetCrossPlatform()};
    CLog log;
    std::ostringstream logged;
    // Taking Lowest through Highest sends every entry of log into logged. It comes after log and
    // logged, which it refers to.
    CScopedLogSink sink{&log, &logged, LogTier::Lowest, LogTier::Highest};
};
} // namespace

TEST_F(ConsoleFixture, QuietDropsWhatTheRunSaysButNotResultsErrorsOrTheLog)
{
    struct Case
    {
        const char* name;
        std::function<void(CConsole&, CLog&)> write;
        const char* out;
        const char* err;
        const char* quietOut;
        const char* quietErr;
    };
    const Case cases[] = {
        {"dropped",
         [](CConsole& c, CLog&) { c.Print("a", ConsoleStream::Out, WhenQuiet::Dropped); }, "a", "",
         "", ""},
        {"dropped line",
         [](CConsole& c, CLog&) { c.Print("a\n", ConsoleStream::Out, WhenQuiet::Dropped); }, "a\n",
         "", "", ""},
        {"dropped error line",
         [](CConsole& c, CLog&) { c.Print("a\n", ConsoleStream::Err, WhenQuiet::Dropped); }, "",
         "a\n", "", ""},
        {"Print", [](CConsole& c, CLog&) { c.Print("a"); }, "a", "", "a", ""},
        {"line", [](CConsole& c, CLog&) { c.Print("a\n"); }, "a\n", "", "a\n", ""},
        {"error line", [](CConsole& c, CLog&) { c.Print("a\n", ConsoleStream::Err); }, "", "a\n",
         "", "a\n"},
        {"Out", [](CConsole& c, CLog&) { c.Out() << "a"; }, "a", "", "a", ""},
        {"PrintAndLog", [](CConsole& c, CLog& l) { c.PrintAndLog(&l, LogTier::Console, "a"); },
         "a\n", "", "a\n", ""},
    };
    // Both passes run the same cases and clear the streams before each one, so every case is
    // judged on its own output.
    for (const bool quiet : {false, true})
    {
        console.SetQuiet(quiet);
        for (const Case& c : cases)
        {
            out.str("");
            err.str("");
            c.write(console, log);
            EXPECT_EQ(out.str(), quiet ? c.quietOut : c.out) << c.name << " quiet " << quiet;
            EXPECT_EQ(err.str(), quiet ? c.quietErr : c.err) << c.name << " quiet " << quiet;
        }
    }
    // The log keeps the line whether or not the console is quiet.
    EXPECT_EQ(logged.str(), "a\na\n");
    // PrintAndLog at LogTier::Console leaves that as the log's level.
    EXPECT_EQ(log.GetLevel(), LevelNumber(LogTier::Console));
}

// A report is printed as Print prints it and goes into the run's log once,
// without the blank lines around it, also where a quiet run drops it; the
// level in force stays.
TEST_F(ConsoleFixture, AReportIsPrintedAndLoggedWithoutItsBlankLines)
{
    struct Case
    {
        const char* name;
        std::string text;
        ConsoleStream stream;
        WhenQuiet whenQuiet;
        bool quiet;
        const char* out;
        const char* err;
        const char* logged;
    };
    const Case cases[] = {
        {"an error", "\nERROR: cut short\n", ConsoleStream::Err, WhenQuiet::Printed, false, "",
         "\nERROR: cut short\n", "ERROR: cut short\n"},
        {"an outcome", "No more matches found.\n", ConsoleStream::Out, WhenQuiet::Dropped, false,
         "No more matches found.\n", "", "No more matches found.\n"},
        {"dropped by a quiet run", "NOTE: a note\n", ConsoleStream::Out, WhenQuiet::Dropped, true,
         "", "", "NOTE: a note\n"},
        {"a warning between blank lines", "\nWARNING: one\ntwo\n\n", ConsoleStream::Out,
         WhenQuiet::Printed, false, "\nWARNING: one\ntwo\n\n", "", "WARNING: one\ntwo\n"},
        {"blank lines alone", "\n\n", ConsoleStream::Out, WhenQuiet::Printed, false, "\n\n", "",
         ""},
    };
    // Reports are copied only to the log set here, and the last block checks that with nullptr.
    console.SetLog(&log);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        out.str("");
        err.str("");
        logged.str("");
        console.SetQuiet(c.quiet);
        // Set before each Report so the check below shows that Report leaves the level in force
        // unchanged.
        log.SetLevel(LogTier::Console);
        console.Report(c.text, c.stream, c.whenQuiet);
        EXPECT_EQ(out.str(), c.out);
        EXPECT_EQ(err.str(), c.err);
        EXPECT_EQ(logged.str(), c.logged);
        EXPECT_EQ(log.GetLevel(), LevelNumber(LogTier::Console)) << "the level in force stays";
    }
    // Without a log the report is only printed.
    console.SetQuiet(false);
    // err is not cleared here, but the last case wrote only to out and err was cleared before it,
    // so err holds just this report.
    console.SetLog(nullptr);
    logged.str("");
    console.Report("ERROR: x\n", ConsoleStream::Err);
    EXPECT_EQ(logged.str(), "");
    EXPECT_EQ(err.str(), "ERROR: x\n");
}

TEST_F(ConsoleFixture, QuestionsReadTheirAnswerAndEndTheLineAfterTheirExactPrompt)
{
    enum class Question
    {
        YesOrAbort,
        // With EndedOnYes only a yes ends the line after the prompt; a refusal prints the prompt
        // with no newline.
        YesOrAbortEndedOnYes, // a refusal leaves the line to the abort's message
        YesSkipOrAbort,
        TypedYes,
    };
    struct Case
    {
        Question question;
        std::optional<std::string> input; // empty: end of input
        ConsoleAnswer answer;
        const char* out;
    };
    // The prompts are compared exactly, including the spaces before each newline.
    const char* yesOrAbort = "Press 'y' to confirm (any other key to abort): \n";
    const char* yesSkipOrAbort = "Press 'y' to confirm ('s' to skip, 'a' to abort):  \n";
    const char* typedYes = "Type \"YES\" to confirm (all caps):  \n";
    const Case cases[] = {
        {Question::YesOrAbort, "y", ConsoleAnswer::Yes, yesOrAbort},
        {Question::YesOrAbort, "Y", ConsoleAnswer::Yes, yesOrAbort},
        {Question::YesOrAbort, "s", ConsoleAnswer::Abort, yesOrAbort},
        {Question::YesOrAbort, std::nullopt, ConsoleAnswer::Abort, yesOrAbort},
        {Question::YesOrAbortEndedOnYes, "y", ConsoleAnswer::Yes, yesOrAbort},
        {Question::YesOrAbortEndedOnYes, "n", ConsoleAnswer::Abort,
         "Press 'y' to confirm (any other key to abort): "},
        {Question::YesSkipOrAbort, "Y", ConsoleAnswer::Yes, yesSkipOrAbort},
        {Question::YesSkipOrAbort, "s", ConsoleAnswer::Skip, yesSkipOrAbort},
        {Question::YesSkipOrAbort, "S", ConsoleAnswer::Skip, yesSkipOrAbort},
        {Question::YesSkipOrAbort, "a", ConsoleAnswer::Abort, yesSkipOrAbort},
        {Question::YesSkipOrAbort, std::nullopt, ConsoleAnswer::Abort, yesSkipOrAbort},
        {Question::TypedYes, "YES", ConsoleAnswer::Yes, typedYes},
        {Question::TypedYes, "yes", ConsoleAnswer::Abort, typedYes},
        {Question::TypedYes, "y", ConsoleAnswer::Abort, typedYes},
        {Question::TypedYes, std::nullopt, ConsoleAnswer::Abort, typedYes},
    };
    // A quiet run still asks.
    console.SetQuiet(true);
    for (const Case& c : cases)
    {
        fakes.console->keys.clear();
        fakes.console->lines.clear();
        // The typed question reads a whole line. Every other question reads one key, the first
        // character of the input.
        if (c.input && c.question == Question::TypedYes)
        {
            fakes.console->lines.push_back(*c.input);
        }
        else if (c.input)
        {
            fakes.console->keys.push_back(static_cast<unsigned char>((*c.input)[0]));
        }
        out.str("");
        // Preset so a question that misses every branch counts as Abort.
        ConsoleAnswer answer = ConsoleAnswer::Abort;
        switch (c.question)
        {
        case Question::YesOrAbort:
            answer = console.AskYesOrAbort() ? ConsoleAnswer::Yes : ConsoleAnswer::Abort;
            break;
        case Question::YesOrAbortEndedOnYes:
            answer = console.AskYesOrAbort(ConsolePrompt::kYesOrAbort, KeyEcho::Off,
                                           AnswerLine::EndedOnYes)
                         ? ConsoleAnswer::Yes
                         : ConsoleAnswer::Abort;
            break;
        case Question::YesSkipOrAbort:
            answer = console.AskYesSkipOrAbort();
            break;
        case Question::TypedYes:
            answer = console.AskTypedYes() ? ConsoleAnswer::Yes : ConsoleAnswer::Abort;
            break;
        }
        const std::string label = c.out + std::string(" <- ") + c.input.value_or("<end>");
        EXPECT_EQ(answer, c.answer) << label;
        EXPECT_EQ(out.str(), c.out) << label;
    }
    EXPECT_EQ(err.str(), "");
    // Keys are read without echo unless the question asks for it.
    EXPECT_EQ(fakes.console->keysWithoutEcho, 11);
    EXPECT_EQ(fakes.console->keysWithEcho, 0);
    // One line read for each of the 4 TypedYes cases, including the one at end of input.
    EXPECT_EQ(fakes.console->linesRead, 4);
    fakes.console->keys = {'y'};
    // Asking with KeyEcho::On is the only key read with echo in this test.
    EXPECT_EQ(console.AskYesSkipOrAbort(ConsolePrompt::kYesSkipOrAbort, KeyEcho::On),
              ConsoleAnswer::Yes);
    EXPECT_EQ(fakes.console->keysWithEcho, 1);
}

// Tests read what was printed through the console itself: its streams are its
// own, so a capture leaves the process's standard streams as they are, and
// what the console writes while it lasts lands in the capture.
TEST(Console, ACaptureTakesWhatItPrintsAndLeavesTheProcessStreamsAlone)
{
    // The process stream buffers are saved so the test can show that making the captures left
    // std::cout and std::cerr pointing where they did.
    std::streambuf* const processOut = std::cout.rdbuf();
    std::streambuf* const processErr = std::cerr.rdbuf();
    testkit::CCapturedOutput shown;
    // This capture is given the console's Err stream. The default one receives what Print writes
    // to Out, as shown's text below expects.
    testkit::CCapturedOutput warned(GetConsole().Err());
    EXPECT_EQ(std::cout.rdbuf(), processOut);
    EXPECT_EQ(std::cerr.rdbuf(), processErr);
    GetConsole().Print("through the console\n");
    GetConsole().Print("a warning\n", ConsoleStream::Err);
    EXPECT_EQ(shown.Text(), "through the console\n");
    EXPECT_EQ(warned.Text(), "a warning\n");
}

// The microcontroller's questions go through the process log at the console
// level, as its messages do, and nothing is written to the console's own
// streams; the answer is one key (not echoed) or a typed "YES".
TEST_F(ConsoleFixture, AQuestionThroughTheLogIsOneConsoleLineAndItsAnswer)
{
    // The test expects the whole question, plus the newline after the answer, in a sink at Console
    // level, the process log at Detail afterwards, and nothing on the console's own streams. A
    // YesKey answer is one key read without echo and TypedYes reads a line, which gives the counts
    // of 2 and 2 below.
    struct Case
    {
        LoggedAnswer kind;
        std::string input;
        bool yes;
    };
    const Case cases[] = {
        {LoggedAnswer::YesKey, "y", true},
        {LoggedAnswer::YesKey, "n", false},
        {LoggedAnswer::TypedYes, "YES", true},
        {LoggedAnswer::TypedYes, "y", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.input);
        fakes.console->keys.clear();
        fakes.console->lines.clear();
        if (c.kind == LoggedAnswer::TypedYes)
        {
            fakes.console->lines.push_back(c.input);
        }
        else
        {
            fakes.console->keys.push_back(static_cast<unsigned char>(c.input[0]));
        }
        std::ostringstream shown;
        // Scoped to one pass, so shown holds only this question. Starting at Console keeps entries
        // at lower levels out of it.
        const CScopedLogSink consoleSink(GetLog(), &shown, LogTier::Console, LogTier::Highest);
        EXPECT_EQ(console.AskThroughLog("\nContinue?\nPress 'y': ", "Press 'y': ", c.kind), c.yes);
        EXPECT_EQ(shown.str(), "\nContinue?\nPress 'y': \n");
        EXPECT_EQ(GetLog()->GetLevel(), LevelNumber(LogTier::Detail));
    }
    EXPECT_EQ(out.str() + err.str(), "");
    EXPECT_EQ(fakes.console->keysWithoutEcho, 2);
    EXPECT_EQ(fakes.console->keysWithEcho, 0);
    EXPECT_EQ(fakes.console->linesRead, 2);
}
