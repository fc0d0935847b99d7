#pragma once
// The EFI header a PCI option ROM's EFI block carries (the UEFI standard,
// "PCI Option ROM" EFI image header): its signature 0x0EF1, the driver's
// subsystem and machine type, how the driver is stored and where it starts.
// Blocks of images made without one keep their driver, compressed, right
// behind their data structures.

#include <cstdint>
#include <optional>
#include <string>

namespace efiheader
{
// Fields, from the block's start.
inline constexpr uint32_t kSignatureOffset = 0x04; // 32-bit
inline constexpr uint32_t kSubsystemOffset = 0x08;
inline constexpr uint32_t kMachineTypeOffset = 0x0A;
inline constexpr uint32_t kCompressionTypeOffset = 0x0C;
inline constexpr uint32_t kImageOffsetOffset = 0x16; // the driver's offset in the block
inline constexpr uint32_t kSize = 0x18;              // up to the PCIR pointer

inline constexpr uint32_t kSignature = 0x0EF1;
inline constexpr uint16_t kUncompressed = 0;
inline constexpr uint16_t kCompressed = 1; // the UEFI compression algorithm
} // namespace efiheader

struct EfiBlockHeader
{
    uint16_t subsystem = 0;
    uint16_t machineType = 0;
    uint16_t compressionType = 0;
    uint16_t imageOffset = 0;
};

// How the driver of an EFI block is stored: compressed (every block without
// an EFI header, and those whose header says so), as it is, or in a form
// this program cannot read.
enum class EfiDriverStorage
{
    Compressed,
    Plain,
    Unknown,
};

EfiDriverStorage StorageOf(const std::optional<EfiBlockHeader>& header);

// "EFI Boot Service Driver (0x000B)", "x64 (0x8664)": the names the UEFI
// standard gives the values, and the values themselves.
std::string EfiSubsystemText(uint16_t subsystem);
std::string EfiMachineTypeText(uint16_t machineType);
