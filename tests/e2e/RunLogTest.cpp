// The programs' logs (romuvise -L, romvise --log) as a process writes them: every ERROR, WARNING and NOTE
// line the console shows, and every line that says what the run did, is in
// the log once, so that a failed run's log holds why it failed.

#include "ProgramRun.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace
{
// The lines of the text.
std::vector<std::string> LinesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
    {
        lines.push_back(line);
    }
    return lines;
}

bool StartsWith(const std::string& line, const std::string& start)
{
    return line.compare(0, start.size(), start) == 0;
}

// A line that marks the run: a message, or what the run did.
bool MarksTheRun(const std::string& line)
{
    static const std::vector<std::string> kStarts = {
        "ERROR", "I/O ERROR", "PROGRAMMING ERROR", "WARNING", "NOTE",
        "Update successful.", "Saving of image completed.", "No more matches found.",
        "No display adapters were found", "Board is already updated",
        "Firmware image has been updated from version"};
    for (const std::string& start : kStarts)
    {
        if (StartsWith(line, start))
        {
            return true;
        }
    }
    return false;
}

// Expects each line the run showed that marks it in the log exactly as
// often as the console showed it.
void ExpectLoggedOnce(const ProgramResult& run, const std::string& log)
{
    const std::vector<std::string> logLines = LinesOf(log);
    std::vector<std::string> shown;
    for (const std::string& text : {run.out, run.err})
    {
        for (const std::string& line : LinesOf(text))
        {
            if (MarksTheRun(line))
            {
                shown.push_back(line);
            }
        }
    }
    for (const std::string& line : shown)
    {
        const auto count = [&line](const std::vector<std::string>& lines)
        { return std::count(lines.begin(), lines.end(), line); };
        EXPECT_EQ(count(logLines), count(shown)) << "shown: " << line << "\nlog:\n" << log;
    }
}

struct LogCase
{
    const char* name;
    // Makes the machine and stamps the package in the folder, and may run
    // programs before the logged run.
    std::function<void(CProgramFolder&)> prepare;
    std::string arguments;
    std::string keys;
    int exitCode;
    // Lines the console and the log must show (a failed run's reason).
    std::vector<std::string> expected;
    // The engineering program, with --log, in place of romuvise with -L.
    bool engineering = false;
};
} // namespace

TEST(RunLog, EveryLineThatMarksTheRunIsLoggedOnce)
{
    const auto stamped = [](const FirmwareSpec& chip, const FirmwareSpec& package,
                            const std::string& flags = "0")
    {
        return [=](CProgramFolder& folder)
        {
            folder.MakeMachine({MakeFirmware(chip)});
            ASSERT_EQ(folder.Stamp(MakeFirmware(package), "--flags " + flags).exitCode, 0);
        };
    };
    // An update stopped by a power loss at its first erase, with the power
    // back on or not: the next run meets its record.
    const auto stoppedUpdate = [](bool powerBackOn)
    {
        return [=](CProgramFolder& folder)
        {
            folder.MakeMachine({MakeFirmware(kOld)}, "--stop-after-erases 1");
            ASSERT_EQ(folder.Stamp(MakeFirmware(kNewer)).exitCode, 0);
            ASSERT_EQ(folder.Updater("", "y").exitCode, kStoppedExitCode);
            if (powerBackOn)
            {
                PowerBackOn(folder);
            }
        };
    };
    const std::vector<LogCase> cases = {
        {"an update", stamped(kOld, kNewer), "", "y", 0,
         {"Update successful.", "No more matches found."}},
        {"an adapter already updated", stamped(kNewer, kNewer, "0x80"), "", "", 1,
         {"Board is already updated with firmware version 86.04.1C.00.02."}},
        {"no adapter the package fits", stamped(kOld, {.deviceId = 0x0610}), "", "", 1,
         {"No display adapters were found that are compatible with this update."}},
        {"a chip that refuses the write",
         [&](CProgramFolder& folder)
         {
             stamped(kOld, kNewer)(folder);
             ASSERT_EQ(folder.Romvise("--protecton --nopowerchk", "y").exitCode, 0);
         },
         "", "y", 2, {}},
        {"too little power", [&](CProgramFolder& folder)
         {
             folder.MakeMachine({MakeFirmware(kOld)}, "--battery 20");
             ASSERT_EQ(folder.Stamp(MakeFirmware(kNewer)).exitCode, 0);
         },
         "", "y", 2,
         {"ERROR: EEPROM updating prevented due to no AC power detected and battery level below "
          "35%"}},
        {"an update finishing a stopped one",
         stoppedUpdate(true),
         "", "y", 0, {"Update successful."}},
        {"a backup after a stopped update",
         stoppedUpdate(false),
         "-b", "", 0,
         {"NOTE: The last update of this display adapter did not finish; the backup saves the "
          "firmware it held before.",
          "Saving of image completed."}},
        {"a restore without a backup file", stamped(kOld, kNewer), "-r", "y", 3, {}},
        {"an update that keeps another board's record for its board",
         [](CProgramFolder& folder)
         {
             // The stopped board's 0x85 block clears bits this card's keeps
             // set: no stop of its record leaves this card's chip.
             const auto board = [](uint8_t last)
             {
                 return MakeFirmware(
                     {.length = 0x1000,
                      .boardBlock = {0xB0, 0xA4, 0xD0, 0xA7, 0xA0, last, last, last}});
             };
             folder.MakeMachine({board(0x77)}, "--stop-after-programs 2");
             ASSERT_EQ(folder.Stamp(MakeFirmware({.version = 0x86041C00, .length = 0x1000}))
                           .exitCode,
                       0);
             ASSERT_EQ(folder.Updater("", "y").exitCode, kStoppedExitCode);
             const std::vector<uint8_t> record = folder.ReadFile(kRecordName);
             folder.MakeMachine({board(0x11)});
             folder.WriteFile(kRecordName, record);
         },
         "", "y", 0,
         {"NOTE: This slot's update record is not this card's: it belongs to another board (the "
          "EEPROM's 0x85 block differs). The update keeps that record for the board whose update "
          "did not finish in the slot at 0:1:0.0 (firmware 86.04.1B.00.02), and finishes it when "
          "that board's card is in a slot again; this card is written as a card without a "
          "record.",
          "Update successful."}},
        {"a command that only reads, over a stopped update",
         stoppedUpdate(true),
         "--version", "", 0, {}, true},
        {"a firmware file made for another adapter",
         [](CProgramFolder& folder)
         {
             folder.MakeMachine({MakeFirmware(kOld)});
             folder.WriteFile("other.rom", MakeFirmware({.deviceId = 0x0610}));
         },
         "other.rom --auto", "", 2, {"ERROR: GPU mismatch"}, true},
        {"an EEPROM test's warnings", stamped(kOld, kNewer), "--readtest=1,0,256", "YES\n", 0,
         {"WARNING: This test can make the GPU board unusable to the point where it cannot"},
         true},
    };
    for (const LogCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        c.prepare(folder);
        const ProgramResult run =
            c.engineering ? folder.Romvise("--log=run.log " + c.arguments, c.keys)
                          : folder.Updater("-L run.log " + c.arguments, c.keys);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        const std::string log = [&]
        {
            const std::vector<uint8_t> bytes = folder.ReadFile("run.log");
            return std::string(bytes.begin(), bytes.end());
        }();
        for (const std::string& line : c.expected)
        {
            EXPECT_TRUE(Contains(run.out + run.err, line + "\n")) << line << "\n" << run.out << run.err;
        }
        if (c.exitCode != 0 && c.exitCode != 1)
        {
            EXPECT_TRUE(Contains(run.err, "ERROR")) << "a failed run says why: " << run.err;
        }
        ExpectLoggedOnce(run, log);
    }
}
