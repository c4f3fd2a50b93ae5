#include "fsmodule/channel/channel.h"

#include <atomic>
#include <cerrno>
#include <functional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "fsmodule/channel/channel_log.h"
#include "foundation/async_task_queue.h"
#include "foundation/protected.h"
#include "platform/runtime/main.h"
#include "platform/runtime/task.h"
#include "platform/system/errno.h"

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

namespace {

std::exception_ptr errnoError(int value) { return std::make_exception_ptr(system::Errno(value)); }

}  // namespace

// ---- notifications -----------------------------------------------------------

void NotificationStream::Budget::giveBack(std::int64_t size) {
  std::lock_guard lock(mutex);
  --count;
  bytes -= size;
}

void NotificationStream::yield(Notification notification) const {
  const std::int64_t size = notification.count();
  bool fits = false;
  bool firstDrop = false;
  {
    std::lock_guard lock(budget_->mutex);
    fits = budget_->count < kMaximumCount && size <= kMaximumBytes - budget_->bytes;
    if (fits) {
      ++budget_->count;
      budget_->bytes += size;
    } else {
      firstDrop = !std::exchange(budget_->dropLogged, true);
    }
  }
  if (fits) {
    if (!producer_.yield(std::move(notification))) budget_->giveBack(size);
    return;
  }
  if (firstDrop) {
    channelLogger().error(
        "Dropping notifications from the file system: at most %zu (%lld bytes) wait unread; this one (type %u, "
        "%lld bytes) and every later one beyond that are dropped",
        kMaximumCount, static_cast<long long>(kMaximumBytes), static_cast<unsigned>(notification.type()),
        static_cast<long long>(size));
  }
}

runtime::Async<std::optional<Notification>> NotificationStream::taken(Stream stream, std::shared_ptr<Budget> budget) {
  runtime::Async<std::optional<Notification>> waiting = stream.next();
  std::optional<Notification> notification = co_await std::move(waiting);
  if (notification) budget->giveBack(notification->count());
  co_return notification;
}

runtime::Async<std::optional<Notification>> NotificationStream::next() const { return taken(stream_, budget_); }

std::optional<Notification> NotificationStream::tryNext() const {
  auto notification = stream_.tryNext();
  if (notification) budget_->giveBack(notification->count());
  return notification;
}

// ---- pending replies ---------------------------------------------------------

namespace {

runtime::Async<Reply> replyOf(std::uint64_t unique, std::shared_ptr<PendingReply::Future> future) {
  auto waiting = future->valueAwaiter();
  DiscontiguousData body = co_await waiting;
  co_return Reply(unique, std::move(body));
}

}  // namespace

runtime::Async<Reply> PendingReply::reply() const { return replyOf(request_.unique(), future_); }

namespace {

runtime::Async<Reply> replyBefore(std::uint64_t unique, std::shared_ptr<PendingReply::Future> future,
                                  time::Instant deadline, const time::Clock& clock) {
  runtime::Async<DiscontiguousData> waiting = future->get(deadline, std::nullopt, clock);
  DiscontiguousData body = co_await std::move(waiting);
  co_return Reply(unique, std::move(body));
}

}  // namespace

runtime::Async<Reply> PendingReply::reply(time::Instant deadline, const time::Clock& clock) const {
  return replyBefore(request_.unique(), future_, deadline, clock);
}

Reply PendingReply::get() const { return runtime::blockingWait(reply()); }

// ---- the channel -------------------------------------------------------------

struct Channel::Core {
  enum class State { initialized, open, closing, closed };

  struct Table {
    using Promises = std::unordered_map<std::uint64_t, PendingReply::Future::Promise>;
    Promises promises;
    // The entry of the last reply taken out, reused by the next request: a
    // caller that waits for one reply at a time allocates no entry.
    Promises::node_type spare;
    // Once the transport reported that the file system is gone, no reply can
    // come: later requests fail at once with that errno.
    int lostConnection = 0;

    // A second request under the same identifier takes the entry over.
    void add(std::uint64_t unique, const PendingReply::Future::Promise& promise) {
      if (spare.empty()) {
        promises.insert_or_assign(unique, promise);
        return;
      }
      spare.key() = unique;
      spare.mapped() = promise;
      auto inserted = promises.insert(std::move(spare));
      if (inserted.inserted) return;
      inserted.position->second = promise;
      spare = std::move(inserted.node);
    }

    std::optional<PendingReply::Future::Promise> take(std::uint64_t unique) {
      auto entry = promises.find(unique);
      if (entry == promises.end()) return std::nullopt;  // late, or a reply to nothing
      auto node = promises.extract(entry);
      std::optional<PendingReply::Future::Promise> taken(std::move(node.mapped()));
      spare = std::move(node);
      return taken;
    }
  };

  explicit Core(std::unique_ptr<Transport> t) : transport(std::move(t)) {}

  std::unique_ptr<Transport> transport;
  foundation::AsyncTaskQueue queue{foundation::AsyncTaskQueue::Mode::concurrent, true};
  // An ordinary operation runs at once in the calling task, without the
  // queue's hand-offs, while nothing (barrier or queued operation) is ahead
  // of it; barriers then wait for it on the gate. The others queue. The
  // operations themselves never suspend, so the gate is held only briefly.
  std::shared_mutex gate;
  std::atomic<int> ahead{0};
  // Written only by barriers, which hold the gate alone.
  State state = State::initialized;
  // Readable from the delivery thread without joining the queue.
  std::atomic<bool> closeBegun{false};
  // Promises are taken out under the lock and resolved after it is left: a
  // resolved task may continue on the resolving thread (the reading thread
  // runs it right after the read), and the writers registering requests
  // need not wait for a waiter's wake-up.
  foundation::Protected<Table> replies{Table{}};
  NotificationStream notifications;

  // Runs an ordinary operation at once when nothing is ahead of it; false
  // when it has to queue (queued()). Called without a coroutine or a
  // std::function of its own: most requests take this way.
  template <class Body>
  bool runAtOnce(Body& body) {
    if (ahead.load(std::memory_order_acquire) != 0) return false;
    std::shared_lock lock(gate);
    if (ahead.load(std::memory_order_acquire) != 0) return false;
    body();
    return true;
  }

  static runtime::Async<void> ordinary(std::shared_ptr<Core> core, std::function<void()> body) {
    if (core->runAtOnce(body)) co_return;
    runtime::Async<void> waiting = queued(std::move(core), std::move(body));
    co_await std::move(waiting);
  }

  // An ordinary operation behind a barrier or other queued work.
  static runtime::Async<void> queued(std::shared_ptr<Core> core, std::function<void()> body) {
    core->ahead.fetch_add(1, std::memory_order_acq_rel);
    auto item = [core, body]() -> runtime::Async<void> {
      core->ahead.fetch_sub(1, std::memory_order_acq_rel);
      std::shared_lock lock(core->gate);
      body();
      co_return;
    };
    runtime::Async<void> queued = core->queue.sync(false, std::move(item));
    co_await std::move(queued);
  }

  static runtime::Async<void> barrier(std::shared_ptr<Core> core, std::function<void()> body) {
    core->ahead.fetch_add(1, std::memory_order_acq_rel);
    auto item = [core, body]() -> runtime::Async<void> {
      struct Done {
        Core& core;
        ~Done() { core.ahead.fetch_sub(1, std::memory_order_acq_rel); }
      } done{*core};
      std::unique_lock lock(core->gate);
      body();
      co_return;
    };
    runtime::Async<void> queued = core->queue.sync(true, std::move(item));
    co_await std::move(queued);
  }

  void requireOpen() const {
    if (state != State::open) throw ChannelError(ChannelError::Kind::notConnected);
    // Still open, but the channel was released and its waiters failed: a
    // request registered now would wait for ever.
    if (closeBegun.load(std::memory_order_acquire)) throw ChannelError(ChannelError::Kind::closed);
  }

  // Registers `promise` under the request's identifier, then writes the
  // request. The entry exists before the write: the answer may come before
  // the write returns, and must find it.
  void registerAndWrite(const Request& request, const PendingReply::Future::Promise& promise) {
    requireOpen();
    const auto unique = request.unique();
    const int lost = replies.withLock([&](Table& table) {
      if (table.lostConnection == 0) table.add(unique, promise);
      return table.lostConnection;
    });
    if (lost != 0) std::rethrow_exception(errnoError(lost));
    try {
      transport->write(request);
    } catch (...) {
      replies.withLock([&](Table& table) { table.promises.erase(unique); });
      throw;
    }
  }

  // Takes every waiting promise out of the table; the caller resolves them
  // after the lock is left.
  std::vector<PendingReply::Future::Promise> takeAll(Table& table) {
    std::vector<PendingReply::Future::Promise> taken;
    taken.reserve(table.promises.size());
    for (auto& [unique, promise] : table.promises) taken.push_back(std::move(promise));
    table.promises.clear();
    return taken;
  }

  void failAll(const std::exception_ptr& failure) {
    auto taken = replies.withLock([&](Table& table) { return takeAll(table); });
    for (auto& promise : taken) promise.resolveThrowing(failure);
  }

  void transportFailed(int error) {
    if (closeBegun.load(std::memory_order_acquire)) return;
    auto taken = replies.withLock([&](Table& table) {
      if (error == ENODEV) table.lostConnection = ENODEV;
      return takeAll(table);
    });
    for (auto& promise : taken) promise.resolveThrowing(errnoError(error));
  }

  // The waiter of `unique` gave up: the entry goes, so that a late answer
  // is dropped, and the waiter wakes with a cancellation.
  void abandon(std::uint64_t unique) {
    auto promise = replies.withLock([&](Table& table) { return table.take(unique); });
    if (promise) promise->resolveThrowing(std::make_exception_ptr(runtime::CancellationError()));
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

    auto promise = replies.withLock([&](Table& table) { return table.take(header.unique); });
    if (!promise) return;
    if (!lengthMatches || header.error > 0 || header.error < -4095) {
      promise->resolveThrowing(errnoError(EIO));
    } else if (header.error == 0) {
      promise->resolveReturning(std::move(body));
    } else {
      promise->resolveThrowing(errnoError(-header.error));
    }
  }
};

Channel::Channel(std::unique_ptr<Transport> transport) : core_(std::make_shared<Core>(std::move(transport))) {}

Channel::~Channel() {
  // Nobody can answer once the channel is gone: no waiter may hang.
  core_->closeBegun.store(true, std::memory_order_release);
  core_->failAll(std::make_exception_ptr(ChannelError(ChannelError::Kind::closed)));
  core_->notifications.finish();
}

// Each call and each item it queues holds the core: the channel may be
// released while work is still queued, and that work then runs on a live
// core.

runtime::Async<void> Channel::open() {
  std::shared_ptr<Core> core = core_;
  std::weak_ptr<Core> weak = core_;
  auto item = [core, weak] {
    if (core->state != Core::State::initialized) throw ChannelError(ChannelError::Kind::unexpectedState);
    core->state = Core::State::open;
    core->transport->activate([weak](Transport::ReadResult result) {
      if (auto alive = weak.lock()) alive->received(std::move(result));
    });
  };
  runtime::Async<void> opening = Core::barrier(core, std::move(item));
  co_await std::move(opening);
}

runtime::Async<void> Channel::close() {
  std::shared_ptr<Core> core = core_;
  auto begin = [core] {
    if (core->state != Core::State::open) throw ChannelError(ChannelError::Kind::unexpectedState);
    core->state = Core::State::closing;
    core->closeBegun.store(true, std::memory_order_release);
  };
  runtime::Async<void> beginning = Core::barrier(core, std::move(begin));
  co_await std::move(beginning);
  runtime::Async<void> deactivating = core->transport->deactivate();
  co_await std::move(deactivating);
  core->failAll(std::make_exception_ptr(ChannelError(ChannelError::Kind::closed)));
  core->notifications.finish();
  auto end = [core] { core->state = Core::State::closed; };
  runtime::Async<void> ending = Core::barrier(core, std::move(end));
  co_await std::move(ending);
}

runtime::Async<void> Channel::send(const Message& message) {
  // A queued operation holds the core (queued()), not the channel.
  auto sending = [core = core_.get(), &message] {
    core->requireOpen();
    const int lost = core->replies.withLock([](Core::Table& table) { return table.lostConnection; });
    if (lost != 0) std::rethrow_exception(errnoError(lost));
    core->transport->write(message);
  };
  if (core_->runAtOnce(sending)) co_return;
  runtime::Async<void> queued = Core::queued(core_, sending);
  co_await std::move(queued);
}

runtime::Async<PendingReply> Channel::start(Request request) {
  auto [future, promise] = PendingReply::Future::makeFuture();
  auto registering = [core = core_.get(), &request, &promise = promise] { core->registerAndWrite(request, promise); };
  if (!core_->runAtOnce(registering)) {
    runtime::Async<void> queued = Core::queued(core_, registering);
    co_await std::move(queued);
  }
  co_return PendingReply(std::move(request), std::move(future));
}

namespace {

// The cancellation handler of a waiting task, removed when the wait ends.
struct CancellationRegistration {
  runtime::detail::TaskState* task = nullptr;
  std::uint64_t token = 0;
  void end() {
    if (token != 0) task->removeCancellationHandler(std::exchange(token, 0));
  }
  ~CancellationRegistration() { end(); }
};

}  // namespace

runtime::Async<Reply> Channel::process(Request request, std::chrono::nanoseconds) {
  // A call that was given up (its task cancelled) asks nothing more.
  if (runtime::isCancelled()) throw system::Errno(EINTR);
  // The request stays in this frame for the whole call: its shared regions
  // and its reply region remain valid until the answer has arrived. Written
  // out instead of start() and reply(): each coroutine and callback it
  // passes costs an allocation per request.
  auto [future, promise] = PendingReply::Future::makeFuture();
  auto registering = [core = core_.get(), &request, &promise = promise] { core->registerAndWrite(request, promise); };
  if (!core_->runAtOnce(registering)) {
    runtime::Async<void> queued = Core::queued(core_, registering);
    co_await std::move(queued);
  }
  // A caller that gives up stops waiting: a server may never answer, and
  // the call must let go of what it holds (its item's lock). The server is
  // asked to give the request up, and its late answer is dropped.
  const std::uint64_t unique = request.unique();
  CancellationRegistration registration{runtime::detail::currentTask()};
  if (registration.task) {
    registration.token =
        registration.task->addCancellationHandler([core = core_.get(), unique] { core->abandon(unique); });
  }
  bool abandoned = false;
  DiscontiguousData body;
  try {
    auto waiting = future->valueAwaiter();
    body = co_await waiting;
  } catch (const runtime::CancellationError&) {
    abandoned = true;
  }
  registration.end();
  if (abandoned) {
    const Request interrupt(0, fuse::fuse_opcode::FUSE_INTERRUPT, 0, 0, 0, nullptr,
                            RequestBody{BodySegment::managed<fuse::fuse_interrupt_in>(
                                [unique](fuse::fuse_interrupt_in& in) { in.unique = unique; })},
                            sharedMemoryPool());
    try {
      runtime::Async<void> sending = send(interrupt);
      co_await std::move(sending);
    } catch (...) {
      // Only advice to the server: a channel that cannot carry it has no
      // server left to give the request up.
    }
    throw system::Errno(EINTR);
  }
  co_return Reply(unique, std::move(body));
}

Reply Channel::processAndWait(const Request& request) { return runtime::blockingWait(process(request)); }

runtime::Async<void> Channel::interrupt(const Request&) {
  std::shared_ptr<Core> core = core_;
  auto item = [core] { core->requireOpen(); };
  runtime::Async<void> checking = Core::ordinary(core, std::move(item));
  co_await std::move(checking);
}

NotificationStream& Channel::notifications() { return core_->notifications; }

memory::SharedMemoryPool& Channel::sharedMemoryPool() { return core_->transport->sharedMemoryPool(); }

std::size_t Channel::pendingCount() const {
  return core_->replies.withLock([](const Core::Table& table) { return table.promises.size(); });
}

}  // namespace quarn::channel
