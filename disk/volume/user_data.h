#pragma once
// The open-file handle that the volume hands to the framework at an open or
// a create, and gets back with that file's later calls.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "disk/volume/resource_node.h"
#include "disk/webdav/common_utils.h"

namespace quarn::disk {

// What an open may do: bit 1 read, bit 2 write, bit 4 created here.
enum OpenType : std::int32_t {
  kOpenNone = 0,  // released, or opened with access mode 3
  kOpenRead = 1,
  kOpenWrite = 2,
  kOpenReadWrite = 3,
  kOpenCreated = 7,
};

struct UserData {
  bool lockcounting = false;  // this open holds a count of the controller's lock
  std::int32_t opentype = kOpenNone;
  std::shared_ptr<WebDavResourceCache> webDavResouceCache;
  std::uint64_t orgFileSize = 0;  // the server size at the open
  std::optional<Date> orginalModifiedDate;
  // The file's own guard for the fields above: the framework may use one
  // handle from several threads.
  std::mutex guard;
};

}  // namespace quarn::disk
