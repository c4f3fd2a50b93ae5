/*
 * Launches child processes and waits for them, either returning the raw termination status or
 * capturing standard output and insisting on status 0. In the capturing path a launch failure, a
 * nonzero status and a decoding failure each become a RunDecodeError of their own kind. Launch and
 * decoding errors travel inside it as an exception_ptr, with their text copied into the message.
 */
#include "foundation/process_result.h"

#include <fmt/format.h>

namespace quarn::foundation {

namespace {
// Rethrowing is how the text is reached, since an exception_ptr cannot be inspected directly. The
// pointer must not be null.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}
}  // namespace

RunDecodeError RunDecodeError::runningProcessFailed(std::exception_ptr error) {
  // Built before the return statement, because error is moved from there and argument evaluation
  // order is not fixed.
  auto what = "Running the process failed: " + describe(error);
  return RunDecodeError(Kind::runningProcessFailed, 0, std::move(error), what);
}

RunDecodeError RunDecodeError::unexpectedTerminationStatus(std::int32_t status) {
  return RunDecodeError(Kind::unexpectedTerminationStatus, status, nullptr,
                        fmt::format("The process terminated with unexpected status {}", status));
}

RunDecodeError RunDecodeError::decodingResultFailed(std::exception_ptr error) {
  auto what = "Decoding the process result failed: " + describe(error);
  return RunDecodeError(Kind::decodingResultFailed, 0, std::move(error), what);
}

runtime::Async<std::int32_t> runProcess(process::LaunchOptions options) {
  auto child = process::Process::launch(std::move(options));
  auto termination = co_await child->terminated();
  co_return termination.status;
}

namespace detail {

runtime::Async<std::string> runCapturingOutput(process::LaunchOptions options) {
  // Replaces whatever standard output setting the caller had chosen.
  options.standardOutput = process::Stdio::capture();
  std::shared_ptr<process::Process> child;
  try {
    child = process::Process::launch(std::move(options));
  } catch (const process::LaunchError& error) {
    foundationLogger().error("Failed to run process: %@", error);
    throw RunDecodeError::runningProcessFailed(std::current_exception());
  }
  // The output is read while the child runs, so a child that writes more
  // than a pipe holds cannot block.
  std::string output = co_await child->captured(process::StandardStream::output);
  auto termination = co_await child->terminated();
  // A child ended by a signal fails here too, since its status is then the signal number.
  if (termination.status != 0) {
    foundationLogger().error("Process terminated with unexpected status: %d", termination.status);
    throw RunDecodeError::unexpectedTerminationStatus(termination.status);
  }
  co_return output;
}

// Call only from inside a catch block: current_exception() is null when nothing is being handled.
void decodingFailed(const std::exception& error) {
  foundationLogger().error("Failed to decode process result: %@", error);
  throw RunDecodeError::decodingResultFailed(std::current_exception());
}

}  // namespace detail

}  // namespace quarn::foundation
