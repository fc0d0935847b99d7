/*
 * Formats numbers as hexadecimal or zero-filled decimal, splits and trims text, and makes bytes
 * from files or names fit to print. Every hex routine ends in ToHex64, which builds digits low
 * nibble first and then reverses them. The three printers of names and texts share EscapedBytes
 * and differ only in which bytes they escape. ShellWord quotes for a shell instead.
 */
#include "core/TextHelpers.h"

#include <algorithm>
#include <cctype>

std::string ToHex64(uint64_t value, uint32_t minDigits, HexCase letters)
{
    const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // The count of digits still owed to the fill. The loop runs while digits are owed or value
    // bits remain, so 0x1A with minDigits 4 pushes A, 1, 0, 0, which reverses to 001A. Zero with
    // minDigits 0 pushes nothing.
    int remaining = static_cast<int>(std::min<uint32_t>(minDigits, 16));
    std::string reversed;
    while (remaining > 0 || value != 0)
    {
        reversed.push_back(digits[value & 0xF]);
        value >>= 4;
        --remaining;
    }
    return {reversed.rbegin(), reversed.rend()};
}

std::string ToHexString64(uint64_t value, uint32_t minDigits, HexCase letters)
{
    return "0x" + ToHex64(value, minDigits, letters);
}

std::string ToHex(uint32_t value, uint32_t minDigits)
{
    // The cap at 8 keeps a 32-bit value within its eight digits; the letters are upper case by the
    // default of ToHex64.
    return ToHex64(value, std::min<uint32_t>(minDigits, 8));
}

std::string ToHexString(uint32_t value, uint32_t minDigits)
{
    return "0x" + ToHex(value, minDigits);
}

std::string FormatNumber(uint32_t value, uint32_t width)
{
    std::string digits = std::to_string(value);
    if (digits.size() < width)
    {
        // Example: 7 with width 3 becomes 007; a number longer than width is left whole.
        digits.insert(0, width - digits.size(), '0');
    }
    return digits;
}

void SplitAtDelimiter(std::string text, std::string delimiter, std::vector<std::string>& pieces)
{
    // An empty delimiter would be found at every position without moving start, so the whole text
    // is taken as one piece.
    if (delimiter.empty())
    {
        pieces.push_back(text);
        return;
    }
    size_t start = 0;
    for (size_t found = text.find(delimiter); found != std::string::npos;
         found = text.find(delimiter, start))
    {
        pieces.push_back(text.substr(start, found - start));
        // The search goes on from past the delimiter, so adjacent delimiters give an empty piece:
        // a,,b splits into a, an empty piece and b. The piece after the last delimiter is appended
        // below.
        start = found + delimiter.size();
    }
    pieces.push_back(text.substr(start));
}

void SplitString(const std::string& text, char delimiter, std::vector<std::string>& pieces)
{
    if (text.find(delimiter) == std::string::npos)
    {
        pieces.clear();
        return;
    }
    // When a delimiter is present, pieces is appended to, not cleared first.
    SplitAtDelimiter(text, std::string(1, delimiter), pieces);
}

std::string TrimWhitespace(const std::string& text)
{
    // The cast keeps bytes above 0x7F from reaching isspace as negative values, which it does not
    // accept.
    auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    const auto first = std::find_if_not(text.begin(), text.end(), isSpace);
    // base() turns the reverse iterator into the position just past the last non-space. For empty
    // or all-space text, first lands at end and last at begin, so the test below gives the empty
    // text.
    const auto last = std::find_if_not(text.rbegin(), text.rend(), isSpace).base();
    return first < last ? std::string(first, last) : std::string();
}

namespace
{
// The text with each byte that `escaped` picks written as \xHH.
template <typename Escaped> std::string EscapedBytes(std::string_view text, Escaped escaped)
{
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (escaped(byte))
        {
            shown += "\\x" + ToHex(byte, 2);
        }
        else
        {
            shown += c;
        }
    }
    return shown;
}
} // namespace

std::string ShownName(std::string_view name)
{
    return EscapedBytes(name, [](unsigned char byte) { return byte < 0x20 || byte == 0x7F; });
}

std::string ShellWord(std::string_view given)
{
    // A command would read a name that begins with a dash as an option.
    const std::string dotted = given.starts_with('-') ? "./" + std::string(given) : std::string(given);
    const std::string_view name = dotted;
    const auto plain = [](unsigned char byte)
    { return std::isalnum(byte) != 0 || std::string_view("_@%+=:,./-").find(byte) != std::string_view::npos; };
    const bool control = std::any_of(name.begin(), name.end(), [](char c)
                                     { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
    // An empty name falls through to the quoted form, which gives two quotes, so it still stands
    // as one word.
    if (!name.empty() && !control &&
        std::all_of(name.begin(), name.end(), [&](char c) { return plain(static_cast<unsigned char>(c)); }))
    {
        return std::string(name);
    }
    if (!control)
    {
        std::string quoted = "'";
        for (const char c : name)
        {
            // A quote cannot stand inside single quotes, so it closes them, adds an escaped quote
            // and reopens them.
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        return quoted + "'";
    }
    // $'...' reads a backslash and a quote as escapes too.
    std::string quoted = "$'";
    for (const char c : name)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '\\' || c == '\'')
        {
            quoted += "\\x" + ToHex(byte, 2);
        }
        else
        {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string LoggedText(std::string_view text)
{
    return EscapedBytes(text, [](unsigned char byte)
                        { return (byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F; });
}

std::string ShownText(std::string_view text)
{
    // Unlike ShownName, this also escapes bytes above 0x7E.
    return EscapedBytes(text, [](unsigned char byte) { return byte < 0x20 || byte > 0x7E; });
}
