#pragma once
// What a delegate callback answers: a value, or a failure that carries the
// POSIX error number (host value) the caller reports, or no number at all
// when the delegate failed without saying why.

#include <optional>

#include <tl/expected.hpp>

namespace quarn::usfs {

class CallbackFailure {
public:
  static CallbackFailure posix(int code) { return CallbackFailure(code); }
  static CallbackFailure withoutError() { return CallbackFailure(std::nullopt); }

  const std::optional<int>& posixCode() const { return code_; }

private:
  explicit CallbackFailure(std::optional<int> code) : code_(code) {}
  std::optional<int> code_;
};

template <class T>
using CallbackResult = tl::expected<T, CallbackFailure>;

inline tl::unexpected<CallbackFailure> posixFailure(int code) { return tl::unexpected(CallbackFailure::posix(code)); }

}  // namespace quarn::usfs
