// A run killed on the spot (SIGKILL, a CPU-time or a stack limit) while the
// display driver is unbound: the next run of either program binds it again
// from the note the killed run wrote before the unbind, with or without an
// update record. The simulated machine forgets the driver's name as Linux
// does, so without the note the driver stays unbound.

#include "ProgramRun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace
{
const FirmwareSpec kSmallOld{.length = 0x1000};
const FirmwareSpec kSmallNewer{.version = 0x86041C00, .length = 0x1000};
constexpr const char* kNote = "display-0000-01-00.0.note";
const std::string kGivenBack = "NOTE: An earlier run ended with the display driver of "
                               "0000:01:00.0 unbound; it is bound to korvan again.\n";

std::string TextOf(const std::vector<uint8_t>& bytes)
{
    return {bytes.begin(), bytes.end()};
}

// The display record's last line.
std::string LastDisplayRecordLine(const CProgramFolder& folder)
{
    const std::string text = TextOf(folder.ReadFile("display.txt"));
    const size_t end = text.find_last_not_of('\n');
    const size_t start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - start);
}

// The display record's last line that starts with the text.
std::string LastLineAbout(const CProgramFolder& folder, const std::string& start)
{
    const std::string text = TextOf(folder.ReadFile("display.txt"));
    const size_t at = text.rfind("\n" + start);
    const size_t from = at == std::string::npos ? (text.starts_with(start) ? 0 : text.size()) : at + 1;
    return text.substr(from, text.find('\n', from) - from);
}

void RunOn(CProgramFolder& folder)
{
    const ProgramResult ran = folder.Run(std::string(MAKEMACHINE_PATH) + " --run-on .");
    ASSERT_EQ(ran.exitCode, 0) << ran.err;
}

// Puts makemachine's --kill-at into the folder's machine, which keeps its
// chip and state.
void KillAt(CProgramFolder& folder, const std::string& kill)
{
    CProgramFolder killing;
    killing.WriteFile("old.rom", MakeFirmware(kSmallOld));
    killing.MakeMachineWith("--gpu old.rom --kill-at " + kill);
    const std::vector<uint8_t> made = killing.ReadFile("machine.json");
    const std::vector<uint8_t> own = folder.ReadFile("machine.json");
    nlohmann::json machine = nlohmann::json::parse(own.begin(), own.end());
    machine["kill"] = nlohmann::json::parse(made.begin(), made.end())["kill"];
    folder.UseMachine(machine);
}

} // namespace

// Each killed run leaves its note and the driver unbound; the next run says
// so once (on the console and in its log) and ends with the driver bound and
// the note gone, whatever the killed run left of its update record.
TEST(DisplayNoteRun, TheNextRunOfEitherProgramBindsAKilledRunsDriverAgain)
{
    struct Case
    {
        const char* name;
        const char* kill;
        bool killedIsUpdater;
        std::string killedArguments;
        bool nextIsUpdater;
    };
    const Case cases[] = {
        {"SIGKILL after the unbind, romuvise then romvise", "after-unbind", true, "", false},
        {"SIGXCPU before the record's rename, romuvise then romuvise",
         "before-record-rename:SIGXCPU", true, "", true},
        {"SIGXCPU after the record's unlink, romvise then romvise",
         "after-record-unlink:SIGXCPU", false, "new.rom --auto", false},
        {"SIGXCPU at -b's sync, romuvise -b then romvise", "at-backup-sync:SIGXCPU", true, "-b",
         false},
        {"SIGSEGV at a chip program, romuvise -r then romuvise", "at-chip-program:SIGSEGV:3",
         true, "-r", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        const std::vector<uint8_t> package = MakeFirmware(kSmallNewer);
        ASSERT_EQ(folder.Stamp(package).exitCode, 0);
        folder.WriteFile("new.rom", package);
        folder.MakeMachine({MakeFirmware(kSmallOld)});
        if (c.killedArguments == "-r")
        {
            // The board's backup, then the update the restore undoes.
            ASSERT_EQ(folder.Updater("-b", "y").exitCode, 0);
            ASSERT_EQ(folder.Updater("", "y").exitCode, 0);
        }
        KillAt(folder, c.kill);

        const ProgramResult killed = c.killedIsUpdater
                                         ? folder.Updater(c.killedArguments, "yy")
                                         : folder.Romvise(c.killedArguments);
        ASSERT_NE(killed.exitCode, 0) << killed.out << killed.err;
        ASSERT_EQ(LastDisplayRecordLine(folder), "unbind 0000:01:00.0");
        EXPECT_EQ(TextOf(folder.ReadFile(kNote)), "function 0000:01:00.0\ndriver korvan\n");
        RunOn(folder);

        const ProgramResult next = c.nextIsUpdater ? folder.Updater("-L next.log", "y")
                                                   : folder.Romvise("--log=next.log new.rom --auto");
        EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
        EXPECT_EQ(next.out.find(kGivenBack), next.out.rfind(kGivenBack)) << next.out;
        EXPECT_NE(next.out.find(kGivenBack), std::string::npos) << next.out;
        EXPECT_NE(TextOf(folder.ReadFile("next.log")).find(kGivenBack), std::string::npos);
        EXPECT_TRUE(ChipHolds(folder.Chip(0), package));
        EXPECT_EQ(LastDisplayRecordLine(folder), "end 0000:01:00.0 bound");
        EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kNote)));
    }
}

// The killed run also left D3 cold off, which the system keeps until it
// restarts: a next run that unbinds nothing (a file's version) binds the
// driver and allows D3 cold again.
TEST(DisplayNoteRun, TheNextRunAllowsD3ColdAgainEvenWhenItUnbindsNothing)
{
    CProgramFolder folder;
    const std::vector<uint8_t> package = MakeFirmware(kSmallNewer);
    ASSERT_EQ(folder.Stamp(package).exitCode, 0);
    folder.WriteFile("new.rom", package);
    folder.MakeMachine({MakeFirmware(kSmallOld)}, "--kill-at after-unbind");
    ASSERT_NE(folder.Updater("", "y").exitCode, 0);
    RunOn(folder);
    ASSERT_EQ(LastLineAbout(folder, "d3cold "), "d3cold 0000:01:00.0 off");

    const ProgramResult next = folder.Romvise("--version new.rom");
    EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
    EXPECT_NE(next.out.find(kGivenBack), std::string::npos) << next.out;
    EXPECT_EQ(LastLineAbout(folder, "d3cold "), "d3cold 0000:01:00.0 allowed");
    EXPECT_EQ(LastDisplayRecordLine(folder), "end 0000:01:00.0 bound");
}

// The machine keeps only whether the driver is bound: without the killed
// run's note no run knows the driver's name, and the driver stays unbound,
// as it would on Linux.
TEST(DisplayNoteRun, WithoutTheNoteTheDriverStaysUnbound)
{
    CProgramFolder folder;
    const std::vector<uint8_t> package = MakeFirmware(kSmallNewer);
    ASSERT_EQ(folder.Stamp(package).exitCode, 0);
    folder.MakeMachine({MakeFirmware(kSmallOld)}, "--kill-at after-unbind");
    ASSERT_NE(folder.Updater("", "y").exitCode, 0);
    RunOn(folder);
    std::filesystem::remove(folder.PathOf(kNote));

    const ProgramResult next = folder.Updater("", "y");
    EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
    EXPECT_EQ(next.out.find("NOTE: An earlier run ended"), std::string::npos) << next.out;
    EXPECT_EQ(LastDisplayRecordLine(folder), "end 0000:01:00.0 unbound");
}

// A killed run's note that no run can act on (one no run of this program
// wrote, or one whose lock cannot be opened) leaves the driver unbound: the
// next run says so on the console, naming the function, its driver and what
// to do, and leaves the note as it is.
TEST(DisplayNoteRun, ANoteNoRunCanActOnIsSaidOnTheConsole)
{
    struct Case
    {
        const char* name;
        void (*spoil)(CProgramFolder& folder);
        std::string warning; // after "WARNING: The display note <note> "
    };
    const Case cases[] = {
        {"a note cut short",
         [](CProgramFolder& folder) { folder.WriteFile(kNote, Bytes("function 0000:01:00.0\n")); },
         "is left as it is: it is not a display note. 0000:01:00.0 has no driver bound: bind its "
         "display driver again, as root, or restart the machine, then remove the note."},
        {"a lock that is a folder",
         [](CProgramFolder& folder)
         {
             std::filesystem::remove(folder.PathOf("display-0000-01-00.0.lock"));
             std::filesystem::create_directory(folder.PathOf("display-0000-01-00.0.lock"));
         },
         "names 0000:01:00.0 (driver korvan), but its lock cannot be opened (Is a directory), so "
         "no run can tell whether the run that wrote it has ended: its driver is not bound "
         "again. Remove @LOCK, as root; the next run then binds the driver again."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        ASSERT_EQ(folder.Stamp(MakeFirmware(kSmallNewer)).exitCode, 0);
        folder.MakeMachine({MakeFirmware(kSmallOld)}, "--kill-at after-unbind");
        ASSERT_NE(folder.Updater("", "y").exitCode, 0);
        RunOn(folder);
        c.spoil(folder);
        std::string warning = c.warning;
        if (const size_t at = warning.find("@LOCK"); at != std::string::npos)
        {
            warning.replace(at, 5, folder.PathOf("display-0000-01-00.0.lock"));
        }

        const ProgramResult listed = folder.Romvise("--list");
        EXPECT_EQ(listed.exitCode, 0) << listed.out << listed.err;
        EXPECT_TRUE(Contains(listed.out + listed.err,
                             "WARNING: The display note " + folder.PathOf(kNote) + " " + warning))
            << listed.out << listed.err;
        EXPECT_EQ(LastDisplayRecordLine(folder), "end 0000:01:00.0 unbound");
        EXPECT_TRUE(std::filesystem::exists(folder.PathOf(kNote)));
    }
}
