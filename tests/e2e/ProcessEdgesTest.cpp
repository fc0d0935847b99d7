// The writers where the process meets what it starts with and what reaches it
// at its end: standard descriptors the caller closed, and termination
// requests that keep coming until the process has exited.

#include "ProgramRun.h"
#include "TerminalRun.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// One writer of the chip: romuvise updating the adapter, or romvise flashing
// it with --auto, on a machine of one adapter holding the older firmware.
struct EdgeWriter
{
    const char* name;
    bool packaged;
    std::string keys;
};
const EdgeWriter kEdgePackagedWriter{"romuvise", true, "y"};
const EdgeWriter kEdgeEngineeringWriter{"romvise --auto", false, ""};

std::string EdgeWriterCommand(const EdgeWriter& writer)
{
    return writer.packaged ? "./romuvise" : std::string(ROMVISE_PATH) + " --auto new.rom";
}

void MakeEdgeUpdate(CProgramFolder& folder)
{
    folder.MakeMachine({MakeFirmware(kOld)});
    ASSERT_EQ(folder.Stamp(MakeFirmware(kNewer)).exitCode, 0);
    folder.WriteFile("new.rom", MakeFirmware(kNewer));
}

// The folder's files as a machine made anew has them, so that one machine
// serves every run of a table: the chip gets its contents back and whatever a
// run left beside it (records, backups, the display record) goes.
class CEdgeFolderReset
{
public:
    explicit CEdgeFolderReset(const CProgramFolder& folder)
        : m_folder(folder), m_chip(folder.Chip(0)), m_names(Names())
    {
    }
    void operator()() const
    {
        for (const std::string& name : Names())
        {
            if (!m_names.contains(name))
            {
                std::filesystem::remove(m_folder.PathOf(name));
            }
        }
        m_folder.WriteFile("chip0.bin", m_chip);
    }

private:
    std::set<std::string> Names() const
    {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder.PathOf("")))
        {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    const CProgramFolder& m_folder;
    std::vector<uint8_t> m_chip;
    std::set<std::string> m_names;
};

// Every writer with every combination of closed standard descriptors ends as
// the same run with them open: the same exit code and the chip byte for byte
// the same. A closed standard input reads as an input at its end (`</dev/null`),
// so a run without it is held against an open run that is given no keys.
void ExpectClosedDescriptorsChangeNothing(const EdgeWriter& writer)
{
    CProgramFolder folder;
    MakeEdgeUpdate(folder);
    const CEdgeFolderReset reset(folder);
    struct Outcome
    {
        int exitCode;
        std::vector<uint8_t> chip;
    };
    const auto run = [&](const std::string& keys, ClosedDescriptors closed)
    {
        reset();
        const ProgramResult result = folder.Run(EdgeWriterCommand(writer), keys, closed);
        return Outcome{result.exitCode, folder.Chip(0)};
    };
    const Outcome withKeys = run(writer.keys, {});
    const Outcome withoutKeys = run("", {});
    // The open runs themselves: the keys update the chip, their lack may not.
    EXPECT_EQ(withKeys.exitCode, 0);
    EXPECT_TRUE(ChipHolds(withKeys.chip, MakeFirmware(kNewer)));
    for (int mask = 1; mask < 8; ++mask)
    {
        const ClosedDescriptors closed{(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0};
        SCOPED_TRACE(std::string(writer.name) + (closed.in ? " <&-" : "") +
                     (closed.out ? " >&-" : "") + (closed.err ? " 2>&-" : ""));
        const Outcome open = closed.in ? withoutKeys : withKeys;
        const Outcome shut = run(writer.keys, closed);
        EXPECT_EQ(shut.exitCode, open.exitCode);
        EXPECT_TRUE(shut.chip == open.chip) << "the chip differs from an open run's";
    }
}

// Runs the writer in the folder on its machine, its output in out.txt, and
// sends it `signal` again and again from the moment it has shown its first
// line until it has exited; its exit code, or -1 when a signal ended it.
int RunUnderSignalStorm(const CProgramFolder& folder, const EdgeWriter& writer, int signal)
{
    folder.WriteFile("keys.txt", Bytes(std::string(64, 'y')));
    const std::string command =
        "cd '" + folder.PathOf("") + "' && exec " + EdgeWriterCommand(writer) + " < keys.txt";
    const pid_t pid = fork();
    if (pid == 0)
    {
        const int out = ::open(folder.PathOf("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0 ||
            setenv("ROMVISE_MACHINE", "machine.json", 1) != 0)
        {
            _exit(126);
        }
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0)
    {
        return -2;
    }
    // The storm starts once the run shows its banner: from then on it is the
    // program's own, and no longer the shell's or the loader's (nor its
    // set-up's, which says first that the machine is simulated).
    const auto deadline = std::chrono::steady_clock::now() + kProgramTimeLimit;
    int status = 0;
    const auto bannerShown = [&]
    {
        const std::vector<uint8_t> out = folder.ReadFile("out.txt");
        return !WithoutSimulatedMachineNote(std::string(out.begin(), out.end())).empty();
    };
    while (!bannerShown() && waitpid(pid, &status, WNOHANG) == 0 &&
           std::chrono::steady_clock::now() < deadline)
    {
        usleep(1000);
    }
    pid_t ended = 0;
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
    {
        kill(pid, signal);
        usleep(200);
    }
    if (ended == 0)
    {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
} // namespace

TEST(ProcessEdges, ClosedStandardDescriptorsLeaveTheUpdaterAsAnOpenRun)
{
    ExpectClosedDescriptorsChangeNothing(kEdgePackagedWriter);
}

TEST(ProcessEdges, ClosedStandardDescriptorsLeaveTheEngineeringFlashAsAnOpenRun)
{
    ExpectClosedDescriptorsChangeNothing(kEdgeEngineeringWriter);
}

// SIGTERM to romuvise, SIGINT to romvise --auto, sent until the process has
// exited: the update finishes, the process ends with the run's own exit code
// and gives the display driver back, its end written in the display record.
TEST(ProcessEdges, SignalsUntilTheExitLeaveAFinishedUpdateWithTheDisplayBound)
{
    struct Case
    {
        EdgeWriter writer;
        int signal;
    };
    const Case cases[] = {{kEdgePackagedWriter, SIGTERM}, {kEdgeEngineeringWriter, SIGINT}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.writer.name);
        CProgramFolder folder;
        MakeEdgeUpdate(folder);
        const int exitCode = RunUnderSignalStorm(folder, c.writer, c.signal);
        const std::vector<uint8_t> shown = folder.ReadFile("out.txt");
        EXPECT_EQ(exitCode, 0) << std::string(shown.begin(), shown.end());
        EXPECT_TRUE(ChipHolds(folder.Chip(0), MakeFirmware(kNewer)));
        EXPECT_FALSE(std::filesystem::exists(folder.PathOf(kRecordName)));
        const std::vector<uint8_t> record = folder.ReadFile("display.txt");
        const std::string text(record.begin(), record.end());
        EXPECT_TRUE(text.ends_with("end 0000:01:00.0 bound\n")) << text;
    }
}
