#include "image/EfiBlockHeader.h"

#include "core/TextHelpers.h"

#include <array>
#include <utility>

namespace
{
std::string Named(const char* name, uint16_t value)
{
    return std::string(name) + " (0x" + ToHex(value, 4) + ")";
}
} // namespace

EfiDriverStorage StorageOf(const std::optional<EfiBlockHeader>& header)
{
    if (!header || header->compressionType == efiheader::kCompressed)
    {
        return EfiDriverStorage::Compressed;
    }
    return header->compressionType == efiheader::kUncompressed ? EfiDriverStorage::Plain
                                                               : EfiDriverStorage::Unknown;
}

std::string EfiSubsystemText(uint16_t subsystem)
{
    static constexpr std::array<std::pair<uint16_t, const char*>, 4> kNames = {{
        {10, "EFI Application"},
        {11, "EFI Boot Service Driver"},
        {12, "EFI Runtime Driver"},
        {13, "EFI ROM"},
    }};
    for (const auto& [value, name] : kNames)
    {
        if (value == subsystem)
        {
            return Named(name, subsystem);
        }
    }
    return Named("Unknown", subsystem);
}

std::string EfiMachineTypeText(uint16_t machineType)
{
    static constexpr std::array<std::pair<uint16_t, const char*>, 10> kNames = {{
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
    for (const auto& [value, name] : kNames)
    {
        if (value == machineType)
        {
            return Named(name, machineType);
        }
    }
    return Named("Unknown", machineType);
}
