/*
 * Reads and programs an EEPROM through its device and holds the write path the EEPROM drivers
 * share. WriteImage first reads every erase block (or page) a write touches into a scratch image.
 * It then walks the range one unit at a time: CompareBlock flags the pages that differ and whether
 * an erase is needed, and ProgramBlock erases, programs and writes back an erased block's
 * untouched tail. Guards bracket the hardware work: CEEPROMEnabler turns ROM access on and off,
 * CRomWindowScope disables register windows that map onto the EEPROM and re-enables them, and
 * CProgressScope ends the progress line. Reads go through ReadBytes in chunks into an image.
 */
#include "eeprom/EEPROMBaseImpl.h"

#include "core/Range.h"
#include "core/TextHelpers.h"
#include "hw/catalogue/AdapterCatalogue.h"
#include "hw/device/ROMAccessScope.h"
#include "image/OffsetModeScope.h"

#include <algorithm>
#include <stdexcept>

namespace
{
// ReadImageCopy takes at most this many bytes through the ROM window.
constexpr uint32_t kImageCopyLimit = 0x20000;
// Decode registers that can map part of the register space onto the EEPROM.
constexpr uint32_t kWindowBaseRegister = 0x122400;
constexpr uint32_t kWindowEnableRegister = 0x122600;
// Each of the 32 windows has a base register and an enable register, 4 bytes apart, so window i
// sits at base + 4 * i.
constexpr uint32_t kWindowRegisterCount = 32;
// A window counts as mapping the EEPROM when its masked base lies in [0x300000, 0x380000); the end
// is exclusive.
constexpr uint32_t kEepromWindowStart = 0x300000;
constexpr uint32_t kEepromWindowEnd = 0x380000;

// Zero is excluded explicitly, since 0 & (0 - 1) is 0. For example, 64 & 63 is 0, so 64 passes,
// while 96 & 95 is 64, so 96 fails.
bool IsPowerOfTwo(uint32_t value)
{
    return value != 0 && (value & (value - 1)) == 0;
}

// unit must be non-zero; RoundDown(0x1234, 0x1000) is 0x1000.
uint64_t RoundDown(uint64_t value, uint64_t unit)
{
    return value - value % unit;
}

// RoundUp(0x1001, 0x1000) adds 0xFFF to get 0x2000, which stays 0x2000 when rounded down; an
// aligned 0x1000 becomes 0x1FFF and rounds back to 0x1000.
uint64_t RoundUp(uint64_t value, uint64_t unit)
{
    return RoundDown(value + unit - 1, unit);
}

// Logs eight bytes per row, each row led by the address of its first byte. Each byte is shown as
// the expected byte, then '|' when it matches or '*' when it does not, then the actual byte. A
// trailing partial row still gets its line end.
void DumpPage(CLog& log, uint32_t address, IROMImage* image, int32_t imageOffset,
              const std::vector<uint8_t>& actual)
{
    for (uint32_t i = 0; i < actual.size(); ++i)
    {
        if (i % 8 == 0)
        {
            log << ToHex(address + i, 8);
        }
        const uint8_t expected = image->GetByte(static_cast<int32_t>(imageOffset + i));
        log << " " << ToHex(expected, 2) << (expected == actual[i] ? "|" : "*")
            << ToHex(actual[i], 2);
        if (i % 8 == 7)
        {
            log << LogEndl;
        }
    }
    if (actual.size() % 8 != 0)
    {
        log << LogEndl;
    }
}
} // namespace

// Bytes left in the image buffer past its window offset; an offset at or beyond kImageBufferSize
// gives 0 instead of wrapping the unsigned subtraction.
uint64_t ImageBufferLimit(IROMImage* image)
{
    const uint32_t window = image->GetWindowOffset();
    return window < kImageBufferSize ? kImageBufferSize - window : 0;
}

void LogDetail(CLog& log, const std::string& text)
{
    log << LogLevel(LogTier::Detail) << text << LogEndl;
}

// ---- guards ----------------------------------------------------------------

CEEPROMEnabler::CEEPROMEnabler(CRefPtr<IDevice> device, CRefPtr<IDisplayAdapter> adapter)
    : m_device(std::move(device)), m_adapter(std::move(adapter))
{
    // Access goes through the adapter when one is given, otherwise straight to the device.
    // m_active marks that a restore is owed; Close and the destructor each clear it with exchange,
    // so the restore happens at most once.
    m_adapter ? m_adapter->EnableROMAccess() : m_device->EnableROMAccess();
    m_active = true;
}

CEEPROMEnabler::~CEEPROMEnabler()
{
    if (!std::exchange(m_active, false))
    {
        return;
    }
    if (!m_adapter)
    {
        // Without an adapter, the device's quiet restore is used instead of the try/catch below.
        RestoreROMAccessQuietly(*m_device);
        return;
    }
    // Never throws: the error that unwinds, if any, is the one the user sees.
    try
    {
        m_adapter->RestoreROMAccess();
    }
    catch (const std::exception& error)
    {
        LogRestoreFailure(error);
    }
    catch (...)
    {
    }
}

// Restores access before the scope ends and lets a failure throw to the caller, unlike the
// destructor; once it has run, the destructor does nothing.
void CEEPROMEnabler::Close()
{
    if (std::exchange(m_active, false))
    {
        m_adapter ? m_adapter->RestoreROMAccess() : m_device->RestoreROMAccess();
    }
}

// Logging may itself throw; swallowing that keeps this noexcept function from terminating the
// program while the destructor runs during unwinding.
void CEEPROMEnabler::LogRestoreFailure(const std::exception& error) noexcept
{
    try
    {
        *GetLog() << LogLevel(LogTier::Console)
                  << "Could not restore EEPROM access: " << error.what() << LogEndl;
    }
    catch (...)
    {
    }
}

// Ends the progress line whenever the scope has an interface, including during an exception, and
// swallows any failure from doing so.
CProgressScope::~CProgressScope()
{
    if (m_ui)
    {
        try
        {
            m_ui->EndProgress(m_operation);
        }
        catch (...)
        {
        }
    }
}

// Operation 0 means no progress display, so the call is skipped.
void CProgressScope::Show(int position, int end, int total)
{
    if (m_ui && m_operation != 0)
    {
        m_ui->ShowProgress(position, end, total, m_operation);
    }
}

// ---- base ------------------------------------------------------------------

CEEPROMBaseImpl::CEEPROMBaseImpl(CRefPtr<IDevice> device) : m_device(std::move(device))
{
    if (!m_device)
    {
        throw std::invalid_argument("An EEPROM needs its device");
    }
}

std::ostream& CEEPROMBaseImpl::Describe(std::ostream& out)
{
    // The reported IDs are printed even for an unidentified part, so the output shows what the
    // chip answered.
    out << "EEPROM ID (" << ToHex(m_reportedManufacturer, 2) << "," << ToHex(m_reportedDevice, 4)
        << ") : ";
    if (!m_part.IsIdentified())
    {
        return out << "Unknown";
    }
    out << m_part.ManufacturerCodeName << " " << m_part.PartName << " " << m_part.Voltage << "V "
        << m_part.GetSizeText() << (m_part.SerialPart ? "S" : "") << ", "
        << (m_part.BytesPerPage == 1 ? "byte" : "page");
    return out;
}

// Rejects part geometry the write path cannot handle. The block size comes from kilobytes, so
// 256-byte pages with 4-KB blocks pass. A 0-byte page, a 3-KB block, or an erase-before-write part
// with no block all throw.
void CEEPROMBaseImpl::CheckGeometry(bool eraseAware) const
{
    const uint32_t page = m_part.BytesPerPage;
    const uint32_t block = m_part.KbytesPerBlock * 1024u;
    // A page of 0 bytes gives the write no way forward.
    if (!IsPowerOfTwo(page))
    {
        throw std::domain_error("bytesPerPage is not a power of 2");
    }
    if (page > kMaxPageSize)
    {
        throw std::domain_error("bytesPerPage is greater than 1024");
    }
    // A part that must be erased before writing but has no erase block cannot
    // be written at all.
    if ((block != 0 && !IsPowerOfTwo(block)) ||
        (m_part.EraseReqBeforeChipSectorWrite && block == 0))
    {
        throw std::domain_error("bytesPerEraseBlock is not a power of 2");
    }
    if (m_part.EraseReqBeforeChipSectorWrite && eraseAware && block < page)
    {
        throw std::domain_error("bytesPerPage is greater than bytesPerEraseBlock");
    }
}

// Splits [address, address + count) at page boundaries. With 256-byte pages, address 0x1F0 and
// count 0x120 give (0x1F0, 0x10), (0x200, 0x100) and (0x300, 0x10). Computing in 64 bits keeps
// address + count from wrapping; the page size must be non-zero.
std::vector<std::pair<uint32_t, uint32_t>> CEEPROMBaseImpl::SplitPages(uint32_t address,
                                                                       uint32_t count) const
{
    std::vector<std::pair<uint32_t, uint32_t>> pages;
    const uint64_t page = m_part.BytesPerPage;
    const uint64_t end = uint64_t{address} + count;
    for (uint64_t start = address; start < end;)
    {
        const uint64_t next = std::min(RoundDown(start, page) + page, end);
        pages.emplace_back(static_cast<uint32_t>(start), static_cast<uint32_t>(next - start));
        start = next;
    }
    return pages;
}

// Returns the bytes ProgramBlock stepped through, which includes pages skipped because they were
// unchanged.
uint32_t CEEPROMBaseImpl::WriteImage(IUserInterface* ui, uint32_t address, IROMImage* image,
                                     int32_t imageOffset, uint32_t count, bool eraseAware, bool,
                                     CLog& log)
{
    if (!m_part.IsIdentified())
    {
        throw std::domain_error("Cannot program unknown EEPROM type");
    }
    CheckGeometry(eraseAware);
    if (!image || !RangeFits(static_cast<uint32_t>(imageOffset), count, ImageBufferLimit(image)))
    {
        throw std::domain_error("Image range to write is outside the image");
    }
    // The target range must fit within both the part's size and the image buffer.
    if (!RangeFits(address, count, std::min<uint64_t>(PartSize(), kImageBufferSize)))
    {
        throw std::domain_error("Can only write within the identified device's size");
    }
    if (count == 0)
    {
        return 0;
    }

    const uint32_t page = m_part.BytesPerPage;
    const uint32_t block = m_part.KbytesPerBlock * 1024u;
    const bool eraseRequired = m_part.EraseReqBeforeChipSectorWrite;

    // The scratch image holds the current contents of every erase block the
    // write touches (of every page, for a part without erase blocks), so that
    // the comparison sees what the chip holds and an erased block's bytes
    // outside the write can be put back.
    CRefPtr<IROMImage> scratch = IROMImage::Create(image->GetImageType());
    scratch->SetOffsetMode(false);
    // With 4-KB blocks, a write of 0x100 bytes at 0x1F80 reads 0x1000 to 0x3000, the two blocks it
    // touches.
    const uint64_t readUnit = block != 0 ? block : page;
    const uint64_t readStart = RoundDown(address, readUnit);
    const uint64_t readEnd = RoundUp(uint64_t{address} + count, readUnit);
    const uint32_t readCount = static_cast<uint32_t>(readEnd - readStart);
    // readStart is also the image offset, so the scratch image holds each byte at its chip
    // address, which CompareBlock and RestoreBlockTail index directly. Read clamps to the part's
    // size, and a short result throws.
    if (Read(ui, static_cast<uint32_t>(readStart), readCount, static_cast<int32_t>(readStart),
             scratch.get(), log) != readCount)
    {
        throw std::runtime_error("Unable to read EEPROM");
    }

    CProgressScope progress(ui, 3);
    // Parts that must be erased are walked one erase block at a time, others one page at a time,
    // so pageFlags holds one entry per page of a unit.
    const uint32_t unit = eraseRequired ? block : page;
    std::vector<bool> pageFlags(unit / page, true);
    const uint64_t end = uint64_t{address} + count;
    uint64_t current = address;
    int32_t offset = imageOffset;
    // The first piece runs only to the end of its unit: for an erase-requiring part with 4-KB
    // blocks, 0x100 bytes at 0x1F80 give 0x80 bytes first, then min(unit, remaining) gives the
    // other 0x80.
    uint32_t blockPart = std::min(count, unit - address % unit);
    uint32_t total = 0;
    while (current < end)
    {
        bool needsErase = false;
        CompareBlock(scratch.get(), static_cast<uint32_t>(current), image, offset, blockPart,
                     needsErase, pageFlags, log);
        total += ProgramBlock(ui, scratch.get(), static_cast<uint32_t>(current), image, offset,
                              blockPart, eraseAware && needsErase, pageFlags, log);
        current += blockPart;
        offset += static_cast<int32_t>(blockPart);
        blockPart = static_cast<uint32_t>(std::min<uint64_t>(unit, end - current));
    }
    return total;
}

// A byte can be reached by programming when it only clears bits. Current 0xF0 to wanted 0x30 works
// (0xF0 & 0x30 = 0x30). Current 0x30 to wanted 0xF0 does not (the AND is 0x30), so it needs an
// erase and ends the scan early. For parts without an erase requirement, a difference only sets
// differs.
void CEEPROMBaseImpl::ComparePage(const uint8_t* current, const uint8_t* wanted, uint32_t count,
                                  bool& needsErase, bool& differs)
{
    needsErase = false;
    differs = false;
    for (uint32_t i = 0; i < count; ++i)
    {
        if (current[i] != wanted[i])
        {
            differs = true;
            if (m_part.EraseReqBeforeChipSectorWrite && (current[i] & wanted[i]) != wanted[i])
            {
                needsErase = true;
                return;
            }
        }
    }
}

void CEEPROMBaseImpl::CompareBlock(IROMImage* current, uint32_t address, IROMImage* wanted,
                                   int32_t imageOffset, uint32_t count, bool& needsErase,
                                   std::vector<bool>& pageFlags, CLog& log)
{
    if (!IsPowerOfTwo(m_part.BytesPerPage))
    {
        throw std::domain_error("bytesPerPage is not a power of 2");
    }
    needsErase = false;
    LogDetail(log, "Comparing data for block at 0x" + ToHex(address, 8));
    // The scratch image is indexed by chip address and the wanted image from imageOffset, so a
    // page at chip address a is compared with wanted byte imageOffset + (a - address).
    const uint8_t* currentBytes = IROMImage::ReadOnlyBuffer(current);
    const uint8_t* wantedBytes =
        IROMImage::ReadOnlyBuffer(wanted) + static_cast<uint32_t>(imageOffset);
    const auto pages = SplitPages(address, count);
    // Every page gets its flag, also after one that needs an erase, so that a
    // write without erasing never works from the flags of an earlier block.
    bool eraseLogged = false;
    // Pages past the size of pageFlags are neither compared nor flagged. A piece never crosses its
    // unit's end, so its pages fit the flags.
    for (size_t i = 0; i < pages.size() && i < pageFlags.size(); ++i)
    {
        const auto [pageAddress, length] = pages[i];
        bool pageNeedsErase = false;
        bool differs = false;
        ComparePage(currentBytes + pageAddress, wantedBytes + (pageAddress - address), length,
                    pageNeedsErase, differs);
        pageFlags[i] = differs;
        if (pageNeedsErase && !eraseLogged)
        {
            needsErase = true;
            eraseLogged = true;
            LogDetail(log, "Erase required for page at 0x" + ToHex(address, 8));
        }
    }
}

// When asked to erase, erases the whole block, which must start on a block boundary, and then
// programs every page. Otherwise it programs only the pages CompareBlock flagged. An erase clears
// the whole block, so a piece shorter than the block leaves a tail that RestoreBlockTail writes
// back from the scratch copy.
uint32_t CEEPROMBaseImpl::ProgramBlock(IUserInterface* ui, IROMImage* current, uint32_t address,
                                       IROMImage* wanted, int32_t imageOffset, uint32_t count,
                                       bool erase, std::vector<bool>& pageFlags, CLog& log)
{
    CheckGeometry(erase);
    const uint32_t page = m_part.BytesPerPage;
    const uint32_t block = m_part.KbytesPerBlock * 1024u;
    if (erase)
    {
        if (address % block != 0)
        {
            throw std::domain_error("Cannot erase unaligned block");
        }
        ErasePages(ui, address, block, false, log);
    }

    CEEPROMEnabler enabler(m_device, m_adapter);
    CRomWindowScope windows(*this, log);

    const auto pages = SplitPages(address, count);
    // Rounds up, so 0x180 bytes with 256-byte pages count as 2 pages.
    const int pageTotal = static_cast<int>((uint64_t{count} + page - 1) / page);
    const bool blockHasTail = erase && count < block;
    uint32_t done = 0;
    try
    {
        for (size_t i = 0; i < pages.size(); ++i)
        {
            const auto [pageAddress, length] = pages[i];
            if (erase || (i < pageFlags.size() && pageFlags[i]))
            {
                ProgramPage(pageAddress, wanted,
                            imageOffset + static_cast<int32_t>(pageAddress - address), length, log);
            }
            done += length;
            if (ui)
            {
                // The position is pages done in this block; the total, kProgressTotal / page, sets
                // how often the console interface changes the keyboard-light phase.
                ui->ShowProgress(static_cast<int>(done / page), pageTotal,
                                 static_cast<int>(kProgressTotal / page), 3);
            }
        }
    }
    catch (...)
    {
        // The block is already erased: the bytes the caller never asked to
        // touch go back before the original failure is reported.
        if (blockHasTail)
        {
            RestoreBlockTail(current, address + count, address + block, log, true);
        }
        throw;
    }
    if (blockHasTail)
    {
        RestoreBlockTail(current, address + count, address + block, log, false);
    }
    return done;
}

// Pages whose saved bytes are all 0xFF are skipped without programming. With bestEffort, used
// while an earlier failure unwinds, each page's failure is logged and the next page is tried, so
// the original exception is the one that propagates; otherwise the first failure throws.
void CEEPROMBaseImpl::RestoreBlockTail(IROMImage* current, uint32_t from, uint32_t blockEnd,
                                       CLog& log, bool bestEffort)
{
    const uint8_t* bytes = IROMImage::ReadOnlyBuffer(current);
    for (const auto& [pageAddress, length] : SplitPages(from, blockEnd - from))
    {
        const uint8_t* pageBytes = bytes + pageAddress;
        if (std::all_of(pageBytes, pageBytes + length, [](uint8_t b) { return b == 0xFF; }))
        {
            continue;
        }
        LogDetail(log, "Restoring erased contents at 0x" + ToHex(pageAddress, 8));
        if (!bestEffort)
        {
            ProgramPage(pageAddress, current, static_cast<int32_t>(pageAddress), length, log);
            continue;
        }
        try
        {
            ProgramPage(pageAddress, current, static_cast<int32_t>(pageAddress), length, log);
        }
        catch (const std::exception& error)
        {
            LogDetail(log, "Could not restore erased contents at 0x" + ToHex(pageAddress, 8) +
                               ": " + error.what());
        }
        catch (...)
        {
            LogDetail(log, "Could not restore erased contents at 0x" + ToHex(pageAddress, 8));
        }
    }
}

// Reads the page back and compares it byte by byte with the image. On the first mismatch it logs
// the details and two dumps, the second from a fresh read so the log shows whether the mismatch
// repeats, and returns false. attempt is only logged.
bool CEEPROMBaseImpl::VerifyPage(uint32_t address, IROMImage* image, int32_t imageOffset,
                                 uint32_t count, int32_t attempt, CLog& log)
{
    log << "Verifying page." << LogEndl;
    std::vector<uint8_t> actual(count);
    ReadBytes(address, count, actual.data());
    for (uint32_t i = 0; i < count; ++i)
    {
        const uint8_t expected = image->GetByte(imageOffset + static_cast<int32_t>(i));
        if (expected == actual[i])
        {
            continue;
        }
        log << LogLevel(LogTier::Detail) << "Mismatch in compare of page after page programming."
            << LogEndl;
        log << "Attempt: " << attempt << LogEndl;
        log << "Page size: " << count << " bytes" << LogEndl;
        log << "Start of page: 0x" << ToHex(address, 8) << LogEndl;
        log << "Byte: 0x" << ToHex(address + i, 8) << LogEndl;
        log << "Expected: 0x" << ToHex(expected, 2) << LogEndl;
        log << "Actual: 0x" << ToHex(actual[i], 2) << LogEndl;
        log << "Full page dump (expected|actual)" << LogEndl;
        DumpPage(log, address, image, imageOffset, actual);
        ReadBytes(address, count, actual.data());
        log << "Full page dump of second read (expected|actual)" << LogEndl;
        DumpPage(log, address, image, imageOffset, actual);
        return false;
    }
    return true;
}

// Saving disables the windows, and the destructor re-enables them even when programming throws.
CEEPROMBaseImpl::CRomWindowScope::CRomWindowScope(CEEPROMBaseImpl& owner, CLog& log)
    : m_owner(owner), m_log(log)
{
    m_owner.SaveRomWindow(m_log);
}

CEEPROMBaseImpl::CRomWindowScope::~CRomWindowScope()
{
    try
    {
        m_owner.RestoreRomWindow(m_log);
    }
    catch (...)
    {
        // A destructor must not throw; the error that unwinds matters more.
    }
}

// Only device kinds with romWindows have these registers. For each window whose base, masked to
// its low 26 bits, falls in the EEPROM range and whose enable is non-zero, the enable value is
// kept and the window disabled. Disabled windows are not recorded, so the restore writes back only
// what was changed.
void CEEPROMBaseImpl::SaveRomWindow(CLog&)
{
    if (!TraitsOfDeviceKind(m_device->GetDeviceKind()).romWindows)
    {
        return;
    }
    for (uint32_t i = 0; i < kWindowRegisterCount; ++i)
    {
        const uint32_t base = m_device->Read32(kWindowBaseRegister + 4 * i) & 0x3FFFFFFu;
        if (base < kEepromWindowStart || base >= kEepromWindowEnd)
        {
            continue;
        }
        const uint32_t enable = m_device->Read32(kWindowEnableRegister + 4 * i);
        if (enable != 0)
        {
            m_savedWindows.emplace_back(i, enable);
            m_device->Write32(kWindowEnableRegister + 4 * i, 0);
        }
    }
}

void CEEPROMBaseImpl::RestoreRomWindow(CLog&)
{
    // exchange empties the list before writing, so each saved window is written back once and the
    // list is empty for the next save.
    const auto saved = std::exchange(m_savedWindows, {});
    for (const auto& [index, value] : saved)
    {
        m_device->Write32(kWindowEnableRegister + 4 * index, value);
    }
}

// One device read per byte; the address is cast to the device's signed index.
void CEEPROMBaseImpl::ReadBytes(uint32_t address, uint32_t count, uint8_t* buffer)
{
    for (uint32_t i = 0; i < count; ++i)
    {
        buffer[i] = m_device->ReadROMByte(static_cast<int32_t>(address + i));
    }
}

void CEEPROMBaseImpl::WriteRomByte(uint32_t address, uint8_t value)
{
    m_device->WriteROMByte(static_cast<int32_t>(address), value);
}

// Shortens a read to the part's end: address 0xF000 and count 0x2000 on a part of 0x10000 bytes
// give 0x1000. An address equal to the size yields 0, and a larger one throws.
uint32_t CEEPROMBaseImpl::ClampReadCount(uint32_t address, uint32_t count) const
{
    const uint32_t size = PartSize();
    if (address > size)
    {
        throw std::domain_error("Can only read within the identified device's size");
    }
    return std::min(count, size - address);
}

// Copies chunks of kReadChunk bytes into destination at imageOffset plus the bytes done, showing
// progress after each chunk against progressTotal. It returns count.
uint32_t CEEPROMBaseImpl::ReadIntoImage(IUserInterface* ui, uint32_t address, uint32_t count,
                                        int32_t imageOffset, IROMImage* destination, CLog& log,
                                        int progressTotal, bool logEachChunk)
{
    CProgressScope progress(ui, 4);
    LogDetail(log, "Reading EEPROM bytes.");
    LogDetail(log, "Start: 0x" + ToHex(address, 8));
    LogDetail(log, "Count: " + std::to_string(count));
    std::vector<uint8_t> chunk(kReadChunk);
    uint32_t done = 0;
    while (done < count)
    {
        const uint32_t length = std::min(kReadChunk, count - done);
        ReadBytes(address + done, length, chunk.data());
        destination->WriteBlock(chunk.data(), imageOffset + static_cast<int32_t>(done), length);
        done += length;
        progress.Show(static_cast<int>(done), static_cast<int>(count), progressTotal);
        if (logEachChunk)
        {
            LogDetail(log, "sizeBytesRead: " + std::to_string(done));
        }
    }
    LogDetail(log, "Read complete.");
    return done;
}

// Enables ROM access only for the read and restores it with Close, so a restore failure throws
// here; on an exception, the enabler's destructor restores access quietly. Unlike ReadImage, it
// leaves the ROM windows alone.
uint32_t CEEPROMBaseImpl::Read(IUserInterface* ui, uint32_t address, uint32_t count,
                               int32_t imageOffset, IROMImage* destination, CLog& log)
{
    count = ClampReadCount(address, count);
    CEEPROMEnabler enabler(m_device, m_adapter);
    const uint32_t done = ReadIntoImage(ui, address, count, imageOffset, destination, log,
                                        static_cast<int>(kProgressTotal), false);
    enabler.Close();
    return done;
}

CRefPtr<IROMImage> CEEPROMBaseImpl::ReadImage(IUserInterface* ui, uint32_t count, CLog& log)
{
    const uint32_t size = PartSize();
    // The count is capped by the part's size and by the image buffer.
    count = std::min({count, size, kImageBufferSize});

    CEEPROMEnabler enabler(m_device, m_adapter);
    CProgressScope progress(ui, 4);
    CRomWindowScope windows(*this, log);

    LogDetail(log, "Reading EEPROM bytes.");
    LogDetail(log, "Start: 0x00000000");
    LogDetail(log, "Count: " + std::to_string(count));
    // For a part shorter than 4 bytes, the head bytes past its end stay 0xFF.
    uint8_t head[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    ReadBytes(0, std::min<uint32_t>(4, size), head);
    CRefPtr<IROMImage> image = IROMImage::CreateFromBuffer(head, 4);
    {
        // Offset mode is off for the fill, so the block writes land at buffer positions counted
        // from 0.
        COffsetModeScope bufferOffsets(image.get(), false);
        std::vector<uint8_t> chunk(kReadChunk);
        for (uint32_t done = 0; done < count;)
        {
            const uint32_t length = std::min(kReadChunk, count - done);
            ReadBytes(done, length, chunk.data());
            image->WriteBlock(chunk.data(), static_cast<int32_t>(done), length);
            done += length;
            // Progress runs against the part's size, not against the possibly smaller count.
            progress.Show(static_cast<int>(done), static_cast<int>(count), static_cast<int>(size));
        }
    }
    image->Parse();
    LogDetail(log, "Read complete.");
    return image;
}

// Reads through the ROM window rather than the EEPROM, one byte at a time, capped at
// kImageCopyLimit. It does not enable ROM access or save the windows, and the image is not parsed.
CRefPtr<IROMImage> CEEPROMBaseImpl::ReadImageCopy(IUserInterface* ui, uint32_t count, CLog& log)
{
    CProgressScope progress(ui, 4);
    LogDetail(log, "Reading image copy bytes.");
    LogDetail(log, "Count: " + std::to_string(count));
    uint8_t head[4];
    for (uint32_t i = 0; i < 4; ++i)
    {
        head[i] = m_device->ReadROMWindowByte(i);
    }
    CRefPtr<IROMImage> image = IROMImage::CreateFromBuffer(head, 4);
    count = std::min(count, kImageCopyLimit);
    for (uint32_t i = 0; i < count; ++i)
    {
        image->SetByte(static_cast<int32_t>(i), m_device->ReadROMWindowByte(i));
        // Only the position moves; end and total both stay kProgressTotal, and with operation 4
        // the console interface draws nothing.
        progress.Show(static_cast<int>(i), static_cast<int>(kProgressTotal),
                      static_cast<int>(kProgressTotal));
    }
    LogDetail(log, "Read complete.");
    return image;
}
