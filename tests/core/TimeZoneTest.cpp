// The clock's zone settled at the start of a run: a zone file that exists but
// is not a regular file is set aside for UTC with a note; anything else is
// left to the C library as the user set it.

#include "core/TimeZone.h"
#include "testkit/Deadline.h"
#include "testkit/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace
{
std::optional<std::string> Get(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void Set(const char* name, const std::optional<std::string>& value)
{
    if (value)
    {
        setenv(name, value->c_str(), 1);
    }
    else
    {
        unsetenv(name);
    }
}
} // namespace

// Each row runs in a child process with a deadline: the environment it sets
// goes with the child, and a check that lets the library open a FIFO fails
// the row instead of hanging the test.
TEST(TimeZone, AZoneFileThatIsNoRegularFileIsSetAsideForUtc)
{
    testkit::CScratchDirectory folder("romvise-zones");
    const std::string zones = folder.Path().string();
    ASSERT_EQ(mkfifo((folder.Path() / "fifo").c_str(), 0600), 0);
    const std::string plain = folder.WriteText("Plain", "TZif");
    ASSERT_EQ(mkdir((folder.Path() / "Folder").c_str(), 0700), 0);

    struct Case
    {
        const char* name;
        std::optional<std::string> tz;
        std::optional<std::string> tzdir;
        // The file the library reads when TZ is unset.
        std::string systemZone;
        // The zone file ZoneFileOf names; none when the library reads none.
        std::optional<std::string> zoneFile;
        // Whether that file is set aside in a note.
        bool setAside;
    };
    const Case cases[] = {
        {"a FIFO by path", ":" + zones + "/fifo", std::nullopt, plain, zones + "/fifo", true},
        {"a FIFO by path without the colon", zones + "/fifo", std::nullopt, plain, zones + "/fifo",
         true},
        {"a FIFO under TZDIR", "fifo", zones, plain, zones + "/fifo", true},
        {"a folder", ":" + zones + "/Folder", std::nullopt, plain, zones + "/Folder", true},
        {"a device", ":/dev/zero", std::nullopt, plain, "/dev/zero", true},
        {"TZ unset: the system zone file, a FIFO", std::nullopt, zones, zones + "/fifo",
         zones + "/fifo", true},
        {"TZ unset: the system zone file, a regular file", std::nullopt, zones, plain, plain,
         false},
        {"a regular file under TZDIR", "Plain", zones, zones + "/fifo", plain, false},
        {"a missing file: the library reads TZ as a rule", "EST5EDT", zones, zones + "/fifo",
         zones + "/EST5EDT", false},
        {"UTC without a file", ":", zones, zones + "/fifo", std::nullopt, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        testkit::ExpectEndsInTime(
            std::string("Settling the zone for ") + c.name,
            [&]
            {
                Set("TZ", c.tz);
                Set("TZDIR", c.tzdir);
                EXPECT_EQ(ZoneFileOf(std::getenv("TZ"), std::getenv("TZDIR"), c.systemZone.c_str()),
                          c.zoneFile);

                const std::optional<std::string> note = SettleTimeZone(c.systemZone.c_str());

                if (c.setAside)
                {
                    EXPECT_EQ(note, "NOTE: The time zone file " + *c.zoneFile +
                                        " is not a regular file; times are taken as UTC.");
                    EXPECT_EQ(Get("TZ"), "UTC0");
                    EXPECT_EQ(Get("TZDIR"), std::nullopt);
                }
                else
                {
                    EXPECT_EQ(note, std::nullopt);
                    EXPECT_EQ(Get("TZ"), c.tz);
                    EXPECT_EQ(Get("TZDIR"), c.tzdir);
                }
            });
    }
    EXPECT_EQ(ZoneFileOf(nullptr, nullptr), "/etc/localtime") << "the C library's own";
}
