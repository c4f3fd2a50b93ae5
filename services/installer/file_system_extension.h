#pragma once
// The file-system module builds that sit in the host application's bundle
// (its Contents/Extensions app extensions) and their registrations with the
// system's plug-in registry.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/bundle/bundle.h"
#include "platform/runtime/async.h"
#include "platform/system/system_version.h"
#include "services/installer/install_environment.h"

namespace quarn::installer {

class FileSystemExtension {
public:
  FileSystemExtension(std::string identifier, std::int64_t version)
      : identifier_(std::move(identifier)), version_(version) {}

  static const FileSystemExtension& urlBuild();    // kx.quarn.app.fsmodule.quarn
  static const FileSystemExtension& localBuild();  // kx.quarn.app.fsmodule.quarn-local
  // The builds to register on `version`: from 26.0 the URL build and the local
  // build, from 15.4 the local build, else none.
  static std::vector<const FileSystemExtension*> availableOn(const system::SystemVersion& version);

  const std::string& identifier() const { return identifier_; }
  std::int64_t version() const { return version_; }

  // The build's bundle among the host application's app extensions, looked
  // up anew on every use; nothing (logged) when it is not there.
  std::optional<bundle::Bundle> bundle(const InstallEnvironment& environment) const;
  // Where the registry holds this build; empty (logged) when the query fails.
  runtime::Async<std::vector<std::string>> registeredPaths() const;
  // Adds the build's bundle path to the registry.
  runtime::Async<bool> registerBundle(const InstallEnvironment& environment) const;
  // Removes `path` (the build's bundle path when none) from the registry.
  runtime::Async<bool> deregister(std::optional<std::string> path, const InstallEnvironment& environment) const;

private:
  std::string identifier_;
  std::int64_t version_;
};

// The host application's bundle: three folders above the service's bundle.
// Nothing (logged) when it cannot be opened.
std::optional<bundle::Bundle> appBundle(const InstallEnvironment& environment);

// Registers each build of the running system that is not registered at its
// own bundle path (each re-registered when forced); appends the identifier of
// each that fails to `failed`.
runtime::Async<void> installFileSystemExtensions(bool force, std::vector<std::string>& failed,
                                                 const InstallEnvironment& environment);

}  // namespace quarn::installer
