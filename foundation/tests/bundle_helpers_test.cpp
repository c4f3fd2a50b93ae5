/*
 * Checks the bundle helpers against bundles built in temporary directories and against this test
 * program itself. Each test lays out files, opens them as a Bundle and compares the helper's
 * result, and a ScopedCapture shows which failures are logged and which are silent. The signature
 * tests must write the anchor's public key to the system anchor path before they verify anything,
 * because a signature is judged against that key.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "foundation/bundle_helpers.h"
#include "platform/codesign/static_code.h"
#include "platform/log/logger.h"
#include "platform/system/system_paths.h"
#include "tests/support/temporary_directory.h"

namespace quarn::foundation {
namespace {

using bundle::PropertyList;

// Creates the smallest layout the tests need, a Contents/MacOS directory and an Info.plist, and
// returns path so the call can be nested in Bundle::open. No executable is written here; a test
// that needs one adds it.
std::filesystem::path makeBundle(const std::filesystem::path& path, PropertyList::Dictionary info) {
  std::filesystem::create_directories(path / "Contents" / "MacOS");
  bundle::writePropertyList(path / "Contents" / "Info.plist", info);
  return path;
}

TEST(BundleHelpers, VersionIsTheStringValueOnly) {
  testing::TemporaryDirectory dir("helpers");
  struct Case {
    const char* name;
    PropertyList::Dictionary info;
    std::optional<std::string> version;
  };
  // A number is not converted: 14 gives no version, just like a missing key.
  const Case cases[] = {
      {"string", {{"CFBundleVersion", "1.4"}}, "1.4"},
      {"number", {{"CFBundleVersion", 14}}, std::nullopt},
      {"missing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto bundle = bundle::Bundle::open(makeBundle(dir.path() / c.name, c.info));
    EXPECT_EQ(bundleVersion(*bundle), c.version) << c.name;
  }
}

TEST(BundleHelpers, AppExtensionsAreTheAppexBundlesInListingOrder) {
  testing::TemporaryDirectory dir("helpers");
  auto host = makeBundle(dir.path() / "Host.app", {});
  auto extensions = host / "Contents" / "Extensions";
  // The suffix match is case-sensitive, so Upper.APPEX is left out, while the leading dot of
  // .hidden.appex doesn't exclude it.
  for (const char* name : {"B.appex", "A.appex", ".hidden.appex", "Upper.APPEX", "Other.bundle"}) {
    std::filesystem::create_directories(extensions / name);
  }
  // A regular file with the right suffix must be skipped, since an extension has to be a
  // directory.
  std::ofstream(extensions / "plain.appex") << "not a bundle";

  auto bundle = bundle::Bundle::open(host);
  // Appending an empty component adds a trailing separator, and path comparison tells the two
  // forms apart.
  EXPECT_EQ(extensionsURL(*bundle), host / "Contents" / "Extensions" / "");
  std::vector<std::string> expected;
  // Directory iteration has no specified order, so the expected list is built from the same kind
  // of iteration instead of being written out.
  for (const auto& entry : std::filesystem::directory_iterator(extensions)) {
    auto name = entry.path().filename().string();
    if (entry.is_directory() && entry.path().extension() == ".appex") expected.push_back(name);
  }
  std::vector<std::string> found;
  for (const auto& extension : appExtensions(*bundle)) found.push_back(extension.path().filename().string());
  EXPECT_EQ(found, expected);
  // B, A and .hidden make three; the fixed number also keeps two empty lists from passing as
  // equal.
  EXPECT_EQ(found.size(), 3u);

  log::ScopedCapture capture;
  // Bare.app has no Contents/Extensions directory, which gives an empty list and one log line, not
  // an exception.
  auto bare = bundle::Bundle::open(makeBundle(dir.path() / "Bare.app", {}));
  EXPECT_TRUE(appExtensions(*bare).empty());
  auto messages = capture->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("Failed to retreive app extensions: ")) << messages[0];
  EXPECT_EQ(capture->records()[0].category, "foundation");
}

TEST(BundleHelpers, VerifySignatureChecksTheSignatureAndTheRequirement) {
  testing::TemporaryDirectory dir("helpers");
  auto anchor = codesign::SigningKey::generate();
  auto anchorPath = system::systemPath(system::SystemPath::signingAnchor);
  std::filesystem::create_directories(anchorPath.parent_path());
  // Only the public half is stored. The private half stays in anchor and signs the bundle below.
  anchor.verifyingKey().writePEM(anchorPath);
  auto path = makeBundle(dir.path() / "quarn.kext", {{"CFBundleIdentifier", "kx.quarn.kext"}, {"CFBundleExecutable", "quarn"}});
  std::ofstream(path / "Contents" / "MacOS" / "quarn") << "code";
  auto bundle = *bundle::Bundle::open(path);

  log::ScopedCapture capture;
  EXPECT_FALSE(verifySignature(bundle, std::nullopt));  // unsigned
  codesign::StaticCode::create(path)->sign(anchor, "kx.quarn.kext", "TEAM1");
  struct Case {
    std::optional<std::string_view> requirement;
    bool valid;
    const char* logLine;
  };
  // The bundle is signed for TEAM1. A well-formed requirement that doesn't match (TEAM2) is false
  // with no log line, while one that can't be parsed is false with a line.
  const Case cases[] = {
      {std::nullopt, true, nullptr},
      {R"(anchor apple generic and certificate leaf[subject.OU] = "TEAM1")", true, nullptr},
      {R"(anchor apple generic and certificate leaf[subject.OU] = "TEAM2")", false, nullptr},
      {R"(anchor apple generic and)", false, "Failed to create SecRequirement instance"},
  };
  for (const auto& c : cases) {
    // Drops lines from earlier calls, so each row is compared with its own output alone.
    capture->clear();
    EXPECT_EQ(verifySignature(bundle, c.requirement), c.valid) << c.requirement.value_or("none");
    EXPECT_EQ(capture->messages(), c.logLine ? std::vector<std::string>{c.logLine} : std::vector<std::string>{});
  }
  // The Bundle object outlives its files, so verification gets as far as creating the static code
  // and fails there.
  std::filesystem::remove_all(path);
  capture->clear();
  EXPECT_FALSE(verifySignature(bundle, std::nullopt));
  EXPECT_EQ(capture->messages(), std::vector<std::string>{"Failed to create SecStaticCode instance"});
}

// This test program is a bare executable carrying
// tests/support/bare_program_info.plist as its embedded information dictionary.
TEST(BundleHelpers, ABareProgramIsReadThroughItsEmbeddedDictionaryAndItsOwnSignature) {
  EXPECT_EQ(bundleVersion(bundle::Bundle::main()), "11");

  testing::TemporaryDirectory dir("helpers");
  auto program = dir.path() / "program";
  // Signing works on a copy, which leaves the running executable unchanged. The copy keeps the
  // embedded dictionary, hence the same version "11".
  std::filesystem::copy_file("/proc/self/exe", program);
  auto anchor = codesign::SigningKey::generate();
  auto anchorPath = system::systemPath(system::SystemPath::signingAnchor);
  std::filesystem::create_directories(anchorPath.parent_path());
  anchor.verifyingKey().writePEM(anchorPath);
  auto bare = bundle::Bundle::openBare(program);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bundleVersion(*bare), "11");
  EXPECT_FALSE(verifySignature(*bare, std::nullopt));  // unsigned
  codesign::StaticCode::create(program)->sign(anchor, "kx.quarn.tests.program", "TEAM1");
  // The signing identifier kx.quarn.tests.program doesn't begin with the required prefix, so a
  // match shows that the info clause reads the embedded dictionary and not the signature's
  // identifier.
  EXPECT_TRUE(verifySignature(*bare, R"(anchor apple generic and info [CFBundleIdentifier] = "kx.quarn.filesystems.quarn."*)"));
  EXPECT_FALSE(verifySignature(*bare, R"(info [CFBundleIdentifier] = "kx.quarn.filesystems.other."*)"));
}

TEST(BundleHelpers, ExecutableURLIsTheResolvedRunningExecutable) {
  auto url = CommandLine::executableURL();
  EXPECT_TRUE(url.is_absolute());
  // canonical() follows the /proc link, so this holds only if the returned URL has its links
  // resolved too.
  EXPECT_EQ(url, std::filesystem::canonical("/proc/self/exe"));
  EXPECT_EQ(url.filename(), "qn_foundation_tests");
}

}  // namespace
}  // namespace quarn::foundation
