#pragma once
// A board's firmware with all of its own data, for the tests of what tells
// one board from another.

#include "FirmwareImages.h"
#include "testkit/varnex/VarnexFirmware.h"
#include "testkit/varnex/VarnexStoreBuilder.h"

#include <cstdint>
#include <string>
#include <vector>

struct BoardFirmwareFacts
{
    uint32_t version = 0x86041B00;
    // The x86 block's length.
    uint32_t length = 0x1000;
    std::vector<uint8_t> settings = {};
};

// A 0x85 block holding `block`, a GUID, the settings (a one-slot
// preservation table) and a Varnex store with its serial number.
inline std::vector<uint8_t> BoardFirmware(const std::string& serial,
                                          const std::vector<uint8_t>& block,
                                          const BoardFirmwareFacts& facts = {})
{
    const std::vector<uint8_t> store = testkit::CVarnexStoreBuilder()
                                           .Img("1.2", 0x0800, 0x7E2B, 0x0001, 0x7E2B)
                                           .Obd("699-12345-0000-000", "Korvan Test Board", serial)
                                           .BuildRaw();
    testkit::CGpuImageBuilder builder;
    builder.Block(testkit::CGpuImageBuilder::kX86, facts.length);
    DescribeWithBoardData(builder, facts.version, 0xB0A4D00000C0FFEE, facts.settings);
    builder.Block(0x85, 0x200).Payload(block);
    return testkit::WithVarnexBlock(builder.Build(), store);
}
