/*
 * Pins down how connection profiles are stored, migrated, compared and turned into HTTP settings.
 * Profiles are saved and loaded through the fixture's configuration folder, and the tests also
 * read the raw keys, because a changed key or form would make profiles already stored unreadable.
 * A password goes either to the shared secret backend or, encrypted, to the defaults;
 * MemorySecrets lets a test switch between the two. StaticProxy replaces the proxy lookup when
 * settings are built.
 */
#include <gtest/gtest.h>

#include "disk/app/tests/app_fixture.h"
#include "disk/webdav/common_utils.h"

namespace quarn::disk::testing {
namespace {

using defaults::UserDefaults;

// A Secret Service in memory.
class MemorySecrets : public SecretBackend {
public:
  std::optional<std::string> lookup(const std::string& profile, SecretKind kind) override {
    auto it = secrets.find({profile, kind});
    if (it == secrets.end()) return std::nullopt;
    return it->second;
  }
  bool store(const std::string& profile, SecretKind kind, const std::string& secret) override {
    // Refuses before touching the map, so an older secret for the same profile and kind stays
    // there and can still be looked up.
    if (refuse) return false;
    secrets[{profile, kind}] = secret;
    return true;
  }
  void remove(const std::string& profile, SecretKind kind) override { secrets.erase({profile, kind}); }
  // Keyed by profile and kind together, so one profile can hold a secret of each kind without one
  // overwriting another.
  std::map<std::pair<std::string, SecretKind>, std::string> secrets;
  // Affects store() only; lookup() and remove() go on working.
  bool refuse = false;
};

class ProfileTest : public AppTest {};

TEST_F(ProfileTest, TheStoredKeysOfAProfileRoundTrip) {
  TDConnectionInfo work;
  work.connectionName = "Work";
  work.RemoteURL = "https://dav.example/work/";
  work.saveID = true;
  work.username = "alice";
  work.savePassword = true;
  work.password = "s3cret";
  work.chengeMountPoint = true;
  work.mountPoint = "/mnt/${user}";
  work.isUseProxy = true;
  work.isProxyAuto = false;
  work.proxyHost = "proxy.example";
  work.proxyPort = 3128;
  work.isUseProxyAuth = true;
  work.proxyUsername = "pu";
  work.proxyPassword = "pp";
  work.devideSizeIndex = 2;
  work.isUseCert = true;
  work.isAllowSelfsign = true;
  work.pinnedCertificate = "0a1b";
  work.isAutoMount = true;
  work.autoMountWait = 2.5;
  work.isMount = true;
  work.saveConnectInfo();

  UserDefaults store = standardDefaults();
  // This key joins the profile name without a slash, unlike the others below. The difference is
  // part of the stored layout and must be kept.
  EXPECT_EQ(store.string("remoteURLWork"), "https://dav.example/work/");
  EXPECT_EQ(store.string("username/Work"), "alice");
  // The placeholder is stored as typed; saving does not expand it to the user name.
  EXPECT_EQ(store.string("mountPoint/Work"), "/mnt/${user}");
  EXPECT_EQ(store.string("proxyHost/Work"), "proxy.example");
  EXPECT_EQ(store.integer("proxyPort/Work"), 3128);
  EXPECT_EQ(store.integer("devideSizeIndex/Work"), 2);
  EXPECT_EQ(store.boolean("isAutoMount/Work"), true);
  // Without a Secret Service the passwords keep the stored form: encrypted data.
  auto stored = store.data("userPassword/Work");
  ASSERT_TRUE(stored);
  // The two checks belong together: the clear text must not appear in the stored bytes, and
  // decrypting them must give it back.
  EXPECT_EQ(stored->bytes.find("s3cret"), std::string::npos);
  EXPECT_EQ(TDCommonUtils::decryptoPassword(stored->bytes), "s3cret");
  EXPECT_EQ(TDCommonUtils::decryptoPassword(store.data("proxyPassword/Work")->bytes), "pp");

  defaults::forgetLoadedSuitesForTesting();  // as the next process would
  auto loaded = TDConnectionInfo::loadConnectInfo("Work");
  ASSERT_TRUE(loaded);
  work.isMount = false;  // run-time state only
  EXPECT_TRUE(loaded->equals(work));
  EXPECT_FALSE(loaded->isMount);
  EXPECT_EQ(loaded->autoMountWait, 2.5);
  EXPECT_EQ(loaded->pinnedCertificate, "0a1b");
  EXPECT_FALSE(TDConnectionInfo::loadConnectInfo("Nobody"));

  TDConnectionInfo::deleteConnectInfo("Work");
  // Taken again after the deletion, so the checks below do not depend on what the earlier handle
  // held.
  store = standardDefaults();
  EXPECT_FALSE(store.string("remoteURLWork"));
  EXPECT_FALSE(store.data("userPassword/Work"));
  EXPECT_EQ(store.boolean("isAutoMount/Work"), true);  // not removed by deletion
}

// Saves the same profile twice, first with the flags on so that there is something to remove. The
// user name, passwords and proxy host are still set in info at the second save, so it is the
// flags, not empty values, that cause the removal.
TEST_F(ProfileTest, SavingWithAFlagOffRemovesWhatWasStored) {
  TDConnectionInfo info = profile("P", "http://h/");
  info.saveID = info.savePassword = info.chengeMountPoint = true;
  info.username = "u";
  info.password = "p";
  info.mountPoint = "/m/x";
  info.isUseProxy = true;
  info.isUseProxyAuth = true;
  info.proxyHost = "ph";
  info.proxyPort = 8080;
  info.proxyUsername = "pu";
  info.proxyPassword = "pp";
  info.saveConnectInfo();

  info.saveID = info.savePassword = info.chengeMountPoint = false;
  info.isUseProxy = false;
  info.saveConnectInfo();
  auto store = standardDefaults();
  // The keys hold strings, encrypted data and an integer. object() finds a value of whatever type,
  // so one loop can prove them all absent.
  for (auto key : {"username/P", "userPassword/P", "mountPoint/P", "proxyHost/P", "proxyPort/P", "proxyUsername/P",
                   "proxyPassword/P"})
    EXPECT_FALSE(store.object(key)) << key;
  EXPECT_EQ(store.boolean("isUseProxyAuth/P"), true);  // proxy off leaves it
  auto loaded = TDConnectionInfo::loadConnectInfo("P");
  EXPECT_FALSE(loaded->saveID);
  EXPECT_FALSE(loaded->proxyHost);
  // The flag loads as true although the proxy's user name and password were removed with the
  // proxy, so it does not tell whether credentials exist.
  EXPECT_EQ(loaded->isUseProxyAuth, true);

  // An automatic proxy removes the manual host and port.
  info.isUseProxy = true;
  // The manual host is saved and checked first; without that, its absence after the switch to
  // automatic would prove nothing.
  info.proxyHost = "ph";
  info.proxyPort = 8080;
  info.saveConnectInfo();
  EXPECT_TRUE(standardDefaults().string("proxyHost/P"));
  info.isProxyAuto = true;
  info.saveConnectInfo();
  EXPECT_FALSE(standardDefaults().string("proxyHost/P"));
  EXPECT_FALSE(standardDefaults().object("proxyPort/P"));
  EXPECT_EQ(standardDefaults().boolean("autoProxy/P"), true);

  // An absent division size is stored and read as 0.
  standardDefaults().remove("devideSizeIndex/P");
  EXPECT_EQ(TDConnectionInfo::loadConnectInfo("P")->devideSizeIndex, 0);
}

// Loading without a name reads the single profile of the oldest layout and calls it Tamber. Once
// Tamber has been loaded by name, its values stand under the per-profile keys and the old keys are
// gone. The second load by name has only the new keys to read and must give an equal profile.
TEST_F(ProfileTest, TheOldestLayoutMovesToThePerProfileKeysOnce) {
  auto store = standardDefaults();
  store.set("remoteURL", std::string("http://old/"));
  store.set("username", std::string("olduser"));
  store.set("mountPoint", std::string("/mnt/old"));
  store.set("isProxy", true);
  store.set("proxyHost", std::string("oldproxy"));
  store.set("proxyPort", std::int64_t{8080});
  store.synchronize();
  auto oldest = TDConnectionInfo::loadConnectInfo();
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->connectionName, "Tamber");
  // No such flags were stored above, so they are derived from the values: a user name gives
  // saveID, a mount point gives chengeMountPoint, and the missing password leaves savePassword
  // false.
  EXPECT_TRUE(oldest->saveID);
  EXPECT_FALSE(oldest->savePassword);
  EXPECT_TRUE(oldest->chengeMountPoint);

  auto migrated = TDConnectionInfo::loadConnectInfo("Tamber");
  ASSERT_TRUE(migrated);
  store = standardDefaults();
  for (auto key : {"remoteURL", "username", "mountPoint", "isProxy", "proxyHost", "proxyPort"})
    EXPECT_FALSE(store.object(key)) << key;
  EXPECT_EQ(store.string("remoteURLTamber"), "http://old/");
  EXPECT_EQ(store.string("username/Tamber"), "olduser");
  EXPECT_EQ(store.string("proxyHost/Tamber"), "oldproxy");
  auto again = TDConnectionInfo::loadConnectInfo("Tamber");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->equals(*migrated));
  // With the old keys removed there is nothing left to load without a name, so the move cannot
  // repeat and overwrite later changes.
  EXPECT_FALSE(TDConnectionInfo::loadConnectInfo());
}

// Follows one password through three stages: saved with no backend, saved with a working one, and
// saved with one that refuses. After each stage the password must load, wherever it was kept.
TEST_F(ProfileTest, SecretsGoToTheSecretServiceAndStoredOnesStayReadable) {
  // Stored before, where no Secret Service was.
  TDConnectionInfo info = profile("S", "http://h/");
  info.saveID = info.savePassword = true;
  info.username = "u";
  info.password = "before";
  info.saveConnectInfo();

  auto service = std::make_shared<MemorySecrets>();
  ProfileSecrets::setSharedForTesting(service);
  // The backend is still empty here, so this value can only come from the encrypted form in the
  // defaults. Installing a backend must not hide passwords saved earlier.
  EXPECT_EQ(TDConnectionInfo::loadConnectInfo("S")->password, "before");

  info.password = "after";
  info.saveConnectInfo();
  EXPECT_EQ((service->secrets[{"S", SecretKind::userPassword}]), "after");
  EXPECT_FALSE(standardDefaults().data("userPassword/S"));  // no second copy
  // The defaults hold no copy any more, so this value comes from the backend.
  EXPECT_EQ(TDConnectionInfo::loadConnectInfo("S")->password, "after");

  // A service that refuses to store (a locked keyring) leaves the stored form.
  service->refuse = true;
  info.password = "third";
  info.saveConnectInfo();
  EXPECT_TRUE(standardDefaults().data("userPassword/S"));
  // A refused store() leaves an older entry such as "after" in the map. Emptying it makes sure
  // that the next load can be answered only from the defaults.
  service->secrets.clear();
  EXPECT_EQ(TDConnectionInfo::loadConnectInfo("S")->password, "third");

  // info.password still holds "third", so the flag alone must make the save remove the stored
  // form.
  info.savePassword = false;
  info.saveConnectInfo();
  EXPECT_FALSE(TDConnectionInfo::loadConnectInfo("S")->password);
}

// Gives the same answer for each address and logs the addresses, so a test can tell whether and
// how often a lookup took place.
class StaticProxy : public ProxyFinder {
public:
  std::optional<ProxyConf> getProxy(const std::string& url) override {
    asked.push_back(url);
    return answer;
  }
  std::optional<ProxyConf> answer;
  std::vector<std::string> asked;
};

TEST_F(ProfileTest, ConnectionInformationTable) {
  // The first finder finds no proxy; the second finds one with credentials of its own, so the
  // cases can tell whose credentials reach the settings.
  StaticProxy none;
  StaticProxy system;
  system.answer = ProxyConf{"sys.proxy", 8080, true, "sysuser", "syspass"};

  struct Case {
    const char* name;
    std::function<void(TDConnectionInfo&)> edit;
    StaticProxy* proxies;
    std::function<void(const HttpConnectSettings&)> check;
  };
  const std::vector<Case> cases = {
      {"user without password: no authorisation",
       [](TDConnectionInfo& c) {
         c.username = "u";
         // Set but empty, and still authorisation stays off: an empty password counts like a
         // missing one.
         c.password = "";
       },
       &none, [](const HttpConnectSettings& s) { EXPECT_FALSE(s.isUseAuthorization); }},
      {"user and password", [](TDConnectionInfo& c) {
         c.username = "u";
         c.password = "p";
       },
       &none, [](const HttpConnectSettings& s) { EXPECT_TRUE(s.isUseAuthorization); }},
      {"automatic proxy, none found: proxy off and no credentials",
       [](TDConnectionInfo& c) {
         c.isUseProxy = true;
         c.isProxyAuto = true;
         // Credentials are filled in on purpose, so the check shows that they are dropped when no
         // proxy is found and are not sent anywhere by mistake.
         c.isUseProxyAuth = true;
         c.proxyUsername = "mine";
         c.proxyPassword = "minepass";
       },
       &none,
       [](const HttpConnectSettings& s) {
         EXPECT_FALSE(s.isUseProxy);
         EXPECT_FALSE(s.isUseProxyAuthorization);
         EXPECT_EQ(s.proxyUsername, "");
       }},
      {"automatic proxy found", [](TDConnectionInfo& c) {
         c.isUseProxy = true;
         c.isProxyAuto = true;
       },
       &system,
       [](const HttpConnectSettings& s) {
         EXPECT_TRUE(s.isUseProxy);
         EXPECT_TRUE(s.isUseSystemProxy);
         EXPECT_TRUE(s.isUseProxyHTTPS);
         EXPECT_EQ(s.proxyHost, "sys.proxy");
         EXPECT_EQ(s.proxyPort, 8080);
         EXPECT_TRUE(s.isUseProxyAuthorization);
         EXPECT_EQ(s.proxyPassword, "syspass");
       }},
      {"automatic proxy found, the profile's credentials win",
       [](TDConnectionInfo& c) {
         c.isUseProxy = true;
         c.isProxyAuto = true;
         // The flag and the two credentials are the only difference from the case before, where
         // the password was "syspass".
         c.isUseProxyAuth = true;
         c.proxyUsername = "mine";
         c.proxyPassword = "minepass";
       },
       &system,
       [](const HttpConnectSettings& s) {
         EXPECT_EQ(s.proxyUsername, "mine");
         EXPECT_EQ(s.proxyPassword, "minepass");
       }},
      {"manual proxy for https", [](TDConnectionInfo& c) {
         c.RemoteURL = "https://h/";
         c.isUseProxy = true;
         c.proxyHost = "m";
         c.proxyPort = 1;
       },
       &none,
       [](const HttpConnectSettings& s) {
         EXPECT_TRUE(s.isUseProxyHTTPS);
         EXPECT_FALSE(s.isUseSystemProxy);
         EXPECT_EQ(s.proxyHost, "m");
       }},
      {"manual proxy for http", [](TDConnectionInfo& c) {
         c.isUseProxy = true;
         c.proxyHost = "m";
       },
       &none, [](const HttpConnectSettings& s) { EXPECT_FALSE(s.isUseProxyHTTPS); }},
      {"self-signed absent: validated", [](TDConnectionInfo& c) { c.isAllowSelfsign.reset(); }, &none,
       [](const HttpConnectSettings& s) { EXPECT_TRUE(s.validatesSecureCertificate); }},
      {"self-signed allowed", [](TDConnectionInfo& c) { c.isAllowSelfsign = true; }, &none,
       [](const HttpConnectSettings& s) { EXPECT_FALSE(s.validatesSecureCertificate); }},
      {"self-signed allowed and pinned", [](TDConnectionInfo& c) {
         // The pin reaches acceptedCertificates only together with this flag. The next case sets
         // the same pin without it and gets an empty set.
         c.isAllowSelfsign = true;
         c.pinnedCertificate = "0a1b";
       },
       &none, [](const HttpConnectSettings& s) { EXPECT_EQ(s.acceptedCertificates, std::set<std::string>{"0a1b"}); }},
      {"a pin without self-signed allowed", [](TDConnectionInfo& c) { c.pinnedCertificate = "0a1b"; }, &none,
       [](const HttpConnectSettings& s) { EXPECT_TRUE(s.acceptedCertificates.empty()); }},
      {"client certificate", [](TDConnectionInfo& c) {
         c.isUseCert = true;
         c.certArr = std::make_shared<const http::ClientIdentity>(http::ClientIdentity{"cert", "key"});
       },
       &none,
       [](const HttpConnectSettings& s) {
         // Inside a lambda this returns from the lambda only. That is enough to protect the
         // dereference below, and the loop goes on with the next case.
         ASSERT_TRUE(s.clientCertificates);
         EXPECT_EQ(s.clientCertificates->certificatePem, "cert");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TDConnectionInfo info = profile("T", "http://h/");
    c.edit(info);
    // Held as a value, because the object returned by makeHttpConnectinfo() is a temporary that
    // may be gone after this line.
    auto settings = info.makeHttpConnectinfo(*c.proxies)->settings();
    c.check(settings);
  }
  // Two cases use this finder, and each asked once with the profile's own address. A new case that
  // uses it has to extend this list.
  EXPECT_EQ(system.asked, (std::vector<std::string>{"http://h/", "http://h/"}));
}

// equalsConnection() compares what matters for reaching the server, and equals() adds the rest of
// the profile, such as its name. Each step changes one thing, so a failing line points at the
// field responsible.
TEST_F(ProfileTest, EqualityFollowsTheProxyModeAndComparesIdentitiesByObject) {
  TDConnectionInfo a = profile("A", "http://h/");
  a.isUseProxy = true;
  a.isProxyAuto = true;
  a.proxyHost = "one";
  TDConnectionInfo b = a;
  // The hosts differ from here on while only the mode changes: the difference is ignored with an
  // automatic proxy and counts with a manual one.
  b.proxyHost = "two";
  EXPECT_TRUE(a.equalsConnection(b));  // both automatic
  a.isProxyAuto = b.isProxyAuto = false;
  EXPECT_FALSE(a.equalsConnection(b));  // both manual

  TDConnectionInfo c = profile("C", "http://h/");
  TDConnectionInfo withoutKey = c;
  withoutKey.isUseCert.reset();
  c.isUseCert = false;
  EXPECT_TRUE(c.equals(withoutKey)) << "no client certificate, stored or not";
  c.isUseCert = true;
  TDConnectionInfo d = c;
  // Both ask for a certificate and neither has one yet; two missing identities are equal.
  EXPECT_TRUE(c.equalsConnection(d));  // both without identity
  c.certArr = std::make_shared<const http::ClientIdentity>(http::ClientIdentity{"x", "y"});
  EXPECT_FALSE(c.equalsConnection(d));
  // A second make_shared gives another address. Identities are compared by pointer, so two built
  // separately from the same text make two different connections.
  d.certArr = std::make_shared<const http::ClientIdentity>(http::ClientIdentity{"x", "y"});
  EXPECT_FALSE(c.equalsConnection(d));  // same content, another object
  d.certArr = c.certArr;
  EXPECT_TRUE(c.equalsConnection(d));
  d.connectionName = "D";
  EXPECT_TRUE(c.equalsConnection(d));  // the name is no part of the connection
  EXPECT_FALSE(c.equals(d));
  d.connectionName = "C";
  EXPECT_TRUE(c.equals(d));
  d.autoMountWait = 3;
  EXPECT_FALSE(c.equals(d));
}

// With two names the valid indices are 0 and 1, so -1 and 2 are the nearest values outside on
// either side. The index must stay signed for -1 to be recognised.
TEST(DataSource, OutOfRangeIndicesChangeNothing) {
  TDDataSource source;
  source.addName("a");
  source.addName("b");
  source.removeConnectNameAtIndex(-1);
  source.removeConnectNameAtIndex(2);
  EXPECT_EQ(source.connectNames, (std::vector<std::string>{"a", "b"}));
  source.updateName("B", 1);
  EXPECT_EQ(source.connectNames, (std::vector<std::string>{"a", "B"}));
  EXPECT_EQ(source.objectValue(1), "B");
  EXPECT_EQ(source.numberOfRows(), 2u);
}

}  // namespace
}  // namespace quarn::disk::testing
