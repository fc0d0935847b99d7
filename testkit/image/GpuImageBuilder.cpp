/*
 * Builds option-ROM images for the tests from plans: an optional init-from-ROM segment, then a
 * chain of blocks, then an optional trailer, with an optional cut to a given size. Each block
 * setter edits the most recently added BlockPlan through Current(), while the hardware data area,
 * the guid pointer and the BIT header and tokens are image-wide and are rendered into block 0
 * only. Place() lays tables into a block's table area with a running cursor and stores them as
 * patches, so their bytes are written at render time and the returned offsets count the block
 * lengths as they stand at that call. Build() renders each plan in order (filler, option ROM
 * header and PCI data structure, KPDE, payload, EFI header, NBSI directory, first-block tables,
 * patches) and ends each block with a byte that makes its sum 0 modulo 256.
 */
#include "testkit/image/GpuImageBuilder.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace testkit
{
namespace
{
// Block lengths, init sizes and image lengths are all counted in these 512-byte units.
constexpr uint32_t kUnit = 512;
constexpr uint16_t kNbsiPcirOffset = 0x20;

// Writes little-endian and silently drops a value that would run past the end, so out-of-range
// writes from malformed plans cannot fault.
void PutWord(std::vector<uint8_t>& bytes, size_t at, uint16_t value)
{
    if (at + 2 <= bytes.size())
    {
        bytes[at] = static_cast<uint8_t>(value);
        bytes[at + 1] = static_cast<uint8_t>(value >> 8);
    }
}

void PutDword(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
    // Two word writes: near the end of the buffer the low half can land while the high half is
    // dropped.
    PutWord(bytes, at, static_cast<uint16_t>(value));
    PutWord(bytes, at + 2, static_cast<uint16_t>(value >> 16));
}

void PutByte(std::vector<uint8_t>& bytes, size_t at, uint8_t value)
{
    if (at < bytes.size())
    {
        bytes[at] = value;
    }
}

uint32_t FourCharacters(const std::string& text)
{
    if (text.size() != 4)
    {
        throw std::invalid_argument("A signature has four characters");
    }
    // The first character goes in the low byte, so a little-endian store puts the characters in
    // memory in text order.
    return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

uint32_t RoundUp(uint32_t value, uint32_t unit)
{
    // Rounds up to the next multiple, e.g. RoundUp(513, 512) = 1024 and RoundUp(512, 512) = 512.
    return (value + unit - 1) / unit * unit;
}

uint32_t DirectorySize(size_t objectCount)
{
    // A 10-byte directory header plus one type word per object, e.g. 2 objects give 14; an empty
    // directory still takes 12.
    return objectCount == 0 ? 12 : static_cast<uint32_t>(10 + 2 * objectCount);
}

// Bytes an NBSI block needs: directory, records and data, and one spare
// byte at the end for the checksum.
uint32_t NbsiLength(uint16_t directoryOffset, const std::vector<NbsiObject>& objects)
{
    // Example: directory at 0x40 with objects of 4 and 8 data bytes gives 0x40 + 14 = 78, then +
    // 20 + 24 = 122, and + 1 = 123, which rounds up to 512.
    uint32_t end = directoryOffset + DirectorySize(objects.size());
    for (const NbsiObject& object : objects)
    {
        end += 16 + static_cast<uint32_t>(object.data.size());
    }
    return RoundUp(end + 1, kUnit);
}
} // namespace

// ---- image level ----------------------------------------------------------

CGpuImageBuilder& CGpuImageBuilder::InitFromRom(uint32_t segmentSize, uint16_t subsystemVendor,
                                                uint16_t subsystemDevice)
{
    // RenderInitFromRom writes header fields up to offset 24 and defaults the data size to 28, so
    // a smaller segment could not hold them.
    if (segmentSize < 28)
    {
        throw std::invalid_argument("An init-from-ROM segment holds at least 28 bytes");
    }
    m_ifrSize = segmentSize;
    m_ifrVendor = subsystemVendor;
    m_ifrDevice = subsystemDevice;
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::InitFromRomVersion(uint8_t version)
{
    m_ifrVersion = version;
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::InitFromRomDataSize(uint32_t dataSize)
{
    // Overrides the data-size dword at offset 8, which otherwise reads 28.
    m_ifrDataSize = dataSize;
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::InitFromRomSizeField(uint32_t sizeField)
{
    // Overrides the size dword at offset 20, which otherwise equals the real segment size, so the
    // two can be made to disagree.
    m_ifrSizeField = sizeField;
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::Truncate(uint32_t byteCount)
{
    // Applied last in Build and only when shorter than the image, so it can cut into blocks or the
    // trailer.
    m_truncate = byteCount;
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::Trailer(std::vector<uint8_t> bytes)
{
    m_trailer = std::move(bytes);
    return *this;
}

// ---- blocks ---------------------------------------------------------------

CGpuImageBuilder::BlockPlan& CGpuImageBuilder::Current()
{
    // Every per-block setter goes through here and so edits only the last block added; calling one
    // first is an ordering error.
    if (m_blocks.empty())
    {
        throw std::logic_error("Add a block before setting its fields");
    }
    return m_blocks.back();
}

CGpuImageBuilder& CGpuImageBuilder::Block(uint8_t codeType, uint32_t length)
{
    // Init size and image length are stored in 512-byte units, so any other length could not be
    // described exactly.
    if (length < kUnit || length % kUnit != 0)
    {
        throw std::invalid_argument("A block length is a non-zero multiple of 512");
    }
    BlockPlan plan;
    plan.codeType = codeType;
    plan.length = length;
    m_blocks.push_back(plan);
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::NbsiBlock(std::vector<NbsiObject> objects)
{
    BlockPlan plan;
    plan.codeType = kNbsi;
    plan.isNbsi = true;
    plan.pcirOffset = kNbsiPcirOffset;
    plan.hasKpde = true;
    plan.kpdeVersion = 0x0100;
    plan.kpdeFlags = 0x04;
    plan.objects = std::move(objects);
    // Sized from the plan's directory offset as it stands; NbsiDirectoryOffset later grows the
    // length if the directory moves.
    plan.length = NbsiLength(plan.nbsiDirectoryOffset, plan.objects);
    m_blocks.push_back(std::move(plan));
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::VarnexBlock(std::vector<uint8_t> image,
                                                std::vector<uint8_t> backup)
{
    return NbsiBlock({{0x4952, std::move(image)}, {0x4942, std::move(backup)}});
}

CGpuImageBuilder& CGpuImageBuilder::VarnexFlashBlock(std::vector<uint8_t> image,
                                                     std::vector<uint8_t> backup)
{
    constexpr uint32_t kStoreAlignment = 0x1000;
    constexpr uint32_t kKpdeEnd = 12;
    constexpr uint32_t kRecordHeader = 16;
    // The block's absolute start depends on the segment and the blocks already added, so
    // InitFromRom must be set and earlier blocks added before this call.
    const uint32_t start = m_ifrSize.value_or(0) + ChainLength();
    // The KPDE follows the PCI data structure on a 16-byte boundary.
    const uint32_t kpde = (start + kNbsiPcirOffset + 0x18 + 15) / 16 * 16;
    const uint32_t directorySize = DirectorySize(2);
    // The first 4 KiB boundary that leaves room for the KPDE, the directory and the first record's
    // header; the first object's data is meant to start there.
    const uint32_t store =
        RoundUp(kpde + kKpdeEnd + directorySize + kRecordHeader, kStoreAlignment);
    VarnexBlock(std::move(image), std::move(backup));
    // Puts the directory so that directory + 14 + 16 lands on the boundary; e.g. start 0x10000:
    // KPDE at 0x10040, store = RoundUp(0x1006A, 0x1000) = 0x11000, offset = 0x11000 - 16 - 14 -
    // 0x10000 = 0xFE2.
    return NbsiDirectoryOffset(static_cast<uint16_t>(store - kRecordHeader - directorySize - start));
}

CGpuImageBuilder& CGpuImageBuilder::Mark(uint16_t mark)
{
    Current().mark = mark;
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::Private()
{
    Current().mark = kPrivateMark;
    // Sets the signature explicitly, although RenderPcir would also default to it for the private
    // mark, so a later PcirSignature still overrides it.
    Current().pcirSignature = FourCharacters("KPDS");
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::PcirSignature(const std::string& fourCharacters)
{
    Current().pcirSignature = FourCharacters(fourCharacters);
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::PcirOffset(uint16_t offset)
{
    Current().pcirOffset = offset;
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::PcirStructureLength(uint16_t length)
{
    Current().pcirStructureLength = length;
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::PcirRevision(uint8_t revision)
{
    Current().pcirRevision = revision;
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::VendorId(uint16_t vendorId)
{
    Current().vendorId = vendorId;
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::DeviceId(uint16_t deviceId)
{
    Current().deviceId = deviceId;
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::PcirLength(uint32_t bytes)
{
    Current().pcirLength = bytes;
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::InitSize(uint32_t bytes)
{
    Current().initSize = bytes;
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::LastImage(bool last)
{
    Current().lastImage = last;
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::PcirIndicator(uint8_t indicator)
{
    // Bit 7 becomes the last-image flag and the other seven bits are kept as they are, so
    // RenderPcir can rebuild the byte.
    Current().lastImage = (indicator & 0x80) != 0;
    Current().pcirIndicatorBits = static_cast<uint8_t>(indicator & 0x7F);
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::Kpde(uint16_t version, uint16_t structureLength)
{
    BlockPlan& plan = Current();
    plan.hasKpde = true;
    plan.kpdeVersion = version;
    plan.kpdeStructureLength = structureLength;
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::KpdeSubImageLength(uint32_t bytes)
{
    Current().kpdeSubImageLength = bytes;
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::KpdeIndicator(uint8_t indicator)
{
    Current().kpdeIndicator = indicator;
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::KpdeFlags(uint8_t flags)
{
    Current().kpdeFlags = flags;
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::KpdeSubsystem(uint16_t vendor, uint16_t device)
{
    // Written at KPDE offsets 16 and 18 whatever the structure length, so it can sit outside a
    // short structure.
    Current().kpdeSubsystem = std::make_pair(vendor, device);
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::BadChecksum()
{
    Current().badChecksum = true;
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::NbsiDirectoryOffset(uint16_t offset)
{
    BlockPlan& plan = Current();
    plan.nbsiDirectoryOffset = offset;
    // The length only grows: moving the directory down never shrinks a block already sized for
    // more.
    plan.length = std::max(plan.length, NbsiLength(offset, plan.objects));
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::NbsiObjectSizeField(uint32_t index, uint32_t sizeField)
{
    // Several overrides for one index are kept; when rendered, the last one added wins. Only the
    // size field changes, not where records lie.
    Current().objectSizeFields.emplace_back(index, sizeField);
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::Payload(std::vector<uint8_t> bytes)
{
    BlockPlan& plan = Current();
    // Room for the largest structures in front of the payload and the
    // checksum byte behind it.
    plan.length = std::max(plan.length, RoundUp(0x100 + static_cast<uint32_t>(bytes.size()) + 1, kUnit));
    plan.payload = std::move(bytes);
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::EfiHeader(uint16_t subsystem, uint16_t machineType,
                                              uint16_t compressionType,
                                              std::optional<uint16_t> driverOffset)
{
    Current().efiHeader =
        BlockPlan::EfiHeaderPlan{subsystem, machineType, compressionType, driverOffset};
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::Patch(uint32_t offset, std::vector<uint8_t> bytes)
{
    // Offsets are block-relative; patches are applied after every structure, so they override
    // headers, tables and the payload, and bytes past the end are dropped.
    Current().patches.emplace_back(offset, std::move(bytes));
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::HardwareDataArea(uint16_t subsystemVendor,
                                                     uint16_t subsystemDevice,
                                                     std::vector<uint32_t> straps)
{
    // Called only to insist that a block exists, though the data itself is image-wide and rendered
    // into block 0.
    Current();
    // At least four straps, zero-filled, because RenderFirstBlockTables always writes four.
    straps.resize(std::max<size_t>(straps.size(), 4), 0);
    m_hardwareData = HardwareDataPlan{subsystemVendor, subsystemDevice, std::move(straps)};
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::DisplayConfigurationPointer(uint16_t offset)
{
    // The byte 0x80 at 0x34 goes with the 16-bit offset stored at 0x36.
    Patch(0x34, {0x80});
    return Patch(0x36, {static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8)});
}

CGpuImageBuilder& CGpuImageBuilder::ModificationDate(const std::string& eightCharacters)
{
    std::vector<uint8_t> text(eightCharacters.begin(), eightCharacters.end());
    // Space-padded or cut to exactly eight characters.
    text.resize(8, ' ');
    return Patch(0x38, std::move(text));
}

CGpuImageBuilder& CGpuImageBuilder::FlagByte49(uint8_t value)
{
    return Patch(0x49, {value});
}

// ---- VBIOS tables ---------------------------------------------------------

namespace
{
std::vector<uint8_t> Bytes(std::initializer_list<uint32_t> dwords, size_t width = 4)
{
    std::vector<uint8_t> bytes;
    for (uint32_t value : dwords)
    {
        for (size_t b = 0; b < width; ++b)
        {
            // Little-endian, keeping only the low width bytes of each value, so Words drops
            // anything above 0xFFFF.
            bytes.push_back(static_cast<uint8_t>(value >> (8 * b)));
        }
    }
    return bytes;
}

void Append(std::vector<uint8_t>& bytes, const std::vector<uint8_t>& more)
{
    bytes.insert(bytes.end(), more.begin(), more.end());
}

void PutText(std::vector<uint8_t>& bytes, size_t at, const std::string& text, size_t width)
{
    for (size_t i = 0; i < width; ++i)
    {
        PutByte(bytes, at + i, i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
    }
}
} // namespace

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words)
{
    return Bytes(words, 2);
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> bytes;
    for (const auto& part : parts)
    {
        Append(bytes, part);
    }
    return bytes;
}

std::vector<uint8_t> ScriptWrite(uint32_t registerAddress, uint32_t value)
{
    // Opcode byte followed by the register address and the value as little-endian dwords: 9 bytes.
    std::vector<uint8_t> bytes = {0x7A};
    Append(bytes, Bytes({registerAddress, value}));
    return bytes;
}

std::vector<uint8_t> ScriptWriteRun(uint32_t base, std::vector<uint32_t> values)
{
    std::vector<uint8_t> bytes = {0x58};
    Append(bytes, Bytes({base}));
    // The count is one byte, so more than 255 values wrap the count while all of them are still
    // appended.
    bytes.push_back(static_cast<uint8_t>(values.size()));
    for (uint32_t value : values)
    {
        Append(bytes, Bytes({value}));
    }
    return bytes;
}

std::vector<uint8_t> ScriptWriteAB(uint32_t registerAddress, uint32_t a, uint32_t b)
{
    std::vector<uint8_t> bytes = {0x97};
    Append(bytes, Bytes({registerAddress, a, b}));
    return bytes;
}

std::vector<uint8_t> ScriptStrapSelect(uint8_t m, uint8_t s, uint32_t registerAddress,
                                       std::vector<uint32_t> values)
{
    // Opcode, three zero bytes, the two selectors, then the count of values, before the register
    // address and the values.
    std::vector<uint8_t> bytes = {0x32, 0, 0, 0, m, s, static_cast<uint8_t>(values.size())};
    Append(bytes, Bytes({registerAddress}));
    for (uint32_t value : values)
    {
        Append(bytes, Bytes({value}));
    }
    return bytes;
}

std::vector<uint8_t> ScriptRamConfig(uint32_t base, uint8_t stride, uint8_t count,
                                     std::vector<uint32_t> values)
{
    // Layout: opcode, base dword, stride byte, count byte, then the values; the count is taken as
    // given, not from values.size().
    std::vector<uint8_t> bytes = {0x8F};
    Append(bytes, Bytes({base}));
    bytes.push_back(stride);
    bytes.push_back(count);
    for (uint32_t value : values)
    {
        Append(bytes, Bytes({value}));
    }
    return bytes;
}

CGpuImageBuilder& CGpuImageBuilder::Bit(uint16_t version, uint8_t headerSize, uint8_t entrySize)
{
    // Only header fields; the BIT is written when this or any token sets m_hasBit.
    m_hasBit = true;
    m_bitVersion = version;
    m_bitHeaderSize = headerSize;
    m_bitEntrySize = entrySize;
    return *this;
}

uint32_t CGpuImageBuilder::Place(std::vector<uint8_t> bytes, size_t block, uint32_t align)
{
    if (block >= m_blocks.size())
    {
        throw std::logic_error("Add the block before placing tables in it");
    }
    BlockPlan& plan = m_blocks[block];
    uint32_t at = plan.tableCursor;
    // Aligns the cursor up, e.g. cursor 0x1F3 with align 4 gives 0x1F4.
    while (at % align != 0)
    {
        ++at;
    }
    // The + 1 keeps the block's last byte free for the checksum.
    if (at + bytes.size() + 1 > plan.length)
    {
        throw std::logic_error("The block's table area is full");
    }
    plan.tableCursor = at + static_cast<uint32_t>(bytes.size());
    // Stored as a patch, so the table is written after the block's structures and can overwrite
    // them if placed over them.
    plan.patches.emplace_back(at, std::move(bytes));
    // The offset counts from the first block, not the init-from-ROM segment, using the lengths of
    // earlier blocks at this moment: a block grown later shifts everything after it.
    return OffsetOf(block) + at;
}

CGpuImageBuilder& CGpuImageBuilder::Token(char id, uint8_t version, std::vector<uint8_t> data,
                                          std::optional<uint16_t> size)
{
    // An explicit size lets the entry claim a length other than the bytes placed.
    const uint16_t length = size.value_or(static_cast<uint16_t>(data.size()));
    const uint32_t at = Place(std::move(data));
    // The pointer field is 16 bits, so tables placed beyond 64 KiB get a truncated pointer.
    return TokenEntry(id, version, length, static_cast<uint16_t>(at));
}

CGpuImageBuilder& CGpuImageBuilder::TokenEntry(char id, uint8_t version, uint16_t size,
                                               uint16_t pointer)
{
    m_hasBit = true;
    // Records an entry without placing data, so a test can point a token anywhere.
    m_tokens.push_back({static_cast<uint8_t>(id), version, size, pointer});
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::Info(const InfoToken& info)
{
    // At least 92 bytes so every field below lands; the resize afterwards cuts it to info.size,
    // dropping fields beyond a short token.
    std::vector<uint8_t> data(std::max<size_t>(info.size, 92), 0);
    PutDword(data, 0, info.version);
    PutByte(data, 4, info.oemVersion);
    PutDword(data, 7, info.pointer7Value);
    PutWord(data, 11, info.boardId);
    PutText(data, 15, info.buildDate, 8);
    PutWord(data, 23, info.gpuDeviceId);
    PutWord(data, 33, info.preservationTable);
    PutByte(data, 36, info.hierarchyId);
    PutText(data, 48, info.chipSku, 3);
    PutText(data, 51, info.chipSkuRevision, 1);
    PutText(data, 52, info.project, 4);
    PutText(data, 56, info.projectSku, 4);
    PutText(data, 60, info.cdp, 5);
    PutText(data, 65, info.projectRevision, 1);
    PutWord(data, 70, info.alternateBoardId);
    std::copy(info.buildGuid.begin(), info.buildGuid.end(), data.begin() + 72);
    data.resize(info.size);
    return Token('i', info.tokenVersion, std::move(data));
}

CGpuImageBuilder& CGpuImageBuilder::BiosData(const BiosDataToken& fields)
{
    // Same scheme as Info: built at 33 bytes or more, then cut to the requested size.
    std::vector<uint8_t> data(std::max<size_t>(fields.size, 33), 0);
    PutDword(data, 0, fields.version);
    PutByte(data, 4, fields.oemVersion);
    PutWord(data, 26, fields.packWord);
    PutWord(data, 28, fields.appliedRecord);
    PutByte(data, 30, fields.recordCapacity);
    PutByte(data, 31, fields.appliedCount);
    PutByte(data, 32, fields.flags32);
    data.resize(fields.size);
    return Token('B', fields.tokenVersion, std::move(data));
}

CGpuImageBuilder& CGpuImageBuilder::Version(uint32_t version, uint8_t oemVersion)
{
    BiosDataToken fields;
    fields.version = version;
    fields.oemVersion = oemVersion;
    return BiosData(fields);
}

CGpuImageBuilder& CGpuImageBuilder::BoardTexts(const std::string& signOn, const std::string& oem,
                                               const std::string& vendor,
                                               const std::string& product,
                                               const std::string& revision)
{
    std::vector<uint8_t> data(21, 0);
    // The string pointers sit at offsets 0, 9, 12, 15 and 18 of the 21-byte token data.
    const std::array<std::pair<size_t, const std::string*>, 5> texts = {
        {{0, &signOn}, {9, &oem}, {12, &vendor}, {15, &product}, {18, &revision}}};
    for (const auto& [field, text] : texts)
    {
        // Each text is placed with a closing NUL and its offset stored as a word in the token.
        std::vector<uint8_t> bytes(text->begin(), text->end());
        bytes.push_back(0);
        PutWord(data, field, static_cast<uint16_t>(Place(std::move(bytes))));
    }
    return Token('S', 2, std::move(data));
}

CGpuImageBuilder& CGpuImageBuilder::GuidRecord(uint32_t high, uint32_t low)
{
    std::vector<uint8_t> record(10, 0);
    record[0] = 10;
    PutDword(record, 2, low);
    PutDword(record, 6, high);
    const uint32_t sum = std::accumulate(record.begin(), record.end(), uint32_t{0});
    // Makes the 10 record bytes sum to 0 modulo 256.
    record[1] = static_cast<uint8_t>(0x100 - (sum & 0xFF));
    // The record starts 2 bytes before a multiple of 4: pad in front of it.
    Current();
    // Pads from block 0's cursor so the record starts 2 past a multiple of 4: cursor 0x1F0 gives
    // pad 2 and start 0x1F2, cursor 0x1F3 gives pad 3 and start 0x1F6.
    const uint32_t pad = (6 - m_blocks.front().tableCursor % 4) % 4;
    record.insert(record.begin(), pad, 0);
    const uint32_t start = Place(std::move(record)) + pad;
    // Stored in dword units of the address 2 bytes on: start 0x1F6 gives 0x1F8 / 4 = 0x7E; it
    // reaches the image only through the hardware data area.
    m_guidPointer = static_cast<uint16_t>((start + 2) / 4);
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::CommandList(std::vector<uint32_t> words)
{
    std::vector<uint8_t> bytes;
    for (uint32_t word : words)
    {
        Append(bytes, Bytes({word}));
    }
    // Shares m_guidPointer with GuidRecord, so whichever of the two runs last decides the pointer.
    m_guidPointer = static_cast<uint16_t>(Place(std::move(bytes), 0, 4) / 4);
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::Pmid()
{
    Place({'P', 'M', 'I', 'D', 0x01, 0x00, 0x00, 0x00}, 0, 4);
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::Dcb(std::vector<uint32_t> i2cEntries)
{
    // A five-byte header with the entry count in byte 2, then each I2C entry as one dword.
    std::vector<uint8_t> table = {0x40, 5, static_cast<uint8_t>(i2cEntries.size()), 4, 0};
    for (uint32_t entry : i2cEntries)
    {
        Append(table, Bytes({entry}));
    }
    // The entry table is placed first so that its offset is known when the header that points to
    // it is built.
    const uint32_t tableAt = Place(std::move(table), 0, 4);
    std::vector<uint8_t> header(32, 0);
    header[0] = 0x40;
    header[1] = 32;
    PutDword(header, 6, 0x4EDCBDCB);
    // The header's pointer to the entry table is 16 bits wide.
    PutWord(header, 18, static_cast<uint16_t>(tableAt));
    Place(std::move(header), 0, 4);
    return *this;
}

CGpuImageBuilder& CGpuImageBuilder::VFieldTables(std::vector<std::array<uint8_t, 13>> registers,
                                                 std::vector<std::array<uint8_t, 3>> fields)
{
    // Both tables start with three bytes: 0x10, the entry size and the entry count.
    std::vector<uint8_t> registerTable = {0x10, 13, static_cast<uint8_t>(registers.size())};
    for (const auto& r : registers)
    {
        registerTable.insert(registerTable.end(), r.begin(), r.end());
    }
    std::vector<uint8_t> fieldTable = {0x10, 3, static_cast<uint8_t>(fields.size())};
    for (const auto& f : fields)
    {
        fieldTable.insert(fieldTable.end(), f.begin(), f.end());
    }
    const uint32_t registerAt = Place(std::move(registerTable));
    const uint32_t fieldAt = Place(std::move(fieldTable));
    std::vector<uint8_t> data(6, 0);
    // The token holds the field table's offset first and the register table's second.
    PutWord(data, 0, static_cast<uint16_t>(fieldAt));
    PutWord(data, 2, static_cast<uint16_t>(registerAt));
    return Token('V', 1, std::move(data));
}

uint32_t CGpuImageBuilder::PreservationTable(uint8_t version,
                                             std::vector<PreservationEntry> entries,
                                             uint8_t controlIndex)
{
    // From version 0x11 the header grows to 11 bytes with a dword pointer at 7 to a separate flags
    // block, and each entry's fifth byte carries the data ID instead of the flags.
    const bool withFlagsBlock = version >= 0x11;
    const uint8_t headerSize = withFlagsBlock ? 11 : 7;
    std::vector<uint8_t> table(headerSize, 0);
    table[0] = version;
    table[1] = headerSize;
    table[2] = 5;
    table[3] = static_cast<uint8_t>(entries.size());
    for (const PreservationEntry& entry : entries)
    {
        // Each entry is 5 bytes: offset and length as words (higher bits dropped), then one byte.
        Append(table, Bytes({entry.offset, entry.length}, 2));
        table.push_back(withFlagsBlock ? entry.dataId : entry.flags);
    }
    if (withFlagsBlock)
    {
        // Four zero bytes and the control index, then one flags byte per entry in entry order.
        std::vector<uint8_t> flags = {0, 0, 0, 0, controlIndex};
        for (const PreservationEntry& entry : entries)
        {
            flags.push_back(entry.flags);
        }
        // The flags block is placed before the table so the table can hold its offset.
        PutDword(table, 7, Place(std::move(flags)));
    }
    // Returns the table's offset; no token points to it, so the caller must store it, e.g. in
    // InfoToken::preservationTable.
    return Place(std::move(table));
}

uint32_t CGpuImageBuilder::UcodeTable(std::vector<std::pair<uint8_t, uint32_t>> entries,
                                      uint8_t descriptorSize, size_t block,
                                      std::optional<uint32_t> tokenPointer)
{
    // Header: 0x10, 6, 6, entry count, 0, descriptor size; each entry then takes 6 bytes: ID, a
    // zero byte and a descriptor dword.
    std::vector<uint8_t> table = {0x10,          6, 6, static_cast<uint8_t>(entries.size()), 0,
                                  descriptorSize};
    for (const auto& [id, descriptor] : entries)
    {
        table.push_back(id);
        table.push_back(0);
        Append(table, Bytes({descriptor}));
    }
    const uint32_t at = Place(std::move(table), block);
    // The 'p' token holds the table's offset unless tokenPointer supplies another value to point
    // elsewhere.
    Token('p', 2, Bytes({tokenPointer.value_or(at)}));
    return at;
}

void CGpuImageBuilder::RenderFirstBlockTables(std::vector<uint8_t>& bytes) const
{
    if (m_hardwareData)
    {
        const HardwareDataPlan& hda = *m_hardwareData;
        // The hardware data area runs from 0x54 to 0x74 of block 0.
        PutWord(bytes, 0x54, hda.vendor);
        PutWord(bytes, 0x56, hda.device);
        for (size_t i = 0; i < 4; ++i)
        {
            PutDword(bytes, 0x58 + 4 * i, hda.straps[i]);
        }
        PutWord(bytes, 0x68, m_guidPointer);
        PutByte(bytes, 0x6A, 0xA5);
        // Makes bytes 0x58 to 0x6B sum to 0 modulo 256, covering the straps, the guid pointer and
        // the 0xA5 marker.
        const uint32_t sum =
            std::accumulate(bytes.begin() + 0x58, bytes.begin() + 0x6B, uint32_t{0});
        PutByte(bytes, 0x6B, static_cast<uint8_t>(0x100 - (sum & 0xFF)));
        // Two extra straps and the 0xB5 marker only with six or more straps; otherwise 0x6C to
        // 0x74 are zeroed to clear the filler pattern.
        if (hda.straps.size() >= 6)
        {
            PutDword(bytes, 0x6C, hda.straps[4]);
            PutDword(bytes, 0x70, hda.straps[5]);
            PutByte(bytes, 0x74, 0xB5);
        }
        else
        {
            for (size_t i = 0x6C; i <= 0x74; ++i)
            {
                PutByte(bytes, i, 0);
            }
        }
    }
    if (!m_hasBit)
    {
        return;
    }
    const std::vector<uint8_t> signature = {0xFF, 0xB8, 'B', 'I', 'T', 0x00};
    std::copy(signature.begin(), signature.end(), bytes.begin() + kBitOffset);
    PutWord(bytes, kBitOffset + 6, m_bitVersion);
    PutByte(bytes, kBitOffset + 8, m_bitHeaderSize);
    PutByte(bytes, kBitOffset + 9, m_bitEntrySize);
    PutByte(bytes, kBitOffset + 10, static_cast<uint8_t>(m_tokens.size()));
    PutByte(bytes, kBitOffset + 11, 0);
    // Entries start at the declared header size, so a header size other than 12 moves them or lets
    // them overlap the header.
    size_t entry = kBitOffset + m_bitHeaderSize;
    for (const TokenPlan& token : m_tokens)
    {
        for (size_t j = 0; j < m_bitEntrySize; ++j)
        {
            // Each entry is zeroed across the declared entry size first, so bytes beyond the six
            // written fields read as zero.
            PutByte(bytes, entry + j, 0);
        }
        PutByte(bytes, entry, token.id);
        PutByte(bytes, entry + 1, token.version);
        PutWord(bytes, entry + 2, token.size);
        PutWord(bytes, entry + 4, token.pointer);
        entry += m_bitEntrySize;
    }
}

// ---- output ---------------------------------------------------------------

std::vector<uint8_t> CGpuImageBuilder::RenderInitFromRom() const
{
    std::vector<uint8_t> bytes(*m_ifrSize, 0);
    PutDword(bytes, 0, FourCharacters("KRGI"));
    // Header word: version in bits 8-15, the size record's offset (16) in
    // bits 16-30.
    PutDword(bytes, 4, static_cast<uint32_t>(m_ifrVersion) << 8 | 16u << 16);
    // Defaults to 28, the smallest segment InitFromRom accepts.
    PutDword(bytes, 8, m_ifrDataSize.value_or(28));
    PutWord(bytes, 12, m_ifrVendor);
    PutWord(bytes, 14, m_ifrDevice);
    // Defaults to the real segment size.
    PutDword(bytes, 20, m_ifrSizeField.value_or(*m_ifrSize));
    return bytes;
}

// The option ROM header and the PCI data structure.
void CGpuImageBuilder::RenderPcir(std::vector<uint8_t>& bytes, const BlockPlan& plan, bool last)
{
    PutWord(bytes, 0, plan.mark);
    // Defaults to the block length, so InitSize can make the header claim another size.
    const uint32_t initSize = plan.initSize.value_or(plan.length);
    if (plan.codeType == kEfi)
    {
        // EFI blocks carry the init size as a word, others as a byte, both in 512-byte units and
        // clamped: a 0x30000-byte non-EFI block gives 384, written as 255.
        PutWord(bytes, 2, static_cast<uint16_t>(std::min<uint32_t>(initSize / kUnit, 0xFFFF)));
    }
    else
    {
        PutByte(bytes, 2, static_cast<uint8_t>(std::min<uint32_t>(initSize / kUnit, 0xFF)));
    }
    PutWord(bytes, 0x18, plan.pcirOffset);

    const size_t pcir = plan.pcirOffset;
    // A private mark picks the private signature unless one is set explicitly.
    const uint32_t defaultSignature =
        plan.mark == kPrivateMark ? FourCharacters("KPDS") : FourCharacters("PCIR");
    PutDword(bytes, pcir, plan.pcirSignature.value_or(defaultSignature));
    PutWord(bytes, pcir + 4, plan.vendorId);
    PutWord(bytes, pcir + 6, plan.deviceId);
    PutWord(bytes, pcir + 8, 0);
    PutWord(bytes, pcir + 10, plan.pcirStructureLength);
    PutByte(bytes, pcir + 12, plan.pcirRevision);
    PutByte(bytes, pcir + 13, 0x00);
    PutByte(bytes, pcir + 14, 0x00);
    PutByte(bytes, pcir + 15, 0x03); // display controller
    // The image length in 512-byte units defaults to the block length and is not clamped, so
    // PcirLength can make it disagree.
    PutWord(bytes, pcir + 16, static_cast<uint16_t>(plan.pcirLength.value_or(plan.length) / kUnit));
    PutWord(bytes, pcir + 18, 0);
    PutByte(bytes, pcir + 20, plan.codeType);
    // Bit 7 marks the last image; the other bits come from PcirIndicator.
    PutByte(bytes, pcir + 21, static_cast<uint8_t>((last ? 0x80 : 0) | plan.pcirIndicatorBits));
    PutWord(bytes, pcir + 22, 0);
}

// The KPDE structure, on the first 16-byte boundary after the PCI data
// structure.
void CGpuImageBuilder::RenderKpde(std::vector<uint8_t>& bytes, const BlockPlan& plan, bool last)
{
    // Example: PCI data at 0x20 with structure length 0x18 ends at 0x38, so the KPDE starts at
    // 0x40.
    const size_t kpde = (plan.pcirOffset + plan.pcirStructureLength + 15) / 16 * 16;
    // Clears 20 bytes so the filler pattern does not show through fields this structure leaves
    // unset.
    for (size_t j = kpde; j < kpde + 20 && j < bytes.size(); ++j)
    {
        bytes[j] = 0;
    }
    PutDword(bytes, kpde, FourCharacters("KPDE"));
    PutWord(bytes, kpde + 4, plan.kpdeVersion);
    PutWord(bytes, kpde + 6, plan.kpdeStructureLength);
    PutWord(bytes, kpde + 8, static_cast<uint16_t>(plan.kpdeSubImageLength / kUnit));
    // The indicator and flags are written only when the declared structure length reaches them.
    if (plan.kpdeStructureLength >= 11)
    {
        // Without an explicit indicator it follows the block's last-image state, as the PCI
        // indicator does.
        PutByte(bytes, kpde + 10, plan.kpdeIndicator.value_or(last ? 0x80 : 0));
    }
    if (plan.kpdeStructureLength >= 12)
    {
        PutByte(bytes, kpde + 11, plan.kpdeFlags);
    }
    if (plan.kpdeSubsystem)
    {
        PutWord(bytes, kpde + 16, plan.kpdeSubsystem->first);
        PutWord(bytes, kpde + 18, plan.kpdeSubsystem->second);
    }
}

// The payload, right after the PCI data structure or the KPDE structure.
// Right after the data structure, or after its KPDE extension.
size_t CGpuImageBuilder::PayloadStart(const BlockPlan& plan)
{
    const size_t pcir = plan.pcirOffset;
    if (plan.hasKpde)
    {
        // With PCI data at 0x20, structure length 0x18 and a 12-byte KPDE, the payload starts at
        // 0x40 + 12 = 0x4C.
        return (pcir + plan.pcirStructureLength + 15) / 16 * 16 + plan.kpdeStructureLength;
    }
    return pcir + plan.pcirStructureLength;
}

void CGpuImageBuilder::RenderEfiHeader(std::vector<uint8_t>& bytes, const BlockPlan& plan)
{
    const BlockPlan::EfiHeaderPlan& header = *plan.efiHeader;
    PutDword(bytes, 0x04, 0x0EF1);
    PutWord(bytes, 0x08, header.subsystem);
    PutWord(bytes, 0x0A, header.machineType);
    PutWord(bytes, 0x0C, header.compressionType);
    // The driver offset defaults to where RenderPayload puts the payload.
    PutWord(bytes, 0x16, header.driverOffset.value_or(static_cast<uint16_t>(PayloadStart(plan))));
}

void CGpuImageBuilder::RenderPayload(std::vector<uint8_t>& bytes, const BlockPlan& plan)
{
    const size_t at = PayloadStart(plan);
    for (size_t j = 0; j < plan.payload.size(); ++j)
    {
        PutByte(bytes, at + j, plan.payload[j]);
    }
}

// An NBSI block's directory and its objects' records after it.
void CGpuImageBuilder::RenderNbsiDirectory(std::vector<uint8_t>& bytes, const BlockPlan& plan)
{
    const size_t directory = plan.nbsiDirectoryOffset;
    const uint32_t directorySize = DirectorySize(plan.objects.size());
    // The block header word at offset 22 points at the directory.
    PutWord(bytes, 22, plan.nbsiDirectoryOffset);
    PutDword(bytes, directory, 0x4E425349); // "ISBN" as bytes
    PutDword(bytes, directory + 4, directorySize);
    PutByte(bytes, directory + 8, static_cast<uint8_t>(plan.objects.size()));
    PutByte(bytes, directory + 9, 1);
    size_t record = directory + directorySize;
    for (size_t i = 0; i < plan.objects.size(); ++i)
    {
        const NbsiObject& object = plan.objects[i];
        PutWord(bytes, directory + 10 + 2 * i, object.type);
        // A record's size field covers its 16-byte header plus data unless overridden; the
        // overrides change only the field, never the layout.
        uint32_t size = 16 + static_cast<uint32_t>(object.data.size());
        for (const auto& [objectIndex, field] : plan.objectSizeFields)
        {
            if (objectIndex == i)
            {
                size = field;
            }
        }
        PutWord(bytes, record + 8, object.type);
        PutDword(bytes, record + 10, size);
        PutByte(bytes, record + 15, 1);
        // The block was sized by NbsiLength for this directory offset, so the records fit.
        std::copy(object.data.begin(), object.data.end(), bytes.begin() + record + 16);
        record += 16 + object.data.size();
    }
}

std::vector<uint8_t> CGpuImageBuilder::RenderBlock(const BlockPlan& plan, size_t index,
                                                   bool isLast) const
{
    std::vector<uint8_t> bytes(plan.length);
    if (!plan.isNbsi)
    {
        // A recognisable payload, different in every block, so sums and
        // comparisons see real data.
        for (size_t j = 0; j < bytes.size(); ++j)
        {
            // Example: block 1, byte 2 gives 0x5A ^ (13 + 14) = 0x5A ^ 0x1B = 0x41. NBSI blocks
            // stay zero instead.
            bytes[j] = static_cast<uint8_t>(0x5A ^ (index * 13 + j * 7));
        }
    }
    // The header area before the PCI data structure starts zeroed so the fields not written read
    // as 0.
    std::fill(bytes.begin(), bytes.begin() + std::min<size_t>(plan.pcirOffset, bytes.size()), 0);
    // LastImage or PcirIndicator overrides whether this block is marked last; otherwise it is the
    // last in the chain.
    const bool last = plan.lastImage.value_or(isLast);
    RenderPcir(bytes, plan, last);
    if (plan.hasKpde)
    {
        RenderKpde(bytes, plan, last);
    }
    if (!plan.payload.empty())
    {
        RenderPayload(bytes, plan);
    }
    if (plan.efiHeader)
    {
        // Rendered after the payload so payload bytes never overwrite the EFI header fields.
        RenderEfiHeader(bytes, plan);
    }
    if (plan.isNbsi)
    {
        RenderNbsiDirectory(bytes, plan);
    }
    if (index == 0)
    {
        // The image-wide tables land only in block 0, after its structures and before the patches.
        RenderFirstBlockTables(bytes);
    }
    // Patches, including every placed table, come after everything else so they have the final say
    // before the checksum.
    for (const auto& [offset, patch] : plan.patches)
    {
        for (size_t j = 0; j < patch.size(); ++j)
        {
            PutByte(bytes, offset + j, patch[j]);
        }
    }
    // The last byte makes the block's bytes sum to 0 modulo 256.
    const uint32_t sum = std::accumulate(bytes.begin(), bytes.end() - 1, uint32_t{0});
    // Example: if the other bytes sum to 0x1234, the last byte is 0x100 - 0x34 = 0xCC; a sum
    // ending in 0x00 gives 0x100, stored as 0. A bad checksum adds 1, leaving the sum at 1.
    bytes.back() = static_cast<uint8_t>(0x100 - (sum & 0xFF) + (plan.badChecksum ? 1 : 0));
    return bytes;
}

std::vector<uint8_t> CGpuImageBuilder::Build() const
{
    std::vector<uint8_t> image;
    if (m_ifrSize)
    {
        image = RenderInitFromRom();
    }
    for (size_t i = 0; i < m_blocks.size(); ++i)
    {
        // Only the final plan defaults to the last-image flag.
        const std::vector<uint8_t> block = RenderBlock(m_blocks[i], i, i + 1 == m_blocks.size());
        image.insert(image.end(), block.begin(), block.end());
    }
    // The trailer follows the chain and is included in any truncation.
    image.insert(image.end(), m_trailer.begin(), m_trailer.end());
    if (m_truncate && *m_truncate < image.size())
    {
        image.resize(*m_truncate);
    }
    return image;
}

CRefPtr<IROMImage> CGpuImageBuilder::BuildImage() const
{
    const std::vector<uint8_t> bytes = Build();
    return IROMImage::CreateFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

uint32_t CGpuImageBuilder::OffsetOf(size_t index) const
{
    // Adds the lengths of the blocks before index as they stand now; the init-from-ROM segment is
    // not counted.
    uint32_t offset = 0;
    for (size_t i = 0; i < index && i < m_blocks.size(); ++i)
    {
        offset += m_blocks[i].length;
    }
    return offset;
}

uint32_t CGpuImageBuilder::ChainLength() const
{
    return OffsetOf(m_blocks.size());
}
} // namespace testkit
