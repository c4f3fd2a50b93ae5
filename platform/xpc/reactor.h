#pragma once
// One epoll thread per process that watches every socket of the library and
// runs a short callback when one becomes readable. Callbacks never block:
// they drain the socket and hand events to serial queues.

#include <cstdint>
#include <functional>

namespace quarn::xpc {

class Reactor {
public:
  static Reactor& shared();
  // Watches `fd` for input (level-triggered) and hang-up.
  std::uint64_t add(int fd, std::function<void()> onReadable);
  // Stops watching; a callback already running finishes.
  void remove(std::uint64_t token);

  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

private:
  Reactor();
  void run();
  struct State;
  State* state_;
};

}  // namespace quarn::xpc
