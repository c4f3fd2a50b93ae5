// The `quarn` program as users and the mount library run it, against
// service doubles in a bundle of its own: the command tree, the install
// request, the kernel-extension answers and their exit statuses.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/kernel_extension_command.h"
#include "app/log_command.h"
#include "platform/codesign/static_code.h"
#include "platform/process/process.h"
#include "platform/runtime/main.h"
#include "platform/system/system_paths.h"
#include "platform/system/unique_fd.h"
#include "tests/support/build_tree.h"
#include "tests/support/ready_process.h"
#include "tests/support/temporary_directory.h"

namespace quarn::app {
namespace {

struct Outcome {
  int status;
  std::string output;
  std::string error;
};

// Each test gets its own copy of the program in a file-system bundle, signed service doubles and a
// record file. A double writes the request it received to the record, and takeRecord reads and
// clears it, so a test can check both what the user sees and what was asked of the service.
class Quarn : public ::testing::Test {
protected:
  // The public half of the fixture's key is stored as the signing anchor under the test's system
  // root, and the doubles are signed with the same key, so both sides agree on one key.
  void SetUp() override {
    const auto anchorPath = system::systemPath(system::SystemPath::signingAnchor);
    std::filesystem::create_directories(anchorPath.parent_path());
    anchor_.verifyingKey().writePEM(anchorPath);
    // The nesting matters: three folders above quarn.app must be quarn.fs with a Contents folder,
    // or load would stop before asking the daemon.
    app_ = folder_.path() / "quarn.fs/Contents/Resources/quarn.app";
    std::filesystem::create_directories(app_ / "Contents/MacOS");
    std::filesystem::copy_file(quarn::testing::builtFile(QUARN_PROGRAM), app_ / "Contents/MacOS/quarn");
    auto installer = app_ / "Contents/XPCServices/kx.quarn.app.xpcservice.installer.xpc";
    std::filesystem::create_directories(installer / "Contents/MacOS");
    std::filesystem::copy_file(quarn::testing::builtFile(INSTALLER_DOUBLE), installer / "Contents/MacOS/installer");
    std::ofstream(installer / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>CFBundleIdentifier</key><string>kx.quarn.app.xpcservice.installer</string>"
        << "<key>CFBundleExecutable</key><string>installer</string></dict></plist>\n";
    codesign::StaticCode::create(installer)->sign(anchor_, "kx.quarn.app.xpcservice.installer", "Q8V2LZ7HKN");
    record_ = folder_.path() / "record";
  }

  // Runs the installed copy to its end and returns what it printed. Extra environment entries
  // follow the two that point the program to the test's system root and the record file.
  Outcome quarn(std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
    process::LaunchOptions options;
    options.executable = (app_ / "Contents/MacOS/quarn").string();
    options.arguments = std::move(arguments);
    std::vector<std::string> variables = {"QUARN_SYSTEM_ROOT=" + system::systemRoot().string(),
                                          "QUARN_TEST_INSTALL_RECORD=" + record_.string()};
    variables.insert(variables.end(), environment.begin(), environment.end());
    options.environment = variables;
    options.standardOutput = process::Stdio::capture();
    options.standardError = process::Stdio::capture();
    auto outcome = runtime::blockingWait(process::run(std::move(options)));
    return {outcome.termination.status, outcome.output, outcome.error};
  }

  // A missing file reads as empty text, and removing it is no error, so an empty result means that
  // no request was recorded since the last call.
  std::string takeRecord() {
    std::ifstream in(record_);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(record_);
    return text;
  }

  // Starts a daemon double that gives the same three answers for as long as it runs. The caller
  // must keep the returned pointer while it needs the service.
  std::unique_ptr<testing::ReadyProcess> daemon(const std::string& check, const std::string& load,
                                                const std::string& unload) {
    auto copy = folder_.path() / "daemon";
    // A test may call this many times; copying onto an existing file would throw, so the copy is
    // made and signed on the first call only.
    if (!std::filesystem::exists(copy)) {
      std::filesystem::copy_file(quarn::testing::builtFile(DAEMON_DOUBLE), copy);
      codesign::StaticCode::create(copy)->sign(anchor_, "kx.quarn.app.launchservice.daemon", "Q8V2LZ7HKN");
    }
    testing::ReadyProcess::Options options;
    options.arguments = {copy.string(), check, load, unload, record_.string()};
    auto process = std::make_unique<testing::ReadyProcess>(std::move(options));
    EXPECT_TRUE(process->ready());
    return process;
  }

  codesign::SigningKey anchor_ = codesign::SigningKey::generate();
  testing::TemporaryDirectory folder_{"quarn-app"};
  std::filesystem::path app_;
  std::filesystem::path record_;
};

TEST_F(Quarn, InstallSendsTheComponentsAndForceAndAnswersWithItsStatus) {
  struct Case {
    std::vector<std::string> arguments;
    std::string answer;
    std::string request;
    int status;
    std::string error;
  };
  // The request holds the component bits and the force flag, so "2 1" is the file-system
  // extensions alone with force. "all" followed by "privileged-helpers" stays 3, because adding
  // bit 1 to 3 changes nothing.
  const std::vector<Case> cases = {
      {{"install"}, "ok", "3 0\n", 0, ""},
      {{"install", "--force"}, "ok", "3 1\n", 0, ""},
      {{"install", "-f", "-c", "file-system-extensions"}, "ok", "2 1\n", 0, ""},
      {{"install", "-c", "privileged-helpers"}, "ok", "1 0\n", 0, ""},
      {{"install", "-c", "privileged-helpers", "file-system-extensions"}, "ok", "3 0\n", 0, ""},
      {{"install", "--components", "all", "privileged-helpers"}, "ok", "3 0\n", 0, ""},
      {{"install", "--components", "file-system-extensions", "--force"}, "ok", "2 1\n", 0, ""},
      {{"install"}, "failed:kx.quarn.app.launchservice.daemon,kx.quarn.app.fsmodule.quarn", "3 0\n", 1,
       "Failed to install components: kx.quarn.app.launchservice.daemon, kx.quarn.app.fsmodule.quarn\n"},
      {{"install"}, "failed:", "3 0\n", 1, "Failed to install components: \n"},
  };
  for (const auto& c : cases) {
    auto run = quarn(c.arguments, {"QUARN_TEST_INSTALL_ANSWER=" + c.answer});
    EXPECT_EQ(run.status, c.status) << c.arguments.back();
    EXPECT_EQ(run.error, c.error) << c.arguments.back();
    EXPECT_EQ(run.output, "") << c.arguments.back();
    EXPECT_EQ(takeRecord(), c.request) << c.arguments.back();
  }
}

TEST_F(Quarn, UsageErrorsAndHelp) {
  struct Case {
    std::vector<std::string> arguments;
    // Decides which stream and status are checked: usage errors appear on standard error with a
    // failing status, help on standard output with 0.
    bool usageError;
    std::string shown;  // part of the help or usage message
  };
  const std::vector<Case> cases = {
      {{}, false, "kernel-extension"},
      {{"--help"}, false, "install"},
      {{"log"}, false, "stream"},
      {{"kernel-extension"}, false, "unload"},
      {{"install", "--help"}, false, "Components to install"},
      {{"log", "stream", "--help"}, false, "stream"},
      {{"kernel-extension", "load", "--help"}, false, "load"},
      {{"install", "-c", "everything"}, true, "everything"},
      {{"install", "--verbose"}, true, "--verbose"},
      {{"uninstall"}, true, "uninstall"},
      {{"kernel-extension", "--output", "xml", "check"}, true, "xml"},
      {{"log", "tail"}, true, "tail"},
  };
  for (const auto& c : cases) {
    auto run = quarn(c.arguments);
    // The empty command line has no last argument, and back() on an empty vector is undefined, so
    // that case gets a fixed name.
    const auto& name = c.arguments.empty() ? std::string("quarn") : c.arguments.back();
    if (c.usageError) {
      EXPECT_NE(run.status, 0) << name;
      // 255 is what commands return when a request fails, so this tells a parser rejection from a
      // request that was actually tried.
      EXPECT_NE(run.status, 255) << name;
      EXPECT_NE(run.error.find(c.shown), std::string::npos) << name << ": " << run.error;
    } else {
      EXPECT_EQ(run.status, 0) << name;
      EXPECT_NE(run.output.find(c.shown), std::string::npos) << name << ": " << run.output;
    }
  }
  EXPECT_EQ(takeRecord(), "");  // no request went out
}

TEST_F(Quarn, AnUnreachableServiceIsAnUnexpectedError) {
  // Without the installer bundle and with no daemon double started, neither service can answer.
  std::filesystem::remove_all(app_ / "Contents/XPCServices");
  // The load case gets past locating its bundle, so its failure comes from the request too. The
  // JSON cases show that a failed request is reported as text and no result line is printed.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"install"}, {"kernel-extension", "check"}, {"kernel-extension", "--output", "json", "unload"},
        {"kernel-extension", "--output", "json", "load"}}) {
    auto run = quarn(arguments);
    EXPECT_EQ(run.status, 255) << arguments.back();
    EXPECT_TRUE(run.error.starts_with("Unexpected error: ")) << arguments.back() << ": " << run.error;
    EXPECT_EQ(run.output, "") << arguments.back();
  }
}

TEST_F(Quarn, KernelExtensionAnswersAndExitStatuses) {
  struct Case {
    std::string check, load, unload;
    std::vector<std::string> arguments;
    int status;
    std::string output;
    std::string error;
  };
  // The first three fields are the double's answers to check, load and unload; just the one
  // matching the command matters. The same code can lead to different statuses: -603946981 gives 2
  // as text but 0 as JSON, and -603947002 gives 1 for load but 16 for unload.
  const std::vector<Case> cases = {
      {"notLoaded", "ok", "ok", {"kernel-extension", "check"}, 0, "", "Kernel extension not loaded\n"},
      {"loaded", "ok", "ok", {"kernel-extension", "check"}, 0, "", "Kernel extension loaded: kx.quarn.filesystems.quarn, 5.1\n"},
      {"invalid", "ok", "ok", {"kernel-extension", "check"}, 0, "",
       "Kernel extension loaded, but needs to be reloaded: kx.quarn.filesystems.quarn\n"},
      {"loaded", "ok", "ok", {"kernel-extension", "--output", "json", "check"}, 0,
       "{\"success\":{\"loaded\":{\"identifier\":\"kx.quarn.filesystems.quarn\",\"version\":\"5.1\"}}}\n", ""},
      {"notLoaded", "ok", "ok", {"kernel-extension", "--output", "json", "check"}, 0, "{\"success\":{\"notLoaded\":{}}}\n", ""},
      {"notLoaded", "ok", "ok", {"kernel-extension", "load"}, 0, "", ""},
      {"notLoaded", "loadFailed:-603946981", "ok", {"kernel-extension", "load"}, 2, "",
       "Kernel extension cannot be loaded due to a macOS system policy. The kernel extension might require user approval.\n"},
      {"notLoaded", "loadFailed:-603946981", "ok", {"kernel-extension", "--output", "json", "load"}, 0,
       "{\"failure\":{\"loadFailed\":{\"_0\":-603946981}}}\n", ""},
      {"notLoaded", "loadFailed:-603947002", "ok", {"kernel-extension", "load"}, 1, "",
       "Kernel extension not found. Please use a version of Quarn that supports this version of macOS.\n"},
      {"notLoaded", "bundleNotFound", "ok", {"kernel-extension", "load"}, 1, "",
       "Kernel extension not found. Please use a version of Quarn that supports this version of macOS.\n"},
      {"notLoaded", "bundleDamaged", "ok", {"kernel-extension", "load"}, 255, "", "Failed to load kernel extension: bundleDamaged\n"},
      {"notLoaded", "unloadFailed:-603947007", "ok", {"kernel-extension", "load"}, 255, "",
       "Failed to load kernel extension: unloadFailed(-603947007)\n"},
      {"notLoaded", "loadFailed:5", "ok", {"kernel-extension", "load"}, 255, "", "Failed to load kernel extension: loadFailed(5)\n"},
      {"notLoaded", "initializingSystemInformationFailed", "ok", {"kernel-extension", "load"}, 255, "",
       "Failed to load kernel extension: initializingSystemInformationFailed\n"},
      {"notLoaded", "ok", "ok", {"kernel-extension", "unload"}, 0, "", ""},
      {"notLoaded", "ok", "ok", {"kernel-extension", "--output", "json", "unload"}, 0, "{\"success\":null}\n", ""},
      {"notLoaded", "ok", "-603947007", {"kernel-extension", "unload"}, 1, "",
       "Kernel extension cannot be unloaded. Please unmount all Quarn volumes and try again.\n"},
      {"notLoaded", "ok", "-603947002", {"kernel-extension", "unload"}, 16, "", "Failed to unload kernel extension: -603947002\n"},
      {"notLoaded", "ok", "-603947002", {"kernel-extension", "--output", "json", "unload"}, 0,
       "{\"failure\":{\"unloadFailed\":{\"_0\":-603947002}}}\n", ""},
  };
  for (const auto& c : cases) {
    // Lives for one round, so that the next double, with other answers, can take over the same
    // service name.
    auto double_ = daemon(c.check, c.load, c.unload);
    auto run = quarn(c.arguments);
    const std::string name = c.arguments.back() + " " + c.check + " " + c.load + " " + c.unload;
    EXPECT_EQ(run.status, c.status) << name;
    EXPECT_EQ(run.output, c.output) << name;
    EXPECT_EQ(run.error, c.error) << name;
  }
}

TEST_F(Quarn, LoadAsksForTheBuildOfTheRunningSystem) {
  auto double_ = daemon("notLoaded", "ok", "ok");
  takeRecord();
  // The version comes from an environment variable, so one machine can stand for several systems:
  // 26.0 must lead to folder 26 and 15.4 to folder 15.
  for (const char* version : {"26.0", "15.4"}) {
    EXPECT_EQ(quarn({"kernel-extension", "load"}, {std::string("QUARN_SYSTEM_VERSION=") + version}).status, 0);
    // Takes two characters, so versions added to the list need a two-digit major number.
    const auto major = std::string(version).substr(0, 2);
    EXPECT_EQ(takeRecord(), "file://" + (folder_.path() / "quarn.fs/Contents/Extensions" / major / "quarn.kext").string() + "/\n");
  }
  // Outside a file-system bundle nothing is asked.
  std::filesystem::rename(folder_.path() / "quarn.fs", folder_.path() / "loose");
  // First reached under the renamed folder, then moved directly into the temporary folder, where
  // the three steps up lead out of it.
  app_ = folder_.path() / "loose/Contents/Resources/quarn.app";
  std::filesystem::rename(app_, folder_.path() / "quarn.app");
  app_ = folder_.path() / "quarn.app";
  auto run = quarn({"kernel-extension", "load"});
  EXPECT_NE(run.status, 0);
  // The double still runs, so the empty record shows that load stopped before its request, not
  // that nobody was listening.
  EXPECT_EQ(takeRecord(), "");
}

TEST(SupportsColor, OnlyTerminalsWithoutDumbOrNoColor) {
  // A pseudo-terminal gives a descriptor that isatty accepts even when the tests run without a
  // terminal; the pipe is the counterexample.
  int controller = -1, terminal = -1;
  ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
  system::UniqueFd a(controller), b(terminal);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  system::UniqueFd reader(fds[0]), writer(fds[1]);
  struct Case {
    int fd;
    std::vector<std::string> environment;
    bool color;
  };
  // The value "Dumb" differs in case and so leaves colour on; NO_COLOR counts even with an empty
  // value. The last two show that a pipe refuses colour whatever the environment holds.
  const std::vector<Case> cases = {
      {b.get(), {"TERM=xterm-256color", "HOME=/root"}, true},
      {b.get(), {}, true},
      {b.get(), {"TERM=dumb"}, false},
      {b.get(), {"TERM=Dumb"}, true},
      {b.get(), {"NO_COLOR="}, false},
      {b.get(), {"NO_COLOR=1", "TERM=xterm"}, false},
      {writer.get(), {"TERM=xterm"}, false},
      {writer.get(), {}, false},
  };
  for (const auto& c : cases) {
    // Builds the null-terminated pointer array that supportsColor walks. The pointers refer to
    // strings owned by the case, which outlive the call, and the const_cast is fine because the
    // function only compares them.
    std::vector<char*> environment;
    for (const auto& entry : c.environment) environment.push_back(const_cast<char*>(entry.c_str()));
    environment.push_back(nullptr);
    EXPECT_EQ(supportsColor(c.fd, environment.data()), c.color) << c.environment.size();
  }
}

}  // namespace
}  // namespace quarn::app
