/*
 * Holds a simulated chip's bytes either in a vector or in a file. The file constructor opens the
 * file, pads it to the chip's size with Prepare and only then maps it with Map, so the whole
 * mapping lies within the file. Public accessors check the range with CheckRange, read through
 * Bytes, which picks the mapping or the vector, and write through Store.
 */
#include "sim/ChipStore.h"

#include "core/DescriptorIO.h"
#include "core/Exceptions.h"
#include "core/Range.h"
#include "core/TextHelpers.h"
#include "sim/SimFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// The default `what`; Prepare compares against it to pick the chip-specific wording of the
// too-large error.
constexpr const char* kChipContents = "chip contents";
} // namespace

// Without a file m_fd stays -1 and m_mapped null, so reads use m_bytes and Store copies into it.
CSimChipStore::CSimChipStore(size_t size, uint8_t fill) : m_size(size), m_bytes(size, fill) {}

CSimChipStore::CSimChipStore(const std::string& path, size_t size, uint8_t fill)
    : CSimChipStore(kChipContents, path, size, fill)
{
}

CSimChipStore::CSimChipStore(const std::string& what, const std::string& path, size_t size,
                             uint8_t fill)
    : m_what(what), m_path(path), m_size(size)
{
    m_fd = OpenSimKeptFile(what, path);
    // A constructor that throws runs no destructor: the file is closed here.
    try
    {
        Prepare(fill);
        Map();
    }
    catch (...)
    {
        close(m_fd);
        throw;
    }
}

// Reads go through a shared mapping of the file, which shows every write to
// the file at once, whichever process made it; writes go through the file,
// so that a write past a file-size limit or onto a full disk fails as an
// error instead of a signal.
void CSimChipStore::Map()
{
    // A size of zero makes mmap fail with EINVAL, so a file-backed chip of zero bytes throws here.
    void* mapped = mmap(nullptr, m_size, PROT_READ, MAP_SHARED, m_fd, 0);
    if (mapped == MAP_FAILED)
    {
        throw io_error("Cannot read " + m_what + " " + ShownName(m_path) + ": " +
                       std::strerror(errno));
    }
    m_mapped = static_cast<const uint8_t*>(mapped);
}

void CSimChipStore::Prepare(uint8_t fill)
{
    struct stat info
    {
    };
    if (fstat(m_fd, &info) != 0)
    {
        throw io_error("Cannot read " + m_what + " " + ShownName(m_path) + ": " +
                       std::strerror(errno));
    }
    const size_t existing = static_cast<size_t>(info.st_size);
    if (existing > m_size)
    {
        const std::string sizes =
            " (" + std::to_string(existing) + " > " + std::to_string(m_size) + " bytes)";
        throw io_error(m_what == kChipContents
                           ? "Chip contents " + ShownName(m_path) + " are larger than the chip" +
                                 sizes
                           : m_what + " " + ShownName(m_path) + " is larger than it can be" +
                                 sizes);
    }
    // A 256-byte chip over a 100-byte file gets 156 `fill` bytes written at offset 100; a new
    // empty file is filled whole.
    if (existing < m_size)
    {
        const std::vector<uint8_t> padding(m_size - existing, fill);
        Store(existing, padding);
    }
}

CSimChipStore::~CSimChipStore()
{
    if (m_mapped != nullptr)
    {
        munmap(const_cast<uint8_t*>(m_mapped), m_size);
    }
    if (m_fd >= 0)
    {
        close(m_fd);
    }
}

void CSimChipStore::CheckRange(size_t offset, size_t length) const
{
    // Every public access passes through here first: with 256 bytes, offset 250 and length 8 throw
    // std::out_of_range.
    if (!RangeFits(offset, length, m_size))
    {
        throw std::out_of_range("chip access outside its " + std::to_string(m_size) + " bytes");
    }
}

const uint8_t* CSimChipStore::Bytes() const
{
    return m_mapped != nullptr ? m_mapped : m_bytes.data();
}

uint8_t CSimChipStore::At(size_t offset) const
{
    CheckRange(offset, 1);
    return Bytes()[offset];
}

std::vector<uint8_t> CSimChipStore::Read(size_t offset, size_t length) const
{
    CheckRange(offset, length);
    return std::vector<uint8_t>(Bytes() + offset, Bytes() + offset + length);
}

void CSimChipStore::Write(size_t offset, std::span<const uint8_t> bytes)
{
    CheckRange(offset, bytes.size());
    Store(offset, bytes);
}

void CSimChipStore::Fill(size_t offset, size_t length, uint8_t value)
{
    CheckRange(offset, length);
    const std::vector<uint8_t> filled(length, value);
    Store(offset, filled);
}

// Does no range check of its own; Write and Fill check first, and Prepare's padding ends exactly
// at m_size.
void CSimChipStore::Store(size_t offset, std::span<const uint8_t> bytes)
{
    if (m_fd < 0)
    {
        std::copy(bytes.begin(), bytes.end(), m_bytes.begin() + static_cast<ptrdiff_t>(offset));
        return;
    }
    const int error = WriteAllAt(m_fd, bytes, static_cast<off_t>(offset));
    if (error != 0)
    {
        throw io_error("Cannot write " + m_what + " " + ShownName(m_path) + ": " +
                       std::strerror(error));
    }
}
