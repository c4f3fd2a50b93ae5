#pragma once
// A listener in a test's own process that keeps track of its connections:
// each peer's messages go to `onPeerEvent` and the listener's own events to
// `onListenerEvent`. Those handlers refer to their owner, so destroying the
// listener cancels every connection and waits until each had its last event;
// an owner declares it last among its members, so that it goes first.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/xpc/connection.h"

namespace quarn::xpc::testing {

class TrackedListener {
public:
  using Handler = std::function<void(const Object&)>;

  TrackedListener(Connection listener, Handler onPeerEvent, Handler onListenerEvent = {})
      : listener_(std::move(listener)) {
    listener_.setEventHandler([this, onPeerEvent = std::move(onPeerEvent),
                               onListenerEvent = std::move(onListenerEvent)](const Object& event) {
      auto peer = Connection::from(event);
      if (!peer) {
        if (onListenerEvent) onListenerEvent(event);
        if (event == errorConnectionInvalid()) ended();
        return;
      }
      peer.setEventHandler([this, peer, onPeerEvent](const Object& message) mutable {
        onPeerEvent(message);
        if (message == errorConnectionInvalid()) {
          peer = Connection();
          ended();
        }
      });
      std::lock_guard lock(mutex_);
      ++live_;
      peers_.push_back(peer);
      peer.activate();
    });
  }
  ~TrackedListener() {
    cancel();
    std::unique_lock lock(mutex_);
    allEnded_.wait(lock, [this] { return live_ == 0; });
  }
  TrackedListener(const TrackedListener&) = delete;
  TrackedListener& operator=(const TrackedListener&) = delete;

  Connection& connection() { return listener_; }
  void activate() { listener_.activate(); }
  void cancel() {
    listener_.cancel();
    std::lock_guard lock(mutex_);
    for (auto& peer : peers_) peer.cancel();
  }

private:
  void ended() {
    std::lock_guard lock(mutex_);
    --live_;
    allEnded_.notify_all();
  }

  Connection listener_;
  std::mutex mutex_;
  std::condition_variable allEnded_;
  std::vector<Connection> peers_;
  int live_ = 1;  // the listener itself
};

}  // namespace quarn::xpc::testing
