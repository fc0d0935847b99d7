// romstamp on copies of the built romuvise: what it writes into the slot and
// the control block, and the programs and packages it refuses.

#include "ProgramRun.h"
#include "testkit/image/KrromWriter.h"
#include "testkit/varnex/VarnexStoreBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

namespace
{
// 0x300000 is 3145728 bytes; SlotWith puts a four-byte length in front of the package, so a
// package can fill at most 3145724 of them, the upper bound that the "package too large" case
// expects.
constexpr size_t kSlotSize = 0x300000;

// The fields a stamp writes, read back from a program so that each can be compared with what the
// stamp was given.
struct StampedFields
{
    std::vector<uint8_t> slot;
    uint16_t subsystemVendor = 0;
    uint16_t subsystemDevice = 0;
    uint32_t flags = 0;
    uint16_t boardId = 0;
    std::string name;
};

// Twenty-four bytes: zeros at 0 to 7, the 15 letters with no terminator at 8 to 22, and 0xFF at
// 23; ReadStamp reads the fields at fixed offsets from the start of this match, all past these 24
// bytes.
std::vector<uint8_t> ControlBlockPattern()
{
    std::vector<uint8_t> pattern(24, 0);
    std::memcpy(pattern.data() + 8, "ROMUVISE_STRUCT", 15);
    pattern[23] = 0xFF;
    return pattern;
}

// The control block: the last match, as a package in the slot in front of
// it may hold the pattern too.
size_t FindControlBlock(const std::vector<uint8_t>& program)
{
    const std::vector<uint8_t> pattern = ControlBlockPattern();
    // find_end returns the start of the last match. That matters when a package in the slot holds
    // the pattern, as the package planted at 0x8000 in the second test does.
    const auto at = std::find_end(program.begin(), program.end(), pattern.begin(), pattern.end());
    EXPECT_NE(at, program.end());
    return static_cast<size_t>(at - program.begin());
}

StampedFields ReadStamp(const std::vector<uint8_t>& program)
{
    const size_t at = FindControlBlock(program);
    StampedFields fields;
    // The slot is the kSlotSize bytes that end where the control block begins.
    fields.slot.assign(program.begin() + static_cast<long>(at - kSlotSize),
                       program.begin() + static_cast<long>(at));
    // Little-endian 16-bit read: bytes 2B 7E at an offset give 0x7E2B, the vendor that --subsystem
    // 7E2B:1234 sets.
    auto word = [&](size_t offset) { return static_cast<uint16_t>(program[at + offset] | program[at + offset + 1] << 8); };
    fields.subsystemVendor = word(0x1A);
    fields.subsystemDevice = word(0x1C);
    // Low word at 0x20 and high word at 0x22, so flags 0x430 appear as the bytes 30 04 00 00.
    fields.flags = static_cast<uint32_t>(word(0x20) | word(0x22) << 16);
    fields.boardId = word(0x26);
    // Read as a NUL-terminated string starting at 0x28, so the name ends at the first zero byte.
    fields.name = reinterpret_cast<const char*>(&program[at + 0x28]);
    return fields;
}

// The expected slot: the package length in host byte order, then the package, then zeros to
// kSlotSize. The zeros make a whole-slot comparison fail if any byte of an earlier, larger package
// stays behind.
std::vector<uint8_t> SlotWith(const std::vector<uint8_t>& package)
{
    std::vector<uint8_t> slot(kSlotSize, 0);
    const uint32_t length = static_cast<uint32_t>(package.size());
    std::memcpy(slot.data(), &length, 4);
    std::copy(package.begin(), package.end(), slot.begin() + 4);
    return slot;
}
} // namespace

TEST(Romstamp, WritesPackageAndControlBlockAndReplacesAnEarlierPackage)
{
    CProgramFolder folder;
    // 0x20000 bytes, so the smaller package stamped afterwards leaves a large stretch of the slot
    // that must come back as zeros.
    const std::vector<uint8_t> large = MakeFirmware({.length = 0x20000});
    ProgramResult stamped =
        folder.Stamp(large, "--flags 0x430 --subsystem 7E2B:1234 --board-id 0201 --name board.rom");
    ASSERT_EQ(stamped.exitCode, 0) << stamped.err;
    StampedFields fields = ReadStamp(folder.ReadFile("romuvise"));
    EXPECT_EQ(fields.slot, SlotWith(large));
    EXPECT_EQ(fields.subsystemVendor, 0x7E2B);
    EXPECT_EQ(fields.subsystemDevice, 0x1234);
    EXPECT_EQ(fields.boardId, 0x0201);
    EXPECT_EQ(fields.flags, 0x430u);
    EXPECT_EQ(fields.name, "board.rom");

    // A second stamp replaces the package whole: no byte of the larger one
    // stays behind, and unset IDs go back to 0xFFFF.
    const std::vector<uint8_t> small = MakeFirmware({.version = 0x86041C00});
    // No options at all, so every field checked below must take the stamp's defaults rather than
    // keep the values from the first stamp.
    stamped = folder.Stamp(small);
    ASSERT_EQ(stamped.exitCode, 0) << stamped.err;
    fields = ReadStamp(folder.ReadFile("romuvise"));
    EXPECT_EQ(fields.slot, SlotWith(small));
    EXPECT_EQ(fields.subsystemVendor, 0xFFFF);
    EXPECT_EQ(fields.subsystemDevice, 0xFFFF);
    EXPECT_EQ(fields.boardId, 0xFFFF);
    EXPECT_EQ(fields.flags, 0u);
    EXPECT_EQ(fields.name, "flash.rom");
    // The stamped program still runs.
    EXPECT_EQ(folder.Updater("--nothing").exitCode, 5);
}

TEST(Romstamp, StampsAgainOverAPackageHoldingTheControlBlockPattern)
{
    CProgramFolder folder;
    std::vector<uint8_t> first = MakeFirmware({.length = 0x20000});
    const std::vector<uint8_t> pattern = ControlBlockPattern();
    // In the slot this copy sits at offset 4 + 0x8000, ahead of the real control block. A search
    // for the first match would therefore land inside the package.
    std::copy(pattern.begin(), pattern.end(), first.begin() + 0x8000);
    ASSERT_EQ(folder.Stamp(first, "--board-id 0201").exitCode, 0);
    ASSERT_EQ(ReadStamp(folder.ReadFile("romuvise")).slot, SlotWith(first));

    const std::vector<uint8_t> second = MakeFirmware({.version = 0x86041C00});
    // This stamp succeeds only if romstamp, like ReadStamp, takes the last match as the control
    // block and rewrites the whole slot in front of it.
    const ProgramResult stamped = folder.Stamp(second, "--board-id 0302");
    ASSERT_EQ(stamped.exitCode, 0) << stamped.err;
    const StampedFields fields = ReadStamp(folder.ReadFile("romuvise"));
    EXPECT_EQ(fields.slot, SlotWith(second));
    EXPECT_EQ(fields.boardId, 0x0302);
    EXPECT_EQ(folder.Updater("--nothing").exitCode, 5);
}

TEST(Romstamp, SetsThePackFlagForAMultiImageFile)
{
    CProgramFolder folder;
    const std::vector<uint8_t> pack =
        testkit::CKrromWriter().Full(MakeFirmware(), "A", "Board A").Build();
    const ProgramResult stamped = folder.Stamp(pack, "--flags 0x20");
    ASSERT_EQ(stamped.exitCode, 0) << stamped.err;
    const StampedFields fields = ReadStamp(folder.ReadFile("romuvise"));
    // The stamp ORs 0x200 into the given flags for a multi-image file: 0x20 | 0x200 = 0x220.
    EXPECT_EQ(fields.flags, 0x220u);
    EXPECT_EQ(fields.slot, SlotWith(pack));
}

// The stamped program replaces the old one in one step; nothing is written
// through a link, neither one lying beside the program nor the program's
// own name.
TEST(Romstamp, WritesThroughNoLink)
{
    const std::vector<uint8_t> package = MakeFirmware();
    const std::vector<uint8_t> elsewhere = {1, 2, 3, 4};
    {
        CProgramFolder folder;
        folder.WriteFile("elsewhere", elsewhere);
        // A link planted at romuvise.stamping must neither receive the package nor end up as
        // romuvise. The checks below expect elsewhere unchanged and romuvise a regular file.
        std::filesystem::create_symlink(folder.PathOf("elsewhere"),
                                        folder.PathOf("romuvise.stamping"));
        const ProgramResult stamped = folder.Stamp(package);
        ASSERT_EQ(stamped.exitCode, 0) << stamped.err;
        EXPECT_EQ(folder.ReadFile("elsewhere"), elsewhere);
        EXPECT_FALSE(std::filesystem::is_symlink(folder.PathOf("romuvise")));
        EXPECT_EQ(ReadStamp(folder.ReadFile("romuvise")).slot, SlotWith(package));
    }
    {
        CProgramFolder folder;
        std::filesystem::copy_file(ROMUVISE_PATH, folder.PathOf("program"));
        // Here romuvise itself is a link. The stamp must refuse, leaving both the link and the
        // file it points to as they were.
        std::filesystem::create_symlink(folder.PathOf("program"), folder.PathOf("romuvise"));
        const std::vector<uint8_t> before = folder.ReadFile("program");
        const ProgramResult stamped = folder.Stamp(package);
        EXPECT_NE(stamped.exitCode, 0);
        // Only the first line of standard error is compared.
        EXPECT_EQ(stamped.err.substr(0, stamped.err.find('\n')), "romstamp: cannot replace romuvise");
        EXPECT_TRUE(std::filesystem::is_symlink(folder.PathOf("romuvise")));
        EXPECT_TRUE(folder.ReadFile("program") == before);
    }
}

TEST(Romstamp, RefusesAndLeavesTheProgramUnchanged)
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> package;
        // Turns the copy of romuvise into the program to stamp.
        std::function<std::vector<uint8_t>(std::vector<uint8_t>)> program;
        const char* message;
    };
    // Leaves the copied program as it is, for cases that differ only in the package.
    auto same = [](std::vector<uint8_t> program) { return program; };
    std::vector<uint8_t> cut = MakeFirmware();
    // Cut to 0x8000 = 32768 bytes, the size that the "cut short" messages report.
    cut.resize(0x8000);
    // Cut inside its first block, which a Varnex block follows: the chain
    // cannot be sized at all.
    std::vector<uint8_t> cutBeforeVarnex = MakeFirmware(
        {.varnexStore = testkit::CVarnexStoreBuilder().Obd("900-10800-0000-A01", "B", "X").BuildRaw()});
    // Cut to the same 32768 bytes, but this firmware's chain has a Varnex block after its first
    // one, which is the case the comment above describes.
    cutBeforeVarnex.resize(0x8000);
    const std::vector<Case> cases = {
        {"no control block", MakeFirmware(),
         [](std::vector<uint8_t>) { return std::vector<uint8_t>(0x400000, 0x5A); },
         "romstamp: the program holds no control block (not a romuvise program)"},
        {"two control blocks", MakeFirmware(),
         [](std::vector<uint8_t> program)
         {
             // Appends a second copy of the 24-byte pattern at the end of the program, so the
             // program holds two matches.
             const size_t at = FindControlBlock(program);
             program.insert(program.end(), program.begin() + static_cast<long>(at),
                            program.begin() + static_cast<long>(at + 24));
             return program;
         },
         "romstamp: the program holds more than one control block"},
        {"package too large", std::vector<uint8_t>(0x2FFFFD, 0), same,
         "romstamp: package size 3145725 is outside 1 to 3145724 bytes"},
        {"not firmware", std::vector<uint8_t>(0x1000, 0x33), same,
         "romstamp: the package is neither a firmware image nor a multi-image file"},
        // The updater would accept these for the adapter and then fail to
        // write them.
        {"firmware cut short", cut, same,
         "romstamp: the firmware image cannot be written: its blocks do not fit in the 32768 "
         "bytes it holds (the file is cut short)"},
        {"firmware cut inside a block that more follow", cutBeforeVarnex, same,
         "romstamp: the firmware image cannot be written: its blocks do not fit in the 32768 "
         "bytes it holds (the file is cut short)"},
        {"multi-image file with an image cut short",
         testkit::CKrromWriter().Full(MakeFirmware(), "A").Full(cut, "B").Build(), same,
         "romstamp: image 2 of the multi-image file cannot be written: its blocks do not fit in "
         "the 32768 bytes it holds (the file is cut short)"},
    };
    // Each case gets a fresh folder holding its own copy of the built program, so a case that
    // wrongly wrote could not affect the next one.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        std::filesystem::copy_file(ROMUVISE_PATH, folder.PathOf("romuvise"));
        // The transformed program is written back under the same name, and the snapshot is taken
        // only after that. The check then compares against the program as the case made it, not
        // the built one.
        folder.WriteFile("romuvise", c.program(folder.ReadFile("romuvise")));
        const std::vector<uint8_t> before = folder.ReadFile("romuvise");
        const ProgramResult stamped = folder.Stamp(c.package);
        EXPECT_NE(stamped.exitCode, 0);
        EXPECT_EQ(stamped.err.substr(0, stamped.err.find('\n')), c.message);
        // A byte-for-byte comparison: a refused stamp must leave no partial write in the program.
        EXPECT_TRUE(folder.ReadFile("romuvise") == before);
    }
}
