#pragma once
// The WebDAV servers people run, each from its Debian package, on 127.0.0.1
// at a free port, for tests of the disk client against them: Apache mod_dav,
// nginx with its DAV modules, lighttpd's mod_webdav and rclone's
// "serve webdav". Each instance serves a fresh folder of its own under the
// mount URL's path /dav/, without authentication, and always stops its
// server (destructor; it also dies with the test process).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/apache_server.h"
#include "tests/support/loopback_process.h"
#include "tests/support/temporary_directory.h"

namespace quarn::testing {

enum class DavServerKind { apache, nginx, lighttpd, rclone };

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

  DavServerKind kind() const { return kind_; }
  // "http://127.0.0.1:<port>/dav/".
  std::string mountURL() const;
  // The folder served at the mount URL.
  std::filesystem::path folder() const;
  // The server's own log, for failure messages.
  std::string log() const;
  // The Apache instance behind an apache server.
  ApacheServer& apache() { return *apache_; }

private:
  void startNginx();
  void startLighttpd();
  void startRclone();

  DavServerKind kind_;
  std::unique_ptr<ApacheServer> apache_;
  std::unique_ptr<TemporaryDirectory> root_;
  int port_ = 0;
  ChildProcess process_;
};

}  // namespace quarn::testing
