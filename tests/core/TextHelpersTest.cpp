/*
 * Checks the text helpers and exception types by fixed tables of input and expected output, with
 * each row's input appended to failure messages or traced. The hex and decimal formatters pad to a
 * minimum width, while the splitters append to a caller's list. Three escapers differ in which
 * bytes they keep: names keep high bytes, shown text keeps only printable ASCII, and logged text
 * also keeps tab and line feed. The shell-word rows are proven by running bash on each word and
 * comparing what it prints with the name.
 */
#include "core/TextHelpers.h"
#include "core/Exceptions.h"

#include <gtest/gtest.h>

#include <cstdio>

TEST(TextHelpers, HexAndNumberFormatting)
{
    struct Case
    {
        uint32_t value;
        uint32_t digits;
        const char* hex;
    };
    // Hex is upper case and padded to at least `digits`, but never past the 8 digits a 32-bit
    // value has: 0xFFFFFFFF with 12 gives 8 digits. Zero with width 0 gives an empty string.
    const Case hexCases[] = {
        {0x1234, 2, "1234"},          {0x2A, 4, "002A"},       {0, 1, "0"}, {0, 0, ""},
        {0xFFFFFFFF, 12, "FFFFFFFF"}, {0xABCDEF, 0, "ABCDEF"},
    };
    for (const Case& c : hexCases)
    {
        EXPECT_EQ(ToHex(c.value, c.digits), c.hex) << c.value << "/" << c.digits;
    }
    EXPECT_EQ(ToHexString(0x10, 4), "0x0010");

    struct WideCase
    {
        uint64_t value;
        uint32_t digits;
        HexCase letters;
        const char* hex;
    };
    // The 64-bit form caps at 16 digits, so 0xABC with width 20 gets 13 leading zeros. A width
    // smaller than the value, such as 4, still shows every digit.
    const WideCase wideCases[] = {
        {0x1122334455667788ull, 4, HexCase::Upper, "0x1122334455667788"},
        {0, 1, HexCase::Upper, "0x0"},
        {0xABCull, 20, HexCase::Upper, "0x0000000000000ABC"},
        {0xC0FFEEull, 8, HexCase::Lower, "0x00c0ffee"},
    };
    for (const WideCase& c : wideCases)
    {
        EXPECT_EQ(ToHexString64(c.value, c.digits, c.letters), c.hex) << c.value << "/" << c.digits;
    }

    // Unlike ToHex, a zero with width 0 still prints "0". No cap applies, so width 12 pads the
    // largest 32-bit value with two zeros.
    EXPECT_EQ(FormatNumber(7, 3), "007");
    EXPECT_EQ(FormatNumber(12345, 3), "12345");
    EXPECT_EQ(FormatNumber(0, 0), "0");
    EXPECT_EQ(FormatNumber(4294967295u, 12), "004294967295");
}

TEST(TextHelpers, Splitting)
{
    using Pieces = std::vector<std::string>;
    struct Case
    {
        std::string text;
        std::string delimiter;
        Pieces pieces;
    };
    // Pieces are appended after what the list already holds. Empty pieces are kept, so a trailing
    // delimiter yields an empty last piece and empty text yields one empty piece.
    const Case atDelimiter[] = {
        {"a,b", ",", {"a", "b"}},
        {"a,,b,", ",", {"a", "", "b", ""}},
        {"", ",", {""}},
        {"x", ",", {"x"}},
        {"a\nb\n", "\n", {"a", "b", ""}},
        {"1<>2<>", "<>", {"1", "2", ""}},
    };
    for (const Case& c : atDelimiter)
    {
        Pieces pieces{"kept"};
        SplitAtDelimiter(c.text, c.delimiter, pieces);
        Pieces expected{"kept"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(pieces, expected) << c.text;
    }

    const Case atCharacter[] = {
        {"0:1:0.0", ":", {"0", "1", "0.0"}},
        {"10", ":", {}},
        {":", ":", {"", ""}},
        {"", ":", {}},
    };
    for (const Case& c : atCharacter)
    {
        // With a delimiter present, pieces follow "stale" just as SplitAtDelimiter's follow
        // "kept"; a lone ":" gives two empty pieces.
        Pieces pieces{"stale"};
        SplitString(c.text, c.delimiter[0], pieces);
        // Without a delimiter the list is emptied, stale entries included.
        Pieces expected = c.pieces.empty() ? Pieces{} : Pieces{"stale"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(pieces, expected) << c.text;
    }
}

TEST(TextHelpers, Trimming)
{
    EXPECT_EQ(TrimWhitespace("  a b \t"), "a b");
    EXPECT_EQ(TrimWhitespace("   "), "");
    EXPECT_EQ(TrimWhitespace(""), "");
    // Carriage return, line feed, vertical tab and form feed count as whitespace along with space
    // and tab.
    EXPECT_EQ(TrimWhitespace("\r\n\v\fx\r\n"), "x");
}

// Control bytes in a name are written out; everything else, a backslash and
// bytes past 0x7F included, is the name's own.
TEST(TextHelpers, ShownNameWritesOutOnlyControlBytes)
{
    struct Case
    {
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {"", ""},
        {"new.rom", "new.rom"},
        {"dir with space/\\a\\x1B.rom", "dir with space/\\a\\x1B.rom"},
        {"\x1B[2J\x1B]0;title\x07.rom", "\\x1B[2J\\x1B]0;title\\x07.rom"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"tab\there\nnext\r", "tab\\x09here\\x0Anext\\x0D"},
        {"\x1F \x7F~", "\\x1F \\x7F~"},
        {"caf\xC3\xA9 \x80\xFF", "caf\xC3\xA9 \x80\xFF"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(ShownName(c.name), c.shown) << c.shown;
    }
}

// A name in a printed step, pasted into a shell, names the same file and runs
// nothing else: the shell given the word hands the name back byte for byte.
TEST(TextHelpers, ShellWordNamesTheSameFileInAShell)
{
    struct Case
    {
        std::string name;
        std::string word;
    };
    const Case cases[] = {
        {"saved/image001.bkr", "saved/image001.bkr"},
        {"my backups/image001.bkr", "'my backups/image001.bkr'"},
        {"a;touch pwned/x", "'a;touch pwned/x'"},
        {"$(touch pwned)/x", "'$(touch pwned)/x'"},
        {"`touch pwned`*?[a]~", "'`touch pwned`*?[a]~'"},
        {"it's here", "'it'\\''s here'"},
        {"-rf/image001.bkr", "./-rf/image001.bkr"},
        {"", "''"},
        {"line\nbreak\\'x", "$'line\\x0Abreak\\x5C\\x27x'"},
        {"caf\xC3\xA9 dir", "'caf\xC3\xA9 dir'"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(ShellWord(c.name), c.word);
        // bash: $'...' is not POSIX sh's.
        FILE* const shell = ::popen(("bash -c " + ShellWord("printf %s " + ShellWord(c.name))).c_str(), "r");
        ASSERT_NE(shell, nullptr);
        std::string out;
        char buffer[256];
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, shell)) > 0;)
        {
            out.append(buffer, got);
        }
        // A zero from pclose means bash ran the command and exited with status 0.
        EXPECT_EQ(::pclose(shell), 0);
        const std::string expected = c.name.starts_with('-') ? "./" + c.name : c.name;
        EXPECT_EQ(out, expected);
    }
}

// A text read from a file or a chip keeps printable ASCII only; a log file
// keeps every byte but the control bytes other than the line feed and the tab.
TEST(TextHelpers, ShownTextAndLoggedTextWriteOutWhatIsNotTheirText)
{
    struct Case
    {
        std::string text;
        std::string shown;
        std::string logged;
    };
    const Case cases[] = {
        {"86.04.1B.00.02 ~", "86.04.1B.00.02 ~", "86.04.1B.00.02 ~"},
        {std::string("\x8D\xB4\0\0", 4), "\\x8D\\xB4\\x00\\x00", "\x8D\xB4\\x00\\x00"},
        {"\x1B[2J\x07\x7F", "\\x1B[2J\\x07\\x7F", "\\x1B[2J\\x07\\x7F"},
        {"line\tone\r\ntwo\n", "line\\x09one\\x0D\\x0Atwo\\x0A", "line\tone\\x0D\ntwo\n"},
        {"caf\xC3\xA9", "caf\\xC3\\xA9", "caf\xC3\xA9"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(ShownText(c.text), c.shown) << c.shown;
        EXPECT_EQ(LoggedText(c.text), c.logged) << c.logged;
    }
}

TEST(Exceptions, CarryTheUserText)
{
    EXPECT_STREQ(io_error("Cannot open file: x").what(), "Cannot open file: x");
    const std::runtime_error& asRuntime = user_abort_error("User aborted");
    EXPECT_STREQ(asRuntime.what(), "User aborted");
    const environment_error environment("no power");
    const std::exception& base = environment;
    EXPECT_STREQ(base.what(), "no power");
    // environment_error is a std::exception but no std::runtime_error, so a handler for
    // std::runtime_error alone lets it pass.
    EXPECT_EQ(dynamic_cast<const std::runtime_error*>(&base), nullptr);
}
