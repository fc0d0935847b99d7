// GPU devices on simulated GPUs: the factory's kind table, EEPROM windows and
// straps, enable and restore around EEPROM access, the 0x1084 gate, the
// timer, hardware set-up and clock raising.

#include "core/Log.h"
#include "hw/catalogue/AdapterCatalogue.h"
#include "hw/device/DeviceBridgePLX8747Impl.h"
#include "hw/device/DeviceBridgeZX22Impl.h"
#include "hw/device/DeviceGPUGenerationsImpl.h"
#include "hw/device/DeviceGPULegacyImpl.h"
#include "hw/device/ROMAccessScope.h"
#include "testkit/ErrorOf.h"
#include "testkit/machine/SimGpuRig.h"

#include <gtest/gtest.h>

#include <sstream>
#include <typeindex>

using testkit::ErrorOf;

namespace
{
using Access = CSimGpu::Access;

// Starts from the simulated GPU settings for the kind and replaces only the strap word, which is 0
// unless given.
SimGpuConfig Config(uint32_t kind, uint32_t straps = 0)
{
    SimGpuConfig config = SimGpuConfigForKind(kind);
    config.straps = straps;
    return config;
}

// Keeps only the writes, in the order they were recorded, so a test can compare a write sequence
// while ignoring the reads between its steps.
std::vector<Access> WritesOf(const CSimGpu& gpu)
{
    std::vector<Access> writes;
    for (const Access& access : gpu.Accesses())
    {
        if (access.write)
        {
            writes.push_back(access);
        }
    }
    return writes;
}

// Reports whether any recorded read or write hit exactly this offset. Since the offset must match
// exactly, an access elsewhere in the same dword does not count.
bool Touched(const CSimGpu& gpu, uint64_t offset)
{
    for (const Access& access : gpu.Accesses())
    {
        if (access.offset == offset)
        {
            return true;
        }
    }
    return false;
}

// Kinds 7 and 8 both build the Avrel2 class, so the class alone cannot tell them apart.
// GetDeviceKind must hand back the kind passed to Create, not one fixed by the class. Kinds
// outside the table fail with one message: below it, the gap at 4, past its end at 14, and
// negative ones.
TEST(DeviceFactory, EachKindBuildsItsClassAndKeepsTheCatalogueKind)
{
    CSimGpuRig rig(Config(kDeviceKindIso));
    const std::pair<int32_t, std::type_index> cases[] = {
        {2, typeid(CDeviceBridgeZX22Impl)}, {3, typeid(CDeviceBridgePLX8747Impl)},
        {5, typeid(CDeviceGPULegacyImpl)},  {6, typeid(CDeviceGPUISOImpl)},
        {7, typeid(CDeviceGPUAvrel2Impl)},  {8, typeid(CDeviceGPUAvrel2Impl)},
        {9, typeid(CDeviceGPUCendra1Impl)}, {10, typeid(CDeviceGPUCendra2Impl)},
        {11, typeid(CDeviceGPUDolvikImpl)}, {12, typeid(CDeviceGPUDolvik1Impl)},
        {13, typeid(CDeviceGPUEstrelImpl)},
    };
    for (const auto& [kind, type] : cases)
    {
        CRefPtr<IDevice> device = IDevice::Create(rig.OpenAccessor(), kind);
        // typeid on a reference to a polymorphic object yields its most-derived class, so this
        // compares the concrete class the factory built.
        const IDevice& built = *device;
        EXPECT_EQ(std::type_index(typeid(built)), type) << kind;
        EXPECT_EQ(device->GetDeviceKind(), kind);
    }
    for (const int32_t kind : {0, 1, 4, 14, -1})
    {
        EXPECT_EQ(ErrorOf([&] { IDevice::Create(rig.OpenAccessor(), kind); }),
                  "IDevice::Create: Unknown/unsupported device type")
            << kind;
    }
}

// Legacy kind 5 takes the type from bits 29-30 and ignores bits 22-23, so 3u << 22 gives 0. Kinds
// 6 and 12 use bits 22-23, and kind 9 ignores bits 29-30. IsROMTypeZero is not just a test of the
// type against 0: kind 5 reports true for types 1 and 4, while kind 6 reports false for types 2
// and 4.
TEST(GpuRom, TheRomTypeComesFromEachGenerationsStrapBits)
{
    struct Case
    {
        uint32_t kind;
        uint32_t straps;
        bool fromStraps;
        uint32_t type;
        bool typeZero;
    };
    const Case cases[] = {
        {5, 1u << 29, true, 1, true},   {5, 3u << 29, true, 4, true},
        {5, 3u << 22, true, 0, true},   {5, 3u << 29, false, 0, true},
        {6, 2u << 22, true, 2, false},  {6, 3u << 22, true, 4, false},
        {9, 3u << 29, true, 0, true},   {12, 1u << 22, true, 1, false},
        {12, 1u << 22, false, 0, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " straps " << c.straps);
        CSimGpuRig rig(Config(c.kind, c.straps), 0x1000);
        CRefPtr<IDevice> device = IDevice::Create(rig.OpenAccessor(), c.kind);
        // Recording starts after Create, so the accesses made while the device is built do not
        // count against the strap check below.
        rig.gpu->RecordAccesses(true);
        EXPECT_EQ(device->GetROMType(c.fromStraps), c.type);
        EXPECT_EQ(device->IsROMTypeZero(c.fromStraps), c.typeZero);
        if (!c.fromStraps)
        {
            // Without straps the type comes back as 0 and register 0x101000 is never touched.
            EXPECT_FALSE(Touched(*rig.gpu, 0x101000));
        }
    }
}

// Assembles a little-endian dword from the rig's EEPROM bytes: the byte at offset lands in bits
// 0-7 and the byte at offset+3 in bits 24-31. For example, the bytes 0x11 0x22 0x33 0x44 give
// 0x44332211.
uint32_t RigDword(size_t offset)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
    {
        value |= static_cast<uint32_t>(RigEepromByte(offset + i)) << (8 * i);
    }
    return value;
}

// A PROM byte costs one aligned 4-byte read in the window at 0x300000. Byte 5 reads the dword at
// 0x300004, and byte 0 the one at 0x300000. On the ISO kind the PROM window spans 0x100000 bytes
// and the ROM window 0x20000.
TEST(GpuRom, PromBytesComeFromTheirDwordAndReadsStayInsideTheWindows)
{
    CSimGpuRig rig(Config(kDeviceKindIso));
    CRefPtr<IDevice> device = IDevice::Create(rig.OpenAccessor(), kDeviceKindIso);
    rig.gpu->RecordAccesses(true);
    EXPECT_EQ(device->ReadROMByte(5), RigEepromByte(5));
    EXPECT_EQ(device->ReadROMByte(0), RigEepromByte(0));
    EXPECT_EQ(rig.gpu->Accesses(), (std::vector<Access>{{false, 0x300004, 4, RigDword(4)},
                                                        {false, 0x300000, 4, RigDword(0)}}));
    EXPECT_EQ(device->ReadROMByte(0xFFFFF), RigEepromByte(0xFFFFF));
    EXPECT_EQ(device->ReadROMWindowByte(0x1FFFF), RigEepromByte(0x1FFFF));
    // Cleared here so the empty check at the end proves that every rejected offset fails before
    // any register access.
    rig.gpu->ClearAccesses();
    // The offset is 32-bit unsigned, so -1 shows as 0xFFFFFFFF and fails the same bound as
    // 0x100000.
    EXPECT_EQ(ErrorOf([&] { device->ReadROMByte(-1); }),
              "PROM window offset 0xFFFFFFFF is outside the window of 0x100000 bytes");
    EXPECT_EQ(ErrorOf([&] { device->ReadROMByte(0x100000); }),
              "PROM window offset 0x100000 is outside the window of 0x100000 bytes");
    EXPECT_EQ(ErrorOf([&] { device->ReadROMWindowByte(0x20000); }),
              "ROM window offset 0x20000 is outside the window of 0x20000 bytes");
    // Writes are checked against the same PROM bound as reads.
    EXPECT_EQ(ErrorOf([&] { device->WriteROMByte(0x100000, 0); }),
              "PROM window offset 0x100000 is outside the window of 0x100000 bytes");
    EXPECT_TRUE(rig.gpu->Accesses().empty());

    // The legacy class has a ROM window of 0x100000 bytes, not the 0x20000 of the ISO kind.
    CSimGpuRig legacyRig(Config(kDeviceKindLegacyGpu));
    CRefPtr<IDevice> legacy = IDevice::Create(legacyRig.OpenAccessor(), kDeviceKindLegacyGpu);
    EXPECT_EQ(legacy->ReadROMWindowByte(0xFFFFF), RigEepromByte(0xFFFFF));
    EXPECT_EQ(ErrorOf([&] { legacy->ReadROMWindowByte(0x100000); }),
              "ROM window offset 0x100000 is outside the window of 0x100000 bytes");
    // The legacy PROM window answers only while the PROM pins are enabled.
    EXPECT_EQ(legacy->ReadROMByte(3), 0xFF);
    // The scope enables access until the end of the test, and its destructor restores it.
    CROMAccessScope access(*legacy);
    EXPECT_EQ(legacy->ReadROMByte(3), RigEepromByte(3));
}

// On kinds 8 and up the offset goes into the low bits of 0xE208, and the high byte is kept:
// 0xAB000001 becomes 0xAB012345. The rig then serves window byte 0 from EEPROM 0x12344, one below
// the written offset. Kinds 6 and 7 never touch the register, and their window byte 0 stays at
// EEPROM 0.
TEST(GpuRom, TheWindowOffsetMovesTheRomWindowOnKindsFromEight)
{
    for (const uint32_t kind : {6u, 7u, 8u, 13u})
    {
        SCOPED_TRACE(kind);
        CSimGpuRig rig(Config(kind));
        rig.gpu->SetRegister(0xE208, 0xAB000001);
        CRefPtr<IDevice> device = IDevice::Create(rig.OpenAccessor(), static_cast<int32_t>(kind));
        rig.gpu->RecordAccesses(true);
        device->UpdateROMWindowOffset(0x12345);
        const bool moves = kind >= 8;
        EXPECT_EQ(rig.gpu->Register(0xE208), moves ? 0xAB012345u : 0xAB000001u);
        EXPECT_EQ(Touched(*rig.gpu, 0xE208), moves);
        EXPECT_EQ(device->ReadROMWindowByte(0), RigEepromByte(moves ? 0x12344 : 0));
    }
}

// Enable and restore, checked on the registers and on the order of writes.
TEST(GpuRomAccess, IsoEnableSavesOnceAndTheOutermostRestorePutsEverythingBack)
{
    // On Avrel2b the first enable clears bit 0 of 0xE194 (0x101 to 0x100) and then zeroes the low
    // bits of 0xE208 (0xAB000001 to 0xAB000000). After the first write the debug port reads as
    // disabled.
    CSimGpuRig rig(Config(kDeviceKindAvrel2b));
    rig.gpu->SetRegister(0xE194, 0x101);
    rig.gpu->SetRegister(0xE208, 0xAB000001);
    CRefPtr<IDevice> device = IDevice::Create(rig.OpenAccessor(), kDeviceKindAvrel2b);
    rig.gpu->RecordAccesses(true);

    EXPECT_TRUE(device->IsDebugPortEnabled());
    device->EnableROMAccess();
    EXPECT_EQ(WritesOf(*rig.gpu),
              (std::vector<Access>{{true, 0xE194, 4, 0x100}, {true, 0xE208, 4, 0xAB000000}}));
    EXPECT_FALSE(device->IsDebugPortEnabled());
    // A second enable before the restore saves nothing: the saved state stays
    // the one found before the first.
    device->EnableROMAccess();
    // This restore only unwinds the nested enable, so both registers keep their enabled values.
    device->RestoreROMAccess();
    EXPECT_EQ(rig.gpu->Register(0xE194), 0x100u);
    EXPECT_EQ(rig.gpu->Register(0xE208), 0xAB000000u);

    rig.gpu->ClearAccesses();
    // This is the outermost restore. It writes the saved values in reverse order of the enable:
    // 0xE208 first, then 0xE194.
    device->RestoreROMAccess();
    EXPECT_EQ(WritesOf(*rig.gpu),
              (std::vector<Access>{{true, 0xE208, 4, 0xAB000001}, {true, 0xE194, 4, 0x101}}));
    EXPECT_TRUE(device->IsROMAccessEnabled());

    // A restore with nothing enabled writes nothing.
    rig.gpu->ClearAccesses();
    device->RestoreROMAccess();
    EXPECT_TRUE(WritesOf(*rig.gpu).empty());
}

TEST(GpuRomAccess, KindsWithoutAWindowOffsetLeaveItAlone)
{
    // Avrel2 has no window offset, so a full enable and restore never touches 0xE208. 0xE194 still
    // ends back at 1.
    CSimGpuRig rig(Config(kDeviceKindAvrel2));
    rig.gpu->SetRegister(0xE208, 0x1);
    CRefPtr<IDevice> device = IDevice::Create(rig.OpenAccessor(), kDeviceKindAvrel2);
    rig.gpu->RecordAccesses(true);
    {
        CROMAccessScope access(*device);
    }
    EXPECT_FALSE(Touched(*rig.gpu, 0xE208));
    EXPECT_EQ(rig.gpu->Register(0xE194), 1u);
}

// The scope's destructor runs while the out_of_range from the bad offset unwinds. The debug port
// and 0xE208 are therefore back even though the work inside never finished.
TEST(GpuRomAccess, AScopeRestoresWhenTheWorkInsideThrows)
{
    CSimGpuRig rig(Config(kDeviceKindCendra1));
    CRefPtr<IDevice> device = IDevice::Create(rig.OpenAccessor(), kDeviceKindCendra1);
    EXPECT_THROW(
        {
            CROMAccessScope access(*device);
            EXPECT_FALSE(device->IsDebugPortEnabled());
            device->ReadROMByte(-4);
        },
        std::out_of_range);
    EXPECT_TRUE(device->IsDebugPortEnabled());
    EXPECT_EQ(rig.gpu->Register(0xE208), 1u);
}

// On the legacy class the pins live in 0x1850 and the debug port in 0x1090. A nested enable and
// restore leave access on. Only the outermost restore leaves both registers at 1.
TEST(GpuRomAccess, LegacyPinsAndDebugPortRoundTrip)
{
    CSimGpuRig rig(Config(kDeviceKindLegacyGpu));
    CRefPtr<IDevice> device = IDevice::Create(rig.OpenAccessor(), kDeviceKindLegacyGpu);
    EXPECT_FALSE(device->IsROMAccessEnabled());
    device->EnableROMAccess();
    EXPECT_TRUE(device->IsROMAccessEnabled());
    EXPECT_FALSE(device->IsDebugPortEnabled());
    device->EnableROMAccess();
    device->RestoreROMAccess();
    EXPECT_TRUE(device->IsROMAccessEnabled());
    device->RestoreROMAccess();
    EXPECT_EQ(rig.gpu->Register(0x1850), 1u);
    EXPECT_EQ(rig.gpu->Register(0x1090), 1u);
}

// When the pins will not enable, the error is raised before the debug port at 0x1090 is written,
// and no saved state is left behind.
TEST(GpuRomAccess, LegacyPinsThatWillNotEnableStopBeforeTheDebugPort)
{
    SimGpuConfig config = Config(kDeviceKindLegacyGpu);
    config.promPinsStuck = true;
    CSimGpuRig rig(config);
    CRefPtr<IDevice> device = IDevice::Create(rig.OpenAccessor(), kDeviceKindLegacyGpu);
    rig.gpu->RecordAccesses(true);
    EXPECT_EQ(ErrorOf([&] { device->EnableROMAccess(); }), "Could not enable the PROM pins");
    EXPECT_FALSE(Touched(*rig.gpu, 0x1090));
    // The failed enable left nothing to restore.
    rig.gpu->ClearAccesses();
    device->RestoreROMAccess();
    EXPECT_TRUE(WritesOf(*rig.gpu).empty());
}

// Swallows writes that set the PROM pins again, as pins stuck enabled would.
class CPinsStuckEnabled : public ISimGpuRegisterHook
{
public:
    std::optional<uint32_t> ReadRegister(uint64_t, unsigned) override { return std::nullopt; }
    // Returning true swallows the write, so a write of 1 to 0x1850 never lands. Every other write,
    // and every read (which gets no value from the hook), is left to the simulated GPU.
    bool WriteRegister(uint64_t offset, unsigned, uint32_t value) override
    {
        return offset == 0x1850 && value == 1;
    }
};

TEST(GpuRomAccess, LegacyPinsThatWillNotDisableAreLoggedAndTheDebugPortIsStillRestored)
{
    CSimGpuRig rig(Config(kDeviceKindLegacyGpu));
    CRefPtr<IDevice> device = IDevice::Create(rig.OpenAccessor(), kDeviceKindLegacyGpu);
    device->EnableROMAccess();
    // The hook goes in only after the enable, so the enable still succeeds and only the restore
    // meets the stuck pins.
    rig.gpu->AddHook(std::make_shared<CPinsStuckEnabled>());
    std::ostringstream log;
    {
        // Console-tier messages go to the stream only inside this block.
        CScopedLogSink sink(GetLog(), &log, LogTier::Console, LogTier::Console);
        // A failure to disable the pins is logged, not thrown, and the restore goes on to the
        // debug port.
        EXPECT_NO_THROW(device->RestoreROMAccess());
    }
    EXPECT_EQ(log.str(), "Could not restore the PROM pins after EEPROM access: Could not "
                         "disable the PROM pins\n");
    EXPECT_EQ(rig.gpu->Register(0x1090), 1u);
    EXPECT_EQ(rig.gpu->Register(0x1850), 0u);
}

// Kind 5 keeps its control register at 0x1204, and kinds 6 and 11 at 0xE204. From 0xF4 the idle
// value comes out as 0xE3, which is 0xF4 with bits 2 and 4 cleared and bits 0 and 1 set.
TEST(GpuRomAccess, IdleControlSetsSelectAndSoftwareControlAndDropsTheClock)
{
    for (const uint32_t kind : {5u, 6u, 11u})
    {
        CSimGpuRig rig(Config(kind), 0x1000);
        CRefPtr<IDevice> device = IDevice::Create(rig.OpenAccessor(), static_cast<int32_t>(kind));
        device->WriteROMControl(0xF4);
        device->IdleROMControl();
        EXPECT_EQ(rig.gpu->Register(kind == 5 ? 0x1204 : 0xE204), 0xE3u) << kind;
    }
}

// Reads from 0x21000 through 0x21FFF are gated; 0x20FFF and 0x22000 just outside are not. A gated
// read first reads 0x1084, then writes it back with 0x800 set (0x12 to 0x812), makes the access
// and rewrites the saved 0x12. An ungated read is a single access.
TEST(GpuGate, ReadsOfTheGatedRangeOpenTheGateAroundTheAccess)
{
    CSimGpuRig rig(Config(kDeviceKindIso), 0x1000);
    rig.gpu->SetRegister(0x1084, 0x12);
    rig.gpu->SetRegister(0x20FFC, 0x66000000);
    rig.gpu->SetRegister(0x21000, 0xCAFE0001);
    rig.gpu->SetRegister(0x21FFC, 0x77000000);
    rig.gpu->SetRegister(0x22000, 0x88);
    CRefPtr<IDevice> device = IDevice::Create(rig.OpenAccessor(), kDeviceKindIso);
    struct Case
    {
        uint32_t offset;
        bool byte;
        uint32_t value;
        bool gated;
    };
    // A byte read returns that byte of its dword: 0x20FFF is the top byte of 0x66000000 at
    // 0x20FFC.
    const Case cases[] = {
        {0x20FFF, true, 0x66, false},
        {0x21000, false, 0xCAFE0001, true},
        {0x21FFF, true, 0x77, true},
        {0x22000, false, 0x88, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.offset);
        rig.gpu->RecordAccesses(true);
        rig.gpu->ClearAccesses();
        const uint32_t value = c.byte ? device->Read8(c.offset) : device->Read32(c.offset);
        EXPECT_EQ(value, c.value);
        const unsigned width = c.byte ? 1 : 4;
        const std::vector<Access> direct{{false, c.offset, width, c.value}};
        const std::vector<Access> throughGate{{false, 0x1084, 4, 0x12},
                                              {true, 0x1084, 4, 0x812},
                                              {false, c.offset, width, c.value},
                                              {true, 0x1084, 4, 0x12}};
        EXPECT_EQ(rig.gpu->Accesses(), c.gated ? throughGate : direct);
        EXPECT_EQ(rig.gpu->Register(0x1084), 0x12u);
    }
    // The legacy class has no gate: the read sees the gate shut.
    CSimGpuRig legacyRig(Config(kDeviceKindLegacyGpu), 0x1000);
    CRefPtr<IDevice> legacy = IDevice::Create(legacyRig.OpenAccessor(), kDeviceKindLegacyGpu);
    // Without the gate open, the rig answers a gated read with kGatedValue instead of the stored
    // 0xCAFE0001.
    EXPECT_EQ(legacy->Read32(0x21000), CSimGpu::kGatedValue);
}

TEST(GpuTimer, CountsVirtualNanosecondsUntilTheRegistersAreUnmapped)
{
    CSimGpuRig rig(Config(kDeviceKindDolvik), 0x1000);
    CRefPtr<IDevice> device = IDevice::Create(rig.OpenAccessor(), kDeviceKindDolvik);
    const uint32_t first = device->GetTimerValue();
    rig.machine->Clock().WaitMicroseconds(25);
    // On the virtual clock 25 µs shows as 25000, so the timer counts nanoseconds. Unsigned
    // subtraction keeps the difference right even if the counter wraps.
    EXPECT_EQ(device->GetTimerValue() - first, 25000u);
    device->UnmapRegisters();
    // Once the registers are unmapped, the timer reads 0.
    EXPECT_EQ(device->GetTimerValue(), 0u);

    CSimGpuRig legacyRig(Config(kDeviceKindLegacyGpu), 0x1000);
    CRefPtr<IDevice> legacy = IDevice::Create(legacyRig.OpenAccessor(), kDeviceKindLegacyGpu);
    legacyRig.machine->Clock().WaitMicroseconds(25);
    // The legacy class has no timer; it reads 0 however long the clock runs.
    EXPECT_EQ(legacy->GetTimerValue(), 0u);
    EXPECT_FALSE(legacy->IsI2CActive());
}

// Building a device leaves function config 0x64 at 0x4. The writable bits 0-1 of the stored 0x7
// are cleared, and bit 2, outside the mask 0x3, stays. Register 0x200 goes from 0x1 to 0x110001,
// with bits 16 and 20 added. Only kinds 6 and 8 also load 0x9200 with 31250 and 0x9210 with 625.
TEST(GpuSetUp, BuildingADeviceSetsUpTheHardwareOnce)
{
    struct Case
    {
        uint32_t kind;
        bool timerSetUp;
    };
    for (const Case c : {Case{6, true}, Case{8, true}, Case{9, false}, Case{13, false}})
    {
        SCOPED_TRACE(c.kind);
        CSimGpuRig rig(Config(c.kind), 0x1000);
        rig.function->Store(0x64, 4, 0x7);
        rig.function->SetWritableMask(0x64, 4, 0x3);
        rig.gpu->SetRegister(0x200, 0x1);
        CRefPtr<IDevice> device = IDevice::Create(rig.OpenAccessor(), static_cast<int32_t>(c.kind));
        EXPECT_EQ(rig.function->Stored(0x64, 4), 0x4u);
        EXPECT_EQ(rig.gpu->Register(0x200), 0x110001u);
        EXPECT_EQ(rig.gpu->Register(0x9200), c.timerSetUp ? 31250u : 0u);
        EXPECT_EQ(rig.gpu->Register(0x9210), c.timerSetUp ? 625u : 0u);
    }
    CSimGpuRig legacyRig(Config(kDeviceKindLegacyGpu), 0x1000);
    CRefPtr<IDevice> legacy = IDevice::Create(legacyRig.OpenAccessor(), kDeviceKindLegacyGpu);
    // The legacy class leaves 0x200 at the rig's 0.
    EXPECT_EQ(legacyRig.gpu->Register(0x200), 0u);
}

// Cendra2 rewrites 0x137280 from 0x01100000 to 0x87100808. It leaves 0x13726C, which differs from
// it in bit 0, as it was. It clears bit 0 of 0xE9F8 (5 to 4), sets 0x137190 to 3 and bit 0 of
// 0xE800, and does not change 0x13717C.
TEST(GpuClocks, Cendra2RaisesTheClocksItFindsAtTheirResetState)
{
    CSimGpuRig rig(Config(kDeviceKindCendra2), 0x1000);
    rig.gpu->SetRegister(0x137280, 0x01100000);
    rig.gpu->SetRegister(0x13726C, 0x01100001);
    rig.gpu->SetRegister(0xE9F8, 0x5);
    rig.gpu->SetRegister(0x13717C, 0x1);
    CRefPtr<IDevice> device = IDevice::Create(rig.OpenAccessor(), kDeviceKindCendra2);
    EXPECT_TRUE(device->InitializeClocks());
    EXPECT_EQ(rig.gpu->Register(0xE800) & 1u, 1u);
    EXPECT_EQ(rig.gpu->Register(0x137280), 0x87100808u);
    EXPECT_EQ(rig.gpu->Register(0x13726C), 0x01100001u);
    EXPECT_EQ(rig.gpu->Register(0xE9F8), 0x4u);
    EXPECT_EQ(rig.gpu->Register(0x137190), 0x3u);
    EXPECT_EQ(rig.gpu->Register(0x13717C), 0x1u);
}

TEST(GpuClocks, Cendra2GivesUpWhenTheClockIsNotReadyOrTheKindIsAnother)
{
    SimGpuConfig config = Config(kDeviceKindCendra2);
    config.clocksReady = false;
    CSimGpuRig rig(config, 0x1000);
    CRefPtr<IDevice> device = IDevice::Create(rig.OpenAccessor(), kDeviceKindCendra2);
    // When the clock is not ready, it returns false before 0xE800 is written.
    EXPECT_FALSE(device->InitializeClocks());
    EXPECT_EQ(rig.gpu->Register(0xE800), 0u);

    // The class is built directly, which bypasses the factory, so it carries a kind it would never
    // be built for. It checks that kind before any register access.
    CRefPtr<IDevice> otherKind(new CDeviceGPUCendra2Impl(rig.OpenAccessor(), kDeviceKindCendra1));
    rig.gpu->RecordAccesses(true);
    EXPECT_FALSE(otherKind->InitializeClocks());
    EXPECT_TRUE(rig.gpu->Accesses().empty());
}

TEST(GpuClocks, DolvikKindsRaiseTheirPllAndEstrelNone)
{
    {
        CSimGpuRig rig(Config(kDeviceKindDolvik), 0x1000);
        rig.gpu->SetRegister(0x1370A0, 0x2A);
        CRefPtr<IDevice> device = IDevice::Create(rig.OpenAccessor(), kDeviceKindDolvik);
        EXPECT_TRUE(device->InitializeClocks());
        // Dolvik moves 0x1370A0 from 0x2A to 0x25 and then writes 0x03000002 to both 0x137190 and
        // 0x13717C.
        EXPECT_EQ(rig.gpu->Register(0x1370A0), 0x25u);
        EXPECT_EQ(rig.gpu->Register(0x137190), 0x03000002u);
        EXPECT_EQ(rig.gpu->Register(0x13717C), 0x03000002u);
    }
    {
        SimGpuConfig config = Config(kDeviceKindDolvik);
        // When the PLL never locks, it returns false and 0x137190 is never written.
        config.pllNeverLocks = true;
        CSimGpuRig rig(config, 0x1000);
        CRefPtr<IDevice> device = IDevice::Create(rig.OpenAccessor(), kDeviceKindDolvik);
        EXPECT_FALSE(device->InitializeClocks());
        EXPECT_EQ(rig.gpu->Register(0x137190), 0u);
    }
    {
        CSimGpuRig rig(Config(kDeviceKindDolvik1), 0x1000);
        rig.gpu->SetRegister(0x1370A8, 0x12800000);
        rig.gpu->SetRegister(0x1370B8, 0xE01);
        CRefPtr<IDevice> device = IDevice::Create(rig.OpenAccessor(), kDeviceKindDolvik1);
        EXPECT_TRUE(device->InitializeClocks());
        // Dolvik1 sets 0x1370A0 to 4, rewrites 0x1370A8 from 0x12800000 to 0x09000000, and clears
        // bits 9 and 10 of 0x1370B8 (0xE01 to 0x801).
        EXPECT_EQ(rig.gpu->Register(0x1370A0), 0x4u);
        EXPECT_EQ(rig.gpu->Register(0x1370A8), 0x09000000u);
        EXPECT_EQ(rig.gpu->Register(0x1370B8), 0x801u);
    }
    // These kinds raise no clocks. They return false without a single register access.
    for (const uint32_t kind : {5u, 6u, 9u, 13u})
    {
        CSimGpuRig rig(Config(kind), 0x1000);
        CRefPtr<IDevice> device = IDevice::Create(rig.OpenAccessor(), static_cast<int32_t>(kind));
        rig.gpu->RecordAccesses(true);
        EXPECT_FALSE(device->InitializeClocks()) << kind;
        EXPECT_TRUE(rig.gpu->Accesses().empty()) << kind;
    }
}
} // namespace
