/*
 * Passes a ranged read on to the WebDAV connection unchanged, including its sink, its error and
 * its result.
 */
#include "disk/volume/ranged_downloader.h"

#include "disk/webdav/webdav_connect.h"

namespace quarn::disk {

bool WebDavRangedDownloader::download(std::string_view path, std::int64_t start, std::int64_t end,
                                      const headers::RangeSink& sink, ErrorOut error) {
  return connection_.filePartDownloadWithSrcpath(path, start, end, sink, error);
}

}  // namespace quarn::disk
