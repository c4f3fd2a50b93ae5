/*
 * Keeps at most one item per node, with the number of lookups counted for it. get finds or makes
 * the item and adds one lookup; forget takes lookups back and drops the entry when none remain,
 * after which a later get for that node makes a new item. Finding, making and counting happen
 * under one table lock, so two concurrent calls for a new node cannot make two items.
 */
#include "fsmodule/item/item_store.h"

#include <algorithm>

#include "fsmodule/common/module_log.h"
#include "platform/runtime/task_group.h"
#include "platform/system/errno.h"
#include "platform/system/fatal.h"

namespace quarn::fsmodule {
namespace {
constexpr const char* kFatalTag = "QNFSModuleLocal/Item+Store";
constexpr unsigned kNewItemLockedLine = 73;
constexpr unsigned kNegativeLookupsLine = 96;
}  // namespace

Item::Store::Store(const time::Clock& clock) : clock_(clock) {}

Item::Store::GetResult Item::Store::get(NodeIdentifier node, fskit::FSItemType type, const Initializer& initializer) {
  // Identifier 1 is the FUSE root and is accepted only with generation 0; identifier 0 is refused
  // with any generation.
  if (node.identifier == 0 || (node.identifier == 1 && node.generation != 0)) {
    fsModuleLog().error("Illegal node %s", node.debugDescription());
    throw system::Errno(EIO);
  }
  if (type == fskit::FSItemType::unknown) {
    fsModuleLog().error("Unknown item type for node %s", node.debugDescription());
    throw system::Errno(EIO);
  }
  return table_.withLock([&](Table& table) -> GetResult {
    if (auto found = table.find(node); found != table.end()) {
      // An item's type is fixed when it is made. The throw comes before the count is raised, so a
      // refused call adds no lookup.
      if (found->second.item->type != type) {
        fsModuleLog().error("Item type of node %s changed", node.debugDescription());
        throw system::Errno(EIO);
      }
      ++found->second.lookups;
      return {found->second.item, false};
    }
    ItemRef item = type == fskit::FSItemType::directory
                       ? ItemRef(std::make_shared<DirectoryItem>(node, clock_))
                       : ItemRef(std::make_shared<FileItem>(node, type, clock_));
    ItemRef locked = item;
    // The initializer runs under the write lock that filling the attribute cache asks for, and
    // before the item is in the table, so no other get can find it half filled. If it throws, no
    // entry is left behind.
    bool initialized = Item::withLocks(tryLocking, {LockStateConstraint::writing(locked)}, [&] { initializer(item); });
    if (!initialized) {
      fsModuleLog().error("New item already locked");
      system::fatalError(kFatalTag, kNewItemLockedLine, "New item already locked");
    }
    table.emplace(node, Entry{item, 1});
    return {item, true};
  });
}

std::int64_t Item::Store::forget(const Item& item, LookupCount lookups) {
  if (!lookups.all && lookups.count < 0) {
    system::fatalError(kFatalTag, kNegativeLookupsLine, "Negative lookup count");
  }
  return table_.withLock([&](Table& table) -> std::int64_t {
    auto found = table.find(item.nodeID);
    // The caller may hold an item whose entry was dropped and whose node has since been given a
    // new item. Comparing addresses keeps it from taking away the newer item's lookups.
    if (found == table.end() || found->second.item.get() != &item) return 0;
    std::int64_t held = found->second.lookups;
    // Capped at what is held: with 3 lookups, forgetting 2 leaves 1 and returns 2, while
    // forgetting 5 drops the entry and returns 3.
    std::int64_t removed = lookups.all ? held : std::min(lookups.count, held);
    if (held - removed > 0) {
      found->second.lookups = held - removed;
    } else {
      // The table's reference may be the last one, so `item` must not be used after this unless
      // the caller keeps it alive.
      table.erase(found);
    }
    return removed;
  });
}

std::int64_t Item::Store::lookupCount(NodeIdentifier node) {
  return table_.withLock([&](const Table& table) -> std::int64_t {
    auto found = table.find(node);
    return found == table.end() ? 0 : found->second.lookups;
  });
}

std::unordered_map<NodeIdentifier, std::int64_t> Item::Store::lookupCounts() {
  return table_.withLock([](const Table& table) {
    std::unordered_map<NodeIdentifier, std::int64_t> counts;
    for (const auto& [node, entry] : table) counts.emplace(node, entry.lookups);
    return counts;
  });
}

runtime::Async<void> Item::Store::forEach(std::function<runtime::Async<void>(ItemRef item)> body) {
  // The copied references keep the items alive while the bodies run without the table lock. Items
  // added after the copy are not visited; items forgotten since still are.
  std::vector<ItemRef> items = table_.withLock([](const Table& table) {
    std::vector<ItemRef> copy;
    copy.reserve(table.size());
    for (const auto& [node, entry] : table) copy.push_back(entry.item);
    return copy;
  });
  if (items.empty()) co_return;
  co_await runtime::withThrowingDiscardingTaskGroup([&](runtime::DiscardingTaskGroup& group) -> runtime::Async<void> {
    for (const ItemRef& item : items) group.addTask(body(item));
    co_return;
  });
}

}  // namespace quarn::fsmodule
