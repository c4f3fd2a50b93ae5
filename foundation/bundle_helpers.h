#pragma once
// Read-only queries about bundles on disk and the running executable.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bundle/bundle.h"

namespace quarn::foundation {

// "CFBundleVersion" when it is a string; nothing when absent or of another kind.
std::optional<std::string> bundleVersion(const bundle::Bundle& bundle);

// <bundle>/Contents/Extensions/
std::filesystem::path extensionsURL(const bundle::Bundle& bundle);

// The bundles directly inside extensionsURL whose extension is exactly "appex",
// in the order the folder lists them. A folder that cannot be listed is logged
// and gives an empty list; an entry that is no bundle is left out.
std::vector<bundle::Bundle> appExtensions(const bundle::Bundle& bundle);

// True when the bundle's signature is valid and, when a requirement is given,
// the code satisfies it. A requirement with a syntax error gives false. For a
// bare executable (bundle::Bundle::openBare) the file's own signature counts.
bool verifySignature(const bundle::Bundle& bundle, std::optional<std::string_view> requirement);

struct CommandLine {
  // The running executable, symbolic links resolved.
  static std::filesystem::path executableURL();
};

}  // namespace quarn::foundation
