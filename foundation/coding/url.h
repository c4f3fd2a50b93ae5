#pragma once
// A URL as the serialisation interface knows it: its relative string and, when
// it was made relative to another URL, that base. File URLs are built from
// paths with percent-encoding.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

class URL {
public:
  // Nothing (not a URL) for an empty text, characters that a URL cannot hold
  // unescaped, or a broken percent escape.
  static std::optional<URL> parse(std::string_view text, std::optional<URL> base = std::nullopt);
  static URL fileURL(const std::filesystem::path& path, bool isDirectory = false);

  const std::string& relativeString() const { return relative_; }
  const URL* baseURL() const { return base_.get(); }
  std::string absoluteString() const;
  bool isFileURL() const;
  // The percent-decoded path of the absolute URL.
  std::string path() const;

  friend bool operator==(const URL& a, const URL& b);

private:
  URL(std::string relative, std::shared_ptr<const URL> base) : relative_(std::move(relative)), base_(std::move(base)) {}

  std::string relative_;
  std::shared_ptr<const URL> base_;
};

}  // namespace quarn
