#pragma once
// A name in a file system: raw bytes, which may or may not be text.

#include <optional>
#include <string>
#include <string_view>

namespace quarn::fskit {

class FSFileName {
public:
  FSFileName() = default;

  static FSFileName withData(std::string_view bytes) { return FSFileName(std::string(bytes)); }
  static FSFileName withString(std::string_view text) { return FSFileName(std::string(text)); }

  // The raw bytes, exactly as given.
  const std::string& data() const { return bytes_; }
  // The bytes as text, or nothing when they are not valid UTF-8.
  std::optional<std::string> string() const;

  // The text for log lines: the bytes with invalid sequences shown as \xNN.
  std::string debugDescription() const;

  friend bool operator==(const FSFileName&, const FSFileName&) = default;

private:
  explicit FSFileName(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string bytes_;
};

bool isValidUTF8(std::string_view bytes);

}  // namespace quarn::fskit
