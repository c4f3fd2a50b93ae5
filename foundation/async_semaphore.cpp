#include "foundation/async_semaphore.h"

#include <limits>
#include <optional>

namespace quarn::foundation {

namespace {
std::int64_t checkedCount(std::int64_t value) {
  if (value < 0) __builtin_trap();
  return value;
}
}  // namespace

AsyncSemaphore::AsyncSemaphore(std::int64_t value) : state_(State{checkedCount(value), {}}) {}

runtime::Async<void> AsyncSemaphore::wait() {
  co_await runtime::withContinuation<void>([this](runtime::Continuation<void> continuation) {
    // Decided under the lock, resumed after it: the resumed task may destroy
    // the semaphore at once, so nothing of it is touched after the decision.
    bool granted = state_.withLock([&](State& state) {
      if (state.value < 1) {
        state.continuations.push_back(std::move(continuation));
        return false;
      }
      --state.value;
      return true;
    });
    if (granted) continuation.resume();
  });
}

void AsyncSemaphore::signal() {
  auto oldest = state_.withLock([](State& state) -> std::optional<runtime::Continuation<void>> {
    if (!state.continuations.empty()) {
      auto first = std::move(state.continuations.front());
      state.continuations.pop_front();
      return first;
    }
    if (state.value == std::numeric_limits<std::int64_t>::max()) __builtin_trap();
    ++state.value;
    return std::nullopt;
  });
  if (oldest) oldest->resume();
}

}  // namespace quarn::foundation
