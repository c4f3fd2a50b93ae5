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
  void TearDown() override {
    OVInternalConf::forgetDeviceIDForTesting();
    defaults::setConfigurationFolderForTesting(std::nullopt);
  }
  quarn::testing::TemporaryDirectory folder;
};

TEST_F(InternalConf, DeviceIdentifiersHaveTheirShape) {
  for (int i = 0; i < 200; ++i) {
    std::string id = OVInternalConf::makeDeviceID();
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
    suite.set(kDeviceIDKey, std::string("30changedMeanwhileXXXXXX"));
    EXPECT_EQ(OVInternalConf::deviceID(), id);
  }
}

TEST_F(InternalConf, FirstCallsFromManyThreadsAgreeOnOneIdentifier) {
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

  storage.setCookie(*parseSetCookie("sso=abc; Domain=idp.example; Secure", "https://idp.example/"));
  storage.setCookie(*parseSetCookie("lang=en", "https://idp.example/"));
  OVInternalConf::saveUIWebviewCookie();
  auto saved = storage.cookies();
  storage.removeAllCookies();
  storage.setCookie(*parseSetCookie("stale=1", "https://other.example/"));
  OVInternalConf::loadUIWebviewCookie();
  EXPECT_EQ(storage.cookies(), saved);

  OVInternalConf::removeUIWebviewCookie();
  EXPECT_TRUE(storage.cookies().empty());
  EXPECT_FALSE(OVInternalConf::getCommonUserDefeults().data(kLoginWebviewCookiesKey));
  storage.setCookie(*parseSetCookie("x=1", "https://idp.example/"));
  OVInternalConf::loadUIWebviewCookie();
  EXPECT_TRUE(storage.cookies().empty());
  EXPECT_FALSE(unarchiveCookies("[{\"value\":1}]"));
}

}  // namespace
}  // namespace quarn::disk
