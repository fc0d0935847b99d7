#pragma once
// What the process writes to one of its console's streams (or another
// stream) while the object lives, and a console of a test's own. The stream gets its own buffer
// back however the scope is left, so a failed assertion or an exception never leaves the console
// writing into a dead test.

#include "core/Console.h"

#include <iostream>
#include <sstream>
#include <string>

namespace testkit
{
class CCapturedOutput
{
public:
    explicit CCapturedOutput(std::ostream& stream = GetConsole().Out())
        : m_stream(stream), m_saved(stream.rdbuf(m_text.rdbuf()))
    {
    }
    ~CCapturedOutput() { m_stream.rdbuf(m_saved); }
    CCapturedOutput(const CCapturedOutput&) = delete;
    CCapturedOutput& operator=(const CCapturedOutput&) = delete;
    std::string Text() const { return m_text.str(); }
    // The text so far, which the capture then forgets: the next Take gives
    // only what came after.
    std::string Take()
    {
        std::string text = m_text.str();
        m_text.str("");
        return text;
    }

private:
    std::ostream& m_stream;
    std::ostringstream m_text;
    std::streambuf* m_saved;
};

// A console of the test's own, for code that is handed its console: what it
// prints on standard output and on standard error lands in two strings.
struct CapturedConsole
{
    std::ostringstream out;
    std::ostringstream err;
    CConsole console{out, err, nullptr};

    // Standard output so far, which is then forgotten.
    std::string Take()
    {
        std::string text = out.str();
        out.str("");
        return text;
    }
};
} // namespace testkit
