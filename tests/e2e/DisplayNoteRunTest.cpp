// A run killed on the spot (SIGKILL, a CPU-time or a stack limit) while the
// display driver is unbound: the next run of either program binds it again
// from the note the killed run wrote before the unbind, with or without an
// update record. The simulated machine forgets the driver's name as Linux
// does, so without the note the driver stays unbound.

#include "ProgramRun.h"
#include "TerminalRun.h"

#include "testkit/TextCount.h"

#include <gtest/gtest.h>

#include <algorithm>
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
// restarts: a next run that unbinds nothing (the list of adapters) binds the
// driver and allows D3 cold again.
TEST(DisplayNoteRun, TheNextRunAllowsD3ColdAgainEvenWhenItUnbindsNothing)
{
    CProgramFolder folder;
    const std::vector<uint8_t> package = MakeFirmware(kSmallNewer);
    ASSERT_EQ(folder.Stamp(package).exitCode, 0);
    folder.MakeMachine({MakeFirmware(kSmallOld)}, "--kill-at after-unbind");
    ASSERT_NE(folder.Updater("", "y").exitCode, 0);
    RunOn(folder);
    ASSERT_EQ(LastLineAbout(folder, "d3cold "), "d3cold 0000:01:00.0 off");

    const ProgramResult next = folder.Romvise("--list");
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
         "cannot be used (it is not a display note), so no driver is bound from it; whichever "
         "run next unbinds the driver of 0000:01:00.0, this one included, writes its own note in "
         "its place and removes it when it ends. "
         "0000:01:00.0 has no driver bound: bind its display driver again, as root, or restart "
         "the machine, then remove the note."},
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
        // Said once, though the run looks again at its end.
        EXPECT_EQ(testkit::CountOf(listed.out + listed.err,
                                   "WARNING: The display note " + folder.PathOf(kNote) + " " +
                                       warning),
                  1u)
            << listed.out << listed.err;
        EXPECT_EQ(LastDisplayRecordLine(folder), "end 0000:01:00.0 unbound");
        EXPECT_TRUE(std::filesystem::exists(folder.PathOf(kNote)));
    }
}

namespace
{
constexpr const char* kKind6Function = "0000:01:00.0";
constexpr const char* kKind8Function = "0000:02:00.0";

// A kind-6 adapter, whose driver no run unbinds, and a kind-8 one, whose
// flash unbinds every display function's driver; new6.rom and new8.rom are
// newer firmware for each, and romuvise carries both in one package.
void MakeKind6And8Machine(CProgramFolder& folder)
{
    folder.WriteFile("old6.rom", MakeFirmware({.deviceId = 0x0610}));
    folder.WriteFile("old8.rom", MakeFirmware({.deviceId = 0x0800}));
    folder.WriteFile("new6.rom", MakeFirmware({.deviceId = 0x0610, .version = 0x86041C00}));
    folder.WriteFile("new8.rom", MakeFirmware({.deviceId = 0x0800, .version = 0x86041C00}));
    ASSERT_EQ(folder.Run(std::string(MAKEFIRMWARE_PATH) + " --pack new6.rom --pack new8.rom p.krr")
                  .exitCode,
              0);
    ASSERT_EQ(folder.Stamp(folder.ReadFile("p.krr")).exitCode, 0);
    folder.MakeMachineWith("--gpu old6.rom:0610 --gpu old8.rom:0800");
}

std::string GivenBack(const std::string& function)
{
    return "NOTE: An earlier run ended with the display driver of " + function +
           " unbound; it is bound to korvan again.";
}

std::string NoteOf(const std::string& function)
{
    std::string name = "display-" + function + ".note";
    std::replace(name.begin(), name.end(), ':', '-');
    return name;
}
} // namespace

// A run waits at its question on the kind-6 adapter while romvise unbinds
// both drivers for the kind-8 one, turns D3 cold off and is killed at a chip
// program. The waiting run, answered, ends its own way (its updates done, or
// aborted at the question) and, as its last step, gives back what the killed
// run left: both drivers bound, D3 cold allowed, the killed run's notes and
// D3 cold entry gone, one note each on the console (and in romuvise's log).
TEST(DisplayNoteRun, ARunGivesBackAtItsEndWhatARunKilledWhileItWaitedLeft)
{
    struct Case
    {
        const char* name;
        bool updater; // the waiting run is romuvise, else romvise
        const char* answer;
        int exitCode;
    };
    const Case cases[] = {
        {"romuvise updating both", true, "y", 0},
        {"romuvise aborted at its question", true, "a", 5},
        {"romvise updating its adapter", false, "y", 0},
        {"romvise aborted at its question", false, "n", 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        MakeKind6And8Machine(folder);
        const std::vector<std::string> command =
            c.updater
                ? std::vector<std::string>{folder.PathOf("romuvise"), "-L", "held.log"}
                : std::vector<std::string>{ROMVISE_PATH, "--index=0", "--log=held.log", "new6.rom"};
        CTerminalRun waiting(folder.PathOf(""), command);
        ASSERT_TRUE(waiting.WaitFor(c.updater ? "('s' to skip, 'a' to abort): "
                                              : "Press 'y' to confirm (any other key to abort): "))
            << waiting.Shown();

        KillAt(folder, "at-chip-program:SIGKILL:20");
        const ProgramResult killed = folder.Romvise("--index=1 new8.rom", "yy");
        ASSERT_NE(killed.exitCode, 0) << killed.out << killed.err;
        RunOn(folder);
        for (const std::string function : {kKind6Function, kKind8Function})
        {
            ASSERT_EQ(LastLineAbout(folder, "unbind " + function), "unbind " + function);
            ASSERT_EQ(LastLineAbout(folder, "d3cold " + function), "d3cold " + function + " off")
                << TextOf(folder.ReadFile("display.txt")) << killed.out << killed.err;
            ASSERT_TRUE(std::filesystem::exists(folder.PathOf(NoteOf(function))));
        }
        ASSERT_TRUE(std::filesystem::exists(folder.PathOf("d3cold-1.entry")));

        waiting.Type(c.answer);
        const bool updatesBoth = c.updater && c.answer == std::string("y");
        if (updatesBoth)
        {
            // The kind-8 adapter's: the monitor warning, then its question.
            ASSERT_TRUE(waiting.WaitFor("Please press 'y' to continue: ")) << waiting.Shown();
            waiting.Type("y");
            ASSERT_TRUE(waiting.WaitFor("('s' to skip, 'a' to abort): ")) << waiting.Shown();
            waiting.Type("y");
        }
        EXPECT_EQ(waiting.Finish(), c.exitCode) << waiting.Shown();
        const std::string& shown = waiting.Shown();
        EXPECT_EQ(ChipHolds(folder.Chip(0), folder.ReadFile("new6.rom")),
                  c.answer == std::string("y"));
        EXPECT_EQ(ChipHolds(folder.Chip(1), folder.ReadFile("new8.rom")), updatesBoth);
        for (const std::string function : {kKind6Function, kKind8Function})
        {
            SCOPED_TRACE(function);
            EXPECT_EQ(testkit::CountOf(shown, GivenBack(function)), 1u) << shown;
            // romvise closes its log file before its end, as its run always has.
            EXPECT_EQ(testkit::CountOf(TextOf(folder.ReadFile("held.log")), GivenBack(function)),
                      c.updater ? 1u : 0u);
            EXPECT_EQ(LastLineAbout(folder, "end " + function), "end " + function + " bound");
            EXPECT_EQ(LastLineAbout(folder, "d3cold " + function),
                      "d3cold " + function + " allowed");
            EXPECT_FALSE(std::filesystem::exists(folder.PathOf(NoteOf(function))));
        }
        EXPECT_FALSE(std::filesystem::exists(folder.PathOf("d3cold-1.entry")));
    }
}

// A run that ends before it reaches the machine (the usage screen, an
// unknown option) gives nothing back at its end either: the killed run's
// note and its unbound driver stay for the next run that reaches it.
TEST(DisplayNoteRun, ARunThatEndsBeforeTheMachineGivesNothingBack)
{
    struct Case
    {
        const char* name;
        bool updater;
        const char* arguments;
        int exitCode;
    };
    const Case cases[] = {
        {"romvise --help", false, "--help", 5},
        {"romvise without arguments", false, "", 5},
        {"romuvise with an unknown option", true, "--bogus", 5},
    };
    CProgramFolder folder;
    ASSERT_EQ(folder.Stamp(MakeFirmware(kSmallNewer)).exitCode, 0);
    folder.MakeMachine({MakeFirmware(kSmallOld)}, "--kill-at after-unbind");
    ASSERT_NE(folder.Updater("", "y").exitCode, 0);
    RunOn(folder);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ProgramResult run =
            c.updater ? folder.Updater(c.arguments) : folder.Romvise(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_FALSE(Contains(run.out, "NOTE: An earlier run ended")) << run.out;
        EXPECT_FALSE(Contains(TextOf(folder.ReadFile("display.txt")), "\nbind 0000:01:00.0\n"));
        EXPECT_TRUE(std::filesystem::exists(folder.PathOf(kNote)));
    }
}
