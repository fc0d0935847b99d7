// Update record files: what BeginRecord writes and a later run reads back, the
// records a reader refuses (named, kept, never written over), the removal
// that must not fail silently, files never written or read through links,
// one run at a time per adapter, and which chips a record explains.

#include "flasher/UpdateRecordFiles.h"
#include "BoardFirmware.h"
#include "FlasherMachine.h"
#include "common/core/crypto/digitalsignature/Digests.h"
#include "core/ByteOrder.h"
#include "core/Exceptions.h"
#include "core/NewFile.h"
#include "core/TextHelpers.h"
#include "flasher/ChipExplanation.h"
#include "testkit/Deadline.h"
#include "testkit/DurableCallFails.h"
#include "testkit/ErrorOf.h"
#include "testkit/image/SeedImages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <set>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using testkit::ErrorOf;

namespace
{
// The records in their own folder.
struct RecordsRig
{
    RecordsRig() : machine({{0x0800, 8, {}}}), adapter(machine.Adapter(0))
    {
        records = new CUpdateRecordsImpl(folder.Path());
    }
    std::filesystem::path Record() const { return folder / "update-0000-01-00.0.rec"; }
    std::vector<uint8_t> RecordBytes() const { return testkit::ReadFileBytes(Record()); }
    UpdateRecordOwner Owner() const
    {
        return {0, 1, 0, 0, adapter->GetVendorID(), adapter->GetDeviceID()};
    }

    CFlasherMachine machine;
    CRefPtr<IDisplayAdapter> adapter;
    testkit::CScratchDirectory folder{"romvise-records"};
    CRefPtr<CUpdateRecordsImpl> records;
};

// The content before of the adapter's pending record (nothing without one),
// claimed as PendingRecord claims it.
std::optional<std::vector<uint8_t>> PendingBefore(IUpdateRecords& records,
                                                  CRefPtr<IDisplayAdapter> adapter)
{
    std::optional<UpdateRecord> record = records.PendingRecord(adapter);
    if (!record)
    {
        return std::nullopt;
    }
    return std::move(record->before);
}

// A record of a whole-image write that names no target.
void BeginWholeImage(IUpdateRecords& records, CRefPtr<IDisplayAdapter> adapter,
                     const std::vector<uint8_t>& before)
{
    records.BeginRecord(adapter,
                        UpdateRecord{UpdateWriteKind::Flash, before, std::nullopt, std::nullopt});
}

const std::vector<uint8_t> kContent = {0x55, 0xAA, 0x10, 0x00, 0xE9, 0x42, 0xFF, 0x07};

void StoreLE(std::vector<uint8_t>& bytes, size_t at, uint32_t value, int count)
{
    for (int i = 0; i < count; ++i)
    {
        bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// A run that tries an adapter another holds is refused at once. A lock taken
// by waiting would hang right here, so each try runs in a child under a
// deadline (the child shares the holder's lock, as a second run would meet it).
void ExpectBusy(const std::string& busy, const std::function<void()>& action)
{
    testkit::ExpectEndsInTime("A run trying the held adapter",
                              [&] { EXPECT_EQ(ErrorOf(action), busy); });
}

// A chip a stopped update may have left, and whether its record explains it.
struct ExplainCase
{
    const char* name;
    std::vector<uint8_t> chip;
    bool explained;
};
} // namespace

TEST(UpdateRecordFiles, RecordSurvivesTheRunAndGoesOnFinish)
{
    RecordsRig rig;
    EXPECT_EQ(PendingBefore(*rig.records, rig.adapter), std::nullopt) << "no record yet";
    const std::vector<uint8_t> target = {0x55, 0xAA, 0x20, 0x00, 0xE9, 0x42, 0x00, 0x07};
    const std::vector<uint8_t> board = {0x55, 0xAA, 0x30, 0x00, 0xE9, 0x42, 0x0B, 0x07};
    GpuEcidHash ecid{};
    for (size_t i = 0; i < ecid.size(); ++i)
    {
        ecid[i] = static_cast<uint8_t>(0xE0 + i);
    }
    rig.records->BeginRecord(rig.adapter,
                             UpdateRecord{UpdateWriteKind::Field, kContent, target, board, ecid});

    // The record's layout, which a later version of the program must read:
    // the header, the record's ID, then the kind, the four lengths, how far
    // the write got (1: begun), the content before, the target, the board's
    // content and the hash of the GPU's ECID; then the weighing summaries
    // section.
    const std::vector<uint8_t> bytes = rig.RecordBytes();
    const size_t payloadEnd =
        kUpdateRecordHeaderSize + kUpdateRecordIdSize + 24 + 3 * kContent.size() + 32;
    ASSERT_GT(bytes.size(), payloadEnd + 4 + 8 + kSha256Size);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "RVUPDREC");
    const std::vector<uint8_t> fields(bytes.begin() + 8, bytes.begin() + 25);
    const uint16_t vendor = rig.adapter->GetVendorID();
    const uint16_t device = rig.adapter->GetDeviceID();
    EXPECT_EQ(fields,
              (std::vector<uint8_t>{7, 0, 0, 0, 0, 0, 1, 0, 0, static_cast<uint8_t>(vendor),
                                    static_cast<uint8_t>(vendor >> 8), static_cast<uint8_t>(device),
                                    static_cast<uint8_t>(device >> 8), 80, 0, 0, 0}));
    // The hash covers the ID, the payload and the summaries section.
    uint8_t digest[kSha256Size];
    Sha256(bytes.data() + kUpdateRecordHeaderSize, bytes.size() - kUpdateRecordHeaderSize, digest);
    EXPECT_TRUE(std::equal(digest, digest + kSha256Size, bytes.begin() + 25));
    // The section: its length, the mark again, two summaries (each its
    // length and bytes), and the hash of the header's fields before its
    // hash, the ID, the length and those bytes.
    const std::vector<uint8_t> section(bytes.begin() + static_cast<std::ptrdiff_t>(payloadEnd),
                                       bytes.end());
    const size_t sectionLength = LoadLE32(section.data());
    ASSERT_EQ(section.size(), 4 + sectionLength + kSha256Size);
    EXPECT_EQ(std::vector<uint8_t>(section.begin() + 4, section.begin() + 12),
              (std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0}));
    std::vector<uint8_t> sectionCovered(bytes.begin(), bytes.begin() + 25);
    sectionCovered.insert(sectionCovered.end(), bytes.begin() + kUpdateRecordHeaderSize,
                          bytes.begin() + kUpdateRecordHeaderSize + kUpdateRecordIdSize);
    sectionCovered.insert(sectionCovered.end(), section.begin(),
                          section.begin() + 4 + static_cast<std::ptrdiff_t>(sectionLength));
    Sha256(sectionCovered.data(), sectionCovered.size(), digest);
    EXPECT_TRUE(std::equal(digest, digest + kSha256Size, section.end() - kSha256Size));
    const std::optional<UpdateRecord> read = rig.records->PendingRecord(rig.adapter);
    ASSERT_TRUE(read && read->id);
    EXPECT_TRUE(std::equal(read->id->begin(), read->id->end(), bytes.begin() + kUpdateRecordHeaderSize));
    const size_t payloadAt = kUpdateRecordHeaderSize + kUpdateRecordIdSize;
    const std::vector<uint8_t> payloadHead(bytes.begin() + payloadAt,
                                           bytes.begin() + payloadAt + 24);
    EXPECT_EQ(payloadHead, (std::vector<uint8_t>{3, 0, 0, 0, 8,  0, 0, 0, 8, 0, 0, 0,
                                                 8, 0, 0, 0, 32, 0, 0, 0, 1, 0, 0, 0}));
    const auto payloadEndAt = bytes.begin() + static_cast<std::ptrdiff_t>(payloadEnd);
    EXPECT_TRUE(std::equal(kContent.begin(), kContent.end(), payloadEndAt - 56));
    EXPECT_TRUE(std::equal(target.begin(), target.end(), payloadEndAt - 48));
    EXPECT_TRUE(std::equal(board.begin(), board.end(), payloadEndAt - 40));
    EXPECT_TRUE(std::equal(ecid.begin(), ecid.end(), payloadEndAt - 32));
    struct stat info{};
    ASSERT_EQ(::stat(rig.Record().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // No temporary file is left beside the record, its lock and its
    // writer's mark.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(rig.folder.Path()))
    {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"update-0000-01-00.0.rec", "update-0000-01-00.0.lock",
                                            "update-0000-01-00.0.held"}));

    // A new run (new records on the same folder, once the first ended)
    // finds it.
    rig.records = nullptr;
    CRefPtr<CUpdateRecordsImpl> later(new CUpdateRecordsImpl(rig.folder.Path()));
    const std::optional<UpdateRecord> found = later->PendingRecord(rig.adapter);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->kind, UpdateWriteKind::Field);
    EXPECT_EQ(found->before, kContent);
    EXPECT_EQ(found->target, target);
    EXPECT_EQ(found->BoardContent(), board);
    EXPECT_EQ(found->ecid, ecid);
    later->Finish(rig.adapter);
    EXPECT_FALSE(std::filesystem::exists(rig.Record()));
    EXPECT_EQ(PendingBefore(*later, rig.adapter), std::nullopt);
}

// A record kept for its board, taken by the slot its card is in, goes on
// that slot's Finish whether the run wrote the card or found its board's
// content whole and wrote nothing: a kept file left behind would be met, and
// asked about, by every later run.
TEST(UpdateRecordFiles, AKeptRecordTakenIntoASlotGoesOnFinish)
{
    const std::vector<uint8_t> target = {0x55, 0xAA, 0x20, 0x00, 0xE9, 0x42, 0x00, 0x07};
    const UpdateRecord stopped{UpdateWriteKind::Flash, kContent, target, std::nullopt};
    // The kept records' files in the folder.
    const auto keptFiles = [](const std::filesystem::path& folder)
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
        {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("kept-") && name.ends_with(".rec"))
            {
                names.push_back(name);
            }
        }
        return names;
    };
    for (const bool written : {false, true})
    {
        SCOPED_TRACE(written ? "the card written" : "nothing written");
        RecordsRig rig;
        rig.records->BeginRecord(rig.adapter, stopped);
        rig.records->SetAside(rig.adapter);
        rig.records->ReleaseAdapter(rig.adapter);
        ASSERT_EQ(keptFiles(rig.folder.Path()).size(), 1u);
        ASSERT_FALSE(std::filesystem::exists(rig.Record()));

        // A later run meets the kept record and takes it for the card.
        rig.records = new CUpdateRecordsImpl(rig.folder.Path());
        std::string keptFile;
        rig.records->VisitKeptRecords(rig.adapter, [](const std::string&) { return true; },
                                      [&](const SlotRecord& kept)
                                      {
                                          keptFile = kept.keptFile;
                                          return true;
                                      },
                                      0);
        ASSERT_FALSE(keptFile.empty());
        EXPECT_EQ(rig.records->AdoptKeptRecord(rig.adapter, keptFile).before, kContent);
        if (written)
        {
            rig.records->BeginRecord(rig.adapter, UpdateRecord{UpdateWriteKind::Flash, kContent,
                                                               target, kContent});
        }
        rig.records->Finish(rig.adapter);
        rig.records->ReleaseAdapter(rig.adapter);

        EXPECT_EQ(keptFiles(rig.folder.Path()), std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(rig.Record()));
        rig.records = new CUpdateRecordsImpl(rig.folder.Path());
        int met = 0;
        rig.records->VisitKeptRecords(rig.adapter, [](const std::string&) { return true; },
                                      [&](const SlotRecord&)
                                      {
                                          ++met;
                                          return true;
                                      },
                                      0);
        EXPECT_EQ(met, 0) << "no later run meets the record";
        EXPECT_EQ(PendingBefore(*rig.records, rig.adapter), std::nullopt);
    }
}

// The run reads and decodes an adapter's record once, and its own Begin and
// Finish keep what it read in step; a record refused once stays refused.
TEST(UpdateRecordFiles, ARunReadsTheRecordOnceAndKeepsItInStep)
{
    RecordsRig rig;
    rig.folder.WriteBytes(rig.Record().filename(), EncodeUpdateRecord(rig.Owner(), kContent));
    EXPECT_EQ(PendingBefore(*rig.records, rig.adapter), kContent);
    rig.folder.WriteBytes(rig.Record().filename(), std::vector<uint8_t>{'g', 'o', 'n', 'e'});
    EXPECT_EQ(PendingBefore(*rig.records, rig.adapter), kContent) << "not read again";

    const std::vector<uint8_t> next = {0x55, 0xAA, 0x02};
    BeginWholeImage(*rig.records, rig.adapter, next);
    EXPECT_EQ(PendingBefore(*rig.records, rig.adapter), next);
    rig.records->Finish(rig.adapter);
    EXPECT_EQ(PendingBefore(*rig.records, rig.adapter), std::nullopt);

    RecordsRig spoilt;
    spoilt.folder.WriteBytes(spoilt.Record().filename(), std::vector<uint8_t>{'n', 'o'});
    const std::string refusal = "The update record " + spoilt.Record().string() +
                                " cannot be used: it is truncated. The display adapter is not "
                                "updated; the record is kept.";
    EXPECT_EQ(ErrorOf([&] { PendingBefore(*spoilt.records, spoilt.adapter); }), refusal);
    spoilt.folder.WriteBytes(spoilt.Record().filename(),
                             EncodeUpdateRecord(spoilt.Owner(), kContent));
    EXPECT_EQ(ErrorOf([&] { PendingBefore(*spoilt.records, spoilt.adapter); }), refusal);
}

// A record that cannot be used stops the adapter's update: the error names
// the record and why, with the way on where the reason does not say it (the
// record of another kind of adapter is the card's that stood in the slot),
// and the file stays as it was.
TEST(UpdateRecordFiles, RefusedRecordsAreNamedAndKept)
{
    const std::string anotherKind =
        "it belongs to another kind of adapter. Put the card of that adapter back in this slot "
        "and run the update to finish its update; to update the card in this slot meanwhile, "
        "run the update of this display adapter alone (romvise --pcisegbus=0:1:0.0 FILE), which "
        "asks first and keeps the record for that board";
    struct Refusal
    {
        std::string reason;
        void (*spoil)(std::vector<uint8_t>& record);
    };
    const Refusal cases[] = {
        {"it is not an update record", [](std::vector<uint8_t>& r) { r[3] ^= 0x20; }},
        {"its format version is not known", [](std::vector<uint8_t>& r) { r[8] = 8; }},
        {"its format version is not known", [](std::vector<uint8_t>& r) { r[8] = 0; }},
        {"it is truncated", [](std::vector<uint8_t>& r) { r.resize(kUpdateRecordHeaderSize - 1); }},
        {"it is truncated", [](std::vector<uint8_t>& r) { r.pop_back(); }},
        {"it has bytes after its content", [](std::vector<uint8_t>& r) { r.push_back(0xFF); }},
        {"its content length is too large",
         [](std::vector<uint8_t>& r) { StoreLE(r, 21, kUpdateRecordMostPayload + 1, 4); }},
        {"it holds no content",
         [](std::vector<uint8_t>& r)
         {
             StoreLE(r, 21, 0, 4);
             r.resize(kUpdateRecordHeaderSize);
         }},
        {"its checksum does not match", [](std::vector<uint8_t>& r) { r.back() ^= 0x01; }},
        {"it belongs to another adapter", [](std::vector<uint8_t>& r) { r[14] = 2; }},
        {"it belongs to another adapter", [](std::vector<uint8_t>& r) { r[12] = 1; }},
        {anotherKind, [](std::vector<uint8_t>& r) { r[19] ^= 1; }},
        {anotherKind, [](std::vector<uint8_t>& r) { r[17] ^= 1; }},
    };
    for (const Refusal& c : cases)
    {
        SCOPED_TRACE(c.reason);
        RecordsRig rig;
        std::vector<uint8_t> record = EncodeUpdateRecord(rig.Owner(), kContent);
        c.spoil(record);
        rig.folder.WriteBytes(rig.Record().filename(), record);

        EXPECT_EQ(ErrorOf([&] { PendingBefore(*rig.records, rig.adapter); }),
                  "The update record " + rig.Record().string() + " cannot be used: " + c.reason +
                      ". The display adapter is not updated; the record is kept.");
        EXPECT_EQ(rig.RecordBytes(), record);
    }

    // The engine's own refusal (a record that does not explain the chip)
    // reads the same.
    RecordsRig rig;
    EXPECT_EQ(ErrorOf([&] { rig.records->Refuse(rig.adapter, "it does not match"); }),
              "The update record " + rig.Record().string() +
                  " cannot be used: it does not match. The display adapter is not updated; the "
                  "record is kept.");

    // The run of this adapter alone carries the options the run names its
    // runs with (a package that replaces the board's settings).
    RecordsRig packaged;
    packaged.records->NameRunsWith({.replaceBoardSettings = true});
    std::vector<uint8_t> ofAnotherKind = EncodeUpdateRecord(packaged.Owner(), kContent);
    ofAnotherKind[17] ^= 1;
    packaged.folder.WriteBytes(packaged.Record().filename(), ofAnotherKind);
    EXPECT_TRUE(ErrorOf([&] { PendingBefore(*packaged.records, packaged.adapter); })
                    .ends_with("(romvise --pcisegbus=0:1:0.0 --nopreserve FILE), which asks "
                               "first and keeps the record for that board. The display adapter "
                               "is not updated; the record is kept."));

    // A run that only reads gives the reason alone, in its note.
    RecordsRig reader;
    std::vector<uint8_t> otherKind = EncodeUpdateRecord(reader.Owner(), kContent);
    otherKind[17] ^= 1;
    reader.folder.WriteBytes(reader.Record().filename(), otherKind);
    try
    {
        reader.records->PeekRecord(reader.adapter);
        ADD_FAILURE() << "the record was read";
    }
    catch (const unusable_record_error& unusable)
    {
        EXPECT_EQ(unusable.Reason(), "it belongs to another kind of adapter");
    }
}

// A record is read only as the file itself; the files the records make are
// never written through a link planted where they go; a state folder others
// can reach is refused whole.
TEST(UpdateRecordFiles, LinksAndOpenFoldersAreRefused)
{
    {
        RecordsRig rig;
        const std::string planted =
            rig.folder.WriteBytes("planted", EncodeUpdateRecord(rig.Owner(), kContent));
        std::filesystem::create_symlink(planted, rig.Record());
        EXPECT_EQ(ErrorOf([&] { PendingBefore(*rig.records, rig.adapter); }),
                  "The update record " + rig.Record().string() +
                      " cannot be used: it is a link. The display adapter is not updated; the "
                      "record is kept.");
    }
    {
        RecordsRig rig;
        std::filesystem::create_directory(rig.Record());
        EXPECT_EQ(ErrorOf([&] { PendingBefore(*rig.records, rig.adapter); }),
                  "The update record " + rig.Record().string() +
                      " cannot be used: it is not a file. The display adapter is not updated; "
                      "the record is kept.");
    }
    {
        // Links where a temporary file or the lock could be expected.
        RecordsRig rig;
        const std::vector<uint8_t> victim = {'k', 'e', 'e', 'p'};
        const std::string target = rig.folder.WriteBytes("victim", victim);
        std::filesystem::create_symlink(target, rig.Record().string() + ".tmp");
        BeginWholeImage(*rig.records, rig.adapter, kContent);
        EXPECT_EQ(testkit::ReadFileBytes(target), victim);

        RecordsRig locked;
        std::filesystem::create_symlink(target,
                                        locked.folder / "update-0000-01-00.0.lock");
        const std::string lock = (locked.folder / "update-0000-01-00.0.lock").string();
        EXPECT_EQ(ErrorOf([&] { BeginWholeImage(*locked.records, locked.adapter, kContent); }),
                  "Cannot open the lock file " + lock +
                      ": Too many levels of symbolic links. Remove " + lock +
                      ", as root; then run this again.");
        EXPECT_EQ(testkit::ReadFileBytes(target), victim);
        EXPECT_FALSE(std::filesystem::exists(locked.Record()));
    }
    {
        // A lock that is a folder: the error names the step that clears it.
        RecordsRig rig;
        const std::string lock = (rig.folder / "update-0000-01-00.0.lock").string();
        std::filesystem::create_directory(lock);
        EXPECT_EQ(ErrorOf([&] { PendingBefore(*rig.records, rig.adapter); }),
                  "Cannot open the lock file " + lock + ": Is a directory. Remove " + lock +
                      ", as root; then run this again.");
    }
    {
        testkit::CScratchDirectory scratch{"romvise-records"};
        ::chmod(scratch.Path().c_str(), 0777);
        EXPECT_EQ(ErrorOf([&] { CRefPtr<CUpdateRecordsImpl> open(new CUpdateRecordsImpl(scratch)); }),
                  "The state folder " + scratch.Path().string() +
                      " cannot hold update records: other users can write to it; chmod go-w " +
                      scratch.Path().string() + " makes it its owner's alone.");
    }
}

TEST(UpdateRecordFiles, BeginMovesARefusedRecordAsideInsteadOfWritingOverIt)
{
    RecordsRig rig;
    const std::vector<uint8_t> spoilt = {'n', 'o', 't', ' ', 'a', ' ', 'r', 'e', 'c'};
    rig.folder.WriteBytes(rig.Record().filename(), spoilt);
    rig.folder.WriteBytes(rig.Record().filename().string() + ".refused", spoilt);
    BeginWholeImage(*rig.records, rig.adapter, kContent);
    EXPECT_EQ(PendingBefore(*rig.records, rig.adapter), kContent);
    std::ifstream aside(rig.Record().string() + ".refused.1", std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(aside), {}), spoilt);

    // A usable record is simply replaced.
    const std::vector<uint8_t> next = {0x55, 0xAA, 0x01};
    BeginWholeImage(*rig.records, rig.adapter, next);
    EXPECT_EQ(PendingBefore(*rig.records, rig.adapter), next);
    EXPECT_FALSE(std::filesystem::exists(rig.Record().string() + ".refused.2"));
}

TEST(UpdateRecordFiles, WritesAndRemovalsThatFailThrowTheirIoError)
{
    RecordsRig rig;
    // A removal the system refuses names its error.
    BeginWholeImage(*rig.records, rig.adapter, kContent);
    const DurableCallSeam previous = SetDurableCallSeam(
        [](const DurableCall& call)
        {
            if (call.step == DurableStep::Remove)
            {
                errno = EACCES;
                return -1;
            }
            return MakeDurableCall(call);
        });
    const std::string refused = ErrorOf([&] { rig.records->Finish(rig.adapter); });
    SetDurableCallSeam(previous);
    EXPECT_EQ(refused, "Cannot remove the update record " + rig.Record().string() +
                           ": Permission denied");
    // Nor is anything removed that is not the record the run holds: a folder
    // in the record's place stays.
    std::filesystem::remove(rig.Record());
    std::filesystem::create_directories(rig.Record() / "inside");
    EXPECT_EQ(ErrorOf([&] { rig.records->Finish(rig.adapter); }),
              "Cannot remove the update record " + rig.Record().string() +
                  ": it is not the record this run read there, which is left as it is");
    EXPECT_TRUE(std::filesystem::is_directory(rig.Record() / "inside"));

    CRefPtr<CUpdateRecordsImpl> nowhere(new CUpdateRecordsImpl(rig.folder / "missing"));
    EXPECT_EQ(ErrorOf([&] { BeginWholeImage(*nowhere, rig.adapter, kContent); }),
              "Cannot open the lock file " +
                  (rig.folder / "missing" / "update-0000-01-00.0.lock").string() +
                  ": No such file or directory. Make the folder " +
                  (rig.folder / "missing").string() + ", as root (mkdir -p " +
                  (rig.folder / "missing").string() + "); then run this again.");
}

// While one run holds an adapter (from its first look at the record to
// Finish) another is refused at once; a run that died holds nothing.
TEST(UpdateRecordFiles, OneRunAtATimePerAdapter)
{
    RecordsRig rig;
    const std::string busy = "Another run is updating this display adapter (it holds " +
                             (rig.folder / "update-0000-01-00.0.lock").string() +
                             "). The display adapter is not updated. Let it finish, then run this again.";
    CRefPtr<CUpdateRecordsImpl> second(new CUpdateRecordsImpl(rig.folder.Path()));
    EXPECT_EQ(PendingBefore(*rig.records, rig.adapter), std::nullopt);
    ExpectBusy(busy, [&] { PendingBefore(*second, rig.adapter); });
    BeginWholeImage(*rig.records, rig.adapter, kContent);
    ExpectBusy(busy, [&] { BeginWholeImage(*second, rig.adapter, kContent); });
    UpdateRecord begun{UpdateWriteKind::Flash, kContent, std::nullopt, std::nullopt};
    begun.id = rig.records->PendingRecord(rig.adapter)->id;
    begun.progress = WriteProgress::Begun;
    EXPECT_EQ(rig.RecordBytes(), EncodeUpdateRecord(rig.Owner(), begun)) << "untouched";
    // Finish removes the record only: the run keeps the adapter until its
    // session ends, so no other run takes it between two writes.
    rig.records->Finish(rig.adapter);
    {
        SCOPED_TRACE("held after Finish");
        ExpectBusy(busy, [&] { PendingBefore(*second, rig.adapter); });
    }
    rig.records->ReleaseAdapter(rig.adapter);
    EXPECT_EQ(PendingBefore(*second, rig.adapter), std::nullopt) << "free after Release";
    second = nullptr;

    // Another process begins an update and is killed before it finishes.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        CRefPtr<CUpdateRecordsImpl> other(new CUpdateRecordsImpl(rig.folder.Path()));
        BeginWholeImage(*other, rig.adapter, kContent);
        const char byte = 1;
        [[maybe_unused]] const ssize_t told = ::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    // The child's end closed here: a child that dies before it tells ends
    // the read instead of leaving it waiting.
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other process began no update";
    CRefPtr<CUpdateRecordsImpl> third(new CUpdateRecordsImpl(rig.folder.Path()));
    ExpectBusy(busy, [&] { PendingBefore(*third, rig.adapter); });
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    EXPECT_EQ(PendingBefore(*third, rig.adapter), kContent) << "the dead run's record, usable";
}

// The refusal names the lock as every message names a path: a folder whose
// name holds terminal controls cannot drive the terminal through it.
TEST(UpdateRecordFiles, TheBusyRefusalShowsTheLocksPathEscaped)
{
    RecordsRig rig;
    const std::filesystem::path state = rig.folder / "state\x1B[2J";
    std::filesystem::create_directory(state);
    std::filesystem::permissions(state, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    CRefPtr<CUpdateRecordsImpl> first(new CUpdateRecordsImpl(state));
    CRefPtr<CUpdateRecordsImpl> second(new CUpdateRecordsImpl(state));
    EXPECT_EQ(PendingBefore(*first, rig.adapter), std::nullopt);
    EXPECT_EQ(ErrorOf([&] { PendingBefore(*second, rig.adapter); }),
              "Another run is updating this display adapter (it holds " +
                  (rig.folder / "state\\x1B[2J" / "update-0000-01-00.0.lock").string() +
                  "). The display adapter is not updated. Let it finish, then run this again.");
}

// A run killed between writing a record and renaming it into place leaves
// its temporary file: the next run that holds the adapter's lock removes the
// adapter's own, and only regular files of the writer's name pattern.
TEST(UpdateRecordFiles, StaleTemporariesGoOnceTheAdapterIsHeld)
{
    RecordsRig rig;
    CRefPtr<CUpdateRecordsImpl> holder(new CUpdateRecordsImpl(rig.folder.Path()));
    holder->PendingRecord(rig.adapter);
    const std::vector<uint8_t> stale = {'s', 't', 'a', 'l', 'e'};
    const std::string own = rig.folder.WriteBytes(".update-0000-01-00.0.rec.a1B2c3", stale);
    const std::vector<std::string> kept = {
        rig.folder.WriteBytes(".update-0000-02-00.0.rec.a1B2c3", stale),
        rig.folder.WriteBytes(".update-0000-01-00.0.rec.a1B2c3d", stale),
        rig.folder.WriteBytes("update-0000-01-00.0.rec.a1B2c3", stale),
    };
    const std::string victim = rig.folder.WriteBytes("victim", stale);
    const std::filesystem::path link = rig.folder / ".update-0000-01-00.0.rec.L1nk00";
    std::filesystem::create_symlink(victim, link);

    EXPECT_NE(ErrorOf([&] { rig.records->PendingRecord(rig.adapter); }), "")
        << "held by another run";
    EXPECT_TRUE(std::filesystem::exists(own)) << "not removed without the lock";
    holder->ReleaseAdapter(rig.adapter);
    rig.records->PendingRecord(rig.adapter);
    EXPECT_FALSE(std::filesystem::exists(own));
    for (const std::string& name : kept)
    {
        EXPECT_TRUE(std::filesystem::exists(name)) << name;
    }
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(testkit::ReadFileBytes(victim), stale);
}

// Which chips a record explains, on a part of three 4-byte blocks.
TEST(UpdateRecordFiles, RecordExplainsOnlyWhatAStoppedUpdateCanLeave)
{
    const std::vector<uint8_t> before = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                         0x99, 0xAA, 0xBB, 0xCC};
    const std::vector<uint8_t> after = {0x5A, 0x00, 0xF0, 0x0F, 0xC3, 0x3C, 0x96, 0x69,
                                        0x99, 0xAA, 0xBB, 0xCC};
    const std::vector<uint8_t> erased(4, 0xFF);
    auto chipOf = [](std::initializer_list<std::vector<uint8_t>> blocks)
    {
        std::vector<uint8_t> chip;
        for (const auto& block : blocks)
        {
            chip.insert(chip.end(), block.begin(), block.end());
        }
        return chip;
    };
    auto block = [](const std::vector<uint8_t>& bytes, size_t index)
    {
        return std::vector<uint8_t>(bytes.begin() + 4 * index, bytes.begin() + 4 * index + 4);
    };
    const ExplainCase cases[] = {
        {"the content before", before, true},
        {"the content after", after, true},
        {"first block written, second erased",
         chipOf({block(after, 0), erased, block(before, 2)}), true},
        {"second block partly programmed",
         chipOf({block(after, 0), {0xC3, 0x3C, 0xFF, 0xFF}, block(before, 2)}), true},
        {"a page of the next program landed in part",
         chipOf({block(after, 0), {0xC3, 0xFF, 0xFE, 0xFF}, block(before, 2)}), true},
        {"a bit cleared that the content after keeps set",
         chipOf({block(after, 0), {0xC3, 0x3C, 0x96, 0x68}, block(before, 2)}), false},
        {"another board's content", chipOf({block(before, 0), {0x55, 0x66, 0x77, 0x08},
                                            block(before, 2)}),
         false},
        {"a block on its way back to the content before",
         chipOf({block(after, 0), {0x55, 0x66, 0xFF, 0xFF}, block(before, 2)}), true},
        {"second block partly erased from its start",
         chipOf({block(after, 0), {0xFF, 0xFF, 0x77, 0x88}, block(before, 2)}), true},
        {"second block partly erased, its bits set in no order",
         chipOf({block(after, 0), {0x57, 0xE6, 0x7F, 0x8A}, block(before, 2)}), true},
        {"the content after partly erased, as an undo's erase cut off leaves it",
         chipOf({{0x5F, 0xFF, 0xF0, 0x2F}, block(before, 1), block(before, 2)}), true},
        {"a partly erased block with a bit cleared",
         chipOf({block(after, 0), {0xFF, 0xFF, 0x77, 0x80}, block(before, 2)}), false},
        {"before and after mixed inside one block",
         chipOf({{0x11, 0x22, 0xF0, 0x0F}, block(before, 1), block(before, 2)}), false},
        {"a shorter chip", chipOf({block(before, 0), block(before, 1)}), false},
    };
    for (const ExplainCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UpdateRecordExplainsChip(c.chip, before, after, 4), c.explained);
        // Each of these is in the writer's order, or refused by both rules.
        EXPECT_EQ(UpdateRecordExplainsChipInOrder(c.chip, before, after, 4), c.explained);
    }
    // The content before with one bit set, where the write was to change the
    // byte, while another byte it changes still holds the content before's:
    // no program leaves it, an erase cut off does.
    EXPECT_TRUE(UpdateRecordExplainsChip(std::vector<uint8_t>{0x1B, 0x10, 0x20, 0x30},
                                         std::vector<uint8_t>{0x1A, 0x10, 0x20, 0x30},
                                         std::vector<uint8_t>{0x1B, 0x01, 0x20, 0x30}, 4));
    // Content before that only clears bits of the content after is written
    // back in place, with no erase, in address order: cut off, the first byte
    // it changes is back, a later one still the content after's, and a byte
    // being programmed has only some of its bits cleared.
    EXPECT_TRUE(UpdateRecordExplainsChip(std::vector<uint8_t>{0x10, 0x22, 0x3E, 0x1B},
                                         std::vector<uint8_t>{0x10, 0x22, 0x30, 0x1A},
                                         std::vector<uint8_t>{0x1F, 0x22, 0x3F, 0x1B}, 4));
    // A record that names no target explains only the content before and
    // blocks on their way to it.
    EXPECT_TRUE(UpdateRecordExplainsChip(chipOf({erased, block(before, 1), block(before, 2)}),
                                         before, {}, 4));
    EXPECT_FALSE(UpdateRecordExplainsChip(after, before, {}, 4));
}

// The host writes the blocks from the lowest address: the blocks before the
// one a stop cut are on their way to the content after, the cut one may be
// partly erased instead, the blocks after it hold the content before; an undo
// of the write (the content before put back from the lowest address) may come
// in front, cut in one block of its own. Blocks each of which the rule of one
// block alone explains, in an order no writer leaves, do not explain the
// chip (another board's content whose bits only add to this one's, say).
TEST(UpdateRecordFiles, RecordExplainsOnlyWhatTheWritersOrderCanLeave)
{
    const std::vector<uint8_t> before(8, 0x0F);
    const std::vector<uint8_t> after(8, 0xF0);
    const std::vector<uint8_t> b = {0x0F, 0x0F};
    const std::vector<uint8_t> t = {0xF0, 0xF0};
    const std::vector<uint8_t> towardAfter = {0xF0, 0xFF};
    const std::vector<uint8_t> partlyErased = {0x1F, 0x4F};
    const std::vector<uint8_t> wayBack = {0x0F, 0xFF};
    struct Case
    {
        const char* name;
        std::vector<std::vector<uint8_t>> blocks;
        bool inOrder;
    };
    const Case cases[] = {
        {"written up to a block partly programmed", {t, t, towardAfter, b}, true},
        {"written up to a block whose erase was cut off", {t, partlyErased, b, b}, true},
        {"an undo cut in its block, the write's blocks behind it",
         {b, wayBack, t, towardAfter},
         true},
        {"an undo cut inside an erase", {b, partlyErased, t, b}, true},
        {"two blocks partly erased", {partlyErased, b, partlyErased, b}, false},
        {"every block partly erased",
         {partlyErased, partlyErased, partlyErased, partlyErased},
         false},
        {"a written block behind the content before", {t, b, t, b}, false},
        {"a written block behind a cut one", {t, partlyErased, b, t}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> chip;
        for (const std::vector<uint8_t>& block : c.blocks)
        {
            chip.insert(chip.end(), block.begin(), block.end());
        }
        EXPECT_TRUE(UpdateRecordExplainsChip(chip, before, after, 2)) << "each block alone";
        EXPECT_EQ(UpdateRecordExplainsChipInOrder(chip, before, after, 2), c.inOrder);
    }
    // A record that names no target holds each block to the rule alone.
    EXPECT_TRUE(UpdateRecordExplainsChipInOrder(
        std::vector<uint8_t>{0x1F, 0x4F, 0x0F, 0x0F, 0x1F, 0x4F, 0x0F, 0x0F}, before, {}, 2));
}

// Which chips a record explains on a part that writes three 4-byte pages in
// place, with no erase: each page the content before, or part new and part
// old split where the write stopped, in the order of the write.
TEST(UpdateRecordFiles, RecordOfAPartWrittenInPlaceExplainsPagesSplitInWriteOrder)
{
    const std::vector<uint8_t> before = {0x5A, 0x00, 0x03, 0x00, 0x11, 0x22, 0x33, 0x44,
                                         0x55, 0x66, 0x77, 0x88};
    const std::vector<uint8_t> after = {0x5A, 0x00, 0x04, 0x00, 0xA1, 0xB2, 0xC3, 0xD4,
                                        0xFF, 0xFF, 0xFF, 0xFF};
    const ExplainCase cases[] = {
        {"the content before", before, true},
        {"the content after", after, true},
        {"the second page new up to its third byte",
         {0x5A, 0x00, 0x04, 0x00, 0xA1, 0xB2, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, true},
        {"the second page on its way back to the content before",
         {0x5A, 0x00, 0x03, 0x00, 0x11, 0x22, 0xC3, 0xD4, 0xFF, 0xFF, 0xFF, 0xFF}, true},
        {"old and new bytes mixed inside one page",
         {0x5A, 0x00, 0x04, 0x00, 0x11, 0xB2, 0x33, 0xD4, 0x55, 0x66, 0x77, 0x88}, false},
        {"an erased page the write never erases",
         {0x5A, 0x00, 0x04, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x55, 0x66, 0x77, 0x88}, false},
        {"another board's byte", {0x5A, 0x00, 0x03, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                                  0x77, 0x80},
         false},
        {"a shorter chip", {0x5A, 0x00, 0x03, 0x00}, false},
    };
    for (const ExplainCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UpdateRecordExplainsOverwrittenChip(c.chip, before, after, 4), c.explained);
    }
    // A record that names no target explains only the content before.
    EXPECT_TRUE(UpdateRecordExplainsOverwrittenChip(before, before, {}, 4));
    EXPECT_FALSE(UpdateRecordExplainsOverwrittenChip(after, before, {}, 4));
}

// Which rule a part's writer holds a record to. A whole-part erase sets every
// block at once, so a power cut inside it leaves each block partly erased, in
// no block order; the host's other writes go block by block from the lowest
// address, so the same chip is no stop of theirs; the microcontroller's
// pages are each held alone. The part: four 1 KiB blocks of 256-byte pages.
TEST(UpdateRecordFiles, AWholePartEraseCutOffExplainsEveryBlockPartlyErased)
{
    CEEPROMType part;
    part.ManufacturerID = 0xEF;
    part.KbytesPerBlock = 1;
    part.BytesPerPage = 256;
    part.SizeDepthInKbit = 32;
    part.SizeWidthBits = 1;
    const size_t size = 4096;
    std::vector<uint8_t> before(size);
    for (size_t i = 0; i < size; ++i)
    {
        before[i] = static_cast<uint8_t>((i * 37 + 11) & 0x3F);
    }
    // Every block partly erased: the two top bits of every third byte set.
    std::vector<uint8_t> scattered = before;
    for (size_t i = 0; i < size; i += 3)
    {
        scattered[i] |= 0xC0;
    }
    // The same with one bit cleared that the content before keeps set.
    std::vector<uint8_t> bitCleared = scattered;
    const size_t at = 2 * 1024 + 2;
    ASSERT_NE(before[at], 0);
    bitCleared[at] = static_cast<uint8_t>(before[at] & (before[at] - 1));
    const std::vector<uint8_t> erased(size, 0xFF);
    std::vector<uint8_t> firmware(size);
    for (size_t i = 0; i < size; ++i)
    {
        firmware[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    struct Case
    {
        const char* name;
        const std::vector<uint8_t>& chip;
        const std::vector<uint8_t>& after;
        bool throughMicrocontroller;
        bool explained;
    };
    const Case cases[] = {
        {"a whole-part erase cut off", scattered, erased, false, true},
        {"a whole-part erase cut off, a bit cleared", bitCleared, erased, false, false},
        {"a flash, every block partly erased", scattered, firmware, false, false},
        {"a flash through the microcontroller, every page partly erased", scattered, firmware,
         true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RecordExplainsChip(c.chip, before, c.after, part, c.throughMicrocontroller),
                  c.explained);
    }
}

// A write from one firmware of a board to another changes the units of its
// firmware, then the board's data behind it (its 0x85 block, its Varnex
// store). The mark it keeps until it changes its firmware's last changed
// unit vouches that nothing from that unit on changed: a chip whose firmware
// reads whole there, or whose data behind it differ, is no stop of that
// write, though the write's order alone explains it, as it does under the
// plain first mark. The part: 4 KiB blocks; the firmware changes in its
// first two, its data begin in its fourth.
TEST(UpdateRecordFiles, AWriteMarkedInItsFirmwareLeftItsLastFirmwareUnitAndItsDataAsBefore)
{
    CEEPROMType part;
    part.ManufacturerID = 0xEF;
    part.EraseReqBeforeChipSectorWrite = true;
    part.KbytesPerBlock = 4;
    part.BytesPerPage = 256;
    const size_t unit = 4096;
    std::vector<uint8_t> before = BoardFirmware("SERIAL01", {0xB0, 0xA4}, {.length = 0x3000});
    before.resize(16 * unit, 0xFF);
    ASSERT_EQ(BoardDataBehindFirmwareAt(before), std::optional<uint64_t>(0x3000));
    std::vector<uint8_t> target = before;
    target[0x100] ^= 0x5A;
    target[unit + 0x100] ^= 0x5A;
    // The store's serial number, one letter on.
    std::vector<uint8_t> dated = target;
    const std::string serial = "SERIAL01";
    const auto at = std::search(dated.begin(), dated.end(), serial.begin(), serial.end());
    ASSERT_NE(at, dated.end());
    at[7] = '2';
    ASSERT_EQ(LastFirmwareUnitOfWrite(before, target, unit), std::optional<size_t>(unit));
    ASSERT_EQ(LastFirmwareUnitOfWrite(before, dated, unit), std::optional<size_t>(unit));

    // `units`: the first units of the target, the rest as before.
    const auto cut = [&](size_t units, const std::vector<uint8_t>& after)
    {
        std::vector<uint8_t> chip = before;
        std::copy_n(after.begin(), units * unit, chip.begin());
        return chip;
    };
    std::vector<uint8_t> secondCutShort = cut(1, target);
    std::fill_n(secondCutShort.begin() + static_cast<std::ptrdiff_t>(unit + 0x200), unit - 0x200,
                0xFF);
    std::copy_n(target.begin() + static_cast<std::ptrdiff_t>(unit), 0x200,
                secondCutShort.begin() + static_cast<std::ptrdiff_t>(unit));
    struct Case
    {
        const char* name;
        std::vector<uint8_t> chip;
        const std::vector<uint8_t>& after;
        bool explainedUnderTheFirstMark;
        bool explainedInItsFirmware;
    };
    const Case cases[] = {
        {"its first unit written", cut(1, target), target, true, true},
        {"its second unit cut short", secondCutShort, target, true, false},
        {"its firmware whole, its data as before", cut(2, target), target, true, false},
        {"its firmware whole, its store's date on", cut(2, target), dated, true, false},
        {"its firmware whole, a store one write behind", cut(16, target), dated, true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RecordExplainsChip(c.chip, before, c.after, part, false),
                  c.explainedUnderTheFirstMark);
        EXPECT_EQ(RecordExplainsChip(c.chip, before, c.after, part, false, true, true),
                  c.explainedInItsFirmware);
    }
    // A write that changes only the board's data has no firmware's unit to
    // vouch for.
    std::vector<uint8_t> onlyItsData = before;
    std::copy(dated.begin() + 3 * unit, dated.end(), onlyItsData.begin() + 3 * unit);
    ASSERT_NE(onlyItsData, before);
    EXPECT_EQ(LastFirmwareUnitOfWrite(before, onlyItsData, unit), std::nullopt);
}

// A record of the first format (the content before only) reads as a
// whole-image write whose target is not known; records of the first two
// formats hold one content, read as the board's too; a record whose board
// content is its content before holds it once. A format-2 or format-3 record
// whose lengths do not add up, or whose contents differ in length, is
// refused.
TEST(UpdateRecordFiles, FirstFormatRecordsReadAsWholeImageWrites)
{
    RecordsRig rig;
    rig.folder.WriteBytes(rig.Record().filename(), EncodeUpdateRecord(rig.Owner(), kContent));
    const std::optional<UpdateRecord> old = rig.records->PendingRecord(rig.adapter);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->kind, UpdateWriteKind::Flash);
    EXPECT_EQ(old->before, kContent);
    EXPECT_EQ(old->target, std::nullopt);
    EXPECT_EQ(old->BoardContent(), kContent);

    const std::vector<uint8_t> target = {0x55, 0xAA, 0x20, 0x00, 0xE9, 0x42, 0x00, 0x07};
    const UpdateRecordReading second = DecodeUpdateRecord(
        EncodeTargetUpdateRecord(rig.Owner(), {UpdateWriteKind::Field, kContent, target, target}),
        rig.Owner());
    ASSERT_TRUE(second.record) << second.refusal;
    EXPECT_EQ(second.record->target, target);
    EXPECT_EQ(second.record->BoardContent(), kContent)
        << "a second-format record holds one content";
    const std::vector<uint8_t> once = EncodeProgressUpdateRecord(
        rig.Owner(), {UpdateWriteKind::Field, kContent, target, kContent});
    EXPECT_EQ(once.size(),
              kUpdateRecordHeaderSize + kUpdateRecordIdSize + 24 + 2 * kContent.size());
    EXPECT_EQ(DecodeUpdateRecord(once, rig.Owner()).record->BoardContent(), kContent);
    EXPECT_EQ(DecodeUpdateRecord(once, rig.Owner()).record->ecid, std::nullopt)
        << "a record of an adapter with no ECID holds none";
    // A third-format record (no ECID field) is read as before, with no ECID.
    const std::vector<uint8_t> board = {0x55, 0xAA, 0x30, 0x00, 0xE9, 0x42, 0x0B, 0x07};
    const UpdateRecordReading third = DecodeUpdateRecord(
        EncodeBoardUpdateRecord(rig.Owner(), {UpdateWriteKind::Field, kContent, target, board}),
        rig.Owner());
    ASSERT_TRUE(third.record) << third.refusal;
    EXPECT_EQ(third.record->target, target);
    EXPECT_EQ(third.record->BoardContent(), board);
    EXPECT_EQ(third.record->ecid, std::nullopt);

    // A format-2 file around a payload given byte by byte (sealed with its
    // checksum as the first format is).
    auto formatTwo = [&](std::vector<uint8_t> payload)
    {
        std::vector<uint8_t> bytes = EncodeUpdateRecord(rig.Owner(), payload);
        bytes[8] = 2;
        return bytes;
    };
    auto payloadOf = [&](uint8_t kind, uint8_t beforeLength, uint8_t targetLength)
    {
        std::vector<uint8_t> payload = {kind, 0, 0, 0, beforeLength, 0, 0, 0, targetLength, 0, 0, 0};
        payload.insert(payload.end(), kContent.begin(), kContent.end());
        payload.insert(payload.end(), kContent.begin(), kContent.end());
        return payload;
    };
    EXPECT_EQ(DecodeUpdateRecord(formatTwo(payloadOf(4, 8, 8)), rig.Owner()).refusal, "");
    // Lengths that add up to the payload are not enough: a target is the
    // whole part, as long as the content before.
    for (const auto& [beforeLength, targetLength] :
         {std::pair<uint8_t, uint8_t>{8, 7}, {12, 4}, {4, 12}})
    {
        SCOPED_TRACE(testing::Message() << int{beforeLength} << "+" << int{targetLength});
        EXPECT_EQ(
            DecodeUpdateRecord(formatTwo(payloadOf(4, beforeLength, targetLength)), rig.Owner())
                .refusal,
            "its contents do not add up");
    }
    EXPECT_EQ(DecodeUpdateRecord(formatTwo(payloadOf(9, 8, 8)), rig.Owner()).refusal,
              "its kind of write is not known");
    // Format 3: a board content of another length than the content before.
    std::vector<uint8_t> three = {4, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0};
    three.insert(three.end(), kContent.begin(), kContent.end());
    three.insert(three.end(), kContent.begin(), kContent.begin() + 4);
    std::vector<uint8_t> formatThree = EncodeUpdateRecord(rig.Owner(), three);
    formatThree[8] = 3;
    EXPECT_EQ(DecodeUpdateRecord(formatThree, rig.Owner()).refusal, "its contents do not add up");
    // Format 4: an ECID hash of another length than 32 bytes.
    for (const uint8_t ecidLength : {uint8_t{16}, uint8_t{33}})
    {
        std::vector<uint8_t> four = {4, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ecidLength, 0, 0, 0};
        four.insert(four.end(), kContent.begin(), kContent.end());
        four.resize(four.size() + ecidLength, 0xAB);
        std::vector<uint8_t> formatFour = EncodeUpdateRecord(rig.Owner(), four);
        formatFour[8] = 4;
        EXPECT_EQ(DecodeUpdateRecord(formatFour, rig.Owner()).refusal, "its contents do not add up")
            << int{ecidLength};
    }
}

namespace
{
// The kept records' files in the folder, by name.
std::set<std::string> KeptFiles(const testkit::CScratchDirectory& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
    {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("kept-") && name.ends_with(".rec"))
        {
            names.insert(name);
        }
    }
    return names;
}

std::string KeptNameOfId(const RandomId& id)
{
    return "kept-" + RandomIdText(id) + ".rec";
}

// Twins: two adapters of one model in slots 1 and 2.
struct TwinsRig
{
    CFlasherMachine machine{{{0x0800, 8, {}}, {0x0800, 8, {}}}};
    testkit::CScratchDirectory folder{"romvise-records"};
    CRefPtr<CUpdateRecordsImpl> records{new CUpdateRecordsImpl(folder.Path())};
    std::filesystem::path RecordOf(size_t slot) const
    {
        return records->RecordPath(machine.Adapter(slot));
    }
};
} // namespace

// Every record begun has an ID of its own, which the write that continues it
// carries: twins' records of one content are told apart, and a kept record's
// name comes from its ID, never from its content.
TEST(UpdateRecordFiles, EachRecordHasAnIdOfItsOwnAndAKeptNameAfterIt)
{
    TwinsRig rig;
    const CRefPtr<IDisplayAdapter> first = rig.machine.Adapter(0);
    const CRefPtr<IDisplayAdapter> second = rig.machine.Adapter(1);
    BeginWholeImage(*rig.records, first, kContent);
    BeginWholeImage(*rig.records, second, kContent);
    const std::optional<RandomId> firstId = rig.records->PendingRecord(first)->id;
    const std::optional<RandomId> secondId = rig.records->PendingRecord(second)->id;
    ASSERT_TRUE(firstId && secondId);
    EXPECT_NE(*firstId, *secondId) << "twins' records of one content";

    // A write that continues the pending record carries its ID.
    BeginWholeImage(*rig.records, first, kContent);
    EXPECT_EQ(rig.records->PendingRecord(first)->id, firstId);

    // Set aside, each is kept under its own ID, its bytes as they were.
    const std::vector<uint8_t> firstBytes = testkit::ReadFileBytes(rig.RecordOf(0));
    const std::vector<uint8_t> secondBytes = testkit::ReadFileBytes(rig.RecordOf(1));
    EXPECT_EQ(rig.records->SetAside(first), (rig.folder / KeptNameOfId(*firstId)).string());
    EXPECT_EQ(rig.records->SetAside(second), (rig.folder / KeptNameOfId(*secondId)).string());
    EXPECT_EQ(KeptFiles(rig.folder),
              (std::set<std::string>{KeptNameOfId(*firstId), KeptNameOfId(*secondId)}));
    EXPECT_EQ(testkit::ReadFileBytes(rig.folder / KeptNameOfId(*firstId)), firstBytes);
    EXPECT_EQ(testkit::ReadFileBytes(rig.folder / KeptNameOfId(*secondId)), secondBytes);

    // After a finish, the next write begins a record of its own.
    rig.records->PendingRecord(first);
    BeginWholeImage(*rig.records, first, kContent);
    const std::optional<RandomId> nextId = rig.records->PendingRecord(first)->id;
    rig.records->Finish(first);
    BeginWholeImage(*rig.records, first, kContent);
    EXPECT_NE(rig.records->PendingRecord(first)->id, nextId);
}

// A record vouches how far its write got, each mark durable in the file
// before the step it names: begun, its first change, its last program, its
// read-back. Only the run that began a record marks it; a record of the fifth
// format carries no mark, and a mark the format does not know makes the
// record unusable.
TEST(UpdateRecordFiles, ARecordVouchesHowFarItsWriteGot)
{
    TwinsRig rig;
    const CRefPtr<IDisplayAdapter> first = rig.machine.Adapter(0);
    const auto onDisk = [&]
    {
        const CRefPtr<IUpdateRecords> reader = OpenUpdateRecordsIn(rig.folder.Path());
        return reader->PeekRecord(first)->progress;
    };
    BeginWholeImage(*rig.records, first, kContent);
    EXPECT_EQ(onDisk(), WriteProgress::Begun);
    for (const WriteProgress mark :
         {WriteProgress::Changing, WriteProgress::Begun, WriteProgress::ChangingItsFirmware,
          WriteProgress::Changing, WriteProgress::ProgrammedWhole, WriteProgress::Changing,
          WriteProgress::ProgrammedWhole, WriteProgress::ReadBack})
    {
        rig.records->MarkProgress(first, mark);
        EXPECT_EQ(onDisk(), mark);
    }
    const std::optional<RandomId> id = rig.records->PendingRecord(first)->id;

    // The next run finds the record pending: its marks are its own write's.
    rig.records->ReleaseAdapter(first);
    const std::vector<uint8_t> bytes = testkit::ReadFileBytes(rig.RecordOf(0));
    const CRefPtr<IUpdateRecords> next = OpenUpdateRecordsIn(rig.folder.Path());
    EXPECT_EQ(next->PendingRecord(first)->id, id);
    next->MarkProgress(first, WriteProgress::Begun);
    EXPECT_EQ(testkit::ReadFileBytes(rig.RecordOf(0)), bytes);
    // A write that continues it begins where its board stands, touched, and
    // never vouches for an untouched board after that.
    BeginWholeImage(*next, first, kContent);
    EXPECT_EQ(onDisk(), WriteProgress::Changing);
    next->MarkProgress(first, WriteProgress::Begun);
    EXPECT_EQ(onDisk(), WriteProgress::Changing);

    const UpdateRecordOwner owner{0, 1, 0, 0, first->GetVendorID(), first->GetDeviceID()};
    UpdateRecord marked{UpdateWriteKind::Flash, kContent, kContent, std::nullopt};
    marked.progress = WriteProgress::Changing;
    EXPECT_EQ(DecodeUpdateRecord(EncodeIdUpdateRecord(owner, marked), owner).record->progress,
              std::nullopt);
    EXPECT_EQ(DecodeUpdateRecord(EncodeProgressUpdateRecord(owner, marked), owner).record->progress,
              WriteProgress::Changing);
    EXPECT_EQ(DecodeUpdateRecord(EncodeUpdateRecord(owner, marked), owner).record->progress,
              WriteProgress::Changing);
    // The mark is the payload's sixth field, after the five before it.
    std::vector<uint8_t> unknown = EncodeUpdateRecord(owner, marked);
    const size_t markAt = kUpdateRecordHeaderSize + kUpdateRecordIdSize + 20;
    unknown[markAt] = kMostWriteProgress + 1;
    const std::array<uint8_t, kSha256Size> digest = [&]
    {
        std::array<uint8_t, kSha256Size> hash{};
        Sha256(unknown.data() + kUpdateRecordHeaderSize, unknown.size() - kUpdateRecordHeaderSize,
               hash.data());
        return hash;
    }();
    std::copy(digest.begin(), digest.end(), unknown.begin() + 25);
    EXPECT_EQ(DecodeUpdateRecord(unknown, owner).refusal, "its contents do not add up");
}

// Records of an earlier format have no ID: twins' records of that format
// hold the same payload, and each is set aside byte for byte under a name of
// a new random ID.
TEST(UpdateRecordFiles, TwinsRecordsOfAnEarlierFormatAreKeptApart)
{
    TwinsRig rig;
    std::vector<std::vector<uint8_t>> planted;
    for (size_t slot = 0; slot < 2; ++slot)
    {
        const CRefPtr<IDisplayAdapter> adapter = rig.machine.Adapter(slot);
        const UpdateRecordOwner owner{0, static_cast<uint8_t>(slot + 1), 0, 0,
                                      adapter->GetVendorID(), adapter->GetDeviceID()};
        planted.push_back(EncodeEcidUpdateRecord(
            owner, UpdateRecord{UpdateWriteKind::Flash, kContent, kContent, std::nullopt}));
        rig.folder.WriteBytes(rig.RecordOf(slot).filename(), planted.back());
        ASSERT_EQ(rig.records->PendingRecord(adapter)->id, std::nullopt);
    }
    std::set<std::string> kept;
    for (size_t slot = 0; slot < 2; ++slot)
    {
        kept.insert(
            std::filesystem::path(rig.records->SetAside(rig.machine.Adapter(slot))).filename());
    }
    ASSERT_EQ(KeptFiles(rig.folder), kept);
    ASSERT_EQ(kept.size(), 2u) << "one name for both";
    std::set<std::vector<uint8_t>> keptBytes;
    for (const std::string& name : kept)
    {
        EXPECT_EQ(name.size(), std::string("kept-.rec").size() + 32) << name;
        keptBytes.insert(testkit::ReadFileBytes(rig.folder / name));
    }
    EXPECT_EQ(keptBytes, (std::set<std::vector<uint8_t>>{planted[0], planted[1]}));
}

// Whatever stands at the name a set-aside would take (a cut copy, a folder,
// a FIFO, a link, another board's record) is left as it is: the record is
// kept under another name, and nothing is removed. A name nothing has is
// taken. So too where the file system refuses the flag of the rename that
// never replaces (the seam answers EINVAL, as NFS does).
TEST(UpdateRecordFiles, ASetAsideLeavesWhatHasItsNameAndTakesAnother)
{
    struct Case
    {
        const char* name;
        // Puts something at the kept name; empty: nothing has the name.
        std::function<void(const std::filesystem::path& at, const TwinsRig& rig)> plant;
    };
    const Case cases[] = {
        {"nothing", {}},
        {"a cut copy",
         [](const std::filesystem::path& at, const TwinsRig& rig)
         {
             std::vector<uint8_t> cut = testkit::ReadFileBytes(rig.RecordOf(0));
             cut.resize(cut.size() / 2);
             rig.folder.WriteBytes(at.filename(), cut);
         }},
        {"a folder", [](const std::filesystem::path& at, const TwinsRig&)
         { std::filesystem::create_directories(at / "inside"); }},
        {"a FIFO", [](const std::filesystem::path& at, const TwinsRig&)
         { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"a link", [](const std::filesystem::path& at, const TwinsRig& rig)
         { std::filesystem::create_symlink(rig.folder / "elsewhere", at); }},
        {"another board's record",
         [](const std::filesystem::path& at, const TwinsRig& rig)
         { std::filesystem::rename(rig.RecordOf(1), at); }},
    };
    for (const bool flagRefused : {false, true})
    {
        SCOPED_TRACE(flagRefused ? "the file system refuses the flag" : "renameat2 takes the flag");
        const testkit::CDurableCallFails refusal(
            [flagRefused](const DurableCall& call)
            { return flagRefused && call.step == DurableStep::RenameNoReplace; },
            EINVAL);
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            TwinsRig rig;
            const CRefPtr<IDisplayAdapter> adapter = rig.machine.Adapter(0);
            BeginWholeImage(*rig.records, adapter, kContent);
            BeginWholeImage(*rig.records, rig.machine.Adapter(1), {0x55, 0xAA, 0x02});
            const std::filesystem::path taken =
                rig.folder / KeptNameOfId(*rig.records->PendingRecord(adapter)->id);
            if (c.plant)
            {
                c.plant(taken, rig);
            }
            const std::filesystem::file_status before = std::filesystem::symlink_status(taken);
            const std::vector<uint8_t> record = testkit::ReadFileBytes(rig.RecordOf(0));

            const std::filesystem::path kept = rig.records->SetAside(adapter);
            EXPECT_EQ(testkit::ReadFileBytes(kept), record);
            EXPECT_FALSE(std::filesystem::exists(rig.RecordOf(0)));
            if (c.plant)
            {
                EXPECT_NE(kept, taken);
                EXPECT_EQ(std::filesystem::symlink_status(taken).type(), before.type());
            }
            else
            {
                EXPECT_EQ(kept, taken);
            }
        }
    }
}

// A kept record taken up into a slot that holds another board's record: the
// kept record's finish removes only the kept file, and its write sets the
// slot's record aside under its own ID before the kept file takes the slot's
// name. Neither record is lost, whichever way the run ends.
TEST(UpdateRecordFiles, AKeptRecordTakenUpLeavesTheSlotsOwnRecordToItsBoard)
{
    const std::vector<uint8_t> otherBoard = {0x55, 0xAA, 0x0B, 0x0B};
    const std::vector<uint8_t> keptBoard = {0x55, 0xAA, 0x0C, 0x0C};
    for (const bool writes : {false, true})
    {
        SCOPED_TRACE(writes ? "the write goes on" : "nothing is left to finish");
        TwinsRig rig;
        const CRefPtr<IDisplayAdapter> home = rig.machine.Adapter(0);
        // The kept record: the slot 2 board's, set aside by an earlier run.
        BeginWholeImage(*rig.records, rig.machine.Adapter(1), keptBoard);
        const std::filesystem::path keptPath = rig.records->SetAside(rig.machine.Adapter(1));
        rig.records->ReleaseAdapter(rig.machine.Adapter(1));
        const UpdateRecordReading keptRecord =
            DecodeUpdateRecord(testkit::ReadFileBytes(keptPath),
                               {0, 2, 0, 0, home->GetVendorID(), home->GetDeviceID()});
        ASSERT_TRUE(keptRecord.record) << keptRecord.refusal;
        // The slot's own record, another board's.
        BeginWholeImage(*rig.records, home, otherBoard);
        rig.records->ReleaseAdapter(home);
        const std::vector<uint8_t> slotBytes = testkit::ReadFileBytes(rig.RecordOf(0));

        CRefPtr<CUpdateRecordsImpl> run(new CUpdateRecordsImpl(rig.folder.Path()));
        ASSERT_EQ(PendingBefore(*run, home), otherBoard);
        const UpdateRecord adopted = run->AdoptKeptRecord(home, keptPath.filename().string());
        EXPECT_EQ(adopted.id, keptRecord.record->id);
        if (writes)
        {
            BeginWholeImage(*run, home, keptBoard);
            EXPECT_FALSE(std::filesystem::exists(keptPath));
            EXPECT_EQ(run->PendingRecord(home)->id, keptRecord.record->id)
                << "the write carries the kept record's ID";
        }
        else
        {
            run->Finish(home);
            EXPECT_FALSE(std::filesystem::exists(keptPath));
            EXPECT_EQ(testkit::ReadFileBytes(rig.RecordOf(0)), slotBytes);
            run->SetAside(home);
        }
        // The other board's record is kept, byte for byte, under its own ID.
        const UpdateRecordReading slotRecord = DecodeUpdateRecord(
            slotBytes, {0, 1, 0, 0, home->GetVendorID(), home->GetDeviceID()});
        ASSERT_TRUE(slotRecord.record && slotRecord.record->id);
        EXPECT_EQ(testkit::ReadFileBytes(rig.folder / KeptNameOfId(*slotRecord.record->id)),
                  slotBytes);
    }
}

// A record is read as the state folder's files are: a whole record of the
// right adapter is still refused when another user owns it, with the chown
// that gives it back, or when it has a second name (a hard link a user could
// have made to a file of their own), which the refusal names with the step
// that removes it.
TEST(UpdateRecordFiles, ARecordOfAnotherUserOrWithASecondNameIsRefused)
{
    struct Case
    {
        const char* reason;
        std::function<void(const std::filesystem::path& record,
                           const testkit::CScratchDirectory& folder)>
            spoil;
        // The second name in the folder, which the refusal names.
        const char* secondName = nullptr;
    };
    const Case cases[] = {
        {"it belongs to another user",
         [](const std::filesystem::path& record, const testkit::CScratchDirectory&)
         { ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0); }},
        {"it has another name too",
         [](const std::filesystem::path& record, const testkit::CScratchDirectory& folder)
         { std::filesystem::create_hard_link(record, folder / "second-name"); },
         "second-name"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        if (std::string(c.reason) == "it belongs to another user" && ::geteuid() != 0)
        {
            continue; // only root gives a file away
        }
        RecordsRig rig;
        rig.folder.WriteBytes(rig.Record().filename(), EncodeUpdateRecord(rig.Owner(), kContent));
        c.spoil(rig.Record(), rig.folder);
        const std::string other =
            c.secondName ? (rig.folder / c.secondName).string() : std::string();
        EXPECT_EQ(ErrorOf([&] { PendingBefore(*rig.records, rig.adapter); }),
                  "The update record " + rig.Record().string() + " cannot be used: " + c.reason +
                      (c.secondName ? ", " + other + ". Remove that other name (rm -- " + other +
                                          "), then run this again"
                                    : ". It is used once the user this program runs as owns it: "
                                      "make it so, as root (chown 0 -- " +
                                          rig.Record().string() + "), then run this again") +
                      ". The display adapter is not updated; the record is kept.");
    }
}

namespace
{
// Writes `text` whole to the descriptor, as far as it takes it.
void WriteAll(int fd, const std::string& text)
{
    for (size_t at = 0; at < text.size();)
    {
        const ssize_t written = ::write(fd, text.data() + at, text.size() - at);
        if (written <= 0)
        {
            return;
        }
        at += static_cast<size_t>(written);
    }
}

// Makes this process's mounts its own, where the system lets it: as root, or
// as a user of a namespace of its own (its IDs mapped to themselves), whose
// mounts nothing outside sees. False where neither is allowed.
bool EnterPrivateMounts()
{
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWNS) != 0)
    {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        {
            return false;
        }
        const auto writeMap = [](const char* file, const std::string& text)
        {
            std::ofstream out(file);
            out << text;
            out.close();
            return !out.fail();
        };
        const std::string user = std::to_string(uid);
        const std::string group = std::to_string(gid);
        if (!writeMap("/proc/self/uid_map", user + " " + user + " 1") ||
            !writeMap("/proc/self/setgroups", "deny") ||
            !writeMap("/proc/self/gid_map", group + " " + group + " 1"))
        {
            return false;
        }
    }
    // The namespace's copies of the system's mounts stop sharing what
    // happens under them before anything is mounted.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// What `refusal` returns, found in a child process whose state folder is a
// tmpfs of its own mounted on `folder`; nothing where the system lets the
// child make no such mount.
std::optional<std::string> RefusalOnAFolderOfItsOwnFileSystem(
    const std::filesystem::path& folder, const std::function<std::string()>& refusal)
{
    int channel[2];
    if (::pipe(channel) != 0)
    {
        ADD_FAILURE() << "no pipe";
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close(channel[0]);
        if (EnterPrivateMounts() &&
            ::mount("romvise-test", folder.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0)
        {
            WriteAll(channel[1], "said:" + refusal());
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string said;
    char buffer[512];
    for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;)
    {
        said.append(buffer, static_cast<size_t>(got));
    }
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!said.starts_with("said:"))
    {
        return std::nullopt;
    }
    return said.substr(5);
}
} // namespace

// A second name of a record outside its folder is found by find, which must
// start on the record's own file system: a state folder on a file system of
// its own (a tmpfs here, as a separate /var would be) is one that find -xdev
// from / never enters.
TEST(UpdateRecordFiles, TheStepForASecondNameOutsideItsFolderSearchesTheRecordsFileSystem)
{
    RecordsRig rig;
    const std::optional<std::string> refusal = RefusalOnAFolderOfItsOwnFileSystem(
        rig.folder.Path(),
        [&]
        {
            rig.folder.WriteBytes(rig.Record().filename(),
                                  EncodeUpdateRecord(rig.Owner(), kContent));
            std::filesystem::create_directory(rig.folder / "elsewhere");
            std::filesystem::create_hard_link(rig.Record(), rig.folder / "elsewhere" / "name");
            return ErrorOf([&] { PendingBefore(*rig.records, rig.adapter); });
        });
    if (!refusal)
    {
        GTEST_SKIP() << "this system lets no test process mount a file system of its own";
    }
    const std::string record = rig.Record().string();
    EXPECT_EQ(*refusal, "The update record " + record +
                            " cannot be used: it has another name too, outside its folder. "
                            "Remove its other name (find " +
                            rig.folder.Path().string() + " -xdev -samefile " + record +
                            " shows it), then run this again. The display adapter is not "
                            "updated; the record is kept.");
}

namespace
{
// The bytes this process has read through read(2) and its kind so far, as
// the kernel counts them: a read of a record's body shows here, whatever it
// costs in time or memory.
uint64_t BytesReadSoFar()
{
    std::ifstream io("/proc/self/io");
    std::string field;
    uint64_t value = 0;
    while (io >> field >> value)
    {
        if (field == "rchar:")
        {
            return value;
        }
    }
    ADD_FAILURE() << "/proc/self/io names no rchar";
    return 0;
}

// A record file whose header and first payload fields say the content
// before is `claimed` bytes long, and whose body past them is whatever a
// file of that length holds (zeros): only a reader that goes past the
// header meets it.
void PlantRecordClaiming(const std::filesystem::path& path, UpdateRecordOwner owner,
                         uint32_t claimed)
{
    std::vector<uint8_t> bytes = EncodeUpdateRecord(
        owner, UpdateRecord{UpdateWriteKind::Flash, kContent, std::nullopt, std::nullopt});
    constexpr size_t kPayloadAt = kUpdateRecordHeaderSize + kUpdateRecordIdSize;
    constexpr size_t kBeforeLengthAt = kPayloadAt + 4;
    StoreLE(bytes, kBeforeLengthAt, claimed, 4);
    StoreLE(bytes, 21, static_cast<uint32_t>(20 + claimed), 4);
    {
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    std::filesystem::resize_file(path, kPayloadAt + 20 + claimed);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
}
} // namespace

// A record that cannot stand for a card is passed over from its header, its
// body never read: another kind of adapter's, or one written for a larger
// part than the card's. One that fits the card is read and handed on.
TEST(UpdateRecordFiles, ARecordThatCannotStandForTheCardIsDecidedFromItsHeader)
{
    constexpr uint32_t kPart = 0x10000;
    constexpr uint32_t kLargerPart = 4 * 1024 * 1024;
    struct Case
    {
        const char* name;
        const char* file;
        uint16_t deviceId; // 0: the adapter's own
        uint32_t claimed;
        bool handedOn;
    };
    const Case cases[] = {
        {"a kept record of a larger part", "kept-0000000000000001.rec", 0, kLargerPart, false},
        {"another slot's record of a larger part", "update-0000-02-00.0.rec", 0, kLargerPart,
         false},
        {"a kept record of another kind", "kept-0000000000000002.rec", 0x0900, kLargerPart, false},
        {"another slot's record of another kind", "update-0000-02-00.0.rec", 0x0900, kLargerPart,
         false},
        {"a kept record that fits the part", "kept-0000000000000003.rec", 0, kPart, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RecordsRig rig;
        UpdateRecordOwner owner = rig.Owner();
        owner.bus = 2;
        owner.deviceId = c.deviceId != 0 ? c.deviceId : owner.deviceId;
        PlantRecordClaiming(rig.folder / c.file, owner, c.claimed);
        if (c.handedOn)
        {
            // A whole record of the part's size, its checksum right.
            UpdateRecord fits{UpdateWriteKind::Flash, std::vector<uint8_t>(kPart, 0x5A),
                              std::nullopt, std::nullopt};
            rig.folder.WriteBytes(c.file, EncodeUpdateRecord(owner, fits));
        }
        std::vector<std::string> handed;
        const auto each = [&](const SlotRecord& slot)
        {
            handed.push_back(slot.name);
            return true;
        };
        const uint64_t before = BytesReadSoFar();
        rig.records->VisitRecordsOfKind(rig.adapter, [](const std::string&) { return true; },
                                        each, kPart);
        rig.records->VisitKeptRecords(rig.adapter, [](const std::string&) { return true; }, each,
                                      kPart);
        const uint64_t read = BytesReadSoFar() - before;
        EXPECT_EQ(handed.size(), c.handedOn ? 1u : 0u);
        EXPECT_LT(read, c.handedOn ? 2 * uint64_t{kPart} : uint64_t{kPart})
            << "bytes read of a record that cannot stand for the card";
    }
}

// A record that cannot be used is handed on for each card it may stand for:
// one of the kind and part size its header names, of that kind alone where
// the part size cannot be read, and any card where its header cannot be read
// (cut inside it, or a file of another user, which is not read at all). One
// of another kind or part size, or one that can be used, is not.
TEST(UpdateRecordFiles, ARecordThatCannotBeUsedIsHandedOnForTheCardsItMayStandFor)
{
    constexpr uint32_t kPart = 0x10000;
    // The header, the record's ID and the payload's fields of the current
    // format, ahead of its contents.
    constexpr size_t kFieldsEnd = kUpdateRecordHeaderSize + kUpdateRecordIdSize + 24;
    struct Case
    {
        const char* name;
        const char* file;
        uint16_t deviceId; // 0: the adapter's own
        uint32_t part;
        // The bytes the file keeps; 0: all of them.
        size_t kept;
        bool anotherUser;
        // The reason and slot it is handed on with; not handed on when empty.
        const char* reason;
        const char* address;
    };
    const Case cases[] = {
        {"another slot's record cut in its contents", "update-0000-02-00.0.rec", 0, kPart,
         kFieldsEnd + 10, false, "it is truncated", "0:2:0.0"},
        {"a kept record cut before its part size", "kept-0000000000000001.rec", 0, 2 * kPart,
         kFieldsEnd - 20, false, "it is truncated", "0:2:0.0"},
        {"a kept record cut inside its header", "kept-0000000000000002.rec", 0x0900, 2 * kPart, 30,
         false, "it is truncated", ""},
        {"a kept record of another kind cut short", "kept-0000000000000003.rec", 0x0900, kPart,
         kFieldsEnd + 10, false, "", ""},
        {"another slot's record of a larger part cut short", "update-0000-02-00.0.rec", 0,
         2 * kPart, kFieldsEnd + 10, false, "", ""},
        {"a kept record of another user", "kept-0000000000000004.rec", 0x0900, 2 * kPart, 0, true,
         "it belongs to another user", ""},
        {"a whole kept record", "kept-0000000000000005.rec", 0, kPart, 0, false, "", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.anotherUser && ::geteuid() != 0)
        {
            continue; // only root gives a file away
        }
        RecordsRig rig;
        UpdateRecordOwner owner = rig.Owner();
        owner.bus = 2;
        owner.deviceId = c.deviceId != 0 ? c.deviceId : owner.deviceId;
        const UpdateRecord record{UpdateWriteKind::Flash, std::vector<uint8_t>(c.part, 0x5A),
                                  std::vector<uint8_t>(c.part, 0x00), std::nullopt};
        std::vector<uint8_t> bytes = EncodeUpdateRecord(owner, record);
        if (c.kept != 0)
        {
            bytes.resize(c.kept);
        }
        rig.folder.WriteBytes(c.file, bytes);
        const std::filesystem::path path = rig.folder / c.file;
        if (c.anotherUser)
        {
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        std::vector<UnusableRecord> handed;
        rig.records->VisitUnusableRecords(rig.adapter, kPart,
                                          [&](const UnusableRecord& unusable)
                                          {
                                              handed.push_back(unusable);
                                              return true;
                                          });
        if (std::string(c.reason).empty())
        {
            EXPECT_TRUE(handed.empty());
            continue;
        }
        ASSERT_EQ(handed.size(), 1u);
        EXPECT_EQ(handed[0].name, path.string());
        EXPECT_EQ(handed[0].reason, c.reason);
        EXPECT_EQ(handed[0].address, c.address);
        EXPECT_EQ(handed[0].keptFile, std::string(c.file).starts_with("kept-") ? c.file : "");
    }
}

namespace
{
// Where a record file's summaries section begins: after the header, the ID
// and the payload, whose length the header holds at byte 21.
size_t SummariesAt(const std::vector<uint8_t>& bytes)
{
    return kUpdateRecordHeaderSize + kUpdateRecordIdSize + LoadLE32(&bytes[21]);
}

// The record's hashes made again for its bytes as they are: the summaries
// section's own (of the header's fields before its hash, the ID, the
// section's length and bytes), where that length fits the file, and the
// header's (of everything after it).
void Reseal(std::vector<uint8_t>& bytes, bool section)
{
    const size_t at = SummariesAt(bytes);
    const size_t covered = 4 + LoadLE32(&bytes[at]);
    if (section && at + covered + kSha256Size == bytes.size())
    {
        std::vector<uint8_t> fields(bytes.begin(), bytes.begin() + 25);
        fields.insert(fields.end(), bytes.begin() + kUpdateRecordHeaderSize,
                      bytes.begin() + kUpdateRecordHeaderSize + kUpdateRecordIdSize);
        fields.insert(fields.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      bytes.begin() + static_cast<std::ptrdiff_t>(at + covered));
        Sha256(fields.data(), fields.size(), bytes.data() + at + covered);
    }
    Sha256(bytes.data() + kUpdateRecordHeaderSize, bytes.size() - kUpdateRecordHeaderSize,
           bytes.data() + 25);
}
} // namespace

// A kept record's weighing summaries are read from its header and its
// summaries section alone, and only where the section's own hash vouches for
// them and every field of it fits: a record whose firmware changed still
// hands them on (its body is checked where it is read whole), while one
// whose section changed, is cut, holds more than it may, or is of an earlier
// format hands none on, and is read whole. Nor does a record whose header
// says it cannot stand for the card.
TEST(UpdateRecordFiles, AKeptRecordsSummariesAreReadWhereTheirOwnHashVouchesForThem)
{
    constexpr uint32_t kPart = 0x1000;
    struct Case
    {
        const char* name;
        void (*spoil)(std::vector<uint8_t>& record);
        bool summariesRead;
        const char* wholeRefusal;
    };
    const Case cases[] = {
        {"as written", [](std::vector<uint8_t>&) {}, true, ""},
        {"a byte of its firmware changed",
         [](std::vector<uint8_t>& r)
         { r[kUpdateRecordHeaderSize + kUpdateRecordIdSize + 40] ^= 1; },
         true, "its checksum does not match"},
        {"a byte of a summary changed, the header's hash made again",
         [](std::vector<uint8_t>& r)
         {
             r[SummariesAt(r) + 4 + 8 + 4 + 2] ^= 1;
             Reseal(r, false);
         },
         false, ""},
        {"cut inside its summaries", [](std::vector<uint8_t>& r) { r.resize(r.size() - 10); },
         false, "it is truncated"},
        {"cut inside its payload", [](std::vector<uint8_t>& r) { r.resize(SummariesAt(r) - 10); },
         false, "it is truncated"},
        {"three summaries, sealed",
         [](std::vector<uint8_t>& r)
         {
             StoreLE(r, SummariesAt(r) + 8, 3, 4);
             Reseal(r, true);
         },
         false, ""},
        {"a summary longer than its section, sealed",
         [](std::vector<uint8_t>& r)
         {
             StoreLE(r, SummariesAt(r) + 12, 0x10000, 4);
             Reseal(r, true);
         },
         false, ""},
        {"a mark past the last, sealed",
         [](std::vector<uint8_t>& r)
         {
             StoreLE(r, SummariesAt(r) + 4, kMostWriteProgress + 1, 4);
             Reseal(r, true);
         },
         false, ""},
    };
    UpdateRecord record{UpdateWriteKind::Flash, std::vector<uint8_t>(kPart, 0x5A),
                        std::vector<uint8_t>(kPart, 0x00), std::nullopt};
    record.id = RandomId{0x1D};
    record.progress = WriteProgress::Changing;
    const std::string name = KeptNameOfId(*record.id);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RecordsRig rig;
        UpdateRecordOwner owner = rig.Owner();
        owner.bus = 2;
        std::vector<uint8_t> bytes = EncodeUpdateRecord(owner, record);
        c.spoil(bytes);
        rig.folder.WriteBytes(name, bytes);

        const std::optional<RecordSummaries> read =
            rig.records->KeptRecordSummaries(rig.adapter, name, kPart);
        EXPECT_EQ(read.has_value(), c.summariesRead);
        if (read)
        {
            EXPECT_EQ(read->name, (rig.folder / name).string());
            EXPECT_EQ(read->address, "0:2:0.0");
            EXPECT_EQ(read->identity, "id " + RandomIdText(*record.id));
            EXPECT_EQ(read->progress, WriteProgress::Changing);
            EXPECT_EQ(read->summaries, WeighingSummariesOf(record));
            EXPECT_FALSE(rig.records->KeptRecordSummaries(rig.adapter, name, kPart / 2))
                << "written for a larger part";
        }
        EXPECT_EQ(DecodeUpdateRecord(bytes, owner).refusal, c.wholeRefusal);
    }
    // A record of format 6 carries none, and reads whole as ever.
    RecordsRig rig;
    const std::vector<uint8_t> sixth = EncodeProgressUpdateRecord(rig.Owner(), record);
    rig.folder.WriteBytes(name, sixth);
    EXPECT_FALSE(rig.records->KeptRecordSummaries(rig.adapter, name, kPart));
    EXPECT_EQ(DecodeUpdateRecord(sixth, rig.Owner()).refusal, "");
}
