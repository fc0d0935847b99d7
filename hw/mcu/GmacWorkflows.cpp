// The MCU workflows: programming an image, the update with its confirmation
// and retries, reading the installed image back, saving it, and the version
// displays.

#include "core/CommandLine.h"
#include "core/Console.h"
#include "core/CrossPlatform.h"
#include "core/Exceptions.h"
#include "core/TextHelpers.h"
#include "hw/mcu/GmacAccessorImpl.h"

#include <ostream>
#include <stdexcept>

namespace
{
// How many times ProgramWithRetries runs the whole program-then-switch-back cycle; the loop stops
// early at the first attempt where both steps succeed.
constexpr int kFlashAttempts = 3;

// The application lines of a display; `label` is the indent of the labels.
std::string ApplicationBlock(const std::string& indent, const std::string& project,
                             const std::string& sku, const std::string& branch,
                             const std::string& version, uint16_t vendorId, uint16_t deviceId)
{
    // The caller supplies every value, so PrintImageHeader can fill this block from the loaded
    // file and DisplayMcuInfo from a header just read off the MCU. Each line ends in a newline,
    // and the full version line is followed by a blank line.
    std::ostringstream text;
    text << indent << "Full Version          : " << project << "." << sku << "." << branch << "."
         << version << "\n\n";
    text << indent << "Project               : " << project << "-" << sku << "\n";
    text << indent << "SKU Branch            : " << branch << "\n";
    text << indent << "APP Version           : " << version << "\n";
    text << indent << "PCI ID                : " << ToHex(vendorId, 4) << "-" << ToHex(deviceId, 4)
         << "\n";
    return text.str();
}

std::string HeaderBlock(const std::string& indent, const GmacImageHeader& header, bool lastBreak)
{
    // Fields are read at fixed offsets of the 64-byte header, as the labels below show: byte 6 is
    // the header size, the dword at 28 is the image size, and the last byte (63) is the header
    // checksum.
    const uint32_t headerSize = header[6];
    const uint32_t imageSize = HeaderDword(header, 28);
    std::ostringstream text;
    text << indent << "Signature             : " << HeaderText(header, 0, 4) << "\n";
    text << indent << "Header Version        : " << ToHex(HeaderWord(header, 4), 4) << "\n";
    text << indent << "Header Size           : 0x" << ToHex(headerSize, 2) << " ("
         << FormatNumber(headerSize, 2) << ") bytes\n";
    text << indent << "Project               : " << HeaderText(header, 8, 4) << "\n";
    text << indent << "SKU                   : " << HeaderText(header, 12, 4) << "\n";
    text << indent << "SKU Branch            : " << HeaderText(header, 16, 2) << "\n";
    text << indent << "APP Version           : " << HeaderText(header, 18, 2) << "\n";
    text << indent << "PCI Vendor ID:        : " << ToHex(HeaderWord(header, 20), 4) << "\n";
    text << indent << "PCI Device ID         : " << ToHex(HeaderWord(header, 22), 4) << "\n";
    text << indent << "STM32 Device ID       : " << ToHex(HeaderWord(header, 24), 4) << "\n";
    text << indent << "Image Version         : " << ToHex(HeaderWord(header, 26), 4) << "\n";
    text << indent << "Image Size            : 0x" << ToHex(imageSize, 4) << " ("
         << FormatNumber(imageSize, 4) << ") bytes\n";
    text << indent << "Image Checksum:       : " << ToHex(HeaderDword(header, 32), 4) << "\n";
    text << indent << "Header Checksum       : " << ToHex(header[63], 1);
    // Only the closing newline depends on lastBreak: PrintImageHeader passes true and
    // DisplayMcuInfo passes false.
    if (lastBreak)
    {
        text << "\n";
    }
    return text.str();
}

void EmitHeaderBlock(const std::string& block, CLog* log, bool direct)
{
    // With direct set and a log given, the block goes only to that log; otherwise, including
    // direct with a null log, it goes out as an ordinary message.
    if (direct && log)
    {
        *log << block << LogEndl;
    }
    else
    {
        GmacMessage(block);
    }
}
} // namespace

bool CGmacAccessorImpl::ProgramImage(std::vector<uint8_t>& bytes, CLog* log)
{
    // Erasing and programming pages needs the boot loader running, so the workflow stops before
    // touching the flash if that switch fails.
    if (!SwitchToBootloaderMode(log))
    {
        GmacDetail(log, "Failed to switch mode from APP to BL before starting to program image.");
        return false;
    }
    PadToPage(bytes);
    // PadToPage runs before this count is taken, and the loop copies full kGmacPageSize slices, so
    // the count relies on the size now being a whole number of pages; e.g. 3072 bytes give 3
    // pages, 0 to 2.
    const uint16_t pages = static_cast<uint16_t>(bytes.size() / kGmacPageSize);
    GmacMessage("\nStoring application image to GMAC MCU\n");
    bool ok = true;
    // For each page the data goes to the page buffer and its checksum is checked before that flash
    // page is erased. A failed transfer therefore stops the loop with that page still intact. The
    // page index i is used for both the erase and the program step.
    for (uint16_t i = 0; i < pages && ok; ++i)
    {
        const auto first = bytes.begin() + static_cast<ptrdiff_t>(i) * kGmacPageSize;
        const std::vector<uint8_t> page(first, first + kGmacPageSize);
        std::string failure;
        if (!WritePageBuffer(page, log))
        {
            failure = "Failed to write page data at ";
        }
        else if (!CheckPageBufferChecksum(page, log))
        {
            failure = "Failed to verify CRC at page#";
        }
        else if (!ErasePage(i, log))
        {
            failure = "Failed to erase page# ";
        }
        else if (!ProgramPage(i, log))
        {
            failure = "Failed to program page# ";
        }
        // Only the first failing step of a page is reported, with its page index in hex, and no
        // later page is attempted.
        if (!failure.empty())
        {
            GmacDetail(log, failure + ToHex(i, 2));
            ok = false;
            break;
        }
        // One progress dot per fully programmed page, flushed at once so it shows while the next
        // page is written.
        Console().Err() << "." << std::flush;
    }
    // The boot loader's image check runs even after a page failure, so its verdict is always asked
    // for; a failed check also turns the result false.
    if (!CheckAppImageStatus(log))
    {
        GmacMessage("The BL is unable to validate the image.\n");
        ok = false;
    }
    return ok;
}

bool CGmacAccessorImpl::PromptContinue()
{
    // The question is asked through the log, so the answer is recorded with it; the result is true
    // only on the yes answer.
    return Console().AskThroughLog(ConsolePrompt::kYesToContinue, ConsolePrompt::kYesToContinue,
                                   LoggedAnswer::YesKey);
}

bool CGmacAccessorImpl::IdsRefused()
{
    // IDs are checked without logging, and any mismatch bit not covered by the override flags
    // refuses. E.g. mismatch 0x3 with overrides 0x2 leaves 0x1, so the update is refused; with
    // overrides 0x3 it is allowed.
    return (CheckImageIds(nullptr) & ~m_overrideFlags) != 0;
}

bool CGmacAccessorImpl::ConfirmUpdate(CLog* log)
{
    GmacImageHeader installed{};
    const int32_t read = ReadMcuImageHeader(installed, log);
    // When the application cannot hand out its flash, no versions can be compared. Only the plain
    // prompt and the ID rule apply here, and there is no typed confirmation.
    if (read == kGmacReadUnsupported)
    {
        // The installed version cannot be shown, but the image must still
        // be for this board.
        if (!PromptContinue())
        {
            return false;
        }
        return !IdsRefused();
    }
    if (read != kGmacReadDone)
    {
        GmacDetail(log, "Failed to read back image header.");
        return false;
    }
    // The current version comes from the header read off the MCU, and the replacement version from
    // the held image in m_header, which Flash filled through LoadImage.
    std::ostringstream versions;
    versions << "Update GMAC application image? \nCurrent      - APP Version:";
    PrintApplicationId(installed, versions);
    versions << "Replace with - APP Version:";
    PrintApplicationId(m_header, versions);
    LogMessage(versions, LogTier::Console, true);

    const uint32_t mismatch = CheckImageIds(log);
    if (mismatch != 0)
    {
        std::string text;
        if (mismatch & kGmacVendorIdMismatch)
        {
            text += "Detected a mismatch in Vendor ID.";
        }
        if (mismatch & kGmacDeviceIdMismatch)
        {
            text += "Detected a mismatch in Device ID.";
        }
        GmacMessage(text);
    }
    // The auto option skips only this plain prompt; the ID rules below still apply.
    if (!IsOptionSet("auto") && !PromptContinue())
    {
        return false;
    }
    if (mismatch != 0)
    {
        if (m_overrideFlags & kGmacDeviceIdMismatch)
        {
            GmacMessage("Device ID override detected.");
        }
        // Any mismatch not listed in the override flags refuses the update, even after a yes.
        if (mismatch & ~m_overrideFlags)
        {
            return false;
        }
        // An overridden mismatch needs a second, typed confirmation, and this one is asked even
        // under the auto option.
        if (!Console().AskThroughLog("\n" + std::string(ConsolePrompt::kAreYouSure) + "\n" +
                                         std::string(ConsolePrompt::kTypedYes),
                                     ConsolePrompt::kTypedYes, LoggedAnswer::TypedYes))
        {
            return false;
        }
    }
    return true;
}

void CGmacAccessorImpl::PrintApplicationId(const GmacImageHeader& header, std::ostream& out)
{
    // The line has the shape "version, ID:vendor:device:project:SKU". It reads offsets 18, 20, 22,
    // 8 and 12 of whichever header is given.
    out << HeaderText(header, 18, 2) << ", ID:" << ToHex(HeaderWord(header, 20), 4) << ":"
        << ToHex(HeaderWord(header, 22), 4) << ":" << HeaderText(header, 8, 4) << ":"
        << HeaderText(header, 12, 4) << "\n";
}

bool CGmacAccessorImpl::UpdateAllowed(CLog* log)
{
    // --noconfirm is the user's word to program whatever the image names: it
    // is how a microcontroller holding another board's image is recovered.
    if (IsOptionSet("noconfirm"))
    {
        return true;
    }
    // The confirmation reads the installed header, which only the application can hand out, so it
    // needs APP mode first.
    if (SwitchToAppMode(log))
    {
        return ConfirmUpdate(log);
    }
    // If APP mode cannot be reached, for example because the application is damaged, the update
    // goes ahead without questions. It is still bound by the override rule for ID mismatches.
    GmacDetail(log, "Failed to switch mode to APP, override the MCU firmware without the "
                    "user confirmation.");
    // No one confirmed this update, so the image must still be made for this
    // board.
    return !IdsRefused();
}

bool CGmacAccessorImpl::ProgramWithRetries(std::vector<uint8_t>& bytes, CLog* log)
{
    bool success = false;
    for (int attempt = 0; attempt < kFlashAttempts && !success; ++attempt)
    {
        // Each attempt reprograms the whole image from the start, including the switch into boot
        // loader mode.
        const bool programmed = ProgramImage(bytes, log);
        if (programmed)
        {
            GmacDetail(log, "Flashed application firmware to " + GetVersionString(log) + ".");
        }
        // The switch back to the application is tried even after a failed programming run, so each
        // attempt ends with an attempt to restart the application.
        const bool backInApp = SwitchToAppMode(log);
        if (programmed && backInApp)
        {
            GmacDetail(log, "\nSuccessfully flashed application image to after " +
                                FormatNumber(static_cast<uint32_t>(attempt), 2) + " try.");
            success = true;
        }
        else if (!backInApp)
        {
            GmacDetail(log, "Completed the MCU flash process but fail to switch back to APP mode, "
                            "and retry " +
                                FormatNumber(static_cast<uint32_t>(attempt), 2) + "/" +
                                FormatNumber(kFlashAttempts, 2) + "...");
        }
        else
        {
            GmacDetail(log, "Programming the MCU failed, and retry " +
                                FormatNumber(static_cast<uint32_t>(attempt), 2) + "/" +
                                FormatNumber(kFlashAttempts, 2) + "...");
        }
    }
    return success;
}

bool CGmacAccessorImpl::Flash(const std::string& fileName, CLog* log)
{
    // Raising the log to detail level makes the per-step detail lines of the update land in the
    // log.
    if (log)
    {
        log->SetLevel(LogTier::Detail);
    }
    std::vector<uint8_t> bytes;
    if (!ReadImageFile(fileName, bytes))
    {
        return false;
    }
    // LoadImage takes its own copy of the bytes, so the buffer stays available for programming. It
    // must succeed before UpdateAllowed, which compares the held image's IDs and shows its
    // version.
    if (!LoadImage(bytes))
    {
        GmacMessage("Invalid image input.");
        return false;
    }
    if (!UpdateAllowed(log))
    {
        GmacMessage("\nUpdate aborted.");
        return false;
    }
    const bool success = ProgramWithRetries(bytes, log);
    if (success)
    {
        GmacMessage("\nSuccessfully flashed application image to " + GetVersionString(log) +
                       ".");
    }
    else
    {
        GmacMessage("\nFailed to flash application image to GMAC MCU.");
    }
    return success;
}

int32_t CGmacAccessorImpl::ReadMcuImageHeader(GmacImageHeader& out, CLog* log)
{
    std::vector<uint8_t> bytes;
    // The header is the first 64 bytes of the application area. Read codes other than done, such
    // as unsupported, are passed through unchanged so that callers can tell them apart.
    const int32_t result = ReadImage(bytes, kGmacApplicationOffset, kGmacHeaderSize, log);
    if (result != kGmacReadDone)
    {
        return result;
    }
    // ReadImage appends to the vector, and it starts empty, so the header is its first 64 bytes.
    std::copy_n(bytes.begin(), kGmacHeaderSize, out.begin());
    if (ValidateHeader(out, log))
    {
        GmacDetail(log, "MCU firmware image is valid.");
        return kGmacReadDone;
    }
    GmacDetail(log, "Invalid MCU firmware image.");
    // A header that was read but fails validation is reported as a failed read.
    return kGmacReadFailed;
}

std::string CGmacAccessorImpl::GetVersionString(CLog* log)
{
    GmacImageHeader installed{};
    if (ReadMcuImageHeader(installed, log) != kGmacReadDone)
    {
        // An empty string comes back when the installed header cannot be read and validated, so
        // the messages built from it then show no version.
        return {};
    }
    return GetProject() + "." + GetSku() + "." + GetSkuBranch() + "." + GetAppVersion();
}

bool CGmacAccessorImpl::SaveMcuImageToFile(const std::string& fileName, CLog* log, bool direct)
{
    GmacImageHeader header{};
    const int32_t read = ReadMcuImageHeader(header, log);
    if (read == kGmacReadUnsupported)
    {
        GmacMessage("\n\n    Currently the application version does NOT support.\n");
        return false;
    }
    if (read != kGmacReadDone)
    {
        GmacMessage("Failed to read back image header.\n");
        return false;
    }
    std::vector<uint8_t> bytes;
    // The image is read as the header plus the image behind it; e.g. a header size of 0x40 and an
    // image size of 0x5000 give 0x5040 bytes from offset 4096.
    const uint32_t size = header[6] + HeaderDword(header, 28);
    if (ReadImage(bytes, kGmacApplicationOffset, size, log) != kGmacReadDone)
    {
        GmacDetail(log, "Failed to read back application image.");
        return false;
    }
    if (!WriteImageFile(fileName, bytes, static_cast<uint32_t>(bytes.size())))
    {
        GmacDetail(log, "Failed to save image to a file.");
        return false;
    }
    // The header display re-reads the file just written and loads it, so the held image becomes
    // the saved one.
    return PrintImageHeader(fileName, log, direct);
}

bool CGmacAccessorImpl::SaveApplicationImage(const std::string& fileName, CLog* log, bool direct)
{
    // The flash is handed out only by the application, so APP mode is needed before anything is
    // read.
    if (!SwitchToAppMode(log))
    {
        GmacMessage("\nFailed to switch mode from BL to APP before starting to save image.\n");
        return false;
    }
    bool ok = false;
    try
    {
        ok = SaveMcuImageToFile(fileName, log, direct);
    }
    catch (const io_error&)
    {
        // The file could not be written: the same message, the microcontroller
        // back in its application, then the file's own failure.
        GmacMessage("\nFailed to save application image.");
        // Only io_error is caught: the microcontroller is put back in APP mode and the same
        // exception is rethrown. Other exceptions pass through without this step.
        SwitchBackToApp(log);
        throw;
    }
    GmacMessage(ok ? "\nSuccessfully saved application image to " + ShownName(fileName) + "."
                      : "\nFailed to save application image.");
    // The switch back happens after both success and failure; its own failure is only logged and
    // does not change the result.
    SwitchBackToApp(log);
    return ok;
}

void CGmacAccessorImpl::SwitchBackToApp(CLog* log)
{
    // The failure is logged as detail only; callers get no result from this method.
    if (!SwitchToAppMode(log))
    {
        GmacDetail(log, "\nFailed to switch back to APP mode.");
    }
}

bool CGmacAccessorImpl::PrintImageHeader(const std::string& fileName, CLog* log, bool direct)
{
    std::vector<uint8_t> bytes;
    if (!ReadImageFile(fileName, bytes))
    {
        return false;
    }
    // LoadImage replaces the held image, and the getters and m_header used below then describe
    // this file.
    if (!LoadImage(bytes))
    {
        GmacDetail(log, "Failed to set-up image for GMAC. ");
        return false;
    }
    GmacMessage("\nGMAC MCU application information :\n\n" +
                   ApplicationBlock(" ", GetProject(), GetSku(), GetSkuBranch(), GetAppVersion(),
                                    GetImageVendorID(), GetImageDeviceID()));
    EmitHeaderBlock("\nGMAC MCU firmware header information :\n" + HeaderBlock(" ", m_header, true),
                    log, direct);
    return true;
}

bool CGmacAccessorImpl::DisplayMcuInfo(CLog* log, bool direct)
{
    // The boot loader version can only be read in boot loader mode. A failed version read is
    // reported, but the rest of the display still goes ahead.
    if (!SwitchToBootloaderMode(log))
    {
        GmacDetail(log, "Failed to switch mode from APP to BL before dumping bootloader version.");
        return false;
    }
    uint16_t version = 0;
    if (GmacGetBootloaderVersion(version, log))
    {
        GmacMessage("\n\nGMAC MCU bootloader information :\n  Bootloader Version    : " +
                       ToHex(version, 4) + "\n");
    }
    else
    {
        GmacMessage("\n\n    Failed to dump Bootloader version.\n");
    }
    // Reading the header needs the application, so a failed switch here ends the display with
    // advice to reprogram.
    if (!SwitchToAppMode(log))
    {
        GmacMessage("\n\n  Unable to switch mode to APP mode, the application firmware may be "
                       "corrupted.\n  The application firmware can be re-programmed with "
                       "--noconfirm option.\n");
        return false;
    }
    GmacImageHeader header{};
    const int32_t read = ReadMcuImageHeader(header, log);
    if (read == kGmacReadUnsupported)
    {
        GmacMessage("\n\n    Currently application version does NOT support.");
        return false;
    }
    if (read != kGmacReadDone)
    {
        GmacDetail(log, "Failed to print GMAC MCU firmware header.");
        return false;
    }
    // Here every field comes straight from the header just read off the MCU, not from the held
    // image.
    GmacMessage("GMAC MCU application information :\n\n" +
                   ApplicationBlock("  ", HeaderText(header, 8, 4), HeaderText(header, 12, 4),
                                    HeaderText(header, 16, 2), HeaderText(header, 18, 2),
                                    HeaderWord(header, 20), HeaderWord(header, 22)));
    EmitHeaderBlock("\nGMAC MCU firmware header information :\n" + HeaderBlock("  ", header, false),
                    log, direct);
    // The result is whether this final switch to APP mode succeeds, since everything shown before
    // it already succeeded.
    const bool back = SwitchToAppMode(log);
    if (!back)
    {
        GmacDetail(log, "\nFailed to switch back to APP mode.");
    }
    return back;
}

bool CGmacAccessorImpl::PrintAll(const std::string& fileName, CLog* log, bool direct)
{
    // An empty file name shows the microcontroller's versions; any other name shows the file's.
    return fileName.empty() ? DisplayMcuInfo(log, direct) : PrintImageHeader(fileName, log, direct);
}

bool CGmacAccessorImpl::DisplayVersion(const std::string& fileName, CLog* log, bool direct)
{
    const bool shown = PrintAll(fileName, log, direct);
    // A closing line reports the outcome in both cases, and the same result is returned.
    GmacMessage(shown ? "\nVersion display completed successfully."
                         : "\nVersion display completed with failure.");
    return shown;
}

CConsole& CGmacAccessorImpl::Console() const
{
    // Every prompt and progress dot goes through here, so a workflow run before SetConsole throws
    // logic_error.
    if (!m_console)
    {
        throw std::logic_error("The GMAC accessor has no console.");
    }
    return *m_console;
}

CRefPtr<IGmacAccessor> CreateGmacAccessor(II2CMaster* master, CRefPtr<IReferenceCount> owner,
                                          uint16_t vendorId, uint16_t deviceId, uint8_t port,
                                          uint8_t slaveAddress)
{
    // The owner is moved into the accessor, which keeps it and therefore the master alive for the
    // accessor's life; the result is reference counted.
    return CRefPtr<IGmacAccessor>(
        new CGmacAccessorImpl(master, std::move(owner), vendorId, deviceId, port, slaveAddress));
}
