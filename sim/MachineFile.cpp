/*
 * Builds a simulated machine from a JSON description. LoadMachineFile reads the file with a size
 * cap, parses it and hands the object to LoadMachineJson, which reads the top-level keys in a
 * fixed order through helpers that check types and ranges and throw std::runtime_error.
 * LoadMachineFile turns those errors into user_error naming the file. Relative file names resolve
 * against the description's directory through SimLoadContext, and device models come from readers
 * looked up by their "kind" in a CSimModelRegistry.
 */
#include "sim/MachineFile.h"

#include "core/Exceptions.h"
#include "core/TextHelpers.h"
#include "sim/AcpiTableBuilder.h"
#include "sim/SimDisplay.h"
#include "sim/SimFiles.h"
#include "sim/SimMachine.h"
#include "sim/SimPlatform.h"

#include <iomanip>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>

using nlohmann::json;

// Absolute paths are kept as given; others join under baseDirectory, so "chip.bin" with base
// "boards" becomes "boards/chip.bin".
std::string SimLoadContext::ResolvePath(const std::string& path) const
{
    const std::filesystem::path given(path);
    return given.is_absolute() ? path : (baseDirectory / given).string();
}

// A contents file "eeprom.bin" keeps its status in "eeprom.bin.status".
std::string SimChipStatusFile(const std::string& contentsFile)
{
    return contentsFile + ".status";
}

std::string SimChipPoweredFile(const std::string& contentsFile)
{
    return contentsFile + kSimChipPoweredSuffix;
}

// Registering a kind again replaces its earlier reader.
void CSimModelRegistry::Register(const std::string& kind, SimModelReader reader)
{
    m_readers[kind] = std::move(reader);
}

// Returns a pointer into the registry, or null for an unknown kind.
const SimModelReader* CSimModelRegistry::Find(const std::string& kind) const
{
    const auto found = m_readers.find(kind);
    return found == m_readers.end() ? nullptr : &found->second;
}

// Built once, on the first call, by RegisterBuiltinSimModels; a function-local static is
// initialised only once even with concurrent callers.
const CSimModelRegistry& CSimModelRegistry::Builtin()
{
    static const CSimModelRegistry registry = []
    {
        CSimModelRegistry built;
        RegisterBuiltinSimModels(built);
        return built;
    }();
    return registry;
}

// Accepts a JSON unsigned number, a non-negative integer, or a string of decimal digits or
// 0x-prefixed hex digits; anything else, floats and negatives included, throws naming `what`.
// "0x1F" gives 31, while "12abc" stops after two of five characters and throws.
uint64_t SimJsonNumber(const json& value, const std::string& what)
{
    if (value.is_number_unsigned())
    {
        return value.get<uint64_t>();
    }
    if (value.is_number_integer() && value.get<int64_t>() >= 0)
    {
        return static_cast<uint64_t>(value.get<int64_t>());
    }
    if (value.is_string())
    {
        const std::string text = value.get<std::string>();
        // The prefix counts only when digits follow it: "0x" alone is parsed as decimal, stops
        // after the 0 and is refused.
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        const std::string digits = hex ? text.substr(2) : text;
        size_t used = 0;
        // std::stoull throws when there are no digits or the value passes 64 bits, as
        // "99999999999999999999" does; both fall through to the error below.
        try
        {
            const uint64_t number = std::stoull(digits, &used, hex ? 16 : 10);
            // std::stoull accepts a leading sign and wraps a negative value, so "-1" would come
            // back as the largest value; the sign checks refuse it and the length check refuses
            // trailing characters.
            if (used == digits.size() && !digits.empty() && digits[0] != '-' && digits[0] != '+')
            {
                return number;
            }
        }
        catch (const std::exception&)
        {
        }
    }
    throw std::runtime_error(what + " is not a number: " + value.dump());
}

// A missing key gives `fallback`, but a present key with a bad value still throws, named by the
// key.
uint64_t SimJsonNumber(const json& object, const std::string& key, uint64_t fallback)
{
    return object.contains(key) ? SimJsonNumber(object.at(key), key) : fallback;
}

// Also throws when `object` is not an object at all, such as a number where a section was
// expected.
uint64_t SimJsonRequiredNumber(const json& object, const std::string& key)
{
    if (!object.is_object() || !object.contains(key))
    {
        throw std::runtime_error("missing \"" + key + "\"");
    }
    return SimJsonNumber(object.at(key), key);
}

namespace
{
// A machine file describes a few functions and devices; far more than any
// needs.
constexpr uint64_t kMachineFileBytes = 16u << 20;

// The limit is inclusive: Narrow<uint8_t>(255, 0xFF, ...) passes, 256 throws naming `what`.
template <class T> T Narrow(uint64_t value, uint64_t limit, const std::string& what)
{
    if (value > limit)
    {
        throw std::runtime_error(what + " is out of range: " + std::to_string(value));
    }
    return static_cast<T>(value);
}

// "BB:DD.F" in hexadecimal.
void ParseAddress(const json& section, uint8_t& bus, uint8_t& device, uint8_t& function)
{
    if (!section.contains("address") || !section.at("address").is_string())
    {
        throw std::runtime_error("a PCI function needs \"address\": \"BB:DD.F\"");
    }
    const std::string text = section.at("address").get<std::string>();
    unsigned b = 0;
    unsigned d = 0;
    unsigned f = 0;
    char tail = 0;
    // Exactly 3 conversions means nothing followed the function number, since a trailing character
    // is caught by %c and makes 4. "00:1f.3" gives bus 0, device 31, function 3; "00:1f.3x" and
    // "00:20.0" are refused.
    if (std::sscanf(text.c_str(), "%x:%x.%x%c", &b, &d, &f, &tail) != 3 || b > 0xFF || d > 31 ||
        f > 7)
    {
        throw std::runtime_error("bad PCI address \"" + ShownText(text) + "\"");
    }
    bus = static_cast<uint8_t>(b);
    device = static_cast<uint8_t>(d);
    function = static_cast<uint8_t>(f);
}

ESimBarKind ParseBarKind(const json& bar)
{
    // A BAR without "type" is a 32-bit memory BAR.
    const std::string type = bar.value("type", std::string("mem32"));
    if (type == "mem32")
    {
        return ESimBarKind::Memory32;
    }
    if (type == "mem64")
    {
        return ESimBarKind::Memory64;
    }
    if (type == "io")
    {
        return ESimBarKind::Io;
    }
    throw std::runtime_error("unknown BAR type \"" + type + "\"");
}

// A BAR as hardware can have it: a size that is a power of two of at least
// 16 bytes, an address aligned to that size, and a 32-bit memory BAR wholly
// below 4 GiB. The error names the function and the BAR.
void ValidateBar(uint8_t bus, uint8_t device, uint8_t function, int index, const SimBar& bar)
{
    // Builds a prefix such as "PCI function 00:1F.3 BAR2: "; setw applies to the next field only,
    // so the function digit prints unpadded.
    std::ostringstream where;
    where << "PCI function " << std::uppercase << std::hex << std::setfill('0') << std::setw(2)
          << unsigned{bus} << ":" << std::setw(2) << unsigned{device} << "." << unsigned{function}
          << " BAR" << std::dec << index << ": ";
    const auto hex = [](uint64_t value) { return ToHexString64(value, 1, HexCase::Lower); };
    // A power of two has one bit set, so size & (size - 1) is zero: 0x3000 & 0x2FFF is 0x2000, and
    // that size is refused.
    if (bar.size < 16 || (bar.size & (bar.size - 1)) != 0)
    {
        throw std::runtime_error(where.str() + "size " + hex(bar.size) +
                                 " is not a power of two of at least 16 bytes");
    }
    // The address may have no bits below its size: 0xFE001000 with size 0x2000 leaves 0x1000 and
    // is refused.
    if ((bar.address & (bar.size - 1)) != 0)
    {
        throw std::runtime_error(where.str() + "address " + hex(bar.address) +
                                 " is not aligned to its size " + hex(bar.size));
    }
    // Comparing size with the room left below 4 GiB avoids overflowing address + size: at
    // 0xFFFFF000 only 0x1000 bytes remain, so a 0x2000 BAR is refused.
    if (bar.kind == ESimBarKind::Memory32 &&
        (bar.address >= 0x100000000ull || bar.size > 0x100000000ull - bar.address))
    {
        throw std::runtime_error(where.str() +
                                 "a 32-bit memory BAR must lie below 4 GiB (address " +
                                 hex(bar.address) + ", size " + hex(bar.size) + ")");
    }
}

// Every element must be a number from 0 to 255; a value that is not a list throws before any
// element is read.
std::vector<uint8_t> ParseBytes(const json& list, const std::string& what)
{
    std::vector<uint8_t> bytes;
    if (!list.is_array())
    {
        throw std::runtime_error(what + " must be a list of bytes");
    }
    for (const json& item : list)
    {
        bytes.push_back(Narrow<uint8_t>(SimJsonNumber(item, what), 0xFF, what));
    }
    return bytes;
}

// The reader gets the whole section, "kind" included, and the context, whose function is set only
// for a model under a PCI function.
std::shared_ptr<ISimDevice> ReadModel(const json& section, SimLoadContext& context,
                                      const CSimModelRegistry& registry)
{
    if (!section.is_object() || !section.contains("kind") || !section.at("kind").is_string())
    {
        throw std::runtime_error("a device model needs a \"kind\"");
    }
    const std::string kind = section.at("kind").get<std::string>();
    const SimModelReader* reader = registry.Find(kind);
    if (!reader)
    {
        throw std::runtime_error("unknown device model kind \"" + kind + "\"");
    }
    return (*reader)(section, context);
}

// Adds one PCI function and sets it up in order: IDs (vendor and device required, class and
// revision defaulting to 0), subsystem, bridge buses, BARs, command and status, raw config
// entries, capabilities, port number and last an attached model.
void ReadFunction(const json& section, SimLoadContext& context, const CSimModelRegistry& registry)
{
    uint8_t bus = 0;
    uint8_t device = 0;
    uint8_t number = 0;
    ParseAddress(section, bus, device, number);
    CSimPciFunction& function = context.machine.AddFunction(bus, device, number);
    function.SetIds(Narrow<uint16_t>(SimJsonRequiredNumber(section, "vendor"), 0xFFFF, "vendor"),
                    Narrow<uint16_t>(SimJsonRequiredNumber(section, "device"), 0xFFFF, "device"),
                    Narrow<uint32_t>(SimJsonNumber(section, "class", 0), 0xFFFFFF, "class"),
                    Narrow<uint8_t>(SimJsonNumber(section, "revision", 0), 0xFF, "revision"));
    if (section.contains("subsystem"))
    {
        const json& subsystem = section.at("subsystem");
        function.SetSubsystem(
            Narrow<uint16_t>(SimJsonRequiredNumber(subsystem, "vendor"), 0xFFFF, "vendor"),
            Narrow<uint16_t>(SimJsonRequiredNumber(subsystem, "device"), 0xFFFF, "device"));
    }
    if (section.contains("bridge"))
    {
        const json& bridge = section.at("bridge");
        function.MakeBridge(
            bus, Narrow<uint8_t>(SimJsonRequiredNumber(bridge, "secondary"), 0xFF, "secondary"),
            Narrow<uint8_t>(SimJsonRequiredNumber(bridge, "subordinate"), 0xFF, "subordinate"));
    }
    for (const json& bar : section.value("bars", json::array()))
    {
        // Indices run from 0 to 5; size is required, while type defaults to mem32, prefetchable to
        // false, address to 0 and placed to true.
        const int index = Narrow<int>(SimJsonRequiredNumber(bar, "index"), 5, "BAR index");
        const SimBar parsed{SimJsonRequiredNumber(bar, "size"), ParseBarKind(bar),
                            bar.value("prefetchable", false), SimJsonNumber(bar, "address", 0),
                            bar.value("placed", true)};
        ValidateBar(bus, device, number, index, parsed);
        function.SetBar(index, parsed);
    }
    if (section.contains("command"))
    {
        // The command and status registers sit at offsets 0x04 and 0x06 of the standard PCI
        // configuration header, two bytes each.
        function.Store(
            0x04, 2,
            Narrow<uint16_t>(SimJsonNumber(section.at("command"), "command"), 0xFFFF, "command"));
    }
    if (section.contains("status"))
    {
        function.Store(
            0x06, 2,
            Narrow<uint16_t>(SimJsonNumber(section.at("status"), "status"), 0xFFFF, "status"));
    }
    // Each entry stores `value` at an offset up to 0xFFF with a width up to 4 (default 4) and sets
    // its writable and write-one-to-clear masks, both 0 unless given; these entries are applied
    // after command and status.
    for (const json& entry : section.value("config", json::array()))
    {
        const uint32_t offset =
            Narrow<uint32_t>(SimJsonRequiredNumber(entry, "offset"), 0xFFF, "config offset");
        const unsigned width = Narrow<unsigned>(SimJsonNumber(entry, "width", 4), 4, "width");
        function.Store(offset, width,
                       Narrow<uint32_t>(SimJsonNumber(entry, "value", 0), 0xFFFFFFFF, "value"));
        function.SetWritableMask(
            offset, width,
            Narrow<uint32_t>(SimJsonNumber(entry, "writable", 0), 0xFFFFFFFF, "writable"));
        function.SetWriteOneToClearMask(
            offset, width, Narrow<uint32_t>(SimJsonNumber(entry, "w1c", 0), 0xFFFFFFFF, "w1c"));
    }
    for (const json& capability : section.value("capabilities", json::array()))
    {
        // A capability without "body" gets an empty one.
        function.AddCapability(
            Narrow<uint8_t>(SimJsonRequiredNumber(capability, "id"), 0xFF, "capability id"),
            ParseBytes(capability.value("body", json::array()), "capability body"));
    }
    if (section.contains("port"))
    {
        function.SetPortNumber(
            Narrow<uint8_t>(SimJsonNumber(section.at("port"), "port"), 0xFF, "port"));
    }
    if (section.contains("model"))
    {
        // The model's context carries this function so its reader can bind to it; top-level
        // devices get a null function.
        SimLoadContext modelContext{context.machine, context.baseDirectory, &function};
        context.machine.AddDevice(ReadModel(section.at("model"), modelContext, registry));
    }
}

// {"ac": true, "battery_percent": 50, "charging": false}; no battery_percent
// means no battery.
void ReadPower(const json& section, CSimMachine& machine)
{
    // A missing "ac" means on line; the battery percentage is capped at 100, and without one the
    // machine reports no battery and an unknown percentage.
    PowerStatus& power = machine.Power();
    power.acLineStatus =
        section.value("ac", true) ? PowerStatus::kAcOnline : PowerStatus::kAcOffline;
    if (section.contains("battery_percent"))
    {
        power.batteryLifePercent =
            Narrow<uint8_t>(SimJsonNumber(section.at("battery_percent"), "battery_percent"), 100,
                            "battery_percent");
        power.batteryFlag =
            BatteryFlagFor(power.batteryLifePercent, section.value("charging", false));
    }
    else
    {
        power.batteryFlag = PowerStatus::kNoSystemBattery;
        power.batteryLifePercent = PowerStatus::kPercentUnknown;
    }
}

// Fills a CAcpiTableBuilder and builds the tables into the machine. The revision defaults to 2 and
// the tables to 0xF1000; with an "ebda" object the RSDP goes there (segment required, offset
// default 16, at most 0x3DC), otherwise at "rsdp", default 0xF0000 and at most 0xFFFDC.
void ReadAcpi(const json& section, CSimMachine& machine)
{
    CAcpiTableBuilder builder;
    builder.SetRevision(Narrow<uint8_t>(SimJsonNumber(section, "revision", 2), 0xFF, "revision"));
    if (section.contains("ebda"))
    {
        const json& ebda = section.at("ebda");
        builder.UseEbda(
            Narrow<uint16_t>(SimJsonRequiredNumber(ebda, "segment"), 0xFFFF, "EBDA segment"),
            Narrow<uint32_t>(SimJsonNumber(ebda, "offset", 16), 0x3DC, "EBDA offset"));
    }
    else
    {
        builder.SetRsdpAddress(
            Narrow<uint32_t>(SimJsonNumber(section, "rsdp", 0xF0000), 0xFFFDC, "rsdp"));
    }
    builder.SetTableAddress(
        Narrow<uint32_t>(SimJsonNumber(section, "tables_at", 0xF1000), 0xFFFFFFFF, "tables_at"));
    if (section.contains("mcfg"))
    {
        std::vector<McfgAllocation> entries;
        for (const json& entry : section.at("mcfg"))
        {
            // Each MCFG entry needs a base; the segment defaults to 0 and the buses to the full
            // range 0 to 0xFF.
            entries.push_back(McfgAllocation{
                SimJsonRequiredNumber(entry, "base"),
                Narrow<uint16_t>(SimJsonNumber(entry, "segment", 0), 0xFFFF, "segment"),
                Narrow<uint8_t>(SimJsonNumber(entry, "start_bus", 0), 0xFF, "start_bus"),
                Narrow<uint8_t>(SimJsonNumber(entry, "end_bus", 0xFF), 0xFF, "end_bus")});
        }
        builder.AddMcfg(entries);
    }
    builder.Build(machine);
}
} // namespace

namespace
{
// Each key must name a file by a string; the name resolves like every other path in the
// description.
std::string CertificateRootPath(const json& section, const std::string& key,
                                const SimLoadContext& context)
{
    if (!section.contains(key) || !section.at(key).is_string())
    {
        throw std::runtime_error("\"certificate_root\" needs \"" + key + "\" as a file name");
    }
    return context.ResolvePath(section.at(key).get<std::string>());
}

// A file that cannot be opened throws; ReadSimFile caps its size at kSimCertificateRootBytes.
std::vector<uint8_t> ReadCertificateRootFile(const std::string& key, const std::string& path)
{
    std::optional<std::vector<uint8_t>> bytes =
        ReadSimFile("\"" + key + "\"", path, kSimCertificateRootBytes, SimFileUse::kReadOnly);
    if (!bytes)
    {
        throw std::runtime_error("cannot open \"" + key + "\" " + ShownName(path));
    }
    return std::move(*bytes);
}

void ReadCertificateRoot(const json& section, SimLoadContext& context)
{
    if (!section.is_object())
    {
        throw std::runtime_error("\"certificate_root\" must be an object");
    }
    const std::string container = CertificateRootPath(section, "container", context);
    const std::string passPhrase = CertificateRootPath(section, "pass_phrase", context);
    // Both files are read before SetTrustedRoot is called, so a failure in either leaves the
    // machine without a trusted root; a braced list evaluates left to right, so the container is
    // read first.
    context.machine.SetTrustedRoot({ReadCertificateRootFile("container", container),
                                    ReadCertificateRootFile("pass_phrase", passPhrase)});
}
} // namespace

// Sections are read in the order below whatever their order in the JSON, so RAM, power, ACPI and
// the other machine-wide settings are in place before any PCI function or device model is read,
// and functions come before top-level devices.
std::shared_ptr<CSimMachine> LoadMachineJson(const json& description,
                                             const std::filesystem::path& baseDirectory,
                                             const CSimModelRegistry& registry)
{
    if (!description.is_object())
    {
        throw std::runtime_error("the description must be a JSON object");
    }
    auto machine = std::make_shared<CSimMachine>();
    SimLoadContext context{*machine, baseDirectory, nullptr};
    machine->SetAccessCostNanoseconds(SimJsonNumber(description, "access_cost_ns", 0));
    for (const json& region : description.value("ram", json::array()))
    {
        // Each RAM region needs a base and a size of at most 0x40000000 bytes; the base is not
        // limited here.
        machine->AddRam(
            SimJsonRequiredNumber(region, "base"),
            Narrow<uint64_t>(SimJsonRequiredNumber(region, "size"), 0x40000000, "RAM size"));
    }
    if (description.contains("power"))
    {
        ReadPower(description.at("power"), *machine);
    }
    if (description.contains("reboots_file"))
    {
        const json& record = description.at("reboots_file");
        if (!record.is_string())
        {
            throw std::runtime_error("\"reboots_file\" must be a file name");
        }
        machine->KeepRebootsInFile(context.ResolvePath(record.get<std::string>()));
    }
    if (description.contains("certificate_root"))
    {
        ReadCertificateRoot(description.at("certificate_root"), context);
    }
    if (description.contains("acpi"))
    {
        ReadAcpi(description.at("acpi"), *machine);
    }
    if (description.contains("display_file"))
    {
        const json& record = description.at("display_file");
        if (!record.is_string())
        {
            throw std::runtime_error("\"display_file\" must be a file name");
        }
        const std::string path = context.ResolvePath(record.get<std::string>());
        // Read first when the display devices are listed, after the banner:
        // a record that cannot be read is refused now, before anything runs.
        ReadSimDisplayRecord(path);
        machine->KeepDisplayRecordInFile(path);
    }
    // pci_needs_root defaults to false.
    machine->SetPciNeedsRoot(description.value("pci_needs_root", false));
    if (description.contains("kill"))
    {
        machine->SetKillPlan(ReadSimKillPlan(description.at("kill")));
    }
    for (const json& function : description.value("pci", json::array()))
    {
        ReadFunction(function, context, registry);
    }
    for (const json& device : description.value("devices", json::array()))
    {
        machine->AddDevice(ReadModel(device, context, registry));
    }
    return machine;
}

// A runtime_error from ReadSimFile becomes user_error with its own message, an empty result
// becomes io_error, and any error while parsing or loading becomes user_error prefixed with the
// file's name.
std::shared_ptr<CSimMachine> LoadMachineFile(const std::string& path,
                                             const CSimModelRegistry& registry)
{
    // Read as the machine's other files are: a FIFO would hold the open for
    // a writer that may never come, and a device or a folder is no
    // description either; any other failure is named by its own error.
    std::optional<std::vector<uint8_t>> text;
    try
    {
        text = ReadSimFile("Machine file", path, kMachineFileBytes, SimFileUse::kReadOnly);
    }
    catch (const std::runtime_error& error)
    {
        throw user_error(error.what());
    }
    if (!text)
    {
        throw io_error("Machine file " + ShownName(path) + ": cannot be opened");
    }
    try
    {
        const json description = json::parse(text->begin(), text->end());
        // Relative names resolve against the directory of the path as given, so for "m.json" the
        // base is empty and names resolve against the working directory; the state directory is
        // made absolute instead.
        std::shared_ptr<CSimMachine> machine =
            LoadMachineJson(description, std::filesystem::path(path).parent_path(), registry);
        machine->SetStateDirectory(std::filesystem::absolute(path).parent_path().string());
        return machine;
    }
    catch (const json::exception& error)
    {
        // json::exception derives from std::exception, so its handler must come first to be
        // reached; both handlers give the same message.
        throw user_error("Machine file " + ShownName(path) + ": " + error.what());
    }
    catch (const std::exception& error)
    {
        throw user_error("Machine file " + ShownName(path) + ": " + error.what());
    }
}
