/*
 * Runs one tool per service object and answers a start with the tool's status. A start redirects
 * the output, announces the command, launches under the state lock and then waits for the tool to
 * end. Stop and cancellation only send SIGTERM and mark the state terminated; the waiting start
 * still delivers the status. The lock around the state decides which of several concurrent starts
 * launches.
 */
#include "services/logger/logger_service.h"

#include <signal.h>
#include <unistd.h>

#include "foundation/task_helpers.h"
#include "platform/runtime/task.h"
#include "platform/system/fd_io.h"
#include "platform/system/system_paths.h"
#include "services/logger/log_command.h"
#include "services/logger/logger_log.h"

namespace quarn::logger {
namespace {

using namespace qnxpc::XPCMethod;

// The tool as the platform names it, in the texts the service writes.
constexpr std::string_view platformToolPath = "/usr/bin/log";

std::string caseName(const StartLog::Failure& failure) {
  switch (failure.index()) {
    // The numbers follow the order of the alternatives in Failure; reordering them would change
    // the logged names without a compile error.
    case 0: return "unknown";
    case 1: return "alreadyRunning";
    default: return "preemtivelyTerminated";
  }
}

}  // namespace

LoggerOptions LoggerOptions::standard() {
  return {system::systemPath(system::SystemPath::logTool), 1, {SIGINT, SIGTERM}};
}

std::shared_ptr<LoggerService> LoggerService::make(LoggerOptions options) {
  // The private constructor rules out make_shared, and shared ownership is what lets
  // shared_from_this work later.
  return std::shared_ptr<LoggerService>(new LoggerService(std::move(options)));
}

runtime::Async<qnxpc::Outcome<std::int32_t, StartLog::Failure>> LoggerService::start(StartLog::Input input) {
  using Result = qnxpc::Outcome<std::int32_t, StartLog::Failure>;
  // The client's descriptor becomes standard output, the tool's too; our own
  // duplicate of it is not kept open.
  const int received = input.output.wrappedValue.rawValue;
  if (received >= 0) {
    ::dup2(received, options_.standardOutput);
    // When both numbers are equal, dup2 changes nothing and closing would shut the output itself.
    if (received != options_.standardOutput) ::close(received);
  }

  auto arguments = logToolArguments(input.mode, input.enableColor);
  // Written before the launch, so the line precedes whatever the tool prints to the same
  // descriptor.
  system::writeAll(options_.standardOutput,
                   "Executing " + commandDescription(platformToolPath, arguments) + "\n");

  auto self = shared_from_this();
  try {
    // Named, not temporaries of the co_await expression, which GCC 12
    // destroys twice. The factory is no coroutine: a coroutine lambda's
    // captures die with the lambda, before its frame does.
    auto body = [self, arguments]() {
      return runtime::withCancellationHandler([self] { self->cancelled(); }, self->launchAndWait(arguments));
    };
    auto work = foundation::withTaskCancellation(options_.signals, std::move(body));
    auto status = co_await std::move(work);
    // A cancelled start also ends here: the handler only signals the tool, and launchAndWait goes
    // on to return its status.
    co_return Result(status);
  } catch (const StartLog::Failure& failure) {
    serviceLogger().error("Failed to execute /usr/bin/log: %@", caseName(failure));
    co_return tl::unexpected<StartLog::Failure>(failure);
  } catch (const std::exception&) {
    co_return tl::unexpected<StartLog::Failure>(StartLog::unknown{});  // the launch failed
  }
}

std::shared_ptr<process::Process> LoggerService::launchOnce(const std::vector<std::string>& arguments) {
  process::LaunchOptions launch;
  launch.executable = options_.tool.string();
  launch.argv0 = std::string(platformToolPath);
  launch.arguments = arguments;
  launch.standardOutput = process::Stdio::from(options_.standardOutput);
  // Check and launch share one lock; otherwise two starts could both find the state absent and
  // launch two tools.
  return state_.withLock([&](State& state) -> std::shared_ptr<process::Process> {
    if (!state) {
      auto launched = process::Process::launch(std::move(launch));  // a failure leaves the state absent
      state = Running{launched};
      return launched;
    }
    if (std::holds_alternative<Running>(*state)) throw StartLog::Failure(StartLog::alreadyRunning{});
    throw StartLog::Failure(StartLog::preemtivelyTerminated{});
  });
}

runtime::Async<std::int32_t> LoggerService::launchAndWait(std::vector<std::string> arguments) {
  auto tool = launchOnce(arguments);
  auto termination = co_await tool->terminated();
  serviceLogger().error("/usr/bin/log exited with code %d", termination.status);
  // For a tool ended by a signal this is the signal's number, 15 after SIGTERM; a plain exit 3
  // gives 3.
  co_return termination.status;
}

void LoggerService::cancelled() {
  serviceLogger().error("Logger was cancelled");
  state_.withLock([](State& state) {
    if (state && std::holds_alternative<Running>(*state)) {
      serviceLogger().error("Terminate /usr/bin/log");
      std::get<Running>(*state).process->sendSignal(SIGTERM);
    }
    // Set even when nothing ran, so a launch attempted later is refused, and a second cancellation
    // sends no further signal.
    state = Terminated{};
  });
}

void LoggerService::stop() {
  state_.withLock([](State& state) {
    if (state && std::holds_alternative<Running>(*state)) std::get<Running>(*state).process->sendSignal(SIGTERM);
    state = Terminated{};
  });
}

void LoggerService::registerMethods(qnxpc::XPCDispatcher& dispatcher) {
  auto self = shared_from_this();
  dispatcher.registerMethod(StartLog::descriptor(), [self](StartLog::Input input) { return self->start(std::move(input)); });
  dispatcher.registerMethod(StopLog::descriptor(), [self]() -> runtime::Async<void> {
    self->stop();
    co_return;
  });
}

}  // namespace quarn::logger
