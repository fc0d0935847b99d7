// A run's clean-up of the state folder when 5000 display notes that stay
// are in it (each with its lock, and a stale temporary file beside each on
// the first pass): the ended runs' notes taken (each lock taken, its stale
// temporary files removed, the note read), the ended runs' D3 cold entries
// looked for, and the run's own D3 cold entry claimed and removed. Prints
// the first pass, the best of the next ones, and beside them the floor of
// the same work: one listing of the folder and each note's lock opened and
// taken and the note read, by hand. A clean-up that lists the folder once a
// note grows with the square of the notes and shows as a ratio in the
// thousands.

#include "core/D3Cold.h"
#include "core/DisplayNotes.h"
#include "testkit/ScratchDirectory.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr int kNotes = 5000;
constexpr int kPasses = 5;

double Seconds(const std::function<void()>& action)
{
    const auto start = std::chrono::steady_clock::now();
    action();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double BestSeconds(const std::function<void()>& action)
{
    double best = 1e9;
    for (int pass = 0; pass < kPasses; ++pass)
    {
        best = std::min(best, Seconds(action));
    }
    return best;
}

// The note's function: each of the 5000 on a bus, device and function of
// its own.
std::string Function(int index)
{
    char text[16];
    std::snprintf(text, sizeof text, "0000:%02x:%02x.%x", index / 256, (index / 8) % 32,
                  index % 8);
    return text;
}

void WriteFile(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
}

// Notes whose drivers cannot be bound (their functions are not in this
// machine) stay from run to run; so do their locks.
void MakeStaleNotes(const std::filesystem::path& folder)
{
    for (int index = 0; index < kNotes; ++index)
    {
        const std::string function = Function(index);
        const std::filesystem::path note = DisplayNotePath(folder.string(), function);
        WriteFile(note, "function " + function + "\ndriver korvan\n");
        std::filesystem::path lock = note;
        WriteFile(lock.replace_extension(".lock"), "");
        WriteFile(folder / ("." + note.filename().string() + ".Ab12Cd"), "function ");
    }
}

void RunsCleanUp(const std::string& folder)
{
    const DisplayNotesFound notes = TakeEndedRunsNotes(folder);
    if (notes.ended.size() != kNotes)
    {
        std::fprintf(stderr, "found %zu notes of %d\n", notes.ended.size(), kNotes);
    }
    TakeEndedRunsD3ColdEntries(folder);
    CRunD3ColdEntry own(folder, {Function(0)});
    own.Keep({});
}

// The least the same clean-up reads: the folder once, and each note's lock
// taken and the note read.
void Floor(const std::filesystem::path& folder)
{
    char bytes[256];
    for (const auto& entry : std::filesystem::directory_iterator(folder))
    {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".note"))
        {
            continue;
        }
        std::filesystem::path lockPath = entry.path();
        const int lock = ::open(lockPath.replace_extension(".lock").c_str(),
                                O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        const int note = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (lock < 0 || note < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0 ||
            ::read(note, bytes, sizeof bytes) <= 0)
        {
            std::fprintf(stderr, "cannot read %s\n", name.c_str());
        }
        ::close(note);
        ::close(lock);
    }
}
} // namespace

int main()
{
    testkit::CScratchDirectory scratch("romvise-state-bench");
    const std::filesystem::path folder = scratch.Path() / "romvise";
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    MakeStaleNotes(folder);

    const double first = Seconds([&] { RunsCleanUp(folder.string()); });
    const double again = BestSeconds([&] { RunsCleanUp(folder.string()); });
    const double floor = BestSeconds([&] { Floor(folder); });
    std::printf("a run's clean-up over %d stale notes:\n", kNotes);
    std::printf("  first run (removing %d stale temporary files)  %8.3f s\n", kNotes, first);
    std::printf("  each run after it (best of %d)                  %8.3f s  %6.1f us a note\n",
                kPasses, again, again * 1e6 / kNotes);
    std::printf("  floor: one listing, each lock taken, each note read %6.3f s\n", floor);
    std::printf("  ratio to the floor                              %8.1f\n", again / floor);
    return 0;
}
