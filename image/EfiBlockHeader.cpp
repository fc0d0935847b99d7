/*
 * Turns fields of an EFI block header into values this program uses: how the driver is stored, and
 * readable names for subsystem and machine-type codes. Both name functions share one lookup, a
 * linear search of a small fixed table. A code with no matching row is still shown, as Unknown
 * with its hex value.
 */
#include "image/EfiBlockHeader.h"

#include "core/TextHelpers.h"

#include <algorithm>
#include <array>
#include <span>

namespace
{
struct ValueName
{
    uint16_t value;
    const char* name;
};

// "NAME (0xHHHH)" for a value the table names, "Unknown (0xHHHH)" otherwise.
std::string Named(std::span<const ValueName> names, uint16_t value)
{
    // The search returns the first row whose value matches; with no match it ends at names.end().
    const auto row = std::find_if(names.begin(), names.end(),
                                  [value](const ValueName& named) { return named.value == value; });
    const char* name = row != names.end() ? row->name : "Unknown";
    return std::string(name) + " (0x" + ToHex(value, 4) + ")";
}
} // namespace

EfiDriverStorage StorageOf(const std::optional<EfiBlockHeader>& header)
{
    // A block without an EFI header counts as compressed, the same as one whose header says so.
    if (!header || header->compressionType == efiheader::kCompressed)
    {
        return EfiDriverStorage::Compressed;
    }
    // Any compression value other than the two known ones counts as Unknown.
    return header->compressionType == efiheader::kUncompressed ? EfiDriverStorage::Plain
                                                               : EfiDriverStorage::Unknown;
}

std::string EfiSubsystemText(uint16_t subsystem)
{
    // The tables are static constexpr, so they are fixed at compile time and shared across calls.
    static constexpr std::array<ValueName, 4> kNames = {{
        {10, "EFI Application"},
        {11, "EFI Boot Service Driver"},
        {12, "EFI Runtime Driver"},
        {13, "EFI ROM"},
    }};
    return Named(kNames, subsystem);
}

std::string EfiMachineTypeText(uint16_t machineType)
{
    static constexpr std::array<ValueName, 10> kNames = {{
        {0x014C, "IA-32"},
        {0x0200, "Itanium"},
        {0x0EBC, "EFI Byte Code"},
        {0x8664, "x64"},
        {0x01C2, "ARM"},
        {0xAA64, "AArch64"},
        {0x5032, "RISC-V 32"},
        {0x5064, "RISC-V 64"},
        {0x6232, "LoongArch 32"},
        {0x6264, "LoongArch 64"},
    }};
    return Named(kNames, machineType);
}
