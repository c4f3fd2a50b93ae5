#include "daemon/tests/daemon_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/codesign/static_code.h"
#include "platform/system/fd_io.h"
#include "platform/system/unique_fd.h"
#include "tests/support/build_tree.h"

namespace quarn::daemon::testing {

namespace fs = std::filesystem;

fs::path toolDoubleProgram() { return quarn::testing::builtFile(TOOL_DOUBLE); }
fs::path diskImageProgram() { return quarn::testing::builtFile(DISK_IMAGE_TOOL); }
fs::path daemonProgram() { return quarn::testing::builtFile(LAUNCH_DAEMON); }
fs::path daemonClientProgram() { return quarn::testing::builtFile(DAEMON_CLIENT); }

void DaemonFixture::SetUp() {
  root_.emplace();
  anchor_ = codesign::SigningKey::generate();
  auto anchorPath = system::systemPath(system::SystemPath::signingAnchor);
  fs::create_directories(anchorPath.parent_path());
  anchor_->verifyingKey().writePEM(anchorPath);
  doubles_ = root() / "tool-double";
  fs::create_directories(doubles_);
  // The doubles run as other users too: they write their records here.
  ::chmod(doubles_.c_str(), 01777);
  ::setenv("QUARN_TOOL_DOUBLE_DIR", doubles_.c_str(), 1);
}

void DaemonFixture::TearDown() {
  std::error_code ignored;
  fs::remove_all(doubles_, ignored);
  root_.reset();
}

fs::path DaemonFixture::installTool(system::SystemPath tool, const fs::path& program,
                                    const std::optional<std::string>& identifier, const std::string& signingTeam) {
  fs::path target = system::systemPath(tool);
  fs::create_directories(target.parent_path());
  // Written under another name and renamed into place: a tool that an earlier
  // case still runs cannot be opened for writing (ETXTBSY), and a descriptor
  // opened without O_CLOEXEC would leak into children that other threads
  // start, making the tool busy when the daemon runs it.
  fs::path fresh = target;
  fresh += ".new";
  {
    system::UniqueFd in(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    system::UniqueFd out(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
    struct stat status {};
    if (!in || !out || ::fstat(in.get(), &status) != 0) {
      throw std::runtime_error("cannot copy " + program.string() + " to " + fresh.string());
    }
    // In the kernel: the programs are tens of megabytes in sanitizer builds,
    // and every case of a table installs them afresh.
    if (system::copyExactly(in.get(), out.get(), static_cast<std::size_t>(status.st_size)) !=
        system::CopyEnd::copied) {
      throw std::runtime_error("cannot write " + fresh.string());
    }
  }
  fs::permissions(fresh, fs::perms(0755));
  if (identifier) sign(fresh, *identifier, signingTeam);
  fs::rename(fresh, target);
  return target;
}

void DaemonFixture::installToolDoubles() {
  installTool(system::SystemPath::launchControlTool, toolDoubleProgram());
  installTool(system::SystemPath::mountTool, toolDoubleProgram(), "kx.quarn.app.fsmodule.quarn-local");
}

void DaemonFixture::setToolStatus(const std::string& tool, int status) {
  std::ofstream(doubles_ / (tool + ".status")) << status;
}

void DaemonFixture::enableToolFeature(const std::string& file) { std::ofstream(doubles_ / file) << "on"; }

std::vector<nlohmann::json> DaemonFixture::toolCalls() const {
  std::vector<nlohmann::json> calls;
  std::ifstream file(doubles_ / "calls.jsonl");
  for (std::string line; std::getline(file, line);) calls.push_back(nlohmann::json::parse(line));
  return calls;
}

std::vector<nlohmann::json> DaemonFixture::toolCalls(const std::string& tool) const {
  std::vector<nlohmann::json> calls;
  for (auto& call : toolCalls()) {
    if (call["tool"] == tool && call.contains("arguments")) calls.push_back(call);
  }
  return calls;
}

void DaemonFixture::sign(const fs::path& code, const std::string& identifier, const std::string& signingTeam) {
  codesign::StaticCode::create(code)->sign(*anchor_, identifier, signingTeam);
}

}  // namespace quarn::daemon::testing
