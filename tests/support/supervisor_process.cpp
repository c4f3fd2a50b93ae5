/*
 * Runs quarn-launchd from a given root and follows it through two pipes: standard output serves
 * only for the ready line, while standard error gathers in log_. Both logged() and stop() append
 * to that same text, so a message read earlier is found again without waiting.
 */
#include "tests/support/supervisor_process.h"

#include <csignal>
#include <poll.h>
#include <unistd.h>

extern char** environ;

namespace quarn::testing {

using Clock = std::chrono::steady_clock;

// Searches before it reads, so text already present counts even when the deadline has passed.
bool readInto(int fd, std::string& text, const std::string& until, Clock::time_point deadline) {
  auto found = [&] { return text.find(until.empty() ? std::string("\n") : until) != std::string::npos; };
  while (!found()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd watch{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&watch, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    auto got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return found();
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

SupervisorProcess::SupervisorProcess(const std::filesystem::path& root) {
  process::LaunchOptions launch;
  launch.executable = (root / "sbin/quarn-launchd").string();
  launch.arguments = {"--notify-ready"};
  launch.environment.emplace();
  // Drops an inherited root setting, so that the child's environment holds just the one added
  // below.
  for (char** entry = environ; *entry; ++entry)
    if (std::string_view(*entry).rfind("QUARN_SYSTEM_ROOT=", 0) != 0) launch.environment->emplace_back(*entry);
  launch.environment->push_back("QUARN_SYSTEM_ROOT=" + root.string());
  launch.standardOutput = process::Stdio::pipe();
  launch.standardError = process::Stdio::pipe();
  process_ = process::Process::launch(std::move(launch));
  output_ = system::UniqueFd(process_->takePipe(process::StandardStream::output));
  errors_ = system::UniqueFd(process_->takePipe(process::StandardStream::error));
  std::string said;
  // Output other than exactly "ready\n", or none in time, leaves ready_ false; the constructor
  // does not throw for it.
  ready_ = readInto(output_.get(), said, "", Clock::now() + patience) && said == "ready\n";
}

SupervisorProcess::~SupervisorProcess() {
  if (!process_) return;
  // An empty result means the wait ran out and process_ is still set, so it can be killed and
  // collected.
  if (!stop(SIGTERM)) {
    process_->sendSignal(SIGKILL);
    process_->waitBlocking();
  }
}

bool SupervisorProcess::logged(const std::string& text) {
  return readInto(errors_.get(), log_, text, Clock::now() + patience);
}

std::optional<process::Termination> SupervisorProcess::stop(int signal) {
  process_->sendSignal(signal);
  pollfd watch{process_->pidfd(), POLLIN, 0};
  // A pidfd turns readable when its process ends, so the wait is bounded here and waitBlocking()
  // only collects the result.
  if (::poll(&watch, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) <= 0) return std::nullopt;
  auto termination = process_->waitBlocking();
  // Everything it logged, up to the end of its standard error.
  readInto(errors_.get(), log_, std::string(1, '\0'), Clock::now() + patience);
  // Tells the destructor that nothing is left to stop.
  process_.reset();
  return termination;
}

}  // namespace quarn::testing
