#pragma once
// A peer program for a test: started through platform/process with its
// standard output on a pipe, it says "ready\n" there once it serves. Killed
// and collected on destruction. Header-only so that benchmarks, which do not
// link the test main, can use it; its users link quarn_process.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "platform/system/unique_fd.h"

namespace quarn::testing {

class ReadyProcess {
public:
  struct Options {
    std::vector<std::string> arguments;  // arguments[0]: the executable's path
    std::optional<std::vector<std::string>> environment;  // default: this process's
    int inheritedFd = -1;  // becomes the child's descriptor 3
  };

  explicit ReadyProcess(Options options) {
    process::LaunchOptions launch;
    launch.executable = options.arguments.at(0);
    launch.arguments.assign(options.arguments.begin() + 1, options.arguments.end());
    launch.environment = std::move(options.environment);
    launch.standardOutput = process::Stdio::pipe();
    if (options.inheritedFd >= 0) launch.inheritedFds = {{options.inheritedFd, 3}};
    try {
      process_ = process::Process::launch(std::move(launch));
    } catch (const process::LaunchError& error) {
      launchError_ = error.what();
      return;
    }
    system::UniqueFd output(process_->takePipe(process::StandardStream::output));
    char line[6] = {};
    std::size_t got = 0;
    while (got < sizeof line) {
      auto n = ::read(output.get(), line + got, sizeof line - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ready_ = std::string(line, got) == "ready\n";
  }
  ~ReadyProcess() { kill(); }
  ReadyProcess(const ReadyProcess&) = delete;
  ReadyProcess& operator=(const ReadyProcess&) = delete;

  bool started() const { return process_ != nullptr; }
  // Why it did not start.
  const std::string& launchError() const { return launchError_; }
  bool ready() const { return ready_; }
  pid_t pid() const { return process_ ? process_->pid() : 0; }

  // Waits up to `limit` for the program to end by itself, so that what it
  // does last (a report it writes) is not cut off by kill(); true when it did.
  bool endsWithin(std::chrono::milliseconds limit) {
    if (!process_) return false;
    pollfd ended{process_->pidfd(), POLLIN, 0};
    return ::poll(&ended, 1, static_cast<int>(limit.count())) == 1;
  }

  void kill() {
    if (!process_) return;
    process_->sendSignal(SIGKILL);
    process_->waitBlocking();
    process_.reset();
  }

private:
  std::shared_ptr<process::Process> process_;
  std::string launchError_;
  bool ready_ = false;
};

}  // namespace quarn::testing
