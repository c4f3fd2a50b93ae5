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
#include "disk/webdav/webdav_resource.h"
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

// A listing whose answer also carries the children's properties: their
// names, and for each name the item as a Depth-0 PROPFIND of it would read
// (its relative path the listed folder's followed by the name as stored),
// except the server's write check, which the answer gives for the folder only.
struct FolderListing {
  FileList names;
  std::map<std::string, WebDavResource> resources;  // keyed as `names`
};

// Where the listed folder is: the path part of its URL, and its volume path
// as the server spells it, below `serverRoot`.
struct ListedFolder {
  std::string_view urlPath;
  std::string_view relativePath;
  std::string_view serverRoot;
  std::optional<std::string> publicHostFromServer;
};
FolderListing readFolderListing(const VQXMLDomNode& root, const ListedFolder& folder);
std::optional<FolderListing> parseFolderListing(std::string_view body, const ListedFolder& folder, ErrorOut error);

}  // namespace quarn::disk
