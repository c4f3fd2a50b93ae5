// The web login's rules, one table per rule: which navigations of the login
// pages are let through, captured or turned into the exchange; where the
// password may go; which jump links and hosts are trusted; how the server's
// answer becomes a session cookie.
#include <gtest/gtest.h>

#include <chrono>

#include "disk/app/web_login.h"
#include "disk/webdav/crypto_addition.h"
#include "platform/encoding/base64.h"

namespace quarn::disk::weblogin {
namespace {

// Checks the weblogin functions with fixed inputs, without a server, a session or a run loop.
// Together they cover a login's path: buildAuthURL fills the template and loginPageRequest turns
// it into a POST, decideNavigation judges what the pages do next, and parseAnswer,
// sessionIdentifier and sessionCookieValue turn the server's XML into a cookie. The remaining
// tests cover hosts, wipe requests, cookie selection and load failures. The functions get all they
// need as arguments, so the tests share only the two addresses below and can run in any order.
constexpr const char* kAuth = "https://login.example.org/sso/login/login.go?u=ann";
// A different host from the login's, so that a case can tell a rule for the login host from one
// that covers the server too.
constexpr const char* kServer = "https://dav.example.org";

TEST(WebLoginNavigation, EveryRuleOfTheTable) {
  struct Case {
    const char* name;
    Navigation navigation;
    // Empty braces in the table stand for the default verdict, which an ordinary page gets and so
    // does anything no rule matches.
    NavigationVerdict verdict;
  };
  // The exchange needs three things at once: a path ending in /login/login.go, the login's or the
  // server's host, and an ad entry of clientLoginResponse in any case. The folder before that
  // ending is free, so /x/login/login.go counts and login.go.html does not. On the password page,
  // no parameters means reading the field, while an ad=passwordupdate entry supplies the password
  // itself: n%20p%26w becomes "n p&w".
  const Case cases[] = {
      {"ordinary page", {"https://login.example.org/sso/index.html"}, {}},
      {"login response in the query",
       {"https://login.example.org/sso/login/login.go?ad=clientLoginResponse&x=1"},
       {NavigationAction::startExchange, std::nullopt}},
      {"login response in capitals",
       {"https://login.example.org/sso/login/login.go?AD=CLIENTLOGINRESPONSE"},
       {NavigationAction::startExchange, std::nullopt}},
      {"login response posted, method in lower case",
       {"https://login.example.org/sso/login/login.go", "post", "user=ann&ad=clientLoginResponse"},
       {NavigationAction::startExchange, std::nullopt}},
      {"a POST is judged by its body, not its query",
       {"https://login.example.org/sso/login/login.go?ad=clientLoginResponse", "POST", "user=ann"},
       {}},
      {"login response on another path",
       {"https://login.example.org/sso/login/other.go?ad=clientloginresponse"},
       {}},
      {"login response on the server's host",
       {"https://dav.example.org/x/login/login.go?ad=clientloginresponse"},
       {NavigationAction::startExchange, std::nullopt}},
      {"login response on a foreign host is no exchange",
       {"https://evil.example.net/sso/login/login.go?ad=clientloginresponse"},
       {}},
      {"password warning without parameters reads the field",
       {"https://login.example.org/sso/login/passwordwarning.go"},
       {NavigationAction::allowReadingPasswordField, std::nullopt}},
      {"password warning with an empty POST body reads the field",
       {"https://login.example.org/sso/login/passwordwarning.go", "POST", ""},
       {NavigationAction::allowReadingPasswordField, std::nullopt}},
      {"password update carries the new password",
       {"https://login.example.org/sso/login/passwordwarning.go?AD=PasswordUpdate&newpassword=n%20p%26w"},
       {NavigationAction::allow, "n p&w"}},
      {"password update without the entry",
       {"https://login.example.org/sso/login/passwordwarning.go?ad=passwordupdate"},
       {NavigationAction::allow, std::nullopt}},
      {"password warning with other parameters falls through",
       {"https://login.example.org/sso/login/passwordwarning.go?lang=en"},
       {}},
      {"a path that merely contains the marker",
       {"https://login.example.org/sso/login/login.go.html?ad=clientloginresponse"},
       {}},
      {"not a web URL", {"about:blank"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decideNavigation(c.navigation, kAuth, kServer), c.verdict) << c.name;
  }
}

TEST(WebLoginQuery, PiecesDecodeOrAreSkipped) {
  // The later a=2 replaces a=1, the empty piece between the two ampersands is skipped, and c
  // without an equals sign gets an empty value. A broken escape drops its piece whether it stands
  // in the value or in the name, a plus reads as a blank, and %E2%82%AC is the UTF-8 form of the
  // euro sign.
  auto entries = queryParse("a=1&&b=x%20y&a=2&c&d=%zz&%zz=e&f=+g+&h=%E2%82%AC");
  std::map<std::string, std::string> expected = {{"a", "2"}, {"b", "x y"}, {"c", ""}, {"f", " g "}, {"h", "€"}};
  EXPECT_EQ(entries, expected);
}

TEST(WebLoginURL, ThePasswordGoesOnlyOverHttpsToTheServersOwnOrigin) {
  const std::string tmpl = "/login.go?user=${username}&pass=${password}";
  struct Case {
    const char* loginOrigin;
    const char* server;
    const char* expectedPassword;
  };
  // Origins are compared as scheme, host and port: the case of the host does not matter and an
  // explicit :443 equals the https default, while 8443 is another origin. Two equal http origins
  // still get no password.
  const Case cases[] = {
      {"https://dav.example.org", "https://dav.example.org/", "p%26w%3Dd%20%2B%23"},
      {"https://DAV.example.org:443", "https://dav.example.org", "p%26w%3Dd%20%2B%23"},
      {"http://dav.example.org", "http://dav.example.org", ""},
      {"https://login.example.org", "https://dav.example.org", ""},
      {"https://dav.example.org:8443", "https://dav.example.org", ""},
      {"https://dav.example.org", "http://dav.example.org", ""},
  };
  for (const auto& c : cases) {
    auto url = buildAuthURL(std::string(c.loginOrigin) + tmpl, c.server, "ann b&c", "p&w=d +#");
    // The user name is filled in for every row; only the password is held back, leaving its
    // parameter empty. The plus sign has to become %2B, since a bare one would be read as a blank.
    EXPECT_EQ(url, std::string(c.loginOrigin) + "/login.go?user=ann%20b%26c&pass=" + c.expectedPassword)
        << c.loginOrigin << " for " << c.server;
  }
}

TEST(WebLoginURL, TheLoginPageIsAPostOfTheQuery) {
  // With an empty password p= stays in the body, and the fixed x=1 passes through unchanged.
  auto request = loginPageRequest(buildAuthURL("https://dav.example.org/sso/login.go?u=${username}&p=${password}&x=1",
                                               "https://dav.example.org", "ann b", ""));
  EXPECT_EQ(request.url, "https://dav.example.org/sso/login.go");
  EXPECT_EQ(request.body, "u=ann%20b&p=&x=1");
  EXPECT_EQ(loginPageRequest("https://dav.example.org/sso").body, "");
}

TEST(WebLoginHosts, JumpsAndClientIdentitiesStayWithTheLoginAndTheServer) {
  struct Jump {
    const char* url;
    bool accepted;
  };
  // A jump needs http or https and exactly the login's host, in any case and on any port. The
  // fourth row shows why a prefix match would not do: the login's name is only the beginning of a
  // foreign host.
  const Jump jumps[] = {
      {"https://login.example.org/sso/next", true},
      {"http://LOGIN.example.org:8080/sso/next", true},
      {"https://evil.example.net/sso/next", false},
      {"https://login.example.org.evil.example.net/", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"ftp://login.example.org/x", false},
      {"https://dav.example.org/", false},
  };
  for (const auto& jump : jumps) EXPECT_EQ(acceptJump(jump.url, kAuth), jump.accepted) << jump.url;

  EXPECT_TRUE(offersClientIdentity("login.example.org", kAuth, kServer));
  // The server's host qualifies for the client identity although a jump to it is refused above.
  EXPECT_TRUE(offersClientIdentity("DAV.example.org", kAuth, kServer));
  EXPECT_FALSE(offersClientIdentity("evil.example.net", kAuth, kServer));
  EXPECT_FALSE(offersClientIdentity("", kAuth, kServer));
}

TEST(WebLoginDeviceConfig, OnlyTheWholeElementAsksForAWipe) {
  EXPECT_TRUE(wipeRequested("w"));
  EXPECT_TRUE(wipeRequested("a,w,b"));
  EXPECT_TRUE(wipeRequested("a,w"));
  // The list is split at commas and each element compared whole, so neither "wx" nor "aw" counts
  // as "w".
  EXPECT_FALSE(wipeRequested("wx,aw"));
  EXPECT_FALSE(wipeRequested("W"));
  EXPECT_FALSE(wipeRequested(""));
  // Blanks are not trimmed: the second element is " w".
  EXPECT_FALSE(wipeRequested("a, w"));
}

TEST(WebLoginAnswer, ElementsAnywhereBelowTheRoot) {
  struct Case {
    const char* name;
    const char* xml;
    // Also tells whether an answer is expected at all: without a user name parseAnswer returns
    // none, and the remaining columns of that row go unchecked.
    std::optional<std::string> username;
    std::string cookiePath;
    // 1 when serverlogin holds a text other than "false", so "yes" counts like "true"; 2 when it
    // is "false" or absent.
    int flag;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"token without domain", "<r><username>ann</username><token>T1</token></r>", "ann", "/", 2, "T1"},
      {"domain without a slash", "<r><username>ann</username><domain>dav</domain><token>T</token></r>", "ann",
       "/dav", 2, "T"},
      {"domain with a slash", "<r><username>ann</username><domain>/dav/x</domain></r>", "ann", "/dav/x", 2,
       std::nullopt},
      {"empty domain", "<r><username>ann</username><domain/></r>", "ann", "/", 2, std::nullopt},
      {"serverlogin true", "<r><username>a</username><serverlogin>true</serverlogin></r>", "a", "/", 1, std::nullopt},
      {"serverlogin other text", "<r><username>a</username><serverlogin>yes</serverlogin></r>", "a", "/", 1,
       std::nullopt},
      {"serverlogin false", "<r><username>a</username><serverlogin>false</serverlogin></r>", "a", "/", 2,
       std::nullopt},
      {"nested elements", "<r><x><y><username>deep</username></y></x><z><token>T2</token></z></r>", "deep", "/", 2,
       "T2"},
      {"first of several", "<r><username>one</username><username>two</username></r>", "one", "/", 2, std::nullopt},
      {"no username", "<r><token>T</token></r>", std::nullopt, "", 0, std::nullopt},
      {"not XML", "<html><body>login", std::nullopt, "", 0, std::nullopt},
      {"empty", "", std::nullopt, "", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto answer = parseAnswer(c.xml);
    // Presence is compared first, so that rows without an answer can stop before it is
    // dereferenced.
    ASSERT_EQ(answer.has_value(), c.username.has_value()) << c.name;
    if (!answer) continue;
    EXPECT_EQ(answer->username, *c.username) << c.name;
    EXPECT_EQ(answer->cookiePath, c.cookiePath) << c.name;
    EXPECT_EQ(answer->servletLoginFlag, c.flag) << c.name;
    EXPECT_EQ(answer->token, c.token) << c.name;
  }
}

TEST(WebLoginAnswer, TheEtokenIsDecryptedWithTheSessionCookieElseTheLoginFails) {
  // At 19 characters this is longer than the 16 bytes of an AES-128 key, so encryption and
  // decryption have to bring it to size in the same way.
  const std::string cookie = "0123456789abcdefXYZ";
  auto cipher = AES128EncryptoWithKey("session-42", cookie, cookie, true);
  ASSERT_TRUE(cipher);
  std::string encoded = encoding::base64Encode(*cipher);
  // Line breaks and blanks inside the Base64 text are ignored.
  std::string wrapped = encoded.substr(0, 8) + "\n  " + encoded.substr(8);

  Answer answer;
  // Both tokens are set, to show that the etoken takes precedence and that its failure does not
  // fall back to the plain one.
  answer.etoken = wrapped;
  answer.token = "plain";
  EXPECT_EQ(sessionIdentifier(answer, cookie), "session-42");
  EXPECT_EQ(sessionIdentifier(answer, std::nullopt), std::nullopt);
  EXPECT_EQ(sessionIdentifier(answer, std::string()), std::nullopt);
  // A wrong key has to be noticed and give no identifier, not garbled text.
  EXPECT_EQ(sessionIdentifier(answer, std::string("another-cookie-value")), std::nullopt);
  answer.etoken = "not base64 at all!";
  EXPECT_EQ(sessionIdentifier(answer, cookie), std::nullopt);
  // Only once the etoken is gone does the plain token count, and it needs no session cookie.
  answer.etoken.reset();
  EXPECT_EQ(sessionIdentifier(answer, std::nullopt), "plain");
  answer.token.reset();
  EXPECT_EQ(sessionIdentifier(answer, cookie), std::nullopt);
  EXPECT_EQ(sessionCookieValue("session-42", "/dav"), "JSESSIONID=session-42;Path=/dav");
}

TEST(WebLoginCookies, TheSessionCookieAndTheTransferOrder) {
  auto at = [](std::int64_t seconds) { return cookieTimeOfUnixSeconds(seconds); };
  auto cookie = [](std::string name, std::string domain, std::string path, std::optional<CookieTime> expires) {
    HttpCookie c;
    c.name = std::move(name);
    // The value contains the path, which tells cookies of the same name apart in the checks. It
    // reads c.name because `name` has already been moved from.
    c.value = "v-" + c.name + path;
    c.domain = std::move(domain);
    c.path = std::move(path);
    c.expires = expires;
    return c;
  };
  // The order matters here: the foreign host's cookie stands behind the one for /sso, so a
  // selection that ignored the host would pick it once the later entries are removed.
  std::vector<HttpCookie> jar = {
      cookie("JSESSIONID", "login.example.org", "/sso", std::nullopt),
      cookie("JSESSIONID", "login.example.org", "/other", std::nullopt),
      cookie("JSESSIONID", "evil.example.net", "/", std::nullopt),
      cookie("JSESSIONID", "login.example.org", "/", std::nullopt),
      cookie("SESSION", "login.example.org", "/", std::nullopt),
  };
  // The last one whose path is a prefix of the login's path wins.
  EXPECT_EQ(servletSessionCookie(jar, kAuth), "v-JSESSIONID/");
  // Removes SESSION and then the cookie for "/". Of what is left, /other is no prefix of the
  // login's path and the third host is foreign, so /sso wins.
  jar.pop_back();
  jar.pop_back();
  EXPECT_EQ(servletSessionCookie(jar, kAuth), "v-JSESSIONID/sso");
  EXPECT_EQ(servletSessionCookie({}, kAuth), std::nullopt);

  std::vector<HttpCookie> saved = {
      cookie("a", "x.org", "/", at(2000)), cookie("session", "x.org", "/", std::nullopt),
      cookie("b", "y.org", "/", at(1000)), cookie("gone", "x.org", "/", at(500)),
      cookie("c", "x.org", "/", at(1001)),
  };
  // With the time at 1000, only cookies that expire later are kept: b ends exactly then and is
  // dropped, as is the one that ended at 500, while c at 1001 stays. A cookie without an expiry is
  // not transferred either.
  auto kept = cookiesToTransfer(saved, at(1000));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].name, "a");
  EXPECT_EQ(kept[1].name, "c");
}

TEST(WebLoginLoadFailures, MessagesForTheSecureConnectionOnly) {
  EXPECT_FALSE(judgeLoadFailure(LoadFailure::ignored).endsLogin);
  EXPECT_EQ(judgeLoadFailure(LoadFailure::insecureRequired).messageKey, kErrorNoSSL);
  EXPECT_EQ(judgeLoadFailure(LoadFailure::tlsFailure).messageKey, kErrorSSL);
  // Any other failure ends the login as well, but without a message of its own.
  auto other = judgeLoadFailure(LoadFailure::other);
  EXPECT_TRUE(other.endsLogin);
  EXPECT_EQ(other.messageKey, std::nullopt);
}

}  // namespace
}  // namespace quarn::disk::weblogin
