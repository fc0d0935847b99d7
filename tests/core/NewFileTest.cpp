// The output-file rule: a new name is created, a regular file replaced in one
// step with its mode kept, anything else refused untouched, and a write that
// fails keeps the old file and leaves no temporary file. A new file (a backup)
// is made only under a name nothing holds.

#include "core/NewFile.h"
#include "core/FileDescriptor.h"
#include "testkit/Deadline.h"
#include "testkit/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
std::string Text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file's permission bits; all bits set when it cannot be looked at.
mode_t ModeOf(const std::string& path)
{
    struct stat status{};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : ~mode_t{0};
}

size_t EntriesIn(const std::filesystem::path& folder)
{
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                             std::filesystem::directory_iterator()));
}

OutputFileOutcome Write(const std::string& path, const std::string& text)
{
    return WriteOutputFile(
        path, {std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())});
}
} // namespace

TEST(OutputFile, ReplacesOnlyARegularFileAndKeepsItsMode)
{
    testkit::CScratchDirectory folder("romvise-output");
    const std::string fresh = (folder.Path() / "fresh.bin").string();
    EXPECT_EQ(Write(fresh, "new").status, OutputFileStatus::Written);
    EXPECT_EQ(Text(fresh), "new");

    const std::string old = folder.WriteText("old.bin", "a longer old content");
    ASSERT_EQ(::chmod(old.c_str(), 0600), 0);
    EXPECT_EQ(Write(old, "short").status, OutputFileStatus::Written);
    EXPECT_EQ(Text(old), "short");
    EXPECT_EQ(ModeOf(old), 0600u);

    const std::string target = folder.WriteText("target.bin", "kept");
    const std::string link = (folder.Path() / "link.bin").string();
    const std::string dangling = (folder.Path() / "dangling.bin").string();
    const std::string fifo = (folder.Path() / "fifo.bin").string();
    std::filesystem::create_symlink(target, link);
    std::filesystem::create_symlink(folder.Path() / "nowhere.bin", dangling);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const size_t entries = EntriesIn(folder.Path());
    for (const std::string& refused : {link, dangling, fifo, folder.Path().string(),
                                       std::string("/dev/null")})
    {
        SCOPED_TRACE(refused);
        // An open of the FIFO for writing would wait for a reader.
        testkit::ExpectEndsInTime("Writing over " + refused,
                                  [&]
                                  {
                                      const OutputFileOutcome outcome = Write(refused, "lost");
                                      EXPECT_EQ(outcome.status, OutputFileStatus::NotRegularFile);
                                      EXPECT_EQ(CannotCreateText(refused, outcome),
                                                "Cannot create file: " + refused +
                                                    " (not a regular file)");
                                  });
    }
    EXPECT_EQ(Text(target), "kept");
    EXPECT_FALSE(std::filesystem::exists(folder.Path() / "nowhere.bin"));
    EXPECT_EQ(EntriesIn(folder.Path()), entries);
}

TEST(OutputFile, AFailedWriteKeepsTheOldFileAndLeavesNoOtherFile)
{
    testkit::CScratchDirectory folder("romvise-output");
    const std::string old = folder.WriteText("old.bin", "old");
    const std::string fresh = (folder.Path() / "fresh.bin").string();
    const std::string big(8192, 'x');
    // A file-size limit below the file's size stops the write part way.
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const OutputFileOutcome replaced = Write(old, big);
    const OutputFileOutcome created = Write(fresh, big);
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(replaced.status, OutputFileStatus::WriteFailed);
    EXPECT_EQ(replaced.error, EFBIG);
    EXPECT_EQ(created.status, OutputFileStatus::WriteFailed);
    EXPECT_EQ(Text(old), "old");
    EXPECT_FALSE(std::filesystem::exists(fresh));
    EXPECT_EQ(EntriesIn(folder.Path()), 1u);
}

TEST(NewFile, IsMadeOnlyUnderANameNothingHolds)
{
    testkit::CScratchDirectory folder("romvise-output");
    auto bytesOf = [](const std::string& text)
    { return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()); };
    const std::string backup = "backup";
    const std::string lost = "lost";
    const std::string fresh = (folder.Path() / "fresh.bin").string();
    const NewFileOutcome made = WriteNewFile(fresh, {bytesOf(backup)});
    EXPECT_TRUE(made.created);
    EXPECT_EQ(made.error, 0);
    EXPECT_EQ(Text(fresh), "backup");

    const std::string target = folder.WriteText("target.bin", "kept");
    const std::string link = (folder.Path() / "link.bin").string();
    const std::string dangling = (folder.Path() / "dangling.bin").string();
    std::filesystem::create_symlink(target, link);
    std::filesystem::create_symlink(folder.Path() / "nowhere.bin", dangling);
    for (const std::string& held : {target, fresh, link, dangling})
    {
        SCOPED_TRACE(held);
        const NewFileOutcome refused = WriteNewFile(held, {bytesOf(lost)});
        EXPECT_FALSE(refused.created);
        EXPECT_EQ(refused.error, EEXIST);
    }
    EXPECT_EQ(Text(target), "kept");
    EXPECT_EQ(Text(fresh), "backup");
    EXPECT_FALSE(std::filesystem::exists(folder.Path() / "nowhere.bin"));
}

// A backup is written under a temporary name and takes its own name only
// when whole: a failed write leaves nothing under the name (and says what it
// could not remove), and a name taken while the file was written is kept.
TEST(NewFile, TakesItsNameOnlyWhenWholeAndNeverOverAnother)
{
    testkit::CScratchDirectory folder("romvise-output");
    const std::string backup = (folder.Path() / "image000.bkr").string();
    const std::string text = "backup";
    const std::span bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // The temporary file the sync is asked for, as the descriptor names it.
    const auto writtenFile = [](int fd)
    { return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string(); };
    struct Case
    {
        const char* what;
        std::function<int(const DurableCall&)> atFileSync;
        bool created;
        int error;
        bool leavesTemporary;
        std::string holds; // what the name holds afterwards; empty: nothing
    };
    const Case cases[] = {
        {"a sync that fails",
         [](const DurableCall&)
         {
             errno = EIO;
             return -1;
         },
         true, EIO, false, ""},
        {"a failure whose file cannot be removed",
         [&](const DurableCall& call)
         {
             // A folder in the file's place: unlink refuses it.
             const std::string temporary = writtenFile(call.fd);
             std::filesystem::remove(temporary);
             std::filesystem::create_directory(temporary);
             errno = EIO;
             return -1;
         },
         true, EIO, true, ""},
        {"a name taken while the file was written",
         [&](const DurableCall& call)
         {
             folder.WriteText("image000.bkr", "another");
             return MakeDurableCall(call);
         },
         false, EEXIST, false, "another"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(folder.Path());
        std::filesystem::create_directory(folder.Path());
        const DurableCallSeam previous = SetDurableCallSeam(
            [&](const DurableCall& call)
            { return call.step == DurableStep::SyncFile ? c.atFileSync(call) : MakeDurableCall(call); });
        const NewFileOutcome outcome = WriteNewFile(backup, {bytes});
        SetDurableCallSeam(previous);
        EXPECT_EQ(outcome.created, c.created);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(Text(backup), c.holds);
        EXPECT_EQ(EntriesIn(folder.Path()), (c.holds.empty() ? 0u : 1u) + (c.leavesTemporary ? 1u : 0u));
        if (c.leavesTemporary)
        {
            EXPECT_EQ(std::filesystem::path(outcome.leftover).parent_path(), folder.Path());
            EXPECT_TRUE(std::filesystem::is_directory(outcome.leftover)) << outcome.leftover;
            EXPECT_EQ(outcome.leftoverError, EISDIR);
        }
        else
        {
            EXPECT_EQ(outcome.leftover, "");
        }
    }
}

// The state folder's rule: even a name nothing holds is written through a
// temporary file, with the mode asked for; a link in the name's place is
// replaced, never written through; a folder that is missing makes nothing.
TEST(DurableFile, TakesTheNameWholeWithTheModeAskedFor)
{
    testkit::CScratchDirectory folder("romvise-output");
    const std::string text = "record";
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    const std::string fresh = (folder.Path() / "fresh.rec").string();
    const DurableFileOutcome made = ReplaceFileDurably(fresh, 0600, {bytes});
    EXPECT_EQ(made.status, OutputFileStatus::Written);
    EXPECT_EQ(made.folderError, 0);
    EXPECT_EQ(Text(fresh), "record");
    EXPECT_EQ(ModeOf(fresh), 0600u);

    const std::string target = folder.WriteText("target.bin", "kept");
    const std::string link = (folder.Path() / "link.rec").string();
    std::filesystem::create_symlink(target, link);
    EXPECT_EQ(ReplaceFileDurably(link, 0600, {bytes}).status, OutputFileStatus::Written);
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_EQ(Text(link), "record");
    EXPECT_EQ(Text(target), "kept");
    EXPECT_EQ(EntriesIn(folder.Path()), 3u) << "no temporary file is left";

    const DurableFileOutcome nowhere =
        ReplaceFileDurably((folder.Path() / "missing" / "x.rec").string(), 0600, {bytes});
    EXPECT_EQ(nowhere.status, OutputFileStatus::CannotCreate);
    EXPECT_EQ(nowhere.error, ENOENT);
}

namespace
{
// The file a descriptor of this process refers to.
std::string FileOf(int fd)
{
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}
} // namespace

// A power loss keeps a record whole only when its bytes are on the disk
// before the rename makes them the record, and the rename itself is on the
// disk (the folder synced) before the writer goes on. Each system call is
// seen as it is made, with the file or folder it acts on and what the
// record's name and the synced file hold at that moment.
TEST(DurableFile, SyncsTheFileBeforeTheRenameAndTheFolderAfterIt)
{
    testkit::CScratchDirectory folder("romvise-output");
    const std::string record = folder.WriteText("update.rec", "old");
    std::string temporary;
    std::vector<std::string> seen;
    const DurableCallSeam previous = SetDurableCallSeam(
        [&](const DurableCall& call)
        {
            switch (call.step)
            {
            case DurableStep::SyncFile:
                temporary = FileOf(call.fd);
                seen.push_back("sync file holding " + Text(temporary) + ", record " + Text(record));
                break;
            case DurableStep::Rename:
                seen.push_back(std::string("rename ") +
                               (call.from == temporary ? "the synced file" : call.from) + " to " +
                               call.to + ", record " + Text(record));
                break;
            case DurableStep::SyncFolder:
                seen.push_back("sync folder " + FileOf(call.fd) + ", record " + Text(record));
                break;
            case DurableStep::Remove:
                seen.push_back("remove " + call.to);
                break;
            case DurableStep::RenameNoReplace:
                seen.push_back("rename " + call.from + " to the free name " + call.to);
                break;
            }
            return MakeDurableCall(call);
        });
    const std::string text = "new";
    const DurableFileOutcome written = ReplaceFileDurably(
        record, 0600, {std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())});
    SetDurableCallSeam(previous);

    EXPECT_EQ(written.status, OutputFileStatus::Written);
    EXPECT_EQ(std::filesystem::path(temporary).parent_path(),
              std::filesystem::canonical(folder.Path()));
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "sync file holding new, record old",
                        "rename the synced file to " + record + ", record old",
                        "sync folder " + std::filesystem::canonical(folder.Path()).string() +
                            ", record new"}));
    EXPECT_EQ(Text(record), "new");

    // Without the seam the calls are the system's own: a descriptor that is
    // not open cannot be synced.
    errno = 0;
    EXPECT_EQ(MakeDurableCall({.step = DurableStep::SyncFile, .fd = -1}), -1);
    EXPECT_EQ(errno, EBADF);
}

// An output file under a name nothing had is written to a hidden temporary
// file and takes the name only when whole and synced: while it is written
// nothing has the name (a run killed then leaves no partial file there), and
// a file that took the name meanwhile is kept and the write refused.
TEST(OutputFile, ANewFileTakesItsNameOnlyWhenWholeAndNeverOverAnother)
{
    testkit::CScratchDirectory folder("romvise-output");
    const std::string saved = (folder.Path() / "saved.rom").string();
    struct Case
    {
        const char* what;
        bool nameTaken; // another file takes the name while this one is written
    };
    for (const Case& c : {Case{"a name that stays free", false}, Case{"a name taken", true}})
    {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(saved);
        bool nameHeldAtSync = true;
        const DurableCallSeam previous = SetDurableCallSeam(
            [&](const DurableCall& call)
            {
                if (call.step == DurableStep::SyncFile)
                {
                    nameHeldAtSync = std::filesystem::exists(saved);
                    if (c.nameTaken)
                    {
                        folder.WriteText("saved.rom", "another");
                    }
                }
                return MakeDurableCall(call);
            });
        const OutputFileOutcome outcome = Write(saved, "firmware");
        SetDurableCallSeam(previous);
        EXPECT_FALSE(nameHeldAtSync) << "the partial file had the name";
        EXPECT_EQ(outcome.status,
                  c.nameTaken ? OutputFileStatus::CannotCreate : OutputFileStatus::Written);
        EXPECT_EQ(outcome.error, c.nameTaken ? EEXIST : 0);
        EXPECT_EQ(Text(saved), c.nameTaken ? "another" : "firmware");
        EXPECT_EQ(EntriesIn(folder.Path()), 1u) << "no temporary file is left";
    }
}

// A run killed while it wrote an output file left its temporary file: the
// next write of that name removes it, but never a live writer's (it holds
// its lock), a hidden file of another name (a user's own may look like a
// temporary) or a link.
TEST(OutputFile, AStaleTemporaryIsRemovedByTheNextWriteOfItsName)
{
    testkit::CScratchDirectory folder("romvise-output");
    const std::string stale = folder.WriteText(".new.rom.partial-Ab12Cd", "part");
    const std::string live = folder.WriteText(".new.rom.partial-Zz99Yy", "part");
    const std::vector<std::string> kept = {
        live,
        folder.WriteText(".profile.Ab12Cd", "the user's"),
        folder.WriteText(".notes.partial-draft1", "the user's"),
        folder.WriteText(".other.rom.partial-Ab12Cd", "another name's"),
        folder.WriteText(".new.rom.partial-Ab12C", "not the writer's name"),
        folder.WriteText(".new.rom.partial-dr@ft1", "not the writer's name"),
    };
    const std::filesystem::path link = folder.Path() / ".new.rom.partial-Lk12Cd";
    std::filesystem::create_symlink(stale, link);
    const CFileDescriptor liveLock(::open(live.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(liveLock.Get(), LOCK_EX | LOCK_NB), 0);

    EXPECT_EQ(Write((folder.Path() / "new.rom").string(), "firmware").status,
              OutputFileStatus::Written);
    EXPECT_FALSE(std::filesystem::exists(stale));
    for (const std::string& name : kept)
    {
        EXPECT_TRUE(std::filesystem::exists(name)) << name;
    }
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// A removal that fails is never taken for one that was done: the entry
// stays and its removal says why; an entry that is not there is removed.
TEST(DurableFile, ARemovalThatFailsIsNotCountedAsDone)
{
    testkit::CScratchDirectory folder("romvise-output");
    const std::string record = folder.WriteText("update.rec", "record");
    const DurableCallSeam previous = SetDurableCallSeam(
        [](const DurableCall& call)
        {
            if (call.step == DurableStep::Remove)
            {
                errno = EIO;
                return -1;
            }
            return MakeDurableCall(call);
        });
    const int failed = RemoveFileEntry(record);
    SetDurableCallSeam(previous);
    EXPECT_EQ(failed, EIO);
    EXPECT_EQ(Text(record), "record");

    EXPECT_EQ(RemoveFileEntry(record), 0);
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_EQ(RemoveFileEntry(record), 0) << "nothing there is nothing to remove";
}

// A rename that replaces nothing: the entry takes a free name, and a name
// anything has (a file, a folder, a link to nothing) stays with it, the entry
// where it was. The call passes through the seam as a step of its own; where
// the file system refuses the flag (the seam answers as NFS or an old kernel
// would), the name is looked up and a free one taken by a plain rename.
TEST(DurableFile, ARenameThatReplacesNothingLeavesWhatHasTheName)
{
    struct Case
    {
        const char* what;
        int refusal; // the error the seam answers RenameNoReplace with; 0: none
        std::vector<DurableStep> toFreeName;
    };
    const Case cases[] = {
        {"renameat2 takes the flag", 0, {DurableStep::RenameNoReplace, DurableStep::SyncFolder}},
        {"the file system refuses the flag", EINVAL,
         {DurableStep::RenameNoReplace, DurableStep::Rename, DurableStep::SyncFolder}},
        {"the kernel knows no renameat2", ENOSYS,
         {DurableStep::RenameNoReplace, DurableStep::Rename, DurableStep::SyncFolder}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        testkit::CScratchDirectory folder("romvise-output");
        const std::string from = folder.WriteText("update.rec", "record");
        std::vector<DurableStep> steps;
        const DurableCallSeam previous = SetDurableCallSeam(
            [&](const DurableCall& call)
            {
                steps.push_back(call.step);
                if (c.refusal != 0 && call.step == DurableStep::RenameNoReplace)
                {
                    errno = c.refusal;
                    return -1;
                }
                return MakeDurableCall(call);
            });
        const std::string taken = folder.WriteText("kept-file.rec", "another record");
        const std::string takenFolder = (folder / "kept-folder.rec").string();
        std::filesystem::create_directory(takenFolder);
        const std::string takenLink = (folder / "kept-link.rec").string();
        std::filesystem::create_symlink(folder / "nowhere", takenLink);
        for (const std::string& name : {taken, takenFolder, takenLink})
        {
            SCOPED_TRACE(name);
            EXPECT_EQ(RenameFileEntryNoReplace(from, name), EEXIST);
            EXPECT_EQ(Text(from), "record");
        }
        EXPECT_EQ(Text(taken), "another record");
        EXPECT_TRUE(std::filesystem::is_directory(takenFolder));
        EXPECT_TRUE(std::filesystem::is_symlink(takenLink));

        const std::string free = (folder / "kept-free.rec").string();
        steps.clear();
        EXPECT_EQ(RenameFileEntryNoReplace(from, free), 0);
        SetDurableCallSeam(previous);
        EXPECT_EQ(Text(free), "record");
        EXPECT_FALSE(std::filesystem::exists(from));
        EXPECT_EQ(steps, c.toFreeName);
    }
}

// A writer killed on the spot before its file is whole on the disk leaves
// nothing under the name, only its temporary file, which the next write of
// the name removes.
TEST(OutputFile, AWriterKilledBeforeItsSyncLeavesNoFileUnderTheName)
{
    testkit::CScratchDirectory folder("romvise-output");
    const std::string saved = (folder.Path() / "saved.rom").string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        SetDurableCallSeam(
            [](const DurableCall& call)
            {
                if (call.step == DurableStep::SyncFile)
                {
                    ::raise(SIGKILL);
                }
                return MakeDurableCall(call);
            });
        Write(saved, "firmware");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(saved)));
    EXPECT_EQ(EntriesIn(folder.Path()), 1u) << "the killed writer's temporary file";

    EXPECT_EQ(Write(saved, "again").status, OutputFileStatus::Written);
    EXPECT_EQ(EntriesIn(folder.Path()), 1u) << "only the file written";
}

// A writer holds the lock of its temporary file until the file has its name,
// so the clean-up another run makes of temporary files that killed writers
// left (RemoveStaleTemporary: unfinished backups, output files' partial
// files) keeps it at every step until then: after its bytes are written and
// when it is renamed over an old file. The write then ends whole.
TEST(NewFile, ALiveWritersTemporaryOutlastsAnotherRunsCleanUp)
{
    testkit::CScratchDirectory folder("romvise-output");
    const std::string text = "firmware";
    const std::span bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    struct Case
    {
        const char* what;
        const char* name;
        const char* old; // what the name holds before the write; null: nothing
        std::function<bool(const std::string& path)> write; // true: written
    };
    const Case cases[] = {
        {"a backup", "image000.bkr", nullptr,
         [&](const std::string& path) { return WriteNewFile(path, {bytes}).created; }},
        {"a new output file", "saved.rom", nullptr,
         [&](const std::string& path)
         { return WriteOutputFile(path, {bytes}).status == OutputFileStatus::Written; }},
        {"an output file over an old one", "saved.rom", "old",
         [&](const std::string& path)
         { return WriteOutputFile(path, {bytes}).status == OutputFileStatus::Written; }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(folder.Path());
        std::filesystem::create_directory(folder.Path());
        const std::string path = (folder.Path() / c.name).string();
        if (c.old != nullptr)
        {
            folder.WriteText(c.name, c.old);
        }
        std::vector<std::string> cleanUps;
        const auto cleanUp = [&](const std::string& temporary, const char* step)
        {
            const int removal = RemoveStaleTemporary(temporary);
            cleanUps.push_back(std::string(step) + ": " +
                               (removal == EWOULDBLOCK ? "kept"
                                : removal == 0         ? "removed"
                                                       : std::strerror(removal)));
        };
        const DurableCallSeam previous = SetDurableCallSeam(
            [&](const DurableCall& call)
            {
                if (call.step == DurableStep::SyncFile)
                {
                    const std::string temporary =
                        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(call.fd))
                            .string();
                    cleanUp(temporary, "at the sync");
                }
                if (call.step == DurableStep::Rename)
                {
                    cleanUp(call.from, "at the rename");
                }
                return MakeDurableCall(call);
            });
        const bool written = c.write(path);
        SetDurableCallSeam(previous);

        std::vector<std::string> expected = {"at the sync: kept"};
        if (c.old != nullptr)
        {
            expected.push_back("at the rename: kept");
        }
        EXPECT_EQ(cleanUps, expected);
        EXPECT_TRUE(written);
        EXPECT_EQ(Text(path), "firmware");
        EXPECT_EQ(EntriesIn(folder.Path()), 1u) << "no temporary file is left";
    }
}
