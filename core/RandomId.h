#pragma once
// Identities made from the operating system's random source: 128 bits, so
// that no two things given one ever meet, whatever their content.

#include <array>
#include <cstdint>
#include <string>

using RandomId = std::array<uint8_t, 16>;

// A new identity from the system's random source (getrandom(2), waiting for
// the pool at boot as it does). Throws io_error when the system gives none.
RandomId NewRandomId();

// The identity in lower-case hexadecimal, as file names carry it.
std::string RandomIdText(const RandomId& id);
