/*
 * The bridge reaches its own registers only through a window inside the BAR0 of a GPU behind it,
 * so nothing works until a search binds one. ScanForChildren collects upstream ZX22 bridges and
 * GPU candidates, then tries each search mode in context order, calling FindMCCRegOffsetAddr on
 * every candidate; a hit sets m_windowAccessor and m_windowIndex together. Every register read or
 * write goes through MapMCCRegisterOffset, which throws while unbound and, in mode 1, re-arranges
 * the windows before each access. EEPROM access clears bit 0 of the debug register under a nesting
 * depth and range-checks offsets against kROMWindowSize.
 */
#include "hw/device/DeviceBridgeZX22Impl.h"

#include "core/Log.h"
#include "core/Range.h"
#include "core/TextHelpers.h"
#include "hw/catalogue/AdapterCatalogue.h"

#include <sstream>
#include <stdexcept>

namespace
{
constexpr uint32_t kConfigRevision = 0x08;
constexpr uint8_t kRevisionWithBarQuirk = 0xA1;
constexpr uint32_t kBarTopMask = 0xFF000000;
// Bits of the placement register a move keeps: 0-9 and 11-13.
constexpr uint32_t kPlacementKeptBits = 0x3BFF;
constexpr uint32_t kWindowIndexMask = 0x3FFFF;
constexpr uint32_t kWindowShift = 14;

std::string LocationOf(IPCIDeviceAccessor& function)
{
    std::ostringstream text;
    function.PrintLocation(text, true);
    return text.str();
}

// Byte offset of a window inside BAR0: the index is masked to 18 bits and shifted left by 14, so
// window 1 starts at 0x4000 and window 3 at 0xC000.
uint32_t WindowBase(int32_t window)
{
    return (static_cast<uint32_t>(window) & kWindowIndexMask) << kWindowShift;
}
} // namespace

// The bus-number config register is read once, here, into m_busNumbers.
CDeviceBridgeZX22Impl::CDeviceBridgeZX22Impl(CRefPtr<IPCIDeviceAccessor> accessor)
    : CDeviceBridgeImpl(std::move(accessor), kDeviceKindZX22),
      m_busNumbers(Accessor().ReadConfig32(kConfigBusNumbers))
{
}

CDeviceBridgeZX22Impl::~CDeviceBridgeZX22Impl() = default;

// ---------------------------------------------------------------------------
// Register access through the bound window

IPCIDeviceAccessor& CDeviceBridgeZX22Impl::BoundWindow()
{
    // ScanForChildren sets the index and the accessor together, so both must be set before any
    // access.
    if (m_windowIndex == -1 || !m_windowAccessor)
    {
        throw std::runtime_error("The registers of ZX22 bridge " + LocationOf(Accessor()) +
                                 " are not reachable: no GPU behind it shows its register window.");
    }
    return *m_windowAccessor;
}

// The binding check runs first, so an unbound bridge throws before the search context is
// consulted. With window 1 bound, offset 0x10 maps to 0x4010.
uint32_t CDeviceBridgeZX22Impl::MapMCCRegisterOffset(uint32_t offset)
{
    BoundWindow();
    if (m_searchContext && m_searchContext->CurrentMode() == 1)
    {
        // The windows may have moved since the search: find this bridge's
        // again. Its trace lines belong to the log file only.
        CLog& log = *GetLog();
        log.SetLevel(LogTier::Scan);
        const CRefPtr<IPCIDeviceAccessor> gpu = m_windowAccessor;
        // A -1 result leaves the bridge unbound, and the next BoundWindow call throws instead of
        // using a stale window.
        m_windowIndex = ArrangeMCCWindows(gpu, log);
        BoundWindow();
    }
    return offset + WindowBase(m_windowIndex);
}

void CDeviceBridgeZX22Impl::MapRegisters()
{
    BoundWindow().MapRegisters();
}

void CDeviceBridgeZX22Impl::UnmapRegisters()
{
    // Nothing is mapped while no window is bound.
    if (m_windowIndex != -1 && m_windowAccessor)
    {
        m_windowAccessor->UnmapRegisters();
    }
}

uint8_t CDeviceBridgeZX22Impl::Read8(uint32_t offset)
{
    // MapMCCRegisterOffset throws when unbound, so m_windowAccessor is set whenever the access
    // below runs; the same holds for the other accessors.
    const uint32_t at = MapMCCRegisterOffset(offset);
    return m_windowAccessor->Read8(at);
}

void CDeviceBridgeZX22Impl::Write8(uint32_t offset, uint8_t value)
{
    const uint32_t at = MapMCCRegisterOffset(offset);
    m_windowAccessor->Write8(at, value);
}

uint32_t CDeviceBridgeZX22Impl::Read32(uint32_t offset)
{
    const uint32_t at = MapMCCRegisterOffset(offset);
    return m_windowAccessor->Read32(at);
}

void CDeviceBridgeZX22Impl::Write32(uint32_t offset, uint32_t value)
{
    const uint32_t at = MapMCCRegisterOffset(offset);
    m_windowAccessor->Write32(at, value);
}

bool CDeviceBridgeZX22Impl::IsBar0Assigned()
{
    // Reports false instead of throwing when no window is bound.
    return m_windowIndex != -1 && m_windowAccessor && m_windowAccessor->IsBar0Assigned();
}

uint8_t CDeviceBridgeZX22Impl::GetSecondaryBus()
{
    return ReadBridgeSecondaryBus(*this);
}

// ---------------------------------------------------------------------------
// EEPROM access

void CDeviceBridgeZX22Impl::EnableROMAccess()
{
    // A nested enable keeps what the outermost one saved: saving again would
    // record the switched-off debug state as the one to restore.
    if (m_enableDepth > 0)
    {
        ++m_enableDepth;
        return;
    }
    // Read32 and Write32 map through the bound window, so an enable on an unbound bridge throws
    // before the depth changes.
    const uint32_t debug = Read32(kRegisterDebug);
    m_savedDebug = debug;
    // Only bit 0 is cleared; the other debug bits are written back unchanged.
    Write32(kRegisterDebug, debug & ~1u);
    m_enableDepth = 1;
}

void CDeviceBridgeZX22Impl::RestoreROMAccess()
{
    if (m_enableDepth > 1)
    {
        --m_enableDepth;
        return;
    }
    // A depth of 0 means no enable was saved: there is nothing to write back, and only the depth
    // is reset.
    const bool saved = m_enableDepth == 1;
    m_enableDepth = 0;
    if (!saved)
    {
        return;
    }
    // Restores run from scope guards: a failure is reported, not thrown.
    try
    {
        Write32(kRegisterDebug, m_savedDebug);
    }
    catch (const std::exception& error)
    {
        CLog& log = *GetLog();
        log.SetLevel(LogTier::Console);
        log << "Could not restore the debug switch of ZX22 bridge " << LocationOf(Accessor())
            << ": " << error.what() << std::endl;
    }
}

bool CDeviceBridgeZX22Impl::IsROMAccessEnabled()
{
    // Reports enabled without reading any register.
    return true;
}

bool CDeviceBridgeZX22Impl::IsDebugPortEnabled()
{
    return (Read32(kRegisterDebug) & 1) != 0;
}

uint32_t CDeviceBridgeZX22Impl::GetROMType(bool fromStraps)
{
    if (!fromStraps)
    {
        return 0;
    }
    static constexpr uint32_t kTypeByStrap[4] = {0, 1, 2, 4};
    // Strap bits 6-7 index the table, so a field value of 3 yields 4.
    return kTypeByStrap[(Read32(kRegisterStraps) >> 6) & 3];
}

bool CDeviceBridgeZX22Impl::IsROMTypeZero(bool)
{
    return false;
}

uint32_t CDeviceBridgeZX22Impl::ReadROMControl()
{
    return Read32(kRegisterROMControl);
}

void CDeviceBridgeZX22Impl::WriteROMControl(uint32_t value)
{
    Write32(kRegisterROMControl, value);
}

void CDeviceBridgeZX22Impl::IdleROMControl()
{
    IdleDeviceROMControl(*this);
}

uint8_t CDeviceBridgeZX22Impl::ReadROMByte(int32_t offset)
{
    // Reads outside the window return 0xFF rather than throwing, unlike writes.
    if (offset < 0 || offset >= static_cast<int32_t>(kROMWindowSize))
    {
        return 0xFF;
    }
    return Read8(kROMWindow + static_cast<uint32_t>(offset));
}

namespace
{
// Outside the window a write would land on the bridge's registers.
void CheckROMRange(int32_t offset, uint32_t length)
{
    // The sign check comes before the cast, where -1 would become 0xFFFFFFFF.
    if (offset < 0 ||
        !RangeFits(static_cast<uint32_t>(offset), length, CDeviceBridgeZX22Impl::kROMWindowSize))
    {
        throw std::out_of_range("ZX22 EEPROM offset " +
                                ToHexString(static_cast<uint32_t>(offset), 8) +
                                " lies outside its 4 KiB window.");
    }
}
} // namespace

void CDeviceBridgeZX22Impl::WriteROMByte(int32_t offset, uint8_t value)
{
    CheckROMRange(offset, 1);
    Write8(kROMWindow + static_cast<uint32_t>(offset), value);
}

void CDeviceBridgeZX22Impl::WriteROMDword(int32_t offset, uint32_t value)
{
    CheckROMRange(offset, 4);
    // The base class writes the dword once the whole four-byte range has passed the check.
    CDeviceBridgeImpl::WriteROMDword(offset, value);
}

uint8_t CDeviceBridgeZX22Impl::ReadROMWindowByte(uint32_t offset)
{
    // The unsigned bound is checked before the cast, so offsets above INT32_MAX cannot turn
    // negative.
    return offset >= kROMWindowSize ? 0xFF : ReadROMByte(static_cast<int32_t>(offset));
}

// ---------------------------------------------------------------------------
// Windows in a GPU's BAR0

uint32_t CDeviceBridgeZX22Impl::ReadMCCRegister(const CRefPtr<IPCIDeviceAccessor>& gpu,
                                                int32_t window, uint32_t offset)
{
    // Reads through the given GPU rather than the bound window, so the search can look at windows
    // before any binding exists.
    return gpu->Read32(WindowBase(window) + offset);
}

void CDeviceBridgeZX22Impl::WriteMCCRegister(const CRefPtr<IPCIDeviceAccessor>& gpu, int32_t window,
                                             uint32_t offset, uint32_t value)
{
    gpu->Write32(WindowBase(window) + offset, value);
}

bool CDeviceBridgeZX22Impl::IsZX22DeviceId(uint32_t ids)
{
    // Vendor ID in the low half and device base in the high half. The mask drops the device ID's
    // lowest four bits, so every ID that differs from the base only there matches.
    const uint32_t zx22 = static_cast<uint32_t>(GetZX22DeviceIdBase()) << 16 | kKorvanVendorId;
    return (ids & 0xFFF0FFFF) == zx22;
}

bool CDeviceBridgeZX22Impl::HasZX22AtMCCWindow(const CRefPtr<IPCIDeviceAccessor>& gpu,
                                               int32_t window)
{
    return IsZX22DeviceId(ReadMCCRegister(gpu, window, kRegisterIds));
}

int32_t CDeviceBridgeZX22Impl::GetMCCWindowBusDelta(const CRefPtr<IPCIDeviceAccessor>& gpu,
                                                    int32_t window,
                                                    const CRefPtr<IPCIDeviceAccessor>& reference)
{
    // The low byte of the bus-number register seen through the window is compared with the
    // reference's bus. For example, 3 against bus 2 gives +1, and 0 means the bridge answering
    // there sits on the reference's bus.
    const uint8_t primary = static_cast<uint8_t>(ReadMCCRegister(gpu, window, kRegisterBusNumbers));
    return static_cast<int32_t>(primary) - static_cast<int32_t>(reference->GetBus());
}

bool CDeviceBridgeZX22Impl::IsMCCWindowOfBridge(const CRefPtr<IPCIDeviceAccessor>& gpu,
                                                int32_t window,
                                                const CRefPtr<IPCIDeviceAccessor>& reference)
{
    // The bus check runs first, so the ID register is read only when the buses agree.
    return GetMCCWindowBusDelta(gpu, window, reference) == 0 && HasZX22AtMCCWindow(gpu, window);
}

bool CDeviceBridgeZX22Impl::ModifyMCCRegOffsetAddr(const CRefPtr<IPCIDeviceAccessor>& gpu,
                                                   int32_t target, int32_t current, CLog& log)
{
    // Returns false with no writes when no ZX22 answers at the current window.
    if (!HasZX22AtMCCWindow(gpu, current))
    {
        return false;
    }
    const uint32_t busNumbers = ReadMCCRegister(gpu, current, kRegisterBusNumbers);
    log << "ModifyMCCRegOffsetAddr," << LocationOf(*gpu) << "," << ToHex(WindowBase(target), 8)
        << "," << ToHex(WindowBase(current), 8) << "," << ToHex(busNumbers, 8) << std::endl;
    // The top byte of the GPU's BAR0 plus the target base gives the new placement. For example,
    // top 0xE0000000 and target window 1 give 0xE0004000, ORed with the kept bits.
    const uint32_t top = gpu->ReadConfig32(kConfigBar0) & kBarTopMask;
    const uint32_t placement = ReadMCCRegister(gpu, current, kRegisterPlacement);
    // Both writes address the current window. The offset register is written while the bridge
    // still answers there; after the placement write it would not.
    WriteMCCRegister(gpu, current, kRegisterWindowOffset, WindowBase(target));
    // From this write on the bridge answers at the target window.
    WriteMCCRegister(gpu, current, kRegisterPlacement,
                     (top + WindowBase(target)) | (placement & kPlacementKeptBits));
    return true;
}

void CDeviceBridgeZX22Impl::MoveUpstreamMCCWindow(
    const CRefPtr<IPCIDeviceAccessor>& gpu, int32_t target, int32_t current,
    const std::vector<CRefPtr<IPCIDeviceAccessor>>& upstream, CLog& log)
{
    // Every upstream bridge whose bus matches the bridge at the current window triggers a move.
    // Later matches re-check the ID first, so a window already vacated is left alone.
    for (const CRefPtr<IPCIDeviceAccessor>& bridge : upstream)
    {
        if (IsMCCWindowOfBridge(gpu, current, bridge))
        {
            ModifyMCCRegOffsetAddr(gpu, target, current, log);
        }
    }
}

std::string CDeviceBridgeZX22Impl::StateLine(int32_t window, int32_t delta)
{
    // The primary bus is rebuilt as this bridge's bus plus the delta, masked to 8 bits. The line
    // reads base:bus:sign, with sign one of 0, - or +.
    const uint32_t primary = static_cast<uint32_t>(Accessor().GetBus() + delta) & 0xFF;
    const char* sign = delta == 0 ? "0" : (delta < 0 ? "-" : "+");
    return "," + ToHex(WindowBase(window), 8) + ":" + ToHex(primary, 2) + ":" + sign;
}

// Mode 0 only reads: it tries the lower window, then the upper one, and returns the first that
// holds this bridge, or -1.
int32_t CDeviceBridgeZX22Impl::ProbeMCCWindows(const CRefPtr<IPCIDeviceAccessor>& gpu, CLog& log)
{
    for (const int32_t window : {kLowerWindow, kUpperWindow})
    {
        const int32_t delta = GetMCCWindowBusDelta(gpu, window, AccessorRef());
        log << LocationOf(*gpu) << StateLine(window, delta) << std::endl;
        if (IsMCCWindowOfBridge(gpu, window, AccessorRef()))
        {
            return window;
        }
    }
    return -1;
}

// Mode 1 may rewrite other bridges' windows so that this bridge gets one. A negative upper delta
// means an upstream bridge holds the upper window; it is moved to the lower one, and if the upper
// window still does not hold this bridge, an upstream bridge at the lower window is moved to the
// upper one.
int32_t CDeviceBridgeZX22Impl::ArrangeMCCWindows(const CRefPtr<IPCIDeviceAccessor>& gpu, CLog& log)
{
    int32_t lower = GetMCCWindowBusDelta(gpu, kLowerWindow, AccessorRef());
    int32_t upper = GetMCCWindowBusDelta(gpu, kUpperWindow, AccessorRef());
    log << LocationOf(*gpu) << StateLine(kLowerWindow, lower) << StateLine(kUpperWindow, upper)
        << std::endl;
    if (lower != 0 && upper != 0)
    {
        // Both windows show other bridges: move an upstream one that sits
        // where this bridge should answer.
        if (upper < 0)
        {
            MoveUpstreamMCCWindow(gpu, kLowerWindow, kUpperWindow, m_upstreamBridges, log);
        }
        upper = GetMCCWindowBusDelta(gpu, kUpperWindow, AccessorRef());
        if (upper != 0)
        {
            MoveUpstreamMCCWindow(gpu, kUpperWindow, kLowerWindow, m_upstreamBridges, log);
        }
        lower = GetMCCWindowBusDelta(gpu, kLowerWindow, AccessorRef());
        log << LocationOf(*gpu) << StateLine(kLowerWindow, lower) << StateLine(kUpperWindow, upper)
            << std::endl;
    }
    // When both windows qualify, the upper one wins because it is checked last.
    int32_t result = -1;
    if (lower == 0 && HasZX22AtMCCWindow(gpu, kLowerWindow))
    {
        result = kLowerWindow;
    }
    if (upper == 0 && HasZX22AtMCCWindow(gpu, kUpperWindow))
    {
        result = kUpperWindow;
    }
    return result;
}

int32_t CDeviceBridgeZX22Impl::FindMCCRegOffsetAddr(const CRefPtr<IPCIDeviceAccessor>& gpu,
                                                    int32_t mode, CLog& log)
{
    // The revision is the low byte of config register 0x08.
    const uint8_t revision = static_cast<uint8_t>(Accessor().ReadConfig32(kConfigRevision));
    log.SetLevel(LogTier::Scan);
    log << "FindMCCRegOffsetAddr(ZX22),REV:" << ToHex(revision, 2) << ",AT:" << mode << std::endl;
    if (revision == kRevisionWithBarQuirk)
    {
        // This revision needs the GPU's BAR0 rewritten with its low 24 bits
        // clear before the window shows.
        const uint32_t top = gpu->ReadConfig32(kConfigBar0) & kBarTopMask;
        // Writes all ones, reads BAR0 back and discards the value, then writes back only the saved
        // top byte, leaving the low 24 bits clear.
        gpu->WriteConfig32(kConfigBar0, 0xFFFFFFFF);
        static_cast<void>(gpu->ReadConfig32(kConfigBar0));
        gpu->WriteConfig32(kConfigBar0, top);
    }
    // The GPU's registers are mapped for the window reads. The guard below unmaps them on every
    // return and on a throw, and it swallows its own error, since a throw during unwinding would
    // end the program.
    gpu->MapRegisters();
    struct UnmapOnExit
    {
        IPCIDeviceAccessor& gpu;
        ~UnmapOnExit()
        {
            try
            {
                gpu.UnmapRegisters();
            }
            catch (const std::exception&)
            {
                // An unmapping failure never hides the search's own error.
            }
        }
    } unmap{*gpu};
    switch (mode)
    {
    case 0:
        return ProbeMCCWindows(gpu, log);
    case 1:
        return ArrangeMCCWindows(gpu, log);
    // Unknown modes return -1, still after mapping and unmapping the GPU.
    default:
        return -1;
    }
}

// ---------------------------------------------------------------------------
// The search after the bus scan

void CDeviceBridgeZX22Impl::ScanForChildren(
    const std::vector<CRefPtr<IPCIDeviceAccessor>>& candidates, CLog& log)
{
    // A fresh context starts the mode search from its initial position.
    ScanForChildren(candidates, log, CRefPtr<CZX22SearchContext>(new CZX22SearchContext));
}

void CDeviceBridgeZX22Impl::CollectUpstreamAndCandidates(
    const std::vector<CRefPtr<IPCIDeviceAccessor>>& functions,
    std::vector<CRefPtr<IPCIDeviceAccessor>>& gpus, CLog& log)
{
    // A ZX22 function is upstream when its secondary..subordinate range covers this bridge's
    // primary bus with secondary below it. For example, secondary 1 and subordinate 5 cover
    // primary 2.
    const uint8_t primary = PrimaryBus();
    for (const CRefPtr<IPCIDeviceAccessor>& function : functions)
    {
        if (IsZX22DeviceId(function->ReadConfig32(0)))
        {
            const uint32_t buses = function->ReadConfig32(kConfigBusNumbers);
            const uint8_t secondary = static_cast<uint8_t>(buses >> 8);
            const uint8_t subordinate = static_cast<uint8_t>(buses >> 16);
            if (secondary < primary && primary <= subordinate)
            {
                log << "USB," << LocationOf(*function) << std::endl;
                m_upstreamBridges.push_back(function);
            }
            // ZX22 functions never become GPU candidates, upstream or not.
            continue;
        }
        const uint8_t bus = function->GetBus();
        // Candidates sit on buses above this bridge's secondary bus, up to its subordinate bus,
        // and need an assigned BAR0. For example, secondary 3 and subordinate 6 admit buses 4-6.
        if (SecondaryBus() < bus && bus <= SubordinateBus() && function->IsBar0Assigned())
        {
            log << "DSG," << LocationOf(*function) << std::endl;
            gpus.push_back(function);
        }
    }
}

void CDeviceBridgeZX22Impl::ScanForChildren(
    const std::vector<CRefPtr<IPCIDeviceAccessor>>& candidates, CLog& log,
    CRefPtr<CZX22SearchContext> context)
{
    if (!context)
    {
        context = CRefPtr<CZX22SearchContext>(new CZX22SearchContext);
    }
    // Kept so MapMCCRegisterOffset can see the mode that bound the window.
    m_searchContext = context;
    log.SetLevel(LogTier::Scan);
    log << "ScanForChildren(ZX22)," << LocationOf(Accessor()) << ",PRI:" << ToHex(PrimaryBus(), 2)
        << ",SEC:" << ToHex(SecondaryBus(), 2) << ",SUB:" << ToHex(SubordinateBus(), 2)
        << std::endl;
    std::vector<CRefPtr<IPCIDeviceAccessor>> gpus;
    CollectUpstreamAndCandidates(candidates, gpus, log);

    // Modes are tried from the context's saved position, and the first mode that binds any
    // candidate ends the search.
    for (size_t position = context->Position(); position < CZX22SearchContext::kModes.size();
         ++position)
    {
        const int32_t mode = CZX22SearchContext::kModes[position];
        bool bound = false;
        // Every candidate is tried; the last to answer, the first in list
        // order, is kept.
        for (auto gpu = gpus.rbegin(); gpu != gpus.rend(); ++gpu)
        {
            const int32_t window = FindMCCRegOffsetAddr(*gpu, mode, log);
            if (window != -1)
            {
                m_windowAccessor = *gpu;
                m_windowIndex = window;
                // Records the mode that bound, so a later search with this context resumes from
                // it.
                context->AdvanceTo(position);
                bound = true;
            }
        }
        // When no mode binds, the bridge stays unbound and every register access throws.
        if (bound)
        {
            return;
        }
    }
}
