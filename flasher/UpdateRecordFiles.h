#pragma once
// Update records as files, one per adapter, in a state folder:
// "update-SSSS-BB-DD.F.rec" after the adapter's PCI location (hexadecimal).
//
// A record holds, little-endian: the magic "RVUPDREC", the format version
// (32 bits), the PCI segment (16), bus, device and function (8 each), the
// vendor and device ID (16 each), the payload length (32), the SHA-256 of the
// payload and the payload. In format 1 the payload is the content before the
// write (such a record reads as a whole-image write whose target is not
// known); in format 2 it is the write's kind (32), the length of the content
// before (32), the length of the target (32, 0 when not known, else the
// length before), the content before and the target; format 3 adds the length
// of the board's content (32, after the target's; 0 when it is the content
// before, else the length before) and the board's content after the target;
// format 4 adds the length of the ECID hash (32, after the board's; 0 or 32)
// and the hash after the board's content. Format 5 holds format 4's payload
// after the record's ID (16 bytes from the system's random source, made when
// the record's write began), which follows the header and which the header's
// hash covers with the payload (the payload length leaves it out). Format 6
// adds how far the write got (32, WriteProgress; 0 where the record vouches
// for nothing) after the length of the ECID hash. Format 7 holds format 6's
// header, ID and payload, and after the payload the record's weighing
// summaries section: its length (32), then the mark again (32), the number
// of summaries (32) and each summary's length (32) and bytes
// (CRecordSummary::Encoded: one read as a secure part's, one as another's,
// each at the record's own part size), then the SHA-256 of the header, the
// ID, the section's length and those bytes. The header's hash does not
// cover the section: a record whose section is damaged is still used whole.
// A run that only weighs a kept record reads the header and this section
// alone (KeptRecordSummaries), and reads the body, and checks its hash, only
// where the section's own hash does not match or the record is acted on.
// A release that knows formats up to 6 refuses a record of format 7 as one
// whose format version is not known.
// A record of format 1 or 2 holds one content, read as both. It is written to a
// temporary file in the same folder, synced, renamed over the record and the
// folder synced, so a power loss leaves either the old record or the new one
// whole.
//
// Another slot's record and a kept record are first judged from their
// header and the payload's first fields (the adapter's IDs, the kind of
// write, the length of the content before against the largest part they may
// stand for): one that cannot stand for the card met is passed over with its
// body unread, so a planted record sized for a larger part costs a run
// nothing. The slot's own record is read whole when the adapter is claimed,
// before its part is identified; the session then takes one written for a
// larger part than the card's for another card's.
//
// A record is used only as a whole: one that fails a check, or that does not
// explain what the adapter's EEPROM holds, stops that adapter's update and is
// kept for inspection. A later BeginRecord over such a record (the pending
// record refused it, so the session does not get there; only a caller that
// never read it does) moves it aside to "<record>.refused" (numbered when
// taken) rather than write over it.
//
// A run that lifts locks other software set on an adapter's part (to read
// blocks locked against reads) first writes, by the same durable replace,
// "locks-SSSS-BB-DD.F.lifted" beside the adapter's lock: the magic
// "RVLIFTED" and the part's protection register as found (none where the
// part cannot be asked). It removes the note once the register is back as
// found, or is the run's own to leave (it wrote the part); a later writing
// run puts the register back from a note that stays.
//
// A record whose card is not in its slot any more (the evidence says the
// card there is another board, and the user confirmed the write of that card)
// is kept for its board: renamed within the folder, without replacing
// anything, to "kept-<32 hex digits>.rec" after its ID (a record of an
// earlier format gets a new random ID for its name alone, its bytes
// unchanged; a name already taken is left to what has it, and another ID
// is drawn). Kept files of an earlier release, "kept-<16 hex digits>.rec",
// stay kept under their names. A kept record's header is unchanged (the
// slot and IDs it was written with); it is read without the slot check,
// against the IDs of the card it is met with; it has a lock of its own
// ("kept-....lock"), which a run takes before it finishes the record where
// its card is found: the kept file then takes the new write's record (with
// the kept record's ID) and is renamed, without replacing anything, to that
// slot's record, the slot's own record set aside first, so that each board's
// data live in one file at every step. No file is removed or replaced for its
// name alone: a record is removed only when the file holds the record's ID
// (or, for earlier formats, its content) as this run read it.
//
// The folder must be the program's own (see core/StateFolder.h); files are
// created exclusively and never opened through a link. A run killed before the
// rename leaves its temporary file (".update-SSSS-BB-DD.F.rec.XXXXXX"): the
// next run that takes the adapter's lock removes it. One run at a time
// updates an adapter: each holds an flock on "update-SSSS-BB-DD.F.lock" from
// its first look at the adapter's record to ReleaseAdapter (the end of the run's
// adapter session); the system drops it when the run's process ends, however
// it ends.

#include "core/RefCount.h"
#include "core/StateFolder.h"
#include "flasher/IUpdateRecords.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

inline constexpr size_t kUpdateRecordHeaderSize = 57;
inline constexpr uint32_t kUpdateRecordFirstVersion = 1;
// Format 2: the kind of write and its target beside the content before.
inline constexpr uint32_t kUpdateRecordTargetVersion = 2;
// Format 3: the board's content beside them where it is not the content
// before.
inline constexpr uint32_t kUpdateRecordBoardVersion = 3;
// Format 4: the hash of the GPU's ECID beside them, on a secure adapter.
inline constexpr uint32_t kUpdateRecordEcidVersion = 4;
// Format 5: the record's own ID after the header, covered by its hash.
inline constexpr uint32_t kUpdateRecordIdVersion = 5;
// Format 6: how far the write got (WriteProgress) in the payload.
inline constexpr uint32_t kUpdateRecordProgressVersion = 6;
// Format 7: the weighing summaries section after the payload.
inline constexpr uint32_t kUpdateRecordVersion = 7;
inline constexpr size_t kUpdateRecordIdSize = std::tuple_size_v<RandomId>;
inline constexpr uint32_t kUpdateRecordMostContent = 16 * 1024 * 1024;
// The largest payload: a record of the largest content, its target, the
// board's content and the ECID hash.
inline constexpr uint32_t kUpdateRecordMostPayload = 3 * kUpdateRecordMostContent + 24 + 32;
// The largest weighing summaries section's bytes (its length, its hash
// left out): a summary keeps the board's data and the contents' bytes where
// they lie, a few KiB.
inline constexpr uint32_t kUpdateRecordMostSummaries = 256 * 1024;
// The largest record file: the header, the ID, the largest payload and the
// largest summaries section.
inline constexpr size_t kUpdateRecordMostFile = kUpdateRecordHeaderSize + kUpdateRecordIdSize +
                                                kUpdateRecordMostPayload + 4 +
                                                kUpdateRecordMostSummaries + 32;

// The PCI location and IDs a record belongs to.
struct UpdateRecordOwner
{
    uint16_t segment = 0;
    uint8_t bus = 0;
    uint8_t device = 0;
    uint8_t function = 0;
    uint16_t vendorId = 0;
    uint16_t deviceId = 0;
};

// A whole record file's bytes in the first format, for the owner and the
// content before (what earlier runs wrote).
std::vector<uint8_t> EncodeUpdateRecord(const UpdateRecordOwner& owner,
                                        std::span<const uint8_t> content);
// A whole record file's bytes in the second format (what earlier runs wrote;
// the record's board content is left out).
std::vector<uint8_t> EncodeTargetUpdateRecord(const UpdateRecordOwner& owner,
                                              const UpdateRecord& record);
// A whole record file's bytes in the third format (what earlier runs wrote;
// the record's ECID hash is left out).
std::vector<uint8_t> EncodeBoardUpdateRecord(const UpdateRecordOwner& owner,
                                             const UpdateRecord& record);
// A whole record file's bytes in the fourth format (what earlier runs wrote;
// the record's ID is left out).
std::vector<uint8_t> EncodeEcidUpdateRecord(const UpdateRecordOwner& owner,
                                            const UpdateRecord& record);
// A whole record file's bytes in the fifth format (what earlier runs wrote;
// how far the write got is left out).
std::vector<uint8_t> EncodeIdUpdateRecord(const UpdateRecordOwner& owner,
                                          const UpdateRecord& record);
// A whole record file's bytes in the sixth format, with the record's ID
// (a new one when it has none) and its progress (what earlier runs wrote;
// the weighing summaries are left out).
std::vector<uint8_t> EncodeProgressUpdateRecord(const UpdateRecordOwner& owner,
                                                const UpdateRecord& record);
// The weighing summaries of the record a file of the current format
// carries (CRecordSummary::Encoded), one read as a secure part's and one as
// another's, at the record's own part size: found once for a write's record,
// and carried by each rewrite of it.
std::vector<std::vector<uint8_t>> WeighingSummariesOf(const UpdateRecord& record);
// A whole record file's bytes in the current format, with the record's ID
// (a new one when it has none), its progress (a record without one is
// written as vouching for nothing: the rules of records without marks
// judge it) and its weighing summaries (`summaries`, WeighingSummariesOf
// the record; found here where not given).
std::vector<uint8_t> EncodeUpdateRecord(
    const UpdateRecordOwner& owner, const UpdateRecord& record,
    const std::optional<std::vector<std::vector<uint8_t>>>& summaries = std::nullopt);

// The weighing summaries section of a record file of the current format,
// as its own hash vouches for it (RecordSummaries, IUpdateRecords.h, all
// but the file's name and slot): `head` holds the file's first bytes (the
// header and the ID at least), `section` its bytes from the payload's end
// (as the header's length names it) to the file's end. Nothing for a file
// of an earlier format, or where a field does not fit or the hash does not
// match.
std::optional<RecordSummaries> DecodeRecordSummaries(std::span<const uint8_t> head,
                                                     std::span<const uint8_t> section);
// The same of a whole record file's bytes.
std::optional<RecordSummaries> RecordSummariesIn(std::span<const uint8_t> bytes);

// The record a file's bytes hold, or the reason it cannot be used (short,
// lower-case, e.g. "it is truncated").
struct UpdateRecordReading
{
    std::optional<UpdateRecord> record;
    std::string refusal;
    // Where the file could not be read now (StateEntryReading::error).
    int error = 0;
};

// What a record file is known by, from its header alone: its ID (format 5),
// or for a record of an earlier format, which has none, its payload's hash.
// Empty for bytes that hold no whole header.
std::string UpdateRecordIdentityOf(std::span<const uint8_t> bytes);
UpdateRecordReading DecodeUpdateRecord(std::span<const uint8_t> bytes,
                                       const UpdateRecordOwner& owner);

class CUpdateRecordsImpl : public CReferenceCountImpl, public IUpdateRecords
{
public:
    // Throws io_error when the folder is not the program's own.
    explicit CUpdateRecordsImpl(std::filesystem::path directory);
    ~CUpdateRecordsImpl();
    CUpdateRecordsImpl(const CUpdateRecordsImpl&) = delete;
    CUpdateRecordsImpl& operator=(const CUpdateRecordsImpl&) = delete;
    ROMVISE_REFCOUNT_FORWARD

    std::optional<UpdateRecord> PendingRecord(CRefPtr<IDisplayAdapter> adapter) override;
    std::optional<UpdateRecord> PeekRecord(CRefPtr<IDisplayAdapter> adapter) override;
    AnotherRunsWrite LockOfAnotherRun(CRefPtr<IDisplayAdapter> adapter) override;
    AnotherRunsWrite LockOfAnotherRunIn(CRefPtr<IDisplayAdapter> adapter,
                                        const std::string& slot) override;
    void NameRunsWith(const WriteOptions& romviseOptions) override
    {
        m_romviseOptions = romviseOptions;
    }
    [[noreturn]] void Refuse(CRefPtr<IDisplayAdapter> adapter, const std::string& reason) override;
    bool OtherSlotsHoldRecords(CRefPtr<IDisplayAdapter> adapter) override;
    void VisitRecordsOfKind(CRefPtr<IDisplayAdapter> adapter,
                            const std::function<bool(const std::string& address)>& wanted,
                            const std::function<bool(const SlotRecord&)>& each,
                            uint32_t mostContent) override;
    void VisitKeptRecords(CRefPtr<IDisplayAdapter> adapter,
                          const std::function<bool(const std::string& keptFile)>& wanted,
                          const std::function<bool(const SlotRecord&)>& each,
                          uint32_t mostContent) override;
    void VisitUnusableRecords(CRefPtr<IDisplayAdapter> adapter, uint32_t partSize,
                              const std::function<bool(const UnusableRecord&)>& each) override;
    std::optional<UnusableRecord> CutSlotRecord(CRefPtr<IDisplayAdapter> adapter) override;
    std::vector<std::vector<uint8_t>> WhatIsLeftOf(const UnusableRecord& cut,
                                                   uint32_t partSize) override;
    std::string SetCutRecordAside(CRefPtr<IDisplayAdapter> adapter,
                                  const UnusableRecord& cut) override;
    void VisitEveryKeptRecord(const std::function<void(const KeptRecordReading&)>& each) override;
    void VisitKeptRecordsWithNothingToFinish(
        const std::function<void(const SlotRecord&)>& each) override;
    std::optional<RecordSummaries> KeptRecordSummaries(CRefPtr<IDisplayAdapter> adapter,
                                                       const std::string& keptFile,
                                                       uint32_t mostContent) override;
    bool RemoveKeptRecord(const std::string& keptFile, const RandomId& id) override;
    std::string SetAside(CRefPtr<IDisplayAdapter> adapter) override;
    UpdateRecord AdoptKeptRecord(CRefPtr<IDisplayAdapter> adapter,
                                 const std::string& keptFile) override;
    void BeginRecord(CRefPtr<IDisplayAdapter> adapter, const UpdateRecord& record) override;
    void MarkProgress(CRefPtr<IDisplayAdapter> adapter, WriteProgress progress) override;
    void Finish(CRefPtr<IDisplayAdapter> adapter) override;
    void ReleaseAdapter(CRefPtr<IDisplayAdapter> adapter) override;
    void NoteChipUnchanged(CRefPtr<IDisplayAdapter> adapter) override;
    bool MayHaveLeftAChipHalfWritten() const override { return !m_standing.empty(); }
    void NoteLiftedLocks(CRefPtr<IDisplayAdapter> adapter, std::span<const uint8_t> held) override;
    std::optional<LiftedLocksNote> LiftedLocksLeft(CRefPtr<IDisplayAdapter> adapter) override;
    void ForgetLiftedLocks(CRefPtr<IDisplayAdapter> adapter) override;
    void NoteHiddenHeadBoot(CRefPtr<IDisplayAdapter> adapter, const std::string& bootId) override;
    std::optional<std::string> HiddenHeadBoot(CRefPtr<IDisplayAdapter> adapter) override;
    void ForgetHiddenHeadBoot(CRefPtr<IDisplayAdapter> adapter) override;
    // The note of the boot a run found the adapter's part's head hidden in
    // ("head-SSSS-BB-DD.F.boot").
    std::filesystem::path HiddenHeadBootPath(CRefPtr<IDisplayAdapter> adapter) const;

    // The record file of the adapter.
    std::filesystem::path RecordPath(CRefPtr<IDisplayAdapter> adapter) const;
    // Whether another run holds the lock beside the record file `path`.
    AnotherRunsWrite LockOfAnotherRunOver(const std::filesystem::path& path);
    // The note of the locks a run lifted from the adapter's part
    // ("locks-SSSS-BB-DD.F.lifted").
    std::filesystem::path LiftedLocksPath(CRefPtr<IDisplayAdapter> adapter) const;
    // The record files of the other slots in the folder, by their names alone.
    std::vector<std::filesystem::path> OtherSlotsRecordPaths(CRefPtr<IDisplayAdapter> adapter) const;
    // Every slot's record file in the folder, by its name alone.
    std::vector<std::filesystem::path> SlotRecordPaths() const;
    // Every kept record's file in the folder, by its name alone.
    std::vector<std::filesystem::path> KeptRecordPaths() const;

private:
    UpdateRecordReading ReadRecord(const std::filesystem::path& path,
                                   const UpdateRecordOwner& owner) const;
    // The record at `path` where it cannot be used and may stand for a card
    // of `ids`' kind whose part holds `partSize` bytes (VisitUnusableRecords);
    // `slot` is a slot record's slot, none for a kept record.
    std::optional<UnusableRecord> UnusableRecordAt(const std::filesystem::path& path,
                                                   const UpdateRecordOwner& ids,
                                                   const std::optional<UpdateRecordOwner>& slot,
                                                   uint32_t partSize) const;
    // A kept record read against the adapter's IDs and its header's own
    // slot, which `slot` receives when given.
    UpdateRecordReading ReadKeptRecord(const std::filesystem::path& path,
                                       const UpdateRecordOwner& ids, UpdateRecordOwner* slot,
                                       uint32_t mostContent = 0) const;
    // A kept record read against the kind and slot its own header names, or
    // why it cannot be read.
    KeptRecordReading ReadKeptRecordAnyKind(const std::filesystem::path& path) const;
    // A kept record this run took up for a slot: its file, with its own lock
    // held until the slot's record holds it, and what it is known by.
    struct AdoptedRecord
    {
        CStateEntry entry;
        std::string identity;
    };
    void WriteAdoptedRecord(const std::filesystem::path& slotPath, const AdoptedRecord& adopted,
                            std::span<const uint8_t> encoded);
    void RefuseAnotherRecordAt(const AdoptedRecord& adopted) const;
    void RefuseAnUnreadRecord(const std::filesystem::path& path, const std::string& action) const;
    // Renames the slot's record, the one this run read there, to a kept name
    // nothing has (SetAside); returns the kept path.
    std::filesystem::path SetSlotRecordAside(const std::filesystem::path& path);
    void MoveRefusedRecordAside(const std::filesystem::path& path,
                                const UpdateRecordOwner& owner) const;
    // Takes the adapter's lock for this run, once; throws when another run
    // holds it.
    void ClaimPath(const std::filesystem::path& record);
    void ReleasePath(const std::filesystem::path& record);

    std::filesystem::path m_directory;
    // The records whose locks this run holds, by record path.
    std::map<std::string, CStateEntry> m_locks;
    // The record of each adapter this run holds, read and decoded once: the
    // lock keeps other runs from changing it, and BeginRecord and Finish keep it
    // in step with the file.
    std::map<std::string, UpdateRecordReading> m_readings;
    // The records of claimed adapters that stand for a chip that may be
    // half-written; kept after the adapter is let go, for the run's report.
    std::set<std::string> m_standing;
    // The options the runs its refusals name carry.
    WriteOptions m_romviseOptions;
    // The kept records this run took for a slot (by the slot's record
    // path), each with its own lock held until the slot's record holds it.
    std::map<std::string, AdoptedRecord> m_adopted;
    // What the record file at each claimed slot's name is known by
    // (UpdateRecordIdentityOf), as this run read or wrote it; empty once this
    // run removed it or set it aside. Nothing is removed, replaced or set
    // aside at a slot's name unless the file there is still that record.
    std::map<std::string, std::string> m_slotFiles;
    // The weighing summaries of the record each claimed slot's write began,
    // found once for the write and carried by each rewrite of its record.
    std::map<std::string, std::vector<std::vector<uint8_t>>> m_summariesWritten;
    // The slot records this run began and has not finished, with the mark
    // each began with: the only ones MarkProgress marks (a record found
    // pending vouches for its own write).
    std::map<std::string, WriteProgress> m_begunHere;
    // The record files this run read whole and found usable, each against
    // the adapter IDs it was read for and with the file's status as it was
    // then (RecordFileSight): a record found unchanged since is known usable
    // without its body being read and checked again.
    struct UsableRead
    {
        std::string sight;
        uint16_t vendorId = 0;
        uint16_t deviceId = 0;
    };
    mutable std::map<std::string, UsableRead> m_usable;
    void NoteUsable(const std::filesystem::path& path, const std::string& sight,
                    const UpdateRecordOwner& ids, const UpdateRecordReading& reading) const;
    bool KnownUsable(const std::filesystem::path& path, const UpdateRecordOwner& ids) const;
};

// The records of a run whose state folder cannot be used: a command that
// writes is refused with the folder's failure (before the adapter is
// touched by a write); one that only reads goes on without the check.
class CUnusableUpdateRecords : public CReferenceCountImpl, public IUpdateRecords
{
public:
    ROMVISE_REFCOUNT_FORWARD

    // `folder`: the state folder that failed; empty where there is none.
    CUnusableUpdateRecords(std::string failure, std::filesystem::path folder)
        : m_failure(std::move(failure)), m_folder(std::move(folder))
    {
    }

    std::optional<UpdateRecord> PendingRecord(CRefPtr<IDisplayAdapter>) override { Fail(); }
    // A read goes on without the records; but where a file has the
    // adapter's record name, an update of it may have stopped, and the
    // record, which cannot be trusted, cannot tell: it is refused, so that
    // a read says the chip may be half-written and a save keeps nothing.
    std::optional<UpdateRecord> PeekRecord(CRefPtr<IDisplayAdapter> adapter) override;
    AnotherRunsWrite LockOfAnotherRun(CRefPtr<IDisplayAdapter>) override { return {}; }
    AnotherRunsWrite LockOfAnotherRunIn(CRefPtr<IDisplayAdapter>, const std::string&) override
    {
        return {};
    }
    void NameRunsWith(const WriteOptions&) override {}
    [[noreturn]] void Refuse(CRefPtr<IDisplayAdapter>, const std::string&) override { Fail(); }
    bool OtherSlotsHoldRecords(CRefPtr<IDisplayAdapter>) override { return false; }
    void VisitRecordsOfKind(CRefPtr<IDisplayAdapter>, const std::function<bool(const std::string&)>&,
                            const std::function<bool(const SlotRecord&)>&, uint32_t) override
    {
    }
    void VisitKeptRecords(CRefPtr<IDisplayAdapter>, const std::function<bool(const std::string&)>&,
                          const std::function<bool(const SlotRecord&)>&, uint32_t) override
    {
    }
    void VisitUnusableRecords(CRefPtr<IDisplayAdapter>, uint32_t,
                              const std::function<bool(const UnusableRecord&)>&) override
    {
    }
    std::optional<UnusableRecord> CutSlotRecord(CRefPtr<IDisplayAdapter>) override
    {
        return std::nullopt;
    }
    std::vector<std::vector<uint8_t>> WhatIsLeftOf(const UnusableRecord&, uint32_t) override
    {
        return {};
    }
    std::string SetCutRecordAside(CRefPtr<IDisplayAdapter>, const UnusableRecord&) override
    {
        Fail();
    }
    void VisitEveryKeptRecord(const std::function<void(const KeptRecordReading&)>&) override {}
    void VisitKeptRecordsWithNothingToFinish(const std::function<void(const SlotRecord&)>&) override
    {
    }
    std::optional<RecordSummaries> KeptRecordSummaries(CRefPtr<IDisplayAdapter>,
                                                       const std::string&, uint32_t) override
    {
        return std::nullopt;
    }
    bool RemoveKeptRecord(const std::string&, const RandomId&) override { return false; }
    std::string SetAside(CRefPtr<IDisplayAdapter>) override { Fail(); }
    UpdateRecord AdoptKeptRecord(CRefPtr<IDisplayAdapter>, const std::string&) override { Fail(); }
    void BeginRecord(CRefPtr<IDisplayAdapter>, const UpdateRecord&) override { Fail(); }
    void MarkProgress(CRefPtr<IDisplayAdapter>, WriteProgress) override {}
    void Finish(CRefPtr<IDisplayAdapter>) override {}
    // Nothing was claimed, so nothing was written.
    void ReleaseAdapter(CRefPtr<IDisplayAdapter>) override {}
    void NoteChipUnchanged(CRefPtr<IDisplayAdapter>) override {}
    bool MayHaveLeftAChipHalfWritten() const override { return false; }
    void NoteLiftedLocks(CRefPtr<IDisplayAdapter>, std::span<const uint8_t>) override { Fail(); }
    std::optional<LiftedLocksNote> LiftedLocksLeft(CRefPtr<IDisplayAdapter>) override
    {
        return std::nullopt;
    }
    void ForgetLiftedLocks(CRefPtr<IDisplayAdapter>) override {}
    void NoteHiddenHeadBoot(CRefPtr<IDisplayAdapter>, const std::string&) override { Fail(); }
    std::optional<std::string> HiddenHeadBoot(CRefPtr<IDisplayAdapter>) override
    {
        return std::nullopt;
    }
    void ForgetHiddenHeadBoot(CRefPtr<IDisplayAdapter>) override {}

private:
    [[noreturn]] void Fail() const;

    std::string m_failure;
    std::filesystem::path m_folder;
};
