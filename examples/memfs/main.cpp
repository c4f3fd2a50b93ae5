// memfs: an in-memory volume served through QNMount.
//   memfs [-o <options>] [--threads <n>] [--no-alerts] <mount point> [<capacity in MiB>]
// With MEMFS_LEDGER set to a file name, memfs writes there at its end one
// line "<node> <lookups> <opens>" per node the module still held.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "examples/fuse_server/program.h"
#include "examples/memfs/memory_file_system.h"

int main(int argc, char** argv) {
  using namespace quarn::examples;
  auto options = parseProgramOptions(argc, argv,
                                     "memfs [-o <options>] [--threads <n>] [--no-alerts] <mount point> [<capacity in MiB>]");
  if (!options) return 64;
  MemoryFileSystem::Settings settings;
  settings.ownerUid = ::getuid();
  settings.ownerGid = ::getgid();
  if (!options->arguments.empty()) {
    const long long mebibytes = std::atoll(options->arguments[0].c_str());
    if (mebibytes < 1) return 64;
    settings.capacityBytes = static_cast<std::uint64_t>(mebibytes) << 20;
  }
  MemoryFileSystem fileSystem(settings);
  const int status =
      mountAndServe(*options, [&](const Request& request, Replier& reply) { fileSystem.handle(request, reply); });
  if (const char* ledger = std::getenv("MEMFS_LEDGER")) {
    std::ofstream out(ledger);
    for (const auto& held : fileSystem.held()) out << held.node << ' ' << held.lookups << ' ' << held.opens << '\n';
  }
  return status;
}
