// Whole-file reads and writes of the Varnex commands and their two text files.

#include "app/engineering/VarnexFiles.h"

#include "core/Console.h"
#include "core/NewFile.h"
#include "core/TextHelpers.h"
#include "varnex/VarnexImage.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iostream>
#include <sstream>

namespace
{
constexpr size_t kObjectHeaderBytes = 8;
// Header and the 120-byte body the OBD record describes.
constexpr size_t kPackedObdBytes = 128;

struct ObdField
{
    const char* name;
    size_t offset; // in the body
    size_t width;
};

constexpr std::array<ObdField, 9> kObdTextFields = {{
    {"MarketingName", 4, 24},
    {"BoardSerialNumber", 28, 16},
    {"MemoryManufacturer", 44, 1},
    {"MemoryPartID", 45, 20},
    {"MemoryDateCode", 65, 6},
    {"BoardProductPartNumber", 71, 20},
    {"BoardRevision", 91, 3},
    {"BoardType", 94, 1},
    {"Board699PartNumber", 95, 20},
}};

// The field's bytes up to the first zero, at most its width.
std::string FieldText(std::span<const uint8_t> body, const ObdField& field)
{
    const std::span<const uint8_t> bytes = body.subspan(field.offset, field.width);
    const auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
    return std::string(bytes.begin(), end);
}

// The board data's lines as a file keeps them, or, for the terminal, with
// each field's text escaped as every text read from a chip is shown (the
// memory maker field is a byte such as 0x03).
std::string ObdLines(std::span<const uint8_t> body, bool csv, bool forTerminal)
{
    const char* separator = csv ? "," : ": ";
    const char* terminator = csv ? "," : "";
    const uint32_t buildDate =
        static_cast<uint32_t>(body[0]) | static_cast<uint32_t>(body[1]) << 8 |
        static_cast<uint32_t>(body[2]) << 16 | static_cast<uint32_t>(body[3]) << 24;
    std::ostringstream lines;
    lines << "BoardBuildDate" << separator << std::hex << buildDate << std::dec << terminator
          << '\n';
    for (const ObdField& field : kObdTextFields)
    {
        const std::string text = FieldText(body, field);
        lines << field.name << separator << (forTerminal ? ShownText(text) : text) << terminator
              << '\n';
    }
    return lines.str();
}

bool CouldNotOpen(CConsole& console, const std::string& path)
{
    console.Out() << "Couldn't open " << ShownName(path) << std::endl;
    return false;
}

// Writes the bytes by the output-file rule (core/NewFile.h): "Couldn't open
// <path>" when the file cannot be made, an I/O error line when something
// other than a regular file has the name or the bytes did not all reach the
// disk.
bool WriteOutput(CConsole& console, const std::string& path, std::span<const uint8_t> bytes)
{
    const OutputFileOutcome outcome = WriteOutputFile(path, {bytes});
    switch (outcome.status)
    {
    case OutputFileStatus::Written:
        return true;
    case OutputFileStatus::NotRegularFile:
        console.Out() << "\nI/O ERROR: " << CannotCreateText(path, outcome) << std::endl;
        return false;
    case OutputFileStatus::CannotCreate:
        return CouldNotOpen(console, path);
    case OutputFileStatus::WriteFailed:
        break;
    }
    console.Out() << "\nI/O ERROR: Error writing data to file." << std::endl;
    return false;
}

bool WriteTextFile(CConsole& console, const std::string& path, const std::string& text)
{
    return WriteOutput(console, path,
                       std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
} // namespace

bool CFileAccess::ReadFileBytes(const std::string& path, UserFileContents& file, size_t limit)
{
    UserFileContents read = ReadUserFile(path, limit);
    if (!read.Read() && read.status != UserFileStatus::kTooLarge)
    {
        return CouldNotOpen(m_console, path);
    }
    file = std::move(read);
    return true;
}

bool CFileAccess::WriteFileBytes(const std::string& path, std::span<const uint8_t> bytes)
{
    return WriteOutput(m_console, path, bytes);
}

bool CFileAccess::WriteBboFile(const std::string& path, uint32_t id, uint32_t revision,
                               uint32_t value)
{
    std::ostringstream text;
    text << "ID: " << id << "\nRevision: " << revision << "\nValue: " << value << '\n';
    return WriteTextFile(m_console, path, text.str());
}

bool CFileAccess::WriteObdFile(const std::string& path, std::span<const uint8_t> packedObd,
                               bool csv)
{
    if (packedObd.size() < kPackedObdBytes)
    {
        return false;
    }
    const std::span<const uint8_t> body = packedObd.subspan(kObjectHeaderBytes);
    if (path.empty())
    {
        m_console.Out() << ObdLines(body, csv, true) << std::flush;
        return true;
    }
    return WriteTextFile(m_console, path, ObdLines(body, csv, false));
}

bool HasFileExtension(const std::string& name, const std::string& extension)
{
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos)
    {
        return false;
    }
    std::string own = name.substr(dot);
    std::transform(own.begin(), own.end(), own.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return own == extension;
}

bool MakeFileSystemFileName(const std::string& name, std::string& fileSystemName)
{
    if (!HasFileExtension(name, ".vnx"))
    {
        return false;
    }
    fileSystemName = name.substr(0, name.rfind('.')) + ".fs";
    return true;
}

bool IsRawStoreFile(std::span<const uint8_t> bytes)
{
    return bytes.size() >= 3 && bytes.size() <= kMaxRawStoreFileBytes && bytes[0] == 'R' &&
           bytes[1] == 'O' && bytes[2] == 'M';
}

bool IsFileSystemStoreFile(std::span<const uint8_t> bytes)
{
    return bytes.size() <= kMaxFileSystemFileBytes &&
           CVarnexImage::DetectFormat(bytes) == CVarnexImage::kFormatFileSystem &&
           CVarnexImage(bytes).IsValid();
}

bool IsVarnexBlockFile(std::span<const uint8_t> bytes)
{
    // The engine reads a firmware's block with the store's own reader, which
    // takes either form; an erased or unknown block reads as no store.
    return bytes.size() <= kMaxFileSystemFileBytes && CVarnexImage(bytes).IsValid();
}

std::string IncorrectFormatText(const std::string& name, const UserFileContents& file)
{
    // The file's first three bytes say what it is; they are shown as text
    // read from a file, so a control byte cannot drive the terminal.
    const size_t shown = std::min<size_t>(file.bytes.size(), 3);
    const std::string firstBytes(file.bytes.begin(),
                                 file.bytes.begin() + static_cast<std::ptrdiff_t>(shown));
    return "Incorrect Configuration Setting file format '" + ShownName(name) +
           "size:" + std::to_string(file.size) + ShownText(firstBytes) + "'.";
}
