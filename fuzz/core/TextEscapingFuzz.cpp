// Fuzzes the escaping of texts taken from files, chips and names before they
// reach a terminal or a log file (ShownText, ShownName, LoggedText) and the
// log's sinks, which escape what they pass on. Each must hold to its rule for
// any bytes:
//   - ShownText leaves printable ASCII alone and writes every other byte as
//     \xHH: nothing else comes out;
//   - ShownName does so for the control bytes (0x00-0x1F, 0x7F) alone;
//   - LoggedText does so for the control bytes but the line feed and tab;
//   - a log's sink that escapes receives LoggedText of what was written, one
//     that does not receives the bytes themselves, each only at its levels,
//     however the text is split between flushes.
//
// Input: one byte (where the text is split into two flushes, and at which
// level), then the text.
//
// fuzz-max-len: 4096
// fuzz-seconds: 3

#include "core/Log.h"
#include "core/TextHelpers.h"
#include "fuzz/FuzzSeeds.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace
{
void Require(bool rule)
{
    if (!rule)
    {
        __builtin_trap();
    }
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The text as `escaped` must give it: each byte for which `kept` holds as it
// is, every other one as \xHH of its value.
template <class Kept> void RequireEscaped(std::string_view text, std::string_view escaped, Kept kept)
{
    size_t at = 0;
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (kept(byte))
        {
            Require(at < escaped.size() && escaped[at] == c);
            ++at;
            continue;
        }
        Require(at + 4 <= escaped.size() && escaped[at] == '\\' && escaped[at + 1] == 'x' &&
                IsHexDigit(escaped[at + 2]) && IsHexDigit(escaped[at + 3]));
        Require(std::stoul(std::string(escaped.substr(at + 2, 2)), nullptr, 16) == byte);
        at += 4;
    }
    Require(at == escaped.size());
}

bool Printable(unsigned char byte)
{
    return byte >= 0x20 && byte <= 0x7E;
}

bool NoControl(unsigned char byte)
{
    return byte >= 0x20 && byte != 0x7F;
}

std::vector<uint8_t> Input(uint8_t control, std::string_view text)
{
    std::vector<uint8_t> input = {control};
    input.insert(input.end(), text.begin(), text.end());
    return input;
}
} // namespace

std::vector<FuzzSeed> FuzzSeeds()
{
    return {
        {"plain", Input(0x10, "Korvan Avrel2 800 86.04.1B.00.02\n")},
        {"terminal-controls", Input(0x21, "name\x1B[2K\x1B]0;title\x07\r\tend\x7F\n")},
        {"high-bytes", Input(0x42, "caf\xC3\xA9 \xFF\x80 \\x41 backslash\n")},
        {"zero-bytes", Input(0x03, std::string_view("a\0b\0\0c", 6))},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    const uint8_t control = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    RequireEscaped(text, ShownText(text), Printable);
    RequireEscaped(text, ShownName(text), NoControl);
    RequireEscaped(text, LoggedText(text),
                   [](unsigned char byte) { return NoControl(byte) || byte == '\n' || byte == '\t'; });

    // A log with a file's sink (everything, escaped), a console's (Console
    // and above, as written) and one the level never reaches.
    std::ostringstream file;
    std::ostringstream console;
    std::ostringstream never;
    CLog log;
    log.AddSink(&file, LogTier::Lowest, LogTier::Highest, LogSinkBytes::ControlsEscaped);
    log.AddSink(&console, LogTier::Console, LogTier::Highest);
    const int removed = log.AddSink(&never, LogTier::Lowest, LogTier::Highest);
    Require(log.RemoveSink(removed) && !log.RemoveSink(removed));
    const LogTier level = (control & 0x80) != 0 ? LogTier::Console : LogTier::Detail;
    const size_t split = text.empty() ? 0 : (control & 0x7F) % (text.size() + 1);
    log.SetLevel(level);
    log << text.substr(0, split);
    log.flush();
    log << text.substr(split);
    log.flush();
    Require(file.str() == LoggedText(text));
    Require(console.str() == (level == LogTier::Console ? text : ""));
    Require(never.str().empty());
    return 0;
}
