#pragma once
// How long a channel call may wait: not at all, without limit, or until a
// point on the uptime clock (CLOCK_MONOTONIC, which std::chrono::steady_clock
// reads on Linux, so waits are immune to wall-clock changes).

#include <chrono>
#include <cstdint>

namespace quarn::mount {

struct Deadline {
  using Clock = std::chrono::steady_clock;
  enum class Kind { immediate, forever, at };

  Kind kind = Kind::forever;
  Clock::time_point when{};

  static Deadline immediate() { return {Kind::immediate, {}}; }
  static Deadline forever() { return {Kind::forever, {}}; }
  static Deadline at(Clock::time_point when) { return {Kind::at, when}; }
  // The C interface's time-outs: 0 immediate, negative forever, positive
  // that many milliseconds from now.
  static Deadline fromTimeoutMs(std::int32_t timeoutMs) {
    if (timeoutMs == 0) return immediate();
    if (timeoutMs < 0) return forever();
    return at(Clock::now() + std::chrono::milliseconds(timeoutMs));
  }
};

}  // namespace quarn::mount
