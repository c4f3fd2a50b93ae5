#pragma once
// The disk client's error object: a domain, a code and string user info
// ("HTTPConnection", "VQWDCmd", "TDWebDAVConnectError", "OVAuthErrorDomain" and
// the POSIX domain). Errors travel by value through out-parameters.

#include <map>
#include <optional>
#include <string>

namespace quarn::disk {

inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kOVAuthErrorDomain = "OVAuthErrorDomain";
inline constexpr const char* kAuthErrorMessageKey = "TamberErrorMessage";

struct DiskError {
  std::string domain;
  long code = 0;
  std::map<std::string, std::string> userInfo;

  // POSIX errors that the volume answers to the user-file-system framework.
  static DiskError withPOSIXCode(int code, std::map<std::string, std::string> userInfo = {}) {
    return DiskError{kPOSIXErrorDomain, code, std::move(userInfo)};
  }
  // Login errors of the web login carry a localisation key.
  bool hasAuthError() const { return userInfo.count(kAuthErrorMessageKey) != 0; }
  std::optional<std::string> authErrorMessageKey() const {
    auto it = userInfo.find(kAuthErrorMessageKey);
    if (it == userInfo.end()) return std::nullopt;
    return it->second;
  }
  friend bool operator==(const DiskError&, const DiskError&) = default;
};

}  // namespace quarn::disk
