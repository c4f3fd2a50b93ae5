#pragma once
// Collects the objects that handlers receive, and lets a test wait for them.
// Waits are bounded only to turn a hang into a failure. A connection whose
// events it records must end (finish) before the recorder does.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/xpc/connection.h"
#include "platform/xpc/object.h"

namespace quarn::xpc::testing {

class EventRecorder {
public:
  void record(const Object& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  std::vector<Object> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  bool waitForCount(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, hangGuard, [&] { return events_.size() >= n; });
  }
  bool waitFor(const std::function<bool(const Object&)>& matches) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, hangGuard, [&] {
      for (auto& e : events_)
        if (matches(e)) return true;
      return false;
    });
  }

  // Activates `connection` with every event it receives recorded here.
  Connection recording(Connection connection) {
    connection.setEventHandler([this](const Object& event) { record(event); });
    connection.activate();
    return connection;
  }
  // Cancels `connection` and waits for its last event; false if it never came.
  [[nodiscard]] bool finish(Connection& connection) {
    connection.cancel();
    return waitFor([](const Object& event) { return event == errorConnectionInvalid(); });
  }

private:
  static constexpr auto hangGuard = std::chrono::seconds(30);
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Object> events_;
};

}  // namespace quarn::xpc::testing
