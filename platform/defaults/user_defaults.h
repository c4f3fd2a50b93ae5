#pragma once
// User defaults and saved secrets of the disk client: JSON files under the
// user's configuration folder ($XDG_CONFIG_HOME, else ~/.config, then
// "quarn"), readable by the user alone (mode 0600), written atomically.
// Every defaults object of one suite in a process shares one store, so a
// change made through one is seen by all.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quarn::defaults {

std::filesystem::path configurationFolder();
void setConfigurationFolderForTesting(std::optional<std::filesystem::path> folder);

struct Data {
  std::string bytes;
  friend bool operator==(const Data&, const Data&) = default;
};
using StringArray = std::vector<std::string>;
using Value = std::variant<std::string, Data, bool, std::int64_t, double, StringArray>;

class UserDefaults {
public:
  explicit UserDefaults(std::string suiteName);

  std::optional<Value> object(const std::string& key) const;
  std::optional<std::string> string(const std::string& key) const;
  std::optional<Data> data(const std::string& key) const;
  std::optional<bool> boolean(const std::string& key) const;
  std::optional<std::int64_t> integer(const std::string& key) const;
  std::optional<StringArray> stringArray(const std::string& key) const;

  void set(const std::string& key, Value value);
  void remove(const std::string& key);
  // Writes the suite's file; false when it could not be written.
  bool synchronize();

  const std::string& suiteName() const { return suiteName_; }
  std::filesystem::path file() const;

  struct Store;

private:
  std::string suiteName_;
  std::shared_ptr<Store> store_;
};

// Saved secrets (server and proxy passwords), by server and account.
class SecretStore {
public:
  SecretStore();
  std::optional<std::string> password(const std::string& server, const std::string& account) const;
  bool setPassword(const std::string& server, const std::string& account, const std::string& password);
  bool removePassword(const std::string& server, const std::string& account);

private:
  UserDefaults secrets_;
};

void forgetLoadedSuitesForTesting();

}  // namespace quarn::defaults
