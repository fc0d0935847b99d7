// The EEPROM stress test on the simulated machine: a passing run writes the
// firmware back and deletes its backup, a restore that cannot be proven keeps
// the backup, an earlier backup file is never overwritten, and the refused
// questionnaires write nothing.

#include "FirmwareImages.h"
#include "FlasherMachine.h"
#include "core/CrossPlatform.h"
#include "core/Log.h"
#include "core/Singleton.h"
#include "testkit/CapturedOutput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

namespace
{
// What the run wrote on standard error after its progress marks (dots and the
// line ends between them), which share that stream.
std::string AfterProgress(const std::string& errors)
{
    // find_first_not_of gives npos when the text holds only dots and line ends, or is empty.
    // Taking the minimum with the size turns that into an empty result instead of an out_of_range
    // throw. Example: "..\n.ERROR: x\n" gives "ERROR: x\n", and any dots after the first other
    // character are kept.
    return errors.substr(std::min(errors.find_first_not_of(".\n"), errors.size()));
}

// Reads the whole file as raw bytes, and binary mode keeps line ends as written. A file that
// cannot be opened reads as an empty string, so a missing outcome table fails the comparison
// instead of throwing.
std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The outcome rows with each measured time (a number between ", " and ",")
// written as "T".
std::string WithoutTimes(const std::string& rows)
{
    // Each position starts a scan for a run of digits. The run is replaced only when it is a whole
    // field: preceded by ", " and followed directly by a comma. Example: "N = 1, 0001F000h,
    // 00001000h, 45, 12, PASS" becomes "..., T, T, PASS". The 1 after "= " stays, and so do the
    // hex fields, whose digits are followed by a letter.
    std::string out;
    for (size_t i = 0; i < rows.size(); ++i)
    {
        size_t end = i;
        while (end < rows.size() && std::isdigit(static_cast<unsigned char>(rows[end])))
        {
            ++end;
        }
        // An empty run is not a field, and i >= 2 keeps the look-back inside the string. A blank
        // time field such as ", ," or ",  ," is therefore copied as written.
        if (end > i && i >= 2 && rows.compare(i - 2, 2, ", ") == 0 && end < rows.size() &&
            rows[end] == ',')
        {
            out += 'T';
            // Moves to the last digit so that the loop's increment lands on the closing comma,
            // which the next pass copies.
            i = end - 1;
            continue;
        }
        out += rows[i];
    }
    return out;
}

// The answers are queued as console lines, and the questionnaire takes them in order: the test
// type, a sector (or a count for type 3, none for type 5), the iteration count, the erase-time
// limit in ms, then the confirmation. The folder setting keeps the backup and outcome files in the
// rig's folder.
int32_t RunStress(CFlasherMachine& rig, std::vector<std::string> answers)
{
    rig.console->lines.assign(answers.begin(), answers.end());
    rig.flasher->SetStressTestFolder(rig.folder.Path());
    return rig.flasher->StressTest(rig.ui, rig.bus, rig.Adapter(0), nullptr, nullptr, rig.database,
                                   &rig.log);
}
} // namespace

TEST(FlasherStressTest, APassingRunRestoresTheFirmwareAndKeepsAnEarlierBackup)
{
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    const std::vector<uint8_t> before = rig.ChipBytes(0);
    const std::filesystem::path earlier = rig.folder.Path() / "Stress-Testing-Backup.rom";
    rig.folder.WriteText("Stress-Testing-Backup.rom", "an earlier run's firmware");

    // Sector 31 times 0x1000 bytes is offset 0x1F000, the start shown in the summary and in each
    // row. The range 0x1000 is that one sector, tested twice.
    EXPECT_EQ(RunStress(rig, {"2", "31", "2", "30000", "y"}), 0);
    EXPECT_EQ(rig.ChipBytes(0), before);
    EXPECT_EQ(ReadText(earlier), "an earlier run's firmware");
    EXPECT_FALSE(std::filesystem::exists(rig.folder.Path() / "Stress-Testing-Backup-1.rom"));
    const std::string rows = ReadText(rig.folder.Path() / "Stress-Testing-Outcome.csv");
    EXPECT_EQ(WithoutTimes(rows),
              "Iteration, Start Offset (0x), Data Range (0x), Erase Time (s), Write Time (s), "
              "Pass/Fail\n"
              "N = 1, 0001F000h, 00001000h, T, T, PASS\n"
              "N = 2, 0001F000h, 00001000h, T, T, PASS\n");
    const std::string shown = rig.Shown();
    EXPECT_NE(shown.find("Q: Which sector do you want to start to test (0-127 in decimal) ?"),
              std::string::npos);
    EXPECT_NE(shown.find("  - Offset Start in bytes : 0x1F000\n"), std::string::npos);
    EXPECT_NE(shown.find("STRESS-TESTING PASS"), std::string::npos);
}

TEST(FlasherStressTest, TheConfirmationEndsTheSummaryAndEachAnswerIsLogged)
{
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    std::ostringstream questions;
    // Catches every log tier while the sink lives. The logged prompt has no trailing spaces,
    // unlike the one shown on the console.
    CScopedLogSink questionSink(GetLog(), &questions, LogTier::Lowest, LogTier::Highest);

    EXPECT_EQ(RunStress(rig, {"2", "31", "1", "30000", "y"}), 0);
    const std::string shown = rig.Shown();
    // The Start Time line ends the summary, so the confirmation prompt must begin on the very next
    // line.
    const size_t summaryEnd = shown.find("  - Start Time            : ");
    ASSERT_NE(summaryEnd, std::string::npos);
    const size_t prompt = shown.find('\n', summaryEnd) + 1;
    const std::string confirm = "Type \"y\" to confirm and continue:  ";
    EXPECT_EQ(shown.substr(prompt, confirm.size()), confirm);
    EXPECT_EQ(questions.str(),
              "Question: Q: What is the stress-test type?\nAnswer: \"2\"\n"
              "Question: Q: Which sector do you want to start to test (0-127 in decimal) ?\n"
              "Answer: \"31\"\n"
              "Question: Q: How many test iterations do you want (Max = 100000 times)?\n"
              "Answer: \"1\"\n"
              "Question: Q: What is the maximum erase time for a single sector (Max = 30000 "
              "ms)?\nAnswer: \"30000\"\n"
              "Question: Type \"y\" to confirm and continue:\nAnswer: \"y\"\n");
}

TEST(FlasherStressTest, ARestoreThatCannotBeProvenKeepsTheBackup)
{
    // Bit 7 of a zero byte of the firmware stays set once the chip is erased:
    // the erase-only run passes, the firmware written back does not.
    std::vector<uint8_t> firmware = MakeFirmware();
    CFlasherMachine rig({{0x0800, 8, firmware}});
    // 0x8000 holds a zero of the firmware, so writing it back needs bit 7 clear there. In each
    // stuck-bit setting here, the pair names the bit and the value it is held at.
    const uint32_t at = 0x8000;
    ASSERT_EQ(rig.ChipBytes(0)[at] & 0x80, 0);
    rig.Chip(0).Faults().stuckBits[at] = {0x80, 0x80};
    const std::vector<uint8_t> before = rig.ChipBytes(0);

    // Type 5 asks no sector. It erases the whole part, offset 0 with range 0x80000 (128 sectors of
    // 0x1000), and leaves the write-time column empty. The row passes, but the restore cannot be
    // proven, so the status is 12.
    EXPECT_EQ(RunStress(rig, {"5", "1", "30000", "y"}), 12);
    const std::filesystem::path backup = rig.folder.Path() / "Stress-Testing-Backup.rom";
    ASSERT_TRUE(std::filesystem::exists(backup));
    const std::string saved = ReadText(backup);
    EXPECT_EQ(std::vector<uint8_t>(saved.begin(), saved.end()), before);
    EXPECT_NE(rig.Shown().find("Restoring original ROM image now."), std::string::npos);
    EXPECT_EQ(rig.Shown().find("STRESS-TESTING PASS"), std::string::npos);
    EXPECT_NE(
        rig.Logged().find("ERROR: Restoring the original ROM image failed; the backup stays in"),
        std::string::npos);
    EXPECT_NE(WithoutTimes(ReadText(rig.folder.Path() / "Stress-Testing-Outcome.csv"))
                  .find("N = 1, 00000000h, 00080000h, T, , PASS\n"),
              std::string::npos);
}

TEST(FlasherStressTest, RefusedQuestionnairesWriteNothing)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> answers;
        const char* error;
        const char* retry;
    };
    // The first case is refused at the type question after three answers that are out of range or
    // not numbers. The second case passes every question and is refused at the confirmation, where
    // only a lowercase y goes on.
    const Case cases[] = {
        {"three invalid answers",
         {"0", "6", "x"},
         "ERROR: User aborted due to invalid inputs.\n",
         "That's not a number between 1 and 5, type it again.\n"},
        // The part has 128 sectors: 127 is the last one, 128 is asked again.
        {"a confirmation other than y",
         {"2", "128", "127", "1", "30", "Y"},
         "ERROR:  User aborted\n",
         "That's not a number between 0 and 127, type it again.\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
        const std::vector<uint8_t> before = rig.ChipBytes(0);
        testkit::CCapturedOutput errors(rig.uiConsole.Err());
        // Both refusals return 13 and issue no erase. The backup file is expected all the same,
        // even when the very first question is refused.
        EXPECT_EQ(RunStress(rig, c.answers), 13);
        EXPECT_EQ(AfterProgress(errors.Text()), c.error);
        EXPECT_NE(rig.Shown().find(c.retry), std::string::npos);
        EXPECT_EQ(rig.ChipBytes(0), before);
        EXPECT_TRUE(rig.Chip(0).Erases().empty());
        EXPECT_TRUE(std::filesystem::exists(rig.folder.Path() / "Stress-Testing-Backup.rom"));
    }
}

TEST(FlasherStressTest, AnEraseSlowerThanTheLimitFailsTheIterationOnTheMachineClock)
{
    // The simulated chip takes 45 ms of machine time for a 4 KiB sector.
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    // The 30 ms limit is below the chip's 45 ms erase. The first of three iterations therefore
    // fails with status 11 and ends the test, and its row leaves both time fields blank.
    EXPECT_EQ(RunStress(rig, {"2", "31", "3", "30", "y"}), 11);
    EXPECT_EQ(rig.Chip(0).Erases().size(), 1u) << "the first iteration ends the test";
    EXPECT_TRUE(std::filesystem::exists(rig.folder.Path() / "Stress-Testing-Backup.rom"));
    const std::string rows = ReadText(rig.folder.Path() / "Stress-Testing-Outcome.csv");
    EXPECT_EQ(rows.substr(rows.find('\n') + 1), "N = 1, 0001F000h, 00001000h,  , , FAIL\n");
}

TEST(FlasherStressTest, TheOutcomeTableIsNeverWrittenThroughALink)
{
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    rig.folder.WriteText("elsewhere.txt", "another file");
    // The outcome table's name is made a symbolic link before the run. Creating it can need extra
    // rights on some systems, and create_symlink throws if that fails.
    std::filesystem::create_symlink(rig.folder.Path() / "elsewhere.txt",
                                    rig.folder.Path() / "Stress-Testing-Outcome.csv");
    EXPECT_EQ(RunStress(rig, {"2", "31", "2", "30000", "y"}), 0);
    EXPECT_EQ(ReadText(rig.folder.Path() / "elsewhere.txt"), "another file");
}

TEST(FlasherStressTest, AFailureAfterTheDriverIsDisabledGivesTheDisplayBack)
{
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    ICrossPlatform* os = GetCrossPlatform();
    os->SetDisplayDriverHook(CreateDisplayDriverHook(rig.flasher.get()));
    rig.console->keys = {'y'};
    // The folder does not exist, so the run throws when it writes there, and the display driver
    // must not stay disabled afterwards. The queued key y is there for any key prompt.
    rig.flasher->SetStressTestFolder(rig.folder.Path() / "missing" / "folder");
    EXPECT_ANY_THROW(rig.flasher->StressTest(rig.ui, rig.bus, rig.Adapter(0), nullptr, nullptr,
                                             rig.database, &rig.log));
    EXPECT_FALSE(os->IsDisplayDriverDisabled());
}

TEST(FlasherStressTest, AnEraseOnlyRunFindsAByteThatDoesNotErase)
{
    // Bit 7 of a byte past the firmware's chain stays clear: the erased part
    // must read back as 0xFF everywhere, chain or no chain.
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    // 0x40000 lies past the firmware. Holding bit 7 clear there makes the erased byte read 0x7F
    // instead of 0xFF, which fails the erase-only check with status 12.
    rig.Chip(0).Faults().stuckBits[0x40000] = {0x80, 0x00};
    testkit::CCapturedOutput errors(rig.uiConsole.Err());
    EXPECT_EQ(RunStress(rig, {"5", "1", "30000", "y"}), 12);
    EXPECT_EQ(AfterProgress(errors.Text()),
              "Mismatch at offset 0x00040000 - Expected value: 0xFF - Read back: 0x7F");
    EXPECT_EQ(
        WithoutTimes(ReadText(rig.folder.Path() / "Stress-Testing-Outcome.csv"))
            .substr(std::string("Iteration, Start Offset (0x), Data Range (0x), Erase Time (s), "
                                "Write Time (s), Pass/Fail\n")
                        .size()),
        "N = 1, 00000000h, 00080000h, T, , FAIL\n");
    EXPECT_TRUE(std::filesystem::exists(rig.folder.Path() / "Stress-Testing-Backup.rom"));
    EXPECT_EQ(rig.Shown().find("STRESS-TESTING PASS"), std::string::npos);
}

TEST(FlasherStressTest, AFailingEraseOrProgramEndsTheRowAndKeepsTheBackup)
{
    struct Case
    {
        const char* name;
        std::function<void(CSimSpiFlash&)> fault;
        const char* row;
        const char* error;
    };
    // An erase that never completes leaves both time fields blank. A failed program comes after a
    // timed erase, so only the write-time field is blank. Both return 13.
    const Case cases[] = {
        {"the erase never completes", [](CSimSpiFlash& chip) { chip.Faults().neverReady = true; },
         "N = 1, 0001F000h, 00001000h,  , , FAIL\n",
         "ERROR: EEPROM erase failed atCFlasherImpl::StressTest\n"},
        // The test writes 0x00 to the first byte of the sector; bit 0 stays set.
        {"a programmed byte reads back otherwise",
         [](CSimSpiFlash& chip) {
             chip.Faults().stuckBits[0x1F000] = {0x01, 0x01};
         },
         "N = 1, 0001F000h, 00001000h, T,  , FAIL\n",
         "ERROR: EEPROM programming failed atCFlasherImpl::StressTest\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
        c.fault(rig.Chip(0));
        testkit::CCapturedOutput errors(rig.uiConsole.Err());
        EXPECT_EQ(RunStress(rig, {"2", "31", "1", "30000", "y"}), 13);
        EXPECT_EQ(AfterProgress(errors.Text()), c.error);
        const std::string rows = ReadText(rig.folder.Path() / "Stress-Testing-Outcome.csv");
        EXPECT_EQ(WithoutTimes(rows.substr(rows.find('\n') + 1)), c.row);
        EXPECT_NE(rig.Logged().find(c.error), std::string::npos);
        EXPECT_TRUE(std::filesystem::exists(rig.folder.Path() / "Stress-Testing-Backup.rom"));
    }
}

TEST(FlasherStressTest, AnEraseTakingExactlyTheLimitPasses)
{
    // The machine's clock makes every run take the same time: measure the
    // sector erase once, then set the limit to it and to a millisecond less.
    auto eraseMs = [](const std::string& rows)
    {
        const std::string row = rows.substr(rows.find('\n') + 1);
        // Skips the 11 characters of "00001000h, " to reach the erase-time field, and stoi reads
        // up to the next comma. That number is given back unchanged as the limit answer.
        const size_t start = row.find("00001000h, ") + 11;
        return std::stoi(row.substr(start, row.find(',', start) - start));
    };
    int measured = 0;
    {
        CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
        ASSERT_EQ(RunStress(rig, {"2", "31", "1", "30000", "y"}), 0);
        measured = eraseMs(ReadText(rig.folder.Path() / "Stress-Testing-Outcome.csv"));
        // Above 1 so that measured - 1 is still a limit of at least 1.
        ASSERT_GT(measured, 1);
    }
    {
        CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
        // A limit equal to the measured time passes and one less returns 11, so only an erase that
        // takes longer than the limit fails.
        EXPECT_EQ(RunStress(rig, {"2", "31", "1", std::to_string(measured), "y"}), 0);
    }
    {
        CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
        testkit::CCapturedOutput errors(rig.uiConsole.Err());
        EXPECT_EQ(RunStress(rig, {"2", "31", "1", std::to_string(measured - 1), "y"}), 11);
        EXPECT_EQ(AfterProgress(errors.Text()),
                  "ERROR: Erase time took longer than expected.1CFlasherImpl::StressTest\n");
    }
}

TEST(FlasherStressTest, ARandomBlockIsCutAtTheEndOfThePart)
{
    // All 128 sectors asked for from a random start: the block keeps only the
    // sectors from the start to the end of the part. The answer "n" ends the
    // test after the summary, before anything is written.
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    // The n stops the run after the summary, with status 13 and no erase, so the 30 ms limit is
    // never tried.
    EXPECT_EQ(RunStress(rig, {"3", "128", "1", "30", "n"}), 13);
    const std::string shown = rig.Shown();
    auto field = [&](const std::string& label)
    {
        // Reads the decimal number after a summary label. A missing label fails the expectation
        // and gives 0, so the later checks still run.
        const size_t at = shown.find(label);
        EXPECT_NE(at, std::string::npos) << label;
        return at == std::string::npos ? 0u : std::stoul(shown.substr(at + label.size()));
    };
    const unsigned long start = field("  - Sector Offset Start   : ");
    const unsigned long count = field("  - Sector count(s)       : ");
    // Example: a random start of 100 leaves a count of 28, so the length shown is 28 × 4096 =
    // 0x1C000 bytes.
    EXPECT_EQ(start + count, 128u);
    char length[64];
    std::snprintf(length, sizeof length, "  - Length in bytes       : 0x%04lX\n", count * 4096);
    EXPECT_NE(shown.find(length), std::string::npos) << shown;
    char expected[96];
    std::snprintf(expected, sizeof expected,
                  "Enforce boundary alignment: Sector Count = %02lu, Length in bytes = %lu\n",
                  count, count * 4096);
    // The alignment line appears, on the console and in the log, only when the start is not 0,
    // that is only when the 128 sectors asked for were cut.
    EXPECT_EQ(shown.find(expected) != std::string::npos, start != 0) << shown;
    EXPECT_EQ(rig.Logged().find(expected) != std::string::npos, start != 0);
    EXPECT_TRUE(rig.Chip(0).Erases().empty());
}
