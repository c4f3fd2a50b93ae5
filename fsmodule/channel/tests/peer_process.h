#pragma once
// Starts the scripted FUSE peer, waits until its service is bound and
// fetches the endpoint of its listener, as the daemon hands it out.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "platform/xpc/connection.h"

extern char** environ;

namespace quarn::channel::testing {

class PeerProcess {
public:
  explicit PeerProcess(const std::string& executable) {
    service_ = "kx.quarn.test.fuse-peer." + std::to_string(::getpid()) + "." + std::to_string(counter()++);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string name = service_;
    char* argv[] = {const_cast<char*>(executable.c_str()), name.data(), nullptr};
    const int error = ::posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (error != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start the FUSE peer " + executable);
    }
    char line[16] = {};
    std::size_t got = 0;
    while (got < 6) {
      auto n = ::read(out[0], line + got, 6 - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(out[0]);
    if (std::string(line, got) != "ready\n") throw std::runtime_error("the FUSE peer did not start");
  }

  ~PeerProcess() {
    kill();
  }

  // The endpoint of the peer's anonymous listener.
  xpc::Object endpoint() const {
    auto client = xpc::Connection::createMachService(service_);
    client.setEventHandler([](const xpc::Object&) {});
    client.activate();
    auto request = xpc::Object::dictionary();
    request.set("endpoint?", xpc::Object::boolean(true));
    auto reply = client.sendWithReplySync(request);
    client.cancel();
    return reply.get("endpoint");
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

private:
  static int& counter() {
    static int value = 0;
    return value;
  }

  pid_t pid_ = -1;
  std::string service_;
};

}  // namespace quarn::channel::testing
