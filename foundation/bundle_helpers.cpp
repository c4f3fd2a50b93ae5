/*
 * Answers questions about a bundle from its info dictionary, its folder and its code signature,
 * and finds the running executable through /proc. The functions share no state. Most failures come
 * back as an empty or false result, but an unreadable executable link stops the process.
 */
#include "foundation/bundle_helpers.h"

#include <unistd.h>

#include "foundation/foundation_logger.h"
#include "platform/codesign/static_code.h"
#include "platform/system/fatal.h"

namespace quarn::foundation {

std::optional<std::string> bundleVersion(const bundle::Bundle& bundle) {
  const auto* version = bundle.infoDictionary().string("CFBundleVersion");
  return version ? std::optional(*version) : std::nullopt;
}

std::filesystem::path extensionsURL(const bundle::Bundle& bundle) {
  return bundle.path() / "Contents" / "Extensions" / "";
}

std::vector<bundle::Bundle> appExtensions(const bundle::Bundle& bundle) {
  std::vector<bundle::Bundle> result;
  // Paths are gathered before a bundle is opened, so an error partway through the listing discards
  // the partial list, and the catch covers only the listing.
  std::vector<std::filesystem::path> entries;
  try {
    for (const auto& entry : std::filesystem::directory_iterator(extensionsURL(bundle))) entries.push_back(entry.path());
  } catch (const std::filesystem::filesystem_error& error) {
    foundationLogger().error("Failed to retreive app extensions: %@", error);
    return {};
  }
  for (const auto& path : entries) {
    if (path.extension() != ".appex") continue;
    if (auto extension = bundle::Bundle::open(path)) result.push_back(std::move(*extension));
  }
  return result;
}

bool verifySignature(const bundle::Bundle& bundle, std::optional<std::string_view> requirementText) {
  // A bare executable is its own code; its dictionary is inside it.
  auto code = codesign::StaticCode::create(bundle.bareExecutable().value_or(bundle.path()));
  if (!code) {
    foundationLogger().error("Failed to create SecStaticCode instance");
    return false;
  }
  std::optional<codesign::Requirement> requirement;
  if (requirementText) {
    auto compiled = codesign::Requirement::compile(*requirementText);
    // A requirement that doesn't compile must end here; going on with an empty one would check
    // validity without the caller's condition.
    if (!compiled) {
      foundationLogger().error("Failed to create SecRequirement instance");
      return false;
    }
    requirement = std::move(*compiled);
  }
  return code->checkValidity(requirement ? &*requirement : nullptr) == codesign::CodeStatus::valid;
}

std::filesystem::path CommandLine::executableURL() {
  // The link's length is unknown beforehand: grow the buffer until it fits.
  std::string buffer(256, '\0');
  while (true) {
    auto length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) system::fatalError("QNFoundation/CommandLine", 20);
    // readlink cuts off silently and adds no terminator, so a length equal to the buffer size may
    // mean a truncated path. A result of 256 in 256 bytes is retried with 512; 255 is accepted and
    // the buffer trimmed to it.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  std::error_code error;
  auto resolved = std::filesystem::canonical(buffer, error);
  // canonical fails when the path no longer exists, for example after the executable was deleted;
  // the link text is then returned as read.
  return error ? std::filesystem::path(buffer) : resolved;
}

}  // namespace quarn::foundation
