// A run's surroundings, as processes: a file-size limit, a time zone whose
// file is a FIFO, memory that runs out from the start, a descriptor limit
// over a stopped update's record, and a user other than root. None of them may
// kill, hang or abort a run between the display driver's unbind and the
// update record: the writers finish as in plain surroundings, with the
// display driver bound at the end, and a run out of memory ends with exit
// code 2 and its error line.

#include "ProgramRun.h"

#include "testkit/Deadline.h"
#include "testkit/RunAsOwner.h"
#include "testkit/machine/AdapterMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
// The writers that make their first firmware image, or first read the
// clock's zone, after the display driver is unbound.
struct Writer
{
    const char* name;
    bool updater;
    std::string arguments;
};

const std::vector<Writer> kWriters = {
    {"product number", false, "--wrkrpn=4242 --auto"},
    {"delete", false, "--delete --auto --noconfirm"},
    {"flash", false, "new.rom --auto"},
    {"romuvise", true, ""},
};

// An adapter of kind 8 whose firmware holds a Varnex store, newer firmware
// in new.rom and stamped into romuvise.
void MakeStoreMachine(CProgramFolder& folder)
{
    const std::string make = std::string(MAKEFIRMWARE_PATH) + " --device-id 0800";
    ASSERT_EQ(folder.Run(make + " --varnex-serial SN-1 old.rom").exitCode, 0);
    ASSERT_EQ(folder.Run(make + " --version 86041C00 --varnex-serial SN-2 new.rom").exitCode, 0);
    ASSERT_EQ(folder.Stamp(folder.ReadFile("new.rom")).exitCode, 0);
    folder.MakeMachineWith("--gpu old.rom:0800");
}

// The store machine's update by romuvise stopped after five programs, the
// power back on: its record stands.
void StopAnUpdate(CProgramFolder& folder)
{
    MakeStoreMachine(folder);
    folder.MakeMachineWith("--gpu old.rom:0800 --stop-after-programs 5");
    ASSERT_EQ(folder.Updater("", "y").exitCode, kStoppedExitCode);
    PowerBackOn(folder);
}

// The writer's program and arguments.
std::string WriterRun(const Writer& writer)
{
    const std::string program = writer.updater ? "./romuvise" : ROMVISE_PATH;
    return program + " " + writer.arguments;
}

// The writer's command, under `limits` (a prefix such as "prlimit ..."); a
// run that hangs is killed after a minute rather than holding the suite.
std::string CommandOf(const Writer& writer, const std::string& limits)
{
    return "timeout -s KILL 60 " + limits + WriterRun(writer);
}

std::string DisplayEnd(const CProgramFolder& folder)
{
    const std::vector<uint8_t> record = folder.ReadFile("display.txt");
    const std::string text(record.begin(), record.end());
    const size_t at = text.rfind("end 0000:01:00.0 ");
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
}

void ExpectFinished(const ProgramResult& run, const CProgramFolder& folder)
{
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_FALSE(Contains(run.out + run.err, "ERROR")) << run.out << run.err;
    EXPECT_EQ(DisplayEnd(folder), "end 0000:01:00.0 bound");
    EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
}
} // namespace

// A file-size limit below the program's erased image buffer (3 MiB), above
// anything a run writes (the record, a backup): SIGXFSZ is ignored, so the
// buffer's write fails and it takes plain memory, and every writer finishes.
TEST(RunSurroundings, AFileSizeLimitLetsEveryWriterFinish)
{
    for (const Writer& writer : kWriters)
    {
        SCOPED_TRACE(writer.name);
        CProgramFolder folder;
        MakeStoreMachine(folder);
        const ProgramResult run = folder.Run(CommandOf(writer, "prlimit --fsize=2097152 "), "y");
        ExpectFinished(run, folder);
    }
}

// A fresh machine's chip file holds only the firmware, and loading the machine
// grows it to the part's size: under a file-size limit below that, the growth
// fails as a write and the run says so as a machine-file error; SIGXFSZ,
// ignored before the machine loads, kills nothing before the banner.
TEST(RunSurroundings, AFileSizeLimitMetWhileTheMachineLoadsIsAnErrorNotADeath)
{
    CProgramFolder folder;
    folder.MakeMachine({MakeFirmware()});
    const ProgramResult run =
        folder.Run("prlimit --fsize=4096 " + std::string(ROMVISE_PATH) + " --list");
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_TRUE(Contains(run.err, "Cannot write chip contents chip0.bin: File too large"))
        << run.err;
}

// TZ naming a FIFO, by path or under TZDIR: the C library would open it, and
// block, at the first conversion to local time (the Varnex store's date,
// after the unbind). The run sets it aside for UTC with one note, on standard
// error and in the log, and finishes; a run that opens the FIFO is killed at
// the deadline and named.
TEST(RunSurroundings, AZoneFileThatIsNoRegularFileIsSetAsideForUtc)
{
    struct Case
    {
        const char* name;
        std::string zone; // the environment, a FIFO at zones/fifo
    };
    for (const Writer& writer : kWriters)
    {
        CProgramFolder folder;
        MakeStoreMachine(folder);
        std::filesystem::create_directory(folder.PathOf("zones"));
        const std::string fifo = folder.PathOf("zones/fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const Case cases[] = {
            {"by path", "TZ=:" + fifo + " "},
            {"under TZDIR", "TZDIR=" + folder.PathOf("zones") + " TZ=fifo "},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(writer.name) + ", " + c.name);
            folder.MakeMachineWith("--gpu old.rom:0800");
            const std::string log = writer.updater ? " -L run.log" : " --log=run.log";
            testkit::ExpectEndsInTime(
                "The run with TZ naming a FIFO " + std::string(c.name),
                [&]
                {
                    // No timeout(1) here: it would take the run out of the
                    // process group the deadline kills.
                    const ProgramResult run = folder.Run(c.zone + WriterRun(writer) + log, "y");
                    ExpectFinished(run, folder);
                    const std::string note = "NOTE: The time zone file " + fifo +
                                             " is not a regular file; times are taken as UTC.\n";
                    EXPECT_TRUE(Contains(run.err, note)) << run.err;
                    const std::vector<uint8_t> logged = folder.ReadFile("run.log");
                    EXPECT_TRUE(Contains(std::string(logged.begin(), logged.end()), note));
                });
        }
    }
}

// Memory that runs out from the start, on the secure kinds whose machines
// need the most: from the least address space the loader gets by with, each
// run ends with exit code 2 and the error line, never in an abort of the C++
// runtime (exit 134) that would leave no word of what happened. The loader's
// own limit is found by bisection, then the band above it is swept.
TEST(RunSurroundings, MemoryRunningOutFromTheStartEndsWithExitCode2)
{
    if (kAddressSanitized)
    {
        GTEST_SKIP() << "the address sanitizer reserves more address space than any limit leaves";
    }
    for (const char* deviceId : {"0900", "0C00"})
    {
        SCOPED_TRACE(deviceId);
        CProgramFolder folder;
        ASSERT_EQ(folder.Run(std::string(MAKEFIRMWARE_PATH) + " --device-id " + deviceId +
                             " old.rom")
                      .exitCode,
                  0);
        folder.MakeMachineWith(std::string("--gpu old.rom:") + deviceId);
        const auto runWithin = [&](uint64_t kilobytes)
        {
            return folder.Run("prlimit --as=" + std::to_string(kilobytes * 1024) + " " +
                              ROMVISE_PATH + " --delete --auto --noconfirm");
        };
        // The loader maps the program and its libraries and sets up the
        // first thread's storage before any of its code runs, and fails (or,
        // with almost nothing, faults) when it cannot: below that nothing can
        // be promised.
        const auto loaderFailed = [](const ProgramResult& run)
        {
            return (run.exitCode == 127 &&
                    (Contains(run.err, "error while loading shared libraries") ||
                     Contains(run.err, "cannot allocate TLS data structures"))) ||
                   (run.exitCode == 128 + SIGSEGV && run.out.empty());
        };
        uint64_t failing = 4 * 1024;   // KiB
        uint64_t passing = 64 * 1024;  // KiB
        ASSERT_TRUE(loaderFailed(runWithin(failing)));
        ASSERT_FALSE(loaderFailed(runWithin(passing)));
        while (passing - failing > 16)
        {
            const uint64_t middle = (failing + passing) / 2;
            (loaderFailed(runWithin(middle)) ? failing : passing) = middle;
        }
        for (uint64_t kilobytes = passing; kilobytes < passing + 256; kilobytes += 32)
        {
            SCOPED_TRACE(std::to_string(kilobytes) + " KiB");
            const ProgramResult run = runWithin(kilobytes);
            EXPECT_EQ(run.exitCode, 2) << run.err;
            EXPECT_TRUE(Contains(run.err, "\nERROR: ")) << run.err;
        }
    }
}

// A descriptor limit met over a stopped update's record, at every point a
// run may meet it: a file the run cannot open now may well be the record, so
// the record stays in its name (never set aside as a file that is none),
// unless the run finished the update; the next run in plain surroundings
// then finishes it with the board's data.
TEST(RunSurroundings, ADescriptorLimitNeverSetsAStoppedUpdatesRecordAside)
{
    const std::vector<Writer> writers = {
        {"erase", false, "--erasefull --auto --noconfirm"},
        {"romuvise", true, ""},
    };
    for (const Writer& writer : writers)
    {
        // From too few to load the machine to enough for the whole run.
        for (int descriptors = 6; descriptors <= 13; ++descriptors)
        {
            SCOPED_TRACE(std::string(writer.name) + ", " + std::to_string(descriptors) +
                         " descriptors");
            CProgramFolder folder;
            StopAnUpdate(folder);

            const ProgramResult limited = folder.Run(
                CommandOf(writer, "prlimit --nofile=" + std::to_string(descriptors) + " "), "y");
            EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName) + ".refused"))
                << limited.out << limited.err;
            EXPECT_TRUE(limited.exitCode == 0 ||
                        std::filesystem::exists(folder.PathOf(kRecordName)))
                << limited.out << limited.err;
            if (limited.exitCode != 0)
            {
                // A run that wrote the board's firmware back before it met
                // the limit leaves a chip a board given the same data could
                // hold too: the next run asks whether the card is the board.
                const ProgramResult plain = folder.Updater("", "yy");
                EXPECT_EQ(plain.exitCode, 0) << plain.out << plain.err;
                const std::vector<uint8_t> chip = folder.Chip(0);
                EXPECT_TRUE(Contains(std::string(chip.begin(), chip.end()), "SN-1"));
            }
        }
    }
}

// The stopped board's record kept for it: another board's card (serial
// SN-B) updated in its slot.
void KeepTheStoppedBoardsRecord(CProgramFolder& folder)
{
    StopAnUpdate(folder);
    const std::string make = std::string(MAKEFIRMWARE_PATH) + " --device-id 0800";
    ASSERT_EQ(folder.Run(make + " --varnex-serial SN-B other.rom").exitCode, 0);
    PutCard(folder, 0, Card{folder.ReadFile("other.rom"), nullptr});
    const ProgramResult kept = folder.Updater("", "yy");
    ASSERT_EQ(kept.exitCode, 0) << kept.out << kept.err;
    ASSERT_EQ(KeptRecordsIn(folder).size(), 1u) << kept.out;
}

// A descriptor limit met over a kept record, from too few descriptors to
// load the machine to enough for the whole run: a run that meets it while
// it reads the card says so and ends, rather than pass the card over as one
// the package does not fit ("No display adapters were found", as limits in
// this range gave it), and the kept record stays as it was.
TEST(RunSurroundings, ADescriptorLimitOverAKeptRecordIsSaidAsItself)
{
    CProgramFolder made;
    KeepTheStoppedBoardsRecord(made);
    const std::string kept = KeptRecordsIn(made)[0];
    const std::vector<uint8_t> record = made.ReadFile(kept);
    const std::vector<uint8_t> text = made.ReadFile("machine.json");
    const nlohmann::json machine = nlohmann::json::parse(text.begin(), text.end());
    for (int descriptors = 6; descriptors <= 13; ++descriptors)
    {
        SCOPED_TRACE(std::to_string(descriptors) + " descriptors");
        CProgramFolder folder;
        std::filesystem::copy(made.PathOf(""), folder.PathOf(""),
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
        folder.UseMachine(machine);

        const ProgramResult limited = folder.Run(
            CommandOf(kWriters[3], "prlimit --nofile=" + std::to_string(descriptors) + " "), "yy");
        const std::string all = limited.out + limited.err;
        EXPECT_FALSE(Contains(all, "No display adapters were found")) << all;
        EXPECT_TRUE(limited.exitCode == 0 || Contains(limited.err, "Too many open files")) << all;
        EXPECT_TRUE(folder.ReadFile(kept) == record);
    }
}

// A file-size limit below the update record, met by a run that said it
// would update the adapter again from a stopped update's record: the run
// writes nothing, and says so with the step that finishes the record, which
// stays as it was.
TEST(RunSurroundings, ARecordTheLimitKeepsFromBeingWrittenTakesBackTheRunsPromise)
{
    CProgramFolder folder;
    StopAnUpdate(folder);
    const std::vector<uint8_t> chip = folder.Chip(0);
    const std::vector<uint8_t> record = folder.ReadFile(kRecordName);

    const ProgramResult run = folder.Run(
        CommandOf(kWriters[2], "prlimit --fsize=" + std::to_string(record.size() / 2) + " "));

    EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
    ExpectTexts(run.out + run.err,
                {"NOTE: The last update of this display adapter did not finish; it will be updated "
                 "again from the firmware it held before.\n",
                 "NOTE: The last update of this display adapter did not finish, and this run did "
                 "not write: its record stays, and romvise --pcisegbus=0:1:0.0 FILE finishes it, "
                 "FILE being the firmware file this display adapter is to hold.\n",
                 "I/O ERROR: Cannot write the update record " + folder.PathOf(kRecordName) +
                     ": File too large. Nothing was written to the display adapter.\n"},
                {"Update successful."});
    EXPECT_TRUE(folder.Chip(0) == chip);
    EXPECT_TRUE(folder.ReadFile(kRecordName) == record);
}

namespace
{
// The lock files in the folder: each run that opens the state folder takes
// one at least (the D3 cold changes' own, say).
std::vector<std::string> LocksIn(const CProgramFolder& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.PathOf("")))
    {
        if (entry.path().extension() == ".lock")
        {
            names.push_back(entry.path().filename().string());
        }
    }
    std::ranges::sort(names);
    return names;
}

// The machine's files open to every user, the folder itself still root's
// alone to write: the other user's runs write their output and the chip's
// power record into files that are there.
void OpenFilesToEveryone(const CProgramFolder& folder)
{
    std::filesystem::permissions(folder.PathOf(""), std::filesystem::perms::owner_all |
                                                        std::filesystem::perms::group_read |
                                                        std::filesystem::perms::group_exec |
                                                        std::filesystem::perms::others_read |
                                                        std::filesystem::perms::others_exec);
    for (const auto& entry : std::filesystem::directory_iterator(folder.PathOf("")))
    {
        std::filesystem::permissions(entry.path(),
                                     std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_write |
                                         std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_write);
    }
}
} // namespace

// A user other than root, on a machine whose state folder a root run made
// (as /var/lib/romvise is once root has updated an adapter) and whose PCI
// access is root's alone, as on Linux: the commands on files read them as
// for root, and the list of the adapters says that it needs root. A command
// on files leaves the folder as it is, for root too.
TEST(RunSurroundings, AnotherUserReadsFilesAndIsToldThatAdaptersNeedRoot)
{
    if (::geteuid() != 0)
    {
        GTEST_SKIP() << "only root can leave a state folder of its own and run as another user";
    }
    CProgramFolder folder;
    folder.MakeMachine({MakeFirmware(kOld)});
    folder.WriteFile("new.rom", MakeFirmware(kNewer));
    folder.WriteFile("app.rom", MakeMcuFirmware(0x7E2B, kDolvik1Id, 3000));

    struct FileCommand
    {
        const char* arguments;
        int exitCode;
        const char* shown; // a line of what the command shows of the file
    };
    // Every command that reads only files, and the usage screen.
    const FileCommand fileCommands[] = {
        {"--version new.rom", 0, "Version               : 86.04.1C.00.02\n"},
        {"--pciblocks new.rom", 0, "000000:00FFFF  65536 x86"},
        {"--querygmac=app.rom", 0, "Version display completed successfully."},
        {"--buildinfo", 0, "Build Information\n"},
        {"", 5, "Save VBIOS firmware to file:"},
    };
    // As root, first: a command on files makes nothing in the state folder.
    std::vector<ProgramResult> asRoot;
    for (const FileCommand& command : fileCommands)
    {
        asRoot.push_back(folder.Romvise(command.arguments));
        EXPECT_EQ(LocksIn(folder), std::vector<std::string>{}) << command.arguments;
    }
    // A command on the adapters makes the state folder's files, as root's.
    ASSERT_EQ(folder.Romvise("--list").exitCode, 0);
    ASSERT_NE(LocksIn(folder), std::vector<std::string>{});

    const std::vector<uint8_t> text = folder.ReadFile("machine.json");
    nlohmann::json machine = nlohmann::json::parse(text.begin(), text.end());
    machine["pci_needs_root"] = true;
    folder.UseMachine(machine);
    OpenFilesToEveryone(folder);

    testkit::RunAsOwnerOf(
        {},
        [&]
        {
            for (size_t i = 0; i < std::size(fileCommands); ++i)
            {
                const FileCommand& command = fileCommands[i];
                SCOPED_TRACE(command.arguments);
                const ProgramResult run = folder.Romvise(command.arguments);
                EXPECT_EQ(run.exitCode, command.exitCode) << run.out << run.err;
                EXPECT_TRUE(Contains(run.out + run.err, command.shown)) << run.out << run.err;
                EXPECT_EQ(run.out, asRoot[i].out);
                EXPECT_EQ(run.err, asRoot[i].err);
            }
            const ProgramResult listed = folder.Romvise("--list");
            EXPECT_EQ(listed.exitCode, 2);
            EXPECT_TRUE(listed.out.ends_with("Korvan display adapters present in system:\n"))
                << listed.out;
            EXPECT_EQ(listed.err, "\nERROR: Unable to start service (0x00000001)\n"
                                  "Detailed :Operation not permitted (reaching PCI devices "
                                  "needs root: run it with sudo)\n");
        });
}
