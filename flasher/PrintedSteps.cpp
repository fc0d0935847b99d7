// Every step a run prints for the user to follow by hand (PrintedSteps.h).

#include "flasher/PrintedSteps.h"

#include "core/TextHelpers.h"
#include "flasher/HiddenBlocks.h"
#include "flasher/IUpdateRecords.h"

#include <cctype>

namespace
{
std::string LowerFirst(std::string text)
{
    if (!text.empty())
    {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

// The card in the slot is not the record's board: the record waits for it.
// A run that asks first keeps the record for its board (set aside, and
// finished where its card is found again) and writes the card here.
std::string UpdateThisCardMeanwhile(const StepSlot& slot)
{
    return "to update the card in this slot meanwhile, " + RunOfThisAdapterAlone(slot) +
           ", which asks first and keeps the record for that board";
}

// "(none for the display adapter at LOCATION now: WHY)": a closing note's
// line for an adapter no step reaches yet.
std::string NoneNow(const UnreachedAdapter& adapter, const std::string& why)
{
    return "(none for the display adapter at " + adapter.location + " now: " + why + ")";
}

// The adapter's record stands for the card in the slot at `cardAt`.
std::string RecordsCardAwayStep(const UnreachedAdapter& adapter, const std::string& cardAt)
{
    return NoneNow(adapter, "its update record stands for the card in the slot at " + cardAt +
                                ", which goes back to this slot first");
}

// No step reaches an adapter whose card the meeting gives to another slot's
// record, or whose record's card it found in another slot: a write there
// would settle a record on a card that is not its board's, or update a board
// without the record that holds its data. A record kept for its board is
// finished where its card is, so the card it was placed on stays reachable.
std::optional<std::string> NoStepWhileACardIsAway(const SlotMet& met,
                                                  const UnreachedAdapter& adapter)
{
    if (const auto& placed = met.anotherSlotsRecordHere)
    {
        return NoneNow(adapter, "it holds the card of the update record " + placed->first +
                                    " of the slot at " + placed->second +
                                    ", which goes back to that slot first");
    }
    if (met.recordsCardAt)
    {
        return RecordsCardAwayStep(adapter, *met.recordsCardAt);
    }
    if (const auto& tied = met.anotherSlotsStopMayBeHere)
    {
        return NoneNow(adapter, "it may hold the card of the update record " + tied->first +
                                    " of the slot at " + tied->second +
                                    ", which then goes back to that slot first");
    }
    return std::nullopt;
}
} // namespace

std::string RomviseOptionsOf(const WriteOptions& options)
{
    std::string text;
    if (options.overrideSubsystem)
    {
        text += " --overridesub";
    }
    if (options.keepStraps)
    {
        text += " --keepstraps";
    }
    if (options.replaceBoardSettings)
    {
        text += " --nopreserve";
    }
    return text;
}

namespace
{
// "romvise --pcisegbus=S" and the run's options, then `command`: every run
// of romvise a step names begins so, a write, romvise --protectoff and
// romvise --save alike.
std::string RomviseOfSlot(const StepSlot& slot, const std::string& command)
{
    return "romvise --pcisegbus=" + slot.address + RomviseOptionsOf(slot.options) + " " + command;
}

// romuvise with its backup or restore option (`option`: "-b" or "-r") and
// the folder the run was given, if any: romuvise -b [DIR], romuvise -r [DIR].
std::string PackagedRunOf(const std::string& option, const std::string& folder)
{
    return "romuvise " + option + (folder.empty() ? "" : " " + ShellWord(folder));
}
} // namespace

std::string RomviseRunOf(const StepSlot& slot, const std::string& file)
{
    const std::string write = RomviseOfSlot(slot, file);
    return slot.options.liftProtection ? ProtectionLiftOf(slot) + " && " + write : write;
}

std::string ProtectionLiftOf(const StepSlot& slot)
{
    return RomviseOfSlot(slot, "--protectoff");
}

std::string SaveRunOf(const StepSlot& slot, const std::string& file, bool entire)
{
    return RomviseOfSlot(slot, std::string(entire ? "--save --entire " : "--save ") + file);
}

std::string RunOfThisAdapterAlone(const StepSlot& slot)
{
    return "run the update of this display adapter alone (" + RomviseRunOf(slot) + ")";
}

std::string PutTheBoardBackStep(const StepSlot& slot, const std::string& card)
{
    return "Put " + card + " back in this slot and run the update to finish its update; " +
           UpdateThisCardMeanwhile(slot);
}

// Where nothing but the user tells whether the card is the record's board
// (this board's data over bits no stop leaves, a record of the first format,
// two records that explain the chip alike), a run of this adapter alone asks
// it: a 'y' finishes the record on the card, an 'n' keeps the record for its
// board and writes the card as one without a record.
std::string AskedByARunOfThisAdapterAlone(const StepSlot& slot)
{
    return "The update of this display adapter alone (" + RomviseRunOf(slot) +
           ") asks whether this card is that record's board";
}

std::string SaveOrSetAsideStep(const StepSlot& slot)
{
    return "If this card was moved here from another slot, put each card back in the slot of its "
           "own record and run the update there; if not, " +
           LowerFirst(AskedByARunOfThisAdapterAlone(slot));
}

std::string MovedOrNotStep(const std::string& ifMoved, const StepSlot& slot)
{
    return ifMoved + "; if not, " + LowerFirst(AskedByARunOfThisAdapterAlone(slot));
}

std::string PutTheCardBackWhereItsRunAsks(const StepSlot& recordSlot)
{
    return "put the card back in that slot, where the update of that display adapter alone (" +
           RomviseRunOf(recordSlot) + ") asks whether it is that record's board";
}

std::string MovedOrNotStepForRecordSlot(const StepSlot& slot, const StepSlot& recordSlot)
{
    return MovedOrNotStep("If it was moved, " + PutTheCardBackWhereItsRunAsks(recordSlot), slot);
}

std::string KeptOnlyByARunThatAsks(const std::string& board, const StepSlot& slot,
                                   const std::optional<StepSlot>& cardAt)
{
    std::string text = "it stands for " + board +
                       ", and a run that asks nothing does not set it aside. The update of this "
                       "display adapter alone (" +
                       RomviseRunOf(slot) + ") asks first, and keeps the record for that board";
    if (cardAt)
    {
        text += "; the update of the display adapter in the slot at " + cardAt->address +
                " alone (" + RomviseRunOf(*cardAt) + ") then finishes it on that board's card";
    }
    return text;
}

std::string ThenFinishesTheKeptRecordOfThisCard(const std::string& kept)
{
    return "; that run then finishes on this card the update record " + kept +
           ", kept for this card's board";
}

std::string UndecidedInARunThatAsksNothing(const std::string& named, const std::string& recordSlot,
                                           const StepSlot& slot)
{
    return "nothing on this display adapter tells whether it is " + named +
           ", whose update did not finish" +
           (recordSlot.empty() ? std::string() : " in slot " + recordSlot) +
           ", and a run that asks nothing does not decide it. The update of this display "
           "adapter alone (" +
           RomviseRunOf(slot) + ") asks first";
}

std::string NotFinishedByThisRun(const StepSlot& slot, NotWritten why)
{
    const std::string stays =
        "The last update of this display adapter did not finish, and this run did not write: "
        "its record stays";
    switch (why)
    {
    case NotWritten::PackageRefused:
        // The same firmware is refused again: only another one finishes it.
        return stays + ", and the update of a firmware this board takes (one whose certificate "
                       "check passes on it) finishes it.";
    case NotWritten::Unsaid:
        break;
    }
    return stays + ", and " + RomviseRunOf(slot) +
           " finishes it, FILE being the firmware file this display adapter is to hold.";
}

const char* UpdateWriteKindFinisher(UpdateWriteKind kind)
{
    switch (kind)
    {
    case UpdateWriteKind::Flash:
        return "the same update again (romuvise, or romvise with the same file)";
    case UpdateWriteKind::UEFI:
        return "romvise --updateuefi with the same file";
    case UpdateWriteKind::Field:
        return "the same romvise --straps, --guid, --guidsource or --tv command";
    case UpdateWriteKind::Delete:
        return "romvise --delete";
    case UpdateWriteKind::Varnex:
        return "the same romvise Varnex command";
    case UpdateWriteKind::Tuning:
        return "the same romvise --presregtune or --presdatatune command";
    case UpdateWriteKind::Erase:
        return "romvise --erasefull";
    case UpdateWriteKind::Test:
        return "any romvise command that writes the adapter (the firmware before is written back "
               "first)";
    }
    return "the same update";
}

std::string RefusedByTheProtection(const StepSlot& slot, bool recordStays)
{
    const std::string lift =
        ProtectionLiftOf(slot) + ", or a package with flag 0x40, lifts the protection";
    if (recordStays)
    {
        return "The last update of this display adapter did not finish, and this run did not "
               "write: its record stays. The EEPROM is write-protected: " +
               lift + " and then settles the record.";
    }
    return "The EEPROM is write-protected, and this run did not write: " + lift + ".";
}

std::string LiftsTheProtection(const StepSlot& slot)
{
    return ProtectionLiftOf(slot) + " lifts the protection.";
}

std::string SavesOfTheBoardsFirmware(const StepSlot& slot, const std::string& it)
{
    // romuvise takes no slot: its backup saves each adapter its package fits.
    return PackagedRunOf("-b", "") + " saves " + it + " (" + SaveRunOf(slot) +
           " saves it without the board's 0x85 block)";
}

std::string SaveTheWholePartStep(const StepSlot& slot)
{
    return "to save the whole EEPROM as it is, run " + SaveRunOf(slot, "FILE", true) + ".";
}

std::string IfStillErasedAfterAPowerCycle(const StepSlot& slot, bool firmwareAfter)
{
    const std::string still = kIfStillReadsSo;
    if (!firmwareAfter)
    {
        return still + "it is erased there: " + SaveTheWholePartStep(slot);
    }
    return still + "its head is erased (as an update stopped by a power loss leaves it): the "
                   "update of this display adapter alone (" + RomviseRunOf(slot) +
           ") writes over it once it has asked whether the machine was turned off since it first "
           "found it so; " + SaveTheWholePartStep(slot);
}

std::string UnreachedStep(const UnreachedAdapter& adapter, const ClosingStepOf& step,
                          const SlotMet& met)
{
    const bool backup = step.run == ClosingRun::Backup;
    if (const std::optional<std::string> none = NoStepWhileACardIsAway(met, adapter);
        none && !backup)
    {
        return *none;
    }
    if (step.recordsCardAt && !backup)
    {
        // That slot's record stands for the card the run ended at: a write
        // there would settle the record on the card in that slot.
        return RecordsCardAwayStep(adapter, *step.recordsCardAt);
    }
    switch (step.run)
    {
    case ClosingRun::Backup:
        return SaveRunOf(adapter.slot, step.rom);
    case ClosingRun::Restore:
        return "head -c -1024 " + step.backup + " > " + step.rom + " && " +
               RomviseRunOf(adapter.slot, step.rom);
    case ClosingRun::Update:
        break;
    }
    return RomviseRunOf(adapter.slot);
}

std::string ClosingWayOn(ClosingRun run, bool one, const std::string& endedAt,
                         const std::string& folder)
{
    const std::string them = one ? "it" : "them";
    const std::string stopper = "the display adapter at " + endedAt + " no longer ends its run";
    switch (run)
    {
    case ClosingRun::Backup:
        return PackagedRunOf("-b", folder) + " backs " + them + " up once " + stopper +
               "; to save " + (one ? "its" : "their") +
               " firmware now without it, run romvise (romvise writes such a file back; "
               "romuvise -r takes only its own backups):";
    case ClosingRun::Restore:
        return "Backups pair with adapters in their order on the bus, so " +
               PackagedRunOf("-r", folder) + " restores " + them + " only once " + stopper +
               "; to restore " + them + " now without it, write " +
               (one ? "its backup's" : "each backup's") +
               " firmware (the file less its last 1024 bytes) with romvise:";
    case ClosingRun::Update:
        break;
    }
    return "romuvise updates " + them + " once " + stopper + "; to update " + them +
           " now without it, run romvise, FILE being the firmware file romuvise's package was "
           "stamped from (romstamp's input):";
}
