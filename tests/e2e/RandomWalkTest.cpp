// A seeded random walk of both programs over one simulated adapter: updates
// of packages stamped with various flags, flashes of the board's and the
// package's firmware, backups and restores, UEFI driver updates, product
// numbers written into the Varnex store, protection on and off, deletions
// and full erases; with faults stacked on the runs (a power loss or a kill
// after some programs or erases, a kill with SIGKILL, SIGXCPU or SIGSEGV at
// one of the machine's named points, failing system calls through resource
// limits, a battery too low, a state folder open to others, closed output
// descriptors), often on the run that recovers from the last one.
//
// After every step the walk judges the adapter by a small model
// (WalkModel.h): the contents the chip may settle to, and the backups the
// walk holds. The promise:
//   - every run ends by itself (a stop the walk set is the only exception)
//     and never finds a record it cannot use for this adapter;
//   - a success leaves no record, and the chip holds what the operation
//     makes of the content it started from (the board's data carried);
//   - a failure leaves the chip as it was, or a record standing for it; the
//     chip then may settle to the record's content or to the failed write's
//     (a run killed after it removed its record has finished its write);
//   - a run that removed a record leaves one of the contents it stood for;
//     one that announces it will write the adapter again from its record
//     writes it (unless a stop cut it short);
//   - a backup file holds what the adapter holds;
//   - a run that ended by itself gives the display driver back;
//   - the adapter is never blocked: at the end a fault-free --protectoff, a
//     flash and an update of the other program succeed and leave no record.
// Cards go where a record does not belong to them: the card is moved to
// another slot and back, or a blank card of the model, or one that differs
// from the board only in its board settings, visits the slot while a record
// waits. A run there is refused (exit code 2) with the record kept and the
// card as it was; the board, back in its slot, is finished by the walk's
// next runs. Deletions are followed by a flash cut at an early program, which
// the next update finishes.
// A lane of its own walks a secure adapter whose factory firmware is unsigned,
// with a second board of its model the walk swaps in and out: while the
// record in the folder is the other board's, every run leaves the chip and
// the record as they were, and a writing run says the record belongs to
// another board.
// A write of the firmware the chip does not hold may meet a bit of the
// version stuck for its one run (at the chip's value where the two versions
// differ, or cleared where both set it), the part mended after it: the write
// does not succeed; either the old firmware is written back and no record
// stands, or the record stands, says so, and a save gives the board's
// firmware from it; the walk's next runs finish it as after any stop.
// A failing walk prints its seed and its steps shrunk to the fewest that
// still fail, as commands a person can replay. CI runs a few short walks of
// fixed seeds; ROMVISE_FULL_POWER_SWEEP (scripts/power-sweep) runs many long
// ones; ROMVISE_WALK_SEED=<seed> (with ROMVISE_WALK_STEPS=<count>) replays
// one, ROMVISE_WALK_TRACE prints each step with its outcome, and
// ROMVISE_WALK_SHRINK=0 reports a failing walk unshrunk (a quick sweep of
// seeds).

#include "ProgramRun.h"
#include "WalkModel.h"

#include "sim/SimFlashParts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

// The walk's names live in a namespace of their own: the unity build joins
// this file with the other e2e tests, which have their own Fault and Step.
namespace walkrun
{
namespace
{
using walk::Change;
using walk::Content;
using walk::Effect;
using walk::Whose;

constexpr uint32_t kWalkBoardVersion = 0x84041B00;
constexpr uint32_t kWalkPackageVersion = 0x84041C00;
// A run still going after this long does not end by itself.
constexpr int kWalkTimeoutSeconds = 120;
constexpr int kSignalledExit = 128;
// The length of the trailer romuvise -b puts behind the firmware it saves.
constexpr size_t kWalkBackupTrailer = 1024;
// The file a save of the adapter before a write over a stuck bit goes to.
const char* const kSavedBeforeStuck = "stuck-before.rom";
// What a run says when it is about to settle an adapter's record by writing
// the adapter again.
const char* const kAnnouncedRecovery = "it will be updated again from the firmware it held before";
// What it says when the part refused the first change of that write.
const char* const kRecoveryNotWritten = "and this run did not write: its record stays";
// What a write the chip's protection refused says: it wrote nothing, and
// leaves its record, which vouches so.
const char* const kRefusedByTheProtection =
    "The EEPROM is write-protected, and this run did not write: ";

// makefirmware's option for each piece of board data, with the board's value
// and the package's.
struct WalkPiece
{
    const char* option;
    const char* board;
    const char* package;
    bool text; // the value is text; otherwise hex digits
};
const WalkPiece kWalkPieces[walk::kPieceCount] = {
    {"--guid", "B0A4D00000C0FFEE", "0123456789ABCDEF", false},
    {"--board-settings", "5E77B0A4D5E77101", "9ACCA6E5E7715E77", false},
    {"--board-block", "DEADBEEF0BB0A4D0", "C0DEC0DE0FACCAEE", false},
    {"--varnex-serial", "KEEPME42", "PACKAGE9", true},
};

// The second board's values of the same data (its firmware is the board's
// factory firmware, as another card of the model carries).
const char* const kSecondBoardPieces[walk::kPieceCount] = {"0BB0A4D0FEEDFACE", "7E57B0A4D7E57202",
                                                           "FEEDBEEF0BB0A4D1", "OTHERB77"};

const char* const kProductNumbers[] = {"123456789", "918273645", "555000111"};

// A package stamped into a copy of romuvise.
struct WalkPackage
{
    const char* name;
    bool boardFirmware; // the package is the board's firmware; else the newer one
    uint32_t flags;
};
const WalkPackage kWalkPackages[] = {
    {"romuvise-plain", false, 0},
    {"romuvise-unprotect", false, 0x40},
    {"romuvise-settings", false, 0x100},
    {"romuvise-merge", false, 0x1000},
    {"romuvise-newer", false, 0x80},
    {"romuvise-equal", false, 0x2000 | 0x40 | 0x1000},
    {"romuvise-board", true, 0x800},
};
constexpr uint32_t kPackageSettingsFlag = 0x100;
// The package that takes the package's board settings.
constexpr size_t kSettingsPackage = 2;

// The adapters a walk runs on: the kinds without the microcontroller (whose
// signature rules the promise table judges), on small parts of different
// geometries so that a step is quick.
struct WalkAdapter
{
    const char* deviceId;
    const char* part;
    int partKiB;
    // The adapter's EEPROM sits behind the Kestrix microcontroller, which
    // writes only firmware signed under the machine's root.
    bool secure = false;
    // The board's factory firmware is not signed: the microcontroller will
    // not write it, so a stopped update there cannot be undone.
    bool unsignedFactory = false;
    // A second board of the model, with its own data, waits beside the
    // machine: the walk may swap the cards.
    bool secondBoard = false;
};
const WalkAdapter kWalkAdapters[] = {{"0800", "9D/007B", 64},
                                     {"0700", "20/2011", 128},
                                     {"0610", "C2/2010", 64},
                                     {"0800", "EF/3011", 128},
                                     {"0A00", "EF/3011", 128, true},
                                     {"0C00", "C2/2010", 64, true}};

enum class OpKind
{
    Flash,
    Update,
    Backup,
    Restore,
    UefiUpdate,
    ProductNumber,
    ProtectOn,
    ProtectOff,
    Delete,
    EraseFull,
    // No program: the board's GUID on the chip becomes the package's behind
    // the programs' back, as a write that went wrong unnoticed leaves it. The
    // walk never chooses it; its own test plants it to see the walk fail.
    Tamper,
    // No program: with the power off, the card in the slot is exchanged for
    // the other board of its model (on adapters that have one), each card
    // keeping its chip; the record in the state folder stays.
    Swap,
    // With the power off, the card is moved to another slot; a run there
    // (`visit` with `arg`); the card moved back.
    Move,
    // With the power off, a blank card of the model (its chip erased whole,
    // as --erasefull leaves it; on the secure kinds a GPU of its own) goes
    // into the slot while a record waits; a run there; the original card put
    // back.
    BlankCard,
    // The same with a card that differs from the record's board only in its
    // board settings (`settingsCleared`: one of the board's set bits cleared,
    // else one of its clear bits set, as a cut erase could leave it), its
    // first block's checksum holding.
    SettingsCard,
    // Never a step: MakeSteps turns it into a --delete followed by a flash
    // stopped by a power loss at an early program.
    DeleteThenStop,
};

struct Op
{
    OpKind kind;
    // Flash: the board's firmware (kFlashBoard) or the package's, keeping
    // the board's settings or (kFlashNoPreserve) taking the firmware's;
    // Update, Backup and Restore: the package; ProductNumber: the number.
    size_t arg = 0;
    // Backup and Restore: the backup folder.
    std::string folder = {};
    // Move, BlankCard and SettingsCard: the kind of the run made there
    // (Update or Flash, with `arg`).
    OpKind visit = OpKind::Update;
    bool settingsCleared = false;
    // The person answers 's' at the update's question: at a foreign card in
    // a stopped board's slot, a run that asks says it would keep the
    // record for its board, and the skip leaves every record where it was.
    bool skipsTheWrite = false;
};

// The run a visit to another slot or a foreign card makes.
Op VisitOf(const Op& op)
{
    Op visit{op.visit, op.arg};
    visit.skipsTheWrite = op.kind == OpKind::BlankCard || op.kind == OpKind::SettingsCard;
    return visit;
}

bool IsVisit(OpKind kind)
{
    return kind == OpKind::Move || kind == OpKind::BlankCard || kind == OpKind::SettingsCard;
}

constexpr size_t kFlashBoard = 0;
constexpr size_t kFlashPackage = 1;
constexpr size_t kFlashNoPreserve = 2;

enum class FaultKind
{
    StopAfterPrograms,
    StopAfterErases,
    // The process kills itself at a named point of the machine, as the
    // kernel kills one; the machine runs on.
    KillAt,
    FileSizeLimit,
    DescriptorLimit,
    LowBattery,
    StateOpenToOthers,
    OutputsClosed,
    // For the one run, a bit of the chip's firmware version is stuck (the
    // part holds it whatever is written), then the part is mended: a card
    // whose chip was repaired. `value` 0: a bit where the board's and the
    // package's versions differ, held at the chip's value, so that only the
    // firmware it held takes; 1: a bit both versions set, held cleared, so
    // that neither takes. The walk gives it to a write of the firmware the
    // chip does not hold, with no record standing; any other run meets no
    // stuck bit.
    StuckBit,
};

struct Fault
{
    FaultKind kind;
    int value = 0;
    // A stop: the process is killed and the machine keeps running (its
    // display driver as the run left it); otherwise the power goes out and
    // the machine boots again.
    bool killed = false;
    // KillAt: the point and the signal, by their index below; `value` is
    // the count of passes.
    size_t point = 0;
    size_t signal = 0;
};

// The simulated machine's named kill points and the deaths the kernel deals.
const char* const kKillPoints[] = {"after-unbind",         "before-record-rename",
                                   "after-record-rename",  "at-chip-program",
                                   "before-record-unlink", "after-record-unlink",
                                   "at-backup-sync"};
constexpr size_t kKillAtChipProgram = 3;
const char* const kKillSignals[] = {"SIGKILL", "SIGXCPU", "SIGSEGV"};

struct Step
{
    Op op;
    std::vector<Fault> faults;
};

std::string HexText(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

// The files every walk uses, made once: the board's firmware and the
// newer one, each with its own values of every piece of board data, the
// UEFI driver file, and each package stamped into its own copy of romuvise.
struct WalkInputs
{
    CProgramFolder folder;
    walk::Fingerprints prints;
    // The same, with the second board's values as the board's.
    walk::Fingerprints secondPrints;
};

std::vector<uint8_t> PieceBytes(const std::string& value, bool text)
{
    std::vector<uint8_t> bytes = Bytes(value);
    if (!text)
    {
        bytes.clear();
        for (size_t at = 0; at + 1 < value.size(); at += 2)
        {
            bytes.push_back(static_cast<uint8_t>(std::stoul(value.substr(at, 2), nullptr, 16)));
        }
    }
    return bytes;
}

const WalkInputs& InputsFor(const WalkAdapter& adapter)
{
    static std::map<std::string, std::unique_ptr<WalkInputs>> made;
    std::unique_ptr<WalkInputs>& inputs =
        made[std::string(adapter.deviceId) + (adapter.unsignedFactory ? " unsigned" : "") +
             (adapter.secondBoard ? " second" : "")];
    if (inputs)
    {
        return *inputs;
    }
    inputs = std::make_unique<WalkInputs>();
    CProgramFolder& at = inputs->folder;
    // The board's firmware, the package's, and the second board's (when
    // the adapter has one).
    enum Made
    {
        kBoard,
        kPackage,
        kSecond,
    };
    for (const Made which : {kBoard, kPackage, kSecond})
    {
        if (which == kSecond && !adapter.secondBoard)
        {
            continue;
        }
        const bool signs = adapter.secure && (which == kPackage || !adapter.unsignedFactory);
        std::string command = std::string(MAKEFIRMWARE_PATH) + " --device-id " + adapter.deviceId +
                              (signs ? " --sign keys" : "") + " --size 1000 --version " +
                              HexText(which == kPackage ? kWalkPackageVersion : kWalkBoardVersion);
        for (size_t piece = 0; piece < walk::kPieceCount; ++piece)
        {
            const WalkPiece& values = kWalkPieces[piece];
            command += std::string(" ") + values.option + " " +
                       (which == kBoard     ? values.board
                        : which == kPackage ? values.package
                                            : kSecondBoardPieces[piece]);
        }
        const char* const names[] = {" board.rom", " new.rom", " second.rom"};
        const ProgramResult made = at.Run(command + names[which]);
        EXPECT_EQ(made.exitCode, 0) << made.err;
    }
    const ProgramResult efi = at.Run(std::string(MAKEFIRMWARE_PATH) + " --efirom 2.7.19 new.efirom");
    EXPECT_EQ(efi.exitCode, 0) << efi.err;
    for (const WalkPackage& package : kWalkPackages)
    {
        const std::string flags = package.flags == 0 ? "" : "--flags 0x" + HexText(package.flags);
        const ProgramResult stamped =
            at.Stamp(at.ReadFile(package.boardFirmware ? "board.rom" : "new.rom"), flags);
        EXPECT_EQ(stamped.exitCode, 0) << stamped.err;
        std::filesystem::rename(at.PathOf("romuvise"), at.PathOf(package.name));
    }
    walk::Fingerprints& prints = inputs->prints;
    prints.versions = {kWalkBoardVersion, kWalkPackageVersion};
    for (size_t piece = 0; piece < walk::kPieceCount; ++piece)
    {
        const WalkPiece& values = kWalkPieces[piece];
        for (const size_t whose : {0u, 1u})
        {
            prints.pieces[piece][whose] =
                PieceBytes(whose == 0 ? values.board : values.package, values.text);
        }
    }
    // The driver's body, which an insertion carries unchanged (its header's
    // last-image flag and checksum may change).
    const std::vector<uint8_t> efiFile = at.ReadFile("new.efirom");
    constexpr size_t kUefiHeader = 0x100;
    if (efiFile.size() > kUefiHeader + 0x10)
    {
        prints.uefiBody.assign(efiFile.begin() + kUefiHeader, efiFile.end() - 0x10);
    }
    prints.productNumbers.assign(std::begin(kProductNumbers), std::end(kProductNumbers));
    inputs->secondPrints = prints;
    for (size_t piece = 0; piece < walk::kPieceCount; ++piece)
    {
        inputs->secondPrints.pieces[piece][0] =
            PieceBytes(kSecondBoardPieces[piece], kWalkPieces[piece].text);
    }
    // The GUID record holds the low 32 bits, then the high ones, each
    // little-endian: the digits' bytes in reverse.
    for (walk::Fingerprints* each : {&prints, &inputs->secondPrints})
    {
        for (std::vector<uint8_t>& guid : each->pieces[walk::kGuid])
        {
            std::reverse(guid.begin(), guid.end());
        }
    }
    return *inputs;
}

// What the walk knows of the adapter between steps.
// How far a record of format 6 or 7 vouches its write got (the payload's
// sixth field after the header of 57 and the ID of 16), 0 for one that
// vouches nothing.
uint32_t ProgressOf(const std::vector<uint8_t>& record)
{
    constexpr size_t kProgressAt = 57 + 16 + 20;
    if (record.size() <= kProgressAt + 3 || record[8] < 6)
    {
        return 0;
    }
    return record[kProgressAt] | record[kProgressAt + 1] << 8 | record[kProgressAt + 2] << 16 |
           static_cast<uint32_t>(record[kProgressAt + 3]) << 24;
}

// A record that vouches its write never touched its board (1): it stands for
// no card, so a writing run in its slot drops it and updates whatever card is
// there from that card's own content.
bool VouchesUntouched(const std::vector<uint8_t>& record)
{
    return ProgressOf(record) == 1;
}

// A record that vouches its board was never touched, or holds the update
// read back whole (3): nothing is left to finish, wherever its board is, and
// it stands for no card: a writing run in its slot drops it.
bool VouchesNothingToFinish(const std::vector<uint8_t>& record)
{
    return VouchesUntouched(record) || ProgressOf(record) == 3;
}

struct WalkState
{
    // The chip's bytes when no record stands.
    std::vector<uint8_t> settled;
    // The contents the chip may settle to: one when no record stands.
    std::vector<Content> candidates;
    bool recordStands = false;
    // The backups the walk made, by folder: what each holds.
    std::map<std::string, Content> backups = {};
};

// The chip file starts as long as the firmware and grows to the part's size
// once a program touches it; the rest reads erased either way.
bool SameBytes(std::vector<uint8_t> a, std::vector<uint8_t> b)
{
    const size_t size = std::max(a.size(), b.size());
    a.resize(size, 0xFF);
    b.resize(size, 0xFF);
    return a == b;
}

bool HasFault(const Step& step, FaultKind kind)
{
    return std::any_of(step.faults.begin(), step.faults.end(),
                       [kind](const Fault& fault) { return fault.kind == kind; });
}

const Fault* StopOf(const Step& step)
{
    for (const Fault& fault : step.faults)
    {
        if (fault.kind == FaultKind::StopAfterPrograms ||
            fault.kind == FaultKind::StopAfterErases || fault.kind == FaultKind::KillAt)
        {
            return &fault;
        }
    }
    return nullptr;
}

std::string FaultText(const Fault& fault)
{
    const std::string value = std::to_string(fault.value);
    const std::string end =
        fault.killed ? ", killed (the machine keeps running)" : ", the power lost and back on";
    switch (fault.kind)
    {
    case FaultKind::StopAfterPrograms:
        return "stop after " + value + " programs" + end;
    case FaultKind::StopAfterErases:
        return "stop after " + value + " erases" + end;
    case FaultKind::KillAt:
        return std::string("makemachine --kill-at ") + kKillPoints[fault.point] + ":" +
               kKillSignals[fault.signal] + ":" + value + " (then --run-on)";
    case FaultKind::FileSizeLimit:
        return "ulimit -f " + value + " (dash: 512-byte blocks; SIGXFSZ ignored)";
    case FaultKind::DescriptorLimit:
        return "ulimit -n " + value;
    case FaultKind::LowBattery:
        return "on battery at 20%";
    case FaultKind::StateOpenToOthers:
        return "the state folder open to others (chmod 0777)";
    case FaultKind::OutputsClosed:
        return "standard output and error closed";
    case FaultKind::StuckBit:
        break;
    }
    return "";
}

// A bit the part holds whatever is written to it.
struct StuckCell
{
    size_t offset = 0;
    uint8_t mask = 0;
    uint8_t value = 0;
};

std::array<uint8_t, 4> VersionBytesOf(uint32_t version)
{
    return {static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8),
            static_cast<uint8_t>(version >> 16), static_cast<uint8_t>(version >> 24)};
}

// The stuck bit of the fault in the version the chip holds (`held`, at
// `at`) when a write brings `written`: the lowest bit where they differ,
// held at the chip's value, or the lowest bit of the highest byte both
// set, held cleared.
StuckCell StuckCellOf(const Fault& fault, size_t at, uint32_t held, uint32_t written)
{
    const std::array<uint8_t, 4> old = VersionBytesOf(held);
    const std::array<uint8_t, 4> fresh = VersionBytesOf(written);
    for (size_t k = 0; k < old.size(); ++k)
    {
        const size_t byte = fault.value == 0 ? k : old.size() - 1 - k;
        const auto bits = static_cast<uint8_t>(fault.value == 0 ? old[byte] ^ fresh[byte]
                                                                : old[byte] & fresh[byte]);
        if (bits != 0)
        {
            const auto bit = static_cast<uint8_t>(bits & -bits);
            return {at + byte, bit, static_cast<uint8_t>(fault.value == 0 ? old[byte] & bit : 0)};
        }
    }
    return {};
}

// The firmware a flash or an update writes, or none for the other runs.
Whose WrittenFirmware(const Op& op)
{
    if (op.kind == OpKind::Flash)
    {
        return (op.arg & kFlashPackage) != 0 ? Whose::Package : Whose::Board;
    }
    if (op.kind == OpKind::Update)
    {
        return kWalkPackages[op.arg].boardFirmware ? Whose::Board : Whose::Package;
    }
    return Whose::None;
}

uint32_t VersionOf(Whose whose)
{
    return whose == Whose::Board ? kWalkBoardVersion : kWalkPackageVersion;
}

// Where the version of the chip's firmware sits in its bytes, if it does.
std::optional<size_t> VersionOffset(const std::vector<uint8_t>& chip, Whose held)
{
    const std::array<uint8_t, 4> version = VersionBytesOf(VersionOf(held));
    const auto at = std::search(chip.begin(), chip.end(), version.begin(), version.end());
    if (at == chip.end())
    {
        return std::nullopt;
    }
    return static_cast<size_t>(at - chip.begin());
}

// The stuck bit as a person sets it: on a chip that holds the firmware the
// step does not write, as the walk gives it.
std::string StuckBitText(const Fault& fault, const Op& op, const CProgramFolder& files)
{
    const Whose written = WrittenFirmware(op);
    const Whose held = written == Whose::Board ? Whose::Package : Whose::Board;
    const std::vector<uint8_t> firmware =
        files.ReadFile(held == Whose::Board ? "board.rom" : "new.rom");
    const StuckCell cell = StuckCellOf(fault, VersionOffset(firmware, held).value_or(0),
                                       VersionOf(held), VersionOf(written));
    return std::string("a bit of the version stuck (") +
           (fault.value == 0 ? "the versions differ there; at the chip's value"
                             : "both versions set it; cleared") +
           "): makemachine --fault stuck-bits=0x" + HexText(static_cast<uint32_t>(cell.offset)) +
           ":0x" + HexText(cell.mask) + ":0x" + HexText(cell.value) +
           " for this run only (then the part mended; a record the run keeps moved out of the "
           "folder after romvise --save)";
}

// The program and arguments of an operation, and the keys it is given.
struct Invocation
{
    std::string program;
    std::string arguments;
    std::string keys = "y\ny\ny\n";
};

Invocation InvocationOf(const Op& op, const WalkInputs& inputs)
{
    const std::string romvise = ROMVISE_PATH;
    const auto package = [&](size_t index)
    { return inputs.folder.PathOf(kWalkPackages[index].name); };
    switch (op.kind)
    {
    case OpKind::Flash:
        return {romvise, std::string((op.arg & kFlashPackage) != 0 ? "new.rom" : "board.rom") +
                             " --auto" + ((op.arg & kFlashNoPreserve) != 0 ? " --nopreserve" : "")};
    case OpKind::Update:
        return {package(op.arg), "", op.skipsTheWrite ? "s\ns\ns\n" : "y\ny\ny\n"};
    case OpKind::Backup:
        return {package(op.arg), "-b " + op.folder};
    case OpKind::Restore:
        return {package(op.arg), "-r " + op.folder};
    case OpKind::UefiUpdate:
        return {romvise, "--updateuefi new.efirom --auto"};
    case OpKind::ProductNumber:
        return {romvise, std::string("--wrkrpn=") + kProductNumbers[op.arg]};
    case OpKind::ProtectOn:
        return {romvise, "--protecton"};
    case OpKind::ProtectOff:
        return {romvise, "--protectoff"};
    case OpKind::Delete:
        return {romvise, "--delete --auto --noconfirm"};
    case OpKind::EraseFull:
        return {romvise, "--erasefull --auto --noconfirm"};
    case OpKind::Tamper:
        return {"(the chip's GUID changed behind the programs' back)", ""};
    case OpKind::Swap:
        return {"(the power off; the card swapped for the other board of its model, each card "
                "keeping its chip; the power on)",
                ""};
    case OpKind::Move:
    case OpKind::BlankCard:
    case OpKind::SettingsCard:
        return InvocationOf(VisitOf(op), inputs);
    case OpKind::DeleteThenStop:
        break;
    }
    return {};
}

// How a visit's card gets into the slot it runs in, and out again.
std::pair<std::string, std::string> VisitText(const Op& op)
{
    switch (op.kind)
    {
    case OpKind::Move:
        return {"(the power off; the card moved to another slot; the power on) ",
                "; (the card moved back to its slot)"};
    case OpKind::BlankCard:
        return {"(the power off; a blank card of the model, its chip erased whole, put in; the "
                "power on) ",
                "; (the original card put back)"};
    case OpKind::SettingsCard:
        return {std::string("(the power off; a card that differs from the board only in its board "
                            "settings, one bit ") +
                    (op.settingsCleared ? "cleared" : "set") + ", put in; the power on) ",
                "; (the original card put back)"};
    default:
        break;
    }
    return {};
}

// The step as a person replays it in the walk's folder (machine.json made
// by makemachine as the walk's header says).
std::string StepText(const Step& step, const WalkInputs& inputs)
{
    const Invocation call = InvocationOf(step.op, inputs);
    std::string program = std::filesystem::path(call.program).filename().string();
    const auto [into, outOf] = VisitText(step.op);
    std::string text = into + program + (call.arguments.empty() ? "" : " " + call.arguments);
    for (const Fault& fault : step.faults)
    {
        text += "   [" +
                (fault.kind == FaultKind::StuckBit
                     ? StuckBitText(fault, step.op, inputs.folder)
                     : FaultText(fault)) +
                "]";
    }
    return text + outOf;
}

// What a success of the operation does to the chip's content; a save
// changes nothing.
Effect EffectOf(const Op& op, const WalkState& state, bool secure)
{
    switch (op.kind)
    {
    case OpKind::Flash:
        return {.change = Change::Firmware,
                .whose = (op.arg & kFlashPackage) != 0 ? Whose::Package : Whose::Board,
                .packageSettings = (op.arg & kFlashNoPreserve) != 0,
                .signedFirstBlock = secure};
    case OpKind::Update:
    {
        const WalkPackage& package = kWalkPackages[op.arg];
        return {.change = Change::Firmware,
                .whose = package.boardFirmware ? Whose::Board : Whose::Package,
                .packageSettings = (package.flags & kPackageSettingsFlag) != 0,
                .signedFirstBlock = secure};
    }
    case OpKind::Restore:
    {
        const auto backup = state.backups.find(op.folder);
        return {.change = Change::Restore,
                .packageSettings = (kWalkPackages[op.arg].flags & kPackageSettingsFlag) != 0,
                .signedFirstBlock = secure,
                .restored = backup == state.backups.end() ? Content{} : backup->second};
    }
    case OpKind::UefiUpdate:
        return {.change = Change::UefiDriver};
    case OpKind::ProductNumber:
        return {.change = Change::ProductNumber, .productNumber = kProductNumbers[op.arg]};
    case OpKind::Delete:
        return {.change = Change::Delete};
    case OpKind::EraseFull:
        return {.change = Change::EraseFull};
    case OpKind::Backup:
    case OpKind::ProtectOn:
    case OpKind::ProtectOff:
    case OpKind::Tamper:
    case OpKind::Swap:
    case OpKind::BlankCard:
    case OpKind::SettingsCard:
    case OpKind::DeleteThenStop:
        break;
    case OpKind::Move:
        return EffectOf(VisitOf(op), state, secure);
    }
    return {};
}

// The machine trusts the root the walk's firmware is signed under.
std::string RootOption(const WalkAdapter& adapter)
{
    return adapter.secure ? " --root-certificate '" + InputsFor(adapter).folder.PathOf("keys") + "'"
                          : "";
}

// One walk's machine: the adapter holding the board's firmware, its folder,
// and the runs of the steps with their faults put in and taken out again.
class CWalkMachine
{
public:
    explicit CWalkMachine(const WalkAdapter& adapter)
        : m_adapter(adapter), m_inputs(InputsFor(adapter))
    {
        for (const char* name : {"board.rom", "new.rom", "new.efirom"})
        {
            m_folder.WriteFile(name, m_inputs.folder.ReadFile(name));
        }
        m_folder.MakeMachineWith(std::string("--part ") + adapter.part + " --gpu board.rom:" +
                                 adapter.deviceId + RootOption(adapter));
        m_machine = nlohmann::json::parse(Text(m_folder.ReadFile("machine.json")));
    }

    const WalkInputs& Inputs() const { return m_inputs; }
    // The data of the board in the slot is the board's in this.
    const walk::Fingerprints& Prints() const
    {
        return m_inSlot == 0 ? m_inputs.prints : m_inputs.secondPrints;
    }
    size_t InSlot() const { return m_inSlot; }
    // The chip of the card out of the slot, and its status register.
    const std::vector<uint8_t>& ShelvedChip() const { return m_shelf.chip; }
    bool Secure() const { return m_adapter.secure; }
    bool UnsignedFactory() const { return m_adapter.unsignedFactory; }
    std::vector<uint8_t> Chip() const { return m_folder.Chip(0); }
    std::vector<uint8_t> ReadFile(const std::string& name) const { return m_folder.ReadFile(name); }
    bool Exists(const std::string& name) const
    {
        return std::filesystem::exists(m_folder.PathOf(name));
    }

    bool RecordStands() const { return !Record().empty(); }

    // The adapter's update record's bytes (empty when none stands). A record
    // that vouches its board was never touched, left in a slot the card has
    // left (a write the protection refused there), stands for no card.
    std::vector<uint8_t> Record() const
    {
        std::string slotsRecord = "update-" + m_address + ".rec";
        std::replace(slotsRecord.begin(), slotsRecord.end(), ':', '-');
        for (const auto& entry : std::filesystem::directory_iterator(m_folder.PathOf(".")))
        {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("update-") && name.ends_with(".rec") &&
                (name == slotsRecord || !VouchesNothingToFinish(m_folder.ReadFile(name))))
            {
                return m_folder.ReadFile(name);
            }
        }
        return {};
    }

    // Runs the step with its faults; after a stop the machine is powered
    // back on or, after a kill, keeps running with the display driver as the
    // run left it.
    ProgramResult Run(const Step& step)
    {
        if (step.op.kind == OpKind::Tamper)
        {
            Tamper();
            return {0, "", ""};
        }
        if (step.op.kind == OpKind::Swap)
        {
            SwapCards();
            return {0, "", ""};
        }
        if (step.op.kind == OpKind::Backup)
        {
            // romuvise -b saves into a folder that is there.
            std::filesystem::create_directory(m_folder.PathOf(step.op.folder));
        }
        m_stuck.reset();
        for (const Fault& fault : step.faults)
        {
            m_stuck = fault.kind == FaultKind::StuckBit ? StuckCellFor(step, fault) : m_stuck;
        }
        if (m_stuck)
        {
            // What a save gives before the write, for the save from the record
            // it may leave.
            Save(kSavedBeforeStuck);
        }
        PutFaultsIn(step);
        m_boundAtRunStart = DisplayBound();
        const ProgramResult run = m_folder.Run(CommandOf(step), InvocationOf(step.op, m_inputs).keys);
        std::filesystem::permissions(m_folder.PathOf("."), std::filesystem::perms(0700));
        const Fault* stop = StopOf(step);
        if (stop != nullptr && stop->kind != FaultKind::KillAt && run.exitCode == kStoppedExitCode)
        {
            const std::vector<uint8_t> display = m_folder.ReadFile("display.txt");
            PowerBackOn(m_folder);
            if (stop->killed)
            {
                m_folder.WriteFile("display.txt", display);
            }
        }
        m_folder.WriteFile("machine.json", Bytes(m_machine.dump(2)));
        return run;
    }

    // Whether the adapter's display driver is bound, as the machine's
    // display record leaves it: its last line about the adapter, or the
    // last boot.
    // Whether the display driver was bound as the last run began.
    bool BoundAtRunStart() const { return m_boundAtRunStart; }
    bool DisplayBound() const
    {
        const std::string record = Text(m_folder.ReadFile("display.txt"));
        bool bound = true;
        size_t at = 0;
        while (at < record.size())
        {
            const size_t end = std::min(record.find('\n', at), record.size());
            const std::string line = record.substr(at, end - at);
            if (line == "power on" || line == "bind " + m_address ||
                line == "end " + m_address + " bound")
            {
                bound = true;
            }
            else if (line == "unbind " + m_address || line == "end " + m_address + " unbound")
            {
                bound = false;
            }
            at = end + 1;
        }
        return bound;
    }

    // With the power off, the card goes to the machine's other slot (its
    // root port and bus another's, so that its record is named after
    // another address), or back to its own; the ECID goes with the GPU.
    void MoveCard(bool away)
    {
        const int bus = away ? 2 : 1;
        char port[16];
        char gpu[16];
        std::snprintf(port, sizeof port, "00:%02x.0", bus);
        std::snprintf(gpu, sizeof gpu, "%02x:00.0", bus);
        for (nlohmann::json& function : m_machine["pci"])
        {
            if (function.contains("bridge"))
            {
                function["address"] = port;
                function["bridge"] = {{"secondary", bus}, {"subordinate", bus}};
            }
            else if (function.contains("model"))
            {
                function["address"] = gpu;
            }
        }
        m_address = std::string("0000:") + gpu;
        PowerOnWithTheMachine();
    }

    // With the power off, another card (its chip, and on the secure kinds its
    // GPU's ECID) takes the slot; the card in it waits beside the machine.
    void PutInForeignCard(const std::vector<uint8_t>& chip, nlohmann::json ecid)
    {
        const std::string status = "chip0.bin.status";
        m_visited = ShelvedCard{Chip(),
                                Exists(status) ? std::optional(ReadFile(status)) : std::nullopt,
                                ExchangeCardEcid(m_machine, 0, std::move(ecid))};
        m_folder.WriteFile("chip0.bin", chip);
        std::filesystem::remove(m_folder.PathOf(status));
        PowerOnWithTheMachine();
    }

    void PutBackOriginalCard()
    {
        m_folder.WriteFile("chip0.bin", m_visited.chip);
        if (m_visited.status)
        {
            m_folder.WriteFile("chip0.bin.status", *m_visited.status);
        }
        else
        {
            std::filesystem::remove(m_folder.PathOf("chip0.bin.status"));
        }
        ExchangeCardEcid(m_machine, 0, m_visited.ecid);
        PowerOnWithTheMachine();
    }

    // The number of update records in the folder.
    // Every slot's record, in the folder's order.
    std::vector<std::vector<uint8_t>> Records() const
    {
        std::vector<std::vector<uint8_t>> records;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder.PathOf(".")))
        {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("update-") && name.ends_with(".rec"))
            {
                records.push_back(m_folder.ReadFile(name));
            }
        }
        return records;
    }
    size_t RecordCount() const
    {
        size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder.PathOf(".")))
        {
            const std::string name = entry.path().filename().string();
            count += name.starts_with("update-") && name.ends_with(".rec") ? 1 : 0;
        }
        return count;
    }

    size_t PartSize() const { return static_cast<size_t>(m_adapter.partKiB) * 1024; }
    const char* Part() const { return m_adapter.part; }

    // The bit the last run's part held stuck, if its step's fault met a
    // write that crosses it.
    const std::optional<StuckCell>& Stuck() const { return m_stuck; }

    // The adapter's update record moved out of the state folder.
    void MoveRecordOut()
    {
        for (const auto& entry : std::filesystem::directory_iterator(m_folder.PathOf(".")))
        {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("update-") && name.ends_with(".rec"))
            {
                std::filesystem::rename(entry.path(), m_folder.PathOf("moved-out-" + name));
                return;
            }
        }
    }

    // romvise --save of the adapter, without faults.
    ProgramResult Save(const std::string& name) { return m_folder.Romvise("--save " + name); }

private:
    static std::string Text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

    void PowerOnWithTheMachine()
    {
        PowerBackOn(m_folder);
        m_folder.WriteFile("machine.json", Bytes(m_machine.dump(2)));
    }

    void Tamper() const
    {
        std::vector<uint8_t> chip = Chip();
        const auto& guid = m_inputs.prints.pieces[walk::kGuid];
        const auto at = std::search(chip.begin(), chip.end(), guid[0].begin(), guid[0].end());
        if (at != chip.end())
        {
            std::copy(guid[1].begin(), guid[1].end(), at);
        }
        m_folder.WriteFile("chip0.bin", chip);
    }

    // A card out of the slot keeps its chip and the chip's status register
    // (its protection); the second board starts with its own firmware, padded
    // with 0xFF to the part's size, and no protection set.
    struct ShelvedCard
    {
        std::vector<uint8_t> chip;
        std::optional<std::vector<uint8_t>> status;
        // The GPU's ECID hash (ExchangeCardEcid): a card is its GPU too.
        nlohmann::json ecid = AnotherCardsEcid();
    };

    void SwapCards()
    {
        if (m_shelf.chip.empty())
        {
            m_shelf.chip = m_inputs.folder.ReadFile("second.rom");
            m_shelf.chip.resize(static_cast<size_t>(m_adapter.partKiB) * 1024, 0xFF);
        }
        const std::string status = "chip0.bin.status";
        ShelvedCard out{Chip(), Exists(status) ? std::optional(ReadFile(status)) : std::nullopt,
                        ExchangeCardEcid(m_machine, 0, m_shelf.ecid)};
        m_folder.WriteFile("chip0.bin", m_shelf.chip);
        if (m_shelf.status)
        {
            m_folder.WriteFile(status, *m_shelf.status);
        }
        else
        {
            std::filesystem::remove(m_folder.PathOf(status));
        }
        m_shelf = std::move(out);
        m_inSlot ^= 1;
        PowerBackOn(m_folder);
        m_folder.WriteFile("machine.json", Bytes(m_machine.dump(2)));
    }

    void PutFaultsIn(const Step& step)
    {
        nlohmann::json machine = m_machine;
        nlohmann::json& eeprom = machine["pci"][1]["model"]["eeprom"];
        for (const Fault& fault : step.faults)
        {
            switch (fault.kind)
            {
            case FaultKind::StopAfterPrograms:
                eeprom["faults"]["stop_after_programs"] = fault.value;
                break;
            case FaultKind::StopAfterErases:
                eeprom["faults"]["stop_after_erases"] = fault.value;
                break;
            case FaultKind::KillAt:
                machine["kill"] = {{"at", kKillPoints[fault.point]},
                                   {"signal", kKillSignals[fault.signal]},
                                   {"count", fault.value}};
                break;
            case FaultKind::LowBattery:
                machine["power"] = {{"ac", false}, {"battery_percent", 20}, {"charging", false}};
                break;
            case FaultKind::StateOpenToOthers:
                std::filesystem::permissions(m_folder.PathOf("."), std::filesystem::perms(0777));
                break;
            case FaultKind::StuckBit:
                if (m_stuck)
                {
                    eeprom["faults"]["stuck_bits"] = nlohmann::json::array(
                        {{{"offset", m_stuck->offset}, {"mask", m_stuck->mask},
                          {"value", m_stuck->value}}});
                }
                break;
            default:
                break;
            }
        }
        m_folder.WriteFile("machine.json", Bytes(machine.dump(2)));
    }

    // The stuck bit of the fault for the step's run: only on a write of the
    // firmware the chip does not hold, with no record standing, so that the
    // write must cross it; nothing otherwise.
    std::optional<StuckCell> StuckCellFor(const Step& step, const Fault& fault) const
    {
        const Whose written = WrittenFirmware(step.op);
        const std::vector<uint8_t> chip = Chip();
        const Whose held = walk::Observe(chip, Prints()).firmware;
        if (written == Whose::None || held == Whose::None || held == written || RecordStands())
        {
            return std::nullopt;
        }
        const std::optional<size_t> at = VersionOffset(chip, held);
        if (!at)
        {
            return std::nullopt;
        }
        return StuckCellOf(fault, *at, VersionOf(held), VersionOf(written));
    }

    // The run's command line: the limits set by the shell that then becomes
    // the program, its outputs closed there when the step says so.
    std::string CommandOf(const Step& step) const
    {
        const Invocation call = InvocationOf(step.op, m_inputs);
        std::string limits;
        std::string closing;
        for (const Fault& fault : step.faults)
        {
            if (fault.kind == FaultKind::FileSizeLimit)
            {
                limits += "trap \"\" XFSZ; ulimit -f " + std::to_string(fault.value) + "; ";
            }
            else if (fault.kind == FaultKind::DescriptorLimit)
            {
                limits += "ulimit -n " + std::to_string(fault.value) + "; ";
            }
            else if (fault.kind == FaultKind::OutputsClosed)
            {
                closing = " >&- 2>&-";
            }
        }
        return "timeout -k 5 " + std::to_string(kWalkTimeoutSeconds) + " sh -c '" + limits +
               "exec " + call.program + (call.arguments.empty() ? "" : " " + call.arguments) +
               closing + "'";
    }

    const WalkAdapter& m_adapter;
    const WalkInputs& m_inputs;
    CProgramFolder m_folder;
    nlohmann::json m_machine;
    size_t m_inSlot = 0;
    ShelvedCard m_shelf;
    // The card in the slot while a foreign card visits it.
    ShelvedCard m_visited;
    // The PCI address the card sits at.
    std::string m_address = "0000:01:00.0";
    std::optional<StuckCell> m_stuck;
    bool m_boundAtRunStart = true;
};

std::string Candidates(const std::vector<Content>& candidates)
{
    std::string text;
    for (const Content& content : candidates)
    {
        text += "\n    " + walk::Describe(content);
    }
    return text;
}

void AddCandidate(std::vector<Content>& candidates, const Content& content)
{
    if (std::find(candidates.begin(), candidates.end(), content) == candidates.end())
    {
        candidates.push_back(content);
    }
}

// A backup's file holds the adapter's firmware (its trailer behind it): the
// settled bytes where no record stands, else one of the contents the chip may
// settle to. Returns what it holds, or the reason it holds the wrong thing.
std::optional<std::string> JudgeBackupFile(const CWalkMachine& machine, const Step& step,
                                           WalkState& state)
{
    const std::string file = step.op.folder + "/image000.bkr";
    if (!machine.Exists(file))
    {
        return std::nullopt;
    }
    std::vector<uint8_t> saved = machine.ReadFile(file);
    if (saved.size() < kWalkBackupTrailer)
    {
        return "a backup file shorter than its trailer";
    }
    saved.resize(saved.size() - kWalkBackupTrailer);
    const Content held = walk::Observe(saved, machine.Prints());
    const bool matches =
        state.recordStands
            ? std::find(state.candidates.begin(), state.candidates.end(), held) !=
                  state.candidates.end()
            : SameBytes(std::vector<uint8_t>(state.settled.begin(),
                                             state.settled.begin() +
                                                 std::min(saved.size(), state.settled.size())),
                        saved);
    if (!matches)
    {
        return "a backup file that does not hold the adapter's firmware: " + walk::Describe(held) +
               ", the adapter may hold:" + Candidates(state.candidates);
    }
    state.backups[step.op.folder] = held;
    return std::nullopt;
}

// Whether the step's stop or kill ended the run: exit 86 for a stop, death
// by a signal for a kill (the shell reports it as 128 and the signal).
bool Stopped(const Step& step, const ProgramResult& run)
{
    const Fault* stop = StopOf(step);
    if (stop == nullptr)
    {
        return false;
    }
    return stop->kind == FaultKind::KillAt ? run.exitCode < 0 || run.exitCode > kSignalledExit
                                           : run.exitCode == kStoppedExitCode;
}

// Judges one run by the promise and moves the model on. Returns the broken
// promise, or nothing.
std::optional<std::string> JudgeStep(const CWalkMachine& machine, const Step& step,
                                     const ProgramResult& run, const std::vector<uint8_t>& before,
                                     const std::vector<uint8_t>& recordBefore, WalkState& state)
{
    const bool stopped = Stopped(step, run);
    // Under a descriptor limit the loader may find no descriptor for a
    // library (the harness's own open ones count too): the program never
    // ran, and the chip is judged as after any failure.
    if (!stopped && (run.exitCode < 0 || run.exitCode >= 124) && !LoaderGaveUp(run))
    {
        return "the run did not end by itself (exit " + std::to_string(run.exitCode) + ")";
    }
    if (Contains(run.out + run.err, "does not match this adapter's EEPROM"))
    {
        return "the run found a record it cannot use";
    }
    // A state folder others can write is no place to take a killed run's
    // note of its display driver from: such a run leaves the driver as it
    // finds it, and the next run in a sound folder binds it again.
    const bool notesReadable = !HasFault(step, FaultKind::StateOpenToOthers);
    // So may a run under a descriptor limit that failed, having run out
    // before it could take the killed run's note (the simulated machine
    // holds two for its chip; a file it cannot open may not say why).
    const bool foundUnboundWithoutDescriptors = HasFault(step, FaultKind::DescriptorLimit) &&
                                                !machine.BoundAtRunStart() && run.exitCode != 0;
    if (!stopped && notesReadable && !foundUnboundWithoutDescriptors && !machine.DisplayBound())
    {
        return "the run ended with the display driver unbound";
    }
    // A run that settles the record and then cannot save its own leaves the
    // record as it was beside a chip written back; one that announced the
    // settling and wrote nothing did not keep its word.
    if (!stopped && Contains(run.out + run.err, kAnnouncedRecovery) &&
        !Contains(run.out + run.err, kRecoveryNotWritten) && !recordBefore.empty() &&
        machine.Record() == recordBefore && SameBytes(machine.Chip(), before))
    {
        return "the run announced it would write the adapter again from its record, and wrote "
               "nothing";
    }
    if (step.op.kind == OpKind::Tamper)
    {
        return std::nullopt;
    }
    const std::vector<uint8_t> chip = machine.Chip();
    const Content now = walk::Observe(chip, machine.Prints());
    const bool recordAfter = machine.RecordStands();
    const bool succeeded = run.exitCode == 0;
    if (step.op.kind == OpKind::Backup)
    {
        if (!SameBytes(chip, before))
        {
            return "a backup changed the chip";
        }
        if (recordAfter != state.recordStands)
        {
            return "a backup made or removed a record";
        }
        if (const auto broken = JudgeBackupFile(machine, step, state))
        {
            return broken;
        }
        return std::nullopt;
    }
    const Effect effect = EffectOf(step.op, state, machine.Secure());
    std::vector<Content> targets;
    for (const Content& from : state.candidates)
    {
        for (const Content& target : walk::After(from, effect))
        {
            AddCandidate(targets, target);
        }
    }
    const auto among = [&](const std::vector<Content>& contents)
    { return std::find(contents.begin(), contents.end(), now) != contents.end(); };
    // On a secure adapter a run that only changes the protection cannot
    // undo a record whose firmware before the microcontroller will not
    // write: it does its own work, says the record stays, and leaves it.
    const bool protectionOnly =
        step.op.kind == OpKind::ProtectOn || step.op.kind == OpKind::ProtectOff;
    if (succeeded && recordAfter && protectionOnly && machine.Secure() && state.recordStands &&
        machine.Record() == recordBefore && SameBytes(chip, before) &&
        Contains(run.out, "its record stays for the next update of this adapter"))
    {
        return std::nullopt;
    }
    if (succeeded)
    {
        if (recordAfter)
        {
            return "a success left its record";
        }
        // The microcontroller writes only signed firmware: a factory image
        // that is not cannot be written (an update carries its data into the
        // package's firmware instead).
        const bool writesFactoryImage =
            (effect.change == Change::Firmware && effect.whose == Whose::Board) ||
            (effect.change == Change::Restore && effect.restored.firmware == Whose::Board);
        if (machine.UnsignedFactory() && writesFactoryImage && !SameBytes(chip, before))
        {
            return "a success wrote the unsigned factory firmware past the microcontroller's check";
        }
        if (!among(targets))
        {
            return "a success left " + walk::Describe(now) + ", not one of:" + Candidates(targets);
        }
        state = {chip, {now}, false, state.backups};
        return std::nullopt;
    }
    if (recordAfter)
    {
        // The record stands for a content the chip may settle to: the one
        // it held, or what this write (or an earlier unfinished one) makes.
        for (const Content& target : targets)
        {
            AddCandidate(state.candidates, target);
        }
        state.recordStands = true;
        return std::nullopt;
    }
    // A run killed after it removed its record had finished its write.
    const bool finishedThenKilled = stopped && among(targets);
    if (state.recordStands)
    {
        if (!among(state.candidates) && !finishedThenKilled)
        {
            return "a run removed the record and left " + walk::Describe(now) +
                   ", not one of:" + Candidates(state.candidates);
        }
        state = {chip, {now}, false, state.backups};
        return std::nullopt;
    }
    if (!SameBytes(chip, state.settled))
    {
        if (!finishedThenKilled)
        {
            return "a failure (exit " + std::to_string(run.exitCode) +
                   ") changed the chip and left no record";
        }
        state = {chip, {now}, false, state.backups};
    }
    return std::nullopt;
}

// What a write that does not read back says of the two ways it ends.
const char* const kOldFirmwareKept =
    "NOTE: The EEPROM did not take the new firmware: the firmware it held before is written back "
    "and reads back equal, so the display adapter keeps its old firmware, and the update record "
    "is removed.";
// The save it names is of the adapter's slot, with the options of the run
// that wrote.
const std::regex kRecordKeptForSave(
    R"(the update record stays, and romuvise -b saves the board's firmware from it \(romvise )"
    R"(--pcisegbus=0:1:0\.0(?: --[a-z]+)* --save FILE saves it without the board's 0x85 )"
    R"(block\)\.)");

// Judges a write over a stuck bit (the part mended once it ended), before
// the model judges it as any failure: it does not succeed; either the chip
// holds its old firmware and no record stands, or the record stands, says
// so, and a save gives from it what a save gave before the write.
std::optional<std::string> JudgeStuckWrite(CWalkMachine& machine, const ProgramResult& run)
{
    const std::string said = run.out + run.err;
    // A merging package first writes the Varnex backup region, which may
    // succeed before its firmware write meets the bit: only a success no
    // error follows is the run's.
    const size_t success = said.rfind("Update successful.");
    if (run.exitCode == 0 ||
        (success != std::string::npos && said.find("ERROR", success) == std::string::npos))
    {
        return "a write over a stuck bit ended as a success (exit " +
               std::to_string(run.exitCode) + ")";
    }
    if (Contains(said, kRefusedByTheProtection))
    {
        // The run never met the bit: the model judges its refusal, and the
        // record it leaves, as any other.
        return std::nullopt;
    }
    if (!machine.RecordStands())
    {
        // A run may stop before it writes; one that met the bit says it
        // wrote the old firmware back.
        if (Contains(said, "ERROR: Mismatch") && !Contains(said, kOldFirmwareKept))
        {
            return "a write over a stuck bit removed its record without saying the adapter "
                   "keeps its old firmware";
        }
        return std::nullopt;
    }
    if (!std::regex_search(said, kRecordKeptForSave))
    {
        return "a write over a stuck bit kept its record without saying a save gives the board's "
               "firmware from it";
    }
    const ProgramResult saved = machine.Save("stuck-saved.rom");
    const std::vector<uint8_t> file =
        machine.Exists("stuck-saved.rom") ? machine.ReadFile("stuck-saved.rom")
                                          : std::vector<uint8_t>{};
    // A merging package's Varnex backup region, written whole before the
    // firmware write, is part of what the record's write began from.
    const bool backupRegionWritten = Contains(said, "Varnex image backed up successfully.");
    if (saved.exitCode != 0 ||
        (!backupRegionWritten && file != machine.ReadFile(kSavedBeforeStuck)))
    {
        return "a save from the record a write over a stuck bit kept does not give what a save "
               "gave before the write (exit " +
               std::to_string(saved.exitCode) + ")\n" + saved.out + saved.err;
    }
    return std::nullopt;
}

// Judges a run on a card whose slot's record is another board's (the card
// swapped in after that board's update stopped): the chip shows this
// board's identity, so every run leaves the chip and the record as they
// were; a writing run without faults fails and says the record belongs to
// another board, unless a check of its own refuses the run first (its exit
// code may be that check's). A backup saves this card's chip as it is or
// nothing.
std::optional<std::string> JudgeUnderAnotherBoardsRecord(const CWalkMachine& machine,
                                                         const Step& step, const ProgramResult& run,
                                                         const std::vector<uint8_t>& before,
                                                         const std::vector<uint8_t>& recordBefore,
                                                         WalkState& state)
{
    const std::string said = run.out + run.err;
    if (!Stopped(step, run) && (run.exitCode < 0 || run.exitCode >= 124) && !LoaderGaveUp(run))
    {
        return "the run did not end by itself (exit " + std::to_string(run.exitCode) + ")";
    }
    if (!SameBytes(machine.Chip(), before))
    {
        return "a run wrote a card whose slot holds another board's record";
    }
    if (machine.Record() != recordBefore)
    {
        return "a run on another card changed or removed the record of the board it belongs to";
    }
    if (Contains(said, "it will be updated again"))
    {
        return "a run announced it would settle another board's record on this card";
    }
    if (step.op.kind == OpKind::Backup)
    {
        if (run.exitCode == 0 || machine.Exists(step.op.folder + "/image000.bkr"))
        {
            std::vector<uint8_t> saved = machine.ReadFile(step.op.folder + "/image000.bkr");
            if (saved.size() < kWalkBackupTrailer ||
                !SameBytes(std::vector<uint8_t>(before.begin(),
                                                before.begin() +
                                                    std::min(saved.size() - kWalkBackupTrailer,
                                                             before.size())),
                           std::vector<uint8_t>(saved.begin(), saved.end() - kWalkBackupTrailer)))
            {
                return "a backup under another board's record does not hold this card's firmware";
            }
            saved.resize(saved.size() - kWalkBackupTrailer);
            state.backups[step.op.folder] = walk::Observe(saved, machine.Prints());
        }
        return std::nullopt;
    }
    // A run that asks says, before its question, that the record is kept for
    // its board; one that asks nothing refuses the record where its write
    // would begin, so a check of its own that refuses before it (an
    // uncertified firmware, signed settings that differ) may be all it says.
    const bool keptForItsBoard = Contains(
        said, "NOTE: This slot's update record is not this card's: it belongs to another board (");
    const bool toldOfTheRecord = keptForItsBoard ||
                                 (Contains(said, "cannot be used: it belongs to another board (") &&
                                  Contains(said, "the record is kept."));
    // A command that writes no firmware (the protection lifted) succeeds with
    // the record kept for its board, the chip and the record as they were.
    if (run.exitCode == 0 && !keptForItsBoard)
    {
        return "a run succeeded on a card whose slot holds another board's record";
    }
    if (step.faults.empty() && !toldOfTheRecord && !Contains(said, "ERROR: "))
    {
        return "a run on a card whose slot holds another board's record was not refused as "
               "another board's (exit " +
               std::to_string(run.exitCode) + ")";
    }
    return std::nullopt;
}

// What a run on the card of a visit must say while a record waits: the
// record is refused for it, by one of these reasons.
std::vector<std::string> RefusalsOf(const Op& op, bool secure)
{
    const std::string ecidDiffers = "it belongs to another board (its GPU's ECID differs)";
    switch (op.kind)
    {
    case OpKind::Move:
        // A card that holds a firmware its record stands for whole (a run
        // killed right after saving its record, a write the protection
        // refused) may as well be a board given the same data.
        return {"this display adapter's EEPROM holds that slot's unfinished update (its card was "
                "moved from there): put the card back in that slot and run the update there",
                "this display adapter's EEPROM holds a firmware of that record whole, with its "
                "board's data, and nothing tells whether it is that slot's card, moved here, or "
                "another board given the same data"};
    case OpKind::BlankCard:
        return {secure ? ecidDiffers : "it does not match this adapter's EEPROM"};
    case OpKind::SettingsCard:
    {
        std::vector<std::string> reasons = {
            "it belongs to another board (the EEPROM's board settings differ)"};
        if (secure)
        {
            reasons.push_back(ecidDiffers);
        }
        return reasons;
    }
    default:
        break;
    }
    return {};
}

// Judges a run on a card in the slot of a record that vouches nothing is left
// to finish (its board never touched, or holding the update read back whole):
// it ends by itself with the display driver bound, and the record is gone or
// waits as it was (a run that wrote nothing, refused or
// skipped, for another reason); a record the run left of its own (a write
// the protection refused) vouches the same.
std::optional<std::string>
JudgeUntouchedRecordsVisit(const CWalkMachine& machine, const ProgramResult& run,
                           const std::vector<std::vector<uint8_t>>& recordsBefore)
{
    if ((run.exitCode < 0 || run.exitCode >= 124) && !LoaderGaveUp(run))
    {
        return "the run did not end by itself (exit " + std::to_string(run.exitCode) + ")";
    }
    for (const std::vector<uint8_t>& record : machine.Records())
    {
        if (std::find(recordsBefore.begin(), recordsBefore.end(), record) == recordsBefore.end() &&
            !VouchesUntouched(record))
        {
            return "a run over a record that vouches its board was never touched changed it";
        }
    }
    if (!machine.DisplayBound())
    {
        return "the run ended with the display driver unbound";
    }
    return std::nullopt;
}

// Judges a run on a card that is not the waiting record's board where it
// runs: the record's card moved to another slot, or another card (blank, or
// differing only in its settings) in the record's slot. The run is refused
// with exit code 2 for one of the visit's reasons, or (a run that asks, at a
// foreign card) says so before the question the person skips; it writes
// nothing, and leaves the record as it was and makes none.
std::optional<std::string> JudgeRefusedVisit(const CWalkMachine& machine, const Step& step,
                                             const ProgramResult& run,
                                             const std::vector<uint8_t>& before,
                                             const std::vector<uint8_t>& recordBefore)
{
    const std::string said = run.out + run.err;
    const std::vector<std::string> reasons = RefusalsOf(step.op, machine.Secure());
    if ((run.exitCode < 0 || run.exitCode >= 124) && !LoaderGaveUp(run))
    {
        return "the run did not end by itself (exit " + std::to_string(run.exitCode) + ")";
    }
    if (!SameBytes(machine.Chip(), before))
    {
        return "a run wrote a card that is not the waiting record's board where it runs";
    }
    if (machine.Record() != recordBefore || machine.RecordCount() != 1)
    {
        return "a run on a card that is not the waiting record's board where it runs changed the "
               "records";
    }
    if (Contains(said, "it will be updated again"))
    {
        return "a run announced it would settle the record on a card that is not its board where "
               "it runs";
    }
    // Refused by a run that asks nothing, or said by one that asks, before
    // the question its skip answers.
    const bool refused =
        std::any_of(reasons.begin(), reasons.end(), [&](const std::string& reason)
                    {
                        return Contains(said, "cannot be used: " + reason + ".") ||
                               Contains(said, "cannot be used: " + reason + ";");
                    }) &&
        Contains(said, "the record is kept.");
    const bool keptForItsBoard =
        std::any_of(reasons.begin(), reasons.end(), [&](const std::string& reason)
                    {
                        return Contains(said, "NOTE: This slot's update record is not this card's: " +
                                                  reason + ".");
                    });
    if (keptForItsBoard && run.exitCode != 2 && run.exitCode != 5)
    {
        return machine.DisplayBound() ? std::nullopt
                                      : std::optional<std::string>(
                                            "the run ended with the display driver unbound");
    }
    if (run.exitCode != 2 || !refused)
    {
        return "a run on a card that is not the waiting record's board where it runs was not "
               "refused with \"" +
               reasons.front() + "\" (exit " + std::to_string(run.exitCode) + ")";
    }
    if (!machine.DisplayBound())
    {
        return "the run ended with the display driver unbound";
    }
    return std::nullopt;
}

// The steps that end every walk: the adapter must not be blocked. Without
// faults, the protection comes off, a flash and an update of the other
// program succeed.
// On an adapter whose firmware's signature fixes its board settings, both
// take the package's settings, as an update there must.
std::vector<Step> ClosingSteps(const WalkAdapter& adapter)
{
    const size_t flash = kFlashPackage | (adapter.secure ? kFlashNoPreserve : 0);
    const size_t package = adapter.secure ? kSettingsPackage : 0;
    return {{{OpKind::ProtectOff}, {}}, {{OpKind::Flash, flash}, {}}, {{OpKind::Update, package}, {}}};
}

struct WalkFailure
{
    size_t step;
    std::string broken;
    std::string output;
};

// The backups as the board in the slot sees them: another board's hold its
// firmware (the model's, alike) but none of this board's data.
std::map<std::string, Content> BackupsSeenBy(
    const std::map<std::string, std::pair<Content, size_t>>& saved, size_t board)
{
    std::map<std::string, Content> seen;
    for (const auto& [folder, held] : saved)
    {
        Content content = held.first;
        if (held.second != board)
        {
            for (Whose& piece : content.pieces)
            {
                piece = piece == Whose::Board ? Whose::None : piece;
            }
        }
        seen[folder] = content;
    }
    return seen;
}

// The chip of a card that differs from the board's chip only in its board
// settings, one bit of them cleared or set, the first block's checksum made
// to hold again; nothing when the chip shows no settings of the walk's in
// its first block.
std::optional<std::vector<uint8_t>> SettingsCardOf(std::vector<uint8_t> chip,
                                                   const walk::Fingerprints& prints, bool cleared,
                                                   size_t partSize)
{
    chip.resize(std::max(chip.size(), partSize), 0xFF);
    const size_t firstBlock = size_t{chip[2]} * 512;
    for (const std::vector<uint8_t>& value : prints.pieces[walk::kBoardSettings])
    {
        const auto at = std::search(chip.begin(), chip.end(), value.begin(), value.end());
        if (at == chip.end() || static_cast<size_t>(at - chip.begin()) + value.size() >= firstBlock)
        {
            continue;
        }
        for (auto byte = at; byte != at + static_cast<std::ptrdiff_t>(value.size()); ++byte)
        {
            const auto bits = static_cast<uint8_t>(cleared ? *byte : ~*byte);
            if (bits != 0)
            {
                *byte = static_cast<uint8_t>(*byte ^ (bits & -bits));
                uint8_t sum = 0;
                for (size_t i = 0; i + 1 < firstBlock; ++i)
                {
                    sum = static_cast<uint8_t>(sum + chip[i]);
                }
                chip[firstBlock - 1] = static_cast<uint8_t>(-sum);
                return chip;
            }
        }
    }
    return std::nullopt;
}

// The ECID hashes of a blank card's GPU and of a card differing only in its
// settings: each its own, no other card's.
nlohmann::json ForeignCardsEcid(OpKind kind)
{
    return std::vector<int>(32, kind == OpKind::BlankCard ? 0x5D : 0x5E);
}

// Puts the visit's card where its run goes: the card moved to the other
// slot, or another card in the slot. Returns why the visit is not made (it
// tells nothing), or nothing once the card is there.
bool ErasedWhole(const std::vector<uint8_t>& chip)
{
    return std::all_of(chip.begin(), chip.end(), [](uint8_t byte) { return byte == 0xFF; });
}

// Every byte the chip holds lies in one unit of the largest erase the part
// (its datasheet, as the simulator keeps it) does short of the whole part:
// a write stopped right after erasing that unit leaves the chip erased
// whole. A part the simulator does not list as SPI flash counts as one unit.
bool InOneEraseUnit(const std::vector<uint8_t>& chip, const char* part)
{
    const auto held = [](uint8_t byte) { return byte != 0xFF; };
    const auto first = std::find_if(chip.begin(), chip.end(), held);
    if (first == chip.end())
    {
        return true;
    }
    const auto last = std::find_if(chip.rbegin(), chip.rend(), held);
    unsigned maker = 0;
    unsigned device = 0;
    const SimFlashPart* flash = std::sscanf(part, "%x/%x", &maker, &device) == 2
                                    ? FindSimFlashPart(static_cast<uint8_t>(maker),
                                                       static_cast<uint16_t>(device))
                                    : nullptr;
    if (flash == nullptr)
    {
        return true;
    }
    size_t unit = 0;
    for (const SimFlashErase& erase : flash->erases)
    {
        unit = std::max<size_t>(unit, erase.bytes);
    }
    if (unit == 0)
    {
        return true;
    }
    const auto at = [&](auto position) { return static_cast<size_t>(position); };
    return at(first - chip.begin()) / unit == (chip.size() - 1 - at(last - chip.rbegin())) / unit;
}

std::optional<std::string> EnterVisit(CWalkMachine& machine, const Op& op, const WalkState& state,
                                      bool othersRecord)
{
    switch (op.kind)
    {
    case OpKind::Move:
        // A card moved with no record of its own waiting is any card in any
        // slot (and one whose write failed there would leave its record with
        // that slot).
        if (!state.recordStands)
        {
            return "no record of this board waits";
        }
        // A chip erased whole is any slot's (the user's own erase) where no
        // GPU's ECID names the card.
        if (!machine.Secure() && ErasedWhole(machine.Chip()))
        {
            return "the card's chip is erased whole";
        }
        machine.MoveCard(true);
        return std::nullopt;
    case OpKind::BlankCard:
    {
        if (!machine.RecordStands())
        {
            return "no record waits";
        }
        // Where the record's board may be erased whole (an erase it stands
        // for, an update of an erased chip), only a GPU's ECID tells a blank
        // card from it.
        // So it is where the board holds no firmware (after an erase or a
        // --delete, only stale bytes a stop may erase tell it from a blank
        // card), and where a stop right after an erase may have left the
        // board's chip erased whole: its firmware lies in one erase unit.
        const bool mayBeErased =
            ErasedWhole(machine.Chip()) || InOneEraseUnit(state.settled, machine.Part()) ||
            std::any_of(state.candidates.begin(), state.candidates.end(),
                        [](const Content& content) { return content.firmware == Whose::None; });
        if (!machine.Secure() && (othersRecord || mayBeErased))
        {
            return "the record's board may be erased whole";
        }
        machine.PutInForeignCard(std::vector<uint8_t>(machine.PartSize(), 0xFF),
                                 ForeignCardsEcid(op.kind));
        return std::nullopt;
    }
    case OpKind::SettingsCard:
    {
        if (!state.recordStands)
        {
            return "no record of this board waits";
        }
        const std::optional<std::vector<uint8_t>> card =
            SettingsCardOf(state.settled, machine.Prints(), op.settingsCleared, machine.PartSize());
        if (!card)
        {
            return "the board's chip shows no settings";
        }
        machine.PutInForeignCard(*card, ForeignCardsEcid(op.kind));
        return std::nullopt;
    }
    default:
        break;
    }
    return std::nullopt;
}

void LeaveVisit(CWalkMachine& machine, const Op& op)
{
    if (op.kind == OpKind::Move)
    {
        machine.MoveCard(false);
    }
    else
    {
        machine.PutBackOriginalCard();
    }
}

// Runs the steps on a fresh machine; the first broken promise, if any.
// Where the walk swaps cards, each board has its own state, and a record
// stands for at most one of them; a swap back comes first in the closing
// steps when the record in the folder is the other board's.
// `stuckWrites` counts the writes that met a stuck bit.
std::optional<WalkFailure> RunWalk(const WalkAdapter& adapter, const std::vector<Step>& steps,
                                   size_t* stuckWrites = nullptr)
{
    size_t stuckCount = 0;
    stuckWrites = stuckWrites != nullptr ? stuckWrites : &stuckCount;
    CWalkMachine machine(adapter);
    std::array<WalkState, 2> boards{
        WalkState{machine.Chip(), {walk::Observe(machine.Chip(), machine.Prints())}},
        WalkState{machine.Inputs().folder.ReadFile("second.rom"),
                  {walk::Observe(machine.Inputs().folder.ReadFile("second.rom"),
                                 machine.Inputs().secondPrints)}}};
    std::map<std::string, std::pair<Content, size_t>> saved;
    const auto othersRecord = [&] { return boards[machine.InSlot() ^ 1].recordStands; };
    std::vector<Step> all = steps;
    const std::vector<Step> closing = ClosingSteps(adapter);
    all.insert(all.end(), closing.begin(), closing.end());
    for (size_t i = 0; i < all.size(); ++i)
    {
        if (i == steps.size() && othersRecord())
        {
            all.insert(all.begin() + static_cast<std::ptrdiff_t>(i), Step{{OpKind::Swap}, {}});
        }
        const Step& step = all[i];
        const size_t board = machine.InSlot();
        WalkState& state = boards[board];
        state.backups = BackupsSeenBy(saved, board);
        const bool visit = IsVisit(step.op.kind);
        const bool underOthers = othersRecord();
        const std::optional<std::string> skipped =
            visit ? EnterVisit(machine, step.op, state, underOthers) : std::nullopt;
        // A visit runs its own operation; the card's record, if one waits,
        // is not this card's where the visit runs.
        const Step taken = visit ? Step{VisitOf(step.op), step.faults} : step;
        const bool refusedVisit = visit && !skipped;
        const std::vector<uint8_t> before = machine.Chip();
        const std::vector<uint8_t> recordBefore = machine.Record();
        const std::vector<std::vector<uint8_t>> recordsBefore = machine.Records();
        const bool nothingToFinish =
            refusedVisit &&
            std::any_of(recordsBefore.begin(), recordsBefore.end(), VouchesNothingToFinish);
        const ProgramResult run = skipped ? ProgramResult{0, "", ""} : machine.Run(taken);
        std::optional<std::string> broken;
        if (nothingToFinish)
        {
            broken = JudgeUntouchedRecordsVisit(machine, run, recordsBefore);
        }
        else if (refusedVisit)
        {
            broken = JudgeRefusedVisit(machine, step, run, before, recordBefore);
        }
        else if (step.op.kind != OpKind::Swap && !skipped)
        {
            if (machine.Stuck())
            {
                broken = JudgeStuckWrite(machine, run);
                *stuckWrites += 1;
            }
            if (!broken)
            {
                broken = underOthers ? JudgeUnderAnotherBoardsRecord(machine, taken, run, before,
                                                                     recordBefore, state)
                                     : JudgeStep(machine, taken, run, before, recordBefore, state);
            }
            if (!broken && machine.Stuck() && machine.RecordStands() &&
                !Contains(run.out + run.err, kRefusedByTheProtection))
            {
                // The chip holds what no stopped update leaves, so the runs
                // refuse the record; the person, the board's firmware saved
                // from it, moves it out of its folder as they say, and the
                // adapter is written as its EEPROM holds it now.
                machine.MoveRecordOut();
                state = {machine.Chip(), {walk::Observe(machine.Chip(), machine.Prints())}, false,
                         state.backups};
            }
        }
        const std::string seen =
            walk::Describe(walk::Observe(machine.Chip(), machine.Prints()));
        if (visit && !skipped)
        {
            LeaveVisit(machine, step.op);
        }
        if (nothingToFinish && !broken && !machine.RecordStands())
        {
            // The board's chip holds what the record vouched for (what the
            // record found, or the update whole), with no record.
            state = {machine.Chip(),
                     {walk::Observe(machine.Chip(), machine.Prints())},
                     false,
                     state.backups};
        }
        for (const auto& [folder, held] : state.backups)
        {
            saved.try_emplace(folder, held, board);
        }
        if (std::getenv("ROMVISE_WALK_TRACE") != nullptr)
        {
            std::printf("  %zu. %s%s -> exit %d%s %s%s%s\n", i + 1,
                        StepText(step, machine.Inputs()).c_str(),
                        skipped ? (" (skipped: " + *skipped + ")").c_str() : "", run.exitCode,
                        machine.RecordStands() ? ", record" : "", seen.c_str(),
                        machine.InSlot() == 1 ? " (second board)" : "",
                        underOthers && step.op.kind != OpKind::Swap
                            ? " (under the other board's record)"
                            : "");
        }
        if (!broken && i >= steps.size() && run.exitCode != 0)
        {
            broken = "a fault-free run on an adapter that must not be blocked failed (exit " +
                     std::to_string(run.exitCode) + ")";
        }
        if (broken)
        {
            return WalkFailure{i, *broken, run.out + run.err};
        }
    }
    return std::nullopt;
}

// A power loss or a kill after some programs or erases, or a kill at a
// named point.
Fault MakeStop(std::mt19937& random)
{
    const auto pick = [&](size_t bound)
    { return std::uniform_int_distribution<size_t>(0, bound - 1)(random); };
    const size_t way = pick(10);
    if (way < 5)
    {
        return {FaultKind::StopAfterPrograms, static_cast<int>(1 + pick(60)), pick(2) == 0};
    }
    if (way < 7)
    {
        return {FaultKind::StopAfterErases, static_cast<int>(1 + pick(4)), pick(2) == 0};
    }
    const size_t point = pick(std::size(kKillPoints));
    const int count = point == kKillAtChipProgram ? static_cast<int>(1 + pick(60))
                                                   : static_cast<int>(1 + pick(2));
    return {FaultKind::KillAt, count, true, point, pick(std::size(kKillSignals))};
}

// The walk's steps, chosen by the seed. A step after a stop is more often
// faulted itself, so that the run recovering from one fault meets another.
std::vector<Step> MakeSteps(std::mt19937& random, size_t count, const WalkAdapter& adapter)
{
    const auto pick = [&](size_t bound)
    { return std::uniform_int_distribution<size_t>(0, bound - 1)(random); };
    const auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
    // The stuck bits draw from a generator of their own, seeded from a copy
    // of the walk's, so that a seed's other steps stay what it drew before
    // they were added.
    std::mt19937 copy = random;
    std::seed_seq stuckSeed{copy(), copy()};
    std::mt19937 stuckRandom(stuckSeed);
    std::vector<Step> steps;
    std::vector<std::string> backupFolders;
    bool afterStop = false;
    for (size_t i = 0; i < count; ++i)
    {
        // Weights of each kind of operation, in OpKind's order (the walk
        // never tampers; it swaps cards only where there is a second board;
        // the visits of other cards tell something while a record waits,
        // most often right after a stop).
        const double visits = afterStop ? 1.5 : 0.3;
        const std::vector<double> weights = {3,
                                             4,
                                             1,
                                             backupFolders.empty() ? 0.0 : 2.0,
                                             1,
                                             2,
                                             1,
                                             1,
                                             1,
                                             1,
                                             0,
                                             adapter.secondBoard ? 2.0 : 0.0,
                                             visits,
                                             visits,
                                             visits,
                                             0.5};
        const auto kind = static_cast<OpKind>(
            std::discrete_distribution<int>(weights.begin(), weights.end())(random));
        Step step{{kind}, {}};
        switch (kind)
        {
        case OpKind::DeleteThenStop:
            // The deletion, then a flash cut by a power loss at one of its
            // first programs (the package's settings taken where its
            // signature fixes them).
            steps.push_back({{OpKind::Delete}, {}});
            step.op = {OpKind::Flash, kFlashPackage | (adapter.secure ? kFlashNoPreserve : 0)};
            step.faults = {{FaultKind::StopAfterPrograms, static_cast<int>(1 + pick(30))}};
            afterStop = true;
            steps.push_back(step);
            continue;
        case OpKind::Move:
        case OpKind::BlankCard:
        case OpKind::SettingsCard:
            step.op.visit = pick(2) == 0 ? OpKind::Update : OpKind::Flash;
            step.op.arg = step.op.visit == OpKind::Update
                              ? (adapter.secure ? kSettingsPackage : 0)
                              : kFlashPackage | (adapter.secure ? kFlashNoPreserve : 0);
            step.op.settingsCleared = pick(2) == 0;
            // A visit is no stop of the board's own: the next step keeps the
            // chance of meeting a record.
            steps.push_back(step);
            continue;
        case OpKind::Flash:
            step.op.arg = pick(4);
            break;
        case OpKind::Update:
            step.op.arg = pick(std::size(kWalkPackages));
            break;
        case OpKind::Backup:
            // The packages of the newer firmware share their trailer, so any
            // of them restores what another saved.
            step.op.arg = pick(std::size(kWalkPackages) - 1);
            step.op.folder = "backup" + std::to_string(i);
            backupFolders.push_back(step.op.folder);
            break;
        case OpKind::Restore:
            step.op.arg = pick(std::size(kWalkPackages) - 1);
            step.op.folder = backupFolders[pick(backupFolders.size())];
            break;
        case OpKind::ProductNumber:
            step.op.arg = pick(std::size(kProductNumbers));
            break;
        default:
            break;
        }
        // A swap is no run: no fault meets it.
        if (kind != OpKind::Swap && chance(afterStop ? 0.7 : 0.4))
        {
            if (chance(0.7))
            {
                step.faults.push_back(MakeStop(random));
            }
            if (chance(0.3))
            {
                const FaultKind other = static_cast<FaultKind>(
                    static_cast<int>(FaultKind::FileSizeLimit) + static_cast<int>(pick(5)));
                // A file size limit lies between the part's size and the
                // record's (the content before and the target): the
                // programs' own files meet it, the simulated chip never.
                const int partBlocks = adapter.partKiB * 2;
                const int value = other == FaultKind::FileSizeLimit
                                      ? partBlocks + 1 + static_cast<int>(pick(partBlocks))
                                  : other == FaultKind::DescriptorLimit ? 4 + static_cast<int>(pick(8))
                                                                        : 0;
                step.faults.push_back({other, value});
            }
        }
        // A write without faults may meet a stuck bit instead.
        if (step.faults.empty() && (kind == OpKind::Flash || kind == OpKind::Update) &&
            std::bernoulli_distribution(0.25)(stuckRandom))
        {
            step.faults.push_back(
                {FaultKind::StuckBit, std::bernoulli_distribution(0.5)(stuckRandom) ? 1 : 0});
        }
        afterStop = StopOf(step) != nullptr;
        steps.push_back(step);
    }
    return steps;
}

// The fewest steps, and faults in them, that still break a promise: drops
// steps after the failing one, then each step, then each fault, while the
// walk still fails, within a bound on replays.
std::vector<Step> Shrink(const WalkAdapter& adapter, std::vector<Step> steps,
                         const WalkFailure& failure)
{
    steps.resize(std::min(steps.size(), failure.step + 1));
    int replays = 60;
    // The same promise broken, told by the start of its text (the rest names
    // contents, which shrinking may change).
    const std::string kind = failure.broken.substr(0, 24);
    const auto stillFails = [&](const std::vector<Step>& candidate)
    {
        if (replays-- <= 0)
        {
            return false;
        }
        const std::optional<WalkFailure> again = RunWalk(adapter, candidate);
        return again && again->broken.starts_with(kind);
    };
    for (size_t i = steps.size(); i-- > 0 && replays > 0;)
    {
        std::vector<Step> without = steps;
        without.erase(without.begin() + static_cast<std::ptrdiff_t>(i));
        if (stillFails(without))
        {
            steps = without;
        }
    }
    for (size_t i = 0; i < steps.size() && replays > 0; ++i)
    {
        for (size_t f = steps[i].faults.size(); f-- > 0 && replays > 0;)
        {
            std::vector<Step> without = steps;
            without[i].faults.erase(without[i].faults.begin() + static_cast<std::ptrdiff_t>(f));
            if (stillFails(without))
            {
                steps = without;
            }
        }
    }
    return steps;
}

std::string Replay(const WalkAdapter& adapter, const std::vector<Step>& steps,
                   const WalkInputs& inputs)
{
    std::string text = std::string("  makemachine --part ") + adapter.part + " --gpu board.rom:" +
                       adapter.deviceId + (adapter.secure ? " --root-certificate keys" : "") +
                       " .   (then, with ROMVISE_MACHINE=machine.json:)\n";
    for (size_t i = 0; i < steps.size(); ++i)
    {
        text += "  " + std::to_string(i + 1) + ". " + StepText(steps[i], inputs) + "\n";
    }
    text += adapter.secondBoard ? "  then (the cards swapped back when the record is the other "
                                  "board's) without faults:"
                                : "  then without faults:";
    for (const Step& step : ClosingSteps(adapter))
    {
        text += " " + StepText(step, inputs) + ";";
    }
    text += "\n";
    return text;
}

struct WalkPlan
{
    uint32_t seed;
    size_t steps;
};

bool FullSweep()
{
    return std::getenv("ROMVISE_FULL_POWER_SWEEP") != nullptr;
}

bool Shrinking()
{
    const char* shrink = std::getenv("ROMVISE_WALK_SHRINK");
    return shrink == nullptr || std::string(shrink) != "0";
}

// Walks the steps; on a broken promise, the report of it: what broke, the
// steps shrunk to the fewest that still break it, and where they do.
std::optional<std::string> WalkAndReport(const WalkAdapter& adapter, const std::vector<Step>& steps,
                                         const std::string& replay)
{
    const std::optional<WalkFailure> failure = RunWalk(adapter, steps);
    if (!failure)
    {
        return std::nullopt;
    }
    const std::vector<Step> shrunk = Shrinking() ? Shrink(adapter, steps, *failure) : steps;
    const std::optional<WalkFailure> again = RunWalk(adapter, shrunk);
    const WalkFailure& shown = again ? *again : *failure;
    return failure->broken + "\nshrunk to " + std::to_string(shrunk.size()) + " steps (" + replay +
           "):\n" + Replay(adapter, shrunk, InputsFor(adapter)) + "it breaks at step " +
           std::to_string(shown.step + 1) + ": " + shown.broken + "\nits output:\n" +
           shown.output;
}

// Runs the walk of the seed; on a broken promise, fails with the seed and
// the shrunk steps.
// A lane walks its own adapter; the others draw one of the shared list by
// the seed.
void WalkSeed(const WalkPlan& plan, const WalkAdapter* lane = nullptr)
{
    std::mt19937 random(plan.seed);
    const WalkAdapter& adapter =
        lane != nullptr
            ? *lane
            : kWalkAdapters[std::uniform_int_distribution<size_t>(0, std::size(kWalkAdapters) - 1)(
                  random)];
    const std::vector<Step> steps = MakeSteps(random, plan.steps, adapter);
    if (std::getenv("ROMVISE_WALK_TRACE") != nullptr)
    {
        std::printf("seed %u: adapter %s on %s\n", plan.seed, adapter.deviceId, adapter.part);
    }
    const std::string replay = "replay with ROMVISE_WALK_SEED=" + std::to_string(plan.seed) +
                               " ROMVISE_WALK_STEPS=" + std::to_string(plan.steps) +
                               (lane != nullptr ? " --gtest_filter=RandomWalkLanes.*" : "");
    if (const std::optional<std::string> report = WalkAndReport(adapter, steps, replay))
    {
        ADD_FAILURE() << "walk of seed " << plan.seed << " (" << plan.steps << " steps, adapter "
                      << adapter.deviceId << " on " << adapter.part << "): " << *report;
    }
}

std::vector<WalkPlan> Plans()
{
    if (const char* seed = std::getenv("ROMVISE_WALK_SEED"))
    {
        const char* steps = std::getenv("ROMVISE_WALK_STEPS");
        return {{static_cast<uint32_t>(std::stoul(seed)),
                 steps != nullptr ? std::stoul(steps) : size_t{40}}};
    }
    if (FullSweep())
    {
        std::vector<WalkPlan> plans;
        for (uint32_t seed = 1; seed <= 24; ++seed)
        {
            plans.push_back({seed, 40});
        }
        return plans;
    }
    // One adapter of kind 6 on a 64 KiB part, one of kind 7 on a 128 KiB
    // part, one with the microcontroller.
    return {{1, 10}, {17, 10}, {37, 10}};
}

// The walks run in lanes side by side: lane k takes every third plan from
// the k-th.
constexpr size_t kWalkLanes = 3;

// The lane's CI walk (see its test below): its update of the second board
// is killed right after its record, the cards are swapped while that record
// stands, and swapped back before the walk closes.
constexpr WalkPlan kUnsignedFactoryPlan{19, 20};

class RandomWalk : public testing::TestWithParam<size_t>
{
};

TEST_P(RandomWalk, EveryStepKeepsThePromise)
{
    const std::vector<WalkPlan> plans = Plans();
    for (size_t i = GetParam(); i < plans.size(); i += kWalkLanes)
    {
        SCOPED_TRACE("seed " + std::to_string(plans[i].seed));
        WalkSeed(plans[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Lanes, RandomWalk, testing::Range(size_t{0}, kWalkLanes));

// A secure adapter (kind 12) whose factory firmware the microcontroller will
// not write, as an unsigned image, with a second board of its model the walk
// swaps in and out. Its own lane, so that the shared list's seeds keep their
// adapters.
const WalkAdapter kUnsignedFactoryAdapter{"0C00", "C2/2010", 64, true, true, true};

// CI walks one seed whose steps stop an update and swap the cards while its
// record stands (about ten seconds); the full sweep walks several long ones.
TEST(RandomWalkLanes, ASecureAdapterWithUnsignedFactoryFirmwareAndASwappedCardKeepThePromise)
{
    std::vector<WalkPlan> plans = Plans();
    if (std::getenv("ROMVISE_WALK_SEED") == nullptr)
    {
        plans = FullSweep() ? std::vector<WalkPlan>(plans.begin(), plans.begin() + 8)
                            : std::vector<WalkPlan>{kUnsignedFactoryPlan};
    }
    for (const WalkPlan& plan : plans)
    {
        SCOPED_TRACE("seed " + std::to_string(plan.seed));
        WalkSeed(plan, &kUnsignedFactoryAdapter);
    }
}

// An SST25 part that programs by auto-address-increment steps, which a kill
// at a chip program leaves inside its sequence (the machine runs on): the
// part then ignores every command but its next step until write disable. It
// is not among the walks' adapters above, so that their seeds keep theirs.
const WalkAdapter kAutoIncrementAdapter{"0800", "BF/258C", 256};

// The walk on that part of the first seed whose steps kill a run at a chip
// program.
TEST(RandomWalkKills, AKillInsideAnAutoIncrementSequenceKeepsThePromise)
{
    const auto killsAtAProgram = [](const std::vector<Step>& steps)
    {
        return std::any_of(steps.begin(), steps.end(),
                           [](const Step& step)
                           {
                               return std::any_of(step.faults.begin(), step.faults.end(),
                                                  [](const Fault& fault)
                                                  {
                                                      return fault.kind == FaultKind::KillAt &&
                                                             fault.point == kKillAtChipProgram;
                                                  });
                           });
    };
    for (uint32_t seed = 1; seed < 1000; ++seed)
    {
        std::mt19937 random(seed);
        const std::vector<Step> steps = MakeSteps(random, 10, kAutoIncrementAdapter);
        if (killsAtAProgram(steps))
        {
            SCOPED_TRACE("seed " + std::to_string(seed));
            const std::optional<std::string> report =
                WalkAndReport(kAutoIncrementAdapter, steps,
                              "the steps of seed " + std::to_string(seed) + " on " +
                                  kAutoIncrementAdapter.part);
            EXPECT_FALSE(report.has_value()) << *report;
            return;
        }
    }
    ADD_FAILURE() << "no seed kills a run at a chip program";
}

// A chip changed behind the programs' back breaks the promise at the next
// step that judges it, and the report shrinks the walk to that change alone:
// the closing steps that follow it meet it as well.
TEST(RandomWalkReport, ShrinksAPlantedChangeToItsStep)
{
    const std::vector<Step> steps = {{{OpKind::Tamper}, {}}, {{OpKind::ProtectOn}, {}}};
    const std::optional<std::string> report = WalkAndReport(kWalkAdapters[0], steps, "planted");
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->starts_with("a success left {firmware board's, GUID package's,")) << *report;
    EXPECT_TRUE(Contains(*report, "shrunk to 1 steps (planted):\n  makemachine --part 9D/007B "
                                  "--gpu board.rom:0800 .   (then, with ROMVISE_MACHINE=machine.json:)\n"
                                  "  1. (the chip's GUID changed behind the programs' back)\n"
                                  "  then without faults: romvise --protectoff;"))
        << *report;
    EXPECT_TRUE(Contains(*report, "it breaks at step 2: a success left")) << *report;
}

// Writes over a stuck bit on kinds with and without the microcontroller:
// where the versions differ only the old firmware takes and is written back
// (not on the lane's unsigned factory firmware, which the microcontroller
// does not write, so its record stays); where both versions set the bit
// neither takes and the record stays. The closing runs then update the
// mended adapter.
TEST(RandomWalkStuckBits, AWriteThatDoesNotReadBackKeepsThePromise)
{
    const Fault differ{FaultKind::StuckBit, 0};
    const Fault agree{FaultKind::StuckBit, 1};
    // Each step is built whole here: GCC's Release build takes the braced
    // form's defaulted members for uninitialized.
    const auto stuckRun = [](OpKind kind, size_t arg, Fault fault)
    {
        Step step;
        step.op.kind = kind;
        step.op.arg = arg;
        step.faults.push_back(fault);
        return step;
    };
    struct Case
    {
        const char* name;
        const WalkAdapter& adapter;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"kind 8: written back, then a record kept", kWalkAdapters[0],
         {stuckRun(OpKind::Flash, kFlashPackage, differ), stuckRun(OpKind::Update, 0, agree)}},
        {"kind 10: written back, then a record kept", kWalkAdapters[4],
         {stuckRun(OpKind::Update, kSettingsPackage, differ),
          stuckRun(OpKind::Flash, kFlashPackage | kFlashNoPreserve, agree)}},
        {"kind 12, unsigned factory firmware: a record kept", kUnsignedFactoryAdapter,
         {stuckRun(OpKind::Update, kSettingsPackage, differ)}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        size_t stuckWrites = 0;
        const std::optional<WalkFailure> failure = RunWalk(c.adapter, c.steps, &stuckWrites);
        EXPECT_FALSE(failure.has_value())
            << "step " << failure->step + 1 << ": " << failure->broken << "\n" << failure->output;
        EXPECT_EQ(stuckWrites, c.steps.size());
    }
}
} // namespace
} // namespace walkrun
