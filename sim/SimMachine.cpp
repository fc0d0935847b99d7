/*
 * Models a machine's buses for the simulated programs: RAM regions, an ECAM window, memory and
 * port ranges claimed by device models, and PCI functions whose BARs decode memory. A memory
 * access tries the cached window of the last decoded BAR, then RAM, the ECAM window, the claims in
 * the order made, and the functions in the order added; an access nobody takes reads as all ones
 * and its write is dropped. Port accesses reach configuration mechanism 1 at 0xCF8-0xCFF or the
 * port claims. Configuration accesses find a function only on a bus reachable from bus 0 through
 * bridges. Adding RAM, ECAM, claims or functions raises m_layoutChanges, which functions are also
 * handed and which the cached BAR window records when kept. The machine also counts reboots,
 * optionally in a file, and reads a boot ID from its state folder.
 */
#include "sim/SimMachine.h"

#include "core/Range.h"
#include "core/TextHelpers.h"
#include "core/UserFile.h"
#include "sim/AddressRange.h"
#include "sim/SimFiles.h"
#include "sim/MachineFile.h"

#include "core/Exceptions.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace
{
constexpr uint16_t kConfigAddressPort = 0xCF8;
constexpr uint16_t kConfigDataPort = 0xCFC;
constexpr uint32_t kAllOnes = 0xFFFFFFFF;

uint32_t WidthMask(unsigned width)
{
    // Width 1 gives 0xFF and 2 gives 0xFFFF; width 4 takes its own branch because shifting a
    // 32-bit 1 by 32 is undefined.
    return width >= 4 ? kAllOnes : (1u << (8 * width)) - 1;
}

void CheckWidth(unsigned width)
{
    if (width != 1 && width != 2 && width != 4)
    {
        throw std::invalid_argument("access width must be 1, 2 or 4 bytes");
    }
}

bool Holds(uint64_t base, uint64_t size, uint64_t address, uint64_t length)
{
    // The base is checked first so that address - base cannot wrap; whether length then fits
    // within size is left to RangeFits.
    return address >= base && RangeFits(address - base, length, size);
}
} // namespace

CSimMachine::CSimMachine() : m_clock(new CVirtualClock)
{
    // Low memory is RAM from the start, ahead of any region added later, so FindRam finds it
    // first.
    AddRam(0, kLowMemorySize);
}

void CSimMachine::KeepRebootsInFile(const std::string& path)
{
    // The path is kept even when no record exists yet, so RecordReboot writes there from the first
    // reboot on.
    m_rebootFile = path;
    const std::optional<std::vector<uint8_t>> kept =
        ReadSimFile("reboot record", path, kSimRebootRecordBytes, SimFileUse::kKept);
    if (!kept)
    {
        return;
    }
    // The record is read as a decimal count, so "3\n" gives 3; a missing file leaves the count as
    // it was.
    std::istringstream count(std::string(kept->begin(), kept->end()));
    if (!(count >> m_reboots))
    {
        throw std::runtime_error("reboot record " + ShownName(path) + " does not hold a count");
    }
}

std::string CSimMachine::BootId() const
{
    if (m_stateDirectory.empty())
    {
        // With no state folder there is no boot ID, shown as an empty string.
        return "";
    }
    const std::string path = (std::filesystem::path(m_stateDirectory) / kSimBootIdFile).string();
    CheckSimKeptFileName("boot ID", path);
    // As with Linux's boot_id, a file the program cannot open or read gives
    // no boot ID, and the program goes on without one; a file of another
    // kind or size is the machine's mistake, which the read below refuses.
    const UserFileStatus status = ReadUserFile(path, kSimBootIdBytes).status;
    if (status == UserFileStatus::kCannotOpen || status == UserFileStatus::kReadFailed)
    {
        return "";
    }
    const std::optional<std::vector<uint8_t>> kept =
        ReadSimFile("boot ID", path, kSimBootIdBytes, SimFileUse::kKept);
    if (!kept)
    {
        return "";
    }
    std::string id(kept->begin(), kept->end());
    // Everything from the first newline on is dropped, so "abc\n" gives "abc".
    id.erase(std::find(id.begin(), id.end(), '\n'), id.end());
    return id;
}

void CSimMachine::RecordReboot()
{
    // The count rises even without a file; with one, the file is replaced by the count and a
    // newline, the form KeepRebootsInFile reads back.
    ++m_reboots;
    if (m_rebootFile.empty())
    {
        return;
    }
    WriteSimFile("reboot record", m_rebootFile, std::to_string(m_reboots) + "\n",
                 SimFileWrite::kReplace);
}

void CSimMachine::AddRam(uint64_t base, uint64_t size)
{
    // New RAM is zero-filled and changes the layout that a cached BAR window may rely on.
    m_ram.push_back(RamRegion{base, std::vector<uint8_t>(size, 0)});
    ++m_layoutChanges;
}

CSimMachine::RamRegion* CSimMachine::FindRam(uint64_t address, uint64_t length)
{
    // Returns the first region that holds the whole range; a range running across two adjacent
    // regions is found in neither.
    for (RamRegion& region : m_ram)
    {
        if (Holds(region.base, region.bytes.size(), address, length))
        {
            return &region;
        }
    }
    return nullptr;
}

const CSimMachine::RamRegion* CSimMachine::FindRam(uint64_t address, uint64_t length) const
{
    return const_cast<CSimMachine*>(this)->FindRam(address, length);
}

void CSimMachine::WriteRam(uint64_t address, std::span<const uint8_t> bytes)
{
    // Throws unless one region holds every byte, so nothing is written partly.
    RamRegion* region = FindRam(address, bytes.size());
    if (!region)
    {
        throw std::out_of_range("simulated RAM does not hold the range");
    }
    std::copy(bytes.begin(), bytes.end(), region->bytes.begin() + (address - region->base));
}

std::vector<uint8_t> CSimMachine::ReadRam(uint64_t address, uint64_t length) const
{
    const RamRegion* region = FindRam(address, length);
    if (!region)
    {
        throw std::out_of_range("simulated RAM does not hold the range");
    }
    const auto begin = region->bytes.begin() + static_cast<ptrdiff_t>(address - region->base);
    return std::vector<uint8_t>(begin, begin + static_cast<ptrdiff_t>(length));
}

void CSimMachine::SetEcamWindow(uint64_t base, uint8_t startBus, uint8_t endBus)
{
    m_ecam = EcamWindow{base, startBus, endBus, true};
    ++m_layoutChanges;
}

uint64_t CSimMachine::EcamFirst() const
{
    // Each bus takes 1 MiB of the window: base 0xE0000000 with startBus 2 starts at 0xE0200000.
    return m_ecam.base + (uint64_t{m_ecam.startBus} << 20);
}

uint64_t CSimMachine::EcamSize() const
{
    // Buses 2 to 3 give 2 MiB.
    return (uint64_t{m_ecam.endBus} - m_ecam.startBus + 1) << 20;
}

void CSimMachine::ClaimMemory(uint64_t base, uint64_t size, ISimDevice& device, int tag)
{
    // The tag is handed back to the device on each access so one device can tell its claims apart;
    // an earlier claim wins where claims overlap.
    m_memoryClaims.push_back(MemoryClaim{base, size, &device, tag});
    ++m_layoutChanges;
}

void CSimMachine::ClaimPorts(uint16_t first, uint16_t count, ISimDevice& device)
{
    // Port claims do not raise the layout count, since the cached BAR window covers memory only.
    m_portClaims.push_back(PortClaim{first, count, &device});
}

CSimPciFunction& CSimMachine::AddFunction(uint8_t bus, uint8_t device, uint8_t function)
{
    // Device and function numbers must fit the 5-bit and 3-bit fields of a configuration address;
    // any bus number fits.
    if (device > 31 || function > 7)
    {
        throw std::invalid_argument("PCI device or function number out of range");
    }
    // FindFunction skips unplugged functions, so a number whose function was unplugged can be
    // defined again.
    if (FindFunction(bus, device, function))
    {
        throw std::invalid_argument("PCI function defined twice");
    }
    // Functions are held through unique_ptr, so the returned reference stays valid as more are
    // added; each is handed the layout counter.
    m_functions.push_back(std::make_unique<CSimPciFunction>(bus, device, function));
    m_functions.back()->SetChangeCounter(&m_layoutChanges);
    ++m_layoutChanges;
    return *m_functions.back();
}

CSimPciFunction* CSimMachine::FindFunction(uint8_t bus, uint8_t device, uint8_t function)
{
    for (const auto& candidate : m_functions)
    {
        if (candidate->Bus() == bus && candidate->Device() == device &&
            candidate->Function() == function && !candidate->Unplugged())
        {
            return candidate.get();
        }
    }
    return nullptr;
}

bool CSimMachine::IsBusReachable(uint8_t bus, int depth) const
{
    // Bus 0 is always reachable; any other bus needs a plugged bridge on a reachable bus whose
    // secondary to subordinate range holds it, e.g. a bridge on bus 0 with secondary 1 and
    // subordinate 3 opens buses 1 to 3.
    if (bus == 0)
    {
        return true;
    }
    // Bridges nest at most 255 deep; a loop of bridges ends here.
    if (depth > 255)
    {
        return false;
    }
    for (const auto& bridge : m_functions)
    {
        // A bridge on the bus itself does not count, and one whose secondary bus is 0 opens none.
        if (bridge->IsBridge() && !bridge->Unplugged() && bridge->Bus() != bus &&
            bridge->SecondaryBus() <= bus &&
            bus <= bridge->SubordinateBus() && bridge->SecondaryBus() != 0 &&
            IsBusReachable(bridge->Bus(), depth + 1))
        {
            return true;
        }
    }
    return false;
}

CSimPciFunction* CSimMachine::FindReachableFunction(uint8_t bus, uint8_t device, uint8_t function)
{
    CSimPciFunction* found = FindFunction(bus, device, function);
    return found && IsBusReachable(bus, 0) ? found : nullptr;
}

ISimDevice& CSimMachine::AddDevice(std::shared_ptr<ISimDevice> device)
{
    if (!device)
    {
        throw std::invalid_argument("no device model");
    }
    // The device is stored before Attach is called, so FindDevice already finds it by then.
    m_devices.push_back(std::move(device));
    ISimDevice& added = *m_devices.back();
    added.Attach(*this);
    return added;
}

ISimDevice* CSimMachine::FindDevice(const std::string& name) const
{
    // With duplicate names the device added first is found.
    for (const auto& device : m_devices)
    {
        if (device->Name() == name)
        {
            return device.get();
        }
    }
    return nullptr;
}

uint32_t CSimMachine::ReadMemory(uint64_t address, unsigned width)
{
    CheckWidth(width);
    // The cached BAR is tried even before RAM, which RememberBar allows only when no RAM overlaps
    // it.
    if (InLastBar(address, width))
    {
        ++m_counters.registerReads;
        ChargeAccess();
        return m_lastBar.model->ReadBar(*m_lastBar.function, m_lastBar.bar,
                                        address - m_lastBar.base, width) &
               WidthMask(width);
    }
    if (const RamRegion* region = FindRam(address, width))
    {
        // RAM is little-endian: bytes 0x11, 0x22 read at width 2 give 0x2211; RAM reads are not
        // counted as register reads.
        uint32_t value = 0;
        for (unsigned i = 0; i < width; ++i)
        {
            value |= static_cast<uint32_t>(region->bytes[address - region->base + i]) << (8 * i);
        }
        return value;
    }
    ++m_counters.registerReads;
    ChargeAccess();
    if (m_ecam.present && Holds(EcamFirst(), EcamSize(), address, width))
    {
        // The offset is taken from the window's base, not from EcamFirst, so the bus field is the
        // absolute bus: offset 0x00208010 is bus 2, device 1, function 0, register 0x10.
        const uint64_t offset = address - m_ecam.base;
        return ReadConfig(static_cast<uint8_t>(offset >> 20), (offset >> 15) & 0x1F,
                          (offset >> 12) & 0x7, offset & 0xFFF, width);
    }
    for (const MemoryClaim& claim : m_memoryClaims)
    {
        if (Holds(claim.base, claim.size, address, width))
        {
            return claim.device->ReadMemory(claim.tag, address - claim.base, width) &
                   WidthMask(width);
        }
    }
    // Functions are walked by index so RememberBar can tell which come ahead of the one that
    // decoded; a function without a model never decodes.
    for (size_t index = 0; index < m_functions.size(); ++index)
    {
        CSimPciFunction& function = *m_functions[index];
        if (ISimDevice* model = function.Model())
        {
            if (const auto hit = function.DecodeMemory(address, width))
            {
                RememberBar(index, hit->first);
                return model->ReadBar(function, hit->first, hit->second, width) & WidthMask(width);
            }
        }
    }
    // An address nobody takes reads as all ones of the access width.
    return WidthMask(width);
}

void CSimMachine::WriteMemory(uint64_t address, unsigned width, uint32_t value)
{
    CheckWidth(width);
    if (InLastBar(address, width))
    {
        ++m_counters.registerWrites;
        ChargeAccess();
        m_lastBar.model->WriteBar(*m_lastBar.function, m_lastBar.bar, address - m_lastBar.base,
                                  width, value & WidthMask(width));
        return;
    }
    if (RamRegion* region = FindRam(address, width))
    {
        for (unsigned i = 0; i < width; ++i)
        {
            // Bytes are stored low first, and only width bytes are touched.
            region->bytes[address - region->base + i] = static_cast<uint8_t>(value >> (8 * i));
        }
        return;
    }
    ++m_counters.registerWrites;
    ChargeAccess();
    // The value is cut to the width before any device, ECAM or claim sees it; a write nobody takes
    // is dropped.
    value &= WidthMask(width);
    if (m_ecam.present && Holds(EcamFirst(), EcamSize(), address, width))
    {
        const uint64_t offset = address - m_ecam.base;
        WriteConfig(static_cast<uint8_t>(offset >> 20), (offset >> 15) & 0x1F, (offset >> 12) & 0x7,
                    offset & 0xFFF, width, value);
        return;
    }
    for (const MemoryClaim& claim : m_memoryClaims)
    {
        if (Holds(claim.base, claim.size, address, width))
        {
            claim.device->WriteMemory(claim.tag, address - claim.base, width, value);
            return;
        }
    }
    for (size_t index = 0; index < m_functions.size(); ++index)
    {
        CSimPciFunction& function = *m_functions[index];
        if (ISimDevice* model = function.Model())
        {
            if (const auto hit = function.DecodeMemory(address, width))
            {
                RememberBar(index, hit->first);
                model->WriteBar(function, hit->first, hit->second, width, value);
                return;
            }
        }
    }
}

// Keeps the window of the BAR an access just decoded to, unless RAM, the ECAM
// window, a claim, a function ahead of this one or an earlier BAR of the same
// function could take part of it: those are looked at first, so the window
// could not stand in for the whole decode.
void CSimMachine::RememberBar(size_t functionIndex, int bar)
{
    // Cleared first so any early return below leaves no cached window.
    m_lastBar.model = nullptr;
    CSimPciFunction& function = *m_functions[functionIndex];
    const uint64_t base = function.BarAddress(bar);
    const uint64_t size = function.Bar(bar).size;
    // A BAR narrower than an access decodes every address above its base.
    if (size < 4)
    {
        return;
    }
    for (const RamRegion& region : m_ram)
    {
        if (RangesOverlap(region.base, region.bytes.size(), base, size))
        {
            return;
        }
    }
    if (m_ecam.present && RangesOverlap(EcamFirst(), EcamSize(), base, size))
    {
        return;
    }
    for (const MemoryClaim& claim : m_memoryClaims)
    {
        if (RangesOverlap(claim.base, claim.size, base, size))
        {
            return;
        }
    }
    // Only functions ahead of this one are checked, since only those are decoded before it.
    for (size_t index = 0; index < functionIndex; ++index)
    {
        const CSimPciFunction& ahead = *m_functions[index];
        if (ahead.Model() && ahead.DecodesInside(base, size, CSimPciFunction::kBarCount))
        {
            return;
        }
    }
    if (function.DecodesInside(base, size, bar))
    {
        return;
    }
    // The window records the layout count at the time it was kept.
    m_lastBar = LastBar{m_layoutChanges, base, size, &function, function.Model(), bar};
}

uint32_t CSimMachine::ReadPort(uint16_t port, unsigned width)
{
    CheckWidth(width);
    ++m_counters.portReads;
    ChargeAccess();
    // The whole range 0xCF8-0xCFF belongs to mechanism 1, so ports 0xCF9-0xCFB never reach a port
    // claim.
    if (port >= kConfigAddressPort && port < kConfigDataPort + 4)
    {
        return ReadConfigMechanism1(port, width);
    }
    for (const PortClaim& claim : m_portClaims)
    {
        // A port claim holds the ports first to first + count - 1, and the access must fit within
        // it.
        if (Holds(claim.first, claim.count, port, width))
        {
            return claim.device->ReadPort(port, width) & WidthMask(width);
        }
    }
    return WidthMask(width);
}

void CSimMachine::WritePort(uint16_t port, unsigned width, uint32_t value)
{
    CheckWidth(width);
    ++m_counters.portWrites;
    ChargeAccess();
    value &= WidthMask(width);
    if (port >= kConfigAddressPort && port < kConfigDataPort + 4)
    {
        WriteConfigMechanism1(port, width, value);
        return;
    }
    for (const PortClaim& claim : m_portClaims)
    {
        if (Holds(claim.first, claim.count, port, width))
        {
            claim.device->WritePort(port, width, value);
            return;
        }
    }
}

// 0xCF8 holds the address as a whole dword; 0xCFC-0xCFF reach the
// configuration dword it selects while its enable bit is set.
uint32_t CSimMachine::ReadConfigMechanism1(uint16_t port, unsigned width)
{
    if (port < kConfigDataPort)
    {
        // Only a dword at exactly 0xCF8 reads the address; any other access below 0xCFC reads as
        // all ones.
        return port == kConfigAddressPort && width == 4 ? m_configAddress : WidthMask(width);
    }
    // A clear enable bit 31, or an access running past 0xCFF (width 4 at 0xCFD: 1 + 4 > 4), reads
    // as all ones.
    if (!(m_configAddress & 0x80000000u) || port - kConfigDataPort + width > 4)
    {
        return WidthMask(width);
    }
    // Bits 23-16 give the bus, 15-11 the device, 10-8 the function and 7-2 the dword; the data
    // port picks the byte: address 0x80010808 read at 0xCFE is bus 1, device 1, function 0, offset
    // 0x0A.
    return ReadConfig(static_cast<uint8_t>(m_configAddress >> 16), (m_configAddress >> 11) & 0x1F,
                      (m_configAddress >> 8) & 0x7,
                      (m_configAddress & 0xFC) + (port - kConfigDataPort), width);
}

void CSimMachine::WriteConfigMechanism1(uint16_t port, unsigned width, uint32_t value)
{
    if (port < kConfigDataPort)
    {
        if (port == kConfigAddressPort && width == 4)
        {
            // The mask keeps the enable bit and the bus, device, function and dword fields,
            // clearing bits 30-24 and the two low bits.
            m_configAddress = value & 0x80FFFFFCu;
        }
        return;
    }
    // As with reads, a disabled address or an access past 0xCFF is dropped.
    if (!(m_configAddress & 0x80000000u) || port - kConfigDataPort + width > 4)
    {
        return;
    }
    WriteConfig(static_cast<uint8_t>(m_configAddress >> 16), (m_configAddress >> 11) & 0x1F,
                (m_configAddress >> 8) & 0x7, (m_configAddress & 0xFC) + (port - kConfigDataPort),
                width, value);
}

uint32_t CSimMachine::ReadConfig(uint8_t bus, uint8_t device, uint8_t function, uint32_t offset,
                                 unsigned width)
{
    // Configuration reads are counted even when no function answers; an absent or unreachable
    // function reads as all ones.
    ++m_counters.configReads;
    CSimPciFunction* target = FindReachableFunction(bus, device, function);
    return target ? target->ConfigRead(offset, width) : WidthMask(width);
}

void CSimMachine::WriteConfig(uint8_t bus, uint8_t device, uint8_t function, uint32_t offset,
                              unsigned width, uint32_t value)
{
    // A write to an absent or unreachable function is counted and dropped.
    ++m_counters.configWrites;
    if (CSimPciFunction* target = FindReachableFunction(bus, device, function))
    {
        target->ConfigWrite(offset, width, value);
    }
}
