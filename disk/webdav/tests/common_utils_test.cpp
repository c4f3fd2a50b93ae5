/*
 * Checks the helpers beneath the WebDAV connection against known answers: paths, versions, dates,
 * percent coding, validators, ciphers, cookies and authentication challenges. Many tests walk a
 * local table of cases and print the failing input, so a new rule usually means a new row. Some
 * touch process-wide state, namely the time zone, the storage pass phrase and the main run loop,
 * and have to put it back before they end. The cookie tests pass in their own clock, so expiry
 * doesn't depend on the day they run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "disk/webdav/common_utils.h"
#include "disk/webdav/crypto_addition.h"
#include "disk/webdav/http_auth.h"
#include "disk/webdav/http_connect_info.h"
#include "disk/webdav/url_extension.h"
#include "platform/crypto/crypto.h"
#include "tests/support/temporary_directory.h"
#include "platform/encoding/hex.h"

namespace quarn::disk {
namespace {

using U = TDCommonUtils;

// Reads two digits at a time, "6bc1" giving the bytes 0x6b and 0xc1. A last odd digit is dropped,
// and std::stoi throws on text that doesn't start as hex.
std::string bytes(std::string_view hexText) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hexText.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hexText.substr(i, 2)), nullptr, 16)));
  return out;
}

Date at(std::time_t seconds) { return std::chrono::system_clock::from_time_t(seconds); }

// Switches the time zone of the whole process for one scope. tzset() has to follow each change of
// TZ for the C library to take it up, and no other thread should be converting local times
// meanwhile.
class ScopedTimeZone {
public:
  explicit ScopedTimeZone(const char* zone) {
    // Copied into a string before setenv, because the pointer from getenv may not survive a change
    // to the variable.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // A variable that was unset has to be unset again: an empty TZ is not the same as none, which
    // means the system's default zone.
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

private:
  std::optional<std::string> saved_;
};

TEST(CommonUtils, PathArithmetic) {
  // The base must end at a component boundary, so /Volumes/AB is not below /Volumes/A although the
  // text begins alike. A trailing slash makes no difference, case does, and a path equal to its
  // base is not its own sub path.
  struct Case {
    const char* path;
    const char* base;
    bool equalOrSub;
    bool sub;
  } cases[] = {
      {"/Volumes/A/", "/Volumes/A", true, false}, {"/Volumes/AB", "/Volumes/A", false, false},
      {"/Volumes/A/b", "/Volumes/A/", true, true}, {"/a", "/", true, true},
      {"/A/b", "/a", false, false},               {"/a", "/a/b", false, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(U::isEqualPathOrSubPath(c.path, c.base), c.equalOrSub) << c.path << " " << c.base;
    EXPECT_EQ(U::isSubPath(c.path, c.base), c.sub) << c.path << " " << c.base;
  }
  // The number is how many components to keep. Cutting drops the trailing slash, but when nothing
  // is cut (3 or 9 of three components) the path comes back exactly as given.
  EXPECT_EQ(U::partPath("/a/b/c/", 2), "/a/b");
  EXPECT_EQ(U::partPath("/a/b/c/", 3), "/a/b/c/");
  EXPECT_EQ(U::partPath("/a/b/c/", 9), "/a/b/c/");
  EXPECT_EQ(U::partPath("/a/b/c/", 0), "");
  EXPECT_EQ(U::getParentName("/a/b"), "/a");
  EXPECT_EQ(U::getParentName("/a"), "/");
  EXPECT_EQ(U::getParentName("/a/b/"), "/a");
  EXPECT_EQ(U::lastPathComponent("/a/b"), "b");
  EXPECT_EQ(U::lastPathComponent("/a/b//"), "b");
  EXPECT_EQ(U::lastPathComponent("/"), "");
  EXPECT_EQ(U::lastPathComponent("name"), "name");
  // One slash joins the two parts whether both sides or neither bring one. The appended path is
  // percent-encoded on the way, but an empty one leaves the URL unchanged.
  EXPECT_EQ(U::urlAppendPath("https://h/dav/", "/a/c"), "https://h/dav/a/c");
  EXPECT_EQ(U::urlAppendPath("https://h/dav", "x y/%z#"), "https://h/dav/x%20y/%25z%23");
  EXPECT_EQ(U::urlAppendPath("https://h/dav/", ""), "https://h/dav/");
  EXPECT_EQ(U::perseUserName("domain/user"), "user");
  EXPECT_EQ(U::perseUserName("a/b/c"), "c");
  EXPECT_FALSE(U::perseUserName("user"));
  EXPECT_TRUE(U::isUrlFull("https://x"));
  // The scheme is compared with its case.
  EXPECT_FALSE(U::isUrlFull("HTTP://x"));
  // Both names match when case is ignored; the first in order wins.
  EXPECT_EQ(U::getObjectFromDictionaryIgnoreCase({{"Content-Length", "3"}, {"content-length", "4"}}, "CONTENT-LENGTH"),
            "3");
  EXPECT_FALSE(U::getObjectFromDictionaryIgnoreCase({}, "x"));
}

TEST(CommonUtils, ValueComparisons) {
  EXPECT_TRUE(U::isSpecialFolder("primary"));
  EXPECT_TRUE(U::isSpecialFolder("root"));
  EXPECT_FALSE(U::isSpecialFolder("Root"));
  EXPECT_FALSE(U::isSpecialFolder(std::nullopt));
  EXPECT_TRUE(U::isEqualString(std::nullopt, ""));
  EXPECT_FALSE(U::isEqualString("a", std::nullopt));
  // A missing number counts as false and any non-zero one as true, so 2 equals 1 here.
  EXPECT_TRUE(U::isEqualNumberBool(std::nullopt, 0));
  EXPECT_TRUE(U::isEqualNumberBool(2, 1));
  EXPECT_TRUE(U::isNilOrEmpty(std::nullopt));
  EXPECT_TRUE(U::isNilOrEmpty(""));
  EXPECT_FALSE(U::isNilOrEmpty(" "));
  // The ampersands that escaping brings in must not be escaped again, or "&lt;" would end up as
  // "&amp;lt;".
  EXPECT_EQ(U::htmlEscape("<a href=\"x\">&'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;&#039;&lt;/a&gt;");
}

TEST(CommonUtils, DatesInAnyTimeZone) {
  const Date rfcExample = at(784111777);  // 1994-11-06 08:49:37 GMT
  // Half an hour before midnight in GMT, so the zones disagree even on the year: Tokyo is already
  // in 2027 while Los Angeles is still in the afternoon of the 31st.
  const Date newYearsEve = at(1798759800);  // 2026-12-31 23:30:00 GMT
  struct Zone {
    const char* tz;
    const char* showRfcExample;
    const char* convertedNewYearsEve;
  } zones[] = {
      {"UTC", "1994/11/06 08:49:37", "2026/12/31 23:30"},
      {"Asia/Tokyo", "1994/11/06 17:49:37", "2027/01/01 08:30"},
      {"America/Los_Angeles", "1994/11/06 00:49:37", "2026/12/31 15:30"},
  };
  for (auto& zone : zones) {
    ScopedTimeZone scoped(zone.tz);
    // The two forms meant for the wire must not move with the local zone; the display forms after
    // them must.
    EXPECT_EQ(U::lastmodifiedDateStringFromDate(rfcExample), "Sun, 06 Nov 1994 08:49:37 +0000") << zone.tz;
    EXPECT_EQ(U::dateStringFromDate(newYearsEve), "2026-12-31T23:30:00Z") << zone.tz;
    EXPECT_EQ(U::getStringForShow(rfcExample), zone.showRfcExample) << zone.tz;
    EXPECT_EQ(U::convertLastmodifiedDate("Thu, 31 Dec 2026 23:30:00 GMT"), zone.convertedNewYearsEve) << zone.tz;
    // Midnight is that of the local day. The first ten characters of the display form are the
    // date, which gives the expected text without another column in the table.
    EXPECT_EQ(U::getStringForShow(U::getTodayZeroTime(rfcExample)),
              std::string(zone.showRfcExample).substr(0, 10) + " 00:00:00")
        << zone.tz;
    EXPECT_EQ(U::getTodayZeroTimeString(rfcExample), std::string(zone.showRfcExample).substr(0, 10) + " 00:00:00");
  }
  EXPECT_EQ(U::getStringForShow(std::nullopt), "");

  // A numeric offset is taken off to reach GMT: 17:49:37 +0900 is 08:49:37. A missing zone, a day
  // the month doesn't have and the older form with dashes give no date; nothing is guessed or
  // rolled over.
  struct Parse {
    const char* text;
    std::optional<std::time_t> seconds;
  } parses[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 +0000", 784111777},
      {"Sun, 06 Nov 1994 17:49:37 +0900", 784111777},
      {"Sun, 06 Nov 1994 00:49:37 -0800", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      // Beyond what the clock's nanoseconds reach (about 1678 to 2262): no date.
      {"Mon, 01 Jan 1012 00:00:00 GMT", std::nullopt},
      {"Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& p : parses) {
    auto parsed = U::parseLastmodifiedDate(p.text);
    // Has to be an ASSERT: it stops the test before p.seconds is dereferenced without a value.
    ASSERT_EQ(parsed.has_value(), p.seconds.has_value()) << p.text;
    if (parsed) {
      EXPECT_EQ(std::chrono::system_clock::to_time_t(*parsed), *p.seconds) << p.text;
    }
  }
  EXPECT_EQ(U::parseDate("2026-12-31T23:30:00Z"), newYearsEve);
  EXPECT_FALSE(U::parseDate("2026-12-31 23:30:00"));
  EXPECT_FALSE(U::parseDate("1012-01-01T00:00:00Z"));
  EXPECT_FALSE(U::parseDate("9999-12-31T23:59:59Z"));
  EXPECT_FALSE(U::convertLastmodifiedDate("yesterday"));
}

TEST(CommonUtils, VersionCheck) {
  // Both bounds are inclusive and components compare as numbers, so 2.13 is above 2.9. Extra
  // components count: 2.13.1 lies past an end of 2.13, while an end of "2.x" admits all of 2.
  // Missing parts equal zero (4.0 meets 4), the letter in "5.1b" is ignored, and "beta" still
  // meets a lower bound of 0.
  struct Case {
    const char* version;
    std::optional<std::string> from;
    std::optional<std::string> end;
    bool passes;
  } cases[] = {
      {"2.13", "2.13", std::nullopt, true},  {"2.13", "2.9", std::nullopt, true},
      {"2.13", "2.13.1", std::nullopt, false}, {"2.13.1", std::nullopt, "2.13", false},
      {"2.13.1", std::nullopt, "2.x", true}, {"4.0", "4", std::nullopt, true},
      {"3.9.9", "4", std::nullopt, false},   {"1.0", std::nullopt, std::nullopt, true},
      {"5.1b", "5.1", "5.1", true},          {"2.0", "1.x", "3", true},
      {"3.1", "1", "3", false},              {"beta", "0", std::nullopt, true},
  };
  for (auto& c : cases)
    EXPECT_EQ(U::versionCheck(c.version, c.from, c.end), c.passes)
        << c.version << " " << c.from.value_or("-") << " " << c.end.value_or("-");
}

TEST(CommonUtils, PercentCoding) {
  // The header form differs in the colon, which becomes %3A there and is kept otherwise. Bytes
  // outside ASCII are encoded one by one, so the two bytes of an accented letter give two escapes.
  struct Case {
    const char* text;
    bool forHeader;
    const char* encoded;
  } cases[] = {
      {"/a:b c", true, "/a%3Ab%20c"},
      {"/a:b c", false, "/a:b%20c"},
      {"a+b/%#?", false, "a+b/%25%23?"},
      {"\xC3\xA9", false, "%C3%A9"},
      {"!$&'()*,-.;=@_~", false, "!$&'()*,-.;=@_~"},
  };
  for (auto& c : cases) EXPECT_EQ(stringByEncodingURLFormat(c.text, c.forHeader), c.encoded) << c.text;
  // Decoding turns "+" into a space, yet encoding leaves "+" alone. The two are therefore not
  // exact inverses: "a+b" encodes to itself and decodes to "a b".
  EXPECT_EQ(stringByDecodingURLFormat("a+b%20c%C3%A9"), "a b c\xC3\xA9");
  // A cut-off or non-hex escape rejects the whole text instead of passing through literally.
  EXPECT_FALSE(stringByDecodingURLFormat("%"));
  EXPECT_FALSE(stringByDecodingURLFormat("%4"));
  EXPECT_FALSE(stringByDecodingURLFormat("%zz"));
  EXPECT_FALSE(stringByDecodingURLFormat("%FF"));  // not UTF-8
}

TEST(CommonUtils, UserInformationIsRemovedFromTheAuthorityOnly) {
  // The authority ends at the first "/", "?" or "#", so an "@" after that belongs to the path,
  // query or fragment and stays. Ports and bracketed IPv6 hosts must survive the cut.
  struct Case {
    const char* url;
    const char* clean;
  } cases[] = {
      {"http://alice:pw@host:8080/dav/", "http://host:8080/dav/"},
      {"https://alice@[::1]/dav/", "https://[::1]/dav/"},
      {"http://a@b:p@ss@host/", "http://host/"},  // the last "@" ends the user information
      {"http://host", "http://host"},
      {"http://al:pw@host", "http://host"},
      {"http://host/a@b/c", "http://host/a@b/c"},
      {"http://host?who=a@b", "http://host?who=a@b"},
      {"http://host#a@b", "http://host#a@b"},
      {"/dav/a@b", "/dav/a@b"},
  };
  for (auto& c : cases) EXPECT_EQ(urlWithoutUserInfo(c.url), c.clean) << c.url;
}

TEST(CommonUtils, NameListsMergeInCanonicalDecomposition) {
  // Two spellings of one visible name: é as a single code point, and as a plain e followed by a
  // combining accent.
  const std::string precomposed = "caf\xC3\xA9";
  const std::string decomposed = "cafe\xCC\x81";
  // Both spellings become the decomposed one before comparison, so five names shrink to three, in
  // order of first appearance.
  auto merged = U::margeArrayFileList(std::vector<std::string>{precomposed, "a"},
                                      std::vector<std::string>{decomposed, "b", "a"});
  EXPECT_EQ(merged, (std::vector<std::string>{decomposed, "a", "b"}));
  EXPECT_TRUE(U::margeArrayFileList(std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(U::containValueToStringInArray(merged, "b"));
  // The lookup itself doesn't normalise, so a caller has to ask with the decomposed spelling that
  // the merge produces.
  EXPECT_FALSE(U::containValueToStringInArray(merged, precomposed));
}

TEST(CommonUtils, Validators) {
  // Empty text passes. Dots may not begin, end or double up in the local part, a space inside
  // quotes needs a backslash, and a bracketed host may be a name but not an IPv4 address.
  struct Case {
    std::string text;
    bool email;
  } mails[] = {
      {"", true},
      {"user@example.com", true},
      {"first.last+tag@a1.b2.io", true},
      {"a..b@example.com", false},
      {".a@example.com", false},
      {"a.@example.com", false},
      {"\"john\\ doe\"@example.com", true},
      {"\"a b\"@example.com", false},
      {"no-at-sign", false},
      {"user@", false},
      {"user@[10.0.0.1]", false},
      {"user@[mailhost]", true},
      {std::string(245, 'a') + "@example.com", false},  // 257 characters
      {"j\xC3\xB6rg@example.com", false},
  };
  for (auto& m : mails) EXPECT_EQ(U::checkEMail(m.text), m.email) << m.text;

  EXPECT_TRUE(U::isIPv4("192.168.0.1"));
  EXPECT_FALSE(U::isIPv4("192.168.0"));
  EXPECT_FALSE(U::isIPv6("::1"));
  EXPECT_TRUE(U::isHostName("my_host-1"));
  EXPECT_FALSE(U::isHostName("-host"));
  // A 64-character label is refused, both as a host name and as part of a domain name below.
  EXPECT_FALSE(U::isHostName(std::string(64, 'a')));
  EXPECT_TRUE(U::isDomainName("dav.example.co"));
  EXPECT_FALSE(U::isDomainName("example.c"));
  EXPECT_FALSE(U::isDomainName(std::string(64, 'a') + ".com"));
  EXPECT_TRUE(U::isServer(""));
  EXPECT_TRUE(U::isServer("localhost"));
  EXPECT_FALSE(U::isServer("bad host"));
  EXPECT_TRUE(U::checkAllHalfLetter("abc"));
  EXPECT_FALSE(U::checkAllHalfLetter("\xE3\x81\x82"));

  // Only the last component is judged, so the "?" in the folder of /a?b/fine does no harm. The
  // second flag tells the reasons apart: true for a forbidden character, false for a name that
  // ends in a dot or a space.
  struct Name {
    const char* path;
    bool invalid;
    bool symbol;
  } names[] = {
      {"/dir/a:b", true, true}, {"/dir/a\xC2\xA5", true, true}, {"/dir/name.", true, false},
      {"/dir/name ", true, false}, {"/dir/fine.txt", false, false}, {"/a?b/fine", false, false},
  };
  for (auto& n : names) {
    // Reset for each name, since the call reports through this reference and an earlier true must
    // not carry over.
    bool symbol = false;
    EXPECT_EQ(U::invalidFilenameForWindows(n.path, symbol), n.invalid) << n.path;
    EXPECT_EQ(symbol, n.symbol) << n.path;
  }
  auto spaces = U::harfSpaceCharacterSet();
  // U+3000 is the full-width space of East Asian text and must stay out of the half-width set.
  EXPECT_EQ(spaces.find(U'\u3000'), std::u32string::npos);
  EXPECT_NE(spaces.find(U' '), std::u32string::npos);
}

TEST(CommonUtils, DigestsAndCiphersKnownAnswers) {
  EXPECT_EQ(encoding::hex(crypto::md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(encoding::hex(crypto::md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
  quarn::testing::TemporaryDirectory temp;
  std::ofstream(temp.path() / "abc") << "abc";
  EXPECT_EQ(U::getMD5FromLocalFile((temp.path() / "abc").string()), "900150983cd24fb0d6963f7d28e17f72");
  // A file that can't be read gives the digest of empty input, the same value as in the first
  // check, so the digest alone doesn't tell a missing file from an empty one.
  EXPECT_EQ(U::getMD5FromLocalFile((temp.path() / "missing").string()), "d41d8cd98f00b204e9800998ecf8427e");

  // FIPS-197 AES-128 and SP 800-38A CBC vectors.
  auto ecb = AES256EncryptWithKey(bytes("00112233445566778899aabbccddeeff"), bytes("000102030405060708090a0b0c0d0e0f"));
  ASSERT_TRUE(ecb);
  EXPECT_EQ(ecb->size(), 32u);  // a whole block of padding follows
  // Only the first block is compared with the published vector; the second is the encrypted
  // padding.
  EXPECT_EQ(encoding::hex(ecb->substr(0, 16)), "69c4e0d86a7b0430d8cdb78070b4c55a");
  const std::string iv = bytes("000102030405060708090a0b0c0d0e0f");
  const std::string plain = bytes("6bc1bee22e409f96e93d7e117393172a");
  // The last argument turns padding off, so one 16-byte block gives exactly one block and can be
  // compared whole.
  auto cbc128 = AES128EncryptoWithKey(plain, bytes("2b7e151628aed2a6abf7158809cf4f3c"), iv, false);
  ASSERT_TRUE(cbc128);
  EXPECT_EQ(encoding::hex(*cbc128), "7649abac8119b246cee98e9b12e9197d");
  auto cbc256 =
      AES256EncryptoWithKey(plain, bytes("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"), iv, false);
  ASSERT_TRUE(cbc256);
  EXPECT_EQ(encoding::hex(*cbc256), "f58c4c04d6e5f1ba779eabfb5f7bfbd6");
  EXPECT_EQ(AES128DecryptoWithKey(*cbc128, bytes("2b7e151628aed2a6abf7158809cf4f3c"), iv, false), plain);
  // Eleven bytes don't fill a block: without padding that is refused, with padding it works. The
  // key and IV here are shorter than the cipher needs and are accepted all the same.
  EXPECT_FALSE(AES128EncryptoWithKey("not a block", "key", "iv", false));
  auto padded = AES128EncryptoWithKey("not a block", "key", "iv", true);
  ASSERT_TRUE(padded);
  EXPECT_EQ(AES128DecryptoWithKey(*padded, "key", "iv", true), "not a block");
  // The 26 bytes are no multiple of 16, so decryption gives no value.
  EXPECT_FALSE(AES256DecryptWithKey("garbage that is not blocks", "key"));
}

TEST(CommonUtils, StoredPasswordsAreKeyedByTheConfiguredPassPhrase) {
  setPasswordStoragePassPhraseForTesting("TAMBER-DISK-PASSWORD-STORAGE");
  auto stored = U::encryptoPassword("s3cret \xE2\x9C\x93");
  ASSERT_TRUE(stored);
  // The text is ten bytes long, seven ASCII and three for the check mark, and padding fills it up
  // to one block.
  EXPECT_EQ(stored->size(), 16u);
  EXPECT_EQ(U::decryptoPassword(*stored), "s3cret \xE2\x9C\x93");
  // Only the first 16 bytes of the pass phrase take part.
  setPasswordStoragePassPhraseForTesting("TAMBER-DISK-PASSanything else");
  EXPECT_EQ(U::decryptoPassword(*stored), "s3cret \xE2\x9C\x93");
  setPasswordStoragePassPhraseForTesting("ANOTHER-DEPLOYMENT-PHRASE");
  // The wrong phrase may yield no value or unreadable bytes, depending on how the padding happens
  // to come out; either satisfies this check.
  EXPECT_NE(U::decryptoPassword(*stored), "s3cret \xE2\x9C\x93");
  // Clearing the override brings the default back and keeps the test phrase from reaching later
  // tests.
  setPasswordStoragePassPhraseForTesting(std::nullopt);
  EXPECT_EQ(passwordStoragePassPhrase(), "TAMBER-DISK-PASSWORD-STORAGE");
}

TEST(CommonUtils, ExecMainThreadRunsOnTheMainRunLoop) {
  auto main = runloop::RunLoop::currentShared();
  // The test's own thread has to be registered as the main one first, since execMainThread looks
  // for that loop.
  main->makeCurrentMain();
  // Called on the main thread while its loop isn't turning, the function has to run in place;
  // posting it and waiting would never end.
  EXPECT_EQ(U::execMainThread([] { return std::string("direct"); }), "direct");
  std::string fromWorker;
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    fromWorker = U::execMainThread([] { return runloop::isMainThread() ? "main" : "other"; });
    finished = true;
    // An empty task wakes the main loop so that it looks at the finished flag again without
    // waiting for the deadline.
    main->post([] {});
  });
  // The loop must turn before the join. The worker is waiting for its function to run here, so
  // joining first would leave the two threads waiting for each other.
  main->runUntil([&] { return finished.load(); }, quarn::time::uptimeClock().now() + std::chrono::seconds(10));
  worker.join();
  EXPECT_EQ(fromWorker, "main");
  // Undoes makeCurrentMain() so that later tests don't inherit this loop as the main one.
  runloop::RunLoop::clearMainForTesting();
}

TEST(HttpConnectInfo, CookiesByNameDomainAndPathLatestWinsInFirstStoredOrder) {
  CookieTime now = cookieTimeOfUnixSeconds(1'800'000'000);
  // The clock reads the local variable by reference, so assigning to now later moves the time for
  // cookies already stored.
  VQHttpConnectInfo info([&now] { return now; });
  const std::string dav = "https://dav.example.com:8443/dav/x";
  EXPECT_FALSE(info.cookieValue(dav));
  // The second "a" has the same name, domain and path as the first: it replaces the value but
  // keeps the place, hence "a=3; b=2". "broken" has no equals sign and is not stored, which leaves
  // two cookies.
  info.setCookie({{"Set-Cookie", "a=1; Path=/dav; HttpOnly"},
                  {"set-cookie", "b=2; Domain=.Example.com; Secure"},
                  {"Set-Cookie", "broken"},
                  {"Set-Cookie", "a=3; Path=/dav"}},
                 dav);
  EXPECT_EQ(info.cookieValue(dav), "a=3; b=2");
  auto cookies = info.cookies();
  ASSERT_EQ(cookies.size(), 2u);
  // Without a Domain attribute the cookie is bound to the exact host, without the port. With one,
  // the leading dot goes, the name is lower-cased and hosts below it match too.
  EXPECT_EQ(cookies[0].domain, "dav.example.com");
  EXPECT_TRUE(cookies[0].hostOnly);
  EXPECT_EQ(cookies[0].path, "/dav");
  EXPECT_EQ(cookies[1].domain, "example.com");
  EXPECT_FALSE(cookies[1].hostOnly);
  EXPECT_TRUE(cookies[1].secure);
  info.setCookieValue("sso=token; Expires=Wed, 09 Jun 2027 10:18:14 GMT", "https://idp.example.com/");
  EXPECT_EQ(info.cookieValue(dav), "a=3; b=2");
  // The identity host gets b through the shared parent domain, while its own sso cookie is
  // host-only and so was not sent to the other host above.
  EXPECT_EQ(info.cookieValue("https://idp.example.com/login"), "b=2; sso=token");
  // This is the very second named in Expires, and the cookie is already gone: it lives only while
  // the time is before that.
  now = cookieTimeOfUnixSeconds(1'812'536'294);  // 9 June 2027, 10:18:14
  EXPECT_EQ(info.cookieValue("https://idp.example.com/login"), "b=2");
}

TEST(HttpCookie, StoringAndSendingFollowExpiryDomainAndSecureRules) {
  struct Case {
    const char* name;
    std::string from;
    std::vector<std::string> setCookies;
    std::string to;
    // No value means that no Cookie header is sent at all.
    std::optional<std::string> sent;
  };
  const std::string dav = "https://dav.example.com/dav/";
  const Case cases[] = {
      {"Max-Age=0 deletes", dav, {"sid=1", "sid=; Max-Age=0"}, dav, std::nullopt},
      {"a negative Max-Age deletes", dav, {"sid=1", "sid=; Max-Age=-1"}, dav, std::nullopt},
      {"a past Expires deletes", dav, {"sid=1", "sid=x; Expires=Thu, 01-Jan-1970 00:00:01 GMT"}, dav, std::nullopt},
      {"Max-Age wins over Expires", dav, {"sid=1; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=60"}, dav, "sid=1"},
      {"a far Expires saturates", dav, {"sid=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT"}, dav, "sid=1"},
      {"an unreadable Max-Age is left out", dav, {"sid=1; Max-Age=soon"}, dav, "sid=1"},
      {"an unreadable Expires is left out", dav, {"sid=1; Expires=never"}, dav, "sid=1"},
      {"another site's domain is refused", dav, {"sid=1; Domain=evil.example"}, "https://evil.example/", std::nullopt},
      {"a top-level domain is refused", dav, {"sid=1; Domain=com"}, "https://other.com/", std::nullopt},
      {"a parent domain covers its hosts", dav, {"sid=1; Domain=example.com"}, "https://files.example.com/", "sid=1"},
      {"a name that only ends alike is not below", dav, {"sid=1; Domain=example.com"}, "https://badexample.com/",
       std::nullopt},
      {"host-only stays with its host", dav, {"sid=1"}, "https://files.example.com/", std::nullopt},
      {"host-only does not go to the parent", dav, {"sid=1"}, "https://example.com/", std::nullopt},
      {"a Secure cookie never goes over http", dav, {"sid=1; Secure"}, "http://dav.example.com/", std::nullopt},
      {"a Secure cookie goes over https", dav, {"sid=1; Secure"}, dav, "sid=1"},
      {"no domain above an IP address", "http://10.1.2.3/", {"sid=1; Domain=1.2.3"}, "http://10.1.2.3/",
       std::nullopt},
      {"an IP address names itself", "http://10.1.2.3/", {"sid=1; Domain=10.1.2.3"}, "http://10.1.2.3/", "sid=1"},
  };
  for (const auto& c : cases) {
    // A new jar for each case keeps cookies from leaking between rows. The fixed time lies in
    // January 2027, so the 1970 dates are past and Max-Age=60 is still to come.
    CookieJar jar([] { return cookieTimeOfUnixSeconds(1'800'000'000); });
    for (const auto& setCookie : c.setCookies) jar.storeSetCookie(setCookie, c.from);
    EXPECT_EQ(jar.cookieHeader(c.to), c.sent) << c.name;
  }
}

TEST(HttpCookie, AFloodingServerCannotGrowTheJarOrPushOutOtherSites) {
  CookieJar jar([] { return cookieTimeOfUnixSeconds(1'800'000'000); });
  jar.storeSetCookie("session=dav", "https://dav.example/");
  // With a value of 4096 bytes plus its name the cookie is over the size limit and is dropped
  // whole, not cut.
  jar.storeSetCookie("huge=" + std::string(4096, 'x'), "https://flood.example/");
  EXPECT_FALSE(jar.cookieHeader("https://flood.example/"));
  for (int i = 0; i < 400; ++i) jar.storeSetCookie(fmt::format("c{}=1", i), "https://flood.example/");
  auto sent = jar.cookieHeader("https://flood.example/");
  ASSERT_TRUE(sent);
  // Each stored pair has one equals sign, so counting them counts the cookies. Of c0 to c399 the
  // last fifty remain, which is why the header begins with c350.
  EXPECT_EQ(std::count(sent->begin(), sent->end(), '='), 50);
  EXPECT_EQ(sent->substr(0, 7), "c350=1;");  // the latest fifty
  // The limit works per site: the older cookie of another host survives the flood.
  EXPECT_EQ(jar.cookieHeader("https://dav.example/"), "session=dav");
}

TEST(HttpCookie, DatesInTheFormsServersSend) {
  struct Case {
    const char* text;
    std::optional<CookieTime> expected;
  };
  // Two-digit years are completed, 94 to 1994 and 15 to 2015. A year beyond the clock's range
  // becomes the latest time, where parseLastmodifiedDate gives no date; impossible days or hours,
  // the year 1600 and a missing time of day are refused.
  const Case cases[] = {
      {"Wed, 21 Oct 2015 07:28:00 GMT", cookieTimeOfUnixSeconds(1445412480)},
      {"Thu, 01-Jan-1970 00:00:01 GMT", cookieTimeOfUnixSeconds(1)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", cookieTimeOfUnixSeconds(784111777)},
      {"Sun Nov  6 08:49:37 1994", cookieTimeOfUnixSeconds(784111777)},
      {"Wed, 21 Oct 15 07:28:00 GMT", cookieTimeOfUnixSeconds(1445412480)},
      {"Fri, 31 Dec 9999 23:59:59 GMT", CookieTime::max()},
      {"Wed, 31 Feb 2015 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 24:00:00 GMT", std::nullopt},
      {"Wed, 21 Oct 1600 07:28:00 GMT", std::nullopt},
      {"21 Oct 2015", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCookieDate(c.text), c.expected) << c.text;
}

TEST(HttpAuth, ChallengesPreferDigestAndAnswerBasic) {
  // Basic comes first here, so the result shows that Digest wins by preference and not by
  // position. The realm holds a comma and the nonce an escaped quote: neither may end the value
  // early, and the backslash is removed.
  auto challenge = parseChallenge({{"WWW-Authenticate", "Basic realm=\"r\""},
                                   {"WWW-Authenticate",
                                    "Digest realm=\"r, with comma\", nonce=\"n\\\"1\", qop=\"auth,auth-int\", "
                                    "algorithm=MD5, opaque=\"o\""}},
                                  false);
  ASSERT_TRUE(challenge);
  EXPECT_TRUE(challenge->isDigest());
  EXPECT_EQ(challenge->parameters["realm"], "r, with comma");
  EXPECT_EQ(challenge->parameters["nonce"], "n\"1");
  EXPECT_TRUE(challenge->isSupported());
  auto basicOnly = parseChallenge({{"Proxy-Authenticate", "Basic realm=\"p\""}}, true);
  ASSERT_TRUE(basicOnly);
  EXPECT_TRUE(basicOnly->isProxy);
  // Basic is the Base64 of user, colon and password; the method and URL leave no trace in it.
  EXPECT_EQ(authorizationValue("Aladdin", "open sesame", "GET", "http://h/", nullptr, true),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // An unknown scheme is still returned as a challenge, only marked unsupported, whereas no
  // challenge header at all gives no value.
  EXPECT_FALSE(parseChallenge({{"WWW-Authenticate", "Negotiate"}}, false)->isSupported());
  EXPECT_FALSE(parseChallenge({}, false));
  // Escapes and the query stay as written, the fragment is never part of a request, and a URL
  // without a path asks for "/".
  EXPECT_EQ(requestTarget("https://h:1/a%20b/c?d=e#f"), "/a%20b/c?d=e");
  EXPECT_EQ(requestTarget("https://h"), "/");
}

}  // namespace
}  // namespace quarn::disk
