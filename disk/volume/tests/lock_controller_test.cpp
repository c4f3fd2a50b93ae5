// The lock controller against Apache httpd with mod_dav, its refresh thread
// driven by a manual clock: counted opens, refreshes with the held token,
// refusals, disposal, and a main thread that is never stuck behind a
// message about a lost lock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>

#include <fmt/format.h>

#include "disk/volume/lock_controller.h"
#include "disk/volume/webdav_volume_connection.h"
#include "disk/volume/tests/apache_volume.h"
#include "disk/volume/tests/await.h"
#include "disk/volume/tests/scripted_connection.h"
#include "disk/webdav/webdav_connect.h"
#include "platform/prompts/prompts.h"
#include "platform/runloop/run_loop.h"
#include "tests/support/apache_server.h"

namespace quarn::disk {
namespace {

using namespace std::chrono_literals;
using testing::awaitState;

class Delegate : public VolumeDelegate {
public:
  void unmountOnAuthError() override { ++unmounts; }
  std::string connectionName() const override { return "Data"; }
  std::atomic<int> unmounts{0};
};

// A message box that stays open, running the main loop as a modal window
// does, until the test closes it; it runs `whileOpen` once it is up.
class ModalPrompts : public prompts::Prompts {
public:
  prompts::LoginFormAnswer loginForm(const prompts::LoginFormRequest&) override { return {}; }
  prompts::WebLoginAnswer webLogin(const prompts::WebLoginRequest&) override { return {}; }
  void modelessMessage(const prompts::ModelessMessageRequest&, std::function<void()>) override {}
  int alert(const prompts::AlertRequest& request) override {
    shown.push_back(request);
    if (whileOpen) runloop::RunLoop::current().post(whileOpen);
    runloop::RunLoop::current().runUntil([this] { return closed; });
    return 1000;
  }
  std::vector<prompts::AlertRequest> shown;
  std::function<void()> whileOpen;
  bool closed = false;
};

// Takes a lock as an open does, moving the clock past each pause before a
// LOCK is sent again.
std::optional<LockDiscovery> lockPastRetryPauses(TDLockController& controller, time::ManualClock& clock,
                                                 const std::string& path, ErrorOut error) {
  auto taken = std::async(std::launch::async, [&] { return controller.lock(path, std::nullopt, error); });
  std::uint64_t moved = 0;
  while (taken.wait_for(1ms) != std::future_status::ready) {
    if (controller.retryPause().asleep() && controller.retryPause().sleepsBegun() > moved) {
      moved = controller.retryPause().sleepsBegun();
      clock.advance(TDLockController::kLockRetryPause);
    }
  }
  return taken.get();
}

class LockControllerApache : public ::testing::Test {
protected:
  LockControllerApache()
      : connection(std::make_shared<TDWebDAVConnect>(std::make_shared<VQHttpConnectInfo>(), server.baseURL() + "/dav/")),
        volumeConnection(connection) {
    runloop::RunLoop::current().makeCurrentMain();
    prompts::setPrompts(modal);
  }
  ~LockControllerApache() override {
    controller.reset();
    prompts::setPrompts(nullptr);
    runloop::RunLoop::clearMainForTesting();
  }
  void SetUp() override {
    std::optional<DavError> error;
    ASSERT_TRUE(connection->IsDAVServer("", &error));
    for (const char* name : {"a.txt", "b.txt"}) writeFile(name);
    controller = std::make_unique<TDLockController>(volumeConnection, "/Volumes/Data", delegate, clock);
    ASSERT_TRUE(awaitState([&] { return controller->sleeper().asleep(); }));
  }

  void writeFile(const std::string& name) {
    auto path = server.davRoot() / name;
    std::ofstream(path) << "contents";
    struct stat owner {};
    ::stat(server.davRoot().c_str(), &owner);
    [[maybe_unused]] int ignored = ::chown(path.c_str(), owner.st_uid, owner.st_gid);
  }
  std::size_t sent(const std::string& method, const std::string& name) {
    auto prefix = method + " /dav/" + name + " ";
    auto log = server.accessLog();
    return static_cast<std::size_t>(
        std::count_if(log.begin(), log.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
  }
  // Moves the clock while the thread pauses, and waits for its next pass.
  void advanceAndAwaitPass(time::Duration by) {
    auto pauses = controller->sleeper().sleepsBegun();
    clock.advance(by);
    ASSERT_TRUE(awaitState([&] {
      // A message on the main thread is answered meanwhile.
      runloop::RunLoop::current().runFor(1ms);
      return controller->sleeper().sleepsBegun() > pauses && controller->sleeper().asleep();
    }));
  }
  std::optional<LockDiscovery> serverLock(const std::string& name) {
    std::optional<DavError> error;
    return connection->getLock("/" + name, &error);
  }

  quarn::testing::ApacheServer server;
  std::shared_ptr<TDWebDAVConnect> connection;
  WebDavVolumeConnection volumeConnection;
  time::ManualClock clock;
  std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
  std::shared_ptr<ModalPrompts> modal = std::make_shared<ModalPrompts>();
  std::unique_ptr<TDLockController> controller;
};

TEST_F(LockControllerApache, ThreeOpensSendOneLockAndTheThirdCloseUnlocks) {
  std::optional<DavError> error;
  auto first = controller->lock("/a.txt", std::nullopt, &error);
  ASSERT_TRUE(first) << (error ? error->code : 0);
  auto second = controller->lock("/a.txt", std::nullopt, &error);
  auto third = controller->lock("/a.txt", std::nullopt, &error);
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second->locktoken, first->locktoken);
  EXPECT_EQ(third->locktoken, first->locktoken);
  EXPECT_EQ(serverLock("a.txt")->locktoken, first->locktoken);
  EXPECT_TRUE(controller->unlock("/a.txt", &error));
  EXPECT_TRUE(controller->unlock("/a.txt", &error));
  EXPECT_TRUE(controller->isLock("/a.txt"));
  EXPECT_TRUE(serverLock("a.txt")) << "two closes leave the lock";
  EXPECT_TRUE(controller->unlock("/a.txt", &error));
  EXPECT_FALSE(controller->isLock("/a.txt"));
  EXPECT_FALSE(controller->getDiscovery("/a.txt"));
  EXPECT_FALSE(serverLock("a.txt"));
  ASSERT_TRUE(awaitState([&] { return sent("UNLOCK", "a.txt") == 1; }));
  EXPECT_EQ(sent("LOCK", "a.txt"), 1u);
}

TEST_F(LockControllerApache, ALockIsRefreshedWithItsTokenAtTheFirstPassAfterOneHundredFiftySeconds) {
  std::optional<DavError> error;
  auto held = controller->lock("/a.txt", std::nullopt, &error);
  ASSERT_TRUE(held);
  advanceAndAwaitPass(149s);
  EXPECT_EQ(sent("LOCK", "a.txt"), 1u);
  advanceAndAwaitPass(5s);
  ASSERT_TRUE(awaitState([&] { return sent("LOCK", "a.txt") == 2; }));
  // The refresh presented the token: the server still knows that lock.
  EXPECT_EQ(serverLock("a.txt")->locktoken, held->locktoken);
  EXPECT_EQ(controller->getDiscovery("/a.txt")->locktoken, held->locktoken);
  EXPECT_TRUE(modal->shown.empty());

  controller->uploadStart("/a.txt");
  advanceAndAwaitPass(155s);
  EXPECT_EQ(sent("LOCK", "a.txt"), 2u) << "an upload postpones the refresh";
  controller->uploadEnd("/a.txt");
}

TEST_F(LockControllerApache, AFileLockedByAnotherIsBusyAtOpen) {
  TDWebDAVConnect other(std::make_shared<VQHttpConnectInfo>(), server.baseURL() + "/dav/");
  std::optional<DavError> error;
  std::optional<LockDiscovery> theirs;
  ASSERT_TRUE(other.fileLock("/a.txt", 300, std::nullopt, theirs, &error));
  EXPECT_FALSE(controller->lock("/a.txt", std::nullopt, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, kPOSIXErrorDomain);
  EXPECT_EQ(error->code, EBUSY);
  EXPECT_FALSE(controller->isLock("/a.txt"));
  EXPECT_TRUE(controller->unlock("/a.txt", &error));
  EXPECT_EQ(sent("UNLOCK", "a.txt"), 0u);
  EXPECT_EQ(serverLock("a.txt")->locktoken, theirs->locktoken);
}

// A LOCK the server failed, or that reached no server, is told as the
// server's trouble; only a refusal is "Permission denied".
TEST_F(LockControllerApache, ALockTheServerFailedIsNoRefusal) {
  quarn::testing::ApacheOptions options;
  options.refusedLocks = {{"broken", 500}, {"away", 503}, {"denied", 403}};
  quarn::testing::ApacheServer refusing(options);
  auto refusingConnection =
      std::make_shared<TDWebDAVConnect>(std::make_shared<VQHttpConnectInfo>(), refusing.baseURL() + "/dav/");
  std::optional<DavError> error;
  ASSERT_TRUE(refusingConnection->IsDAVServer("", &error));
  // A loopback port bound but not listening: the connection is refused.
  int unheard = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(unheard, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(unheard, reinterpret_cast<sockaddr*>(&address), &length), 0);
  auto deadConnection = std::make_shared<TDWebDAVConnect>(
      std::make_shared<VQHttpConnectInfo>(), fmt::format("http://127.0.0.1:{}/dav/", ntohs(address.sin_port)));
  WebDavVolumeConnection refusingVolume(refusingConnection), deadVolume(deadConnection);

  struct Case {
    WebDavVolumeConnection* volume;
    const char* path;
    int posixCode;
  } cases[] = {{&refusingVolume, "/broken/new.txt", EHOSTDOWN},
               {&refusingVolume, "/away/new.txt", EHOSTDOWN},
               {&deadVolume, "/new.txt", ENETUNREACH},
               {&refusingVolume, "/denied/new.txt", EACCES}};
  for (const auto& [volume, path, posixCode] : cases) {
    SCOPED_TRACE(path);
    TDLockController refused(*volume, "/Volumes/Data", delegate, clock);
    std::optional<DavError> failure;
    EXPECT_FALSE(lockPastRetryPauses(refused, clock, path, &failure));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->domain, kPOSIXErrorDomain);
    EXPECT_EQ(failure->code, posixCode);
    EXPECT_FALSE(refused.isLock(path));
    EXPECT_TRUE(refused.unlock(path, &failure));
  }
  ::close(unheard);
  // A failed server is asked once more after the pause, a refusal is not.
  auto locksSent = [&](const std::string& path) {
    auto log = refusing.accessLog();
    return std::count_if(log.begin(), log.end(),
                         [&](const std::string& line) { return line.rfind("LOCK /dav" + path + " ", 0) == 0; });
  };
  EXPECT_EQ(locksSent("/broken/new.txt"), 2);
  EXPECT_EQ(locksSent("/away/new.txt"), 2);
  EXPECT_EQ(locksSent("/denied/new.txt"), 1);
  EXPECT_EQ(delegate->unmounts, 0);
}

TEST_F(LockControllerApache, DisposeGivesBackEveryHeldLock) {
  std::optional<DavError> error;
  ASSERT_TRUE(controller->lock("/a.txt", std::nullopt, &error));
  ASSERT_TRUE(controller->lock("/b.txt", std::nullopt, &error));
  controller->dispose();
  ASSERT_TRUE(awaitState([&] { return controller->threadEnded(); }));
  EXPECT_FALSE(serverLock("a.txt"));
  EXPECT_FALSE(serverLock("b.txt"));
  ASSERT_TRUE(awaitState([&] { return sent("UNLOCK", "a.txt") + sent("UNLOCK", "b.txt") == 2; }));
}

// A lost lock is reported while the main thread opens another file from
// inside the open message box: neither waits for the other.
TEST_F(LockControllerApache, OpeningFromTheMainThreadWhileALostLockMessageIsOpenGoesThrough) {
  std::optional<DavError> error;
  auto mine = controller->lock("/a.txt", std::nullopt, &error);
  ASSERT_TRUE(mine);
  // Someone else takes the file over.
  TDWebDAVConnect other(std::make_shared<VQHttpConnectInfo>(), server.baseURL() + "/dav/");
  ASSERT_TRUE(other.IsDAVServer("", &error));
  ASSERT_TRUE(other.fileUnlock("/a.txt", mine, &error));
  std::optional<LockDiscovery> theirs;
  ASSERT_TRUE(other.fileLock("/a.txt", 300, std::nullopt, theirs, &error));

  std::optional<LockDiscovery> openedWhileShown;
  modal->whileOpen = [&] {
    std::optional<DavError> openError;
    openedWhileShown = controller->lock("/b.txt", std::nullopt, &openError);
    modal->closed = true;
  };
  advanceAndAwaitPass(155s);
  ASSERT_TRUE(awaitState([&] {
    runloop::RunLoop::current().runFor(1ms);
    return modal->closed;
  }));
  EXPECT_TRUE(openedWhileShown);
  ASSERT_EQ(modal->shown.size(), 1u);
  EXPECT_EQ(modal->shown[0].titleKey, "Common_Error_Title");
  EXPECT_EQ(modal->shown[0].messageKey, "TDLockController_0");
  EXPECT_EQ(modal->shown[0].buttonKeys, std::vector<std::string>{"Common_Button_OK"});
  EXPECT_EQ(modal->shown[0].arguments, (std::vector<std::string>{"/Volumes/Data", "/a.txt", "Data"}));
  EXPECT_FALSE(controller->isLock("/a.txt")) << "the lost lock is given up";
  EXPECT_TRUE(controller->isLock("/b.txt"));
  EXPECT_EQ(serverLock("a.txt")->locktoken, theirs->locktoken);
}

// A server that fails a LOCK for a moment costs the open nothing: the
// LOCK goes once more after the pause, and the lock is held.
TEST(LockControllerRetry, ALockTheServerFailedForAMomentIsSentOnceMore) {
  testing::ScriptedConnection connection;
  connection.addFile("/a.txt", "contents");
  time::ManualClock clock;
  TDLockController controller(connection, "/Volumes/Data", std::make_shared<Delegate>(), clock);
  for (long code : {kErrorServiceUnavailable, kErrorServerError, kErrorUnknown, kErrorTimeout}) {
    SCOPED_TRACE(code);
    connection.clearRequests();
    connection.failNext("LOCK", "/a.txt", code);
    std::optional<DavError> error;
    auto held = lockPastRetryPauses(controller, clock, "/a.txt", &error);
    ASSERT_TRUE(held) << (error ? error->code : 0);
    EXPECT_EQ(connection.count("LOCK /a.txt"), 2u);
    EXPECT_TRUE(controller.isLock("/a.txt"));
    EXPECT_TRUE(controller.unlock("/a.txt", &error));
  }
}

// A lock the server no longer holds (another client or its administrator
// removed it, or the server dropped it) is answered 409 at the close's
// UNLOCK, or 400 by some; either way the controller must not go on holding
// it: its stale token would go with the next move or write of the file.
class LockGoneFromServer : public ::testing::TestWithParam<quarn::testing::DavServerKind> {};

TEST_P(LockGoneFromServer, TheCloseForgetsIt) {
  using quarn::testing::DavServer;
  if (!DavServer::available(GetParam())) GTEST_SKIP() << DavServer::installHint(GetParam());
  DavServer server(GetParam());
  std::ofstream(server.folder() / "a.txt") << "contents";
  struct stat owner {};
  ::stat(server.folder().c_str(), &owner);
  [[maybe_unused]] int ignored = ::chown((server.folder() / "a.txt").c_str(), owner.st_uid, owner.st_gid);
  auto connection = std::make_shared<TDWebDAVConnect>(testing::connectInfoFor(server), server.mountURL());
  std::optional<DavError> error;
  ASSERT_TRUE(connection->IsDAVServer("", &error)) << server.log();
  WebDavVolumeConnection volume(connection);
  time::ManualClock clock;
  TDLockController controller(volume, "/Volumes/Data", std::make_shared<Delegate>(), clock);

  auto mine = controller.lock("/a.txt", std::nullopt, &error);
  ASSERT_TRUE(mine) << server.log();
  TDWebDAVConnect other(testing::connectInfoFor(server), server.mountURL());
  ASSERT_TRUE(other.IsDAVServer("", &error));
  ASSERT_TRUE(other.fileUnlock("/a.txt", mine, &error)) << server.log();

  EXPECT_TRUE(controller.unlock("/a.txt", &error)) << server.log();
  EXPECT_FALSE(controller.isLock("/a.txt"));
  EXPECT_FALSE(controller.getDiscovery("/a.txt")) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Each, LockGoneFromServer,
                         ::testing::Values(quarn::testing::DavServerKind::apache, quarn::testing::DavServerKind::nginx,
                                           quarn::testing::DavServerKind::lighttpd,
                                           quarn::testing::DavServerKind::rclone, quarn::testing::DavServerKind::npm),
                         [](const auto& info) { return std::string(quarn::testing::DavServer::name(info.param)); });

}  // namespace
}  // namespace quarn::disk
