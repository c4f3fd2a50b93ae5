/*
 * Brings the kernel extension to the state a request asks for: loaded at the bundle's version with
 * its settings made, or unloaded. ensureLoaded and ensureUnloaded both begin from checkLoaded,
 * which asks the system each time, so no state is cached here. What they share is one lock, held
 * for the whole of either call. The helpers return status numbers or flags, and the two public
 * functions turn those into their error types.
 */
#include "daemon/kernel_extension.h"

#include <unistd.h>

#include <mutex>
#include <vector>

#include "daemon/daemon_logger.h"
#include "daemon/daemon_parameters.h"
#include "foundation/bundle_helpers.h"
#include "platform/system/administrators.h"
#include "platform/tools/kext/kext_manager.h"

namespace quarn::daemon::KernelExtension {

namespace {

namespace States = qnxpc::KernelExtensionStates;
namespace LoadErrors = qnxpc::LoadKernelExtensionErrors;

// The mutex is not recursive: neither ensureLoaded nor ensureUnloaded may call the other while
// holding it.
std::mutex& changeLock() {
  static std::mutex lock;
  return lock;
}

std::int32_t load(const std::filesystem::path& resolved) {
  daemonLogger().info("Load kernel extension %s", resolved.string());
  std::int32_t result = kext::loadExtension(resolved);
  // A failed load still counts as success when the file system type is registered. A result of 5
  // becomes 0 with the type registered and stays 5 without it.
  if (result == 0 || kext::fileSystemTypeRegistered(fileSystemType)) return 0;
  return result;
}

std::int32_t unload(const std::string& identifier) {
  daemonLogger().info("Unload kernel extension %s", identifier);
  return kext::unloadExtension(identifier);
}

bool ensureInitialized() {
  std::optional<std::int32_t> initialized = kext::readSetting(initializedSetting);
  if (!initialized) {
    daemonLogger().error("Failed to get %s system information", initializedSetting);
    return false;
  }
  // A marker other than 0 means the settings were made before, so the group is not written again.
  if (*initialized != 0) return true;
  std::optional<gid_t> admin = system::administratorGroup();
  if (!admin) {
    daemonLogger().error("Failed to look up admin group %s", adminGroupName);
    return false;
  }
  if (!kext::writeSetting(adminGroupSetting, static_cast<std::int32_t>(*admin))) {
    daemonLogger().error("Failed to set %s system information", adminGroupSetting);
    return false;
  }
  // The marker is written last: if the group could not be set, it stays 0 and the next
  // ensureLoaded tries again.
  if (!kext::writeSetting(initializedSetting, 1)) {
    daemonLogger().error("Failed to set %s system information", initializedSetting);
    return false;
  }
  return true;
}

// An invalid extension is still in the kernel and must be unloadable, so it yields its identifier
// just as a loaded one does.
std::optional<std::string> loadedIdentifier(const qnxpc::KernelExtensionState& state) {
  if (const auto* loaded = std::get_if<States::loaded>(&state)) return loaded->identifier;
  if (const auto* invalid = std::get_if<States::invalid>(&state)) return invalid->identifier;
  return std::nullopt;
}

}  // namespace

qnxpc::KernelExtensionState checkLoaded() {
  for (const auto& [identifier, extension] : kext::loadedExtensions()) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The first match decides the answer.
    if (identifier.rfind(identifierPrefix, 0) != 0) continue;
    if (!extension.version) return States::invalid{identifier};
    if (!kext::fileSystemTypeRegistered(fileSystemType)) return States::invalid{identifier};
    return States::loaded{identifier, *extension.version};
  }
  return States::notLoaded{};
}

void ensureLoaded(const std::filesystem::path& bundlePath) {
  std::lock_guard serialised(changeLock());
  // One path from here on: the one checked is the one loaded, whatever a
  // link in the given path is made to point at later.
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(bundlePath, error);
  std::optional<bundle::Bundle> bundle = error ? std::nullopt : bundle::Bundle::open(resolved);
  if (!bundle) throw qnxpc::LoadKernelExtensionError(LoadErrors::bundleNotFound{});
  // All checks of the bundle come before any unload, so a rejected bundle leaves the running
  // extension in place.
  if (!foundation::verifySignature(*bundle, Parameters::kernelExtensionSigningRequirement())) {
    throw qnxpc::LoadKernelExtensionError(LoadErrors::bundleDamaged{});
  }
  std::optional<std::string> version = foundation::bundleVersion(*bundle);
  if (!version) throw qnxpc::LoadKernelExtensionError(LoadErrors::bundleDamaged{});

  qnxpc::KernelExtensionState state = checkLoaded();
  const auto* loaded = std::get_if<States::loaded>(&state);
  // Versions are compared for equality only: with 2.1 loaded, a 2.1 bundle changes nothing, while
  // 2.0 and 2.2 both replace it.
  if (loaded && loaded->version == *version) {
    daemonLogger().info("Kernel extension already loaded");
  } else {
    if (auto identifier = loadedIdentifier(state)) {
      std::int32_t result = unload(*identifier);
      if (result != 0) throw qnxpc::LoadKernelExtensionError(LoadErrors::unloadFailed{result});
    }
    // By now the previous extension is gone, and a failed load does not bring it back.
    std::int32_t result = load(resolved);
    if (result != 0) throw qnxpc::LoadKernelExtensionError(LoadErrors::loadFailed{result});
  }
  // This runs even when nothing had to be loaded, so settings that failed to be made earlier get
  // another try.
  if (!ensureInitialized()) throw qnxpc::LoadKernelExtensionError(LoadErrors::initializingSystemInformationFailed{});
}

void ensureUnloaded() {
  std::lock_guard serialised(changeLock());
  std::optional<std::string> identifier = loadedIdentifier(checkLoaded());
  if (!identifier) {
    daemonLogger().info("Kernel extension not loaded");
    return;
  }
  std::int32_t result = unload(*identifier);
  if (result != 0) throw qnxpc::UnloadKernelExtensionError(qnxpc::UnloadKernelExtensionErrors::unloadFailed{result});
}

}  // namespace quarn::daemon::KernelExtension
