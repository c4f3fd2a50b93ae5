// The root side of job blessing in this process, real callers in their own
// processes: a signed bundle that carries a signed helper.
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <fstream>

#include <fmt/format.h>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bundle/property_list.h"
#include "platform/codesign/static_code.h"
#include "platform/launchd/job_blessing_server.h"
#include "platform/process/process.h"
#include "platform/runtime/main.h"
#include "platform/system/system_paths.h"
#include "platform/usfs/tests/kernel_fixture.h"
#include "platform/xpc/service_launcher.h"
#include "tests/support/build_tree.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/test_user.h"

namespace quarn::launchd {
namespace {

using codesign::SigningKey;
using codesign::StaticCode;

constexpr const char* helperLabel = "kx.quarn.tests.blessed-helper";
constexpr const char* callerIdentifier = "kx.quarn.tests.blessing-caller";
constexpr const char* team = "Q8V2LZ7HKN";

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the blessing server inside the test process and the caller as a child process built into a
// bundle under folder_. A test prepares the bundle in a fixed order: makeCaller, then signHelper
// and signCaller as the case needs, then bless. Signing has to follow makeCaller, which copies
// unsigned programs and a new Info.plist over the old ones.
class JobBlessing : public ::testing::Test {
protected:
  void SetUp() override {
    // The tests share these system folders, so what an earlier test installed has to go. Several
    // tests also check that a refused blessing leaves the folders absent, which needs them absent
    // at the start.
    for (auto which : {system::SystemPath::privilegedHelperTools, system::SystemPath::launchDaemons}) {
      std::filesystem::remove_all(system::systemPath(which));
    }
    std::filesystem::create_directories(system::systemPath(system::SystemPath::signingAnchor).parent_path());
    // Each test generates its own anchor key, so the verifying half is written out before the
    // server exists and before a request can be judged against it.
    anchor_.verifyingKey().writePEM(system::systemPath(system::SystemPath::signingAnchor));
    // This loader records the label and starts nothing. It takes the lock because the server may
    // call it on another thread than the one that reads loaded_.
    server_ = std::make_unique<JobBlessingServer>(JobBlessingServer::bindServiceSocket(), [this](const std::string& label) {
      std::lock_guard lock(mutex_);
      loaded_.push_back(label);
    });
  }
  void TearDown() override { server_.reset(); }

  // A caller bundle; `declare` adds SMPrivilegedExecutables for the helper.
  std::filesystem::path makeCaller(bool declare = true) {
    auto contents = folder_.path() / "Caller.app/Contents";
    std::filesystem::create_directories(contents / "MacOS");
    std::filesystem::create_directories(contents / "Library/LaunchServices");
    // Overwriting lets a test call makeCaller once per case on the same bundle; without it the
    // second copy would fail because the file exists.
    std::filesystem::copy_file(quarn::testing::builtFile(BLESSING_CALLER), contents / "MacOS/caller", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(quarn::testing::builtFile(BLESSED_HELPER), contents / "Library/LaunchServices" / helperLabel,
                               std::filesystem::copy_options::overwrite_existing);
    bundle::PropertyList::Dictionary info{{"CFBundleIdentifier", callerIdentifier},
                                          {"CFBundleExecutable", "caller"}};
    // The requirement ties the helper to both its identifier and its team, so a helper signed by
    // the right key under another identifier still fails it.
    if (declare) {
      info["SMPrivilegedExecutables"] = bundle::PropertyList::Dictionary{
          {helperLabel, fmt::format("anchor apple generic and identifier \"{}\" and certificate leaf[subject.OU] = \"{}\"",
                                    helperLabel, team)}};
    }
    bundle::writePropertyList(contents / "Info.plist", bundle::PropertyList(info));
    return contents.parent_path();
  }
  // Signs the copy inside the bundle, not the built program, so other cases start again from the
  // unsigned build.
  void signHelper(const SigningKey& key, const std::string& identifier) {
    StaticCode::create(folder_.path() / "Caller.app/Contents/Library/LaunchServices" / helperLabel)->sign(key, identifier, team);
  }
  // Signs the bundle as a whole, so Info.plist with its helper declaration has to be final by now.
  void signCaller(const SigningKey& key, const std::string& identifier) {
    StaticCode::create(folder_.path() / "Caller.app")->sign(key, identifier, team);
  }

  // Runs the caller, as `user` when one is given; its output line.
  std::string bless(const std::string& label = helperLabel, const testing::TestUser* user = nullptr) {
    process::LaunchOptions options;
    options.executable = (folder_.path() / "Caller.app/Contents/MacOS/caller").string();
    options.arguments = {label};
    // Without a user the caller runs as the test process does. With one, setpriv becomes the
    // program that is started, and it runs the caller with the label as its last argument.
    if (user) {
      // The user reaches the caller and the service's socket.
      for (const auto& folder : {folder_.path(), system::systemRoot()}) {
        std::filesystem::permissions(folder, std::filesystem::perms(0755));
      }
      // Sets real and effective ids together, so the caller keeps none of the test's own identity.
      // --init-groups loads the user's supplementary groups, "admin" among them for an
      // administrator, and "--" ends setpriv's own options.
      options.arguments = {"--reuid=" + std::to_string(user->uid()), "--regid=" + std::to_string(user->gid()),
                           "--init-groups", "--", options.executable, label};
      options.executable = "/usr/bin/setpriv";
    }
    options.standardOutput = process::Stdio::capture();
    // Waits for the caller to end. Its exit status is dropped, as the printed line already tells
    // "ok" from a reason.
    auto outcome = runtime::blockingWait(process::run(std::move(options)));
    return outcome.output;
  }

  // Returns a copy taken under the lock, so a test can compare it while the server is still
  // running.
  std::vector<std::string> loaded() {
    std::lock_guard lock(mutex_);
    return loaded_;
  }

  SigningKey anchor_ = SigningKey::generate();
  testing::TemporaryDirectory folder_{"blessing"};
  std::mutex mutex_;
  std::vector<std::string> loaded_;
  // Declared after mutex_ and loaded_, which its callback uses: members are destroyed in reverse
  // order, so the server goes first even without TearDown.
  std::unique_ptr<JobBlessingServer> server_;
};

TEST_F(JobBlessing, InstallsAndLoadsTheHelperOfAnAuthorizedCaller) {
  makeCaller();
  signHelper(anchor_, helperLabel);
  signCaller(anchor_, callerIdentifier);
  EXPECT_EQ(bless(), "ok\n");

  const auto tool = system::systemPath(system::SystemPath::privilegedHelperTools) / helperLabel;
  const auto list = system::systemPath(system::SystemPath::launchDaemons) / (std::string(helperLabel) + ".plist");
  EXPECT_EQ(readFile(tool), readFile(folder_.path() / "Caller.app/Contents/Library/LaunchServices" / helperLabel));
  struct stat status {};
  ASSERT_EQ(::stat(tool.c_str(), &status), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so equality with
  // 0755 also shows that none of those is set.
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(list.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_EQ(*bundle::readPropertyList(list).string("Label"), helperLabel);
  EXPECT_EQ(StaticCode::create(tool)->checkValidity(), codesign::CodeStatus::valid);
  // Needs no waiting: the caller printed "ok" only after the loader had run, which is also why a
  // throwing loader can still refuse the blessing.
  EXPECT_EQ(loaded(), std::vector<std::string>{helperLabel});

  EXPECT_EQ(bless(), "ok\n");  // a second blessing replaces the job
  // Two entries show that an identical helper is loaded again instead of being skipped as already
  // installed.
  EXPECT_EQ(loaded().size(), 2u);
  EXPECT_TRUE(std::filesystem::is_empty(system::systemPath(system::SystemPath::privilegedHelperTools)) == false);
  for (const auto& entry : std::filesystem::directory_iterator(system::systemPath(system::SystemPath::launchDaemons))) {
    EXPECT_EQ(entry.path().filename(), std::string(helperLabel) + ".plist");  // no temporary left behind
  }
}

TEST_F(JobBlessing, RefusesWhatTheSignaturesDoNotAllow) {
  const auto otherKey = SigningKey::generate();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string label;
    std::string reason;
  };
  // The cases share one bundle and run in this order. Each rebuilds and signs it afresh, and the
  // unsigned case deletes it first, so that no signature of the case before is left in it. The
  // last two leave the signatures valid and vary the label alone, which separates a malformed
  // label from a well-formed one that the caller does not declare.
  const std::vector<Case> cases = {
      {"caller signed as another program",
       [&] { makeCaller(); signHelper(anchor_, helperLabel); signCaller(anchor_, "kx.quarn.tests.other"); },
       helperLabel, "is not an authorized client"},
      {"caller not signed by the anchor",
       [&] { makeCaller(); signHelper(anchor_, helperLabel); signCaller(otherKey, callerIdentifier); },
       helperLabel, "is not an authorized client"},
      {"caller unsigned",
       [&] { std::filesystem::remove_all(folder_.path() / "Caller.app"); makeCaller(); signHelper(anchor_, helperLabel); },
       helperLabel, "is not validly signed"},
      {"caller declares no helper",
       [&] { makeCaller(false); signHelper(anchor_, helperLabel); signCaller(anchor_, callerIdentifier); },
       helperLabel, "does not declare the privileged executable"},
      {"helper not signed by the anchor",
       [&] { makeCaller(); signHelper(otherKey, helperLabel); signCaller(anchor_, callerIdentifier); },
       helperLabel, "does not satisfy the caller's requirement"},
      {"helper signed as another program",
       [&] { makeCaller(); signHelper(anchor_, "kx.quarn.tests.other"); signCaller(anchor_, callerIdentifier); },
       helperLabel, "does not satisfy the caller's requirement"},
      {"label that is a path",
       [&] { makeCaller(); signHelper(anchor_, helperLabel); signCaller(anchor_, callerIdentifier); },
       "../../etc/passwd", "is not a job label"},
      {"label of no shipped helper",
       [&] { makeCaller(); signHelper(anchor_, helperLabel); signCaller(anchor_, callerIdentifier); },
       "kx.quarn.tests.none", "does not declare the privileged executable"},
  };
  // An installed helper stays as it is when a later blessing is refused.
  const auto tool = system::systemPath(system::SystemPath::privilegedHelperTools) / helperLabel;
  // SetUp removed this folder and no blessing has recreated it yet, so the stream below would
  // otherwise fail to open the file.
  std::filesystem::create_directories(tool.parent_path());
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // first case runs. It is no valid program, which makes any replacement show up in the
  // comparison.
  std::ofstream(tool) << "installed";
  for (const auto& c : cases) {
    c.arrange();
    auto reply = bless(c.label);
    // Searches for a fragment, since the full reply also carries details such as paths; the case
    // name and reply are printed on a mismatch.
    EXPECT_NE(reply.find(c.reason), std::string::npos) << c.name << ": " << reply;
    EXPECT_EQ(readFile(tool), "installed") << c.name;
  }
  EXPECT_TRUE(loaded().empty());
  EXPECT_FALSE(std::filesystem::exists(system::systemPath(system::SystemPath::launchDaemons) /
                                       (std::string(helperLabel) + ".plist")));
}

// Reinstalling the helper restarts a root service that every user relies on:
// only root and the group "admin" may, whatever the caller's signature.
TEST_F(JobBlessing, OnlyAnAdministratorMayBless) {
  if (!testing::TestUser::available()) GTEST_SKIP() << testing::TestUser::missingReason();
  testing::ensureAdministratorGroup();
  makeCaller();
  signHelper(anchor_, helperLabel);
  signCaller(anchor_, callerIdentifier);
  const auto tools = system::systemPath(system::SystemPath::privilegedHelperTools);
  const auto daemons = system::systemPath(system::SystemPath::launchDaemons);

  // Belongs to no administrator group, while the bundle is validly signed throughout, so the user
  // is the one thing left to refuse.
  testing::TestUser user;
  const auto reply = bless(helperLabel, &user);
  EXPECT_NE(reply.find(fmt::format("not authorized: installing a privileged helper needs an administrator, and user {} "
                                   "is none",
                                   user.uid())),
            std::string::npos)
      << reply;
  EXPECT_NE(reply.find("group \"admin\""), std::string::npos) << reply;
  EXPECT_TRUE(loaded().empty());
  EXPECT_FALSE(std::filesystem::exists(tools)) << "nothing is touched, not even the folders";
  EXPECT_FALSE(std::filesystem::exists(daemons));

  // Uses the same untouched bundle as the refused attempt, so success here comes from the group
  // alone. The single entry in loaded() then belongs to this blessing.
  testing::TestUser administrator({"admin"});
  EXPECT_EQ(bless(helperLabel, &administrator), "ok\n");
  EXPECT_EQ(loaded(), std::vector<std::string>{helperLabel});
}

// Root writes nothing of a helper before it passed its checks: neither one
// too large to be a helper (sparse, so it costs the caller nothing), nor an
// unsigned one, nor a pipe that would never end.
TEST_F(JobBlessing, AHelperThatFailsItsChecksNeverReachesRootsDisk) {
  const auto services = folder_.path() / "Caller.app/Contents/Library/LaunchServices";
  const auto helper = services / helperLabel;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string reason;
  };
  // The limit is 512 << 20 = 536870912 bytes, and the first case grows the helper to 536870913,
  // one byte past it. The unsigned case changes nothing because makeCaller already leaves the
  // helper unsigned. The pipe has no writer, so a server that opened it for a plain blocking read
  // would hang instead of answering.
  const std::vector<Case> cases = {
      {"larger than any helper",
       [&] { std::filesystem::resize_file(helper, (std::uintmax_t{512} << 20) + 1); },
       "more than the 536870912 a helper may"},
      {"unsigned", [] {}, "does not satisfy the caller's requirement"},
      {"a pipe",
       [&] {
         std::filesystem::remove(helper);
         ASSERT_EQ(::mkfifo(helper.c_str(), 0644), 0);
       },
       "is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from an empty place so that a helper resized or replaced by the previous case cannot
    // influence this one.
    std::filesystem::remove_all(folder_.path() / "Caller.app");
    makeCaller();
    signCaller(anchor_, callerIdentifier);  // the helper's bytes are not part of the caller's signature
    c.arrange();
    const auto reply = bless();
    EXPECT_NE(reply.find(c.reason), std::string::npos) << reply;
    // Checked inside the loop, so a case that created the folder is named by the trace. The
    // folder's absence also rules out a temporary file left in it.
    EXPECT_FALSE(std::filesystem::exists(system::systemPath(system::SystemPath::privilegedHelperTools)));
  }
  EXPECT_TRUE(loaded().empty());
}

TEST_F(JobBlessing, ALoaderThatFailsRefusesTheBlessing) {
  // The old server has to be gone before the service socket is bound again; assigning directly
  // would bind the new one while the old still served.
  server_.reset();
  server_ = std::make_unique<JobBlessingServer>(JobBlessingServer::bindServiceSocket(),
                                                [](const std::string&) { throw std::runtime_error("no such job"); });
  makeCaller();
  signHelper(anchor_, helperLabel);
  signCaller(anchor_, callerIdentifier);
  // The loader's exception text has to reach the caller as part of the reply, not end the server
  // or get lost.
  EXPECT_NE(bless().find("loading the job kx.quarn.tests.blessed-helper failed: no such job"), std::string::npos);
}

TEST_F(JobBlessing, SilentAndMalformedPeersDelayNoOne) {
  makeCaller();
  signHelper(anchor_, helperLabel);
  signCaller(anchor_, callerIdentifier);
  auto connect = [] {
    auto socket = xpc::connectMachService(std::string(jobBlessingService));
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns the
    // socket.
    EXPECT_TRUE(socket) << std::strerror(errno);
    return socket;
  };
  // Keeps the connections open until the test ends; closing them early would let the server finish
  // with them and prove nothing about waiting peers.
  std::vector<system::UniqueFd> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(connect());
  auto flood = connect();  // a request line that never ends
  // 4096 bytes without a line feed, so the server can find no complete request in them and has to
  // give up on its own.
  std::string junk(4096, 'x');
  ::send(flood.get(), junk.data(), junk.size(), MSG_NOSIGNAL);
  // Nine connections are open at this point, eight silent and one flooding, and a server that
  // handled them strictly in turn would be stuck on the first.
  EXPECT_EQ(bless(), "ok\n");
  // Zeroed, and read one byte short of its size, so the reply stays terminated when it becomes a
  // string.
  char reply[64] = {};
  EXPECT_GT(::recv(flood.get(), reply, sizeof reply - 1, 0), 0);
  EXPECT_EQ(std::string(reply), "error no blessing request\n");
}

// A disk that fails its helper: reading "/unreadable/<label>" fails with an
// I/O error; "/shrinking/<label>" says it holds more than it gives.
class FailingDisk : public usfs::testing::MemoryDelegate {
public:
  usfs::CallbackResult<usfs::AttributeDictionary> attributesOfItemAtPath(const std::string& path,
                                                                         const usfs::FileHandle& handle) override {
    auto attributes = MemoryDelegate::attributesOfItemAtPath(path, handle);
    // The prefix ends in a slash, so the files inside are affected but not the folder itself. The
    // file holds the 6 bytes of "helper" while its size claims 65536, so a copy reaches the end
    // early.
    if (attributes && path.starts_with("/shrinking/")) attributes->insert_or_assign(std::string(usfs::kFileSize), "65536");
    return attributes;
  }
  usfs::CallbackResult<std::int32_t> readFileAtPath(const std::string& path, const usfs::FileHandle& handle,
                                                    std::span<char> buffer, std::int64_t offset) override {
    // Fails the read alone; the attributes stay truthful, so the helper looks ordinary until its
    // contents are wanted.
    if (path.starts_with("/unreadable/")) return usfs::posixFailure(EIO);
    return MemoryDelegate::readFileAtPath(path, handle, buffer, offset);
  }
};

TEST_F(JobBlessing, AHelperThatCannotBeReadIsToldApartFromOneThatShrank) {
  REQUIRE_FUSE();
  auto disk = std::make_shared<FailingDisk>();
  for (const char* folder : {"/unreadable", "/shrinking"}) {
    disk->addDirectory(folder);
    disk->addFile(std::string(folder) + "/" + helperLabel, "helper");
  }
  usfs::testing::KernelVolume volume(disk);
  MOUNT_OR_FAIL(volume);
  // Each case also forbids the other's wording, so one catch-all message naming both causes would
  // not pass.
  struct Case {
    const char* folder;
    const char* reason;
    const char* notSaid;
  } cases[] = {
      {"/unreadable", "failed: Input/output error", "shrank"},
      {"/shrinking", "shrank while it was copied", "Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    makeCaller();
    signHelper(anchor_, helperLabel);
    signCaller(anchor_, callerIdentifier);
    // The bundle's helpers live on the failing disk.
    const auto services = folder_.path() / "Caller.app/Contents/Library/LaunchServices";
    // The signed copy is replaced by a link to the disk, whose helper is unsigned text. The
    // expected reasons therefore also show that a copying failure is reported before any signature
    // check.
    std::filesystem::remove_all(services);
    std::filesystem::create_directory_symlink(volume.path(c.folder), services);
    auto reply = bless();
    EXPECT_NE(reply.find(c.reason), std::string::npos) << reply;
    EXPECT_EQ(reply.find(c.notSaid), std::string::npos) << reply;
    // Removes the link and not what it points to. Left in place, it would lead the next makeCaller
    // to copy the helper onto the mounted disk.
    std::filesystem::remove(services);
  }
  EXPECT_TRUE(loaded().empty());
}

}  // namespace
}  // namespace quarn::launchd
