#pragma once
// Apache httpd with mod_dav on 127.0.0.1, for tests of the disk client's WebDAV
// road. Each instance writes its configuration, document root, password files
// and (for HTTPS) a fresh self-signed certificate into a temporary folder,
// starts Debian's apache2 in the foreground on a free port, waits until it
// accepts connections, and always stops it (destructor; it also dies with the
// test process).
//
// Locations: /dav/ (WebDAV, protected by the chosen authentication) and
// /public/ (WebDAV, open). Requests under /close/ are answered with
// "Connection: close". Every response carries "X-OV-MixedCase: MixedValue".
// The access log records, per request: the request line, then the values of
// X-OV-Empty, X-OV-Device-ID and Content-Type ("-" when absent), separated by "|".

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/self_signed_certificate.h"
#include "tests/support/loopback_process.h"
#include "tests/support/temporary_directory.h"

namespace quarn::testing {

struct ApacheOptions {
  enum class Auth { none, basic, digest };
  Auth auth = Auth::none;
  bool https = false;
  std::string realm = "Quarn Test";
  std::map<std::string, std::string> users = {{"alice", "wonder land"}};
  int keepAliveTimeout = 5;
  // For HTTPS: the certificate to serve; a fresh one when absent.
  std::optional<SelfSignedCertificate> certificate;
  // For HTTPS: require client certificates issued by (or equal to) this one.
  std::optional<std::string> clientCertificateAuthorityPem;
  // PUTs below /dav/<folder>/ are answered with the status and store
  // nothing; every other request there is served as usual.
  std::map<std::string, int> refusedPuts;
  // The same for LOCKs.
  std::map<std::string, int> refusedLocks;
};

class ApacheServer {
public:
  explicit ApacheServer(ApacheOptions options = {});
  ~ApacheServer();
  ApacheServer(const ApacheServer&) = delete;
  ApacheServer& operator=(const ApacheServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://..." without a trailing slash.
  std::string baseURL() const;
  const std::optional<SelfSignedCertificate>& certificate() const { return options_.certificate; }
  // Files served under /dav/ and /public/ live here.
  std::filesystem::path davRoot() const { return root_->path() / "htdocs" / "dav"; }
  std::filesystem::path publicRoot() const { return root_->path() / "htdocs" / "public"; }
  std::vector<std::string> accessLog() const;
  std::string errorLog() const;

  static bool available();  // apache2 is installed

private:
  void writeConfiguration();
  void start();
  void stop();

  ApacheOptions options_;
  std::unique_ptr<TemporaryDirectory> root_;
  int port_ = 0;
  ChildProcess process_;
};

}  // namespace quarn::testing
