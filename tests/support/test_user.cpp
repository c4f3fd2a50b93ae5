#include "tests/support/test_user.h"

#include <atomic>
#include <filesystem>
#include <pwd.h>
#include <stdexcept>
#include <unistd.h>

#include "platform/process/process.h"
#include "platform/runtime/main.h"

namespace quarn::testing {
namespace {

constexpr const char* useradd = "/usr/sbin/useradd";
constexpr const char* userdel = "/usr/sbin/userdel";

int run(const char* tool, std::vector<std::string> arguments) {
  process::LaunchOptions launch;
  launch.executable = tool;
  launch.arguments = std::move(arguments);
  launch.standardOutput = process::Stdio::null();
  auto outcome = runtime::blockingWait(process::run(std::move(launch)));
  return outcome.termination.succeeded() ? 0 : 1;
}

}  // namespace

bool TestUser::available() { return ::geteuid() == 0 && std::filesystem::exists(useradd); }

std::string TestUser::missingReason() {
  return ::geteuid() != 0 ? "needs root to create a user" : "needs useradd to create a user";
}

TestUser::TestUser() {
  static std::atomic<int> count{0};
  name_ = "quarn-t-" + std::to_string(::getpid()) + "-" + std::to_string(count++);
  if (run(useradd, {"-M", "-N", "-s", "/usr/sbin/nologin", name_}) != 0)
    throw std::runtime_error("useradd " + name_ + " failed");
  passwd* entry = ::getpwnam(name_.c_str());
  if (!entry) throw std::runtime_error("useradd made no user " + name_);
  uid_ = entry->pw_uid;
  gid_ = entry->pw_gid;
}

TestUser::~TestUser() { run(userdel, {name_}); }

}  // namespace quarn::testing
