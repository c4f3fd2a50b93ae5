// Attribute queries, answered from the item's cache while the server's
// validity period lasts, and attribute changes sent as SETATTR. A reply that
// carries attributes always refreshes the cache; what the host receives is
// a snapshot holding only what it asked for, valid for what is left of the
// server's validity period, so the host keeps it no longer than the server
// granted.
#include "fsmodule/common/fuse_conversions.h"
#include "fsmodule/common/module_log.h"
#include "fsmodule/volume/volume.h"
#include "platform/runtime/task_group.h"

namespace quarn::fsmodule {

using fuse::fuse_opcode;
using Constraint = Item::LockStateConstraint;
using Upgradable = Item::UpgradableLockStateConstraint;

ItemRef Volume::itemArgument(const fskit::FSItemRef& item, int failure) {
  auto ours = std::dynamic_pointer_cast<Item>(item);
  if (!ours) throw system::Errno(failure);
  return ours;
}

namespace {

// The handle a file item holds open, if any: requests about the node then
// name it, so a server that keys state by handle finds it.
std::shared_ptr<const Item::FileHandle> openHandleOf(const Item& item) {
  const auto* file = dynamic_cast<const FileItem*>(&item);
  return file ? file->fileHandle : nullptr;
}

// Refreshes the cache from an attribute reply (the item's write lock held).
void refreshFrom(channel::Reply reply, Item& item, const time::Clock& clock) {
  const auto out = std::move(reply).consumeAs<fuse::fuse_attr_out>([](const fuse::fuse_attr_out& o) { return o; });
  item.refreshCachedAttributes(out.attr, makeAttributeExpiration(clock, out.attr_valid, out.attr_valid_nsec));
}

// What the host receives from the cache (the item's lock held).
fskit::FSItemAttributes cacheSnapshot(const Item& item, fskit::FSItemAttribute wanted) {
  fskit::FSItemAttributes answer = snapshot(item.cachedAttributes(), wanted);
  answer.setValidity(item.remainingAttributeValidity());
  return answer;
}

}  // namespace

runtime::Async<fskit::FSItemAttributes> Volume::fetchAttributes(fskit::FSItemAttribute wanted, ItemRef item) {
  item->assertLocked(Item::LockModeValue::writing, "fetchAttributes(_:of:)");
  auto open = requireChannel();
  const auto handle = openHandleOf(*item);
  channel::RequestBody body;
  body.push_back(channel::BodySegment::managed<fuse::fuse_getattr_in>([&handle](fuse::fuse_getattr_in& in) {
    if (!handle) return;
    in.getattr_flags = fuse::FUSE_GETATTR_FH;
    in.fh = handle->handle;
  }));
  channel::Request request = makeRequest(*open, item->nodeID.identifier, fuse_opcode::FUSE_GETATTR, body);
  runtime::Async<channel::Reply> exchanging = open->process(std::move(request));
  channel::Reply reply = co_await std::move(exchanging);
  refreshFrom(std::move(reply), *item, clock_);
  co_return cacheSnapshot(*item, wanted);
}

runtime::Async<fskit::FSItemAttributes> Volume::cachedOrFetchedAttributes(fskit::FSItemAttribute wanted, ItemRef item) {
  item->assertLocked(Item::LockModeValue::writing, "cachedOrFetchedAttributes(_:of:)");
  if (!item->cachedAttributesAreExpired()) co_return cacheSnapshot(*item, wanted);
  if (wanted.isEmpty()) co_return fskit::FSItemAttributes{};
  runtime::Async<fskit::FSItemAttributes> fetching = fetchAttributes(wanted, std::move(item));
  co_return co_await std::move(fetching);
}

runtime::Async<std::vector<std::optional<fskit::FSItemAttributes>>> Volume::refreshAttributeList(
    fskit::FSItemAttribute wanted, std::vector<ItemRef> items) {
  // One slot per distinct node, numbered in order of first appearance.
  std::vector<ItemRef> slotItems;
  std::vector<std::optional<std::size_t>> slotOf;
  for (const auto& item : items) {
    if (!item) {
      slotOf.emplace_back();
      continue;
    }
    std::size_t slot = 0;
    while (slot < slotItems.size() && slotItems[slot]->nodeID != item->nodeID) ++slot;
    if (slot == slotItems.size()) slotItems.push_back(item);
    slotOf.emplace_back(slot);
  }

  std::vector<std::optional<fskit::FSItemAttributes>> fetched(slotItems.size());
  if (slotItems.size() == 1) {
    runtime::Async<fskit::FSItemAttributes> fetching = fetchAttributes(wanted, slotItems[0]);
    fetched[0] = co_await std::move(fetching);
  } else if (slotItems.size() > 1) {
    // Each child writes only its own slot; the group ends after all of them.
    auto* results = &fetched;
    runtime::Async<void> fetchingAll = runtime::withThrowingDiscardingTaskGroup(
        [this, results, wanted, &slotItems](runtime::DiscardingTaskGroup& group) -> runtime::Async<void> {
          for (std::size_t slot = 0; slot < slotItems.size(); ++slot) {
            group.addTask([this, results, wanted, slot, item = slotItems[slot]]() -> runtime::Async<void> {
              runtime::Async<fskit::FSItemAttributes> fetching = fetchAttributes(wanted, item);
              (*results)[slot] = co_await std::move(fetching);
            });
          }
          co_return;
        });
    co_await std::move(fetchingAll);
  }

  std::vector<std::optional<fskit::FSItemAttributes>> answers;
  answers.reserve(items.size());
  for (const auto& slot : slotOf) answers.push_back(slot ? fetched[*slot] : std::nullopt);
  co_return answers;
}

runtime::Async<fskit::FSItemAttributes> Volume::currentAttributes(fskit::FSItemAttribute wanted, fskit::FSItemRef item) {
  ItemRef ours = itemArgument(item);
  fskit::FSItemAttributes answer;
  runtime::Async<void> answering = Item::withLocks(
      Item::locks(Upgradable::reading(ours, true)),
      [this, &ours, &answer, wanted](const Item::UpgradeFunction& upgrade) -> runtime::Async<void> {
        if (!ours->cachedAttributesAreExpired()) {
          answer = cacheSnapshot(*ours, wanted);
          co_return;
        }
        // A refused upgrade restarts this under the write lock, where a
        // query that went first has already refreshed the cache.
        runtime::Async<void> upgrading = upgrade();
        co_await std::move(upgrading);
        if (!ours->cachedAttributesAreExpired()) {
          answer = cacheSnapshot(*ours, wanted);
          co_return;
        }
        runtime::Async<fskit::FSItemAttributes> fetching = fetchAttributes(wanted, ours);
        answer = co_await std::move(fetching);
      });
  co_await std::move(answering);
  co_return answer;
}

runtime::Async<fskit::FSItemAttributes> Volume::setItemAttributes(fskit::FSItemSetAttributesRequest& request,
                                                                  fskit::FSItemRef item,
                                                                  fskit::FSItemAttribute requested) {
  ItemRef ours = itemArgument(item);
  fskit::FSItemAttributes answer;
  runtime::Async<void> applying =
      Item::withLocks(Item::locks(Constraint::writing(ours)), [this, &request, &ours, &answer, requested]() -> runtime::Async<void> {
        runtime::Async<fskit::FSItemAttributes> setting = applyAttributes(request, ours, requested);
        answer = co_await std::move(setting);
      });
  co_await std::move(applying);
  co_return answer;
}

namespace {

bool hasAnythingToApply(const fskit::FSItemSetAttributesRequest& request) {
  for (std::uint64_t bit = 1; bit <= kSettableAttributes.rawValue; bit <<= 1) {
    const fskit::FSItemAttribute attribute{bit};
    if (!kSettableAttributes.contains(attribute)) continue;
    if (request.isValid(attribute) && !request.wasAttributeConsumed(attribute)) return true;
  }
  return false;
}

}  // namespace

runtime::Async<fskit::FSItemAttributes> Volume::applyAttributes(fskit::FSItemSetAttributesRequest& request, ItemRef item,
                                                                fskit::FSItemAttribute requested) {
  item->assertLocked(Item::LockModeValue::writing, "applyAttributes(_:on:requestedAttributes:)");
  if (!hasAnythingToApply(request)) {
    runtime::Async<fskit::FSItemAttributes> answering = cachedOrFetchedAttributes(requested, item);
    co_return co_await std::move(answering);
  }
  // Stale from here on, whatever the server answers.
  item->incrementAttributeGeneration();
  auto open = requireChannel();
  const auto handle = openHandleOf(*item);
  channel::RequestBody body;
  body.push_back(channel::BodySegment::managed<fuse::fuse_setattr_in>([&](fuse::fuse_setattr_in& in) {
    if (handle) {
      in.valid |= fuse::FATTR_FH;
      in.fh = handle->handle;
    }
    toFUSE(request, in);
  }));
  channel::Request setting = makeRequest(*open, item->nodeID.identifier, fuse_opcode::FUSE_SETATTR, body);
  runtime::Async<channel::Reply> exchanging = open->process(std::move(setting));
  channel::Reply reply = co_await std::move(exchanging);
  refreshFrom(std::move(reply), *item, clock_);
  co_return cacheSnapshot(*item, requested);
}

}  // namespace quarn::fsmodule
