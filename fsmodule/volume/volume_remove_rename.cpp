// Removing a name from a directory (UNLINK, RMDIR) and moving an entry
// (RENAME), each under the write locks of every item it names. Neither
// touches the item store: a removed or replaced item stays there until the
// host reclaims it. What changed is recorded on the items themselves: stale
// attributes, where the item now lives, and no parent for one that is gone.
#include "fsmodule/common/fuse_conversions.h"
#include "fsmodule/volume/volume.h"

namespace quarn::fsmodule {
namespace {

using C = Item::LockStateConstraint;
using fuse::fuse_opcode;

// RENAME's "fail when the new name exists".
constexpr std::uint32_t kRenameExclusive = 4;

// The item is gone from its directory: no name, no parent.
void forgetPlace(Item& item) {
  item.setDebugIdentity(Item::DebugIdentity::unknown());
  item.cachedAttributes().setParentID(fskit::FSItemID::invalid);
}

// The `wanted` attributes of `item`, whose directory is `parent`, before the
// tree changes: from the cache while it is valid, else fetched.
runtime::Async<fskit::FSItemAttributes> attributesBefore(Volume& volume, ItemRef item, const Item& parent,
                                                         fskit::FSItemAttribute wanted) {
  runtime::Async<fskit::FSItemAttributes> answering = volume.cachedOrFetchedAttributes(wanted, std::move(item));
  fskit::FSItemAttributes attributes = co_await std::move(answering);
  if (wanted.contains(fskit::FSItemAttribute::parentID)) attributes.setParentID(parent.fileID());
  co_return attributes;
}

}  // namespace

runtime::Async<void> Volume::removeItemCore(fskit::FSItemRef item, fskit::FSFileName name, fskit::FSItemRef directory,
                                            fskit::FSItemAttribute wanted, Deliver<RemoveItemPayload> deliver) {
  ItemRef target = itemArgument(item, ENOENT);
  ItemRef parent = itemArgument(directory, ENOENT);
  auto open = requireChannel();
  runtime::Async<void> locked =
      Item::withLocks(Item::locks(C::writing(parent), C::writing(target)), [&]() -> runtime::Async<void> {
        RemoveItemPayload payload;
        runtime::Async<fskit::FSItemAttributes> reading = attributesBefore(*this, target, *parent, wanted);
        payload.itemAttributes = co_await std::move(reading);

        const auto opcode =
            target->type == fskit::FSItemType::directory ? fuse_opcode::FUSE_RMDIR : fuse_opcode::FUSE_UNLINK;
        channel::RequestBody body;
        body.push_back(nameSegment(name));
        std::exception_ptr failure;
        try {
          runtime::Async<channel::Reply> removing =
              open->process(makeRequest(*open, parent->nodeID.identifier, opcode, body));
          co_await std::move(removing);
        } catch (...) {
          failure = std::current_exception();
        }
        // Whatever the answer, the server may have changed both.
        parent->incrementAttributeGeneration();
        target->incrementAttributeGeneration();
        if (failure) std::rethrow_exception(failure);

        forgetPlace(*target);
        if (!wanted.isEmpty()) {
          runtime::Async<fskit::FSItemAttributes> fetching = fetchAttributes(wanted, parent);
          payload.directoryAttributes = co_await std::move(fetching);
        }
        deliver(std::move(payload));
      });
  co_await std::move(locked);
}

runtime::Async<void> Volume::renameItemCore(fskit::FSItemRef item, fskit::FSItemRef sourceDirectory,
                                            fskit::FSFileName sourceName, fskit::FSFileName destinationName,
                                            fskit::FSItemRef destinationDirectory, fskit::FSItemRef overItem,
                                            fskit::FSItemAttribute wanted, Deliver<RenameItemPayload> deliver) {
  ItemRef moved = itemArgument(item);
  ItemRef source = itemArgument(sourceDirectory);
  ItemRef destination = itemArgument(destinationDirectory);
  ItemRef replaced = overItem ? itemArgument(overItem) : nullptr;
  auto open = requireChannel();
  // The lock layer takes an item named twice once.
  runtime::Async<void> locked = Item::withLocks(
      Item::locks(C::writing(source), C::writing(moved), C::writing(destination), C::writing(replaced)),
      [&]() -> runtime::Async<void> {
        const bool replacesAnother = replaced && replaced != moved;
        std::optional<fskit::FSItemAttributes> overItemAttributes;
        if (replacesAnother) {
          runtime::Async<fskit::FSItemAttributes> reading = attributesBefore(*this, replaced, *destination, wanted);
          overItemAttributes = co_await std::move(reading);
        }

        const std::uint32_t flags = !replaced && !isExclusiveRenameInhibited ? kRenameExclusive : 0;
        const std::uint64_t newDirectory = destination->nodeID.identifier;
        channel::RequestBody body;
        body.push_back(channel::BodySegment::managed<fuse::fuse_rename_in>([&](fuse::fuse_rename_in& in) {
          in.newdir = newDirectory;
          in.flags = flags;
        }));
        body.push_back(nameSegment(sourceName));
        body.push_back(nameSegment(destinationName));
        runtime::Async<channel::Reply> renaming =
            open->process(makeRequest(*open, source->nodeID.identifier, fuse_opcode::FUSE_RENAME, body));
        co_await std::move(renaming);

        const fskit::FSItemID destinationID = destination->fileID();
        moved->setDebugIdentity(Item::DebugIdentity::entry(destinationName, destinationID));
        moved->incrementAttributeGeneration();
        if (moved->type == fskit::FSItemType::directory) moved->cachedAttributes().setParentID(destinationID);
        source->incrementAttributeGeneration();
        if (destination != source) destination->incrementAttributeGeneration();
        if (replacesAnother) {
          forgetPlace(*replaced);
          replaced->incrementAttributeGeneration();
        }

        RenameItemPayload payload{destinationName, {}, {}, {}, std::move(overItemAttributes)};
        if (!wanted.isEmpty()) {
          runtime::Async<std::tuple<fskit::FSItemAttributes, fskit::FSItemAttributes, fskit::FSItemAttributes>>
              refreshing = refreshAttributes(wanted, moved, source, destination);
          std::tie(payload.renamedItemAttributes, payload.sourceDirectoryAttributes,
                   payload.destinationDirectoryAttributes) = co_await std::move(refreshing);
        }
        if (wanted.contains(fskit::FSItemAttribute::parentID)) payload.renamedItemAttributes.setParentID(destinationID);
        deliver(std::move(payload));
      });
  co_await std::move(locked);
}

}  // namespace quarn::fsmodule
