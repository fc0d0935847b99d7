// The BIT (BIOS information table) of an image and the fields of the tokens
// that every image kind shares: location and cache, token search, the
// information and BIOS-data tokens, the init tables, the image's own VField
// tables, the TMDS and LVDS lists and the range records.

#include "image/ROMImageBaseImpl.h"

#include "core/Log.h"
#include "core/Range.h"
#include "core/TextHelpers.h"

#include <array>
#include <stdexcept>

namespace
{
// The BIT is found by searching the loaded bytes for these six bytes. The header-size, entry-size
// and count bytes it reads at offsets 8, 9 and 10 lie within the kBitHeaderSize bytes that are
// checked as loaded.
constexpr std::array<uint8_t, 6> kBitSignature = {0xFF, 0xB8, 'B', 'I', 'T', 0x00};
constexpr uint32_t kBitHeaderSize = 12;
constexpr uint16_t kBitVersion = 0x0100;
// Each token entry is read for its id byte, version byte, little-endian size word and, at offset
// 4, the word that points to its data: six bytes in all.
constexpr uint32_t kTokenEntryRead = 6;

// Token ids are single characters, and RequireTokenData prints them that way in its error text.
constexpr uint8_t kTokenInfo = 'i';
constexpr uint8_t kTokenBiosData = 'B';
constexpr uint8_t kTokenInit = 'I';
constexpr uint8_t kTokenVField = 'V';
constexpr uint8_t kTokenTmds = 'T';
constexpr uint8_t kTokenLvds = 'L';

constexpr uint8_t kVFieldTableVersion = 0x10;

// One link of a TMDS or LVDS entry. wordOffset is added to the entry's offset as a byte count to
// reach the link's word, and linkIndex is what the link-index getters report.
struct LinkRow
{
    const char* name;
    uint32_t wordOffset;
    uint8_t linkIndex;
};

// Indexed by link number. The TMDS getters refuse any link past these four rows.
constexpr std::array<LinkRow, 4> kTmdsLinks = {{
    {"TMDSLinkAB", 11, 0},
    {"TMDSLinkCD", 13, 2},
    {"TMDSLinkB", 15, 1},
    {"TMDSLinkD", 17, 3},
}};

// Indexed by link number. The LVDS getters refuse any link past these eight rows.
constexpr std::array<LinkRow, 8> kLvdsLinks = {{
    {"LVDSSingleA18", 15, 0},
    {"LVDSSingleA24", 17, 0},
    {"LVDSDualAB18", 19, 0},
    {"LVDSDualAB24", 21, 0},
    {"LVDSSingleC18", 23, 2},
    {"LVDSSingleC24", 25, 2},
    {"LVDSDualCD18", 27, 2},
    {"LVDSDualCD24", 29, 2},
}};

// Keeps only the low 32 bits and reads them as signed. For example, 0xFFFFFFFF becomes -1 and
// 0x100000010 becomes 0x10.
int32_t ToOffset(uint64_t value)
{
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}
} // namespace

// ---- location and cache --------------------------------------------------

int32_t CROMImageBaseImpl::GetBITOffset()
{
    const uint32_t window = GetWindowOffset();
    // The signature search runs once, on the first call. Its result is cached as a buffer offset
    // (window added) so that later calls with another window can reuse it. Example: found at 0x200
    // with the window at 0x1000, the cache holds 0x1200. If the window later sits at 0x2000, the
    // BIT lies in front of it and -1 comes back; with the window at 0 the answer is 0x1200.
    if (!m_bitSearched)
    {
        m_bitSearched = true;
        const int32_t found = FindBytes(kBitSignature.data(), kBitSignature.size());
        m_bitBufferOffset = found == -1 ? -1 : int64_t{found} + window;
        m_bitState = found == -1 ? 0 : 1;
    }
    // The cache holds a buffer offset; a BIT in front of the window the
    // caller sees now is not part of its image.
    if (m_bitBufferOffset == -1 || m_bitBufferOffset < window)
    {
        return -1;
    }
    return ToOffset(static_cast<uint64_t>(m_bitBufferOffset) - window);
}

bool CROMImageBaseImpl::IsBITState(int32_t state)
{
    // The lookup runs the search once if needed; a BIT in front of the window
    // is not found in this view even though the search saw it.
    const bool found = GetBITOffset() != -1;
    // GetBITOffset is called first so that the search has run before m_bitState is read. State 1
    // means found and 0 means not found. Any other state is compared with the cache alone.
    return m_bitState == state && (state != 1 || found);
}

int32_t CROMImageBaseImpl::LoadedBITHeader(bool parse)
{
    // With parse false no search is started. Until something else has searched, m_bitState is not
    // 1 and -1 comes back.
    if (parse ? !IsBITState(1) : m_bitState != 1)
    {
        return -1;
    }
    const int32_t bit = GetBITOffset();
    return IsRangeLoaded(bit, kBitHeaderSize) ? bit : -1;
}

int32_t CROMImageBaseImpl::FindBITToken(uint8_t id, uint8_t& minimumVersion, uint16_t& minimumSize)
{
    // Only a BIT of version exactly 0x0100 is searched.
    return WalkBITTokens(id, minimumVersion, minimumSize, true);
}

// minimumVersion and minimumSize go in as lower bounds and, on a match, come back as the entry's
// own version and size; the first entry that meets id, version and size wins. It answers -1 when
// there is no BIT, the version does not fit or nothing matches. It throws when the header or the
// token list is not fully loaded.
int32_t CROMImageBaseImpl::WalkBITTokens(uint8_t id, uint8_t& minimumVersion, uint16_t& minimumSize,
                                         bool onlyVersion100)
{
    if (!IsBITState(1))
    {
        return -1;
    }
    const int32_t bit = GetBITOffset();
    if (!IsRangeLoaded(bit, kBitHeaderSize))
    {
        throw std::runtime_error("Incomplete BIT Header");
    }
    // With onlyVersion100 the version must be exactly 0x0100; without it, any version from 0x0100
    // up is walked.
    if (onlyVersion100 ? GetBITVersion(bit) != kBitVersion : GetBITVersion(bit) < kBitVersion)
    {
        return -1;
    }
    const uint32_t headerSize = GetByte(bit + 8);
    const uint32_t entrySize = GetByte(bit + 9);
    const uint32_t count = GetByte(bit + 10);
    // The token list starts headerSize bytes after the BIT rather than right after the 12 header
    // bytes, so a longer header is skipped whole.
    const uint64_t list = UnsignedOffset(bit) + headerSize;
    // At most 255 entries of 255 bytes each, so entrySize * count cannot overflow 32 bits.
    if (!IsRangeLoaded(ToOffset(list), entrySize * count))
    {
        throw std::runtime_error("Incomplete BIT Token List");
    }
    // An entry shorter than the fields read would reach into the next one,
    // and past the list for the last.
    if (entrySize < kTokenEntryRead)
    {
        return -1;
    }
    // The whole list is loaded (checked above): it is scanned in place, as
    // every table reader walks it, often many times an operation.
    const uint8_t* entries = count == 0 ? nullptr : GetRawBytePointer(ToOffset(list), false);
    for (uint32_t i = 0; i < count; ++i)
    {
        const uint8_t* fields = entries + uint64_t{i} * entrySize;
        const uint8_t version = fields[1];
        const auto size = static_cast<uint16_t>(fields[2] | fields[3] << 8);
        // Example: an info token of version 2 and size 60 is passed over when version 2 and size
        // 65 are asked for. It is taken when size 13 is asked for, and size then comes back as 60.
        if (fields[0] == id && version >= minimumVersion && size >= minimumSize)
        {
            minimumVersion = version;
            minimumSize = size;
            // The entry's own offset is returned, not its data; GetBITTokenDataOffset reads the
            // data pointer at offset 4 of it.
            return ToOffset(list + uint64_t{i} * entrySize);
        }
    }
    return -1;
}

int32_t CROMImageBaseImpl::GetBITTokenDataOffset(int32_t entry)
{
    // -1 passes through, so the result of a failed search can be fed in directly.
    return entry == -1 ? -1 : GetWord(entry + 4);
}

int32_t CROMImageBaseImpl::GetBITTokenData(uint8_t id, uint8_t minimumVersion, uint16_t minimumSize)
{
    return GetBITTokenDataOffset(FindBITToken(id, minimumVersion, minimumSize));
}

int32_t CROMImageBaseImpl::TokenDataLoaded(uint8_t id, uint8_t version, uint16_t size,
                                           uint32_t loaded, bool exactVersion, bool parse)
{
    if (!IsValid())
    {
        return -1;
    }
    const int32_t bit = LoadedBITHeader(parse);
    if (bit == -1 || (exactVersion && GetBITVersion(bit) != kBitVersion))
    {
        return -1;
    }
    const int32_t data = GetBITTokenData(id, version, size);
    return data != -1 && IsRangeLoaded(data, loaded) ? data : -1;
}

int32_t CROMImageBaseImpl::RequireTokenData(uint8_t id, uint8_t version, uint16_t size,
                                            uint32_t loaded)
{
    // The throwing counterpart of TokenDataLoaded, for tables a caller cannot do without. It
    // always lets the BIT search run.
    if (LoadedBITHeader(true) == -1)
    {
        throw std::runtime_error("ERROR: BIT not found.");
    }
    const int32_t data = GetBITTokenData(id, version, size);
    if (data == -1 || !IsRangeLoaded(data, loaded))
    {
        throw std::runtime_error(std::string("ERROR: BIT token '") + static_cast<char>(id) +
                                 "' not found.");
    }
    return data;
}

int32_t CROMImageBaseImpl::RequireTable(int32_t pointer, uint32_t length, const char* what)
{
    // The pointer is handed back unchanged, so the check and the use fit in one expression.
    if (!IsRangeLoaded(pointer, length))
    {
        throw std::runtime_error(std::string("ERROR: ") + what + " lies outside the image.");
    }
    return pointer;
}

std::string CROMImageBaseImpl::FieldText(int32_t offset, uint32_t width)
{
    std::string text;
    if (offset == -1)
    {
        return text;
    }
    // Reads at most width bytes and stops at the first zero: "AB", a zero, then "C" with width 4
    // gives "AB". An offset of -1 gives an empty string.
    for (uint32_t i = 0; i < width; ++i)
    {
        const uint8_t c = GetByte(ToOffset(uint64_t{UnsignedOffset(offset)} + i));
        if (c == 0)
        {
            break;
        }
        text.push_back(static_cast<char>(c));
    }
    return text;
}

// ---- information and BIOS-data tokens -------------------------------------
// Each field needs its token and the bytes it reads loaded; otherwise it
// answers its fallback value.

bool CROMImageBaseImpl::GetInfoFlag5()
{
    // Needs token version 1 or later and seven loaded bytes, which cover the word at 5 and 6. Only
    // bit 0x10 of that word is tested.
    const int32_t data = TokenDataLoaded(kTokenInfo, 1, 0, 7, false);
    return data != -1 && (GetWord(data + 5) & 0x10) != 0;
}

int32_t CROMImageBaseImpl::GetInfoPointer7Offset()
{
    // The 13 loaded bytes cover the dword at 7 to 10 and also the board-ID word at 11 and 12 that
    // GetBoardID reads.
    const int32_t data = TokenDataLoaded(kTokenInfo, 0, 0, 13, true);
    return data == -1 ? -1 : data + 7;
}

uint32_t CROMImageBaseImpl::GetInfoPointer7Value()
{
    const int32_t offset = GetInfoPointer7Offset();
    return offset == -1 ? 0 : GetDword(offset);
}

uint16_t CROMImageBaseImpl::GetBoardID()
{
    const int32_t data = TokenDataLoaded(kTokenInfo, 0, 0, 13, true);
    return data == -1 ? 0 : GetWord(data + 11);
}

int32_t CROMImageBaseImpl::GetBuildDateOffset()
{
    // Only 13 loaded bytes are required, so this offset can point at bytes that are not loaded.
    // GetBuildDate checks its eight bytes itself.
    const int32_t data = TokenDataLoaded(kTokenInfo, 2, 13, 13, false);
    return data == -1 ? -1 : data + 15;
}

std::string CROMImageBaseImpl::GetBuildDate()
{
    const int32_t offset = GetBuildDateOffset();
    if (offset == -1)
    {
        return "";
    }
    // If the eight date bytes are not all loaded, this placeholder comes back; without the token
    // the answer is an empty string.
    std::string date = "00/00/00";
    if (IsRangeLoaded(offset, 8))
    {
        for (int32_t i = 0; i < 8; ++i)
        {
            date[static_cast<size_t>(i)] = static_cast<char>(GetByte(offset + i));
        }
    }
    return date;
}

int32_t CROMImageBaseImpl::GetPreservationTableOffset()
{
    const int32_t data = TokenDataLoaded(kTokenInfo, 2, 35, 35, false);
    if (data == -1)
    {
        return -1;
    }
    // The table offset is a 16-bit word, and zero means the image has no table.
    const uint16_t table = GetWord(data + 33);
    return table == 0 ? -1 : table;
}

uint8_t CROMImageBaseImpl::GetInfoByte35()
{
    const int32_t data = TokenDataLoaded(kTokenInfo, 2, 36, 36, false);
    return data == -1 ? 0 : GetByte(data + 35);
}

uint8_t CROMImageBaseImpl::GetHierarchyID()
{
    const int32_t data = TokenDataLoaded(kTokenInfo, 2, 37, 37, false);
    return data == -1 ? 0 : GetByte(data + 36);
}

std::string CROMImageBaseImpl::GetHierarchyIDName()
{
    // Example: 5 gives "Switch Port 3". Ids 2 to 19 give ports 0 to 17, and 20 and up give the id
    // in hex.
    const uint8_t id = GetHierarchyID();
    if (id == 0)
    {
        return "None";
    }
    if (id == 1)
    {
        return "Normal Board";
    }
    if (id <= 19)
    {
        return "Switch Port " + std::to_string(id - 2);
    }
    return ToHex(id, 2);
}

std::string CROMImageBaseImpl::GetChipSKU()
{
    // These fields lie at bytes 48 to 64 of the token data, so each needs 65 bytes: the SKU at 48
    // to 50, its revision at 51, the project at 52 to 55, the project SKU at 56 to 59 and the CDP
    // at 60 to 64. The project revision at 65 needs 67 bytes.
    const int32_t data = TokenDataLoaded(kTokenInfo, 2, 65, 65, true);
    return FieldText(data == -1 ? -1 : data + 48, 3);
}

std::string CROMImageBaseImpl::GetChipSKURevision()
{
    const int32_t data = TokenDataLoaded(kTokenInfo, 2, 65, 65, true);
    return FieldText(data == -1 ? -1 : data + 51, 1);
}

std::string CROMImageBaseImpl::GetProject()
{
    const int32_t data = TokenDataLoaded(kTokenInfo, 2, 65, 65, true);
    return FieldText(data == -1 ? -1 : data + 52, 4);
}

std::string CROMImageBaseImpl::GetProjectSKU()
{
    const int32_t data = TokenDataLoaded(kTokenInfo, 2, 65, 65, true);
    return FieldText(data == -1 ? -1 : data + 56, 4);
}

std::string CROMImageBaseImpl::GetCDP()
{
    const int32_t data = TokenDataLoaded(kTokenInfo, 2, 65, 65, true);
    return FieldText(data == -1 ? -1 : data + 60, 5);
}

std::string CROMImageBaseImpl::GetProjectRevision()
{
    const int32_t data = TokenDataLoaded(kTokenInfo, 2, 67, 67, true);
    return FieldText(data == -1 ? -1 : data + 65, 1);
}

uint8_t CROMImageBaseImpl::GetInfoByte66()
{
    const int32_t data = TokenDataLoaded(kTokenInfo, 2, 67, 67, false);
    return data == -1 ? 0 : GetByte(data + 66);
}

uint16_t CROMImageBaseImpl::GetAlternateBoardID()
{
    const int32_t data = TokenDataLoaded(kTokenInfo, 2, 72, 72, false);
    return data == -1 ? 0 : GetWord(data + 70);
}

std::string CROMImageBaseImpl::GetBuildGUID()
{
    // The GUID ends at byte 88 of the token data: all of it must be there.
    const int32_t data = TokenDataLoaded(kTokenInfo, 2, 88, 88, false);
    std::string text;
    if (data == -1)
    {
        return text;
    }
    // The 16 bytes at 72 to 87 are written in stored order as 32 hex digits, with no separators.
    for (int32_t i = 0; i < 16; ++i)
    {
        text += ToHex(GetByte(data + 72 + i), 2);
    }
    return text;
}

uint32_t CROMImageBaseImpl::GetInfoDword88()
{
    const int32_t data = TokenDataLoaded(kTokenInfo, 2, 92, 92, false);
    return data == -1 ? 0 : GetDword(data + 88);
}

bool CROMImageBaseImpl::GetBIOSDataFlag32()
{
    // Version 0 and size 0 accept any BIOS-data token, and only bit 0 of byte 32 is read.
    // IsCoprocBuild below needs version 2 and size 33 and reads bit 1.
    const int32_t data = TokenDataLoaded(kTokenBiosData, 0, 0, 33, false);
    return data != -1 && (GetByte(data + 32) & 0x01) != 0;
}

bool CROMImageBaseImpl::IsCoprocBuild()
{
    const int32_t data = TokenDataLoaded(kTokenBiosData, 2, 33, 33, false);
    return data != -1 && (GetByte(data + 32) & 0x02) != 0;
}

bool CROMImageBaseImpl::GetHeaderFlag48()
{
    // Offset 0x48 of the visible image, not of any token, so no BIT is needed.
    return IsValid() && IsRangeLoaded(0x48, 1) && (GetByte(0x48) & 1) != 0;
}

// ---- init tables and devinit ---------------------------------------------

uint16_t CROMImageBaseImpl::GetInitTableWordEntry(uint8_t index)
{
    // The init token holds word pointers to five tables at data offsets 2, 4, 6, 8 and 10, with
    // entries of 2, 8, 12, 5 and 9 bytes. Each getter asks for enough token bytes to cover its own
    // pointer. Example: entry 3 of the pair table lies 24 bytes past its pointer and needs 8
    // loaded bytes, or the call throws.
    const int32_t data = RequireTokenData(kTokenInit, 0, 0, 4);
    const int32_t entry =
        RequireTable(ToOffset(uint64_t{GetWord(data + 2)} + 2u * index), 2, "Init table entry");
    return GetWord(entry);
}

InitTablePairEntry CROMImageBaseImpl::GetInitTablePairEntry(uint8_t index)
{
    const int32_t data = RequireTokenData(kTokenInit, 0, 0, 6);
    const int32_t entry =
        RequireTable(ToOffset(uint64_t{GetWord(data + 4)} + 8u * index), 8, "Init table entry");
    return {GetDword(entry), GetDword(entry + 4)};
}

InitTableTripleEntry CROMImageBaseImpl::GetInitTableTripleEntry(uint8_t index)
{
    const int32_t data = RequireTokenData(kTokenInit, 0, 0, 8);
    const int32_t entry =
        RequireTable(ToOffset(uint64_t{GetWord(data + 6)} + 12u * index), 12, "Init table entry");
    return {GetDword(entry), GetDword(entry + 4), GetDword(entry + 8)};
}

InitTable5ByteEntry CROMImageBaseImpl::GetInitTable5ByteEntry(uint8_t index)
{
    const int32_t data = RequireTokenData(kTokenInit, 0, 0, 10);
    const int32_t entry =
        RequireTable(ToOffset(uint64_t{GetWord(data + 8)} + 5u * index), 5, "Init table entry");
    return {GetDword(entry), GetByte(entry + 4)};
}

InitTable9ByteEntry CROMImageBaseImpl::GetInitTable9ByteEntry(uint8_t index)
{
    const int32_t data = RequireTokenData(kTokenInit, 0, 0, 12);
    const int32_t entry =
        RequireTable(ToOffset(uint64_t{GetWord(data + 10)} + 9u * index), 9, "Init table entry");
    return {GetDword(entry), GetDword(entry + 4), GetByte(entry + 8)};
}

uint16_t CROMImageBaseImpl::GetInitTableV1WordEntry(uint8_t index)
{
    // This table needs token version 1 and 18 bytes of token data, and its pointer is at 16.
    const int32_t data = RequireTokenData(kTokenInit, 1, 18, 18);
    const int32_t entry =
        RequireTable(ToOffset(uint64_t{GetWord(data + 16)} + 2u * index), 2, "Init table entry");
    return GetWord(entry);
}

int32_t CROMImageBaseImpl::GetInitTableOffset14()
{
    if (!IsBITState(1))
    {
        throw std::runtime_error("ERROR: BIT not found.");
    }
    const int32_t bit = GetBITOffset();
    if (!IsRangeLoaded(bit, kBitHeaderSize))
    {
        throw std::runtime_error("ERROR: BIT not found.");
    }
    // Only the major version byte is checked here. GetBITTokenData searches only a BIT of version
    // 0x0100, so a 0x0101 BIT passes this check and then yields -1 for lack of a token.
    if ((GetBITVersion(bit) >> 8) != 1)
    {
        throw std::runtime_error("ERROR: BIT version not supported.");
    }
    const int32_t data = GetBITTokenData(kTokenInit, 0, 16);
    if (data == -1 || !IsRangeLoaded(data, 16))
    {
        return -1;
    }
    // -1 also comes back when the token is missing, when its 16 bytes are not all loaded, or when
    // the word is zero.
    const uint16_t table = GetWord(data + 14);
    return table == 0 ? -1 : table;
}

uint8_t CROMImageBaseImpl::GetDevinitSignatureType()
{
    if (LoadedBITHeader(true) == -1)
    {
        return 0;
    }
    // Both table pointers lie within the first 28 bytes of the token data. Without those bytes the
    // type is 0, as it is without a BIT.
    const int32_t data = GetBITTokenData(kTokenInit, 0, 28);
    if (data == -1 || !IsRangeLoaded(data, 28))
    {
        return 0;
    }
    const int32_t scripts = RequireTable(GetWord(data + 20), 9, "Devinit script table");
    const int32_t tables = RequireTable(GetWord(data + 24), 9, "Devinit tables");
    // Byte 8 of each table holds its signature type. The two must agree, or the call throws.
    const uint8_t type = GetByte(scripts + 8);
    if (type != GetByte(tables + 8))
    {
        throw std::runtime_error(
            "ERROR: Devinit script signature type does not match devinit tables signature type.");
    }
    return type;
}

void CROMImageBaseImpl::GetDevinitOffsets(int32_t& scriptTable, int32_t& tables)
{
    if (LoadedBITHeader(true) == -1)
    {
        throw std::runtime_error("ERROR: Don't know how to find devinit information.");
    }
    const int32_t data = GetBITTokenData(kTokenInit, 0, 28);
    if (data == -1 || !IsRangeLoaded(data, 28))
    {
        return;
    }
    // Called only for its checks: it throws when a table lies outside the image or the two types
    // differ, and then neither output is set. When the token is missing, both outputs keep the
    // values the caller put in.
    GetDevinitSignatureType();
    scriptTable = GetWord(data + 20);
    tables = GetWord(data + 24);
}

int32_t CROMImageBaseImpl::CheckInitScripts(uint32_t script)
{
    const int32_t bit = LoadedBITHeader(true);
    if (bit == -1)
    {
        throw std::runtime_error("BIT not found.");
    }
    if (GetBITVersion(bit) != kBitVersion)
    {
        throw std::runtime_error("BIT version not supported");
    }
    const int32_t data = GetBITTokenData(kTokenInit, 0, 0);
    if (data == -1 || !IsRangeLoaded(data, 28))
    {
        throw std::runtime_error("Script table not loaded");
    }
    // The script table is an array of 16-bit script offsets, starting at the word found at offset
    // 0 of the init token data. Example: with the table at 0x1200, script 3 reads the word at
    // 0x1206.
    const int32_t entry = ToOffset(uint64_t{GetWord(data)} + 2ull * script);
    // The sum is checked against 0x7FFFFFFF before the converted offset is used, so a large index
    // cannot turn into a negative offset.
    if (uint64_t{GetWord(data)} + 2ull * script > 0x7FFFFFFF || !IsRangeLoaded(entry, 2))
    {
        throw std::runtime_error("Script table not loaded");
    }
    const uint16_t offset = GetWord(entry);
    // Only the script's first byte must be loaded; its length is not checked here.
    if (!IsRangeLoaded(offset, 1))
    {
        throw std::runtime_error("Script not loaded");
    }
    return offset;
}

// ---- the image's VField tables -------------------------------------------

VFieldRegisterRecord CROMImageBaseImpl::GetVFieldRegister(uint8_t index)
{
    const int32_t data = RequireTokenData(kTokenVField, 1, 6, 6);
    // The register table begins with a version byte, an entry size and a count, and its entries
    // start 3 bytes in. Example: index 2 with 13-byte entries starts at table + 29.
    const int32_t table = RequireTable(GetWord(data + 2), 3, "Virtual field register table");
    if (GetByte(table) != kVFieldTableVersion)
    {
        throw std::runtime_error("ERROR: Virtual field table version not supported.");
    }
    if (index >= GetByte(table + 2))
    {
        throw std::runtime_error("ERROR: Virtual field register index out of range.");
    }
    const int32_t entry = RequireTable(
        ToOffset(uint64_t{UnsignedOffset(table)} + 3 + uint64_t{index} * GetByte(table + 1)), 13,
        "Virtual field register entry");
    VFieldRegisterRecord record{};
    // Thirteen bytes are copied whatever the table's entry size says, and those 13 bytes were
    // checked as loaded.
    for (int32_t i = 0; i < 13; ++i)
    {
        record[static_cast<size_t>(i)] = GetByte(entry + i);
    }
    return record;
}

VFieldRecord CROMImageBaseImpl::GetVField(uint8_t id)
{
    const int32_t data = RequireTokenData(kTokenVField, 1, 6, 6);
    // The field table's pointer is word 0 of the token data; the register table's pointer is word
    // 2.
    const int32_t table = RequireTable(GetWord(data), 3, "Virtual field table");
    if (GetByte(table) != kVFieldTableVersion)
    {
        throw std::runtime_error("ERROR: Virtual field table version not supported.");
    }
    const uint32_t entrySize = GetByte(table + 1);
    const uint32_t count = GetByte(table + 2);
    // The first entry whose first byte equals id wins. Running out of entries throws.
    for (uint32_t i = 0; i < count; ++i)
    {
        const int32_t entry =
            RequireTable(ToOffset(uint64_t{UnsignedOffset(table)} + 3 + uint64_t{i} * entrySize), 3,
                         "Virtual field entry");
        if (GetByte(entry) == id)
        {
            return {GetByte(entry), GetByte(entry + 1), GetByte(entry + 2)};
        }
    }
    throw std::runtime_error("ERROR: Virtual field entry not found.");
}

// ---- TMDS and LVDS -------------------------------------------------------

bool CROMImageBaseImpl::LoadEntryList(uint8_t token, std::vector<int32_t>& list, const char* what,
                                      CLog* log)
{
    // Zero bounds accept any version and size. FindBITToken writes the token's own size back, and
    // size / 2 gives the number of word pointers: a size of 8 gives four.
    uint8_t version = 0;
    uint16_t size = 0;
    const int32_t entry = FindBITToken(token, version, size);
    if (entry == -1)
    {
        return false;
    }
    const int32_t pointers = GetBITTokenDataOffset(entry);
    for (uint32_t i = 0; i < size / 2u; ++i)
    {
        const int32_t at = ToOffset(uint64_t{UnsignedOffset(pointers)} + 2ull * i);
        // A word that is not loaded is read as 0 and judged by IsOffsetSet like any other. The
        // first pointer that fails stops the load with false.
        const int32_t pointer = IsRangeLoaded(at, 2) ? GetWord(at) : 0;
        if (!IsOffsetSet(pointer))
        {
            if (log != nullptr)
            {
                *log << LogLevel(LogTier::Console) << "ERROR: Unable to find " << what
                     << " Info Header structure " << i << LogEndl;
            }
            return false;
        }
        // Pointers are appended to the list, and those taken before a failure stay in it.
        list.push_back(pointer);
    }
    return true;
}

bool CROMImageBaseImpl::LoadTMDSTable(CLog* log)
{
    return LoadEntryList(kTokenTmds, m_tmdsEntries, "TMDS", log);
}

bool CROMImageBaseImpl::LoadLVDSTable(CLog* log)
{
    return LoadEntryList(kTokenLvds, m_lvdsEntries, "LVDS", log);
}

std::string CROMImageBaseImpl::GetTMDSLinkName(uint32_t link)
{
    // A link past the table gives an empty name here, and 0xFF from the index getters below.
    return link < kTmdsLinks.size() ? kTmdsLinks[link].name : "";
}

std::string CROMImageBaseImpl::GetLVDSLinkName(uint32_t link)
{
    return link < kLvdsLinks.size() ? kLvdsLinks[link].name : "";
}

uint8_t CROMImageBaseImpl::GetTMDSLinkIndex(uint32_t link)
{
    return link < kTmdsLinks.size() ? kTmdsLinks[link].linkIndex : 0xFF;
}

uint8_t CROMImageBaseImpl::GetLVDSLinkIndex(uint32_t link)
{
    return link < kLvdsLinks.size() ? kLvdsLinks[link].linkIndex : 0xFF;
}

int32_t CROMImageBaseImpl::GetTMDSEntryValue(uint32_t entry, uint32_t link)
{
    // -1 can safely mean out of range, because a 16-bit word read always gives 0 to 0xFFFF.
    if (entry >= m_tmdsEntries.size() || link >= kTmdsLinks.size())
    {
        return -1;
    }
    return GetWord(m_tmdsEntries[entry] + static_cast<int32_t>(kTmdsLinks[link].wordOffset));
}

int32_t CROMImageBaseImpl::GetLVDSEntryValue(uint32_t entry, uint32_t link)
{
    if (entry >= m_lvdsEntries.size() || link >= kLvdsLinks.size())
    {
        return -1;
    }
    return GetWord(m_lvdsEntries[entry] + static_cast<int32_t>(kLvdsLinks[link].wordOffset));
}

// ---- ranges and extended offsets -----------------------------------------

uint16_t CROMImageBaseImpl::ReadRangeStart(int32_t offset)
{
    // A range record is four bytes: a start word, then an end word at offset 2.
    return GetWord(offset);
}

uint16_t CROMImageBaseImpl::ReadRangeEnd(int32_t offset)
{
    return GetWord(ToOffset(uint64_t{UnsignedOffset(offset)} + 2));
}

bool CROMImageBaseImpl::NextRange(int32_t& cursor)
{
    // Steps a cursor through a list of range records. A start of zero marks the end: the cursor
    // becomes -1 but true is still returned, and the next call returns false.
    if (cursor == -1)
    {
        return false;
    }
    const uint16_t start = ReadRangeStart(cursor);
    if (start == 0)
    {
        cursor = -1;
        return true;
    }
    const int32_t next = ToOffset(uint64_t{UnsignedOffset(cursor)} + 4);
    // The cursor moves on only when the next record's start is lower than this one's, so starts
    // must fall. Example: 0x300 then 0x200 advances, while 0x100 then 0x200 returns false and
    // leaves the cursor where it was.
    if (start > ReadRangeStart(next))
    {
        cursor = next;
        return true;
    }
    return false;
}

int32_t CROMImageBaseImpl::MapExtendedOffset(int32_t offset)
{
    // An offset of 0 means none.
    if (offset == 0)
    {
        return -1;
    }
    const int32_t first = FindNthPCIBlock(0x00, 0);
    if (first == -1)
    {
        return -1;
    }
    const uint32_t length = GetPCIBlockLength(first);
    if (length == 0)
    {
        return -1;
    }
    // Offsets up to the length of the block FindNthPCIBlock finds for 0x00 lie inside that block
    // and come back as they are.
    if (UnsignedOffset(offset) <= length)
    {
        return offset;
    }
    const int32_t extension = FindNthPCIBlock(0xE0, 0);
    if (extension == -1)
    {
        return -1;
    }
    // Offsets beyond it continue in the block found for 0xE0. Example: with a length of 0x10000,
    // that block at 0x12000 and an offset of 0x10400, the result is 0x12400. A result at or past
    // kImageBufferSize gives -1.
    const uint64_t mapped = uint64_t{UnsignedOffset(offset)} + UnsignedOffset(extension) - length;
    return mapped < kImageBufferSize ? ToOffset(mapped) : -1;
}
