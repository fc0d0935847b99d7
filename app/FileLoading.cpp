// Firmware files named on the command line: the extension checked against
// the types a command accepts, a single image or a ROM pack loaded, and one
// image, all of them or a menu choice handed back.

#include "app/RomviseBaseApp.h"
#include "app/MenuKeys.h"

#include "core/Console.h"
#include "core/Exceptions.h"
#include "core/TextHelpers.h"
#include "flasher/BoardData.h"
#include "image/ImageIntegrity.h"

#include <algorithm>
#include <cctype>
#include <iomanip>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

namespace
{
using menu_keys::kEscape;

// Joins every extension, each followed by one space, so the list ends with a space: the types
// ".rom" and ".bin" give ".rom .bin ", and an empty list gives an empty string.
std::string ExtensionList(const FileTypeList& types)
{
    std::string list;
    for (const FileType& type : types)
    {
        list += type.extension + " ";
    }
    return list;
}

// A file cut short would otherwise be described as whole (its sizes read
// from the headers of blocks it no longer holds), and every command that
// reads firmware files refuses it alike. The log keeps what the chain walk
// met; the user reads what it means for the file, `what` naming it.
void RefuseCutImage(IROMImage& image, const std::string& what, CLog* log)
{
    // Only a CutShort result is refused here; any other damage, checksums that do not add up among
    // it, passes and is left to RefuseImagesWithBadChecksums.
    if (const ImageIntegrity integrity = CheckImageIntegrity(image);
        integrity.damage == ImageDamage::CutShort)
    {
        // The log may be null when the call comes through RefuseCutImages; the chain walk's detail
        // then goes nowhere, while the user still gets the exception.
        if (log != nullptr)
        {
            *log << LogLevel(LogTier::Detail) << integrity.detail << LogEndl;
        }
        throw damaged_file_error(what +
                                 " is cut short or damaged: its PCI block chain does not end "
                                 "within its " +
                                 std::to_string(image.GetLoadedSize()) + " bytes.");
    }
}

// Every image of the file is checked, not only the one that will be chosen, so one cut image
// refuses the whole file; the first such image throws.
void RefuseCutFileImages(IROMMeld& meld, const std::string& name, CLog& log)
{
    for (uint32_t i = 0; i < meld.GetImageCount(); ++i)
    {
        RefuseCutImage(*meld.GetImage(i), "Firmware file " + ShownName(name), &log);
    }
}

std::string BaseName(const std::string& path)
{
    // Colon, backslash and slash all count as separators, so "C:\fw\card.rom" and "A:card.rom"
    // both give "card.rom"; a name with none comes back unchanged.
    const size_t separator = path.find_last_of(":\\/");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// Images 0 to 9 can be chosen; ESC, and the end of input, abandon the menu.
uint32_t AskForImage(CConsole& console, CRefPtr<IROMMeld> meld, bool extended, CLog* log)
{
    const uint32_t count = meld->GetImageCount();
    console.Print("Select firmware image:\n");
    // The numbers printed here are the ones the user types, so only images 0 to 9 can ever be
    // picked from a longer list.
    for (uint32_t i = 0; i < count; ++i)
    {
        CRefPtr<IROMImage> image = meld->GetImage(i);
        const std::string name = ShownName(image->GetFileNameCStr());
        console.Out() << '<' << i << "> " << name;
        *log << LogLevel(LogTier::Detail) << name;
        if (extended)
        {
            console.Out() << " - " << ShownText(image->GetBoardName());
            *log << " - " << ShownText(image->GetBoardName());
        }
        console.Print("\n");
        *log << LogEndl;
    }
    while (true)
    {
        console.Out() << menu_keys::kMenuPrompt << std::flush;
        const int key = console.ReadTypedKey(KeyEcho::Off);
        // The answer is recorded before it is judged, so the record also holds rejected and
        // aborting keys.
        console.RecordAnswer(menu_keys::kMenuPrompt, AnswerKeyText(key));
        if (key == kEscape || key == kConsoleEndOfInput)
        {
            throw user_abort_error("Update aborted");
        }
        if (key >= '0' && key <= '9')
        {
            console.Out() << static_cast<char>(key) << std::endl;
            const uint32_t choice = static_cast<uint32_t>(key - '0');
            // A digit past the list, say '5' with three images, prints "{5} is not valid" and asks
            // again.
            if (choice < count)
            {
                return choice;
            }
            console.Out() << '{' << choice << "} is not valid" << std::endl;
            continue;
        }
        // Any other key is echoed (a control key as '.', the rest cut to seven bits) and the
        // prompt is shown again.
        console.Out() << (key < 32 ? '.' : static_cast<char>(key & 0x7F)) << std::endl;
    }
}
} // namespace

FileType CRomviseBaseApp::MakeFileType(int kind, std::string extension)
{
    return FileType{kind, std::move(extension)};
}

FileType CRomviseBaseApp::CheckFileExtension(const FileTypeList& types, const std::string& name)
{
    // The last dot starts the extension, so "fw.v2.ROM" gives ".ROM"; a name without a dot, an
    // empty one among them, is refused before any list is searched.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos)
    {
        throw std::runtime_error(
            "File name not provided or without extension\nA valid file extension: [" +
            ExtensionList(types) + "]\n");
    }
    std::string extension = name.substr(dot);
    // Lowered so that ".ROM" matches a type listed as ".rom"; a dot inside a folder name, as in
    // "dir.v1/file", yields ".v1/file", which no type matches.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const FileType& type : types)
    {
        if (type.extension == extension)
        {
            return type;
        }
    }
    throw std::runtime_error("Filename must have a valid extension. [ " + ExtensionList(types) +
                             "]\n");
}

ROMImageList CRomviseBaseApp::LoadFirmwareFile(CRefPtr<IUserInterface> /*ui*/,
                                               CRefPtr<IBoardDatabase> boards,
                                               const std::string& name, const FileTypeList& types,
                                               bool extended, int imageIndex,
                                               SelectionCriteria& selection, CLog* log)
{
    CRefPtr<IROMMeld> meld = IROMMeld::Create();
    const FileType type = CheckFileExtension(types, name);
    // Kind 1 is read as a pack carrying its own selection criteria; any other kind is a single
    // image, whose selection is reset to the default.
    if (type.kind == 1)
    {
        meld->ReadFromFile(name, log);
        selection = meld->GetSelection();
    }
    else
    {
        CRefPtr<IROMImage> image = IROMImage::CreateFromFile(name);
        selection = SelectionCriteria{};
        // The warning needs all three: the board catalogue could not name the image, extended
        // output was asked for, and the image carries a nonzero board ID.
        if (!NameAfterBoard(*image, *boards) && extended && image->GetBoardID() != 0)
        {
            *log << LogLevel(LogTier::Console) << "WARNING: Unknown Board ID " << std::hex
                 << std::uppercase << std::setw(4) << std::setfill('0') << image->GetBoardID()
                 << std::dec << std::nouppercase << std::setfill(' ') << '\n'
                 << "(It is recommended you obtain a newer version of ROMVISE.)" << LogEndl;
            // Lowered after the warning, so later log lines do not go to the console tier.
            log->SetLevel(LogTier::Detail);
        }
        // Only the base name is kept, so the menu and messages show "card.rom" rather than the
        // path typed.
        image->SetFileName(BaseName(name));
        meld->AddImage(image);
    }
    // The cut check runs before selection, so a menu is never offered for a file that would be
    // refused.
    RefuseCutFileImages(*meld, name, *log);
    return SelectFirmwareImage(meld, imageIndex, extended, log);
}

void CRomviseBaseApp::RefuseCutImages(const ROMImageList& images, const std::string& what,
                                      CLog* log)
{
    for (const CRefPtr<IROMImage>& image : images)
    {
        RefuseCutImage(*image, what, log);
    }
}

void CRomviseBaseApp::RefuseImagesWithBadChecksums(const ROMImageList& images,
                                                   const std::string& name)
{
    for (const CRefPtr<IROMImage>& image : images)
    {
        // The first image whose checksums do not add up stops the whole list, before anything is
        // written.
        if (CheckImageIntegrity(*image).damage == ImageDamage::ChecksumsOff)
        {
            throw damaged_file_error(name + ": its checksums do not add up; nothing written.");
        }
    }
}

ROMImageList CRomviseBaseApp::SelectFirmwareImage(CRefPtr<IROMMeld> meld, int imageIndex,
                                                  bool extended, CLog* log)
{
    const uint32_t count = meld->GetImageCount();
    if (count == 0)
    {
        throw std::runtime_error("No firmware images found");
    }
    // With one image, index -1, 0 or any other negative value returns it; only an index above 0 is
    // refused.
    if (count == 1)
    {
        if (imageIndex > 0)
        {
            throw std::runtime_error("Invalid firmware image index specified");
        }
        return {meld->GetImage(0)};
    }
    // -1 with several images returns all of them, in the file's order.
    if (imageIndex == -1)
    {
        ROMImageList all;
        for (uint32_t i = 0; i < count; ++i)
        {
            all.push_back(meld->GetImage(i));
        }
        return all;
    }
    // Any other negative index asks through the menu.
    if (imageIndex < 0)
    {
        return {meld->GetImage(AskForImage(Console(), meld, extended, log))};
    }
    // An index at or past the count is refused: with three images, 2 returns the third and 3
    // throws.
    if (static_cast<uint32_t>(imageIndex) >= count)
    {
        throw std::runtime_error("Invalid firmware image index specified");
    }
    return {meld->GetImage(static_cast<uint32_t>(imageIndex))};
}
