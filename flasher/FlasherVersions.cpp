// Version displays: the run-time ROM pack images the running firmware reports
// as applied, and the one-line identity and version of an adapter for
// listings of many adapters. Neither writes to the EEPROM.

#include "core/TextHelpers.h"
#include "flasher/DisplayDriverGuard.h"
#include "flasher/FlasherImpl.h"
#include "hw/catalogue/BoardCatalogue.h"
#include "image/IROMMeld.h"

#include <algorithm>
#include <cxxabi.h>
#include <cstdlib>
#include <iomanip>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

namespace
{
// The lines of a report, shown on the console at the end and written to the
// log as they come.
class CReport
{
public:
    // The log pointer is kept but not owned. Each Line goes both to the buffered text and to the
    // log at the Detail tier.
    explicit CReport(CLog* log) : m_log(log) {}
    void Line(const std::string& text)
    {
        // Every line is logged the moment it is added. A report cut short by an early return
        // therefore has all its lines in the log already, and Text() gives them again for the
        // console.
        m_text << text << '\n';
        LogLine(m_log, LogTier::Detail, text);
    }
    std::string Text() const { return m_text.str(); }

private:
    CLog* m_log;
    std::ostringstream m_text;
};

// The readable name of an exception's type.
std::string TypeName(const std::exception& error)
{
    int status = 0;
    // __cxa_demangle allocates the readable name and sets status to 0 on success. If it fails, the
    // raw name from typeid is used instead.
    char* name = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
    std::string text = status == 0 && name ? name : typeid(error).name();
    // free does nothing with a null pointer, so the failed-demangle path needs no check of its
    // own.
    std::free(name);
    return text;
}

// The read image without its first PCI block of code type 0x85.
void RemoveFirstBlock85(IROMImage& image)
{
    // This asks for the first (n = 0) block of code type 0x85. A negative result means there is
    // none, and the image is left as read.
    const int32_t block = image.FindNthPCIBlock(0x85, 0);
    if (block >= 0)
    {
        image.RemovePCIBlock(block);
    }
}

// One applied image's lines. A record names an image of the pack; one the
// pack does not hold is reported, not looked up.
void ReportAppliedImage(CReport& report, uint32_t index, int32_t record, IROMMeld& pack,
                        IDisplayAdapterDatabase& adapterDatabase, IBoardDatabase& boardDatabase,
                        CLog* log)
{
    // The record is checked before GetImage is called. Record 5 in a pack of 3 images, or a
    // negative record, gives one line naming both numbers, and nothing is looked up.
    if (record < 0 || static_cast<uint32_t>(record) >= pack.GetImageCount())
    {
        report.Line("Applied image record " + std::to_string(index) +
                    " names no image of the ROM pack (" + std::to_string(record) + ")");
        return;
    }
    CRefPtr<IROMImage> packImage = pack.GetImage(static_cast<uint32_t>(record));
    std::ostringstream info;
    // The image info is written to a private stream first. That way each of its lines can go
    // through CReport, which logs them one at a time.
    PrintRuntimePackImageInfo(static_cast<int32_t>(index), *packImage, adapterDatabase,
                              boardDatabase, info, log);
    std::istringstream lines(info.str());
    for (std::string line; std::getline(lines, line);)
    {
        report.Line(line);
    }
    // A blank line separates one image's block from the next.
    report.Line("");
}

// The images of the pack the frame buffer copy records as applied, at most
// as many as it has room to record.
void ReportAppliedImages(CReport& report, IROMImage& copy, IROMMeld& pack, uint32_t recorded,
                         IDisplayAdapterDatabase& adapterDatabase, IBoardDatabase& boardDatabase,
                         CLog* log)
{
    for (const char* line : {"", "Applied ROM Pack Images", "-----------------------", ""})
    {
        report.Line(line);
    }
    const uint32_t applied = copy.GetRuntimePackAppliedCount();
    // When the firmware applied more images than the copy has slots for, the note is shown. For
    // example, with 7 applied and 4 recorded, the loop below reports only records 0 to 3.
    if (applied > recorded)
    {
        report.Line("NOTE: Total run-time images applied (" + std::to_string(applied) +
                    ") is more than what is recorded");
    }
    // When the count is zero, "<None>" is the whole list, because the loop below runs no times.
    if (applied == 0)
    {
        report.Line("<None>");
    }
    for (uint32_t i = 0; i < std::min(applied, recorded); ++i)
    {
        ReportAppliedImage(report, i, copy.GetRuntimePackRecord(i), pack, adapterDatabase,
                           boardDatabase, log);
    }
}
} // namespace

void PrintRuntimePackImageInfo(int32_t index, IROMImage& image,
                               IDisplayAdapterDatabase& adapterDatabase,
                               IBoardDatabase& boardDatabase, std::ostream& out, CLog* log)
{
    // When a log is given, it is set to the Detail level before these lines are written. A null
    // log is skipped.
    if (log)
    {
        log->SetLevel(LogTier::Detail);
    }
    out << "Image Index           : " << index << '\n';
    const std::string product = image.GetProductName();
    // An image with no product name gets no Product Name line.
    if (!product.empty())
    {
        out << "Product Name          : " << ShownText(product) << '\n';
    }
    CDisplayAdapterType type;
    // The adapter type is looked up from the image's PCI IDs. An unknown type prints "Unknown"
    // rather than an empty name.
    adapterDatabase.GetAdapterType(type, image.GetVendorID(), image.GetDeviceID());
    out << "Device Name(s)        : " << (type.IsKnown() ? type.name : "Unknown") << '\n';
    // A board ID of zero leaves out the Board ID line entirely.
    if (const uint16_t boardId = image.GetBoardID(); boardId != 0)
    {
        out << "Board ID              : " << ToHex(boardId, 4);
        if (const std::optional<std::string> name = KnownBoardName(boardDatabase, boardId))
        {
            out << " (" << *name << ")";
        }
        else
        {
            // For an unknown board, the warnings go to the log at the Console tier, not to `out`.
            // The Board ID line still gets its line end below.
            LogLine(log, LogTier::Console, "WARNING: Unknown Board ID " + ToHex(boardId, 4));
            LogLine(log, LogTier::Console,
                    "(It is recommended you obtain a newer version of ROMVISE.)");
            LogLine(log, LogTier::Detail, "");
        }
        out << '\n';
    }
    out << "PCI ID                : " << ToHex(image.GetVendorID(), 4) << "-"
        << ToHex(image.GetDeviceID(), 4) << '\n';
    // A GPU device ID of zero gets no line.
    if (const uint16_t gpu = image.GetGPUDeviceID(); gpu != 0)
    {
        out << "GPU Device ID         : " << ToHex(gpu, 4) << '\n';
    }
    out << "Subsystem ID          : " << ToHex(image.GetSubsystemVendorID(), 4) << "-"
        << ToHex(image.GetSubsystemDeviceID(), 4) << '\n';
    out << '\n';
}

CRefPtr<IROMImage> CFlasherImpl::ReadImageForVersion(const std::string& action,
                                                     CRefPtr<IUserInterface> ui,
                                                     CRefPtr<IPCIBus> bus,
                                                     CRefPtr<IDisplayAdapter> adapter,
                                                     CRefPtr<IEEPROMDatabase> database,
                                                     bool detailed, CRefPtr<IEEPROM>& eeprom,
                                                     CLog* log)
{
    // After a stopped update the chip is half written: the firmware shown is
    // the one the update record saved, as a save reads it.
    eeprom = BeginAdapterOperation(action, ui, bus, adapter, database, detailed, true, log,
                                   AdapterUse::Shows);
    // The EEPROM handle is returned through `eeprom` so callers can read the same part again. The
    // image returned lacks its first 0x85 block.
    CRefPtr<IROMImage> image = ReadIdentifiedAdapterImage(ui, eeprom, database, detailed, log);
    RemoveFirstBlock85(*image);
    return image;
}

void CFlasherImpl::DisplayVersion(CRefPtr<IUserInterface> ui, CRefPtr<IPCIBus> bus,
                                  CRefPtr<IDisplayAdapter> adapter,
                                  CRefPtr<IDisplayAdapterDatabase> adapterDatabase,
                                  CRefPtr<IBoardDatabase> boardDatabase,
                                  CRefPtr<IEEPROMDatabase> database, bool boardNames, bool detail,
                                  CLog* log)
{
    // The guard restores the display driver only when this method leaves by an exception.
    CDisplayDriverRestoreGuard guard(log, DisplayRestore::OnFailure);
    CRefPtr<IEEPROM> eeprom;
    CRefPtr<IROMImage> image = ReadImageForVersion("Display version.", ui, bus, adapter, database,
                                                   detail, eeprom, log);
    std::ostringstream shown;
    // The info is rendered twice. The console text follows `boardNames`, while the logged text
    // always names the boards.
    PrintImageInfo(image, adapterDatabase, boardDatabase, true, boardNames, detail, shown, log,
                   adapter);
    std::ostringstream logged;
    PrintImageInfo(image, adapterDatabase, boardDatabase, true, true, detail, logged, log, adapter);
    LogLine(log, LogTier::Detail, logged.str());
    ui->ShowMessage(MessageKind::NoLineEnd, shown.str());
}

void CFlasherImpl::DisplayAppliedRuntimePatches(CRefPtr<IUserInterface> ui, CRefPtr<IPCIBus> bus,
                                                CRefPtr<IDisplayAdapter> adapter,
                                                CRefPtr<IDisplayAdapterDatabase> adapterDatabase,
                                                CRefPtr<IBoardDatabase> boardDatabase,
                                                CRefPtr<IEEPROMDatabase> database, CLog* log)
{
    CDisplayDriverRestoreGuard guard(log, DisplayRestore::OnFailure);
    CRefPtr<IEEPROM> eeprom;
    // The image read is always detailed here, whatever the caller's settings.
    CRefPtr<IROMImage> image = ReadImageForVersion("Display applied runtime patches.", ui, bus,
                                                   adapter, database, true, eeprom, log);
    CReport report(log);
    // Whatever the path, the lines gathered so far are shown at the end.
    struct ShowAtEnd
    {
        IUserInterface& ui;
        CReport& report;
        // The struct is declared after `report`, so it is destroyed first, while `report` still
        // exists. Every return below therefore shows the lines gathered so far.
        ~ShowAtEnd() { ui.ShowMessage(MessageKind::NoLineEnd, report.Text()); }
    } show{*ui, report};

    // A runtime pack word of zero means the firmware is not a run-time ROM pack, and nothing else
    // is read.
    if (image->GetRuntimePackWord() == 0)
    {
        report.Line("Image is not a runtime ROM pack");
        return;
    }
    // The adapter's ROM access state is saved first. The read of the frame buffer copy runs with
    // access restored, and access is enabled again only if it was enabled before.
    const bool romAccess = adapter->IsROMAccessEnabled();
    adapter->RestoreROMAccess();
    LogLine(log, LogTier::Detail, "Reading frame buffer copy.");
    CRefPtr<IROMImage> copy =
        ReadEEPROMImageCopy(ui, eeprom, eeprom->GetType().GetSizeInBytes(), log);
    if (romAccess)
    {
        adapter->EnableROMAccess();
    }
    copy->Parse();
    // A copy that does not parse as valid is taken to mean the adapter is not the primary one.
    if (!copy->IsValid())
    {
        report.Line("Adapter does not appear to be primary");
        return;
    }
    // The copy's record capacity caps how many applied records are reported. A capacity of zero
    // means the firmware has no such reporting.
    const uint32_t recorded = copy->GetRuntimePackRecordCapacity();
    if (recorded == 0)
    {
        report.Line("Image does not have applied runtime ROM pack reporting support");
        return;
    }
    CRefPtr<IROMMeld> pack = IROMMeld::Create();
    pack->SetRuntimePackMode(true);
    // The pack is parsed from the EEPROM image in run-time pack mode. The record numbers in the
    // copy index this pack's images.
    pack->ReadFromBuffer(IROMImage::ReadOnlyBuffer(image.get()), image->GetROMSize(), log);

    ReportAppliedImages(report, *copy, *pack, recorded, *adapterDatabase, *boardDatabase, log);
}

void CFlasherImpl::PrintVersionQuick(CRefPtr<IUserInterface> ui, CRefPtr<IPCIBus> bus,
                                     CRefPtr<IDisplayAdapter> adapter,
                                     CRefPtr<IDisplayAdapterDatabase> /*adapterDatabase*/,
                                     CRefPtr<IBoardDatabase> /*boardDatabase*/,
                                     CRefPtr<IEEPROMDatabase> database, std::ostream& out,
                                     bool showVarnexVersion, CLog* log, bool indent)
{
    CDisplayDriverRestoreGuard guard(log, DisplayRestore::OnFailure);
    LogLine(log, LogTier::Detail, "Action: Print version (quick).");
    // The display driver is disabled without remembering it (false).
    DisableDisplayDriver(adapter, log, false);
    bus->MapAdapter(adapter);
    // The adapter's name is left-aligned in 16 columns, followed by the vendor and device IDs.
    out << std::left << std::setw(16) << adapter->GetName() << std::right << " ("
        << ToHex(adapter->GetVendorID(), 4) << "," << ToHex(adapter->GetDeviceID(), 4);
    // A nonzero register device ID follows the device ID after a slash.
    if (const uint16_t registerId = adapter->GetRegisterDeviceID(); registerId != 0)
    {
        out << "/" << ToHex(registerId, 4);
    }
    // The hierarchy short name is padded to 4 columns. The whole identity is written before the
    // try, so a failed read still leaves it in place, followed by "Version N/A".
    out << "," << ToHex(adapter->GetSubsystemVendorID(), 4) << ","
        << ToHex(adapter->GetSubsystemDeviceID(), 4) << ") " << adapter->GetParentBusText() << ":"
        << std::left << std::setw(4) << adapter->GetHierarchyShortName() << std::right << " ";
    try
    {
        CRefPtr<IEEPROM> eeprom =
            OpenEEPROM(ui, bus, adapter, database, false, AdapterUse::Shows, log);
        IdentifyEEPROM(ui, eeprom, database, log, false);
        CRefPtr<IROMImage> image =
            ReadEEPROMImage(ui, eeprom, eeprom->GetType().GetSizeInBytes(), log);
        const std::string version = ShownText(image->GetVersionString(0));
        out << version;
        LogLine(log, LogTier::Detail, "VBIOS Version   : " + version);
        const int32_t kind = image->GetImageType();
        // The two bridge image types never get a Varnex version line.
        if (kind != kROMImageBridgeZX22 && kind != kROMImageBridgePLX8747 && showVarnexVersion)
        {
            const std::string line = std::string(indent ? "    " : "") +
                                     "Varnex Version  : " + ShownText(image->GetVarnexVersion());
            // The Varnex line starts a new line and is indented four spaces when `indent` is set.
            out << '\n' << line << '\n';
            LogLine(log, LogTier::Detail, "");
            LogLine(log, LogTier::Detail, line);
        }
    }
    catch (const std::exception& error)
    {
        out << "Version N/A";
        // The demangled exception type and its message go to the log. The exception is not
        // rethrown, so a listing of many adapters goes on to the next one.
        LogLine(log, LogTier::Detail, "Exception: " + TypeName(error) + ": " + error.what());
        LogLine(log, LogTier::Detail, "Version string not available.");
    }
}
