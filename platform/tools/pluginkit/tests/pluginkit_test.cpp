// The pluginkit stand-in run as a program against the test's system root,
// and the registry library the mount stand-in reads.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "platform/runtime/main.h"
#include "platform/tools/pluginkit/plugin_registry.h"
#include "tests/support/build_tree.h"
#include "tests/support/temporary_directory.h"

namespace quarn::pluginkit {
namespace {

// Filled by position in pluginkit() below, so the field order has to match its return statement.
struct Run {
  int status;
  std::string output;
  std::string error;
};

// Starts the built tool as a separate process and blocks until it has ended. Standard output and
// standard error are captured apart, so a test can compare a listing exactly while messages for
// the user land in `error`.
Run pluginkit(std::vector<std::string> arguments) {
  process::LaunchOptions options;
  options.executable = quarn::testing::builtFile(PLUGINKIT_TOOL);
  options.arguments = std::move(arguments);
  options.standardOutput = process::Stdio::capture();
  options.standardError = process::Stdio::capture();
  auto outcome = runtime::blockingWait(process::run(std::move(options)));
  return {outcome.termination.status, outcome.output, outcome.error};
}

// Each test gets its own folder for bundles, but the registry lies at registryPath(), which does
// not depend on the fixture. SetUp therefore clears it, or registrations of an earlier test would
// show up in the next one's listings and counts.
class PluginKit : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::remove(registryPath());
    // A test below puts a directory at the lock path; remove_all copes with a file, a directory or
    // nothing there.
    std::filesystem::remove_all(lockPath());
  }
  static std::filesystem::path lockPath() { return registryPath().string() + ".lock"; }
  // Builds the smallest bundle the tool accepts: a folder with an Info.plist holding the
  // identifier and version 11, hence the "(11)" in expected listings. Tests compare the returned
  // string with registered paths, which works while it is already absolute and lexically normal,
  // the form the tool stores.
  std::string module(const std::string& name, const std::string& identifier) {
    auto path = folder_.path() / name;
    std::filesystem::create_directories(path / "Contents");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the tool can read it.
    std::ofstream(path / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>CFBundleIdentifier</key><string>" << identifier << "</string>"
        << "<key>CFBundleVersion</key><string>11</string></dict></plist>\n";
    return path.string();
  }
  testing::TemporaryDirectory folder_{"pluginkit"};
};

TEST_F(PluginKit, AddQueryRemoveAndElect) {
  const auto local = module("local.appex", "kx.quarn.app.fsmodule.quarn-local");
  const auto copy = module("copy.appex", "kx.quarn.app.fsmodule.quarn-local");
  const auto url = module("url.appex", "kx.quarn.app.fsmodule.quarn");

  // SetUp removed the registry file, so this also checks that listing without a file succeeds in
  // printing nothing.
  EXPECT_EQ(pluginkit({"-m", "-v", "-D", "-i", "kx.quarn.app.fsmodule.quarn-local"}).output, "");
  EXPECT_EQ(pluginkit({"-a", "-v", local}).status, 0);
  EXPECT_EQ(pluginkit({"-a", copy, url}).status, 0);
  // The entry equals the stored one in every field, so the tool skips the update; the first case
  // below, with `local` listed once, shows the result.
  EXPECT_EQ(pluginkit({"-a", local}).status, 0);  // again: still one registration of that path

  struct Case {
    std::vector<std::string> arguments;
    std::string output;
  };
  // With -D both builds of one identifier appear in registration order, and without it just the
  // earlier one. Identifiers are compared whole: asking for "...quarn" does not bring up
  // "...quarn-local", although it is a prefix of it.
  const std::vector<Case> cases = {
      {{"-m", "-v", "-D", "-i", "kx.quarn.app.fsmodule.quarn-local"},
       "+    kx.quarn.app.fsmodule.quarn-local(11)\t" + local + "\n" +
           "+    kx.quarn.app.fsmodule.quarn-local(11)\t" + copy + "\n"},
      {{"-m", "-v", "-i", "kx.quarn.app.fsmodule.quarn-local"},
       "+    kx.quarn.app.fsmodule.quarn-local(11)\t" + local + "\n"},
      {{"-m", "-i", "kx.quarn.app.fsmodule.quarn"}, "+    kx.quarn.app.fsmodule.quarn(11)\n"},
      {{"-m", "-i", "kx.quarn.none"}, ""},
  };
  for (const auto& c : cases) {
    auto run = pluginkit(c.arguments);
    EXPECT_EQ(run.status, 0) << c.arguments.back();
    EXPECT_EQ(run.output, c.output) << c.arguments.back();
  }

  EXPECT_EQ(enabledModuleForType("quarn-local")->path, local);
  // Switches off both registrations of the identifier. If one stayed enabled, the lookup on the
  // next line would still find it.
  EXPECT_EQ(pluginkit({"-e", "ignore", "-i", "kx.quarn.app.fsmodule.quarn-local"}).status, 0);
  EXPECT_FALSE(enabledModuleForType("quarn-local"));
  EXPECT_EQ(pluginkit({"-m", "-i", "kx.quarn.app.fsmodule.quarn-local"}).output,
            "-    kx.quarn.app.fsmodule.quarn-local(11)\n");
  // Needed for the lookups after the removal, which consider enabled registrations alone.
  EXPECT_EQ(pluginkit({"-e", "use", "-i", "kx.quarn.app.fsmodule.quarn-local"}).status, 0);

  // Removal goes by path, not by identifier, so `copy` stays registered and becomes the first
  // enabled build for "quarn-local".
  EXPECT_EQ(pluginkit({"-r", local}).status, 0);
  EXPECT_EQ(pluginkit({"-r", local}).status, 1);  // no longer registered
  EXPECT_EQ(enabledModuleForType("quarn-local")->path, copy);
  EXPECT_EQ(enabledModuleForType("quarn")->path, url);
}

// Distinguishes status 1, where the request was understood but could not be carried out, from 64,
// where the command line itself is wrong. No case may leave a registration behind.
TEST_F(PluginKit, RefusesWhatItCannotRegister) {
  const auto bare = folder_.path() / "bare.appex";
  std::filesystem::create_directories(bare);
  // A complete bundle apart from its name, so the tab in the path is the sole reason to refuse it.
  const auto tabbed = module("tab\tbed.appex", "kx.quarn.app.fsmodule.quarn");
  struct Case {
    std::vector<std::string> arguments;
    int status;
  };
  // Two different modes such as -a and -r are rejected while the options are parsed, before any
  // path is examined. The last case gets as far as the registry and fails because no entry has
  // that identifier.
  const std::vector<Case> cases = {
      {{"-a", bare.string()}, 1},                       // no identifier
      {{"-a", (folder_.path() / "none").string()}, 1},  // nothing there
      {{"-a", tabbed}, 1},                              // would break the listing
      {{"-a"}, 64},
      {{"-m", "extra"}, 64},
      {{"-e", "maybe", "-i", "kx.quarn.x"}, 64},
      {{"-a", "-r", bare.string()}, 64},
      {{"-e", "use", "-i", "kx.quarn.none"}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(pluginkit(c.arguments).status, c.status) << c.arguments.front();
  EXPECT_TRUE(readRegistry().empty());
}

// A user may not change the administrator's registry, yet runs the same
// installation before each mount: what is registered already passes.
TEST_F(PluginKit, AddingWhatIsRegisteredAlreadyNeedsNoChangeOfTheRegistry) {
  const auto local = module("local.appex", "kx.quarn.app.fsmodule.quarn-local");
  const auto url = module("url.appex", "kx.quarn.app.fsmodule.quarn");
  // An assertion that ends the test, since the steps below mean nothing unless `local` is
  // registered.
  ASSERT_EQ(pluginkit({"-a", local}).status, 0);
  // The registry can no longer be locked, as for a user without write access.
  std::filesystem::remove(lockPath());
  // A directory in place of the lock file blocks locking even when the tests run as root, whom
  // file permissions would not stop.
  std::filesystem::create_directory(lockPath());
  EXPECT_EQ(pluginkit({"-a", local}).status, 0);
  // One new path is enough to make the whole call need the lock, so it fails although `local`
  // alone passed just above.
  const auto refused = pluginkit({"-a", local, url});
  EXPECT_EQ(refused.status, 1);
  // Ties the test to the wording of the registry library's message: it has to contain "lock file".
  EXPECT_NE(refused.error.find("lock file"), std::string::npos) << refused.error;
  std::filesystem::remove(lockPath());
  // Just `local` is left: the refused call added nothing.
  EXPECT_EQ(readRegistry().size(), 1u);
}

// Sixteen processes add different paths under one identifier. Were two of them to read the same
// state and each write back its own version, one addition would vanish and the final count would
// fall below 16.
TEST_F(PluginKit, ConcurrentAdditionsAreAllKept) {
  std::vector<std::shared_ptr<process::Process>> children;
  std::vector<std::string> paths;
  for (int i = 0; i < 16; ++i) {
    paths.push_back(module("m" + std::to_string(i) + ".appex", "kx.quarn.app.fsmodule.quarn"));
    process::LaunchOptions options;
    options.executable = quarn::testing::builtFile(PLUGINKIT_TOOL);
    options.arguments = {"-a", paths.back()};
    // Launched without waiting, so that the runs can overlap; waiting here would turn them into a
    // plain sequence.
    children.push_back(process::Process::launch(std::move(options)));
  }
  for (auto& child : children) EXPECT_TRUE(child->waitBlocking().succeeded());
  EXPECT_EQ(registrationsOf("kx.quarn.app.fsmodule.quarn").size(), paths.size());
}

TEST_F(PluginKit, AMalformedRegistryIsAnErrorNamingTheFile) {
  // The registry's folder may not exist yet when this test runs alone, and the stream below does
  // not create it.
  std::filesystem::create_directories(registryPath().parent_path());
  // In turn: an empty file, which unlike an absent one is an error, an array at the top, "plugins"
  // that is no array, an identifier that is no string, and a relative path in an otherwise
  // complete entry.
  for (const char* text : {"", "[]", "{\"plugins\": 3}", "{\"plugins\": [{\"identifier\": 1}]}",
                           "{\"plugins\": [{\"identifier\": \"a\", \"version\": \"1\", \"path\": \"rel\", \"enabled\": true}]}"}) {
    // Opening truncates, so each text replaces the one before it.
    std::ofstream(registryPath()) << text;
    try {
      readRegistry();
      ADD_FAILURE() << "accepted: " << text;
    } catch (const RegistryError& error) {
      EXPECT_NE(std::string(error.what()).find(registryPath().string()), std::string::npos);
    }
    // The same file through the tool: main turns the exception into a message and status 1.
    EXPECT_EQ(pluginkit({"-m"}).status, 1) << text;
  }
}

}  // namespace
}  // namespace quarn::pluginkit
