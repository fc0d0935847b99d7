// romuvise's update run in process on simulated adapters, its package slot
// stamped by the test: where the run ends, and what it says of the adapters
// it did not reach.

#include "EngineeringRig.h"
#include "StampedPackageSlot.h"

#include "app/KRUserFlashApp.h"
#include "sim/SimGpu.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
bool ChipHolds(CEngineeringRig& rig, uint8_t bus, const std::vector<uint8_t>& firmware)
{
    auto* gpu = dynamic_cast<CSimGpu*>(rig.Machine().FindFunction(bus, 0, 0)->Model());
    return gpu->Chip()->Contents().Read(0, firmware.size()) == firmware;
}
} // namespace

// The Varnex pre-merge ends the run at the first adapter, whose chip holds
// no Varnex store, by returning its status rather than by an exception:
// standard error still names the second adapter, which the run did not
// reach, with the step that updates it now, and that chip is left as it was.
TEST(PackagedUpdate, ARunEndedByAStatusNamesTheAdaptersItDidNotReach)
{
    const std::vector<uint8_t> old = RigFirmware(0x86041B00);
    CEngineeringRig rig({{1, 0, 0x0800, old}, {2, 0, 0x0800, old}});
    const CStampedPackageSlot slot(RigFirmware(0x86041C00), kPackageMergeVarnex);
    rig.Machine().SetStateDirectory(rig.folder.Path().string());

    const std::unique_ptr<CKRUserFlashApp> app = rig.MakeApp<CKRUserFlashApp>({});
    EXPECT_EQ(rig.Run(*app, "yy"), 16) << rig.out << rig.err;
    EXPECT_EQ(rig.err, "NOTE: The run ended before it reached the display adapter at "
                       "S:00,B:02,D:00,F:00. romuvise updates it once the display adapter at "
                       "S:00,B:01,D:00,F:00 no longer ends its run; to update it now without it, "
                       "run romvise, FILE being the firmware file romuvise's package was "
                       "stamped from (romstamp's input):\n"
                       "  romvise --pcisegbus=0:2:0.0 FILE\n");
    EXPECT_TRUE(ChipHolds(rig, 1, old));
    EXPECT_TRUE(ChipHolds(rig, 2, old));
}
