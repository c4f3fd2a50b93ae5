#pragma once
// A counting semaphore for tasks: a task that finds no free permit suspends
// (its thread goes on) until a signal hands it one. Permits go to waiters
// strictly in arrival order: a signal passes its permit straight to the
// oldest waiter, so a later wait() cannot overtake. Waiting ignores
// cancellation and has no time limit.

#include <cstdint>
#include <deque>

#include "foundation/protected.h"
#include "platform/runtime/async.h"
#include "platform/runtime/continuation.h"

namespace quarn::foundation {

class AsyncSemaphore {
public:
  // A negative count stops the process.
  explicit AsyncSemaphore(std::int64_t value);

  runtime::Async<void> wait();
  void signal();

private:
  struct State {
    std::int64_t value;
    std::deque<runtime::Continuation<void>> continuations;
  };
  Protected<State> state_;
};

}  // namespace quarn::foundation
