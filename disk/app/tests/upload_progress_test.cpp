// The progress panel driven by real uploads of the WebDAV connection: a
// loopback server that takes the start of a PUT's body and then stops
// reading holds the upload in flight while the manual pacer moves the clock;
// Apache takes a whole upload at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "disk/app/pacer.h"
#include "disk/app/progress.h"
#include "disk/webdav/webdav_connect.h"
#include "platform/runloop/main_executor.h"
#include "platform/runloop/run_loop.h"
#include "tests/support/apache_server.h"
#include "tests/support/temporary_directory.h"

namespace quarn::disk {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Answers one PUT: reads its head and `stallAfter` bytes of its body, then
// reads on only once released, and answers 201.
class StallingServer {
public:
  explicit StallingServer(std::size_t stallAfter) : stallAfter_(stallAfter) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("stalling server: cannot listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StallingServer() {
    release();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/dav/"; }
  bool stalled() const { return stalled_.load(); }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

private:
  void serve() {
    int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return;
    std::string head;
    char buffer[65536];
    std::size_t body = 0;
    std::size_t length = 0;
    bool answered = false;
    for (;;) {
      if (head.find("\r\n\r\n") != std::string::npos && !answered) {
        answered = true;
        body = head.size() - (head.find("\r\n\r\n") + 4);
        auto at = head.find("Content-Length: ");
        length = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
        if (head.find("Expect: 100-continue") != std::string::npos) send(peer, "HTTP/1.1 100 Continue\r\n\r\n");
      }
      if (answered && body >= stallAfter_ && !stalled_.exchange(true)) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return released_; });
      }
      if (answered && body >= length) break;
      ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      if (answered)
        body += static_cast<std::size_t>(got);
      else
        head.append(buffer, static_cast<std::size_t>(got));
    }
    send(peer, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
    ::close(peer);
  }
  static void send(int peer, const std::string& text) {
    [[maybe_unused]] auto sent = ::send(peer, text.data(), text.size(), MSG_NOSIGNAL);
  }

  const std::size_t stallAfter_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stalled_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
};

class UploadProgressTest : public ::testing::Test {
protected:
  void SetUp() override { runloop::RunLoop::current().makeCurrentMain(); }
  void TearDown() override {
    // A test that stopped early still lets its upload end.
    if (uploader.joinable()) {
      serveUntil([&] { return finished.load(); });
      uploader.join();
    }
    runloop::RunLoop::clearMainForTesting();
  }

  // Serves the main loop (the panel's changes arrive there) until `done`.
  static bool serveUntil(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + seconds(60);
    while (!done() && std::chrono::steady_clock::now() < end) runloop::RunLoop::current().runFor(milliseconds(5));
    return done();
  }

  // Uploads `local` as `serverPath` on a thread of its own, as the volume's
  // release does, with a panel on the manual pacer.
  void startUpload(const std::string& url, const fs::path& local, const std::string& serverPath) {
    connect = std::make_shared<TDWebDAVConnect>(std::make_shared<VQHttpConnectInfo>(), url);
    connect->setUploadProgress([this](std::uint64_t size) {
      auto bar = std::make_unique<TDProgressbar>(size, 0, nullptr, pacer);
      view = bar->viewModel();
      return bar;
    });
    uploader = std::thread([this, local, serverPath] {
      std::optional<DavError> error;
      uploaded = connect->fileUpload(local.string(), serverPath, std::nullopt, nullptr, nullptr, true, &error);
      finished = true;
      runloop::postToMain([] {});
    });
  }

  quarn::testing::TemporaryDirectory folder{"quarn-upload-progress"};
  std::shared_ptr<ManualPacer> pacer = std::make_shared<ManualPacer>();
  std::shared_ptr<TDWebDAVConnect> connect;
  std::shared_ptr<ProgressViewModel> view;
  std::thread uploader;
  std::atomic<bool> finished{false};
  std::atomic<bool> uploaded{false};
};

TEST_F(UploadProgressTest, AnUploadStillRunningAfterThreeSecondsShowsThePanelWithTheBytesSentSoFar) {
  // Larger than what the loopback's socket buffers take in while the server
  // stops reading, so the upload is still sending when the clock moves.
  const fs::path local = folder.path() / "TamberDiskUploadTemp_big.bin";
  const std::uint64_t size = 64ull << 20;
  { std::ofstream(local, std::ios::binary).flush(); }
  fs::resize_file(local, size);
  StallingServer server(1 << 20);
  startUpload(server.url(), local, "/Documents/TamberDiskUploadTemp_big.bin");
  ASSERT_TRUE(serveUntil([&] { return server.stalled() && view; })) << "the upload did not start";

  EXPECT_EQ(view->fileName(), "big.bin");
  EXPECT_EQ(view->textKey(), "ProgressBar_1");
  pacer->advance(milliseconds(2999));
  EXPECT_FALSE(view->visible());
  pacer->advance(milliseconds(1));
  EXPECT_TRUE(view->visible());
  EXPECT_EQ(view->textKey(), "ProgressBar_2");  // polled at 1, 2 and 3 seconds
  EXPECT_GT(view->barValue(), 0.0);
  EXPECT_LT(view->barValue(), 100.0);
  EXPECT_EQ(view->percentShown(), static_cast<std::int64_t>(view->barValue()));

  server.release();
  ASSERT_TRUE(serveUntil([&] { return finished.load(); }));
  uploader.join();
  EXPECT_TRUE(uploaded);
  EXPECT_TRUE(view->closed());
  EXPECT_FALSE(view->visible());
}

TEST_F(UploadProgressTest, AnUploadThatEndsWithinThreeSecondsNeverShowsThePanel) {
  if (!quarn::testing::ApacheServer::available()) GTEST_SKIP() << "apache2 is not installed";
  quarn::testing::ApacheServer apache;
  const fs::path local = folder.path() / "small.txt";
  std::ofstream(local) << "a small file";
  startUpload(apache.baseURL() + "/dav/", local, "/small.txt");
  ASSERT_TRUE(serveUntil([&] { return finished.load(); }));
  uploader.join();
  EXPECT_TRUE(uploaded);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->closed());
  pacer->advance(seconds(10));  // its timers are gone with it
  EXPECT_FALSE(view->visible());
  EXPECT_EQ(pacer->pendingTimers(), 0u);
  std::ifstream onServer(apache.davRoot() / "small.txt");
  std::string text;
  std::getline(onServer, text);
  EXPECT_EQ(text, "a small file");
}

}  // namespace
}  // namespace quarn::disk
