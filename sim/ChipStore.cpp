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
#include <sys/stat.h>
#include <unistd.h>

CSimChipStore::CSimChipStore(size_t size, uint8_t fill) : m_size(size), m_bytes(size, fill) {}

CSimChipStore::CSimChipStore(const std::string& path, size_t size, uint8_t fill)
    : m_path(path), m_size(size)
{
    m_fd = OpenSimKeptFile("chip contents", path);
    // A constructor that throws runs no destructor: the file is closed here.
    try
    {
        Prepare(fill);
    }
    catch (...)
    {
        close(m_fd);
        throw;
    }
}

void CSimChipStore::Prepare(uint8_t fill)
{
    struct stat info
    {
    };
    if (fstat(m_fd, &info) != 0)
    {
        throw io_error("Cannot read chip contents " + ShownName(m_path) + ": " +
                       std::strerror(errno));
    }
    const size_t existing = static_cast<size_t>(info.st_size);
    if (existing > m_size)
    {
        throw io_error("Chip contents " + ShownName(m_path) + " are larger than the chip (" +
                       std::to_string(existing) + " > " + std::to_string(m_size) + " bytes)");
    }
    if (existing < m_size)
    {
        const std::vector<uint8_t> padding(m_size - existing, fill);
        Store(existing, padding);
    }
}

CSimChipStore::~CSimChipStore()
{
    if (m_fd >= 0)
    {
        close(m_fd);
    }
}

void CSimChipStore::CheckRange(size_t offset, size_t length) const
{
    if (!RangeFits(offset, length, m_size))
    {
        throw std::out_of_range("chip access outside its " + std::to_string(m_size) + " bytes");
    }
}

uint8_t CSimChipStore::At(size_t offset) const
{
    CheckRange(offset, 1);
    if (m_fd < 0)
    {
        return m_bytes[offset];
    }
    uint8_t byte = 0xFF;
    const ssize_t got = ReadUpToAt(m_fd, {&byte, 1}, static_cast<off_t>(offset));
    if (got < 0)
    {
        throw io_error("Cannot read chip contents " + ShownName(m_path) + ": " +
                       std::strerror(errno));
    }
    return byte;
}

// Another process may have changed the chip since the last read: the bytes
// come from the file each time.
std::vector<uint8_t> CSimChipStore::Read(size_t offset, size_t length) const
{
    CheckRange(offset, length);
    if (m_fd < 0)
    {
        return std::vector<uint8_t>(m_bytes.begin() + static_cast<ptrdiff_t>(offset),
                                    m_bytes.begin() + static_cast<ptrdiff_t>(offset + length));
    }
    std::vector<uint8_t> bytes(length);
    const ssize_t got = ReadUpToAt(m_fd, bytes, static_cast<off_t>(offset));
    if (got != static_cast<ssize_t>(length))
    {
        // Only a file cut short by someone else reads short: what is gone
        // reads as erased, as the file held no such byte.
        if (got < 0)
        {
            throw io_error("Cannot read chip contents " + ShownName(m_path) + ": " +
                           std::strerror(errno));
        }
        std::fill(bytes.begin() + got, bytes.end(), 0xFF);
    }
    return bytes;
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
        throw io_error("Cannot write chip contents " + ShownName(m_path) + ": " +
                       std::strerror(error));
    }
}
