/*
 * Keeps an item's record either live or dead, under one mutex. A live item sits in entries_ by
 * node and in nodes_ by address; adopt() and pin() raise its counts, forget() and unpin() lower
 * them. At zero for both, releaseIfUnused() moves it to dead_, and reclaim() hands it to the
 * volume once the lock is dropped. The reclaimer's completion marks the dead record and runs the
 * retries queued there. Callbacks run outside the mutex, which is not recursive, so that they can
 * call the table again.
 */
#include "platform/fskit/host/item_table.h"

#include <algorithm>
#include <utility>

namespace quarn::fskit::host {

ItemTable::Pin& ItemTable::Pin::operator=(Pin&& other) noexcept {
  if (this != &other) {
    // The old hold is given back before the new one is taken over; nulling other.table_ keeps the
    // source's destructor from unpinning the same node again.
    release();
    table_ = std::exchange(other.table_, nullptr);
    node_ = other.node_;
  }
  return *this;
}

void ItemTable::Pin::release() {
  if (auto* table = std::exchange(table_, nullptr)) table->unpin(node_);
}

ItemTable::ItemTable(Reclaimer reclaimer) : reclaimer_(std::move(reclaimer)) {}

void ItemTable::setRoot(FSItemRef root) {
  std::lock_guard lock(mutex_);
  nodes_[root.get()] = kRootNode;
  entries_[kRootNode] = Entry{std::move(root), 1, 0};
}

FSItemRef ItemTable::item(KernelNode node) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(node);
  return found == entries_.end() ? nullptr : found->second.item;
}

std::optional<KernelNode> ItemTable::nodeOf(const FSItemRef& item, std::function<void()>& retry, bool& runNow) {
  runNow = false;
  if (auto dead = dead_.find(item.get()); dead != dead_.end()) {
    if (dead->second.item.lock() == item) {
      if (dead->second.reclaimed) {
        runNow = true;
      } else {
        // adopt() and pin() call retry themselves just when runNow is set, so it can be moved away
        // here.
        dead->second.waiters.push_back(std::move(retry));
      }
      return std::nullopt;
    }
    dead_.erase(dead);  // another object that once lived at this address
  }
  if (auto known = nodes_.find(item.get()); known != nodes_.end()) return known->second;
  const KernelNode node = nextNode_++;
  nodes_[item.get()] = node;
  // Both counts start at zero; the caller raises one under the same lock, before a release can
  // look at the entry.
  entries_[node] = Entry{item, 0, 0};
  return node;
}

std::optional<KernelNode> ItemTable::adopt(const FSItemRef& item, std::function<void()> retry) {
  bool runNow = false;
  std::optional<KernelNode> node;
  {
    std::lock_guard lock(mutex_);
    node = nodeOf(item, retry, runNow);
    if (node) ++entries_[*node].lookups;
  }
  if (runNow) retry();
  return node;
}

std::optional<ItemTable::Pin> ItemTable::pin(const FSItemRef& item, std::function<void()> retry) {
  bool runNow = false;
  std::optional<KernelNode> node;
  {
    std::lock_guard lock(mutex_);
    node = nodeOf(item, retry, runNow);
    if (node) ++entries_[*node].pins;
  }
  if (runNow) retry();
  if (!node) return std::nullopt;
  return Pin(this, *node);
}

FSItemRef ItemTable::releaseIfUnused(std::unordered_map<KernelNode, Entry>::iterator entry) {
  if (entry->first == kRootNode || entry->second.lookups > 0 || entry->second.pins > 0) return nullptr;
  FSItemRef item = std::move(entry->second.item);
  nodes_.erase(item.get());
  entries_.erase(entry);
  dead_[item.get()] = Dead{item, false, {}};
  sweepDead();
  // Counted under the lock that removed the entry, so forgetAll() cannot see zero between a
  // release and the start of its reclaim.
  ++reclaimsUnderWay_;
  return item;
}

void ItemTable::sweepDead() {
  if (dead_.size() < sweepAt_) return;
  deadVisited_ += dead_.size();
  std::erase_if(dead_, [](const auto& dead) { return dead.second.reclaimed && dead.second.item.expired(); });
  // With 64 records looked at and 50 kept, the next sweep waits for 100; with 10 kept it waits for
  // 64 again.
  sweepAt_ = std::max(kFirstSweep, 2 * dead_.size());
}

void ItemTable::forget(KernelNode node, std::uint64_t lookups) {
  FSItemRef released;
  {
    std::lock_guard lock(mutex_);
    auto entry = entries_.find(node);
    if (entry == entries_.end() || node == kRootNode) return;
    // Clamped so that the unsigned count cannot wrap: 5 given back of 3 held leaves 0.
    entry->second.lookups -= std::min(lookups, entry->second.lookups);
    released = releaseIfUnused(entry);
  }
  if (released) reclaim(std::move(released));
}

void ItemTable::unpin(KernelNode node) {
  FSItemRef released;
  {
    std::lock_guard lock(mutex_);
    auto entry = entries_.find(node);
    if (entry == entries_.end()) return;
    --entry->second.pins;
    released = releaseIfUnused(entry);
  }
  if (released) reclaim(std::move(released));
}

void ItemTable::reclaim(FSItemRef item) {
  const FSItem* key = item.get();
  reclaimer_(std::move(item), [this, key] {
    std::vector<std::function<void()>> waiters;
    std::vector<std::function<void()>> drained;
    {
      std::lock_guard lock(mutex_);
      if (auto dead = dead_.find(key); dead != dead_.end()) {
        // Marked under the lock that takes the waiters: a retry queued earlier is taken here, and
        // a later one finds the mark and runs at once.
        dead->second.reclaimed = true;
        waiters = std::move(dead->second.waiters);
      }
      if (--reclaimsUnderWay_ == 0) drained = std::move(drainWaiters_);
    }
    for (auto& waiter : waiters) waiter();
    for (auto& waiter : drained) waiter();
  });
}

void ItemTable::forgetAll(std::function<void()> finished) {
  std::vector<FSItemRef> released;
  bool drainedAlready = false;
  {
    std::lock_guard lock(mutex_);
    for (auto entry = entries_.begin(); entry != entries_.end();) {
      auto next = std::next(entry);
      if (entry->first != kRootNode) {
        // A pinned entry stays with zero lookups and leaves at its last unpin().
        entry->second.lookups = 0;
        if (auto item = releaseIfUnused(entry)) released.push_back(std::move(item));
      }
      entry = next;
    }
    if (reclaimsUnderWay_ == 0) {
      drainedAlready = true;
    } else {
      // Queued before the reclaims start below, since a reclaimer may finish within its call and
      // bring the count to zero at once.
      drainWaiters_.push_back(std::move(finished));
    }
  }
  for (auto& item : released) reclaim(std::move(item));
  if (drainedAlready) finished();
}

std::map<KernelNode, std::uint64_t> ItemTable::lookupCounts() const {
  std::lock_guard lock(mutex_);
  std::map<KernelNode, std::uint64_t> counts;
  for (const auto& [node, entry] : entries_) {
    if (node != kRootNode) counts[node] = entry.lookups;
  }
  return counts;
}

std::uint64_t ItemTable::deadVisited() const {
  std::lock_guard lock(mutex_);
  return deadVisited_;
}

std::size_t ItemTable::reclaimsUnderWay() const {
  std::lock_guard lock(mutex_);
  return reclaimsUnderWay_;
}

}  // namespace quarn::fskit::host
