#pragma once
// Errno: a POSIX error number as an error value. File-system and system
// failures travel as this type (host errno values, symbolic names in code).
// It is a std::system_error of the generic category, so code that reads
// errno values from any such error sees these too.

#include <cerrno>
#include <string>
#include <system_error>

namespace quarn::system {

class Errno : public std::system_error {
public:
  explicit Errno(int value) : std::system_error(value, std::generic_category()), description_(describe(value)) {}

  int value() const { return code().value(); }
  // "EIO (5): Input/output error"
  const char* what() const noexcept override { return description_.c_str(); }
  std::string description() const { return description_; }

  friend bool operator==(const Errno& a, const Errno& b) { return a.value() == b.value(); }
  friend bool operator==(const Errno& a, int b) { return a.value() == b; }

private:
  static std::string describe(int value);
  std::string description_;
};

}  // namespace quarn::system
