#include "app/AdapterConfirmation.h"

#include "core/Console.h"
#include "core/CrossPlatform.h"
#include "core/Exceptions.h"
#include "flasher/DisplayDriverGuard.h"

void ConfirmOrReleaseAdapter(CRefPtr<IDisplayAdapter>& adapter, const std::string& question,
                             CLog* log, CConsole& console)
{
    CDisplayDriverRestoreGuard restoreOnFailure(log, DisplayRestore::OnFailure);
    // The question is part of the prompt, so that the log records it with
    // the answer.
    if (!console.AskYesOrAbort("\n" + question + "\n" + std::string(ConsolePrompt::kYesOrAbort),
                               KeyEcho::Off, AnswerLine::EndedOnYes))
    {
        adapter->UnmapRegisters();
        adapter = nullptr;
        throw user_abort_error("Aborted!");
    }
}
