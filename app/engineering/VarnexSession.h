#pragma once
// What every Varnex command that works on an adapter begins with: the
// action text in the log, the reading text, and the adapter's EEPROM, its
// current firmware (or the --romin file) and the store that firmware holds.
// Messages collected while the command runs go to the log and the console
// together at its end.

#include "app/engineering/EngineeringCommands.h"
#include "app/engineering/VarnexFiles.h"
#include "core/Console.h"
#include "flasher/AdapterSession.h"
#include "flasher/VarnexStatus.h"
#include "varnex/VarnexImage.h"

#include <optional>
#include <sstream>
#include <string>

struct VarnexSession
{
    explicit VarnexSession(CConsole& console) : files(console) {}

    // A writing command's hold on the adapter: its lock, from before the
    // read to the command's end.
    CRefPtr<IAdapterSession> claim;
    CRefPtr<IEEPROM> eeprom;
    CRefPtr<IROMImage> image;
    CRefPtr<CVarnexImage> store; // null when the firmware carries none
    std::ostringstream message;
    CFileAccess files;
};

// A command that writes to the adapter (EngineeringCommand::writesAdapter)
// opens it for writing before it reads the store it changes or asks its
// question: the adapter's lock, and the check of a pending record, come
// first, so no other run writes the adapter between this command's read and
// its write. The engine's read then works in the same session, which the
// command holds to its end. Null for a command that does not write the
// adapter, or an EEPROM without a driver (left to the read, which reports
// it).
CRefPtr<IAdapterSession> ClaimAdapterForWriting(EngineeringCommand& command, bool detailed);
// Reads the adapter's images, after claiming the adapter when the command
// writes to it; false, with the engine's status as the run's result, when
// they cannot be read.
bool OpenVarnexSession(EngineeringCommand& command, VarnexSession& session,
                       const std::string& actionText, const std::string& readingText);
// The beginning of a command that changes the adapter's store: its action
// and reading texts, the word of its "Command: " line in the log, and what it
// shows between that line and the look for a store.
struct StoreCommandStart
{
    const char* actionText;
    const char* readingText;
    const char* word;
    // A new line on standard output after the command's line.
    bool newLine = false;
    // Asked there unless --auto: the user answers before learning whether
    // there is a store at all.
    const char* question = nullptr;
};
// Opens the session, logs the command's line and shows the start's extras;
// firmware without a store then ends the command with 16 and no end signal.
// False when the command ends here.
bool BeginStoreCommand(EngineeringCommand& command, VarnexSession& session,
                       const StoreCommandStart& start);
// Hands the collected messages to the log and the console and signals the
// command's end.
void CloseVarnexSession(EngineeringCommand& command, VarnexSession& session);
// "Varnex image is not present" on the console and the status.
int ReportNoVarnexImage(CConsole& console, int status, bool fullStop);
// Two new lines, the text and a new line in the log.
void LogCommandLine(CLog* log, const std::string& text);
// Restores the display driver and refuses the command's input.
[[noreturn]] void RefuseCommand(CLog* log, const std::string& text);

// The board-data question: the question and its prompt unless skipped; a
// key other than 'y' releases the adapter and raises "Aborted!".
void AskToUpdate(EngineeringCommand& command, const std::string& question, bool skip);

struct WriteBackTexts
{
    const char* success;
    const char* failure;
    int failureStatus;
};
inline constexpr WriteBackTexts kStoreUpdatedTexts{"Varnex image updated successfully.",
                                                   "Failed to write Varnex image.", kVarnexRefused};
// Programs the firmware with the new store (and the backup store when
// `hasBackup`; the firmware's own backup block stays otherwise), or writes
// it to the --romout file: the status, the text in the session's message.
int WriteBack(EngineeringCommand& command, VarnexSession& session, WriteBackTexts texts,
              std::vector<uint8_t> primary, std::vector<uint8_t> backup = {},
              bool hasBackup = false);
std::vector<uint8_t> FileSystemForm(const CVarnexImage& store, CConsole& console, CLog* log);
// The whole text as a number ("0x" hexadecimal, a leading 0 octal, else
// decimal) no larger than the limit.
std::optional<uint32_t> ReadNumberOfAnyBase(const std::string& text, uint32_t limit);
// Value `index` of the option's first occurrence.
std::string OptionValue(EngineeringCommand& command, const std::string& word, int index = 0);
// Clears the object; the ECC object, whose own Clear keeps its data across
// updates, has its body zeroed, as the question asking for it says.
void ClearStoreObject(CVarnexImageObject& object);
