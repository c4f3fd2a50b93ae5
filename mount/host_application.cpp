/*
 * Locates the host application by asking the dynamic linker which file holds this code and
 * climbing from there; both lookups return nothing unless the file exists.
 */
#include "mount/host_application.h"

#include <dlfcn.h>
#include <unistd.h>

#include <system_error>

#include "platform/system/system_paths.h"

namespace quarn::mount {
namespace {

std::filesystem::path hostApplication() { return fileSystemBundle() / "Contents" / "Resources" / "quarn.app"; }

}  // namespace

std::filesystem::path fileSystemBundle() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&fileSystemBundle), &info) != 0 && info.dli_fname != nullptr) {
    std::filesystem::path library(info.dli_fname);
    // For /a.fs/Contents/Frameworks/b.framework/Versions/A/b the climb stops at b.framework, and
    // three more parents give /a.fs. Reaching the root ends the loop.
    for (auto folder = library.parent_path(); folder.has_relative_path(); folder = folder.parent_path()) {
      if (folder.extension() == ".framework") return folder.parent_path().parent_path().parent_path();
    }
  }
  return system::systemPath(system::SystemPath::fileSystemBundle);
}

std::optional<std::filesystem::path> hostApplicationExecutable() {
  auto executable = hostApplication() / "Contents" / "MacOS" / "quarn";
  std::error_code error;
  // The error_code overload turns a failed lookup into false instead of an exception.
  if (!std::filesystem::is_regular_file(executable, error) || ::access(executable.c_str(), X_OK) != 0) {
    return std::nullopt;
  }
  return executable;
}

std::optional<std::filesystem::path> hostApplicationIcon() {
  auto icon = hostApplication() / "Contents" / "Resources" / "AppIcon.icns";
  std::error_code error;
  if (!std::filesystem::is_regular_file(icon, error)) return std::nullopt;
  return icon;
}

}  // namespace quarn::mount
