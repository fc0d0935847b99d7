// An adapter opened for Varnex work, and images whose Varnex block the
// engine builds, programmed into the adapter or written to the file of the
// option romout.

#include "core/UserInterface.h"
#include "flasher/DisplayDriverGuard.h"
#include "flasher/FlasherImpl.h"
#include "flasher/VarnexErrorGuard.h"
#include "flasher/VarnexStatus.h"

#include <sstream>

namespace
{
// With the option romout the image goes to its file instead of the adapter.
bool SaveToRomOut(IROMImage& image, const EngineSettings& settings)
{
    // Returns false when no romout file is set, which tells the caller to program the adapter
    // instead.
    if (!settings.romOut)
    {
        return false;
    }
    // The loaded bytes are written from position 0.
    image.SaveToFile(*settings.romOut, 0, image.GetLoadedSize());
    return true;
}
} // namespace

// The adapters and loader parameters are unused. It opens the adapter for showing, then reads the
// image from the romin file when one is set, otherwise from the adapter. It then parses the
// image's Varnex store. Results go out through the reference parameters. It returns kVarnexNoImage
// for an unsupported EEPROM or a missing image, and kVarnexDone otherwise.
int32_t CFlasherImpl::GetAdapterImages(CRefPtr<IDisplayAdapterDatabase> /*adapters*/,
                                       CRefPtr<IDisplayAdapter>& adapter,
                                       IMicrocodeLoader* /*loader*/, CRefPtr<IEEPROM>& eeprom,
                                       CRefPtr<IROMImage>& image, CRefPtr<CVarnexImage>& store,
                                       bool detailed)
{
    CLog* log = m_services.log();
    CDisplayDriverRestoreGuard guard(log, DisplayRestore::OnFailure);
    LogLine(log, LogTier::Detail, "Action: Get the specific images from display adapter.");
    if (log)
    {
        // The adapter's description is printed only when a log exists.
        adapter->PrintDescription(*log, false, true);
    }
    CRefPtr<IPCIBus> bus = m_services.bus();
    CRefPtr<IUserInterface> ui = m_services.userInterface();
    CRefPtr<IEEPROMDatabase> database = m_services.database();
    // Registers are mapped before the session is opened.
    adapter->MapRegisters();
    // A Varnex command reads the store, and may write it back: the session
    // reads the content a stopped write saved in place of a half-written
    // chip, and claims the adapter when the command writes.
    try
    {
        eeprom = OpenAdapterSession(adapter,
                                    EngineOpening(AdapterUse::Shows, bus, database, detailed), ui,
                                    log)
                     ->EEPROM();
    }
    catch (const unsupported_eeprom_error&)
    {
        // Only an unsupported EEPROM is turned into a status. The caller gets a null eeprom, and
        // any other exception propagates.
        eeprom = nullptr;
        LogLine(log, LogTier::Detail, "Unsupported EEPROM Type. Can't proceed.");
        RestoreDisplayDriverNow(log);
        return kVarnexNoImage;
    }

    // With romin set, the image comes from the file, but the EEPROM session is still opened above.
    const bool fromFile = m_settings.romIn.has_value();
    if (detailed)
    {
        const char* const text =
            fromFile ? "Reading VBIOS image from input image" : "Reading VBIOS image from EEPROM";
        LogLine(log, LogTier::Detail, text);
        ui->ShowMessage(MessageKind::Ongoing, text);
    }
    CRefPtr<IROMImage> read =
        fromFile ? IROMImage::CreateFromFile(*m_settings.romIn)
                 : ReadAdapterImage(ui, adapter, database, eeprom, log, detailed);
    // A null result from either source ends the call. The outputs keep whatever the caller passed
    // in, apart from eeprom.
    if (!read)
    {
        LogLine(log, LogTier::Console, "ROM image is not present.");
        RestoreDisplayDriverNow(log);
        return kVarnexNoImage;
    }
    image = read;
    // The false argument selects the main store. BackupStoreToWrite passes true for the backup
    // store.
    store = ReadVarnexObject(image, false);
    LogLine(log, LogTier::Detail, "Read VBIOS completed.");
    return kVarnexDone;
}

// Builds the Varnex blocks into `image` from the two payloads. It then saves the image to the
// romout file, or flashes it keeping straps and board settings. Varnex processing is off because
// the block was just built here. It returns false only when the build fails.
bool CFlasherImpl::BuildAndFlashSuperImage(CRefPtr<IDisplayAdapter> adapter,
                                           CRefPtr<IEEPROM> eeprom, CRefPtr<IROMImage> image,
                                           std::vector<uint8_t>& mainPayload,
                                           std::vector<uint8_t>& backupPayload, bool hasBackup,
                                           CLog* log, CRefPtr<IBCRTCert> certificate)
{
    // A build failure returns before anything is saved or flashed.
    if (BuildVarnexBlocks(image, mainPayload, backupPayload, hasBackup, log) != kVarnexDone)
    {
        return false;
    }
    if (!SaveToRomOut(*image, m_settings))
    {
        FlashImage(m_services.userInterface(), image, /*showProgress=*/true, /*keepStraps=*/true,
                   /*keepBoardSettings=*/true, adapter, eeprom, m_services.database(),
                   kFlashWholeImage, log, certificate, /*processVarnex=*/false);
    }
    return true;
}

// Raises the log to Detail, refuses a null image, and then saves or flashes like
// BuildAndFlashSuperImage. The flash progress is shown only in verbose mode.
bool CFlasherImpl::WriteVarnexImage(CRefPtr<IDisplayAdapter> adapter, CRefPtr<IEEPROM> eeprom,
                                    CRefPtr<IROMImage> image, CRefPtr<IBCRTCert> certificate,
                                    CLog* log)
{
    if (log)
    {
        log->SetLevel(LogTier::Detail);
    }
    if (!image)
    {
        LogLine(log, LogTier::Detail, "Error: Failed to create Varnex block.");
        return false;
    }
    if (!SaveToRomOut(*image, m_settings))
    {
        FlashImage(m_services.userInterface(), image, /*showProgress=*/IsVerbose(),
                   /*keepStraps=*/true,
                   /*keepBoardSettings=*/true, adapter, eeprom, m_services.database(),
                   kFlashWholeImage, log, certificate, /*processVarnex=*/false);
    }
    return true;
}

// Reads the adapter's image through GetAdapterImages with detailed output and prints its OBD
// fields. A status other than kVarnexDone is returned as it is, before Signal(1) is sent.
int32_t CFlasherImpl::DisplayVarnexOBD(CRefPtr<IDisplayAdapter> adapter,
                                       CRefPtr<IDisplayAdapterDatabase> adapters, CLog* log)
{
    CRefPtr<IUserInterface> ui = m_services.userInterface();
    LogLine(log, LogTier::Detail, "Action: Display Varnex OBD information ");
    ui->Signal(0);
    ui->ShowMessage(MessageKind::Ongoing, "Reading VBIOS image for displaying OBD information.");
    CRefPtr<IEEPROM> eeprom;
    CRefPtr<IROMImage> image;
    CRefPtr<CVarnexImage> store;
    const int32_t status = GetAdapterImages(adapters, adapter, nullptr, eeprom, image, store, true);
    if (status != kVarnexDone)
    {
        return status;
    }
    std::ostringstream fields;
    // The fields are gathered into a stream first, so that LogMessage sends them to the console in
    // one call.
    PrintOutOBDFields(image, false, fields);
    LogMessage(fields, LogTier::Console, false);
    ui->ShowMessage(MessageKind::Line, "Display Varnex OBD information completed.");
    ui->Signal(1);
    return kVarnexDone;
}
