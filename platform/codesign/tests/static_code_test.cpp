/*
 * Signs throwaway bundles and executables with freshly generated keys, damages or re-signs them,
 * and checks which CodeStatus comes back. The fixture installs the public half of its own key as
 * the system anchor, so code signed with that key meets the anchor clause of a requirement and
 * code signed with another generated key does not. The status helper creates a new StaticCode for
 * each check, so the verdict does not come from the object that did the signing. The last test
 * repeats the round trip through the command line tool and reads its exit statuses.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "platform/bundle/bundle.h"
#include "platform/codesign/static_code.h"
#include "platform/process/process.h"
#include "platform/system/system_paths.h"
#include "tests/support/build_tree.h"
#include "tests/support/temporary_directory.h"

namespace quarn::codesign {
namespace {

// All three clauses must hold: the anchor, the identifier and the team. The cases below break one
// clause at a time and expect requirementNotMet for each.
constexpr auto strictRequirement =
    R"(anchor apple generic and identifier "kx.quarn.tool" and certificate leaf[subject.OU] = "TEAM1")";

class StaticCodeTest : public ::testing::Test {
protected:
  // Also called again inside the case loop to undo the previous change. It rewrites Info.plist and
  // the executable but leaves an existing signature in place, so the caller has to sign again
  // afterwards.
  void SetUp() override {
    auto anchorPath = system::systemPath(system::SystemPath::signingAnchor);
    std::filesystem::create_directories(anchorPath.parent_path());
    anchor.verifyingKey().writePEM(anchorPath);
    app = dir.path() / "Tool.app";
    std::filesystem::create_directories(app / "Contents" / "MacOS");
    bundle::writePropertyList(app / "Contents" / "Info.plist",
                              bundle::PropertyList::Dictionary{{"CFBundleIdentifier", "kx.quarn.tool"},
                                                               {"CFBundleExecutable", "tool"}});
    write(app / "Contents" / "MacOS" / "tool", "#!/bin/sh\n");
  }

  // Replaces the whole file by default; with append the old content stays and the text goes after
  // it.
  static void write(const std::filesystem::path& path, std::string_view text, bool append = false) {
    std::ofstream(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc)) << text;
  }

  // A path that cannot be opened as code counts as notSigned, so callers compare a single value in
  // every case.
  CodeStatus status(const std::filesystem::path& path, const char* requirementText = strictRequirement) {
    auto code = StaticCode::create(path);
    if (!code) return CodeStatus::notSigned;
    auto requirement = Requirement::compile(requirementText);
    EXPECT_TRUE(requirement);
    return code->checkValidity(&*requirement);
  }

  testing::TemporaryDirectory dir{"codesign"};
  // Made once per fixture object, so repeated SetUp calls within one test install the same public
  // key and signatures made with it stay anchored.
  SigningKey anchor = SigningKey::generate();
  std::filesystem::path app;
};

TEST_F(StaticCodeTest, BundleSignedByTheAnchorVerifiesAndEveryChangeBreaksIt) {
  auto code = StaticCode::create(app);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->checkValidity(), CodeStatus::notSigned);
  code->sign(anchor, "kx.quarn.tool", "TEAM1");
  EXPECT_EQ(code->checkValidity(), CodeStatus::valid);
  EXPECT_EQ(status(app), CodeStatus::valid);
  auto facts = code->signingFacts();
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->identifier, "kx.quarn.tool");
  EXPECT_TRUE(facts->signedByAnchor);

  struct Case {
    const char* name;
    std::function<void()> change;
    CodeStatus expected;
  };
  // The first three cases alter signed content and expect modified. The next three re-sign
  // correctly but with one wrong property, so only the requirement fails. The last two damage the
  // signature file itself: still readable but untrue, then not readable at all.
  const Case cases[] = {
      {"changed executable", [&] { write(app / "Contents/MacOS/tool", "#!/bin/sh\nrm -rf /\n"); }, CodeStatus::modified},
      {"changed Info.plist", [&] { write(app / "Contents/Info.plist", "<plist><dict/></plist>", true); }, CodeStatus::modified},
      {"removed Info.plist", [&] { std::filesystem::remove(app / "Contents/Info.plist"); }, CodeStatus::modified},
      {"another team", [&] { code->sign(anchor, "kx.quarn.tool", "TEAM2"); }, CodeStatus::requirementNotMet},
      {"another identifier", [&] { code->sign(anchor, "kx.quarn.other", "TEAM1"); }, CodeStatus::requirementNotMet},
      {"another signer", [&] { code->sign(SigningKey::generate(), "kx.quarn.tool", "TEAM1"); }, CodeStatus::requirementNotMet},
      {"forged statement",
       [&] {
         // The replacement has the same length as the original, so the statement keeps its form
         // and fails on its signature, not on its syntax. If TEAM1 were not in the file, replace
         // would throw instead of letting the case pass unnoticed.
         auto file = app / "Contents/_CodeSignature/CodeSignature";
         std::ifstream in(file);
         std::string text((std::istreambuf_iterator<char>(in)), {});
         text.replace(text.find("TEAM1"), 5, "TEAM2");
         write(file, text);
       },
       CodeStatus::invalidSignature},
      {"garbage statement", [&] { write(app / "Contents/_CodeSignature/CodeSignature", "hello\n"); }, CodeStatus::malformedSignature},
  };
  for (const auto& c : cases) {
    SetUp();  // a fresh, correctly signed bundle
    code->sign(anchor, "kx.quarn.tool", "TEAM1");
    // Proves the starting point is valid, so the status after the change can be put down to that
    // change.
    ASSERT_EQ(status(app), CodeStatus::valid) << c.name;
    c.change();
    EXPECT_EQ(status(app), c.expected) << c.name;
  }
  // Signed by a key that is not the anchor: intact, but not anchored.
  code->sign(SigningKey::generate(), "kx.quarn.tool", "TEAM1");
  // Without a requirement only the signature and the content count. Who signed matters once a
  // requirement has an anchor clause, which the next check leaves out.
  EXPECT_EQ(code->checkValidity(), CodeStatus::valid);
  EXPECT_EQ(status(app, R"(identifier "kx.quarn.tool")"), CodeStatus::valid);
}

TEST_F(StaticCodeTest, ExecutableCarriesItsSignatureAndARunningProcessIsCheckedByItsExecutable) {
  auto tool = dir.path() / "sleeper";
  // Works on a copy in the temporary directory, because signing and the later damage both write to
  // the file.
  std::filesystem::copy_file("/bin/sleep", tool);
  auto code = StaticCode::create(tool);
  ASSERT_TRUE(code);
  EXPECT_FALSE(code->isBundle());
  code->sign(anchor, "kx.quarn.sleeper", "TEAM1");
  code->sign(anchor, "kx.quarn.sleeper", "TEAM1");  // re-signing replaces, it does not stack
  const char* requirement = R"(anchor apple generic and identifier "kx.quarn.sleeper")";
  EXPECT_EQ(status(tool, requirement), CodeStatus::valid);

  process::LaunchOptions sleeper;
  sleeper.executable = tool.string();
  // Ten seconds keeps the child alive while its process is opened and its code looked up.
  sleeper.arguments = {"10"};
  auto child = process::Process::launch(std::move(sleeper));
  auto process = system::PeerProcess::open(child->pid());
  ASSERT_TRUE(process);
  auto running = StaticCode::forProcess(*process);
  // The lookup is finished by now. Killing and reaping the child before the assertions means a
  // failure there leaves no sleeper running, and Linux would refuse to open a running executable
  // for writing further down.
  child->sendSignal(SIGKILL);
  child->waitBlocking();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->path(), tool);
  EXPECT_EQ(running->signingFacts()->identifier, "kx.quarn.sleeper");

  // Opening for both reading and writing keeps the content, so exactly one byte at offset 100
  // changes and the file size stays the same.
  std::fstream file(tool, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(100);
  file.put('\x7f');
  file.close();
  EXPECT_EQ(status(tool, requirement), CodeStatus::modified);
  EXPECT_FALSE(StaticCode::create(dir.path() / "missing"));
  // The identifier contains a space. Signing reports the refusal by throwing, while create answers
  // a missing path with an empty result.
  EXPECT_THROW(code->sign(anchor, "two words", ""), CodeSigningError);
}

TEST_F(StaticCodeTest, ToolMakesAnchorsSignsAndVerifies) {
  // Runs the tool to its end and returns its exit status. A tool ended in another way gives -1,
  // which matches none of the expected values 0, 1 and 2.
  auto run = [](std::vector<std::string> args) {
    process::LaunchOptions tool;
    tool.executable = quarn::testing::builtFile(QUARN_CODESIGN_TOOL);
    tool.arguments = std::move(args);
    tool.standardOutput = process::Stdio::null();
    tool.standardError = process::Stdio::null();
    auto ended = process::Process::launch(std::move(tool))->waitBlocking();
    return ended.reason == process::Termination::Reason::exit ? ended.status : -1;
  };
  auto key = (dir.path() / "key.pem").string(), pub = (dir.path() / "anchor.pem").string();
  ASSERT_EQ(run({"generate-anchor", "--private", key, "--public", pub}), 0);
  // The mask keeps just the nine permission bits, which must be exactly 0600 for the private key.
  EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(run({"verify", "--anchor", pub, app.string()}), 1);
  // No identifier is passed, so the tool takes kx.quarn.tool from Info.plist, and that is what the
  // requirement asks for in the next step.
  ASSERT_EQ(run({"sign", "--key", key, "--team", "TEAM1", app.string()}), 0);
  EXPECT_EQ(run({"verify", "--anchor", pub, "-R", strictRequirement, app.string()}), 0);
  EXPECT_EQ(run({"verify", "-R", strictRequirement, app.string()}), 1);  // the system anchor is another key
  // A requirement that does not compile gives 2, which sets it apart from code that fails its
  // check.
  EXPECT_EQ(run({"verify", "-R", "anchor nobody", app.string()}), 2);
}

}  // namespace
}  // namespace quarn::codesign
