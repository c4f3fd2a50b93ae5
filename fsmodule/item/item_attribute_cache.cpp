// The item's attribute cache: filled from the record that revealed the
// node, refreshed from attribute replies, stale once its generation or its
// expiration has passed.

#include "fsmodule/item/item.h"
#include "fsmodule/common/fuse_conversions.h"
#include "fsmodule/common/module_log.h"
#include "platform/system/errno.h"

namespace quarn::fsmodule {

// Fills and refreshes an item's cached attributes and tells whether they still hold. A fill stores
// the item's attribute generation and an expiration beside the values; the cache is valid while
// that generation is still the item's current one and the clock has not passed the expiration.
// Filling needs the write lock, querying the read lock. The expiration must be an instant of the
// item's own clock, since it is compared with that clock's now.
time::Instant makeAttributeExpiration(const time::Clock& clock, std::uint64_t seconds, std::uint32_t nanoseconds) {
  return clock.now() + time::seconds(seconds, nanoseconds);
}

void Item::initializeCachedAttributes(const fuse::fuse_attr& record, time::Instant expiringAt) {
  assertLocked(LockModeValue::writing, "initializeCachedAttributes(from:expiringAt:)");
  CachedAttributes& cache = cachedAttributes_;
  cache.invalidateAllProperties();
  cache.setParentID(fskit::FSItemID{0});
  cache.setSupportsLimitedXAttrs(false);
  cache.setInhibitKernelOffloadedIO(true);
  refresh(cache, fskit::FSItemAttribute::all, nodeID, record);
  cache.generation = attributeGeneration();
  cache.expiration = expiringAt;
}

fskit::FSItemID Item::fileID() const {
  assertLocked(LockModeValue::reading, "fileID");
  return cachedAttributes_.fileID();
}

void Item::refreshCachedAttributes(const fuse::fuse_attr& record, time::Instant expiringAt) {
  assertLocked(LockModeValue::writing, "refreshCachedAttributes(from:expiringAt:)");
  if (FSItemTypeFromMode(record.mode) != type) {
    fsModuleLog().error("Attribute type of %s changed", debugDescription());
    // Raised before the throw, so that the old values still in the cache count as expired. With a
    // cache filled at generation 7, the item moves to 8 and cachedAttributesAreExpired returns
    // true.
    incrementAttributeGeneration();
    throw system::Errno(EIO);
  }
  CachedAttributes& cache = cachedAttributes_;
  // Compared before the refresh, while the cache still has the earlier ID. Unlike a changed type,
  // a changed file ID is only logged and the record is taken; the root is exempt.
  if (!isRootDirectory() && FSItemIDFromInode(record.ino) != cache.fileID()) {
    fsModuleLog().error("Attribute fileID of %s changed", debugDescription());
  }
  refresh(cache, fskit::FSItemAttribute::all, nodeID, record);
  cache.generation = attributeGeneration();
  cache.expiration = expiringAt;
}

bool Item::cachedAttributesAreExpired() const {
  assertLocked(LockModeValue::reading, "cachedAttributesAreExpired");
  const CachedAttributes& cache = cachedAttributes_;
  if (cache.generation != attributeGeneration()) return true;
  if (!cache.expiration) return true;
  // Strictly less: at the exact instant of expiration this still returns false, while
  // remainingAttributeValidity already gives zero.
  return *cache.expiration < clock_.now();
}

time::Duration Item::remainingAttributeValidity() const {
  assertLocked(LockModeValue::reading, "remainingAttributeValidity");
  const CachedAttributes& cache = cachedAttributes_;
  if (cache.generation != attributeGeneration() || !cache.expiration) return time::Duration::zero();
  // An expiration already passed must give zero, not a negative duration.
  return std::max(clock_.now().durationUntil(*cache.expiration), time::Duration::zero());
}

}  // namespace quarn::fsmodule
