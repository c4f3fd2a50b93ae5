// The item model's requests: reading one item and the operations offered on it.
#include "disk/webdav/publication_models.h"
#include "disk/webdav/webdav_connect.h"
#include "disk/webdav/webdav_resource.h"

namespace quarn::disk {

// Three outcomes share the return type: a failed request or an unreadable body gives a record with
// just `error` set, so callers must test that field before using the rest.
WebDavResource WebDavResource::createWebDAVItem(TDWebDAVConnect& connection, std::string_view serverRoot,
                                                std::string_view path) {
  std::optional<DavError> failure;
  auto command = connection.getItemProperty(path, itemPropertyNames(), itemPropertyNamespaces(),
                                            {{"X-OV-CHECK-WRITABLE", ""}}, &failure);
  if (failure || !command) {
    WebDavResource failed;
    failed.error = failure ? std::move(failure) : connectError(kErrorUnknown);
    return failed;
  }
  VQXMLDomParser parser;
  if (!parser.parse(command->responseBody)) {
    WebDavResource failed;
    failed.error = connectError(kErrorXMLParse, kListingParseFailure);
    return failed;
  }
  auto resource = parsePropertyXML(parser);
  // The write check comes back as a response header, apart from the XML. The exact text "false"
  // marks the item read-only; a missing header or any other value leaves what the parse set.
  auto writable =
      TDCommonUtils::getObjectFromDictionaryIgnoreCase(command->responseHeader()->fields, "X-OV-CHECK-WRITABLE");
  if (writable && *writable == "false") resource.permissionReadOnly = true;
  resource.serverRoot = std::string(serverRoot);
  resource.publicHostFromServer = connection.publicHost();
  resource.relativePath = std::string(path);
  return resource;
}

// The cancel call needs the public address as well as the path, so the address is looked up first;
// an empty one ends the operation there.
void WebDavResource::fileWebPublicCancel(TDWebDAVConnect& connection) {
  if (!relativePath) return;
  auto parameter = connection.getWebPublicParameter(*relativePath, nullptr);
  if (!parameter || parameter->publicAddress.empty()) return;
  std::optional<DavError> failure;
  if (connection.fileCancelWebPublic(*relativePath, parameter->publicAddress, &failure) && !failure) {
    // Present but empty rather than absent, and set only after a cancel that reported no failure.
    webPublicAddress = std::string();
  }
}

void WebDavResource::fileLockOperate(TDWebDAVConnect& connection, bool lockFlg) {
  if (!relativePath) return;
  // Locking goes from 0 to 2 and unlocking from 2 to 0, each after a successful call. At 1 neither
  // branch applies, so a read-only item stays as it is.
  if (lockFlg && lockType == 0) {
    if (connection.fileLock(*relativePath, nullptr)) lockType = 2;
  } else if (!lockFlg && lockType == 2) {
    if (connection.fileUnlock(*relativePath, nullptr)) lockType = 0;
  }
}

void WebDavResource::fileReadOnlyOperate(TDWebDAVConnect& connection, bool readOnlyFlg) {
  if (!relativePath) return;
  // Setting needs 0 and clearing needs 1, so a locked item (2) sends no request either way.
  if ((readOnlyFlg && lockType == 0) || (!readOnlyFlg && lockType == 1)) {
    if (connection.fileSetReadOnly(*relativePath, readOnlyFlg, nullptr)) lockType = readOnlyFlg ? 1 : 0;
  }
}

}  // namespace quarn::disk
