// CEEPROMSecureFlashImpl: identification, erase, protection, programming and
// reads through the microcode's EEPROM commands, and the image write.

#include "eeprom/EEPROMSecureFlashImpl.h"

#include "core/Exceptions.h"
#include "core/TextHelpers.h"

#include "common/core/crypto/Certificate.h"
#include "core/CrossPlatform.h"
#include "core/Range.h"
#include "eeprom/DisplayDriverRestore.h"
#include "image/OffsetModeScope.h"

#include <algorithm>
#include <stdexcept>

namespace
{
constexpr uint32_t kSecureProtectionRetryDelay = 10;
// The microcode's program flags: bit 0 asks it to program without erasing.
// With the bit clear it erases, where the new bytes need it, the erase blocks
// the range touches and keeps the rest of each. An erase-aware write leaves
// the erase to the microcode; a write that is not erase-aware programs
// without one, as the direct drivers do.
constexpr uint32_t kProgramWithoutErase = 1;

constexpr uint8_t kSstManufacturer = 0xBF;

const char* const kUnknownPart = "Cannot program unknown EEPROM type";
const char* const kNotChecked =
    "Image has not passed the certificate check. VBIOS Security Check failed";
const char* const kNotTheCheckedImage =
    "Image differs from the one that passed the certificate check. VBIOS Security Check failed";
const char* const kStatusReadFailed = "Error: reading EEPROM status register failed";
const char* const kPageTooLarge = "Cannot program page larger than buffer";

// The microcode's KR_UCODE_ERR_CODE_CMD_TIMEOUT, which is also the loader's
// own kKestrixNotCompleted: either way the part did not finish the command,
// as a part that stays busy does not.
constexpr uint32_t kChipDidNotFinish = 1;

// A failed erase or program command: a part that stays busy is no internal
// fault, and a power cycle is the step that ends it; any other failure keeps
// the command's own text.
template <class OtherError>
[[noreturn]] void ThrowChipCommandFailed(CLog& log, uint32_t result, const char* operation,
                                         const OtherError& otherwise)
{
    if (result == kChipDidNotFinish)
    {
        ThrowWithDisplayRestored(
            log, named_step_error(std::string("The EEPROM stayed busy and did not finish ") +
                                    operation +
                                    ". Turn the machine off and on (the part leaves busy when it "
                                    "powers up again), then run this again; a part that stays "
                                    "busy again needs service."));
    }
    ThrowWithDisplayRestored(log, otherwise);
}
} // namespace

CEEPROMSecureFlashImpl::CEEPROMSecureFlashImpl(CRefPtr<IDevice> device, int32_t retryCount,
                                               bool softwareRead)
    : CEEPROMSerialImpl(std::move(device), retryCount, softwareRead)
{
    m_secure = true;
}

CKestrixLoader& CEEPROMSecureFlashImpl::Loader(CLog& log)
{
    if (!m_loader)
    {
        ThrowWithDisplayRestored(
            log, std::runtime_error("Error: no microcode loader for the display adapter's EEPROM"));
    }
    return *m_loader;
}

void CEEPROMSecureFlashImpl::RequireKnownPart(CLog& log)
{
    if (!m_part.IsIdentified())
    {
        ThrowWithDisplayRestored(log, std::domain_error(kUnknownPart));
    }
}

void CEEPROMSecureFlashImpl::CheckUnprotected(const char* protectedText, CLog& log)
{
    uint32_t status = 0;
    if (Loader(log).ReadStatusRegister(0, status) != 0)
    {
        ThrowWithDisplayRestored(log, std::domain_error(kStatusReadFailed));
    }
    if ((status & m_part.WriteProtectMask) != 0)
    {
        ThrowWithDisplayRestored(log, write_protected_error(protectedText));
    }
}

// SST's parts power up protected: the SST26 with every block locked in a
// register the status read does not show, the SST25 with its status
// register's block-protect bits set. Either drops each erase and program
// until it is unlocked, so the protection is lifted once before the first
// change, as the direct driver does.
void CEEPROMSecureFlashImpl::UnlockOnce(CLog& log)
{
    const bool powersUpLocked = m_part.ChipFeatureFlag == CEEPROMType::kFeatureGlobalUnlock ||
                                m_reportedManufacturer == kSstManufacturer;
    if (powersUpLocked && !m_unlocked)
    {
        SetProtection(false, log);
    }
}

bool CEEPROMSecureFlashImpl::Identify(IEEPROMDatabase*, CLog& log)
{
    CKestrixLoader& loader = Loader(log);
    if (loader.IdentifyEEPROM() != 0)
    {
        ThrowWithDisplayRestored(
            log, std::runtime_error("Error: Display adapter's EEPROM ID process failed"));
    }
    m_part = loader.GetPartType();
    if (!m_part.IsIdentified())
    {
        return false;
    }
    m_identifyAttempted = true;
    m_reportedManufacturer = loader.GetEEPROMManufacturerID();
    m_reportedDevice = loader.GetEEPROMDeviceID();
    LogDetail(log, "Serial EEPROM Identify by PMU");
    return true;
}

void CEEPROMSecureFlashImpl::EraseChip(IUserInterface*, CLog& log)
{
    UnlockOnce(log);
    CheckUnprotected("Software write protection enabled, unable to erase EEPROM.", log);
    if (const uint32_t result = Loader(log).EraseChip(); result != 0)
    {
        ThrowChipCommandFailed(log, result, "its erase",
                               std::runtime_error("Error: Display adapter's EEPROM Erase failed"));
    }
}

uint32_t CEEPROMSecureFlashImpl::ErasePages(IUserInterface*, uint32_t address, uint32_t count, bool,
                                            CLog& log)
{
    const uint32_t block = m_part.KbytesPerBlock * 1024u;
    if (block == 0)
    {
        ThrowWithDisplayRestored(
            log, std::runtime_error("Display adapter's EEPROM does not support block erase"));
    }
    if (count % block != 0)
    {
        ThrowWithDisplayRestored(log, std::domain_error("Can only erase full pages"));
    }
    if (address % block != 0)
    {
        ThrowWithDisplayRestored(
            log, std::domain_error("Can only erase pages starting on a page boundry"));
    }
    if (!m_part.IsIdentified() || !RangeFits(address, count, PartSize()))
    {
        ThrowWithDisplayRestored(
            log, std::domain_error(m_part.IsIdentified()
                                       ? "Can only erase pages within the identified device's size"
                                       : kUnknownPart));
    }
    UnlockOnce(log);
    CheckUnprotected("Software write protection enabled, unable to erase EEPROM pages.", log);
    if (const uint32_t result = Loader(log).EraseSectors(address, count / block); result != 0)
    {
        ThrowChipCommandFailed(log, result, "its erase",
                               std::domain_error("Error: EEPROM Erase Page process failed"));
    }
    return count;
}

// The microcode protects a part by a status write of the part's protect
// bits, and reads back only the status register: a part without protect bits
// (the SST26 keeps its locks in a register of its own, and the microcode's
// protect sends it the global unlock first) would be left less protected
// than before and the read-back would pass all the same. Such a lock is
// refused before anything is sent.
void CEEPROMSecureFlashImpl::RefuseLockWithoutProtectBits(CLog& log)
{
    if (m_part.WriteProtectMask == 0)
    {
        ThrowWithDisplayRestored(
            log, std::runtime_error("The microcontroller cannot write-protect this EEPROM (" +
                                    m_part.GetPartName() +
                                    "): its status register has no protect bits. Nothing was "
                                    "changed, and this run did not write-protect the EEPROM."));
    }
}

// The microcode reads no block-protection register: a part that can lock
// blocks against reads cannot be asked which it locks, only which it can
// lock: the SST26's four 8 KiB blocks at each end, each locked on its own, so
// each is named on its own and judged by what it reads.
EEPROMReadLocks CEEPROMSecureFlashImpl::ReadLocks(CLog&)
{
    if (m_part.ChipFeatureFlag != CEEPROMType::kFeatureGlobalUnlock)
    {
        return {};
    }
    constexpr uint32_t kLockableBlock = 8 * 1024;
    constexpr uint32_t kLockableBlocksAtAnEnd = 4;
    constexpr uint32_t kLockableEndBytes = kLockableBlocksAtAnEnd * kLockableBlock;
    const uint32_t size = m_part.GetSizeInBytes();
    EEPROMReadLocks locks{.known = false, .ranges = {}, .held = {}};
    if (size < 2 * kLockableEndBytes)
    {
        return locks;
    }
    for (uint32_t block = 0; block < kLockableBlocksAtAnEnd; ++block)
    {
        locks.ranges.push_back({block * kLockableBlock, kLockableBlock});
    }
    for (uint32_t block = 0; block < kLockableBlocksAtAnEnd; ++block)
    {
        locks.ranges.push_back({size - kLockableEndBytes + block * kLockableBlock, kLockableBlock});
    }
    return locks;
}

// The microcode answers an error for a part that stays busy through its
// status write; a status read back without the change is refused by the
// write-protect pin when the register's protect bit (SRP) is set.
std::optional<EProtectionRefusal> CEEPROMSecureFlashImpl::ChangeProtection(bool lock,
                                                                           uint32_t& status,
                                                                           CLog& log)
{
    CKestrixLoader& loader = Loader(log);
    const uint32_t mask = m_part.WriteProtectMask;
    const std::string direction = lock ? "enable" : "disable";
    const std::string directionTitle = lock ? "Enable" : "Disable";
    std::optional<EProtectionRefusal> refused;
    for (int attempt = 0; attempt < kProtectionTries; ++attempt)
    {
        if (loader.SetProtection(lock ? 1 : 0) != 0)
        {
            LogDetail(log, "Error: KR_UCODE_ERR_CODE_CMD_NOERROR, and retry...");
            refused = EProtectionRefusal::StillBusy;
            continue;
        }
        if (loader.ReadStatusRegister(0, status) != 0)
        {
            LogDetail(log, "Error: reading EEPROM status register failed during a post-check the "
                           "write-protection " +
                               direction + "d, and retry...");
            refused = EProtectionRefusal::StillBusy;
            continue;
        }
        if ((status & mask) == (lock ? mask : 0u))
        {
            LogDetail(log, "Succeed to " + direction + " write-protection after " +
                               ToHex(static_cast<uint32_t>(attempt), 2) + " try.");
            return std::nullopt;
        }
        LogDetail(log,
                  "Error: " + directionTitle + " EEPROM protection function failed, and retry...");
        refused = (status & kStatusRegisterProtectBit) != 0 ? EProtectionRefusal::HeldByPin
                                                         : EProtectionRefusal::StatusNotTaken;
        GetCrossPlatform()->DelayMicroseconds(kSecureProtectionRetryDelay);
    }
    return refused;
}

void CEEPROMSecureFlashImpl::SetProtection(bool lock, CLog& log)
{
    RequireKnownPart(log);
    if (lock)
    {
        RefuseLockWithoutProtectBits(log);
    }
    uint32_t status = 0;
    if (const std::optional<EProtectionRefusal> refused = ChangeProtection(lock, status, log))
    {
        ThrowWithDisplayRestored(
            log, protection_refused_error(ProtectionRefusalText(
                     *refused, {static_cast<uint8_t>(status)})));
    }
    m_unlocked = !lock;
}

// The microcode reads status register 1 alone: the SST26's block-protection
// register and status register 2's CMP bit stay unread.
std::string CEEPROMSecureFlashImpl::UnsettledProtection(bool lock)
{
    const bool blockProtectionRegister =
        m_part.ChipFeatureFlag == CEEPROMType::kFeatureGlobalUnlock;
    if (!blockProtectionRegister && m_part.ComplementProtectBit == 0)
    {
        return {};
    }
    return UnreadableProtectionText(m_part.GetPartName(), lock, blockProtectionRegister);
}

void CEEPROMSecureFlashImpl::Program(uint32_t address, IROMImage* image, int32_t imageOffset,
                                     uint32_t count, bool eraseAware, bool, CLog& log)
{
    LogDetail(log, "Program page.");
    LogDetail(log, "Start: 0x" + ToHex(address, 8));
    LogDetail(log, "Count: " + std::to_string(count));
    CKestrixLoader& loader = Loader(log);
    if (count > loader.GetDataBufferSize())
    {
        ThrowWithDisplayRestored(log, std::domain_error(kPageTooLarge));
    }
    RequireKnownPart(log);
    if (!image || !RangeFits(UnsignedOffset(imageOffset), count, ImageBufferLimit(image)))
    {
        ThrowWithDisplayRestored(log,
                                 std::domain_error("Image range to write is outside the image"));
    }
    UnlockOnce(log);
    CheckUnprotected("Software write protection enabled, unable to program EEPROM.", log);
    const std::span<const uint8_t> bytes(
        IROMImage::ReadOnlyBuffer(image) + static_cast<uint32_t>(imageOffset), count);
    if (const uint32_t result =
            loader.ProgramEEPROM(address, bytes, eraseAware ? 0u : kProgramWithoutErase);
        result != 0)
    {
        ThrowChipCommandFailed(log, result, "programming",
                               std::domain_error("Error: EEPROM Program failed"));
    }
}

void CEEPROMSecureFlashImpl::ProgramPage(uint32_t address, IROMImage* image, int32_t imageOffset,
                                         uint32_t count, CLog& log)
{
    Program(address, image, imageOffset, count, true, true, log);
}

void CEEPROMSecureFlashImpl::ReadBytes(uint32_t address, uint32_t count, uint8_t* buffer)
{
    if (!ReadsBySoftware())
    {
        if (!AdapterPtr())
        {
            CEEPROMBaseImpl::ReadBytes(address, count, buffer);
            return;
        }
        for (uint32_t i = 0; i < count; ++i)
        {
            buffer[i] = AdapterPtr()->ReadROMByte(static_cast<int32_t>(address + i));
        }
        return;
    }
    if (!m_loader || m_loader->ReadEEPROM(address, {buffer, count}) != 0)
    {
        throw std::domain_error("Error: EEPROM Read failed");
    }
}

std::vector<VpdaWriteRange> CEEPROMSecureFlashImpl::CheckVpda(uint32_t imageOffset, uint32_t count)
{
    if (m_acceptance == EAcceptance::None)
    {
        throw std::domain_error(kNotChecked);
    }
    // Only a verification by the microcode leaves information about this
    // image; an image accepted in software goes in data-buffer pieces.
    static const KestrixCertificateInformation kNone;
    const bool verified = m_acceptance == EAcceptance::Microcode && m_loader;
    return ComputeVpdaWriteRanges(verified ? m_loader->GetCertificateInformation() : kNone,
                                  imageOffset, count);
}

namespace
{
// The span [offset, offset + count) in pieces of the data buffer.
std::vector<VpdaWriteRange> BufferPieces(uint32_t offset, uint32_t count, uint32_t buffer)
{
    std::vector<VpdaWriteRange> pieces;
    for (uint32_t done = 0; done < count;)
    {
        const uint32_t length = std::min(buffer, count - done);
        pieces.push_back({offset + done, length});
        done += length;
    }
    return pieces;
}
} // namespace

void CEEPROMSecureFlashImpl::CheckWritable(IROMImage* image, uint32_t imageOffset, uint32_t count,
                                           const std::vector<VpdaWriteRange>& ranges, CLog& log)
{
    if (!image || !RangeFits(imageOffset, count, ImageBufferLimit(image)))
    {
        ThrowWithDisplayRestored(log,
                                 std::domain_error("Image range to write is outside the image"));
    }
    // Each range is written at the address equal to its image offset.
    if (!RangeFits(imageOffset, count, PartSize()))
    {
        ThrowWithDisplayRestored(
            log, std::domain_error("Can only write within the identified device's size"));
    }
    const uint32_t buffer = Loader(log).GetDataBufferSize();
    for (const VpdaWriteRange& range : ranges)
    {
        if (range.length > buffer)
        {
            ThrowWithDisplayRestored(log, std::domain_error(kPageTooLarge));
        }
    }
}

void CEEPROMSecureFlashImpl::EraseBeforeWrite(IUserInterface* ui, uint32_t address, uint32_t count,
                                              CLog& log)
{
    if (ui)
    {
        ui->ShowMessage(MessageKind::Ongoing, "Erasing EEPROM");
    }
    const uint64_t block = m_part.KbytesPerBlock * 1024u;
    // Without erase blocks the whole chip goes; with them, only the blocks
    // the span touches. Either way the bytes outside the span are kept.
    const uint64_t start = block != 0 ? address / block * block : 0;
    const uint64_t end = block != 0 ? (uint64_t{address} + count + block - 1) / block * block
                                    : PartSize();
    if (end > PartSize() || end > UINT32_MAX)
    {
        ThrowWithDisplayRestored(
            log, std::domain_error("Can only erase pages within the identified device's size"));
    }
    const std::vector<uint8_t> head = ReadKept(static_cast<uint32_t>(start), address - start);
    const std::vector<uint8_t> tail = ReadKept(address + count, end - address - count);
    try
    {
        if (block == 0)
        {
            EraseChip(ui, log);
        }
        else
        {
            EraseBlocks(ui, static_cast<uint32_t>(start), static_cast<uint32_t>(end - start), log);
        }
    }
    catch (...)
    {
        log << LogLevel(LogTier::Console) << "EEPROM erase failed." << LogEndl;
        throw;
    }
    ProgramBack(static_cast<uint32_t>(start), head, log);
    ProgramBack(address + count, tail, log);
}

void CEEPROMSecureFlashImpl::EraseBlocks(IUserInterface* ui, uint32_t address, uint32_t count,
                                         CLog& log)
{
    if (ErasePages(ui, address, count, true, log) != count)
    {
        ThrowWithDisplayRestored(log, std::runtime_error("Sector erase failed."));
    }
}

std::vector<uint8_t> CEEPROMSecureFlashImpl::ReadKept(uint32_t address, uint64_t count)
{
    std::vector<uint8_t> bytes(count);
    if (!bytes.empty())
    {
        ReadBytes(address, static_cast<uint32_t>(count), bytes.data());
    }
    return bytes;
}

void CEEPROMSecureFlashImpl::ProgramBack(uint32_t address, const std::vector<uint8_t>& bytes,
                                         CLog& log)
{
    if (bytes.empty())
    {
        return;
    }
    UnlockOnce(log);
    CheckUnprotected("Software write protection enabled, unable to program EEPROM.", log);
    // The loader sends the bytes in pieces of its data buffer.
    if (const uint32_t result = Loader(log).ProgramEEPROM(address, bytes, kProgramWithoutErase);
        result != 0)
    {
        ThrowChipCommandFailed(log, result, "programming",
                               std::domain_error("Error: EEPROM Program failed"));
    }
}

uint32_t CEEPROMSecureFlashImpl::WriteImage(IUserInterface* ui, uint32_t address, IROMImage* image,
                                            int32_t imageOffset, uint32_t count, bool eraseAware,
                                            bool reserved, CLog& log)
{
    RequireKnownPart(log);
    const uint32_t offset = static_cast<uint32_t>(imageOffset);
    // Every range goes to the EEPROM address equal to its image offset; an
    // address elsewhere would have the erase and the programs miss each other.
    if (address != offset)
    {
        ThrowWithDisplayRestored(
            log, std::domain_error("Secure EEPROM writes go to the image's own offsets"));
    }
    std::vector<VpdaWriteRange> ranges = CheckVpda(offset, count);
    if (ranges.empty() && count != 0)
    {
        const uint32_t buffer = Loader(log).GetDataBufferSize();
        if (buffer == 0)
        {
            ThrowWithDisplayRestored(log, std::domain_error(kPageTooLarge));
        }
        ranges = BufferPieces(offset, count, buffer);
    }
    CheckWritable(image, offset, count, ranges, log);
    TakeVerdict(*image);

    CEEPROMEnabler enabler(DevicePtr(), AdapterPtr());
    if (Device().GetDeviceKind() == kEraseFirstDeviceKind)
    {
        EraseBeforeWrite(ui, address, count, log);
    }
    CProgressScope progress(ui, 3);
    CRomWindowScope windows(*this, log);
    const uint32_t page = m_part.BytesPerPage != 0 ? m_part.BytesPerPage : 1u;
    uint32_t written = 0;
    for (const VpdaWriteRange& range : ranges)
    {
        Program(range.offset, image, static_cast<int32_t>(range.offset), range.length, eraseAware,
                reserved, log);
        written += range.length;
        if (ui)
        {
            ui->ShowProgress(static_cast<int>(written / page),
                             static_cast<int>((uint64_t{count} + page - 1) / page),
                             static_cast<int>(kProgressTotal / page), 3);
        }
    }
    enabler.Close();
    return written;
}

void CEEPROMSecureFlashImpl::RunConsole()
{
    if (m_loader)
    {
        m_loader->RunConsole();
    }
}

void CEEPROMSecureFlashImpl::RunConsoleWithMessage(const std::string& message)
{
    if (m_loader)
    {
        m_loader->RunConsoleWithMessage(message);
    }
}

uint32_t CEEPROMSecureFlashImpl::VerifyImage(CRefPtr<IDisplayAdapter> adapter,
                                             CRefPtr<IROMImage> image,
                                             CRefPtr<IBCRTCert> certificate, CLog& log,
                                             bool console)
{
    CKestrixLoader& loader = Loader(log);
    // Whatever passed before, this image has not passed yet.
    m_acceptance = EAcceptance::None;
    m_verdict.reset();
    loader.SetRouteToUserInterface(console);
    std::vector<uint8_t> certificateData;
    if (certificate && certificate->IsValid() && certificate->GetData())
    {
        certificateData.assign(certificate->GetData(),
                               certificate->GetData() + certificate->GetDataSize());
    }
    const uint32_t result = loader.SendVVCommand(
        std::move(adapter), image, certificateData.empty() ? nullptr : &certificateData, &log);
    if (result == 0 && image)
    {
        // The protected areas the verification named are bound with the
        // signed ranges; a block that cannot cut the image binds none here
        // and refuses the write later.
        std::vector<VpdaWriteRange> protectedAreas;
        try
        {
            COffsetModeScope wholeBuffer(image.get(), false);
            ComputeVpdaWriteRanges(loader.GetCertificateInformation(), 0, image->GetLoadedSize(),
                                   protectedAreas);
        }
        catch (const std::domain_error&)
        {
            protectedAreas.clear();
        }
        m_verdict = BindSecureWriteVerdict(*image, protectedAreas);
        m_acceptance = EAcceptance::Microcode;
    }
    return result;
}

void CEEPROMSecureFlashImpl::SetSoftwareVerdict(IROMImage* accepted)
{
    m_acceptance = accepted ? EAcceptance::Software : EAcceptance::None;
    m_verdict.reset();
    if (accepted)
    {
        m_verdict = BindSecureWriteVerdict(*accepted, {});
    }
}

void CEEPROMSecureFlashImpl::TakeVerdict(IROMImage& image)
{
    const bool matches = m_verdict && ImageMatchesVerdict(image, *m_verdict);
    // One acceptance, one write: a refused write uses it up as well, so that
    // nothing is retried under it.
    m_acceptance = EAcceptance::None;
    m_verdict.reset();
    if (!matches)
    {
        throw std::domain_error(kNotTheCheckedImage);
    }
}
