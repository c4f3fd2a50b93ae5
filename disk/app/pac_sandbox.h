#pragma once
// Proxy auto-configuration scripts are foreign code: one is fetched only over
// http, https or file (at most 1 MiB, within 5 seconds), read as ISO Latin-1,
// and evaluated by the program `tamberdisk-pac` in a child process that can
// do nothing but compute: no descriptors beyond its pipes, a system-call
// filter that allows reading its input, writing its answer, memory and
// leaving, 1 second of processor time, 256 MiB of memory, and a 3-second
// deadline after which it is killed. Host-name lookups answer as if nothing
// resolved (no I/O); only addresses written as numbers are compared.
//
// The program is found through QUARN_TAMBERDISK_PAC, else beside the running
// executable.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "disk/app/proxy.h"

namespace quarn::disk {

class SandboxedPac : public PacEvaluator {
public:
  std::optional<std::vector<ProxyEntry>> evaluate(const std::string& pacURL, const std::string& url) override;

  // The script's text, or nothing when the URL's scheme is not http, https
  // or file, or it could not be loaded.
  static std::optional<std::string> fetch(const std::string& pacURL);
  // The answer of FindProxyForURL(url, host), or nothing when the sandbox
  // failed, ran out of time or the script threw.
  static std::optional<std::string> run(const std::string& script, const std::string& url);
  static std::filesystem::path program();
};

}  // namespace quarn::disk
