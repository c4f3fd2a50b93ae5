#pragma once
// The slot allocator of the block cache. Slots never used go out first
// (0, 1, 2 ...), then slots that were freed (oldest freed first), and when
// neither is left the slot whose block was stored longest ago is evicted:
// the order is the order of storing, and reading a block never moves it.
// Evictions are reported to the owner, which forgets that block.

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "disk/volume/content_map.h"

namespace quarn::disk {

// A first-in first-out queue of at most `maxSize` elements: enqueuing onto a
// full queue drops the oldest first.
template <class T>
class TDQueue {
public:
  explicit TDQueue(std::size_t maxSize) : maxSize_(maxSize) {}
  void enqueue(T value) {
    std::lock_guard lock(mutex_);
    if (maxSize_ == 0) return;
    if (queue_.size() >= maxSize_) queue_.pop_front();
    queue_.push_back(std::move(value));
  }
  std::optional<T> dequeue() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }
  std::optional<T> peek() const {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    return queue_.front();
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

private:
  mutable std::mutex mutex_;
  std::deque<T> queue_;
  std::size_t maxSize_;
};

// A dictionary that keeps its entries in the order they were stored: storing
// a key again moves it to the end; lookups never reorder.
template <class Key, class Value>
class TDSequencedMutableDictionary {
public:
  void setObject(Value value, const Key& key) {
    auto found = index_.find(key);
    if (found != index_.end()) order_.erase(found->second);
    order_.emplace_back(key, std::move(value));
    index_[key] = std::prev(order_.end());
    ++modCount_;
  }
  Value* valueForKey(const Key& key) {
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : &found->second->second;
  }
  bool containsForKey(const Key& key) const { return index_.count(key) != 0; }
  void removeObjectForKey(const Key& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return;
    order_.erase(found->second);
    index_.erase(found);
    ++modCount_;
  }
  void removeAllObjects() {
    order_.clear();
    index_.clear();
    ++modCount_;
  }
  // The oldest and newest entries; null when empty.
  const Key* firstKey() const { return order_.empty() ? nullptr : &order_.front().first; }
  const Key* lastKey() const { return order_.empty() ? nullptr : &order_.back().first; }
  bool isEnpty() const { return order_.empty(); }
  std::size_t count() const { return order_.size(); }
  std::uint64_t modCount() const { return modCount_; }

private:
  std::list<std::pair<Key, Value>> order_;
  std::unordered_map<Key, typename std::list<std::pair<Key, Value>>::iterator> index_;
  std::uint64_t modCount_ = 0;
};

class LRUQueue {
public:
  using PushOut = std::function<void(const ContentCacheInfo&)>;

  explicit LRUQueue(std::int32_t maxsize);

  // A slot for the record; may evict the oldest stored block.
  std::int32_t addQueue(ContentCacheInfo record);
  // Frees the slot: it goes out again after the never-used ones.
  void removeQueue(std::int32_t slot);
  // What the slot holds, without changing the order; null when free.
  ContentCacheInfo* hit(std::int32_t slot) { return slots_.valueForKey(slot); }

  void setDelegatePushout(PushOut pushOut) { pushOut_ = std::move(pushOut); }
  std::int32_t maxsize() const { return maxsize_; }
  std::size_t storedCount() const { return slots_.count(); }
  std::size_t freedCount() const { return unusedQueue_.count(); }

private:
  TDSequencedMutableDictionary<std::int32_t, ContentCacheInfo> slots_;
  TDQueue<std::int32_t> unusedQueue_;
  std::int32_t maxsize_;
  std::int32_t last_ = 0;
  PushOut pushOut_;
};

}  // namespace quarn::disk
