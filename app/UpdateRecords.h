#pragma once
// The update records both runs keep around a flash: installed on the engine
// for the run, and the head or the whole of an adapter's firmware taken from
// the content a record saved when the adapter's last update did not finish.

#include "core/Console.h"
#include "core/RefCount.h"
#include "flasher/IFlasher.h"
#include "flasher/IUpdateRecords.h"
#include "image/IROMImage.h"

#include <cstdint>
#include <vector>

// Installs the run's update records on the engine and takes them off again
// on every way out of the run.
class CUpdateRecordsInstall
{
public:
    CUpdateRecordsInstall(IFlasher* flasher, CRefPtr<IUpdateRecords> records);
    ~CUpdateRecordsInstall();
    CUpdateRecordsInstall(const CUpdateRecordsInstall&) = delete;
    CUpdateRecordsInstall& operator=(const CUpdateRecordsInstall&) = delete;

private:
    IFlasher* m_flasher;
};

// The first thing both runs do in the state folder: bind again the display
// drivers that runs which ended before binding them left unbound (from their
// notes, ICrossPlatform::GiveBackEndedRunsDisplayDrivers), with a note for
// each (a warning for one that cannot be bound), also in the log.
void GiveBackEndedRunsDisplay(CConsole& console, CLog* log);

// The last thing both runs do, on every way they end: the display state the
// run changed given back, then, when the run gave back at its start, again
// what runs that ended since left (ICrossPlatform::EndRunDisplay), with the
// same notes and warnings as at the start. Never throws.
void EndRunDisplay(CConsole& console, CLog* log) noexcept;

// Calls EndRunDisplay when it goes: held for the whole of a run, so that
// whatever leaves the run, the display comes back before the run reports
// how it ended.
class CRunDisplayEnd
{
public:
    CRunDisplayEnd(CConsole& console, CLog* log) : m_console(console), m_log(log) {}
    ~CRunDisplayEnd() { EndRunDisplay(m_console, m_log); }
    CRunDisplayEnd(const CRunDisplayEnd&) = delete;
    CRunDisplayEnd& operator=(const CRunDisplayEnd&) = delete;

private:
    CConsole& m_console;
    CLog* m_log;
};

// The update records in the platform's state folder; none where the platform
// keeps no state.
CRefPtr<IUpdateRecords> OpenUpdateRecords();

// The run's update records: those of the state folder, or, when the folder
// cannot be used, records that refuse every write with the folder's failure
// while commands that only read go on (a save refuses an adapter a file in
// the folder has the record name of: its chip may be half-written).
CRefPtr<IUpdateRecords> OpenUpdateRecordsOrUnusable();

// The first `most` bytes of the content an unfinished update saved, as an
// image parsed as the EEPROM's read would give it.
CRefPtr<IROMImage> ImageOfSavedContent(const std::vector<uint8_t>& saved, uint32_t most);
