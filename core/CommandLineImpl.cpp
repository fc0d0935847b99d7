/*
 * Parses a program's arguments against a table of option descriptors and answers typed questions
 * about them. The constructor copies the table, maps each letter to its long name and each long
 * name to its value count, then walks argv once. Option words become entries of a multimap keyed
 * by long name, kept in command-line order. Other words become plain arguments, and the first word
 * that names no option stops the walk and is kept as the unknown word. Readers pick an occurrence
 * and a value index and turn that text into a number, a PCI address, a register or field access,
 * or a data list; one parser lives in a process-wide holder set by Create.
 */
#include "core/CommandLine.h"
#include "core/Console.h"
#include "core/CrossPlatform.h"
#include "core/Singleton.h"
#include "core/TextHelpers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <stdexcept>

namespace
{
// strtoul reads as many leading digits as it can and yields 0 when none lead, so "12:4" reads as
// 12 and "zz" as 0; readers built on it cannot tell a written 0 from bad text.
unsigned long ReadUnsigned(const std::string& text, int base)
{
    return std::strtoul(text.c_str(), nullptr, base);
}

class CCommandLineImpl : public CReferenceCountImpl, public ICommandLine
{
public:
    CCommandLineImpl(int rowCount, const OptionDescriptor* table, int argc, char** argv);
    ROMVISE_REFCOUNT_FORWARD

    bool HasError() override { return m_stopped; }
    const std::string& GetUnknownWord() override { return m_unknownWord; }
    bool IsSet(std::string name) override { return m_options.count(name) > 0; }
    std::string GetValue(std::string name, int occurrence, int index) override;
    void GetPCIAddress(std::string name, int occurrence, int index, PciAddress* address) override;
    bool GetRegisterSpec(std::string name, int occurrence, int index, RegisterSpec* spec) override;
    bool GetRegisterFieldSpec(std::string name, int occurrence, int index, TuneSpec* spec) override;
    bool GetValuePair(std::string name, int occurrence, int index, TuneSpec* spec) override;
    bool GetHexList(std::string name, int occurrence, const TuneSpec* spec, void* out) override;
    // An absent option or value gives an empty string, which reads as 0.
    uint32_t GetValueDec(std::string name, int occurrence, int index) override
    {
        return static_cast<uint32_t>(ReadUnsigned(GetValue(name, occurrence, index), 10));
    }
    uint32_t GetValueHex(std::string name, int occurrence, int index) override
    {
        return static_cast<uint32_t>(ReadUnsigned(GetValue(name, occurrence, index), 16));
    }
    // Counts every entry under the name: one per time the option was given or added.
    int GetOccurrenceCount(std::string name) override
    {
        return static_cast<int>(m_options.count(name));
    }
    bool RemoveOption(std::string name, int occurrence) override;
    void AddOption(std::string name, std::vector<std::string> values) override
    {
        // A multimap inserts equal keys after the existing ones.
        m_options.emplace(std::move(name), std::move(values));
    }
    int GetOptionCount() override { return static_cast<int>(m_options.size()); }
    const std::vector<std::string>& GetPlainArguments() override { return m_plainArguments; }
    const OptionMap& GetOptions() override { return m_options; }
    bool PrintUsage(std::ostream* out, CConsole* pager, int linesSoFar, std::string firstOption,
                    std::string lastOption) override;

private:
    void Parse(int argc, char** argv);
    bool IsOptionWord(const std::string& argument) const;
    // The option an option word names and where its values start in the
    // word; none for a word that names no option of the table.
    struct OptionWord
    {
        std::string name;
        size_t valuesAt = 0;
        // A value written after '=' is one word: the option's values end
        // with it, so the next word (a file name, say) is never taken as one.
        bool valueWrittenOn = false;
    };
    std::optional<OptionWord> ReadOptionWord(const std::string& argument) const;
    // Up to `maxValues` comma-separated values from the option word and,
    // when it runs out, from the words after it (advancing `index` past
    // them) unless they begin with a dash or the value was written on.
    static std::vector<std::string> CollectValues(const OptionWord& option, int maxValues,
                                                  std::string argument, int argc, char** argv,
                                                  int& index);
    void Stop(const std::string& argument);
    // The recorded values of one occurrence, or null when it does not exist.
    const std::vector<std::string>* FindOccurrence(const std::string& name, int occurrence) const;
    OptionMap::iterator FindOccurrenceIterator(const std::string& name, int occurrence);

    // What a typed reader works on: an absent option or occurrence is no
    // error (the record says "absent"), a missing value is.
    struct ReaderInput
    {
        enum Status
        {
            OptionAbsent,
            ValueMissing,
            Present
        } status;
        const std::string* text;
    };
    ReaderInput FindReaderInput(const std::string& name, int occurrence, int index) const;

    OptionMap m_options;
    // Set once a word names no option; Parse stops there, and HasError reports it.
    bool m_stopped = false;
    std::string m_unknownWord;
    // Words that are neither option words nor taken as option values, in command-line order.
    std::vector<std::string> m_plainArguments;
    std::vector<OptionDescriptor> m_descriptors;
    // Letter to long name, for -x and /x words; rows whose letter is ' ' add none.
    std::map<char, std::string> m_longNameByLetter;
    // Long name to the most values one occurrence takes; its keys are also the set of known names.
    std::map<std::string, int> m_maxValuesByName;
};

CCommandLineImpl::CCommandLineImpl(int rowCount, const OptionDescriptor* table, int argc,
                                   char** argv)
{
    for (int row = 0; row < rowCount; ++row)
    {
        const OptionDescriptor& descriptor = table[row];
        m_descriptors.push_back(descriptor);
        // The first row that names a letter or a long name wins.
        if (descriptor.shortChar != ' ')
        {
            m_longNameByLetter.emplace(static_cast<char>(descriptor.shortChar),
                                       descriptor.longName);
        }
        m_maxValuesByName.emplace(descriptor.longName, descriptor.maxValues);
    }
    // Parsing runs last, once both lookups are filled.
    Parse(argc, argv);
}

// '-' starts an option word. So does '/' followed by one letter of the table,
// with the letter's value written on (when it takes one); any other word that
// begins with '/', a lone '/' among them, is a path.
bool CCommandLineImpl::IsOptionWord(const std::string& argument) const
{
    if (argument.empty())
    {
        return false;
    }
    if (argument[0] == '-')
    {
        return true;
    }
    if (argument[0] != '/' || argument.size() < 2)
    {
        return false;
    }
    const auto letter = m_longNameByLetter.find(argument[1]);
    // With 'd' in the table, "/d" is an option word, and "/dev" is one only if d's option takes
    // values, otherwise it is a path; "/usr" with no 'u' row is a path.
    return letter != m_longNameByLetter.end() &&
           (argument.size() == 2 || m_maxValuesByName.at(letter->second) > 0);
}

void CCommandLineImpl::Stop(const std::string& argument)
{
    m_stopped = true;
    m_unknownWord = argument;
}

void CCommandLineImpl::Parse(int argc, char** argv)
{
    // argv[0] is the program and is skipped; the loop ends at the first stop, so words after the
    // unknown one are neither options nor plain arguments.
    for (int i = 1; i < argc && !m_stopped; ++i)
    {
        const std::string argument = argv[i];
        if (!IsOptionWord(argument))
        {
            m_plainArguments.push_back(argument);
            continue;
        }
        const std::optional<OptionWord> option = ReadOptionWord(argument);
        if (!option)
        {
            // A lone '-', a bare "--" or an unknown name ends the parse here.
            Stop(argument);
            break;
        }
        const int maxValues = m_maxValuesByName.at(option->name);
        // CollectValues may move i past words it takes as values, so the loop resumes after them.
        m_options.emplace(option->name, CollectValues(*option, maxValues, argument, argc, argv, i));
    }
}

std::optional<CCommandLineImpl::OptionWord>
CCommandLineImpl::ReadOptionWord(const std::string& argument) const
{
    // A lone '-' names nothing.
    if (argument.size() == 1)
    {
        return std::nullopt;
    }
    OptionWord option;
    if (argument.compare(0, 2, "--") == 0)
    {
        // "--name=1,2" gives the name "name" with values from after the '='; "--name" alone puts
        // the value start at the end of the word, so values come from the following words.
        const size_t equals = argument.find('=', 2);
        option.name =
            argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        option.valuesAt = equals == std::string::npos ? argument.size() : equals + 1;
        option.valueWrittenOn = equals != std::string::npos;
    }
    else
    {
        // -xVALUE or /xVALUE: the letter picks the long name and any value starts right after it.
        const auto letter = m_longNameByLetter.find(argument[1]);
        if (letter == m_longNameByLetter.end())
        {
            return std::nullopt;
        }
        option.name = letter->second;
        option.valuesAt = 2;
    }
    // Refuses long names not in the table, including the empty name of "--" or "--=1" unless some
    // row has an empty long name.
    if (!m_maxValuesByName.contains(option.name))
    {
        return std::nullopt;
    }
    return option;
}

std::vector<std::string> CCommandLineImpl::CollectValues(const OptionWord& option, int maxValues,
                                                         std::string argument, int argc,
                                                         char** argv, int& index)
{
    std::vector<std::string> values;
    size_t position = option.valuesAt;
    bool atStartOfNext = false;
    // A maxValues of 0 takes nothing, so even a following word without a dash stays a plain
    // argument.
    while (static_cast<int>(values.size()) < maxValues)
    {
        if (position >= argument.size() && !atStartOfNext)
        {
            // For an empty next word, argv[index + 1][0] is its terminator, not a dash, so the
            // word is taken.
            if (!option.valueWrittenOn && index + 1 < argc && argv[index + 1][0] != '-')
            {
                argument = argv[++index];
                position = 0;
                // atStartOfNext lets an empty next word still give one empty value instead of
                // being skipped.
                atStartOfNext = true;
                continue;
            }
            break;
        }
        atStartOfNext = false;
        // Example: "-x1,,2" with a limit of 3 gives "1", "" and "2"; "-x" followed by "1,2" gives
        // "1" and "2", then takes one more from the word after if that word has no leading dash.
        const size_t comma = argument.find(',', position);
        if (comma == std::string::npos)
        {
            values.push_back(argument.substr(position));
            position = argument.size();
        }
        else
        {
            values.push_back(argument.substr(position, comma - position));
            position = comma + 1;
        }
    }
    return values;
}

OptionMap::iterator CCommandLineImpl::FindOccurrenceIterator(const std::string& name,
                                                             int occurrence)
{
    auto [it, end] = m_options.equal_range(name);
    // Occurrences count from 0 in command-line order: with three -r words, occurrence 2 is the
    // third.
    for (int skipped = 0; it != end && skipped < occurrence; ++skipped)
    {
        ++it;
    }
    // A negative occurrence, or one past the last, gives end().
    return (occurrence < 0 || it == end) ? m_options.end() : it;
}

const std::vector<std::string>* CCommandLineImpl::FindOccurrence(const std::string& name,
                                                                 int occurrence) const
{
    // The search changes nothing; it shares the stepping of the mutable one.
    auto* self = const_cast<CCommandLineImpl*>(this);
    const auto it = self->FindOccurrenceIterator(name, occurrence);
    return it == self->m_options.end() ? nullptr : &it->second;
}

CCommandLineImpl::ReaderInput CCommandLineImpl::FindReaderInput(const std::string& name,
                                                                int occurrence, int index) const
{
    const std::vector<std::string>* values = FindOccurrence(name, occurrence);
    if (!values)
    {
        return {ReaderInput::OptionAbsent, nullptr};
    }
    // An index outside the occurrence's values is a missing value, as when the option was given
    // with fewer values.
    if (index < 0 || static_cast<size_t>(index) >= values->size())
    {
        return {ReaderInput::ValueMissing, nullptr};
    }
    return {ReaderInput::Present, &(*values)[index]};
}

std::string CCommandLineImpl::GetValue(std::string name, int occurrence, int index)
{
    const std::vector<std::string>* values = FindOccurrence(name, occurrence);
    // No occurrence and no value both give an empty string; IsSet tells the two apart.
    if (!values || index < 0 || static_cast<size_t>(index) >= values->size())
    {
        return {};
    }
    return (*values)[index];
}

bool CCommandLineImpl::RemoveOption(std::string name, int occurrence)
{
    // Erasing shifts later occurrences down: removing occurrence 0 of three makes the old
    // occurrence 1 the new 0.
    const auto it = FindOccurrenceIterator(name, occurrence);
    if (it == m_options.end())
    {
        return false;
    }
    m_options.erase(it);
    return true;
}

void CCommandLineImpl::GetPCIAddress(std::string name, int occurrence, int index,
                                     PciAddress* address)
{
    // -1 marks each part the text did not give.
    PciAddress result{-1, -1, -1, -1};
    const std::string value = GetValue(name, occurrence, index);

    // Parts are hex and may carry 0x; a part that is not a whole number up to limit throws
    // runtime_error with the given message, whether or not address is null.
    auto readComponent = [](const std::string& text, long limit, const char* error)
    {
        const std::optional<uint32_t> component =
            ReadWholeNumber(text, 16, static_cast<uint32_t>(limit));
        if (!component)
        {
            throw std::runtime_error(error);
        }
        return static_cast<int>(*component);
    };
    auto readDeviceAndFunction = [&](const std::string& text)
    {
        std::vector<std::string> parts;
        SplitString(text, '.', parts);
        // When SplitString yields no parts for a non-empty text, the whole text is the device and
        // the function stays -1.
        if (parts.empty() && !text.empty())
        {
            result.device = readComponent(text, 31, " Invalid device number");
        }
        else if (parts.size() == 2)
        {
            result.device = readComponent(parts[0], 31, " Invalid device number");
            result.function = readComponent(parts[1], 7, " Invalid function number");
        }
    };

    std::vector<std::string> parts;
    SplitString(value, ':', parts);
    // When SplitString yields no parts for a non-empty value, the whole value is the bus on
    // segment 0.
    if (parts.empty() && !value.empty())
    {
        result.segment = 0;
        result.bus = readComponent(value, 0xFF, " Invalid PCI bus number");
    }
    else if (parts.size() >= 2)
    {
        result.segment = readComponent(parts[0], 0xFFFF, " Invalid PCI segment number");
        result.bus = readComponent(parts[1], 0xFF, " Invalid PCI bus number");
        if (parts.size() == 3)
        {
            readDeviceAndFunction(parts[2]);
        }
    }
    // A null address still parses the text, so the call checks it alone.
    if (address)
    {
        *address = result;
    }
}

namespace
{
// The bytes a register width letter stands for: B, W or D in either case.
uint16_t WidthOfLetter(char letter)
{
    switch (letter)
    {
    case 'B':
    case 'b':
        return 1;
    case 'W':
    case 'w':
        return 2;
    case 'D':
    case 'd':
        return 4;
    default:
        // 0 marks an unknown letter, which the caller refuses.
        return 0;
    }
}

// REG.W: the register offset and the width letter. The offset must be
// aligned to the width: rounding it down would show one register and write
// another.
bool ReadOffsetAndWidth(const std::string& registerText, RegisterSpec& spec)
{
    std::vector<std::string> parts;
    SplitString(registerText, '.', parts);
    // The width is the first letter after the '.', so "3C.Byte" reads a byte.
    if (parts.size() != 2 || parts[1].empty())
    {
        return false;
    }
    const uint16_t width = WidthOfLetter(parts[1][0]);
    if (width == 0)
    {
        return false;
    }
    const std::optional<uint32_t> offset = ReadWholeNumber(parts[0], 16, 0xFFF);
    // "3E.D" is refused since 0x3E % 4 = 2, while "3C.D" gives offset 0x3C and width 4; offsets
    // above 0xFFF are refused.
    if (!offset || *offset % width != 0)
    {
        return false;
    }
    spec.width = width;
    spec.offset = static_cast<uint16_t>(*offset);
    return true;
}

// VALUE or VALUE:MASK after the '='; a value or mask wider than the
// register is refused, not cut.
bool ReadValueAndMask(const std::string& text, RegisterSpec& spec)
{
    // Any width other than 1 or 2 is taken as 4 bytes.
    const uint32_t widthMask = spec.width == 1 ? 0xFF : (spec.width == 2 ? 0xFFFF : 0xFFFFFFFF);
    std::vector<std::string> valueAndMask;
    SplitString(text, ':', valueAndMask);
    // When SplitString yields no parts, the whole text is the value.
    if (valueAndMask.empty())
    {
        valueAndMask.push_back(text);
    }
    else if (valueAndMask.size() > 2)
    {
        return false;
    }
    const std::optional<uint32_t> value = ReadWholeNumber(valueAndMask[0], 16, widthMask);
    const std::optional<uint32_t> mask =
        valueAndMask.size() == 2 ? ReadWholeNumber(valueAndMask[1], 16, widthMask) : widthMask;
    if (!value || !mask)
    {
        return false;
    }
    spec.value = *value;
    spec.mask = *mask;
    // 1 marks a write; GetRegisterSpec sets -1 for a read.
    spec.access = 1;
    return true;
}
} // namespace

bool CCommandLineImpl::GetRegisterSpec(std::string name, int occurrence, int index,
                                       RegisterSpec* spec)
{
    *spec = {};
    const ReaderInput input = FindReaderInput(name, occurrence, index);
    if (input.status != ReaderInput::Present)
    {
        // An absent option returns true with the spec zeroed, so it reads as not asked for; a
        // present option without that value returns false.
        return input.status == ReaderInput::OptionAbsent;
    }
    const std::string& text = *input.text;
    std::vector<std::string> sides;
    SplitString(text, '=', sides);
    // Without exactly one '=', the text is a read: "3C.B" reads a byte at 0x3C.
    if (sides.size() != 2)
    {
        spec->access = -1;
        return ReadOffsetAndWidth(text, *spec);
    }
    // Both sides must parse: "3C.B=12:F0" writes 0x12 under mask 0xF0.
    return ReadOffsetAndWidth(sides[0], *spec) && ReadValueAndMask(sides[1], *spec);
}

bool CCommandLineImpl::GetRegisterFieldSpec(std::string name, int occurrence, int index,
                                            TuneSpec* spec)
{
    *spec = {};
    const ReaderInput input = FindReaderInput(name, occurrence, index);
    if (input.status != ReaderInput::Present)
    {
        return input.status == ReaderInput::OptionAbsent;
    }
    const std::string& text = *input.text;
    // Stays Assign unless the left side ends in a sign or there is no '='.
    spec->kind = TuneSpec::Assign;

    std::vector<std::string> sides;
    SplitString(text, '=', sides);
    if (sides.size() != 2)
    {
        // No '=' reads the whole register at the hex address; msb = lsb = 255 marks no bit field.
        spec->kind = TuneSpec::Read;
        spec->msb = spec->lsb = 255;
        spec->reg = static_cast<uint32_t>(ReadUnsigned(text, 16));
        // Address 0, including text with no leading hex digit, counts as failure.
        return spec->reg != 0;
    }

    // REG+=VALUE and REG-=VALUE: one sign, at the end of the left side.
    std::string fieldText = sides[0];
    // "1000+=5" becomes Add with left side "1000"; "10+-=5", "1+0=5" and "10++=5" are refused.
    for (const auto& [sign, kind] : {std::pair{'+', TuneSpec::Add}, {'-', TuneSpec::Subtract}})
    {
        if (fieldText.find(sign) == std::string::npos)
        {
            continue;
        }
        const char other = sign == '+' ? '-' : '+';
        if (fieldText.back() != sign || std::count(fieldText.begin(), fieldText.end(), sign) != 1 ||
            fieldText.find(other) != std::string::npos)
        {
            return false;
        }
        spec->kind = kind;
        fieldText.pop_back();
        break;
    }

    std::vector<std::string> bracket;
    SplitString(fieldText, '[', bracket);
    if (bracket.size() == 2)
    {
        std::vector<std::string> msbAndRest;
        std::vector<std::string> lsbAndEnd;
        if (bracket[1].empty())
        {
            return false;
        }
        SplitString(bracket[1], ':', msbAndRest);
        if (msbAndRest.size() != 2 || msbAndRest[1].empty())
        {
            return false;
        }
        SplitString(msbAndRest[1], ']', lsbAndEnd);
        if (lsbAndEnd.size() != 2)
        {
            return false;
        }
        // Bit numbers are range-checked whole, before they are stored in 8 bits.
        const unsigned long msb = ReadUnsigned(msbAndRest[0], 10);
        const unsigned long lsb = ReadUnsigned(lsbAndEnd[0], 10);
        // Bits are decimal and must satisfy 31 >= msb >= lsb, so [3:7] and [32:0] are refused.
        if (msb > 31 || lsb > 31 || msb < lsb)
        {
            return false;
        }
        spec->msb = static_cast<uint8_t>(msb);
        spec->lsb = static_cast<uint8_t>(lsb);
        spec->reg = static_cast<uint32_t>(ReadUnsigned(bracket[0], 16));
    }
    else
    {
        spec->msb = spec->lsb = 255;
        spec->reg = static_cast<uint32_t>(ReadUnsigned(fieldText, 16));
    }
    // The right side is read as hex up to its first non-hex character; text with no hex digit
    // gives 0.
    spec->value = static_cast<uint32_t>(ReadUnsigned(sides[1], 16));
    return spec->reg != 0;
}

bool CCommandLineImpl::GetValuePair(std::string name, int occurrence, int index, TuneSpec* spec)
{
    *spec = {};
    const std::vector<std::string>* values = FindOccurrence(name, occurrence);
    if (!values || index < 0 || static_cast<size_t>(index) >= values->size())
    {
        // Unlike the register readers, an absent option returns false here.
        return false;
    }
    const std::string& first = (*values)[index];
    // The identifier is range-checked whole, before it is stored in 8 bits.
    const unsigned long id = ReadUnsigned(first, 10);
    if (id > 0xFF)
    {
        return false;
    }
    spec->id = static_cast<uint8_t>(id);
    // "ID:WIDTH" in the first value gives the byte width of each data value, else 4; strtoul
    // stopped the ID at the colon.
    const size_t colon = first.find(':');
    const unsigned long width =
        colon == std::string::npos ? 4 : ReadUnsigned(first.substr(colon + 1), 10);
    if (values->size() < 2)
    {
        spec->kind = TuneSpec::DataIdOnly;
        return true;
    }
    // Values "3:2", "AA" and "BB" give id 3 and dataLength (3 - 1) * 2 = 4; a lone first value
    // gives DataIdOnly.
    const unsigned long length = (values->size() - 1) * width;
    if (length > 0xFFFF)
    {
        return false;
    }
    spec->kind = TuneSpec::DataIdWithData;
    spec->dataLength = static_cast<uint16_t>(length);
    return true;
}

bool CCommandLineImpl::GetHexList(std::string name, int occurrence, const TuneSpec* spec, void* out)
{
    const std::vector<std::string>* values = FindOccurrence(name, occurrence);
    // Without data values there is no element size to derive.
    if (!values || values->size() < 2)
    {
        return false;
    }
    const size_t count = values->size() - 1;
    // The element size is dataLength over the data count, undoing GetValuePair's product: 4 bytes
    // over 2 values gives 2 each. Value 0, the ID, is skipped.
    const size_t elementSize = spec->dataLength / count;
    // out must hold dataLength bytes; each value is cut to its low bytes and copied in host byte
    // order.
    auto* cursor = static_cast<uint8_t*>(out);
    for (size_t i = 1; i <= count; ++i)
    {
        const uint32_t value = static_cast<uint32_t>(ReadUnsigned((*values)[i], 16));
        switch (elementSize)
        {
        case 1:
        {
            const auto narrow = static_cast<uint8_t>(value);
            std::memcpy(cursor, &narrow, 1);
            break;
        }
        case 2:
        {
            const auto narrow = static_cast<uint16_t>(value);
            std::memcpy(cursor, &narrow, 2);
            break;
        }
        case 4:
            std::memcpy(cursor, &value, 4);
            break;
        // The size is the same for every value, so a size other than 1, 2 or 4 fails on the first
        // value, before anything is written.
        default:
            return false;
        }
        cursor += elementSize;
    }
    return true;
}

bool CCommandLineImpl::PrintUsage(std::ostream* out, CConsole* pager, int linesSoFar,
                                  std::string firstOption, std::string lastOption)
{
    // Column widths come only from rows with help text, since only those rows are printed.
    size_t maxName = 0;
    size_t maxArg = 0;
    for (const OptionDescriptor& descriptor : m_descriptors)
    {
        if (*descriptor.helpText)
        {
            maxName = std::max(maxName, std::strlen(descriptor.longName));
            maxArg = std::max(maxArg, std::strlen(descriptor.argHelp));
        }
    }
    // The indent matches a row's prefix of name, space, letter, space, argument help and space:
    // names up to 10 and argument help up to 6 give 20.
    const std::string indent(maxName + maxArg + 4, ' ');

    auto padded = [](const std::string& text, size_t width)
    { return text + std::string(text.size() < width ? width - text.size() : 0, ' '); };

    int lines = linesSoFar;
    // An empty firstOption prints from the first row; otherwise rows before that name are skipped,
    // and a name no row has prints nothing.
    bool started = firstOption.empty();
    for (const OptionDescriptor& descriptor : m_descriptors)
    {
        if (!started)
        {
            if (firstOption != descriptor.longName)
            {
                continue;
            }
            started = true;
        }
        const std::string help = descriptor.helpText;
        if (!help.empty())
        {
            std::string body;
            int lineCount = 1;
            // Each line break in the help starts the next line under the help column; a break
            // followed by '<' starts it at the left margin instead, and the '<' is dropped.
            for (size_t i = 0; i < help.size(); ++i)
            {
                body.push_back(help[i]);
                if (help[i] != '\n')
                {
                    continue;
                }
                ++lineCount;
                if (i + 1 < help.size() && help[i + 1] == '<')
                {
                    ++i; // a continuation line flush left
                }
                else
                {
                    body += indent;
                }
            }
            lines += lineCount;
            // lines counts from linesSoFar across rows; once it passes 22 and there is a pager, it
            // asks before this row, and the new page counts from 0.
            if (pager && lines > 22)
            {
                lines = 0;
                if (!pager->AskContinueOrQuit())
                {
                    // true tells the caller the user quit; false means the listing reached its end
                    // or lastOption.
                    return true;
                }
            }
            const char letter =
                descriptor.shortChar == 0 ? ' ' : static_cast<char>(descriptor.shortChar);
            *out << padded(descriptor.longName, maxName) << ' ' << letter << ' '
                 << padded(descriptor.argHelp, maxArg) << ' ' << body << '\n';
            out->flush();
        }
        // lastOption's row is printed, then printing stops.
        if (!lastOption.empty() && lastOption == descriptor.longName)
        {
            break;
        }
    }
    return false;
}

CSingletonHolder<ICommandLine>& CommandLineHolder()
{
    // A function-local static, created on first call, so it does not depend on the order in which
    // other files' statics are built.
    static CSingletonHolder<ICommandLine> holder(ESingletonSlot::CommandLine);
    return holder;
}
} // namespace

std::optional<uint32_t> ReadWholeNumber(const std::string& text, int base, uint32_t limit)
{
    size_t start = 0;
    // A 0x or 0X prefix counts only in base 16 with a digit after it; "0x" alone fails on the 'x'.
    if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        start = 2;
    }
    // Empty text fails.
    if (start == text.size())
    {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (size_t i = start; i < text.size(); ++i)
    {
        const char c = text[i];
        int digit = 0;
        if (c >= '0' && c <= '9')
        {
            digit = c - '0';
        }
        else if (base == 16 && c >= 'a' && c <= 'f')
        {
            digit = c - 'a' + 10;
        }
        else if (base == 16 && c >= 'A' && c <= 'F')
        {
            digit = c - 'A' + 10;
        }
        else
        {
            // Signs, blanks and any other character fail, unlike strtoul.
            return std::nullopt;
        }
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        // The check runs after each digit in 64 bits, so the value cannot wrap before it passes
        // limit: with limit 0xFF, "100" fails at its third digit.
        if (value > limit)
        {
            return std::nullopt;
        }
    }
    return static_cast<uint32_t>(value);
}

ICommandLine* ICommandLine::Create(int rowCount, const OptionDescriptor* table, int argc,
                                   char** argv)
{
    // Puts the new parser in the process-wide holder, where GetInstance and IsOptionSet(name) find
    // it.
    return CommandLineHolder().Set(new CCommandLineImpl(rowCount, table, argc, argv));
}

ICommandLine* ICommandLine::GetInstance()
{
    ICommandLine* instance = CommandLineHolder().get();
    // Throws rather than returning null when Create was never called.
    if (!instance)
    {
        throw std::runtime_error("Error: No instance with CommandLine interface");
    }
    return instance;
}

bool IsOptionSet(ICommandLine& line, const char* name)
{
    return line.IsSet(name);
}

bool IsOptionSet(const char* name)
{
    ICommandLine* line = CommandLineHolder().get();
    // Without a parser this returns false instead of throwing as GetInstance does.
    return line && IsOptionSet(*line, name);
}

std::optional<std::string> OptionValue(ICommandLine& line, const char* name)
{
    if (!IsOptionSet(line, name))
    {
        return std::nullopt;
    }
    // The first value of the first occurrence; an option given without values yields an empty
    // string.
    return line.GetValue(name, 0, 0);
}
