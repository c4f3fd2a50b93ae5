// The preflight child's verdicts as the daemon program writes them, and what
// the daemon makes of every kind of child.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "daemon/preflight.h"
#include "daemon/tests/daemon_fixture.h"
#include "platform/log/logger.h"
#include "platform/process/process.h"
#include "platform/runtime/main.h"
#include "platform/tools/pluginkit/plugin_registry.h"

namespace quarn::daemon {
namespace {

namespace fs = std::filesystem;

// From version 26 on, the preflight wants both of these registered and enabled.
constexpr const char* localBuild = "kx.quarn.app.fsmodule.quarn-local";
constexpr const char* urlBuild = "kx.quarn.app.fsmodule.quarn";

// Examines the preflight from both ends. runChild() starts the daemon program in its preflight
// role and returns exactly what it printed, while the last test calls Preflight::run and looks at
// the error the daemon derives from a child. Both depend on the registry that registerBuilds()
// writes under the test's root and on the version given in the environment.
class PreflightTest : public testing::DaemonFixture {
protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    log::addSink(capture_);
  }
  void TearDown() override {
    log::removeSink(capture_);
    DaemonFixture::TearDown();
  }
  // (identifier, enabled) in registration order.
  void registerBuilds(std::vector<std::pair<std::string, bool>> builds) {
    // The file is removed first because a case may have left text in it that is not a registry.
    fs::remove(pluginkit::registryPath());
    pluginkit::updateRegistry([&](std::vector<pluginkit::Registration>& registrations) {
      registrations.clear();
      for (const auto& [identifier, enabled] : builds) {
        // Order and duplicates are kept as given; one case depends on two entries for the same
        // identifier.
        registrations.push_back({identifier, "11", "/modules/" + identifier + ".appex", enabled});
      }
    });
  }
  struct ChildRun {
    int status = -1;
    std::string output;
  };
  // Starts the child directly, without launchctl in between.
  ChildRun runChild(const std::string& version, const std::string& userArgument) {
    process::LaunchOptions options;
    options.executable = testing::daemonProgram().string();
    options.arguments = {"preflight", "-u", userArgument};
    options.environment = std::vector<std::string>{"QUARN_SYSTEM_ROOT=" + root().string(), "QUARN_SYSTEM_VERSION=" + version};
    options.standardOutput = process::Stdio::capture();
    options.standardError = process::Stdio::null();
    auto outcome = runtime::blockingWait(process::run(options));
    // A child that succeeded gives 0; otherwise the status of its termination is passed on.
    return {outcome.termination.succeeded() ? 0 : outcome.termination.status, outcome.output};
  }

  std::shared_ptr<log::CaptureSink> capture_ = std::make_shared<log::CaptureSink>();
};

TEST_F(PreflightTest, TheChildsVerdicts) {
  struct Case {
    const char* what;
    std::string version;
    std::function<void()> setup;
    std::string line;
  };
  // The unreadable registry appears twice: under 15.4 the verdict is still success, which shows
  // that the file is not consulted, while under 26.0 it is unknown. With the other build missing,
  // a disabled local build asks for approval, but an enabled one leads to "not found". Of two
  // entries for one identifier the first counts, so disabled followed by enabled still needs
  // approval.
  const Case cases[] = {
      {"below 26 nothing is asked", "15.4", [] { std::ofstream(pluginkit::registryPath()) << "not a registry"; },
       "{\"success\":null}\n"},
      {"both builds enabled", "26.0", [&] { registerBuilds({{urlBuild, true}, {localBuild, true}}); },
       "{\"success\":null}\n"},
      {"local enabled, the other missing", "26.0", [&] { registerBuilds({{localBuild, true}}); },
       "{\"failure\":{\"fileSystemExtensionNotFound\":{}}}\n"},
      {"local disabled, the other missing", "27.0", [&] { registerBuilds({{localBuild, false}}); },
       "{\"failure\":{\"fileSystemExtensionRequiresApproval\":{}}}\n"},
      {"nothing registered", "26.0", [&] { registerBuilds({}); }, "{\"failure\":{\"fileSystemExtensionNotFound\":{}}}\n"},
      {"the first registration decides", "26.0",
       [&] { registerBuilds({{localBuild, false}, {localBuild, true}, {urlBuild, true}}); },
       "{\"failure\":{\"fileSystemExtensionRequiresApproval\":{}}}\n"},
      {"the registry cannot be read", "26.0", [] { std::ofstream(pluginkit::registryPath()) << "not a registry"; },
       "{\"failure\":{\"unknown\":{}}}\n"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.what);
    // The cases that write the file themselves do not create its folder.
    fs::create_directories(pluginkit::registryPath().parent_path());
    fs::remove(pluginkit::registryPath());
    entry.setup();
    ChildRun run = runChild(entry.version, "0");
    // A negative verdict is still a successful run: the answer lies in the printed line, not in
    // the exit status.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, entry.line);
  }
  // A user the database does not know: a usage error, no line.
  ChildRun unknownUser = runChild("26.0", "4294967290");
  // 4294967290 fits into 32 bits, so it is a well-formed number and fails only because no such
  // user exists.
  EXPECT_NE(unknownUser.status, 0);
  EXPECT_EQ(unknownUser.output, "");
}

TEST_F(PreflightTest, TheChildRunsAsTheUserOrNotAtAll) {
  if (::geteuid() == 0) {
    // Root may become anybody: the child checks as the user, who must be
    // able to read the registry.
    registerBuilds({{localBuild, true}, {urlBuild, true}});
    // Opens the registry file and each folder above it up to the test's root for reading, folders
    // with 0755 and files with 0644. The child reads them as user 65534, who owns none of them.
    for (fs::path folder = pluginkit::registryPath(); folder != root().parent_path(); folder = folder.parent_path()) {
      ::chmod(folder.c_str(), fs::is_directory(folder) ? 0755 : 0644);
    }
    EXPECT_EQ(runChild("26.0", "65534").output, "{\"success\":null}\n");
    return;
  }
  // Anybody else cannot become root: no verdict, status 1.
  ChildRun run = runChild("26.0", "0");
  // The child must not fall back to checking as the user it already is: it prints nothing, so no
  // verdict can be mistaken for root's.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "");
}

TEST_F(PreflightTest, WhatTheDaemonMakesOfEachChild) {
  installTool(system::SystemPath::launchControlTool, testing::toolDoubleProgram());
  const User user = *User::withUserID(::geteuid());
  // Turns the outcome into a value: nothing for success, otherwise the error. Exceptions of other
  // types pass through and fail the test.
  auto verdict = [&](const fs::path& daemon) -> std::optional<Preflight::Error> {
    try {
      runtime::blockingWait(Preflight::run(user, daemon));
    } catch (const Preflight::Error& error) {
      return error;
    }
    return std::nullopt;
  };
  // Through launchctl to the real child.
  enableToolFeature("launchctl.exec");
  // The version is set in this process's environment, from where the child inherits it through
  // launchctl.
  registerBuilds({{localBuild, false}});
  ::setenv("QUARN_SYSTEM_VERSION", "26.0", 1);
  EXPECT_EQ(verdict(testing::daemonProgram()), Preflight::Error(Preflight::Errors::fileSystemExtensionRequiresApproval{}));
  registerBuilds({{localBuild, true}, {urlBuild, true}});
  EXPECT_FALSE(verdict(testing::daemonProgram()));
  ::unsetenv("QUARN_SYSTEM_VERSION");
  auto calls = toolCalls("launchctl");
  ASSERT_FALSE(calls.empty());
  // The user appears twice: the first tells launchctl whose session to use, the second tells the
  // child whom to check as.
  EXPECT_EQ(calls.back()["arguments"], nlohmann::json({"asuser", user.argument(), testing::daemonProgram().string(),
                                                       "preflight", "-u", user.argument()}));

  // Children that give no verdict: each is unknown, with one log line.
  struct Case {
    const char* what;
    std::function<void()> setup;
  };
  // Nothing is restored between these rows, so their order counts. The first stops the double from
  // running the real child, which leaves the output empty; the last removes the tool itself, after
  // which no child could start.
  const Case cases[] = {
      {"prints nothing", [&] { fs::remove(doubles() / "launchctl.exec"); }},
      {"exits 1", [&] {
         fs::remove(doubles() / "launchctl.exec");
         // The status is filed under the daemon program's own name, not under launchctl.
         setToolStatus(testing::daemonProgram().filename().string(), 1);
       }},
      {"cannot be started", [&] { fs::remove(system::systemPath(system::SystemPath::launchControlTool)); }},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.what);
    capture_->clear();
    entry.setup();
    EXPECT_EQ(verdict(testing::daemonProgram()), Preflight::Error(Preflight::Errors::unknown{}));
    std::size_t lines = 0;
    // Each comparison adds 0 or 1, so this counts exact matches; a second line for the same
    // failure would be caught as well.
    for (const auto& message : capture_->messages()) lines += message == "Failed to run preflight result";
    EXPECT_EQ(lines, 1u);
  }
}

}  // namespace
}  // namespace quarn::daemon
