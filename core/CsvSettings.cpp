/*
 * Reads a settings file as text, logs it, and turns each row of comma-separated fields into a
 * trimmed name/value pair appended to m_pairs, which FindCsvValue then searches. PrintCsvTable
 * drives the whole path: ReadCsvFile, carriage-return removal, splitting into rows, skipping blank
 * and comment rows, then ParseCsvLine on each row in order. Nothing ever clears m_pairs, so a
 * second PrintCsvTable call adds its pairs after those of the first.
 */
#include "core/CsvSettings.h"

#include "core/Console.h"
#include "core/TextHelpers.h"
#include "core/UserFile.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

bool CsvSettings::ReadCsvFile(CConsole& console, const char* path, std::string* content)
{
    const UserFileContents file = ReadUserFile(path, UserFileFormat::kSettings);
    if (!file.Read())
    {
        console.Print("Couldn't open " + ShownName(path) + "\n");
        return false;
    }
    content->assign(file.bytes.begin(), file.bytes.end());
    return true;
}

bool CsvSettings::PrintCsvTable(CConsole& console, const char* path, CLog* log)
{
    log->SetLevel(LogTier::Detail);
    std::string text;
    if (!ReadCsvFile(console, path, &text))
    {
        return false;
    }
    // Dropping every '\r' lets a file with CRLF line ends give the same rows, and the same logged
    // widths, as one with LF ends.
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    *log << "Contents: " << LogEndl;
    *log << text << LogEndl;

    std::vector<std::string> rows;
    SplitAtDelimiter(text, "\n", rows);
    for (size_t number = 0; number < rows.size(); ++number)
    {
        const std::string& row = rows[number];
        // A row holding "//" anywhere is skipped, not only one that starts with it, so a value
        // containing "//" drops its whole row.
        if (row.empty() || row.find("//") != std::string::npos)
        {
            continue;
        }
        *log << "ROW #" << ToHex(static_cast<uint32_t>(number), 2) << ": " << std::left
             << std::setw(43) << row << "( Width = " << row.size() << " )" << LogEndl;
        // The first refused row ends the loop, so rows after it are never parsed.
        if (!ParseCsvLine(row.c_str(), log))
        {
            return false;
        }
    }
    // Lists every pair in m_pairs, including any left by earlier calls.
    for (const Pair& pair : m_pairs)
    {
        *log << "Field: " << pair.name << "  -->  " << pair.value << LogEndl;
    }
    return true;
}

bool CsvSettings::ParseCsvLine(const char* row, CLog* log)
{
    std::vector<std::string> fields;
    // Fields after the second are ignored: "Speed, 3, x" gives the name "Speed" and the value "
    // 3".
    SplitAtDelimiter(row, ",", fields);
    const std::string& name = fields[0];
    const bool hasValueField = fields.size() >= 2;
    const std::string value = hasValueField ? fields[1] : std::string();

    *log << std::left << "  Column " << std::setw(30) << name << " : "
         << (value.empty() ? std::string("<Blank/Empty>") : value) << LogEndl;

    // A row needs a name and a value field; a row without a comma has no value
    // field at all and is refused like a row without a name.
    if (name.empty() || !hasValueField)
    {
        *log << LogLevel(LogTier::Console) << "Failed to parse the CSV file." << LogEndl;
        return false;
    }
    // Trimming happens only here, so " Speed , 3 " is stored as {"Speed", "3"}. A value of only
    // spaces passes the emptiness check above but is stored empty, and FindCsvValue then reports
    // it as absent.
    m_pairs.push_back({TrimWhitespace(name), TrimWhitespace(value)});

    // Only warns, on the untrimmed value; the pair is already stored.
    if (value.find('+') != std::string::npos)
    {
        *log << LogLevel(LogTier::Console) << LogEndl;
        *log << "  Warning: Detected a '+' character in the " << name << " field." << LogEndl;
        *log << "  Field: " << name << ", Value: " << value << LogEndl;
    }
    return true;
}

bool CsvSettings::FindCsvValue(const char* name, std::string* value) const
{
    // The first pair with that exact trimmed name wins, so a later row with the same name is never
    // returned.
    const auto found = std::find_if(m_pairs.begin(), m_pairs.end(),
                                    [&](const Pair& pair) { return pair.name == name; });
    // When nothing is found, *value is left unchanged.
    if (found == m_pairs.end() || found->value.empty())
    {
        return false;
    }
    *value = found->value;
    return true;
}
