#pragma once
// The record a write keeps while it changes an adapter's EEPROM, saved
// durably before the first erase, so that a run after a power loss can tell
// what the chip holds, take the board's data from the board's own firmware and
// not from a half-written part, and finish or undo the write. It holds two
// contents: the one that explains the chip (what the part held when this
// write began, with the whole content the write aims at) and the board's
// content (the firmware the board's data is carried from and an undo writes
// back). They are one and the same unless this write replaced a stopped
// write's record without writing its content back.

#include "core/RandomId.h"
#include "core/RefCount.h"
#include "flasher/GpuEcid.h"
#include "flasher/PrintedSteps.h"
#include "hw/adapter/IDisplayAdapter.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// What wrote the chip: the command that finishes a stopped write of the kind.
enum class UpdateWriteKind : uint32_t
{
    Flash = 1,  // a whole image: the packaged update, romvise's flash, restore
    UEFI = 2,   // a UEFI driver merged into the firmware
    Field = 3,  // one field in place: straps, GUID, GUID source, TV block
    Delete = 4, // the VBIOS deleted around the Varnex store
    Varnex = 5, // the Varnex store or the board's data rewritten
    Tuning = 6, // the preservation data tuned
    Erase = 7,  // the whole EEPROM erased
    Test = 8,   // an EEPROM test's pattern, or a pending write undone on its own
};
inline constexpr uint32_t kMostUpdateWriteKind = 8;

// Why a record whose content before is longer than a card's part cannot
// stand for that card: it was another card's, whatever the bytes its first
// part's length holds.
inline constexpr const char* kRecordOfALargerPart =
    "it was written for a larger EEPROM than this adapter's";

// Why a record whose file ends before its content does cannot be used: the
// firmware it held cannot be written back, though what is left of it may
// still hold some of its board's data.
inline constexpr const char* kCutShortReason = "it is truncated";

// A write whose content before is `beforeLength` bytes began on a part
// larger than one of `partSize` bytes: cut to such a part, its first bytes
// could seem to name a card it is not (kRecordOfALargerPart). The one rule
// the ledger, the meeting and the record files' header check all apply.
inline bool BeganOnALargerPartThan(uint64_t beforeLength, uint32_t partSize)
{
    return beforeLength > partSize;
}

// How far a recorded write got, as its record vouches for it, each mark
// durable before the step it names: a run after a stop judges the chip by
// it, where the chip's own bits cannot tell (a firmware held whole reads
// alike on the record's board and on a board given the same data). Records
// of earlier formats carry no mark (`UpdateRecord::progress` empty).
enum class WriteProgress : uint32_t
{
    // The record was begun, and nothing was sent to the part since (or the
    // part's write protection refused the write's first change): the
    // record's board was never touched by this write, wherever it is now.
    Begun = 1,
    // The write's first erase or program went to the part.
    Changing = 2,
    // The write's read-back compared equal: the record's board holds the
    // write's target whole.
    ReadBack = 3,
    // The write's last program went to the part, before its read-back: the
    // record's board holds the write's target whole, wherever its card is
    // now. (Numbered after ReadBack, which records of this format already
    // carry; a release that knows only the first three marks refuses a
    // record with this one as one it cannot read.)
    ProgrammedWhole = 4,
    // The write's first erase or program went to the part, and it has
    // changed nothing from its firmware's last changed unit on
    // (LastFirmwareUnitOfWrite): that unit and the board's data behind the
    // firmware (its Varnex store, its 0x85 block) still hold what they held
    // before. The write marks `Changing` before it changes them, so a chip
    // whose firmware reads whole under this mark is no stop of this write,
    // however its data behind the firmware read: a board given the same
    // data and updated elsewhere shows its own there. A write that begins
    // from other content than the chip's, or on a part it does not write in
    // address order, marks `Changing` from its first change. (A release
    // that knows only the first four marks refuses a record with this one as
    // one it cannot read.)
    ChangingItsFirmware = 5,
};
inline constexpr uint32_t kMostWriteProgress = 5;

// The record's write changed its board, and vouches for no end of it yet
// (the write's stop may lie anywhere from its first change on, as far as
// its mark says).
inline bool ChangedItsBoard(const std::optional<WriteProgress>& progress)
{
    return progress == WriteProgress::Changing || progress == WriteProgress::ChangingItsFirmware;
}

// The record vouches that it holds nothing to finish on any board: its write
// never touched its board, or read back whole. No card, in its slot or any
// other, is that write's half-written board.
inline bool VouchesNothingToFinish(const std::optional<WriteProgress>& progress)
{
    return progress == WriteProgress::Begun || progress == WriteProgress::ReadBack;
}

// One record: the kind of write, the part's content before it and, when the
// record says (a record of the first format does not), the part's whole
// content once the write is done; and the board's content where it is not the
// content before.
struct UpdateRecord
{
    UpdateWriteKind kind = UpdateWriteKind::Flash;
    // What the part held when this write began: with the target, what
    // explains a chip the write left half-written.
    std::vector<uint8_t> before;
    std::optional<std::vector<uint8_t>> target;
    // The board's own firmware, when it is not `before`: a write that
    // replaced a stopped write's record began over what that stop left, and
    // carries the board's content of the record it replaced over unchanged.
    // Records of earlier versions hold one content, read as both.
    std::optional<std::vector<uint8_t>> board;
    // On a secure adapter, the hash of the ECID of the GPU whose chip the
    // write began on: a card moved to another slot takes its GPU along.
    // Records of earlier versions, and of other adapters, hold none.
    std::optional<GpuEcidHash> ecid = std::nullopt;
    // The record's own identity, made from the system's random source when
    // its write began and carried by every write that continues it (a
    // finishing run, a kept record taken up in another slot): twins given the
    // same data and stopped alike have records of one content, never one ID.
    // Records of earlier versions have none.
    std::optional<RandomId> id = std::nullopt;
    // How far the write got (WriteProgress); none in records of earlier
    // versions, and in a record the program has not begun.
    std::optional<WriteProgress> progress = std::nullopt;

    // The firmware the board's data is carried from, a backup saves and an
    // undo writes back.
    const std::vector<uint8_t>& BoardContent() const { return board ? *board : before; }
    // The write began on a part larger than one of `partSize` bytes.
    bool WrittenForALargerPartThan(uint32_t partSize) const
    {
        return BeganOnALargerPartThan(before.size(), partSize);
    }
};

// A record stands for the adapter that cannot be used: it names the record
// and the reason (short, lower-case), with the way on where the reason does
// not say it (a sentence), and reads as the update's refusal. Reason() alone
// is what a note of a run that only reads says.
class unusable_record_error : public std::runtime_error
{
public:
    // Where the refusal is over another slot's record whose card this is
    // (moved here): that record's slot, whose record stands for the card the
    // refusal met. A refusal over a card nothing tells from that record's
    // board names no slot: the board may still be in its own slot.
    struct OtherSlot
    {
        // The record's slot, as romvise's --pcisegbus takes it.
        std::string address;
    };

    unusable_record_error(const std::string& record, const std::string& reason,
                          const std::string& step = std::string(),
                          std::optional<OtherSlot> otherSlot = std::nullopt)
        : std::runtime_error("The update record " + record + " cannot be used: " + reason +
                             (step.empty() ? std::string() : ". " + step) +
                             ". The display adapter is not updated; the record is kept."),
          m_record(record), m_reason(reason), m_otherSlot(std::move(otherSlot))
    {
    }
    // The refusal over several records at once, which a card may be the
    // board of any of: each is named with why it cannot be used ("NAME
    // (REASON)"), in `records`, and Record() is that list.
    struct Several
    {
        std::string records;
    };
    unusable_record_error(const Several& several, const std::string& reason,
                          const std::string& step)
        : std::runtime_error("The update records " + several.records + " cannot be used: " +
                             reason + ". " + step +
                             ". The display adapter is not updated; the records are kept."),
          m_record(several.records), m_reason(reason)
    {
    }
    const std::string& Record() const { return m_record; }
    const std::string& Reason() const { return m_reason; }
    const std::optional<OtherSlot>& OtherSlotsRecord() const { return m_otherSlot; }

private:
    std::string m_record;
    std::string m_reason;
    std::optional<OtherSlot> m_otherSlot;
};

// A record that one step of the user's makes usable (its owner's chown, its
// mode's chmod, the removal of its second name): the refusal ends with that
// step, and a save the record keeps from saving names it too.
class record_usable_after_step_error : public unusable_record_error
{
public:
    record_usable_after_step_error(const std::string& record, const std::string& reason,
                                   const std::string& step)
        : unusable_record_error(record, reason, step), m_step(step)
    {
    }
    // The step, a sentence ("It is used once ...").
    const std::string& Step() const { return m_step; }

private:
    std::string m_step;
};

// The slot's record was written for another kind of adapter (another
// vendor or device ID): the card in the slot now is not its board.
class another_kind_record_error : public unusable_record_error
{
public:
    another_kind_record_error(const std::string& record, const std::string& reason,
                              const std::string& step, std::optional<WriteProgress> progress)
        : unusable_record_error(record, reason, step), m_progress(progress)
    {
    }
    // How far the record's write got on that adapter, as the record vouches
    // (read against the kind its own header names); none for a record of an
    // earlier format or one that cannot be read whole.
    const std::optional<WriteProgress>& Progress() const { return m_progress; }

private:
    std::optional<WriteProgress> m_progress;
};

// Whether another run is writing an adapter now, as a run that does not
// hold the adapter tells it.
struct AnotherRunsWrite
{
    enum class Seen
    {
        None,
        Writing,
        CannotTell,
    };
    Seen seen = Seen::None;
    // The adapter's lock, as the user sees its name.
    std::string lock;
};

// The note a run leaves beside an adapter's lock before it lifts locks of
// the adapter's part that other software set, so that a run ended before it
// puts them back (killed at its question, say) leaves them said.
struct LiftedLocksNote
{
    // The note's file as the user sees its name.
    std::string name;
    // The part's protection as the run found it, in the part's own form (the
    // SST26's block-protection register); empty where the part could not be
    // asked.
    std::vector<uint8_t> held;
    // Why the note cannot be used (short, lower-case); empty when it can.
    std::string refusal;
};

struct SlotRecord
{
    std::string name;
    UpdateRecord record;
    // The slot, as romvise's --pcisegbus takes it ("0:2:0.0"); for a kept
    // record, the slot its write stopped in.
    std::string address;
    // A kept record's file name in the state folder ("kept-....rec"); empty
    // for a slot's record.
    std::string keptFile = "";
};

// A kept record as a run that saves every board's firmware meets it: the
// record, or the kept file's name and why it cannot be read.
struct KeptRecordReading
{
    // The kept file as the user sees its name.
    std::string name;
    std::optional<SlotRecord> kept;
    // Why it cannot be read (short, lower-case); empty when `kept` holds it.
    std::string refusal;
    // The step that makes it usable (its owner, its mode, its other name), a
    // sentence; empty where none does.
    std::string makesItUsable;
};

// The weighing summaries a record file carries (format 7 on), with what
// its header says of the record, as the section's own hash vouches for them:
// enough to weigh the record against chips without reading its body.
struct RecordSummaries
{
    // The file as the user sees its name.
    std::string name;
    // The slot its write stopped in, as romvise's --pcisegbus takes it.
    std::string address;
    // What the record is known by: "id " and its ID (UpdateRecordIdentityOf).
    std::string identity;
    // How far its write got (WriteProgress), as the payload holds it.
    std::optional<WriteProgress> progress;
    // Each summary's bytes (CRecordSummary::Decoded reads them).
    std::vector<std::vector<uint8_t>> summaries;
};

// Another slot's record, or a kept record, that cannot be used (cut short,
// unreadable, not the program's own file): it holds no board's firmware to
// finish, yet its board's card may be any card that shows no data of its
// own, so each such card is asked about it.
struct UnusableRecord
{
    // The record's file as the user sees its name.
    std::string name;
    // Why it cannot be used (short, lower-case), as the refusal of a slot's
    // own record in that state says it.
    std::string reason;
    // What would make it usable (its owner, its other name), or that
    // nothing does (it is cut short): a sentence.
    std::string makesItUsable;
    // The slot its write stopped in, as romvise's --pcisegbus takes it;
    // empty where its header cannot be read.
    std::string address;
    // A kept record's file in the state folder; empty for a slot's record.
    std::string keptFile = "";
    // The record's file name in the state folder, and what its bytes were
    // when they were read (empty where they could not be): a record given
    // up (IUpdateRecords::SetCutRecordAside) is set aside only while the
    // file still holds them.
    std::string file = "";
    std::string bytesRead = "";

    bool CutShort() const { return reason == kCutShortReason; }
};

// The records production keeps around a write; every member is the
// implementation's to say, so one that forgets the adapter's lock does not
// compile.
class IUpdateRecords : public IReferenceCount
{
public:
    // The record of an update of the adapter that did not finish, nothing
    // when there is none (a record of the first format names no target). The
    // first call for an adapter claims it for this run until ReleaseAdapter.
    // Throws runtime_error when another run holds the adapter, and
    // unusable_record_error when a record exists that cannot be used: the
    // adapter is then not updated and the record is kept.
    virtual std::optional<UpdateRecord> PendingRecord(CRefPtr<IDisplayAdapter> adapter) = 0;
    // The pending record read without claiming the adapter, for a run that
    // only reads it; nothing when there is none. Throws unusable_record_error
    // when one stands that cannot be used.
    virtual std::optional<UpdateRecord> PeekRecord(CRefPtr<IDisplayAdapter> adapter) = 0;
    // Whether another run holds the adapter now to write it, asked without
    // taking its lock (a writer that met the question would be refused).
    virtual AnotherRunsWrite LockOfAnotherRun(CRefPtr<IDisplayAdapter> adapter) = 0;
    // The same for another slot (as romvise's --pcisegbus takes it), whose
    // record stands beside this adapter's.
    virtual AnotherRunsWrite LockOfAnotherRunIn(CRefPtr<IDisplayAdapter> adapter,
                                                const std::string& slot) = 0;
    // How romvise writes as this run does (--nopreserve for a package that
    // replaces the board's settings, say): the runs of one adapter the
    // refusals name carry it.
    virtual void NameRunsWith(const WriteOptions& romviseOptions) = 0;
    // Refuses the adapter's pending record for the reason given (short,
    // lower-case): throws unusable_record_error naming the record, which is
    // kept.
    [[noreturn]] virtual void Refuse(CRefPtr<IDisplayAdapter> adapter,
                                     const std::string& reason) = 0;
    // Whether another slot's record file, or a kept record, stands beside
    // this adapter's (a listing of the folder: no record is read).
    virtual bool OtherSlotsHoldRecords(CRefPtr<IDisplayAdapter> adapter) = 0;
    // The records the slots hold for adapters of this one's kind, read
    // without claiming them: a card moved from a slot whose update did not
    // finish brings that update's chip, while its record stays with the
    // slot. Only the slots `wanted` takes (by their addresses, as romvise's
    // --pcisegbus takes them) are read, each when its turn comes, and handed
    // to `each`, which returns false to stop: no more than one is held at a
    // time. Records that cannot be read are left out, and so are those that
    // cannot stand for a card of this kind whose part holds `mostContent`
    // bytes at most (another kind's, or a larger part's; 0: any part), which
    // their headers tell before their bodies are read.
    virtual void VisitRecordsOfKind(CRefPtr<IDisplayAdapter> adapter,
                                    const std::function<bool(const std::string& address)>& wanted,
                                    const std::function<bool(const SlotRecord&)>& each,
                                    uint32_t mostContent) = 0;
    // The records kept for their boards (set aside by SetAside) that were
    // written for adapters of this one's kind, read without the slot check
    // and handed to `each` one at a time, which returns false to stop. Only
    // the kept files `wanted` takes (by their names, SlotRecord::keptFile)
    // are read. Records that cannot be read, or cannot stand for a part of
    // `mostContent` bytes at most, are left out, as VisitRecordsOfKind.
    virtual void VisitKeptRecords(CRefPtr<IDisplayAdapter> adapter,
                                  const std::function<bool(const std::string& keptFile)>& wanted,
                                  const std::function<bool(const SlotRecord&)>& each,
                                  uint32_t mostContent) = 0;
    // The other slots' records and the kept records that cannot be used and
    // may stand for this adapter's card, whose part holds `partSize` bytes:
    // those whose headers name this adapter's kind and that part size, or
    // this kind alone where the part size cannot be read, or whose headers
    // cannot be read at all. Handed to `each` one at a time, which returns
    // false to stop.
    virtual void VisitUnusableRecords(CRefPtr<IDisplayAdapter> adapter, uint32_t partSize,
                                      const std::function<bool(const UnusableRecord&)>& each) = 0;
    // The slot's own record of the claimed adapter, where PendingRecord
    // refused it as cut short: as VisitUnusableRecords hands it out, whatever
    // part its header names. Nothing where the slot holds no such record.
    virtual std::optional<UnusableRecord> CutSlotRecord(CRefPtr<IDisplayAdapter> adapter) = 0;
    // What is left of the firmware a cut record held for its board, as it
    // lies in the file: its content before (which comes first in the
    // payload) up to where the file ends, and the board's content where the
    // record holds one apart, each no longer than `partSize` bytes. Empty
    // where none of it is left, or the file no longer holds the bytes met.
    virtual std::vector<std::vector<uint8_t>> WhatIsLeftOf(const UnusableRecord& cut,
                                                           uint32_t partSize) = 0;
    // Gives a cut record up: under its lock (the slot's, or the kept
    // record's own), the file, as long as it holds the bytes met, is renamed
    // byte for byte to a name no run reads as a record
    // ("NAME.cut-short", numbered where taken) and the folder synced.
    // Returns that name as the user sees it. Throws io_error where it
    // cannot (another run holds its lock, the file changed).
    virtual std::string SetCutRecordAside(CRefPtr<IDisplayAdapter> adapter,
                                          const UnusableRecord& cut) = 0;
    // Every record kept for its board, of any kind of adapter (each read
    // against the IDs its own header names), handed to `each` one at a time:
    // a backup saves each board's firmware whatever cards are in the machine.
    // One that cannot be read comes with why.
    virtual void VisitEveryKeptRecord(const std::function<void(const KeptRecordReading&)>& each) = 0;
    // Every kept record, of any kind of adapter, whose mark (as the first
    // fields of its payload read) may vouch that it holds nothing to finish,
    // read whole and checked, handed to `each`; the others are read no
    // further than those fields.
    virtual void VisitKeptRecordsWithNothingToFinish(
        const std::function<void(const SlotRecord&)>& each) = 0;
    // The weighing summaries the kept record `keptFile` carries, its header
    // and summaries section alone read: nothing where its file carries none
    // that its own hash vouches for (an earlier format, a damaged section),
    // or cannot be read so, or its header shows that it cannot stand for a
    // card of this adapter's kind whose part holds `mostContent` bytes at
    // most (0: any part; VisitKeptRecords). Its body is neither read nor
    // checked: a record a run acts on is read whole.
    virtual std::optional<RecordSummaries> KeptRecordSummaries(CRefPtr<IDisplayAdapter> adapter,
                                                               const std::string& keptFile,
                                                               uint32_t mostContent) = 0;
    // Removes the kept record `keptFile` under its lock, where it is still
    // the record of `id`: true once it is gone; false where another run holds
    // it or another file took its name, which is then left as it is.
    virtual bool RemoveKeptRecord(const std::string& keptFile, const RandomId& id) = 0;
    // Sets the claimed adapter's record aside for its board: one rename
    // within the state folder to a name of no slot that nothing has yet,
    // made from the record's ID (a record of an earlier format, which has
    // none, gets a new one for its name alone; its bytes are kept as they
    // are). A name something has already (another record, a stranger's file)
    // is left to it, and another is taken. Only the record this run read
    // from the slot is set aside: one that took its place meanwhile is not.
    // Returns the kept record's name as the user sees it. The slot then
    // holds no record.
    virtual std::string SetAside(CRefPtr<IDisplayAdapter> adapter) = 0;
    // Takes the kept record `keptFile` (VisitKeptRecords) as the pending
    // record of the claimed adapter: its card is in this slot. Holds the kept
    // record's own lock from here; the next BeginRecord writes the kept file
    // with the new write's record (which carries the kept record's ID) and
    // renames it to the slot's name, setting the slot's own record aside
    // first where it still holds one. Throws runtime_error when another run
    // holds the kept record.
    virtual UpdateRecord AdoptKeptRecord(CRefPtr<IDisplayAdapter> adapter,
                                         const std::string& keptFile) = 0;
    // Claims the adapter and saves the record durably; called before the
    // first erase of a write. The record carries the ID of the pending record
    // it continues (the slot's, or a kept one taken up), or a new one. It
    // never replaces a record this run did not read as the one it continues.
    virtual void BeginRecord(CRefPtr<IDisplayAdapter> adapter, const UpdateRecord& record) = 0;
    // Marks, durably, how far the adapter's current write (the record
    // BeginRecord saved) got; the record is rewritten whole under its ID.
    // A record begins `Begun` only where no record it continues may have
    // touched the board and the caller does not begin it `Changing` (else
    // `Changing`), and never goes back to `Begun` from a mark it began with. Throws io_error when it cannot.
    virtual void MarkProgress(CRefPtr<IDisplayAdapter> adapter, WriteProgress progress) = 0;
    // Removes the record the adapter's card stands under once the written
    // image read back equal (or its chip held the board's content whole): the
    // kept record taken up, or the slot's own, each checked by its ID before
    // it goes. A slot record of another board stays. The adapter stays
    // claimed until ReleaseAdapter. Throws io_error when it cannot.
    virtual void Finish(CRefPtr<IDisplayAdapter> adapter) = 0;
    // Gives the adapter free for other runs (the adapter session's end).
    virtual void ReleaseAdapter(CRefPtr<IDisplayAdapter> adapter) = 0;
    // The adapter's recorded write failed with the chip still holding the
    // record's content before: the record stays for the next run, but this
    // run changed nothing on that chip.
    virtual void NoteChipUnchanged(CRefPtr<IDisplayAdapter> adapter) = 0;
    // Writes durably, beside the claimed adapter's lock, the note of the
    // part's protection as this run found it (`held`, empty where the part
    // could not be asked), before the run lifts it. Throws io_error when it
    // cannot: the run then lifts nothing.
    virtual void NoteLiftedLocks(CRefPtr<IDisplayAdapter> adapter,
                                 std::span<const uint8_t> held) = 0;
    // The note a run left of the adapter's part's protection, which it lifted
    // and did not put back; nothing when there is none. Read without the
    // adapter's lock.
    virtual std::optional<LiftedLocksNote> LiftedLocksLeft(CRefPtr<IDisplayAdapter> adapter) = 0;
    // Removes the claimed adapter's note, once the part's protection is as the
    // note holds it (or is the run's own to leave). Throws io_error when it
    // cannot.
    virtual void ForgetLiftedLocks(CRefPtr<IDisplayAdapter> adapter) = 0;
    // Writes durably, beside the claimed adapter's lock, the boot of the
    // machine (`bootId`) in which a run found the adapter's part reading
    // erased where its firmware begins while holding firmware after it, so
    // that a later run can tell whether the machine has been started again
    // since; `bootId` empty where the boot ID could not be read, which the
    // note then keeps. Throws io_error when it cannot.
    virtual void NoteHiddenHeadBoot(CRefPtr<IDisplayAdapter> adapter,
                                    const std::string& bootId) = 0;
    // The boot that note holds (empty: a boot ID that could not be read);
    // nothing when there is none, or when it cannot be read (it is then
    // taken for none).
    virtual std::optional<std::string> HiddenHeadBoot(CRefPtr<IDisplayAdapter> adapter) = 0;
    // Removes the claimed adapter's note of that boot. Throws io_error when
    // it cannot.
    virtual void ForgetHiddenHeadBoot(CRefPtr<IDisplayAdapter> adapter) = 0;
    // Whether a record stands, at any time after this call's adapters let go,
    // for a chip this run claimed and may have left half-written: one its
    // write began and did not finish (unless its chip was found unchanged), or
    // a pending record it found and did not settle.
    virtual bool MayHaveLeftAChipHalfWritten() const = 0;

protected:
    ~IUpdateRecords() = default;
};

// The records kept in `folder`, the program's own state folder; throws
// io_error when the folder is not the program's own.
CRefPtr<IUpdateRecords> OpenUpdateRecordsIn(const std::filesystem::path& folder);
// The records of a run whose state folder `folder` cannot be used: every
// write is refused with `failure`, while a command that only reads goes on,
// unless a file has the adapter's record name: that record is refused, with
// `failure` as why (the chip may be half-written; nothing is saved).
CRefPtr<IUpdateRecords> UnusableUpdateRecords(const std::string& failure,
                                              const std::filesystem::path& folder);

// "a firmware update", ... : the kind in the user's words.
const char* UpdateWriteKindName(UpdateWriteKind kind);
