/*
 * Runs one of five WebDAV servers for a test and hides their differences behind one mount URL,
 * folder, log and request count. Apache is left wholly to ApacheServer, so a set apache_ pointer
 * is what sends each accessor down that road. For the others the constructor makes the temporary
 * folder, picks a port, lets one start method launch the program, and waits until the port
 * accepts. Their output and errors are gathered in server.log, which feeds failure messages and,
 * except for nginx, the request count.
 */
#include "tests/support/dav_servers.h"
#include "tests/support/build_tree.h"
#include "tests/support/file_contents.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quarn::testing {
namespace fs = std::filesystem;

namespace {

// Fixed paths, not looked up in PATH: available() tests the same programs that the start methods
// launch, so a test that is not skipped runs exactly what was checked.
constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kNginxDavModule = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so";
constexpr const char* kLighttpd = "/usr/sbin/lighttpd";
constexpr const char* kLighttpdWebdav = "/usr/lib/lighttpd/mod_webdav.so";
constexpr const char* kRclone = "/usr/bin/rclone";
constexpr const char* kNode = "/usr/bin/node";
// Where scripts/setup installs the npm server.
constexpr const char* kNpmModules = "/opt/quarn-webdav-npm/node_modules";

// Starts `arguments` with its output and errors appended to `log`.
ChildProcess startLogged(const std::vector<std::string>& arguments, const fs::path& log,
                         process::LaunchOptions options = {}) {
  // Append mode matters because nginx and lighttpd also open this same file by name as their log:
  // with O_APPEND each write lands at the end, so neither writer overwrites the other.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("dav server fixture: cannot open " + log.string());
  // Both streams share one descriptor, which has to stay open until startChild has returned.
  options.standardOutput = process::Stdio::from(fd);
  options.standardError = process::Stdio::from(fd);
  auto child = startChild(arguments, std::move(options));
  ::close(fd);
  return child;
}

}  // namespace

// The name also goes into the temporary folder's prefix, the start failure messages and the
// install hint.
const char* DavServer::name(DavServerKind kind) {
  switch (kind) {
    case DavServerKind::apache: return "apache";
    case DavServerKind::nginx: return "nginx";
    case DavServerKind::lighttpd: return "lighttpd";
    case DavServerKind::rclone: return "rclone";
    case DavServerKind::npm: return "webdav_server_npm";
  }
  // Reached only by a value outside the enumeration. Having no default case lets the compiler warn
  // when a new kind is not handled here.
  return "?";
}

// True only when everything the kind needs is on disk: nginx and lighttpd also need their WebDAV
// module file, and npm needs both node and the installed package. Nothing is started to find out.
bool DavServer::available(DavServerKind kind) {
  switch (kind) {
    case DavServerKind::apache: return ApacheServer::available();
    case DavServerKind::nginx: return fs::exists(kNginx) && fs::exists(kNginxDavModule);
    case DavServerKind::lighttpd: return fs::exists(kLighttpd) && fs::exists(kLighttpdWebdav);
    case DavServerKind::rclone: return fs::exists(kRclone);
    case DavServerKind::npm: return fs::exists(kNode) && fs::exists(fs::path(kNpmModules) / "webdav-server");
  }
  return false;
}

// The npm server has its own text because two separate things can be absent, node or the package.
std::string DavServer::installHint(DavServerKind kind) {
  if (kind == DavServerKind::npm)
    return std::string("the webdav-server package of the npm registry is not installed in ") + kNpmModules +
           " (or node is missing): run scripts/setup, which installs it with npm";
  return std::string(name(kind)) + " or its WebDAV module is not installed: run scripts/setup";
}

// The options reach the Apache server only; the other kinds ignore them.
DavServer::DavServer(DavServerKind kind, ApacheOptions apacheOptions) : kind_(kind) {
  if (kind == DavServerKind::apache) {
    apache_ = std::make_unique<ApacheServer>(std::move(apacheOptions));
    // Leaves root_, port_ and process_ as they were initialized, since ApacheServer keeps its own
    // folder, port and process.
    return;
  }
  root_ = std::make_unique<TemporaryDirectory>(std::string("dav-") + name(kind));
  fs::create_directories(folder());
  fs::create_directories(root_->path() / "tmp");
  // The port must be known before the switch, because each start method writes it into a
  // configuration file or an argument.
  port_ = freeLoopbackPort();
  switch (kind) {
    case DavServerKind::nginx: startNginx(); break;
    case DavServerKind::lighttpd: startLighttpd(); break;
    case DavServerKind::rclone: startRclone(); break;
    case DavServerKind::npm: startNpm(); break;
    // Already handled by the early return above; listed so that the switch covers every kind.
    case DavServerKind::apache: break;
  }
  // The log is read only if the wait fails, so the exception carries what the server had written
  // by then.
  awaitListening(process_, port_, name(kind), [this] { return log(); });
}

// Stops the server while its temporary folder still exists, since members are destroyed after this
// body. For Apache process_ is empty and this does nothing; apache_ then stops its own server.
DavServer::~DavServer() { stopChild(process_); }

std::string DavServer::mountURL() const {
  if (apache_) return apache_->baseURL() + "/dav/";
  return "http://127.0.0.1:" + std::to_string(port_) + "/dav/";
}

// The last folder name matches the URL path /dav/, so nginx and lighttpd can take htdocs as
// document root and map the URL straight here. rclone and the npm script are given this folder
// itself.
fs::path DavServer::folder() const {
  if (apache_) return apache_->davRoot();
  return root_->path() / "htdocs" / "dav";
}

std::string DavServer::log() const {
  if (apache_) return apache_->errorLog();
  return fileContents(root_->path() / "server.log");
}

std::size_t DavServer::requestsServed() const {
  if (apache_) return apache_->accessLog().size();
  // nginx keeps an access log; in their own log lighttpd shows each request
  // line as "rqst: <METHOD> /dav...", rclone (-v) says "<path>: <METHOD>
  // from <address>" and the npm server's script "<METHOD> /dav... <status>".
  const bool accessLog = kind_ == DavServerKind::nginx;
  // A log that does not exist yet reads as empty, which gives a count of 0.
  std::istringstream lines(fileContents(root_->path() / (accessLog ? "access.log" : "server.log")));
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (accessLog) {
      ++count;
    } else if (kind_ == DavServerKind::rclone) {
      // Adds 1 when the text is found and 0 when not, so other lines of the verbose log do not
      // count.
      count += line.find(" from 127.0.0.1:") != std::string::npos;
    } else {
      // The npm script's lines begin with the method, so the search starts at 0; a lighttpd line
      // without the marker is skipped.
      auto at = kind_ == DavServerKind::lighttpd ? line.find("rqst: ") : 0;
      if (at == std::string::npos) continue;
      // Steps over the six characters of "rqst: ". For "rqst: PUT /dav/a HTTP/1.1" at becomes 6
      // and the space is found at 9.
      if (kind_ == DavServerKind::lighttpd) at += 6;
      // The word before the space must be non-empty and start with a capital, and " /dav" must
      // follow it. On an empty line the space is not found, and the test ends before line[at] is
      // read.
      auto space = line.find(' ', at);
      count += space != std::string::npos && space > at && std::isupper(static_cast<unsigned char>(line[at])) &&
               line.compare(space, 5, " /dav") == 0;
    }
  }
  return count;
}

// Runs nginx as a single foreground process, so the launched process is the server itself and its
// exit can be noticed.
void DavServer::startNginx() {
  const fs::path dir = root_->path();
  std::ofstream conf(dir / "nginx.conf");
  conf << "load_module " << kNginxDavModule << ";\n"
       << "daemon off;\nmaster_process off;\n"
       << "pid " << (dir / "nginx.pid").string() << ";\n"
       << "error_log " << (dir / "server.log").string() << " warn;\n"
       << "events { worker_connections 64; }\n"
       << "http {\n"
       << "  access_log " << (dir / "access.log").string() << ";\n";
  // These folders otherwise default to system paths that an ordinary user may be unable to write.
  for (auto temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf << "  " << temp << "_temp_path " << (dir / "tmp" / temp).string() << ";\n";
  // Requests are logged twice: here in server.log, so that log() shows them beside the errors, and
  // in access.log, which holds nothing else and can be counted by lines.
  conf << "  log_format t \"$request $status\";\n  access_log " << (dir / "server.log").string() << " t;\n  dav_ext_lock_zone zone=dav:1m;\n"
       << "  server {\n"
       << "    listen 127.0.0.1:" << port_ << ";\n"
       << "    root " << (dir / "htdocs").string() << ";\n"
       << "    location /dav/ {\n"
       << "      dav_methods PUT DELETE MKCOL COPY MOVE;\n"
       << "      dav_ext_methods PROPFIND OPTIONS LOCK UNLOCK;\n"
       << "      dav_ext_lock zone=dav;\n"
       << "      dav_access user:rw group:rw all:r;\n"
       << "      create_full_put_path on;\n"
       << "      client_max_body_size 0;\n"
       << "    }\n"
       << "  }\n"
       << "}\n";
  // Flushes the configuration to disk before nginx reads it.
  conf.close();
  process_ = startLogged({kNginx, "-p", dir.string(), "-c", (dir / "nginx.conf").string()}, dir / "server.log");
}

// The URL pattern turns WebDAV on for /dav and /dav/a but not for /davx. -D keeps lighttpd in the
// foreground.
void DavServer::startLighttpd() {
  const fs::path dir = root_->path();
  std::ofstream conf(dir / "lighttpd.conf");
  // Its access log is written late (buffered): the request lines go into
  // the error log, which is written at once.
  conf << "server.modules = (\"mod_webdav\")\n"
       << "debug.log-request-header = \"enable\"\n"
       << "server.document-root = \"" << (dir / "htdocs").string() << "\"\n"
       << "server.bind = \"127.0.0.1\"\n"
       << "server.port = " << port_ << "\n"
       << "server.errorlog = \"" << (dir / "server.log").string() << "\"\n"
       << "server.upload-dirs = (\"" << (dir / "tmp").string() << "\")\n"
       << "$HTTP[\"url\"] =~ \"^/dav($|/)\" {\n"
       << "  webdav.activate = \"enable\"\n"
       << "  webdav.sqlite-db-name = \"" << (dir / "webdav.db").string() << "\"\n"
       << "}\n";
  conf.close();
  process_ = startLogged({kLighttpd, "-D", "-f", (dir / "lighttpd.conf").string()}, dir / "server.log");
}

// --baseurl puts the folder under /dav like the other servers, and -v is what makes rclone log the
// requests that requestsServed() counts. Nothing here writes rclone.conf; naming it keeps rclone
// away from the user's own configuration.
void DavServer::startRclone() {
  const fs::path dir = root_->path();
  process_ = startLogged({kRclone, "serve", "webdav", folder().string(), "--addr",
                          "127.0.0.1:" + std::to_string(port_), "--baseurl", "/dav", "--config",
                          (dir / "rclone.conf").string(), "--cache-dir", (dir / "tmp").string(), "-v"},
                         dir / "server.log");
}

void DavServer::startNpm() {
  const fs::path dir = root_->path();
  // Only this kind sets credentials_, so credentials() stays empty for the others.
  credentials_ = DavCredentials{"alice", "wonder land"};
  std::vector<std::string> environment;
  // Starts from a copy of the test's own environment, whose end is marked by a null pointer, and
  // adds the password to it.
  for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
  // The password goes by the environment, out of the process list.
  environment.push_back("WEBDAV_NPM_PASSWORD=" + credentials_->password);
  process::LaunchOptions options;
  options.environment = std::move(environment);
  process_ = startLogged({kNode, builtFile(QUARN_WEBDAV_NPM_SCRIPT), kNpmModules, folder().string(), std::to_string(port_),
                          credentials_->user, "-"},
                         dir / "server.log", std::move(options));
}

}  // namespace quarn::testing
