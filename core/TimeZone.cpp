#include "core/TimeZone.h"

#include "core/Log.h"
#include "core/TextHelpers.h"

#include <cstdlib>
#include <ctime>
#include <string_view>

#include <sys/stat.h>

namespace
{
// Where the C library looks for a zone named without a path.
constexpr const char* kSystemZoneFolder = "/usr/share/zoneinfo";

std::optional<std::string>& PendingNote()
{
    static std::optional<std::string> note;
    return note;
}

bool IsPresentButNotRegular(const std::string& path)
{
    // stat follows links, as the library's open does: a zone is often a
    // link into the zone folder. A missing file is no danger: the library's
    // open fails at once and it reads TZ as a rule or takes UTC.
    struct stat status
    {
    };
    return stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
}
} // namespace

std::optional<std::string> ZoneFileOf(const char* tz, const char* tzdir, const char* systemZoneFile)
{
    if (tz == nullptr)
    {
        return std::string(systemZoneFile);
    }
    std::string_view name = tz;
    if (name.empty())
    {
        // The library's spelling of UTC, looked up as a zone file.
        name = "Universal";
    }
    if (name.front() == ':')
    {
        name.remove_prefix(1);
    }
    if (name.empty())
    {
        return std::nullopt;
    }
    if (name.front() == '/')
    {
        return std::string(name);
    }
    const std::string folder = tzdir != nullptr && *tzdir != '\0' ? tzdir : kSystemZoneFolder;
    return folder + "/" + std::string(name);
}

std::optional<std::string> SettleTimeZone(const char* systemZoneFile)
{
    PendingNote().reset();
    const std::optional<std::string> file =
        ZoneFileOf(std::getenv("TZ"), std::getenv("TZDIR"), systemZoneFile);
    if (file && IsPresentButNotRegular(*file))
    {
        // "UTC0" is a rule the library parses once it finds no zone file of
        // that name in the system's folder, which TZDIR no longer moves.
        setenv("TZ", "UTC0", 1);
        unsetenv("TZDIR");
        PendingNote() = "NOTE: The time zone file " + ShownName(*file) +
                        " is not a regular file; times are taken as UTC.";
    }
    // The zone is read now, before any adapter: later conversions to local
    // time (localtime_r, gmtime_r) use what this loaded and open nothing.
    tzset();
    return PendingNote();
}

void LogTimeZoneNote()
{
    if (PendingNote())
    {
        const std::string note = std::move(*PendingNote());
        PendingNote().reset();
        // The console level: the program's console sink shows it on standard
        // error and its log file keeps it.
        std::ostringstream message;
        message << note;
        LogMessage(message, LogTier::Console, true);
    }
}
