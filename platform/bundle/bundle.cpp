#include "platform/bundle/bundle.h"

#include <system_error>
#include <unistd.h>

namespace quarn::bundle {

std::optional<Bundle> Bundle::open(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) return std::nullopt;
  PropertyList info;
  try {
    auto plist = path / "Contents" / "Info.plist";
    if (std::filesystem::exists(plist, error)) info = readPropertyList(plist);
  } catch (const PropertyListError&) {
    info = PropertyList();  // a broken dictionary reads as empty, like a missing one
  }
  if (!info.as<PropertyList::Dictionary>()) info = PropertyList();
  return Bundle(path, std::move(info));
}

std::optional<std::filesystem::path> Bundle::bundlePathContaining(const std::filesystem::path& file) {
  for (auto folder = file.parent_path(); !folder.empty() && folder != folder.root_path(); folder = folder.parent_path()) {
    if (folder.filename() == "Contents") return folder.parent_path();
  }
  return std::nullopt;
}

const Bundle& Bundle::main() {
  static const Bundle bundle = [] {
    std::error_code error;
    auto executable = std::filesystem::canonical("/proc/self/exe", error);
    auto path = bundlePathContaining(executable).value_or(executable.parent_path());
    return *open(path);
  }();
  return bundle;
}

std::optional<std::string> Bundle::identifier() const {
  const auto* value = info_.string("CFBundleIdentifier");
  return value ? std::optional(*value) : std::nullopt;
}

std::optional<std::filesystem::path> Bundle::executablePath() const {
  const auto* name = info_.string("CFBundleExecutable");
  if (!name || name->empty()) return std::nullopt;
  return contentsPath() / "MacOS" / *name;
}

}  // namespace quarn::bundle
