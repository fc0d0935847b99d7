// Every program command that reads a file, given a file that cannot be read
// whole: a FIFO no one writes, a link to /dev/zero, a directory and a sparse
// file of 2 GiB. Each run ends with its command's text and exit code, under a
// memory limit that only a runaway read reaches, and a deadline that only a
// hang does: the run is then killed and named.

#include "ProgramRun.h"

#include "testkit/Deadline.h"
#include "testkit/varnex/VarnexStoreBuilder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{
// Each kind is one way a file cannot be read whole; it has one branch in MakeFiles and one stem in
// kKinds.
enum class FileKind
{
    Fifo,
    DevZero,
    Directory,
    Oversized,
};

struct KindCase
{
    FileKind kind;
    const char* stem;
};

// Stems join a row's extension, so ".rom" gives the four files fifo.rom, zero.rom, dir.rom and
// big.rom.
const KindCase kKinds[] = {
    {FileKind::Fifo, "fifo"},
    {FileKind::DevZero, "zero"},
    {FileKind::Directory, "dir"},
    {FileKind::Oversized, "big"},
};

// One command: `command` holds "{}" where the file's name goes.
struct CommandRow
{
    std::string command;
    std::string extension;
    // Expected for the FIFO, /dev/zero and directory files, and for the oversized file too unless
    // shownOversized is set.
    int exitCode;
    std::string shown;
    // For the oversized file, when the command says so in its own words.
    std::string shownOversized = "";
    // Applies only when shownOversized is non-empty and this is not negative; otherwise exitCode
    // holds for the oversized file.
    int exitCodeOversized = -1;
    // Sent to the run as its input, for commands that ask before they read.
    const char* keys = "";
};

// Every "{}" is replaced, e.g. "--querygmac={}" with name "fifo.rom" becomes
// "--querygmac=fifo.rom".
std::string Replace(std::string text, const std::string& name)
{
    for (size_t at = text.find("{}"); at != std::string::npos; at = text.find("{}"))
    {
        text.replace(at, 2, name);
    }
    return text;
}

// Makes the four files of one extension in the folder.
void MakeFiles(const CProgramFolder& folder, const std::string& extension)
{
    for (const KindCase& kind : kKinds)
    {
        const std::string path = folder.PathOf(kind.stem + extension);
        switch (kind.kind)
        {
        case FileKind::Fifo:
            // A blocking open of this FIFO for reading waits for a writer that never comes, so
            // only the deadline ends such a run.
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            break;
        case FileKind::DevZero:
            std::filesystem::create_symlink("/dev/zero", path);
            break;
        case FileKind::Directory:
            std::filesystem::create_directory(path);
            break;
        case FileKind::Oversized:
            // An empty file is written first and then extended by resize_file, leaving 2 GiB of
            // hole that reads back as zeros.
            folder.WriteFile(kind.stem + extension, {});
            std::filesystem::resize_file(path, 2ull << 30);
            break;
        }
    }
}

// The command under a memory limit (a read of the whole file). An
// address-space limit stops an address-sanitized process at its start, so
// there the sanitizer's own limits apply.
std::string Limited(const std::string& command)
{
    // The limits are appended to whatever ASAN_OPTIONS the environment already holds: one
    // allocation at most 256 MB, resident memory at most 768 MB.
    if (kAddressSanitized)
    {
        return "ASAN_OPTIONS=\"$ASAN_OPTIONS:max_allocation_size_mb=256:hard_rss_limit_mb=768\" " +
               command;
    }
    // ulimit -v counts KiB, so 1048576 is 1 GiB of address space; exec makes the program replace
    // the shell, so the exit code is the program's own. The command sits inside single quotes and
    // must hold none.
    return "sh -c 'ulimit -v 1048576; exec " + command + "'";
}

void ExpectRows(CProgramFolder& folder, const std::vector<CommandRow>& rows)
{
    for (const CommandRow& row : rows)
    {
        // Files are made once per extension: an existing FIFO shows that an earlier row with this
        // extension already made all four.
        if (!std::filesystem::exists(folder.PathOf(std::string("fifo") + row.extension)))
        {
            MakeFiles(folder, row.extension);
        }
        for (const KindCase& kind : kKinds)
        {
            const std::string name = kind.stem + row.extension;
            const std::string command = Replace(row.command, name);
            SCOPED_TRACE(command);
            testkit::ExpectEndsInTime(
                "The run of " + command,
                [&]
                {
                    const bool oversized = kind.kind == FileKind::Oversized;
                    const ProgramResult run = folder.Run(Limited(command), row.keys);
                    // e.g. the ".krr" row has no oversized text, so big.krr must exit 3 and say
                    // "Cannot open file" like the other three.
                    const bool ownText = oversized && !row.shownOversized.empty();
                    EXPECT_EQ(run.exitCode, ownText && row.exitCodeOversized >= 0
                                                ? row.exitCodeOversized
                                                : row.exitCode)
                        << run.out << run.err;
                    const std::string shown =
                        Replace(ownText ? row.shownOversized : row.shown, name);
                    // The text may come on either stream, so both are searched together.
                    EXPECT_TRUE(Contains(run.out + run.err, shown)) << run.out << run.err;
                });
        }
    }
}

// Every row's command starts with this path.
const std::string kRomvise = ROMVISE_PATH;

testkit::CVarnexStoreBuilder Store()
{
    return testkit::CVarnexStoreBuilder()
        .Img("G001.0001", 0x0800, 0x7E2B, 0x0001, 0x7E2B, true)
        .Obd("900-10800-0000-A01", "Board Of The Adapter", "SN-ADAPTER-42")
        .Oem({0x11, 0x22, 0x33, 0x44});
}
} // namespace

TEST(UnreadableFileRun, FirmwareFiles)
{
    CProgramFolder folder;
    folder.MakeMachine({MakeFirmware()});
    // Both keep "{}", which ExpectRows replaces with each file's name.
    const std::string cannotOpen = "I/O ERROR: Cannot open file: {}\n";
    const std::string tooLarge = "I/O ERROR: File is larger than the image buffer: {}\n";
    // The ".krr" and "--querygmac" rows give no oversized text, so their big file must fail
    // exactly as the other three do.
    ExpectRows(folder, {
        {kRomvise + " --auto --noconfirm {}", ".rom", 3, cannotOpen, tooLarge},
        {kRomvise + " --version {}", ".rom", 3, cannotOpen, tooLarge},
        {kRomvise + " --tv {}", ".rom", 3, cannotOpen, tooLarge},
        {kRomvise + " --compare {}", ".rom", 3, cannotOpen, tooLarge},
        {kRomvise + " --auto --noconfirm {}", ".krr", 3, cannotOpen},
        {kRomvise + " --auto --noconfirm --updateuefi {}", ".efirom", 3, cannotOpen, tooLarge},
        {kRomvise + " --querygmac={}", ".rom", 3, "Couldn't open {}\n"},
    });
}

TEST(UnreadableFileRun, StoreAndSettingsFiles)
{
    CProgramFolder folder;
    folder.MakeMachine({MakeFirmware({.varnexStore = Store().BuildRaw()})});
    // In the first three rows the oversized file exits 5 and its text holds 2147483648, the 2ull
    // << 30 bytes of big.*; the other files exit with the row's first code.
    ExpectRows(folder, {
        {kRomvise + " --auto --noconfirm --flashvarnex {}", ".vnx", 3,
         "Incorrect Configuration Setting file '{}'.",
         "Incorrect Configuration Setting file format '{}size:2147483648", 5},
        {kRomvise + " --auto --noconfirm --flashfs {}", ".fs", 3,
         "Error reading input file system image file '{}'.",
         "Incorrect file system image file '{}'.", 5},
        {kRomvise + " --createfs {}", ".vnx", 3,
         "Error reading input Configuration Setting file '{}'.",
         "Incorrect Configuration Setting file format '{}size:2147483648", 5},
        {kRomvise + " --auto --noconfirm --wroem {}", ".oem", 5,
         "Incorrect Configuration Setting file '{}'."},
        {kRomvise + " --auto --noconfirm --wrobd {}", ".csv", 5,
         "Couldn't open {}\n"},
        {kRomvise + " --partopts={} --check", ".csv", 5, "Couldn't open {}\n"},
    });
}

TEST(UnreadableFileRun, MicrocodeFiles)
{
    CProgramFolder folder;
    folder.MakeMachine({MakeFirmware({.deviceId = 0x0C00})}, "");
    // No row gives oversized text, so all four files, the big one included, must show the row's
    // error and exit 2.
    ExpectRows(folder, {
        {kRomvise + " --loadkestrix --pmu={}", ".bin", 2,
         "ERROR: PMU:  KESTRIX_IMAGE_FILE_NOT_FOUND"},
        {kRomvise + " --loadkestrix --krdec={}", ".bin", 2,
         "ERROR: KRDEC:  UNKNOWN KESTRIX IMAGE ERROR"},
        {kRomvise + " --loadkestrix --sec={}", ".bin", 2,
         "ERROR: SEC:  UNKNOWN KESTRIX IMAGE ERROR"},
    });
}

// The packaged updater's backup file and romstamp's package.
TEST(UnreadableFileRun, BackupAndPackageFiles)
{
    // This folder only stamps the updater; each kind gets a fresh backup folder, so no file made
    // for one kind is left for the next.
    CProgramFolder folder;
    folder.MakeMachine({MakeFirmware()});
    ASSERT_EQ(folder.Stamp(MakeFirmware(kNewer)).exitCode, 0);
    for (const KindCase& kind : kKinds)
    {
        SCOPED_TRACE(kind.stem);
        CProgramFolder backup;
        backup.MakeMachine({MakeFirmware()});
        // The stamped updater is copied in, and the kind's file is renamed to image000.bkr, the
        // name the updater's -r run reads.
        std::filesystem::copy_file(folder.PathOf("romuvise"), backup.PathOf("romuvise"));
        MakeFiles(backup, ".bkr");
        std::filesystem::rename(backup.PathOf(kind.stem + std::string(".bkr")),
                                backup.PathOf("image000.bkr"));
        // The run is given "y" as input, and under Limited a read of the whole 2 GiB file meets
        // the memory limit.
        const ProgramResult run = backup.Run(Limited("./romuvise -r"), "y");
        const bool oversized = kind.kind == FileKind::Oversized;
        // Only the oversized backup is refused with its own error and exit 2; the other three fail
        // to open with exit 3.
        EXPECT_EQ(run.exitCode, oversized ? 2 : 3) << run.out << run.err;
        EXPECT_TRUE(Contains(run.err, oversized ? "ERROR: Invalid firmare restore image file: "
                                                  "the file is too large.\n"
                                                : "I/O ERROR: Cannot open file: ./image000.bkr\n"))
            << run.err;
    }
    // The romstamp row passes the stamped updater in `folder` as the first argument, so its four
    // ".rom" files are made in `folder` as well.
    ExpectRows(folder, {
        {std::string(ROMSTAMP_PATH) + " romuvise {}", ".rom", 1, "romstamp: cannot open {}\n",
         "romstamp: cannot read {}\n"},
    });
}
