#pragma once
// The reply handler of a volume call: the call's reply values followed by
// its error (null on success). A module calls it exactly once, from any
// thread, possibly after the call has returned. On failure the values are
// "nothing": a null pointer, an empty optional, or the value the call's
// interface names for failures (a count or verifier of 0, false).

#include <exception>
#include <functional>

namespace quarn::fskit {

template <class... Values>
using FSReplyHandler = std::function<void(Values..., std::exception_ptr)>;

// The one reply handler without an error: unmount's.
using FSCompletionHandler = std::function<void()>;

}  // namespace quarn::fskit
