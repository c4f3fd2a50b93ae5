// The module's process. The mount tool starts it as
//   <executable> mount -t <type> [-o <options>] -- <resource> <mount point>
// with the descriptor for its report in QUARN_MOUNT_REPORT_FD; it serves the
// volume until it is unmounted (or the process is told to stop by SIGTERM,
// SIGINT or SIGHUP, which unmounts it).
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/daemon_methods.h"
#include "foundation/bundle_helpers.h"
#include "fsmodule/adapters/adapter_factory.h"
#include "fsmodule/volume/build_identity.h"
#include "fsmodule/volume/file_system.h"
#include "fsmodule/volume/virtual_device.h"
#include "platform/runtime/main.h"
#include "platform/time/clock.h"
#include "platform/bundle/bundle.h"
#include "platform/fskit/host/extension_host.h"
#include "platform/tools/mount/mount_report.h"

namespace {

using namespace quarn;

struct Arguments {
  std::string type;
  std::vector<std::string> options;
  std::string resource;
  std::string mountPoint;
};

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == ',') {
      if (!part.empty()) parts.push_back(std::move(part));
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

std::optional<Arguments> parse(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != "mount") return std::nullopt;
  Arguments parsed;
  std::size_t i = 1;
  for (; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "-t" && i + 1 < args.size()) {
      parsed.type = args[++i];
    } else if (args[i] == "-o" && i + 1 < args.size()) {
      for (auto& option : split(args[++i])) parsed.options.push_back(std::move(option));
    } else {
      return std::nullopt;
    }
  }
  if (i + 3 != args.size()) return std::nullopt;
  parsed.resource = args[i + 1];
  parsed.mountPoint = args[i + 2];
  return parsed;
}

void report(const std::optional<fskit::host::MountFailure>& failure) {
  const auto line = failure ? mounttool::MountReport::failure(failure->status, failure->reason)
                            : mounttool::MountReport::success();
  if (!mounttool::sendMountReport(line)) {
    std::fputs(mounttool::formatMountReport(line).c_str(), stderr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The signals that end the volume are taken by one thread of ours, before
  // any other thread exists to receive them.
  sigset_t stopping;
  sigemptyset(&stopping);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopping, signal);
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);

  const fsmodule::BuildIdentity& build = fsmodule::moduleBuildIdentity();
  auto arguments = parse(argc, argv);
  if (!arguments || arguments->type != build.fileSystemType) {
    const std::string usage = "usage: " + std::string(argv[0]) + " mount -t " + std::string(build.fileSystemType) +
                              " [-o options] -- resource mount-point";
    report(fskit::host::MountFailure{64, usage});
    return 64;
  }

  std::shared_ptr<fskit::FSResource> resource;
  try {
    // A device of the daemon is read through a descriptor it hands over:
    // its nodes are root's.
    if (qnxpc::isDeviceName(arguments->resource)) {
      resource = runtime::blockingWait(fsmodule::openVirtualDevice(arguments->resource, time::continuousClock()));
    } else {
      resource = fskit::host::resourceOfOperand(arguments->resource);
    }
  } catch (const std::exception& error) {
    report(fskit::host::MountFailure{66, "the resource " + arguments->resource + " cannot be opened: " + error.what()});
    return 66;
  }

  fsmodule::FileSystem fileSystem(build, fsmodule::adapters::adapterFactory(build),
                                  foundation::bundleVersion(bundle::Bundle::main()));
  fsmodule::FileSystemExtension extension(fileSystem);
  fskit::host::KernelMountOptions kernel;
  kernel.source = arguments->resource;
  kernel.subtype = arguments->type;
  kernel.options = arguments->options;
  fskit::host::ExtensionHost host(extension.fileSystem(),
                                  {std::move(resource), arguments->mountPoint, std::move(kernel)}, report);

  std::thread([&host, stopping] {
    int signal = 0;
    sigwait(&stopping, &signal);
    host.stop();
  }).detach();
  const int status = host.run();
  // A local volume's device goes back to the daemon before the process ends.
  fsmodule::waitForDeviceDeactivations();
  // Threads of the runtime may still hold the volume's last tasks: the
  // process ends here without waiting for them.
  std::fflush(nullptr);
  std::_Exit(status);
}
