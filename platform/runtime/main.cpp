/*
 * Runs a task on the main executor while the calling thread serves that executor's queue. runMain
 * spawns the task and loops in serveUntil; the task's end sets a flag and calls wake, so the loop
 * checks the flag once the queue is empty. Jobs posted after the loop returns stay queued for the
 * next runMain.
 */
#include "platform/runtime/main.h"

#include <condition_variable>
#include <atomic>
#include <deque>
#include <mutex>

#include "platform/system/fatal.h"

namespace quarn::runtime {
namespace {

constexpr const char* kTag = "QNRuntime/Main";

// Jobs wait here until a runMain serves them.
class MainExecutor final : public Executor {
public:
  void enqueue(Job job) override {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }
  const std::string& label() const override { return label_; }
  bool isSerial() const override { return true; }

  // Serves jobs on the calling thread until `done` is true.
  void serveUntil(const std::function<bool()>& done) {
    detail::ExecutorScope scope(this);
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !jobs_.empty() || stop_; });
        // Jobs go before the stop request: with two queued and stop_ set, both run before `done`
        // is asked. That call holds mutex_, so `done` must not enqueue.
        if (jobs_.empty()) {
          stop_ = false;
          if (done()) return;
          continue;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  void wake() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    ready_.notify_one();
  }

private:
  std::string label_ = "main";
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  bool stop_ = false;
};

const std::shared_ptr<MainExecutor>& mainShared() {
  // Leaked on purpose, like the pool: jobs may be posted during exit.
  static const auto* instance = new std::shared_ptr<MainExecutor>(std::make_shared<MainExecutor>());
  return *instance;
}

std::atomic<bool> inRunMain{false};

}  // namespace

const ExecutorRef& mainExecutor() {
  static const ExecutorRef* ref = new ExecutorRef(mainShared());
  return *ref;
}

int runMain(Async<int> main) {
  if (isRuntimeThread() || inRunMain.exchange(true)) {
    system::fatalError(kTag, 1, "runMain called on a runtime thread or inside runMain");
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto handle = spawnDetached(std::move(main), TaskOptions{Priority::userInitiated, mainExecutor()});
  handle.whenEnded([ended] {
    // Set before the wake: the loop consumes stop_ before asking, so a flag set later could leave
    // it waiting.
    ended->store(true);
    mainShared()->wake();
  });
  mainShared()->serveUntil([&] { return ended->load(); });
  // Cleared before result(), which may throw, so that a later runMain is still accepted.
  inRunMain = false;
  return handle.result();
}

}  // namespace quarn::runtime
