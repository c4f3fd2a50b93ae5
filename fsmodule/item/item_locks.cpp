/*
 * Takes the locks of an operation's items in one global order, publishes them as the running
 * task's lock state, runs the operation and unlocks in reverse. withLockPairs first runs with
 * upgradable reads held as reads; a refused upgrade throws LockUpgradeError, which unwinds that
 * pass and frees its locks, and a second pass takes the same items as writes from the start.
 * tryWithLockPairs is the synchronous form, which backs out at the first busy lock. assertLocked
 * checks against the same task-local state.
 */
#include <algorithm>
#include <exception>
#include <functional>

#include "fsmodule/item/item.h"
#include "fsmodule/common/module_log.h"

namespace quarn::fsmodule {

using Mode = Item::LockModeValue;

const runtime::TaskLocal<std::shared_ptr<Item::LockState>>& Item::lockState() {
  // The default is one empty state, shared and never changed, nor destroyed:
  // pool tasks take locks during exit.
  static const auto& local = *new runtime::TaskLocal<std::shared_ptr<LockState>>(std::make_shared<LockState>());
  return local;
}

std::optional<Mode> Item::LockState::operator[](const Item& item) const {
  return held_.withLock([&](const Held& held) -> std::optional<Mode> {
    auto found = held.find(&item);
    if (found == held.end()) return std::nullopt;
    return found->second;
  });
}

void Item::LockState::set(const Item& item, Mode mode) {
  held_.withLock([&](Held& held) { held[&item] = mode; });
}

Item::LockState::Held Item::LockState::held() const {
  return held_.withLock([](const Held& held) { return held; });
}

void Item::assertLocked(Mode mode, std::string_view function) const {
  // Looks at the task's record, not at the lock itself: an item locked directly through lock() is
  // still reported as not held.
  auto held = (*lockState().get())[*this];
  if (held && *held >= mode) return;
  fsModuleLog().error("%s: %s requires %s lock", function, debugDescription(),
                      mode == Mode::reading ? "read" : "write");
}

namespace detail {
namespace {

// An upgrade refused because another task already waits to upgrade the same
// lock. Never reaches the caller of withLocks: the call restarts instead.
class LockUpgradeError : public std::exception {
public:
  const char* what() const noexcept override { return "lockUpgradeFailed"; }
};

// One entry per distinct item (by identity): the last request for it wins.
using ModeTable = std::vector<LockPair>;

ModeTable makeModeTable(std::vector<LockPair> pairs) {
  ModeTable table;
  for (auto& [item, mode] : pairs) {
    auto same = std::find_if(table.begin(), table.end(), [&](const LockPair& entry) { return entry.first == item; });
    if (same != table.end()) {
      // Replaces the mode even when the earlier one was stronger: writing(a) followed by
      // reading(a) takes a read lock only. A second entry instead would make the pass lock the
      // item twice and possibly wait on itself.
      same->second = mode;
    } else {
      table.emplace_back(std::move(item), mode);
    }
  }
  return table;
}

bool isUpgradableRead(Item::LockMode mode) { return mode == Item::LockMode::reading(true); }

// The lock order: ascending node identifier; distinct items of the same node
// by address, so two tasks can never take them in opposite orders.
bool lockOrder(const Item* a, const Item* b) {
  if (a->nodeID != b->nodeID) return a->nodeID < b->nodeID;
  // std::less gives a total order even for unrelated pointers, which the built-in < does not
  // promise.
  return std::less<const Item*>()(a, b);
}

using LockList = std::vector<std::pair<ItemRef, Mode>>;

LockList makeLockList(const ModeTable& table, bool upgrade) {
  LockList list;
  for (const auto& [item, mode] : table) {
    // With `upgrade` set, as in the restarted pass, upgradable reads become writes; plain reads
    // stay reads.
    bool write = mode.kind == Item::LockMode::Kind::writing || (upgrade && isUpgradableRead(mode));
    list.emplace_back(item, write ? Mode::writing : Mode::reading);
  }
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return lockOrder(a.first.get(), b.first.get()); });
  return list;
}

// The enclosing state plus this pass's items, the higher mode winning.
std::shared_ptr<Item::LockState> mergedLockState(const LockList& list) {
  // A copy, so the enclosing state stays unchanged and this pass's entries disappear with the
  // pass.
  auto held = Item::lockState().get()->held();
  for (const auto& [item, mode] : list) {
    auto [entry, inserted] = held.emplace(item.get(), mode);
    if (!inserted) entry->second = std::max(entry->second, mode);
  }
  return std::make_shared<Item::LockState>(std::move(held));
}

void unlockAll(const LockList& list, std::size_t count) {
  // unlock takes no mode, so this also releases a lock that the operation has upgraded from read
  // to write meanwhile.
  for (std::size_t i = count; i > 0; --i) list[i - 1].first->lock().unlock();
}

runtime::Async<void> runPass(const ModeTable& table, bool upgrade, const LockedOperation& operation,
                             const Item::UpgradeFunction& handler) {
  LockList list = makeLockList(table, upgrade);
  // Each wait keeps the locks taken so far. The sorted list stops two passes from taking the same
  // locks in opposite orders.
  for (const auto& [item, mode] : list) co_await item->lock().lock(mode);
  auto state = mergedLockState(list);
  // Unlocked also when the operation fails: its failure passes on as it
  // is, without being caught and thrown again.
  struct Unlocking {
    const LockList& list;
    ~Unlocking() { unlockAll(list, list.size()); }
  } unlocking{list};
  co_await Item::lockState().withValue(std::move(state), operation(handler));
}

std::vector<ItemRef> upgradableItems(const ModeTable& table) {
  std::vector<ItemRef> items;
  for (const auto& [item, mode] : table) {
    if (isUpgradableRead(mode)) items.push_back(item);
  }
  std::sort(items.begin(), items.end(), [](const ItemRef& a, const ItemRef& b) { return lockOrder(a.get(), b.get()); });
  return items;
}

runtime::Async<void> upgradeStep(const ModeTable& table) {
  for (const ItemRef& item : upgradableItems(table)) {
    // False means another task already waits to upgrade this lock, and it cannot proceed while
    // this task keeps its read lock. The exception must therefore pass through the operation
    // uncaught, so that runPass gives up every lock, including those upgraded earlier in this
    // loop.
    if (!co_await item->lock().upgrade()) throw LockUpgradeError();
    // Until this is recorded, assertLocked would go on reporting the item as held for reading
    // only.
    Item::lockState().get()->set(*item, Mode::writing);
  }
}

runtime::Async<void> doNothing() { co_return; }

}  // namespace

runtime::Async<void> withLockPairs(std::vector<LockPair> pairs, LockedOperation operation) {
  const Item::UpgradeFunction noUpgrade = doNothing;
  // Without items no new lock state is installed; the operation sees the enclosing one.
  if (pairs.empty()) {
    co_await operation(noUpgrade);
    co_return;
  }
  const ModeTable table = makeModeTable(std::move(pairs));
  bool upgradable = std::any_of(table.begin(), table.end(), [](const LockPair& p) { return isUpgradableRead(p.second); });
  if (!upgradable) {
    co_await runPass(table, false, operation, noUpgrade);
    co_return;
  }
  // Refers to `table` in this coroutine's frame, so the operation must not keep the function
  // beyond its own run.
  const Item::UpgradeFunction upgrade = [&table] { return upgradeStep(table); };
  bool restart = false;
  try {
    co_await runPass(table, false, operation, upgrade);
  } catch (const LockUpgradeError&) {
    // Only noted here, because co_await is not allowed inside a catch handler.
    restart = true;
  }
  // The operation starts over, so whatever it did before asking for the upgrade happens a second
  // time and must bear repeating. Its upgrade function now does nothing, as the write locks are
  // already held.
  if (restart) co_await runPass(table, true, operation, noUpgrade);
}

bool tryWithLockPairs(std::vector<LockPair> pairs, const std::function<void()>& operation) {
  if (pairs.empty()) {
    operation();
    return true;
  }
  const LockList list = makeLockList(makeModeTable(std::move(pairs)), false);
  for (std::size_t taken = 0; taken < list.size(); ++taken) {
    if (!list[taken].first->lock().tryLock(list[taken].second)) {
      // Only the first `taken` locks are held: a failure at index 2 unlocks index 1, then index 0.
      unlockAll(list, taken);
      return false;
    }
  }
  std::exception_ptr failure;
  try {
    Item::lockState().withValueSync(mergedLockState(list), operation);
  } catch (...) {
    // Kept until the locks are released below. Building the merged state is inside the try too, so
    // a failure there also unlocks.
    failure = std::current_exception();
  }
  unlockAll(list, list.size());
  if (failure) std::rethrow_exception(failure);
  return true;
}

}  // namespace detail
}  // namespace quarn::fsmodule
