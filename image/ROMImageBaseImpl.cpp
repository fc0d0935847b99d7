/*
 * Holds the byte-level core that every image kind shares. The core is a fixed-size buffer, a
 * loaded size counting the leading bytes that hold image data, and checked reads, writes, sums,
 * CRC, comparison, search and block edits over them. Caller offsets are image offsets, which
 * TranslateOffset turns into buffer offsets by adding the window offset; raw reads and writes, and
 * the block read, write and file and stream methods, use the offset as given. CopyBlock,
 * RemoveBlock and WriteBlock clear the cached BIT search so the next lookup searches again.
 * Loading from a file or stream sets the loaded size before Parse runs.
 */
#include "image/ROMImageBaseImpl.h"

#include "core/Exceptions.h"
#include "core/NewFile.h"
#include "core/Range.h"
#include "core/TextHelpers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>
#include <stdexcept>

namespace
{
// Shared message for every out_of_range thrown when a translated offset or range leaves the
// buffer.
const char* const kInvalidOffset = "Invalid offset";

// The reflected CRC-32 table (polynomial 0xEDB88320), built once.
const std::array<uint32_t, 256>& Crc32Table()
{
    // A function-local static is initialised once, on first call, and C++ makes that first
    // initialisation thread-safe.
    static const std::array<uint32_t, 256> table = []
    {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i)
        {
            uint32_t c = i;
            for (int bit = 0; bit < 8; ++bit)
            {
                // Each of the eight steps shifts one bit out and folds in the polynomial when that
                // bit was 1, giving the byte's remainder.
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    return table;
}
// The sum of the bytes, eight a step: blocks run to megabytes and every edit
// sums them. Each step adds the eight bytes in four 16-bit lanes (at most
// 2 x 255 a lane), emptied every 128 steps before a lane can overflow.
uint64_t SumOfBytes(const uint8_t* bytes, size_t count)
{
    // Masks bytes 0, 2, 4 and 6 into the low half of four 16-bit lanes; shifting by 8 first picks
    // bytes 1, 3, 5 and 7 the same way.
    constexpr uint64_t kAlternateBytes = 0x00FF00FF00FF00FFull;
    // 128 steps add at most 128 x 510 = 65280 to a lane, just under 65536, so no lane carries into
    // its neighbour.
    constexpr size_t kStepsPerRound = 128;
    const size_t words = count / 8;
    uint64_t total = 0;
    for (size_t word = 0; word < words;)
    {
        const size_t roundEnd = std::min(words, word + kStepsPerRound);
        uint64_t lanes = 0;
        for (; word < roundEnd; ++word)
        {
            uint64_t value = 0;
            // memcpy reads the eight bytes without needing aligned input.
            std::memcpy(&value, bytes + 8 * word, sizeof value);
            lanes += (value & kAlternateBytes) + ((value >> 8) & kAlternateBytes);
        }
        // Folding the four lanes into the 64-bit total empties them for the next round.
        total += (lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) +
                 (lanes >> 48);
    }
    // The last count % 8 bytes are added one at a time; for count 13 that is bytes 8 to 12.
    for (size_t i = 8 * words; i < count; ++i)
    {
        total += bytes[i];
    }
    return total;
}
} // namespace

CROMImageBaseImpl::CROMImageBaseImpl(int32_t type) : m_type(type) {}

CROMImageBaseImpl::CROMImageBaseImpl(int32_t type, const uint8_t* bytes, uint32_t length)
    : CROMImageBaseImpl(type)
{
    // Checked before any copy, so an oversized image leaves the buffer untouched and construction
    // fails.
    if (length > kImageBufferSize)
    {
        throw std::domain_error("Image is larger than the image buffer");
    }
    // A zero length skips memcpy, so bytes may then be null.
    if (length > 0)
    {
        std::memcpy(m_buffer.Write(length), bytes, length);
    }
    m_loadedSize = length;
    // Qualified so this class's Parse runs; during construction a kind's override would not be
    // reached anyway.
    CROMImageBaseImpl::Parse();
}

// Called by LoadFromFile before a file's bytes are copied in.
void CROMImageBaseImpl::EraseBuffer()
{
    m_buffer.Erase();
    m_loadedSize = 0;
}

void CROMImageBaseImpl::RequireBufferRange(uint64_t start, uint64_t count, const char* what)
{
    // Used by save and stream I/O, which take buffer offsets without a window.
    if (!RangeFits(start, count, kImageBufferSize))
    {
        throw std::domain_error(what);
    }
}

// ---- private byte access -------------------------------------------------

uint64_t CROMImageBaseImpl::TranslateOffset(int32_t offset)
{
    // The window offset is added after widening, so a large offset plus the window stays above the
    // buffer size instead of wrapping.
    return UnsignedOffset(offset) + GetWindowOffset();
}

uint8_t CROMImageBaseImpl::ReadRawByte(int32_t offset, bool raw)
{
    return *GetRawBytePointer(offset, raw);
}

const uint8_t* CROMImageBaseImpl::GetRawBytePointer(int32_t offset, bool raw)
{
    // A raw offset skips the window and names a buffer position directly.
    const uint64_t position = raw ? UnsignedOffset(offset) : TranslateOffset(offset);
    if (!OffsetFits(position, kImageBufferSize))
    {
        throw std::out_of_range(kInvalidOffset);
    }
    return m_buffer.Bytes() + position;
}

void CROMImageBaseImpl::ResetBITCache()
{
    // State 0 and searched false make the next GetBITOffset search again instead of trusting a BIT
    // found in bytes that have since moved.
    m_bitBufferOffset = -1;
    m_bitState = 0;
    m_bitSearched = false;
}

int32_t CROMImageBaseImpl::FindBytes(const uint8_t* pattern, uint32_t length)
{
    // An empty pattern or one longer than the loaded bytes cannot match, so -1 comes back without
    // searching.
    if (length == 0 || length > m_loadedSize)
    {
        return -1;
    }
    const uint8_t* begin = m_buffer.Bytes();
    // memmem, a C library extension, scans only the loaded bytes from buffer offset 0, so the
    // result is a buffer offset with no window applied.
    const auto* hit = static_cast<const uint8_t*>(memmem(begin, m_loadedSize, pattern, length));
    return hit == nullptr ? -1 : static_cast<int32_t>(hit - begin);
}

// ---- interface byte access -----------------------------------------------

void CROMImageBaseImpl::ReadBytes(int32_t offset, uint8_t* destination, uint32_t count, bool raw)
{
    // An offset whose untranslated value lies past the buffer returns without writing, which
    // leaves the caller's preset destination bytes as they were.
    if (!OffsetFits(UnsignedOffset(offset), kImageBufferSize))
    {
        return;
    }
    const uint64_t start = raw ? UnsignedOffset(offset) : TranslateOffset(offset);
    // A range that starts inside the buffer but runs past its end still throws.
    if (!RangeFits(start, count, kImageBufferSize))
    {
        throw std::out_of_range(kInvalidOffset);
    }
    std::memcpy(destination, m_buffer.Bytes() + start, count);
}

void CROMImageBaseImpl::WriteBytes(int32_t offset, const uint8_t* source, uint32_t count, bool raw)
{
    // The whole range is checked first, so a refused write changes nothing.
    const uint64_t start = raw ? UnsignedOffset(offset) : TranslateOffset(offset);
    if (!RangeFits(start, count, kImageBufferSize) || !OffsetFits(start, kImageBufferSize))
    {
        throw std::out_of_range(kInvalidOffset);
    }
    // Write(start + count) gives the buffer for writing up to that end; the loaded size then grows
    // to cover the written bytes but never shrinks.
    std::memcpy(m_buffer.Write(start + count) + start, source, count);
    m_loadedSize = std::max<uint32_t>(m_loadedSize, static_cast<uint32_t>(start + count));
}

uint8_t CROMImageBaseImpl::GetByte(int32_t offset)
{
    // Offsets past the buffer (-1 for a missing table) read as blank bytes.
    uint8_t value = 0xFF;
    ReadBytes(offset, &value, 1, false);
    return value;
}

uint16_t CROMImageBaseImpl::GetWord(int32_t offset)
{
    uint8_t bytes[2] = {0xFF, 0xFF};
    ReadBytes(offset, bytes, 2, false);
    // Little-endian: bytes 0x34, 0x12 give 0x1234.
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

uint32_t CROMImageBaseImpl::GetDword(int32_t offset)
{
    uint8_t bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    ReadBytes(offset, bytes, 4, false);
    // Little-endian, so bytes 78 56 34 12 give 0x12345678.
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void CROMImageBaseImpl::SetByte(int32_t offset, uint8_t value)
{
    WriteBytes(offset, &value, 1, false);
}

void CROMImageBaseImpl::SetWord(int32_t offset, uint16_t value)
{
    // Stored low byte first, matching GetWord.
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    WriteBytes(offset, bytes, 2, false);
}

void CROMImageBaseImpl::SetDword(int32_t offset, uint32_t value)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    WriteBytes(offset, bytes, 4, false);
}

std::string CROMImageBaseImpl::GetStringAt(int32_t offset)
{
    // The text ends at its zero byte, or at the buffer end when none follows.
    std::string text;
    // The start is translated once and the loop stops at the buffer end, even past the loaded
    // size.
    for (uint64_t position = TranslateOffset(offset); OffsetFits(position, kImageBufferSize);
         ++position)
    {
        const uint8_t c = m_buffer.Bytes()[position];
        if (c == 0)
        {
            break;
        }
        text.push_back(static_cast<char>(c));
    }
    return text;
}

void CROMImageBaseImpl::SetLoadedSize(uint32_t size)
{
    // Only the buffer size limits the value; bytes below it are taken as loaded whatever they
    // hold.
    if (size > kImageBufferSize)
    {
        throw std::domain_error("Loaded size is larger than the image buffer");
    }
    m_loadedSize = size;
}

void CROMImageBaseImpl::Parse()
{
    // A fresh parse finds the tables again.
    ResetBITCache();
    // GetBITOffset runs the search at once, so the BIT state is set when Parse returns.
    GetBITOffset();
}

// ---- sums, CRC, comparison -----------------------------------------------

uint8_t CROMImageBaseImpl::Sum8(uint32_t start, uint32_t end)
{
    // The sum covers [start, end): end itself is excluded, and start equal to end sums nothing and
    // gives 0.
    if (start >= kImageBufferSize || end >= kImageBufferSize || end < start)
    {
        throw std::out_of_range(kInvalidOffset);
    }
    // One check for the range as the current mode maps it, then a plain sum.
    const uint64_t first = TranslateOffset(static_cast<int32_t>(start));
    if (!RangeFits(first, end - start, kImageBufferSize))
    {
        throw std::out_of_range(kInvalidOffset);
    }
    // Only the low byte of the total is kept; a total of 0x1F37 gives 0x37.
    return static_cast<uint8_t>(SumOfBytes(m_buffer.Bytes() + first, end - start));
}

uint8_t CROMImageBaseImpl::GetChecksumByte(uint32_t start, uint32_t end)
{
    // The byte that brings the range's sum to a multiple of 256: for a sum of 0x37 it is 0xC9,
    // since 0x37 + 0xC9 = 0x100; a sum of 0 gives 0x100, which truncates to 0.
    return static_cast<uint8_t>(0x100 - Sum8(start, end));
}

uint32_t CROMImageBaseImpl::GetCRC32(uint32_t count)
{
    // The first count bytes of the image must be loaded, as the kind's IsRangeLoaded decides.
    if (!IsRangeLoaded(0, count))
    {
        throw std::domain_error("Improper size used for CRC calculation");
    }
    if (count == 0)
    {
        return 0;
    }
    const auto& table = Crc32Table();
    // The standard reflected CRC-32: start at all ones, one table step per byte, and invert at the
    // end.
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < count; ++i)
    {
        // Bytes are read through GetByte, so they are taken at translated offsets.
        crc = table[(crc ^ GetByte(static_cast<int32_t>(i))) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

bool CROMImageBaseImpl::IsBlank()
{
    // Past the dirty end every byte is 0xFF.
    const uint8_t* b = m_buffer.Bytes();
    // Only the bytes up to the dirty end are checked; an image with nothing written is blank.
    return std::all_of(b, b + m_buffer.DirtyEnd(), [](uint8_t c) { return c == 0xFF; });
}

int32_t CROMImageBaseImpl::CompareRange(IROMImage* other, uint32_t start, uint32_t count)
{
    // The loop bound is widened so that start + count cannot wrap in 32 bits.
    for (uint64_t i = start; i < uint64_t{start} + count; ++i)
    {
        const int32_t offset = static_cast<int32_t>(i);
        // Our byte is read through ReadRawByte with translation, which throws past the buffer; the
        // other image's is read through its GetByte.
        if (ReadRawByte(offset, false) != other->GetByte(offset))
        {
            return offset;
        }
    }
    return -1;
}

int32_t CROMImageBaseImpl::Compare(IROMImage* other)
{
    const uint32_t size = GetROMSize();
    const uint32_t otherSize = other->GetROMSize();
    // Compares only the common length; for sizes 0x100 and 0x80 that is the first 0x80 bytes.
    const int32_t firstDifference = CompareRange(other, 0, std::min(size, otherSize));
    if (firstDifference != -1 || size == otherSize)
    {
        return firstDifference;
    }
    // Equal common bytes but different sizes report the shorter size as the first difference; in
    // the example above that is 0x80.
    return static_cast<int32_t>(std::min(size, otherSize));
}

// ---- block editing -------------------------------------------------------

void CROMImageBaseImpl::CopyBlock(int32_t destination, IROMImage* source, int32_t sourceOffset,
                                  uint32_t count)
{
    // The source offset is checked untranslated against the buffer size; the source image applies
    // its own window when read.
    if (!RangeFits(UnsignedOffset(sourceOffset), count, kImageBufferSize))
    {
        throw std::domain_error("Source block is out of range");
    }
    const uint64_t target = TranslateOffset(destination);
    if (!RangeFits(target, count, kImageBufferSize) || !OffsetFits(target, kImageBufferSize))
    {
        throw std::out_of_range(kInvalidOffset);
    }
    // Read everything first: the source may be this image. One of ours reads
    // the range at once, as its byte reads would one by one (they translate
    // offsets linearly, so the range fails where its first byte would).
    std::vector<uint8_t> bytes(count);
    auto* ours = dynamic_cast<CROMImageBaseImpl*>(source);
    if (ours != nullptr && count > 0)
    {
        ours->ReadBytes(sourceOffset, bytes.data(), count, false);
    }
    else
    {
        for (uint32_t i = 0; i < count; ++i)
        {
            bytes[i] = source->GetByte(static_cast<int32_t>(UnsignedOffset(sourceOffset) + i));
        }
    }
    // The copy goes in only after both checks and the whole read, so a failed check or read leaves
    // this buffer as it was.
    std::copy(bytes.begin(), bytes.end(), m_buffer.Write(target + count) + target);
    m_loadedSize = std::max<uint32_t>(m_loadedSize, static_cast<uint32_t>(target + count));
    // Bytes under the cached BIT may have changed.
    ResetBITCache();
}

uint32_t CROMImageBaseImpl::InsertBlock(int32_t offset, const uint8_t* source, uint32_t length)
{
    const uint64_t insertPoint = TranslateOffset(offset);
    // An insert point past the loaded bytes makes that point the data end, leaving any gap between
    // with the bytes the buffer already holds there.
    const uint64_t dataEnd = std::max<uint64_t>(m_loadedSize, insertPoint);
    if (!RangeFits(dataEnd, length, kImageBufferSize))
    {
        throw std::domain_error("InsertBlock: insufficient space");
    }
    const auto sourceAddress = reinterpret_cast<uintptr_t>(source);
    const auto bufferAddress = reinterpret_cast<uintptr_t>(m_buffer.Bytes());
    // A source that points into this buffer must name loaded bytes and must not straddle the
    // insert point, or part of it would move before it is copied.
    if (length > 0 && sourceAddress >= bufferAddress &&
        sourceAddress < bufferAddress + kImageBufferSize)
    {
        const uint64_t sourceStart = sourceAddress - bufferAddress;
        if (!RangeFits(sourceStart, length, m_loadedSize))
        {
            throw std::domain_error("InsertBlock: invalid source block");
        }
        if (sourceStart < insertPoint && insertPoint < sourceStart + length)
        {
            throw std::domain_error("InsertBlock: insert point within source block");
        }
    }
    // The source is copied aside, so a source inside the moving part is safe.
    const std::vector<uint8_t> bytes(source, source + length);
    uint8_t* buffer = m_buffer.Write(std::max<uint64_t>(m_loadedSize, insertPoint) + length);
    if (insertPoint < m_loadedSize)
    {
        // Example: loaded 0x100, inserting 0x10 bytes at 0x40 moves bytes 0x40 to 0xFF up to 0x50
        // to 0x10F; the new size, 0x110, is returned.
        std::memmove(buffer + insertPoint + length, buffer + insertPoint,
                     m_loadedSize - insertPoint);
    }
    std::copy(bytes.begin(), bytes.end(), buffer + insertPoint);
    m_loadedSize = static_cast<uint32_t>(dataEnd + length);
    return m_loadedSize;
}

void CROMImageBaseImpl::RemoveBlock(int32_t offset, uint32_t length)
{
    const uint64_t start = TranslateOffset(offset);
    // The block must lie in the loaded bytes after translation.
    if (!RangeFits(start, length, m_loadedSize))
    {
        throw std::domain_error("RemoveBlock: block is out of range");
    }
    uint8_t* buffer = m_buffer.Write(m_loadedSize);
    // Example: loaded 0x110, removing 0x10 bytes at 0x40 moves bytes 0x50 to 0x10F down to 0x40,
    // leaving size 0x100.
    std::memmove(buffer + start, buffer + start + length, m_loadedSize - start - length);
    m_loadedSize -= length;
    // The freed tail, 0x100 to 0x10F in the example, becomes 0xFF, so bytes past the loaded size
    // read as blank.
    std::memset(buffer + m_loadedSize, 0xFF, length);
    ResetBITCache();
}

void CROMImageBaseImpl::ReadBlock(uint8_t* destination, int32_t offset, uint32_t length)
{
    // The offset is a buffer offset, with no window, and the block must lie in the loaded bytes.
    if (!RangeFits(UnsignedOffset(offset), length, m_loadedSize))
    {
        throw std::domain_error("Source block is out of range");
    }
    // An empty block may come with no buffer at all, which memcpy must not be given.
    if (length != 0)
    {
        std::memcpy(destination, m_buffer.Bytes() + UnsignedOffset(offset), length);
    }
}

void CROMImageBaseImpl::WriteBlock(const uint8_t* source, int32_t offset, uint32_t length)
{
    // The offset is a buffer offset, with no window, and unlike ReadBlock it may write past the
    // loaded size, which then grows.
    const uint64_t start = UnsignedOffset(offset);
    if (!RangeFits(start, length, kImageBufferSize))
    {
        throw std::out_of_range(kInvalidOffset);
    }
    std::memcpy(m_buffer.Write(start + length) + start, source, length);
    m_loadedSize = std::max<uint32_t>(m_loadedSize, static_cast<uint32_t>(start + length));
    ResetBITCache();
}

// ---- files and streams ---------------------------------------------------

static_assert(MaxUserFileBytes(UserFileFormat::kFirmwareImage) == kImageBufferSize);

namespace
{
// A file that was not opened as a regular file.
void RequireOpened(const UserFileContents& file, const std::string& fileName)
{
    // Checked before anything touches the image, so an unopenable file leaves the current image
    // intact.
    if (file.status == UserFileStatus::kCannotOpen ||
        file.status == UserFileStatus::kNotRegularFile)
    {
        throw io_error("Cannot open file: " + ShownName(fileName));
    }
}

// An opened file that cannot be loaded whole.
void RequireLoadable(const UserFileContents& file, const std::string& fileName)
{
    if (file.status == UserFileStatus::kTooLarge)
    {
        throw io_error("File is larger than the image buffer: " + ShownName(fileName));
    }
    // An empty file counts as a failed read.
    if (!file.Read() || file.bytes.empty())
    {
        throw io_error("Error reading file into buffer");
    }
}
} // namespace

void RequireImageFileRead(const UserFileContents& file, const std::string& fileName)
{
    // Open problems are reported before size and read problems.
    RequireOpened(file, fileName);
    RequireLoadable(file, fileName);
}

UserFileContents ReadImageFile(const std::string& fileName)
{
    // The firmware-image format caps the file at the buffer size, as the static_assert above pins.
    UserFileContents file = ReadUserFile(fileName, UserFileFormat::kFirmwareImage);
    RequireImageFileRead(file, fileName);
    return file;
}

uint32_t CROMImageBaseImpl::LoadFromFile(const std::string& fileName)
{
    const UserFileContents file = ReadUserFile(fileName, UserFileFormat::kFirmwareImage);
    RequireOpened(file, fileName);
    // A file that opens but cannot be loaded leaves an erased, empty image.
    EraseBuffer();
    RequireLoadable(file, fileName);
    const auto count = static_cast<uint32_t>(file.bytes.size());
    // Writes through WriteAll, then ErasedFrom(count) on the file's length, before the loaded size
    // is set.
    std::copy(file.bytes.begin(), file.bytes.end(), m_buffer.WriteAll());
    m_buffer.ErasedFrom(count);
    m_loadedSize = count;
    // Parse and ReadKPDEFlags run only after the loaded size is set, so both see the new bytes.
    Parse();
    ReadKPDEFlags();
    return count;
}

uint32_t CROMImageBaseImpl::SaveToFile(const std::string& fileName, uint32_t start, uint32_t count)
{
    // Start and count are buffer offsets with no window.
    RequireBufferRange(start, count, "Save range is outside the image buffer");
    // Never through a link; a failed write keeps an old file as it was.
    WriteOutputFileOrThrow(fileName, {std::span<const uint8_t>(m_buffer.Bytes() + start, count)},
                           "Error writing image to file");
    return count;
}

uint32_t CROMImageBaseImpl::ReadFromStream(std::istream& input, uint32_t offset, uint32_t count)
{
    RequireBufferRange(offset, count, "Stream range is outside the image buffer");
    // The read goes straight into the buffer at a buffer offset; the range was checked above.
    input.read(reinterpret_cast<char*>(m_buffer.Write(uint64_t{offset} + count) + offset), count);
    const auto read = static_cast<uint32_t>(input.gcount());
    // A short read is accepted and only a read of nothing or a stream error throws: with offset
    // 0x100, count 0x1000 and 0x200 bytes available, 0x200 is returned and the loaded size becomes
    // at least 0x300.
    if (read == 0 || input.bad())
    {
        throw io_error("Error reading stream into buffer");
    }
    // Cannot overflow: the range check kept offset + count within the buffer size.
    m_loadedSize = std::max(m_loadedSize, offset + read);
    Parse();
    ReadKPDEFlags();
    return read;
}

uint32_t CROMImageBaseImpl::WriteToStream(std::ostream& output, uint32_t offset, uint32_t count)
{
    RequireBufferRange(offset, count, "Stream range is outside the image buffer");
    // The bytes are taken from a buffer offset, not from the image window.
    output.write(reinterpret_cast<const char*>(m_buffer.Bytes() + offset), count);
    if (output.fail() || output.bad())
    {
        throw io_error("Error writing image to file");
    }
    return count;
}

// ---- selections and attached objects ------------------------------------

void CROMImageBaseImpl::AddSelection(const VFieldSelection& record)
{
    m_selections.push_back(record);
}

VFieldSelection CROMImageBaseImpl::GetSelection(uint32_t index)
{
    // at() throws std::out_of_range for an index past the records.
    return m_selections.at(index);
}

uint32_t CROMImageBaseImpl::GetSelectionCount()
{
    return static_cast<uint32_t>(m_selections.size());
}

bool CROMImageBaseImpl::IsInSelectionRange(uint32_t index, uint32_t value)
{
    const VFieldSelection& record = m_selections.at(index);
    // Both bounds are inclusive: minimum 2 and maximum 5 accept 2 through 5.
    return record.minimum <= value && value <= record.maximum;
}

void CROMImageBaseImpl::AttachObject(IImageAttachment* object)
{
    // Kind 1 fills the second slot and any other kind the first; a later object of the same kind
    // replaces the slot, while the list keeps both.
    if (object->GetAttachmentKind() == 1)
    {
        m_attached2 = object;
    }
    else
    {
        m_attached1 = object;
    }
    m_attachedList.push_back(object);
}

void CROMImageBaseImpl::DetachObject(IImageAttachment* object)
{
    // std::erase removes every copy of the pointer from the list.
    std::erase(m_attachedList, object);
}
