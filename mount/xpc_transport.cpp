#include "mount/xpc_transport.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>

#include "mount/mount_log.h"
#include "platform/system/errno.h"

namespace quarn::mount {
namespace {

struct ParseFailure {
  const char* message;
};

// [shared memory, int64 n]: the first n bytes (n at least 1) of the mapping.
MutableBuffer mapElement(const xpc::Object& element, xpc::MappedRegion::Access access,
                         std::vector<xpc::MappedRegion>& mappings, const char* failure) {
  if (!element.is(xpc::Type::array) || element.count() < 2) throw ParseFailure{failure};
  auto region = element.at(0);
  auto count = element.at(1);
  if (!region.is(xpc::Type::sharedMemory) || !count.is(xpc::Type::int64) || count.int64Value() < 1) {
    throw ParseFailure{failure};
  }
  auto mapping = xpc::MappedRegion::map(region, access);
  if (!mapping || mapping->length() < 1 ||
      static_cast<std::uint64_t>(count.int64Value()) > mapping->length()) {
    throw ParseFailure{failure};  // the mapping, if any, is unmapped here
  }
  MutableBuffer buffer{mapping->address(), static_cast<std::size_t>(count.int64Value())};
  mappings.push_back(std::move(*mapping));
  return buffer;
}

}  // namespace

std::shared_ptr<XPCMessage> XPCMessage::parse(const xpc::Object& dictionary) {
  auto message = std::make_shared<XPCMessage>();
  try {
    auto body = dictionary.get("body");
    if (!body.is(xpc::Type::array)) throw ParseFailure{"Message body is missing"};
    if (body.count() == 0) throw ParseFailure{"Message body is empty"};
    message->bodyBuffers_.reserve(body.count());
    for (std::size_t i = 0; i < body.count(); ++i) {
      auto element = body.at(i);
      MutableBuffer buffer;
      if (element.is(xpc::Type::data)) {
        if (element.dataBytes() == nullptr || element.length() < 1) throw ParseFailure{"Message body buffer is empty"};
        // The dictionary is this message's own and lives as long as it does.
        buffer = {const_cast<void*>(element.dataBytes()), element.length()};
      } else if (element.is(xpc::Type::array)) {
        // Copy-on-write: the file system may edit its request in place, as
        // it may inline bytes, and the sender never sees it.
        buffer = mapElement(element, xpc::MappedRegion::Access::copyOnWrite, message->mappings_,
                            "Failed to map message body buffer");
      } else {
        throw ParseFailure{"Unexpected message body buffer type"};
      }
      if (buffer.length > static_cast<std::size_t>(std::numeric_limits<ssize_t>::max() - message->bodyByteCount_)) {
        throw ParseFailure{"Failed to map message body buffer"};
      }
      message->bodyByteCount_ += static_cast<ssize_t>(buffer.length);
      message->bodyBuffers_.push_back(buffer);
    }
    if (message->bodyBuffers_.front().length < kFuseInHeaderSize) {
      throw ParseFailure{"First message body buffer is too small for header"};
    }
    auto reply = dictionary.get("reply");
    if (reply) {
      message->replyBuffer_ = mapElement(reply, xpc::MappedRegion::Access::readWrite, message->mappings_,
                                         "Failed to map message reply buffer");
    }
  } catch (const ParseFailure& failure) {
    mountLogger().error("%s", std::string(failure.message));
    return nullptr;  // the mappings made so far go with the message
  }
  message->object_ = dictionary;
  return message;
}

std::shared_ptr<XPCTransport> XPCTransport::make() { return std::shared_ptr<XPCTransport>(new XPCTransport); }

XPCTransport::XPCTransport()
    : listener_(xpc::Connection::createAnonymousListener()),
      wake_(system::UniqueFd::adopt(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))) {}

// Nothing can serve the listener or the module's connection once the
// transport is gone (their handlers hold it weakly), so they end with it.
XPCTransport::~XPCTransport() {
  listener_.cancel();
  if (auto connection = connection_.value(); connection && *connection) connection->cancel();
}

void XPCTransport::activate() {
  std::weak_ptr<XPCTransport> weak = weak_from_this();
  listener_.setEventHandler([weak](const xpc::Object& event) {
    if (auto transport = weak.lock()) transport->handleListenerEvent(event);
  });
  listener_.activate();
}

void XPCTransport::handleListenerEvent(const xpc::Object& event) {
  if (event.is(xpc::Type::connection)) {
    handle(xpc::Connection::from(event));
  } else if (event == xpc::errorConnectionInvalid()) {
    invalidate();
    connection_.resolve(xpc::Connection());
  }
}

void XPCTransport::handle(xpc::Connection connection) {
  if (connection_.isResolved()) {
    mountLogger().error("%s", std::string("Refused another connection from file system extension"));
    connection.cancel();
    return;
  }
  std::weak_ptr<XPCTransport> weak = weak_from_this();
  connection.setEventHandler([weak](const xpc::Object& event) {
    if (auto transport = weak.lock()) transport->handlePeerEvent(event);
  });
  // The handler only queues the message for the file system's threads: the
  // thread that read it can do that, one hand-off sooner than the queue.
  connection.handleMessagesOnReadingThread();
  {
    std::lock_guard lock(mutex_);
    peer_ = connection;
  }
  connection.activate();
  mountLogger().info("%s", std::string("Connection to file system extension established"));
  connection_.resolve(std::move(connection));
}

void XPCTransport::handlePeerEvent(const xpc::Object& event) {
  if (event.is(xpc::Type::dictionary)) {
    if (auto message = XPCMessage::parse(event)) {
      bool hold = false;
      bool notify = true;
      xpc::Connection peer;
      {
        std::lock_guard lock(mutex_);
        state_.queuedRegions += message->regionCount();
        state_.received.push_back(std::move(message));
        if (!state_.peerHeld && (state_.received.size() >= kMaximumQueuedMessages ||
                                 state_.queuedRegions >= kMaximumQueuedRegions)) {
          state_.peerHeld = hold = true;
          peer = peer_;
        }
        if (state_.readerActive) {
          if (state_.reader == std::this_thread::get_id() && !state_.readerHasOne) {
            state_.readerHasOne = true;  // the reader takes it on its return
            notify = false;
          } else if (state_.reader != std::this_thread::get_id()) {
            wakeReaderLocked();  // it may be the only taker, asleep on the socket
          }
        }
      }
      // Woken after the lock is let go: a thread woken under it would only
      // block on it again, one more sleep and wake-up per request.
      if (notify) condition_.notify_one();
      if (hold) peer.suspend();
      return;
    }
    mountLogger().info("%s", std::string("Received illegal message from file system extension"));
    invalidate();
  } else if (event == xpc::errorConnectionInvalid()) {
    mountLogger().info("%s", std::string("Connection to file system extension invalidated"));
    invalidate();
  }
}

void XPCTransport::invalidate() {
  std::lock_guard lock(mutex_);
  state_.isInvalid = true;
  wakeReaderLocked();
  condition_.notify_all();
}

void XPCTransport::wakeReaderLocked() {
  if (!state_.readerActive || state_.readerWoken) return;
  state_.readerWoken = true;
  const std::uint64_t one = 1;
  // Cannot fail short of a full counter, which a reader that drains it never lets happen.
  [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
}

void XPCTransport::deactivate() {
  auto connection = connection_.value();
  if (connection && *connection) {
    // Replies sent before the deactivation leave first.
    auto listener = listener_;
    connection->sendBarrier([listener]() mutable { listener.cancel(); });
  } else {
    listener_.cancel();
  }
}

std::int32_t XPCTransport::getFlags() {
  std::lock_guard lock(mutex_);
  return state_.flags;
}

void XPCTransport::setFlags(std::int32_t flags) {
  std::lock_guard lock(mutex_);
  state_.flags = flags;
}

void XPCTransport::interrupt() {
  std::lock_guard lock(mutex_);
  ++state_.interruptGeneration;
  wakeReaderLocked();
  condition_.notify_all();
}

bool XPCTransport::waitForNextMessage(const Deadline& deadline) {
  std::unique_lock lock(mutex_);
  return awaitRequest(lock, state_.interruptGeneration, deadline);
}

bool XPCTransport::awaitRequest(std::unique_lock<std::mutex>& lock, std::uint64_t generation,
                                const Deadline& deadline) {
  // After a turn at reading the socket that brought nothing, the next turn
  // sleeps until a request is queued: the socket could not be taken over
  // (ended, held back, read by another) and the reactor reads it.
  bool mayRead = true;
  for (;;) {
    if (!state_.received.empty()) return true;
    if (state_.isInvalid) throw system::Errno(ENODEV);
    if (state_.interruptGeneration != generation) throw system::Errno(EINTR);
    if (deadline.kind == Deadline::Kind::immediate) return false;
    if (deadline.kind == Deadline::Kind::at && Deadline::Clock::now() >= deadline.when) return false;
    if (mayRead && !state_.readerActive && wake_) {
      readHere(lock, deadline);
      mayRead = false;
      continue;
    }
    ++state_.sleepers;
    const bool timedOut = deadline.kind == Deadline::Kind::forever
                              ? (condition_.wait(lock), false)
                              : condition_.wait_until(lock, deadline.when) == std::cv_status::timeout;
    --state_.sleepers;
    if (timedOut) return !state_.received.empty();
    mayRead = true;
  }
}

void XPCTransport::readHere(std::unique_lock<std::mutex>& lock, const Deadline& deadline) {
  auto peer = peer_;
  if (!peer) return;
  state_.readerActive = true;
  state_.reader = std::this_thread::get_id();
  state_.readerHasOne = false;
  lock.unlock();
  std::optional<Deadline::Clock::time_point> until;
  if (deadline.kind == Deadline::Kind::at) until = deadline.when;
  peer.readOnThisThread(
      [this] {
        std::lock_guard guard(mutex_);
        return !state_.received.empty() || state_.readerWoken;
      },
      wake_.get(), until);
  lock.lock();
  state_.readerActive = false;
  if (state_.readerWoken) {
    std::uint64_t count = 0;
    [[maybe_unused]] auto drained = ::read(wake_.get(), &count, sizeof count);
    state_.readerWoken = false;
  }
}

// Takes the first queued request; the lock is held. Lets a held peer go on
// once the queue is below half of both limits.
std::shared_ptr<Message> XPCTransport::take() {
  auto message = std::move(state_.received.front());
  state_.received.pop_front();
  state_.queuedRegions -= message->regionCount();
  if (state_.peerHeld && state_.received.size() <= kMaximumQueuedMessages / 2 &&
      state_.queuedRegions <= kMaximumQueuedRegions / 2) {
    state_.peerHeld = false;
    // Resuming only marks the connection; its events come on its own queue.
    peer_.resume();
  }
  return message;
}

std::size_t XPCTransport::queuedCountForTesting() {
  std::lock_guard lock(mutex_);
  return state_.received.size();
}

bool XPCTransport::isPeerHeldForTesting() {
  std::lock_guard lock(mutex_);
  return state_.peerHeld;
}

bool XPCTransport::isAThreadWaitingForTesting() {
  std::lock_guard lock(mutex_);
  return state_.readerActive || state_.sleepers > 0;
}

std::shared_ptr<Message> XPCTransport::nextMessage() {
  std::unique_lock lock(mutex_);
  if (!state_.received.empty()) return take();
  if (state_.isInvalid) throw system::Errno(ENODEV);
  if (state_.flags & kChannelFlagNonBlocking) throw system::Errno(EAGAIN);
  awaitRequest(lock, state_.interruptGeneration, Deadline::forever());
  return take();
}

ssize_t XPCTransport::send(std::span<const ConstBuffer> message) {
  auto connection = connection_.wait();
  if (!connection) throw system::Errno(ENODEV);
  auto body = xpc::Object::array();
  std::size_t total = 0;
  for (const auto& buffer : message) {
    body.append(xpc::Object::data(buffer.start, buffer.length));
    total += buffer.length;
  }
  auto dictionary = xpc::Object::dictionary();
  dictionary.set("body", std::move(body));
  connection.send(dictionary);
  return static_cast<ssize_t>(total);
}

}  // namespace quarn::mount
