#pragma once
// The clock's zone, settled once at the start of a run. The C library reads
// the zone file TZ names (":/path", or a name under TZDIR or the system's
// zone folder; /etc/localtime when TZ is unset) at its first conversion to
// local time, with a blocking open: a FIFO or a device there would hang the
// run wherever that first conversion happens to be, for instance between the
// display driver's unbind and the update record. So the zone is settled
// before any adapter is touched: a zone file that exists but is not a
// regular file is set aside for UTC, and the zone is loaded at once, after
// which no conversion opens a file again.

#include <optional>
#include <string>

// The file the C library reads when TZ is unset.
inline constexpr const char* kSystemZoneFile = "/etc/localtime";

// The zone file the C library would read for these TZ and TZDIR values
// (either may be null, as when unset; `systemZoneFile` when TZ is); none
// when it reads no file (TZ=":").
std::optional<std::string> ZoneFileOf(const char* tz, const char* tzdir,
                                      const char* systemZoneFile = kSystemZoneFile);

// Settles the process's zone as above. When TZ was set aside it returns the
// note that says so, for the run to show and log. Tests name a system zone
// file of their own; the library itself always reads kSystemZoneFile.
std::optional<std::string> SettleTimeZone(const char* systemZoneFile = kSystemZoneFile);

// Writes the note the last SettleTimeZone returned, once, as a console line
// of the log (standard error and the log file): each run calls it as soon as
// both are set up.
void LogTimeZoneNote();
