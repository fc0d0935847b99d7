/*
 * Gives access to PCI configuration space and memory BARs through a Linux sysfs devices directory,
 * and separately turns an MCFG table file into a list of windows. Load must run first: it lists
 * the directory, keeps each entry named like a PCI address in m_functions and collects nonzero
 * memory BARs into m_bars. ReadConfig and WriteConfig look a function up in that list, then get
 * its config file from OpenConfig, which caches one descriptor per function in m_config and
 * reopens it read-write on the first write. CloseAll, run by Load and the destructor, drops every
 * cached descriptor.
 */
#include "platform/linux/SysfsPci.h"

#include "core/Range.h"
#include "core/UserFile.h"
#include "platform/linux/Sysfs.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
// Entries start at byte 44 and take 16 bytes each; the loop below reads an 8-byte base, a 2-byte
// segment, and the start and end bus at bytes 10 and 11 of each.
constexpr size_t kMcfgEntriesOffset = 44;
constexpr size_t kMcfgEntryLength = 16;
constexpr size_t kMaxTableLength = 0x100000;
// Config accesses are bounded by the smaller of this and the config file's size, so nothing past 4
// KiB is touched even if the file reports more.
constexpr uint32_t kConfigSpaceSize = 0x1000;
constexpr uint32_t kBarCount = 6;

// Assembles `width` bytes from `at`, least significant first: bytes 34 12 with width 2 give
// 0x1234. The caller keeps at + width within the vector; width may be up to 8.
uint64_t LittleEndian(const std::vector<uint8_t>& bytes, size_t at, size_t width)
{
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i)
    {
        value |= static_cast<uint64_t>(bytes[at + i]) << (8 * i);
    }
    return value;
}

// All bits set in `width` bytes, returned by failed config reads: 1 gives 0xFF, 2 gives 0xFFFF.
// Widths of 4 or more return 0xFFFFFFFF directly, since shifting a 32-bit 1 by 32 is undefined.
uint32_t AllOnes(unsigned width)
{
    return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}
} // namespace

// Returns no windows, and no error, when the file cannot be read, is shorter than the entry offset
// or lacks the MCFG signature.
std::vector<McfgWindow> ReadMcfgWindows(const fs::path& file)
{
    std::vector<McfgWindow> windows;
    // Read as a user file is: never blocking on a FIFO, regular and bounded.
    const UserFileContents contents = ReadUserFile(file.string(), kMaxTableLength);
    if (!contents.Read())
    {
        return windows;
    }
    const std::vector<uint8_t>& table = contents.bytes;
    if (table.size() < kMcfgEntriesOffset ||
        std::string(table.begin(), table.begin() + 4) != "MCFG")
    {
        return windows;
    }
    // The length field at bytes 4 to 7 is clamped to the bytes actually read: a header claiming 76
    // over a 60-byte file gives 60, so one entry, at 44 to 59, is read.
    const uint64_t length = std::min<uint64_t>(LittleEndian(table, 4, 4), table.size());
    for (uint64_t at = kMcfgEntriesOffset; RangeFits(at, kMcfgEntryLength, length);
         at += kMcfgEntryLength)
    {
        McfgWindow window;
        window.base = LittleEndian(table, at, 8);
        window.segment = static_cast<uint16_t>(LittleEndian(table, at + 8, 2));
        window.startBus = table[at + 10];
        window.endBus = table[at + 11];
        if (window.endBus >= window.startBus)
        {
            windows.push_back(window);
        }
    }
    return windows;
}

CSysfsPci::CSysfsPci(fs::path devicesDir) : m_devicesDir(std::move(devicesDir)) {}

CSysfsPci::~CSysfsPci()
{
    CloseAll();
}

void CSysfsPci::CloseAll()
{
    for (auto& [function, file] : m_config)
    {
        if (file.fd >= 0)
        {
            ::close(file.fd);
        }
    }
    m_config.clear();
}

// Rebuilds all state from scratch and returns 0 or an errno value: ENOENT for a missing directory,
// the listing's error otherwise, or EIO when that error carries no code.
int CSysfsPci::Load()
{
    CloseAll();
    m_functions.clear();
    m_bars.clear();
    std::error_code error;
    if (!fs::is_directory(m_devicesDir, error))
    {
        return ENOENT;
    }
    std::vector<std::string> names;
    if (!ListSysfsDirectory(m_devicesDir, names, error))
    {
        return error.value() != 0 ? error.value() : EIO;
    }
    for (const std::string& name : names)
    {
        SysfsPciFunction parsed;
        if (!ParsePciAddress(name, parsed))
        {
            continue;
        }
        // A function is kept even when its resources cannot be read, so its config space stays
        // reachable.
        m_functions.push_back(name);
        std::vector<SysfsPciResource> resources;
        int ignored = 0;
        if (!ReadSysfsPciResources(m_devicesDir / name, resources, ignored))
        {
            continue; // a function without BARs to offer
        }
        // The BAR index is kept so ResourceFile can name the matching resourceN file.
        for (uint32_t index = 0; index < kBarCount && index < resources.size(); ++index)
        {
            const SysfsPciResource& resource = resources[index];
            if ((resource.flags & SysfsPciResource::kMemory) != 0 && resource.Size() != 0)
            {
                m_bars.push_back(Bar{name, index, resource.start, resource.Size()});
            }
        }
    }
    return 0;
}

CSysfsPci::ConfigFile* CSysfsPci::OpenConfig(const std::string& function, bool forWriting)
{
    // std::binary_search assumes m_functions is in ascending order.
    if (!std::binary_search(m_functions.begin(), m_functions.end(), function))
    {
        return nullptr;
    }
    ConfigFile& file = m_config[function];
    if (file.fd >= 0 && (file.writable || !forWriting))
    {
        return &file;
    }
    // Reads never open the file for writing, so a run that only looks
    // changes nothing. O_NONBLOCK: a FIFO in the file's place would otherwise
    // hold the open for good; anything but a regular file reads as absent.
    const int fd = ::open((m_devicesDir / function / "config").c_str(),
                          (forWriting ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        return nullptr;
    }
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
    {
        ::close(fd);
        return nullptr;
    }
    // The old read-only descriptor is closed only after the new one proved usable, so a failed
    // reopen for writing leaves reads working.
    if (file.fd >= 0)
    {
        ::close(file.fd);
    }
    file = ConfigFile{fd, forWriting, static_cast<uint64_t>(status.st_size)};
    return &file;
}

// Returns all ones of `width` for an unknown function, an unopenable file, an access past min(file
// size, 4 KiB) or a short read: with a 256-byte config file, offset 0xFE width 4 gives 0xFFFFFFFF.
// The buffer holds four bytes, so width must not exceed 4.
uint32_t CSysfsPci::ReadConfig(uint16_t segment, uint8_t bus, uint8_t device, uint8_t function,
                               uint32_t offset, unsigned width)
{
    const ConfigFile* file = OpenConfig(SysfsPciAddress(segment, bus, device, function), false);
    if (!file || !RangeFits(offset, width, std::min<uint64_t>(file->size, kConfigSpaceSize)))
    {
        return AllOnes(width);
    }
    uint8_t bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    const ssize_t got = ::pread(file->fd, bytes, width, static_cast<off_t>(offset));
    if (got != static_cast<ssize_t>(width))
    {
        return AllOnes(width);
    }
    uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i)
    {
        value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    }
    return value;
}

// Returns 0 without writing when the function is unknown or the access lies outside min(file size,
// 4 KiB); an open failure returns errno, or EIO when errno is zero, and a short write returns EIO.
int CSysfsPci::WriteConfig(uint16_t segment, uint8_t bus, uint8_t device, uint8_t function,
                           uint32_t offset, unsigned width, uint32_t value)
{
    const std::string address = SysfsPciAddress(segment, bus, device, function);
    if (!std::binary_search(m_functions.begin(), m_functions.end(), address))
    {
        return 0;
    }
    const ConfigFile* file = OpenConfig(address, true);
    if (!file)
    {
        return errno != 0 ? errno : EIO;
    }
    if (!RangeFits(offset, width, std::min<uint64_t>(file->size, kConfigSpaceSize)))
    {
        return 0;
    }
    uint8_t bytes[4] = {};
    for (unsigned i = 0; i < width; ++i)
    {
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    const ssize_t put = ::pwrite(file->fd, bytes, width, static_cast<off_t>(offset));
    if (put < 0)
    {
        return errno;
    }
    return put == static_cast<ssize_t>(width) ? 0 : EIO;
}

const CSysfsPci::Bar* CSysfsPci::FindBar(uint64_t physical) const
{
    for (const Bar& bar : m_bars)
    {
        // Testing the difference instead of start + size cannot overflow: a BAR at 0xF0000000 of
        // 0x1000 bytes matches 0xF0000FFF but not 0xF0001000.
        if (physical >= bar.start && physical - bar.start < bar.size)
        {
            return &bar;
        }
    }
    return nullptr;
}

// Returns the first BAR lying wholly inside [physical, physical + length); a BAR starting below
// physical never matches.
const CSysfsPci::Bar* CSysfsPci::FindBarInside(uint64_t physical, uint64_t length) const
{
    for (const Bar& bar : m_bars)
    {
        if (bar.start >= physical && RangeFits(bar.start - physical, bar.size, length))
        {
            return &bar;
        }
    }
    return nullptr;
}

fs::path CSysfsPci::ResourceFile(const Bar& bar) const
{
    return m_devicesDir / bar.function / ("resource" + std::to_string(bar.index));
}
