#pragma once
// quarn kernel-extension [--output text|json] check|load|unload: one request
// to the daemon, answered as text messages with distinct exit statuses or as
// one JSON result line on standard output (exit status 0 for every answer).
//
// Exit statuses: 0 success and every JSON answer; 1 load: not found, unload:
// in use; 2 load: refused by the system's policy; 16 unload: another code;
// 255 the request failed, the JSON line could not be written, or another
// load failure.

#include <filesystem>
#include <optional>

#include "foundation/coding/url.h"
#include "platform/runtime/async.h"

namespace quarn::app {

enum class OutputFormat { text, json };

// The kernel-extension manager's codes the command tells apart.
inline constexpr std::int32_t refusedBySystemPolicy = static_cast<std::int32_t>(0xdc00801b);
inline constexpr std::int32_t kernelExtensionNotFound = static_cast<std::int32_t>(0xdc008006);
inline constexpr std::int32_t kernelExtensionInUse = static_cast<std::int32_t>(0xdc008001);

// The file-system bundle: three folders above the application's bundle
// (quarn.app, Resources, Contents); nothing when no bundle with a Contents
// folder is there.
std::optional<std::filesystem::path> fileSystemBundle();
// <bundle>/Contents/Extensions/<version>/quarn.kext/ as a directory URL.
URL kernelExtensionURL(const std::filesystem::path& bundle, int version);

runtime::Async<int> runCheck(OutputFormat format);
runtime::Async<int> runLoad(OutputFormat format);
runtime::Async<int> runUnload(OutputFormat format);

}  // namespace quarn::app
