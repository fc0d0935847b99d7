/*
 * Builds a catalogue of EEPROM parts keyed by manufacturer ID and device ID, filled from the
 * built-in record table and extendable at run time with one test part read from CSV settings.
 * CEEPROMType copies a record's fields and derives a size label, a byte size and a 13-word
 * parameter array from them. The catalogue keeps its parts in an ordered map, so lookups, the
 * support check and the printed listing all read that one map, and the listing comes out in
 * ascending key order. A test part is built by running a fixed list of named setters in order,
 * each parsing one CSV value, and it is inserted only if it passes the extra checks and its key is
 * new.
 */
#include "core/Singleton.h"
#include "core/TextHelpers.h"
#include "eeprom/IEEPROMDatabase.h"

#include <cctype>
#include <iomanip>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

// Copies the record's fields by name with no conversion or range checks.
CEEPROMType::CEEPROMType(const EEPROMPartRecord& record)
    : ManufacturerID(record.ManufacturerID), DeviceID(record.DeviceID),
      BytesPerPage(record.BytesPerPage), KbytesPerBlock(record.KbytesPerBlock),
      EraseReqBeforeChipSectorWrite(record.EraseReqBeforeChipSectorWrite),
      TvBlockUpdateSupported(record.TvBlockUpdateSupported), SerialPart(record.SerialPart),
      ManufacturerCodeName(record.ManufacturerCodeName), Voltage(record.Voltage),
      PartName(record.PartName), SizeDepthInKbit(record.SizeDepthInKbit),
      SizeWidthBits(record.SizeWidthBits), ChipEraseCommand(record.ChipEraseCommand),
      BulkEraseCommand(record.BulkEraseCommand), WriteProtectMask(record.WriteProtectMask),
      WriteProtectOff(record.WriteProtectOff), ChipFeatureFlag(record.ChipFeatureFlag),
      ComplementProtectBit(record.ComplementProtectBit)
{
}

// Erase-before-write parts with a block size write a whole block: KbytesPerBlock 4 gives 4096.
// Other parts write a page, for example 32 for the 25AA320A. A part with no block size falls
// through to its page, so the AT49F512 (erase required, block 0, page 1) gives 1. A zero page size
// is raised to 1, so the result is never 0.
uint32_t WriteUnitOf(const CEEPROMType& type)
{
    if (type.EraseReqBeforeChipSectorWrite && type.KbytesPerBlock != 0)
    {
        return type.KbytesPerBlock * 1024u;
    }
    return type.BytesPerPage != 0 ? type.BytesPerPage : 1u;
}

// Joins the formatted depth and width with "Kx", for example 1024 and 1 for the SST25VF010.
std::string CEEPROMType::GetSizeText() const
{
    return FormatNumber(SizeDepthInKbit, 1) + "Kx" + FormatNumber(SizeWidthBits, 1);
}

uint32_t CEEPROMType::GetSizeInBytes() const
{
    // The size is only computed for an identified type; any other type throws instead of returning
    // 0.
    if (!IsIdentified())
    {
        throw std::runtime_error("Cannot determine size of unknown EEPROM type");
    }
    // Depth in Kbit times width in bits gives kilobits, and times 1024/8 = 128 gives bytes: 1024 *
    // 1 * 128 = 131072 for the SST25VF010, and 8192 * 16 * 128 = 16777216 for the XCF128XFTG64C,
    // which still fits the 32-bit product.
    return uint32_t{SizeDepthInKbit} * SizeWidthBits * 128;
}

// The word order is fixed here, and a reader of the array depends on it. Bools become 0 or 1.
// TvBlockUpdateSupported, the three text fields and ComplementProtectBit are not included.
std::array<uint16_t, 13> CEEPROMType::GetParameterWords() const
{
    return {ManufacturerID,
            DeviceID,
            BytesPerPage,
            KbytesPerBlock,
            EraseReqBeforeChipSectorWrite,
            SerialPart,
            SizeDepthInKbit,
            SizeWidthBits,
            ChipEraseCommand,
            BulkEraseCommand,
            WriteProtectMask,
            WriteProtectOff,
            ChipFeatureFlag};
}

namespace
{
using PartKey = std::pair<uint8_t, uint16_t>;

// The largest program page the drivers' page buffers take.
constexpr uint16_t kMaxBytesPerPage = 1024;

// Unsigned hexadecimal: leading blanks skipped, an optional "0x", then digits
// up to the first character that is none. A sign is no digit, so "-1" reads
// as 0 rather than as the largest value.
uint64_t ReadHex(const std::string& text)
{
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
    {
        ++at;
    }
    // The length test asks for at least three characters left, so the digit check after "0x" stays
    // in range. A bare "0x" keeps the prefix unskipped, reads the '0' and stops at 'x', giving 0.
    if (text.size() - at > 2 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(text[at + 2])))
    {
        at += 2;
    }
    uint64_t value = 0;
    // "  0x1F" skips the blanks and the prefix, then reads 1 * 16 + 15 = 31. More than sixteen
    // digits wrap modulo 2^64 under unsigned arithmetic.
    for (; at < text.size() && std::isxdigit(static_cast<unsigned char>(text[at])); ++at)
    {
        const char digit = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
        value = value * 16 + static_cast<uint64_t>(digit <= '9' ? digit - '0' : digit - 'a' + 10);
    }
    return value;
}

// The parsed value is cast to the field's type, so a wider value keeps only the low bits. The zero
// test runs after the cast, so 0x100 stored in an 8-bit field becomes 0 and is rejected unless
// zero is allowed.
template <class Field>
IEEPROMDatabase::ParameterSetter HexSetter(Field CEEPROMType::*field, bool zeroAllowed)
{
    return [field, zeroAllowed](CEEPROMType& part, const std::string& text)
    {
        using Value = std::remove_reference_t<decltype(part.*field)>;
        part.*field = static_cast<Value>(ReadHex(text));
        return zeroAllowed || part.*field != 0;
    };
}

// Only the exact lowercase text "true" sets the flag; "True", "1" or a padded value give false.
// Every value is accepted.
IEEPROMDatabase::ParameterSetter FlagSetter(bool CEEPROMType::*field)
{
    return [field](CEEPROMType& part, const std::string& text)
    {
        part.*field = text == "true";
        return true;
    };
}

// The text is stored before it is checked, so an empty value is rejected but still left in the
// part.
IEEPROMDatabase::ParameterSetter TextSetter(std::string CEEPROMType::*field)
{
    return [field](CEEPROMType& part, const std::string& text)
    {
        part.*field = text;
        return !text.empty();
    };
}

// The seventeen test-part parameters in the order they are read.
const std::vector<std::pair<const char*, IEEPROMDatabase::ParameterSetter>>& TestPartParameters()
{
    // Built once on the first call. The order matters because reading stops at the first failure,
    // leaving later fields at their defaults. Zero is accepted only for WriteProtectMask and
    // ChipFeatureFlag. ComplementProtectBit is never read and keeps its default.
    static const std::vector<std::pair<const char*, IEEPROMDatabase::ParameterSetter>> parameters =
        {
            {"ManufacturerID", HexSetter(&CEEPROMType::ManufacturerID, false)},
            {"DeviceID", HexSetter(&CEEPROMType::DeviceID, false)},
            {"BytesPerPage", HexSetter(&CEEPROMType::BytesPerPage, false)},
            {"KbytesPerBlock", HexSetter(&CEEPROMType::KbytesPerBlock, false)},
            {"EraseReqBeforeChipSectorWrite",
             FlagSetter(&CEEPROMType::EraseReqBeforeChipSectorWrite)},
            {"TvBlockUpdateSupported", FlagSetter(&CEEPROMType::TvBlockUpdateSupported)},
            {"SerialPart", FlagSetter(&CEEPROMType::SerialPart)},
            {"ManufacturerCodeName", TextSetter(&CEEPROMType::ManufacturerCodeName)},
            {"Voltage", TextSetter(&CEEPROMType::Voltage)},
            {"PartName", TextSetter(&CEEPROMType::PartName)},
            {"SizeDepthInKbit", HexSetter(&CEEPROMType::SizeDepthInKbit, false)},
            {"SizeWidthBits", HexSetter(&CEEPROMType::SizeWidthBits, false)},
            {"ChipEraseCommand", HexSetter(&CEEPROMType::ChipEraseCommand, false)},
            {"BulkEraseCommand", HexSetter(&CEEPROMType::BulkEraseCommand, false)},
            {"WriteProtectMask", HexSetter(&CEEPROMType::WriteProtectMask, true)},
            {"WriteProtectOff", FlagSetter(&CEEPROMType::WriteProtectOff)},
            {"ChipFeatureFlag", HexSetter(&CEEPROMType::ChipFeatureFlag, true)},
        };
    return parameters;
}

// Formats the key as the hex manufacturer ID and device ID joined by a comma, as shown in the
// listing and in the duplicate error.
std::string KeyText(const CEEPROMType& part)
{
    return ToHex(part.ManufacturerID, 2) + "," + ToHex(part.DeviceID, 4);
}

class CEEPROMDatabaseImpl : public CReferenceCountImpl, public IEEPROMDatabase
{
public:
    CEEPROMDatabaseImpl()
    {
        // Records are inserted in table order, so the table's order decides which record a
        // repeated key keeps.
        for (const EEPROMPartRecord& record : GetBuiltInEEPROMParts())
        {
            // An existing key keeps its first record.
            m_parts.emplace(PartKey{record.ManufacturerID, record.DeviceID}, CEEPROMType(record));
        }
    }
    ROMVISE_REFCOUNT_FORWARD

    CEEPROMType GetEEPROMType(uint8_t manufacturerId, uint16_t deviceId) override
    {
        const auto found = m_parts.find({manufacturerId, deviceId});
        // An unknown key yields a default-constructed type rather than an error. A found part is
        // returned by value, so the caller cannot change the catalogue through it.
        return found == m_parts.end() ? CEEPROMType() : found->second;
    }

    bool IsSupported(uint8_t manufacturerId, uint16_t deviceId) override
    {
        // Since the map holds each key at most once, the count is only 0 or 1.
        return m_parts.count({manufacturerId, deviceId}) != 0;
    }

    void PrintSupportedParts(std::ostream& out) override
    {
        // setw applies only to the next field, so the alignment is switched per field. The stream
        // is left right-aligned after the loop.
        out << std::right;
        for (const auto& [key, part] : m_parts)
        {
            // A serial part gets "S" directly after its size label; other parts get a blank so the
            // columns stay aligned.
            out << std::left << std::setw(5) << part.ManufacturerCodeName << " " << std::setw(13)
                << part.PartName << " " << std::right << std::setw(7) << part.GetSizeText()
                << (part.SerialPart ? "S" : " ") << std::setw(12) << part.Voltage << "V, "
                << std::setw(3) << part.BytesPerPage << "B page, " << std::setw(2)
                << part.KbytesPerBlock << "k blk, ID=(" << KeyText(part) << ")\n";
            out.flush();
        }
    }

    bool ApplyPartParameter(CEEPROMType& part, const CsvSettings& fields, const std::string& name,
                            const ParameterSetter& setter, std::ostream& out) override
    {
        std::string value;
        // A missing field fails without echoing anything and without calling the setter, so the
        // part keeps its current value.
        if (!fields.FindCsvValue(name.c_str(), &value))
        {
            return false;
        }
        // A rejected value is not echoed, but the setter has already written it into the part.
        const bool accepted = setter(part, value);
        if (accepted)
        {
            out << "  " << std::right << std::setw(30) << name << " : " << value << "\n";
            out.flush();
        }
        return accepted;
    }

    bool ReadTestPart(CEEPROMType& part, const CsvSettings& fields, std::ostream& out) override
    {
        out << "Adding a new part with the following parameters for testing purpose:\n";
        // Stops at the first missing or rejected parameter; earlier fields stay set in the part.
        for (const auto& [name, setter] : TestPartParameters())
        {
            if (!ApplyPartParameter(part, fields, name, setter, out))
            {
                return false;
            }
        }
        return true;
    }

    bool AddTestPart(const CsvSettings& fields, std::ostream& out) override
    {
        CEEPROMType part;
        // Beyond the seventeen parameters, the write algorithm needs a page it
        // can buffer and, for a part that must be erased, a block to erase.
        if (!ReadTestPart(part, fields, out) || part.BytesPerPage > kMaxBytesPerPage ||
            (part.EraseReqBeforeChipSectorWrite && part.KbytesPerBlock == 0))
        {
            out << "ERROR: Invalid parameter be detected.\n";
            return false;
        }
        // emplace never overwrites, so a test part cannot replace a built-in part or an earlier
        // test part with the same key.
        if (!m_parts.emplace(PartKey{part.ManufacturerID, part.DeviceID}, part).second)
        {
            out << "\nERROR: EEPROM (" << KeyText(part) << ") already be supported.\n";
            return false;
        }
        return true;
    }

private:
    // Ordered by manufacturer ID first, then device ID; this is the order the listing prints in.
    std::map<PartKey, CEEPROMType> m_parts;
};
} // namespace

// Each call builds a fresh catalogue with its own copy of the built-in parts, so a test part added
// to one is not seen by another.
IEEPROMDatabase* CreateEEPROMDatabase()
{
    return new CEEPROMDatabaseImpl();
}

IEEPROMDatabase* GetEEPROMDatabase()
{
    // The holder is a function-local static, built on the first call; CreateEEPROMDatabase is
    // passed as the factory for its slot.
    static CSingletonHolder<IEEPROMDatabase> holder(ESingletonSlot::EepromDatabase);
    return GetOrCreateSingleton(holder, CreateEEPROMDatabase);
}
