#pragma once
// The main executor's loop, and blocking waits for threads outside the runtime.

#include <condition_variable>
#include <mutex>

#include "platform/runtime/spawn.h"

namespace quarn::runtime {

// Runs `main` as a task on the main executor and serves the main executor on
// the calling thread until that task ends (also while it is suspended), then
// returns its value. An error that escapes `main` is rethrown. Refused (fatal)
// on a runtime thread or inside another runMain.
int runMain(Async<int> main);
template <AsyncFactory F>
int runMain(F main) {
  return runMain(invokeOwned(std::move(main)));
}

namespace detail {
[[noreturn]] void blockingWaitOnRuntimeThread();
void refuseBlockingOnRuntimeThread();
inline bool runsOnGlobalPool(const TaskOptions& options) {
  return !options.executor || options.executor == globalExecutor();
}
}  // namespace detail

// Runs `body` as a task on the global pool and blocks the calling thread until
// it ends; returns its value or rethrows its error. For tests and threads that
// the runtime does not own: refused (fatal) on a runtime thread.
//
// The calling thread has nothing to do until the task ends, so a pool task's
// first slice runs right here, as a pool thread would run it: a request the
// task sends goes out without waking a pool thread first. A task given
// another executor starts there.
template <class T>
T blockingWait(Async<T> body, TaskOptions options = {}) {
  detail::refuseBlockingOnRuntimeThread();
  auto handle = [&] {
    if (!detail::runsOnGlobalPool(options)) return spawn(std::move(body), std::move(options));
    detail::ExecutorScope asPoolThread(globalExecutor().get());
    return spawnImmediate(std::move(body), std::move(options));
  }();
  handle.blockUntilEnded();
  return handle.takeResult();
}
template <AsyncFactory F>
FactoryValue<F> blockingWait(F body, TaskOptions options = {}) {
  return blockingWait(invokeOwned(std::move(body)), std::move(options));
}

}  // namespace quarn::runtime
