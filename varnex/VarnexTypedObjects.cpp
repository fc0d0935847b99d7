/*
 * Implements the fixed-record Varnex objects IMG, OBD, OEM, PPO, EEN and BBO on top of ReadRecord
 * and WriteRecord. Each accessor reads the whole record as values, header values first. It reads
 * or edits values at fixed indexes and writes the whole record back with the same format.
 * Constructors that call RefuseUnacceptableLayout admit only objects whose size equals the record
 * length or is 0. The PPO object keeps a table of override entries of three values each behind a
 * count, and AddPolicy and DeletePolicy keep the entries packed at the front.
 */
#include "varnex/VarnexTypedObjects.h"

#include "core/Console.h"
#include "core/TextHelpers.h"
#include "varnex/ObdFields.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace
{

bool SizeMatchesRecord(const VarnexObjectHeader& header, std::string_view format)
{
    // Only an exact match passes, unlike PBL, which also accepts a larger object.
    return header.size == CVarnexImageObject::RecordLength(format) ||
           header.size == 0; // an object whose parse failed
}

// IMG value indexes: up to 16 version characters from index 7, four IDs from 23, the waiver flag
// at 27.
constexpr size_t kImgVersionAt = 7;
constexpr size_t kImgVersionLength = 16;
constexpr size_t kImgIdsAt = 23;
constexpr size_t kImgWaiverAt = 27;

// The OBD record's values: the header's seven, the build date as one, then
// one a body byte from the marketing name (body offset 4) on.
size_t ObdRecordIndex(const ObdField& field)
{
    // Example: a field at body offset 4 maps to value 8, one at offset 20 to value 24.
    return 8 + (field.offset - 4);
}

const ObdField& ProductNumber()
{
    return FindObdField("BoardProductPartNumber");
}

// PPO value indexes: four header values from 7, then entries of three values each from 11.
constexpr size_t kPpoVersionAt = 7;
constexpr size_t kPpoSizeAt = 8;
constexpr size_t kPpoEntrySizeAt = 9;
constexpr size_t kPpoCountAt = 10;
constexpr size_t kPpoEntriesAt = 11;

// BBO: id, revision and value at indexes 7, 8 and 9.
constexpr size_t kBboIdAt = 7;

} // namespace

// ---- IMG ----

CVarnexImageImgObject::CVarnexImageImgObject(std::span<const uint8_t> image, uint16_t offset)
    : CVarnexImageObject(VarnexTags::IMG, image, offset)
{
    RefuseUnacceptableLayout();
}

bool CVarnexImageImgObject::IsAcceptableLayout(const VarnexObjectHeader& header) const
{
    return SizeMatchesRecord(header, kFormat);
}

std::string CVarnexImageImgObject::GetVersionText() const
{
    if (!HasData())
    {
        return {};
    }
    const auto values = ReadRecord(kFormat);
    std::string text;
    // Stops at the first zero value or after 16 characters, so the text carries no terminating
    // zero.
    for (size_t i = 0; i < kImgVersionLength && values[kImgVersionAt + i] != 0; ++i)
    {
        text.push_back(static_cast<char>(values[kImgVersionAt + i]));
    }
    return text;
}

uint16_t CVarnexImageImgObject::GetDeviceId() const
{
    // The four IDs are consecutive record values, each cut to 16 bits.
    return static_cast<uint16_t>(ReadRecord(kFormat)[kImgIdsAt]);
}
uint16_t CVarnexImageImgObject::GetVendorId() const
{
    return static_cast<uint16_t>(ReadRecord(kFormat)[kImgIdsAt + 1]);
}
uint16_t CVarnexImageImgObject::GetSubsystemId() const
{
    return static_cast<uint16_t>(ReadRecord(kFormat)[kImgIdsAt + 2]);
}
uint16_t CVarnexImageImgObject::GetSubsystemVendorId() const
{
    return static_cast<uint16_t>(ReadRecord(kFormat)[kImgIdsAt + 3]);
}

bool CVarnexImageImgObject::IsIdCheckWaived() const
{
    // Only a stored 1 waives the check; an object without data never waives it.
    return HasData() && ReadRecord(kFormat)[kImgWaiverAt] == 1;
}

// ---- OBD ----

CVarnexImageObdObject::CVarnexImageObdObject(std::span<const uint8_t> image, uint16_t offset)
    : CVarnexImagePersistentObject(VarnexTags::OBD, image, offset)
{
    RefuseUnacceptableLayout();
}

bool CVarnexImageObdObject::IsAcceptableLayout(const VarnexObjectHeader& header) const
{
    return SizeMatchesRecord(header, kFormat);
}

std::array<uint8_t, CVarnexImageObdObject::kProductNumberLength>
CVarnexImageObdObject::GetProductNumberField() const
{
    const auto values = ReadRecord(kFormat);
    const size_t at = ObdRecordIndex(ProductNumber());
    std::array<uint8_t, kProductNumberLength> field{};
    for (size_t i = 0; i < kProductNumberLength; ++i)
    {
        field[i] = static_cast<uint8_t>(values[at + i]);
    }
    return field;
}

bool CVarnexImageObdObject::SetBoardProductNumber(std::span<const uint8_t> characters,
                                                  CConsole& console)
{
    // Longer input is refused with the field's too-big message before anything is written.
    if (characters.size() > kProductNumberLength)
    {
        console.Print(std::string(ProductNumber().tooBigText) + "\n");
        return false;
    }
    return StoreProductNumber(characters);
}

bool CVarnexImageObdObject::StoreProductNumber(std::span<const uint8_t> characters)
{
    auto values = ReadRecord(kFormat);
    const size_t at = ObdRecordIndex(ProductNumber());
    for (size_t i = 0; i < kProductNumberLength; ++i)
    {
        // Shorter input is padded with zeros to the full length, so no character of an older,
        // longer number remains.
        values[at + i] = i < characters.size() ? characters[i] : 0;
    }
    return WriteRecord(kFormat, values);
}

// ---- OEM ----

CVarnexImageOemObject::CVarnexImageOemObject(std::span<const uint8_t> image, uint16_t offset)
    : CVarnexImagePersistentObject(VarnexTags::OEM, image, offset)
{
}

// ---- PPO ----

CVarnexImagePpoObject::CVarnexImagePpoObject(std::span<const uint8_t> image, uint16_t offset)
    : CVarnexImagePersistentObject(VarnexTags::PPO, image, offset)
{
    RefuseUnacceptableLayout();
}

bool CVarnexImagePpoObject::IsAcceptableLayout(const VarnexObjectHeader& header) const
{
    return SizeMatchesRecord(header, kFormat);
}

std::string CVarnexImagePpoObject::GetPolicyName(uint32_t code)
{
    return code == kPolicyTgp ? "TGP" : "INVALID";
}

std::string CVarnexImagePpoObject::GetAttributeName(uint32_t code)
{
    static const char* const names[] = {"limitMin", "limitMax", "limitRated", "limitCurrent",
                                        "limitBattery"};
    // Codes 0 to 4 name attributes; every other code gives INVALID.
    return code < std::size(names) ? names[code] : "INVALID";
}

uint8_t CVarnexImagePpoObject::ParsePolicyName(const std::string& text)
{
    return text == "TGP" ? kPolicyTgp : kPolicyInvalid;
}

uint8_t CVarnexImagePpoObject::ParseAttributeName(const std::string& text)
{
    // Tries each code below kAttributeInvalid through GetAttributeName, so names and codes stay in
    // step.
    for (uint8_t code = 0; code < kAttributeInvalid; ++code)
    {
        if (text == GetAttributeName(code))
        {
            return code;
        }
    }
    return kAttributeInvalid;
}

uint8_t CVarnexImagePpoObject::GetTableVersion() const
{
    return static_cast<uint8_t>(ReadRecord(kFormat)[kPpoVersionAt]);
}

uint8_t CVarnexImagePpoObject::GetEntryCount() const
{
    return static_cast<uint8_t>(ReadRecord(kFormat)[kPpoCountAt]);
}

std::vector<VarnexPolicyEntry> CVarnexImagePpoObject::GetEntries() const
{
    const auto values = ReadRecord(kFormat);
    // A stored count above 16 would walk past the table.
    const uint32_t count =
        std::min<uint32_t>(static_cast<uint8_t>(values[kPpoCountAt]), kMaxEntries);
    std::vector<VarnexPolicyEntry> entries;
    for (uint32_t i = 0; i < count; ++i)
    {
        // Entry i holds the policy at 11+3i, then the attribute, then the milliwatts.
        const size_t at = kPpoEntriesAt + 3 * i;
        entries.push_back({static_cast<uint8_t>(values[at]), static_cast<uint8_t>(values[at + 1]),
                           static_cast<uint32_t>(values[at + 2])});
    }
    return entries;
}

void CVarnexImagePpoObject::PrintHeader(CLog* log) const
{
    const auto values = ReadRecord(kFormat);
    // Each header field is shown as its low byte.
    auto field = [&](size_t at) { return static_cast<uint32_t>(static_cast<uint8_t>(values[at])); };
    *log << "Header: " << LogEndl;
    *log << "    Version: " << field(kPpoVersionAt) << LogEndl;
    *log << "    Size: " << field(kPpoSizeAt) << LogEndl;
    *log << "    Entry size: " << field(kPpoEntrySizeAt) << LogEndl;
    *log << "    Entry count: " << field(kPpoCountAt) << LogEndl;
}

void CVarnexImagePpoObject::PrintPolicies(CConsole& console, CLog* log) const
{
    PrintHeader(log);
    std::ostringstream message;
    message << "\n";
    // A newline goes between entries only; the message itself always starts with one.
    bool first = true;
    for (const VarnexPolicyEntry& entry : GetEntries())
    {
        if (!first)
        {
            message << "\n";
        }
        first = false;
        message << "Policy Name: " << GetPolicyName(entry.policy) << "    "
                << "Override Attribute: " << GetAttributeName(entry.attribute) << "    "
                << "Override Value: " << entry.valueMilliwatts << "mW";
    }
    console.PrintAndLog(log, LogTier::Detail, message);
}

void CVarnexImagePpoObject::AddHeader(CLog* log)
{
    *log << LogEndl << "Adding header." << LogEndl;
    auto values = ReadRecord(kFormat);
    // A fresh header with no entries; the write's result is not checked.
    values[kPpoVersionAt] = 16;
    values[kPpoSizeAt] = 4;
    values[kPpoEntrySizeAt] = 6;
    values[kPpoCountAt] = 0;
    WriteRecord(kFormat, values);
    PrintHeader(log);
}

namespace
{

// The usual prefix rules: 0x hexadecimal, a leading 0 octal, else decimal.
// Only a whole number that fits in 32 bits is accepted.
bool ParseUnsigned32(const std::string& text, uint32_t& value)
{
    // strtoull would accept leading spaces and a sign, turning "-1" into a huge value, so these
    // are refused first.
    if (text.empty() || text[0] == '-' || text[0] == '+' ||
        std::isspace(static_cast<unsigned char>(text[0])))
    {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
    // errno catches overflow past 64 bits, end catches trailing text, and the limit catches
    // anything over 32 bits. Example: "0x10" gives 16, "010" gives 8, "4294967296" fails.
    if (errno != 0 || end == text.c_str() || *end != '\0' || parsed > 0xFFFFFFFFull)
    {
        return false;
    }
    value = static_cast<uint32_t>(parsed);
    return true;
}

} // namespace

bool CVarnexImagePpoObject::AddPolicy(const std::string& policy, const std::string& attribute,
                                      const std::string& value, CConsole& console, CLog* log)
{
    std::ostringstream message;
    // Because of this leading newline, a message of just that newline later means no error was
    // added.
    message << "\n";
    if (!HasData())
    {
        message << "Error: Power Policy Table is missing.";
        console.PrintAndLog(log, LogTier::Detail, message);
        return false;
    }
    // A table version of 0 gets a header first; this write happens even if the arguments then
    // prove invalid.
    if (GetTableVersion() == 0)
    {
        AddHeader(log);
    }
    const uint8_t policyCode = ParsePolicyName(policy);
    const uint8_t attributeCode = ParseAttributeName(attribute);
    uint32_t milliwatts = 0;
    if (policyCode == kPolicyInvalid)
    {
        message << "Error: Invalid policy name '" << ShownName(policy) << "'";
    }
    else if (attributeCode == kAttributeInvalid)
    {
        message << "Error: Invalid override attribute '" << ShownName(attribute) << "'";
    }
    else if (attributeCode != kAttributeRated)
    {
        // Only the rated attribute may be set; the other valid names are refused here.
        message << "Error: Override attribute '" << ShownName(attribute) << "' can't be set";
    }
    else if (!ParseUnsigned32(value, milliwatts))
    {
        message << "Error: Invalid override value '" << ShownName(value) << "'";
    }
    if (message.str() != "\n")
    {
        console.PrintAndLog(log, LogTier::Detail, message);
        return false;
    }

    auto values = ReadRecord(kFormat);
    const uint32_t count = static_cast<uint8_t>(values[kPpoCountAt]);
    // used clamps a stored count above kMaxEntries so the search stays inside the table.
    const uint32_t used = std::min(count, kMaxEntries);
    uint32_t slot = used;
    for (uint32_t i = 0; i < used; ++i)
    {
        const size_t at = kPpoEntriesAt + 3 * i;
        if (static_cast<uint8_t>(values[at]) == policyCode &&
            static_cast<uint8_t>(values[at + 1]) == attributeCode)
        {
            *log << "Policy '" << policy << "' with override attribute '" << attribute
                 << "' already exist. Updating existing entry. " << LogEndl;
            // A matching policy and attribute pair is overwritten in place, and the count stays
            // the same.
            slot = i;
            break;
        }
    }
    if (slot == used)
    {
        // Full once the count reaches kMaxEntries; a larger stored count is also full.
        if (count > kMaxEntries - 1)
        {
            message << "Error: Power Policy Table is full.";
            console.PrintAndLog(log, LogTier::Detail, message);
            return false;
        }
        values[kPpoCountAt] = static_cast<int32_t>(count + 1);
    }
    const size_t at = kPpoEntriesAt + 3 * slot;
    values[at] = policyCode;
    values[at + 1] = attributeCode;
    values[at + 2] = static_cast<int32_t>(milliwatts);
    return WriteRecord(kFormat, values);
}

bool CVarnexImagePpoObject::DeletePolicy(const std::string& policy, const std::string& attribute,
                                         CConsole& console, CLog* log)
{
    std::ostringstream message;
    const uint8_t policyCode = ParsePolicyName(policy);
    const uint8_t attributeCode = ParseAttributeName(attribute);
    if (policyCode == kPolicyInvalid)
    {
        message << "Error: Invalid policy name '" << ShownName(policy) << "'";
    }
    else if (attributeCode == kAttributeInvalid)
    {
        message << "Error: Invalid override attribute '" << ShownName(attribute) << "'";
    }
    else if (attributeCode != kAttributeRated)
    {
        message << "Error: Override attribute '" << ShownName(attribute) << "' can't be deleted";
    }
    // This message has no leading newline, so any text at all means an error.
    if (!message.str().empty())
    {
        console.PrintAndLog(log, LogTier::Detail, message);
        return false;
    }
    // The header is logged before the table is checked.
    PrintHeader(log);

    auto values = ReadRecord(kFormat);
    const uint32_t count =
        std::min<uint32_t>(static_cast<uint8_t>(values[kPpoCountAt]), kMaxEntries);
    if (count == 0)
    {
        message << "Error: Empty power policy override table ";
        console.PrintAndLog(log, LogTier::Detail, message);
        return false;
    }
    uint32_t found = count;
    for (uint32_t i = 0; i < count; ++i)
    {
        const size_t at = kPpoEntriesAt + 3 * i;
        if (static_cast<uint8_t>(values[at]) == policyCode &&
            static_cast<uint8_t>(values[at + 1]) == attributeCode)
        {
            found = i;
            break;
        }
    }
    if (found == count)
    {
        message << "\nError: Policy '" << policy << "' with override attribute '" << attribute
                << "' not found.";
        console.PrintAndLog(log, LogTier::Detail, message);
        return false;
    }
    // Following entries shift down one place to keep the table packed. Example: with count 3,
    // deleting entry 0 moves entries 1 and 2 to 0 and 1.
    for (uint32_t i = found; i + 1 < count; ++i)
    {
        for (size_t k = 0; k < 3; ++k)
        {
            values[kPpoEntriesAt + 3 * i + k] = values[kPpoEntriesAt + 3 * (i + 1) + k];
        }
    }
    for (size_t k = 0; k < 3; ++k)
    {
        // The freed last entry is zeroed, and the count drops by one.
        values[kPpoEntriesAt + 3 * (count - 1) + k] = 0;
    }
    values[kPpoCountAt] = static_cast<int32_t>(count - 1);
    return WriteRecord(kFormat, values);
}

// ---- EEN ----

CVarnexImageEenObject::CVarnexImageEenObject(std::span<const uint8_t> image, uint16_t offset)
    : CVarnexImageObject(VarnexTags::EEN, image, offset)
{
    RefuseUnacceptableLayout();
}

bool CVarnexImageEenObject::IsAcceptableLayout(const VarnexObjectHeader& header) const
{
    return SizeMatchesRecord(header, kFormat);
}

std::array<uint32_t, CVarnexImageEenObject::kWordCount> CVarnexImageEenObject::GetWords() const
{
    const auto values = ReadRecord(kFormat);
    std::array<uint32_t, kWordCount> words{};
    for (size_t i = 0; i < kWordCount; ++i)
    {
        // The words start right after the header's seven values.
        words[i] = static_cast<uint32_t>(values[7 + i]);
    }
    return words;
}

bool CVarnexImageEenObject::SetWords(const std::array<uint32_t, kWordCount>& words)
{
    auto values = ReadRecord(kFormat);
    for (size_t i = 0; i < kWordCount; ++i)
    {
        values[7 + i] = static_cast<int32_t>(words[i]);
    }
    return WriteRecord(kFormat, values);
}

// ---- BBO ----

CVarnexImageBboObject::CVarnexImageBboObject(std::span<const uint8_t> image, uint16_t offset)
    : CVarnexImageObject(VarnexTags::BBO, image, offset)
{
    RefuseUnacceptableLayout();
}

bool CVarnexImageBboObject::IsAcceptableLayout(const VarnexObjectHeader& header) const
{
    return SizeMatchesRecord(header, kFormat);
}

bool CVarnexImageBboObject::SetValue(uint32_t id, uint32_t revision, uint32_t value)
{
    auto values = ReadRecord(kFormat);
    // id and revision keep 8 bits and value keeps 16; higher bits are dropped. Example: id 0x1FF
    // is stored as 0xFF.
    values[kBboIdAt] = static_cast<int32_t>(id & 0xFF);
    values[kBboIdAt + 1] = static_cast<int32_t>(revision & 0xFF);
    values[kBboIdAt + 2] = static_cast<int32_t>(value & 0xFFFF);
    return WriteRecord(kFormat, values);
}

void CVarnexImageBboObject::GetValue(uint32_t& id, uint32_t& revision, uint32_t& value) const
{
    const auto values = ReadRecord(kFormat);
    // Values are read back as stored, with no masking.
    id = static_cast<uint32_t>(values[kBboIdAt]);
    revision = static_cast<uint32_t>(values[kBboIdAt + 1]);
    value = static_cast<uint32_t>(values[kBboIdAt + 2]);
}
