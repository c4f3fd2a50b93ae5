/*
 * Builds a bundle from a folder or an executable and reads its information dictionary once, at
 * construction; the accessors answer from that copy. forExecutable picks the route: a path below a
 * Contents folder goes to open, which reads Info.plist from disk, any other to openBare, which
 * reads the dictionary embedded in the executable. Both hand their reader to one helper, so a
 * PropertyListError leaves the dictionary empty instead of failing the open.
 */
#include "platform/bundle/bundle.h"

#include <functional>
#include <system_error>
#include <unistd.h>

#include "platform/bundle/embedded_property_list.h"

namespace quarn::bundle {

namespace {

// A missing, broken or non-dictionary information dictionary reads as empty.
PropertyList informationDictionary(const std::function<std::optional<PropertyList>()>& read) {
  std::optional<PropertyList> info;
  try {
    info = read();
  } catch (const PropertyListError&) {
    return PropertyList();
  }
  if (!info || !info->as<PropertyList::Dictionary>()) return PropertyList();
  return std::move(*info);
}

}  // namespace

std::optional<Bundle> Bundle::open(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) return std::nullopt;
  return Bundle(path, informationDictionary([&]() -> std::optional<PropertyList> {
    auto plist = path / "Contents" / "Info.plist";
    std::error_code missing;
    if (!std::filesystem::exists(plist, missing)) return std::nullopt;
    return readPropertyList(plist);
  }));
}

std::optional<Bundle> Bundle::openBare(const std::filesystem::path& executable) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(executable, error)) return std::nullopt;
  return Bundle(executable.parent_path(),
                informationDictionary([&] { return embeddedPropertyList(executable, infoPlistSection); }), executable);
}

std::optional<std::filesystem::path> Bundle::bundlePathContaining(const std::filesystem::path& file) {
  // Compares path names without touching the disk, climbing from the file, so the innermost
  // Contents wins: /a/X/Contents/MacOS/tool gives /a/X. The empty check ends the climb of a
  // relative path.
  for (auto folder = file.parent_path(); !folder.empty() && folder != folder.root_path(); folder = folder.parent_path()) {
    if (folder.filename() == "Contents") return folder.parent_path();
  }
  return std::nullopt;
}

std::optional<Bundle> Bundle::forExecutable(const std::filesystem::path& executable) {
  // Once a Contents folder is found, a failed open is not retried as a bare executable.
  if (auto path = bundlePathContaining(executable)) return open(*path);
  return openBare(executable);
}

const Bundle& Bundle::main() {
  static const Bundle bundle = [] {
    std::error_code error;
    auto executable = std::filesystem::canonical("/proc/self/exe", error);
    auto found = forExecutable(executable);
    // Only an executable removed since the start is not found: it keeps its
    // place, without a dictionary.
    return found ? std::move(*found) : Bundle(executable.parent_path(), PropertyList(), executable);
  }();
  return bundle;
}

std::optional<std::string> Bundle::identifier() const {
  const auto* value = info_.string("CFBundleIdentifier");
  return value ? std::optional(*value) : std::nullopt;
}

std::optional<std::filesystem::path> Bundle::executablePath() const {
  // Goes first because an embedded dictionary may also carry CFBundleExecutable, which would lead
  // to a Contents/MacOS path instead of this file.
  if (bareExecutable_) return bareExecutable_;
  const auto* name = info_.string("CFBundleExecutable");
  if (!name || name->empty()) return std::nullopt;
  return contentsPath() / "MacOS" / *name;
}

}  // namespace quarn::bundle
