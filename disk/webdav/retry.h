#pragma once
// The retry wrappers: an operation that fails with one of the codes of its
// retry set (a time-out, a server error, an unreadable answer ...) is called
// again, at most five times in a row and without a pause. The first answer
// without error ends the loop; so does an error outside the set or the fifth
// failure, whose error the wrapper hands on.

#include <cstdint>
#include <initializer_list>
#include <optional>

#include "disk/webdav/dav_error.h"

namespace quarn::disk {

inline constexpr int kRetryAttempts = 5;

struct RetrySet {
  std::initializer_list<std::int64_t> codes;

  bool contains(const DavError& error) const {
    if (error.domain != kConnectErrorDomain) return false;
    for (auto code : codes) {
      if (code == error.code) return true;
    }
    return false;
  }
};

inline constexpr RetrySet kRetryOnTransient{{kErrorUnknown, kErrorTimeout, kErrorServerError, kErrorServiceUnavailable}};
inline constexpr RetrySet kRetryOnTransientOrParse{
    {kErrorUnknown, kErrorTimeout, kErrorServerError, kErrorServiceUnavailable, kErrorXMLParse}};

// `attempt(ErrorOut)` answers the operation's result and may set the error.
// An attempt without error is the answer; when the wrapper gives up it answers
// the empty result (no value, NO) and puts the last error into `error`.
template <class Attempt>
auto withRetries(RetrySet set, ErrorOut error, Attempt&& attempt) -> decltype(attempt(error)) {
  std::optional<DavError> last;
  for (int i = 0;; ++i) {
    last.reset();
    auto result = attempt(&last);
    if (!last) return result;
    if (!set.contains(*last) || i + 1 == kRetryAttempts) {
      setError(error, std::move(*last));
      return decltype(result){};
    }
  }
}

}  // namespace quarn::disk
