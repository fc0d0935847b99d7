// The engineering commands that read and show: firmware versions of a file or
// of the adapters, applied patches, build information, the PCI functions and
// one configuration register, the adapters, PCI firmware blocks, the EEPROM
// check and dump, the speedometer, and the driver installation test.

#include "app/engineering/EngineeringCommands.h"
#include "app/UpdateRecords.h"

#include "core/Console.h"
#include "core/Exceptions.h"
#include "core/TextHelpers.h"
#include "flasher/AdapterSession.h"

#include <cstdio>
#include <functional>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>

#if !defined(ROMVISE_BUILD_BRANCH) || !defined(ROMVISE_BUILD_DATE) ||                              \
    !defined(ROMVISE_BUILD_TIME) || !defined(ROMVISE_BUILD_CHANGE)
#error "the build defines the build information at configure time"
#endif

namespace
{
// Byte count used when --display is given with no value; the EEPROM dump also falls back to it.
constexpr uint32_t kDefaultDisplayBytes = 256;
// The PCI listing passes this as the upper limit for its --display value, while the EEPROM dump
// accepts any 32-bit count.
constexpr uint32_t kMaxConfigDumpBytes = 4096;

// The byte count of --display: its default, or its decimal value.
uint32_t DisplayByteCount(ICommandLine& commandLine, uint32_t limit)
{
    // An empty value means --display was given with no number, or not given at all, so the default
    // of 256 bytes applies.
    const std::string text = commandLine.GetValue("display", 0, 0);
    if (text.empty())
    {
        return kDefaultDisplayBytes;
    }
    // The value is read in base 10 against the caller's limit; an empty result becomes an error
    // that quotes the text and names the option.
    const std::optional<uint32_t> count = ReadWholeNumber(text, 10, limit);
    if (!count)
    {
        throw std::runtime_error(InvalidValueText(text, "display"));
    }
    return *count;
}

// The heading lines of a listing of several images, and the pack's image
// names.
void PrintImageHeading(CConsole& console, const ROMImageList& images, size_t i,
                       const FileType& type, CLog* log)
{
    // A single image gets no "Image 0:" line, so a one-image file lists its information without a
    // heading.
    if (images.size() > 1)
    {
        console.Out() << "Image " << i << ":" << std::endl;
        *log << LogLevel(LogTier::Detail) << "Image " << i << ":" << LogEndl;
    }
    // Kind 1 is the type the lists below build for ".krr", so only those files show the pack's
    // image name.
    if (type.kind == 1)
    {
        const std::string name = ShownName(images[i]->GetFileNameCStr());
        console.Out() << "Image Name            : " << name << std::endl;
        *log << LogLevel(LogTier::Detail) << "Image Name            : " << name << LogEndl;
    }
}

// Prints the register records and then the field records that a field-range selection left behind,
// each as colon-separated hex groups, to the console and the detail log.
void PrintFieldTable(CConsole& console, IVFieldTable& table, CLog* log)
{
    auto show = [&console, log](const std::string& line)
    {
        console.Print(std::string(line) + "\n");
        *log << LogLevel(LogTier::Detail) << line << LogEndl;
    };
    // Assembles four bytes from `at` onward as a little-endian word; bytes 0x78, 0x56, 0x34, 0x12
    // give 0x12345678.
    auto word = [](const auto& record, size_t at)
    {
        return static_cast<uint32_t>(record[at]) | static_cast<uint32_t>(record[at + 1]) << 8 |
               static_cast<uint32_t>(record[at + 2]) << 16 |
               static_cast<uint32_t>(record[at + 3]) << 24;
    };
    show("VField Register Table:");
    for (uint32_t i = 0; i < table.GetRegisterCount(); ++i)
    {
        const VFieldRegisterRecord record = table.GetRegister(i);
        // Byte 0 is split into bits 7-5, 4-3 and 2-1, and bit 0 is not shown; flags 0xAE (1010
        // 1110) print as 0x5:0x1:0x3.
        const uint8_t flags = record[0];
        show("Entry[0x" + ToHex(i, 2) + "]: 0x" + ToHex(word(record, 1), 8) + ":0x" +
             ToHex(word(record, 5), 8) + ":0x" + ToHex(word(record, 9), 8) + ":0x" +
             ToHex(flags >> 5, 1) + ":0x" + ToHex((flags >> 3) & 3, 1) + ":0x" +
             ToHex((flags >> 1) & 3, 1));
    }
    show("VField Table:");
    for (uint32_t i = 0; i < table.GetFieldCount(); ++i)
    {
        const VFieldRecord record = table.GetField(i);
        // Bytes 1 and 2 form a little-endian 16-bit value that prints as bits 4-0, then 13-10,
        // then 9-5; 0x2C43 prints as 0x03:0xB:0x02.
        const uint32_t bits = static_cast<uint32_t>(record[1]) | static_cast<uint32_t>(record[2])
                                                                     << 8;
        show("Entry[0x" + ToHex(i, 2) + "]: 0x" + ToHex(record[0], 2) + ":0x" +
             ToHex(bits & 0x1F, 2) + ":0x" + ToHex((bits >> 10) & 0xF, 1) + ":0x" +
             ToHex((bits >> 5) & 0x1F, 2));
    }
    // Two blank lines separate the tables from whatever the command prints next.
    console.Print("\n\n");
}

// Loads the command's file with the types and shows each image it gives: the
// heading of a listing of several images, each image's number and pack name,
// then what `show` writes for it.
void ShowFileImages(EngineeringCommand& command, const FileTypeList& types,
                    SelectionCriteria& selection,
                    const std::function<void(CRefPtr<IROMImage>)>& show)
{
    EngineeringValues& values = command.values;
    CRomviseBaseApp& app = command.app;
    // The type found from the extension is used only to decide whether the pack name is shown.
    const FileType type = app.CheckFileExtension(types, values.fileName);
    // The selection is passed by reference, so the caller can read whatever the load leaves in it
    // once every image has been shown.
    const ROMImageList images =
        app.LoadFirmwareFile(values.ui, values.boards, values.fileName, types, values.extVersion,
                             values.fwindex, selection, values.log);
    // The banner appears only when the file yields several images, matching the per-image
    // headings.
    if (images.size() > 1)
    {
        command.values.console->Print("** Firmware Versions **\n\n");
    }
    for (size_t i = 0; i < images.size(); ++i)
    {
        PrintImageHeading(*values.console, images, i, type, values.log);
        show(images[i]);
    }
}

void ShowFileVersions(EngineeringCommand& command)
{
    EngineeringValues& values = command.values;
    CRomviseBaseApp& app = command.app;
    const FileTypeList types = {CRomviseBaseApp::MakeFileType(1, ".krr"),
                                CRomviseBaseApp::MakeFileType(0, ".rom")};
    SelectionCriteria selection;
    ShowFileImages(command, types, selection,
                   [&](CRefPtr<IROMImage> image)
                   {
                       // The console copy is built in a stream and printed in one piece, using the
                       // user's choice of extended version.
                       std::ostringstream text;
                       values.flasher->PrintImageInfo(
                           image, values.adapters, values.boards, true, values.extVersion,
                           app.HasEngineeringFeatures(), text, values.log, nullptr);
                       command.values.console->Print(text.str() + "\n");
                       // The full information always reaches the log.
                       values.flasher->PrintImageInfo(image, values.adapters, values.boards, true,
                                                      true, app.HasEngineeringFeatures(),
                                                      *values.log, values.log, nullptr);
                       // Flushing here keeps the log's full image block ahead of anything the next
                       // image writes.
                       values.log->flush();
                       command.values.console->Print("\n\n");
                   });
    // The field table is printed once, after all images, and only when the load chose field ranges
    // and left a table.
    if (selection.kind == SelectionCriteria::FieldRanges && selection.fields)
    {
        PrintFieldTable(*values.console, *selection.fields, values.log);
    }
}

void ShowAdapterVersions(EngineeringCommand& command)
{
    EngineeringValues& values = command.values;
    CRomviseBaseApp& app = command.app;
    CRefPtr<IPCIBus> bus = values.bus();
    const DisplayAdapterList adapters =
        app.SelectAdapters(values.ui, values.adapters, values.boards, values.filters,
                           values.overrideAdapter, bus, values.index, values.log);
    // One adapter gets the full version display; several get one quick line each below the banner.
    if (adapters.size() == 1)
    {
        values.flasher->DisplayVersion(values.ui, bus, adapters.front(), values.adapters,
                                       values.boards, values.eeproms, values.extVersion,
                                       app.HasEngineeringFeatures(), values.log);
        return;
    }
    command.values.console->Print(
        "BIOS Versions of Korvan display adapters present in system:\n\n");
    for (size_t i = 0; i < adapters.size(); ++i)
    {
        // The display driver is disabled around each adapter's read and restored right after it.
        values.flasher->DisableDisplayDriver(adapters[i], values.log, true);
        std::ostringstream text;
        // The "<i> " prefix uses the same zero-based numbering as the adapter list.
        text << '<' << i << "> ";
        values.flasher->PrintVersionQuick(values.ui, bus, adapters[i], values.adapters,
                                          values.boards, values.eeproms, text,
                                          app.HasEngineeringFeatures(), values.log, false);
        command.values.console->Out() << text.str() << std::flush;
        *values.log << LogLevel(LogTier::Detail) << text.str() << std::flush;
        // Only the last adapter passes true; with three adapters, only i = 2 does.
        values.flasher->RestoreDisplayDriver(i + 1 == adapters.size());
    }
}

// The register at its width. A double word only shown is read through the
// classic configuration access, one about to be written through the
// extended one, which reaches every offset.
uint32_t ReadRegister(IPCIDeviceAccessor& function, const RegisterSpec& spec, bool beforeWrite)
{
    switch (spec.width)
    {
    case 1:
        return function.ReadExtConfig8(spec.offset);
    case 2:
        return function.ReadExtConfig16(spec.offset);
    default:
        // Width 4 and any other width fall into this double-word case.
        return beforeWrite ? function.ReadExtConfig32(spec.offset)
                           : function.ReadConfig32(spec.offset);
    }
}

void PrintRegisterAccess(CConsole& console, const char* verb, const RegisterSpec& spec)
{
    // Any width other than 1 or 2 is labelled DWORD, matching the double-word case of
    // ReadRegister.
    const char* width = spec.width == 1 ? "BYTE" : (spec.width == 2 ? "WORD" : "DWORD");
    // No newline is written, so the caller finishes the line with the value or the value and mask.
    console.Out() << verb << ' ' << width << ": "
                  << " offset " << ToHex(spec.offset, 4);
}
} // namespace

void ShowVersions(EngineeringCommand& command)
{
    // With no file name the versions come from the adapters in the system; with one, from the
    // file's images.
    if (command.values.fileName.empty())
    {
        ShowAdapterVersions(command);
    }
    else
    {
        ShowFileVersions(command);
    }
}

void ListAppliedPatches(EngineeringCommand& command)
{
    EngineeringValues& values = command.values;
    CRefPtr<IPCIBus> bus = values.bus();
    const DisplayAdapterList adapters =
        command.app.SelectAdapters(values.ui, values.adapters, values.boards, values.filters,
                                   values.overrideAdapter, bus, values.index, values.log);
    // Zero adapters or several adapters are both refused, because the patches are read from
    // exactly one.
    if (adapters.size() != 1)
    {
        throw std::runtime_error("Must specify a specific display adapter.");
    }
    values.flasher->DisplayAppliedRuntimePatches(values.ui, bus, adapters.front(), values.adapters,
                                                 values.boards, values.eeproms, values.log);
}

void ShowBuildInformation(EngineeringCommand& command)
{
    CLog& log = *command.values.log;
    // The date, time and change lines are shared, so the console and the log show the same values.
    std::ostringstream lines;
    lines << "  - Build Date: " << ROMVISE_BUILD_DATE << '\n'
          << "  - Build Time: " << ROMVISE_BUILD_TIME << '\n'
          << "  - Build CL: " << ROMVISE_BUILD_CHANGE << '\n';
    // The branch is written only to the log; the console gets the heading and the three shared
    // lines.
    log << LogLevel(LogTier::Detail) << "Build Information\n"
        << "  - Build Branch: " << ROMVISE_BUILD_BRANCH << '\n'
        << lines.str() << LogEndl;
    command.values.console->Out() << "Build Information\n" << lines.str() << std::endl;
}

void ListPciFunctions(EngineeringCommand& command)
{
    EngineeringValues& values = command.values;
    command.values.console->Print("List all the PCI devices in the system:\n");
    // A length of 0 is passed when --display is absent; with --display it is 256 by default and at
    // most 4096.
    const uint32_t dumpLength = values.commandLine->IsSet("display")
                                    ? DisplayByteCount(*values.commandLine, kMaxConfigDumpBytes)
                                    : 0;
    PCIFilter filter;
    // A null filter lists every function on the bus.
    const PCIFilter* filterUsed = nullptr;
    // --pcisegbus narrows the listing to the one segment, bus, device and function held in the
    // parsed address.
    if (values.commandLine->IsSet("pcisegbus"))
    {
        filter.segment = static_cast<uint32_t>(values.address.segment);
        filter.bus = static_cast<uint32_t>(values.address.bus);
        filter.device = values.address.device;
        filter.function = values.address.function;
        filterUsed = &filter;
    }
    PCIDeviceAccessorList functions;
    values.bus()->FindPCIDevices(functions, dumpLength, filterUsed, values.console, values.log);
    // An empty result is reported as the command not being supported, rather than as no devices
    // being found.
    if (functions.empty())
    {
        command.values.console->Print(
            "This flasher version does not support \"lspci/setpci\" yet.\n");
    }
}

void AccessPciRegister(EngineeringCommand& command)
{
    EngineeringValues& values = command.values;
    command.values.console->Print("Configure PCI device in the system:\n");
    RegisterSpec spec{};
    // A parse failure and an access of 0 are both rejected; a negative access reads the register
    // and a positive one writes it.
    if (!values.commandLine->GetRegisterSpec("setpci", 0, 0, &spec) || spec.access == 0)
    {
        throw std::runtime_error("Invalid input, the argument must comply with the <REG>.<WIDTH> \n"
                                 "\tor <REG>.<WIDTH>=<VALUE:<MASK> format.");
    }
    const PCIDeviceAccessorList functions =
        command.app.SelectPciDevice(values.bus(), values.index, values.log);
    IPCIDeviceAccessor& function = *functions.front();
    // Two hex digits per byte of width: widths 1, 2 and 4 print 2, 4 and 8 digits.
    const int digits = spec.width * 2;
    if (spec.access < 0)
    {
        const uint32_t value = ReadRegister(function, spec, false);
        PrintRegisterAccess(*command.values.console, "Read", spec);
        command.values.console->Out()
            << '\n'
            << "  [0x" << ToHex(spec.offset, 4) << "] -> 0x" << ToHex(value, digits) << std::endl;
        return;
    }
    // The write path reads the old value through extended access, so it can reach every offset it
    // is about to write.
    const uint32_t old = ReadRegister(function, spec, true);
    PrintRegisterAccess(*command.values.console, "Write", spec);
    command.values.console->Out() << " value " << ToHex(spec.value, digits) << " mask "
                                  << ToHex(spec.mask, digits) << '\n'
                                  << "  [0x" << ToHex(spec.offset, 4) << "] -> 0x"
                                  << ToHex(old, digits) << std::endl;
    // Only the masked bits take the new value; old 0x1234, value 0x00AB and mask 0x00FF give
    // 0x12AB.
    const uint32_t updated = (old & ~spec.mask) | (spec.value & spec.mask);
    command.values.console->Out() << "  [0x" << ToHex(spec.offset, 4) << "] <- 0x"
                                  << ToHex(updated, digits) << std::endl;
    // The merged value is written at the register's width, and the narrowing casts drop any bits
    // above that width.
    switch (spec.width)
    {
    case 1:
        function.WriteExtConfig8(spec.offset, static_cast<uint8_t>(updated));
        break;
    case 2:
        function.WriteExtConfig16(spec.offset, static_cast<uint16_t>(updated));
        break;
    default:
        function.WriteExtConfig32(spec.offset, updated);
        break;
    }
}

void ListAdapters(EngineeringCommand& command)
{
    EngineeringValues& values = command.values;
    CRomviseBaseApp& app = command.app;
    command.values.console->Print("Korvan display adapters present in system:\n");
    DisplayAdapterList adapters;
    app.EnumerateAdapters(adapters, values.bus(), values.adapters, values.filters,
                          values.overrideAdapter, true, values.log, false);
    // An empty enumeration is reported on both the console and the log before returning.
    if (adapters.empty())
    {
        command.values.console->Print("No Korvan display adapters found.\n");
        *values.log << LogLevel(LogTier::Detail) << "No Korvan display adapters found." << LogEndl;
        return;
    }
    // A null record set only means no notes are shown; the adapters are still listed.
    const CRefPtr<IUpdateRecords> records = OpenUpdateRecordsOrUnusable();
    for (size_t i = 0; i < adapters.size(); ++i)
    {
        std::ostringstream line;
        line << '<' << i << "> ";
        adapters[i]->PrintDescription(line, false, app.HasEngineeringFeatures());
        command.values.console->Print(line.str() + "\n");
        *values.log << LogLevel(LogTier::Detail) << line.str() << LogEndl;
        // The list reads no EEPROM, but says what an earlier run left lifted.
        if (const std::optional<std::string> note =
                records ? LocksLeftLiftedNote(*records, adapters[i]) : std::nullopt)
        {
            // Each note goes through the UI right after the adapter's line it belongs to.
            values.ui->ShowMessage(MessageKind::Note, *note);
        }
    }
}

void ListPciBlocks(EngineeringCommand& command)
{
    EngineeringValues& values = command.values;
    CRomviseBaseApp& app = command.app;
    // --full applies to both the adapter path and the file path.
    const bool full = values.commandLine->IsSet("full");
    // With no file name the blocks are read from an adapter instead of from a file's images.
    if (values.fileName.empty())
    {
        CRefPtr<IPCIBus> bus = values.bus();
        const DisplayAdapterList adapters =
            app.SelectAdapters(values.ui, values.adapters, values.boards, values.filters,
                               values.overrideAdapter, bus, values.index, values.log);
        // Only the first of the selected adapters is shown.
        values.flasher->DisplayPCIBlocks(values.ui, bus, adapters.front(), values.eeproms, full,
                                         values.log);
        return;
    }
    // Besides ".krr" and ".rom", EFI files with either extension are accepted as kind 2.
    const FileTypeList types = {
        CRomviseBaseApp::MakeFileType(1, ".krr"), CRomviseBaseApp::MakeFileType(0, ".rom"),
        CRomviseBaseApp::MakeFileType(2, ".efirom"), CRomviseBaseApp::MakeFileType(2, ".efr")};
    SelectionCriteria selection;
    ShowFileImages(command, types, selection,
                   [&](CRefPtr<IROMImage> image)
                   {
                       const auto show = [&](const std::string& blocks)
                       {
                           command.values.console->Out() << blocks << std::flush;
                           *values.log << LogLevel(LogTier::Detail) << blocks << std::flush;
                       };
                       try
                       {
                           // --full shows each block's fields, as on an adapter.
                           show(image->DumpPCIBlocks(full ? 3 : 0));
                       }
                       catch (const pci_listing_error& broken)
                       {
                           // The lines listed, then the reason as the error.
                           show(broken.Listing());
                           // The exception leaves the image loop, so no later image is listed and
                           // the closing blank lines are not printed.
                           throw std::runtime_error(broken.Reason());
                       }
                   });
    command.values.console->Print("\n\n");
}

void CheckAdapterEEPROM(EngineeringCommand& command)
{
    EngineeringValues& values = command.values;
    // Uses the adapter already held by the command rather than selecting one here.
    values.flasher->CheckEEPROM(values.ui, values.bus(), command.adapter, values.eeproms,
                                values.log);
}

void DisplayAdapterEEPROM(EngineeringCommand& command)
{
    EngineeringValues& values = command.values;
    // Any 32-bit count is accepted, and no value means 256 bytes.
    const uint32_t count = DisplayByteCount(*values.commandLine, 0xFFFFFFFF);
    values.flasher->DisplayEEPROM(values.ui, values.bus(), command.adapter, values.eeproms, count,
                                  values.log);
}

void ShowSpeedometer(EngineeringCommand& command)
{
    EngineeringValues& values = command.values;
    values.flasher->DisplaySpeedometerValue(values.ui, values.bus(), command.adapter, values.log);
}

void InstallDriver(EngineeringCommand& command)
{
    // Taking the bus opens the driver transport; it closes when the
    // process's objects are released at exit.
    command.values.bus()->Reset();
    command.values.console->Out() << "ROMVISE driver installed." << std::endl;
    // Waits for a key before returning, so the driver stays open while the prompt is shown.
    command.values.console->WaitForAnyKey(ConsolePrompt::kUninstallDriver);
}
