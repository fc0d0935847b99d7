// Fuzzes the OEM data file of `romvise --wroem`: the file read as the
// command reads it (by path, bounded by the OEM object's body), then written
// into a store's OEM object and into its backup store's, as the command does
// before it writes the store back. Any input must end in updated objects or
// a refusal, never in a write outside an object's body.
//
// The input is the file. The store's OEM body is 8 bytes: the seeds are a
// file of that size, a shorter and a longer one.
//
// fuzz-link: romvise_engineering romvise_testkit_varnex romvise_varnex
// fuzz-max-len: 256
// fuzz-seconds: 3

#include "app/engineering/VarnexFiles.h"
#include "core/Console.h"
#include "core/Log.h"
#include "flasher/IFlasher.h"
#include "fuzz/FuzzMemoryFile.h"
#include "fuzz/FuzzSeeds.h"
#include "fuzz/flasher/QuietEngine.h"
#include "testkit/varnex/VarnexStoreBuilder.h"
#include "varnex/VarnexImage.h"

#include <iostream>
#include <span>
#include <sstream>
#include <vector>

namespace
{
constexpr size_t kOemBodyBytes = 8;

// The reader's "Couldn't open" and the engine's messages go nowhere.
struct QuietOutput
{
    QuietOutput() { std::cout.rdbuf(sink.rdbuf()); }
    std::ostringstream sink;
};

std::vector<uint8_t> Store()
{
    return testkit::CVarnexStoreBuilder()
        .Img("G001.0001", 0x0800, 0x7E2B, 0x0001, 0x7E2B, true)
        .Obd("900-10800-0000-A01", "Board", "SN-1")
        .Oem(std::vector<uint8_t>(kOemBodyBytes, 0x11))
        .BuildRaw();
}
} // namespace

std::vector<FuzzSeed> FuzzSeeds()
{
    return {
        {"whole-body", {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}},
        {"shorter", {0xB1, 0xB2, 0xB3}},
        {"longer", std::vector<uint8_t>(kOemBodyBytes + 5, 0xC3)},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QuietOutput quiet;
    IFlasher* const flasher = QuietFuzzEngine();
    static const std::vector<uint8_t> storeBytes = Store();
    CLog log; // no sinks
    const CFuzzMemoryFile file(std::span<const uint8_t>(data, size));
    CFileAccess files(GetConsole());
    UserFileContents contents;
    if (!file.IsOpen() || !files.ReadFileBytes(file.Path(), contents, kOemBodyBytes) ||
        !contents.Read())
    {
        return 0;
    }
    CRefPtr<CVarnexImage> store(new CVarnexImage(storeBytes));
    CRefPtr<CVarnexImage> backup(new CVarnexImage(storeBytes));
    if (flasher->UpdateOEMObject(store, contents.bytes, &log) == 0)
    {
        flasher->BackupOEMObject(backup, store, contents.bytes, &log);
    }
    store->SerializeRaw();
    backup->SerializeRaw();
    return 0;
}
