// The Varnex commands that change the adapter's store and write it back:
// clearing one object, the retired pages, erasing both stores, and a new
// store from a file in either form.

#include "app/engineering/VarnexSession.h"

#include "core/CrossPlatform.h"
#include "core/Exceptions.h"
#include "core/TextHelpers.h"
#include "image/VarnexMadeForFirmware.h"
#include "varnex/VarnexMadeForAdapter.h"
#include "varnex/VarnexMerge.h"

#include <algorithm>
#include <filesystem>
#include <iostream>

namespace
{
// Only these three objects may be cleared. Any other tag that is found in the store is refused
// with "Clear not allowed".
bool IsClearableTag(const VarnexTag& tag)
{
    return tag == VarnexTag("BBX") || tag == VarnexTag("PBL") || tag == VarnexTag("ECC");
}

// The object the command clears: clbbx before clecc before the value.
std::string ClearedObjectName(EngineeringCommand& command)
{
    ICommandLine& line = *command.values.commandLine;
    if (line.IsSet("clbbx"))
    {
        return "BBX";
    }
    if (line.IsSet("clecc"))
    {
        return "ECC";
    }
    // This is empty when --clearvarnex has no value, and the caller then ends the command with
    // kVarnexRefused before anything is asked.
    return OptionValue(command, "clearvarnex");
}

// The new store's identity against the adapter's (or, when a firmware file
// stands for the adapter, against that file's firmware).
bool MatchesTarget(EngineeringCommand& command, VarnexSession& session, const CVarnexImage& store)
{
    ICommandLine& line = *command.values.commandLine;
    // The check is made against the firmware read from the file only when both --romin and
    // --romout are set. With --romin alone the live adapter is still the target.
    if (line.IsSet("romin") && line.IsSet("romout"))
    {
        return CheckImgAgainstRomImage(&store, session.image.get(), *command.values.console,
                                       command.values.log);
    }
    return CheckImgAgainstAdapter(&store, *command.adapter, *command.values.console,
                                  command.values.log);
}

int ReportMismatch(EngineeringCommand& command, VarnexSession& session)
{
    *command.values.log << LogLevel(LogTier::Detail) << "Error: Varnex image version mismatched."
                        << LogEndl;
    // The detail line goes only to the log. The text goes into the message that Finish hands to
    // the console and the log.
    session.message << "Varnex image update failed.";
    return kVarnexMismatch;
}

void Finish(EngineeringCommand& command, VarnexSession& session, int status)
{
    // Closing before the result is set keeps the message and the end signal ahead of the status.
    // Each command path that gets past its store checks ends through here.
    CloseVarnexSession(command, session);
    command.values.result = status;
}
} // namespace

void ClearVarnexObject(EngineeringCommand& command)
{
    VarnexSession session(*command.values.console);
    if (!BeginStoreCommand(command, session,
                           {.actionText = "Action: Clear the specific object ",
                            .readingText = "Reading VBIOS image for clearing the specific object.",
                            .word = "clearvarnex",
                            .newLine = true}))
    {
        return;
    }
    CLog* log = command.values.log;
    const std::string name = ClearedObjectName(command);
    // An empty name ends the command without CloseVarnexSession, so no message is printed and no
    // end signal is sent.
    if (name.empty())
    {
        command.values.result = kVarnexRefused;
        return;
    }
    const std::string shown = ShownName(name);
    // This confirmation is asked even with --auto, unlike the one in clpbl. It also comes before
    // the store's validity or the object itself is checked.
    ConfirmOrAbort(log, *command.values.console,
                   "\nClean out the " + shown + " data in primary Varnex image?\n");
    const VarnexTag tag(name);
    CVarnexImageObject* object = session.store->FindObject(tag);
    int result = kVarnexRefused;
    if (!session.store->IsValid())
    {
        session.message << "\nRead failed: Varnex is invalid.";
    }
    else if (!object)
    {
        session.message << "\nObject not found in Varnex!";
    }
    else if (!IsClearableTag(tag))
    {
        session.message << "\nClear not allowed on " << shown << " object";
    }
    else
    {
        LogCommandLine(log, "Clearing " + shown + "obj data in primary Varnex image.");
        ClearStoreObject(*object);
        // Only the primary store is passed. hasBackup stays false, so the firmware's backup block
        // is kept as it was.
        result = WriteBack(command, session, kStoreUpdatedTexts,
                           FileSystemForm(*session.store, *command.values.console, log));
    }
    Finish(command, session, result);
}

void ClearRetiredPages(EngineeringCommand& command)
{
    VarnexSession session(*command.values.console);
    if (!BeginStoreCommand(
            command, session,
            {.actionText = "Action: Clear all retired-pages (blacklisted-pages) of PBL object.",
             .readingText = "Reading VBIOS image for clearing the PBL object.",
             .word = "clpbl"}))
    {
        return;
    }
    CLog* log = command.values.log;
    // With --auto the question is skipped, and the PBL object is cleared without asking.
    if (!command.values.autoConfirm)
    {
        ConfirmOrAbort(log, *command.values.console,
                       "\n\nClear all retired-pages of PBL object in the primary Varnex image?\n");
    }
    CVarnexImageObject* pbl = session.store->FindObject(VarnexTag("PBL"));
    int result = kVarnexRefused;
    if (!session.store->IsValid())
    {
        session.message << "\nRead failed: Varnex is invalid.";
    }
    else if (!pbl)
    {
        session.message << "\nPBL Object not found in Varnex!";
    }
    else
    {
        LogCommandLine(log, "Clearing retired-pages of PBL object in the primary Varnex image.");
        // The object's own Clear is used here rather than ClearStoreObject, because the tag is
        // always PBL and needs none of ECC's zeroing.
        pbl->Clear();
        result =
            WriteBack(command, session,
                      {"Clear all retired-pages of PBL object and updated Varnex successfully.",
                       "Failed to write Varnex image.", kVarnexRefused},
                      FileSystemForm(*session.store, *command.values.console, log));
    }
    Finish(command, session, result);
}

void EraseVarnex(EngineeringCommand& command)
{
    VarnexSession session(*command.values.console);
    if (!BeginStoreCommand(command, session,
                           {.actionText = "Action: Erase Varnex ",
                            .readingText = "Reading VBIOS image for erasing Varnex.",
                            .word = "erasevarnex",
                            .newLine = true,
                            .question = "Erase Varnex image?"}))
    {
        return;
    }
    CLog* log = command.values.log;
    // The store is emptied before both forms are serialized, so the primary (file-system form) and
    // the backup (raw form) come from the same empty store.
    session.store->ReleaseObjects();
    std::vector<uint8_t> primary = FileSystemForm(*session.store, *command.values.console, log);
    std::vector<uint8_t> backup = session.store->SerializeRaw();
    // The flasher is called directly rather than through WriteBack. An empty primary is therefore
    // still handed on, a failure gives kVarnexFileFailed, and hasBackup is true, so both blocks
    // are rewritten.
    const bool written = command.values.flasher->BuildAndFlashSuperImage(
        command.adapter, session.eeprom, session.image, primary, backup, true, log, nullptr);
    int result = kVarnexDone;
    if (written)
    {
        session.message << "Varnex image erased successfully.";
    }
    else
    {
        *log << LogLevel(LogTier::Detail) << "Error: Write failed." << LogEndl;
        session.message << "Varnex image erase failed.";
        result = kVarnexFileFailed;
    }
    Finish(command, session, result);
}

void FlashVarnexFileSystem(EngineeringCommand& command)
{
    CLog* log = command.values.log;
    // The adapter's firmware is read first, as by every store command; the
    // file's name is refused after it.
    VarnexSession session(*command.values.console);
    if (!OpenVarnexSession(command, session, "Action: Flash Varnex FS ",
                           "Reading VBIOS image for flashing  Varnex FS"))
    {
        return;
    }
    const std::string name = OptionValue(command, "flashfs");
    if (name.empty())
    {
        // RefuseCommand throws. The session is not closed and no end signal is sent, though the
        // adapter was already read.
        RefuseCommand(log, "No input file system image specified.");
    }
    if (!HasFileExtension(name, ".fs"))
    {
        RefuseCommand(log, "Input file system image must have a *.fs extension");
    }
    UserFileContents file;
    // This reference binds to the member of file. The move assignment inside ReadFileBytes fills
    // that same member, so the reference stays valid afterward.
    const std::vector<uint8_t>& bytes = file.bytes;
    int result = kVarnexRefused;
    // A file larger than kMaxFileSystemFileBytes still returns true with status kTooLarge. Its
    // Read() is then false, so it gets the "Incorrect file system image" text and not the read
    // error.
    if (!session.files.ReadFileBytes(name, file, kMaxFileSystemFileBytes))
    {
        session.message << "Error reading input file system image file '" << ShownName(name)
                        << "'.";
        result = kVarnexFileFailed;
    }
    else if (!file.Read() || !IsVarnexBlockFile(bytes))
    {
        // Any other bytes would become the adapter's store as they are.
        session.message << "Incorrect file system image file '" << ShownName(name) << "'.";
    }
    else if (!MatchesTarget(command, session, CVarnexImage(bytes)))
    {
        result = ReportMismatch(command, session);
    }
    else
    {
        result = WriteBack(command, session,
                           {"Varnex file system image flashed successfully.",
                            "Failed to flash the file system image to the Varnex.", 2},
                           bytes);
    }
    Finish(command, session, result);
}

void FlashVarnexFile(EngineeringCommand& command)
{
    CLog* log = command.values.log;
    VarnexSession session(*command.values.console);
    if (!OpenVarnexSession(command, session, "Action: Flash Varnex image ",
                           "Reading VBIOS image for flashing Varnex image."))
    {
        return;
    }
    ICommandLine& line = *command.values.commandLine;
    // Here --invalid only adds a log line, and a badly formed file is refused with or without it.
    // MergeVarnexImages receives the whole command line.
    const bool invalidOkay = line.IsSet("invalid");
    const std::string name = OptionValue(command, "flashvarnex");
    if (name.empty())
    {
        RefuseCommand(log, "Not all Parameters for Flash command specified.");
    }
    if (!HasFileExtension(name, ".vnx"))
    {
        RefuseCommand(log, "Configuration Setting filename must have a *.vnx extension");
    }
    *log << LogLevel(LogTier::Detail) << "Using Configuration file \"" << ShownName(name) << "\""
         << LogEndl;
    LogCommandLine(log, "Command: flashvarnex");
    if (invalidOkay)
    {
        *log << LogLevel(LogTier::Detail) << "Option: invalid okay\n" << LogEndl;
    }
    // The question comes before the file is read, so the user confirms before the file's format or
    // its match with the target is known.
    if (!command.values.autoConfirm)
    {
        ConfirmOrAbort(log, *command.values.console,
                       "\nUpdate Varnex image with settings from \"" + ShownName(name) + "\"?\n");
    }
    UserFileContents file;
    const std::vector<uint8_t>& bytes = file.bytes;
    int result = kVarnexRefused;
    // The limit is kMaxRawStoreFileBytes. An oversized file falls to the next branch, where
    // IncorrectFormatText shows its real size and its first three bytes.
    if (!session.files.ReadFileBytes(name, file, kMaxRawStoreFileBytes))
    {
        session.message << "Incorrect Configuration Setting file '" << ShownName(name) << "'.";
        result = kVarnexFileFailed;
    }
    else if (!file.Read() || !IsRawStoreFile(bytes))
    {
        // Refused with or without "invalid": a file set aside unwritten
        // would end as a success that wrote nothing.
        session.message << IncorrectFormatText(name, file);
    }
    else
    {
        *log << LogLevel(LogTier::Detail) << "Valid ROM file '" << ShownName(name) << "'."
             << LogEndl;
        CVarnexImage store(bytes);
        CRefPtr<CVarnexImage> merged;
        if (!MatchesTarget(command, session, store))
        {
            result = ReportMismatch(command, session);
        }
        else if (!(merged = MergeVarnexImages(&store, session.store.get(), &line,
                                              *command.values.console, log)))
        {
            *log << LogLevel(LogTier::Detail) << "Error: Varnex image merging failed." << LogEndl;
            session.message << "Varnex image update failed.";
        }
        else
        {
            // The merged store's directory is updated before it is serialized in file-system form
            // for the primary block.
            merged->UpdateDirectory();
            result = WriteBack(command, session, kStoreUpdatedTexts,
                               FileSystemForm(*merged, *command.values.console, log));
        }
    }
    Finish(command, session, result);
}

void BackupVarnexStore(EngineeringCommand& command)
{
    // The claim is kept in a local only so that a writing command holds the adapter until this
    // function returns. It is null when the command does not write the adapter.
    const CRefPtr<IAdapterSession> claim =
        ClaimAdapterForWriting(command, command.app.HasEngineeringFeatures());
    command.values.result = command.app.BackupVarnex(command.adapter, command.values.adapters,
                                                     false, command.values.log);
}
