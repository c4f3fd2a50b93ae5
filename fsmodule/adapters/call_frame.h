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
#include "platform/fskit/errors.h"
#include "platform/runtime/async.h"
#include "platform/runtime/spawn.h"
#include "platform/system/errno.h"

namespace quarn::fsmodule::adapters {

// The error the host receives for `failure` of the method `function`.
std::exception_ptr hostError(std::exception_ptr failure, std::string_view function);

namespace detail {

// hostError of the failure being handled, by the type its catch clause
// matched: classifying an error must not throw it once more (a lookup of
// a missing name fails on every create).
std::exception_ptr hostErrorOfFSError(const fskit::FSError& error, std::string_view function);
std::exception_ptr hostErrorOfErrno(const system::Errno& error);
std::exception_ptr hostErrorOfOther(std::string_view function);

// `call`, run with `context` bound for its whole run (nothing bound when
// none is given).
template <class T>
runtime::Async<T> bound(std::optional<fskit::FSContext> context, runtime::Async<T> call) {
  if (!context) return call;
  return callContext().withValue(context, std::move(call));
}

// Awaits `call` and gives `finished` its value or its failure as the host
// receives it (hostError), in one frame: a failure is caught here once and
// converted where it was caught.
template <class T, class Finished>
runtime::Async<void> answer(std::optional<fskit::FSContext> context, std::string_view function,
                            runtime::Async<T> call, Finished finished) {
  std::optional<T> value;
  std::exception_ptr failure;
  try {
    runtime::Async<T> running = bound(context, std::move(call));
    value.emplace(co_await std::move(running));
  } catch (const fskit::FSError& error) {
    failure = hostErrorOfFSError(error, function);
  } catch (const system::Errno& error) {
    failure = hostErrorOfErrno(error);
  } catch (...) {
    failure = hostErrorOfOther(function);
  }
  if (failure) {
    finished(std::nullopt, std::move(failure));
  } else {
    finished(std::move(value), nullptr);
  }
}

template <class Finished>
runtime::Async<void> answer(std::optional<fskit::FSContext> context, std::string_view function,
                            runtime::Async<void> call, Finished finished) {
  std::exception_ptr failure;
  try {
    runtime::Async<void> running = bound(context, std::move(call));
    co_await std::move(running);
  } catch (const fskit::FSError& error) {
    failure = hostErrorOfFSError(error, function);
  } catch (const system::Errno& error) {
    failure = hostErrorOfErrno(error);
  } catch (...) {
    failure = hostErrorOfOther(function);
  }
  finished(std::move(failure));
}

}  // namespace detail

// Starts the call's task: `call` runs there with `context` bound (nothing
// bound when none is given), then `finished` gets its value and no error,
// or no value and its error as the host receives it (hostError); a call
// without a value: its error, null when it succeeded. The finisher lives
// in the task's frame: handing a reply handler on copies nothing. The
// task's first slice runs on the host's thread, up to the call's first
// wait (its request to the server, normally): a hand-off to a pool thread
// there would cost a wake-up per kernel request and buy nothing, since the
// host's threads only hand requests on.
//
// When the host cancels the call (its caller went away), the task is
// cancelled: a request waiting for the server's answer then stops waiting
// and the call lets go of what it holds.
template <class T, class Finished>
void startCall(std::optional<fskit::FSContext> context, std::string_view function, runtime::Async<T> call,
               Finished finished) {
  auto cancellation = fskit::FSCallCancellation::current();
  auto task = runtime::spawnImmediate(detail::answer(context, function, std::move(call), std::move(finished)));
  if (cancellation) cancellation->onCancel([task = runtime::AnyTask(task)] { task.cancel(); });
}

}  // namespace quarn::fsmodule::adapters
