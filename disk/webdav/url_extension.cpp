/*
 * Percent-codes and checks URL texts byte by byte, without a URL parser and without keeping state.
 * Both encoders share one loop and differ only in the characters they keep; the decoder resolves
 * the escapes and then has the UTF-8 check judge the result. Malformed input is answered with
 * nullopt or false.
 */
#include "disk/webdav/url_extension.h"

#include <cctype>
#include <cstdint>

namespace quarn::disk {
namespace {

// std::isalnum follows the C locale in force, which may count bytes from 0x80 up as letters; the
// bound limits the result to ASCII.
bool isUnreservedAlnum(unsigned char c) { return c < 0x80 && std::isalnum(c) != 0; }

// Neither caller keeps "%", so "%20" comes out as "%2520"; text that holds escapes has to be
// decoded first.
std::string encode(std::string_view text, std::string_view keep) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isUnreservedAlnum(c) || (c < 0x80 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xf]);
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string stringByEncodingURLFormat(std::string_view text, bool forHeader) {
  std::string encoded = encode(text, "!$&'()*+,-./:;=?@_~");
  if (!forHeader) return encoded;
  std::string out;
  for (char c : encoded) {
    if (c == ':')
      out += "%3A";
    else
      out.push_back(c);
  }
  return out;
}

std::optional<std::string> stringByDecodingURLFormat(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Two digits must follow: in "%4" i + 2 equals the size 2 and fails, in "%41" it is below 3.
      if (i + 2 >= text.size()) return std::nullopt;
      int high = hexValue(text[i + 1]);
      int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  if (!isValidUtf8(out)) return std::nullopt;
  return out;
}

std::string percentEncodePath(std::string_view path) { return encode(path, "-._~!$&'()*+,;=:@/"); }

bool isValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= bytes.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3f);
    }
    // The least code point for each count of extra bytes; a lower one is an overlong form, such as
    // C0 80, which yields 0 with one extra byte.
    static constexpr std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < minimum[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

std::string urlWithoutUserInfo(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  auto authority = scheme + 3;
  auto end = url.find_first_of("/?#", authority);
  auto at = url.substr(authority, end == std::string_view::npos ? std::string_view::npos : end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string clean(url);
  clean.erase(authority, at + 1);
  return clean;
}

}  // namespace quarn::disk
