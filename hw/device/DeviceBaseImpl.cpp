/*
 * Implements the common device base. Register, configuration-space and bus-location calls are
 * forwarded to the PCI accessor held in m_accessor. Optional features get neutral answers: no
 * ports, no children, a zero timer, and false. The I2C and SMBus transactions are built only from
 * the six line-level calls (start, stop, send/read ack, write/read byte), chained so that each
 * step runs only while the status is still kI2CDone. As a result, a subclass that supplies those
 * six calls and its port list gets every transaction for free. The ChiL routine layers SMBus
 * process calls on top to save the regulator's access byte on disable and write it back on enable,
 * so an enable only ever follows an earlier disable on the same object.
 */
#include "hw/device/DeviceBaseImpl.h"

#include "core/Log.h"
#include "core/TextHelpers.h"

#include <algorithm>

namespace
{
// Process-call command byte used to write a ChiL register; the data word carries the new value
// together with the register number.
constexpr uint8_t kChiLWriteCommand = 0xD0;
// Process-call command byte used to read a ChiL register; the register number is sent as the data
// word.
constexpr uint8_t kChiLReadCommand = 0xD1;
// The two identification registers whose low bytes decide whether the access control is touched at
// all.
constexpr uint8_t kChiLIdRegisterA = 0x8C;
constexpr uint8_t kChiLIdRegisterB = 0x91;
// The access-control register; it also forms the low byte of the write data word.
constexpr uint8_t kChiLAccessRegister = 0xD4;

void LogLine(CLog& log, const std::string& text)
{
    // The level is set before every line, so each one lands at the detail tier whatever level the
    // log held before.
    log.SetLevel(LogTier::Detail);
    log << text << std::endl;
}

std::string IdentificationText(uint8_t a, uint8_t b)
{
    // Two bytes as two-digit hex separated by two spaces, e.g. 1 and 2 give "01  02".
    return ToHex(a, 2) + "  " + ToHex(b, 2);
}
} // namespace

CDeviceBaseImpl::CDeviceBaseImpl(CRefPtr<IPCIDeviceAccessor> accessor, int32_t deviceKind)
    : m_accessor(std::move(accessor)), m_deviceKind(deviceKind)
{
}

CDeviceBaseImpl::~CDeviceBaseImpl() = default;

void CDeviceBaseImpl::WriteRegister8(uint32_t offset, uint8_t value)
{
    m_accessor->Write8(offset, value);
}

// ---------------------------------------------------------------------------
// I2C: ports and line-level operations (a device without I2C lines)

bool CDeviceBaseImpl::HasI2CPort(uint8_t port)
{
    // The list is rebuilt on every call; the base list is empty, so without an override of
    // GetI2CPorts this returns false for every port.
    const std::vector<uint8_t> ports = GetI2CPorts();
    return std::find(ports.begin(), ports.end(), port) != ports.end();
}

std::vector<uint8_t> CDeviceBaseImpl::GetI2CPorts()
{
    return {};
}

bool CDeviceBaseImpl::IsValidI2CAddress(uint8_t address)
{
    // Rejects addresses whose top nibble is 0x0 or 0xF: 0x0A and 0xF2 are invalid, while 0x50 is
    // valid.
    const uint8_t high = address & 0xF0;
    return high != 0x00 && high != 0xF0;
}

bool CDeviceBaseImpl::AcquireI2CPort(uint8_t, CConsole*)
{
    return false;
}

bool CDeviceBaseImpl::ReleaseI2CPort(uint8_t, CConsole*)
{
    return false;
}

void CDeviceBaseImpl::BeginI2CPortAccess(uint8_t) {}

void CDeviceBaseImpl::EndI2CPortAccess(uint8_t) {}

int32_t CDeviceBaseImpl::I2CStart(uint8_t)
{
    // Every line-level operation in the base answers kI2CNoLines, so any transaction on a base
    // device fails at its first step.
    return kI2CNoLines;
}

int32_t CDeviceBaseImpl::I2CStop(uint8_t)
{
    return kI2CNoLines;
}

int32_t CDeviceBaseImpl::I2CSendAck(uint8_t, int32_t)
{
    return kI2CNoLines;
}

int32_t CDeviceBaseImpl::I2CReadAck(uint8_t, int32_t&)
{
    return kI2CNoLines;
}

int32_t CDeviceBaseImpl::I2CWriteByte(uint8_t, uint8_t)
{
    return kI2CNoLines;
}

int32_t CDeviceBaseImpl::I2CReadByte(uint8_t, uint8_t&)
{
    return kI2CNoLines;
}

// ---------------------------------------------------------------------------
// I2C transactions

int32_t CDeviceBaseImpl::I2CWrite(uint8_t port, uint8_t address, const std::vector<uint8_t>& bytes,
                                  uint32_t count, bool stop)
{
    // Each later step runs only while status is still kI2CDone; the first failure is returned and
    // every remaining step, including the stop, is skipped.
    int32_t status = I2CStart(port);
    if (status == kI2CDone)
    {
        // Clearing bit 0 marks the address byte as a write.
        status = I2CWriteByte(port, address & 0xFE);
    }
    int32_t ack = 0;
    if (status == kI2CDone)
    {
        status = I2CReadAck(port, ack);
    }
    // A nonzero ack bit means the slave did not acknowledge its address.
    if (status == kI2CDone && ack != 0)
    {
        status = kI2CAddressNack;
    }
    // Sends at most count bytes; bytes in the list beyond count are never sent.
    for (auto next = bytes.begin(); status == kI2CDone && count > 0 && next != bytes.end(); ++next)
    {
        status = I2CWriteByte(port, *next);
        if (status == kI2CDone)
        {
            status = I2CReadAck(port, ack);
        }
        if (status == kI2CDone && ack != 0)
        {
            status = kI2CDataNack;
        }
        --count;
    }
    // Count left over means the list ran out first: count 3 with a 2-byte list ends with count 1
    // and returns kI2CShortTransfer, without a stop.
    if (status == kI2CDone && count != 0)
    {
        status = kI2CShortTransfer;
    }
    // With stop false the bus is left held, so a following I2CRead begins with a repeated start;
    // the register and SMBus reads rely on this.
    if (status == kI2CDone && stop)
    {
        status = I2CStop(port);
    }
    return status;
}

// Reads `count` data bytes after an acknowledged address: acknowledges every
// byte but the last, then sends the stop when asked.
static int32_t ReadDataBytes(II2CMaster& master, uint8_t port, std::vector<uint8_t>& out,
                             uint32_t count, bool stop, int32_t status)
{
    // The count comes from the caller (or a slave's length byte): reserve no
    // more than a sane transfer, the vector grows if more bytes really come.
    constexpr uint32_t kReserveLimit = 4096;
    out.clear();
    // A count of 100000 reserves only 4096 bytes; push_back still grows the vector past that if
    // more bytes arrive.
    out.reserve(std::min(count, kReserveLimit));
    while (count > 0 && status == kI2CDone)
    {
        // Decrementing before the read lets count == 0 mark the final byte.
        --count;
        uint8_t byte = 0;
        status = master.I2CReadByte(port, byte);
        if (status == kI2CDone)
        {
            out.push_back(byte);
            // Count 3 sends ack bit 0 after the first two bytes and 1 after the third, which tells
            // the slave the read is over.
            status = master.I2CSendAck(port, count == 0 ? 1 : 0);
        }
    }
    if (status == kI2CDone && stop)
    {
        status = master.I2CStop(port);
    }
    return status;
}

// Start, the address with the read bit, and its acknowledge.
static int32_t AddressForRead(II2CMaster& master, uint8_t port, uint8_t address)
{
    int32_t status = master.I2CStart(port);
    if (status == kI2CDone)
    {
        // Setting bit 0 marks the address byte as a read.
        status = master.I2CWriteByte(port, address | 0x01);
    }
    int32_t ack = 0;
    if (status == kI2CDone)
    {
        status = master.I2CReadAck(port, ack);
    }
    if (status == kI2CDone && ack != 0)
    {
        status = kI2CAddressNack;
    }
    return status;
}

int32_t CDeviceBaseImpl::I2CRead(uint8_t port, uint8_t address, std::vector<uint8_t>& out,
                                 uint32_t count, bool stop)
{
    // A failed addressing still passes through ReadDataBytes, which clears out, reads nothing and
    // returns the failure status.
    const int32_t status = AddressForRead(*this, port, address);
    return ReadDataBytes(*this, port, out, count, stop, status);
}

// The register index as sent: high byte first when wide.
static std::vector<uint8_t> RegisterIndexBytes(uint16_t reg, bool wideIndex)
{
    std::vector<uint8_t> index;
    if (wideIndex)
    {
        // Register 0x1234 is sent as {0x12, 0x34} when wide and as {0x34} when narrow; the narrow
        // form drops the high byte.
        index.push_back(static_cast<uint8_t>(reg >> 8));
    }
    index.push_back(static_cast<uint8_t>(reg));
    return index;
}

// The prefix followed by at most `count` bytes of the list; the count the
// transaction must send stays prefix + count, so a list that is too short
// ends in status 7 instead of a read past its end.
static std::vector<uint8_t> PrefixedBytes(std::vector<uint8_t> prefix,
                                          const std::vector<uint8_t>& bytes, uint32_t count)
{
    const size_t taken = std::min<size_t>(count, bytes.size());
    prefix.insert(prefix.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(taken));
    return prefix;
}

int32_t CDeviceBaseImpl::I2CWriteRegister(uint8_t port, uint8_t address, uint16_t reg,
                                          const std::vector<uint8_t>& bytes, uint32_t count,
                                          bool wideIndex)
{
    std::vector<uint8_t> index = RegisterIndexBytes(reg, wideIndex);
    // total counts the index bytes plus the data bytes; the sum can wrap only when count is near
    // UINT32_MAX, e.g. 0xFFFFFFFF + 2 gives 1, which is less than count.
    const uint32_t total = static_cast<uint32_t>(index.size()) + count;
    if (total < count)
    {
        return kI2CShortTransfer;
    }
    const std::vector<uint8_t> message = PrefixedBytes(std::move(index), bytes, count);
    // When bytes holds fewer than count entries, the message is shorter than total and I2CWrite
    // returns kI2CShortTransfer.
    return I2CWrite(port, address, message, total, true);
}

int32_t CDeviceBaseImpl::I2CReadRegister(uint8_t port, uint8_t address, uint16_t reg,
                                         std::vector<uint8_t>& out, uint32_t count, bool wideIndex)
{
    const std::vector<uint8_t> index = RegisterIndexBytes(reg, wideIndex);
    // The index goes without a stop, so the read below starts with a repeated start to the same
    // address.
    const int32_t status =
        I2CWrite(port, address, index, static_cast<uint32_t>(index.size()), false);
    if (status != kI2CDone)
    {
        return status;
    }
    return I2CRead(port, address, out, count, true);
}

bool CDeviceBaseImpl::IsProbeableI2CAddress(uint8_t address)
{
    // Besides the invalid ranges, address 0x18 is never offered for probing.
    return address != 0x18 && IsValidI2CAddress(address);
}

int32_t CDeviceBaseImpl::SMBusSendByte(uint8_t port, uint8_t address, uint8_t byte)
{
    return I2CWrite(port, address, {byte}, 1, true);
}

int32_t CDeviceBaseImpl::SMBusReceiveByte(uint8_t port, uint8_t address, uint8_t& byte)
{
    std::vector<uint8_t> read;
    const int32_t status = I2CRead(port, address, read, 1, true);
    if (!read.empty())
    {
        byte = read[0];
    }
    return status;
}

int32_t CDeviceBaseImpl::SMBusWriteData(uint8_t port, uint8_t address, uint8_t command,
                                        uint16_t data, bool word)
{
    // Data is sent low byte first: command 0x10 with word 0xABCD gives {0x10, 0xCD, 0xAB}; a byte
    // write sends {0x10, 0xCD}.
    std::vector<uint8_t> message{command, static_cast<uint8_t>(data)};
    if (word)
    {
        message.push_back(static_cast<uint8_t>(data >> 8));
    }
    return I2CWrite(port, address, message, static_cast<uint32_t>(message.size()), true);
}

int32_t CDeviceBaseImpl::SMBusReadData(uint8_t port, uint8_t address, uint8_t command,
                                       uint16_t& data, bool word)
{
    // The command byte goes without a stop so that the read continues the same transaction.
    int32_t status = I2CWrite(port, address, {command}, 1, false);
    if (status != kI2CDone)
    {
        return status;
    }
    std::vector<uint8_t> read;
    status = I2CRead(port, address, read, word ? 2 : 1, true);
    if (!read.empty())
    {
        // data is changed only when something arrived; in word mode a single arrived byte leaves
        // data holding just that byte.
        data = read[0];
        if (word && read.size() > 1)
        {
            data = static_cast<uint16_t>(read[0] | (read[1] << 8));
        }
    }
    return status;
}

int32_t CDeviceBaseImpl::I2CBlockRead(uint8_t port, uint8_t address, std::vector<uint8_t>& out,
                                      bool stop)
{
    int32_t status = AddressForRead(*this, port, address);
    uint8_t length = 0;
    if (status == kI2CDone)
    {
        // The first byte the slave returns is the block length.
        status = I2CReadByte(port, length);
    }
    if (status == kI2CDone)
    {
        // Ack bit 0 keeps the slave sending after the length byte.
        status = I2CSendAck(port, 0);
    }
    // On failure a count of 0 is passed, so nothing is read and the failure status comes back
    // unchanged; a length of 0 reads no data but still sends the stop when asked.
    return ReadDataBytes(*this, port, out, status == kI2CDone ? length : 0, stop, status);
}

int32_t CDeviceBaseImpl::I2CBlockWrite(uint8_t port, uint8_t address,
                                       const std::vector<uint8_t>& bytes, uint32_t count, bool stop)
{
    return I2CWrite(port, address, bytes, count, stop);
}

int32_t CDeviceBaseImpl::SMBusBlockWrite(uint8_t port, uint8_t address, uint8_t command,
                                         uint32_t count, const std::vector<uint8_t>& bytes)
{
    // The message is the command, the count as one byte, then up to count data bytes, so the
    // transaction must send count + 2 bytes.
    const uint32_t total = count + 2;
    if (total < count)
    {
        return kI2CShortTransfer;
    }
    const std::vector<uint8_t> message =
        PrefixedBytes({command, static_cast<uint8_t>(count)}, bytes, count);
    return I2CBlockWrite(port, address, message, total, true);
}

int32_t CDeviceBaseImpl::SMBusBlockRead(uint8_t port, uint8_t address, uint8_t command,
                                        std::vector<uint8_t>& out)
{
    // The command goes without a stop, and the block read then follows with a repeated start.
    const int32_t status = I2CBlockWrite(port, address, {command}, 1, false);
    if (status != kI2CDone)
    {
        return status;
    }
    return I2CBlockRead(port, address, out, true);
}

int32_t CDeviceBaseImpl::SMBusProcessCall(uint8_t port, uint8_t address, uint8_t command,
                                          uint16_t data, uint16_t& reply)
{
    // Data is sent low byte first, after the command byte.
    const std::vector<uint8_t> message{command, static_cast<uint8_t>(data),
                                       static_cast<uint8_t>(data >> 8)};
    int32_t status = I2CWrite(port, address, message, 3, false);
    if (status != kI2CDone)
    {
        return status;
    }
    std::vector<uint8_t> read;
    status = I2CRead(port, address, read, 2, true);
    // reply is set only when both bytes arrived; it is assembled little-endian.
    if (read.size() == 2)
    {
        reply = static_cast<uint16_t>(read[0] | (read[1] << 8));
    }
    return status;
}

bool CDeviceBaseImpl::ReadChiLRegister(uint8_t reg, uint16_t& reply)
{
    // The register number goes out as the data word (high byte 0); true only when the whole
    // process call completed.
    return SMBusProcessCall(kI2CChiLPort, kI2CChiLAddress, kChiLReadCommand, reg, reply) ==
           kI2CDone;
}

void CDeviceBaseImpl::SetChiLI2CAccess(bool enable, CLog& log)
{
    uint16_t replyA = 0;
    uint16_t replyB = 0;
    // Because of short-circuit evaluation, register B is not read when the read of register A
    // fails.
    if (!ReadChiLRegister(kChiLIdRegisterA, replyA) || !ReadChiLRegister(kChiLIdRegisterB, replyB))
    {
        LogLine(log, "Failed to read ChiL registers");
        return;
    }
    const auto a = static_cast<uint8_t>(replyA);
    const auto b = static_cast<uint8_t>(replyB);
    // Only (a, b) = (1, 2), or a = 14 with any b, continues; any other part is logged and left
    // alone.
    if (!((a == 1 && b == 2) || a == 14))
    {
        LogLine(log, "No need to disable ChiL i2c access " + IdentificationText(a, b));
        return;
    }
    // A disabling writes 0 as the access byte.
    uint8_t value = 0;
    if (!enable)
    {
        uint16_t current = 0;
        if (!ReadChiLRegister(kChiLAccessRegister, current))
        {
            LogLine(log, "Failed to read ChiL i2c access control register");
            return;
        }
        // Only the low byte of the reply is kept, and it is what a later enabling writes back.
        m_savedChiLAccess = static_cast<uint8_t>(current);
        m_chiLAccessSaved = true;
        LogLine(log, "Data = " + ToHex(current, 4));
        LogLine(log, "Disabling ChiL i2c access " + IdentificationText(a, b));
    }
    else
    {
        LogLine(log, "Enabling ChiL i2c access " + IdentificationText(a, b));
        // The saved flag is never cleared, so repeated enablings write back the same byte.
        if (!m_chiLAccessSaved)
        {
            // Nothing was read by a disabling: writing a guess could lock the
            // regulator's access in a state no one chose.
            LogLine(log, "ChiL i2c access control was not saved; left unchanged");
            return;
        }
        value = m_savedChiLAccess;
    }
    // The high byte carries the access value and the low byte the register: value 0 gives 0x00D4,
    // and a saved 0x5A gives 0x5AD4.
    const uint16_t data = static_cast<uint16_t>(value << 8 | kChiLAccessRegister);
    LogLine(log, "Data = " + ToHex(data, 4));
    uint16_t reply = 0;
    // The reply of the write call is not used; only the status is checked.
    if (SMBusProcessCall(kI2CChiLPort, kI2CChiLAddress, kChiLWriteCommand, data, reply) != kI2CDone)
    {
        LogLine(log, "Failed to write ChiL i2c access control register");
    }
}

// ---------------------------------------------------------------------------
// IDevice: forwarding to the accessor

void IdleDeviceROMControl(IDevice& device)
{
    const uint32_t control = device.ReadROMControl();
    // Clears the low three bits and sets bits 0 and 1: a control of 0xF5 becomes 0xF3.
    device.WriteROMControl((control & ~7u) | 3u);
    // The value read back is discarded; only the extra read is wanted.
    static_cast<void>(device.ReadROMControl());
}

void CDeviceBaseImpl::ScanForChildren(const std::vector<CRefPtr<IPCIDeviceAccessor>>&, CLog&) {}

int32_t CDeviceBaseImpl::GetDeviceKind()
{
    return m_deviceKind;
}

void CDeviceBaseImpl::PrintLocation(std::ostream& out, bool shortForm)
{
    m_accessor->PrintLocation(out, shortForm);
}

void CDeviceBaseImpl::MapRegisters()
{
    m_accessor->MapRegisters();
}

void CDeviceBaseImpl::UnmapRegisters()
{
    m_accessor->UnmapRegisters();
}

uint8_t CDeviceBaseImpl::Read8(uint32_t offset)
{
    return m_accessor->Read8(offset);
}

void CDeviceBaseImpl::Write8(uint32_t offset, uint8_t value)
{
    m_accessor->Write8(offset, value);
}

uint32_t CDeviceBaseImpl::Read32(uint32_t offset)
{
    return m_accessor->Read32(offset);
}

void CDeviceBaseImpl::Write32(uint32_t offset, uint32_t value)
{
    m_accessor->Write32(offset, value);
}

uint16_t CDeviceBaseImpl::Read16(uint32_t offset)
{
    return m_accessor->Read16(offset);
}

void CDeviceBaseImpl::Write16(uint32_t offset, uint16_t value)
{
    m_accessor->Write16(offset, value);
}

// Assembles four ReadROMByte calls little-endian: bytes 0x11, 0x22, 0x33, 0x44 at offset..offset+3
// give 0x44332211.
uint32_t CDeviceBaseImpl::ReadROMDword(int32_t offset)
{
    uint32_t value = 0;
    for (int32_t i = 0; i < 4; ++i)
    {
        value |= static_cast<uint32_t>(ReadROMByte(offset + i)) << (8 * i);
    }
    return value;
}

void CDeviceBaseImpl::WriteROMDword(int32_t offset, uint32_t value)
{
    for (int32_t i = 0; i < 4; ++i)
    {
        // Writes the low byte to offset and the high byte to offset + 3, mirroring ReadROMDword.
        WriteROMByte(offset + i, static_cast<uint8_t>(value >> (8 * i)));
    }
}

void CDeviceBaseImpl::UpdateROMWindowOffset(uint32_t) {}

bool CDeviceBaseImpl::HasAGPCapability()
{
    return m_accessor->HasAGPCapability();
}

bool CDeviceBaseImpl::IsBar0Assigned()
{
    return m_accessor->IsBar0Assigned();
}

bool CDeviceBaseImpl::IsNormalBoard()
{
    return m_accessor->IsNormalBoard();
}

int32_t CDeviceBaseImpl::GetSwitchPort()
{
    return m_accessor->GetSwitchPort();
}

uint32_t CDeviceBaseImpl::ReadConfig32(uint32_t offset)
{
    return m_accessor->ReadConfig32(offset);
}

void CDeviceBaseImpl::WriteConfig32(uint32_t offset, uint32_t value)
{
    m_accessor->WriteConfig32(offset, value);
}

uint32_t CDeviceBaseImpl::ReadExtConfig32(uint32_t offset)
{
    return m_accessor->ReadExtConfig32(offset);
}

uint16_t CDeviceBaseImpl::ReadExtConfig16(uint32_t offset)
{
    return m_accessor->ReadExtConfig16(offset);
}

uint8_t CDeviceBaseImpl::ReadExtConfig8(uint32_t offset)
{
    return m_accessor->ReadExtConfig8(offset);
}

void CDeviceBaseImpl::WriteExtConfig32(uint32_t offset, uint32_t value)
{
    m_accessor->WriteExtConfig32(offset, value);
}

void CDeviceBaseImpl::WriteExtConfig16(uint32_t offset, uint16_t value)
{
    m_accessor->WriteExtConfig16(offset, value);
}

void CDeviceBaseImpl::WriteExtConfig8(uint32_t offset, uint8_t value)
{
    m_accessor->WriteExtConfig8(offset, value);
}

uint16_t CDeviceBaseImpl::GetSegment()
{
    return m_accessor->GetSegment();
}

uint8_t CDeviceBaseImpl::GetBus()
{
    return m_accessor->GetBus();
}

uint8_t CDeviceBaseImpl::GetDeviceNumber()
{
    return m_accessor->GetDeviceNumber();
}

uint8_t CDeviceBaseImpl::GetFunctionNumber()
{
    return m_accessor->GetFunctionNumber();
}

uint8_t CDeviceBaseImpl::GetSecondaryBus()
{
    // The base reports secondary bus 0; bridge classes such as the PLX switch override this.
    return 0;
}

uint8_t CDeviceBaseImpl::GetParentBus()
{
    return m_accessor->GetParentBus();
}

uint16_t CDeviceBaseImpl::GetParentSegment()
{
    return m_accessor->GetParentSegment();
}

void CDeviceBaseImpl::SetI2CPortConfig(uint8_t, const I2CPortConfig&) {}

void CDeviceBaseImpl::GetI2CPortConfig(uint8_t, I2CPortConfig&) {}

uint32_t CDeviceBaseImpl::GetTimerValue()
{
    return 0;
}

bool CDeviceBaseImpl::IsI2CActive()
{
    return false;
}

bool CDeviceBaseImpl::InitializeClocks()
{
    return false;
}
