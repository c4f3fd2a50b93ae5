#pragma once
// One kernel inode number per item a volume handed out, and the count of
// what still refers to each item: the kernel's lookups (given back by its
// FORGET) and the host's own short holds (pins, while a call needs an item
// the kernel may not know). When both reach zero the item is given back to
// the volume (reclaimed), exactly once; its number is never used again.
//
// A reply may carry an item that was reclaimed while the reply travelled
// (the volume found it just before it let it go). Such an item is dead and
// must not be handed to the kernel: adopt() and pin() refuse it and run the
// given retry once its reclaim has finished, so the caller asks the volume
// again and gets a live item.
//
// Thread-safe; the reclaimer is called without the table's lock held.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/fskit/item.h"

namespace quarn::fskit::host {

using KernelNode = std::uint64_t;
inline constexpr KernelNode kRootNode = 1;

class ItemTable {
public:
  // Gives the item back to the volume and calls `finished` once it has.
  using Reclaimer = std::function<void(FSItemRef item, std::function<void()> finished)>;

  class Pin {
  public:
    Pin() = default;
    Pin(Pin&& other) noexcept : table_(std::exchange(other.table_, nullptr)), node_(other.node_) {}
    Pin& operator=(Pin&& other) noexcept;
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    ~Pin() { release(); }
    void release();

  private:
    friend class ItemTable;
    Pin(ItemTable* table, KernelNode node) : table_(table), node_(node) {}
    ItemTable* table_ = nullptr;
    KernelNode node_ = 0;
  };

  explicit ItemTable(Reclaimer reclaimer);
  ItemTable(const ItemTable&) = delete;
  ItemTable& operator=(const ItemTable&) = delete;

  // The root item: node 1, never forgotten by the kernel.
  void setRoot(FSItemRef root);
  // The item of a node, or null for a node the table does not hold.
  FSItemRef item(KernelNode node) const;
  FSItemRef root() const { return item(kRootNode); }

  // One kernel lookup more of `item`; its node. None for a dead item, and
  // `retry` then runs once the item's reclaim has finished.
  std::optional<KernelNode> adopt(const FSItemRef& item, std::function<void()> retry);
  // A hold of `item` for the host's own use; none for a dead item, as adopt.
  std::optional<Pin> pin(const FSItemRef& item, std::function<void()> retry);
  // The kernel gives back `lookups` lookups of the node.
  void forget(KernelNode node, std::uint64_t lookups);
  // Gives back every item the table holds except the root, as if the kernel
  // had forgotten them all (the kernel sends no FORGET at unmount); `finished`
  // runs once every reclaim has.
  void forgetAll(std::function<void()> finished);

  // The kernel's lookup count per node (the root excluded), for tests.
  std::map<KernelNode, std::uint64_t> lookupCounts() const;
  // Reclaims started and not finished yet.
  std::size_t reclaimsUnderWay() const;
  // Dead entries looked at by the sweeps so far, for tests: it grows with
  // the items given back, not with the items held.
  std::uint64_t deadVisited() const;

private:
  struct Entry {
    FSItemRef item;
    std::uint64_t lookups = 0;
    std::uint64_t pins = 0;
  };
  struct Dead {
    std::weak_ptr<FSItem> item;
    bool reclaimed = false;
    std::vector<std::function<void()>> waiters;
  };

  // Under the lock: the node of a live item, made when new; none when dead
  // (then `retry` is queued or, when the reclaim is over, handed back in
  // `runNow`).
  std::optional<KernelNode> nodeOf(const FSItemRef& item, std::function<void()>& retry, bool& runNow);
  // Under the lock: an entry that nothing refers to any more leaves the
  // table; its item is returned to be reclaimed.
  FSItemRef releaseIfUnused(std::unordered_map<KernelNode, Entry>::iterator entry);
  void reclaim(FSItemRef item);
  void unpin(KernelNode node);
  // Under the lock: drops the dead items nobody holds any more, once the
  // set has doubled since the last sweep, so that each release costs O(1)
  // on average however many reclaims are under way (forgetAll starts them
  // all at once).
  void sweepDead();
  static constexpr std::size_t kFirstSweep = 64;

  const Reclaimer reclaimer_;
  mutable std::mutex mutex_;
  std::unordered_map<KernelNode, Entry> entries_;
  std::unordered_map<const FSItem*, KernelNode> nodes_;
  std::unordered_map<const FSItem*, Dead> dead_;
  std::size_t sweepAt_ = kFirstSweep;
  std::uint64_t deadVisited_ = 0;
  KernelNode nextNode_ = kRootNode + 1;
  std::size_t reclaimsUnderWay_ = 0;
  std::vector<std::function<void()>> drainWaiters_;
};

}  // namespace quarn::fskit::host
