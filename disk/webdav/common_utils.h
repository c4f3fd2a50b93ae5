#pragma once
// Small shared helpers of the disk client: error log lines, path and URL
// arithmetic, date texts, version comparison, file digests, name-list merging,
// input validation, stored-password encryption and main-thread calls. They hold
// no state (except the password-storage pass phrase setting).

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "disk/webdav/disk_error.h"
#include "platform/prompts/prompts.h"
#include "platform/runloop/main_executor.h"

namespace quarn::disk {

using Date = std::chrono::system_clock::time_point;
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kOutputLogKey = "OUTPUT";

struct TDCommonUtils {
  // Errors.
  static void outputLog(const std::optional<DiskError>& error);
  static std::string callStackSymbols();

  // Strings and values.
  static bool isSpecialFolder(const std::optional<std::string>& folderType);
  static std::optional<std::string> perseUserName(std::string_view user);
  static bool isEqualString(const std::optional<std::string>& a, const std::optional<std::string>& b);
  static bool isEqualNumberBool(std::optional<long> a, std::optional<long> b);
  static bool isNilOrEmpty(const std::optional<std::string>& text);
  static bool containValueToStringInArray(const std::vector<std::string>& list, std::string_view value);
  static std::optional<std::string> getObjectFromDictionaryIgnoreCase(const HeaderFields& dictionary,
                                                                      std::string_view key);
  // The first field named exactly `key`, case and all.
  static std::optional<std::string> getObjectFromDictionary(const HeaderFields& dictionary, std::string_view key);

  // Paths and URLs ("/"-separated, compared by characters).
  static bool isEqualPathOrSubPath(std::string_view path, std::string_view base);
  static bool isSubPath(std::string_view path, std::string_view base);
  static std::string partPath(std::string_view path, std::size_t limitComponents);
  static std::string urlAppendPath(std::string_view baseURL, std::string_view path);
  static std::string getParentName(std::string_view path);
  // The last name of a path, trailing "/" ignored: "b" of "/a/b" and of
  // "/a/b/", "" of "/".
  static std::string lastPathComponent(std::string_view path);
  static bool isUrlFull(std::string_view text);

  // Dates: RFC 1123 and ISO texts in GMT with English names; display texts in
  // the local time zone.
  static std::string lastmodifiedDateStringFromDate(Date date);
  static std::optional<Date> parseLastmodifiedDate(std::string_view text);
  static std::string dateStringFromDate(Date date);
  static std::optional<Date> parseDate(std::string_view text);
  // Seconds since 1970 as a date; nothing beyond what the clock's 64-bit
  // nanoseconds hold (about 1678 to 2262), so a server's year 9999 cannot overflow.
  static std::optional<Date> dateFromSeconds(std::time_t seconds);
  static std::string getStringForShow(std::optional<Date> date);
  static Date getTodayZeroTime(Date date);
  static std::string getTodayZeroTimeString(Date date);
  static std::optional<std::string> convertLastmodifiedDate(std::string_view text);

  // Misc.
  static std::string htmlEscape(std::string_view text);
  static bool versionCheck(std::string_view version, const std::optional<std::string>& from,
                           const std::optional<std::string>& end);
  static std::string getMD5FromLocalFile(const std::string& path);
  static std::vector<std::string> margeArrayFileList(const std::optional<std::vector<std::string>>& first,
                                                     const std::optional<std::vector<std::string>>& second);
  static void marge(std::vector<std::string>& list, std::string_view name);

  // Validation.
  static bool invalidFilenameForWindows(std::string_view path);
  static bool invalidFilenameForWindows(std::string_view path, bool& symbolError);
  static std::u32string harfSpaceCharacterSet();
  static bool checkEMail(std::string_view text);
  static bool isIPv4(std::string_view text);
  static bool isIPv6(std::string_view text);
  static bool isHostName(std::string_view text);
  static bool isDomainName(std::string_view text);
  static bool isServer(std::string_view text);
  static bool matcher(std::string_view text, std::string_view pattern);
  static bool checkAllHalfLetter(std::string_view text);

  // Stored passwords, keyed by the password-storage pass phrase.
  static std::optional<std::string> encryptoPassword(std::string_view password);
  static std::optional<std::string> decryptoPassword(std::string_view encrypted);

  // Shows a message box on the main thread and answers the button pressed
  // (1000 first, 1001 second, 1002 third).
  static int showAlert(const prompts::AlertRequest& alert) { return prompts::showAlert(alert); }

  // Main thread: runs directly on it, else synchronously through the main run loop.
  template <class F>
  static auto execMainThread(F&& work) {
    return runloop::runOnMainSync(std::forward<F>(work));
  }
};

// The pass phrase that keys stored passwords. A setting: the environment
// variable QUARN_DISK_PASSWORD_PASS_PHRASE, else the shipped default; only its
// first 16 bytes take part.
std::string passwordStoragePassPhrase();
void setPasswordStoragePassPhraseForTesting(std::optional<std::string> passPhrase);

}  // namespace quarn::disk
