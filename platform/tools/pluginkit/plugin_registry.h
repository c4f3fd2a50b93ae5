#pragma once
// The plug-in registry of the system root (SystemPath::pluginRegistry): which
// file-system module builds are registered, at which bundle path, and whether
// each registration is enabled. The pluginkit stand-in changes it; the mount
// stand-in reads it to find the build that serves a file-system type.
//
// The file is one JSON object:
//   {"plugins": [{"identifier": "kx.quarn.app.fsmodule.quarn",
//                 "version": "11", "path": "/abs/.../quarn.appex",
//                 "enabled": true}, ...]}
// in registration order. A path is registered at most once. Changes take an
// exclusive lock on a file beside the registry and replace the registry by a
// rename, so readers always see a whole file and concurrent writers never
// lose each other's changes.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::pluginkit {

class RegistryError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct Registration {
  std::string identifier;  // the build's bundle identifier
  std::string version;     // its CFBundleVersion, empty when it has none
  std::filesystem::path path;  // absolute path of the build's bundle
  bool enabled = true;
  friend bool operator==(const Registration&, const Registration&) = default;
};

// The registry file of the current system root.
std::filesystem::path registryPath();

// Every registration, in order; an absent file is an empty registry. Throws
// RegistryError (naming the file) when the file cannot be read or is not a
// registry.
std::vector<Registration> readRegistry(const std::filesystem::path& file = registryPath());

// Runs `change` on the registrations under the registry's lock and writes the
// result back. Throws RegistryError when the registry cannot be read, locked
// or written, and passes on what `change` throws (nothing is written then).
void updateRegistry(const std::function<void(std::vector<Registration>&)>& change,
                    const std::filesystem::path& file = registryPath());

// The registrations of one identifier, in order.
std::vector<Registration> registrationsOf(std::string_view identifier,
                                          const std::filesystem::path& file = registryPath());

// The bundle identifier of the module build that serves a file-system type:
// "quarn" -> "kx.quarn.app.fsmodule.quarn", "quarn-local" ->
// "kx.quarn.app.fsmodule.quarn-local".
std::string moduleIdentifierForType(std::string_view fileSystemType);

// The first enabled registration of the build serving `fileSystemType`.
std::optional<Registration> enabledModuleForType(std::string_view fileSystemType,
                                                 const std::filesystem::path& file = registryPath());

}  // namespace quarn::pluginkit
