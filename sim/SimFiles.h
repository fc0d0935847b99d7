#pragma once
// The files a machine file names besides itself: a chip's contents and the
// status byte kept beside them, the display record, the reboot count, an
// MCU's application, an image loaded into a part and the certificate root.
// A name may stand for anything: a FIFO no one writes, a link to /dev/zero or
// to a file of the user's, a file of gigabytes. Each is read through the
// programs' one reader of named files (core/UserFile.h): opened without
// blocking, a regular file, no larger than its bound. A file the machine also
// writes (it keeps state in it) must moreover be a name of its own, neither a
// symbolic link nor one of several hard links, so that no write lands in
// another file; it is written only through such a name. Anything else is
// refused with std::runtime_error "<what> <path>: <reason>", which the loader
// reports as the machine file's mistake ("Machine file PATH: ...").

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class SimFileUse
{
    kReadOnly, // a link to a regular file is read
    kKept,     // the machine writes it too: no link of any kind
};

// Bounds of the files a machine keeps: its reboot count (a decimal number),
// its display record (a few lines a run), its MCU's application (its flash).
inline constexpr uint64_t kSimRebootRecordBytes = 64;
inline constexpr uint64_t kSimBootIdBytes = 64;
inline constexpr uint64_t kSimDisplayRecordBytes = 16u << 20;
inline constexpr uint64_t kSimMcuApplicationBytes = 64u << 10;
inline constexpr uint64_t kSimCertificateRootBytes = 1u << 20;

// The file's bytes; nothing when there is no file of that name. A file past
// the bound is refused as "<what> <path> is larger than <bound>", the bound
// named by `boundName` or else given in bytes.
std::optional<std::vector<uint8_t>> ReadSimFile(const std::string& what, const std::string& path,
                                                uint64_t maxBytes, SimFileUse use,
                                                const std::string& boundName = "");
// Refuses a kept file's name as ReadSimFile does, without reading it.
void CheckSimKeptFileName(const std::string& what, const std::string& path);

enum class SimFileWrite
{
    kReplace,
    kAppend,
};
// Writes the bytes to a kept file, created when missing. Throws io_error
// "Cannot write <what> <path>: <reason>".
void WriteSimFile(const std::string& what, const std::string& path,
                  std::span<const uint8_t> bytes, SimFileWrite mode);
void WriteSimFile(const std::string& what, const std::string& path, std::string_view text,
                  SimFileWrite mode);
// Opens a kept file for reading and writing (created when missing), refused
// as above: the descriptor, which the caller closes.
int OpenSimKeptFile(const std::string& what, const std::string& path);
