/*
 * Exercises the property list reader and writer on literal XML, then bundle opening on a directory
 * tree built for the test. The reader is checked value by value and by a round trip through the
 * writer, and malformed texts must throw. The bundle test writes its own Info.plist with
 * writePropertyList, so it depends on the writer working too.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/bundle/bundle.h"
#include "tests/support/temporary_directory.h"

namespace quarn::bundle {
namespace {

// Wraps a body in the root element the parser insists on.
std::string plist(std::string_view body) { return "<?xml version=\"1.0\"?><plist version=\"1.0\">" + std::string(body) + "</plist>"; }

TEST(PropertyList, ValuesKeepTheirTypes) {
  auto value = parsePropertyList(plist(R"(
    <dict>
      <key>CFBundleVersion</key><string>42</string>
      <key>Count</key><integer>-7</integer>
      <key>Hex</key><integer>0x10</integer>
      <key>Ratio</key><real>0.25</real>
      <key>On</key><true/>
      <key>Off</key><false/>
      <key>When</key><date>2024-03-01T12:00:00Z</date>
      <key>Blob</key><data>
        AP8Q
      </data>
      <key>List</key><array><string>a &amp; b</string><dict/></array>
    </dict>)"));
  EXPECT_EQ(*value.string("CFBundleVersion"), "42");
  EXPECT_EQ(*value.find("Count")->as<std::int64_t>(), -7);
  // The 0x prefix selects base 16, so 0x10 reads as 16.
  EXPECT_EQ(*value.find("Hex")->as<std::int64_t>(), 16);
  EXPECT_EQ(*value.find("Ratio")->as<double>(), 0.25);
  EXPECT_TRUE(*value.find("On")->as<bool>());
  EXPECT_FALSE(*value.find("Off")->as<bool>());
  // Noon UTC on that day, whatever time zone the test runs in.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*value.find("When")->as<PropertyList::Date>()), 1709294400);
  // The blob stands on an indented line of its own, so this also covers dropping whitespace. AP8Q
  // splits into the six-bit values 0, 15, 60 and 16, which join to the bytes 00 FF 10.
  EXPECT_EQ(value.find("Blob")->as<PropertyList::Data>()->bytes, (std::vector<std::uint8_t>{0x00, 0xFF, 0x10}));
  const auto& list = *value.find("List")->as<PropertyList::Array>();
  EXPECT_EQ(*list[0].as<std::string>(), "a & b");
  EXPECT_EQ(value.string("Count"), nullptr);  // an integer is no string

  // Compares whole trees, so a type lost in writing, such as an integer coming back as a string,
  // fails here.
  EXPECT_EQ(parsePropertyList(xmlPropertyList(value)), value);
}

TEST(PropertyList, MalformedTextIsRefused) {
  const char* cases[] = {
      "not xml",
      "<dict/>",
      "<plist></plist>",
      "<plist><dict><string>x</string></dict></plist>",
      "<plist><dict><key>a</key></dict></plist>",
      "<plist><integer>12x</integer></plist>",
      "<plist><real>x</real></plist>",
      "<plist><date>yesterday</date></plist>",
      "<plist><data>!!</data></plist>",
      "<plist><set/></plist>",
      // Entities are never expanded from outside.
      "<?xml version=\"1.0\"?><!DOCTYPE p [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><plist><string>&x;</string></plist>",
  };
  // A case may throw or give a string, but that string must not hold "root", which would show that
  // the contents of /etc/passwd had been pulled in.
  for (const char* text : cases) {
    try {
      auto value = parsePropertyList(text);
      const auto* string = value.as<std::string>();
      EXPECT_TRUE(string && string->find("root") == std::string::npos) << text;
    } catch (const PropertyListError&) {
    }
  }
  // The stricter check: every case but the last has to throw. The entity case is left out by the
  // `i + 1` bound, because its outcome may be either of the two above, so it must stay last in the
  // list.
  for (std::size_t i = 0; i + 1 < std::size(cases); ++i) EXPECT_THROW(parsePropertyList(cases[i]), PropertyListError) << cases[i];
}

TEST(Bundle, OpensDirectoriesOnlyAndReadsItsLayout) {
  testing::TemporaryDirectory dir("bundle");
  auto app = dir.path() / "Tool.app";
  std::filesystem::create_directories(app / "Contents" / "MacOS");
  writePropertyList(app / "Contents" / "Info.plist",
                    PropertyList::Dictionary{{"CFBundleIdentifier", "kx.quarn.tool"}, {"CFBundleExecutable", "tool"}});
  // A plain file with a bundle-like name, to show that the name alone is not enough.
  std::ofstream(dir.path() / "plain.appex") << "x";
  std::filesystem::create_directories(dir.path() / "Empty.app");

  auto bundle = Bundle::open(app);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->identifier(), "kx.quarn.tool");
  EXPECT_EQ(bundle->executablePath(), app / "Contents" / "MacOS" / "tool");
  EXPECT_FALSE(Bundle::open(dir.path() / "plain.appex"));
  EXPECT_FALSE(Bundle::open(dir.path() / "missing.app"));
  auto empty = Bundle::open(dir.path() / "Empty.app");
  ASSERT_TRUE(empty);
  // A directory without an Info.plist still opens, but has no identifier or executable to offer.
  EXPECT_FALSE(empty->identifier());
  EXPECT_FALSE(empty->executablePath());

  EXPECT_EQ(Bundle::bundlePathContaining(app / "Contents" / "MacOS" / "tool"), app);
  EXPECT_EQ(Bundle::bundlePathContaining("/usr/bin/env"), std::nullopt);
}

}  // namespace
}  // namespace quarn::bundle
