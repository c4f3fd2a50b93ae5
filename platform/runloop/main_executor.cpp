/*
 * Looks up the main run loop anew for each call and hands it the work; without one, posting throws
 * at the caller, while `isMainThread` just answers false.
 */
#include "platform/runloop/main_executor.h"

namespace quarn::runloop {
namespace {

std::shared_ptr<RunLoop> requireMain() {
  auto loop = RunLoop::main();
  if (!loop) throw MainExecutorUnavailable("no main run loop: the main thread must call makeCurrentMain() first");
  return loop;
}

}  // namespace

bool isMainThread() {
  auto loop = RunLoop::main();
  return loop && loop->isCurrent();
}

void postToMain(RunLoop::Task task) { requireMain()->post(std::move(task)); }

void afterOnMain(Duration delay, RunLoop::Task task) { requireMain()->after(delay, std::move(task)); }

}  // namespace quarn::runloop
