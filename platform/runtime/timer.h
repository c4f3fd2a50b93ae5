#pragma once
// One-shot timers on the clocks of platform/time. The continuous and uptime
// clocks are served by timerfds on the reactor thread; a manual clock fires
// its timers from the thread that advances it (through its observers).
// Callbacks must be short: they run on the reactor thread (or the advancing
// thread) and should only post work elsewhere.

#include <functional>
#include <memory>
#include <optional>

#include "platform/time/clock.h"

namespace quarn::runtime {

class Timer {
public:
  Timer() = default;
  // Cancels the timer unless it already fired.
  ~Timer();
  Timer(Timer&&) noexcept;
  Timer& operator=(Timer&&) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Calls `fire` once `clock` reaches `deadline`: on the reactor thread for
  // the continuous and uptime clocks; for a manual clock on the thread that
  // advances it, or inline here when it is already there. The tolerance lets
  // the timer fire up to that much later (it currently fires on time). A
  // deadline of the distant future never fires. The clock must outlive the
  // timer.
  static Timer schedule(const time::Clock& clock, time::Instant deadline, std::optional<time::Duration> tolerance,
                        std::function<void()> fire);

  // Returns true when this call stopped the timer before it fired. After it
  // returns, `fire` is not running on another thread and will not run.
  bool cancel();
  // Lets the timer live on without this object (it still fires).
  void release();

  class State;

private:
  explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quarn::runtime
