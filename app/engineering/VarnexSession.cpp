// The beginning and end every Varnex command that works on an adapter
// shares, the checks before a command writes, its confirmations and the
// write-back of a changed store.

#include "app/engineering/VarnexSession.h"

#include "app/AdapterConfirmation.h"
#include "core/CrossPlatform.h"
#include "core/Exceptions.h"
#include "flasher/DisplayDriverGuard.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

CRefPtr<IAdapterSession> ClaimAdapterForWriting(EngineeringCommand& command, bool detailed)
{
    if (!command.writesAdapter)
    {
        return nullptr;
    }
    EngineeringValues& values = command.values;
    // The guard is built before the open, so an exception that leaves OpenAdapterSession, other
    // than the unsupported-EEPROM error caught below, passes through its destructor on the way
    // out.
    CDisplayDriverRestoreGuard restoreOnFailure(values.log, DisplayRestore::OnFailure);
    AdapterOpening opening;
    opening.use = AdapterUse::Writes;
    opening.verbose = detailed;
    opening.loaderVerbose = detailed;
    opening.bus = values.bus();
    opening.eeproms = values.eeproms;
    try
    {
        return values.flasher->OpenAdapterSession(command.adapter, opening, values.ui, values.log);
    }
    catch (const unsupported_eeprom_error&)
    {
        // Left to the read, which reports it.
        return nullptr;
    }
}

bool OpenVarnexSession(EngineeringCommand& command, VarnexSession& session,
                       const std::string& actionText, const std::string& readingText)
{
    EngineeringValues& values = command.values;
    // The log's level is set before the action line is written, so that line and the lines after
    // it go out at the Detail tier.
    values.log->SetLevel(LogTier::Detail);
    *values.log << actionText << LogEndl;
    values.ui->Signal(0);
    values.ui->ShowMessage(MessageKind::Ongoing, readingText);
    const bool detailed = command.app.HasEngineeringFeatures();
    // The claim is stored in the session, so it lasts as long as the session object. A null claim
    // still lets the read below go ahead.
    session.claim = ClaimAdapterForWriting(command, detailed);
    const int status =
        values.flasher->GetAdapterImages(values.adapters, command.adapter, nullptr, session.eeprom,
                                         session.image, session.store, detailed);
    // Only a nonzero status is made the run's result. On zero the command sets the result itself
    // later.
    if (status != 0)
    {
        values.result = status;
    }
    return status == 0;
}

bool BeginStoreCommand(EngineeringCommand& command, VarnexSession& session,
                       const StoreCommandStart& start)
{
    if (!OpenVarnexSession(command, session, start.actionText, start.readingText))
    {
        return false;
    }
    LogCommandLine(command.values.log, std::string("Command: ") + start.word);
    if (start.newLine)
    {
        command.values.console->Print("\n");
    }
    if (start.question && !command.values.autoConfirm)
    {
        AskToUpdate(command, start.question, false);
    }
    // The store is looked for only after the question. For erasevarnex, the user answers "Erase
    // Varnex image?" even when the firmware holds no store. On this path CloseVarnexSession is not
    // called.
    if (!session.store)
    {
        command.values.result = ReportNoVarnexImage(*command.values.console, kVarnexNoImage, true);
        return false;
    }
    return true;
}

void CloseVarnexSession(EngineeringCommand& command, VarnexSession& session)
{
    command.values.console->PrintAndLog(command.values.log, LogTier::Detail, session.message);
    command.values.ui->Signal(1);
}

int ReportNoVarnexImage(CConsole& console, int status, bool fullStop)
{
    // The status passes through unchanged, so a caller can assign the call's value straight to the
    // result.
    console.Print(
        std::string(fullStop ? "Varnex image is not present." : "Varnex image is not present") +
        "\n");
    return status;
}

void LogCommandLine(CLog* log, const std::string& text)
{
    *log << LogLevel(LogTier::Detail) << "\n\n" << text << LogEndl;
}

void RefuseCommand(CLog* log, const std::string& text)
{
    // The guard is built just before the throw, so its destructor runs while the exception
    // unwinds. The function never returns.
    CDisplayDriverRestoreGuard restoreOnFailure(log, DisplayRestore::OnFailure);
    throw user_error(text);
}

void AskToUpdate(EngineeringCommand& command, const std::string& question, bool skip)
{
    if (skip)
    {
        command.values.console->Print("\n");
        return;
    }
    ConfirmOrReleaseAdapter(command.adapter, question, command.values.log, *command.values.console);
}

int WriteBack(EngineeringCommand& command, VarnexSession& session, WriteBackTexts texts,
              std::vector<uint8_t> primary, std::vector<uint8_t> backup, bool hasBackup)
{
    // A store that cannot be laid out is not handed on: the engine would
    // write a block without it.
    const bool written =
        !primary.empty() && command.values.flasher->BuildAndFlashSuperImage(
                                command.adapter, session.eeprom, session.image, primary, backup,
                                hasBackup, command.values.log, nullptr);
    session.message << (written ? texts.success : texts.failure);
    // Success gives kVarnexDone. Otherwise it gives the caller's failureStatus: kVarnexRefused for
    // kStoreUpdatedTexts, or the literal 2 that flashfs passes.
    return written ? kVarnexDone : texts.failureStatus;
}

std::vector<uint8_t> FileSystemForm(const CVarnexImage& store, CConsole& console, CLog* log)
{
    return store.Serialize(CVarnexImage::kSerializeFileSystem, console, log);
}

std::optional<uint32_t> ReadNumberOfAnyBase(const std::string& text, uint32_t limit)
{
    // Digits only from the first character: no sign, no blank.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front())))
    {
        return std::nullopt;
    }
    // strtoull sets errno only on failure, so a value left over from an earlier call has to be
    // cleared before the check below.
    errno = 0;
    char* end = nullptr;
    // Base 0 lets strtoull pick the base from the prefix: "0x1F" gives 31, "017" gives 15 and "17"
    // gives 17.
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    // errno catches a value beyond unsigned long long. The check on *end refuses trailing text
    // such as "12k". The limit check keeps the cast from truncating: with limit 0xFFFFFFFF,
    // "4294967296" is refused.
    if (errno != 0 || *end != '\0' || value > limit)
    {
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

std::string OptionValue(EngineeringCommand& command, const std::string& word, int index)
{
    return command.values.commandLine->GetValue(word, 0, index);
}

void ClearStoreObject(CVarnexImageObject& object)
{
    if (object.GetTag() == VarnexTag("ECC"))
    {
        // The body is replaced by zeros of the same length, so the object keeps its size in the
        // serialized store. Every other tag goes through the object's own Clear.
        object.SetData(std::vector<uint8_t>(object.GetData().size(), 0));
        return;
    }
    object.Clear();
}
