#include "fsmodule/volume/compensation.h"

#include <algorithm>

#include "fsmodule/common/module_log.h"
#include "fsmodule/volume/volume.h"
#include "platform/runtime/spawn.h"
#include "platform/system/fatal.h"

namespace quarn::fsmodule {
namespace {

constexpr const char* kFatalTag = "QNFSModuleLocal/Volume+Compensation";
constexpr unsigned kReplaceLine = 61;
constexpr unsigned kCancelLine = 68;

runtime::Async<void> carryOut(Volume& volume, Compensation::Action action) {
  std::exception_ptr failure;
  std::string what;
  try {
    if (auto* forget = std::get_if<Compensation::ForgetLookup>(&action)) {
      if (auto* node = std::get_if<NodeIdentifier>(&forget->entity)) {
        what = "Failed to forget node " + node->debugDescription();
        runtime::Async<void> forgetting = volume.forget(*node, 1);
        co_await std::move(forgetting);
      } else {
        const ItemRef& item = std::get<ItemRef>(forget->entity);
        what = "Failed to forget item " + item->debugDescription();
        const std::int64_t removed = volume.itemStore.forget(*item, Item::Store::LookupCount::counted(1));
        if (removed > 0) {
          runtime::Async<void> forgetting = volume.forget(item->nodeID, removed);
          co_await std::move(forgetting);
        }
      }
    } else if (auto* close = std::get_if<Compensation::CloseFileHandle>(&action)) {
      what = "Failed to close file handle for node " + close->node.debugDescription();
      runtime::Async<void> closing = volume.closeFileHandle(close->handle, close->node);
      co_await std::move(closing);
    } else {
      what = "Failed to run compensation";
      runtime::Async<void> running = std::get<Compensation::Operation>(action).body();
      co_await std::move(running);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) fsModuleLog().error("%s: %@", what, describeFailure(failure));
}

// In a task of its own: the caller's cancellation does not reach it, so
// an undo step that looks at cancellation still runs.
runtime::Async<void> carryOutAll(Volume& volume, std::vector<std::optional<Compensation::Action>> stack) {
  for (auto slot = stack.rbegin(); slot != stack.rend(); ++slot) {
    if (!*slot) continue;
    runtime::Async<void> undoing = carryOut(volume, std::move(**slot));
    co_await std::move(undoing);
  }
}

runtime::Async<void> carryOutAllHeld(std::shared_ptr<Volume> volume,
                                     std::vector<std::optional<Compensation::Action>> stack) {
  runtime::Async<void> undoing = carryOutAll(*volume, std::move(stack));
  co_await std::move(undoing);
}

bool nothingRecorded(const std::vector<std::optional<Compensation::Action>>& stack) {
  return std::none_of(stack.begin(), stack.end(), [](const auto& slot) { return slot.has_value(); });
}

}  // namespace

Compensation::Token Compensation::push(Action action) {
  stack_.emplace_back(std::move(action));
  return Token{static_cast<std::ptrdiff_t>(stack_.size()) - 1};
}

std::optional<Compensation::Action>& Compensation::slot(Token token, unsigned line) {
  if (token.index < 0 || static_cast<std::size_t>(token.index) >= stack_.size()) {
    system::fatalError(kFatalTag, line, "Invalid compensation token");
  }
  return stack_[static_cast<std::size_t>(token.index)];
}

void Compensation::replace(Token token, Action action) { slot(token, kReplaceLine) = std::move(action); }

void Compensation::cancel(Token token) { slot(token, kCancelLine).reset(); }

std::size_t Compensation::pendingCount() const {
  std::size_t count = 0;
  for (const auto& slot : stack_) count += slot ? 1 : 0;
  return count;
}

runtime::Async<void> Compensation::run(Volume& volume) {
  auto stack = std::exchange(stack_, {});
  // A call that succeeded cancelled what it recorded: nothing to undo, and
  // no task of its own to start and wait for (two thread hand-offs before
  // the call could answer).
  if (nothingRecorded(stack)) co_return;
  // Its first step starts here: the call waits for it anyway, and its
  // request leaves without a hand-off to another thread first.
  auto undoing = runtime::spawnImmediate(carryOutAll(volume, std::move(stack)));
  co_await undoing;
}

void Compensation::start(std::shared_ptr<Volume> volume) {
  auto stack = std::exchange(stack_, {});
  if (nothingRecorded(stack)) return;
  // Not waited for: the task ends on its own, and a failure is logged there.
  (void)runtime::spawnImmediate(carryOutAllHeld(std::move(volume), std::move(stack)));
}

}  // namespace quarn::fsmodule
