#pragma once
// Machine files: a JSON description of a simulated machine. The loader reads
// the parts every machine has (RAM, ACPI tables, PCI functions, access cost)
// and hands each device-model section to the reader registered for its
// "kind". A model kind joins by registering its reader (see
// RegisterBuiltinSimModels in sim/BuiltinModels.cpp).
//
//   {
//     "access_cost_ns": 100,
//     "power": {"ac": false, "battery_percent": 50, "charging": false},
//     "reboots_file": "reboots.txt",
//     "certificate_root": {"container": "root.salted", "pass_phrase": "root.pass"},
//     "ram": [{"base": "0x100000", "size": "0x100000"}],
//     "acpi": {"revision": 2, "rsdp": "0xF0010", "tables_at": "0xF1000",
//              "mcfg": [{"base": "0xE0000000", "start_bus": 0, "end_bus": 255}]},
//     "display_file": "display.txt",
//     "pci_needs_root": false,
//     "kill": {"at": "after-unbind", "signal": "SIGKILL", "count": 1},
//     "pci": [{"address": "00:01.0", "vendor": "0x10B5", "device": "0x8747",
//              "class": "0x060400", "bridge": {"secondary": 1, "subordinate": 1},
//              "port": 1, "bars": [{"index": 0, "size": "0x20000", "address": "0xF0000000"}],
//              "command": "0x6",
//              "config": [{"offset": "0x64", "value": "0x3", "writable": "0x3"}],
//              "capabilities": [{"id": "0x05", "body": [0, 0]}],
//              "model": {"kind": "registers", ...}}],
//     "devices": [{"kind": "...", ...}]
//   }
//
// "display_file" names the file (relative to the machine file's folder) to
// which each process appends a line for every unbind and bind of a display
// driver ("unbind 0000:01:00.0", "bind 0000:01:00.0") and, when it ends, one
// line for each display with a driver saying the state it ends in
// ("end 0000:01:00.0 bound" or "... unbound"). A process that dies (a
// simulated power loss) writes no end lines. The record is also the display
// driver's state across processes, as the operating system keeps it while the
// machine runs: a process finds each driver as the record's last line about
// it leaves it, and bound when there is none since the last "power on" line
// (which makemachine --power-on writes: the machine boots with every driver
// bound). As on Linux, the record keeps whether a driver is bound, never the
// name of one a process unbound: a process finds a function an earlier one
// left unbound without a driver (problem 28), and binds it again only to a
// driver it names (the programs read the name from their note in the state
// folder, core/DisplayNotes.h). Every display function's driver is "korvan".
//
// "kill" kills a program's process on the spot at a named point of its run,
// with a named signal (sim/SimKillPoint.h lists both); the machine runs on.
//
// The file beside a serial flash chip's contents "file" (that path with
// ".status" added) holds the one byte of its status register's non-volatile
// bits (the part's, sim/SimFlashParts.cpp), and a second byte, status
// register 2, on a part that has one: a status write that changes them
// rewrites it, and a later process powers the part up with them, so that a
// chip left write-protected stays protected. Without the file the part powers
// up with the section's "status" (and, with the fault "complement_protect",
// CMP set in status register 2).
//
// A BAR's size is a power of two of at least 16 bytes, its address (0 for
// unassigned) is aligned to its size, and a "mem32" BAR lies below 4 GiB.
// "placed": false keeps the address in the register but has the system report
// no range for the BAR, as Linux does for one it could not fit in its address
// space (a zero line in the function's `resource` file).
// Numbers are JSON integers or "0x" hexadecimal strings. File paths inside a
// section are relative to the machine file's folder (SimLoadContext::ResolvePath),
// as is "reboots_file", where the machine keeps the count of reboots asked of
// it (without it the count lives only in memory). Every file named here, and
// a chip's ".status" file, is read and written through sim/SimFiles.h: a file
// that is no regular file, is past its bound or, for one the machine writes,
// is a link fails the load with its name and the reason.
//
// A GPU of kind 9-12 answers the ECID request of its Kestrix microcontroller
// (the device of "kind": "kestrix" in "devices") with the 32 bytes of that
// section's "ecid": the SHA-256 hash of the GPU's ECID, one GPU's alone.
// Without it the microcontroller answers an ECID of its own, derived from the
// machine file's folder and the name of its GPU, so that no two GPUs share
// one, of one machine or of two (SimDefaultEcid, sim/SimKestrix.h). A card is its GPU and its chip: moving a
// card to another slot moves both its chip's file and its "ecid"
// (makemachine --ecid sets it per GPU).
//
// "certificate_root" names the root certificate 2.0 that the programs trust
// on this machine in place of their built-in root: a file with its "Salted__"
// container and a file with the pass phrase that opens it. It lets images
// signed under a test chain pass the certificate checks of a simulated
// adapter: the programs' own (through the platform's trusted-root service)
// and the simulated Kestrix microcode's, which trusts the same root. It
// belongs to the simulated machine only: a program on real hardware always
// trusts its built-in root, and nothing but a machine file can name another.
//
// "pci_needs_root": true makes the machine's PCI access root's alone, as
// Linux makes it: a program run by another user is refused when it opens the
// driver, in Linux's words. Without it every user reaches the machine.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

class CSimMachine;
class CSimPciFunction;
class ISimDevice;

struct SimLoadContext
{
    CSimMachine& machine;
    std::filesystem::path baseDirectory;
    // The function whose "model" section is read; null for "devices".
    CSimPciFunction* function = nullptr;

    std::string ResolvePath(const std::string& path) const;
};

// Builds the device model of one section; the loader adds it to the machine.
using SimModelReader = std::function<std::shared_ptr<ISimDevice>(const nlohmann::json& section,
                                                                 SimLoadContext& context)>;

class CSimModelRegistry
{
public:
    void Register(const std::string& kind, SimModelReader reader);
    const SimModelReader* Find(const std::string& kind) const;

    // The registry with every model kind of the simulator.
    static const CSimModelRegistry& Builtin();

private:
    std::map<std::string, SimModelReader> m_readers;
};

// Registers the readers of the simulator's model kinds.
void RegisterBuiltinSimModels(CSimModelRegistry& registry);

// Field readers for model readers. Each raises std::runtime_error naming the
// field when it is missing or malformed.
uint64_t SimJsonNumber(const nlohmann::json& value, const std::string& what);
uint64_t SimJsonNumber(const nlohmann::json& object, const std::string& key, uint64_t fallback);
uint64_t SimJsonRequiredNumber(const nlohmann::json& object, const std::string& key);

// The display record's line for a machine powered on again.
inline constexpr const char* kSimDisplayPowerOnLine = "power on";

// The file in a machine's folder that holds the identity of its present
// boot (one line), as Linux's boot_id does; makemachine writes a new one at
// each boot.
inline constexpr const char* kSimBootIdFile = "boot_id";

// Where a serial flash chip with its contents in `contentsFile` keeps its
// non-volatile status bits.
std::string SimChipStatusFile(const std::string& contentsFile);
// Where it keeps what the part holds while the machine runs (see
// sim/SimSpiFlash.h); a power-up removes the file.
inline constexpr const char* kSimChipPoweredSuffix = ".powered";
std::string SimChipPoweredFile(const std::string& contentsFile);

// A failure in a machine file carries "Machine file <path>: <reason>".
std::shared_ptr<CSimMachine>
LoadMachineFile(const std::string& path,
                const CSimModelRegistry& registry = CSimModelRegistry::Builtin());
std::shared_ptr<CSimMachine>
LoadMachineJson(const nlohmann::json& description, const std::filesystem::path& baseDirectory,
                const CSimModelRegistry& registry = CSimModelRegistry::Builtin());
