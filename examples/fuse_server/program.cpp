#include "examples/fuse_server/program.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "mount/QNMount.h"

namespace quarn::examples {

std::optional<ProgramOptions> parseProgramOptions(int argc, char** argv, const char* usage) {
  ProgramOptions options;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "-o" && i + 1 < argc) {
      options.mountOptions = argv[++i];
    } else if (argument == "--threads" && i + 1 < argc) {
      options.threads = std::atoi(argv[++i]);
      if (options.threads < 1 || options.threads > 64) break;
    } else if (argument == "--no-alerts") {
      options.suppressAlerts = true;
    } else if (!argument.empty() && argument[0] != '-') {
      options.mountPoint = argument;
      for (++i; i < argc; ++i) options.arguments.push_back(argv[i]);
      return options;
    } else {
      break;
    }
  }
  std::fprintf(stderr, "usage: %s\n", usage);
  return std::nullopt;
}

int mountAndServe(const ProgramOptions& options, const Handler& handle) {
  void* channel = QNChannelCreate();
  int served = 0;
  // Served from the start: the module's INIT and STATFS arrive while
  // QNMount still waits for the daemon.
  std::thread server([&] { served = serve(channel, handle, options.threads, [] { return true; }); });
  const QNMountResult result =
      QNMount(channel, options.mountPoint.c_str(), options.mountOptions.c_str(), options.suppressAlerts);
  if (result != QNMountResultSuccess) {
    const int error = errno;
    std::fprintf(stderr, "mounting %s failed: result %d%s%s\n", options.mountPoint.c_str(), result,
                 result == -1 ? ", " : "", result == -1 ? std::strerror(error) : "");
    // A refused argument leaves the channel open; the server ends with it.
    QNChannelClose(channel);
    server.join();
    QNRelease(channel);
    return result == -1 ? 70 : 64 + result;
  }
  server.join();
  QNChannelClose(channel);
  QNRelease(channel);
  return served == ENODEV || served == EINTR ? 0 : 1;
}

}  // namespace quarn::examples
