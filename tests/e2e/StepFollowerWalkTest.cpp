// A seeded random walk over a machine of one to three adapters: the walk
// stops updates (a power loss at an erase or a program of romuvise or
// romvise), swaps and rotates cards, gives two boards the package's serial
// number and 0x85 block, puts a blank card into a slot, and runs romuvise and
// romvise --pcisegbus=X FILE. After every run it does what the run told the
// user to do, exactly as printed: each refusal's step ("ERROR: The update
// record ... cannot be used: ..."), each note's ("NOTE: ... its record stays,
// and romvise --pcisegbus=S FILE finishes it ...") and each line of the
// closing note ("NOTE: The run ended before it reached ..."). It runs the
// printed romvise commands, FILE being the package's firmware file and the
// printed options kept, and puts cards back in the slots the text names.
// Where a run asks whether the card is the board an update record stands for
// ("Is this card the board ..., whose update did not finish in slot S?"), or
// a step turns on whether a card was moved, the walk answers from its own
// knowledge of where each card has been; it types each answer once the
// question shows. Some lanes draw the answers of the walk's own runs ('y',
// 's' or an abort at a confirmation; the truth, 'y' or 'n', or an abort at
// the question whether a card is a record's board) and the package's flags
// (0x8 with a package whose subsystem differs from the boards', 0x20, 0x100,
// 0x1000); a run a printed step names is answered yes and truly.
//
// A record whose board is not in its slot is kept for that board: a run
// over another card there (another board, a blank card, a board given the
// same data) sets it aside ("kept-....rec") and writes that card, and a later
// run finishes it where its board is found, in any slot. The walk strands
// boards so on purpose: it stops a board's update, puts another card in its
// slot and updates it, moves the board to another slot, and brings it home
// there, in its own slot, or only at the end. It tracks every record, in a
// slot or kept, by the notes the runs print and the files in the state
// folder. The lanes: plain adapters; secure adapters, where a card is its
// chip and its GPU's ECID (both move together, a blank card brings an ECID
// of its own, and every firmware written is signed); both, stranding boards
// on most operations; both again under drawn flags and answers; a machine
// of two kinds (6 and 8, a pack of an image for each), where a card's kind
// moves with it; a machine of one adapter, whose board leaves it for a
// blank card and comes back; twins, two boards given the package's serial
// and 0x85 block, alike or differing only in their settings, one or both
// stopped, then swapped, the stopped one replaced by its twin, or left; and
// the state folder an earlier release left: its stops' records in the first,
// second or third format (what that release wrote at the same stop: the
// content before alone, then the target with it, then the board's content;
// none with an ECID), and its locks without the writer's mark. The last two
// lanes give plain boards settings of their own and judge them, stamp flag
// 0x20 in one seed of two, and run romvise --auto in one of two of the
// walk's own romvise runs.
//
// The walk knows each card's own data: its Varnex serial number and its 0x85
// block. What it holds to:
//   - a step followed works: a romvise run it names ends without an error
//     (a romuvise run does not end at that adapter), it never settles a
//     record while the card the record stands for is in another slot, and it
//     never leads back to the note that named it, nor to the same refusal
//     twice; a refusal that names its cause and no step is followed by
//     nothing;
//   - no run settles a slot's record on another card, keeps a record for its
//     board while that board is in the slot, or finishes a kept record on a
//     card other than its board; a kept record goes only where a run says it
//     finishes it on its board (and stays kept where that run then writes
//     nothing);
//   - no run settles a record (finishes it, or removes it as done) on a card
//     whose chip showed that record's firmware whole with no ECID to decide
//     (a stop before its first erase, a write done before its record went, a
//     card given the same data), but on a 'y' to the question that named its
//     board in that slot; a run that asks nothing (flag 0x20, romvise --auto)
//     never asks that question;
//   - every run ends by itself, before a deadline;
//   - at the end (every card back in its own slot, the power on, the last
//     update's steps followed) each board holds its own data, with the new
//     firmware, or with its old firmware under a record (its slot's or one
//     kept for it) that stands for it; no record is kept for a board that
//     holds the new firmware; no board holds another board's data, nor the
//     package's where it had its own; a blank card holds no board's data
//     (where the walk judges settings: each board holds its own, but the
//     package's in the new firmware of a package that replaces them).
// A failing walk prints its seed, its operations, and every run with its
// output. CI walks a few short seeds of each lane and the scripted walks;
// ROMVISE_FULL_POWER_SWEEP walks many longer ones; ROMVISE_STEPWALK_SEED=<n>
// replays one seed (ROMVISE_STEPWALK_OPS=<count> sets its length), and
// ROMVISE_STEPWALK_PROGRAMS=<build folder> runs the romvise, romuvise and
// romstamp built there in place of this build's.

#include "ProgramRun.h"
#include "WalkModel.h"
#include "common/core/crypto/digitalsignature/Digests.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <tuple>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The unity build joins this file with the other e2e tests: the walk's names
// live in a namespace of their own.
namespace stepwalk
{
namespace
{
// A run still going after this long does not end by itself; timeout then
// exits with 124.
constexpr int kDeadlineSeconds = 60;
constexpr int kDeadlineExit = 124;
// The runs one following of steps may take before it counts as endless.
constexpr size_t kMostFollowedRuns = 24;

// The package's firmware file: on a machine of two kinds, a pack of an image
// for each ("new-0800.rom" and "new-0610.rom", as the firmware a user gives
// two boards is "given-0800.rom" and "given-0610.rom").
const char* const kFirmwareFile = "new.rom";
const char* const kTwoKindsFirmwareFile = "new.krr";
constexpr uint32_t kOldVersion = 0x84041B00;
// The firmware a user gives two boards, with the package's data.
constexpr uint32_t kGivenVersion = 0x84041B80;
constexpr uint32_t kNewVersion = 0x84041C00;
// The package flags a walk stamps: one accepting an adapter whose subsystem
// differs from the image's (the walk's package then differs from its boards':
// romvise steps carry --overridesub), one asking no confirmation, one
// replacing the board's settings (romvise steps carry --nopreserve), and one
// merging the adapter's Varnex store (its backup block written first).
constexpr uint32_t kAnySubsystemFlag = 0x8;
constexpr uint32_t kNoConfirmationFlag = 0x20;
constexpr uint32_t kReplaceSettingsFlag = 0x100;
constexpr uint32_t kMergeVarnexFlag = 0x1000;
// The boards' subsystem, and the package's where it differs.
const char* const kBoardSubsystem = "7E2B:0001";
const char* const kOtherSubsystem = "7E2B:0002";

// A board's own data; its settings (hex digits of its preservation table's
// slot) only on a walk that gives boards settings and judges them.
struct BoardData
{
    std::string serial;
    std::string block; // hex digits of the 0x85 block's payload
    std::string settings = {};
};
const BoardData kPackageData{"PACKAGE9", "C0DEC0DE0FACCAEE"};
const BoardData kCardData[] = {{"SERIALAA", "AAAAAAAA0BB0A4D0"},
                               {"SERIALBB", "BBBBBBBB0BB0A4D0"},
                               {"SERIALCC", "CCCCCCCC0BB0A4D0"}};
// The settings of the walk's boards, of the package, and of two boards the
// user gives the package's serial and 0x85 block with settings of their own.
const char* const kCardSettings[] = {"5E7700AA0C0FFEE1", "5E7700BB0C0FFEE2", "5E7700CC0C0FFEE3"};
const char* const kPackageSettings = "5E7700990C0FFEE9";
const char* const kTwinSettings[] = {"5E77007A0C0FFEE7", "5E77007B0C0FFEE8"};

struct Programs
{
    std::string romvise;
    std::string romuvise;
    std::string romstamp;
};

Programs ProgramsUnderTest()
{
    if (const char* folder = std::getenv("ROMVISE_STEPWALK_PROGRAMS"))
    {
        const std::string base = folder;
        return {base + "/app/romvise", base + "/app/romuvise", base + "/tools/romstamp"};
    }
    return {ROMVISE_PATH, ROMUVISE_PATH, ROMSTAMP_PATH};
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

std::string HexText(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

std::vector<uint8_t> VersionBytes(uint32_t version)
{
    return {static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8),
            static_cast<uint8_t>(version >> 16), static_cast<uint8_t>(version >> 24)};
}

bool HoldsBytes(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& part)
{
    return !part.empty() &&
           std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
}

// GPU N of a machine makemachine makes sits at bus N + 1.
std::string AddressOf(size_t slot)
{
    char text[16];
    std::snprintf(text, sizeof text, "0:%x:0.0", static_cast<unsigned>(slot + 1));
    return text;
}

std::string RecordNameOf(size_t slot)
{
    char text[40];
    std::snprintf(text, sizeof text, "update-0000-%02x-00.0.rec", static_cast<unsigned>(slot + 1));
    return text;
}

std::optional<size_t> SlotOfBus(const std::string& bus, size_t slots)
{
    const unsigned long number = std::stoul(bus, nullptr, 16);
    if (number == 0 || number > slots)
    {
        return std::nullopt;
    }
    return number - 1;
}

// A slot as romvise's --pcisegbus takes it ("0:2:0.0"), or a record's file
// name or path ("update-0000-02-00.0.rec"), or a location as the programs
// show it ("S:00,B:02,D:00,F:00").
std::optional<size_t> SlotOf(const std::string& text, size_t slots)
{
    static const std::regex kAddress(R"(^(?:[0-9a-fA-F]+:)?([0-9a-fA-F]+):0+\.0$)");
    static const std::regex kRecord(R"(update-[0-9a-f]{4}-([0-9a-f]{2})-00\.0\.rec$)");
    static const std::regex kLocation(R"(^S:[0-9A-F]+,B:([0-9A-F]+),D:00,F:00$)");
    std::smatch match;
    if (std::regex_search(text, match, kAddress) || std::regex_search(text, match, kRecord) ||
        std::regex_search(text, match, kLocation))
    {
        return SlotOfBus(match[1].str(), slots);
    }
    return std::nullopt;
}

// What a chip's firmware (its expansion-ROM chain) holds of the walk's
// firmware versions and board data.
struct Seen
{
    std::set<uint32_t> versions;
    std::set<std::string> serials;
    std::set<std::string> blocks;
    std::set<std::string> settings;
};

Seen See(const std::vector<uint8_t>& chip, const std::vector<BoardData>& known)
{
    const std::vector<uint8_t> firmware(
        chip.begin(), chip.begin() + static_cast<std::ptrdiff_t>(walk::FirmwareEnd(chip)));
    Seen seen;
    for (const uint32_t version : {kOldVersion, kGivenVersion, kNewVersion})
    {
        if (HoldsBytes(firmware, VersionBytes(version)))
        {
            seen.versions.insert(version);
        }
    }
    for (const BoardData& data : known)
    {
        if (HoldsBytes(firmware, Bytes(data.serial)))
        {
            seen.serials.insert(data.serial);
        }
        if (HoldsBytes(firmware, HexBytes(data.block)))
        {
            seen.blocks.insert(data.block);
        }
        if (HoldsBytes(firmware, HexBytes(data.settings)))
        {
            seen.settings.insert(data.settings);
        }
    }
    return seen;
}

// Every board data the walk may find on a chip: its boards', the package's,
// and the settings of boards given the package's data with their own.
std::vector<BoardData> KnownData()
{
    std::vector<BoardData> known;
    for (size_t card = 0; card < std::size(kCardData); ++card)
    {
        known.push_back({kCardData[card].serial, kCardData[card].block, kCardSettings[card]});
    }
    known.push_back({kPackageData.serial, kPackageData.block, kPackageSettings});
    for (const char* settings : kTwinSettings)
    {
        known.push_back({"", "", settings});
    }
    return known;
}

std::string Describe(const Seen& seen)
{
    std::ostringstream text;
    text << "{versions";
    for (const uint32_t version : seen.versions)
    {
        text << " " << std::hex << std::uppercase << version << std::dec;
    }
    text << "; serials";
    for (const std::string& serial : seen.serials)
    {
        text << " " << serial;
    }
    text << "; 0x85 blocks";
    for (const std::string& block : seen.blocks)
    {
        text << " " << block;
    }
    if (!seen.settings.empty())
    {
        text << "; settings";
        for (const std::string& settings : seen.settings)
        {
            text << " " << settings;
        }
    }
    return text.str() + "}";
}

// The walk's operations.
enum class OpKind
{
    Stop,     // a power loss at an erase or a program of a run on `slots[0]`
    Swap,     // the cards of two slots exchanged, the power off
    Rotate,   // three cards each moved on one slot
    SameData, // two boards erased and given the package's data
    SettingsTwins, // the same, each with settings of its own
    Blank,    // a blank card (erased chip, another GPU) in place of the card
    Updater,  // romuvise, answering y
    Romvise,  // romvise --pcisegbus=X FILE
    CardTo,   // card `card` put into `slots[0]`; the card there takes its place
              // (its slot, or out of the machine)
    // Drawn only: a board stranded away from its record, which the walk
    // does as the operations PlanStranding draws for it.
    Strand,
    // Drawn only: two boards given the same data and stopped, one or both,
    // as the operations PlanTwins draws.
    Twins,
};

struct Op
{
    OpKind kind;
    std::vector<size_t> slots;
    // Stop: the program stopped (romuvise, else romvise), the fault and its count.
    bool updater = false;
    std::string fault = {};
    int count = 0;
    std::optional<size_t> card = std::nullopt;
    // Stop: the stop was an earlier release's, whose state folder holds its
    // record in this format and no writer's marks; 0 for this build's.
    uint32_t format = 0;
};

std::string Describe(const Op& op)
{
    std::string slots;
    for (const size_t slot : op.slots)
    {
        slots += (slots.empty() ? "" : ", ") + std::string("slot ") + AddressOf(slot);
    }
    switch (op.kind)
    {
    case OpKind::Stop:
        return std::string("stop ") + (op.updater ? "romuvise" : "romvise") +
               (op.format != 0 ? " of an earlier release (records of format " +
                                     std::to_string(op.format) + ", locks without marks)"
                               : "") +
               " at " + slots + " (" + op.fault + " " + std::to_string(op.count) +
               "), then power on";
    case OpKind::Swap:
        return "swap the cards of " + slots;
    case OpKind::Rotate:
        return "rotate the cards of " + slots + " (each to the next)";
    case OpKind::SameData:
        return "give the boards of " + slots + " the package's serial and 0x85 block";
    case OpKind::SettingsTwins:
        return "give the boards of " + slots +
               " the package's serial and 0x85 block, each with settings of its own";
    case OpKind::Blank:
        return "put a blank card in " + slots;
    case OpKind::Updater:
        return "run romuvise";
    case OpKind::Romvise:
        return "run romvise at " + slots;
    case OpKind::CardTo:
        return "put a card into " + slots;
    case OpKind::Strand:
        return "strand the board of " + slots;
    case OpKind::Twins:
        return "stop twins at " + slots;
    }
    return "";
}

// How the follower chooses where the printed text offers two ways: the
// closing note's steps before the refusal's or after them, and a refusal's
// run of "the card in this slot meanwhile" before putting the board back or
// not at all. Unset: drawn from the walk's seed at each choice.
struct Choices
{
    std::optional<bool> noteFirst;
    std::optional<bool> meanwhile;
};

// A card: its own data (none for a blank card), the firmware it held before
// the package, its own slot (none for a blank card, which only visits), and
// its model (the walk's index).
struct WalkCard
{
    std::string name;
    BoardData data;
    uint32_t version = 0;
    std::optional<size_t> home;
    size_t model = 0;
};

// What a run was, so that "run the update" repeats it, at a slot it names.
struct RunContext
{
    bool updater = false;
    std::string options;           // romvise's options in front of FILE
    std::optional<size_t> slot;    // romvise's slot, or where romuvise ended
};

// One thing a printed step asks.
struct Action
{
    enum class Kind
    {
        Romvise, // romvise --pcisegbus=`slot` `options` FILE
        Again,   // the run that printed the step, at `slot`
        CardTo,  // card `card` put into `slot`
    };
    Kind kind;
    size_t slot = 0;
    std::string options = {};
    size_t card = 0;
};

// The actions of one step, and the text they follow.
struct Group
{
    std::string text;
    std::vector<Action> actions;
    RunContext context;
    // A refusal's step: the file of the record it refused (a slot's, or one
    // kept for its board). Once an earlier step settled that record, the step
    // no longer applies.
    std::string recordFile = {};
};

// What the programs print in each question they ask ("Press 'y' to confirm",
// "Please press 'y' to continue").
const std::string kQuestion = "'y' to ";
// The question whether the card in a slot is the board an update record
// stands for ("Is this card the board ..., whose update did not finish in
// slot S? Press 'y' if it is, 'n' if it is another card ...").
const std::string kBoardQuestion = "Press 'y' if it is, 'n' if it is another card";
// The refusal of a card another slot's stopped update left half-written.
const std::string kPutTheCardBack = "its card was moved from there): put the card back in that slot";

// Where the next question's marker (either kind) begins at or after `from`,
// and its length; npos when none shows.
std::pair<size_t, size_t> NextQuestion(const std::string& shown, size_t from)
{
    const size_t plain = shown.find(kQuestion, from);
    const size_t board = shown.find(kBoardQuestion, from);
    if (board != std::string::npos && (plain == std::string::npos || board < plain))
    {
        return {board, kBoardQuestion.size()};
    }
    return {plain, kQuestion.size()};
}

// Gives the key (one character, sent with a line end) to a question: `shown`
// is the program's standard output up to the question's marker, `prompt` the
// whole line the marker stands in ("Press 'y' to confirm ('s' to skip, 'a' to
// abort): ").
using Answerer = std::function<char(const std::string& shown, const std::string& prompt)>;

// The line of output the question's marker at `at` stands in, once it has
// shown whole (up to the colon that ends every prompt); none before that.
std::optional<std::string> PromptAt(const std::string& shown, size_t at)
{
    const size_t begin = shown.rfind('\n', at);
    const size_t end = shown.find('\n', at);
    const std::string line = shown.substr(begin == std::string::npos ? 0 : begin + 1,
                                          end == std::string::npos ? std::string::npos
                                                                   : end - (begin + 1));
    if (line.find(':', at - (begin == std::string::npos ? 0 : begin + 1)) == std::string::npos)
    {
        return std::nullopt;
    }
    return line;
}

// Runs `command` (which ends by itself: it carries its own deadline) in the
// folder on its machine, its standard input a pipe the walk types into: each
// question is answered once its prompt shows, from what the run has shown
// before it. A run still going a while past its deadline is killed.
ProgramResult RunAnswering(const CProgramFolder& folder, const std::string& command,
                     const Answerer& answer)
{
    const std::string keys = folder.PathOf("keys.fifo");
    if (!std::filesystem::exists(keys) && mkfifo(keys.c_str(), 0600) != 0)
    {
        ADD_FAILURE() << "mkfifo " << keys;
        return {};
    }
    // A question to a program that has ended is typed into no pipe.
    signal(SIGPIPE, SIG_IGN);
    // The last run's output is gone before this one starts.
    std::filesystem::remove(folder.PathOf("out.txt"));
    std::filesystem::remove(folder.PathOf("err.txt"));
    const std::string line = "cd '" + folder.PathOf(".") + "' && ROMVISE_MACHINE=machine.json " +
                             command + " < keys.fifo > out.txt 2> err.txt";
    const pid_t pid = fork();
    if (pid == 0)
    {
        execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(kDeadlineSeconds + 15);
    int typing = -1;
    int status = 0;
    size_t answered = 0;
    for (bool ended = false; !ended;)
    {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended && Clock::now() > giveUp)
        {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        if (typing < 0 && !ended)
        {
            // Open once the shell has opened its end for reading.
            typing = open(keys.c_str(), O_WRONLY | O_NONBLOCK);
        }
        const std::vector<uint8_t> bytes = folder.ReadFile("out.txt");
        const std::string shown(bytes.begin(), bytes.end());
        size_t questions = 0;
        for (auto [at, length] = NextQuestion(shown, 0); at != std::string::npos;
             std::tie(at, length) = NextQuestion(shown, at + 1))
        {
            if (++questions > answered && typing >= 0)
            {
                const std::optional<std::string> prompt = PromptAt(shown, at);
                if (!prompt)
                {
                    // The rest of the prompt is still to come.
                    break;
                }
                const char key[] = {answer(shown.substr(0, at + length), *prompt), '\n'};
                if (write(typing, key, sizeof key) != static_cast<ssize_t>(sizeof key))
                {
                    break;
                }
                ++answered;
            }
        }
        if (!ended)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    if (typing >= 0)
    {
        close(typing);
    }
    ProgramResult run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const std::vector<uint8_t> out = folder.ReadFile("out.txt");
    const std::vector<uint8_t> err = folder.ReadFile("err.txt");
    run.out.assign(out.begin(), out.end());
    run.err = WithoutSimulatedMachineNote(std::string(err.begin(), err.end()));
    return run;
}

// The adapters a walk's machine is made of. A secure adapter (one with the
// Kestrix microcontroller) takes only firmware signed under the machine's
// root; its card is its chip and its GPU's ECID, which move together.
struct Model
{
    const char* deviceId;
    bool secure;
    int deviceKind;
};
constexpr Model kPlainModels[] = {{"0800", false, 8}, {"0610", false, 6}};
constexpr Model kSecureModels[] = {{"0C00", true, 12}, {"0A00", true, 10}};

// A walk's machine and package: the model of each slot's own card (a
// machine of two kinds has both models; a blank card is of the kind of the
// card it replaces), the package's flags, whether the walk's own runs draw
// their answers ('y', 's' or an abort at a confirmation, an abort at the
// question whether a card is a record's board) or answer yes, and how many
// operations it draws that strand a board, for every ten of the others.
struct WalkSetup
{
    std::vector<Model> slotModels;
    uint32_t flags = 0;
    bool drawAnswers = false;
    size_t strandings = 1;
    // The boards carry settings of their own (the package its own), which
    // the walk judges with their serials and 0x85 blocks: on plain adapters.
    bool settings = false;
    // How many operations drawn stop boards given the same data, for every
    // ten of the others.
    size_t twins = 0;
    // The walk's own romvise runs carry --auto, and so ask nothing, in one
    // of two.
    bool autoRuns = false;
};

// The options romvise takes to write as the package does.
std::string RomviseOptionsOf(uint32_t flags)
{
    return std::string((flags & kAnySubsystemFlag) != 0 ? " --overridesub" : "") +
           ((flags & kReplaceSettingsFlag) != 0 ? " --nopreserve" : "");
}

// makefirmware's option that gives a firmware these settings; none for none.
std::string SettingsOption(const std::string& settings)
{
    return settings.empty() ? "" : "--board-settings " + settings + " ";
}

// The firmware given the `twin`th of two boards that differ only in their
// settings, beside the one given two boards alike ("given.rom").
std::string TwinsFileOf(size_t twin, const std::string& given)
{
    return "twin" + std::to_string(twin) + "-" + given;
}

// An update record's contents (README: a header of 57 bytes, whose bytes 8-11
// give the format; then the payload): the kind of write, the firmware before
// it, its target, the board's content, the hash of the GPU's ECID and how far
// its write got. A record of the first format holds the content before
// alone; those of the first two formats hold no board's content apart (the
// content before is the board's), those of the first three no ECID, and
// those of the first five no mark of how far the write got.
struct RecordContents
{
    uint32_t format = 0;
    uint32_t kind = 0;
    std::vector<uint8_t> before;
    std::vector<uint8_t> target;
    std::vector<uint8_t> board;
    std::vector<uint8_t> ecid;
    // The mark (the product's WriteProgress); 0 where the record has none.
    uint32_t progress = 0;
};

constexpr size_t kRecordHeaderSize = 57;
// From the fifth format on, the record's ID follows the header; from the
// sixth, the payload's fields end with the write's mark.
constexpr size_t kRecordIdSize = 16;
constexpr uint32_t kIdFormat = 5;
constexpr uint32_t kCurrentFormat = 6;
// The marks that vouch for a record (WriteProgress): its write never touched
// its board, read back whole, or programmed its target whole.
constexpr uint32_t kMarkBegun = 1;
constexpr uint32_t kMarkReadBack = 3;
constexpr uint32_t kMarkProgrammedWhole = 4;
constexpr size_t kRecordFormatAt = 8;
constexpr uint32_t kWholeImageKind = 1;

uint32_t LittleEndian32(const std::vector<uint8_t>& bytes, size_t at)
{
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) |
           (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

void AppendLittleEndian32(std::vector<uint8_t>& bytes, size_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
    {
        bytes.push_back(static_cast<uint8_t>(value >> shift));
    }
}

std::optional<RecordContents> ReadRecord(const std::vector<uint8_t>& bytes)
{
    if (bytes.size() < kRecordHeaderSize)
    {
        return std::nullopt;
    }
    RecordContents record;
    record.format = LittleEndian32(bytes, kRecordFormatAt);
    const size_t payloadAt = kRecordHeaderSize + (record.format >= kIdFormat ? kRecordIdSize : 0);
    if (bytes.size() < payloadAt)
    {
        return std::nullopt;
    }
    const std::vector<uint8_t> payload(bytes.begin() + static_cast<std::ptrdiff_t>(payloadAt),
                                       bytes.end());
    if (record.format == 1)
    {
        record.kind = kWholeImageKind;
        record.before = record.board = payload;
        return record;
    }
    // The kind and the lengths, one word each: the content before, the
    // target, the board's content (from the third format on) and the ECID
    // hash (from the fourth); from the sixth, the write's mark.
    const size_t lengths = std::min<size_t>(record.format, 4);
    const size_t words = 1 + lengths + (record.format >= kCurrentFormat ? 1 : 0);
    if (record.format < 2 || record.format > kCurrentFormat || payload.size() < 4 * words)
    {
        return std::nullopt;
    }
    record.kind = LittleEndian32(payload, 0);
    if (record.format >= kCurrentFormat)
    {
        record.progress = LittleEndian32(payload, 4 * (1 + lengths));
    }
    size_t at = 4 * words;
    std::vector<std::vector<uint8_t>*> contents = {&record.before, &record.target, &record.board,
                                                   &record.ecid};
    for (size_t word = 1; word <= lengths; ++word)
    {
        const size_t length = LittleEndian32(payload, 4 * word);
        if (at + length > payload.size())
        {
            return std::nullopt;
        }
        contents[word - 1]->assign(payload.begin() + static_cast<std::ptrdiff_t>(at),
                                   payload.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    if (record.board.empty())
    {
        record.board = record.before;
    }
    return record;
}

// The record an earlier release wrote at the same stop, from this build's:
// its header, the format of that release, and the payload that format holds.
// None where that release wrote no such record: a write other than a whole
// image's in the first format, or a board's content apart from the content
// before in the first two.
std::optional<std::vector<uint8_t>> EarlierFormatOf(const std::vector<uint8_t>& bytes,
                                                    uint32_t format)
{
    const std::optional<RecordContents> record = ReadRecord(bytes);
    if (!record || record->format != kCurrentFormat || format < 1 || format > 3 ||
        (format < 3 && record->board != record->before) ||
        (format == 1 && record->kind != kWholeImageKind))
    {
        return std::nullopt;
    }
    std::vector<uint8_t> payload;
    if (format == 1)
    {
        payload = record->before;
    }
    else
    {
        const bool boardApart = record->board != record->before;
        AppendLittleEndian32(payload, record->kind);
        AppendLittleEndian32(payload, record->before.size());
        AppendLittleEndian32(payload, record->target.size());
        if (format == 3)
        {
            AppendLittleEndian32(payload, boardApart ? record->board.size() : 0);
        }
        for (const std::vector<uint8_t>* content : {&record->before, &record->target})
        {
            payload.insert(payload.end(), content->begin(), content->end());
        }
        if (boardApart)
        {
            payload.insert(payload.end(), record->board.begin(), record->board.end());
        }
    }
    // The header up to the payload's length, the format changed; then the
    // length and the payload's SHA-256.
    std::vector<uint8_t> earlier(bytes.begin(), bytes.begin() + kRecordHeaderSize - 4 - kSha256Size);
    earlier[kRecordFormatAt] = static_cast<uint8_t>(format);
    AppendLittleEndian32(earlier, payload.size());
    uint8_t digest[kSha256Size];
    Sha256(payload.data(), payload.size(), digest);
    earlier.insert(earlier.end(), digest, digest + kSha256Size);
    earlier.insert(earlier.end(), payload.begin(), payload.end());
    return earlier;
}

// A record kept for its board: the card it stands for, and the slot its
// update stopped in.
struct KeptRecord
{
    size_t card;
    size_t slot;
};

// A blank card's GPU: an ECID no other card of the walk has.
nlohmann::json BlankCardsEcid(size_t card)
{
    return std::vector<int>(32, static_cast<int>(0x60 + card));
}

class CStepWalk
{
public:
    CStepWalk(const Programs& programs, const WalkSetup& setup, uint32_t seed, Choices choices)
        : m_programs(programs), m_slots(setup.slotModels.size()),
          m_secure(setup.slotModels.front().secure), m_choices(choices),
          m_strandings(setup.strandings), m_twins(setup.twins), m_drawAnswers(setup.drawAnswers),
          m_autoRuns(setup.autoRuns), m_flags(setup.flags), m_random(seed)
    {
        // A secure adapter's signature fixes the settings in its firmware:
        // its boards keep the package's, and no two differ in them alone.
        const bool settings = setup.settings && !m_secure;
        for (const Model& model : setup.slotModels)
        {
            if (std::none_of(m_models.begin(), m_models.end(), [&](const Model& known)
                             { return std::string(known.deviceId) == model.deviceId; }))
            {
                m_models.push_back(model);
            }
        }
        m_packageFile = m_models.size() == 1 ? kFirmwareFile : kTwoKindsFirmwareFile;
        // A secure adapter's chip is small (a 64 KiB part keeps its runs
        // short): its firmware is made to fit it, and signed.
        const auto makefirmware = [&](const Model& model, const char* subsystem)
        {
            return std::string(MAKEFIRMWARE_PATH) + " --device-id " + model.deviceId +
                   " --subsystem " + subsystem + (m_secure ? " --size 1000 --sign keys " : " ");
        };
        std::string machine = m_secure ? "--part C2/2010 --root-certificate keys" : "";
        for (size_t slot = 0; slot < m_slots; ++slot)
        {
            const Model& model = setup.slotModels[slot];
            const std::string name = "card" + std::to_string(slot) + ".rom";
            BoardData data = kCardData[slot];
            data.settings = settings ? kCardSettings[slot] : "";
            Make(makefirmware(model, kBoardSubsystem) + SettingsOption(data.settings) +
                 "--varnex-serial " + data.serial + " --board-block " + data.block +
                 " --version 84041B00 " + name);
            machine += " --gpu " + name + ":" + model.deviceId;
            m_cards.push_back({std::string(1, static_cast<char>('A' + slot)), data, kOldVersion,
                               slot, ModelIndex(model)});
            m_inSlot.push_back(slot);
        }
        std::string pack;
        std::string kinds;
        for (const Model& model : m_models)
        {
            const std::string suffix =
                m_models.size() == 1 ? ".rom" : "-" + std::string(model.deviceId) + ".rom";
            const std::string newFile = "new" + suffix;
            const std::string packageSettings =
                SettingsOption(settings ? kPackageSettings : "");
            m_givenFiles.push_back("given" + suffix);
            Make(makefirmware(model, (setup.flags & kAnySubsystemFlag) != 0 ? kOtherSubsystem
                                                                              : kBoardSubsystem) +
                 packageSettings + "--varnex-serial " + kPackageData.serial + " --board-block " +
                 kPackageData.block + " --version 84041C00 " + newFile);
            const std::string given = makefirmware(model, kBoardSubsystem) + "--varnex-serial " +
                                      kPackageData.serial + " --board-block " +
                                      kPackageData.block + " --version 84041B80 ";
            Make(given + packageSettings + m_givenFiles.back());
            // The firmware given two boards that differ only in their settings.
            for (size_t twin = 0; twin < std::size(kTwinSettings) && settings; ++twin)
            {
                Make(given + SettingsOption(kTwinSettings[twin]) + TwinsFileOf(twin, m_givenFiles.back()));
            }
            pack += " --pack " + newFile;
            kinds += (kinds.empty() ? "" : " and ") + std::string(model.deviceId);
        }
        if (m_models.size() > 1)
        {
            Make(std::string(MAKEFIRMWARE_PATH) + pack + " " + m_packageFile);
        }
        m_folder.MakeMachineWith(machine);
        std::filesystem::copy_file(m_programs.romuvise, m_folder.PathOf("romuvise"));
        Make(m_programs.romstamp +
             (setup.flags == 0 ? std::string() : " --flags " + HexText(setup.flags)) +
             " romuvise " + m_packageFile);
        m_packageOptions = RomviseOptionsOf(setup.flags);
        m_log = "machine: " + std::to_string(m_slots) + " adapter" + (m_slots == 1 ? " " : "s ") +
                kinds + (m_secure ? " (signed firmware, ECIDs moving with the cards)" : "") +
                (m_models.size() > 1 ? " (each card's kind moving with it)" : "") +
                (setup.flags == 0 ? "" : ", package flags " + HexText(setup.flags)) +
                (m_drawAnswers ? ", the walk's own runs answered y, s or an abort" : "") + "\n";
    }

    bool Failed() const { return !m_failure.empty(); }
    const std::string& Failure() const { return m_failure; }
    const std::string& Log() const { return m_log; }
    size_t Slots() const { return m_slots; }

    // An operation the walk may do now, drawn from the seed.
    std::optional<Op> Draw()
    {
        if (!m_planned.empty())
        {
            const Op op = m_planned.front();
            m_planned.pop_front();
            return op;
        }
        std::vector<OpKind> kinds = {OpKind::Stop,    OpKind::Stop,    OpKind::Stop,
                                     OpKind::Swap,    OpKind::Swap,    OpKind::Updater,
                                     OpKind::Updater, OpKind::Romvise, OpKind::Blank,
                                     OpKind::SameData};
        kinds.insert(kinds.end(), m_strandings, OpKind::Strand);
        kinds.insert(kinds.end(), m_twins, OpKind::Twins);
        if (m_slots == 3)
        {
            kinds.push_back(OpKind::Rotate);
        }
        if (m_slots == 1)
        {
            // One slot: a board out of the machine comes back only by
            // being put in it.
            kinds.erase(std::remove_if(kinds.begin(), kinds.end(), [](OpKind kind)
                                       { return kind == OpKind::Swap || kind == OpKind::SameData; }),
                        kinds.end());
            kinds.insert(kinds.end(), 2, OpKind::CardTo);
        }
        // While a record stands, cards are moved more often: a card away from
        // its record's slot is where the printed steps matter.
        if (!m_recordFor.empty() && m_slots > 1)
        {
            kinds.insert(kinds.end(), {OpKind::Swap, OpKind::Swap, OpKind::Romvise});
            if (m_slots == 3)
            {
                kinds.push_back(OpKind::Rotate);
            }
        }
        const OpKind kind = kinds[Below(kinds.size())];
        std::vector<size_t> order(m_slots);
        for (size_t slot = 0; slot < m_slots; ++slot)
        {
            order[slot] = slot;
        }
        std::shuffle(order.begin(), order.end(), m_random);
        switch (kind)
        {
        case OpKind::Stop:
            for (const size_t slot : order)
            {
                if (m_cards[m_inSlot[slot]].home == slot)
                {
                    const bool erases = Below(3) == 0;
                    return Op{kind, {slot}, Below(2) == 0,
                              erases ? "stop_after_erases" : "stop_after_programs",
                              erases ? static_cast<int>(1 + Below(3))
                                     : static_cast<int>(1 + Below(Below(2) == 0 ? 8 : 280))};
                }
            }
            return std::nullopt;
        case OpKind::Swap:
            return Op{kind, {order[0], order[1]}};
        case OpKind::Rotate:
            return Op{kind, {order[0], order[1], order[2]}};
        case OpKind::SameData:
        case OpKind::SettingsTwins:
            // Only on a machine without records: the boards are given their
            // data by the user's own runs.
            if (!m_recordFor.empty() || !m_keptFor.empty() || !m_cards[m_inSlot[order[0]]].home ||
                !m_cards[m_inSlot[order[1]]].home)
            {
                return std::nullopt;
            }
            return Op{kind, {order[0], order[1]}};
        case OpKind::Blank:
            for (const size_t slot : order)
            {
                if (m_cards[m_inSlot[slot]].home && !m_recordFor.contains(slot))
                {
                    return Op{kind, {slot}};
                }
            }
            return std::nullopt;
        case OpKind::Updater:
            return Op{kind, {}};
        case OpKind::Romvise:
            return Op{kind, {order[0]}};
        case OpKind::Strand:
            return PlanStranding(order);
        case OpKind::Twins:
            return PlanTwins(order);
        case OpKind::CardTo:
            // A board out of the machine put back into its own slot.
            for (const auto& [card, chip] : m_shelf)
            {
                if (m_cards[card].home)
                {
                    return Op{kind, {*m_cards[card].home}, false, "", 0, card};
                }
            }
            return std::nullopt;
        }
        return std::nullopt;
    }

    void Do(const Op& op)
    {
        m_log += "\n== " +
                 (op.kind == OpKind::CardTo
                      ? "put card " + m_cards.at(*op.card).name + " into slot " + AddressOf(op.slots[0])
                      : Describe(op)) +
                 "\n";
        switch (op.kind)
        {
        case OpKind::Stop:
            DoStop(op);
            break;
        case OpKind::Swap:
            PutCardInSlot(m_inSlot[op.slots[0]], op.slots[1]);
            break;
        case OpKind::Rotate:
        {
            const size_t first = m_inSlot[op.slots[0]];
            const size_t second = m_inSlot[op.slots[1]];
            PutCardInSlot(first, op.slots[1]);  // second is now in slots[0]
            PutCardInSlot(second, op.slots[2]); // the third is now in slots[0]
            break;
        }
        case OpKind::SameData:
        case OpKind::SettingsTwins:
            DoSameData(op);
            break;
        case OpKind::Blank:
            DoBlank(op.slots[0]);
            break;
        case OpKind::Updater:
        {
            const ProgramResult run = RunUpdater(m_drawAnswers);
            Reconcile("romuvise", &run, std::nullopt);
            FollowRun(run, {true, "", std::nullopt});
            break;
        }
        case OpKind::Romvise:
        {
            const std::string options =
                m_packageOptions + (m_autoRuns && Below(2) == 0 ? " --auto" : "");
            const ProgramResult run = RunRomvise(op.slots[0], options, m_drawAnswers);
            Reconcile("romvise", &run, op.slots[0]);
            FollowRun(run, {false, options, op.slots[0]});
            break;
        }
        case OpKind::CardTo:
            PutCardInSlot(*op.card, op.slots[0]);
            break;
        case OpKind::Strand:
        case OpKind::Twins:
            break;
        }
        m_log += Placement();
    }

    // Every card back in its own slot (a blank card out of the machine), the
    // power on, and the update run with its steps followed.
    void Finish()
    {
        m_log += "\n== the end: every card back in its own slot, the power on, romuvise\n";
        for (size_t card = 0; card < m_cards.size() && !Failed(); ++card)
        {
            if (m_cards[card].home)
            {
                PutCardInSlot(card, *m_cards[card].home);
            }
        }
        PowerOn();
        Reconcile("the power-on", nullptr, std::nullopt);
        if (!Failed())
        {
            const ProgramResult run = RunUpdater();
            Reconcile("romuvise", &run, std::nullopt);
            FollowRun(run, {true, "", std::nullopt});
        }
        m_log += Placement();
    }

    // What is wrong with the boards at the end; empty when nothing is.
    std::vector<std::string> Judge() const
    {
        std::vector<std::string> wrong;
        const std::vector<BoardData> known = KnownData();
        for (size_t card = 0; card < m_cards.size(); ++card)
        {
            const WalkCard& c = m_cards[card];
            const std::optional<size_t> at = SlotOfCard(card);
            const Seen seen = See(at ? m_folder.Chip(*at) : m_shelf.at(card).chip, known);
            if (!c.home)
            {
                const bool boardsSettings =
                    std::any_of(seen.settings.begin(), seen.settings.end(),
                                [](const std::string& settings) { return settings != kPackageSettings; });
                if (boardsSettings || std::any_of(seen.serials.begin(), seen.serials.end(),
                                                  [](const std::string& serial)
                                                  { return serial != kPackageData.serial; }))
                {
                    wrong.push_back("the blank card " + c.name + " holds board data: " +
                                    Describe(seen));
                }
                continue;
            }
            // Where the card is now: its own slot at the end.
            const size_t slot = *c.home;
            const bool ownData = HoldsItsData(card, seen, seen.versions == std::set<uint32_t>{kNewVersion});
            // The records kept for this board, as the walk saw them set aside.
            std::vector<std::string> kept;
            for (const auto& [file, record] : m_keptFor)
            {
                if (record.card == card)
                {
                    kept.push_back(file);
                }
            }
            const auto holdsItsData = [&](const std::string& file)
            {
                const std::vector<uint8_t> record = m_folder.ReadFile(file);
                return HoldsBytes(record, Bytes(c.data.serial)) &&
                       HoldsBytes(record, HexBytes(c.data.block)) &&
                       (c.data.settings.empty() || HoldsBytes(record, HexBytes(c.data.settings)));
            };
            if (ownData && seen.versions == std::set<uint32_t>{kNewVersion})
            {
                // A record kept for a board its update reached without it
                // would be finished over that firmware on its next meeting.
                for (const std::string& file : kept)
                {
                    wrong.push_back("card " + c.name + " holds the new firmware with its data, and "
                                    "the record " + file + " is still kept for it");
                }
                continue;
            }
            const bool slotRecordStands = m_recordFor.contains(slot) &&
                                          m_recordFor.at(slot) == card &&
                                          holdsItsData(RecordNameOf(slot));
            const bool keptRecordStands =
                kept.size() == 1 && !m_recordFor.contains(slot) && holdsItsData(kept[0]);
            if (ownData && seen.versions == std::set<uint32_t>{c.version} &&
                (slotRecordStands || keptRecordStands))
            {
                continue;
            }
            std::string why = "card " + c.name + " (serial " + c.data.serial + ", 0x85 block " +
                              c.data.block +
                              (c.data.settings.empty() ? "" : ", settings " + c.data.settings) + ") " +
                              (at ? "in " + AddressOf(*at) : std::string("out of the machine")) +
                              " holds " + Describe(seen);
            const std::vector<uint8_t> record = m_folder.ReadFile(RecordNameOf(slot));
            if (!ownData && HoldsBytes(record, Bytes(c.data.serial)))
            {
                why += "; its data are only in the record " + RecordNameOf(slot);
            }
            else if (!record.empty())
            {
                why += "; the record " + RecordNameOf(slot) + " is left";
            }
            for (const std::string& file : kept)
            {
                why += (!ownData && holdsItsData(file) ? "; its data are only in the record " +
                                                             file + ", kept for it"
                                                       : "; the record " + file + " is kept for it");
            }
            wrong.push_back(why);
        }
        // Every kept record the walk did not see finished is in the folder,
        // and no other.
        for (const std::string& file : KeptRecordsIn(m_folder))
        {
            if (!m_keptFor.contains(file))
            {
                wrong.push_back("the kept record " + file + " stands for no board the walk knows");
            }
        }
        return wrong;
    }

private:
    size_t ModelIndex(const Model& model) const
    {
        for (size_t index = 0; index < m_models.size(); ++index)
        {
            if (std::string(m_models[index].deviceId) == model.deviceId)
            {
                return index;
            }
        }
        return 0;
    }

    void Make(const std::string& command)
    {
        const ProgramResult made = m_folder.Run(command);
        ASSERT_EQ(made.exitCode, 0) << command << "\n" << made.out << made.err;
    }

    size_t Below(size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(m_random); }

    // A board stranded away from its record, as operations: the board in
    // one slot (`order[0]`, its own) stopped, unless a record of it stands
    // there already; another card put in its place (the board of
    // `order[1]`, swapped in, that board given the package's data with it
    // first where the machine has no record; or a blank card); the card in
    // the slot updated, so that the record is kept for its board; the board
    // taken on to another slot; and then its update run there (after the
    // card in its slot is updated again, or at once), or it put back in its
    // own slot and updated there, or nothing (the walk's later operations
    // and its end meet it).
    std::optional<Op> PlanStranding(const std::vector<size_t>& order)
    {
        const size_t home = order[0];
        const size_t board = m_inSlot[home];
        if (m_cards[board].home != home)
        {
            return std::nullopt;
        }
        // With one slot the board leaves the machine for a blank card.
        const size_t other = m_slots > 1 ? order[1] : home;
        enum
        {
            kAnotherBoard,
            kBlankCard,
            kSameData,
        } way = m_slots > 1 ? static_cast<decltype(kAnotherBoard)>(Below(3)) : kBlankCard;
        if (way == kSameData && (!m_recordFor.empty() || !m_keptFor.empty() ||
                                 !m_cards[m_inSlot[other]].home))
        {
            way = kAnotherBoard;
        }
        std::deque<Op> ops;
        if (way == kSameData)
        {
            ops.push_back({OpKind::SameData, {home, other}});
        }
        if (!m_recordFor.contains(home))
        {
            // Early, so that the stop comes before the write ends: a rewrite
            // of the firmware a board holds already erases and programs
            // little.
            const bool erases = Below(3) == 0;
            ops.push_back({OpKind::Stop, {home}, Below(2) == 0,
                           erases ? "stop_after_erases" : "stop_after_programs",
                           erases ? 1 : static_cast<int>(1 + Below(6))});
        }
        // Where the board is once it is out of its slot.
        size_t at = other;
        if (way == kBlankCard)
        {
            ops.push_back({OpKind::Blank, {home}});
        }
        else
        {
            ops.push_back({OpKind::Swap, {home, other}});
        }
        ops.push_back(Below(2) == 0 ? Op{OpKind::Romvise, {home}} : Op{OpKind::Updater, {}});
        if (way == kBlankCard && m_slots > 1)
        {
            // Out of the machine, then into another slot, whose card leaves it.
            ops.push_back({OpKind::CardTo, {other}, false, "", 0, board});
        }
        else if (m_slots == 3 && Below(2) == 0)
        {
            at = order[2];
            ops.push_back({OpKind::Swap, {other, at}});
        }
        switch (m_slots > 1 ? Below(5) : 2 + Below(2))
        {
        case 0:
            ops.push_back({OpKind::Romvise, {at}});
            break;
        case 4:
            // The card in the board's slot updated again first: a board
            // given the same data meets the record kept for the other.
            ops.push_back({OpKind::Romvise, {home}});
            ops.push_back({OpKind::Romvise, {at}});
            break;
        case 1:
            ops.push_back({OpKind::Updater, {}});
            break;
        case 2:
            ops.push_back({OpKind::CardTo, {home}, false, "", 0, board});
            ops.push_back(Below(2) == 0 ? Op{OpKind::Romvise, {home}} : Op{OpKind::Updater, {}});
            break;
        default:
            break;
        }
        m_log += "\n== strand card " + m_cards[board].name + " of " + AddressOf(home) + " (" +
                 std::to_string(ops.size()) + " operations)\n";
        const Op first = ops.front();
        ops.pop_front();
        m_planned.insert(m_planned.begin(), ops.begin(), ops.end());
        return first;
    }

    // A stop early in a board's write: at one of its first erases, or at one
    // of its first programs.
    Op EarlyStop(size_t slot, uint32_t format = 0)
    {
        const bool erases = Below(3) == 0;
        return {OpKind::Stop, {slot}, Below(2) == 0,
                erases ? "stop_after_erases" : "stop_after_programs",
                static_cast<int>(1 + Below(erases ? 3 : 8)), std::nullopt, format};
    }

    // Twins, as operations: the boards of two slots (`order[0]` and
    // `order[1]`) given the package's serial and 0x85 block (with settings of
    // their own where the walk gives boards settings, in one of two); the
    // first's update stopped, and the second's in one of two; then the two
    // cards swapped, or the first board replaced by its twin (it leaves the
    // machine, a blank card takes the twin's slot), or neither; then
    // romuvise, or romvise on either slot. The walk's later operations and
    // its end bring every board home.
    std::optional<Op> PlanTwins(const std::vector<size_t>& order)
    {
        const size_t first = order[0];
        const size_t second = order[1];
        if (m_slots < 2 || !m_recordFor.empty() || !m_keptFor.empty() ||
            !m_cards[m_inSlot[first]].home || !m_cards[m_inSlot[second]].home)
        {
            return std::nullopt;
        }
        std::deque<Op> ops;
        const bool ownSettings = !m_cards[m_inSlot[first]].data.settings.empty() && Below(2) == 0;
        ops.push_back({ownSettings ? OpKind::SettingsTwins : OpKind::SameData, {first, second}});
        ops.push_back(EarlyStop(first));
        if (Below(2) == 0)
        {
            ops.push_back(EarlyStop(second));
        }
        const size_t move = Below(3);
        if (move == 0)
        {
            ops.push_back({OpKind::Swap, {first, second}});
        }
        else if (move == 1)
        {
            ops.push_back({OpKind::Blank, {first}});
            ops.push_back({OpKind::CardTo, {first}, false, "", 0, m_inSlot[second]});
        }
        const size_t run = Below(3);
        ops.push_back(run == 0 ? Op{OpKind::Updater, {}}
                               : Op{OpKind::Romvise, {run == 1 ? first : second}});
        m_log += "\n== twins in " + AddressOf(first) + " and " + AddressOf(second) + " (" +
                 std::to_string(ops.size()) + " operations)\n";
        const Op firstOp = ops.front();
        ops.pop_front();
        m_planned.insert(m_planned.begin(), ops.begin(), ops.end());
        return firstOp;
    }

public:
    // Twins stopped as the walk's first operations (PlanTwins).
    void StartWithTwins()
    {
        if (const std::optional<Op> first = PlanTwins(ShuffledSlots()))
        {
            m_planned.push_front(*first);
        }
    }

    // The state folder an earlier release left, as the walk's first
    // operations: a board's update stopped under that release (twins given
    // the same data first in one walk of two, and the other twin's update
    // stopped too in one of two; another board's in one of three otherwise),
    // its records written in `format`, no lock with a writer's mark; then the
    // cards as the user left them before this build's first run: swapped,
    // rotated, the stopped board replaced by a blank card, or in place.
    void PlanEarlierRelease(uint32_t format)
    {
        const std::vector<size_t> order = ShuffledSlots();
        std::deque<Op> ops;
        const bool twins = m_slots > 1 && Below(2) == 0;
        if (twins)
        {
            const bool ownSettings = !m_cards[order[0]].data.settings.empty() && Below(2) == 0;
            ops.push_back({ownSettings ? OpKind::SettingsTwins : OpKind::SameData, {order[0], order[1]}});
        }
        ops.push_back(EarlyStop(order[0], format));
        if (m_slots > 1 && Below(twins ? 2 : 3) == 0)
        {
            ops.push_back(EarlyStop(order[1], format));
        }
        switch (Below(4))
        {
        case 0:
            if (m_slots > 1)
            {
                ops.push_back({OpKind::Swap, {order[0], order[1]}});
            }
            break;
        case 1:
            if (m_slots > 2)
            {
                ops.push_back({OpKind::Rotate, {order[0], order[1], order[2]}});
            }
            break;
        case 2:
            ops.push_back({OpKind::Blank, {order[0]}});
            break;
        default:
            break;
        }
        m_planned.insert(m_planned.end(), ops.begin(), ops.end());
    }

private:
    std::vector<size_t> ShuffledSlots()
    {
        std::vector<size_t> order(m_slots);
        for (size_t slot = 0; slot < m_slots; ++slot)
        {
            order[slot] = slot;
        }
        std::shuffle(order.begin(), order.end(), m_random);
        return order;
    }

    bool Choose(const std::optional<bool>& fixed) { return fixed ? *fixed : Below(2) == 0; }

    void Fail(const std::string& why)
    {
        if (m_failure.empty())
        {
            m_failure = why;
            m_log += "FAILED: " + why + "\n";
        }
    }

    std::string Placement() const
    {
        std::string text = "   slots:";
        for (size_t slot = 0; slot < m_slots; ++slot)
        {
            text.append(" ").append(AddressOf(slot)).append("=").append(m_cards[m_inSlot[slot]].name);
        }
        for (const auto& [slot, card] : m_recordFor)
        {
            text.append("; record of ").append(AddressOf(slot)).append(" stands for ");
            text.append(m_cards[card].name);
        }
        for (const auto& [file, record] : m_keptFor)
        {
            text.append("; ").append(file).append(" (stopped in ").append(AddressOf(record.slot));
            text.append(") is kept for ").append(m_cards[record.card].name);
        }
        return text + "\n";
    }

    // The run, with a deadline; its output goes into the log. Each question
    // is answered once it shows, as a user at the console answers it: `answer`
    // reads what the run has shown and gives the key.
    ProgramResult Run(const std::string& shown, const std::string& command, const Answerer& answer,
                      bool asksNothing = false)
    {
        NoteUndecidedEvidence();
        m_yesTo.clear();
        m_answeredNo = false;
        m_asksNothing = asksNothing;
        ProgramResult run = RunAnswering(
            m_folder, "timeout -k 5 " + std::to_string(kDeadlineSeconds) + " " + command, answer);
        m_log += "$ " + shown + "  -> exit " + std::to_string(run.exitCode) + "\n" + Shown(run);
        if (run.exitCode == kDeadlineExit)
        {
            Fail(shown + " did not end within " + std::to_string(kDeadlineSeconds) + " seconds");
        }
        else if (run.exitCode < 0 || run.exitCode > kDeadlineExit)
        {
            Fail(shown + " ended by a signal or an exit code past 124: " +
                 std::to_string(run.exitCode));
        }
        return run;
    }

    // The output a reader of the log needs: standard output from the first
    // adapter on, and standard error whole.
    static std::string Shown(const ProgramResult& run)
    {
        std::string text;
        const size_t from = run.out.find("Adapter:");
        std::istringstream out(from == std::string::npos ? run.out : run.out.substr(from));
        for (std::string line; std::getline(out, line);)
        {
            if (line.find_first_not_of(" \t\r") != std::string::npos && !line.starts_with("Press") &&
                !line.starts_with("CONFIRM") && !line.starts_with("Are you sure"))
            {
                text += "   | " + line + "\n";
            }
        }
        std::istringstream err(run.err);
        for (std::string line; std::getline(err, line);)
        {
            if (!line.empty())
            {
                text += "   ! " + line + "\n";
            }
        }
        return text;
    }

    // A run of the walk's own draws its answers (`drawn`) where the lane does;
    // a run a printed step names answers yes.
    ProgramResult RunUpdater(bool drawn = false)
    {
        return Run(
            "romuvise", "./romuvise",
            [this, drawn](const std::string& shown, const std::string& prompt)
            { return Answer(shown, prompt, std::nullopt, drawn); },
            (m_flags & kNoConfirmationFlag) != 0);
    }

    ProgramResult RunRomvise(size_t slot, const std::string& options, bool drawn = false)
    {
        const std::string arguments =
            "--pcisegbus=" + AddressOf(slot) + options + " " + m_packageFile;
        return Run(
            "romvise " + arguments, m_programs.romvise + " " + arguments,
            [this, slot, drawn](const std::string& shown, const std::string& prompt)
            { return Answer(shown, prompt, slot, drawn); },
            options.find(" --auto") != std::string::npos);
    }

    // The records whose firmware a chip holds whole (the content before the
    // stopped write, its target, or the board's content), each with the slot
    // of that chip, where no ECID is there to decide: a stop before its
    // first erase, a write done before its record went, and a card given
    // the same data all show it so. A record whose mark vouches it holds
    // nothing to finish on any board (its write never touched its board, or
    // read back whole), or that its board holds the target whole (programmed
    // whole, over a chip that holds that target), is no such record: its
    // board needs nothing of it, whichever card it is. Taken before each run.
    void NoteUndecidedEvidence()
    {
        m_undecided.clear();
        std::vector<std::string> files = KeptRecordsIn(m_folder);
        for (size_t slot = 0; slot < m_slots; ++slot)
        {
            files.push_back(RecordNameOf(slot));
        }
        std::vector<std::vector<uint8_t>> chips;
        for (const std::string& file : files)
        {
            const std::optional<RecordContents> record = ReadRecord(m_folder.ReadFile(file));
            if (!record || !record->ecid.empty() || record->progress == kMarkBegun ||
                record->progress == kMarkReadBack)
            {
                continue;
            }
            for (size_t slot = 0; slot < m_slots; ++slot)
            {
                if (chips.size() <= slot)
                {
                    chips.push_back(m_folder.Chip(slot));
                }
                const bool programmedWhole =
                    record->progress == kMarkProgrammedWhole && chips[slot] == record->target;
                if (!programmedWhole &&
                    (chips[slot] == record->before || chips[slot] == record->target ||
                     chips[slot] == record->board))
                {
                    m_undecided.insert({file, slot});
                }
            }
        }
    }

    // A record settled on the card in `slot` (finished there, or removed as
    // done) by the run: on evidence that decides, or on the user's 'y' to the
    // question that named its board.
    void CheckEvidence(const std::string& afterWhat, const std::string& file, size_t recordsSlot,
                       size_t slot)
    {
        if (m_undecided.contains({file, slot}) && !m_yesTo.contains({recordsSlot, slot}))
        {
            Fail(afterWhat + " settled the record " + file + " (its update stopped in " +
                 AddressOf(recordsSlot) + ") on card " + m_cards[m_inSlot[slot]].name + " in " +
                 AddressOf(slot) + ", whose chip showed that record's firmware whole with no ECID "
                 "to decide, and no 'y' answered the question that names its board");
        }
    }

    // The walk's answer to a question: yes, and to the question whether the
    // card is a record's board what the walk knows. Where the answers are
    // drawn, a confirmation ("Press 'y' to confirm (...)") is answered 'y',
    // 's' where it offers a skip, or the key that aborts, and the question
    // whether the card is a record's board is answered or aborted.
    char Answer(const std::string& shown, const std::string& prompt, std::optional<size_t> slot,
                bool drawn)
    {
        const bool board = shown.ends_with(kBoardQuestion);
        if (board && m_asksNothing)
        {
            Fail("a run that asks nothing asked whether the card is a record's board: " + prompt);
            return 'x';
        }
        const bool confirmation = prompt.starts_with("Press 'y' to confirm (");
        if (drawn && (board || confirmation))
        {
            const size_t draw = Below(6);
            const bool skips = prompt.find("'s' to skip") != std::string::npos;
            if (draw == 0 || (draw == 1 && !board && !skips))
            {
                const char key = prompt.find("'a' to abort") != std::string::npos ? 'a' : 'x';
                m_log += std::string("   the walk aborts at: ") + prompt + "\n";
                return key;
            }
            if (draw == 1 && !board)
            {
                m_log += "   the walk skips at: " + prompt + "\n";
                return 's';
            }
        }
        return board ? AnswerWhetherThisIsTheBoard(shown, slot) : 'y';
    }

    // The question whether the card the run is at (a romvise run's slot, else
    // the adapter romuvise shows last) is the board of the record whose update
    // stopped in the slot the question names: that slot's own record where
    // the run is at that slot and it has one, else a record kept for its
    // board since its update stopped there (one this run may have set aside
    // a moment ago). The walk answers from what it knows of the cards.
    char AnswerWhetherThisIsTheBoard(const std::string& shown, std::optional<size_t> runSlot)
    {
        static const std::regex kRecordsSlot(R"(whose update did not finish in slot (\S+)\? Press)");
        std::smatch named;
        const std::string last = shown.substr(shown.rfind("Is this card"));
        const std::optional<size_t> slot = runSlot ? runSlot : LastAdapter(shown);
        const std::optional<size_t> recordsSlot =
            std::regex_search(last, named, kRecordsSlot) ? SlotOf(named[1].str(), m_slots)
                                                         : std::nullopt;
        if (!slot || !recordsSlot)
        {
            Fail("a question whether the card is a record's board, at an adapter the walk cannot "
                 "tell");
            return 'x';
        }
        const size_t card = m_inSlot[*slot];
        std::set<size_t> boards;
        std::string which;
        if (*recordsSlot == *slot && std::filesystem::exists(m_folder.PathOf(RecordNameOf(*slot))))
        {
            boards.insert(RecordsCard(*slot));
            which = "the record of " + AddressOf(*slot);
        }
        else
        {
            std::map<std::string, KeptRecord> kept = m_keptFor;
            for (const auto& [file, record] : SetAsidesIn(shown, runSlot))
            {
                kept[file] = record;
            }
            for (const auto& [file, record] : kept)
            {
                if (record.slot == *recordsSlot)
                {
                    boards.insert(record.card);
                    which += (which.empty() ? "" : ", ") + file;
                }
            }
            if (!boards.empty())
            {
                which = "the record kept since its update stopped in " +
                        AddressOf(*recordsSlot) + " (" + which + ")";
            }
            else if (std::filesystem::exists(m_folder.PathOf(RecordNameOf(*recordsSlot))))
            {
                // Another slot's record whose firmware this card holds whole:
                // the card may be that slot's, moved here.
                boards.insert(RecordsCard(*recordsSlot));
                which = "the record of " + AddressOf(*recordsSlot);
            }
            else
            {
                Fail("a question names a record of " + AddressOf(*recordsSlot) +
                     " that is neither this slot's, another slot's nor kept for a board the walk "
                     "knows");
                return 'x';
            }
        }
        const bool board = boards.contains(card);
        m_log += "   the walk knows: card " + m_cards[card].name + (board ? " is" : " is not") +
                 " the board of " + which + "; it answers " + (board ? "yes" : "no") + "\n";
        if (board)
        {
            m_yesTo.insert({*recordsSlot, *slot});
        }
        m_answeredNo = m_answeredNo || !board;
        return board ? 'y' : 'n';
    }

    void PowerOn()
    {
        const ProgramResult powered =
            m_folder.Run(std::string(MAKEMACHINE_PATH) + " --power-on .");
        if (powered.exitCode != 0)
        {
            Fail("makemachine --power-on: " + powered.err);
        }
    }

    nlohmann::json Machine() const
    {
        const std::vector<uint8_t> text = m_folder.ReadFile("machine.json");
        return nlohmann::json::parse(text.begin(), text.end());
    }

    void SetStop(size_t slot, const std::string& fault, int count)
    {
        nlohmann::json machine = Machine();
        for (nlohmann::json& function : machine["pci"])
        {
            if (function.contains("model") &&
                function["model"].value("name", "") == "gpu" + std::to_string(slot))
            {
                function["model"]["eeprom"]["faults"][fault] = count;
            }
        }
        m_folder.UseMachine(machine);
    }

    std::optional<size_t> SlotOfCard(size_t card) const
    {
        const auto at = std::find(m_inSlot.begin(), m_inSlot.end(), card);
        return at == m_inSlot.end() ? std::nullopt
                                    : std::optional<size_t>(static_cast<size_t>(at - m_inSlot.begin()));
    }

    std::string Where(size_t card) const
    {
        const std::optional<size_t> slot = SlotOfCard(card);
        return slot ? AddressOf(*slot) : "no slot";
    }

    // The card put into the slot, the card there taking its place (a slot,
    // or out of the machine).
    void PutCardInSlot(size_t card, size_t slot)
    {
        if (m_inSlot[slot] == card)
        {
            return;
        }
        m_log += "   card " + m_cards[card].name + " into " + AddressOf(slot) + "\n";
        if (const std::optional<size_t> from = SlotOfCard(card))
        {
            SwapCards(m_folder, *from, slot);
            std::swap(m_inSlot[*from], m_inSlot[slot]);
        }
        else
        {
            const Card out = TakeCard(m_folder, slot);
            PutCard(m_folder, slot, m_shelf.at(card));
            m_shelf.erase(card);
            m_shelf[m_inSlot[slot]] = out;
            m_inSlot[slot] = card;
        }
        SetSlotsKinds();
    }

    // On a machine of two kinds, each slot's GPU is that of the card in it:
    // its device ID and kind move with the card.
    void SetSlotsKinds()
    {
        if (m_models.size() < 2)
        {
            return;
        }
        nlohmann::json machine = Machine();
        for (nlohmann::json& function : machine["pci"])
        {
            if (!function.contains("model") || function["model"].value("kind", "") != "gpu")
            {
                continue;
            }
            const std::string name = function["model"].value("name", "");
            const size_t slot = std::stoul(name.substr(3));
            const Model& model = m_models[m_cards[m_inSlot.at(slot)].model];
            function["device"] = HexText(static_cast<uint32_t>(std::stoul(model.deviceId, nullptr, 16)));
            function["model"]["device_kind"] = model.deviceKind;
        }
        m_folder.UseMachine(machine);
    }

    void DoStop(const Op& op)
    {
        const size_t slot = op.slots[0];
        SetStop(slot, op.fault, op.count);
        const ProgramResult run = op.updater ? RunUpdater() : RunRomvise(slot, m_packageOptions);
        PowerOn();
        // A stop leaves the record of the card in the slot.
        Reconcile("the stopped run", &run, op.updater ? std::nullopt : std::optional<size_t>(slot));
        if (op.format != 0)
        {
            // The earlier release printed steps of its own, which this
            // build's runs replace.
            LeaveAsAnEarlierRelease(op.format);
            return;
        }
        FollowRun(run, {op.updater, m_packageOptions, op.updater ? LastAdapter(run.out) : slot});
    }

    // The state folder as an earlier release leaves it: each slot's record
    // in `format` (what that release wrote at the same stop), and no lock
    // with a writer's mark, which that release did not make.
    void LeaveAsAnEarlierRelease(uint32_t format)
    {
        for (size_t slot = 0; slot < m_slots; ++slot)
        {
            const std::vector<uint8_t> record = m_folder.ReadFile(RecordNameOf(slot));
            const std::optional<RecordContents> contents = ReadRecord(record);
            if (!contents || contents->format != kCurrentFormat)
            {
                // No record, or one of that release already.
                continue;
            }
            if (const std::optional<std::vector<uint8_t>> earlier = EarlierFormatOf(record, format))
            {
                m_folder.WriteFile(RecordNameOf(slot), *earlier);
                m_log += "   the record of " + AddressOf(slot) + " as format " +
                         std::to_string(format) + " writes it\n";
            }
            else
            {
                m_log += "   the record of " + AddressOf(slot) + " is no record format " +
                         std::to_string(format) + " wrote; it stays as it is\n";
            }
        }
        const std::filesystem::path folder = m_folder.PathOf(".");
        for (const auto& entry : std::filesystem::directory_iterator(folder))
        {
            if (entry.path().extension() == ".held")
            {
                std::filesystem::remove(entry.path());
            }
        }
    }

    // Both boards erased and given the firmware with the package's data, the
    // first flashed again (a write re-dates its Varnex store): they differ
    // only there.
    void DoSameData(const Op& op)
    {
        const bool ownSettings = op.kind == OpKind::SettingsTwins;
        const std::string first = "--pcisegbus=" + AddressOf(op.slots[0]);
        const std::string second = "--pcisegbus=" + AddressOf(op.slots[1]);
        const auto givenOf = [&](size_t twin)
        {
            const std::string& given = m_givenFiles[m_cards[m_inSlot[op.slots[twin]]].model];
            return ownSettings ? TwinsFileOf(twin, given) : given;
        };
        const std::string firstGiven = givenOf(0);
        const std::string secondGiven = givenOf(1);
        for (const std::string& arguments :
             {first + " --erasefull --auto --noconfirm", second + " --erasefull --auto --noconfirm",
              first + " --auto " + firstGiven, second + " --auto " + secondGiven,
              first + " --auto " + firstGiven})
        {
            const ProgramResult given = Run("romvise " + arguments, m_programs.romvise + " " + arguments,
                                      [](const std::string&, const std::string&) { return 'y'; });
            if (given.exitCode != 0)
            {
                Fail("the walk could not give the boards the package's data: romvise " + arguments);
                return;
            }
        }
        for (size_t twin = 0; twin < op.slots.size(); ++twin)
        {
            WalkCard& card = m_cards[m_inSlot[op.slots[twin]]];
            const bool settings = !card.data.settings.empty();
            card.data = kPackageData;
            card.data.settings = !settings ? "" : ownSettings ? kTwinSettings[twin] : kPackageSettings;
            card.version = kGivenVersion;
        }
    }

    void DoBlank(size_t slot)
    {
        const size_t blank = m_cards.size();
        m_cards.push_back(
            {"blank" + std::to_string(blank), {}, 0, std::nullopt, m_cards[m_inSlot[slot]].model});
        std::vector<uint8_t> erased = m_folder.Chip(slot);
        std::fill(erased.begin(), erased.end(), 0xFF);
        m_shelf[blank] = Card{erased, m_secure ? BlankCardsEcid(blank) : nlohmann::json()};
        PutCardInSlot(blank, slot);
    }

    // The records a run's output says it kept for their boards, in order:
    // each kept file's name, with the card the slot's record stood for and
    // that slot (romvise's, else the adapter romuvise showed last).
    std::vector<std::pair<std::string, KeptRecord>> SetAsidesIn(const std::string& out,
                                                                std::optional<size_t> runSlot)
    {
        static const std::regex kSetAside(
            R"(NOTE: This slot's update record is kept for its board as \S*?(kept-(?:[0-9a-f]{16}|[0-9a-f]{32})\.rec)\.)");
        std::vector<std::pair<std::string, KeptRecord>> kept;
        for (std::sregex_iterator at(out.begin(), out.end(), kSetAside), end; at != end; ++at)
        {
            const std::optional<size_t> slot =
                runSlot ? runSlot : LastAdapter(out.substr(0, static_cast<size_t>(at->position())));
            if (!slot)
            {
                Fail("a record kept for its board at an adapter the walk cannot tell");
                break;
            }
            kept.push_back({(*at)[1].str(), {RecordsCard(*slot), *slot}});
        }
        return kept;
    }

    // The records in the folder against the walk's knowledge, after a run
    // (or, with no run, the power-on): first what the run's notes say it did
    // with them in order (a slot's record kept for its board, a kept record
    // taken on its board's card, to be finished there or, where its update
    // had not changed that card, dropped at the write), then the files. A record kept while its
    // board is in the slot, a kept record finished on another card, a slot's
    // record gone while the card it stands for is elsewhere (settled on
    // another card), or a kept record gone without a finishing note, is a
    // failure.
    void Reconcile(const std::string& afterWhat, const ProgramResult* run,
                   std::optional<size_t> runSlot)
    {
        static const std::regex kFinished(
            R"(NOTE: This display adapter is the board of the update record \S*?(kept-(?:[0-9a-f]{16}|[0-9a-f]{32})\.rec), kept for it since its update did not finish in the slot at \S+: (?:the update finishes it on this card|its update had not changed this card's firmware)\.)");
        std::vector<std::tuple<size_t, std::string, bool>> notes; // where, the kept file, finished
        if (run)
        {
            for (std::sregex_iterator at(run->out.begin(), run->out.end(), kFinished), end;
                 at != end; ++at)
            {
                notes.emplace_back(static_cast<size_t>(at->position()), (*at)[1].str(), true);
            }
            static const std::regex kSetAsideAt("NOTE: This slot's update record is kept for its board as");
            for (std::sregex_iterator at(run->out.begin(), run->out.end(), kSetAsideAt), end;
                 at != end; ++at)
            {
                notes.emplace_back(static_cast<size_t>(at->position()), std::string(), false);
            }
            std::sort(notes.begin(), notes.end());
        }
        const std::vector<std::pair<std::string, KeptRecord>> setAside =
            run ? SetAsidesIn(run->out, runSlot) : std::vector<std::pair<std::string, KeptRecord>>{};
        size_t nextSetAside = 0;
        // The slots whose record this run set aside, or whose kept record it
        // finished: their records' fate is judged here.
        std::set<size_t> settledByNote;
        for (const auto& [where, file, finished] : notes)
        {
            const std::optional<size_t> slot =
                runSlot ? runSlot : LastAdapter(run->out.substr(0, where));
            if (!slot || Failed())
            {
                Fail(afterWhat + " names a record at an adapter the walk cannot tell");
                return;
            }
            const size_t card = m_inSlot[*slot];
            if (!finished)
            {
                if (nextSetAside >= setAside.size())
                {
                    Fail("a record kept for its board is named where the walk cannot read it");
                    return;
                }
                const auto& [kept, record] = setAside[nextSetAside++];
                m_log += "   the walk: the record of " + AddressOf(*slot) + " is kept for card " +
                         m_cards[record.card].name + " as " + kept + "\n";
                if (record.card == card)
                {
                    Fail(afterWhat + " kept the record of " + AddressOf(*slot) + " for its board, "
                         "card " + m_cards[card].name + ", which is in that slot");
                }
                // Kept for its board, the record is no longer the slot's.
                const std::vector<uint8_t> keptBytes = m_folder.ReadFile(kept);
                if (!keptBytes.empty() && m_folder.ReadFile(RecordNameOf(*slot)) == keptBytes)
                {
                    Fail(afterWhat + " kept the record of " + AddressOf(*slot) + " as " + kept +
                         " for card " + m_cards[record.card].name +
                         ", and left it the slot's record as well");
                }
                m_keptFor[kept] = record;
                m_recordFor.erase(*slot);
                settledByNote.insert(*slot);
                continue;
            }
            const auto kept = m_keptFor.find(file);
            if (kept == m_keptFor.end())
            {
                Fail(afterWhat + " finishes the record " + file + ", which the walk did not see kept");
                return;
            }
            if (kept->second.card != card)
            {
                Fail(afterWhat + " finishes the record " + file + ", kept for card " +
                     m_cards[kept->second.card].name + ", on card " + m_cards[card].name + " in " +
                     AddressOf(*slot));
                return;
            }
            // A run that then wrote nothing there (an 's' or an abort at its
            // confirmation) leaves the record kept, and the slot's own record,
            // if it had one, in place: a write takes the kept file into the
            // slot, and sets the slot's record aside before that.
            if (std::filesystem::exists(m_folder.PathOf(file)))
            {
                m_log += "   the walk: " + file + " stays kept, the run having written nothing\n";
                continue;
            }
            // The record is the slot's now, until the run's write settles it.
            m_log += "   the walk: " + file + " is finished on card " + m_cards[card].name + " in " +
                     AddressOf(*slot) + "\n";
            CheckEvidence(afterWhat, file, kept->second.slot, *slot);
            settledByNote.insert(*slot);
            m_keptFor.erase(kept);
            m_recordFor[*slot] = card;
        }
        for (size_t slot = 0; slot < m_slots; ++slot)
        {
            const bool onDisk = std::filesystem::exists(m_folder.PathOf(RecordNameOf(slot)));
            const auto known = m_recordFor.find(slot);
            if (known != m_recordFor.end() && !onDisk)
            {
                const size_t card = known->second;
                if (m_inSlot[slot] != card)
                {
                    Fail(afterWhat + " removed the record of " + AddressOf(slot) +
                         ", which stands for card " + m_cards[card].name + ", while card " +
                         m_cards[m_inSlot[slot]].name + " is in that slot");
                }
                if (run && !settledByNote.contains(slot))
                {
                    CheckEvidence(afterWhat, RecordNameOf(slot), slot, slot);
                }
                m_recordFor.erase(known);
            }
            else if (known == m_recordFor.end() && onDisk)
            {
                m_recordFor[slot] = m_inSlot[slot];
            }
        }
        const std::vector<std::string> files = KeptRecordsIn(m_folder);
        for (const std::string& file : files)
        {
            if (!m_keptFor.contains(file))
            {
                Fail(afterWhat + " left the kept record " + file + ", which no note named");
            }
        }
        // A kept record goes without a note only where its board's update is
        // done: the run's write of the board was the very write it stands for.
        for (auto kept = m_keptFor.begin(); kept != m_keptFor.end();)
        {
            if (std::find(files.begin(), files.end(), kept->first) != files.end())
            {
                ++kept;
                continue;
            }
            if (!HoldsItsDataWithTheNewFirmware(kept->second.card))
            {
                Fail(afterWhat + " removed the record " + kept->first + ", kept for card " +
                     m_cards[kept->second.card].name + ", without finishing it on that card");
                return;
            }
            m_log += "   the walk: " + kept->first + " went with card " +
                     m_cards[kept->second.card].name + "'s update done\n";
            kept = m_keptFor.erase(kept);
        }
    }

    // The chip shows the card's own serial, 0x85 block and, where the walk
    // judges them, settings: its own, or the package's in the new firmware
    // of a package that replaces them.
    bool HoldsItsData(size_t card, const Seen& seen, bool newFirmware) const
    {
        const BoardData& data = m_cards[card].data;
        const std::string settings =
            newFirmware && (m_flags & kReplaceSettingsFlag) != 0 ? kPackageSettings : data.settings;
        return seen.serials == std::set<std::string>{data.serial} &&
               seen.blocks == std::set<std::string>{data.block} &&
               (data.settings.empty() || seen.settings == std::set<std::string>{settings});
    }

    // The card holds its own data with the new firmware, wherever it is.
    bool HoldsItsDataWithTheNewFirmware(size_t card) const
    {
        const std::optional<size_t> at = SlotOfCard(card);
        const Seen seen = See(at ? m_folder.Chip(*at) : m_shelf.at(card).chip, KnownData());
        return HoldsItsData(card, seen, true) && seen.versions == std::set<uint32_t>{kNewVersion};
    }

    // The adapter a romuvise run was at last: the last one it named.
    std::optional<size_t> LastAdapter(const std::string& out) const
    {
        static const std::regex kAdapter(R"(Device Path: (S:[0-9A-F]+,B:[0-9A-F]+,D:00,F:00))");
        std::optional<size_t> last;
        for (std::sregex_iterator at(out.begin(), out.end(), kAdapter), end; at != end; ++at)
        {
            last = SlotOf((*at)[1].str(), m_slots);
        }
        return last;
    }

    // The card a record stands for: the walk's knowledge, else the card
    // whose own slot it is.
    size_t RecordsCard(size_t slot) const
    {
        if (const auto known = m_recordFor.find(slot); known != m_recordFor.end())
        {
            return known->second;
        }
        for (size_t card = 0; card < m_cards.size(); ++card)
        {
            if (m_cards[card].home == slot)
            {
                return card;
            }
        }
        return m_inSlot[slot];
    }

    Action RunAgain(size_t slot) const { return {Action::Kind::Again, slot}; }

    // The slot a record's file stands in: a slot's record's own, or the slot
    // a kept record's update stopped in.
    std::optional<size_t> SlotOfRecord(const std::string& record) const
    {
        const std::string file = std::filesystem::path(record).filename().string();
        if (const auto kept = m_keptFor.find(file); kept != m_keptFor.end())
        {
            return kept->second.slot;
        }
        return SlotOf(file, m_slots);
    }

    // The actions of a refusal's step, as printed; none and a failure for a
    // step the follower does not know.
    std::optional<std::vector<Action>> ActionsOfRefusal(const std::string& record,
                                                        const std::string& body,
                                                        const RunContext& context)
    {
        static const std::string kCommand = R"(\(romvise --pcisegbus=([^ )]+)((?: [^ )]+)*) FILE\))";
        // The run of one adapter that asks the user what the evidence does
        // not tell (whether the card is the record's board), or that asks
        // before it keeps a record for its board.
        static const std::regex kAsksWhetherItIsTheBoard(
            "^[Tt]he update of this display adapter alone " + kCommand +
            " asks (?:whether this card is that record's board|first(?:, and keeps the record for "
            "that board(?: until it is answered)?)?)$");
        static const std::regex kAsksFirst(
            "[Tt]he update of this display adapter alone " + kCommand +
            " asks (?:whether this card is that record's board|first(?:, and keeps the record for "
            "that board(?: until it is answered)?(?:; the update of the display adapter in the "
            "slot at \\S+ alone " +
            kCommand +
            " then finishes it on that board's card)?(?:; that run then finishes on this card the "
            "update record \\S+, kept for this card's board)?)?)$");
        static const std::regex kMovedOrNot(
            R"(If (?:it was moved|this card was moved here from the slot of that record), put (?:the card back in that slot|it back there)(?: and run the update there|, where the update of that display adapter alone \(romvise --pcisegbus=([^ )]+)((?: [^ )]+)*) FILE\) asks whether it is that record's board); if not, (.*)$)");
        static const std::regex kMovedFromAnotherSlot(
            R"(If this card was moved here from another slot, put each card back in the slot of its own record and run the update there; if not, (.*)$)");
        static const std::regex kRecordsSlotFirst(
            "^run the update of that record's slot first " + kCommand +
            ", and then of this display adapter " + kCommand + "$");
        static const std::regex kOtherRecordExplains(
            R"(the update record (\S+) of another slot explains this display adapter's EEPROM as well)");
        static const std::regex kPutEachBack(
            R"(it is the card of the update record (\S+) of another slot(?:; its card is in the slot at \S+)?[.;] Put each card back in the slot of its own record and run the update there)");
        static const std::regex kMovedHere(
            "put the card back in that slot and run the update there");
        static const std::regex kCardIsAt(
            R"(its card is in the slot at ((?:S:[0-9A-F]+,B:[0-9A-F]+,D:00,F:00)|(?:[0-9a-fA-F]+:[0-9a-fA-F]+:0+\.0)))");
        static const std::regex kPutBoardBack(
            "[Pp]ut (?:that board's card|the card of that adapter) back in this slot and run the "
            "update to finish its update; to update the card in this slot meanwhile, run the "
            "update of this display adapter alone " +
            kCommand + ", which asks first and keeps the record for that board$");

        const std::optional<size_t> recordSlot = SlotOfRecord(record);
        if (!recordSlot)
        {
            Fail("a refusal names a record of no slot of the machine: " + record);
            return std::nullopt;
        }
        // The card the refused record stands for.
        const auto kept = m_keptFor.find(std::filesystem::path(record).filename().string());
        const size_t recordsCard =
            kept != m_keptFor.end() ? kept->second.card : RecordsCard(*recordSlot);
        // The run of this adapter alone a step names, the slot checked.
        const auto runOfThisAdapter = [&](const std::smatch& command,
                                          size_t at) -> std::optional<Action>
        {
            const std::optional<size_t> slot = SlotOf(command[at].str(), m_slots);
            if (!slot)
            {
                Fail("a step names a slot the machine does not have: " + body);
                return std::nullopt;
            }
            return Action{Action::Kind::Romvise, *slot, command[at + 1].str()};
        };
        std::smatch match;
        std::smatch branch;
        if (std::regex_search(body, match, kMovedFromAnotherSlot))
        {
            // Whether the card in the record's slot came from another slot:
            // the walk knows where each card belongs.
            const size_t card = m_inSlot[*recordSlot];
            const bool moved = m_cards[card].home != *recordSlot;
            m_log += std::string("   the walk knows: card ") + m_cards[card].name +
                     (moved ? " was" : " was not") + " moved here from another slot\n";
            if (moved)
            {
                std::vector<Action> actions;
                if (m_cards[card].home)
                {
                    actions.push_back({Action::Kind::CardTo, *m_cards[card].home, "", card});
                }
                actions.push_back({Action::Kind::CardTo, *recordSlot, "", recordsCard});
                actions.push_back(RunAgain(*recordSlot));
                return actions;
            }
            const std::string notMoved = match[1].str();
            if (!std::regex_match(notMoved, branch, kAsksWhetherItIsTheBoard))
            {
                Fail("the follower does not know the step after \"if not\": " + notMoved);
                return std::nullopt;
            }
            if (const std::optional<Action> run = runOfThisAdapter(branch, 1))
            {
                return std::vector<Action>{*run};
            }
            return std::nullopt;
        }
        if (std::regex_search(body, match, kMovedOrNot))
        {
            // Whether the card in this slot was moved here from the slot of
            // the record in question: the walk knows. Where the text names
            // the run there that asks, that run follows the move.
            const std::string notMoved = match[3].str();
            const bool namesTheRunThere = match[1].matched;
            const std::string optionsThere = match[2].str();
            const std::optional<size_t> runThere =
                namesTheRunThere ? SlotOf(match[1].str(), m_slots) : std::nullopt;
            std::optional<size_t> thisSlot;
            size_t questioned = *recordSlot;
            std::vector<Action> ifNot;
            if (std::regex_match(notMoved, branch, kRecordsSlotFirst))
            {
                const std::optional<size_t> other = SlotOf(branch[1].str(), m_slots);
                thisSlot = SlotOf(branch[3].str(), m_slots);
                if (!other || !thisSlot)
                {
                    Fail("a step names a slot the machine does not have: " + body);
                    return std::nullopt;
                }
                ifNot = {{Action::Kind::Romvise, *other, branch[2].str()},
                         {Action::Kind::Romvise, *thisSlot, branch[4].str()}};
            }
            else if (std::regex_match(notMoved, branch, kAsksWhetherItIsTheBoard))
            {
                // This slot's record, and another slot's that explains the
                // chip as well: "that record" is the other one.
                std::smatch other;
                const std::optional<Action> run = runOfThisAdapter(branch, 1);
                if (!run)
                {
                    return std::nullopt;
                }
                thisSlot = run->slot;
                if (std::regex_search(body, other, kOtherRecordExplains))
                {
                    const std::optional<size_t> otherSlot = SlotOfRecord(other[1].str());
                    if (!otherSlot)
                    {
                        Fail("a refusal names a record of no slot of the machine: " + body);
                        return std::nullopt;
                    }
                    questioned = *otherSlot;
                }
                ifNot = {*run};
            }
            else
            {
                Fail("the follower does not know the step after \"if not\": " + notMoved);
                return std::nullopt;
            }
            const size_t card = m_inSlot[*thisSlot];
            const bool moved = RecordsCard(questioned) == card;
            m_log += std::string("   the walk knows: card ") + m_cards[card].name +
                     (moved ? " was" : " was not") + " moved from " + AddressOf(questioned) + "\n";
            if (namesTheRunThere && runThere != questioned)
            {
                Fail("the run after the move names another slot than the record's: " + body);
                return std::nullopt;
            }
            if (moved)
            {
                return std::vector<Action>{
                    {Action::Kind::CardTo, questioned, "", card},
                    namesTheRunThere ? Action{Action::Kind::Romvise, questioned, optionsThere}
                                     : RunAgain(questioned)};
            }
            return ifNot;
        }
        if (std::regex_search(body, match, kPutEachBack))
        {
            const std::optional<size_t> other = SlotOfRecord(match[1].str());
            if (!other)
            {
                Fail("a refusal names a record of no slot of the machine: " + match[1].str());
                return std::nullopt;
            }
            std::vector<Action> actions = {
                {Action::Kind::CardTo, *other, "", m_inSlot[*recordSlot]},
                {Action::Kind::CardTo, *recordSlot, "", recordsCard},
                RunAgain(*other)};
            if (!context.updater)
            {
                actions.push_back(RunAgain(*recordSlot));
            }
            return actions;
        }
        if (std::regex_search(body, match, kMovedHere))
        {
            // The card to put back: where the text says it is, else the card
            // in the slot the run was refused at.
            std::optional<size_t> from = context.slot;
            if (std::regex_search(body, branch, kCardIsAt))
            {
                from = SlotOf(branch[1].str(), m_slots);
            }
            const size_t card = from ? m_inSlot[*from] : recordsCard;
            return std::vector<Action>{{Action::Kind::CardTo, *recordSlot, "", card},
                                       RunAgain(*recordSlot)};
        }
        if (std::regex_search(body, match, kPutBoardBack))
        {
            // The card in this slot updated meanwhile (the run asks, and the
            // record is kept for its board), or not; then the board put back
            // in this slot and its update run there.
            std::vector<Action> actions;
            if (Choose(m_choices.meanwhile))
            {
                const std::optional<Action> run = runOfThisAdapter(match, 1);
                if (!run)
                {
                    return std::nullopt;
                }
                actions.push_back(*run);
            }
            actions.push_back({Action::Kind::CardTo, *recordSlot, "", recordsCard});
            actions.push_back(RunAgain(*recordSlot));
            return actions;
        }
        if (std::regex_search(body, match, kAsksFirst))
        {
            // The run that asks, and where the run found the board's card,
            // the run there that finishes the record it kept.
            std::vector<Action> actions;
            for (const size_t at : {size_t{1}, size_t{3}})
            {
                if (!match[at].matched)
                {
                    continue;
                }
                const std::optional<Action> run = runOfThisAdapter(match, at);
                if (!run)
                {
                    return std::nullopt;
                }
                actions.push_back(*run);
            }
            return actions;
        }
        // A refusal that names its cause and no step leaves nothing to follow.
        static const std::regex kAnyStep(R"(romvise|romuvise|[Pp]ut |[Rr]un the update)");
        if (!std::regex_search(body, kAnyStep))
        {
            m_log += "   (a refusal that names its cause, and no step)\n";
            return std::vector<Action>{};
        }
        Fail("the follower knows no step in the refusal: " + body);
        return std::nullopt;
    }

    // Every step the run's output names, in the order the follower takes
    // them: each refusal's, and the closing note's lines.
    std::vector<Group> StepsOf(const ProgramResult& run, const RunContext& context)
    {
        static const std::regex kRefusal(
            R"(^ERROR: The update record (\S+) cannot be used: (.*)\. The display adapter is not updated; the record is kept\.$)");
        static const std::regex kNoteStep(R"(^  romvise --pcisegbus=(\S+)((?: \S+)*) FILE$)");
        std::vector<Group> refusals;
        std::optional<Group> note;
        std::istringstream err(run.err);
        bool inNote = false;
        // The closing note names no step for some adapter now: the packaged
        // run again reaches it once the adapter the run ended at no longer
        // ends it, as the note says, and once each card the note sends back
        // to a slot first is there.
        bool noneNow = false;
        std::vector<Action> cardsBack;
        for (std::string line; std::getline(err, line) && !Failed();)
        {
            std::smatch match;
            if (inNote && line.starts_with("  "))
            {
                if (std::regex_match(line, match, kNoteStep))
                {
                    const std::optional<size_t> slot = SlotOf(match[1].str(), m_slots);
                    if (!slot)
                    {
                        Fail("the closing note names a slot the machine does not have: " + line);
                        break;
                    }
                    note->actions.push_back({Action::Kind::Romvise, *slot, match[2].str()});
                    note->text += "\n" + line;
                }
                else if (line.starts_with("  (none for "))
                {
                    noneNow = true;
                    if (const std::optional<Action> back = CardBackOf(line))
                    {
                        cardsBack.push_back(*back);
                    }
                }
                else
                {
                    Fail("the follower knows no step in the closing note's line: " + line);
                }
                continue;
            }
            inNote = false;
            if (std::regex_match(line, match, kRefusal))
            {
                if (const std::optional<std::vector<Action>> actions =
                        ActionsOfRefusal(match[1].str(), match[2].str(), context))
                {
                    refusals.push_back({line, *actions, context,
                                        std::filesystem::path(match[1].str()).filename().string()});
                }
            }
            else if (line.starts_with("NOTE: The run ended before it reached the display adapter"))
            {
                inNote = true;
                note = Group{line, {}, context};
            }
        }
        // The steps of the notes after them: a note's run of an adapter
        // ("... its record stays, and romvise --pcisegbus=S FILE finishes
        // it"), which no longer applies once an earlier step settled that
        // slot's record.
        for (const std::string& line : StepNotesOf(run))
        {
            static const std::regex kRun(R"(romvise --pcisegbus=(\S+?)((?: --[a-z]+)*) FILE\b)");
            Group group{line, {}, context};
            for (std::sregex_iterator at(line.begin(), line.end(), kRun), end; at != end; ++at)
            {
                const std::optional<size_t> slot = SlotOf((*at)[1].str(), m_slots);
                if (!slot)
                {
                    Fail("a note names a slot the machine does not have: " + line);
                    return {};
                }
                group.actions.push_back({Action::Kind::Romvise, *slot, (*at)[2].str()});
                if (std::filesystem::exists(m_folder.PathOf(RecordNameOf(*slot))))
                {
                    group.recordFile = RecordNameOf(*slot);
                }
            }
            refusals.push_back(group);
        }
        std::vector<Group> groups;
        const bool noteFirst = note && !refusals.empty() && Choose(m_choices.noteFirst);
        if (note && noteFirst)
        {
            groups.push_back(*note);
        }
        groups.insert(groups.end(), refusals.begin(), refusals.end());
        if (note && !noteFirst)
        {
            groups.push_back(*note);
        }
        if (const std::optional<size_t> endedAt = LastAdapter(run.out);
            note && noneNow && context.updater && endedAt)
        {
            std::vector<Action> again = cardsBack;
            again.push_back({Action::Kind::Again, *endedAt});
            groups.push_back({"romuvise again, once the adapter it ended at no longer ends it and "
                              "the cards the note sends back are in their slots",
                              again, context});
        }
        return groups;
    }

    // The card a closing note's line for an adapter it names no step for
    // sends back to a slot first ("(none for the display adapter at L now:
    // it holds the card of the update record R of the slot at S, which goes
    // back to that slot first)", "... it may hold the card ..., which then
    // goes back ...", "... its update record stands for the card in the slot
    // at S, which goes back to this slot first)"), where the walk knows that
    // card is that record's board; none otherwise.
    std::optional<Action> CardBackOf(const std::string& line)
    {
        static const std::regex kHoldsTheCardOf(
            R"(^  \(none for the display adapter at (S:[0-9A-F]+,B:[0-9A-F]+,D:00,F:00) now: it (?:holds|may hold) the card of the update record \S+ of the slot at (\S+), which (?:then )?goes back to that slot first\)$)");
        static const std::regex kRecordsCardIsAt(
            R"(^  \(none for the display adapter at (S:[0-9A-F]+,B:[0-9A-F]+,D:00,F:00) now: its update record stands for the card in the slot at (\S+), which goes back to this slot first\)$)");
        std::smatch match;
        const bool holds = std::regex_match(line, match, kHoldsTheCardOf);
        if (!holds && !std::regex_match(line, match, kRecordsCardIsAt))
        {
            return std::nullopt;
        }
        const std::optional<size_t> here = SlotOf(match[1].str(), m_slots);
        const std::optional<size_t> there = SlotOf(match[2].str(), m_slots);
        if (!here || !there)
        {
            Fail("the closing note names a slot the machine does not have: " + line);
            return std::nullopt;
        }
        // The record's slot, and the card the note sends there.
        const size_t recordSlot = holds ? *there : *here;
        const size_t card = m_inSlot[holds ? *here : *there];
        const bool itsBoard = RecordsCard(recordSlot) == card;
        m_log += std::string("   the walk knows: card ") + m_cards[card].name +
                 (itsBoard ? " is" : " is not") + " the board of the record of " +
                 AddressOf(recordSlot) + "\n";
        if (!itsBoard)
        {
            return std::nullopt;
        }
        return Action{Action::Kind::CardTo, recordSlot, "", card};
    }

    // The notes a run shows, on either stream, that name a run of romvise
    // for the user (not the closing note, whose lines StepsOf reads).
    static std::vector<std::string> StepNotesOf(const ProgramResult& run)
    {
        std::vector<std::string> notes;
        for (const std::string* stream : {&run.out, &run.err})
        {
            std::istringstream text(*stream);
            for (std::string line; std::getline(text, line);)
            {
                if (line.starts_with("NOTE: ") && line.find("romvise --pcisegbus=") != std::string::npos &&
                    !line.starts_with("NOTE: The run ended before it reached the display adapter"))
                {
                    notes.push_back(line);
                }
            }
        }
        return notes;
    }

    // The ERROR lines of a run, for a report.
    static std::string ErrorsOf(const ProgramResult& run)
    {
        std::string errors;
        for (const std::string* stream : {&run.out, &run.err})
        {
            std::istringstream text(*stream);
            for (std::string line; std::getline(text, line);)
            {
                if (line.find("ERROR") != std::string::npos)
                {
                    errors += (errors.empty() ? "" : " / ") + line;
                }
            }
        }
        return errors.empty() ? "(no ERROR line)" : errors;
    }

    static std::vector<std::string> RefusalsOf(const ProgramResult& run)
    {
        std::vector<std::string> refusals;
        std::istringstream err(run.err);
        for (std::string line; std::getline(err, line);)
        {
            if (line.starts_with("ERROR: The update record "))
            {
                refusals.push_back(line);
            }
        }
        return refusals;
    }

    // Runs the action; a run's steps go into `raised`.
    void Execute(const Action& action, const RunContext& context, std::vector<Group>& raised,
                 std::map<std::string, int>& refusalsSeen, size_t& runs)
    {
        std::optional<ProgramResult> run;
        RunContext next = context;
        switch (action.kind)
        {
        case Action::Kind::Romvise:
            run = RunRomvise(action.slot, action.options);
            next = {false, action.options, action.slot};
            break;
        case Action::Kind::Again:
            if (context.updater)
            {
                run = RunUpdater();
                next = {true, "", std::nullopt};
            }
            else
            {
                run = RunRomvise(action.slot, context.options);
                next = {false, context.options, action.slot};
            }
            break;
        case Action::Kind::CardTo:
            PutCardInSlot(action.card, action.slot);
            m_log += Placement();
            return;
        }
        ++runs;
        if (run->exitCode == kStoppedExitCode)
        {
            Fail("a followed run stopped though the power stays on");
        }
        Reconcile("the followed run", &*run, next.updater ? std::nullopt : next.slot);
        if (next.updater)
        {
            next.slot = LastAdapter(run->out);
        }
        // A printed step works when followed: a run of romvise it names ends
        // without an error, and a run of romuvise does not end at the
        // adapter the step was for. A run that asked whether the card is a
        // record's board, answered no, may learn only then that the card is
        // another slot's, moved here: its refusal puts the card back.
        const bool movedCardAfterNo =
            m_answeredNo && ErrorsOf(*run).find(kPutTheCardBack) != std::string::npos;
        // A run that asks nothing, over cards only the user tells apart, hands
        // the step to the run that asks, which its refusal names.
        const bool handedToARunThatAsks =
            ErrorsOf(*run).find("a run that asks nothing does not decide it") != std::string::npos;
        if (run->exitCode != 0 && (!next.updater || next.slot == action.slot) && !movedCardAfterNo &&
            !handedToARunThatAsks)
        {
            Fail("the step followed was refused (exit " + std::to_string(run->exitCode) +
                 "): " + ErrorsOf(*run));
        }
        for (const std::string& refusal : RefusalsOf(*run))
        {
            if (++refusalsSeen[refusal] > 2)
            {
                Fail("following the steps led back to the same refusal twice: " + refusal);
            }
        }
        for (const std::string& note : StepNotesOf(*run))
        {
            if (++refusalsSeen[note] > 1)
            {
                Fail("following the note's step led back to the same note: " + note);
            }
        }
        const std::vector<Group> steps = StepsOf(*run, next);
        raised.insert(raised.end(), steps.begin(), steps.end());
    }

    // Follows every step the run names, and those its steps' runs name, until
    // a run names none.
    void FollowRun(const ProgramResult& first, const RunContext& context)
    {
        std::map<std::string, int> refusalsSeen;
        for (const std::string& refusal : RefusalsOf(first))
        {
            ++refusalsSeen[refusal];
        }
        for (const std::string& note : StepNotesOf(first))
        {
            ++refusalsSeen[note];
        }
        std::vector<Group> steps = StepsOf(first, context);
        std::deque<Group> pending(steps.begin(), steps.end());
        size_t runs = 0;
        while (!pending.empty() && !Failed())
        {
            if (runs >= kMostFollowedRuns)
            {
                Fail("the steps still name steps after " + std::to_string(runs) + " runs");
                return;
            }
            const Group group = pending.front();
            pending.pop_front();
            if (!group.recordFile.empty() &&
                !std::filesystem::exists(m_folder.PathOf(group.recordFile)))
            {
                m_log += "-> no longer applies (its record is settled): " + group.text + "\n";
                continue;
            }
            m_log += "-> follow: " + group.text + "\n";
            std::vector<Group> raised;
            for (const Action& action : group.actions)
            {
                if (Failed())
                {
                    return;
                }
                Execute(action, group.context, raised, refusalsSeen, runs);
            }
            pending.insert(pending.begin(), raised.begin(), raised.end());
        }
    }

    const Programs& m_programs;
    size_t m_slots;
    bool m_secure;
    Choices m_choices;
    // How many operations drawn strand a board, and stop twins, for every
    // ten of the others.
    size_t m_strandings;
    size_t m_twins;
    // The walk's own runs draw their answers; its own romvise runs draw
    // --auto; the package's flags.
    bool m_drawAnswers;
    bool m_autoRuns;
    uint32_t m_flags;
    std::mt19937 m_random;
    CProgramFolder m_folder;
    // The machine's models, the package's file (FILE in a printed step) and
    // the options romvise writes as the package with, and for each model the
    // firmware a user gives two boards.
    std::vector<Model> m_models;
    std::string m_packageFile;
    std::string m_packageOptions;
    std::vector<std::string> m_givenFiles;
    std::vector<WalkCard> m_cards;
    // The card in each slot; the cards out of the machine, with their chips.
    std::vector<size_t> m_inSlot;
    std::map<size_t, Card> m_shelf;
    // The card each slot's record stands for, and the records kept for their
    // boards (by file name).
    std::map<size_t, size_t> m_recordFor;
    std::map<std::string, KeptRecord> m_keptFor;
    // The operations a stranding drew that are still to come.
    std::deque<Op> m_planned;
    // Before the run now going: the records a chip showed whole with no ECID
    // to decide, each with that chip's slot; the run's answers 'y' to the
    // question whether a card is a record's board (the record's slot, and
    // the card's); and whether the run asks nothing (romvise --auto, or a
    // package stamped 0x20).
    std::set<std::pair<std::string, size_t>> m_undecided;
    std::set<std::pair<size_t, size_t>> m_yesTo;
    // Whether the walk answered no to a question of the last run.
    bool m_answeredNo = false;
    bool m_asksNothing = false;
    std::string m_log;
    std::string m_failure;
};

// A walk, drawn from its seed or scripted; its report on failure.
struct WalkPlan
{
    uint32_t seed;
    size_t ops;
};

std::string Report(const std::string& name, const CStepWalk& walk,
                   const std::vector<std::string>& wrong)
{
    std::string text = name + " failed";
    if (walk.Failed())
    {
        text += ": " + walk.Failure();
    }
    for (const std::string& why : wrong)
    {
        text += "\n  " + std::string(walk.Failed() ? "then: " : "at the end: ") + why;
    }
    return text + "\nits operations and runs:\n" + walk.Log();
}

void Judge(const std::string& name, CStepWalk& walk)
{
    if (!walk.Failed())
    {
        walk.Finish();
    }
    // A failed walk is judged where it stopped, cards and all.
    const std::vector<std::string> wrong = walk.Judge();
    if (walk.Failed() || !wrong.empty())
    {
        ADD_FAILURE() << Report(name, walk, wrong);
    }
    else if (std::getenv("ROMVISE_STEPWALK_TRACE") != nullptr)
    {
        std::printf("%s\n%s\n", name.c_str(), walk.Log().c_str());
    }
}

// What a lane's walks are drawn over: its models, how often it strands a
// board (operations in every ten others), and its machines and packages.
struct Lane
{
    const char* name;
    std::span<const Model> models;
    size_t strandings = 1;
    enum class Machine
    {
        OneModel,  // two or three adapters of one of the models
        TwoKinds,  // two or three adapters, of both of the first two models
        OneAdapter,
    } machine = Machine::OneModel;
    // The package's flags drawn from 0x8, 0x20, 0x100 and 0x1000 and the
    // walk's own runs' answers drawn; else flag 0x100 in one seed of four,
    // and every answer yes.
    bool drawn = false;
    // Operations that stop boards given the same data, for every ten
    // others; where there are any, or the walk starts from an earlier
    // release's folder, the boards carry settings of their own.
    size_t twins = 0;
    // Runs that ask nothing: flag 0x20 in one seed of two, and --auto on
    // one of two of the walk's own romvise runs.
    bool asksNothing = false;
    // The walk starts from the state folder an earlier release left, its
    // records in a format drawn from the first three.
    bool earlierRelease = false;
    // Flags every package of the lane is stamped with, beside those drawn.
    uint32_t flags = 0;
};

void WalkSeed(const WalkPlan& plan, const Lane& lane)
{
    std::mt19937 draw(plan.seed);
    const auto below = [&draw](size_t count)
    { return std::uniform_int_distribution<size_t>(0, count - 1)(draw); };
    const size_t gpus = lane.machine == Lane::Machine::OneAdapter ? 1 : 2 + below(2);
    const Model& model = lane.models[below(lane.models.size())];
    // The walks that judge settings keep the boards' own (no flag 0x100).
    const bool settings = lane.twins > 0 || lane.earlierRelease;
    WalkSetup setup{std::vector<Model>(gpus, model), 0, lane.drawn, lane.strandings,
                    settings, lane.twins, lane.asksNothing};
    if (lane.machine == Lane::Machine::TwoKinds)
    {
        setup.slotModels = {lane.models[0], lane.models[1], lane.models[below(2)]};
        setup.slotModels.resize(gpus);
        std::shuffle(setup.slotModels.begin(), setup.slotModels.end(), draw);
    }
    if (!lane.drawn && !settings)
    {
        setup.flags = below(4) == 0 ? kReplaceSettingsFlag : 0;
    }
    else if (lane.drawn)
    {
        for (const uint32_t flag :
             {kAnySubsystemFlag, kNoConfirmationFlag, kReplaceSettingsFlag, kMergeVarnexFlag})
        {
            setup.flags |= below(3) == 0 ? flag : 0;
        }
    }
    if (lane.asksNothing)
    {
        setup.flags |= below(2) == 0 ? kNoConfirmationFlag : 0;
    }
    setup.flags |= lane.flags;
    const uint32_t format = lane.earlierRelease ? static_cast<uint32_t>(1 + below(3)) : 0;
    const Programs programs = ProgramsUnderTest();
    CStepWalk walk(programs, setup, plan.seed, {});
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    if (format != 0)
    {
        walk.PlanEarlierRelease(format);
    }
    else if (lane.twins > 0)
    {
        walk.StartWithTwins();
    }
    for (size_t done = 0, tries = 0; done < plan.ops && tries < plan.ops * 4 && !walk.Failed(); ++tries)
    {
        if (const std::optional<Op> op = walk.Draw())
        {
            walk.Do(*op);
            ++done;
        }
    }
    Judge(std::string(lane.name) + "walk of seed " + std::to_string(plan.seed) + " (" +
              std::to_string(plan.ops) + " operations; replay with ROMVISE_STEPWALK_SEED=" +
              std::to_string(plan.seed) + " ROMVISE_STEPWALK_OPS=" + std::to_string(plan.ops) + ")",
          walk);
}

bool FullSweep()
{
    return std::getenv("ROMVISE_FULL_POWER_SWEEP") != nullptr;
}

// The walks of a lane: `ciSeeds` of `ciOps` operations, or under the full
// sweep `fullSeeds` of `fullOps`; or the one seed asked for.
struct LaneSize
{
    uint32_t ciSeeds;
    size_t ciOps;
    uint32_t fullSeeds;
    size_t fullOps;
};

std::vector<WalkPlan> Plans(const LaneSize& size)
{
    if (const char* seed = std::getenv("ROMVISE_STEPWALK_SEED"))
    {
        const char* ops = std::getenv("ROMVISE_STEPWALK_OPS");
        return {{static_cast<uint32_t>(std::stoul(seed)), ops != nullptr ? std::stoul(ops) : size_t{8}}};
    }
    std::vector<WalkPlan> plans;
    const uint32_t seeds = FullSweep() ? size.fullSeeds : size.ciSeeds;
    for (uint32_t seed = 1; seed <= seeds; ++seed)
    {
        plans.push_back({seed, FullSweep() ? size.fullOps : size.ciOps});
    }
    return plans;
}

constexpr size_t kLanes = 2;

// The lane's walks whose plan index leaves `param` over kLanes: each
// instance of a lane walks every kLanes-th seed of it.
void WalkLane(const LaneSize& size, const Lane& lane, size_t param)
{
    const std::vector<WalkPlan> plans = Plans(size);
    for (size_t i = param; i < plans.size(); i += kLanes)
    {
        SCOPED_TRACE("seed " + std::to_string(plans[i].seed));
        WalkSeed(plans[i], lane);
    }
}

class StepFollowerWalk : public testing::TestWithParam<size_t>
{
};

TEST_P(StepFollowerWalk, FollowingEveryPrintedStepKeepsEachBoardsData)
{
    WalkLane({4, 8, 48, 16}, {"", kPlainModels}, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Lanes, StepFollowerWalk, testing::Range(size_t{0}, kLanes));

// The same walk over secure adapters (kinds 12 and 10): a swap or a rotation
// moves each card's ECID with its chip, a blank card brings a GPU of its own,
// and every firmware written is signed. CI walks two short seeds, which
// --gtest_filter=*SecureWalk* runs alone.
class StepFollowerSecureWalk : public testing::TestWithParam<size_t>
{
};

TEST_P(StepFollowerSecureWalk, FollowingEveryPrintedStepKeepsEachCardsData)
{
    WalkLane({2, 6, 48, 16}, {"secure ", kSecureModels}, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Lanes, StepFollowerSecureWalk, testing::Range(size_t{0}, kLanes));

// The walk with most operations stranding a board: its record kept for it
// while another card is written in its slot, the board met again in another
// slot or its own. Each seed walks plain adapters or secure ones.
constexpr Model kAllModels[] = {kPlainModels[0], kPlainModels[1], kSecureModels[0],
                                kSecureModels[1]};

class StepFollowerKeptRecordWalk : public testing::TestWithParam<size_t>
{
};

TEST_P(StepFollowerKeptRecordWalk, BoardsStrandedAwayFromTheirRecordsGetTheirOwnData)
{
    WalkLane({2, 8, 48, 20}, {"kept-record ", kAllModels, 12}, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Lanes, StepFollowerKeptRecordWalk, testing::Range(size_t{0}, kLanes));

// The walk under packages stamped with flags 0x8 (the package's subsystem
// differs from the boards'), 0x20, 0x100 and 0x1000, each drawn for a seed,
// and its own runs answered 'y', 's' or an abort at a confirmation, and the
// board's truth or an abort at the question whether a card is a record's
// board; plain or secure adapters, with boards stranded now and then.
class StepFollowerFlagsWalk : public testing::TestWithParam<size_t>
{
};

TEST_P(StepFollowerFlagsWalk, StepsUnderEveryFlagAndAnswerKeepEachBoardsData)
{
    WalkLane({2, 6, 48, 16},
             {"flags and answers ", kAllModels, 3, Lane::Machine::OneModel, true}, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Lanes, StepFollowerFlagsWalk, testing::Range(size_t{0}, kLanes));

// A machine of two kinds (6 and 8) whose package is a pack of an image for
// each: a card's kind moves with it, so a swap puts a stopped card's record
// over a card of another kind. Flags and answers are drawn as above.
class StepFollowerTwoKindsWalk : public testing::TestWithParam<size_t>
{
};

TEST_P(StepFollowerTwoKindsWalk, CardsOfTwoKindsGetTheirOwnData)
{
    WalkLane({2, 6, 48, 16}, {"two-kinds ", kPlainModels, 3, Lane::Machine::TwoKinds, true},
             GetParam());
}

INSTANTIATE_TEST_SUITE_P(Lanes, StepFollowerTwoKindsWalk, testing::Range(size_t{0}, kLanes));

// A machine of one adapter, plain or secure: its board leaves the machine
// for a blank card and comes back. Flags and answers are drawn as above.
class StepFollowerOneAdapterWalk : public testing::TestWithParam<size_t>
{
};

TEST_P(StepFollowerOneAdapterWalk, TheOneBoardGetsItsOwnData)
{
    WalkLane({2, 8, 48, 20}, {"one-adapter ", kAllModels, 3, Lane::Machine::OneAdapter, true},
             GetParam());
}

INSTANTIATE_TEST_SUITE_P(Lanes, StepFollowerOneAdapterWalk, testing::Range(size_t{0}, kLanes));

// Twins: two boards given the package's serial and 0x85 block, alike or
// differing only in their settings (the boards of this lane carry settings
// of their own, which the walk judges), one or both stopped, then swapped,
// the stopped one replaced by its twin, or left, first and now and then; runs that ask nothing
// (flag 0x20, romvise --auto) among the walk's own. Plain or secure adapters.
class StepFollowerTwinsWalk : public testing::TestWithParam<size_t>
{
};

constexpr Lane kTwinsLane{"twins ", kAllModels, 1, Lane::Machine::OneModel, false, 6, true};

TEST_P(StepFollowerTwinsWalk, TwinsAndRunsThatAskNothingKeepEachBoardsData)
{
    WalkLane({2, 5, 48, 16}, kTwinsLane, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Lanes, StepFollowerTwinsWalk, testing::Range(size_t{0}, kLanes));

// Kind-7 twins alike but for their settings (which only set bits of each
// other's, as a cut erase leaves them) under a package that writes its own
// settings (flag 0x100): either twin's stopped record explains either card,
// and every step printed over them is followed to its end.
constexpr Model kKind7Models[] = {{"0700", false, 7}};

class StepFollowerSettingsTwinsWalk : public testing::TestWithParam<size_t>
{
};

constexpr Lane kSettingsTwinsLane{
    "settings-twins ",   kKind7Models, 8, Lane::Machine::OneModel, false, 6, true, false,
    kReplaceSettingsFlag};

TEST_P(StepFollowerSettingsTwinsWalk, TwinsOfOtherSettingsUnderThePackagesSettingsKeepEachBoardsData)
{
    WalkLane({2, 5, 48, 16}, kSettingsTwinsLane, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Lanes, StepFollowerSettingsTwinsWalk, testing::Range(size_t{0}, kLanes));

// Walks that once found a fault, replayed whole.
// - Seed 57 of the twins lane: a kept record taken on its card by the card's
//   GPU, then dropped as its stop had changed nothing, was met again at the
//   write through the match the run had kept for that chip, and the write
//   was refused over a record file the run itself had taken.
// - Seed 50 of the settings-twins lane (54 is the same with a stop after a
//   program): board B's update stopped after its first erase, and its twin
//   A, updated elsewhere (its Varnex store one write behind B's target), went
//   into B's slot while B was out; a package that asks nothing finished B's
//   record on A, as B's write stopped at the edge in front of its store.
TEST(StepFollowerReplay, WalksThatOnceFoundAFaultKeepEachBoardsData)
{
    WalkSeed({57, 16}, kTwinsLane);
    WalkSeed({50, 16}, kSettingsTwinsLane);
}

// The walk from the state folder an earlier release left: a board's update
// (or twins') stopped under it, its records in the first, second or third
// format (none holds an ECID), its locks without the writer's mark; the
// cards then moved, blanked or left before this build's first run, and the
// walk going on from there with runs that ask nothing among its own.
class StepFollowerEarlierReleaseWalk : public testing::TestWithParam<size_t>
{
};

TEST_P(StepFollowerEarlierReleaseWalk, AnEarlierReleasesRecordsAndLocksKeepEachBoardsData)
{
    WalkLane({2, 4, 48, 16},
             {"earlier-release ", kAllModels, 1, Lane::Machine::OneModel, false, 2, true, true},
             GetParam());
}

INSTANTIATE_TEST_SUITE_P(Lanes, StepFollowerEarlierReleaseWalk, testing::Range(size_t{0}, kLanes));

// Two walks scripted where following a step once lost a board's data.
struct ScriptedWalk
{
    const char* name;
    std::vector<Op> ops;
    Choices choices;
};

// The walk's operations in order, the follower's choices fixed.
void WalkScripted(const ScriptedWalk& scripted)
{
    const Programs programs = ProgramsUnderTest();
    CStepWalk walk(programs, {{kPlainModels[0], kPlainModels[0]}}, 0, scripted.choices);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    for (const Op& op : scripted.ops)
    {
        if (!walk.Failed())
        {
            walk.Do(op);
        }
    }
    Judge(std::string("scripted walk: ") + scripted.name, walk);
}

TEST(StepFollowerScripts, TheStepsAfterAStoppedUpdateAndSwappedCardsKeepEachBoardsData)
{
    const ScriptedWalk walks[] = {
        // A's update stops after the erase of the block that holds its
        // serial; the cards are swapped; romuvise refuses slot 1, and the
        // card there is updated meanwhile, its record out of its folder.
        {"A stopped past its serial's erase, the cards swapped",
         {{OpKind::Stop, {0}, true, "stop_after_erases", 3},
          {OpKind::Swap, {0, 1}},
          {OpKind::Updater, {}}},
         {false, true}},
        // Two boards given the package's serial and 0x85 block; the
        // second's update stops; the cards are swapped; romuvise's closing
        // note is followed first.
        {"two boards of one package's data, the second stopped, the cards swapped",
         {{OpKind::SameData, {0, 1}},
          {OpKind::Stop, {1}, false, "stop_after_programs", 3},
          {OpKind::Swap, {0, 1}},
          {OpKind::Updater, {}}},
         {true, false}},
    };
    for (const ScriptedWalk& scripted : walks)
    {
        SCOPED_TRACE(scripted.name);
        WalkScripted(scripted);
    }
}

// Two boards given the package's data (seed 31 of the full sweep); the
// second's update stops after its third erase, the first updated before it;
// the cards are swapped. romvise on the second slot, over the first board,
// says the EEPROM "shows this board's data, but holds what no stopped update
// leaves" and, since it cannot see the other slot, asks first whether the
// card was moved here: followed (it was), each card goes back to its own
// slot, and the second board keeps its record until its update finishes.
TEST(StepFollowerScripts, ABoardGivenTheSameDataInAStoppedBoardsSlotLeavesThatBoardItsRecord)
{
    WalkScripted({"two boards of one package's data, the second stopped past its erases, the "
                  "cards swapped, romvise on the second slot",
                  {{OpKind::SameData, {0, 1}},
                   {OpKind::Stop, {1}, true, "stop_after_erases", 3},
                   {OpKind::Swap, {0, 1}},
                   {OpKind::Romvise, {1}}},
                  {false, false}});
}

// A's update stops after its third erase; a blank card is put in its slot.
// romvise there refuses A's record over the blank chip; followed (the blank
// card updated meanwhile with the record set aside, or A put back at once),
// A finishes its update from its record and the blank card gets no board's
// data.
TEST(StepFollowerScripts, ABlankCardInAStoppedBoardsSlotLeavesThatBoardItsRecord)
{
    for (const bool meanwhile : {true, false})
    {
        SCOPED_TRACE(meanwhile ? "the blank card updated meanwhile" : "the board put back at once");
        WalkScripted({"a blank card in the slot of A, stopped after its third erase, romvise there",
                      {{OpKind::Stop, {0}, false, "stop_after_erases", 3},
                       {OpKind::Blank, {0}},
                       {OpKind::Romvise, {0}}},
                      {false, meanwhile}});
    }
}

// Two boards given the package's data, their chips alike byte for byte once
// one run has updated both, and only the user tells them apart:
//   - the second board's update stops after its first erase (the first one
//     updated before it in the same run) and the cards are swapped: romvise
//     on the second slot meets the first board, whose chip the record's
//     write explains whole. The record stays the second board's, to finish
//     it where it is; the first board is written as one without a record,
//     or the run asks whose it is;
//   - the second board's update stops; a blank card in its slot is updated
//     (the record kept for the second board); the first board, updated
//     again, meets the kept record held whole, and is answered to be another
//     board: it is updated as a card without a record, and the kept record
//     waits for the second board, which finishes it at the end.
TEST(StepFollowerScripts, BoardsGivenTheSameDataAreToldApartByTheUsersAnswer)
{
    const ScriptedWalk walks[] = {
        {"twins, the second stopped after its first erase, the cards swapped, romvise on the "
         "second slot",
         {{OpKind::SameData, {1, 0}},
          {OpKind::Stop, {1}, true, "stop_after_erases", 1},
          {OpKind::Swap, {0, 1}},
          {OpKind::Romvise, {1}}},
         {false, false}},
        {"twins, the second stopped, a blank card updated in its slot, the first updated again",
         {{OpKind::SameData, {0, 1}},
          {OpKind::Stop, {1}, false, "stop_after_programs", 3},
          {OpKind::Blank, {1}},
          {OpKind::Romvise, {1}},
          {OpKind::Romvise, {0}}},
         {false, false}},
    };
    for (const ScriptedWalk& scripted : walks)
    {
        SCOPED_TRACE(scripted.name);
        WalkScripted(scripted);
    }
}
} // namespace
} // namespace stepwalk
