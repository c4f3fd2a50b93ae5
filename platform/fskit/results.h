/*
 * Defines the values a volume call answers with, as plain aggregates over one CRTP base. The base
 * is instantiated separately for each result type, so the wanted-attribute mask and the failure
 * switch of one class never affect another. An implementation reads the mask through
 * `requestedAttributes`, gathers its values and passes them to `make` in the order the fields are
 * declared. The pointer that comes back can be null, so it has to be tested before use.
 */
#pragma once
// The reply objects of the newer generation of volume interfaces. Each class
// carries the attributes the host wants back (`requestedAttributes`, set by
// the host) and is made through `make`, which, like the host's initializers,
// may answer no object.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fskit/file_name.h"
#include "platform/fskit/item.h"
#include "platform/fskit/item_attributes.h"
#include "platform/fskit/values.h"

namespace quarn::fskit {

// Common base: the host's per-class state.
template <class Self>
struct FSVolumeHandlerResult {
  // The acquire load pairs with the release store in the setter. The mask is read anew on each
  // call, so a caller that needs one consistent answer should keep the returned request.
  static FSItemGetAttributesRequest requestedAttributes() {
    return FSItemGetAttributesRequest(FSItemAttribute(wanted_.load(std::memory_order_acquire)));
  }
  static void setRequestedAttributes(FSItemAttribute wanted) {
    wanted_.store(wanted.rawValue, std::memory_order_release);
  }

  // Makes the object, or answers none when the host's initializer fails.
  template <class... A>
  static std::shared_ptr<Self> make(A&&... fields) {
    // Tested before the fields are forwarded, so on this path nothing has been moved out of the
    // caller's arguments.
    if (initializerFails_.load(std::memory_order_acquire)) return nullptr;
    // The inner `{}` initializes the base, which aggregate initialization places ahead of the
    // fields: `FSOpenItemResult::make(2)` builds `{{}, 2}`. Reordering fields therefore changes
    // what existing calls mean. Braces also reject narrowing, so a `std::uint64_t` variable passed
    // for a `std::int64_t` field does not compile.
    return std::make_shared<Self>(Self{{}, std::forward<A>(fields)...});
  }

  // Lets tests make every later `make` of this class answer none.
  static void setInitializerFailsForTesting(bool fails) { initializerFails_.store(fails); }

private:
  // Zero is the empty set: until a mask is stored, no attributes are wanted.
  static inline std::atomic<std::uint64_t> wanted_{0};
  static inline std::atomic<bool> initializerFails_{false};
};

using FSFreeSpace = std::optional<std::uint64_t>;

struct FSActivateResult : FSVolumeHandlerResult<FSActivateResult> {
  FSItemRef rootItem;
};
struct FSLookupItemResult : FSVolumeHandlerResult<FSLookupItemResult> {
  FSItemRef foundItem;
  FSFileName itemName;
  FSItemAttributes itemAttributes;
};
struct FSReadSymlinkResult : FSVolumeHandlerResult<FSReadSymlinkResult> {
  FSFileName contents;
  FSItemAttributes symlinkAttributes;
};
struct FSCreateItemResult : FSVolumeHandlerResult<FSCreateItemResult> {
  FSItemRef newItem;
  FSFileName newItemName;
  FSItemAttributes newItemAttributes;
  FSItemAttributes directoryAttributes;
  // When this last argument is left out of `make` the optional is empty, which stays distinct from
  // a reported 0.
  FSFreeSpace freeSpace;
};
struct FSCreateSymlinkResult : FSVolumeHandlerResult<FSCreateSymlinkResult> {
  FSItemRef newItem;
  FSFileName newItemName;
  FSItemAttributes newItemAttributes;
  FSItemAttributes directoryAttributes;
  FSFreeSpace freeSpace;
};
struct FSCreateLinkResult : FSVolumeHandlerResult<FSCreateLinkResult> {
  FSFileName linkName;
  FSItemAttributes linkAttributes;
  FSItemAttributes directoryAttributes;
  FSFreeSpace freeSpace;
};
struct FSRemoveItemResult : FSVolumeHandlerResult<FSRemoveItemResult> {
  FSItemAttributes itemAttributes;
  FSItemAttributes directoryAttributes;
  FSFreeSpace freeSpace;
};
struct FSRenameItemResult : FSVolumeHandlerResult<FSRenameItemResult> {
  FSFileName newName;
  FSItemAttributes renamedItemAttributes;
  // These neighbours share one type, so swapping source and destination in a call to `make`
  // compiles without complaint.
  FSItemAttributes sourceDirectoryAttributes;
  FSItemAttributes destinationDirectoryAttributes;
  // Optional, unlike the sets above, so that having no such item differs from a set with no valid
  // attributes.
  std::optional<FSItemAttributes> overItemAttributes;
  FSFreeSpace freeSpace;
};
struct FSReadFileResult : FSVolumeHandlerResult<FSReadFileResult> {
  std::int64_t bytesRead = 0;
  FSItemAttributes itemAttributes;
};
struct FSWriteFileResult : FSVolumeHandlerResult<FSWriteFileResult> {
  std::int64_t bytesWritten = 0;
  FSItemAttributes itemAttributes;
  FSFreeSpace freeSpace;
};
struct FSListXattrsResult : FSVolumeHandlerResult<FSListXattrsResult> {
  std::vector<FSFileName> xattrNames;
};
struct FSGetXattrResult : FSVolumeHandlerResult<FSGetXattrResult> {
  std::string xattrValue;  // the value's bytes
};
struct FSSetXattrResult : FSVolumeHandlerResult<FSSetXattrResult> {
  FSFreeSpace freeSpace;
};
struct FSVolumeRenameResult : FSVolumeHandlerResult<FSVolumeRenameResult> {
  FSFileName newName;
};
struct FSGetAttributesResult : FSVolumeHandlerResult<FSGetAttributesResult> {
  FSItemAttributes attributes;
};
struct FSSetAttributesResult : FSVolumeHandlerResult<FSSetAttributesResult> {
  FSItemAttributes attributes;
  FSFreeSpace freeSpace;
};
struct FSCheckAccessResult : FSVolumeHandlerResult<FSCheckAccessResult> {
  // Denied unless a value is passed.
  bool accessAllowed = false;
};
struct FSEnumerateDirectoryResult : FSVolumeHandlerResult<FSEnumerateDirectoryResult> {
  FSDirectoryVerifier verifier = FSDirectoryVerifierInitial;
};
struct FSDeactivateItemResult : FSVolumeHandlerResult<FSDeactivateItemResult> {
  FSFreeSpace freeSpace;
};
struct FSOpenItemResult : FSVolumeHandlerResult<FSOpenItemResult> {
  // A plain integer, so an `FSDataCacheMode` needs an explicit cast before it can be passed to
  // `make`.
  std::int64_t grantedCoherency = 0;
};
struct FSUpgradeItemResult : FSVolumeHandlerResult<FSUpgradeItemResult> {
  std::int64_t grantedCoherency = 0;
};
struct FSPreallocateResult : FSVolumeHandlerResult<FSPreallocateResult> {
  std::int64_t bytesAllocated = 0;
  FSFreeSpace freeSpace;
};
struct FSSeekRegionResult : FSVolumeHandlerResult<FSSeekRegionResult> {
  std::int64_t offset = 0;  // where the region sought begins
};

}  // namespace quarn::fskit
