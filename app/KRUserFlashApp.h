#pragma once
// The packaged updater: finds the adapters its embedded package fits and
// updates them, or saves their firmware into backup files, or writes such
// files back. Five options make up its whole command line.

#include "app/PackageSlot.h"
#include "app/RomviseBaseApp.h"
#include "core/UserInterface.h"
#include "eeprom/IEEPROM.h"
#include "eeprom/IEEPROMDatabase.h"
#include "flasher/AdapterSession.h"
#include "hw/catalogue/AdapterCatalogue.h"
#include "hw/catalogue/BoardCatalogue.h"
#include "image/IROMImage.h"
#include "image/IROMMeld.h"
#include "image/IVFieldTable.h"

#include <cstdint>
#include <exception>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

class IFlasher;

// Exit codes of the packaged updater.
enum PackagedExitCode : int
{
    kExitMatched = 0,
    kExitNoMatch = 1,
    kExitRuntimeError = 2,
    kExitIoError = 3,
    kExitProgrammingError = 4,
    kExitUserAbort = 5,
    kExitEnvironmentError = 6,
    kExitNoVarnexImage = 16,
};

class CKRUserFlashApp : public CRomviseBaseApp
{
public:
    CKRUserFlashApp(int argc, char** argv);
    ~CKRUserFlashApp() override;

    std::string GetProgramName() override;
    int32_t GetFeatureFlags() override;
    // The whole job; returns the exit code.
    int Run() override;

    virtual void LoadPackagedImages(std::vector<CRefPtr<IROMImage>>& images,
                                    CRefPtr<IBoardDatabase> boards, const uint8_t* package,
                                    uint32_t length, bool isPack, SelectionCriteria& selection);
    // Creates the backup file (never over a file, never through a link) with
    // the firmware and the package's trailer; a failed write removes it.
    virtual void WriteBackupFile(const std::string& fileName, std::span<const uint8_t> firmware);
    // The backup file as an image without its trailer, refused unless it was
    // written by a program carrying this very package.
    CRefPtr<IROMImage> CheckRestoreImage(const std::string& fileName);

private:
    struct RunState;

    bool IsQuiet(const PackageControlBlock& control);
    // The message and exit code of a failure that ended the run; a failure
    // of a kind the run does not know goes on to the caller.
    int ReportFailure(std::exception_ptr failure, const RunState& state);
    int RunPackage(RunState& state);
    // The run's objects and the banner.
    void SetUpRun(RunState& state);
    // The embedded package's images, and the power warning before anything
    // is searched for.
    void LoadPackage(RunState& state);
    // The update records, where the run can keep them.
    void OpenRecords(RunState& state);
    // Each adapter in bus order; a non-zero status (the Varnex pre-merge's)
    // ends the run at once.
    int HandleAdapters(RunState& state);
    // Where the state folder holds records, reads every adapter the package
    // may fit as it is and meets the records with the cards, before the
    // run asks anything (flasher/RecordMeeting.h).
    void MeetRecordsAndCards(RunState& state, const DisplayAdapterList& adapters);
    // The cards of one kind (vendor and device) the package may fit, as the
    // meeting reads them (app/PackagedRunState.h).
    struct CardsOfKind;
    // Reads each card `fitting` names as it is, by kind, and notes in the
    // run's ledger each kind whose cards were all read.
    static std::map<std::pair<uint16_t, uint16_t>, CardsOfKind>
    SightCardsOfEachKind(RunState& state, const std::vector<CRefPtr<IDisplayAdapter>>& fitting);
    // Meets the kind's records, its slots' and the kept ones, with its cards.
    static void MeetRecordsOfKind(RunState& state, const CardsOfKind& kind);
    // The summary of the run, the reboot the package asks for, and the exit
    // code.
    int FinishRun(RunState& state);
    int HandleAdapter(RunState& state, CRefPtr<IDisplayAdapter> adapter);
    // Keeps the note naming the adapters after `endedAt` that the package
    // may fit, which a run that ends at that adapter leaves untouched, with
    // the steps that reach them: romuvise once that adapter no longer ends
    // its run, or romvise on each alone now. `filesBefore` is the backup
    // file count when the run came to that adapter.
    // `recordsSlot` is the slot of another slot's record the refusal that
    // ended the run named: its record stands for the card the run ended at,
    // so its step names none.
    void NoteUnreachedAdapters(
        RunState& state, const DisplayAdapterList& adapters, size_t endedAt, int filesBefore,
        const std::optional<unusable_record_error::OtherSlot>& recordsSlot = std::nullopt);
    // The step of one adapter the run did not reach (`number`: its backup
    // file's), and the sentence before the steps.
    std::string UnreachedStep(const RunState& state, CRefPtr<IDisplayAdapter> adapter, int number,
                              CRefPtr<IDisplayAdapter> endedAt,
                              const std::optional<unusable_record_error::OtherSlot>& recordsSlot);
    std::string UnreachedWayOn(bool one, CRefPtr<IDisplayAdapter> endedAt);
    // Whether an image of the package may fit the adapter, whatever its
    // EEPROM holds.
    static bool PackageMayFit(const RunState& state, CRefPtr<IDisplayAdapter> adapter);
    // Shows that note, after the failure that ended the run.
    static void ShowUnreachedAdapters(const RunState& state);
    // The adapter's session for the run: display driver off, selected, its
    // EEPROM (with the microcode loader a secure part needs), its update
    // record claimed.
    CRefPtr<IAdapterSession> OpenAdapter(RunState& state, CRefPtr<IDisplayAdapter> adapter);
    int TryImage(RunState& state, CRefPtr<IDisplayAdapter> adapter, CRefPtr<IEEPROM> eeprom,
                  CRefPtr<IROMImage> head, bool blank, CRefPtr<IROMImage> image);
    // The mismatch less what the package's flags let pass.
    uint32_t MaskedMismatch(const RunState& state, uint32_t mismatch);
    void ReportMismatch(RunState& state, CRefPtr<IDisplayAdapter> adapter,
                        CRefPtr<IROMImage> head, CRefPtr<IROMImage> image, uint32_t mismatch);
    // 'y' goes on, 's' skips (false); any other key aborts the run.
    bool ConfirmOrAbort(RunState& state, const std::string& action, const std::string& abortText);
    // Carries the adapter's Varnex store into the image before programming,
    // writing the adapter's Varnex backup block first when it lacks one; a
    // non-zero status ends the run with it.
    int PremergeVarnex(RunState& state, CRefPtr<IDisplayAdapter> adapter,
                       CRefPtr<IEEPROM> runEEPROM, CRefPtr<IROMImage> image);
    // Before an update's or a restore's first write: the power check, then
    // the write-protection removal the package asks for.
    void PrepareWrite(RunState& state, CRefPtr<IDisplayAdapter> adapter);
    // The programming itself.
    void ProgramImage(RunState& state, CRefPtr<IDisplayAdapter> adapter, CRefPtr<IEEPROM> eeprom,
                      CRefPtr<IROMImage> image, bool processVarnex = true);
    // ProgramImage's checks, on copies of `image` and of `current` (the
    // adapter's firmware the programming will start from), with nothing
    // written: throws the refusal the programming would throw.
    void RehearseProgramImage(RunState& state, CRefPtr<IDisplayAdapter> adapter,
                              CRefPtr<IEEPROM> eeprom, CRefPtr<IROMImage> image,
                              CRefPtr<IROMImage> current);
    // Returns a non-zero status when the Varnex pre-merge ends the run.
    int UpdateAdapter(RunState& state, CRefPtr<IDisplayAdapter> adapter, CRefPtr<IEEPROM> eeprom,
                       CRefPtr<IROMImage> head, CRefPtr<IROMImage> image);
    void BackupAdapter(RunState& state, CRefPtr<IDisplayAdapter> adapter, CRefPtr<IROMImage> head);
    // Beside the backups: the firmware of each board whose record is kept for
    // it, of the kinds of the adapters found, so that no board's data live
    // only in the state folder. A restore passes these files over.
    void SaveEveryKeptRecord(RunState& state);
    void SaveKeptRecord(RunState& state, const SlotRecord& kept);
    void RestoreAdapter(RunState& state, CRefPtr<IDisplayAdapter> adapter,
                        CRefPtr<IEEPROM> eeprom, CRefPtr<IROMImage> head);
    CRefPtr<IROMImage> AdapterFirmware(RunState& state, CRefPtr<IDisplayAdapter> adapter,
                                       CRefPtr<IEEPROM> eeprom);
    void ShowAdapterAndVersion(RunState& state, CRefPtr<IDisplayAdapter> adapter,
                               CRefPtr<IROMImage> head);
    // The backup file the option's folder holds for the number.
    std::string BackupFileName(const std::string& option, int number);
    std::string NextFileName(RunState& state, const std::string& option);
    // Removes from the folder a backup or a restore uses the partial files
    // backups that did not finish left there (a backup killed while it
    // wrote), each named in the log.
    void RemoveUnfinishedBackups(RunState& state);
};

// Logs an image refused by the certificate and signature check at level 4
// (standard error and the log file), also when quiet; beeps when not quiet.
void ReportImageRefused(CLog* log, const std::exception& error, bool quiet);
