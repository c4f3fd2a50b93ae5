// memfs: an in-memory volume served through QNMount.
//   memfs [-o <options>] [--threads <n>] [--no-alerts] <mount point> [<capacity in MiB>]
#include <cstdlib>

#include "examples/fuse_server/program.h"
#include "examples/memfs/memory_file_system.h"

int main(int argc, char** argv) {
  using namespace quarn::examples;
  auto options = parseProgramOptions(argc, argv,
                                     "memfs [-o <options>] [--threads <n>] [--no-alerts] <mount point> [<capacity in MiB>]");
  if (!options) return 64;
  MemoryFileSystem::Settings settings;
  if (!options->arguments.empty()) {
    const long long mebibytes = std::atoll(options->arguments[0].c_str());
    if (mebibytes < 1) return 64;
    settings.capacityBytes = static_cast<std::uint64_t>(mebibytes) << 20;
  }
  MemoryFileSystem fileSystem(settings);
  return mountAndServe(*options, [&](const Request& request, Replier& reply) { fileSystem.handle(request, reply); });
}
