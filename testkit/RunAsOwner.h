#pragma once
// Tests of folders their owner cannot write run their body as that owner,
// a user other than root: root writes to any folder whatever its mode.

#include "testkit/Deadline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

namespace testkit
{

inline constexpr uid_t kOtherUser = 65534;

// Runs `body` (checks included) in a child process as the owner of the
// trees: as run by root, the trees are given to another user first, and the
// child takes that user's identity; otherwise the child runs as the user
// who owns them already.
inline void RunAsOwnerOf(const std::vector<std::filesystem::path>& trees,
                         const std::function<void()>& body)
{
    const bool root = ::geteuid() == 0;
    for (const std::filesystem::path& tree : trees)
    {
        if (!root)
        {
            break;
        }
        ASSERT_EQ(::lchown(tree.c_str(), kOtherUser, kOtherUser), 0);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(tree))
        {
            ASSERT_EQ(::lchown(entry.path().c_str(), kOtherUser, kOtherUser), 0);
        }
    }
    ExpectEndsInTime("the run as the folder's owner",
                     [&]
                     {
                         if (root)
                         {
                             ASSERT_EQ(::setgroups(0, nullptr), 0);
                             ASSERT_EQ(::setgid(kOtherUser), 0);
                             ASSERT_EQ(::setuid(kOtherUser), 0);
                         }
                         body();
                     });
}

} // namespace testkit
