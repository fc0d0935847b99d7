// The engineering command table, and the tables derived from it: the option
// table in the rows' order (the help screen's), the chain in the rows' order
// but for one named exception, the usage screen page by page.

#include "app/engineering/EngineeringCommands.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace
{
// The table is made on first use: the command set may be installed from
// another file's static initializer, before this file's would have run. The
// rows stand in the help screen's order, which is also the chain's.
const std::vector<CommandRow>& Rows()
{
    using enum ChainGuard;
    // Each row serves three uses. Every word of every row becomes an option. Each row with a
    // handler becomes one chain row, whose guards run in the listed order before the handler. Each
    // usage entry lands on the usage screen by its page and position, not by row order. The chain
    // takes the first row with any word set, so table order decides between commands given
    // together: with --list and --save, the list row comes first and only ListAdapters runs. Rows
    // without a handler, such as the help and log words, only declare options and never pick a
    // command.
    static const std::vector<CommandRow> rows = {
        // What reads and shows: firmware versions, the GMAC microcontroller, PCI functions.
        {.words = {{.word = "version",
                    .help = "Display the firmware version of the adapters or of a file."}},
         .guards = {LogCommand},
         .handler = ShowVersions,
         .usage = {{.page = 1,
                    .position = 60,
                    .label = "Display VBIOS version:",
                    .sample = " [options] --version [<filename>]"}}},
        {.words = {{.word = "proggmac",
                    .arity = 1,
                    .valueHelp = "<file>",
                    .help = "Program the GMAC microcontroller's application."}},
         .guards = {LogCommand, PowerCheck, RefuseOverride, IndexOnly},
         .handler = ProgramGmac,
         .usage = {{.page = 1,
                    .position = 170,
                    .label = "Update MCU firmware:",
                    .sample = " [options] --proggmac"}}},
        {.words = {{.word = "savegmac",
                    .arity = 1,
                    .valueHelp = "<file>",
                    .help = "Save the GMAC microcontroller's application."}},
         .guards = {LogCommand, IndexOnly},
         .handler = SaveGmac,
         .usage = {{.page = 1,
                    .position = 180,
                    .label = "Save MCU firmware to file:",
                    .sample = " [options] --savegmac"}}},
        {.words = {{.word = "querygmac",
                    .arity = 1,
                    .valueHelp = "[file]",
                    .help = "Show the GMAC firmware version of a file or the adapter."}},
         .guards = {LogCommand, IndexOnly},
         .handler = QueryGmac,
         .usage = {{.page = 1,
                    .position = 160,
                    .label = "Display MCU version:",
                    .sample = " [options] --querygmac"}}},
        {.words = {{.word = "listpatches",
                    .help = "List the run-time patches the adapter's firmware applied."}},
         .guards = {LogCommand},
         .handler = ListAppliedPatches,
         .usage = {{.page = 1,
                    .position = 300,
                    .label = "List applied patches:",
                    .sample = " [options] --listpatches"}}},
        {.words = {{.word = "buildinfo", .help = "Display the build information."}},
         .guards = {LogCommand},
         .handler = ShowBuildInformation,
         .usage = {{.page = 1,
                    .position = 140,
                    .label = "Display Build information:",
                    .sample = " [options] --buildinfo"}}},
        {.words = {{.word = "lspci",
                    .help = "List all the PCI functions (with --display, their configuration)."}},
         .guards = {LogCommand},
         .handler = ListPciFunctions,
         .usage = {{.page = 1,
                    .position = 120,
                    .label = "List out all the PCI devices:",
                    .sample = " [options] --lspci"}}},
        {.words = {{.word = "setpci",
                    .arity = 1,
                    .valueHelp = "<REG>.<W>[=<VAL>[:<MASK>]]",
                    .help = "Read or write a PCI configuration register."}},
         .guards = {LogCommand, IndexOnly},
         .handler = AccessPciRegister,
         .usage = {{.page = 1,
                    .position = 130,
                    .label = "Access PCI Configure register:",
                    .sample = " [options] --setpci"}}},
        {.words = {{.word = "list", .help = "List the adapters."}},
         .guards = {LogCommand},
         .handler = ListAdapters,
         .usage = {{.page = 1,
                    .position = 70,
                    .label = "List adapters:",
                    .sample = " [options] --list"}}},
        {.words = {{.word = "listgmac",
                    .help = "List the GMAC microcontrollers and their adapters."}},
         .guards = {LogCommand},
         .handler = ListGmac,
         .usage = {{.page = 1,
                    .position = 190,
                    .label = "List MCUs:",
                    .sample = " [options] --listgmac"}}},
        // Saving firmware, and the OEM and OBD board data.
        {.words = {{.word = "save",
                    .arity = 1,
                    .valueHelp = "<file>",
                    .help = "Save the adapter's firmware (.rom) or Varnex image (.vnx)."}},
         .guards = {LogCommand},
         .handler = SaveAdapterFirmware,
         .usage = {{.page = 1,
                    .position = 30,
                    .label = "Save VBIOS firmware to file:",
                    .sample = " [options] --save <filename>"},
                   {.page = 2,
                    .position = 20,
                    .label = "Save Varnex firmware to file:",
                    .sample = " [options] --save <filename>.vnx"}}},
        {.words = {{.word = "wroem",
                    .arity = 1,
                    .valueHelp = "<file>",
                    .help = "Write the OEM data of the adapter's Varnex image from a file."}},
         .guards = {WritableTarget, OneAdapter},
         .handler = WriteOemObject,
         .usage = {{.page = 2,
                    .position = 90,
                    .label = "Update Varnex OEM info:",
                    .sample = " [options] --wroem <filename>"}}},
        {.words = {{.word = "rdoem",
                    .arity = 1,
                    .valueHelp = "<file>",
                    .help = "Save the OEM data of the adapter's Varnex image to a file."}},
         .guards = {OneAdapter},
         .handler = ReadOemObject,
         .usage = {{.page = 2,
                    .position = 80,
                    .label = "Read Varnex OEM info to file:",
                    .sample = " [options] --rdoem <filename>"}}},
        {.words = {{.word = "wrobd",
                    .arity = 1,
                    .valueHelp = "<file>.csv",
                    .help = "Write board data fields of the Varnex image from a file."}},
         .guards = {WritableTarget, OneAdapter},
         .handler = WriteObdFields,
         .usage = {{.page = 2,
                    .position = 70,
                    .label = "Update Varnex OBD info:",
                    .sample = " [options] --wrobd <filename>.csv"}}},
        {.words = {{.word = "rdobd",
                    .arity = 2,
                    .valueHelp = "[<file>[,csv]]",
                    .help = "Save (or show) the board data of the Varnex image."}},
         .guards = {OneAdapter},
         .handler = ReadObdObject,
         .usage = {{.page = 1,
                    .position = 150,
                    .label = "Display OBD information:",
                    .sample = " [options] --rdobd"},
                   {.page = 2,
                    .position = 60,
                    .label = "Read Varnex OBD info to file:",
                    .sample = " [options] --rdobd <filename>"}}},
        // Erasing, clearing and repairing the Varnex store; the BBO object.
        {.words = {{.word = "erasevarnex", .help = "Erase both Varnex images of the adapter."}},
         .guards = {WritableTarget, OneAdapter},
         .handler = EraseVarnex,
         .usage = {{.page = 2,
                    .position = 50,
                    .label = "Erase entire Varnex:",
                    .sample = " [options] --erasevarnex"}}},
        {.words = {{.word = "clpbl", .help = "Clear the retired pages of the PBL object."}},
         .guards = {WritableTarget, OneAdapter},
         .handler = ClearRetiredPages},
        {.words = {{.word = "clearvarnex",
                    .arity = 1,
                    .valueHelp = "<BBX|PBL|ECC>",
                    .help = "Clear one object of the Varnex image."},
                   {.word = "clbbx", .help = "Clear the BBX object of the Varnex image."},
                   {.word = "clecc", .help = "Clear the ECC object of the Varnex image."}},
         .guards = {WritableTarget, OneAdapter},
         .handler = ClearVarnexObject},
        {.words = {{.word = "repairvarnex",
                    .arity = 1,
                    .valueHelp = "[pages]",
                    .help = "Repair the Varnex image from the backup image."}},
         .guards = {WritableTarget, OneAdapter},
         .handler = RepairVarnex},
        {.words = {{.word = "wrbbo",
                    .arity = 2,
                    .valueHelp = "id=<X.Y> value=<Z>",
                    .help = "Write the BBO data of the Varnex image."}},
         .guards = {WritableTarget, OneAdapter},
         .handler = WriteBboObject},
        {.words = {{.word = "rdbbo",
                    .arity = 1,
                    .valueHelp = "[<file>]",
                    .help = "Save the BBO data of the Varnex image (bbo.txt by default)."}},
         .guards = {OneAdapter},
         .handler = ReadBboObject},
        {.words = {{.word = "recovervarnex",
                    .help = "Restore the Varnex image from the backup image."}},
         .guards = {WritableTarget, OneAdapter},
         .handler = RecoverVarnex,
         .usage = {{.page = 2,
                    .position = 40,
                    .label = "Restore Varnex from embedded IB:",
                    .sample = " [options] --recovervarnex"}}},
        // The product number and power policies; the store's backup and its files.
        {.words = {{.word = "wrkrpn",
                    .arity = 1,
                    .valueHelp = "<number>",
                    .help = "Write the board's product number into the Varnex image."}},
         .guards = {WritableTarget, OneAdapter},
         .handler = WriteProductNumber},
        {.words = {{.word = "addpp",
                    .arity = 3,
                    .valueHelp = "<policy>,<attribute>,<value>",
                    .help = "Add or update a power policy."}},
         .guards = {WritableTarget, OneAdapter},
         .handler = AddPowerPolicy},
        {.words = {{.word = "delpp",
                    .arity = 2,
                    .valueHelp = "<policy>,<attribute>",
                    .help = "Delete a power policy."}},
         .guards = {WritableTarget, OneAdapter},
         .handler = DeletePowerPolicy},
        {.words = {{.word = "listpp", .help = "List the power policies of the Varnex image."}},
         .guards = {OneAdapter},
         .handler = ListPowerPolicies},
        {.words = {{.word = "backupvarnex",
                    .help = "Copy the Varnex image into the firmware's backup block."}},
         .guards = {WritableTarget, OneAdapter},
         .handler = BackupVarnexStore,
         .usage = {{.page = 2,
                    .position = 30,
                    .label = "Backup Varnex to embedded IB:",
                    .sample = " [options] --backupvarnex"}}},
        {.words = {{.word = "flashfs",
                    .arity = 1,
                    .valueHelp = "<file>.fs",
                    .help = "Write a file-system image as the Varnex image."}},
         .guards = {WritableTarget, OneAdapter},
         .handler = FlashVarnexFileSystem},
        {.words = {{.word = "savefs",
                    .arity = 1,
                    .valueHelp = "<file>.fs",
                    .help = "Save the firmware's Varnex block as a file-system image."}},
         .guards = {OneAdapter},
         .handler = SaveVarnexFileSystem},
        {.words = {{.word = "rdobj",
                    .arity = 2,
                    .valueHelp = "<name>,<file>",
                    .help = "Save one object of the Varnex image to a file."}},
         .guards = {OneAdapter},
         .handler = ReadVarnexObjectToFile},
        {.words = {{.word = "createfs",
                    .arity = 1,
                    .valueHelp = "<file>.vnx",
                    .help = "Convert a Varnex image file into <file>.fs."}},
         .guards = {OneAdapter},
         .handler = CreateVarnexFileSystem},
        {.words = {{.word = "flashvarnex",
                    .arity = 1,
                    .valueHelp = "<file>.vnx",
                    .help = "Update the Varnex image from a file."}},
         .guards = {WritableTarget, OneAdapter},
         .handler = FlashVarnexFile,
         .usage = {{.page = 2,
                    .position = 10,
                    .label = "Update Varnex firmware:",
                    .sample = " [options] --flashvarnex <filename>.vnx"}}},
        // Comparing with a file; erasing; the straps, GUID and TV fields.
        {.words = {{.word = "compare",
                    .help = "Compare the adapter's firmware with the file's image."}},
         .guards = {LogCommand, FileRequired},
         .handler = CompareAdapterFirmware,
         .usage = {{.page = 1,
                    .position = 80,
                    .label = "Compare adapter firmware:",
                    .sample = " [options] --compare <filename>"}}},
        {.words = {{.word = "verify",
                    .help = "Verify the adapter's firmware against the file's image."}},
         .guards = {LogCommand, FileRequired},
         .handler = VerifyAdapterFirmware,
         .usage = {{.page = 1,
                    .position = 90,
                    .label = "Verify adapter firmware:",
                    .sample = " [options] --verify <filename>"}}},
        {.words = {{.word = "ifronly",
                    .help = "Flash only the file's IFR segment (with --verify: verify it)."}},
         .guards = {LogCommand},
         .handler = FlashSegmentOnly,
         .usage = {{.page = 1,
                    .position = 100,
                    .label = "Verify adapter IFR firmware:",
                    .sample = " [options] --verify --ifronly <filename>"}}},
        {.words = {},
         .guards = {LogCommand, PowerCheck, RefuseOverride},
         .logText = "flash",
         .handler = FlashFirmwareFile,
         .usage = {{.page = 1,
                    .position = 10,
                    .label = "Update VBIOS firmware:",
                    .sample = " [options] <filename>"}}},
        {.words = {{.word = "erasefull", .help = "Erase the whole EEPROM."}},
         .guards = {LogCommand, PowerCheck, RefuseOverride, OneAdapter},
         .handler = EraseAdapterEEPROM},
        {.words = {{.word = "delete", .help = "Delete the firmware, keeping the Varnex store."}},
         .guards = {LogCommand, PowerCheck, RefuseOverride, OneAdapter},
         .handler = DeleteAdapterFirmware},
        {.words = {{.word = "straps",
                    .arity = 4,
                    .valueHelp = "<s0>,<s1>,<s2>,<s3>",
                    .help = "Set the four soft straps (decimal)."}},
         .guards = {LogCommand, PowerCheck, RefuseOverride},
         .handler = UpdateAdapterStraps,
         .usage = {{.page = 1,
                    .position = 260,
                    .label = "Change soft straps:",
                    .sample = " [options] --straps=<straps>"}}},
        {.words = {{.word = "guid",
                    .arity = 1,
                    .valueHelp = "<16 hex digits>",
                    .help = "Set the IEEE 1394 GUID."}},
         .guards = {LogCommand, PowerCheck, RefuseOverride},
         .handler = UpdateAdapterGuid,
         .usage = {{.page = 1,
                    .position = 270,
                    .label = "Set IEEE 1394 GUID:",
                    .sample = " [options] --guid=<guid>"}}},
        {.words = {{.word = "guidsource",
                    .arity = 1,
                    .valueHelp = "main|dedicated",
                    .help = "Set the source of the IEEE 1394 GUID."}},
         .guards = {LogCommand, PowerCheck, RefuseOverride},
         .handler = UpdateAdapterGuidSource,
         .usage = {{.page = 1,
                    .position = 280,
                    .label = "Set IEEE 1394 GUID source:",
                    .sample = " [options] --guidsource=<location>"}}},
        {.words = {{.word = "tv", .help = "Update the TV data from the file."}},
         .guards = {LogCommand, PowerCheck, RefuseOverride, FileRequired, OneAdapter},
         .handler = UpdateAdapterTVData,
         .usage = {{.page = 1,
                    .position = 250,
                    .label = "Update TV data:",
                    .sample = " [options] --tv <filename>"}}},
        // The PCI blocks, protection, checks and the EEPROM's tests.
        {.words = {{.word = "pciblocks",
                    .help = "List the PCI firmware blocks of the adapter or of a file."}},
         .guards = {LogCommand, IndexOnly},
         .logText = "list PCI blocks",
         .handler = ListPciBlocks,
         .usage = {{.page = 1,
                    .position = 290,
                    .label = "List PCI firmware blocks:",
                    .sample = " [options] --pciblocks"}}},
        {.words = {{.word = "protecton", .help = "Switch the EEPROM's software protection on."},
                   {.word = "protectoff", .help = "Switch the EEPROM's software protection off."}},
         .guards = {LogCommand, PowerCheck, RefuseOverride, OneAdapter},
         .handler = SetAdapterProtection,
         .usage = {{.page = 1,
                    .position = 230,
                    .label = "Write protect EEPROM:",
                    .sample = " [options] --protecton"},
                   {.page = 1,
                    .position = 240,
                    .label = "Remove write protect:",
                    .sample = " [options] --protectoff"}}},
        {.words = {{.word = "check", .help = "Check for a supported EEPROM."}},
         .guards = {LogCommand, OneAdapter},
         .handler = CheckAdapterEEPROM,
         .usage = {{.page = 1,
                    .position = 50,
                    .label = "Check for supported EEPROM:",
                    .sample = " [options] --check"}}},
        {.words = {{.word = "display",
                    .arity = 1,
                    .valueHelp = "[bytes]",
                    .help = "Display the first bytes of the firmware (256 by default)."}},
         .guards = {LogCommand, OneAdapter},
         .handler = DisplayAdapterEEPROM,
         .usage = {{.page = 1,
                    .position = 40,
                    .label = "Display firmware bytes:",
                    .sample = " [options] --display [bytes]"}}},
        {.words = {{.word = "test",
                    .arity = 3,
                    .valueHelp = "<passes>,<start>[,<length>]",
                    .help = "EEPROM write test (passes 0: until it fails)."}},
         .guards = {LogCommand, PowerCheck, RefuseOverride},
         .handler = TestAdapterEEPROMWriting},
        {.words = {{.word = "stress", .help = "EEPROM stress test."}},
         .guards = {LogCommand, PowerCheck, RefuseOverride, OneAdapter},
         .logText = "EEPROM Stress-testing ",
         .handler = StressAdapterEEPROM,
         .usage = {{.page = 1,
                    .position = 220,
                    .label = "EEPROM Stress-test:",
                    .sample = " [options] --stress"}}},
        {.words = {{.word = "readtest",
                    .arity = 3,
                    .valueHelp = "<passes>,<start>[,<length>]",
                    .help = "EEPROM read test (passes 0: until it fails)."}},
         .guards = {LogCommand, PowerCheck, RefuseOverride},
         .handler = TestAdapterEEPROMReading},
        {.words = {{.word = "speed", .help = "Display the speedometer value."}},
         .guards = {LogCommand, OneAdapter},
         .handler = ShowSpeedometer},
        {.words = {{.word = "install", .help = "Install the driver and wait for a key."}},
         .guards = {LogCommand},
         .handler = InstallDriver},
        // The UEFI update, the microcode commands and the preservation tuning.
        {.words = {{.word = "updateuefi",
                    .help = "Replace the UEFI driver in the adapters' firmware with the file's."}},
         .guards = {LogCommand},
         .handler = UpdateAdapterUEFI,
         .usage = {{.page = 1,
                    .position = 20,
                    .label = "Update UEFI firmware:",
                    .sample = " [options] --updateuefi <filename>"}}},
        {.words = {{.word = "loadkestrix",
                    .arity = 1,
                    .valueHelp = "[alt]",
                    .help = "Load Kestrix microcode (a value: the alternate style)."}},
         .guards = {LogCommand, IndexOnly},
         .handler = LoadKestrixEngines},
        {.words = {{.word = "attachkestrix", .help = "Attach to the microcode the PMU runs."}},
         .guards = {LogCommand, IndexOnly},
         .handler = AttachKestrixEngine},
        {.words = {{.word = "pmu",
                    .arity = 1,
                    .valueHelp = "<file>",
                    .help = "The PMU engine's microcode image."},
                   {.word = "krdec",
                    .arity = 1,
                    .valueHelp = "<file>",
                    .help = "The KRDEC engine's microcode image."},
                   {.word = "sec",
                    .arity = 1,
                    .valueHelp = "[<file>]",
                    .help = "The SEC engine's microcode image; with a flash, program through the "
                            "SEC engine."}}},
        {.words = {{.word = "ecid", .help = "Display the SHA2 hash of the chip's ECID."}},
         .guards = {LogCommand, IndexOnly},
         .logText = "Display the SHA2 hash of the RAW ECID of the GPU.",
         .handler = ShowChipEcid,
         .usage = {{.page = 1,
                    .position = 110,
                    .label = "Display GPU ECID:",
                    .sample = " [options] --ecid"}}},
        // The tuning values are read before the override is refused.
        {.words = {{.word = "presregtune",
                    .arity = 1,
                    .valueHelp = "<REG>[[<MSB>:<LSB>]]=<VALUE>",
                    .help = "Tune a preserved register setting."},
                   {.word = "presdatatune",
                    .arity = 64,
                    .valueHelp = "<ID>[:Width][,<Data>]...",
                    .help = "Read or tune a preserved data block."}},
         .guards = {LogCommand, PowerCheck},
         .logText = "presregtune",
         .handler = TuneAdapterPreservedData,
         .usage = {{.page = 1,
                    .position = 200,
                    .label = "Tune Preserved Register:",
                    .sample = " [options] --presregtune <REG>=<Value>"},
                   {.page = 1,
                    .position = 210,
                    .label = "Tune Preserved Data Block:",
                    .sample = " [options] --presdatatune <ID>,[<DW>]"}}},
        // The words of the run (help, logs) and those that shape a flash.
        {.words = {{.word = "help",
                    .arity = 1,
                    .valueHelp = "[pp]",
                    .help = "Show this screen; pp adds the power-policy help."},
                   {.word = "log", .arity = 1, .valueHelp = "<file>", .help = "Write a log file."},
                   {.word = "crashlog",
                    .arity = 1,
                    .valueHelp = "<file>",
                    .help = "Write this run's log to a file at every message."},
                   {.word = "debug", .help = "Show the detailed log on the console."},
                   {.word = "auto", .help = "Answer the questions with yes."},
                   {.word = "noconfirm", .help = "With --auto: skip the confirmations."},
                   {.word = "swspi", .help = "Use software SPI for the microcontroller's EEPROM."},
                   {.word = "index",
                    .arity = 1,
                    .valueHelp = "<n>|ask",
                    .help = "Select the adapter by number, or ask."},
                   {.word = "pcisegbus",
                    .arity = 1,
                    .valueHelp = "<SEG>:<BUS>[:<DEV>.<FUN>]",
                    .help = "Select by PCI location (hexadecimal)."},
                   {.word = "filterdevid",
                    .arity = 2,
                    .valueHelp = "<id>[,<mask>]",
                    .help = "Keep only adapters with the device ID."},
                   {.word = "reversefilterid",
                    .arity = 1,
                    .valueHelp = "<id>",
                    .help = "Leave out adapters with the device ID."},
                   {.word = "fwindex",
                    .arity = 1,
                    .valueHelp = "<n>|ask|match",
                    .help = "Select the image of a ROM pack."},
                   {.word = "partopts",
                    .arity = 1,
                    .valueHelp = "<file>.csv",
                    .help = "Add the EEPROM part the file describes, for testing."},
                   {.word = "override",
                    .arity = 1,
                    .valueHelp = "1|2|3",
                    .help = "Accept an unlisted EEPROM (1), adapter (2) or both (3)."},
                   {.word = "noretries", .help = "Do not retry a failed EEPROM operation."},
                   {.word = "extversion", .help = "Show the extended version information."},
                   {.word = "nopowerchk", .help = "Skip the power check."},
                   {.word = "manualread", .help = "Read the firmware byte by byte."},
                   {.word = "reboot", .help = "Reboot after the command."}}},
        {.words = {{.word = "full", .help = "With --pciblocks: every field."}}},
        {.words = {{.word = "entire", .help = "With --save: the whole EEPROM."}}},
        {.words =
             {{.word = "upgradeonly", .help = "Flash only a newer firmware."},
              {.word = "nodowngrade",
               .help = "Flash a newer or the same firmware, never an older one."},
              {.word = "vercmp5part",
               .help = "Compare versions in five parts (no version rule applies)."},
              {.word = "overridetype",
               .help = "Allow a device ID mismatch (asks for YES); with --proggmac, the image's."},
              {.word = "overridesub", .help = "Allow a PCI subsystem ID mismatch."},
              {.word = "overrideboard", .help = "Allow a board ID mismatch (asks for YES)."},
              {.word = "overridehierarchy",
               .help = "Allow a hierarchy ID mismatch (asks for YES)."},
              {.word = "overrideselection",
               .help = "Allow a selection ID mismatch (asks for YES)."},
              {.word = "keepstraps", .help = "Keep the adapter's straps when flashing."},
              {.word = "nopreserve",
               .help = "Do not carry the board's settings into the new firmware."},
              {.word = "refreshstraps", .help = "Load the new straps into the GPU after flashing."},
              {.word = "romstrap", .help = "Force the subsystem vendor strap before flashing."}}},
        // The words of the store commands' answers, and the inputs lower layers read by name.
        {.words = {{.word = "force", .help = "With --wrbbo: skip the question."}}},
        // The merge asks for "ow" and the tag before a version change that
        // may lose the adapter's data in that object.
        {.words =
             {{.word = "invalid",
               .help = "With --flashvarnex: noted in the log (a bad file is still refused)."},
              {.word = "owecc",
               .help = "With --flashvarnex: allow a newer ECC major version (old data dropped)."},
              {.word = "owobd",
               .help = "With --flashvarnex: allow a newer OBD major version (old data dropped)."},
              {.word = "owpbl",
               .help = "With --flashvarnex: allow PBL 2.0 to 2.1 (20 pages kept per array)."},
              {.word = "owppo",
               .help = "With --flashvarnex: allow a newer PPO major version (old data dropped)."}}},
        {.words = {{.word = "romin", .arity = 1}, {.word = "romout", .arity = 1}},
         .usage = {{.page = 2,
                    .position = 100,
                    .label = "Skip PCI access for merger IR.",
                    .sample = " [options] --romin <filenameIn> --romout <filenameOut>"}}},
        {.words = {{.word = "altdevid", .arity = 1},
                   {.word = "beep"},
                   {.word = "diffsonly"},
                   {.word = "mergevarnex"},
                   {.word = "nokestrix"},
                   {.word = "nolight"},
                   {.word = "offswdriver"},
                   {.word = "offsysplxfilter"},
                   {.word = "relaxdevid"},
                   {.word = "silence", .arity = 1},
                   {.word = "wiuconsole"}}},
    };
    // The reference is to the function-local static vector, so EngineeringCommandRows and every
    // table derived here read the same rows. The vector is built once and lives until the program
    // ends.
    return rows;
}

// Splits the rows that carry a handler by whether they have words. FindChainRow searches only the
// named rows. RunNamedCommand falls back to the flash row only when no named word is set and a
// file name was given.
struct DerivedChain
{
    // Rows with a handler and at least one word, in table order except for the one move
    // kIfrOnlyBeforeVerify makes. FindChainRow returns the first of these whose word is set on the
    // command line.
    std::vector<ChainRow> named;
    // Holds exactly one row once DeriveChain returns. Because the row has no word, its LogCommand
    // guard logs the row's logText, "flash", rather than a word taken from the command line.
    std::vector<ChainRow> flash; // the one row with a handler and no words
};

// The one command tried ahead of its place in the rows: --verify --ifronly
// verifies the IFR segment alone, which the ifronly row's handler does, so
// ifronly must win over verify although the help screen lists verify first.
struct TriedAhead
{
    // The word whose row is moved. It must be a word of a row with a handler, because MoveAhead
    // searches only the named chain.
    const char* word;
    // The word whose row the moved row must come before. After the move, a command line that sets
    // both words reaches the moved row first.
    const char* ahead;
};
// With both --verify and --ifronly set, FindChainRow would otherwise stop at the verify row, whose
// guards add FileRequired and whose handler is VerifyAdapterFirmware. After the move, the ifronly
// row is found first, so only its LogCommand guard runs, followed by FlashSegmentOnly.
constexpr TriedAhead kIfrOnlyBeforeVerify{"ifronly", "verify"};

// Copies a row's guards, log text and handler unchanged, and keeps only the name of each word.
// Arity, value help and help text serve the option table, and usage entries serve the usage
// screen, so the chain row does without them.
ChainRow ChainRowOf(const CommandRow& row)
{
    // Guards keep the table's order, which RunChainRow follows. In the wroem row, WritableTarget
    // runs before OneAdapter, so a --romin without --romout, a low-power refusal or an override
    // refusal throws before SelectAdapters is ever called.
    ChainRow chained{
        .words = {}, .guards = row.guards, .logText = row.logText, .handler = row.handler};
    // Word order is kept because WordGiven logs the first set word of the chosen row. In the
    // protecton/protectoff row, --protectoff alone logs "protectoff", but setting both words logs
    // "protecton".
    for (const CommandWord& word : row.words)
    {
        chained.words.emplace_back(word.word);
    }
    return chained;
}

// Moves the row of `move.word` to just before the row of `move.ahead`.
void MoveAhead(std::vector<ChainRow>& chain, TriedAhead move)
{
    // Finds the first chain row that lists the word. If a word appeared in two rows, it would
    // resolve to the earlier one.
    const auto rowOf = [&chain](const char* word)
    {
        return std::ranges::find_if(
            chain, [word](const ChainRow& row)
            { return std::ranges::find(row.words, word) != row.words.end(); });
    };
    const auto moved = rowOf(move.word);
    // Both searches finish before anything is rotated, so both iterators refer to the chain in its
    // original order. If one row held both words, moved would equal ahead and nothing would move.
    const auto ahead = rowOf(move.ahead);
    // A missing row means a word of kIfrOnlyBeforeVerify is in no row that has a handler. The
    // derivation then throws rather than return a chain without the required order.
    if (moved == chain.end() || ahead == chain.end())
    {
        // Thrown inside the first call to Chain(). It reaches whichever caller first asks for the
        // named chain or for the flash row.
        throw std::logic_error("A command tried ahead of another must have a row.");
    }
    // When the moved row already comes first, nothing changes, so the move never pushes a row
    // further down.
    if (ahead < moved)
    {
        // Rotating the range from ahead up to just past moved puts the moved row in ahead's old
        // place. Every row in between shifts down by one and keeps its relative order. In the
        // table the ifronly row directly follows the verify row (the wordless flash row between
        // them goes to flash). So with verify at named index i and ifronly at i+1, the rotation
        // just swaps the two.
        std::rotate(ahead, moved, std::next(moved));
    }
}

// Runs once, through Chain(). It reads Rows(), so the command table is built here if nothing has
// asked for it yet.
DerivedChain DeriveChain()
{
    DerivedChain chain;
    for (const CommandRow& row : Rows())
    {
        // Rows without a handler only declare option words. Examples are --index, --full, or
        // --romin and --romout, which RequireWritableTarget reads straight from the command line.
        // Leaving these rows out of the chain keeps FindChainRow from treating such a word as the
        // choice of a command.
        if (row.handler == nullptr)
        {
            continue;
        }
        (row.words.empty() ? chain.flash : chain.named).push_back(ChainRowOf(row));
    }
    // Counted after the loop, so a table with no wordless handler row fails here, and so does one
    // with two such rows. DefaultFlashRow relies on the flash list holding exactly one row.
    if (chain.flash.size() != 1)
    {
        throw std::logic_error("One command row must flash the file named.");
    }
    // Done last and on the named rows alone, so the flash row's place in the table has no effect
    // on the move.
    MoveAhead(chain.named, kIfrOnlyBeforeVerify);
    return chain;
}

// Shared by EngineeringChain and DefaultFlashRow, so both read the one derivation.
const DerivedChain& Chain()
{
    // A function-local static is built on its first call. If DeriveChain throws, the static stays
    // unbuilt and the next call derives again. The table's chain rules are therefore checked when
    // EngineeringChain or DefaultFlashRow is first called, not at program start.
    static const DerivedChain chain = DeriveChain();
    return chain;
}

// Builds one option per word, row by row in table order. Rows without a handler are included, so
// words such as --full, --upgradeonly and --owecc can be parsed although no chain row holds them.
// The wordless flash row adds no option.
std::vector<OptionDescriptor> DeriveOptions()
{
    std::vector<OptionDescriptor> options;
    for (const CommandRow& row : Rows())
    {
        for (const CommandWord& word : row.words)
        {
            // Every word gets the same ' ' short character. maxValues copies the word's arity: 4
            // for --straps, 3 for --addpp, 64 for --presdatatune.
            options.push_back({.longName = word.word,
                               .shortChar = ' ',
                               .maxValues = word.arity,
                               .argHelp = word.valueHelp,
                               .helpText = word.help});
        }
    }
    return options;
}

// Gathers every row's usage entries, then orders them by page and, within a page, by position.
std::vector<UsageRow> DeriveUsage()
{
    std::vector<UsageRow> usage;
    for (const CommandRow& row : Rows())
    {
        // A row may add entries on several pages or none. The save row adds page 1 position 30 and
        // page 2 position 20, while the clpbl row adds nothing.
        usage.insert(usage.end(), row.usage.begin(), row.usage.end());
    }
    // Pairs compare page first, then position. The flash row sits deep in the table, but its page
    // 1 position 10 puts "Update VBIOS firmware:" first on page 1, ahead of updateuefi at 20 and
    // save at 30. Page 2 opens with flashvarnex at 10 and ends with the romin row at 100.
    // stable_sort keeps table order for entries with equal page and position.
    std::ranges::stable_sort(
        usage, [](const UsageRow& left, const UsageRow& right)
        { return std::pair(left.page, left.position) < std::pair(right.page, right.position); });
    return usage;
}
} // namespace

// Returns the table in its own row order, before the chain's move. The span views Rows()'s static
// vector, so it stays valid for the whole run.
std::span<const CommandRow> EngineeringCommandRows()
{
    return Rows();
}

std::span<const OptionDescriptor> EngineeringOptions()
{
    // Derived on the first call only. The returned span views this static vector, so it stays
    // valid across calls.
    static const std::vector<OptionDescriptor> options = DeriveOptions();
    return options;
}

// Only the named rows. The flash row is reached through DefaultFlashRow, never through
// FindChainRow, because it has no word a command line could set.
std::span<const ChainRow> EngineeringChain()
{
    return Chain().named;
}

const ChainRow& DefaultFlashRow()
{
    // DeriveChain throws unless the flash list holds exactly one row, so front() names that row.
    return Chain().flash.front();
}

std::span<const UsageRow> EngineeringUsage()
{
    // Built on the first call, in page-then-position order, and kept for later calls.
    static const std::vector<UsageRow> usage = DeriveUsage();
    return usage;
}

// Pairs the derived option table and usage screen with RunNamedCommand. On each run,
// RunNamedCommand looks up the chain and falls back to the flash row.
const EngineeringCommandSet& EngineeringCommands()
{
    // Building the set calls EngineeringOptions and EngineeringUsage, so both tables are derived
    // here if no caller has derived them before. The chain is not derived here, because only
    // RunNamedCommand reaches it, and only when it runs.
    static const EngineeringCommandSet commands{EngineeringOptions(), EngineeringUsage(),
                                                RunNamedCommand};
    return commands;
}
