#pragma once
// The reactor: threads in epoll_wait that watch file descriptors and serve
// the timers of the continuous and uptime clocks (through timerfds).
// Callbacks run one at a time on a reactor thread and must be short; they
// post real work to an executor or queue. platform/dispatch builds its
// sources on this.
//
// A global-pool task that a descriptor's callback resumes runs on that
// reactor thread right after the callbacks it woke with (direct_resume.h),
// provided another reactor thread is free to go on serving; otherwise it is
// posted to the pool.

#include <cstdint>
#include <functional>

#include "platform/time/clock.h"

namespace quarn::runtime {

class Reactor {
public:
  using Token = std::uint64_t;
  using ReadyCallback = std::function<void(std::uint32_t events)>;

  static Reactor& shared();

  // Watches `fd` for `events` (EPOLLIN, EPOLLOUT, ...), one-shot: after the
  // callback ran, the watch is disarmed until rearm(). The reactor watches a
  // duplicate of `fd`, so two watches of one descriptor can coexist.
  Token watch(int fd, std::uint32_t events, ReadyCallback callback);
  // The same for an owner whose callback reads until the descriptor holds
  // nothing more and then says so with rearmDrained(), which costs no system
  // call: the kernel reports each arrival rather than readiness. An arrival
  // while the watch is disarmed is not lost: the next rearm() or
  // rearmDrained() has the kernel look again.
  Token watchArrivals(int fd, std::uint32_t events, ReadyCallback callback);
  void rearm(Token token);
  // Rearms a watch whose owner read the descriptor until it had no more
  // data to give (what comes later raises a new event; a hang-up that came
  // with the data is reported again); the same as rearm() for a watch from
  // watch().
  void rearmDrained(Token token);
  // Stops a watch from firing until the next rearm(), for an owner that
  // reads the descriptor itself meanwhile. A callback whose event arrived
  // before may still run.
  void disarm(Token token);
  // After unwatch returns, the callback is not running (unless unwatch was
  // called from the callback itself) and will not run again.
  void unwatch(Token token);

  // Timers on the continuous or uptime clock; see timer.h for the public face.
  Token addTimer(time::ClockKind clock, time::Instant deadline, std::function<void()> fire);
  // True when the timer was removed before firing. After it returns, the
  // timer's callback is not running (unless called from it) and will not run.
  bool cancelTimer(Token token);

  bool isReactorThread() const;

  class Impl;

private:
  Reactor();
  Impl* impl_;
};

}  // namespace quarn::runtime
