/*
 * Recognises the maker's display functions by their PCI compatible-ID strings and in the operating
 * system's device list, and sends state-change and driver-binding requests through an
 * IDisplayDeviceManager. MakePciCompatibleIds builds IDs in the same form the substring matchers
 * search, so a function known only by its numbers can be run through HasMakerDisplayClassId and
 * MakeDisplayDeviceRecord. ParsePciLocation reads back the text MakePciLocationText writes, and
 * the three request functions share one logging wrapper.
 */
#include "core/DisplayDevices.h"

#include "core/TextHelpers.h"

#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace
{
constexpr uint32_t kDisplayBaseClass = 0x03;

bool Contains(const std::string& text, const char* fragment)
{
    return text.find(fragment) != std::string::npos;
}

bool ContainsMakerDisplayClass(const std::string& id)
{
    // These are substring tests, so "PCI\VEN_7E2B&CC_030200" and "PCI\VEN_7E2B&CC_0302" both match
    // the 3D-controller fragment. A class-only ID such as "PCI\CC_0302" does not match, because it
    // carries no vendor.
    return Contains(id, kMaker3DControllerId) || Contains(id, kMakerVgaControllerId);
}

void SetLogLevel(CLog* log, LogTier level)
{
    if (log)
    {
        log->SetLevel(level);
    }
}
} // namespace

bool IsMakerDisplayFunction(uint16_t vendorId, uint32_t classCode)
{
    // The base class is bits 16-23 of the class code, so 0x030200 gives 0x03.
    return vendorId == kMakerVendorId && ((classCode >> 16) & 0xFF) == kDisplayBaseClass;
}

std::vector<std::string> MakePciCompatibleIds(uint16_t vendorId, uint16_t deviceId,
                                              uint8_t revision, uint32_t classCode)
{
    const std::string vendor = "PCI\\VEN_" + ToHex(vendorId, 4);
    const std::string device = vendor + "&DEV_" + ToHex(deviceId, 4);
    // Bits above the 24-bit class code are dropped. Class 0x030200 gives "030200", and its first
    // four digits, "0302", are the base class and subclass without the programming interface.
    const std::string fullClass = ToHex(classCode & 0xFFFFFF, 6);
    const std::string baseAndSubClass = fullClass.substr(0, 4);
    return {
        device + "&REV_" + ToHex(revision, 2), device, vendor + "&CC_" + fullClass,
        vendor + "&CC_" + baseAndSubClass,     vendor, "PCI\\CC_" + fullClass,
        "PCI\\CC_" + baseAndSubClass,
    };
}

std::string MakePciLocationText(uint32_t bus, uint32_t device, uint32_t function)
{
    return "PCI bus " + std::to_string(bus) + ", device " + std::to_string(device) + ", function " +
           std::to_string(function);
}

bool HasMakerDisplayClassId(const std::vector<std::string>& compatibleIds)
{
    for (const std::string& id : compatibleIds)
    {
        if (ContainsMakerDisplayClass(id))
        {
            return true;
        }
    }
    return false;
}

bool MakeDisplayDeviceRecord(const std::vector<std::string>& compatibleIds,
                             DisplayDeviceRecord& record)
{
    const std::string* deviceIdText = nullptr;
    bool classFound = false;
    for (const std::string& id : compatibleIds)
    {
        // Only the first vendor-and-device ID counts, and the loop stops at the first class ID. An
        // ID that appears only after the class ID is therefore never seen. In the order
        // MakePciCompatibleIds gives, the device ID comes first.
        if (!deviceIdText && Contains(id, kMakerDeviceIdPrefix))
        {
            deviceIdText = &id;
        }
        if (ContainsMakerDisplayClass(id))
        {
            classFound = true;
            break;
        }
    }
    if (!classFound || !deviceIdText)
    {
        return false;
    }
    const size_t dev = deviceIdText->find("DEV_");
    if (dev == std::string::npos || dev + 4 >= deviceIdText->size())
    {
        return false;
    }
    // Four characters after "DEV_"; a shorter or malformed ID gives the hex
    // digits that are there.
    const std::string digits = deviceIdText->substr(dev + 4, 4);
    size_t valid = 0;
    while (valid < digits.size() && std::isxdigit(static_cast<unsigned char>(digits[valid])))
    {
        ++valid;
    }
    // Only the leading hex digits are parsed. "DEV_1A2B&REV_01" gives 0x1A2B (6699) and "DEV_12&R"
    // gives 0x12. When there is no digit at all the device ID is 0, yet the record is still made.
    const uint32_t deviceId =
        valid == 0 ? 0 : static_cast<uint32_t>(std::stoul(digits.substr(0, valid), nullptr, 16));
    record.vendorId = kMakerVendorId;
    record.deviceId = deviceId;
    record.idText = *deviceIdText;
    return true;
}

std::vector<DisplayDeviceRecord> FindDisplayDevices(const std::vector<DeviceEntry>& devices)
{
    std::vector<DisplayDeviceRecord> records;
    for (const DeviceEntry& device : devices)
    {
        DisplayDeviceRecord record;
        if (device.compatibleIds && MakeDisplayDeviceRecord(*device.compatibleIds, record))
        {
            records.push_back(std::move(record));
        }
    }
    return records;
}

std::string FindDeviceDescription(const std::vector<DeviceEntry>& devices, uint16_t deviceId,
                                  uint16_t vendorId)
{
    // For vendor 0x7E2B and device 0x1234 the pattern is "VEN_7E2B&DEV_1234", which also matches
    // the longer ID that carries a revision.
    const std::string pattern = "VEN_" + ToHex(vendorId, 4) + "&DEV_" + ToHex(deviceId, 4);
    for (const DeviceEntry& device : devices)
    {
        if (!device.compatibleIds || !device.description)
        {
            continue;
        }
        for (const std::string& id : *device.compatibleIds)
        {
            if (Contains(id, pattern.c_str()))
            {
                return *device.description;
            }
        }
    }
    return {};
}

bool IsMakerDisplayDevice(const DeviceEntry& device, int32_t adapterCount)
{
    if (!device.description)
    {
        return false;
    }
    // With several adapters, any device with a description counts. With only one adapter, just a
    // description containing "Korvan" counts.
    return adapterCount > 1 || Contains(*device.description, "Korvan");
}

void ParsePciLocation(const std::string& text, int32_t& bus, int32_t& device)
{
    // 256 is one past the largest 8-bit PCI bus number, so it marks a text that had no digit to
    // read.
    bus = 256;
    device = 0;
    size_t i = 0;
    const auto readNumber = [&](size_t maxDigits)
    {
        int32_t value = 0;
        for (size_t n = 0;
             n < maxDigits && i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
             ++n, ++i)
        {
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const auto skipToDigit = [&]
    {
        while (i < text.size() && !std::isdigit(static_cast<unsigned char>(text[i])))
        {
            ++i;
        }
        return i < text.size();
    };
    // Digits are found by skipping everything else, so "PCI bus 1, device 0, function 0" gives bus
    // 1 and device 0, and the function number is never read. A text that ends before the device
    // number keeps device 0.
    if (!skipToDigit())
    {
        return;
    }
    bus = readNumber(3);
    if (!skipToDigit())
    {
        return;
    }
    device = readNumber(2);
}

bool MatchesAdapterLocation(const std::string& location,
                            const std::function<std::pair<int32_t, int32_t>()>& adapterBusDevice,
                            CLog* log)
{
    int32_t bus = 0;
    int32_t device = 0;
    ParsePciLocation(location, bus, device);
    // Only a std::runtime_error from the getter is caught and turned into false; any other
    // exception passes on to the caller.
    try
    {
        const auto [adapterBus, adapterDevice] = adapterBusDevice();
        return bus == adapterBus && device == adapterDevice;
    }
    catch (const std::runtime_error&)
    {
        if (log)
        {
            *log << " ERROR: Fail to extract the PFA number." << errno << LogEndl;
        }
        return false;
    }
}

namespace
{
// Makes one request of the manager; a failure is logged with its code.
template <class Request> bool MakeDeviceRequest(CLog* log, Request request)
{
    SetLogLevel(log, LogTier::Detail);
    if (log)
    {
        *log << LogEndl;
    }
    // The manager returns an error code. Zero is success; any other value is logged and gives
    // false.
    const uint32_t error = request();
    if (error != 0)
    {
        if (log)
        {
            *log << " Warning: Unable to change device state, error code = " << error << LogEndl;
        }
        return false;
    }
    return true;
}
} // namespace

bool ChangeDeviceState(IDisplayDeviceManager& manager, const std::string& instanceId,
                       EDeviceStateChange change, EDeviceStateScope scope, CLog* log)
{
    return MakeDeviceRequest(log,
                             [&] { return manager.ChangeDeviceState(instanceId, change, scope); });
}

bool BindDisplayDevice(IDisplayDeviceManager& manager, const std::string& instanceId,
                       const std::string& driver, CLog* log)
{
    return MakeDeviceRequest(log, [&] { return manager.BindToDriver(instanceId, driver); });
}

bool DisableDisplayDevice(IDisplayDeviceManager& manager, const std::string& instanceId, CLog* log)
{
    return ChangeDeviceState(manager, instanceId, EDeviceStateChange::Disable,
                             EDeviceStateScope::Global, log);
}
