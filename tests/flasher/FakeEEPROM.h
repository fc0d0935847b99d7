#pragma once
// An EEPROM of any geometry, held in memory, that records the writes and
// protection changes asked of it; it can drop the first byte of a write, or
// bytes at given addresses, to give a read-back that differs, and hide
// ranges from reads until its protection is lifted.

#include "eeprom/IEEPROM.h"

#include <algorithm>
#include <optional>
#include <vector>

struct FakeWrite
{
    uint32_t address;
    uint32_t count;
    bool operator==(const FakeWrite&) const = default;
};

class CFakeEEPROM : public CReferenceCountImpl, public IEEPROM
{
public:
    ROMVISE_REFCOUNT_FORWARD

    CFakeEEPROM(uint16_t bytesPerPage, uint16_t kbytesPerBlock, bool eraseBeforeWrite,
                bool writeProtectOff = false, uint32_t sizeKbit = 4096)
        : bytes(sizeKbit * 128u, 0xFF)
    {
        type.ManufacturerID = 0xEF;
        type.DeviceID = 0x3013;
        type.BytesPerPage = bytesPerPage;
        type.KbytesPerBlock = kbytesPerBlock;
        type.EraseReqBeforeChipSectorWrite = eraseBeforeWrite;
        type.WriteProtectOff = writeProtectOff;
        type.SizeDepthInKbit = static_cast<uint16_t>(sizeKbit);
        type.SizeWidthBits = 1;
    }

    bool Identify(IEEPROMDatabase*, CLog&) override { return true; }
    std::ostream& Describe(std::ostream& out) override
    {
        return out << "EEPROM ID (EF,3013) : fake";
    }
    const CEEPROMType& GetType() override { return type; }
    uint32_t WriteImage(IUserInterface*, uint32_t address, IROMImage* image, int32_t imageOffset,
                        uint32_t count, bool, bool, CLog&) override
    {
        writes.push_back({address, count});
        for (uint32_t i = 0; i < count && address + i < bytes.size(); ++i)
        {
            bytes[address + i] = image->GetByte(imageOffset + static_cast<int32_t>(i));
        }
        if (dropFirstByte && count > 0)
        {
            bytes[address] = static_cast<uint8_t>(~bytes[address]);
        }
        for (const uint32_t at : garbled)
        {
            if (at >= address && at - address < count && at < bytes.size())
            {
                bytes[at] = static_cast<uint8_t>(~bytes[at]);
            }
        }
        return shortWrite ? count - 1 : count;
    }
    uint32_t Read(IUserInterface*, uint32_t, uint32_t, int32_t, IROMImage*, CLog&) override
    {
        return 0;
    }
    // The microcontroller's answer to an image verification.
    uint32_t VerifyImage(CRefPtr<IDisplayAdapter>, CRefPtr<IROMImage>, CRefPtr<IBCRTCert>, CLog&,
                         bool) override
    {
        ++verifications;
        return microcodeVerdict;
    }
    void SetSoftwareVerdict(IROMImage* accepted) override { softwareVerdict = accepted != nullptr; }
    CRefPtr<IROMImage> ReadImage(IUserInterface*, uint32_t count, CLog&) override
    {
        const uint32_t size = std::min<uint32_t>(count, static_cast<uint32_t>(bytes.size()));
        std::vector<uint8_t> shown(bytes.begin(), bytes.begin() + size);
        for (const EEPROMRange& range : readLocked)
        {
            for (uint32_t i = range.address; i < range.address + range.length && i < size; ++i)
            {
                shown[i] = 0xFF;
            }
        }
        return IROMImage::CreateFromBuffer(shown.data(), size);
    }
    CRefPtr<IROMImage> ReadImageCopy(IUserInterface* ui, uint32_t count, CLog& log) override
    {
        return ReadImage(ui, count, log);
    }
    void EraseChip(IUserInterface*, CLog&) override { std::fill(bytes.begin(), bytes.end(), 0xFF); }
    uint32_t ErasePages(IUserInterface*, uint32_t, uint32_t count, bool, CLog&) override
    {
        return count;
    }
    void SetProtection(bool lock, CLog&) override
    {
        protectionChanges.push_back(lock);
        if (!lock)
        {
            readLocked.clear();
        }
    }
    // The part's own form of its locks: one byte a locked range.
    EEPROMReadLocks ReadLocks(CLog&) override
    {
        if (!readLocksKnown)
        {
            return {false, {}, {}};
        }
        return {true, readLocked, std::vector<uint8_t>(readLocked.size(), 0xFF)};
    }
    void PutBackLocks(const EEPROMReadLocks& locks, CLog&) override
    {
        putBack.push_back(locks.ranges);
        readLocked = locks.ranges;
    }
    bool IsSecure() override { return secure; }
    void SetLoader(CKestrixLoader* attached) override { loader = attached; }
    CKestrixLoader* GetLoader() override { return loader; }
    void RunConsole() override {}
    void RunConsoleWithMessage(const std::string&) override { ++consoles; }

    CEEPROMType type;
    uint32_t microcodeVerdict = 0;
    int verifications = 0;
    // The consoles opened on the part.
    int consoles = 0;
    // The certificate gate's last software verdict, if it gave one.
    std::optional<bool> softwareVerdict;
    std::vector<uint8_t> bytes;
    std::vector<FakeWrite> writes;
    std::vector<bool> protectionChanges;
    // The locks each PutBackLocks gave back.
    std::vector<std::vector<EEPROMRange>> putBack;
    bool dropFirstByte = false;
    // Addresses whose bytes a write leaves inverted: the part takes the
    // write but does not hold them.
    std::vector<uint32_t> garbled;
    bool shortWrite = false;
    // Ranges that read 0xFF until an unlock, and whether the part can say
    // which they are.
    std::vector<EEPROMRange> readLocked;
    bool readLocksKnown = true;
    bool secure = false;
    CKestrixLoader* loader = nullptr;
};
