#pragma once
// What the process writes to one of its console's streams (or another
// stream) while the object lives. The stream gets its own buffer back however
// the scope is left, so a failed assertion or an exception never leaves the
// console writing into a dead test.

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
} // namespace testkit
