/*
 * Drives the EEPROM's SPI pins bit by bit through the device's control register. Each pin change
 * is a WriteControl followed by a ReadControl, which caches the register in m_control, so every
 * later write is built on the value last read back. A CSoftwareSpiSession brackets each use:
 * EnterSoftwareSpi loads that cache, and LeaveSoftwareSpi ends any open frame before giving up the
 * pins. SendByte, ClockInByte and PulseClock move bytes most significant bit first, and SendFrame
 * and WaitWhileBusy build whole commands from them.
 */
#include "eeprom/EEPROMSerialImpl.h"

#include "core/CrossPlatform.h"

#include <stdexcept>
#include <string>

namespace
{
constexpr uint32_t kSoftwareControl = 1u << 0;
constexpr uint32_t kChipSelectHigh = 1u << 1;
constexpr uint32_t kClock = 1u << 2;
constexpr uint32_t kDataOut = 1u << 3;
constexpr uint32_t kDataIn = 1u << 4;
// Read after every clock edge so that the edge has reached the pins.
constexpr uint32_t kFlushRegister = 0x200;
constexpr uint32_t kChipSelectSettle = 2;
constexpr uint32_t kStatusPolls = 1000;
constexpr uint8_t kReadStatus = 0x05;
} // namespace

CEEPROMSerialImpl::CSoftwareSpiSession::CSoftwareSpiSession(CEEPROMSerialImpl& owner)
    : m_owner(owner)
{
    try
    {
        // The rethrow below passes the entering error on unchanged, once LeaveQuietly has run.
        m_owner.EnterSoftwareSpi();
    }
    catch (...)
    {
        // Entering may have taken the pins before it failed: give them back.
        LeaveQuietly();
        throw;
    }
}

CEEPROMSerialImpl::CSoftwareSpiSession::~CSoftwareSpiSession()
{
    LeaveQuietly();
}

void CEEPROMSerialImpl::CSoftwareSpiSession::LeaveQuietly() noexcept
{
    try
    {
        m_owner.LeaveSoftwareSpi();
    }
    catch (...)
    {
        // Nothing more can be done for the pins; the error that unwinds is
        // the one to report.
    }
}

uint32_t CEEPROMSerialImpl::ReadControl()
{
    // SelectChip, DeselectChip, PulseClock and SendByte all build their writes from this cached
    // value.
    m_control = Device().ReadROMControl();
    return m_control;
}

void CEEPROMSerialImpl::WriteControl(uint32_t value)
{
    Device().WriteROMControl(value);
}

void CEEPROMSerialImpl::Delay(uint32_t microseconds)
{
    GetCrossPlatform()->DelayMicroseconds(microseconds);
}

void CEEPROMSerialImpl::EnterSoftwareSpi()
{
    // Must come before any frame: until this read, m_control holds no register value to build pin
    // writes from.
    Device().IdleROMControl();
    ReadControl();
}

void CEEPROMSerialImpl::LeaveSoftwareSpi()
{
    uint32_t value = ReadControl();
    // Software control held while chip select is low means a frame is still open.
    if ((value & kSoftwareControl) && !(value & kChipSelectHigh))
    {
        // Left in the middle of a frame: release the chip first, so that it
        // ends the command it was given instead of seeing half of another.
        value |= kChipSelectHigh;
        WriteControl(value);
        ReadControl();
    }
    // Chip select keeps whatever state the register had, so after an open frame it stays high when
    // software control is dropped.
    WriteControl(value & ~kSoftwareControl);
    ReadControl();
}

void CEEPROMSerialImpl::SelectChip()
{
    WriteControl(m_control & ~kChipSelectHigh);
    ReadControl();
    Delay(kChipSelectSettle);
}

void CEEPROMSerialImpl::DeselectChip()
{
    // Settling before raising chip select as well as after, so the last clock edge is done before
    // the part is released and the next select comes only after a pause.
    Delay(kChipSelectSettle);
    WriteControl(m_control | kChipSelectHigh);
    ReadControl();
    Delay(kChipSelectSettle);
}

void CEEPROMSerialImpl::PulseClock()
{
    // The register as last read back: nothing else drives it while the pins
    // are ours, so reading it again would only cost an access.
    const uint32_t value = m_control & ~kDataIn;
    WriteControl(value | kClock);
    ReadControl();
    Device().Read32(kFlushRegister);
    WriteControl(value & ~kClock);
    ReadControl();
    Device().Read32(kFlushRegister);
}

void CEEPROMSerialImpl::SendByte(uint8_t value)
{
    // Most significant bit first, with data out set before the clock rises. Example: 0x05 goes out
    // as 0,0,0,0,0,1,0,1.
    for (int bit = 7; bit >= 0; --bit)
    {
        const bool one = (value >> bit) & 1u;
        WriteControl((m_control & ~(kDataOut | kDataIn)) | (one ? kDataOut : 0));
        ReadControl();
        PulseClock();
    }
}

uint8_t CEEPROMSerialImpl::ClockInByte(SampleEdge edge)
{
    uint8_t value = 0;
    for (int bit = 0; bit < 8; ++bit)
    {
        if (edge == SampleEdge::AfterPulse)
        {
            PulseClock();
        }
        // Each sample is shifted in from the right, so the first bit read ends up as bit 7.
        value = static_cast<uint8_t>(value << 1 | (DataIn(ReadControl()) ? 1 : 0));
        if (edge == SampleEdge::BeforePulse)
        {
            PulseClock();
        }
    }
    return value;
}

void CEEPROMSerialImpl::SendAddress(uint32_t address)
{
    // Three bytes, high first, and bits above 23 are dropped. Example: 0x012345 goes out as 0x01,
    // 0x23, 0x45.
    SendByte(static_cast<uint8_t>(address >> 16));
    SendByte(static_cast<uint8_t>(address >> 8));
    SendByte(static_cast<uint8_t>(address));
}

void CEEPROMSerialImpl::SendFrame(std::initializer_list<uint8_t> bytes)
{
    SelectChip();
    for (const uint8_t value : bytes)
    {
        SendByte(value);
    }
    DeselectChip();
}

void CEEPROMSerialImpl::WaitWhileBusy(uint32_t firstDelay, uint32_t pollDelay)
{
    Delay(firstDelay);
    // The first poll follows firstDelay directly, and each later poll waits pollDelay more.
    for (uint32_t poll = 0; poll < kStatusPolls; ++poll)
    {
        if (poll != 0)
        {
            Delay(pollDelay);
        }
        SelectChip();
        SendByte(kReadStatus);
        const uint8_t status = ReceiveByte();
        DeselectChip();
        if ((status & 1u) == 0)
        {
            return;
        }
    }
    // The reported time is the longest wait in microseconds, converted to milliseconds, summed in
    // 64 bits so that 1000 polls cannot overflow. Example: firstDelay 50 and pollDelay 200 give
    // 200050 µs, reported as 200 ms.
    throw chip_busy_error(
        "Exceeded maximum wait time to program a single page: " +
        std::to_string((uint64_t{firstDelay} + uint64_t{kStatusPolls} * pollDelay) / 1000) + " ms");
}

uint32_t CEEPROMSerialImpl::EraseBlockFor(uint32_t address, uint32_t count) const
{
    // Example: KbytesPerBlock 4 gives a 4096-byte block. A count of zero passes every check below.
    const uint32_t block = m_part.KbytesPerBlock * 1024u;
    if (block == 0)
    {
        throw std::runtime_error("Display adapter's EEPROM does not support block erase");
    }
    if (count % block != 0)
    {
        throw std::domain_error("Can only erase full pages");
    }
    if (address % block != 0)
    {
        throw std::domain_error("Can only erase pages starting on a page boundry");
    }
    // Summed in 64 bits, so an address near the top of the range cannot wrap past the size check.
    if (uint64_t{address} + count > PartSize())
    {
        throw std::domain_error("Can only erase pages within the identified device's size");
    }
    return block;
}

std::string CEEPROMSerialImpl::MismatchText(uint32_t count)
{
    return "Mismatch in " + std::to_string(count) + " byte page-mode programming";
}
