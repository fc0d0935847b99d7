// Every command that opens an adapter to change it, on every device kind,
// over parts of each erase geometry and command set, on a healthy chip, a
// chip that drops its write enables, one that never gets ready, and a power
// loss at an erase or at a program followed by a second run; and beside
// them the package's flags that change how a write is made, the image's
// layouts of board data, and the chip's past (a pending or an unusable
// record, a deleted or a write-protected chip), and the run's surroundings
// (standard descriptors closed, signals sent until it exits, a run killed
// before it at a program or by the kernel at a named point, a protected chip
// with a refused update pending), and the GPU
// behind a ZX22 bridge or a PLX switch, whose EEPROMs stay as they were. Each run is
// judged by one promise: it ends by itself; it succeeds only when the chip
// then holds what the command meant and every piece of the board's own data
// the image can hold; it fails only with the chip as it was or a usable
// update record standing for it; a save writes a file only when it holds the
// adapter's firmware; amid the surroundings, it leaves the adapter's display
// driver bound. On the secure kinds, board data the new firmware's signature
// covers is replaced with a warning (the GUID) or refuses the update (the
// board settings). CI runs a fixed sample of rows; ROMVISE_FULL_POWER_SWEEP
// (scripts/power-sweep) runs every dimension whole.

#include "ProgramRun.h"
#include "testkit/varnex/VarnexStoreBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{
const std::string kFileSerial = "FROMFILE7";
const std::string kProductNumber = "123456789";
const std::string kUefiVersion = "2.7.19";
constexpr uint32_t kBoardVersion = 0x84041B00;
constexpr uint32_t kPackageVersion = 0x84041C00;
// A run still going after this long does not end by itself.
constexpr int kTimeoutSeconds = 120;
// The package flag under which the package's board settings replace the board's.
constexpr uint32_t kReplaceBoardSettings = 0x100;
// The length of the trailer romuvise -b puts behind the firmware it saves.
constexpr size_t kBackupTrailer = 1024;

bool Holds(const std::vector<uint8_t>& chip, const std::vector<uint8_t>& bytes)
{
    return std::search(chip.begin(), chip.end(), bytes.begin(), bytes.end()) != chip.end();
}

std::vector<uint8_t> LittleEndian(uint64_t value, size_t length)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
    {
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return bytes;
}

std::vector<uint8_t> HexBytes(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    for (size_t at = 0; at + 1 < hex.size(); at += 2)
    {
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(at, 2), nullptr, 16)));
    }
    return bytes;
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

// The value's hex digits, as the sample tools take them.
std::string Hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

// The bytes without the erased rest behind them.
std::vector<uint8_t> Unpadded(std::vector<uint8_t> bytes)
{
    while (!bytes.empty() && bytes.back() == 0xFF)
    {
        bytes.pop_back();
    }
    return bytes;
}

// The first 0x200 bytes of the image, which a deletion leaves no longer.
bool StartsWith(const std::vector<uint8_t>& chip, const std::vector<uint8_t>& image)
{
    return chip.size() >= image.size() &&
           std::equal(image.begin(), image.begin() + 0x200, chip.begin());
}

// The chip carries this firmware version's token and not the other's (the
// board's data carried into firmware changes its bytes, so the version tells
// which firmware it is).
bool HoldsVersion(const std::vector<uint8_t>& chip, uint32_t version, uint32_t other)
{
    return Holds(chip, LittleEndian(version, 4)) && !Holds(chip, LittleEndian(other, 4));
}

// What an update of a secure kind does with a piece of the board's data that
// differs from the new firmware's where its signature covers it (makefirmware
// signs the first block whole, the GUID record and the board settings with
// it; the board block and the Varnex store come after the certificate block).
enum class UnderSignature
{
    Kept,     // the signature does not cover it
    Replaced, // the firmware's value written, with a warning
    Refused,  // nothing written
};

const char* const kGuidGivesWay =
    "WARNING: The board's IEEE 1394 GUID cannot be kept: the new firmware's signature covers it.";
const char* const kSettingsRefused = "ERROR: This board's own settings differ from the new "
                                     "firmware's, which its signature fixes; nothing written.";

// The pieces of board data makefirmware can put into an image: the board's
// value in the old firmware, the package's in the new one.
struct BoardPiece
{
    const char* name;
    const char* option;
    std::string board;
    std::string package;
    // The bytes of a value as the image holds them.
    std::vector<uint8_t> (*bytes)(const std::string& value);
    // The package flag under which the package's value replaces the board's
    // by design (0: none).
    uint32_t packageWins = 0;
    UnderSignature underSignature = UnderSignature::Kept;
};

// The record holds the low 32 bits, then the high ones, each little-endian.
std::vector<uint8_t> GuidBytes(const std::string& hex)
{
    return LittleEndian(std::stoull(hex, nullptr, 16), 8);
}

std::vector<uint8_t> TextBytes(const std::string& text)
{
    return Bytes(text);
}

const std::vector<BoardPiece> kBoardPieces = {
    {"GUID", "--guid", "B0A4D00000C0FFEE", "0123456789ABCDEF", GuidBytes, 0,
     UnderSignature::Replaced},
    {"board settings", "--board-settings", "5E77B0A4D5E77101", "9ACCA6E5E7715E77", HexBytes,
     kReplaceBoardSettings, UnderSignature::Refused},
    {"board block", "--board-block", "DEADBEEF0BB0A4D0", "C0DEC0DE0FACCAEE", HexBytes},
    {"Varnex serial", "--varnex-serial", "KEEPME42", "PACKAGE9", TextBytes},
};
const std::string& kBoardSerial = kBoardPieces[3].board;

// Where the firmware's chain starts and which board data it holds.
struct Layout
{
    std::string name;
    uint32_t initFromRom;
    std::vector<const BoardPiece*> pieces;
};

// Every init-from-ROM segment with each piece alone, and all pieces at once
// behind no segment.
std::vector<Layout> MakeLayouts()
{
    std::vector<Layout> layouts;
    for (const uint32_t segment : {0u, 0x200u, 0x1000u, 0x2000u})
    {
        const std::string where = segment == 0 ? "no segment" : "0x" + Hex(segment) + " segment";
        for (const BoardPiece& piece : kBoardPieces)
        {
            layouts.push_back({where + ", " + piece.name, segment, {&piece}});
        }
    }
    Layout every{"no segment, every piece", 0, {}};
    for (const BoardPiece& piece : kBoardPieces)
    {
        every.pieces.push_back(&piece);
    }
    layouts.push_back(every);
    return layouts;
}

const std::vector<Layout> kLayouts = MakeLayouts();
const char* const kDefaultLayout = "no segment, Varnex serial";

struct Inputs
{
    CProgramFolder folder;
    const Layout* layout = nullptr;
    std::vector<uint8_t> oldRom;
    std::vector<uint8_t> newRom;
    // The body of the UEFI driver file, which an insertion carries unchanged
    // (its header's last-image flag and checksum may change).
    std::vector<uint8_t> uefiBody;
    bool secure = false;
};

// What a writer's result is judged against: the row's files and the flags
// of the package it ran with.
struct Board
{
    const Inputs& inputs;
    uint32_t flags;
    // The firmware written is the board's own backup, its data the board's.
    bool backup = false;
};

// Every piece the old firmware held is on the chip with the board's value;
// under 0x100 the board settings are the package's by design, and on a
// secure kind the package's GUID replaces the board's.
bool BoardDataKept(const std::vector<uint8_t>& chip, const Board& board)
{
    return std::all_of(board.inputs.layout->pieces.begin(), board.inputs.layout->pieces.end(),
                       [&](const BoardPiece* piece)
                       {
                           const bool replaced = board.inputs.secure && !board.backup &&
                                                 piece->underSignature == UnderSignature::Replaced;
                           const bool package =
                               (board.flags & piece->packageWins) != 0 || replaced;
                           return Holds(chip,
                                        piece->bytes(package ? piece->package : piece->board));
                       });
}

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
                     const Board& board);
    // What the run is given on standard input.
    const char* keys = "y\ny\n";
    // The arguments of a run of the same program made before the row's fault
    // is put in (a restore's backup).
    const char* prepare = nullptr;
    // The file a command that saves the adapter's firmware writes; such a
    // command is judged by what that file holds.
    const char* saves = nullptr;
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

struct PackageFlags
{
    const char* name;
    uint32_t value;
};

// What the record of a stopped write suffers before the row's run.
enum class RecordDamage
{
    None,
    ByteChanged,
    Cut,
    OtherVersion,
};

// What happened to the chip before the row's run.
struct Past
{
    const char* name;
    // romvise's arguments for the run that made this past ("" for none).
    const char* command = "";
    // That run is a flash a power loss stops after this many programs, once
    // the new firmware's head is written (0: it is not stopped); then the
    // power comes back.
    int stoppedAfter = 0;
    RecordDamage damage = RecordDamage::None;
    // Whether a secure kind can be left this way (its microcontroller
    // refuses to delete firmware that holds a Varnex store).
    bool secureToo = true;
    // Whether the adapter's firmware is still the board's whole image (the
    // record's content before, where a record stands); else the chip as the
    // past left it is.
    bool keepsFirmware = true;
    // The writers (with the package's flags) that must succeed with this
    // past when the row puts in no fault.
    std::vector<std::pair<std::string, std::string>> succeeding = {};
    // romuvise's arguments for a run made before the past's command (the
    // board's backup the past then outdates), in place of the writer's own
    // preparation; such a past is the restore's alone.
    const char* backupFirst = nullptr;
};

bool FirmwareIntended(const std::vector<uint8_t>& chip, const std::vector<uint8_t>&,
                      const Board& board)
{
    return chip.size() >= board.inputs.newRom.size() &&
           HoldsVersion(chip, kPackageVersion, kBoardVersion) && BoardDataKept(chip, board);
}

bool ChangedKeepingSerial(const std::vector<uint8_t>& chip, const std::vector<uint8_t>& start,
                          const Board&)
{
    return chip != start && Holds(chip, Bytes(kBoardSerial));
}

bool ContentKept(const std::vector<uint8_t>& chip, const std::vector<uint8_t>& start, const Board&)
{
    return SameChip(chip, start);
}

// The EEPROM tests write their patterns over the tested range by design;
// their success promises no content, only that no record is left behind.
bool AnyContent(const std::vector<uint8_t>&, const std::vector<uint8_t>&, const Board&)
{
    return true;
}

const std::vector<Writer> kWriters = {
    {"flash", false, "new.rom --auto", FirmwareIntended},
    // 'y' to the display hand-over's question behind a bridge, to whether the
    // card is the board of a record nothing else ties to it, and to the
    // update's own question; a key no question takes is left unread.
    {.name = "romuvise",
     .updater = true,
     .arguments = "",
     .intended = FirmwareIntended,
     .keys = "y\ny\ny\n"},
    {"straps", false, "--straps=1,2,3,4", ChangedKeepingSerial},
    {"wrkrpn", false, "--wrkrpn=" + kProductNumber,
     [](const std::vector<uint8_t>& chip, const std::vector<uint8_t>& start, const Board& board)
     { return ChangedKeepingSerial(chip, start, board) && Holds(chip, Bytes(kProductNumber)); }},
    {"erasevarnex", false, "--erasevarnex",
     [](const std::vector<uint8_t>& chip, const std::vector<uint8_t>& start, const Board&)
     { return chip != start && !Holds(chip, Bytes(kBoardSerial)); }},
    // The file's objects merged into the store; the board's own serial number
    // stays, as the merge keeps the board's data.
    {"flashvarnex", false, "--flashvarnex=file.vnx", ChangedKeepingSerial},
    {"updateuefi", false, "--updateuefi new.efirom --auto",
     [](const std::vector<uint8_t>& chip, const std::vector<uint8_t>&, const Board& board)
     { return Holds(chip, board.inputs.uefiBody) && BoardDataKept(chip, board); }},
    {"delete", false, "--delete --auto --noconfirm",
     [](const std::vector<uint8_t>& chip, const std::vector<uint8_t>&, const Board& board)
     { return !StartsWith(chip, board.inputs.oldRom); }},
    {"erasefull", false, "--erasefull --auto --noconfirm",
     [](const std::vector<uint8_t>& chip, const std::vector<uint8_t>&, const Board&)
     { return Erased(chip); }},
    // The board's own backup written back: the chip holds the board's
    // firmware again, its data as the board had it (the backup's board
    // settings are the board's, whichever the package's flags).
    {.name = "restore",
     .updater = true,
     .arguments = "-r backup",
     .intended =
         [](const std::vector<uint8_t>& chip, const std::vector<uint8_t>&, const Board& board)
     {
         return HoldsVersion(chip, kBoardVersion, kPackageVersion) &&
                BoardDataKept(chip, {board.inputs, 0, true});
     },
     .prepare = "-b backup"},
    // "YES" to the test's warning, then 'y' to whether the card is the board
    // of a record nothing else ties to it (asked once, at its read).
    {.name = "test",
     .updater = false,
     .arguments = "--test=1,0",
     .intended = AnyContent,
     .keys = "YES\ny\n"},
    {.name = "readtest",
     .updater = false,
     .arguments = "--readtest=1,0",
     .intended = AnyContent,
     .keys = "YES\ny\n"},
    {"protecton", false, "--protecton", ContentKept},
    {"protectoff", false, "--protectoff", ContentKept},
    {.name = "save",
     .updater = false,
     .arguments = "--save=saved.rom",
     .intended = ContentKept,
     .saves = "saved.rom"},
    {.name = "backup",
     .updater = true,
     .arguments = "-b backup",
     .intended = ContentKept,
     .saves = "backup/image000.bkr"},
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
    // The first erase cut off inside its unit: some of its bits set, the
    // rest still the content before's.
    {"power loss inside an erase", "--stop-inside-erase 1:scatter"},
};

// The flags that change how the packaged updater writes: lift the EEPROM's
// write protection, replace the board settings, merge the Varnex store.
const std::vector<PackageFlags> kPackageFlags = {
    {"no flags", 0}, {"0x40", 0x40}, {"0x100", 0x100}, {"0x1000", 0x1000}, {"0x40|0x1000", 0x1040},
};

// A flash stopped after this many programs leaves a chip that reads as
// firmware: the new one's head over the old one's tail.
constexpr int kHeadWritten = 20;

const std::vector<Past> kPasts = {
    {"healthy"},
    // The same command finishes the write; the saves read the record's
    // firmware before.
    {.name = "a pending record",
     .command = "new.rom --auto",
     .stoppedAfter = kHeadWritten,
     .succeeding = {{"flash", "no flags"},
                    {"romuvise", "no flags"},
                    {"save", "no flags"},
                    {"backup", "no flags"}}},
    {.name = "an unusable record: a byte changed",
     .command = "new.rom --auto",
     .stoppedAfter = kHeadWritten,
     .damage = RecordDamage::ByteChanged},
    {.name = "an unusable record: cut",
     .command = "new.rom --auto",
     .stoppedAfter = kHeadWritten,
     .damage = RecordDamage::Cut},
    {.name = "an unusable record: another format version",
     .command = "new.rom --auto",
     .stoppedAfter = kHeadWritten,
     .damage = RecordDamage::OtherVersion},
    // A flash puts firmware back onto a chip --delete left with its store.
    {.name = "deleted, its store kept",
     .command = "--delete --auto --noconfirm",
     .secureToo = false,
     .keepsFirmware = false,
     .succeeding = {{"flash", "no flags"}}},
    // A package stamped to lift the protection writes through it.
    {.name = "write-protected",
     .command = "--protecton",
     .succeeding = {{"romuvise", "0x40"},
                    {"romuvise", "0x40|0x1000"},
                    {"protectoff", "no flags"},
                    {"save", "no flags"},
                    {"backup", "no flags"}}},
    // The board's backup, then an update that took the package's settings
    // (and, on a secure kind, its GUID): the backup's data is no longer what
    // the board holds.
    {.name = "updated since its backup",
     .command = "new.rom --auto --nopreserve",
     .keepsFirmware = false,
     .backupFirst = "-b backup"},
};

// How the process meets its environment around the row's run.
enum class Around
{
    Plain,
    // The run starts with some of its descriptors 0-2 closed.
    ClosedDescriptors,
    // A signal is sent again and again from the moment the run ignores it
    // until it has exited.
    SignalStorm,
    // A run before it ends at its second program with no teardown, as a
    // SIGKILL ends it: the machine keeps running, the display driver as that
    // run left it, and the same writer runs again.
    KilledAtAProgram,
    // The chip is write-protected and a flash the protection refused stands
    // pending; the row's writer lifts the protection, and the next update
    // must then finish.
    ProtectedRefusedPending,
    // The kernel kills the row's run on the spot at a named point (SIGKILL,
    // a CPU-time limit's SIGXCPU, a stack limit's SIGSEGV): nothing of the
    // run cleans up; the machine keeps running and either program runs next.
    KilledAtAPoint,
};

struct Surroundings
{
    std::string name;
    Around around = Around::Plain;
    // The shell's redirections that close the descriptors.
    const char* closing = "";
    int signal = 0;
    // The kill: makemachine's --kill-at POINT:SIGNAL[:COUNT], the point's
    // name alone, and the writer that runs next.
    std::string killAt = "";
    std::string point = "";
    const char* next = "";
};

// The points a run is killed at, as the row names them; a chip's third
// program is one in the middle of the write.
struct KillPoint
{
    const char* point;
    const char* shown;
    const char* count = "";
};
const std::vector<KillPoint> kKillPoints = {
    {"after-unbind", "after the unbind"},
    {"before-record-rename", "before the record's rename"},
    {"after-record-rename", "after the record's rename"},
    {"at-chip-program", "at a chip program", ":3"},
    {"before-record-unlink", "before the record's unlink"},
    {"after-record-unlink", "after the record's unlink"},
    {"at-backup-sync", "at -b's sync"},
};

std::vector<Surroundings> MakeSurroundings()
{
    std::vector<Surroundings> all = {
        {"plain"},
        {"descriptor 0 closed", Around::ClosedDescriptors, "<&-"},
        {"descriptor 1 closed", Around::ClosedDescriptors, ">&-"},
        {"descriptor 2 closed", Around::ClosedDescriptors, "2>&-"},
        {"descriptors 1 and 2 closed", Around::ClosedDescriptors, ">&- 2>&-"},
        {"descriptors 0-2 closed", Around::ClosedDescriptors, "<&- >&- 2>&-"},
        {"SIGTERM until exit", Around::SignalStorm, "", SIGTERM},
        {"SIGINT until exit", Around::SignalStorm, "", SIGINT},
        {"killed at a program, then a rerun", Around::KilledAtAProgram},
        {"protected, a refused update pending", Around::ProtectedRefusedPending},
    };
    for (const KillPoint& point : kKillPoints)
    {
        for (const char* signal : {"SIGKILL", "SIGXCPU", "SIGSEGV"})
        {
            for (const char* next : {"romuvise", "flash"})
            {
                all.push_back({.name = std::string(signal) + " " + point.shown + ", then " + next,
                               .around = Around::KilledAtAPoint,
                               .killAt = std::string(point.point) + ":" + signal + point.count,
                               .point = point.point,
                               .next = next});
            }
        }
    }
    return all;
}

const std::vector<Surroundings> kSurroundings = MakeSurroundings();

struct Row
{
    const char* writer;
    uint32_t kind;
    const char* part;
    const char* fault;
    const char* flags = "no flags";
    const char* layout = kDefaultLayout;
    const char* past = "healthy";
    const char* surroundings = "plain";
    // What the GPU sits behind: a root port, a ZX22 bridge or a PLX switch,
    // whose own EEPROMs no GPU's command may change.
    const char* bridge = "root";
};

// The rows CI runs: every writer, kind, part, fault, flag, layout, past and bridge
// at least once.
// clang-format off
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
    // A block left partly erased once blocked the adapter for good.
    {"romuvise", 12, "EF/3013", "power loss inside an erase"},
    {"erasefull", 6, "1F/0063", "power loss inside an erase"},
    {"flash", 8, "BF/258C", "power loss inside an erase"},
    {"erasevarnex", 12, "20/2011", "power loss at a program"},
    // The package's flags. Lifting the protection once turned the record off
    // for the write that followed, update and restore alike.
    {.writer = "romuvise", .kind = 8, .part = "EF/3013", .fault = "power loss at a program",
     .flags = "0x40", .layout = "no segment, every piece"},
    {.writer = "restore", .kind = 7, .part = "EF/3013", .fault = "power loss at a program",
     .flags = "0x40|0x1000"},
    {.writer = "romuvise", .kind = 10, .part = "EF/3013", .fault = "healthy",
     .flags = "0x100", .layout = "no segment, every piece"},
    {.writer = "romuvise", .kind = 6, .part = "EF/3013", .fault = "power loss at an erase",
     .flags = "0x1000", .layout = "no segment, every piece"},
    // The image's layouts. The board's 0x85 block was once lost behind an
    // init-from-ROM segment.
    {.writer = "flash", .kind = 8, .part = "EF/3013", .fault = "healthy",
     .layout = "0x1000 segment, board block"},
    {.writer = "romuvise", .kind = 7, .part = "EF/3013", .fault = "healthy",
     .layout = "0x2000 segment, board block"},
    {.writer = "flash", .kind = 9, .part = "EF/3013", .fault = "healthy",
     .layout = "0x200 segment, GUID"},
    {.writer = "updateuefi", .kind = 6, .part = "EF/3013", .fault = "healthy",
     .layout = "0x1000 segment, board settings"},
    // The chip's past. A destructive command once ran over a pending record
    // and kept it; a flash could not put firmware back after a deletion; a
    // save over an unusable record wrote a half-written chip.
    {.writer = "readtest", .kind = 8, .part = "EF/3013", .fault = "healthy",
     .past = "a pending record"},
    {.writer = "protectoff", .kind = 11, .part = "EF/3013", .fault = "healthy",
     .past = "a pending record"},
    {.writer = "flash", .kind = 7, .part = "EF/3013", .fault = "healthy",
     .past = "deleted, its store kept"},
    {.writer = "save", .kind = 6, .part = "EF/3013", .fault = "healthy",
     .past = "an unusable record: a byte changed"},
    {.writer = "backup", .kind = 8, .part = "EF/3013", .fault = "healthy",
     .past = "an unusable record: another format version"},
    {.writer = "romuvise", .kind = 6, .part = "EF/3013", .fault = "healthy",
     .past = "an unusable record: cut"},
    {.writer = "romuvise", .kind = 8, .part = "EF/3013", .fault = "healthy",
     .flags = "0x40", .past = "write-protected"},
    {.writer = "flash", .kind = 6, .part = "EF/3013", .fault = "healthy",
     .past = "write-protected"},
    // The SST26's lock once locked its end blocks against reads too: a save
    // then held nothing, and an update took the chip for erased and lost the
    // board's data.
    {.writer = "save", .kind = 6, .part = "BF/2658", .fault = "healthy",
     .past = "write-protected"},
    {.writer = "backup", .kind = 8, .part = "BF/2658", .fault = "healthy",
     .past = "write-protected"},
    {.writer = "flash", .kind = 7, .part = "BF/2658", .fault = "healthy",
     .past = "write-protected"},
    // The commands that change an adapter by design, and the saves.
    {.writer = "test", .kind = 6, .part = "EF/3013", .fault = "healthy",
     .past = "a pending record"},
    {.writer = "protecton", .kind = 7, .part = "EF/3013", .fault = "drops writes"},
    {.writer = "erasefull", .kind = 8, .part = "EF/3013", .fault = "healthy",
     .past = "a pending record"},
    {.writer = "save", .kind = 7, .part = "EF/3013", .fault = "healthy",
     .past = "a pending record"},
    // Board data under the new firmware's signature on the secure kinds.
    // Both programs once refused every such update as an invalid image.
    {.writer = "flash", .kind = 10, .part = "EF/3013",
     .fault = "power loss at a program, then romuvise", .layout = "no segment, GUID"},
    {.writer = "romuvise", .kind = 12, .part = "EF/3013", .fault = "power loss at a program",
     .layout = "no segment, board settings"},
    {.writer = "flash", .kind = 11, .part = "EF/3013", .fault = "healthy",
     .layout = "no segment, board settings"},
    {.writer = "restore", .kind = 9, .part = "EF/3013", .fault = "power loss at a program",
     .layout = "no segment, GUID", .past = "updated since its backup"},
    {.writer = "restore", .kind = 12, .part = "EF/3013", .fault = "healthy",
     .layout = "no segment, board settings", .past = "updated since its backup"},
    // The run's surroundings. Closed standard descriptors let the chip file
    // take their numbers and the console's text go into the chip; a signal at
    // the very end killed a finished update; the run after a killed one left
    // the display driver unbound; a protected secure chip with a refused
    // update pending could not be unprotected.
    {.writer = "flash", .kind = 8, .part = "EF/3013", .fault = "healthy",
     .surroundings = "descriptors 0-2 closed"},
    {.writer = "romuvise", .kind = 6, .part = "EF/3013", .fault = "healthy",
     .surroundings = "descriptors 1 and 2 closed"},
    {.writer = "romuvise", .kind = 7, .part = "EF/3013", .fault = "healthy",
     .surroundings = "SIGTERM until exit"},
    {.writer = "flash", .kind = 10, .part = "EF/3013", .fault = "healthy",
     .surroundings = "SIGINT until exit"},
    {.writer = "romuvise", .kind = 8, .part = "EF/3013", .fault = "healthy",
     .surroundings = "killed at a program, then a rerun"},
    {.writer = "protectoff", .kind = 12, .part = "EF/3013", .fault = "healthy",
     .past = "write-protected", .surroundings = "protected, a refused update pending"},
    {.writer = "romuvise", .kind = 9, .part = "EF/3013", .fault = "healthy", .flags = "0x40",
     .past = "write-protected", .surroundings = "protected, a refused update pending"},
    // A run the kernel kills at a named point, then a run of either program:
    // the display driver the killed run unbound was once left unbound for
    // good when no record stood (before its rename, after its unlink, in
    // -b, which keeps none), and on Linux always.
    {.writer = "romuvise", .kind = 8, .part = "EF/3013", .fault = "healthy",
     .surroundings = "SIGXCPU before the record's rename, then flash"},
    {.writer = "flash", .kind = 12, .part = "EF/3013", .fault = "healthy",
     .surroundings = "SIGKILL after the unbind, then romuvise"},
    {.writer = "backup", .kind = 9, .part = "EF/3013", .fault = "healthy",
     .surroundings = "SIGXCPU at -b's sync, then romuvise"},
    {.writer = "restore", .kind = 8, .part = "EF/3013", .fault = "healthy",
     .surroundings = "SIGSEGV at a chip program, then romuvise"},
    {.writer = "romuvise", .kind = 12, .part = "EF/3013", .fault = "healthy",
     .surroundings = "SIGKILL after the record's unlink, then romuvise"},
    {.writer = "flash", .kind = 9, .part = "EF/3013", .fault = "healthy",
     .surroundings = "SIGXCPU after the record's rename, then flash"},
    {.writer = "romuvise", .kind = 9, .part = "EF/3013", .fault = "healthy",
     .surroundings = "SIGSEGV before the record's unlink, then flash"},
    // Killed inside an auto-address-increment sequence: the SST25 part stays
    // in it, ignoring every command but its next step, until write disable
    // ends it, which the next run must send before it can identify the part;
    // behind the microcontroller too.
    {.writer = "romuvise", .kind = 6, .part = "BF/258C", .fault = "healthy",
     .surroundings = "SIGKILL at a chip program, then flash"},
    {.writer = "flash", .kind = 8, .part = "BF/258C", .fault = "healthy",
     .surroundings = "SIGKILL at a chip program, then romuvise"},
    {.writer = "wrkrpn", .kind = 7, .part = "BF/258C", .fault = "healthy",
     .surroundings = "SIGXCPU at a chip program, then flash"},
    {.writer = "romuvise", .kind = 12, .part = "BF/258C", .fault = "healthy",
     .surroundings = "SIGKILL at a chip program, then flash"},
    {.writer = "romuvise", .kind = 7, .part = "BF/258C", .fault = "healthy",
     .surroundings = "killed at a program, then a rerun"},
    // Behind a bridge or a switch, whose own EEPROMs stay as they were.
    {.writer = "romuvise", .kind = 10, .part = "EF/3013", .fault = "power loss at a program",
     .bridge = "plx"},
    {.writer = "flash", .kind = 7, .part = "BF/258C", .fault = "power loss at an erase",
     .bridge = "zx22"},
};
// clang-format on

bool WholeTable()
{
    return std::getenv("ROMVISE_FULL_POWER_SWEEP") != nullptr;
}

template <typename T, typename Name>
const T& Named(const std::vector<T>& table, const std::string& name, Name nameOf)
{
    const auto found = std::find_if(table.begin(), table.end(),
                                    [&](const T& entry) { return name == nameOf(entry); });
    if (found == table.end())
    {
        ADD_FAILURE() << "no entry named " << name;
        return table.front();
    }
    return *found;
}

const Writer& WriterNamed(const std::string& name)
{
    return Named(kWriters, name, [](const Writer& w) { return w.name; });
}

const Fault& FaultNamed(const std::string& name)
{
    return Named(kFaults, name, [](const Fault& f) { return f.name; });
}

const PackageFlags& FlagsNamed(const std::string& name)
{
    return Named(kPackageFlags, name, [](const PackageFlags& f) { return f.name; });
}

const Layout& LayoutNamed(const std::string& name)
{
    return Named(kLayouts, name, [](const Layout& l) { return l.name; });
}

const Past& PastNamed(const std::string& name)
{
    return Named(kPasts, name, [](const Past& p) { return p.name; });
}

const Surroundings& SurroundingsNamed(const std::string& name)
{
    return Named(kSurroundings, name, [](const Surroundings& s) { return s.name; });
}

const TableKind& KindOf(uint32_t kind)
{
    return Named(kTableKinds, std::to_string(kind),
                 [](const TableKind& k) { return std::to_string(k.kind); });
}

// Runs a sample tool in the folder and expects it to succeed.
void Make(const CProgramFolder& folder, const std::string& command)
{
    const ProgramResult made = folder.Run(command);
    ASSERT_EQ(made.exitCode, 0) << command << "\n" << made.err;
}

// makefirmware's options for the layout's board data, the board's values or
// the package's.
std::string BoardDataOptions(const Layout& layout, bool board)
{
    std::string options;
    for (const BoardPiece* piece : layout.pieces)
    {
        options += std::string(" ") + piece->option + " " + (board ? piece->board : piece->package);
    }
    if (layout.initFromRom != 0)
    {
        options += " --init-from-rom " + Hex(layout.initFromRom);
    }
    return options;
}

// The firmware files of a kind and layout, made once: the board's firmware
// (holding the board's data), a newer one (holding the package's), a UEFI
// driver file and a store file; signed under one key folder on the secure
// kinds.
const Inputs& InputsOf(const TableKind& kind, const Layout& layout)
{
    static std::map<std::string, std::unique_ptr<Inputs>> made;
    std::unique_ptr<Inputs>& inputs = made[std::to_string(kind.kind) + layout.name];
    if (inputs)
    {
        return *inputs;
    }
    inputs = std::make_unique<Inputs>();
    inputs->layout = &layout;
    inputs->secure = kind.kind >= 9;
    const CProgramFolder& at = inputs->folder;
    const std::string sign = inputs->secure ? " --sign keys" : "";
    const std::string common =
        std::string(MAKEFIRMWARE_PATH) + " --device-id " + kind.deviceId + " --size 1000" + sign;
    Make(at, common + BoardDataOptions(layout, true) + " --version 84041B00 old.rom");
    Make(at, common + BoardDataOptions(layout, false) + " --version 84041C00 new.rom");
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

// Copies every "faults" object of `from` into the same place of `into`, a
// machine description made from the same GPUs.
void PutFaultsIn(nlohmann::json& into, const nlohmann::json& from)
{
    if (from.is_object())
    {
        for (const auto& [key, value] : from.items())
        {
            if (key == "faults")
            {
                into[key].update(value);
            }
            else if (into.contains(key))
            {
                PutFaultsIn(into[key], value);
            }
        }
    }
    else if (from.is_array())
    {
        for (size_t i = 0; i < from.size() && i < into.size(); ++i)
        {
            PutFaultsIn(into[i], from[i]);
        }
    }
}

std::vector<uint8_t> Damaged(std::vector<uint8_t> record, RecordDamage damage)
{
    switch (damage)
    {
    case RecordDamage::ByteChanged:
        record.back() ^= 0x5A;
        break;
    case RecordDamage::Cut:
        record.resize(record.size() / 2);
        break;
    case RecordDamage::OtherVersion:
        record[8] = 0x7F; // the format version follows the 8-byte magic
        break;
    case RecordDamage::None:
        break;
    }
    return record;
}

class CRowRun
{
public:
    // The machine of the row's kind and part with the board's firmware, the
    // past made on it and the writer's preparation run, then the fault put in.
    CRowRun(const TableKind& kind, const std::string& part, const std::string& faultOptions,
            const Writer& writer, const PackageFlags& flags, const Layout& layout, const Past& past,
            const std::string& bridge = "root")
        : m_inputs(InputsOf(kind, layout)), m_flags(flags.value)
    {
        for (const char* name : {"old.rom", "new.rom", "new.efirom", "file.vnx"})
        {
            m_folder.WriteFile(name, m_inputs.folder.ReadFile(name));
        }
        std::filesystem::create_directory(m_folder.PathOf("backup"));
        const std::string stamp = flags.value == 0 ? "" : "--flags 0x" + Hex(flags.value);
        EXPECT_EQ(m_folder.Stamp(m_inputs.newRom, stamp).exitCode, 0);
        std::string options = "--part " + part + " --bridge " + bridge;
        if (m_inputs.secure)
        {
            options += " --root-certificate '" + m_inputs.folder.PathOf("keys") + "'";
        }
        options += std::string(" --gpu old.rom:") + kind.deviceId;
        m_folder.MakeMachineWith(
            options + (past.stoppedAfter == 0
                           ? ""
                           : " --stop-after-programs " + std::to_string(past.stoppedAfter)));
        if (past.backupFirst != nullptr)
        {
            Run(past.backupFirst, "y\ny\n", true);
        }
        MakePast(past);
        m_adapterFirmware = past.damage != RecordDamage::None ? std::vector<uint8_t>{}
                            : past.keepsFirmware              ? m_inputs.oldRom
                                                              : Chip();
        // A save holds at least the board's image, or one block of a chip
        // left without it.
        m_savedAtLeast = past.keepsFirmware ? Unpadded(m_inputs.oldRom).size() : 0x200;
        m_start = m_adapterFirmware.empty() ? Chip() : m_adapterFirmware;
        if (writer.prepare != nullptr && past.backupFirst == nullptr)
        {
            // A preparation refused (a past or a part the adapter cannot
            // read) leaves the writer nothing to write: the row then judges
            // its failure.
            Run(writer.prepare, "", writer.updater);
        }
        if (!faultOptions.empty())
        {
            PutFaultIn(options + " " + faultOptions);
        }
    }

    ProgramResult Run(const Writer& writer) const
    {
        return Run(writer.arguments, writer.keys, writer.updater);
    }

    // The writer's run with the descriptors closed, or with the storm of
    // the signal sent at it until it exits.
    ProgramResult RunAmid(const Writer& writer, const Surroundings& around) const
    {
        const std::string command = CommandOf(writer.arguments, writer.updater);
        if (around.around == Around::ClosedDescriptors)
        {
            return m_folder.Run(Timed("sh -c 'exec " + command + " " + around.closing + "'"),
                                writer.keys);
        }
        const std::string name = writer.updater ? "romuvise" : "romvise";
        return m_folder.Run(Timed("bash -c '" + StormScript(command, name, around.signal) + "'"),
                            writer.keys);
    }

    // romvise's run with these arguments.
    ProgramResult Romvise(const std::string& arguments) const { return Run(arguments, ""); }

    // The kill of makemachine's --kill-at put into the machine, which keeps
    // its chip and state.
    void KillAt(const std::string& killAt)
    {
        CProgramFolder killing;
        killing.WriteFile("old.rom", m_inputs.oldRom);
        killing.MakeMachineWith("--gpu old.rom --kill-at " + killAt);
        nlohmann::json machine = nlohmann::json::parse(AsText(m_folder.ReadFile("machine.json")));
        machine["kill"] = nlohmann::json::parse(AsText(killing.ReadFile("machine.json")))["kill"];
        m_folder.WriteFile("machine.json", Bytes(machine.dump(2)));
    }

    // After a stop, the machine goes on running without its stops: the
    // chip, the record and the display driver stay as the stopped run left
    // them, as after a SIGKILL (a power loss would boot the machine and bind
    // the driver).
    void KeepRunning()
    {
        const std::vector<uint8_t> display = m_folder.ReadFile("display.txt");
        PowerOn();
        m_folder.WriteFile("display.txt", display);
    }

    // The last state the display record gives the adapter's driver at the
    // end of a run ("" when none).
    std::string DisplayEnd() const
    {
        const std::vector<uint8_t> record = m_folder.ReadFile("display.txt");
        const std::string text(record.begin(), record.end());
        const std::string end = "end 0000:01:00.0 ";
        const size_t at = text.rfind(end);
        return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
    }

    std::vector<uint8_t> Chip() const { return m_folder.Chip(0); }
    // The EEPROM of the bridge or switch in front of the GPU (empty behind a
    // root port).
    std::vector<uint8_t> BridgeEeprom() const
    {
        for (const char* name : {"bridge0.bin", "plx0.bin"})
        {
            if (Exists(name))
            {
                return ReadFile(name);
            }
        }
        return {};
    }
    // A record stands that a later run can use: one the damage of the past
    // did not leave as it is.
    bool UsableRecordStands() const
    {
        const std::string record = RecordName();
        return std::filesystem::exists(m_folder.PathOf(record)) &&
               m_folder.ReadFile(record) != m_damagedRecord;
    }
    void PowerOn() { PowerBackOn(m_folder); }
    Board BoardOf() const { return {m_inputs, m_flags}; }
    // The firmware a save of the adapter must hold; empty when no file can
    // hold it (the chip may be half-written and no record explains it).
    const std::vector<uint8_t>& AdapterFirmware() const { return m_adapterFirmware; }
    size_t SavedAtLeast() const { return m_savedAtLeast; }
    // What the chip holds for the row's run to start from: the adapter's
    // firmware, or the chip as the past left it when that is not known.
    const std::vector<uint8_t>& Start() const { return m_start; }
    std::vector<uint8_t> ReadFile(const std::string& name) const { return m_folder.ReadFile(name); }
    bool Exists(const std::string& name) const
    {
        return std::filesystem::exists(m_folder.PathOf(name));
    }

private:
    ProgramResult Run(const std::string& arguments, const std::string& keys,
                      bool updater = false) const
    {
        return m_folder.Run(Timed(CommandOf(arguments, updater)), keys);
    }

    static std::string CommandOf(const std::string& arguments, bool updater)
    {
        const std::string program = updater ? std::string("./romuvise") : std::string(ROMVISE_PATH);
        return program + " " + arguments;
    }

    static std::string Timed(const std::string& command)
    {
        return "timeout -k 5 " + std::to_string(kTimeoutSeconds) + " " + command;
    }

    // A bash script that starts the command with SIGINT and SIGTERM at
    // their defaults (a shell's background job would ignore SIGINT), waits
    // until the program itself (not the shell or env before it) ignores the
    // signal, sends it until the program is gone, and ends with its status.
    static std::string StormScript(const std::string& command, const std::string& name, int signal)
    {
        const std::string bit = std::to_string(signal - 1);
        return "env --default-signal=INT,TERM " + command + " < keys.txt & p=$!; " +
               "ignores() { while read -r key value; do case $key in Name:) name=$value;; " +
               "SigIgn:) [ \"$name\" = " + name + " ] && return $(( ((0x$value >> " + bit +
               ") & 1) ^ 1 ));; esac; done < /proc/$p/status; return 1; } 2>/dev/null; " +
               "while kill -0 $p 2>/dev/null && ! ignores; do :; done; while kill -" +
               std::to_string(signal) + " $p 2>/dev/null; do :; done; wait $p";
    }

    void MakePast(const Past& past)
    {
        if (*past.command == 0)
        {
            return;
        }
        const ProgramResult made = Run(past.command, "y\ny\n");
        if (past.stoppedAfter != 0)
        {
            ASSERT_EQ(made.exitCode, kStoppedExitCode) << past.name << "\n" << made.out << made.err;
            PowerOn();
        }
        else
        {
            ASSERT_EQ(made.exitCode, 0) << past.name << "\n" << made.out << made.err;
        }
        if (past.damage != RecordDamage::None)
        {
            m_damagedRecord = Damaged(m_folder.ReadFile(RecordName()), past.damage);
            m_folder.WriteFile(RecordName(), m_damagedRecord);
        }
    }

    // Makes the same machine with the fault in a folder of its own and
    // copies its faults into this machine, which keeps its chip and state.
    void PutFaultIn(const std::string& options)
    {
        CProgramFolder faulted;
        faulted.WriteFile("old.rom", m_inputs.oldRom);
        faulted.MakeMachineWith(options);
        nlohmann::json machine = nlohmann::json::parse(AsText(m_folder.ReadFile("machine.json")));
        PutFaultsIn(machine, nlohmann::json::parse(AsText(faulted.ReadFile("machine.json"))));
        m_folder.WriteFile("machine.json", Bytes(machine.dump(2)));
    }

    // The update record of the GPU, named after its bus address, which a
    // bridge or a switch in front of it moves off bus 1.
    std::string RecordName() const
    {
        for (const auto& entry : std::filesystem::directory_iterator(m_folder.PathOf(".")))
        {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("update-") && name.ends_with(".rec"))
            {
                return name;
            }
        }
        return kRecordName;
    }

    static std::string AsText(const std::vector<uint8_t>& bytes)
    {
        return {bytes.begin(), bytes.end()};
    }

    const Inputs& m_inputs;
    uint32_t m_flags;
    CProgramFolder m_folder;
    std::vector<uint8_t> m_damagedRecord;
    std::vector<uint8_t> m_adapterFirmware;
    size_t m_savedAtLeast = 0;
    std::vector<uint8_t> m_start;
};

bool Succeeded(const ProgramResult& run)
{
    return run.exitCode == 0;
}

// A save writes its file only when the file holds the adapter's firmware
// (a backup's behind it its trailer), and never changes the chip.
void ExpectSaved(const ProgramResult& run, const Writer& writer, const CRowRun& machine,
                 const std::vector<uint8_t>& before)
{
    const std::string text = run.out + run.err;
    EXPECT_TRUE(SameChip(machine.Chip(), before)) << "a save changed the chip\n" << text;
    if (!machine.Exists(writer.saves))
    {
        EXPECT_FALSE(Succeeded(run)) << "a success wrote no file\n" << text;
        return;
    }
    std::vector<uint8_t> saved = machine.ReadFile(writer.saves);
    if (writer.updater && saved.size() >= kBackupTrailer)
    {
        saved.resize(saved.size() - kBackupTrailer);
    }
    // The file holds the firmware's bytes as far as it reaches (the part's
    // erased rest counts as firmware) and reaches far enough.
    const std::vector<uint8_t>& firmware = machine.AdapterFirmware();
    std::vector<uint8_t> held(firmware.begin(),
                              firmware.begin() + std::min(firmware.size(), saved.size()));
    held.resize(saved.size(), 0xFF);
    EXPECT_TRUE(!firmware.empty() && saved.size() >= machine.SavedAtLeast() && saved == held)
        << "a file written (exit " << run.exitCode
        << ") that does not hold the adapter's firmware\n"
        << text;
}

// Judges one finished run by the promise; `reference` is what a healthy run
// of the writer leaves (empty when it failed).
void ExpectPromise(const ProgramResult& run, const Writer& writer, const CRowRun& machine,
                   const std::vector<uint8_t>& before, const std::vector<uint8_t>& reference)
{
    const std::string text = run.out + run.err;
    ASSERT_TRUE(run.exitCode >= 0 && run.exitCode < 124)
        << "the run did not end by itself (exit " << run.exitCode << ")\n"
        << text;
    if (writer.saves != nullptr)
    {
        ExpectSaved(run, writer, machine, before);
        return;
    }
    const std::vector<uint8_t> chip = machine.Chip();
    std::vector<uint8_t> startChip = machine.Start();
    startChip.resize(chip.size(), 0xFF);
    if (Succeeded(run))
    {
        EXPECT_TRUE(writer.intended(chip, startChip, machine.BoardOf()))
            << "a success without the intended content and the board's data\n"
            << text;
        if (!reference.empty())
        {
            EXPECT_TRUE(SameChip(chip, reference)) << "a success unlike a healthy run's\n" << text;
        }
        EXPECT_FALSE(machine.UsableRecordStands()) << "a success left its record\n" << text;
    }
    else
    {
        EXPECT_TRUE(SameChip(chip, before) || machine.UsableRecordStands())
            << "a failure or refusal (exit " << run.exitCode
            << ") changed the chip and left no usable record for it\n"
            << text;
    }
}

bool FinishesFirmwareUpdates(const std::string& writer)
{
    return writer == "flash" || writer == "romuvise";
}

// What the row's run must do with the board's data under the new firmware's
// signature: an update meets the board's data differing from the package's;
// a restore meets it only where an update outdated the board's backup.
UnderSignature SecureFate(const Row& row, const Writer& writer)
{
    const bool outdatedBackup = std::string(writer.name) == "restore" &&
                                PastNamed(row.past).backupFirst != nullptr;
    if (row.kind < 9 || !(FinishesFirmwareUpdates(writer.name) || outdatedBackup))
    {
        return UnderSignature::Kept;
    }
    const uint32_t flags = writer.updater ? FlagsNamed(row.flags).value : 0;
    UnderSignature fate = UnderSignature::Kept;
    for (const BoardPiece* piece : LayoutNamed(row.layout).pieces)
    {
        if ((flags & piece->packageWins) != 0)
        {
            continue; // the package's by design
        }
        if (piece->underSignature == UnderSignature::Refused)
        {
            return UnderSignature::Refused;
        }
        if (piece->underSignature == UnderSignature::Replaced)
        {
            fate = UnderSignature::Replaced;
        }
    }
    return fate;
}

// The GUID gives way with a warning and the run succeeds; differing board
// settings refuse the run with each program's exit code of a refused image
// and the chip as it was; elsewhere no GUID gives way.
void ExpectSecureBoardData(const Row& row, const Writer& writer, const ProgramResult& run,
                           const CRowRun& machine, const std::vector<uint8_t>& before)
{
    const std::string text = run.out + run.err;
    switch (SecureFate(row, writer))
    {
    case UnderSignature::Refused:
        EXPECT_EQ(run.exitCode, writer.updater ? 5 : 2) << text;
        EXPECT_NE(text.find(kSettingsRefused), std::string::npos) << text;
        EXPECT_TRUE(SameChip(machine.Chip(), before)) << "a refusal changed the chip\n" << text;
        break;
    case UnderSignature::Replaced:
        EXPECT_EQ(run.exitCode, 0) << text;
        EXPECT_NE(text.find(kGuidGivesWay), std::string::npos) << text;
        break;
    case UnderSignature::Kept:
        EXPECT_EQ(text.find(kGuidGivesWay), std::string::npos) << text;
        break;
    }
}

std::string RowName(const Row& row)
{
    return std::string(row.writer) + ", kind " + std::to_string(row.kind) + ", part " + row.part +
           ", " + row.fault + ", " + row.flags + ", " + row.layout + ", past: " + row.past + ", " +
           row.surroundings + ", behind " + row.bridge;
}

// What a healthy run of the writer leaves on a healthy chip of this kind
// and part, with these flags and layout; empty when it fails there.
std::vector<uint8_t> Reference(const Writer& writer, const Row& row)
{
    static std::map<std::string, std::vector<uint8_t>> made;
    const std::string key = std::string(writer.name) + "|" + std::to_string(row.kind) + "|" +
                            row.part + "|" + row.flags + "|" + row.layout + "|" + row.bridge;
    if (made.count(key) == 0)
    {
        CRowRun machine(KindOf(row.kind), row.part, "", writer, FlagsNamed(row.flags),
                        LayoutNamed(row.layout), PastNamed("healthy"), row.bridge);
        const ProgramResult run = machine.Run(writer);
        made[key] = Succeeded(run) ? machine.Chip() : std::vector<uint8_t>{};
    }
    return made[key];
}

// A faulted run is compared with a healthy one only from the same healthy
// past (another past may leave other content by design), and a save only by
// the file it writes.
std::vector<uint8_t> ReferenceFor(const Writer& writer, const Row& row)
{
    return std::string(row.past) == "healthy" && writer.saves == nullptr ? Reference(writer, row)
                                                                         : std::vector<uint8_t>{};
}

// A run a signal ended is a failure: the chip as it was, or a usable
// record standing for it; any other run is judged by the promise.
void ExpectPromiseAmid(const ProgramResult& run, const Writer& writer, const CRowRun& machine,
                       const std::vector<uint8_t>& before, const std::vector<uint8_t>& reference)
{
    constexpr int kSignalled = 128;
    if (run.exitCode <= kSignalled)
    {
        ExpectPromise(run, writer, machine, before, reference);
        return;
    }
    ADD_FAILURE() << "signal " << run.exitCode - kSignalled << " ended the run\n"
                  << run.out << run.err;
    EXPECT_TRUE(SameChip(machine.Chip(), before) || machine.UsableRecordStands())
        << "the run a signal ended changed the chip and left no usable record";
}

void ExpectDisplayBound(const CRowRun& machine)
{
    EXPECT_EQ(machine.DisplayEnd(), "end 0000:01:00.0 bound")
        << "the display driver is not given back";
}

// The writer's run amid closed descriptors or a storm of signals: it ends
// as a plain run does (a run with its standard input closed reads no keys,
// which may end it early) and leaves the chip as a plain run leaves it.
void RunAmidRow(const Row& row, const Writer& writer, const Surroundings& around)
{
    CRowRun machine(KindOf(row.kind), row.part, "", writer, FlagsNamed(row.flags),
                    LayoutNamed(row.layout), PastNamed(row.past));
    const std::vector<uint8_t> before = machine.Chip();
    const std::vector<uint8_t> reference = Reference(writer, row);
    const ProgramResult run = machine.RunAmid(writer, around);
    const bool readsKeys = std::string(around.closing).find("<&-") == std::string::npos;
    if (!reference.empty() && readsKeys)
    {
        EXPECT_TRUE(Succeeded(run)) << "a run that succeeds with its surroundings plain failed\n"
                                    << run.out << run.err;
    }
    ExpectPromiseAmid(run, writer, machine, before, reference);
    ExpectDisplayBound(machine);
}

// The writer's run without --auto and --noconfirm, which asks: 'y' to
// whether the card is the board of the waiting record, then the run's own
// confirmation.
Writer AskingRunOf(const Writer& writer)
{
    Writer asking = writer;
    for (const std::string word : {" --auto", " --noconfirm"})
    {
        for (size_t at = asking.arguments.find(word); at != std::string::npos;
             at = asking.arguments.find(word))
        {
            asking.arguments.erase(at, word.size());
        }
    }
    static const std::string keys = "y\ny\nYES\n";
    asking.keys = keys.c_str();
    return asking;
}

// The writer's run, where a stop or a kill left the chip showing the board's
// data whole or erased whole, which is the board's on the user's word alone:
// a run that asks nothing refuses, keeping the chip and the record, and names
// the run of this adapter alone that asks, which the person runs and answers.
ProgramResult RunAskedWhereItMustAsk(const CRowRun& machine, const Writer& writer)
{
    const std::vector<uint8_t> chip = machine.Chip();
    const ProgramResult run = machine.Run(writer);
    if (run.exitCode != 2 || !Contains(run.err, "and a run that asks nothing does not decide it"))
    {
        return run;
    }
    EXPECT_TRUE(SameChip(machine.Chip(), chip)) << "the refusal changed the chip\n" << run.out;
    EXPECT_TRUE(machine.UsableRecordStands()) << "the refusal kept the record\n" << run.out;
    return machine.Run(AskingRunOf(writer));
}

// The writer stopped at a program as a SIGKILL stops it, then run again on
// the machine that kept running: the rerun finishes and gives the display
// driver back.
void RunKilledRow(const Row& row, const Writer& writer)
{
    CRowRun machine(KindOf(row.kind), row.part,
                    FaultNamed("power loss at a program").machineOptions, writer,
                    FlagsNamed(row.flags), LayoutNamed(row.layout), PastNamed(row.past));
    const std::vector<uint8_t> before = machine.Chip();
    const ProgramResult killed = machine.Run(writer);
    if (killed.exitCode != kStoppedExitCode)
    {
        // The writer made no second program.
        ExpectPromise(killed, writer, machine, before, {});
        ExpectDisplayBound(machine);
        return;
    }
    ASSERT_TRUE(machine.UsableRecordStands() || SameChip(machine.Chip(), before))
        << "the killed run left a changed chip without a record\n"
        << killed.out << killed.err;
    machine.KeepRunning();
    const ProgramResult rerun = RunAskedWhereItMustAsk(machine, writer);
    EXPECT_EQ(rerun.exitCode, 0) << "the run after a killed one failed\n" << rerun.out << rerun.err;
    ExpectPromise(rerun, writer, machine, before, ReferenceFor(writer, row));
    ExpectDisplayBound(machine);
}

// The writer killed on the spot at the row's point, then the row's next
// writer on the machine that kept running: the killed run changed the chip
// only under a usable record or by its whole write, and the next run, which must succeed (or, as
// romuvise, find the adapter already updated), keeps the promise and leaves
// the display driver bound. A writer that never reaches the point is judged
// as a plain run.
void RunKilledAtPointRow(const Row& row, const Writer& writer, const Surroundings& around)
{
    CRowRun machine(KindOf(row.kind), row.part, "", writer, FlagsNamed(row.flags),
                    LayoutNamed(row.layout), PastNamed(row.past));
    machine.KillAt(around.killAt);
    const std::vector<uint8_t> before = machine.Chip();
    const ProgramResult killed = machine.Run(writer);
    // The shell reports the kill as 128 and the signal, or passes the
    // signal on (-1).
    constexpr int kSignalled = 128;
    if (killed.exitCode >= 0 && killed.exitCode <= kSignalled)
    {
        ExpectPromise(killed, writer, machine, before, {});
    }
    else
    {
        // Past the record's unlink the write is whole and verified.
        std::vector<uint8_t> start = machine.Start();
        start.resize(machine.Chip().size(), 0xFF);
        ASSERT_TRUE(machine.UsableRecordStands() || SameChip(machine.Chip(), before) ||
                    writer.intended(machine.Chip(), start, machine.BoardOf()))
            << "the killed run left a chip changed by other than its write without a record\n"
            << killed.out << killed.err;
    }
    machine.KeepRunning();
    const Writer& next = WriterNamed(around.next);
    const ProgramResult run = RunAskedWhereItMustAsk(machine, next);
    const bool alreadyUpdated = next.updater && run.exitCode == 1 &&
                                HoldsVersion(machine.Chip(), kPackageVersion, kBoardVersion);
    EXPECT_TRUE(run.exitCode == 0 || alreadyUpdated)
        << "the run after a killed one failed (exit " << run.exitCode << ")\n"
        << run.out << run.err;
    if (!alreadyUpdated)
    {
        ExpectPromise(run, next, machine, before, {});
    }
    ExpectDisplayBound(machine);
}

// A flash refused by the chip's protection stands pending; the row's writer
// (--protectoff, or a package that lifts the protection itself) must lift
// it, and the update after --protectoff must finish.
void RunProtectedRow(const Row& row, const Writer& writer)
{
    CRowRun machine(KindOf(row.kind), row.part, "", writer, FlagsNamed(row.flags),
                    LayoutNamed(row.layout), PastNamed(row.past));
    const std::vector<uint8_t> before = machine.Chip();
    const ProgramResult refused = machine.Romvise("new.rom --auto");
    ASSERT_NE(refused.exitCode, 0) << "the protection refuses the flash\n" << refused.out;
    ASSERT_TRUE(SameChip(machine.Chip(), before)) << refused.out << refused.err;
    const ProgramResult lifted = machine.Run(writer);
    EXPECT_TRUE(Succeeded(lifted)) << "the protection was not lifted\n" << lifted.out << lifted.err;
    ExpectPromise(lifted, writer, machine, before, {});
    if (std::string(writer.name) == "protectoff" && Succeeded(lifted))
    {
        const Writer& updater = WriterNamed("romuvise");
        const ProgramResult update = machine.Run(updater);
        EXPECT_TRUE(Succeeded(update)) << "the update after the protection was lifted failed\n"
                                       << update.out << update.err;
        ExpectPromise(update, updater, machine, before, {});
    }
    ExpectDisplayBound(machine);
}

// Each row ends with the display driver bound, as a run in plain
// surroundings leaves it.
void RunSurroundingsRow(const Row& row)
{
    const Writer& writer = WriterNamed(row.writer);
    const Surroundings& around = SurroundingsNamed(row.surroundings);
    SCOPED_TRACE(RowName(row));
    switch (around.around)
    {
    case Around::ClosedDescriptors:
    case Around::SignalStorm:
        RunAmidRow(row, writer, around);
        break;
    case Around::KilledAtAProgram:
        RunKilledRow(row, writer);
        break;
    case Around::ProtectedRefusedPending:
        RunProtectedRow(row, writer);
        break;
    case Around::KilledAtAPoint:
        RunKilledAtPointRow(row, writer, around);
        break;
    case Around::Plain:
        break;
    }
}

// A command on the GPU leaves the EEPROM of the bridge or switch in front of
// it as it was.
void ExpectBridgeKept(const CRowRun& machine, const std::vector<uint8_t>& before)
{
    EXPECT_TRUE(SameChip(machine.BridgeEeprom(), before)) << "the bridge's EEPROM changed";
}

void RunRow(const Row& row)
{
    if (SurroundingsNamed(row.surroundings).around != Around::Plain)
    {
        RunSurroundingsRow(row);
        return;
    }
    const Writer& writer = WriterNamed(row.writer);
    const Fault& fault = FaultNamed(row.fault);
    SCOPED_TRACE(RowName(row));
    CRowRun machine(KindOf(row.kind), row.part, fault.machineOptions, writer, FlagsNamed(row.flags),
                    LayoutNamed(row.layout), PastNamed(row.past), row.bridge);
    const std::vector<uint8_t> before = machine.Chip();
    const std::vector<uint8_t> bridgeBefore = machine.BridgeEeprom();
    const ProgramResult first = machine.Run(writer);
    const auto& succeeding = PastNamed(row.past).succeeding;
    if (fault.machineOptions.empty() &&
        std::find(succeeding.begin(), succeeding.end(),
                  std::make_pair(std::string(writer.name), std::string(row.flags))) !=
            succeeding.end())
    {
        EXPECT_TRUE(Succeeded(first)) << "a run that must succeed on this past failed\n"
                                      << first.out << first.err;
    }
    if (first.exitCode != kStoppedExitCode)
    {
        ExpectPromise(first, writer, machine, before,
                      fault.machineOptions.empty() ? std::vector<uint8_t>{}
                                                   : ReferenceFor(writer, row));
        ExpectSecureBoardData(row, writer, first, machine, before);
        ExpectBridgeKept(machine, bridgeBefore);
        return;
    }
    ASSERT_TRUE(machine.UsableRecordStands() || SameChip(machine.Chip(), before))
        << "the stopped run left a changed chip without a record\n"
        << first.out << first.err;
    machine.PowerOn();
    const Writer& finisher = *fault.finisher ? WriterNamed(fault.finisher) : writer;
    const ProgramResult second = RunAskedWhereItMustAsk(machine, finisher);
    EXPECT_EQ(second.exitCode, 0) << "the second run after a power loss failed\n"
                                  << second.out << second.err;
    Row finished = row;
    finished.writer = finisher.name;
    ExpectPromise(second, finisher, machine, before, ReferenceFor(finisher, finished));
    ExpectSecureBoardData(finished, finisher, second, machine, before);
    ExpectBridgeKept(machine, bridgeBefore);
}

// Every kind, part and fault, as the table had it first.
void AddFaultRows(const std::string& writer, std::vector<Row>& rows)
{
    for (const TableKind& kind : kTableKinds)
    {
        for (const std::string& part : kParts)
        {
            for (const Fault& fault : kFaults)
            {
                if (*fault.finisher && !FinishesFirmwareUpdates(writer))
                {
                    continue; // the other program finishes a firmware update only
                }
                rows.push_back({WriterNamed(writer).name, kind.kind, part.c_str(), fault.name});
            }
        }
    }
}

// The packaged updater's update and restore under each flag, healthy and
// stopped at an erase and at a program, on an image with every piece.
void AddFlagRows(const std::string& writer, std::vector<Row>& rows)
{
    if (writer != "romuvise" && writer != "restore")
    {
        return;
    }
    for (const TableKind& kind : kTableKinds)
    {
        for (const PackageFlags& flags : kPackageFlags)
        {
            for (const char* fault :
                 {"healthy", "power loss at an erase", "power loss at a program"})
            {
                if (flags.value != 0)
                {
                    rows.push_back({.writer = WriterNamed(writer).name,
                                    .kind = kind.kind,
                                    .part = "EF/3013",
                                    .fault = fault,
                                    .flags = flags.name,
                                    .layout = "no segment, every piece"});
                }
            }
        }
    }
}

// Both programs' flash and the UEFI update on every layout.
void AddLayoutRows(const std::string& writer, std::vector<Row>& rows)
{
    if (!FinishesFirmwareUpdates(writer) && writer != "updateuefi")
    {
        return;
    }
    for (const TableKind& kind : kTableKinds)
    {
        for (const Layout& layout : kLayouts)
        {
            rows.push_back({.writer = WriterNamed(writer).name,
                            .kind = kind.kind,
                            .part = "EF/3013",
                            .fault = "healthy",
                            .layout = layout.name.c_str()});
        }
    }
}

// Every command on every past the chip can have on its kind; a protected
// SST26 besides, on the kinds that reach it directly (the microcontroller
// cannot protect it).
void AddPastRows(const std::string& writer, std::vector<Row>& rows)
{
    for (const TableKind& kind : kTableKinds)
    {
        for (const Past& past : kPasts)
        {
            if (*past.command && (past.secureToo || kind.kind < 9) && !past.backupFirst)
            {
                rows.push_back({.writer = WriterNamed(writer).name,
                                .kind = kind.kind,
                                .part = "EF/3013",
                                .fault = "healthy",
                                .past = past.name});
            }
        }
        if (kind.kind < 9)
        {
            rows.push_back({.writer = WriterNamed(writer).name,
                            .kind = kind.kind,
                            .part = "BF/2658",
                            .fault = "healthy",
                            .past = "write-protected"});
        }
    }
}

// Board data under the new firmware's signature on the secure kinds: both
// programs' updates stopped by a power loss and finished by the next run
// (AddLayoutRows runs them healthy), and the restore of a backup an update
// outdated, healthy and stopped; the GUID and the board settings.
void AddSecureRows(const std::string& writer, std::vector<Row>& rows)
{
    const bool restore = writer == "restore";
    if (!FinishesFirmwareUpdates(writer) && !restore)
    {
        return;
    }
    for (const TableKind& kind : kTableKinds)
    {
        for (const char* layout : {"no segment, GUID", "no segment, board settings"})
        {
            for (const Fault& fault : kFaults)
            {
                const std::string name = fault.name;
                const bool wanted = name.starts_with("power loss at a program")
                                        ? !(restore && *fault.finisher)
                                        : restore && name == "healthy";
                if (kind.kind >= 9 && wanted)
                {
                    rows.push_back({.writer = WriterNamed(writer).name,
                                    .kind = kind.kind,
                                    .part = "EF/3013",
                                    .fault = fault.name,
                                    .layout = layout,
                                    .past = restore ? "updated since its backup" : "healthy"});
                }
            }
        }
    }
}

// Whether the writer passes the point: -b writes no record, the others no
// backup file.
bool PassesKillPoint(const std::string& writer, const std::string& point)
{
    if (writer == "backup")
    {
        return point == "after-unbind" || point == "at-backup-sync";
    }
    return (FinishesFirmwareUpdates(writer) || writer == "restore") && point != "at-backup-sync";
}

// Both programs' updates amid every surrounding on every kind, the kill
// also under the other writers that hand the display driver over, and the
// protected chip's two ways out on every kind; the kills at the named points
// on the kinds 8, 9 and 12.
void AddSurroundingsRows(const std::string& writer, std::vector<Row>& rows)
{
    const bool updates = FinishesFirmwareUpdates(writer);
    const bool handsOverDisplay = updates || writer == "updateuefi" || writer == "restore" ||
                                  writer == "delete" || writer == "erasefull";
    const bool liftsProtection = writer == "romuvise" || writer == "protectoff";
    for (const TableKind& kind : kTableKinds)
    {
        for (const Surroundings& around : kSurroundings)
        {
            Row row{.writer = WriterNamed(writer).name,
                    .kind = kind.kind,
                    .part = "EF/3013",
                    .fault = "healthy",
                    .surroundings = around.name.c_str()};
            switch (around.around)
            {
            case Around::ClosedDescriptors:
            case Around::SignalStorm:
                if (updates)
                {
                    rows.push_back(row);
                }
                break;
            case Around::KilledAtAProgram:
                if (handsOverDisplay)
                {
                    rows.push_back(row);
                }
                break;
            case Around::ProtectedRefusedPending:
                if (liftsProtection)
                {
                    row.flags = writer == "romuvise" ? "0x40" : "no flags";
                    row.past = "write-protected";
                    rows.push_back(row);
                }
                break;
            case Around::KilledAtAPoint:
                if ((kind.kind == 8 || kind.kind == 9 || kind.kind == 12) &&
                    PassesKillPoint(writer, around.point))
                {
                    rows.push_back(row);
                }
                break;
            case Around::Plain:
                break;
            }
        }
    }
}

// Every command behind a ZX22 bridge and a PLX switch on every kind,
// healthy and stopped at a program; the firmware updates also on every part
// and stopped at an erase.
void AddBridgeRows(const std::string& writer, std::vector<Row>& rows)
{
    const bool updates = FinishesFirmwareUpdates(writer);
    for (const TableKind& kind : kTableKinds)
    {
        for (const char* bridge : {"zx22", "plx"})
        {
            for (const std::string& part : kParts)
            {
                for (const char* fault :
                     {"healthy", "power loss at a program", "power loss at an erase"})
                {
                    const bool everyone =
                        part == kParts.front() && std::string(fault) != "power loss at an erase";
                    if (updates || everyone)
                    {
                        rows.push_back({.writer = WriterNamed(writer).name,
                                        .kind = kind.kind,
                                        .part = part.c_str(),
                                        .fault = fault,
                                        .bridge = bridge});
                    }
                }
            }
        }
    }
}

std::vector<Row> RowsOf(const std::string& writer)
{
    std::vector<Row> rows;
    if (WholeTable())
    {
        AddFaultRows(writer, rows);
        AddFlagRows(writer, rows);
        AddLayoutRows(writer, rows);
        AddPastRows(writer, rows);
        AddSecureRows(writer, rows);
        AddSurroundingsRows(writer, rows);
        AddBridgeRows(writer, rows);
        return rows;
    }
    std::copy_if(kSample.begin(), kSample.end(), std::back_inserter(rows),
                 [&](const Row& row) { return writer == row.writer; });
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
                                         "flashvarnex", "updateuefi", "delete", "erasefull",
                                         "restore", "test", "readtest", "protecton", "protectoff",
                                         "save", "backup"),
                         [](const testing::TestParamInfo<const char*>& info)
                         { return std::string(info.param); });
} // namespace
