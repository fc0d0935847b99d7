/*
 * Fills a 16-byte identity from getrandom and renders it as lower-case hexadecimal, two digits per
 * byte, so every identity's text is 32 characters.
 */
#include "core/RandomId.h"

#include "core/Exceptions.h"
#include "core/TextHelpers.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/random.h>

RandomId NewRandomId()
{
    RandomId id{};
    size_t filled = 0;
    // getrandom may return fewer bytes than asked, so the loop asks again for the rest until all
    // 16 are filled.
    while (filled < id.size())
    {
        const ssize_t got = ::getrandom(id.data() + filled, id.size() - filled, 0);
        if (got < 0)
        {
            // A signal that interrupts the wait is not a failure: the same request is made again.
            if (errno == EINTR)
            {
                continue;
            }
            throw io_error(std::string("Cannot make an identity from the system's random source: ") +
                           std::strerror(errno));
        }
        filled += static_cast<size_t>(got);
    }
    return id;
}

std::string RandomIdText(const RandomId& id)
{
    std::string hex;
    for (const uint8_t byte : id)
    {
        hex += ToHex64(byte, 2, HexCase::Lower);
    }
    return hex;
}
