#include "platform/xpc/socket_writer.h"

#include <atomic>
#include <cstring>

#include <sys/epoll.h>
#include <sys/socket.h>

#include "platform/xpc/xpc_log.h"
#include "platform/runtime/reactor.h"

namespace quarn::xpc::detail {
namespace {

std::atomic<long> stallLimitMilliseconds{60'000};

void runAll(std::vector<std::function<void()>>& hooks) {
  for (auto& hook : hooks) hook();
  hooks.clear();
}

}  // namespace

std::chrono::milliseconds sendStallLimit() { return std::chrono::milliseconds(stallLimitMilliseconds.load()); }

void setSendStallLimit(std::chrono::milliseconds limit) { stallLimitMilliseconds.store(static_cast<long>(limit.count())); }

SocketWriter::SocketWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

SocketWriter::~SocketWriter() {
  // Callbacks hold a strong handle while they run, so none is running unless
  // on this very thread, which does not wait for itself. Deadline timers
  // hold only a weak handle and find nothing when they fire.
  if (writeWatch_) runtime::Reactor::shared().unwatch(writeWatch_);
}

void SocketWriter::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void SocketWriter::release() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mutex_);
    if (!held_) return;
    held_ = false;
    flushLocked(run);
  }
  runAll(run);
}

void SocketWriter::send(wire::EncodedFrame frame) { sendFrom(frame); }

void SocketWriter::sendFrom(wire::EncodedFrame& frame) {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;  // the reading side reports the peer's end
    std::size_t written = 0;
    if (queue_.empty() && !held_) {
      // The usual case: the socket takes the whole frame at once and nothing
      // queues. What it does not take queues as below (a failure shows again there).
      int error = 0;
      if (io::FrameWrite::writeNow(fd_, frame, written, error) == io::FrameWrite::Outcome::done) return;
    }
    Entry entry;
    entry.bytes = frame.totalLength();
    entry.write.emplace(std::move(frame), written);
    queuedBytes_ += entry.bytes;
    queue_.push_back(std::move(entry));
    if (queue_.size() == 1 && !held_) flushLocked(run);
  }
  runAll(run);
}

void SocketWriter::afterQueued(std::function<void()> then) {
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) {
      Entry marker;
      marker.then = std::move(then);
      queue_.push_back(std::move(marker));
      return;
    }
  }
  then();
}

void SocketWriter::setDrainedHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  drained_ = std::move(handler);
}

std::size_t SocketWriter::queuedBytes() const { return queuedBytes_.load(std::memory_order_relaxed); }

void SocketWriter::close() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mutex_);
    closeLocked(run);
  }
  runAll(run);
}

void SocketWriter::closeLocked(std::vector<std::function<void()>>& run) {
  if (!closed_) {
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
  for (auto& entry : queue_)
    if (entry.then) run.push_back(std::move(entry.then));
  queue_.clear();
  queuedBytes_ = 0;
  if (drained_) run.push_back(drained_);
}

void SocketWriter::flushLocked(std::vector<std::function<void()>>& run) {
  while (!queue_.empty() && !closed_ && !held_) {
    Entry& head = queue_.front();
    if (head.write) {
      int error = 0;
      auto outcome = head.write->writeSome(fd_, error);
      if (outcome == io::FrameWrite::Outcome::wouldBlock) {
        if (!head.deadline) head.deadline = time::uptimeClock().now() + sendStallLimit();
        waited_ = true;
        if (!waitForWritableLocked()) closeLocked(run);
        return;
      }
      if (outcome == io::FrameWrite::Outcome::failed) {
        // The reading side sees the peer go away and reports it.
        closeLocked(run);
        return;
      }
      queuedBytes_ -= head.bytes;
    }
    if (head.then) run.push_back(std::move(head.then));
    queue_.pop_front();
  }
  // Only a queue that had to wait can have held back the reading side.
  if (queue_.empty() && waited_) {
    waited_ = false;
    if (drained_) run.push_back(drained_);
  }
}

bool SocketWriter::waitForWritableLocked() {
  auto self = self_;
  if (!writeWatch_) {
    try {
      writeWatch_ = runtime::Reactor::shared().watch(fd_, EPOLLOUT, [self](std::uint32_t) {
        if (auto writer = self.lock()) writer->onWritable();
      });
      watchArmed_ = true;
    } catch (const std::system_error& error) {
      // Out of descriptors: without a way to learn of room, the peer is cut off.
      xpcLogger().error("Dropping connection %s: cannot wait for its socket: %s", name_.c_str(), error.what());
      return false;
    }
  } else if (!watchArmed_) {
    watchArmed_ = true;
    runtime::Reactor::shared().rearm(writeWatch_);
  }
  if (!timerPending_) scheduleDeadlineLocked(*queue_.front().deadline);
  return true;
}

void SocketWriter::scheduleDeadlineLocked(time::Instant deadline) {
  timerPending_ = true;
  runtime::Timer::schedule(time::uptimeClock(), deadline, std::nullopt, [self = self_] {
    if (auto writer = self.lock()) writer->onDeadline();
  }).release();
}

void SocketWriter::onWritable() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mutex_);
    watchArmed_ = false;
    flushLocked(run);
  }
  runAll(run);
}

void SocketWriter::onDeadline() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mutex_);
    timerPending_ = false;
    if (queue_.empty() || closed_) return;
    const Entry& head = queue_.front();
    if (!head.deadline) return;  // it has not waited yet; it will start its own deadline
    if (time::uptimeClock().now() >= *head.deadline) {
      xpcLogger().error("Dropping connection %s: the peer stopped reading", name_.c_str());
      closeLocked(run);
    } else {
      // An earlier frame left in time; this one has a deadline of its own.
      scheduleDeadlineLocked(*head.deadline);
    }
  }
  runAll(run);
}

}  // namespace quarn::xpc::detail
