#pragma once
// Small text routines every subsystem uses.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The letters a hexadecimal number is written with.
enum class HexCase
{
    Upper,
    Lower,
};

// Upper-case hexadecimal without prefix, zero-filled to minDigits (capped at 8).
// A zero value with minDigits 0 gives the empty text.
std::string ToHex(uint32_t value, uint32_t minDigits);
// "0x" followed by ToHex.
std::string ToHexString(uint32_t value, uint32_t minDigits);
// The same for 64-bit values, minDigits capped at 16: ToHex64(v, 1) is the
// shortest text of v ("%llX"), with HexCase::Lower "%llx".
std::string ToHex64(uint64_t value, uint32_t minDigits, HexCase letters = HexCase::Upper);
// "0x" followed by ToHex64.
std::string ToHexString64(uint64_t value, uint32_t minDigits, HexCase letters = HexCase::Upper);
// Unsigned decimal, zero-filled on the left to width; longer numbers are whole.
std::string FormatNumber(uint32_t value, uint32_t width);
// Appends the pieces of text between occurrences of delimiter; always at least
// one piece.
void SplitAtDelimiter(std::string text, std::string delimiter, std::vector<std::string>& pieces);
// Empties pieces when text holds no delimiter; otherwise appends the n + 1
// pieces around its n delimiters. Callers rely on "empty" meaning "no delimiter".
void SplitString(const std::string& text, char delimiter, std::vector<std::string>& pieces);
// Copy without leading and trailing white space (isspace).
std::string TrimWhitespace(const std::string& text);
// A file name (or path) as the programs print it in a message or a log line:
// each control byte (0x00-0x1F and 0x7F) written as \xHH, so that a name
// cannot move the cursor, recolour the terminal or hide the text around it;
// every other byte, a backslash included, as it is.
std::string ShownName(std::string_view name);
// A file name as a printed step holds it (a command the user pastes into a
// shell): as it is when every byte is one no shell reads as syntax, else in
// single quotes (a quote inside as '\''), or, when it holds a control byte,
// in $'...' with that byte as \xHH, so that the step stays one line and
// names the same file.
std::string ShellWord(std::string_view name);
// A text read from a file, a chip or a machine description (a date, a name,
// an OEM or version text, a store's string) as the programs print it on the
// console or into a log: each byte outside printable ASCII (0x20-0x7E)
// written as \xHH. Such texts are ASCII by their formats, so any other byte
// is damage or a foreign layout, and shown as what it is rather than
// driving the terminal.
std::string ShownText(std::string_view text);
// A text as a log file keeps it: each control byte (0x00-0x1F and 0x7F) but
// the line feed and the tab written as \xHH; every other byte as it is.
std::string LoggedText(std::string_view text);
