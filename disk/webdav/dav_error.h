#pragma once
// Errors of the WebDAV client as its callers see them: the disk client's error
// object with a domain, a numeric code that callers compare, and user info
// (for example "OUTPUT" with the server's status line, or every response
// header of a refused upload). Operations hand them out through an optional
// out-slot, so a caller who passes none gets the failure logged instead.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "disk/webdav/disk_error.h"

namespace quarn::disk {

using DavError = DiskError;
using UserInfo = std::map<std::string, std::string>;

inline constexpr std::string_view kConnectErrorDomain = "TDWebDAVConnectError";
inline constexpr std::string_view kCommandErrorDomain = "VQWDCmd";
inline constexpr std::string_view kUploadErrorDomain = "UploadThread";
inline constexpr std::string_view kOutputKey = "OUTPUT";

// Codes of the connection's domain.
enum ConnectErrorCode : long {
  kErrorUnknown = 0,
  kErrorTimeout = 1,
  kErrorUnauthorized = 2,
  kErrorSamePath = 3,
  kErrorLocked = 4,
  kErrorNotLocked = 5,
  kErrorLockedByOther = 6,
  kErrorNotFound = 7,
  kErrorForbidden = 8,
  kErrorAlreadyExists = 9,
  kErrorConflict = 10,
  kErrorInsufficientStorage = 11,
  kErrorServerError = 12,
  kErrorServiceUnavailable = 13,
  kErrorUnexpectedStatus = 14,
  kErrorBadGateway = 15,
  kErrorXMLParse = 16,
  kErrorInvalidArgument = 17,
  kErrorRefusedExtension = 18,
  kErrorBadRequest = 19,
  kErrorMethodNotAllowed = 20,
  kErrorUnsupportedMediaType = 21,
  kErrorEntityTooLarge = 23,
};

// Codes of the command domain.
enum CommandErrorCode : long {
  kCommandRequestFailed = 32768,
  kCommandParseFailed = 32769,
  kCommandUploadSourceFailed = 32770,
  // The download's local file could not be opened, written or closed; the
  // user info "OUTPUT" says which and why.
  kCommandDownloadTargetFailed = 32771,
};

DavError connectError(long code, UserInfo userInfo = {});
DavError connectError(long code, std::string_view output);
// A user-info value, or null.
const std::string* infoOf(const DavError& error, std::string_view key);

// The texts that readers put under "OUTPUT" when a body does not parse.
inline constexpr std::string_view kListingParseFailure = "Failure XML PARSE";
inline constexpr std::string_view kReaderParseFailure = "Failure XMX PARSE";

// An optional out-slot: a null pointer means the caller gave none.
using ErrorOut = std::optional<DavError>*;

inline void setError(ErrorOut out, DavError error) {
  if (out) *out = std::move(error);
}

}  // namespace quarn::disk
