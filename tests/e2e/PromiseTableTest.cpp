// Every writer of both programs on every device kind, over parts of each
// erase geometry and command set, on a healthy chip, a chip that drops its
// write enables, one that never gets ready, and a power loss at an erase or
// at a program followed by a second run. Each run is judged by one promise:
// it ends by itself; it succeeds only when the chip then holds what the
// writer meant and the board's own data; it fails only with the chip as it
// was or an update record standing for it. CI runs a fixed sample of rows;
// ROMVISE_FULL_POWER_SWEEP (scripts/power-sweep) runs the cross product.

#include "ProgramRun.h"
#include "testkit/varnex/VarnexStoreBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{
// The board's serial number in its Varnex store, and the one of the store
// --flashvarnex writes.
const std::string kBoardSerial = "KEEPME42";
const std::string kFileSerial = "FROMFILE7";
const std::string kProductNumber = "123456789";
const std::string kUefiVersion = "2.7.19";
// A run still going after this long does not end by itself.
constexpr int kTimeoutSeconds = 120;

bool Holds(const std::vector<uint8_t>& chip, const std::string& text)
{
    return std::search(chip.begin(), chip.end(), text.begin(), text.end()) != chip.end();
}

// The chip file starts as long as the firmware and grows to the part's size
// once a program touches it; the rest reads erased either way.
bool SameChip(std::vector<uint8_t> a, std::vector<uint8_t> b)
{
    const size_t size = std::max(a.size(), b.size());
    a.resize(size, 0xFF);
    b.resize(size, 0xFF);
    return a == b;
}

bool Erased(const std::vector<uint8_t>& chip)
{
    return std::all_of(chip.begin(), chip.end(), [](uint8_t b) { return b == 0xFF; });
}

// The version token the new firmware carries and the old one does not.
bool HoldsNewFirmware(const std::vector<uint8_t>& chip, const std::vector<uint8_t>& newRom)
{
    return chip.size() >= newRom.size() &&
           std::equal(newRom.begin(), newRom.begin() + 0x200, chip.begin());
}

struct Inputs; // the files of one device kind

struct Writer
{
    const char* name;
    bool updater; // the stamped romuvise; otherwise romvise
    std::string arguments;
    // Whether the chip after a success (exit 0) holds what this writer
    // meant, the board's data included where the writer keeps it. A writer
    // that refuses an adapter and goes on to the next one still ends with a
    // failure, so exit 0 alone claims the write.
    bool (*intended)(const std::vector<uint8_t>& chip, const std::vector<uint8_t>& start,
                     const Inputs& inputs);
};

struct TableKind
{
    uint32_t kind;
    const char* deviceId;
};

struct Fault
{
    const char* name;
    std::string machineOptions;
    // After a stop: the writer that runs second ("" for the same one).
    const char* finisher = "";
};

struct Inputs
{
    CProgramFolder folder;
    std::vector<uint8_t> oldRom;
    std::vector<uint8_t> newRom;
    // The body of the UEFI driver file, which an insertion carries unchanged
    // (its header's last-image flag and checksum may change).
    std::vector<uint8_t> uefiBody;
    bool secure = false;
};

bool FirmwareIntended(const std::vector<uint8_t>& chip, const std::vector<uint8_t>&,
                      const Inputs& inputs)
{
    return HoldsNewFirmware(chip, inputs.newRom) && Holds(chip, kBoardSerial);
}

bool ChangedKeepingSerial(const std::vector<uint8_t>& chip, const std::vector<uint8_t>& start,
                          const Inputs&)
{
    return chip != start && Holds(chip, kBoardSerial);
}

const std::vector<Writer> kWriters = {
    {"flash", false, "new.rom --auto", FirmwareIntended},
    {"romuvise", true, "", FirmwareIntended},
    {"straps", false, "--straps=1,2,3,4", ChangedKeepingSerial},
    {"wrkrpn", false, "--wrkrpn=" + kProductNumber,
     [](const std::vector<uint8_t>& chip, const std::vector<uint8_t>& start, const Inputs& inputs)
     { return ChangedKeepingSerial(chip, start, inputs) && Holds(chip, kProductNumber); }},
    {"erasevarnex", false, "--erasevarnex",
     [](const std::vector<uint8_t>& chip, const std::vector<uint8_t>& start, const Inputs&)
     { return chip != start && !Holds(chip, kBoardSerial); }},
    // The file's objects merged into the store; the board's own serial number
    // stays, as the merge keeps the board's data.
    {"flashvarnex", false, "--flashvarnex=file.vnx", ChangedKeepingSerial},
    {"updateuefi", false, "--updateuefi new.efirom --auto",
     [](const std::vector<uint8_t>& chip, const std::vector<uint8_t>&, const Inputs& inputs)
     {
         return std::search(chip.begin(), chip.end(), inputs.uefiBody.begin(),
                            inputs.uefiBody.end()) != chip.end() &&
                Holds(chip, kBoardSerial);
     }},
    {"delete", false, "--delete --auto --noconfirm",
     [](const std::vector<uint8_t>& chip, const std::vector<uint8_t>& start, const Inputs&)
     { return chip != start && !HoldsNewFirmware(chip, start); }},
    {"erasefull", false, "--erasefull --auto --noconfirm",
     [](const std::vector<uint8_t>& chip, const std::vector<uint8_t>&, const Inputs&)
     { return Erased(chip); }},
};

const std::vector<TableKind> kTableKinds = {{6, "0610"},  {7, "0700"},  {8, "0800"}, {9, "0900"},
                                  {10, "0A00"}, {11, "0B00"}, {12, "0C00"}};

// One part of each erase geometry and command set: 4 KiB sectors by 0x20
// with a JEDEC ID; 32 KiB sectors only; 64 KiB sectors by 0x52 identified by
// 0x15; word auto-address-increment programming; 4 KiB sectors by 0xD7
// identified by 0xAB.
const std::vector<std::string> kParts = {"EF/3013", "20/2011", "1F/0063", "BF/258C", "9D/007B"};

const std::vector<Fault> kFaults = {
    {"healthy", ""},
    {"drops writes", "--fault lose-write-enable"},
    {"never ready", "--fault never-ready"},
    {"power loss at an erase", "--stop-after-erases 1"},
    {"power loss at a program", "--stop-after-programs 2"},
    {"power loss at a program, then romuvise", "--stop-after-programs 2", "romuvise"},
    {"power loss at a program, then a flash", "--stop-after-programs 2", "flash"},
};

struct Row
{
    const char* writer;
    uint32_t kind;
    const char* part;
    const char* fault;
};

// The rows CI runs: every writer, kind, part and fault at least once, all of
// which hold on this tree.
const std::vector<Row> kSample = {
    {"flash", 6, "EF/3013", "healthy"},
    {"flash", 7, "20/2011", "power loss at an erase"},
    {"flash", 8, "9D/007B", "power loss at a program, then romuvise"},
    {"flash", 12, "EF/3013", "drops writes"},
    {"romuvise", 8, "1F/0063", "never ready"},
    {"romuvise", 10, "EF/3013", "power loss at a program"},
    {"romuvise", 6, "BF/258C", "power loss at a program, then a flash"},
    {"straps", 7, "EF/3013", "power loss at a program"},
    {"straps", 9, "EF/3013", "healthy"},
    {"straps", 11, "20/2011", "power loss at an erase"},
    {"wrkrpn", 8, "EF/3013", "power loss at an erase"},
    {"erasevarnex", 6, "20/2011", "healthy"},
    {"flashvarnex", 7, "EF/3013", "never ready"},
    {"updateuefi", 8, "EF/3013", "drops writes"},
    {"delete", 8, "EF/3013", "power loss at a program"},
    {"erasefull", 6, "EF/3013", "drops writes"},
    // Where the sample runs once found an adapter lost or a false success.
    {"flash", 9, "1F/0063", "healthy"},
    {"romuvise", 9, "EF/3013", "never ready"},
    {"wrkrpn", 12, "EF/3013", "drops writes"},
    {"erasefull", 9, "EF/3013", "drops writes"},
    {"erasefull", 8, "EF/3013", "never ready"},
    {"erasefull", 7, "EF/3013", "power loss at an erase"},
    {"updateuefi", 7, "EF/3013", "healthy"},
    {"updateuefi", 6, "9D/007B", "power loss at a program"},
    // A secure adapter refuses a UEFI driver its certificate does not cover,
    // and the microcontroller puts back a large sector's untouched bytes
    // before the new ones reach it.
    {"updateuefi", 10, "EF/3013", "healthy"},
    {"flash", 11, "20/2011", "power loss at a program, then romuvise"},
    {"erasevarnex", 12, "20/2011", "power loss at a program"},
};

bool WholeTable()
{
    return std::getenv("ROMVISE_FULL_POWER_SWEEP") != nullptr;
}

const Writer& WriterNamed(const std::string& name)
{
    return *std::find_if(kWriters.begin(), kWriters.end(),
                         [&](const Writer& w) { return name == w.name; });
}

// Runs a sample tool in the folder and expects it to succeed.
void Make(const CProgramFolder& folder, const std::string& command)
{
    const ProgramResult made = folder.Run(command);
    ASSERT_EQ(made.exitCode, 0) << command << "\n" << made.err;
}

// The firmware files of a kind, made once: the board's firmware (a Varnex
// store carrying its serial), a newer one, a UEFI driver file and a store
// file; signed under one key folder on the secure kinds.
const Inputs& InputsOf(const TableKind& kind)
{
    static std::map<uint32_t, std::unique_ptr<Inputs>> made;
    std::unique_ptr<Inputs>& inputs = made[kind.kind];
    if (inputs)
    {
        return *inputs;
    }
    inputs = std::make_unique<Inputs>();
    inputs->secure = kind.kind >= 9;
    const CProgramFolder& at = inputs->folder;
    const std::string sign = inputs->secure ? " --sign keys" : "";
    const std::string common = std::string(MAKEFIRMWARE_PATH) + " --device-id " + kind.deviceId +
                               " --size 1000 --varnex-serial " + kBoardSerial + sign;
    Make(at, common + " --version 84041B00 old.rom");
    Make(at, common + " --version 84041C00 new.rom");
    Make(at, std::string(MAKEFIRMWARE_PATH) + " --efirom " + kUefiVersion + " new.efirom");
    const uint16_t deviceId = static_cast<uint16_t>(std::stoul(kind.deviceId, nullptr, 16));
    const std::vector<uint8_t> store =
        testkit::CVarnexStoreBuilder()
            .Img("G001.0001", deviceId, 0x7E2B, 0x0001, 0x7E2B, true)
            .Obd("900-10800-0000-A01", "Board Of The Adapter", kFileSerial)
            .BuildRaw();
    inputs->folder.WriteFile("file.vnx", store);
    inputs->oldRom = inputs->folder.ReadFile("old.rom");
    inputs->newRom = inputs->folder.ReadFile("new.rom");
    const std::vector<uint8_t> uefi = inputs->folder.ReadFile("new.efirom");
    constexpr size_t kUefiHeader = 0x100;
    if (uefi.size() > kUefiHeader + 0x10)
    {
        inputs->uefiBody.assign(uefi.begin() + kUefiHeader, uefi.end() - 0x10);
    }
    return *inputs;
}

class CRowRun
{
public:
    CRowRun(const TableKind& kind, const std::string& part, const std::string& machineOptions)
        : m_inputs(InputsOf(kind))
    {
        for (const char* name : {"old.rom", "new.rom", "new.efirom", "file.vnx"})
        {
            m_folder.WriteFile(name, m_inputs.folder.ReadFile(name));
        }
        EXPECT_EQ(m_folder.Stamp(m_inputs.newRom).exitCode, 0);
        std::string options = "--part " + part + " " + machineOptions;
        if (m_inputs.secure)
        {
            options += " --root-certificate '" + m_inputs.folder.PathOf("keys") + "'";
        }
        options += std::string(" --gpu old.rom:") + kind.deviceId;
        m_folder.MakeMachineWith(options);
    }

    ProgramResult Run(const Writer& writer) const
    {
        const std::string program =
            writer.updater ? std::string("./romuvise") : std::string(ROMVISE_PATH);
        return m_folder.Run("timeout -k 5 " + std::to_string(kTimeoutSeconds) + " " + program +
                                " " + writer.arguments,
                            "y\ny\n");
    }

    std::vector<uint8_t> Chip() const { return m_folder.Chip(0); }
    bool RecordStands() const { return std::filesystem::exists(m_folder.PathOf(kRecordName)); }
    void PowerOn() { PowerBackOn(m_folder); }
    const Inputs& InputsUsed() const { return m_inputs; }

private:
    const Inputs& m_inputs;
    CProgramFolder m_folder;
};

// Judges one finished run by the promise; `reference` is what a healthy run
// of the writer leaves (empty when it failed).
void ExpectPromise(const ProgramResult& run, const Writer& writer, const CRowRun& machine,
                   const std::vector<uint8_t>& before, const std::vector<uint8_t>& reference)
{
    const std::string text = run.out + run.err;
    ASSERT_TRUE(run.exitCode >= 0 && run.exitCode < 124)
        << "the run did not end by itself (exit " << run.exitCode << ")\n"
        << text;
    const std::vector<uint8_t> chip = machine.Chip();
    const std::vector<uint8_t> start = machine.InputsUsed().oldRom;
    std::vector<uint8_t> startChip = start;
    startChip.resize(chip.size(), 0xFF);
    if (run.exitCode == 0)
    {
        EXPECT_TRUE(writer.intended(chip, startChip, machine.InputsUsed()))
            << "a success without the intended content and the board's data\n"
            << text;
        if (!reference.empty())
        {
            EXPECT_TRUE(SameChip(chip, reference)) << "a success unlike a healthy run's\n" << text;
        }
        EXPECT_FALSE(machine.RecordStands()) << "a success left its record\n" << text;
    }
    else
    {
        EXPECT_TRUE(SameChip(chip, before) || machine.RecordStands())
            << "a failure or refusal (exit " << run.exitCode
            << ") changed the chip and left no record for it\n"
            << text;
    }
}

const TableKind& KindOf(uint32_t kind)
{
    return *std::find_if(kTableKinds.begin(), kTableKinds.end(), [&](const TableKind& k) { return k.kind == kind; });
}

const Fault& FaultNamed(const std::string& name)
{
    return *std::find_if(kFaults.begin(), kFaults.end(),
                         [&](const Fault& f) { return name == f.name; });
}

// What a healthy run of the writer leaves on this kind and part; empty when
// it fails there.
std::vector<uint8_t> Reference(const Writer& writer, const TableKind& kind, const std::string& part)
{
    static std::map<std::string, std::vector<uint8_t>> made;
    const std::string key = std::string(writer.name) + std::to_string(kind.kind) + part;
    if (made.count(key) == 0)
    {
        CRowRun machine(kind, part, "");
        const ProgramResult run = machine.Run(writer);
        made[key] = run.exitCode == 0 ? machine.Chip() : std::vector<uint8_t>{};
    }
    return made[key];
}

void RunRow(const Row& row)
{
    const Writer& writer = WriterNamed(row.writer);
    const TableKind& kind = KindOf(row.kind);
    const Fault& fault = FaultNamed(row.fault);
    SCOPED_TRACE(std::string(row.writer) + ", kind " + std::to_string(row.kind) + ", part " +
                 row.part + ", " + row.fault);
    CRowRun machine(kind, row.part, fault.machineOptions);
    const std::vector<uint8_t> before = machine.Chip();
    const ProgramResult first = machine.Run(writer);
    if (first.exitCode != kStoppedExitCode)
    {
        ExpectPromise(first, writer, machine, before,
                      fault.machineOptions.empty() ? std::vector<uint8_t>{}
                                                   : Reference(writer, kind, row.part));
        return;
    }
    ASSERT_TRUE(machine.RecordStands() || SameChip(machine.Chip(), before))
        << "the stopped run left a changed chip without a record";
    machine.PowerOn();
    const Writer& finisher = *fault.finisher ? WriterNamed(fault.finisher) : writer;
    const ProgramResult second = machine.Run(finisher);
    EXPECT_EQ(second.exitCode, 0) << "the second run after a power loss failed\n"
                                  << second.out << second.err;
    ExpectPromise(second, finisher, machine, before, Reference(finisher, kind, row.part));
}

std::vector<Row> RowsOf(const std::string& writer)
{
    std::vector<Row> rows;
    if (WholeTable())
    {
        for (const TableKind& kind : kTableKinds)
        {
            for (const std::string& part : kParts)
            {
                for (const Fault& fault : kFaults)
                {
                    if (*fault.finisher && writer != "flash" && writer != "romuvise")
                    {
                        continue; // the other program finishes a firmware update only
                    }
                    rows.push_back({WriterNamed(writer).name, kind.kind,
                                    std::find(kParts.begin(), kParts.end(), part)->c_str(),
                                    fault.name});
                }
            }
        }
        return rows;
    }
    for (const Row& row : kSample)
    {
        if (writer == row.writer)
        {
            rows.push_back(row);
        }
    }
    return rows;
}

class PromiseTable : public testing::TestWithParam<const char*>
{
};

TEST_P(PromiseTable, EveryRunKeepsThePromise)
{
    const std::vector<Row> rows = RowsOf(GetParam());
    ASSERT_FALSE(rows.empty());
    for (const Row& row : rows)
    {
        RunRow(row);
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, PromiseTable,
                         testing::Values("flash", "romuvise", "straps", "wrkrpn", "erasevarnex",
                                         "flashvarnex", "updateuefi", "delete", "erasefull"),
                         [](const testing::TestParamInfo<const char*>& info)
                         { return std::string(info.param); });
} // namespace
