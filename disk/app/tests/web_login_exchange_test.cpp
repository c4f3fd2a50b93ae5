// A whole web login against a login server over HTTPS on loopback, with the
// test playing the web view: it opens the login page as the session says,
// keeps the page's cookies as a browser would, reports the form's submission
// as a navigation, and the session runs the exchange and reports its result.
#include <gtest/gtest.h>

#include "disk/app/login_cookies.h"
#include "disk/app/secrets.h"
#include "disk/app/app_delegate.h"
#include "disk/app/tests/login_server.h"
#include "disk/app/web_login_session.h"
#include "disk/webdav/cookie_storage.h"
#include "disk/webdav/crypto_addition.h"
#include "disk/webdav/internal_conf.h"
#include "platform/encoding/base64.h"
#include "platform/defaults/user_defaults.h"
#include "platform/notifications/notification_center.h"
#include "platform/time/clock.h"
#include "tests/support/temporary_directory.h"

namespace quarn::disk {
namespace {

using quarn::testing::LoginServer;
using quarn::testing::recordedHeader;

// Drives a WebLoginSession through the calls a web view would make, in their required order:
// begin, the page load, navigate with the submitted form, then exchange. The fixture's login
// helper packages that sequence and collects what the session hands to its callback, and the tests
// compare those answers with the requests the LoginServer recorded. Results arrive only while the
// shared run loop is being pumped. Cookies and secrets are process-wide state, so the fixture
// clears the login cookies before and after each test. The last two tests stop short of an
// exchange and check jump links and the filled-in address.
constexpr const char* kSession = "S3ssion-Cookie-V4lue";
// Handed to each session and expected back in the X-OV-Device-ID header of both the page request
// and the exchange.
constexpr const char* kDeviceID = "30test-device-identifier";

// Encrypts the identifier with `key` passed twice, then encodes it as Base64, which is the form
// the etoken element carries. The session recovers the identifier only if `key` equals the session
// cookie its page load received.
std::string etokenFor(const std::string& sessionIdentifier, const std::string& key) {
  return encoding::base64Encode(*AES128EncryptoWithKey(sessionIdentifier, key, key, true));
}

// What a web view does with the login page: one HTTPS exchange on the run
// loop, its cookies kept in the view's own jar.
struct PageLoad : http::StreamClient {
  // Appends, because a body may arrive in several pieces.
  void streamBytes(const char* bytes, std::size_t count) override { body.append(bytes, count); }
  void streamEnd() override { done = true; }
  // A failure counts as done too; otherwise the wait in openLoginPage would run into its 30 second
  // limit and hide the message.
  void streamError(const http::StreamFailure& failure) override {
    error = failure.message;
    done = true;
  }
  std::string body;
  std::optional<std::string> error;
  bool done = false;
};

class WebLoginExchange : public ::testing::Test {
protected:
  // The saved cookies live in the user's configuration folder; every test
  // runs as a process of its own beside the others, so each keeps a folder
  // of its own, or one test's clean-up removes what another just saved.
  void SetUp() override {
    // Comes before removeLoginCookies, so that the clean-up works on this test's folder and not on
    // the user's real one.
    defaults::setConfigurationFolderForTesting(config_.path());
    loop_ = runloop::RunLoop::currentShared();
    loop_->makeCurrentMain();
    ProfileSecrets::setSharedForTesting(nullptr);
    removeLoginCookies();
  }
  void TearDown() override {
    // Runs while the configuration folder still points at the test's own; lifting the override
    // first would aim the removal at the real folder.
    removeLoginCookies();
    runloop::RunLoop::clearMainForTesting();
    defaults::setConfigurationFolderForTesting(std::nullopt);
  }

  // Pumps the loop until `done` holds or 30 seconds pass. The ASSERT leaves only this helper, so
  // callers carry on after a timeout and have to check what they received before using it.
  void runUntil(const std::function<bool()>& done) {
    loop_->runUntil(done, time::uptimeClock().now() + std::chrono::seconds(30));
    ASSERT_TRUE(done()) << "no result within 30 s";
  }

  prompts::WebLoginRequest requestFor(const LoginServer& server, const std::string& query = "user=${username}&pw=${password}&ad=start") {
    prompts::WebLoginRequest request;
    request.url = server.url("/sso/login/login.go?" + query);
    // The same origin as the login address, which is the condition for the password being filled
    // in at all.
    request.originUrl = server.url();
    // The blank here and the ampersand in the password need percent-encoding: an unescaped "p&w"
    // would split into two parameters of the posted body.
    request.username = "ann b";
    request.password = "p&w";
    request.pinnedCertificates = {server.certificate().sha256};
    return request;
  }

  // Opens the login page as the session asks and keeps its cookies; answers
  // the page's cookies.
  std::vector<HttpCookie> openLoginPage(WebLoginSession& session) {
    auto page = session.pageRequest();
    http::StreamRequest request;
    request.method = "POST";
    request.url = page.url;
    request.body = page.body;
    request.headers = session.pageHeaders();
    request.pinnedCertificates = session.request().pinnedCertificates;
    // A client identity as the view answers a server that asks for one.
    if (auto host = weblogin::parseUrl(page.url); host && session.offersClientIdentity(host->host))
      request.clientIdentity = session.request().clientIdentity;
    // Receives the callbacks while the loop runs; declared before the stream, it is destroyed
    // after it.
    PageLoad load;
    http::HttpStream stream(request, load);
    runUntil([&] { return load.done; });
    // The streamed message is evaluated only when the expectation fails, so the empty optional is
    // not dereferenced on success.
    EXPECT_FALSE(load.error) << *load.error;
    CookieJar viewJar;
    auto head = stream.responseHead();
    EXPECT_TRUE(head);
    // The expectation above does not stop the function, so a missing head has to be handled before
    // its fields are read.
    if (!head) return {};
    // Walks all fields instead of looking one up, since each cookie comes in a Set-Cookie field of
    // its own.
    for (const auto& [name, value] : head->fields)
      if (name == "Set-Cookie") viewJar.storeSetCookie(value, page.url);
    // The session learns of each cookie here, and the caller passes the same list to exchange, as
    // a view reports its jar.
    for (const auto& cookie : viewJar.cookies()) session.webViewCookie(cookie);
    return viewJar.cookies();
  }

  // Keeps a list rather than one answer, so that a callback fired twice shows up as a size of 2.
  struct Outcome {
    std::vector<prompts::WebLoginAnswer> answers;
  };

  // The whole login: page, form submission, exchange.
  Outcome login(const LoginServer& server, const std::string& form = "ad=clientLoginResponse&user=ann",
                std::optional<http::ClientIdentity> identity = std::nullopt) {
    Outcome outcome;
    auto request = requestFor(server);
    request.clientIdentity = std::move(identity);
    WebLoginSession session(request, kDeviceID,
                            [&](const prompts::WebLoginAnswer& answer) { outcome.answers.push_back(answer); });
    session.begin([](const std::string&) {});
    auto cookies = openLoginPage(session);
    // The form travels as the body because a POST is judged by its body; the default one holds the
    // ad=clientLoginResponse entry that starts the exchange.
    weblogin::Navigation submitted{server.url("/sso/login/login.go"), "POST", form};
    EXPECT_EQ(session.navigate(submitted), weblogin::NavigationAction::startExchange);
    session.exchange(submitted, cookies);
    runUntil([&] { return !outcome.answers.empty(); });
    // Lets work already queued behind the first answer run, so that a second answer would still be
    // counted.
    loop_->runPending();
    return outcome;
  }

  quarn::testing::TemporaryDirectory config_{"quarn-config"};
  std::shared_ptr<runloop::RunLoop> loop_;
};

// Follows one login from the page to the saved cookies and on to the session after it. The etoken
// is encrypted under kSession, the value the page sets as its session cookie, so the exchange can
// turn it back into "session-42".
TEST_F(WebLoginExchange, TheEtokenBecomesTheSessionCookieAndOnlyPersistentCookiesAreSaved) {
  LoginServer server({{"session", kSession},
                      {"answer", "<?xml version=\"1.0\"?><login><user><username>ann</username></user>"
                                 "<domain>dav</domain><serverlogin>true</serverlogin><etoken>" +
                                     etokenFor("session-42", kSession) + "</etoken></login>"}});
  auto outcome = login(server);
  ASSERT_EQ(outcome.answers.size(), 1u);
  const auto& answer = outcome.answers[0];
  EXPECT_TRUE(answer.success);
  EXPECT_EQ(answer.errorMessageKey, std::nullopt);
  EXPECT_EQ(answer.username, "ann");
  // The domain "dav" has no leading slash and gains one, which makes the path "/dav".
  EXPECT_EQ(answer.sessionCookie, "JSESSIONID=session-42;Path=/dav");
  EXPECT_EQ(answer.servletLoginFlag, 1);
  EXPECT_EQ(answer.newpassword, std::nullopt);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The login page: a POST of the filled-in query, the password in it
  // because the login is the server's own https origin.
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/sso/login/login.go");
  EXPECT_EQ(requests[0]["query"], "");
  // The query of the login address has moved into the body: "ann b" became ann%20b and "p&w"
  // became p%26w.
  EXPECT_EQ(requests[0]["body"], "user=ann%20b&pw=p%26w&ad=start");
  EXPECT_EQ(recordedHeader(requests[0], "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(recordedHeader(requests[0], "X-OV-Device-ID"), kDeviceID);
  // The exchange: the form's parameters with the suffix, the session cookie.
  EXPECT_EQ(requests[1]["method"], "POST");
  EXPECT_EQ(requests[1]["path"], "/sso/login/login.go");
  EXPECT_EQ(requests[1]["body"], "ad=clientLoginResponse&user=ann&sso=false&logout=true");
  // Searches for the pair instead of comparing the whole header, which may carry other cookies as
  // well.
  EXPECT_NE(recordedHeader(requests[1], "Cookie").find(std::string("JSESSIONID=") + kSession), std::string::npos);
  EXPECT_EQ(recordedHeader(requests[1], "X-OV-Device-ID"), kDeviceID);

  // Saved: the identity provider's lasting cookie, in the secret store; not
  // the session-only one, and nothing in the clear defaults.
  HttpCookieStorage::shared().removeAllCookies();
  // The storage in memory was emptied just before, so whatever it holds after this call was read
  // back from what the login saved.
  loadLoginCookies();
  auto saved = HttpCookieStorage::shared().cookies();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].name, "idp");
  EXPECT_FALSE(OVInternalConf::getCommonUserDefeults().object(kLoginWebviewCookiesKey));
  EXPECT_TRUE(ProfileSecrets::shared().password("", SecretKind::loginCookies));

  // The next login hands it to its web view.
  WebLoginSession next(requestFor(server), kDeviceID, [](const prompts::WebLoginAnswer&) {});
  // begin returns the saved cookies that the web view should start with.
  auto transfer = next.begin([](const std::string&) {});
  ASSERT_EQ(transfer.size(), 1u);
  EXPECT_EQ(transfer[0].name, "idp");
}

TEST_F(WebLoginExchange, AServerThatAsksForAClientCertificateGetsTheConnectionsIdentity) {
  auto client = quarn::testing::SelfSignedCertificate::generate("quarn disk client");
  // The generated client certificate is self-signed, so the same certificate also serves as the
  // authority the server checks it against.
  LoginServer server({{"session", kSession}, {"answer", "<r><username>ann</username><token>T-9</token></r>"}},
                     LoginServer::ClientAuthority(client.certificatePem));
  auto outcome = login(server, "ad=clientLoginResponse&user=ann",
                       http::ClientIdentity{client.certificatePem, client.privateKeyPem});
  ASSERT_EQ(outcome.answers.size(), 1u);
  EXPECT_TRUE(outcome.answers[0].success);
  EXPECT_EQ(outcome.answers[0].sessionCookie, "JSESSIONID=T-9;Path=/");
  auto requests = server.requests();
  // Both requests were recorded, so the identity served for the page load as well as for the
  // exchange.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["body"], "ad=clientLoginResponse&user=ann&sso=false&logout=true");
}

// Runs a whole login for each row; the rows that succeed mark the border of those that fail. A
// wipe request in deviceConfig does not decide the result: "x,w" without a token fails, while "w"
// with token W yields a session.
TEST_F(WebLoginExchange, AnswersThatYieldNoSessionFailOnce) {
  struct Case {
    const char* name;
    nlohmann::json config;
    bool success;
    std::string cookie;
  };
  // Differs from kSession, so an etoken made with it cannot be decrypted with the cookie the page
  // sets.
  const std::string other = "another-cookie-value";
  const Case cases[] = {
      {"token, no domain", {{"answer", "<r><username>ann</username><token>T-1</token></r>"}}, true,
       "JSESSIONID=T-1;Path=/"},
      {"non-200, then a body that does not parse",
       {{"status", 500}, {"answer", "<html><body>internal error"}}, false, ""},
      {"not XML", {{"answer", "<html><body>welcome"}}, false, ""},
      {"no username", {{"answer", "<r><token>T</token></r>"}}, false, ""},
      {"an etoken the session cookie cannot decrypt",
       {{"answer", "<r><username>a</username><etoken>" + etokenFor("s", other) + "</etoken></r>"}}, false, ""},
      {"a wipe without a session", {{"deviceConfig", "x,w"}, {"answer", "<r><username>a</username></r>"}}, false,
       ""},
      {"a wipe with its session", {{"deviceConfig", "w"}, {"answer", "<r><username>a</username><token>W</token></r>"}},
       true, "JSESSIONID=W;Path=/"},
  };
  LoginServer server({{"session", kSession}, {"answer", ""}});
  for (const auto& c : cases) {
    auto config = c.config;
    // Without a session cookie the etoken row would fail for lack of a key instead of for the
    // wrong one.
    config["session"] = kSession;
    server.configure(config);
    auto outcome = login(server);
    // Exactly one answer is expected even where the server replies with status 500.
    ASSERT_EQ(outcome.answers.size(), 1u) << c.name;
    EXPECT_EQ(outcome.answers[0].success, c.success) << c.name;
    EXPECT_EQ(outcome.answers[0].errorMessageKey, std::nullopt) << c.name;
    EXPECT_EQ(outcome.answers[0].sessionCookie, c.cookie) << c.name;
  }
}

TEST_F(WebLoginExchange, ACapturedNewPasswordTravelsWithTheResult) {
  LoginServer server({{"session", kSession}, {"answer", "<r><username>ann</username><token>T</token></r>"}});
  std::vector<prompts::WebLoginAnswer> answers;
  // Built by hand because the password page has to come between the page load and the form, which
  // the login helper does not allow for.
  WebLoginSession session(requestFor(server), kDeviceID,
                          [&](const prompts::WebLoginAnswer& answer) { answers.push_back(answer); });
  session.begin([](const std::string&) {});
  auto cookies = openLoginPage(session);
  // The navigation goes ahead as usual while the session decodes n%26w to "n&w" and keeps it for
  // the final answer.
  EXPECT_EQ(session.navigate({server.url("/sso/login/passwordwarning.go?ad=passwordupdate&newpassword=n%26w")}),
            weblogin::NavigationAction::allow);
  weblogin::Navigation submitted{server.url("/sso/login/login.go?ad=clientLoginResponse")};
  ASSERT_EQ(session.navigate(submitted), weblogin::NavigationAction::startExchange);
  session.exchange(submitted, cookies);
  runUntil([&] { return !answers.empty(); });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].newpassword, "n&w");
  // This form was submitted as a query, yet the exchange posts its entries in the body and leaves
  // the query empty.
  EXPECT_EQ(server.requests().back()["body"], "ad=clientLoginResponse&sso=false&logout=true");
  EXPECT_EQ(server.requests().back()["query"], "");
}

TEST_F(WebLoginExchange, JumpLinksAreFollowedOnlyOnTheLoginHost) {
  LoginServer server({{"session", kSession}, {"answer", "<r/>"}});
  std::vector<std::string> jumps;
  bool given = false;
  WebLoginSession session(requestFor(server), kDeviceID, [&](const prompts::WebLoginAnswer&) { given = true; });
  session.begin([&](const std::string& url) { jumps.push_back(url); });
  // Posts the notification a jump link causes. The jumps are checked without pumping the loop, so
  // delivery has to happen within the call.
  auto post = [](std::string url) {
    notifications::NotificationCenter::defaultCenter().post(kLoginWebviewJumpNotification, nullptr,
                                                            {{"url", std::any(std::move(url))}});
  };
  post("https://evil.example.net/sso/login/login.go");
  post("javascript:alert(1)");
  post(server.url("/sso/next"));
  // Of the three posts only the last names the login host with a web scheme.
  ASSERT_EQ(jumps.size(), 1u);
  EXPECT_EQ(jumps[0], server.url("/sso/next"));
  // Ends the login without an exchange: the callback still gets its answer, and later jump
  // notifications are no longer followed.
  session.giveUp();
  EXPECT_TRUE(given);
  post(server.url("/sso/after"));
  EXPECT_EQ(jumps.size(), 1u);
}

TEST_F(WebLoginExchange, APasswordIsNeverFilledIntoAnHttpLogin) {
  prompts::WebLoginRequest request;
  request.url = "http://127.0.0.1:1/sso/login.go?u=${username}&p=${password}";
  request.originUrl = "http://127.0.0.1:1";
  request.username = "ann";
  request.password = "secret";
  WebLoginSession session(request, kDeviceID, [](const prompts::WebLoginAnswer&) {});
  // Login and server share an origin here, so the plain http scheme alone keeps the password out;
  // its parameter stays, with an empty value.
  EXPECT_EQ(session.authURL(), "http://127.0.0.1:1/sso/login.go?u=ann&p=");
  EXPECT_EQ(session.pageRequest().body, "u=ann&p=");
}

}  // namespace
}  // namespace quarn::disk
