// The UEFI driver update: the driver image of a file merged into the firmware
// of every selected adapter, the rest of each adapter's firmware kept. An
// adapter whose firmware cannot take the driver ends the command; one the
// engine refuses before writing is passed over, and the command then ends as
// failed once the other adapters are done, so that a script does not go on
// as if every adapter had the new driver. Every outcome becomes a row of the
// closing results table. The update keeps the same update records as
// the flash: an update stopped by a power loss is finished by running it
// again, merged into the firmware the adapter held before.

#include "app/EngineeringExitCodes.h"
#include "app/UpdateRecords.h"
#include "app/engineering/EngineeringCommands.h"
#include "app/engineering/FlashCommands.h"

#include "core/Console.h"
#include "core/CrossPlatform.h"
#include "core/Exceptions.h"
#include "core/TextHelpers.h"
#include "eeprom/KestrixLoader.h"
#include "image/UEFIDecompressor.h"

#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace
{
class CUefiUpdate
{
public:
    CUefiUpdate(EngineeringCommand& command, CRefPtr<IROMImage> uefiImage)
        : m_command(command), m_values(command.values), m_uefiImage(std::move(uefiImage)),
          m_detailed(command.app.HasEngineeringFeatures())
    {
    }

    void Run();

private:
    void Line(LogTier level, const std::string& text) const
    {
        *m_values.log << LogLevel(level) << text << LogEndl;
    }
    void UpdateAdapter(int32_t index, CRefPtr<IDisplayAdapter> adapter, bool last);
    // False when the adapter cannot be read or its EEPROM is blank.
    bool CanBeUpdated(CRefPtr<IDisplayAdapter> adapter, CRefPtr<IEEPROM> eeprom);
    void OfferImage(int32_t index, CRefPtr<IDisplayAdapter> adapter, CRefPtr<IEEPROM> eeprom);
    CRefPtr<IROMImage> ReadCurrentFirmware(CRefPtr<IDisplayAdapter> adapter,
                                           CRefPtr<IEEPROM> eeprom);
    void ShowVersions(CRefPtr<IROMImage> current);
    bool Confirm(int32_t index, CRefPtr<IDisplayAdapter> adapter);
    void Flash(int32_t index, CRefPtr<IDisplayAdapter> adapter, CRefPtr<IEEPROM> eeprom);

    EngineeringCommand& m_command;
    EngineeringValues& m_values;
    CRefPtr<IROMImage> m_uefiImage;
    bool m_detailed;
    FlashResultList m_results;
    bool m_anyMatched = false;
    // A matched adapter the engine refused to update: the run fails.
    bool m_anyRefused = false;
    bool m_programming = false; // inside the engine's merge and programming
};

void CUefiUpdate::Run()
{
    EngineeringValues& values = m_values;
    const DisplayAdapterList adapters =
        m_command.app.SelectAdapters(values.ui, values.adapters, values.boards, values.filters,
                                     false, values.bus(), values.index, values.log);
    *values.log << "Checking for compatibility between display adapter(s) and image..." << LogEndl
                << LogEndl;
    try
    {
        for (size_t i = 0; i < adapters.size(); ++i)
        {
            UpdateAdapter(static_cast<int32_t>(i), adapters[i], i + 1 == adapters.size());
        }
        GetCrossPlatform()->RestoreDisplayDriver(values.log);
        PrintResults(m_results, m_detailed);
    }
    catch (...)
    {
        Line(LogTier::Detail, "NOTE: Exception caught.");
        PrintResults(m_results, m_detailed,
                     m_programming ? ResultsClosing::NoClaim : ResultsClosing::ByOutcome);
        GetCrossPlatform()->RestoreDisplayDriver(values.log);
        throw;
    }
    if (!m_anyMatched)
    {
        values.result = engineering_exit::kNothingMatched;
    }
    else if (m_anyRefused)
    {
        values.result = engineering_exit::kRuntimeError;
    }
}

void CUefiUpdate::UpdateAdapter(int32_t index, CRefPtr<IDisplayAdapter> adapter, bool last)
{
    EngineeringValues& values = m_values;
    *values.log << LogLevel(LogTier::Detail) << "Testing adapter #" << index << ": " << LogEndl;
    adapter->PrintDescription(*values.log, false, m_detailed);
    *values.log << LogEndl;
    values.ui->ShowMessage(MessageKind::Line, "Adapter: " + adapter->GetName() + "\n");
    // The session holds the adapter, and its update record, until it is done.
    CRefPtr<IAdapterSession> session =
        OpenCommandSession(values, adapter, KESTRIX_PMU, false, m_detailed, AdapterUse::Writes);
    CRefPtr<IEEPROM> eeprom = session->EEPROM();
    if (CanBeUpdated(adapter, eeprom))
    {
        OfferImage(index, adapter, eeprom);
    }
    else
    {
        values.ui->ShowMessage(MessageKind::Line,
                               "This graphics card does not support this firmware update.");
    }
    m_values.console->Print("\n\n");
    values.flasher->RestoreDisplayDriver(last);
}

bool CUefiUpdate::CanBeUpdated(CRefPtr<IDisplayAdapter> adapter, CRefPtr<IEEPROM> eeprom)
{
    const AdapterHead read = ReadAdapterHead(*m_values.flasher, m_values.ui, adapter,
                                             m_values.eeproms, eeprom, m_values.log);
    const CRefPtr<IROMImage>& head = read.head;
    const bool blank = read.blank;
    if (!head)
    {
        Line(LogTier::Detail, "NOTE: Exception caught: " + read.failure);
        Line(LogTier::Detail, "Adapter not accessible, skipping");
        GetCrossPlatform()->RestoreDisplayDriver(m_values.log);
        return false;
    }
    if (blank)
    {
        *m_values.log << "WARNING: EEPROM is erased, must update this specific adapter with a "
                         "specific image using Romvise."
                      << LogEndl;
        return false;
    }
    return true;
}

// The adapter's whole firmware; after an update that did not finish, the
// session reads the firmware it held before, which the chip may no longer
// hold whole.
CRefPtr<IROMImage> CUefiUpdate::ReadCurrentFirmware(CRefPtr<IDisplayAdapter> adapter,
                                                    CRefPtr<IEEPROM> eeprom)
{
    EngineeringValues& values = m_values;
    CRefPtr<IROMImage> current;
    try
    {
        current = values.flasher->ReadAdapterImage(values.ui, adapter, values.eeproms, eeprom,
                                                   values.log, m_detailed);
        Line(LogTier::Console, "Read Full EEPROM Image.");
    }
    catch (...)
    {
        Line(LogTier::Console, "EEPROM read failed.");
        throw;
    }
    return current;
}

void CUefiUpdate::OfferImage(int32_t index, CRefPtr<IDisplayAdapter> adapter,
                             CRefPtr<IEEPROM> eeprom)
{
    CRefPtr<IROMImage> current = ReadCurrentFirmware(adapter, eeprom);
    m_uefiImage->SetPCIRLastImage(0, 0);
    m_uefiImage->SetKPDELastImage(0, 0);
    Line(LogTier::Console, "Checking if the UEFI is updatable.");
    const std::string verdict =
        current->CheckUEFIImage(IROMImage::ReadOnlyBuffer(m_uefiImage.get()),
                                m_uefiImage->GetLoadedSize());
    if (verdict != "Yes")
    {
        Line(LogTier::Console, "Cannot update UEFI: " + verdict);
        m_results.push_back({index, adapter, false, false});
        throw std::runtime_error("Unsupported UEFI file.");
    }
    m_anyMatched = true;
    ShowVersions(current);
    if (Confirm(index, adapter))
    {
        Flash(index, adapter, eeprom);
    }
}

// "Match found:" on the screen; the versions only in the log.
void CUefiUpdate::ShowVersions(CRefPtr<IROMImage> current)
{
    Line(LogTier::Console, "");
    Line(LogTier::Console, "Match found:");
    std::ostringstream text;
    text << "Current      - Version: ";
    m_values.flasher->PrintImageVersion(current, m_values.extVersion, text, m_detailed, true);
    text << "\nReplace with - UEFI Version: " << ShownText(m_uefiImage->GetUEFIVersion()) << "\n";
    Line(LogTier::Detail, text.str());
}

// True to flash; false when the user skips the adapter.
bool CUefiUpdate::Confirm(int32_t index, CRefPtr<IDisplayAdapter> adapter)
{
    if (m_values.autoConfirm)
    {
        return true;
    }
    IUserInterface& ui = *m_values.ui;
    ui.ShowMessage(MessageKind::Line,
                   "Do not power down your PC while the EEPROM is being updated, or the EEPROM "
                   "will be corrupted.");
    ui.ShowMessage(MessageKind::Line, "");
    const ConsoleAnswer answer =
        m_values.console->AskYesSkipOrAbort(ConsolePrompt::kYesSkipOrAnyAbort);
    m_values.console->Print("\n\n");
    if (answer == ConsoleAnswer::Yes)
    {
        return true;
    }
    m_results.push_back({index, adapter, true, false});
    if (answer == ConsoleAnswer::Skip)
    {
        return false;
    }
    throw user_abort_error("Update aborted");
}

void CUefiUpdate::Flash(int32_t index, CRefPtr<IDisplayAdapter> adapter, CRefPtr<IEEPROM> eeprom)
{
    Line(LogTier::Detail, "Going ahead to flash.");
    // The row stands as matched while the chip is written, so that a failure
    // shows which adapter it left in doubt.
    m_results.push_back({index, adapter, true, false});
    m_programming = true;
    try
    {
        m_values.flasher->FlashUEFIImage(m_values.ui, m_uefiImage, adapter, eeprom, m_values.log);
    }
    catch (const uefi_refused_error& refusal)
    {
        // Refused before anything was written: the adapter keeps its
        // firmware and the command goes on with the next one.
        m_programming = false;
        m_anyRefused = true;
        Line(LogTier::Detail, "");
        Line(LogTier::Detail, std::string("ERROR: ") + refusal.what());
        Line(LogTier::Detail, "FlashUEFIImage failed!");
        m_values.console->Print("Error: Incompatible ROM and EFI image. Did not flash.\n");
        return;
    }
    m_programming = false;
    m_results.back().flashed = true;
}

void RunUefiUpdate(EngineeringCommand& command)
{
    EngineeringValues& values = command.values;
    const FileTypeList types = {CRomviseBaseApp::MakeFileType(2, ".efirom"),
                                CRomviseBaseApp::MakeFileType(2, ".efr")};
    SelectionCriteria selection;
    const ROMImageList images =
        command.app.LoadFirmwareFile(values.ui, values.boards, values.fileName, types,
                                     values.extVersion, values.fwindex, selection, values.log);
    // The merge recomputes the new block's checksum, which would hide a file
    // damaged since it was made: it is checked as the file gives it.
    CRomviseBaseApp::RefuseImagesWithBadChecksums(images, values.fileName);
    // A driver that does not decode to a PE image is none a board could
    // start, and the adapter's firmware could no longer be described once
    // it holds it: refused before any adapter is opened.
    if (!HoldsReadableUEFIDriver(*images.front()))
    {
        throw damaged_file_error(values.fileName +
                                 ": holds no UEFI driver that can be read (a PE image); nothing "
                                 "written.");
    }
    CUefiUpdate(command, images.front()).Run();
}
} // namespace

void UpdateAdapterUEFI(EngineeringCommand& command)
{
    if (command.values.fileName.empty())
    {
        throw std::runtime_error("No filename specified.\n    Usage: " +
                                 command.app.GetProgramName() + " --updateuefi <filename>\n");
    }
    RefuseAdapterWrite(command.values);
    RunUefiUpdate(command);
}
