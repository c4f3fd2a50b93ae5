/*
 * Builds errors of the connection's domain, from a map or from one text stored under "OUTPUT", and
 * looks up user info in an error.
 */
#include "disk/webdav/dav_error.h"

namespace quarn::disk {

// The pointer leads into the error's own map and lasts only as long as that entry.
const std::string* infoOf(const DavError& error, std::string_view key) {
  auto found = error.userInfo.find(std::string(key));
  return found == error.userInfo.end() ? nullptr : &found->second;
}

DavError connectError(long code, UserInfo userInfo) {
  return DavError{std::string(kConnectErrorDomain), code, std::move(userInfo)};
}

DavError connectError(long code, std::string_view output) {
  return connectError(code, UserInfo{{std::string(kOutputKey), std::string(output)}});
}

}  // namespace quarn::disk
