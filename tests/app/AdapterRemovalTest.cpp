// An adapter removed while a run writes its chip. On Linux the kernel revokes
// the adapter's register mapping and the driver transport turns the bus
// error of the next access into device_removed_error (tests/platform shows
// that). Here a transport over the simulated machine raises the same error
// for every access to the first adapter's registers once its chip has been
// erased or programmed: the run ends in order, with its error, the other
// adapter's display driver bound again, D3 cold allowed again, and the
// removed adapter's update record kept for a later run.

#include "EngineeringRig.h"

#include "core/Exceptions.h"
#include "sim/SimDisplay.h"
#include "sim/SimDriverTransport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace
{
constexpr uint32_t kNewerVersion = 0x86041C00;
// The rig places the first GPU's BAR0 here (16 MiB).
constexpr uint64_t kFirstGpuBar = 0xC0000000;
constexpr uint64_t kFirstGpuBarSize = 0x1000000;

class CRemovedAfterFirstWrite : public CSimDriverTransport
{
public:
    using CSimDriverTransport::CSimDriverTransport;

    uint8_t ReadMemory8(uint64_t linear) override
    {
        Reach(linear);
        return CSimDriverTransport::ReadMemory8(linear);
    }
    uint16_t ReadMemory16(uint64_t linear) override
    {
        Reach(linear);
        return CSimDriverTransport::ReadMemory16(linear);
    }
    uint32_t ReadMemory32(uint64_t linear) override
    {
        Reach(linear);
        return CSimDriverTransport::ReadMemory32(linear);
    }
    void WriteMemory8(uint64_t linear, uint8_t value) override
    {
        Reach(linear);
        CSimDriverTransport::WriteMemory8(linear, value);
    }
    void WriteMemory16(uint64_t linear, uint16_t value) override
    {
        Reach(linear);
        CSimDriverTransport::WriteMemory16(linear, value);
    }
    void WriteMemory32(uint64_t linear, uint32_t value) override
    {
        Reach(linear);
        CSimDriverTransport::WriteMemory32(linear, value);
    }

private:
    void Reach(uint64_t linear)
    {
        const SimCounters& counters = Machine().Counters();
        const uint64_t physical = linear - kLinearOffset;
        const bool firstGpu =
            physical >= kFirstGpuBar && physical - kFirstGpuBar < kFirstGpuBarSize;
        if (firstGpu && counters.Get("spi.erases") + counters.Get("spi.programs") > 0)
        {
            throw device_removed_error(
                "The display adapter at 0000:01:00.0 was removed during the run.");
        }
    }
};
} // namespace

TEST(AdapterRemoval, ARemovedAdapterEndsTheRunAndTheOthersGetTheirDriverBack)
{
    CEngineeringRig rig({{.bus = 1, .firmware = RigFirmware()}, {.bus = 2, .firmware = RigFirmware()}});
    rig.Machine().SetStateDirectory(rig.folder.Path().string());
    // The rig's scope owns the machine and takes the transport away at its end.
    std::shared_ptr<CSimMachine> machine(std::shared_ptr<CSimMachine>(), &rig.Machine());
    InstallDriverTransport(CRefPtr<IDriverTransport>(new CRemovedAfterFirstWrite(machine)));
    // Relative: a first plain word that starts with '/' reads as an option.
    const std::string file = std::filesystem::relative(
                                 rig.folder.WriteBytes("n.rom", RigFirmware(kNewerVersion)))
                                 .string();

    EXPECT_EQ(rig.Run({"--index=0", "--auto", file}), 2) << rig.out << rig.err;

    EXPECT_TRUE(Contains(rig.err, "\nERROR: The display adapter at 0000:01:00.0 was removed "
                                  "during the run.\n"))
        << rig.err;
    EXPECT_TRUE(rig.DriverBound(2, 0));
    EXPECT_TRUE(GetSimDisplayDevices()->IsD3ColdAllowed("0000:02:00.0"));
    EXPECT_TRUE(std::filesystem::exists(rig.folder.Path() / "update-0000-01-00.0.rec"));
}
