// Texts the programs read from a file, a chip or a machine (dates, names,
// OEM and version texts, board data) reach the terminal and the log with
// every byte that is not printable text written out as \xHH; the updater's
// log records each question and the answer given.

#include "ProgramRun.h"

#include "testkit/image/GpuImageBuilder.h"
#include "testkit/varnex/VarnexStoreBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace
{
// Firmware whose texts carry bytes that would move the cursor, clear the
// screen, ring the bell, or (0x8D, 0x9B) act as controls on a terminal
// taking 8-bit controls.
std::vector<uint8_t> FirmwareWithForeignTexts()
{
    testkit::CGpuImageBuilder builder;
    builder.Block(testkit::CGpuImageBuilder::kX86, 0x8000)
        .DeviceId(0x0800)
        .HardwareDataArea(0x7E2B, 0x0001)
        .ModificationDate("\x1B[2J\x8D\xB4\x07"
                          "1")
        .Version(0x86041B00, 2)
        .BoardTexts("Sign\x1B[31m on\r\nsecond\x9B line\r\n", "OEM\x07", "Vendor\x1B]0;t",
                    "Product", "Rev\x7F");
    return builder.Build();
}

// The bytes of the text that are neither printable text nor a line end.
std::string ForeignBytes(const std::string& text)
{
    std::string foreign;
    std::copy_if(text.begin(), text.end(), std::back_inserter(foreign),
                 [](char c)
                 {
                     return c != '\n' && (static_cast<unsigned char>(c) < 0x20 ||
                                          static_cast<unsigned char>(c) > 0x7E);
                 });
    return foreign;
}
} // namespace

// The version display of a file and of the chip holding the same firmware.
TEST(ForeignTexts, TextsOfAFileOrAChipArePrintedWithTheirForeignBytesWrittenOut)
{
    CProgramFolder folder;
    const std::vector<uint8_t> firmware = FirmwareWithForeignTexts();
    folder.WriteFile("foreign.rom", firmware);
    folder.MakeMachine({firmware});
    const std::vector<std::string> shown = {
        "Modification Date     : \\x1B[2J\\x8D\\xB4\\x071\n",
        "OEM String            : OEM\\x07\n",
        "Vendor Name           : Vendor\\x1B]0;t\n",
        "Product Name          : Product\n",
        "Product Revision      : Rev\\x7F\n",
        "Sign-On Message       : Sign\\x1B[31m on\n"
        "                      : second\\x9B line\n",
    };
    for (const char* arguments : {"--version foreign.rom", "--version --index=0"})
    {
        SCOPED_TRACE(arguments);
        const ProgramResult run = folder.Romvise(arguments);
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        ExpectTexts(run.out, shown, {});
        EXPECT_EQ(ForeignBytes(run.out + run.err), "");
    }
}

// An update's log holds the board data carried over (the memory maker's
// number is the byte 0x03) and a name given to the board, each escaped, and
// every question with the key that answered it.
TEST(ForeignTexts, TheUpdatersLogRecordsEachQuestionAndAnswerAndNoRawControlByte)
{
    CProgramFolder folder;
    const auto store = [](const std::string& name, const std::string& serial)
    {
        return testkit::CVarnexStoreBuilder()
            .Img("G001.0001", 0x0800, 0x7E2B, 0x0001, 0x7E2B, true)
            .Obd("900-10800-0000-A01", name, serial)
            .BuildRaw();
    };
    folder.MakeMachine(
        {MakeFirmware({.varnexStore = store("Board\x1B[8m Name", "SN-\x07")}), MakeFirmware(kOld)});
    ASSERT_EQ(folder
                  .Stamp(MakeFirmware(
                      {.version = kNewer.version, .varnexStore = store("Package Board", "SN-NEW")}))
                  .exitCode,
              0);

    // The monitor notice, the first adapter's update, the second one skipped.
    const ProgramResult run = folder.Updater("-L run.log", "yyS");

    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::vector<uint8_t> bytes = folder.ReadFile("run.log");
    const std::string log(bytes.begin(), bytes.end());
    ExpectTexts(log,
                {"Question: Please press 'y' to continue:\nAnswer: y\n",
                 "Question: Press 'y' to confirm ('s' to skip, 'a' to abort):\nAnswer: y\n",
                 "Question: Press 'y' to confirm ('s' to skip, 'a' to abort):\nAnswer: S\n",
                 "MarketingName : Board\\x1B[8m Name\n", "BoardSerialNumber : SN-\\x07\n",
                 "MemoryManufacturer : \\x03\n"},
                {});
    EXPECT_EQ(ForeignBytes(log), "");
}

namespace
{
// The bytes a terminal acts on: every control byte but the line feed and the
// tab, and DEL.
std::string RawControls(const std::string& text)
{
    std::string controls;
    std::copy_if(text.begin(), text.end(), std::back_inserter(controls),
                 [](char c)
                 {
                     const auto byte = static_cast<unsigned char>(c);
                     return (byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7F;
                 });
    return controls;
}

// A store whose texts, a tag among them, carry control bytes.
std::vector<uint8_t> StoreWithControlBytes()
{
    return testkit::CVarnexStoreBuilder()
        .Img("G001.0001", 0x0800, 0x7E2B, 0x0001, 0x7E2B, true)
        .Obd("900\x1B[2J-0000", "Board\x1B[8m\x07Name", "SN\r\x1B]0;t\x07")
        .Oem({0x1B, '[', '2', 'J', 0x07, 0x0D})
        .Bbo(7, 2, 0xBEEF)
        .Ppo({})
        .Generic("\x1B[A", {0x1B, '[', 'H'})
        .BuildRaw();
}
} // namespace

// Every command that prints a text of a store or of a firmware file, a file's
// or a folder's name, or a word the user typed, run with control bytes in
// each: standard output, standard error and the log hold none of them raw.
TEST(ForeignTexts, NoCommandPrintsAControlByteOfAFieldANameOrATypedWordRaw)
{
    struct Row
    {
        std::string arguments; // shell-quoted; romvise's unless it names ./romuvise
        std::string shown;     // a part of the output that shows the planted bytes escaped
        std::string keys = "";
    };
    const std::string esc = "\x1B[2J";
    const std::vector<Row> rows = {
        {"--rdobd", "BoardSerialNumber: SN\\x0D\\x1B]0;t\\x07\nMemoryManufacturer: \\x03\n"},
        {"--rdobd=o.csv,csv", ""},
        {"--version --index=0", ""},
        {"--version foreign.rom", "Vendor Name           : Vendor\\x1B]0;t\n"},
        {"--pciblocks foreign.rom --full", ""},
        {"--list", ""},
        {"--listpp", ""},
        {"--savefs=s.fs", ""},
        {"'--rdobj=" + esc + ",o.bin'", "Varnex does not have \\x1B[2J Object."},
        {"'--clearvarnex=\x1B[A'", "Clear not allowed on \\x1B[A object", "y"},
        {"'--wrkrpn=" + esc + "' --auto", "Setting Product KRPN to \\x1B[2J"},
        {"'--addpp=" + esc + ",\x07,\r' --auto", "Invalid policy name '\\x1B[2J'"},
        {"'--bogus" + esc + "'", "Unknown option: --bogus\\x1B[2J\n"},
        {"'--index=" + esc + "' --version", "Invalid value \"\\x1B[2J\" for --index."},
        {"'--display=" + esc + "' --index=0", "Invalid value \"\\x1B[2J\" for --display."},
        {"'--pcisegbus=" + esc + "' --version", "Invalid value \"\\x1B[2J\" for --pcisegbus."},
        {"'--straps=" + esc + ",0,0,0' --index=0", "Invalid value \"\\x1B[2J\" for --straps."},
        {"--wrbbo 'id=7." + esc + "' value=1 --force", "Invalid value \"\\x1B[2J\" for --wrbbo."},
        {"'--repairvarnex=" + esc + "' --auto", "Invalid value \"\\x1B[2J\" for --repairvarnex."},
        {"'--save=gone" + esc + "/x.rom' --index=0", "gone\\x1B[2J/x.rom"},
        {"--wrobd=obd.csv --auto", ""},
        {"'gone" + esc + ".rom' --auto", "Cannot open file: gone\\x1B[2J.rom"},
        {"--compare 'gone" + esc + ".rom' --index=0", "gone\\x1B[2J.rom"},
        {"--updateuefi 'gone" + esc + ".efirom' --auto", "gone\\x1B[2J.efirom"},
        {"'--createfs=gone" + esc + ".vnx'", "gone\\x1B[2J.vnx"},
        {"'--flashfs=gone" + esc + ".fs' --auto", "gone\\x1B[2J.fs"},
        {"'--flashvarnex=gone" + esc + ".vnx' --auto", "gone\\x1B[2J.vnx"},
        {"'--wroem=gone" + esc + ".bin' --auto", "gone\\x1B[2J.bin"},
        {"'--querygmac=gone" + esc + ".rom'", ""},
        {"'--tv=gone" + esc + ".bin' --auto", ""},
        {"'--romin=gone" + esc + ".rom' --romout=o.rom --rdobd", "gone\\x1B[2J.rom"},
        {"'--delpp=" + esc + ",\x07' --auto", "Invalid policy name '\\x1B[2J'"},
        {"'--save=s" + esc + ".vnx' --index=0", ""},
        {"./romuvise 'x" + esc + ".rom'", "Unknown option: x\\x1B[2J.rom\n"},
        {"./romuvise '-x" + esc + "'", "Unknown option: -x\\x1B[2J\n"},
    };
    CProgramFolder folder;
    folder.MakeMachine({MakeFirmware({.varnexStore = StoreWithControlBytes()})});
    ASSERT_EQ(folder.Stamp(MakeFirmware(kNewer)).exitCode, 0);
    folder.WriteFile("foreign.rom", FirmwareWithForeignTexts());
    folder.WriteFile("obd.csv", Bytes("BoardSerialNumber,SN\x1B[2J\x07\n"));
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.arguments);
        std::filesystem::remove(folder.PathOf("run.log"));
        const bool updater = row.arguments.starts_with("./romuvise");
        const ProgramResult run = updater
                                      ? folder.Run(row.arguments + " -L run.log", row.keys)
                                      : folder.Romvise(row.arguments + " --log=run.log", row.keys);
        const std::string text = run.out + run.err;
        EXPECT_TRUE(Contains(text, row.shown)) << text;
        EXPECT_EQ(RawControls(text), "") << text;
        const std::vector<uint8_t> logged = folder.ReadFile("run.log");
        EXPECT_EQ(RawControls(std::string(logged.begin(), logged.end())), "");
    }
}

// The menu that chooses among adapters is a question like any other: the
// log records the number typed, or the key that left the menu.
TEST(ForeignTexts, TheLogRecordsTheAdapterChosenFromTheMenu)
{
    CProgramFolder folder;
    folder.MakeMachine({MakeFirmware(kOld), MakeFirmware(kOld)});
    const struct
    {
        const char* keys;
        int exitCode;
        const char* answer;
    } cases[] = {{"1\n", 0, "Answer: \"1\"\n"}, {"\x1B", 2, "Answer: \\x1B\n"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.answer);
        const ProgramResult run = folder.Romvise("--auto --save=s.rom --log=run.log", c.keys);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        const std::vector<uint8_t> bytes = folder.ReadFile("run.log");
        EXPECT_TRUE(Contains(std::string(bytes.begin(), bytes.end()),
                             std::string("Select a number (ESC to quit): \n"
                                         "Question: Select a number (ESC to quit):\n") +
                                 c.answer))
            << std::string(bytes.begin(), bytes.end());
    }
}
