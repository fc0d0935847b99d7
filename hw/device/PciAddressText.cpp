/*
 * Builds a device's segment:bus:device.function text in hexadecimal.
 */
#include "hw/device/PciAddressText.h"

#include <sstream>

std::string PciSegBusText(IDevice& device)
{
    std::ostringstream place;
    // Widening to unsigned keeps any character-sized field from printing as a character.
    place << std::hex << device.GetSegment() << ':' << unsigned{device.GetBus()} << ':'
          << unsigned{device.GetDeviceNumber()} << '.' << unsigned{device.GetFunctionNumber()};
    return place.str();
}
