#pragma once
// An open file descriptor owned by one object: closed on every way out
// unless handed on with Release.

#include <unistd.h>
#include <utility>

class CFileDescriptor
{
public:
    explicit CFileDescriptor(int fd) : m_fd(fd) {}
    ~CFileDescriptor()
    {
        if (m_fd >= 0)
        {
            ::close(m_fd);
        }
    }
    CFileDescriptor(const CFileDescriptor&) = delete;
    CFileDescriptor& operator=(const CFileDescriptor&) = delete;

    int Get() const { return m_fd; }
    // Hands the descriptor on: the caller closes it.
    int Release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};
