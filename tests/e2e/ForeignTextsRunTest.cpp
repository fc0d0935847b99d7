// Texts the programs read from a file, a chip or a machine (dates, names,
// OEM and version texts, board data) reach the terminal and the log with
// every byte that is not printable text written out as \xHH; the updater's
// log records each question and the answer given.

#include "ProgramRun.h"

#include "testkit/image/GpuImageBuilder.h"
#include "testkit/varnex/VarnexStoreBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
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
