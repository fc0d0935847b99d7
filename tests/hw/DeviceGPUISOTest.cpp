// The I2C side of the GPU devices: ports by architecture, line registers by
// generation, controller ports, the hardware mutex with its contention, the
// display probe and the pad configuration, on simulated GPUs.

#include "core/Console.h"
#include "hw/catalogue/AdapterCatalogue.h"
#include "hw/device/DeviceGPUGenerationsImpl.h"
#include "hw/device/DeviceGPULegacyImpl.h"
#include "hw/device/I2CPortScope.h"
#include "sim/SimI2CSlaves.h"
#include "testkit/machine/SimGpuRig.h"

#include <gtest/gtest.h>

#include <sstream>

namespace
{
using Ports = std::vector<uint8_t>;

SimGpuConfig ConfigOfArchitecture(uint32_t kind, uint32_t architecture, uint32_t implementation = 0)
{
    // Starts from the kind's default simulated GPU and overrides only the architecture and
    // implementation that select ports, register layout and mutex.
    SimGpuConfig config = SimGpuConfigForKind(kind);
    config.architecture = architecture;
    config.implementation = implementation;
    return config;
}

// A rig with a GPU device of the kind over it.
struct GpuUnderTest
{
    // The rig is declared before device, so it is built first and its accessor can be opened in
    // the device's initializer.
    GpuUnderTest(uint32_t kind, uint32_t architecture, uint32_t implementation = 0)
        : rig(ConfigOfArchitecture(kind, architecture, implementation), 0x1000),
          device(IDevice::Create(rig.OpenAccessor(), static_cast<int32_t>(kind)))
    {
    }
    // This is a reference dynamic_cast, so it throws std::bad_cast if the kind did not create an
    // ISO-family device.
    CDeviceGPUISOImpl& Iso() { return dynamic_cast<CDeviceGPUISOImpl&>(*device.get()); }

    CSimGpuRig rig;
    CRefPtr<IDevice> device;
};

Ports Range(uint8_t count)
{
    // Gives ports 0 through count - 1.
    Ports ports;
    for (uint8_t port = 0; port < count; ++port)
    {
        ports.push_back(port);
    }
    return ports;
}

TEST(GpuPorts, PortsAndMutexFollowArchitectureAndImplementation)
{
    struct Case
    {
        uint32_t architecture;
        uint32_t implementation;
        uint8_t portCount;
        bool mutex;
    };
    // Port counts step from 4 to 6 to 10 with architecture and, at 9 and 10, with implementation.
    // In these cases the hardware mutex is present only where there are 10 ports.
    const Case cases[] = {
        {5, 3, 4, false},  {8, 0, 4, false},  {9, 2, 4, false},
        {9, 1, 6, false},  {10, 6, 6, false}, {10, 12, 6, false},
        {10, 8, 10, true}, {11, 0, 10, true}, {0x13, 15, 10, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.architecture << "/" << c.implementation);
        GpuUnderTest gpu(kDeviceKindIso, c.architecture, c.implementation);
        EXPECT_EQ(gpu.device->GetI2CPorts(), Range(c.portCount));
        EXPECT_EQ(gpu.Iso().HasHardwareMutex(), c.mutex);
    }
    GpuUnderTest legacy(kDeviceKindLegacyGpu, 4);
    // The legacy device has ports 0 to 2 but refuses to acquire any of them.
    EXPECT_EQ(legacy.device->GetI2CPorts(), (Ports{0, 1, 2}));
    EXPECT_FALSE(legacy.device->AcquireI2CPort(0, nullptr));
}

TEST(GpuPorts, RegisterBlocksByGeneration)
{
    GpuUnderTest iso(kDeviceKindIso, 11);
    GpuUnderTest avrel(kDeviceKindAvrel2, 11);
    struct Case
    {
        uint32_t kind;
        uint8_t port;
        uint32_t iso;
        uint32_t later;
    };
    // In the later layout a port's register is 0xD014 + 32 * port, shifted per kind: kind 3, port
    // 5 gives 0xD0B4, kind 4 gives 4 less, kind 0 gives 0x10 less, and kind 7 has none (0). The
    // ISO addresses do not follow one stride.
    const Case cases[] = {
        {3, 0, 0xE138, 0xD014}, {3, 5, 0xE274, 0xD0B4}, {3, 7, 0xE780, 0xD0F4},
        {4, 5, 0xE270, 0xD0B0}, {0, 5, 0xE25C, 0xD0A4}, {6, 2, 0xE368, 0xD058},
        {7, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(iso.Iso().GetI2CPortRegister(c.kind, c.port), c.iso)
            << c.kind << "/" << int(c.port);
        EXPECT_EQ(avrel.Iso().GetI2CPortRegister(c.kind, c.port), c.later)
            << c.kind << "/" << int(c.port);
    }
}

TEST(GpuPorts, BeginAndEndPutThePortUnderSoftwareControlAndBack)
{
    GpuUnderTest gpu(kDeviceKindAvrel2, 12);
    CSimGpu& sim = *gpu.rig.gpu;
    // Port 7's register is 0xD014 + 32 * 7 = 0xD0F4. Preloading 0x0B there makes port 7 a
    // controller port on architecture 12, but not on 11.
    sim.SetRegister(0xD014 + 32 * 7, 0x0B);
    EXPECT_TRUE(gpu.Iso().IsControllerPort(7));
    ASSERT_TRUE(gpu.device->AcquireI2CPort(7, nullptr));
    gpu.device->BeginI2CPortAccess(7);
    // While software controls the port, 0xE550 holds 0xC001; it is cleared when access ends.
    EXPECT_EQ(sim.Register(0xE550), 0xC001u);
    // Bits 4-5 hold the live levels the device read back with the register.
    EXPECT_EQ(sim.Register(0xD014 + 32 * 7) & 0xFu, 0x07u);
    gpu.device->EndI2CPortAccess(7);
    EXPECT_EQ(sim.Register(0xD014 + 32 * 7) & 0xFu, 0x0Bu);
    EXPECT_EQ(sim.Register(0xE550), 0u);
    EXPECT_TRUE(gpu.device->ReleaseI2CPort(7, nullptr));

    GpuUnderTest other(kDeviceKindAvrel2, 11);
    EXPECT_FALSE(other.Iso().IsControllerPort(7));
    EXPECT_FALSE(other.Iso().IsControllerPort(5));
}

TEST(GpuLines, LinesReadLiveLevelsAndWritesKeepTheUnknownLineAlone)
{
    for (const uint32_t kind : {6u, 9u})
    {
        SCOPED_TRACE(kind);
        GpuUnderTest gpu(kind, 11);
        CDeviceGPUISOImpl& iso = gpu.Iso();
        CSimI2CBus& bus = gpu.rig.gpu->Port(2);
        if (kind == 6)
        {
            // Only kind 6 is checked for an initially unknown cache, {-1, -1}.
            EXPECT_EQ(iso.GetCachedI2CLines(2), (I2CLineState{-1, -1}));
        }
        // A -1 leaves that line undriven, so SCL stays high on the bus and the cache records it as
        // 1.
        iso.SetI2CLines(2, {0, -1});
        EXPECT_FALSE(bus.Sda());
        EXPECT_TRUE(bus.Scl());
        EXPECT_EQ(iso.GetCachedI2CLines(2), (I2CLineState{0, 1}));
        bus.HoldClockLow(true);
        EXPECT_EQ(iso.GetI2CLines(2), (I2CLineState{0, 0}));
        // The cache keeps what was driven, not what the bus shows.
        EXPECT_EQ(iso.GetCachedI2CLines(2), (I2CLineState{0, 1}));
        // Waiting for SCL high while the bus holds it low returns 6, the timeout code also seen in
        // TransferI2CByte. Waiting for an SDA level already present returns 0.
        EXPECT_EQ(iso.WaitI2CLines(2, {-1, 1}), 6);
        EXPECT_EQ(iso.WaitI2CLines(2, {0, -1}), 0);
        gpu.rig.gpu->RecordAccesses(true);
        // A wait on neither line still reads the lines once and then returns 0.
        EXPECT_EQ(iso.WaitI2CLines(2, {-1, -1}), 0);
        EXPECT_EQ(gpu.rig.gpu->Accesses().size(), 1u);
    }
}

TEST(GpuLines, AByteTransferStopsAtTheFirstBitThatTimesOut)
{
    GpuUnderTest gpu(kDeviceKindIso, 11);
    CDeviceGPUISOImpl& iso = gpu.Iso();
    // Port access must begin before bits are shifted through the line registers.
    gpu.device->BeginI2CPortAccess(0);
    uint8_t in = 0;
    EXPECT_EQ(iso.TransferI2CByte(0, 0x00, in), 0);
    EXPECT_EQ(in, 0x00);
    gpu.rig.gpu->Port(0).HoldClockLow(true);
    gpu.rig.gpu->RecordAccesses(true);
    in = 0;
    // With SCL held low, the first bit times out and the transfer stops with 6; its three line
    // writes are counted below.
    EXPECT_EQ(iso.TransferI2CByte(0, 0xFF, in), 6);
    // One bit: the clock rose no further than the first wait.
    size_t lineWrites = 0;
    for (const CSimGpu::Access& access : gpu.rig.gpu->Accesses())
    {
        lineWrites += access.write ? 1 : 0;
    }
    EXPECT_EQ(lineWrites, 3u);
}

// Mutex 5 and the ports that hold it.
TEST(GpuMutex, APortTakenByAnotherAgentIsRefusedAndTheMutexLeftToIt)
{
    GpuUnderTest gpu(kDeviceKindIso, 11);
    CSimGpu& sim = *gpu.rig.gpu;
    // Agent 0x42 holds mutex 5, which guards the I2C ports. The refused acquire waits at least
    // 100000 µs of simulated time before giving up.
    sim.HoldMutex(5, 0x42);
    const uint64_t before = gpu.rig.machine->Clock().NowMicroseconds();
    EXPECT_FALSE(gpu.device->AcquireI2CPort(1, nullptr));
    EXPECT_GE(gpu.rig.machine->Clock().NowMicroseconds() - before, 100000u);
    EXPECT_EQ(gpu.Iso().GetAcquiredPortMask(), 0u);
    EXPECT_EQ(sim.MutexOwner(5), 0x42) << "the refused request released nothing";
    // When the other agent lets go, the mutex is free.
    sim.ReleaseHeldMutex(5);
    EXPECT_EQ(sim.MutexOwner(5), 0);

    EXPECT_TRUE(gpu.device->AcquireI2CPort(1, nullptr));
    const uint32_t id = gpu.Iso().GetMutexOwnerId();
    EXPECT_NE(id, CDeviceGPUISOImpl::kNoMutexId);
    EXPECT_EQ(sim.MutexOwner(5), id);
}

TEST(GpuMutex, AnAgentThatGivesUpNeverTakesTheMutexFromItsHolder)
{
    // Two agents of the program on one GPU, both reaching it over the bus:
    // they differ only in the IDs the mutex unit gave them.
    GpuUnderTest gpu(kDeviceKindIso, 11);
    CSimGpu& sim = *gpu.rig.gpu;
    // The second device is opened over the same rig, so both devices reach the same simulated
    // mutex unit.
    CRefPtr<IDevice> second = IDevice::Create(gpu.rig.OpenAccessor(), kDeviceKindIso);
    auto& a = gpu.Iso();
    auto& b = dynamic_cast<CDeviceGPUISOImpl&>(*second.get());

    ASSERT_TRUE(gpu.device->AcquireI2CPort(1, nullptr));
    const uint32_t aId = a.GetMutexOwnerId();
    EXPECT_EQ(sim.MutexOwner(5), aId);

    EXPECT_FALSE(second->AcquireI2CPort(1, nullptr));
    EXPECT_NE(b.GetMutexOwnerId(), aId);
    EXPECT_EQ(b.GetAcquiredPortMask(), 0u);
    // A still holds mutex 5, as it believes.
    EXPECT_EQ(sim.MutexOwner(5), aId);
    EXPECT_TRUE(a.IsMutexOwned(5));
    EXPECT_FALSE(b.IsMutexOwned(5));

    // When A lets go the mutex is free: B's abandoned request does not take it.
    EXPECT_TRUE(gpu.device->ReleaseI2CPort(1, nullptr));
    EXPECT_EQ(sim.MutexOwner(5), 0);
    EXPECT_TRUE(second->AcquireI2CPort(1, nullptr));
    EXPECT_EQ(sim.MutexOwner(5), b.GetMutexOwnerId());
    // While B holds the mutex, A's request fails and does not disturb B's ownership.
    EXPECT_FALSE(gpu.device->AcquireI2CPort(1, nullptr));
    EXPECT_EQ(sim.MutexOwner(5), b.GetMutexOwnerId());
    EXPECT_TRUE(second->ReleaseI2CPort(1, nullptr));
    EXPECT_EQ(sim.MutexOwner(5), 0);
}

TEST(GpuMutex, TheMutexIsHeldFromTheFirstPortToTheLast)
{
    // Ports 1 and 2 set bits 1 and 2 of the mask (0x6). Releasing port 1 returns false while port
    // 2 still keeps the mutex held.
    GpuUnderTest gpu(kDeviceKindDolvik, 0x10);
    CSimGpu& sim = *gpu.rig.gpu;
    sim.RecordAccesses(true);
    ASSERT_TRUE(gpu.device->AcquireI2CPort(1, nullptr));
    ASSERT_TRUE(gpu.device->AcquireI2CPort(2, nullptr));
    EXPECT_EQ(gpu.Iso().GetAcquiredPortMask(), 0x6u);
    EXPECT_FALSE(gpu.device->ReleaseI2CPort(1, nullptr));
    EXPECT_NE(sim.MutexOwner(5), 0);
    EXPECT_TRUE(gpu.device->ReleaseI2CPort(2, nullptr));
    EXPECT_EQ(sim.MutexOwner(5), 0);
    // Dolvik's mutex unit: mutex 5 at 0xDF08 + 20.
    bool dolvikRegister = false;
    for (const CSimGpu::Access& access : sim.Accesses())
    {
        dolvikRegister |= access.write && access.offset == 0xDF1C;
    }
    EXPECT_TRUE(dolvikRegister);

    // Releasing every port with none held still gives back a mutex held.
    ASSERT_TRUE(gpu.Iso().AcquireMutex(5));
    EXPECT_TRUE(gpu.device->ReleaseI2CPort(CDeviceGPUISOImpl::kAllPorts, nullptr));
    EXPECT_EQ(sim.MutexOwner(5), 0);
    EXPECT_FALSE(gpu.Iso().AcquireMutex(32));
}

TEST(GpuMutex, WithoutAHardwareMutexPortsAreTakenWithoutTouchingIt)
{
    // Architecture 9, implementation 1 has no hardware mutex, so acquire and release succeed and
    // every recorded access stays below 0x10A480.
    GpuUnderTest gpu(kDeviceKindCendra1, 9, 1);
    gpu.rig.gpu->RecordAccesses(true);
    EXPECT_TRUE(gpu.device->AcquireI2CPort(5, nullptr));
    EXPECT_TRUE(gpu.device->ReleaseI2CPort(5, nullptr));
    for (const CSimGpu::Access& access : gpu.rig.gpu->Accesses())
    {
        EXPECT_LT(access.offset, 0x10A480u);
    }
}

TEST(GpuMutex, InvalidPortsAreReportedAndUnmappingGivesEverythingBack)
{
    GpuUnderTest gpu(kDeviceKindIso, 9, 2);
    std::ostringstream consoleOut;
    std::ostringstream consoleErr;
    CConsole console(consoleOut, consoleErr, nullptr);
    // Architecture 9, implementation 2 has ports 0 to 3, so ports 4 and 0x0C are reported on the
    // console's output stream as two-digit hex.
    EXPECT_FALSE(gpu.device->AcquireI2CPort(4, &console));
    gpu.device->ReleaseI2CPort(0x0C, &console);
    EXPECT_EQ(consoleOut.str(), "ERROR : Invalid I2C Port 04\nERROR : Invalid I2C Port 0C\n");

    GpuUnderTest held(kDeviceKindIso, 11);
    ASSERT_TRUE(held.device->AcquireI2CPort(3, nullptr));
    // Unmapping clears the port mask, forgets the owner ID, and frees mutex 5 in the simulator.
    held.device->UnmapRegisters();
    EXPECT_EQ(held.Iso().GetAcquiredPortMask(), 0u);
    EXPECT_EQ(held.Iso().GetMutexOwnerId(), CDeviceGPUISOImpl::kNoMutexId);
    EXPECT_EQ(held.rig.gpu->MutexOwner(5), 0);
}

TEST(GpuMutex, ADeviceThatGoesWhileHoldingAPortLetsTheMutexGo)
{
    // Each generation gives the mutex back through its own mutex unit.
    for (const uint32_t kind : {kDeviceKindIso, kDeviceKindDolvik, kDeviceKindEstrel})
    {
        SCOPED_TRACE(kind);
        GpuUnderTest gpu(kind, 11);
        ASSERT_TRUE(gpu.device->AcquireI2CPort(3, nullptr));
        ASSERT_NE(gpu.rig.gpu->MutexOwner(5), 0);
        // Dropping the last reference destroys the device, and that alone frees mutex 5.
        gpu.device = nullptr;
        EXPECT_EQ(gpu.rig.gpu->MutexOwner(5), 0);
    }
}

TEST(GpuMutex, APortScopeGivesThePortBackWhenTheWorkInsideThrows)
{
    GpuUnderTest gpu(kDeviceKindIso, 11);
    CSimGpu& sim = *gpu.rig.gpu;
    // While the scope holds port 1, 0xE150 reads 0x7; after the throw unwinds the scope, it is
    // back at 0x3 and the mutex is free.
    EXPECT_THROW(
        {
            const CI2CPortScope held(*gpu.device, 1, nullptr);
            ASSERT_TRUE(held.IsHeld());
            EXPECT_EQ(sim.Register(0xE150), 0x7u);
            EXPECT_NE(sim.MutexOwner(5), 0);
            throw std::runtime_error("transaction failed");
        },
        std::runtime_error);
    EXPECT_EQ(sim.Register(0xE150), 0x3u);
    EXPECT_EQ(sim.MutexOwner(5), 0);
    EXPECT_EQ(gpu.Iso().GetAcquiredPortMask(), 0u);

    sim.HoldMutex(5, 0x42);
    // When the mutex is held elsewhere, the scope reports not held and leaves 0xE150 untouched.
    const CI2CPortScope refused(*gpu.device, 1, nullptr);
    EXPECT_FALSE(refused.IsHeld());
    EXPECT_EQ(sim.Register(0xE150), 0x3u);
}

TEST(GpuProbe, ADisplayOnAnyPortOrABusyControllerMeansI2CIsActive)
{
    {
        GpuUnderTest gpu(kDeviceKindIso, 11);
        // The probe tries port 0 (no acknowledgement, A0-) and then port 2 (acknowledged, A0+),
        // and stops there, so port 3 sees no traffic. It also gives the mutex back afterwards.
        gpu.rig.gpu->Port(2).AddSlave(std::make_shared<CSimDisplaySlave>());
        EXPECT_TRUE(gpu.device->IsI2CActive());
        EXPECT_EQ(gpu.rig.gpu->Port(0).TraceText(), "S A0- P");
        EXPECT_EQ(gpu.rig.gpu->Port(2).TraceText(), "S A0+ P");
        EXPECT_EQ(gpu.rig.gpu->Port(3).TraceText(), "");
        EXPECT_EQ(gpu.rig.gpu->MutexOwner(5), 0);
    }
    {
        GpuUnderTest gpu(kDeviceKindCendra1, 11);
        EXPECT_FALSE(gpu.device->IsI2CActive());
        // On Cendra1 the controller-busy bit is bit 28 at 0xE4E8 + 80 * port; here it is set for
        // port 3.
        gpu.rig.gpu->SetRegister(0xE4E8 + 80 * 3, 1u << 28);
        EXPECT_TRUE(gpu.device->IsI2CActive());
    }
    {
        GpuUnderTest gpu(kDeviceKindCendra2, 11);
        // Cendra2 ignores 0xE4E8 and reads its busy bit at 0xD958 + 80 * port.
        gpu.rig.gpu->SetRegister(0xE4E8, 1u << 28);
        EXPECT_FALSE(gpu.device->IsI2CActive());
        gpu.rig.gpu->SetRegister(0xD958 + 80, 1u << 28);
        EXPECT_TRUE(gpu.device->IsI2CActive());
    }
    {
        // A port another agent holds is skipped.
        GpuUnderTest gpu(kDeviceKindIso, 11);
        gpu.rig.gpu->Port(2).AddSlave(std::make_shared<CSimDisplaySlave>());
        // The display on port 2 goes unseen because the probe cannot take mutex 5 from agent 0x42.
        gpu.rig.gpu->HoldMutex(5, 0x42);
        EXPECT_FALSE(gpu.device->IsI2CActive());
    }
}

TEST(GpuPads, ConfigurationRoundTripsThroughEachLayout)
{
    // Written as mode 2, option1 1, option2 0, option3 1, state 0; the read-back below reports
    // state 1.
    const I2CPortConfig wanted{2, 1, 0, 1, 0};
    {
        GpuUnderTest gpu(kDeviceKindIso, 11);
        gpu.rig.gpu->SetRegister(0xE108, 0x40);
        gpu.device->SetI2CPortConfig(9, wanted);
        // The ISO layout turns 0x40 at 0xE108 into 0xD0 and sets bit 25 of 0xE100 for port 9.
        EXPECT_EQ(gpu.rig.gpu->Register(0xE108), 0xD0u);
        EXPECT_EQ(gpu.rig.gpu->Register(0xE100), 1u << 25);
        I2CPortConfig read;
        gpu.device->GetI2CPortConfig(9, read);
        EXPECT_EQ(read.mode, 2);
        EXPECT_EQ(read.option1, 1);
        EXPECT_EQ(read.option2, 0);
        EXPECT_EQ(read.option3, 1);
        EXPECT_EQ(read.state, 1);
    }
    {
        GpuUnderTest gpu(kDeviceKindAvrel2, 11);
        gpu.rig.gpu->SetRegister(0xD61C, 0x4000);
        gpu.device->SetI2CPortConfig(3, wanted);
        // The later layout keeps port 3's fields in 0xD61C (0x4000 becomes 0xD002) and leaves
        // 0xD604 at 0.
        EXPECT_EQ(gpu.rig.gpu->Register(0xD61C), 0xD002u);
        EXPECT_EQ(gpu.rig.gpu->Register(0xD604), 0u);
        I2CPortConfig read;
        gpu.device->GetI2CPortConfig(3, read);
        EXPECT_EQ(read.mode, 2);
        EXPECT_EQ(read.option1, 1);
        EXPECT_EQ(read.option3, 1);
        EXPECT_EQ(read.state, 1);
    }
}
} // namespace
