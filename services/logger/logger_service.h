#pragma once
// The logger service: runs the system log tool once in its life, in show or
// stream mode, with the tool's standard output on a descriptor the client
// sent, and stops it on "log/stop" or when SIGINT or SIGTERM reaches the
// service. It serves only the application that started it (an XPC service is
// reachable through its starter's socket alone).
//
// State: absent (nothing started) -> running (a tool was launched; stays so
// when the tool ends by itself) -> terminated (stopped; nothing starts any
// more). A refused start still takes the client's descriptor as standard
// output and writes its "Executing" line.

#include <filesystem>
#include <memory>
#include <vector>

#include "catalogue/installer_logger_methods.h"
#include "foundation/protected.h"
#include "platform/process/process.h"
#include "platform/runtime/async.h"
#include "xpc/xpc_dispatcher.h"

namespace quarn::logger {

struct LoggerOptions {
  std::filesystem::path tool;   // SystemPath::logTool
  int standardOutput = 1;       // where the client's descriptor is put
  std::vector<int> signals;     // that stop a running start: SIGINT, SIGTERM

  static LoggerOptions standard();
};

class LoggerService : public std::enable_shared_from_this<LoggerService> {
public:
  static std::shared_ptr<LoggerService> make(LoggerOptions options = LoggerOptions::standard());

  // "log/start": the tool's termination status, or the failure.
  runtime::Async<qnxpc::Outcome<std::int32_t, qnxpc::XPCMethod::StartLog::Failure>> start(
      qnxpc::XPCMethod::StartLog::Input input);
  // "log/stop".
  void stop();

  // Registers "log/start" and "log/stop".
  void registerMethods(qnxpc::XPCDispatcher& dispatcher);

private:
  explicit LoggerService(LoggerOptions options) : options_(std::move(options)) {}
  struct Running {
    std::shared_ptr<process::Process> process;
  };
  struct Terminated {};
  using State = std::optional<std::variant<Running, Terminated>>;

  // Launches the tool unless one was launched or the service stopped (which
  // throw the failure). Not a coroutine: GCC 12 miscompiles lambdas that
  // capture a coroutine's parameters.
  std::shared_ptr<process::Process> launchOnce(const std::vector<std::string>& arguments);
  runtime::Async<std::int32_t> launchAndWait(std::vector<std::string> arguments);
  void cancelled();

  LoggerOptions options_;
  foundation::Protected<State> state_{State{}};
};

}  // namespace quarn::logger
