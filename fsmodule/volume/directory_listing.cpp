/*
 * Drives one listing call as a loop of READDIR replies. A record reader cuts each reply into
 * records, and each usable record is either packed as it stands or first completed by a LOOKUP.
 * The position for the next READDIR comes from the last record read, packed or not. Node
 * identifiers from successful lookups pile up in forgets for the caller to give back, also when
 * the call ends in an error.
 */
#include "fsmodule/volume/directory_listing.h"

#include <cstring>
#include <unordered_set>

#include "fsmodule/common/fuse_conversions.h"
#include "fsmodule/common/module_log.h"
#include "fsmodule/volume/request_conventions.h"
#include "platform/system/errno.h"

namespace quarn::fsmodule {
namespace {

// The inode number FUSE gives an entry whose number it does not know.
constexpr std::uint64_t kUnknownInode = 0xFFFFFFFF;

// A name the host could not use as one path component.
bool isUsableName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// The name for a log line, its NUL bytes shown as "\0".
std::string shown(const std::string& name) {
  std::string out;
  for (char c : name) out += c == '\0' ? std::string("\\0") : std::string(1, c);
  return fskit::FSFileName::withData(out).debugDescription();
}

// Whether `failure` is the errno `value`.
bool failedWith(const std::exception_ptr& failure, int value) {
  // An exception_ptr shows its type only by being thrown again, so it must not be null here; the
  // caller tests it first.
  try {
    std::rethrow_exception(failure);
  } catch (const system::Errno& error) {
    return error.value() == value;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::optional<DirectoryRecord> DirectoryRecordReader::next() {
  const std::size_t left = reply_.size() - read_;
  // A header with nothing behind it also counts as the end, hence the <=. The subtraction above
  // cannot wrap, because read_ grows only by lengths checked against what is left.
  if (left <= sizeof(fuse::fuse_dirent)) return std::nullopt;
  fuse::fuse_dirent header{};
  // Copied out because a record in the reply need not be aligned for the struct.
  std::memcpy(&header, reply_.data() + read_, sizeof(header));
  // In 64 bits: a name length near 2^32 must not wrap the record's length.
  const std::size_t length = fuse::fuseDirentSize(header.namelen);
  // Must come before the name is read, as namelen is the server's word. A 3-byte name after the
  // 24-byte header is padded from 27 to 32 bytes, so with 30 bytes left it is refused although the
  // name itself would fit.
  if (length > left) {
    fsModuleLog().error("Directory entry runs past the reply: %llu of %llu bytes",
                        static_cast<unsigned long long>(length), static_cast<unsigned long long>(left));
    throw system::Errno(EIO);
  }
  DirectoryRecord record;
  record.ino = header.ino;
  record.off = header.off;
  record.type = header.type;
  record.name.assign(reinterpret_cast<const char*>(reply_.data() + read_ + sizeof(header)), header.namelen);
  read_ += length;
  return record;
}

runtime::Async<void> DirectoryListing::run(fskit::FSDirectoryCookie cookie) {
  std::uint64_t position = cookie;
  // READDIR positions read from since the last packed entry.
  std::unordered_set<std::uint64_t> fruitless;
  for (;;) {
    // Each position is entered before it is read. If a read at 0 gives only skipped records ending
    // at 5, and the read at 5 leads back to 0, the second insert of 0 fails and the call ends
    // instead of circling. The size limit catches a server that keeps naming new positions.
    if (!fruitless.insert(position).second || fruitless.size() > kMaximumFruitlessReads) {
      fsModuleLog().error("READDIR makes no progress at position %llu", static_cast<unsigned long long>(position));
      throw system::Errno(EIO);
    }
    runtime::Async<std::string> reading = readDirectory(position);
    // The reader only views these bytes, so the reply has to live until its last record is done.
    const std::string reply = co_await std::move(reading);
    if (reply.empty()) co_return;

    DirectoryRecordReader reader(channel::ByteView(reinterpret_cast<const std::byte*>(reply.data()), reply.size()));
    bool wholeRecord = false;
    while (auto record = reader.next()) {
      wholeRecord = true;
      // Set before any of the skips below; otherwise a reply ending in skipped records would be
      // asked for again from an old position.
      position = record->off;
      if (!isUsableName(record->name)) {
        fsModuleLog().error("Directory entry with an unusable name skipped: %s", shown(record->name));
        continue;
      }
      const auto name = fskit::FSFileName::withData(record->name);
      fskit::FSItemID itemID = record->ino == kUnknownInode ? fskit::FSItemID::invalid : FSItemIDFromInode(record->ino);
      fskit::FSItemType itemType = FSItemTypeFromFUSE(record->type);
      if (record->name == "." || record->name == "..") {
        // With attributes wanted the two dot entries are left out; without them they take the
        // identifiers the caller gave, not the server's number.
        if (!wanted.isEmpty()) continue;
        itemID = record->name == "." ? fileID : parentID;
        itemType = fskit::FSItemType::directory;
      }

      std::optional<fskit::FSItemAttributes> attributes;
      if (itemID == fskit::FSItemID::invalid || itemType == fskit::FSItemType::unknown || !wanted.isEmpty()) {
        std::optional<fuse::fuse_entry_out> entry;
        std::exception_ptr failure;
        try {
          runtime::Async<fuse::fuse_entry_out> looking = lookUp(name);
          entry = co_await std::move(looking);
          // Node 0 is FUSE's way of saying that the name does not exist, so it is treated like
          // ENOENT and leaves no lookup to give back.
          if (entry->nodeid == 0) entry.reset();
        } catch (...) {
          failure = std::current_exception();
        }
        if (failure ? failedWith(failure, ENOENT) : !entry) {
          fsModuleLog().info("Directory entry has disappeared: %s", name.string().value_or("<nil>"));
          continue;
        }
        if (failure) {
          fsModuleLog().error("Failed to look up directory entry: %@", describeFailure(failure));
          throw system::Errno(EIO);
        }
        // Recorded before packing, since the server has counted this lookup even if the packer
        // then refuses the entry. Repeated nodes stay repeated, one for each lookup.
        forgets.push_back(entry->nodeid);
        itemType = FSItemTypeFromMode(entry->attr.mode);
        itemID = FSItemIDFromInode(entry->attr.ino);
        if (!wanted.isEmpty()) {
          attributes.emplace();
          if (wanted.contains(fskit::FSItemAttribute::parentID)) attributes->setParentID(fileID);
          if (wanted.contains(fskit::FSItemAttribute::supportsLimitedXAttrs)) attributes->setSupportsLimitedXAttrs(false);
          if (wanted.contains(fskit::FSItemAttribute::inhibitKernelOffloadedIO)) {
            attributes->setInhibitKernelOffloadedIO(true);
          }
          refresh(*attributes, wanted, NodeIdentifier{entry->nodeid, entry->generation}, entry->attr);
        }
      }
      // The record's own offset goes along as the cookie, the place just after this entry. A
      // refused entry was not handed over, so a later call from the previous cookie meets it
      // again.
      if (!packer.packEntry(name, itemType, itemID, record->off, attributes ? &*attributes : nullptr)) co_return;
      fruitless.clear();
    }
    // A reply without a whole record says no more than an empty one.
    if (!wholeRecord) co_return;
  }
}

}  // namespace quarn::fsmodule
