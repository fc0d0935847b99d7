// Firmware files: extension checks, base names, ROM packs with their image
// index and menu, and the unknown-board warning.

#include "EngineeringRig.h"

#include "core/Exceptions.h"
#include "testkit/CapturedOutput.h"
#include "testkit/ErrorOf.h"
#include "testkit/image/KrromWriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>

namespace
{
// Only .rom (kind 0) and .krr (kind 1) are known, so every refusal message lists just these two.
const FileTypeList kTypes = {CRomviseBaseApp::MakeFileType(0, ".rom"),
                             CRomviseBaseApp::MakeFileType(1, ".krr")};

// The rig has no adapters, since loading a file touches none. Load's outputs collect in stream
// members that persist across calls: shown for the console and warned for warnings. The boardNames
// string grows the same way.
class FileLoading : public ::testing::Test
{
protected:
    // Loads the file; the names of the images it gives, space-separated, or
    // the error's text.
    std::string Load(const std::string& path, int index, bool extended = false,
                     const std::string& keys = "")
    {
        // Drops keys left over from an earlier Load, so each call reads only the keys it was
        // given.
        rig.console->keys.clear();
        rig.Type(keys);
        CLog log;
        // "logged" receives every tier, while "warned" receives only the Console tier and above. A
        // warning meant for the user therefore shows up in warned.
        CScopedLogSink sink(&log, &logged, LogTier::Lowest, LogTier::Highest);
        CScopedLogSink warnings(&log, &warned, LogTier::Console, LogTier::Highest);
        testkit::CCapturedOutput console;
        std::string result;
        try
        {
            SelectionCriteria selection;
            for (const CRefPtr<IROMImage>& image :
                 app->LoadFirmwareFile(GetUserInterface(), GetBoardDatabase(), path, kTypes,
                                       extended, index, selection, &log))
            {
                // Image names joined by single spaces, for example "I0 I1 I2". Each image's board
                // name is added to boardNames followed by ';', even when the name is empty.
                result += (result.empty() ? "" : " ") + std::string(image->GetFileNameCStr());
                boardNames += image->GetBoardName() + ";";
            }
        }
        catch (const std::runtime_error& error)
        {
            // Only runtime_error is turned into text; any other exception leaves Load and fails
            // the test.
            result = error.what();
        }
        shown << console.Text();
        return result;
    }

    // Builds a .krr of full images named I0, I1 and so on, each version 0x100 above the last; for
    // example, I2 gets 0x86041D00. The file is named by its image count, so Pack(1) and Pack(12)
    // do not overwrite each other.
    std::string Pack(size_t images)
    {
        testkit::CKrromWriter writer;
        for (size_t i = 0; i < images; ++i)
        {
            writer.Full(RigFirmware(0x86041B00 + static_cast<uint32_t>(i) * 0x100),
                        "I" + std::to_string(i));
        }
        const std::string name = "pack" + std::to_string(images) + ".krr";
        return rig.folder.WriteBytes(name, writer.Build());
    }

    CEngineeringRig rig{{}};
    std::unique_ptr<CTestRomviseApp> app = rig.MakeApp({});
    std::ostringstream logged;
    std::ostringstream warned;
    std::ostringstream shown;
    std::string boardNames;
};
} // namespace

// The extension is the text from the last dot, compared without case, so "a.krr.rom" is kind 0.
// "a.rom." yields an empty extension and "dir.rom/a" yields ".rom/a", and both are refused. A name
// with no dot gets the separate "without extension" message.
TEST_F(FileLoading, ExtensionsAreTheTextFromTheLastDotInLowerCase)
{
    struct Case
    {
        const char* name;
        int kind;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a.rom", 0, ""},
        {"A.ROM", 0, ""},
        {"a.Krr", 1, ""},
        {"a.krr.rom", 0, ""},
        {"a.rom.krr", 1, ""},
        {"a", -1,
         "File name not provided or without extension\nA valid file extension: [.rom .krr ]\n"},
        {"a.bin", -1, "Filename must have a valid extension. [ .rom .krr ]\n"},
        {"a.rom.", -1, "Filename must have a valid extension. [ .rom .krr ]\n"},
        {"dir.rom/a", -1, "Filename must have a valid extension. [ .rom .krr ]\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.error.empty())
        {
            EXPECT_EQ(app->CheckFileExtension(kTypes, c.name).kind, c.kind);
        }
        else
        {
            EXPECT_EQ(testkit::ErrorOf([&] { app->CheckFileExtension(kTypes, c.name); }), c.error);
        }
    }
}

// The base name is what follows the last backslash or colon: "c:x\\y:img.rom" gives "img.rom". On
// a POSIX file system these characters are ordinary file-name characters, so each file really has
// that name.
TEST_F(FileLoading, AnImageIsNamedByItsBaseName)
{
    std::filesystem::create_directories(rig.folder.Path() / "sub");
    struct Case
    {
        const char* file; // inside the folder "sub"
        const char* baseName;
    };
    const std::vector<Case> cases = {
        {"plain.rom", "plain.rom"},    {"c:img.rom", "img.rom"},    {"a\\b.rom", "b.rom"},
        {"c:x\\y:img.rom", "img.rom"}, {"x\\c:img.rom", "img.rom"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.file);
        const std::string path =
            rig.folder.WriteBytes(std::filesystem::path("sub") / c.file, RigFirmware());
        EXPECT_EQ(Load(path, -1), c.baseName);
    }
}

// For a pack, -1 loads every image in order, a number picks one image, and a number at or past the
// count (3 of 1, 12 of 12) is refused. With one image, -2 returns I0 even though no keys are
// typed.
TEST_F(FileLoading, PackImagesByIndex)
{
    const std::string one = Pack(1);
    const std::string twelve = Pack(12);
    EXPECT_EQ(Load(one, -1), "I0");
    EXPECT_EQ(Load(one, 0), "I0");
    EXPECT_EQ(Load(one, -2), "I0");
    EXPECT_EQ(Load(one, 3), "Invalid firmware image index specified");
    EXPECT_EQ(Load(twelve, 10), "I10");
    EXPECT_EQ(Load(twelve, 11), "I11");
    EXPECT_EQ(Load(twelve, 12), "Invalid firmware image index specified");
    EXPECT_EQ(Load(twelve, -1), "I0 I1 I2 I3 I4 I5 I6 I7 I8 I9 I10 I11");
}

TEST_F(FileLoading, PackMenuOffersOneDigit)
{
    const std::string three = Pack(3);
    const std::string twelve = Pack(12);
    // Keys "10": the first digit already chooses; images 10 and 11 cannot
    // be reached from the menu.
    EXPECT_EQ(Load(twelve, -2, false, "10"), "I1");
    // The menu still lists images 10 and 11, even though a single digit cannot select them.
    EXPECT_NE(shown.str().find("<11> I11\n"), std::string::npos) << shown.str();
    EXPECT_NE(shown.str().find("Select a number (ESC to quit): 1\n"), std::string::npos);
    shown.str("");
    // Index -3 also leads to the menu. "7" is rejected with a message. The control byte 0x01 is
    // echoed as "." and "x" is echoed as itself, and both are passed over silently until "2"
    // chooses I2.
    EXPECT_EQ(Load(three, -3, false,
                   "7\x01"
                   "x2"),
              "I2");
    EXPECT_NE(shown.str().find("Select firmware image:\n<0> I0\n<1> I1\n<2> I2\n"),
              std::string::npos)
        << shown.str();
    EXPECT_NE(shown.str().find("Select a number (ESC to quit): 7\n{7} is not valid\n"
                               "Select a number (ESC to quit): .\n"
                               "Select a number (ESC to quit): x\n"
                               "Select a number (ESC to quit): 2\n"),
              std::string::npos)
        << shown.str();
    // Both Escape and running out of keys end the menu as "Update aborted".
    EXPECT_EQ(Load(three, -2, false, "\x1b"), "Update aborted");
    EXPECT_EQ(Load(three, -2, false, ""), "Update aborted");
    // Load flattens the abort into text; calling directly shows it is raised as user_abort_error.
    EXPECT_THROW(
        {
            rig.Type("");
            SelectionCriteria selection;
            CLog log;
            app->LoadFirmwareFile(GetUserInterface(), GetBoardDatabase(), three, kTypes, false, -2,
                                  selection, &log);
        },
        user_abort_error);
}

// Board 0x7777 is warned about only when extended output is on. boardNames ending as ";;" means
// both loads gave the image an empty board name.
TEST_F(FileLoading, UnknownBoardIsWarnedOnlyWithExtendedOutput)
{
    const std::string unknown =
        rig.folder.WriteBytes("unknown.rom", RigFirmware(0x86041B00, 0x7777));
    const std::string warning = "WARNING: Unknown Board ID 7777\n"
                                "(It is recommended you obtain a newer version of ROMVISE.)\n";
    EXPECT_EQ(Load(unknown, -1, false), "unknown.rom");
    EXPECT_EQ(warned.str(), "");
    EXPECT_EQ(Load(unknown, -1, true), "unknown.rom");
    EXPECT_EQ(warned.str(), warning);
    EXPECT_EQ(boardNames, ";;");
}

// A cut file is refused as a damaged file; the log keeps what the chain walk
// met, which the user's text leaves out.
TEST_F(FileLoading, ACutFileIsRefusedAsDamagedWithTheReasonInTheLog)
{
    // Cut to 3000 bytes. The log reports the loaded size as hex 00000BB8, which is 3000, and
    // nothing else.
    std::vector<uint8_t> cut = RigFirmware();
    cut.resize(3000);
    const std::string path = rig.folder.WriteBytes("cut.rom", cut);
    CLog log;
    CScopedLogSink sink(&log, &logged, LogTier::Lowest, LogTier::Highest);
    SelectionCriteria selection;
    EXPECT_THROW(app->LoadFirmwareFile(GetUserInterface(), GetBoardDatabase(), path, kTypes, false,
                                       -1, selection, &log),
                 damaged_file_error);
    EXPECT_EQ(logged.str(),
              "ROM image PCI block chain runs past the loaded image, loaded size = 00000BB8\n");
}
