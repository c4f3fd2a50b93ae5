/*
 * Keeps each suite as a map in memory, backed by one JSON file. A UserDefaults looks up its Store
 * in a registry keyed by file path, loading the file only when no live store exists, and its
 * getters and setters then work on that map under the store's mutex. Changes reach the disk only
 * through synchronize, which rewrites the whole file. SecretStore sits on top as a suite of its
 * own and saves after each change.
 */
#include "platform/defaults/user_defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/system/environment.h"
#include "platform/encoding/base64.h"

namespace quarn::defaults {
namespace fs = std::filesystem;
using nlohmann::json;

// The mutex guards values. The path is set before the store is shared and is not changed
// afterwards, so file() reads it without locking.
struct UserDefaults::Store {
  std::mutex mutex;
  fs::path file;
  std::map<std::string, Value> values;
};

namespace {

// Guards both the folder override and the registry below.
std::mutex registryMutex;
std::optional<fs::path> folderOverride;
// Weak pointers, so a store lives as long as some UserDefaults uses it. When the last one goes,
// changes that were not synchronized are lost and the next object reads the file again.
std::map<fs::path, std::weak_ptr<UserDefaults::Store>> loaded;

json encode(const Value& value) {
  return std::visit(
      [](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        // JSON has no byte type, so bytes become an object with base64 under "data". That shape
        // lets decode tell them from an ordinary string.
        if constexpr (std::is_same_v<T, Data>)
          return json{{"data", encoding::base64Encode(v.bytes)}};
        else
          return json(v);
      },
      value);
}

// Reverses encode by looking at the JSON type. Integers and floats stay apart because a double of
// 2 is written as 2.0 and is read back as a float.
std::optional<Value> decode(const json& value) {
  if (value.is_string()) return Value(value.get<std::string>());
  if (value.is_boolean()) return Value(value.get<bool>());
  if (value.is_number_integer()) return Value(value.get<std::int64_t>());
  if (value.is_number_float()) return Value(value.get<double>());
  if (value.is_array()) {
    StringArray strings;
    for (const auto& element : value) {
      // One element that is not a string rejects the whole array; an empty array decodes to an
      // empty list.
      if (!element.is_string()) return std::nullopt;
      strings.push_back(element.get<std::string>());
    }
    return Value(std::move(strings));
  }
  if (value.is_object() && value.contains("data") && value["data"].is_string())
    if (auto bytes = encoding::base64DecodeToString(value["data"].get<std::string>())) return Value(Data{*bytes});
  return std::nullopt;
}

// A file that cannot be opened leaves the store empty. Entries that do not decode are skipped one
// by one, and the rest still load.
void load(UserDefaults::Store& store) {
  std::ifstream in(store.file);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, a syntax error gives a discarded value, which is not an object and
  // so ends at the next check.
  json document = json::parse(text.str(), nullptr, false);
  if (!document.is_object()) return;  // a damaged file reads as empty
  for (auto& [key, value] : document.items())
    if (auto decoded = decode(value)) store.values[key] = *decoded;
}

// Writes a temporary file beside the target and renames it over the target, so a reader sees
// either the old content or the new. Being in the same folder keeps the rename within one file
// system.
bool save(const UserDefaults::Store& store) {
  json document = json::object();
  for (auto& [key, value] : store.values) document[key] = encode(value);
  std::error_code error;
  // The error is not looked at here: if the folder is missing, the open below fails and save
  // returns false.
  fs::create_directories(store.file.parent_path(), error);
  ::chmod(store.file.parent_path().c_str(), 0700);
  fs::path temporary = store.file;
  temporary += ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string text = document.dump(2);
  // A short write counts as failure. The fsync comes before the rename so that the final name does
  // not point to data that has not reached the disk.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // close stands first so that it runs even after a failed write; the other way round, the
  // descriptor would leak.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temporary.c_str(), store.file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

// Takes registryMutex itself, so it must not be called with that lock held. An empty
// XDG_CONFIG_HOME counts as unset, and without HOME the result is /tmp/.config/quarn.
fs::path configurationFolder() {
  {
    std::lock_guard lock(registryMutex);
    if (folderOverride) return *folderOverride;
  }
  if (auto xdg = system::environmentValue("XDG_CONFIG_HOME"); xdg && !xdg->empty()) return fs::path(*xdg) / "quarn";
  auto home = system::environmentValue("HOME");
  return fs::path(home.value_or("/tmp")) / ".config" / "quarn";
}

void setConfigurationFolderForTesting(std::optional<fs::path> folder) {
  std::lock_guard lock(registryMutex);
  folderOverride = std::move(folder);
  // Objects that already exist keep their old store and path; only those made later use the new
  // folder.
  loaded.clear();
}

void forgetLoadedSuitesForTesting() {
  std::lock_guard lock(registryMutex);
  loaded.clear();
}

UserDefaults::UserDefaults(std::string suiteName) : suiteName_(std::move(suiteName)) {
  // Worked out before the lock is taken, because configurationFolder locks the same non-recursive
  // mutex.
  fs::path file = configurationFolder() / (suiteName_ + ".json");
  std::lock_guard lock(registryMutex);
  // Indexing adds an empty entry for a new path, and lock gives null both for that and for an
  // expired store.
  if (auto existing = loaded[file].lock()) {
    store_ = existing;
    return;
  }
  store_ = std::make_shared<Store>();
  store_->file = file;
  // Loading under the registry lock keeps two threads from creating separate stores for one file.
  load(*store_);
  loaded[file] = store_;
}

fs::path UserDefaults::file() const { return store_->file; }

// Returns a copy, so nothing refers into the map once the lock is released.
std::optional<Value> UserDefaults::object(const std::string& key) const {
  std::lock_guard lock(store_->mutex);
  auto it = store_->values.find(key);
  if (it == store_->values.end()) return std::nullopt;
  return it->second;
}

// Matches the exact stored type without converting: an integer 42 read as a string, or a flag read
// as an integer, comes back empty.
template <class T>
static std::optional<T> typed(const std::optional<Value>& value) {
  if (!value) return std::nullopt;
  if (auto* v = std::get_if<T>(&*value)) return *v;
  return std::nullopt;
}

std::optional<std::string> UserDefaults::string(const std::string& key) const { return typed<std::string>(object(key)); }
std::optional<Data> UserDefaults::data(const std::string& key) const { return typed<Data>(object(key)); }
std::optional<bool> UserDefaults::boolean(const std::string& key) const { return typed<bool>(object(key)); }
std::optional<std::int64_t> UserDefaults::integer(const std::string& key) const {
  return typed<std::int64_t>(object(key));
}
std::optional<StringArray> UserDefaults::stringArray(const std::string& key) const {
  return typed<StringArray>(object(key));
}

// Changes memory only; the file stays as it is until synchronize.
void UserDefaults::set(const std::string& key, Value value) {
  std::lock_guard lock(store_->mutex);
  store_->values[key] = std::move(value);
}

void UserDefaults::remove(const std::string& key) {
  std::lock_guard lock(store_->mutex);
  store_->values.erase(key);
}

// Holding the lock during the write keeps the values steady and stops two threads from using the
// same temporary file of this store.
bool UserDefaults::synchronize() {
  std::lock_guard lock(store_->mutex);
  return save(*store_);
}

SecretStore::SecretStore() : secrets_("secrets") {}

// A JSON array keeps the border between the two parts clear. Joined with a colon, server "a:b"
// with account "c" would equal server "a" with account "b:c"; here they give ["a:b","c"] and
// ["a","b:c"].
static std::string secretKey(const std::string& server, const std::string& account) {
  return json::array({server, account}).dump();
}

std::optional<std::string> SecretStore::password(const std::string& server, const std::string& account) const {
  return secrets_.string(secretKey(server, account));
}

// False means the file was not written; the new password is still in the shared store and is found
// until that store goes away.
bool SecretStore::setPassword(const std::string& server, const std::string& account, const std::string& password) {
  secrets_.set(secretKey(server, account), password);
  return secrets_.synchronize();
}

// Removing a pair that is not there changes nothing in memory, but still rewrites the file and
// returns the result of that write.
bool SecretStore::removePassword(const std::string& server, const std::string& account) {
  secrets_.remove(secretKey(server, account));
  return secrets_.synchronize();
}

}  // namespace quarn::defaults
