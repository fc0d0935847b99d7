#include "sim/ChipStore.h"

#include "core/Exceptions.h"
#include "core/Range.h"
#include "core/TextHelpers.h"
#include "sim/SimFiles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

CSimChipStore::CSimChipStore(size_t size, uint8_t fill) : m_bytes(size, fill) {}

CSimChipStore::CSimChipStore(const std::string& path, size_t size, uint8_t fill)
    : m_path(path), m_bytes(size, fill)
{
    m_fd = OpenSimKeptFile("chip contents", path);
    // A constructor that throws runs no destructor: the file is closed here.
    try
    {
        Load(size);
    }
    catch (...)
    {
        close(m_fd);
        throw;
    }
}

void CSimChipStore::Load(size_t size)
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
    if (existing > size)
    {
        throw io_error("Chip contents " + ShownName(m_path) + " are larger than the chip (" +
                       std::to_string(existing) + " > " + std::to_string(size) + " bytes)");
    }
    if (existing > 0 && pread(m_fd, m_bytes.data(), existing, 0) != static_cast<ssize_t>(existing))
    {
        throw io_error("Cannot read chip contents " + ShownName(m_path));
    }
    if (existing < size)
    {
        Persist(existing, std::span<const uint8_t>(m_bytes).subspan(existing));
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
    if (!RangeFits(offset, length, m_bytes.size()))
    {
        throw std::out_of_range("chip access outside its " + std::to_string(m_bytes.size()) +
                                " bytes");
    }
}

uint8_t CSimChipStore::At(size_t offset) const
{
    CheckRange(offset, 1);
    return m_bytes[offset];
}

std::vector<uint8_t> CSimChipStore::Read(size_t offset, size_t length) const
{
    CheckRange(offset, length);
    return std::vector<uint8_t>(m_bytes.begin() + static_cast<ptrdiff_t>(offset),
                                m_bytes.begin() + static_cast<ptrdiff_t>(offset + length));
}

// The file is written first: a write that fails leaves the memory as the
// file holds it.
void CSimChipStore::Write(size_t offset, std::span<const uint8_t> bytes)
{
    CheckRange(offset, bytes.size());
    Persist(offset, bytes);
    std::copy(bytes.begin(), bytes.end(), m_bytes.begin() + static_cast<ptrdiff_t>(offset));
}

void CSimChipStore::Fill(size_t offset, size_t length, uint8_t value)
{
    CheckRange(offset, length);
    if (m_fd >= 0)
    {
        const std::vector<uint8_t> filled(length, value);
        Persist(offset, filled);
    }
    std::fill_n(m_bytes.begin() + static_cast<ptrdiff_t>(offset), length, value);
}

// A short write is not a failure: the rest goes in the next call. Only a
// call that fails has an errno to tell.
void CSimChipStore::Persist(size_t offset, std::span<const uint8_t> bytes)
{
    size_t done = 0;
    while (m_fd >= 0 && done < bytes.size())
    {
        const ssize_t written = pwrite(m_fd, bytes.data() + done, bytes.size() - done,
                                       static_cast<off_t>(offset + done));
        if (written < 0 && errno == EINTR)
        {
            continue;
        }
        if (written <= 0)
        {
            throw io_error("Cannot write chip contents " + ShownName(m_path) + ": " +
                           (written < 0 ? std::strerror(errno) : "nothing was written"));
        }
        done += static_cast<size_t>(written);
    }
}
