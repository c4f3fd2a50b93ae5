#pragma once
// quarn-launchd of a system root (usually a StagedRootCopy) running for a
// test: started with --notify-ready and the root as QUARN_SYSTEM_ROOT, its
// log (standard error) readable while it runs. Stopped with SIGTERM at the
// end, so its jobs end with it, and killed when that does not work. Every
// wait is bounded.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/process/process.h"
#include "platform/system/unique_fd.h"

namespace quarn::testing {

// Reads from `fd` into `text` until it holds a line feed (or, with `until`,
// that text), the descriptor ends, or the deadline passes; true when found.
bool readInto(int fd, std::string& text, const std::string& until, std::chrono::steady_clock::time_point deadline);

class SupervisorProcess {
public:
  static constexpr std::chrono::seconds patience{30};

  explicit SupervisorProcess(const std::filesystem::path& root);
  ~SupervisorProcess();
  SupervisorProcess(const SupervisorProcess&) = delete;
  SupervisorProcess& operator=(const SupervisorProcess&) = delete;

  // It said "ready": every service is bound.
  bool ready() const { return ready_; }
  // Waits until the supervisor has logged `text`.
  bool logged(const std::string& text);
  const std::string& log() const { return log_; }
  // Sends `signal` and waits for the end; nothing when it did not end in time.
  std::optional<process::Termination> stop(int signal);

private:
  std::shared_ptr<process::Process> process_;
  system::UniqueFd output_, errors_;
  std::string log_;
  bool ready_ = false;
};

}  // namespace quarn::testing
