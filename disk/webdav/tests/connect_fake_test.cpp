// The connection against the scripted fake of the storage server: its
// private headers and properties, the server check's prompts and retries.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "disk/webdav/webdav_connect.h"
#include "platform/prompts/prompts.h"
#include "platform/runloop/run_loop.h"
#include "disk/webdav/webdav_resource.h"
#include "tests/fake_storage/fake_storage_server.h"
#include "tests/support/temporary_directory.h"

namespace quarn::disk {
namespace {

using nlohmann::json;

// Gives no value where the request lacks the header and "" where the header is there but empty.
// The tests rely on the difference, since several private headers count by their presence alone.
std::optional<std::string> headerOf(const json& request, std::string_view name) {
  return quarn::testing::recordedHeader(request, name);
}

class ConnectFake : public ::testing::Test {
protected:
  ConnectFake() {
    // The common starting point: a folder with one file of five bytes. Tests seed further paths or
    // put a.txt back when they need it fresh.
    fake.seed({{"/dav", {{"dir", true}}}, {"/dav/a.txt", {{"data", "hello"}}}});
    // The test thread plays the main thread, where prompts are shown.
    runloop::RunLoop::current().makeCurrentMain();
    prompts::setPrompts(scripted);
  }
  // Takes back the two settings made outside the fixture, so that later tests do not find them.
  ~ConnectFake() override {
    prompts::setPrompts(nullptr);
    runloop::RunLoop::clearMainForTesting();
  }

  template <class T>
  std::vector<T> asked() const {
    // Picks the prompts of one kind in the order they were shown, so that login forms can be
    // counted apart from alerts. The record covers the whole test, so counts add up over several
    // checks and back() is the latest prompt.
    std::vector<T> found;
    for (const auto& request : scripted->requests()) {
      if (const auto* wanted = std::get_if<T>(&request)) found.push_back(*wanted);
    }
    return found;
  }

  // Returns a connection that has not run its server check yet. Without settings of its own it
  // gets fresh ones, so nothing carries over from an earlier connection of the same test.
  std::unique_ptr<TDWebDAVConnect> connect(std::string_view path = "/dav/",
                                           std::shared_ptr<VQHttpConnectInfo> info = nullptr) {
    return std::make_unique<TDWebDAVConnect>(info ? info : std::make_shared<VQHttpConnectInfo>(), fake.url(path));
  }
  // Returns a connection that already knows the server's version. An empty version makes the fake
  // a plain server. EXPECT is used because ASSERT cannot return from a function that has a result.
  std::unique_ptr<TDWebDAVConnect> checked(std::string_view version) {
    fake.configure({{"version", version}});
    auto connection = connect();
    std::optional<DavError> error;
    EXPECT_TRUE(connection->IsDAVServer("", &error));
    // Drops the requests of the check, so tests can count from zero and at(0) is their own first
    // request.
    fake.clearRequests();
    return connection;
  }

  quarn::testing::FakeStorageServer fake;
  std::shared_ptr<prompts::ScriptedPrompts> scripted = std::make_shared<prompts::ScriptedPrompts>();
};

// A token in the list of permissions counts only when the header that opens its group is sent as
// well.
TEST_F(ConnectFake, ServerCheckGrantsPermissionsByTheirGates) {
  struct Case {
    const char* name;
    json headers;
    std::int64_t permission;
  };
  // The permissions are bits: read-only is 1, "w" is 2 and "u" is 4. In the second case " u" with
  // its space is not recognised, which leaves 2. In the third the mail tokens lack their gate,
  // which leaves 4. Ten tokens and read-only fill eleven bits, hence 2047.
  const Case cases[] = {
      {"tokens without their gate", {{"X-OV-Tamber-Enable", "w,u,wm"}}, 0},
      {"a token keeps its leading space", {{"X-OV-Tamber-Enable", "w, u"}, {"X-OV-Publicweb-Enable", "1"}}, 2},
      {"mail tokens need their own gate", {{"X-OV-Tamber-Enable", "wm,um,u"}, {"X-OV-Publicweb-Enable", "1"}}, 4},
      {"read-only alone", {{"X-OV-Readonly-Enable", ""}}, 1},
      {"everything",
       {{"X-OV-Tamber-Enable", "w,u,wm,um,wxu,uxu,wx,ux,wxa,uxa"},
        {"X-OV-Publicweb-Enable", "1"},
        {"X-OV-Sendmail-Enable", "1"},
        {"X-OV-Readonly-Enable", "1"}},
       2047},
  };
  for (const auto& c : cases) {
    fake.configure({{"options_headers", c.headers}});
    auto connection = connect();
    std::optional<DavError> error;
    EXPECT_TRUE(connection->IsDAVServer("", &error)) << c.name;
    EXPECT_EQ(connection->tamberPermission(), c.permission) << c.name;
  }
  auto requests = fake.requests("OPTIONS");
  ASSERT_FALSE(requests.empty());
  // The header must be sent with an empty value; a missing one would compare as no value and fail.
  EXPECT_EQ(headerOf(requests[0], "X-OV-Redirect"), "");
  EXPECT_EQ(headerOf(requests[0], "X-OV-Device-ID")->substr(0, 2), "30");
}

TEST_F(ConnectFake, ServerCheckNeedsAComplianceClassInTheDAVHeader) {
  struct Case {
    const char* value;
    bool isDAV;
  };
  // A class 2 server is a class 1 one, though some list "2" alone.
  const Case cases[] = {{"1,2", true},  {"2", true},           {" 1 ", true}, {"1, 2, access-control", true},
                        {"3", true},    {"access-control", false}, {"<urn:x:1>", false}, {"", false}};
  // The value is split at commas and trimmed, and one entry has to be exactly 1, 2 or 3. Searching
  // for the digit would not do: "<urn:x:1>" contains a 1 but is an extension and not a class.
  for (const auto& c : cases) {
    fake.configure({{"options_headers", {{"DAV", c.value}}}});
    auto connection = connect();
    std::optional<DavError> error;
    EXPECT_EQ(connection->IsDAVServer("", &error), c.isDAV) << c.value;
  }
}

TEST_F(ConnectFake, ServerCheckReadsThePrivateHeaders) {
  fake.seed({{"/dav/ann", {{"dir", true}}}});
  // The values come in raw form: the host without a scheme and with extra slashes, the primary
  // folder and the user percent-encoded. The checks below expect them tidied and decoded.
  fake.configure({{"version", "3.1.2"},
                  {"options_headers",
                   {{"X-OV-Host", "pub.example.org//"}, {"X-OV-Primary", "%2Fhome%2Fann"},
                    {"X-OV-User", "ann%40corp"}, {"X-OV-CryptoFile-Enable", "3"}}}});
  auto info = std::make_shared<VQHttpConnectInfo>();
  // Differs from the user that the server reports, so the test can tell user() from serverUser().
  info->update([](HttpConnectSettings& s) { s.username = "ann"; });
  // With "/home/ann" as primary and "ann" as login name this becomes "/dav/home/ann/ann", without
  // a doubled slash. The primary folder is known only from the answer to the check, so the check
  // has to go out before the placeholders can be filled.
  auto connection = connect("/dav/${primary}/${user}", info);
  std::optional<DavError> error;
  ASSERT_TRUE(connection->IsDAVServer("", &error));
  EXPECT_TRUE(connection->isTamber());
  EXPECT_EQ(connection->tamberVersion(), "3.1.2");
  EXPECT_EQ(connection->publicHost(), "http://pub.example.org");
  EXPECT_EQ(connection->primary(), "/home/ann");
  EXPECT_EQ(connection->serverUser(), "ann@corp");
  EXPECT_EQ(connection->cryptofileversion(), 1);
  EXPECT_EQ(connection->user(), "ann");
  // "${primary}" is replaced by its value; "${user}" by the login name.
  EXPECT_EQ(connection->mountUrl(), fake.url("/dav/home/ann/ann"));
  // The check itself went to the folder without its placeholders.
  EXPECT_EQ(fake.requests("OPTIONS")[0]["path"], "/dav//");

  // Without the header the placeholder vanishes together with its slash: "/dav/${primary}/x"
  // becomes "/dav/x".
  fake.configure({{"options_headers", json::object()}});
  auto plain = connect("/dav/${primary}/x");
  ASSERT_TRUE(plain->IsDAVServer("", &error));
  EXPECT_EQ(plain->mountUrl(), fake.url("/dav/x"));
  EXPECT_EQ(plain->publicHost(), plain->serverUrl());

  // Only scheme, host and port: a user name in the mount URL stays out.
  auto base = fake.url("/");
  auto withUser = std::make_unique<TDWebDAVConnect>(std::make_shared<VQHttpConnectInfo>(),
                                                    "http://someone@" + base.substr(7) + "dav/");
  ASSERT_TRUE(withUser->IsDAVServer("", &error));
  // The server address has no slash at its end, while "base" has one.
  EXPECT_EQ(withUser->serverUrl() + "/", base);
  EXPECT_EQ(withUser->publicHost(), withUser->serverUrl());
}

TEST_F(ConnectFake, ServerCheckRetriesTransientFailuresOnly) {
  struct Case {
    const char* name;
    json script;
    bool answer;
    std::optional<std::int64_t> code;
    // How many OPTIONS requests the whole check may send, the first one included.
    std::size_t requests;
  };
  // Five attempts are the limit, so five hanging answers end in a time-out error. Two 503 answers
  // leave room for a third request, which the fake answers normally. A 404 is not repeated. The
  // last case returns false without an error, so callers must look at the result and not only at
  // the error.
  const Case cases[] = {
      {"five time-outs", json::array({{{"method", "OPTIONS"}, {"hang", true}, {"hang_seconds", 5}, {"times", 5}}}),
       false, kErrorTimeout, 5},
      {"two unavailable answers, then the server",
       json::array({{{"method", "OPTIONS"}, {"status", 503}, {"times", 2}}}), true, std::nullopt, 3},
      {"not found ends at once", json::array({{{"method", "OPTIONS"}, {"status", 404}}}), false, kErrorUnexpectedStatus,
       1},
      {"no DAV header is no error", json::array({{{"method", "OPTIONS"}, {"status", 200}}}), false, std::nullopt, 1},
  };
  // The limit of one second lies well below the five seconds that the fake hangs, so each attempt
  // times out and the test still ends soon.
  setCommandTimeoutForTesting(1.0, std::chrono::milliseconds(100));
  for (const auto& c : cases) {
    fake.clearRequests();
    fake.script(c.script);
    auto connection = connect();
    std::optional<DavError> error;
    EXPECT_EQ(connection->IsDAVServer("", &error), c.answer) << c.name;
    EXPECT_EQ(error ? std::optional(error->code) : std::nullopt, c.code) << c.name;
    EXPECT_EQ(fake.requests("OPTIONS").size(), c.requests) << c.name;
    if (error && error->code == kErrorTimeout) {
      // The text names the request, then the stack it was made from.
      const auto* output = infoOf(*error, "OUTPUT");
      ASSERT_TRUE(output) << c.name;
      EXPECT_TRUE(output->starts_with("Connection Timeout : " + fake.url("/dav/") + "\n(\n    \"")) << *output;
      EXPECT_TRUE(output->ends_with("\"\n)")) << *output;
    }
  }
  // The time-outs are not part of the connection, so the defaults are put back for the tests that
  // follow.
  setCommandTimeoutForTesting(std::nullopt, std::nullopt);
}

TEST_F(ConnectFake, LoginPromptCancelledOrAccepted) {
  fake.configure({{"user", "ann"}, {"password", "secret"}});
  std::optional<DavError> error;
  scripted->script(prompts::LoginFormAnswer{false, "", ""});
  // Cancelling the form ends the check at once: one request, one form and no further attempt.
  EXPECT_FALSE(connect()->IsDAVServer("", &error));
  EXPECT_EQ(error->code, kErrorUnauthorized);
  EXPECT_EQ(fake.requests("OPTIONS").size(), 1u);
  ASSERT_EQ(asked<prompts::LoginFormRequest>().size(), 1u);

  fake.clearRequests();
  error.reset();
  scripted->script(prompts::LoginFormAnswer{true, "ann", "secret"});
  auto connection = connect();
  EXPECT_TRUE(connection->IsDAVServer("", &error));
  EXPECT_FALSE(error);
  auto options = fake.requests("OPTIONS");
  // The first request goes out without credentials, and the refusal brings up the form. Only the
  // first and the last request are looked at.
  ASSERT_GE(options.size(), 2u);
  EXPECT_FALSE(headerOf(options[0], "Authorization"));
  // Basic authentication sends user, colon and password in Base64, here as entered in the form.
  EXPECT_EQ(headerOf(options.back(), "Authorization"), "Basic YW5uOnNlY3JldA==");
  EXPECT_EQ(connection->user(), "ann");
  // The accepted form also changes the settings, so later requests of this connection send the
  // credentials too.
  EXPECT_TRUE(connection->coninfo()->settings().isUseAuthorization);

  // A proxy challenge asks for the proxy's credentials.
  fake.configure({{"user", nullptr}});
  // No proxy is involved here. The status 407 alone decides which of the two forms is shown.
  fake.script(json::array({{{"method", "OPTIONS"}, {"status", 407}}}));
  scripted->script(prompts::LoginFormAnswer{false, "", ""});
  EXPECT_FALSE(connect()->IsDAVServer("", &error));
  EXPECT_EQ(error->code, kErrorUnauthorized);
  EXPECT_EQ(asked<prompts::LoginFormRequest>().back().titleKey, "TDWebDAVConnect_0");
  EXPECT_TRUE(asked<prompts::LoginFormRequest>().back().isProxy);

  // The forms come prefilled with what the connection holds.
  auto stored = std::make_shared<VQHttpConnectInfo>();
  // All four values differ, so a form filled from the wrong pair is noticed.
  stored->update([](HttpConnectSettings& s) {
    s.username = "ann";
    s.password = "stale";
    s.proxyUsername = "pat";
    s.proxyPassword = "pass";
  });
  // 401 comes from the server and takes the first pair of credentials, 407 comes from a proxy and
  // takes the second.
  for (int status : {401, 407}) {
    fake.script(json::array({{{"method", "OPTIONS"}, {"status", status}}}));
    scripted->script(prompts::LoginFormAnswer{false, "", ""});
    EXPECT_FALSE(connect("/dav/", stored)->IsDAVServer("", &error));
    auto form = asked<prompts::LoginFormRequest>().back();
    EXPECT_EQ(form.username, status == 401 ? "ann" : "pat") << status;
    EXPECT_EQ(form.password, status == 401 ? "stale" : "pass") << status;
  }
}

TEST_F(ConnectFake, WebLoginRedirect) {
  fake.configure({{"redirect", "https://login.example.org/sso"}});
  std::optional<DavError> error;
  // A forced check never opens the web login.
  EXPECT_FALSE(connect()->IsDAVServer("", true, &error));
  EXPECT_EQ(error->code, kErrorUnauthorized);
  // Checked before any answer is scripted: the forced check has to fail without showing anything.
  EXPECT_TRUE(scripted->requests().empty());

  // A given-up login ends the check; a failure with a message is the error.
  scripted->script(prompts::WebLoginAnswer{});
  // The two answers serve the next two checks in turn. The first, given up without a message,
  // becomes a plain unauthorized error; the second passes its message key on through an error of
  // its own domain.
  scripted->script(prompts::WebLoginAnswer{false, "Error_WebviewSSLError"});
  error.reset();
  EXPECT_FALSE(connect()->IsDAVServer("", &error));
  EXPECT_EQ(error->code, kErrorUnauthorized);
  EXPECT_FALSE(connect()->IsDAVServer("", &error));
  EXPECT_EQ(error->domain, kOVAuthErrorDomain);
  EXPECT_EQ(error->authErrorMessageKey(), "Error_WebviewSSLError");

  // A completed login fills the connection and checks again with its session
  // cookie; the server still refusing tells the user once, without a second login.
  auto loggedIn = std::make_shared<VQHttpConnectInfo>();
  loggedIn->update([](HttpConnectSettings& s) {
    s.username = "ann";
    s.password = "old";
  });
  // The cookie arrives with its attributes, as in a Set-Cookie header. Only "JSESSIONID=s-1" may
  // go back to the server.
  scripted->script(prompts::WebLoginAnswer{true, std::nullopt, "ann.b", "new pw", 1, "JSESSIONID=s-1;Path=/dav"});
  scripted->script(1000);
  // The requests were not cleared, so the ones from the checks above have to be subtracted.
  std::size_t before = fake.requests("OPTIONS").size();
  EXPECT_FALSE(connect("/dav/", loggedIn)->IsDAVServer("", &error));
  auto logins = asked<prompts::WebLoginRequest>();
  // Two logins come from the checks above and the third from this one; the forced check added
  // none. That is why index 2 carries the stored name and the old password as its prefilled
  // values.
  ASSERT_EQ(logins.size(), 3u);
  EXPECT_EQ(logins[0].url, "https://login.example.org/sso");
  EXPECT_EQ(logins[0].originUrl + "/dav/", fake.url("/dav/"));
  EXPECT_EQ(logins[2].username, "ann");
  EXPECT_EQ(logins[2].password, "old");
  auto options = fake.requests("OPTIONS");
  // One request that was redirected and one after the login. A third would mean that the check
  // went round again.
  ASSERT_EQ(options.size(), before + 2);
  EXPECT_EQ(headerOf(options.back(), "Cookie"), "JSESSIONID=s-1");
  auto settings = loggedIn->settings();
  EXPECT_EQ(settings.username, "ann.b");
  EXPECT_EQ(settings.password, "new pw");
  EXPECT_EQ(settings.newpassword, "new pw");
  // This flag is what stops a second web login: the last part of the test starts with it set and
  // goes straight to the alert.
  EXPECT_EQ(settings.servletLoginFlag, 1);
  EXPECT_EQ(asked<prompts::AlertRequest>().back().messageKey, "TDWebDAVConnect_6");

  // After one web login on the connection, the user is told and refused.
  auto info = std::make_shared<VQHttpConnectInfo>();
  info->update([](HttpConnectSettings& s) { s.servletLoginFlag = 1; });
  scripted->script(1000);
  EXPECT_FALSE(connect("/dav/", info)->IsDAVServer("", &error));
  EXPECT_EQ(asked<prompts::AlertRequest>().back().messageKey, "TDWebDAVConnect_6");
}

TEST_F(ConnectFake, Quota) {
  fake.configure({{"quota", "100/1000"}});
  std::optional<DavError> error;
  EXPECT_EQ(checked("4.0")->getQuotaString("/", &error), "100/1000");
  // The empty header marks the request as a question about the quota. The record was cleared by
  // checked(), so the first entry belongs to the call above.
  auto request = fake.requests("PROPFIND").at(0);
  EXPECT_EQ(headerOf(request, "X-OV-GET-QUOTA"), "");
  fake.configure({{"quota", nullptr}});
  // A server without a quota gives an empty string, not an error.
  EXPECT_EQ(checked("4.0")->getQuotaString("/", &error), "");
  // Servers that are not the product are not asked.
  EXPECT_EQ(checked("")->getQuotaString("/", &error), "");
  // Shows that the empty result for the plain server came without asking it, since checked("") had
  // just cleared the record.
  EXPECT_TRUE(fake.requests("PROPFIND").empty());
  EXPECT_FALSE(error);
}

TEST_F(ConnectFake, Publication) {
  // The version matters: 2.13 knows publications and their defaults, while 2.12 at the end of the
  // test is not even asked.
  auto connection = checked("2.13");
  WebPublicParameter parameter;
  parameter.comment = "for <you>";
  parameter.downloadCount = 2;
  std::optional<DavError> error;
  auto address = connection->fileSetWebPublic("/a.txt", parameter, false, false, &error);
  EXPECT_FALSE(error);
  // The server returns only a key. The full address is made from the public host, the public path
  // and that key.
  EXPECT_EQ(address, *connection->publicHost() + "/public/pubkey0001");
  auto patch = fake.requests("PROPPATCH").at(0);
  EXPECT_EQ(headerOf(patch, "X-OV-SET-PUBLIC"), "");
  // The comment is placed inside XML, so its angle brackets have to be escaped.
  EXPECT_NE(patch["body"].get<std::string>().find("for &lt;you&gt;"), std::string::npos);

  auto read = connection->getWebPublicParameter("/a.txt", &error);
  ASSERT_TRUE(read);
  // Reading back gives the bare key and not the full address, and cancelling takes the key in the
  // same form.
  EXPECT_EQ(read->publicAddress, "pubkey0001");
  EXPECT_TRUE(connection->fileCancelWebPublic("/a.txt", read->publicAddress, &error));
  // After cancelling there is still a result, only with an empty address. Callers have to test the
  // address to learn whether the file is published.
  EXPECT_EQ(connection->getWebPublicParameter("/a.txt", &error)->publicAddress, "");

  // The server sends its defaults as text: "5" has to come back as a number and "1" as true.
  fake.configure({{"defaults", {{"system_default_deleteafterdownload", "5"}, {"system_publicexpire", "1"}}}});
  auto defaults = connection->getServerDefault("/a.txt", true, &error);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->defaultDownloadCount, 5);
  EXPECT_TRUE(defaults->collectionPublicExpire);
  EXPECT_EQ(defaults->tamberVersion, "2.13");
  EXPECT_EQ(headerOf(fake.requests("PROPFIND").back(), "X-OV-QUERY-DEFAULT-PROP"), "u");

  auto older = checked("2.12");
  EXPECT_EQ(older->fileSetWebPublic("/a.txt", parameter, false, false, &error), "");
  EXPECT_FALSE(older->getServerDefault("/a.txt", false, &error));
  // The older server was refused on this side: checked() cleared the record and no request
  // followed.
  EXPECT_TRUE(fake.requests("PROPPATCH").empty());
}

TEST_F(ConnectFake, ReadOnlySwitch) {
  auto connection = checked("2.13");
  std::optional<DavError> error;
  EXPECT_TRUE(connection->fileSetReadOnly("/a.txt", true, &error));
  // Setting and cancelling use the same method, ACL, and only the name of the empty header tells
  // them apart.
  EXPECT_EQ(headerOf(fake.requests("ACL").at(0), "X-OV-SET-READONLY"), "");
  auto item = WebDavResource::createWebDAVItem(*connection, connection->mountUrl(), "/a.txt");
  EXPECT_FALSE(item.error);
  // The item reads its state from the server; 1 stands for read-only here and goes back to 0 after
  // the cancel below. The size of 5 is that of the seeded "hello".
  EXPECT_EQ(item.lockType, 1);
  EXPECT_EQ(item.fileSize, 5);
  EXPECT_EQ(item.md5, "5d41402abc4b2a76b9719d911017c592");
  // The item sends the request and also updates its own lock type, so it need not be read again.
  item.fileReadOnlyOperate(*connection, false);
  EXPECT_EQ(item.lockType, 0);
  EXPECT_EQ(headerOf(fake.requests("ACL").at(1), "X-OV-CANCEL-READONLY"), "");

  // On an older server the call returns false without a request and without an error, so the
  // return value is the only sign that nothing happened.
  EXPECT_FALSE(checked("2.12")->fileSetReadOnly("/a.txt", true, &error));
  EXPECT_TRUE(fake.requests("ACL").empty());
  EXPECT_FALSE(error);
}

// A listing asks for what the volume reads of each item and for nothing
// else: every other property would come back for every item, in the
// server's "not found" where it has none.
TEST_F(ConnectFake, AListingAsksForEachItemOnlyWhatTheVolumeReads) {
  fake.seed({{"/dav/docs", {{"dir", true}}}, {"/dav/docs/a.txt", {{"data", "hello"}}}});
  auto connection = checked("4.0");
  std::optional<DavError> error;
  ASSERT_TRUE(connection->getFolderListing("/docs", &error));
  auto propfinds = fake.requests("PROPFIND");
  // One request covers the whole folder, not one for each item.
  ASSERT_EQ(propfinds.size(), 1u);
  const auto body = propfinds[0]["body"].get<std::string>();
  const std::set<std::string> read{"resourcetype", "getcontentlength", "creationdate", "getlastmodified", "MD5",
                                   "lockdiscovery", "lockshare", "lockaccess", "foldertype"};
  // Goes through each known property name, so it fails both when a needed one is missing and when
  // an unneeded one is asked for. A new property that listings need must also be added to the set
  // above.
  for (const auto& name : WebDavResource::itemPropertyNames()) {
    // The colon and the "/>" make the search match a whole element name, so a name that is only
    // part of a longer one does not count.
    EXPECT_EQ(body.find(":" + name + "/>") != std::string::npos, read.contains(name)) << name;
  }
}

TEST_F(ConnectFake, LockPropertiesBelowVersionFour) {
  struct Case {
    const char* version;
    bool writesProperties;
  };
  // A plain server (no version) would keep them after the unlock.
  for (const auto& c : {Case{"3.9", true}, Case{"4.0", false}, Case{"", false}}) {
    // Seeded again in each round, so that each version starts from the same file.
    fake.seed({{"/dav/a.txt", {{"data", "hello"}}}});
    auto connection = checked(c.version);
    std::optional<DavError> error;
    std::optional<LockDiscovery> lock;
    ASSERT_TRUE(connection->fileLock("/a.txt", 300, std::nullopt, lock, &error)) << c.version;
    auto locks = fake.requests("LOCK");
    EXPECT_EQ(headerOf(locks.at(0), "Timeout"), "Second-300");
    // Depth 0 locks the file alone, and the requested 300 seconds have to appear in the Timeout
    // header.
    EXPECT_EQ(headerOf(locks.at(0), "Depth"), "0");
    auto patches = fake.requests("PROPPATCH");
    // Has to stop the test on a wrong count, because the lines below read the first entry.
    ASSERT_EQ(patches.size(), c.writesProperties ? 1u : 0u) << c.version;
    if (c.writesProperties) {
      auto body = patches[0]["body"].get<std::string>();
      EXPECT_NE(body.find("<Z:readonly>2</Z:readonly><Z:lockaccess>3</Z:lockaccess><Z:lockshare>0</Z:lockshare>"),
                std::string::npos);
      // The properties are written while the file is already locked, so the request must prove
      // that it holds the lock: the URL of the file in angle brackets, then the token in
      // parentheses.
      EXPECT_EQ(headerOf(patches[0], "If"), "<" + connection->urlOf("/a.txt") + ">(<" + lock->locktoken + ">)");
    }
    EXPECT_TRUE(connection->fileUnlock("/a.txt", lock, &error));
  }
  // A lock granted under another owner's name is not ours.
  fake.configure({{"lock_owner", "someone"}});
  auto connection = checked("4.0");
  std::optional<DavError> error;
  std::optional<LockDiscovery> lock;
  // The server said yes, but the owner in its answer is not this connection's user, so the call
  // fails. The lock is still handed out, which lets the caller say who holds it.
  EXPECT_FALSE(connection->fileLock("/a.txt", 300, std::nullopt, lock, &error));
  EXPECT_EQ(error->code, kErrorLockedByOther);
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->owner, "someone");

  // A server that keeps no owner granted our own lock.
  fake.configure({{"lock_owner", ""}});
  // A second file is used because the lock from the part above was never released on a.txt.
  fake.seed({{"/dav/b.txt", {{"data", "b"}}}});
  lock.reset();
  error.reset();
  ASSERT_TRUE(connection->fileLock("/b.txt", 300, std::nullopt, lock, &error));
  // The answer left the owner empty, and the connection fills in its own user name.
  EXPECT_EQ(lock->owner, *connection->user());
  EXPECT_TRUE(connection->fileUnlock("/b.txt", lock, &error));
}

TEST_F(ConnectFake, WriteChecksAndRefusals) {
  auto connection = checked("4.0");
  fake.configure({{"writable", "false"}, {"refused_extensions", {"exe"}}});
  auto item = WebDavResource::createWebDAVItem(*connection, connection->mountUrl(), "/a.txt");
  EXPECT_TRUE(item.permissionReadOnly);
  // Starts as true, so the false found below can only come from the listing.
  Writable writable{true};
  std::optional<DavError> listingError;
  EXPECT_TRUE(connection->getFileList("/", &writable, &listingError));
  EXPECT_FALSE(writable.writable);
  // Depth 1 asks for the folder and its direct entries, which is enough to learn both the names
  // and whether the folder is writable.
  EXPECT_EQ(headerOf(fake.requests("PROPFIND").back(), "Depth"), "1");
  quarn::testing::TemporaryDirectory local;
  auto path = (local.path() / "x.exe").string();
  std::ofstream(path) << "x";
  std::optional<DavError> error;
  EXPECT_FALSE(connection->fileUpload(path, "/x.exe", std::nullopt, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kErrorRefusedExtension);
  // The error carries the server's refusal header along, under the header's own name.
  EXPECT_TRUE(infoOf(*error, "X-OV-REFUSAL-EXTENSION"));
  auto put = fake.requests("PUT").at(0);
  EXPECT_TRUE(headerOf(put, "X-OV-LastModified"));
  // An upload in one piece must not name a range; compare the divided upload at the end.
  EXPECT_FALSE(headerOf(put, "Content-Range"));
  EXPECT_EQ(headerOf(put, "User-Agent"), "Tamber-Disk(Mac)/1.0");
}

TEST_F(ConnectFake, ListingLeavesOutTheFolderItselfWhereverItIsNamed) {
  auto connection = checked("4.0");
  // Builds an answer with one entry for each path. The paths are inserted as they are, so they
  // must already be percent-encoded.
  auto multistatus = [](std::initializer_list<const char*> hrefs) {
    std::string body = R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">)";
    for (const char* href : hrefs)
      body += std::string("<D:response><D:href>") + href +
              "</D:href><D:propstat><D:prop/><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
    return body + "</D:multistatus>";
  };
  struct Case {
    const char* name;
    std::string body;
    // Maps each decoded name to the path segment as the server wrote it, such as "b c.txt" to
    // "b%20c.txt".
    FileList expected;
  };
  // Together the cases rule out the simple ways to spot the folder's own entry. Comparing it with
  // the requested path fails behind the proxy, taking the first entry fails when the folder comes
  // last, and looking for a slash at the end fails for the full URL.
  const Case cases[] = {
      {"a proxy rewrote every path",
       multistatus({"/public/docs/", "/public/docs/a.txt", "/public/docs/b%20c.txt"}),
       {{"a.txt", "a.txt"}, {"b c.txt", "b%20c.txt"}}},
      {"the folder answered last", multistatus({"/dav/docs/a.txt", "/dav/docs/b.txt", "/dav/docs/"}),
       {{"a.txt", "a.txt"}, {"b.txt", "b.txt"}}},
      {"the folder named by a full URL", multistatus({"/dav/docs/a.txt", "http://elsewhere/dav/docs"}),
       {{"a.txt", "a.txt"}}},
  };
  for (const auto& c : cases) {
    // The scripted body replaces the fake's own answer, so the folder /docs need not exist there.
    fake.script(json::array({{{"method", "PROPFIND"}, {"status", 207}, {"body", c.body}}}));
    std::optional<DavError> error;
    auto list = connection->getFileList("/docs", &error);
    ASSERT_TRUE(list) << c.name;
    EXPECT_EQ(*list, c.expected) << c.name;
  }
}

TEST_F(ConnectFake, ADownloadThatCannotWriteItsFileFailsWithTheReason) {
  auto connection = connect();
  std::optional<DavError> error;
  // On Linux /dev/full can be opened, but each write to it fails as if the disk were full. The
  // download itself works, so the error can only come from writing the file.
  EXPECT_FALSE(connection->fileDownload("/dev/full", "/a.txt", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kErrorUnknown);
  const auto* output = infoOf(*error, kOutputKey);
  ASSERT_TRUE(output);
  EXPECT_NE(output->find("/dev/full"), std::string::npos) << *output;
  EXPECT_NE(output->find("No space left on device"), std::string::npos) << *output;

  quarn::testing::TemporaryDirectory local;
  error.reset();
  // The same connection works again after the failure.
  EXPECT_TRUE(connection->fileDownload((local.path() / "a.txt").string(), "/a.txt", &error));
  EXPECT_FALSE(error);
}

TEST_F(ConnectFake, CookiesAreReplacedExpiredAndKeptToTheirServer) {
  CookieTime now = cookieTimeOfUnixSeconds(1'800'000'000);
  // The clock is handed in and reads "now" by reference, so the steps below can let cookies expire
  // without waiting.
  auto info = std::make_shared<VQHttpConnectInfo>([&now] { return now; });
  auto connection = connect("/dav/", info);
  // One request with its answer. What an answer sets shows up at the earliest in the request of
  // the next step.
  struct Step {
    const char* name;
    std::optional<std::string> setCookie;  // what the answer to this request sets
    std::optional<std::string> sent;       // the Cookie header of this request
    int secondsLater = 0;                  // the clock moves before the request
  };
  const Step steps[] = {
      {"first contact", "sid=one; Max-Age=60", std::nullopt},
      {"the cookie goes back", "sid=two; Max-Age=60", "sid=one"},
      {"a new value replaces the old", "lang=en; Path=/", "sid=two"},
      {"still alive at 59 s", std::nullopt, "sid=two; lang=en", 59},
      {"Max-Age ran out", "lang=gone; Max-Age=0", "lang=en", 1},
      {"Max-Age=0 deleted it", "old=1; Expires=Thu, 01-Jan-1970 00:00:01 GMT", std::nullopt},
      {"a past date deletes", "evil=1; Domain=elsewhere.example", std::nullopt},
      {"another site's domain is refused", "ip=1; Domain=0.0.1", std::nullopt},
      {"no domain above an IP address", std::nullopt, std::nullopt},
  };
  for (const auto& step : steps) {
    now += std::chrono::seconds(step.secondsLater);
    // DELETE serves only as a simple request here. The scripted 204 makes each one succeed,
    // whether or not the file exists.
    json answer{{"method", "DELETE"}, {"status", 204}};
    if (step.setCookie) answer["headers"] = {{"Set-Cookie", *step.setCookie}};
    // Cleared in each step, so that at(0) below is the request of this step.
    fake.clearRequests();
    fake.script(json::array({answer}));
    std::optional<DavError> error;
    EXPECT_TRUE(connection->fileDelete("/a.txt", &error)) << step.name;
    EXPECT_EQ(headerOf(fake.requests("DELETE").at(0), "Cookie"), step.sent) << step.name;
  }
}

TEST_F(ConnectFake, StatusesOfScriptedAnswers) {
  auto connection = checked("4.0");
  // A lock put together by hand, with a token that the fake never granted.
  LockDiscovery mine;
  mine.owner = *connection->user();
  mine.locktoken = "opaquelocktoken:old";
  struct Case {
    const char* name;
    const char* method;
    int status;
    std::function<bool(ErrorOut)> operation;
    std::optional<long> code;
  };
  // The same status can mean different things by method: 423 is a lock error for UNLOCK but
  // "unavailable" for COPY. A 207 after MOVE counts as a failure, because it reports parts that
  // did not move. DELETE accepts 200, while MKCOL does not.
  const Case cases[] = {
      {"UNLOCK 423", "UNLOCK", 423, [&](ErrorOut e) { return connection->fileUnlock("/a.txt", mine, e); }, kErrorLocked},
      {"MOVE 207", "MOVE", 207, [&](ErrorOut e) { return connection->fileMoveFrom("/a.txt", "/b.txt", e); }, kErrorLocked},
      {"DELETE 200", "DELETE", 200, [&](ErrorOut e) { return connection->fileDelete("/x", e); }, std::nullopt},
      {"COPY 423", "COPY", 423,
       [&](ErrorOut e) { return connection->fileCopyFrom("/a.txt", "/c.txt", true, std::nullopt, e); },
       kErrorServiceUnavailable},
      {"MKCOL 200", "MKCOL", 200, [&](ErrorOut e) { return connection->fileMakeDirectory("/d", e); },
       kErrorUnexpectedStatus},
      {"LOCK 409", "LOCK", 409,
       [&](ErrorOut e) {
         std::optional<LockDiscovery> lock;
         return connection->fileLock("/a.txt", 300, std::nullopt, lock, e);
       },
       kErrorUnexpectedStatus},
  };
  for (const auto& c : cases) {
    fake.script(json::array({{{"method", c.method}, {"status", c.status}}}));
    std::optional<DavError> error;
    EXPECT_EQ(c.operation(&error), !c.code) << c.name;
    EXPECT_EQ(error ? std::optional(error->code) : std::nullopt, c.code) << c.name;
  }
  EXPECT_EQ(headerOf(fake.requests("UNLOCK").at(0), "Lock-Token"), "<opaquelocktoken:old>");

  // A refresh of a token the server forgot becomes a new lock.
  fake.clearRequests();
  // Two requests are expected. The first is the refresh, with an empty body and the old token in
  // its If header. Once that is refused, the second asks for a new lock and names the owner in its
  // body.
  std::optional<LockDiscovery> renewed;
  std::optional<DavError> error;
  EXPECT_TRUE(connection->fileLock("/a.txt", 300, mine, renewed, &error));
  auto locks = fake.requests("LOCK");
  ASSERT_EQ(locks.size(), 2u);
  EXPECT_EQ(locks[0]["body"], "");
  EXPECT_EQ(headerOf(locks[0], "If"), "<" + connection->urlOf("/a.txt") + ">(<opaquelocktoken:old>)");
  EXPECT_NE(locks[1]["body"].get<std::string>().find("<D:owner>"), std::string::npos);
  EXPECT_TRUE(connection->fileUnlock("/a.txt", renewed, &error));

  // Unreadable multistatus bodies.
  fake.clearRequests();
  // Six unreadable answers are prepared. The listing gives up after five attempts, which leaves
  // the sixth for the existence check below.
  fake.script(json::array({{{"method", "PROPFIND"}, {"status", 207}, {"body", "<D:multistatus"}, {"times", 6}}}));
  EXPECT_FALSE(connection->getFileList("/", &error));
  EXPECT_EQ(error->code, kErrorXMLParse);
  EXPECT_EQ(*infoOf(*error, "OUTPUT"), "Failure XML PARSE");
  EXPECT_EQ(fake.requests("PROPFIND").size(), 5u);
  error.reset();
  // The call returns true with an error set, so true alone does not prove that the file is there.
  // Only one bad answer was left, so a second attempt would have met a readable one: this call
  // does not repeat itself.
  EXPECT_TRUE(connection->fileExsits("/a.txt", &error));
  EXPECT_EQ(error->code, kErrorXMLParse);
  // This text differs by one letter from the one of the listing, and the comparison is exact.
  EXPECT_EQ(*infoOf(*error, "OUTPUT"), "Failure XMX PARSE");
}

TEST_F(ConnectFake, AnUploadUnderALockNamesTheFolderOnlyForTheStorageServer) {
  quarn::testing::TemporaryDirectory local;
  auto path = (local.path() / "up.txt").string();
  std::ofstream(path) << "up";
  // A standard server applies a tagged lock only to the resource it names.
  for (const char* version : {"4.0", ""}) {
    fake.seed({{"/dav/up.txt", {{"data", "old"}}}});
    auto connection = checked(version);
    std::optional<DavError> error;
    std::optional<LockDiscovery> lock;
    ASSERT_TRUE(connection->fileLock("/up.txt", 300, std::nullopt, lock, &error)) << version;
    connection->fileUpload(path, "/up.txt", lock->locktoken, &error);
    // An empty version has a zero as its first character, so the tag is left out for the plain
    // server. The storage server gets "<mount URL>(<token>)", the plain one just "(<token>)".
    auto tag = *version ? "<" + connection->mountUrl() + ">" : std::string();
    EXPECT_EQ(headerOf(fake.requests("PUT").at(0), "If"), tag + "(<" + lock->locktoken + ">)") << version;
    // Released so that the next round can lock the same path again.
    EXPECT_TRUE(connection->fileUnlock("/up.txt", lock, &error));
  }
}

TEST_F(ConnectFake, DividedUploadSendsEachPartWithItsRange) {
  auto connection = checked("4.0");
  connection->setUploadDivideSize(4);
  quarn::testing::TemporaryDirectory local;
  auto path = (local.path() / "ten.txt").string();
  std::ofstream(path) << "0123456789";
  std::optional<DavError> error;
  EXPECT_TRUE(connection->fileUpload(path, "/ten.txt", std::nullopt, &error));
  auto puts = fake.requests("PUT");
  // Ten bytes in parts of four give 4, 4 and 2. The ranges count from 0, include their last byte
  // and name the full size, so the last part is 8-9 of 10.
  ASSERT_EQ(puts.size(), 3u);
  const char* ranges[] = {"bytes 0-3/10", "bytes 4-7/10", "bytes 8-9/10"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(headerOf(puts[i], "Content-Range"), ranges[i]);
    EXPECT_EQ(headerOf(puts[i], "X-OV-ENABLE-RESUME"), "");
  }
  // Reads the whole file back, which shows that the parts were joined in the right order.
  EXPECT_EQ(connection->filePartDownloadWithSrcpath("/ten.txt", 0, -1, &error), "0123456789");
}

}  // namespace
}  // namespace quarn::disk
