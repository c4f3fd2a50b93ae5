/*
 * Creates and deletes real accounts by running the system's account tools, then reads the outcome
 * back from the user and group databases. The tools all go through run(), which only reports
 * success or failure, and the callers decide whether a failure throws.
 */
#include "tests/support/test_user.h"

#include <atomic>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <stdexcept>
#include <unistd.h>

#include "platform/process/process.h"
#include "platform/runtime/main.h"

namespace quarn::testing {
namespace {

constexpr const char* useradd = "/usr/sbin/useradd";
constexpr const char* userdel = "/usr/sbin/userdel";
constexpr const char* groupadd = "/usr/sbin/groupadd";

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

// Meant for after available() has returned false: for root it names useradd without looking for it
// again.
std::string TestUser::missingReason() {
  return ::geteuid() != 0 ? "needs root to create a user" : "needs useradd to create a user";
}

TestUser::TestUser(const std::vector<std::string>& groups) {
  // The process id separates test programs and the counter separates users within one: process 812
  // makes quarn-t-812-0, then quarn-t-812-1.
  static std::atomic<int> count{0};
  name_ = "quarn-t-" + std::to_string(::getpid()) + "-" + std::to_string(count++);
  std::vector<std::string> arguments = {"-M", "-N", "-s", "/usr/sbin/nologin"};
  std::string list;
  // Joins the names with commas for -G: "audio" and "video" become "audio,video".
  for (const auto& group : groups) list += (list.empty() ? "" : ",") + group;
  if (!list.empty()) arguments.insert(arguments.end(), {"-G", list});
  arguments.push_back(name_);
  if (run(useradd, std::move(arguments)) != 0)
    throw std::runtime_error("useradd " + name_ + " failed");
  // The entry lives in storage that a later lookup may overwrite, so the ids are copied out at
  // once.
  passwd* entry = ::getpwnam(name_.c_str());
  if (!entry) throw std::runtime_error("useradd made no user " + name_);
  uid_ = entry->pw_uid;
  gid_ = entry->pw_gid;
}

TestUser::~TestUser() { run(userdel, {name_}); }

void ensureAdministratorGroup() {
  if (::getgrnam("admin")) return;
  // -f: a test beside this one may have made it in the meantime.
  if (run(groupadd, {"-f", "admin"}) != 0 || !::getgrnam("admin")) throw std::runtime_error("groupadd admin failed");
}

}  // namespace quarn::testing
