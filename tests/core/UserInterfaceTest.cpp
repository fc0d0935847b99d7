/*
 * Tests the console user interface: how each message kind is laid out, yes/no confirmation from a
 * key or a typed line, progress dots and clicks for each operation, error-level beeps and signal
 * tones, keyboard-light patterns, and the domain errors raised for out-of-range codes. The fixture
 * builds the interface over a fake platform whose clock, tone player and console record what
 * happens, and sends output to two string streams, so each test compares the text written to out
 * and err. DotPositions drives ShowProgress one position at a time and reports which calls wrote
 * to err. Keyboard lights are tested over a subclass of the cross-platform layer that records
 * every setting.
 */
#include "core/UserInterface.h"
#include "core/CommandLine.h"
#include "core/CrossPlatformImpl.h"
#include "core/UserInterfaceCmdLineImpl.h"

#include <gtest/gtest.h>

#include <array>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tests/support/FakePlatform.h"

namespace
{
// A console user interface with sound and progress beeps on, writing into
// strings, over the fake platform.
struct UserInterfaceFixture : ::testing::Test
{
    // Arguments go in CreateUserInterface's order: lights, sound, beep. Each call builds a
    // separate interface with its own progress state, which the fresh run in the 32-block test
    // relies on.
    CRefPtr<IUserInterface> Make(bool lights, bool sound, bool beep)
    {
        return CreateUserInterface(lights, sound, beep, console);
    }

    CFakePlatform fakes;
    std::ostringstream out;
    std::ostringstream err;
    // No platform is passed here; the lights test passes its recording platform instead.
    CConsole console{out, err, nullptr};
    // Initialized last because members are built in declaration order: Make needs console, and
    // console needs out and err to exist already.
    CRefPtr<IUserInterface> ui = Make(true, true, true);
};

// Calls ShowProgress for each position from `from` to `to` inclusive and lists the positions whose
// call made err grow, each followed by a space. A total of 50 with operation 1 gives "0 5 10 ...
// 50 ". Any write to err counts, so a newline would count as a dot too.
std::string DotPositions(IUserInterface& ui, std::ostringstream& err, int from, int to, int end,
                         int total, int operation)
{
    std::string positions;
    for (int position = from; position <= to; ++position)
    {
        const size_t before = err.str().size();
        ui.ShowProgress(position, end, total, operation);
        if (err.str().size() != before)
        {
            positions += std::to_string(position) + " ";
        }
    }
    return positions;
}
} // namespace

TEST_F(UserInterfaceFixture, MessageLayoutsByKind)
{
    struct Case
    {
        int kind;
        const char* expected;
        uint64_t pause;
        // What the run's log keeps: the notes and warnings.
        const char* logged = "";
    };
    // Kinds 6 and -1 lie outside the named kinds, yet they print like kind 1 and do not throw,
    // unlike out-of-range progress operations.
    const Case cases[] = {
        {0, "Erasing EEPROM...\n", 0},
        {1, "Erasing EEPROM\n", 0},
        {2, "Erasing EEPROM", 0},
        {3, "NOTE: Erasing EEPROM\n", 0, "NOTE: Erasing EEPROM\n"},
        {4, "Erasing EEPROM\n\n", 3000000},
        {5, "\nWARNING: Erasing EEPROM\n\n", 0, "WARNING: Erasing EEPROM\n"},
        {6, "Erasing EEPROM\n", 0},
        {-1, "Erasing EEPROM\n", 0},
    };
    CLog log;
    std::ostringstream logged;
    // The sink takes every tier, so a message kind that logs at any tier shows up in `logged`.
    CScopedLogSink sink(&log, &logged, LogTier::Lowest, LogTier::Highest);
    console.SetLog(&log);
    for (const Case& c : cases)
    {
        // Both streams are cleared for each case so the expectations cover one message only.
        out.str("");
        logged.str("");
        // The fake clock advances only when the interface waits, so the difference is the pause
        // the message caused: 3000000 for kind 4 and 0 for all others.
        const uint64_t start = fakes.clock->now;
        ui->ShowMessage(static_cast<MessageKind>(c.kind), "Erasing EEPROM");
        EXPECT_EQ(out.str(), c.expected) << "kind " << c.kind;
        EXPECT_EQ(fakes.clock->now - start, c.pause) << "kind " << c.kind;
        EXPECT_EQ(logged.str(), c.logged) << "kind " << c.kind;
    }
    // Messages go to out only; err must stay empty across all eight kinds.
    EXPECT_EQ(err.str(), "");
}

TEST_F(UserInterfaceFixture, ConfirmAcceptsOnlyYOrTheTypedWordYes)
{
    struct Case
    {
        bool typed;
        std::optional<std::string> input; // empty: end of input
        bool agreed;
    };
    // Enter comes first: after an answer the next read would take it for
    // the line end typed with that answer.
    const Case cases[] = {
        {false, "\n", false}, {false, "y", true},           {false, "Y", true},
        {false, "n", false},  {false, std::nullopt, false}, {true, "YES", true},
        {true, "yes", false}, {true, "Yes", false},         {true, "YES!", false},
        {true, "", false},    {true, std::nullopt, false},
    };
    for (const Case& c : cases)
    {
        fakes.console->keys.clear();
        fakes.console->lines.clear();
        // A typed answer is queued as a whole line, while a key answer queues only the first
        // character of the input. For "\n" that first character is the Enter key itself, and for
        // std::nullopt nothing is queued, so the read meets end of input.
        if (c.input && c.typed)
        {
            fakes.console->lines.push_back(*c.input);
        }
        else if (c.input)
        {
            fakes.console->keys.push_back(static_cast<unsigned char>((*c.input)[0]));
        }
        out.str("");
        const std::string label = (c.typed ? "line " : "key ") + c.input.value_or("<end>");
        EXPECT_EQ(ui->Confirm(c.typed, "Erase the EEPROM? "), c.agreed) << label;
        // The prompt gets the WARNING prefix and a newline whatever the answer, including at end
        // of input.
        EXPECT_EQ(out.str(), "WARNING: Erase the EEPROM? \n") << label;
    }
    // A key prompt reads one key with echo, a typed prompt one line.
    EXPECT_EQ(fakes.console->keysWithEcho, 5);
    // Worked count: five cases are key prompts, including the end-of-input one, so five reads with
    // echo are expected; six are typed prompts, so six lines are read. A read that meets end of
    // input still counts.
    EXPECT_EQ(fakes.console->keysWithoutEcho, 0);
    EXPECT_EQ(fakes.console->linesRead, 6);
}

TEST_F(UserInterfaceFixture, DotEveryTenthOfTheTotal)
{
    // A total of 50 makes a tenth of 5, so positions 0 through 50 give 11 dots.
    EXPECT_EQ(DotPositions(*ui, err, 0, 50, 50, 50, 1), "0 5 10 15 20 25 30 35 40 45 50 ");
    EXPECT_EQ(fakes.tones->played.size(), 11u); // a click with each dot
    // The click has 110 samples, half the 220 samples of the 10 ms error beep.
    EXPECT_EQ(fakes.tones->played[0].size(), 110u);
}

TEST_F(UserInterfaceFixture, DotEvery32BlocksAfterWhichEverySecondCallAndAtTheEnd)
{
    // For operation 3 with 768 blocks, the first dot comes at 32 and then one comes on every
    // second call up to 768, which is (768 - 32) / 2 + 1 = 369 dots.
    const std::string dots = DotPositions(*ui, err, 0, 768, 768, 768, 3);
    std::string expected;
    for (int position = 32; position <= 768; position += 2)
    {
        expected += std::to_string(position) + " ";
    }
    EXPECT_EQ(dots, expected);

    // A fresh run of 10 blocks: nothing until the last one.
    CRefPtr<IUserInterface> fresh = Make(true, true, true);
    err.str("");
    // With only 10 blocks, 32 is never reached, so the final position alone gets a dot.
    EXPECT_EQ(DotPositions(*fresh, err, 0, 10, 10, 10, 3), "10 ");
}

TEST_F(UserInterfaceFixture, SmallTotalsDoNotDivideByZero)
{
    // A tenth (or 128th) of a small total is zero; each position then counts.
    EXPECT_EQ(DotPositions(*ui, err, 0, 4, 4, 4, 1), "0 1 2 3 4 ");
    // Operation 3 with a total of 100 hits the zero 128th case; the call must not throw.
    EXPECT_NO_THROW(ui->ShowProgress(100, 100, 100, 3));
}

TEST_F(UserInterfaceFixture, DotEveryCallAndNothingForOperationsZeroAndFour)
{
    EXPECT_EQ(DotPositions(*ui, err, 0, 3, 3, 3, 2), "0 1 2 3 ");
    EXPECT_EQ(DotPositions(*ui, err, 0, 3, 3, 3, 0), "");
    EXPECT_EQ(DotPositions(*ui, err, 0, 3, 3, 3, 4), "");
    // Dots go to err only, so out stays empty for all three operations.
    EXPECT_EQ(out.str(), "");
}

TEST_F(UserInterfaceFixture, EndProgressEndsTheLineUnlessTurnedOff)
{
    for (int operation = 0; operation <= 4; ++operation)
    {
        ui->EndProgress(operation);
    }
    // Of the five operations 0 to 4, exactly three end the line, so three newlines are written.
    EXPECT_EQ(err.str(), "\n\n\n");
    ui->SetProgressNewline(false);
    ui->EndProgress(3);
    // Once SetProgressNewline(false) is set, EndProgress writes nothing, even for an operation
    // that ended the line above.
    EXPECT_EQ(err.str(), "\n\n\n");
}

TEST_F(UserInterfaceFixture, OutOfRangeCodesAreProgrammingErrors)
{
    // Runs the call and fails the test if nothing is thrown. The message must match exactly, and
    // an exception of any other type escapes the catch and fails the test.
    const auto expectDomainError = [](auto call, const char* text)
    {
        try
        {
            call();
            ADD_FAILURE() << "no exception for " << text;
        }
        catch (const std::domain_error& error)
        {
            EXPECT_STREQ(error.what(), text);
        }
    };
    expectDomainError([&] { ui->ShowProgress(0, 1, 1, 5); }, "Invalid progress operation");
    // Operations 0 to 4 are valid, so 5 and -1 are both refused.
    expectDomainError([&] { ui->ShowProgress(0, 1, 1, -1); }, "Invalid progress operation");
    expectDomainError([&] { ui->EndProgress(7); }, "Invalid progress operation");
    expectDomainError([&] { ui->ReportErrorLevel(3); }, "Invalid error level reported");
    expectDomainError([&] { ui->Signal(3); }, "Invalid signal type");
}

TEST_F(UserInterfaceFixture, ErrorLevelsBeepOneToThreeTimesWithPauses)
{
    ui->ReportErrorLevel(2);
    // Error level 2 plays three beeps, and each beep is followed by a 300000 wait on the fake
    // clock.
    ASSERT_EQ(fakes.tones->played.size(), 3u);
    EXPECT_EQ(fakes.tones->played[0].size(), 220u); // 10 ms
    EXPECT_EQ(fakes.clock->waits, (std::vector<uint64_t>{300000, 300000, 300000}));

    ui->Signal(0);
    ui->Signal(1);
    ui->Signal(2);
    // Three signals raise the count from 3 to 5, so Signal(1) plays nothing: signals 0 and 2 give
    // the start and end tones at indexes 3 and 4.
    ASSERT_EQ(fakes.tones->played.size(), 5u);
    EXPECT_EQ(fakes.tones->played[3].size(), 1323u); // 60 ms start tone
    EXPECT_EQ(fakes.tones->played[4].size(), 220u);  // 10 ms end tone
}

TEST_F(UserInterfaceFixture, SoundOffPlaysNothingAndBeepsNeedSound)
{
    // Sound off and beep on: the beep option has no effect without sound, and no waits are taken
    // either.
    CRefPtr<IUserInterface> quiet = Make(true, false, true);
    quiet->ReportErrorLevel(2);
    quiet->Signal(0);
    quiet->Signal(2);
    quiet->ShowProgress(0, 1, 1, 2);
    EXPECT_TRUE(fakes.tones->played.empty());
    EXPECT_TRUE(fakes.clock->waits.empty());

    // Sound on without the beep option: tones, but no progress clicks.
    CRefPtr<IUserInterface> noClicks = Make(true, true, false);
    noClicks->ShowProgress(0, 1, 1, 2);
    EXPECT_TRUE(fakes.tones->played.empty());
    noClicks->Signal(2);
    // Only the end signal plays; the progress call before it added no click.
    EXPECT_EQ(fakes.tones->played.size(), 1u);
}

TEST(UserInterfaceSingleton, OptionsFromTheCommandLine)
{
    CFakePlatform fakes;
    const OptionDescriptor table[] = {
        {"silence", 's', 1, "", ""},
        {"nolight", ' ', 0, "", ""},
        {"beep", ' ', 0, "", ""},
    };
    char program[] = "romvise";
    char silence[] = "-s0";
    char* argv[] = {program, silence};
    // Passes the table size and argc 2. The interface that GetUserInterface returns takes its
    // options from this command line, and -s0 gives the silence option the value 0.
    ICommandLine::Create(static_cast<int>(std::size(table)), table, 2, argv);

    IUserInterface* ui = GetUserInterface();
    // A second call returns the same instance.
    EXPECT_EQ(GetUserInterface(), ui);
    // Any value of silence turns the sound off.
    ui->ReportErrorLevel(1);
    ui->Signal(0);
    // Neither the error beeps nor the start tone play.
    EXPECT_TRUE(fakes.tones->played.empty());
}

namespace
{
// The operating-system layer over the fakes, with keyboard lights that can be
// read and that record every setting.
class CLightsPlatform : public CCrossPlatformImpl
{
public:
    using CCrossPlatformImpl::CCrossPlatformImpl;
    void SetKeyboardLights(uint8_t light0, uint8_t light1, uint8_t light2) override
    {
        // Each call appends one setting, so a test can check the exact sequence of patterns in
        // order.
        settings.push_back({light0, light1, light2});
    }
    bool GetKeyboardLight(int32_t index) override
    {
        ++reads;
        // Each read is counted. at() throws if the index is outside 0 to 2.
        return lights.at(static_cast<size_t>(index));
    }

    std::array<bool, 3> lights{};
    int reads = 0;
    std::vector<std::array<uint8_t, 3>> settings;
};
} // namespace

TEST(UserInterfaceLights, ProgressCyclesThePatternAndRestoreSetsTheSavedLights)
{
    using Lights = std::vector<std::array<uint8_t, 3>>;
    CFakePlatform fakes;
    CRefPtr<CLightsPlatform> platform(new CLightsPlatform(fakes.Services()));
    platform->lights = {true, false, true};
    std::ostringstream out;
    std::ostringstream err;
    CConsole console(out, err, platform.get());
    CRefPtr<IUserInterface> ui(
        new CUserInterfaceCmdLineImpl(platform.get(), true, false, false, console));
    EXPECT_EQ(platform->reads, 3);

    for (int position = 0; position < 5; ++position)
    {
        ui->ShowProgress(position, 50, 50, 1);
    }
    // Each of the five calls sets the lights, even though with a total of 50 only position 0 draws
    // a dot.
    EXPECT_EQ(platform->settings, (Lights{{0, 1, 0}, {1, 0, 0}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}}));

    // The start signal saves the lights as they are now; restore puts them back.
    platform->lights = {false, true, true};
    ui->Signal(0);
    // Signal(0) reads the three lights again to save them, which takes reads from 3 to 6.
    EXPECT_EQ(platform->reads, 6);
    platform->settings.clear();
    ui->Signal(1);
    // Restore writes back the lights saved at the start signal, {false, true, true}, rather than
    // the ones read at construction.
    EXPECT_EQ(platform->settings, (Lights{{0, 1, 1}}));

    // With the lights off they are read but never set.
    platform->settings.clear();
    CRefPtr<IUserInterface> dark(
        new CUserInterfaceCmdLineImpl(platform.get(), false, false, false, console));
    // Even with lights off, construction reads all three lights, which takes reads from 6 to 9.
    EXPECT_EQ(platform->reads, 9);
    dark->ShowProgress(0, 50, 50, 1);
    dark->ShowProgress(0, 50, 50, 2);
    dark->Signal(1);
    EXPECT_TRUE(platform->settings.empty());
}
