/*
 * Reads and writes sysfs attributes for PCI functions, with no state shared between calls. Reads
 * go through ReadBoundedText, which takes only a regular file of at most one page. ReadSysfsText
 * keeps the trimmed first line, and ReadSysfsNumber parses that line. ReadSysfsPciFunction builds
 * on both to fill a function's IDs, class, revision and bound driver. ListSysfsPciFunctions walks
 * the sorted device directory through it, and ReadSysfsPciResources parses the `resource` file
 * into start, end and flags triples.
 */
#include "platform/linux/Sysfs.h"

#include "core/TextHelpers.h"
#include "core/UserFile.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
// A sysfs attribute, `resource` included, holds at most one page.
constexpr uint64_t kAttributeBytes = 4096;

// The file's text, read as a user file is: opened without blocking (a FIFO in
// its place would hang the open for good) and only when it is a regular file
// within its bound.
std::optional<std::string> ReadBoundedText(const fs::path& file, uint64_t maxBytes, int* error)
{
    const UserFileContents contents = ReadUserFile(file.string(), maxBytes);
    if (!contents.Read())
    {
        if (error)
        {
            *error = contents.error != 0 ? contents.error : EINVAL;
        }
        return std::nullopt;
    }
    return std::string(contents.bytes.begin(), contents.bytes.end());
}
} // namespace

std::optional<std::string> ReadSysfsText(const fs::path& file)
{
    // Callers of this function learn only that the text is absent; an empty file also counts as
    // absent.
    const std::optional<std::string> text = ReadBoundedText(file, kAttributeBytes, nullptr);
    if (!text || text->empty())
    {
        return std::nullopt;
    }
    // Only the first line counts, trimmed: "0x10de\n" gives "0x10de".
    return TrimWhitespace(text->substr(0, text->find('\n')));
}

std::optional<uint32_t> ReadSysfsNumber(const fs::path& file)
{
    const std::optional<std::string> text = ReadSysfsText(file);
    if (!text || text->empty())
    {
        return std::nullopt;
    }
    try
    {
        size_t used = 0;
        // Base 0 takes "0x10de" as hex, "0755" as octal and "42" as decimal. The whole text must
        // be used, so "12ab" is refused, and stoul throws on no digits or range errors.
        const unsigned long value = std::stoul(*text, &used, 0);
        if (used != text->size() || value > UINT32_MAX)
        {
            return std::nullopt;
        }
        return static_cast<uint32_t>(value);
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
}

int WriteSysfsText(const fs::path& file, const std::string& text)
{
    // One write() call: sysfs attributes take their value from a single write.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return errno;
    }
    const ssize_t written = ::write(fd, text.data(), text.size());
    // errno is taken before close() can overwrite it; a close error is returned only when the
    // write itself fully succeeded.
    const int writeError = written < 0 ? errno : 0;
    const int closeError = ::close(fd) != 0 ? errno : 0;
    if (writeError != 0)
    {
        return writeError;
    }
    if (static_cast<size_t>(written) != text.size())
    {
        // A short write is a failure because the attribute takes its value from one write only.
        return EIO;
    }
    return closeError;
}

bool ParsePciAddress(const std::string& text, SysfsPciFunction& function)
{
    unsigned segment = 0, bus = 0, device = 0, fn = 0;
    int consumed = 0;
    // The widths are maxima, so "0:1:0.0" parses too; %n must reach the end, refusing trailing
    // text. "0000:01:00.0" gives segment 0, bus 1, device 0, function 0.
    if (std::sscanf(text.c_str(), "%4x:%2x:%2x.%1x%n", &segment, &bus, &device, &fn, &consumed) !=
            4 ||
        static_cast<size_t>(consumed) != text.size() || device > 31 || fn > 7)
    {
        return false;
    }
    // The address is kept as given, not reformatted.
    function.address = text;
    function.segment = segment;
    function.bus = bus;
    function.device = device;
    function.function = fn;
    return true;
}

bool ReadSysfsPciFunction(const fs::path& pciRoot, const std::string& address,
                          SysfsPciFunction& function)
{
    if (!ParsePciAddress(address, function))
    {
        return false;
    }
    const fs::path dir = pciRoot / "devices" / address;
    const auto vendor = ReadSysfsNumber(dir / "vendor");
    const auto device = ReadSysfsNumber(dir / "device");
    const auto classCode = ReadSysfsNumber(dir / "class");
    // Vendor and device must fit 16 bits; class is cut to 24 bits, and a missing revision reads as
    // 0.
    if (!vendor || !device || !classCode || *vendor > 0xFFFF || *device > 0xFFFF)
    {
        return false;
    }
    function.vendorId = static_cast<uint16_t>(*vendor);
    function.deviceId = static_cast<uint16_t>(*device);
    function.classCode = *classCode & 0xFFFFFF;
    function.revision = static_cast<uint8_t>(ReadSysfsNumber(dir / "revision").value_or(0));
    std::error_code error;
    const fs::path driverLink = fs::read_symlink(dir / "driver", error);
    // Cleared first so a reused struct never keeps a driver from an earlier function; no `driver`
    // link means no driver.
    function.driver.reset();
    if (!error && !driverLink.filename().empty())
    {
        function.driver = driverLink.filename().string();
    }
    return true;
}

bool ListSysfsDirectory(const fs::path& dir, std::vector<std::string>& names,
                        std::error_code& error)
{
    names.clear();
    error.clear();
    if (!fs::exists(dir, error))
    {
        // A missing directory is success with an empty list; only a failed check is an error.
        return !error;
    }
    fs::directory_iterator it(dir, error);
    // An increment that fails also ends the walk, so the error is checked
    // after the loop as well as inside it.
    for (; !error && it != fs::directory_iterator(); it.increment(error))
    {
        names.push_back(it->path().filename().string());
    }
    if (error)
    {
        // A walk that fails part-way returns no names at all; sorting gives a stable order.
        names.clear();
        return false;
    }
    std::sort(names.begin(), names.end());
    return true;
}

bool ListSysfsPciFunctions(const fs::path& pciRoot, std::vector<SysfsPciFunction>& functions,
                           int& error)
{
    functions.clear();
    error = 0;
    std::vector<std::string> addresses;
    std::error_code code;
    if (!ListSysfsDirectory(pciRoot / "devices", addresses, code))
    {
        error = code.value();
        return false;
    }
    for (const std::string& address : addresses)
    {
        SysfsPciFunction function;
        // Entries that are not valid addresses or lack readable IDs are skipped, not errors.
        if (ReadSysfsPciFunction(pciRoot, address, function))
        {
            functions.push_back(std::move(function));
        }
    }
    return true;
}

std::string SysfsPciAddress(uint16_t segment, uint8_t bus, uint8_t device, uint8_t function)
{
    std::array<char, 16> text{};
    // Device is masked to 5 bits and function to 3; the longest result, "ffff:ff:1f.7", takes 12
    // of the 16 bytes.
    std::snprintf(text.data(), text.size(), "%04x:%02x:%02x.%x", unsigned{segment}, unsigned{bus},
                  unsigned{device} & 0x1F, unsigned{function} & 0x7);
    return text.data();
}

bool ReadSysfsPciResources(const fs::path& functionDir, std::vector<SysfsPciResource>& resources,
                           int& error)
{
    resources.clear();
    error = 0;
    std::error_code exists;
    if (!fs::exists(functionDir / "resource", exists))
    {
        // A missing `resource` file gives ENOENT, apart from read failures.
        error = ENOENT;
        return false;
    }
    const std::optional<std::string> text =
        ReadBoundedText(functionDir / "resource", kAttributeBytes, &error);
    if (!text)
    {
        return false;
    }
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line))
    {
        if (TrimWhitespace(line).empty())
        {
            continue;
        }
        unsigned long long start = 0;
        unsigned long long end = 0;
        unsigned long long flags = 0;
        // Each line holds three hex numbers (start, end, flags), which %llx also reads with a 0x
        // prefix. Any line without all three ends the read with EINVAL.
        if (std::sscanf(line.c_str(), "%llx %llx %llx", &start, &end, &flags) != 3)
        {
            error = EINVAL;
            return false;
        }
        resources.push_back(SysfsPciResource{start, end, flags});
    }
    return true;
}
