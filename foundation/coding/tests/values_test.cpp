// UUID and URL forms.

#include <gtest/gtest.h>

#include "foundation/coding/url.h"
#include "foundation/coding/uuid.h"

namespace quarn {
namespace {

TEST(UUIDText, UpperCaseGroupsAndEitherCaseParses) {
  auto parsed = UUID::parse("e621e1f8-C36C-495a-93fc-0c247a3e6e5f");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  // In order: empty, hyphens left out, a final digit outside hexadecimal, one character too many,
  // and an underscore where the last hyphen belongs.
  for (const char* bad : {"", "e621e1f8c36c495a93fc0c247a3e6e5f", "e621e1f8-c36c-495a-93fc-0c247a3e6e5g",
                          "e621e1f8-c36c-495a-93fc-0c247a3e6e5f0", "e621e1f8-c36c-495a-93fc_0c247a3e6e5f"}) {
    EXPECT_FALSE(UUID::parse(bad)) << bad;
  }
  auto a = UUID::random(), b = UUID::random();
  EXPECT_NE(a, b);
  // Index 14 is the first digit of the third group, after 8 digits, a hyphen, 4 digits and a
  // hyphen; it holds the version.
  EXPECT_EQ(a.uuidString()[14], '4');
}

TEST(URLText, ParseResolveAndFilePaths) {
  for (const char* bad : {"", "a b", "x%2", "x%zz", "<a>"}) EXPECT_FALSE(URL::parse(bad)) << bad;
  auto base = URL::parse("https://host.invalid/dir/file");
  ASSERT_TRUE(base);
  struct Case {
    const char* relative;
    const char* absolute;
  };
  // The rows replace progressively more of the base: its last segment, its whole path, its host,
  // and finally everything, because the text has its own scheme.
  const Case cases[] = {{"other", "https://host.invalid/dir/other"},
                        {"/root", "https://host.invalid/root"},
                        {"//peer/x", "https://peer/x"},
                        {"file:///abs", "file:///abs"}};
  for (const auto& c : cases) EXPECT_EQ(URL::parse(c.relative, base)->absoluteString(), c.absolute);

  // The directory flag adds the trailing slash to the URL, and path() removes it again while
  // decoding %20.
  auto file = URL::fileURL("/tmp/a b/c", true);
  EXPECT_EQ(file.absoluteString(), "file:///tmp/a%20b/c/");
  EXPECT_TRUE(file.isFileURL());
  EXPECT_EQ(file.path(), "/tmp/a b/c");
}

}  // namespace
}  // namespace quarn
