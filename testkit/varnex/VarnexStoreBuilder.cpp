/*
 * Builds byte images of a Varnex store for tests: tagged objects, each an 8-byte header
 * (three-byte tag, version, subversion, 16-bit little-endian size, attribute) followed by a body,
 * listed by a directory that gives each object's tag and offset. The typed adders lay out bodies
 * at fixed record offsets and append them through Add, and the With* calls change the object added
 * last, so they must follow an adder. BuildRaw puts the directory and the objects back to back.
 * BuildFileSystem instead cuts them into 128-byte checksummed nodes behind a superblock: read-only
 * files first, padded to a 4 KiB boundary, then writable ones.
 */
#include "testkit/varnex/VarnexStoreBuilder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace testkit
{

namespace
{

// Writes the low width bytes of value, least significant first. Indexing is unchecked, so bytes
// must already hold at + width. For example, 0x1234 with width 2 at 5 sets bytes[5] = 0x34 and
// bytes[6] = 0x12.
void PutLe(std::vector<uint8_t>& bytes, size_t at, uint64_t value, size_t width)
{
    for (size_t i = 0; i < width; ++i)
    {
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Copies at most width characters and adds no terminator. A longer text is cut, and a shorter one
// leaves the rest of the field as it was, which is zero in freshly built bodies.
void PutText(std::vector<uint8_t>& bytes, size_t at, const std::string& text, size_t width)
{
    std::copy_n(text.begin(), std::min(text.size(), width), bytes.begin() + static_cast<long>(at));
}

// Every object header and directory entry relies on the tag being exactly three bytes, so any
// other length throws here.
std::array<uint8_t, 3> TagBytes(const std::string& tag)
{
    if (tag.size() != 3)
    {
        throw std::invalid_argument("a Varnex tag has three characters: " + tag);
    }
    return {static_cast<uint8_t>(tag[0]), static_cast<uint8_t>(tag[1]),
            static_cast<uint8_t>(tag[2])};
}

// Bodies below are laid out as the record's bytes from offset 8 on.
constexpr size_t kHeader = 8;

} // namespace

CVarnexStoreBuilder::CVarnexStoreBuilder() = default;

CVarnexStoreBuilder& CVarnexStoreBuilder::Directory(uint32_t entries, const VarnexDate& date)
{
    // DirectoryBytes derives both the directory size (64 or 112 bytes) and its subversion from
    // this count.
    if (entries != 10 && entries != 19)
    {
        throw std::invalid_argument("a Varnex directory has 10 or 19 entries");
    }
    m_entries = entries;
    m_date = date;
    return *this;
}

CVarnexStoreBuilder& CVarnexStoreBuilder::Add(const std::string& tag, std::vector<uint8_t> body)
{
    // Objects keep their call order, which is both the directory's entry order and the byte order
    // BuildRaw emits.
    Object object;
    object.tag = TagBytes(tag);
    object.body = std::move(body);
    m_objects.push_back(std::move(object));
    return *this;
}

CVarnexStoreBuilder& CVarnexStoreBuilder::Img(const std::string& versionText, uint16_t deviceId,
                                              uint16_t vendorId, uint16_t subsystemId,
                                              uint16_t subsystemVendorId, bool waiveIdCheck)
{
    // A 56-byte body makes a 64-byte record with the header, and the offsets below are body
    // offsets.
    std::vector<uint8_t> body(64 - kHeader, 0);
    PutText(body, 0, versionText, 16);
    PutLe(body, 16, deviceId, 2);
    PutLe(body, 18, vendorId, 2);
    PutLe(body, 20, subsystemId, 2);
    PutLe(body, 22, subsystemVendorId, 2);
    body[24] = waiveIdCheck ? 1 : 0;
    return Add("IMG", std::move(body));
}

CVarnexStoreBuilder& CVarnexStoreBuilder::Obd(const std::string& productNumber,
                                              const std::string& marketingName,
                                              const std::string& serialNumber)
{
    std::vector<uint8_t> body(128 - kHeader, 0);
    // Offsets are written as record offsets minus kHeader. For example, the marketing name at
    // record byte 12 lands at body byte 4.
    PutLe(body, 8 - kHeader, 20240305, 4); // BoardBuildDate
    PutText(body, 12 - kHeader, marketingName, 24);
    PutText(body, 36 - kHeader, serialNumber, 16);
    body[52 - kHeader] = 3; // MemoryManufacturer
    PutText(body, 79 - kHeader, productNumber, 20);
    PutText(body, 99 - kHeader, "A01", 3);
    return Add("OBD", std::move(body));
}

CVarnexStoreBuilder& CVarnexStoreBuilder::Oem(std::vector<uint8_t> body)
{
    return Add("OEM", std::move(body));
}

CVarnexStoreBuilder& CVarnexStoreBuilder::Ecc(std::vector<uint8_t> body)
{
    return Add("ECC", std::move(body));
}

CVarnexStoreBuilder& CVarnexStoreBuilder::Pbl(uint8_t version, uint8_t subversion,
                                              std::vector<uint64_t> eccOnPages,
                                              std::vector<uint64_t> eccOffPages)
{
    // capacity is the slot count of each page list and recordBytes the whole record size. 2.0
    // keeps the defaults of 64 and 1040, 2.1 has 20 and 336, and 3.0 has 64 slots in 1292 bytes.
    // Both lists fit each time, e.g. 11 + 8 * 128 = 1035 bytes for 2.0.
    size_t capacity = 64;
    size_t recordBytes = 1040;
    if (version == 2 && subversion == 1)
    {
        capacity = 20;
        recordBytes = 336;
    }
    else if (version == 3 && subversion == 0)
    {
        recordBytes = 1292;
    }
    else if (!(version == 2 && subversion == 0))
    {
        throw std::invalid_argument("PBL versions are 2.0, 2.1 and 3.0");
    }
    if (eccOnPages.size() > capacity || eccOffPages.size() > capacity)
    {
        throw std::invalid_argument("more PBL pages than the version holds");
    }
    std::vector<uint8_t> body(recordBytes - kHeader, 0);
    // Only the off-list count is stored, at record byte 9; the on-list length is not written
    // anywhere.
    body[9 - kHeader] = static_cast<uint8_t>(eccOffPages.size());
    for (size_t i = 0; i < eccOnPages.size(); ++i)
    {
        PutLe(body, 11 - kHeader + 8 * i, eccOnPages[i], 8);
    }
    for (size_t i = 0; i < eccOffPages.size(); ++i)
    {
        // The off list starts after all capacity on-list slots, not after the used ones. With 2.1,
        // off page 0 sits at record byte 11 + 8 * 20 = 171.
        PutLe(body, 11 - kHeader + 8 * (capacity + i), eccOffPages[i], 8);
    }
    Add("PBL", std::move(body));
    // Sets the header version on the object just added, so the header names the layout chosen
    // above.
    return WithVersion(version, subversion);
}

CVarnexStoreBuilder& CVarnexStoreBuilder::Ppo(const std::vector<VarnexPolicyEntry>& entries,
                                              uint8_t tableVersion)
{
    if (entries.size() > 16)
    {
        throw std::invalid_argument("a power-policy table holds 16 entries");
    }
    // The record is 112 bytes. Body bytes 0 to 3 hold the table version, two fixed values (6
    // matching the entry stride below) and the entry count.
    std::vector<uint8_t> body(112 - kHeader, 0);
    body[0] = tableVersion;
    body[1] = 4;
    body[2] = 6;
    body[3] = static_cast<uint8_t>(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
    {
        // Entries run from record byte 12 in 6-byte steps: policy, attribute, then 32-bit
        // milliwatts. Sixteen entries end at byte 108, inside the record.
        const size_t at = 12 - kHeader + 6 * i;
        body[at] = entries[i].policy;
        body[at + 1] = entries[i].attribute;
        PutLe(body, at + 2, entries[i].valueMilliwatts, 4);
    }
    return Add("PPO", std::move(body));
}

CVarnexStoreBuilder& CVarnexStoreBuilder::Een(const std::array<uint32_t, 26>& words)
{
    std::vector<uint8_t> body(112 - kHeader, 0);
    // The 26 words fill body bytes 0 to 103 of the 104-byte body.
    for (size_t i = 0; i < words.size(); ++i)
    {
        PutLe(body, 4 * i, words[i], 4);
    }
    return Add("EEN", std::move(body));
}

CVarnexStoreBuilder& CVarnexStoreBuilder::Bbo(uint8_t id, uint8_t revision, uint16_t value)
{
    std::vector<uint8_t> body(112 - kHeader, 0);
    body[0] = id;
    body[1] = revision;
    PutLe(body, 2, value, 2);
    return Add("BBO", std::move(body));
}

CVarnexStoreBuilder& CVarnexStoreBuilder::Generic(const std::string& tag, std::vector<uint8_t> body)
{
    return Add(tag, std::move(body));
}

CVarnexStoreBuilder& CVarnexStoreBuilder::WithVersion(uint8_t version, uint8_t subversion)
{
    // Changes the object added last, so this must follow an adder.
    m_objects.back().version = version;
    m_objects.back().subversion = subversion;
    return *this;
}

CVarnexStoreBuilder& CVarnexStoreBuilder::WithAttribute(uint8_t attribute)
{
    m_objects.back().attribute = attribute;
    return *this;
}

CVarnexStoreBuilder& CVarnexStoreBuilder::WithSizeField(uint16_t size)
{
    m_objects.back().sizeField = size;
    return *this;
}

CVarnexStoreBuilder& CVarnexStoreBuilder::WithBadChecksum()
{
    // Only BuildFileSystem reads this flag, and it spoils the first node of the object's file;
    // BuildRaw ignores it.
    m_objects.back().badChecksum = true;
    return *this;
}

CVarnexStoreBuilder& CVarnexStoreBuilder::FileSystemVersion(uint32_t version)
{
    m_fileSystemVersion = version;
    return *this;
}

std::vector<uint8_t> CVarnexStoreBuilder::Bytes(const Object& object)
{
    // Sized for the header and the body at once: GCC 12 takes a body
    // inserted behind a vector of the header's size for an overflow.
    std::vector<uint8_t> bytes(kHeader + object.body.size(), 0);
    std::copy(object.tag.begin(), object.tag.end(), bytes.begin());
    bytes[3] = object.version;
    bytes[4] = object.subversion;
    // A size set through WithSizeField is written as given and the body is not resized to match.
    // Otherwise the size is header plus body, e.g. 8 + 56 = 64 for IMG.
    PutLe(bytes, 5, object.sizeField.value_or(static_cast<uint16_t>(kHeader + object.body.size())),
          2);
    bytes[7] = object.attribute;
    std::copy(object.body.begin(), object.body.end(), bytes.begin() + kHeader);
    return bytes;
}

std::vector<uint8_t> CVarnexStoreBuilder::ObjectBytes(size_t index) const
{
    return Bytes(m_objects.at(index));
}

std::vector<uint8_t> CVarnexStoreBuilder::DirectoryBytes() const
{
    if (m_objects.size() > m_entries)
    {
        throw std::invalid_argument("more objects than directory entries");
    }
    // Entries start at byte 14 and take 5 bytes each (tag, then 16-bit offset). Ten end at byte 64
    // and nineteen at 109, so each fits its directory size.
    const size_t size = m_entries == 10 ? 64 : 112;
    std::vector<uint8_t> bytes(size, 0);
    std::memcpy(bytes.data(), "ROM", 3);
    bytes[3] = 1;
    bytes[4] = m_entries == 10 ? 1 : 2;
    PutLe(bytes, 5, size, 2);
    bytes[10] = m_date.day;
    bytes[11] = m_date.month;
    PutLe(bytes, 12, m_date.year, 2);
    // The first object directly follows the directory, so offsets accumulate from the directory
    // size using each object's full header-plus-body length.
    size_t offset = size;
    for (size_t i = 0; i < m_objects.size(); ++i)
    {
        const size_t at = 14 + 5 * i;
        std::copy(m_objects[i].tag.begin(), m_objects[i].tag.end(),
                  bytes.begin() + static_cast<long>(at));
        PutLe(bytes, at + 3, offset, 2);
        offset += Bytes(m_objects[i]).size();
    }
    return bytes;
}

std::vector<uint8_t> CVarnexStoreBuilder::BuildRaw() const
{
    std::vector<uint8_t> raw = DirectoryBytes();
    for (const Object& object : m_objects)
    {
        const auto bytes = Bytes(object);
        raw.insert(raw.end(), bytes.begin(), bytes.end());
    }
    return raw;
}

// Sums every byte except byte 8, where the checksum lives, and returns the two's complement. A
// whole node then sums to 0 mod 256, e.g. a sum of 0x37 gives a checksum of 0xC9.
uint8_t VarnexFsNodeChecksum(std::span<const uint8_t> node)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < node.size(); ++i)
    {
        if (i != 8)
        {
            sum = static_cast<uint8_t>(sum + node[i]);
        }
    }
    return static_cast<uint8_t>(0x100 - sum);
}

std::vector<uint8_t> MakeVarnexFsSuperblock(uint32_t version, uint32_t totalSize)
{
    // The total size at byte 8 is passed as 0 by BuildFileSystem and patched once the final size
    // is known.
    std::vector<uint8_t> block(128, 0);
    std::memcpy(block.data(), "JFFS", 4);
    PutLe(block, 4, version, 4);
    PutLe(block, 8, totalSize, 4);
    return block;
}

std::array<uint8_t, 128> MakeVarnexFsNode(uint8_t flags, const std::string& tag, uint16_t offset,
                                          std::span<const uint8_t> data, uint8_t sequence,
                                          bool badChecksum)
{
    // Layout: flags, tag, the 16-bit offset of this piece in its file, data length, sequence, then
    // bytes 8 to 15 zeroed (the checksum at 8) and up to 112 data bytes from byte 16. Unused data
    // bytes stay 0xFF.
    std::array<uint8_t, 128> node{};
    node.fill(0xFF);
    node[0] = flags;
    std::copy_n(tag.begin(), std::min<size_t>(tag.size(), 3), node.begin() + 1);
    node[4] = static_cast<uint8_t>(offset);
    node[5] = static_cast<uint8_t>(offset >> 8);
    node[6] = static_cast<uint8_t>(data.size());
    node[7] = sequence;
    std::fill(node.begin() + 8, node.begin() + 16, 0);
    std::copy_n(data.begin(), std::min<size_t>(data.size(), 112), node.begin() + 16);
    // The checksum is computed last over the finished node. badChecksum then adds one, so the
    // node's sum check fails by exactly one.
    node[8] = VarnexFsNodeChecksum(node);
    if (badChecksum)
    {
        node[8] = static_cast<uint8_t>(node[8] + 1);
    }
    return node;
}

std::array<uint8_t, 128> MakeVarnexFsDummyNode()
{
    // A filler node with its header zeroed except length byte 0x80, data left 0xFF, and a valid
    // checksum.
    std::array<uint8_t, 128> node{};
    node.fill(0xFF);
    std::fill(node.begin(), node.begin() + 16, 0);
    node[6] = 0x80;
    node[8] = VarnexFsNodeChecksum(node);
    return node;
}

std::vector<uint8_t> CVarnexStoreBuilder::BuildFileSystem() const
{
    struct File
    {
        std::vector<uint8_t> bytes;
        uint8_t attribute;
        bool badChecksum = false;
    };
    std::vector<File> readOnly{{DirectoryBytes(), 0}};
    std::vector<File> readWrite;
    for (const Object& object : m_objects)
    {
        // Attribute 0xFF counts as 0, and bit 0 sends the object to the writable region. The
        // directory always leads the read-only files with attribute 0.
        const uint8_t attribute = object.attribute == 0xFF ? 0 : object.attribute;
        ((attribute & 1) ? readWrite : readOnly)
            .push_back({Bytes(object), object.attribute, object.badChecksum});
    }
    auto appendFile = [](std::vector<uint8_t>& image, const File& file)
    {
        const uint8_t attribute = file.attribute == 0xFF ? 0 : file.attribute;
        // Flag 0x02 is always set, 0x04 is added for attribute bit 0 and 0x08 for bit 1.
        const uint8_t flags = static_cast<uint8_t>(0x02 | ((attribute & 1) ? 0x04 : 0) |
                                                   ((attribute & 2) ? 0x08 : 0));
        const std::string tag(file.bytes.begin(), file.bytes.begin() + 3);
        // Files are cut into 112-byte pieces. A 1040-byte PBL record gives nine full nodes and one
        // of 32 bytes, at offsets 0, 112, …, 1008. Only the first node gets the bad checksum.
        for (size_t at = 0; at < file.bytes.size(); at += 112)
        {
            const size_t n = std::min<size_t>(112, file.bytes.size() - at);
            const auto node = MakeVarnexFsNode(flags, tag, static_cast<uint16_t>(at),
                                               std::span(file.bytes).subspan(at, n), 0,
                                               file.badChecksum && at == 0);
            image.insert(image.end(), node.begin(), node.end());
        }
    };
    std::vector<uint8_t> image = MakeVarnexFsSuperblock(m_fileSystemVersion, 0);
    for (const File& file : readOnly)
    {
        appendFile(image, file);
    }
    // Superblock and nodes are all 128 bytes, so the dummy padding lands exactly on the next
    // 4096-byte boundary before the writable files.
    while (image.size() % 4096 != 0)
    {
        const auto dummy = MakeVarnexFsDummyNode();
        image.insert(image.end(), dummy.begin(), dummy.end());
    }
    for (const File& file : readWrite)
    {
        appendFile(image, file);
    }
    // The store is 20480 bytes with no writable objects and 32768 bytes otherwise. The content
    // must leave at least two bytes spare, and the remainder is filled with 0xFF.
    const uint32_t total = readWrite.empty() ? 20480 : 32768;
    if (image.size() > total - 2)
    {
        throw std::invalid_argument("the objects do not fit in a Varnex file system");
    }
    PutLe(image, 8, total, 4);
    image.resize(total, 0xFF);
    return image;
}

} // namespace testkit
