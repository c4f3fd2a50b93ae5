/*
 * Runs one Apache process with WebDAV for the lifetime of an object. The constructor lays out the
 * folders, picks a port and calls start(), which writes the configuration, spawns the program and
 * polls until it answers. pid_ carries the outcome: positive while a server runs, -1 otherwise,
 * and both the retry loop and the destructor go by it. writeFile and readFile work on the served
 * folder directly, past HTTP, so a test can prepare or check content without the client under
 * test.
 */
#include "tests/pending/apache_dav_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace quarn::testing {
namespace {

// Port 0, left by the zeroed address, makes the kernel choose an unused port, which getsockname
// then reads back. Closing the socket releases the port again, so the number is only a likely
// candidate.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A completed connect shows that something listens on the port, not whose server it is.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

ApacheDavServer::ApacheDavServer() {
  namespace fs = std::filesystem;
  const auto& base = folder_.path();
  root_ = base / "dav";
  fs::create_directories(root_);
  fs::create_directories(base / "lock");
  // Apache's workers run as nobody when started by root: they must write here.
  if (::geteuid() == 0) {
    if (const auto* nobody = ::getpwnam("nobody")) {
      for (const auto& path : {base, root_, base / "lock"}) {
        if (::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) throw std::runtime_error("apache: chown failed");
      }
    }
  }
  // Another test may take the same free port first: then Apache exits and
  // the next port is tried. Our server is up once its own pid file names it.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = freePort();
    if (start(base)) break;
  }
  // All attempts share one error.log; if it was never created, the text stays empty.
  if (pid_ < 0) {
    std::ifstream log(base / "error.log");
    std::stringstream text;
    text << log.rdbuf();
    throw std::runtime_error("apache: did not start: " + text.str());
  }
}

bool ApacheDavServer::start(const std::filesystem::path& base) {
  // A pid file left by an earlier attempt must not be compared with the new process.
  std::filesystem::remove(base / "httpd.pid");
  std::ofstream(base / "httpd.conf") << fmt::format(R"(ServerRoot /usr/lib/apache2
ServerName 127.0.0.1
Listen 127.0.0.1:{port}
PidFile {base}/httpd.pid
ErrorLog {base}/error.log
LogLevel warn
User nobody
Group nogroup
LoadModule mpm_event_module modules/mod_mpm_event.so
LoadModule authz_core_module modules/mod_authz_core.so
LoadModule mime_module modules/mod_mime.so
LoadModule alias_module modules/mod_alias.so
LoadModule dav_module modules/mod_dav.so
LoadModule dav_fs_module modules/mod_dav_fs.so
TypesConfig /etc/mime.types
DAVLockDB {base}/lock/DAVLock
Alias /dav {root}
<Directory {root}>
  Dav On
  Require all granted
</Directory>
)",
                                                    fmt::arg("port", port_), fmt::arg("base", base.string()),
                                                    fmt::arg("root", root_.string()));
  std::string program = "/usr/sbin/apache2";
  std::string config = (base / "httpd.conf").string();
  // Keeps Apache from detaching, so the spawned pid is the one it writes to its pid file and the
  // one waitpid can reap.
  char foreground[] = "-DFOREGROUND";
  char option[] = "-f";
  char* argv[] = {program.data(), option, config.data(), foreground, nullptr};
  if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
    throw std::runtime_error("apache: cannot start /usr/sbin/apache2 (run scripts/setup)");
  }
  auto ours = [&] {
    std::ifstream pidFile(base / "httpd.pid");
    int written = 0;
    return pidFile >> written && written == pid_ && accepts(port_);
  };
  int status = 0;
  // 400 rounds of 25 ms give Apache about 10 seconds; an early exit, as on a taken port, ends the
  // wait at once.
  for (int i = 0; i < 400; ++i) {
    if (ours()) return true;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Zero means the child still runs after the timeout, so it is stopped and reaped. After the
  // early exit it was already reaped, waitpid returns -1, and no signal goes to a pid that may be
  // reused.
  if (::waitpid(pid_, &status, WNOHANG) == 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  return false;
}

ApacheDavServer::~ApacheDavServer() {
  // Waiting for the exit here means Apache is gone before folder_ is destroyed.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string ApacheDavServer::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

void ApacheDavServer::writeFile(std::string_view relative, std::string_view contents) const {
  // The path must be relative: a leading slash would replace root_ instead of extending it.
  auto path = root_ / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
  if (::geteuid() == 0) {
    if (const auto* nobody = ::getpwnam("nobody")) {
      [[maybe_unused]] int ignored = ::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid);
      ignored = ::chown(path.parent_path().c_str(), nobody->pw_uid, nobody->pw_gid);
    }
  }
}

std::string ApacheDavServer::readFile(std::string_view relative) const {
  // A missing file reads as an empty string, just like an empty one.
  std::ifstream file(root_ / relative, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace quarn::testing
