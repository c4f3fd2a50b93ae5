#pragma once
// Hops to the main thread. Work posted here runs on the main run loop, also
// while the main thread waits in a nested run (a modal prompt, a synchronous
// request), so a thread that waits for the main thread never deadlocks against
// a main thread that waits in its run loop.

#include <functional>
#include <memory>
#include <future>
#include <stdexcept>
#include <type_traits>

#include "platform/runloop/run_loop.h"

namespace quarn::runloop {

class MainExecutorUnavailable : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

bool isMainThread();

// Runs `task` on the main thread later (asynchronously).
void postToMain(RunLoop::Task task);
// Runs `task` on the main thread after `delay`.
void afterOnMain(Duration delay, RunLoop::Task task);

// Runs `work` on the main thread and waits for its result: directly when
// called on the main thread. Exceptions travel back to the caller.
template <class F>
auto runOnMainSync(F&& work) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (isMainThread()) return work();
  // Shared: the main thread may still be inside the task when the caller,
  // woken by the result, returns and unwinds its stack.
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
  auto future = task->get_future();
  postToMain([task] { (*task)(); });
  return future.get();
}

}  // namespace quarn::runloop
