#include "eeprom/EEPROMSerialAtmelImpl.h"

#include "core/Exceptions.h"
#include "core/TextHelpers.h"
#include "eeprom/DisplayDriverRestore.h"

#include <algorithm>
#include <stdexcept>

namespace
{
constexpr uint8_t kReadJedecId = 0x9F;
constexpr uint8_t kReadManufacturerDeviceId = 0x90;
constexpr uint8_t kReadProductId = 0x15;
constexpr uint8_t kReadSignature = 0xAB;
// The same opcode sent alone (no address, nothing read) only releases a part
// from deep power-down.
constexpr uint8_t kReleaseFromDeepPowerDown = 0xAB;
// How long a part takes to wake after the release before it hears another
// command: the longest wake time the datasheets of the catalogue's parts give
// (tRES1; Atmel's tRDPD), the ST M25P05-A's and M25P10-A's 30 us, which the
// Atmel AT25DF parts' also reach. The others wake within 20 us.
constexpr uint32_t kDeepPowerDownReleaseUs = 30;
constexpr uint8_t kWriteEnable = 0x06;
constexpr uint8_t kWriteDisable = 0x04;
constexpr uint8_t kReadStatusRegister = 0x05;
constexpr uint8_t kReadStatusRegister2 = 0x35;
constexpr uint8_t kWriteStatusRegister = 0x01;
constexpr uint8_t kEnableWriteStatus = 0x50;
constexpr uint8_t kGlobalUnlock = 0x98;
constexpr uint8_t kWriteBlockProtection = 0x42;
constexpr uint8_t kReadBlockProtection = 0x72;
// The SST26 block-protection register, as 0x72 reads it: two bytes of
// (read lock, write lock) pairs for the eight 8 KiB blocks at the ends, the
// read lock the upper bit of each pair (the first byte the four blocks at
// the top of the part, the highest in its top bits; the second the four at
// the bottom, the block at 0x6000 in its top bits), then a write-lock bit for
// each other block, one byte per 512 KiB of the part.
constexpr uint32_t kBlockProtectionBytesPer = 512 * 1024;
constexpr uint32_t kBlockProtectionEndBytes = 2;
constexpr uint8_t kEndBlockWriteLocks = 0x55;
constexpr uint8_t kEveryLock = 0xFF;
constexpr size_t kTopEndByte = 0;
constexpr size_t kBottomEndByte = 1;
constexpr uint32_t kEndBlocks = 4;
constexpr uint32_t kEndBlockBytes = 8 * 1024;
constexpr uint32_t kBitsPerPair = 2;
constexpr uint8_t kHighestPairReadLock = 0x80;
constexpr uint8_t kLowestPairReadLock = 0x02;
constexpr uint8_t kPageProgram = 0x02;
constexpr uint8_t kWordAutoIncrementProgram = 0xAD;
constexpr uint8_t kByteAutoIncrementProgram = 0xAF;
constexpr uint8_t kRead = 0x03;

// Status register bit 1: the write enable latch, set by 0x06 and cleared by
// the program, erase or status write that used it.
constexpr uint8_t kWriteEnableLatch = 0x02;

constexpr uint8_t kContinuationCode = 0x7F;
constexpr uint8_t kSst = 0xBF;
constexpr uint8_t kAtmel = 0x1F;
constexpr uint8_t kTenx = 0x5E;
constexpr uint8_t kPmc = 0x9D;
constexpr uint8_t kSt = 0x20;

constexpr uint32_t kEraseFirstDelay = 50000;
constexpr uint32_t kErasePollDelay = 30000;
constexpr uint32_t kProgramFirstDelay = 5000;
constexpr uint32_t kProgramPollDelay = 2000;
constexpr uint32_t kStepFirstDelay = 20;
constexpr uint32_t kStepPollDelay = 2;
constexpr uint32_t kAtmelProtectionRetryDelay = 10;

// Blocks of one size, by their starts in ascending order, as ranges: blocks
// that meet make one range.
std::vector<EEPROMRange> JoinedBlocks(const std::vector<uint32_t>& starts, uint32_t blockBytes)
{
    std::vector<EEPROMRange> ranges;
    for (const uint32_t start : starts)
    {
        if (!ranges.empty() && ranges.back().address + ranges.back().length == start)
        {
            ranges.back().length += blockBytes;
        }
        else
        {
            ranges.push_back({start, blockBytes});
        }
    }
    return ranges;
}
} // namespace

CEEPROMSerialAtmelImpl::CEEPROMSerialAtmelImpl(CRefPtr<IDevice> device, int32_t retryCount,
                                               bool softwareRead)
    : CEEPROMSerialImpl(std::move(device), retryCount, softwareRead)
{
}

uint8_t CEEPROMSerialAtmelImpl::ReceiveByte()
{
    return ClockInByte(SampleEdge::BeforePulse);
}

uint8_t CEEPROMSerialAtmelImpl::ReadStatusQuietly()
{
    SelectChip();
    SendByte(kReadStatusRegister);
    const uint8_t status = ReceiveByte();
    DeselectChip();
    return status;
}

uint8_t CEEPROMSerialAtmelImpl::ReadStatus(CLog& log)
{
    const uint8_t status = ReadStatusQuietly();
    LogDetail(log, "EEPROM status register: " + ToHex(status, 2));
    return status;
}

void CEEPROMSerialAtmelImpl::CheckWriteEnabled(uint8_t status, const char* message, CLog& log)
{
    // A part that did not take the write enable ignores the erase that
    // follows; sent anyway, it would look done and the write would fail only
    // at its verify.
    if ((status & kWriteEnableLatch) == 0)
    {
        ThrowWithDisplayRestored(log, std::runtime_error(message));
    }
}

uint8_t CEEPROMSerialAtmelImpl::ReadStatus2Quietly()
{
    if (m_part.ComplementProtectBit == 0)
    {
        return 0;
    }
    SelectChip();
    SendByte(kReadStatusRegister2);
    const uint8_t status = ReceiveByte();
    DeselectChip();
    return status;
}

// With CMP set the part protects the complement of what the protect bits
// name: nothing only when every one of them is set.
bool CEEPROMSerialAtmelImpl::StatusProtects(uint8_t status)
{
    const uint8_t mask = m_part.WriteProtectMask;
    if ((ReadStatus2Quietly() & m_part.ComplementProtectBit) != 0)
    {
        return (status & mask) != mask;
    }
    return (status & mask) != 0;
}

void CEEPROMSerialAtmelImpl::CheckUnprotected(uint8_t status, const char* message, CLog& log)
{
    if (StatusProtects(status) || IsLockedByRegister())
    {
        ThrowWithDisplayRestored(log, write_protected_error(message));
    }
}

bool CEEPROMSerialAtmelImpl::HasBlockProtectionRegister() const
{
    return m_part.ChipFeatureFlag == CEEPROMType::kFeatureGlobalUnlock;
}

size_t CEEPROMSerialAtmelImpl::BlockProtectionLength() const
{
    return PartSize() / kBlockProtectionBytesPer + kBlockProtectionEndBytes;
}

std::vector<uint8_t> CEEPROMSerialAtmelImpl::ReadBlockProtection()
{
    std::vector<uint8_t> bits(BlockProtectionLength());
    SelectChip();
    SendByte(kReadBlockProtection);
    for (uint8_t& byte : bits)
    {
        byte = ReceiveByte();
    }
    DeselectChip();
    return bits;
}

std::vector<uint8_t> CEEPROMSerialAtmelImpl::ReadAndLogBlockProtection(CLog& log)
{
    const std::vector<uint8_t> bits = ReadBlockProtection();
    std::string shown;
    for (const uint8_t byte : bits)
    {
        shown += ToHex(byte, 2);
    }
    LogDetail(log, "EEPROM block-protection register: " + shown);
    return bits;
}

// Any block locked against writes: the part refuses an erase or a program
// there. The part powers up so, and --protecton sets the same lock, which
// every write lifts first as the SST25 parts' power-up protection.
bool CEEPROMSerialAtmelImpl::IsLockedByRegister()
{
    if (!HasBlockProtectionRegister())
    {
        return false;
    }
    const std::vector<uint8_t> bits = ReadBlockProtection();
    for (size_t i = 0; i < bits.size(); ++i)
    {
        const uint8_t writeLocks = i < kBlockProtectionEndBytes ? kEndBlockWriteLocks : kEveryLock;
        if ((bits[i] & writeLocks) != 0)
        {
            return true;
        }
    }
    return false;
}

// Write enable, checked by the latch read back: a part that drops it ignores
// the write that follows, which would then look refused for another reason.
CEEPROMSerialAtmelImpl::ProtectionChange CEEPROMSerialAtmelImpl::EnableWrites(CLog& log)
{
    LogDetail(log, "Sending write enable command.");
    SendFrame({kWriteEnable});
    if ((ReadStatus(log) & kWriteEnableLatch) == 0)
    {
        return EProtectionRefusal::WriteEnableNotTaken;
    }
    return std::nullopt;
}

// The register with every block locked against writes and none against
// reads, as the part powers up: a read lock would hide the firmware's head
// and the board's data, which every later run reads. A register that keeps
// its bits after write enable is locked down.
CEEPROMSerialAtmelImpl::ProtectionChange
CEEPROMSerialAtmelImpl::LockBlockProtectionRegister(CLog& log, std::vector<uint8_t>& readBack)
{
    std::vector<uint8_t> locked(BlockProtectionLength(), kEveryLock);
    std::fill_n(locked.begin(), kBlockProtectionEndBytes, kEndBlockWriteLocks);
    return WriteBlockProtectionRegister(locked, log, readBack);
}

// Writes the register whole; a register that keeps its bits after write
// enable is locked down.
CEEPROMSerialAtmelImpl::ProtectionChange CEEPROMSerialAtmelImpl::WriteBlockProtectionRegister(
    const std::vector<uint8_t>& bits, CLog& log, std::vector<uint8_t>& readBack)
{
    if (const ProtectionChange refused = EnableWrites(log))
    {
        return refused;
    }
    LogDetail(log, "Sending write block-protection register command.");
    SelectChip();
    SendByte(kWriteBlockProtection);
    for (const uint8_t byte : bits)
    {
        SendByte(byte);
    }
    DeselectChip();
    WaitWhileBusy(kProgramFirstDelay, kProgramPollDelay);
    readBack = ReadAndLogBlockProtection(log);
    return readBack == bits ? std::nullopt : ProtectionChange(EProtectionRefusal::LockedDown);
}

// The global unlock clears the register's write locks only: read locks
// stay until a write of the register clears them, which follows where the
// register read back still holds one. Either way the register read back
// shows every lock gone.
CEEPROMSerialAtmelImpl::ProtectionChange
CEEPROMSerialAtmelImpl::UnlockBlockProtectionRegister(CLog& log, std::vector<uint8_t>& readBack)
{
    if (const ProtectionChange refused = EnableWrites(log))
    {
        return refused;
    }
    LogDetail(log, "Sending global block-protection unlock command.");
    SendFrame({kGlobalUnlock});
    WaitWhileBusy(kProgramFirstDelay, kProgramPollDelay);
    readBack = ReadAndLogBlockProtection(log);
    const bool clear =
        std::all_of(readBack.begin(), readBack.end(), [](uint8_t byte) { return byte == 0; });
    if (clear)
    {
        return std::nullopt;
    }
    if (ReadLockedEndBlocks(readBack).empty())
    {
        return EProtectionRefusal::LockedDown;
    }
    return WriteBlockProtectionRegister(std::vector<uint8_t>(readBack.size(), 0), log, readBack);
}

// The 8 KiB blocks at the ends whose read lock is set, adjacent ones joined.
EEPROMReadLocks CEEPROMSerialAtmelImpl::ReadLocks(CLog& log)
{
    if (!HasBlockProtectionRegister())
    {
        return {};
    }
    std::vector<uint8_t> bits;
    {
        CEEPROMEnabler enabler(DevicePtr(), AdapterPtr());
        CSoftwareSpiSession spi(*this);
        bits = ReadAndLogBlockProtection(log);
    }
    return {.known = true,
            .ranges = JoinedBlocks(ReadLockedEndBlocks(bits), kEndBlockBytes),
            .held = bits};
}

// The register as ReadLocks found it, read locks included: other software
// set them, and a run that lifted them to read and then wrote nothing gives
// them back.
void CEEPROMSerialAtmelImpl::PutBackLocks(const EEPROMReadLocks& locks, CLog& log)
{
    if (!HasBlockProtectionRegister() || locks.held.size() != BlockProtectionLength())
    {
        return;
    }
    CEEPROMEnabler enabler(DevicePtr(), AdapterPtr());
    CSoftwareSpiSession spi(*this);
    std::vector<uint8_t> readBack;
    ProtectionChange refused;
    for (int attempt = 0; attempt < kProtectionTries; ++attempt)
    {
        refused = WriteBlockProtectionRegister(locks.held, log, readBack);
        if (!refused)
        {
            return;
        }
        Delay(kAtmelProtectionRetryDelay);
    }
    throw protection_refused_error(ProtectionRefusalText(*refused, readBack));
}

// The start of each 8 KiB block at the ends whose read lock is set, lowest
// first.
std::vector<uint32_t> CEEPROMSerialAtmelImpl::ReadLockedEndBlocks(
    const std::vector<uint8_t>& bits) const
{
    std::vector<uint32_t> blocks;
    for (uint32_t block = 0; block < kEndBlocks; ++block)
    {
        const auto readLock = static_cast<uint8_t>(kLowestPairReadLock << (kBitsPerPair * block));
        if ((bits.at(kBottomEndByte) & readLock) != 0)
        {
            blocks.push_back(block * kEndBlockBytes);
        }
    }
    for (uint32_t block = kEndBlocks; block-- > 0;)
    {
        const auto readLock = static_cast<uint8_t>(kHighestPairReadLock >> (kBitsPerPair * block));
        if ((bits.at(kTopEndByte) & readLock) != 0)
        {
            blocks.push_back(PartSize() - (block + 1) * kEndBlockBytes);
        }
    }
    return blocks;
}

// Another program may have left the part in deep power-down, where it ignores
// every command but the release. The signature read (0xAB with address bytes)
// wakes it too, but only late in the identification, after the JEDEC read
// has gone unanswered: a part with a JEDEC ID would then be taken for the
// older part its signature names. The release is sent alone, so that a part
// whose ID commands include 0xAB reads nothing and starts nothing, and the
// wait covers the slowest wake in the catalogue.
void CEEPROMSerialAtmelImpl::WakeFromDeepPowerDown()
{
    SendFrame({kReleaseFromDeepPowerDown});
    Delay(kDeepPowerDownReleaseUs);
}

// The JEDEC identification: a manufacturer byte and two device bytes.
void CEEPROMSerialAtmelImpl::ReadJedecIdQuietly(uint8_t& manufacturer, uint16_t& device)
{
    SelectChip();
    SendByte(kReadJedecId);
    manufacturer = ReceiveByte();
    const uint8_t high = ReceiveByte();
    const uint8_t low = ReceiveByte();
    DeselectChip();
    device = static_cast<uint16_t>(high << 8 | low);
}

void CEEPROMSerialAtmelImpl::LogJedecId(uint8_t manufacturer, uint16_t device, CLog& log)
{
    LogDetail(log, "Reported Manufacturer Code (JEDEC): " + ToHex(manufacturer, 2));
    LogDetail(log, "Reported Device Code (JEDEC): " + ToHex(device, 4));
}

void CEEPROMSerialAtmelImpl::ReadSstId(uint8_t& manufacturer, uint16_t& device, CLog& log)
{
    SelectChip();
    SendByte(kReadManufacturerDeviceId);
    SendAddress(0);
    manufacturer = ReceiveByte();
    device = ReceiveByte();
    DeselectChip();
    LogDetail(log, "Reported Manufacturer Code (SST): " + ToHex(manufacturer, 2));
    LogDetail(log, "Reported Device Code (SST): " + ToHex(device, 2));
}

void CEEPROMSerialAtmelImpl::ReadAtmelId(uint8_t& manufacturer, uint16_t& device, CLog& log)
{
    SelectChip();
    SendByte(kReadProductId);
    manufacturer = ReceiveByte();
    LogDetail(log, "Reported Manufacturer Code (Atmel): " + ToHex(manufacturer, 2));
    // A line stuck at 1 reads as an endless run of continuation codes; JEDEC
    // banks end long before this bound.
    for (int bank = 0; manufacturer == kContinuationCode && bank < kMaxContinuationCodes; ++bank)
    {
        manufacturer = ReceiveByte();
        LogDetail(log, "Continued Manufacturer Code (Atmel): " + ToHex(manufacturer, 2));
    }
    device = ReceiveByte();
    LogDetail(log, "Reported Device Code (Atmel): " + ToHex(device, 2));
    DeselectChip();
}

// The signature read: a PMC part answers with its manufacturer code first;
// any other answer is an ST part's device code.
void CEEPROMSerialAtmelImpl::ReadStId(uint8_t& manufacturer, uint16_t& device, CLog& log)
{
    SelectChip();
    SendByte(kReadSignature);
    SendAddress(0);
    const uint8_t answer = ReceiveByte();
    if (answer == kPmc)
    {
        manufacturer = answer;
        device = ReceiveByte();
        LogDetail(log, "Reported Manufacturer Code (ST): " + ToHex(manufacturer, 2));
    }
    else
    {
        device = answer;
        manufacturer = kSt;
        LogDetail(log, "Forced Manufacturer Code (ST): " + ToHex(manufacturer, 2));
    }
    LogDetail(log, "Reported Device Code (ST): " + ToHex(device, 2));
    DeselectChip();
}

// The older identification commands in turn, each tried only when the one
// before it did not name its maker: SST, then Atmel, then ST.
void CEEPROMSerialAtmelImpl::ReadLegacyId(uint8_t& manufacturer, uint16_t& device, CLog& log)
{
    ReadSstId(manufacturer, device, log);
    if (manufacturer == kSst)
    {
        return;
    }
    ReadAtmelId(manufacturer, device, log);
    if (manufacturer != kAtmel && manufacturer != kTenx)
    {
        ReadStId(manufacturer, device, log);
    }
}

// An SST25 part left inside an auto-address-increment sequence (a run killed
// between two steps; the part stays powered) answers no identification
// command until write disable ends the sequence, so the adapter would stay
// unknown until the machine is power-cycled. Write disable ends the sequence
// and, on a part outside one, only clears a latch no command here needs.
void CEEPROMSerialAtmelImpl::EndAutoIncrement(CLog& log)
{
    LogDetail(log, "Sending write disable command.");
    SendFrame({kWriteDisable});
}

bool CEEPROMSerialAtmelImpl::Identify(IEEPROMDatabase* database, CLog& log)
{
    if (!m_part.IsIdentified() && !m_identifyAttempted)
    {
        m_identifyAttempted = true;
        m_reportedManufacturer = 0;
        m_reportedDevice = 0;
        IEEPROMDatabase* catalogue = database ? database : GetEEPROMDatabase();
        LogDetail(log, "Atmel Serial EEPROM Identify.");
        CEEPROMEnabler enabler(DevicePtr(), AdapterPtr());
        CSoftwareSpiSession spi(*this);
        EndAutoIncrement(log);
        WakeFromDeepPowerDown();

        uint8_t manufacturer = 0;
        uint16_t device = 0;
        ReadJedecIdQuietly(manufacturer, device);
        LogJedecId(manufacturer, device, log);
        m_reportedManufacturer = manufacturer;
        m_reportedDevice = device;
        m_part = catalogue->GetEEPROMType(manufacturer, device);
        if (!m_part.IsIdentified() || !m_part.SerialPart)
        {
            ReadLegacyId(manufacturer, device, log);
            m_reportedManufacturer = manufacturer;
            m_reportedDevice = device;
            m_part = catalogue->GetEEPROMType(manufacturer, device);
            UseJedecIdAfterLegacySteps(*catalogue, log);
        }
    }
    return m_part.IsIdentified() && m_part.SerialPart;
}

// A part that was still waking at the first JEDEC read may have heard only
// the signature read, which names an older part of the same maker (a
// W25X10's signature is the M25P10's, an MX25L512's the M25P05's): its JEDEC
// ID, answered now, names it. A part without one answers nothing that names
// a part, and keeps what the older commands found.
void CEEPROMSerialAtmelImpl::UseJedecIdAfterLegacySteps(IEEPROMDatabase& catalogue, CLog& log)
{
    uint8_t manufacturer = 0;
    uint16_t device = 0;
    ReadJedecIdQuietly(manufacturer, device);
    const CEEPROMType named = catalogue.GetEEPROMType(manufacturer, device);
    if (!named.IsIdentified() || !named.SerialPart)
    {
        return;
    }
    LogJedecId(manufacturer, device, log);
    m_reportedManufacturer = manufacturer;
    m_reportedDevice = device;
    m_part = named;
}

// SST parts power up with their blocks protected (the SST26 in a register of
// its own, which the status register does not show): the protection is
// lifted once, before the first erase or program, so that a write which
// needs no erase is not dropped by a locked part.
void CEEPROMSerialAtmelImpl::UnprotectSstOnce(CLog& log)
{
    if (m_reportedManufacturer == kSst && m_autoUnprotect)
    {
        SetProtection(false, log);
    }
}

void CEEPROMSerialAtmelImpl::EraseChip(IUserInterface* ui, CLog& log)
{
    if (!m_part.IsIdentified())
    {
        ThrowWithDisplayRestored(log, std::domain_error("Cannot program unknown EEPROM type"));
    }
    UnprotectSstOnce(log);
    CEEPROMEnabler enabler(DevicePtr(), AdapterPtr());
    CProgressScope progress(ui, 1);
    CSoftwareSpiSession spi(*this);
    LogDetail(log, "Sending erase command.");
    SendFrame({kWriteEnable});
    const uint8_t status = ReadStatus(log);
    CheckUnprotected(status, "Software write protection enabled, unable to erase EEPROM.", log);
    CheckWriteEnabled(status, "Write enable not accepted, unable to erase EEPROM.", log);
    SendFrame({m_part.ChipEraseCommand});
    LogDetail(log, "Polling for completion.");
    WaitWhileBusy(kEraseFirstDelay, kErasePollDelay);
    progress.Show(50, 50, 50);
    LogDetail(log, "Erase complete.");
}

uint32_t CEEPROMSerialAtmelImpl::ErasePages(IUserInterface* ui, uint32_t address, uint32_t count,
                                            bool showProgress, CLog& log)
{
    uint32_t block = 0;
    try
    {
        block = EraseBlockFor(address, count);
    }
    catch (const std::exception&)
    {
        RestoreDisplayDriverBeforeError(log);
        throw;
    }
    UnprotectSstOnce(log);
    CEEPROMEnabler enabler(DevicePtr(), AdapterPtr());
    CProgressScope progress(ui, showProgress ? 2 : 0);
    CSoftwareSpiSession spi(*this);
    CheckUnprotected(ReadStatus(log),
                     "Software write protection enabled, unable to erase EEPROM pages.", log);
    for (uint32_t erased = 0; erased < count; erased += block)
    {
        const uint32_t blockAddress = address + erased;
        LogDetail(log, "Sending write enable command.");
        SendFrame({kWriteEnable});
        CheckWriteEnabled(ReadStatusQuietly(),
                          "Write enable not accepted, unable to erase EEPROM pages.", log);
        LogDetail(log, "Sending erase page command.");
        LogDetail(log, "Page start: 0x" + ToHex(blockAddress, 8));
        SendFrame({m_part.BulkEraseCommand, static_cast<uint8_t>(blockAddress >> 16),
                   static_cast<uint8_t>(blockAddress >> 8), static_cast<uint8_t>(blockAddress)});
        LogDetail(log, "Polling for completion.");
        WaitWhileBusy(kEraseFirstDelay, kErasePollDelay);
        LogDetail(log, "Page erase complete.");
        progress.Show(static_cast<int>(erased / block), static_cast<int>(count / block),
                      static_cast<int>(0x300000 / block));
    }
    return count;
}

// A change counts only when the registers read back show it; a part that
// refuses it is tried again, then the refusal names its cause. A part that
// stays busy is not tried again: each wait is the datasheet's longest.
void CEEPROMSerialAtmelImpl::SetProtection(bool lock, CLog& log)
{
    if (!m_part.IsIdentified())
    {
        ThrowWithDisplayRestored(
            log, std::domain_error("Cannot modify software protect on unknown EEPROM type"));
    }
    CEEPROMEnabler enabler(DevicePtr(), AdapterPtr());
    CSoftwareSpiSession spi(*this);
    ProtectionChange refused;
    std::vector<uint8_t> readBack;
    for (int attempt = 0; attempt < kProtectionTries; ++attempt)
    {
        refused = ChangeProtectionOnce(lock, log, readBack);
        if (!refused)
        {
            LogDetail(log, std::string(lock ? "Succeed to enable" : "Succeed to disable") +
                               " write-protection after " +
                               ToHex(static_cast<uint32_t>(attempt), 2) + " try.");
            break;
        }
        LogDetail(log, std::string(lock ? "Error: Enable" : "Error: Disable") +
                           " EEPROM protection function failed, and retry...");
        if (*refused == EProtectionRefusal::StillBusy)
        {
            break;
        }
        Delay(kAtmelProtectionRetryDelay);
    }
    if (refused)
    {
        ThrowWithDisplayRestored(
            log, protection_refused_error(ProtectionRefusalText(*refused, readBack)));
    }
    LogDetail(log, "Software lock/unlock change complete.");
    m_autoUnprotect = false;
}

CEEPROMSerialAtmelImpl::ProtectionChange
CEEPROMSerialAtmelImpl::ChangeProtectionOnce(bool lock, CLog& log, std::vector<uint8_t>& readBack)
{
    try
    {
        // The SST26's status register holds no protection: its register does.
        if (HasBlockProtectionRegister())
        {
            return lock ? LockBlockProtectionRegister(log, readBack)
                        : UnlockBlockProtectionRegister(log, readBack);
        }
        return ChangeStatusProtection(lock, log, readBack);
    }
    catch (const chip_busy_error& error)
    {
        // The busy wait's own text speaks of a page, which this is not.
        LogDetail(log, error.what());
        return EProtectionRefusal::StillBusy;
    }
}

// One status write of the protect bits, checked by reading the status back.
// On a part with CMP the write carries status register 2 as well, with CMP
// clear and its other bits as they are, so that the protect bits mean what
// they say; a one-byte write would leave CMP as it is.
CEEPROMSerialAtmelImpl::ProtectionChange
CEEPROMSerialAtmelImpl::ChangeStatusProtection(bool lock, CLog& log, std::vector<uint8_t>& readBack)
{
    const uint8_t mask = m_part.WriteProtectMask;
    const uint8_t complement = m_part.ComplementProtectBit;
    WaitWhileBusy(0, kProgramPollDelay);
    const uint8_t status2Before = ReadStatus2Quietly();
    if (m_reportedManufacturer != kSst)
    {
        if (const ProtectionChange refused = EnableWrites(log))
        {
            return refused;
        }
    }
    else
    {
        // The SST25 parts open the status register with 0x50 after write
        // enable; their latch does not tell whether 0x50 took.
        LogDetail(log, "Sending write enable command.");
        SendFrame({kWriteEnable});
        LogDetail(log, "Sending enable write status command.");
        SendFrame({kEnableWriteStatus});
    }
    SelectChip();
    LogDetail(log, std::string("Sending write status command: ") + (lock ? "lock" : "unlock"));
    SendByte(kWriteStatusRegister);
    SendByte(lock ? mask : 0x00);
    if (complement != 0)
    {
        SendByte(static_cast<uint8_t>(status2Before & ~complement));
    }
    DeselectChip();
    LogDetail(log, "Polling for completion.");
    WaitWhileBusy(kProgramFirstDelay, kProgramPollDelay);

    const uint8_t status = ReadStatusQuietly();
    const uint8_t status2 = ReadStatus2Quietly();
    readBack = {status};
    if (complement != 0)
    {
        readBack.push_back(status2);
    }
    LogDetail(log, "EEPROM status register: " + ToHex(status, 2) +
                       (complement != 0 ? " " + ToHex(status2, 2) : std::string()));
    const bool taken =
        (lock ? (status & mask) == mask : (status & mask) == 0) && (status2 & complement) == 0;
    if (taken)
    {
        return std::nullopt;
    }
    return (status & kStatusRegisterProtectBit) != 0 ? EProtectionRefusal::HeldByPin
                                                  : EProtectionRefusal::StatusNotTaken;
}

void CEEPROMSerialAtmelImpl::ProgramPageOnce(uint32_t address, IROMImage* image,
                                             int32_t imageOffset, uint32_t count, CLog& log)
{
    CSoftwareSpiSession spi(*this);
    LogDetail(log, "Sending write enable command.");
    SendFrame({kWriteEnable});
    CheckUnprotected(ReadStatus(log),
                     "Software write protection enabled, unable to program EEPROM.", log);
    const PageBytes bytes = [&](uint32_t i)
    { return image->GetByte(imageOffset + static_cast<int32_t>(i)); };
    if (m_reportedManufacturer != kSst ||
        m_part.ChipFeatureFlag == CEEPROMType::kFeatureGlobalUnlock)
    {
        SendPageProgram(address, count, bytes, log);
    }
    else
    {
        SendAutoIncrementProgram(address, count, bytes, log);
    }
    LogDetail(log, "Page programming complete.");
}

void CEEPROMSerialAtmelImpl::SendPageProgram(uint32_t address, uint32_t count,
                                             const PageBytes& bytes, CLog& log)
{
    LogDetail(log, "Sending program command.");
    SelectChip();
    SendByte(kPageProgram);
    SendAddress(address);
    for (uint32_t i = 0; i < count; ++i)
    {
        SendByte(bytes(i));
    }
    DeselectChip();
    LogDetail(log, "Polling for completion.");
    WaitWhileBusy(kProgramFirstDelay, kProgramPollDelay);
}

void CEEPROMSerialAtmelImpl::SendAutoIncrementProgram(uint32_t address, uint32_t count,
                                                      const PageBytes& bytes, CLog& log)
{
    const bool words = m_part.ChipFeatureFlag == CEEPROMType::kFeatureWordAutoIncrement;
    const uint32_t step = words ? 2 : 1;
    const uint8_t opcode = words ? kWordAutoIncrementProgram : kByteAutoIncrementProgram;
    LogDetail(log,
              std::string("Sending SST AAI ") + (words ? "Word" : "Byte") + "-Program command.");
    try
    {
        for (uint32_t done = 0; done < count; done += step)
        {
            SelectChip();
            SendByte(opcode);
            if (done == 0)
            {
                SendAddress(address);
            }
            for (uint32_t i = done; i < done + step; ++i)
            {
                // A word step past an odd end programs 0xFF, which leaves
                // the byte as it is.
                SendByte(i < count ? bytes(i) : 0xFF);
            }
            DeselectChip();
            WaitWhileBusy(kStepFirstDelay, kStepPollDelay);
        }
    }
    catch (...)
    {
        LeaveAutoIncrementAfterFailedStep(log);
        throw;
    }
    // The sequence is ended however the steps end: a part left inside it
    // ignores every later command but its next step.
    EndAutoIncrementSequence(log);
}

void CEEPROMSerialAtmelImpl::LeaveAutoIncrementAfterFailedStep(CLog& log) noexcept
{
    // A busy part drops write disable: a step that outlasted its wait gets
    // one more before the sequence is ended. The step's own failure is the
    // one to report, whether or not the part still answers; a part still
    // inside the sequence is ended by the next identification.
    try
    {
        DeselectChip();
        WaitWhileBusy(kStepFirstDelay, kStepPollDelay);
    }
    catch (...)
    {
    }
    try
    {
        EndAutoIncrementSequence(log);
    }
    catch (...)
    {
    }
}

void CEEPROMSerialAtmelImpl::EndAutoIncrementSequence(CLog& log)
{
    LogDetail(log, "Sending SST write disable command.");
    SendFrame({kWriteDisable});
}

void CEEPROMSerialAtmelImpl::ProgramPage(uint32_t address, IROMImage* image, int32_t imageOffset,
                                         uint32_t count, CLog& log)
{
    if (!m_part.IsIdentified())
    {
        ThrowWithDisplayRestored(log, std::domain_error("Cannot program unknown EEPROM type"));
    }
    UnprotectSstOnce(log);
    if (!ProgramAndVerifyPage(address, image, imageOffset, count, log,
                              [&] { ProgramPageOnce(address, image, imageOffset, count, log); }))
    {
        ThrowWithDisplayRestored(log, readback_mismatch_error(MismatchText(count)));
    }
}

void CEEPROMSerialAtmelImpl::ReadBytes(uint32_t address, uint32_t count, uint8_t* buffer)
{
    if (!ReadsBySoftware())
    {
        CEEPROMBaseImpl::ReadBytes(address, count, buffer);
        return;
    }
    CEEPROMEnabler enabler(DevicePtr(), AdapterPtr());
    CSoftwareSpiSession spi(*this);
    SelectChip();
    SendByte(kRead);
    SendAddress(address);
    for (uint32_t i = 0; i < count; ++i)
    {
        buffer[i] = ReceiveByte();
    }
    DeselectChip();
}
