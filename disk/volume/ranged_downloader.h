#pragma once
// Where the block cache gets file contents: a ranged read of a server file
// whose requested bytes are handed over as they arrive. The volume uses the
// WebDAV connection (webdav_volume_connection.h); tests put a downloader of
// their own in its place.

#include <cstdint>
#include <string_view>

#include "disk/webdav/dav_error.h"
#include "disk/webdav/request_headers.h"

namespace quarn::disk {

class RangedDownloader {
public:
  virtual ~RangedDownloader() = default;
  // Bytes start..end of the file (end -1: to its end) go to `sink` in order.
  // False when the read failed; bytes handed over before are the file's.
  virtual bool download(std::string_view path, std::int64_t start, std::int64_t end, const headers::RangeSink& sink,
                        ErrorOut error) = 0;
};

}  // namespace quarn::disk
