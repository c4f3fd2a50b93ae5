// memfs that never answers the first request of each opcode it is given
// when that request is on its root folder, as a server that hangs in one
// call does; every other request is served. It adds a line "held <opcode>"
// to the report file once it holds such a request, and "interrupted
// <opcode>" when the module asks it to give that request up.
//   quarn_silent_memfs [-o <options>] [--threads <n>] [--no-alerts] <mount point> <capacity in MiB>
//                      <report> <opcode>...
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "examples/fuse_server/program.h"
#include "examples/memfs/memory_file_system.h"

namespace {

using namespace quarn;
using namespace quarn::examples;

constexpr std::uint64_t kRootNode = 1;

class SilentOnce {
public:
  SilentOnce(std::string report, std::set<std::uint32_t> opcodes) : report_(std::move(report)), waiting_(std::move(opcodes)) {}

  // True when the request is held (then it is never answered).
  bool hold(const Request& request) {
    const auto& header = request.header();
    std::lock_guard lock(mutex_);
    if (request.opcode() == fuse::fuse_opcode::FUSE_INTERRUPT) {
      const auto interrupt = request.arguments<fuse::fuse_interrupt_in>();
      if (!interrupt) return false;
      const auto found = held_.find(interrupt->unique);
      if (found == held_.end()) return false;
      note("interrupted " + std::to_string(found->second));
      return true;
    }
    if (header.nodeid != kRootNode || waiting_.erase(header.opcode) == 0) return false;
    held_.emplace(header.unique, header.opcode);
    note("held " + std::to_string(header.opcode));
    return true;
  }

private:
  void note(const std::string& line) { std::ofstream(report_, std::ios::app) << line << "\n" << std::flush; }

  std::mutex mutex_;
  std::string report_;
  std::set<std::uint32_t> waiting_;
  std::map<std::uint64_t, std::uint32_t> held_;  // unique -> opcode
};

}  // namespace

int main(int argc, char** argv) {
  const char* usage =
      "quarn_silent_memfs [-o <options>] [--threads <n>] [--no-alerts] <mount point> <capacity in MiB> <report> "
      "<opcode>...";
  auto options = parseProgramOptions(argc, argv, usage);
  if (!options || options->arguments.size() < 3) return 64;
  MemoryFileSystem::Settings settings;
  settings.ownerUid = ::getuid();
  settings.ownerGid = ::getgid();
  const long long mebibytes = std::atoll(options->arguments[0].c_str());
  if (mebibytes < 1) return 64;
  settings.capacityBytes = static_cast<std::uint64_t>(mebibytes) << 20;
  std::set<std::uint32_t> opcodes;
  for (std::size_t i = 2; i < options->arguments.size(); ++i) {
    opcodes.insert(static_cast<std::uint32_t>(std::atoi(options->arguments[i].c_str())));
  }
  SilentOnce silent(options->arguments[1], std::move(opcodes));
  MemoryFileSystem fileSystem(settings);
  return mountAndServe(*options, [&](const Request& request, Replier& reply) {
    if (!silent.hold(request)) fileSystem.handle(request, reply);
  });
}
