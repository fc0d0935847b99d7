// Faults on top of faults: a stopped write met by a run that rewrites what
// the chip held, refuses, or stops again. Whatever comes in between, the
// board's data is not lost, no success is reported over a half-written chip,
// and the update record keeps explaining the chip, so that the adapter can
// always be updated again.

#include "ProgramRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <iostream>
#include <string>
#include <vector>

namespace
{
// The board's own data, and the package's in the new firmware.
const std::string kBoardStoreSerial = "KEEPME42";
const std::string kPackageSerial = "PACKAGE9";
const std::string kBoardBlockHex = "DEADBEEF0BB0A4D0";
const std::string kNotMatching = "cannot be used: it does not match this adapter's EEPROM";
bool Holds(const std::vector<uint8_t>& chip, const std::vector<uint8_t>& bytes)
{
    return std::search(chip.begin(), chip.end(), bytes.begin(), bytes.end()) != chip.end();
}

// The board's content an update record of the current format holds (README:
// the header of 57 bytes, then the kind and the lengths of the content
// before, the target and the board's content, 0 when it is the content
// before, and from format 4 the length of the GPU's ECID hash), or nothing
// when the record is of an earlier format.
std::optional<std::vector<uint8_t>> BoardContentOf(const std::vector<uint8_t>& record)
{
    if (record.size() <= 8 || record[8] < 3 || record[8] > 7)
    {
        return std::nullopt;
    }
    // From format 5 on the record's ID (16 bytes) follows the header of 57.
    const size_t kPayloadAt = 57 + (record[8] >= 5 ? 16 : 0);
    // From format 4 on, the length of the GPU's ECID hash follows the board's,
    // and from format 6 on how far the write got (format 7's summaries
    // follow the payload).
    const size_t contentsAt = kPayloadAt + (record[8] >= 6 ? 24 : record[8] >= 4 ? 20 : 16);
    if (record.size() < contentsAt)
    {
        return std::nullopt;
    }
    const auto length = [&](size_t at)
    {
        return size_t{record[at]} | size_t{record[at + 1]} << 8 | size_t{record[at + 2]} << 16 |
               size_t{record[at + 3]} << 24;
    };
    const size_t before = length(kPayloadAt + 4);
    const size_t target = length(kPayloadAt + 8);
    const size_t board = length(kPayloadAt + 12);
    const size_t at = board == 0 ? contentsAt : contentsAt + before + target;
    const size_t size = board == 0 ? before : board;
    if (at + size > record.size())
    {
        return std::nullopt;
    }
    return std::vector<uint8_t>(record.begin() + static_cast<std::ptrdiff_t>(at),
                                record.begin() + static_cast<std::ptrdiff_t>(at + size));
}

// One adapter of a kind and part, with the board's firmware (old.rom: its own
// GUID, board block and Varnex serial) and a newer firmware with the
// package's (new.rom), signed under the machine's root on the secure kinds.
// The two firmware files' first block and versions (makefirmware's hex).
struct FirmwareLayout
{
    const char* size = "1000";
    const char* oldVersion = "84041B00";
    const char* newVersion = "84041C00";
    // The board's firmware is signed on the secure kinds (else it is a
    // factory image no certificate check passes).
    bool boardSigned = true;
};

class CStackedRun
{
public:
    // `machineOptions`: makemachine's further options (a stop, say).
    CStackedRun(const std::string& deviceId, const std::string& part = "EF/3013",
                const std::string& machineOptions = "", const FirmwareLayout& layout = {})
    {
        const bool secure = deviceId >= "0900";
        m_package = std::string(MAKEFIRMWARE_PATH) + " --device-id " + deviceId + " --size " +
                    layout.size + (secure ? " --sign keys" : "") +
                    " --guid 0123456789ABCDEF --board-block C0DEC0DE0FACCAEE --varnex-serial " +
                    kPackageSerial;
        Make(std::string(MAKEFIRMWARE_PATH) + " --device-id " + deviceId + " --size " +
             layout.size + (secure && layout.boardSigned ? " --sign keys" : "") +
             " --guid B0A4D00000C0FFEE --board-block " + kBoardBlockHex + " --varnex-serial " +
             kBoardStoreSerial + " --version " + layout.oldVersion + " old.rom");
        MakePackage("new.rom", layout.newVersion);
        m_folder.MakeMachineWith("--gpu old.rom:" + deviceId + " --part " + part +
                                 (secure ? " --root-certificate keys" : "") + " " + machineOptions);
    }

    // A package's firmware of the version (makefirmware's hex) in the named
    // file, signed on the secure kinds, as new.rom is.
    void MakePackage(const std::string& name, const std::string& version)
    {
        Make(m_package + " --version " + version + " " + name);
    }

    // new.rom's firmware, unsigned, in the named file.
    void MakeUnsigned(const std::string& name, const std::string& deviceId) const
    {
        Make(std::string(MAKEFIRMWARE_PATH) + " --device-id " + deviceId +
             " --size 1000 --guid 0123456789ABCDEF --board-block C0DEC0DE0FACCAEE "
             "--varnex-serial " +
             kPackageSerial + " --version 84041C00 " + name);
    }

    // romuvise carrying new.rom, stamped with these flags ("" for none).
    void Stamp(const std::string& flags = "") { StampWith("new.rom", flags); }
    // romuvise carrying the named firmware file.
    void StampWith(const std::string& firmware, const std::string& flags)
    {
        const ProgramResult stamped =
            m_folder.Stamp(m_folder.ReadFile(firmware), flags.empty() ? "" : "--flags " + flags);
        ASSERT_EQ(stamped.exitCode, 0) << stamped.err;
    }
    void Write(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        m_folder.WriteFile(name, bytes);
    }
    // The adapter's card swapped for another board's (its chip and, on a
    // secure adapter, its GPU's ECID).
    void PutOtherCard(const std::vector<uint8_t>& chip) const
    {
        PutCard(m_folder, 0, {chip, AnotherCardsEcid()});
    }

    ProgramResult Updater(const std::string& arguments = "") const
    {
        return m_folder.Updater(arguments, "y\ny\n");
    }
    ProgramResult Romvise(const std::string& arguments) const
    {
        return m_folder.Romvise(arguments, "y\ny\n");
    }

    // The next run's process ends, as a power loss ends it, after this many
    // programs of the chip; PowerOn then turns the machine back on.
    void StopAfterPrograms(int programs) { PutStop("stop_after_programs", programs); }
    void StopAfterErases(int erases) { PutStop("stop_after_erases", erases); }
    // The same stop inside that program, which leaves some of the bits it
    // was clearing still set.
    void StopInsideProgram(int program) { PutStop("stop_inside_program", program); }
    // The chip's bits of `mask` at `offset` take `value` at every erase or
    // program of them, whatever is written (a worn cell).
    void StickBits(size_t offset, uint8_t mask, uint8_t value)
    {
        EditEeprom(
            [&](nlohmann::json& eeprom)
            {
                eeprom["faults"]["stuck_bits"] = nlohmann::json::array(
                    {{{"offset", offset}, {"mask", mask}, {"value", value}}});
            });
    }
    void PowerOn() { PowerBackOn(m_folder); }
    // The adapter's EEPROM becomes another part (its contents kept).
    void SwapPart(const std::string& part)
    {
        EditEeprom([&](nlohmann::json& eeprom) { eeprom["part"] = part; });
    }
    // The next run's process is killed (SIGKILL) when it reaches the machine's
    // named point; RunOn then takes the kill away, the machine kept running.
    void KillAt(const std::string& point)
    {
        const std::vector<uint8_t> text = m_folder.ReadFile("machine.json");
        nlohmann::json machine = nlohmann::json::parse(text.begin(), text.end());
        machine["kill"] = {{"at", point}, {"signal", "SIGKILL"}};
        m_folder.UseMachine(machine);
    }
    void RunOn() const { Make(std::string(MAKEMACHINE_PATH) + " --run-on ."); }
    // A UEFI driver file for romvise --updateuefi.
    void MakeUefiDriver(const std::string& name) const
    {
        Make(std::string(MAKEFIRMWARE_PATH) + " --efirom 2.0 " + name);
    }

    // The last line of the machine's display record ("" when there is none).
    std::string LastDisplayLine() const
    {
        if (!std::filesystem::exists(m_folder.PathOf("display.txt")))
        {
            return "";
        }
        const std::vector<uint8_t> bytes = m_folder.ReadFile("display.txt");
        std::string text(bytes.begin(), bytes.end());
        while (!text.empty() && text.back() == '\n')
        {
            text.pop_back();
        }
        return text.substr(text.rfind('\n') + 1);
    }

    bool HasRecord() const { return std::filesystem::exists(m_folder.PathOf(kRecordName)); }
    std::vector<uint8_t> Record() const { return m_folder.ReadFile(kRecordName); }
    std::vector<uint8_t> Chip() const { return m_folder.Chip(0); }
    std::string RecordPath() const { return m_folder.PathOf(kRecordName); }
    bool ChipHoldsText(const std::string& text) const { return Holds(Chip(), Bytes(text)); }
    // The board's Varnex serial and 0x85 block are on the chip.
    bool BoardDataOnChip() const
    {
        return ChipHoldsText(kBoardStoreSerial) && Holds(Chip(), BoardBlockBytes());
    }
    std::vector<uint8_t> File(const std::string& name) const { return m_folder.ReadFile(name); }

private:
    void Make(const std::string& command) const
    {
        const ProgramResult made = m_folder.Run(command);
        ASSERT_EQ(made.exitCode, 0) << command << "\n" << made.err;
    }

    void PutStop(const std::string& key, int value)
    {
        EditEeprom([&](nlohmann::json& eeprom) { eeprom["faults"][key] = value; });
    }

    void EditEeprom(const std::function<void(nlohmann::json&)>& edit)
    {
        const std::vector<uint8_t> text = m_folder.ReadFile("machine.json");
        nlohmann::json machine = nlohmann::json::parse(text.begin(), text.end());
        for (nlohmann::json& function : machine["pci"])
        {
            if (function.contains("model") && function["model"].contains("eeprom"))
            {
                edit(function["model"]["eeprom"]);
            }
        }
        m_folder.UseMachine(machine);
    }

    static std::vector<uint8_t> BoardBlockBytes()
    {
        std::vector<uint8_t> bytes;
        for (size_t at = 0; at + 1 < kBoardBlockHex.size(); at += 2)
        {
            bytes.push_back(
                static_cast<uint8_t>(std::stoul(kBoardBlockHex.substr(at, 2), nullptr, 16)));
        }
        return bytes;
    }

    CProgramFolder m_folder;
    // makefirmware's command for a package's firmware, but for its version
    // and file.
    std::string m_package;
};
} // namespace

// A package that rewrites the firmware the chip already holds, stopped by a
// power loss half-way: the record's content before and after are the same,
// and the chip is neither. The next run that only settles the record (a
// protection change) writes the content before back, and the next update
// (a package that lifts the protection first) does the same before it
// writes: the board's data survives, and no run reports success over a
// half-written chip.
TEST(StackedFaults, AStoppedRewriteOfTheSameContentIsWrittenBack)
{
    struct Case
    {
        const char* name;
        const char* flags;
        bool updaterSettles; // else romvise --protectoff --auto
    };
    const Case cases[] = {
        {"protection lifted by romvise", "", false},
        {"package lifting the protection", "0x40", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CStackedRun run("0900");
        run.Stamp(c.flags);
        for (int time = 0; time < 2; ++time)
        {
            const ProgramResult update = run.Updater();
            ASSERT_EQ(update.exitCode, 0) << update.out << update.err;
        }
        ASSERT_TRUE(run.BoardDataOnChip());
        run.StopAfterPrograms(25);
        ASSERT_EQ(run.Updater().exitCode, kStoppedExitCode);
        run.PowerOn();
        ASSERT_TRUE(run.HasRecord());
        ASSERT_FALSE(run.BoardDataOnChip()) << "the stop leaves the chip half-written";

        const ProgramResult settled =
            c.updaterSettles ? run.Updater() : run.Romvise("--protectoff --auto");
        EXPECT_EQ(settled.exitCode, 0) << settled.out << settled.err;
        EXPECT_TRUE(Contains(settled.out, "NOTE: The unfinished update of this display adapter (a "
                                          "firmware update) was undone: the firmware it held "
                                          "before is written back.\n"))
            << settled.out;
        EXPECT_TRUE(run.BoardDataOnChip()) << "the board's data back on the chip";
        EXPECT_FALSE(run.ChipHoldsText(kPackageSerial));
        EXPECT_FALSE(run.HasRecord());
    }
}

// An erased chip is content before that no certificate check passes: a write
// over its record, stopped half-way, cannot be written back. A run that
// settles that record (a protection change, a full erase) and a write refused
// after it (by the part's protection, or by a package that cannot check an
// erased chip) leave a record that explains the chip, or none; no run says
// that the record does not match, and each program updates the adapter again.
TEST(StackedFaults, ARecordThatCannotBeWrittenBackKeepsExplainingTheChip)
{
    struct Case
    {
        const char* name;
        const char* deviceId;
        int stopAfterPrograms;
        const char* settles;      // romvise's arguments
        const char* refusedFlash; // romvise's arguments; the package when empty
        int refusedExitCode;
        const char* refusal;           // on standard error
        std::vector<const char*> next; // romvise's runs before the package's
    };
    const Case cases[] = {
        {"kind 12, protection set",
         "0C00",
         21,
         "--protecton --auto",
         "--auto old.rom",
         2,
         "ERROR: Software write protection enabled, unable to program EEPROM.\n",
         {"--protectoff --auto", "--auto old.rom"}},
        {"kind 9, erased again",
         "0900",
         22,
         "--erasefull --auto --noconfirm",
         "",
         1,
         "WARNING: EEPROM is erased, unable to check for update.\n",
         {"--auto old.rom"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CStackedRun run(c.deviceId);
        run.Stamp("0xc0");
        const auto expectRun =
            [&](const ProgramResult& result, int exitCode, const std::string& what)
        {
            EXPECT_EQ(result.exitCode, exitCode) << what << "\n" << result.out << result.err;
            EXPECT_FALSE(Contains(result.out + result.err, kNotMatching))
                << what << "\n"
                << result.out << result.err;
        };
        expectRun(run.Romvise("--erasefull --auto --noconfirm"), 0, "the first erase");
        run.StopAfterPrograms(c.stopAfterPrograms);
        ASSERT_EQ(run.Romvise("--auto new.rom").exitCode, kStoppedExitCode);
        run.PowerOn();
        ASSERT_TRUE(run.HasRecord());
        expectRun(run.Romvise(c.settles), 0, c.settles);
        const bool hadRecord = run.HasRecord();
        const std::vector<uint8_t> record = hadRecord ? run.Record() : std::vector<uint8_t>();
        const std::vector<uint8_t> chip = run.Chip();

        const ProgramResult refused = *c.refusedFlash ? run.Romvise(c.refusedFlash) : run.Updater();
        expectRun(refused, c.refusedExitCode, "the refused write");
        EXPECT_TRUE(Contains(refused.err, c.refusal)) << refused.err;
        EXPECT_FALSE(Contains(refused.out, "is replaced")) << refused.out;
        // A run that said it would update the adapter again and was refused
        // before it changed anything says that it did not.
        EXPECT_TRUE(!Contains(refused.out, "it will be updated again") ||
                    Contains(refused.out, "finish, and this run did not write: its record stays"))
            << refused.out;
        EXPECT_EQ(run.HasRecord(), hadRecord);
        // A refused write may have replaced the record with its own, which
        // starts from the same chip and carries the same board content.
        EXPECT_TRUE(!hadRecord || (BoardContentOf(record) &&
                                   BoardContentOf(run.Record()) == BoardContentOf(record)))
            << "the refused run keeps the record's board content";
        EXPECT_TRUE(run.Chip() == chip);

        for (const char* arguments : c.next)
        {
            expectRun(run.Romvise(arguments), 0, arguments);
        }
        EXPECT_TRUE(run.BoardDataOnChip());
        EXPECT_FALSE(run.HasRecord());
        const ProgramResult packaged = run.Updater();
        expectRun(packaged, 0, "the package");
        EXPECT_TRUE(Contains(packaged.out, "Update successful.")) << packaged.out;
        EXPECT_TRUE(run.BoardDataOnChip());
        EXPECT_TRUE(Holds(run.Chip(), {0x00, 0x1C, 0x04, 0x84})) << "the new firmware's version";
        EXPECT_FALSE(run.HasRecord());
    }
}

// A power cut inside an erase leaves the block partly erased: bits of the
// old firmware already set, the rest still the old firmware's. The record
// explains such a block, and the next run finishes the update with the
// board's data, whichever program wrote and however the bits were left. The
// third erase is that of the block holding the board's Varnex store: its
// serial, partly erased, shows no identity, and the bits alone decide.
TEST(StackedFaults, AnEraseCutOffInsideItsBlockIsFinishedByTheNextRun)
{
    struct Case
    {
        const char* deviceId;
        const char* cut; // the erase and how it leaves its block
        bool updater;    // else romvise's flash
    };
    const Case cases[] = {
        {"0610", "1:prefix", true},  {"0800", "1:scatter", false}, {"0C00", "1:scatter", true},
        {"0800", "3:scatter", true}, {"0C00", "3:scatter", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.deviceId) + ", " + c.cut);
        CStackedRun run(c.deviceId, "EF/3013", std::string("--stop-inside-erase ") + c.cut);
        run.Stamp();
        const auto update = [&]
        { return c.updater ? run.Updater() : run.Romvise("--auto new.rom"); };
        const std::vector<uint8_t> start = run.Chip();
        ASSERT_EQ(update().exitCode, kStoppedExitCode);
        ASSERT_FALSE(run.Chip() == start) << "the erase began";
        ASSERT_TRUE(run.HasRecord());
        run.PowerOn();

        const ProgramResult finished = update();
        EXPECT_EQ(finished.exitCode, 0) << finished.out << finished.err;
        EXPECT_TRUE(Contains(finished.out, "Update successful.")) << finished.out;
        EXPECT_TRUE(run.BoardDataOnChip());
        EXPECT_TRUE(Holds(run.Chip(), {0x00, 0x1C, 0x04, 0x84})) << "the new firmware's version";
        EXPECT_FALSE(run.HasRecord());
    }
}

// A power cut inside --erasefull's erase of the whole part leaves every block
// partly erased at once, in no block order. The record explains that chip:
// the next --erasefull takes it up and finishes the erase.
TEST(StackedFaults, AWholePartEraseCutOffIsFinishedByTheNextErase)
{
    CStackedRun run("0800", "EF/3013", "--stop-inside-erase 1:scatter");
    const std::vector<uint8_t> start = run.Chip();
    ASSERT_EQ(run.Romvise("--erasefull --auto --noconfirm").exitCode, kStoppedExitCode);
    run.PowerOn();
    ASSERT_TRUE(run.HasRecord());
    const std::vector<uint8_t> cut = run.Chip();
    ASSERT_FALSE(cut == start) << "the erase began";
    ASSERT_FALSE(std::all_of(cut.begin(), cut.end(), [](uint8_t b) { return b == 0xFF; }))
        << "the erase did not finish";

    const ProgramResult finished = run.Romvise("--erasefull --auto --noconfirm");
    EXPECT_EQ(finished.exitCode, 0) << finished.out << finished.err;
    EXPECT_TRUE(Contains(finished.out, "Erasing EEPROM...\n"
                                       "NOTE: The last update of this display adapter did not "
                                       "finish; it will be updated again from the firmware it "
                                       "held before.\n"
                                       "EEPROM erase completed.\n"))
        << finished.out;
    // The erase's progress line: one dot.
    EXPECT_EQ(finished.err, "Erase EEPROM confirmation skipped.\n.\n");
    const std::vector<uint8_t> erased = run.Chip();
    EXPECT_TRUE(std::all_of(erased.begin(), erased.end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_FALSE(run.HasRecord());
}

// A run refused by its own checks over a pending record (a package not newer
// than the firmware the record saved, a UEFI file it cannot use, a package
// whose image is not signed for a secure adapter) writes nothing: it does not
// promise to update the adapter again, says that the record stays, tells the
// user that the chip may be half-written when it read the record, gives the
// display driver back, and leaves record and chip as they were for the next
// update, which finishes the write.
TEST(StackedFaults, ARunRefusedOverAPendingRecordPromisesNothing)
{
    enum class Refused
    {
        OlderPackage,
        UnusableUefiFile,
        UnsignedPackage,
    };
    struct Case
    {
        const char* name;
        const char* deviceId;
        Refused refused;
        int exitCode;
        const char* error; // how standard error goes on after the run's output
        // Whether the run opens the adapter (and so reads its record) before
        // it is refused; a file refused before any adapter says nothing of it.
        bool opensAdapter;
        // What the note of a run that opened the adapter says finishes the
        // record: the run alone with the package's options, or, where the
        // board refused the firmware, a firmware it takes.
        const char* finishes = "";
    };
    const Case cases[] = {
        {"a package not newer than the firmware before", "0610", Refused::OlderPackage, 1, "", true,
         "romvise --pcisegbus=0:1:0.0 --nopreserve FILE finishes it, FILE being the firmware "
         "file this display adapter is to hold.\n"},
        {"a UEFI file that cannot be used", "0610", Refused::UnusableUefiFile, 2,
         "ERROR: bad.efirom: holds no UEFI driver that can be read (a PE image); nothing "
         "written.\n",
         false},
        {"an unsigned package on a secure adapter", "0C00", Refused::UnsignedPackage, 5,
         "\nERROR: Invalid firmware image detected. \n\n", true,
         "the update of a firmware this board takes (one whose certificate check passes on it) "
         "finishes it.\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CStackedRun run(c.deviceId, "EF/3013", "--stop-after-programs 30");
        ASSERT_EQ(run.Romvise("--auto new.rom").exitCode, kStoppedExitCode);
        run.PowerOn();
        ASSERT_TRUE(run.HasRecord());
        const std::vector<uint8_t> record = run.Record();
        const std::vector<uint8_t> chip = run.Chip();

        ProgramResult refused;
        switch (c.refused)
        {
        case Refused::OlderPackage:
            run.StampWith("old.rom", "0x180");
            refused = run.Updater();
            break;
        case Refused::UnusableUefiFile:
            run.Write("bad.efirom", Bytes("not a UEFI driver file\n"));
            refused = run.Romvise("--updateuefi bad.efirom --auto");
            break;
        case Refused::UnsignedPackage:
            run.MakeUnsigned("unsigned.rom", c.deviceId);
            run.StampWith("unsigned.rom", "");
            refused = run.Updater();
            break;
        }
        EXPECT_EQ(refused.exitCode, c.exitCode) << refused.out << refused.err;
        EXPECT_TRUE(refused.err.ends_with(
            c.error + (c.opensAdapter && *c.error ? kSupportParagraph : std::string())))
            << refused.err;
        EXPECT_FALSE(Contains(refused.out, "it will be updated again")) << refused.out;
        const std::string note = "NOTE: The last update of this display adapter did not finish, "
                                 "and this run did not write: its record stays, and ";
        EXPECT_EQ(Contains(refused.out, note + c.finishes), c.opensAdapter) << refused.out;
        EXPECT_EQ(Contains(refused.out, note), c.opensAdapter) << refused.out;
        EXPECT_TRUE(run.Record() == record);
        EXPECT_TRUE(run.Chip() == chip);
        if (c.opensAdapter)
        {
            EXPECT_TRUE(run.LastDisplayLine().ends_with(" bound"))
                << "the display driver is given back: " << run.LastDisplayLine();
        }

        const ProgramResult finished = run.Romvise("--auto new.rom");
        EXPECT_EQ(finished.exitCode, 0) << finished.out << finished.err;
        EXPECT_TRUE(run.BoardDataOnChip());
        EXPECT_FALSE(run.HasRecord());
    }
}

// A write whose content before only clears bits of what the chip holds is
// programmed in place, with no erase; on an SST part that is one word at a
// time, in address order. A run that undoes a finished write whose record was
// left behind (its run killed before it removed it) writes the content before
// back that way, and a power loss in the middle leaves a page with its first
// changed byte back to the content before and a later one still the content
// after. The record explains that page: a refused run and the runs after it
// use the record, and the adapter is updated again. A cut inside a program
// leaves a page or word on its way down to the content before.
namespace
{
// The undo of a finished update whose record was left behind, cut off by a
// power loss as `stop` plans it, on the part.
void ExpectACutUndoExplained(const std::string& part, const std::function<void(CStackedRun&)>& stop)
{
    // The first block spans two erase blocks, so that the checksum's change
    // (which needs an erase) is in the second, and the versions (which a step
    // down only clears bits of) in the first. No UEFI driver goes into
    // firmware of these versions.
    CStackedRun run("0610", part, "",
                    {.size = "2000", .oldVersion = "86041B00", .newVersion = "86041A00"});
    run.Stamp("0x100");
    const auto expectRun = [&](const ProgramResult& result, int exitCode, const std::string& what)
    {
        EXPECT_EQ(result.exitCode, exitCode) << what << "\n" << result.out << result.err;
        EXPECT_FALSE(Contains(result.out + result.err, kNotMatching)) << what << "\n"
                                                                      << result.out << result.err;
    };
    expectRun(run.Updater(), 0, "the package");
    run.KillAt("before-record-unlink");
    ASSERT_NE(run.Romvise("--auto old.rom").exitCode, 0);
    run.RunOn();
    ASSERT_TRUE(run.HasRecord());
    const std::vector<uint8_t> written = run.Chip();
    stop(run);
    // The chip holds the record's target whole, as a board given the same
    // data would: the run asks whether this is the record's board, and the
    // user says it is.
    ASSERT_EQ(run.Romvise("--wrkrpn=123456789").exitCode, kStoppedExitCode);
    run.PowerOn();
    ASSERT_TRUE(run.HasRecord());
    ASSERT_FALSE(run.Chip() == written) << "the undo began";
    const std::vector<uint8_t> record = run.Record();
    const std::vector<uint8_t> chip = run.Chip();

    // A cut that leaves every write unit whole, some before and some after,
    // shows the board's data as a board given the same data may: the runs
    // ask whether this is the record's board, and the user says it is.
    run.MakeUefiDriver("d.efirom");
    const ProgramResult refused = run.Romvise("--updateuefi d.efirom");
    expectRun(refused, 2, "the UEFI update");
    EXPECT_TRUE(refused.err.ends_with("\nERROR: Unsupported UEFI file.\n")) << refused.err;
    EXPECT_TRUE(run.Record() == record);
    EXPECT_TRUE(run.Chip() == chip);

    expectRun(run.Romvise("--wrkrpn=123456789"), 0, "the Varnex write again");
    EXPECT_FALSE(run.HasRecord());
    expectRun(run.Romvise("--auto old.rom"), 0, "a flash");
    EXPECT_FALSE(run.HasRecord());
    const ProgramResult packaged = run.Updater();
    expectRun(packaged, 0, "the package again");
    EXPECT_TRUE(Contains(packaged.out, "Update successful.")) << packaged.out;
    EXPECT_TRUE(Holds(run.Chip(), {0x00, 0x1A, 0x04, 0x86})) << "the package's version";
    EXPECT_FALSE(run.HasRecord());
}
} // namespace

TEST(StackedFaults, AnUndoProgrammedInPlaceAndCutOffIsExplainedByItsRecord)
{
    // The power goes after the undo's 24th word on the SST part, or inside
    // it; inside the undo's first page on a part that programs pages, which
    // leaves that page with some of the bits it was clearing still set.
    struct Case
    {
        const char* part;
        bool inside;
        int program;
    };
    for (const Case c : {Case{"BF/258C", false, 24}, Case{"BF/258C", true, 24},
                         Case{"EF/3013", true, 1}})
    {
        SCOPED_TRACE(std::string(c.part) + (c.inside ? ", cut inside program " : ", after program ") +
                     std::to_string(c.program));
        ExpectACutUndoExplained(c.part, [&](CStackedRun& run)
                                {
                                    if (c.inside)
                                    {
                                        run.StopInsideProgram(c.program);
                                    }
                                    else
                                    {
                                        run.StopAfterPrograms(c.program);
                                    }
                                });
    }
}

// Two stops in a row on a secure adapter whose board firmware no certificate
// check passes (an unsigned factory image): the second run cannot write the
// board's firmware back, so it writes over what the first stop left, and its
// record carries the board's content of the first record over unchanged. A
// third run repeating the second update finishes that write in its place,
// and its record carries the same board's content again. A backup after the
// stops saves the board's firmware, and the next update still carries the
// board's store and 0x85 block, whichever program runs and whether the
// second stop came inside its write or right after its record.
TEST(StackedFaults, TwoStopsOverFirmwareThatCannotBeWrittenBackKeepTheBoardsData)
{
    struct Case
    {
        const char* name;
        bool updater; // else romvise's flash
        bool killed;  // the second run killed right after its record, else stopped in its erase
        // A third run, the second's update again, killed right after its record.
        bool repeated = false;
    };
    const Case cases[] = {
        {"romvise, stopped twice", false, false},
        {"romvise, killed after its record", false, true},
        {"romuvise, stopped twice", true, false},
        {"romuvise, killed after its record", true, true},
        {"romuvise, stopped twice, then killed repeating the second update", true, false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CStackedRun run("0C00", "EF/3013", "", {.boardSigned = false});
        run.MakePackage("new2.rom", "84041D00");
        const auto update = [&](const std::string& firmware)
        {
            if (!c.updater)
            {
                return run.Romvise("--auto " + firmware);
            }
            run.StampWith(firmware, "");
            return run.Updater();
        };
        const std::vector<uint8_t> board = run.File("old.rom");
        run.StopAfterErases(3);
        ASSERT_EQ(update("new.rom").exitCode, kStoppedExitCode);
        run.PowerOn();
        ASSERT_FALSE(run.ChipHoldsText(kBoardStoreSerial)) << "the first stop erased the store";
        if (c.killed)
        {
            run.KillAt("after-record-rename");
            ASSERT_NE(update("new2.rom").exitCode, 0);
            run.RunOn();
        }
        else
        {
            run.StopAfterErases(1);
            ASSERT_EQ(update("new2.rom").exitCode, kStoppedExitCode);
            run.PowerOn();
        }
        if (c.repeated)
        {
            run.KillAt("after-record-rename");
            ASSERT_NE(update("new2.rom").exitCode, 0);
            run.RunOn();
        }
        ASSERT_TRUE(run.HasRecord());

        run.StampWith("new.rom", "");
        const ProgramResult backup = run.Updater("-b");
        EXPECT_EQ(backup.exitCode, 0) << backup.out << backup.err;
        const std::vector<uint8_t> saved = run.File("image000.bkr");
        EXPECT_TRUE(saved.size() >= board.size() &&
                    std::equal(board.begin(), board.end(), saved.begin()))
            << "the backup holds the board's firmware";

        const ProgramResult finished = update("new.rom");
        EXPECT_EQ(finished.exitCode, 0) << finished.out << finished.err;
        EXPECT_TRUE(run.BoardDataOnChip()) << "the board's store and 0x85 block carried";
        EXPECT_FALSE(run.ChipHoldsText(kPackageSerial));
        EXPECT_TRUE(Holds(run.Chip(), {0x00, 0x1C, 0x04, 0x84})) << "the new firmware's version";
        EXPECT_FALSE(run.HasRecord());
    }
}

// A card swapped for another board of the same model after a stop: the two
// boards' firmware differ only where the second's Varnex serial sets bits of
// the first's, so the bits alone could be a partly erased copy of the first
// board's. The chip shows the other board's whole serial: it is not the
// record's board. A save reads the other board's chip as it is, and says the
// record waits for its board. romvise --auto, which asks nothing, refuses the
// write and keeps the record in its slot; romuvise, which asks, keeps the
// record for its board and updates the other board with its own serial.
TEST(StackedFaults, ACardSwappedAfterAStopIsToldByItsIdentity)
{
    for (const bool updater : {true, false})
    {
        SCOPED_TRACE(updater ? "romuvise" : "romvise");
        CProgramFolder folder;
        const std::string makefirmware =
            std::string(MAKEFIRMWARE_PATH) + " --device-id 0800 --size 1000 --varnex-serial ";
        for (const char* command :
             {"00000000 --version 84041B00 a.rom", "000000p0 --version 84041B00 b.rom",
              "00000000 --version 84041C00 new.rom"})
        {
            ASSERT_EQ(folder.Run(makefirmware + command).exitCode, 0) << command;
        }
        folder.MakeMachineWith("--gpu a.rom:0800 --stop-after-programs 3");
        ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom")).exitCode, 0);
        const auto update = [&]
        { return updater ? folder.Updater("", "y\n") : folder.Romvise("--auto new.rom"); };
        ASSERT_EQ(update().exitCode, kStoppedExitCode);
        PowerBackOn(folder);
        ASSERT_TRUE(std::filesystem::exists(folder.PathOf(kRecordName)));
        std::vector<uint8_t> other = folder.ReadFile("b.rom");
        other.resize(folder.Chip(0).size(), 0xFF);
        folder.WriteFile("chip0.bin", other);
        const std::vector<uint8_t> record = folder.ReadFile(kRecordName);
        const std::string reason =
            "it belongs to another board (the EEPROM's Varnex serial number differs)";

        // A save keeps the other board's chip as it is, never the first
        // board's firmware in its place.
        const char* const saved = updater ? "image000.bkr" : "saved.rom";
        const ProgramResult save =
            updater ? folder.Updater("-b") : folder.Romvise("--save saved.rom");
        EXPECT_EQ(save.exitCode, 0) << save.out << save.err;
        EXPECT_TRUE(Contains(save.out, "NOTE: This slot's update record is not this card's: " +
                                           reason +
                                           ". It stands for the board of serial number 00000000; "
                                           "this card's EEPROM is read as it is.\n"))
            << save.out;
        const std::vector<uint8_t> savedBytes = folder.ReadFile(saved);
        const std::vector<uint8_t> otherFirmware = folder.ReadFile("b.rom");
        EXPECT_TRUE(savedBytes.size() >= otherFirmware.size() &&
                    std::equal(otherFirmware.begin(), otherFirmware.end(), savedBytes.begin()))
            << "the other board's firmware saved";
        EXPECT_TRUE(folder.ReadFile(kRecordName) == record);

        const ProgramResult run = update();
        if (!updater)
        {
            EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
            EXPECT_TRUE(Contains(
                run.err, "ERROR: The update record " + folder.PathOf(kRecordName) +
                             " cannot be used: " + reason +
                             "; it stands for the board of serial number 00000000, and a run that "
                             "asks nothing does not set it aside. The update of this display "
                             "adapter alone (romvise --pcisegbus=0:1:0.0 FILE) asks first, and "
                             "keeps the record for that board. The display adapter is not "
                             "updated; the record is kept.\n"))
                << run.err;
            // Nothing was written, so no call to leave the machine on.
            EXPECT_FALSE(Contains(run.err, kSupportParagraph)) << run.err;
            EXPECT_FALSE(Contains(run.out, "it will be updated again")) << run.out;
            EXPECT_TRUE(folder.Chip(0) == other) << "the other board's chip as it was";
            EXPECT_TRUE(folder.ReadFile(kRecordName) == record);
            continue;
        }
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_FALSE(Contains(run.out, "it will be updated again")) << run.out;
        EXPECT_TRUE(Holds(folder.Chip(0), Bytes("000000p0"))) << "the other board's serial";
        EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
        ASSERT_EQ(KeptRecordsIn(folder).size(), 1u);
        EXPECT_TRUE(folder.ReadFile(KeptRecordsIn(folder)[0]) == record)
            << "the record kept whole, its header as it was";
    }
}

namespace
{
// Boards A (serial SERIALAA) and B (SERIALBB) in two slots, and romuvise's
// update of both stopped at board A's 3rd erase, the machine powered on
// again: board A's chip half-written, its record in the first slot.
void StopAnUpdateOfBoardAOfTwo(CProgramFolder& folder)
{
    const std::string makefirmware = std::string(MAKEFIRMWARE_PATH) + " --device-id 0800 ";
    for (const char* command : {"--varnex-serial SERIALAA --board-block 0A0B0C0D a.rom",
                                "--varnex-serial SERIALBB --board-block 0A0B0C0E b.rom",
                                "--version 86041C00 new.rom"})
    {
        ASSERT_EQ(folder.Run(makefirmware + command).exitCode, 0) << command;
    }
    folder.MakeMachineWith("--gpu a.rom:0800 --gpu b.rom:0800 --stop-after-erases 3");
    ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom")).exitCode, 0);
    ASSERT_EQ(folder.Updater("-S", "y").exitCode, kStoppedExitCode);
    PowerBackOn(folder);
}
} // namespace

// A card moved to another slot after its update stopped brings the
// half-written chip there, while its record, which holds the board's data,
// stays with the first slot: the other slot's runs refuse the write, naming
// that record. Once the first slot's run keeps the record for its board, the
// update finishes that board where its card is, and each board ends with its
// own data.
TEST(StackedFaults, ACardMovedToAnotherSlotAfterAStopIsRefusedThere)
{
    CProgramFolder folder;
    StopAnUpdateOfBoardAOfTwo(folder);
    if (::testing::Test::HasFatalFailure())
    {
        return;
    }
    ASSERT_TRUE(std::filesystem::exists(folder.PathOf(kRecordName)));
    const std::vector<uint8_t> boardA = folder.Chip(0);
    const std::vector<uint8_t> boardB = folder.Chip(1);
    const auto swapCards = [&](const std::vector<uint8_t>& first, const std::vector<uint8_t>& second)
    {
        folder.WriteFile("chip0.bin", first);
        folder.WriteFile("chip1.bin", second);
    };
    swapCards(boardB, boardA);
    const std::vector<uint8_t> record = folder.ReadFile(kRecordName);

    // romuvise says at the first slot that its record is another board's now,
    // whose card is in the second slot, and that the update keeps the record
    // for that board; skipped there, it ends at the second slot, whose card's
    // own record is still the first slot's, before it asks anything.
    const ProgramResult first = folder.Updater("-S", "sy");
    EXPECT_EQ(first.exitCode, 2) << first.out << first.err;
    EXPECT_TRUE(Contains(first.out, "NOTE: This slot's update record is not this card's: it "
                                    "belongs to another board (the EEPROM's Varnex serial number "
                                    "and 0x85 block differ); its card is in the slot at 0:2:0.0. "
                                    "The update keeps that record for the board of serial number "
                                    "SERIALAA"))
        << first.out;
    EXPECT_TRUE(Contains(first.err, "ERROR: The update record " + folder.PathOf(kRecordName) +
                                        " cannot be used: this display adapter's EEPROM holds "
                                        "that slot's unfinished update (its card was moved from "
                                        "there): put the card back in that slot and run the update "
                                        "there."))
        << first.err;
    EXPECT_TRUE(folder.Chip(0) == boardB && folder.Chip(1) == boardA);
    for (const ProgramResult& refused : {folder.Romvise("--index=1 --auto new.rom")})
    {
        EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
        EXPECT_TRUE(Contains(refused.err,
                             "ERROR: The update record " + folder.PathOf(kRecordName) +
                                 " cannot be used: this display adapter's EEPROM holds that "
                                 "slot's unfinished update (its card was moved from there): put "
                                 "the card back in that slot and run the update there. The display "
                                 "adapter is not updated; the record is kept.\n"))
            << refused.err;
        EXPECT_FALSE(Contains(refused.out, "Update successful.")) << refused.out;
        EXPECT_TRUE(folder.Chip(1) == boardA) << "the moved card's chip as it was";
        EXPECT_TRUE(folder.ReadFile(kRecordName) == record);
    }
    // Nor is the moved card's half-written chip saved as that slot's firmware.
    const ProgramResult save = folder.Romvise("--index=1 --auto --save s.rom");
    EXPECT_EQ(save.exitCode, 2) << save.out << save.err;
    EXPECT_TRUE(Contains(save.err, "ERROR: Nothing is saved: this display adapter's EEPROM holds "
                                   "the unfinished update of the update record " +
                                       folder.PathOf(kRecordName) +
                                       " (its card was moved from there); put the card back in "
                                       "that slot and save it there.\n"))
        << save.err;
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf("s.rom")));

    // The first slot's 'y' keeps its record for board A, whose card the
    // second slot holds: the same run finishes it there, and each board
    // ends with its own data, wherever its card is.
    const ProgramResult finished = folder.Updater("-S", "yy");
    EXPECT_EQ(finished.exitCode, 0) << finished.out << finished.err;
    EXPECT_TRUE(Holds(folder.Chip(0), Bytes("SERIALBB")));
    EXPECT_TRUE(Holds(folder.Chip(1), Bytes("SERIALAA")));
    EXPECT_TRUE(Holds(folder.Chip(1), {0x0A, 0x0B, 0x0C, 0x0D})) << "board A's 0x85 block";
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
    EXPECT_TRUE(KeptRecordsIn(folder).empty());
}

// A card moved to another slot after its update stopped, its head erased and
// its chain broken: the runs there that only read it name the record that
// explains its chip and the slot's step, each by its own verb, rather than
// what the half-written chain fails with; nothing is saved.
TEST(StackedFaults, ReadsOfAHalfWrittenCardMovedToAnotherSlotNameItsRecord)
{
    CProgramFolder folder;
    StopAnUpdateOfBoardAOfTwo(folder);
    if (::testing::Test::HasFatalFailure())
    {
        return;
    }
    const std::vector<uint8_t> boardA = folder.Chip(0);
    folder.WriteFile("chip0.bin", folder.Chip(1));
    folder.WriteFile("chip1.bin", boardA);
    std::filesystem::create_directory(folder.PathOf("saved"));
    const std::string held = "this display adapter's EEPROM holds the unfinished update of the "
                             "update record " +
                             folder.PathOf(kRecordName) + " (its card was moved from there); put "
                             "the card back in that slot and ";
    struct Case
    {
        const char* name;
        bool updater;
        std::string arguments;
        std::string shown;
        int exitCode;
    };
    const Case cases[] = {
        {"romuvise -b", true, "-b saved", "ERROR: Nothing is saved: " + held + "save it there.\n", 2},
        {"romvise --save", false, "--index=1 --auto --save s.rom",
         "ERROR: Nothing is saved: " + held + "save it there.\n", 2},
        {"romvise --version", false, "--index=1 --auto --version",
         "ERROR: Nothing is shown: " + held + "show it there.\n", 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ProgramResult run =
            c.updater ? folder.Updater(c.arguments, "y") : folder.Romvise(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        ExpectTexts(run.out + run.err, {c.shown}, {"corrupted"});
        EXPECT_FALSE(std::filesystem::exists(folder.PathOf("s.rom")));
        EXPECT_FALSE(std::filesystem::exists(folder.PathOf("saved/image001.bkr")));
        EXPECT_TRUE(folder.Chip(1) == boardA) << "the moved card's chip as it was";
    }
}

namespace
{
nlohmann::json MachineFileOf(const CProgramFolder& folder)
{
    const std::vector<uint8_t> text = folder.ReadFile("machine.json");
    return nlohmann::json::parse(text.begin(), text.end());
}

// `machine` with the GPU at `address` taken out (its slot empty), or, where
// `chip` is given, made a card of another kind (an ISO 610, kind 6) whose
// chip file in the folder then holds it.
nlohmann::json WithSlot(const CProgramFolder& folder, nlohmann::json machine,
                        const std::string& address, const std::vector<uint8_t>* chip)
{
    nlohmann::json& functions = machine["pci"];
    const auto function = std::ranges::find_if(
        functions, [&](const nlohmann::json& each) { return each["address"] == address; });
    if (function == functions.end())
    {
        ADD_FAILURE() << "no function at " << address;
        return machine;
    }
    if (!chip)
    {
        functions.erase(function);
        return machine;
    }
    (*function)["device"] = "0x610";
    (*function)["model"]["device_kind"] = 6;
    const std::string file = (*function)["model"]["eeprom"]["file"].get<std::string>();
    std::vector<uint8_t> sized = *chip;
    sized.resize(folder.ReadFile(file).size(), 0xFF);
    folder.WriteFile(file, sized);
    return machine;
}
} // namespace

// Board A's update toward a firmware of another length stops between two
// erase units: each unit holds the old firmware or the new whole, and the
// chain of the new first block leads nowhere in the old. The card is then
// moved to the first slot, its own left empty or given a card of another
// kind: a save or a backup of it names the record that explains its chip,
// before anything parses that chain, and saves nothing.
TEST(StackedFaults, ASaveOfACardMovedBetweenTwoUnitsOfItsUpdateNamesItsRecord)
{
    CProgramFolder folder;
    const std::string makefirmware = std::string(MAKEFIRMWARE_PATH) + " --device-id ";
    for (const char* command :
         {"0800 --board-settings 00112233 --varnex-serial SERIALAA --board-block "
          "DEADBEEF0BB0A4D0 --version 84041B00 a.rom",
          "0800 --varnex-serial SERIALBB b.rom", "0610 --varnex-serial SERIALCC c.rom",
          "0800 --board-settings 44444444 --varnex-serial PACKAGE9 --board-block "
          "C0DEC0DE0FACCAEE --version 84041C00 --size 10200 new.rom"})
    {
        ASSERT_EQ(folder.Run(makefirmware + command).exitCode, 0) << command;
    }
    folder.MakeMachineWith("--gpu b.rom:0800 --gpu a.rom:0800");
    ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom")).exitCode, 0);
    // Three units of the new firmware written whole, the fourth not begun.
    StopGpuAt(folder, 1, {{"stop_after_programs", 48}});
    ASSERT_EQ(folder.Romvise("--pcisegbus=0:2:0.0 --auto new.rom").exitCode, kStoppedExitCode);
    PowerBackOn(folder);
    const std::vector<uint8_t> boardA = folder.Chip(1);
    const std::vector<uint8_t> otherKind = folder.ReadFile("c.rom");
    const std::string record = folder.PathOf("update-0000-02-00.0.rec");
    const std::string refusal = "ERROR: Nothing is saved: this display adapter's EEPROM holds the "
                                "unfinished update of the update record " +
                                record +
                                " (its card was moved from there); put the card back in that "
                                "slot and save it there.\n";
    struct Case
    {
        const char* name;
        const std::vector<uint8_t>* inItsSlot;
        bool updater;
    };
    const Case cases[] = {
        {"its slot empty, romvise --save", nullptr, false},
        {"its slot empty, romuvise -b", nullptr, true},
        {"a card of another kind in its slot, romvise --save", &otherKind, false},
        {"a card of another kind in its slot, romuvise -b", &otherKind, true},
    };
    const nlohmann::json stopped = MachineFileOf(folder);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        folder.UseMachine(WithSlot(folder, stopped, "02:00.0", c.inItsSlot));
        folder.WriteFile("chip0.bin", boardA);
        std::filesystem::remove_all(folder.PathOf("saved"));
        std::filesystem::create_directory(folder.PathOf("saved"));

        const ProgramResult run =
            c.updater ? folder.Updater("-b saved", "y")
                      : folder.Romvise("--pcisegbus=0:1:0.0 --save s.rom", "y");
        EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
        ExpectTexts(run.err, {refusal}, {"corrupted"});
        EXPECT_FALSE(std::filesystem::exists(folder.PathOf("s.rom")));
        EXPECT_TRUE(std::filesystem::is_empty(folder.PathOf("saved")));
        EXPECT_TRUE(folder.Chip(0) == boardA) << "the moved card's chip as it was";
    }
}

// A stopped update whose chip is then write-protected (the byte --protecton
// leaves in the status register): a plain update is refused by the
// protection and names what lifts it; the runs that lift the protection
// (romvise --protectoff, a package with the 0x40 flag) lift it first, then
// settle the record, and the board's data is back on the chip.
TEST(StackedFaults, AStoppedUpdateOnAChipProtectedSinceIsSettledByTheRunThatLiftsTheProtection)
{
    struct Case
    {
        const char* deviceId;
        bool package; // else romvise --protectoff
    };
    const Case cases[] = {{"0610", true}, {"0700", false}, {"0800", true}, {"0800", false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.deviceId) + (c.package ? ", package" : ", romvise"));
        CStackedRun run(c.deviceId, "EF/3013", "--stop-after-programs 40");
        run.Stamp();
        ASSERT_EQ(run.Updater().exitCode, kStoppedExitCode);
        run.PowerOn();
        ASSERT_TRUE(run.HasRecord());
        run.Write("chip0.bin.status", {0x1C});

        // The same update, which would finish the stopped one, and another
        // firmware, which would first write back the board's: the
        // protection refuses both before they change the chip.
        run.MakePackage("other.rom", "84041D00");
        for (const ProgramResult& refused : {run.Updater(), run.Romvise("--auto other.rom")})
        {
            EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
            EXPECT_TRUE(Contains(refused.out,
                                 "NOTE: The last update of this display adapter did not finish, "
                                 "and this run did not write: its record stays. The EEPROM is "
                                 "write-protected: romvise --pcisegbus=0:1:0.0 --protectoff, or a "
                                 "package with flag "
                                 "0x40, lifts the protection and then settles the record.\n"))
                << refused.out;
            ASSERT_TRUE(run.HasRecord());
        }

        if (c.package)
        {
            run.Stamp("0x40");
        }
        const ProgramResult lifted = c.package ? run.Updater() : run.Romvise("--auto --protectoff");
        EXPECT_EQ(lifted.exitCode, 0) << lifted.out << lifted.err;
        EXPECT_TRUE(Contains(lifted.out, "Remove EEPROM write protect complete.\n")) << lifted.out;
        EXPECT_TRUE(Contains(lifted.out, "NOTE: The unfinished update of this display adapter (a "
                                         "firmware update) was undone: the firmware it held "
                                         "before is written back.\n"))
            << lifted.out;
        EXPECT_TRUE(run.BoardDataOnChip());
        EXPECT_FALSE(run.HasRecord());
        EXPECT_EQ(run.File("chip0.bin.status"), std::vector<uint8_t>{0x00});
    }
}

// On a secure adapter, a record whose board content no certificate check
// passes (an erased chip) cannot be settled by a run that only lifts the
// protection: it says so, beside the protection's own line, and keeps the
// record for the next update.
TEST(StackedFaults, LiftingTheProtectionOverARecordItCannotSettleSaysTheRecordStays)
{
    CStackedRun run("0900");
    ASSERT_EQ(run.Romvise("--erasefull --auto --noconfirm").exitCode, 0);
    run.StopAfterPrograms(22);
    ASSERT_EQ(run.Romvise("--auto new.rom").exitCode, kStoppedExitCode);
    run.PowerOn();
    ASSERT_TRUE(run.HasRecord());
    const std::vector<uint8_t> record = run.Record();

    const ProgramResult lifted = run.Romvise("--protectoff --auto");
    EXPECT_EQ(lifted.exitCode, 0) << lifted.out << lifted.err;
    EXPECT_TRUE(Contains(lifted.out,
                         "Remove EEPROM write protect complete.\n"
                         "NOTE: The last update of this display adapter did not finish, and the "
                         "firmware it held before does not pass the certificate check, so it is "
                         "not written back: its record stays for the next update of this "
                         "adapter.\n"))
        << lifted.out;
    EXPECT_TRUE(run.Record() == record);

    const ProgramResult finished = run.Romvise("--auto new.rom");
    EXPECT_EQ(finished.exitCode, 0) << finished.out << finished.err;
    EXPECT_FALSE(run.HasRecord());
}

// An update the protection --protecton set refuses at its first change, with
// no record before it, names what lifts the protection: the next plain
// update is refused the same way. Its record stood for a chip nothing was
// sent to, so the refusal does not ask the user to leave the machine on and
// call for support, as it would over a half-written chip. The lift it names,
// of the adapter's slot with the options of the update (the package's flag
// 0x100 here), run as printed, lets the next update through.
TEST(StackedFaults, AnUpdateRefusedByTheProtectionNamesWhatLiftsIt)
{
    CStackedRun run("0800");
    run.Stamp("0x100");
    ASSERT_EQ(run.Romvise("--protecton --auto").exitCode, 0);
    const std::string lift = "romvise --pcisegbus=0:1:0.0 --nopreserve --protectoff";
    for (int time = 0; time < 2; ++time)
    {
        const ProgramResult refused = run.Updater();
        EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
        EXPECT_TRUE(Contains(refused.out, "NOTE: The EEPROM is write-protected, and this run did "
                                          "not write: " +
                                              lift +
                                              ", or a package with flag 0x40, lifts the "
                                              "protection.\n"))
            << refused.out;
        EXPECT_FALSE(Contains(refused.out, "FILE finishes it")) << refused.out;
        // The chip is as it was: no support paragraph follows the refusal.
        EXPECT_EQ(refused.err, "\nEEPROM programming failed.\n\nERROR: Software write protection "
                               "enabled, unable to erase EEPROM pages.\n");
        EXPECT_TRUE(run.ChipHoldsText(kBoardStoreSerial));
    }

    const ProgramResult lifted = run.Romvise(lift.substr(std::string("romvise ").size()));
    EXPECT_EQ(lifted.exitCode, 0) << lifted.out << lifted.err;
    const ProgramResult updated = run.Updater();
    EXPECT_EQ(updated.exitCode, 0) << updated.out << updated.err;
    EXPECT_TRUE(Contains(updated.out, "Update successful.\n")) << updated.out;
}

// An adapter whose update did not finish and whose EEPROM no longer answers
// as a part the programs know (here a part of no catalogue entry) is not
// passed over as an adapter the update does not fit: each program names the
// record, which stays with the chip as it was.
TEST(StackedFaults, AnAdapterWhosePartCannotBeIdentifiedNamesItsRecord)
{
    for (const bool updater : {true, false})
    {
        SCOPED_TRACE(updater ? "romuvise" : "romvise");
        CStackedRun run("0800", "EF/3013", "--stop-after-programs 3");
        run.Stamp();
        ASSERT_EQ((updater ? run.Updater() : run.Romvise("--auto new.rom")).exitCode,
                  kStoppedExitCode);
        run.PowerOn();
        ASSERT_TRUE(run.HasRecord());
        run.SwapPart("9D/6014");
        const std::vector<uint8_t> chip = run.Chip();

        const ProgramResult refused = updater ? run.Updater() : run.Romvise("--auto new.rom");
        EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
        EXPECT_TRUE(Contains(refused.err,
                             "ERROR: The update record " + run.RecordPath() +
                                 " cannot be used: the display adapter's EEPROM could not be "
                                 "read (Supported EEPROM not found). The display adapter is not "
                                 "updated; the record is kept.\n"))
            << refused.err;
        EXPECT_FALSE(Contains(refused.out, "No display adapters were found")) << refused.out;
        EXPECT_TRUE(run.HasRecord());
        // The simulated machine sizes the file to the new part as it loads.
        const std::vector<uint8_t> after = run.Chip();
        EXPECT_TRUE(after.size() >= chip.size() && std::equal(chip.begin(), chip.end(), after.begin()))
            << "the chip as it was";
    }
}

// The same swap on a secure adapter whose board firmware no certificate check
// passes, met by a run that only lifts the protection: the record is another
// board's, so the run does not keep it "for the next update of this adapter"
// nor settle it on this card; it says the record waits for its board, lifts
// the protection, and leaves the record and the other board's chip as they
// were (only a write sets a record aside).
TEST(StackedFaults, LiftingTheProtectionOverAnotherBoardsRecordLeavesIt)
{
    CStackedRun run("0C00", "C2/2010", "--stop-after-programs 40", {.boardSigned = false});
    ASSERT_EQ(run.Romvise("--auto new.rom").exitCode, kStoppedExitCode);
    run.PowerOn();
    ASSERT_TRUE(run.HasRecord());
    run.MakeUnsigned("b.rom", "0C00");
    std::vector<uint8_t> other = run.File("b.rom");
    other.resize(run.Chip().size(), 0xFF);
    run.PutOtherCard(other);
    const std::vector<uint8_t> record = run.Record();

    const ProgramResult lifted = run.Romvise("--protectoff");
    EXPECT_EQ(lifted.exitCode, 0) << lifted.out << lifted.err;
    ExpectTexts(lifted.out,
                {"NOTE: This slot's update record is not this card's: it belongs to another "
                 "board (the EEPROM's Varnex serial number and 0x85 block differ). The update "
                 "keeps that record for the board of serial number " +
                     kBoardStoreSerial + ", and finishes it when that board's card is in a slot "
                                         "again; this card is written as a card without a record."},
                {"for the next update", "was undone"});
    EXPECT_TRUE(run.Chip() == other) << "the other board's chip as it was";
    EXPECT_TRUE(run.Record() == record);
}

namespace
{
// Every chip of the folder's machine stops after `programs` program
// operations, as a power loss would stop it.
void StopAfterPrograms(const CProgramFolder& folder, int programs)
{
    const std::vector<uint8_t> text = folder.ReadFile("machine.json");
    nlohmann::json machine = nlohmann::json::parse(text.begin(), text.end());
    for (nlohmann::json& function : machine["pci"])
    {
        if (function.contains("model") && function["model"].contains("eeprom"))
        {
            function["model"]["eeprom"]["faults"]["stop_after_programs"] = programs;
        }
    }
    const std::string written = machine.dump(2);
    folder.WriteFile("machine.json", std::vector<uint8_t>(written.begin(), written.end()));
}

void MakeSecureBoards(CProgramFolder& folder)
{
    const std::string makefirmware =
        std::string(MAKEFIRMWARE_PATH) + " --device-id 0900 --sign keys ";
    for (const char* command :
         {"--guid 0123456789ABCDEF --board-block C0DEC0DE0FACCAEE --varnex-serial PACKAGE9 "
          "--version 84041C00 new.rom",
          "--guid AAAA00000000AAAA --board-block AAAAAAAA0BB0A4D0 --varnex-serial SERIALAA "
          "--version 84041B00 a.rom",
          "--guid BBBB00000000BBBB --board-block BBBBBBBB0BB0A4D0 --varnex-serial SERIALBB "
          "--version 84041B00 b.rom"})
    {
        ASSERT_EQ(folder.Run(makefirmware + command).exitCode, 0) << command;
    }
}

const std::vector<uint8_t> kBlockAA = {0xAA, 0xAA, 0xAA, 0xAA, 0x0B, 0xB0, 0xA4, 0xD0};
const std::vector<uint8_t> kBlockBB = {0xBB, 0xBB, 0xBB, 0xBB, 0x0B, 0xB0, 0xA4, 0xD0};
} // namespace

// Two secure boards each stopped in its own update: the microcontroller's
// whole-part erase and the package's first pages leave their chips byte for
// byte alike, so only the GPUs tell the cards apart. With the cards swapped
// (chips and GPUs), each slot's run refuses its record as another board's;
// swapped back, the update finishes both, each with its own data.
TEST(StackedFaults, SecureCardsSwappedAfterTheirStopsAreToldApartByTheirGpus)
{
    CProgramFolder folder;
    MakeSecureBoards(folder);
    folder.MakeMachineWith("--gpu a.rom:0900 --gpu b.rom:0900 --root-certificate keys");
    ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom")).exitCode, 0);
    StopAfterPrograms(folder, 25);
    ASSERT_EQ(folder.Updater("-S", "y\n").exitCode, kStoppedExitCode);
    PowerBackOn(folder);
    StopAfterPrograms(folder, 25);
    ASSERT_EQ(folder.Romvise("--index=1 --auto new.rom").exitCode, kStoppedExitCode);
    PowerBackOn(folder);
    const std::string records[] = {"update-0000-01-00.0.rec", "update-0000-02-00.0.rec"};
    ASSERT_TRUE(folder.Chip(0) == folder.Chip(1)) << "nothing on the chips tells them apart";

    SwapCards(folder, 0, 1);
    const std::vector<uint8_t> chip = folder.Chip(0);
    const std::vector<uint8_t> recordA = folder.ReadFile(records[0]);
    const std::vector<uint8_t> recordB = folder.ReadFile(records[1]);
    const auto unchanged = [&]
    {
        EXPECT_TRUE(folder.Chip(0) == chip && folder.Chip(1) == chip) << "the chips as they were";
        EXPECT_TRUE(folder.ReadFile(records[0]) == recordA && folder.ReadFile(records[1]) == recordB);
    };
    for (size_t slot : {0, 1})
    {
        SCOPED_TRACE(slot);
        const ProgramResult refused =
            folder.Romvise("--index=" + std::to_string(slot) + " --auto new.rom");
        EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
        EXPECT_TRUE(Contains(refused.err, "ERROR: The update record " +
                                              folder.PathOf(records[slot]) +
                                              " cannot be used: it belongs to another board (its "
                                              "GPU's ECID differs); it is the card of the update "
                                              "record " +
                                              folder.PathOf(records[1 - slot]) +
                                              " of another slot. Put each card back in the slot "
                                              "of its own record and run the update there. The "
                                              "display adapter is not updated; the record is "
                                              "kept.\n"))
            << refused.err;
        unchanged();
    }
    const ProgramResult updater = folder.Updater("-S", "yy");
    EXPECT_EQ(updater.exitCode, 2) << updater.out << updater.err;
    EXPECT_FALSE(Contains(updater.out, "Update successful.")) << updater.out;
    unchanged();

    SwapCards(folder, 0, 1);
    const ProgramResult finished = folder.Updater("-S", "yy");
    EXPECT_EQ(finished.exitCode, 0) << finished.out << finished.err;
    EXPECT_TRUE(Holds(folder.Chip(0), Bytes("SERIALAA")) && Holds(folder.Chip(0), kBlockAA));
    EXPECT_TRUE(Holds(folder.Chip(1), Bytes("SERIALBB")) && Holds(folder.Chip(1), kBlockBB));
    EXPECT_FALSE(Holds(folder.Chip(0), Bytes("SERIALBB")) || Holds(folder.Chip(1), Bytes("SERIALAA")));
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf(records[0])));
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf(records[1])));
}

// A blank card of the model (a chip erased whole, on a GPU of its own) put
// into the slot of a secure board whose update stopped: its GPU says it is
// not the record's board, so the record is never used for it and the blank
// card is not written with the stopped board's data. romuvise finds nothing
// to update on it and leaves the record in its slot; romvise, which writes
// the blank card, keeps the record for its board; the stopped board put back
// is finished from it with its own data.
TEST(StackedFaults, ABlankSecureCardInAStoppedBoardsSlotDoesNotTakeItsRecord)
{
    CProgramFolder folder;
    MakeSecureBoards(folder);
    folder.MakeMachineWith("--gpu a.rom:0900 --root-certificate keys");
    ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom")).exitCode, 0);
    StopAfterPrograms(folder, 25);
    ASSERT_EQ(folder.Updater("", "y\n").exitCode, kStoppedExitCode);
    PowerBackOn(folder);
    const Card stopped = TakeCard(folder, 0);
    const std::vector<uint8_t> blank(stopped.chip.size(), 0xFF);
    PutCard(folder, 0, {blank, AnotherCardsEcid()});
    const std::vector<uint8_t> record = folder.ReadFile(kRecordName);
    const std::string note =
        "NOTE: This slot's update record is not this card's: it belongs to another board (its "
        "GPU's ECID differs). The update keeps that record for the board of serial number "
        "SERIALAA, and finishes it when that board's card is in a slot again; this card is "
        "written as a card without a record.\n";

    const ProgramResult nothing = folder.Updater("", "y\n");
    EXPECT_EQ(nothing.exitCode, 1) << nothing.out << nothing.err;
    EXPECT_TRUE(Contains(nothing.out, note)) << nothing.out;
    EXPECT_TRUE(folder.Chip(0) == blank) << "the blank card as it was";
    EXPECT_TRUE(folder.ReadFile(kRecordName) == record);

    const ProgramResult written = folder.Romvise("new.rom", "y\n");
    EXPECT_EQ(written.exitCode, 0) << written.out << written.err;
    EXPECT_TRUE(Contains(written.out, note)) << written.out;
    EXPECT_FALSE(Holds(folder.Chip(0), Bytes("SERIALAA")) || Holds(folder.Chip(0), kBlockAA))
        << "the blank card took none of the stopped board's data";
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
    ASSERT_EQ(KeptRecordsIn(folder).size(), 1u);

    PutCard(folder, 0, stopped);
    const ProgramResult finished = folder.Updater("", "y\n");
    EXPECT_EQ(finished.exitCode, 0) << finished.out << finished.err;
    EXPECT_TRUE(Holds(folder.Chip(0), Bytes("SERIALAA")) && Holds(folder.Chip(0), kBlockAA));
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
    EXPECT_TRUE(KeptRecordsIn(folder).empty());
}

namespace
{
// Where a cell stuck at its old bit keeps the new firmware from reading back
// but lets the old firmware back in: the first byte at which the new firmware
// clears a bit the old one has set. Where it keeps both out: the first byte,
// from the image's second block on (past what the updater patches in the
// first), that both images hold alike with its top bit set.
struct StuckCell
{
    size_t offset = 0;
    uint8_t mask = 0;
    uint8_t value = 0;
};

StuckCell CellOnlyTheOldFirmwareTakes(const std::vector<uint8_t>& old,
                                      const std::vector<uint8_t>& fresh)
{
    for (size_t at = 0; at < std::min(old.size(), fresh.size()); ++at)
    {
        const uint8_t cleared = static_cast<uint8_t>(old[at] & ~fresh[at]);
        if (cleared != 0)
        {
            const auto bit = static_cast<uint8_t>(cleared & -cleared);
            return {at, bit, bit};
        }
    }
    ADD_FAILURE() << "the new firmware clears no bit of the old";
    return {};
}

StuckCell CellNeitherFirmwareTakes(const std::vector<uint8_t>& old,
                                   const std::vector<uint8_t>& fresh)
{
    for (size_t at = 0x200; at < std::min(old.size(), fresh.size()); ++at)
    {
        if (old[at] == fresh[at] && (old[at] & 0x80) != 0)
        {
            return {at, 0x80, 0x00};
        }
    }
    ADD_FAILURE() << "no byte both firmware files hold alike";
    return {};
}

const std::string kOldFirmwareKeptNote =
    "NOTE: The EEPROM did not take the new firmware: the firmware it held before is written back "
    "and reads back equal, so the display adapter keeps its old firmware, and the update record "
    "is removed.";
const std::string kNotWrittenBackNote =
    "NOTE: The EEPROM does not read back what is written to it, and the firmware it held before "
    "could not be written back: the update record stays, and romuvise -b saves the board's "
    "firmware from it (romvise --pcisegbus=0:1:0.0 --save FILE saves it without the board's 0x85 "
    "block).";
const std::string kNotCheckedNote =
    "NOTE: The EEPROM does not read back what is written to it, and the firmware it held before "
    "does not pass the certificate check, so it is not written back: the update record stays, "
    "and romuvise -b saves the board's firmware from it (romvise --pcisegbus=0:1:0.0 --save FILE "
    "saves it without the board's 0x85 block).";
} // namespace

// An update whose EEPROM does not read back what it wrote writes the board's
// firmware back in the same run. Where that reads back equal the adapter keeps
// its old firmware and no record is left: the run ends with its error and no
// call to leave the machine on. Where it cannot (a cell neither firmware
// takes, or board firmware no certificate check passes on a secure adapter)
// the record stays and a save still gives the board's firmware from it.
TEST(StackedFaults, AnUpdateThatDoesNotReadBackLeavesTheOldFirmwareOrAUsableRecord)
{
    enum class Cell
    {
        OnlyOldTakes,
        NeitherTakes,
    };
    // Each outcome is met by both programs, each on one kind.
    struct Case
    {
        const char* name;
        const char* deviceId;
        bool boardSigned;
        Cell cell;
        const std::string* note;
        const char* program;
    };
    const Case cases[] = {
        {"kind 8, the old firmware takes", "0800", true, Cell::OnlyOldTakes, &kOldFirmwareKeptNote,
         "romuvise"},
        {"kind 9, the old firmware takes", "0900", true, Cell::OnlyOldTakes, &kOldFirmwareKeptNote,
         "romvise"},
        {"kind 8, neither takes", "0800", true, Cell::NeitherTakes, &kNotWrittenBackNote,
         "romvise"},
        {"kind 9, unsigned factory firmware", "0900", false, Cell::OnlyOldTakes,
         &kNotCheckedNote, "romuvise"},
    };
    for (const Case& c : cases)
    {
        const char* const program = c.program;
        SCOPED_TRACE(std::string(c.name) + ", " + program);
        FirmwareLayout layout;
        layout.boardSigned = c.boardSigned;
        CStackedRun run(c.deviceId, "EF/3013", "", layout);
        run.Stamp();
        const std::vector<uint8_t> old = run.File("old.rom");
        const std::vector<uint8_t> fresh = run.File("new.rom");
        const StuckCell cell = c.cell == Cell::OnlyOldTakes
                                   ? CellOnlyTheOldFirmwareTakes(old, fresh)
                                   : CellNeitherFirmwareTakes(old, fresh);
        run.StickBits(cell.offset, cell.mask, cell.value);
        const std::vector<uint8_t> before = run.Chip();
        ASSERT_EQ(run.Romvise("--save before.rom").exitCode, 0);

        const ProgramResult update =
            std::string(program) == "romuvise" ? run.Updater() : run.Romvise("--auto new.rom");
        EXPECT_EQ(update.exitCode, 2) << update.out << update.err;
        const std::string said = update.out + update.err;
        EXPECT_TRUE(Contains(said, "ERROR: Mismatch")) << said;
        EXPECT_TRUE(Contains(said, *c.note)) << said;
        EXPECT_FALSE(Contains(said, "Update successful."));

        const bool written = c.note == &kOldFirmwareKeptNote;
        EXPECT_EQ(run.HasRecord(), !written);
        if (std::string(program) == "romuvise")
        {
            EXPECT_EQ(Contains(update.err, kSupportParagraph), !written) << update.err;
        }
        if (written)
        {
            // The chip file grows to the part's size once written whole.
            std::vector<uint8_t> chip = run.Chip();
            chip.resize(std::max(chip.size(), before.size()), 0xFF);
            std::vector<uint8_t> held = before;
            held.resize(chip.size(), 0xFF);
            EXPECT_TRUE(chip == held);
            continue;
        }
        // The record serves the board's firmware to the save the note names,
        // run as printed with saved.rom for FILE.
        const ProgramResult saved = run.Romvise("--pcisegbus=0:1:0.0 --save saved.rom");
        EXPECT_EQ(saved.exitCode, 0) << saved.out << saved.err;
        EXPECT_EQ(run.File("saved.rom"), run.File("before.rom"));
    }
}
