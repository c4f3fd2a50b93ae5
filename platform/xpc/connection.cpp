#include "platform/xpc/connection.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>

#include <fcntl.h>
#include <sys/epoll.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/log/logger.h"
#include "platform/xpc/connection_impl.h"
#include "platform/runtime/reactor.h"
#include "platform/xpc/service_launcher.h"
#include "platform/xpc/socket_io.h"

namespace quarn::xpc {
namespace detail {
namespace {

const quarn::log::Logger& logger() {
  static const quarn::log::Logger instance("kx.quarn", "platform.xpc");
  return instance;
}

// Reads per wake-up before the reactor turns to other sockets.
constexpr int readsPerWakeup = 32;
}  // namespace

std::atomic<long> sendStallLimitMilliseconds{60'000};

namespace {

std::optional<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

system::UniqueFd connectedStreamSocket(const std::string& path) {
  auto address = unixAddress(path);
  system::UniqueFd fd = system::UniqueFd::adopt(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || !address) return {};
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0)
    if (errno != EINTR) return {};
  return fd;
}

system::UniqueFd boundListeningSocket(const std::string& path) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  auto address = unixAddress(path);
  system::UniqueFd fd = system::UniqueFd::adopt(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || !address) return {};
  ::unlink(path.c_str());  // a socket left behind by an earlier run
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0) return {};
  // Whether a peer may call is the server's decision (its requirement), not the file mode's.
  ::chmod(path.c_str(), 0666);
  if (::listen(fd.get(), SOMAXCONN) != 0) return {};
  return fd;
}

}  // namespace

Socket::Socket(system::UniqueFd f) : fd(std::move(f)) {
  // Room for a large message in one go: fewer wake-ups of both sides.
  int size = 1 << 20;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // A live peer's reader drains its socket whatever its handlers do; one that
  // stops reading for this long would otherwise hold the sending thread for ever.
  long milliseconds = sendStallLimitMilliseconds.load();
  timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

ConnectionImpl::ConnectionImpl(Kind kind, std::string name)
    : ObjectBase(Type::connection), kind_(kind), name_(std::move(name)) {
  queue_ = SuspendableQueue::create("kx.quarn.xpc.connection." + name_, dispatch::Queue::global());
  queue_->suspend();  // nothing is delivered before activation
  if (kind_ == Kind::anonymousListener) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0) {
      listenFd_ = system::UniqueFd::adopt(pair[0]);
      rendezvousFd_ = system::UniqueFd::adopt(pair[1]);
    } else {
      logger().error("Failed to create a rendezvous socket: %s", std::strerror(errno));
    }
  }
}

ConnectionImpl::~ConnectionImpl() {
  if (socket_) {
    ::shutdown(socket_->fd.get(), SHUT_RDWR);
  }
}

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
  auto frame = wire::encodeFrame(peer->refused_ ? wire::FrameKind::refused : wire::FrameKind::hello, 0, Object());
  io::writeFrame(fd.get(), *frame);
  if (peer->refused_) ::shutdown(fd.get(), SHUT_RDWR);
  peer->socket_ = std::make_shared<Socket>(std::move(fd));
  peer->socket_->checkedPeer = std::move(checked);
  peer->socket_->cleared = true;  // the accepting side speaks first
  return object;
}

void ConnectionImpl::setEventHandler(EventHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void ConnectionImpl::setTargetQueue(dispatch::Queue queue) {
  std::lock_guard lock(mutex_);
  if (activated_) return;  // the target is fixed once events flow
  queue_ = SuspendableQueue::create(queue_->label(), std::move(queue));
  queue_->suspend();
}

int ConnectionImpl::setRequirement(std::string_view requirement) {
  auto evaluator = peerRequirementEvaluator();
  if (requirement.empty() || (evaluator && !evaluator->isValid(requirement))) return EINVAL;
  std::lock_guard lock(mutex_);
  requirement_ = std::string(requirement);
  return 0;
}

void ConnectionImpl::setFinishedObserver(std::function<void()> observer) {
  std::lock_guard lock(mutex_);
  finished_ = std::move(observer);
}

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
    deliverEvent(errorPeerCodeSigningRequirement(), false);
    deliverEvent(errorConnectionInvalid(), true);
    return;
  }
  if (socket_) watchLocked(socket_);
}

void ConnectionImpl::suspend() { queue_->suspend(); }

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
    listenFd_ = inheritedListenerFd(name_);
    if (!listenFd_) listenFd_ = boundListeningSocket(machServiceSocketPath(name_));
    if (!listenFd_) {
      logger().error("Failed to listen on Mach service %s: %s", name_.c_str(), std::strerror(errno));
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
  listenWatch_ = runtime::Reactor::shared().watch(listenFd_.get(), EPOLLIN, [self = self()](std::uint32_t) {
    auto* impl = static_cast<ConnectionImpl*>(self.raw());
    if (!impl->onListenerReadable()) return;
    std::lock_guard lock(impl->mutex_);
    if (impl->listenWatch_) runtime::Reactor::shared().rearm(impl->listenWatch_);
  });
}

bool ConnectionImpl::onListenerReadable() {
  for (int i = 0; i < readsPerWakeup; ++i) {
    system::UniqueFd peerFd;
    std::string requirement;
    {
      std::lock_guard lock(mutex_);
      if (!listenFd_) return false;
      if (kind_ == Kind::machListener)
        peerFd = system::UniqueFd::adopt(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      else
        peerFd = io::receiveDescriptor(listenFd_.get());
      requirement = requirement_;
    }
    if (!peerFd) return true;
    if (kind_ == Kind::machListener) {
      // The accepted socket inherits nothing we want: blocking writes, non-blocking reads per call.
      int flags = ::fcntl(peerFd.get(), F_GETFL);
      ::fcntl(peerFd.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    // Checking the peer's code may mean hashing its executable: do it on the
    // listener's queue, not on the thread that serves every socket.
    queue_->async([self = self(), fd = std::make_shared<system::UniqueFd>(std::move(peerFd)), requirement] {
      static_cast<ConnectionImpl*>(self.raw())->invokeHandler(acceptPeer(std::move(*fd), requirement), false);
    });
  }
  return true;
}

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
      if (io::sendDescriptor(endpoint->rendezvous.get(), theirs.get()) == 0) fd = std::move(mine);
      break;
    }
    case Kind::machClient:
      fd = connectedStreamSocket(machServiceSocketPath(name_));
      break;
    case Kind::serviceClient:
      if (auto launched = launchService(name_)) {
        fd = std::move(launched->socket);
        servicePid = launched->pid;
      } else {
        logger().error("Failed to start XPC service %s: %s", name_.c_str(), std::strerror(errno));
      }
      break;
    default:
      break;
  }
  if (!fd) {
    // Nothing to reach: the connection can never be used.
    invalid_ = true;
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, entry] : pending) deliverReply(std::move(entry), errorConnectionInvalid());
    deliverEvent(errorConnectionInvalid(), true);
    return nullptr;
  }
  socket_ = std::make_shared<Socket>(std::move(fd));
  if (servicePid) credentials_ = PeerCredentials{servicePid, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  if (activated_) watchLocked(socket_);
  return socket_;
}

void ConnectionImpl::watchLocked(const std::shared_ptr<Socket>& socket) {
  if (socket->watch) return;
  std::weak_ptr<Socket> weak = socket;
  socket->watch = runtime::Reactor::shared().watch(socket->fd.get(), EPOLLIN | EPOLLRDHUP, [self = self(), weak](std::uint32_t) {
    auto socket = weak.lock();
    auto* impl = static_cast<ConnectionImpl*>(self.raw());
    if (!socket || !impl->onReadable(socket)) return;
    std::lock_guard lock(impl->mutex_);
    if (socket->watch) runtime::Reactor::shared().rearm(socket->watch);
  });
}

bool ConnectionImpl::onReadable(const std::shared_ptr<Socket>& socket) {
  for (int i = 0; i < readsPerWakeup; ++i) {
    std::string problem;
    socket->lastCredentials.reset();
    auto outcome = io::readSome(socket->fd.get(), socket->reader, socket->lastCredentials, problem);
    if (outcome == io::ReadOutcome::progressed && socket->checkedPeer &&
        !isCheckedPeer(*socket->checkedPeer, socket->lastCredentials)) {
      disconnect(socket, Reason::requirement);
      return false;
    }
    while (auto frame = socket->reader.pop()) handleFrame(socket, std::move(*frame));
    switch (outcome) {
      case io::ReadOutcome::wouldBlock: return true;
      case io::ReadOutcome::progressed: continue;
      case io::ReadOutcome::endOfStream: disconnect(socket, Reason::peerGone); return false;
      case io::ReadOutcome::failed:
      case io::ReadOutcome::malformed:
        logger().error("Dropping connection %s after a malformed stream: %s", name_.c_str(), problem.c_str());
        disconnect(socket, Reason::peerGone);
        return false;
    }
  }
  return true;
}

void ConnectionImpl::handleFrame(const std::shared_ptr<Socket>& socket, wire::FrameReader::Frame frame) {
  auto kind = static_cast<wire::FrameKind>(frame.header.kind);
  bool greeting = kind == wire::FrameKind::hello || kind == wire::FrameKind::refused;
  if (kind_ != Kind::peer && greeting == socket->greeted) {
    // The accepting side speaks first, exactly once: anything else could
    // bypass the check of the server's code.
    logger().error("Dropping connection %s: %s", name_.c_str(),
                   greeting ? "a second greeting" : "a message before the greeting");
    disconnect(socket, Reason::peerGone);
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
    if (!refused && !requirement.empty()) refused = !checkGreetingPeer(socket->lastCredentials, requirement);
    if (refused) {
      disconnect(socket, Reason::requirement);
      return;
    }
    releaseHeld(socket);
    return;
  }
  std::vector<system::UniqueFd> fds = std::move(frame.fds);
  auto bytes = std::span<const std::uint8_t>(frame.body.get(), frame.header.bodyLength);
  auto body = wire::decodeBody(bytes, std::shared_ptr<const void>(frame.body, frame.body.get()), fds);
  if (!body || !body->is(Type::dictionary)) {
    logger().error("Dropping connection %s after an undecodable message: %s", name_.c_str(),
                   body ? "not a dictionary" : body.error().c_str());
    disconnect(socket, Reason::peerGone);
    return;
  }
  if (kind == wire::FrameKind::reply) {
    std::optional<Pending> pending;
    {
      std::lock_guard lock(mutex_);
      if (auto it = pending_.find(frame.header.id); it != pending_.end()) {
        pending = std::move(it->second);
        pending_.erase(it);
      }
    }
    if (pending) deliverReply(std::move(*pending), std::move(*body));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (socket != socket_ || refused_) return;
  }
  auto* dictionary = asMutable<DictionaryObject>(*body, Type::dictionary);
  dictionary->remoteConnection = self();
  dictionary->requestId = frame.header.id;
  deliverEvent(std::move(*body), false);
}

void ConnectionImpl::disconnect(const std::shared_ptr<Socket>& socket, Reason reason) {
  std::map<std::uint64_t, Pending> pending;
  Object event;
  bool final = false;
  std::uint64_t watch = 0;
  {
    std::lock_guard lock(mutex_);
    if (reason != Reason::cancelled && socket != socket_) return;
    if (socket_) {
      watch = std::exchange(socket_->watch, 0);
      ::shutdown(socket_->fd.get(), SHUT_RDWR);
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
  // Outside the lock: unwatching waits for a running callback, which may need it.
  if (watch) runtime::Reactor::shared().unwatch(watch);
  for (auto& [id, entry] : pending) deliverReply(std::move(entry), event);
  deliverEvent(event, final);
  if (reason == Reason::requirement) deliverEvent(errorConnectionInvalid(), true);
}

void ConnectionImpl::deliverEvent(Object event, bool final) {
  queue_->async([self = self(), event = std::move(event), final] {
    static_cast<ConnectionImpl*>(self.raw())->invokeHandler(event, final);
  });
}

void ConnectionImpl::invokeHandler(const Object& event, bool final) {
  EventHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (handler) handler(event);
  if (!final) return;
  std::function<void()> finished;
  {
    std::lock_guard lock(mutex_);
    handler_ = nullptr;  // the handler often holds its owner, which holds us
    finished = std::move(finished_);
  }
  handler = nullptr;
  if (finished) finished();
}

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

void ConnectionImpl::transmit(wire::FrameKind kind, std::uint64_t id, const Object& body, std::optional<Pending> pending) {
  auto frame = wire::encodeFrame(kind, id, body);
  if (!frame) {
    logger().error("Failed to send a message on %s: %s", name_.c_str(), frame.error().c_str());
    if (pending) deliverReply(std::move(*pending), errorConnectionInvalid());
    return;
  }
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_ && !invalid_) socket = connectLocked();
    if (socket && pending) {
      id = nextRequestId_++;
      pending_.emplace(id, std::move(*pending));
      pending.reset();
    }
  }
  if (!socket) {
    if (pending) deliverReply(std::move(*pending), errorConnectionInvalid());
    return;
  }
  if (kind == wire::FrameKind::message && id != 0) frame->setId(id);
  std::lock_guard sendLock(socket->sendMutex);
  if (!socket->cleared) {
    socket->held.push_back(std::move(*frame));
    return;
  }
  writeLocked(*socket, *frame);
}

void ConnectionImpl::writeLocked(Socket& socket, const wire::EncodedFrame& frame) {
  // A failed write needs no report here: the reader sees the peer go away.
  int error = io::writeFrame(socket.fd.get(), frame);
  if (error == EAGAIN || error == EWOULDBLOCK) {
    // Half a frame may have left: the stream cannot be used any more.
    logger().error("Dropping connection %s: the peer stopped reading", name_.c_str());
    ::shutdown(socket.fd.get(), SHUT_RDWR);
  }
}

void ConnectionImpl::releaseHeld(const std::shared_ptr<Socket>& socket) {
  {
    std::lock_guard sendLock(socket->sendMutex);
    if (socket->held.empty()) {
      socket->cleared = true;
      return;
    }
  }
  // Writing may wait for a slow reader: not on the thread that serves every socket.
  dispatch::Queue::global().async([self = self(), socket] {
    std::lock_guard sendLock(socket->sendMutex);
    for (auto& frame : socket->held) static_cast<ConnectionImpl*>(self.raw())->writeLocked(*socket, frame);
    socket->held.clear();
    socket->cleared = true;
  });
}

void ConnectionImpl::send(const Object& message) {
  if (!message.is(Type::dictionary)) {
    logger().error("Refusing to send a %s on %s: messages are dictionaries", message ? typeName(*message.type()).data() : "nothing",
                   name_.c_str());
    return;
  }
  auto* dictionary = as<DictionaryObject>(message, Type::dictionary);
  if (dictionary->replyConnection) {
    // A reply travels back on the connection its request came from.
    auto* target = of(dictionary->replyConnection);
    target->transmit(wire::FrameKind::reply, dictionary->replyTo, message, std::nullopt);
    return;
  }
  transmit(wire::FrameKind::message, 0, message, std::nullopt);
}

void ConnectionImpl::sendWithReply(const Object& message, std::optional<dispatch::Queue> queue, ReplyHandler handler,
                                   bool inlineDelivery) {
  Pending pending{std::move(queue), inlineDelivery, std::move(handler)};
  if (!message.is(Type::dictionary)) {
    logger().error("Refusing to send a non-dictionary message on %s", name_.c_str());
    deliverReply(std::move(pending), errorConnectionInvalid());
    return;
  }
  transmit(wire::FrameKind::message, 0, message, std::move(pending));
}

void ConnectionImpl::sendBarrier(std::function<void()> barrier) {
  // Sends complete before they return, so every earlier message has been
  // handed to the socket; the barrier only has to wait for its turn on the queue.
  queue_->async(std::move(barrier));
}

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
    if (!activated_) {
      activated_ = true;
      queue_->resume();
    }
    if (isListener()) {
      listenWatch = endListenerLocked();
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

void setSendStallLimitForTesting(std::chrono::milliseconds limit) {
  detail::sendStallLimitMilliseconds.store(static_cast<long>(limit.count()));
}

using detail::ConnectionImpl;

Connection Connection::from(const Object& object) {
  return object.is(Type::connection) ? Connection(object) : Connection();
}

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
  auto promise = std::make_shared<std::promise<Object>>();
  auto future = promise->get_future();
  ConnectionImpl::of(object_)->sendWithReply(
      message, std::nullopt, [promise](const Object& reply) { promise->set_value(reply); }, true);
  return future.get();
}
void Connection::sendBarrier(std::function<void()> barrier) { ConnectionImpl::of(object_)->sendBarrier(std::move(barrier)); }
PeerCredentials Connection::peerCredentials() const { return ConnectionImpl::of(object_)->peerCredentials(); }

Object createReply(const Object& request) {
  auto* dictionary = detail::as<detail::DictionaryObject>(request, Type::dictionary);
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
  return Connection::from(dictionary->replyConnection ? dictionary->replyConnection : dictionary->remoteConnection);
}

}  // namespace quarn::xpc
