/*
 * Simulates a GPU's BAR 0 registers for the machine simulator: a flat register store, plus offsets
 * with their own behaviour for the bit-banged EEPROM control register, the PROM and ROM windows
 * onto the attached EEPROM chip, one I2C line register per port, hardware mutexes, and the timer,
 * straps, speedometer and clock status registers. BAR accesses enter through ReadBar and WriteBar,
 * which offer them to the hooks in the order they were added before falling back to ReadRegister
 * and WriteRegister. Those two split any width and alignment into dword accesses, which ReadDword
 * and WriteDword dispatch by offset. Legacy GPUs use other offsets and have no line registers or
 * mutexes. Attach must run before the timer reads anything but 0.
 */
#include "sim/SimGpu.h"

#include "hw/catalogue/AdapterCatalogue.h"
#include "sim/SimDeviceKinds.h"
#include "sim/SimMachine.h"
#include "sim/SimPciFunction.h"
#include "sim/VirtualClock.h"

#include <array>
#include <optional>
#include <stdexcept>

namespace
{
constexpr uint64_t kIdentRegister = 0x0;
constexpr uint64_t kGateRegister = 0x1084;
constexpr uint32_t kGateBit = 0x800;
constexpr uint64_t kGatedFirst = 0x21000;
constexpr uint64_t kGatedEnd = 0x22000;
constexpr uint64_t kLegacyDebugPort = 0x1090;
constexpr uint64_t kLegacyControl = 0x1204;
constexpr uint64_t kPromPins = 0x1850;
constexpr uint64_t kTimer = 0x9400;
constexpr uint64_t kPadCommit = 0xD604;
constexpr uint64_t kDebugPort = 0xE194;
constexpr uint64_t kControl = 0xE204;
constexpr uint64_t kWindowOffset = 0xE208;
constexpr uint64_t kClockStatus = 0xE800;
constexpr uint64_t kPllControl = 0x1370A0;
constexpr uint64_t kPllConfig = 0x1370A8;
constexpr uint64_t kStraps = 0x101000;
constexpr uint64_t kPromWindow = 0x300000;
constexpr uint64_t kPromWindowEnd = 0x400000;
constexpr uint64_t kLegacyRomWindow = 0x700000;
constexpr uint64_t kIsoRomWindow = 0x7E0000;
constexpr uint64_t kRomWindowEnd = 0x800000;
constexpr uint32_t kControlDataIn = 1u << 4;
constexpr uint64_t kSpeedometerReading = 0x121C;
constexpr uint64_t kSpeedometerSelect = 0x1228;
constexpr uint64_t kSpeedometerControl = 0x100A40;
constexpr uint32_t kSpeedometerEnable = 1u << 28;

// Half-open: first is inside the range, end is not.
bool InRange(uint64_t offset, uint64_t first, uint64_t end)
{
    return offset >= first && offset < end;
}

// The ISO layout keeps its line registers in three banks with different strides: port 5 is at
// 0xE254 + 32 = 0xE274, and port 7 at 0xE764 + 28 = 0xE780.
uint64_t IsoLineRegister(unsigned port)
{
    if (port < 4)
    {
        return 0xE138 + 24ull * port;
    }
    if (port < 6)
    {
        return 0xE254 + 32ull * (port - 4);
    }
    return 0xE764 + 28ull * (port - 6);
}

// The later layout spaces every port 32 bytes apart, so port 2 is at 0xD054.
uint64_t LaterLineRegister(unsigned port)
{
    return 0xD014 + 32ull * port;
}
} // namespace

// Throws for a kind that is no GPU. The legacy kind gets architecture 0x04; each later kind gets
// 0x0B plus its distance from kDeviceKindIso, so the ISO kind gets 0x0B and the next kind 0x0C.
// Other fields keep the defaults SimGpuConfig gives them.
SimGpuConfig SimGpuConfigForKind(uint32_t deviceKind)
{
    if (!SimDeviceKindOf(deviceKind).gpu)
    {
        throw std::invalid_argument("no simulated GPU of device kind " +
                                    std::to_string(deviceKind));
    }
    SimGpuConfig config;
    config.deviceKind = deviceKind;
    // One typical part per generation: from kind 6 on, architectures 0x0B up.
    config.architecture =
        deviceKind == kDeviceKindLegacyGpu ? 0x04 : 0x0B + (deviceKind - kDeviceKindIso);
    config.implementation = 0;
    return config;
}

CSimGpu::CSimGpu(std::string name, CSimPciFunction& function, const SimGpuConfig& config)
    : m_name(std::move(name)), m_function(function), m_config(config)
{
    if (!SimDeviceKindOf(config.deviceKind).gpu)
    {
        throw std::invalid_argument("no simulated GPU of device kind " +
                                    std::to_string(config.deviceKind));
    }
    for (unsigned port = 0; port < kPortCount; ++port)
    {
        m_ports[port] = std::make_unique<CSimI2CBus>(m_name + " port " + std::to_string(port));
    }
    // Reset state: the EEPROM lines under hardware control with chip select
    // high, the debug port on, the lines released.
    if (IsLegacy())
    {
        m_registers.Set(kPromPins, 1);
        m_registers.Set(kLegacyDebugPort, 1);
        m_registers.Set(kLegacyControl, 2);
        // A legacy GPU returns here with no line registers, no window offset and an empty mutex
        // list, which matches the zero count Mutexes reports for it.
        return;
    }
    m_registers.Set(kDebugPort, 1);
    m_registers.Set(kControl, 2);
    if (TraitsOfDeviceKind(m_config.deviceKind).windowOffsetRegister)
    {
        m_registers.Set(kWindowOffset, 1);
    }
    for (unsigned port = 0; port < kPortCount; ++port)
    {
        m_registers.Set(IsIsoLineLayout() ? IsoLineRegister(port) : LaterLineRegister(port), 3);
    }
    // Sized to the unit's count, so that an offset inside the mutex range indexes the list
    // directly.
    m_mutexes.resize(Mutexes().count);
}

CSimGpu::~CSimGpu() = default;

void CSimGpu::AttachChip(std::shared_ptr<ISimEepromChip> chip)
{
    m_chip = std::move(chip);
}

void CSimGpu::SetContents(std::shared_ptr<CSimChipStore> contents)
{
    // Replaces any chip attached before with a plain EEPROM over these contents.
    m_chip = std::make_shared<CSimPlainEeprom>(m_name + " eeprom", std::move(contents));
}

CSimI2CBus& CSimGpu::Port(unsigned port)
{
    if (port >= kPortCount)
    {
        throw std::out_of_range("a simulated GPU has I2C ports 0-9");
    }
    return *m_ports[port];
}

void CSimGpu::AddHook(std::shared_ptr<ISimGpuRegisterHook> hook)
{
    m_hooks.push_back(std::move(hook));
}

void CSimGpu::SetRegister(uint64_t offset, uint32_t value)
{
    m_registers.Set(offset, value);
}

uint32_t CSimGpu::Register(uint64_t offset) const
{
    return m_registers.Get(offset);
}

CSimGpu::MutexUnit CSimGpu::Mutexes() const
{
    // A count of 0 turns off every mutex branch in ReadDword and WriteDword. Kinds with the new
    // mailbox have 32 mutexes, the others 16.
    if (IsLegacy())
    {
        return {0, 0, 0, 0};
    }
    if (SimDeviceKindOf(m_config.deviceKind).newMailbox)
    {
        return {0xDF00, 0xDF04, 0xDF08, 32};
    }
    return {0x10A488, 0x10A48C, 0x10A580, 16};
}

void CSimGpu::HoldMutex(unsigned mutex, uint8_t id)
{
    // at() throws for a mutex index past the unit's count.
    m_mutexes.at(mutex).owner = id;
}

void CSimGpu::ReleaseHeldMutex(unsigned mutex)
{
    m_mutexes.at(mutex).owner = 0;
}

void CSimGpu::SetSpeedometerReading(unsigned speedometer, uint32_t reading)
{
    // The reading shows through kSpeedometerReading only while that speedometer's enable bit is
    // set.
    m_speedometers[speedometer] = reading;
}

uint8_t CSimGpu::MutexOwner(unsigned mutex) const
{
    return m_mutexes.at(mutex).owner;
}

void CSimGpu::Attach(CSimMachine& machine)
{
    // Gives the timer register its clock and makes this object the PCI function's model, so that
    // BAR accesses reach ReadBar and WriteBar.
    m_clock = &machine.Clock();
    m_function.AttachModel(this);
}

std::optional<unsigned> CSimGpu::LinePortAt(uint64_t offset) const
{
    if (IsLegacy())
    {
        return std::nullopt;
    }
    // A linear scan over the ports; an offset that is no line register gives nothing.
    for (unsigned port = 0; port < kPortCount; ++port)
    {
        if (offset == (IsIsoLineLayout() ? IsoLineRegister(port) : LaterLineRegister(port)))
        {
            return port;
        }
    }
    return std::nullopt;
}

uint64_t CSimGpu::ControlRegister() const
{
    return IsLegacy() ? kLegacyControl : kControl;
}

uint64_t CSimGpu::DebugPortRegister() const
{
    return IsLegacy() ? kLegacyDebugPort : kDebugPort;
}

uint8_t CSimGpu::ChipByte(uint64_t offset) const
{
    // No chip, or an offset past its contents, reads 0xFF.
    if (!m_chip || offset >= m_chip->Contents().Size())
    {
        return 0xFF;
    }
    return m_chip->WindowByte(static_cast<uint32_t>(offset));
}

// The EEPROM offset a PROM or ROM window offset shows; none while a legacy
// GPU's PROM pins are off.
std::optional<uint64_t> CSimGpu::WindowChipOffset(uint64_t offset) const
{
    // The PROM window maps straight onto the chip, so 0x300010 shows chip byte 0x10. On a legacy
    // GPU any nonzero pins register hides it, and the reset value is 1.
    if (InRange(offset, kPromWindow, kPromWindowEnd))
    {
        if (IsLegacy() && Register(kPromPins) != 0)
        {
            return std::nullopt;
        }
        return offset - kPromWindow;
    }
    // The legacy ROM window starts at kLegacyRomWindow: 0x700020 shows chip byte 0x20.
    if (IsLegacy())
    {
        return offset - kLegacyRomWindow;
    }
    // The window-offset register, with its low two bits and its top byte masked off, moves the ROM
    // window. A register value of 0x12345 gives start 0x12344, so 0x7E0004 shows chip byte
    // 0x12348.
    const uint64_t start = TraitsOfDeviceKind(m_config.deviceKind).windowOffsetRegister
                               ? (Register(kWindowOffset) & 0x00FFFFFC)
                               : 0;
    return start + (offset - kIsoRomWindow);
}

// The EEPROM byte a PROM or ROM window offset shows.
uint8_t CSimGpu::WindowByte(uint64_t offset)
{
    const std::optional<uint64_t> chipOffset = WindowChipOffset(offset);
    // An offset that shows no chip byte reads 0xFF.
    return chipOffset ? ChipByte(*chipOffset) : 0xFF;
}

// The four window bytes from the offset, each as WindowByte reads it. Where
// all four lie in one window and inside the chip, the chip is asked for them
// at once (the firmware is read a dword for each byte, so this is the
// simulator's busiest path).
uint32_t CSimGpu::WindowDword(uint64_t offset, bool inRomWindow)
{
    constexpr unsigned kBytes = 4;
    const uint64_t last = offset + kBytes - 1;
    // The fast path needs the last byte inside the same window, since a byte past the window's end
    // maps differently.
    const bool oneWindow = inRomWindow ? last < kRomWindowEnd : last < kPromWindowEnd;
    const std::optional<uint64_t> chipOffset =
        oneWindow && m_chip ? WindowChipOffset(offset) : std::nullopt;
    std::array<uint8_t, kBytes> bytes{};
    // It also needs all four bytes inside the chip. Otherwise each byte is read alone, and any
    // byte outside the chip reads 0xFF.
    if (chipOffset && *chipOffset + kBytes <= m_chip->Contents().Size())
    {
        m_chip->WindowBytes(static_cast<uint32_t>(*chipOffset), bytes);
    }
    else
    {
        for (unsigned i = 0; i < kBytes; ++i)
        {
            bytes[i] = WindowByte(offset + i);
        }
    }
    uint32_t value = 0;
    // Little-endian: bytes 0x55, 0xAA, 0x01, 0x02 give 0x0201AA55.
    for (unsigned i = 0; i < kBytes; ++i)
    {
        value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    }
    return value;
}

uint32_t CSimGpu::ReadLineRegister(unsigned port)
{
    // The stored value with the live line levels put in their place: bit 1 is SDA and bit 0 SCL in
    // the ISO layout, bit 5 SDA and bit 4 SCL in the later one.
    const uint32_t stored =
        Register(IsIsoLineLayout() ? IsoLineRegister(port) : LaterLineRegister(port));
    const uint32_t sda = m_ports[port]->Sda() ? 1 : 0;
    const uint32_t scl = m_ports[port]->Scl() ? 1 : 0;
    if (IsIsoLineLayout())
    {
        return (stored & ~3u) | (sda << 1) | scl;
    }
    return (stored & ~0x30u) | (sda << 5) | (scl << 4);
}

void CSimGpu::WriteLineRegister(unsigned port, uint32_t value)
{
    m_registers.Set(IsIsoLineLayout() ? IsoLineRegister(port) : LaterLineRegister(port), value);
    // Bit 2 set drives SDA from bit 1 and SCL from bit 0. Bit 2 clear lets both lines go high.
    if (value & 4u)
    {
        m_ports[port]->DriveMaster((value & 2u) != 0, (value & 1u) != 0);
    }
    else
    {
        m_ports[port]->DriveMaster(true, true);
    }
}

void CSimGpu::WriteControl(uint32_t value)
{
    const uint32_t previous = Register(ControlRegister());
    // The data-in bit is never stored, because ReadDword works it out from the chip on every read.
    m_registers.Set(ControlRegister(), value & ~kControlDataIn);
    // The reset value of the debug port register is 1, so software must clear its bit 0 before the
    // control register reaches the chip.
    if (!m_chip || (Register(DebugPortRegister()) & 1u))
    {
        return;
    }
    // Bit 0 set passes bit 1 inverted, bit 2 and bit 3 to the chip's lines. Clearing bit 0 after
    // it was set releases the chip; clearing it when it was already clear does nothing.
    if (value & 1u)
    {
        m_chip->SetLines((value & 2u) == 0, (value & 4u) != 0, (value & 8u) != 0);
    }
    else if (previous & 1u)
    {
        m_chip->Release();
    }
}

uint32_t CSimGpu::ReadDword(uint64_t offset)
{
    // The EEPROM control register is read on every clock edge of a bit-banged
    // transfer; no window or other special register shares its offset, so it
    // is served first.
    if (offset == ControlRegister())
    {
        // With no chip the data-in bit reads 1.
        const bool dataIn = !m_chip || m_chip->DataOut();
        return (Register(offset) & ~kControlDataIn) | (dataIn ? kControlDataIn : 0);
    }
    const bool inRomWindow = IsLegacy() ? InRange(offset, kLegacyRomWindow, kRomWindowEnd)
                                        : InRange(offset, kIsoRomWindow, kRomWindowEnd);
    if (InRange(offset, kPromWindow, kPromWindowEnd) || inRomWindow)
    {
        return WindowDword(offset, inRomWindow);
    }
    // The gated range reads kGatedValue until the gate bit is set. The window checks come first,
    // so the gate never affects them.
    if (InRange(offset, kGatedFirst, kGatedEnd) && !(Register(kGateRegister) & kGateBit))
    {
        return kGatedValue;
    }
    if (offset == kIdentRegister)
    {
        // Architecture in bits 24 to 28, implementation in bits 20 to 23: architecture 0x0B with
        // implementation 0 reads 0x0B000000.
        return ((m_config.architecture & 0x1F) << 24) | ((m_config.implementation & 0xF) << 20);
    }
    if (offset == kTimer)
    {
        // Nanoseconds shifted left by 5 and cut to 32 bits, so the value wraps.
        return m_clock ? static_cast<uint32_t>(m_clock->NowNanoseconds() << 5) : 0;
    }
    if (offset == kStraps)
    {
        return m_config.straps;
    }
    if (offset == kSpeedometerReading)
    {
        // The low four bits of the select register choose a speedometer, whose control register is
        // 4 bytes per index past kSpeedometerControl: select 3 uses 0x100A4C.
        const unsigned selected = Register(kSpeedometerSelect) & 0xFu;
        const auto found = m_speedometers.find(selected);
        const bool enabled = Register(kSpeedometerControl + 4ull * selected) & kSpeedometerEnable;
        return found != m_speedometers.end() && enabled ? found->second : 0;
    }
    if (const auto port = LinePortAt(offset))
    {
        return ReadLineRegister(*port);
    }
    const MutexUnit unit = Mutexes();
    if (unit.count != 0)
    {
        if (offset == unit.idRegister)
        {
            const uint8_t id = m_nextMutexId;
            // Each read hands out an ID from 1 to 0xFE in turn and wraps after 0xFE, so 0 and 0xFF
            // are never handed out.
            m_nextMutexId = static_cast<uint8_t>(m_nextMutexId >= 0xFE ? 1 : m_nextMutexId + 1);
            return id;
        }
        if (InRange(offset, unit.first, unit.first + 4ull * unit.count))
        {
            // Reads the owner's ID; 0 means free.
            return m_mutexes[(offset - unit.first) / 4].owner;
        }
    }
    if (!IsLegacy() && offset == kClockStatus)
    {
        const uint32_t stored = Register(offset);
        // Bit 16 follows clocksReady, bit 17 mirrors stored bit 0, and the other bits read as
        // stored.
        return (stored & ~0x30000u) | (m_config.clocksReady ? (1u << 16) : 0) |
               ((stored & 1u) ? (1u << 17) : 0);
    }
    if (!IsLegacy() && offset == kPllControl)
    {
        const uint32_t stored = Register(offset);
        // The PLL reports locked in bit 17 unless pllNeverLocks is set; stored bit 0 or bit 24 of
        // the config register locks it.
        const bool locked =
            !m_config.pllNeverLocks && ((stored & 1u) || (Register(kPllConfig) & (1u << 24)));
        return (stored & ~(1u << 17)) | (locked ? (1u << 17) : 0);
    }
    return Register(offset);
}

void CSimGpu::WriteDword(uint64_t offset, uint32_t value)
{
    if (offset == ControlRegister())
    {
        WriteControl(value);
        return;
    }
    if (const auto port = LinePortAt(offset))
    {
        WriteLineRegister(*port, value);
        return;
    }
    const MutexUnit unit = Mutexes();
    // Writes to the ID and release registers are dropped.
    if (unit.count != 0 && (offset == unit.idRegister || offset == unit.releaseRegister))
    {
        return;
    }
    if (unit.count != 0 && InRange(offset, unit.first, unit.first + 4ull * unit.count))
    {
        Mutex& mutex = m_mutexes[(offset - unit.first) / 4];
        const auto id = static_cast<uint8_t>(value);
        // Writing 0 frees the mutex whoever holds it. A nonzero ID takes it only while it is free,
        // so a writer reads it back to learn whether it got it.
        if (id == 0)
        {
            mutex.owner = 0; // whoever holds it
        }
        else if (mutex.owner == 0)
        {
            mutex.owner = id;
        }
        return;
    }
    // With stuck pins, writes never clear the legacy pins register, so the PROM window stays
    // hidden.
    if (IsLegacy() && offset == kPromPins && m_config.promPinsStuck)
    {
        return;
    }
    if (offset == kIdentRegister || offset == kTimer || offset == kStraps)
    {
        return;
    }
    if (!IsLegacy() && offset == kPadCommit)
    {
        // Bit 0 is never stored, so it always reads back clear.
        m_registers.Set(offset, value & ~1u);
        return;
    }
    m_registers.Set(offset, value);
}

uint32_t CSimGpu::ReadRegister(uint64_t offset, unsigned width)
{
    const uint64_t base = offset & ~3ull;
    const unsigned lane = static_cast<unsigned>(offset & 3);
    // Width 4 is handled alone, because shifting 1u by 32 is undefined.
    const uint32_t widthMask = width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1);
    if (lane + width <= 4)
    {
        // The access fits one dword: offset 0x1852, width 2 reads (dword at 0x1850 >> 16) &
        // 0xFFFF.
        return (ReadDword(base) >> (8 * lane)) & widthMask;
    }
    uint32_t value = 0;
    // Across a dword boundary each byte takes its own ReadDword, so a register with side effects,
    // such as the mutex ID register, acts once for each byte.
    for (unsigned i = 0; i < width; ++i)
    {
        const uint64_t at = offset + i;
        value |= ((ReadDword(at & ~3ull) >> (8 * (at & 3))) & 0xFFu) << (8 * i);
    }
    return value;
}

void CSimGpu::WriteRegister(uint64_t offset, unsigned width, uint32_t value)
{
    // PROM window writes go to the chip a byte at a time, low byte first; with no chip they are
    // dropped.
    if (InRange(offset, kPromWindow, kPromWindowEnd))
    {
        if (m_chip)
        {
            for (unsigned i = 0; i < width; ++i)
            {
                m_chip->WriteWindowByte(static_cast<uint32_t>(offset + i - kPromWindow),
                                        static_cast<uint8_t>(value >> (8 * i)));
            }
        }
        return;
    }
    if (width == 4 && (offset & 3) == 0)
    {
        WriteDword(offset, value);
        return;
    }
    // A narrow write merges into the stored dword(s).
    for (unsigned i = 0; i < width;)
    {
        const uint64_t at = offset + i;
        const uint64_t base = at & ~3ull;
        uint32_t merged = Register(base);
        for (; i < width && ((offset + i) & ~3ull) == base; ++i)
        {
            const unsigned lane = static_cast<unsigned>((offset + i) & 3);
            merged =
                (merged & ~(0xFFu << (8 * lane))) | (((value >> (8 * i)) & 0xFFu) << (8 * lane));
        }
        WriteDword(base, merged);
    }
}

uint32_t CSimGpu::ReadBar(CSimPciFunction&, int bar, uint64_t offset, unsigned width)
{
    if (bar != 0)
    {
        // Every BAR but 0 reads all ones.
        return 0xFFFFFFFF;
    }
    std::optional<uint32_t> value;
    for (const auto& hook : m_hooks)
    {
        // The first hook that returns a value answers; the record then holds that value too.
        value = hook->ReadRegister(offset, width);
        if (value)
        {
            break;
        }
    }
    if (!value)
    {
        value = ReadRegister(offset, width);
    }
    if (m_recording)
    {
        m_accesses.push_back({false, offset, width, *value});
    }
    return *value;
}

void CSimGpu::WriteBar(CSimPciFunction&, int bar, uint64_t offset, unsigned width, uint32_t value)
{
    if (bar != 0)
    {
        return;
    }
    // Recorded before the hooks, so a write a hook takes is logged as well.
    if (m_recording)
    {
        m_accesses.push_back({true, offset, width, value});
    }
    for (const auto& hook : m_hooks)
    {
        if (hook->WriteRegister(offset, width, value))
        {
            return;
        }
    }
    WriteRegister(offset, width, value);
}
