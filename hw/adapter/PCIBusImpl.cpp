/*
 * Walks the PCI configuration space of one segment (that of the first MCFG entry, or 0 without
 * MCFG) to build the machine's display-adapter list and, separately, a plain list of present
 * functions with optional console printing. FindDevices runs passes of ScanPass, which probes
 * every bus, device and function, reads each header with ReadFunctionHeader and hands present
 * functions to ScanFunction. ScanFunction records which bridge port leads to each secondary bus in
 * a table that later accessors receive, and turns candidate functions into adapters through the
 * catalogue. After each pass the adapters' devices look for children among that pass's candidates,
 * the platform is told the reachable count and primary adapter, and a GPU the platform lists but
 * the walk missed triggers another pass. FindPCIDevices walks the same range without the hierarchy
 * table.
 */
#include "core/Console.h"
#include "core/CrossPlatform.h"
#include "core/Singleton.h"
#include "core/TextHelpers.h"
#include "hw/IAcpiTableAccessor.h"
#include "hw/IRomviseDriver.h"
#include "hw/adapter/IPCIBus.h"
#include "hw/device/DeviceBridgeZX22Impl.h"

#include <iomanip>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace
{
// Device and function counts are the PCI limits; the bus walks stop at m_endBus, and kBusCount
// only sizes the hierarchy table.
constexpr uint32_t kSegmentCount = 256;
constexpr uint32_t kBusCount = 256;
constexpr uint32_t kDeviceCount = 32;
constexpr uint32_t kFunctionCount = 8;
// Caps the capability-list walk at 48 steps, so a list that points back into itself still ends.
constexpr int kCapabilityWalkLimit = 48;
// With the test attempt > kMaxRescans, FindDevices runs at most three passes: passes 1 and 2 may
// ask for a rescan, and pass 3 never does.
constexpr int kMaxRescans = 2;

// These are compared with the 24-bit class value, which is configuration dword 8 shifted right by
// 8: VGA display, 3D controller and PCI-to-PCI bridge.
constexpr uint32_t kClassVga = 0x030000;
constexpr uint32_t kClass3D = 0x030200;
constexpr uint32_t kClassPciBridge = 0x060400;
constexpr uint16_t kPlxSwitchDeviceId = 0x8747;
constexpr uint8_t kBridgeSubsystemCapability = 0x0D;
// A bridge port with this number leads to the motherboard, never to a board.
constexpr uint32_t kHostPortNumber = 6;

// Where the scan found the bridge port that leads to a bus.
struct HierarchyDescriptor
{
    // The device number of the bridge whose secondary bus this is. The default -1 means that no
    // recognised bridge leads here, and FindPCIDevices always passes that value.
    int32_t switchPort = -1;
    uint8_t parentBus = 0;
    uint16_t parentSegment = 0;
};

// Matches a block of sixteen IDs by clearing the low four bits: 0x1237 becomes 0x1230. The test
// holds only while the base has its low four bits clear.
bool IsZX22DeviceId(uint16_t deviceId)
{
    return (deviceId & 0xFFF0) == GetZX22DeviceIdBase();
}

bool IsForcedCandidate(uint16_t vendorId, uint16_t deviceId)
{
    // Covers eight IDs: 0x0F05 & 0xFFF8 gives 0x0F00 and matches, while 0x0F08 stays 0x0F08 and
    // does not. Only the maker's vendor ID counts.
    return vendorId == kKorvanVendorId && (deviceId & 0xFFF8) == kForcedCandidateBase;
}

bool IsRecognisedBridge(uint16_t vendorId, uint16_t deviceId)
{
    // These are the bridges whose port number and secondary bus ScanFunction records: the ZX22 IDs
    // and kSecondBridgeDeviceId from the maker, and only the 8747 from PLX.
    if (vendorId == kKorvanVendorId)
    {
        return IsZX22DeviceId(deviceId) || deviceId == kSecondBridgeDeviceId;
    }
    return vendorId == kPlxVendorId && deviceId == kPlxSwitchDeviceId;
}

bool IsCandidateFunction(uint16_t vendorId, uint16_t deviceId, uint32_t classCode)
{
    // Accepts any vendor's VGA or 3D function, the maker's ZX22 functions of bridge class, the
    // forced IDs whatever their class, and the PLX 8747 of bridge class. kSecondBridgeDeviceId is
    // a candidate only when its class is a display class.
    return classCode == kClassVga || classCode == kClass3D ||
           (classCode == kClassPciBridge && vendorId == kKorvanVendorId &&
            IsZX22DeviceId(deviceId)) ||
           IsForcedCandidate(vendorId, deviceId) ||
           (classCode == kClassPciBridge && vendorId == kPlxVendorId &&
            deviceId == kPlxSwitchDeviceId);
}

// One function's header as the scan reads it.
struct FunctionHeader
{
    uint16_t vendorId = 0;
    uint16_t deviceId = 0;
    uint16_t status = 0;
    uint32_t classCode = 0;
    uint8_t headerType = 0;
    bool multiFunction = false;
    uint32_t subsystem = 0xFFFFFFFF;
};

// The subsystem IDs of a bridge come from its bridge-subsystem capability. The
// walk stops at a pointer of 0, after a bounded number of steps, and at a
// pointer outside the standard header's capability area.
uint32_t ReadBridgeSubsystem(IPCIDeviceAccessor& accessor)
{
    // The capability pointer is the low byte of dword 0x34. The caller reads it only after the
    // status register's capability-list bit is set. In each entry the low byte is the ID and the
    // next byte is the next pointer, and the low two bits of a pointer are masked off before use.
    uint32_t pointer = accessor.ReadConfig32(0x34) & 0xFF;
    for (int step = 0; step < kCapabilityWalkLimit && pointer >= 0x40 && pointer <= 0xF8; ++step)
    {
        const uint32_t header = accessor.ReadConfig32(pointer & 0xFC);
        if ((header & 0xFF) == kBridgeSubsystemCapability)
        {
            // The dword after the capability header holds the subsystem vendor ID in its low half
            // and the subsystem device ID in its high half, and ScanFunction splits it that way.
            return accessor.ReadConfig32((pointer & 0xFC) + 4);
        }
        pointer = (header >> 8) & 0xFF;
    }
    // All ones when the capability is absent, the same value FunctionHeader keeps for functions
    // without subsystem IDs.
    return 0xFFFFFFFF;
}

FunctionHeader ReadFunctionHeader(IPCIDeviceAccessor& accessor)
{
    FunctionHeader header;
    const uint32_t ids = accessor.ReadConfig32(0);
    header.vendorId = static_cast<uint16_t>(ids);
    header.deviceId = static_cast<uint16_t>(ids >> 16);
    // An absent function reads vendor 0xFFFF. The callers skip it, so its other fields keep their
    // defaults.
    if (header.vendorId == 0xFFFF)
    {
        return header;
    }
    header.status = static_cast<uint16_t>(accessor.ReadConfig32(4) >> 16);
    // The class code is the top 24 bits of dword 8: 0x03000001 becomes 0x030000, VGA.
    header.classCode = accessor.ReadConfig32(8) >> 8;
    const uint32_t dword12 = accessor.ReadConfig32(12);
    // Bits 16-22 of dword 12 give the header type and bit 23 the multifunction flag: 0x00800000 is
    // type 0 with further functions.
    header.headerType = static_cast<uint8_t>((dword12 >> 16) & 0x7F);
    header.multiFunction = (dword12 & 0x800000) != 0;
    // Type 0 functions hold subsystem IDs at 0x2C, and type 1 bridges only in a capability, read
    // only when status bit 4 shows a list. Any other type keeps all ones.
    if (header.headerType == 0)
    {
        header.subsystem = accessor.ReadConfig32(0x2C);
    }
    else if (header.headerType == 1 && (header.status & 0x10) != 0)
    {
        header.subsystem = ReadBridgeSubsystem(accessor);
    }
    return header;
}

// Holds the ACPI accessor and the MCFG bus limit, read once at construction. Each scan creates
// fresh accessors.
class CPCIBusImpl : public CReferenceCountImpl, public IPCIBus
{
public:
    ROMVISE_REFCOUNT_FORWARD

    CPCIBusImpl() : m_acpi(GetAcpiTableAccessor())
    {
        // Without an MCFG table m_endBus keeps 0xFF, so buses 0 to 255 are walked. With one, the
        // walk goes only up to the end bus of entry 0.
        m_mcfgPresent = m_acpi->IsMcfgPresent();
        if (m_mcfgPresent)
        {
            m_acpi->GetMcfgEntry(0, nullptr, nullptr, nullptr, &m_endBus);
        }
    }

    DisplayAdapterList& FindDevices(DisplayAdapterList& adapters,
                                    CRefPtr<IDisplayAdapterDatabase> database, bool keepUnknown,
                                    CLog* log) override;
    PCIDeviceAccessorList& FindPCIDevices(PCIDeviceAccessorList& accessors, uint32_t dumpLength,
                                          const PCIFilter* filter, CConsole* console,
                                          CLog* log) override;
    // Mapping and unmapping only forward to the adapter, and Reset does nothing here.
    void MapAdapter(CRefPtr<IDisplayAdapter> adapter) override { adapter->MapRegisters(); }
    void UnmapAdapter(CRefPtr<IDisplayAdapter> adapter) override { adapter->UnmapRegisters(); }
    void Reset() override {}

private:
    uint16_t ScanSegment()
    {
        uint16_t segment = 0;
        // Both walks use only this one segment.
        if (m_mcfgPresent)
        {
            m_acpi->GetMcfgEntry(0, nullptr, &segment, nullptr, nullptr);
        }
        return segment;
    }

    void ScanPass(uint16_t segment, std::vector<HierarchyDescriptor>& descriptors,
                  IDisplayAdapterDatabase& database, bool keepUnknown, CLog& log,
                  DisplayAdapterList& adapters, PCIDeviceAccessorList& candidates);
    void ScanFunction(CRefPtr<IPCIDeviceAccessor> accessor, const FunctionHeader& header,
                      uint16_t segment, std::vector<HierarchyDescriptor>& descriptors,
                      IDisplayAdapterDatabase& database, bool keepUnknown, CLog& log,
                      DisplayAdapterList& adapters, PCIDeviceAccessorList& candidates);
    void SetPrimaryAdapterAndCount(const DisplayAdapterList& adapters);
    bool RescanIfGPUMissing(const DisplayAdapterList& adapters, int attempt, CLog& log);
    // "<nn> segment:bus:device.function  description(vendor:device)".
    void PrintFunction(CConsole& console, IPCIDeviceAccessor& accessor, uint32_t count, CLog& log);
    // Rows of 16 configuration bytes up to the length.
    void DumpConfiguration(CConsole& console, IPCIDeviceAccessor& accessor, uint32_t dumpLength,
                           CLog& log);
    static void WriteToConsoleAndLog(CConsole& console, const std::string& text, CLog& log);

    CRefPtr<IAcpiTableAccessor> m_acpi;
    bool m_mcfgPresent = false;
    uint8_t m_endBus = 0xFF;
};

DisplayAdapterList& CPCIBusImpl::FindDevices(DisplayAdapterList& adapters,
                                             CRefPtr<IDisplayAdapterDatabase> database,
                                             bool keepUnknown, CLog* log)
{
    // Both are dereferenced on every path below, so a missing one is refused before any scan.
    if (!log || !database)
    {
        throw std::invalid_argument("FindDevices needs a log and the adapter catalogue");
    }
    log->SetLevel(LogTier::Scan);
    *log << "FindDevices:" << LogEndl;

    // Declared outside the pass loop, so entries written by bridges in one pass remain for the
    // next. Within a pass, an entry reaches only buses walked after the bridge that wrote it.
    std::vector<HierarchyDescriptor> descriptors(kBusCount);
    const uint16_t segment = ScanSegment();

    for (int pass = 1;; ++pass)
    {
        // Each pass starts afresh: adapters and candidates of an earlier pass
        // are released with their lists.
        adapters.clear();
        // Holds the accessor of every candidate function, including ones that produced no adapter.
        // The adapters' devices search this list for their children.
        PCIDeviceAccessorList candidates;
        ScanPass(segment, descriptors, *database, keepUnknown, *log, adapters, candidates);

        // The ZX22 bridges of one pass share one search position: a bridge
        // found later may move an earlier one's window, and the earlier one
        // must see that move to keep reaching its own registers.
        const CRefPtr<CZX22SearchContext> zx22Search(new CZX22SearchContext);
        for (const CRefPtr<IDisplayAdapter>& adapter : adapters)
        {
            const CRefPtr<IDevice> device = adapter->GetDevice();
            if (auto* zx22 = dynamic_cast<CDeviceBridgeZX22Impl*>(device.get()))
            {
                zx22->ScanForChildren(candidates, *log, zx22Search);
            }
            else
            {
                // Devices other than ZX22 bridges search the candidates without the shared search
                // context.
                device->ScanForChildren(candidates, *log);
            }
        }
        // Runs on every pass, so the values left on the platform come from the last pass.
        SetPrimaryAdapterAndCount(adapters);
        // A false result returns the last pass's list. True means at least one driver was
        // disabled, and the walk repeats.
        if (!RescanIfGPUMissing(adapters, pass, *log))
        {
            return adapters;
        }
    }
}

void CPCIBusImpl::ScanPass(uint16_t segment, std::vector<HierarchyDescriptor>& descriptors,
                           IDisplayAdapterDatabase& database, bool keepUnknown, CLog& log,
                           DisplayAdapterList& adapters, PCIDeviceAccessorList& candidates)
{
    CRefPtr<IRomviseDriver> driver(GetRomviseDriver());
    // Every bus up to and including the end bus of the configuration window.
    for (uint32_t bus = 0; bus <= m_endBus; ++bus)
    {
        for (uint32_t device = 0; device < kDeviceCount; ++device)
        {
            for (uint32_t function = 0; function < kFunctionCount; ++function)
            {
                // Looked up per function, so an entry that a bridge earlier in the walk wrote for
                // this bus reaches every accessor on the bus.
                const HierarchyDescriptor& descriptor = descriptors[bus];
                CRefPtr<IPCIDeviceAccessor> accessor = CreatePCIDeviceAccessor(
                    driver, segment, static_cast<uint8_t>(bus), static_cast<uint8_t>(device),
                    static_cast<uint8_t>(function), descriptor.switchPort, descriptor.parentBus,
                    descriptor.parentSegment, m_acpi);
                const FunctionHeader header = ReadFunctionHeader(*accessor);
                if (header.vendorId == 0xFFFF)
                {
                    continue;
                }
                ScanFunction(accessor, header, segment, descriptors, database, keepUnknown, log,
                             adapters, candidates);
                // Ends the "Device:" line that ScanFunction started, including any BRIDGE, GPU or
                // skipped note.
                log << LogEndl;
                // Once a present function lacks the multifunction bit, the rest of the device is
                // skipped. An absent function 0 still lets functions 1 to 7 be probed.
                if (!header.multiFunction)
                {
                    break;
                }
            }
        }
    }
}

void CPCIBusImpl::ScanFunction(CRefPtr<IPCIDeviceAccessor> accessor, const FunctionHeader& header,
                               uint16_t segment, std::vector<HierarchyDescriptor>& descriptors,
                               IDisplayAdapterDatabase& database, bool keepUnknown, CLog& log,
                               DisplayAdapterList& adapters, PCIDeviceAccessorList& candidates)
{
    const uint16_t subsystemVendorId = static_cast<uint16_t>(header.subsystem);
    const uint16_t subsystemDeviceId = static_cast<uint16_t>(header.subsystem >> 16);
    log << "Device:" << ToHex(accessor->GetBus(), 2) << ":" << ToHex(accessor->GetDeviceNumber(), 2)
        << ":" << ToHex(accessor->GetFunctionNumber(), 2) << "=" << ToHex(header.vendorId, 4) << ":"
        << ToHex(header.deviceId, 4) << ":" << ToHex(subsystemVendorId, 4) << ":"
        << ToHex(subsystemDeviceId, 4);

    // 0xFF means that no port was read, and it can never equal kHostPortNumber, because a port
    // number read here is at most 15.
    uint32_t portNumber = 0xFF;
    if (IsRecognisedBridge(header.vendorId, header.deviceId))
    {
        log << " BRIDGE";
        const uint32_t portRegister = header.vendorId == kKorvanVendorId ? 0x60 : 0x68;
        // The port number is bits 20-23 of the register: 0x00600000 gives 6, the host port, which
        // keeps the function from being a candidate.
        portNumber = (accessor->ReadConfig32(portRegister) >> 20) & 0xF;
        // The secondary bus number is bits 8-15 of dword 0x18: 0x00030200 gives bus 2.
        const uint32_t secondaryBus = (accessor->ReadConfig32(0x18) >> 8) & 0xFF;
        if (segment >= kSegmentCount)
        {
            throw std::runtime_error("Index outside of the hierarchyDescriptorArray.");
        }
        // The index is an 8-bit value, so it always falls inside the 256-entry table.
        HierarchyDescriptor& descriptor = descriptors[secondaryBus];
        // Recorded even for a bridge on the host port, because the candidate check comes after.
        descriptor.switchPort = accessor->GetDeviceNumber();
        descriptor.parentBus = accessor->GetBus();
        descriptor.parentSegment = segment;
    }

    if (!IsCandidateFunction(header.vendorId, header.deviceId, header.classCode) ||
        portNumber == kHostPortNumber)
    {
        return;
    }
    log << " GPU";
    // Added before the catalogue lookup, so a candidate later dropped as unknown is still searched
    // for children.
    candidates.push_back(accessor);
    CDisplayAdapterType type;
    database.GetAdapterType(type, header.vendorId, header.deviceId);
    // Unknown candidates are dropped unless keepUnknown is set.
    if (!type.IsKnown())
    {
        if (!keepUnknown)
        {
            return;
        }
        type = CDisplayAdapterType::CreateUnknown(header.vendorId, header.deviceId,
                                                  "Unknown display adapter");
    }
    try
    {
        adapters.push_back(
            CreateDisplayAdapter(type, subsystemVendorId, subsystemDeviceId, accessor));
    }
    catch (const std::runtime_error& error)
    {
        // A display function no device class serves is left out; the walk
        // goes on to the rest of the machine. A catalogued adapter is always
        // made, even with its registers unassigned or unplaced (no size from
        // the system), so that the enumeration can name it as present but not
        // accessible; any other failure to make it ends the scan.
        if (type.deviceKind != kDeviceKindUnknown)
        {
            throw;
        }
        log << " skipped: " << error.what();
    }
}

// Only adapters the run can reach count: one whose registers the system left
// without an address or a range is dropped by the enumeration, and the
// monitor check must never map it (nor count it as a second adapter).
void CPCIBusImpl::SetPrimaryAdapterAndCount(const DisplayAdapterList& adapters)
{
    DisplayAdapterList reachable;
    for (const CRefPtr<IDisplayAdapter>& adapter : adapters)
    {
        // IsConfigured decides reachability. Unconfigured adapters stay in the caller's list; they
        // are only left out of the count and the choice of primary.
        if (adapter->IsConfigured())
        {
            reachable.push_back(adapter);
        }
    }
    // With nothing reachable, the platform's count and primary adapter are left as they were.
    if (reachable.empty())
    {
        return;
    }
    ICrossPlatform* platform = GetCrossPlatform();
    // The count includes reachable bridges as well as GPUs.
    platform->SetAdapterCount(static_cast<int32_t>(reachable.size()));
    for (const CRefPtr<IDisplayAdapter>& adapter : reachable)
    {
        // The first reachable non-bridge adapter in walk order becomes primary. If every reachable
        // adapter is a bridge, no primary is set.
        if (!TraitsOfDeviceKind(adapter->GetDeviceKind()).bridge)
        {
            platform->SetPrimaryAdapter(CRefPtr<IAdapterContext>(adapter));
            return;
        }
    }
}

bool CPCIBusImpl::RescanIfGPUMissing(const DisplayAdapterList& adapters, int attempt, CLog& log)
{
    // The level stays switched for any further pass.
    log.SetLevel(LogTier::Detail);
    ICrossPlatform* platform = GetCrossPlatform();
    const std::vector<DisplayDeviceRecord> displayDevices = platform->GetDisplayDevices(&log);
    // There is no rescan after the last allowed pass, or when the walk found at least as many
    // adapters as the platform lists display devices. Two adapters against two records end here
    // even if their IDs differ.
    if (attempt > kMaxRescans || adapters.size() >= displayDevices.size())
    {
        return false;
    }
    bool rescan = false;
    for (const DisplayDeviceRecord& record : displayDevices)
    {
        bool found = false;
        for (const CRefPtr<IDisplayAdapter>& adapter : adapters)
        {
            // A record counts as found when any adapter's device ID equals its deviceId; the
            // vendor is not compared.
            found = found || adapter->GetDeviceID() == record.deviceId;
        }
        if (found)
        {
            continue;
        }
        log << "The specific GPU (" << ToHex(record.deviceId, 4)
            << ") is missed in the PCI enumeration, disabling KR driver and re-scan PCI devices."
            << LogEndl;
        // Each missing record has its driver disabled, not only the first, before the single
        // rescan.
        platform->DisableDeviceDriver(record.idText, &log);
        rescan = true;
    }
    return rescan;
}

PCIDeviceAccessorList& CPCIBusImpl::FindPCIDevices(PCIDeviceAccessorList& accessors,
                                                   uint32_t dumpLength, const PCIFilter* filter,
                                                   CConsole* console, CLog* log)
{
    // Allowed are no console and no dump (the log may then be null), or a console together with a
    // log. Refused are a console without a log, or a dump without a console, such as dumpLength 64
    // with console null.
    if ((console || dumpLength > 0) && (!console || !log))
    {
        throw std::invalid_argument("FindPCIDevices needs a console and a log to print");
    }
    if (console)
    {
        log->SetLevel(LogTier::Scan);
        *log << "FindPCIDevices:" << LogEndl;
        const char* heading = "     [S#:B#:D#.F#]  [Description]";
        *log << heading << LogEndl;
        console->Print(std::string(heading) + "\n");
    }
    const uint16_t segment = ScanSegment();
    CRefPtr<IRomviseDriver> driver(GetRomviseDriver());
    uint32_t printed = 0;
    for (uint32_t bus = 0; bus <= m_endBus; ++bus)
    {
        for (uint32_t device = 0; device < kDeviceCount; ++device)
        {
            for (uint32_t function = 0; function < kFunctionCount; ++function)
            {
                // Checked before an accessor is created, so functions filtered out are never read.
                // A filter segment other than the walked one matches nothing and leaves the list
                // as passed.
                if (filter &&
                    (filter->segment != segment || filter->bus != bus ||
                     (filter->device >= 0 && static_cast<uint32_t>(filter->device) != device) ||
                     (filter->function >= 0 &&
                      static_cast<uint32_t>(filter->function) != function)))
                {
                    continue;
                }
                CRefPtr<IPCIDeviceAccessor> accessor = CreatePCIDeviceAccessor(
                    driver, segment, static_cast<uint8_t>(bus), static_cast<uint8_t>(device),
                    static_cast<uint8_t>(function), -1, 0, 0, m_acpi);
                // Unlike ScanPass, this walk probes all eight functions, whether or not the device
                // is multifunction.
                if ((accessor->ReadConfig32(0) & 0xFFFF) == 0xFFFF)
                {
                    continue;
                }
                // Appended to the caller's list, which is not cleared first.
                accessors.push_back(accessor);
                if (console)
                {
                    // printed numbers the lines from 0, over present functions that passed the
                    // filter.
                    PrintFunction(*console, *accessor, printed++, *log);
                }
                if (dumpLength > 0)
                {
                    DumpConfiguration(*console, *accessor, dumpLength, *log);
                }
            }
        }
    }
    return accessors;
}

void CPCIBusImpl::PrintFunction(CConsole& console, IPCIDeviceAccessor& accessor, uint32_t count,
                                CLog& log)
{
    const uint32_t ids = accessor.ReadConfig32(0);
    const uint16_t vendorId = static_cast<uint16_t>(ids);
    const uint16_t deviceId = static_cast<uint16_t>(ids >> 16);
    std::string description = GetCrossPlatform()->GetDeviceDescription(deviceId, vendorId, &log);
    if (description.empty())
    {
        description = "PCI Device";
    }
    std::ostringstream text;
    text << "<" << FormatNumber(count, 2) << "> " << ToHex(accessor.GetSegment(), 2) << ":"
         << ToHex(accessor.GetBus(), 4) << ":" << ToHex(accessor.GetDeviceNumber(), 2) << "."
         << ToHex(accessor.GetFunctionNumber(), 2) << "  " << description << "("
         << ToHex(vendorId, 4) << ":" << ToHex(deviceId, 4) << ")\n";
    WriteToConsoleAndLog(console, text.str(), log);
}

void CPCIBusImpl::DumpConfiguration(CConsole& console, IPCIDeviceAccessor& accessor,
                                    uint32_t dumpLength, CLog& log)
{
    // Each row reads four dwords from its offset and prints their bytes lowest first, with a dash
    // after the eighth byte. Rows are whole, so dumpLength 20 gives rows at 0 and 16, which is 32
    // bytes.
    std::ostringstream text;
    // Configuration space ends at 4 KiB whatever length is asked.
    for (uint32_t offset = 0; offset < dumpLength && offset < 0x1000; offset += 16)
    {
        text << "  \t\t  " << ToHex(offset, 2) << ": ";
        for (uint32_t word = 0; word < 4; ++word)
        {
            const uint32_t value = accessor.ReadConfig32(offset + 4 * word);
            for (uint32_t byte = 0; byte < 4; ++byte)
            {
                text << ToHex((value >> (8 * byte)) & 0xFF, 2) << " ";
            }
            if (word == 1)
            {
                text << "- ";
            }
        }
        text << "\n";
    }
    text << "\n";
    WriteToConsoleAndLog(console, text.str(), log);
}

void CPCIBusImpl::WriteToConsoleAndLog(CConsole& console, const std::string& text, CLog& log)
{
    console.Print(text);
    // The same text goes to both, and std::flush pushes it into the log at once.
    log << text << std::flush;
}
} // namespace

CRefPtr<IPCIBus> IPCIBus::Create()
{
    // Each call returns a new, independent bus, unlike the shared one from GetPCIBus.
    return CRefPtr<IPCIBus>(new CPCIBusImpl());
}

IPCIBus* GetPCIBus()
{
    static CSingletonHolder<IPCIBus> holder(ESingletonSlot::PciBus);
    return GetOrCreateSingleton(holder, [] { return new CPCIBusImpl(); });
}
