// The EEPROM stress test: chosen sectors erased, programmed and verified many
// times, each sector erase timed against a limit and each iteration written
// as a row of a CSV file. The adapter's firmware is saved to a backup file
// first and written back at the end of a passing run; the backup file goes
// only once the written-back firmware has been read back and found equal.

#include "core/Console.h"
#include "core/CrossPlatform.h"
#include "core/Exceptions.h"
#include "core/TextHelpers.h"
#include "core/platform/PlatformServices.h"
#include "flasher/DisplayDriverGuard.h"
#include "flasher/FlasherImpl.h"
#include "flasher/StressTestStatus.h"
#include "image/OffsetModeScope.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace
{
// Outcome table written under the stress-test folder; each run starts the file again with a fresh
// header row.
const char* const kOutcomeFile = "Stress-Testing-Outcome.csv";
// Only the file name's stem: FreshBackupPath adds ".rom", or "-1.rom", "-2.rom" and so on when an
// earlier file already has the name.
const char* const kBackupStem = "Stress-Testing-Backup";
const char* const kOperation = "CFlasherImpl::StressTest";
// Upper limits for the two last questions: the answers accepted are 1 to 100000 iterations and 1
// to 30000 ms of erase time.
constexpr uint32_t kMaxLoops = 100000;
constexpr uint32_t kMaxEraseTimeMs = 30000;
// Counts the retries after the first answer, so a question takes three invalid answers before the
// run is aborted.
constexpr int kInvalidAnswersAllowed = 2;

struct TestTypeText
{
    const char* menu;
    const char* summary;
};
// The order must match the test-type numbers: ChooseSectors switches on the number typed, and
// StressSummary indexes this table with testType - 1.
const TestTypeText kTestTypes[] = {
    {"(1) Single sector with randomly selected", "Single Sector with Randomly selected"},
    {"(2) Single sector with user specified", "Single Sector with User specified"},
    {"(3) Block of N sectors with randomly selected ", "Block of N sectors with Randomly selected "},
    {"(4) Block of N sectors with User specified", "Block of N sectors with User specified "},
    {"(5) Iterate to erase sector", "Iterate to erase sector "},
};

std::string Decimal(uint64_t value, int width)
{
    char text[32];
    // Pads with zeros to the given width but never cuts a longer number: Decimal(7, 2) gives "07",
    // and Decimal(123, 2) gives "123".
    std::snprintf(text, sizeof text, "%0*llu", width, static_cast<unsigned long long>(value));
    return text;
}

// Milliseconds on the monotonic clock: a change of the wall clock during a
// run must not pass or fail an erase.
uint64_t NowMs()
{
    // Whole milliseconds, truncated: 1999 microseconds count as 1 ms.
    return GetClock().NowMicroseconds() / 1000;
}

std::string CurrentTimeText()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    // The text ends in a newline, and StressSummary relies on it to end its last line, "Start
    // Time".
    std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y\n", &local);
    return text;
}

// Gives a value from 0 to n - 1. For n = 16 that is a sector from 0 to 15; an n of zero gives 0,
// so there is never a modulo by zero.
uint32_t RandomBelow(uint32_t n)
{
    std::mt19937 generator(static_cast<uint32_t>(std::time(nullptr)));
    return n == 0 ? 0 : static_cast<uint32_t>(generator() % n);
}

void Question(IUserInterface& ui, const std::string& text)
{
    // The leading newline sets the question apart from earlier output. ReadNumberInRange is given
    // the same text to show when it reads the answer.
    ui.ShowMessage(MessageKind::Line, "\n" + text);
}

// The answer to the question just shown, typed on the console: 1 to max, or
// 0 to max - 1 when zero-based.
uint32_t ReadNumberInRange(IUserInterface& ui, CConsole& console, std::string_view question,
                           uint32_t max, bool zeroBased)
{
    // For max = 16, a zero-based question takes 0 to 15, and a one-based one takes 1 to 16.
    const uint32_t lowest = zeroBased ? 0 : 1;
    const uint32_t highest = zeroBased ? max - 1 : max;
    for (int failures = 0;; ++failures)
    {
        // No line at all (an empty optional) counts as an invalid answer, as does text that does
        // not start with a number in range.
        if (const std::optional<std::string> line = console.ReadAnswerLine(question))
        {
            std::istringstream text(*line);
            long long number = 0;
            // The range check is done on the long long before the narrowing cast, so a negative or
            // oversized answer is refused rather than wrapped.
            if (text >> number && number >= lowest && number <= highest)
            {
                return static_cast<uint32_t>(number);
            }
        }
        // Checked before the retry message, so the third bad answer throws without asking again.
        if (failures == kInvalidAnswersAllowed)
        {
            throw user_abort_error("User aborted due to invalid inputs.");
        }
        ui.ShowMessage(MessageKind::Line, "That's not a number between " + std::to_string(lowest) + " and " +
                              std::to_string(highest) + ", type it again.");
    }
}

uint32_t AskNumberInRange(IUserInterface& ui, CConsole& console, const std::string& question,
                          uint32_t max, bool zeroBased)
{
    Question(ui, question);
    return ReadNumberInRange(ui, console, question, max, zeroBased);
}

// A backup name that no earlier file has: an earlier run's backup may be the
// only copy of an adapter's firmware.
std::filesystem::path FreshBackupPath(const std::filesystem::path& folder)
{
    std::filesystem::path path = folder / (std::string(kBackupStem) + ".rom");
    // Existing files are never overwritten: the name gets the first free number, so earlier
    // backups are all kept.
    for (int n = 1; std::filesystem::exists(path); ++n)
    {
        path = folder / (std::string(kBackupStem) + "-" + std::to_string(n) + ".rom");
    }
    return path;
}

// Asks for the test type and, as the type asks, the sectors to test.
void ChooseSectors(IUserInterface& ui, CConsole& console, StressTestParams& p, uint32_t sectors)
{
    const std::string typeQuestion = "Q: What is the stress-test type?";
    Question(ui, typeQuestion);
    for (const TestTypeText& type : kTestTypes)
    {
        ui.ShowMessage(MessageKind::Line, type.menu);
    }
    // Typing 5, the last menu entry, reaches the default case below.
    p.testType = static_cast<int32_t>(ReadNumberInRange(ui, console, typeQuestion, 5, false));
    switch (p.testType)
    {
    case 1:
        p.sectorCount = 1;
        // The start is drawn at random from all sectors.
        p.startSector = RandomBelow(sectors);
        break;
    case 2:
        p.sectorCount = 1;
        p.startSector = AskNumberInRange(ui, console,
                                         "Q: Which sector do you want to start to test (0-" +
                                             Decimal(sectors - 1, 2) + " in decimal) ?",
                                         sectors, true);
        break;
    case 3:
        // The count is asked first and the start drawn afterwards, so start plus count can pass
        // the last sector. GetStressTestParams trims this case for test type 3.
        p.sectorCount = AskNumberInRange(ui, console,
                                         "Q: How many sectors do you want to test (1-" +
                                             Decimal(sectors, 2) + " in decimal)?",
                                         sectors, false);
        p.startSector = RandomBelow(sectors);
        break;
    case 4:
        p.startSector =
            AskNumberInRange(ui, console,
                             "Q: Which sector do you want to test and where to start (0-" +
                                 Decimal(sectors - 1, 2) + " in decimal)?",
                             sectors, true);
        // The count is bounded by the sectors left after the chosen start. With 16 sectors and a
        // start of 12, it takes 1 to 4, so the block never passes the end of the part.
        p.sectorCount = AskNumberInRange(ui, console,
                                         "Q: How many sectors do you want to test (1-" +
                                             Decimal(sectors - p.startSector, 2) + " in decimal) ?",
                                         sectors - p.startSector, false);
        break;
    default:
        // Type 5 covers the whole part, sector 0 up to the last.
        p.startSector = 0;
        p.sectorCount = sectors;
        break;
    }
}

// The settings of the test, as shown and logged before it starts.
std::string StressSummary(const StressTestParams& p)
{
    // Types 1 and 3 take their start at random, so the summary marks it as randomly selected.
    const bool random = p.testType == 1 || p.testType == 3;
    std::ostringstream summary;
    summary << "* Stress-testing information:\n"
            << "  - Test Type             : " << kTestTypes[p.testType - 1].summary << "\n"
            << "  - Sector count(s)       : " << Decimal(p.sectorCount, 2) << "\n"
            << "  - Sector Offset Start   : " << Decimal(p.startSector, 2)
            << (random ? " (Randomly selected)" : "") << "\n"
            << "  - Offset Start in bytes : 0x" << ToHex64(p.startOffset, 4) << "\n"
            << "  - Length in bytes       : 0x" << ToHex64(p.testLength, 4) << "\n"
            << "  - Loop Times            : " << Decimal(static_cast<uint64_t>(p.loopCount), 2)
            << "\n"
            << "  - Max Erase Time        : " << Decimal(static_cast<uint64_t>(p.maxEraseTimeMs), 4)
            << " ms\n"
            << "  - Start Time            : " << p.startTimeText;
    return summary.str();
}

// Ends the iteration's row of the outcome file as failed and reports the
// error; gives the iteration's status back.
int32_t FailIteration(CConsole& console, std::ofstream& outcome, const char* row,
                      const std::string& error, int32_t status)
{
    // The row is padded with empty cells up to the Pass/Fail column. Closing the file means that
    // later rows of this run are not written to it.
    outcome << row << "\n";
    outcome.close();
    console.Print(std::string(error) + "\n", ConsoleStream::Err);
    return status;
}

// Erases the tested range sector by sector, each within the longest erase
// time asked for; 0, or the iteration's failed status.
int32_t EraseTestRange(CConsole& console, IUserInterface& ui, IEEPROM& eeprom,
                       const StressTestParams& params, int32_t n, std::ofstream& outcome, CLog* log)
{
    CLogOrDiscard logOrDiscard(log);
    CLog& out = *logOrDiscard;
    // One sector here is one erase block, and every erase in the loop is exactly this size.
    const uint32_t sectorSize = uint32_t{eeprom.GetType().KbytesPerBlock} * 1024;
    uint64_t sectorStart = 0;
    try
    {
        // Walks the range one sector at a time. With 4 KiB sectors, a start of 0x8000 and a length
        // of 0x3000, it erases at 0x8000, 0x9000 and 0xA000.
        for (uint32_t erased = 0, address = params.startOffset; erased < params.testLength;
             erased += sectorSize, address += sectorSize)
        {
            // The clock restarts for each sector, so the limit applies to each erase on its own
            // and not to the whole range.
            sectorStart = NowMs();
            LogLine(log, LogTier::Detail,
                    "Erasing Sector: Offset = 0x" + ToHex64(address, 4) + ", Length = 0x" +
                        ToHex64(sectorSize, 4));
            // ErasePages reports how many bytes it erased; any count other than the sector size
            // fails the iteration with the short-count status.
            if (eeprom.ErasePages(&ui, address, sectorSize, true, out) != sectorSize)
            {
                return FailIteration(console, outcome, " , , FAIL",
                                     "ERROR: Unexpected Size of erased bytes at loop " +
                                         std::to_string(n) + kOperation,
                                     kStressShortCount);
            }
            // For example, with a limit of 500 ms, a sector that took 501 ms fails. A sector that
            // took exactly 500 ms passes.
            if (NowMs() - sectorStart > static_cast<uint64_t>(params.maxEraseTimeMs))
            {
                return FailIteration(console, outcome, " , , FAIL",
                                     "ERROR: Erase time took longer than expected." +
                                         std::to_string(n) + kOperation,
                                     kStressEraseTooSlow);
            }
        }
    }
    catch (const std::exception&)
    {
        LogLine(log, LogTier::Detail, std::string("ERROR: EEPROM erase failed at") + kOperation);
        // Any exception from the erase ends only this iteration with a failed status; it does not
        // leave the function. The erase and write cells of the row are left empty.
        return FailIteration(console, outcome, " , , FAIL",
                             std::string("ERROR: EEPROM erase failed at") + kOperation,
                             kStressFailed);
    }
    LogLine(log, LogTier::Detail, "Erase Successful");
    // The Erase Time cell holds only the last sector's time, in milliseconds, measured up to this
    // point.
    outcome << NowMs() - sectorStart << ", ";
    return kStressPassed;
}

// Programs the tested range from the working image and times it; 0, or the
// iteration's failed status.
int32_t WriteTestRange(CConsole& console, IUserInterface& ui, IEEPROM& eeprom, IROMImage& working,
                       const StressTestParams& params, int32_t n, bool verbose,
                       std::ofstream& outcome, CLog* log)
{
    CLogOrDiscard logOrDiscard(log);
    if (verbose)
    {
        ui.ShowMessage(MessageKind::Ongoing, "Storing updated firmware image");
    }
    LogLine(log, LogTier::Detail, "Storing updated firmware image.");
    const uint64_t writeStart = NowMs();
    try
    {
        // Writes the working image's bytes from startOffset onward into the same addresses of the
        // part.
        if (eeprom.WriteImage(&ui, params.startOffset, &working,
                              static_cast<int32_t>(params.startOffset), params.testLength, false,
                              false, *logOrDiscard) < params.testLength)
        {
            return FailIteration(console, outcome, " , FAIL",
                                 "ERROR: Unexpected Size of program bytes at loop " +
                                     std::to_string(n) + kOperation,
                                 kStressShortCount);
        }
    }
    catch (const std::exception&)
    {
        LogLine(log, LogTier::Detail, std::string("ERROR: EEPROM programming failed at") + kOperation);
        // The erase time is already in the row, so only the write cell and FAIL are added.
        return FailIteration(console, outcome, " , FAIL",
                             std::string("ERROR: EEPROM programming failed at") + kOperation,
                             kStressFailed);
    }
    const uint64_t elapsed = NowMs() - writeStart;
    ui.ShowMessage(MessageKind::Line, "Write time: " + std::to_string(elapsed) + "s");
    // Fills the Write Time cell with the same millisecond value.
    outcome << elapsed << ", ";
    return kStressPassed;
}
} // namespace

int32_t CFlasherImpl::GetStressTestParams(CRefPtr<IUserInterface> ui, CRefPtr<IEEPROM> eeprom,
                                          StressTestParams* params, CLog* log)
{
    try
    {
        if (log)
        {
            // The log level is raised to Detail, so every question, summary and per-sector line
            // below is logged.
            log->SetLevel(LogTier::Detail);
        }
        const CEEPROMType type = eeprom->GetType();
        const uint32_t sectorSize = uint32_t{type.KbytesPerBlock} * 1024;
        const uint32_t partSize = type.GetSizeInBytes();
        // The part must be a whole number of erase blocks. With 4 KB blocks, a 256 KiB part gives
        // 64 sectors, but a part size that 4096 does not divide is refused before any question.
        if (sectorSize == 0 || partSize % sectorSize != 0)
        {
            Console().Print("UNSUPPORTED: Incorrect sector size or block size.\n",
                            ConsoleStream::Err);
            return kStressUnsupportedPart;
        }
        const uint32_t sectors = partSize / sectorSize;
        StressTestParams& p = *params;
        ChooseSectors(*ui, Console(), p, sectors);
        // Offsets in bytes follow from the sector choice. With start 3, count 2 and 4096-byte
        // sectors, the offset is 0x3000 and the length 0x2000.
        p.testLength = sectorSize * p.sectorCount;
        p.startOffset = sectorSize * p.startSector;
        if (p.testType == 3 && uint64_t{p.startOffset} + p.testLength > partSize)
        {
            // Type 3 only: the count is cut to the sectors left after the random start. With 16
            // sectors, a start of 12 and a count of 10, it becomes 4.
            p.sectorCount = (partSize - p.startOffset) / sectorSize;
            p.testLength = sectorSize * p.sectorCount;
            Console().PrintAndLog(
                log, LogTier::Detail,
                "Enforce boundary alignment: Sector Count = " + Decimal(p.sectorCount, 2) +
                    ", Length in bytes = " + Decimal(p.testLength, 2));
        }
        p.loopCount = static_cast<int32_t>(AskNumberInRange(
            *ui, Console(), "Q: How many test iterations do you want (Max = 100000 times)?",
            kMaxLoops, false));
        p.maxEraseTimeMs = AskNumberInRange(
            *ui, Console(),
            "Q: What is the maximum erase time for a single sector (Max = 30000 ms)?",
            kMaxEraseTimeMs, false);
        // The run's clock starts here, before the confirmation. RestoreAfterStressTest reports the
        // time elapsed since this point.
        p.startTimeMs = NowMs();
        p.startTimeText = CurrentTimeText();

        const std::string summary = StressSummary(p);
        ui->ShowMessage(MessageKind::NoLineEnd, summary);
        LogLine(log, LogTier::Detail, summary);
        // Only an answer of exactly "y" goes on; any other answer aborts before anything is
        // written.
        if (Console().AskLine(ConsolePrompt::kConfirmStressTest) != "y")
        {
            throw user_abort_error(" User aborted");
        }
        return kStressPassed;
    }
    catch (const std::out_of_range& error)
    {
        Console().Print(std::string("ERROR: CFlasherImpl::GetStressTestParams") + error.what() +
                            "\n",
                        ConsoleStream::Err);
        return kStressOutOfRange;
    }
    catch (const std::overflow_error& error)
    {
        Console().Print(std::string("ERROR: CFlasherImpl::GetStressTestParams") + error.what() +
                            "\n",
                        ConsoleStream::Err);
        return kStressOverflow;
    }
    catch (const std::runtime_error& error)
    {
        Console().Print(std::string("ERROR: ") + error.what() + "\n", ConsoleStream::Err);
        return kStressFailed;
    }
}

int32_t CFlasherImpl::StressTest(CRefPtr<IUserInterface> ui, CRefPtr<IPCIBus> bus,
                                 CRefPtr<IDisplayAdapter> adapter,
                                 CRefPtr<IDisplayAdapterDatabase> /*adapterDatabase*/,
                                 CRefPtr<IBoardDatabase> /*boardDatabase*/,
                                 CRefPtr<IEEPROMDatabase> database, CLog* log)
{
    if (log)
    {
        // Set for the whole test, so every iteration's lines reach the log.
        log->SetLevel(LogTier::Detail);
    }
    Console().PrintAndLog(log, LogTier::Detail,
                          std::string("Action: Stress-testing, generate csv file: ") +
                              kOutcomeFile);
    // Never through a link, never into anything but a regular file; a file
    // that cannot be opened so leaves the run without its table.
    std::ofstream outcome;
    OpenLogFile(outcome, (m_stressTestFolder / kOutcomeFile).string(), true);
    // Columns match the row that RunStressIteration starts (iteration, offset, length) and the
    // cells that the erase, write and compare steps append.
    outcome << "Iteration, Start Offset (0x), Data Range (0x), Erase Time (s), Write Time (s), "
               "Pass/Fail\n";
    CDisplayDriverRestoreGuard guard(log, DisplayRestore::OnFailure);
    // Opened for use that destroys the part's contents, since every iteration erases the tested
    // sectors.
    CRefPtr<IAdapterSession> session = OpenAdapterSession(
        adapter, EngineOpening(AdapterUse::Destroys, bus, database, true), ui, log);
    CRefPtr<IEEPROM> eeprom = session->EEPROM();
    RefusePatternTestOnSecureEEPROM(*eeprom, "The stress test");
    IdentifyEEPROM(ui, eeprom, database, log, true);
    const uint32_t partSize = eeprom->GetType().GetSizeInBytes();
    ui->ShowMessage(MessageKind::Ongoing, "Reading adapter firmware image");
    // The part is read twice: working gets the test pattern and is written in the iterations,
    // while backup stays as read, to be saved and written back.
    CRefPtr<IROMImage> working = ReadEEPROMImage(ui, eeprom, partSize, log);
    CRefPtr<IROMImage> backup = ReadEEPROMImage(ui, eeprom, partSize, log);

    const std::filesystem::path backupPath = FreshBackupPath(m_stressTestFolder);
    Console().PrintAndLog(log, LogTier::Detail,
                          "Backing up ROM from display adapter to " +
                              backupPath.filename().string());
    {
        // Offset mode is turned off so the file holds the whole part, from offset 0 to partSize.
        // The scope restores the mode after the save.
        COffsetModeScope whole(backup.get(), false);
        backup->SaveToFile(backupPath.string(), 0, partSize);
    }
    // Checked after the backup file is saved and before any question, so a refused image ends the
    // run with nothing written.
    if (VerifyImageCertificate(adapter, working, eeprom, nullptr, log, IsVerbose()) !=
        kCertificateAccepted)
    {
        throw image_refused_error("Invalid firmware image detected. \n");
    }
    StressTestParams params;
    // A refused or failed setup returns here, before the record begins and before any erase.
    if (const int32_t status = GetStressTestParams(ui, eeprom, &params, log);
        status != kStressPassed)
    {
        return status;
    }
    working->SetOffsetMode(false);
    // Only the first sectorCount bytes of the tested range get the pattern, with values cycling 0
    // to 250. The rest of the range keeps the firmware's own bytes.
    for (uint32_t i = 0; i < params.sectorCount; ++i)
    {
        working->SetByte(static_cast<int32_t>(params.startOffset + i), static_cast<uint8_t>(i % 251));
    }
    // The whole test is one recorded write, begun after its last question:
    // a pending record is settled first, and the new one keeps the firmware
    // until the restore at the end reads back equal.
    CRefPtr<IROMImage> aim =
        params.testType == 5 ? IROMImage::Create(backup->GetImageType()) : working;
    BeginRangeWrite(*session, UpdateWriteKind::Test, 0, ImageRange(*aim, 0, partSize), *ui, log);
    ui->ShowMessage(MessageKind::Ongoing, "Proceeding with erase/write/verify test");
    LogLine(log, LogTier::Detail, "Starting erase/write/verify test.");
    // Iterations are numbered from 1 for the log and the table. The first iteration that does not
    // pass ends the run with its status; the restore is then skipped, and the backup file and the
    // record are kept.
    for (int32_t n = 1; n <= params.loopCount; ++n)
    {
        const int32_t status = RunStressIteration(ui, eeprom, working, backup, params, n, outcome, log);
        if (status != kStressPassed)
        {
            return status;
        }
    }
    outcome.close();
    return RestoreAfterStressTest(ui, *session, backup, backupPath, params, log);
}

int32_t CFlasherImpl::RunStressIteration(CRefPtr<IUserInterface> ui, CRefPtr<IEEPROM> eeprom,
                                         CRefPtr<IROMImage> working, CRefPtr<IROMImage> backup,
                                         const StressTestParams& params, int32_t n,
                                         std::ofstream& outcome, CLog* log)
{
    Console().PrintAndLog(log, LogTier::Detail, "Test Iteration: " + std::to_string(n));
    // Opens the iteration's row. Each step after this appends its cell, or FailIteration ends the
    // row.
    outcome << "N = " << n << ", " << ToHex64(params.startOffset, 8) << "h, "
            << ToHex64(params.testLength, 8) << "h, ";
    ui->Signal(0);
    ui->ShowMessage(MessageKind::Ongoing, "Erasing sector...");
    if (const int32_t status = EraseTestRange(Console(), *ui, *eeprom, params, n, outcome, log);
        status != kStressPassed)
    {
        return status;
    }

    // By default the part must read back equal to the working image that was just written.
    CRefPtr<IROMImage> reference = working;
    if (params.testType != 5)
    {
        if (const int32_t status = WriteTestRange(Console(), *ui, *eeprom, *working, params, n,
                                                  IsVerbose(), outcome, log);
            status != kStressPassed)
        {
            return status;
        }
    }
    else
    {
        // Type 5 writes nothing, so the erased part is compared with a newly created image of the
        // backup's type. The empty cell keeps the Write Time column lined up.
        reference = IROMImage::Create(backup->GetImageType());
        outcome << ", ";
    }
    ui->ShowMessage(MessageKind::Ongoing, "Verifying update");
    LogLine(log, LogTier::Detail, "Verifying update.");
    const uint32_t partSize = eeprom->GetType().GetSizeInBytes();
    CRefPtr<IROMImage> readBack = ReadEEPROMImage(ui, eeprom, partSize, log);
    // Offset mode is turned off in both images, so offsets in the comparison are offsets in the
    // part.
    readBack->SetOffsetMode(false);
    reference->SetOffsetMode(false);
    // Every byte of the part is compared: the tested range may lie past the
    // firmware's chain, and an erased part has no chain at all, so the
    // images' ROM sizes would leave it unchecked.
    const int32_t mismatch = reference->CompareRange(readBack.get(), 0, partSize);
    // CompareRange gives -1 when all bytes agree; otherwise it gives the offset of the first
    // difference, which is used below to show both bytes.
    if (mismatch != -1)
    {
        Console().Err() << MismatchText(mismatch, reference->GetByte(mismatch),
                                        readBack->GetByte(mismatch));
        outcome << "FAIL\n";
        outcome.close();
        return kStressMismatch;
    }
    outcome << "PASS\n";
    LogLine(log, LogTier::Detail, "Update successful");
    ui->ShowMessage(MessageKind::Line, "Update successful");
    return kStressPassed;
}

int32_t CFlasherImpl::RestoreAfterStressTest(CRefPtr<IUserInterface> ui, IAdapterSession& session,
                                             CRefPtr<IROMImage> backup,
                                             const std::filesystem::path& backupPath,
                                             const StressTestParams& params, CLog* log)
{
    CLogOrDiscard logOrDiscard(log);
    CRefPtr<IEEPROM> eeprom = session.EEPROM();
    Console().PrintAndLog(log, LogTier::Detail, "Restoring original ROM image now.");
    // Offset mode is turned off so the write starts at the part's offset 0 and covers the backup's
    // loaded bytes.
    backup->SetOffsetMode(false);
    // The backup file stays until the chip is proven to hold the firmware
    // again: a failed restore leaves it as the only copy.
    bool restored = false;
    try
    {
        // The restore counts only if the write, the full read-back and the comparison all succeed.
        // An exception from any of them is logged and leaves restored false.
        eeprom->WriteImage(ui.get(), 0, backup.get(), 0, backup->GetLoadedSize(), true, true,
                           *logOrDiscard);
        CRefPtr<IROMImage> readBack =
            ReadEEPROMImage(ui, eeprom, eeprom->GetType().GetSizeInBytes(), log);
        readBack->SetOffsetMode(false);
        restored = backup->Compare(readBack.get()) == -1;
    }
    catch (const std::exception& error)
    {
        LogLine(log, LogTier::Detail, error.what());
    }
    Console().PrintAndLog(log, LogTier::Detail,
                          "Stress-testing end time: " + Decimal(NowMs() - params.startTimeMs, 4) +
                              "ms");
    // On failure the session's write is not finished, the backup file is not removed, and its path
    // is printed.
    if (!restored)
    {
        const std::string error = "ERROR: Restoring the original ROM image failed; the backup stays in " +
                                  backupPath.string();
        LogLine(log, LogTier::Console, error);
        Console().Print(std::string(error) + "\n", ConsoleStream::Err);
        return kStressRestoreFailed;
    }
    // The record is finished only after the read-back matched, and the backup file is removed only
    // after that.
    session.FinishWrite();
    LogLine(log, LogTier::Detail, "Delete the backup ROM " + backupPath.filename().string());
    std::filesystem::remove(backupPath);
    Console().PrintAndLog(log, LogTier::Detail, "STRESS-TESTING PASS");
    return kStressPassed;
}
