// What the update records of other slots cost a writing run: the built
// programs run as processes on simulated machines in a scratch folder, each
// measured run's CPU time (user and system) and peak memory (maximum
// resident set) taken from wait4.
//
//   flash    five Avrel2 800 adapters on 1 MiB parts (W25X80A, the largest
//            part the simulator offers), four of them left with an update
//            record by an update stopped as a power loss stops it; then
//            romvise on the fifth slot alone, which weighs each of the four
//            records against its chip. Each record holds the content before
//            and the target, the part's size each (the board's content is the
//            content before, kept once). Beside it the same flash with the
//            records moved out of the folder.
//   romuvise sixteen adapters on 512 KiB parts and fifty update records of
//            slots no adapter of the machine sits in, each made by an update
//            stopped on a machine whose adapter sat in that slot; then one
//            romuvise updating all sixteen, each adapter's session weighing
//            the fifty records. Beside it the same run with no records.
//   kept     the same sixteen adapters and records kept for their boards
//            (each a stopped update's record under a kept name), none of
//            them any adapter's board: a hundred, or as many as --kept
//            says; then one romuvise updating all sixteen, which meets the
//            kept records with every card. Beside it the same run with no
//            records.
//   one-kept one adapter on a 512 KiB part and romvise FILE flashing it,
//            beside no record, then beside each number of records kept for
//            boards of its kind and part size that --kept lists (none of
//            them its board).
//   one-other the same flash beside as many other slots' records of the
//            adapter's kind and part size (the largest number --kept lists),
//            each a stopped update's record of a slot no adapter sits in.
//
// The records beyond the first few are the first few's copies, each under a
// new ID (a kept record) or in a slot of its own (another slot's record):
// a stopped update a record costs a second or so to make, and a copy weighs
// as its original does.
//
// Usage: other_slot_records_bench [--programs BUILD-DIR] [--runs N]
//                                 [--kept N[,N]...] [CASE]...
// BUILD-DIR is a build folder of the project (its app/romvise,
// app/romuvise, tools/romstamp, tools/makemachine and tools/makefirmware
// are run); without it, this build's programs. CASE is flash, romuvise,
// kept, one-kept or one-other; the first three without one. --kept lists the
// numbers of records of the last three cases (100 by default). Each case runs
// N times (3 by default): the table gives the least CPU time and the largest
// peak memory of the runs.

#include "flasher/UpdateRecordFiles.h"
#include "testkit/ScratchDirectory.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
namespace fs = std::filesystem;

// The exit code of a run the simulated chip stopped like a power loss.
constexpr int kStoppedExitCode = 86;
// The part of the flash case and its size; the romuvise case keeps the
// simulator's default part (W25X40A, 512 KiB).
constexpr const char* kLargestPart = "EF/3014";
constexpr size_t kLargestPartSize = 1024 * 1024;
constexpr size_t kDefaultPartSize = 512 * 1024;
constexpr int kFlashAdapters = 5;
constexpr int kAdapters = 16;
constexpr int kStaleRecords = 50;
// The records made by stopped updates: the others are their copies.
constexpr int kMadeRecords = 20;
// The stale records' slots: buses 0x40 and up, none of which a machine
// makemachine makes (buses 1 to 16) uses.
constexpr int kFirstStaleBus = 0x40;

struct Programs
{
    std::string romvise;
    std::string romuvise;
    std::string romstamp;
    std::string makemachine;
    std::string makefirmware;
};

Programs ProgramsIn(const fs::path& build)
{
    Programs programs{(build / "app/romvise").string(), (build / "app/romuvise").string(),
                      (build / "tools/romstamp").string(), (build / "tools/makemachine").string(),
                      (build / "tools/makefirmware").string()};
    for (const std::string* path : {&programs.romvise, &programs.romuvise, &programs.romstamp,
                                    &programs.makemachine, &programs.makefirmware})
    {
        if (::access(path->c_str(), X_OK) != 0)
        {
            throw std::runtime_error(*path + " is not built");
        }
    }
    return programs;
}

struct Usage
{
    int exitCode = -1;
    double userSeconds = 0;
    double systemSeconds = 0;
    long maxRssKiB = 0;
    double wallSeconds = 0;

    double CpuSeconds() const { return userSeconds + systemSeconds; }
};

double Seconds(const timeval& time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
}

std::string ReadText(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file)
    {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// The end of a run's output, for a failure's message.
std::string Tail(const std::string& text)
{
    constexpr size_t kShown = 2000;
    return text.size() > kShown ? "..." + text.substr(text.size() - kShown) : text;
}

std::vector<uint8_t> ReadBytes(const fs::path& path)
{
    const std::string text = ReadText(path);
    return {text.begin(), text.end()};
}

// One machine folder: the programs run in it as child processes, with the
// folder's machine file and the keys given on standard input, their output
// kept in out.txt and err.txt.
class CFolder
{
public:
    CFolder(const fs::path& path, const Programs& programs) : m_path(path), m_programs(programs)
    {
        fs::create_directories(m_path);
    }

    const fs::path& Path() const { return m_path; }
    fs::path operator/(const std::string& name) const { return m_path / name; }

    Usage Run(const std::vector<std::string>& command, const std::string& keys = "") const
    {
        WriteBytes(m_path / "keys.txt", {keys.begin(), keys.end()});
        std::vector<char*> argv;
        for (const std::string& argument : command)
        {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        // The child's environment is made before the fork: ROMVISE_MACHINE
        // names the folder's machine file when there is one.
        std::vector<std::string> environment;
        for (char** variable = environ; *variable; ++variable)
        {
            if (!std::string_view(*variable).starts_with("ROMVISE_MACHINE="))
            {
                environment.emplace_back(*variable);
            }
        }
        if (fs::exists(m_path / "machine.json"))
        {
            environment.emplace_back("ROMVISE_MACHINE=machine.json");
        }
        std::vector<char*> envp;
        for (std::string& variable : environment)
        {
            envp.push_back(variable.data());
        }
        envp.push_back(nullptr);
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = ::fork();
        if (child < 0)
        {
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        }
        if (child == 0)
        {
            if (::chdir(m_path.c_str()) != 0)
            {
                ::_exit(125);
            }
            const int in = ::open("keys.txt", O_RDONLY);
            const int out = ::open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
                ::dup2(err, 2) < 0)
            {
                ::_exit(125);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        int status = 0;
        rusage usage{};
        if (::wait4(child, &status, 0, &usage) != child)
        {
            throw std::runtime_error(std::string("wait4: ") + std::strerror(errno));
        }
        Usage result;
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.userSeconds = Seconds(usage.ru_utime);
        result.systemSeconds = Seconds(usage.ru_stime);
        result.maxRssKiB = usage.ru_maxrss;
        result.wallSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return result;
    }

    // A run that must end with `expected`; its output is shown when it does not.
    Usage Expect(int expected, const std::vector<std::string>& command,
                 const std::string& keys = "") const
    {
        const Usage usage = Run(command, keys);
        if (usage.exitCode != expected)
        {
            std::string line;
            for (const std::string& argument : command)
            {
                line += argument + " ";
            }
            throw std::runtime_error(line + "in " + m_path.string() + " ended with " +
                                     std::to_string(usage.exitCode) + " (not " +
                                     std::to_string(expected) + ")\n" +
                                     Tail(ReadText(m_path / "out.txt")) +
                                     Tail(ReadText(m_path / "err.txt")));
        }
        return usage;
    }

    void MakeFirmware(const std::string& name, const std::vector<std::string>& options) const
    {
        std::vector<std::string> command{m_programs.makefirmware};
        command.insert(command.end(), options.begin(), options.end());
        command.push_back(name);
        Expect(0, command);
    }

    void MakeMachine(const std::vector<std::string>& options) const
    {
        std::vector<std::string> command{m_programs.makemachine};
        command.insert(command.end(), options.begin(), options.end());
        command.push_back(".");
        Expect(0, command);
    }

    void PowerBackOn() const { Expect(0, {m_programs.makemachine, "--power-on", "."}); }

    // romuvise in the folder, carrying the firmware file as its package.
    void StampUpdater(const std::string& firmware) const
    {
        fs::copy_file(m_programs.romuvise, m_path / "romuvise",
                      fs::copy_options::overwrite_existing);
        Expect(0, {m_programs.romstamp, "romuvise", firmware});
    }

    nlohmann::json Machine() const { return nlohmann::json::parse(ReadText(m_path / "machine.json")); }
    void SetMachine(const nlohmann::json& machine) const
    {
        const std::string text = machine.dump(2);
        WriteBytes(m_path / "machine.json", {text.begin(), text.end()});
    }

    // The next write of GPU `index`'s chip stops after its second page
    // program, as a power loss stops it.
    void StopGpuAfterTwoPrograms(size_t index) const
    {
        nlohmann::json machine = Machine();
        size_t gpu = 0;
        for (nlohmann::json& function : machine["pci"])
        {
            if (function.contains("model") && function["model"].contains("eeprom") && gpu++ == index)
            {
                function["model"]["eeprom"]["faults"]["stop_after_programs"] = 2;
            }
        }
        SetMachine(machine);
    }

    std::vector<fs::path> Records() const
    {
        std::vector<fs::path> records;
        for (const fs::directory_entry& entry : fs::directory_iterator(m_path))
        {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("update-") && name.ends_with(".rec"))
            {
                records.push_back(entry.path());
            }
        }
        std::sort(records.begin(), records.end());
        return records;
    }

private:
    fs::path m_path;
    const Programs& m_programs;
};

std::string Hex(int value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

std::string Slot(int bus)
{
    char text[16];
    std::snprintf(text, sizeof text, "0:%x:0.0", bus);
    return text;
}

// A board's firmware: its own serial number and 0x85 block, so that no two
// boards' data are alike.
std::vector<std::string> BoardFirmware(const std::string& serial, int board,
                                       const std::string& size)
{
    return {"--size", size, "--varnex-serial", serial, "--board-block",
            "DEADBEEF0BB0" + Hex(board, 4), "--version", "84041B00"};
}

std::vector<std::string> PackageFirmware(const std::string& size)
{
    return {"--size", size, "--varnex-serial", "PACKAGE9", "--board-block", "C0DEC0DE0FACCAEE",
            "--version", "84041C00"};
}

std::vector<uint8_t> Padded(std::vector<uint8_t> bytes, size_t size)
{
    bytes.resize(size, 0xFF);
    return bytes;
}

struct Row
{
    std::string name;
    int runs = 0;
    double cpu = 1e18;
    double user = 0;
    double system = 0;
    double wall = 0;
    long maxRssKiB = 0;

    void Add(const Usage& usage)
    {
        ++runs;
        if (usage.CpuSeconds() < cpu)
        {
            cpu = usage.CpuSeconds();
            user = usage.userSeconds;
            system = usage.systemSeconds;
            wall = usage.wallSeconds;
        }
        maxRssKiB = std::max(maxRssKiB, usage.maxRssKiB);
    }
};

void PrintTable(const std::vector<Row>& rows)
{
    std::printf("\n%-58s %4s %9s %8s %8s %8s %12s\n", "run", "runs", "CPU s", "user s", "sys s",
                "wall s", "max RSS MiB");
    for (const Row& row : rows)
    {
        std::printf("%-58s %4d %9.3f %8.3f %8.3f %8.3f %12.1f\n", row.name.c_str(), row.runs,
                    row.cpu, row.user, row.system, row.wall,
                    static_cast<double>(row.maxRssKiB) / 1024.0);
    }
    std::fflush(stdout);
}

// Five adapters on the largest part, four slots with a stopped update's
// record; the fifth flashed with romvise.
std::vector<Row> FlashOverFourRecords(const Programs& programs, const fs::path& scratch, int runs)
{
    const CFolder folder(scratch / "flash", programs);
    std::vector<std::string> machine{"--part", kLargestPart};
    for (int gpu = 0; gpu < kFlashAdapters; ++gpu)
    {
        const std::string name = "board" + std::to_string(gpu) + ".rom";
        folder.MakeFirmware(name, BoardFirmware("SERIAL0" + std::to_string(gpu), gpu, "F0000"));
        machine.insert(machine.end(), {"--gpu", name});
    }
    folder.MakeFirmware("new.rom", PackageFirmware("F0000"));
    folder.MakeMachine(machine);
    for (int gpu = 0; gpu + 1 < kFlashAdapters; ++gpu)
    {
        folder.StopGpuAfterTwoPrograms(static_cast<size_t>(gpu));
        folder.Expect(kStoppedExitCode,
                      {programs.romvise, "--pcisegbus=" + Slot(gpu + 1), "--auto", "new.rom"},
                      "y\ny\n");
        folder.PowerBackOn();
    }
    const std::vector<fs::path> records = folder.Records();
    if (records.size() != kFlashAdapters - 1)
    {
        throw std::runtime_error("the stopped updates left " + std::to_string(records.size()) +
                                 " records, not 4");
    }
    std::printf("flash: %zu records of other slots, %ju bytes each (part %zu KiB)\n",
                records.size(), static_cast<uintmax_t>(fs::file_size(records.front())),
                kLargestPartSize / 1024);

    const std::string lastChip = "chip" + std::to_string(kFlashAdapters - 1) + ".bin";
    const std::vector<uint8_t> lastBoard = ReadBytes(folder / lastChip);
    const std::vector<std::string> flash{programs.romvise,
                                         "--pcisegbus=" + Slot(kFlashAdapters), "--auto",
                                         "new.rom"};
    const fs::path aside = folder / "aside";
    fs::create_directory(aside);
    Row withRecords{"romvise flash of slot 5, four 1 MiB-part records"};
    Row without{"romvise flash of slot 5, no other slot's record"};
    for (int run = 0; run < runs; ++run)
    {
        for (const bool recordsThere : {true, false})
        {
            for (const fs::path& record : records)
            {
                const fs::path from = recordsThere ? aside / record.filename() : record;
                if (fs::exists(from))
                {
                    fs::rename(from, recordsThere ? record : aside / record.filename());
                }
            }
            WriteBytes(folder / lastChip, lastBoard);
            const Usage usage = folder.Expect(0, flash, "y\ny\n");
            (recordsThere ? withRecords : without).Add(usage);
        }
    }
    if (folder.Records().size() != 0)
    {
        throw std::runtime_error("the flash left a record of its own or moved the others");
    }
    return {withRecords, without};
}

// `count` records, each the record of an update stopped on a one-adapter
// machine whose adapter sat in its own slot (bus 0x40 and up), kept in
// `store`.
void MakeStaleRecords(const Programs& programs, const fs::path& scratch, const fs::path& store,
                      int count)
{
    const CFolder folder(scratch / "stale", programs);
    fs::create_directories(store);
    folder.MakeFirmware("new.rom", PackageFirmware("10000"));
    folder.MakeFirmware("board.rom", BoardFirmware("STALE", 0, "10000"));
    folder.MakeMachine({"--gpu", "board.rom"});
    const nlohmann::json made = folder.Machine();
    for (int record = 0; record < count; ++record)
    {
        const int bus = kFirstStaleBus + record;
        folder.MakeFirmware("board.rom",
                            BoardFirmware("STALE" + std::to_string(record), 0x100 + record, "10000"));
        WriteBytes(folder / "chip0.bin", Padded(ReadBytes(folder / "board.rom"), kDefaultPartSize));
        fs::remove(folder / "chip0.bin.powered");
        fs::remove(folder / "chip0.bin.status");
        nlohmann::json machine = made;
        for (nlohmann::json& function : machine["pci"])
        {
            if (function.contains("bridge"))
            {
                function["bridge"]["secondary"] = bus;
                function["bridge"]["subordinate"] = bus;
            }
            else if (function.contains("model"))
            {
                function["address"] = Hex(bus, 2) + ":00.0";
                function["model"]["eeprom"]["faults"]["stop_after_programs"] = 2;
            }
        }
        folder.SetMachine(machine);
        folder.Expect(kStoppedExitCode,
                      {programs.romvise, "--pcisegbus=" + Slot(bus), "--auto", "new.rom"},
                      "y\ny\n");
        const std::vector<fs::path> left = folder.Records();
        if (left.size() != 1)
        {
            throw std::runtime_error("a stopped update left " + std::to_string(left.size()) +
                                     " records, not 1");
        }
        fs::rename(left.front(), store / left.front().filename());
    }
}

// The record files in `folder`: slots' records and kept ones.
std::vector<fs::path> RecordFilesIn(const fs::path& folder)
{
    std::vector<fs::path> records;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    {
        if (entry.path().extension() == ".rec")
        {
            records.push_back(entry.path());
        }
    }
    return records;
}

// Sixteen adapters of boards of their own data, and romuvise stamped with a
// package for them, in `folder`; the keys that answer its questions.
std::string MakeSixteenAdapters(const CFolder& folder, std::vector<std::string>& machine)
{
    for (int gpu = 0; gpu < kAdapters; ++gpu)
    {
        const std::string name = "board" + std::to_string(gpu) + ".rom";
        folder.MakeFirmware(name, BoardFirmware("BOARD" + std::to_string(gpu), gpu, "10000"));
        machine.insert(machine.end(), {"--gpu", name});
    }
    folder.MakeFirmware("new.rom", PackageFirmware("10000"));
    folder.StampUpdater("new.rom");
    // One answer to go on, and one to confirm each adapter's update.
    std::string keys = "y\n";
    for (int gpu = 0; gpu < kAdapters; ++gpu)
    {
        keys += "y\n";
    }
    return keys;
}

// The records in `store`, each put in the state folder under its own name.
struct RecordStore
{
    std::string with;
    fs::path store;

    size_t Count() const
    {
        return store.empty() ? 0
                             : static_cast<size_t>(std::distance(fs::directory_iterator(store),
                                                                 fs::directory_iterator()));
    }
};

// Takes the state folder's records away and puts those of `store` there.
void PutRecords(const CFolder& folder, const RecordStore& store)
{
    for (const fs::path& record : RecordFilesIn(folder.Path()))
    {
        fs::remove(record);
    }
    if (!store.store.empty())
    {
        for (const fs::directory_entry& record : fs::directory_iterator(store.store))
        {
            fs::copy_file(record.path(), folder / record.path().filename().string());
        }
    }
}

// One romuvise over the sixteen adapters, `runs` times beside each store's
// records (a store with no folder: none): each must update all sixteen and
// leave every record as it found it.
std::vector<Row> UpdaterBesideRecords(const CFolder& folder, const std::vector<RecordStore>& stores,
                                      int runs)
{
    std::vector<std::string> machine;
    const std::string keys = MakeSixteenAdapters(folder, machine);
    std::vector<Row> rows;
    for (const RecordStore& store : stores)
    {
        rows.push_back(Row{"romuvise over 16 adapters, " + store.with});
    }
    for (int run = 0; run < runs; ++run)
    {
        for (size_t at = 0; at < stores.size(); ++at)
        {
            // Made again, the machine's chips start afresh from the boards'
            // firmware; the records of the run before go too.
            folder.MakeMachine(machine);
            PutRecords(folder, stores[at]);
            const Usage usage = folder.Expect(0, {"./romuvise"}, keys);
            const std::string out = ReadText(folder / "out.txt");
            size_t updated = 0;
            for (size_t found = out.find("Update successful."); found != std::string::npos;
                 found = out.find("Update successful.", found + 1))
            {
                ++updated;
            }
            const size_t left = RecordFilesIn(folder.Path()).size();
            if (updated != kAdapters || left != stores[at].Count())
            {
                throw std::runtime_error("romuvise updated " + std::to_string(updated) +
                                         " adapters and left " + std::to_string(left) +
                                         " records\n" + Tail(out) +
                                         Tail(ReadText(folder / "err.txt")));
            }
            rows[at].Add(usage);
        }
    }
    return rows;
}

// The kept name of a record: "kept-", its ID in lower-case hexadecimal,
// ".rec".
std::string KeptNameOf(const UpdateRecord& record)
{
    if (!record.id)
    {
        throw std::runtime_error("a record without an ID");
    }
    return "kept-" + RandomIdText(*record.id) + ".rec";
}

// The slot and IDs a record file's header names.
UpdateRecordOwner HeaderOwnerOf(const std::vector<uint8_t>& bytes)
{
    if (bytes.size() < kUpdateRecordHeaderSize)
    {
        throw std::runtime_error("a record shorter than its header");
    }
    const auto le16 = [&](size_t at)
    { return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8)); };
    return {le16(12), bytes[14], bytes[15], bytes[16], le16(17), le16(19)};
}

// The `index`th other slot a copied record stands in: buses 0x40 and up,
// every device of each.
UpdateRecordOwner CopySlot(UpdateRecordOwner owner, int index)
{
    owner.bus = static_cast<uint8_t>(kFirstStaleBus + index / 32);
    owner.device = static_cast<uint8_t>(index % 32);
    owner.function = 0;
    return owner;
}

std::string SlotRecordNameOf(const UpdateRecordOwner& owner)
{
    char name[40];
    std::snprintf(name, sizeof name, "update-%04x-%02x-%02x.%x.rec", owner.segment, owner.bus,
                  owner.device, owner.function);
    return name;
}

// What a set of records stands as: kept for their boards, or other slots'.
enum class RecordsAs
{
    Kept,
    OtherSlots,
};

// `count` records in `store`, the stopped updates' records of `made` and
// their copies, each under an ID of its own: kept records under their kept
// names, other slots' records each in a slot of its own.
void FillStore(const std::vector<fs::path>& made, const fs::path& store, int count, RecordsAs as)
{
    fs::create_directories(store);
    for (int index = 0; index < count; ++index)
    {
        const std::vector<uint8_t> bytes = ReadBytes(made[static_cast<size_t>(index) % made.size()]);
        UpdateRecordOwner owner = HeaderOwnerOf(bytes);
        UpdateRecordReading reading = DecodeUpdateRecord(bytes, owner);
        if (!reading.record)
        {
            throw std::runtime_error("a stopped update's record cannot be read: " +
                                     reading.refusal);
        }
        UpdateRecord record = std::move(*reading.record);
        record.id = NewRandomId();
        if (as == RecordsAs::OtherSlots)
        {
            owner = CopySlot(owner, index);
        }
        const std::string name =
            as == RecordsAs::Kept ? KeptNameOf(record) : SlotRecordNameOf(owner);
        WriteBytes(store / name, EncodeUpdateRecord(owner, record));
    }
}

// The records of up to kMadeRecords stopped updates, in `scratch`/made.
std::vector<fs::path> MadeRecords(const Programs& programs, const fs::path& scratch, int count)
{
    const fs::path made = scratch / "made-records";
    if (!fs::exists(made))
    {
        MakeStaleRecords(programs, scratch, made, kMadeRecords);
    }
    std::vector<fs::path> records = RecordFilesIn(made);
    std::sort(records.begin(), records.end());
    records.resize(std::min(records.size(), static_cast<size_t>(std::max(count, 1))));
    return records;
}

// The stores of `counts` records each, and one of none first.
std::vector<RecordStore> StoresOf(const Programs& programs, const fs::path& scratch,
                                  const std::vector<int>& counts, RecordsAs as)
{
    const std::string what = as == RecordsAs::Kept ? "kept" : "other slots'";
    std::vector<RecordStore> stores{{"no record", {}}};
    for (const int count : counts)
    {
        const fs::path store =
            scratch / ((as == RecordsAs::Kept ? "kept-" : "other-") + std::to_string(count));
        if (!fs::exists(store))
        {
            FillStore(MadeRecords(programs, scratch, count), store, count, as);
        }
        stores.push_back({std::to_string(count) + " " + what + " records", store});
    }
    std::printf("%s records of %ju bytes each (part %zu KiB)\n", what.c_str(),
                static_cast<uintmax_t>(fs::file_size(MadeRecords(programs, scratch, 1).front())),
                kDefaultPartSize / 1024);
    return stores;
}

// Sixteen adapters, the fifty stale records beside them.
std::vector<Row> UpdaterOverStaleRecords(const Programs& programs, const fs::path& scratch,
                                         int runs)
{
    const fs::path store = scratch / "stale-records";
    MakeStaleRecords(programs, scratch, store, kStaleRecords);
    std::printf("romuvise: %d adapters, %d stale records (part %zu KiB)\n", kAdapters,
                kStaleRecords, kDefaultPartSize / 1024);
    return UpdaterBesideRecords(
        CFolder(scratch / "stale-run", programs),
        {{std::to_string(kStaleRecords) + " stale records", store}, {"no record", {}}}, runs);
}

// Sixteen adapters beside each number of records kept for boards none of
// them is.
std::vector<Row> UpdaterBesideKeptRecords(const Programs& programs, const fs::path& scratch,
                                          int runs, const std::vector<int>& counts)
{
    return UpdaterBesideRecords(CFolder(scratch / "kept-run", programs),
                                StoresOf(programs, scratch, counts, RecordsAs::Kept), runs);
}

// One adapter of its own board on a 512 KiB part, flashed by romvise FILE
// beside each store's records: each flash must update it and leave every
// record as it found it.
std::vector<Row> FlashOfOneBeside(const Programs& programs, const fs::path& scratch,
                                  const std::vector<RecordStore>& stores, int runs)
{
    const CFolder folder(scratch / "one-run", programs);
    folder.MakeFirmware("board.rom", BoardFirmware("ONEBOARD", 0x7777, "10000"));
    folder.MakeFirmware("new.rom", PackageFirmware("10000"));
    folder.MakeMachine({"--gpu", "board.rom"});
    const std::vector<uint8_t> board = ReadBytes(folder / "chip0.bin");
    std::vector<Row> rows;
    for (const RecordStore& store : stores)
    {
        rows.push_back(Row{"romvise FILE, one adapter, " + store.with});
    }
    for (int run = 0; run < runs; ++run)
    {
        for (size_t at = 0; at < stores.size(); ++at)
        {
            WriteBytes(folder / "chip0.bin", board);
            PutRecords(folder, stores[at]);
            rows[at].Add(folder.Expect(0, {programs.romvise, "--auto", "new.rom"}, "y\ny\n"));
            if (RecordFilesIn(folder.Path()).size() != stores[at].Count())
            {
                throw std::runtime_error("the flash of one adapter changed the records beside it\n" +
                                         Tail(ReadText(folder / "out.txt")) +
                                         Tail(ReadText(folder / "err.txt")));
            }
        }
    }
    return rows;
}

std::vector<int> ParseCounts(const std::string& text)
{
    std::vector<int> counts;
    for (size_t at = 0; at <= text.size();)
    {
        const size_t comma = std::min(text.find(',', at), text.size());
        counts.push_back(std::max(1, std::atoi(text.substr(at, comma - at).c_str())));
        at = comma + 1;
    }
    return counts;
}

int Main(int argc, char** argv)
{
    fs::path build = ROMVISE_BUILD_DIR;
    int runs = 3;
    std::vector<int> counts{100};
    std::vector<std::string> cases;
    const std::set<std::string> known{"flash", "romuvise", "kept", "one-kept", "one-other"};
    for (int at = 1; at < argc; ++at)
    {
        const std::string argument = argv[at];
        if ((argument == "--programs" || argument == "--runs" || argument == "--kept") &&
            at + 1 < argc)
        {
            const std::string value = argv[++at];
            if (argument == "--programs")
            {
                build = fs::absolute(value);
            }
            else if (argument == "--runs")
            {
                runs = std::max(1, std::atoi(value.c_str()));
            }
            else
            {
                counts = ParseCounts(value);
            }
        }
        else if (known.contains(argument))
        {
            cases.push_back(argument);
        }
        else
        {
            std::fprintf(stderr,
                         "Usage: %s [--programs BUILD-DIR] [--runs N] [--kept N[,N]...] [flash] "
                         "[romuvise] [kept] [one-kept] [one-other]\n",
                         argv[0]);
            return 2;
        }
    }
    if (cases.empty())
    {
        cases = {"flash", "romuvise", "kept"};
    }
    const Programs programs = ProgramsIn(build);
    std::printf("programs of %s; %d run(s) a case (least CPU, largest max RSS)\n",
                build.string().c_str(), runs);
    const testkit::CScratchDirectory scratch("romvise-records-bench");
    const fs::path& at = scratch.Path();
    std::vector<Row> rows;
    for (const std::string& name : cases)
    {
        std::vector<Row> found;
        if (name == "flash")
        {
            found = FlashOverFourRecords(programs, at, runs);
        }
        else if (name == "romuvise")
        {
            found = UpdaterOverStaleRecords(programs, at, runs);
        }
        else if (name == "kept")
        {
            found = UpdaterBesideKeptRecords(programs, at, runs, counts);
        }
        else if (name == "one-kept")
        {
            found = FlashOfOneBeside(programs, at, StoresOf(programs, at, counts, RecordsAs::Kept),
                                     runs);
        }
        else
        {
            found = FlashOfOneBeside(
                programs, at,
                StoresOf(programs, at, {*std::max_element(counts.begin(), counts.end())},
                         RecordsAs::OtherSlots),
                runs);
        }
        rows.insert(rows.end(), found.begin(), found.end());
    }
    PrintTable(rows);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    try
    {
        return Main(argc, argv);
    }
    catch (const std::exception& failure)
    {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
}
