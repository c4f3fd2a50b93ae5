#pragma once
// Errors of the WebDAV client as its callers see them: a domain, a numeric
// code that callers compare, and a small user-info table (for example
// "OUTPUT" with the server's status line, or every response header of a
// refused upload). Operations hand them out through an optional out-slot, so
// a caller who passes none gets the failure logged instead.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::webdav {

using UserInfo = std::vector<std::pair<std::string, std::string>>;

struct DavError {
  std::string domain;
  std::int64_t code = 0;
  UserInfo userInfo;

  const std::string* info(std::string_view key) const;
  bool operator==(const DavError&) const = default;
};

inline constexpr std::string_view kConnectErrorDomain = "TDWebDAVConnectError";
inline constexpr std::string_view kCommandErrorDomain = "VQWDCmd";
inline constexpr std::string_view kUploadErrorDomain = "UploadThread";
inline constexpr std::string_view kOutputKey = "OUTPUT";

// Codes of the connection's domain.
enum ConnectErrorCode : std::int64_t {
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
enum CommandErrorCode : std::int64_t {
  kCommandRequestFailed = 32768,
  kCommandParseFailed = 32769,
  kCommandUploadSourceFailed = 32770,
};

DavError connectError(std::int64_t code, UserInfo userInfo = {});
DavError connectError(std::int64_t code, std::string_view output);

// The texts that readers put under "OUTPUT" when a body does not parse.
inline constexpr std::string_view kListingParseFailure = "Failure XML PARSE";
inline constexpr std::string_view kReaderParseFailure = "Failure XMX PARSE";

// An optional out-slot: a null pointer means the caller gave none.
using ErrorOut = std::optional<DavError>*;

inline void setError(ErrorOut out, DavError error) {
  if (out) *out = std::move(error);
}

}  // namespace quarn::webdav
