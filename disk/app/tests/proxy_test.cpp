#include <gtest/gtest.h>

#include <fstream>

#include "disk/app/pac_sandbox.h"
#include "disk/app/proxy.h"
#include "platform/defaults/user_defaults.h"
#include "platform/runloop/run_loop.h"
#include "tests/support/apache_server.h"
#include "tests/support/temporary_directory.h"

namespace quarn::disk {
namespace {

namespace fs = std::filesystem;

class FixedSettings : public ProxySettingsSource {
public:
  std::optional<SystemProxySettings> read() override { return settings; }
  std::optional<SystemProxySettings> settings;
};

class FixedPac : public PacEvaluator {
public:
  std::optional<std::vector<ProxyEntry>> evaluate(const std::string&, const std::string& url) override {
    urls.push_back(url);
    if (!answer) return std::nullopt;
    return parsePacAnswer(*answer);
  }
  std::optional<std::string> answer;
  std::vector<std::string> urls;
};

class FixedPasswords : public ProxyPasswords {
public:
  std::optional<std::string> getPasswordForPlace(const std::string& url, const std::string& account) override {
    asked.push_back(url + " " + account);
    return password;
  }
  std::optional<std::string> password;
  std::vector<std::string> asked;
};

TEST(AutomaticProxy, Table) {
  struct Case {
    const char* name;
    std::optional<SystemProxySettings> settings;
    std::optional<std::string> pacAnswer;
    std::string url;
    std::optional<ProxyConf> expected;
  };
  SystemProxySettings pacAndHttps;
  pacAndHttps.pacEnabled = true;
  pacAndHttps.pacURL = "file:///proxy.pac";
  pacAndHttps.httpsEnabled = true;
  pacAndHttps.httpsHost = "manual.https";
  pacAndHttps.httpsPort = 443;
  SystemProxySettings httpsOnly;
  httpsOnly.httpsEnabled = true;
  httpsOnly.httpsHost = "manual.https";
  httpsOnly.httpsPort = 8443;
  SystemProxySettings httpWithUser;
  httpWithUser.httpEnabled = true;
  httpWithUser.httpHost = "manual.http";
  httpWithUser.httpPort = 3128;
  httpWithUser.httpUser = "pu";
  SystemProxySettings hostless;
  hostless.httpEnabled = true;
  hostless.httpPort = 3128;
  SystemProxySettings pacOnly;
  pacOnly.pacEnabled = true;
  pacOnly.pacURL = "file:///proxy.pac";

  const std::vector<Case> cases = {
      {"the script wins over the manual proxy", pacAndHttps, "PROXY script.proxy:8080; DIRECT", "https://s/",
       ProxyConf{"script.proxy", 8080, false, {}, {}}},
      {"a script's HTTPS proxy", pacAndHttps, "HTTPS tls.proxy:443", "https://s/",
       ProxyConf{"tls.proxy", 443, true, {}, {}}},
      {"DIRECT first turns the proxy off", pacAndHttps, "DIRECT; PROXY late:1", "https://s/", std::nullopt},
      {"a script that fails leaves the manual proxy", pacAndHttps, std::nullopt, "https://s/",
       ProxyConf{"manual.https", 443, true, {}, {}}},
      {"only the https proxy: an http server gets none", httpsOnly, std::nullopt, "http://s/", std::nullopt},
      {"only the https proxy: an https server gets it", httpsOnly, std::nullopt, "https://s/",
       ProxyConf{"manual.https", 8443, true, {}, {}}},
      {"another scheme gets only the script's answer", pacAndHttps, "PROXY p:1", "ftp://s/",
       ProxyConf{"p", 1, false, {}, {}}},
      {"another scheme without a script answer gets none", httpsOnly, std::nullopt, "ftp://s/", std::nullopt},
      {"the proxy password of the user", httpWithUser, std::nullopt, "http://s/",
       ProxyConf{"manual.http", 3128, false, "pu", "pw"}},
      {"an enabled proxy without a host gives none", hostless, std::nullopt, "http://s/", std::nullopt},
      {"a SOCKS answer is no proxy of ours", pacOnly, "SOCKS s:1080", "http://s/", std::nullopt},
      {"no readable settings", std::nullopt, std::nullopt, "http://s/", std::nullopt},
      {"nothing set", SystemProxySettings{}, std::nullopt, "http://s/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = std::make_shared<FixedSettings>();
    settings->settings = c.settings;
    auto pac = std::make_shared<FixedPac>();
    pac->answer = c.pacAnswer;
    auto passwords = std::make_shared<FixedPasswords>();
    passwords->password = "pw";
    TDAutoProxySetting automatic(settings, pac, passwords);
    auto conf = automatic.getProxy(c.url);
    ASSERT_EQ(conf.has_value(), c.expected.has_value());
    if (!conf) continue;
    EXPECT_EQ(conf->host, c.expected->host);
    EXPECT_EQ(conf->port, c.expected->port);
    EXPECT_EQ(conf->isHTTPS, c.expected->isHTTPS);
    EXPECT_EQ(conf->userid, c.expected->userid);
    EXPECT_EQ(conf->password, c.expected->password);
    if (c.expected->userid) {
      EXPECT_EQ(passwords->asked, std::vector<std::string>{"http://manual.http:3128 pu"});
    }
  }
}

TEST(AutomaticProxy, PacAnswersAreParsedStrictly) {
  auto entries = parsePacAnswer(" proxy a:1 ;HTTPS [::1]:8443; DIRECT;bogus x; PROXY ; PROXY b:99999; SOCKS5 s:1");
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].host, "a");
  EXPECT_EQ(entries[0].port, 1);
  EXPECT_EQ(entries[1].type, ProxyEntry::Type::https);
  EXPECT_EQ(entries[1].host, "[::1]");
  EXPECT_EQ(entries[2].type, ProxyEntry::Type::direct);
  EXPECT_EQ(entries[3].host, "b:99999");  // no valid port: the whole text is no host:port pair
  EXPECT_FALSE(entries[3].port);
  EXPECT_EQ(entries[4].type, ProxyEntry::Type::socks);
}

// The sandbox runs the real evaluator program.
class PacSandbox : public ::testing::Test {
protected:
  void SetUp() override {
    if (!fs::exists(SandboxedPac::program())) GTEST_SKIP() << "tamberdisk-pac is not built beside this test";
  }
  std::string write(const std::string& name, const std::string& script) {
    auto path = folder.path() / name;
    std::ofstream(path) << script;
    return "file://" + path.string();
  }
  quarn::testing::TemporaryDirectory folder{"quarn-pac"};
};

TEST_F(PacSandbox, ScriptsAreEvaluatedWithTheHelpersAndNothingMore) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> answer;
  };
  const std::vector<Case> cases = {
      {"plain", "function FindProxyForURL(url, host) { return 'PROXY p:8080; DIRECT'; }", "PROXY p:8080; DIRECT"},
      {"helpers",
       "function FindProxyForURL(url, host) {"
       "  if (dnsDomainIs(host, '.example') && shExpMatch(url, 'https://*') && !isPlainHostName(host)"
       "      && isInNet('10.1.2.3', '10.0.0.0', '255.0.0.0') && dnsResolve('some.name') === null)"
       "    return 'PROXY ' + host + ':1';"
       "  return 'DIRECT'; }",
       "PROXY dav.example:1"},
      {"a syntax error", "function FindProxyForURL(url, host) { return ", std::nullopt},
      {"no function", "var x = 1;", std::nullopt},
      {"a throw", "function FindProxyForURL() { throw new Error('no'); }", std::nullopt},
      {"not a string", "function FindProxyForURL() { return 42; }", std::nullopt},
      {"an endless loop is cut off", "function FindProxyForURL() { for (;;) {} }", std::nullopt},
      {"memory without bound is cut off",
       "function FindProxyForURL() { var a = []; for (;;) a.push(new Array(1000000).join('x')); }", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SandboxedPac::run(c.script, "https://dav.example/files/"), c.answer);
  }
}

TEST_F(PacSandbox, OnlyHttpHttpsAndFileScriptsAreFetched) {
  auto file = write("proxy.pac", "function FindProxyForURL(u, h) { return 'PROXY f:1'; }");
  auto entries = SandboxedPac().evaluate(file, "http://s/");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].host, "f");
  for (const std::string& url : std::vector<std::string>{"ftp://127.0.0.1/proxy.pac", "gopher://x/", "data:text/plain,x",
                   "file://" + (folder.path() / "missing.pac").string(), "file:relative.pac"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(SandboxedPac::fetch(url));
  }
  // ISO Latin-1 text arrives as characters.
  auto latin = write("latin.pac", "function FindProxyForURL(u, h) { return 'PROXY caf\xE9:1'.length == 12 ? 'PROXY l:1' : 'DIRECT'; }");
  EXPECT_EQ(SandboxedPac::run(*SandboxedPac::fetch(latin), "http://s/"), "PROXY l:1");
}

TEST_F(PacSandbox, AScriptServedOverHttpIsFetched) {
  if (!quarn::testing::ApacheServer::available()) GTEST_SKIP() << "apache2 is not installed";
  quarn::testing::ApacheServer apache;
  std::ofstream(apache.publicRoot() / "proxy.pac") << "function FindProxyForURL(u, h) { return 'PROXY web:3128'; }";
  auto entries = SandboxedPac().evaluate(apache.baseURL() + "/public/proxy.pac", "http://s/");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].host, "web");
  EXPECT_FALSE(SandboxedPac().evaluate(apache.baseURL() + "/public/none.pac", "http://s/"));
}

TEST(ProxyPasswords, AreFoundByHostPortAndAccount) {
  quarn::testing::TemporaryDirectory folder("quarn-proxy-passwords");
  defaults::setConfigurationFolderForTesting(folder.path());
  defaults::SecretStore().setPassword("proxy.example:3128", "pu", "secret");
  auto passwords = savedProxyPasswords();
  EXPECT_EQ(passwords->getPasswordForPlace("http://proxy.example:3128", "pu"), "secret");
  EXPECT_FALSE(passwords->getPasswordForPlace("http://proxy.example:3129", "pu"));
  EXPECT_FALSE(passwords->getPasswordForPlace("http://proxy.example:3128", "other"));
  EXPECT_FALSE(passwords->getPasswordForPlace("http://proxy.example", "pu"));  // no port: not looked up
  defaults::setConfigurationFolderForTesting(std::nullopt);
}

}  // namespace
}  // namespace quarn::disk
