/*
 * Finds the system version once and caches it for the process. systemVersion() tries the test
 * override, the cache, the environment variable, the file under the system root and then the
 * default; text from the variable or the file goes through parseSystemVersion(). gMutex guards the
 * override and the cache, and stays held while systemRoot() takes its own lock, so code holding
 * that lock must not call in here.
 */
#include "platform/system/system_version.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/system/environment.h"
#include "platform/system/system_paths.h"

namespace quarn::system {
namespace {

std::mutex gMutex;
std::optional<SystemVersion> gOverride;
std::optional<SystemVersion> gCached;

}  // namespace

std::string SystemVersion::toString() const {
  // A zero patch is left out: 15.4.0 prints as "15.4", and 26.0.0 as "26.0".
  return patch == 0 ? fmt::format("{}.{}", major, minor) : fmt::format("{}.{}.{}", major, minor, patch);
}

tl::expected<SystemVersion, std::string> parseSystemVersion(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return tl::unexpected(fmt::format("\"{}\" is not a system version ({}); use a form like 15.4 or 26.0", text, why));
  };
  if (text.empty()) return fail("empty");
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 3) return fail("more than three parts");
  // Parts not given stay 0, so "26" and "26.0" compare equal.
  int values[3] = {0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    auto part = parts[i];
    // Catches ".4", "26." and "15..4", which all split into an empty part. The three-digit limit
    // keeps values at 999 or less, so from_chars below cannot overflow.
    if (part.empty() || part.size() > 3) return fail("each part must have one to three digits");
    for (char c : part) {
      if (c < '0' || c > '9') return fail("only digits and dots are allowed");
    }
    std::from_chars(part.data(), part.data() + part.size(), values[i]);
  }
  return SystemVersion{values[0], values[1], values[2]};
}

SystemVersion systemVersion() {
  std::lock_guard lock(gMutex);
  if (gOverride) return *gOverride;
  if (gCached) return *gCached;
  auto setting = environmentValue("QUARN_SYSTEM_VERSION");
  // A variable set to an empty string still counts as set: the file is skipped and the parser
  // rejects the value.
  if (!setting) {
    // A process started through sudo has lost the environment: the root
    // names the version of the system it stands for.
    std::ifstream file(systemRoot() / "etc/quarn/system-version");
    std::string line;
    if (file && std::getline(file, line) && !line.empty()) setting = line;
  }
  if (!setting) {
    gCached = kDefaultSystemVersion;
    return *gCached;
  }
  auto parsed = parseSystemVersion(*setting);
  if (!parsed) {
    // The parser's message ends with the accepted forms, so ", or unset it for 27.0." completes
    // its sentence.
    std::fprintf(stderr, "QUARN_SYSTEM_VERSION: %s, or unset it for %s.\n", parsed.error().c_str(),
                 kDefaultSystemVersion.toString().c_str());
    std::exit(78);
  }
  gCached = *parsed;
  return *gCached;
}

void setSystemVersionForTesting(std::optional<SystemVersion> version) {
  std::lock_guard lock(gMutex);
  gOverride = version;
}

}  // namespace quarn::system
