// The files a machine file names: a file the machine keeps its state in is
// written only through a name of its own, one it only reads may be reached
// through a link, and neither is read when it is no regular file.

#include "sim/SimFiles.h"

#include "testkit/ErrorOf.h"
#include "testkit/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace
{
std::string SimFileText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}
} // namespace

// A link put in a kept file's place after the machine was loaded (a symbolic
// link, or a second name given to another file) is not written through: the
// write fails with the reason, and the other file keeps what it held.
TEST(SimFiles, AKeptFileIsWrittenOnlyThroughANameOfItsOwn)
{
    testkit::CScratchDirectory folder("sim-files");
    const std::string victim = folder.WriteText("victim.txt", "kept\n");
    const std::string record = (folder.Path() / "display.txt").string();
    struct Case
    {
        const char* name;
        void (*plant)(const std::string& victim, const std::string& record);
        std::string reason;
    };
    const Case cases[] = {
        {"symbolic link",
         [](const std::string& v, const std::string& r) { std::filesystem::create_symlink(v, r); },
         "a symbolic link"},
        {"hard link",
         [](const std::string& v, const std::string& r) { std::filesystem::create_hard_link(v, r); },
         "more than one link"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(record);
        c.plant(victim, record);
        EXPECT_EQ(testkit::ErrorOf(
                      [&] { WriteSimFile("display record", record, "bind x\n", SimFileWrite::kAppend); }),
                  "Cannot write display record " + record + ": " + c.reason);
        EXPECT_EQ(SimFileText(victim), "kept\n");
    }
    std::filesystem::remove(record);
    WriteSimFile("display record", record, "bind x\n", SimFileWrite::kAppend);
    WriteSimFile("display record", record, "end x bound\n", SimFileWrite::kAppend);
    EXPECT_EQ(ReadSimFile("display record", record, 64, SimFileUse::kKept),
              std::optional(std::vector<uint8_t>{'b', 'i', 'n', 'd', ' ', 'x', '\n', 'e', 'n', 'd', ' ',
                                                 'x', ' ', 'b', 'o', 'u', 'n', 'd', '\n'}));
}

// An image or certificate the machine only reads may be a link to a regular
// file; a link to a device is no regular file, and a kept file is no link.
TEST(SimFiles, OnlyAReadOnlyFileMayBeALinkToARegularFile)
{
    testkit::CScratchDirectory folder("sim-files");
    const std::string target = folder.WriteText("image.rom", "ROM");
    const std::string linked = (folder.Path() / "linked.rom").string();
    const std::string zero = (folder.Path() / "zero.rom").string();
    std::filesystem::create_symlink(target, linked);
    std::filesystem::create_symlink("/dev/zero", zero);

    EXPECT_EQ(ReadSimFile("\"image\"", linked, 16, SimFileUse::kReadOnly),
              std::optional(std::vector<uint8_t>{'R', 'O', 'M'}));
    EXPECT_EQ(testkit::ErrorOf(
                  [&] { ReadSimFile("\"image\"", zero, 16, SimFileUse::kReadOnly); }),
              "\"image\" " + zero + ": not a regular file");
    EXPECT_EQ(testkit::ErrorOf(
                  [&] { ReadSimFile("MCU application", linked, 16, SimFileUse::kKept); }),
              "MCU application " + linked + ": a symbolic link");
    EXPECT_EQ(testkit::ErrorOf(
                  [&] { ReadSimFile("\"image\"", target, 2, SimFileUse::kReadOnly, "the EEPROM"); }),
              "\"image\" " + target + " is larger than the EEPROM");
    EXPECT_EQ(ReadSimFile("reboot record", (folder.Path() / "none.txt").string(), 64,
                          SimFileUse::kKept),
              std::nullopt);
}

// A kept file written anew holds the new bytes alone: a shorter write (an MCU
// application replaced by a smaller one) leaves none of the old bytes behind
// it; an appended line goes after what is there.
TEST(SimFiles, AKeptFileWrittenAnewHoldsOnlyTheNewBytes)
{
    testkit::CScratchDirectory folder("sim-files");
    const std::string path = (folder.Path() / "application.bin").string();
    WriteSimFile("MCU application", path, "the first, longer application", SimFileWrite::kReplace);
    WriteSimFile("MCU application", path, "second", SimFileWrite::kReplace);
    EXPECT_EQ(SimFileText(path), "second");
    WriteSimFile("MCU application", path, " and more", SimFileWrite::kAppend);
    EXPECT_EQ(SimFileText(path), "second and more");
}
