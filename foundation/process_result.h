#pragma once
// Running a child process that reports one outcome as a JSON result line, and
// the child's side of it.
//
// Parent: runDecode<Success, Failure>(options) launches the child with its
// standard output captured (read while it runs), waits for it, requires exit
// status 0 and decodes the line. The decoded outcome is returned as a value,
// success or declared failure alike; a launch failure, another status or an
// undecodable line is a RunDecodeError.
//
// Child: perform<Success, Failure>(operation) runs the operation (a thrown
// Failure is its failure outcome), writes the line and ends the process with
// status 0, or 1 when the line could not be written.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "foundation/foundation_logger.h"
#include "foundation/result_line.h"
#include "platform/process/process.h"
#include "platform/runtime/async.h"

namespace quarn::foundation {

// Launches the configured process and returns its termination status (the
// exit status, or the number of the signal that ended it). A launch failure is
// thrown at once (process::LaunchError). Ignores cancellation.
runtime::Async<std::int32_t> runProcess(process::LaunchOptions options);

class RunDecodeError : public std::runtime_error {
public:
  enum class Kind { runningProcessFailed, unexpectedTerminationStatus, decodingResultFailed };

  static RunDecodeError runningProcessFailed(std::exception_ptr error);
  static RunDecodeError unexpectedTerminationStatus(std::int32_t status);
  static RunDecodeError decodingResultFailed(std::exception_ptr error);

  Kind kind() const { return kind_; }
  std::int32_t status() const { return status_; }
  // The launch or decoding error.
  std::exception_ptr error() const { return error_; }

private:
  RunDecodeError(Kind kind, std::int32_t status, std::exception_ptr error, const std::string& what)
      : std::runtime_error(what), kind_(kind), status_(status), error_(std::move(error)) {}
  Kind kind_;
  std::int32_t status_;
  std::exception_ptr error_;
};

namespace detail {
struct NeverCaught {};
// Launches with standard output captured; returns the captured output once the
// child has exited with status 0, else throws the matching RunDecodeError.
runtime::Async<std::string> runCapturingOutput(process::LaunchOptions options);
[[noreturn]] void decodingFailed(const std::exception& error);
}  // namespace detail

template <class Success, class Failure>
runtime::Async<Outcome<Success, Failure>> runDecode(process::LaunchOptions options) {
  std::string output = co_await detail::runCapturingOutput(std::move(options));
  try {
    co_return decodeResultLine<Success, Failure>(output);
  } catch (const coding::DecodingError& error) {
    detail::decodingFailed(error);
  }
}

// Awaits `body`; its value becomes the success, a thrown Failure the failure.
// Any other error passes through.
template <class Success, class Failure>
runtime::Async<Outcome<Success, Failure>> captureOutcome(runtime::Async<Success> body) {
  try {
    if constexpr (std::is_void_v<Success>) {
      co_await std::move(body);
      co_return Outcome<Success, Failure>();
    } else {
      co_return Outcome<Success, Failure>(co_await std::move(body));
    }
  } catch (const std::conditional_t<std::is_same_v<Failure, Never>, detail::NeverCaught, Failure>& failure) {
    if constexpr (!std::is_same_v<Failure, Never>) co_return tl::unexpected<Failure>(failure);
  }
  throw std::logic_error("unreachable");
}

// The child's side: never returns.
template <class Success, class Failure, runtime::AsyncFactory F>
runtime::Async<void> perform(F operation) {
  runtime::Async<Success> body = operation();
  Outcome<Success, Failure> outcome = co_await captureOutcome<Success, Failure>(std::move(body));
  int status = 0;
  try {
    encodeResult<Success, Failure>(outcome);
  } catch (const std::exception&) {
    status = 1;  // already logged
  }
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace quarn::foundation
