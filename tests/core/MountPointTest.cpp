// Where find -xdev must start to see every name of a state entry's file: the
// mount point of the entry's own file system, found by walking up its folders
// while their device is the entry's.

#include "core/StateFolder.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

TEST(MountPoint, IsTheLastFolderAboveTheEntryOnItsDevice)
{
    struct Case
    {
        const char* name;
        // The device of each path the walk may ask; a path not listed
        // cannot be asked.
        std::map<std::string, uint64_t> devices;
        const char* mountPoint;
    };
    const std::string entry = "/var/lib/romvise/update-0000-01-00.0.rec";
    const Case cases[] = {
        {"a state folder on the root's file system",
         {{"/", 1}, {"/var", 1}, {"/var/lib", 1}, {"/var/lib/romvise", 1}, {entry, 1}},
         "/"},
        {"a separate /var",
         {{"/", 1}, {"/var", 2}, {"/var/lib", 2}, {"/var/lib/romvise", 2}, {entry, 2}},
         "/var"},
        {"a tmpfs mounted on the state folder",
         {{"/", 1}, {"/var", 2}, {"/var/lib", 2}, {"/var/lib/romvise", 3}, {entry, 3}},
         "/var/lib/romvise"},
        {"a parent that cannot be asked",
         {{"/", 1}, {"/var/lib", 2}, {"/var/lib/romvise", 2}, {entry, 2}},
         "/var/lib"},
        {"an entry whose device cannot be asked", {{"/", 1}, {"/var", 2}}, "/"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto deviceOf = [&](const std::filesystem::path& path) -> std::optional<uint64_t>
        {
            const auto found = c.devices.find(path.string());
            return found == c.devices.end() ? std::nullopt : std::optional<uint64_t>(found->second);
        };
        EXPECT_EQ(MountPointOf(entry, deviceOf), std::filesystem::path(c.mountPoint));
    }
}
