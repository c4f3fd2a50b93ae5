// A small child program for the process and signal tests. Usage:
//   test_child write <bytes>          writes that many bytes to stdout (and a tenth to stderr)
//   test_child exit <status>
//   test_child raise <signal>         ends by that signal
//   test_child write-fd <fd> <text>
//   test_child env <name>             prints the variable's value
//   test_child pwd
//   test_child cat                    copies stdin to stdout
//   test_child fds                    prints its open descriptors
//   test_child wait-interrupt         serves a main-queue SIGINT source, prints "ready", then
//                                     "interrupted" when the signal arrives, and exits 0
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dispatch/signal_source.h"
#include "platform/runtime/continuation.h"
#include "platform/runtime/main.h"

namespace {

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) std::exit(20);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void writeAll(int fd, const std::string& text) { writeAll(fd, text.data(), text.size()); }

int waitForInterrupt() {
  using namespace quarn;
  return runtime::runMain([]() -> runtime::Async<int> {
    auto source = dispatch::SignalSource::make(SIGINT);
    co_await runtime::withContinuation<void>([&source](runtime::Continuation<void> arrived) {
      source->setEventHandler([source, arrived] {
        source->cancel();
        arrived.resume();
      });
      source->activate();
      writeAll(1, "ready\n");
    });
    writeAll(1, "interrupted\n");
    co_return 0;
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string mode = argv[1];
  if (mode == "write" && argc == 3) {
    std::size_t bytes = std::strtoull(argv[2], nullptr, 10);
    std::string block(65536, 'x');
    for (std::size_t done = 0; done < bytes;) {
      std::size_t n = std::min(block.size(), bytes - done);
      writeAll(1, block.data(), n);
      if (done % (10 * block.size()) == 0) writeAll(2, block.data(), std::min<std::size_t>(n, 6553));
      done += n;
    }
    return 0;
  }
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "raise" && argc == 3) {
    ::raise(std::atoi(argv[2]));
    return 99;
  }
  if (mode == "write-fd" && argc == 4) {
    writeAll(std::atoi(argv[2]), argv[3]);
    return 0;
  }
  if (mode == "env" && argc == 3) {
    const char* value = std::getenv(argv[2]);
    writeAll(1, value ? value : "(unset)");
    return 0;
  }
  if (mode == "pwd") {
    char buffer[4096];
    if (!::getcwd(buffer, sizeof buffer)) return 21;
    writeAll(1, buffer);
    return 0;
  }
  if (mode == "cat") {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n <= 0) return n == 0 ? 0 : 22;
      writeAll(1, buffer, static_cast<std::size_t>(n));
    }
  }
  if (mode == "fds") {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 23;
    std::string list;
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
      list += std::string(entry->d_name) + " ";
    }
    ::closedir(dir);
    writeAll(1, list);
    return 0;
  }
  if (mode == "wait-interrupt") return waitForInterrupt();
  return 64;
}
