// Feeds arbitrary text to what reads cookies from outside: "Set-Cookie"
// values from a server (each line one field) with the jar that stores and
// sends them, cookie dates, and the saved cookie archive, which another
// program may have written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "disk/webdav/cookie_storage.h"
#include "disk/webdav/http_cookie.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn::disk;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CookieJar jar([] { return cookieTimeOfUnixSeconds(1'800'000'000); });
  for (std::string_view rest = text; !rest.empty();) {
    auto line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(line.size() == rest.size() ? rest.size() : line.size() + 1);
    jar.storeSetCookie(line, "https://dav.example.com/dav/");
  }
  (void)jar.cookieHeader("https://dav.example.com/dav/a");
  (void)jar.cookieHeader("http://files.example.com/");
  (void)parseCookieDate(text);
  if (auto cookies = unarchiveCookies(std::string(text)))
    for (const auto& cookie : *cookies) jar.store(cookie);
  return 0;
}
