#pragma once
// The two hashes the simulated microcode takes over an image's signed
// ranges, computed here with OpenSSL and by nothing of the programs: the
// dual FNV-1a-64 hash (two 64-bit lanes fed a byte each per step, an odd end
// feeding 0xFF to the second lane) and the AES-128 Davies-Meyer hash
// (256-byte chunks filled up with 0xED, H = AES-128-Decrypt(key block, H) XOR
// H for every 16-byte block, then a final block holding the bit length).
// Both carry their state from range to range; every range ends with its own
// padding.

#include <array>
#include <cstdint>
#include <span>

struct SimImageHashes
{
    // Lane 0 in bytes 0-7, lane 1 in bytes 8-15, each little-endian.
    std::array<uint8_t, 16> fnv{};
    std::array<uint8_t, 16> daviesMeyer = {0xBE, 0xBE, 0xBE, 0xBE, 0xBE, 0xBE, 0xBE, 0xBE,
                                           0xBE, 0xBE, 0xBE, 0xBE, 0xBE, 0xBE, 0xBE, 0xBE};

    // Hashes one range into both states: Davies-Meyer first, then FNV.
    void Add(std::span<const uint8_t> range);
};
