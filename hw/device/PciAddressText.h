#pragma once
// A PCI function's place as romvise's --pcisegbus takes it, for the steps a
// note or a refusal names.

#include "hw/device/IDevice.h"

#include <string>

// "0:2:0.0": segment, bus, device and function, in hexadecimal.
std::string PciSegBusText(IDevice& device);
