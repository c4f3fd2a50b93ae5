#pragma once
// Percent coding of URL texts: the query set is kept, every other UTF-8 byte
// becomes %XX (upper-case hex).

#include <optional>
#include <string>
#include <string_view>

namespace quarn::disk {

// With `forHeader` every ":" is then written as %3A (Destination header).
std::string stringByEncodingURLFormat(std::string_view text, bool forHeader = false);
// "+" becomes a space first; nullopt for an invalid percent sequence or bytes
// that are not UTF-8.
std::optional<std::string> stringByDecodingURLFormat(std::string_view text);

// Encoding of a relative path appended to a URL: characters that a URL path
// cannot hold are encoded, "/" stays a separator.
std::string percentEncodePath(std::string_view path);

bool isValidUtf8(std::string_view bytes);

// The URL without a "user:password@" in its authority. Credentials come from
// the connection profile only: written into a URL they would be logged with
// it and sent before any challenge.
std::string urlWithoutUserInfo(std::string_view url);

}  // namespace quarn::disk
