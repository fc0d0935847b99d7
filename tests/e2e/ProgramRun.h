#pragma once
// Runs the built programs as processes inside a scratch folder: romvise, a
// stamped copy of romuvise, a machine of adapters with their firmware, keys on
// standard input, and what the process wrote and returned.

#include "testkit/ScratchDirectory.h"
#include "testkit/image/GpuImageBuilder.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Programs built with the address sanitizer, which reserves more address
// space than any address-space limit a test sets leaves (the build says
// whether the programs the tests run are).
inline constexpr bool kAddressSanitized = ROMVISE_E2E_PROGRAMS_SANITIZED != 0;

struct ProgramResult
{
    int exitCode = -1;
    std::string out;
    std::string err;
};

struct FirmwareSpec
{
    uint16_t deviceId = 0x0800;
    uint16_t boardId = 0x0201;
    uint32_t version = 0x86041B00; // "86.04.1B.00"
    uint32_t length = 0x10000;
    // An init-from-ROM segment of this many bytes in front of the chain, its
    // header carrying the board's subsystem IDs; none when 0.
    uint32_t initFromRom = 0;
    // The payload of a board block (code type 0x85), the last block; empty
    // for none.
    std::vector<uint8_t> boardBlock = {};
    // That block's length, a multiple of 512.
    uint32_t boardBlockLength = 0x200;
    // A Varnex block right after the first block (whose length must then be
    // a multiple of 4096), laid out as the engine writes it: the store ("IR")
    // on the 4096-byte boundary after the block's start, then the backup copy
    // ("IB"; none when empty). No Varnex block when the store is empty.
    std::vector<uint8_t> varnexStore = {};
    std::vector<uint8_t> varnexBackup = {};
    // The directory's offset in the Varnex block in place of the layout's
    // (0): a block laid out for another place.
    uint16_t varnexDirectory = 0;
    // The IEEE 1394 GUID record {high, low} in the first block; none when 0.
    uint64_t guid = 0;
    // The entries of an I2C device table in the first block; none when empty.
    std::vector<uint32_t> i2cDevices = {};
    // The first block's PCIR image length in bytes in place of its true
    // length: a damaged file. Its own length when unset.
    std::optional<uint32_t> pcirLength = std::nullopt;
    // The four soft straps of the hardware data area.
    std::vector<uint32_t> straps = {0, 0, 0, 0};
};

std::vector<uint8_t> MakeFirmware(const FirmwareSpec& spec = {});

// The firmware a machine starts with, and a newer one to stamp.
inline const FirmwareSpec kOld{};
inline const FirmwareSpec kNewer{.version = 0x86041C00};
// The update record of the machine's first adapter (GPU 0 sits at bus 1) in
// the machine's folder.
inline constexpr const char* kRecordName = "update-0000-01-00.0.rec";
// The exit code of a process the simulated chip stopped like a power loss.
inline constexpr int kStoppedExitCode = 86;

bool Contains(const std::string& text, const std::string& part);
// The dynamic loader gave up before the program's own code ran (exit 127):
// it could not open a library (a descriptor or memory limit) or set up the
// first thread's thread-local storage. Below the loader's own need a run
// can promise nothing, and it has touched nothing.
bool LoaderGaveUp(const ProgramResult& run);
// The text's characters as bytes, for a file to write or a run to look for.
std::vector<uint8_t> Bytes(const std::string& text);
// Expects each of `shown` in the text and none of `notShown`.
void ExpectTexts(const std::string& text, const std::vector<std::string>& shown,
                 const std::vector<std::string>& notShown);

// The three lines that follow the message of a failure that may have left a
// chip half-written, when the run is not quiet.
extern const std::string kSupportParagraph;
// The first 1024 bytes of the slot a package is stamped into: the trailer of
// the backup files a program carrying it writes.
std::vector<uint8_t> TrailerOf(const std::vector<uint8_t>& package);

// The standard descriptors a run starts with closed, as `<&-`, `>&-` and
// `2>&-` leave them; what a closed output would have shown reads as empty.
struct ClosedDescriptors
{
    bool in = false;
    bool out = false;
    bool err = false;
};

// What a program on the folder's machine says first on standard error. Run
// takes every such line (whatever machine file it names) out of the standard
// error it returns, so that expected texts hold only the run's own words.
extern const std::string kSimulatedMachineNote;
// The text with every whole line that is such a note taken out.
std::string WithoutSimulatedMachineNote(std::string text, const std::string& lineEnd = "\n");

class CProgramFolder
{
public:
    // Runs `command` (program path and arguments, shell-quoted by the caller)
    // in the folder with `keys` on standard input and ROMVISE_MACHINE set to
    // the folder's machine when one was made.
    ProgramResult Run(const std::string& command, const std::string& keys = "",
                      ClosedDescriptors closed = {}) const;

    // romstamp's result; on success "romuvise" in the folder carries `package`.
    ProgramResult Stamp(const std::vector<uint8_t>& package, const std::string& options = "");
    // romuvise with the arguments.
    ProgramResult Updater(const std::string& arguments, const std::string& keys = "") const;
    // The engineering flasher with the arguments.
    ProgramResult Romvise(const std::string& arguments, const std::string& keys = "") const;
    // A machine with one GPU per firmware (the chips start with it).
    void MakeMachine(const std::vector<std::vector<uint8_t>>& firmware,
                     const std::string& options = "");
    // The machine makemachine makes with these arguments, which name its GPUs
    // by files in the folder.
    void MakeMachineWith(const std::string& arguments);
    // The machine this description gives; its files must be in the folder.
    void UseMachine(const nlohmann::json& description);
    std::vector<uint8_t> Chip(size_t index) const;
    std::vector<uint8_t> ReadFile(const std::string& name) const;
    std::string PathOf(const std::string& name) const;
    void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) const;

private:
    testkit::CScratchDirectory m_folder{"romvise-e2e"};
    bool m_hasMachine = false;
};

// Device type 0x98 at slave address 0x98 on port 1: the board
// microcontroller's entry in a firmware's I2C device table.
inline constexpr uint32_t kGmacEntry = 0x00109898;
inline constexpr uint16_t kDolvik1Id = 0x0C00;

// One Dolvik1 (kind 12) behind a root port, its chip in chip0.bin, with the
// model's extra keys and the devices that belong to it; the display record
// in display.txt.
nlohmann::json Dolvik1Machine(const nlohmann::json& extraModel, const nlohmann::json& devices);
// The Dolvik1 with its Kestrix engines (through which its EEPROM is read) and
// the board microcontroller on port 1, running the application kept in the
// named file; `mcuKeys` are added to the microcontroller's section.
nlohmann::json McuMachine(const std::string& applicationFile,
                          const nlohmann::json& mcuKeys = nlohmann::json::object());

// Log names no program writes its log into, each with the reason it is
// refused with. MakeRefusedLogNames makes them in the folder, the links
// naming victim.txt, which holds "kept\n".
struct RefusedLogName
{
    const char* name;
    const char* reason;
};
inline constexpr RefusedLogName kRefusedLogNames[] = {
    {"missing/run.log", "No such file or directory"},
    {"link.log", "a symbolic link"},
    {"hard.log", "more than one link"},
    {"folder.log", "Is a directory"},
};
void MakeRefusedLogNames(const CProgramFolder& folder);

// The names of the records the programs kept for their boards in the
// folder ("kept-....rec"), sorted.
std::vector<std::string> KeptRecordsIn(const CProgramFolder& folder);
// The name a record file of the current format is kept under once set
// aside: "kept-", its ID in hexadecimal (README: the 16 bytes after the
// header of 57), ".rec".
std::string KeptNameOfRecord(const std::vector<uint8_t>& record);

// Turns the machine's power back on (makemachine --power-on): its stops go,
// so that the next run sees the half-written chip and the update record on a
// machine that keeps its power.
void PowerBackOn(CProgramFolder& folder);
// The next write of GPU `gpu`'s chip stops, as a power loss stops it, at the
// faults given ({"stop_after_programs": 3}, ...).
void StopGpuAt(CProgramFolder& folder, size_t gpu, const nlohmann::json& faults);

// A card is its GPU and its chip: a secure GPU's ECID hash (the "ecid" of the
// Kestrix device of GPU N, "gpuN", in a machine makemachine made) moves with
// the chip. Null for a GPU without the microcontroller.
struct Card
{
    std::vector<uint8_t> chip;
    nlohmann::json ecid;
};
// Puts `ecid` on slot's GPU in the machine description (nothing for a GPU
// without the microcontroller) and gives back the one it had.
nlohmann::json ExchangeCardEcid(nlohmann::json& machine, size_t slot, nlohmann::json ecid);
// The card in the slot of the folder's machine, and a card put into it.
Card TakeCard(const CProgramFolder& folder, size_t slot);
void PutCard(const CProgramFolder& folder, size_t slot, const Card& card);
// The cards of two slots swapped, chips and ECIDs.
void SwapCards(const CProgramFolder& folder, size_t first, size_t second);
// The ECID hash of a card of another board, which no GPU of a machine
// makemachine makes has.
nlohmann::json AnotherCardsEcid();

// The lines of a closing note that are steps to run ("  " and the command),
// each made to run here: romvise (each run of it, where a step runs it twice)
// by its path on the folder's machine, FILE the package's file (new.rom).
std::vector<std::string> StepsOfNote(const std::string& note);

// The chip holds the firmware at its start and is erased after it.
bool ChipHolds(const std::vector<uint8_t>& chip, const std::vector<uint8_t>& firmware);
