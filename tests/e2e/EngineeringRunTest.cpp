// romvise as a process on a machine of two adapters with the same firmware:
// the usage screen, set-up refusals, selection, the information commands and
// reboot. No row may change a chip.

#include "ProgramRun.h"

#include "testkit/image/KrromWriter.h"
#include "testkit/varnex/VarnexStoreBuilder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// One run of romvise in the command table: its command line, the keys fed to it, and what it must
// print, how it must exit and whether it must ask for a reboot.
struct Row
{
    const char* arguments;
    // Keys typed into the run. Most rows give none; the first row's "q" is never read, because its
    // usage screen shows no prompt.
    const char* keys;
    // In this table, 5 goes with usage and option errors, 2 with runs that print an ERROR line,
    // and 0 with success.
    int exitCode;
    // Each string must appear whole in the joined output and error text. Multi-line strings
    // therefore pin line breaks and padding too.
    std::vector<std::string> shown;    // each in standard output or error
    std::vector<std::string> notShown; // none of these anywhere
    // Only the plain --reboot row expects 1. The "--save --reboot" family sets 0 explicitly,
    // because a usage error must end the run before the reboot.
    int reboots = 0;
};
} // namespace

TEST(EngineeringRun, CommandTable)
{
    // This firmware goes onto both chips and is image A of p.krr. It is also what both chips must
    // still hold after every row.
    const std::vector<uint8_t> firmware = MakeFirmware();
    // Used only as image B of p.krr, so the "--version p.krr" row has two images to list.
    const std::vector<uint8_t> secondImage = MakeFirmware({.version = 0x86041C00});
    // Compared character for character, spaces included.
    const std::string kBanner =
        "*                    ENGINEERING Romvise                         *";
    // Used only as a string that must not appear, which proves the usage screen never stops to
    // wait.
    const std::string kPrompt = "Press 'Enter' to continue, or 'Q' to quit.";
    const std::vector<Row> rows = {
        // Written to a file, the usage screen runs through without reading a key.
        {"",
         "q",
         5,
         {kBanner, "-- Primary Commands --", "Update Varnex firmware:", "-- Supported EEPROM's --"},
         {kPrompt}},
        {"--help pp",
         "",
         5,
         {"Update Varnex firmware:", "-- Commands and Options -- ", "-- Supported EEPROM's --",
          "-- Help for --addpp/--delpp power policies descriptions --"},
         {}},
        {"--bogus --list",
         "",
         5,
         {"Unknown option: --bogus\n-- Primary Commands --"},
         {"Korvan display adapters present"}},
        {"-x", "", 5, {"Unknown option: -x\n-- Primary Commands --"}, {}},
        {"--log",
         "",
         5,
         {"No filename specified for --log.\n\nExample:\n  > romvise_eng --version "
          "--log=<FILE_NAME>.log\n"},
         {kBanner}},
        {"--index=abc --list",
         "",
         5,
         {"Invalid value \"abc\" for --index.\n\nExample:\n  > romvise_eng --index=1 --version\n"},
         {"Korvan display adapters present"}},
        {"--pcisegbus --version",
         "",
         5,
         {"ERROR: Incorrect format with --pcisegbus, the argument should comply\n"
          "       with the <SEG#>:<BUS#>[:<DEV#>.<FUN#>] format.\n"},
         {"BIOS Versions"}},
        {"image",
         "",
         5,
         {"Firmware image filename must have a valid extension. ( .rom .krr .efr .efirom )\n"},
         {}},
        {"--list",
         "",
         0,
         {"Korvan display adapters present in system:\n<0> Korvan Avrel2 800",
          "\n<1> Korvan Avrel2 800"},
         {}},
        {"--auto --version",
         "",
         0,
         {"BIOS Versions of Korvan display adapters present in system:\n\n<0> ", "\n<1> ",
          "86.04.1B.00"},
         {}},
        {"--auto --index=5 --version",
         "",
         2,
         {"\nERROR: Invalid display adapter index specified\n"},
         {}},
        {"--auto --pcisegbus 0:2 --version",
         "",
         0,
         {"Specified device by PCI Segment# = 0000, Bus# = 02.\n",
          "Adapter: Korvan Avrel2 800    (7E2B,0800,7E2B,0001) H:--:NRM  S:00,B:02,D:00,F:00\n",
          "Version               : 86.04.1B.00"},
         {"BIOS Versions of Korvan"}},
        {"--version p.krr", "", 0, {"** Firmware Versions **\n\n", "Image 0:\n", "Image 1:\n"}, {}},
        {"--auto --listpatches",
         "",
         2,
         {"\nERROR: Must specify a specific display adapter.\n"},
         {}},
        {"--lspci",
         "",
         0,
         {"List all the PCI devices in the system:\n", "<00> ", "<01> ", "<02> ", "<03> "},
         {"<04> "}},
        {"--pcisegbus 0:1:0.0 --setpci=3C.B=5A:0F",
         "",
         0,
         {"Configure PCI device in the system:\n", "Write BYTE: ", "  [0x003C] <- 0x"},
         {}},
        {"--setpci=3D.W",
         "",
         2,
         {"\nERROR: Invalid input, the argument must comply with the <REG>.<WIDTH> \n"},
         {"Write WORD"}},
        {"--auto --index=0 --display=16",
         "",
         0,
         {"S:00,B:01,D:00,F:00\n",
          "\n0000:  55 AA 80 00 00 00 00 00 00 00 00 00 00 00 00 00   U...............\n"},
         {"\n0010:  "}},
        {"--buildinfo",
         "",
         0,
         {"Build Information\n  - Build Date: ", "\n  - Build Time: ", "\n  - Build CL: "},
         {"Build Branch"}},
        {"--install",
         "",
         0,
         {"ROMVISE driver installed.\nPress any key to uninstall and terminate.\n"},
         {}},
        {"--reboot", "", 0, {}, {"-- Primary Commands --"}, 1},
        // A command's usage lines end the run at once: no reboot.
        {"--save --reboot",
         "",
         5,
         {"No filename specified.\n\nExample:\n  > romvise_eng --save=firmware.rom\n"},
         {},
         0},
        {"--index=0 --wroem --reboot",
         "",
         5,
         {"No filename specified.\n\nExample:\n  > romvise_eng --wroem <FILE_NAME>\n"},
         {"Not all parameters"},
         0},
        {"--index=0 --wrobd --reboot",
         "",
         5,
         {"No filename specified.\n\nExample:\n  > romvise_eng --wrobd <FILE_NAME>.csv\n"},
         {"Not all parameters"},
         0},
        {"--pcisegbus 0:1:0.0 --setpci=3C.Byte",
         "",
         0,
         {"Read BYTE:  offset 003C\n  [0x003C] -> 0x"},
         {"ERROR"}},
        {"--reboot --auto --index=5 --version",
         "",
         2,
         {"ERROR: Invalid display adapter index specified"},
         {}},
    };
    // Every row gets a fresh folder and machine, so nothing one command writes can leak into the
    // next row.
    for (const Row& row : rows)
    {
        // Names the failing row by its arguments. The first row's trace is the empty string.
        SCOPED_TRACE(row.arguments);
        CProgramFolder folder;
        folder.MakeMachine({firmware, firmware});
        // Written for every row, although only "--version p.krr" reads it.
        folder.WriteFile(
            "p.krr", testkit::CKrromWriter().Full(firmware, "A").Full(secondImage, "B").Build());
        const ProgramResult run = folder.Romvise(row.arguments, row.keys);
        // Output and error are joined, so an expected text may come from either stream.
        const std::string all = run.out + run.err;
        EXPECT_EQ(run.exitCode, row.exitCode) << all;
        ExpectTexts(all, row.shown, row.notShown);
        // If the file is missing or empty, the string built below is empty. Then find returns npos
        // and the run counts as no reboot.
        const std::vector<uint8_t> reboots = folder.ReadFile("reboots.txt");
        // True only when the file's text starts with '1'. For example, "1" gives find 0 and
        // matches reboots == 1; "" gives npos and matches reboots == 0.
        EXPECT_EQ(std::string(reboots.begin(), reboots.end()).find('1') == 0, row.reboots == 1);
        // Both chips are compared with the original firmware, even after --setpci, --install and
        // --reboot, so any row that writes a chip fails here.
        EXPECT_TRUE(ChipHolds(folder.Chip(0), firmware));
        EXPECT_TRUE(ChipHolds(folder.Chip(1), firmware));
    }
}

// --pciblocks --full shows each block's PCI data structure (and KPDE
// structure) fields for a file as for an adapter's firmware: the two forms
// list the same firmware alike; without --full only the block rows.
TEST(EngineeringRun, PciBlocksOfAFileAndOfAnAdapterShowTheSameFields)
{
    CProgramFolder folder;
    // A length of 0x1000 gives the single x86 block row 000000:000FFF, 4096 bytes. The store adds
    // the KPDE block that --full must show.
    const std::vector<uint8_t> firmware =
        MakeFirmware({.length = 0x1000,
                      .varnexStore = testkit::CVarnexStoreBuilder()
                                         .Img("G001.0001", 0x0800, 0x7E2B, 0x0001, 0x7E2B, true)
                                         .Obd("900-10800-0000-A01")
                                         .BuildRaw()});
    // The same bytes serve as the file and as the only adapter's chip, so both forms must print
    // identical text.
    folder.WriteFile("fw.rom", firmware);
    folder.MakeMachine({firmware});
    // Matched as one string, so the order of the fields, their padding and the dashed frame all
    // count.
    const std::string blocks = "Location        Size Type           \n"
                               "000000:000FFF   4096 x86            \n"
                               "------- PCI BLOCK -------\n"
                               " Signature    = PCIR\n"
                               " Vendor ID    = 7E2B\n"
                               " Device ID    = 800\n"
                               " Class-code   = 003\n"
                               " Length       = 0008\n"
                               " Last Image   = 00\n"
                               "-------------------------\n";
    // Only the KPDE block's heading and signature are checked, not its other fields.
    const std::string kpde = "------- KPDE BLOCK ------\n"
                             " Signature    = KPDE\n";
    // Runs the file form first, then the adapter form. Neither writes anything, so the shared
    // folder stays as set up.
    for (const char* arguments : {"--pciblocks --full fw.rom", "--pciblocks --full"})
    {
        SCOPED_TRACE(arguments);
        const ProgramResult run = folder.Romvise(arguments);
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        // Only standard output is searched here, unlike in the command table.
        ExpectTexts(run.out, {blocks, kpde}, {});
    }
    // Without --full, the block row must still appear but neither the PCI nor the KPDE heading
    // may.
    const ProgramResult plain = folder.Romvise("--pciblocks fw.rom");
    ExpectTexts(plain.out, {"000000:000FFF   4096 x86            \n"}, {"PCI BLOCK", "KPDE BLOCK"});
}
