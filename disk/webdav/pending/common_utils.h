#pragma once
// Placeholder of the shared utilities until they land: the few path, date,
// percent-coding, version and lookup helpers the WebDAV client needs.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::webdav {

using Date = std::chrono::system_clock::time_point;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct TDCommonUtils {
  static std::optional<std::string> perseUserName(std::string_view text);
  static const std::string* getObjectFromDictionaryIgnoreCase(const HeaderList& headers, std::string_view key);
  static std::string urlAppendPath(std::string_view base, std::string_view path);
  static std::string lastmodifiedDateStringFromDate(Date date);
  static std::optional<Date> parseLastmodifiedDate(std::string_view text);
  static std::optional<Date> parseDate(std::string_view text);
  static std::string getTodayZeroTimeString(Date date);
  static bool isUrlFull(std::string_view text);
  static bool versionCheck(std::string_view version, std::optional<std::string_view> from,
                           std::optional<std::string_view> end);
  static std::string htmlEscape(std::string_view text);
  static std::string nfd(std::string_view text);
  static std::string convertLastmodifiedDate(std::string_view text);
  static std::string getMD5FromLocalFile(const std::string& path);
};

struct URLExtention {
  static std::string stringByEncodingURLFormat(std::string_view text, bool forHeader = false);
  // None for an invalid percent sequence; "+" becomes a space.
  static std::optional<std::string> stringByDecodingURLFormat(std::string_view text);
};

}  // namespace quarn::webdav
