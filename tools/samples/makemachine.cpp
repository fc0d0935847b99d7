// makemachine: writes a simulated machine with Korvan adapters into a folder.
// The machine builder: the options read and checked, the chips written and
// the machine file described; the --help text is MachineUsage.cpp's.

#include "MachineUsage.h"
#include "SampleAdapters.h"
#include "SampleBridge.h"
#include "SampleKeys.h"
#include "ToolArguments.h"
#include "core/NewFile.h"
#include "core/StandardDescriptors.h"
#include "core/TextHelpers.h"
#include "sim/MachineFile.h"
#include "sim/SimFiles.h"
#include "sim/SimFlashParts.h"
#include "sim/SimKestrix.h"
#include "sim/SimKillPoint.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace
{
constexpr size_t kMostGpus = 16;
constexpr uint32_t kGpuBarBase = 0xC0000000;
constexpr uint32_t kGpuBarStride = 0x2000000;
constexpr uint32_t kPlxBarBase = 0xF0000000;
constexpr uint32_t kPlxBarSize = 0x20000;
// The switch's EEPROM: a 4 KiB serial part behind its EEPROM controller.
constexpr uint32_t kPlxEepromSize = 0x1000;
// Bits 22-23 of a GPU's straps tell it which command set its EEPROM speaks:
// 1 the standard SPI commands, 2 SST's own. Every kind the updater drives
// directly (6-8) reads them there.
constexpr uint32_t kStandardSpiStraps = 0x400000;
constexpr uint32_t kSstSerialStraps = 0x800000;
constexpr const char* kMachineFile = "machine.json";
// A ZX22 bridge's own EEPROM: a small standard SPI part, which the strap
// value in bits 6-7 of its register 0xB00 names to the EEPROM layer.
constexpr const char* kBridgePart = "C2/2010";
constexpr const char* kBridgeStraps = "0x40";
// The key folder made for a machine with secure adapters that names no root.
constexpr const char* kMachineKeys = "keys";

const std::vector<ToolOptionSpec> kOptions = {
    {"gpu", true, true},        {"part"},
    {"bridge"},                 {"battery"},
    {"charging", false},        {"stop-after-programs"},
    {"stop-after-erases"},      {"stop-inside-erase"},      {"stop-inside-program"},
    {"fault", true, true},
    {"root-certificate"},       {"power-on", false},
    {"kill-at"},                {"run-on", false},
    {"reboot", false},
    {"ecid", true, true},
};

struct GpuSpec
{
    std::string firmware;
    uint16_t deviceId = 0x0800;
    uint32_t kind = 0;
    // Left out: the straps of the part's command set.
    std::optional<uint32_t> straps;
};

std::vector<std::string> Fields(const std::string& text, char separator)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t at = text.find(separator); at != std::string::npos;
         start = at + 1, at = text.find(separator, start))
    {
        fields.push_back(text.substr(start, at - start));
    }
    fields.push_back(text.substr(start));
    return fields;
}

GpuSpec ReadGpu(const std::string& text)
{
    const std::vector<std::string> fields = Fields(text, ':');
    if (fields.size() > 4 || fields[0].empty())
    {
        throw ToolRefusal("invalid --gpu (FIRMWARE[:DEVICE-ID[:KIND[:STRAPS]]]): \"" + text +
                          "\"");
    }
    GpuSpec gpu;
    gpu.firmware = fields[0];
    if (fields.size() > 1)
    {
        gpu.deviceId = static_cast<uint16_t>(ParseToolNumber(fields[1], 0xFFFF, "device ID"));
    }
    const AdapterCatalogueRecord& adapter = SampleGpu(gpu.deviceId);
    gpu.kind = adapter.deviceKind;
    if (fields.size() > 2 && !fields[2].empty())
    {
        const auto kind = static_cast<uint32_t>(ParseToolNumber(fields[2], 0xFF, "kind", 10));
        if (kind != adapter.deviceKind)
        {
            throw ToolRefusal("kind " + std::to_string(kind) + " is not the kind of device " +
                              fields[1] + " (" + adapter.name + ", kind " +
                              std::to_string(adapter.deviceKind) + ")");
        }
    }
    if (fields.size() > 3)
    {
        gpu.straps = static_cast<uint32_t>(ParseToolNumber(fields[3], 0xFFFFFFFF, "straps"));
    }
    return gpu;
}

const SimFlashPart& ReadPart(const std::string& text)
{
    const std::vector<std::string> ids = Fields(text, '/');
    const SimFlashPart* part = nullptr;
    if (ids.size() == 2)
    {
        part = FindSimFlashPart(static_cast<uint8_t>(ParseToolNumber(ids[0], 0xFF, "part maker")),
                                static_cast<uint16_t>(ParseToolNumber(ids[1], 0xFFFF, "part")));
    }
    if (!part)
    {
        throw ToolRefusal("unknown part \"" + text + "\" (see --help for the parts)");
    }
    return *part;
}

std::string PciAddress(int bus, int device)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02x:%02x.0", bus, device);
    return text;
}

// The faults asked, as the sections of the machine file they go into.
struct Faults
{
    nlohmann::json eeprom = nlohmann::json::object();
    // The stops alone, which every chip of the machine takes (they are in
    // `eeprom` too).
    nlohmann::json stops = nlohmann::json::object();
    nlohmann::json gpu = nlohmann::json::object();
    nlohmann::json kestrix = nlohmann::json::object();
};

nlohmann::json StuckBits(const std::string& text, uint32_t partSize)
{
    const std::vector<std::string> fields = Fields(text, ':');
    if (fields.size() != 3)
    {
        throw ToolRefusal("invalid stuck-bits (OFFSET:MASK:VALUE): \"" + text + "\"");
    }
    const uint64_t offset = ParseToolNumber(fields[0], 0xFFFFFFFF, "stuck-bits offset");
    if (offset >= partSize)
    {
        throw ToolRefusal("stuck-bits offset " + fields[0] + " lies beyond the part");
    }
    return {{"offset", ToHexString64(offset, 1)},
            {"mask", ToHexString64(ParseToolNumber(fields[1], 0xFF, "stuck-bits mask"), 1)},
            {"value", ToHexString64(ParseToolNumber(fields[2], 0xFF, "stuck-bits value"), 1)}};
}

// The fault named by one --fault NAME[=VALUE], checked against the GPUs and
// the part it would act on, put into its section of the machine file.
void AddFault(const std::string& option, const SimFlashPart& part,
              const std::vector<GpuSpec>& gpus, Faults& faults)
{
    const size_t equals = option.find('=');
    const std::string name = option.substr(0, equals);
    const FaultSpec* spec = nullptr;
    for (const FaultSpec& fault : kFaults)
    {
        spec = name == fault.name ? &fault : spec;
    }
    if (!spec)
    {
        throw ToolRefusal("unknown fault \"" + name + "\" (see --help for the faults)");
    }
    const bool takesValue = spec->value != nullptr;
    if (takesValue != (equals != std::string::npos))
    {
        throw ToolRefusal(std::string("fault ") + spec->name +
                          (takesValue ? " needs a value" : " takes no value"));
    }
    const bool honoured = std::any_of(gpus.begin(), gpus.end(), [&](const GpuSpec& gpu)
                                      { return gpu.kind >= spec->lowestKind && gpu.kind <= spec->highestKind; });
    if (!honoured)
    {
        throw ToolRefusal("fault " + name + " needs a GPU of kind " +
                          std::to_string(spec->lowestKind) + "-" +
                          std::to_string(spec->highestKind));
    }
    if (spec->standardCommandsOnly && part.sstCommandSet)
    {
        throw ToolRefusal("fault " + name + " has nothing to act on in the part " + part.name +
                          ", which speaks SST's own command set");
    }
    bool partHasIt = true;
    switch (spec->needs)
    {
    case FaultSpec::Needs::Nothing:
        break;
    case FaultSpec::Needs::LockDown:
        partHasIt = part.blockProtectionLockDown;
        break;
    case FaultSpec::Needs::ComplementBit:
        partHasIt = part.complementProtectBit != 0;
        break;
    case FaultSpec::Needs::DeepPowerDown:
        partHasIt = part.deepPowerDownReleaseUs != 0;
        break;
    }
    if (!partHasIt)
    {
        throw ToolRefusal("fault " + name + " has nothing to act on in the part " + part.name);
    }
    const std::string value = takesValue ? option.substr(equals + 1) : "";
    nlohmann::json& section = std::string(spec->section) == "eeprom" ? faults.eeprom
                              : std::string(spec->section) == "gpu"  ? faults.gpu
                                                                     : faults.kestrix;
    if (name == "stuck-bits")
    {
        section[spec->key].push_back(StuckBits(value, part.sizeBytes));
    }
    else if (takesValue)
    {
        section[spec->key] = ParseToolNumber(value, 0x7FFFFFFF, name, 10);
    }
    else
    {
        section[spec->key] = true;
    }
}

// The power-loss stops of --stop-after-programs, --stop-after-erases,
// --stop-inside-program and --stop-inside-erase N:prefix|scatter.
nlohmann::json ReadStops(const ToolArguments& arguments)
{
    nlohmann::json stops = nlohmann::json::object();
    const uint64_t programs =
        ParseToolNumber(ToolOption(arguments, "stop-after-programs", "0"), 0x7FFFFFFF,
                        "--stop-after-programs", 10);
    const uint64_t erases = ParseToolNumber(ToolOption(arguments, "stop-after-erases", "0"),
                                            0x7FFFFFFF, "--stop-after-erases", 10);
    if (programs != 0)
    {
        stops["stop_after_programs"] = programs;
    }
    if (erases != 0)
    {
        stops["stop_after_erases"] = erases;
    }
    const uint64_t insideProgram =
        ParseToolNumber(ToolOption(arguments, "stop-inside-program", "0"), 0x7FFFFFFF,
                        "--stop-inside-program", 10);
    if (insideProgram != 0)
    {
        stops["stop_inside_program"] = insideProgram;
    }
    const std::string inside = ToolOption(arguments, "stop-inside-erase", "");
    if (!inside.empty())
    {
        const size_t colon = inside.find(':');
        const std::string left = colon == std::string::npos ? "" : inside.substr(colon + 1);
        if (left != "prefix" && left != "scatter")
        {
            throw ToolRefusal("--stop-inside-erase takes N:prefix or N:scatter");
        }
        stops["stop_inside_erase"] =
            ParseToolNumber(inside.substr(0, colon), 0x7FFFFFFF, "--stop-inside-erase", 10);
        stops["partial_erase"] = left;
    }
    return stops;
}

Faults ReadFaults(const ToolArguments& arguments, const SimFlashPart& part,
                  const std::vector<GpuSpec>& gpus)
{
    Faults faults;
    for (auto [at, end] = arguments.options.equal_range("fault"); at != end; ++at)
    {
        AddFault(at->second, part, gpus, faults);
    }
    faults.stops = ReadStops(arguments);
    faults.eeprom.update(faults.stops);
    return faults;
}

// The machine file's "kill" section of --kill-at POINT[:SIGNAL[:COUNT]], or
// null without the option; the simulator's own reader checks it.
nlohmann::json KillSection(const ToolArguments& arguments)
{
    if (!HasToolOption(arguments, "kill-at"))
    {
        return nullptr;
    }
    const std::string text = ToolOption(arguments, "kill-at", "");
    const std::vector<std::string> fields = Fields(text, ':');
    if (fields.size() > 3 || fields[0].empty())
    {
        throw ToolRefusal("invalid --kill-at (POINT[:SIGNAL[:COUNT]]): \"" + text + "\"");
    }
    nlohmann::json section = {{"at", fields[0]},
                              {"signal", fields.size() > 1 ? fields[1] : "SIGKILL"}};
    if (fields.size() > 2)
    {
        section["count"] = ParseToolNumber(fields[2], 0x7FFFFFFF, "--kill-at count", 10);
    }
    try
    {
        ReadSimKillPlan(section);
    }
    catch (const std::runtime_error& error)
    {
        throw ToolRefusal(std::string(error.what()) + " (see --help for the points and signals)");
    }
    return section;
}

// What a machine is made of, filled GPU by GPU.
struct MachinePlan
{
    std::string part;
    bool sstCommandSet = false;
    std::string bridge;
    Faults faults;
    nlohmann::json pci = nlohmann::json::array();
    nlohmann::json devices = nlohmann::json::array();
    int nextBus = 1;
    // The ECID hashes --ecid gives, by the GPU's index.
    std::map<size_t, std::vector<uint8_t>> ecids;
};

std::string BridgeChipName(size_t index)
{
    return "bridge" + std::to_string(index) + ".bin";
}

std::string SwitchChipName(size_t index)
{
    return "plx" + std::to_string(index) + ".bin";
}

// The bridge subsystem ID capability: two reserved bytes, then the subsystem
// vendor and device IDs, as the bridge's image names them.
nlohmann::json BridgeSubsystemCapability()
{
    return {{{"id", "0x0D"},
             {"body",
              {0, 0, kSampleBridgeSubsystemVendor & 0xFF, kSampleBridgeSubsystemVendor >> 8,
               kSampleBridgeSubsystemDevice & 0xFF, kSampleBridgeSubsystemDevice >> 8}}}};
}

nlohmann::json Bridge(const std::string& address, uint16_t vendor, uint16_t device, int secondary,
                      int subordinate)
{
    return {{"address", address},
            {"vendor", ToHexString64(vendor, 1)},
            {"device", ToHexString64(device, 1)},
            {"class", "0x060400"},
            {"bridge", {{"secondary", secondary}, {"subordinate", subordinate}}}};
}

// The ports in front of GPU `index`; returns the bus the GPU sits on.
int AddPorts(MachinePlan& plan, size_t index)
{
    const std::string port = PciAddress(0, static_cast<int>(index) + 1);
    const int bus = plan.nextBus;
    if (plan.bridge == "zx22")
    {
        plan.pci.push_back(Bridge(port, kKorvanVendorId, GetZX22DeviceIdBase(), bus, bus + 1));
        plan.pci.back()["port"] = 0;
        plan.pci.back()["capabilities"] = BridgeSubsystemCapability();
        plan.pci.push_back(Bridge(PciAddress(bus, 0), 0x8086, 0x7A38, bus + 1, bus + 1));
        plan.nextBus += 2;
        return bus + 1;
    }
    if (plan.bridge == "plx")
    {
        nlohmann::json plx = Bridge(port, kPlxVendorId, 0x8747, bus, bus);
        plx["port"] = index;
        plx["bars"] = {{{"index", 0},
                        {"size", ToHexString64(kPlxBarSize, 1)},
                        {"address", ToHexString64(kPlxBarBase + index * kPlxBarSize, 1)}}};
        plx["capabilities"] = BridgeSubsystemCapability();
        plx["model"] = {{"kind", "plx8747"},
                        {"name", "plx" + std::to_string(index)},
                        {"eeprom", {{"size", ToHexString64(kPlxEepromSize, 1)},
                                    {"file", SwitchChipName(index)}}}};
        // The switch's EEPROM has no erase: only the stop after programs
        // (its dword writes) applies to it.
        if (plan.faults.stops.contains("stop_after_programs"))
        {
            plx["model"]["faults"] = {
                {"stop_after_programs", plan.faults.stops["stop_after_programs"]}};
        }
        plan.pci.push_back(plx);
    }
    else
    {
        plan.pci.push_back(Bridge(port, 0x8086, 0x7A38, bus, bus));
    }
    plan.nextBus += 1;
    return bus;
}

// The GPU's straps as given, else those of the command set its part speaks.
uint32_t StrapsOf(const GpuSpec& gpu, const MachinePlan& plan)
{
    return gpu.straps.value_or(plan.sstCommandSet ? kSstSerialStraps : kStandardSpiStraps);
}

void AddGpu(const std::filesystem::path& folder, MachinePlan& plan, const GpuSpec& gpu,
            size_t index)
{
    const int bus = AddPorts(plan, index);
    const std::string name = "gpu" + std::to_string(index);
    nlohmann::json eeprom = {
        {"kind", "spi_flash"}, {"part", plan.part}, {"file", "chip" + std::to_string(index) + ".bin"}};
    if (!plan.faults.eeprom.empty())
    {
        eeprom["faults"] = plan.faults.eeprom;
    }
    nlohmann::json model = {{"kind", "gpu"},
                            {"name", name},
                            {"device_kind", gpu.kind},
                            {"straps", ToHexString64(StrapsOf(gpu, plan), 1)},
                            {"eeprom", eeprom}};
    model.update(plan.faults.gpu);
    plan.pci.push_back(
        {{"address", PciAddress(bus, 0)},
         {"vendor", ToHexString64(kKorvanVendorId, 1)},
         {"device", ToHexString64(gpu.deviceId, 1)},
         {"class", "0x030000"},
         {"revision", "0xA1"},
         {"subsystem", {{"vendor", ToHexString64(kKorvanVendorId, 1)}, {"device", "0x0001"}}},
         {"bars",
          {{{"index", 0},
            {"size", "0x1000000"},
            {"address", ToHexString64(kGpuBarBase + index * kGpuBarStride, 1)}}}},
         {"model", model}});
    if (plan.bridge == "zx22")
    {
        nlohmann::json bridgeEeprom = {
            {"kind", "spi_flash"}, {"part", kBridgePart}, {"file", BridgeChipName(index)}};
        if (!plan.faults.stops.empty())
        {
            bridgeEeprom["faults"] = plan.faults.stops;
        }
        plan.devices.push_back({{"kind", "zx22"},
                                {"name", "zx22-" + std::to_string(index)},
                                {"function", PciAddress(0, static_cast<int>(index) + 1)},
                                {"gpu", name},
                                {"straps", kBridgeStraps},
                                {"eeprom", bridgeEeprom}});
    }
    if (!TraitsOfDeviceKind(gpu.kind).directEeprom)
    {
        // Written out, so that a card moved to another slot can take its
        // GPU's ECID with it; made from the folder, so that a card taken
        // from another machine brings an ECID of its own.
        const auto given = plan.ecids.find(index);
        nlohmann::json kestrix = {
            {"kind", "kestrix"},
            {"name", "kestrix" + std::to_string(index)},
            {"gpu", name},
            {"ecid", given != plan.ecids.end() ? given->second : SimDefaultEcid(folder, name)}};
        kestrix.update(plan.faults.kestrix);
        plan.devices.push_back(kestrix);
    }
}

// The ECID hashes of --ecid N:HASH, each for a GPU of kind 9-12 (a GPU
// reaching its EEPROM through the microcontroller) and given once.
std::map<size_t, std::vector<uint8_t>> ReadEcids(const ToolArguments& arguments,
                                                 const std::vector<GpuSpec>& gpus)
{
    std::map<size_t, std::vector<uint8_t>> ecids;
    for (auto [at, end] = arguments.options.equal_range("ecid"); at != end; ++at)
    {
        const std::vector<std::string> fields = Fields(at->second, ':');
        if (fields.size() != 2 || fields[0].empty() || fields[1].size() != 64)
        {
            throw ToolRefusal("invalid --ecid (N:HASH, HASH 64 hexadecimal digits): \"" +
                              at->second + "\"");
        }
        const auto index = static_cast<size_t>(ParseToolNumber(fields[0], 0xFF, "GPU index", 10));
        if (index >= gpus.size() || TraitsOfDeviceKind(gpus[index].kind).directEeprom)
        {
            throw ToolRefusal("--ecid " + fields[0] + " names no GPU of kind 9-13");
        }
        if (!ecids.emplace(index, ParseToolBytes(fields[1], "--ecid hash", 32)).second)
        {
            throw ToolRefusal("--ecid " + fields[0] + " is given twice");
        }
    }
    return ecids;
}

// Whether a GPU reaches its EEPROM through the Kestrix microcontroller.
bool HasSecureGpu(const std::vector<GpuSpec>& gpus)
{
    return std::any_of(gpus.begin(), gpus.end(), [](const GpuSpec& gpu)
                       { return !TraitsOfDeviceKind(gpu.kind).directEeprom; });
}

// A part with SST's own command set sits only behind a GPU the updater drives
// directly: the microcode of kinds 9-13 sends the standard commands.
void CheckPartIsDriven(const SimFlashPart& part, const std::vector<GpuSpec>& gpus)
{
    if (part.sstCommandSet && HasSecureGpu(gpus))
    {
        throw ToolRefusal(std::string("the part ") + part.name +
                          " speaks SST's own command set, which GPUs of kind 9-13 do not drive");
    }
}

void CheckFirmwareFits(const GpuSpec& gpu, const SimFlashPart& part)
{
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(gpu.firmware, error);
    if (error)
    {
        throw ToolRefusal("cannot read " + gpu.firmware);
    }
    if (size > part.sizeBytes)
    {
        throw ToolRefusal(gpu.firmware + " (" + std::to_string(size) +
                          " bytes) is larger than the part " + part.name + " (" +
                          std::to_string(part.sizeBytes) + " bytes)");
    }
}

// The bridge's chip starts with the sample bridge image, the rest erased.
void WriteBridgeChip(const std::filesystem::path& file, const std::vector<uint8_t>& image)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    out.close();
    if (!out)
    {
        throw std::runtime_error("cannot write " + file.string());
    }
}

void CheckRootCertificate(const std::filesystem::path& keys)
{
    for (const char* name : {kRootCertificateFile, kRootPassPhraseFile})
    {
        if (!std::filesystem::is_regular_file(keys / name))
        {
            throw ToolRefusal("the key folder " + keys.string() + " holds no " + name +
                              " (makefirmware --sign " + keys.string() + " writes it)");
        }
    }
}

// Copies the root certificate's files from the key folder beside the machine
// file; returns the machine file's section naming them.
nlohmann::json CertificateRoot(const std::filesystem::path& keys,
                               const std::filesystem::path& folder)
{
    for (const char* name : {kRootCertificateFile, kRootPassPhraseFile})
    {
        std::filesystem::copy_file(keys / name, folder / name,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    return {{"container", kRootCertificateFile}, {"pass_phrase", kRootPassPhraseFile}};
}

nlohmann::json Power(const ToolArguments& arguments)
{
    const std::string battery = ToolOption(arguments, "battery", "");
    if (battery.empty())
    {
        if (HasToolOption(arguments, "charging"))
        {
            throw ToolRefusal("--charging needs --battery");
        }
        return nullptr;
    }
    return {{"ac", false},
            {"battery_percent", ParseToolNumber(battery, 100, "--battery percentage", 10)},
            {"charging", HasToolOption(arguments, "charging")}};
}

// The update records of the machine's state folder (the machine file's
// folder), with their temporary and set-aside forms ("<record>.tmp",
// "<record>.refused").
void RemoveUpdateRecords(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> records;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder))
    {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("update-") && name.find(".rec") != std::string::npos)
        {
            records.push_back(entry.path());
        }
    }
    for (const std::filesystem::path& record : records)
    {
        std::filesystem::remove(record);
    }
}

// The notes of display drivers a killed run left unbound, with their locks
// ("display-*.note", "display-*.lock"): a machine made again has every
// display driver bound.
void RemoveDisplayNotes(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> notes;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder))
    {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("display-") && (name.ends_with(".note") || name.ends_with(".lock")))
        {
            notes.push_back(entry.path());
        }
    }
    for (const std::filesystem::path& note : notes)
    {
        std::filesystem::remove(note);
    }
}

// The keys of the stops a machine file's chips may carry.
constexpr const char* kStopKeys[] = {"stop_after_programs", "stop_after_erases",
                                     "stop_inside_program", "stop_inside_erase",
                                     "partial_erase"};
// What a power-up ends besides: a lock-down and deep power-down last only
// while the part is powered.
constexpr const char* kPoweredOnlyKeys[] = {"block_protection_locked_down", "deep_power_down"};

// Removes the keys from every fault section of the description, and the
// sections the removal leaves empty.
void RemoveFaultKeys(nlohmann::json& description, std::span<const char* const> keys)
{
    if (!description.is_structured())
    {
        return;
    }
    for (nlohmann::json& element : description)
    {
        RemoveFaultKeys(element, keys);
    }
    const auto faults = description.is_object() ? description.find("faults") : description.end();
    if (faults != description.end() && faults->is_object())
    {
        for (const char* key : keys)
        {
            faults->erase(key);
        }
        if (faults->empty())
        {
            description.erase(faults);
        }
    }
}

// Removes the powered state of every serial flash chip the description
// keeps in a file (a chip's "file" is relative to the machine's folder).
void RemovePoweredStates(const nlohmann::json& description, const std::filesystem::path& folder)
{
    if (!description.is_structured())
    {
        return;
    }
    for (const nlohmann::json& element : description)
    {
        RemovePoweredStates(element, folder);
    }
    if (description.is_object() && description.value("kind", std::string()) == "spi_flash" &&
        description.contains("file") && description["file"].is_string())
    {
        const std::filesystem::path chip = description["file"].get<std::string>();
        std::filesystem::remove(SimChipPoweredFile((folder / chip).string()));
    }
}

// The machine file replaced in one step: a stop while it is written, or a
// --power-on that fails, leaves the machine file as it was.
void WriteMachineFile(const std::filesystem::path& file, const nlohmann::json& machine)
{
    const std::string text = machine.dump(2) + "\n";
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (WriteOutputFile(file.string(), {bytes}).status != OutputFileStatus::Written)
    {
        throw std::runtime_error("cannot write " + file.string());
    }
}

// A new identity for the machine's boot, as Linux gives each boot a random
// boot_id: the programs can tell a boot from the one before, never whether
// the machine lost power between them.
void WriteNewBootId(const std::filesystem::path& folder)
{
    std::random_device random;
    char id[40];
    std::snprintf(id, sizeof id, "%08x-%04x-%04x-%04x-%04x%08x", random(), random() & 0xFFFFu,
                  random() & 0xFFFFu, random() & 0xFFFFu, random() & 0xFFFFu, random());
    WriteSimFile("boot ID", (folder / kSimBootIdFile).string(), std::string(id) + "\n",
                 SimFileWrite::kReplace);
}

// The machine in the folder as it stands after a power loss, with the power
// back on (--power-on), after a restart that kept the cards powered
// (--reboot: a warm reboot, a kexec, a VM restarted around a card passed
// through), or after a kill, running on (--run-on): the stops and the kill
// go, and the chips, the update records and everything else the machine
// keeps stay for the next run. A power-on and a reboot boot the machine
// again (a new boot ID, the display drivers bound); only a power-on powers
// the parts up afresh.
int PowerOn(const ToolArguments& arguments, const std::filesystem::path& folder)
{
    const bool powerOn = HasToolOption(arguments, "power-on");
    const bool reboot = HasToolOption(arguments, "reboot");
    if (arguments.options.size() != 1)
    {
        throw ToolRefusal(std::string(powerOn ? "--power-on" : reboot ? "--reboot" : "--run-on") +
                          " takes no other option: it keeps the machine as it is");
    }
    const std::filesystem::path file = folder / kMachineFile;
    std::ifstream in(file);
    if (!in)
    {
        throw ToolRefusal("cannot read " + file.string() + " (make the machine first)");
    }
    nlohmann::json machine = nlohmann::json::parse(in, nullptr, false);
    if (machine.is_discarded() || !machine.is_object())
    {
        throw ToolRefusal(file.string() + " is no machine file");
    }
    in.close();
    RemoveFaultKeys(machine, kStopKeys);
    if (powerOn)
    {
        RemoveFaultKeys(machine, kPoweredOnlyKeys);
    }
    machine.erase("kill");
    WriteMachineFile(file, machine);
    if (powerOn)
    {
        // The parts power up afresh: what they held while powered is gone.
        RemovePoweredStates(machine, folder);
    }
    if (powerOn || reboot)
    {
        // The machine boots again: its display drivers are bound.
        WriteNewBootId(folder);
        WriteSimFile("display record", (folder / kDisplayFile).string(),
                     std::string(kSimDisplayPowerOnLine) + "\n", SimFileWrite::kAppend);
    }
    return 0;
}

// The machine file's contents: the planned PCI functions and devices, the
// power source, and the root the machine's secure adapters trust (one of its
// own, made beside it, when none is named and a GPU is of a secure kind).
nlohmann::json DescribeMachine(const ToolArguments& arguments, const MachinePlan& plan,
                               const nlohmann::json& power, const std::vector<GpuSpec>& gpus,
                               const std::filesystem::path& folder)
{
    nlohmann::json machine = {
        {"acpi", {{"mcfg", {{{"base", "0xE0000000"}, {"start_bus", 0}, {"end_bus", 255}}}}}},
        {"pci", plan.pci},
        {"reboots_file", kRebootsFile},
        {"display_file", kDisplayFile}};
    if (!plan.devices.empty())
    {
        machine["devices"] = plan.devices;
    }
    if (!power.is_null())
    {
        machine["power"] = power;
    }
    if (HasToolOption(arguments, "root-certificate"))
    {
        machine["certificate_root"] =
            CertificateRoot(ToolOption(arguments, "root-certificate", ""), folder);
    }
    else if (HasSecureGpu(gpus))
    {
        UseSampleKeys(folder / kMachineKeys);
        machine["certificate_root"] = CertificateRoot(folder / kMachineKeys, folder);
    }
    return machine;
}

// Each GPU's chip, and its bridge's or switch's EEPROM, written into the
// folder, and the GPU added to the plan.
void AddGpus(const std::filesystem::path& folder, MachinePlan& plan,
             const std::vector<GpuSpec>& gpus)
{
    for (size_t index = 0; index < gpus.size(); ++index)
    {
        // The chip starts with the firmware (the rest reads as erased) and
        // the part's status as the machine file gives it, and keeps what
        // programs write into either from run to run.
        const std::filesystem::path chip = folder / ("chip" + std::to_string(index) + ".bin");
        std::filesystem::copy_file(gpus[index].firmware, chip,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(SimChipStatusFile(chip.string()));
        std::filesystem::remove(SimChipPoweredFile(chip.string()));
        if (plan.bridge == "zx22")
        {
            WriteBridgeChip(folder / BridgeChipName(index), SampleZX22Image());
        }
        if (plan.bridge == "plx")
        {
            // The rest of the switch's EEPROM reads as erased.
            std::vector<uint8_t> eeprom = SamplePlx8747Image();
            eeprom.resize(kPlxEepromSize, 0xFF);
            WriteBridgeChip(folder / SwitchChipName(index), eeprom);
        }
        AddGpu(folder, plan, gpus[index], index);
    }
}

int Make(const ToolArguments& arguments)
{
    if (arguments.plain.size() != 1)
    {
        throw ToolRefusal("expected one FOLDER");
    }
    const std::filesystem::path folder = arguments.plain[0];
    if (HasToolOption(arguments, "power-on") || HasToolOption(arguments, "run-on") ||
        HasToolOption(arguments, "reboot"))
    {
        return PowerOn(arguments, folder);
    }
    MachinePlan plan;
    const SimFlashPart& part = ReadPart(ToolOption(arguments, "part", kDefaultPart));
    plan.part = ToolOption(arguments, "part", kDefaultPart);
    plan.sstCommandSet = part.sstCommandSet;
    plan.bridge = ToolOption(arguments, "bridge", "root");
    if (plan.bridge != "root" && plan.bridge != "zx22" && plan.bridge != "plx")
    {
        throw ToolRefusal("unknown bridge \"" + plan.bridge + "\" (root, zx22 or plx)");
    }
    std::vector<GpuSpec> gpus;
    for (auto [at, end] = arguments.options.equal_range("gpu"); at != end; ++at)
    {
        gpus.push_back(ReadGpu(at->second));
    }
    plan.faults = ReadFaults(arguments, part, gpus);
    plan.ecids = ReadEcids(arguments, gpus);
    CheckPartIsDriven(part, gpus);
    if (gpus.size() > kMostGpus)
    {
        throw ToolRefusal("a machine holds at most " + std::to_string(kMostGpus) + " GPUs");
    }
    const nlohmann::json power = Power(arguments);
    const nlohmann::json kill = KillSection(arguments);

    for (const GpuSpec& gpu : gpus)
    {
        CheckFirmwareFits(gpu, part);
    }
    if (HasToolOption(arguments, "root-certificate"))
    {
        CheckRootCertificate(ToolOption(arguments, "root-certificate", ""));
    }
    std::filesystem::create_directories(folder);
    AddGpus(folder, plan, gpus);
    nlohmann::json machine = DescribeMachine(arguments, plan, power, gpus, folder);
    if (!kill.is_null())
    {
        machine["kill"] = kill;
    }
    // A machine made again has not been rebooted yet, nor had its display
    // driver unbound, and no update of its chips is unfinished.
    std::filesystem::remove(folder / kRebootsFile);
    std::filesystem::remove(folder / kDisplayFile);
    RemoveUpdateRecords(folder);
    RemoveDisplayNotes(folder);
    WriteNewBootId(folder);
    WriteMachineFile(folder / kMachineFile, machine);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    OpenClosedStandardDescriptors();
    return RunTool("makemachine", MachineUsage(), argc, argv, kOptions, Make);
}
