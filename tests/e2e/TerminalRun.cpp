/*
 * Starts a program through forkpty in a folder, optionally sending its standard output to a file,
 * and lets a test read the terminal, wait for text, type keys and end the run by finishing,
 * hanging up or killing. One deadline, set at construction, bounds every read and wait, so a stuck
 * program yields -1 instead of a hung test. ReadSome is the only reader: it polls the master side,
 * appends what arrives to m_shown and strips the simulated-machine note from the start once.
 */
#include "TerminalRun.h"

#include "ProgramRun.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

// Polls with WNOHANG every 10 ms until the child is reaped; past the deadline it is killed and
// then reaped. pid becomes -1 on both paths, so the destructor neither kills nor waits again.
int WaitForExit(pid_t& pid, std::chrono::steady_clock::time_point deadline)
{
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            pid = -1;
            return -1;
        }
        usleep(10000);
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

CTerminalRun::CTerminalRun(const std::string& folder, const std::vector<std::string>& arguments,
                           const std::string& output)
{
    // argv points into the strings of `arguments`, which stay alive until execv; argv[0] must be a
    // path, since execv does not search PATH.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
    {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    m_pid = forkpty(&m_master, nullptr, nullptr, nullptr);
    if (m_pid == 0)
    {
        // The child exits 126 when it cannot enter the folder, set the variable or redirect
        // output, and 127 when execv fails, so a setup failure shows as its own exit code.
        if (chdir(folder.c_str()) != 0 || setenv("ROMVISE_MACHINE", "machine.json", 1) != 0)
        {
            _exit(126);
        }
        if (!output.empty())
        {
            const int file = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (file < 0 || dup2(file, STDOUT_FILENO) < 0)
            {
                _exit(126);
            }
            close(file);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    m_deadline = Clock::now() + kProgramTimeLimit;
}

CTerminalRun::~CTerminalRun()
{
    if (m_pid > 0)
    {
        Stop();
    }
    if (m_master >= 0)
    {
        close(m_master);
    }
}

bool CTerminalRun::WaitFor(const std::string& text)
{
    for (;;)
    {
        const size_t at = m_shown.find(text, m_seen);
        if (at != std::string::npos)
        {
            // The next search starts past this match, so waiting twice for the same text needs
            // that text shown twice.
            m_seen = at + text.size();
            return true;
        }
        if (!ReadSome())
        {
            return false;
        }
    }
}

void CTerminalRun::Type(const std::string& keys)
{
    ASSERT_EQ(write(m_master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

int CTerminalRun::HangUp()
{
    close(m_master);
    m_master = -1;
    return WaitForExit(m_pid, m_deadline);
}

int CTerminalRun::Finish()
{
    while (ReadSome())
    {
    }
    // ReadSome returns false both at the end of output and at the deadline; only the clock tells
    // the two apart here.
    if (Clock::now() >= m_deadline)
    {
        Stop();
        return -1;
    }
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool CTerminalRun::ReadSome()
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now());
    if (left.count() <= 0)
    {
        return false;
    }
    pollfd waiting{m_master, POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(left.count()));
    // An interrupted poll or read returns true with nothing read, so WaitFor and Finish retry with
    // whatever time is left.
    if (ready < 0 && errno == EINTR)
    {
        return true; // nothing read; the caller looks again
    }
    if (ready <= 0)
    {
        return false;
    }
    char buffer[4096];
    const ssize_t got = read(m_master, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
    {
        return true;
    }
    if (got <= 0)
    {
        return false; // EIO: every holder of the terminal has closed it
    }
    m_shown.append(buffer, static_cast<size_t>(got));
    DropSimulatedMachineNote();
    return true;
}

// The program's first line on the folder's machine, as the harness takes it
// out of a run's standard error (ProgramRun.h), here with the terminal's line
// end; it may arrive in pieces.
void CTerminalRun::DropSimulatedMachineNote()
{
    if (m_noteSettled)
    {
        return;
    }
    const std::string line = kSimulatedMachineNote + "\r\n";
    // A partial note that is still arriving is kept until more text shows. Once the start differs
    // from the note, or the note has been removed, m_noteSettled stops any later check.
    if (m_shown.size() < line.size() && line.compare(0, m_shown.size(), m_shown) == 0)
    {
        return;
    }
    if (m_shown.compare(0, line.size(), line) == 0)
    {
        m_shown.erase(0, line.size());
    }
    m_noteSettled = true;
}

void CTerminalRun::Stop()
{
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}
