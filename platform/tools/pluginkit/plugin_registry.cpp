/*
 * Keeps the list of registered plug-in builds in one JSON file. Reads take no lock: updateRegistry
 * replaces the file by a rename, so a reader gets either the old list or the new one, whole.
 * Writers take turns on a lock file, and each changes the list it read while holding the lock. The
 * lookups by identifier and by file-system type read the file anew on every call. A single
 * malformed entry makes the whole read throw RegistryError.
 */
#include "platform/tools/pluginkit/plugin_registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/system/fd_io.h"
#include "platform/system/system_paths.h"
#include "platform/system/unique_fd.h"

namespace quarn::pluginkit {
namespace {

[[noreturn]] void fail(const std::filesystem::path& file, std::string_view what) {
  throw RegistryError(fmt::format("plug-in registry {}: {}", file.string(), what));
}

// Has to be called straight after the failed call, before anything else can change errno.
[[noreturn]] void failErrno(const std::filesystem::path& file, std::string_view call) {
  fail(file, fmt::format("{} failed: {}", call, std::strerror(errno)));
}

std::vector<Registration> parse(const std::filesystem::path& file, const std::string& text) {
  // With exceptions turned off, a syntax error gives a discarded value, so it ends in the same
  // RegistryError as a wrong shape.
  nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) fail(file, "not a JSON object");
  auto plugins = document.find("plugins");
  if (plugins == document.end() || !plugins->is_array()) fail(file, "no \"plugins\" array");
  std::vector<Registration> registrations;
  for (const auto& entry : *plugins) {
    if (!entry.is_object()) fail(file, "a plug-in entry is not an object");
    auto text = [&](const char* key) -> std::string {
      auto value = entry.find(key);
      if (value == entry.end() || !value->is_string()) fail(file, fmt::format("a plug-in entry has no string \"{}\"", key));
      return value->get<std::string>();
    };
    Registration registration;
    registration.identifier = text("identifier");
    registration.version = text("version");
    registration.path = text("path");
    auto enabled = entry.find("enabled");
    if (enabled == entry.end() || !enabled->is_boolean()) fail(file, "a plug-in entry has no boolean \"enabled\"");
    registration.enabled = enabled->get<bool>();
    if (!registration.path.is_absolute()) fail(file, "a plug-in path is not absolute");
    registrations.push_back(std::move(registration));
  }
  return registrations;
}

std::string serialize(const std::vector<Registration>& registrations) {
  nlohmann::json plugins = nlohmann::json::array();
  for (const auto& registration : registrations) {
    plugins.push_back({{"identifier", registration.identifier},
                       {"version", registration.version},
                       {"path", registration.path.string()},
                       {"enabled", registration.enabled}});
  }
  return nlohmann::json{{"plugins", plugins}}.dump(2) + "\n";
}

}  // namespace

std::filesystem::path registryPath() { return system::systemPath(system::SystemPath::pluginRegistry); }

std::vector<Registration> readRegistry(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  if (!stream) {
    // A missing file counts as an empty registry, which lets the first update create it.
    if (errno == ENOENT) return {};
    failErrno(file, "open");
  }
  std::ostringstream text;
  text << stream.rdbuf();
  if (stream.bad()) failErrno(file, "read");
  return parse(file, text.str());
}

// The callback runs with the lock held. It must not call updateRegistry for the same file, since
// the inner flock would wait for the outer one forever. If it throws, the registry stays as it
// was.
void updateRegistry(const std::function<void(std::vector<Registration>&)>& change,
                    const std::filesystem::path& file) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) fail(file, fmt::format("creating its folder failed: {}", error.message()));

  // The lock needs a file of its own: the rename puts a new file in the registry's place, and a
  // lock on the old one would no longer hold off later writers.
  const auto lockPath = file.string() + ".lock";
  system::UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!lock) failErrno(file, "open of the lock file");
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) failErrno(file, "flock");
  }

  std::vector<Registration> registrations = readRegistry(file);
  change(registrations);

  // The fixed name is enough because only the holder of the lock writes it. It lies in the
  // registry's folder, as rename can't cross file systems.
  const auto temporary = file.string() + ".new";
  system::UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out) failErrno(file, "open of the new registry");
  if (!system::writeAll(out.get(), serialize(registrations))) failErrno(file, "write");
  // The data is flushed before the rename, so that a crash can't leave the new name on a file
  // whose content never reached the disk.
  if (::fsync(out.get()) != 0) failErrno(file, "fsync");
  out.reset();
  if (::rename(temporary.c_str(), file.c_str()) != 0) failErrno(file, "rename");
}

std::vector<Registration> registrationsOf(std::string_view identifier, const std::filesystem::path& file) {
  std::vector<Registration> matching;
  for (auto& registration : readRegistry(file)) {
    if (registration.identifier == identifier) matching.push_back(std::move(registration));
  }
  return matching;
}

std::string moduleIdentifierForType(std::string_view fileSystemType) {
  return fmt::format("kx.quarn.app.fsmodule.{}", fileSystemType);
}

// The first enabled entry in file order wins. An empty result covers both an unregistered type and
// one whose entries are all disabled; registrationsOf tells the two apart.
std::optional<Registration> enabledModuleForType(std::string_view fileSystemType,
                                                 const std::filesystem::path& file) {
  for (auto& registration : registrationsOf(moduleIdentifierForType(fileSystemType), file)) {
    if (registration.enabled) return std::move(registration);
  }
  return std::nullopt;
}

}  // namespace quarn::pluginkit
