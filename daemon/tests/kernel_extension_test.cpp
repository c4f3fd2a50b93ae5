// The kernel extension's check, load and unload against the kernel-extension
// stand-in of the test's system root, with bundles signed by the test's
// own anchor.
#include <grp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "daemon/kernel_extension.h"
#include "daemon/tests/daemon_fixture.h"
#include "platform/bundle/property_list.h"
#include "platform/log/logger.h"
#include "platform/tools/kext/kext_manager.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/test_user.h"

namespace quarn::daemon {
namespace {

namespace fs = std::filesystem;
namespace States = qnxpc::KernelExtensionStates;
namespace Load = qnxpc::LoadKernelExtensionErrors;
using bundle::PropertyList;

// Used both as CFBundleIdentifier and as the signing identifier of a default bundle, and expected
// back in the states and log lines, so all of these must change together.
constexpr const char* identifier = "kx.quarn.filesystems.quarn.15";

class KernelExtensionTest : public testing::DaemonFixture {
protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    resetKernel();
    log::addSink(capture_);
  }
  // The logger holds the sink beyond this test object, so it is taken out here, or it would go on
  // receiving the lines of later tests.
  void TearDown() override {
    log::removeSink(capture_);
    DaemonFixture::TearDown();
  }

  // The defaults describe a bundle that loads without error; a case overrides just the fields it
  // is about. Designated initializers must follow the order of declaration here. An empty version
  // leaves CFBundleVersion out, and an empty signedAs leaves the bundle unsigned.
  struct BundleSpec {
    // Qualified because inside the struct the plain name means this member, which would then be
    // initialized from itself.
    std::string identifier = quarn::daemon::identifier;
    std::optional<std::string> version = "5.0";
    std::optional<std::string> signedAs = quarn::daemon::identifier;
    std::string team = testing::team;
    PropertyList::Array fileSystemTypes{"quarn"};
  };
  // Builds the bundle under folder_. Signing comes last, once the property list and the executable
  // that the signature has to cover are in place. The identifier in the property list and the one
  // signed are set independently, so they can differ.
  fs::path makeBundle(const std::string& name, const BundleSpec& wanted) {
    const fs::path bundle = folder_.path() / (name + ".kext");
    fs::create_directories(bundle / "Contents" / "MacOS");
    PropertyList::Dictionary info{
        {"CFBundleIdentifier", wanted.identifier},
        {"CFBundleExecutable", "quarn"},
        {"QuarnFileSystemTypes", wanted.fileSystemTypes},
        {"QuarnKernelSettings",
         PropertyList::Dictionary{{KernelExtension::initializedSetting, 0}, {KernelExtension::adminGroupSetting, 0}}}};
    if (wanted.version) info["CFBundleVersion"] = *wanted.version;
    bundle::writePropertyList(bundle / "Contents" / "Info.plist", info);
    std::ofstream(bundle / "Contents" / "MacOS" / "quarn") << "kernel code";
    if (wanted.signedAs) sign(bundle, *wanted.signedAs, wanted.team);
    return bundle;
  }

  // Turns the typed error into a value that a table can compare; no value means success. An
  // exception of another type passes through and fails the test.
  std::optional<qnxpc::LoadKernelExtensionError> load(const fs::path& bundle) {
    try {
      KernelExtension::ensureLoaded(bundle);
    } catch (const qnxpc::LoadKernelExtensionError& error) {
      return error;
    }
    return std::nullopt;
  }
  std::optional<qnxpc::UnloadKernelExtensionError> unload() {
    try {
      KernelExtension::ensureUnloaded();
    } catch (const qnxpc::UnloadKernelExtensionError& error) {
      return error;
    }
    return std::nullopt;
  }
  void resetKernel() {
    for (const auto& [loaded, extension] : kext::loadedExtensions()) kext::unloadExtension(loaded);
    kext::setRefusal(kext::Operation::load, std::nullopt);
    kext::setRefusal(kext::Operation::unload, std::nullopt);
    kext::setFileSystemTypeRegistered("quarn", false);
  }
  // Counts lines that start with the message, so "Load kernel extension " matches whatever follows
  // it but does not match the "Unload kernel extension " lines.
  std::size_t count(std::string_view message) const {
    std::size_t found = 0;
    for (const auto& line : capture_->messages()) found += line.rfind(message, 0) == 0;
    return found;
  }

  std::shared_ptr<log::CaptureSink> capture_ = std::make_shared<log::CaptureSink>();
  quarn::testing::TemporaryDirectory folder_{"quarn-kext"};
};

TEST_F(KernelExtensionTest, CheckTellsLoadedInvalidAndNotLoadedApart) {
  EXPECT_EQ(KernelExtension::checkLoaded(), qnxpc::KernelExtensionState(States::notLoaded{}));
  // Registers no file system type and has a foreign identifier, so the check must still answer
  // notLoaded.
  ASSERT_EQ(kext::loadExtension(makeBundle("other", {.identifier = "kx.other.kext", .fileSystemTypes = {}})), 0);
  EXPECT_EQ(KernelExtension::checkLoaded(), qnxpc::KernelExtensionState(States::notLoaded{}));
  ASSERT_EQ(kext::loadExtension(makeBundle("fuse", {})), 0);
  EXPECT_EQ(KernelExtension::checkLoaded(), qnxpc::KernelExtensionState(States::loaded{identifier, "5.0"}));
  // The extension stays in the loaded list and loses just its file system type, which turns loaded
  // into invalid.
  kext::setFileSystemTypeRegistered("quarn", false);
  EXPECT_EQ(KernelExtension::checkLoaded(), qnxpc::KernelExtensionState(States::invalid{identifier}));
  resetKernel();
  // Here the type is registered but there is no version to report, which also makes it invalid.
  ASSERT_EQ(kext::loadExtension(makeBundle("unversioned", {.version = std::nullopt})), 0);
  EXPECT_EQ(KernelExtension::checkLoaded(), qnxpc::KernelExtensionState(States::invalid{identifier}));
}

TEST_F(KernelExtensionTest, UnloadTable) {
  // Nothing to unload counts as success and leaves just a log line.
  EXPECT_FALSE(unload());
  EXPECT_EQ(count("Kernel extension not loaded"), 1u);
  ASSERT_EQ(kext::loadExtension(makeBundle("fuse", {})), 0);
  kext::setRefusal(kext::Operation::unload, kext::returnInUse);
  EXPECT_EQ(unload(), qnxpc::UnloadKernelExtensionError(qnxpc::UnloadKernelExtensionErrors::unloadFailed{kext::returnInUse}));
  kext::setRefusal(kext::Operation::unload, std::nullopt);
  kext::setFileSystemTypeRegistered("quarn", false);  // invalid ones are unloaded too
  EXPECT_FALSE(unload());
  // Two, because the refused attempt above logged the line as well as the one that succeeded.
  EXPECT_EQ(count("Unload kernel extension kx.quarn.filesystems.quarn.15"), 2u);
  EXPECT_EQ(KernelExtension::checkLoaded(), qnxpc::KernelExtensionState(States::notLoaded{}));
}

TEST_F(KernelExtensionTest, LoadTable) {
  // The settings name the "admin" group; a machine without one gets it.
  if (!quarn::testing::TestUser::available()) GTEST_SKIP() << quarn::testing::TestUser::missingReason();
  // Must run before the lookup below, whose result is dereferenced without a null check.
  quarn::testing::ensureAdministratorGroup();
  const auto adminGroup = static_cast<std::int32_t>(::getgrnam(KernelExtension::adminGroupName)->gr_gid);

  struct Case {
    const char* what;
    // Runs after the reset, so it also puts the kernel into the state the case starts from.
    std::function<fs::path()> prepare;  // the bundle to load
    std::optional<qnxpc::LoadKernelExtensionError> error;
    // No value means the state must not be loaded; notLoaded and invalid both pass.
    std::optional<std::string> loadedVersion;  // afterwards
    // Log lines, so attempts rather than successes: a refused load still counts as one.
    std::size_t unloads, loads;
  };
  const Case cases[] = {
      {"nothing loaded", [&] { return makeBundle("a", {}); }, std::nullopt, "5.0", 0, 1},
      {"the same version loaded, settings not made",
       [&] {
         // Loaded directly through kext, which leaves the settings at 0 and adds nothing to the
         // counts. The call under test then has to make the settings without loading again.
         kext::loadExtension(makeBundle("a", {}));
         return makeBundle("b", {});
       },
       std::nullopt, "5.0", 0, 0},
      {"another version in text only",
       [&] {
         // Versions are compared as text: "5.0" and "5.0.0" differ, so the loaded one is replaced,
         // with one unload and one load.
         kext::loadExtension(makeBundle("a", {}));
         return makeBundle("b", {.version = "5.0.0"});
       },
       std::nullopt, "5.0.0", 1, 1},
      {"an invalid one loaded",
       [&] {
         // The version matches, but an invalid extension is replaced all the same.
         kext::loadExtension(makeBundle("a", {}));
         kext::setFileSystemTypeRegistered("quarn", false);
         return makeBundle("b", {});
       },
       std::nullopt, "5.0", 1, 1},
      {"no bundle", [&] { return folder_.path() / "missing.kext"; }, Load::bundleNotFound{}, std::nullopt, 0, 0},
      {"unsigned", [&] { return makeBundle("a", {.signedAs = std::nullopt}); }, Load::bundleDamaged{}, std::nullopt, 0, 0},
      {"another team", [&] { return makeBundle("a", {.team = "TEAMOTHER"}); }, Load::bundleDamaged{}, std::nullopt, 0,
       0},
      {"another identifier",
       [&] { return makeBundle("a", {.identifier = "kx.quarn.other", .signedAs = "kx.quarn.other"}); },
       Load::bundleDamaged{}, std::nullopt, 0, 0},
      {"no version", [&] { return makeBundle("a", {.version = std::nullopt}); }, Load::bundleDamaged{}, std::nullopt, 0,
       0},
      {"the older one does not unload",
       [&] {
         // The refused unload ends the attempt before any load, so 4.0 stays loaded and the counts
         // are 1 and 0.
         kext::loadExtension(makeBundle("a", {.version = "4.0"}));
         kext::setRefusal(kext::Operation::unload, kext::returnInUse);
         return makeBundle("b", {});
       },
       Load::unloadFailed{kext::returnInUse}, "4.0", 1, 0},
      {"the load fails", [&] {
         // No extension has registered the file system type here, so the refusal is reported;
         // compare the case after the table.
         kext::setRefusal(kext::Operation::load, kext::returnValidation);
         return makeBundle("a", {});
       },
       Load::loadFailed{kext::returnValidation}, std::nullopt, 0, 1},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.what);
    resetKernel();
    capture_->clear();
    // Cases reuse the names "a" and "b"; files left from an earlier bundle, above all a signed
    // one, must not end up in the next.
    fs::remove_all(folder_.path());
    fs::create_directories(folder_.path());
    fs::path bundle = entry.prepare();
    EXPECT_EQ(load(bundle), entry.error);
    auto state = KernelExtension::checkLoaded();
    if (entry.loadedVersion) {
      // Lifted after the state was read, so that the next resetKernel can unload the old
      // extension.
      kext::setRefusal(kext::Operation::unload, std::nullopt);
      EXPECT_EQ(state, qnxpc::KernelExtensionState(States::loaded{identifier, *entry.loadedVersion}));
    } else {
      EXPECT_FALSE(std::holds_alternative<States::loaded>(state));
    }
    EXPECT_EQ(count("Unload kernel extension "), entry.unloads);
    EXPECT_EQ(count("Load kernel extension "), entry.loads);
    if (!entry.error) {
      EXPECT_EQ(kext::readSetting(KernelExtension::adminGroupSetting), adminGroup);
      EXPECT_EQ(kext::readSetting(KernelExtension::initializedSetting), 1);
    }
  }

  // A failed load while the file system is registered (here by an extension
  // of another identifier) counts as loaded, and the settings step follows.
  resetKernel();
  // Keeps the default type list, so loading it registers "quarn" although the identifier is
  // foreign.
  ASSERT_EQ(kext::loadExtension(makeBundle("other", {.identifier = "kx.other.fuse"})), 0);
  kext::setRefusal(kext::Operation::load, kext::returnValidation);
  EXPECT_FALSE(load(makeBundle("c", {})));
  EXPECT_EQ(kext::readSetting(KernelExtension::initializedSetting), 1);

  // Settings made once are left alone.
  resetKernel();
  ASSERT_FALSE(load(makeBundle("d", {})));
  // A value the settings step would not write itself. Bundle "e" has the same version as "d", so
  // nothing is reloaded, and 4242 survives only if the initialized setting, already 1, makes the
  // step skip.
  kext::writeSetting(KernelExtension::adminGroupSetting, 4242);
  ASSERT_FALSE(load(makeBundle("e", {})));
  EXPECT_EQ(kext::readSetting(KernelExtension::adminGroupSetting), 4242);

  // The path is resolved once: the loaded path is the real bundle, not the link.
  resetKernel();
  const fs::path real = makeBundle("f", {});
  const fs::path link = folder_.path() / "link.kext";
  fs::create_directory_symlink(real, link);
  ASSERT_FALSE(load(link));
  // canonical is applied to the expected path too, since the temporary folder may itself lie
  // behind a link.
  EXPECT_EQ(kext::loadedExtensions().at(identifier).path, fs::canonical(real).string());
}

}  // namespace
}  // namespace quarn::daemon
