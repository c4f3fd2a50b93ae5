#include "fsmodule/channel/channel.h"

#include <atomic>
#include <cerrno>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "platform/runtime/continuation.h"

namespace quarn::channel {

const char* ChannelError::what() const noexcept {
  switch (kind_) {
    case Kind::fuse: return "FUSE error";
    case Kind::closed: return "channel closed";
    case Kind::notConnected: return "channel not connected";
    case Kind::unexpectedState: return "channel in unexpected state";
  }
  return "channel error";
}

std::exception_ptr errnoError(int value) {
  return std::make_exception_ptr(std::system_error(value, std::generic_category()));
}

std::optional<int> errnoValue(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& error) {
    if (error.code().category() == std::generic_category()) return error.code().value();
  } catch (...) {
  }
  return std::nullopt;
}

// ---- notifications -----------------------------------------------------------

std::optional<Notification> NotificationStream::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return finished_ || !buffered_.empty(); });
  if (buffered_.empty()) return std::nullopt;
  auto notification = std::move(buffered_.front());
  buffered_.pop_front();
  return notification;
}

std::optional<Notification> NotificationStream::tryNext() {
  std::lock_guard lock(mutex_);
  if (buffered_.empty()) return std::nullopt;
  auto notification = std::move(buffered_.front());
  buffered_.pop_front();
  return notification;
}

bool NotificationStream::isFinished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void NotificationStream::yield(Notification notification) {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  buffered_.push_back(std::move(notification));
  changed_.notify_one();
}

void NotificationStream::finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  changed_.notify_all();
}

// ---- pending replies ---------------------------------------------------------

namespace {

tl::expected<Reply, std::exception_ptr> toReply(std::uint64_t unique, ReplyResult result) {
  if (!result) return tl::unexpected(result.error());
  return Reply(unique, std::move(*result));
}

}  // namespace

Reply PendingReply::get() {
  auto reply = toReply(request_.unique(), state_->wait());
  if (!reply) std::rethrow_exception(reply.error());
  return std::move(*reply);
}

void PendingReply::onReply(std::function<void(tl::expected<Reply, std::exception_ptr>)> callback) {
  state_->onResolved([unique = request_.unique(), request = request_, callback = std::move(callback)](
                         ReplyResult result) { callback(toReply(unique, std::move(result))); });
}

// ---- the channel -------------------------------------------------------------

struct Channel::Core {
  enum class State { initialized, open, closing, closed };

  explicit Core(std::unique_ptr<Transport> t) : transport(std::move(t)) {}

  std::unique_ptr<Transport> transport;

  // Ordinary operations hold it shared, open() and close() exclusively, so
  // that those run alone after everything started before them, and the state
  // changes only while nothing else runs.
  std::shared_mutex queue;
  State state = State::initialized;
  // Readable from the delivery thread without joining the queue.
  std::atomic<bool> closeBegun{false};

  mutable std::mutex tableMutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<ReplyState>> replies;
  // Once the transport reported that the file system is gone, no reply can
  // come: later requests fail at once with that errno.
  int lostConnection = 0;

  NotificationStream notifications;

  // Removes every pending entry; the caller resolves them outside the lock.
  std::vector<std::shared_ptr<ReplyState>> takeAllLocked() {
    std::vector<std::shared_ptr<ReplyState>> taken;
    taken.reserve(replies.size());
    for (auto& [unique, state] : replies) taken.push_back(std::move(state));
    replies.clear();
    return taken;
  }

  static void failAll(std::vector<std::shared_ptr<ReplyState>> states, const std::exception_ptr& failure) {
    for (auto& state : states) state->resolve(tl::unexpected(failure));
  }

  void transportFailed(int error) {
    if (closeBegun.load(std::memory_order_acquire)) return;
    std::vector<std::shared_ptr<ReplyState>> taken;
    {
      std::lock_guard lock(tableMutex);
      if (error == ENODEV) lostConnection = ENODEV;
      taken = takeAllLocked();
    }
    failAll(std::move(taken), errnoError(error));
  }

  void received(Transport::ReadResult result) {
    if (!result) return transportFailed(result.error());
    const auto& message = *result;
    const auto received = message.count();
    if (received < static_cast<std::int64_t>(sizeof(fuse::fuse_out_header))) return transportFailed(EIO);
    const auto header = message.value<fuse::fuse_out_header>(0);
    // A header that claims another length than arrived is malformed: the
    // records behind it cannot be trusted.
    const bool lengthMatches = static_cast<std::int64_t>(header.len) == received;
    auto body = message.from(static_cast<std::int64_t>(sizeof(fuse::fuse_out_header)));

    if (header.unique == 0) {
      if (header.error < 0 || !lengthMatches) return;
      notifications.yield(Notification(static_cast<fuse::fuse_notify_code>(header.error), std::move(body)));
      return;
    }

    std::shared_ptr<ReplyState> state;
    {
      std::lock_guard lock(tableMutex);
      auto entry = replies.find(header.unique);
      if (entry == replies.end()) return;  // late, or a reply to nothing
      state = std::move(entry->second);
      replies.erase(entry);
    }
    if (!lengthMatches || header.error > 0 || header.error < -4095) {
      state->resolve(tl::unexpected(errnoError(EIO)));
    } else if (header.error == 0) {
      state->resolve(std::move(body));
    } else {
      state->resolve(tl::unexpected(errnoError(-header.error)));
    }
  }
};

Channel::Channel(std::unique_ptr<Transport> transport) : core_(std::make_shared<Core>(std::move(transport))) {}

Channel::~Channel() {
  // Nobody can answer once the channel is gone: no waiter may hang.
  core_->closeBegun.store(true, std::memory_order_release);
  std::vector<std::shared_ptr<ReplyState>> taken;
  {
    std::lock_guard lock(core_->tableMutex);
    taken = core_->takeAllLocked();
  }
  Core::failAll(std::move(taken), std::make_exception_ptr(ChannelError(ChannelError::Kind::closed)));
  core_->notifications.finish();
}

void Channel::open() {
  std::unique_lock barrier(core_->queue);
  if (core_->state != Core::State::initialized) throw ChannelError(ChannelError::Kind::unexpectedState);
  core_->state = Core::State::open;
  std::weak_ptr<Core> weak = core_;
  core_->transport->activate([weak](Transport::ReadResult result) {
    if (auto core = weak.lock()) core->received(std::move(result));
  });
}

void Channel::close() {
  {
    std::unique_lock barrier(core_->queue);
    if (core_->state != Core::State::open) throw ChannelError(ChannelError::Kind::unexpectedState);
    core_->state = Core::State::closing;
    core_->closeBegun.store(true, std::memory_order_release);
  }
  core_->transport->deactivate();
  std::vector<std::shared_ptr<ReplyState>> taken;
  {
    std::lock_guard lock(core_->tableMutex);
    taken = core_->takeAllLocked();
  }
  Core::failAll(std::move(taken), std::make_exception_ptr(ChannelError(ChannelError::Kind::closed)));
  core_->notifications.finish();
  std::unique_lock barrier(core_->queue);
  core_->state = Core::State::closed;
}

void Channel::send(const Message& message) {
  std::shared_lock item(core_->queue);
  if (core_->state != Core::State::open) throw ChannelError(ChannelError::Kind::notConnected);
  {
    std::lock_guard lock(core_->tableMutex);
    if (core_->lostConnection != 0) std::rethrow_exception(errnoError(core_->lostConnection));
  }
  core_->transport->write(message);
}

PendingReply Channel::start(const Request& request) {
  auto state = std::make_shared<ReplyState>();
  std::shared_lock item(core_->queue);
  if (core_->state != Core::State::open) throw ChannelError(ChannelError::Kind::notConnected);
  {
    // The entry exists before the write: the answer may come before the
    // write returns, and must find it.
    std::lock_guard lock(core_->tableMutex);
    if (core_->lostConnection != 0) std::rethrow_exception(errnoError(core_->lostConnection));
    core_->replies.emplace(request.unique(), state);
  }
  try {
    core_->transport->write(request);
  } catch (...) {
    std::lock_guard lock(core_->tableMutex);
    auto entry = core_->replies.find(request.unique());
    if (entry != core_->replies.end() && entry->second == state) core_->replies.erase(entry);
    throw;
  }
  return PendingReply(request, std::move(state));
}

runtime::Async<Reply> Channel::process(Request request, std::chrono::nanoseconds) {
  auto pending = start(request);
  co_return co_await runtime::withThrowingContinuation<Reply>([&pending](runtime::Continuation<Reply> continuation) {
    // Runs on the delivery thread; the resume only posts the task.
    pending.onReply([continuation](tl::expected<Reply, std::exception_ptr> reply) {
      if (reply) {
        continuation.resume(std::move(*reply));
      } else {
        continuation.resumeThrowing(reply.error());
      }
    });
  });
}

Reply Channel::processAndWait(const Request& request) { return start(request).get(); }

void Channel::interrupt(const Request&) {
  std::shared_lock item(core_->queue);
  if (core_->state != Core::State::open) throw ChannelError(ChannelError::Kind::notConnected);
}

NotificationStream& Channel::notifications() { return core_->notifications; }

std::size_t Channel::pendingCount() const {
  std::lock_guard lock(core_->tableMutex);
  return core_->replies.size();
}

}  // namespace quarn::channel
