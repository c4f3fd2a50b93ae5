/*
 * Translates the kernel's node-based file calls into calls on a HostedVolume, which takes item
 * objects. A call first turns its node into an item through the item table, then asks the volume,
 * and its completion turns the answer back into stat data, an entry or an errno. Calls that work
 * by name look the name up first and pin the item found, so that it is not reclaimed before the
 * volume is done with it. Besides the table, the calls share the counts of open readers and
 * writers per item. start must have set the root before nodes can be used, and stop ends the
 * volume in the reverse order.
 */
#include "platform/fskit/host/volume_host.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/xattr.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/fskit/errors.h"
#include "platform/fskit/host/host_log.h"
#include "platform/fskit/host/kernel_attributes.h"

namespace quarn::fskit::host {

namespace {

// The access mode is a small number, not a set of bits: O_RDONLY is 0 and cannot be tested for
// with a mask. O_RDWR | O_TRUNC gives read and write. Both open and release go through here, so a
// release takes back just what its open counted.
FSVolumeOpenModes modesOfFlags(int flags) {
  switch (flags & O_ACCMODE) {
    case O_WRONLY: return FSVolumeOpenModes::write;
    case O_RDWR: return FSVolumeOpenModes::read | FSVolumeOpenModes::write;
    default: return FSVolumeOpenModes::read;
  }
}

// Wall-clock time, since it ends up in the timestamps of files.
timespec now() {
  timespec value{};
  ::clock_gettime(CLOCK_REALTIME, &value);
  return value;
}

// Passes a failure of one step on to the completion of the call.
template <class T, class U>
bool failed(const Outcome<U>& outcome, const Completion<T>& done) {
  // On true, done has already been completed with the error, and the caller must return at once or
  // it would complete it twice.
  if (outcome) return false;
  done(tl::unexpected(outcome.error()));
  return true;
}

}  // namespace

// The item table decides when an item is reclaimed and calls back here to have it done. finished
// runs after a failed reclaim as well, which is only logged, so whatever waits in the table for
// the end of the reclaim can go on.
VolumeHost::VolumeHost(std::shared_ptr<HostedVolume> volume)
    : volume_(std::move(volume)), items_([this](FSItemRef item, std::function<void()> finished) {
        volume_->reclaim(std::move(item), [finished = std::move(finished)](Outcome<Done> outcome) {
          if (!outcome) hostLog().error("Reclaiming an item failed: %s", std::strerror(outcome.error()));
          finished();
        });
      }) {}

// Null means that done has already been completed with ESTALE, so callers just return. Calls that
// need two items check the first before they ask for the second, which keeps done from being
// completed twice.
template <class T>
FSItemRef VolumeHost::itemOr(KernelNode node, const Completion<T>& done) {
  FSItemRef item = items_.item(node);
  if (!item) done(tl::unexpected(ESTALE));
  return item;
}

// A failed activation ends the start without a mount. The outcome of the mount is the outcome of
// the start.
void VolumeHost::start(Completion<Done> done) {
  volume_->activate([this, done = std::move(done)](Outcome<FSItemRef> root) mutable {
    if (failed(root, done)) return;
    // The root goes into the table before the mount, so that it is there by the time the caller
    // hears of the finished start and sends calls for nodes.
    items_.setRoot(*root);
    volume_->mount(std::move(done));
  });
}

// The steps run strictly one after another: forget the items, unmount, deactivate. Items are
// forgotten first because reclaiming them needs a volume that is still mounted. A step that fails
// is logged and the next one runs all the same, so done gets a success in each case.
void VolumeHost::stop(Completion<Done> done) {
  items_.forgetAll([this, done = std::move(done)]() mutable {
    volume_->unmount([this, done = std::move(done)](Outcome<Done> unmounted) mutable {
      if (!unmounted) hostLog().error("Unmounting the volume failed: %s", std::strerror(unmounted.error()));
      volume_->deactivate([done = std::move(done)](Outcome<Done> deactivated) {
        if (!deactivated) {
          hostLog().error("Deactivating the volume failed: %s", std::strerror(deactivated.error()));
        }
        done(Done{});
      });
    });
  });
}

// Turns an item the volume handed out into the entry the kernel gets. When pin or adopt returns
// nothing, this call ends without completing done; the answer is then left to again, which was
// given to the table and usually repeats the whole lookup. Without attributes the call goes round
// twice: the first pass pins the item and fetches them, the second finds them filled in and adopts
// the item.
void VolumeHost::enter(HandedItem handed, Caller caller, std::function<void()> again, Completion<Entry> done) {
  if (!handed.item) {
    done(tl::unexpected(EIO));
    return;
  }
  if (!describesItem(handed.attributes)) {
    // The generation gave the item alone: its attributes come next. The item
    // is held meanwhile so that nothing reclaims it in between.
    auto pin = items_.pin(handed.item, again);
    // again is copied into pin, not moved, because the second pass still needs it for adopt.
    if (!pin) return;
    // Behind a shared pointer, the nested callbacks refer to one and the same pin, whichever of
    // them ends it.
    auto held = std::make_shared<ItemTable::Pin>(std::move(*pin));
    FSItemRef item = handed.item;
    volume_->attributes(item, caller,
                        [this, item, held, caller, again, done = std::move(done)](Outcome<FSItemAttributes> got) {
                          if (!got) {
                            held->release();
                            done(tl::unexpected(got.error()));
                            return;
                          }
                          // The hold ends once the kernel's lookup is counted, before
                          // the caller hears of the entry.
                          enter(HandedItem{item, std::move(*got)}, caller, again, [held, done](Outcome<Entry> entry) {
                            held->release();
                            done(std::move(entry));
                          });
                        });
    return;
  }
  // Adopting counts the kernel's lookup, so it comes last, when nothing can fail any more: an
  // error answered after it would leave a lookup counted that the kernel never heard of.
  auto node = items_.adopt(handed.item, std::move(again));
  if (!node) return;
  done(Entry{*node, statOf(handed.attributes, *node), handed.attributes.validity()});
}

// A retry starts from the parent's node, not from the directory item, so a parent forgotten in the
// meantime gives ESTALE.
void VolumeHost::lookup(KernelNode parent, std::string name, Caller caller, Completion<Entry> done) {
  FSItemRef directory = itemOr(parent, done);
  if (!directory) return;
  // Built ahead of the call because the callback's capture moves name away, and the order in which
  // arguments are evaluated is not fixed.
  FSFileName fileName = FSFileName::withData(name);
  volume_->lookup(std::move(directory), std::move(fileName), caller,
                  [this, parent, name = std::move(name), caller, done = std::move(done)](Outcome<HandedItem> found) {
                    if (failed(found, done)) return;
                    enter(std::move(*found), caller, [this, parent, name, caller, done] {
                      lookup(parent, name, caller, done);
                    }, done);
                  });
}

// Looks a name up for the host's own use, as remove and rename need it. Unlike enter it adopts
// nothing, so no kernel lookup is counted; the pin alone keeps the item. The receiver has to keep
// the pin until its volume call has answered. If the item cannot be pinned, the lookup is made
// again and use is called from that later round.
void VolumeHost::resolve(FSItemRef directory, std::string name, Caller caller,
                         std::function<void(Outcome<std::pair<FSItemRef, ItemTable::Pin>>)> use) {
  volume_->lookup(directory, FSFileName::withData(name), caller,
                  [this, directory, name, caller, use](Outcome<HandedItem> found) {
                    if (!found) {
                      use(tl::unexpected(found.error()));
                      return;
                    }
                    FSItemRef item = found->item;
                    auto pin = items_.pin(item, [this, directory, name, caller, use] {
                      resolve(directory, name, caller, use);
                    });
                    if (!pin) return;
                    use(std::pair{item, std::move(*pin)});
                  });
}

void VolumeHost::getattr(KernelNode node, Caller caller, Completion<NodeAttributes> done) {
  FSItemRef item = itemOr(node, done);
  if (!item) return;
  volume_->attributes(std::move(item), caller, [node, done = std::move(done)](Outcome<FSItemAttributes> got) {
    if (failed(got, done)) return;
    done(NodeAttributes{statOf(*got, node), got->validity()});
  });
}

// Answers with the attributes as they stand after the change, which the kernel takes over.
void VolumeHost::setattr(KernelNode node, const struct stat& values, int toSet, Caller caller,
                         Completion<NodeAttributes> done) {
  FSItemRef item = itemOr(node, done);
  if (!item) return;
  volume_->setAttributes(setAttributesRequest(values, toSet, now()), item, caller,
                         [this, item, node, caller, done](Outcome<FSItemAttributes> got) {
                           if (failed(got, done)) return;
                           if (describesItem(*got)) {
                             done(NodeAttributes{statOf(*got, node), got->validity()});
                             return;
                           }
                           // The volume confirmed the change without saying what the item looks
                           // like now, so a second call asks for it. item was passed to the first
                           // call as a copy for this reason.
                           volume_->attributes(item, caller, [node, done](Outcome<FSItemAttributes> fetched) {
                             if (failed(fetched, done)) return;
                             done(NodeAttributes{statOf(*fetched, node), fetched->validity()});
                           });
                         });
}

void VolumeHost::readlink(KernelNode node, Caller caller, Completion<std::string> done) {
  FSItemRef item = itemOr(node, done);
  if (!item) return;
  volume_->readSymbolicLink(item, caller, [done](Outcome<FSFileName> contents) {
    if (failed(contents, done)) return;
    done(contents->data());
  });
}

// The type comes from the format bits of mode: S_IFREG | 0644 makes a file. Symbolic links are
// refused with EINVAL because they need a target, which only symlink has.
void VolumeHost::make(KernelNode parent, std::string name, mode_t mode, dev_t device, Caller caller,
                      Completion<Entry> done) {
  FSItemRef directory = itemOr(parent, done);
  if (!directory) return;
  const FSItemType type = itemTypeOfMode(mode);
  if (type == FSItemType::unknown || type == FSItemType::symlink) {
    done(tl::unexpected(EINVAL));
    return;
  }
  // Everything is captured by value, since the callback may run after this call has returned and
  // its parameters are gone.
  inherited(directory, mode, device, caller, [=, this](Outcome<FSItemSetAttributesRequest> attributes) {
    if (failed(attributes, done)) return;
    volume_->createItem(FSFileName::withData(name), type, directory, std::move(*attributes), caller,
                        [this, caller, done](Outcome<HandedItem> made) {
                          if (failed(made, done)) return;
                          // A new item is never dead: nothing to try again.
                          enter(std::move(*made), caller, [done] { done(tl::unexpected(EIO)); }, done);
                        });
  });
}

// Works out owner, group and mode of a new item by the set-group-ID rule. With a directory of mode
// 02775 and group 50 and a caller of group 100, a file made with 0644 gets group 50 and keeps its
// mode, while a directory made with 0755 gets group 50 and mode 02755, so that the rule carries on
// below it. Without the bit the group is the caller's 100. mode must include the format bits, or
// S_ISDIR cannot tell a directory.
void VolumeHost::inherited(FSItemRef directory, mode_t mode, dev_t device, Caller caller,
                           std::function<void(Outcome<FSItemSetAttributesRequest>)> then) {
  volume_->attributes(directory, caller, [mode, device, caller, then = std::move(then)](Outcome<FSItemAttributes> got) {
    if (!got) {
      then(tl::unexpected(got.error()));
      return;
    }
    if (!(got->mode() & S_ISGID)) {
      then(creationAttributes(mode, caller.uid, caller.gid, device));
      return;
    }
    then(creationAttributes(S_ISDIR(mode) ? mode | S_ISGID : mode, caller.uid, got->gid(), device));
  });
}

void VolumeHost::symlink(std::string target, KernelNode parent, std::string name, Caller caller,
                         Completion<Entry> done) {
  FSItemRef directory = itemOr(parent, done);
  if (!directory) return;
  // A link has no permissions of its own to choose, hence the fixed 0777; the format bits tell the
  // type, and the device number is 0 as there is none.
  inherited(directory, S_IFLNK | 0777, 0, caller, [=, this](Outcome<FSItemSetAttributesRequest> attributes) {
    if (failed(attributes, done)) return;
    volume_->createSymbolicLink(FSFileName::withData(name), directory, std::move(*attributes),
                                FSFileName::withData(target), caller, [this, caller, done](Outcome<HandedItem> made) {
                                  if (failed(made, done)) return;
                                  enter(std::move(*made), caller, [done] { done(tl::unexpected(EIO)); }, done);
                                });
  });
}

// Both nodes are turned into items before the volume is asked. If the item cannot be adopted
// afterwards, the answer is ESTALE and not another try: the name exists by then, and linking again
// would run into it.
void VolumeHost::link(KernelNode node, KernelNode newParent, std::string newName, Caller caller,
                      Completion<Entry> done) {
  FSItemRef item = itemOr(node, done);
  if (!item) return;
  FSItemRef directory = itemOr(newParent, done);
  if (!directory) return;
  volume_->createLink(item, FSFileName::withData(newName), directory, caller,
                      [this, item, caller, done](Outcome<Done> linked) {
                        if (failed(linked, done)) return;
                        // The link count changed: the entry carries fresh attributes.
                        enter(HandedItem{item, {}}, caller, [done] { done(tl::unexpected(ESTALE)); }, done);
                      });
}

// The volume wants the item as well as its name, so the name is resolved first; a name that is not
// there fails with the lookup's error and removeItem is not called.
void VolumeHost::remove(KernelNode parent, std::string name, Caller caller, Completion<Done> done) {
  FSItemRef directory = itemOr(parent, done);
  if (!directory) return;
  resolve(directory, name, caller,
          [this, directory, name, caller, done](Outcome<std::pair<FSItemRef, ItemTable::Pin>> found) {
            if (failed(found, done)) return;
            auto held = std::make_shared<ItemTable::Pin>(std::move(found->second));
            volume_->removeItem(found->first, FSFileName::withData(name), directory, caller,
                                [held, done](Outcome<Done> removed) {
                                  held->release();  // before the caller hears of it
                                  done(std::move(removed));
                                });
          });
}

// Resolves the old name, then the new one, then renames, with up to two pins held across the
// calls. Each way out releases the pins it holds before it completes done, so a caller that acts
// on the answer at once no longer finds the items pinned.
void VolumeHost::rename(KernelNode parent, std::string name, KernelNode newParent, std::string newName,
                        unsigned flags, Caller caller, Completion<Done> done) {
  if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) {
    done(tl::unexpected(EINVAL));  // an exchange has no counterpart in the volume's calls
    return;
  }
  FSItemRef source = itemOr(parent, done);
  if (!source) return;
  FSItemRef destination = itemOr(newParent, done);
  if (!destination) return;
  resolve(source, name, caller, [=, this](Outcome<std::pair<FSItemRef, ItemTable::Pin>> found) {
    if (failed(found, done)) return;
    auto held = std::make_shared<ItemTable::Pin>(std::move(found->second));
    FSItemRef item = found->first;
    // The volume is told which item the new name replaces, if any.
    resolve(destination, newName, caller, [=, this](Outcome<std::pair<FSItemRef, ItemTable::Pin>> over) {
      // ENOENT is the ordinary case of a new name that is still free; other errors end the rename.
      if (!over && over.error() != ENOENT) {
        held->release();
        done(tl::unexpected(over.error()));
        return;
      }
      // renameItem takes no flags, so the ban on replacing is enforced here, from the result of
      // the lookup.
      if (over && (flags & RENAME_NOREPLACE)) {
        held->release();
        over->second.release();
        done(tl::unexpected(EEXIST));
        return;
      }
      FSItemRef overItem = over ? over->first : nullptr;
      // Null when nothing is replaced, which the completion below has to check.
      auto overHeld = over ? std::make_shared<ItemTable::Pin>(std::move(over->second)) : nullptr;
      volume_->renameItem(item, source, FSFileName::withData(name), FSFileName::withData(newName), destination,
                          overItem, caller, [held, overHeld, done](Outcome<Done> renamed) {
                            held->release();
                            if (overHeld) overHeld->release();
                            done(std::move(renamed));
                          });
    });
  });
}

// Runs in up to three steps: count the modes, open the volume's item, and truncate it for O_TRUNC.
// A failure in either of the last two takes the counted modes back, so the counts cover opens that
// succeeded or are still under way.
void VolumeHost::open(KernelNode node, int flags, Caller caller, Completion<Done> done) {
  FSItemRef item = itemOr(node, done);
  if (!item) return;
  const FSVolumeOpenModes modes = modesOfFlags(flags);
  // Counted before the volume opens: the kernel sends a release on its own
  // schedule, and a release of an earlier reader that arrives while this open
  // is under way must keep this open's modes, or it closes the handle the
  // open is getting.
  {
    std::lock_guard lock(opensMutex_);
    // The first open of an item creates its entry. An O_RDWR open raises both counts.
    auto& counts = opens_[item.get()];
    if (modes.contains(FSVolumeOpenModes::read)) ++counts.readers;
    if (modes.contains(FSVolumeOpenModes::write)) ++counts.writers;
  }
  // A failed open, like a failed truncation, gives its modes back through a
  // close: a release that came meanwhile kept the item open for them.
  auto failOpen = [this, item, modes, caller](int error, Completion<Done> done) {
    // The outcome of the close is dropped, since the caller needs the error of the open. If
    // another reader has the file open, readers goes from 2 to 1 and the close keeps read, so that
    // reader is not disturbed.
    takeBackModes(item, modes, caller, [error, done = std::move(done)](Outcome<Done>) { done(tl::unexpected(error)); });
  };
  volume_->open(item, modes, caller, [this, item, flags, caller, failOpen, done = std::move(done)](Outcome<Done> opened) {
    if (!opened) {
      failOpen(opened.error(), std::move(done));
      return;
    }
    if (!(flags & O_TRUNC)) {
      done(Done{});
      return;
    }
    // The kernel leaves the truncation of an open with O_TRUNC to the file
    // system (it checked the caller may write); the times change even when
    // the file was empty already.
    volume_->setAttributes(truncationAtOpen(now()), item, caller,
                           [failOpen, done](Outcome<FSItemAttributes> truncated) {
                             if (truncated) {
                               done(Done{});
                               return;
                             }
                             // The kernel hears of the failure alone: it sends no release.
                             failOpen(truncated.error(), done);
                           });
  });
}

// Lowers the counts for one open and tells the volume which modes remain, not which ones go. With
// one O_RDONLY and one O_RDWR open the counts are 2 readers and 1 writer; releasing the second
// leaves 1 and 0, so the close keeps read. Releasing the first as well leaves nothing to keep,
// which closes the item fully.
void VolumeHost::takeBackModes(FSItemRef item, FSVolumeOpenModes modes, Caller caller, Completion<Done> done) {
  FSVolumeOpenModes keeping;
  {
    std::lock_guard lock(opensMutex_);
    auto found = opens_.find(item.get());
    if (found != opens_.end()) {
      auto& counts = found->second;
      if (modes.contains(FSVolumeOpenModes::read) && counts.readers > 0) --counts.readers;
      if (modes.contains(FSVolumeOpenModes::write) && counts.writers > 0) --counts.writers;
      if (counts.readers > 0) keeping.insert(FSVolumeOpenModes::read);
      if (counts.writers > 0) keeping.insert(FSVolumeOpenModes::write);
      // The key is the item's address, so an entry must not outlive the last open: another item
      // could later be created at that address and would inherit the counts.
      if (keeping.isEmpty()) opens_.erase(found);
    }
  }
  // Called after the lock has ended: a completion that runs on this thread may lead to another
  // open or release, which would deadlock on opensMutex_.
  volume_->close(std::move(item), keeping, caller, std::move(done));
}

// flags must carry the access mode of the open being released, or the wrong count goes down.
void VolumeHost::release(KernelNode node, int flags, Caller caller, Completion<Done> done) {
  FSItemRef item = itemOr(node, done);
  if (!item) return;
  takeBackModes(std::move(item), modesOfFlags(flags), caller, std::move(done));
}

void VolumeHost::read(KernelNode node, std::uint64_t offset, std::size_t length, Completion<ReadData> done) {
  FSItemRef item = itemOr(node, done);
  if (!item) return;
  // An empty read is answered here, without a buffer and without asking the volume.
  if (length == 0) {
    done(ReadData{});
    return;
  }
  // The buffer takes its memory on first use, from the pool of the server it
  // is lent to; running out of it fails the read itself.
  auto buffer = std::make_shared<FSMutableFileDataBuffer>(length);
  volume_->read(item, offset, length, buffer, [buffer, length, done](Outcome<std::size_t> count) {
    if (failed(count, done)) return;
    // The count is the volume's word and is capped at the buffer's size: 5000 reported for a read
    // of 4096 gives 4096. A smaller count passes as a short read. The buffer travels with the
    // answer, which keeps its memory alive for the caller.
    done(ReadData{buffer, std::min(*count, length)});
  });
}

// The volume's count goes back as it is, so a short write reaches the caller as one.
void VolumeHost::write(KernelNode node, std::uint64_t offset, FSData contents, Completion<std::size_t> done) {
  FSItemRef item = itemOr(node, done);
  if (!item) return;
  volume_->write(std::move(contents), item, offset, std::move(done));
}

// The verifier of the last successful listing is kept in the directory handle and given back to
// the volume with the next cookie, so that it can match the cookie with the listing it came from.
// A failed listing leaves the stored one as it was.
void VolumeHost::readdir(KernelNode node, std::shared_ptr<DirectoryHandle> handle, FSDirectoryCookie cookie,
                         std::shared_ptr<FSDirectoryEntryPacker> packer, Caller caller, Completion<Done> done) {
  FSItemRef item = itemOr(node, done);
  if (!item) return;
  // Read before the call below, whose callback moves handle away.
  const FSDirectoryVerifier verifier = handle->verifier.load();
  volume_->enumerateDirectory(item, cookie, verifier, std::move(packer), caller,
                              [handle = std::move(handle), done](Outcome<FSDirectoryVerifier> verifier) {
                                if (failed(verifier, done)) return;
                                handle->verifier.store(*verifier);
                                done(Done{});
                              });
}

// The one call here that the volume answers directly, so done runs before this returns.
void VolumeHost::statfs(Completion<struct statvfs> done) {
  const FSStatFSResult statistics = volume_->volumeStatistics();
  struct statvfs result {};
  result.f_bsize = statistics.blockSize;
  // statvfs counts blocks in units of f_frsize, so it has to be the block size the volume's
  // numbers are based on.
  result.f_frsize = statistics.blockSize;
  result.f_blocks = statistics.totalBlocks;
  result.f_bfree = statistics.freeBlocks;
  result.f_bavail = statistics.availableBlocks;
  result.f_files = statistics.totalFiles;
  result.f_ffree = statistics.freeFiles;
  // The volume gives a single number of free files, which serves for privileged and ordinary
  // callers alike.
  result.f_favail = statistics.freeFiles;
  result.f_namemax = 255;
  done(result);
}

// There is no node to name a file: the whole volume is synchronized, and the wait flag asks for an
// answer only when that is done.
void VolumeHost::fsync(Completion<Done> done) { volume_->synchronize(FSSyncFlags::wait, std::move(done)); }

void VolumeHost::setxattr(KernelNode node, std::string name, std::string value, int flags, Caller caller,
                          Completion<Done> done) {
  FSItemRef item = itemOr(node, done);
  if (!item) return;
  // Without a flag the attribute is created or overwritten, whichever applies.
  FSSetXattrPolicy policy = FSSetXattrPolicy::alwaysSet;
  if (flags & XATTR_CREATE) policy = FSSetXattrPolicy::mustCreate;
  if (flags & XATTR_REPLACE) policy = FSSetXattrPolicy::mustReplace;
  volume_->setXattr(FSFileName::withData(name), FSData(std::move(value)), item, policy, caller, std::move(done));
}

void VolumeHost::getxattr(KernelNode node, std::string name, Caller caller, Completion<std::string> done) {
  FSItemRef item = itemOr(node, done);
  if (!item) return;
  volume_->xattr(FSFileName::withData(name), item, caller, std::move(done));
}

void VolumeHost::listxattr(KernelNode node, Caller caller, Completion<std::vector<std::string>> done) {
  FSItemRef item = itemOr(node, done);
  if (!item) return;
  // The names are copied out as plain strings, so the caller does not depend on the volume's name
  // type.
  volume_->xattrs(item, caller, [done](Outcome<std::vector<FSFileName>> names) {
    if (failed(names, done)) return;
    std::vector<std::string> texts;
    texts.reserve(names->size());
    for (const auto& name : *names) texts.push_back(name.data());
    done(std::move(texts));
  });
}

// Removal has no call of its own in the volume: it is setXattr with no value and the delete
// policy. An empty value would be something else, an attribute that exists with no contents.
void VolumeHost::removexattr(KernelNode node, std::string name, Caller caller, Completion<Done> done) {
  FSItemRef item = itemOr(node, done);
  if (!item) return;
  volume_->setXattr(FSFileName::withData(name), std::nullopt, item, FSSetXattrPolicy::deleteXattr, caller,
                    std::move(done));
}

// Translates the mask bit by bit: R_OK | X_OK asks for readData and execute in one question.
void VolumeHost::access(KernelNode node, int mask, Caller caller, Completion<Done> done) {
  FSItemRef item = itemOr(node, done);
  if (!item) return;
  FSAccessMask wanted;
  if (mask & R_OK) wanted.insert(FSAccessMask::readData);
  if (mask & W_OK) wanted.insert(FSAccessMask::writeData);
  if (mask & X_OK) wanted.insert(FSAccessMask::execute);
  // F_OK is 0 and asks only whether the item exists, which the node lookup above has settled.
  if (wanted.isEmpty()) {
    done(Done{});
    return;
  }
  volume_->checkAccess(item, wanted, caller, [done](Outcome<bool> allowed) {
    if (failed(allowed, done)) return;
    // A refusal is a successful answer of false and becomes EACCES; a check that failed keeps its
    // own errno.
    if (!*allowed) {
      done(tl::unexpected(EACCES));
      return;
    }
    done(Done{});
  });
}

}  // namespace quarn::fskit::host
