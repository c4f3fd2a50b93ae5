/*
 * Judges whether texts are acceptable as Windows file names, server names or mail addresses. The
 * address checks build on one another: a mail address is split at its last "@", its local part is
 * matched by pattern, and its domain goes through the server check, which accepts a dotted IPv4
 * form, a dotted domain name or a single host label. These patterns run through matcher, which
 * first refuses non-ASCII text and then requires the whole text to match.
 */
#include "disk/webdav/common_utils.h"
#include "platform/unicode/unicode.h"

namespace quarn::disk {
namespace {

constexpr std::string_view kLabel = "[a-zA-Z0-9]([a-zA-Z0-9\\-]*[a-zA-Z0-9]){0,1}";
constexpr std::string_view kUnquotedLocalPart = "[a-zA-Z0-9!#$%&'*+\\-/=?^_`{|}~.]+";
constexpr std::string_view kQuotedLocalPart = "([a-zA-Z0-9!#$%&'*+\\-/=?^_`{|}~.()<>\\[\\]:;@,]|\\\\[ \\\\\"])+";
constexpr std::string_view kDottedQuad = "[0-9]+[.]{1}[0-9]+[.]{1}[0-9]+[.]{1}[0-9]+";

bool labelsFit(std::string_view text) {
  for (;;) {
    auto dot = text.find('.');
    if (text.substr(0, dot).size() > 63) return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

bool TDCommonUtils::invalidFilenameForWindows(std::string_view path) {
  bool symbolError = false;
  return invalidFilenameForWindows(path, symbolError);
}

// symbolError tells the two causes apart: true for a forbidden character, false for a trailing
// space or dot. When the name is accepted it stays as the caller set it.
bool TDCommonUtils::invalidFilenameForWindows(std::string_view path, bool& symbolError) {
  auto name = lastPathComponent(path);
  if (unicode::containsMatch(name, "[\\\\<>:\"/\\u00A5|?*]")) {
    symbolError = true;
    return true;
  }
  if (!name.empty() && (name.back() == ' ' || name.back() == '.')) {
    symbolError = false;
    return true;
  }
  return false;
}

std::u32string TDCommonUtils::harfSpaceCharacterSet() {
  std::u32string set = {0x0009, 0x0020, 0x00A0, 0x1680};
  for (char32_t c = 0x2000; c <= 0x200A; ++c) set.push_back(c);
  set += {0x202F, 0x205F};
  return set;
}

// Holds for pure ASCII alone: beyond it a character takes more UTF-8 bytes than UTF-16 units, as
// "é" does with two bytes and one unit.
bool TDCommonUtils::checkAllHalfLetter(std::string_view text) { return unicode::utf16Length(text) == text.size(); }

bool TDCommonUtils::matcher(std::string_view text, std::string_view pattern) {
  return checkAllHalfLetter(text) && unicode::matchesWhole(text, pattern);
}

bool TDCommonUtils::isIPv4(std::string_view text) {
  return matcher(text, "[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}");
}

bool TDCommonUtils::isIPv6(std::string_view) { return false; }

bool TDCommonUtils::isHostName(std::string_view text) {
  return text.size() < 64 && matcher(text, "[a-zA-Z0-9]([a-zA-Z0-9\\-_]*[a-zA-Z0-9]){0,1}");
}

bool TDCommonUtils::isDomainName(std::string_view text) {
  if (isIPv4(text)) return true;
  if (text.size() >= 256 || !labelsFit(text)) return false;
  std::string pattern = std::string(kLabel) + "([.]" + std::string(kLabel) + ")*[.][a-zA-Z]{2,}";
  return matcher(text, pattern);
}

bool TDCommonUtils::isServer(std::string_view text) { return text.empty() || isDomainName(text) || isHostName(text); }

bool TDCommonUtils::checkEMail(std::string_view text) {
  if (text.empty()) return true;
  if (unicode::utf16Length(text) > 256) return false;
  // The last "@" is the separator because a quoted local part may hold others.
  auto at = text.rfind('@');
  if (at == std::string_view::npos) return false;
  auto local = text.substr(0, at);
  auto domain = text.substr(at + 1);

  if (local.size() >= 2 && local.front() == '"' && local.back() == '"') {
    if (!matcher(local.substr(1, local.size() - 2), kQuotedLocalPart)) return false;
  } else {
    if (!matcher(local, kUnquotedLocalPart)) return false;
    // The pattern above has already refused an empty local part, so front and back have a
    // character to read.
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
  }
  // An address needs a domain: the empty text passes isServer for the server
  // field, not for the part after "@".
  if (domain.empty()) return false;
  if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
    auto inside = domain.substr(1, domain.size() - 2);
    if (inside.empty() || matcher(inside, kDottedQuad)) return false;
    return isServer(inside);
  }
  return isServer(domain);
}

}  // namespace quarn::disk
