#pragma once
// Bundles: folders with a fixed layout (Contents/Info.plist,
// Contents/MacOS/<executable>, Contents/Resources, Contents/Extensions,
// Contents/XPCServices) whose information dictionary is a property list.
// A program that is a bare executable file (in no bundle) stands for its own
// bundle: its folder, with the information dictionary built into the file
// (platform/bundle/embedded_property_list.h).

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
  // What a bare executable stands for: its folder, with the information
  // dictionary built into the file. Nothing unless `executable` is a file.
  static std::optional<Bundle> openBare(const std::filesystem::path& executable);
  // The bundle that holds `executable` (Contents/MacOS/<name>), else
  // openBare(executable).
  static std::optional<Bundle> forExecutable(const std::filesystem::path& executable);
  // forExecutable() of the running executable.
  static const Bundle& main();
  // The bundle folder that holds a file inside Contents/, if any.
  static std::optional<std::filesystem::path> bundlePathContaining(const std::filesystem::path& file);

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path contentsPath() const { return path_ / "Contents"; }
  std::filesystem::path infoPlistPath() const { return contentsPath() / "Info.plist"; }
  const PropertyList& infoDictionary() const { return info_; }
  const PropertyList* object(std::string_view key) const { return info_.find(key); }

  std::optional<std::string> identifier() const;  // CFBundleIdentifier
  // Contents/MacOS/<CFBundleExecutable>, when the dictionary names one; for a
  // bare executable, the file itself.
  std::optional<std::filesystem::path> executablePath() const;
  // The executable file when it is all there is of this bundle.
  const std::optional<std::filesystem::path>& bareExecutable() const { return bareExecutable_; }

private:
  Bundle(std::filesystem::path path, PropertyList info, std::optional<std::filesystem::path> bareExecutable = {})
      : path_(std::move(path)), info_(std::move(info)), bareExecutable_(std::move(bareExecutable)) {}

  std::filesystem::path path_;
  PropertyList info_;
  std::optional<std::filesystem::path> bareExecutable_;
};

}  // namespace quarn::bundle
