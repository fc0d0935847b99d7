#pragma once
// What makemachine's usage text and its machine builder share: the chip
// every GPU gets by default, the files the machine keeps its history in, the
// faults a machine can be given, and the usage text itself.

#include <cstdint>
#include <string>

inline constexpr const char* kDefaultPart = "EF/3013";
// The files in FOLDER that count the reboots asked of the machine and record
// its display drivers' unbinds and binds.
inline constexpr const char* kRebootsFile = "reboots.txt";
inline constexpr const char* kDisplayFile = "display.txt";

// The faults a chip, a GPU or a Kestrix microcontroller can be given, with the
// machine-file key each sets, whether it takes a value, and the device kinds
// whose GPUs have what it acts on.
struct FaultSpec
{
    const char* name;
    const char* section; // "eeprom", "gpu" or "kestrix"
    const char* key;
    const char* value; // what the value is; null for a fault without one
    uint32_t lowestKind;
    uint32_t highestKind;
    const char* meaning;
    // The fault acts on the standard command set's write enable or status
    // register, which a part with SST's own commands does not have.
    bool standardCommandsOnly = false;
    // The part must have what the fault acts on: a block-protection register
    // it can lock down, a CMP bit in status register 2, or deep power-down.
    enum class Needs
    {
        Nothing,
        LockDown,
        ComplementBit,
        DeepPowerDown,
    };
    Needs needs = Needs::Nothing;
};

inline constexpr FaultSpec kFaults[] = {
    {"stuck-bits", "eeprom", "stuck_bits", "OFFSET:MASK:VALUE", 5, 13,
     "the chip's bits of MASK at OFFSET always read VALUE (hex)"},
    {"never-ready", "eeprom", "never_ready", nullptr, 5, 13, "the chip never leaves busy"},
    {"lose-write-enable", "eeprom", "lose_write_enable", nullptr, 5, 13,
     "the chip drops every write enable", true},
    {"write-protect-pin", "eeprom", "write_protect_pin", nullptr, 5, 13,
     "the chip's write-protect pin is held: its status register cannot be written", true},
    {"locked-down", "eeprom", "block_protection_locked_down", nullptr, 5, 13,
     "other software locked the chip's block-protection register down (SST26):\n"
     "          nothing changes it until the machine powers up again (--power-on)",
     true, FaultSpec::Needs::LockDown},
    {"cmp-set", "eeprom", "complement_protect", nullptr, 5, 13,
     "the CMP bit of the chip's status register 2 is set (W25Q80BV, GD25Q40),\n"
     "          which inverts what its block-protect bits protect",
     true, FaultSpec::Needs::ComplementBit},
    {"deep-power-down", "eeprom", "deep_power_down", nullptr, 5, 8,
     "other software put the chip into deep power-down (kinds 5-8, whose chip the\n"
     "          program drives itself): it ignores every command but its release (0xAB)\n"
     "          until then, or until the machine powers up again (--power-on)",
     true, FaultSpec::Needs::DeepPowerDown},
    {"extra-busy-reads", "eeprom", "extra_busy_reads", "N", 5, 13,
     "the chip reads busy N (decimal) more times after each operation"},
    {"pll-never-locks", "gpu", "pll_never_locks", nullptr, 10, 12,
     "the GPU's PLL never locks (kinds 10-12)"},
    {"kestrix-reset-never-ready", "kestrix", "reset_never_ready", nullptr, 9, 13,
     "the Kestrix engine never leaves reset (kinds 9-13)"},
    {"kestrix-dma-never-idle", "kestrix", "dma_never_idle", nullptr, 9, 13,
     "the Kestrix DMA never goes idle (kinds 9-13)"},
};

// The text of --help: the synopsis, every option, the adapters and chips
// the machine can have, and the faults.
std::string MachineUsage();
