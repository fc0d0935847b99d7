/*
 * Drives an EEPROM reached through the device's EEPROM controller, which takes double words and
 * bytes by address instead of SPI frames. Identify does not query the part: it looks up a fixed
 * manufacturer and device pair in the catalogue once. ProgramPage needs an identified part and
 * first makes sure byte 0 holds the signature. It then writes the page's double words, polls the
 * page's last byte until it reads as written and verifies the page, repeating up to the retry
 * count. SetProtection rewrites the control register's lock field and checks it by reading it
 * back.
 */
#include "eeprom/EEPROMSerialMCImpl.h"

#include "core/Console.h"
#include "core/CrossPlatform.h"
#include "core/Exceptions.h"
#include "core/TextHelpers.h"
#include "eeprom/DisplayDriverRestore.h"

#include <algorithm>
#include <stdexcept>

namespace
{
constexpr uint32_t kFirstPollDelay = 50;
constexpr uint32_t kPollDelay = 200;
constexpr uint32_t kLockClear = 0x71FFFFFF;
constexpr uint32_t kLockBits = 0x8C000000;
constexpr uint32_t kUnlockBits = 0x02000000;

void Delay(uint32_t microseconds)
{
    GetCrossPlatform()->DelayMicroseconds(microseconds);
}
} // namespace

CEEPROMSerialMCImpl::CEEPROMSerialMCImpl(CConsole& console, CRefPtr<IDevice> device,
                                         int32_t retryCount)
    : CEEPROMBaseImpl(std::move(device)), m_console(console), m_retryCount(retryCount)
{
}

bool CEEPROMSerialMCImpl::Identify(IEEPROMDatabase* database, CLog& log)
{
    // m_identifyAttempted prevents a second lookup even when the first one left the part
    // unidentified, and the result is true either way.
    if (!m_part.IsIdentified() && !m_identifyAttempted)
    {
        m_identifyAttempted = true;
        m_reportedManufacturer = kManufacturer;
        m_reportedDevice = kDevice;
        LogDetail(log, "Microchip Serial EEPROM Identify.");
        // A null database falls back to GetEEPROMDatabase().
        IEEPROMDatabase* catalogue = database ? database : GetEEPROMDatabase();
        m_part = catalogue->GetEEPROMType(kManufacturer, kDevice);
    }
    return true;
}

void CEEPROMSerialMCImpl::ReadBytes(uint32_t address, uint32_t count, uint8_t* buffer)
{
    // Double words are little-endian: byte i comes from bits 8*i. Example: a count of 6 reads two
    // double words, taking 4 bytes from the first and 2 from the second.
    for (uint32_t offset = 0; offset < count; offset += 4)
    {
        const uint32_t value = Device().ReadROMDword(static_cast<int32_t>(address + offset));
        // Only the bytes asked for: the buffer may end inside this double word.
        for (uint32_t i = 0; i < 4 && offset + i < count; ++i)
        {
            buffer[offset + i] = static_cast<uint8_t>(value >> (8 * i));
        }
    }
}

uint32_t CEEPROMSerialMCImpl::Read(IUserInterface* ui, uint32_t address, uint32_t count,
                                   int32_t imageOffset, IROMImage* destination, CLog& log)
{
    // Reads through the switch's EEPROM controller, with no ROM access scope of its own.
    return ReadIntoImage(ui, address, ClampReadCount(address, count), imageOffset, destination, log,
                         0x300000, true);
}

CRefPtr<IROMImage> CEEPROMSerialMCImpl::ReadImage(IUserInterface* ui, uint32_t count, CLog& log)
{
    // Clamped to the part's size before reading, so the image never asks for bytes past the part.
    count = std::min(count, PartSize());
    CRefPtr<IROMImage> image = IROMImage::Create(kROMImageBridgePLX8747);
    Read(ui, 0, count, 0, image.get(), log);
    return image;
}

void CEEPROMSerialMCImpl::EraseChip(IUserInterface*, CLog&)
{
    const uint32_t size = PartSize();
    // Only whole double words are written. Example: with a size of 10, addresses 0 and 4 are
    // erased and bytes 8 and 9 keep their contents.
    for (uint32_t address = 0; address + 4 <= size; address += 4)
    {
        Device().WriteROMDword(static_cast<int32_t>(address), 0xFFFFFFFF);
    }
}

uint32_t CEEPROMSerialMCImpl::ErasePages(IUserInterface*, uint32_t, uint32_t count, bool, CLog&)
{
    return count;
}

void CEEPROMSerialMCImpl::SetProtection(bool lock, CLog& log)
{
    const uint32_t value = Device().ReadROMControl();
    LogDetail(log, lock ? "lock" : "unlock");
    const uint32_t wanted = lock ? kLockBits : kUnlockBits;
    // Only the bits that kLockClear clears are replaced; the rest of the register keeps the value
    // just read.
    Device().WriteROMControl((value & kLockClear) | wanted);
    // A controller that drops the write (busy, or not reachable) must not
    // leave the caller believing the EEPROM is locked or unlocked.
    const uint32_t readBack = Device().ReadROMControl();
    LogDetail(log, "EEPROM control register: " + ToHex(readBack, 8));
    // Those bits must equal the wanted pattern exactly, so a partial change also counts as a
    // failure.
    if ((readBack & ~kLockClear) != wanted)
    {
        LogDetail(log, std::string(lock ? "Error: Enable" : "Error: Disable") +
                           " EEPROM protection function failed");
        ThrowWithDisplayRestored(log,
                                 std::domain_error("Error: set EEPROM protection function failed"));
    }
}

void CEEPROMSerialMCImpl::EnsureSignature(CLog& log)
{
    LogDetail(log, "Testing if the first byte is 0x5A");
    // A part that already holds the signature gets no write.
    if (Device().ReadROMByte(0) == kSignature)
    {
        return;
    }
    // Only byte 0 changes: the other three bytes of the double word are
    // configuration data that may not be part of the page being written.
    const uint32_t first = Device().ReadROMDword(0);
    Device().WriteROMDword(0, (first & ~0xFFu) | kSignature);
    m_console.Print("Writing valid signature\n");
    // Read back, so a write the controller dropped is reported instead of being assumed done.
    if (Device().ReadROMByte(0) != kSignature)
    {
        LogDetail(log, "ERROR: Unable to write 0x5A");
        throw std::runtime_error("Unable to write the EEPROM signature 0x5A");
    }
}

// Whole double words; one the range covers only in part keeps the EEPROM's
// own bytes outside the range.
void CEEPROMSerialMCImpl::WritePageDwords(uint32_t address, IROMImage* image, int32_t imageOffset,
                                          uint32_t count)
{
    const uint32_t end = address + count;
    // Starts at the double word that holds `address`. Example: address 6 with count 4 writes
    // double words 4 and 8. Both are partial: bytes 6 and 7 of the first change, and bytes 8 and 9
    // of the second.
    for (uint32_t dword = address & ~3u; dword < end; dword += 4)
    {
        const bool partial = dword < address || dword + 4 > end;
        // A full double word starts from 0 because all four of its bytes are replaced.
        uint32_t value = partial ? Device().ReadROMDword(static_cast<int32_t>(dword)) : 0;
        for (uint32_t i = 0; i < 4; ++i)
        {
            const uint32_t byteAddress = dword + i;
            if (byteAddress < address || byteAddress >= end)
            {
                continue;
            }
            const uint8_t wanted =
                image->GetByte(imageOffset + static_cast<int32_t>(byteAddress - address));
            // Byte i goes to bits 8*i, the same order ReadBytes uses.
            value = (value & ~(0xFFu << (8 * i))) | (uint32_t{wanted} << (8 * i));
        }
        Device().WriteROMDword(static_cast<int32_t>(dword), value);
    }
}

// Polls the page's last byte until it reads as written; false when it does
// not within the polls allowed.
bool CEEPROMSerialMCImpl::WaitForPageWritten(uint32_t lastAddress, uint8_t lastWanted, CLog& log)
{
    LogDetail(log, "Polling for completion.");
    // One short first wait, then up to kCompletionPolls reads kPollDelay apart. Only the last byte
    // is checked, and a match is taken as the whole page being written.
    Delay(kFirstPollDelay);
    for (int poll = 0; poll < kCompletionPolls; ++poll)
    {
        if (poll != 0)
        {
            Delay(kPollDelay);
        }
        if (Device().ReadROMByte(static_cast<int32_t>(lastAddress)) == lastWanted)
        {
            return true;
        }
    }
    return false;
}

void CEEPROMSerialMCImpl::ProgramPage(uint32_t address, IROMImage* image, int32_t imageOffset,
                                      uint32_t count, CLog& log)
{
    if (!m_part.IsIdentified())
    {
        throw std::domain_error("Cannot program unknown EEPROM type");
    }
    LogDetail(log, "Program page.");
    LogDetail(log, "Start: 0x" + ToHex(address, 8));
    LogDetail(log, "Count: " + std::to_string(count));
    // An empty page returns before the signature check, so nothing is written.
    if (count == 0)
    {
        return;
    }
    // Runs on every page, including pages that do not cover byte 0.
    EnsureSignature(log);

    const uint32_t end = address + count;
    // Image index count - 1 is the byte meant for end - 1, the address that is polled.
    const uint8_t lastWanted = image->GetByte(imageOffset + static_cast<int32_t>(count - 1));
    const int32_t attempts = std::max<int32_t>(m_retryCount, 1);
    for (int32_t attempt = 0; attempt < attempts; ++attempt)
    {
        const bool lastAttempt = attempt + 1 == attempts;
        WritePageDwords(address, image, imageOffset, count);
        // A timeout before the last attempt rewrites the whole page instead of failing.
        if (!WaitForPageWritten(end - 1, lastWanted, log))
        {
            LogDetail(log, "iCount exceeds MAX_LOOP.");
            if (lastAttempt)
            {
                throw std::runtime_error(
                    "Exceeded maximum wait time to program a single page (200 ms) at offset 0x" +
                    ToHex(address, 5));
            }
            continue;
        }
        LogDetail(log, "Page programming complete.");
        if (VerifyPage(address, image, imageOffset, count, attempt, log))
        {
            LogDetail(log, "Page verification complete.");
            return;
        }
        // A mismatch before the last attempt goes round the loop again, and the page is written
        // anew.
        if (lastAttempt)
        {
            throw readback_mismatch_error("Mismatch in " + std::to_string(count) +
                                     " byte page-mode programming");
        }
    }
}
