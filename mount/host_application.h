#pragma once
// Where the library finds the host application "quarn.app": among the
// resources of the file-system bundle, which lies three levels above the
// framework bundle that holds this library (framework, Frameworks, Contents).
// A library loaded from outside a framework bundle (a build tree) uses the
// file-system bundle of the system root instead.

#include <filesystem>
#include <optional>

namespace quarn::mount {

std::filesystem::path fileSystemBundle();
// The host application's executable, Contents/MacOS/quarn; nothing when it
// is missing or not executable.
std::optional<std::filesystem::path> hostApplicationExecutable();
// The alerts' icon, the host application's resource AppIcon.icns.
std::optional<std::filesystem::path> hostApplicationIcon();

}  // namespace quarn::mount
