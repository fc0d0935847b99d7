#pragma once
// The contents of one simulated memory chip (an EEPROM, an MCU's flash). A
// chip with a file lives in that file alone: it is read through a shared
// mapping of the file and every change is written to the file before the
// call returns, so that all the processes on the machine share one chip, as
// they share the board's, and a run that stops mid-write leaves a
// half-written chip that the next run sees.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

class CSimChipStore
{
public:
    // Memory only, filled with `fill`.
    CSimChipStore(size_t size, uint8_t fill = 0xFF);
    // Backed by a file: used as it is when it exists (a shorter file is
    // padded with `fill`, a longer one refused), created filled otherwise.
    CSimChipStore(const std::string& path, size_t size, uint8_t fill = 0xFF);
    // The same for another kind of kept file, named `what` in its errors.
    CSimChipStore(const std::string& what, const std::string& path, size_t size, uint8_t fill);
    ~CSimChipStore();
    CSimChipStore(const CSimChipStore&) = delete;
    CSimChipStore& operator=(const CSimChipStore&) = delete;

    size_t Size() const { return m_size; }
    const std::string& Path() const { return m_path; }
    uint8_t At(size_t offset) const;
    std::vector<uint8_t> Read(size_t offset, size_t length) const;
    void Write(size_t offset, std::span<const uint8_t> bytes);
    void Fill(size_t offset, size_t length, uint8_t value);

private:
    // Pads a file shorter than `size` with `fill`.
    void Prepare(uint8_t fill);
    void Map();
    const uint8_t* Bytes() const;
    void CheckRange(size_t offset, size_t length) const;
    // Writes the bytes to the file, or to memory without one.
    void Store(size_t offset, std::span<const uint8_t> bytes);

    std::string m_what;
    std::string m_path;
    size_t m_size;
    // The contents of a chip without a file.
    std::vector<uint8_t> m_bytes;
    int m_fd = -1;
    // The file's bytes, shared with every process that maps it.
    const uint8_t* m_mapped = nullptr;
};
