/*
 * Implements the generation-independent parts of a GPU device. It decodes ID fields from register
 * 0 and gives bounds-checked byte access to the PROM window. It also bit-bangs I2C on top of the
 * device's line accessors: GetCachedI2CLines supplies the last written levels, SetI2CLines drives
 * them and GetI2CLines reads them live. Start, stop and bit transfer set lines and then poll with
 * WaitI2CLines. Bytes are eight bit transfers, most significant bit first, and the acknowledge and
 * byte calls are thin wrappers over these.
 */
#include "hw/device/DeviceGPUImpl.h"

#include "core/CrossPlatform.h"
#include "core/Log.h"
#include "core/TextHelpers.h"

#include <stdexcept>
#include <string>

CDeviceGPUImpl::CDeviceGPUImpl(CRefPtr<IPCIDeviceAccessor> accessor, int32_t deviceKind)
    : CDeviceBaseImpl(std::move(accessor), deviceKind)
{
}

uint32_t CDeviceGPUImpl::GetArchitecture()
{
    // Bits 24-28 of register 0: for example 0x16400000 gives 0x16, and the implementation below
    // takes bits 20-23 of the same value, giving 4.
    return (Read32(0) >> 24) & 0x1F;
}

uint32_t CDeviceGPUImpl::GetImplementation()
{
    return (Read32(0) >> 20) & 0xF;
}

void CDeviceGPUImpl::LogRestoreFailure(const char* what, const char* reason)
{
    *GetLog() << LogLevel(LogTier::Console) << "Could not restore " << what
              << " after EEPROM access: " << reason << LogEndl;
}

void CDeviceGPUImpl::Delay(uint32_t microseconds)
{
    GetCrossPlatform()->DelayMicroseconds(microseconds);
}

uint32_t CDeviceGPUImpl::WindowRegister(uint32_t window, uint32_t size, int64_t offset,
                                        const char* what)
{
    // The offset is widened to 64 bits so a negative int32 offset is rejected instead of wrapping;
    // an offset equal to size is also out of range.
    if (offset < 0 || offset >= static_cast<int64_t>(size))
    {
        throw std::out_of_range(std::string(what) + " offset " +
                                ToHexString(static_cast<uint32_t>(offset), 1) +
                                " is outside the window of " + ToHexString(size, 1) + " bytes");
    }
    return window + static_cast<uint32_t>(offset);
}

uint8_t CDeviceGPUImpl::ReadROMByte(int32_t offset)
{
    const uint32_t reg = WindowRegister(kPromWindow, kPromWindowSize, offset, "PROM window");
    // Reads the aligned dword and extracts byte lane reg & 3, counting from the least significant
    // byte; lane 2, for example, is a shift of 16.
    const uint32_t dword = Read32(reg & ~3u);
    return static_cast<uint8_t>(dword >> (8 * (reg & 3u)));
}

void CDeviceGPUImpl::WriteROMByte(int32_t offset, uint8_t value)
{
    WriteRegister8(WindowRegister(kPromWindow, kPromWindowSize, offset, "PROM window"), value);
}

static bool LineMatches(int actual, int wanted)
{
    // A level of -1 on either side matches anything, so a wanted state of {1, -1} checks only SDA.
    return actual == -1 || wanted == -1 || actual == wanted;
}

int32_t CDeviceGPUImpl::WaitI2CLines(uint8_t port, I2CLineState wanted)
{
    // Reads the lines at most kLineWaitReads times, waiting 1 microsecond between reads but not
    // after the last one.
    for (int read = 1; read <= kLineWaitReads; ++read)
    {
        const I2CLineState lines = GetI2CLines(port);
        if (LineMatches(lines.sda, wanted.sda) && LineMatches(lines.scl, wanted.scl))
        {
            return kI2CDone;
        }
        if (read < kLineWaitReads)
        {
            Delay(1);
        }
    }
    return kI2CLineTimeout;
}

void CDeviceGPUImpl::PortMaskToList(std::vector<uint8_t>& ports, uint16_t mask)
{
    // Only bits 0-15 of the mask are used, and ports are appended in ascending order without
    // clearing the list first.
    for (uint8_t port = 0; port < 16; ++port)
    {
        if (mask & (1u << port))
        {
            ports.push_back(port);
        }
    }
}

int32_t CDeviceGPUImpl::I2CStart(uint8_t port)
{
    // Starting from the cached state keeps the other line at its last written level. A start
    // condition is SDA falling while SCL is high. A failed wait does not cut the sequence short;
    // SDA is still pulled low and the failure is reported at the end.
    I2CLineState lines = GetCachedI2CLines(port);
    lines.sda = 1;
    SetI2CLines(port, lines);
    const int32_t sdaHigh = WaitI2CLines(port, {1, -1});
    Delay(5);
    lines.scl = 1;
    SetI2CLines(port, lines);
    const int32_t sclHigh = WaitI2CLines(port, {-1, 1});
    Delay(5);
    lines.sda = 0;
    SetI2CLines(port, lines);
    Delay(5);
    return (sdaHigh != kI2CDone || sclHigh != kI2CDone) ? kI2CStartFailed : kI2CDone;
}

int32_t CDeviceGPUImpl::I2CStop(uint8_t port)
{
    // A stop condition is SDA rising while SCL is high, so SDA is driven low before SCL is
    // released.
    I2CLineState lines = GetCachedI2CLines(port);
    lines.sda = 0;
    SetI2CLines(port, lines);
    Delay(1);
    lines.scl = 1;
    SetI2CLines(port, lines);
    const int32_t sclHigh = WaitI2CLines(port, {-1, 1});
    Delay(1);
    lines.sda = 1;
    SetI2CLines(port, lines);
    const int32_t sdaHigh = WaitI2CLines(port, {1, -1});
    Delay(5);
    return (sdaHigh != kI2CDone || sclHigh != kI2CDone) ? kI2CStopFailed : kI2CDone;
}

int32_t CDeviceGPUImpl::TransferI2CBit(uint8_t port, int bitOut, int& bitIn)
{
    I2CLineState lines = GetCachedI2CLines(port);
    // SCL is lowered first when it is cached as not low, so that SDA changes only while the clock
    // is low.
    if (lines.scl != 0)
    {
        lines.scl = 0;
        SetI2CLines(port, lines);
        Delay(1);
    }
    lines.sda = bitOut;
    SetI2CLines(port, lines);
    Delay(2);
    lines.scl = 1;
    SetI2CLines(port, lines);
    const int32_t status = WaitI2CLines(port, {-1, 1});
    Delay(2);
    // SDA is sampled from a live read while SCL is high. A timeout from the SCL wait is returned,
    // but the clock is still lowered.
    bitIn = GetI2CLines(port).sda;
    Delay(2);
    lines.scl = 0;
    SetI2CLines(port, lines);
    Delay(2);
    return status;
}

int32_t CDeviceGPUImpl::TransferI2CByte(uint8_t port, uint8_t byteOut, uint8_t& byteIn)
{
    int32_t status = kI2CDone;
    // Stops at the first failed bit. For example, 0xA5 sends the bits 1,0,1,0,0,1,0,1. Any read
    // level other than 1 counts as 0.
    for (int round = 0; round < 8 && status == kI2CDone; ++round)
    {
        int bitIn = 0;
        status = TransferI2CBit(port, (byteOut >> 7) & 1, bitIn);
        byteOut = static_cast<uint8_t>(byteOut << 1);
        byteIn = static_cast<uint8_t>((byteIn << 1) | (bitIn == 1 ? 1 : 0));
    }
    return status;
}

int32_t CDeviceGPUImpl::I2CSendAck(uint8_t port, int32_t bit)
{
    int ignored = 0;
    return TransferI2CBit(port, bit, ignored);
}

int32_t CDeviceGPUImpl::I2CReadAck(uint8_t port, int32_t& ack)
{
    int bitIn = 0;
    // Sending 1 releases SDA so the slave can pull it low to acknowledge.
    const int32_t status = TransferI2CBit(port, 1, bitIn);
    ack = bitIn;
    return status;
}

int32_t CDeviceGPUImpl::I2CWriteByte(uint8_t port, uint8_t byte)
{
    uint8_t ignored = 0;
    return TransferI2CByte(port, byte, ignored);
}

int32_t CDeviceGPUImpl::I2CReadByte(uint8_t port, uint8_t& byte)
{
    byte = 0;
    // Sending 0xFF keeps SDA released for every bit, so the slave drives the data. The byte is
    // cleared first because TransferI2CByte only shifts into it.
    return TransferI2CByte(port, 0xFF, byte);
}
