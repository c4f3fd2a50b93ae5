/*
 * Turns a command line into ProgramOptions and runs a mounted volume to its end. mountAndServe
 * creates one channel and gives it to two parties at once: a thread that runs serve with the
 * caller's handler, and QNMount on the calling thread. The thread has to be running before QNMount
 * is called, and it is joined on both the success and the failure path before the channel is
 * released.
 */
#include "examples/fuse_server/program.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "mount/QNMount.h"

namespace quarn::examples {

// Options are read up to the first argument that does not start with a dash, which becomes the
// mount point; what follows is passed on untouched, dashes included. "--threads 8 /mnt 64" gives 8
// threads, mount point "/mnt" and the argument "64".
std::optional<ProgramOptions> parseProgramOptions(int argc, char** argv, const char* usage) {
  ProgramOptions options;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "-o" && i + 1 < argc) {
      options.mountOptions = argv[++i];
    } else if (argument == "--threads" && i + 1 < argc) {
      options.threads = std::atoi(argv[++i]);
      // Text that is not a number reads as 0 and so ends in the usage message too.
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

namespace {

// What the user can do about a failed mount; the reason itself is in the
// framework's log.
const char* adviceFor(QNMountResult result) {
  switch (result) {
    case QNMountResultUnsupportedSystem:
      return "this system version cannot mount through the framework (QUARN_SYSTEM_VERSION must be 15.4 or later)";
    case QNMountResultHelperToolsMissing:
      return "the framework's components could not be installed: run 'quarn install' as root, then mount again";
    case QNMountResultExtensionNotFound:
      return "the file-system module is not registered: run 'quarn install --components file-system-extensions'";
    case QNMountResultExtensionNotEnabled:
      return "the file-system module is disabled: enable it with 'pluginkit -e use -i kx.quarn.app.fsmodule.quarn' "
             "(and kx.quarn.app.fsmodule.quarn-local)";
    case QNMountResultMountPointFailed:
      return "the mount point could not be created: check that its parent folder exists and that you may write there";
    default:
      return "'quarn log show' tells why; check that the mount point is an empty folder with nothing mounted on it, "
             "and that quarn-launchd runs";
  }
}

}  // namespace

int mountAndServe(const ProgramOptions& options, const Handler& handle) {
  void* channel = QNChannelCreate();
  int served = 0;
  // Served from the start: the module's INIT and STATFS arrive while
  // QNMount still waits for the daemon.
  std::thread server([&] { served = serve(channel, handle, options.threads, [] { return true; }); });
  const QNMountResult result =
      QNMount(channel, options.mountPoint.c_str(), options.mountOptions.c_str(), options.suppressAlerts);
  if (result != QNMountResultSuccess) {
    // Saved before stdio runs, since a library call may change errno.
    const int error = errno;
    std::fprintf(stderr, "mounting %s failed: result %d%s%s\n%s\n", options.mountPoint.c_str(), result,
                 result == -1 ? ", " : "", result == -1 ? std::strerror(error) : "", adviceFor(result));
    // A refused argument leaves the channel open; the server ends with it.
    QNChannelClose(channel);
    server.join();
    QNRelease(channel);
    return result == -1 ? 70 : 64 + result;
  }
  // Here serve ends by itself, so the join comes before the close; served may be read once the
  // thread is joined.
  server.join();
  QNChannelClose(channel);
  QNRelease(channel);
  return served == ENODEV || served == EINTR ? 0 : 1;
}

}  // namespace quarn::examples
