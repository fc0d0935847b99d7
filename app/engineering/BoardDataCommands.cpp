// The board-data commands: the BBO, OEM and OBD objects of the adapter's
// primary store read into files.

#include "app/engineering/VarnexSession.h"

#include "core/CsvSettings.h"
#include "core/Exceptions.h"
#include "core/TextHelpers.h"
#include "varnex/ObdFields.h"
#include "varnex/VarnexTypedObjects.h"

#include <algorithm>
#include <cctype>

namespace
{
// The object of the tag, or a message and null when the store is invalid or
// lacks it.
CVarnexImageObject* FindStoreObject(VarnexSession& session, const std::string& tag,
                                    const std::string& invalidText, const std::string& missingText)
{
    // Validity is checked before the lookup, so an invalid store reports invalidText on a new line
    // and never reaches FindObject; every caller then sees null and keeps its refused result.
    if (!session.store->IsValid())
    {
        session.message << '\n' << invalidText;
        return nullptr;
    }
    CVarnexImageObject* object = session.store->FindObject(VarnexTag(tag));
    if (!object)
    {
        // The missing-object text goes onto the session message without a leading newline, unlike
        // the invalid case, and is shown when the caller closes the session.
        session.message << missingText;
    }
    return object;
}
} // namespace

void ReadBboObject(EngineeringCommand& command)
{
    VarnexSession session(*command.values.console);
    // When the session cannot be opened, the command ends here and this function leaves
    // command.values.result untouched.
    if (!OpenVarnexSession(command, session, "Action: Read Varnex BBO information ",
                           "Reading VBIOS image for reading BBO information."))
    {
        return;
    }
    // Firmware without a Varnex store ends the read before any file name is chosen; the BBO read
    // passes kVarnexRefused and true here, while the OEM and OBD reads pass kVarnexNoImage and
    // false.
    if (!session.store)
    {
        command.values.result = ReportNoVarnexImage(*command.values.console, kVarnexRefused, true);
        return;
    }
    std::string file = OptionValue(command, "rdbbo");
    if (file.empty())
    {
        // Only rdbbo falls back to a default name; the OEM read has none and the OBD read passes
        // its path on as given.
        file = "bbo.txt";
        command.values.console->Print(
            "Output file not specified, creating \"bbo.txt\" in current directory.\n");
    }
    LogCommandLine(command.values.log, "Command: read bbo");
    // The result stays kVarnexRefused when the store is invalid or lacks the object; only a
    // written file gives kVarnexDone, and a failed write gives kVarnexFileFailed.
    int result = kVarnexRefused;
    // The cast also gives null when the object under the BBO tag is not a CVarnexImageBboObject,
    // and in that case no message is added.
    const auto* bbo = dynamic_cast<CVarnexImageBboObject*>(
        FindStoreObject(session, "BBO", "Update failed: Varnex is invalid.",
                        "Update failed: Varnex does not have BBO Object."));
    if (bbo)
    {
        LogCommandLine(command.values.log, "Reading BBO data from primary Varnex image.");
        // The three fields start at zero and are filled by reference in GetValue.
        uint32_t id = 0;
        uint32_t revision = 0;
        uint32_t value = 0;
        bbo->GetValue(id, revision, value);
        if (session.files.WriteBboFile(file, id, revision, value))
        {
            session.message << "BBO data saved successfully!";
            result = kVarnexDone;
        }
        else
        {
            session.message << "Unable to save BBO Data to file!";
            result = kVarnexFileFailed;
        }
    }
    // Closing runs on every path past the store check, success or failure, so the collected
    // message is shown; the result is stored only after closing.
    CloseVarnexSession(command, session);
    command.values.result = result;
}

void ReadOemObject(EngineeringCommand& command)
{
    VarnexSession session(*command.values.console);
    if (!OpenVarnexSession(command, session, "Action: Read Varnex OEM information ",
                           "Reading VBIOS image for displaying OEM information."))
    {
        return;
    }
    if (!session.store)
    {
        command.values.result = ReportNoVarnexImage(*command.values.console, kVarnexNoImage, false);
        return;
    }
    const std::string file = OptionValue(command, "rdoem");
    if (file.empty())
    {
        RefuseCommand(command.values.log, "Not all parameters for rdoem command specified.");
    }
    LogCommandLine(command.values.log, "Command: read oem");
    int result = kVarnexRefused;
    const CVarnexImageObject* oem = FindStoreObject(
        session, "OEM", "Read failed: Varnex is invalid.", "Varnex does not have OEM Object.");
    if (oem)
    {
        // The OEM object's data bytes are written to the file without conversion.
        if (session.files.WriteFileBytes(file, oem->GetData()))
        {
            session.message << "OEM Configuration Data saved successfully!";
            result = kVarnexDone;
        }
        else
        {
            session.message << "OEM Configuration Data cannot be saved successfully!";
            result = kVarnexFileFailed;
        }
    }
    CloseVarnexSession(command, session);
    command.values.result = result;
}

void ReadObdObject(EngineeringCommand& command)
{
    VarnexSession session(*command.values.console);
    if (!OpenVarnexSession(command, session, "Action: Read Varnex OBD information ",
                           "Reading VBIOS image for reading OBD information."))
    {
        return;
    }
    const std::string path = OptionValue(command, "rdobd");
    // The second value of rdobd picks the output form; it is lower-cased so that "CSV" and "Csv"
    // also select it.
    std::string form = OptionValue(command, "rdobd", 1);
    std::transform(form.begin(), form.end(), form.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    LogCommandLine(command.values.log, "Command: obd read");
    // Here the command line is logged before the store check, unlike the BBO and OEM reads.
    if (!session.store)
    {
        command.values.result = ReportNoVarnexImage(*command.values.console, kVarnexNoImage, false);
        return;
    }
    int result = kVarnexRefused;
    const CVarnexImageObject* obd =
        FindStoreObject(session, "OBD", "Read failed: Varnex is invalid.",
                        "Read failed: Varnex does not have OBD Object.");
    if (obd)
    {
        std::vector<uint8_t> packed;
        // The object is serialized into packed with a second argument of 0; CSV form is chosen
        // only when the lowered form text is exactly "csv", and an empty or other form gives
        // false.
        obd->Serialize(packed, 0);
        if (session.files.WriteObdFile(path, packed, form == "csv"))
        {
            // A write with an empty path can still succeed; the success text is then left out, but
            // the result is still kVarnexDone.
            if (!path.empty())
            {
                session.message << "OBD Configuration Data saved successfully";
            }
            result = kVarnexDone;
        }
        else
        {
            session.message << "OBD Configuration Data cannot be saved successfully.";
            result = kVarnexFileFailed;
        }
        // The OBD fields decoded from session.image go only to the log at detail level, whether or
        // not the file write worked.
        std::ostringstream fields;
        command.values.flasher->PrintOutOBDFields(session.image, false, fields);
        *command.values.log << LogLevel(LogTier::Detail) << fields.str() << LogEndl;
    }
    CloseVarnexSession(command, session);
    command.values.result = result;
}

namespace
{
struct BboSetting
{
    uint32_t id = 0;
    uint32_t revision = 0;
    uint32_t value = 0;
};

uint32_t BboNumber(const std::string& text, uint32_t limit)
{
    // When ReadNumberOfAnyBase gives no number for the text under this limit, the user error names
    // the text and the wrbbo option.
    const std::optional<uint32_t> number = ReadNumberOfAnyBase(text, limit);
    if (!number)
    {
        throw user_error(InvalidValueText(text, "wrbbo"));
    }
    return *number;
}

// One "id=<X.Y>" or "value=<Z>" piece into the setting.
void ReadBboPiece(const std::string& piece, BboSetting& setting)
{
    // Only the first '=' splits the piece, so "value=1=2" leaves "1=2" for BboNumber to judge.
    const size_t equals = piece.find('=');
    if (equals == std::string::npos)
    {
        throw user_error("Unrecognized argument");
    }
    const std::string name = piece.substr(0, equals);
    const std::string text = piece.substr(equals + 1);
    if (name == "id")
    {
        // The text is split at its first dot: "id=3.1" gives id 3 and revision 1, each limited to
        // 0xFF.
        const size_t dot = text.find('.');
        if (dot == std::string::npos)
        {
            throw user_error("Unrecognized format for \"id\" argument.");
        }
        setting.id = BboNumber(text.substr(0, dot), 0xFF);
        setting.revision = BboNumber(text.substr(dot + 1), 0xFF);
    }
    else if (name == "value")
    {
        // The value may go up to 0xFFFF, the range of the uint16_t it is narrowed to later.
        setting.value = BboNumber(text, 0xFFFF);
    }
    else
    {
        throw user_error("Unrecognized argument");
    }
}

// Both pieces read whole before anything is opened.
BboSetting ReadBboSetting(EngineeringCommand& command)
{
    const std::string first = OptionValue(command, "wrbbo");
    const std::string second = OptionValue(command, "wrbbo", 1);
    // The pieces may come in either order; when both name the same field the second wins and the
    // other field stays zero, so "id=1.2 id=3.4" gives id 3, revision 4 and value 0.
    if (first.size() < 2 || second.empty())
    {
        RefuseCommand(command.values.log,
                      "Missing arguments for wrbbo command.\nExample Usage: romvise_eng --wrbbo "
                      "id=<X.Y> value=<Z>");
    }
    BboSetting setting;
    ReadBboPiece(first, setting);
    ReadBboPiece(second, setting);
    return setting;
}

// True when a row of the file gives one of the OBD fields a value: what the
// update writes (rows of other names, and empty values, are passed over).
bool GivesAnObdField(const CsvSettings& settings)
{
    std::string value;
    // std::any_of stops at the first field the file gives a value; value is only a scratch output
    // for FindCsvValue.
    return std::any_of(ObdFields().begin(), ObdFields().end(),
                       [&](const ObdField& field)
                       { return settings.FindCsvValue(field.name, &value); });
}

// What a board-data update begins with: the session opened, firmware
// without a store refused with 5 and no end signal, then the command's line
// in the log. False when the command ends here.
bool BeginBoardDataUpdate(EngineeringCommand& command, VarnexSession& session,
                          const std::string& actionText, const std::string& readingText,
                          const std::string& word)
{
    if (!OpenVarnexSession(command, session, actionText, readingText))
    {
        return false;
    }
    if (!session.store)
    {
        command.values.result = ReportNoVarnexImage(*command.values.console, kVarnexRefused, true);
        return false;
    }
    // The command line is logged only once a store is known to exist.
    LogCommandLine(command.values.log, "Command: " + word);
    return true;
}

// The engine's status for a refused update, after the message.
int ReportFailedUpdate(EngineeringCommand& command, VarnexSession& session, int status)
{
    // The store is not written back on this path; the engine's nonzero status becomes the
    // command's result.
    session.message << "Failed to update primary Varnex image.";
    command.values.console->PrintAndLog(command.values.log, LogTier::Detail, session.message);
    return status;
}
} // namespace

void WriteBboObject(EngineeringCommand& command)
{
    // The arguments are read and checked before the session opens, so a malformed wrbbo ends the
    // command before the adapter's firmware is read.
    const BboSetting setting = ReadBboSetting(command);
    VarnexSession session(*command.values.console);
    if (!BeginBoardDataUpdate(command, session, "Action: Update Varnex BBO data",
                              "Reading VBIOS image for writing BBO object", "wrbbo"))
    {
        return;
    }
    CLog* log = command.values.log;
    // Here the force option skips the question, while the OEM and OBD updates use autoConfirm.
    AskToUpdate(command, "Update BBO data?", command.values.commandLine->IsSet("force"));
    command.values.console->Print("\n");
    LogCommandLine(log, "Updating BBO data in primary Varnex image.");
    // The narrowing casts keep every value: BboNumber has already limited id and revision to 0xFF
    // and value to 0xFFFF.
    const int updated = command.values.flasher->UpdateBBOObject(
        session.store, static_cast<uint8_t>(setting.id), static_cast<uint8_t>(setting.revision),
        static_cast<uint16_t>(setting.value), log);
    if (updated != 0)
    {
        command.values.result = ReportFailedUpdate(command, session, updated);
        return;
    }
    // Only the primary store is written back, in file-system form; unlike the OEM update, no
    // backup copy is passed.
    const int result = WriteBack(command, session, kStoreUpdatedTexts,
                                 FileSystemForm(*session.store, *command.values.console, log));
    CloseVarnexSession(command, session);
    command.values.result = result;
}

void WriteOemObject(EngineeringCommand& command)
{
    const std::string file = OptionValue(command, "wroem");
    if (file.empty())
    {
        EndWithFileNameUsage(command, " --wroem <FILE_NAME>");
        return;
    }
    VarnexSession session(*command.values.console);
    if (!BeginBoardDataUpdate(command, session, "Action: Update Varnex OEM information ",
                              "Reading VBIOS image for updating OEM information.", "wroem"))
    {
        return;
    }
    CLog* log = command.values.log;
    AskToUpdate(command, "Update OEM data?", command.values.autoConfirm);
    *log << LogLevel(LogTier::Detail) << "\nReading Configuration settings from file '"
         << ShownName(file) << "'." << LogEndl;
    // The object is looked up before the file is read, so that the size of its body can cap the
    // file's length.
    const CVarnexImageObject* oem = session.store->FindObject(VarnexTag("OEM"));
    const size_t bodyLength = oem ? oem->GetData().size() : 0;
    UserFileContents contents;
    std::vector<uint8_t>& data = contents.bytes;
    int result = kVarnexRefused;
    // A file larger than the object's body is refused before its body is
    // read. Without an object there is no body to measure the file against:
    // the update below names the missing object instead of blaming the file.
    if (!session.files.ReadFileBytes(file, contents, bodyLength) || (oem && !contents.Read()))
    {
        session.message << "Incorrect Configuration Setting file '" << ShownName(file) << "'.";
    }
    else
    {
        LogCommandLine(log, "Valid input OEM file '" + ShownName(file) + "'.");
        LogCommandLine(log, "Updating OEM data in primary Varnex image.");
        const int updated = command.values.flasher->UpdateOEMObject(session.store, data, log);
        if (updated != 0)
        {
            command.values.result = ReportFailedUpdate(command, session, updated);
            return;
        }
        std::vector<uint8_t> backupBytes;
        bool hasBackup = false;
        // The backup copy read from session.image is updated only when present; a failed backup
        // update only warns in the log and leaves hasBackup false, so WriteBack gets the primary
        // alone.
        CRefPtr<CVarnexImage> backup =
            command.values.flasher->ReadVarnexObject(session.image, true);
        if (backup)
        {
            LogCommandLine(log, "Updating OEM data in backup Varnex image.");
            if (command.values.flasher->BackupOEMObject(backup, session.store, data, log) == 0)
            {
                // The backup goes in raw form, the same form that BackupPayloads uses for the
                // backup copy.
                backupBytes = backup->SerializeRaw();
                hasBackup = true;
            }
            else
            {
                *log << LogLevel(LogTier::Detail)
                     << "WARNING: Failed to backup changes to OEM data." << LogEndl;
            }
        }
        result = WriteBack(command, session, kStoreUpdatedTexts,
                           FileSystemForm(*session.store, *command.values.console, log),
                           backupBytes, hasBackup);
    }
    CloseVarnexSession(command, session);
    command.values.result = result;
}

void WriteObdFields(EngineeringCommand& command)
{
    const std::string file = OptionValue(command, "wrobd");
    if (file.empty())
    {
        EndWithFileNameUsage(command, " --wrobd <FILE_NAME>.csv");
        return;
    }
    // Only a .csv name is accepted, and this is checked before any session is opened.
    command.app.CheckFileExtension({CRomviseBaseApp::MakeFileType(5, ".csv")}, file);
    VarnexSession session(*command.values.console);
    if (!BeginBoardDataUpdate(command, session, "Action: Update Varnex OBD information ",
                              "Reading VBIOS image for Updating OBD information.", "wrobd"))
    {
        return;
    }
    CLog* log = command.values.log;
    // The file is read before the question: one that cannot be used, or
    // that changes nothing, is refused without asking and without a write
    // (writing back an unchanged store would still lay it out anew).
    *log << LogLevel(LogTier::Detail) << "\nReading OEM Board Data settings from file '"
         << ShownName(file) << "'." << LogEndl;
    CsvSettings settings;
    int result = kVarnexRefused;
    // A file that cannot be parsed is refused here without a question and without a write.
    if (!settings.PrintCsvTable(*command.values.console, file.c_str(), log))
    {
        session.message << "Failed to parse Configuration Setting file '" << ShownName(file)
                        << "'.";
    }
    else if (!GivesAnObdField(settings))
    {
        session.message << "No field to write in " << ShownName(file) << ".";
    }
    else
    {
        // The question is asked only once the file is known to give at least one OBD field a
        // value.
        AskToUpdate(command, "Update OBD data?", command.values.autoConfirm);
        LogCommandLine(log, "Valid OBD file '" + ShownName(file) + "'.");
        LogCommandLine(log, "Updating OBD data in primary Varnex image.");
        const int updated = command.values.flasher->UpdateOBDFields(session.store, settings, log);
        if (updated != 0)
        {
            command.values.result = ReportFailedUpdate(command, session, updated);
            return;
        }
        // The updated primary store is written back in file-system form; the backup copy is left
        // as it was.
        result = WriteBack(command, session, kStoreUpdatedTexts,
                           FileSystemForm(*session.store, *command.values.console, log));
    }
    CloseVarnexSession(command, session);
    command.values.result = result;
}
