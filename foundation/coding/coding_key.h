#pragma once
// Coding keys, coding paths and key sets of the serialisation interface.
//
// A record names its fields by coding keys; a key set lists the keys a record
// knows (a strict decoder refuses any other). A coding path is the list of keys
// that leads from the top-level value to a container; it only gives errors
// their context.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::coding {

struct CodingKey {
  std::string stringValue;
  std::optional<int> intValue;

  CodingKey() = default;
  CodingKey(std::string_view string) : stringValue(string) {}  // NOLINT: keys read best as strings
  CodingKey(std::string_view string, int integer) : stringValue(string), intValue(integer) {}

  // The key as the error texts show it: CodingKeys(stringValue: "x", intValue: nil)
  std::string description() const;

  friend bool operator==(const CodingKey&, const CodingKey&) = default;
};

using CodingPath = std::vector<CodingKey>;

CodingPath appending(const CodingPath& path, std::string_view key);
// "a.b.c"; "" for the top level.
std::string pathDescription(const CodingPath& path);

// The keys of one record or enumeration. An open key set (dictionaries keyed by
// arbitrary strings) accepts every key.
class KeySet {
public:
  KeySet(std::string name, std::vector<std::string> keys);
  static KeySet open(std::string name);

  const std::string& name() const { return name_; }
  const std::vector<std::string>& keys() const { return keys_; }
  bool isOpen() const { return open_; }
  bool contains(std::string_view key) const;

private:
  std::string name_;
  std::vector<std::string> keys_;
  bool open_ = false;
};

}  // namespace quarn::coding
