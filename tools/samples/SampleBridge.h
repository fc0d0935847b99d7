#pragma once
// The bridge firmware the sample generators make: makefirmware --zx22 and
// --plx8747 write it, and makemachine --bridge zx22 or plx gives every
// bridge's own EEPROM this image, so that the bridge is identified and read
// like any adapter. The bridge makemachine makes carries the IDs the image
// names (for a ZX22 the first ID of the catalogue's ZX22 block; the subsystem
// below for both), so the image fits the bridge it is written to.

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

// The PLX PEX 8747 switch's EEPROM: its vendor and device IDs and the
// subsystem, as register entries of port 0; more entries may follow.
inline testkit::CPlxImageBuilder SamplePlx8747Builder()
{
    testkit::CPlxImageBuilder builder;
    builder.Register(0x00, 0, 0x874710B5)
        .Register(0xA8, 0,
                  static_cast<uint32_t>(kSampleBridgeSubsystemDevice) << 16 |
                      kSampleBridgeSubsystemVendor);
    return builder;
}

inline std::vector<uint8_t> SamplePlx8747Image()
{
    return SamplePlx8747Builder().Build();
}
