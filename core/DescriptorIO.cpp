/*
 * Loops around read, write and pwrite that retry on EINTR and carry on after partial transfers.
 * ReadUpTo returns the total count, and the two writers return 0 or the failing errno.
 */
#include "core/DescriptorIO.h"

#include <cerrno>
#include <unistd.h>

// Passing done lets a caller resume an earlier partial read; with 10 bytes and done = 4, the read
// fills bytes[4..9]. When done already covers the span, nothing is read and done is returned.
ssize_t ReadUpTo(int fd, std::span<uint8_t> bytes, size_t done)
{
    while (done < bytes.size())
    {
        const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got < 0)
        {
            return -1;
        }
        if (got == 0)
        {
            // End of file: the count returned may be smaller than the span.
            break;
        }
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

int WriteAll(int fd, std::span<const uint8_t> bytes)
{
    while (!bytes.empty())
    {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            // Bytes written before the failure stay in the file.
            return errno;
        }
        bytes = bytes.subspan(static_cast<size_t>(written));
    }
    return 0;
}

int WriteAllAt(int fd, std::span<const uint8_t> bytes, off_t offset)
{
    while (!bytes.empty())
    {
        const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (written < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return errno;
        }
        if (written == 0)
        {
            // A file that takes nothing would keep the loop turning.
            return EIO;
        }
        bytes = bytes.subspan(static_cast<size_t>(written));
        // Moving the offset along with the span makes the next pwrite continue where this one
        // stopped; the descriptor's own offset is not touched.
        offset += static_cast<off_t>(written);
    }
    return 0;
}
