#include "flasher/UpdateRecordFiles.h"

#include "common/core/crypto/digitalsignature/Digests.h"
#include "core/ByteOrder.h"
#include "core/Exceptions.h"
#include "core/NewFile.h"
#include "core/StateFolder.h"
#include "core/TextHelpers.h"
#include "flasher/PrintedSteps.h"
#include "flasher/RecordMatch.h"
#include "flasher/RecordMeeting.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <sys/stat.h>
#include <tuple>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace
{
constexpr std::array<uint8_t, 8> kUpdateRecordMagic = {'R', 'V', 'U', 'P', 'D', 'R', 'E', 'C'};
constexpr size_t kRecordVersionAt = 8;
constexpr size_t kRecordSegmentAt = 12;
constexpr size_t kRecordBusAt = 14;
constexpr size_t kRecordDeviceAt = 15;
constexpr size_t kRecordFunctionAt = 16;
constexpr size_t kRecordVendorIdAt = 17;
constexpr size_t kRecordDeviceIdAt = 19;
constexpr size_t kRecordLengthAt = 21;
constexpr size_t kRecordHashAt = 25;
static_assert(kRecordHashAt + kSha256Size == kUpdateRecordHeaderSize);
// Format 5's ID follows the header; the hash covers it with the payload.
constexpr size_t kRecordIdAt = kUpdateRecordHeaderSize;

void AppendRecordLE(std::vector<uint8_t>& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
    {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

std::array<uint8_t, kSha256Size> RecordHash(std::span<const uint8_t> content)
{
    std::array<uint8_t, kSha256Size> digest{};
    Sha256(content.data(), content.size(), digest.data());
    return digest;
}

constexpr const char* kAnotherKindOfAdapter = "it belongs to another kind of adapter";

// The way on from a refusal whose reason does not say it, one row a reason
// (a sentence, as the refusal names it after the reason).
struct RefusalStep
{
    const char* reason;
    // The step, given the slot (with the options the run's write needs).
    std::string (*step)(const StepSlot& slot);
};
constexpr RefusalStep kRefusalSteps[] = {
    // A record of another kind of adapter is the one of the card that stood
    // in this slot when its update stopped. A run that asks first keeps it
    // for that board (set aside, finished where its card is found again)
    // and writes the card here; one that asks nothing refuses, and names
    // the run of this adapter alone, which asks.
    {kAnotherKindOfAdapter,
     [](const StepSlot& slot) { return PutTheBoardBackStep(slot, "the card of that adapter"); }},
};

std::string StepAfterRefusal(const std::string& reason, const StepSlot& slot)
{
    for (const RefusalStep& row : kRefusalSteps)
    {
        if (reason == row.reason)
        {
            return row.step(slot);
        }
    }
    return "";
}

// The reader's checks, each the reason for a refusal or empty when it passes.
// The header is known to be whole by the time the later ones run.
std::string CheckRecordHeaderPresent(std::span<const uint8_t> bytes)
{
    return bytes.size() < kUpdateRecordHeaderSize ? "it is truncated" : "";
}

std::string CheckRecordMagic(std::span<const uint8_t> bytes)
{
    return std::equal(kUpdateRecordMagic.begin(), kUpdateRecordMagic.end(), bytes.begin())
               ? ""
               : "it is not an update record";
}

uint32_t RecordVersionOf(std::span<const uint8_t> bytes)
{
    return LoadLE32(&bytes[kRecordVersionAt]);
}

// Where the payload of a record of the version begins: after the header,
// and from format 5 on after the record's ID.
size_t RecordPayloadAt(uint32_t version)
{
    return kUpdateRecordHeaderSize + (version >= kUpdateRecordIdVersion ? kUpdateRecordIdSize : 0);
}

std::string CheckRecordVersion(std::span<const uint8_t> bytes)
{
    const uint32_t version = RecordVersionOf(bytes);
    return version >= kUpdateRecordFirstVersion && version <= kUpdateRecordVersion
               ? ""
               : "its format version is not known";
}

// The fields of a format-2 to -7 payload: kind, length before, length of the
// target, from format 3 the length of the board's content, from format 4 the
// length of the ECID hash (0 or 32), from format 6 how far the write got
// (WriteProgress, 0 where the record vouches for nothing), then the contents
// in that order and, from format 4, the hash.
constexpr size_t kPayloadKindAt = 0;
constexpr size_t kPayloadBeforeLengthAt = 4;
constexpr size_t kPayloadTargetLengthAt = 8;
constexpr size_t kPayloadBoardLengthAt = 12;
constexpr size_t kPayloadEcidLengthAt = 16;
constexpr size_t kPayloadProgressAt = 20;

size_t PayloadContentAt(uint32_t version)
{
    return version == kUpdateRecordTargetVersion  ? 12
           : version == kUpdateRecordBoardVersion ? 16
           : version < kUpdateRecordProgressVersion ? 20
                                                  : 24;
}

bool HoldsProgress(uint32_t version)
{
    return version >= kUpdateRecordProgressVersion;
}

// From format 7, the weighing summaries section follows the payload.
bool HoldsSummaries(uint32_t version)
{
    return version >= kUpdateRecordVersion;
}

bool HoldsEcid(uint32_t version)
{
    return version >= kUpdateRecordEcidVersion;
}

// The record a whole, checked payload holds, or the reason it cannot be used.
UpdateRecordReading ReadPayload(uint32_t version, std::span<const uint8_t> payload)
{
    if (version == kUpdateRecordFirstVersion)
    {
        return {UpdateRecord{UpdateWriteKind::Flash,
                             std::vector<uint8_t>(payload.begin(), payload.end()), std::nullopt,
                             std::nullopt},
                ""};
    }
    const size_t contentAt = PayloadContentAt(version);
    if (payload.size() < contentAt)
    {
        return {std::nullopt, "it is truncated"};
    }
    const uint32_t kind = LoadLE32(&payload[kPayloadKindAt]);
    const uint64_t beforeLength = LoadLE32(&payload[kPayloadBeforeLengthAt]);
    const uint64_t targetLength = LoadLE32(&payload[kPayloadTargetLengthAt]);
    const uint64_t boardLength =
        version == kUpdateRecordTargetVersion ? 0 : LoadLE32(&payload[kPayloadBoardLengthAt]);
    const uint64_t ecidLength = HoldsEcid(version) ? LoadLE32(&payload[kPayloadEcidLengthAt]) : 0;
    const uint32_t progress = HoldsProgress(version) ? LoadLE32(&payload[kPayloadProgressAt]) : 0;
    if (kind == 0 || kind > kMostUpdateWriteKind)
    {
        return {std::nullopt, "its kind of write is not known"};
    }
    if (progress > kMostWriteProgress)
    {
        return {std::nullopt, "its contents do not add up"};
    }
    const auto fitsBefore = [&](uint64_t length) { return length == 0 || length == beforeLength; };
    if (beforeLength == 0 || !fitsBefore(targetLength) || !fitsBefore(boardLength) ||
        (ecidLength != 0 && ecidLength != std::tuple_size_v<GpuEcidHash>) ||
        contentAt + beforeLength + targetLength + boardLength + ecidLength != payload.size())
    {
        return {std::nullopt, "its contents do not add up"};
    }
    UpdateRecord record;
    record.kind = static_cast<UpdateWriteKind>(kind);
    if (progress != 0)
    {
        record.progress = static_cast<WriteProgress>(progress);
    }
    const auto content = [&](uint64_t at, uint64_t length)
    {
        const auto bytes = payload.subspan(contentAt + at, length);
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    };
    record.before = content(0, beforeLength);
    if (targetLength != 0)
    {
        record.target = content(beforeLength, targetLength);
    }
    if (boardLength != 0)
    {
        record.board = content(beforeLength + targetLength, boardLength);
    }
    if (ecidLength != 0)
    {
        const std::vector<uint8_t> hash = content(beforeLength + targetLength + boardLength, ecidLength);
        record.ecid.emplace();
        std::copy(hash.begin(), hash.end(), record.ecid->begin());
    }
    return {std::move(record), ""};
}

// From format 7, the summaries section follows the payload: its length
// (32), its bytes and its hash, to the file's end. A whole read checks its
// place, and the header's hash its bytes; only a read of the section alone
// uses them.
std::string CheckSummariesLength(std::span<const uint8_t> section)
{
    if (section.size() < 4)
    {
        return "it is truncated";
    }
    const uint64_t length = 4 + uint64_t{LoadLE32(section.data())} + kSha256Size;
    if (length > section.size())
    {
        return "it is truncated";
    }
    return length < section.size() ? "it has bytes after its content" : "";
}

std::string CheckRecordLength(std::span<const uint8_t> bytes)
{
    const size_t payloadAt = RecordPayloadAt(RecordVersionOf(bytes));
    if (bytes.size() < payloadAt)
    {
        return "it is truncated";
    }
    const uint32_t length = LoadLE32(&bytes[kRecordLengthAt]);
    const size_t left = bytes.size() - payloadAt;
    if (length > kUpdateRecordMostPayload)
    {
        return "its content length is too large";
    }
    if (length == 0)
    {
        return "it holds no content";
    }
    if (length > left)
    {
        return "it is truncated";
    }
    if (HoldsSummaries(RecordVersionOf(bytes)))
    {
        return CheckSummariesLength(bytes.subspan(payloadAt + length));
    }
    return length < left ? "it has bytes after its content" : "";
}

// Where the payload of a record whose header is whole ends, as the header's
// length names it.
uint64_t RecordPayloadEnd(std::span<const uint8_t> bytes)
{
    return RecordPayloadAt(RecordVersionOf(bytes)) + uint64_t{LoadLE32(&bytes[kRecordLengthAt])};
}

std::string CheckRecordLocation(std::span<const uint8_t> bytes, const UpdateRecordOwner& owner)
{
    const bool same = LoadLE16(&bytes[kRecordSegmentAt]) == owner.segment &&
                      bytes[kRecordBusAt] == owner.bus && bytes[kRecordDeviceAt] == owner.device &&
                      bytes[kRecordFunctionAt] == owner.function;
    return same ? "" : "it belongs to another adapter";
}

std::string CheckRecordIds(std::span<const uint8_t> bytes, const UpdateRecordOwner& owner)
{
    const bool same = LoadLE16(&bytes[kRecordVendorIdAt]) == owner.vendorId &&
                      LoadLE16(&bytes[kRecordDeviceIdAt]) == owner.deviceId;
    return same ? "" : kAnotherKindOfAdapter;
}

// The hash covers everything after the header: the ID from format 5 on,
// the payload and, from format 7, the summaries section.
std::string CheckRecordHash(std::span<const uint8_t> bytes)
{
    const std::array<uint8_t, kSha256Size> digest =
        RecordHash(bytes.subspan(kUpdateRecordHeaderSize));
    return std::equal(digest.begin(), digest.end(), bytes.begin() + kRecordHashAt)
               ? ""
               : "its checksum does not match";
}

UpdateRecordOwner OwnerOf(CRefPtr<IDisplayAdapter> adapter)
{
    CRefPtr<IDevice> device = adapter->GetDevice();
    return {device->GetSegment(),  device->GetBus(),       device->GetDeviceNumber(),
            device->GetFunctionNumber(), adapter->GetVendorID(), adapter->GetDeviceID()};
}

// The name of an adapter's record file ("update-0000-01-00.0.rec").
std::string RecordNameOf(const UpdateRecordOwner& owner)
{
    char name[40];
    std::snprintf(name, sizeof name, "update-%04x-%02x-%02x.%x.rec", owner.segment, owner.bus,
                  owner.device, owner.function);
    return name;
}

// The name of the note of the locks a run lifted from an adapter's part
// ("locks-0000-01-00.0.lifted"), beside the adapter's lock.
std::string LiftedLocksNameOf(const UpdateRecordOwner& owner)
{
    char name[40];
    std::snprintf(name, sizeof name, "locks-%04x-%02x-%02x.%x.lifted", owner.segment, owner.bus,
                  owner.device, owner.function);
    return name;
}

// The name of the note of the boot in which a run found an adapter's part's
// head hidden ("head-0000-01-00.0.boot"), beside the adapter's lock.
std::string HiddenHeadBootNameOf(const UpdateRecordOwner& owner)
{
    char name[40];
    std::snprintf(name, sizeof name, "head-%04x-%02x-%02x.%x.boot", owner.segment, owner.bus,
                  owner.device, owner.function);
    return name;
}

constexpr std::array<uint8_t, 8> kHiddenHeadBootMagic = {'R', 'V', 'H', 'E', 'A', 'D', 'B', 'T'};
// More than any boot ID holds.
constexpr size_t kLongestBootId = 64;

constexpr std::array<uint8_t, 8> kLiftedLocksMagic = {'R', 'V', 'L', 'I', 'F', 'T', 'E', 'D'};
// More than any part's protection register holds.
constexpr size_t kMostLiftedLocks = 64;

// The slot `text` names in the form `format` (four hexadecimal fields:
// segment, bus, device, function), which `spelled` writes back: nothing for
// any other text, nor for another spelling of the slot.
std::optional<UpdateRecordOwner> SlotSpelled(const std::string& text, const char* format,
                                             std::string (*spelled)(const UpdateRecordOwner&))
{
    unsigned segment = 0;
    unsigned bus = 0;
    unsigned device = 0;
    unsigned function = 0;
    if (std::sscanf(text.c_str(), format, &segment, &bus, &device, &function) != 4)
    {
        return std::nullopt;
    }
    const UpdateRecordOwner slot{static_cast<uint16_t>(segment), static_cast<uint8_t>(bus),
                                 static_cast<uint8_t>(device), static_cast<uint8_t>(function)};
    if (spelled(slot) != text)
    {
        return std::nullopt;
    }
    return slot;
}

// The slot a record file's name gives; nothing for any other name.
std::optional<UpdateRecordOwner> SlotOfRecordName(const std::string& name)
{
    return SlotSpelled(name, "update-%4x-%2x-%2x.%1x.rec", RecordNameOf);
}

// A slot as romvise's --pcisegbus takes it ("0:2:0.0").
std::string AddressOf(const UpdateRecordOwner& slot)
{
    char address[24];
    std::snprintf(address, sizeof address, "%x:%x:%x.%x", slot.segment, slot.bus, slot.device,
                  slot.function);
    return address;
}

// The slot romvise's --pcisegbus form names ("0:2:0.0").
std::optional<UpdateRecordOwner> SlotOfAddress(const std::string& address)
{
    return SlotSpelled(address, "%4x:%2x:%2x.%1x", AddressOf);
}

// The record written by the state folder's rule: the record is the old one
// or the new one whole, even after a power loss.
void WriteRecordDurably(const std::filesystem::path& path, std::span<const uint8_t> bytes)
{
    if (const int error = CStateEntry(path).Replace(bytes); error != 0)
    {
        throw io_error("Cannot write the update record " + ShownName(path.string()) + ": " +
                       std::strerror(error));
    }
}

// True when the entry exists, links included.
bool EntryExists(const std::filesystem::path& path)
{
    return CStateEntry(path).Exists();
}

UpdateRecordOwner HeaderOwnerOf(std::span<const uint8_t> bytes);

// How far the write of a record of another kind of adapter got, as the
// record vouches: it is read whole against the slot and IDs its own header
// names.
std::optional<WriteProgress> ProgressOfForeignRecord(const std::filesystem::path& path)
{
    const StateEntryReading read =
        CStateEntry(path).Read(kUpdateRecordMostFile);
    if (!read.refusal.empty())
    {
        return std::nullopt;
    }
    const UpdateRecordReading reading = DecodeUpdateRecord(read.bytes, HeaderOwnerOf(read.bytes));
    return reading.record ? reading.record->progress : std::nullopt;
}

std::string HexOf(std::span<const uint8_t> bytes)
{
    std::string hex;
    for (const uint8_t byte : bytes)
    {
        hex += ToHex64(byte, 2, HexCase::Lower);
    }
    return hex;
}

// "kept-<32 hex digits>.rec": a record set aside for its board is named
// after an ID, its own where it has one: never after its content, which
// twins given the same data share.
std::string KeptNameOf(const RandomId& id)
{
    return "kept-" + RandomIdText(id) + ".rec";
}

// The kept names: after an ID, or of an earlier release (16 hex digits,
// after the first bytes of the payload's hash), found, finished and backed
// up under those names.
bool IsKeptRecordName(const std::string& name)
{
    const std::string_view prefix = "kept-";
    const std::string_view suffix = ".rec";
    if (!name.starts_with(prefix) || !name.ends_with(suffix))
    {
        return false;
    }
    const size_t digits = name.size() - prefix.size() - suffix.size();
    return (digits == 2 * kUpdateRecordIdSize || digits == 16) &&
           std::all_of(name.begin() + prefix.size(), name.end() - suffix.size(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The ID a record's header holds (format 5); none for earlier formats.
std::optional<RandomId> RecordIdOf(std::span<const uint8_t> bytes)
{
    if (bytes.size() < kRecordIdAt + kUpdateRecordIdSize ||
        RecordVersionOf(bytes) < kUpdateRecordIdVersion)
    {
        return std::nullopt;
    }
    RandomId id{};
    std::copy_n(bytes.begin() + kRecordIdAt, id.size(), id.begin());
    return id;
}

// The slot a record's header names, with the IDs it is read against: a kept
// record is read without the slot check, since its card may be anywhere.
UpdateRecordOwner HeaderSlotWith(std::span<const uint8_t> bytes, const UpdateRecordOwner& ids)
{
    UpdateRecordOwner owner = ids;
    if (bytes.size() >= kUpdateRecordHeaderSize)
    {
        owner.segment = LoadLE16(&bytes[kRecordSegmentAt]);
        owner.bus = bytes[kRecordBusAt];
        owner.device = bytes[kRecordDeviceAt];
        owner.function = bytes[kRecordFunctionAt];
    }
    return owner;
}

// The slot and IDs a record's header names, whole (`bytes` holds a header).
UpdateRecordOwner HeaderOwnerOf(std::span<const uint8_t> bytes)
{
    UpdateRecordOwner owner;
    if (bytes.size() >= kUpdateRecordHeaderSize)
    {
        owner = HeaderSlotWith(bytes, owner);
        owner.vendorId = LoadLE16(&bytes[kRecordVendorIdAt]);
        owner.deviceId = LoadLE16(&bytes[kRecordDeviceIdAt]);
    }
    return owner;
}

// The record's own name, of the two a record file with a second name has:
// its slot's name where its header names that slot, else its kept name (a
// record set aside keeps the header of the slot its update stopped in).
// Where neither tells, the name it was met by.
std::filesystem::path OwnNameOf(const std::filesystem::path& met,
                                const std::filesystem::path& other)
{
    const StateEntryReading header = CStateEntry(met).ReadUnderAnyName(kUpdateRecordHeaderSize);
    if (header.refusal.empty() && header.bytes.size() >= kUpdateRecordHeaderSize &&
        CheckRecordMagic(header.bytes).empty())
    {
        const std::string slotName = RecordNameOf(HeaderSlotWith(header.bytes, {}));
        for (const std::filesystem::path* name : {&met, &other})
        {
            if (name->filename() == slotName)
            {
                return *name;
            }
        }
    }
    if (IsKeptRecordName(other.filename().string()) && !IsKeptRecordName(met.filename().string()))
    {
        return other;
    }
    return met;
}

// A record with a second name is refused, since whoever made that name
// (a hard link) holds the record's file: the way on removes the name that
// is not the record's own, which leaves the record whole under the name a
// run reads it by. A name outside the folder is on the record's own file
// system, which find must start at: the state folder may lie on a file
// system of its own (a separate /var, a tmpfs), which -xdev from / leaves.
std::string StepForASecondName(const std::filesystem::path& record)
{
    const std::optional<std::filesystem::path> other = OtherNameInFolder(record);
    if (!other)
    {
        return "Remove its other name (find " + ShellWord(MountPointOf(record).string()) +
               " -xdev -samefile " + ShellWord(record.string()) + " shows it), then run this again";
    }
    if (OwnNameOf(record, *other) == *other)
    {
        return "Its own name is " + ShownName(other->string()) + ": remove this one (rm -- " +
               ShellWord(record.string()) + "), then run this again";
    }
    return "Remove that other name (rm -- " + ShellWord(other->string()) + "), then run this again";
}

// The step that lets this run read a record that its owner or its mode
// keeps from it: the owner's chown, as root, where another user owns it (a
// run of another user may not even open it); the mode's chmod where its
// owner may not read it. Empty where neither keeps it.
std::string StepThatLetsThisRunReadIt(const std::filesystem::path& record,
                                      const std::string& reason)
{
    const bool anotherUser = reason == kAnotherUserReason;
    if (!anotherUser && reason != UnreadableReason(EACCES))
    {
        return "";
    }
    struct stat info{};
    const bool seen = ::lstat(record.c_str(), &info) == 0;
    if (anotherUser || (seen && info.st_uid != ::geteuid()))
    {
        return "It is used once the user this program runs as owns it: make it so, as root "
               "(chown " +
               std::to_string(::geteuid()) + " -- " + ShellWord(record.string()) +
               "), then run this again";
    }
    if (seen && (info.st_mode & S_IRUSR) == 0)
    {
        return "It is used once its owner may read it: make it so (chmod u+r -- " +
               ShellWord(record.string()) + "), then run this again";
    }
    return "";
}

// The step that makes a record refused for `reason` usable where one does:
// its owner's, its mode's, the removal of its second name; empty where none
// does. The slot's own record, another slot's and a kept one are refused
// with the same step, whichever run meets them.
std::string StepThatMakesItUsable(const std::filesystem::path& record, const std::string& reason)
{
    if (reason.starts_with(kAnotherNameReason))
    {
        return StepForASecondName(record);
    }
    return StepThatLetsThisRunReadIt(record, reason);
}

[[noreturn]] void ThrowRefusal(const std::filesystem::path& path, const std::string& reason,
                               const WriteOptions& romviseOptions)
{
    const std::optional<UpdateRecordOwner> slot = SlotOfRecordName(path.filename().string());
    const StepSlot steps{slot ? AddressOf(*slot) : "S:B:D.F", romviseOptions};
    if (reason == kAnotherKindOfAdapter)
    {
        throw another_kind_record_error(ShownName(path.string()), reason,
                                        StepAfterRefusal(reason, steps),
                                        ProgressOfForeignRecord(path));
    }
    if (const std::string step = StepThatMakesItUsable(path, reason); !step.empty())
    {
        throw record_usable_after_step_error(ShownName(path.string()), reason, step);
    }
    throw unusable_record_error(ShownName(path.string()), reason, StepAfterRefusal(reason, steps));
}

// How many kept names a set-aside draws before it gives up: a name already
// taken is another record's, or a stranger's file, and is left to it.
constexpr int kMostKeptNameDraws = 8;

// The header of a record file (with the ID of format 5), read carefully:
// enough to know the record by.
StateEntryReading ReadRecordHeader(const std::filesystem::path& path)
{
    return CStateEntry(path).Read(kUpdateRecordHeaderSize + kUpdateRecordIdSize);
}

// What the file at `path` is known by (UpdateRecordIdentityOf); empty when
// nothing readable as a record's header is there.
std::string RecordIdentityAt(const std::filesystem::path& path)
{
    const StateEntryReading read = ReadRecordHeader(path);
    return read.refusal.empty() ? UpdateRecordIdentityOf(read.bytes) : "";
}
} // namespace

namespace
{
// The summaries section's hash: of the header's fields before its hash, the
// ID, the section's length and its bytes (the header's hash covers the
// section, so the section's hash cannot cover it).
std::array<uint8_t, kSha256Size> SummariesHash(std::span<const uint8_t> fields,
                                               std::span<const uint8_t> id,
                                               std::span<const uint8_t> lengthAndBytes)
{
    std::vector<uint8_t> covered(fields.begin(), fields.end());
    covered.insert(covered.end(), id.begin(), id.end());
    covered.insert(covered.end(), lengthAndBytes.begin(), lengthAndBytes.end());
    return RecordHash(covered);
}

// The summaries section's bytes, its length and hash left out: the mark,
// the number of summaries, and each summary's length and bytes.
std::vector<uint8_t> SummariesBody(const UpdateRecord& record,
                                   const std::vector<std::vector<uint8_t>>& summaries)
{
    std::vector<uint8_t> body;
    AppendRecordLE(body, record.progress ? static_cast<uint32_t>(*record.progress) : 0, 4);
    AppendRecordLE(body, static_cast<uint32_t>(summaries.size()), 4);
    for (const std::vector<uint8_t>& summary : summaries)
    {
        AppendRecordLE(body, static_cast<uint32_t>(summary.size()), 4);
        body.insert(body.end(), summary.begin(), summary.end());
    }
    return body;
}

// The file: the header, from format 5 on the ID, the payload and, from
// format 7, the summaries section made of `summaries` (SummariesBody); the
// hash covers what follows the header.
std::vector<uint8_t> EncodeRecordFile(const UpdateRecordOwner& owner, uint32_t version,
                                      std::span<const uint8_t> content,
                                      const std::optional<RandomId>& id = std::nullopt,
                                      const std::optional<std::vector<uint8_t>>& summaries =
                                          std::nullopt)
{
    std::vector<uint8_t> covered;
    if (id)
    {
        covered.assign(id->begin(), id->end());
    }
    covered.insert(covered.end(), content.begin(), content.end());
    std::vector<uint8_t> out(kUpdateRecordMagic.begin(), kUpdateRecordMagic.end());
    AppendRecordLE(out, version, 4);
    AppendRecordLE(out, owner.segment, 2);
    AppendRecordLE(out, owner.bus, 1);
    AppendRecordLE(out, owner.device, 1);
    AppendRecordLE(out, owner.function, 1);
    AppendRecordLE(out, owner.vendorId, 2);
    AppendRecordLE(out, owner.deviceId, 2);
    AppendRecordLE(out, static_cast<uint32_t>(content.size()), 4);
    if (summaries && id)
    {
        std::vector<uint8_t> section;
        AppendRecordLE(section, static_cast<uint32_t>(summaries->size()), 4);
        section.insert(section.end(), summaries->begin(), summaries->end());
        const std::array<uint8_t, kSha256Size> digest = SummariesHash(out, *id, section);
        covered.insert(covered.end(), section.begin(), section.end());
        covered.insert(covered.end(), digest.begin(), digest.end());
    }
    out.reserve(kUpdateRecordHeaderSize + covered.size());
    const std::array<uint8_t, kSha256Size> digest = RecordHash(covered);
    out.insert(out.end(), digest.begin(), digest.end());
    out.insert(out.end(), covered.begin(), covered.end());
    return out;
}
} // namespace

std::vector<uint8_t> EncodeUpdateRecord(const UpdateRecordOwner& owner,
                                        std::span<const uint8_t> content)
{
    return EncodeRecordFile(owner, kUpdateRecordFirstVersion, content);
}

namespace
{
// The most summaries a section holds: one read as a secure part's, one as
// another's.
constexpr uint32_t kMostSummaries = 2;
// The summaries section's fields before the summaries: the mark and their
// number.
constexpr size_t kSummariesFieldsSize = 8;

std::vector<uint8_t> EncodeRecordOfVersion(
    const UpdateRecordOwner& owner, const UpdateRecord& record, uint32_t version,
    const std::optional<std::vector<std::vector<uint8_t>>>& summaries = std::nullopt)
{
    const std::vector<uint8_t> none;
    const std::vector<uint8_t>& target = record.target ? *record.target : none;
    // A board content that is the content before is not written twice.
    const bool boardApart =
        version != kUpdateRecordTargetVersion && record.board && *record.board != record.before;
    const std::vector<uint8_t>& board = boardApart ? *record.board : none;
    const std::vector<uint8_t> ecid = HoldsEcid(version) && record.ecid
                                          ? std::vector<uint8_t>(record.ecid->begin(),
                                                                 record.ecid->end())
                                          : none;
    std::vector<uint8_t> payload;
    payload.reserve(PayloadContentAt(version) + record.before.size() + target.size() +
                    board.size() + ecid.size());
    AppendRecordLE(payload, static_cast<uint32_t>(record.kind), 4);
    AppendRecordLE(payload, static_cast<uint32_t>(record.before.size()), 4);
    AppendRecordLE(payload, static_cast<uint32_t>(target.size()), 4);
    if (version != kUpdateRecordTargetVersion)
    {
        AppendRecordLE(payload, static_cast<uint32_t>(board.size()), 4);
    }
    if (HoldsEcid(version))
    {
        AppendRecordLE(payload, static_cast<uint32_t>(ecid.size()), 4);
    }
    if (HoldsProgress(version))
    {
        AppendRecordLE(payload, record.progress ? static_cast<uint32_t>(*record.progress) : 0, 4);
    }
    for (const std::vector<uint8_t>* content : {&record.before, &target, &board, &ecid})
    {
        payload.insert(payload.end(), content->begin(), content->end());
    }
    if (version < kUpdateRecordIdVersion)
    {
        return EncodeRecordFile(owner, version, payload);
    }
    std::optional<std::vector<uint8_t>> body;
    if (HoldsSummaries(version))
    {
        body = SummariesBody(record, summaries ? *summaries : WeighingSummariesOf(record));
    }
    return EncodeRecordFile(owner, version, payload, record.id ? *record.id : NewRandomId(), body);
}
} // namespace

std::vector<std::vector<uint8_t>> WeighingSummariesOf(const UpdateRecord& record)
{
    SizedRecord padded;
    const RecordContents contents =
        ViewRecordAtPart(record, static_cast<uint32_t>(record.before.size()), padded);
    // The identity is the file's header's to give.
    return {CRecordSummary(contents, false, "").Encoded(),
            CRecordSummary(contents, true, "").Encoded()};
}

std::vector<uint8_t> EncodeTargetUpdateRecord(const UpdateRecordOwner& owner,
                                              const UpdateRecord& record)
{
    return EncodeRecordOfVersion(owner, record, kUpdateRecordTargetVersion);
}

std::vector<uint8_t> EncodeBoardUpdateRecord(const UpdateRecordOwner& owner,
                                             const UpdateRecord& record)
{
    return EncodeRecordOfVersion(owner, record, kUpdateRecordBoardVersion);
}

std::vector<uint8_t> EncodeEcidUpdateRecord(const UpdateRecordOwner& owner,
                                            const UpdateRecord& record)
{
    return EncodeRecordOfVersion(owner, record, kUpdateRecordEcidVersion);
}

std::vector<uint8_t> EncodeIdUpdateRecord(const UpdateRecordOwner& owner,
                                          const UpdateRecord& record)
{
    return EncodeRecordOfVersion(owner, record, kUpdateRecordIdVersion);
}

std::vector<uint8_t> EncodeProgressUpdateRecord(const UpdateRecordOwner& owner,
                                                const UpdateRecord& record)
{
    return EncodeRecordOfVersion(owner, record, kUpdateRecordProgressVersion);
}

std::vector<uint8_t> EncodeUpdateRecord(
    const UpdateRecordOwner& owner, const UpdateRecord& record,
    const std::optional<std::vector<std::vector<uint8_t>>>& summaries)
{
    return EncodeRecordOfVersion(owner, record, kUpdateRecordVersion, summaries);
}

std::optional<RecordSummaries> DecodeRecordSummaries(std::span<const uint8_t> head,
                                                     std::span<const uint8_t> section)
{
    constexpr size_t kHeaderAndId = kUpdateRecordHeaderSize + kUpdateRecordIdSize;
    if (head.size() < kHeaderAndId || !CheckRecordMagic(head).empty() ||
        !CheckRecordVersion(head).empty() || !HoldsSummaries(RecordVersionOf(head)) ||
        section.size() < 4 + kSha256Size)
    {
        return std::nullopt;
    }
    const uint32_t length = LoadLE32(section.data());
    if (length > kUpdateRecordMostSummaries || section.size() != 4 + uint64_t{length} + kSha256Size)
    {
        return std::nullopt;
    }
    const std::array<uint8_t, kSha256Size> digest =
        SummariesHash(head.first(kRecordHashAt), head.subspan(kRecordIdAt, kUpdateRecordIdSize),
                      section.first(4 + length));
    if (!std::equal(digest.begin(), digest.end(), section.begin() + 4 + length))
    {
        return std::nullopt;
    }
    // The section's own hash vouches for its bytes; each field is bounded
    // all the same.
    std::span<const uint8_t> bytes = section.subspan(4, length);
    if (bytes.size() < kSummariesFieldsSize)
    {
        return std::nullopt;
    }
    const uint32_t mark = LoadLE32(&bytes[0]);
    const uint32_t count = LoadLE32(&bytes[4]);
    if (mark > kMostWriteProgress || count > kMostSummaries)
    {
        return std::nullopt;
    }
    RecordSummaries read;
    read.identity = UpdateRecordIdentityOf(head);
    if (mark != 0)
    {
        read.progress = static_cast<WriteProgress>(mark);
    }
    bytes = bytes.subspan(kSummariesFieldsSize);
    for (uint32_t index = 0; index < count; ++index)
    {
        if (bytes.size() < 4 || LoadLE32(bytes.data()) > bytes.size() - 4)
        {
            return std::nullopt;
        }
        const std::span<const uint8_t> summary = bytes.subspan(4, LoadLE32(bytes.data()));
        read.summaries.emplace_back(summary.begin(), summary.end());
        bytes = bytes.subspan(4 + summary.size());
    }
    if (!bytes.empty())
    {
        return std::nullopt;
    }
    return read;
}

std::optional<RecordSummaries> RecordSummariesIn(std::span<const uint8_t> bytes)
{
    if (bytes.size() < kUpdateRecordHeaderSize || !CheckRecordMagic(bytes).empty() ||
        !CheckRecordVersion(bytes).empty() || RecordPayloadEnd(bytes) > bytes.size())
    {
        return std::nullopt;
    }
    return DecodeRecordSummaries(bytes,
                                 bytes.subspan(static_cast<size_t>(RecordPayloadEnd(bytes))));
}

UpdateRecordReading DecodeUpdateRecord(std::span<const uint8_t> bytes,
                                       const UpdateRecordOwner& owner)
{
    for (const auto& check : std::initializer_list<std::function<std::string()>>{
             [&] { return CheckRecordHeaderPresent(bytes); },
             [&] { return CheckRecordMagic(bytes); },
             [&] { return CheckRecordVersion(bytes); },
             [&] { return CheckRecordLength(bytes); },
             [&] { return CheckRecordLocation(bytes, owner); },
             [&] { return CheckRecordIds(bytes, owner); },
             [&] { return CheckRecordHash(bytes); }})
    {
        if (std::string refusal = check(); !refusal.empty())
        {
            return {std::nullopt, std::move(refusal)};
        }
    }
    const uint32_t version = RecordVersionOf(bytes);
    const size_t payloadAt = RecordPayloadAt(version);
    const auto payloadEnd = static_cast<size_t>(RecordPayloadEnd(bytes));
    UpdateRecordReading reading =
        ReadPayload(version, bytes.subspan(payloadAt, payloadEnd - payloadAt));
    if (reading.record)
    {
        reading.record->id = RecordIdOf(bytes);
    }
    return reading;
}

std::string UpdateRecordIdentityOf(std::span<const uint8_t> bytes)
{
    if (bytes.size() < kUpdateRecordHeaderSize || !CheckRecordMagic(bytes).empty())
    {
        return "";
    }
    if (const std::optional<RandomId> id = RecordIdOf(bytes))
    {
        return "id " + RandomIdText(*id);
    }
    if (RecordVersionOf(bytes) >= kUpdateRecordIdVersion)
    {
        return "";
    }
    return "content " + HexOf(bytes.subspan(kRecordHashAt, kSha256Size));
}

CUpdateRecordsImpl::CUpdateRecordsImpl(std::filesystem::path directory)
    : m_directory(std::move(directory))
{
    CheckStateFolder(m_directory);
}

CUpdateRecordsImpl::~CUpdateRecordsImpl() = default;

std::filesystem::path CUpdateRecordsImpl::RecordPath(CRefPtr<IDisplayAdapter> adapter) const
{
    return m_directory / RecordNameOf(OwnerOf(adapter));
}

namespace
{
// The file's status as lstat gives it (device, inode, size, owner, mode and
// the times of its last change): a file written, replaced, renamed over or
// given to another owner since shows another. Empty where there is none.
std::string RecordFileSight(const std::filesystem::path& path)
{
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0)
    {
        return "";
    }
    char sight[200];
    std::snprintf(sight, sizeof sight, "%ju:%ju:%jd:%ju:%o:%jd.%ld:%jd.%ld",
                  static_cast<uintmax_t>(info.st_dev), static_cast<uintmax_t>(info.st_ino),
                  static_cast<intmax_t>(info.st_size), static_cast<uintmax_t>(info.st_uid),
                  static_cast<unsigned>(info.st_mode), static_cast<intmax_t>(info.st_mtim.tv_sec),
                  info.st_mtim.tv_nsec, static_cast<intmax_t>(info.st_ctim.tv_sec),
                  info.st_ctim.tv_nsec);
    return sight;
}
} // namespace

void CUpdateRecordsImpl::NoteUsable(const std::filesystem::path& path, const std::string& sight,
                                    const UpdateRecordOwner& ids,
                                    const UpdateRecordReading& reading) const
{
    if (reading.record && !sight.empty())
    {
        m_usable.insert_or_assign(path.string(), UsableRead{sight, ids.vendorId, ids.deviceId});
    }
}

bool CUpdateRecordsImpl::KnownUsable(const std::filesystem::path& path,
                                     const UpdateRecordOwner& ids) const
{
    const auto read = m_usable.find(path.string());
    return read != m_usable.end() && read->second.vendorId == ids.vendorId &&
           read->second.deviceId == ids.deviceId && read->second.sight == RecordFileSight(path);
}

UpdateRecordReading CUpdateRecordsImpl::ReadRecord(const std::filesystem::path& path,
                                                   const UpdateRecordOwner& owner) const
{
    // The status is taken before the read: a change during it shows another.
    const std::string sight = RecordFileSight(path);
    StateEntryReading read =
        CStateEntry(path).Read(kUpdateRecordMostFile);
    if (!read.refusal.empty())
    {
        return {std::nullopt, std::move(read.refusal), read.error};
    }
    UpdateRecordReading reading = DecodeUpdateRecord(read.bytes, owner);
    NoteUsable(path, sight, owner, reading);
    return reading;
}

namespace
{
// Takes the entry's lock without waiting; `holder` says what the run that
// holds it does.
void TakeLockOf(CStateEntry& entry, const std::string& holder)
{
    switch (entry.TryLock())
    {
    case StateLockStatus::Taken:
        return;
    case StateLockStatus::HeldByAnotherRun:
        throw std::runtime_error(holder + " (it holds " + ShownName(entry.LockPath().string()) +
                                 "). The display adapter is not updated. Let it finish, then run "
                                 "this again.");
    case StateLockStatus::CannotOpen:
        break;
    }
    throw io_error("Cannot open the lock file " + ShownName(entry.LockPath().string()) + ": " +
                   StateErrorText(entry.LockError()) + ". " + entry.LockRemedy() +
                   "; then run this again.");
}
} // namespace

void CUpdateRecordsImpl::ClaimPath(const std::filesystem::path& record)
{
    if (m_locks.contains(record.string()))
    {
        return;
    }
    // Taking the lock removes what a run killed before its rename left.
    CStateEntry entry(record);
    TakeLockOf(entry, "Another run is updating this display adapter");
    // A run that cannot hold the mark still writes: a backup then cannot
    // tell it from an update that did not finish, and says it may be either.
    entry.HoldWriterMark();
    m_locks.emplace(record.string(), std::move(entry));
}

void CUpdateRecordsImpl::ReleasePath(const std::filesystem::path& record)
{
    // The lock file stays (core/StateFolder.h).
    m_locks.erase(record.string());
}

void CUpdateRecordsImpl::ReleaseAdapter(CRefPtr<IDisplayAdapter> adapter)
{
    const std::filesystem::path path = RecordPath(adapter);
    m_readings.erase(path.string());
    // A kept record this run took and did not write into the slot stays
    // kept, for the next run that meets its card.
    m_adopted.erase(path.string());
    m_slotFiles.erase(path.string());
    m_summariesWritten.erase(path.string());
    ReleasePath(path);
}

std::optional<UpdateRecord> CUpdateRecordsImpl::PendingRecord(CRefPtr<IDisplayAdapter> adapter)
{
    const std::filesystem::path path = RecordPath(adapter);
    ClaimPath(path);
    auto known = m_readings.find(path.string());
    if (known == m_readings.end())
    {
        UpdateRecordReading reading;
        if (EntryExists(path))
        {
            reading = ReadRecord(path, OwnerOf(adapter));
            m_slotFiles[path.string()] = RecordIdentityAt(path);
        }
        known = m_readings.emplace(path.string(), std::move(reading)).first;
        if (known->second.record || !known->second.refusal.empty())
        {
            m_standing.insert(path.string());
        }
    }
    if (!known->second.refusal.empty())
    {
        ThrowRefusal(path, known->second.refusal, m_romviseOptions);
    }
    return known->second.record;
}

void CUpdateRecordsImpl::NoteChipUnchanged(CRefPtr<IDisplayAdapter> adapter)
{
    m_standing.erase(RecordPath(adapter).string());
}

std::optional<UpdateRecord> CUpdateRecordsImpl::PeekRecord(CRefPtr<IDisplayAdapter> adapter)
{
    const std::filesystem::path path = RecordPath(adapter);
    UpdateRecordReading reading;
    if (const auto known = m_readings.find(path.string()); known != m_readings.end())
    {
        reading = known->second;
    }
    else if (EntryExists(path))
    {
        reading = ReadRecord(path, OwnerOf(adapter));
    }
    if (!reading.refusal.empty())
    {
        ThrowRefusal(path, reading.refusal, m_romviseOptions);
    }
    return std::move(reading.record);
}

AnotherRunsWrite CUpdateRecordsImpl::LockOfAnotherRun(CRefPtr<IDisplayAdapter> adapter)
{
    return LockOfAnotherRunOver(RecordPath(adapter));
}

AnotherRunsWrite CUpdateRecordsImpl::LockOfAnotherRunIn(CRefPtr<IDisplayAdapter>,
                                                        const std::string& slot)
{
    const std::optional<UpdateRecordOwner> owner = SlotOfAddress(slot);
    if (!owner)
    {
        return {};
    }
    return LockOfAnotherRunOver(m_directory / RecordNameOf(*owner));
}

AnotherRunsWrite CUpdateRecordsImpl::LockOfAnotherRunOver(const std::filesystem::path& path)
{
    const CStateEntry entry(path);
    if (m_locks.contains(path.string()))
    {
        return {};
    }
    const std::string lock = ShownName(entry.LockPath().string());
    switch (entry.LockHolder())
    {
    case StateLockHolder::None:
        return {};
    case StateLockHolder::Run:
        return {AnotherRunsWrite::Seen::Writing, lock};
    case StateLockHolder::CannotTell:
        break;
    }
    return {AnotherRunsWrite::Seen::CannotTell, lock};
}

void CUpdateRecordsImpl::Refuse(CRefPtr<IDisplayAdapter> adapter, const std::string& reason)
{
    ThrowRefusal(RecordPath(adapter), reason, m_romviseOptions);
}

namespace
{
// The entries of the folder whose names `named` takes, in the folder's order.
std::vector<std::filesystem::path> EntriesNamed(const std::filesystem::path& folder,
                                                const std::function<bool(const std::string&)>& named)
{
    std::vector<std::filesystem::path> paths;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error))
    {
        if (named(entry->path().filename().string()))
        {
            paths.push_back(entry->path());
        }
    }
    return paths;
}
} // namespace

std::vector<std::filesystem::path> CUpdateRecordsImpl::SlotRecordPaths() const
{
    return EntriesNamed(m_directory, [](const std::string& name)
                        { return SlotOfRecordName(name).has_value(); });
}

std::vector<std::filesystem::path> CUpdateRecordsImpl::OtherSlotsRecordPaths(
    CRefPtr<IDisplayAdapter> adapter) const
{
    std::vector<std::filesystem::path> paths = SlotRecordPaths();
    std::erase(paths, RecordPath(adapter));
    return paths;
}

bool CUpdateRecordsImpl::OtherSlotsHoldRecords(CRefPtr<IDisplayAdapter> adapter)
{
    return !OtherSlotsRecordPaths(adapter).empty() || !KeptRecordPaths().empty();
}

std::vector<std::filesystem::path> CUpdateRecordsImpl::KeptRecordPaths() const
{
    std::vector<std::filesystem::path> paths = EntriesNamed(m_directory, IsKeptRecordName);
    std::sort(paths.begin(), paths.end());
    return paths;
}

namespace
{
// The payload's fields before its contents, in every format: the kind of
// write and the length of the content before.
constexpr size_t kPayloadFieldsRead = kPayloadBeforeLengthAt + 4;

// The bytes that tell HeaderRefusal: the header, the ID and the payload's
// first fields.
constexpr size_t kHeaderRefusalBytes =
    kUpdateRecordHeaderSize + kUpdateRecordIdSize + kPayloadFieldsRead;

// Why a record cannot stand for a card of `ids`' kind whose part holds
// `mostContent` bytes at most (0: any part), as its header and the payload's
// first fields tell it (`bytes`: the file's first kHeaderRefusalBytes, fewer
// where it is shorter), so that its body is not read: another kind's, an
// unknown kind of write, a content before larger than the part. Empty where
// the header does not decide; the whole read checks the rest.
std::string HeaderRefusalOf(std::span<const uint8_t> bytes, const UpdateRecordOwner& ids,
                            uint32_t mostContent)
{
    for (const auto& check : std::initializer_list<std::function<std::string()>>{
             [&] { return CheckRecordHeaderPresent(bytes); },
             [&] { return CheckRecordMagic(bytes); },
             [&] { return CheckRecordVersion(bytes); },
             [&] { return CheckRecordIds(bytes, ids); }})
    {
        if (std::string refusal = check(); !refusal.empty())
        {
            return refusal;
        }
    }
    const uint32_t version = RecordVersionOf(bytes);
    if (version == kUpdateRecordFirstVersion)
    {
        // The payload is the content before.
        const uint32_t length = LoadLE32(&bytes[kRecordLengthAt]);
        return mostContent != 0 && BeganOnALargerPartThan(length, mostContent)
                   ? kRecordOfALargerPart
                   : "";
    }
    const size_t payloadAt = RecordPayloadAt(version);
    if (bytes.size() < payloadAt + kPayloadFieldsRead)
    {
        return "it is truncated";
    }
    const std::span<const uint8_t> fields = bytes.subspan(payloadAt);
    const uint32_t kind = LoadLE32(&fields[kPayloadKindAt]);
    if (kind == 0 || kind > kMostUpdateWriteKind)
    {
        return "its kind of write is not known";
    }
    const uint32_t before = LoadLE32(&fields[kPayloadBeforeLengthAt]);
    return mostContent != 0 && BeganOnALargerPartThan(before, mostContent) ? kRecordOfALargerPart
                                                                           : "";
}

// The same, of the file at `path`.
std::string HeaderRefusal(const std::filesystem::path& path, const UpdateRecordOwner& ids,
                          uint32_t mostContent)
{
    const StateEntryReading read = CStateEntry(path).Read(kHeaderRefusalBytes - 1);
    return read.refusal.empty() ? HeaderRefusalOf(read.bytes, ids, mostContent) : read.refusal;
}
} // namespace

UpdateRecordReading CUpdateRecordsImpl::ReadKeptRecord(const std::filesystem::path& path,
                                                       const UpdateRecordOwner& ids,
                                                       UpdateRecordOwner* slot,
                                                       uint32_t mostContent) const
{
    if (std::string refusal = HeaderRefusal(path, ids, mostContent); !refusal.empty())
    {
        return {std::nullopt, std::move(refusal)};
    }
    const std::string sight = RecordFileSight(path);
    StateEntryReading read =
        CStateEntry(path).Read(kUpdateRecordMostFile);
    if (!read.refusal.empty())
    {
        return {std::nullopt, std::move(read.refusal)};
    }
    const UpdateRecordOwner owner = HeaderSlotWith(read.bytes, ids);
    if (slot)
    {
        *slot = owner;
    }
    UpdateRecordReading reading = DecodeUpdateRecord(read.bytes, owner);
    NoteUsable(path, sight, ids, reading);
    return reading;
}

std::optional<RecordSummaries> CUpdateRecordsImpl::KeptRecordSummaries(
    CRefPtr<IDisplayAdapter> adapter, const std::string& keptFile, uint32_t mostContent)
{
    if (!IsKeptRecordName(keptFile))
    {
        return std::nullopt;
    }
    const std::filesystem::path path = m_directory / keptFile;
    // One careful read of the header and the payload's first fields, then of
    // the file from the payload's end: the summaries section, no more.
    const StateEntryEnds read = CStateEntry(path).ReadHeadAndTail(
        kHeaderRefusalBytes,
        [](std::span<const uint8_t> head) -> std::optional<uint64_t>
        {
            if (head.size() < kUpdateRecordHeaderSize || !CheckRecordMagic(head).empty() ||
                !CheckRecordVersion(head).empty() || !HoldsSummaries(RecordVersionOf(head)))
            {
                return std::nullopt;
            }
            return RecordPayloadEnd(head);
        },
        4 + kUpdateRecordMostSummaries + kSha256Size);
    const UpdateRecordOwner ids = OwnerOf(adapter);
    if (!read.head.refusal.empty() || !HeaderRefusalOf(read.head.bytes, ids, mostContent).empty())
    {
        return std::nullopt;
    }
    std::optional<RecordSummaries> summaries = DecodeRecordSummaries(read.head.bytes, read.tail);
    if (summaries)
    {
        summaries->name = ShownName(path.string());
        summaries->address = AddressOf(HeaderSlotWith(read.head.bytes, ids));
    }
    return summaries;
}

void CUpdateRecordsImpl::VisitKeptRecords(
    CRefPtr<IDisplayAdapter> adapter, const std::function<bool(const std::string& keptFile)>& wanted,
    const std::function<bool(const SlotRecord&)>& each, uint32_t mostContent)
{
    const UpdateRecordOwner ids = OwnerOf(adapter);
    for (const std::filesystem::path& path : KeptRecordPaths())
    {
        if (!wanted(path.filename().string()))
        {
            continue;
        }
        UpdateRecordOwner slot;
        UpdateRecordReading reading = ReadKeptRecord(path, ids, &slot, mostContent);
        // Another kind's record, or one that cannot be read, is not this
        // card's.
        if (!reading.record)
        {
            continue;
        }
        const SlotRecord kept{ShownName(path.string()), std::move(*reading.record),
                              AddressOf(slot), path.filename().string()};
        if (!each(kept))
        {
            return;
        }
    }
}


std::filesystem::path CUpdateRecordsImpl::SetSlotRecordAside(const std::filesystem::path& path)
{
    const auto cannot = [&](const std::string& why)
    {
        return io_error("Cannot set the update record " + ShownName(path.string()) +
                        " aside: " + why + ". The display adapter is not updated.");
    };
    const StateEntryReading read = ReadRecordHeader(path);
    if (!read.refusal.empty() || read.bytes.size() < kUpdateRecordHeaderSize)
    {
        throw cannot(read.refusal.empty() ? "it is truncated" : read.refusal);
    }
    // Only the record this run read there goes aside, by what it is known
    // by: a file that took its place is not this run's to move.
    const auto known = m_slotFiles.find(path.string());
    if (known == m_slotFiles.end() || known->second.empty() ||
        known->second != UpdateRecordIdentityOf(read.bytes))
    {
        throw cannot("it is not the record this run read there");
    }
    const std::optional<RandomId> id = RecordIdOf(read.bytes);
    for (int draw = 0; draw < kMostKeptNameDraws; ++draw)
    {
        const std::filesystem::path kept =
            m_directory / KeptNameOf(id && draw == 0 ? *id : NewRandomId());
        const int error = RenameFileEntryNoReplace(path.string(), kept.string());
        if (error == 0)
        {
            m_slotFiles[path.string()].clear();
            return kept;
        }
        if (error != EEXIST)
        {
            throw cannot(std::strerror(error));
        }
    }
    throw cannot("every kept name drawn for it is taken");
}

std::string CUpdateRecordsImpl::SetAside(CRefPtr<IDisplayAdapter> adapter)
{
    const std::filesystem::path path = RecordPath(adapter);
    ClaimPath(path);
    const std::filesystem::path kept = SetSlotRecordAside(path);
    // A kept record this run took up for the card still stands for it.
    if (!m_adopted.contains(path.string()))
    {
        m_readings[path.string()] = {};
        m_standing.erase(path.string());
    }
    return ShownName(kept.string());
}

UpdateRecord CUpdateRecordsImpl::AdoptKeptRecord(CRefPtr<IDisplayAdapter> adapter,
                                                 const std::string& keptFile)
{
    const std::filesystem::path path = RecordPath(adapter);
    ClaimPath(path);
    const std::filesystem::path keptPath = m_directory / keptFile;
    CStateEntry kept(keptPath);
    TakeLockOf(kept, "Another run is finishing the update record " + ShownName(keptPath.string()));
    UpdateRecordReading reading = ReadKeptRecord(keptPath, OwnerOf(adapter), nullptr);
    if (!reading.record)
    {
        throw unusable_record_error(ShownName(keptPath.string()), reading.refusal.empty()
                                                                     ? "it is gone"
                                                                     : reading.refusal);
    }
    m_readings[path.string()] = reading;
    m_standing.insert(path.string());
    m_adopted.insert_or_assign(path.string(),
                               AdoptedRecord{std::move(kept), RecordIdentityAt(keptPath)});
    return *reading.record;
}

KeptRecordReading CUpdateRecordsImpl::ReadKeptRecordAnyKind(const std::filesystem::path& path) const
{
    const std::string name = ShownName(path.string());
    const StateEntryReading header = ReadRecordHeader(path);
    if (!header.refusal.empty())
    {
        return {name, std::nullopt, header.refusal, StepThatMakesItUsable(path, header.refusal)};
    }
    // Read against the kind its own header names.
    UpdateRecordOwner slot;
    UpdateRecordReading reading = ReadKeptRecord(path, HeaderOwnerOf(header.bytes), &slot);
    if (!reading.record)
    {
        return {name, std::nullopt, reading.refusal, StepThatMakesItUsable(path, reading.refusal)};
    }
    return {name,
            SlotRecord{name, std::move(*reading.record), AddressOf(slot), path.filename().string()},
            "", ""};
}

void CUpdateRecordsImpl::VisitEveryKeptRecord(
    const std::function<void(const KeptRecordReading&)>& each)
{
    for (const std::filesystem::path& path : KeptRecordPaths())
    {
        each(ReadKeptRecordAnyKind(path));
    }
}

namespace
{
// The mark a record's first payload fields hold, unchecked: enough to pass
// over a record whose mark cannot vouch that it holds nothing to finish
// without reading its body. None for a record of an earlier format.
std::optional<WriteProgress> UncheckedMarkAt(const std::filesystem::path& path)
{
    const StateEntryReading read = CStateEntry(path).Read(
        kUpdateRecordHeaderSize + kUpdateRecordIdSize + kPayloadProgressAt + 4 - 1);
    if (!read.refusal.empty() || read.bytes.size() < kUpdateRecordHeaderSize ||
        !CheckRecordMagic(read.bytes).empty() || !CheckRecordVersion(read.bytes).empty())
    {
        return std::nullopt;
    }
    const uint32_t version = RecordVersionOf(read.bytes);
    const size_t at = RecordPayloadAt(version) + kPayloadProgressAt;
    if (!HoldsProgress(version) || read.bytes.size() < at + 4)
    {
        return std::nullopt;
    }
    const uint32_t mark = LoadLE32(&read.bytes[at]);
    return mark == 0 || mark > kMostWriteProgress ? std::nullopt
                                                  : std::optional(static_cast<WriteProgress>(mark));
}
} // namespace

void CUpdateRecordsImpl::VisitKeptRecordsWithNothingToFinish(
    const std::function<void(const SlotRecord&)>& each)
{
    for (const std::filesystem::path& path : KeptRecordPaths())
    {
        if (!VouchesNothingToFinish(UncheckedMarkAt(path)))
        {
            continue;
        }
        if (const KeptRecordReading reading = ReadKeptRecordAnyKind(path); reading.kept)
        {
            each(*reading.kept);
        }
    }
}

bool CUpdateRecordsImpl::RemoveKeptRecord(const std::string& keptFile, const RandomId& id)
{
    const std::filesystem::path path = m_directory / keptFile;
    CStateEntry kept(path);
    if (kept.TryLock() != StateLockStatus::Taken)
    {
        return false;
    }
    const StateEntryReading header = ReadRecordHeader(path);
    const std::optional<RandomId> there =
        header.refusal.empty() ? RecordIdOf(header.bytes) : std::nullopt;
    if (there != id)
    {
        return false;
    }
    if (const int error = kept.Remove(); error != 0)
    {
        throw io_error("Cannot remove the update record " + ShownName(path.string()) + ": " +
                       std::strerror(error));
    }
    return true;
}

void CUpdateRecordsImpl::VisitRecordsOfKind(
    CRefPtr<IDisplayAdapter> adapter, const std::function<bool(const std::string& address)>& wanted,
    const std::function<bool(const SlotRecord&)>& each, uint32_t mostContent)
{
    const UpdateRecordOwner kind = OwnerOf(adapter);
    for (const std::filesystem::path& path : SlotRecordPaths())
    {
        UpdateRecordOwner owner = *SlotOfRecordName(path.filename().string());
        owner.vendorId = kind.vendorId;
        owner.deviceId = kind.deviceId;
        if (!wanted(AddressOf(owner)) || !HeaderRefusal(path, owner, mostContent).empty())
        {
            continue;
        }
        UpdateRecordReading reading = ReadRecord(path, owner);
        if (!reading.record)
        {
            continue;
        }
        const SlotRecord slot{ShownName(path.string()), std::move(*reading.record),
                              AddressOf(owner)};
        if (!each(slot))
        {
            return;
        }
    }
}

namespace
{
// The size of the part a record was written on, as its header and the
// payload's first fields name it (the content before is the whole part's);
// nothing where they cannot be read.
std::optional<uint32_t> PartSizeNamedBy(std::span<const uint8_t> bytes)
{
    if (bytes.size() < kUpdateRecordHeaderSize || !CheckRecordMagic(bytes).empty() ||
        !CheckRecordVersion(bytes).empty())
    {
        return std::nullopt;
    }
    const uint32_t version = RecordVersionOf(bytes);
    if (version == kUpdateRecordFirstVersion)
    {
        return LoadLE32(&bytes[kRecordLengthAt]);
    }
    const size_t fieldsAt = RecordPayloadAt(version);
    if (bytes.size() < fieldsAt + kPayloadFieldsRead)
    {
        return std::nullopt;
    }
    return LoadLE32(&bytes[fieldsAt + kPayloadBeforeLengthAt]);
}

// Whether a record's header names the kind `ids` names; a header that cannot
// be read names none, and may be any kind's.
bool HeaderMayNameKind(std::span<const uint8_t> bytes, const UpdateRecordOwner& ids)
{
    return bytes.size() < kUpdateRecordHeaderSize || !CheckRecordMagic(bytes).empty() ||
           CheckRecordIds(bytes, ids).empty();
}

// What would make a record that cannot be used for `reason` usable: its
// owner, its mode, its other name (StepThatMakesItUsable); or that nothing
// does, the firmware it was to hold being lost with what it lacks.
std::string WhatMakesItUsable(const std::filesystem::path& record, const std::string& reason)
{
    if (std::string step = StepThatMakesItUsable(record, reason); !step.empty())
    {
        return step;
    }
    if (reason == kCutShortReason)
    {
        return "It is cut short, and no run finishes that board's update from it";
    }
    return "No run finishes that board's update from it";
}
} // namespace

std::optional<UnusableRecord> CUpdateRecordsImpl::UnusableRecordAt(
    const std::filesystem::path& path, const UpdateRecordOwner& ids,
    const std::optional<UpdateRecordOwner>& slot, uint32_t partSize) const
{
    // A record this run read whole and found usable, unchanged since, is
    // not read again.
    if (KnownUsable(path, ids))
    {
        return std::nullopt;
    }
    UnusableRecord unusable{ShownName(path.string()), "", "", slot ? AddressOf(*slot) : "",
                            slot ? "" : path.filename().string(), path.filename().string()};
    const std::string sight = RecordFileSight(path);
    const StateEntryReading read =
        CStateEntry(path).Read(kUpdateRecordMostFile);
    if (!read.refusal.empty())
    {
        // Nothing of a file that is not the program's own is trusted, its
        // header neither: it may be any card's.
        unusable.reason = read.refusal;
        unusable.makesItUsable = WhatMakesItUsable(path, unusable.reason);
        return unusable;
    }
    const std::span<const uint8_t> bytes = read.bytes;
    unusable.bytesRead = HexOf(RecordHash(bytes));
    // A file that does not begin as a record does is none that a stop cut
    // short: it stands for no card.
    const bool magicWhole = bytes.size() >= kUpdateRecordMagic.size();
    if (magicWhole && !CheckRecordMagic(bytes).empty())
    {
        return std::nullopt;
    }
    const std::optional<uint32_t> partNamed = PartSizeNamedBy(bytes);
    if (!HeaderMayNameKind(bytes, ids) || (partNamed && *partNamed != partSize))
    {
        return std::nullopt;
    }
    UpdateRecordOwner owner = slot ? *slot : HeaderSlotWith(bytes, ids);
    owner.vendorId = ids.vendorId;
    owner.deviceId = ids.deviceId;
    const UpdateRecordReading reading = DecodeUpdateRecord(bytes, owner);
    if (reading.record)
    {
        NoteUsable(path, sight, ids, reading);
        return std::nullopt;
    }
    if (!slot && bytes.size() >= kUpdateRecordHeaderSize && CheckRecordMagic(bytes).empty())
    {
        unusable.address = AddressOf(owner);
    }
    unusable.reason = reading.refusal;
    unusable.makesItUsable = WhatMakesItUsable(path, unusable.reason);
    return unusable;
}

void CUpdateRecordsImpl::VisitUnusableRecords(
    CRefPtr<IDisplayAdapter> adapter, uint32_t partSize,
    const std::function<bool(const UnusableRecord&)>& each)
{
    const UpdateRecordOwner ids = OwnerOf(adapter);
    for (const std::filesystem::path& path : OtherSlotsRecordPaths(adapter))
    {
        const std::optional<UnusableRecord> unusable =
            UnusableRecordAt(path, ids, *SlotOfRecordName(path.filename().string()), partSize);
        if (unusable && !each(*unusable))
        {
            return;
        }
    }
    for (const std::filesystem::path& path : KeptRecordPaths())
    {
        const std::optional<UnusableRecord> unusable =
            UnusableRecordAt(path, ids, std::nullopt, partSize);
        if (unusable && !each(*unusable))
        {
            return;
        }
    }
}

std::optional<UnusableRecord> CUpdateRecordsImpl::CutSlotRecord(CRefPtr<IDisplayAdapter> adapter)
{
    const std::filesystem::path path = RecordPath(adapter);
    const auto known = m_readings.find(path.string());
    if (known == m_readings.end() || known->second.refusal != kCutShortReason)
    {
        return std::nullopt;
    }
    const StateEntryReading read =
        CStateEntry(path).Read(kUpdateRecordMostFile);
    if (!read.refusal.empty())
    {
        return std::nullopt;
    }
    return UnusableRecord{ShownName(path.string()),
                          kCutShortReason,
                          WhatMakesItUsable(path, kCutShortReason),
                          AddressOf(OwnerOf(adapter)),
                          "",
                          path.filename().string(),
                          HexOf(RecordHash(read.bytes))};
}

namespace
{
// Renames the record `path` to the first of "<path><suffix>",
// "<path><suffix>.1", ... that nothing has, and syncs the folder: a rename
// that replaces nothing leaves any other file as it is. Returns the name
// given; throws what `cannot` makes of why it failed.
std::string RenameToAFreeName(const std::filesystem::path& path, const std::string& suffix,
                              const std::function<io_error(const std::string&)>& cannot)
{
    constexpr int kMostNames = 1000;
    for (int number = 0; number < kMostNames; ++number)
    {
        const std::string aside =
            path.string() + suffix + (number == 0 ? "" : "." + std::to_string(number));
        const int error = RenameFileEntryNoReplace(path.string(), aside);
        if (error == 0)
        {
            return aside;
        }
        if (error != EEXIST)
        {
            throw cannot(std::strerror(error));
        }
    }
    throw cannot("every name for it is taken");
}

// The bytes of the record file `path` where they are still those met
// (`bytesRead`, UnusableRecord::bytesRead); nothing otherwise.
std::optional<std::vector<uint8_t>> BytesStillMet(const std::filesystem::path& path,
                                                  const std::string& bytesRead)
{
    StateEntryReading read =
        CStateEntry(path).Read(kUpdateRecordMostFile);
    if (!read.refusal.empty() || bytesRead.empty() || HexOf(RecordHash(read.bytes)) != bytesRead)
    {
        return std::nullopt;
    }
    return std::move(read.bytes);
}

// The `length` bytes of the payload from `at`, as far as the file holds
// them, no more than `most`; empty where none is left.
std::vector<uint8_t> PartLeft(std::span<const uint8_t> payload, uint64_t at, uint64_t length,
                              uint32_t most)
{
    if (at >= payload.size())
    {
        return {};
    }
    const uint64_t left = std::min<uint64_t>({length, payload.size() - at, most});
    return {payload.begin() + static_cast<std::ptrdiff_t>(at),
            payload.begin() + static_cast<std::ptrdiff_t>(at + left)};
}
} // namespace

std::vector<std::vector<uint8_t>> CUpdateRecordsImpl::WhatIsLeftOf(const UnusableRecord& cut,
                                                                   uint32_t partSize)
{
    const std::optional<std::vector<uint8_t>> bytes =
        BytesStillMet(m_directory / cut.file, cut.bytesRead);
    if (!bytes || bytes->size() < kUpdateRecordHeaderSize || !CheckRecordMagic(*bytes).empty() ||
        !CheckRecordVersion(*bytes).empty())
    {
        return {};
    }
    const uint32_t version = RecordVersionOf(*bytes);
    const size_t payloadAt = RecordPayloadAt(version);
    if (bytes->size() <= payloadAt)
    {
        return {};
    }
    const std::span<const uint8_t> payload = std::span<const uint8_t>(*bytes).subspan(payloadAt);
    std::vector<std::vector<uint8_t>> left;
    const auto keep = [&](std::vector<uint8_t> part)
    {
        if (!part.empty())
        {
            left.push_back(std::move(part));
        }
    };
    if (version == kUpdateRecordFirstVersion)
    {
        keep(PartLeft(payload, 0, payload.size(), partSize));
        return left;
    }
    const size_t contentAt = PayloadContentAt(version);
    if (payload.size() < kPayloadBeforeLengthAt + 4)
    {
        return {};
    }
    const uint64_t beforeLength = LoadLE32(&payload[kPayloadBeforeLengthAt]);
    keep(PartLeft(payload, contentAt, beforeLength, partSize));
    if (version >= kUpdateRecordBoardVersion && payload.size() >= kPayloadBoardLengthAt + 4)
    {
        const uint64_t targetLength = LoadLE32(&payload[kPayloadTargetLengthAt]);
        const uint64_t boardLength = LoadLE32(&payload[kPayloadBoardLengthAt]);
        keep(PartLeft(payload, contentAt + beforeLength + targetLength, boardLength, partSize));
    }
    return left;
}

std::string CUpdateRecordsImpl::SetCutRecordAside(CRefPtr<IDisplayAdapter> adapter,
                                                  const UnusableRecord& cut)
{
    const std::filesystem::path path = m_directory / cut.file;
    const auto cannot = [&](const std::string& why)
    {
        return io_error("Cannot set the update record " + ShownName(path.string()) +
                        " aside: " + why + ". The display adapter is not updated.");
    };
    // The slot's own record is under the lock this run holds; another
    // slot's, or a kept record, under its own, which no other run may hold
    // meanwhile.
    const bool own = path == RecordPath(adapter);
    CStateEntry entry(path);
    if (own)
    {
        ClaimPath(path);
    }
    else
    {
        TakeLockOf(entry, "Another run is updating with the update record " +
                              ShownName(path.string()));
    }
    if (!BytesStillMet(path, cut.bytesRead))
    {
        throw cannot("it is not the record this run read there, which is left as it is");
    }
    // The rename syncs the folder: the record is set aside for good before
    // the write's own record begins.
    const std::string aside = RenameToAFreeName(path, ".cut-short", cannot);
    if (own)
    {
        m_slotFiles[path.string()].clear();
        m_readings[path.string()] = {};
    }
    return ShownName(aside);
}

void CUpdateRecordsImpl::MoveRefusedRecordAside(const std::filesystem::path& path,
                                                const UpdateRecordOwner& owner) const
{
    if (!EntryExists(path))
    {
        return;
    }
    const UpdateRecordReading reading = ReadRecord(path, owner);
    // A file this run cannot read now may well be a record (the one this
    // write finishes, say): it stays where it is, and the write does not
    // begin.
    if (reading.error != 0)
    {
        throw io_error("Cannot read the update record " + ShownName(path.string()) + ": " +
                       StateErrorText(reading.error));
    }
    if (reading.record)
    {
        return;
    }
    RenameToAFreeName(path, ".refused",
                      [&](const std::string& why)
                      {
                          return io_error("Cannot move the update record " +
                                          ShownName(path.string()) + " aside: " + why);
                      });
}

void CUpdateRecordsImpl::BeginRecord(CRefPtr<IDisplayAdapter> adapter, const UpdateRecord& record)
{
    const std::filesystem::path path = RecordPath(adapter);
    if (record.before.empty() || record.before.size() > kUpdateRecordMostContent ||
        (record.target && record.target->size() != record.before.size()) ||
        (record.board && record.board->size() != record.before.size()))
    {
        throw io_error("Cannot write the update record " + ShownName(path.string()) +
                       ": the content does not fit a record");
    }
    ClaimPath(path);
    const UpdateRecordOwner owner = OwnerOf(adapter);
    MoveRefusedRecordAside(path, owner);
    // The write continues the record that stands for the card, under its
    // ID; a write that continues none begins a record of its own.
    UpdateRecord begun = record;
    const auto standing = m_readings.find(path.string());
    const std::optional<UpdateRecord>& continued =
        standing != m_readings.end() ? standing->second.record : std::nullopt;
    begun.id = continued && continued->id ? *continued->id : NewRandomId();
    // The marks vouch for the board, not for this write alone: a write that
    // continues a record whose board may have been touched (a stopped write
    // it finishes or goes over, a record of an earlier format, which vouches
    // for nothing) begins where that board stands.
    // A write the caller begins as `Changing` (over a board a stop touched,
    // whose record it gave up) never vouches for an untouched one either.
    begun.progress = (continued && continued->progress != WriteProgress::Begun) ||
                             record.progress == WriteProgress::Changing
                         ? WriteProgress::Changing
                         : WriteProgress::Begun;
    const std::vector<std::vector<uint8_t>>& summaries =
        m_summariesWritten.insert_or_assign(path.string(), WeighingSummariesOf(begun))
            .first->second;
    const std::vector<uint8_t> encoded = EncodeUpdateRecord(owner, begun, summaries);
    if (const auto adopted = m_adopted.find(path.string()); adopted != m_adopted.end())
    {
        WriteAdoptedRecord(path, adopted->second, encoded);
        m_adopted.erase(adopted);
    }
    else
    {
        RefuseAnUnreadRecord(path, "write");
        WriteRecordDurably(path, encoded);
    }
    m_slotFiles[path.string()] = UpdateRecordIdentityOf(encoded);
    m_readings[path.string()] = {begun, ""};
    m_standing.insert(path.string());
    m_begunHere.insert_or_assign(path.string(), *begun.progress);
}

// The record this run began is rewritten whole with its new mark, in the
// slot's name (a kept record taken up is the slot's record by now).
void CUpdateRecordsImpl::MarkProgress(CRefPtr<IDisplayAdapter> adapter, WriteProgress progress)
{
    const std::filesystem::path path = RecordPath(adapter);
    const auto begun = m_readings.find(path.string());
    const auto begunAs = m_begunHere.find(path.string());
    if (begunAs == m_begunHere.end() || begun == m_readings.end() || !begun->second.record ||
        begun->second.record->progress == progress)
    {
        return;
    }
    // A record begun over a board that may have been touched never vouches
    // for an untouched one.
    if (progress == WriteProgress::Begun && begunAs->second != WriteProgress::Begun)
    {
        return;
    }
    UpdateRecord marked = *begun->second.record;
    marked.progress = progress;
    // The contents are the write's own: their summaries are those it began
    // with.
    const auto summaries = m_summariesWritten.find(path.string());
    const std::vector<uint8_t> encoded = EncodeUpdateRecord(
        OwnerOf(adapter), marked,
        summaries != m_summariesWritten.end() ? std::optional(summaries->second) : std::nullopt);
    RefuseAnUnreadRecord(path, "write");
    WriteRecordDurably(path, encoded);
    begun->second.record = std::move(marked);
}

// A slot's record is replaced or removed ("write", "remove") only by the
// run that continues or settles it: the record this run read there (or
// began), known by its ID.
void CUpdateRecordsImpl::RefuseAnUnreadRecord(const std::filesystem::path& path,
                                              const std::string& action) const
{
    if (!EntryExists(path))
    {
        return;
    }
    const auto known = m_slotFiles.find(path.string());
    if (known == m_slotFiles.end() || known->second.empty() ||
        known->second != RecordIdentityAt(path))
    {
        throw io_error("Cannot " + action + " the update record " + ShownName(path.string()) +
                       ": it is not the record this run read there, which is left as it is");
    }
}

// A kept record taken into a slot becomes that slot's record in two durable
// steps, the kept file first taking the new record (which carries the
// board's content and the kept record's ID) and then renamed to the slot's
// name without replacing anything: a kill between or around them leaves one
// file that stands for the board, the kept one or the slot's. The slot's own
// record, of another board, is set aside first under its own ID.
void CUpdateRecordsImpl::WriteAdoptedRecord(const std::filesystem::path& slotPath,
                                            const AdoptedRecord& adopted,
                                            std::span<const uint8_t> encoded)
{
    if (EntryExists(slotPath))
    {
        SetSlotRecordAside(slotPath);
    }
    RefuseAnotherRecordAt(adopted);
    WriteRecordDurably(adopted.entry.Path(), encoded);
    if (const int error =
            RenameFileEntryNoReplace(adopted.entry.Path().string(), slotPath.string());
        error != 0)
    {
        throw io_error("Cannot write the update record " + ShownName(slotPath.string()) + ": " +
                       (error == EEXIST ? std::string("the slot holds a record of its own")
                                        : std::string(std::strerror(error))));
    }
}

// The kept file still holds the record this run took up: the kept lock keeps
// other runs off it, and anything else in its place is left alone.
void CUpdateRecordsImpl::RefuseAnotherRecordAt(const AdoptedRecord& adopted) const
{
    if (adopted.identity.empty() || RecordIdentityAt(adopted.entry.Path()) != adopted.identity)
    {
        throw io_error("Cannot write the update record " +
                       ShownName(adopted.entry.Path().string()) +
                       ": it is not the record this run took up, which is left as it is");
    }
}

void CUpdateRecordsImpl::Finish(CRefPtr<IDisplayAdapter> adapter)
{
    const std::filesystem::path path = RecordPath(adapter);
    if (const auto adopted = m_adopted.find(path.string()); adopted != m_adopted.end())
    {
        // A kept record taken up whose chip held its board's content whole
        // has nothing left to finish: it goes with no write, under its own
        // lock. The slot's own record, another board's, stays.
        RefuseAnotherRecordAt(adopted->second);
        if (const int error = adopted->second.entry.Remove(); error != 0)
        {
            throw io_error("Cannot remove the update record " +
                           ShownName(adopted->second.entry.Path().string()) + ": " +
                           std::strerror(error));
        }
        m_adopted.erase(adopted);
    }
    else
    {
        RefuseAnUnreadRecord(path, "remove");
        // A removal lost to a power cut only repeats the update on the next
        // run.
        if (const int error = CStateEntry(path).Remove(); error != 0)
        {
            throw io_error("Cannot remove the update record " + ShownName(path.string()) + ": " +
                           std::strerror(error));
        }
        m_slotFiles[path.string()].clear();
    }
    // Nothing is pending any more; the adapter stays this run's until Release.
    m_readings[path.string()] = {};
    m_standing.erase(path.string());
    m_begunHere.erase(path.string());
}

std::filesystem::path CUpdateRecordsImpl::LiftedLocksPath(CRefPtr<IDisplayAdapter> adapter) const
{
    return m_directory / LiftedLocksNameOf(OwnerOf(adapter));
}

void CUpdateRecordsImpl::NoteLiftedLocks(CRefPtr<IDisplayAdapter> adapter,
                                         std::span<const uint8_t> held)
{
    ClaimPath(RecordPath(adapter));
    const std::filesystem::path path = LiftedLocksPath(adapter);
    std::vector<uint8_t> note(kLiftedLocksMagic.begin(), kLiftedLocksMagic.end());
    note.insert(note.end(), held.begin(), held.end());
    if (const int error = CStateEntry(path).Replace(note); error != 0)
    {
        throw io_error("Cannot write the note " + ShownName(path.string()) +
                       " of the EEPROM's protection this run lifts: " + std::strerror(error) +
                       ". The protection is not lifted, and the display adapter is not updated.");
    }
}

std::optional<LiftedLocksNote> CUpdateRecordsImpl::LiftedLocksLeft(CRefPtr<IDisplayAdapter> adapter)
{
    const CStateEntry entry(LiftedLocksPath(adapter));
    if (!entry.Exists())
    {
        return std::nullopt;
    }
    LiftedLocksNote note{ShownName(entry.Path().string()), {}, ""};
    StateEntryReading read = entry.Read(kLiftedLocksMagic.size() + kMostLiftedLocks);
    if (!read.refusal.empty())
    {
        note.refusal = std::move(read.refusal);
    }
    else if (read.bytes.size() < kLiftedLocksMagic.size() ||
             !std::equal(kLiftedLocksMagic.begin(), kLiftedLocksMagic.end(), read.bytes.begin()))
    {
        note.refusal = "it is not a note of lifted locks";
    }
    else if (read.bytes.size() > kLiftedLocksMagic.size() + kMostLiftedLocks)
    {
        note.refusal = "it is too long";
    }
    else
    {
        note.held.assign(read.bytes.begin() + kLiftedLocksMagic.size(), read.bytes.end());
    }
    return note;
}

void CUpdateRecordsImpl::ForgetLiftedLocks(CRefPtr<IDisplayAdapter> adapter)
{
    ClaimPath(RecordPath(adapter));
    const std::filesystem::path path = LiftedLocksPath(adapter);
    if (const int error = CStateEntry(path).Remove(); error != 0)
    {
        throw io_error("Cannot remove the note " + ShownName(path.string()) + ": " +
                       std::strerror(error));
    }
}

std::filesystem::path CUpdateRecordsImpl::HiddenHeadBootPath(CRefPtr<IDisplayAdapter> adapter) const
{
    return m_directory / HiddenHeadBootNameOf(OwnerOf(adapter));
}

void CUpdateRecordsImpl::NoteHiddenHeadBoot(CRefPtr<IDisplayAdapter> adapter,
                                            const std::string& bootId)
{
    ClaimPath(RecordPath(adapter));
    const std::filesystem::path path = HiddenHeadBootPath(adapter);
    std::vector<uint8_t> note(kHiddenHeadBootMagic.begin(), kHiddenHeadBootMagic.end());
    note.insert(note.end(), bootId.begin(), bootId.end());
    if (const int error = CStateEntry(path).Replace(note); error != 0)
    {
        throw io_error("Cannot write the note " + ShownName(path.string()) +
                       " of the machine's boot: " + std::strerror(error));
    }
}

std::optional<std::string> CUpdateRecordsImpl::HiddenHeadBoot(CRefPtr<IDisplayAdapter> adapter)
{
    const CStateEntry entry(HiddenHeadBootPath(adapter));
    if (!entry.Exists())
    {
        return std::nullopt;
    }
    // A note that cannot be read tells nothing of the boot: the run notes
    // its own boot in its place. One that holds no boot after its magic was
    // written where the boot ID could not be read.
    const StateEntryReading read = entry.Read(kHiddenHeadBootMagic.size() + kLongestBootId);
    if (!read.refusal.empty() || read.bytes.size() < kHiddenHeadBootMagic.size() ||
        !std::equal(kHiddenHeadBootMagic.begin(), kHiddenHeadBootMagic.end(), read.bytes.begin()))
    {
        return std::nullopt;
    }
    return std::string(read.bytes.begin() + kHiddenHeadBootMagic.size(), read.bytes.end());
}

void CUpdateRecordsImpl::ForgetHiddenHeadBoot(CRefPtr<IDisplayAdapter> adapter)
{
    ClaimPath(RecordPath(adapter));
    const std::filesystem::path path = HiddenHeadBootPath(adapter);
    if (const int error = CStateEntry(path).Remove(); error != 0)
    {
        throw io_error("Cannot remove the note " + ShownName(path.string()) + ": " +
                       std::strerror(error));
    }
}

const char* UpdateWriteKindName(UpdateWriteKind kind)
{
    switch (kind)
    {
    case UpdateWriteKind::Flash:
        return "a firmware update";
    case UpdateWriteKind::UEFI:
        return "a UEFI driver update";
    case UpdateWriteKind::Field:
        return "a change of straps, GUID or TV block";
    case UpdateWriteKind::Delete:
        return "a Vbios deletion";
    case UpdateWriteKind::Varnex:
        return "a write of the Varnex store";
    case UpdateWriteKind::Tuning:
        return "a tuning of the preservation data";
    case UpdateWriteKind::Erase:
        return "an erase of the whole EEPROM";
    case UpdateWriteKind::Test:
        return "an EEPROM test";
    }
    return "an update";
}

void CUnusableUpdateRecords::Fail() const
{
    throw io_error(m_failure);
}

std::optional<UpdateRecord> CUnusableUpdateRecords::PeekRecord(CRefPtr<IDisplayAdapter> adapter)
{
    if (m_folder.empty())
    {
        return std::nullopt;
    }
    const std::filesystem::path path = m_folder / RecordNameOf(OwnerOf(adapter));
    if (!EntryExists(path))
    {
        return std::nullopt;
    }
    // The failure, as why: "the state folder ... cannot hold update records:
    // ... makes it its owner's alone".
    std::string why = m_failure;
    if (why.ends_with('.'))
    {
        why.pop_back();
    }
    if (!why.empty())
    {
        why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    }
    throw unusable_record_error(ShownName(path.string()), why);
}

CRefPtr<IUpdateRecords> OpenUpdateRecordsIn(const std::filesystem::path& folder)
{
    return CRefPtr<IUpdateRecords>(new CUpdateRecordsImpl(folder));
}

CRefPtr<IUpdateRecords> UnusableUpdateRecords(const std::string& failure,
                                              const std::filesystem::path& folder)
{
    return CRefPtr<IUpdateRecords>(new CUnusableUpdateRecords(failure, folder));
}
