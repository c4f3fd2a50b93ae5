#pragma once
// Clocks and saturating instants.
//
// Continuous clock: CLOCK_BOOTTIME (keeps counting while suspended).
// Uptime (suspending) clock: CLOCK_MONOTONIC.
// Manual clock: advanced by tests; observers learn of every change so that
// sleepers and timers on it can be re-checked.
//
// Instants and durations saturate instead of overflowing: now + 2^64-1 s is
// simply the distant future.

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

namespace quarn::time {

using Duration = std::chrono::nanoseconds;

// Saturating conversions from the wide second counts that protocols carry.
Duration seconds(std::uint64_t secs, std::uint64_t nanos = 0);
Duration secondsF(double secs);
Duration saturatingAdd(Duration a, Duration b);

// An instant of some clock, in nanoseconds since that clock's origin.
class Instant {
public:
  constexpr Instant() = default;
  constexpr explicit Instant(std::int64_t nanoseconds) : ns_(nanoseconds) {}

  static constexpr Instant distantFuture() { return Instant(std::numeric_limits<std::int64_t>::max()); }
  static constexpr Instant distantPast() { return Instant(std::numeric_limits<std::int64_t>::min()); }

  constexpr std::int64_t nanoseconds() const { return ns_; }
  constexpr bool isDistantFuture() const { return ns_ == std::numeric_limits<std::int64_t>::max(); }

  Instant advanced(Duration d) const;            // saturates at either end
  Duration durationUntil(Instant later) const;    // saturates

  friend Instant operator+(Instant i, Duration d) { return i.advanced(d); }
  friend Instant operator-(Instant i, Duration d) { return i.advanced(-d); }
  friend auto operator<=>(Instant, Instant) = default;

private:
  std::int64_t ns_ = 0;
};

enum class ClockKind { continuous, uptime, manual };

class Clock {
public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual ClockKind kind() const = 0;
  virtual std::string name() const = 0;
};

class ContinuousClock final : public Clock {
public:
  Instant now() const override;
  ClockKind kind() const override { return ClockKind::continuous; }
  std::string name() const override { return "continuous"; }
};

class UptimeClock final : public Clock {
public:
  Instant now() const override;
  ClockKind kind() const override { return ClockKind::uptime; }
  std::string name() const override { return "uptime"; }
};

// A clock that moves only when told to. Thread-safe.
class ManualClock final : public Clock {
public:
  explicit ManualClock(Instant start = Instant(0)) : now_(start) {}

  Instant now() const override;
  ClockKind kind() const override { return ClockKind::manual; }
  std::string name() const override { return "manual"; }

  void advance(Duration by);
  void set(Instant to);  // may not move backwards; a smaller value is ignored

  using Observer = std::function<void(Instant)>;
  // Observers run after every change, outside the clock's lock.
  std::uint64_t addObserver(Observer observer);
  void removeObserver(std::uint64_t token);

private:
  void notify(Instant now);

  mutable std::mutex mutex_;
  Instant now_;
  std::uint64_t nextToken_ = 1;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Observer>>> observers_;
};

const ContinuousClock& continuousClock();
const UptimeClock& uptimeClock();

}  // namespace quarn::time
