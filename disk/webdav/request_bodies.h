#pragma once
// The XML bodies of the WebDAV requests. Every value that comes from outside
// (property values, the lock owner, namespace URIs) is escaped, and CDATA
// sections are split around "]]>" so that the server stores the value
// unchanged.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::disk {

inline constexpr std::string_view kDavNamespace = "DAV:";

// Property name -> value in the caller's order; no value asks for removal.
using PropertyUpdates = std::vector<std::pair<std::string, std::optional<std::string>>>;

namespace bodies {

// Markup characters as entities; "&" first so nothing is escaped twice.
std::string escapeText(std::string_view text);
// The value as one or more CDATA sections holding exactly its characters.
std::string cdata(std::string_view text);

std::string defaultPropfind();
std::string allProperties();
std::string listing();                                    // displayname, Depth 1
std::string existence();                                  // resourcetype, default namespace
std::string collectionProperties(const std::vector<std::string>& names);
// Namespace prefixes: "DAV:" is D, every other URI the next letter from E on,
// in order of first appearance.
std::string namedProperties(const std::vector<std::string>& names, const std::vector<std::string>& namespaces);
std::string propertyUpdate(const PropertyUpdates& updates, std::string_view ns, bool asCDATA);
std::string lockInfo(bool shared, std::string_view owner);
std::string acl();
std::string versionTree(const std::vector<std::string>& names);
// "name=value" pairs joined by "&", as the form post sends them.
std::string formFields(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace bodies
}  // namespace quarn::disk
