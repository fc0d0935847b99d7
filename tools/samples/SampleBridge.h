#pragma once
// The ZX22 bridge firmware the sample generators make: makefirmware --zx22
// writes it, and makemachine --bridge zx22 gives every bridge's own EEPROM
// this image, so that the bridge is identified and read like any adapter.
// The bridge makemachine makes carries the IDs the image names (the first ID
// of the catalogue's ZX22 block, and the subsystem below), so the image fits
// the bridge it is written to.

#include "testkit/image/BridgeImageBuilder.h"

#include <cstdint>
#include <vector>

inline constexpr uint16_t kSampleBridgeSubsystemVendor = 0x7E2B;
inline constexpr uint16_t kSampleBridgeSubsystemDevice = 0x0001;

inline std::vector<uint8_t> SampleZX22Image()
{
    return testkit::CZx22ImageBuilder()
        .Revision(0x00010002)
        .DeviceDigit(0)
        .Subsystem(kSampleBridgeSubsystemVendor, kSampleBridgeSubsystemDevice)
        .Record({0x01020300, 1, 0, "12/10/26", "Korvan ZX22 Bridge"})
        .Build();
}
