#pragma once
// The item store of a volume: one item per FUSE node the module handed to
// the host, with the number of FUSE lookups the module owes the server for
// it. Every reply that names a node counts one lookup; FORGET gives them
// back. New items are made and initialised inside the store, under their
// write lock, so no other task sees an item before its attributes are set.

#include <cstdint>
#include <functional>
#include <unordered_map>

#include "fsmodule/item/item.h"
#include "platform/runtime/async.h"
#include "platform/time/clock.h"

namespace quarn::fsmodule {

class Item::Store {
public:
  // How many lookups forget gives back.
  struct LookupCount {
    bool all = false;
    std::int64_t count = 0;
    static LookupCount counted(std::int64_t n) { return {false, n}; }
    static LookupCount allLookups() { return {true, 0}; }
  };

  struct GetResult {
    ItemRef item;
    bool inserted = false;  // true when this call made the item
  };

  // `clock` is the clock of the items' attribute-cache expirations.
  explicit Store(const time::Clock& clock = time::continuousClock());
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The one item of `node`, made with `type` and initialised when new. Every
  // success counts one lookup. Throws Errno EIO for node 0, for node 1 with
  // a generation other than 0, for the unknown type and for a node stored
  // with another type; an initializer's error leaves the store unchanged.
  // The initializer runs under the store's lock: it must be short, must not
  // wait and must not call the store.
  using Initializer = std::function<void(ItemRef& item)>;
  GetResult get(NodeIdentifier node, fskit::FSItemType type, const Initializer& initializer);

  // Gives back lookups of `item` (when it is still the stored item of its
  // node) and answers how many were given back; the caller sends FORGET for
  // that many. An entry without lookups leaves the store.
  std::int64_t forget(const Item& item, LookupCount lookups);

  // Runs `body` for every item, concurrently, in child tasks; fails with the
  // first error and cancels the other runs.
  runtime::Async<void> forEach(std::function<runtime::Async<void>(ItemRef item)> body);

  // The lookups the store holds for `node` (0 when it holds none).
  std::int64_t lookupCount(NodeIdentifier node);
  // Every node's lookups, at one moment.
  std::unordered_map<NodeIdentifier, std::int64_t> lookupCounts();

private:
  struct Entry {
    ItemRef item;
    std::int64_t lookups = 0;
  };
  using Table = std::unordered_map<NodeIdentifier, Entry>;

  foundation::Protected<Table> table_{Table{}};
  const time::Clock& clock_;
};

}  // namespace quarn::fsmodule
