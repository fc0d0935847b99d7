// Backup files: the adapter's firmware followed by a trailer copied from the
// start of the program's own package slot, so that a restore accepts only
// files written by a program carrying the very same package. A backup file is
// created anew, never over a file nor through a link, and a failed write
// leaves no part of it behind. A restore writes a file back only onto the
// board it was saved from.

#include "app/PackagedRunState.h"

#include "core/Exceptions.h"
#include "core/NewFile.h"
#include "core/TextHelpers.h"
#include "core/UserFile.h"
#include "flasher/BoardData.h"
#include "flasher/IFlasher.h"
#include "flasher/ImageCompatibility.h"
#include "flasher/RecordMatch.h"
#include "image/ImageIntegrity.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <utility>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace
{
// A restore file holds at most a whole image buffer and its trailer.
static_assert(MaxUserFileBytes(UserFileFormat::kRestoreImage) ==
              uint64_t{kImageBufferSize} + kBackupTrailerSize);
// What a restore must agree on with the adapter; the version may go back.
constexpr uint32_t kRestoreIdentityBits = kMismatchDeviceId | kMismatchSubsystemId |
                                          kMismatchBoardId | kMismatchVendorId |
                                          kMismatchGpuDeviceId;

// A PCI ROM whose chain covers exactly the bytes loaded (a backup holds the
// firmware's chain and nothing after it) and that is whole by the rule the
// flash checks a firmware file with.
bool IsWholePciRom(CRefPtr<IROMImage> image)
{
    if (!image->IsPCIROM() || !image->IsValid() || image->GetROMSize() == 0)
    {
        return false;
    }
    if (uint64_t{image->GetWindowOffset()} + image->GetROMSize() != image->GetLoadedSize())
    {
        return false;
    }
    return CheckImageIntegrity(*image).damage == ImageDamage::None;
}

// The hidden file a backup is written to before it gets its name
// (".image000.bkr.Ab12Cd", as WriteNewFile names it): one that is still
// there was left by a backup that did not finish.
bool IsUnfinishedBackupName(const std::string& name)
{
    const std::string prefix = ".image";
    const std::string middle = ".bkr.";
    constexpr size_t kSuffixLength = 6;
    if (name.size() < prefix.size() + 3 + middle.size() + kSuffixLength ||
        name.compare(0, prefix.size(), prefix) != 0)
    {
        return false;
    }
    const size_t digitsEnd = name.find_first_not_of("0123456789", prefix.size());
    if (digitsEnd == std::string::npos || digitsEnd - prefix.size() < 3 ||
        name.compare(digitsEnd, middle.size(), middle) != 0)
    {
        return false;
    }
    const std::string suffix = name.substr(digitsEnd + middle.size());
    return suffix.size() == kSuffixLength &&
           std::all_of(suffix.begin(), suffix.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}
} // namespace

void CKRUserFlashApp::RemoveUnfinishedBackups(RunState& state)
{
    const char* const option = commandLine->IsSet("backup") ? "backup" : "restore";
    if (!commandLine->IsSet(option))
    {
        return;
    }
    const std::string given = commandLine->GetValue(option, 0, 0);
    const std::string folder = given.empty() ? std::string(".") : given;
    std::error_code error;
    std::vector<std::string> left;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error))
    {
        const std::string name = entry->path().filename().string();
        if (IsUnfinishedBackupName(name))
        {
            left.push_back(folder + "/" + name);
        }
    }
    for (const std::string& path : left)
    {
        // Only a regular file of the user's own, never a link nor what it
        // names; a backup another run is still writing holds its lock: both
        // are left.
        const int removal = RemoveStaleTemporary(path);
        if (removal == EWOULDBLOCK || removal == EPERM)
        {
            continue;
        }
        LogLine(state.log, LogTier::Detail,
                removal == 0 ? "Removed " + ShownName(path) +
                                   ", the partial file of a backup that did not finish."
                             : "Cannot remove " + ShownName(path) +
                                   ", the partial file of a backup that did not finish (" +
                                   std::strerror(removal) + ").");
    }
}

// The adapter's whole firmware, or the content its update record saved when
// its last update did not finish; nothing when the part cannot be read.
CRefPtr<IROMImage> CKRUserFlashApp::AdapterFirmware(RunState& state,
                                                    CRefPtr<IDisplayAdapter> adapter,
                                                    CRefPtr<IEEPROM> eeprom)
{
    // The session reads the content a stopped update's record saved in place
    // of a half-written part.
    try
    {
        return state.flasher->ReadAdapterImage(state.ui, adapter, state.eeproms, eeprom, state.log,
                                               false);
    }
    catch (const std::runtime_error&)
    {
        return nullptr;
    }
}

std::string CKRUserFlashApp::BackupFileName(const std::string& option, int number)
{
    const std::string given = commandLine->GetValue(option, 0, 0);
    const std::string folder = given.empty() ? std::string(".") : given;
    char digits[16];
    std::snprintf(digits, sizeof digits, "%03d", number);
    return folder + "/image" + digits + ".bkr";
}

std::string CKRUserFlashApp::NextFileName(RunState& state, const std::string& option)
{
    return BackupFileName(option, state.fileCounter);
}

void CKRUserFlashApp::WriteBackupFile(const std::string& fileName,
                                      std::span<const uint8_t> firmware)
{
    const std::span<const uint8_t> trailer(GetPackageStore().slot, kBackupTrailerSize);
    const NewFileOutcome written = WriteNewFile(fileName, {firmware, trailer});
    if (!written.created)
    {
        if (written.error == EEXIST)
        {
            throw io_error("Backup file already exists: " + ShownName(fileName));
        }
        throw io_error("Cannot create file: " + ShownName(fileName) + " (" +
                       std::strerror(written.error) + ")");
    }
    if (written.error != 0)
    {
        // The file was written under a temporary name, so the backup's own
        // name is free for the next backup; the partial file is removed, or
        // named for the user to remove when it could not be.
        const std::string left =
            written.leftover.empty()
                ? "the partial file was removed."
                : "the partial file " + ShownName(written.leftover) +
                      " could not be removed (" + std::strerror(written.leftoverError) + ").";
        throw io_error("Error writing backup file " + ShownName(fileName) + ": " +
                       std::strerror(written.error) + "; " + left);
    }
}

CRefPtr<IROMImage> CKRUserFlashApp::CheckRestoreImage(const std::string& fileName)
{
    // Read with the backup's own bound: a whole image buffer and its trailer
    // pass the image buffer's size together, and the program wrote them.
    const UserFileContents file = ReadUserFile(fileName, UserFileFormat::kRestoreImage);
    if (file.status == UserFileStatus::kTooLarge)
    {
        throw std::runtime_error("Invalid firmare restore image file: the file is too large.");
    }
    RequireImageFileRead(file, fileName);
    const std::vector<uint8_t>& bytes = file.bytes;
    const uint8_t* slot = GetPackageStore().slot;
    if (bytes.size() < kBackupTrailerSize ||
        !std::equal(slot, slot + kBackupTrailerSize, bytes.end() - kBackupTrailerSize))
    {
        throw std::runtime_error("Invalid firmare restore image file: backup image not saved with "
                                 "this utility.");
    }
    // The image is what precedes the trailer.
    return IROMImage::CreateFromBuffer(bytes.data(),
                                       static_cast<uint32_t>(bytes.size() - kBackupTrailerSize));
}

void CKRUserFlashApp::BackupAdapter(RunState& state, CRefPtr<IDisplayAdapter> adapter,
                                    CRefPtr<IROMImage> head)
{
    state.console->Out() << "Backing up firmware image on display adapter found\n"
                         << "that is suitable for packaged upgrade." << std::endl;
    ShowAdapterAndVersion(state, adapter, head);
    const std::string fileName = NextFileName(state, "backup");
    // A backup never replaces a file, nor writes through a link: it may be
    // the only copy of a board's firmware. Refused early here, and again by
    // the file's exclusive creation.
    std::error_code error;
    if (std::filesystem::symlink_status(fileName, error).type() !=
        std::filesystem::file_type::not_found)
    {
        throw io_error("Backup file already exists: " + ShownName(fileName));
    }
    const std::vector<uint8_t> firmware =
        state.flasher->ReadROMImageToSave(state.ui, state.bus, adapter, state.adapters,
                                          state.boards, state.eeproms, true, false, false, state.log);
    // Said once the record served the read: a record that does not explain
    // the chip refuses the save instead.
    if (!state.backupOfRecordNote.empty())
    {
        state.console->Report(state.backupOfRecordNote, ConsoleStream::Out, WhenQuiet::Dropped);
    }
    try
    {
        WriteBackupFile(fileName, firmware);
    }
    catch (...)
    {
        // As the engine's own save says it: on standard error and in the log,
        // ahead of the failure's own message; the log then goes back to the
        // detail level, so that what the run logs next stays off the console.
        LogLine(state.log, LogTier::Console, "\nWrite of EEPROM image to file failed.");
        if (state.log)
        {
            state.log->SetLevel(LogTier::Detail);
        }
        throw;
    }
    state.ui->ShowMessage(MessageKind::Line, "Saving of image completed.");
    LogLine(state.log, LogTier::Detail, "Saving of image completed.");
    ++state.fileCounter;
}

void CKRUserFlashApp::SaveEveryKeptRecord(RunState& state)
{
    if (!state.records)
    {
        return;
    }
    // Every kept record, of any kind of adapter and whatever cards are in the
    // machine: a board's data never live in the state folder alone.
    state.records->VisitEveryKeptRecord(
        [&](const KeptRecordReading& kept)
        {
            // A record whose marks say it holds nothing to finish holds no
            // board's data that the board does not hold itself: it is named,
            // and the next writing run removes it.
            if (kept.kept && VouchesNothingToFinish(kept.kept->record.progress))
            {
                state.console->Report("NOTE: The update record " + kept.name +
                                          " is kept for its board, but it holds nothing to "
                                          "finish: nothing is saved for it, and the next update "
                                          "removes it.\n",
                                      ConsoleStream::Out, WhenQuiet::Dropped);
                return;
            }
            if (kept.kept)
            {
                SaveKeptRecord(state, *kept.kept);
                return;
            }
            state.console->Report(
                "NOTE: The update record " + kept.name +
                    " is kept for its board, but it cannot be read (" + kept.refusal +
                    "): nothing is saved for it." +
                    (kept.makesItUsable.empty() ? std::string() : " " + kept.makesItUsable + ".") +
                    "\n",
                ConsoleStream::Out, WhenQuiet::Dropped);
        });
}

namespace
{
// The ID a kept record is known by, in hexadecimal: its own, or for a record
// of an earlier format, which has none, the one its kept name carries.
std::string KeptRecordIdText(const SlotRecord& kept)
{
    if (kept.record.id)
    {
        return RandomIdText(*kept.record.id);
    }
    const std::string stem = std::filesystem::path(kept.keptFile).stem().string();
    return stem.starts_with("kept-") ? stem.substr(5) : stem;
}

// The backup file of a kept record: "board-serial-<serial>-<ID>.bkr" where
// the board has a serial number (letters, digits, '-' and '_' kept, any other
// byte '_'), else "board-<ID>.bkr"; `number` from 2 on tells a file apart
// from another of the same name ("...-2.bkr").
std::string KeptBoardFileName(const SlotRecord& kept, int number)
{
    std::string name = "board-";
    const std::optional<std::string> serial = BoardSerialOf(kept.record.BoardContent(), false);
    if (serial && !serial->empty())
    {
        name += "serial-";
        for (const char c : *serial)
        {
            name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
        }
        name += "-";
    }
    name += KeptRecordIdText(kept);
    if (number > 1)
    {
        name += "-" + std::to_string(number);
    }
    return name + ".bkr";
}

// How many names a kept record's backup tries before it gives up.
constexpr int kMostKeptBackupNames = 100;

// Whether `path` is a regular file (not a link) that holds `bytes` and no
// more.
bool HoldsTheSameBytes(const std::string& path, std::span<const uint8_t> bytes)
{
    std::error_code error;
    if (std::filesystem::symlink_status(path, error).type() !=
        std::filesystem::file_type::regular)
    {
        return false;
    }
    const UserFileContents file = ReadUserFile(path, bytes.size());
    return file.Read() && std::equal(file.bytes.begin(), file.bytes.end(), bytes.begin(),
                                     bytes.end());
}
} // namespace

void CKRUserFlashApp::SaveKeptRecord(RunState& state, const SlotRecord& kept)
{
    const std::string given = commandLine->GetValue("backup", 0, 0);
    const std::string folder = (given.empty() ? std::string(".") : given) + "/";
    const std::optional<std::string> serial = BoardSerialOf(kept.record.BoardContent(), false);
    const std::string board = serial ? "the board of serial number " + *serial
                                     : "the board whose update did not finish in the slot at " +
                                           kept.address;
    const std::vector<uint8_t>& firmware = kept.record.BoardContent();
    std::vector<uint8_t> file(firmware.begin(), firmware.end());
    file.insert(file.end(), GetPackageStore().slot, GetPackageStore().slot + kBackupTrailerSize);
    const std::string first = folder + KeptBoardFileName(kept, 1);
    // The record's own file name holds its ID: a file of that name is this
    // record's backup only when it holds the very same bytes. Anything else
    // there is left as it is, and the backup takes the next free name.
    for (int number = 1; number <= kMostKeptBackupNames; ++number)
    {
        const std::string fileName = number == 1 ? first : folder + KeptBoardFileName(kept, number);
        std::error_code error;
        if (std::filesystem::symlink_status(fileName, error).type() ==
            std::filesystem::file_type::not_found)
        {
            WriteBackupFile(fileName, firmware);
            const std::string taken =
                number == 1 ? ""
                            : ShownName(first) + " holds something else and is left as it is; ";
            state.console->Report("NOTE: The update record " + kept.name + " is kept for " +
                                      board + ": " + taken + "its firmware is saved in " +
                                      ShownName(fileName) + ", which a restore (-r) passes over.\n",
                                  ConsoleStream::Out, WhenQuiet::Dropped);
            return;
        }
        if (HoldsTheSameBytes(fileName, file))
        {
            state.console->Report("NOTE: The update record " + kept.name + " is kept for " +
                                      board + "; " + ShownName(fileName) +
                                      " is there already, and is left as it is.\n",
                                  ConsoleStream::Out, WhenQuiet::Dropped);
            return;
        }
    }
    throw io_error("Cannot save the firmware of the update record " + kept.name + ": " +
                   ShownName(first) + " and the next " + std::to_string(kMostKeptBackupNames - 1) +
                   " names after it hold something else.");
}

void CKRUserFlashApp::RestoreAdapter(RunState& state, CRefPtr<IDisplayAdapter> adapter,
                                     CRefPtr<IEEPROM> eeprom, CRefPtr<IROMImage> head)
{
    const std::string fileName = NextFileName(state, "restore");
    CRefPtr<IROMImage> image = CheckRestoreImage(fileName);
    // Everything about the file is checked before the adapter is touched.
    if (!IsWholePciRom(image))
    {
        throw std::runtime_error("Invalid firmare restore image file: not a valid firmware image.");
    }
    CompatibilityRequest request;
    if (CheckImageCompatibility(adapter, image, head, nullptr, request, state.log) &
        kRestoreIdentityBits)
    {
        throw std::runtime_error("Invalid firmare restore image file: image does not fit this "
                                 "display adapter.");
    }
    // Files pair with adapters by their order on the bus: after boards were
    // moved between slots, a file may hold another board of the same model.
    if (CRefPtr<IROMImage> own = AdapterFirmware(state, adapter, eeprom))
    {
        if (const std::string differs = BoardDataDifference(*own, *image, eeprom->IsSecure()); !differs.empty())
        {
            std::ostringstream location;
            adapter->GetDevice()->PrintLocation(location, false);
            throw std::runtime_error(
                "Restore refused: " + ShownName(fileName) + " holds another board's data (" +
                differs + "); the display adapter at " + location.str() + " was not written.");
        }
    }
    state.console->Print("Found display adapter for firmware restore.\n");
    ShowAdapterAndVersion(state, adapter, head);
    const bool confirmed = ConfirmOrAbort(state, "restore", "Restore aborted");
    ++state.fileCounter;
    if (!confirmed)
    {
        return;
    }
    PrepareWrite(state, adapter);
    ProgramImage(state, adapter, eeprom, image);
}
