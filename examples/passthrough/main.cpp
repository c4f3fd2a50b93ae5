// passthrough: a folder of the host served read-only through QNMount.
//   passthrough [-o <options>] [--threads <n>] [--no-alerts] <mount point> <folder>
#include <cstdio>
#include <system_error>

#include "examples/fuse_server/program.h"
#include "examples/passthrough/passthrough_file_system.h"

int main(int argc, char** argv) {
  using namespace quarn::examples;
  const char* usage = "passthrough [-o <options>] [--threads <n>] [--no-alerts] <mount point> <folder>";
  auto options = parseProgramOptions(argc, argv, usage);
  if (!options) return 64;
  if (options->arguments.size() != 1) {
    std::fprintf(stderr, "usage: %s\n", usage);
    return 64;
  }
  try {
    PassthroughFileSystem fileSystem(options->arguments[0]);
    return mountAndServe(*options, [&](const Request& request, Replier& reply) { fileSystem.handle(request, reply); });
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "passthrough: %s\n", error.what());
    return 66;
  }
}
