#pragma once
// Bundles: folders with a fixed layout (Contents/Info.plist,
// Contents/MacOS/<executable>, Contents/Resources, Contents/Extensions,
// Contents/XPCServices) whose information dictionary is a property list.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bundle/property_list.h"

namespace quarn::bundle {

class Bundle {
public:
  // Nothing unless `path` is a directory. A missing or unreadable Info.plist
  // gives an empty information dictionary.
  static std::optional<Bundle> open(const std::filesystem::path& path);
  // The bundle that holds the running executable (Contents/MacOS/<name>), or
  // the executable's folder when it lies in no bundle.
  static const Bundle& main();
  // The bundle folder that holds a file inside Contents/, if any.
  static std::optional<std::filesystem::path> bundlePathContaining(const std::filesystem::path& file);

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path contentsPath() const { return path_ / "Contents"; }
  std::filesystem::path infoPlistPath() const { return contentsPath() / "Info.plist"; }
  const PropertyList& infoDictionary() const { return info_; }
  const PropertyList* object(std::string_view key) const { return info_.find(key); }

  std::optional<std::string> identifier() const;  // CFBundleIdentifier
  // Contents/MacOS/<CFBundleExecutable>, when the dictionary names one.
  std::optional<std::filesystem::path> executablePath() const;

private:
  Bundle(std::filesystem::path path, PropertyList info) : path_(std::move(path)), info_(std::move(info)) {}

  std::filesystem::path path_;
  PropertyList info_;
};

}  // namespace quarn::bundle
