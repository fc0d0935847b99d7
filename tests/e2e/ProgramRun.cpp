/*
 * Helpers shared by the end-to-end tests. CProgramFolder runs each command through the shell
 * inside its own folder, with keys.txt as standard input and out.txt and err.txt as the captured
 * output, and removes the simulated-machine note from the error text. The free functions build
 * firmware images and machine descriptions, edit machine.json (faults, card identities) and read
 * what runs leave behind. MakeMachine, MakeMachineWith and UseMachine set m_hasMachine, and only
 * once it is set does Run hand ROMVISE_MACHINE to the command.
 */
#include "ProgramRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <sys/wait.h>
#include <utility>

// Every line but the last ends in a space before its newline, so output compared against this text
// must keep those spaces.
const std::string kSupportParagraph =
    "Please note this error and contact your display adapter manufacturer's \n"
    "technical support line.  It is important that you leave your system ON and NOT \n"
    "reboot until instructed by your manufacturer on how to proceed.\n";

// A 1024-byte trailer: the package's length as 4 bytes in host byte order, then at most its first
// 1020 bytes, then zeros. A 500-byte package fills bytes 4..503 and leaves 504..1023 zero; a
// 3000-byte one fills 4..1023 with its first 1020 bytes.
std::vector<uint8_t> TrailerOf(const std::vector<uint8_t>& package)
{
    std::vector<uint8_t> trailer(1024, 0);
    const uint32_t length = static_cast<uint32_t>(package.size());
    std::memcpy(trailer.data(), &length, 4);
    std::copy(package.begin(), package.begin() + std::min<size_t>(package.size(), 1020),
              trailer.begin() + 4);
    return trailer;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Exit code 127 alone could also be the shell's "command not found", so one of the loader's own
// messages is required as well.
bool LoaderGaveUp(const ProgramResult& run)
{
    return run.exitCode == 127 && (Contains(run.err, "error while loading shared libraries") ||
                                   Contains(run.err, "cannot allocate TLS data structures"));
}

std::vector<uint8_t> Bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

// Each missing or unexpected part is its own failure and carries the whole text, so a single run
// reports every difference.
void ExpectTexts(const std::string& text, const std::vector<std::string>& shown,
                 const std::vector<std::string>& notShown)
{
    for (const std::string& part : shown)
    {
        EXPECT_TRUE(Contains(text, part)) << "missing: " << part << "\n" << text;
    }
    for (const std::string& part : notShown)
    {
        EXPECT_FALSE(Contains(text, part)) << "unexpected: " << part << "\n" << text;
    }
}

// A zero initFromRom or guid, an unset pcirLength and an empty i2cDevices, varnexStore or
// boardBlock leave that piece out of the image.
std::vector<uint8_t> MakeFirmware(const FirmwareSpec& spec)
{
    testkit::CGpuImageBuilder builder;
    if (spec.initFromRom != 0)
    {
        builder.InitFromRom(spec.initFromRom, 0x7E2B, 0x0001);
    }
    builder.Block(testkit::CGpuImageBuilder::kX86, spec.length)
        .DeviceId(spec.deviceId)
        .HardwareDataArea(0x7E2B, 0x0001, spec.straps);
    if (spec.pcirLength)
    {
        builder.PcirLength(*spec.pcirLength);
    }
    if (!spec.i2cDevices.empty())
    {
        builder.Dcb(spec.i2cDevices);
    }
    testkit::InfoToken info;
    info.boardId = spec.boardId;
    info.version = spec.version;
    builder.Info(info).Version(spec.version, 2);
    if (spec.guid != 0)
    {
        // The 64-bit GUID is split into its high and low halves: 0x0000000100000002 becomes 1 and
        // 2.
        builder.GuidRecord(static_cast<uint32_t>(spec.guid >> 32), static_cast<uint32_t>(spec.guid));
    }
    if (!spec.varnexStore.empty())
    {
        // The directory and the store's record sit right below the boundary:
        // the directory of two objects takes 14 bytes, a record 16.
        constexpr uint16_t kDirectoryInBlock = 0x1000 - 16 - 14;
        // EXPECT, not ASSERT: a misplaced block is reported but the image is still built.
        EXPECT_EQ(spec.length % 0x1000, 0u) << "the Varnex block must start on a 4096-byte boundary";
        // A zero varnexDirectory takes the default 0x1000 - 30 = 0xFE2.
        builder.VarnexBlock(spec.varnexStore, spec.varnexBackup)
            .NbsiDirectoryOffset(spec.varnexDirectory != 0 ? spec.varnexDirectory : kDirectoryInBlock);
    }
    if (!spec.boardBlock.empty())
    {
        builder.Block(0x85, spec.boardBlockLength).Payload(spec.boardBlock);
    }
    return builder.Build();
}

const std::string kSimulatedMachineNote =
    "NOTE: This run uses the simulated machine machine.json; no real adapter is touched.";

namespace
{
const std::string kNoteStart = "NOTE: This run uses the simulated machine ";
const std::string kNoteEnd = "; no real adapter is touched.";
} // namespace

// Walks the text line by line and erases each whole line, ending included, that starts with
// kNoteStart and ends with kNoteEnd. After an erase `at` stays put, because the next line now
// begins there. A last line with no lineEnd after it is never removed. "A\nNOTE: ...x.json; no
// real adapter is touched.\nB" becomes "A\nB".
std::string WithoutSimulatedMachineNote(std::string text, const std::string& lineEnd)
{
    // Whatever the machine file's name: a run may name its own.
    for (size_t at = 0; at < text.size();)
    {
        const size_t end = text.find(lineEnd, at);
        const size_t lineLength = (end == std::string::npos ? text.size() : end) - at;
        const std::string_view line(text.data() + at, lineLength);
        if (end != std::string::npos && line.starts_with(kNoteStart) && line.ends_with(kNoteEnd))
        {
            text.erase(at, lineLength + lineEnd.size());
            continue;
        }
        at += lineLength + lineEnd.size();
    }
    return text;
}

// keys.txt is written even when keys is empty, so standard input is always a file and, for an
// empty string, one that is already at its end. A run ended by a signal gets exit code -1. Only
// the error text has the note removed.
ProgramResult CProgramFolder::Run(const std::string& command, const std::string& keys,
                                  ClosedDescriptors closed) const
{
    WriteFile("keys.txt", std::vector<uint8_t>(keys.begin(), keys.end()));
    std::string line = "cd '" + m_folder.Path().string() + "' && ";
    line += m_hasMachine ? "ROMVISE_MACHINE=machine.json " : "";
    // The files are opened first (so that out.txt and err.txt are there to
    // read), then the descriptors the run must start without are closed.
    line += command + " < keys.txt > out.txt 2> err.txt";
    // The shell applies redirections left to right, so these closes come after the files are
    // opened and undo only the descriptor, leaving the files in place to read.
    line += closed.in ? " <&-" : "";
    line += closed.out ? " >&-" : "";
    line += closed.err ? " 2>&-" : "";
    const int status = std::system(line.c_str());
    ProgramResult result;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const std::vector<uint8_t> out = ReadFile("out.txt");
    const std::vector<uint8_t> err = ReadFile("err.txt");
    result.out.assign(out.begin(), out.end());
    result.err.assign(err.begin(), err.end());
    result.err = WithoutSimulatedMachineNote(result.err);
    return result;
}

// romuvise is copied from the built program only when the folder has none yet, so a later Stamp
// works on the copy already in the folder. An empty options string just leaves an extra space in
// the command.
ProgramResult CProgramFolder::Stamp(const std::vector<uint8_t>& package, const std::string& options)
{
    if (!std::filesystem::exists(PathOf("romuvise")))
    {
        std::filesystem::copy_file(ROMUVISE_PATH, PathOf("romuvise"));
    }
    WriteFile("package.rom", package);
    return Run(std::string(ROMSTAMP_PATH) + " " + options + " romuvise package.rom");
}

ProgramResult CProgramFolder::Updater(const std::string& arguments, const std::string& keys) const
{
    return Run("./romuvise " + arguments, keys);
}

ProgramResult CProgramFolder::Romvise(const std::string& arguments, const std::string& keys) const
{
    return Run(std::string(ROMVISE_PATH) + " " + arguments, keys);
}

// Each image is written as start<i>.rom and passed with its own --gpu, in the order given, after
// the caller's options.
void CProgramFolder::MakeMachine(const std::vector<std::vector<uint8_t>>& firmware,
                                 const std::string& options)
{
    std::string arguments = options;
    for (size_t i = 0; i < firmware.size(); ++i)
    {
        const std::string name = "start" + std::to_string(i) + ".rom";
        WriteFile(name, firmware[i]);
        arguments += " --gpu " + name;
    }
    MakeMachineWith(arguments);
}

void CProgramFolder::MakeMachineWith(const std::string& arguments)
{
    // Cleared so that makemachine itself runs without ROMVISE_MACHINE. If it fails, ASSERT_EQ
    // returns at once and the flag stays false.
    m_hasMachine = false;
    const ProgramResult made = Run(std::string(MAKEMACHINE_PATH) + " " + arguments + " .");
    ASSERT_EQ(made.exitCode, 0) << made.err;
    m_hasMachine = true;
}

void CProgramFolder::UseMachine(const nlohmann::json& description)
{
    m_folder.WriteText("machine.json", description.dump(2));
    m_hasMachine = true;
}

std::vector<uint8_t> CProgramFolder::Chip(size_t index) const
{
    return ReadFile("chip" + std::to_string(index) + ".bin");
}

// Opened at the end, so tellg gives the size. A missing or unreadable file yields an empty vector,
// the same as an empty file.
std::vector<uint8_t> CProgramFolder::ReadFile(const std::string& name) const
{
    std::ifstream file(PathOf(name), std::ios::binary | std::ios::ate);
    if (!file)
    {
        return {};
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(file.tellg()));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

std::string CProgramFolder::PathOf(const std::string& name) const
{
    return (m_folder.Path() / name).string();
}

void CProgramFolder::WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) const
{
    m_folder.WriteBytes(name, bytes);
}

void MakeRefusedLogNames(const CProgramFolder& folder)
{
    folder.WriteFile("victim.txt", Bytes("kept\n"));
    std::filesystem::create_symlink(folder.PathOf("victim.txt"), folder.PathOf("link.log"));
    std::filesystem::create_hard_link(folder.PathOf("victim.txt"), folder.PathOf("hard.log"));
    std::filesystem::create_directory(folder.PathOf("folder.log"));
}

// The firmware must be a prefix of the chip and every byte after it 0xFF. An 8-byte chip holding a
// 5-byte image needs bytes 5..7 to be 0xFF; a chip shorter than the image never holds it.
bool ChipHolds(const std::vector<uint8_t>& chip, const std::vector<uint8_t>& firmware)
{
    return chip.size() >= firmware.size() &&
           std::equal(firmware.begin(), firmware.end(), chip.begin()) &&
           std::all_of(chip.begin() + static_cast<std::ptrdiff_t>(firmware.size()), chip.end(),
                       [](uint8_t byte) { return byte == 0xFF; });
}

// extraModel is merged over the default model key by key, so a given key such as "eeprom" replaces
// the default's whole value. The GPU at 01:00.0 sits behind the bridge at 00:01.0, whose secondary
// and subordinate bus is 1.
nlohmann::json Dolvik1Machine(const nlohmann::json& extraModel, const nlohmann::json& devices)
{
    nlohmann::json model = {
        {"kind", "gpu"},
        {"name", "dolvik1"},
        {"device_kind", 12},
        {"eeprom", {{"kind", "spi_flash"}, {"part", "C2/2013"}, {"file", "chip0.bin"}}}};
    model.update(extraModel);
    return {
        {"acpi", {{"mcfg", {{{"base", "0xE0000000"}, {"start_bus", 0}, {"end_bus", 255}}}}}},
        {"display_file", "display.txt"},
        {"pci",
         {{{"address", "00:01.0"},
           {"vendor", "0x8086"},
           {"device", "0x7A38"},
           {"class", "0x060400"},
           {"bridge", {{"secondary", 1}, {"subordinate", 1}}}},
          {{"address", "01:00.0"},
           {"vendor", "0x7E2B"},
           {"device", "0x0C00"},
           {"class", "0x030000"},
           {"revision", "0xA1"},
           {"subsystem", {{"vendor", "0x7E2B"}, {"device", "0x0C10"}}},
           {"bars", {{{"index", 0}, {"size", "0x1000000"}, {"address", "0xC0000000"}}}},
           {"model", model}}}},
        {"devices", devices},
    };
}

// mcuKeys may override the address and the application. The MCU is the only slave on I2C port 1.
nlohmann::json McuMachine(const std::string& applicationFile, const nlohmann::json& mcuKeys)
{
    nlohmann::json mcu = {{"kind", "mcu"}, {"address", "0x98"}, {"application", applicationFile}};
    mcu.update(mcuKeys);
    const nlohmann::json ports = {{{"port", 1}, {"slaves", {mcu}}}};
    return Dolvik1Machine({{"i2c", ports}}, {{{"kind", "kestrix"}, {"gpu", "dolvik1"}}});
}

void PowerBackOn(CProgramFolder& folder)
{
    const ProgramResult powered = folder.Run(std::string(MAKEMACHINE_PATH) + " --power-on .");
    ASSERT_EQ(powered.exitCode, 0) << powered.err;
}

// Because of the short-circuit, `seen` counts only functions with a model holding an eeprom, so
// `gpu` indexes those functions alone. The faults are merged into the eeprom's existing "faults"
// object, and operator[] creates that object if it is absent.
void StopGpuAt(CProgramFolder& folder, size_t gpu, const nlohmann::json& faults)
{
    const std::vector<uint8_t> text = folder.ReadFile("machine.json");
    nlohmann::json machine = nlohmann::json::parse(text.begin(), text.end());
    size_t seen = 0;
    for (nlohmann::json& function : machine["pci"])
    {
        if (function.contains("model") && function["model"].contains("eeprom") && seen++ == gpu)
        {
            function["model"]["eeprom"]["faults"].update(faults);
        }
    }
    folder.UseMachine(machine);
}

// Acts only on the first "kestrix" device whose "gpu" is "gpu<slot>". A null ecid removes the key.
// The result is the previous ecid, or null both when there was none and when no device matched.
nlohmann::json ExchangeCardEcid(nlohmann::json& machine, size_t slot, nlohmann::json ecid)
{
    const std::string gpu = "gpu" + std::to_string(slot);
    for (nlohmann::json& device : machine["devices"])
    {
        if (device.value("kind", "") == "kestrix" && device.value("gpu", "") == gpu)
        {
            nlohmann::json had = device.value("ecid", nlohmann::json());
            if (ecid.is_null())
            {
                device.erase("ecid");
            }
            else
            {
                device["ecid"] = std::move(ecid);
            }
            return had;
        }
    }
    return nullptr;
}

namespace
{
nlohmann::json MachineOf(const CProgramFolder& folder)
{
    const std::vector<uint8_t> text = folder.ReadFile("machine.json");
    return nlohmann::json::parse(text.begin(), text.end());
}
} // namespace

// Only the old ecid is kept: the edited machine is discarded, so machine.json is left as it was.
Card TakeCard(const CProgramFolder& folder, size_t slot)
{
    nlohmann::json machine = MachineOf(folder);
    const nlohmann::json ecid = ExchangeCardEcid(machine, slot, nullptr);
    return {folder.Chip(slot), ecid};
}

// machine.json is rewritten only when the old or the new ecid is non-null, so a machine without
// ecids keeps its file byte for byte.
void PutCard(const CProgramFolder& folder, size_t slot, const Card& card)
{
    folder.WriteFile("chip" + std::to_string(slot) + ".bin", card.chip);
    nlohmann::json machine = MachineOf(folder);
    if (!ExchangeCardEcid(machine, slot, card.ecid).is_null() || !card.ecid.is_null())
    {
        const std::string text = machine.dump(2);
        folder.WriteFile("machine.json", std::vector<uint8_t>(text.begin(), text.end()));
    }
}

// Both cards are taken before either is put back, so the second take still sees the file
// unchanged.
void SwapCards(const CProgramFolder& folder, size_t first, size_t second)
{
    const Card one = TakeCard(folder, first);
    const Card other = TakeCard(folder, second);
    PutCard(folder, first, other);
    PutCard(folder, second, one);
}

// A JSON array of 32 values, each 0x5C.
nlohmann::json AnotherCardsEcid()
{
    return std::vector<int>(32, 0x5C);
}

std::vector<std::string> KeptRecordsIn(const CProgramFolder& folder)
{
    std::vector<std::string> names;
    // The folder's own path, found as the parent of a name inside it.
    const std::filesystem::path directory = std::filesystem::path(folder.PathOf("x")).parent_path();
    for (const std::filesystem::directory_entry& entry :
         std::filesystem::directory_iterator(directory))
    {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("kept-") && name.ends_with(".rec"))
        {
            names.push_back(name);
        }
    }
    // Sorted, so that tests compare the list in a stable order.
    std::sort(names.begin(), names.end());
    return names;
}

// Bytes 57..72 of the record as lowercase hex, two digits per byte: 0xA3 gives "a3". A shorter
// record gives fewer digits, and one of 57 bytes or fewer gives "kept-.rec".
std::string KeptNameOfRecord(const std::vector<uint8_t>& record)
{
    constexpr size_t kIdAt = 57;
    constexpr size_t kIdSize = 16;
    constexpr const char* kDigits = "0123456789abcdef";
    std::string name = "kept-";
    for (size_t at = kIdAt; at < std::min(record.size(), kIdAt + kIdSize); ++at)
    {
        name += {kDigits[record[at] >> 4], kDigits[record[at] & 0xF]};
    }
    return name + ".rec";
}

// Each line that follows a newline and begins with two spaces is one step, taken without its
// indent. "romvise --" gets the machine variable and the built program's path, and " FILE" becomes
// " new.rom": "  romvise --x FILE" turns into "ROMVISE_MACHINE=machine.json <path> --x new.rom".
std::vector<std::string> StepsOfNote(const std::string& note)
{
    std::vector<std::string> steps;
    for (size_t at = note.find("\n  "); at != std::string::npos; at = note.find("\n  ", at + 1))
    {
        // On the last line find returns npos, and substr then takes the rest of the note.
        std::string step = note.substr(at + 3, note.find('\n', at + 1) - at - 3);
        for (const auto& [word, here] : {std::pair<std::string, std::string>{
                                             "romvise --", "ROMVISE_MACHINE=machine.json " +
                                                               std::string(ROMVISE_PATH) + " --"},
                                         {" FILE", " new.rom"}})
        {
            // A step may run romvise twice (the lift of the protection, then
            // the write): each run is made to run here.
            for (size_t found = step.find(word); found != std::string::npos;
                 found = step.find(word, found + here.size()))
            {
                step.replace(found, word.size(), here);
            }
        }
        steps.push_back(step);
    }
    return steps;
}
