#pragma once
// One item per FUSE node the host knows about. The host holds items as its
// own FSItem objects and hands them back in later calls; the module sees
// them as Item, with the node's identity and type, its reader/writer lock,
// its attribute cache and, by kind, its open file handle or directory state.
//
// Fields marked "guarded" are read under at least the item's read lock and
// written under its write lock (see item_locks.h); functions that touch them
// only check that with assertLocked, they never lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/async_read_write_lock.h"
#include "foundation/protected.h"
#include "fsmodule/channel/fuse_records.h"
#include "fsmodule/item/cached_attributes.h"
#include "fsmodule/common/node_identifier.h"
#include "platform/fskit/file_name.h"
#include "platform/fskit/item.h"
#include "platform/fskit/values.h"
#include "platform/runtime/async.h"
#include "platform/runtime/task_local.h"
#include "platform/time/clock.h"

namespace quarn::fsmodule {

class Item : public fskit::FSItem {
public:
  using LockModeValue = foundation::AsyncReadWriteLock::Mode;  // reading < writing

  enum class State { active, reclaimed };

  // Where the item was last seen, for diagnostics only.
  struct DebugIdentity {
    enum class Kind { entry, unknown, root };
    Kind kind = Kind::unknown;
    std::optional<std::string> name;  // entry only; the name as text
    fskit::FSItemID parentID;         // entry only

    // A name whose bytes are no text is recorded as absent, so the log
    // shows "name: nil" rather than a spelling it cannot be told from.
    static DebugIdentity entry(const std::optional<fskit::FSFileName>& name, fskit::FSItemID parentID) {
      return {Kind::entry, name ? name->string() : std::nullopt, parentID};
    }
    static DebugIdentity unknown() { return {Kind::unknown, std::nullopt, {}}; }
    static DebugIdentity root() { return {Kind::root, std::nullopt, {}}; }
  };

  class Store;
  class FileHandle;
  class EnumerationHandle;
  struct FileHandleOwners;
  struct CacheDirectives;

  // Locking (item_locks.h).
  struct LockMode;
  struct LockStateConstraint;
  struct UpgradableLockStateConstraint;
  class LockState;
  using UpgradeFunction = std::function<runtime::Async<void>()>;
  struct Try {};
  static constexpr Try tryLocking{};

  // A constraint list built by a call: GCC 12 miscompiles braced lists inside
  // a co_await expression, so coroutines write
  //   co_await Item::withLocks(Item::locks(C::writing(a), C::reading(b)), op);
  template <class... Constraints>
  static auto locks(Constraints... constraints) {
    return std::vector<std::common_type_t<Constraints...>>{std::move(constraints)...};
  }
  template <class F>
  static auto withLocks(std::vector<LockStateConstraint> constraints, F operation);
  template <class F>
  static auto withLocks(std::vector<UpgradableLockStateConstraint> constraints, F operation);
  template <class F>
  static auto withLocks(Try, std::vector<LockStateConstraint> constraints, F operation);
  // The locks the running task holds (an empty state outside withLocks).
  static const runtime::TaskLocal<std::shared_ptr<LockState>>& lockState();
  // Logs "%s: %s requires %s lock" when the running task does not hold this
  // item in `mode` or higher. Never waits, never fails.
  void assertLocked(LockModeValue mode, std::string_view function) const;

  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;
  ~Item() override;

  const NodeIdentifier nodeID;
  const fskit::FSItemType type;

  foundation::AsyncReadWriteLock& lock() const { return lock_; }

  // Guarded; only item deactivation writes it.
  State state() const;
  void setState(State state);

  // Under its own lock; no item lock needed.
  std::optional<DebugIdentity> debugIdentity() const;
  void setDebugIdentity(std::optional<DebugIdentity> identity);

  bool isRootDirectory() const { return nodeID.isRoot(); }

  // Marks the attribute cache stale (needs at least the read lock).
  void incrementAttributeGeneration();
  std::uint64_t attributeGeneration() const { return attributeGeneration_.load(std::memory_order_acquire); }

  // The attribute cache (guarded). See item_attribute_cache.cpp.
  CachedAttributes& cachedAttributes() const { return cachedAttributes_; }
  void initializeCachedAttributes(const fuse::fuse_attr& record, time::Instant expiringAt);
  // Throws Errno EIO, after raising the attribute generation, when the
  // record gives the node another type.
  void refreshCachedAttributes(const fuse::fuse_attr& record, time::Instant expiringAt);
  bool cachedAttributesAreExpired() const;
  // How much longer the cache holds: none once it is stale or expired.
  time::Duration remainingAttributeValidity() const;
  // The node's file ID as last cached, expired or not (needs at least the
  // read lock).
  fskit::FSItemID fileID() const;
  // The clock whose instants the cache's expiration uses.
  const time::Clock& clock() const { return clock_; }

  // "FileItem(nodeID: 17@0, identity: .entry(name: "notes.txt", parentID: 2))"
  std::string debugDescription() const;
  std::string description() const { return debugDescription(); }  // for "%@" and "%s" in log lines

protected:
  Item(NodeIdentifier nodeID, fskit::FSItemType type, const time::Clock& clock);

private:
  virtual std::string_view className() const = 0;

  mutable foundation::AsyncReadWriteLock lock_;
  State state_ = State::active;
  std::atomic<std::uint64_t> attributeGeneration_{0};
  mutable CachedAttributes cachedAttributes_;
  mutable foundation::Protected<std::optional<DebugIdentity>> debugIdentity_{std::nullopt};
  const time::Clock& clock_;
};

using ItemRef = std::shared_ptr<Item>;

}  // namespace quarn::fsmodule

#include "fsmodule/item/handles.h"  // the nested handle types, needed below

namespace quarn::fsmodule {

// Every item that is not a directory.
class FileItem final : public Item {
public:
  // Made only by the item store.
  FileItem(NodeIdentifier nodeID, fskit::FSItemType type, const time::Clock& clock);

  std::shared_ptr<const FileHandle> fileHandle;  // guarded
  FileHandleOwners fileHandleOwners;             // guarded

private:
  std::string_view className() const override { return "FileItem"; }
};

class DirectoryItem final : public Item {
public:
  // Made only by the item store.
  DirectoryItem(NodeIdentifier nodeID, const time::Clock& clock);

  // One above the host's initial verifier, so that a new enumeration can
  // never be mistaken for a continuing one.
  fskit::FSDirectoryVerifier directoryVerifier = fskit::FSDirectoryVerifierInitial + 1;  // guarded
  std::shared_ptr<EnumerationHandle> enumerationHandle;                                 // guarded

private:
  std::string_view className() const override { return "DirectoryItem"; }
};

}  // namespace quarn::fsmodule

#include "fsmodule/item/item_locks.h"
