// Every step a run prints for the user to follow by hand (PrintedSteps.h).

#include "flasher/PrintedSteps.h"

#include "flasher/RecordMeeting.h"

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
std::optional<std::string> NoStepWhileACardIsAway(const CRecordMeeting* meeting,
                                                  const UnreachedAdapter& adapter)
{
    if (!meeting)
    {
        return std::nullopt;
    }
    const std::string& address = adapter.slot.address;
    if (const std::optional<PlacedRecord> placed = meeting->RecordOnCard(address);
        placed && placed->keptFile.empty() && placed->address != address)
    {
        return NoneNow(adapter, "it holds the card of the update record " + placed->name +
                                    " of the slot at " + placed->address +
                                    ", which goes back to that slot first");
    }
    if (const std::optional<std::string> card = meeting->CardOfRecord(address);
        card && *card != address)
    {
        return RecordsCardAwayStep(adapter, *card);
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

std::string RomviseRunOf(const StepSlot& slot, const std::string& file)
{
    return "romvise --pcisegbus=" + slot.address + slot.options + " " + file;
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

std::string UnreachedStep(const UnreachedAdapter& adapter, const ClosingStepOf& step,
                          const CRecordMeeting* meeting)
{
    const bool backup = step.run == ClosingRun::Backup;
    if (const std::optional<std::string> none = NoStepWhileACardIsAway(meeting, adapter);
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
        return RomviseRunOf({adapter.slot.address, " --save"}, step.rom);
    case ClosingRun::Restore:
        return "head -c -1024 " + step.backup + " > " + step.rom + " && " +
               RomviseRunOf(adapter.slot, step.rom);
    case ClosingRun::Update:
        break;
    }
    return RomviseRunOf(adapter.slot);
}
