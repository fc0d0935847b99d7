/*
 * CSysfsTree builds a fake sysfs tree in a scratch folder. Write creates parent folders and
 * truncates, Read returns a file whole, and AddPciFunction lays out a device's attribute files
 * plus, when a driver is named, a relative driver link that Unlink removes. CFifoInPlace puts a
 * FIFO where a file was and starts a writer thread that first waits out a grace period, then keeps
 * trying a non-blocking open for writing; a successful open shows a reader was blocked there.
 * ReaderWaited, also run by the destructor, stops and joins that thread before reporting.
 */
#include "tests/platform/SysfsTree.h"

#include "core/TextHelpers.h"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
// Code under test that looks at the path and moves on within this time is not counted as a waiting
// reader.
constexpr std::chrono::milliseconds kPassingTime(300);
}

void CSysfsTree::Write(const fs::path& file, const std::string& text) const
{
    fs::create_directories(file.parent_path());
    // An empty text still creates or empties the file, which is how the bind and unbind files
    // appear.
    std::ofstream(file, std::ios::trunc) << text;
}

std::string CSysfsTree::Read(const fs::path& file) const
{
    std::ifstream in(file);
    std::ostringstream text;
    // A missing file fails to open and leaves the result empty.
    text << in.rdbuf();
    return text.str();
}

fs::path CSysfsTree::AddPciFunction(const std::string& address, uint16_t vendor, uint16_t device,
                                    uint32_t classCode, const std::string& driver) const
{
    const fs::path dir = PciRoot() / "devices" / address;
    Write(dir / "vendor", "0x" + ToHex(vendor, 4) + "\n");
    Write(dir / "device", "0x" + ToHex(device, 4) + "\n");
    Write(dir / "class", "0x" + ToHex(classCode, 6) + "\n");
    Write(dir / "revision", "0xa1\n");
    Write(dir / "d3cold_allowed", "1\n");
    if (!driver.empty())
    {
        const fs::path driverDir = PciRoot() / "drivers" / driver;
        Write(driverDir / "bind", "");
        Write(driverDir / "unbind", "");
        // The link is relative to devices/<address>, so it resolves into bus/pci/drivers wherever
        // the scratch root lies.
        fs::create_directory_symlink(fs::path("../../drivers") / driver, dir / "driver");
    }
    return dir;
}

void CSysfsTree::Unlink(const std::string& address) const
{
    // Only the link is removed; the driver folder with its bind and unbind files stays for a later
    // bind.
    fs::remove(PciRoot() / "devices" / address / "driver");
}

CFifoInPlace::CFifoInPlace(const fs::path& file, std::string text)
{
    // mkfifo fails when the path already exists, so the old file goes first.
    fs::remove(file);
    if (::mkfifo(file.c_str(), 0600) != 0)
    {
        throw std::runtime_error("cannot make a FIFO at " + file.string());
    }
    m_writer = std::thread(
        [this, file, text = std::move(text)]
        {
            // A non-blocking open for writing succeeds only while a reader
            // has the FIFO open. The writer first gives the code under test
            // time to pass the FIFO by: a reader still there later waits on it.
            const auto start = std::chrono::steady_clock::now();
            while (!m_stop && std::chrono::steady_clock::now() < start + kPassingTime)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            while (!m_stop && std::chrono::steady_clock::now() < start + std::chrono::seconds(20))
            {
                // Opened without blocking, so the open fails at once while no reader is present,
                // and the loop polls every 2 ms.
                const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0)
                {
                    // The flag is set before the write, so it records the waiting reader even if
                    // the write is short.
                    m_readerWaited = true;
                    [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
                    ::close(fd);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
}

CFifoInPlace::~CFifoInPlace()
{
    ReaderWaited();
}

bool CFifoInPlace::ReaderWaited()
{
    // Setting the stop flag first makes the thread leave either loop within about 2 ms rather than
    // running its full 20 s.
    m_stop = true;
    if (m_writer.joinable())
    {
        m_writer.join();
    }
    // Read only after the join, so the value is final.
    return m_readerWaited;
}
