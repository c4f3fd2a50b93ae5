/*
 * Reads the children of a folder out of a multistatus answer. Each response's href is reduced to a
 * path, the folder's own entry is dropped, and the last path segment becomes the child's name in
 * three forms: as sent, decoded, and decomposed for use as a key. Both kinds of listing share this
 * step; the fuller one also builds a resource from each child's response.
 */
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
  // Cut before the slashes are trimmed; otherwise "/a/?x" would keep its trailing slash.
  if (auto query = href.find_first_of("?#"); query != std::string_view::npos) href = href.substr(0, query);
  while (href.size() > 1 && href.back() == '/') href.remove_suffix(1);
  return href;
}

// Two paths name the same item when they decode to the same characters.
std::string comparable(std::string_view path) {
  // Decomposition makes "/caf%C3%A9/" and "/cafe%CC%81" equal. A path with a broken percent
  // sequence is compared undecoded.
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
    // Both digits must exist: "%41" passes and gives 4 * 16 + 1 = 65, "A", while "%4" at the end
    // fails.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

namespace {

// `response` points into the parsed tree, so a child is usable only as long as that tree.
struct ListedChild {
  std::string key;   // decoded, NFD
  std::string sent;  // as the server sent it
  std::string decoded;
  const VQXMLDomNode* response;
};

std::vector<ListedChild> readChildren(const VQXMLDomNode& root, std::string_view folderPath) {
  const auto folder = comparable(folderPath);
  std::vector<std::pair<std::string_view, const VQXMLDomNode*>> paths;  // one per response, empty without an href
  for (const auto* response : root.findName("response")) {
    auto hrefs = response->findName("href");
    // When a response has several hrefs, the last one counts.
    const std::string* href = hrefs.empty() || !hrefs.back()->elementValue() ? nullptr : &*hrefs.back()->elementValue();
    paths.emplace_back(href ? pathOf(*href) : std::string_view(), response);
  }
  // A proxy that rewrites paths leaves no response naming the folder; servers
  // answer the folder first, so the first response is the folder then.
  const bool folderNamed = std::any_of(paths.begin(), paths.end(), [&](const auto& entry) {
    return !entry.first.empty() && comparable(entry.first) == folder;
  });
  std::vector<ListedChild> children;
  // With folder "/dav/docs" and answers "/x/docs/" and "/x/docs/a.txt", no path matches, so the
  // loop starts at 1 and only a.txt is left. A first response without an href is skipped the same
  // way, as it has an entry too.
  for (std::size_t i = folderNamed ? 0 : 1; i < paths.size(); ++i) {
    std::string_view path = paths[i].first;
    if (path.empty() || comparable(path) == folder) continue;
    // The name is cut off before decoding, so an encoded slash does not split it.
    auto slash = path.rfind('/');
    auto sent = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (sent.empty()) continue;
    auto decoded = decodePathSegment(sent);
    // A name that cannot be decoded loses its own entry, not the whole listing.
    if (!decoded || decoded->empty()) continue;
    children.push_back({unicode::nfd(*decoded), std::string(sent), *decoded, paths[i].second});
  }
  return children;
}

}  // namespace

FileList readFileList(const VQXMLDomNode& root, std::string_view folderPath) {
  FileList list;
  // Of two children whose names decompose to the same key, the later one stays.
  for (auto& child : readChildren(root, folderPath)) list.insert_or_assign(std::move(child.key), std::move(child.sent));
  return list;
}

FolderListing readFolderListing(const VQXMLDomNode& root, const ListedFolder& folder) {
  FolderListing listing;
  std::string parent(folder.relativePath);
  // An empty path becomes "/", and "/docs" becomes "/docs/", ready for the name to be appended.
  if (parent.empty() || parent.back() != '/') parent += '/';
  for (auto& child : readChildren(root, folder.urlPath)) {
    auto resource = WebDavResource::parseResponseXML(*child.response);
    resource.serverRoot = std::string(folder.serverRoot);
    resource.publicHostFromServer = folder.publicHostFromServer;
    // Uses the decoded name rather than the key, since decomposition may have changed its
    // characters.
    resource.relativePath = parent + child.decoded;
    resource.writeCheckKnown = false;
    listing.resources.insert_or_assign(child.key, std::move(resource));
    // The key is moved only here, after the line above has copied it; the reverse order would file
    // the resource under a moved-from key.
    listing.names.insert_or_assign(std::move(child.key), std::move(child.sent));
  }
  return listing;
}

std::optional<FolderListing> parseFolderListing(std::string_view body, const ListedFolder& folder, ErrorOut error) {
  VQXMLDomParser parser;
  if (!parser.parse(body)) {
    setError(error, connectError(kErrorXMLParse, kListingParseFailure));
    return std::nullopt;
  }
  return readFolderListing(*parser.rootElement(), folder);
}

// A body that parses but holds no child gives an empty list, which callers can tell from the
// nullopt of a failed parse.
std::optional<FileList> parseFileList(std::string_view body, std::string_view folderPath, ErrorOut error) {
  VQXMLDomParser parser;
  if (!parser.parse(body)) {
    setError(error, connectError(kErrorXMLParse, kListingParseFailure));
    return std::nullopt;
  }
  return readFileList(*parser.rootElement(), folderPath);
}

}  // namespace quarn::disk
