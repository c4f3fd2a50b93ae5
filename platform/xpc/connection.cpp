/*
 * Carries dictionary messages, their replies and connection events between processes over Unix
 * sockets. Outgoing messages pass through transmit, which connects on first use, records the
 * pending reply under mutex_ and hands the encoded frame to the socket's writer. Incoming bytes
 * are read in readStep, either by the shared reactor or by one thread waiting for a reply, and
 * handleFrame sorts the frames into greetings, forget notices, replies and messages. The
 * connection's queue stays suspended until activation, so no event handler runs on it before. When
 * a live socket is lost, disconnect detaches it under the lock, then answers the pending replies
 * and posts the event.
 */
#include "platform/xpc/connection.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/xpc/xpc_log.h"
#include "platform/memory/shared_memory.h"
#include "platform/xpc/connection_impl.h"
#include "platform/runtime/reactor.h"
#include "platform/runtime/timer.h"
#include "platform/xpc/service_launcher.h"
#include "platform/xpc/socket_io.h"

namespace quarn::xpc {
namespace detail {
namespace {

// Reads per wake-up before the reactor turns to other sockets.
constexpr int readsPerWakeup = 32;

// Per connection: past these, its socket is not read until its handler (or
// its peer, for what we send) catches up. One message may exceed them alone.
constexpr std::size_t maxUndeliveredBytes = 16 << 20;
// The limits are compared with >, so exactly this many undelivered descriptors still let reading
// go on and one more pauses it.
constexpr std::size_t maxUndeliveredDescriptors = wire::maxFrameDescriptors;
constexpr std::size_t maxQueuedBytes = 16 << 20;

// Accepting that fails for lack of descriptors or memory is retried after a
// pause that doubles up to the last value: a pending connection would
// otherwise wake the listener at once, for ever.
constexpr std::chrono::milliseconds firstAcceptBackoff{50};
// Six doublings of the first pause: 50, 100, 200, 400, 800, 1600, 3200 ms.
constexpr std::chrono::milliseconds lastAcceptBackoff{3200};

// Descriptors that arrived with frames not yet complete, in all connections.
// Past half the process's limit a connection that parks more is dropped, so
// that peers which never finish their frames cannot use up the descriptors
// every other connection (and accepting) needs.
std::atomic<std::size_t> parkedDescriptors{0};

// Worked out once per process, so a later change of the limit has no effect. A limit of 1024 gives
// 512, unless two full frames' worth of descriptors is more; without a usable limit the budget is
// 1048576.
std::size_t parkedDescriptorBudget() {
  static const std::size_t budget = [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::size_t(1) << 20;
    return std::max<std::size_t>(2 * wire::maxFrameDescriptors, limit.rlim_cur / 2);
  }();
  return budget;
}

}  // namespace

// The writer is built from the member fd, since the parameter has been moved from by then; fd must
// therefore be declared before writer in the class.
Socket::Socket(system::UniqueFd f, const std::string& name) : fd(std::move(f)), writer(fd.get(), name) {
  // Room for a large message in one go: fewer wake-ups of both sides.
  int size = 1 << 20;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Gives back this socket's share of the process-wide count. Without it, closed connections would
// go on using up the budget of the living ones.
Socket::~Socket() { parkedDescriptors -= parkedCounted; }

namespace {

// Every socket that may have named regions to its peer, for the registry's
// word that a region was freed.
struct LiveSockets {
  std::mutex mutex;
  // Weak, so that the list keeps no socket open. Expired entries stay until the next region is
  // freed and regionFreed sweeps them out.
  std::vector<std::weak_ptr<Socket>> sockets;
};

LiveSockets& liveSockets() {
  static auto* instance = new LiveSockets;  // regions are freed during exit too
  return *instance;
}

void regionFreed(std::uint64_t serial) {
  std::vector<std::shared_ptr<Socket>> told;
  {
    auto& live = liveSockets();
    std::lock_guard lock(live.mutex);
    std::erase_if(live.sockets, [&](const std::weak_ptr<Socket>& weak) {
      auto socket = weak.lock();
      if (!socket) return true;
      // A socket that answers true is held strongly in told and then by its task, so it outlives
      // the queued sendForgotten even if its connection goes away meanwhile.
      if (socket->sentRegions.forget(serial)) told.push_back(std::move(socket));
      return false;
    });
  }
  // Freeing may happen under a send lock (a frame's last hold on a pooled
  // buffer), so the forget frame leaves from elsewhere.
  for (auto& socket : told)
    dispatch::Queue::global().async([socket = std::move(socket)] { socket->sendForgotten(); });
}

}  // namespace

std::shared_ptr<Socket> Socket::make(system::UniqueFd fd, const std::string& name) {
  // A function-local static, so the observer is installed exactly once, even with several threads
  // here, and before the first socket can name a region.
  static const bool observing = [] {
    memory::SharedMemoryRegistry::setRemovalObserver(regionFreed);
    return true;
  }();
  (void)observing;
  auto socket = std::make_shared<Socket>(std::move(fd), name);
  // An aliasing pointer: it points at the writer but shares the socket's reference count, so
  // holding the writer holds the whole socket. It needs the finished shared_ptr, which is why the
  // constructor cannot do this.
  socket->writer.bind(std::shared_ptr<SocketWriter>(socket, &socket->writer));
  auto& live = liveSockets();
  std::lock_guard lock(live.mutex);
  live.sockets.push_back(socket);
  return socket;
}

// sendMutex is held from encoding until the frame is handed to the writer, so frames leave in the
// order in which sentRegions recorded their regions; it also guards the reused buffer outgoing.
// When encoding fails, the region bookkeeping of the frame is undone and nothing is sent. Success
// means handed to the writer, not received by the peer.
tl::expected<void, std::string> Socket::transmit(wire::FrameKind kind, std::uint64_t id, const Object& body) {
  std::lock_guard lock(sendMutex);
  sentRegions.beginFrame();
  auto encoded = wire::encodeFrameInto(outgoing, kind, id, body, &sentRegions);
  if (!encoded) {
    sentRegions.abandonFrame();
    outgoing.clear();
    return encoded;
  }
  // The forget frame goes ahead of the frame just encoded, so the peer drops the old region
  // numbers before it reads the new message.
  if (auto forgotten = sentRegions.takeForgotten(); !forgotten.empty())
    writer.send(wire::encodeForgetFrame(forgotten));
  writer.sendFrom(outgoing);
  outgoing.clear();
  return {};
}

void Socket::sendForgotten() {
  std::lock_guard lock(sendMutex);
  if (auto forgotten = sentRegions.takeForgotten(); !forgotten.empty())
    writer.send(wire::encodeForgetFrame(forgotten));
}

ConnectionImpl::ConnectionImpl(Kind kind, std::string name)
    : ObjectBase(Type::connection), kind_(kind), name_(std::move(name)) {
  queue_ = SuspendableQueue::create("kx.quarn.xpc.connection." + name_, dispatch::Queue::global());
  queue_->suspend();  // nothing is delivered before activation
  // Endpoints carry copies of rendezvousFd_; clients send one end of a fresh socket pair through
  // it, and the listener receives it on listenFd_. SOCK_SEQPACKET keeps each such message apart.
  // If the pair cannot be made, both stay empty and activation reports the listener invalid.
  if (kind_ == Kind::anonymousListener) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0) {
      listenFd_ = system::UniqueFd::adopt(pair[0]);
      rendezvousFd_ = system::UniqueFd::adopt(pair[1]);
    } else {
      xpcLogger().error("Failed to create a rendezvous socket: %s", std::strerror(errno));
    }
  }
}

ConnectionImpl::~ConnectionImpl() {
  // A watched connection is kept alive by its own watch, and disconnect clears socket_. A socket
  // still here was thus never watched, for example one opened by a send before activation.
  if (socket_) {
    socket_->writer.close();
  }
}

// Runs on the listener's queue. The checks come before the descriptor moves into the Socket, and
// the greeting is queued before the handler sees the peer, so it precedes anything the handler
// sends. A refused peer is still returned as an object; its activate() then reports the
// requirement error.
Object ConnectionImpl::acceptPeer(system::UniqueFd fd, const std::string& requirement) {
  auto* peer = new ConnectionImpl(Kind::peer, "peer");
  Object object = Object::adopt(peer);
  peer->credentials_ = io::socketPeerCredentials(fd.get());
  // Who wrote each read: the checked peer must be the only writer.
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  std::optional<CheckedPeer> checked;
  if (!requirement.empty()) {
    checked = checkAcceptedPeer(fd.get(), requirement);
    peer->refused_ = !checked;
  }
  peer->requirement_ = requirement;
  // A refusal has its own frame kind, so the other side can report a requirement error rather than
  // an interrupted connection.
  auto frame = wire::encodeFrame(peer->refused_ ? wire::FrameKind::refused : wire::FrameKind::hello, 0, Object());
  peer->socket_ = Socket::make(std::move(fd), peer->name_);
  peer->socket_->checkedPeer = std::move(checked);
  // A new socket takes the greeting at once, before it is shut for a refused peer.
  peer->socket_->writer.send(std::move(*frame));
  if (peer->refused_) ::shutdown(peer->socket_->fd.get(), SHUT_RDWR);
  return object;
}

void ConnectionImpl::setEventHandler(EventHandler handler) {
  // Shared, so that a delivery already running keeps the handler it took while another thread sets
  // a new one. An empty function clears the handler.
  auto shared = handler ? std::make_shared<const EventHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(mutex_);
  handler_ = std::move(shared);
}

void ConnectionImpl::setTargetQueue(dispatch::Queue queue) {
  std::lock_guard lock(mutex_);
  if (activated_) return;  // the target is fixed once events flow
  // The replacement must start suspended like the queue it replaces: activate() resumes exactly
  // once, and without this suspend events could run before activation.
  queue_ = SuspendableQueue::create(queue_->label(), std::move(queue));
  queue_->suspend();
}

// Returns EINVAL for empty text or text the evaluator rejects; with no evaluator installed, any
// other text is stored. A listener applies it to connections accepted from then on, a client to
// the greeting it receives next.
int ConnectionImpl::setRequirement(std::string_view requirement) {
  auto evaluator = peerRequirementEvaluator();
  if (requirement.empty() || (evaluator && !evaluator->isValid(requirement))) return EINVAL;
  std::lock_guard lock(mutex_);
  requirement_ = std::string(requirement);
  return 0;
}

void ConnectionImpl::handleMessagesOnReadingThread() {
  std::lock_guard lock(mutex_);
  // Ignored after activation, so the choice between the two delivery paths is settled before the
  // socket is watched.
  if (!activated_) messagesOnReader_ = true;
}

void ConnectionImpl::setFinishedObserver(std::function<void()> observer) {
  std::lock_guard lock(mutex_);
  finished_ = std::move(observer);
}

// A second call does nothing, and neither does one after cancel(), which marks the connection
// activated itself. Listeners start listening here, while clients and peers start watching the
// socket they already have; a client without one connects at its first send.
void ConnectionImpl::activate() {
  std::unique_lock lock(mutex_);
  if (activated_) return;
  activated_ = true;
  queue_->resume();
  if (cancelled_) return;
  if (isListener()) {
    startListeningLocked();
    return;
  }
  if (kind_ == Kind::peer && refused_) {
    invalid_ = true;
    socket_.reset();
    lock.unlock();
    // Two events, in this order: the reason, then the final one, after which invokeHandler drops
    // the handler and calls the finished observer.
    deliverEvent(errorPeerCodeSigningRequirement(), false);
    deliverEvent(errorConnectionInvalid(), true);
    return;
  }
  if (socket_ && !watchLocked(socket_)) {
    // disconnect takes mutex_ itself and compares its argument with socket_, so it needs a copy of
    // the pointer and an unlocked mutex.
    auto socket = socket_;
    lock.unlock();
    disconnect(socket, Reason::peerGone);
  }
}

void ConnectionImpl::suspend() { queue_->suspend(); }

// The first resume of a connection not yet activated stands for activate(); later ones balance
// suspend().
void ConnectionImpl::resume() {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = !activated_;
  }
  if (first)
    activate();
  else
    queue_->resume();
}

void ConnectionImpl::startListeningLocked() {
  if (kind_ == Kind::machListener) {
    // A listening socket handed to this process at start is preferred; binding the name is the
    // fallback. Called with mutex_ held, which is fine for deliverEvent, as it merely posts to the
    // queue.
    listenFd_ = inheritedListenerFd(name_);
    if (!listenFd_) listenFd_ = bindMachServiceListener(name_);
    if (!listenFd_) {
      xpcLogger().error("Failed to listen on Mach service %s: %s", name_.c_str(), std::strerror(errno));
      invalid_ = true;
      deliverEvent(errorConnectionInvalid(), true);
      return;
    }
  }
  if (!listenFd_) {
    invalid_ = true;
    deliverEvent(errorConnectionInvalid(), true);
    return;
  }
  ::fcntl(listenFd_.get(), F_SETFL, ::fcntl(listenFd_.get(), F_GETFL) | O_NONBLOCK);
  try {
    // The captured self keeps the listener alive until cancel() removes the watch. The callback
    // takes mutex_, held here until listenWatch_ is assigned, so an event arriving at once still
    // finds the number. A false result means no rearming now: the listener is closed, or the
    // back-off timer will do it.
    listenWatch_ = runtime::Reactor::shared().watch(listenFd_.get(), EPOLLIN, [self = self()](std::uint32_t) {
      auto* impl = static_cast<ConnectionImpl*>(self.raw());
      if (!impl->onListenerReadable()) return;
      std::lock_guard lock(impl->mutex_);
      if (impl->listenWatch_) runtime::Reactor::shared().rearm(impl->listenWatch_);
    });
  } catch (const std::system_error& error) {
    xpcLogger().error("Failed to listen on %s: %s", name_.c_str(), error.what());
    listenFd_.reset();
    invalid_ = true;
    deliverEvent(errorConnectionInvalid(), true);
  }
}

void ConnectionImpl::backOffAccepting(int error) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mutex_);
    // Starting from 0, 2 * 0 is clamped up to 50 ms; the seventh failure in a row reaches 3200 ms
    // and further ones stay there. A successful accept sets it back to 0.
    acceptBackoff_ = std::clamp(2 * acceptBackoff_, firstAcceptBackoff, lastAcceptBackoff);
    delay = acceptBackoff_;
  }
  xpcLogger().error("Accepting on %s failed: %s; trying again in %lld ms", name_.c_str(), std::strerror(error),
                 static_cast<long long>(delay.count()));
  auto deadline = time::uptimeClock().now() + std::chrono::duration_cast<time::Duration>(delay);
  runtime::Timer::schedule(time::uptimeClock(), deadline, std::nullopt, [self = self()] {
    auto* impl = static_cast<ConnectionImpl*>(self.raw());
    std::lock_guard lock(impl->mutex_);
    // cancel() during the pause sets listenWatch_ to 0, so the timer then finds nothing to rearm.
    if (impl->listenWatch_) runtime::Reactor::shared().rearm(impl->listenWatch_);
  }).release();
}

// Returns whether the caller should rearm the watch. The lock is taken anew for each connection,
// so cancel() can close the listener between two of them; the next round then sees listenFd_ empty
// and returns false.
bool ConnectionImpl::onListenerReadable() {
  for (int i = 0; i < readsPerWakeup; ++i) {
    system::UniqueFd peerFd;
    std::string requirement;
    int error = 0;
    {
      std::lock_guard lock(mutex_);
      if (!listenFd_) return false;
      if (kind_ == Kind::machListener)
        peerFd = system::UniqueFd::adopt(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      else
        peerFd = io::receiveDescriptor(listenFd_.get());
      // Saved at once, since copying the requirement may change errno. It has a meaning only if no
      // descriptor came back.
      error = errno;
      // Copied along with the accept, so the later check on the queue uses the requirement in
      // force when the connection was taken.
      requirement = requirement_;
      if (peerFd) acceptBackoff_ = std::chrono::milliseconds(0);
    }
    if (!peerFd) {
      // The connection waits in the backlog; the watch would fire again at once.
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        backOffAccepting(error);
        return false;
      }
      return true;
    }
    if (kind_ == Kind::machListener) {
      // The accepted socket inherits nothing we want: blocking writes, non-blocking reads per call.
      int flags = ::fcntl(peerFd.get(), F_GETFL);
      ::fcntl(peerFd.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    // Checking the peer's code may mean hashing its executable: do it on the
    // listener's queue, not on the thread that serves every socket.
    queue_->async([self = self(), fd = std::make_shared<system::UniqueFd>(std::move(peerFd)), requirement] {
      // Reached through the shared pointer, the descriptor can be moved out although the closure's
      // captures are const; if the task never runs, the closure closes it. A handler that wants
      // the peer must keep a reference, as this temporary is the only one made here.
      static_cast<ConnectionImpl*>(self.raw())->invokeHandler(acceptPeer(std::move(*fd), requirement), false);
    });
  }
  return true;
}

// Gives out a duplicate, so the endpoint's descriptor has a lifetime of its own. Empty for other
// kinds of connection, after cancel(), or when duplicating fails.
Object ConnectionImpl::endpoint() {
  std::lock_guard lock(mutex_);
  if (kind_ != Kind::anonymousListener || !rendezvousFd_) return {};
  system::UniqueFd copy = system::UniqueFd::duplicate(rendezvousFd_.get());
  if (!copy) return {};
  return Object::adopt(new EndpointObject(std::move(copy)));
}

PeerCredentials ConnectionImpl::peerCredentials() const {
  std::lock_guard lock(mutex_);
  return credentials_;
}

std::shared_ptr<Socket> ConnectionImpl::connectLocked() {
  // An existing socket is reused. After an interruption socket_ is empty but invalid_ is still
  // false, so the next send of a named client comes through here again and reconnects.
  if (socket_) return socket_;
  if (invalid_ || cancelled_ || isListener()) return nullptr;
  system::UniqueFd fd;
  pid_t servicePid = 0;
  switch (kind_) {
    case Kind::endpointClient: {
      auto* endpoint = as<EndpointObject>(clientEndpoint, Type::endpoint);
      int pair[2];
      if (!endpoint || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) break;
      system::UniqueFd mine = system::UniqueFd::adopt(pair[0]);
      system::UniqueFd theirs = system::UniqueFd::adopt(pair[1]);
      int on = 1;
      ::setsockopt(mine.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
      // Passing one end of a socket pair through the rendezvous socket takes the place of
      // connect(). Our copy of theirs closes at the end of the case, while the one in flight stays
      // open for the listener. If sending fails, mine closes too and the connection fails below.
      if (io::sendDescriptor(endpoint->rendezvous.get(), theirs.get()) == 0) fd = std::move(mine);
      break;
    }
    case Kind::machClient:
      fd = connectMachService(name_);
      break;
    case Kind::serviceClient:
      if (auto launched = launchService(name_)) {
        fd = std::move(launched->socket);
        servicePid = launched->pid;
      } else {
        xpcLogger().error("Failed to start XPC service %s: %s", name_.c_str(), std::strerror(errno));
      }
      break;
    default:
      break;
  }
  if (!fd) {
    failLocked();
    return nullptr;
  }
  socket_ = Socket::make(std::move(fd), name_);
  // Until the greeting, and the check of the server it allows, nothing leaves.
  socket_->writer.hold();
  // The launched process's pid is known already, its user and group are not: -1 marks them until
  // the greeting brings the real credentials.
  if (servicePid) credentials_ = PeerCredentials{servicePid, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  // Before activation the socket stays unwatched and messages just queue up; activate() adds the
  // watch.
  if (activated_ && !watchLocked(socket_)) {
    socket_->writer.close();
    socket_.reset();
    failLocked();
    return nullptr;
  }
  return socket_;
}

// Takes every pending reply out of the map before answering it with the invalid error. mutex_ is
// held throughout, so an inline reply handler run from here must not call back into this
// connection.
void ConnectionImpl::failLocked() {
  invalid_ = true;
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, entry] : pending) deliverReply(std::move(entry), errorConnectionInvalid());
  deliverEvent(errorConnectionInvalid(), true);
}

bool ConnectionImpl::watchLocked(const std::shared_ptr<Socket>& socket) {
  if (socket->watch) return true;
  // The reactor's callback holds the connection strongly but the socket weakly: the connection
  // lives as long as it is watched, while an event that comes after disconnect may find the socket
  // gone and returns.
  std::weak_ptr<Socket> weak = socket;
  try {
    socket->watch =
        runtime::Reactor::shared().watchArrivals(socket->fd.get(), EPOLLIN | EPOLLRDHUP, [self = self(), weak](std::uint32_t) {
          auto socket = weak.lock();
          auto* impl = static_cast<ConnectionImpl*>(self.raw());
          if (!socket) return;
          {
            std::lock_guard lock(impl->mutex_);
            if (socket->waiterReading) return;  // it rearms the watch once done
            socket->callbackReading = true;
          }
          std::unique_lock<std::mutex> lock;
          // On an idle result lock comes back holding mutex_, so callbackReading is cleared and
          // the watch rearmed without letting go in between. Otherwise the lock is taken on the
          // next line.
          auto last = impl->onReadable(socket, lock);
          if (!lock) lock = std::unique_lock(impl->mutex_);
          socket->callbackReading = false;
          // A stopped socket is either detached or paused. Rearming a paused one would defeat flow
          // control; resumeReadingIfDrained does it once the backlog has gone down.
          if (last == ReadStep::stop || !socket->watch) return;
          // Read dry, the socket raises a new event for what comes next.
          if (last == ReadStep::more)
            runtime::Reactor::shared().rearm(socket->watch);
          else
            runtime::Reactor::shared().rearmDrained(socket->watch);
        });
  } catch (const std::system_error& error) {
    xpcLogger().error("Dropping connection %s: cannot watch its socket: %s", name_.c_str(), error.what());
    return false;
  }
  // Kept only while watched (disconnect clears it), as the watch keeps us.
  socket->writer.setDrainedHandler([self = self(), weak] {
    if (auto socket = weak.lock()) static_cast<ConnectionImpl*>(self.raw())->resumeReadingIfDrained(socket);
  });
  return true;
}

// Exactly 16777216 undelivered bytes read on, one more pauses. A message counts once it is
// complete, so one of 20 MiB still gets through and pauses what follows it.
bool ConnectionImpl::pauseReadingLocked(Socket& socket) {
  if (undeliveredBytes_ <= maxUndeliveredBytes && undeliveredDescriptors_ <= maxUndeliveredDescriptors &&
      socket.writer.queuedBytes() <= maxQueuedBytes)
    return false;
  socket.readingPaused = true;
  return true;
}

void ConnectionImpl::resumeReadingIfDrained(const std::shared_ptr<Socket>& socket) {
  std::lock_guard lock(mutex_);
  // Called both when a handler finishes and when the writer drains, possibly for a socket since
  // replaced. All three limits are tested again, as one may have eased while another is still
  // exceeded.
  if (socket != socket_ || !socket->readingPaused || !socket->watch) return;
  if (undeliveredBytes_ > maxUndeliveredBytes || undeliveredDescriptors_ > maxUndeliveredDescriptors ||
      socket->writer.queuedBytes() > maxQueuedBytes)
    return;
  socket->readingPaused = false;
  runtime::Reactor::shared().rearm(socket->watch);
}

// Must get the same numbers that countUndeliveredLocked added, once per counted message. The
// counts belong to the connection, not the socket, so messages from a lost socket still count
// until they are handled.
void ConnectionImpl::delivered(std::size_t bytes, std::size_t descriptors) {
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard lock(mutex_);
    undeliveredBytes_ -= bytes;
    undeliveredDescriptors_ -= descriptors;
    if (!socket_ || !socket_->readingPaused) return;
    socket = socket_;
  }
  resumeReadingIfDrained(socket);
}

bool ConnectionImpl::accountParkedDescriptors(Socket& socket) {
  // The memfds of regions the peer named are held the same way.
  std::size_t parked = socket.reader.parkedDescriptors() + socket.receivedRegions.size();
  if (parked == socket.parkedCounted) return true;
  // Adds the change, not the total. Going from 5 to 2 adds 2 - 5, which wraps in unsigned
  // arithmetic and has the effect of subtracting 3.
  std::size_t total = parkedDescriptors += parked - socket.parkedCounted;  // wraps back when it shrinks
  socket.parkedCounted = parked;
  // Only a socket whose own count has just changed is judged, and one that now parks nothing
  // passes even if the others are over the budget.
  if (parked == 0 || total <= parkedDescriptorBudget()) return true;
  xpcLogger().error("Dropping connection %s: it holds %zu descriptors of unfinished messages and named regions",
                 name_.c_str(), parked);
  return false;
}

// Does one read and handles every frame it completed. The result tells the caller what to do with
// the watch: stop means leave it alone (detached or paused), empty that there was nothing to read,
// idle that the socket was read dry, more that data may be waiting. With idle, keep receives the
// lock on mutex_, so the caller can give up reading before anything else intervenes.
ConnectionImpl::ReadStep ConnectionImpl::readStep(const std::shared_ptr<Socket>& socket, bool block,
                                                  std::unique_lock<std::mutex>* keep) {
  std::string problem;
  socket->lastCredentials.reset();
  bool drained = false;
  auto outcome = io::readSome(socket->fd.get(), socket->reader, socket->lastCredentials, problem, &drained, block);
  // The writer's identity is checked before any frame is popped, so nothing in a read from another
  // process reaches a handler.
  if (outcome == io::ReadOutcome::progressed && socket->checkedPeer &&
      !isCheckedPeer(*socket->checkedPeer, socket->lastCredentials)) {
    disconnect(socket, Reason::requirement);
    return ReadStep::stop;
  }
  if (!accountParkedDescriptors(*socket)) {
    disconnect(socket, Reason::peerGone);
    return ReadStep::stop;
  }
  while (auto frame = socket->reader.pop()) handleFrame(socket, *frame);
  switch (outcome) {
    case io::ReadOutcome::wouldBlock: return ReadStep::empty;
    case io::ReadOutcome::progressed: {
      std::unique_lock lock(mutex_);
      // Handling a frame may have disconnected this very socket, or another thread may have done
      // so meanwhile.
      if (socket != socket_) return ReadStep::stop;
      if (pauseReadingLocked(*socket)) return ReadStep::stop;
      if (!drained) return ReadStep::more;
      if (keep) *keep = std::move(lock);
      return ReadStep::idle;
    }
    case io::ReadOutcome::endOfStream: disconnect(socket, Reason::peerGone); return ReadStep::stop;
    case io::ReadOutcome::failed:
    case io::ReadOutcome::malformed:
      xpcLogger().error("Dropping connection %s after a malformed stream: %s", name_.c_str(), problem.c_str());
      disconnect(socket, Reason::peerGone);
      return ReadStep::stop;
  }
  return ReadStep::stop;
}

ConnectionImpl::ReadStep ConnectionImpl::onReadable(const std::shared_ptr<Socket>& socket,
                                                   std::unique_lock<std::mutex>& keep) {
  for (int i = 0; i < readsPerWakeup; ++i) {
    auto step = readStep(socket, false, &keep);
    if (step != ReadStep::more) return step;
  }
  return ReadStep::more;
}

void ConnectionImpl::handleFrame(const std::shared_ptr<Socket>& socket, wire::FrameReader::Frame& frame) {
  auto kind = static_cast<wire::FrameKind>(frame.header.kind);
  bool greeting = kind == wire::FrameKind::hello || kind == wire::FrameKind::refused;
  // Equality catches both faults: a message while greeted is false, and a greeting while it is
  // true. Accepted peers skip the test, and a greeting sent to one is dropped further down.
  if (kind_ != Kind::peer && greeting == socket->greeted) {
    // The accepting side speaks first, exactly once: anything else could
    // bypass the check of the server's code.
    xpcLogger().error("Dropping connection %s: %s", name_.c_str(),
                   greeting ? "a second greeting" : "a message before the greeting");
    disconnect(socket, Reason::peerGone);
    return;
  }
  if (kind == wire::FrameKind::forget) {
    auto numbers = detail::decodeForgotten(frame.body, frame.header.bodyLength);
    // Starts out as success, so an empty list is accepted; the loop ends at the first number that
    // receivedRegions does not accept.
    tl::expected<void, std::string> forgotten;
    if (numbers && frame.header.fdCount == 0)
      for (auto number : *numbers)
        if (forgotten = socket->receivedRegions.forget(number); !forgotten) break;
    if (!numbers || frame.header.fdCount != 0 || !forgotten) {
      xpcLogger().error("Dropping connection %s after a malformed forget frame: %s", name_.c_str(),
                     !numbers ? numbers.error().c_str() : !forgotten ? forgotten.error().c_str() : "descriptors");
      disconnect(socket, Reason::peerGone);
    }
    return;
  }
  if (greeting) {
    socket->greeted = true;
    bool refused = kind == wire::FrameKind::refused;
    std::string requirement;
    {
      std::lock_guard lock(mutex_);
      if (socket != socket_ || kind_ == Kind::peer) return;
      // Kernel-checked credentials of the accepting side (SO_PEERCRED would
      // name whoever created the socketpair or bound the socket).
      if (socket->lastCredentials) credentials_ = *socket->lastCredentials;
      requirement = requirement_;
    }
    // lastCredentials is reset before each read, so it describes the read that completed the
    // greeting and not an earlier one.
    if (!refused && !requirement.empty()) refused = !checkGreetingPeer(socket->lastCredentials, requirement);
    if (refused) {
      disconnect(socket, Reason::requirement);
      return;
    }
    // Lets go what connectLocked held back: messages sent before the greeting leave now, after the
    // server has passed the check.
    socket->writer.release();
    return;
  }
  auto body = wire::decodeBody(frame.bytes(), std::move(frame.owner), frame.fds, &socket->receivedRegions);
  if (!body || !body->is(Type::dictionary)) {
    xpcLogger().error("Dropping connection %s after an undecodable message: %s", name_.c_str(),
                   body ? "not a dictionary" : body.error().c_str());
    disconnect(socket, Reason::peerGone);
    return;
  }
  if (kind == wire::FrameKind::reply) {
    std::optional<Pending> pending;
    {
      std::lock_guard lock(mutex_);
      // Taking the entry out under the lock makes each reply handler run once. A reply with an
      // unknown or already answered id finds nothing and is ignored.
      pending = takePendingLocked(frame.header.id);
    }
    if (pending) deliverReply(std::move(*pending), std::move(*body));
    return;
  }
  const std::size_t bytes = frame.header.bodyLength;
  const std::size_t descriptors = frame.header.fdCount;
  bool onReader = false;
  std::shared_ptr<const EventHandler> handler;
  {
    std::lock_guard lock(mutex_);
    if (socket != socket_ || refused_) return;
    onReader = messagesOnReader_;
    if (onReader)
      handler = handler_;  // most likely handled here at once (deliverOnReader)
    else
      countUndeliveredLocked(bytes, descriptors);
  }
  auto* dictionary = asMutable<DictionaryObject>(*body, Type::dictionary);
  // Ties the message to this connection, for createReply and remoteConnection, and keeps the
  // connection alive as long as the message. A requestId of 0 means the sender expects no reply.
  dictionary->remoteConnection = self();
  dictionary->requestId = frame.header.id;
  if (onReader)
    deliverOnReader(std::move(*body), bytes, descriptors, std::move(handler));
  else
    deliverMessage(std::move(*body), bytes, descriptors);
}

void ConnectionImpl::disconnect(const std::shared_ptr<Socket>& socket, Reason reason) {
  std::map<std::uint64_t, Pending> pending;
  Object event;
  bool final = false;
  std::uint64_t watch = 0;
  std::shared_ptr<Socket> closing;
  {
    std::lock_guard lock(mutex_);
    // The first caller to report a socket wins; later reports find socket_ changed and return, so
    // a loss is announced once. cancel() passes no socket and takes whichever is current.
    if (reason != Reason::cancelled && socket != socket_) return;
    if (socket_) {
      // A watch of 0 tells a callback still running not to rearm.
      watch = std::exchange(socket_->watch, 0);
      closing = socket_;
      socket_.reset();
    }
    pending = std::move(pending_);
    pending_.clear();
    if (reason == Reason::requirement) {
      event = errorPeerCodeSigningRequirement();
      invalid_ = true;
    } else if (reason == Reason::peerGone && isNamedClient() && !cancelled_) {
      event = errorConnectionInterrupted();
    } else {
      event = errorConnectionInvalid();
      invalid_ = true;
      final = true;
    }
  }
  // Outside the lock: unwatching waits for a running callback, which may need
  // it, and closing runs the hooks of what was queued (barriers).
  if (closing) {
    closing->writer.setDrainedHandler(nullptr);
    closing->writer.close();
  }
  if (watch) runtime::Reactor::shared().unwatch(watch);
  // Pending replies get the same error object as the event handler, so a caller can tell an
  // interruption from an invalid connection.
  for (auto& [id, entry] : pending) deliverReply(std::move(entry), event);
  deliverEvent(event, final);
  if (reason == Reason::requirement) deliverEvent(errorConnectionInvalid(), true);
}

void ConnectionImpl::deliverEvent(Object event, bool final) {
  queue_->async([self = self(), event = std::move(event), final] {
    static_cast<ConnectionImpl*>(self.raw())->invokeHandler(event, final);
  });
}

void ConnectionImpl::countUndeliveredLocked(std::size_t bytes, std::size_t descriptors) {
  undeliveredBytes_ += bytes;
  undeliveredDescriptors_ += descriptors;
}

void ConnectionImpl::deliverMessage(Object message, std::size_t bytes, std::size_t descriptors) {
  queue_->async([self = self(), message = std::move(message), bytes, descriptors] {
    static_cast<ConnectionImpl*>(self.raw())->handleMessage(message, bytes, descriptors);
  });
}

void ConnectionImpl::deliverOnReader(Object message, std::size_t bytes, std::size_t descriptors,
                                     std::shared_ptr<const EventHandler> handler) {
  // Handled before the reader reads on, a message never waits for its
  // handler: flow control need not count it.
  if (queue_->runHereIfIdle([&] {
        if (handler) (*handler)(message);
      }))
    return;
  {
    std::lock_guard lock(mutex_);
    countUndeliveredLocked(bytes, descriptors);
  }
  deliverMessage(std::move(message), bytes, descriptors);
}

void ConnectionImpl::handleMessage(const Object& message, std::size_t bytes, std::size_t descriptors) {
  // The counts drop after the handler returns, not when the message leaves the queue, so a slow
  // handler holds back its peer.
  invokeHandler(message, false);
  delivered(bytes, descriptors);
}

void ConnectionImpl::invokeHandler(const Object& event, bool final) {
  std::shared_ptr<const EventHandler> handler;
  {
    std::lock_guard lock(mutex_);
    // Looked up when the event runs, not when it was posted, so a new handler also gets events
    // already queued. It is called without mutex_ and may therefore use the connection.
    handler = handler_;
  }
  if (handler) (*handler)(event);
  if (!final) return;
  std::function<void()> finished;
  {
    std::lock_guard lock(mutex_);
    handler_ = nullptr;  // the handler often holds its owner, which holds us
    finished = std::move(finished_);
  }
  // The last local hold goes before the observer runs, so what the handler captured is normally
  // released by then.
  handler = nullptr;
  if (finished) finished();
}

// An inline reply runs on the calling thread at once, even while the connection is suspended. One
// without a queue of its own runs on the connection's queue and waits there like any event.
void ConnectionImpl::deliverReply(Pending pending, Object reply) {
  if (pending.inlineDelivery) {
    pending.handler(reply);
    return;
  }
  auto run = [handler = std::move(pending.handler), reply = std::move(reply)] { handler(reply); };
  if (pending.queue)
    pending.queue->async(std::move(run));
  else
    queue_->async(std::move(run));
}

std::optional<ConnectionImpl::Pending> ConnectionImpl::takePendingLocked(std::uint64_t id) {
  auto node = pending_.extract(id);
  if (!node) return std::nullopt;
  std::optional<Pending> pending = std::move(node.mapped());
  // Emptied explicitly, so that the spare node does not hold on to what the handler captured.
  // transmit reuses the node for its next request and saves an allocation.
  node.mapped() = Pending{};
  sparePending_ = std::move(node);
  return pending;
}

// The given id counts for replies and one-way messages; with a pending reply it is replaced by a
// fresh number. If pending is still set after the locked part, it was never registered and must be
// answered here.
void ConnectionImpl::transmit(wire::FrameKind kind, std::uint64_t id, const Object& body, std::optional<Pending> pending,
                              std::shared_ptr<Socket>* reading) {
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_ && !invalid_) socket = connectLocked();
    // Before the request leaves, so that its reply is not the reactor's.
    if (socket && reading) *reading = claimReadingLocked();
    // Registered before the frame is sent, as the reply may arrive on another thread before
    // socket->transmit returns.
    if (socket && pending) {
      id = nextRequestId_++;
      if (sparePending_) {
        sparePending_.key() = id;
        sparePending_.mapped() = std::move(*pending);
        pending_.insert(std::move(sparePending_));
      } else {
        pending_.emplace(id, std::move(*pending));
      }
      pending.reset();
    }
  }
  if (!socket) {
    if (pending) deliverReply(std::move(*pending), errorConnectionInvalid());
    return;
  }
  // A failed write needs no report here: the reader sees the peer go away.
  if (auto sent = socket->transmit(kind, id, body); !sent) {
    xpcLogger().error("Failed to send a message on %s: %s", name_.c_str(), sent.error().c_str());
    // Replies and one-way messages have nobody waiting. For a request, disconnect may have
    // answered in the meantime; then takePendingLocked finds nothing and the handler does not run
    // twice.
    if (kind != wire::FrameKind::message || id == 0) return;
    std::optional<Pending> unsent;
    {
      std::lock_guard lock(mutex_);
      unsent = takePendingLocked(id);
    }
    if (unsent) deliverReply(std::move(*unsent), errorConnectionInvalid());
  }
}

void ConnectionImpl::send(const Object& message) {
  if (!message.is(Type::dictionary)) {
    xpcLogger().error("Refusing to send a %s on %s: messages are dictionaries", message ? typeName(*message.type()).data() : "nothing",
                   name_.c_str());
    return;
  }
  auto* dictionary = as<DictionaryObject>(message, Type::dictionary);
  // A message made by createReply ignores the connection send() was called on and goes to the one
  // recorded in it.
  if (dictionary->replyConnection) {
    // A reply travels back on the connection its request came from.
    auto* target = of(dictionary->replyConnection);
    target->transmit(wire::FrameKind::reply, dictionary->replyTo, message, std::nullopt);
    return;
  }
  transmit(wire::FrameKind::message, 0, message, std::nullopt);
}

void ConnectionImpl::sendWithReply(const Object& message, std::optional<dispatch::Queue> queue, ReplyHandler handler,
                                   bool inlineDelivery, std::shared_ptr<Socket>* reading) {
  Pending pending{std::move(queue), inlineDelivery, std::move(handler)};
  if (!message.is(Type::dictionary)) {
    xpcLogger().error("Refusing to send a non-dictionary message on %s", name_.c_str());
    // The handler is called even for a message that is never sent, so a caller waiting for it does
    // not hang.
    deliverReply(std::move(pending), errorConnectionInvalid());
    return;
  }
  transmit(wire::FrameKind::message, 0, message, std::move(pending), reading);
}

std::shared_ptr<Socket> ConnectionImpl::claimReading() {
  std::lock_guard lock(mutex_);
  return claimReadingLocked();
}

// Makes the calling thread the socket's only reader, or returns null if the socket is unwatched,
// paused or being read already; the caller then has to leave reading to the reactor. Each claim
// needs one releaseReading, or the socket is not read again.
std::shared_ptr<Socket> ConnectionImpl::claimReadingLocked() {
  if (!socket_ || !socket_->watch || socket_->readingPaused || socket_->callbackReading || socket_->waiterReading)
    return nullptr;
  socket_->waiterReading = true;
  // A callback whose event came before this finds the waiter reading and
  // leaves the socket alone.
  runtime::Reactor::shared().disarm(socket_->watch);
  return socket_;
}

void ConnectionImpl::releaseReading(const std::shared_ptr<Socket>& socket) {
  std::lock_guard lock(mutex_);
  releaseReadingLocked(socket);
}

void ConnectionImpl::releaseReadingLocked(const std::shared_ptr<Socket>& socket) {
  socket->waiterReading = false;
  // What arrived after the reply, or a paused socket's resumption, is the
  // reactor's again.
  if (socket == socket_ && socket->watch && !socket->readingPaused) runtime::Reactor::shared().rearm(socket->watch);
}

Object ConnectionImpl::sendWithReplySync(const Object& message) {
  // On this thread's stack, which the reply handler (run exactly once) may
  // leave only by releasing the mutex: this call takes the mutex once the
  // reply is in before it returns. The handler, holding a mere pointer, needs
  // no allocation of its own. A reply read by the waiting thread itself (the
  // usual case) needs neither the mutex nor a wake-up.
  struct Waiter {
    std::mutex mutex;
    std::condition_variable arrived;
    Object reply;
    std::atomic<bool> done{false};
    const std::thread::id thread = std::this_thread::get_id();
    bool deliveredHere = false;  // the waiting thread's alone
  };
  Waiter stackWaiter;
  Waiter* waiter = &stackWaiter;
  std::shared_ptr<Socket> reading;
  sendWithReply(
      message, std::nullopt,
      [waiter](const Object& reply) {
        if (std::this_thread::get_id() == waiter->thread) {
          waiter->reply = reply;
          waiter->deliveredHere = true;
          waiter->done.store(true, std::memory_order_relaxed);
          return;
        }
        std::lock_guard lock(waiter->mutex);
        waiter->reply = reply;
        waiter->done = true;
        waiter->arrived.notify_one();
      },
      true, &reading);
  if (reading) {
    // The same reading as the reactor's, flow control and checks included,
    // until the reply is in; whatever else arrives meanwhile is delivered as
    // usual. A socket shut down by cancel() or a dropped peer ends the wait.
    // The step that reads the reply (and the socket dry) leaves the mutex
    // held for the release.
    std::unique_lock<std::mutex> held;
    while (!waiter->done.load(std::memory_order_acquire)) {
      // readStep locks mutex_ itself, so a lock kept from an idle step that did not bring the
      // reply has to go first.
      if (held) held.unlock();
      auto step = readStep(reading, true, &held);
      // Either the socket is lost and disconnect answers the request with an error, or reading is
      // paused and the reactor takes it up again later. In both cases the wait below gets the
      // reply.
      if (step == ReadStep::stop) break;
      if (step != ReadStep::empty) continue;
      // A socket that does not block (or a signal) ends the receive at once.
      pollfd ready{reading->fd.get(), POLLIN | POLLRDHUP, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) break;
    }
    if (!held) held = std::unique_lock(mutex_);
    releaseReadingLocked(reading);
  }
  // Needs no lock, as this thread wrote it. Otherwise the reply came, or is still to come, from
  // another thread, and the mutex orders the two.
  if (waiter->deliveredHere) return std::move(waiter->reply);
  std::unique_lock lock(waiter->mutex);
  waiter->arrived.wait(lock, [&] { return waiter->done.load(std::memory_order_relaxed); });
  return std::move(waiter->reply);
}

void ConnectionImpl::readOnThisThread(const std::function<bool()>& done, int wake,
                                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto socket = claimReading();
  // Returns at once when reading cannot be claimed, without done() having become true; the caller
  // must cope with that.
  if (!socket) return;
  while (!done()) {
    int timeout = -1;
    if (deadline) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of spinning with a timeout of 0. The time
      // left is worked out anew in each round, so interruptions do not extend the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      timeout = static_cast<int>(std::min<decltype(left)>(left, std::numeric_limits<int>::max()));
    }
    pollfd ready[2] = {{socket->fd.get(), POLLIN | POLLRDHUP, 0}, {wake, POLLIN, 0}};
    const int count = ::poll(ready, wake >= 0 ? 2 : 1, timeout);
    if (count < 0 && errno == EINTR) continue;
    // A socket shut down by cancel() or a dropped peer reads as its end.
    if (count < 0 || (wake >= 0 && ready[1].revents != 0)) break;
    if (count > 0 && readStep(socket) == ReadStep::stop) break;
  }
  releaseReading(socket);
}

void ConnectionImpl::sendBarrier(std::function<void()> barrier) {
  std::shared_ptr<Socket> socket;
  std::shared_ptr<SuspendableQueue> queue;
  {
    std::lock_guard lock(mutex_);
    socket = socket_;
    queue = queue_;
  }
  // Without a socket there is nothing to wait for and the barrier goes straight to the queue. The
  // queue is captured, not looked up later, and is still there if the connection goes first.
  auto post = [queue, barrier = std::move(barrier)]() mutable { queue->async(std::move(barrier)); };
  // Once every earlier message has left, the barrier waits for its turn on the queue.
  if (socket)
    socket->writer.afterQueued(std::move(post));
  else
    post();
}

// Hands the watch number back instead of removing the watch, because unwatching waits for a
// running callback that may need mutex_, held here.
std::uint64_t ConnectionImpl::endListenerLocked() {
  listenFd_.reset();
  rendezvousFd_.reset();
  return std::exchange(listenWatch_, 0);
}

void ConnectionImpl::cancel() {
  std::uint64_t listenWatch = 0;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    // A connection never activated still has a suspended queue; without this resume its final
    // event would never be delivered.
    if (!activated_) {
      activated_ = true;
      queue_->resume();
    }
    if (isListener()) {
      listenWatch = endListenerLocked();
      // An invalid connection has had its final event posted already, so cancelling it must not
      // post a second one.
      if (invalid_) return;
      invalid_ = true;
    } else if (invalid_) {
      return;
    }
  }
  if (listenWatch) runtime::Reactor::shared().unwatch(listenWatch);
  if (isListener()) {
    deliverEvent(errorConnectionInvalid(), true);
    return;
  }
  disconnect(nullptr, Reason::cancelled);
}

}  // namespace detail

void setSendStallLimitForTesting(std::chrono::milliseconds limit) { detail::setSendStallLimit(limit); }

using detail::ConnectionImpl;

Connection Connection::from(const Object& object) {
  return object.is(Type::connection) ? Connection(object) : Connection();
}

// Nothing is started here: the service is launched by connectLocked at the first send.
Connection Connection::createService(std::string name) {
  return Connection(Object::adopt(new ConnectionImpl(ConnectionImpl::Kind::serviceClient, std::move(name))));
}

Connection Connection::createMachService(std::string name, MachServiceRole role) {
  auto kind = role == MachServiceRole::listener ? ConnectionImpl::Kind::machListener : ConnectionImpl::Kind::machClient;
  return Connection(Object::adopt(new ConnectionImpl(kind, std::move(name))));
}

Connection Connection::createAnonymousListener() {
  return Connection(Object::adopt(new ConnectionImpl(ConnectionImpl::Kind::anonymousListener, "anonymous")));
}

Connection Connection::createFromEndpoint(const Object& endpoint) {
  if (!endpoint.is(Type::endpoint)) return {};
  auto* impl = new ConnectionImpl(ConnectionImpl::Kind::endpointClient, "endpoint");
  // Set before the object is handed out, as the first send may connect through it.
  impl->clientEndpoint = endpoint;
  return Connection(Object::adopt(impl));
}

Object Connection::endpoint() const { return ConnectionImpl::of(object_)->endpoint(); }
const std::string& Connection::name() const { return ConnectionImpl::of(object_)->name(); }
void Connection::setEventHandler(EventHandler handler) { ConnectionImpl::of(object_)->setEventHandler(std::move(handler)); }
void Connection::setTargetQueue(dispatch::Queue queue) { ConnectionImpl::of(object_)->setTargetQueue(std::move(queue)); }
int Connection::setPeerCodeSigningRequirement(std::string_view requirement) {
  return ConnectionImpl::of(object_)->setRequirement(requirement);
}
void Connection::handleMessagesOnReadingThread() { ConnectionImpl::of(object_)->handleMessagesOnReadingThread(); }
void Connection::activate() { ConnectionImpl::of(object_)->activate(); }
void Connection::suspend() { ConnectionImpl::of(object_)->suspend(); }
void Connection::resume() { ConnectionImpl::of(object_)->resume(); }
void Connection::cancel() { ConnectionImpl::of(object_)->cancel(); }
void Connection::send(const Object& message) { ConnectionImpl::of(object_)->send(message); }
void Connection::sendWithReply(const Object& message, std::optional<dispatch::Queue> replyQueue,
                               ReplyHandler handler) {
  ConnectionImpl::of(object_)->sendWithReply(message, std::move(replyQueue), std::move(handler), false);
}
Object Connection::sendWithReplySync(const Object& message) {
  return ConnectionImpl::of(object_)->sendWithReplySync(message);
}
void Connection::readOnThisThread(const std::function<bool()>& done, int wake,
                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  ConnectionImpl::of(object_)->readOnThisThread(done, wake, deadline);
}
void Connection::sendBarrier(std::function<void()> barrier) { ConnectionImpl::of(object_)->sendBarrier(std::move(barrier)); }
PeerCredentials Connection::peerCredentials() const { return ConnectionImpl::of(object_)->peerCredentials(); }

Object createReply(const Object& request) {
  auto* dictionary = detail::as<detail::DictionaryObject>(request, Type::dictionary);
  // Empty for a message made locally or one whose sender expects no reply. The request is not
  // marked as answered, but a second reply finds its id gone at the requester and is ignored
  // there.
  if (!dictionary || !dictionary->remoteConnection || dictionary->requestId == 0) return {};
  Object reply = Object::dictionary();
  auto* target = detail::asMutable<detail::DictionaryObject>(reply, Type::dictionary);
  target->replyConnection = dictionary->remoteConnection;
  target->replyTo = dictionary->requestId;
  return reply;
}

Connection remoteConnection(const Object& message) {
  auto* dictionary = detail::as<detail::DictionaryObject>(message, Type::dictionary);
  if (!dictionary) return {};
  // A reply yet to be sent names the connection it will travel on, a received message the one it
  // came from. A dictionary that has neither gives an empty Connection.
  return Connection::from(dictionary->replyConnection ? dictionary->replyConnection : dictionary->remoteConnection);
}

}  // namespace quarn::xpc
