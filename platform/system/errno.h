#pragma once
// Errno: a POSIX error number as an error value. File-system and system
// failures travel as this type (host errno values, symbolic names in code).

#include <cerrno>
#include <exception>
#include <string>

namespace quarn::system {

class Errno : public std::exception {
public:
  explicit Errno(int value) : value_(value), description_(describe(value)) {}

  int value() const { return value_; }
  // "EIO (5): Input/output error"
  const char* what() const noexcept override { return description_.c_str(); }
  std::string description() const { return description_; }

  friend bool operator==(const Errno& a, const Errno& b) { return a.value_ == b.value_; }
  friend bool operator==(const Errno& a, int b) { return a.value_ == b; }

private:
  static std::string describe(int value);
  int value_;
  std::string description_;
};

}  // namespace quarn::system
