// The Varnex store carried from the adapter's current image into a new image:
// the flash type acted on, the stores merged, the OEM and BBO objects carried
// over and the new image's Varnex block rebuilt.

#include "core/CommandLine.h"
#include "core/Console.h"
#include "core/CrossPlatform.h"
#include "core/UserInterface.h"
#include "flasher/FlasherImpl.h"
#include "flasher/VarnexErrorGuard.h"
#include "flasher/VarnexFlashTypes.h"
#include "flasher/VarnexStatus.h"
#include "image/NBSIPCIBlock.h"
#include "image/OffsetModeScope.h"
#include "image/ROMMeldVarnexFlashImpl.h"
#include "varnex/ObdFields.h"

#include <sstream>
#include <stdexcept>

namespace
{
// These tags look up the OEM and BBO objects inside a store.
const VarnexTag kOemTag("OEM");
const VarnexTag kBboTag("BBO");

// Each use gets a new merger from Create, held by a reference pointer.
CRefPtr<CROMMeldVarnexFlashImpl> NewMerger()
{
    return CRefPtr<CROMMeldVarnexFlashImpl>(CROMMeldVarnexFlashImpl::Create());
}

// The image object takes over the rebuilt bytes, so that every holder of the
// caller's image sees the new block.
void ReplaceImageContent(IROMImage& image, IROMImage& rebuilt)
{
    // Offset mode is off for both images, so every position below counts from byte 0. The scopes
    // restore the modes on return.
    COffsetModeScope imageOff(&image, false);
    COffsetModeScope rebuiltOff(&rebuilt, false);
    const uint32_t oldSize = image.GetLoadedSize();
    const uint32_t newSize = rebuilt.GetLoadedSize();
    image.WriteBlock(IROMImage::ReadOnlyBuffer(&rebuilt), 0, newSize);
    // When the rebuilt image is shorter, the old tail is erased. For example, an old size of
    // 0x10000 and a new size of 0xC000 fill 0x4000 bytes at 0xC000 with 0xFF.
    if (oldSize > newSize)
    {
        const std::vector<uint8_t> erased(oldSize - newSize, 0xFF);
        image.WriteBlock(erased.data(), static_cast<int32_t>(newSize), oldSize - newSize);
    }
    // The loaded size is set first, and Parse then makes the image's view of its blocks match the
    // new bytes.
    image.SetLoadedSize(newSize);
    image.Parse();
}

bool HasValidObject(const CRefPtr<CVarnexImage>& store, const VarnexTag& tag)
{
    // A null store or an invalid store counts as having no such object.
    return store && store->IsValid() && store->FindObject(tag) != nullptr;
}

// Takes the Varnex block out of the image's chain. A chain that starts with
// it holds nothing else (firmware deleted around its store): no chain is
// left, and the image is emptied, so that a block put back starts a chain of
// its own at the image's start, as on a blank part.
void RemoveBlockIfPresent(IROMImage& image)
{
    const int32_t block = image.FindNBSIBlock();
    // FindNBSIBlock returns -1 when the image has no Varnex block.
    if (block == -1)
    {
        return;
    }
    // Only a block at index 0 with window offset 0 empties the whole image. In every other case,
    // only that PCI block is removed.
    if (block == 0 && image.GetWindowOffset() == 0)
    {
        COffsetModeScope off(&image, false);
        const std::vector<uint8_t> erased(image.GetLoadedSize(), 0xFF);
        image.WriteBlock(erased.data(), 0, static_cast<uint32_t>(erased.size()));
        image.SetLoadedSize(0);
        return;
    }
    image.RemovePCIBlock(block);
}
} // namespace

// Looks up the flash type's row and derives whether to keep the OBD and whether to refresh the
// backup. It refactors both images, then runs the merge the row's action selects. It returns
// kVarnexProcessFailed for an unknown type, a missing row, a failed merge, or any std::exception,
// and kVarnexDone otherwise.
int32_t CFlasherImpl::ProcessVarnexBlock(int32_t flashType, CRefPtr<IROMImage> newImage,
                                         CRefPtr<IROMImage> current, CLog* log)
{
    if (log)
    {
        log->SetLevel(LogTier::Detail);
    }
    if (flashType == kVarnexFlashTypeUnknown)
    {
        LogLine(log, LogTier::Console,
                "Failed to recognize the Varnex flash type or the Varnex flash type is "
                "unsupported.");
        return kVarnexProcessFailed;
    }
    const VarnexFlashTypeDescriptor* row = FindVarnexFlashType(flashType);
    // A type missing from the table fails without a log line.
    if (!row)
    {
        return kVarnexProcessFailed;
    }
    LogLine(log, LogTier::Detail, row->name);
    // obdMode 1 keeps the OBD. backupMode 1 or 2 refreshes the backup from the current store.
    bool keepOBD = row->obdMode == 1;
    bool refreshBackup = row->backupMode == 1 || row->backupMode == 2;
    // For action 3 with obdMode 2, the answer to AsksToKeepBoardObd decides the OBD, and the
    // backup is always refreshed.
    if (row->action == 3 && row->obdMode == 2)
    {
        keepOBD = AsksToKeepBoardObd(newImage, current, log);
        refreshBackup = true;
    }
    try
    {
        // The refactor runs for every known type, before and regardless of the action.
        RefactorNBSIVarnex(newImage, current, log);
        // Actions 1 and 3 run the full merge (no forced block deletion, OEM and BBO kept). Action
        // 2 only carries the current block over. Any other action does nothing beyond the
        // refactor.
        if (row->action == 1 || row->action == 3)
        {
            if (MergeVarnex(newImage, current, keepOBD, refreshBackup, false, true, true, log) !=
                kVarnexDone)
            {
                return kVarnexProcessFailed;
            }
        }
        else if (row->action == 2)
        {
            MergeVarnexImage(newImage, current, log);
        }
    }
    catch (const std::exception& error)
    {
        // Whatever stopped the merge, the new image does not carry the
        // board's store: the caller must not program it.
        LogLine(log, LogTier::Console, error.what());
        return kVarnexProcessFailed;
    }
    return kVarnexDone;
}

// Returns false, so the new image's OBD is used, when the fields already match, when autoConfirm
// is set, or when mergeVarnex is off. Otherwise it shows the differing fields and both OBD
// listings, and returns the user's answer.
bool CFlasherImpl::AsksToKeepBoardObd(CRefPtr<IROMImage> newImage, CRefPtr<IROMImage> current,
                                      CLog* log)
{
    std::ostringstream diffs;
    if (IsOBDFieldsMatched(newImage, current, false, diffs))
    {
        LogLine(log, LogTier::Detail,
                "No difference found in OBD data between of Current OBD and File image.");
        return false;
    }
    if (m_settings.autoConfirm || !m_settings.mergeVarnex)
    {
        return false;
    }
    CRefPtr<IUserInterface> ui = m_services.userInterface();
    ui->ShowMessage(MessageKind::Line, "\nDifferent fields of OBD: ");
    std::istringstream lines(diffs.str());
    // The differences are split at line ends so that each one is shown as a separate line message.
    for (std::string line; std::getline(lines, line);)
    {
        ui->ShowMessage(MessageKind::Line, line);
    }
    std::ostringstream question;
    question << "== Current OBD ==\n";
    PrintOutOBDFields(current, false, question);
    question << "\n== New OBD ==\n";
    PrintOutOBDFields(newImage, false, question);
    // The whole question is the prompt, so the log records it with the answer.
    question << "\nAre you want to preserve the OBD?\n" << ConsolePrompt::kKeepCurrentObd;
    return Console().AskYesOrAbort(question.str());
}

// Reads both stores, chooses the backup store, and copies the board's objects into the new store.
// It then carries the current block into newImage and optionally removes it. Finally it serializes
// the new store and rebuilds the blocks. The stores are read before newImage is changed, so
// newStore holds the new image's own store.
int32_t CFlasherImpl::MergeVarnex(CRefPtr<IROMImage> newImage, CRefPtr<IROMImage> current,
                                  bool keepOBD, bool refreshBackup, bool deleteBlock, bool keepOEM,
                                  bool keepBBO, CLog* log)
{
    if (log)
    {
        log->SetLevel(LogTier::Detail);
    }
    CRefPtr<CVarnexImage> newStore = ReadVarnexObject(newImage, false);
    CRefPtr<CVarnexImage> curStore = ReadVarnexObject(current, false);
    // The backup is chosen from `current` before anything in newImage changes.
    CRefPtr<CVarnexImage> backupStore = BackupStoreToWrite(current, curStore, refreshBackup, log);
    // A failure to keep board objects returns before newImage is touched.
    if (const int32_t status =
            PreserveBoardObjects(newStore, curStore, keepOBD, keepOEM, keepBBO, log);
        status != kVarnexDone)
    {
        return status;
    }
    MergeVarnexImage(newImage, current, log);
    // The block is removed when it is present and deletion was asked for, and also whenever the
    // mergeVarnex setting is off.
    if ((newImage->HasNBSIObject(nbsi::kTypeVarnexImage) && deleteBlock) || !m_settings.mergeVarnex)
    {
        LogLine(log, LogTier::Detail,
                "Delete the current Varnex block from the target vbios image.");
        RemoveBlockIfPresent(*newImage);
    }
    // Without a store in the new image, no blocks are rebuilt, and newImage keeps what the steps
    // above left.
    if (!newStore)
    {
        LogLine(log, LogTier::Detail,
                "ROM image does not contain the Varnex Blcok (IR), skip to process the "
                "Varnex merger.");
        return kVarnexDone;
    }
    // The main payload is the edited new store serialized. The backup keeps its raw bytes.
    std::vector<uint8_t> mainPayload = newStore->Serialize(1, Console(), log);
    std::vector<uint8_t> backupPayload;
    if (backupStore)
    {
        backupPayload = backupStore->SerializeRaw();
    }
    // A backup is written only when its payload is non-empty.
    return BuildVarnexBlocks(newImage, mainPayload, backupPayload, !backupPayload.empty(), log);
}

// With refreshBackup set and a current store present, the current main store becomes the backup.
// Otherwise the current image's own backup store is kept, which may be null.
CRefPtr<CVarnexImage> CFlasherImpl::BackupStoreToWrite(CRefPtr<IROMImage> current,
                                                       CRefPtr<CVarnexImage> currentStore,
                                                       bool refreshBackup, CLog* log)
{
    if (refreshBackup && currentStore)
    {
        LogLine(log, LogTier::Detail,
                "Refresh Varnex Backup (IB) block from the source vbios in EEPROM.");
        return currentStore;
    }
    CRefPtr<CVarnexImage> backupStore = ReadVarnexObject(current, true);
    if (backupStore)
    {
        LogLine(log, LogTier::Detail,
                "Preserve Varnex Backup (IB) block from the source vbios in EEPROM.");
    }
    return backupStore;
}

// An OBD copy failure returns its code. An OEM failure counts only when the current store holds a
// valid OEM object. A missing BBO placeholder throws after restoring the display driver. Every
// other BBO result is ignored.
int32_t CFlasherImpl::PreserveBoardObjects(CRefPtr<CVarnexImage> newStore,
                                           CRefPtr<CVarnexImage> currentStore, bool keepOBD,
                                           bool keepOEM, bool keepBBO, CLog* log)
{
    if (keepOBD)
    {
        LogLine(log, LogTier::Detail, "Preserve Varnex OBD object...");
        // The board's data must not be silently replaced by the new image's.
        const int32_t copied = CopyVarnexImageObdObject(newStore, currentStore, false, log);
        if (copied != kVarnexDone)
        {
            LogLine(log, LogTier::Console,
                    "ERROR: Failed to preserve Varnex OBD object (" + std::to_string(copied) +
                        ").");
            return copied;
        }
    }
    if (keepOEM)
    {
        LogLine(log, LogTier::Detail, "Preserve Varnex OEM object...");
        // Nor may the board's OEM data be dropped because the new store has
        // no room for it.
        const int32_t preserved = PreserveOEMObject(newStore, currentStore, log);
        // For example, when the current store has no OEM object, PreserveOEMObject returns
        // kVarnexNotCarried, HasValidObject is false, and the merge goes on.
        if (preserved != kVarnexDone && HasValidObject(currentStore, kOemTag))
        {
            LogLine(log, LogTier::Console,
                    "ERROR: Failed to preserve Varnex OEM object (" + std::to_string(preserved) +
                        ").");
            return preserved;
        }
    }
    // Only kVarnexNoBboPlaceholder stops the merge. kVarnexNotCarried from the BBO step passes.
    if (keepBBO && PreserveBBOObject(newStore, currentStore, log) == kVarnexNoBboPlaceholder)
    {
        RestoreDisplayDriverNow(log);
        throw std::runtime_error("Failed to preserve Varnex BBO data due to vbios's IR does not "
                                 "contain the BBO placeholder.");
    }
    return kVarnexDone;
}

// Moves the current image's Varnex block onto the end of newImage's chain. Nothing happens when
// `current` has none. newImage's own block is removed first, so the chain holds only one. A false
// result from the merger becomes a runtime_error, and every failure is logged and rethrown.
void CFlasherImpl::MergeVarnexImage(CRefPtr<IROMImage> newImage, CRefPtr<IROMImage> current,
                                    CLog* log)
{
    if (!current->HasNBSIObject(nbsi::kTypeVarnexImage))
    {
        return;
    }
    if (newImage->HasNBSIObject(nbsi::kTypeVarnexImage))
    {
        RemoveBlockIfPresent(*newImage);
    }
    try
    {
        if (!NewMerger()->AppendVarnexToRomChain(newImage.get(), current.get(), log))
        {
            throw std::runtime_error("Failed to merge Varnex image.");
        }
    }
    catch (...)
    {
        LogLine(log, LogTier::Console, "Error preserving Varnex Image.");
        throw;
    }
}

// Nothing happens when the image has no Varnex object.
void CFlasherImpl::RemoveVarnexBlock(CRefPtr<IROMImage> image)
{
    if (image->HasNBSIObject(nbsi::kTypeVarnexImage))
    {
        RemoveBlockIfPresent(*image);
    }
}

// Rebuilds the block in place for each image that has a Varnex object but fails
// CheckOffsetModeChain, current first and then the new image. Null images are skipped.
void CFlasherImpl::RefactorNBSIVarnex(CRefPtr<IROMImage> newImage, CRefPtr<IROMImage> current,
                                      CLog* log)
{
    auto refactor = [&](CRefPtr<IROMImage> image, const char* line)
    {
        if (image && image->HasNBSIObject(nbsi::kTypeVarnexImage) && !image->CheckOffsetModeChain())
        {
            LogLine(log, LogTier::Detail, line);
            // MergeVarnex changes its first image while reading blocks from its second. The clone
            // keeps the original block for it to read, whereas passing the same object twice would
            // remove the block before it is read. OBD and backup refresh are off; OEM and BBO are
            // kept.
            CRefPtr<IROMImage> copy = IROMImage::Clone(image.get());
            if (MergeVarnex(image, copy, false, false, false, true, true, log) != kVarnexDone)
            {
                throw std::runtime_error("Error: Failed to create Varnex block.");
            }
        }
    };
    refactor(current, "Refactor current vbios's NBSI_VARNEX for super image.");
    refactor(newImage, "Refactor file image's NBSI_VARNEX for super image.");
}

// Sizes start at the existing object lengths. If either payload outgrows its object, main takes
// its payload size and backup takes its payload size, or its old length when there is no backup.
// Payloads, which are caller references, are padded with 0xFF up to the chosen sizes. For example,
// main 0x400 with payload 0x300 and no backup pads the payload to 0x400. Main 0x400 with payload
// 0x300, plus backup 0x100 with payload 0x200, gives sizes 0x300 and 0x200.
int32_t CFlasherImpl::BuildVarnexBlocks(CRefPtr<IROMImage> image, std::vector<uint8_t>& mainPayload,
                                        std::vector<uint8_t>& backupPayload, bool hasBackup,
                                        CLog* log)
{
    const uint32_t mainLength = image->GetNBSIObjectLength(nbsi::kTypeVarnexImage);
    const int32_t backupOffset = image->FindNBSIObject(nbsi::kTypeVarnexBackup);
    const uint32_t backupLength = image->GetNBSIObjectLength(nbsi::kTypeVarnexBackup);
    size_t mainSize = mainLength;
    size_t backupSize = backupLength;
    if (mainLength < mainPayload.size() || (hasBackup && backupLength < backupPayload.size()))
    {
        mainSize = mainPayload.size();
        backupSize = hasBackup ? backupPayload.size() : backupLength;
    }
    if (mainPayload.size() < mainSize)
    {
        mainPayload.resize(mainSize, 0xFF);
    }
    if (hasBackup && backupPayload.size() < backupSize)
    {
        backupPayload.resize(backupSize, 0xFF);
    }
    // Without a backup payload, the image's existing backup bytes are read and kept. When there
    // are none, the backup content stays empty.
    std::vector<uint8_t> backupContent;
    if (hasBackup)
    {
        backupContent = backupPayload;
    }
    else if (backupOffset != -1 && backupLength != 0)
    {
        backupContent.resize(backupLength);
        image->ReadBlock(backupContent.data(), backupOffset, backupLength);
    }

    // The block is laid out before the old one is removed, and placed into a
    // copy: a failure leaves the image with its old block.
    CNBSIPCIBlockVarnex block(mainPayload, backupContent);
    CRefPtr<CROMMeldVarnexFlashImpl> merger = NewMerger();
    // A layout failure returns kVarnexBuildFailed with `image` untouched.
    CRefPtr<IROMImage> laidOut = merger->BuildBlankVarnexRom(image.get(), &block, log);
    if (!laidOut)
    {
        LogLine(log, LogTier::Detail, "Error: Failed to create Varnex block.");
        return kVarnexBuildFailed;
    }
    // The old block is removed from a clone, and the laid-out block is appended to that clone, so
    // a failed append also leaves `image` untouched.
    CRefPtr<IROMImage> rebuilt = IROMImage::Clone(image.get());
    RemoveBlockIfPresent(*rebuilt);
    if (!merger->AppendVarnexToRomChain(rebuilt.get(), laidOut.get(), log))
    {
        LogLine(log, LogTier::Detail, "Error: Failed to create Varnex block.");
        return kVarnexBuildFailed;
    }
    // The bytes are replaced in place, so every holder of `image` sees the rebuilt block.
    ReplaceImageContent(*image, *rebuilt);
    // When a romout file is set, the rebuilt image is also written there.
    if (m_settings.romOut)
    {
        image->SaveToFile(*m_settings.romOut, 0, image->GetLoadedSize());
    }
    return kVarnexDone;
}

// Looks up the BBO object with refusal codes kVarnexBboNoStore for no store and kVarnexNotCarried
// for an invalid store or a missing object, then sets its three values.
int32_t CFlasherImpl::UpdateBBOObject(CRefPtr<CVarnexImage> store, uint8_t id, uint8_t revision,
                                      uint16_t value, CLog* log)
{
    int32_t status = kVarnexDone;
    auto* bbo = dynamic_cast<CVarnexImageBboObject*>(
        FindObjectToEdit(store.get(), kBboTag,
                         {kVarnexBboNoStore, kVarnexNotCarried, kVarnexNotCarried}, status, log));
    if (!bbo)
    {
        return status;
    }
    bbo->SetValue(id, revision, value);
    return kVarnexDone;
}

// Sets `status` from the matching refusal and returns null for a missing store, an invalid store
// or a missing object. `status` is left unchanged when the object is found. The no-store message
// goes only to the console; the others are also logged.
CVarnexImageObject* CFlasherImpl::FindObjectToEdit(CVarnexImage* store, const VarnexTag& tag,
                                                   const ObjectEditRefusals& refusals,
                                                   int32_t& status, CLog* log)
{
    if (!store)
    {
        Console().Print("Invalid Varnex image.\n");
        status = refusals.noStore;
        return nullptr;
    }
    if (!store->IsValid())
    {
        Console().PrintAndLog(log, LogTier::Detail, "\nUpdate failed: Varnex is invalid.");
        status = refusals.invalidStore;
        return nullptr;
    }
    CVarnexImageObject* object = store->FindObject(tag);
    if (!object)
    {
        Console().PrintAndLog(log, LogTier::Detail,
                              "Update failed: Varnex does not have " + ShownTag(tag) +
                                  " Object.");
        status = refusals.noObject;
    }
    return object;
}

int32_t CFlasherImpl::UpdateOEMObject(CRefPtr<CVarnexImage> store, std::vector<uint8_t>& data,
                                      CLog* log)
{
    int32_t status = kVarnexDone;
    CVarnexImageObject* oem =
        FindObjectToEdit(store.get(), kOemTag,
                         {kVarnexNoStore, kVarnexOemInvalidStore, kVarnexRefused}, status, log);
    if (!oem)
    {
        return status;
    }
    // The body is the object's size minus 8 bytes, or 0 for a smaller object. For example, a size
    // of 40 gives a body of 32.
    const size_t bodyLength = oem->GetSize() >= 8 ? oem->GetSize() - 8u : 0u;
    // Data longer than the body is refused. Shorter data is padded with zeros to exactly the body
    // length, and that padding changes the caller's vector.
    if (data.size() > bodyLength)
    {
        Console().PrintAndLog(log, LogTier::Detail, "Update failed: Input OEM data is too large.");
        return kVarnexRefused;
    }
    data.resize(bodyLength, 0);
    if (!oem->SetData(data))
    {
        Console().PrintAndLog(log, LogTier::Detail, "Update failed: Input OEM data is too large.");
        return kVarnexRefused;
    }
    // The directory is updated only after the data was accepted.
    store->UpdateDirectory();
    return kVarnexDone;
}

// Writes OEM data into the backup store only when both stores are valid, the primary has an OEM
// object, and the backup has one with the same version and subversion. A missing primary object
// gives kVarnexRefused, while a missing or differing backup object gives kVarnexMismatch. The
// primary store is not changed.
int32_t CFlasherImpl::BackupOEMObject(CRefPtr<CVarnexImage> backupStore,
                                      CRefPtr<CVarnexImage> primaryStore,
                                      std::vector<uint8_t>& data, CLog* log)
{
    if (!primaryStore || !primaryStore->IsValid())
    {
        Console().Print("Invalid Varnex image.\n");
        return kVarnexNoStore;
    }
    if (!backupStore || !backupStore->IsValid())
    {
        LogLine(log, LogTier::Detail, "Invalid Backup Varnex image.");
        return kVarnexNoStore;
    }
    const CVarnexImageObject* primary = primaryStore->FindObject(kOemTag);
    if (!primary)
    {
        LogLine(log, LogTier::Detail, "OEM data not backed up: Varnex does not have OEM Object.");
        return kVarnexRefused;
    }
    const CVarnexImageObject* backup = backupStore->FindObject(kOemTag);
    if (!backup)
    {
        LogLine(log, LogTier::Detail,
                "OEM data not backed up: Backup Varnex image does not have OEM Object.");
        return kVarnexMismatch;
    }
    if (primary->GetVersion() != backup->GetVersion() ||
        primary->GetSubversion() != backup->GetSubversion())
    {
        LogLine(log, LogTier::Detail,
                "OEM data not backed up: Primary and Backup OEM Object version mismatches.");
        return kVarnexMismatch;
    }
    return UpdateOEMObject(backupStore, data, log);
}

int32_t CFlasherImpl::PreserveOEMObject(CRefPtr<CVarnexImage> newStore,
                                        CRefPtr<CVarnexImage> currentStore, CLog* log)
{
    // With no store on either side there is nothing to carry, so this counts as success.
    if (!newStore || !currentStore)
    {
        LogLine(log, LogTier::Detail, "Skip to preserve Varnex OEM due to No Varnex be found.");
        return kVarnexDone;
    }
    if (!newStore->IsValid() || !currentStore->IsValid())
    {
        return kVarnexNotCarried;
    }
    CVarnexImageObject* oem = currentStore->FindObject(kOemTag);
    if (!oem)
    {
        return kVarnexNotCarried;
    }
    // The whole body is copied across. UpdateOEMObject pads it to the new object's body or refuses
    // it when it is too large, and the refusal becomes kVarnexNotCarried.
    std::vector<uint8_t> data = oem->GetData();
    if (UpdateOEMObject(newStore, data, log) != kVarnexDone)
    {
        return kVarnexNotCarried;
    }
    LogLine(log, LogTier::Detail, "Succeed to preserve Varnex OEM object.");
    return kVarnexDone;
}

// Copies the BBO value from the current store into the new store's BBO object. A new store without
// that object returns kVarnexNoBboPlaceholder, which PreserveBoardObjects turns into an exception.
// Other failures return kVarnexNotCarried.
int32_t CFlasherImpl::PreserveBBOObject(CRefPtr<CVarnexImage> newStore,
                                        CRefPtr<CVarnexImage> currentStore, CLog* log)
{
    if (log)
    {
        log->SetLevel(LogTier::Detail);
    }
    if (!newStore || !currentStore)
    {
        LogLine(log, LogTier::Detail, "Skip to preserve Varnex BBO due to No Varnex be found.");
        return kVarnexDone;
    }
    if (!newStore->IsValid() || !currentStore->IsValid())
    {
        return kVarnexNotCarried;
    }
    auto* source = dynamic_cast<CVarnexImageBboObject*>(currentStore->FindObject(kBboTag));
    if (!source)
    {
        return kVarnexNotCarried;
    }
    LogLine(log, LogTier::Detail, "Preserve Varnex BBO object...");
    uint32_t id = 0;
    uint32_t revision = 0;
    uint32_t value = 0;
    // The values are read as 32-bit numbers and narrowed to 8, 8 and 16 bits for UpdateBBOObject.
    // For example, a value of 0x12345 is stored as 0x2345.
    source->GetValue(id, revision, value);
    if (!newStore->FindObject(kBboTag))
    {
        LogLine(log, LogTier::Detail,
                "Failed to preserve Varnex BBO object due to Varnex does not contain the "
                "BBO placeholder.");
        return kVarnexNoBboPlaceholder;
    }
    if (UpdateBBOObject(newStore, static_cast<uint8_t>(id), static_cast<uint8_t>(revision),
                        static_cast<uint16_t>(value), log) != kVarnexDone)
    {
        return kVarnexNotCarried;
    }
    LogLine(log, LogTier::Detail, "Succeed to preserve Varnex BBO object.");
    return kVarnexDone;
}
