#pragma once
// Errors of remote calls, read inside the calling task: an exception that
// crosses threads through a task's result is reference-counted inside the
// uninstrumented C++ runtime, which the thread sanitizer cannot follow.

#include <optional>

#include "platform/runtime/async.h"
#include "xpc/xpc_errors.h"

namespace quarn::qnxpc::testing {

// Whether the call fails with an error of type E.
template <class E, class T>
runtime::Async<bool> failsWith(runtime::Async<T> call) {
  try {
    co_await std::move(call);
  } catch (const E&) {
    co_return true;
  }
  co_return false;
}

// The connection error the call fails with, if any.
template <class T>
runtime::Async<std::optional<XPCConnectionError::Code>> connectionError(runtime::Async<T> call) {
  try {
    co_await std::move(call);
  } catch (const XPCConnectionError& error) {
    co_return error.code();
  }
  co_return std::nullopt;
}

}  // namespace quarn::qnxpc::testing
