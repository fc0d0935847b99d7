/*
 * Simulates an I2C microcontroller with a flash array and two modes, bootloader (m_mode 0) and
 * application (1). OnWrite takes the first byte of each write as a command and accepts it only if
 * KnowsCommand allows it in the present mode. A write carrying a count and data runs at stop
 * through ExecuteWrite. A lone command byte followed by a repeated-start read makes OnAddress
 * build a reply from ReplyFor, which OnRead hands out byte by byte. Erase and program commands
 * work on pages of the application area, leave a busy count and a status that later polls consume,
 * and write the flash back to the application file.
 */
#include "sim/SimMcu.h"

#include "core/Range.h"
#include "core/TextHelpers.h"
#include "sim/SimFiles.h"

#include <algorithm>
#include <stdexcept>

namespace
{
// Paragraph commands are the 32 codes from kParagraphBase up, each naming one 32-byte slice: of
// the page buffer in bootloader mode, or of the flash at the read page in application mode; e.g.
// command 0x43 is paragraph 3, bytes 96 to 127.
constexpr uint8_t kParagraphBase = 0x40;
constexpr uint32_t kParagraphSize = 32;
constexpr uint32_t kHeaderSize = 64;

bool IsParagraphCommand(uint8_t command)
{
    return command >= kParagraphBase && command < kParagraphBase + 32;
}

// Low byte first: Little(0x0103, 2) gives {0x03, 0x01}, so multi-byte replies reach the reader
// least significant byte first.
std::vector<uint8_t> Little(uint32_t value, size_t bytes)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < bytes; ++i)
    {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    return out;
}
} // namespace

CSimMcuSlave::CSimMcuSlave(std::string name, uint8_t address, SimMcuConfig config)
    : CSimI2CByteSlave(name, address), m_name(std::move(name)), m_config(config),
      m_flash(kFlashSize, 0xFF)
{
}

// MSB-first CRC with polynomial 0x04C11DB7, starting from all ones and with no final inversion;
// the same function checks the application body and answers the page-buffer CRC query, so both
// sides must compute it this way.
uint32_t CSimMcuSlave::Crc32(const uint8_t* bytes, size_t length)
{
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < length; ++i)
    {
        crc ^= static_cast<uint32_t>(bytes[i]) << 24;
        for (int bit = 0; bit < 8; ++bit)
        {
            crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
        }
    }
    return crc;
}

void CSimMcuSlave::InstallApplication(const std::vector<uint8_t>& file)
{
    // Throws before touching the flash, so a rejected file leaves the previous application intact;
    // a file exactly as large as the area still fits.
    if (file.size() > kFlashSize - kApplicationOffset)
    {
        throw std::runtime_error("MCU application larger than the flash");
    }
    // Erasing the whole area first means a shorter image leaves no bytes of an earlier, longer one
    // behind.
    std::fill(m_flash.begin() + kApplicationOffset, m_flash.end(), 0xFF);
    std::copy(file.begin(), file.end(), m_flash.begin() + kApplicationOffset);
}

bool CSimMcuSlave::IsApplicationValid() const
{
    const uint8_t* header = m_flash.data() + kApplicationOffset;
    // The header must start with the bytes "GMAC" and hold its own length, 64, at byte 6; bytes
    // 28-31 and 32-35 are the little-endian body size and body CRC.
    if (!std::equal(header, header + 4, "GMAC") || header[6] != kHeaderSize)
    {
        return false;
    }
    const uint32_t size = header[28] | (header[29] << 8) | (header[30] << 16) |
                          (static_cast<uint32_t>(header[31]) << 24);
    const uint32_t crc = header[32] | (header[33] << 8) | (header[34] << 16) |
                         (static_cast<uint32_t>(header[35]) << 24);
    // A size that would run the body past the end of the flash makes the image invalid instead of
    // letting the CRC read outside the array.
    if (!RangeFits(kApplicationOffset + kHeaderSize, size, kFlashSize))
    {
        return false;
    }
    return Crc32(header + kHeaderSize, size) == crc;
}

// Codes 0x10-0x13 and the paragraph commands are taken in either mode, 0x20-0x27 only in
// bootloader mode, and 0x28 only in application mode when the config does not refuse it; a false
// result makes OnWrite refuse the byte.
bool CSimMcuSlave::KnowsCommand(uint8_t command) const
{
    switch (command)
    {
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13:
        return true;
    case 0x28:
        return m_mode == 1 && !m_config.refusesReadPage;
    default:
        break;
    }
    if (IsParagraphCommand(command))
    {
        return true;
    }
    return m_mode == 0 && command >= 0x20 && command <= 0x27;
}

bool CSimMcuSlave::OnAddress(bool read)
{
    // Refusing every address makes an absent MCU look like an empty slot on the bus.
    if (m_config.absent)
    {
        return false;
    }
    if (read)
    {
        m_reply.clear();
        m_replyIndex = 0;
        // A reply exists only when the write before it sent exactly one accepted command byte;
        // otherwise m_reply stays empty and OnRead returns 0xFF. The reply is a length byte, then
        // the data: a read after 0x27 gives 2, then the version's low and high bytes.
        if (m_commandAccepted && m_received.size() == 1 && !m_config.emptyReplies)
        {
            const std::vector<uint8_t> data = ReplyFor(m_received[0]);
            m_reply.push_back(static_cast<uint8_t>(data.size()));
            m_reply.insert(m_reply.end(), data.begin(), data.end());
        }
        else if (m_commandAccepted && m_received.size() == 1)
        {
            // With emptyReplies the read still gets a length byte, but it is 0.
            m_reply.push_back(0);
        }
        m_received.clear();
        return true;
    }
    m_received.clear();
    // A new write address forgets the previous acceptance, so its first byte is judged as a
    // command afresh.
    m_commandAccepted = false;
    return true;
}

bool CSimMcuSlave::OnWrite(uint8_t byte)
{
    if (m_received.empty())
    {
        // After a refused command, m_received stays empty, so nothing of that write is kept and no
        // command is logged.
        m_commandAccepted = KnowsCommand(byte);
        if (!m_commandAccepted)
        {
            return false;
        }
        m_commands.push_back(byte);
    }
    m_received.push_back(byte);
    return true;
}

uint8_t CSimMcuSlave::OnRead()
{
    return m_replyIndex < m_reply.size() ? m_reply[m_replyIndex++] : 0xFF;
}

void CSimMcuSlave::OnStop()
{
    // A lone command byte waits for the repeated start of its read.
    if (m_commandAccepted && m_received.size() >= 2)
    {
        ExecuteWrite();
        m_received.clear();
    }
}

void CSimMcuSlave::ExecuteWrite()
{
    // A write must be command, count, then exactly count data bytes; any other length is dropped.
    // E.g. {0x28, 2, 0x05, 0x00} sets the read page to 5.
    const uint8_t command = m_received[0];
    const size_t count = m_received[1];
    if (m_received.size() != count + 2)
    {
        return;
    }
    const std::vector<uint8_t> data(m_received.begin() + 2, m_received.end());
    const auto word = [&] { return static_cast<uint16_t>(data[0] | (data[1] << 8)); };
    switch (command)
    {
    case 0x11:
        if (count >= 1)
        {
            m_bootOverride = data[0];
        }
        return;
    case 0x12:
        if (!m_config.ignoresReset)
        {
            // Reset enters the bootloader when the boot override is 1 or the application image
            // fails its check, otherwise the application; ignoresReset leaves the mode unchanged.
            m_mode = (m_bootOverride == 1 || !IsApplicationValid()) ? 0 : 1;
        }
        return;
    case 0x22:
    case 0x24:
        if (count >= 2)
        {
            StartOperation(command == 0x22, word());
        }
        return;
    case 0x28:
        if (count >= 2)
        {
            m_readPage = word();
        }
        return;
    default:
        break;
    }
    // Paragraph data reaches the page buffer only in bootloader mode and only with exactly 32
    // bytes; other paragraph writes are accepted and ignored.
    if (IsParagraphCommand(command) && m_mode == 0 && count == kParagraphSize)
    {
        std::copy(data.begin(), data.end(),
                  m_pageBuffer.begin() + (command - kParagraphBase) * kParagraphSize);
    }
}

void CSimMcuSlave::StartOperation(bool erase, uint16_t page)
{
    // Pages count from the start of the application area; a page running past the flash gives
    // status 2 and leaves the flash untouched.
    const uint64_t start = kApplicationOffset + static_cast<uint64_t>(page) * kPageSize;
    const bool inRange = start + kPageSize <= kFlashSize;
    uint8_t status = inRange ? 0 : 2;
    if (inRange && erase)
    {
        std::fill_n(m_flash.begin() + static_cast<ptrdiff_t>(start), kPageSize, 0xFF);
        ++m_erases;
    }
    else if (inRange)
    {
        if (static_cast<int>(page) == m_config.failProgramPage)
        {
            status = 2;
        }
        else
        {
            for (uint32_t i = 0; i < kPageSize; ++i)
            {
                // Programming ANDs the buffer into the flash, so it can only clear bits; a page
                // takes the buffer exactly only after an erase has set it to 0xFF.
                m_flash[start + i] &= m_pageBuffer[i];
            }
            ++m_programs;
        }
    }
    (erase ? m_eraseBusy : m_programBusy) = m_config.busyPolls;
    (erase ? m_eraseStatus : m_programStatus) = status;
    // Saved after every in-range operation, a failed program included, so the file tracks the
    // flash as the host left it.
    if (inRange && !m_applicationFile.empty())
    {
        SaveApplication();
    }
}

void CSimMcuSlave::SaveApplication() const
{
    auto end = m_flash.end();
    // Trailing 0xFF bytes are trimmed, so the file ends at the last byte that is not 0xFF; a fully
    // erased area saves an empty file.
    while (end != m_flash.begin() + kApplicationOffset && *(end - 1) == 0xFF)
    {
        --end;
    }
    WriteSimFile("MCU application", m_applicationFile,
                 std::span(m_flash.begin() + kApplicationOffset, end), SimFileWrite::kReplace);
}

uint8_t CSimMcuSlave::PollStatus(bool erase)
{
    int& busy = erase ? m_eraseBusy : m_programBusy;
    // Each poll while busy returns 1 and counts down without going below zero; with busyPolls 2
    // the first two polls return 1 and the third the status. stuckBusy keeps returning 1.
    if (m_config.stuckBusy || busy > 0)
    {
        busy = std::max(0, busy - 1);
        return 1;
    }
    return erase ? m_eraseStatus : m_programStatus;
}

std::vector<uint8_t> CSimMcuSlave::ReplyFor(uint8_t command)
{
    switch (command)
    {
    case 0x10:
        return {m_bootOverride};
    case 0x13:
        return {m_mode};
    case 0x20:
        return Little(kFlashSize, 4);
    case 0x21:
        // The page-buffer CRC has its low bit flipped when the config asks for a bad CRC, so the
        // host's comparison fails.
        return Little(Crc32(m_pageBuffer.data(), m_pageBuffer.size()) ^
                          (m_config.badPageBufferCrc ? 1u : 0u),
                      4);
    case 0x23:
        return {PollStatus(true)};
    case 0x25:
        return {PollStatus(false)};
    case 0x26:
        return {static_cast<uint8_t>(IsApplicationValid() ? 1 : 0)};
    case 0x27:
        return Little(m_config.bootloaderVersion, 2);
    default:
        break;
    }
    if (IsParagraphCommand(command))
    {
        const uint32_t paragraph = command - kParagraphBase;
        if (m_mode == 0)
        {
            const auto first = m_pageBuffer.begin() + paragraph * kParagraphSize;
            return {first, first + kParagraphSize};
        }
        const uint64_t start =
            static_cast<uint64_t>(m_readPage) * kPageSize + paragraph * kParagraphSize;
        if (start + kParagraphSize > kFlashSize)
        {
            // A paragraph past the flash end answers with an empty reply, sent as a length byte of
            // 0.
            return {};
        }
        const auto first = m_flash.begin() + static_cast<ptrdiff_t>(start);
        return {first, first + kParagraphSize};
    }
    return {};
}
