// The adapter session: the engine's settings read once, one session per
// adapter, no erase or program outside a recorded write, the record saved
// (with what the chip held) before the first erase, a pending record's
// content before proved on the chip before the next write, the console only
// on a claimed adapter, the display driver and the adapter's lock given back
// on every way out, and a card sighted for the meeting of records and cards
// only where it reads as it is and no other run may be writing it.

#include "BoardFirmware.h"
#include "FakeEEPROM.h"
#include "FakeLoader.h"
#include "FirmwareImages.h"
#include "FlasherMachine.h"
#include "WatchingRecords.h"
#include "core/Exceptions.h"
#include "core/NewFile.h"
#include "core/StateFolder.h"
#include "flasher/AdapterSessionImpl.h"
#include "flasher/UpdateRecordFiles.h"
#include "testkit/CapturedOutput.h"
#include "testkit/Deadline.h"
#include "testkit/ErrorOf.h"
#include "testkit/TextCount.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using testkit::ErrorOf;

namespace
{
AdapterOpening WritingOpening(CFlasherMachine& rig)
{
    AdapterOpening opening;
    opening.use = AdapterUse::Writes;
    opening.bus = rig.bus;
    opening.eeproms = rig.database;
    return opening;
}

// Begins, on a session over the part claimed to write, a field write that
// changes one byte of what the part holds: the error that stops it.
std::string FieldWriteError(CFlasherMachine& rig, CFakeEEPROM& part, IUpdateRecords* records)
{
    CRefPtr<IAdapterSession> session(new CAdapterSessionImpl(rig.Adapter(0), &part, records,
                                                             EngineSettings{}, nullptr, true));
    session->Use(AdapterUse::Writes, *rig.ui, &rig.log);
    std::vector<uint8_t> target = part.bytes;
    target[0x100] = 0x00;
    return ErrorOf([&] { session->BeginWrite(UpdateWriteKind::Field, target, *rig.ui, &rig.log); });
}

// Opens the first adapter's session as `opening` says, identifies its part,
// reads the part's first 4 KiB through it and closes it: a run's first read,
// where a pending record is met. The records are taken off the flasher after.
// False where the part is not identified (nothing is read then).
bool ReadTheHeadThroughASession(CFlasherMachine& rig, const AdapterOpening& opening)
{
    CRefPtr<IAdapterSession> session =
        rig.flasher->OpenAdapterSession(rig.Adapter(0), opening, rig.ui, &rig.log);
    if (!session->EEPROM()->Identify(rig.database.get(), rig.log))
    {
        return false;
    }
    session->EEPROM()->ReadImage(nullptr, 0x1000, rig.log);
    session = nullptr;
    rig.flasher->SetUpdateRecords(nullptr);
    return true;
}
} // namespace

TEST(AdapterSession, SettingsAreReadFromTheCommandLineOnce)
{
    SetCommandLine({"noretries", "mergevarnex", "romout=out.rom", "altdevid=4660", "offswdriver"});
    const EngineSettings read = EngineSettings::FromCommandLine(*ICommandLine::GetInstance());
    EXPECT_EQ(read.retries, 1);
    EXPECT_TRUE(read.mergeVarnex);
    EXPECT_TRUE(read.keepDisplayDriver);
    EXPECT_EQ(read.romOut, "out.rom");
    EXPECT_EQ(read.altDeviceId, 4660);
    EXPECT_EQ(read.romIn, std::nullopt);
    EXPECT_FALSE(read.wiuConsole) << "an option this command line lacks reads as not set";

    CRefPtr<CFlasherImpl> engine(new CFlasherImpl(read));
    SetCommandLine({});
    EXPECT_TRUE(engine->Settings().mergeVarnex) << "the engine keeps what it read";
    EXPECT_EQ(engine->Settings().romOut, "out.rom");
}

// Software SPI is the engine's setting, read from the command line with the
// others, and each microcode loader the engine asks for gets it.
TEST(AdapterSession, TheSoftwareSpiChoiceReachesTheMicrocodeLoader)
{
    for (const bool asked : {true, false})
    {
        SCOPED_TRACE(asked);
        CFlasherMachine rig({{0x0900, 9, MakeFirmware()}},
                            asked ? std::vector<std::string>{"swspi"} : std::vector<std::string>{});
        EngineSettings settings = MachineSettings();
        settings.noKestrix = false;
        rig.flasher = new CFlasherImpl(settings);
        CRefPtr<CFakeLoader> loader(new CFakeLoader);
        std::vector<MicrocodeLoaderRequest> requests;
        rig.flasher->SetMicrocodeLoaderFactory(RecordingLoaderFactory(*loader, requests));
        rig.flasher->OpenAdapterSession(rig.Adapter(0), WritingOpening(rig), rig.ui, &rig.log);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].softwareSpi, asked);
    }
}

TEST(AdapterSession, OneSessionPerAdapterAndNoWriteOutsideARecordedWrite)
{
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    CRefPtr<CWatchingRecords> records(new CWatchingRecords);
    rig.flasher->SetUpdateRecords(records.get());
    const AdapterOpening opening = WritingOpening(rig);
    CRefPtr<IAdapterSession> first =
        rig.flasher->OpenAdapterSession(rig.Adapter(0), opening, rig.ui, &rig.log);
    CRefPtr<IAdapterSession> again =
        rig.flasher->OpenAdapterSession(rig.Adapter(0), opening, rig.ui, &rig.log);
    EXPECT_EQ(first.get(), again.get()) << "an open session is reused";

    CRefPtr<IEEPROM> eeprom = first->EEPROM();
    ASSERT_TRUE(eeprom->Identify(rig.database.get(), rig.log));
    rig.Chip(0).ClearHistory();
    const std::vector<uint8_t> before = rig.ChipBytes(0);
    EXPECT_EQ(ErrorOf([&] { eeprom->EraseChip(nullptr, rig.log); }),
              "EEPROM write outside a recorded write");
    EXPECT_EQ(ErrorOf([&] { eeprom->ErasePages(nullptr, 0, 0x1000, false, rig.log); }),
              "EEPROM write outside a recorded write");
    EXPECT_TRUE(rig.Chip(0).Erases().empty());
    EXPECT_TRUE(rig.Chip(0).Programs().empty());
    EXPECT_TRUE(rig.ChipBytes(0) == before);
    EXPECT_TRUE(records->begun.empty());

    // A finished write closes: the next erase needs a write of its own.
    first->BeginWrite(UpdateWriteKind::Test, before, *rig.ui, &rig.log);
    first->FinishWrite();
    EXPECT_EQ(records->finishes, 1);
    EXPECT_EQ(ErrorOf([&] { eeprom->EraseChip(nullptr, rig.log); }),
              "EEPROM write outside a recorded write");
    EXPECT_TRUE(rig.Chip(0).Erases().empty());
    rig.flasher->SetUpdateRecords(nullptr);
}

// A write whose record begins from the chip changes the units of its
// firmware first, under a mark that vouches nothing changed from its
// firmware's last changed unit on, and marks its record before it changes
// that unit and the board's data behind it; its progress shows one line. A
// write that changes only the board's data marks that from its first change.
TEST(AdapterSession, AWriteMarksItsRecordBeforeItChangesItsFirmwaresLastUnit)
{
    const size_t unit = 4096;
    std::vector<uint8_t> before = BoardFirmware("SERIAL01", {0xB0, 0xA4}, {.length = 0x3000});
    before.resize(512 * 1024, 0xFF);
    std::vector<uint8_t> firmwareChanged = before;
    firmwareChanged[0x100] ^= 0x5A;
    firmwareChanged[unit + 0x100] ^= 0x5A;
    firmwareChanged[0x3000 + 0x40] ^= 0x01;
    std::vector<uint8_t> dataChanged = before;
    dataChanged[0x3000 + 0x40] ^= 0x01;
    struct Case
    {
        const char* name;
        const std::vector<uint8_t>& target;
        std::vector<WriteProgress> marks;
    };
    const Case cases[] = {
        {"firmware and data",
         firmwareChanged,
         {WriteProgress::ChangingItsFirmware, WriteProgress::Changing}},
        {"the data alone", dataChanged, {WriteProgress::Changing}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CFlasherMachine rig({{0x0800, 8, before}});
        CRefPtr<CWatchingRecords> records(new CWatchingRecords);
        std::vector<std::vector<uint8_t>> chipAtMark;
        records->onMark = [&](WriteProgress) { chipAtMark.push_back(rig.ChipBytes(0)); };
        rig.flasher->SetUpdateRecords(records.get());
        CRefPtr<IAdapterSession> session =
            rig.flasher->OpenAdapterSession(rig.Adapter(0), WritingOpening(rig), rig.ui, &rig.log);
        CRefPtr<IEEPROM> eeprom = session->EEPROM();
        ASSERT_TRUE(eeprom->Identify(rig.database.get(), rig.log));
        ASSERT_TRUE(rig.ChipBytes(0) == before);
        session->BeginWrite(UpdateWriteKind::Flash, c.target, *rig.ui, &rig.log);
        CRefPtr<IROMImage> image =
            IROMImage::CreateFromBuffer(c.target.data(), static_cast<uint32_t>(c.target.size()));
        image->SetOffsetMode(false);
        EXPECT_EQ(eeprom->WriteImage(rig.ui.get(), 0, image.get(), 0,
                                     static_cast<uint32_t>(c.target.size()), true, true, rig.log),
                  c.target.size());
        EXPECT_EQ(records->marks, c.marks);
        if (c.marks.size() == 2)
        {
            // At the second mark: the first unit written, the second (the
            // firmware's last changed one) and the data as before.
            std::vector<uint8_t> expected = before;
            std::copy_n(c.target.begin(), unit, expected.begin());
            EXPECT_TRUE(chipAtMark.at(1) == expected);
        }
        EXPECT_TRUE(rig.ChipBytes(0) == c.target);
        EXPECT_EQ(testkit::CountOf(rig.uiErr.str(), "\n"), 1u) << rig.uiErr.str();
        rig.flasher->SetUpdateRecords(nullptr);
    }
}

// The protection changes only on an adapter whose pending record the session
// has met: a session opened to read has not claimed the adapter.
TEST(AdapterSession, NoProtectionChangeBeforeTheAdapterIsClaimed)
{
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    CRefPtr<CWatchingRecords> records(new CWatchingRecords);
    rig.flasher->SetUpdateRecords(records.get());
    AdapterOpening opening = WritingOpening(rig);
    opening.use = AdapterUse::Reads;
    CRefPtr<IEEPROM> eeprom =
        rig.flasher->OpenAdapterSession(rig.Adapter(0), opening, rig.ui, &rig.log)->EEPROM();
    ASSERT_TRUE(eeprom->Identify(rig.database.get(), rig.log));
    const uint8_t status = rig.Chip(0).Status();

    EXPECT_EQ(ErrorOf([&] { eeprom->SetProtection(true, rig.log); }),
              "EEPROM protection changed before the adapter was claimed");
    EXPECT_EQ(rig.Chip(0).Status(), status) << "the status register as it was";
    rig.flasher->SetUpdateRecords(nullptr);
}

// An opening that asks raises the adapter's clocks before anything else; a
// kind that cannot raise them is noted in the log and opened all the same.
TEST(AdapterSession, AnOpeningRaisesTheClocksOnlyWhenItAsks)
{
    const std::string noted =
        "Failed to raise ROM and uC perf clocks.\nFlashing on blank EEPROMs will be slow.\n";
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    AdapterOpening opening = WritingOpening(rig);
    opening.handOverDisplay = false;
    opening.select = false;
    rig.flasher->OpenAdapterSession(rig.Adapter(0), opening, rig.ui, &rig.log);
    EXPECT_EQ(rig.Logged().find(noted), std::string::npos);

    const size_t before = rig.Logged().size();
    opening.raiseClocks = true;
    CRefPtr<IAdapterSession> session =
        rig.flasher->OpenAdapterSession(rig.Adapter(0), opening, rig.ui, &rig.log);
    EXPECT_EQ(rig.Logged().substr(before, noted.size()), noted) << "before anything else";
    EXPECT_TRUE(session->EEPROM()->Identify(rig.database.get(), rig.log));
}

// A pending record is announced through the user interface the session is
// given, in the words of what the session is open for (a write's once the
// part is identified and read), and not at all when the opening says so;
// nothing of it goes straight to standard output. A write's session that
// finds the chip still holding the record's content before removes the
// record under a note of its own.
TEST(AdapterSession, APendingRecordIsAnnouncedThroughTheUserInterface)
{
    const std::string reads =
        "NOTE: This display adapter has an unfinished update (a firmware update): the same "
        "update again (romuvise, or romvise with the same file) finishes it. Nothing is "
        "written now.\n";
    const std::string saves =
        "NOTE: The last update of this display adapter (a firmware update) did not finish; the "
        "firmware it held before is read in place of the chip, and the same update again "
        "(romuvise, or romvise with the same file) finishes it.\n";
    // A writing session that read the record and closes without a write
    // (its run was refused) promises nothing, and names the run of this
    // adapter alone that finishes the record.
    const std::string writes =
        "NOTE: The last update of this display adapter did not finish, and this run did not "
        "write: its record stays, and romvise --pcisegbus=0:1:0.0 FILE finishes it, FILE being "
        "the firmware file this display adapter is to hold.\n";
    const std::string unchanged =
        "NOTE: An earlier update of this display adapter was stopped before it changed the "
        "firmware; nothing is left to finish.\n";
    struct Case
    {
        AdapterUse use;
        bool announce;
        std::string shown; // empty: no note at all
        bool chipAsBefore = false;
    };
    const Case cases[] = {
        {AdapterUse::Reads, true, reads},   {AdapterUse::Saves, true, saves},
        {AdapterUse::Shows, true, saves},   {AdapterUse::Writes, true, writes},
        {AdapterUse::Reads, false, ""},     {AdapterUse::Saves, false, ""},
        {AdapterUse::Writes, false, ""},    {AdapterUse::Writes, true, unchanged, true},
    };
    for (const Case& row : cases)
    {
        SCOPED_TRACE(static_cast<int>(row.use) * 100 + row.announce * 10 + row.chipAsBefore);
        CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
        CRefPtr<CWatchingRecords> records(new CWatchingRecords);
        records->pending = rig.ChipBytes(0);
        if (!row.chipAsBefore)
        {
            // The stopped write changed the part's last byte.
            records->pending->back() ^= 0xFF;
            records->target = rig.ChipBytes(0);
        }
        rig.flasher->SetUpdateRecords(records.get());
        // The part holds the board's content or the record's target whole,
        // as a board given the same data would: where a writing session asks,
        // the user says it is the record's board.
        rig.console->keys.push_back('y');
        AdapterOpening opening = WritingOpening(rig);
        opening.use = row.use;
        opening.announcePending = row.announce;
        testkit::CCapturedOutput console;
        ASSERT_TRUE(ReadTheHeadThroughASession(rig, opening));

        if (row.shown.empty())
        {
            EXPECT_EQ(rig.Shown().find("NOTE:"), std::string::npos) << rig.Shown();
        }
        else
        {
            EXPECT_NE(rig.Shown().find(row.shown), std::string::npos) << rig.Shown();
            EXPECT_EQ(testkit::CountOf(rig.Shown(), "NOTE:"), 1u) << rig.Shown();
        }
        EXPECT_EQ(records->finishes, row.chipAsBefore ? 1 : 0) << "the record removed";
        EXPECT_EQ(console.Text(), "") << "the session writes nothing to standard output itself";
    }
}

// A field update, a deletion and a whole-image flash each save the record,
// holding what the chip held, before the chip's first erase, and remove it
// after the read-back.
TEST(AdapterSession, TheRecordIsSavedBeforeTheFirstErase)
{
    struct Writer
    {
        const char* name;
        void (*run)(CFlasherMachine& rig);
    };
    const Writer writers[] = {
        {"straps",
         [](CFlasherMachine& rig)
         {
             rig.flasher->UpdateStraps(rig.ui, rig.bus, rig.Adapter(0), rig.database, 0xA0, 0xB0,
                                       0xC0, 0xD0, &rig.log);
         }},
        {"delete",
         [](CFlasherMachine& rig)
         {
             rig.flasher->DeleteVbios(rig.ui, rig.bus, rig.Adapter(0), rig.database, true,
                                      &rig.log);
         }},
    };
    for (const Writer& writer : writers)
    {
        SCOPED_TRACE(writer.name);
        CFlasherMachine rig({{0x0800, 8, MakeFirmware({.length = 0x2000})}});
        const std::vector<uint8_t> before = rig.ChipBytes(0);
        CRefPtr<CWatchingRecords> records(new CWatchingRecords);
        size_t erasesAtBegin = 99;
        size_t programsAtBegin = 99;
        records->onBegin = [&]
        {
            erasesAtBegin = rig.Chip(0).Erases().size();
            programsAtBegin = rig.Chip(0).Programs().size();
        };
        rig.flasher->SetUpdateRecords(records.get());
        rig.Chip(0).ClearHistory();
        writer.run(rig);
        rig.flasher->SetUpdateRecords(nullptr);

        ASSERT_EQ(records->begun.size(), 1u);
        EXPECT_TRUE(records->begun[0] == before) << "the record holds what the chip held";
        EXPECT_EQ(erasesAtBegin, 0u);
        EXPECT_EQ(programsAtBegin, 0u);
        EXPECT_FALSE(rig.Chip(0).Erases().empty()) << "the writer erased after it";
        EXPECT_EQ(records->finishes, 1);
    }
}

// A record that cannot be used (its checksum does not match): the deletion
// is refused before any write, the display driver comes back, and the
// adapter's lock is free once the operation's session closed.
TEST(AdapterSession, ARefusedRecordGivesTheDriverAndTheAdapterBack)
{
    CFlasherMachine rig({{0x0800, 8, MakeFirmware({.length = 0x2000})}});
    const std::vector<uint8_t> chip = rig.ChipBytes(0);
    const UpdateRecordOwner owner{0, 1, 0, 0, rig.Adapter(0)->GetVendorID(),
                                  rig.Adapter(0)->GetDeviceID()};
    const std::filesystem::path record = rig.folder / "update-0000-01-00.0.rec";
    std::vector<uint8_t> damaged =
        EncodeUpdateRecord(owner, UpdateRecord{UpdateWriteKind::Field, chip, chip, std::nullopt});
    damaged.back() ^= 0x01;
    rig.folder.WriteBytes(record.filename(), damaged);
    CRefPtr<CUpdateRecordsImpl> records(new CUpdateRecordsImpl(rig.folder.Path()));
    rig.flasher->SetUpdateRecords(records.get());
    rig.Chip(0).ClearHistory();

    EXPECT_EQ(ErrorOf(
                  [&]
                  {
                      rig.flasher->DeleteVbios(rig.ui, rig.bus, rig.Adapter(0), rig.database,
                                               true, &rig.log);
                  }),
              "The update record " + record.string() +
                  " cannot be used: its checksum does not match. The display adapter is not "
                  "updated; the record is kept.");
    rig.flasher->SetUpdateRecords(nullptr);
    EXPECT_TRUE(rig.Chip(0).Erases().empty());
    EXPECT_TRUE(rig.ChipBytes(0) == chip);
    EXPECT_TRUE(std::filesystem::exists(record));
    EXPECT_TRUE(rig.DriverBound(0)) << "the display driver is back";
    CRefPtr<CUpdateRecordsImpl> another(new CUpdateRecordsImpl(rig.folder.Path()));
    // The lock went with the session: another run meets the record itself,
    // not a run that holds the adapter.
    EXPECT_EQ(ErrorOf([&] { another->PendingRecord(rig.Adapter(0)); }),
              "The update record " + record.string() +
                  " cannot be used: its checksum does not match. The display adapter is not "
                  "updated; the record is kept.");
}

// Before a write that aims elsewhere, a pending record's content before is
// written back and read back: a write-back that reads back different stops
// the write before its own record is begun.
TEST(AdapterSession, AWriteBackThatReadsBackDifferentStopsTheWrite)
{
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    // A part that takes every write but reads its first byte back flipped.
    CRefPtr<CFakeEEPROM> part(new CFakeEEPROM(256, 4, true));
    const std::vector<uint8_t> firmware = MakeFirmware();
    std::copy(firmware.begin(), firmware.end(), part->bytes.begin());
    part->dropFirstByte = true;
    // The stopped write had erased a block the content before filled.
    CRefPtr<CWatchingRecords> records(new CWatchingRecords);
    records->pending = part->bytes;
    records->pending->at(0x40000) = 0xA5;
    records->target = part->bytes;
    // The part holds the record's target whole, as a board given the same
    // data would: the user says it is the record's board.
    rig.console->keys.push_back('y');
    EXPECT_EQ(FieldWriteError(rig, *part, records.get()),
              "Writing back the firmware an unfinished update replaced failed: mismatch at offset "
              "0x00000000");
    EXPECT_EQ(part->writes, (std::vector<FakeWrite>{{0, 0x80000}})) << "the write-back alone";
    EXPECT_TRUE(records->begun.empty()) << "no record of the write that was to follow";
}

// A record that cannot be kept (the disk is full) stops the write before
// its first erase: the error says nothing was written to the adapter, unless
// the session had written the part already (a stopped write's firmware
// written back first).
TEST(AdapterSession, ARecordTheDiskCannotHoldSaysWhetherTheAdapterWasWritten)
{
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    const std::string full = "Cannot write the update record " +
                             (rig.folder / "update-0000-01-00.0.rec").string() +
                             ": No space left on device";
    struct Case
    {
        const char* name;
        bool pending;
        std::string error;
    };
    const Case cases[] = {
        {"nothing written before", false, full + ". Nothing was written to the display adapter."},
        {"a stopped write's firmware written back first", true, full},
    };
    const std::vector<uint8_t> firmware = MakeFirmware();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CRefPtr<CFakeEEPROM> part(new CFakeEEPROM(256, 4, true));
        std::copy(firmware.begin(), firmware.end(), part->bytes.begin());
        CRefPtr<IUpdateRecords> records;
        if (c.pending)
        {
            // The stopped write had erased a block the content before
            // filled; the disk fills up after the write-back.
            CRefPtr<CWatchingRecords> watching(new CWatchingRecords);
            watching->pending = part->bytes;
            watching->pending->at(0x40000) = 0xA5;
            watching->target = part->bytes;
            watching->onBegin = [&] { throw io_error(full); };
            records = watching.get();
            // The part holds the record's target whole: the user says it
            // is the record's board.
            rig.console->keys.push_back('y');
        }
        else
        {
            records = new CUpdateRecordsImpl(rig.folder.Path());
        }
        const DurableCallSeam previous = SetDurableCallSeam(
            [](const DurableCall& call)
            {
                if (call.step == DurableStep::SyncFile)
                {
                    errno = ENOSPC;
                    return -1;
                }
                return MakeDurableCall(call);
            });
        EXPECT_EQ(FieldWriteError(rig, *part, records.get()), c.error);
        SetDurableCallSeam(previous);
        EXPECT_EQ(part->writes.empty(), !c.pending) << "only the write-back went to the part";
        EXPECT_FALSE(std::filesystem::exists(rig.folder / "update-0000-01-00.0.rec"));
    }
}

// A part that hides blocks from reads gives them as erased. A session that
// may change the part lifts the lock before its first read (saying which
// blocks, when the part can tell) and reads the firmware; one that only
// reads refuses before it reads, naming the blocks and what lifts the lock,
// and leaves the part as it is; a part that cannot tell which blocks it
// hides is read as it reads by a session that only reads.
TEST(AdapterSession, BlocksLockedAgainstReadsAreLiftedByAWriterAndRefuseAReader)
{
    const std::string blocks = "The EEPROM's blocks 0x000000-0x007FFF and 0x0F8000-0x0FFFFF are "
                               "locked against reads";
    const std::string refusal = blocks + ", and would read as erased: nothing is read. romvise "
                                         "--pcisegbus=0:1:0.0 --protectoff lifts the protection.";
    const std::string note =
        "NOTE: " + blocks + ": this run lifts the protection before it reads the firmware.\n";
    struct Case
    {
        const char* name;
        AdapterUse use;
        bool known;
        std::string error;
        bool lifted;
        std::string shown;
    };
    const Case cases[] = {
        {"read", AdapterUse::Reads, true, refusal, false, ""},
        {"shown", AdapterUse::Shows, true, refusal, false, ""},
        {"saved", AdapterUse::Saves, true, refusal, false, ""},
        {"written", AdapterUse::Writes, true, "(no error)", true, note},
        {"destroyed", AdapterUse::Destroys, true, "(no error)", true, note},
        {"written, the blocks unknown", AdapterUse::Writes, false, "(no error)", true, ""},
        {"saved, the blocks unknown", AdapterUse::Saves, false, "(no error)", false, ""},
    };
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    constexpr uint32_t kPartSize = 0x100000;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CRefPtr<CFakeEEPROM> part(new CFakeEEPROM(256, 4, true, true, kPartSize / 128));
        std::fill(part->bytes.begin(), part->bytes.end(), 0x5A);
        part->readLocked = {{0x0, 0x8000}, {0xF8000, 0x8000}};
        part->readLocksKnown = c.known;
        rig.uiOut.str("");
        CRefPtr<IAdapterSession> session(new CAdapterSessionImpl(
            rig.Adapter(0), part.get(), nullptr, EngineSettings{}, nullptr, true));
        session->Use(c.use, *rig.ui, &rig.log);
        CRefPtr<IROMImage> read;
        EXPECT_EQ(ErrorOf([&] { read = session->EEPROM()->ReadImage(nullptr, kPartSize, rig.log); }),
                  c.error);
        EXPECT_EQ(part->protectionChanges, c.lifted ? std::vector<bool>{false} : std::vector<bool>{});
        EXPECT_EQ(rig.Shown(), c.shown);
        if (c.lifted)
        {
            ASSERT_TRUE(read);
            EXPECT_EQ(read->GetByte(0), 0x5A);
            EXPECT_EQ(read->GetByte(static_cast<int32_t>(kPartSize - 1)), 0x5A);
        }
    }
}

// A session that lifted read locks and then wrote nothing (the user said no,
// the package did not fit, the firmware was current, a refusal) gives the
// part its protection back as it found it, read locks too, when it closes;
// one that wrote, or whose command set the protection itself, leaves the
// part as the write or the command left it. Where the part cannot say which
// blocks it locked, nothing can be put back, and the user hears that the
// locks were lifted.
TEST(AdapterSession, ReadLocksLiftedByARunThatWroteNothingAreGivenBack)
{
    const std::vector<EEPROMRange> locked = {{0x0, 0x8000}, {0xF8000, 0x8000}};
    const std::string leftUnprotected =
        "NOTE: This run lifted the EEPROM's protection before it read the firmware, and wrote "
        "nothing. The microcontroller cannot read which blocks other software had locked "
        "against reads or writes, so those locks are not put back: the EEPROM is left "
        "unprotected.\n";
    enum class Then
    {
        Nothing,
        Writes,
        SetsProtection,
    };
    struct Case
    {
        const char* name;
        bool known;
        Then then;
        std::vector<std::vector<EEPROMRange>> putBack;
        bool noteLeftUnprotected;
    };
    const Case cases[] = {
        {"nothing written", true, Then::Nothing, {locked}, false},
        {"written", true, Then::Writes, {}, false},
        {"the protection set by the command", true, Then::SetsProtection, {}, false},
        {"nothing written, the blocks unknown", false, Then::Nothing, {}, true},
        {"written, the blocks unknown", false, Then::Writes, {}, false},
    };
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    constexpr uint32_t kPartSize = 0x100000;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CRefPtr<CFakeEEPROM> part(new CFakeEEPROM(256, 4, true, true, kPartSize / 128));
        std::fill(part->bytes.begin(), part->bytes.end(), 0x5A);
        part->readLocked = locked;
        part->readLocksKnown = c.known;
        rig.uiOut.str("");
        {
            CRefPtr<IAdapterSession> session(new CAdapterSessionImpl(
                rig.Adapter(0), part.get(), nullptr, EngineSettings{}, nullptr, true));
            session->Use(AdapterUse::Writes, *rig.ui, &rig.log);
            CRefPtr<IROMImage> read = session->EEPROM()->ReadImage(nullptr, kPartSize, rig.log);
            if (c.then == Then::Writes)
            {
                const std::vector<uint8_t> target(0x1000, 0x11);
                session->BeginWrite(UpdateWriteKind::Flash, target, *rig.ui, &rig.log,
                                    TargetVerdict::NotNeeded);
                CRefPtr<IROMImage> image = IROMImage::CreateFromBuffer(target.data(), 0x1000);
                image->SetOffsetMode(false);
                session->EEPROM()->WriteImage(nullptr, 0, image.get(), 0, 0x1000, true, true,
                                              rig.log);
                session->FinishWrite();
            }
            else if (c.then == Then::SetsProtection)
            {
                session->EEPROM()->SetProtection(false, rig.log);
            }
            rig.uiOut.str("");
        }
        EXPECT_EQ(part->putBack, c.putBack);
        EXPECT_EQ(rig.Shown(), c.noteLeftUnprotected ? leftUnprotected : "");
    }
}

// The Kestrix console, when asked for, opens on a secure part only once this
// run has claimed the adapter: never on one opened to read or save.
TEST(AdapterSession, TheConsoleOpensOnlyOnAClaimedSecureAdapter)
{
    struct Case
    {
        const char* name;
        AdapterUse use;
        bool asked;
        bool secure;
        int consoles;
    };
    const Case cases[] = {
        {"claimed to write", AdapterUse::Writes, true, true, 1},
        {"claimed to destroy", AdapterUse::Destroys, true, true, 1},
        {"opened to read", AdapterUse::Reads, true, true, 0},
        {"opened to save", AdapterUse::Saves, true, true, 0},
        {"not asked for", AdapterUse::Writes, false, true, 0},
        {"not a secure part", AdapterUse::Writes, true, false, 0},
    };
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CRefPtr<CFakeEEPROM> part(new CFakeEEPROM(256, 4, true));
        part->secure = c.secure;
        CRefPtr<CWatchingRecords> records(new CWatchingRecords);
        EngineSettings settings;
        settings.wiuConsole = c.asked;
        CRefPtr<IAdapterSession> session(new CAdapterSessionImpl(
            rig.Adapter(0), part.get(), records.get(), settings, nullptr, true));
        session->Use(c.use, *rig.ui, &rig.log);
        session->RunConsoleIfAsked("Console after Flash\n");
        EXPECT_EQ(part->consoles, c.consoles);
    }
}

// An adapter taken off the bus while the run waited at a question answers no
// EEPROM: the refusal says the adapter is gone, not that its part is
// unsupported.
TEST(AdapterSession, AnAdapterTakenOffTheBusIsNamedAsGone)
{
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    rig.Gpu(0).Function().Unplug();
    EXPECT_EQ(ErrorOf(
                  [&] {
                      rig.flasher->OpenAdapterSession(rig.Adapter(0), WritingOpening(rig), rig.ui,
                                                      &rig.log);
                  }),
              "The display adapter at S:00,B:01,D:00,F:00 is gone: it no longer answers on the "
              "PCI bus.");
}

namespace
{
// Another run, alive, that holds the lock of the adapter's record (as a run
// does from its first look at the record) and, where it writes, its writer's
// mark as well. It lives until the holder goes, which kills and reaps it;
// should this process die first, the child's read of the release pipe ends
// and so does the child.
class CAnotherRun
{
public:
    CAnotherRun(const std::filesystem::path& record, bool writes)
    {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(m_release) != 0)
        {
            return;
        }
        m_child = ::fork();
        if (m_child == 0)
        {
            ::close(ready[0]);
            ::close(m_release[1]);
            CStateEntry entry(record);
            if (entry.TryLock() == StateLockStatus::Taken && (!writes || entry.HoldWriterMark()))
            {
                const char byte = 1;
                [[maybe_unused]] const ssize_t told = ::write(ready[1], &byte, 1);
            }
            ::close(ready[1]);
            char byte = 0;
            [[maybe_unused]] const ssize_t released = ::read(m_release[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(m_release[0]);
        m_release[0] = -1;
        // A child that fails to take the lock closes its end without a word;
        // one that hangs is waited for no longer than the deadline.
        pollfd told{ready[0], POLLIN, 0};
        const auto limit = std::chrono::milliseconds(testkit::kHangLimit).count();
        char byte = 0;
        m_holds = m_child > 0 && ::poll(&told, 1, static_cast<int>(limit)) == 1 &&
                  ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~CAnotherRun()
    {
        if (m_release[1] >= 0)
        {
            ::close(m_release[1]);
        }
        if (m_child > 0)
        {
            ::kill(m_child, SIGKILL);
            ::waitpid(m_child, nullptr, 0);
        }
    }
    CAnotherRun(const CAnotherRun&) = delete;
    CAnotherRun& operator=(const CAnotherRun&) = delete;

    bool Holds() const { return m_holds; }

private:
    pid_t m_child = -1;
    int m_release[2] = {-1, -1};
    bool m_holds = false;
};
} // namespace

// The meeting of records and cards takes a card as its chip reads only where
// that is the chip as it is: a part that cannot say which blocks it locks
// against reads may read some as erased, and a run that holds the adapter may
// be writing it. Where another run holds the adapter's lock and whether it
// writes cannot be told (no writer's mark beside the lock), the card is not
// met either.
TEST(AdapterSession, ACardIsSightedOnlyAsItIsAndWhereNoOtherRunMayWriteIt)
{
    enum class Other
    {
        None,
        Writes,
        HoldsWithoutAMark,
    };
    struct Case
    {
        const char* name;
        bool locksKnown;
        Other other;
        bool sighted;
    };
    const Case cases[] = {
        {"the part's locks known, no other run", true, Other::None, true},
        {"a part that cannot say which blocks it locks against reads", false, Other::None, false},
        {"another run writing the adapter", true, Other::Writes, false},
        {"another run holding the adapter, whether it writes unknown", true,
         Other::HoldsWithoutAMark, false},
    };
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    constexpr uint32_t kPartSize = 0x100000;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        testkit::CScratchDirectory folder("romvise-sighting");
        CRefPtr<CFakeEEPROM> part(new CFakeEEPROM(256, 4, true, true, kPartSize / 128));
        std::fill(part->bytes.begin(), part->bytes.end(), 0x5A);
        part->readLocksKnown = c.locksKnown;
        if (!c.locksKnown)
        {
            part->readLocked = {{0x0, 0x8000}};
        }
        std::optional<CAnotherRun> other;
        if (c.other != Other::None)
        {
            other.emplace(folder / "update-0000-01-00.0.rec", c.other == Other::Writes);
            ASSERT_TRUE(other->Holds()) << "the other run took no lock";
        }
        CRefPtr<CUpdateRecordsImpl> records(new CUpdateRecordsImpl(folder.Path()));
        CRefPtr<IAdapterSession> session(new CAdapterSessionImpl(
            rig.Adapter(0), part.get(), records.get(), EngineSettings{}, nullptr, true));
        const std::optional<CardSighting> seen = session->SightCard(rig.database.get(), &rig.log);
        ASSERT_EQ(seen.has_value(), c.sighted);
        if (seen)
        {
            EXPECT_EQ(seen->address, "0:1:0.0");
            EXPECT_TRUE(seen->chip == part->bytes);
        }
        EXPECT_TRUE(part->protectionChanges.empty()) << "a sighting changes nothing";
    }
}

// A record written for a larger part than this card's is another card's,
// however this card's bytes compare with its first part: it is neither
// finished nor dropped as unchanged here, but kept for its board, and a save
// reads the card as it is.
TEST(AdapterSession, ARecordOfALargerPartIsAnotherCardsRecord)
{
    const std::string reason =
        "This slot's update record is not this card's: it was written for a larger EEPROM than "
        "this adapter's. ";
    struct Case
    {
        AdapterUse use;
        std::string shown;
    };
    const Case cases[] = {
        {AdapterUse::Saves, reason + "It stands for the board whose update did not finish in the "
                                     "slot at 0:1:0.0 (firmware "},
        {AdapterUse::Writes, reason + "The update keeps that record for the board whose update "
                                      "did not finish in the slot at 0:1:0.0 (firmware "},
    };
    for (const Case& row : cases)
    {
        SCOPED_TRACE(static_cast<int>(row.use));
        CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
        CRefPtr<CWatchingRecords> records(new CWatchingRecords);
        // The larger part held this card's bytes at its start, and nothing
        // after them: its first part alone shows this chip unchanged.
        records->pending = rig.ChipBytes(0);
        records->pending->resize(2 * records->pending->size(), 0xFF);
        records->target = records->pending;
        rig.flasher->SetUpdateRecords(records.get());
        rig.console->keys.push_back('y');
        AdapterOpening opening = WritingOpening(rig);
        opening.use = row.use;
        opening.announcePending = true;
        ASSERT_TRUE(ReadTheHeadThroughASession(rig, opening));

        EXPECT_NE(rig.Shown().find(row.shown), std::string::npos) << rig.Shown();
        EXPECT_EQ(records->finishes, 0) << "another card's record removed";
    }
}
