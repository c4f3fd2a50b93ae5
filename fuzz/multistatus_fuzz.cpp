// Feeds arbitrary bodies to every reader of multistatus and lock answers: the
// folder listing, the item model, the lock record and the publication models.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "disk/webdav/lock_discovery.h"
#include "disk/webdav/multistatus_listing.h"
#include "disk/webdav/publication_models.h"
#include "disk/webdav/webdav_resource.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn::disk;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::optional<DavError> error;
  (void)parseFileList(body, "/dav/folder/", &error);
  if (auto listing = parseFolderListing(body, ListedFolder{"/dav/folder/", "/folder", "http://host/dav", {}}, &error)) {
    for (auto& [name, resource] : listing->resources) (void)resource.fileInfomation();
  }
  (void)LockDiscovery::createFromXmlFromLockbody(body, &error);
  (void)LockDiscovery::createFromXmlFromPropfindbody(body, &error);
  VQXMLDomParser parser;
  parser.parse(body);
  auto resource = WebDavResource::parsePropertyXML(parser);
  (void)resource.fileInfomation();
  (void)WebPublicParameter::createFromXML(parser);
  (void)ServerCollectionContainer::createFromXml(parser);
  (void)FileVersioningData::createListFromXML("/a", parser);
  return 0;
}
