/*
 * Tracks a group's children from start to end and wakes the coroutine that waits for them. A
 * started child sits in running_ until its completion callback reaches childEnded, which handles
 * its error by policy, removes it, keeps it in ended_ under collect, and posts the waiter if its
 * condition now holds. The awaiters test the same state under the same mutex_, so no ending slips
 * between test and suspension. Cancelling children and posting the waiter happen after mutex_ is
 * released.
 */
#include "platform/runtime/task_group.h"

#include <atomic>

#include "platform/system/fatal.h"

namespace quarn::runtime::detail {

namespace {
std::atomic<void (*)()> childLeftHook{nullptr};
}  // namespace

void setChildLeftHookForTesting(void (*hook)()) { childLeftHook.store(hook, std::memory_order_release); }

void GroupCore::startChild(const std::shared_ptr<TaskState>& child) {
  bool cancelled;
  {
    std::lock_guard lock(mutex_);
    running_.emplace(child.get(), child);
    // Read in the same critical section as the insertion: a cancelAll that ran earlier shows up
    // here, and a later one finds the child in running_.
    cancelled = cancelled_;
  }
  if (cancelled) child->cancel();
  // Registered before the child is scheduled, and the captured self keeps the core alive until the
  // callback has run.
  child->onDone([self = shared_from_this(), raw = child.get()] { self->childEnded(raw); });
  child->schedule(child->root());
}

void GroupCore::childEnded(TaskState* child) {
  std::exception_ptr error = child->failure();
  if (error && policy_ == ErrorPolicy::cancellationOnly) {
    try {
      std::rethrow_exception(error);
    } catch (const CancellationError&) {
    } catch (const std::exception& e) {
      system::fatalError("QNRuntime/TaskGroup", 1, std::string("A child of a discarding task group failed: ") + e.what());
    } catch (...) {
      system::fatalError("QNRuntime/TaskGroup", 1, "A child of a discarding task group failed");
    }
  }
  // The error is recorded before the child leaves running_: the group's body
  // may see running_ empty at any moment after that and read firstError_.
  if (error && policy_ == ErrorPolicy::firstErrorCancels) recordError(error);
  // Declared outside the lock so that a reference not kept in ended_ is dropped only after mutex_
  // is released.
  std::shared_ptr<TaskState> ended;
  std::optional<Resumption> wake;
  {
    std::lock_guard lock(mutex_);
    auto it = running_.find(child);
    ended = std::move(it->second);
    running_.erase(it);
    if (policy_ == ErrorPolicy::collect) ended_.push_back(ended);
    // With three children running, an allEnded waiter is woken by the third ending, a nextEnded
    // waiter by the first.
    if (waiter_ && (running_.empty() || (waiterWantsOne_ && !ended_.empty()))) {
      wake = std::move(waiter_);
      // A moved-from optional still holds a value, so without the reset the next child to end
      // would post this waiter again.
      waiter_.reset();
    }
  }
  if (wake) wake->post();
  if (auto hook = childLeftHook.load(std::memory_order_acquire)) hook();
}

void GroupCore::cancelAll() {
  // Copied so that cancel runs without mutex_, which childEnded also takes; the shared pointers
  // keep children alive if they end meanwhile.
  std::vector<std::shared_ptr<TaskState>> children;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    children.reserve(running_.size());
    for (auto& entry : running_) children.push_back(entry.second);
  }
  for (auto& child : children) child->cancel();
}

bool GroupCore::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void GroupCore::recordError(std::exception_ptr error) {
  bool cancel = false;
  {
    std::lock_guard lock(mutex_);
    if (!firstError_) {
      firstError_ = std::move(error);
      cancel = policy_ == ErrorPolicy::firstErrorCancels;
    }
  }
  if (cancel) cancelAll();
}

std::exception_ptr GroupCore::firstError() const {
  std::lock_guard lock(mutex_);
  return firstError_;
}

bool GroupCore::hasChildren() const {
  std::lock_guard lock(mutex_);
  return !running_.empty() || !ended_.empty();
}

bool GroupCore::AllEnded::await_ready() const {
  std::lock_guard lock(core->mutex_);
  return core->running_.empty();
}

bool GroupCore::AllEnded::await_suspend(std::coroutine_handle<> frame) {
  std::lock_guard lock(core->mutex_);
  // The last child may have ended since await_ready; suspending then would leave nobody to wake
  // the waiter.
  if (core->running_.empty()) return false;
  core->waiter_ = Resumption::ofCurrentTask(frame);
  core->waiterWantsOne_ = false;
  return true;
}

bool GroupCore::NextEnded::await_ready() {
  std::lock_guard lock(core->mutex_);
  return !core->ended_.empty() || core->running_.empty();
}

bool GroupCore::NextEnded::await_suspend(std::coroutine_handle<> frame) {
  std::lock_guard lock(core->mutex_);
  if (!core->ended_.empty() || core->running_.empty()) return false;
  core->waiter_ = Resumption::ofCurrentTask(frame);
  core->waiterWantsOne_ = true;
  return true;
}

std::shared_ptr<TaskState> GroupCore::NextEnded::await_resume() {
  std::lock_guard lock(core->mutex_);
  if (core->ended_.empty()) return nullptr;
  auto result = std::move(core->ended_.front());
  core->ended_.pop_front();
  return result;
}

GroupScope::GroupScope(std::shared_ptr<GroupCore> core) : task_(currentTask()), core_(std::move(core)) {
  task_->attachGroup(core_);
}

GroupScope::~GroupScope() { task_->detachGroup(core_.get()); }

}  // namespace quarn::runtime::detail
