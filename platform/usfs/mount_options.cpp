/*
 * Reads a list of mount options into one MountOptions, an option at a time. Each is split at its
 * first equals sign, and both the name and whether a value follows must match a branch. What
 * matches none throws, as does a bad value, so the caller is never left with a partial result.
 * When an option is repeated, the later one wins.
 */
#include "platform/usfs/mount_options.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <string_view>

#include "platform/usfs/usfs_error.h"

namespace quarn::usfs {

namespace {

// A kernel cache time: a finite number of seconds, at most a day.
double parseSeconds(std::string_view option, std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also reads inf and nan, hence isfinite; text left over, as the s in 1.5s, is
  // refused too.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
      value < 0 || value > 86400) {
    throw UsfsError("mount option", std::string(option), EINVAL);
  }
  return value;
}

bool hasControlCharacter(std::string_view text) {
  // Unsigned, so that the bytes of UTF-8 text above 0x7f do not turn negative and count as control
  // characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

MountOptions parseMountOptions(const std::vector<std::string>& options) {
  MountOptions parsed;
  for (const std::string& option : options) {
    const auto equals = option.find('=');
    // Without an equals sign the position is npos and substr takes the whole option.
    const std::string_view key = std::string_view(option).substr(0, equals);
    const bool hasValue = equals != std::string::npos;
    const std::string_view value = hasValue ? std::string_view(option).substr(equals + 1) : std::string_view();

    if (key == "entry_timeout" && hasValue) {
      parsed.entryTimeout = parseSeconds(option, value);
    } else if (key == "attr_timeout" && hasValue) {
      parsed.attributeTimeout = parseSeconds(option, value);
    } else if (key == "negative_timeout" && hasValue) {
      parsed.negativeTimeout = parseSeconds(option, value);
    } else if (key == "negative_vncache" && !hasValue) {
      parsed.negativeCache = true;
    } else if (key == "noreadahead" && !hasValue) {
      parsed.noReadahead = true;
    } else if (key == "allow_other" && !hasValue) {
      parsed.allowOther = true;
    } else if (key == "fsname" && hasValue) {
      if (value.empty() || hasControlCharacter(value)) throw UsfsError("mount option", option, EINVAL);
      parsed.fileSystemName = std::string(value);
    } else if ((key == "ac_attr_timeout" || key == "daemon_timeout") && hasValue) {
      parseSeconds(option, value);  // checked, though meaningful on another system only
    } else if ((key == "noubc" && !hasValue) ||
               ((key == "volname" || key == "volicon" || key == "fssubtype") && hasValue)) {
      // Meaningful on another system only.
    } else {
      throw UsfsError("mount option", option, EINVAL);
    }
  }
  return parsed;
}

}  // namespace quarn::usfs
