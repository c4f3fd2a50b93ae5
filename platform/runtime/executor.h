#pragma once
// Executors run jobs. Tasks are resumed by posting a job to their executor,
// never inline, so a waker may hold a lock while it resumes a task.
//
// - globalExecutor(): a pool of at least four threads, whatever the core count.
// - mainExecutor(): served by runMain() (see main.h) on the thread that calls it.
// - makeSerialExecutor(label): runs one job at a time, in order, on a target
//   executor (the global pool by default). A strand.

#include <functional>
#include <memory>
#include <string>

namespace quarn::runtime {

class Executor {
public:
  using Job = std::function<void()>;

  virtual ~Executor() = default;
  // Thread-safe; never runs the job inline.
  virtual void enqueue(Job job) = 0;
  virtual const std::string& label() const = 0;
  // True for executors that run one job at a time (serial and main).
  virtual bool isSerial() const = 0;
};

using ExecutorRef = std::shared_ptr<Executor>;

const ExecutorRef& globalExecutor();
const ExecutorRef& mainExecutor();
ExecutorRef makeSerialExecutor(std::string label, ExecutorRef target = globalExecutor());

// The executor whose job the calling thread is running, or nullptr on a thread
// that the runtime does not own (the main thread outside runMain, test threads).
Executor* currentExecutor();

// True on any thread that runs runtime jobs (pool workers, and the thread
// inside runMain). Blocking waits are refused there.
bool isRuntimeThread();

// Number of threads in the global pool.
unsigned globalPoolSize();

namespace detail {
// Marks the calling thread as running jobs of `executor` for its lifetime.
class ExecutorScope {
public:
  explicit ExecutorScope(Executor* executor);
  ~ExecutorScope();
  ExecutorScope(const ExecutorScope&) = delete;
  ExecutorScope& operator=(const ExecutorScope&) = delete;

private:
  Executor* previous_;
};
}  // namespace detail

}  // namespace quarn::runtime
