#include "disk/webdav/multistatus_listing.h"

#include <algorithm>
#include <vector>

#include "platform/unicode/unicode.h"

namespace quarn::disk {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of an href, which may be an absolute URL, without trailing "/".
std::string_view pathOf(std::string_view href) {
  if (auto scheme = href.find("://"); scheme != std::string_view::npos) {
    auto slash = href.find('/', scheme + 3);
    href = slash == std::string_view::npos ? std::string_view("/") : href.substr(slash);
  }
  if (auto query = href.find_first_of("?#"); query != std::string_view::npos) href = href.substr(0, query);
  while (href.size() > 1 && href.back() == '/') href.remove_suffix(1);
  return href;
}

// Two paths name the same item when they decode to the same characters.
std::string comparable(std::string_view path) {
  auto decoded = decodePathSegment(pathOf(path));
  return unicode::nfd(decoded ? *decoded : std::string(pathOf(path)));
}

}  // namespace

std::optional<std::string> decodePathSegment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

FileList readFileList(const VQXMLDomNode& root, std::string_view folderPath) {
  FileList list;
  const auto folder = comparable(folderPath);
  std::vector<std::string_view> paths;  // one per response, empty without an href
  for (const auto* response : root.findName("response")) {
    auto hrefs = response->findName("href");
    const std::string* href = hrefs.empty() || !hrefs.back()->elementValue() ? nullptr : &*hrefs.back()->elementValue();
    paths.push_back(href ? pathOf(*href) : std::string_view());
  }
  // A proxy that rewrites paths leaves no response naming the folder; servers
  // answer the folder first, so the first response is the folder then.
  const bool folderNamed =
      std::any_of(paths.begin(), paths.end(), [&](auto path) { return !path.empty() && comparable(path) == folder; });
  for (std::size_t i = folderNamed ? 0 : 1; i < paths.size(); ++i) {
    std::string_view path = paths[i];
    if (path.empty() || comparable(path) == folder) continue;
    auto slash = path.rfind('/');
    auto sent = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (sent.empty()) continue;
    auto decoded = decodePathSegment(sent);
    if (!decoded || decoded->empty()) continue;
    list.insert_or_assign(unicode::nfd(*decoded), std::string(sent));
  }
  return list;
}

std::optional<FileList> parseFileList(std::string_view body, std::string_view folderPath, ErrorOut error) {
  VQXMLDomParser parser;
  if (!parser.parse(body)) {
    setError(error, connectError(kErrorXMLParse, kListingParseFailure));
    return std::nullopt;
  }
  return readFileList(*parser.rootElement(), folderPath);
}

}  // namespace quarn::disk
