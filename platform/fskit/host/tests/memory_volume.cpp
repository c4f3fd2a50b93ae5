/*
 * Keeps a small file tree in memory and answers a host's volume calls from it, so that tests can
 * steer the answers and look at what was asked. Most calls copy their arguments into a closure,
 * queue it with later(), do their work under mutex_ and let go of the mutex before they answer.
 * Items handed to the host are wrappers around tree nodes, counted in handed_ until reclaim()
 * drops them. Calls on one chosen child of the root can be made to wait, on a thread of their own,
 * until releaseReads().
 */
#include "platform/fskit/host/tests/memory_volume.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/dispatch/queue.h"

namespace quarn::fskit::host::testing {

namespace {

// Gives null for a null item as well as for an item of another class, since dynamic_cast takes
// both; the callers turn that null into an error answer. It takes no lock, so it may be used with
// or without mutex_ held.
std::shared_ptr<MemoryVolume::Node> nodeOf(const FSItemRef& item) {
  auto* memory = dynamic_cast<MemoryVolume::MemoryItem*>(item.get());
  return memory ? memory->node : nullptr;
}

}  // namespace

// The root item is made here and not by handOut(), so it has no entry in handed_ and does not
// count among the outstanding lookups. Mode 0777 lets callers of any uid create in the root.
MemoryVolume::MemoryVolume() : root_(std::make_shared<Node>()) {
  root_->id = 2;
  root_->type = FSItemType::directory;
  root_->mode = 0777;
  root_->links = 2;
  rootItem_ = std::make_shared<MemoryItem>(root_);
}

// The closures passed here hold a bare `this`, so the volume must outlive whatever is still
// queued.
void MemoryVolume::later(std::function<void()> work) { dispatch::Queue::global().async(std::move(work)); }

// Called on the caller's own thread before the work is queued, so a call is listed even when it
// fails later, and is listed by the time its answer arrives.
void MemoryVolume::record(const std::string& call, Caller caller) {
  std::lock_guard lock(mutex_);
  callers_[call].push_back(caller);
}

std::vector<Caller> MemoryVolume::callersOf(const std::string& call) const {
  std::lock_guard lock(mutex_);
  auto found = callers_.find(call);
  return found == callers_.end() ? std::vector<Caller>{} : found->second;
}

// reclaim() erases a whole entry whatever its count: an item looked up three times and reclaimed
// once no longer appears here.
std::map<std::uint64_t, std::int64_t> MemoryVolume::outstandingLookups() const {
  std::lock_guard lock(mutex_);
  std::map<std::uint64_t, std::int64_t> counts;
  for (const auto& [id, handed] : handed_) {
    if (handed.lookups != 0) counts[id] = handed.lookups;
  }
  return counts;
}

// The name is resolved anew at each call, so the file may be made after this. One name is held at
// a time: a second call replaces it, while calls already waiting go on waiting.
void MemoryVolume::holdReadsOf(std::string name) {
  std::lock_guard lock(mutex_);
  heldName_ = std::move(name);
  holding_ = true;
}

// Wakes all waiters, since several calls may be parked at once. With nothing held it has no
// effect, so a teardown can call it regardless.
void MemoryVolume::releaseReads() {
  std::lock_guard lock(mutex_);
  holding_ = false;
  released_.notify_all();
}

// A call is counted under the same mutex that its wait gives up, so a test that sees 1 here knows
// that the call is parked and not merely on its way.
std::size_t MemoryVolume::heldReads() const {
  std::lock_guard lock(mutex_);
  return heldReads_;
}

// Compares nodes, not names, so a hard link to the held file is held too. Only direct children of
// the root can match. It locks mutex_ itself, so it must be called before the caller takes that
// lock.
bool MemoryVolume::isHeld(const std::shared_ptr<Node>& node) const {
  std::lock_guard lock(mutex_);
  if (!node || !holding_) return false;
  auto child = root_->children.find(heldName_);
  return child != root_->children.end() && child->second == node;
}

// `lock` must own mutex_. The wait gives it up, which lets other calls be served meanwhile, and
// owns it again on return. Because the predicate is tested first, a release that came before the
// wait is not missed.
void MemoryVolume::waitWhileHeld(std::unique_lock<std::mutex>& lock) {
  ++heldReads_;
  released_.wait(lock, [&] { return !holding_; });
  --heldReads_;
}

// Serves one lookup and is then gone. The name alone is matched, in whatever directory the lookup
// asks; setting it again before that lookup replaces the item.
void MemoryVolume::answerNextLookupWith(std::string name, FSItemRef item) {
  std::lock_guard lock(mutex_);
  nextLookupAnswers_[std::move(name)] = std::move(item);
}

// Needs mutex_ held. Until its reclaim a node has a single item, so two lookups give the same
// pointer and a count of 2; the first lookup after a reclaim makes a new item.
FSItemRef MemoryVolume::handOut(const std::shared_ptr<Node>& node) {
  auto& handed = handed_[node->id];
  if (!handed.item) handed.item = std::make_shared<MemoryItem>(node);
  ++handed.lookups;
  return handed.item;
}

// Takes no lock: the caller must hold mutex_ while the node is read.
FSItemAttributes MemoryVolume::attributesOf(const Node& node) const {
  FSItemAttributes attributes;
  attributes.setType(node.type);
  attributes.setMode(node.mode);
  attributes.setLinkCount(node.links);
  attributes.setUid(node.uid);
  attributes.setGid(node.gid);
  attributes.setSize(node.data.size());
  attributes.setAllocSize(node.data.size());
  attributes.setFileID(withholdItemIDs_ ? FSItemID::invalid : FSItemID{node.id});
  attributes.setAccessTime({});
  attributes.setModifyTime({});
  attributes.setChangeTime({});
  // A negative value leaves the validity unset, whereas zero is handed out as a validity of its
  // own.
  if (const std::int64_t validity = validity_.load(); validity >= 0) {
    attributes.setValidity(std::chrono::nanoseconds(validity));
  }
  return attributes;
}

// Needs mutex_ held for nextId_. Without a valid mode the node gets 0644 whatever its type, and
// without an owner it gets the caller's. The link count already includes the name under which the
// caller must then enter the node.
std::shared_ptr<MemoryVolume::Node> MemoryVolume::makeNode(FSItemType type, const FSItemSetAttributesRequest& attributes,
                                                           Caller caller) {
  auto node = std::make_shared<Node>();
  node->id = nextId_++;
  node->type = type;
  node->mode = attributes.isValid(FSItemAttribute::mode) ? attributes.mode() : 0644;
  node->uid = attributes.isValid(FSItemAttribute::uid) ? attributes.uid() : caller.uid;
  node->gid = attributes.isValid(FSItemAttribute::gid) ? attributes.gid() : caller.gid;
  node->links = type == FSItemType::directory ? 2 : 1;
  return node;
}

void MemoryVolume::activate(Completion<FSItemRef> done) {
  later([this, done] { done(FSItemRef(rootItem_)); });
}
void MemoryVolume::mount(Completion<Done> done) {
  later([done] { done(Done{}); });
}
void MemoryVolume::unmount(Completion<Done> done) {
  later([this, done] {
    unmounted_ = true;
    done(Done{});
  });
}
void MemoryVolume::deactivate(Completion<Done> done) {
  later([this, done] {
    // Set before the answer, so a test that waited for the completion finds it set.
    deactivated_ = true;
    done(Done{});
  });
}

// Fixed figures that do not follow the tree: 1000 blocks of 4096 bytes make 4,096,000 bytes, of
// which 3,686,400 are free.
FSStatFSResult MemoryVolume::volumeStatistics() {
  FSStatFSResult result("memory");
  result.blockSize = 4096;
  result.totalBlocks = 1000;
  result.availableBlocks = result.freeBlocks = 900;
  result.totalFiles = 100;
  result.freeFiles = 50;
  return result;
}

void MemoryVolume::synchronize(FSSyncFlags, Completion<Done> done) {
  later([done] { done(Done{}); });
}

// Whether attributes come along depends on the node's id: node 3 is answered with them at each
// lookup, node 4 with an empty set.
void MemoryVolume::lookup(FSItemRef directory, FSFileName name, Caller caller, Completion<HandedItem> done) {
  record("lookup", caller);
  later([this, directory, name, done] {
    std::unique_lock lock(mutex_);
    // A prepared answer goes round handOut(), so it adds nothing to the lookup count, and the
    // directory is not even looked at.
    if (auto forced = nextLookupAnswers_.find(name.data()); forced != nextLookupAnswers_.end()) {
      // Copied first, because the erase destroys the entry that holds it.
      FSItemRef item = forced->second;
      nextLookupAnswers_.erase(forced);
      lock.unlock();
      done(HandedItem{item, {}});
      return;
    }
    auto parent = nodeOf(directory);
    // The comma runs the unlock before the completion. A completion may call straight back into
    // the volume, which would deadlock on mutex_ if it were still held; the other error returns
    // follow the same order.
    if (!parent) return lock.unlock(), done(tl::unexpected(EIO));
    auto child = parent->children.find(name.data());
    if (child == parent->children.end()) return lock.unlock(), done(tl::unexpected(ENOENT));
    // Every other lookup comes without attributes, as one generation's do.
    HandedItem handed{handOut(child->second), child->second->id % 2 ? attributesOf(*child->second) : FSItemAttributes{}};
    lock.unlock();
    done(std::move(handed));
  });
}

// Drops the item, not the node: a file still named in the tree keeps its contents and gets a new
// item at its next lookup. The answer is success even for a stale reclaim, which shows only in the
// counter.
void MemoryVolume::reclaim(FSItemRef item, Completion<Done> done) {
  later([this, item, done] {
    std::unique_lock lock(mutex_);
    auto node = nodeOf(item);
    auto handed = node ? handed_.find(node->id) : handed_.end();
    // Stale means that the node has no item out, or a different one. If A was reclaimed and a
    // lookup then made B, a second reclaim of A is counted as stale and leaves B's entry alone.
    if (handed == handed_.end() || handed->second.item != item) {
      ++staleReclaims_;
    } else {
      ++reclaims_;
      handed_.erase(handed);
    }
    lock.unlock();
    done(Done{});
  });
}

void MemoryVolume::attributes(FSItemRef item, Caller caller, Completion<FSItemAttributes> done) {
  record("attributes", caller);
  later([this, item, done] {
    std::unique_lock lock(mutex_);
    auto node = nodeOf(item);
    if (!node) return lock.unlock(), done(tl::unexpected(EIO));
    auto attributes = attributesOf(*node);
    lock.unlock();
    done(attributes);
  });
}

// Fields that the request does not mark valid stay as they are.
void MemoryVolume::setAttributes(FSItemSetAttributesRequest request, FSItemRef item, Caller caller,
                                 Completion<FSItemAttributes> done) {
  record("setAttributes", caller);
  later([this, request, item, done] {
    std::unique_lock lock(mutex_);
    auto node = nodeOf(item);
    if (!node) return lock.unlock(), done(tl::unexpected(EIO));
    if (request.isValid(FSItemAttribute::mode)) node->mode = request.mode();
    if (request.isValid(FSItemAttribute::uid)) node->uid = request.uid();
    if (request.isValid(FSItemAttribute::gid)) node->gid = request.gid();
    // Cuts or extends: "hello kernel" set to 5 bytes becomes "hello", and growth is filled with
    // zero bytes.
    if (request.isValid(FSItemAttribute::size)) node->data.resize(request.size());
    auto attributes = attributesOf(*node);
    lock.unlock();
    done(attributes);
  });
}

// The target is kept in the node's data. An item that is not a symbolic link gets the same EINVAL
// as an unknown one.
void MemoryVolume::readSymbolicLink(FSItemRef item, Caller, Completion<FSFileName> done) {
  later([this, item, done] {
    std::unique_lock lock(mutex_);
    auto node = nodeOf(item);
    if (!node || node->type != FSItemType::symlink) return lock.unlock(), done(tl::unexpected(EINVAL));
    auto target = FSFileName::withData(node->data);
    lock.unlock();
    done(target);
  });
}

// The check for the name and its insertion share one lock, so of two creations of one name only
// one succeeds. The new item is handed out at once and counts as a lookup, to be ended by a
// reclaim.
void MemoryVolume::createItem(FSFileName name, FSItemType type, FSItemRef directory,
                              FSItemSetAttributesRequest attributes, Caller caller, Completion<HandedItem> done) {
  record("createItem", caller);
  later([this, name, type, directory, attributes, caller, done] {
    std::unique_lock lock(mutex_);
    auto parent = nodeOf(directory);
    if (!parent) return lock.unlock(), done(tl::unexpected(EIO));
    if (parent->children.contains(name.data())) return lock.unlock(), done(tl::unexpected(EEXIST));
    auto node = makeNode(type, attributes, caller);
    parent->children[name.data()] = node;
    HandedItem handed{handOut(node), attributesOf(*node)};
    lock.unlock();
    done(std::move(handed));
  });
}

void MemoryVolume::createSymbolicLink(FSFileName name, FSItemRef directory, FSItemSetAttributesRequest attributes,
                                      FSFileName contents, Caller caller, Completion<HandedItem> done) {
  later([this, name, directory, attributes, contents, caller, done] {
    std::unique_lock lock(mutex_);
    auto parent = nodeOf(directory);
    if (!parent) return lock.unlock(), done(tl::unexpected(EIO));
    if (parent->children.contains(name.data())) return lock.unlock(), done(tl::unexpected(EEXIST));
    auto node = makeNode(FSItemType::symlink, attributes, caller);
    // The target doubles as the contents, so a link to "d/b" reports a size of 3.
    node->data = contents.data();
    parent->children[name.data()] = node;
    HandedItem handed{handOut(node), {}};
    lock.unlock();
    done(std::move(handed));
  });
}

// Both names share one node, so contents, mode and extended attributes are common to them. No item
// is handed out, hence no lookup is counted.
void MemoryVolume::createLink(FSItemRef item, FSFileName name, FSItemRef directory, Caller, Completion<Done> done) {
  later([this, item, name, directory, done] {
    std::unique_lock lock(mutex_);
    auto node = nodeOf(item);
    auto parent = nodeOf(directory);
    if (!node || !parent) return lock.unlock(), done(tl::unexpected(EIO));
    if (parent->children.contains(name.data())) return lock.unlock(), done(tl::unexpected(EEXIST));
    parent->children[name.data()] = node;
    ++node->links;
    lock.unlock();
    done(Done{});
  });
}

// The name must still lead to this very item, or the answer is ENOENT. Only the name goes: items
// already handed out keep the node alive, so an open file can still be read after its removal.
void MemoryVolume::removeItem(FSItemRef item, FSFileName name, FSItemRef directory, Caller, Completion<Done> done) {
  later([this, item, name, directory, done] {
    std::unique_lock lock(mutex_);
    auto node = nodeOf(item);
    auto parent = nodeOf(directory);
    if (!node || !parent) return lock.unlock(), done(tl::unexpected(ENOENT));
    auto child = parent->children.find(name.data());
    if (child == parent->children.end() || child->second != node) return lock.unlock(), done(tl::unexpected(ENOENT));
    if (node->type == FSItemType::directory && !node->children.empty()) {
      return lock.unlock(), done(tl::unexpected(ENOTEMPTY));
    }
    parent->children.erase(child);
    --node->links;
    lock.unlock();
    done(Done{});
  });
}

void MemoryVolume::renameItem(FSItemRef item, FSItemRef sourceDirectory, FSFileName sourceName,
                              FSFileName destinationName, FSItemRef destinationDirectory, FSItemRef overItem, Caller,
                              Completion<Done> done) {
  later([=, this] {
    std::unique_lock lock(mutex_);
    auto source = nodeOf(sourceDirectory);
    auto destination = nodeOf(destinationDirectory);
    auto node = nodeOf(item);
    if (!source || !destination || !node) return lock.unlock(), done(tl::unexpected(EIO));
    auto existing = destination->children.find(destinationName.data());
    const bool overGiven = overItem != nullptr;
    const bool overFound = existing != destination->children.end();
    // The host must name the item it replaces, exactly.
    if (overGiven != overFound || (overFound && existing->second != nodeOf(overItem))) {
      return lock.unlock(), done(tl::unexpected(ESTALE));
    }
    // Done while the entry still points to the replaced node; the assignment below overwrites that
    // pointer.
    if (overFound) --existing->second->links;
    source->children.erase(sourceName.data());
    destination->children[destinationName.data()] = node;
    lock.unlock();
    done(Done{});
  });
}

// A cookie is the position, counted from 1, of the last entry already given. With entries c, d, s
// and cookie 1, c is skipped and d and s are packed with cookies 2 and 3.
void MemoryVolume::enumerateDirectory(FSItemRef directory, FSDirectoryCookie cookie, FSDirectoryVerifier,
                                      std::shared_ptr<FSDirectoryEntryPacker> packer, Caller caller,
                                      Completion<FSDirectoryVerifier> done) {
  record("enumerateDirectory", caller);
  // Decided before the work starts, because isHeld() takes mutex_, which the work holds.
  const bool hold = isHeld(nodeOf(directory));
  auto work = [this, directory, cookie, packer, done, hold] {
    std::unique_lock lock(mutex_);
    if (hold) waitWhileHeld(lock);
    auto node = nodeOf(directory);
    if (!node) return lock.unlock(), done(tl::unexpected(EIO));
    FSDirectoryCookie position = 0;
    for (const auto& [name, child] : node->children) {
      ++position;
      if (position <= cookie) continue;
      const FSItemID id = withholdItemIDs_ ? FSItemID::invalid : FSItemID{child->id};
      // The packer runs with mutex_ held, so it must not call back into the volume. When it
      // refuses an entry the listing stops there and still ends in success.
      if (!packer->packEntry(FSFileName::withData(name), child->type, id, position, nullptr)) break;
    }
    lock.unlock();
    done(FSDirectoryVerifier{1});
  };
  if (hold) {
    // A thread of its own, so that a held call does not block a worker of the queue that serves
    // the others. Nobody joins it: the test must call releaseReads() and keep the volume alive
    // until the call has answered.
    std::thread(work).detach();
  } else {
    later(work);
  }
}

FSVolumeOpenModes MemoryVolume::openModesOf(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto child = root_->children.find(name);
  return child == root_->children.end() ? FSVolumeOpenModes{} : child->second->openModes;
}

// The modes are noted before the answer, even for an open that is then held, and they add to those
// already there. A refused open leaves them unchanged.
void MemoryVolume::open(FSItemRef item, FSVolumeOpenModes modes, Caller caller, Completion<Done> done) {
  record("open", caller);
  auto node = nodeOf(item);
  if (!node) return done(tl::unexpected(EIO));
  // Read once, so that the noted modes and the answer agree even if the setting changes in
  // between.
  const int refusal = openRefusal_.load();
  if (refusal == 0) {
    std::lock_guard lock(mutex_);
    node->openModes.insert(modes);
  }
  const bool hold = isHeld(node);
  auto work = [this, done, hold, refusal] {
    if (hold) {
      std::unique_lock lock(mutex_);
      waitWhileHeld(lock);
    }
    if (refusal != 0) return done(tl::unexpected(refusal));
    done(Done{});
  };
  if (hold) {
    std::thread(work).detach();
  } else {
    later(work);
  }
}

// What the host keeps replaces the noted modes outright; an empty set means that the file is fully
// closed.
void MemoryVolume::close(FSItemRef item, FSVolumeOpenModes keeping, Caller caller, Completion<Done> done) {
  record("close", caller);
  auto node = nodeOf(item);
  if (!node) return done(tl::unexpected(EIO));
  {
    std::lock_guard lock(mutex_);
    node->openModes = keeping;
  }
  later([done] { done(Done{}); });
}

// read() adds one entry per call, so a test can note the size beforehand and look only at what
// came after.
std::vector<std::size_t> MemoryVolume::readLengths() const {
  std::lock_guard lock(mutex_);
  return readLengths_;
}

void MemoryVolume::read(FSItemRef item, std::uint64_t offset, std::size_t length,
                        std::shared_ptr<FSMutableFileDataBuffer> buffer, Completion<std::size_t> done) {
  auto node = nodeOf(item);
  const bool hold = isHeld(node);
  {
    std::lock_guard lock(mutex_);
    // The length as asked for, before it is cut to what the file holds.
    readLengths_.push_back(length);
  }
  auto work = [this, node, offset, length, buffer, done, hold] {
    std::unique_lock lock(mutex_);
    if (hold) waitWhileHeld(lock);
    if (!node) return lock.unlock(), done(tl::unexpected(EIO));
    std::size_t count = 0;
    // Without this test the subtraction would wrap around for an offset past the end; such a read
    // answers 0 bytes. Reading 10 bytes at offset 8 of a 12-byte file gives 4.
    if (offset < node->data.size()) {
      count = std::min<std::size_t>(length, node->data.size() - offset);
      std::memcpy(buffer->mutableBytes(), node->data.data() + offset, count);
    }
    lock.unlock();
    done(count);
  };
  if (hold) {
    std::thread(work).detach();
  } else {
    later(work);
  }
}

void MemoryVolume::write(FSData contents, FSItemRef item, std::uint64_t offset, Completion<std::size_t> done) {
  later([this, contents, item, offset, done] {
    std::unique_lock lock(mutex_);
    auto node = nodeOf(item);
    if (!node) return lock.unlock(), done(tl::unexpected(EIO));
    // Only ever grows the file. Three bytes written at offset 8 of a 5-byte file make it 11 bytes
    // long, with zeros at 5 to 7; a write inside the file leaves the rest in place.
    if (node->data.size() < offset + contents.length()) node->data.resize(offset + contents.length());
    std::memcpy(node->data.data() + offset, contents.bytes().data(), contents.length());
    lock.unlock();
    done(contents.length());
  });
}

void MemoryVolume::xattr(FSFileName name, FSItemRef item, Caller, Completion<std::string> done) {
  // Fetched during the call itself, not in the work, which runs later on another thread. A
  // cancellation is only counted: a held call goes on waiting and still answers after its release.
  if (auto cancellation = FSCallCancellation::current()) cancellation->onCancel([this] { ++cancelledCalls_; });
  auto held = nodeOf(item);
  const bool hold = isHeld(held);
  auto work = [this, name, item, done, hold] {
    std::unique_lock lock(mutex_);
    if (hold) waitWhileHeld(lock);
    auto node = nodeOf(item);
    if (!node) return lock.unlock(), done(tl::unexpected(EIO));
    if (name.data().starts_with(kFailingXattrPrefix)) {
      // The number after the prefix becomes the error as it stands, even 0, -2 or 600, so that
      // tests can send errors outside the usual range. The rest of the name must start with a
      // number, or stoi throws.
      return lock.unlock(), done(tl::unexpected(std::stoi(name.data().substr(kFailingXattrPrefix.size()))));
    }
    auto found = node->xattrs.find(name.data());
    if (found == node->xattrs.end()) return lock.unlock(), done(tl::unexpected(ENODATA));
    auto value = found->second;
    lock.unlock();
    done(value);
  };
  if (hold) {
    std::thread(work).detach();
  } else {
    later(work);
  }
}

// A policy that neither deletes, must create nor must replace writes in both cases, whether the
// attribute exists or not.
void MemoryVolume::setXattr(FSFileName name, std::optional<FSData> value, FSItemRef item, FSSetXattrPolicy policy,
                            Caller, Completion<Done> done) {
  later([this, name, value, item, policy, done] {
    std::unique_lock lock(mutex_);
    auto node = nodeOf(item);
    if (!node) return lock.unlock(), done(tl::unexpected(EIO));
    const bool exists = node->xattrs.contains(name.data());
    if (policy == FSSetXattrPolicy::deleteXattr) {
      if (!exists) return lock.unlock(), done(tl::unexpected(ENODATA));
      node->xattrs.erase(name.data());
    } else {
      if (policy == FSSetXattrPolicy::mustCreate && exists) return lock.unlock(), done(tl::unexpected(EEXIST));
      if (policy == FSSetXattrPolicy::mustReplace && !exists) return lock.unlock(), done(tl::unexpected(ENODATA));
      // A missing value is stored as an empty one, which xattr() then answers with success and not
      // with ENODATA.
      node->xattrs[name.data()] = value ? std::string(value->view()) : std::string();
    }
    lock.unlock();
    done(Done{});
  });
}

void MemoryVolume::xattrs(FSItemRef item, Caller, Completion<std::vector<FSFileName>> done) {
  later([this, item, done] {
    std::unique_lock lock(mutex_);
    auto node = nodeOf(item);
    if (!node) return lock.unlock(), done(tl::unexpected(EIO));
    std::vector<FSFileName> names;
    for (const auto& [name, value] : node->xattrs) names.push_back(FSFileName::withData(name));
    lock.unlock();
    done(std::move(names));
  });
}

// Grants each request, without looking at the item, the mask or the caller.
void MemoryVolume::checkAccess(FSItemRef, FSAccessMask, Caller, Completion<bool> done) {
  later([done] { done(true); });
}

}  // namespace quarn::fskit::host::testing
