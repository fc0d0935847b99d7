// The simulated microcode's range hashes; see the header.

#include "sim/SimKestrixImageHashes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace
{
// FNV-1a 64-bit prime; each lane XORs in one byte, then multiplies by it.
constexpr uint64_t kFnvPrime = 0x100000001B3;
constexpr size_t kChunk = 256;
constexpr size_t kBlock = 16;
constexpr uint8_t kChunkFill = 0xED;

uint64_t Lane(const std::array<uint8_t, 16>& state, size_t first)
{
    uint64_t lane = 0;
    for (size_t i = 0; i < 8; ++i)
    {
        lane |= uint64_t{state[first + i]} << (8 * i);
    }
    return lane;
}

void PutLane(std::array<uint8_t, 16>& state, size_t first, uint64_t lane)
{
    for (size_t i = 0; i < 8; ++i)
    {
        state[first + i] = static_cast<uint8_t>(lane >> (8 * i));
    }
}

void AddFnv(std::array<uint8_t, 16>& state, std::span<const uint8_t> range)
{
    uint64_t lane0 = Lane(state, 0);
    uint64_t lane1 = Lane(state, 8);
    // Takes two bytes per step, even-indexed into lane 0 and odd-indexed into lane 1. For 3 bytes,
    // step one feeds bytes 0 and 1, and step two feeds byte 2 and 0xFF. An empty range leaves the
    // state unchanged.
    for (size_t i = 0; i < range.size(); i += 2)
    {
        lane0 ^= range[i];
        lane1 ^= i + 1 < range.size() ? range[i + 1] : 0xFF;
        lane0 *= kFnvPrime;
        lane1 *= kFnvPrime;
    }
    PutLane(state, 0, lane0);
    PutLane(state, 8, lane1);
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// H = AES-128-Decrypt(key, H) XOR H.
void Step(EVP_CIPHER_CTX* context, std::array<uint8_t, 16>& state, const uint8_t* key)
{
    // Two blocks of room, since OpenSSL wants the output sized at input plus one block.
    std::array<uint8_t, 2 * kBlock> plain{};
    int written = 0;
    // The message block is the key and the running state is the ciphertext. Passing a null cipher
    // keeps the ECB cipher that AddDaviesMeyer set, with padding off, so that init must come
    // first.
    if (EVP_DecryptInit_ex2(context, nullptr, key, nullptr, nullptr) != 1 ||
        EVP_DecryptUpdate(context, plain.data(), &written, state.data(), kBlock) != 1 ||
        written != static_cast<int>(kBlock))
    {
        throw std::runtime_error("AES-128 decryption failed");
    }
    for (size_t i = 0; i < kBlock; ++i)
    {
        state[i] ^= plain[i];
    }
}

void AddDaviesMeyer(std::array<uint8_t, 16>& state, std::span<const uint8_t> range)
{
    CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!context ||
        EVP_DecryptInit_ex2(context.get(), EVP_aes_128_ecb(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1)
    {
        throw std::runtime_error("AES-128 is not available");
    }
    // An empty range is one chunk of fill bytes.
    size_t done = 0;
    // The do-while runs at least once. A 300-byte range gives one full chunk and then 44 bytes
    // plus 212 fill bytes, and each chunk takes 16 Steps.
    do
    {
        std::array<uint8_t, kChunk> chunk;
        chunk.fill(kChunkFill);
        const size_t length = std::min(kChunk, range.size() - done);
        std::copy_n(range.begin() + static_cast<std::ptrdiff_t>(done), length, chunk.begin());
        for (size_t block = 0; block < kChunk; block += kBlock)
        {
            Step(context.get(), state, chunk.data() + block);
        }
        done += length;
    } while (done < range.size());
    // Byte 0 is 0x80 and the last four bytes hold the bit count big-endian. For 300 bytes that is
    // 2400 = 0x960, so bytes 14 and 15 are 0x09 and 0x60. The count keeps only 32 bits.
    std::array<uint8_t, kBlock> last{0x80};
    const auto bits = static_cast<uint32_t>(range.size() * 8);
    for (size_t i = 0; i < 4; ++i)
    {
        last[kBlock - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    }
    Step(context.get(), state, last.data());
}
} // namespace

void SimImageHashes::Add(std::span<const uint8_t> range)
{
    AddDaviesMeyer(daviesMeyer, range);
    AddFnv(fnv, range);
}
