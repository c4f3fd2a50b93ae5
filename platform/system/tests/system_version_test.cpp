/*
 * Checks how a system version is parsed, compared and chosen. The parsing and ordering tests work
 * on plain values, while the others ask for the version in force, which can come from a test
 * override, from the QUARN_SYSTEM_VERSION setting or from a file under the system root. Tests that
 * change the environment do so inside EXPECT_EXIT, so the change ends with the child process and
 * cannot reach other tests.
 */
#include <filesystem>
#include <fstream>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/system/system_paths.h"
#include "platform/system/system_version.h"

using namespace quarn::system;

TEST(SystemVersion, ParsesValidForms) {
  // Components left out count as zero and leading zeros carry no meaning: "027.01" gives 27, 1, 0.
  struct Case {
    const char* text;
    SystemVersion expected;
  } cases[] = {
      {"26.0", {26, 0, 0}}, {"15.4", {15, 4, 0}}, {"12", {12, 0, 0}}, {"15.4.1", {15, 4, 1}}, {"027.01", {27, 1, 0}},
  };
  for (auto& c : cases) {
    auto parsed = parseSystemVersion(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(SystemVersion, RefusesMalformedForms) {
  // Covers empty components at the start, middle and end, a fourth component, stray characters,
  // and "1234", which is refused although it is all digits.
  for (const char* text : {"", "abc", "26.", ".4", "26..0", "1.2.3.4", "26.0b", " 26.0", "-1", "26,0", "1234"}) {
    auto parsed = parseSystemVersion(text);
    EXPECT_FALSE(parsed) << '"' << text << '"';
    if (!parsed) {
      EXPECT_NE(parsed.error().find("use a form like 15.4"), std::string::npos);
    }
  }
}

TEST(SystemVersion, OrdersGatesByComponents) {
  EXPECT_TRUE((SystemVersion{15, 4, 0}).atLeast(15, 4));
  // The second component decides here, so the 9 in third place cannot make up for 3 being below 4.
  EXPECT_FALSE((SystemVersion{15, 3, 9}).atLeast(15, 4));
  EXPECT_TRUE((SystemVersion{26, 0, 0}).atLeast(15, 4));
  EXPECT_EQ((SystemVersion{15, 4, 0}).toString(), "15.4");
}

TEST(SystemVersion, TestOverrideWins) {
  setSystemVersionForTesting(SystemVersion{14, 0, 0});
  EXPECT_EQ(systemVersion(), (SystemVersion{14, 0, 0}));
  // Clears the override, or later tests in this process would still see 14.0.0.
  setSystemVersionForTesting(std::nullopt);
}

TEST(SystemVersionDeathTest, MalformedSettingStopsAtStartupWithAClearMessage) {
  EXPECT_EXIT(
      {
        ::setenv("QUARN_SYSTEM_VERSION", "twenty-six", 1);
        (void)systemVersion();
      },
      ::testing::ExitedWithCode(78), "QUARN_SYSTEM_VERSION: \"twenty-six\" is not a system version");
}

TEST(SystemVersionDeathTest, SettingIsReadWhenValid) {
  EXPECT_EXIT(
      {
        ::setenv("QUARN_SYSTEM_VERSION", "15.4", 1);
        std::exit(systemVersion() == SystemVersion{15, 4, 0} ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        ::unsetenv("QUARN_SYSTEM_VERSION");
        std::exit(systemVersion() == kDefaultSystemVersion ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A process that lost its environment (started through sudo) takes the
// version its system root names.
bool versionNamedByTheRoot() {
  ::unsetenv("QUARN_SYSTEM_VERSION");
  const auto file = systemRoot() / "etc/quarn/system-version";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "26.0\n";
  const bool named = systemVersion() == SystemVersion{26, 0, 0};
  // Removed before the result is returned, so a test that shares this root and expects the default
  // does not find 26.0.
  std::filesystem::remove(file);
  return named;
}

TEST(SystemVersionDeathTest, WithoutTheSettingTheRootNamesTheVersion) {
  EXPECT_EXIT(std::exit(versionNamedByTheRoot() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}
