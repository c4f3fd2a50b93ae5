// Lookup, symbolic-link reads and reclaim: the life of the node references
// the module holds on the server's behalf. Every LOOKUP answer that names a
// node is one lookup the server counts; the item store mirrors that count,
// a lookup not yet in the store sits on the call's compensation stack, and
// reclaim gives back whatever the store still holds.
#include "fsmodule/common/fuse_conversions.h"
#include "fsmodule/common/module_log.h"
#include "fsmodule/volume/volume.h"

namespace quarn::fsmodule {

using fuse::fuse_opcode;
using Constraint = Item::LockStateConstraint;

namespace {

// What the LOOKUP answer says of an entry, with the attributes the caller
// wants filled from it, valid as long as the answer grants.
fskit::FSItemAttributes entryAttributes(fskit::FSItemAttribute wanted, NodeIdentifier node, const fuse::fuse_entry_out& entry,
                                        fskit::FSItemID parentID) {
  fskit::FSItemAttributes attributes;
  if (wanted.isEmpty()) return attributes;
  attributes.setValidity(time::seconds(entry.attr_valid, entry.attr_valid_nsec));
  refresh(attributes, wanted, node, entry.attr);
  if (wanted.contains(fskit::FSItemAttribute::parentID)) attributes.setParentID(parentID);
  if (wanted.contains(fskit::FSItemAttribute::supportsLimitedXAttrs)) attributes.setSupportsLimitedXAttrs(false);
  if (wanted.contains(fskit::FSItemAttribute::inhibitKernelOffloadedIO)) attributes.setInhibitKernelOffloadedIO(true);
  return attributes;
}

}  // namespace

runtime::Async<Volume::FoundEntry> Volume::findEntry(const fskit::FSFileName& name, fskit::FSItemRef directory,
                                                     fskit::FSItemAttribute wanted, Compensation& compensation) {
  ItemRef parent = itemArgument(directory);
  auto open = requireChannel();
  std::optional<FoundEntry> found;
  runtime::Async<void> looking = Item::withLocks(
      Item::locks(Constraint::reading(parent)),
      [this, &open, &name, &parent, &found, &compensation, wanted]() -> runtime::Async<void> {
        channel::RequestBody body;
        body.push_back(nameSegment(name));
        channel::Request request = makeRequest(*open, parent->nodeID.identifier, fuse_opcode::FUSE_LOOKUP, body);
        runtime::Async<channel::Reply> exchanging = open->process(std::move(request));
        channel::Reply reply = co_await std::move(exchanging);
        const auto entry = std::move(reply).consumeAs<fuse::fuse_entry_out>([](const fuse::fuse_entry_out& e) { return e; });
        // Neither answer hands out a lookup the module could give back:
        // node 0 names nothing and the root is never forgotten.
        if (entry.nodeid == 0) throw system::Errno(ENOENT);
        if (entry.nodeid == 1) {
          fsModuleLog().error("FUSE_LOOKUP returned the root node");
          throw system::Errno(EIO);
        }
        const NodeIdentifier node{entry.nodeid, entry.generation};
        const auto token = compensation.push(Compensation::ForgetLookup{node});

        const fskit::FSItemID parentID = parent->fileID();
        const auto expiry = makeAttributeExpiration(clock_, entry.attr_valid, entry.attr_valid_nsec);
        auto stored = itemStore.get(node, FSItemTypeFromMode(entry.attr.mode), [&](ItemRef& item) {
          item->initializeCachedAttributes(entry.attr, expiry);
          if (item->type == fskit::FSItemType::directory) item->cachedAttributes().setParentID(parentID);
        });
        // From here an undo gives back the store's lookup, not the server's.
        compensation.replace(token, Compensation::ForgetLookup{stored.item});
        stored.item->setDebugIdentity(Item::DebugIdentity::entry(name, parentID));
        found.emplace(FoundEntry{LookupPayload{stored.item, name, entryAttributes(wanted, node, entry, parentID)}, token});
      });
  co_await std::move(looking);
  co_return std::move(*found);
}

runtime::Async<Volume::SymbolicLinkPayload> Volume::symbolicLinkContents(fskit::FSItemRef item,
                                                                         fskit::FSItemAttribute wanted) {
  ItemRef link = itemArgument(item);
  auto open = requireChannel();
  SymbolicLinkPayload payload;
  runtime::Async<void> reading = Item::withLocks(
      Item::locks(Constraint::writing(link)), [this, &open, &link, &payload, wanted]() -> runtime::Async<void> {
        // No type test: a server asked for the text of something else says so.
        channel::Request request = makeRequest(*open, link->nodeID.identifier, fuse_opcode::FUSE_READLINK, {});
        runtime::Async<channel::Reply> exchanging = open->process(std::move(request));
        channel::Reply reply = co_await std::move(exchanging);
        payload.contents = std::move(reply).consumeBody(
            [](auto bytes) { return fskit::FSFileName::withData({reinterpret_cast<const char*>(bytes.data()), bytes.size()}); });
        link->incrementAttributeGeneration();
        if (wanted.isEmpty()) co_return;
        runtime::Async<fskit::FSItemAttributes> fetching = fetchAttributes(wanted, link);
        payload.symlinkAttributes = co_await std::move(fetching);
      });
  co_await std::move(reading);
  co_return payload;
}

runtime::Async<void> Volume::reclaimItem(fskit::FSItemRef item) {
  ItemRef ours = itemArgument(item);
  const std::int64_t lookups = itemStore.forget(*ours, Item::Store::LookupCount::allLookups());
  if (lookups < 1) {
    fsModuleLog().error("Repeated or stale reclaim of item %s", ours->debugDescription());
    co_return;
  }
  runtime::Async<void> deactivating = deactivateItem(ours, DeactivationReason::reclaim);
  co_await std::move(deactivating);
  runtime::Async<void> forgetting = forget(ours->nodeID, lookups);
  co_await std::move(forgetting);
}

}  // namespace quarn::fsmodule
