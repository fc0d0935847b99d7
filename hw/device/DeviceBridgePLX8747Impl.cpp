/*
 * Drives a PCIe switch's EEPROM controller and, when BAR0 is unassigned, lends BAR0 the top of the
 * switch's own memory window. EEPROM reads and writes go dword by dword through a control register
 * and a data register, reached either through mapped BAR0 memory or through extended configuration
 * space, as m_controllerInConfig selects. IsBar0Assigned sets m_borrowable: it scans every
 * function on the buses behind the switch for a BAR or window in that range, then tests whether
 * BAR0 keeps a written address. MapRegisters uses that result to assign BAR0, shrink the memory
 * window and map the range, and UnmapRegisters or the destructor runs GiveBack to undo those
 * steps. The debug-control bit 26 is cleared while probing or borrowing and restored from
 * m_savedBit26 afterwards.
 */
#include "hw/device/DeviceBridgePLX8747Impl.h"

#include "core/Log.h"
#include "core/TextHelpers.h"
#include "core/platform/PlatformServices.h"
#include "hw/IAcpiTableAccessor.h"
#include "hw/IRomviseDriver.h"
#include "hw/catalogue/AdapterCatalogue.h"
#include "hw/device/DeviceBridgeImpl.h"

#include <exception>
#include <sstream>
#include <stdexcept>

namespace
{
// Standard PCI configuration offsets: vendor/device IDs, the dword holding the header-type byte,
// the type-1 memory base/limit, the prefetchable base/limit, and its upper 32-bit halves.
constexpr uint32_t kConfigIds = 0x00;
constexpr uint32_t kConfigHeaderType = 0x0C;
constexpr uint32_t kConfigMemoryWindow = 0x20;
constexpr uint32_t kConfigPrefetchableWindow = 0x24;
constexpr uint32_t kConfigPrefetchableBaseUpper = 0x28;
constexpr uint32_t kConfigPrefetchableLimitUpper = 0x2C;
constexpr uint32_t kDebugControlBit26 = 1u << 26;
constexpr uint32_t kPortControlBit16 = 1u << 16;
// Address bits 20-31, i.e. 1 MiB granularity.
constexpr uint32_t kWindowAddressMask = 0xFFF00000;

// One line at the detail level in the process log; named apart from core's
// LogLine, which writes to a log it is handed.
void LogDetailLine(const std::string& text)
{
    std::ostringstream message;
    message << text;
    LogMessage(message, LogTier::Detail, true);
}

// A base/limit dword (base bits 4-15, limit bits 20-31, each address bits
// 20-31): whether its window holds the 1 MiB at `top`. Both are 1 MiB granular.
bool WindowHolds(uint32_t window, uint32_t top)
{
    // The base field in bits 4-15 holds address bits 20-31, so shifting by 16 lines it up with the
    // limit: window 0x1FF01000 gives base 0x10000000 and limit 0x1FF00000.
    const uint32_t base = (window & 0xFFF0) << 16;
    const uint32_t limit = window & kWindowAddressMask;
    // A base above the limit is a closed window and holds nothing.
    return base <= limit && base <= top && top <= limit;
}

// Whether a BAR of `size` bytes at `address` reaches into the 1 MiB at top.
// A BAR whose size the system does not tell may run anywhere up the window:
// it counts as reaching in when it starts at or below the range's end.
bool BarReachesBorrowRange(uint64_t address, uint64_t size, uint32_t top)
{
    // The end is computed in 64 bits, so top 0xFFF00000 gives 0x100000000 rather than wrapping to
    // 0.
    const uint64_t end = static_cast<uint64_t>(top) + 0x100000;
    if (size == 0)
    {
        return address < end;
    }
    // An overlap test: address 0xE0000000 with size 0x20000000 against top 0xFFF00000 starts below
    // the end and ends past top, so it counts.
    return address < end && address + size > top;
}

// Whether one function's memory BARs or bridge windows use the 1 MiB at top.
// BARs are not probed (writing one would disturb a live device): their sizes
// come from the system through the accessor, and a BAR is in use when any
// part of its range lies in the top mebibyte. Bridges are judged also by
// their forwarding windows, which hold everything behind them.
bool FunctionUses(IPCIDeviceAccessor& function, uint32_t top, bool isBridge)
{
    // A bridge (type 1) header's BAR list ends at 0x18 and a normal header's at 0x28.
    const uint32_t barEnd = isBridge ? 0x18 : 0x28;
    for (uint32_t offset = kConfigBar0; offset < barEnd; offset += 4)
    {
        const uint32_t bar = function.ReadConfig32(offset);
        if ((bar & 1) != 0)
        {
            continue; // I/O
        }
        // The index is taken before a 64-bit BAR's upper dword is skipped, so GetBarSize is asked
        // about the lower slot.
        const uint32_t index = (offset - kConfigBar0) / 4;
        uint64_t address = bar & ~0xFu;
        // Type bits equal to 2 mark a 64-bit BAR: its upper half is read from the next slot, and
        // that slot is skipped; the bound keeps the read inside the BAR list.
        if (((bar >> 1) & 3) == 2 && offset + 4 < barEnd)
        {
            offset += 4;
            address |= static_cast<uint64_t>(function.ReadConfig32(offset)) << 32;
        }
        if (address == 0)
        {
            continue; // not assigned
        }
        // A size of 0 from GetBarSize is treated as unknown by BarReachesBorrowRange.
        if (BarReachesBorrowRange(address, function.GetBarSize(index), top))
        {
            return true;
        }
    }
    if (!isBridge)
    {
        return false;
    }
    if (WindowHolds(function.ReadConfig32(kConfigMemoryWindow), top))
    {
        return true;
    }
    const uint32_t prefetchable = function.ReadConfig32(kConfigPrefetchableWindow);
    // A low nibble of 1 marks a 64-bit prefetchable window with upper halves at 0x28 and 0x2C.
    const bool wide = (prefetchable & 0xF) == 1;
    const uint32_t baseUpper = wide ? function.ReadConfig32(kConfigPrefetchableBaseUpper) : 0;
    const uint32_t limitUpper = wide ? function.ReadConfig32(kConfigPrefetchableLimitUpper) : 0;
    // A nonzero upper base starts the window above 4 GiB, where it cannot hold a 32-bit top.
    if (baseUpper != 0)
    {
        return false; // above 4 GiB
    }
    // A limit above 4 GiB holds every address from the base up.
    const uint32_t clipped = limitUpper != 0 ? (prefetchable | kWindowAddressMask) : prefetchable;
    return WindowHolds(clipped, top);
}
} // namespace

CDeviceBridgePLX8747Impl::CDeviceBridgePLX8747Impl(CRefPtr<IPCIDeviceAccessor> accessor)
    : CDeviceBaseImpl(std::move(accessor), kDeviceKindPLX8747),
      m_memoryWindow(Accessor().ReadConfig32(kConfigMemoryWindow))
{
}

CDeviceBridgePLX8747Impl::~CDeviceBridgePLX8747Impl()
{
    // UnmapRegisters gives back a borrowed BAR0; its errors are logged here because an exception
    // escaping a destructor would terminate the program.
    try
    {
        UnmapRegisters();
    }
    catch (const std::exception& error)
    {
        LogDetailLine("Could not give back the PLX switch's borrowed BAR0: " +
                      std::string(error.what()));
    }
}

std::string CDeviceBridgePLX8747Impl::Location()
{
    std::ostringstream text;
    // The short form of the location is used in error messages.
    Accessor().PrintLocation(text, true);
    return text.str();
}

// ---------------------------------------------------------------------------
// Fixed answers: the EEPROM needs no preparation

void CDeviceBridgePLX8747Impl::EnableROMAccess() {}

void CDeviceBridgePLX8747Impl::RestoreROMAccess() {}

void CDeviceBridgePLX8747Impl::IdleROMControl() {}

bool CDeviceBridgePLX8747Impl::IsROMAccessEnabled()
{
    return true;
}

bool CDeviceBridgePLX8747Impl::IsDebugPortEnabled()
{
    return false;
}

uint32_t CDeviceBridgePLX8747Impl::GetROMType(bool)
{
    // The same type is reported whatever the argument.
    return 3;
}

bool CDeviceBridgePLX8747Impl::IsROMTypeZero(bool)
{
    return false;
}

uint8_t CDeviceBridgePLX8747Impl::GetSecondaryBus()
{
    // The secondary bus comes from the bridge's own configuration space, through the shared bridge
    // helper.
    return ReadBridgeSecondaryBus(*this);
}

// ---------------------------------------------------------------------------
// The EEPROM controller

uint32_t CDeviceBridgePLX8747Impl::ReadControllerRegister(uint32_t offset)
{
    // The register goes through extended configuration space once borrowing has moved the
    // controller there, and through mapped BAR0 otherwise.
    return m_controllerInConfig ? Accessor().ReadExtConfig32(offset) : Accessor().Read32(offset);
}

void CDeviceBridgePLX8747Impl::WriteControllerRegister(uint32_t offset, uint32_t value)
{
    if (m_controllerInConfig)
    {
        Accessor().WriteExtConfig32(offset, value);
    }
    else
    {
        Accessor().Write32(offset, value);
    }
}

uint32_t CDeviceBridgePLX8747Impl::ReadROMControl()
{
    return ReadControllerRegister(kRegisterEEPROMControl);
}

void CDeviceBridgePLX8747Impl::WriteROMControl(uint32_t value)
{
    WriteControllerRegister(kRegisterEEPROMControl, value);
}

uint32_t CDeviceBridgePLX8747Impl::CommandWord(uint32_t command, uint32_t index)
{
    uint32_t control = ReadROMControl();
    // Clears the address, command and bit-13 fields, then sets the index's low bits, the command
    // and the start bit; bit 13 of the index travels in its own control bit, so an index such as
    // 0x2000 also sets kControlAddressBit13.
    control &= ~(kControlAddressMask | kControlCommandMask | kControlAddressBit13);
    control |= (index & kControlAddressMask) | command << kControlCommandShift | kControlStart;
    if ((index >> 13) & 1)
    {
        control |= kControlAddressBit13;
    }
    return control;
}

void CDeviceBridgePLX8747Impl::WaitWhileBusy()
{
    uint32_t control = 0;
    // A cleared start bit means the controller has finished; the loop polls up to kBusyPollLimit
    // times, waiting kBusyPollIntervalMicroseconds between polls.
    for (uint32_t poll = 0; poll < kBusyPollLimit; ++poll)
    {
        control = ReadROMControl();
        if ((control & kControlStart) == 0)
        {
            return;
        }
        GetClock().WaitMicroseconds(kBusyPollIntervalMicroseconds);
    }
    // The last control value read goes into the message.
    throw std::runtime_error("The EEPROM controller of PLX switch " + Location() +
                             " is still busy after 50 ms (control " + ToHexString(control, 8) +
                             ").");
}

namespace
{
void CheckDwordIndex(uint32_t index)
{
    if (index > CDeviceBridgePLX8747Impl::kMaxDwordIndex)
    {
        throw std::out_of_range("PLX EEPROM dword " + ToHexString(index, 8) +
                                " is beyond the controller's reach.");
    }
}

uint32_t DwordIndexOf(int32_t offset)
{
    if (offset < 0)
    {
        throw std::out_of_range("PLX EEPROM offset " +
                                ToHexString(static_cast<uint32_t>(offset), 8) + " is negative.");
    }
    // Byte offset to dword index: offset 0x107 gives index 0x41.
    return static_cast<uint32_t>(offset) >> 2;
}

unsigned LaneShift(int32_t offset)
{
    // The byte lane inside the dword: offset 0x107 gives shift 24.
    return 8 * (static_cast<uint32_t>(offset) & 3);
}
} // namespace

uint32_t CDeviceBridgePLX8747Impl::ReadEEPROMDword(uint32_t index)
{
    CheckDwordIndex(index);
    // The command is issued, completion is awaited, and only then is the data register valid.
    WriteROMControl(CommandWord(kCommandRead, index));
    WaitWhileBusy();
    return ReadControllerRegister(kRegisterEEPROMData);
}

void CDeviceBridgePLX8747Impl::WriteEEPROMDword(uint32_t index, uint32_t value)
{
    CheckDwordIndex(index);
    // The data must be in place before the write command; the write-enable command is issued and
    // completed first.
    WriteControllerRegister(kRegisterEEPROMData, value);
    WriteROMControl(kWriteEnableWord);
    WaitWhileBusy();
    WriteROMControl(CommandWord(kCommandWrite, index));
    WaitWhileBusy();
}

uint32_t CDeviceBridgePLX8747Impl::ReadROMDword(int32_t offset)
{
    return ReadEEPROMDword(DwordIndexOf(offset));
}

void CDeviceBridgePLX8747Impl::WriteROMDword(int32_t offset, uint32_t value)
{
    WriteEEPROMDword(DwordIndexOf(offset), value);
}

uint8_t CDeviceBridgePLX8747Impl::ReadROMByte(int32_t offset)
{
    // The whole dword is read and the lane shifted down: offset 6 reads index 1 and takes bits
    // 16-23.
    return static_cast<uint8_t>(ReadEEPROMDword(DwordIndexOf(offset)) >> LaneShift(offset));
}

void CDeviceBridgePLX8747Impl::WriteROMByte(int32_t offset, uint8_t value)
{
    const uint32_t index = DwordIndexOf(offset);
    const uint32_t shift = LaneShift(offset);
    const uint32_t dword = ReadEEPROMDword(index);
    // A read-modify-write of the whole dword: 0x44332211 with value 0xAA at offset 1 becomes
    // 0x4433AA11.
    WriteEEPROMDword(index, (dword & ~(0xFFu << shift)) | static_cast<uint32_t>(value) << shift);
}

uint8_t CDeviceBridgePLX8747Impl::ReadROMWindowByte(uint32_t offset)
{
    return ReadROMByte(static_cast<int32_t>(offset));
}

// ---------------------------------------------------------------------------
// BAR0: test, borrow and give back

void CDeviceBridgePLX8747Impl::ClearDebugControl()
{
    const uint32_t value = Accessor().ReadExtConfig32(kExtConfigDebugControl);
    // The bit's state is saved before it is cleared, so RestoreDebugControl can put it back.
    m_savedBit26 = (value & kDebugControlBit26) != 0;
    Accessor().WriteExtConfig32(kExtConfigDebugControl, value & ~kDebugControlBit26);
}

void CDeviceBridgePLX8747Impl::RestoreDebugControl()
{
    const uint32_t value = Accessor().ReadExtConfig32(kExtConfigDebugControl);
    // Only bit 26 is set back to its saved state; the other bits keep their current values.
    Accessor().WriteExtConfig32(kExtConfigDebugControl, m_savedBit26
                                                            ? (value | kDebugControlBit26)
                                                            : (value & ~kDebugControlBit26));
}

bool CDeviceBridgePLX8747Impl::IsBorrowRangeInUse(uint32_t top)
{
    const uint32_t buses = Accessor().ReadConfig32(kConfigBusNumbers);
    // Bits 8-15 of the bus-number register hold the secondary bus and bits 16-23 the subordinate
    // bus.
    const uint32_t secondary = (buses >> 8) & 0xFF;
    const uint32_t subordinate = (buses >> 16) & 0xFF;
    const CRefPtr<IRomviseDriver> driver(GetRomviseDriver());
    // A secondary bus of 0 scans nothing.
    for (uint32_t bus = secondary; bus != 0 && bus <= subordinate; ++bus)
    {
        for (uint8_t device = 0; device < 32; ++device)
        {
            for (uint8_t function = 0; function < 8; ++function)
            {
                CRefPtr<IPCIDeviceAccessor> pci =
                    CreatePCIDeviceAccessor(driver, Accessor().GetSegment(),
                                            static_cast<uint8_t>(bus), device, function, -1, 0, 0);
                // A vendor ID of 0xFFFF means no function there; an absent function 0 means an
                // empty slot, so the rest of its functions are skipped.
                if ((pci->ReadConfig32(kConfigIds) & 0xFFFF) == 0xFFFF)
                {
                    if (function == 0)
                    {
                        break;
                    }
                    continue;
                }
                // The header-type byte is bits 16-23 of the dword at 0x0C: its low 7 bits equal to
                // 1 mark a bridge, and bit 7 marks a multi-function device.
                const uint32_t headerType = (pci->ReadConfig32(kConfigHeaderType) >> 16) & 0xFF;
                if (FunctionUses(*pci, top, (headerType & 0x7F) == 1))
                {
                    return true;
                }
                // A device without the multi-function bit is scanned only at function 0.
                if (function == 0 && (headerType & 0x80) == 0)
                {
                    break;
                }
            }
        }
    }
    return false;
}

bool CDeviceBridgePLX8747Impl::IsBar0Assigned()
{
    // An assigned BAR0 returns true without any probing, and m_borrowable is left as it was.
    if (Accessor().IsBar0Assigned())
    {
        return true;
    }
    // The test needs extended configuration space: an MCFG table with an
    // entry to reach it through.
    IAcpiTableAccessor* acpi = GetAcpiTableAccessor();
    // Without an MCFG entry, extended configuration space cannot be reached, and BAR0 is reported
    // unassigned.
    if (!acpi->IsMcfgPresent() || !acpi->GetMcfgEntry(0, nullptr, nullptr, nullptr, nullptr))
    {
        return false;
    }
    ClearDebugControl();
    // The guard restores the debug bit on every return path; its errors are logged rather than
    // thrown because it runs in a destructor.
    struct RestoreOnExit
    {
        CDeviceBridgePLX8747Impl& device;
        ~RestoreOnExit()
        {
            try
            {
                device.RestoreDebugControl();
            }
            catch (const std::exception& error)
            {
                LogDetailLine("Could not restore the PLX switch's register 0xF60: " +
                              std::string(error.what()));
            }
        }
    } restore{*this};

    const uint32_t window = Accessor().ReadConfig32(kConfigMemoryWindow) & ~0xFu;
    // Base and limit in MiB units: window 0x1FF01000 gives base 0x100 and limit 0x1FF.
    const uint32_t base = (window >> 4) & 0xFFF;
    const uint32_t limit = window >> 20;
    if (limit < base || limit <= 1)
    {
        m_borrowable = false;
        return false; // the switch forwards no usable memory
    }
    // top is the window's highest MiB, the range that would be lent to BAR0.
    const uint32_t top = window & kWindowAddressMask;
    if (IsBorrowRangeInUse(top))
    {
        LogDetailLine("BAR0 is disabled and cannot be borrowed: a device behind the switch uses " +
                      ToHexString(top, 8) + ".");
        m_borrowable = false;
        return false;
    }
    // The original value is kept so a rejected candidate can be undone.
    const uint32_t original = Accessor().ReadConfig32(kConfigBar0);
    const uint32_t candidate = top - kBorrowSize;
    Accessor().WriteConfig32(kConfigBar0, candidate);
    // The candidate reading back unchanged shows BAR0 can be programmed; it is then cleared back
    // to 0.
    if (Accessor().ReadConfig32(kConfigBar0) == candidate)
    {
        LogDetailLine("BAR0 is disabled and configurable.");
        m_borrowable = true;
        Accessor().WriteConfig32(kConfigBar0, 0);
    }
    else
    {
        LogDetailLine("BAR0 is disabled and un-configurable.");
        m_borrowable = false;
        // Whatever part of the candidate stuck is not an address to keep.
        Accessor().WriteConfig32(kConfigBar0, original);
    }
    return m_borrowable;
}

void CDeviceBridgePLX8747Impl::MapRegisters()
{
    // An assigned or non-borrowable BAR0 falls back to the accessor's own mapping; IsBar0Assigned
    // is run afresh on every call.
    if (!IsBar0Assigned() || !m_borrowable)
    {
        Accessor().MapRegisters();
        return;
    }
    if (m_borrowed)
    {
        return;
    }
    LogDetailLine("BAR0 is not configured and borrowable, borrowing the resource for BAR0.");
    // The flag is set before the steps so a partly done borrowing is recorded until GiveBack
    // clears it.
    m_borrowed = true;
    try
    {
        ClearDebugControl();
        AssignBar0Window();
        // The revision's low byte decides whether the controller moves to configuration space
        // after mapping.
        m_revision = static_cast<uint8_t>(Accessor().ReadExtConfig32(kExtConfigRevision));
        Accessor().MapPhysicalRange(m_borrowedBar0, kBorrowSize);
        if (m_revision >= kConfigSpaceControllerRevision)
        {
            m_controllerInConfig = true;
            // Bit 16 is set through the newly mapped BAR0 window.
            Accessor().Write32(kRegisterPortControl,
                               Accessor().Read32(kRegisterPortControl) | kPortControlBit16);
        }
    }
    catch (...)
    {
        // A half-done borrowing is given back before the error goes on.
        try
        {
            GiveBack();
        }
        catch (const std::exception& error)
        {
            LogDetailLine("Could not give back the PLX switch's borrowed BAR0: " +
                          std::string(error.what()));
        }
        // The original error goes on after the cleanup.
        throw;
    }
    LogDetailLine("Assigned " + ToHexString(m_borrowedBar0, 8) + " with size " +
                  ToHexString(kBorrowSize, 8) + " to BAR0.");
}

void CDeviceBridgePLX8747Impl::UnmapRegisters()
{
    // GiveBack unmaps the borrowed range itself, so the plain path below is skipped.
    if (m_borrowed)
    {
        GiveBack();
        return;
    }
    // Later controller access goes back through Read32 and Write32.
    m_controllerInConfig = false;
    Accessor().UnmapRegisters();
}

void CDeviceBridgePLX8747Impl::GiveBack()
{
    m_borrowed = false;
    m_borrowable = false;
    // Every step runs even when one fails, so the switch gets back all it
    // can; the first failure is passed on.
    std::exception_ptr failure;
    // Runs one action and records only the first exception, so every later step still runs.
    const auto step = [&failure](auto&& action)
    {
        try
        {
            action();
        }
        catch (...)
        {
            if (!failure)
            {
                failure = std::current_exception();
            }
        }
    };
    // Bit 16 is cleared through BAR0 while it is still mapped; it must happen before
    // UnmapRegisters.
    if (m_controllerInConfig)
    {
        step(
            [&]
            {
                Accessor().Write32(kRegisterPortControl,
                                   Accessor().Read32(kRegisterPortControl) & ~kPortControlBit16);
            });
    }
    // The controller is back in the BAR0 window from here on.
    m_controllerInConfig = false;
    step([&] { Accessor().UnmapRegisters(); });
    // BAR0 and the window are restored before the debug bit.
    step([&] { ReleaseBar0Window(); });
    step([&] { RestoreDebugControl(); });
    if (failure)
    {
        std::rethrow_exception(failure);
    }
}

void CDeviceBridgePLX8747Impl::AssignBar0Window()
{
    const uint32_t window = Accessor().ReadConfig32(kConfigMemoryWindow);
    // The whole window dword is saved, so the release can write it back exactly.
    m_memoryWindow = window;
    m_borrowedBar0 = window & kWindowAddressMask;
    Accessor().WriteConfig32(kConfigBar0, m_borrowedBar0);
    // The limit drops by kBorrowSize below top while the low 16 bits (the base field and type
    // bits) stay, so the switch no longer forwards the range BAR0 now claims.
    Accessor().WriteConfig32(kConfigMemoryWindow,
                             ((window & kWindowAddressMask) - kBorrowSize) | (window & 0xFFFF));
}

void CDeviceBridgePLX8747Impl::ReleaseBar0Window()
{
    // BAR0 goes back to 0 and the saved window is written back whole.
    Accessor().WriteConfig32(kConfigBar0, 0);
    Accessor().WriteConfig32(kConfigMemoryWindow, m_memoryWindow);
}
