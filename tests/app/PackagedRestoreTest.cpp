// romuvise's restore run in process on a simulated adapter, its package
// slot stamped by the test: a backup file is written back only when its
// firmware is whole, each block's checksum included. The end-to-end tests
// hold the same rule for the built program; this one holds it for the
// application's code as this build compiles it.

#include "EngineeringRig.h"
#include "StampedPackageSlot.h"

#include "app/KRUserFlashApp.h"
#include "sim/SimGpu.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace
{
std::vector<uint8_t> RestoreFileBytes(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A byte of the first block's code, which only its checksum covers.
constexpr size_t kRestoreCodeByte = 0x200;

int RunPackagedApp(CEngineeringRig& rig, const std::vector<std::string>& words,
                   const std::string& keys = "")
{
    const std::unique_ptr<CKRUserFlashApp> app = rig.MakeApp<CKRUserFlashApp>(words);
    return rig.Run(*app, keys);
}

bool RestoreChipStartsWith(CEngineeringRig& rig, const std::vector<uint8_t>& firmware)
{
    auto* gpu = dynamic_cast<CSimGpu*>(rig.Machine().FindFunction(1, 0, 0)->Model());
    const std::vector<uint8_t> chip = gpu->Chip()->Contents().Read(0, firmware.size());
    return chip == firmware;
}
} // namespace

// The backup is taken of the factory firmware, the adapter is updated, and
// the backup written back: as it was saved, or with one byte of its firmware
// changed, which breaks its block's checksum. That one is refused before the
// adapter is written, with the update's firmware left on it.
TEST(PackagedRestore, ABackupWithOneChangedByteIsRefused)
{
    struct Case
    {
        const char* name;
        bool byteChanged;
    };
    const std::vector<uint8_t> factory = RigFirmware(0x86041A00);
    const std::vector<uint8_t> package = RigFirmware(0x86041C00);
    for (const Case& c : {Case{"as saved", false}, Case{"one byte changed", true}})
    {
        SCOPED_TRACE(c.name);
        CEngineeringRig rig({{1, 0, 0x0800, factory}});
        const CStampedPackageSlot slot(package);
        const std::string folder = rig.folder.Path().string();
        rig.Machine().SetStateDirectory(folder);
        ASSERT_EQ(RunPackagedApp(rig, {"-b", folder}), 0) << rig.out << rig.err;
        ASSERT_EQ(RunPackagedApp(rig, {}, "y"), 0) << rig.out << rig.err;
        ASSERT_TRUE(RestoreChipStartsWith(rig, package));
        if (c.byteChanged)
        {
            std::vector<uint8_t> file = RestoreFileBytes(rig.folder.Path() / "image000.bkr");
            ASSERT_GT(file.size(), kRestoreCodeByte);
            file[kRestoreCodeByte] ^= 0x01;
            rig.folder.WriteBytes("image000.bkr", file);
        }

        const int exitCode = RunPackagedApp(rig, {"-r", folder}, "y");
        if (!c.byteChanged)
        {
            EXPECT_EQ(exitCode, 0) << rig.out << rig.err;
            EXPECT_TRUE(Contains(rig.out, "Update successful.")) << rig.out;
            EXPECT_TRUE(RestoreChipStartsWith(rig, factory));
            continue;
        }
        EXPECT_EQ(exitCode, 2);
        EXPECT_EQ(rig.err,
                  "\nERROR: Invalid firmare restore image file: not a valid firmware image.\n");
        EXPECT_FALSE(Contains(rig.out, "CONFIRM")) << rig.out;
        EXPECT_TRUE(RestoreChipStartsWith(rig, package)) << "nothing written";
    }
}
