#pragma once
// The driver for standard SPI serial-flash parts of many makers: identification
// through four ID commands in a fixed order, chip and block erase, page
// programming (with the auto-address-increment programming older SST parts
// need), status-register block protection, and optional reads by SPI command.

#include "eeprom/EEPROMSerialImpl.h"
#include "eeprom/ProtectionRefusal.h"

#include <functional>
#include <optional>
#include <vector>

class CEEPROMSerialAtmelImpl : public CEEPROMSerialImpl
{
public:
    // Continuation codes (0x7F) read before giving up on a manufacturer.
    static constexpr int kMaxContinuationCodes = 16;
    static constexpr int kProtectionTries = 3;

    CEEPROMSerialAtmelImpl(CRefPtr<IDevice> device, int32_t retryCount, bool softwareRead);

    bool Identify(IEEPROMDatabase* database, CLog& log) override;
    void EraseChip(IUserInterface* ui, CLog& log) override;
    uint32_t ErasePages(IUserInterface* ui, uint32_t address, uint32_t count, bool showProgress,
                        CLog& log) override;
    void SetProtection(bool lock, CLog& log) override;
    EEPROMReadLocks ReadLocks(CLog& log) override;
    void PutBackLocks(const EEPROMReadLocks& locks, CLog& log) override;

protected:
    void ProgramPage(uint32_t address, IROMImage* image, int32_t imageOffset, uint32_t count,
                     CLog& log) override;
    void ReadBytes(uint32_t address, uint32_t count, uint8_t* buffer) override;
    // Samples the data line before each clock pulse (SPI mode 0).
    uint8_t ReceiveByte() override;

private:
    uint8_t ReadStatusQuietly();
    uint8_t ReadStatus(CLog& log);
    // Status register 2 (0x35), on a part with a CMP bit; 0 on the others.
    uint8_t ReadStatus2Quietly();
    // The block-protect bits protect some block, CMP considered.
    bool StatusProtects(uint8_t status);
    void CheckUnprotected(uint8_t status, const char* message, CLog& log);
    // The release from deep power-down, and the wait for the part to wake.
    void WakeFromDeepPowerDown();
    // The identification reads, each leaving the codes the part answered.
    void ReadJedecIdQuietly(uint8_t& manufacturer, uint16_t& device);
    void LogJedecId(uint8_t manufacturer, uint16_t device, CLog& log);
    void UseJedecIdAfterLegacySteps(IEEPROMDatabase& catalogue, CLog& log);
    void ReadLegacyId(uint8_t& manufacturer, uint16_t& device, CLog& log);
    void ReadSstId(uint8_t& manufacturer, uint16_t& device, CLog& log);
    void ReadAtmelId(uint8_t& manufacturer, uint16_t& device, CLog& log);
    void ReadStId(uint8_t& manufacturer, uint16_t& device, CLog& log);
    void CheckWriteEnabled(uint8_t status, const char* message, CLog& log);
    void UnprotectSstOnce(CLog& log);
    void EndAutoIncrement(CLog& log);
    // SST26: the part's block-protection register, which holds its
    // protection instead of the status register.
    bool HasBlockProtectionRegister() const;
    size_t BlockProtectionLength() const;
    std::vector<uint8_t> ReadBlockProtection();
    std::vector<uint8_t> ReadAndLogBlockProtection(CLog& log);
    bool IsLockedByRegister();
    std::vector<uint32_t> ReadLockedEndBlocks(const std::vector<uint8_t>& bits) const;
    // Each change sends write enable and its write, waits for the part and
    // reads its registers back: nothing when they show the change, else why
    // not. `readBack` gets the registers as read.
    using ProtectionChange = std::optional<EProtectionRefusal>;
    ProtectionChange EnableWrites(CLog& log);
    ProtectionChange LockBlockProtectionRegister(CLog& log, std::vector<uint8_t>& readBack);
    ProtectionChange UnlockBlockProtectionRegister(CLog& log, std::vector<uint8_t>& readBack);
    ProtectionChange WriteBlockProtectionRegister(const std::vector<uint8_t>& bits, CLog& log,
                                                  std::vector<uint8_t>& readBack);
    ProtectionChange ChangeStatusProtection(bool lock, CLog& log, std::vector<uint8_t>& readBack);
    ProtectionChange ChangeProtectionOnce(bool lock, CLog& log, std::vector<uint8_t>& readBack);
    void ProgramPageOnce(uint32_t address, IROMImage* image, int32_t imageOffset, uint32_t count,
                         CLog& log);
    // The page's byte at an index from its start.
    using PageBytes = std::function<uint8_t(uint32_t)>;
    // One page-program command with the page's bytes, then the wait.
    void SendPageProgram(uint32_t address, uint32_t count, const PageBytes& bytes, CLog& log);
    // An SST auto-address-increment sequence over the page, one byte or
    // word a step, ended however its steps end.
    void SendAutoIncrementProgram(uint32_t address, uint32_t count, const PageBytes& bytes,
                                  CLog& log);
    void LeaveAutoIncrementAfterFailedStep(CLog& log) noexcept;
    void EndAutoIncrementSequence(CLog& log);

    bool m_autoUnprotect = true;
};
