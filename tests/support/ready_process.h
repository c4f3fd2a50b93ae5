#pragma once
// A peer program for a test: started with its standard output on a pipe, it
// says "ready\n" there once it serves. Killed and collected on destruction.
// Header-only so that benchmarks, which do not link the test main, can use it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace quarn::testing {

class ReadyProcess {
public:
  struct Options {
    std::vector<std::string> arguments;  // arguments[0]: the executable's path
    std::optional<std::vector<std::string>> environment;  // default: this process's
    int inheritedFd = -1;  // becomes the child's descriptor 3
  };

  explicit ReadyProcess(Options options) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> argv, envp;
    for (auto& argument : options.arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (options.environment) {
      for (auto& entry : *options.environment) envp.push_back(entry.data());
      envp.push_back(nullptr);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (options.inheritedFd >= 0) posix_spawn_file_actions_adddup2(&actions, options.inheritedFd, 3);
    started_ = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(),
                             options.environment ? envp.data() : environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (!started_) pid_ = 0;
    char line[6] = {};
    std::size_t got = 0;
    while (started_ && got < sizeof line) {
      auto n = ::read(out[0], line + got, sizeof line - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(out[0]);
    ready_ = std::string(line, got) == "ready\n";
  }
  ~ReadyProcess() { kill(); }
  ReadyProcess(const ReadyProcess&) = delete;
  ReadyProcess& operator=(const ReadyProcess&) = delete;

  bool started() const { return started_; }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

private:
  pid_t pid_ = 0;
  bool started_ = false;
  bool ready_ = false;
};

}  // namespace quarn::testing
