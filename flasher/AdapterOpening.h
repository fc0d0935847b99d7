#pragma once
// What a run brings to an adapter it opens: what it opens the adapter for
// and the ways of the program that opens it. The session and the run's
// ledger of update records both read it; neither header needs the other's.

#include "core/RefCount.h"
#include "eeprom/IEEPROMDatabase.h"
#include "flasher/PrintedSteps.h"
#include "hw/adapter/IPCIBus.h"
#include "hw/catalogue/BoardCatalogue.h"

#include <cstdint>
#include <stdexcept>
#include <string>

// What a session is opened for. The uses that only read (Reads, Shows, Saves)
// note a record that cannot be used ("NOTE: The update record NAME cannot be
// used (REASON); the chip may be half-written.") and go on, but for a save.
enum class AdapterUse
{
    // Shows what the chip holds; a pending record is only reported.
    Reads,
    // Shows the adapter's firmware as a save reads it: a pending record is
    // reported and its content before stands in for a half-written chip;
    // nothing is claimed.
    Shows,
    // Saves the adapter's firmware to a file, read as Shows reads it; a
    // record that cannot be used refuses the save, since the chip may be
    // half-written.
    Saves,
    // Changes the chip through recorded writes.
    Writes,
    // Destroys the content by design (the EEPROM tests): claimed as for
    // Writes, the pending record met first, each write recorded all the same.
    Destroys,
};

// What differs between the programs and operations opening an adapter.
struct AdapterOpening
{
    AdapterUse use = AdapterUse::Reads;
    // The adapter's ROM and microcontroller clocks are raised first, so that
    // a blank part programs at speed (the engineering flash asks for it).
    bool raiseClocks = false;
    // The display driver is handed over (the operations that change one
    // field in place, or test a range, keep it).
    bool handOverDisplay = true;
    // The display driver stays disabled for the next adapter.
    bool rememberDisabled = false;
    // A pending record is announced on the console (a quiet run, or one that
    // says it its own way, does not).
    bool announcePending = true;
    // The adapter is announced ("Adapter: ...") and mapped; otherwise only
    // mapped.
    bool select = true;
    // The adapter's line in detail.
    bool verbose = false;
    // The microcode loader's own lines.
    bool loaderVerbose = false;
    // The Kestrix engine the microcode loader starts (0: the PMU).
    uint32_t kestrixEngineType = 0;
    CRefPtr<IPCIBus> bus;
    CRefPtr<IEEPROMDatabase> eeproms;
    CRefPtr<IBoardDatabase> boards;
    // How romvise's write of this adapter alone does what this run's write
    // does: the ways on the session names carry it.
    WriteOptions romviseOptions;
    // The run asks the user nothing before it writes (a package that counts
    // down): it never sets a record aside, and refuses where one would be.
    bool asksNothing = false;
    // The run writes a part it finds erased: not the packaged updater of one
    // firmware, which cannot tell whether an erased part's board fits it. A
    // run that does not is not asked whether the machine was turned off
    // since a part's head was found hidden, and names the run that asks.
    bool writesErasedPart = true;
    // The program's own words for an abort at a question the session asks.
    std::string abortText = "Update aborted";
};

// A save or a show refused because a record stands for what the adapter's
// chip holds and cannot serve it (this slot's record that cannot be used,
// another slot's over a card moved here): it ends the command, whatever step
// of it read the adapter.
class unusable_record_save_error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
