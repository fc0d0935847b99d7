// The OBD body's named fields: the one description of its layout, and the
// field reads and writes every user of board data goes through.

#include "varnex/ObdFields.h"
#include "core/Console.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace
{
// Maps one hexadecimal digit to its value: A to F and a to f give 10 to 15, and the digits 0 to 9
// give their low four bits, so '7' (0x37) gives 7.
uint32_t HexDigitValue(char digit)
{
    if (digit >= 'A' && digit <= 'F')
    {
        return static_cast<uint32_t>(digit - 'A' + 10);
    }
    if (digit >= 'a' && digit <= 'f')
    {
        return static_cast<uint32_t>(digit - 'a' + 10);
    }
    return static_cast<uint8_t>(digit) & 0xFu;
}
} // namespace

const std::vector<ObdField>& ObdFields()
{
    // Built once on the first call and then shared by reference. The fields lie end to end: each
    // offset is the previous offset plus its length (0+4 gives 4, 4+24 gives 28), and the last
    // field ends at 95+20=115, inside the 120-byte body.
    static const std::vector<ObdField> fields = {
        {"BoardBuildDate", 0, 4, "Error: Invalid Board Build Date (too big)", true},
        {"MarketingName", 4, 24, "Error: Invalid marketing name (too big)"},
        {"BoardSerialNumber", 28, 16, "Error: Invalid board serial number (too big)"},
        {"MemoryManufacturer", 44, 1, "Error: Invalid Memory Vendor ID (too big)"},
        {"MemoryPartID", 45, 20, "Error: Invalid Memory Part ID (too big)"},
        {"MemoryDateCode", 65, 6, "Error: Invalid Memory Date Code (too big)"},
        {"BoardProductPartNumber", 71, 20, "Error: Invalid board product number (too big)"},
        {"BoardRevision", 91, 3, "Error: Invalid Board Revision (too big)"},
        {"BoardType", 94, 1, "Error: Invalid Board Type (too big)"},
        {"Board699PartNumber", 95, 20, "Error: Invalid board 699 number (too big)"},
    };
    return fields;
}

std::string GetObdField(const CVarnexImageObject& obd, const ObdField& field)
{
    // Works on a copy padded with zero bytes to the body length, so a short or empty object reads
    // every field as zeros instead of running past its end.
    std::vector<uint8_t> body = obd.GetData();
    body.resize(kObdBodyLength, 0);
    if (field.isDate)
    {
        // The date is read from bytes 0 to 3, where its table entry lies, least significant byte
        // first: bytes 05 03 24 20 give 0x20240305.
        const uint32_t value = body[0] | body[1] << 8 | body[2] << 16 | uint32_t{body[3]} << 24;
        if (value == 0)
        {
            return "0";
        }
        char text[16];
        std::snprintf(text, sizeof text, "%08X", value);
        return text;
    }
    // A text field comes back byte for byte, trailing zero bytes included, so its string always
    // has the field's length.
    return std::string(body.begin() + field.offset, body.begin() + field.offset + field.length);
}

bool SetObdField(CVarnexImageObject& obd, const ObdField& field, const std::string& text,
                 CConsole& console)
{
    // A date takes at most eight hexadecimal digits, four bits each of its 32-bit value; a text
    // field takes one character per byte.
    const size_t longest = field.isDate ? 8 : field.length;
    if (text.size() > longest)
    {
        console.Print(std::string(field.tooBigText) + "\n");
        return false;
    }
    std::vector<uint8_t> body = obd.GetData();
    // Grows a short body with zeros but never shrinks a longer one, so bytes past the last field
    // are written back unchanged.
    body.resize(std::max(body.size(), kObdBodyLength), 0);
    if (field.isDate)
    {
        // One hexadecimal digit a character: "20240305" becomes 0x20240305,
        // and the text read from a field gives its value back, A to F
        // included.
        uint32_t value = 0;
        for (char digit : text)
        {
            value = value << 4 | HexDigitValue(digit);
        }
        for (size_t i = 0; i < 4; ++i)
        {
            body[i] = static_cast<uint8_t>(value >> (8 * i));
        }
    }
    else
    {
        // Clearing first means a shorter text leaves zeros after it: "AB" in a 3-byte field writes
        // A, B, 0.
        std::fill(body.begin() + field.offset, body.begin() + field.offset + field.length, 0);
        std::copy(text.begin(), text.end(), body.begin() + field.offset);
    }
    return obd.SetData(body);
}

const ObdField& FindObdField(std::string_view name)
{
    for (const ObdField& field : ObdFields())
    {
        // The first field whose name compares equal is returned.
        if (field.name == name)
        {
            return field;
        }
    }
    throw std::invalid_argument(std::string(name));
}
