/*
 * Picks and constructs the EEPROM driver for a device. When the device may be driven directly,
 * because no microcontroller was requested or its kind's traits say so, the ROM type number
 * selects one of three serial drivers. Otherwise the adapter overload falls back to the
 * secure-flash driver, while the device overload gives up. Both overloads return null when their
 * input is missing or no driver matches, and the adapter overload also hands its adapter to the
 * driver for ROM access.
 */
#include "eeprom/EEPROMSecureFlashImpl.h"
#include "eeprom/EEPROMSerialAtmelImpl.h"
#include "eeprom/EEPROMSerialMCImpl.h"
#include "eeprom/EEPROMSerialSSTImpl.h"
#include "hw/catalogue/AdapterCatalogue.h"

namespace
{
constexpr uint32_t kRomTypeStandardSpi = 1;
constexpr uint32_t kRomTypeSstSerial = 2;
constexpr uint32_t kRomTypeSwitchEeprom = 3;

// The direct driver for the EEPROM type, or null when there is none.
CEEPROMBaseImpl* NewDirectDriver(CConsole& console, CRefPtr<IDevice> device, uint32_t romType,
                                 int32_t retryCount, bool softwareRead)
{
    // Any other ROM type, such as 0 or 4, has no direct driver.
    switch (romType)
    {
    case kRomTypeStandardSpi:
        return new CEEPROMSerialAtmelImpl(std::move(device), retryCount, softwareRead);
    case kRomTypeSstSerial:
        return new CEEPROMSerialSSTImpl(std::move(device), retryCount, softwareRead);
    case kRomTypeSwitchEeprom:
        // This driver takes the console and has no software-read option.
        return new CEEPROMSerialMCImpl(console, std::move(device), retryCount);
    default:
        return nullptr;
    }
}

bool HasDirectDriver(IDevice& device, bool noMicrocontroller)
{
    // A request with no microcontroller short-circuits before the device kind is looked up.
    return noMicrocontroller || TraitsOfDeviceKind(device.GetDeviceKind()).directEeprom;
}
} // namespace

CRefPtr<IEEPROM> CreateEEPROM(CConsole& console, CRefPtr<IDevice> device, uint32_t romType,
                              int32_t retryCount, bool softwareRead, bool noMicrocontroller)
{
    if (!device || !HasDirectDriver(*device, noMicrocontroller))
    {
        return nullptr;
    }
    // Unlike the adapter overload, this path has no secure-flash fallback.
    return CRefPtr<IEEPROM>(NewDirectDriver(console, device, romType, retryCount, softwareRead));
}

CRefPtr<IEEPROM> CreateEEPROM(CConsole& console, CRefPtr<IDisplayAdapter> adapter,
                              int32_t retryCount, bool softwareRead, bool noMicrocontroller)
{
    if (!adapter)
    {
        return nullptr;
    }
    CRefPtr<IDevice> device = adapter->GetDevice();
    if (!device)
    {
        return nullptr;
    }
    // Here the ROM type comes from the adapter rather than from the caller.
    CEEPROMBaseImpl* driver =
        HasDirectDriver(*device, noMicrocontroller)
            ? NewDirectDriver(console, device, adapter->GetROMType(), retryCount, softwareRead)
            : new CEEPROMSecureFlashImpl(device, retryCount, softwareRead);
    if (!driver)
    {
        return nullptr;
    }
    // The driver is wrapped before the adapter is attached, so the returned pointer holds it from
    // this point on.
    CRefPtr<IEEPROM> eeprom(driver);
    driver->UseAdapterForRomAccess(adapter);
    return eeprom;
}
