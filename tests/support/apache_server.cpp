/*
 * Runs one Apache from a generated configuration that offers WebDAV, basic or digest login, TLS
 * with optional client certificates, and refusals of chosen PUT and LOCK requests. Each attempt
 * picks a port, writes the configuration and then starts the process, in that order, because the
 * port is part of the file. The process handle set by start() is what stop() ends, both after a
 * failed attempt and on destruction. Tests see what the server received and reported through its
 * log files.
 */
#include "tests/support/apache_server.h"

#include <openssl/sha.h>
#include <pwd.h>
#include <grp.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "platform/crypto/crypto.h"
#include "tests/support/loopback_process.h"
#include "platform/encoding/hex.h"
#include "platform/encoding/base64.h"
#include "tests/support/file_contents.h"

namespace quarn::testing {
namespace {

namespace fs = std::filesystem;
constexpr const char* kApache = "/usr/sbin/apache2";
constexpr const char* kModules = "/usr/lib/apache2/modules";

// Apache's {SHA} form takes base64 of the 20 raw digest bytes, not of their hex text.
std::string basicPasswordLine(const std::string& user, const std::string& password) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest);
  return user + ":{SHA}" +
         encoding::base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) + "\n";
}

// The realm is part of the hash, so it must equal the AuthName in the configuration; with another
// realm, correct passwords would be refused.
std::string digestPasswordLine(const std::string& user, const std::string& realm, const std::string& password) {
  return user + ":" + realm + ":" + encoding::hex(crypto::md5(user + ":" + realm + ":" + password)) + "\n";
}

// Apache refuses to serve as root: it drops to an unprivileged account, which
// must be able to reach the folder and write the WebDAV parts.
std::optional<std::pair<uid_t, gid_t>> serviceAccount(std::string& user, std::string& groupName) {
  // Without root there is no account to switch to: the caller then changes no owners and writes no
  // User or Group line.
  if (::geteuid() != 0) return std::nullopt;
  for (const char* candidate : {"www-data", "nobody"}) {
    if (passwd* entry = ::getpwnam(candidate)) {
      user = candidate;
      if (struct group* g = ::getgrgid(entry->pw_gid)) groupName = g->gr_name;
      return std::make_pair(entry->pw_uid, entry->pw_gid);
    }
  }
  throw std::runtime_error("apache fixture: running as root but neither www-data nor nobody exists");
}

}  // namespace

bool ApacheServer::available() { return ::access(kApache, X_OK) == 0; }

ApacheServer::ApacheServer(ApacheOptions options) : options_(std::move(options)) {
  if (!available()) throw std::runtime_error("apache fixture: /usr/sbin/apache2 is missing; run scripts/setup");
  // A certificate from the caller is kept. Otherwise one is made before the loop, so all attempts
  // present the same one.
  if (options_.https && !options_.certificate) options_.certificate = SelfSignedCertificate::generate();
  root_ = std::make_unique<TemporaryDirectory>("quarn-apache");
  // Attempts 0, 1 and 2 make three tries. Errors from writeConfiguration lie outside the try block
  // and end construction at once, since another port would not cure them.
  for (int attempt = 0;; ++attempt) {
    port_ = freeLoopbackPort();
    writeConfiguration();
    try {
      start();
      return;
    } catch (const std::exception&) {
      // Needed before the rethrow too: the destructor does not run when the constructor throws.
      stop();
      // Another process may have taken the port between probe and bind.
      if (attempt == 2) throw;
    }
  }
}

// The body runs before the members are destroyed, so the process is stopped while root_ still
// exists.
ApacheServer::~ApacheServer() { stop(); }

std::string ApacheServer::baseURL() const {
  return std::string(options_.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Runs again for each attempt in the same folder: existing directories are accepted and the files
// are overwritten, now with the new port.
void ApacheServer::writeConfiguration() {
  const fs::path dir = root_->path();
  for (auto sub : {"htdocs/dav", "htdocs/public", "run", "lock", "logs"}) fs::create_directories(dir / sub);
  std::ofstream(dir / "htdocs/public/hello.txt") << "hello from apache\n";
  std::ofstream(dir / "htdocs/dav/secret.txt") << "secret\n";

  std::string basic, digest;
  // Both password files are written whatever the login scheme; the Location block further down
  // selects one.
  for (auto& [user, password] : options_.users) {
    basic += basicPasswordLine(user, password);
    digest += digestPasswordLine(user, options_.realm, password);
  }
  std::ofstream(dir / "basic.passwd") << basic;
  std::ofstream(dir / "digest.passwd") << digest;

  std::string user, group;
  auto account = serviceAccount(user, group);
  // The walk below yields the contents of dir but not dir itself, which therefore needs read and
  // execute for others (mode 0755) to let the account through. Configuration and certificate files
  // are written after the walk; Apache reads them at startup, while still root.
  if (account) {
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    for (auto& entry : fs::recursive_directory_iterator(dir))
      if (::chown(entry.path().c_str(), account->first, account->second) != 0)
        throw std::runtime_error("apache fixture: cannot hand " + entry.path().string() + " to " + user);
  }

  std::ostringstream conf;
  auto module = [&](const char* name, const char* file) {
    conf << "LoadModule " << name << " " << kModules << "/" << file << "\n";
  };
  conf << "ServerRoot \"" << dir.string() << "\"\n"
       << "Listen 127.0.0.1:" << port_ << "\n"
       << "ServerName 127.0.0.1\n"
       << "PidFile \"" << (dir / "run/httpd.pid").string() << "\"\n"
       << "DefaultRuntimeDir \"" << (dir / "run").string() << "\"\n"
       << "Mutex file:" << (dir / "run").string() << " default\n"
       << "ErrorLog \"" << (dir / "logs/error.log").string() << "\"\n"
       << "LogLevel warn\n";
  module("mpm_event_module", "mod_mpm_event.so");
  module("authz_core_module", "mod_authz_core.so");
  module("authz_user_module", "mod_authz_user.so");
  module("authn_core_module", "mod_authn_core.so");
  module("authn_file_module", "mod_authn_file.so");
  module("auth_basic_module", "mod_auth_basic.so");
  module("auth_digest_module", "mod_auth_digest.so");
  module("dav_module", "mod_dav.so");
  module("dav_fs_module", "mod_dav_fs.so");
  module("headers_module", "mod_headers.so");
  module("alias_module", "mod_alias.so");
  module("env_module", "mod_env.so");
  // A module has to be loaded before its directives appear, or Apache rejects them and exits. The
  // same holds for the rewrite module below.
  if (options_.https) {
    module("socache_shmcb_module", "mod_socache_shmcb.so");
    module("ssl_module", "mod_ssl.so");
  }
  if (!options_.refusedPuts.empty() || !options_.refusedLocks.empty()) {
    module("rewrite_module", "mod_rewrite.so");
    conf << "RewriteEngine On\n";
    // Both conditions must hold, and they apply only to the rule that follows them. With folder
    // "full" and status 507 in refusedPuts, PUT /dav/full/a.txt is answered 507, while a GET of it
    // or a PUT to /dav/fuller/a.txt passes on to WebDAV. The folder is read as part of a regular
    // expression.
    for (const auto& [method, refused] :
         {std::pair{"PUT", &options_.refusedPuts}, std::pair{"LOCK", &options_.refusedLocks}})
      for (const auto& [folder, status] : *refused)
        conf << "RewriteCond %{REQUEST_METHOD} =" << method << "\n"
             << "RewriteCond %{REQUEST_URI} ^/dav/" << folder << "/\n"
             << "RewriteRule ^ - [R=" << status << "]\n";
  }
  if (account) conf << "User " << user << "\nGroup " << group << "\n";
  // One child with 8 threads matches the limit of 8 workers, so up to 8 requests are served at
  // once. The access log holds the request line and three request headers, split by "|", with "-"
  // for an absent header. /close serves the public folder without keep-alive, so /close/hello.txt
  // gives a test a connection that the server ends after the reply.
  conf << "StartServers 1\nServerLimit 1\nThreadsPerChild 8\nMaxRequestWorkers 8\n"
       << "KeepAlive On\nKeepAliveTimeout " << options_.keepAliveTimeout << "\nMaxKeepAliveRequests 100\n"
       << "DocumentRoot \"" << (dir / "htdocs").string() << "\"\n"
       << "DAVLockDB \"" << (dir / "lock/DAVLock").string() << "\"\n"
       << "LogFormat \"%r|%{X-OV-Empty}i|%{X-OV-Device-ID}i|%{Content-Type}i\" quarn\n"
       << "CustomLog \"" << (dir / "logs/access.log").string() << "\" quarn\n"
       << "Header always set X-OV-MixedCase \"MixedValue\"\n"
       << "Alias /close \"" << (dir / "htdocs/public").string() << "\"\n"
       << "<Location /close>\n  SetEnv nokeepalive 1\n</Location>\n"
       << "<Directory \"" << (dir / "htdocs").string() << "\">\n  Require all granted\n  Dav On\n</Directory>\n";
  // Login covers /dav only; /public and /close stay open. The file must suit the scheme, as the
  // two line formats differ.
  if (options_.auth != ApacheOptions::Auth::none) {
    const bool isBasic = options_.auth == ApacheOptions::Auth::basic;
    conf << "<Location /dav>\n"
         << "  AuthType " << (isBasic ? "Basic" : "Digest") << "\n"
         << "  AuthName \"" << options_.realm << "\"\n"
         << "  " << (isBasic ? "AuthBasicProvider" : "AuthDigestProvider") << " file\n"
         << "  AuthUserFile \"" << (dir / (isBasic ? "basic.passwd" : "digest.passwd")).string() << "\"\n"
         << (isBasic ? "" : "  AuthDigestDomain /dav/\n")
         << "  Require valid-user\n</Location>\n";
  }
  // SSLEngine applies to the whole server, so its single port then speaks TLS only. The
  // constructor has made sure that a certificate is present.
  if (options_.https) {
    options_.certificate->writeTo(dir / "server.crt", dir / "server.key");
    conf << "SSLEngine on\n"
         << "SSLCertificateFile \"" << (dir / "server.crt").string() << "\"\n"
         << "SSLCertificateKeyFile \"" << (dir / "server.key").string() << "\"\n"
         << "SSLSessionCache none\n";
    // With an authority given, a client must present a certificate that chains to it; depth 1
    // admits one signed directly by that authority.
    if (options_.clientCertificateAuthorityPem) {
      std::ofstream(dir / "client-ca.crt") << *options_.clientCertificateAuthorityPem;
      conf << "SSLVerifyClient require\nSSLVerifyDepth 1\n"
           << "SSLCACertificateFile \"" << (dir / "client-ca.crt").string() << "\"\n";
    }
  }
  // The temporary stream closes at the end of this statement, so the file is complete before
  // start() launches Apache.
  std::ofstream(dir / "httpd.conf") << conf.str();
}

void ApacheServer::start() {
  // The handle is stored before the wait, so stop() can reach the child if the wait throws.
  process_ = startChild({kApache, "-f", (root_->path() / "httpd.conf").string(), "-DFOREGROUND"});
  awaitListening(process_, port_, "apache2", [this] { return errorLog(); });
}

void ApacheServer::stop() { stopChild(process_); }

// One entry per request, in the format set by LogFormat. Apache logs a request after answering it,
// so the newest entry can appear slightly after the client has its reply.
std::vector<std::string> ApacheServer::accessLog() const {
  std::vector<std::string> lines;
  std::istringstream text(fileContents(root_->path() / "logs/access.log"));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// The attempts share this log, so it can also hold messages from a failed earlier start.
std::string ApacheServer::errorLog() const { return fileContents(root_->path() / "logs/error.log"); }

}  // namespace quarn::testing
