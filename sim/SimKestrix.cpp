// Registers and memories of the simulated Kestrix engines; the microcode's
// commands are in SimKestrixCommands.cpp.

#include "sim/SimKestrix.h"
#include "sim/SimKestrixDataMap.h"

#include "sim/SimGpu.h"
#include "sim/SimMachine.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace
{
constexpr uint32_t kMailbox0 = 0x040;
constexpr uint32_t kMailbox1 = 0x044;
constexpr uint32_t kCpuControl = 0x100;
constexpr uint32_t kBootVector = 0x104;
constexpr uint32_t kHardwareConfig = 0x108;
constexpr uint32_t kDmaControl = 0x10C;
constexpr uint32_t kResetStatus = 0x118;
constexpr uint32_t kImemControl = 0x180;
constexpr uint32_t kImemData = 0x184;
constexpr uint32_t kImemTag = 0x188;
constexpr uint32_t kDmemControl = 0x1C0;
constexpr uint32_t kDmemData = 0x1C4;
// An engine's registers are looked for only within this many bytes past its base.
constexpr uint32_t kEngineSpan = 0x400;

constexpr uint32_t kEnableRegister = 0x000200;
constexpr uint32_t kResetPermission = 0x10A3C4;

// These are the memory control word fields: a 24-bit byte address, auto-increment flags for writes
// (bit 24) and reads (bit 25), and the IMEM secure flag (bit 28).
constexpr uint32_t kAddressMask = 0x00FFFFFF;
constexpr uint32_t kWriteIncrement = 1u << 24;
constexpr uint32_t kReadIncrement = 1u << 25;
constexpr uint32_t kSecureBit = 1u << 28;
constexpr uint32_t kBlockSize = 256;

// An engine's memories are words whose bytes the microcode sees low byte
// first. Where the host keeps words low byte first too, the bytes are copied
// in bulk, and the whole data memory, which every command reads (up to four
// times) to find its buffers, is read in place (DataMemory).

// How many of the bytes [offset, offset + count) the memory holds.
size_t HeldBytes(const std::vector<uint32_t>& memory, uint32_t offset, size_t count)
{
    // The sum is done in 64 bits so that offset plus count cannot wrap. For example, a 4-word
    // memory holds 16 bytes: offset 12 with count 8 gives 4 held bytes, and offset 16 gives 0.
    const uint64_t stored = uint64_t{memory.size()} * 4;
    return offset < stored ? static_cast<size_t>(std::min<uint64_t>(count, stored - offset)) : 0;
}

// Bytes past the memory's end read 0.
std::vector<uint8_t> MemoryBytes(const std::vector<uint32_t>& memory, uint32_t offset,
                                 uint32_t count)
{
    // The buffer is zero-filled first, so any part of the range past the memory keeps reading 0.
    std::vector<uint8_t> bytes(count, 0);
    const size_t held = HeldBytes(memory, offset, count);
    if (held == 0)
    {
        return bytes;
    }
    if constexpr (std::endian::native == std::endian::little)
    {
        std::memcpy(bytes.data(), reinterpret_cast<const uint8_t*>(memory.data()) + offset, held);
    }
    else
    {
        for (size_t i = 0; i < held; ++i)
        {
            const uint64_t at = uint64_t{offset} + i;
            // On a big-endian host each byte is taken from its word by lane. For example, byte 5
            // is bits 8-15 of word 1.
            bytes[i] = static_cast<uint8_t>(memory[at / 4] >> (8 * (at % 4)));
        }
    }
    return bytes;
}

// Bytes past the memory's end are dropped.
void PutMemoryBytes(std::vector<uint32_t>& memory, uint32_t offset,
                    const std::vector<uint8_t>& bytes)
{
    const size_t held = HeldBytes(memory, offset, bytes.size());
    if (held == 0)
    {
        return;
    }
    if constexpr (std::endian::native == std::endian::little)
    {
        std::memcpy(reinterpret_cast<uint8_t*>(memory.data()) + offset, bytes.data(), held);
    }
    else
    {
        for (size_t i = 0; i < held; ++i)
        {
            const uint64_t at = uint64_t{offset} + i;
            uint32_t& word = memory[at / 4];
            const unsigned shift = 8 * (at % 4);
            // The target byte lane is cleared before the new byte is ORed in, so the word's other
            // three bytes keep their values.
            word = (word & ~(0xFFu << shift)) | uint32_t{bytes[i]} << shift;
        }
    }
}

// Only 4-byte accesses reach the model. Accesses of any other width go on to the GPU's own
// registers.
class CHook : public ISimGpuRegisterHook
{
public:
    explicit CHook(CSimKestrix& owner) : m_owner(owner) {}
    std::optional<uint32_t> ReadRegister(uint64_t offset, unsigned width) override
    {
        return width == 4 ? m_owner.Read(offset) : std::nullopt;
    }
    bool WriteRegister(uint64_t offset, unsigned width, uint32_t value) override
    {
        return width == 4 && m_owner.Write(offset, value);
    }

private:
    CSimKestrix& m_owner;
};

void Advance(uint32_t& control, uint32_t flag)
{
    if (control & flag)
    {
        // Only the 24-bit address field moves, by one word, wrapping inside that field and leaving
        // the flag bits alone. For example, 0x01FFFFFC becomes 0x01000000.
        control = (control & ~kAddressMask) | ((control + 4) & kAddressMask);
    }
}
} // namespace

CSimKestrix::CSimKestrix(std::string name, CSimGpu& gpu, SimKestrixConfig config)
    : m_name(std::move(name)), m_gpu(gpu), m_config(std::move(config))
{
    // The pmu must come first. Pmu(), EngineAt and ReadDmem use m_engines[0] as the pmu or as
    // their fallback. The second value of each pair is the engine's bit in the enable register.
    const std::array<std::pair<uint32_t, uint32_t>, 3> engines = {
        {{kPmuBase, 13}, {kKrdecBase, 15}, {kSecBase, 14}}};
    for (size_t i = 0; i < engines.size(); ++i)
    {
        Engine& engine = m_engines[i];
        engine.base = engines[i].first;
        engine.enableBit = engines[i].second;
        // The configured sizes are in bytes and become words and 256-byte blocks. For example,
        // 0x10000 bytes gives 16384 words and 256 block flags and tags.
        engine.imem.assign(m_config.imemSize / 4, 0);
        engine.dmem.assign(m_config.dmemSize / 4, 0);
        engine.secureBlocks.assign(m_config.imemSize / kBlockSize, false);
        engine.tags.assign(m_config.imemSize / kBlockSize, std::nullopt);
    }
}

CSimKestrix::~CSimKestrix() = default;

void CSimKestrix::Attach(CSimMachine& machine)
{
    m_machine = &machine;
    m_clock = &machine.Clock();
    m_counters = &machine.Counters();
    // The hook is installed here, not in the constructor, so the GPU passes its accesses to the
    // model only once the machine has attached it.
    m_gpu.AddHook(std::make_shared<CHook>(*this));
}

CSimKestrix::Engine& CSimKestrix::EngineAt(uint32_t base)
{
    for (Engine& engine : m_engines)
    {
        if (engine.base == base)
        {
            return engine;
        }
    }
    // An unknown base falls back to the pmu engine rather than failing.
    return m_engines[0];
}

CSimKestrix::Engine* CSimKestrix::EngineOf(uint64_t offset, uint32_t& registerOffset)
{
    for (Engine& engine : m_engines)
    {
        // When offset is below the base, the subtraction wraps to a huge value that matches no
        // known register. Offsets inside the span that are not listed return null, so the GPU
        // serves them as plain registers.
        const uint64_t reg = offset - engine.base;
        const bool known =
            reg == kMailbox0 || reg == kMailbox1 || (reg >= kCpuControl && reg <= kResetStatus) ||
            (reg >= kImemControl && reg <= kImemTag) || (reg >= kDmemControl && reg <= kDmemData) ||
            reg == kIcdCommand || reg == kIcdData;
        if (offset >= engine.base && offset < engine.base + kEngineSpan && known)
        {
            registerOffset = static_cast<uint32_t>(offset - engine.base);
            return &engine;
        }
    }
    return nullptr;
}

std::optional<uint32_t> CSimKestrix::Read(uint64_t offset)
{
    // Writes to this offset are not taken by the model, so the GPU stores them, but reads keep
    // returning the configured value.
    if (offset == kResetPermission)
    {
        return m_config.resetPermission;
    }
    // These are ten transfer words. For example, 0x10A458 maps to index 2. They are checked before
    // the engine search because they lie past the pmu's 0x400-byte span.
    if (offset >= 0x10A450 && offset < 0x10A478)
    {
        return m_transfer[(offset - 0x10A450) / 4];
    }
    if (offset == 0x10A47C)
    {
        return m_request;
    }
    uint32_t reg = 0;
    Engine* engine = EngineOf(offset, reg);
    if (!engine)
    {
        return std::nullopt;
    }
    return ReadEngine(*engine, reg);
}

bool CSimKestrix::Write(uint64_t offset, uint32_t value)
{
    if (offset == kEnableRegister)
    {
        WriteEnable(value);
        return false; // the GPU keeps the register itself
    }
    if (offset >= 0x10A450 && offset < 0x10A478)
    {
        m_transfer[(offset - 0x10A450) / 4] = value;
        return true;
    }
    if (offset == 0x10A47C)
    {
        m_request = value;
        return true;
    }
    uint32_t reg = 0;
    Engine* engine = EngineOf(offset, reg);
    if (!engine)
    {
        return false;
    }
    WriteEngine(*engine, reg, value);
    return true;
}

void CSimKestrix::WriteEnable(uint32_t value)
{
    for (Engine& engine : m_engines)
    {
        // Only a bit that goes from set to clear stops an engine. Setting a bit starts nothing;
        // the engine still needs a CPU control start. m_enable starts with all bits set, so the
        // first write that clears a bit stops that engine.
        const uint32_t bit = 1u << engine.enableBit;
        if ((m_enable & bit) && !(value & bit))
        {
            // Engine disabled: it stops and forgets its command.
            engine.running = false;
            engine.pending = false;
        }
    }
    m_enable = value;
}

uint32_t CSimKestrix::MemoryWord(const std::vector<uint32_t>& memory, uint32_t address) const
{
    // The control word's flag bits are masked off. A word past the memory reads 0.
    const size_t index = (address & kAddressMask) / 4;
    return index < memory.size() ? memory[index] : 0;
}

uint32_t CSimKestrix::ReadEngine(Engine& engine, uint32_t reg)
{
    switch (reg)
    {
    case kMailbox0:
        return PollMailbox(engine);
    case kMailbox1:
        return engine.mailbox1;
    case kCpuControl:
        return engine.cpuControl;
    case kBootVector:
        return engine.bootVector;
    case kHardwareConfig:
        // Both sizes are given in 256-byte blocks, with DMEM starting at bit 9. For example,
        // 0x10000 bytes each gives 256 | 256 << 9 = 0x20100.
        return (m_config.imemSize / kBlockSize) | (m_config.dmemSize / kBlockSize) << 9;
    case kDmaControl:
        if (engine.dmaPollsLeft > 0)
        {
            // With dmaNeverIdle set, the count never drops, so bits 1-2 read busy on every poll.
            if (!m_config.dmaNeverIdle)
            {
                --engine.dmaPollsLeft;
            }
            return engine.dmaControl | 0x6;
        }
        return engine.dmaControl;
    case kResetStatus:
        // Each poll during the countdown reads 1 (busy). Once the count reaches 0 the register
        // reads 2 (done); with resetNeverReady set, it stays busy.
        if (engine.resetPollsLeft > 0)
        {
            if (!m_config.resetNeverReady)
            {
                --engine.resetPollsLeft;
            }
            return 0x1;
        }
        return 0x2;
    case kImemControl:
        return engine.imemControl;
    case kDmemControl:
        return engine.dmemControl;
    case kImemData:
    {
        // The word at the current address is returned first, and the address then moves on only if
        // bit 25 is set.
        const uint32_t word = MemoryWord(engine.imem, engine.imemControl);
        Advance(engine.imemControl, kReadIncrement);
        return word;
    }
    case kDmemData:
    {
        const uint32_t word = MemoryWord(engine.dmem, engine.dmemControl);
        Advance(engine.dmemControl, kReadIncrement);
        return word;
    }
    default:
        // Other known registers, such as the ICD command and data, read from the plain map. One
        // never written reads 0.
        return engine.plainRegisters[reg];
    }
}

void CSimKestrix::WriteEngine(Engine& engine, uint32_t reg, uint32_t value)
{
    switch (reg)
    {
    case kMailbox0:
        // Every mailbox 0 write is counted. Only a running engine given status 1 in bits 28-31
        // takes a command; for example, 0x10000002 makes EID pending. A stopped engine keeps the
        // word but never answers.
        ++m_mailboxWrites;
        engine.mailbox0 = value;
        if (engine.running && (value >> 28) == 1)
        {
            engine.pending = true;
            engine.pollsLeft = m_config.pendingPolls;
            engine.vvStage = 0;
        }
        return;
    case kMailbox1:
        engine.mailbox1 = value;
        return;
    case kCpuControl:
        engine.cpuControl = value;
        // Values other than 9 and 2 are only stored.
        if (value == 9)
        {
            ResetEngine(engine);
        }
        else if (value == 2)
        {
            StartEngine(engine);
        }
        return;
    case kBootVector:
        engine.bootVector = value;
        return;
    case kDmaControl:
        engine.dmaControl = value;
        return;
    case kImemControl:
        engine.imemControl = value;
        return;
    case kDmemControl:
        engine.dmemControl = value;
        return;
    case kImemTag:
    {
        // The tag goes to the block of the current IMEM address, and the address does not advance.
        const size_t block = (engine.imemControl & kAddressMask) / kBlockSize;
        if (block < engine.tags.size())
        {
            engine.tags[block] = value;
        }
        return;
    }
    case kImemData:
    {
        const size_t index = (engine.imemControl & kAddressMask) / 4;
        if (index < engine.imem.size())
        {
            engine.imem[index] = value;
            // The whole 256-byte block takes the secure flag of the latest word written into it.
            // For example, a write at byte 0x1FC sets block 0 by bit 28 of the control word at
            // that moment.
            engine.secureBlocks[index * 4 / kBlockSize] = (engine.imemControl & kSecureBit) != 0;
        }
        // The address advances even when the write falls outside the memory.
        Advance(engine.imemControl, kWriteIncrement);
        return;
    }
    case kDmemData:
    {
        const size_t index = (engine.dmemControl & kAddressMask) / 4;
        if (index < engine.dmem.size())
        {
            engine.dmem[index] = value;
        }
        Advance(engine.dmemControl, kWriteIncrement);
        return;
    }
    case kIcdCommand:
        RunIcdCommand(engine, value);
        return;
    // ICD data writes and any other known register land in the plain map.
    default:
        engine.plainRegisters[reg] = value;
    }
}

void CSimKestrix::RunIcdCommand(Engine& engine, uint32_t value)
{
    // A register read (command 8) answers at once: the engine's program
    // counter is its boot vector, the other registers read 0.
    constexpr uint32_t kIcdRead = 8;
    constexpr uint32_t kIcdPc = 21;
    constexpr uint32_t kIcdReady = 1u << 15;
    // The command is stored first, so a command other than a read reads back exactly as written.
    // For example, 0x1508 reads register 21: the data register gets the boot vector and the
    // command then reads 0x9508.
    engine.plainRegisters[kIcdCommand] = value;
    if ((value & 0xFF) == kIcdRead)
    {
        const uint32_t index = (value >> 8) & 0x1F;
        engine.plainRegisters[kIcdData] = index == kIcdPc ? engine.bootVector : 0;
        engine.plainRegisters[kIcdCommand] = value | kIcdReady;
    }
}

void CSimKestrix::ResetEngine(Engine& engine)
{
    ++engine.resets;
    engine.running = false;
    engine.pending = false;
    engine.refusedSignature = false;
    engine.refusedDataMap = false;
    engine.mailbox0 = 0;
    engine.mailbox1 = 0;
    std::fill(engine.imem.begin(), engine.imem.end(), 0);
    std::fill(engine.dmem.begin(), engine.dmem.end(), 0);
    std::fill(engine.secureBlocks.begin(), engine.secureBlocks.end(), false);
    std::fill(engine.tags.begin(), engine.tags.end(), std::nullopt);
    // resetPolls is raised to at least 1, so the reset status reads busy at least once after every
    // reset. dmaPolls may be 0, meaning no DMA busy polls.
    engine.resetPollsLeft = std::max<uint32_t>(m_config.resetPolls, 1);
    engine.dmaPollsLeft = m_config.dmaPolls;
}

bool CSimKestrix::SignatureAccepted(const Engine& engine) const
{
    // With no expected signature, every image passes this check.
    if (!m_config.expectedSignature)
    {
        return true;
    }
    std::vector<uint8_t> copy;
    const std::span<const uint8_t> data = DataMemory(engine, copy);
    const std::optional<SimKestrixDataMap> map = ReadSimKestrixDataMap(data);
    const uint32_t slot = map && map->signatureArea ? *map->signatureArea : 0;
    // The range is checked in 64 bits, so a slot near the end of the address space cannot wrap. A
    // slot whose signature would run past DMEM refuses the image.
    return uint64_t{slot} + kSimKestrixSignatureSize <= data.size() &&
           std::equal(m_config.expectedSignature->begin(), m_config.expectedSignature->end(),
                      data.begin() + slot);
}

bool CSimKestrix::DataMapUsable(const Engine& engine) const
{
    // Microcode without a map runs, and fails every command for want of its
    // buffers.
    std::vector<uint8_t> copy;
    const std::optional<SimKestrixDataMap> map = ReadSimKestrixDataMap(DataMemory(engine, copy));
    // Without a map the microcode runs, per the note above. Only a map that names buffers outside
    // the configured DMEM blocks it.
    return !map || SimKestrixDataMapFits(*map, m_config.dmemSize);
}

void CSimKestrix::StartEngine(Engine& engine)
{
    ++engine.starts;
    // Both checks run on every start, and running is recomputed each time. A second start
    // re-checks the current DMEM, and refusal stops an engine that was running.
    engine.refusedSignature = !SignatureAccepted(engine);
    engine.refusedDataMap = !DataMapUsable(engine);
    engine.running = !engine.refusedSignature && !engine.refusedDataMap;
}

std::span<const uint8_t> CSimKestrix::DataMemory(const Engine& engine,
                                                 std::vector<uint8_t>& copy) const
{
    if constexpr (std::endian::native == std::endian::little)
    {
        // The whole configured size must be held. Config() can change dmemSize after construction,
        // and a size that is not a multiple of 4 (for example 0x1002 held in 0x400 words) has a
        // partial word, so the bytes are copied and zero-padded instead.
        if (HeldBytes(engine.dmem, 0, m_config.dmemSize) == m_config.dmemSize)
        {
            return {reinterpret_cast<const uint8_t*>(engine.dmem.data()), m_config.dmemSize};
        }
    }
    copy = MemoryBytes(engine.dmem, 0, m_config.dmemSize);
    return copy;
}

std::vector<uint8_t> CSimKestrix::ReadDmem(uint32_t base, uint32_t offset, uint32_t count) const
{
    // An unknown base reads the pmu's DMEM, while ReadImem below returns no bytes for one.
    const Engine* engine = &m_engines[0];
    for (const Engine& candidate : m_engines)
    {
        if (candidate.base == base)
        {
            engine = &candidate;
        }
    }
    return MemoryBytes(engine->dmem, offset, count);
}

std::vector<uint8_t> CSimKestrix::ReadImem(uint32_t base, uint32_t offset, uint32_t count) const
{
    std::vector<uint8_t> bytes;
    for (const Engine& engine : m_engines)
    {
        if (engine.base == base)
        {
            const std::vector<uint8_t> held = MemoryBytes(engine.imem, offset, count);
            bytes.insert(bytes.end(), held.begin(), held.end());
        }
    }
    return bytes;
}

void CSimKestrix::WriteDmem(uint32_t base, uint32_t offset, const std::vector<uint8_t>& bytes)
{
    // An unknown base writes into the pmu's DMEM (see EngineAt).
    PutMemoryBytes(EngineAt(base).dmem, offset, bytes);
}

namespace
{
// One spelling of a folder however it was named ("m", "./m/", a link to it),
// so that makemachine and every later read of its machine file agree.
std::string FolderIdentity(const std::filesystem::path& folder)
{
    std::error_code error;
    // An empty path stands for the current folder. absolute and weakly_canonical resolve "." and
    // ".." and links. If either fails, the lexically normal form of the path as given is used
    // instead.
    const std::filesystem::path given = folder.empty() ? std::filesystem::path(".") : folder;
    std::filesystem::path resolved =
        std::filesystem::weakly_canonical(std::filesystem::absolute(given, error), error);
    if (error)
    {
        resolved = given.lexically_normal();
    }
    // A trailing separator leaves an empty filename. Stepping to the parent makes "/x/m/" and
    // "/x/m" spell the same folder, while a bare root is kept as it is.
    if (!resolved.has_filename() && resolved.has_parent_path() &&
        resolved != resolved.root_path())
    {
        resolved = resolved.parent_path();
    }
    return resolved.string();
}
} // namespace

std::vector<uint8_t> SimDefaultEcid(const std::filesystem::path& machineFolder,
                                    const std::string& gpuName)
{
    // FNV-1a over the folder and the name, one round per 8 bytes of the
    // hash, each round seeded with its own index and mixed as SplitMix64
    // finishes: a spread no two folders and names share in practice. A NUL
    // ends the folder, which no path holds.
    const std::string identity = FolderIdentity(machineFolder) + std::string(1, '\0') + gpuName;
    std::vector<uint8_t> ecid;
    // Four rounds of 8 bytes each give the 32-byte ECID. Round 0 uses the plain FNV offset basis,
    // and each later round XORs in a different multiple of the constant.
    for (uint64_t round = 0; round < 4; ++round)
    {
        uint64_t hash = 0xCBF29CE484222325ull ^ (round * 0x9E3779B97F4A7C15ull);
        // This iterates a std::string, so the literal's terminator is not hashed. The NUL inside
        // identity is hashed, which keeps folder "ab" with name "c" apart from folder "a" with
        // name "bc".
        for (const char c : "ecid:" + identity)
        {
            hash = (hash ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
        }
        hash = (hash ^ (hash >> 30)) * 0xBF58476D1CE4E5B9ull;
        hash = (hash ^ (hash >> 27)) * 0x94D049BB133111EBull;
        hash ^= hash >> 31;
        for (int i = 0; i < 8; ++i)
        {
            // Each round's hash is emitted low byte first.
            ecid.push_back(static_cast<uint8_t>(hash >> (8 * i)));
        }
    }
    return ecid;
}
