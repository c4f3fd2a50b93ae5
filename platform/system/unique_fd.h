#pragma once
// An owned file descriptor, closed on destruction. Descriptors taken in with
// adopt() or made by duplicate() are close-on-exec and numbered 3 or above, so
// that a process that closed its standard streams never gets a socket written
// to as if it were stdout; the IPC stand-in takes every descriptor in that way.

#include <utility>

namespace quarn::system {

class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

  // Takes over `fd`, moving it above the standard streams when it landed on
  // 0, 1 or 2; the result is close-on-exec. An invalid fd gives an empty one.
  static UniqueFd adopt(int fd);
  // A new close-on-exec duplicate numbered 3 or above; empty on failure.
  static UniqueFd duplicate(int fd);

private:
  int fd_ = -1;
};

}  // namespace quarn::system
