// Failures outside the run's own: a machine file the simulator cannot load,
// and memory running out. Each ends the process with "ERROR: " and exit code
// 2, never with an abort, and leaves the adapter's chip as it was.

#include "ProgramRun.h"

#include "testkit/Deadline.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>

namespace
{
std::string ReadText(const CProgramFolder& folder, const std::string& name)
{
    const std::vector<uint8_t> bytes = folder.ReadFile(name);
    return std::string(bytes.begin(), bytes.end());
}

void WriteText(const CProgramFolder& folder, const std::string& name, const std::string& text)
{
    folder.WriteFile(name, std::vector<uint8_t>(text.begin(), text.end()));
}

// The machine file with its one `from` replaced by `to`.
void ReplaceInMachine(const CProgramFolder& folder, const std::string& from, const std::string& to)
{
    std::string text = ReadText(folder, "machine.json");
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " not in\n" << text;
    text.replace(at, from.size(), to);
    WriteText(folder, "machine.json", text);
}

// The machine and the stamped romuvise of `made`, copied into `to`: cheaper
// for a table's rows than making them again.
void CopyMachine(const CProgramFolder& made, CProgramFolder& to)
{
    for (const auto& entry : std::filesystem::directory_iterator(made.PathOf("")))
    {
        std::filesystem::copy(entry.path(), to.PathOf(entry.path().filename().string()));
    }
    to.UseMachine(nlohmann::json::parse(ReadText(made, "machine.json")));
}

// What a file the machine names besides itself is made into.
enum class MachineFileSpoil
{
    kFifo,     // a FIFO no one writes
    kZeroLink, // a symbolic link to /dev/zero
    kHardLink, // one of two names of a file
    kHuge,     // 3 GiB (sparse), far past any bound
};

void SpoilMachineOwnFile(const CProgramFolder& folder, const std::string& name,
                         MachineFileSpoil spoil)
{
    const std::string path = folder.PathOf(name);
    std::filesystem::remove(path);
    switch (spoil)
    {
    case MachineFileSpoil::kFifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
    case MachineFileSpoil::kZeroLink:
        std::filesystem::create_symlink("/dev/zero", path);
        break;
    case MachineFileSpoil::kHardLink:
        WriteText(folder, name, "power on\n");
        std::filesystem::create_hard_link(path, folder.PathOf("second-name"));
        break;
    case MachineFileSpoil::kHuge:
        WriteText(folder, name, "");
        std::filesystem::resize_file(path, 3ull << 30);
        break;
    }
}
} // namespace

TEST(ProgramFailure, MachineFileMistakeEndsWithTheLoadersMessage)
{
    struct Case
    {
        const char* name;
        std::function<void(CProgramFolder&)> spoil;
        std::string err;
        // The parser's own wording after this is its library's.
        bool errIsPrefix = false;
    };
    const std::string prefix = "\nERROR: Machine file machine.json: ";
    std::vector<Case> cases = {
        {"missing file",
         [](CProgramFolder& f) { std::filesystem::remove(f.PathOf("machine.json")); },
         "\nERROR: Machine file machine.json: cannot be opened\n"},
        // Opened for reading, a FIFO with no writer would hold the run for good.
        {"FIFO in its place",
         [](CProgramFolder& f)
         {
             std::filesystem::remove(f.PathOf("machine.json"));
             ASSERT_EQ(::mkfifo(f.PathOf("machine.json").c_str(), 0600), 0);
         },
         prefix + "not a regular file\n"},
        // A name the run cannot reach is named by its own error.
        {"link to itself",
         [](CProgramFolder& f)
         {
             std::filesystem::remove(f.PathOf("machine.json"));
             std::filesystem::create_symlink("machine.json", f.PathOf("machine.json"));
         },
         prefix + "Too many levels of symbolic links\n"},
        {"folder in its place",
         [](CProgramFolder& f)
         {
             std::filesystem::remove(f.PathOf("machine.json"));
             std::filesystem::create_directory(f.PathOf("machine.json"));
         },
         prefix + "not a regular file\n"},
        {"JSON typo", [](CProgramFolder& f) { WriteText(f, "machine.json", "{\"pci\": [}\n"); },
         prefix + "[json.exception.parse_error.101] parse error at line 1, column 10", true},
        {"unknown kind",
         [](CProgramFolder& f)
         { ReplaceInMachine(f, "\"kind\": \"gpu\"", "\"kind\": \"toaster\""); },
         prefix + "unknown device model kind \"toaster\"\n"},
        {"bad PCI address",
         [](CProgramFolder& f) { ReplaceInMachine(f, "\"01:00.0\"", "\"01:00.9\""); },
         prefix + "bad PCI address \"01:00.9\"\n"},
        {"unknown part",
         [](CProgramFolder& f) { ReplaceInMachine(f, "\"EF/3013\"", "\"EF/9999\""); },
         prefix + "\"part\" is not a built-in part: \"EF/9999\"\n"},
        {"chip smaller than its contents",
         [](CProgramFolder& f) { f.WriteFile("chip0.bin", std::vector<uint8_t>(0x100000, 0xFF)); },
         prefix + "Chip contents chip0.bin are larger than the chip (1048576 > 524288 bytes)\n"},
    };
    // The files the machine keeps its state in, read as the machine file is:
    // a FIFO would hold the run for good, /dev/zero or a huge file would be
    // read without end, and a link would have the machine write another file.
    struct OwnFileCase
    {
        const char* name;
        MachineFileSpoil spoil;
        std::string err;
    };
    const std::vector<OwnFileCase> ownFiles = {
        {"chip0.bin.status", MachineFileSpoil::kFifo, "status file chip0.bin.status: not a regular file"},
        {"chip0.bin.status", MachineFileSpoil::kZeroLink, "status file chip0.bin.status: a symbolic link"},
        {"chip0.bin.status", MachineFileSpoil::kHuge, "status file chip0.bin.status is larger than 1 byte"},
        {"display.txt", MachineFileSpoil::kFifo, "display record display.txt: not a regular file"},
        {"display.txt", MachineFileSpoil::kZeroLink, "display record display.txt: a symbolic link"},
        {"display.txt", MachineFileSpoil::kHardLink, "display record display.txt: more than one link"},
        {"display.txt", MachineFileSpoil::kHuge,
         "display record display.txt is larger than 16777216 bytes"},
        {"reboots.txt", MachineFileSpoil::kFifo, "reboot record reboots.txt: not a regular file"},
        {"reboots.txt", MachineFileSpoil::kHuge, "reboot record reboots.txt is larger than 64 bytes"},
        {"chip0.bin", MachineFileSpoil::kZeroLink, "chip contents chip0.bin: a symbolic link"},
        {"chip0.bin", MachineFileSpoil::kFifo, "chip contents chip0.bin: not a regular file"},
    };
    for (const OwnFileCase& own : ownFiles)
    {
        cases.push_back({own.name, [own](CProgramFolder& f) { SpoilMachineOwnFile(f, own.name, own.spoil); },
                         prefix + own.err + "\n"});
    }
    CProgramFolder made;
    made.MakeMachine({MakeFirmware(kOld)});
    ASSERT_EQ(made.Stamp(MakeFirmware(kNewer)).exitCode, 0);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name + (" " + c.err));
        CProgramFolder folder;
        CopyMachine(made, folder);
        c.spoil(folder);
        // A FIFO in the chip's place is not read here either.
        const bool chipIsAFile = std::filesystem::is_regular_file(folder.PathOf("chip0.bin"));
        const std::vector<uint8_t> chipBefore = chipIsAFile ? folder.Chip(0) : std::vector<uint8_t>{};

        // A run that waits on one of its machine's files for good is killed
        // at the deadline and named, rather than holding the whole suite.
        testkit::ExpectEndsInTime(std::string("romuvise on a machine with ") + c.name,
                                  [&]
                                  {
                                      const ProgramResult run = folder.Run("./romuvise", "yy");
                                      EXPECT_EQ(run.exitCode, 2);
                                      EXPECT_EQ(run.out, "");
                                      if (c.errIsPrefix)
                                      {
                                          EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
                                      }
                                      else
                                      {
                                          EXPECT_EQ(run.err, c.err);
                                      }
                                  });
        if (chipIsAFile)
        {
            EXPECT_EQ(folder.Chip(0), chipBefore);
        }
    }
}

// Below some limit the program never gets to run its own code: the loader
// cannot map a library or set up the first thread's TLS, or the C++
// runtime's own start-up (the standard streams, before main) runs out and
// cannot even allocate the exception that would report it, so it terminates
// before anything is printed.
namespace
{
bool NeverReachedMain(const ProgramResult& run)
{
    const bool runtimeStartFailed =
        run.exitCode == 128 + SIGABRT && run.out.empty() &&
        run.err.rfind("terminate called without an active exception\n", 0) == 0;
    return LoaderGaveUp(run) || runtimeStartFailed;
}
} // namespace

// Under a tightening address-space limit each program fails at some
// allocation or other; whichever it is, the process ends with the error line
// and exit code 2 instead of an abort.
TEST(ProgramFailure, MemoryRunningOutEndsWithAnErrorNotAnAbort)
{
    if (kAddressSanitized)
    {
        GTEST_SKIP() << "the address sanitizer reserves more address space than any limit leaves";
    }
    struct Case
    {
        const char* name;
        // The command the limit applies to, run in the folder.
        std::string command;
        const char* keys;
    };
    const std::vector<Case> cases = {
        {"romuvise", "./romuvise", "y"},
        {"romstamp", std::string(ROMSTAMP_PATH) + " stamped package.rom", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProgramFolder folder;
        folder.MakeMachine({MakeFirmware(kOld)});
        ASSERT_EQ(folder.Stamp(MakeFirmware(kNewer)).exitCode, 0);
        int ranOutInsideTheProgram = 0;
        bool finished = false;
        // From too little to load the program up to enough to finish.
        for (int megabytes = 8; megabytes <= 512 && !finished; megabytes += 2)
        {
            SCOPED_TRACE(std::to_string(megabytes) + " MiB");
            std::filesystem::copy_file(folder.PathOf("romuvise"), folder.PathOf("stamped"),
                                       std::filesystem::copy_options::overwrite_existing);
            const ProgramResult run =
                folder.Run("sh -c 'ulimit -v " + std::to_string(megabytes * 1024) + "; exec " +
                               c.command + "'",
                           c.keys);
            if (NeverReachedMain(run))
            {
                continue;
            }
            finished = run.exitCode == 0;
            if (!finished)
            {
                EXPECT_EQ(run.exitCode, 2) << run.err;
                EXPECT_TRUE(Contains(run.err, "\nERROR: ")) << run.err;
                ranOutInsideTheProgram += Contains(run.err, "\nERROR: std::bad_alloc\n") ? 1 : 0;
            }
        }
        EXPECT_TRUE(finished);
        EXPECT_GT(ranOutInsideTheProgram, 0);
    }
}
