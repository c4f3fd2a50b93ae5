#pragma once
// Small helpers for the item tests: items come from a store, as in the module.

#include "fsmodule/item/item_store.h"

namespace quarn::fsmodule::testing {

inline ItemRef makeItem(Item::Store& store, std::uint64_t identifier,
                        fskit::FSItemType type = fskit::FSItemType::file, std::uint64_t generation = 0) {
  return store.get(NodeIdentifier{identifier, generation}, type, [](ItemRef&) {}).item;
}

// Runs `body` with `item` write-locked by the calling thread (no task needed).
template <class F>
void underWriteLock(const ItemRef& item, F body) {
  Item::withLocks(Item::tryLocking, {Item::LockStateConstraint::writing(item)}, body);
}

inline fuse::fuse_attr fileRecord(std::uint64_t ino, std::uint32_t mode = 0100644) {
  fuse::fuse_attr record{};
  record.ino = ino;
  record.mode = mode;
  record.size = 10;
  record.nlink = 1;
  return record;
}

}  // namespace quarn::fsmodule::testing
