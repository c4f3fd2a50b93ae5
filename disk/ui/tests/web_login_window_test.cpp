// The web login window on a private X server against a login server over
// HTTPS: the real web view opens the login page with the POST the session
// asks for, the page submits its form itself, the window hears the form's
// body, cancels the navigation and the exchange yields the session cookie.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdlib>

#include "disk/app/app_delegate.h"
#include "disk/app/login_cookies.h"
#include "disk/app/secrets.h"
#include "disk/app/tests/login_server.h"
#include "disk/ui/qt_main_loop.h"
#include "disk/ui/web_login_window.h"
#include "disk/webdav/crypto_addition.h"
#include "platform/defaults/user_defaults.h"
#include "platform/encoding/base64.h"
#include "platform/notifications/notification_center.h"
#include "platform/runloop/run_loop.h"
#include "platform/time/clock.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/x_display.h"

#if defined(QUARN_TEST_ADDRESS_SANITIZER)
// The web engine's own code frees some objects through a base of another
// size; that is the engine's, built without the sanitizer, and not this
// program's to fix. Every other check stays on.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }
#endif

namespace quarn::disk::ui {
namespace {

constexpr const char* kSession = "S3ssion-Cookie-V4lue";

class WebLoginWindowTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!testing::XDisplay::available({}, &missing_)) return;
    try {
      display_ = new testing::XDisplay({});
    } catch (const std::exception& error) {
      missing_ = error.what();
      return;
    }
    ::setenv("DISPLAY", display_->name().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // The web content's sandbox refuses to start as root; as any other user it stays on.
    if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 1);
    testing::useOwnRuntimeFolder();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    static int argc = 1;
    static char name[] = "quarn_disk_ui_web_login_tests";
    static char* argv[] = {name, nullptr};
    application_ = new QApplication(argc, argv);
  }

  void SetUp() override {
    if (!application_) GTEST_SKIP() << "no private X server for the web view (" << missing_ << "): run scripts/setup";
    loop_ = runloop::RunLoop::currentShared();
    loop_->makeCurrentMain();
    bridge_ = std::make_unique<MainLoopBridge>();
    // A configuration folder of its own: the tests beside it save and
    // remove login cookies too.
    defaults::setConfigurationFolderForTesting(config_.path());
    ProfileSecrets::setSharedForTesting(nullptr);
    removeLoginCookies();
  }
  void TearDown() override {
    if (!application_) return;
    removeLoginCookies();
    bridge_.reset();
    runloop::RunLoop::clearMainForTesting();
    defaults::setConfigurationFolderForTesting(std::nullopt);
  }

  prompts::WebLoginRequest requestFor(const testing::LoginServer& server) {
    prompts::WebLoginRequest request;
    request.url = server.url("/sso/login/login.go?user=${username}&pw=${password}&ad=start");
    request.originUrl = server.url();
    request.username = "ann b";
    request.password = "p&w";
    request.pinnedCertificates = {server.certificate().sha256};
    return request;
  }

  // The login, bounded: a login still open after a minute is closed as a
  // user would close it.
  prompts::WebLoginAnswer runBounded(const prompts::WebLoginRequest& request) {
    bool timedOut = false;
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [&] {
      timedOut = true;
      for (auto* window : QApplication::topLevelWidgets())
        if (window->isVisible()) window->close();
    });
    bound.start(std::chrono::minutes(1));
    auto answer = runWebLoginWindow(request);
    EXPECT_FALSE(timedOut) << "the login did not end within a minute";
    return answer;
  }

  static testing::XDisplay* display_;
  static std::string missing_;
  static QApplication* application_;
  std::shared_ptr<runloop::RunLoop> loop_;
  quarn::testing::TemporaryDirectory config_{"quarn-config"};
  std::unique_ptr<MainLoopBridge> bridge_;
};

testing::XDisplay* WebLoginWindowTest::display_ = nullptr;
std::string WebLoginWindowTest::missing_;
QApplication* WebLoginWindowTest::application_ = nullptr;

TEST_F(WebLoginWindowTest, TheWholeLoginThroughTheWebView) {
  auto cipher = AES128EncryptoWithKey("session-42", kSession, kSession, true);
  ASSERT_TRUE(cipher);
  testing::LoginServer server({{"session", kSession},
                               {"autoSubmit", true},
                               {"user", "ann"},
                               {"answer", "<login><username>ann</username><domain>dav</domain><etoken>" +
                                              encoding::base64Encode(*cipher) + "</etoken></login>"}});
  auto answer = runBounded(requestFor(server));
  EXPECT_TRUE(answer.success);
  EXPECT_EQ(answer.errorMessageKey, std::nullopt);
  EXPECT_EQ(answer.username, "ann");
  EXPECT_EQ(answer.sessionCookie, "JSESSIONID=session-42;Path=/dav");
  EXPECT_EQ(answer.servletLoginFlag, 2);

  auto requests = server.requests();
  ASSERT_GE(requests.size(), 2u);
  // The page: the session's POST, with the view's user agent.
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/sso/login/login.go");
  EXPECT_EQ(requests[0]["body"], "user=ann%20b&pw=p%26w&ad=start");
  EXPECT_EQ(testing::recordedHeader(requests[0], "X-OV-Device-ID").substr(0, 2), "30");
  EXPECT_EQ(testing::recordedHeader(requests[0], "User-Agent"), "Tamber-Disk(Mac)/1.0");
  // The form's submission never reached the server: the exchange went in
  // its place, with the fields the page posted.
  const auto& exchange = requests.back();
  EXPECT_EQ(exchange["method"], "POST");
  EXPECT_EQ(exchange["body"], "ad=clientLoginResponse&user=ann&sso=false&logout=true");
  EXPECT_NE(testing::recordedHeader(exchange, "Cookie").find(std::string("JSESSIONID=") + kSession),
            std::string::npos);
  EXPECT_EQ(requests.size(), 2u);
}

TEST_F(WebLoginWindowTest, AServerThatAsksForAClientCertificateGetsTheConnectionsIdentity) {
  auto client = testing::SelfSignedCertificate::generate("quarn disk client");
  testing::LoginServer server({{"session", kSession},
                               {"autoSubmit", true},
                               {"user", "ann"},
                               {"answer", "<login><username>ann</username><token>T-7</token></login>"}},
                              testing::LoginServer::ClientAuthority(client.certificatePem));
  auto request = requestFor(server);
  request.clientIdentity = http::ClientIdentity{client.certificatePem, client.privateKeyPem};
  auto answer = runBounded(request);
  EXPECT_TRUE(answer.success);
  EXPECT_EQ(answer.sessionCookie, "JSESSIONID=T-7;Path=/");
  // The page and the exchange each presented the identity: the server
  // takes no connection without it.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["body"], "user=ann%20b&pw=p%26w&ad=start");
  EXPECT_EQ(requests[1]["body"], "ad=clientLoginResponse&user=ann&sso=false&logout=true");
}

TEST_F(WebLoginWindowTest, AJumpToAForeignHostIsNotFollowedAndClosingGivesUp) {
  testing::LoginServer server({{"session", kSession}, {"answer", "<r/>"}});
  // "localhost" reaches the same server under another host name than the
  // login's: were the jump followed, the server would see it.
  std::string port = server.url().substr(server.url().rfind(':') + 1);
  bool posted = false;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    auto requests = server.requests();
    if (!posted && !requests.empty()) {
      posted = true;
      auto post = [](std::string url) {
        notifications::NotificationCenter::defaultCenter().post(kLoginWebviewJumpNotification, nullptr,
                                                                {{"url", std::any(std::move(url))}});
      };
      post("https://localhost:" + port + "/elsewhere?foreign");
      post("javascript:document.title='x'");
      post(server.url("/elsewhere?login-host"));
    }
    for (const auto& request : requests)
      if (request["path"] == "/elsewhere")
        for (auto* window : QApplication::topLevelWidgets())
          if (window->isVisible()) window->close();
  });
  watch.start(std::chrono::milliseconds(100));
  auto answer = runBounded(requestFor(server));
  EXPECT_FALSE(answer.success);
  EXPECT_EQ(answer.errorMessageKey, std::nullopt);
  std::vector<std::string> jumps;
  for (const auto& request : server.requests())
    if (request["path"] == "/elsewhere") jumps.push_back(request["query"].get<std::string>());
  EXPECT_EQ(jumps, std::vector<std::string>{"login-host"});
}

}  // namespace
}  // namespace quarn::disk::ui
