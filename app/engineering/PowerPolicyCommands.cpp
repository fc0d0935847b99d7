// The product number and power-policy commands: the board's product number
// in the OBD object (wrkrpn), and the entries of the PPO object (addpp,
// delpp, listpp).

#include "app/engineering/VarnexSession.h"

#include "core/Console.h"
#include "core/TextHelpers.h"
#include "varnex/VarnexTypedObjects.h"

#include <iostream>
#include <string>

namespace
{
// Asks only when the command was started without automatic confirmation; ConfirmContinueOrAbort
// then decides whether the command goes on.
void AskToContinue(EngineeringCommand& command)
{
    if (!command.values.autoConfirm)
    {
        ConfirmContinueOrAbort(command.values.log, *command.values.console);
    }
}

void ShowProductNumberWarning(CConsole& console, const std::string& text)
{
    const std::string rule(78, '*');
    // The blank frame line is 2 + 74 + 2 = 78 characters, the same width as the rule above it.
    const std::string blank = "**" + std::string(74, ' ') + "**";
    console.Out() << rule << '\n'
                  << blank << '\n'
                  << "**       WARNING : Setting Product KRPN to " << ShownName(text) << "               **\n"
                  << blank << '\n'
                  << rule << std::endl;
}

// The store's PPO object, or a message and null.
CVarnexImagePpoObject* FindPolicyTable(VarnexSession& session, const char* invalidText,
                                       const char* missingText)
{
    // Validity is checked before the lookup, so an invalid store reports only invalidText and
    // never missingText. Both texts go into session.message, and printing them is left to the
    // caller.
    if (!session.store->IsValid())
    {
        session.message << invalidText;
        return nullptr;
    }
    // The dynamic_cast means an object tagged PPO that is not a CVarnexImagePpoObject is treated
    // as missing.
    auto* table = dynamic_cast<CVarnexImagePpoObject*>(session.store->FindObject(VarnexTag("PPO")));
    if (!table)
    {
        session.message << missingText;
    }
    return table;
}

// The message so far and a status, without the closing signal.
void EndWithout(EngineeringCommand& command, VarnexSession& session, int status)
{
    // Unlike WriteTail, this makes no write-back and does not call CloseVarnexSession, so the
    // image read at the start is not written.
    command.values.console->PrintAndLog(command.values.log, LogTier::Detail, session.message);
    command.values.result = status;
}

// blankLine puts a newline between the edit's own messages and WriteBack's. The policy edits pass
// true and wrkrpn passes false.
void WriteTail(EngineeringCommand& command, VarnexSession& session, bool blankLine)
{
    if (blankLine)
    {
        session.message << '\n';
    }
    // WriteBack receives the store in the form FileSystemForm builds from it. Its status is stored
    // only after CloseVarnexSession has run.
    const int result =
        WriteBack(command, session, kStoreUpdatedTexts,
                  FileSystemForm(*session.store, *command.values.console, command.values.log));
    CloseVarnexSession(command, session);
    command.values.result = result;
}

// Opens the session; false when the command ends here (its status set).
bool OpenPolicySession(EngineeringCommand& command, VarnexSession& session, const char* action,
                       const char* reading, const char* commandLine)
{
    // When opening fails, the command ends at once and nothing is logged here.
    if (!OpenVarnexSession(command, session, action, reading))
    {
        return false;
    }
    // wrkrpn passes null and logs its own line later, after the warning and the question.
    if (commandLine)
    {
        LogCommandLine(command.values.log, commandLine);
    }
    return true;
}

// Checks the option's values at indices 0 to count-1 and returns true at the first empty one. For
// addpp (count 3), a missing third value is enough. A count of 0 always gives false.
bool AnyEmpty(EngineeringCommand& command, const char* word, int count)
{
    for (int i = 0; i < count; ++i)
    {
        if (OptionValue(command, word, i).empty())
        {
            return true;
        }
    }
    return false;
}
} // namespace

void WriteProductNumber(EngineeringCommand& command)
{
    VarnexSession session(*command.values.console);
    if (!OpenPolicySession(command, session, "Action: Update Varnex KRPN information ",
                           "Reading VBIOS image for updating KRPN information.", nullptr))
    {
        return;
    }
    const std::string text = OptionValue(command, "wrkrpn");
    // An empty value is passed to RefuseCommand before the store is checked.
    if (text.empty())
    {
        RefuseCommand(command.values.log, "Not all parameters for wrkrpn command specified.");
    }
    // Without a store, the result comes from ReportNoVarnexImage with kVarnexNoImage, and the
    // warning and question are never shown.
    if (!session.store)
    {
        command.values.result = ReportNoVarnexImage(*command.values.console, kVarnexNoImage, false);
        return;
    }
    // The warning comes before the question, so the user sees the new value before agreeing to it.
    ShowProductNumberWarning(*command.values.console, text);
    AskToContinue(command);
    LogCommandLine(command.values.log, "Updating OBD data in primary Varnex image.");
    // The status stays refused unless every check passes and SetBoardProductNumber returns true.
    int status = kVarnexRefused;
    auto* obd = dynamic_cast<CVarnexImageObdObject*>(session.store->FindObject(VarnexTag("OBD")));
    // The OBD lookup runs first, but an invalid store is reported ahead of a missing OBD object.
    if (!session.store->IsValid())
    {
        session.message << "\nUpdate failed: Varnex is invalid.\n";
    }
    else if (!obd)
    {
        session.message << "\nOEM Board object is not present.\n";
    }
    else if (obd->SetBoardProductNumber(
                 std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                 *command.values.console))
    {
        status = kVarnexDone;
    }
    // On any failure, no write-back takes place.
    if (status != kVarnexDone)
    {
        session.message << "Failed to update primary Varnex image.";
        EndWithout(command, session, status);
        return;
    }
    WriteTail(command, session, false);
}

namespace
{
// One entry per policy command. word names the option, valueCount says how many of its values must
// be non-empty, and the texts fill each message along the shared path.
struct PolicyEdit
{
    const char* word;
    int valueCount;
    const char* actionText;
    const char* readingText;
    const char* commandText;
    const char* editLogText;
    const char* invalidText;
    const char* missingText;
    const char* failedText;
    // The table's edit with the option's values; false refused.
    bool (*apply)(CVarnexImagePpoObject& table, EngineeringCommand& command);
};

// The policy commands' one path: checks, question, the table's edit and the
// write-back.
void RunPolicyEdit(EngineeringCommand& command, const PolicyEdit& edit)
{
    VarnexSession session(*command.values.console);
    if (!OpenPolicySession(command, session, edit.actionText, edit.readingText, edit.commandText))
    {
        return;
    }
    // Empty values are passed to RefuseCommand before the store is looked at.
    if (AnyEmpty(command, edit.word, edit.valueCount))
    {
        RefuseCommand(command.values.log,
                      std::string("Not all parameters for ") + edit.word + " command specified.");
    }
    if (!session.store)
    {
        command.values.result = ReportNoVarnexImage(*command.values.console, kVarnexNoImage, false);
        return;
    }
    // The question comes before the edit is logged. The log line shows the option's value as
    // OptionValue returns it without an index.
    AskToContinue(command);
    *command.values.log << LogLevel(LogTier::Detail) << edit.editLogText
                        << ShownName(OptionValue(command, edit.word)) << LogEndl;
    CVarnexImagePpoObject* table = FindPolicyTable(session, edit.invalidText, edit.missingText);
    // apply runs only when the table was found, because of the short-circuit.
    if (!table || !edit.apply(*table, command))
    {
        // failedText is added only when apply refused. When the table is missing, FindPolicyTable
        // has already written its own text.
        if (table)
        {
            session.message << edit.failedText;
        }
        EndWithout(command, session, kVarnexRefused);
        return;
    }
    WriteTail(command, session, true);
}
} // namespace

namespace
{
// Passes the option's three values to AddPolicy in order.
bool AddFromOptions(CVarnexImagePpoObject& table, EngineeringCommand& command)
{
    return table.AddPolicy(OptionValue(command, "addpp"), OptionValue(command, "addpp", 1),
                           OptionValue(command, "addpp", 2), *command.values.console,
                           command.values.log);
}

// Passes the option's two values to DeletePolicy in order.
bool DeleteFromOptions(CVarnexImagePpoObject& table, EngineeringCommand& command)
{
    return table.DeletePolicy(OptionValue(command, "delpp"), OptionValue(command, "delpp", 1),
                              *command.values.console, command.values.log);
}

// valueCount 3 matches the three values AddFromOptions reads, so each one is checked as non-empty
// before AddPolicy sees it.
const PolicyEdit kAddPolicy{"addpp",
                            3,
                            "Action: Add Power Policy ",
                            "Reading VBIOS image for adding Power Policy.",
                            "Command: addpp",
                            "\nAdding new power policy: ",
                            "\nUpdate failed: Varnex is invalid.\n",
                            "PPO object is not present.\n",
                            "Failed to add power policy.\n",
                            AddFromOptions};
// valueCount 2 matches the two values DeleteFromOptions reads.
const PolicyEdit kDeletePolicy{"delpp",
                               2,
                               "Action: Delete Power Policy ",
                               "Reading VBIOS image for deleting Power Policy.",
                               "Command: delpp",
                               "Deleting power policy: ",
                               "\nUpdate failed: Varnex is invalid.",
                               "\nPPO object is not present.",
                               "\nFailed to delete power policy.",
                               DeleteFromOptions};
} // namespace

void AddPowerPolicy(EngineeringCommand& command)
{
    RunPolicyEdit(command, kAddPolicy);
}

void DeletePowerPolicy(EngineeringCommand& command)
{
    RunPolicyEdit(command, kDeletePolicy);
}

// A read-only path: nothing is written back, and the session is closed whether or not the table is
// found.
void ListPowerPolicies(EngineeringCommand& command)
{
    VarnexSession session(*command.values.console);
    if (!OpenPolicySession(command, session, "Action: List power policies ",
                           "Reading VBIOS image for listing power policies.", "Command: listpp"))
    {
        return;
    }
    if (!session.store)
    {
        // A missing store is reported here with kVarnexDone, whereas the editing commands use
        // kVarnexNoImage.
        command.values.result = ReportNoVarnexImage(*command.values.console, kVarnexDone, false);
        return;
    }
    // The status becomes done only once the table is found and its policies printed.
    int status = kVarnexRefused;
    if (const CVarnexImagePpoObject* table =
            FindPolicyTable(session, "\nRead failed: Varnex is invalid.",
                            "Read failed: Varnex does not have PPO Object."))
    {
        table->PrintPolicies(*command.values.console, command.values.log);
        status = kVarnexDone;
    }
    CloseVarnexSession(command, session);
    command.values.result = status;
}
