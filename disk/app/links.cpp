/*
 * Carries a link from a newly started process to the running instance over a Unix socket, and
 * registers the program as the handler of such links. sendLink writes one line and waits for "ok";
 * LinkServer's thread accepts a peer, checks its user, reads the line, answers and calls onLink.
 * Both sides share the connect, write and read helpers. The server's constructor must claim the
 * socket path before its thread starts, and the destructor must stop that thread before closing
 * the descriptors. registerLinkHandler uses none of this and just writes two files.
 */
#include "disk/app/links.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "disk/app/desktop_entry.h"
#include "platform/system/environment.h"
#include "platform/system/unix_socket.h"

namespace quarn::disk {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxLink = 4096;
constexpr int kReadTimeoutMs = 1000;

// Throws with errno as it stands, so callers whose failure is no system call's set errno first,
// and those that clean up restore it.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

sockaddr_un addressOf(const fs::path& path) {
  auto address = system::unixSocketAddress(path);
  if (!address) fail("link socket path " + path.string());
  return *address;
}

// The socket's folder must be the user's own and closed to everyone else,
// or another user could put a socket of theirs in its place.
void ensurePrivateFolder(const fs::path& folder) {
  // Creates the last path component alone; the parent must exist. A folder already there is
  // accepted here and judged by the checks below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail("creating " + folder.string());
  struct stat st {};
  // lstat does not follow a symbolic link, so a link under this name fails the directory test
  // whatever it points to.
  if (::lstat(folder.c_str(), &st) != 0) fail("examining " + folder.string());
  // The mask picks the group and other bits: 0755 leaves 0055 and is refused, 0700 leaves 0 and
  // passes.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
    errno = EPERM;
    fail("the link folder " + folder.string() + " is not the user's own private folder");
  }
}

// Answers a descriptor the caller must close, or -1 when nothing accepts the connection. sendLink
// takes -1 as no running instance, and the LinkServer constructor as leave to replace the socket
// file.
int connectTo(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  auto address = addressOf(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // May send less than asked, hence the loop. MSG_NOSIGNAL turns a vanished peer into an error
    // return; otherwise SIGPIPE would end the process.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// One line within the time limit, or nothing.
std::optional<std::string> readLine(int fd, std::size_t limit, int timeoutMs) {
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[512];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    // A peer that closes before sending a newline has sent no line, so the partial text is
    // dropped.
    if (got <= 0) return std::nullopt;
    line.append(buffer, static_cast<std::size_t>(got));
    // Looked for before the size test, and anything after the newline is discarded. A link of
    // exactly 4096 bytes whose newline is still to come passes, since 4096 > 4096 is false.
    if (auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
    if (line.size() > limit) return std::nullopt;
  }
}

}  // namespace

struct LinkServer::State {
  int listener = -1;
  int wake = -1;
  // Atomic because the server thread counts while refusedPeers may be called from another thread.
  std::atomic<std::uint64_t> refused{0};
  std::function<void(std::string)> onLink;
};

// An empty variable counts as unset. The fallback carries the user id, so user 1000 gets
// /tmp/tamberdisk-1000/link.sock and users do not collide in the shared folder.
fs::path defaultLinkSocketPath() {
  if (auto runtime = system::environmentValue("XDG_RUNTIME_DIR"); runtime && !runtime->empty())
    return fs::path(*runtime) / "tamberdisk" / "link.sock";
  return fs::path("/tmp") / ("tamberdisk-" + std::to_string(::geteuid())) / "link.sock";
}

// When this throws, the destructor does not run, so the failure paths after the listener is opened
// close it themselves.
LinkServer::LinkServer(fs::path path, std::function<void(std::string)> onLink)
    : path_(std::move(path)), state_(std::make_shared<State>()) {
  state_->onLink = std::move(onLink);
  ensurePrivateFolder(path_.parent_path());
  // A socket that answers belongs to a running instance; one that does not
  // is left over from an instance that died.
  if (int other = connectTo(path_); other >= 0) {
    ::close(other);
    errno = EADDRINUSE;
    fail("another instance listens on " + path_.string());
  }
  ::unlink(path_.c_str());
  state_->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (state_->listener < 0) fail("link socket");
  auto address = addressOf(path_);
  // The mode is narrowed before listen, and until listen no connection can be made, so no peer
  // gets in under the wider mode.
  if (::bind(state_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path_.c_str(), 0600) != 0 || ::listen(state_->listener, 16) != 0) {
    // close may change errno, and the exception should carry the reason the setup failed.
    int saved = errno;
    ::close(state_->listener);
    errno = saved;
    fail("binding " + path_.string());
  }
  // Lets the destructor wake the thread, whose poll has no timeout.
  state_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->wake < 0) {
    ::close(state_->listener);
    fail("eventfd");
  }
  // Started last: serve uses both descriptors and onLink, and a throw after this point would
  // destroy a running thread object and terminate the process.
  thread_ = std::thread([this] { serve(); });
}

// Wakes the thread and joins it before closing what it polls. Must not run on the server thread,
// for instance from onLink, as a thread cannot join itself.
LinkServer::~LinkServer() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(state_->wake, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(state_->listener);
  ::close(state_->wake);
  ::unlink(path_.c_str());
}

std::uint64_t LinkServer::refusedPeers() const { return state_->refused.load(); }

void LinkServer::serve() {
  for (;;) {
    pollfd fds[2] = {{state_->listener, POLLIN, 0}, {state_->wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the listener, so stopping wins over peers still waiting to be accepted.
    if (fds[1].revents) return;
    int peer = ::accept4(state_->listener, nullptr, nullptr, SOCK_CLOEXEC);
    // The listener does not block, so a peer that left after poll reported it gives an error here
    // instead of holding up the thread.
    if (peer < 0) continue;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.uid != ::geteuid()) {
      // Nothing of another user's is read.
      state_->refused.fetch_add(1);
      writeAll(peer, "refused\n");
      ::close(peer);
      continue;
    }
    // One peer at a time, each for at most a second: a peer that stops
    // talking holds the door no longer than that.
    auto link = readLine(peer, kMaxLink, kReadTimeoutMs);
    if (link && !link->empty()) {
      // Answered before onLink runs, so "ok" means the link was received, not that anything was
      // mounted. An empty or incomplete line gets no answer, which the sender takes as refused.
      writeAll(peer, "ok\n");
      if (state_->onLink) state_->onLink(*link);
    }
    ::close(peer);
  }
}

LinkDelivery sendLink(const fs::path& path, const std::string& link) {
  // A newline would cut the link short at the receiver, so such a link is refused without
  // connecting.
  if (link.find('\n') != std::string::npos || link.size() > kMaxLink) return LinkDelivery::refused;
  int fd = connectTo(path);
  if (fd < 0) return LinkDelivery::noInstance;
  LinkDelivery result = LinkDelivery::refused;
  if (writeAll(fd, link + "\n")) {
    // Waits longer than the server's read timeout, because other peers may be served first.
    auto answer = readLine(fd, 64, 5000);
    if (answer && *answer == "ok") result = LinkDelivery::delivered;
  }
  ::close(fd);
  return result;
}

fs::path defaultApplicationsFolder() {
  if (auto data = system::environmentValue("XDG_DATA_HOME"); data && !data->empty())
    return fs::path(*data) / "applications";
  return fs::path(system::environmentValue("HOME").value_or("/")) / ".local" / "share" / "applications";
}

fs::path defaultMimeappsList() {
  if (auto config = system::environmentValue("XDG_CONFIG_HOME"); config && !config->empty())
    return fs::path(*config) / "mimeapps.list";
  return fs::path(system::environmentValue("HOME").value_or("/")) / ".config" / "mimeapps.list";
}

void registerLinkHandler(const fs::path& executable, const fs::path& applicationsFolder, const fs::path& mimeappsList) {
  constexpr const char* kScheme = "x-scheme-handler/tamberdiskmount";
  std::error_code error;
  fs::create_directories(applicationsFolder, error);
  if (error) throw std::system_error(error, "creating " + applicationsFolder.string());
  DesktopEntry entry;
  entry.name = "TamberDisk";
  // "%u" is the field code that the desktop replaces with the clicked link; it must stay an
  // argument of its own to be left unquoted.
  entry.exec = {executable.string(), "%u"};
  entry.mimeTypes = {kScheme};
  entry.noDisplay = true;
  if (!writeDesktopEntry(applicationsFolder / "tamberdisk.desktop", entry))
    throw std::system_error(errno, std::generic_category(), "writing the desktop entry");

  // The default handler: our line in [Default Applications], other lines kept.
  std::ifstream in(mimeappsList);
  // A file that does not exist yet reads as empty text, and the result is then the section header
  // and our line.
  std::stringstream old;
  old << in.rdbuf();
  std::istringstream lines(old.str());
  std::string line, section, text;
  bool written = false;
  const std::string ours = std::string(kScheme) + "=tamberdisk.desktop";
  while (std::getline(lines, line)) {
    if (!line.empty() && line.front() == '[') {
      // A new header ends the section before it, so our line goes in just ahead of it. From
      // "[Default Applications]", "a=b", "[Added Associations]" our line lands after "a=b".
      if (section == "[Default Applications]" && !written) {
        text += ours + "\n";
        written = true;
      }
      section = line;
    }
    // Drops an earlier entry for this scheme, so registering twice leaves one line. The same key
    // in other sections is kept.
    if (section == "[Default Applications]" && line.rfind(std::string(kScheme) + "=", 0) == 0) continue;
    text += line + "\n";
  }
  // Still unwritten when the section came last or was absent; in the latter case its header is
  // added first.
  if (!written) {
    if (section != "[Default Applications]") text += "[Default Applications]\n";
    text += ours + "\n";
  }
  fs::create_directories(mimeappsList.parent_path(), error);
  fs::path temporary = mimeappsList;
  temporary += ".tmp";
  {
    // The inner block closes the stream, which writes out its buffer, before the rename puts the
    // new file in place of the old one.
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
    if (!out) throw std::system_error(errno, std::generic_category(), "writing " + temporary.string());
  }
  fs::rename(temporary, mimeappsList, error);
  if (error) throw std::system_error(error, "replacing " + mimeappsList.string());
}

}  // namespace quarn::disk
