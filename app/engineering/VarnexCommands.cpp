// The Varnex commands that move a store between an adapter and files: the
// store in raw form (save to a .vnx name), the file-system dump of the firmware's Varnex block
// (savefs), one object of the store (rdobj) and the conversion of a raw-form file into the
// file-system form (createfs).

#include "app/engineering/VarnexSession.h"

#include "core/CrossPlatform.h"
#include "core/Exceptions.h"
#include "core/TextHelpers.h"

#include <algorithm>
#include <cctype>

namespace
{
// The block type passed to FindNBSIObject and GetNBSIObjectLength to locate the Varnex block
// inside the image.
constexpr uint16_t kVarnexBlockType = 0x4952; // "IR"

std::string UpperCase(std::string text)
{
    // Each char is converted to unsigned char before std::toupper, because passing a negative char
    // value to toupper is undefined.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

} // namespace

void SaveVarnexToFile(EngineeringCommand& command, const std::string& name)
{
    VarnexSession session(*command.values.console);
    if (!OpenVarnexSession(command, session, "Action: Update Varnex OBD information ",
                           "Reading VBIOS image for displaying OBD information."))
    {
        return;
    }
    // Without a parsed store there is no raw form to save, so the result is set to kVarnexNoImage
    // and no file is touched.
    if (!session.store)
    {
        command.values.result = ReportNoVarnexImage(*command.values.console, kVarnexNoImage, false);
        return;
    }
    LogCommandLine(command.values.log, "Command: save VNX");
    int result = kVarnexDone;
    // An empty result means the store has no raw form. It is refused rather than written.
    const std::vector<uint8_t> raw = session.store->SerializeRaw();
    if (raw.empty())
    {
        // An invalid store, or one whose directory leaves gaps between its
        // objects, has no raw form: an empty file would pass for a store.
        session.message << "Configuration Data cannot be saved successfully!";
        result = kVarnexRefused;
    }
    else if (session.files.WriteFileBytes(name, raw))
    {
        session.message << "Configuration Data saved successfully!";
    }
    else
    {
        session.message << "Configuration Data cannot be saved successfully!";
        result = kVarnexFileFailed;
    }
    CloseVarnexSession(command, session);
    command.values.result = result;
}

void SaveVarnexFileSystem(EngineeringCommand& command)
{
    CLog* log = command.values.log;
    VarnexSession session(*command.values.console);
    if (!OpenVarnexSession(command, session, "Action: Dump Varnex FS information ",
                           "Reading VBIOS image for dumping FS information."))
    {
        return;
    }
    const std::string name = OptionValue(command, "savefs");
    if (name.empty())
    {
        // The output name is checked only after the session is open.
        RefuseCommand(log, "No output file specified.");
    }
    LogCommandLine(log, "Command: savefs");
    int result = kVarnexDone;
    // This works on session.image rather than session.store, so the block can be dumped even when
    // no store was parsed from it. A value of -1 means the image holds no such block.
    const int offset = session.image->FindNBSIObject(kVarnexBlockType);
    if (offset == -1)
    {
        session.message << "No Varnex image found.";
        result = kVarnexRefused;
    }
    else
    {
        // The buffer is sized to the block's length and filled from the offset found above, so the
        // file holds exactly the block's bytes.
        std::vector<uint8_t> block(session.image->GetNBSIObjectLength(kVarnexBlockType));
        session.image->ReadBlock(block.data(), offset, static_cast<uint32_t>(block.size()));
        if (session.files.WriteFileBytes(name, block))
        {
            session.message << "File system image dumped successfully!";
        }
        else
        {
            session.message << "File system image could not saved to the file!";
            result = kVarnexFileFailed;
        }
    }
    CloseVarnexSession(command, session);
    command.values.result = result;
}

void ReadVarnexObjectToFile(EngineeringCommand& command)
{
    VarnexSession session(*command.values.console);
    if (!OpenVarnexSession(command, session, "Action: Display Varnex OBJ information ",
                           "Reading VBIOS image for displaying OBJ information."))
    {
        return;
    }
    if (!session.store)
    {
        command.values.result = ReportNoVarnexImage(*command.values.console, kVarnexNoImage, false);
        return;
    }
    std::string name = OptionValue(command, "rdobj");
    if (name.empty())
    {
        command.values.console->Print("Object name is missing.\n");
        command.values.result = kVarnexRefused;
        return;
    }
    const std::string file = OptionValue(command, "rdobj", 1);
    if (file.empty())
    {
        command.values.console->Print("Object file is missing.\n");
        command.values.result = kVarnexRefused;
        return;
    }
    // The name is upper-cased before the tag is built, so "ppo" and "PPO" find the same object.
    // The logged and shown names are also upper-cased.
    name = UpperCase(name);
    LogCommandLine(command.values.log, "Command: obj read " + ShownName(name));
    int result = kVarnexDone;
    CVarnexImageObject* object = session.store->FindObject(VarnexTag(name));
    // The lookup runs first, but an invalid store is reported ahead of a missing object.
    if (!session.store->IsValid())
    {
        session.message << "\nRead failed: Varnex is invalid.";
        result = kVarnexRefused;
    }
    else if (!object)
    {
        session.message << "Read failed: Varnex does not have " << ShownName(name) << " Object.";
        result = kVarnexRefused;
    }
    else
    {
        std::vector<uint8_t> packed;
        // The object is serialized on its own into an empty buffer starting at 0, and those bytes
        // are what the file receives.
        object->Serialize(packed, 0);
        if (session.files.WriteFileBytes(file, packed))
        {
            session.message << ShownName(name) << " data saved successfully.";
        }
        else
        {
            session.message << ShownName(name) << " data cannot be saved successfully.";
            result = kVarnexFileFailed;
        }
    }
    CloseVarnexSession(command, session);
    command.values.result = result;
}

// Works on files alone: no adapter and no session are opened.
void CreateVarnexFileSystem(EngineeringCommand& command)
{
    CLog* log = command.values.log;
    const std::string name = OptionValue(command, "createfs");
    if (name.empty())
    {
        RefuseCommand(log, "Not all Parameters for save command specified.");
    }
    std::string output;
    // MakeFileSystemFileName fills output with the name to write. When it returns false, the input
    // lacks the .vnx extension and the command is refused.
    if (!MakeFileSystemFileName(name, output))
    {
        RefuseCommand(log, "Configuration Setting filename must have a *.vnx extension");
    }
    LogCommandLine(log, "Command: createfs");
    CFileAccess files(*command.values.console);
    std::ostringstream message;
    UserFileContents file;
    // bytes refers to file.bytes before anything is read. It then sees whatever ReadFileBytes
    // stores, since file lives to the end of the function.
    const std::vector<uint8_t>& bytes = file.bytes;
    int result = kVarnexDone;
    // The read is capped at kMaxRawStoreFileBytes.
    if (!files.ReadFileBytes(name, file, kMaxRawStoreFileBytes))
    {
        message << "Error reading input Configuration Setting file '" << ShownName(name) << "'.";
        result = kVarnexFileFailed;
    }
    else if (!file.Read() || !IsRawStoreFile(bytes))
    {
        message << IncorrectFormatText(name, file);
        result = kVarnexRefused;
    }
    else
    {
        const CVarnexImage store(bytes);
        const std::vector<uint8_t> fileSystem =
            store.Serialize(CVarnexImage::kSerializeFileSystem, *command.values.console, log);
        if (!IsFileSystemStoreFile(fileSystem))
        {
            // A store without objects, or an invalid one, makes an image
            // that flashfs refuses: no file is written.
            message << IncorrectFormatText(name, file);
            result = kVarnexRefused;
        }
        else if (files.WriteFileBytes(output, fileSystem))
        {
            message << "FS Image saved successfully in " << output;
        }
        else
        {
            message << "Error saving FS image!";
            result = kVarnexFileFailed;
        }
    }
    // Each outcome is printed and logged once, here, from the single message.
    command.values.console->PrintAndLog(log, LogTier::Detail, message);
    command.values.result = result;
}
