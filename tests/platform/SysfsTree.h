#pragma once
// A temporary directory standing in for /sys, removed when the object goes.

#include "testkit/ScratchDirectory.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

class CSysfsTree
{
public:
    const std::filesystem::path& Root() const { return m_root.Path(); }
    std::filesystem::path PciRoot() const { return m_root / "bus" / "pci"; }
    std::filesystem::path PowerRoot() const { return m_root / "class" / "power_supply"; }

    // Writes a file, making its folders.
    void Write(const std::filesystem::path& file, const std::string& text) const;
    std::string Read(const std::filesystem::path& file) const;

    // A PCI function under bus/pci/devices with its ID attributes and a
    // d3cold_allowed of 1; bound to the named driver (which gets bind and unbind
    // files) unless the name is empty.
    std::filesystem::path AddPciFunction(const std::string& address, uint16_t vendor,
                                         uint16_t device, uint32_t classCode,
                                         const std::string& driver) const;
    // What the kernel does after an unbind: the driver link goes.
    void Unlink(const std::string& address) const;

private:
    testkit::CScratchDirectory m_root{"romvise-sysfs"};
};

// A FIFO in a file's place. A reader that opens it waiting for a writer would
// hang for good; a writer stands by here instead, lets such an open through
// with `text` and remembers it, so that the fault shows as a failed
// expectation rather than a hung test.
class CFifoInPlace
{
public:
    CFifoInPlace(const std::filesystem::path& file, std::string text);
    ~CFifoInPlace();
    CFifoInPlace(const CFifoInPlace&) = delete;
    CFifoInPlace& operator=(const CFifoInPlace&) = delete;

    // Whether a reader waited on the FIFO; stops the writer.
    bool ReaderWaited();

private:
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_readerWaited{false};
    std::thread m_writer;
};
