// Fuzzes the board microcontroller's flash workflow over the image file it is
// given: the file read by path, the image loaded and checked, the board's
// IDs compared with the image's, and the image padded and programmed page by
// page. The accessor has no I2C master, so every microcontroller command
// fails as on a board that does not answer, and the workflow takes its
// unconfirmed path (the image must be made for this board) and its retries.
// Any input must end in a refused or failed flash, never in a read outside
// the file or the image.
//
// The input is the file. The seeds are firmware files for this board and
// another, one with its header behind other bytes, and a cut one.
//
// fuzz-link: romvise_testkit_machine
// fuzz-max-len: 70000
// fuzz-seconds: 3

#include "fuzz/FuzzMemoryFile.h"
#include "fuzz/FuzzSeeds.h"
#include "hw/mcu/GmacAccessorImpl.h"
#include "testkit/machine/AdapterMachine.h"

#include <iostream>
#include <span>
#include <sstream>
#include <vector>

namespace
{
// The workflow's messages go nowhere.
struct QuietOutput
{
    QuietOutput() { std::cout.rdbuf(sink.rdbuf()); }
    std::ostringstream sink;
};
} // namespace

std::vector<FuzzSeed> FuzzSeeds()
{
    const std::vector<uint8_t> firmware =
        MakeMcuFirmware(0x7E2B, 0x0C00, 1500, "KRVN", "S100", "B1", "07");
    std::vector<uint8_t> behind(16, 0xEE);
    behind.insert(behind.end(), firmware.begin(), firmware.end());
    return {
        {"this-board", firmware},
        {"other-board", MakeMcuFirmware(0x10DE, 0x1234, 1200)},
        {"header-behind-other-bytes", behind},
        {"cut", std::vector<uint8_t>(firmware.begin(), firmware.begin() + 700)},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QuietOutput quiet;
    CLog log; // no sinks
    const CFuzzMemoryFile file(std::span<const uint8_t>(data, size));
    if (file.IsOpen())
    {
        CRefPtr<CGmacAccessorImpl> accessor(
            new CGmacAccessorImpl(nullptr, nullptr, 0x7E2B, 0x0C00, 1, 0x98));
        accessor->Flash(file.Path(), &log);
    }
    return 0;
}
