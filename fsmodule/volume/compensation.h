#pragma once
// The undo list of one operation call. Replies that name a node hand the
// module a lookup the server counts, and CREATE also opens a handle; each
// such effect is recorded the moment it happens, the record is rewritten or
// cancelled once the effect has a new owner (the item store, an item, the
// host), and at the end of the call everything still recorded is undone,
// last recorded first, after the call's item locks are released.
//
// run() carries out every action exactly once and in reverse order, also
// when the calling task was cancelled, and never fails: an action that
// fails is logged and the others still run. A token names one slot from the
// push that returned it until the next run(); any other token stops the
// process.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "fsmodule/item/item.h"
#include "platform/runtime/async.h"

namespace quarn::fsmodule {

class Volume;

class Compensation {
public:
  // Give back one lookup: still only the server's (a node), or already
  // taken over by the item store (an item).
  using ForgetLookupEntity = std::variant<NodeIdentifier, ItemRef>;
  struct ForgetLookup {
    ForgetLookupEntity entity;
  };
  // Release an open handle of the node.
  struct CloseFileHandle {
    std::shared_ptr<const Item::FileHandle> handle;
    NodeIdentifier node;
  };
  // Any other undo step.
  struct Operation {
    std::function<runtime::Async<void>()> body;
  };
  using Action = std::variant<ForgetLookup, CloseFileHandle, Operation>;

  struct Token {
    std::ptrdiff_t index = 0;
  };

  Compensation() = default;
  Compensation(const Compensation&) = delete;
  Compensation& operator=(const Compensation&) = delete;

  Token push(Action action);
  void replace(Token token, Action action);
  void cancel(Token token);
  // Carries out and clears every recorded action, last first.
  runtime::Async<void> run(Volume& volume);
  // The same without waiting for the actions to end: the first one's
  // request has left when this returns, the rest follow in a task of their
  // own that holds the volume. For what a call that succeeded still gives
  // back (the handle a CREATE opened), whose answer nobody waits for.
  void start(std::shared_ptr<Volume> volume);

  // Slots still recorded (tests).
  std::size_t pendingCount() const;

private:
  std::optional<Action>& slot(Token token, unsigned line);

  std::vector<std::optional<Action>> stack_;
};

}  // namespace quarn::fsmodule
