#pragma once
// How both adapters serve a host call: the entry starts one task for the
// call and returns at once; the task runs the volume operation (with the
// caller's context bound, when the newer generation passes one), converts
// its failure into what the host receives, and answers the reply handler
// exactly once.
//
// The host receives failures in one form: errors of its own domain as they
// are, Errno values as its POSIX errors, anything else logged once ("%s
// threw a non-Errno error: %@", with the method name) and passed on.

#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "fsmodule/volume/request_conventions.h"
#include "platform/fskit/call_cancellation.h"
#include "platform/fskit/context.h"
#include "platform/runtime/async.h"
#include "platform/runtime/spawn.h"

namespace quarn::fsmodule::adapters {

// The error the host receives for `failure` of the method `function`.
std::exception_ptr hostError(std::exception_ptr failure, std::string_view function);

// Runs `operation` with `context` bound for its whole run (nothing bound
// when none is given) and converts its failure with hostError. The binding
// ends before the conversion.
template <class T>
runtime::Async<T> perform(std::optional<fskit::FSContext> context, std::string_view function,
                          runtime::Async<T> operation) {
  std::exception_ptr failure;
  try {
    if (context) {
      runtime::Async<T> bound = callContext().withValue(context, std::move(operation));
      co_return co_await std::move(bound);
    }
    co_return co_await std::move(operation);
  } catch (...) {
    failure = std::current_exception();
  }
  std::rethrow_exception(hostError(std::move(failure), function));
}

namespace detail {

template <class T, class Finished>
runtime::Async<void> answer(runtime::Async<T> call, Finished finished) {
  std::optional<T> value;
  std::exception_ptr failure;
  try {
    value.emplace(co_await std::move(call));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    finished(std::nullopt, std::move(failure));
  } else {
    finished(std::move(value), nullptr);
  }
}

template <class Finished>
runtime::Async<void> answer(runtime::Async<void> call, Finished finished) {
  std::exception_ptr failure;
  try {
    co_await std::move(call);
  } catch (...) {
    failure = std::current_exception();
  }
  finished(std::move(failure));
}

}  // namespace detail

// Starts the call's task: `call` (normally a perform) runs there, then
// `finished` gets its value and no error, or no value and its error (a call
// without a value: its error, null when it succeeded). The finisher lives in
// the task's frame: handing a reply handler on copies nothing. The task's
// first slice runs on the host's thread, up to the call's first wait (its
// request to the server, normally): a hand-off to a pool thread there would
// cost a wake-up per kernel request and buy nothing, since the host's
// threads only hand requests on.
//
// When the host cancels the call (its caller went away), the task is
// cancelled: a request waiting for the server's answer then stops waiting
// and the call lets go of what it holds.
template <class T, class Finished>
void startCall(runtime::Async<T> call, Finished finished) {
  auto cancellation = fskit::FSCallCancellation::current();
  auto task = runtime::spawnImmediate(detail::answer(std::move(call), std::move(finished)));
  if (cancellation) cancellation->onCancel([task = runtime::AnyTask(task)] { task.cancel(); });
}

}  // namespace quarn::fsmodule::adapters
