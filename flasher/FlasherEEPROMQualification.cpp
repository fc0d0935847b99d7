// Qualification tests of an adapter's EEPROM: the write/verify test writes a
// changing pattern into one range pass after pass, the read test writes one
// pattern once and reads it back pass after pass. Both leave their last
// pattern in the range.

#include "core/Console.h"
#include "core/TextHelpers.h"
#include "flasher/DisplayDriverGuard.h"
#include "flasher/FlasherImpl.h"

#include <stdexcept>

namespace
{
// Pattern bytes run from 0 to 250 and then start again, so bytes 251 apart in a range carry the
// same value.
constexpr uint32_t kPatternModulus = 251;

// The programming unit: the page, or the erase block of a part that must be
// erased before it is written when that block is larger.
uint32_t TestUnit(const CEEPROMType& type)
{
    const uint32_t block = uint32_t{type.KbytesPerBlock} * 1024;
    // For example, a part with 4 KB blocks that must be erased before writing and 256-byte pages
    // tests in units of 4096 bytes; without the erase requirement the unit is the 256-byte page.
    if (type.EraseReqBeforeChipSectorWrite && block > type.BytesPerPage)
    {
        return block;
    }
    return type.BytesPerPage;
}

uint8_t WriteVerifyPattern(uint32_t i, int32_t pass)
{
    // Passes cycle through four kinds, with pass % 4 choosing one: pass 1 at i = 3 gives rolling 4
    // and writes ~4 = 0xFB, pass 2 writes 0x55 everywhere, pass 3 writes 0xAA, and pass 4 goes
    // back to the rolling value.
    const auto rolling = static_cast<uint8_t>((i + static_cast<uint32_t>(pass)) % kPatternModulus);
    switch (pass % 4)
    {
    case 0:
        return rolling;
    case 1:
        return static_cast<uint8_t>(~rolling);
    case 2:
        return 0x55;
    default:
        return 0xAA;
    }
}

// Widens [start, start + length) to whole units; false when any of it lies
// past the part, so that no pass addresses the part past its end.
bool PlanTestRange(uint32_t unit, uint32_t partSize, uint32_t& start, uint32_t& length)
{
    // A zero unit would divide by zero in the rounding below.
    if (unit == 0)
    {
        return false;
    }
    // A zero length asks for exactly one unit.
    if (length == 0)
    {
        length = unit;
    }
    // With first held in 64 bits, first + length + unit - 1 cannot wrap. For example, unit 0x100,
    // start 0x130 and length 0x20 give first 0x100 and end 0x200, so start becomes 0x100 and
    // length 0x100.
    const uint64_t first = start - start % unit;
    const uint64_t end = (first + length + unit - 1) / unit * unit;
    // On refusal, start is left unchanged, but length may already have been set to the unit.
    if (end > partSize)
    {
        return false;
    }
    start = static_cast<uint32_t>(first);
    length = static_cast<uint32_t>(end - first);
    return true;
}
} // namespace

// This refusal is raised right after the session opens, before the part is identified, read or
// written.
void RefusePatternTestOnSecureEEPROM(IEEPROM& eeprom, const std::string& test)
{
    if (eeprom.IsSecure())
    {
        throw std::runtime_error(
            test + " cannot run on this display adapter: its EEPROM takes only firmware that "
                   "passed the certificate check. Nothing was erased.");
    }
}

// The range is planned in part addresses and written back through start, length and unit. The
// image returned holds the whole part with offset mode off, and the eeprom argument is replaced by
// the session's EEPROM, which later steps then use.
CRefPtr<IROMImage> CFlasherImpl::BeginEEPROMTest(bool writeVerify, CRefPtr<IUserInterface> ui,
                                                 CRefPtr<IPCIBus> bus,
                                                 CRefPtr<IDisplayAdapter> adapter,
                                                 CRefPtr<IEEPROMDatabase> database,
                                                 CRefPtr<IEEPROM>& eeprom, uint32_t& start,
                                                 uint32_t& length, uint32_t& unit, CLog* log)
{
    LogLine(log, LogTier::Detail, writeVerify ? "Action: Test flashing." : "Action: Test reading.");
    LogLine(log, LogTier::Detail, "Attempts: " + std::to_string(m_settings.retries));
    AdapterOpening opening = EngineOpening(AdapterUse::Destroys, bus, database, true);
    opening.handOverDisplay = false;
    eeprom = OpenAdapterSession(adapter, opening, ui, log)->EEPROM();
    RefusePatternTestOnSecureEEPROM(*eeprom,
                                    writeVerify ? "The write/verify test" : "The read test");
    IdentifyEEPROM(ui, eeprom, database, log, true);
    // The type is taken after IdentifyEEPROM, so the unit and size come from the identified part.
    const CEEPROMType type = eeprom->GetType();
    const uint32_t partSize = type.GetSizeInBytes();
    ui->ShowMessage(MessageKind::Ongoing, "Reading adapter firmware image");
    CRefPtr<IROMImage> image = ReadEEPROMImage(ui, eeprom, partSize, log);
    image->SetOffsetMode(false);
    if (writeVerify)
    {
        ui->ShowMessage(MessageKind::Ongoing, "Proceeding with write/verify test");
        LogLine(log, LogTier::Detail, "Starting write/verify test.");
    }
    else
    {
        ui->ShowMessage(MessageKind::Ongoing, "Writing test pattern");
        LogLine(log, LogTier::Detail, "Programming test pattern.");
    }
    unit = TestUnit(type);
    if (!PlanTestRange(unit, partSize, start, length))
    {
        throw std::runtime_error("Invalid test range.");
    }
    // Each pass is a recorded write over the content before it; the record
    // of a stopped write goes back to the firmware first.
    SettlePendingWrite(*eeprom, *ui, log);
    const std::string first = "Test start: 0x" + ToHex(start, 8);
    const std::string size = "Test size: " + std::to_string(length);
    ui->ShowMessage(MessageKind::Line, first + "\n" + size);
    LogLine(log, LogTier::Detail, first);
    LogLine(log, LogTier::Detail, size);
    return image;
}

void CFlasherImpl::TestFlashing(CRefPtr<IUserInterface> ui, CRefPtr<IPCIBus> bus,
                                CRefPtr<IDisplayAdapter> adapter,
                                CRefPtr<IEEPROMDatabase> database, int32_t passes, uint32_t start,
                                uint32_t length, CLog* log)
{
    CDisplayDriverRestoreGuard guard(log, DisplayRestore::OnFailure);
    CRefPtr<IEEPROM> eeprom;
    uint32_t unit = 0;
    CRefPtr<IROMImage> image =
        BeginEEPROMTest(true, ui, bus, adapter, database, eeprom, start, length, unit, log);
    // A passes value of 0 runs without end, and the loop then stops only when an exception is
    // thrown.
    for (int32_t pass = 0; pass < passes || passes == 0; ++pass)
    {
        Console().PrintAndLog(log, LogTier::Detail, "Test Pass: " + std::to_string(pass));
        image->SetOffsetMode(false);
        for (uint32_t i = 0; i < unit; ++i)
        {
            // Pattern index i counts from 0 at start. In pass 0, byte i = 251 gets 0 again.
            image->SetByte(static_cast<int32_t>(start + i), WriteVerifyPattern(i, pass));
        }
        // UpdateSection takes start as a part address and length as the byte count to program.
        UpdateSection(ui, adapter, eeprom, image, start, static_cast<int32_t>(length), log,
                  UpdateWriteKind::Test);
        Console().PrintAndLog(log, LogTier::Detail, "Pass completed.");
    }
    Console().PrintAndLog(log, LogTier::Detail, "Verification complete.");
}

void CFlasherImpl::TestReading(CRefPtr<IUserInterface> ui, CRefPtr<IPCIBus> bus,
                               CRefPtr<IDisplayAdapter> adapter, CRefPtr<IEEPROMDatabase> database,
                               int32_t passes, uint32_t start, uint32_t length, CLog* log)
{
    CDisplayDriverRestoreGuard guard(log, DisplayRestore::OnFailure);
    CRefPtr<IEEPROM> eeprom;
    uint32_t unit = 0;
    CRefPtr<IROMImage> image =
        BeginEEPROMTest(false, ui, bus, adapter, database, eeprom, start, length, unit, log);
    for (uint32_t i = 0; i < unit; ++i)
    {
        // This is the same sequence as pass 0 of the write/verify test: i % 251.
        image->SetByte(static_cast<int32_t>(start + i), static_cast<uint8_t>(i % kPatternModulus));
    }
    UpdateSection(ui, adapter, eeprom, image, start, static_cast<int32_t>(length), log,
                  UpdateWriteKind::Test);
    ui->ShowMessage(MessageKind::Line, "Test pattern completed.");
    LogLine(log, LogTier::Detail, "Test pattern programming completed.");
    ui->ShowMessage(MessageKind::Ongoing, "Proceeding with read test");
    LogLine(log, LogTier::Detail, "Starting read test.");

    image->SetOffsetMode(false);
    // Reads land in a separate reference image, so the expected bytes in image are never
    // overwritten. kImageBufferSize bytes are copied from offset 0.
    CRefPtr<IROMImage> reference = IROMImage::Create(image->GetImageType());
    reference->SetOffsetMode(false);
    reference->CopyBlock(0, image.get(), 0, kImageBufferSize);
    CLogOrDiscard logOrDiscard(log);
    for (int32_t pass = 0; pass < passes || passes == 0; ++pass)
    {
        Console().PrintAndLog(log, LogTier::Detail, "Test Pass: " + std::to_string(pass));
        // The range is read into reference at offset start, so it sits at the same offsets as in
        // image, which CompareRange expects.
        const uint32_t read = eeprom->Read(ui.get(), start, length, static_cast<int32_t>(start),
                                           reference.get(), *logOrDiscard);
        reference->Parse();
        // A short read fails before any comparison is made.
        if (read != length)
        {
            throw std::runtime_error("Unable to read EEPROM");
        }
        image->SetOffsetMode(false);
        reference->SetOffsetMode(false);
        const int32_t mismatch = image->CompareRange(reference.get(), start, length);
        // CompareRange gives -1 when the range matches; any other value is the offset of a
        // differing byte, which is reported as eight hex digits.
        if (mismatch != -1)
        {
            throw std::runtime_error("Mismatch at offset 0x" + ToHex(static_cast<uint32_t>(mismatch), 8));
        }
        Console().PrintAndLog(log, LogTier::Detail, "Pass completed.");
    }
    Console().PrintAndLog(log, LogTier::Detail, "Verification complete.");
}
