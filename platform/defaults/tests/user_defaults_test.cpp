/*
 * Checks that defaults survive a save and a reload with their types intact, and that secrets are
 * found again by server and account. The fixture points the configuration folder into a temporary
 * directory, so the user's real files are not used. A new process is imitated by dropping the
 * loaded stores, which makes the next UserDefaults read the file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "platform/defaults/user_defaults.h"
#include "tests/support/temporary_directory.h"

namespace quarn::defaults {
namespace {

class UserDefaultsTest : public ::testing::Test {
protected:
  void SetUp() override { setConfigurationFolderForTesting(folder.path() / "config"); }
  // Clears the override and the loaded stores, so the next test starts with neither.
  void TearDown() override { setConfigurationFolderForTesting(std::nullopt); }
  quarn::testing::TemporaryDirectory folder;
};

TEST_F(UserDefaultsTest, ValuesKeepTheirTypesAcrossProcessesAndTheFileIsPrivate) {
  {
    UserDefaults suite("kx.example.common");
    suite.set("text", std::string("30abc"));
    // The length is given explicitly because the bytes begin with a NUL. The values 0x00 and 0xff
    // also show that the data need not be text.
    suite.set("bytes", Data{std::string("\0\x01\xff", 3)});
    suite.set("flag", true);
    suite.set("count", std::int64_t{42});
    suite.set("names", StringArray{"Office", "Tamber", "caf\xC3\xA9"});
    // Set and removed before the save, so the key must not turn up after the reload.
    suite.set("gone", std::string("x"));
    suite.remove("gone");
    // Nothing has been saved yet, so the value can only come from the store both objects share.
    UserDefaults sameSuite("kx.example.common");
    EXPECT_EQ(sameSuite.string("text"), "30abc");  // one store per suite in a process
    ASSERT_TRUE(suite.synchronize());
    struct stat info {};
    ASSERT_EQ(::stat(suite.file().c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  forgetLoadedSuitesForTesting();  // as a new process would
  UserDefaults reread("kx.example.common");
  EXPECT_EQ(reread.string("text"), "30abc");
  EXPECT_EQ(reread.data("bytes"), Data{std::string("\0\x01\xff", 3)});
  EXPECT_EQ(reread.boolean("flag"), true);
  EXPECT_EQ(reread.integer("count"), 42);
  EXPECT_EQ(reread.stringArray("names"), (StringArray{"Office", "Tamber", "caf\xC3\xA9"}));
  EXPECT_FALSE(reread.object("gone"));
  EXPECT_FALSE(reread.string("count"));  // wrong type reads as absent
}

TEST_F(UserDefaultsTest, ADamagedFileReadsAsEmptyAndSecretsAreKeptByServerAndAccount) {
  // Made by hand, since nothing has been saved yet that would have created the folder.
  std::filesystem::create_directories(configurationFolder());
  std::ofstream(configurationFolder() / "broken.json") << "{not json";
  UserDefaults broken("broken");
  EXPECT_FALSE(broken.object("anything"));

  SecretStore secrets;
  EXPECT_TRUE(secrets.setPassword("dav.example.com", "alice", "pw1"));
  // The same account on a second server, with the port as part of the server text, must not
  // replace the first password.
  EXPECT_TRUE(secrets.setPassword("proxy.example.com:3128", "alice", "pw2"));
  EXPECT_EQ(secrets.password("dav.example.com", "alice"), "pw1");
  EXPECT_EQ(secrets.password("proxy.example.com:3128", "alice"), "pw2");
  EXPECT_FALSE(secrets.password("dav.example.com", "bob"));
  EXPECT_TRUE(secrets.removePassword("dav.example.com", "alice"));
  EXPECT_FALSE(secrets.password("dav.example.com", "alice"));
}

}  // namespace
}  // namespace quarn::defaults
