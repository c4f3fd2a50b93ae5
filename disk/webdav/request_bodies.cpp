/*
 * Builds the request bodies as plain strings: fixed queries are literals, the others splice the
 * caller's names and values between literal tags. Values and namespace URIs pass through
 * escapeText or cdata on the way, whereas property names go into the tags as given, so a caller
 * must pass names that are valid XML element names. The functions share no changing state and can
 * be called in any order.
 */
#include "disk/webdav/request_bodies.h"

#include <algorithm>

#include <fmt/format.h>

#include "disk/webdav/common_utils.h"
#include "disk/webdav/url_extension.h"

namespace quarn::disk::bodies {
namespace {
// An XML declaration is legal only at the very start of a document, so this has to come first in a
// body, with no space or line break before it.
constexpr std::string_view kXmlHeader = R"(<?xml version="1.0" encoding="utf-8" ?>)";
}

std::string escapeText(std::string_view text) { return TDCommonUtils::htmlEscape(text); }

std::string cdata(std::string_view text) {
  // "]]>" cannot appear inside a section: end the section after "]]" and
  // start a new one with ">".
  std::string out = "<![CDATA[";
  std::size_t start = 0;
  // For "a]]>b" hit is 1: the first section receives "a]]", start becomes 3, and the second
  // section receives ">b". Empty text yields a single empty section.
  for (std::size_t hit = text.find("]]>"); hit != std::string_view::npos; hit = text.find("]]>", start)) {
    out.append(text.substr(start, hit + 2 - start));
    out += "]]><![CDATA[";
    start = hit + 2;
  }
  out.append(text.substr(start));
  out += "]]>";
  return out;
}

// The include part asks for two report properties by name because a server need not return them
// for allprop alone.
std::string defaultPropfind() {
  return std::string(kXmlHeader) +
         R"(<D:propfind xmlns:D="DAV:"><D:allprop/><D:include><D:supported-live-property-set/>)"
         R"(<D:supported-report-set/></D:include></D:propfind>)";
}

std::string allProperties() {
  return std::string(kXmlHeader) + R"(<D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>)";
}

std::string listing() {
  return std::string(kXmlHeader) + R"(<D:propfind xmlns:D="DAV:"><D:prop><D:displayname/></D:prop></D:propfind>)";
}

std::string existence() {
  return std::string(kXmlHeader) + R"(<propfind xmlns="DAV:"><prop><resourcetype/></prop></propfind>)";
}

// The names are all taken to be in the DAV: namespace; for mixed namespaces use namedProperties.
std::string collectionProperties(const std::vector<std::string>& names) {
  std::string body = std::string(kXmlHeader) + R"(<D:propfind xmlns:D="DAV:"><D:prop>)";
  for (const auto& name : names) body += fmt::format("<D:{}/>", name);
  return body + "</D:prop></D:propfind>";
}

std::string namedProperties(const std::vector<std::string>& names, const std::vector<std::string>& namespaces) {
  std::vector<std::pair<std::string, char>> prefixes{{std::string(kDavNamespace), 'D'}};
  // Dereferences the search result unchecked, so it may be called only for namespaces that the
  // loop below has already registered.
  auto prefixOf = [&](const std::string& ns) {
    auto found = std::find_if(prefixes.begin(), prefixes.end(), [&](const auto& p) { return p.first == ns; });
    return found->second;
  };
  // Prefixes are single letters, so E to Z leaves room for 22 different URIs besides DAV:. The
  // list "DAV:", "urn:a", "DAV:" gives D, E, D.
  char next = 'E';
  for (const auto& ns : namespaces) {
    auto found = std::find_if(prefixes.begin(), prefixes.end(), [&](const auto& p) { return p.first == ns; });
    if (found == prefixes.end()) prefixes.emplace_back(ns, next++);
  }
  std::string body = std::string(kXmlHeader) + R"(<D:propfind xmlns:D="DAV:")";
  // Starts at 1 because entry 0, D, is already declared in the literal above.
  for (std::size_t i = 1; i < prefixes.size(); ++i) {
    body += fmt::format(R"( xmlns:{}="{}")", prefixes[i].second, escapeText(prefixes[i].first));
  }
  body += "><D:prop>";
  // Names and namespaces pair up by index; surplus entries of the longer list are not requested.
  for (std::size_t i = 0; i < names.size() && i < namespaces.size(); ++i) {
    body += fmt::format("<{}:{}/>", prefixOf(namespaces[i]), names[i]);
  }
  return body + "</D:prop></D:propfind>";
}

std::string propertyUpdate(const PropertyUpdates& updates, std::string_view ns, bool asCDATA) {
  std::string body = fmt::format(R"(<?xml version="1.0" ?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="{}">)",
                                 escapeText(ns));
  auto hasValue = [](const auto& entry) { return entry.second.has_value(); };
  // An empty group is left out altogether. With no updates both tests fail, since all_of is true
  // for an empty list, and the body has neither set nor remove.
  if (std::any_of(updates.begin(), updates.end(), hasValue)) {
    body += "<D:set><D:prop>";
    for (const auto& [name, value] : updates) {
      // Only a missing value means removal; an empty string is still set, as an empty element.
      if (!value) continue;
      body += fmt::format("<Z:{0}>{1}</Z:{0}>", name, asCDATA ? cdata(*value) : escapeText(*value));
    }
    body += "</D:prop></D:set>";
  }
  if (!std::all_of(updates.begin(), updates.end(), hasValue)) {
    body += "<D:remove><D:prop>";
    for (const auto& [name, value] : updates) {
      if (!value) body += fmt::format("<Z:{}/>", name);
    }
    body += "</D:prop></D:remove>";
  }
  return body + "</D:propertyupdate>";
}

std::string lockInfo(bool shared, std::string_view owner) {
  return fmt::format(
      R"({}<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:{}/></D:lockscope><D:locktype><D:write/></D:locktype>)"
      "<D:owner>{}</D:owner></D:lockinfo >",
      kXmlHeader, shared ? "shared" : "exclusive", escapeText(owner));
}

std::string acl() {
  return std::string(kXmlHeader) + R"(<D:acl  xmlns:D="DAV:"></D:acl >)";
}

std::string versionTree(const std::vector<std::string>& names) {
  std::string body = std::string(kXmlHeader) + R"(<D:version-tree  xmlns:D="DAV:"><D:prop>)";
  for (const auto& name : names) body += fmt::format("<D:{}/>", name);
  return body + "</D:prop><D:allprop/></D:version-tree>";
}

std::string formFields(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    // Testing the body is enough to place the separators, because even a pair of empty strings
    // leaves "=" behind. The pairs a, 1 and b, "" give "a=1&b=".
    if (!body.empty()) body += '&';
    body += name + "=" + value;
  }
  return body;
}

}  // namespace quarn::disk::bodies
