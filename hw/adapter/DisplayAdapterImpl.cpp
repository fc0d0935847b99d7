/*
 * Implements a display adapter over a device that is built from the catalogue entry's device kind.
 * It adds catalogue lookups, register and ROM access, hierarchy naming, a speedometer reading and
 * a device-ID switch check. Most methods forward to the device. The adapter itself keeps the
 * register device ID read by MapRegisters, a flag for a GPU whose BAR0 the system left unplaced,
 * and the nesting depth and saved value of the ROM-access mask register. The speedometer path
 * records each register it changes in a restore object, which writes them back in reverse order on
 * every exit, including a throw.
 */
#include "core/TextHelpers.h"
#include "hw/adapter/IDisplayAdapter.h"

#include <algorithm>
#include <iomanip>
#include <limits>
#include <stdexcept>

namespace
{
constexpr uint32_t kRegisterDeviceIdRegister = 0x1800;
constexpr uint32_t kStrapRegister0 = 0x101000;
constexpr uint32_t kStrapRegister1 = 0x10100C;
constexpr uint32_t kRomAccessMaskRegister = 0xC040;
constexpr uint32_t kRomAccessMaskBits = 0x30000000; // bits 28 and 29
constexpr uint32_t kPromWindow = 0x300000;
constexpr uint32_t kPrimaryDeviceIdRegister = 0x214D8;
constexpr uint32_t kSecondaryDeviceIdRegister = 0x2156C;

constexpr uint32_t kSpeedometerControlBase = 0x100A40;
constexpr uint32_t kSpeedometerSelect = 0x1228;
constexpr uint32_t kSpeedometerReading = 0x121C;
constexpr int kSpeedometerReadLimit = 256;

// Restores registers to the values they held when it was made, on every way
// out, so a failed reading leaves the GPU as it found it.
class CRegisterRestore
{
public:
    explicit CRegisterRestore(IDevice& device) : m_device(device) {}
    ~CRegisterRestore()
    {
        // Walks the saved list backwards, so a register saved twice ends with its first-saved
        // value. Exceptions are swallowed so that one failed write neither stops the rest nor
        // escapes the destructor.
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it)
        {
            try
            {
                m_device.Write32(it->first, it->second);
            }
            catch (...)
            {
            }
        }
    }
    CRegisterRestore(const CRegisterRestore&) = delete;
    CRegisterRestore& operator=(const CRegisterRestore&) = delete;

    // Records the current value before the caller changes it, and returns it so the caller can
    // build the new value from it.
    uint32_t Save(uint32_t offset)
    {
        const uint32_t value = m_device.Read32(offset);
        m_saved.emplace_back(offset, value);
        return value;
    }

private:
    IDevice& m_device;
    std::vector<std::pair<uint32_t, uint32_t>> m_saved;
};

class CDisplayAdapterImpl : public CReferenceCountImpl, public IDisplayAdapter
{
public:
    ROMVISE_REFCOUNT_FORWARD

    CDisplayAdapterImpl(const CDisplayAdapterType& type, uint16_t subsystemVendorId,
                        uint16_t subsystemDeviceId, CRefPtr<IPCIDeviceAccessor> accessor)
        : m_subsystemDeviceId(subsystemDeviceId), m_subsystemVendorId(subsystemVendorId),
          m_type(type),
          // Only a GPU maps its own BAR0; a bridge reaches its registers
          // through windows of its own kind.
          m_bar0Unplaced(!TraitsOfDeviceKind(type.deviceKind).bridge &&
                         accessor->IsBar0Assigned() && !IsBar0Placed(*accessor))
    {
        // The accessor is moved only here, after the initializer list has used it for the BAR0
        // check, so that check must stay in the list or otherwise come before this line.
        m_device = IDevice::Create(std::move(accessor), static_cast<int32_t>(m_type.deviceKind));
        if (!TraitsOfDeviceKind(m_type.deviceKind).bridge)
        {
            // Only non-bridge kinds get an MCU accessor; for bridges m_gmac stays empty and
            // GetGmacName returns an empty string.
            m_gmac = CreateGmacAccessor(m_device.get(), CRefPtr<IReferenceCount>(m_device),
                                        m_type.vendorId, m_type.deviceId, kGmacI2CPort,
                                        kGmacSlaveAddress);
        }
    }

    ~CDisplayAdapterImpl() override
    {
        m_gmac = nullptr;
        m_device = nullptr;
    }

    // IAdapterContext.
    uint32_t GetDeviceKind() override { return m_type.deviceKind; }
    uint8_t GetBusNumber() override { return m_device->GetBus(); }
    uint8_t GetDeviceNumber() override { return m_device->GetDeviceNumber(); }
    bool IsDisplayAttached() override
    {
        // Maps first, which also reads the register device ID, before asking the device about I2C
        // activity.
        MapRegisters();
        return m_device->IsI2CActive();
    }

    void PrintDescriptionLine(std::ostream& out, bool detailed) override
    {
        PrintDescription(out, false, detailed);
        out << '\n';
        out.flush();
    }

    void PrintDescription(std::ostream& out, bool shortLocation, bool detailed) override
    {
        out << std::left << std::setw(20) << m_type.name << std::setw(0) << ' ';
        if (detailed)
        {
            out << "(" << ToHex(m_type.vendorId, 4) << "," << ToHex(m_type.deviceId, 4) << ","
                << ToHex(m_subsystemVendorId, 4) << "," << ToHex(m_subsystemDeviceId, 4)
                << ") H:" << GetParentBusText() << ":" << std::setw(4) << GetHierarchyShortName()
                << std::setw(0) << ' ';
        }
        else
        {
            out << "Device Path: ";
        }
        m_device->PrintLocation(out, shortLocation);
    }

    std::string GetName() override { return m_type.name; }
    uint16_t GetRegisterDeviceID() override { return m_registerDeviceId; }
    uint16_t GetDeviceID() override { return m_type.deviceId; }
    uint16_t GetVendorID() override { return m_type.vendorId; }
    uint16_t GetSubsystemDeviceID() override { return m_subsystemDeviceId; }
    uint16_t GetSubsystemVendorID() override { return m_subsystemVendorId; }

    uint32_t ReadStraps(uint32_t index) override
    {
        // Only indexes 0 and 1 exist, and only for entries whose straps are kept in the EEPROM;
        // any other case gives 0 without touching hardware.
        if (!HasEEPROMStraps() || index > 1)
        {
            return 0;
        }
        // Uses the device's own MapRegisters, so unlike the adapter's MapRegisters it does not
        // refresh the register device ID.
        m_device->MapRegisters();
        return m_device->Read32(index == 0 ? kStrapRegister0 : kStrapRegister1);
    }

    bool HasEEPROMStraps() override { return m_type.HasEEPROMStraps(); }
    uint16_t GetFeatureMask() override { return m_type.GetFeatureMask(); }
    uint8_t GetCatalogueFlagA() override { return m_type.GetCatalogueFlagA(); }
    bool HasIeee1394Guid() override { return m_type.HasIeee1394Guid(); }
    uint8_t GetCatalogueFlagB() override { return m_type.GetCatalogueFlagB(); }
    uint8_t GetCatalogueFlagC() override { return m_type.GetCatalogueFlagC(); }
    bool HasSecondaryDevId() override { return m_type.HasSecondaryDevId(); }
    bool HasSecondaryDevIdOrFlagC() override
    {
        return HasSecondaryDevId() || GetCatalogueFlagC() != 0;
    }

    void MapRegisters() override
    {
        m_device->MapRegisters();
        // Reading the register device ID after every mapping keeps GetRegisterDeviceID, the
        // speedometer and the device-ID switch in step with the hardware.
        ReadRegisterDeviceID();
    }
    void UnmapRegisters() override { m_device->UnmapRegisters(); }
    uint8_t ReadROMByte(int32_t offset) override { return m_device->ReadROMByte(offset); }
    uint32_t ReadROMDword(int32_t offset) override { return m_device->ReadROMDword(offset); }
    uint32_t Read32(uint32_t offset) override { return m_device->Read32(offset); }
    void Write32(uint32_t offset, uint32_t value) override { m_device->Write32(offset, value); }
    uint16_t Read16(uint32_t offset) override { return m_device->Read16(offset); }
    void Write16(uint32_t offset, uint16_t value) override { m_device->Write16(offset, value); }
    uint8_t ReadROMWindowByte(uint32_t offset) override
    {
        return m_device->ReadROMWindowByte(offset);
    }
    void WritePROMByte(uint32_t offset, uint8_t value) override
    {
        // The offset is relative to the PROM window, so offset 0x10 writes register 0x300010.
        m_device->Write8(kPromWindow + offset, value);
    }
    void WriteROMDword(int32_t offset, uint32_t value) override
    {
        m_device->WriteROMDword(offset, value);
    }

    // Enables nest: only the outermost saves register 0xC040, so a nested
    // enable never takes the masked value for the one to put back.
    void EnableROMAccess() override
    {
        m_device->EnableROMAccess();
        if (m_type.MasksC040DuringROMAccess() && m_romAccessDepth == 0)
        {
            // A saved value of 0x300000FF is written back masked as 0x000000FF.
            m_savedC040 = Read32(kRomAccessMaskRegister);
            Write32(kRomAccessMaskRegister, m_savedC040 & ~kRomAccessMaskBits);
        }
        ++m_romAccessDepth;
    }

    void RestoreROMAccess() override
    {
        m_device->RestoreROMAccess();
        // A restore without a matching enable leaves the depth at 0 and writes nothing. For
        // enable, enable, restore, restore, the register is saved on the first enable and written
        // back only on the last restore; the device's own enable and restore run on every call.
        if (m_romAccessDepth > 0 && --m_romAccessDepth == 0 && m_type.MasksC040DuringROMAccess())
        {
            Write32(kRomAccessMaskRegister, m_savedC040);
        }
    }

    bool IsDebugPortEnabled() override { return m_device->IsDebugPortEnabled(); }
    uint32_t GetROMType() override { return m_device->GetROMType(m_type.romTypeFromStraps != 0); }
    bool IsROMTypeZero() override { return m_device->IsROMTypeZero(m_type.romTypeFromStraps != 0); }
    bool IsROMAccessEnabled() override { return m_device->IsROMAccessEnabled(); }
    bool HasAGPCapability() override { return m_device->HasAGPCapability(); }
    // BAR0 assigned, and for a GPU placed by the system too: a GPU the system
    // left without a range is as unreachable as one without an address.
    bool IsConfigured() override { return m_device->IsBar0Assigned() && !m_bar0Unplaced; }

    uint32_t GetHierarchyIndex() override
    {
        if (m_device->IsNormalBoard())
        {
            return 0;
        }
        // A device on switch port 3 gives index 4, which leaves 0 free for a normal board.
        return static_cast<uint32_t>(m_device->GetSwitchPort()) + 1;
    }

    std::string GetParentBusText() override
    {
        return m_device->IsNormalBoard() ? "--" : ToHex(m_device->GetParentBus(), 2);
    }

    std::string GetParentSegmentText()
    {
        return m_device->IsNormalBoard() ? "--" : ToHex(m_device->GetParentSegment(), 2);
    }

    uint32_t GetSegmentBus()
    {
        // The segment goes in the upper 16 bits and the bus in the low bits: segment 1 with bus
        // 0x3A gives 0x1003A.
        return (static_cast<uint32_t>(m_device->GetSegment()) << 16) | m_device->GetBus();
    }

    std::string GetHierarchyName() override
    {
        const uint32_t row = HierarchyRow();
        // Row 0 names a normal board and row r names switch port r-1, so index 4 gives "Switch
        // Port 3" here and "SP3" in the short form.
        return row == 0 ? "Normal Board" : "Switch Port " + std::to_string(row - 1);
    }

    std::string GetHierarchyShortName() override
    {
        const uint32_t row = HierarchyRow();
        return row == 0 ? "NRM" : "SP" + std::to_string(row - 1);
    }

    uint32_t GetSpeedometerValue(CLog* log) override;

    CRefPtr<IDevice> GetDevice() override { return m_device; }

    std::string GetGpuModeText() override
    {
        // PCI config dword 8 holds the revision ID in its low byte and the 24-bit class code above
        // it; only the two exact class codes below get a name.
        const uint32_t classCode = (m_device->ReadConfig32(8) >> 8) & 0xFFFFFF;
        if (classCode == 0x030000)
        {
            return "Graphics";
        }
        if (classCode == 0x030200)
        {
            return "Compute";
        }
        return "Unknown";
    }

    CRefPtr<IGmacAccessor> GetGmacAccessor() override { return m_gmac; }
    std::string GetGmacName() override { return m_gmac ? m_gmac->GetDeviceName() : std::string(); }

    bool SwitchDevID(const DevIdImageFacts* image, CLog* log) override;

    uint32_t ReadROMControl() override { return m_device->ReadROMControl(); }
    void WriteROMControl(uint32_t value) override { m_device->WriteROMControl(value); }

private:
    // The row of the name table; ports beyond the table share its last row.
    uint32_t HierarchyRow() { return std::min(GetHierarchyIndex(), kHierarchyNameCount - 1); }

    void ReadRegisterDeviceID()
    {
        // Read only for entries that ask for it and only while the registers are reachable;
        // otherwise the ID keeps its previous value, which is 0 at first. The upper 16 bits are
        // taken, so a register value of 0x1C821234 gives 0x1C82.
        if (m_type.registerDeviceIdFlag != 0 && IsConfigured())
        {
            m_registerDeviceId =
                static_cast<uint16_t>(m_device->Read32(kRegisterDeviceIdRegister) >> 16);
        }
    }

    uint16_t m_subsystemDeviceId;
    uint16_t m_subsystemVendorId;
    uint16_t m_registerDeviceId = 0;
    CDisplayAdapterType m_type;
    bool m_bar0Unplaced;
    CRefPtr<IDevice> m_device;
    CRefPtr<IGmacAccessor> m_gmac;
    uint32_t m_savedC040 = 0;
    int m_romAccessDepth = 0;
};

uint32_t CDisplayAdapterImpl::GetSpeedometerValue(CLog* log)
{
    // A device ID read from the registers takes precedence over the catalogue ID once it is
    // nonzero.
    const uint16_t deviceId = m_registerDeviceId != 0 ? m_registerDeviceId : m_type.deviceId;
    const uint32_t straps = m_device->Read32(kStrapRegister0);
    // Strap bit 22 counts 2 and bit 6 counts 1. Bit 22 alone gives 2, bit 6 alone gives 1, and
    // both together give 3, which the select switch rejects.
    const uint32_t crystal = ((straps >> 22) & 1) * 2 + ((straps >> 6) & 1);

    uint32_t count = 0;
    // The family is the ID with its low four bits cleared: 0x0C05 falls in the four-speedometer
    // family, while 0x0C13 masks to 0x0C10 and throws.
    switch (deviceId & 0xFFF0)
    {
    case kSpeedometerFamilyFour:
        count = 4;
        break;
    case kSpeedometerFamilyTwo:
        count = 2;
        break;
    default:
        throw std::runtime_error("Speedometer reading not supported for this GPU");
    }
    uint32_t select = 0;
    switch (crystal)
    {
    case 0:
    case 1:
        select = 0x40000;
        break;
    case 2:
        select = 0xF0000;
        break;
    default:
        throw std::runtime_error("Unknown crystal value");
    }

    // Every register changed below is saved first, so any later throw, including not-ready and
    // overflow, restores them.
    CRegisterRestore restore(*m_device);
    for (uint32_t i = 0; i < count; ++i)
    {
        const uint32_t control = kSpeedometerControlBase + 4 * i;
        const uint32_t value = restore.Save(control);
        // Clears bit 0 and sets bit 28 of each control register, keeping its other bits.
        m_device->Write32(control, (value & 0xFFFFFFFE) | 0x10000000);
    }
    // Saved after the controls, so it is restored before them.
    restore.Save(kSpeedometerSelect);

    uint32_t sum = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        // The counter index goes in the low four bits beside the crystal-dependent select value:
        // counter 2 with select 0x40000 writes 0x40002.
        m_device->Write32(kSpeedometerSelect, (i & 0xF) | select);
        uint32_t reading = 0;
        // Polls up to 256 times and stops at the first nonzero reading; a zero after every try
        // counts as not ready.
        for (int read = 0; read < kSpeedometerReadLimit && reading == 0; ++read)
        {
            reading = m_device->Read32(kSpeedometerReading);
        }
        if (reading == 0)
        {
            throw std::runtime_error("Speedometer reading not ready");
        }
        if (log)
        {
            *log << "Speedometer Value(" << i << "): 0x" << ToHex(reading, 8) << " (" << reading
                 << ")" << LogEndl;
        }
        if (reading & 0x80000000)
        {
            throw std::runtime_error("Speedometer overflow");
        }
        sum += reading;
        // With unsigned addition the sum becomes smaller than the reading just added only when it
        // wraps, so this test catches overflow.
        if (sum < reading)
        {
            throw std::runtime_error("Speedometer average overflow");
        }
    }
    uint32_t average = sum / count;
    if (crystal < 2)
    {
        // For crystal 0 or 1 the average is doubled. Readings of 100, 102, 98 and 100 from four
        // counters sum to 400 and average 100, which is returned as 200; with crystal 2 the result
        // is 100.
        average *= 2;
    }
    return average;
}

bool CDisplayAdapterImpl::SwitchDevID(const DevIdImageFacts* image, CLog* log)
{
    // Without its legacy block an image cannot say which ID it was made for.
    if (!image || !image->hasLegacyBlock)
    {
        return false;
    }
    // Device kinds whose traits do not switch device IDs never allow the switch.
    if (!TraitsOfDeviceKind(m_device->GetDeviceKind()).switchesDeviceId)
    {
        return false;
    }
    // An image counts as made for the secondary ID when bit 1 is clear in the word at 0x60 and set
    // in the word at 0x64; every other combination is treated as primary.
    const bool markedSecondary =
        (image->legacyWord60 & 0x2) == 0 && (image->legacyWord64 & 0x2) != 0;
    const uint16_t primaryId = static_cast<uint16_t>(m_device->Read32(kPrimaryDeviceIdRegister));
    const uint16_t secondaryId =
        static_cast<uint16_t>(m_device->Read32(kSecondaryDeviceIdRegister));
    // The register device ID stays 0 until MapRegisters has read it, so mapping must come first
    // for this comparison to see the hardware's ID.
    const uint16_t adapterId = m_registerDeviceId;
    if (markedSecondary)
    {
        // The switch is allowed only across IDs: a secondary image onto an adapter that reports
        // the primary ID, or the reverse below. An image for the ID the adapter already has
        // returns false.
        if (image->imageDeviceId == secondaryId && adapterId == primaryId)
        {
            if (log)
            {
                *log << "DevID: Primary to Secondary." << LogEndl;
            }
            return true;
        }
    }
    else if (image->imageDeviceId == primaryId && adapterId == secondaryId)
    {
        if (log)
        {
            *log << "DevID: Secondary to Primary." << LogEndl;
        }
        return true;
    }
    return false;
}
} // namespace

CRefPtr<IDisplayAdapter> CreateDisplayAdapter(const CDisplayAdapterType& type,
                                              uint16_t subsystemVendorId,
                                              uint16_t subsystemDeviceId,
                                              CRefPtr<IPCIDeviceAccessor> accessor)
{
    return CRefPtr<IDisplayAdapter>(
        new CDisplayAdapterImpl(type, subsystemVendorId, subsystemDeviceId, std::move(accessor)));
}
