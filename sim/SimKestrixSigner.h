#pragma once
// The simulated microcode's image verification (VV), as the microcode does
// it: the image's certification package must hold a master certificate 2.0
// signed by the machine's root and a vendor certificate (the image's signing
// certificate) signed by that master; the signature record behind the
// package lists the image's ranges, whose dual FNV and Davies-Meyer hashes
// must match the hashes stored in the image and the RSA signatures the
// signing certificate's key made over them (the preserved data, then the
// body: the x86 and other blocks, the init-from-ROM segment and the package
// itself). The microcode sees the image only through push requests, so the
// check reads it through a window of the bytes pulled so far: when it needs
// bytes the window does not hold it says which, the model raises a push
// request for them and runs the check again from the start once they
// arrived. Everything is checked with OpenSSL here, independently of the
// program's own certificate code.

#include "core/platform/ITrustedRootSource.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

// What one push request may ask for: a byte count and an offset of the
// request word's fields.
constexpr uint32_t kSimPushMostBytes = 40;
constexpr uint32_t kSimPushOffsetLimit = 1u << 20;

// Where a push request reads: the image (its expansion-ROM chain) or its
// init-from-ROM segment.
enum class ESimImageSource
{
    Image,
    InitFromRom,
};

// The image bytes the microcode has pulled so far, per source.
class CSimImageWindow
{
public:
    void Clear();
    void Keep(ESimImageSource source, uint32_t offset, std::span<const uint8_t> bytes);
    // The first byte of [offset, offset + count) not pulled yet, if any.
    std::optional<uint64_t> FirstMissing(ESimImageSource source, uint64_t offset,
                                         uint64_t count) const;
    // The bytes at [offset, offset + count), every one of them pulled.
    std::vector<uint8_t> Bytes(ESimImageSource source, uint64_t offset, uint64_t count) const;

private:
    struct Space
    {
        std::vector<uint8_t> bytes;
        // Pulled spans, start to end, neither overlapping nor touching.
        std::map<uint64_t, uint64_t> held;
    };
    std::array<Space, 2> m_spaces;
};

// Microcode error codes of the verification.
enum : uint32_t
{
    kSimVVCertificateNotFound = 13,
    kSimVVCertificateParseFailed = 14,
    kSimVVCertificateVerifyFailed = 15,
    kSimVVSignatureRecordFailed = 16, // a range the record lists cannot be checked
    kSimVVImageSignatureFailed = 17,  // a hash or a signature over the ranges differs
};

struct SimPull
{
    uint32_t offset = 0;
    uint32_t count = 0; // at most kSimPushMostBytes, offset + count within kSimPushOffsetLimit
    ESimImageSource source = ESimImageSource::Image;
};

struct SimImageCheck
{
    // Bytes to pull before the check can go on.
    std::optional<SimPull> pull;
    // Once nothing is to be pulled: 0 accepted, else the error code.
    uint32_t error = 0;
};

// The check over the image as the window holds it, against the root.
SimImageCheck CheckSimImage(const CSimImageWindow& image, const TrustedRoot& root);
