// The engineering command table, and the tables derived from it: the option
// table in the rows' order (the help screen's), the chain by rank, the usage
// screen page by page.

#include "app/engineering/EngineeringCommands.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace
{
// What reads and shows: firmware versions, the GMAC microcontroller, PCI functions.
std::vector<CommandRow> InformationRows()
{
    using enum ChainGuard;
    return {
        {{{"version", 0, "", "Display the firmware version of the adapters or of a file."}},
         1,
         {LogCommand},
         "",
         ShowVersions,
         {{1, 60, "Display VBIOS version:", " [options] --version [<filename>]"}}},
        {{{"proggmac", 1, "<file>", "Program the GMAC microcontroller's application."}},
         2,
         {LogCommand, PowerCheck, RefuseOverride, IndexOnly},
         "",
         ProgramGmac,
         {{1, 170, "Update MCU firmware:", " [options] --proggmac"}}},
        {{{"savegmac", 1, "<file>", "Save the GMAC microcontroller's application."}},
         3,
         {LogCommand, IndexOnly},
         "",
         SaveGmac,
         {{1, 180, "Save MCU firmware to file:", " [options] --savegmac"}}},
        {{{"querygmac", 1, "[file]", "Show the GMAC firmware version of a file or the adapter."}},
         4,
         {LogCommand, IndexOnly},
         "",
         QueryGmac,
         {{1, 160, "Display MCU version:", " [options] --querygmac"}}},
        {{{"listpatches", 0, "", "List the run-time patches the adapter's firmware applied."}},
         5,
         {LogCommand},
         "",
         ListAppliedPatches,
         {{1, 300, "List applied patches:", " [options] --listpatches"}}},
        {{{"buildinfo", 0, "", "Display the build information."}},
         6,
         {LogCommand},
         "",
         ShowBuildInformation,
         {{1, 140, "Display Build information:", " [options] --buildinfo"}}},
        {{{"lspci", 0, "", "List all the PCI functions (with --display, their configuration)."}},
         7,
         {LogCommand},
         "",
         ListPciFunctions,
         {{1, 120, "List out all the PCI devices:", " [options] --lspci"}}},
        {{{"setpci", 1, "<REG>.<W>[=<VAL>[:<MASK>]]",
           "Read or write a PCI configuration register."}},
         8,
         {LogCommand, IndexOnly},
         "",
         AccessPciRegister,
         {{1, 130, "Access PCI Configure register:", " [options] --setpci"}}},
        {{{"list", 0, "", "List the adapters."}},
         9,
         {LogCommand},
         "",
         ListAdapters,
         {{1, 70, "List adapters:", " [options] --list"}}},
        {{{"listgmac", 0, "", "List the GMAC microcontrollers and their adapters."}},
         10,
         {LogCommand},
         "",
         ListGmac,
         {{1, 190, "List MCUs:", " [options] --listgmac"}}},
    };
}

// Saving firmware, and the OEM and OBD board data.
std::vector<CommandRow> SaveAndBoardDataRows()
{
    using enum ChainGuard;
    return {
        {{{"save", 1, "<file>", "Save the adapter's firmware (.rom) or Varnex image (.vnx)."}},
         11,
         {LogCommand},
         "",
         SaveAdapterFirmware,
         {{1, 30, "Save VBIOS firmware to file:", " [options] --save <filename>"},
          {2, 20, "Save Varnex firmware to file:", " [options] --save <filename>.vnx"}}},
        {{{"wroem", 1, "<file>", "Write the OEM data of the adapter's Varnex image from a file."}},
         12,
         {WritableTarget, OneAdapter},
         "",
         WriteOemObject,
         {{2, 90, "Update Varnex OEM info:", " [options] --wroem <filename>"}}},
        {{{"rdoem", 1, "<file>", "Save the OEM data of the adapter's Varnex image to a file."}},
         13,
         {OneAdapter},
         "",
         ReadOemObject,
         {{2, 80, "Read Varnex OEM info to file:", " [options] --rdoem <filename>"}}},
        {{{"wrobd", 1, "<file>.csv", "Write board data fields of the Varnex image from a file."}},
         14,
         {WritableTarget, OneAdapter},
         "",
         WriteObdFields,
         {{2, 70, "Update Varnex OBD info:", " [options] --wrobd <filename>.csv"}}},
        {{{"rdobd", 2, "[<file>[,csv]]", "Save (or show) the board data of the Varnex image."}},
         15,
         {OneAdapter},
         "",
         ReadObdObject,
         {{1, 150, "Display OBD information:", " [options] --rdobd"},
          {2, 60, "Read Varnex OBD info to file:", " [options] --rdobd <filename>"}}},
    };
}

// Erasing, clearing and repairing the Varnex store; the BBO object.
std::vector<CommandRow> StoreClearingRows()
{
    using enum ChainGuard;
    return {
        {{{"erasevarnex", 0, "", "Erase both Varnex images of the adapter."}},
         16,
         {WritableTarget, OneAdapter},
         "",
         EraseVarnex,
         {{2, 50, "Erase entire Varnex:", " [options] --erasevarnex"}}},
        {{{"clpbl", 0, "", "Clear the retired pages of the PBL object."}},
         17,
         {WritableTarget, OneAdapter},
         "",
         ClearRetiredPages,
         {}},
        {{{"clearvarnex", 1, "<BBX|PBL|ECC>", "Clear one object of the Varnex image."},
          {"clbbx", 0, "", "Clear the BBX object of the Varnex image."},
          {"clecc", 0, "", "Clear the ECC object of the Varnex image."}},
         18,
         {WritableTarget, OneAdapter},
         "",
         ClearVarnexObject,
         {}},
        {{{"repairvarnex", 1, "[pages]", "Repair the Varnex image from the backup image."}},
         19,
         {WritableTarget, OneAdapter},
         "",
         RepairVarnex,
         {}},
        {{{"wrbbo", 2, "id=<X.Y> value=<Z>", "Write the BBO data of the Varnex image."}},
         20,
         {WritableTarget, OneAdapter},
         "",
         WriteBboObject,
         {}},
        {{{"rdbbo", 1, "[<file>]", "Save the BBO data of the Varnex image (bbo.txt by default)."}},
         21,
         {OneAdapter},
         "",
         ReadBboObject,
         {}},
        {{{"recovervarnex", 0, "", "Restore the Varnex image from the backup image."}},
         22,
         {WritableTarget, OneAdapter},
         "",
         RecoverVarnex,
         {{2, 40, "Restore Varnex from embedded IB:", " [options] --recovervarnex"}}},
    };
}

// The product number and power policies; the store's backup and its files.
std::vector<CommandRow> PowerPolicyAndStoreFileRows()
{
    using enum ChainGuard;
    return {
        {{{"wrkrpn", 1, "<number>", "Write the board's product number into the Varnex image."}},
         23,
         {WritableTarget, OneAdapter},
         "",
         WriteProductNumber,
         {}},
        {{{"addpp", 3, "<policy>,<attribute>,<value>", "Add or update a power policy."}},
         24,
         {WritableTarget, OneAdapter},
         "",
         AddPowerPolicy,
         {}},
        {{{"delpp", 2, "<policy>,<attribute>", "Delete a power policy."}},
         25,
         {WritableTarget, OneAdapter},
         "",
         DeletePowerPolicy,
         {}},
        {{{"listpp", 0, "", "List the power policies of the Varnex image."}},
         26,
         {OneAdapter},
         "",
         ListPowerPolicies,
         {}},
        {{{"backupvarnex", 0, "", "Copy the Varnex image into the firmware's backup block."}},
         27,
         {WritableTarget, OneAdapter},
         "",
         BackupVarnexStore,
         {{2, 30, "Backup Varnex to embedded IB:", " [options] --backupvarnex"}}},
        {{{"flashfs", 1, "<file>.fs", "Write a file-system image as the Varnex image."}},
         28,
         {WritableTarget, OneAdapter},
         "",
         FlashVarnexFileSystem,
         {}},
        {{{"savefs", 1, "<file>.fs", "Save the firmware's Varnex block as a file-system image."}},
         29,
         {OneAdapter},
         "",
         SaveVarnexFileSystem,
         {}},
        {{{"rdobj", 2, "<name>,<file>", "Save one object of the Varnex image to a file."}},
         30,
         {OneAdapter},
         "",
         ReadVarnexObjectToFile,
         {}},
        {{{"createfs", 1, "<file>.vnx", "Convert a Varnex image file into <file>.fs."}},
         31,
         {OneAdapter},
         "",
         CreateVarnexFileSystem,
         {}},
        {{{"flashvarnex", 1, "<file>.vnx", "Update the Varnex image from a file."}},
         32,
         {WritableTarget, OneAdapter},
         "",
         FlashVarnexFile,
         {{2, 10, "Update Varnex firmware:", " [options] --flashvarnex <filename>.vnx"}}},
    };
}

// Comparing with a file; erasing; the straps, GUID and TV fields.
std::vector<CommandRow> CompareAndFieldRows()
{
    using enum ChainGuard;
    return {
        {{{"compare", 0, "", "Compare the adapter's firmware with the file's image."}},
         33,
         {LogCommand, FileRequired},
         "",
         CompareAdapterFirmware,
         {{1, 80, "Compare adapter firmware:", " [options] --compare <filename>"}}},
        {{{"verify", 0, "", "Verify the adapter's firmware against the file's image."}},
         35,
         {LogCommand, FileRequired},
         "",
         VerifyAdapterFirmware,
         {{1, 90, "Verify adapter firmware:", " [options] --verify <filename>"}}},
        {{{"ifronly", 0, "", "Flash only the file's IFR segment (with --verify: verify it)."}},
         34,
         {LogCommand},
         "",
         FlashSegmentOnly,
         {{1, 100, "Verify adapter IFR firmware:", " [options] --verify --ifronly <filename>"}}},
        {{},
         56,
         {LogCommand, PowerCheck, RefuseOverride},
         "flash",
         FlashFirmwareFile,
         {{1, 10, "Update VBIOS firmware:", " [options] <filename>"}}},
        {{{"erasefull", 0, "", "Erase the whole EEPROM."}},
         36,
         {LogCommand, PowerCheck, RefuseOverride, OneAdapter},
         "",
         EraseAdapterEEPROM,
         {}},
        {{{"delete", 0, "", "Delete the firmware, keeping the Varnex store."}},
         37,
         {LogCommand, PowerCheck, RefuseOverride, OneAdapter},
         "",
         DeleteAdapterFirmware,
         {}},
        {{{"straps", 4, "<s0>,<s1>,<s2>,<s3>", "Set the four soft straps (decimal)."}},
         38,
         {LogCommand, PowerCheck, RefuseOverride},
         "",
         UpdateAdapterStraps,
         {{1, 260, "Change soft straps:", " [options] --straps=<straps>"}}},
        {{{"guid", 1, "<16 hex digits>", "Set the IEEE 1394 GUID."}},
         39,
         {LogCommand, PowerCheck, RefuseOverride},
         "",
         UpdateAdapterGuid,
         {{1, 270, "Set IEEE 1394 GUID:", " [options] --guid=<guid>"}}},
        {{{"guidsource", 1, "main|dedicated", "Set the source of the IEEE 1394 GUID."}},
         40,
         {LogCommand, PowerCheck, RefuseOverride},
         "",
         UpdateAdapterGuidSource,
         {{1, 280, "Set IEEE 1394 GUID source:", " [options] --guidsource=<location>"}}},
        {{{"tv", 0, "", "Update the TV data from the file."}},
         41,
         {LogCommand, PowerCheck, RefuseOverride, FileRequired, OneAdapter},
         "",
         UpdateAdapterTVData,
         {{1, 250, "Update TV data:", " [options] --tv <filename>"}}},
    };
}

// The PCI blocks, protection, checks and the EEPROM's tests.
std::vector<CommandRow> ProtectionAndTestRows()
{
    using enum ChainGuard;
    return {
        {{{"pciblocks", 0, "", "List the PCI firmware blocks of the adapter or of a file."}},
         42,
         {LogCommand, IndexOnly},
         "list PCI blocks",
         ListPciBlocks,
         {{1, 290, "List PCI firmware blocks:", " [options] --pciblocks"}}},
        {{{"protecton", 0, "", "Switch the EEPROM's software protection on."},
          {"protectoff", 0, "", "Switch the EEPROM's software protection off."}},
         43,
         {LogCommand, PowerCheck, RefuseOverride, OneAdapter},
         "",
         SetAdapterProtection,
         {{1, 230, "Write protect EEPROM:", " [options] --protecton"},
          {1, 240, "Remove write protect:", " [options] --protectoff"}}},
        {{{"check", 0, "", "Check for a supported EEPROM."}},
         44,
         {LogCommand, OneAdapter},
         "",
         CheckAdapterEEPROM,
         {{1, 50, "Check for supported EEPROM:", " [options] --check"}}},
        {{{"display", 1, "[bytes]", "Display the first bytes of the firmware (256 by default)."}},
         45,
         {LogCommand, OneAdapter},
         "",
         DisplayAdapterEEPROM,
         {{1, 40, "Display firmware bytes:", " [options] --display [bytes]"}}},
        {{{"test", 3, "<passes>,<start>[,<length>]",
           "EEPROM write test (passes 0: until it fails)."}},
         46,
         {LogCommand, PowerCheck, RefuseOverride},
         "",
         TestAdapterEEPROMWriting,
         {}},
        {{{"stress", 0, "", "EEPROM stress test."}},
         47,
         {LogCommand, PowerCheck, RefuseOverride, OneAdapter},
         "EEPROM Stress-testing ",
         StressAdapterEEPROM,
         {{1, 220, "EEPROM Stress-test:", " [options] --stress"}}},
        {{{"readtest", 3, "<passes>,<start>[,<length>]",
           "EEPROM read test (passes 0: until it fails)."}},
         48,
         {LogCommand, PowerCheck, RefuseOverride},
         "",
         TestAdapterEEPROMReading,
         {}},
        {{{"speed", 0, "", "Display the speedometer value."}},
         49,
         {LogCommand, OneAdapter},
         "",
         ShowSpeedometer,
         {}},
        {{{"install", 0, "", "Install the driver and wait for a key."}},
         50,
         {LogCommand},
         "",
         InstallDriver,
         {}},
    };
}

// The UEFI update, the microcode commands and the preservation tuning.
std::vector<CommandRow> UefiAndMicrocodeRows()
{
    using enum ChainGuard;
    return {
        {{{"updateuefi", 0, "",
           "Replace the UEFI driver in the adapters' firmware with the file's."}},
         51,
         {LogCommand},
         "",
         UpdateAdapterUEFI,
         {{1, 20, "Update UEFI firmware:", " [options] --updateuefi <filename>"}}},
        {{{"loadkestrix", 1, "[alt]", "Load Kestrix microcode (a value: the alternate style)."}},
         52,
         {LogCommand, IndexOnly},
         "",
         LoadKestrixEngines,
         {}},
        {{{"attachkestrix", 0, "", "Attach to the microcode the PMU runs."}},
         53,
         {LogCommand, IndexOnly},
         "",
         AttachKestrixEngine,
         {}},
        {{{"pmu", 1, "<file>", "The PMU engine's microcode image."},
          {"krdec", 1, "<file>", "The KRDEC engine's microcode image."},
          {"sec", 1, "[<file>]",
           "The SEC engine's microcode image; with a flash, program through the SEC engine."}},
         0,
         {},
         "",
         nullptr,
         {}},
        {{{"ecid", 0, "", "Display the SHA2 hash of the chip's ECID."}},
         54,
         {LogCommand, IndexOnly},
         "Display the SHA2 hash of the RAW ECID of the GPU.",
         ShowChipEcid,
         {{1, 110, "Display GPU ECID:", " [options] --ecid"}}},
        // The tuning values are read before the override is refused.
        {{{"presregtune", 1, "<REG>[[<MSB>:<LSB>]]=<VALUE>", "Tune a preserved register setting."},
          {"presdatatune", 64, "<ID>[:Width][,<Data>]...", "Read or tune a preserved data block."}},
         55,
         {LogCommand, PowerCheck},
         "presregtune",
         TuneAdapterPreservedData,
         {{1, 200, "Tune Preserved Register:", " [options] --presregtune <REG>=<Value>"},
          {1, 210, "Tune Preserved Data Block:", " [options] --presdatatune <ID>,[<DW>]"}}},
    };
}

// The words of the run (help, logs) and those that shape a flash.
std::vector<CommandRow> RunAndFlashWordRows()
{
    using enum ChainGuard;
    return {
        {{{"help", 1, "[pp]", "Show this screen; pp adds the power-policy help."},
          {"log", 1, "<file>", "Write a log file."},
          {"crashlog", 1, "<file>", "Write this run's log to a file at every message."},
          {"debug", 0, "", "Show the detailed log on the console."},
          {"auto", 0, "", "Answer the questions with yes."},
          {"noconfirm", 0, "", "With --auto: skip the confirmations."},
          {"swspi", 0, "", "Use software SPI for the microcontroller's EEPROM."},
          {"index", 1, "<n>|ask", "Select the adapter by number, or ask."},
          {"pcisegbus", 1, "<SEG>:<BUS>[:<DEV>.<FUN>]", "Select by PCI location (hexadecimal)."},
          {"filterdevid", 2, "<id>[,<mask>]", "Keep only adapters with the device ID."},
          {"reversefilterid", 1, "<id>", "Leave out adapters with the device ID."},
          {"fwindex", 1, "<n>|ask|match", "Select the image of a ROM pack."},
          {"partopts", 1, "<file>.csv", "Add the EEPROM part the file describes, for testing."},
          {"override", 1, "1|2|3", "Accept an unlisted EEPROM (1), adapter (2) or both (3)."},
          {"noretries", 0, "", "Do not retry a failed EEPROM operation."},
          {"extversion", 0, "", "Show the extended version information."},
          {"nopowerchk", 0, "", "Skip the power check."},
          {"manualread", 0, "", "Read the firmware byte by byte."},
          {"reboot", 0, "", "Reboot after the command."}},
         0,
         {},
         "",
         nullptr,
         {}},
        {{{"full", 0, "", "With --pciblocks: every field."}}, 0, {}, "", nullptr, {}},
        {{{"entire", 0, "", "With --save: the whole EEPROM."}}, 0, {}, "", nullptr, {}},
        {{{"upgradeonly", 0, "", "Flash only a newer firmware."},
          {"nodowngrade", 0, "", "Flash a newer or the same firmware, never an older one."},
          {"vercmp5part", 0, "", "Compare versions in five parts (no version rule applies)."},
          {"overridetype", 0, "",
           "Allow a device ID mismatch (asks for YES); with --proggmac, the image's."},
          {"overridesub", 0, "", "Allow a PCI subsystem ID mismatch."},
          {"overrideboard", 0, "", "Allow a board ID mismatch (asks for YES)."},
          {"overridehierarchy", 0, "", "Allow a hierarchy ID mismatch (asks for YES)."},
          {"overrideselection", 0, "", "Allow a selection ID mismatch (asks for YES)."},
          {"keepstraps", 0, "", "Keep the adapter's straps when flashing."},
          {"nopreserve", 0, "", "Do not carry the board's settings into the new firmware."},
          {"refreshstraps", 0, "", "Load the new straps into the GPU after flashing."},
          {"romstrap", 0, "", "Force the subsystem vendor strap before flashing."}},
         0,
         {},
         "",
         nullptr,
         {}},
    };
}

// The words of the store commands' answers, and the inputs lower layers read by name.
std::vector<CommandRow> StoreWordAndInputRows()
{
    using enum ChainGuard;
    return {
        {{{"force", 0, "", "With --wrbbo: skip the question."}}, 0, {}, "", nullptr, {}},
        // The merge asks for "ow" and the tag before a version change that
        // may lose the adapter's data in that object.
        {{{"invalid", 0, "", "With --flashvarnex: noted in the log (a bad file is still refused)."},
          {"owecc", 0, "",
           "With --flashvarnex: allow a newer ECC major version (old data dropped)."},
          {"owobd", 0, "",
           "With --flashvarnex: allow a newer OBD major version (old data dropped)."},
          {"owpbl", 0, "", "With --flashvarnex: allow PBL 2.0 to 2.1 (20 pages kept per array)."},
          {"owppo", 0, "",
           "With --flashvarnex: allow a newer PPO major version (old data dropped)."}},
         0,
         {},
         "",
         nullptr,
         {}},
        {{{"romin", 1, "", ""}, {"romout", 1, "", ""}},
         0,
         {},
         "",
         nullptr,
         {{2, 100, "Skip PCI access for merger IR.",
           " [options] --romin <filenameIn> --romout <filenameOut>"}}},
        {{{"altdevid", 1, "", ""},
          {"beep", 0, "", ""},
          {"diffsonly", 0, "", ""},
          {"mergevarnex", 0, "", ""},
          {"nokestrix", 0, "", ""},
          {"nolight", 0, "", ""},
          {"offswdriver", 0, "", ""},
          {"offsysplxfilter", 0, "", ""},
          {"relaxdevid", 0, "", ""},
          {"silence", 1, "", ""},
          {"wiuconsole", 0, "", ""}},
         0,
         {},
         "",
         nullptr,
         {}},
    };
}

// The table is made on first use: the command set may be installed from
// another file's static initializer, before this file's would have run. The
// rows stand in the help screen's order, in parts read one after another.
const std::vector<CommandRow>& Rows()
{
    static const std::vector<CommandRow> rows = []
    {
        std::vector<CommandRow> all;
        for (std::vector<CommandRow> (*part)() :
             {InformationRows, SaveAndBoardDataRows, StoreClearingRows,
              PowerPolicyAndStoreFileRows, CompareAndFieldRows, ProtectionAndTestRows,
              UefiAndMicrocodeRows, RunAndFlashWordRows, StoreWordAndInputRows})
        {
            std::vector<CommandRow> some = part();
            all.insert(all.end(), std::make_move_iterator(some.begin()),
                       std::make_move_iterator(some.end()));
        }
        return all;
    }();
    return rows;
}

struct DerivedChain
{
    std::vector<ChainRow> named;
    std::vector<ChainRow> flash; // the one row with a handler and no words
};

ChainRow ChainRowOf(const CommandRow& row)
{
    ChainRow chained{{}, row.rank, row.guards, row.logText, row.handler};
    for (const CommandWord& word : row.words)
    {
        chained.words.emplace_back(word.word);
    }
    return chained;
}

DerivedChain DeriveChain()
{
    DerivedChain chain;
    for (const CommandRow& row : Rows())
    {
        if (row.handler == nullptr)
        {
            continue;
        }
        (row.words.empty() ? chain.flash : chain.named).push_back(ChainRowOf(row));
    }
    if (chain.flash.size() != 1)
    {
        throw std::logic_error("One command row must flash the file named.");
    }
    std::ranges::stable_sort(chain.named, {}, &ChainRow::rank);
    return chain;
}

const DerivedChain& Chain()
{
    static const DerivedChain chain = DeriveChain();
    return chain;
}

std::vector<OptionDescriptor> DeriveOptions()
{
    std::vector<OptionDescriptor> options;
    for (const CommandRow& row : Rows())
    {
        for (const CommandWord& word : row.words)
        {
            options.push_back({word.word, ' ', word.arity, word.valueHelp, word.help});
        }
    }
    return options;
}

std::vector<UsageRow> DeriveUsage()
{
    std::vector<UsageRow> usage;
    for (const CommandRow& row : Rows())
    {
        usage.insert(usage.end(), row.usage.begin(), row.usage.end());
    }
    std::ranges::stable_sort(
        usage, [](const UsageRow& left, const UsageRow& right)
        { return std::pair(left.page, left.position) < std::pair(right.page, right.position); });
    return usage;
}
} // namespace

std::span<const CommandRow> EngineeringCommandRows()
{
    return Rows();
}

std::span<const OptionDescriptor> EngineeringOptions()
{
    static const std::vector<OptionDescriptor> options = DeriveOptions();
    return options;
}

std::span<const ChainRow> EngineeringChain()
{
    return Chain().named;
}

const ChainRow& DefaultFlashRow()
{
    return Chain().flash.front();
}

std::span<const UsageRow> EngineeringUsage()
{
    static const std::vector<UsageRow> usage = DeriveUsage();
    return usage;
}

const EngineeringCommandSet& EngineeringCommands()
{
    static const EngineeringCommandSet commands{EngineeringOptions(), EngineeringUsage(),
                                                RunNamedCommand};
    return commands;
}
