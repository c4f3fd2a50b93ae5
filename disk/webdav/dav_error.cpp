#include "disk/webdav/dav_error.h"

namespace quarn::webdav {

const std::string* DavError::info(std::string_view key) const {
  for (const auto& [name, value] : userInfo) {
    if (name == key) return &value;
  }
  return nullptr;
}

DavError connectError(std::int64_t code, UserInfo userInfo) {
  return DavError{std::string(kConnectErrorDomain), code, std::move(userInfo)};
}

DavError connectError(std::int64_t code, std::string_view output) {
  return connectError(code, UserInfo{{std::string(kOutputKey), std::string(output)}});
}

}  // namespace quarn::webdav
