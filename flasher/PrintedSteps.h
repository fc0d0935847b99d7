#pragma once
// Every step a run prints for the user to follow by hand (a run of romvise on
// one slot, in the words of a refusal, a note or a closing note) is made
// here, from what the run knows:
// - how it writes: the romvise options under which a write of one adapter
//   alone does what the run's write does (WriteOptions, RomviseOptionsOf),
//   and whether the run lifts the protection first, which romvise does in a
//   run of --protectoff of its own ahead of the write;
// - why it did not write (NotWritten): the user's answer, a refusal by the
//   package or by the part, or another run;
// - where the meeting of the machine's records and cards (RecordMeeting.h)
//   placed each record: a slot whose card is the board of a record placed
//   elsewhere, or whose record's card sits elsewhere, gets no run but the
//   sentence that says where the card is.
// A step is printed only where, run as printed, it gets out: a run carries
// the options the write needs, a refusal by the package or the part names
// what changes that instead of a run, and a slot the meeting tied to others
// gets the run that asks the user which card is which board. Refusals, notes
// and closing notes ask for their steps here; none writes a command line of
// its own. A run of romvise names the slot and carries the run's options,
// whatever its command (the write, --protectoff, --save), so that the steps
// the followed run prints carry them on.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

enum class UpdateWriteKind : uint32_t;

// How a run writes an adapter, as romvise's options say it.
struct WriteOptions
{
    // A subsystem ID other than the board's is taken (--overridesub).
    bool overrideSubsystem = false;
    // The firmware's own board settings replace the board's (--nopreserve).
    bool replaceBoardSettings = false;
    // The board's straps are kept (--keepstraps).
    bool keepStraps = false;
    // The protection is lifted before the write (a package with flag 0x40):
    // a step that writes lifts it with romvise's --protectoff first.
    bool liftProtection = false;

    bool operator==(const WriteOptions&) const = default;
};

// " --overridesub --nopreserve": each option of the write with the space
// before it, in the order romvise's usage screen lists them; empty for a
// plain write. The lift is a run of its own, not an option.
std::string RomviseOptionsOf(const WriteOptions& options);

// A slot as its steps name it.
struct StepSlot
{
    // Where the adapter sits, as romvise's --pcisegbus takes it ("0:2:0.0").
    std::string address;
    // How the run writes.
    WriteOptions options = {};
};

// romvise's write of `file` to this slot alone, with the run's options; where
// the run lifts the protection, the lift first ("romvise ... --protectoff &&
// romvise ... FILE"), since a write of a protected part is refused.
std::string RomviseRunOf(const StepSlot& slot, const std::string& file = "FILE");
// romvise's lift of the protection of this slot's part, with the run's
// options (the run settles the slot's record once the protection is lifted).
std::string ProtectionLiftOf(const StepSlot& slot);
// romvise's save of this slot's firmware to `file` (`entire`: the whole
// part), with the run's options.
std::string SaveRunOf(const StepSlot& slot, const std::string& file = "FILE", bool entire = false);

// "run the update of this display adapter alone (romvise ...)".
std::string RunOfThisAdapterAlone(const StepSlot& slot);
// The card in the slot is not the record's board, which the record waits
// for: a run that asks first keeps the record for its board and writes the
// card here. `card` names the record's card ("that board's card").
std::string PutTheBoardBackStep(const StepSlot& slot, const std::string& card = "that board's card");
// "The update of this display adapter alone (romvise ...) asks whether this
// card is that record's board": where only the user tells.
std::string AskedByARunOfThisAdapterAlone(const StepSlot& slot);
// This board's data over bits no stop leaves: moved from another slot, or
// asked by a run of this adapter alone.
std::string SaveOrSetAsideStep(const StepSlot& slot);
// `ifMoved` (a sentence without its end), and if not, the run that asks.
std::string MovedOrNotStep(const std::string& ifMoved, const StepSlot& slot);
// A card moved here from `recordSlot`, whose run there asks whether the card
// is that record's board (nothing of the board's data on the chip decides).
std::string PutTheCardBackWhereItsRunAsks(const StepSlot& recordSlot);
// A slot without a record holds a firmware of another slot's record whole:
// moved from `recordSlot`, or a board given the same data. If moved, the
// card goes back there, where the run asks (only the user tells it from a
// board given the same data there too); if not, a run of this adapter alone
// asks, and an 'n' writes the card here while the record waits in its slot
// (which may hold another card, or none).
std::string MovedOrNotStepForRecordSlot(const StepSlot& slot, const StepSlot& recordSlot);
// A record of another board, or of another kind, that a run which asks
// nothing does not set aside: `board` names the record's board, and
// `cardAt` the slot where the run found that board's card, whose own run
// then finishes the kept record.
std::string KeptOnlyByARunThatAsks(const std::string& board, const StepSlot& slot,
                                   const std::optional<StepSlot>& cardAt = std::nullopt);
// Appended to a step that keeps this slot's record for its board, where a
// kept record `kept` stands for the card here: the same run finishes it.
std::string ThenFinishesTheKeptRecordOfThisCard(const std::string& kept);
// Whether the card is the board `named` (whose update did not finish in
// `recordSlot`, empty where that is not known) is the user's to say, and a
// run that asks nothing refuses.
std::string UndecidedInARunThatAsksNothing(const std::string& named, const std::string& recordSlot,
                                           const StepSlot& slot);

// Why a run that met an unfinished update's record did not write.
enum class NotWritten
{
    // Nothing said why (the run ended before its write, an 's' at the
    // confirmation, an adapter the package does not fit).
    Unsaid,
    // The package (its image's certificates or signature) was refused on
    // this board: the same package is refused again.
    PackageRefused,
};

// The note of a run that did not write over a record that stands: what
// finishes the record, as far as the reason allows.
std::string NotFinishedByThisRun(const StepSlot& slot, NotWritten why);

// The command that finishes a stopped write of the kind, in the user's
// words ("romvise --delete", "the same update again (...)").
const char* UpdateWriteKindFinisher(UpdateWriteKind kind);

// The note of a run the part's write protection refused before it changed
// the chip: what lifts the protection, and, where a record stands
// (`recordStays`), that the lift then settles it.
std::string RefusedByTheProtection(const StepSlot& slot, bool recordStays);
// "romvise ... --protectoff lifts the protection.": the way on from a read
// the part's read locks refuse.
std::string LiftsTheProtection(const StepSlot& slot);
// The saves of the firmware a standing record holds for the board, `it`
// naming the record or the firmware: romuvise's backup, with the board's
// 0x85 block, and romvise's save of this slot, without it.
std::string SavesOfTheBoardsFirmware(const StepSlot& slot, const std::string& it);
// "to save the whole EEPROM as it is, run romvise ... --save --entire FILE.":
// the way on from a save refused over a part that holds no firmware.
std::string SaveTheWholePartStep(const StepSlot& slot);
// The ways on from a read refused over a part whose head reads erased and
// may be locked against reads, for when it still reads so after a power
// cycle, which ends such locks: the head is erased. With firmware after it
// (`firmwareAfter`: as an update stopped by a power loss leaves it), the
// update of this slot alone, which takes the head for erased on the user's
// word that the machine was turned off, and the save of the whole part;
// without, the save of the whole part.
std::string IfStillErasedAfterAPowerCycle(const StepSlot& slot, bool firmwareAfter);

// The step a closing note names for an adapter the run did not reach.
struct UnreachedAdapter
{
    StepSlot slot;
    // "S:00,B:02,D:00,F:00", as the run shows an adapter's place.
    std::string location;
};
enum class ClosingRun
{
    Update,
    Restore,
    Backup,
};
struct ClosingStepOf
{
    ClosingRun run = ClosingRun::Update;
    // A restore: the backup file (as a shell word) and the firmware file it
    // becomes; a backup: the firmware file it saves.
    std::string backup;
    std::string rom;
    // The slot of the adapter the run ended at, where its refusal named this
    // adapter's record as standing for the card there.
    std::optional<std::string> recordsCardAt = std::nullopt;
};
// What the run's meeting of records and cards found for a slot, as its
// closing step needs it.
struct SlotMet
{
    // Another slot's record placed on the card in this slot: its name and
    // its slot.
    std::optional<std::pair<std::string, std::string>> anotherSlotsRecordHere = std::nullopt;
    // Another slot's record a stop of which explains the card in this slot,
    // tied with another card or record: its name and its slot.
    std::optional<std::pair<std::string, std::string>> anotherSlotsStopMayBeHere = std::nullopt;
    // The slot whose card this slot's record stands for, where that is
    // another slot.
    std::optional<std::string> recordsCardAt = std::nullopt;
};
std::string UnreachedStep(const UnreachedAdapter& adapter, const ClosingStepOf& step,
                          const SlotMet& met);
// The sentence a closing note puts before its steps: the packaged run again
// (`folder`: the backup or restore folder it was given, as the user gave it;
// empty for none) reaches the adapters once the one the run ended at
// (`endedAt`, as the run shows its place) no longer ends it, and the steps
// reach them meanwhile. `one`: a single adapter was not reached.
std::string ClosingWayOn(ClosingRun run, bool one, const std::string& endedAt,
                         const std::string& folder);
