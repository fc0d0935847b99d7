// A machine file with a Kestrix-equipped adapter: built-in microcode loads,
// ECID and EID answer, and what EWR writes reads back through ERD and is what
// the chip's file on disk holds.

#include "KestrixRig.h"

#include "sim/MachineFile.h"
#include "testkit/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace
{
// A root port at 00:01.0 bridging to bus 1, the GPU at 01:00.0 with a 16 MiB BAR at 0xC0000000
// whose EEPROM is part C2/2013 kept in flash.bin, and a Kestrix device tied to that GPU by name,
// with ECID bytes counting 1 to 32.
const char* const kMachine = R"({
  "acpi": {"mcfg": [{"base": "0xE0000000", "start_bus": 0, "end_bus": 255}]},
  "pci": [
    {"address": "00:01.0", "vendor": "0x8086", "device": "0x7A38", "class": "0x060400",
     "bridge": {"secondary": 1, "subordinate": 1}},
    {"address": "01:00.0", "vendor": "0x7E2B", "device": "0x0C00", "class": "0x030000",
     "revision": "0xA1", "subsystem": {"vendor": "0x7E2B", "device": "0x0C10"},
     "bars": [{"index": 0, "size": "0x1000000", "address": "0xC0000000"}],
     "model": {"kind": "gpu", "name": "dolvik1", "device_kind": 12,
               "eeprom": {"kind": "spi_flash", "part": "C2/2013", "file": "flash.bin"}}}
  ],
  "devices": [{"kind": "kestrix", "gpu": "dolvik1", "pending_polls": 3,
               "ecid": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                        17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32]}]
})";

TEST(KestrixMachineFile, LoadsMicrocodeAndWritesTheChipThroughIt)
{
    // The machine file and the chip's flash.bin share this folder, which is where the test reads
    // the chip file from.
    testkit::CScratchDirectory folder("romvise-kestrix-machine");
    const std::string path = folder.WriteText("machine.json", kMachine);
    std::vector<uint8_t> written(0x1800);
    for (size_t i = 0; i < written.size(); ++i)
    {
        // Mixing in i >> 8 makes each 256-byte run differ from the last: i = 0x100 gives 0x01, not
        // 0x00.
        written[i] = static_cast<uint8_t>(i ^ (i >> 8));
    }
    {
        // This scope closes before the chip's file is read, so the test sees the file as the
        // machine left it.
        CSimHardwareScope scope(LoadMachineFile(path));
        CLog log;
        DisplayAdapterList adapters;
        EnumerateAdapters(adapters, IPCIBus::Create(),
                          CRefPtr<IDisplayAdapterDatabase>(CreateDisplayAdapterDatabase()), {}, {},
                          &log);
        ASSERT_EQ(adapters.size(), 1u);
        KestrixLoadRequest request;
        request.adapter = adapters[0];
        request.log = &log;
        request.userConsole = &GetConsole();
        CRefPtr<CKestrixLoader> loader = CreateKestrixLoader(request);

        std::array<uint8_t, 32> ecid{};
        // The loader built from the request must first load the built-in microcode, or the ECID
        // read would not complete.
        ASSERT_EQ(loader->ReadECID(ecid, 1), 0u);
        EXPECT_EQ(ecid[0], 1);
        EXPECT_EQ(ecid[31], 32);
        ASSERT_EQ(loader->IdentifyEEPROM(), 0u);
        // 0x201300C2 carries the manufacturer 0xC2 in its low byte and the device 0x2013 in its
        // upper half, as in "C2/2013".
        EXPECT_EQ(loader->GetEEPROMId(), 0x201300C2u);

        // Erased before programming, then read back through the microcode and compared byte for
        // byte.
        ASSERT_EQ(loader->EraseSectors(0x8000, 2), 0u);
        ASSERT_EQ(loader->ProgramEEPROM(0x8000, written, 0), 0u);
        std::vector<uint8_t> read(written.size());
        ASSERT_EQ(loader->ReadEEPROM(0x8000, read), 0u);
        EXPECT_EQ(read, written);
    }
    std::ifstream file(folder.Path() / "flash.bin", std::ios::binary);
    const std::vector<uint8_t> chip{std::istreambuf_iterator<char>(file),
                                    std::istreambuf_iterator<char>()};
    // 0x80000 bytes is the whole 512 KiB part, not just the part that was written.
    ASSERT_EQ(chip.size(), 0x80000u);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), chip.begin() + 0x8000));
}

// The ECID hash the machine's one GPU answers.
std::array<uint8_t, 32> EcidAnswered(const std::string& machineFile)
{
    CSimHardwareScope scope(LoadMachineFile(machineFile));
    CLog log;
    DisplayAdapterList adapters;
    EnumerateAdapters(adapters, IPCIBus::Create(),
                      CRefPtr<IDisplayAdapterDatabase>(CreateDisplayAdapterDatabase()), {}, {},
                      &log);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the function and only
    // compile in functions returning void.
    EXPECT_EQ(adapters.size(), 1u);
    KestrixLoadRequest request;
    request.adapter = adapters.at(0);
    request.log = &log;
    request.userConsole = &GetConsole();
    CRefPtr<CKestrixLoader> loader = CreateKestrixLoader(request);
    std::array<uint8_t, 32> ecid{};
    EXPECT_EQ(loader->ReadECID(ecid, 1), 0u);
    return ecid;
}

// A machine file that gives its GPU no ECID: the GPU answers one of its own
// machine's, the same each time that folder's machine is read, and another
// in another folder, so that a card taken from one machine into another is
// another GPU.
TEST(KestrixMachineFile, AGpuWithoutAGivenEcidAnswersOneOfItsFoldersMachine)
{
    nlohmann::json machine = nlohmann::json::parse(kMachine);
    // With no ecid given, the GPU has to choose its own value.
    machine["devices"][0].erase("ecid");
    testkit::CScratchDirectory one("romvise-kestrix-ecid-one");
    testkit::CScratchDirectory two("romvise-kestrix-ecid-two");
    const std::string first = one.WriteText("machine.json", machine.dump());
    const std::string second = two.WriteText("machine.json", machine.dump());

    const std::array<uint8_t, 32> answered = EcidAnswered(first);
    // The chosen ECID must not be all zeros.
    EXPECT_NE(answered, (std::array<uint8_t, 32>{}));
    EXPECT_EQ(EcidAnswered(first), answered) << "the same machine read again";
    // The same JSON written in another folder must give a different ECID.
    EXPECT_NE(EcidAnswered(second), answered) << "the same description in another folder";
}

TEST(KestrixMachineFile, RefusesAKestrixWithoutItsGpu)
{
    // A Kestrix device naming a GPU that no model in the file declares.
    const nlohmann::json machine = {{"devices", {{{"kind", "kestrix"}, {"gpu", "nowhere"}}}}};
    try
    {
        LoadMachineJson(machine, ".");
        // Reached only if loading did not throw; an exception of another type escapes the catch
        // and fails the test too.
        FAIL() << "loaded";
    }
    catch (const std::runtime_error& error)
    {
        // The error must quote the unknown gpu name, so the user can see which entry is wrong.
        EXPECT_NE(std::string(error.what())
                      .find("\"gpu\" \"nowhere\" names no GPU model declared before"),
                  std::string::npos)
            << error.what();
    }
}
} // namespace
