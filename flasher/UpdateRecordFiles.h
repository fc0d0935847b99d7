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
// before, else the length before) and the board's content after the target.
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
// is kept for its board: renamed within the folder to "kept-<16 hex
// digits>.rec", after the first bytes of its payload's hash, its header
// unchanged (the slot and IDs it was written with). A kept record is read
// without the slot check, against the IDs of the card it is met with; it has
// a lock of its own ("kept-....lock"), which a run takes before it finishes
// the record where its card is found: the kept file then takes the new
// write's record and is renamed to that slot's record, so that the board's
// data live in one file at every step.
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
#include <vector>

inline constexpr size_t kUpdateRecordHeaderSize = 57;
inline constexpr uint32_t kUpdateRecordFirstVersion = 1;
// Format 2: the kind of write and its target beside the content before.
inline constexpr uint32_t kUpdateRecordTargetVersion = 2;
// Format 3: the board's content beside them where it is not the content
// before.
inline constexpr uint32_t kUpdateRecordBoardVersion = 3;
// Format 4: the hash of the GPU's ECID beside them, on a secure adapter.
inline constexpr uint32_t kUpdateRecordVersion = 4;
inline constexpr uint32_t kUpdateRecordMostContent = 16 * 1024 * 1024;
// The largest payload: a format-4 record of the largest content, its target,
// the board's content and the ECID hash.
inline constexpr uint32_t kUpdateRecordMostPayload = 3 * kUpdateRecordMostContent + 20 + 32;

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
// A whole record file's bytes in the current format.
std::vector<uint8_t> EncodeUpdateRecord(const UpdateRecordOwner& owner,
                                        const UpdateRecord& record);

// The record a file's bytes hold, or the reason it cannot be used (short,
// lower-case, e.g. "it is truncated").
struct UpdateRecordReading
{
    std::optional<UpdateRecord> record;
    std::string refusal;
};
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
    void NameRunsWith(const std::string& romviseOptions) override { m_romviseOptions = romviseOptions; }
    [[noreturn]] void Refuse(CRefPtr<IDisplayAdapter> adapter, const std::string& reason) override;
    bool OtherSlotsHoldRecords(CRefPtr<IDisplayAdapter> adapter) override;
    void VisitRecordsOfKind(CRefPtr<IDisplayAdapter> adapter,
                            const std::function<bool(const std::string& address)>& wanted,
                            const std::function<bool(const SlotRecord&)>& each,
                            uint32_t mostContent) override;
    void VisitKeptRecords(CRefPtr<IDisplayAdapter> adapter,
                          const std::function<bool(const SlotRecord&)>& each,
                          uint32_t mostContent) override;
    std::string SetAside(CRefPtr<IDisplayAdapter> adapter) override;
    UpdateRecord AdoptKeptRecord(CRefPtr<IDisplayAdapter> adapter,
                                 const std::string& keptFile) override;
    void BeginRecord(CRefPtr<IDisplayAdapter> adapter, const UpdateRecord& record) override;
    void Finish(CRefPtr<IDisplayAdapter> adapter) override;
    void ReleaseAdapter(CRefPtr<IDisplayAdapter> adapter) override;
    void NoteChipUnchanged(CRefPtr<IDisplayAdapter> adapter) override;
    bool MayHaveLeftAChipHalfWritten() const override { return !m_standing.empty(); }
    void NoteLiftedLocks(CRefPtr<IDisplayAdapter> adapter, std::span<const uint8_t> held) override;
    std::optional<LiftedLocksNote> LiftedLocksLeft(CRefPtr<IDisplayAdapter> adapter) override;
    void ForgetLiftedLocks(CRefPtr<IDisplayAdapter> adapter) override;

    // The record file of the adapter.
    std::filesystem::path RecordPath(CRefPtr<IDisplayAdapter> adapter) const;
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
    // A kept record read against the adapter's IDs and its header's own
    // slot, which `slot` receives when given.
    UpdateRecordReading ReadKeptRecord(const std::filesystem::path& path,
                                       const UpdateRecordOwner& ids, UpdateRecordOwner* slot,
                                       uint32_t mostContent = 0) const;
    void RemoveAdoptedKeptRecord(const std::filesystem::path& slotPath);
    void WriteAdoptedRecord(const std::filesystem::path& slotPath, const CStateEntry& kept,
                            std::span<const uint8_t> encoded);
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
    std::string m_romviseOptions;
    // The kept records this run took for a slot (by the slot's record
    // path), each with its own lock held until the slot's record holds it.
    std::map<std::string, CStateEntry> m_adopted;
};

// The records of a run whose state folder cannot be used: a command that
// writes is refused with the folder's failure (before the adapter is
// touched by a write); one that only reads goes on without the check.
class CUnusableUpdateRecords : public CReferenceCountImpl, public IUpdateRecords
{
public:
    ROMVISE_REFCOUNT_FORWARD

    explicit CUnusableUpdateRecords(std::string failure) : m_failure(std::move(failure)) {}

    std::optional<UpdateRecord> PendingRecord(CRefPtr<IDisplayAdapter>) override { Fail(); }
    std::optional<UpdateRecord> PeekRecord(CRefPtr<IDisplayAdapter>) override
    {
        return std::nullopt;
    }
    AnotherRunsWrite LockOfAnotherRun(CRefPtr<IDisplayAdapter>) override { return {}; }
    void NameRunsWith(const std::string&) override {}
    [[noreturn]] void Refuse(CRefPtr<IDisplayAdapter>, const std::string&) override { Fail(); }
    bool OtherSlotsHoldRecords(CRefPtr<IDisplayAdapter>) override { return false; }
    void VisitRecordsOfKind(CRefPtr<IDisplayAdapter>, const std::function<bool(const std::string&)>&,
                            const std::function<bool(const SlotRecord&)>&, uint32_t) override
    {
    }
    void VisitKeptRecords(CRefPtr<IDisplayAdapter>, const std::function<bool(const SlotRecord&)>&,
                          uint32_t) override
    {
    }
    std::string SetAside(CRefPtr<IDisplayAdapter>) override { Fail(); }
    UpdateRecord AdoptKeptRecord(CRefPtr<IDisplayAdapter>, const std::string&) override { Fail(); }
    void BeginRecord(CRefPtr<IDisplayAdapter>, const UpdateRecord&) override { Fail(); }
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

private:
    [[noreturn]] void Fail() const;

    std::string m_failure;
};
