#pragma once
// The entries of a dictionary object: unique keys in ascending order, held in
// one contiguous run. A message's dictionaries have a handful of keys, which
// live inside the object itself (no allocation per entry, nor for the run);
// past that they move to one growing block. Internal to the library.
//
// Inserting in the middle costs a shift of the entries after it, so keys
// added in ascending order (a received dictionary's, a sorted source's) are
// the cheap case. A decoder takes the keys as they come with `append` and
// restores the order once at the end, so that no order of keys from a peer
// costs more than a sort.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/xpc/object.h"

namespace quarn::xpc::detail {

class DictionaryEntries {
public:
  struct Entry {
    std::string key;
    Object value;
  };

  DictionaryEntries() = default;
  DictionaryEntries(const DictionaryEntries&) = delete;
  DictionaryEntries& operator=(const DictionaryEntries&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Entry* begin() { return data(); }
  Entry* end() { return data() + size_; }
  const Entry* begin() const { return data(); }
  const Entry* end() const { return data() + size_; }
  const Entry& back() const { return data()[size_ - 1]; }

  // The entry for `key`; nullptr when there is none.
  const Entry* find(std::string_view key) const {
    auto* at = lowerBound(key);
    return at != end() && at->key == key ? at : nullptr;
  }

  void insertOrAssign(std::string_view key, Object value) {
    if (empty() || std::string_view(back().key) < key) {
      append(key, std::move(value));
      return;
    }
    auto* at = lowerBound(key);
    if (at->key == key) {
      at->value = std::move(value);
      return;
    }
    insertAt(static_cast<std::size_t>(at - begin()), key, std::move(value));
  }

  void erase(std::string_view key) {
    auto* at = lowerBound(key);
    if (at == end() || at->key != key) return;
    if (spilled_) {
      spill_.erase(spill_.begin() + (at - begin()));
    } else {
      std::move(at + 1, end(), at);
      inline_[size_ - 1] = Entry{};
    }
    --size_;
  }

  // Room for `count` entries at once (the caller bounds it).
  void reserve(std::size_t count) {
    if (count > inline_.size()) spill(count);
  }

  // Adds an entry after the last one, whatever its key: the order (and the
  // uniqueness) holds again only after restoreOrder().
  void append(std::string_view key, Object value) {
    if (!spilled_ && size_ < inline_.size()) {
      // The usual case, a handful of keys: the next unused slot takes it.
      Entry& slot = inline_[size_];
      slot.key.assign(key.data(), key.size());
      slot.value = std::move(value);
      ++size_;
      return;
    }
    insertAt(size_, key, std::move(value));
  }

  // Sorts the entries appended out of order. Returns a key found twice
  // (leaving the entries sorted), or nothing when every key is unique.
  std::optional<std::string> restoreOrder() {
    auto byKey = [](const Entry& a, const Entry& b) { return a.key < b.key; };
    std::sort(begin(), end(), byKey);
    auto repeated = std::adjacent_find(begin(), end(), [](const Entry& a, const Entry& b) { return a.key == b.key; });
    if (repeated == end()) return std::nullopt;
    return repeated->key;
  }

private:
  static constexpr std::size_t inlineCapacity = 4;

  Entry* data() { return spilled_ ? spill_.data() : inline_.data(); }
  const Entry* data() const { return spilled_ ? spill_.data() : inline_.data(); }

  const Entry* lowerBound(std::string_view key) const {
    return std::lower_bound(begin(), end(), key, [](const Entry& e, std::string_view k) { return e.key < k; });
  }
  Entry* lowerBound(std::string_view key) { return const_cast<Entry*>(std::as_const(*this).lowerBound(key)); }

  void spill(std::size_t capacity) {
    if (spilled_) {
      spill_.reserve(capacity);
      return;
    }
    spill_.reserve(std::max(capacity, 2 * inline_.size()));
    for (std::size_t i = 0; i < size_; ++i) spill_.push_back(std::exchange(inline_[i], Entry{}));
    spilled_ = true;
  }

  void insertAt(std::size_t position, std::string_view key, Object value) {
    if (!spilled_ && size_ == inline_.size()) spill(2 * inline_.size());
    if (spilled_) {
      spill_.insert(spill_.begin() + static_cast<std::ptrdiff_t>(position), Entry{std::string(key), std::move(value)});
    } else {
      // The slot left at `position` (moved from, or never used) takes the
      // new key in its own characters.
      std::move_backward(inline_.begin() + position, inline_.begin() + size_, inline_.begin() + size_ + 1);
      inline_[position].key.assign(key.data(), key.size());
      inline_[position].value = std::move(value);
    }
    ++size_;
  }

  std::array<Entry, inlineCapacity> inline_;
  std::vector<Entry> spill_;
  std::size_t size_ = 0;
  bool spilled_ = false;
};

}  // namespace quarn::xpc::detail
