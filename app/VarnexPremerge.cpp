// The packaged run's Varnex pre-merge: before a packaged update merges the
// adapter's Varnex store into the new image, the adapter's firmware must
// carry the backup block, which BackupVarnex writes when it is missing. A
// merge that cannot finish, or an image the flash after it would refuse,
// ends the run before anything is written.

#include "app/PackagedRunState.h"
#include "app/VarnexBackupPayloads.h"

#include "core/CrossPlatform.h"
#include "flasher/IFlasher.h"
#include "flasher/VarnexStatus.h"
#include "varnex/VarnexImage.h"

#include <iostream>
#include <stdexcept>

namespace
{
// The pre-merge into the package image; a merge that does not finish ends
// the run, whose guard gives the display back.
void MergeOrFail(IFlasher& flasher, CRefPtr<IROMImage> image, CRefPtr<IROMImage> current, CLog* log)
{
    if (flasher.MergeVarnex(image, current, true, true, false, true, true, log) != kVarnexDone)
    {
        throw std::runtime_error("Failed to process Varnex block.");
    }
}

// What the update will program after the backup step, tried in memory: the
// backup block built into a copy of the firmware, and the package image
// merged into it.
struct Rehearsal
{
    // The firmware the backup step will leave on the adapter.
    CRefPtr<IROMImage> withBackup;
    // The package image with the adapter's store merged in.
    CRefPtr<IROMImage> merged;
};

// The merge tried in memory on the firmware the backup step will leave on
// the adapter, so that a merge that cannot finish stops the run before the
// backup step writes. Nothing to try (an empty rehearsal) when the backup
// block cannot be built: the backup step then fails the same way, writes
// nothing and reports it.
Rehearsal RehearseMerge(IFlasher& flasher, CRefPtr<IROMImage> image, CRefPtr<IROMImage> current,
                        const CVarnexImage& store, CConsole& console, CLog* log)
{
    LogLine(log, LogTier::Detail, "Trying the Varnex merge before the backup region is written.");
    CRefPtr<IROMImage> withBackup = IROMImage::Clone(current.get());
    BackupPayloads payloads = PayloadsOf(store, console, log);
    if (flasher.BuildVarnexBlocks(withBackup, payloads.fileSystem, payloads.raw, true, log) !=
        kVarnexDone)
    {
        return {};
    }
    CRefPtr<IROMImage> merged = IROMImage::Clone(image.get());
    MergeOrFail(flasher, merged, withBackup, log);
    return {withBackup, merged};
}
} // namespace

int CKRUserFlashApp::PremergeVarnex(RunState& state, CRefPtr<IDisplayAdapter> adapter,
                                    CRefPtr<IEEPROM> runEEPROM, CRefPtr<IROMImage> image)
{
    CRefPtr<IEEPROM> eeprom;
    CRefPtr<IROMImage> current;
    CRefPtr<CVarnexImage> store;
    CRefPtr<IDisplayAdapter> opened = adapter;
    int status = state.flasher->GetAdapterImages(state.adapters, opened, nullptr, eeprom, current,
                                                 store, false);
    if (status != kVarnexDone)
    {
        return status;
    }
    if (!current->HasVarnexBackupBlock())
    {
        if (store)
        {
            // The backup block is written only for an update the flash after
            // it will not refuse: a refusal that came after the backup write
            // would leave the chip changed by a run that failed.
            const Rehearsal rehearsal =
                RehearseMerge(*state.flasher, image, current, *store, *state.console, state.log);
            if (rehearsal.merged)
            {
                RehearseProgramImage(state, adapter, runEEPROM, rehearsal.merged,
                                     rehearsal.withBackup);
            }
        }
        LogLine(state.log, LogTier::Detail, "Process to backup Adapter Varnex before merging.");
        status = BackupVarnex(adapter, state.adapters, true, state.log);
        if (status != kVarnexDone)
        {
            if (status == kVarnexWriteFailed)
            {
                // Nothing more is written: the display comes back now.
                GetCrossPlatform()->RestoreDisplayDriver(state.log);
                state.console->Report(
                    "Varnex backup region could not be written; the adapter was not updated.\n",
                    ConsoleStream::Err);
            }
            return status;
        }
        opened = adapter;
        status = state.flasher->GetAdapterImages(state.adapters, opened, nullptr, eeprom, current,
                                                 store, false);
        if (status != kVarnexDone)
        {
            return status;
        }
    }
    LogLine(state.log, LogTier::Detail, "Process to preserve OBD/IB from EEPROM.");
    MergeOrFail(*state.flasher, image, current, state.log);
    return kVarnexDone;
}
