// Simulated GPUs: a machine file declares one per generation with its EEPROM
// contents and I2C slaves, and each device class reads the contents through
// its ROM window and talks to the slave; the EEPROM chip interface behind the
// control register; slaves sharing a bus; machine-file errors.

#include "sim/SimGpu.h"
#include "hw/IPCIDeviceAccessor.h"
#include "hw/IRomviseDriver.h"
#include "hw/catalogue/AdapterCatalogue.h"
#include "hw/device/IDevice.h"
#include "hw/device/ROMAccessScope.h"
#include "sim/MachineFile.h"
#include "sim/SimI2CSlaves.h"
#include "testkit/ErrorOf.h"
#include "testkit/ScratchDirectory.h"
#include "testkit/machine/SimGpuRig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using testkit::ErrorOf;

namespace
{
using nlohmann::json;

// The IDs of the catalogue's first adapter of the kind; kinds the catalogue
// has no row for get an ID of the maker's.
std::pair<uint16_t, uint16_t> IdsOfKind(uint32_t kind)
{
    // Returns on the first record whose kind matches, so when the catalogue lists several adapters
    // of one kind, the earlier row's vendor and device IDs are used.
    for (const AdapterCatalogueRecord& record : GetAdapterCatalogueRecords())
    {
        if (record.deviceKind == kind)
        {
            return {record.vendorId, record.deviceId};
        }
    }
    // A kind with no catalogue row gets 0x0F00 plus the kind under the maker's vendor ID, so kind
    // 9 would become device 0x0F09; the function returns an ID for every kind.
    return {kKorvanVendorId, static_cast<uint16_t>(0x0F00 + kind)};
}

// Builds two functions: a bridge at 00:01.0 whose secondary and subordinate bus are both 1, and
// behind it the GPU at 01:00.0. The GPU has display class 0x030000, a 16 MiB BAR 0 at 0xF0000000
// and the given model, which ties the simulated GPU to that function.
json GpuMachine(uint32_t kind, const json& model)
{
    const auto [vendorId, deviceId] = IdsOfKind(kind);
    return json{{"acpi", {{"revision", 2}, {"mcfg", json::array({{{"base", "0xE0000000"}}})}}},
                {"pci", json::array({{{"address", "00:01.0"},
                                      {"vendor", "0x8086"},
                                      {"device", "0x0001"},
                                      {"class", "0x060400"},
                                      {"bridge", {{"secondary", 1}, {"subordinate", 1}}}},
                                     {{"address", "01:00.0"},
                                      {"vendor", vendorId},
                                      {"device", deviceId},
                                      {"class", "0x030000"},
                                      {"command", "0x6"},
                                      {"bars", json::array({{{"index", 0},
                                                             {"size", "0x1000000"},
                                                             {"address", "0xF0000000"}}})},
                                      {"model", model}}})}};
}

class SimGpuMachineFileTest : public ::testing::Test
{
protected:
    // Fills a 0x8000-byte image with i*13+5 truncated to a byte, so offset 1 holds 0x12 and offset
    // 0x1234 holds 0xA9. Because 13 is odd, any 256 consecutive bytes are all different, so a read
    // from a wrong offset shows.
    SimGpuMachineFileTest()
    {
        image.resize(0x8000);
        for (size_t i = 0; i < image.size(); ++i)
        {
            image[i] = static_cast<uint8_t>(i * 13 + 5);
        }
        // The image is written before any model names it, because Model refers to it only by its
        // bare file name and loading is handed this directory.
        directory.WriteBytes("firmware.rom", image);
    }

    json Model(uint32_t kind) const
    {
        // The EEPROM is 0x20000 bytes, four times the image, so bytes past the image are the
        // chip's own content. Port 1 carries one display slave whose first three bytes are 0x00,
        // 0xFF, 0x7E, and the slave has no address named here.
        return json{
            {"kind", "gpu"},
            {"device_kind", kind},
            {"eeprom", {{"kind", "plain"}, {"size", "0x20000"}, {"image", "firmware.rom"}}},
            {"i2c", json::array({{{"port", 1},
                                  {"slaves", json::array({{{"kind", "display"},
                                                           {"bytes", {0x00, 0xFF, 0x7E}}}})}}})}};
    }

    // The directory is written only in the constructor and lives as long as the fixture, so every
    // machine loaded in a test still finds firmware.rom.
    const testkit::CScratchDirectory directory{"romvise-simgpu"};
    std::vector<uint8_t> image;
};

TEST_F(SimGpuMachineFileTest, EveryGenerationReadsItsFirmwareAndTalksToItsDisplay)
{
    // Kinds 5 to 13 are the whole range the loader accepts, as the refused device_kind 4 in the
    // bad-section cases shows.
    for (uint32_t kind = 5; kind <= 13; ++kind)
    {
        SCOPED_TRACE(kind);
        // The device is created and used only while this scope holds the machine just loaded.
        CSimHardwareScope scope(LoadMachineJson(GpuMachine(kind, Model(kind)), directory));
        CRefPtr<IDevice> device =
            IDevice::Create(CreatePCIDeviceAccessor(GetRomviseDriver(), 0, 1, 0, 0, -1, 0, 0),
                            static_cast<int32_t>(kind));
        {
            // ROM reads happen inside a CROMAccessScope, and both the window read and ReadROMByte
            // must return the image byte at the same offset.
            CROMAccessScope access(*device);
            for (const uint32_t offset : {0u, 1u, 0x1234u, 0x7FFFu})
            {
                EXPECT_EQ(device->ReadROMWindowByte(offset), image[offset]) << offset;
                EXPECT_EQ(device->ReadROMByte(static_cast<int32_t>(offset)), image[offset]);
            }
            // Offset 0x8000 is the first byte past the image but still inside the 0x20000-byte
            // EEPROM, and it reads 0xFF.
            EXPECT_EQ(device->ReadROMWindowByte(0x8000), 0xFF);
        }
        std::vector<uint8_t> out;
        // The legacy kind returns 4, the same result an address no slave answers gives in the bus
        // test below. It skips the port calls the other kinds go through.
        if (kind == kDeviceKindLegacyGpu)
        {
            // No line access: the address is never acknowledged.
            EXPECT_EQ(device->I2CReadRegister(1, 0xA0, 0, out, 3, false), 4);
            continue;
        }
        // The port is acquired, opened, read, closed and released in that order. Register 0 of the
        // slave at 0xA0 returns the three bytes the model gave, so the display slave answers 0xA0
        // although the model names no address.
        ASSERT_TRUE(device->AcquireI2CPort(1, nullptr));
        device->BeginI2CPortAccess(1);
        EXPECT_EQ(device->I2CReadRegister(1, 0xA0, 0, out, 3, false), 0);
        EXPECT_EQ(out, (std::vector<uint8_t>{0x00, 0xFF, 0x7E}));
        device->EndI2CPortAccess(1);
        EXPECT_TRUE(device->ReleaseI2CPort(1, nullptr));
        // The I2C side still reports active after the port is released.
        EXPECT_TRUE(device->IsI2CActive());
    }
}

TEST_F(SimGpuMachineFileTest, ModelSectionsAreReadInFull)
{
    // Adds every optional model key to a Cendra2 model and checks that each took effect, first on
    // the CSimGpu object and then through a device.
    json model = Model(kDeviceKindCendra2);
    model["name"] = "board-gpu";
    model["architecture"] = "0x0A";
    model["implementation"] = 6;
    model["straps"] = "0x00C00000";
    // Register values given as hex strings become the GPU's starting register contents, as the
    // read of 0xE4E8 below shows.
    model["registers"] = {{"0xE4E8", "0x10000000"}, {"0x100A44", "0x10000000"}};
    model["speedometers"] = {"0x1200", "0x1300"};
    // A second port, 3, holds its clock low from the start and carries a regulator slave whose
    // register 0x8C holds 14.
    model["i2c"].push_back(
        {{"port", 3},
         {"hold_clock_low", true},
         {"slaves", json::array({{{"kind", "regulator"}, {"registers", {{"0x8C", 14}}}}})}});
    std::shared_ptr<CSimMachine> machine =
        LoadMachineJson(GpuMachine(kDeviceKindCendra2, model), directory);
    // FindDevice looks models up by name, so the name set above is what lets this lookup succeed.
    auto* gpu = dynamic_cast<CSimGpu*>(machine->FindDevice("board-gpu"));
    ASSERT_NE(gpu, nullptr);
    EXPECT_EQ(gpu->Config().architecture, 0x0Au);
    EXPECT_EQ(gpu->Config().implementation, 6u);
    EXPECT_EQ(gpu->Register(0xE4E8), 0x10000000u);
    // Speedometer 1 is enabled, 0 is not.
    gpu->SetRegister(0x1228, 0x40001);
    EXPECT_EQ(gpu->ReadBar(gpu->Function(), 0, 0x121C, 4), 0x1300u);
    gpu->SetRegister(0x1228, 0x40000);
    EXPECT_EQ(gpu->ReadBar(gpu->Function(), 0, 0x121C, 4), 0u);
    // hold_clock_low leaves port 3's clock reading low before any access is made.
    EXPECT_FALSE(gpu->Port(3).Scl());
    ASSERT_NE(gpu->Port(3).FindSlave("regulator"), nullptr);

    // The hardware scope is entered only after the direct checks, for the device created below.
    CSimHardwareScope scope(machine);
    CRefPtr<IDevice> device = IDevice::Create(
        CreatePCIDeviceAccessor(GetRomviseDriver(), 0, 1, 0, 0, -1, 0, 0), kDeviceKindCendra2);
    // The device reports six I2C ports, not the two the model lists, so this count does not come
    // from the model's port list.
    EXPECT_EQ(device->GetROMType(true), 4u);
    EXPECT_EQ(device->GetI2CPorts().size(), 6u);
}

TEST_F(SimGpuMachineFileTest, TheEepromFileKeepsWhatWasWritten)
{
    json model = Model(kDeviceKindIso);
    // The whole EEPROM entry is replaced, so it has no image: 0x100 bytes filled with 0 and kept
    // in board.bin.
    model["eeprom"] = {{"kind", "plain"}, {"size", "0x100"}, {"file", "board.bin"}, {"fill", 0}};
    {
        // The first machine lives only in this block. The byte 0x5A written at offset 0x10 must
        // still be there when the same description is loaded again.
        std::shared_ptr<CSimMachine> machine =
            LoadMachineJson(GpuMachine(kDeviceKindIso, model), directory);
        auto* gpu = dynamic_cast<CSimGpu*>(machine->FindDevice("gpu"));
        ASSERT_NE(gpu, nullptr);
        const uint8_t byte = 0x5A;
        gpu->Chip()->Contents().Write(0x10, {&byte, 1});
    }
    std::shared_ptr<CSimMachine> again =
        LoadMachineJson(GpuMachine(kDeviceKindIso, model), directory);
    auto* gpu = dynamic_cast<CSimGpu*>(again->FindDevice("gpu"));
    // Offset 0x10 brings back the written byte, while its neighbour 0x11 still holds the fill
    // value 0.
    EXPECT_EQ(gpu->Chip()->Contents().At(0x10), 0x5A);
    EXPECT_EQ(gpu->Chip()->Contents().At(0x11), 0x00);
}

TEST_F(SimGpuMachineFileTest, BadSectionsAreRefusedWithTheirReason)
{
    struct Case
    {
        const char* what;
        std::function<void(json&)> change;
        const char* error;
    };
    // Each case changes one field of an otherwise loadable model, and its message is matched only
    // as a substring. The image-size case fails because the 0x8000-byte image does not fit in
    // 0x100 bytes.
    const Case cases[] = {
        {"kind", [](json& m) { m["device_kind"] = 4; }, "\"device_kind\" must be 5-13"},
        {"port", [](json& m) { m["i2c"][0]["port"] = 10; }, "\"port\" must be 0-9"},
        {"slave", [](json& m) { m["i2c"][0]["slaves"][0]["kind"] = "thermal"; },
         "unknown I2C slave kind \"thermal\""},
        {"chip", [](json& m) { m["eeprom"]["kind"] = "nor"; }, "unknown EEPROM kind \"nor\""},
        // One registry holds both sorts of part; a kind of the other sort is unknown.
        {"slave as chip", [](json& m) { m["eeprom"]["kind"] = "mcu"; },
         "unknown EEPROM kind \"mcu\""},
        {"chip as slave", [](json& m) { m["i2c"][0]["slaves"][0]["kind"] = "spi_flash"; },
         "unknown I2C slave kind \"spi_flash\""},
        {"image size", [](json& m) { m["eeprom"]["size"] = "0x100"; }, "is larger than the EEPROM"},
        {"image file", [](json& m) { m["eeprom"]["image"] = "missing.rom"; },
         "cannot open \"image\""},
        {"byte", [](json& m) { m["i2c"][0]["slaves"][0]["bytes"] = {256}; },
         "\"bytes\" is out of range"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        json model = Model(kDeviceKindIso);
        c.change(model);
        const std::string error =
            ErrorOf([&] { LoadMachineJson(GpuMachine(kDeviceKindIso, model), directory); });
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // A gpu model placed under the top-level devices list, outside any PCI function, is refused
    // with exactly this message.
    json outside{{"devices", json::array({Model(kDeviceKindIso)})}};
    EXPECT_EQ(ErrorOf([&] { LoadMachineJson(outside, directory); }),
              "a \"gpu\" model belongs inside a PCI function");
}

// The chip interface: what the GPU passes on of its EEPROM control register.
class CRecordingGpuChip : public ISimEepromChip
{
public:
    // One record per SetLines call, in call order, so the test can compare the whole sequence the
    // GPU passed on.
    struct Lines
    {
        bool selected, clock, data;
        bool operator==(const Lines&) const = default;
    };
    std::string Name() const override { return "recording"; }
    void SetLines(bool selected, bool clock, bool data) override
    {
        lines.push_back({selected, clock, data});
    }
    bool DataOut() const override { return dataOut; }
    // Counts releases; the test expects exactly one for each access scope.
    void Release() override { ++releases; }
    CSimChipStore& Contents() override { return contents; }
    void WriteWindowByte(uint32_t offset, uint8_t value) override
    {
        windowWrites.emplace_back(offset, value);
    }

    std::vector<Lines> lines;
    bool dataOut = false;
    int releases = 0;
    CSimChipStore contents{0x1000};
    std::vector<std::pair<uint32_t, uint8_t>> windowWrites;
};

TEST(SimGpuChip, TheControlRegisterDrivesTheChipOnlyWhileTheDebugPortIsOff)
{
    // Kinds 5, 6 and 12 run the same sequence, so each must map the control register onto the chip
    // the same way.
    for (const uint32_t kind : {5u, 6u, 12u})
    {
        SCOPED_TRACE(kind);
        CSimGpuRig rig(SimGpuConfigForKind(kind), 0x1000);
        auto chip = std::make_shared<CRecordingGpuChip>();
        rig.gpu->AttachChip(chip);
        CRefPtr<IDevice> device = IDevice::Create(rig.OpenAccessor(), static_cast<int32_t>(kind));
        // A control write made before the access scope is opened reaches none of the chip's lines.
        device->WriteROMControl(0x5);
        EXPECT_TRUE(chip->lines.empty());
        {
            CROMAccessScope access(*device);
            // 0x9 and 0xD give the first two records, so bit 0 selects the chip, 0x4 is the clock
            // and 0x8 the data. The later write of 0x3, which would be select alone, leaves no
            // record of its own.
            device->WriteROMControl(0x1 | 0x8);
            device->WriteROMControl(0x1 | 0x4 | 0x8);
            // Bit 0x10 of the control register reads back the chip's DataOut, which is clear until
            // the test sets it.
            EXPECT_EQ(device->ReadROMControl() & 0x10, 0u);
            chip->dataOut = true;
            EXPECT_EQ(device->ReadROMControl() & 0x10, 0x10u);
            device->WriteROMControl(0x1 | 0x2);
            device->WriteROMControl(0x2);
            // A byte written to the ROM window reaches the chip's WriteWindowByte together with
            // its offset.
            device->WriteROMByte(0x20, 0xC5);
        }
        EXPECT_EQ(chip->lines,
                  (std::vector<CRecordingGpuChip::Lines>{
                      {true, false, true}, {true, true, true}, {false, false, false}}));
        // Leaving the access scope releases the chip exactly once.
        EXPECT_EQ(chip->releases, 1);
        EXPECT_EQ(chip->windowWrites, (std::vector<std::pair<uint32_t, uint8_t>>{{0x20, 0xC5}}));
    }
}

TEST(SimI2CBus, SlavesAnswerOnlyTheirAddressAndAnyoneCanHoldALineLow)
{
    // A standalone bus finds a slave by its name. The same two slaves are then put on GPU port 4
    // to be read through the device.
    CSimI2CBus bus("test");
    auto first = std::make_shared<CSimDisplaySlave>("first", 0xA0);
    auto second = std::make_shared<CSimDisplaySlave>("second", 0xA2);
    first->Bytes()[0] = 0x11;
    second->Bytes()[0] = 0x22;
    bus.AddSlave(first);
    bus.AddSlave(second);
    EXPECT_EQ(bus.FindSlave("second"), second.get());

    CSimGpuRig rig(SimGpuConfigForKind(kDeviceKindIso), 0x1000);
    CSimI2CBus& port = rig.gpu->Port(4);
    port.AddSlave(first);
    port.AddSlave(second);
    CRefPtr<IDevice> device = IDevice::Create(rig.OpenAccessor(), kDeviceKindIso);
    device->BeginI2CPortAccess(4);
    uint8_t byte = 0;
    // Each slave answers only its own address, with its first byte. No slave has 0xA4, so that
    // call returns 4.
    EXPECT_EQ(device->SMBusReceiveByte(4, 0xA2, byte), 0);
    EXPECT_EQ(byte, 0x22);
    EXPECT_EQ(device->SMBusReceiveByte(4, 0xA0, byte), 0);
    EXPECT_EQ(byte, 0x11);
    EXPECT_EQ(device->SMBusReceiveByte(4, 0xA4, byte), 4);
    // The trace writes each address byte with its read bit set, so 0xA2 shows as A3 and 0xA4 as
    // A5, each followed by + or - for the acknowledgement. The unanswered transfer has no data
    // byte.
    EXPECT_EQ(port.TraceText(), "S A3+ 22- P S A1+ 11- P S A5-");

    // Open drain: the line is low while anyone drives it low (with the clock
    // low, so that no start is made).
    port.DriveMaster(true, false);
    // A slave's pull alone brings SDA low, and releasing it lets SDA rise again.
    port.DriveSdaLow(*first, true);
    EXPECT_FALSE(port.Sda());
    port.DriveSdaLow(*first, false);
    EXPECT_TRUE(port.Sda());
    // HoldClockLow keeps SCL low even while the master releases it, and SDA stays high because
    // nothing pulls it down.
    port.HoldClockLow(true);
    port.DriveMaster(true, true);
    EXPECT_FALSE(port.Scl());
    EXPECT_TRUE(port.Sda());
    port.HoldClockLow(false);
    EXPECT_TRUE(port.Scl());
}
// Records what the byte decoder hands a slave.
class CCountingSlave : public CSimI2CByteSlave
{
public:
    // The counting slave sits at 0x98 and acknowledges every address and byte it is handed.
    CCountingSlave() : CSimI2CByteSlave("counting", 0x98) {}
    std::vector<std::string> events;

protected:
    bool OnAddress(bool read) override
    {
        events.push_back(read ? "read" : "write");
        return true;
    }
    bool OnWrite(uint8_t byte) override
    {
        events.push_back("byte " + std::to_string(byte));
        return true;
    }
    // Every byte read is 0x5A, so a read returning it shows the byte came from this slave.
    uint8_t OnRead() override
    {
        events.push_back("next");
        return 0x5A;
    }
    void OnStop() override { events.push_back("stop"); }
};

TEST(SimI2CBus, ASlaveHearsOnlyTransfersAddressedToIt)
{
    CSimGpuRig rig(SimGpuConfigForKind(kDeviceKindIso), 0x1000);
    auto slave = std::make_shared<CCountingSlave>();
    rig.gpu->Port(0).AddSlave(slave);
    // A display slave shares the port, so the write to 0xA0 happens on a bus the counting slave
    // also listens to.
    rig.gpu->Port(0).AddSlave(std::make_shared<CSimDisplaySlave>());
    CRefPtr<IDevice> device = IDevice::Create(rig.OpenAccessor(), kDeviceKindIso);
    device->BeginI2CPortAccess(0);
    EXPECT_EQ(device->SMBusWriteData(0, 0xA0, 0x01, 0x02, false), 0);
    EXPECT_TRUE(slave->events.empty());
    uint16_t data = 0;
    EXPECT_EQ(device->SMBusReadData(0, 0x98, 0x07, data, false), 0);
    EXPECT_EQ(data, 0x5A);
    // The register read is a write of register number 7 ended by a stop, then a one-byte read
    // transfer ended by a stop. The write to 0xA0 left no event.
    EXPECT_EQ(slave->events,
              (std::vector<std::string>{"write", "byte 7", "stop", "read", "next", "stop"}));
}
} // namespace
