// Adding a name to a directory: files, directories and other nodes
// (CREATE, MKDIR, MKNOD), symbolic links (SYMLINK) and hard links (LINK).
//
// Every creating reply hands the module one lookup of the node, and CREATE
// also an open handle. Both go on the call's compensation stack the moment
// the reply is read; the lookup passes to the item store, then to the host
// once the result is built, and the handle's RELEASE always leaves before
// the call returns (a create never leaves the new file open on the server;
// a call that succeeded does not wait for that RELEASE's answer).
// Creation and link run in one step under the directory's write lock (the
// link also under the item's); creation then applies the requested
// attributes under the new item's write lock alone.
#include "fsmodule/common/fuse_conversions.h"
#include "fsmodule/common/module_log.h"
#include "fsmodule/volume/volume.h"

namespace quarn::fsmodule {
namespace {

using C = Item::LockStateConstraint;
using fuse::fuse_opcode;
using fskit::FSItemType;

// CREATE opens the new file exclusively for reading and writing
// (O_RDWR | O_CREAT | O_EXCL); the handle it hands out is recorded as
// opened with O_RDWR | O_CREAT, the flags its RELEASE carries.
constexpr std::uint32_t kCreateFlags = 0xa02;
constexpr std::uint32_t kCreatedHandleFlags = 0x202;

std::uint32_t typeBits(FSItemType type) {
  switch (type) {
    case FSItemType::file: return 0x8000;
    case FSItemType::directory: return 0x4000;
    case FSItemType::symlink: return 0xa000;
    case FSItemType::fifo: return 0x1000;
    case FSItemType::charDevice: return 0x2000;
    case FSItemType::blockDevice: return 0x6000;
    case FSItemType::socket: return 0xc000;
    default: return 0;
  }
}

// The mode a creating request carries. A requested mode is taken with its
// type bits replaced, and marked consumed so no SETATTR sends it again.
std::uint32_t modeWord(FSItemType type, fskit::FSItemSetAttributesRequest& request) {
  if (request.isValid(fskit::FSItemAttribute::mode)) {
    request.consumedAttributes.insert(fskit::FSItemAttribute::mode);
    return (request.mode() & ~kModeTypeMask) | typeBits(type);
  }
  const std::uint32_t permissions = type == FSItemType::file ? 0644 : type == FSItemType::directory ? 0755 : 0;
  return typeBits(type) | permissions;
}

// The device number a MKNOD carries: a device node's requested one, marked
// consumed; 0 for every other item.
std::uint32_t deviceWord(FSItemType type, fskit::FSItemSetAttributesRequest& request) {
  if (type != FSItemType::charDevice && type != FSItemType::blockDevice) return 0;
  if (!request.isValid(fskit::FSItemAttribute::deviceNumber)) return 0;
  request.consumedAttributes.insert(fskit::FSItemAttribute::deviceNumber);
  return request.deviceNumber();
}

// The server made the new item with the identity its request carried: an
// owner or group the item has already needs no SETATTR. On the generation
// that sends the caller's identity that is every item a caller makes for
// itself, which saves a round trip per create.
void consumeOwnershipTheItemHas(fskit::FSItemSetAttributesRequest& request, const fuse::fuse_attr& attr) {
  using fskit::FSItemAttribute;
  if (request.isValid(FSItemAttribute::uid) && !request.wasAttributeConsumed(FSItemAttribute::uid) &&
      request.uid() == attr.uid) {
    request.consumedAttributes.insert(FSItemAttribute::uid);
  }
  if (request.isValid(FSItemAttribute::gid) && !request.wasAttributeConsumed(FSItemAttribute::gid) &&
      request.gid() == attr.gid) {
    request.consumedAttributes.insert(FSItemAttribute::gid);
  }
}

// What a creating request left behind for the attribute step.
struct Created {
  ItemRef item;
  std::shared_ptr<const Item::FileHandle> handle;  // CREATE only
  Item::CacheDirectives directives;
  fskit::FSItemAttributes directoryAttributes;
  fskit::FSItemID parentID;
  Compensation::Token token;
};

}  // namespace

runtime::Async<void> Volume::createItemCore(fskit::FSFileName name, fskit::FSItemType type, fskit::FSItemRef directory,
                                            fskit::FSItemSetAttributesRequest& attributes,
                                            fskit::FSItemAttribute wanted, Deliver<CreateItemPayload> deliver) {
  ItemRef parent = itemArgument(directory);
  auto open = requireChannel();
  Compensation compensation;
  std::exception_ptr failure;
  try {
    std::optional<Created> created;
    runtime::Async<void> creating = Item::withLocks(Item::locks(C::writing(parent)), [&]() -> runtime::Async<void> {
      const std::uint32_t mode = modeWord(type, attributes);
      const std::uint32_t device = deviceWord(type, attributes);
      auto choose = [&] {
        if (type == FSItemType::directory) return fuse_opcode::FUSE_MKDIR;
        if (type == FSItemType::file && !isCreateInhibited.load(std::memory_order_relaxed)) {
          return fuse_opcode::FUSE_CREATE;
        }
        return fuse_opcode::FUSE_MKNOD;
      };
      auto request = [&](fuse_opcode opcode) {
        channel::RequestBody body;
        if (opcode == fuse_opcode::FUSE_MKDIR) {
          body.push_back(channel::BodySegment::managed<fuse::fuse_mkdir_in>([mode](fuse::fuse_mkdir_in& in) { in.mode = mode; }));
        } else if (opcode == fuse_opcode::FUSE_CREATE) {
          body.push_back(channel::BodySegment::managed<fuse::fuse_create_in>([mode](fuse::fuse_create_in& in) {
            in.flags = kCreateFlags;
            in.mode = mode;
          }));
        } else {
          body.push_back(channel::BodySegment::managed<fuse::fuse_mknod_in>([mode, device](fuse::fuse_mknod_in& in) {
            in.mode = mode;
            in.rdev = device;
          }));
        }
        body.push_back(nameSegment(name));
        return open->process(makeRequest(*open, parent->nodeID.identifier, opcode, body));
      };

      fuse_opcode opcode = choose();
      std::optional<channel::Reply> reply;
      std::exception_ptr refused;
      try {
        runtime::Async<channel::Reply> exchanging = request(opcode);
        reply.emplace(co_await std::move(exchanging));
      } catch (const system::Errno& error) {
        if (opcode != fuse_opcode::FUSE_CREATE || error.value() != ENOSYS) throw;
        refused = std::current_exception();
      }
      if (refused) {
        // The server lacks CREATE: files are made with MKNOD from now on.
        isCreateInhibited.store(true, std::memory_order_relaxed);
        opcode = choose();
        runtime::Async<channel::Reply> exchanging = request(opcode);
        reply.emplace(co_await std::move(exchanging));
      }
      parent->incrementAttributeGeneration();
      const fskit::FSItemID parentID = parent->fileID();

      const auto entry = reply->consumePartAs<fuse::fuse_entry_out>([](const fuse::fuse_entry_out& e) { return e; });
      const NodeIdentifier node{entry.nodeid, entry.generation};
      const auto token = compensation.push(Compensation::ForgetLookup{node});
      std::shared_ptr<const Item::FileHandle> handle;
      Item::CacheDirectives directives;
      if (opcode == fuse_opcode::FUSE_CREATE) {
        const auto opened = reply->consumePartAs<fuse::fuse_open_out>([](const fuse::fuse_open_out& o) { return o; });
        handle = std::make_shared<const Item::FileHandle>(
            opened.fh, kCreatedHandleFlags, fskit::FSVolumeOpenModes::read | fskit::FSVolumeOpenModes::write,
            Item::FileHandle::Options::fromOpenFlags(opened.open_flags));
        directives = Item::CacheDirectives::fromOpenFlags(opened.open_flags);
        compensation.push(Compensation::CloseFileHandle{handle, node});
      }
      if (entry.nodeid == 1) {
        fsModuleLog().error("Create operation returned the root node");
        compensation.cancel(token);
        throw system::Errno(EIO);
      }
      const FSItemType answered = FSItemTypeFromMode(entry.attr.mode);
      if (answered != type) {
        fsModuleLog().error("Unexpected item type %s", fskit::describe(answered));
        throw system::Errno(EIO);
      }
      consumeOwnershipTheItemHas(attributes, entry.attr);
      const auto expiry = makeAttributeExpiration(clock_, entry.attr_valid, entry.attr_valid_nsec);
      auto stored = itemStore.get(node, type, [&](ItemRef& item) {
        item->initializeCachedAttributes(entry.attr, expiry);
        if (item->type == FSItemType::directory) item->cachedAttributes().setParentID(parentID);
      });
      stored.item->setDebugIdentity(Item::DebugIdentity::entry(name, parentID));
      compensation.replace(token, Compensation::ForgetLookup{stored.item});

      fskit::FSItemAttributes directoryAttributes;
      if (!wanted.isEmpty()) {
        runtime::Async<fskit::FSItemAttributes> fetching = fetchAttributes(wanted, parent);
        directoryAttributes = co_await std::move(fetching);
      }
      created.emplace(Created{stored.item, std::move(handle), directives, std::move(directoryAttributes), parentID, token});
    });
    co_await std::move(creating);

    ItemRef item = created->item;
    fskit::FSItemAttributes newItemAttributes;
    runtime::Async<void> applying = Item::withLocks(Item::locks(C::writing(item)), [&]() -> runtime::Async<void> {
      // The create's handle serves this step's SETATTR; the item keeps
      // whatever it held before, whatever happens.
      auto* file = dynamic_cast<FileItem*>(item.get());
      std::shared_ptr<const Item::FileHandle> previous;
      if (file) previous = std::exchange(file->fileHandle, created->handle);
      std::exception_ptr stepFailure;
      try {
        if (created->directives.contains(Item::CacheDirectives::purgeAttributes)) item->incrementAttributeGeneration();
        runtime::Async<fskit::FSItemAttributes> setting = applyAttributes(attributes, item, wanted);
        newItemAttributes = co_await std::move(setting);
      } catch (...) {
        stepFailure = std::current_exception();
      }
      if (file) file->fileHandle = std::move(previous);
      if (stepFailure) std::rethrow_exception(stepFailure);
      if (wanted.contains(fskit::FSItemAttribute::parentID)) newItemAttributes.setParentID(created->parentID);
    });
    co_await std::move(applying);

    deliver(CreateItemPayload{item, name, std::move(newItemAttributes), std::move(created->directoryAttributes)});
    // The lookup is the host's now; it comes back through reclaim.
    compensation.cancel(created->token);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    // What is left is the CREATE's handle: its RELEASE leaves now, and the
    // call answers without waiting a round trip for the server's reply,
    // which only a log line would use. The host's OPEN that follows a
    // create then overlaps it.
    compensation.start(shared_from_this());
    co_return;
  }
  runtime::Async<void> undoing = compensation.run(*this);
  co_await std::move(undoing);
  std::rethrow_exception(failure);
}

runtime::Async<void> Volume::createSymbolicLinkCore(fskit::FSFileName name, fskit::FSItemRef directory,
                                                    fskit::FSItemSetAttributesRequest& attributes,
                                                    fskit::FSFileName linkContents, fskit::FSItemAttribute wanted,
                                                    Deliver<CreateSymbolicLinkPayload> deliver) {
  ItemRef parent = itemArgument(directory);
  auto open = requireChannel();
  Compensation compensation;
  std::exception_ptr failure;
  try {
    std::optional<Created> created;
    runtime::Async<void> creating = Item::withLocks(Item::locks(C::writing(parent)), [&]() -> runtime::Async<void> {
      channel::RequestBody body;
      body.push_back(nameSegment(name));
      body.push_back(nameSegment(linkContents));
      runtime::Async<channel::Reply> exchanging =
          open->process(makeRequest(*open, parent->nodeID.identifier, fuse_opcode::FUSE_SYMLINK, body));
      channel::Reply reply = co_await std::move(exchanging);
      parent->incrementAttributeGeneration();

      const auto entry = std::move(reply).consumeAs<fuse::fuse_entry_out>([](const fuse::fuse_entry_out& e) { return e; });
      const NodeIdentifier node{entry.nodeid, entry.generation};
      const auto token = compensation.push(Compensation::ForgetLookup{node});
      const FSItemType answered = FSItemTypeFromMode(entry.attr.mode);
      if (answered != FSItemType::symlink) {
        fsModuleLog().error("Unexpected item type %s", fskit::describe(answered));
        throw system::Errno(EIO);
      }
      consumeOwnershipTheItemHas(attributes, entry.attr);
      const auto expiry = makeAttributeExpiration(clock_, entry.attr_valid, entry.attr_valid_nsec);
      auto stored = itemStore.get(node, FSItemType::symlink,
                                  [&](ItemRef& item) { item->initializeCachedAttributes(entry.attr, expiry); });
      const fskit::FSItemID parentID = parent->fileID();
      stored.item->setDebugIdentity(Item::DebugIdentity::entry(name, parentID));
      compensation.replace(token, Compensation::ForgetLookup{stored.item});

      fskit::FSItemAttributes directoryAttributes;
      if (!wanted.isEmpty()) {
        runtime::Async<fskit::FSItemAttributes> fetching = fetchAttributes(wanted, parent);
        directoryAttributes = co_await std::move(fetching);
      }
      created.emplace(Created{stored.item, nullptr, {}, std::move(directoryAttributes), parentID, token});
    });
    co_await std::move(creating);

    ItemRef item = created->item;
    fskit::FSItemAttributes newItemAttributes;
    // SYMLINK carries no mode: a requested one goes out with the SETATTR.
    runtime::Async<void> applying = Item::withLocks(Item::locks(C::writing(item)), [&]() -> runtime::Async<void> {
      runtime::Async<fskit::FSItemAttributes> setting = applyAttributes(attributes, item, wanted);
      newItemAttributes = co_await std::move(setting);
      if (wanted.contains(fskit::FSItemAttribute::parentID)) newItemAttributes.setParentID(created->parentID);
    });
    co_await std::move(applying);

    deliver(CreateSymbolicLinkPayload{item, name, std::move(newItemAttributes), std::move(created->directoryAttributes)});
    compensation.cancel(created->token);
  } catch (...) {
    failure = std::current_exception();
  }
  runtime::Async<void> undoing = compensation.run(*this);
  co_await std::move(undoing);
  if (failure) std::rethrow_exception(failure);
}

runtime::Async<void> Volume::createLinkCore(fskit::FSItemRef item, fskit::FSFileName name, fskit::FSItemRef directory,
                                            fskit::FSItemAttribute wanted, Deliver<CreateLinkPayload> deliver) {
  ItemRef target = itemArgument(item);
  ItemRef parent = itemArgument(directory);
  if (target->type == FSItemType::directory) throw system::Errno(ENOTSUP);
  auto open = requireChannel();
  Compensation compensation;
  std::exception_ptr failure;
  try {
    runtime::Async<void> linking =
        Item::withLocks(Item::locks(C::writing(target), C::writing(parent)), [&]() -> runtime::Async<void> {
          channel::RequestBody body;
          const std::uint64_t linked = target->nodeID.identifier;
          body.push_back(
              channel::BodySegment::managed<fuse::fuse_link_in>([linked](fuse::fuse_link_in& in) { in.oldnodeid = linked; }));
          body.push_back(nameSegment(name));
          runtime::Async<channel::Reply> exchanging =
              open->process(makeRequest(*open, parent->nodeID.identifier, fuse_opcode::FUSE_LINK, body));
          channel::Reply reply = co_await std::move(exchanging);
          parent->incrementAttributeGeneration();
          target->incrementAttributeGeneration();

          const auto entry =
              std::move(reply).consumeAs<fuse::fuse_entry_out>([](const fuse::fuse_entry_out& e) { return e; });
          const NodeIdentifier node{entry.nodeid, entry.generation};
          const auto token = compensation.push(Compensation::ForgetLookup{node});
          if (node != target->nodeID) {
            fsModuleLog().error("Unexpected hard link node returned");
            throw system::Errno(EIO);
          }
          // The host holds the linked item, so the store does too. Should it
          // not, the lookup stays the server's and goes back to it.
          auto stored = itemStore.get(target->nodeID, FSItemTypeFromMode(entry.attr.mode), [](ItemRef&) {
            fsModuleLog().error("Item not found");
            throw system::Errno(EIO);
          });
          // The store's own item: the one whose count the undo must lower.
          compensation.replace(token, Compensation::ForgetLookup{stored.item});
          const fskit::FSItemID parentID = parent->fileID();
          target->setDebugIdentity(Item::DebugIdentity::entry(name, parentID));

          CreateLinkPayload payload{name, {}, {}};
          if (!wanted.isEmpty()) {
            runtime::Async<std::tuple<fskit::FSItemAttributes, fskit::FSItemAttributes>> refreshing =
                refreshAttributes(wanted, target, parent);
            std::tie(payload.linkAttributes, payload.directoryAttributes) = co_await std::move(refreshing);
          }
          if (wanted.contains(fskit::FSItemAttribute::parentID)) payload.linkAttributes.setParentID(parentID);
          deliver(std::move(payload));
          compensation.cancel(token);
        });
    co_await std::move(linking);
  } catch (...) {
    failure = std::current_exception();
  }
  runtime::Async<void> undoing = compensation.run(*this);
  co_await std::move(undoing);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quarn::fsmodule
