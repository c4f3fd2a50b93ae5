/*
 * Checks, resolves and decodes URLs held as a relative text plus an optional shared base. Parsing
 * only validates and stores the text; resolution happens on each call to absoluteString, which
 * walks the chain of bases recursively. isFileURL and path both work on that resolved text.
 * fileURL goes the other way, turning a filesystem path into percent-encoded text with no base.
 */
#include "foundation/coding/url.h"

#include <cctype>
#include <cstring>

namespace quarn {

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool validURLText(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Zero bytes are already refused by the first test, which matters because strchr would match
    // its terminator for them.
    if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c) != nullptr) return false;
    // Both digits must lie inside the text: in "x%2" the percent sign is at 1 and the size is 3,
    // so 1 + 2 >= 3 refuses it.
    if (c == '%' && (i + 2 >= text.size() + 0 || !isHex(text[i + 1]) || !isHex(text[i + 2]))) return false;
  }
  return true;
}

// Returns the part before the first colon, or an empty view if that is no valid scheme. A colon
// later in a path does not count: "a/b:c" stops at the slash. The view borrows from the argument.
std::string_view schemeOf(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.') || (i == 0 && !std::isalpha(c))) return {};
  }
  return text.substr(0, colon);
}

std::string percentEncodePath(std::string_view path) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned, or values above 0x7F could be negative and index outside digits. A
  // space, 0x20, becomes %20.
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-._~!$&'()*+,;=:@", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

std::optional<URL> URL::parse(std::string_view text, std::optional<URL> base) {
  if (!validURLText(text)) return std::nullopt;
  std::shared_ptr<const URL> baseURL;
  // The base sits behind a shared pointer since a URL cannot contain itself by value; copies of
  // the result share it.
  if (base) baseURL = std::make_shared<const URL>(std::move(*base));
  return URL(std::string(text), std::move(baseURL));
}

URL URL::fileURL(const std::filesystem::path& path, bool isDirectory) {
  // Normalising works on the text alone, so dot segments go but symbolic links are not followed.
  std::string text = std::filesystem::absolute(path).lexically_normal().string();
  if (isDirectory && (text.empty() || text.back() != '/')) text += '/';
  return URL("file://" + percentEncodePath(text), nullptr);
}

std::string URL::absoluteString() const {
  if (!base_ || !schemeOf(relative_).empty()) return relative_;
  std::string base = base_->absoluteString();
  if (relative_.starts_with("//")) return std::string(schemeOf(base)) + ":" + relative_;
  if (relative_.starts_with("/")) {
    auto scheme = schemeOf(base);
    auto rest = std::string_view(base).substr(scheme.empty() ? 0 : scheme.size() + 1);
    std::string authority;
    if (rest.starts_with("//")) {
      auto end = rest.find('/', 2);
      authority = std::string(rest.substr(0, end));
    }
    return (scheme.empty() ? std::string() : std::string(scheme) + ":") + authority + relative_;
  }
  auto slash = base.rfind('/');
  return (slash == std::string::npos ? std::string() : base.substr(0, slash + 1)) + relative_;
}

bool URL::isFileURL() const { return schemeOf(absoluteString()) == "file"; }

std::string URL::path() const {
  std::string text = absoluteString();
  std::string_view view = text;
  auto scheme = schemeOf(view);
  if (!scheme.empty()) view.remove_prefix(scheme.size() + 1);
  if (view.starts_with("//")) {
    auto end = view.find('/', 2);
    view = end == std::string_view::npos ? std::string_view() : view.substr(end);
  }
  // The query and fragment are cut off before decoding, so an escaped %3F or %23 remains part of
  // the path.
  view = view.substr(0, view.find_first_of("?#"));
  std::string out;
  for (std::size_t i = 0; i < view.size(); ++i) {
    if (view[i] == '%' && i + 2 < view.size() + 0 && isHex(view[i + 1]) && isHex(view[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(view.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += view[i];
    }
  }
  // The size test keeps the root path "/" from becoming empty.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Compares the stored parts, base by base, so two URLs with the same absolute text but a different
// split are unequal.
bool operator==(const URL& a, const URL& b) {
  if (a.relative_ != b.relative_) return false;
  if (!a.base_ || !b.base_) return !a.base_ && !b.base_;
  return *a.base_ == *b.base_;
}

}  // namespace quarn
