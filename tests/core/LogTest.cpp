/*
 * Checks the log: each flushed line goes to every sink whose level range holds the level in force
 * at the flush, sinks are added by index or by a scoped object that removes itself, and message
 * writers empty the stream they are given. A log file's sink can write control bytes out as
 * escapes, and a question with its answer is logged at the detail level. The last tests cover
 * filebufunbuf, which truncates on naming and appends each flush, and OpenLogFile, which refuses
 * anything but a regular file with one link.
 */
#include "core/Log.h"
#include "testkit/CapturedOutput.h"
#include "testkit/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace
{
// Gives the whole file as text; a file that cannot be opened reads as the empty string.
std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class LogTest : public ::testing::Test
{
protected:
    // The fixture works on the log GetLog gives, so the level is put back to Detail before and
    // after each test, whatever a test set.
    void SetUp() override { log->SetLevel(LogTier::Detail); }
    void TearDown() override { log->SetLevel(LogTier::Detail); }

    CLog* log = GetLog();
    std::ostringstream console;
    std::ostringstream file;
};
} // namespace

// Level 3 is below the console's range and goes to the file only; 4 and 5 reach both; 0 and 6 fall
// outside both ranges and reach neither.
TEST_F(LogTest, LevelAtFlushPicksTheSinks)
{
    CScopedLogSink consoleSink(log, &console, LogTier::Console, LogTier::Highest);
    CScopedLogSink fileSink(log, &file, LogTier::Lowest, LogTier::Highest);

    struct Case
    {
        int level;
        bool toConsole;
        bool toFile;
    };
    for (const Case& c : {Case{3, false, true}, Case{4, true, true}, Case{5, true, true},
                          Case{6, false, false}, Case{0, false, false}})
    {
        // Both streams are emptied so each case is judged on its own output.
        console.str("");
        file.str("");
        *log << LogLevel(static_cast<LogTier>(c.level)) << "text" << LogEndl;
        EXPECT_EQ(console.str(), c.toConsole ? "text\n" : "") << c.level;
        EXPECT_EQ(file.str(), c.toFile ? "text\n" : "") << c.level;
    }

    // Written at 3, flushed at 4: the level at the flush decides.
    console.str("");
    log->SetLevel(LogTier::Detail);
    *log << "late";
    log->SetLevel(LogTier::Console);
    // No LogEndl was written, so the flushed text carries no newline.
    log->flush();
    EXPECT_EQ(console.str(), "late");
}

// Text flushed while no sink is added is dropped, not kept for a sink added later.
TEST_F(LogTest, FlushWithoutSinksEmptiesTheBuffer)
{
    *log << "dropped" << LogEndl;
    CScopedLogSink sink(log, &file, LogTier::Lowest, LogTier::Highest);
    *log << "kept" << LogEndl;
    EXPECT_EQ(file.str(), "kept\n");
}

TEST_F(LogTest, RemovedSinkReceivesNothing)
{
    std::ostringstream other;
    // The index AddSink returns is the only handle for taking this sink off again.
    int index = log->AddSink(&other, LogTier::Lowest, LogTier::Highest);
    {
        CScopedLogSink scoped(log, &file, LogTier::Lowest, LogTier::Highest);
        *log << "one" << LogEndl;
    }
    *log << "two" << LogEndl;
    EXPECT_EQ(file.str(), "one\n");
    EXPECT_TRUE(log->RemoveSink(index));
    // A second removal of the same index, or a negative index, is refused with false.
    EXPECT_FALSE(log->RemoveSink(index));
    EXPECT_FALSE(log->RemoveSink(-1));
    *log << "three" << LogEndl;
    EXPECT_EQ(other.str(), "one\ntwo\n");
}

TEST_F(LogTest, SinkIndexesCountFromZero)
{
    // A log of its own, so the shared log's sinks do not shift the first index from 0.
    CLog local;
    std::ostringstream a, b, c;
    EXPECT_EQ(local.AddSink(&a, 1, 5), 0);
    EXPECT_EQ(local.AddSink(&b, 1, 5), 1);
    EXPECT_EQ(local.AddSink(&c, 1, 5), 2);
}

TEST_F(LogTest, MessageWritersAndTheirLevels)
{
    CScopedLogSink consoleSink(log, &console, LogTier::Console, LogTier::Highest);
    CScopedLogSink fileSink(log, &file, LogTier::Lowest, LogTier::Highest);

    std::ostringstream message;
    message << "warning";
    // With true a newline is added; the stream is emptied, and the level in force stays 3 as SetUp
    // left it.
    LogMessage(message, LogTier::Console, true);
    EXPECT_EQ(console.str(), "warning\n");
    EXPECT_EQ(message.str(), "");
    EXPECT_EQ(log->GetLevel(), 3);

    message << "no newline";
    // Detail is below the console's range, so this line reaches the file only.
    LogMessage(message, LogTier::Detail, false);
    EXPECT_EQ(file.str(), "warning\nno newline");

    testkit::CCapturedOutput consoleOut;
    message << "echoed";
    // Unlike LogMessage, PrintAndLog leaves the level at Console (4) after it prints and logs.
    GetConsole().PrintAndLog(log, LogTier::Console, message);
    EXPECT_EQ(consoleOut.Take(), "echoed\n");
    EXPECT_EQ(console.str(), "warning\nechoed\n");
    EXPECT_EQ(log->GetLevel(), 4);
    EXPECT_EQ(message.str(), "");
}

// A log file's sink writes out the control bytes a text brought (a board's
// data, a chip's texts) while the console's sink gets the text as written.
TEST_F(LogTest, AFileSinkWritesOutControlBytes)
{
    CScopedLogSink consoleSink(log, &console, LogTier::Console, LogTier::Highest);
    // With ControlsEscaped, 0x03 and ESC are written as \x03 and \x1B while the tab stays as it
    // is; the console sink gets the bytes unchanged.
    CScopedLogSink fileSink(log, &file, LogTier::Lowest, LogTier::Highest,
                            LogSinkBytes::ControlsEscaped);

    LogLine(log, LogTier::Console, "MemoryManufacturer : \x03\tend\x1B[2J");

    EXPECT_EQ(console.str(), "MemoryManufacturer : \x03\tend\x1B[2J\n");
    EXPECT_EQ(file.str(), "MemoryManufacturer : \\x03\tend\\x1B[2J\n");
}

// A question and its answer go to the log's detail level and leave the level
// in force as it was.
TEST_F(LogTest, AQuestionAndItsAnswerAreLoggedAtDetail)
{
    CScopedLogSink consoleSink(log, &console, LogTier::Console, LogTier::Highest);
    CScopedLogSink fileSink(log, &file, LogTier::Lowest, LogTier::Highest);
    // Console is set first to show the questions go to Detail and leave Console in force.
    log->SetLevel(LogTier::Console);

    // The leading newline and trailing spaces of the question are dropped; 'Y' reads as Y, '\r' as
    // Enter, 0x1B as \x1B and -1 as end of input.
    LogQuestionAndAnswer(log,
                         "\nBackup Varnex image?\nPress 'y' to confirm:  ", AnswerKeyText('Y'));
    LogQuestionAndAnswer(log, "Type:", AnswerKeyText('\r'));
    LogQuestionAndAnswer(log, "Press:", AnswerKeyText(0x1B));
    LogQuestionAndAnswer(log, "Press:", AnswerKeyText(-1));

    EXPECT_EQ(console.str(), "");
    EXPECT_EQ(file.str(), "Question: Backup Varnex image?\nPress 'y' to confirm:\nAnswer: Y\n"
                          "Question: Type:\nAnswer: Enter\n"
                          "Question: Press:\nAnswer: \\x1B\n"
                          "Question: Press:\nAnswer: none (end of input)\n");
    EXPECT_EQ(log->GetLevel(), LevelNumber(LogTier::Console));
}

TEST(FileBufUnbuf, TruncatesThenAppendsEachFlush)
{
    const testkit::CScratchDirectory folder{"romvise-crash"};
    const auto path = folder / "crash.log";
    std::ofstream(path) << "old contents";
    {
        filebufunbuf buffer;
        // Naming the file empties it at once, before anything is written.
        buffer.SetFileName(path.c_str());
        EXPECT_EQ(ReadFile(path), "");
        std::ostream stream(&buffer);
        stream << "first\n" << std::flush;
        EXPECT_EQ(ReadFile(path), "first\n"); // on disk as soon as the flush returns
        stream << "second\n" << std::flush;
        // Text never flushed is lost when the buffer goes, as the final read shows.
        stream << "never flushed";
    }
    EXPECT_EQ(ReadFile(path), "first\nsecond\n");
}

TEST(FileBufUnbuf, UnopenableFileDropsTheText)
{
    filebufunbuf buffer;
    buffer.SetFileName("/nonexistent-dir/crash.log");
    std::ostream stream(&buffer);
    stream << "lost" << std::flush;
    // A file that cannot be opened loses the text without setting an error state on the stream.
    EXPECT_TRUE(stream.good());
}

// A log file is opened only as a regular file of its own name: a link planted
// in its place (symbolic or hard), or a folder, is refused with its reason and
// what it points at stays as it was.
TEST(OpenLogFile, WritesOnlyARegularFileNeverThroughALink)
{
    const testkit::CScratchDirectory folder{"romvise-logfile"};
    const auto victim = folder / "victim.txt";
    const auto link = folder / "linked.log";
    const auto plain = folder / "plain.log";
    std::ofstream(victim) << "keep";
    std::filesystem::create_symlink(victim, link);
    std::filesystem::create_hard_link(victim, folder / "hard.log");
    std::filesystem::create_directory(folder / "folder.log");
    std::ofstream(plain) << "old\n";

    struct Case
    {
        const char* name;
        bool truncate;
        bool opens;
        const char* plainAfter;
        const char* reason = "";
    };
    const Case cases[] = {
        {"linked.log", true, false, "old\n", "a symbolic link"},
        {"linked.log", false, false, "old\n", "a symbolic link"},
        {"hard.log", true, false, "old\n", "more than one link"},
        {"hard.log", false, false, "old\n", "more than one link"},
        {"folder.log", true, false, "old\n", "Is a directory"},
        {"plain.log", false, true, "old\nnew\n"},
        {"plain.log", true, true, "new\n"},
        {"fresh.log", true, true, "new\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + (c.truncate ? " truncated" : " appended"));
        // The plain file is reset each round so appending gives "old\nnew\n" and truncating gives
        // "new\n".
        std::ofstream(plain, std::ios::trunc) << "old\n";
        std::ofstream file;
        std::string reason;
        EXPECT_EQ(OpenLogFile(file, (folder / c.name).string(), c.truncate, &reason), c.opens);
        EXPECT_EQ(reason, c.reason);
        if (c.opens)
        {
            file << "new\n" << std::flush;
            const auto written = std::string(c.name) == "plain.log" ? plain : folder / c.name;
            EXPECT_EQ(ReadFile(written), c.plainAfter);
        }
        // Whatever the case, the file a link points at keeps its content.
        EXPECT_EQ(ReadFile(victim), "keep");
    }

    // The crash buffer is checked against both links too: its flush must not reach the victim.
    for (const auto& name : {link, folder / "hard.log"})
    {
        filebufunbuf crash;
        crash.SetFileName(name.c_str());
        std::ostream stream(&crash);
        stream << "lost\n" << std::flush;
        EXPECT_EQ(ReadFile(victim), "keep");
    }
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}
