// CKestrixLoader: engine reset and start, code and data memory access, and
// the load with its PREP command.

#include "eeprom/KestrixLoader.h"

#include "core/TextHelpers.h"
#include "hw/catalogue/AdapterCatalogue.h"
#include "hw/device/IDevice.h"

#include <algorithm>
#include <stdexcept>

namespace
{
// This enable register is shared. A block reset clears and then sets an engine's own bit here:
// krdec and sec always, the PMU only on older devices.
constexpr uint32_t kEnableRegister = 0x000200;
constexpr uint32_t kPmuResetControl = 0x10A3C0;
constexpr uint32_t kPmuResetPermission = 0x10A3C4;
constexpr uint32_t kPmuResetPermitted = 1u << 4;
constexpr uint32_t kResetScratch = 0x137190;
constexpr uint32_t kPmuSetup0 = 0x10A410;
constexpr uint32_t kPmuSetup1 = 0x10A07C;
constexpr uint32_t kPmuEnableBit = 13;
constexpr uint32_t kPmuEnableBitOld = 16;
constexpr uint32_t kSecEnableBit = 14;
constexpr uint32_t kKrdecEnableBit = 15;

// Values written to the CPU control register: reset before loading, start after the boot vector is
// set.
constexpr uint32_t kCpuReset = 9;
constexpr uint32_t kCpuStart = 2;
// Every wait is a multiple of this unit. Poll gives up after 3000 units, about three seconds, and
// built-in microcode waits 500 units, about half a second, after start.
constexpr uint32_t kWaitUnit = 1000; // microseconds
constexpr uint32_t kResetPolls = 3000;
constexpr uint32_t kBuiltInStartWaitUnits = 500;

// Bits 24 and 25 of a memory control word choose write or read auto-increment. They are cleared
// from the address first, so stray address bits cannot pick the mode.
constexpr uint32_t kModeBits = (1u << 24) | (1u << 25);
constexpr uint32_t kWriteIncrement = 1u << 24;
constexpr uint32_t kReadIncrement = 1u << 25;
// Marks an IMEM block as secure; WriteImem clears it again for every block.
constexpr uint32_t kSecureBlock = 1u << 28;
constexpr uint32_t kBlockBytes = 256;
constexpr uint32_t kBlockWords = kBlockBytes / 4;

// PREP flags: bit 0 says a payload waits in the data buffer, bit 1 asks for software SPI.
constexpr uint32_t kPrepWithPayload = 1u << 0;
constexpr uint32_t kPrepSoftwareSpi = 1u << 1;

} // namespace

// Reads the register until the masked value equals wanted, waiting one unit between reads. It
// gives up after 3000 reads, so a failure costs about three seconds.
bool CKestrixLoader::Poll(IDisplayAdapter& adapter, uint32_t reg, uint32_t mask, uint32_t wanted)
{
    for (uint32_t poll = 0; poll < kResetPolls; ++poll)
    {
        if ((adapter.Read32(reg) & mask) == wanted)
        {
            return true;
        }
        Delay(kWaitUnit);
    }
    return false;
}

// The device kind's traits choose the reset path. Newer devices pulse a reset control register;
// older ones clear the PMU enable bit and set it again. A newer device that does not permit a
// reset is reported, but the pulse is still sent.
void CKestrixLoader::ResetPmu(IDisplayAdapter& adapter)
{
    const bool newer = !TraitsOfDeviceKind(adapter.GetDevice()->GetDeviceKind()).olderPmuReset;
    if (newer)
    {
        const uint32_t permission = adapter.Read32(kPmuResetPermission);
        if (!(permission & kPmuResetPermitted))
        {
            if (m_userInterface)
            {
                m_userInterface->ShowMessage(MessageKind::Line, "PMU does not permit a reset.");
            }
            // With a user interface attached, the refusal is shown twice: once directly, and once
            // through Show with the register value in hex.
            Show("PMU does not permit a reset (" + ToHex(permission, 8) + ").");
        }
        adapter.Write32(kPmuResetControl, 1);
    }
    else
    {
        adapter.Write32(kEnableRegister, adapter.Read32(kEnableRegister) & ~(1u << kPmuEnableBit));
    }
    Delay(5 * kWaitUnit);
    if (adapter.Read32(kResetScratch) == 0)
    {
        adapter.Write32(kResetScratch, 0);
    }
    if (newer)
    {
        adapter.Write32(kPmuResetControl, 0);
    }
    else
    {
        // The release sets bit 16 together with bit 13, although only bit 13 was cleared.
        adapter.Write32(kEnableRegister, adapter.Read32(kEnableRegister) | (1u << kPmuEnableBit) |
                                             (1u << kPmuEnableBitOld));
    }
}

// Pulses one engine's enable bit off, waits five units, then turns it on again. Read-modify-write
// keeps the other bits.
void CKestrixLoader::ResetByEnableBit(IDisplayAdapter& adapter, uint32_t bit)
{
    adapter.Write32(kEnableRegister, adapter.Read32(kEnableRegister) & ~(1u << bit));
    Delay(5 * kWaitUnit);
    adapter.Write32(kEnableRegister, adapter.Read32(kEnableRegister) | (1u << bit));
}

// Resets the engine's block, puts its CPU into reset, and waits for the low two bits of the reset
// status to read 2. It then waits for DMA control bits 1 and 2 to clear. Attach types skip the
// block reset but still reach the CPU writes.
bool CKestrixLoader::ResetEngine(IDisplayAdapter& adapter)
{
    if (m_engineType == KESTRIX_PMU)
    {
        ResetPmu(adapter);
    }
    else if (m_engineType == KESTRIX_KRDEC)
    {
        ResetByEnableBit(adapter, kKrdecEnableBit);
    }
    else if (m_engineType == KESTRIX_SEC)
    {
        ResetByEnableBit(adapter, kSecEnableBit);
    }
    adapter.Write32(m_registers.cpuControl, kCpuReset);
    // A reset engine has forgotten any command left behind.
    m_mailboxAbandoned = false;
    // Both polls always run, even after the first fails, so a failed reset still gets the PMU
    // setup writes and may wait twice.
    const bool reset = Poll(adapter, m_registers.resetStatus, 0x3, 0x2);
    if (m_engineType == KESTRIX_PMU)
    {
        adapter.Write32(kPmuSetup0, 0);
        adapter.Write32(kPmuSetup1, 1);
        Delay(10 * kWaitUnit);
    }
    const bool dmaIdle = Poll(adapter, m_registers.dmaControl, 0x6, 0);
    return reset && dmaIdle;
}

// Writes the boot vector, clears DMA control and starts the CPU. Attach types return without
// touching the engine.
void CKestrixLoader::StartEngine(IDisplayAdapter& adapter, uint32_t bootVector)
{
    if (m_engineType > KESTRIX_SEC)
    {
        return;
    }
    adapter.Write32(m_registers.bootVector, bootVector);
    adapter.Write32(m_registers.dmaControl, 0);
    adapter.Write32(m_registers.cpuControl, kCpuStart);
}

// Reads a single word through the control and data ports, with the increment bits cleared. Only
// the PMU is read; every other type gets 0.
uint32_t CKestrixLoader::ReadMemoryWord(uint32_t kind, uint32_t address, IDisplayAdapter& adapter)
{
    if (m_engineType != KESTRIX_PMU)
    {
        return 0;
    }
    const bool dmem = kind == kKestrixDmem;
    adapter.Write32(dmem ? m_registers.dmemControl : m_registers.imemControl, address & ~kModeBits);
    return adapter.Read32(dmem ? m_registers.dmemData : m_registers.imemData);
}

// Read auto-increment is set once, so each read of the data port returns the next word and the
// span fills in order. Unlike ReadMemoryWord, this works for any engine type.
void CKestrixLoader::ReadMemory(uint32_t kind, uint32_t address, std::span<uint32_t> words,
                                IDisplayAdapter& adapter)
{
    const bool dmem = kind == kKestrixDmem;
    adapter.Write32(dmem ? m_registers.dmemControl : m_registers.imemControl,
                    (address & ~kModeBits) | kReadIncrement);
    const uint32_t port = dmem ? m_registers.dmemData : m_registers.imemData;
    for (uint32_t& word : words)
    {
        word = adapter.Read32(port);
    }
}

// The word count rounds bytes up and is capped by the words given: 10 bytes give 3 words. IMEM
// goes through WriteImem; DMEM is streamed whole words with write auto-increment, so a partial
// last word is written in full.
void CKestrixLoader::WriteMemory(uint32_t kind, uint32_t address, uint32_t byteCount,
                                 std::span<const uint32_t> words, IDisplayAdapter& adapter)
{
    // Never more words than the caller gave.
    const uint32_t wordCount =
        std::min<uint32_t>((byteCount + 3) / 4, static_cast<uint32_t>(words.size()));
    if (kind == kKestrixImem)
    {
        WriteImem(address, std::min(byteCount, wordCount * 4), words.first(wordCount), adapter);
        return;
    }
    adapter.Write32(m_registers.dmemControl, (address & ~kModeBits) | kWriteIncrement);
    for (uint32_t i = 0; i < wordCount; ++i)
    {
        adapter.Write32(m_registers.dmemData, words[i]);
    }
}

// Writes IMEM in 256-byte blocks, each with its own control word and tag, so the secure bit can
// differ per block. The window ends at secureEnd, or at secureStart plus alternateSecureSize for a
// mode-1 user file.
void CKestrixLoader::WriteImem(uint32_t address, uint32_t byteCount,
                               std::span<const uint32_t> words, IDisplayAdapter& adapter)
{
    uint32_t windowEnd = image.secureEnd;
    if (m_notBuiltIn && m_userImageMode == 1 && image.alternateSecureSize != 0)
    {
        windowEnd = image.secureStart + image.alternateSecureSize;
    }
    uint32_t control = address;
    for (uint32_t done = 0; done < byteCount; done += kBlockBytes)
    {
        // Each block starts from the previous control word with the mode and secure bits cleared.
        // Control advances 0x100 per block, so a start at 0x200 gives blocks at 0x200, 0x300 and
        // so on.
        control = (control & ~(kModeBits | kSecureBlock)) | kWriteIncrement;
        const uint32_t blockAddress = control & 0xFFFC;
        if (image.secure && blockAddress >= image.secureStart && blockAddress < windowEnd)
        {
            control |= kSecureBlock;
        }
        adapter.Write32(m_registers.imemControl, control);
        // The tag is bits 8 to 15 of the control word, so a block at 0x300 gets tag 3.
        adapter.Write32(m_registers.imemTag, (control >> 8) & 0xFF);
        // A last block shorter than 256 bytes is filled up with zero words;
        // its last partial word keeps only its own bytes.
        const uint32_t blockBytes = std::min(kBlockBytes, byteCount - done);
        for (uint32_t word = 0; word < kBlockWords; ++word)
        {
            const uint32_t offset = word * 4;
            uint32_t value = 0;
            if (offset < blockBytes)
            {
                value = words[(done + offset) / 4];
                // Example: a 10-byte block leaves 2 valid bytes in its third word, which is masked
                // with 0xFFFF.
                const uint32_t valid = std::min(4u, blockBytes - offset);
                if (valid < 4)
                {
                    value &= (1u << (8 * valid)) - 1;
                }
            }
            adapter.Write32(m_registers.imemData, value);
        }
        control += 0x100;
    }
}

// Used for attach types. Reads the running microcode's whole DMEM, sized from the hardware config,
// into image.data and searches it for the mapper's magic. A missing mapper only sets the status;
// the mapper stays empty, so IsReady stays false.
void CKestrixLoader::ReadBackAttachedDmem(IDisplayAdapter& adapter)
{
    std::vector<uint32_t> words(m_engineDmemSize / 4);
    ReadMemory(kKestrixDmem, 0, words, adapter);
    image.data.assign(words.size() * 4, 0);
    for (size_t i = 0; i < words.size(); ++i)
    {
        KestrixPutWord(image.data, i * 4, words[i]);
    }
    image.dmemSize = static_cast<uint32_t>(image.data.size());
    const auto magic = FindKestrixDmapMagic(image.data);
    image.mapper = magic ? ReadKestrixDmemMapper(image.data, *magic) : std::nullopt;
    if (!image.mapper)
    {
        m_loadStatus = KESTRIX_IMAGE_FILE_DMEM_MAPPER_NOT_FOUND;
    }
}

// Sends the two PREP arguments: flags and payload size. The certificate goes into the data buffer
// only with a version-3 mapper; otherwise the size stays 0. A non-zero result is decoded and
// reported here, and the caller learns only pass or fail.
bool CKestrixLoader::SendPrep(CLog* log)
{
    CLog& out = log ? *log : *::GetLog();
    out << LogLevel(LogTier::Detail)
        << "Sending PREP command to initialize the SPI contoller after kicked start PMU."
        << LogEndl;
    uint32_t flags = 0;
    uint32_t payloadSize = 0;
    if (m_softwareSpi)
    {
        out << LogLevel(LogTier::Detail) << "Using SW SPI for the following transaction!" << LogEndl;
        flags |= kPrepSoftwareSpi;
    }
    if (m_prepPayload && image.mapper && image.mapper->version == 3)
    {
        WriteDataBuffer(*m_prepPayload);
        flags |= kPrepWithPayload;
        payloadSize = static_cast<uint32_t>(m_prepPayload->size());
    }
    const uint32_t arguments[] = {flags, payloadSize};
    WriteArguments(arguments);
    const uint32_t result = SendCommand(KR_UCODE_CMD_COMMAND_PREP);
    if (result != 0)
    {
        DecodeErrorCode(KR_UCODE_CMD_COMMAND_PREP, result);
    }
    return result == 0;
}

// The steps run in order: fetch the certificate, reset, size the memories and read back DMEM for
// attach types. Then it reports, writes IMEM and DMEM, starts the engine, waits for built-in
// microcode and sends PREP. The certificate comes first because SendPrep reads m_prepPayload.
void CKestrixLoader::LoadMicrocode(CRefPtr<IUserInterface> userInterface,
                                   CRefPtr<IDisplayAdapter> adapter,
                                   IKestrixPrepPayloadSource* payloadSource, CLog* log)
{
    if (payloadSource)
    {
        m_prepPayload = payloadSource->GetAdapterCertificate(*adapter, log);
    }
    // An engine that does not come out of reset, or whose DMA stays busy,
    // would take the microcode only in part: the load stops here.
    if (m_engineType != KESTRIX_PMU_ATTACH && !ResetEngine(*adapter))
    {
        throw std::runtime_error("Kestrix engine reset did not complete.  kestrix uCode load "
                                 "failed.");
    }
    const uint32_t config = adapter->Read32(m_registers.hardwareConfig);
    // Both sizes are 9-bit counts of 256-byte blocks. A config of 0x4040 gives IMEM 64 × 256 =
    // 16384 bytes and DMEM 32 × 256 = 8192 bytes.
    m_engineImemSize = (config & 0x1FF) * 256;
    m_engineDmemSize = ((config >> 9) & 0x1FF) * 256;
    if (m_engineType >= KESTRIX_PMU_ATTACH)
    {
        ReadBackAttachedDmem(*adapter);
    }
    if (m_console && userInterface)
    {
        userInterface->ShowMessage(MessageKind::Line, ComposeLoadReport());
    }
    if (m_engineType <= KESTRIX_SEC)
    {
        uint32_t imemCount = image.imemSize;
        // For a mode-1 user file with an alternate secure size, code is written only up to the end
        // of that window.
        if (m_notBuiltIn && m_userImageMode == 1 && image.alternateSecureSize != 0)
        {
            imemCount = image.secureStart + image.alternateSecureSize;
        }
        WriteMemory(kKestrixImem, 0, imemCount, KestrixWordsOf(image.code), *adapter);
        WriteMemory(kKestrixDmem, 0, image.dmemSize, KestrixWordsOf(image.data), *adapter);
        StartEngine(*adapter, 0);
        // Built-in microcode gets 500 units to start before PREP; file images get PREP at once.
        if (!m_notBuiltIn)
        {
            for (uint32_t unit = 0; unit < kBuiltInStartWaitUnits; ++unit)
            {
                Delay(kWaitUnit);
            }
        }
        // Microcode that refuses PREP cannot serve a single command.
        if (!SendPrep(log))
        {
            throw std::runtime_error("Kestrix PREP command failed.  kestrix uCode load failed.");
        }
        // The console opens only after PREP succeeded.
        if (m_console)
        {
            RunConsoleWithMessage("Enter console mode after preparation.");
        }
    }
    else if (m_engineType == KESTRIX_PMU_ATTACH && m_console)
    {
        // PMU attach skips writing, start and PREP. Krdec and sec attach do nothing more here.
        RunConsoleWithMessage("console attach to PMU ");
    }
}
