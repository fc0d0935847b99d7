// The system control: the reboot command, error texts, and the private
// state folder.

#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/LinuxServices.h"
#include "testkit/ErrorOf.h"
#include "testkit/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

// Reboot must succeed when its command exits zero, and must throw one fixed text for three
// refusals: a nonzero exit, a program that does not exist, and an empty command.
TEST(LinuxSystemControl, RebootRunsTheCommandAndReportsRefusal)
{
    CRefPtr<ISystemControl> accepted(new CLinuxSystemControl({"/bin/true"}));
    EXPECT_NO_THROW(accepted->Reboot());
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"/bin/false"}, std::vector<std::string>{"/nonexistent/reboot"},
          std::vector<std::string>{}})
    {
        CRefPtr<ISystemControl> refused(new CLinuxSystemControl(command));
        try
        {
            refused->Reboot();
            // Reached only if Reboot returned normally; an exception of a type other than
            // std::runtime_error is not caught here and fails the test through gtest.
            ADD_FAILURE() << "no exception";
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_STREQ(error.what(), "Unable to reboot system.");
        }
    }
}

// The reboot runs its command by its absolute path: a program named like it
// in a folder of the caller's PATH never runs (under sudo it would run as
// root).
TEST(LinuxSystemControl, RebootRunsNothingFoundThroughPath)
{
    const testkit::CScratchDirectory scratch{"romvise-path"};
    const std::string witness = (scratch / "ran").string();
    // If the fake systemctl ever ran it would create the witness file, so the file's absence
    // afterwards shows that nothing was found through PATH.
    const std::string fake = scratch.WriteText("systemctl", "#!/bin/sh\ntouch " + witness + "\n");
    // Without the execute bits a PATH search would skip the script, and the test would pass for
    // the wrong reason.
    ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
    // Saved so PATH can be put back after the call; an unset PATH comes back as an empty one.
    const char* const before = std::getenv("PATH");
    const std::string saved = before ? before : "";
    ::setenv("PATH", (scratch.Path().string() + ":" + saved).c_str(), 1);
    // The command names systemctl without a slash, so only a PATH search could find it; the
    // refusal shows that no such search happens.
    CRefPtr<ISystemControl> byName(new CLinuxSystemControl({"systemctl", "reboot"}));
    const std::string error = testkit::ErrorOf([&] { byName->Reboot(); });
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(error, "Unable to reboot system.");
    EXPECT_FALSE(std::filesystem::exists(witness));
    // The default reboot command is absolute, so normal use avoids the lookup this test guards
    // against.
    EXPECT_TRUE(LinuxPlatformOptions{}.rebootCommand.front().starts_with('/'));
}

TEST(LinuxSystemControl, ErrorTextsWow64AndWorkingDirectory)
{
    // An empty command is enough, since none of these calls runs the reboot.
    CRefPtr<ISystemControl> system(new CLinuxSystemControl({}));
    EXPECT_EQ(system->GetSystemErrorText(ENOENT), "No such file or directory");
    // A zero code, an unknown number and the all-ones value all give an empty string rather than
    // some generic text.
    EXPECT_EQ(system->GetSystemErrorText(0), "");
    EXPECT_EQ(system->GetSystemErrorText(99999), "");
    EXPECT_EQ(system->GetSystemErrorText(0xFFFFFFFF), "");
    EXPECT_EQ(system->IsWow64(), false); // a 64-bit build
    // Compared with the process's current directory at the moment of the call.
    EXPECT_EQ(system->GetWorkingDirectory(), std::filesystem::current_path().string());
}

TEST(LinuxSystemControl, StateDirectoryIsMadePrivateWhenMissing)
{
    const testkit::CScratchDirectory scratch{"romvise-state"};
    const std::filesystem::path folder = scratch / "var" / "lib" / "romvise";
    // GetStateDirectory creates the missing folder, along with its missing var and lib parents, on
    // its first call.
    CRefPtr<ISystemControl> system(new CLinuxSystemControl({}, folder));
    EXPECT_EQ(system->GetStateDirectory(), folder.string());
    struct stat info{};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Only the owner's bits may be set, so no other user can add files to the folder or read what
    // it holds.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(system->GetStateDirectory(), folder.string()) << "an existing folder is fine";

    scratch.WriteText("file", "not a folder");
    // A regular file in the middle of the path makes creation fail; the message carries the full
    // path and the system's reason.
    CRefPtr<ISystemControl> blocked(new CLinuxSystemControl({}, scratch / "file" / "romvise"));
    EXPECT_EQ(testkit::ErrorOf([&] { blocked->GetStateDirectory(); }),
              "Cannot create the folder " + (scratch / "file" / "romvise").string() +
                  ": Not a directory");
}

// An existing state folder others could have put files into is refused by
// name.
TEST(LinuxSystemControl, StateDirectoryOthersCanReachIsRefused)
{
    struct Case
    {
        const char* reason;
        void (*make)(const std::filesystem::path& folder, const std::filesystem::path& elsewhere);
    };
    // The two write cases differ: 0770 lets the group write and 0703 lets everyone else write, and
    // either one alone is refused.
    const Case cases[] = {
        {"it is a link",
         [](const std::filesystem::path& folder, const std::filesystem::path& elsewhere)
         {
             std::filesystem::create_directory(elsewhere);
             // The link points at a real, ordinary folder, so it is refused for being a link and
             // not for what it leads to.
             std::filesystem::create_directory_symlink(elsewhere, folder);
         }},
        {"other users can write to it",
         [](const std::filesystem::path& folder, const std::filesystem::path&)
         {
             std::filesystem::create_directory(folder);
             ::chmod(folder.c_str(), 0770);
         }},
        {"other users can write to it",
         [](const std::filesystem::path& folder, const std::filesystem::path&)
         {
             std::filesystem::create_directory(folder);
             ::chmod(folder.c_str(), 0703);
         }},
        {"it is not a folder",
         [](const std::filesystem::path& folder, const std::filesystem::path&)
         { std::ofstream(folder) << "a file"; }},
    };
    for (const Case& c : cases)
    {
        // Two cases share one reason, so the trace labels which case failed.
        SCOPED_TRACE(c.reason);
        // Each case gets a fresh scratch folder, so what one case leaves behind cannot satisfy the
        // next.
        const testkit::CScratchDirectory scratch{"romvise-state"};
        const std::filesystem::path folder = scratch / "romvise";
        c.make(folder, scratch / "elsewhere");
        CRefPtr<ISystemControl> system(new CLinuxSystemControl({}, folder));
        // The folder others can write to is the one its owner mends in
        // place: the refusal says how.
        const std::string mend = std::string(c.reason) == "other users can write to it"
                                     ? "; chmod go-w " + folder.string() +
                                           " makes it its owner's alone"
                                     : "";
        EXPECT_EQ(testkit::ErrorOf([&] { system->GetStateDirectory(); }),
                  "The state folder " + folder.string() + " cannot hold update records: " +
                      c.reason + mend + ".");
    }
}
