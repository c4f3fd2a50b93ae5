#pragma once
// Records the notifications one KSUserFileSystem posts into the memory
// delegate's event list, so that a test sees the delegate's lifecycle calls
// and the notifications in one order, and waits for a notification.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "platform/notifications/notification_center.h"
#include "platform/usfs/notification_names.h"
#include "platform/usfs/tests/memory_delegate.h"

namespace quarn::usfs::testing {

class LifecycleRecorder {
public:
  LifecycleRecorder(const void* sender, std::shared_ptr<MemoryDelegate> delegate) : delegate_(std::move(delegate)) {
    auto& center = notifications::NotificationCenter::defaultCenter();
    for (std::string_view name : {kKSUserFileSystemDidMount, kKSUserFileSystemMountFailed, kKSUserFileSystemDidUnmount}) {
      tokens_.push_back(center.addObserver(std::string(name), sender, [this](const notifications::Notification& n) {
        delegate_->record(n.name);
        std::lock_guard lock(mutex_);
        if (n.name == kKSUserFileSystemMountFailed) {
          failure_ = std::any_cast<std::string>(n.userInfo.at(std::string(kErrorKey)));
        }
        heard_.push_back(n.name);
        changed_.notify_all();
      }));
    }
  }
  ~LifecycleRecorder() {
    for (auto token : tokens_) notifications::NotificationCenter::defaultCenter().removeObserver(token);
  }

  // Waits (at most a bounded time, against a stuck volume) for the name.
  bool waitFor(std::string_view name, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return std::count(heard_.begin(), heard_.end(), name) > 0; });
  }
  // Waits for the first of two names; the one heard, or "" after the limit.
  std::string waitForEither(std::string_view one, std::string_view other,
                            std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    std::string found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& name : heard_) {
        if (name == one || name == other) {
          found = name;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t count(std::string_view name) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(heard_.begin(), heard_.end(), name));
  }
  std::string failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

private:
  std::shared_ptr<MemoryDelegate> delegate_;
  std::vector<notifications::NotificationCenter::Token> tokens_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> heard_;
  std::string failure_;
};

}  // namespace quarn::usfs::testing
