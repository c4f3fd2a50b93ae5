#pragma once
// The WebDAV servers people run, each from its Debian package, on 127.0.0.1
// at a free port, for tests of the disk client against them: Apache mod_dav,
// nginx with its DAV modules, lighttpd's mod_webdav and rclone's
// "serve webdav"; and the `webdav-server` package of the npm registry, which
// scripts/setup installs (pinned) into /opt/quarn-webdav-npm. Each instance
// serves a fresh folder of its own under the mount URL's path /dav/, without
// authentication but for the npm server, which asks for credentials(), and
// always stops its server (destructor; it also dies with the test process).
// Each server logs its requests, for requestsServed().

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/apache_server.h"
#include "tests/support/loopback_process.h"
#include "tests/support/temporary_directory.h"

namespace quarn::testing {

enum class DavServerKind { apache, nginx, lighttpd, rclone, npm };

struct DavCredentials {
  std::string user;
  std::string password;
};

class DavServer {
public:
  // `apacheOptions` configure an apache server (authentication stays none).
  explicit DavServer(DavServerKind kind, ApacheOptions apacheOptions = {});
  ~DavServer();
  DavServer(const DavServer&) = delete;
  DavServer& operator=(const DavServer&) = delete;

  static const char* name(DavServerKind kind);
  // Whether the server's package (and its DAV module) is installed.
  static bool available(DavServerKind kind);
  // What to install when it is not.
  static std::string installHint(DavServerKind kind);

  DavServerKind kind() const { return kind_; }
  // "http://127.0.0.1:<port>/dav/".
  std::string mountURL() const;
  // The folder served at the mount URL.
  std::filesystem::path folder() const;
  // The server's own log, for failure messages.
  std::string log() const;
  // How many requests the server has answered (by its request log).
  std::size_t requestsServed() const;
  // The account the server asks for, if it asks for one.
  const std::optional<DavCredentials>& credentials() const { return credentials_; }
  // The Apache instance behind an apache server.
  ApacheServer& apache() { return *apache_; }

private:
  void startNginx();
  void startLighttpd();
  void startRclone();
  void startNpm();

  DavServerKind kind_;
  std::unique_ptr<ApacheServer> apache_;
  std::unique_ptr<TemporaryDirectory> root_;
  int port_ = 0;
  std::optional<DavCredentials> credentials_;
  ChildProcess process_;
};

}  // namespace quarn::testing
