/*
 * Reads the system clocks as nanosecond counts, does arithmetic that stops at the ends of the
 * 64-bit range, and runs the manual clock. Changes to the manual clock are made under its mutex,
 * then the resulting time is handed to notify(), which copies the observer list under the mutex
 * and calls the observers after letting it go.
 */
#include "platform/time/clock.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace quarn::time {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::int64_t addSaturating(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  // A sum overflows only when both operands have the same sign, so the sign of b tells which end
  // was passed.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMax : kMin;
  return out;
}

Instant readClock(clockid_t id) {
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) {
    throw std::runtime_error(std::string("clock_gettime failed: ") + std::strerror(errno));
  }
  return Instant(static_cast<std::int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec);
}

}  // namespace

Duration seconds(std::uint64_t secs, std::uint64_t nanos) {
  // The limit is 9223372036 whole seconds; one more would overflow the multiplication below.
  if (secs > static_cast<std::uint64_t>(kMax / kNanosPerSecond)) return Duration(kMax);
  auto whole = static_cast<std::int64_t>(secs) * kNanosPerSecond;
  // Checked before the cast, which would turn a larger count negative.
  if (nanos > static_cast<std::uint64_t>(kMax)) return Duration(kMax);
  return Duration(addSaturating(whole, static_cast<std::int64_t>(nanos)));
}

Duration secondsF(double secs) {
  // NaN passes neither range check below, and converting it to an integer is undefined.
  if (std::isnan(secs)) return Duration(0);
  const double ns = secs * 1e9;
  // 9.2e18 lies a little below 2^63, which keeps the cast within range despite rounding.
  if (ns >= 9.2e18) return Duration(kMax);
  if (ns <= -9.2e18) return Duration(kMin);
  return Duration(static_cast<std::int64_t>(ns));
}

Duration saturatingAdd(Duration a, Duration b) { return Duration(addSaturating(a.count(), b.count())); }

Instant Instant::advanced(Duration d) const { return Instant(addSaturating(ns_, d.count())); }

Duration Instant::durationUntil(Instant later) const {
  std::int64_t out;
  if (__builtin_sub_overflow(later.ns_, ns_, &out)) return Duration(later.ns_ > ns_ ? kMax : kMin);
  return Duration(out);
}

Instant ContinuousClock::now() const { return readClock(CLOCK_BOOTTIME); }
Instant UptimeClock::now() const { return readClock(CLOCK_MONOTONIC); }

Instant ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::advance(Duration by) {
  Instant now;
  {
    std::lock_guard lock(mutex_);
    // A zero or negative step leaves the time alone, but observers are still called.
    if (by.count() > 0) now_ = now_.advanced(by);
    now = now_;
  }
  notify(now);
}

void ManualClock::set(Instant to) {
  Instant now;
  {
    std::lock_guard lock(mutex_);
    if (to > now_) now_ = to;
    now = now_;
  }
  notify(now);
}

std::uint64_t ManualClock::addObserver(Observer observer) {
  std::lock_guard lock(mutex_);
  auto token = nextToken_++;
  observers_.emplace_back(token, std::make_shared<Observer>(std::move(observer)));
  return token;
}

void ManualClock::removeObserver(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  std::erase_if(observers_, [token](const auto& entry) { return entry.first == token; });
}

// Observers may call back into the clock because the mutex is free while they run. The shared
// pointers keep an observer alive if it is removed meanwhile, so it can still be called once
// removeObserver() has returned.
void ManualClock::notify(Instant now) {
  std::vector<std::shared_ptr<Observer>> snapshot;
  {
    std::lock_guard lock(mutex_);
    for (auto& entry : observers_) snapshot.push_back(entry.second);
  }
  for (auto& observer : snapshot) (*observer)(now);
}

const ContinuousClock& continuousClock() {
  static const ContinuousClock clock;
  return clock;
}

const UptimeClock& uptimeClock() {
  static const UptimeClock clock;
  return clock;
}

}  // namespace quarn::time
