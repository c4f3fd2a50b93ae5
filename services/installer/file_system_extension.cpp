/*
 * Brings the plug-in registry in line with the builds found in the host application's bundle.
 * installFileSystemExtensions() takes the builds for the running system one at a time: it queries
 * the registered paths, removes them all when forced, skips the build when its own path is among
 * them and otherwise adds it. Tool errors and missing bundles become log lines, empty lists and
 * false on the way up, so one build's failure does not keep the next from being tried.
 */
#include "services/installer/file_system_extension.h"

#include <exception>

#include "foundation/bundle_helpers.h"
#include "services/installer/installer_logger.h"
#include "services/installer/plugin_kit.h"

namespace quarn::installer {

const FileSystemExtension& FileSystemExtension::urlBuild() {
  static const FileSystemExtension build("kx.quarn.app.fsmodule.quarn", 11);
  return build;
}

const FileSystemExtension& FileSystemExtension::localBuild() {
  static const FileSystemExtension build("kx.quarn.app.fsmodule.quarn-local", 11);
  return build;
}

std::vector<const FileSystemExtension*> FileSystemExtension::availableOn(const system::SystemVersion& version) {
  // The order matters: version 26 also satisfies the 15.4 check, which alone would leave out the
  // URL build. The pointers refer to function statics, so callers need not manage their lifetime.
  if (version.atLeast(26)) return {&urlBuild(), &localBuild()};
  if (version.atLeast(15, 4)) return {&localBuild()};
  return {};
}

std::optional<bundle::Bundle> appBundle(const InstallEnvironment& environment) {
  auto path = environment.serviceBundle;
  // From quarn.app/Contents/XPCServices/name.xpc the steps drop name.xpc, then XPCServices, then
  // Contents, which leaves quarn.app.
  for (int level = 0; level < 3; ++level) path = path.parent_path();
  auto app = bundle::Bundle::open(path);
  if (!app) installerLogger().error("Failed to locate app bundle");
  return app;
}

std::optional<bundle::Bundle> FileSystemExtension::bundle(const InstallEnvironment& environment) const {
  if (auto app = appBundle(environment)) {
    for (auto& extension : foundation::appExtensions(*app)) {
      if (extension.identifier() == identifier_) return std::move(extension);
    }
  }
  installerLogger().error("Failed to locate file system %s", identifier_);
  return std::nullopt;
}

runtime::Async<std::vector<std::string>> FileSystemExtension::registeredPaths() const {
  try {
    co_return co_await PluginKit::paths(identifier_);
  } catch (const std::exception& error) {
    installerLogger().error("Failed to retrieve plugin paths for identifier %s: %@", identifier_, error.what());
  }
  // An empty list also means not registered, so after a failed query the installer adds the build
  // rather than skipping it.
  co_return std::vector<std::string>{};
}

runtime::Async<bool> FileSystemExtension::registerBundle(const InstallEnvironment& environment) const {
  auto build = bundle(environment);
  if (!build) co_return false;
  const std::string path = build->path().string();
  try {
    co_return co_await PluginKit::add(path);
  } catch (const std::exception& error) {
    installerLogger().error("Failed to add plugin %s located at %s: %@", identifier_, path, error.what());
  }
  co_return false;
}

runtime::Async<bool> FileSystemExtension::deregister(std::optional<std::string> path,
                                                     const InstallEnvironment& environment) const {
  if (!path) {
    auto build = bundle(environment);
    if (!build) co_return false;
    path = build->path().string();
  }
  try {
    co_return co_await PluginKit::remove(*path);
  } catch (const std::exception& error) {
    installerLogger().error("Failed to remove plugin %s located at %s: %@", identifier_, *path, error.what());
  }
  co_return false;
}

runtime::Async<void> installFileSystemExtensions(bool force, std::vector<std::string>& failed,
                                                 const InstallEnvironment& environment) {
  for (const FileSystemExtension* build : FileSystemExtension::availableOn(system::systemVersion())) {
    const auto& identifier = build->identifier();
    auto registered = co_await build->registeredPaths();
    if (force) {
      for (const auto& path : registered) {
        if (co_await build->deregister(path, environment)) {
          installerLogger().info("Successfully deregistered file system extension %s located at %s", identifier, path);
        } else {
          installerLogger().error("Failed to deregister file system extension %s located at %s", identifier, path);
        }
      }
      // Cleared even when a removal failed, so a forced run goes on to add the build in every
      // case.
      registered.clear();
    }
    if (!registered.empty()) {
      auto own = build->bundle(environment);
      // A registration at another path, such as another copy of the application, does not count,
      // and the build is added beside it. The comparison is of exact strings, so the tool has to
      // print the path as the bundle spells it.
      if (own && std::find(registered.begin(), registered.end(), own->path().string()) != registered.end()) {
        installerLogger().info("File system extension %s already registered", identifier);
        continue;
      }
    }
    if (co_await build->registerBundle(environment)) {
      installerLogger().info("Sucessfully registered file system extension %s", identifier);
    } else {
      installerLogger().info("Failed to register file system extension %s", identifier);
      // The outcome of the add alone decides this; failed removals are only logged.
      failed.push_back(identifier);
    }
  }
}

}  // namespace quarn::installer
