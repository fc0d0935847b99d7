#pragma once
// One adapter opened for work: the one way both programs and the engine's
// operations reach an adapter's EEPROM.
//
// Opening does, in this order: the adapter's ROM and microcontroller clocks
// raised when the opening asks, the display driver handed over (once per
// adapter, under the caller's display guard), the adapter selected, the EEPROM
// driver made with its microcode loader, the update record's claim (the
// adapter's lock, and a pending record read), so that every read of the
// firmware after it, the head included, sees the content a stopped write
// saved in place of a half-written chip.
//
// The write contract: the session's EEPROM erases or programs only inside a
// recorded write (BeginWrite ... FinishWrite), whatever the session was opened
// for; any other write is a fault of the engine and throws before it touches
// the chip. Its protection (the status register, not the content) changes
// inside a recorded write or once the adapter is claimed. BeginWrite, the one
// way a write begins, is called after every check that can refuse and before
// the first erase; it settles a pending record (removed with nothing written
// when the chip still holds its content before, the stopped write having
// changed nothing; finished by this write when it aims at the same content,
// otherwise the content before written back and verified first; refused and
// kept when it does not explain the chip) and saves the new record (the
// content before and the whole target). (The display driver a killed run
// left unbound is bound again from its note at the start of the next run,
// record or none: core/DisplayNotes.h.) FinishWrite,
// after the read-back compared equal, removes the record; the adapter stays
// locked until the session closes, so no other run takes it between two
// writes of one session.
//
// On a part that writes only firmware that passed the certificate check, the
// session settles a pending record with the certificate gate it was opened
// with: the content before is written back under a verdict of its own, and
// the write's own content is checked again after it.
//
// The road of a recorded write runs one way: the engine's operation calls
// the session, the session the update records (IUpdateRecords), the records
// the core's durable file writer.
//
// One session per adapter per process: an operation that opens one while
// another is open for the adapter gets the open one (no second loader, no
// second display-driver hand-over).

#include "core/CommandLine.h"
#include "core/Log.h"
#include "core/RefCount.h"
#include "core/UserInterface.h"
#include "eeprom/IEEPROM.h"
#include "eeprom/IEEPROMDatabase.h"
#include "flasher/AdapterOpening.h"
#include "flasher/CertificateGate.h"
#include "flasher/EngineSettings.h"
#include "flasher/IUpdateRecords.h"
#include "flasher/PrintedSteps.h"
#include "flasher/RecordMeeting.h"
#include "hw/adapter/IDisplayAdapter.h"
#include "hw/adapter/IPCIBus.h"
#include "hw/catalogue/BoardCatalogue.h"
#include "image/IROMImage.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// The adapter's EEPROM type has no driver.
class unsupported_eeprom_error : public std::runtime_error
{
public:
    unsupported_eeprom_error() : std::runtime_error("Cannot program unsupported EEPROM type") {}
};

// Whether a write on a part that writes only checked firmware needs the
// verdict of its own content once a pending record is settled: an erase
// does not, nor a write of the content before itself.
enum class TargetVerdict
{
    Needed,
    NotNeeded,
};

// A run that only reads refused because the part hides some of its blocks
// from reads: they would read as erased. It ends the command, whatever step
// of it read the adapter.
class read_locked_error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// What a run that only reads says of the protection an earlier run lifted
// from the adapter's part and did not put back (killed at its question, say);
// nothing where none is left so, or a live run holds the adapter (the lift
// is then its own).
std::optional<std::string> LocksLeftLiftedNote(IUpdateRecords& records,
                                               CRefPtr<IDisplayAdapter> adapter);

class IAdapterSession : public IReferenceCount
{
public:
    virtual CRefPtr<IDisplayAdapter> Adapter() = 0;
    // The adapter's EEPROM as the session guards it: reads see a pending
    // record's content before until the first recorded write; erases and
    // programs happen only under the contract above.
    virtual CRefPtr<IEEPROM> EEPROM() = 0;
    // The kind of the pending write this session found, while its record
    // stands in for the chip (in a session that only reads, the record it
    // names); nothing once a read met the record as another board's.
    virtual std::optional<UpdateWriteKind> PendingWrite() = 0;
    // Refuses the pending record for the reason given (short, lower-case):
    // throws unusable_record_error naming the record, which is kept.
    virtual void RefusePendingRecord(const std::string& reason) = 0;
    // Widens what the session is open for (an operation that writes inside a
    // session opened to read): claims the adapter then.
    virtual void Use(AdapterUse use, IUserInterface& ui, CLog* log) = 0;
    // The contract's start, before the first erase: `target` is the part's
    // whole content once the write is done.
    virtual void BeginWrite(UpdateWriteKind kind, std::span<const uint8_t> target,
                            IUserInterface& ui, CLog* log,
                            TargetVerdict verdict = TargetVerdict::Needed) = 0;
    // For a command that changes the adapter outside a write of its own first
    // (the protection) or over content it destroys by design (the tests): a
    // pending record is settled on its own, its content before written back
    // as a recorded write (nothing written when the chip still holds it) and
    // the record gone. On a part that needs a
    // verdict, content before that cannot pass stays pending for the next
    // write, which writes over what the stop left.
    virtual void SettlePendingWrite(IUserInterface& ui, CLog* log) = 0;
    // What SettlePendingWrite will do with the pending record, decided before
    // a command changes the part ahead of it (the lift of the protection,
    // which a settling's write needs first): the record's refusal, the
    // user's answer (an abort ends the run here) or the record kept for its
    // board, each while the part is as it was. The settling then follows the
    // decision without asking again.
    virtual void DecidePendingWrite(IUserInterface& ui, CLog* log) = 0;
    // The part's whole content the next write starts from: a pending
    // record's content before while it stands in, else the chip's.
    virtual std::vector<uint8_t> ContentBefore(CLog* log) = 0;
    // The write's last program went to the part, and its read-back comes
    // next: the record vouches that its board holds the write's target whole.
    // A write that changes the part again (a write-back after a read-back
    // that differs) takes that back before its first change.
    virtual void WriteProgrammed() = 0;
    // After the read-back compared equal: the record goes.
    virtual void FinishWrite() = 0;
    // The current write's read-back did not compare equal: the EEPROM did
    // not take what was written. The board's content the write's record
    // starts from is written back and read back (on a part that needs
    // verdicts, only when it passes the gate); when it reads back equal the
    // record goes and the adapter holds its old firmware, otherwise the
    // record stays and serves the board's firmware to reads and saves. Says
    // which; the writer then ends with its own error.
    virtual void WriteDidNotReadBack(IUserInterface& ui, CLog* log) = 0;
    // The Kestrix console, when the settings ask for it, on a claimed secure
    // adapter.
    virtual void RunConsoleIfAsked(const std::string& message) = 0;
    // The EEPROM driver behind the guard, for what serves the part itself
    // (the microcode loader); nothing writes through it.
    virtual CRefPtr<IEEPROM> Driver() = 0;
    // The card as the meeting of records and cards takes it: the chip as it
    // is (not a record's content), the part and the GPU's ECID. Nothing
    // where the card cannot be read as it is: another run holds it to write
    // it, its blocks may be locked against reads, or the part is unknown
    // (identified from `database`).
    virtual std::optional<CardSighting> SightCard(IEEPROMDatabase* database, CLog* log) = 0;
    // What the session takes from the run it serves (AdapterOpening): the
    // romvise options the ways on it names carry, and whether the run asks
    // nothing. A later
    // opening of the same session adds to what an earlier one gave.
    virtual void JoinRun(const AdapterOpening& opening) = 0;
    // Why the run will not write the adapter, where it is not the run's
    // ending alone: a standing record's note names what finishes it then.
    virtual void NoteNotWritten(NotWritten why) = 0;
    // A part that cannot say which blocks it locks against reads reads
    // erased where its firmware begins and holds firmware after it (`found`
    // says so, ending in ": nothing is read."): whether this writing run
    // takes its head for erased. Only a machine turned off and on since such
    // a part was first found ends other software's read locks, and only the
    // user knows whether it was turned off: the run notes the boot it found
    // the part in, refuses while the machine keeps that boot, and, once it
    // has booted again, asks. Where the boot ID cannot be read, the note
    // keeps none and every later run that asks asks. Throws
    // read_locked_error with `found` and the way on where the head stays
    // hidden (for a session that only reads, with the ways on over a head
    // that is erased); true on the user's word that the machine was turned
    // off. `found` empty: the head reads as it is, and a note of an earlier
    // boot goes. Once it is taken for erased, the head reads erased as on a
    // part that cannot lock reads, and the write carries the board's data
    // that remain behind it (BoardDataBehindErasedHead).
    virtual bool TakeHiddenHeadForErased(const std::string& found) = 0;
    // This slot as the steps the session names take it: its address and the
    // run's options.
    virtual StepSlot StepsOfThisSlot() const = 0;
    // Where the user said this card is not the board of update records that
    // cannot be used, a sentence naming them for an error over what the chip
    // holds; empty otherwise.
    virtual std::string WhyTheChipMayBeHalfWritten() const = 0;
    // The board's data that a cut record the user gave up for this card
    // still gives (WholeBoardDataInChains of what is left of it), once the
    // card's first read met its records: the write carries from there what
    // the chip does not hold whole. Null where no record was given up.
    virtual CRefPtr<IROMImage> DataOfAGivenUpRecord() = 0;

protected:
    ~IAdapterSession() = default;
};

// The run's ledger of update records (RecordLedger.h), shared by the run's
// sessions.
class CRecordLedger;

// A session over the adapter's EEPROM driver, keeping its records in
// `records` (none: nothing is recorded) and settling a pending record on a
// secure part with `gate`. `onClose` runs when the last holder lets go, after
// the adapter's lock is given back. `ledger` decides which board the card is
// for the whole run (none: a ledger of the session's own).
CRefPtr<IAdapterSession> CreateAdapterSession(
    CRefPtr<IDisplayAdapter> adapter, CRefPtr<IEEPROM> driver, CRefPtr<IUpdateRecords> records,
    const EngineSettings& settings, CRefPtr<CCertificateGate> gate, bool announcePending,
    std::function<void()> onClose = {}, std::shared_ptr<CRecordLedger> ledger = {});

// The session whose guarded EEPROM this is (it lives while the EEPROM is
// held), or null for a bare driver. An engine operation that writes takes its
// session through CFlasherImpl::SessionFor, which wraps a bare driver in one.
IAdapterSession* SessionGuarding(IEEPROM* eeprom);

// The part's whole content after `written` is put at `address` over
// `before`; bytes past the end of the part are dropped.
std::vector<uint8_t> ContentWith(std::span<const uint8_t> before, uint32_t address,
                                 std::span<const uint8_t> written);
