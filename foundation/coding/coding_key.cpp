/*
 * Implements the keys, paths and key sets that containers and errors share. A path grows by
 * copying, so the caller's path stays as it was.
 */
#include "foundation/coding/coding_key.h"

#include <algorithm>

#include <fmt/format.h>

namespace quarn::coding {

std::string CodingKey::description() const {
  return fmt::format("CodingKeys(stringValue: \"{}\", intValue: {})", stringValue,
                     intValue ? std::to_string(*intValue) : std::string("nil"));
}

CodingPath appending(const CodingPath& path, std::string_view key) {
  CodingPath result = path;
  result.emplace_back(key);
  return result;
}

std::string pathDescription(const CodingPath& path) {
  std::string text;
  for (const auto& key : path) {
    if (!text.empty()) text += '.';
    text += key.stringValue;
  }
  return text;
}

KeySet::KeySet(std::string name, std::vector<std::string> keys) : name_(std::move(name)), keys_(std::move(keys)) {}

// An open set lists no keys and accepts every one, as dictionaries need, whose keys are known only
// at run time.
KeySet KeySet::open(std::string name) {
  KeySet set(std::move(name), {});
  set.open_ = true;
  return set;
}

bool KeySet::contains(std::string_view key) const {
  return open_ || std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

}  // namespace quarn::coding
