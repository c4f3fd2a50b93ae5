#pragma once
// Property lists built into an executable file, for programs that are bare
// files rather than bundles (the mount daemon): the information dictionary in
// the section "__info_plist" and the launchd job in "__launchd_plist", each
// holding the XML text of one property list. The build puts them there with
// quarn_embed_property_lists() (cmake/QuarnHelpers.cmake). Code signing
// hashes the whole file, so a signature covers them too.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/bundle/property_list.h"

namespace quarn::bundle {

inline constexpr std::string_view infoPlistSection = "__info_plist";
inline constexpr std::string_view launchdPlistSection = "__launchd_plist";

// The property list in `section` of `executable`; nothing when the file
// carries no such section. Throws PropertyListError when the section holds
// no well-formed property list.
std::optional<PropertyList> embeddedPropertyList(const std::filesystem::path& executable, std::string_view section);

}  // namespace quarn::bundle
