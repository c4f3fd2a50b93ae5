/*
 * Writes a tinyproxy configuration into a temporary folder, starts the server on it and waits for
 * its port. The folder also receives the server's log, which is read back for awaitListening().
 */
#include "tests/support/tinyproxy_server.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/loopback_process.h"

namespace quarn::testing {
namespace {
constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";
}

bool TinyproxyServer::available() { return ::access(kTinyproxy, X_OK) == 0; }

TinyproxyServer::TinyproxyServer(std::optional<std::pair<std::string, std::string>> credentials) {
  if (!available()) throw std::runtime_error("tinyproxy fixture: /usr/bin/tinyproxy is missing; run scripts/setup");
  root_ = std::make_unique<TemporaryDirectory>("quarn-tinyproxy");
  const auto dir = root_->path();
  port_ = freeLoopbackPort();
  std::ostringstream conf;
  // As root it drops to an unprivileged account, which must write its log.
  if (::geteuid() == 0) {
    conf << "User nobody\nGroup nogroup\n";
    std::filesystem::permissions(dir, std::filesystem::perms::all);
  }
  conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\nAllow 127.0.0.1\n"
       << "LogFile \"" << (dir / "tinyproxy.log").string() << "\"\nLogLevel Info\n"
       << "DisableViaHeader Yes\n";
  // Without credentials the line is left out and the proxy demands none.
  if (credentials) conf << "BasicAuth " << credentials->first << " " << credentials->second << "\n";
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // server starts.
  std::ofstream(dir / "tinyproxy.conf") << conf.str();
  // With -d the server stays in the foreground, so process_ is the server itself and not a parent
  // that has exited.
  process_ = startChild({kTinyproxy, "-d", "-c", (dir / "tinyproxy.conf").string()});
  awaitListening(process_, port_, "tinyproxy", [dir] {
    std::ifstream log(dir / "tinyproxy.log");
    std::stringstream text;
    text << log.rdbuf();
    return text.str();
  });
}

// Members are destroyed after this body, so the folder outlives the server that logs into it.
TinyproxyServer::~TinyproxyServer() { stopChild(process_); }

}  // namespace quarn::testing
