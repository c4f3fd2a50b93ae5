// The large-file uploader against Apache httpd with mod_dav: the temporary
// name and its move into place, and what stays where when it is cancelled,
// fails before the move or has its move refused; against the scripted
// storage fake, a cancel that cuts the upload's request in flight. Waits for
// a pending move run on a manual clock.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>

#include "disk/volume/large_file_uploader.h"
#include "disk/volume/rescue_folder.h"
#include "disk/volume/lock_controller.h"
#include "disk/volume/webdav_volume_connection.h"
#include "disk/volume/resource_node.h"
#include "disk/volume/tests/await.h"
#include "disk/webdav/webdav_connect.h"
#include "platform/prompts/prompts.h"
#include "platform/runloop/run_loop.h"
#include "tests/fake_storage/fake_storage_server.h"
#include "tests/support/apache_server.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/file_contents.h"
#include "tests/support/text_pattern.h"

namespace quarn::disk {
namespace {

namespace fs = std::filesystem;
using testing::awaitState;

// An upload goes to a temporary name on the server and is then moved to its destination. Tests
// build the uploader through the fixture, start its thread, wait for it to finish and look at the
// server's files, the uploader's error, the shared node and the messages shown. Messages reach the
// scripted prompts through the main run loop, so the fixture runs that loop before it counts them.
// The wait before a move runs on clock, which stands still until a test advances it.
// checkedConnection first probes the server, as these tests need one that speaks WebDAV.
std::shared_ptr<TDWebDAVConnect> checkedConnection(const std::string& url) {
  auto connection = std::make_shared<TDWebDAVConnect>(std::make_shared<VQHttpConnectInfo>(), url);
  EXPECT_TRUE(connection->IsDAVServer("", nullptr));
  return connection;
}

class UploaderFixture : public ::testing::Test {
protected:
  UploaderFixture() {
    // The test's thread becomes the main loop, and the scripted prompts must be installed before
    // an uploader can raise a message.
    runloop::RunLoop::current().makeCurrentMain();
    prompts::setPrompts(prompts_);
  }
  ~UploaderFixture() override {
    // Messages still on their way are delivered first, while the prompts and the main loop they
    // need exist; then both are taken away.
    settleMessages();
    prompts_->dismissModelessMessages();
    prompts::setPrompts(nullptr);
    runloop::RunLoop::clearMainForTesting();
  }

  // The messages shown so far, each as its key and arguments.
  std::vector<std::vector<std::string>> messages() {
    // A message of a finished thread may still wait in the run loop, and would be missing from the
    // list.
    settleMessages();
    std::vector<std::vector<std::string>> shown;
    for (const auto& request : prompts_->requests()) {
      if (auto message = std::get_if<prompts::ModelessMessageRequest>(&request)) {
        std::vector<std::string> line{message->titleKey, message->messageKey};
        line.insert(line.end(), message->arguments.begin(), message->arguments.end());
        shown.push_back(line);
      }
    }
    return shown;
  }
  void settleMessages() {
    awaitState([&] {
      // The loop is run inside the condition because this thread runs it nowhere else meanwhile:
      // merely waiting would not get a message shown.
      runloop::RunLoop::current().runFor(std::chrono::milliseconds(1));
      return prompts::outstandingModelessMessages() <= prompts_->shownModelessMessages();
    });
  }

  std::shared_ptr<TDLargeFileUploaderThread> uploader(std::shared_ptr<TDWebDAVConnect> connection,
                                                      const std::string& destination, const std::string& localPath) {
    // The clock and home are handed over as the environment: waits follow the manual clock, and
    // rescued files land below a temporary directory.
    auto upload = TDLargeFileUploaderThread::initWithConnection(connection, node, destination, {&clock, home.path()});
    if (!upload) return nullptr;
    // The node is told of its upload, so the tests can check that it no longer holds the thread
    // once the upload has ended.
    node->setUploadThread(upload);
    upload->setUploadLocalPath(localPath);
    return upload;
  }

  std::shared_ptr<prompts::ScriptedPrompts> prompts_ = std::make_shared<prompts::ScriptedPrompts>();
  time::ManualClock clock;
  quarn::testing::TemporaryDirectory home;
  quarn::testing::TemporaryDirectory local;
  std::shared_ptr<WebDavResourceCache> node = std::make_shared<WebDavResourceCache>();
};

// Satisfies the lock controller, which wants a delegate; an authentication failure does nothing
// here.
class UploaderDelegate : public VolumeDelegate {
public:
  void unmountOnAuthError() override {}
  std::string connectionName() const override { return "Data"; }
};

class LargeFileUploaderApache : public UploaderFixture {
protected:
  // A file of the served folder, owned like the folder so that Apache may
  // replace, move and delete it.
  void serve(std::string_view relative, std::string_view contents) {
    auto path = server.davRoot() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
    struct stat owner {};
    ::stat(server.davRoot().c_str(), &owner);
    // Goes from the file up to, but not including, the served folder, as create_directories may
    // have made the folders in between. The path must lie below davRoot, or the walk would not
    // meet its end.
    for (auto at = path; at != server.davRoot(); at = at.parent_path()) {
      // Changing the owner needs privileges, so a refusal is let pass.
      [[maybe_unused]] int ignored = ::chown(at.c_str(), owner.st_uid, owner.st_gid);
    }
  }
  std::vector<std::string> temporaryNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(server.davRoot())) {
      auto name = entry.path().filename().string();
      if (name.rfind("TamberDiskUploadTemp_", 0) == 0) names.push_back(name);
    }
    // Directory iteration has no fixed order; sorting makes the list comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared ahead of the connections, whose initializers already use its address.
  quarn::testing::ApacheServer server;
  std::shared_ptr<TDWebDAVConnect> connection = checkedConnection(server.baseURL() + "/dav/");
  // Plays another client, which holds locks that connection does not own.
  std::shared_ptr<TDWebDAVConnect> other = checkedConnection(server.baseURL() + "/dav/");
  std::shared_ptr<UploaderDelegate> delegate = std::make_shared<UploaderDelegate>();
  const std::string contents = quarn::testing::textPattern(300000);
  const std::string localPath = (local.path() / "big.bin").string();
};

TEST_F(LargeFileUploaderApache, UploadsThroughATemporaryNameAndMovesIntoPlace) {
  serve("dir/big.bin", "the old contents");
  std::ofstream(localPath, std::ios::binary) << contents;
  // The first name is locked by another upload, the second is the kept copy
  // of an earlier one: neither is taken.
  std::optional<LockDiscovery> othersLock;
  ASSERT_TRUE(other->fileLock("/TamberDiskUploadTemp_big.bin", 300, std::nullopt, othersLock, nullptr));
  serve("TamberDiskUploadTemp_big.bin 1", "kept");

  // The file is open for writing on this volume: its lock goes with the move.
  WebDavVolumeConnection volumeConnection(connection);
  TDLockController controller(volumeConnection, "/Volumes/Data", delegate, clock);
  std::optional<DavError> error;
  ASSERT_TRUE(controller.lock("/dir/big.bin", std::nullopt, &error));

  auto upload = uploader(connection, "/dir/big.bin", localPath);
  ASSERT_TRUE(upload);
  // The plain name is locked and the one with 1 exists, so the search goes on to 2.
  EXPECT_EQ(upload->uploadServerTempPath(), "/TamberDiskUploadTemp_big.bin 2");
  // Must come before the start: the destination is locked through this controller, and a move
  // without its lock would be refused.
  upload->setLockControler(&controller);
  upload->uploadStart();
  upload->waitUntilFinished();
  EXPECT_FALSE(upload->error());
  EXPECT_TRUE(upload->isCompleate());
  EXPECT_TRUE(quarn::testing::fileContents(server.davRoot() / "dir/big.bin") == contents);
  EXPECT_EQ(quarn::testing::fileContents(server.davRoot() / "TamberDiskUploadTemp_big.bin 1"), "kept");
  EXPECT_FALSE(fs::exists(server.davRoot() / "TamberDiskUploadTemp_big.bin 2"));
  EXPECT_EQ(node->uploadThread(), nullptr);
  ASSERT_TRUE(node->webDavResource());
  EXPECT_EQ(node->webDavResource()->fileSize, static_cast<std::int64_t>(contents.size()));
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(fs::exists(localPath));
  EXPECT_TRUE(other->fileUnlock("/TamberDiskUploadTemp_big.bin", othersLock, nullptr));
}

// What stays where when an upload does not end in place.
TEST_F(LargeFileUploaderApache, CancelsFailuresAndRefusedMoves) {
  std::optional<LockDiscovery> othersLock;
  struct Case {
    const char* name;
    bool withLocalFile;
    std::function<void(TDLargeFileUploaderThread&)> whileMoveWaits;  // none: no wait
    // Runs after the files are laid out and before the uploader is built.
    std::function<void()> before;
    std::optional<std::string> errorDomain;
    std::optional<long> errorCode;
    std::string destination;                   // the path that gets the file, or none
    std::vector<std::string> temporaryNames;   // left on the server
    std::vector<std::string> message;          // shown; empty: none
    bool rescued;                              // the local file went to the rescue folder
  };
  const std::string rescued = (home.path() / kRescueFolder / "big.bin").string();
  const Case cases[] = {
      {"cancelled while the move waits", true, [](TDLargeFileUploaderThread& u) { u.uploadCancel(false); }, nullptr,
       std::string(kPOSIXErrorDomain), ECANCELED, "", {}, {}, false},
      {"renamed while the move waits", true,
       [&](TDLargeFileUploaderThread& u) {
         // The new destination is set while the move is still held back. The uploader sleeps on
         // the manual clock, so once the flag is cleared 100 ms must be let pass before it goes
         // on.
         EXPECT_TRUE(u.setDestPath("/dir/renamed.bin"));
         u.setMoveLock(false);
         clock.advance(std::chrono::milliseconds(100));
       },
       nullptr, std::nullopt, std::nullopt, "dir/renamed.bin", {}, {}, false},
      {"no local file", false, nullptr, nullptr, std::string(kUploadErrorDomain), 0, "", {},
       {"TDLargeFileUploaderThread_0", "TDLargeFileUploaderThread_2", "big.bin"}, false},
      {"move refused", true, nullptr,
       [&] { ASSERT_TRUE(other->fileLock("/dir/big.bin", 300, std::nullopt, othersLock, nullptr)); },
       std::string(kConnectErrorDomain), kErrorLocked, "", {"TamberDiskUploadTemp_big.bin"},
       {"TDLargeFileUploaderThread_0", "TDLargeFileUploaderThread_1", "big.bin", rescued}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve("dir/big.bin", "the old contents");
    // Cases share the server and the home folder, so what an earlier one produced is removed.
    fs::remove(server.davRoot() / "dir/renamed.bin");
    fs::remove(rescued);
    fs::remove(localPath);
    if (c.withLocalFile) std::ofstream(localPath, std::ios::binary) << contents;
    if (c.before) c.before();
    // Messages pile up over the cases; the difference tells what this one added.
    auto shownBefore = messages().size();
    auto upload = uploader(connection, "/dir/big.bin", localPath);
    ASSERT_TRUE(upload);
    // Set before the start, or a quick upload could make its move before the test steps in.
    if (c.whileMoveWaits) upload->setMoveLock(true);
    auto sleeps = upload->sleeper().sleepsBegun();
    upload->uploadStart();
    if (c.whileMoveWaits) {
      // Waits for a sleep begun after the start and still going on. Acting earlier could catch the
      // upload in its transfer instead of the wait before the move.
      ASSERT_TRUE(awaitState([&] { return upload->sleeper().sleepsBegun() > sleeps && upload->sleeper().asleep(); }));
      c.whileMoveWaits(*upload);
    }
    upload->waitUntilFinished();
    auto error = upload->error();
    EXPECT_EQ(error ? std::optional(error->domain) : std::nullopt, c.errorDomain);
    EXPECT_EQ(error ? std::optional(error->code) : std::nullopt, c.errorCode);
    EXPECT_EQ(temporaryNames(), c.temporaryNames);
    if (!c.temporaryNames.empty()) {
      // The only complete copy on the server stays, and the outcome names it.
      EXPECT_TRUE(quarn::testing::fileContents(server.davRoot() / c.temporaryNames[0]) == contents);
      // The error may be dereferenced: the one case that leaves a temporary name also expects an
      // error.
      EXPECT_EQ(*infoOf(*error, TDLargeFileUploaderThread::kTemporaryPathKey), "/" + c.temporaryNames[0]);
    }
    // None of the four cases names dir/big.bin as its destination, so the old contents are
    // expected each time.
    EXPECT_TRUE(quarn::testing::fileContents(server.davRoot() / "dir/big.bin") ==
                (c.destination == "dir/big.bin" ? contents : "the old contents"));
    if (!c.destination.empty() && c.destination != "dir/big.bin") {
      EXPECT_TRUE(quarn::testing::fileContents(server.davRoot() / c.destination) == contents);
    }
    auto shown = messages();
    ASSERT_EQ(shown.size() - shownBefore, c.message.empty() ? 0u : 1u);
    if (!c.message.empty()) {
      EXPECT_EQ(shown.back(), c.message);
    }
    EXPECT_EQ(fs::exists(rescued), c.rescued);
    if (c.rescued) {
      EXPECT_TRUE(quarn::testing::fileContents(rescued) == contents);
    }
    EXPECT_EQ(node->uploadThread(), nullptr);
    // Set in the refused case alone. Unlocking through the other client also shows that its lock
    // outlived the attempted move.
    if (othersLock) {
      EXPECT_TRUE(other->fileUnlock("/dir/big.bin", othersLock, nullptr));
      othersLock.reset();
    }
    // A leftover would push a following case to a numbered temporary name, as in the test above.
    for (const auto& name : temporaryNames()) fs::remove(server.davRoot() / name);
  }
}

class LargeFileUploaderFake : public UploaderFixture {};

// A PUT the server never answers is cut by a cancel from another thread, and
// the temporary name is given back.
TEST_F(LargeFileUploaderFake, ACancelCutsTheUploadInFlight) {
  quarn::testing::FakeStorageServer fake;
  fake.seed({{"/dav", {{"dir", true}}}, {"/dav/dir", {{"dir", true}}}});
  auto connection = checkedConnection(fake.url("/dav/"));
  auto localPath = (local.path() / "big.bin").string();
  std::ofstream(localPath, std::ios::binary) << quarn::testing::textPattern(1000);
  // The fake locks only what exists; the temporary name's lock is scripted.
  auto lock = fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock>"
      "<D:locktype><D:write/></D:locktype><D:lockscope><D:exclusive/></D:lockscope><D:depth>0</D:depth>"
      "<D:owner>{}</D:owner><D:timeout>Second-300</D:timeout><D:locktoken><D:href>opaquelocktoken:temporary"
      "</D:href></D:locktoken></D:activelock></D:lockdiscovery></D:prop>",
      connection->user().value_or(""));
  // The PUT would hang for 600 seconds, so the test can end in time only if the cancel breaks the
  // request off.
  fake.script(nlohmann::json::array(
      {{{"method", "LOCK"}, {"status", 200}, {"body", lock}},
       {{"method", "PUT"}, {"hang", true}, {"hang_seconds", 600}}}));
  auto upload = uploader(connection, "/dir/big.bin", localPath);
  ASSERT_TRUE(upload);
  upload->uploadStart();
  // The cancel is given after the PUT has arrived, which makes sure that it meets a request in
  // flight.
  ASSERT_TRUE(awaitState([&] { return fake.requests("PUT").size() == 1; }));
  upload->uploadCancel(false);
  upload->waitUntilFinished();
  ASSERT_TRUE(upload->error());
  EXPECT_EQ(upload->error()->code, ECANCELED);
  auto deletes = fake.requests("DELETE");
  // One DELETE, for the temporary name: the uploader cleans up behind itself although its request
  // was cut.
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_NE(deletes[0]["path"].get<std::string>().find("TamberDiskUploadTemp_big.bin"), std::string::npos);
  EXPECT_TRUE(fs::exists(localPath));
  EXPECT_TRUE(messages().empty());
}

}  // namespace
}  // namespace quarn::disk
