/*
 * Keeps the mode, hold count, pending upgrade and waiting queue in one State, and changes them
 * only inside state_.withLock. A request that cannot be met stores its continuation there; unlock
 * and downgrade later update the state on the waiter's behalf, collect its continuation in a
 * Wakes, and resume it after withLock returns. A woken task therefore already owns its hold and
 * doesn't compete for it again.
 */
#include "foundation/async_read_write_lock.h"

#include <limits>

#include "platform/system/fatal.h"

namespace quarn::foundation {

namespace {
constexpr std::string_view tag = "QNFoundation/AsyncReadWriteLock";
constexpr std::string_view illegal = "Illegal lock state";

void addHolder(std::int64_t& count) {
  if (count == std::numeric_limits<std::int64_t>::max()) __builtin_trap();
  ++count;
}
}  // namespace

void AsyncReadWriteLock::Wakes::resume() {
  for (auto& continuation : admitted) continuation.resume();
  if (upgrader) upgrader->resume(true);
}

bool AsyncReadWriteLock::admit(State& state, Mode mode) {
  if (!state.mode) {
    state.mode = mode;
    state.count = 1;
    return true;
  }
  if (*state.mode == Mode::reading && mode == Mode::reading) {
    addHolder(state.count);
    return true;
  }
  return false;
}

// Takes the longest compatible prefix. On a free lock, a queue of reading, reading, writing,
// reading admits the first two, sets count to 2 and stops at the writer; the last reader stays
// behind it.
void AsyncReadWriteLock::resumeContenders(State& state, Wakes& wakes) {
  std::size_t i = 0;
  for (; i < state.contenders.size(); ++i) {
    auto& contender = state.contenders[i];
    if (!state.mode) {
      state.mode = contender.mode;
    } else if (*state.mode == Mode::writing || contender.mode == Mode::writing) {
      break;
    }
    addHolder(state.count);
    wakes.admitted.push_back(std::move(contender.continuation));
  }
  state.contenders.erase(state.contenders.begin(), state.contenders.begin() + static_cast<std::ptrdiff_t>(i));
}

runtime::Async<void> AsyncReadWriteLock::lock(Mode mode) {
  // A lock granted at once needs no continuation.
  if (tryLock(mode)) co_return;
  co_await runtime::withContinuation<void>([this, mode](runtime::Continuation<void> continuation) {
    // The state may have changed since tryLock, so admission is tried again in the same critical
    // section that queues. Otherwise a request could queue on a lock just freed, with no unlock
    // left to wake it.
    bool admitted = state_.withLock([&](State& state) {
      if (admit(state, mode)) return true;
      state.contenders.push_back(Contender{mode, std::move(continuation)});
      return false;
    });
    // The continuation was moved away only if the request queued, so it is still intact here.
    if (admitted) continuation.resume();
  });
}

bool AsyncReadWriteLock::tryLock(Mode mode) {
  return state_.withLock([&](State& state) { return admit(state, mode); });
}

runtime::Async<bool> AsyncReadWriteLock::upgrade() {
  co_return co_await runtime::withContinuation<bool>([this](runtime::Continuation<bool> continuation) {
    std::optional<bool> answer = state_.withLock([&](State& state) -> std::optional<bool> {
      if (state.mode != Mode::reading) system::fatalError(tag, 89, illegal);
      if (state.count == 1) {
        state.mode = Mode::writing;
        return true;
      }
      if (state.upgrade) return false;
      state.upgrade = std::move(continuation);
      return std::nullopt;
    });
    if (answer) continuation.resume(*answer);
  });
}

bool AsyncReadWriteLock::tryUpgrade() {
  return state_.withLock([](State& state) {
    if (state.mode != Mode::reading) system::fatalError(tag, 107, illegal);
    if (state.count != 1) return false;
    state.mode = Mode::writing;
    return true;
  });
}

void AsyncReadWriteLock::downgrade() {
  Wakes wakes;
  state_.withLock([&](State& state) {
    if (state.mode != Mode::writing || state.count != 1) system::fatalError(tag, 122, illegal);
    state.mode = Mode::reading;
    resumeContenders(state, wakes);
  });
  wakes.resume();
}

void AsyncReadWriteLock::unlock() {
  Wakes wakes;
  state_.withLock([&](State& state) {
    if (!state.mode || state.count <= 0) system::fatalError(tag, 133, illegal);
    if (state.count == 1) {
      state.mode.reset();
      state.count = 0;
      resumeContenders(state, wakes);
      return;
    }
    --state.count;
    // With three readers and one upgrade pending, the count goes 3, 2, 1; the last hold is taken
    // as the upgrader's and becomes the write hold, so count stays 1.
    if (state.count == 1 && state.upgrade) {
      state.mode = Mode::writing;
      wakes.upgrader = std::move(state.upgrade);
      // A moved-from optional still holds a value; without the reset, later upgrades would be
      // refused as if one were pending.
      state.upgrade.reset();
    }
  });
  wakes.resume();
}

}  // namespace quarn::foundation
