#pragma once
// Whole-buffer reads and writes on a descriptor, for the places that talk to
// a pipe or socket byte by byte without an event loop.

#include <cstddef>
#include <string_view>

namespace quarn::system {

// Writes all of `bytes`, retrying after interruptions; false (errno set) when
// the descriptor refuses them.
bool writeAll(int fd, std::string_view bytes);
// Reads exactly `length` bytes, retrying after interruptions; false at the end
// of the input (errno 0) or on an error (errno set).
bool readExactly(int fd, void* buffer, std::size_t length);
// How a copy ended: every byte copied; the input ended first (a file that
// shrank since its size was taken); or a failure of either side, errno set
// (the kernel copy does not say whether reading or writing failed).
enum class CopyEnd { copied, inputEnded, failed };
// Copies exactly `length` bytes from `from` (a regular file, read from its
// current offset) to `to` inside the kernel, retrying after interruptions.
CopyEnd copyExactly(int from, int to, std::size_t length);

}  // namespace quarn::system
