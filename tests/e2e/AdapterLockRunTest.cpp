// romvise's writers waiting at their question while other runs try the same
// adapter: the board-data and Varnex writers, and a flash as before.

#include "AdapterHold.h"
#include "TerminalRun.h"

#include "testkit/TextCount.h"
#include "testkit/varnex/VarnexStoreBuilder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace
{
testkit::CVarnexStoreBuilder AdapterStore(const std::string& serial)
{
    return testkit::CVarnexStoreBuilder()
        .Img("G001.0001", 0x0800, 0x7E2B, 0x0001, 0x7E2B, true)
        .Obd("900-10800-0000-A01", "Board Of The Adapter", serial)
        .Oem({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
}

// The adapter's firmware holds a store; romuvise carries newer firmware.
void MakeStoreMachine(CProgramFolder& folder)
{
    folder.MakeMachine({MakeFirmware({.varnexStore = AdapterStore("SN-1").BuildRaw()})});
    ASSERT_EQ(folder.Stamp(MakeFirmware(kNewer)).exitCode, 0);
    folder.WriteFile("oem.bin", {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8});
    folder.WriteFile("new.vnx", AdapterStore("SN-2").BuildRaw());
    folder.WriteFile("new.rom", MakeFirmware({.version = 0x86041D00,
                                              .varnexStore = AdapterStore("SN-1").BuildRaw()}));
}

const char* const kAnswerPrompt = "Press 'y' to confirm (any other key to abort): ";
} // namespace

TEST(AdapterLockRun, AWaitingWriterHoldsTheAdapter)
{
    const WaitingWriter writers[] = {
        {MakeStoreMachine, {"--wrkrpn", "123456789"}, kAnswerPrompt},
        {MakeStoreMachine, {"--wroem", "oem.bin"}, kAnswerPrompt},
        {MakeStoreMachine, {"--flashvarnex", "new.vnx"}, kAnswerPrompt},
        {MakeStoreMachine, {"--backupvarnex"}, kAnswerPrompt},
        {MakeStoreMachine, {"new.rom"}, kAnswerPrompt},
    };
    for (const WaitingWriter& writer : writers)
    {
        SCOPED_TRACE(writer.arguments.front());
        ExpectTheWaitingWriterHoldsTheAdapter(writer);
    }
}

// A command that only reads the store takes no lock: it reads while a writer
// waits at its question.
TEST(AdapterLockRun, AReaderIsNotHeldOffByAWaitingWriter)
{
    CProgramFolder folder;
    MakeStoreMachine(folder);
    CTerminalRun waiting(folder.PathOf(""), {ROMVISE_PATH, "--wrkrpn", "123456789"});
    ASSERT_TRUE(waiting.Started());
    ASSERT_TRUE(waiting.WaitFor(kAnswerPrompt)) << waiting.Shown();
    const ProgramResult read = folder.Romvise("--rdoem oem-read.bin");
    EXPECT_EQ(read.exitCode, 0) << read.out << read.err;
    EXPECT_EQ(folder.ReadFile("oem-read.bin"),
              (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
    waiting.Type("n");
    EXPECT_EQ(waiting.Finish(), 2) << waiting.Shown();
}

namespace
{
std::string DisplayRecord(const CProgramFolder& folder)
{
    const std::vector<uint8_t> record = folder.ReadFile("display.txt");
    return {record.begin(), record.end()};
}
} // namespace

// The display driver is the machine's, not a run's: a run refused by the
// lock finds it as the waiting writer left it and gives back nothing it did
// not take (the writer's note, whose lock the living writer holds, is left
// alone), so the record shows the writer's unbind, the refused run's end
// with the driver still unbound, and the writer's bind once it is answered.
TEST(AdapterLockRun, ARefusedRunLeavesTheDisplayDriverToTheWriter)
{
    CProgramFolder folder;
    MakeStoreMachine(folder);
    CTerminalRun waiting(folder.PathOf(""), {ROMVISE_PATH, "new.rom"});
    ASSERT_TRUE(waiting.Started());
    ASSERT_TRUE(waiting.WaitFor(kAnswerPrompt)) << waiting.Shown();
    const std::string held = DisplayRecord(folder);

    const std::string note = folder.PathOf("display-0000-01-00.0.note");
    ASSERT_TRUE(std::filesystem::exists(note));

    const ProgramResult refused = folder.Updater("", "yyy");
    EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
    EXPECT_EQ(DisplayRecord(folder), held + "end 0000:01:00.0 unbound\n");
    EXPECT_EQ(refused.out.find("An earlier run ended"), std::string::npos) << refused.out;
    EXPECT_TRUE(std::filesystem::exists(note));

    waiting.Type("y");
    EXPECT_EQ(waiting.Finish(), 0) << waiting.Shown();
    EXPECT_EQ(DisplayRecord(folder), held + "end 0000:01:00.0 unbound\n"
                                            "bind 0000:01:00.0\n"
                                            "d3cold 0000:01:00.0 allowed\n"
                                            "end 0000:01:00.0 bound\n");
    EXPECT_FALSE(std::filesystem::exists(note));
}

// Two runs at once on one machine, which has one chip per adapter for every
// process: romuvise waits at its first adapter's question while romvise
// writes a product number into an adapter; then romuvise updates both. A run
// reads an adapter's chip, takes its board data and writes it all while it
// holds that adapter's lock, so the other adapter's new firmware carries
// romvise's product number; asked of the adapter romuvise holds, romvise is
// refused by the lock and writes nothing.
TEST(AdapterLockRun, TwoRunsAtOnceKeepBothWritesOrRefuseOne)
{
    struct Case
    {
        const char* index;
        bool refused;
    };
    for (const Case c : {Case{"1", false}, Case{"0", true}})
    {
        SCOPED_TRACE(std::string("romvise on adapter ") + c.index);
        CProgramFolder folder;
        const std::vector<uint8_t> store = AdapterStore("SN-1").BuildRaw();
        folder.MakeMachine({MakeFirmware({.varnexStore = store}),
                            MakeFirmware({.varnexStore = store})});
        ASSERT_EQ(folder.Stamp(MakeFirmware({.version = 0x86041C00, .varnexStore = store}))
                      .exitCode,
                  0);
        CTerminalRun updater(folder.PathOf(""), {folder.PathOf("romuvise")});
        ASSERT_TRUE(updater.Started());
        ASSERT_TRUE(updater.WaitFor("Please press 'y' to continue: ")) << updater.Shown();
        updater.Type("y");
        ASSERT_TRUE(updater.WaitFor("('s' to skip, 'a' to abort): ")) << updater.Shown();

        const ProgramResult written =
            folder.Romvise(std::string("--wrkrpn=222222222 --auto --index=") + c.index);

        EXPECT_EQ(written.exitCode != 0, c.refused) << written.out << written.err;
        updater.Type("y");
        ASSERT_TRUE(updater.WaitFor("('s' to skip, 'a' to abort): ")) << updater.Shown();
        updater.Type("y");
        EXPECT_EQ(updater.Finish(), 0) << updater.Shown();
        const size_t index = std::stoul(c.index);
        const std::vector<uint8_t> chip = folder.Chip(index);
        EXPECT_EQ(Contains(std::string(chip.begin(), chip.end()), "222222222"), !c.refused);
        EXPECT_EQ(testkit::CountOf(updater.Shown(), "Update successful."), 2u) << updater.Shown();
    }
}

// A backup while another run holds the adapter over a stopped update's
// record (it waits at its question, and will write) saves the firmware the
// record holds, and says that run is updating the adapter rather than that
// the update did not finish.
TEST(AdapterLockRun, ABackupDuringAnotherRunsUpdateSaysThatRunHoldsTheAdapter)
{
    CProgramFolder folder;
    MakeStoreMachine(folder);
    const std::vector<uint8_t> board = folder.Chip(0);
    const std::vector<uint8_t> text = folder.ReadFile("machine.json");
    nlohmann::json machine = nlohmann::json::parse(text.begin(), text.end());
    for (nlohmann::json& function : machine["pci"])
    {
        if (function.contains("model") && function["model"].contains("eeprom"))
        {
            function["model"]["eeprom"]["faults"]["stop_after_programs"] = 3;
        }
    }
    folder.UseMachine(machine);
    ASSERT_EQ(folder.Romvise("--auto new.rom").exitCode, kStoppedExitCode);
    PowerBackOn(folder);

    for (const char* backups : {"saved", "later"})
    {
        std::filesystem::create_directory(folder.PathOf(backups));
    }
    CTerminalRun waiting(folder.PathOf(""), {ROMVISE_PATH, "new.rom"});
    ASSERT_TRUE(waiting.Started());
    ASSERT_TRUE(waiting.WaitFor(kAnswerPrompt)) << waiting.Shown();
    const ProgramResult backup = folder.Updater("-b saved");
    EXPECT_EQ(backup.exitCode, 0) << backup.out << backup.err;
    EXPECT_TRUE(Contains(backup.out, "NOTE: Another run is updating this display adapter (it holds " +
                                         folder.PathOf("update-0000-01-00.0.lock") +
                                         "); the backup saves the firmware it held before that "
                                         "update.\n"))
        << backup.out;
    EXPECT_FALSE(Contains(backup.out, "did not finish")) << backup.out;
    const std::vector<uint8_t> saved = folder.ReadFile("saved/image000.bkr");
    ASSERT_GT(saved.size(), 1024u);
    EXPECT_TRUE(std::equal(saved.begin(), saved.end() - 1024, board.begin()))
        << "the firmware before the stopped update";
    waiting.Type("n");
    EXPECT_EQ(waiting.Finish(), 2) << waiting.Shown();

    // Once that run has ended, the record is again an update that did not
    // finish.
    // Other software's POSIX lock on the lock file is no run of these
    // programs.
    const int other = ::open(folder.PathOf("update-0000-01-00.0.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    struct flock whole{};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(other, F_SETLK, &whole), 0);
    const ProgramResult later = folder.Updater("-b later");
    ::close(other);
    EXPECT_TRUE(Contains(later.out, "NOTE: The last update of this display adapter did not "
                                    "finish; the backup saves the firmware it held before.\n"))
        << later.out;

    // Where no run can test whether a writer holds the adapter, the backup
    // says it may be either.
    std::filesystem::remove(folder.PathOf("update-0000-01-00.0.held"));
    std::filesystem::create_directory(folder.PathOf("update-0000-01-00.0.held"));
    std::filesystem::create_directory(folder.PathOf("either"));
    const ProgramResult either = folder.Updater("-b either");
    EXPECT_TRUE(Contains(either.out,
                         "NOTE: The last update of this display adapter did not finish, or "
                         "another run is updating it now (this run cannot tell which from " +
                             folder.PathOf("update-0000-01-00.0.lock") +
                             "); the backup saves the firmware it held before that update.\n"))
        << either.out;
}
