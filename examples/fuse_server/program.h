#pragma once
// The frame of an example file-system program: parse the common command
// line, create the channel, serve it on worker threads while QNMount mounts
// it, and serve until the volume goes away (the module ends the connection)
// or SIGINT/SIGTERM/SIGHUP interrupts the receives.
//
//   <program> [-o <options>] [--threads <n>] [--no-alerts] <mount point> [<program arguments>...]

#include <optional>
#include <string>
#include <vector>

#include "examples/fuse_server/fuse_server.h"

namespace quarn::examples {

struct ProgramOptions {
  std::string mountPoint;
  std::string mountOptions;
  int threads = 4;
  bool suppressAlerts = false;
  std::vector<std::string> arguments;  // after the mount point
};

// Nothing (after a usage message) when the command line is malformed.
std::optional<ProgramOptions> parseProgramOptions(int argc, char** argv, const char* usage);

// Mounts and serves; returns the program's exit status: 0 after a clean end,
// otherwise the QNMount result's status (64 + result, 70 for -1).
int mountAndServe(const ProgramOptions& options, const Handler& handle);

}  // namespace quarn::examples
