#pragma once
// The read and write loops over a file descriptor every file of the programs
// goes through: a read or write may move fewer bytes than asked, or be
// interrupted by a signal before it moves any, and is then simply continued.

#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/types.h>

// Reads into bytes from `done` until they are full or the file ends: the
// count they then hold, or -1 with errno set.
ssize_t ReadUpTo(int fd, std::span<uint8_t> bytes, size_t done = 0);

// Writes all the bytes: 0, or the error number of the write that failed.
int WriteAll(int fd, std::span<const uint8_t> bytes);

// The same at a position of the file, which the descriptor's own offset does
// not follow (pwrite): several writers may share the file.
int WriteAllAt(int fd, std::span<const uint8_t> bytes, off_t offset);
