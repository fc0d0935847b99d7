#pragma once
// A program running in a folder on a pseudo-terminal, on the folder's
// machine: the test sees what it shows and types when it chooses, as a
// person at a terminal does, and may run other programs while this one waits
// at a question.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// Only reached when a program waits where it should not (or a sanitized
// build on a loaded machine is very slow): the run is then ended and fails.
constexpr std::chrono::seconds kProgramTimeLimit{60};

// Waits for the process to end; its exit code, or -1 when it ended by a
// signal or did not end by the deadline (it is then killed).
int WaitForExit(pid_t& pid, std::chrono::steady_clock::time_point deadline);

class CTerminalRun
{
public:
    // `output`: a file in the folder that takes standard output in place of
    // the terminal; empty for none.
    CTerminalRun(const std::string& folder, const std::vector<std::string>& arguments,
                 const std::string& output = "");
    ~CTerminalRun();
    CTerminalRun(const CTerminalRun&) = delete;
    CTerminalRun& operator=(const CTerminalRun&) = delete;

    bool Started() const { return m_pid > 0 && m_master >= 0; }

    // Reads until the text shows after what earlier waits found; false when
    // the program ends or the time runs out first.
    bool WaitFor(const std::string& text);
    void Type(const std::string& keys);
    // The program's exit code once it has ended; -1 when it did not end in
    // time (it is then killed).
    int Finish();
    // Closes the terminal as a lost ssh session does; the program's exit
    // code once it has ended, -1 when it did not end in time.
    int HangUp();
    // Ends the program at once with SIGKILL, as the kernel may end a process
    // at any instruction: nothing of it runs on to tidy up.
    void Kill()
    {
        if (m_pid > 0)
        {
            Stop();
        }
    }
    // Everything the terminal showed.
    const std::string& Shown() const { return m_shown; }

private:
    using Clock = std::chrono::steady_clock;

    // Reads what the terminal shows next; false at the program's end (the
    // terminal closes) or when the time is up.
    bool ReadSome();
    void DropSimulatedMachineNote();
    void Stop();

    pid_t m_pid = -1;
    int m_master = -1;
    Clock::time_point m_deadline;
    std::string m_shown;
    size_t m_seen = 0;
    bool m_noteSettled = false;
};
