#include "sim/SimSpiFlash.h"

#include "sim/SimKillPoint.h"
#include "sim/MachineFile.h"
#include "sim/SimCounters.h"
#include "sim/SimFiles.h"
#include "sim/SimMachine.h"
#include "sim/SimPartReaders.h"
#include "sim/VirtualClock.h"

#include "core/TextHelpers.h"


#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace
{
constexpr uint8_t kStatusBusy = 0x01;
constexpr uint8_t kStatusWriteEnabled = 0x02;
// A program frame holds the opcode, the address and at most a page of data
// (with the SST trailing byte); more is dropped.
constexpr size_t kMaxFrame = 4 + 1024 + 1;
constexpr uint8_t kSstSectorErase = 0x20;
constexpr uint8_t kWriteDisable = 0x04;
constexpr uint8_t kReadStatus = 0x05;
constexpr uint8_t kReadStatus2 = 0x35;
constexpr uint8_t kWriteBlockProtection = 0x42;
constexpr uint8_t kReadBlockProtection = 0x72;
constexpr uint8_t kGlobalUnlock = 0x98;
constexpr uint8_t kLockDownBlockProtection = 0x8D;
constexpr uint8_t kDeepPowerDown = 0xB9;
constexpr uint8_t kReleaseFromDeepPowerDown = 0xAB;

// The powered state's flags (see PoweredState).
constexpr uint8_t kPoweredWriteEnabled = 0x01;
constexpr uint8_t kPoweredStatusWriteEnabled = 0x02;
constexpr uint8_t kPoweredAutoIncrement = 0x04;
constexpr uint8_t kPoweredEverBusy = 0x08;
constexpr uint8_t kPoweredLockedDown = 0x10;
constexpr uint8_t kPoweredDeepPowerDown = 0x20;
// Status, flags, the opcode before, the sequence's next address (4 bytes),
// status register 2, then the block-protection register.
constexpr size_t kPoweredHeader = 8;
constexpr size_t kPoweredFileBytes = 64;

// The block-protection register at power-up: the 8 KiB blocks' pairs (read
// lock, write lock) in the first two bytes with only the write locks set,
// every other block's write lock set.
std::vector<uint8_t> PowerUpBlockProtection(const SimFlashPart& part)
{
    std::vector<uint8_t> bits(part.blockProtectionBytes, 0xFF);
    for (size_t i = 0; i < std::min<size_t>(2, bits.size()); ++i)
    {
        bits[i] = 0x55;
    }
    return bits;
}

// The write-lock bits of a block-protection register.
uint8_t WriteLocksOf(const std::vector<uint8_t>& bits, size_t index)
{
    return index < 2 ? static_cast<uint8_t>(bits[index] & 0x55) : bits[index];
}

std::vector<uint8_t> AnswerOf(const SimFlashId& id)
{
    return {id.bytes.begin(), id.bytes.begin() + id.length};
}

// The chip's times from the part's typical figures: the 4 KiB erase for
// sectors, the largest block erase for blocks.
SimSpiFlashTiming TimingOf(const SimFlashPart& part)
{
    SimSpiFlashTiming timing;
    timing.pageProgram = part.pageProgram.typicalUs;
    timing.byteProgram = part.byteProgram.typicalUs;
    timing.writeStatus = part.writeStatus.typicalUs;
    timing.wakeFromDeepPowerDown = part.deepPowerDownReleaseUs;
    uint32_t largestBlock = 0;
    for (const SimFlashErase& erase : part.erases)
    {
        if (erase.bytes == 0)
        {
            timing.chipErase = erase.time.typicalUs;
        }
        else if (erase.bytes <= 4096)
        {
            timing.sectorErase = erase.time.typicalUs;
        }
        else if (erase.bytes > largestBlock)
        {
            largestBlock = erase.bytes;
            timing.blockErase = erase.time.typicalUs;
        }
    }
    return timing;
}
} // namespace

CSimSpiFlash::CSimSpiFlash(std::string name, const SimFlashPart& part, ESimSpiFlavour flavour,
                           std::shared_ptr<CSimChipStore> contents, CVirtualClock* clock,
                           SimCounters* counters)
    : m_name(std::move(name)), m_part(part), m_flavour(flavour), m_contents(std::move(contents)),
      m_clock(clock), m_counters(counters), m_size(part.sizeBytes),
      m_pageSize(std::max<uint32_t>(part.pageBytes, 1)), m_timing(TimingOf(part)),
      m_status(part.powerUpStatus), m_blockProtection(PowerUpBlockProtection(part))
{
    if (!m_contents)
    {
        throw std::invalid_argument("a flash chip needs its contents");
    }
    if (m_size == 0 || m_contents->Size() < m_size)
    {
        throw std::invalid_argument("the contents of " + m_name + " are smaller than the part");
    }
    m_idAnswers[0x9F] = AnswerOf(part.jedecId);
    m_idAnswers[0x90] = AnswerOf(part.readId);
    m_idAnswers[0xAB] = AnswerOf(part.signature);
    m_idAnswers[0x15] = AnswerOf(part.productId);
}

CSimSpiFlash::~CSimSpiFlash()
{

}

const SimFlashPart& CSimSpiFlash::FindPart(uint8_t manufacturerId, uint16_t deviceId)
{
    const SimFlashPart* part = FindSimFlashPart(manufacturerId, deviceId);
    if (part == nullptr)
    {
        throw std::invalid_argument("no simulated flash part has this ID");
    }
    return *part;
}

void CSimSpiFlash::SetIdAnswer(uint8_t opcode, std::vector<uint8_t> answer)
{
    m_idAnswers[opcode] = std::move(answer);
}

uint64_t CSimSpiFlash::CommandCount(uint8_t opcode) const
{
    const auto found = m_commands.find(opcode);
    return found == m_commands.end() ? 0 : found->second;
}

void CSimSpiFlash::ClearHistory()
{
    m_erases.clear();
    m_programs.clear();
    m_commands.clear();
    m_bytesClocked = 0;
    m_statusReads = 0;
}

// ---- lines -------------------------------------------------------------------

void CSimSpiFlash::SetLines(bool selected, bool clock, bool dataIn)
{
    if (selected != m_selected)
    {
        m_selected = selected;
        m_clockLine = clock;
        if (selected)
        {
            BeginFrame();
        }
        else
        {
            EndFrame();
        }
        return;
    }
    const bool rising = clock && !m_clockLine;
    const bool falling = !clock && m_clockLine;
    m_clockLine = clock;
    if (!m_selected)
    {
        return;
    }
    if (rising)
    {
        m_shiftIn = static_cast<uint8_t>(m_shiftIn << 1 | (dataIn ? 1 : 0));
        ++m_bitCount;
        if (m_flavour == ESimSpiFlavour::SST)
        {
            if (m_bitCount == 1 && m_statusPending)
            {
                // The status byte is taken when its first bit goes out, so
                // that every byte the driver reads is one status read.
                m_statusPending = false;
                m_shiftOut = StatusReadBusy() ? 0x00 : 0x01;
            }
            m_dataOut = (m_shiftOut >> (8 - m_bitCount)) & 1u;
        }
        if (m_bitCount == 8)
        {
            m_bitCount = 0;
            ByteReceived(m_shiftIn);
            m_shiftOut = NextOutputByte();
        }
    }
    else if (falling && m_flavour == ESimSpiFlavour::Standard)
    {
        m_dataOut = (m_shiftOut >> (7 - m_bitCount)) & 1u;
    }
}

void CSimSpiFlash::Release()
{
    if (m_selected)
    {
        m_selected = false;
        EndFrame();
    }
    m_clockLine = false;
}

void CSimSpiFlash::BeginFrame()
{
    LoadPoweredState();
    m_frameUnheard = m_clock && m_clock->NowNanoseconds() < m_awakeFrom;
    m_bitCount = 0;
    m_shiftIn = 0;
    m_shiftOut = 0xFF;
    m_frame.clear();
    m_received = 0;
    m_statusLatched = false;
    m_statusPending = false;
}

void CSimSpiFlash::ByteReceived(uint8_t value)
{
    ++m_bytesClocked;
    ++m_received;
    if (m_frame.size() < kMaxFrame)
    {
        m_frame.push_back(value);
    }
}

uint32_t CSimSpiFlash::FrameAddress() const
{
    return (uint32_t{m_frame[1]} << 16 | uint32_t{m_frame[2]} << 8 | m_frame[3]) % m_size;
}

bool CSimSpiFlash::IsBusy() const
{
    if (m_faults.neverReady && m_everBusy)
    {
        return true;
    }
    if (m_busyReadsLeft > 0)
    {
        return true;
    }
    return m_clock && m_clock->NowNanoseconds() < m_busyUntil;
}

bool CSimSpiFlash::BlocksLocked() const
{
    for (size_t i = 0; i < m_blockProtection.size(); ++i)
    {
        if (WriteLocksOf(m_blockProtection, i) != 0)
        {
            return true;
        }
    }
    return false;
}

// Any block-protect bit protects some block; with CMP set the part protects
// the complement, which leaves nothing protected only when every bit is set.
bool CSimSpiFlash::StatusProtects() const
{
    const uint8_t bits = m_status & m_part.protectBits;
    if ((m_status2 & m_part.complementProtectBit) != 0)
    {
        return bits != m_part.protectBits;
    }
    return bits != 0;
}

bool CSimSpiFlash::IsProtected() const
{
    return BlocksLocked() || StatusProtects();
}

void CSimSpiFlash::FindAsOtherSoftwareLeftIt()
{
    if (!m_savedPoweredState.empty())
    {
        return;
    }
    m_lockedDown = m_lockedDown ||
                   (m_faults.blockProtectionLockedDown && m_part.blockProtectionLockDown);
    m_deepPowerDown =
        m_deepPowerDown || (m_faults.deepPowerDown && m_part.deepPowerDownReleaseUs != 0);
    SavePoweredState();
}

bool CSimSpiFlash::ReadLocked(uint32_t address) const
{
    const std::optional<SimFlashRegisterBit> bit = SimFlashReadLockBit(m_part, address);
    return bit && bit->byte < m_blockProtection.size() &&
           (m_blockProtection[bit->byte] & bit->mask) != 0;
}

uint8_t CSimSpiFlash::ReadableByte(uint32_t address) const
{
    return ReadLocked(address) ? 0xFF : m_contents->At(address);
}

// The windows read the part as its read command does; another process may
// have changed the register since this one last sent the part a command.
uint8_t CSimSpiFlash::WindowByte(uint32_t offset)
{
    if (SimFlashReadLockBit(m_part, offset))
    {
        LoadPoweredState();
    }
    // A part asleep, or still waking, ignores the GPU's reads as it ignores
    // every other command.
    if (m_deepPowerDown || (m_clock && m_clock->NowNanoseconds() < m_awakeFrom))
    {
        return 0xFF;
    }
    return ReadableByte(offset);
}

// As WindowByte for each byte, with the part's state loaded and its sleep
// checked once for all of them: nothing changes between the bytes of one read.
void CSimSpiFlash::WindowBytes(uint32_t offset, std::span<uint8_t> bytes)
{
    bool lockable = false;
    for (size_t i = 0; i < bytes.size() && !lockable; ++i)
    {
        lockable = SimFlashReadLockBit(m_part, static_cast<uint32_t>(offset + i)).has_value();
    }
    if (lockable)
    {
        LoadPoweredState();
    }
    if (m_deepPowerDown || (m_clock && m_clock->NowNanoseconds() < m_awakeFrom))
    {
        std::fill(bytes.begin(), bytes.end(), uint8_t{0xFF});
        return;
    }
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        bytes[i] = ReadableByte(static_cast<uint32_t>(offset + i));
    }
}

bool CSimSpiFlash::TakesInsideAutoIncrement(uint8_t opcode) const
{
    return opcode == m_part.autoIncrementOpcode || opcode == kWriteDisable ||
           opcode == kReadStatus;
}

void CSimSpiFlash::StartBusy(uint64_t microseconds, bool programming)
{
    m_everBusy = true;
    const bool slow = m_faults.slowProgram == 0 ||
                      (programming && m_programs.size() + 1 == m_faults.slowProgram);
    m_busyReadsLeft = slow ? m_faults.extraBusyReads : 0;
    if (m_clock)
    {
        m_busyUntil = m_clock->NowNanoseconds() + microseconds * 1000;
    }
}

bool CSimSpiFlash::StatusReadBusy()
{
    ++m_statusReads;
    if (m_faults.neverReady && m_everBusy)
    {
        return true;
    }
    if (m_clock && m_clock->NowNanoseconds() < m_busyUntil)
    {
        return true;
    }
    if (m_busyReadsLeft > 0)
    {
        --m_busyReadsLeft;
        return true;
    }
    return false;
}

uint8_t CSimSpiFlash::StandardStatus()
{
    const bool busy = StatusReadBusy();
    return static_cast<uint8_t>((m_status & ~(kStatusBusy | kStatusWriteEnabled)) |
                                (busy ? kStatusBusy : 0) |
                                (m_writeEnabled ? kStatusWriteEnabled : 0));
}

uint8_t CSimSpiFlash::IdAnswer(uint8_t opcode, size_t index) const
{
    const auto found = m_idAnswers.find(opcode);
    if (found == m_idAnswers.end() || found->second.empty())
    {
        return 0xFF;
    }
    const std::vector<uint8_t>& answer = found->second;
    return answer[std::min(index, answer.size() - 1)];
}

// The byte a chip of the SST flavour shifts out after the bytes received so
// far.
uint8_t CSimSpiFlash::SstOutputByte(uint8_t opcode, size_t received)
{
    switch (opcode)
    {
    case 0x9F:
        m_statusPending = true;
        return 0x00;
    case 0x90:
        if (received >= 4)
        {
            const bool device = ((FrameAddress() + (received - 4)) & 1u) != 0;
            return device ? static_cast<uint8_t>(m_part.deviceId) : m_part.manufacturerId;
        }
        return 0xFF;
    case 0xFF:
        if (received >= 6 && !IsBusy())
        {
            return ReadableByte((FrameAddress() + (received - 6)) % m_size);
        }
        return 0xFF;
    default:
        return 0xFF;
    }
}

// The byte the chip shifts out in the slot after the bytes received so far.
uint8_t CSimSpiFlash::NextOutputByte()
{
    const uint8_t opcode = m_frame.front();
    const size_t received = m_received;
    if (m_flavour == ESimSpiFlavour::SST)
    {
        return SstOutputByte(opcode, received);
    }
    if (m_frameUnheard)
    {
        return 0xFF;
    }
    if (m_deepPowerDown)
    {
        // Only the release is heard; with address bytes it answers the
        // signature as it wakes.
        return opcode == kReleaseFromDeepPowerDown && received >= 4
                   ? IdAnswer(opcode, received - 4)
                   : 0xFF;
    }
    if (m_autoIncrement && !TakesInsideAutoIncrement(opcode))
    {
        return 0xFF;
    }
    if (opcode == kReadStatus2 && m_part.writableStatus2Bits != 0)
    {
        return m_status2;
    }
    if (opcode == 0x05)
    {
        // One status read per frame: the byte repeats until deselect.
        if (!m_statusLatched)
        {
            m_latchedStatus = StandardStatus();
            m_statusLatched = true;
        }
        return m_latchedStatus;
    }
    if (IsBusy())
    {
        return 0xFF;
    }
    switch (opcode)
    {
    case 0x9F:
    case 0x15:
        return IdAnswer(opcode, received - 1);
    case 0x90:
    case 0xAB:
        if (received >= 4)
        {
            const size_t index = received - 4;
            if (opcode == 0x90 && (m_frame[3] & 1u))
            {
                // Address 1 starts with the device byte.
                return IdAnswer(opcode, index + 1 - 2 * (index % 2));
            }
            return IdAnswer(opcode, opcode == 0x90 ? index % 2 : index);
        }
        return 0xFF;
    case 0x03:
        if (received >= 4)
        {
            return ReadableByte((FrameAddress() + (received - 4)) % m_size);
        }
        return 0xFF;
    case kReadBlockProtection:
        return received - 1 < m_blockProtection.size() ? m_blockProtection[received - 1] : 0xFF;
    default:
        return 0xFF;
    }
}

// ---- commands ----------------------------------------------------------------

void CSimSpiFlash::EndFrame()
{
    m_dataOut = true;
    if (m_frame.empty())
    {
        return;
    }
    ++m_commands[m_frame.front()];
    if (m_counters)
    {
        // Every frame counts, status polls included: the two counts are
        // looked up once.
        if (m_frameBytes == nullptr)
        {
            m_frameBytes = &m_counters->Slot("spi.bytes");
            m_frames = &m_counters->Slot("spi.frames");
        }
        *m_frameBytes += m_frame.size();
        ++*m_frames;
    }
    if (m_flavour == ESimSpiFlavour::SST)
    {
        ExecuteSst();
    }
    else
    {
        ExecuteStandard();
    }
    m_previousOpcode = m_frame.front();
    SavePoweredState();
}

void CSimSpiFlash::ExecuteWriteStatus(size_t length)
{
    const bool enabled = m_part.statusWriteNeedsEwsr
                             ? m_statusWriteEnabled && m_previousOpcode == 0x50
                             : m_writeEnabled || m_statusWriteEnabled;
    if (length >= 2 && enabled && !m_faults.writeProtectPin)
    {
        const uint8_t writable = m_part.writableStatusBits;
        const uint8_t before = m_status;
        const uint8_t before2 = m_status2;
        m_status = static_cast<uint8_t>((m_status & ~writable) | (m_frame[1] & writable));
        if (length >= 3)
        {
            // Only a frame that carries the second byte writes status
            // register 2; a one-byte write leaves it, CMP included.
            const uint8_t writable2 = m_part.writableStatus2Bits;
            m_status2 = static_cast<uint8_t>((m_status2 & ~writable2) | (m_frame[2] & writable2));
        }
        if (((before ^ m_status) & SimFlashNonVolatileStatusBits(m_part)) != 0 ||
            before2 != m_status2)
        {
            WriteBackStatus();
        }
        StartBusy(m_timing.writeStatus);
    }
    m_writeEnabled = false;
    m_statusWriteEnabled = false;
}

std::optional<std::vector<uint8_t>> CSimSpiFlash::ReadKeptStatus(const std::string& path,
                                                                 size_t bytes)
{
    std::optional<std::vector<uint8_t>> kept =
        ReadSimFile("status file", path, bytes, SimFileUse::kKept);
    if (kept && kept->size() != bytes)
    {
        throw std::runtime_error("status file " + ShownName(path) +
                                 (bytes == 1 ? " must hold one byte" : " must hold two bytes"));
    }
    return kept;
}

void CSimSpiFlash::KeepStatusIn(const std::string& path, std::optional<std::vector<uint8_t>> kept)
{
    m_statusFile = path;
    if (kept && !kept->empty())
    {
        const uint8_t nonVolatile = SimFlashNonVolatileStatusBits(m_part);
        m_status = static_cast<uint8_t>((m_status & ~nonVolatile) | (kept->front() & nonVolatile));
        if (kept->size() > 1)
        {
            SetStatus2(kept->at(1));
        }
    }
}

// Written before the status write completes, so that a stop right after it
// (a power loss) finds the part as the write left it.
void CSimSpiFlash::WriteBackStatus() const
{
    if (m_statusFile.empty())
    {
        return;
    }
    const std::array<uint8_t, 2> kept = {
        static_cast<uint8_t>(m_status & SimFlashNonVolatileStatusBits(m_part)), m_status2};
    WriteSimFile("status file", m_statusFile, {kept.data(), SimFlashKeptStatusBytes(m_part)},
                 SimFileWrite::kReplace);
}

void CSimSpiFlash::ExecutePageProgram(size_t length)
{
    const bool takes = length >= 5 && m_writeEnabled && !IsProtected();
    // The latch clears as the program starts: a kill at it finds it clear.
    m_writeEnabled = false;
    if (takes)
    {
        // A part without pages programs the first data byte only.
        const size_t dataLength = m_pageSize == 1 ? 1 : length - 4;
        StartBusy(m_timing.pageProgram, true);
        Program(FrameAddress(), m_frame.data() + 4, dataLength, true);
    }
}

// Auto-address-increment programming, for the part whose opcode it is: the
// first frame carries the address and one word, the next ones a word each.
void CSimSpiFlash::ExecuteAutoIncrement(uint8_t opcode, size_t length)
{
    if (opcode != m_part.autoIncrementOpcode)
    {
        return;
    }
    const uint32_t step = opcode == 0xAD ? 2 : 1;
    size_t dataAt = 1;
    if (!m_autoIncrement)
    {
        if (length < 4 + step || !m_writeEnabled || IsProtected())
        {
            return;
        }
        m_autoIncrement = true;
        // A word step starts at an even address whatever the frame's low bit.
        m_autoIncrementAddress = FrameAddress() / step * step;
        dataAt = 4;
    }
    else if (length < 1 + step)
    {
        return;
    }
    const uint32_t address = m_autoIncrementAddress;
    // The next address is the part's before the program takes effect: a
    // kill at it finds the sequence where the part has it.
    m_autoIncrementAddress = (address + step) % m_size;
    StartBusy(m_timing.byteProgram, true);
    Program(address, m_frame.data() + dataAt, step, false);
}

// 0x42 after write enable: the register's bytes in order; a frame short of
// them changes nothing.
void CSimSpiFlash::ExecuteWriteBlockProtection(size_t length)
{
    if (m_blockProtection.empty() || !m_writeEnabled)
    {
        return;
    }
    if (length >= 1 + m_blockProtection.size() && !m_lockedDown)
    {
        std::copy_n(m_frame.begin() + 1, m_blockProtection.size(), m_blockProtection.begin());
        StartBusy(m_timing.writeStatus);
    }
    m_writeEnabled = false;
}

// An erase frame is the opcode alone for a chip erase, the opcode and three
// address bytes for the others; any other length, or an opcode the part
// does not erase with, is ignored.
void CSimSpiFlash::ExecuteErase(uint8_t opcode, size_t length)
{
    const SimFlashErase* erase = FindSimFlashErase(m_part, opcode);
    if (erase == nullptr || length != (erase->bytes == 0 ? 1u : 4u))
    {
        return;
    }
    if (m_writeEnabled && !IsProtected())
    {
        EraseByOpcode(*erase, length == 4 ? FrameAddress() : 0);
    }
    m_writeEnabled = false;
}

void CSimSpiFlash::ExecuteStandard()
{
    const uint8_t opcode = m_frame.front();
    const size_t length = m_frame.size();
    if (m_frameUnheard)
    {
        return;
    }
    if (m_deepPowerDown)
    {
        ExecuteAsleep(opcode);
        return;
    }
    if (IsBusy() || opcode == kReadStatus)
    {
        return;
    }
    if (m_autoIncrement && !TakesInsideAutoIncrement(opcode))
    {
        return;
    }
    switch (opcode)
    {
    case 0x06:
        m_writeEnabled = !m_faults.loseWriteEnable;
        return;
    case 0x04:
        m_writeEnabled = false;
        m_autoIncrement = false;
        return;
    case 0x50:
        m_statusWriteEnabled = !m_faults.loseWriteEnable;
        return;
    case kGlobalUnlock:
        ExecuteGlobalUnlock();
        return;
    case kLockDownBlockProtection:
        ExecuteLockDown();
        return;
    case kDeepPowerDown:
        m_deepPowerDown = length == 1 && m_part.deepPowerDownReleaseUs != 0;
        return;
    case 0x01:
        ExecuteWriteStatus(length);
        return;
    case kWriteBlockProtection:
        ExecuteWriteBlockProtection(length);
        return;
    case 0x02:
        ExecutePageProgram(length);
        return;
    case 0xAD:
    case 0xAF:
        ExecuteAutoIncrement(opcode, length);
        return;
    default:
        ExecuteErase(opcode, length);
        return;
    }
}

// 0x98 after write enable clears every write lock of the register, unless it
// is locked down: then the part ignores it, and the latch clears all the
// same. The read locks stay: only a write of the register (0x42) clears them.
void CSimSpiFlash::ExecuteGlobalUnlock()
{
    if (!m_part.globalUnlock || !m_writeEnabled)
    {
        return;
    }
    if (!m_lockedDown)
    {
        for (size_t i = 0; i < m_blockProtection.size(); ++i)
        {
            m_blockProtection[i] &= static_cast<uint8_t>(~WriteLocksOf(m_blockProtection, i));
        }
        m_status &= static_cast<uint8_t>(~m_part.protectBits);
    }
    m_writeEnabled = false;
}

// 0x8D after write enable freezes the register as it stands until the part
// powers up again; nothing the part is sent undoes it.
void CSimSpiFlash::ExecuteLockDown()
{
    if (!m_part.blockProtectionLockDown || !m_writeEnabled)
    {
        return;
    }
    m_lockedDown = true;
    m_writeEnabled = false;
}

// The release, with or without the signature read, wakes the part when chip
// select rises; it hears nothing for its wake time after that.
void CSimSpiFlash::ExecuteAsleep(uint8_t opcode)
{
    if (opcode != kReleaseFromDeepPowerDown)
    {
        return;
    }
    m_deepPowerDown = false;
    if (m_clock)
    {
        m_awakeFrom = m_clock->NowNanoseconds() + m_timing.wakeFromDeepPowerDown * 1000;
    }
}

void CSimSpiFlash::EraseByOpcode(const SimFlashErase& erase, uint32_t address)
{
    const auto [start, bytes] = SimFlashEraseRange(m_part, erase, address);
    Erase(start, bytes);
    StartBusy(erase.bytes == 0 ? m_timing.chipErase : EraseTime(bytes));
}

void CSimSpiFlash::ExecuteSst()
{
    const uint8_t opcode = m_frame.front();
    const size_t length = m_frame.size();
    if (IsBusy())
    {
        return;
    }
    if (opcode == 0x60 && length >= 5 && m_frame[4] == 0xD0)
    {
        Erase(0, m_size);
        StartBusy(m_timing.chipErase);
    }
    else if (opcode == kSstSectorErase && length >= 5 && m_frame[4] == 0xD0)
    {
        if (const SimFlashErase* erase = FindSimFlashErase(m_part, kSstSectorErase))
        {
            EraseByOpcode(*erase, FrameAddress());
        }
    }
    else if (opcode == 0x10 && length >= 6)
    {
        // The byte after the data ends the command; it is not programmed.
        const size_t dataLength = length - 5;
        Program(FrameAddress(), m_frame.data() + 4, dataLength, m_pageSize > 1);
        StartBusy(m_timing.byteProgram * dataLength);
    }
}

uint64_t CSimSpiFlash::EraseTime(uint32_t length) const
{
    return length <= 4096 ? m_timing.sectorErase : m_timing.blockErase;
}

void CSimSpiFlash::Program(uint32_t address, const uint8_t* data, size_t length, bool wrapInPage)
{
    if (m_faults.stopInsideProgram != 0 && m_programs.size() + 1 == m_faults.stopInsideProgram)
    {
        StopInsideProgram(address, data, length, wrapInPage);
    }
    if (wrapInPage)
    {
        // Bytes past the end of the page wrap to its start.
        const uint32_t pageStart = address / m_pageSize * m_pageSize;
        const uint32_t pageLength = std::min(m_pageSize, m_size - pageStart);
        std::vector<uint8_t> page = m_contents->Read(pageStart, pageLength);
        for (size_t i = 0; i < length; ++i)
        {
            page[(address - pageStart + i) % pageLength] &= data[i];
        }
        m_contents->Write(pageStart, page);
        ApplyStuckBits(pageStart, pageLength);
    }
    else
    {
        for (size_t i = 0; i < length; ++i)
        {
            const uint32_t target = static_cast<uint32_t>((address + i) % m_size);
            const uint8_t value[1] = {static_cast<uint8_t>(m_contents->At(target) & data[i])};
            m_contents->Write(target, value);
            ApplyStuckBits(target, 1);
        }
    }
    m_programs.push_back({address, static_cast<uint32_t>(length)});
    if (m_counters)
    {
        m_counters->Add("spi.programs");
    }
    StopWhenCountReached(m_programs.size(), m_faults.stopAfterPrograms);
    // A kill here leaves the part powered as the program left it.
    SavePoweredState();
    PassSimKillPoint(SimKillPoint::AtChipProgram);
}

// Cells take their programmed state one by one, in no order: a fixed
// pseudo-random half of the bits the program clears, per address, are still
// set when the power goes.
void CSimSpiFlash::StopInsideProgram(uint32_t address, const uint8_t* data, size_t length,
                                     bool wrapInPage)
{
    const uint32_t pageStart = wrapInPage ? address / m_pageSize * m_pageSize : 0;
    const uint32_t pageLength = wrapInPage ? std::min(m_pageSize, m_size - pageStart) : m_size;
    for (size_t i = 0; i < length; ++i)
    {
        const uint32_t target = pageStart + (address - pageStart + static_cast<uint32_t>(i)) % pageLength;
        const uint32_t mixed = target * 2654435761u;
        const uint8_t stillSet = static_cast<uint8_t>(mixed >> 24);
        const uint8_t value[1] = {
            static_cast<uint8_t>(m_contents->At(target) & (data[i] | stillSet))};
        m_contents->Write(target, value);
        ApplyStuckBits(target, 1);
    }
    LosePower();
}

void CSimSpiFlash::LosePower()
{
    if (!m_poweredFile.empty())
    {
        unlink(m_poweredFile.c_str());
    }
    std::_Exit(kSimStoppedExitCode);
}

std::vector<uint8_t> CSimSpiFlash::PoweredState() const
{
    const uint8_t flags = static_cast<uint8_t>(
        (m_writeEnabled ? kPoweredWriteEnabled : 0) |
        (m_statusWriteEnabled ? kPoweredStatusWriteEnabled : 0) |
        (m_autoIncrement ? kPoweredAutoIncrement : 0) | (m_everBusy ? kPoweredEverBusy : 0) |
        (m_lockedDown ? kPoweredLockedDown : 0) |
        (m_deepPowerDown ? kPoweredDeepPowerDown : 0));
    const std::array<uint8_t, kPoweredHeader> head = {m_status,
                                         flags,
                                         m_previousOpcode,
                                         static_cast<uint8_t>(m_autoIncrementAddress),
                                         static_cast<uint8_t>(m_autoIncrementAddress >> 8),
                                         static_cast<uint8_t>(m_autoIncrementAddress >> 16),
                                         static_cast<uint8_t>(m_autoIncrementAddress >> 24),
                                         m_status2};
    // Sized once and filled in place: GCC 12 at -O3 misreads an insert that
    // grows the vector as a copy out of bounds.
    std::vector<uint8_t> state(head.size() + m_blockProtection.size());
    std::copy(head.begin(), head.end(), state.begin());
    std::copy(m_blockProtection.begin(), m_blockProtection.end(),
              state.begin() + static_cast<std::ptrdiff_t>(head.size()));
    return state;
}

void CSimSpiFlash::KeepPoweredStateIn(const std::string& path)
{
    m_poweredFile = path;
    // Padded with zeros: a state of length 0, the part just powered up.
    m_powered = std::make_unique<CSimChipStore>("powered chip state", path, kPoweredFileBytes,
                                                uint8_t{0});
    LoadPoweredState();
}

// The file holds the state's length, then the state; a state of another
// length than this part's is none: the part powers up.
void CSimSpiFlash::LoadPoweredState()
{
    if (!m_powered)
    {
        return;
    }
    const size_t length = kPoweredHeader + m_blockProtection.size();
    if (m_powered->At(0) != length)
    {
        return;
    }
    std::vector<uint8_t> state = m_powered->Read(1, length);
    if (state == m_savedPoweredState)
    {
        return;
    }
    m_status = state[0];
    m_writeEnabled = (state[1] & kPoweredWriteEnabled) != 0;
    m_statusWriteEnabled = (state[1] & kPoweredStatusWriteEnabled) != 0;
    m_autoIncrement = (state[1] & kPoweredAutoIncrement) != 0;
    m_everBusy = (state[1] & kPoweredEverBusy) != 0;
    m_lockedDown = (state[1] & kPoweredLockedDown) != 0;
    m_deepPowerDown = (state[1] & kPoweredDeepPowerDown) != 0;
    m_previousOpcode = state[2];
    m_autoIncrementAddress = (uint32_t{state[3]} | uint32_t{state[4]} << 8 |
                              uint32_t{state[5]} << 16 | uint32_t{state[6]} << 24) %
                             m_size;
    m_status2 = state[7];
    std::copy(state.begin() + kPoweredHeader, state.end(), m_blockProtection.begin());
    m_savedPoweredState = std::move(state);
}

void CSimSpiFlash::SavePoweredState()
{
    if (!m_powered)
    {
        return;
    }
    std::vector<uint8_t> state = PoweredState();
    if (state == m_savedPoweredState)
    {
        return;
    }
    std::vector<uint8_t> kept = {static_cast<uint8_t>(state.size())};
    kept.insert(kept.end(), state.begin(), state.end());
    m_powered->Write(0, kept);
    m_savedPoweredState = std::move(state);
}

void CSimSpiFlash::StopWhenCountReached(size_t done, uint32_t stopAfter)
{
    if (stopAfter != 0 && done >= stopAfter)
    {
        // The chip store has written every change back already: the next run
        // finds the chip half-written, as after a power loss.
        LosePower();
    }
}

void CSimSpiFlash::StopInsideErase(uint32_t address, uint32_t length)
{
    std::vector<uint8_t> unit = m_contents->Read(address, length);
    if (m_faults.scatteredPartialErase)
    {
        // Cells leave the programmed state one by one, in no order: a
        // fixed pseudo-random half of the bits of each byte, per address.
        for (size_t i = 0; i < unit.size(); ++i)
        {
            const uint32_t mixed = static_cast<uint32_t>(address + i) * 2654435761u;
            unit[i] |= static_cast<uint8_t>(mixed >> 24);
        }
    }
    else
    {
        std::fill_n(unit.begin(), std::max<size_t>(1, unit.size() / 2), 0xFF);
    }
    m_contents->Write(address, unit);
    ApplyStuckBits(address, length);
    LosePower();
}

void CSimSpiFlash::Erase(uint32_t address, uint32_t length)
{
    if (m_faults.stopInsideErase != 0 && m_erases.size() + 1 == m_faults.stopInsideErase)
    {
        StopInsideErase(address, length);
    }
    m_contents->Fill(address, length, 0xFF);
    ApplyStuckBits(address, length);
    m_erases.push_back({address, length});
    if (m_counters)
    {
        m_counters->Add("spi.erases");
    }
    StopWhenCountReached(m_erases.size(), m_faults.stopAfterErases);
}

void CSimSpiFlash::ApplyStuckBits(uint32_t address, uint32_t length)
{
    for (auto it = m_faults.stuckBits.lower_bound(address);
         it != m_faults.stuckBits.end() && it->first < uint64_t{address} + length; ++it)
    {
        const auto [mask, value] = it->second;
        const uint8_t stuck =
            static_cast<uint8_t>((m_contents->At(it->first) & ~mask) | (value & mask));
        const uint8_t one[1] = {stuck};
        m_contents->Write(it->first, one);
    }
}

// ---- machine files -------------------------------------------------------------

// The built-in part the section's "part" key ("C2/2017") names.
const SimFlashPart& ReadSpiFlashPart(const nlohmann::json& section)
{
    const std::string key = section.value("part", std::string());
    const size_t slash = key.find('/');
    try
    {
        if (slash == std::string::npos)
        {
            throw std::invalid_argument(key);
        }
        // Each ID whole and in range: "1C2/2010" must not pass for C2/2010.
        const auto id = [](const std::string& text, unsigned long limit)
        {
            size_t used = 0;
            const unsigned long value = std::stoul(text, &used, 16);
            if (used != text.size() || value > limit ||
                !std::isxdigit(static_cast<unsigned char>(text[0])))
            {
                throw std::invalid_argument(text);
            }
            return value;
        };
        return CSimSpiFlash::FindPart(static_cast<uint8_t>(id(key.substr(0, slash), 0xFF)),
                                      static_cast<uint16_t>(id(key.substr(slash + 1), 0xFFFF)));
    }
    catch (const std::exception&)
    {
        throw std::runtime_error("\"part\" is not a built-in part: \"" + key + "\"");
    }
}

void ReadSpiFlashTiming(const nlohmann::json& section, SimSpiFlashTiming& times)
{
    const nlohmann::json timing = section.value("timing", nlohmann::json::object());
    times.pageProgram = SimJsonNumber(timing, "page_program_us", times.pageProgram);
    times.byteProgram = SimJsonNumber(timing, "byte_program_us", times.byteProgram);
    times.sectorErase = SimJsonNumber(timing, "sector_erase_us", times.sectorErase);
    times.blockErase = SimJsonNumber(timing, "block_erase_us", times.blockErase);
    times.chipErase = SimJsonNumber(timing, "chip_erase_us", times.chipErase);
    times.writeStatus = SimJsonNumber(timing, "write_status_us", times.writeStatus);
    times.wakeFromDeepPowerDown =
        SimJsonNumber(timing, "wake_from_deep_power_down_us", times.wakeFromDeepPowerDown);
}

void ReadSpiFlashFaults(const nlohmann::json& section, uint32_t size, SimSpiFlashFaults& wanted)
{
    const nlohmann::json faults = section.value("faults", nlohmann::json::object());
    wanted.neverReady = faults.value("never_ready", false);
    wanted.loseWriteEnable = faults.value("lose_write_enable", false);
    wanted.writeProtectPin = faults.value("write_protect_pin", false);
    wanted.blockProtectionLockedDown = faults.value("block_protection_locked_down", false);
    wanted.complementProtect = faults.value("complement_protect", false);
    wanted.deepPowerDown = faults.value("deep_power_down", false);
    wanted.extraBusyReads = static_cast<uint32_t>(
        std::min<uint64_t>(SimJsonNumber(faults, "extra_busy_reads", 0), UINT32_MAX));
    wanted.slowProgram = static_cast<uint32_t>(
        std::min<uint64_t>(SimJsonNumber(faults, "slow_program", 0), UINT32_MAX));
    wanted.stopAfterPrograms = static_cast<uint32_t>(
        std::min<uint64_t>(SimJsonNumber(faults, "stop_after_programs", 0), UINT32_MAX));
    wanted.stopAfterErases = static_cast<uint32_t>(
        std::min<uint64_t>(SimJsonNumber(faults, "stop_after_erases", 0), UINT32_MAX));
    wanted.stopInsideProgram = static_cast<uint32_t>(
        std::min<uint64_t>(SimJsonNumber(faults, "stop_inside_program", 0), UINT32_MAX));
    wanted.stopInsideErase = static_cast<uint32_t>(
        std::min<uint64_t>(SimJsonNumber(faults, "stop_inside_erase", 0), UINT32_MAX));
    const std::string left = faults.value("partial_erase", std::string("prefix"));
    if (left != "prefix" && left != "scatter")
    {
        throw std::runtime_error("\"partial_erase\" is neither \"prefix\" nor \"scatter\"");
    }
    wanted.scatteredPartialErase = left == "scatter";
    for (const nlohmann::json& stuck : faults.value("stuck_bits", nlohmann::json::array()))
    {
        const uint64_t offset = SimJsonRequiredNumber(stuck, "offset");
        const uint64_t mask = SimJsonRequiredNumber(stuck, "mask");
        const uint64_t value = SimJsonNumber(stuck, "value", 0);
        if (offset >= size || mask > 0xFF || value > 0xFF)
        {
            throw std::runtime_error("a stuck bit is out of range");
        }
        wanted.stuckBits[static_cast<uint32_t>(offset)] = {static_cast<uint8_t>(mask),
                                                           static_cast<uint8_t>(value)};
    }
}

namespace
{
// A GPU's "eeprom" section:
//   {"kind": "spi_flash", "name": "flash", "part": "EF/3013",
//    "flavour": "standard" | "sst", "file": "flash.bin", "image": "firmware.rom",
//    "fill": "0xFF", "status": "0x0C" (the status the part powers up with; the
//    datasheet's when left out),
//    "timing": {"page_program_us": 700, "byte_program_us": 10, "sector_erase_us": 45000,
//               "block_erase_us": 150000, "chip_erase_us": 2000000, "write_status_us": 10000,
//               "wake_from_deep_power_down_us": 3},
//    "faults": {"never_ready": false, "lose_write_enable": false, "write_protect_pin": false,
//               "block_protection_locked_down": false, "complement_protect": false,
//               "deep_power_down": false,
//               "extra_busy_reads": 0, "slow_program": 0,
//               "stop_after_programs": 0, "stop_after_erases": 0,
//               "stop_inside_program": 0, "stop_inside_erase": 0,
//               "partial_erase": "prefix" | "scatter",
//               "stuck_bits": [{"offset": "0x100", "mask": "0x01", "value": "0x00"}]}}
// "part" names a simulated part by its ID (sim/SimFlashParts.cpp); the size
// is the part's, "flavour" defaults to the command set the part speaks, and
// "timing" replaces its typical datasheet times. "file" keeps the contents on
// disk across runs, and beside them the part's status and its powered state.
// "block_protection_locked_down" (a part with a lock-down command) finds the
// part's block-protection register locked down by other software, until the
// part powers up; "complement_protect" (a part with CMP) finds CMP set in
// status register 2 unless the kept status says otherwise; "deep_power_down"
// (a part with deep power-down) finds the part in it, until 0xAB or a
// power-up wakes it.
std::shared_ptr<ISimEepromChip> ReadSpiFlash(const nlohmann::json& section, SimLoadContext& context,
                                             const std::string& defaultName)
{
    const SimFlashPart& part = ReadSpiFlashPart(section);
    const std::string flavourText =
        section.value("flavour", std::string(part.sstCommandSet ? "sst" : "standard"));
    if (flavourText != "standard" && flavourText != "sst")
    {
        throw std::runtime_error("\"flavour\" must be \"standard\" or \"sst\"");
    }
    const uint32_t size = part.sizeBytes;
    nlohmann::json contentsSection = section;
    contentsSection["size"] = size;
    // The status file is read before the contents file is opened, which
    // pads a short one: a machine refused for its status file leaves its
    // chip as it was.
    std::string statusFile;
    std::optional<std::vector<uint8_t>> keptStatus;
    if (section.contains("file") && section["file"].is_string())
    {
        statusFile = SimChipStatusFile(context.ResolvePath(section["file"].get<std::string>()));
        keptStatus = CSimSpiFlash::ReadKeptStatus(statusFile, SimFlashKeptStatusBytes(part));
    }
    auto chip = std::make_shared<CSimSpiFlash>(
        section.value("name", defaultName), part,
        flavourText == "sst" ? ESimSpiFlavour::SST : ESimSpiFlavour::Standard,
        ReadSimChipContents(contentsSection, context), &context.machine.Clock(),
        &context.machine.Counters());
    const uint64_t status = SimJsonNumber(section, "status", part.powerUpStatus);
    if (status > 0xFF)
    {
        throw std::runtime_error("\"status\" is out of range");
    }
    chip->SetStatus(static_cast<uint8_t>(status));
    ReadSpiFlashFaults(section, size, chip->Faults());
    const SimSpiFlashFaults& faults = chip->Faults();
    if (faults.complementProtect && part.complementProtectBit == 0)
    {
        throw std::runtime_error("\"complement_protect\": the part has no CMP bit");
    }
    if (faults.blockProtectionLockedDown && !part.blockProtectionLockDown)
    {
        throw std::runtime_error(
            "\"block_protection_locked_down\": the part has no block-protection lock-down");
    }
    if (faults.deepPowerDown && part.deepPowerDownReleaseUs == 0)
    {
        throw std::runtime_error("\"deep_power_down\": the part has no deep power-down");
    }
    if (faults.complementProtect)
    {
        chip->SetStatus2(part.complementProtectBit);
    }
    if (!statusFile.empty())
    {
        chip->KeepStatusIn(statusFile, keptStatus);
        chip->KeepPoweredStateIn(
            SimChipPoweredFile(context.ResolvePath(section["file"].get<std::string>())));
    }
    if (faults.blockProtectionLockedDown || faults.deepPowerDown)
    {
        chip->FindAsOtherSoftwareLeftIt();
    }
    ReadSpiFlashTiming(section, chip->Timing());
    return chip;
}
} // namespace

void RegisterSpiFlashModel(CSimModelRegistry&)
{
    RegisterSimPartKind("spi_flash", ReadSpiFlash);
}
