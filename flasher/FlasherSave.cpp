// Operations that read an adapter's firmware and report on it without
// programming: save to a file, compare with a file image, the image's version
// and information listing, the block chain and the speedometer.

#include "core/Exceptions.h"
#include "core/NewFile.h"
#include "core/TextHelpers.h"
#include "flasher/BoardData.h"
#include "flasher/DisplayDriverGuard.h"
#include "flasher/FlasherImpl.h"
#include "flasher/HiddenBlocks.h"
#include "flasher/PrintedSteps.h"
#include "hw/device/PciAddressText.h"
#include "image/EfiBlockHeader.h"
#include "image/NBSIPCIBlock.h"
#include "image/OffsetModeScope.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace
{

// The board's own 0x85 block is no part of the firmware a file holds; a
// block the firmware signed in front of its certificate block is.
void DropBoardBlock(IROMImage& image)
{
    const int32_t block = FindBoardBlock(image);
    if (block != -1)
    {
        image.RemovePCIBlock(block);
    }
}

// The bytes a save writes from the part's start: the whole part, the
// init-from-ROM segment of firmware that holds nothing else, or the firmware
// (its sizes read with offset mode off count a segment in front of the chain).
uint32_t SavedLength(IROMImage& image, uint32_t partSize, bool wholeEEPROM, bool ifrOnly)
{
    if (wholeEEPROM)
    {
        return partSize;
    }
    COffsetModeScope off(&image, false);
    return ifrOnly ? image.GetIFRImageSize() : image.GetROMSize();
}

// The part's first bytes, where its firmware begins, all read erased.
bool StartsErased(IROMImage& image)
{
    COffsetModeScope off(&image, false);
    const uint8_t* const bytes = IROMImage::ReadOnlyBuffer(&image);
    const uint32_t count = std::min(image.GetLoadedSize(), kImageHeadSize);
    return std::all_of(bytes, bytes + count, [](uint8_t byte) { return byte == 0xFF; });
}

// A save of the firmware that finds none at the part's start (an erased
// part, or one whose first block an update stopped by a power loss left
// erased) would write an empty file and call it a backup: it is refused
// before any file is created or replaced. The whole part can still be saved
// as it is.
// The image's bytes as it was read.
std::vector<uint8_t> ImageBytes(IROMImage& image)
{
    COffsetModeScope off(&image, false);
    const uint8_t* const bytes = IROMImage::ReadOnlyBuffer(&image);
    return {bytes, bytes + image.GetLoadedSize()};
}

// A part that may hide its first blocks from reads may hold firmware there:
// that is said, with the step that lifts the locks, and the ways on for a
// head that still reads erased after it (a power cycle finds no lock there
// again). Otherwise the way on is the save of the whole part, of this slot
// (`slot`).
[[noreturn]] void RefuseEmptySave(IROMImage& image, IEEPROM& eeprom, const StepSlot& slot,
                                  CLog* log)
{
    const bool erased = StartsErased(image);
    if (erased)
    {
        CLogOrDiscard out(log);
        const EEPROMReadLocks locks = eeprom.ReadLocks(*out);
        const std::vector<uint8_t> bytes = ImageBytes(image);
        const std::vector<EEPROMRange> hidden = BlocksThatMayBeHidden(locks, bytes);
        if (!hidden.empty() && hidden.front().address == 0)
        {
            const bool firmwareAfter = HiddenHead(locks, bytes).has_value();
            throw std::runtime_error(
                "Nothing is saved: " + MayBeHiddenText({hidden.front()}, ", where its firmware begins") +
                (firmwareAfter ? ", and holds firmware after it. " : ". ") +
                kPowerCycleLiftsReadLocks + " " + IfStillErasedAfterAPowerCycle(slot, firmwareAfter));
        }
    }
    const char* const reason = erased ? "the EEPROM is erased where its firmware begins"
                                      : "no firmware image begins at the start of the EEPROM";
    throw std::runtime_error(std::string("Nothing is saved: ") + reason + "; " +
                             SaveTheWholePartStep(slot));
}


// A save of the whole part keeps what a hidden block reads as: the user
// learns which blocks of the file may not be what the chip holds.
void NoteBlocksThatMayBeHidden(IUserInterface& ui, IROMImage& image, IEEPROM& eeprom, CLog* log)
{
    CLogOrDiscard out(log);
    const std::vector<EEPROMRange> hidden =
        BlocksThatMayBeHidden(eeprom.ReadLocks(*out), ImageBytes(image));
    if (!hidden.empty())
    {
        std::string text = MayBeHiddenText(hidden) +
                           ": the file may not hold what the chip holds there. " +
                           kPowerCycleLiftsReadLocks + " " + kIfStillReadsSo +
                           "the file holds what the chip holds.";
        text[0] = 'T';
        ui.ShowMessage(MessageKind::Note, text);
    }
}

// A save of the firmware whose span holds a block that may be hidden would
// save 0xFF for what the chip holds there and call it done: it is refused.
void RefuseHiddenBlocksInside(IROMImage& image, uint32_t length, IEEPROM& eeprom, CLog* log)
{
    CLogOrDiscard out(log);
    std::vector<uint8_t> bytes = ImageBytes(image);
    bytes.resize(std::min<size_t>(bytes.size(), length));
    const std::vector<EEPROMRange> hidden = BlocksThatMayBeHidden(eeprom.ReadLocks(*out), bytes);
    if (!hidden.empty())
    {
        throw std::runtime_error("Nothing is saved: " +
                                 MayBeHiddenText(hidden, ", inside its firmware") + ". " +
                                 kPowerCycleLiftsReadLocks);
    }
}

// A labelled line of the information listing.
std::string Label(const char* label)
{
    std::string text(label);
    text.resize(22, ' ');
    return text + ": ";
}

// The first differing offset, and where the file's Varnex store lies.
std::string CompareMismatchText(IROMImage& file, int32_t first)
{
    std::string text = "Mismatch at offset 0x" + ToHex(static_cast<uint32_t>(first), 8) + ".";
    const int32_t store = file.FindNBSIObject(nbsi::kTypeVarnexImage);
    if (store != -1)
    {
        text += "\nNote: Final Varnex offset " + ToHex(static_cast<uint32_t>(store), 8) + " ( " +
                ToHex(static_cast<uint32_t>(store) + file.GetWindowOffset(), 8) +
                " ) with length " +
                std::to_string(file.GetNBSIObjectLength(nbsi::kTypeVarnexImage)) + ".";
    }
    return text;
}

// The file's image (or its IFR image) byte for byte against the adapter's:
// a match is said, a difference or a size that differs is raised.
void CompareWithAdapter(IUserInterface& ui, IROMImage& fileImage, IROMImage& current, bool ifrOnly,
                        CLog* log)
{
    COffsetModeScope fileOff(&fileImage, false);
    COffsetModeScope currentOff(&current, false);
    const uint32_t fileSize = ifrOnly ? fileImage.GetIFRImageSize() : fileImage.GetLoadedSize();
    const uint32_t adapterSize = ifrOnly ? current.GetIFRImageSize() : current.GetROMSize();
    LogLine(log, LogTier::Detail, "File size: " + std::to_string(fileSize));
    LogLine(log, LogTier::Detail, "Adapter size: " + std::to_string(adapterSize));
    const int32_t first = fileImage.CompareRange(&current, 0, fileSize);
    const std::string sizes = "(" + std::to_string(fileSize) + ") and adapter firmware (" +
                              std::to_string(adapterSize) + ")";
    if (first == -1 && fileSize != adapterSize)
    {
        throw std::runtime_error("Size difference between file" + sizes);
    }
    if (first != -1)
    {
        if (current.IsErased() && current.GetIFRImageSize() == 0)
        {
            ui.ShowMessage(MessageKind::Line, "NOTE: EEPROM appears to be erased.");
            LogLine(log, LogTier::Detail, "Adapter EEPROM appears to be erased.");
        }
        std::string text = CompareMismatchText(fileImage, first);
        if (fileSize != adapterSize)
        {
            text += "       Size diffs between file" + sizes;
        }
        LogLine(log, LogTier::Detail, text);
        throw std::runtime_error(text);
    }
    const char* const match = ifrOnly ? "File IFR image matches adapter IFR image."
                                      : "File firmware image matches adapter firmware image.";
    ui.ShowMessage(MessageKind::Line, match);
    LogLine(log, LogTier::Detail, match);
}
} // namespace

// Without the Varnex step the images cannot be compared: that is no match.
void CFlasherImpl::MergeVarnexForCompare(CRefPtr<IROMImage> fileImage, CRefPtr<IROMImage> current,
                                         CRefPtr<IEEPROM> eeprom, CLog* log)
{
    const int32_t flashType = GetVarnexFlashType(fileImage, current, log);
    if (ProcessVarnexBlock(flashType, fileImage, current, log) != 0)
    {
        LogLine(log, LogTier::Detail, "ERROR: Failed to process Varnex block.");
        throw std::runtime_error("Failed to process Varnex block.");
    }
    if (current->HasNBSIObject(nbsi::kTypeVarnexImage) &&
        ProcessVarnexBlock(flashType, current, IROMImage::Clone(current.get()), log) != 0)
    {
        LogLine(log, LogTier::Detail, "ERROR: Failed to merge Varnex block itself for the verification purpose.");
        throw std::runtime_error(
            "Failed to merge Varnex block itself for the verification purpose.");
    }
    if (!CheckImageFitsEEPROM(fileImage, eeprom, log))
    {
        throw std::runtime_error(
            "An updated ROM image (with IR/IB/UL globs) exceeds maximum range for the EEPROM.");
    }
}

CRefPtr<IROMImage> CFlasherImpl::ReadIdentifiedAdapterImage(CRefPtr<IUserInterface> ui,
                                                            CRefPtr<IEEPROM> eeprom,
                                                            CRefPtr<IEEPROMDatabase> database,
                                                            bool detail, CLog* log)
{
    IdentifyEEPROM(ui, eeprom, database, log, detail);
    ui->ShowMessage(MessageKind::Ongoing, "Reading adapter firmware image");
    return ReadEEPROMImage(ui, eeprom, eeprom->GetType().GetSizeInBytes(), log);
}

void CFlasherImpl::DisplaySpeedometerValue(CRefPtr<IUserInterface> ui, CRefPtr<IPCIBus> bus,
                                           CRefPtr<IDisplayAdapter> adapter, CLog* log)
{
    LogLine(log, LogTier::Detail, "Action: Display speedometer value.");
    SelectAdapter(ui, bus, adapter, true);
    const uint32_t value = adapter->GetSpeedometerValue(log);
    const std::string text =
        "Mean Speedometer Value: 0x" + ToHex(value, 8) + " (" + std::to_string(value) + ")";
    ui->ShowMessage(MessageKind::Line, text);
    LogLine(log, LogTier::Detail, text);
}

std::vector<uint8_t> CFlasherImpl::ReadROMImageToSave(
    CRefPtr<IUserInterface> ui, CRefPtr<IPCIBus> bus, CRefPtr<IDisplayAdapter> adapter,
    CRefPtr<IDisplayAdapterDatabase> adapters, CRefPtr<IBoardDatabase> boards,
    CRefPtr<IEEPROMDatabase> database, bool keepAll, bool wholeEEPROM, bool detail, CLog* log)
{
    CDisplayDriverRestoreGuard guard(log, DisplayRestore::OnFailure);
    CRefPtr<IEEPROM> eeprom =
        BeginAdapterOperation("Save ROM image.", ui, bus, adapter, database, detail, true, log,
                              AdapterUse::Saves);
    // After an update that did not finish the part may be half written: the
    // session reads the firmware it held from the update record.
    CRefPtr<IROMImage> image = ReadIdentifiedAdapterImage(ui, eeprom, database, detail, log);
    if (!keepAll && !wholeEEPROM)
    {
        DropBoardBlock(*image);
    }
    const bool ifrOnly = image->GetIFRImageSize() != 0 && image->FindNthPCIBlock(0, 0) == -1;
    const uint32_t length =
        SavedLength(*image, eeprom->GetType().GetSizeInBytes(), wholeEEPROM, ifrOnly);
    if (!wholeEEPROM && length == 0)
    {
        const IAdapterSession* session = SessionGuarding(eeprom.get());
        RefuseEmptySave(*image, *eeprom,
                        session ? session->StepsOfThisSlot()
                                : StepSlot{PciSegBusText(*adapter->GetDevice())},
                        log);
    }
    if (!wholeEEPROM)
    {
        RefuseHiddenBlocksInside(*image, length, *eeprom, log);
    }
    if (wholeEEPROM)
    {
        NoteBlocksThatMayBeHidden(*ui, *image, *eeprom, log);
    }
    if (!wholeEEPROM)
    {
        std::ostringstream shown;
        PrintImageInfo(image, adapters, boards, false, false, detail, shown, log, adapter);
        ui->ShowMessage(MessageKind::NoLineEnd, shown.str());
        std::ostringstream logged;
        PrintImageInfo(image, adapters, boards, true, true, detail, logged, log, adapter);
        LogLine(log, LogTier::Detail, logged.str());
    }
    COffsetModeScope off(image.get(), false);
    // Through the image's own writer, which finishes what some image kinds
    // keep (a bridge image's CRC) before its bytes leave it.
    std::ostringstream out(std::ios::binary);
    image->WriteToStream(out, 0, length);
    const std::string bytes = std::move(out).str();
    return {bytes.begin(), bytes.end()};
}

void CFlasherImpl::SaveROMImage(CRefPtr<IUserInterface> ui, const std::string& fileName,
                                CRefPtr<IPCIBus> bus, CRefPtr<IDisplayAdapter> adapter,
                                CRefPtr<IDisplayAdapterDatabase> adapters,
                                CRefPtr<IBoardDatabase> boards, CRefPtr<IEEPROMDatabase> database,
                                bool keepAll, bool wholeEEPROM, bool detail, CLog* log)
{
    const std::vector<uint8_t> bytes = ReadROMImageToSave(ui, bus, adapter, adapters, boards,
                                                          database, keepAll, wholeEEPROM, detail, log);
    try
    {
        // Never through a link; a failed write keeps an old file as it was.
        WriteOutputFileOrThrow(fileName, {bytes}, "Error writing image to file");
    }
    catch (...)
    {
        LogLine(log, LogTier::Console, "\nWrite of EEPROM image to file failed.");
        throw;
    }
    ui->ShowMessage(MessageKind::Line, "Saving of image completed.");
    LogLine(log, LogTier::Detail, "Saving of image completed.");
}

void CFlasherImpl::CompareROMImage(CRefPtr<IUserInterface> ui, CRefPtr<IROMImage> fileImage,
                                   CRefPtr<IPCIBus> bus, CRefPtr<IDisplayAdapter> adapter,
                                   CRefPtr<IBoardDatabase> boards,
                                   CRefPtr<IEEPROMDatabase> database, bool withIds, bool verify,
                                   bool doVarnex, bool ifrOnly, bool checkCertificates, CLog* log)
{
    CDisplayDriverRestoreGuard guard(log, DisplayRestore::OnFailure);
    const char* action = ifrOnly  ? "Verify IFR image."
                         : verify ? "Verify ROM image."
                                  : "Compare ROM image.";
    CRefPtr<IEEPROM> eeprom =
        BeginAdapterOperation(action, ui, bus, adapter, database, IsVerbose(), true, log);
    CRefPtr<IROMImage> current = ReadIdentifiedAdapterImage(ui, eeprom, database, true, log);
    DropBoardBlock(*current);
    if (boards)
    {
        NameAfterBoard(*current, *boards);
    }
    std::ostringstream versions;
    versions << "Current      - Version:";
    PrintImageVersion(current, withIds, versions, IsVerbose(), false);
    versions << "\nCompare with - Version:";
    PrintImageVersion(fileImage, withIds, versions, IsVerbose(), false);
    ui->ShowMessage(MessageKind::Line, versions.str());
    LogLine(log, LogTier::Detail, versions.str());

    if (verify)
    {
        PreserveBoardSettings(fileImage, current, true, log);
    }
    if (doVarnex)
    {
        MergeVarnexForCompare(fileImage, current, eeprom, log);
    }
    if (checkCertificates && VerifyImageCertificate(adapter, fileImage, eeprom, nullptr, log,
                                                    true) != kCertificateAccepted)
    {
        throw user_error("Invalid firmware image detected. \n");
    }

    CompareWithAdapter(*ui, *fileImage, *current, ifrOnly, log);
}

void CFlasherImpl::PrintImageVersion(CRefPtr<IROMImage> image, bool boardName, std::ostream& out,
                                     bool detail, bool withUEFI)
{
    out << ShownText(image->GetVersionString(0));
    if (!detail)
    {
        return;
    }
    out << " ID:" << ToHex(image->GetVendorID(), 4) << ":" << ToHex(image->GetDeviceID(), 4);
    if (image->GetGPUDeviceID() != 0)
    {
        out << "/" << ToHex(image->GetGPUDeviceID(), 4);
    }
    out << ":" << ToHex(image->GetSubsystemVendorID(), 4) << ":"
        << ToHex(image->GetSubsystemDeviceID(), 4) << "\n"
        << std::string(15, ' ');
    if (boardName && !image->GetBoardName().empty())
    {
        out << ShownText(image->GetBoardName());
    }
    else
    {
        out << ShownText(image->GetProductName());
    }
    const std::string hierarchy = image->GetHierarchyIDName();
    if (image->GetHierarchyID() != 0)
    {
        out << " (" << ShownText(hierarchy) << ")";
    }
    if (withUEFI)
    {
        out << "\n               UEFI Version: " << ShownText(image->GetUEFIVersion());
    }
}

void CFlasherImpl::DisplayPCIBlocks(CRefPtr<IUserInterface> ui, CRefPtr<IPCIBus> bus,
                                    CRefPtr<IDisplayAdapter> adapter,
                                    CRefPtr<IEEPROMDatabase> database, bool keepAll, CLog* log)
{
    CDisplayDriverRestoreGuard guard(log, DisplayRestore::OnFailure);
    CRefPtr<IEEPROM> eeprom = BeginAdapterOperation("Display version.", ui, bus, adapter, database,
                                                    IsVerbose(), true, log);
    CRefPtr<IROMImage> image = ReadIdentifiedAdapterImage(ui, eeprom, database, true, log);
    if (!keepAll)
    {
        DropBoardBlock(*image);
    }
    std::string dump;
    try
    {
        dump = image->DumpPCIBlocks(keepAll ? 3 : 1);
    }
    catch (const pci_listing_error& broken)
    {
        // The blocks listed before the corrupt one are shown, their last
        // line ended, and the reason follows as the run's error.
        LogLine(log, LogTier::Detail, broken.Listing());
        ui->ShowMessage(MessageKind::NoLineEnd, broken.Listing());
        throw std::runtime_error(broken.Reason());
    }
    LogLine(log, LogTier::Detail, dump);
    ui->ShowMessage(MessageKind::NoLineEnd, dump);
}

namespace
{
std::string OrNotAvailable(const std::string& text)
{
    return text.empty() ? "N/A" : ShownText(text);
}

std::string Joined(const std::string& first, const std::string& second,
                   const std::string& third = "")
{
    if (first.empty())
    {
        return "N/A";
    }
    std::string text = first + "-" + second;
    return ShownText(third.empty() ? text : text + "-" + third);
}

bool IsGpuImage(IROMImage& image)
{
    return image.GetImageType() == kROMImageGPU || image.GetImageType() == kROMImageGPUEFI;
}

// The CRC-32 of the image's first bytes (offset mode off), or "N/A" when a
// size field read from the image claims more bytes than the image holds: the
// listing of a damaged image still shows what it can.
std::string SegmentCRC32(IROMImage& image, uint32_t count)
{
    return count <= image.GetLoadedSize() ? ToHex(image.GetCRC32(count), 8) : "N/A";
}

void PrintSegment(IROMImage& image, std::ostream& out)
{
    COffsetModeScope off(&image, false);
    const uint32_t dataSize = image.GetIFRDataSize();
    if (dataSize != 0)
    {
        out << Label("IFR Data Size") << dataSize << " bytes\n"
            << Label("IFR CRC32") << SegmentCRC32(image, dataSize) << "\n";
    }
    const uint32_t segmentSize = image.GetIFRImageSize();
    if (segmentSize != 0)
    {
        const uint32_t subsystem = image.GetIFRSubsystemID();
        out << Label("IFR Image Size") << segmentSize << " bytes\n"
            << Label("IFR Image CRC32") << SegmentCRC32(image, segmentSize) << "\n"
            << Label("IFR Subsystem ID") << ToHex(subsystem & 0xFFFF, 4) << "-"
            << ToHex(subsystem >> 16, 4) << "\n";
    }
}

// The device-ID list of an image has no more entries than this; one that is
// not ended by a zero entry is read no further.
constexpr uint32_t kMaxDeviceIDList = 64;
// Further IDs on one line of the "PCI ID" entry; the rest continue below.
constexpr uint32_t kDeviceIDsPerLine = 8;

std::string AdapterName(IDisplayAdapterDatabase* adapters, uint16_t vendorId, uint16_t deviceId)
{
    CDisplayAdapterType type;
    if (adapters)
    {
        adapters->GetAdapterType(type, vendorId, deviceId);
    }
    return type.name;
}

// A text of several lines (a sign-on message ends its lines with CR LF) as
// one entry a line, without line ends and without the empty lines at its end;
// an empty text is one empty line.
std::vector<std::string> TextLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
    {
        if (!line.empty() && line.back() == '\r')
        {
            line.pop_back();
        }
        lines.push_back(line);
    }
    while (lines.size() > 1 && lines.back().empty())
    {
        lines.pop_back();
    }
    if (lines.empty())
    {
        lines.emplace_back();
    }
    return lines;
}

// An image's date fields hold their 8 characters as stored; a field never
// filled in holds zero bytes, which end the text as they end a C string, so an
// image without a date shows no date line rather than NUL bytes.
std::string DateText(const std::string& stored)
{
    return ShownText(stored.substr(0, stored.find('\0')));
}

// Lines after the first continue under the label column.
void PrintContinued(std::ostream& out, const char* label, const std::vector<std::string>& lines)
{
    for (size_t i = 0; i < lines.size(); ++i)
    {
        out << (i == 0 ? Label(label) : std::string(22, ' ') + ": ") << ShownText(lines[i]) << "\n";
    }
}
void PrintSizeAndVersion(IROMImage& image, bool gpu, bool detail, std::ostream& out)
{
    out << Label("Image Size") << image.GetROMSize() << " bytes\n";
    out << Label("Version") << ShownText(image.GetVersionString(0));
    if (!image.IsPCIROM())
    {
        out << (image.GetIFRImageSize() != 0 ? " (IFR-only Image)" : " (Disabled Image)");
    }
    out << "\n";
    if (!detail)
    {
        return;
    }
    out << Label("~CRC32") << ToHex(image.GetCRC32(image.GetROMSize()), 8) << "\n";
    if (gpu)
    {
        out << Label("Image Hash")
            << (image.GetCertificateTableOffset() == -1 ? std::string("N/A")
                                                        : image.GetImageHashText(true))
            << "\n";
    }
}

void PrintMakerStrings(IROMImage& image, std::ostream& out)
{
    const std::pair<const char*, std::string> texts[] = {
        {"OEM String", image.GetOEMString()},
        {"Vendor Name", image.GetVendorName()},
        {"Product Name", image.GetProductName()},
        {"Product Revision", image.GetProductRevision()},
    };
    for (const auto& [label, text] : texts)
    {
        if (!text.empty())
        {
            out << Label(label) << ShownText(text) << "\n";
        }
    }
}

void PrintBoardId(IROMImage& image, IBoardDatabase* boards, bool boardNames, std::ostream& out)
{
    out << Label("Board ID") << ToHex(image.GetBoardID(), 4);
    if (boardNames && boards)
    {
        if (const std::optional<std::string> name = KnownBoardName(*boards, image.GetBoardID()))
        {
            out << " (" << *name << ")";
        }
        else
        {
            out << "\nWARNING: Unknown Board ID " << ToHex(image.GetBoardID(), 4)
                << "\n(It is recommended you obtain a newer version of ROMVISE.)";
        }
    }
    out << "\n";
}

// The devices the image is for, by name and by PCI ID, and its board.
void PrintDevices(IROMImage& image, IDisplayAdapterDatabase* adapters, IBoardDatabase* boards,
                  bool boardNames, bool detail, std::ostream& out)
{
    const uint16_t vendorId = image.GetVendorID();
    std::vector<std::string> names{AdapterName(adapters, vendorId, image.GetDeviceID())};
    std::string pciIds = ToHex(vendorId, 4) + "-" + ToHex(image.GetDeviceID(), 4);
    for (uint32_t i = 0; i < kMaxDeviceIDList && image.GetDeviceIDListEntry(i) != 0; ++i)
    {
        const uint16_t deviceId = image.GetDeviceIDListEntry(i);
        names.push_back(AdapterName(adapters, vendorId, deviceId));
        const bool lineFull = i != 0 && i % kDeviceIDsPerLine == 0;
        pciIds += lineFull ? ",\n" + std::string(24, ' ') : std::string(", ");
        pciIds += ToHex(deviceId, 4);
    }
    PrintContinued(out, "Device Name(s)", names);
    if (detail && image.GetBoardID() != 0)
    {
        PrintBoardId(image, boards, boardNames, out);
    }
    out << Label("PCI ID") << pciIds << "\n";
    out << Label("GPU Device ID") << ToHex(image.GetGPUDeviceID(), 4) << "\n";
}

void PrintBuild(IROMImage& image, bool boardNames, std::ostream& out)
{
    out << Label("Hierarchy ID") << ShownText(image.GetHierarchyIDName()) << "\n"
        << Label("Chip SKU") << Joined(image.GetChipSKU(), image.GetChipSKURevision()) << "\n"
        << Label("Project")
        << Joined(image.GetProject(), image.GetProjectSKU(), image.GetProjectRevision()) << "\n"
        << Label("CDP") << OrNotAvailable(image.GetCDP()) << "\n";
    if (boardNames)
    {
        out << Label("Coproc Build") << (image.IsCoprocBuild() ? "YES" : "NO") << "\n";
    }
    const std::string built = DateText(image.GetBuildDate());
    if (!built.empty())
    {
        out << Label("Build Date") << built << "\n";
    }
}

void PrintUEFI(IROMImage& image, bool detail, std::ostream& out)
{
    if (detail)
    {
        out << Label("Build GUID") << ShownText(image.GetBuildGUID()) << "\n"
            << Label("UEFI Support") << ShownText(image.GetUEFISupport()) << "\n";
    }
    out << Label("UEFI Version") << ShownText(image.GetUEFIVersion()) << "\n";
    // Only a block with an EFI header says what its driver is and runs on.
    if (const std::optional<EfiBlockHeader> header = image.GetEfiBlockHeader())
    {
        out << Label("UEFI Subsystem") << EfiSubsystemText(header->subsystem) << "\n"
            << Label("UEFI Machine Type") << EfiMachineTypeText(header->machineType) << "\n";
    }
    if (detail)
    {
        out << Label("UEFI Variant Id") << ShownText(image.GetUEFIFeatureString()) << " ("
            << ShownText(image.GetUEFIVariantID()) << ")\n";
        PrintContinued(out, "UEFI Signer(s)", image.GetUEFISigners());
    }
}

void PrintSignOnAndSelections(IROMImage& image, std::ostream& out)
{
    PrintContinued(out, "Sign-On Message", TextLines(image.GetSignOnMessage()));
    std::vector<std::string> records;
    for (uint32_t i = 0; i < image.GetSelectionCount(); ++i)
    {
        const VFieldSelection record = image.GetSelection(i);
        std::ostringstream line;
        line << std::hex << std::uppercase << "ID:0x" << record.vfieldId << ",min:0x"
             << record.minimum << ",max:0x" << record.maximum;
        records.push_back(line.str());
    }
    PrintContinued(out, "VField parameters", records);
}
} // namespace

void CFlasherImpl::PrintImageInfo(CRefPtr<IROMImage> image,
                                  CRefPtr<IDisplayAdapterDatabase> adapters,
                                  CRefPtr<IBoardDatabase> boards, bool full, bool boardNames,
                                  bool detail, std::ostream& out, CLog* /*log*/,
                                  CRefPtr<IDisplayAdapter> /*adapter*/)
{
    const bool gpu = IsGpuImage(*image);
    if (detail)
    {
        PrintSegment(*image, out);
    }
    PrintSizeAndVersion(*image, gpu, detail, out);
    if (full)
    {
        if (gpu)
        {
            PrintMakerStrings(*image, out);
        }
        PrintDevices(*image, adapters.get(), boards.get(), boardNames, detail, out);
    }
    out << Label("Subsystem ID") << ToHex(image->GetSubsystemVendorID(), 4) << "-"
        << ToHex(image->GetSubsystemDeviceID(), 4) << "\n";
    if (detail)
    {
        PrintBuild(*image, boardNames, out);
    }
    const std::string modified = DateText(image->GetModificationDate());
    if (!modified.empty())
    {
        out << Label(detail ? "Modification Date" : "Date") << modified << "\n";
    }
    if (!gpu)
    {
        return;
    }
    PrintUEFI(*image, detail, out);
    out << "Varnex Version       : " << ShownText(image->GetVarnexVersion()) << "\n"
        << "Varnex Backup Exist  : " << (image->HasVarnexBackupBlock() ? "YES" : "NO") << "\n";
    if (full)
    {
        PrintSignOnAndSelections(*image, out);
    }
}
