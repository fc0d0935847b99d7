// The clock's zone settled at the start of a run: a zone file that exists but
// is not a regular file is set aside for UTC with a note; anything else is
// left to the C library as the user set it.

#include "core/TimeZone.h"
#include "testkit/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace
{
// Puts TZ and TZDIR back as they were when the test started.
class CZoneEnvironment
{
public:
    CZoneEnvironment() : m_tz(Get("TZ")), m_tzdir(Get("TZDIR")) {}
    ~CZoneEnvironment()
    {
        Set("TZ", m_tz);
        Set("TZDIR", m_tzdir);
        tzset();
    }

    static std::optional<std::string> Get(const char* name)
    {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    static void Set(const char* name, const std::optional<std::string>& value)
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

private:
    std::optional<std::string> m_tz;
    std::optional<std::string> m_tzdir;
};
} // namespace

TEST(TimeZone, AZoneFileThatIsNoRegularFileIsSetAsideForUtc)
{
    testkit::CScratchDirectory folder("romvise-zones");
    const std::string zones = folder.Path().string();
    ASSERT_EQ(mkfifo((folder.Path() / "fifo").c_str(), 0600), 0);
    folder.WriteText("Plain", "TZif");
    ASSERT_EQ(mkdir((folder.Path() / "Folder").c_str(), 0700), 0);

    struct Case
    {
        const char* name;
        std::optional<std::string> tz;
        std::optional<std::string> tzdir;
        // The zone file named in the note; none when TZ stays.
        std::optional<std::string> setAside;
    };
    const Case cases[] = {
        {"a FIFO by path", ":" + zones + "/fifo", std::nullopt, zones + "/fifo"},
        {"a FIFO by path without the colon", zones + "/fifo", std::nullopt, zones + "/fifo"},
        {"a FIFO under TZDIR", "fifo", zones, zones + "/fifo"},
        {"a folder", ":" + zones + "/Folder", std::nullopt, zones + "/Folder"},
        {"a device", ":/dev/zero", std::nullopt, "/dev/zero"},
        {"a regular file under TZDIR", "Plain", zones, std::nullopt},
        {"a missing file: the library reads TZ as a rule", "EST5EDT", zones, std::nullopt},
        {"UTC without a file", ":", zones, std::nullopt},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CZoneEnvironment restore;
        CZoneEnvironment::Set("TZ", c.tz);
        CZoneEnvironment::Set("TZDIR", c.tzdir);

        const std::optional<std::string> note = SettleTimeZone();

        if (c.setAside)
        {
            EXPECT_EQ(note, "NOTE: The time zone file " + *c.setAside +
                                " is not a regular file; times are taken as UTC.");
            EXPECT_EQ(CZoneEnvironment::Get("TZ"), "UTC0");
            EXPECT_EQ(CZoneEnvironment::Get("TZDIR"), std::nullopt);
        }
        else
        {
            EXPECT_EQ(note, std::nullopt);
            EXPECT_EQ(CZoneEnvironment::Get("TZ"), c.tz);
            EXPECT_EQ(CZoneEnvironment::Get("TZDIR"), c.tzdir);
        }
    }
}
