/*
 * Takes requests on a Unix socket to install a caller's helper program as a launchd job, and
 * answers each with one line. An acceptor thread hands each accepted connection to a detached
 * thread, which reads the request, takes the peer's credentials from the kernel and runs the
 * checks in blessJobForCaller. There a private copy of the helper is made first, then checked,
 * then written out and renamed into place, and at last the job is loaded. A refusal is an
 * exception on the way and becomes an "error ..." line at the end. Connection threads share one
 * State object, whose count of active connections lets the destructor wait for them.
 */
#include "platform/launchd/job_blessing_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/bundle/embedded_property_list.h"
#include "platform/bundle/property_list.h"
#include "platform/codesign/static_code.h"
#include "platform/system/administrators.h"
#include "platform/system/fd_io.h"
#include "platform/system/system_paths.h"
#include "platform/system/unix_socket.h"
#include "platform/xpc/service_launcher.h"

namespace quarn::launchd {
namespace {

// Applied to receiving and to sending on each connection, so a peer that sends nothing or reads
// nothing cannot hold its thread for good.
constexpr int requestTimeoutSeconds = 5;
constexpr int maximumConnections = 32;
// A helper is one executable; none comes near this (a debug build of the
// mount daemon with sanitizers is a tenth of it).
constexpr off_t largestHelper = off_t{512} << 20;

// Being noreturn, it lets callers use a value right after testing it, with no else branch.
[[noreturn]] void refuse(std::string reason) { throw JobBlessingError(std::move(reason)); }

// Reads errno at the time of the call, so it has to follow the failed system call before anything
// else can change errno.
std::string withErrnoText(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// The label becomes part of file names, so '/' must not get through: "a/b" is refused at its
// second character. Refusing a leading '.' rules out "." and ".." and also keeps labels apart from
// the temporary names, which start with a dot. The explicit ranges do not depend on the locale.
bool isJobLabel(std::string_view label) {
  if (label.empty() || label.size() > 100 || label.front() == '.') return false;
  for (char c : label) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                   c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// Malformed text throws instead of counting as a requirement that is not met; `whose` tells the
// reader of the error which side wrote it.
codesign::Requirement compileRequirement(const std::string& text, std::string_view whose) {
  auto requirement = codesign::Requirement::compile(text);
  if (!requirement) refuse(fmt::format("{} requirement \"{}\" is malformed: {}", whose, text, requirement.error()));
  return *requirement;
}

// A file that is removed on destruction unless it was kept.
class TemporaryFile {
public:
  // Takes only the name; the file is created later. Constructing this first means that a write
  // that fails halfway still has its partial file removed, and unlinking a name that was never
  // created does no harm.
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!kept_) ::unlink(path_.c_str());
  }
  const std::filesystem::path& path() const { return path_; }
  // After the rename the old name is gone and the destructor must leave it alone. If the rename
  // fails, kept_ stays false and the temporary file is removed.
  void renameTo(const std::filesystem::path& destination) {
    if (::rename(path_.c_str(), destination.c_str()) != 0) refuse(withErrnoText("installing " + destination.string()));
    kept_ = true;
  }

private:
  std::filesystem::path path_;
  bool kept_ = false;
};

system::UniqueFd createExclusive(const std::filesystem::path& path, mode_t mode) {
  ::unlink(path.c_str());  // a leftover of an interrupted blessing
  // O_EXCL makes the open fail if anything appeared at the name after the unlink, a symbolic link
  // included, so the data goes only into a file created here.
  system::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) refuse(withErrnoText("creating " + path.string()));
  // The mode given to open is reduced by the umask: with a umask of 077, 0755 would become 0700.
  // Setting it again on the descriptor gives the exact mode.
  if (::fchmod(fd.get(), mode) != 0) refuse(withErrnoText("setting the mode of " + path.string()));
  return fd;
}

// The caller's helper as it was when read, in memory of our own that the
// caller cannot change: what is checked is what is installed, and nothing
// is written to root's disk before it passed. Neither a FIFO nor a device is
// waited on, and nothing larger than a helper could be is read at all.
system::UniqueFd snapshotHelper(const std::filesystem::path& source) {
  system::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) refuse(withErrnoText("opening the helper " + source.string()));
  struct stat status {};
  // Asked of the open descriptor, not of the path, so the answer holds for the very file that is
  // read below even if the path is replaced meanwhile.
  if (::fstat(in.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    refuse(fmt::format("the helper {} is not a regular file", source.string()));
  }
  if (status.st_size > largestHelper) {
    refuse(fmt::format("the helper {} holds {} bytes, more than the {} a helper may", source.string(),
                       status.st_size, largestHelper));
  }
  system::UniqueFd snapshot(::memfd_create("blessed-helper", MFD_CLOEXEC));
  if (!snapshot) refuse(withErrnoText("memfd_create"));
  // The size from fstat fixes how much is copied. Bytes appended later are left out, and the
  // checks then judge the copy as it is; a file that became shorter ends in inputEnded.
  const auto end = system::copyExactly(in.get(), snapshot.get(), static_cast<std::size_t>(status.st_size));
  // Saved at once, because building the messages below may change errno.
  const int failure = errno;
  switch (end) {
    case system::CopyEnd::copied:
      break;
    case system::CopyEnd::inputEnded:
      refuse(fmt::format("the helper {} shrank while it was copied; ask again once nothing changes it",
                         source.string()));
    case system::CopyEnd::failed:
      refuse(fmt::format("copying the helper {} failed: {}", source.string(), std::strerror(failure)));
  }
  // Copying left the offset at the end; installCopy reads from the current offset and would find
  // nothing there.
  if (::lseek(snapshot.get(), 0, SEEK_SET) != 0) refuse(withErrnoText("rewinding the copy of the helper"));
  return snapshot;
}

// Expects `snapshot` to stand at offset 0. The fsync comes before the caller renames the file, so
// the final name is not given to data that has yet to reach the disk.
void installCopy(int snapshot, const std::filesystem::path& destination) {
  struct stat status {};
  if (::fstat(snapshot, &status) != 0) refuse(withErrnoText("fstat of the copy of the helper"));
  auto out = createExclusive(destination, 0755);
  if (system::copyExactly(snapshot, out.get(), static_cast<std::size_t>(status.st_size)) != system::CopyEnd::copied ||
      ::fsync(out.get()) != 0) {
    refuse(withErrnoText("writing " + destination.string()));
  }
}

// Step 4 on the helper's code at `code`; its signing facts.
codesign::SigningFacts checkHelper(const std::filesystem::path& code, const std::string& name,
                                   const codesign::Requirement& helperRequirement,
                                   const codesign::SigningFacts& callerFacts, const std::string& callerPath) {
  auto helperCode = codesign::StaticCode::create(code);
  if (!helperCode) refuse(fmt::format("the helper {} vanished", code.string()));
  // One call covers both questions: whether the signature is valid and whether the code meets the
  // requirement the caller declared.
  const auto validity = helperCode->checkValidity(&helperRequirement);
  if (validity != codesign::CodeStatus::valid) {
    refuse(fmt::format("the helper {} does not satisfy the caller's requirement: {}", name, codesign::describe(validity)));
  }
  auto helperFacts = helperCode->signingFacts();
  // The signed identifier has to equal the label. Otherwise a properly signed helper could be
  // installed under the name of a different one.
  if (!helperFacts || helperFacts->identifier != name) {
    refuse(fmt::format("the helper is signed as \"{}\", not as {}", helperFacts ? helperFacts->identifier : "", name));
  }
  const auto* clients = helperFacts->info.find("SMAuthorizedClients");
  const auto* clientList = clients ? clients->as<bundle::PropertyList::Array>() : nullptr;
  bool authorized = false;
  // A missing key, or one that is not an array, gives an empty list, and the helper is then
  // refused for want of an authorized client.
  for (const auto& entry : clientList ? *clientList : bundle::PropertyList::Array{}) {
    const auto* text = entry.as<std::string>();
    // Entries that are not strings are skipped, but a malformed requirement refuses the whole
    // blessing, even after an earlier entry matched, since the loop looks at every entry.
    if (text && compileRequirement(*text, "an authorized client").isSatisfiedBy(callerFacts)) authorized = true;
  }
  if (!authorized) {
    refuse(fmt::format("the caller {} (signed as {}) is not an authorized client of {}", callerPath,
                       callerFacts.identifier, name));
  }
  return *helperFacts;
}

void writeJobList(const bundle::PropertyList& list, const std::filesystem::path& destination) {
  auto out = createExclusive(destination, 0644);
  if (!system::writeAll(out.get(), bundle::xmlPropertyList(list)) || ::fsync(out.get()) != 0) {
    refuse(withErrnoText("writing " + destination.string()));
  }
}

// One mutex for the whole process. Temporary names depend only on the label, so two blessings of
// one label at the same time would unlink and overwrite each other's files.
std::mutex& blessingMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

void blessJobForCaller(const system::PeerProcess& caller, uid_t callerUserID, std::string_view domain,
                       std::string_view label, const LoadBlessedJob& loadJob) {
  // The cheap tests of user, domain and label come before any code is looked up or any signature
  // is checked.
  if (!system::isAdministrator(callerUserID)) {
    refuse(fmt::format("not authorized: installing a privileged helper needs an administrator, and user {} is "
                       "none; {}",
                       callerUserID, system::becomeAdministratorHint));
  }
  if (domain != systemLaunchdDomain) refuse(fmt::format("unknown job domain \"{}\"", domain));
  if (!isJobLabel(label)) refuse(fmt::format("\"{}\" is not a job label", label));
  const std::string name(label);

  auto callerCode = codesign::StaticCode::forProcess(caller);
  if (!callerCode) refuse(fmt::format("the code of the caller (process {}) cannot be found", caller.pid()));
  if (!callerCode->isBundle()) refuse(fmt::format("the caller (process {}) is not a bundle", caller.pid()));
  auto validity = callerCode->checkValidity();
  if (validity != codesign::CodeStatus::valid) {
    refuse(fmt::format("the caller {} is not validly signed: {}", callerCode->path().string(),
                       codesign::describe(validity)));
  }
  auto callerFacts = callerCode->signingFacts();
  if (!callerFacts) refuse(fmt::format("the caller {} is not validly signed", callerCode->path().string()));
  const auto* declared = callerFacts->info.find("SMPrivilegedExecutables");
  // The requirement is looked up under the exact label, so a caller can install only helpers that
  // its own signed property list names.
  const std::string* helperRequirementText = declared ? declared->string(name) : nullptr;
  if (!helperRequirementText) {
    refuse(fmt::format("the caller {} does not declare the privileged executable {}", callerCode->path().string(), name));
  }
  auto helperRequirement = compileRequirement(*helperRequirementText, "the caller's helper");

  const auto tools = system::systemPath(system::SystemPath::privilegedHelperTools);
  const auto daemons = system::systemPath(system::SystemPath::launchDaemons);

  // One at a time, also for the copy in memory.
  std::lock_guard lock(blessingMutex());
  const auto snapshot = snapshotHelper(callerCode->path() / "Contents/Library/LaunchServices" / name);
  // The code checks take a path, and this one leads to the copy in memory. Opening it gives a
  // separate file offset, so the checks do not move the one installCopy relies on.
  const std::filesystem::path snapshotPath = fmt::format("/proc/self/fd/{}", snapshot.get());
  checkHelper(snapshotPath, name, helperRequirement, *callerFacts, callerCode->path().string());

  std::optional<bundle::PropertyList> jobList;
  try {
    jobList = bundle::embeddedPropertyList(snapshotPath, bundle::launchdPlistSection);
  } catch (const bundle::PropertyListError& error) {
    refuse(fmt::format("the helper's job list is malformed: {}", error.what()));
  }
  // The job list comes from the checked copy too. Its Label must equal the name, or the files
  // would be stored under one label and describe a job with another.
  if (!jobList || !jobList->string("Label") || *jobList->string("Label") != name) {
    refuse(fmt::format("the helper carries no job list labelled {}", name));
  }
  std::filesystem::create_directories(tools);
  std::filesystem::create_directories(daemons);
  // Placed in the target's own directory, because rename cannot cross file systems and replaces
  // the target in one step only within one.
  TemporaryFile helper(tools / ("." + name + ".blessing"));
  installCopy(snapshot.get(), helper.path());

  TemporaryFile list(daemons / ("." + name + ".plist.blessing"));
  writeJobList(*jobList, list.path());

  // Both files are complete before the first rename, and the helper goes first, so a new job list
  // does not appear ahead of the program it describes.
  helper.renameTo(tools / name);
  list.renameTo(daemons / (name + ".plist"));
  try {
    loadJob(name);
  } catch (const std::exception& error) {
    refuse(fmt::format("loading the job {} failed: {}", name, error.what()));
  }
}

// ---- The service --------------------------------------------------------------

BoundSocket::BoundSocket(system::UniqueFd socket, std::filesystem::path path)
    : socket_(std::move(socket)), path_(std::move(path)) {
  // Remembers which file the bind created. It has to be looked up by path: fstat on the socket
  // descriptor describes the socket itself, not its entry in the file system.
  struct stat bound {};
  if (::stat(path_.c_str(), &bound) != 0) throw JobBlessingError(withErrnoText("stat " + path_.string()));
  device_ = bound.st_dev;
  inode_ = bound.st_ino;
}

// Empties the other object's path, so its destructor cannot unlink a socket file that now belongs
// to this one.
BoundSocket::BoundSocket(BoundSocket&& other) noexcept
    : socket_(std::move(other.socket_)),
      path_(std::exchange(other.path_, {})),
      device_(other.device_),
      inode_(other.inode_) {}

// May be called again: the destructor calls it after an explicit close and returns at the first
// test. The device and inode comparison leaves a socket file that someone else bound at the path
// since.
void BoundSocket::close() {
  if (!socket_) return;
  struct stat now {};
  if (!path_.empty() && ::stat(path_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_)
    ::unlink(path_.c_str());
  socket_.reset();
}

// Held by shared_ptr in the server, the acceptor and each connection thread, so a detached thread
// can still unlock the mutex after the server object is gone. `active` is guarded by `mutex`.
struct JobBlessingServer::State {
  explicit State(BoundSocket listener) : listener(std::move(listener)) {}
  BoundSocket listener;
  system::UniqueFd wake;  // eventfd: stop
  LoadBlessedJob loadJob;
  std::mutex mutex;
  std::condition_variable idle;
  int active = 0;
  std::thread acceptor;
};

namespace {

// Reads up to the first newline and drops what follows it. The size is tested before each read, so
// a peer that never sends a newline is cut off. An expired receive timeout shows up as a failed
// read and ends the request.
std::optional<std::string> readRequest(int socket) {
  std::string request;
  char buffer[128];
  while (request.find('\n') == std::string::npos) {
    if (request.size() > maximumBlessingRequest) return std::nullopt;
    auto n = ::read(socket, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // closed, failed or timed out
    request.append(buffer, static_cast<std::size_t>(n));
  }
  request.resize(request.find('\n'));
  return request;
}

// Returns the reply without its newline. For "bless D L" the spaces are at 5 and 7, so the domain
// is the one character from 6 and the label is all from 8 on; further spaces end up in the label,
// which isJobLabel then refuses.
std::string answer(int socket, const LoadBlessedJob& loadJob) {
  auto request = readRequest(socket);
  if (!request) return "error no blessing request";
  auto first = request->find(' ');
  auto second = first == std::string::npos ? std::string::npos : request->find(' ', first + 1);
  if (request->substr(0, first) != "bless" || second == std::string::npos) return "error malformed blessing request";
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return "error the caller's credentials cannot be read";
  }
  auto caller = system::PeerProcess::ofSocketPeer(socket);
  if (!caller) return "error the caller is gone";
  try {
    blessJobForCaller(*caller, credentials.uid, std::string_view(*request).substr(first + 1, second - first - 1),
                      std::string_view(*request).substr(second + 1), loadJob);
    return "ok";
  } catch (const std::exception& error) {
    std::string reason = error.what();
    // The reply is one line, so line breaks inside a reason would cut it short for the reader.
    for (char& c : reason) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    return "error " + reason;
  }
}

void serveConnection(std::shared_ptr<JobBlessingServer::State> state, system::UniqueFd socket);

}  // namespace

JobBlessingServer::JobBlessingServer(BoundSocket listener, LoadBlessedJob loadJob)
    : state_(std::make_shared<State>(std::move(listener))) {
  state_->wake = system::UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!state_->wake) throw JobBlessingError(withErrnoText("eventfd"));
  state_->loadJob = std::move(loadJob);
  // The thread holds its own reference to the state and never touches the server object. loadJob
  // is set before this point, so the threads can read it without the lock.
  state_->acceptor = std::thread([state = state_] {
    for (;;) {
      pollfd fds[2] = {{state->listener.get(), POLLIN, 0}, {state->wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the listener, so a stop wins over connections that are still waiting. The
      // eventfd is never read and stays readable.
      if (fds[1].revents != 0) return;
      system::UniqueFd socket(::accept4(state->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!socket) continue;
      {
        std::lock_guard lock(state->mutex);
        if (state->active >= maximumConnections) {
          ::send(socket.get(), "error busy\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
          continue;
        }
        // Counted before the thread exists: once the acceptor is joined, the destructor sees every
        // connection that was handed out.
        ++state->active;
      }
      std::thread(serveConnection, state, std::move(socket)).detach();
    }
  });
}

namespace {

void serveConnection(std::shared_ptr<JobBlessingServer::State> state, system::UniqueFd socket) {
  timeval timeout{requestTimeoutSeconds, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  std::string reply = answer(socket.get(), state->loadJob) + "\n";
  ::send(socket.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
  // Closed before the count drops, so the server's destructor cannot return while this connection
  // is still open.
  socket.reset();
  std::lock_guard lock(state->mutex);
  if (--state->active == 0) state->idle.notify_all();
}

}  // namespace

// The order matters: stop and join the acceptor so that the count can only fall, then close the
// listener, then wait for the count to reach zero.
JobBlessingServer::~JobBlessingServer() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(state_->wake.get(), &one, sizeof one);
  state_->acceptor.join();
  // Nobody is left to answer at the path: a caller finds no socket rather
  // than one that refuses it.
  state_->listener.close();
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [&] { return state_->active == 0; });
}

// An address in use is told apart from other failures, so the message says that blessing is
// already served and not merely that the bind failed.
BoundSocket JobBlessingServer::bindServiceSocket() {
  const auto path = xpc::machServiceSocketPath(std::string(jobBlessingService));
  std::filesystem::create_directories(path.parent_path());
  auto socket = system::listenAtUnixSocket(path, 0666, 64);
  if (!socket && errno == EADDRINUSE) throw JobBlessingError("job blessing is already served at " + path.string());
  if (!socket) throw JobBlessingError(withErrnoText("binding " + path.string()));
  return BoundSocket(std::move(socket), path);
}

}  // namespace quarn::launchd
