#pragma once
// One directory listing call, apart from the volume: READDIR replies read
// record by record from the host's cookie on, each entry packed for the
// host or first resolved by LOOKUP, until the packer is full or the
// directory ends. The server is reached only through the two functions of
// DirectoryListing, so a listing can be driven by any source of replies.
//
// A hostile server cannot make a listing read past a reply, loop for ever
// or hand the host a name it cannot use:
//   - a record whose name or padding runs past its reply fails with EIO;
//   - a reply that holds no whole record ends the listing;
//   - a READDIR from a position already read from since the last packed
//     entry fails with EIO (the server leads back to where it was);
//   - names that are empty or hold "/" or NUL are skipped with an error log.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fsmodule/channel/fuse_records.h"
#include "fsmodule/channel/region.h"
#include "platform/fskit/directory_entry_packer.h"
#include "platform/fskit/file_name.h"
#include "platform/fskit/values.h"
#include "platform/runtime/async.h"

namespace quarn::fsmodule {

// One record of a READDIR reply.
struct DirectoryRecord {
  std::uint64_t ino = 0;
  std::uint64_t off = 0;
  std::uint32_t type = 0;
  std::string name;
};

// Reads the records of one READDIR reply front to back.
class DirectoryRecordReader {
public:
  explicit DirectoryRecordReader(channel::ByteView reply) : reply_(reply) {}
  // The next record; none once a whole header no longer follows (what
  // remains is dropped). EIO when the record's name or padding runs past
  // the reply.
  std::optional<DirectoryRecord> next();

private:
  channel::ByteView reply_;
  std::size_t read_ = 0;
};

struct DirectoryListing {
  // The directory's own identifiers, for "." and "..".
  fskit::FSItemID fileID;
  fskit::FSItemID parentID;
  // What the host wants of each entry; entries are then resolved by LOOKUP.
  fskit::FSItemAttribute wanted;
  fskit::FSDirectoryEntryPacker& packer;
  // The bytes of a READDIR reply from `position`; none at the end.
  std::function<runtime::Async<std::string>(std::uint64_t position)> readDirectory;
  // The LOOKUP reply for `name`; the server's errno as system::Errno.
  std::function<runtime::Async<fuse::fuse_entry_out>(const fskit::FSFileName& name)> lookUp;
  // One node per LOOKUP reply that named one: the lookups to give back.
  std::vector<std::uint64_t> forgets;

  // READDIRs that may follow each other with nothing packed before the
  // listing counts as making no progress.
  static constexpr std::size_t kMaximumFruitlessReads = 65536;

  // Lists from `cookie` until the packer is full or the directory ends.
  runtime::Async<void> run(fskit::FSDirectoryCookie cookie);
};

}  // namespace quarn::fsmodule
