/*
 * Splits, compares and joins slash-separated paths purely as text, without touching a file system
 * or resolving "." and "..". Most functions first trim outer slashes through string views into the
 * caller's text and copy only the result, so "/a/b/" and "/a/b" count as the same path. The root
 * trims to an empty view, which the functions handle as a case of its own or let fall out of the
 * comparison.
 */
#include <cctype>

#include "disk/webdav/common_utils.h"
#include "disk/webdav/url_extension.h"

namespace quarn::disk {
namespace {

std::string_view withoutTrailingSlashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string_view withoutLeadingSlashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

// Empty parts are dropped, so "/a//b" gives "a" and "b". The views are valid only as long as the
// caller's text.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto part = path.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// The slash check keeps "/ab" from counting as below "/a". A root base arrives here empty, so "/a"
// lies below it.
bool liesBelow(std::string_view path, std::string_view base) {
  return path.size() > base.size() && path.substr(0, base.size()) == base && path[base.size()] == '/';
}

}  // namespace

bool TDCommonUtils::isEqualPathOrSubPath(std::string_view path, std::string_view base) {
  path = withoutTrailingSlashes(path);
  base = withoutTrailingSlashes(base);
  return path == base || liesBelow(path, base);
}

bool TDCommonUtils::isSubPath(std::string_view path, std::string_view base) {
  return liesBelow(withoutTrailingSlashes(path), withoutTrailingSlashes(base));
}

std::string TDCommonUtils::partPath(std::string_view path, std::size_t limitComponents) {
  auto parts = components(withoutLeadingSlashes(withoutTrailingSlashes(path)));
  // With nothing to cut, the path comes back exactly as given, trailing slashes included.
  // Otherwise "/a/b/c" with limit 2 gives "/a/b".
  if (limitComponents >= parts.size()) return std::string(path);
  std::string result;
  for (std::size_t i = 0; i < limitComponents; ++i) {
    result += '/';
    result += parts[i];
  }
  return result;
}

std::string TDCommonUtils::urlAppendPath(std::string_view baseURL, std::string_view path) {
  auto relative = withoutLeadingSlashes(path);
  if (relative.empty()) return std::string(baseURL);
  std::string url(withoutTrailingSlashes(baseURL));
  url += '/';
  // Only the appended path is encoded; the base goes in unchanged, so it must already be a valid
  // URL.
  url += percentEncodePath(relative);
  return url;
}

// "/a/b/" gives "/a", "/a" gives "/", a bare "a" gives an empty text, and the root is its own
// parent.
std::string TDCommonUtils::getParentName(std::string_view path) {
  auto trimmed = withoutTrailingSlashes(path);
  if (trimmed.empty()) return path.empty() ? std::string() : std::string("/");
  auto slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  auto parent = withoutTrailingSlashes(trimmed.substr(0, slash));
  return parent.empty() ? std::string("/") : std::string(parent);
}

std::string TDCommonUtils::lastPathComponent(std::string_view path) {
  auto trimmed = withoutTrailingSlashes(path);
  auto slash = trimmed.rfind('/');
  return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

// Returns what follows the last slash, which may be empty, or nothing when there is no slash.
std::optional<std::string> TDCommonUtils::perseUserName(std::string_view user) {
  auto slash = user.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(user.substr(slash + 1));
}

bool TDCommonUtils::isUrlFull(std::string_view text) {
  return text.substr(0, 7) == "http://" || text.substr(0, 8) == "https://";
}

}  // namespace quarn::disk
