/*
 * Keeps the kernel-extension record as one JSON document and answers each query and change from
 * it. The public functions go through updateState, which locks, reads, runs a callback on the
 * parsed state and replaces the file; queries take the same path with a callback that only copies.
 * Loading writes an extension's entry together with its types and settings, and unloading uses
 * that entry to find what to withdraw. Nothing is cached between calls, so separate processes work
 * on the same state.
 */
#include "platform/tools/kext/kext_manager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/bundle/property_list.h"
#include "platform/system/system_paths.h"
#include "platform/system/unique_fd.h"

namespace quarn::kext {

namespace {

using nlohmann::json;

json emptyState() {
  return json{{"loaded", json::object()}, {"fileSystems", json::array()}, {"settings", json::object()},
              {"refusals", json::object()}};
}

// A missing file counts as the empty state, and absent top-level keys are filled in, so callers
// may index all four without checking. Malformed JSON throws, which leaves the file as it was.
json readState(const std::filesystem::path& file) {
  std::ifstream stream(file);
  if (!stream) return emptyState();
  json state = json::parse(stream);
  const json defaults = emptyState();
  for (const auto& [key, value] : defaults.items()) {
    if (!state.contains(key)) state[key] = value;
  }
  return state;
}

// Runs `change` on the state under the lock and writes it back; returns
// what `change` returns.
template <class Change>
auto updateState(Change change) {
  const auto file = statePath();
  std::filesystem::create_directories(file.parent_path());
  // The lock needs a file of its own: the rename below puts a new file at the state's path, so a
  // lock on the state file would stay with the replaced one.
  const auto lockPath = file.string() + ".lock";
  auto lock = system::UniqueFd::adopt(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock || ::flock(lock.get(), LOCK_EX) != 0) {
    throw std::system_error(errno, std::generic_category(), "lock " + lockPath);
  }
  json state = readState(file);
  // An exception from the callback leaves before anything is written; a returned error code does
  // not, and the state is still written back.
  auto result = change(state);
  // One fixed name is enough, since the lock is held until the function returns.
  const auto temporary = file.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << state.dump();
    if (!out) throw std::runtime_error("cannot write " + temporary);
  }
  // The stream is closed by the end of its block, so its buffer is flushed before the new file
  // takes the state's place.
  std::filesystem::rename(temporary, file);
  return result;
}

json readLocked() {
  return updateState([](json& state) { return state; });
}

// Withdraws one copy of a type for each time the entry lists it. If two extensions registered "x",
// the list holds it twice, and unloading one leaves the other's copy.
void unregister(json& state, const json& extension) {
  for (const auto& type : extension.value("fileSystemTypes", json::array())) {
    auto& types = state["fileSystems"];
    for (auto it = types.begin(); it != types.end(); ++it) {
      if (*it == type) {
        types.erase(it);
        break;
      }
    }
  }
  for (const auto& setting : extension.value("settings", json::array())) state["settings"].erase(setting.get<std::string>());
}

// Indexing a const json object needs the key to exist; readState guarantees "refusals".
std::optional<std::int32_t> refusal(const json& state, const char* operation) {
  if (!state["refusals"].contains(operation)) return std::nullopt;
  return state["refusals"][operation].get<std::int32_t>();
}

}  // namespace

std::filesystem::path statePath() { return system::systemRoot() / "var/db/quarn/kext.json"; }

std::map<std::string, LoadedExtension> loadedExtensions() {
  json state = readLocked();
  std::map<std::string, LoadedExtension> result;
  for (const auto& [identifier, entry] : state["loaded"].items()) {
    LoadedExtension extension;
    extension.identifier = identifier;
    if (entry.contains("version") && entry["version"].is_string()) extension.version = entry["version"].get<std::string>();
    extension.path = entry.value("path", "");
    extension.fileSystemTypes = entry.value("fileSystemTypes", std::vector<std::string>{});
    extension.settings = entry.value("settings", std::vector<std::string>{});
    result.emplace(identifier, std::move(extension));
  }
  return result;
}

// The bundle is read before the lock is taken, so an unreadable or unidentified bundle gets its
// own code even while a refusal is set.
std::int32_t loadExtension(const std::filesystem::path& bundle) {
  bundle::PropertyList info;
  try {
    info = bundle::readPropertyList(bundle / "Contents" / "Info.plist");
  } catch (const std::exception&) {
    return returnNotFound;
  }
  const std::string* identifier = info.string("CFBundleIdentifier");
  if (!identifier || identifier->empty()) return returnValidation;
  json entry{{"path", bundle.string()}, {"fileSystemTypes", json::array()}, {"settings", json::array()}};
  if (const std::string* version = info.string("CFBundleVersion")) entry["version"] = *version;
  json settings = json::object();
  if (const auto* types = info.find("QuarnFileSystemTypes")) {
    if (const auto* array = types->as<bundle::PropertyList::Array>()) {
      for (const auto& type : *array) {
        if (const auto* text = type.as<std::string>()) entry["fileSystemTypes"].push_back(*text);
      }
    }
  }
  if (const auto* values = info.find("QuarnKernelSettings")) {
    if (const auto* dictionary = values->as<bundle::PropertyList::Dictionary>()) {
      for (const auto& [name, value] : *dictionary) {
        const auto* number = value.as<std::int64_t>();
        // A value that is no integer becomes 0; a wider one keeps its low 32 bits, so 4294967297
        // becomes 1.
        settings[name] = number ? static_cast<std::int32_t>(*number) : 0;
        entry["settings"].push_back(name);
      }
    }
  }
  return updateState([&](json& state) -> std::int32_t {
    if (auto code = refusal(state, "load")) return *code;
    // Checked before anything is registered, so a second load adds no duplicate types and resets
    // no settings.
    if (state["loaded"].contains(*identifier)) return returnInUse;
    for (const auto& type : entry["fileSystemTypes"]) state["fileSystems"].push_back(type);
    for (const auto& [name, value] : settings.items()) state["settings"][name] = value;
    state["loaded"][*identifier] = entry;
    return returnSuccess;
  });
}

std::int32_t unloadExtension(const std::string& identifier) {
  return updateState([&](json& state) -> std::int32_t {
    if (auto code = refusal(state, "unload")) return *code;
    if (!state["loaded"].contains(identifier)) return returnNotFound;
    // Must come before the erase, because it reads the entry by reference.
    unregister(state, state["loaded"][identifier]);
    state["loaded"].erase(identifier);
    return returnSuccess;
  });
}

bool fileSystemTypeRegistered(const std::string& type) {
  json state = readLocked();
  for (const auto& registered : state["fileSystems"]) {
    if (registered == type) return true;
  }
  return false;
}

std::optional<std::int32_t> readSetting(const std::string& name) {
  json state = readLocked();
  if (!state["settings"].contains(name)) {
    // Set after the state has been read, so the file calls cannot overwrite it.
    errno = ENOENT;
    return std::nullopt;
  }
  return state["settings"][name].get<std::int32_t>();
}

bool writeSetting(const std::string& name, std::int32_t value) {
  return updateState([&](json& state) {
    if (!state["settings"].contains(name)) {
      errno = ENOENT;
      return false;
    }
    state["settings"][name] = value;
    return true;
  });
}

void setRefusal(Operation operation, std::optional<std::int32_t> code) {
  const char* key = operation == Operation::load ? "load" : "unload";
  updateState([&](json& state) {
    // Zero clears the refusal: stored, it would make a load report success without loading.
    if (code && *code != 0) state["refusals"][key] = *code;
    else state["refusals"].erase(key);
    // updateState keeps the callback's result in a variable, so the callback must return some
    // value.
    return 0;
  });
}

// Registering adds the type only if absent; withdrawing removes every copy, so "a" taken from a,
// b, a leaves b.
void setFileSystemTypeRegistered(const std::string& type, bool registered) {
  updateState([&](json& state) {
    auto& types = state["fileSystems"];
    bool present = false;
    for (auto it = types.begin(); it != types.end();) {
      if (*it != type) {
        ++it;
      } else if (registered) {
        present = true;
        ++it;
      } else {
        // Erasing invalidates the iterator, so the loop goes on from the one returned.
        it = types.erase(it);
      }
    }
    if (registered && !present) types.push_back(type);
    return 0;
  });
}

}  // namespace quarn::kext
