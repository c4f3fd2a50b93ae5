// Decoding QNMount's option text: splitting, octal escapes, invalid UTF-8.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mount/mount_options.h"

namespace quarn::mount {
namespace {

struct Case {
  std::string text;
  std::vector<std::string> options;
};

TEST(MountOptions, DecodeTable) {
  const std::vector<Case> cases = {
      {"", {}},
      {",,,", {}},
      {",a,,b,", {"a", "b"}},
      {"ro,,volname=My\\040Disk", {"ro", "volname=My Disk"}},
      {"a\\054b", {"a,b"}},
      {"x\\400", {"x\\400"}},
      {"\\351t\\351", {"\xC3\xA9t\xC3\xA9"}},
      {"\\\\101", {"\\A"}},
      {"\\12", {"\\12"}},
      {"\\0411", {"!1"}},
      {"nul\\000end", {std::string("nul\0end", 7)}},
      // Invalid UTF-8: a stray continuation byte, a truncated sequence, an
      // overlong encoding and a surrogate each become U+FFFD.
      {"a\x80z", {"a\xEF\xBF\xBDz"}},
      {"a\xE2\x82", {"a\xEF\xBF\xBD"}},
      {"\xC0\xAF", {"\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"\xED\xA0\x80", {"\xEF\xBF\xBD"}},
      {"\xE2\x82\xAC", {"\xE2\x82\xAC"}},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeMountOptions(c.text), c.options) << c.text;
}

}  // namespace
}  // namespace quarn::mount
