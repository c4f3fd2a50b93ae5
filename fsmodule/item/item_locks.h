#pragma once
// Ordered item locks. An operation names, in one withLocks call, every item
// it touches and whether it reads or writes it. The call takes the locks one
// after another in one global order (ascending node identifier; two distinct
// items of the same node by address), records in the task-local lock state
// which items the task holds, runs the operation and releases every lock,
// last first, also when the operation fails.
//
// Rules for every operation:
//   1. name every item it touches in one withLocks call;
//   2. functions called under the locks only check them (assertLocked);
//   3. a nested withLocks may name an item the task already holds only when
//      both the held and the requested mode are reading.
//
// Upgrades: an operation holding an upgradable read may call its upgrade
// function once to turn it into a write lock. When another task already
// waits to upgrade the same lock, the call gives up every lock and runs the
// operation once more from its start, with the upgradable reads taken as
// write locks; the caller sees only that second run.
//
// Part of item.h: include that.

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarn::fsmodule {

// The mode in which one item is requested.
struct Item::LockMode {
  enum class Kind { reading, writing };
  Kind kind = Kind::reading;
  bool upgradable = false;  // reading only

  static constexpr LockMode reading(bool upgradable) { return {Kind::reading, upgradable}; }
  static constexpr LockMode writing() { return {Kind::writing, false}; }

  friend constexpr bool operator==(LockMode, LockMode) = default;
};

struct Item::LockStateConstraint {
  ItemRef item;  // none: the constraint requests nothing
  LockMode mode;

  static LockStateConstraint reading(ItemRef item) { return {std::move(item), LockMode::reading(false)}; }
  static LockStateConstraint writing(ItemRef item) { return {std::move(item), LockMode::writing()}; }

  std::optional<std::pair<ItemRef, LockMode>> toItemLockState() const {
    if (!item) return std::nullopt;
    return std::pair{item, mode};
  }
};

struct Item::UpgradableLockStateConstraint {
  ItemRef item;
  LockMode mode;

  static UpgradableLockStateConstraint reading(ItemRef item, bool upgradable) {
    return {std::move(item), LockMode::reading(upgradable)};
  }
  static UpgradableLockStateConstraint writing(ItemRef item) { return {std::move(item), LockMode::writing()}; }

  std::optional<std::pair<ItemRef, LockMode>> toItemLockState() const {
    if (!item) return std::nullopt;
    return std::pair{item, mode};
  }
};

// The item locks one task holds, keyed by item identity. Child tasks inherit
// it and may read it while the owner's upgrade step writes it, hence the lock.
class Item::LockState {
public:
  using Held = std::unordered_map<const Item*, LockModeValue>;

  LockState() = default;
  explicit LockState(Held held) : held_(std::move(held)) {}

  std::optional<LockModeValue> operator[](const Item& item) const;
  void set(const Item& item, LockModeValue mode);
  Held held() const;

private:
  mutable foundation::Protected<Held> held_{Held{}};
};

namespace detail {

using LockPair = std::pair<ItemRef, Item::LockMode>;
using LockedOperation = std::function<runtime::Async<void>(const Item::UpgradeFunction&)>;

// The locking pass (and its one restart) over converted constraints.
runtime::Async<void> withLockPairs(std::vector<LockPair> pairs, LockedOperation operation);
// Takes every lock at once or none; false when one was not free.
bool tryWithLockPairs(std::vector<LockPair> pairs, const std::function<void()>& operation);

template <class Constraint>
std::vector<LockPair> toLockPairs(const std::vector<Constraint>& constraints) {
  std::vector<LockPair> pairs;
  pairs.reserve(constraints.size());
  for (const auto& constraint : constraints) {
    if (auto pair = constraint.toItemLockState()) pairs.push_back(std::move(*pair));
  }
  return pairs;
}

template <class R>
runtime::Async<void> storeResult(std::optional<R>& slot, runtime::Async<R> body) {
  slot.emplace(co_await std::move(body));
}

// Runs `operation(upgrade)` under the locks and hands back its result.
template <class R, class G>
runtime::Async<R> lockedCall(std::vector<LockPair> pairs, G operation) {
  if constexpr (std::is_void_v<R>) {
    co_await withLockPairs(std::move(pairs),
                           [&operation](const Item::UpgradeFunction& upgrade) { return operation(upgrade); });
  } else {
    std::optional<R> result;
    co_await withLockPairs(std::move(pairs), [&operation, &result](const Item::UpgradeFunction& upgrade) {
      return storeResult<R>(result, operation(upgrade));
    });
    co_return std::move(*result);
  }
}

}  // namespace detail

// The operation: an asynchronous callable without arguments.
template <class F>
auto Item::withLocks(std::vector<LockStateConstraint> constraints, F operation) {
  using R = runtime::FactoryValue<F>;
  return detail::lockedCall<R>(detail::toLockPairs(constraints),
                               [operation = std::move(operation)](const UpgradeFunction&) mutable {
                                 return operation();
                               });
}

// The operation: an asynchronous callable taking the upgrade function.
template <class F>
auto Item::withLocks(std::vector<UpgradableLockStateConstraint> constraints, F operation) {
  using R = typename std::invoke_result_t<F&, const UpgradeFunction&>::value_type;
  return detail::lockedCall<R>(detail::toLockPairs(constraints), std::move(operation));
}

// The operation: a synchronous callable without arguments. Result: the
// operation's value, or nothing when a lock was not free at once (the
// operation did not run); for an operation without a value, whether it ran.
template <class F>
auto Item::withLocks(Try, std::vector<LockStateConstraint> constraints, F operation) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    return detail::tryWithLockPairs(detail::toLockPairs(constraints), [&operation] { operation(); });
  } else {
    std::optional<R> result;
    detail::tryWithLockPairs(detail::toLockPairs(constraints), [&] { result.emplace(operation()); });
    return result;
  }
}

}  // namespace quarn::fsmodule
