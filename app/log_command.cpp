#include "app/log_command.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <memory>

#include "catalogue/client_factories.h"
#include "foundation/task_helpers.h"
#include "platform/runtime/task.h"

extern char** environ;

namespace quarn::app {
namespace {

using namespace qnxpc::XPCMethod;

runtime::Async<void> startAndWait(std::shared_ptr<qnxpc::XPCSession> session, StartLog::Mode mode) {
  auto stopSent = std::make_shared<std::atomic<bool>>(false);
  auto stop = [session, stopSent] {
    if (stopSent->exchange(true)) return;
    try {
      session->perform(StopLog::descriptor());
    } catch (const std::exception&) {
      // A stop that cannot be sent changes nothing: the reply still ends the wait.
    }
  };
  StartLog::Input input{mode, supportsColor(1, environ), {qnxpc::FileDescriptor{1}}};
  try {
    auto call = session->perform(StartLog::descriptor(), input);
    auto answer = runtime::withCancellationHandler(std::move(stop), std::move(call));
    co_await std::move(answer);
  } catch (const std::exception&) {
    // The command's outcome does not depend on the service's answer: an
    // unreachable or refusing service ends it like a finished tool.
  }
}

}  // namespace

bool supportsColor(int fd, char** environment) {
  if (::isatty(fd) != 1) return false;
  if (!environment || !*environment) return true;
  for (char** entry = environment; *entry; ++entry) {
    if (std::strcmp(*entry, "TERM=dumb") == 0) return false;
    if (std::strncmp(*entry, "NO_COLOR=", 9) == 0) return false;
  }
  return true;
}

runtime::Async<void> runLog(StartLog::Mode mode) {
  auto session = qnxpc::XPCClients::logger();
  auto body = [session, mode] { return startAndWait(session, mode); };
  std::vector<int> signals{SIGINT, SIGTERM};
  auto work = foundation::withTaskCancellation(std::move(signals), std::move(body));
  co_await std::move(work);
}

}  // namespace quarn::app
