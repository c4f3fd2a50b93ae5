#pragma once
// Reading a folder listing (a Depth-1 PROPFIND answer): one entry per child,
// keyed by its decoded name in canonical decomposition, with the name as the
// server sent it. The response that describes the listed folder itself is
// left out, wherever the server put it; when no response names the folder
// (a proxy rewrote the paths), the first response is taken for it.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "disk/webdav/dav_error.h"
#include "disk/webdav/xml_walk.h"

namespace quarn::disk {

using FileList = std::map<std::string, std::string>;  // NFD decoded name -> name as sent

// Percent-decoding of a path segment: "+" stays a plus sign. None for an
// invalid percent sequence.
std::optional<std::string> decodePathSegment(std::string_view text);

// `folderPath` is the path part of the listed folder's URL.
FileList readFileList(const VQXMLDomNode& root, std::string_view folderPath);
// Parses `body` first; a body that does not parse gives code 16.
std::optional<FileList> parseFileList(std::string_view body, std::string_view folderPath, ErrorOut error);

}  // namespace quarn::disk
