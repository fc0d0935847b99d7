#pragma once
// The engineering commands as rows. One table (CommandTable.cpp) holds a row
// per command: its words with their help, its guards, its log text, its
// handler and its usage lines; beside them, rows of the words that shape
// every command. The option table, the help screen, the usage pages and the
// chain are derived from it. The handlers live in the family files, declared
// below; adding a command is one row, one handler and its declaration (and
// its entry in docs/man/romvise.1, which a test holds against the rows).

#include "app/EngineeringRun.h"

#include <span>
#include <string>
#include <vector>

// One option word of a row: the values one occurrence takes and the help
// screen's value column and text. A word without help text is read by name
// (by a lower layer or a command) and not listed.
struct CommandWord
{
    const char* word;
    int arity = 0;              // values one occurrence takes
    const char* valueHelp = ""; // the help screen's value column
    const char* help = "";      // empty: read by name, not listed
};

enum class ChainGuard
{
    LogCommand,     // "Command: " and the row's text, log file only
    PowerCheck,     // refuse on low power unless --nopowerchk
    RefuseOverride, // refuse --override for a writing command
    WritableTarget, // a store writer: --romin only with --romout, and unless
                    // only that file is written, power and no --override
    OneAdapter,     // select one adapter, catalogued only
    FileRequired,   // a firmware file name must be given
    IndexOnly,      // the handler selects its own adapter (index -1 asks)
};

using CommandHandler = void (*)(EngineeringCommand& command);

// One row of the command table: a command with everything the run knows of
// it, or (without a handler) words that shape other commands. The rows'
// order is the help screen's order of their words, and the chain's: the
// first row one of whose words is set runs, after its guards in the row's
// order (one row, named in CommandTable.cpp, is tried ahead of its place).
// The row with a handler and no words is the flash of the file named when
// no command word is set. The usage lines carry their page and place, as
// the usage screen shows the commands in an order of its own.
struct CommandRow
{
    std::vector<CommandWord> words{}; // any of them selects the command
    std::vector<ChainGuard> guards{};
    std::string logText{};            // empty: the word given
    CommandHandler handler = nullptr; // none: words that shape other commands
    std::vector<UsageRow> usage{};
};

// A command of the chain as the chain runs it: the row's words, guards, log
// text and handler.
struct ChainRow
{
    std::vector<std::string> words; // any of them selects the row
    std::vector<ChainGuard> guards;
    std::string logText; // empty: the word given
    CommandHandler handler;
};

// ---- the table (CommandTable.cpp) and what is derived from it ------------------
std::span<const CommandRow> EngineeringCommandRows();
// Every word, in the help screen's order, as the command line takes them.
std::span<const OptionDescriptor> EngineeringOptions();
// The chain rows with words, in the order they are tried.
std::span<const ChainRow> EngineeringChain();
// The row without words: the flash of the file named.
const ChainRow& DefaultFlashRow();
// The usage screen's lines, page by page in their places.
std::span<const UsageRow> EngineeringUsage();
// All of it, for InstallEngineeringCommands.
const EngineeringCommandSet& EngineeringCommands();

// ---- the handlers, by the file that holds them ---------------------------------
// InformationCommands.cpp
void ShowVersions(EngineeringCommand& command);
void ListAppliedPatches(EngineeringCommand& command);
void ShowBuildInformation(EngineeringCommand& command);
void ListPciFunctions(EngineeringCommand& command);
void AccessPciRegister(EngineeringCommand& command);
void ListAdapters(EngineeringCommand& command);
void ListPciBlocks(EngineeringCommand& command);
void CheckAdapterEEPROM(EngineeringCommand& command);
void DisplayAdapterEEPROM(EngineeringCommand& command);
void ShowSpeedometer(EngineeringCommand& command);
void InstallDriver(EngineeringCommand& command);
// GmacCommands.cpp
void ProgramGmac(EngineeringCommand& command);
void SaveGmac(EngineeringCommand& command);
void QueryGmac(EngineeringCommand& command);
void ListGmac(EngineeringCommand& command);
// SaveCommands.cpp
void SaveAdapterFirmware(EngineeringCommand& command);
void CompareAdapterFirmware(EngineeringCommand& command);
void VerifyAdapterFirmware(EngineeringCommand& command);
// BoardDataCommands.cpp
void WriteOemObject(EngineeringCommand& command);
void ReadOemObject(EngineeringCommand& command);
void WriteObdFields(EngineeringCommand& command);
void ReadObdObject(EngineeringCommand& command);
void WriteBboObject(EngineeringCommand& command);
void ReadBboObject(EngineeringCommand& command);
// VarnexStoreCommands.cpp
void EraseVarnex(EngineeringCommand& command);
void ClearRetiredPages(EngineeringCommand& command);
void ClearVarnexObject(EngineeringCommand& command);
void BackupVarnexStore(EngineeringCommand& command);
void FlashVarnexFileSystem(EngineeringCommand& command);
void FlashVarnexFile(EngineeringCommand& command);
// VarnexRepairCommands.cpp
void RepairVarnex(EngineeringCommand& command);
void RecoverVarnex(EngineeringCommand& command);
// PowerPolicyCommands.cpp
void WriteProductNumber(EngineeringCommand& command);
void AddPowerPolicy(EngineeringCommand& command);
void DeletePowerPolicy(EngineeringCommand& command);
void ListPowerPolicies(EngineeringCommand& command);
// VarnexCommands.cpp
void SaveVarnexFileSystem(EngineeringCommand& command);
void ReadVarnexObjectToFile(EngineeringCommand& command);
void CreateVarnexFileSystem(EngineeringCommand& command);
// FlashCommands.cpp
void FlashSegmentOnly(EngineeringCommand& command);
void FlashFirmwareFile(EngineeringCommand& command);
// EEPROMCommands.cpp
void EraseAdapterEEPROM(EngineeringCommand& command);
void DeleteAdapterFirmware(EngineeringCommand& command);
void UpdateAdapterStraps(EngineeringCommand& command);
void UpdateAdapterGuid(EngineeringCommand& command);
void UpdateAdapterGuidSource(EngineeringCommand& command);
void UpdateAdapterTVData(EngineeringCommand& command);
void SetAdapterProtection(EngineeringCommand& command);
void TestAdapterEEPROMWriting(EngineeringCommand& command);
void StressAdapterEEPROM(EngineeringCommand& command);
void TestAdapterEEPROMReading(EngineeringCommand& command);
void TuneAdapterPreservedData(EngineeringCommand& command);
// UefiCommands.cpp
void UpdateAdapterUEFI(EngineeringCommand& command);
// MicrocodeCommands.cpp
void LoadKestrixEngines(EngineeringCommand& command);
void AttachKestrixEngine(EngineeringCommand& command);
void ShowChipEcid(EngineeringCommand& command);

// ---- the chain (CommandChain.cpp) ----------------------------------------------
// The first row one of whose words is set; null when none is.
const ChainRow* FindChainRow(std::span<const ChainRow> chain, ICommandLine& commandLine);
// Applies the row's guards in order, then runs its handler.
void RunChainRow(const ChainRow& row, EngineeringCommand& command);
// The command the command line names, or the flash of the file; false when
// it names neither.
bool RunNamedCommand(EngineeringCommand& command);
// Selects one adapter into the command (index -1 asks when there are several).
void SelectOneAdapter(EngineeringCommand& command, bool includeUncatalogued);
// Refuses --override for a command that writes to an adapter.
void RefuseWriteOverride(const EngineeringValues& values);
// Refuses a write to an adapter as the PowerCheck and RefuseOverride guards
// do in turn: on low power unless --nopowerchk is given, then --override.
void RefuseAdapterWrite(const EngineeringValues& values);

// ---- helpers one family lends another ------------------------------------------
// The store of the adapter's firmware, in raw form, into the new file.
void SaveVarnexToFile(EngineeringCommand& command, const std::string& name);
