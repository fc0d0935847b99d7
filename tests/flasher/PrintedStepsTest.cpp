// The steps runs print for the user to follow by hand: each run of romvise
// carries the options of the run's write, a note over a firmware the board
// refused names no run of it, and a closing note names no write of a slot
// whose card, or whose record's card, the meeting placed in another slot.

#include "flasher/PrintedSteps.h"
#include "flasher/RecordLedger.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace
{
const WriteOptions kOptions{.overrideSubsystem = true, .replaceBoardSettings = true};
const StepSlot kSlot{"0:1:0.0", kOptions};
const std::string kRun = "romvise --pcisegbus=0:1:0.0 --overridesub --nopreserve FILE";
} // namespace

// romvise's options for each way a run writes, in the usage screen's order.
TEST(PrintedSteps, OptionsSayHowTheRunWrites)
{
    struct Case
    {
        WriteOptions options;
        const char* text;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{.overrideSubsystem = true}, " --overridesub"},
        {{.replaceBoardSettings = true}, " --nopreserve"},
        {{.keepStraps = true}, " --keepstraps"},
        {{.overrideSubsystem = true, .replaceBoardSettings = true, .keepStraps = true},
         " --overridesub --keepstraps --nopreserve"},
        // The lift is a run of its own ahead of the write.
        {{.replaceBoardSettings = true, .liftProtection = true}, " --nopreserve"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(RomviseOptionsOf(c.options), c.text);
    }
}

// Every step that names a run of romvise names it with the run's options,
// in the words the refusals and notes print.
TEST(PrintedSteps, EveryRunCarriesTheOptionsOfTheWrite)
{
    struct Case
    {
        const char* name;
        std::string step;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"the run alone", RunOfThisAdapterAlone(kSlot),
         "run the update of this display adapter alone (" + kRun + ")"},
        {"another board's card", PutTheBoardBackStep(kSlot),
         "Put that board's card back in this slot and run the update to finish its update; to "
         "update the card in this slot meanwhile, run the update of this display adapter alone (" +
             kRun + "), which asks first and keeps the record for that board"},
        {"another kind's card", PutTheBoardBackStep(kSlot, "the card of that adapter"),
         "Put the card of that adapter back in this slot and run the update to finish its update; "
         "to update the card in this slot meanwhile, run the update of this display adapter alone "
         "(" +
             kRun + "), which asks first and keeps the record for that board"},
        {"only the user tells", AskedByARunOfThisAdapterAlone(kSlot),
         "The update of this display adapter alone (" + kRun +
             ") asks whether this card is that record's board"},
        {"this board's data over bits no stop leaves", SaveOrSetAsideStep(kSlot),
         "If this card was moved here from another slot, put each card back in the slot of its "
         "own record and run the update there; if not, the update of this display adapter alone "
         "(" +
             kRun + ") asks whether this card is that record's board"},
        {"moved, or not", MovedOrNotStep("If moved, put it back", kSlot),
         "If moved, put it back; if not, the update of this display adapter alone (" + kRun +
             ") asks whether this card is that record's board"},
        {"another slot's record held whole",
         MovedOrNotStepForRecordSlot(kSlot, StepSlot{"0:2:0.0", kOptions}),
         "If it was moved, put the card back in that slot, where the update of that display "
         "adapter alone (romvise --pcisegbus=0:2:0.0 --overridesub --nopreserve FILE) asks "
         "whether it is that record's board; if not, the update of this display adapter alone (" +
             kRun + ") asks whether this card is that record's board"},
        {"another board's record in a run that asks nothing",
         KeptOnlyByARunThatAsks("the board of serial number SERIALAA", kSlot),
         "it stands for the board of serial number SERIALAA, and a run that asks nothing does "
         "not set it aside. The update of this display adapter alone (" +
             kRun + ") asks first, and keeps the record for that board"},
        {"another board's record whose card the meeting found in another slot",
         KeptOnlyByARunThatAsks("the board of serial number SERIALAA", kSlot,
                                StepSlot{"0:2:0.0", {.replaceBoardSettings = true}}),
         "it stands for the board of serial number SERIALAA, and a run that asks nothing does "
         "not set it aside. The update of this display adapter alone (" +
             kRun +
             ") asks first, and keeps the record for that board; the update of the display "
             "adapter in the slot at 0:2:0.0 alone (romvise --pcisegbus=0:2:0.0 --nopreserve FILE) "
             "then finishes it on that board's card"},
        {"undecided in a run that asks nothing",
         UndecidedInARunThatAsksNothing("the board of serial number SERIALAA", "0:1:0.0", kSlot),
         "nothing on this display adapter tells whether it is the board of serial number "
         "SERIALAA, whose update did not finish in slot 0:1:0.0, and a run that asks nothing "
         "does not decide it. The update of this display adapter alone (" +
             kRun + ") asks first"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.step, c.text) << c.name;
    }
}

// A run that did not write over a standing record names the run that
// finishes it, with the options, unless the board refused the firmware: the
// same file is refused again, so the note names what changes that instead.
TEST(PrintedSteps, ANoteNamesAFinishingRunOnlyWhereItCanWrite)
{
    EXPECT_EQ(NotFinishedByThisRun(kSlot, NotWritten::Unsaid),
              "The last update of this display adapter did not finish, and this run did not "
              "write: its record stays, and " +
                  kRun + " finishes it, FILE being the firmware file this display adapter is to "
                         "hold.");
    const std::string refused = NotFinishedByThisRun(kSlot, NotWritten::PackageRefused);
    EXPECT_EQ(refused.find("romvise"), std::string::npos) << refused;
    EXPECT_EQ(refused, "The last update of this display adapter did not finish, and this run did "
                       "not write: its record stays, and the update of a firmware this board "
                       "takes (one whose certificate check passes on it) finishes it.");
}

// Where the run lifts the protection before it writes (a package with flag
// 0x40), every write a step names runs romvise --protectoff of the slot
// first, with the run's options: followed as printed, the write is not
// refused by the protection. A save and a lift of their own are named once.
TEST(PrintedSteps, AStepOfARunThatLiftsTheProtectionLiftsItBeforeTheWrite)
{
    const StepSlot lifting{"0:1:0.0", {.replaceBoardSettings = true, .liftProtection = true}};
    const std::string lift = "romvise --pcisegbus=0:1:0.0 --nopreserve --protectoff";
    const std::string write = lift + " && romvise --pcisegbus=0:1:0.0 --nopreserve FILE";
    struct Case
    {
        const char* name;
        std::string step;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"the write", RomviseRunOf(lifting), write},
        {"the run alone", RunOfThisAdapterAlone(lifting),
         "run the update of this display adapter alone (" + write + ")"},
        {"the note of a run that did not write", NotFinishedByThisRun(lifting, NotWritten::Unsaid),
         "The last update of this display adapter did not finish, and this run did not write: "
         "its record stays, and " +
             write + " finishes it, FILE being the firmware file this display adapter is to hold."},
        {"a closing note's update", UnreachedStep({lifting, "S:00,B:01,D:00,F:00"}, {}, {}),
         write},
        {"a closing note's restore",
         UnreachedStep({lifting, "S:00,B:01,D:00,F:00"},
                       {ClosingRun::Restore, "saved/image000.bkr", "image000.rom"}, {}),
         "head -c -1024 saved/image000.bkr > image000.rom && " + lift +
             " && romvise --pcisegbus=0:1:0.0 --nopreserve image000.rom"},
        {"the lift itself", ProtectionLiftOf(lifting), lift},
        {"a save", SaveRunOf(lifting, "saved.rom"),
         "romvise --pcisegbus=0:1:0.0 --nopreserve --save saved.rom"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.step, c.text) << c.name;
    }
}

// The lift of the protection, the save of the firmware and romuvise's
// backup, wherever a refusal or a note names them: each run of romvise names
// the slot and carries the run's options, so that what it prints in turn
// carries them on.
TEST(PrintedSteps, LiftsAndSavesNameTheSlotWithTheRunsOptions)
{
    const std::string slot = "romvise --pcisegbus=0:1:0.0 --overridesub --nopreserve";
    struct Case
    {
        const char* name;
        std::string step;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"a protected part, no record", RefusedByTheProtection(kSlot, false),
         "The EEPROM is write-protected, and this run did not write: " + slot +
             " --protectoff, or a package with flag 0x40, lifts the protection."},
        {"a protected part, a record stays", RefusedByTheProtection(kSlot, true),
         "The last update of this display adapter did not finish, and this run did not write: "
         "its record stays. The EEPROM is write-protected: " +
             slot +
             " --protectoff, or a package with flag 0x40, lifts the protection and then settles "
             "the record."},
        {"blocks locked against reads", LiftsTheProtection(kSlot),
         slot + " --protectoff lifts the protection."},
        {"a record that keeps the board's firmware",
         SavesOfTheBoardsFirmware(kSlot, "the board's firmware from it"),
         "romuvise -b saves the board's firmware from it (" + slot +
             " --save FILE saves it without the board's 0x85 block)"},
        {"a part with no firmware at its start", SaveTheWholePartStep(kSlot),
         "to save the whole EEPROM as it is, run " + slot + " --save --entire FILE."},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.step, c.text) << c.name;
    }
}

// The sentence before a closing note's steps names romuvise's own run again
// with the folder it was given, quoted for the shell, or with none.
TEST(PrintedSteps, AClosingNoteNamesThePackagedRunWithItsFolder)
{
    EXPECT_EQ(ClosingWayOn(ClosingRun::Backup, true, "S:00,B:01,D:00,F:00", "my backups"),
              "romuvise -b 'my backups' backs it up once the display adapter at "
              "S:00,B:01,D:00,F:00 no longer ends its run; to save its firmware now without it, "
              "run romvise (romvise writes such a file back; romuvise -r takes only its own "
              "backups):");
    EXPECT_EQ(ClosingWayOn(ClosingRun::Restore, false, "S:00,B:01,D:00,F:00", ""),
              "Backups pair with adapters in their order on the bus, so romuvise -r restores "
              "them only once the display adapter at S:00,B:01,D:00,F:00 no longer ends its run; "
              "to restore them now without it, write each backup's firmware (the file less its "
              "last 1024 bytes) with romvise:");
}

namespace
{
// A secure part: its GPU's ECID places records on cards.
CEEPROMType SecurePart()
{
    CEEPROMType part;
    part.ManufacturerID = 0xEF;
    part.KbytesPerBlock = 4;
    part.BytesPerPage = 256;
    part.SizeDepthInKbit = 32;
    part.SizeWidthBits = 1;
    return part;
}

// The record written on the GPU that is now in 0:1:0.0: by default the
// record of 0:2:0.0; a record kept for its board names its file.
struct MovedGpusRecord
{
    std::string name = "update-0000-02-00.0.rec";
    std::string address = "0:2:0.0";
    std::string keptFile = "";
};

// The card in 0:1:0.0 is the GPU the record `met` was written on; the card
// in 0:2:0.0 is another GPU, and 0:3:0.0 was not met.
CRecordLedger SwappedMeeting(const MovedGpusRecord& met = {})
{
    const GpuEcidHash moved = {0xA1};
    const GpuEcidHash other = {0xB2};
    const std::vector<uint8_t> chip(0x1000, 0x00);
    const std::vector<CardSighting> cards = {{"0:1:0.0", chip, SecurePart(), true, moved},
                                             {"0:2:0.0", chip, SecurePart(), true, other}};
    UpdateRecord record;
    record.before = chip;
    record.target = chip;
    record.ecid = moved;
    CRecordLedger ledger;
    ledger.Meet(cards, [&](const std::function<bool(const SlotRecord&)>& each)
                { each({met.name, record, met.address, met.keptFile}); });
    return ledger;
}
} // namespace

// A closing note's step for each adapter the run did not reach: the write
// the run would have made (an update, a restore of the backup, a backup's
// save), except where the meeting placed the slot's card, or its record's
// card, in another slot, or where the refusal the run ended at named the
// slot's record as the card's there: then the sentence that says where the
// card is, and no write. A backup writes nothing, so it is always named. A
// record kept for its board is finished in whatever slot its card is, and a
// slot's record on its own card is finished there: both get the write.
TEST(PrintedSteps, AClosingNoteNamesNoWriteOfASlotWhoseCardIsElsewhere)
{
    const CRecordLedger meeting = SwappedMeeting();
    // The same card, its record kept for its board since its write stopped
    // in 0:2:0.0; and a slot's record whose card is in its own slot.
    const CRecordLedger keptMeeting =
        SwappedMeeting({"/state/kept-a1.rec", "0:2:0.0", "kept-a1.rec"});
    const CRecordLedger homeMeeting = SwappedMeeting({"update-0000-01-00.0.rec", "0:1:0.0"});
    // A backup's run writes nothing: its steps carry no write's options.
    const auto adapterAt = [](const std::string& address, const std::string& bus,
                              const WriteOptions& options = {.replaceBoardSettings = true}) {
        return UnreachedAdapter{{address, options}, "S:00,B:" + bus + ",D:00,F:00"};
    };
    const ClosingStepOf update{};
    const ClosingStepOf restore{ClosingRun::Restore, "saved/image001.bkr", "image001.rom"};
    const ClosingStepOf backup{ClosingRun::Backup, "", "image001.rom"};
    ClosingStepOf refusedThere{};
    refusedThere.recordsCardAt = "0:1:0.0";
    ClosingStepOf backupEndedThere = backup;
    backupEndedThere.recordsCardAt = "0:1:0.0";
    struct Case
    {
        const char* name;
        UnreachedAdapter adapter;
        ClosingStepOf step;
        const CRecordLedger* meeting;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"an update", adapterAt("0:3:0.0", "03"), update, &meeting,
         "romvise --pcisegbus=0:3:0.0 --nopreserve FILE"},
        {"a restore", adapterAt("0:3:0.0", "03"), restore, &meeting,
         "head -c -1024 saved/image001.bkr > image001.rom && romvise --pcisegbus=0:3:0.0 "
         "--nopreserve image001.rom"},
        {"a backup", adapterAt("0:1:0.0", "01", {}), backup, &meeting,
         "romvise --pcisegbus=0:1:0.0 --save image001.rom"},
        {"the card of another slot's record", adapterAt("0:1:0.0", "01"), update, &meeting,
         "(none for the display adapter at S:00,B:01,D:00,F:00 now: it holds the card of the "
         "update record update-0000-02-00.0.rec of the slot at 0:2:0.0, which goes back to that "
         "slot first)"},
        {"its record's card elsewhere", adapterAt("0:2:0.0", "02"), restore, &meeting,
         "(none for the display adapter at S:00,B:02,D:00,F:00 now: its update record stands for "
         "the card in the slot at 0:1:0.0, which goes back to this slot first)"},
        {"its record's card where the run ended", adapterAt("0:3:0.0", "03"), refusedThere, nullptr,
         "(none for the display adapter at S:00,B:03,D:00,F:00 now: its update record stands for "
         "the card in the slot at 0:1:0.0, which goes back to this slot first)"},
        {"a backup ended at the card of its record", adapterAt("0:3:0.0", "03", {}),
         backupEndedThere, nullptr, "romvise --pcisegbus=0:3:0.0 --save image001.rom"},
        {"the card of a record kept for its board", adapterAt("0:1:0.0", "01"), update,
         &keptMeeting, "romvise --pcisegbus=0:1:0.0 --nopreserve FILE"},
        {"the card of its own record, at home", adapterAt("0:1:0.0", "01"), update, &homeMeeting,
         "romvise --pcisegbus=0:1:0.0 --nopreserve FILE"},
    };
    for (const Case& c : cases)
    {
        const SlotMet met = c.meeting ? c.meeting->MetAt(c.adapter.slot.address) : SlotMet{};
        EXPECT_EQ(UnreachedStep(c.adapter, c.step, met), c.text) << c.name;
    }
}
