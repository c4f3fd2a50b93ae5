/*
 * Checks how OVInternalConf makes and keeps a device identifier, and how it saves, restores and
 * removes login cookies. Both features write to one defaults suite and also hold process-wide
 * state: the identifier remembered after its first use, and the shared cookie storage. The fixture
 * points the suite at a temporary folder and resets that state, so each test starts empty. The
 * cookie tests move cookies from shared storage to the archive and back, or plant an archive by
 * hand and load it.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "disk/webdav/cookie_storage.h"
#include "disk/webdav/internal_conf.h"
#include "tests/support/temporary_directory.h"

namespace quarn::disk {
namespace {

class InternalConf : public ::testing::Test {
protected:
  void SetUp() override {
    defaults::setConfigurationFolderForTesting(folder.path());
    OVInternalConf::forgetDeviceIDForTesting();
    HttpCookieStorage::shared().removeAllCookies();
  }
  // Runs before the fixture's members are destroyed, so the folder override is gone before the
  // temporary folder is.
  void TearDown() override {
    OVInternalConf::forgetDeviceIDForTesting();
    defaults::setConfigurationFolderForTesting(std::nullopt);
  }
  quarn::testing::TemporaryDirectory folder;
};

TEST_F(InternalConf, DeviceIdentifiersHaveTheirShape) {
  // One draw could satisfy the rule on the last character by luck. If it came evenly from all 64
  // characters, '-' or '_' would end about 6 of 200 identifiers.
  for (int i = 0; i < 200; ++i) {
    std::string id = OVInternalConf::makeDeviceID();
    // Fatal, because back() below is undefined on an empty string.
    ASSERT_EQ(id.size(), 24u) << id;
    EXPECT_EQ(id.substr(0, 2), "30");
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << id;
    EXPECT_NE(id.back(), '-');
    EXPECT_NE(id.back(), '_');
  }
}

TEST_F(InternalConf, StoredIdentifierIsKeptOrReplacedAndFixedForTheProcess) {
  struct Case {
    std::optional<std::string> stored;
    bool kept;
  } cases[] = {{"30storedIdentifierXXXXXX", true}, {"31notOursXXXXXXXXXXXXXXX", false}, {std::nullopt, false}};
  for (auto& c : cases) {
    // Makes each case act like a new process; otherwise the identifier from the previous case
    // would be returned and the stored value not consulted.
    OVInternalConf::forgetDeviceIDForTesting();
    auto suite = OVInternalConf::getCommonUserDefeults();
    if (c.stored)
      suite.set(kDeviceIDKey, *c.stored);
    else
      suite.remove(kDeviceIDKey);
    std::string id = OVInternalConf::deviceID();
    if (c.kept) {
      EXPECT_EQ(id, *c.stored);
    } else {
      EXPECT_NE(id, c.stored.value_or(""));
      EXPECT_EQ(suite.string(kDeviceIDKey), id);  // the replacement is stored
    }
    // This value has the accepted prefix and length, so only the remembered identifier explains an
    // unchanged result.
    suite.set(kDeviceIDKey, std::string("30changedMeanwhileXXXXXX"));
    EXPECT_EQ(OVInternalConf::deviceID(), id);
  }
}

TEST_F(InternalConf, FirstCallsFromManyThreadsAgreeOnOneIdentifier) {
  // Sized before the threads start, so each one writes its own element without a lock or a
  // reallocation.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = OVInternalConf::deviceID(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
}

TEST_F(InternalConf, LoginCookiesAreSavedLoadedAndRemoved) {
  auto& storage = HttpCookieStorage::shared();
  OVInternalConf::loadUIWebviewCookie();  // no archive: empty storage
  EXPECT_TRUE(storage.cookies().empty());

  const auto now = std::chrono::system_clock::now();
  storage.setCookie(*parseSetCookie("sso=abc; Domain=idp.example; Secure", "https://idp.example/", now));
  storage.setCookie(*parseSetCookie("lang=en", "https://idp.example/", now));
  OVInternalConf::saveUIWebviewCookie();
  auto saved = storage.cookies();
  storage.removeAllCookies();
  // Shows that loading replaces the contents of the storage: a merge would leave this cookie
  // beside the saved two.
  storage.setCookie(*parseSetCookie("stale=1", "https://other.example/", now));
  OVInternalConf::loadUIWebviewCookie();
  EXPECT_EQ(storage.cookies(), saved);

  OVInternalConf::removeUIWebviewCookie();
  EXPECT_TRUE(storage.cookies().empty());
  EXPECT_FALSE(OVInternalConf::getCommonUserDefeults().data(kLoginWebviewCookiesKey));
  // With the archive removed, loading must still empty the storage, so this cookie has to
  // disappear.
  storage.setCookie(*parseSetCookie("x=1", "https://idp.example/", now));
  OVInternalConf::loadUIWebviewCookie();
  EXPECT_TRUE(storage.cookies().empty());
  EXPECT_FALSE(unarchiveCookies("[{\"value\":1}]"));
}

TEST_F(InternalConf, AnUnreadableSavedArchiveLoadsAsNoCookiesAndIsLogged) {
  struct Case {
    const char* name;
    defaults::Value saved;
    const char* reason;
  };
  // Wraps the text as Data, the type an archive has; the last case stores a plain string to reach
  // the type check instead.
  auto archive = [](const char* text) { return defaults::Value(defaults::Data{text}); };
  const Case cases[] = {
      {"a value that is not a string", archive(R"([{"name":"sid","value":1}])"), "value that is not a string"},
      {"a flag that is not a boolean", archive(R"([{"name":"sid","secure":"yes"}])"), "secure that is not a boolean"},
      {"an expiry in another form", archive(R"([{"name":"sid","expires":"Wed, 09 Jun 2027"}])"), "expiry"},
      {"a cookie without a name", archive(R"([{"value":"x"}])"), "has no name"},
      {"an entry that is no object", archive("[1]"), "is not an object"},
      {"no array", archive(R"({"name":"sid"})"), "not a JSON array"},
      {"no JSON at all", archive("\x01\x02 binary"), "not a JSON array"},
      {"text instead of an archive", defaults::Value(std::string("[]")), "not an archive"},
  };
  for (const auto& c : cases) {
    auto suite = OVInternalConf::getCommonUserDefeults();
    suite.set(kLoginWebviewCookiesKey, c.saved);
    // Without a cookie already present, the check for empty storage would pass even if a failed
    // load left the storage untouched.
    HttpCookieStorage::shared().setCookie(*parseSetCookie("stale=1", "https://idp.example/", std::chrono::system_clock::now()));
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(OVInternalConf::loadUIWebviewCookie()) << c.name;
    // Ends the capture begun above; it must happen in every round, since captures cannot be
    // nested.
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(HttpCookieStorage::shared().cookies().empty()) << c.name;
    EXPECT_NE(logged.find("The saved login cookies are unreadable"), std::string::npos) << c.name << ": " << logged;
    EXPECT_NE(logged.find(c.reason), std::string::npos) << c.name << ": " << logged;
  }
}

TEST_F(InternalConf, SavedCookiesKeepTheirExpiryAndExpiredOnesStayBehind) {
  auto& storage = HttpCookieStorage::shared();
  const auto now = std::chrono::system_clock::now();
  storage.setCookie(*parseSetCookie("long=1; Max-Age=86400; Domain=example.com", "https://idp.example.com/", now));
  storage.setCookie(*parseSetCookie("session=1", "https://idp.example.com/", now));
  OVInternalConf::saveUIWebviewCookie();
  OVInternalConf::loadUIWebviewCookie();
  auto loaded = storage.cookies();
  // Fatal, since the checks below index both entries; they also rely on "long" coming before
  // "session".
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_FALSE(loaded[0].hostOnly);
  ASSERT_TRUE(loaded[0].expires);
  EXPECT_LE(*loaded[0].expires - (now + std::chrono::seconds(86400)), std::chrono::seconds(1));
  EXPECT_FALSE(loaded[1].expires);

  // A cookie that ran out while it was saved is not restored.
  auto suite = OVInternalConf::getCommonUserDefeults();
  // Written straight into the suite, so the expiry is judged by the load alone and not by an
  // earlier save.
  suite.set(kLoginWebviewCookiesKey, defaults::Data{R"([{"name":"old","domain":"idp.example.com","expires":1}])"});
  OVInternalConf::loadUIWebviewCookie();
  EXPECT_TRUE(storage.cookies().empty());
}

}  // namespace
}  // namespace quarn::disk
