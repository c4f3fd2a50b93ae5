#include "platform/runtime/executor.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn::runtime {
namespace {

thread_local Executor* tlExecutor = nullptr;
thread_local int tlRuntimeDepth = 0;

// The global pool: one queue, a fixed set of threads that live as long as the
// process (never joined, so no job can find the pool destroyed at exit).
class Pool final : public Executor {
public:
  explicit Pool(unsigned threads) : label_("global") {
    for (unsigned i = 0; i < threads; ++i) {
      std::thread([this] { work(); }).detach();
    }
  }
  void enqueue(Job job) override {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }
  const std::string& label() const override { return label_; }
  bool isSerial() const override { return false; }

private:
  void work() {
    detail::ExecutorScope scope(this);
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::string label_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
};

// Runs its jobs one at a time on a target executor, a bounded batch per turn
// so that one busy strand does not hold a pool thread for ever.
class Serial final : public Executor, public std::enable_shared_from_this<Serial> {
public:
  Serial(std::string label, ExecutorRef target) : label_(std::move(label)), target_(std::move(target)) {}

  void enqueue(Job job) override {
    bool schedule = false;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (!scheduled_) {
        scheduled_ = true;
        schedule = true;
      }
    }
    if (schedule) target_->enqueue([self = shared_from_this()] { self->drain(); });
  }
  const std::string& label() const override { return label_; }
  bool isSerial() const override { return true; }

private:
  static constexpr int kBatch = 64;

  void drain() {
    detail::ExecutorScope scope(this);
    for (int i = 0; i < kBatch; ++i) {
      Job job;
      {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) {
          scheduled_ = false;
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
    target_->enqueue([self = shared_from_this()] { self->drain(); });
  }

  std::string label_;
  ExecutorRef target_;
  std::mutex mutex_;
  std::deque<Job> jobs_;
  bool scheduled_ = false;
};

}  // namespace

namespace detail {
ExecutorScope::ExecutorScope(Executor* executor) : previous_(tlExecutor) {
  tlExecutor = executor;
  ++tlRuntimeDepth;
}
ExecutorScope::~ExecutorScope() {
  tlExecutor = previous_;
  --tlRuntimeDepth;
}
}  // namespace detail

unsigned globalPoolSize() { return std::max(4u, std::thread::hardware_concurrency()); }

const ExecutorRef& globalExecutor() {
  // Leaked on purpose: pool threads outlive static destruction.
  static const ExecutorRef* pool = new ExecutorRef(std::make_shared<Pool>(globalPoolSize()));
  return *pool;
}

ExecutorRef makeSerialExecutor(std::string label, ExecutorRef target) {
  return std::make_shared<Serial>(std::move(label), target ? std::move(target) : globalExecutor());
}

Executor* currentExecutor() { return tlExecutor; }
bool isRuntimeThread() { return tlRuntimeDepth > 0; }

}  // namespace quarn::runtime
