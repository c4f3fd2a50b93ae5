#pragma once
// A dictionary whose entries expire a fixed time after they were stored, and
// a cleaner thread that sweeps it. An expired entry that something outside
// the cache still holds (an open file's handle, a call in progress) is not
// dropped: it is stored again for another validity, so an entry outlives its
// validity exactly as long as it is in use. A "pinned" entry (the owner's
// predicate says so) is answered whatever its age.
//
// The cleaner sleeps on the cache's clock and sweeps every
// (5 × validity in seconds + 1) × 0.1 s, the validity read once when it
// starts; dispose() (or destruction) ends it, and it then empties the cache.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/time/clock.h"
#include "platform/time/sleeper.h"

namespace quarn::disk {

template <class Value>
class ExpiryCacheGeneric {
public:
  using Pointer = std::shared_ptr<Value>;
  using Pinned = std::function<bool(const Value&)>;

  ExpiryCacheGeneric(const time::Clock& clock, time::Duration validTime, Pinned pinned = nullptr)
      : clock_(clock), defaultValidTime_(validTime), pinned_(std::move(pinned)), sleeper_(clock) {
    thread_ = std::thread([this] { cleanThread(); });
  }
  ~ExpiryCacheGeneric() {
    dispose();
    thread_.join();
  }
  ExpiryCacheGeneric(const ExpiryCacheGeneric&) = delete;
  ExpiryCacheGeneric& operator=(const ExpiryCacheGeneric&) = delete;

  Pointer insert(const std::string& key, Pointer value) { return insert(key, std::move(value), clock_.now()); }
  Pointer insert(const std::string& key, Pointer value, time::Instant start) {
    std::lock_guard lock(dicSyncObj_);
    valid_[key] = start + defaultValidTime_;
    cache_[key] = value;
    return value;
  }

  Pointer get(const std::string& key) {
    std::lock_guard lock(dicSyncObj_);
    auto expiry = valid_.find(key);
    if (expiry == valid_.end()) return nullptr;
    auto entry = cache_.find(key);
    if (entry == cache_.end()) {
      valid_.erase(expiry);
      return nullptr;
    }
    if (clock_.now() < expiry->second || (pinned_ && entry->second && pinned_(*entry->second))) return entry->second;
    // Expired: let go of the cache's reference and see whether anyone else
    // keeps the value alive.
    std::weak_ptr<Value> weak = entry->second;
    cache_.erase(entry);
    if (auto alive = weak.lock()) {
      expiry->second = clock_.now() + defaultValidTime_;
      cache_[key] = alive;
      return alive;
    }
    valid_.erase(expiry);
    return nullptr;
  }

  // The expiry of a key, if it has one.
  std::optional<time::Instant> getExpire(const std::string& key) {
    std::lock_guard lock(dicSyncObj_);
    auto expiry = valid_.find(key);
    if (expiry == valid_.end()) return std::nullopt;
    return expiry->second;
  }

  void renewCache(const std::string& key) {
    std::lock_guard lock(dicSyncObj_);
    auto expiry = valid_.find(key);
    if (expiry != valid_.end()) expiry->second = clock_.now() + defaultValidTime_;
  }

  void remove(const std::string& key) {
    std::lock_guard lock(dicSyncObj_);
    valid_.erase(key);
    cache_.erase(key);
  }

  std::vector<std::string> KeySet() {
    std::lock_guard lock(dicSyncObj_);
    std::vector<std::string> keys;
    for (const auto& [key, value] : cache_) keys.push_back(key);
    return keys;
  }

  std::vector<Pointer> values() {
    std::lock_guard lock(dicSyncObj_);
    std::vector<Pointer> all;
    for (const auto& [key, value] : cache_) all.push_back(value);
    return all;
  }

  // Ends the cleaner; it empties the cache on its way out.
  void dispose() { sleeper_.stop(); }

  time::Duration defaultValidTime() {
    std::lock_guard lock(dicSyncObj_);
    return defaultValidTime_;
  }
  void setDefaultValidTime(time::Duration validTime) {
    std::lock_guard lock(dicSyncObj_);
    defaultValidTime_ = validTime;
  }
  std::recursive_mutex& dicSyncObj() { return dicSyncObj_; }
  const time::Clock& clock() const { return clock_; }

  // The cleaner's sleeps, so tests move the clock only while it waits.
  const time::Sleeper& cleanerSleeper() const { return sleeper_; }
  // Sweeps the cleaner has made, and whether it has emptied the cache and ended.
  std::uint64_t sweeps() {
    std::lock_guard lock(dicSyncObj_);
    return sweeps_;
  }
  bool cleanerEnded() {
    std::lock_guard lock(dicSyncObj_);
    return cleanerEnded_;
  }

private:
  void cleanThread() {
    // One tick is 0.1 s; a sweep follows when the tick count exceeds five
    // times the validity in seconds.
    auto ticks = static_cast<std::int64_t>(std::chrono::duration<double>(defaultValidTime()).count() * 5.0) + 1;
    auto period = std::chrono::milliseconds(100) * ticks;
    auto next = clock_.now() + period;
    while (sleeper_.sleepUntil(next)) {
      for (const auto& key : KeySet()) get(key);
      {
        std::lock_guard lock(dicSyncObj_);
        ++sweeps_;
      }
      next = clock_.now() + period;
    }
    std::lock_guard lock(dicSyncObj_);
    valid_.clear();
    cache_.clear();
    cleanerEnded_ = true;
  }

  const time::Clock& clock_;
  std::recursive_mutex dicSyncObj_;
  std::map<std::string, time::Instant> valid_;
  std::map<std::string, Pointer> cache_;
  time::Duration defaultValidTime_;
  Pinned pinned_;
  std::uint64_t sweeps_ = 0;
  bool cleanerEnded_ = false;
  time::Sleeper sleeper_;
  std::thread thread_;
};

}  // namespace quarn::disk
