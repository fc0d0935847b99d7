// Adapters whose firmware begins with an init-from-ROM segment, as processes:
// both programs update them whatever the segment's size, the chain behind it
// read for the blank test, the compatibility check and the board's 0x85
// block; and the sample tool puts the subsystem it is given into the
// segment's header.

#include "ProgramRun.h"

#include "image/IROMImage.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

TEST(InitFromRomRun, BothProgramsUpdateAnAdapterWhateverItsSegmentSize)
{
    for (const uint32_t segment : {0x200u, 0xF80u, 0xF81u, 0x1000u, 0x2000u})
    {
        SCOPED_TRACE("segment " + std::to_string(segment));
        const std::vector<uint8_t> old = MakeFirmware({.initFromRom = segment});
        const std::vector<uint8_t> newer =
            MakeFirmware({.version = 0x86041C00, .initFromRom = segment});
        CProgramFolder folder;
        folder.WriteFile("n.rom", newer);
        ASSERT_EQ(folder.Stamp(newer).exitCode, 0);

        folder.MakeMachine({old});
        ProgramResult run = folder.Romvise("n.rom", "y");
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        ExpectTexts(run.out + run.err, {"Replace with - Version:86.04.1C.00.02", "Update successful."},
                    {"ERROR", "Detecting GPU failed"});
        EXPECT_TRUE(ChipHolds(folder.Chip(0), newer));

        folder.MakeMachine({old});
        run = folder.Updater("", "y");
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_TRUE(Contains(run.out, "Update successful.")) << run.out;
        EXPECT_TRUE(ChipHolds(folder.Chip(0), newer));
    }
}

// The board's 0x85 block stays on the board whatever init-from-ROM segment
// its firmware and the new one begin with: both programs put it at the end
// of the new chain in place of the new firmware's own, as with no segment.
TEST(InitFromRomRun, BothProgramsKeepTheBoardsBlockWhateverTheSegment)
{
    const std::vector<uint8_t> board = {0xDE, 0xAD, 0xBE, 0xEF, 0x42};
    const std::vector<uint8_t> package = {0xCA, 0xFE, 0xF0, 0x0D, 0x07};
    const struct
    {
        const char* name;
        std::function<ProgramResult(const CProgramFolder&)> run;
    } programs[] = {
        {"romvise", [](const CProgramFolder& folder) { return folder.Romvise("n.rom --auto"); }},
        {"romuvise", [](const CProgramFolder& folder) { return folder.Updater("", "y"); }},
    };
    for (const uint32_t segment : {0u, 0x200u, 0x1000u, 0x2000u})
    {
        const std::vector<uint8_t> old = MakeFirmware({.initFromRom = segment, .boardBlock = board});
        const std::vector<uint8_t> newer =
            MakeFirmware({.version = 0x86041C00, .initFromRom = segment, .boardBlock = package});
        const std::vector<uint8_t> expected =
            MakeFirmware({.version = 0x86041C00, .initFromRom = segment, .boardBlock = board});
        CProgramFolder folder;
        folder.WriteFile("n.rom", newer);
        ASSERT_EQ(folder.Stamp(newer).exitCode, 0);
        for (const auto& program : programs)
        {
            SCOPED_TRACE(std::string(program.name) + ", segment " + std::to_string(segment));
            folder.MakeMachine({old});
            const ProgramResult run = program.run(folder);
            EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
            EXPECT_TRUE(Contains(run.out, "Update successful.")) << run.out;
            EXPECT_TRUE(ChipHolds(folder.Chip(0), expected));
        }
    }
}

// The segment's header carries the subsystem given, in an unsigned and in a
// signed image.
TEST(InitFromRomRun, SampleFirmwareCarriesItsSubsystemInTheSegment)
{
    for (const std::string sign : {"", " --sign keys"})
    {
        SCOPED_TRACE(sign);
        CProgramFolder folder;
        const ProgramResult made = folder.Run(std::string(MAKEFIRMWARE_PATH) +
                                              " --init-from-rom 1000 --subsystem 7E2B:0042" +
                                              sign + " f.rom");
        ASSERT_EQ(made.exitCode, 0) << made.err;
        const std::vector<uint8_t> bytes = folder.ReadFile("f.rom");
        CRefPtr<IROMImage> image =
            IROMImage::CreateFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
        image->Parse();
        EXPECT_EQ(image->GetIFRImageSize(), 0x1000u);
        EXPECT_EQ(image->GetIFRSubsystemID(), 0x00427E2Bu);
        EXPECT_EQ(image->GetSubsystemDeviceID(), 0x0042);
    }
}
