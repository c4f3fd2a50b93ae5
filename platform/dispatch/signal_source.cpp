/*
 * Turns POSIX signals into work items on queues. The installed handler only writes the signal's
 * number into a pipe; the reactor thread drains that pipe, counts the bytes per signal and passes
 * each count to the signal's live sources. A source adds it to its pending count and has at most
 * one delivery waiting in its queue. A process-wide registry installs the handler for a signal's
 * first source and puts the program's own disposition back after the last one.
 */
#include "platform/dispatch/signal_source.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/runtime/reactor.h"
#include "platform/system/fatal.h"

namespace quarn::dispatch {
namespace {

constexpr const char* kTag = "QNDispatch/SignalSource";

// Written by the signal handler, so a plain int set before any handler is
// installed (and never changed afterwards).
volatile int signalPipeWrite = -1;

// May interrupt any thread between a failed call and its look at errno, hence the save and
// restore. It keeps to write(), which is async-signal-safe; locks and allocation are not.
extern "C" void writeSignalToPipe(int signal) {
  const int savedErrno = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  // A full pipe drops the byte; the drained bytes still wake every source of
  // that signal, and arrivals are merged anyway.
  [[maybe_unused]] ssize_t ignored = ::write(signalPipeWrite, &byte, 1);
  errno = savedErrno;
}

// Callers index entries_ directly with the number, so this check has to come first. The kernel
// lets no program handle SIGKILL or SIGSTOP.
void checkSignalNumber(int signal) {
  if (signal <= 0 || signal >= NSIG || signal == SIGKILL || signal == SIGSTOP) {
    throw std::system_error(EINVAL, std::generic_category(), "signal " + std::to_string(signal) + " cannot be watched");
  }
}

// Per signal: the active sources, and the program's own disposition that is
// kept aside while our handler is installed.
class Registry {
public:
  static Registry& shared() {
    static Registry* registry = new Registry;  // leaked: handlers may run at exit
    return *registry;
  }

  void retain(int signal, const std::shared_ptr<SignalSource>& source) {
    checkSignalNumber(signal);
    std::lock_guard lock(mutex_);
    // The pipe must exist before sigaction below, because the handler may run as soon as it is
    // installed.
    startPipe();
    auto& entry = entries_[signal];
    // Only the first source swaps the handler in. Doing it again for a second one would store our
    // own handler in entry.own and lose the program's.
    if (entry.sources.empty()) {
      struct sigaction ours {};
      ours.sa_handler = writeSignalToPipe;
      // Lets restartable system calls that the signal interrupts carry on instead of failing with
      // EINTR.
      ours.sa_flags = SA_RESTART;
      sigemptyset(&ours.sa_mask);
      if (sigaction(signal, &ours, &entry.own) != 0) {
        throw std::system_error(errno, std::generic_category(), "installing the handler of signal " + std::to_string(signal));
      }
    }
    // Reached only once the handler is in place, so a failed sigaction adds no source and the next
    // retain tries again.
    entry.sources.push_back(source);
  }

  void release(int signal, const SignalSource* source) {
    std::lock_guard lock(mutex_);
    auto& entry = entries_[signal];
    // An expired entry counts as a match because a source released from its destructor can no
    // longer be locked. At most one entry is removed per call.
    auto it = std::find_if(entry.sources.begin(), entry.sources.end(), [source](const auto& weak) {
      auto strong = weak.lock();
      return !strong || strong.get() == source;
    });
    if (it == entry.sources.end()) return;
    entry.sources.erase(it);
    if (entry.sources.empty()) sigaction(signal, &entry.own, nullptr);
  }

  struct sigaction setOwn(int signal, const struct sigaction& disposition) {
    checkSignalNumber(signal);
    std::lock_guard lock(mutex_);
    auto& entry = entries_[signal];
    struct sigaction previous {};
    // With active sources the kernel holds our handler, so only the record changes. For example,
    // ignoreSignal during a watch returns the old record, and SIG_IGN takes effect when the last
    // source is released.
    if (!entry.sources.empty()) {
      previous = entry.own;
      entry.own = disposition;
    } else if (sigaction(signal, &disposition, &previous) != 0) {
      throw std::system_error(errno, std::generic_category(), "setting the disposition of signal " + std::to_string(signal));
    }
    return previous;
  }

  struct sigaction own(int signal) {
    checkSignalNumber(signal);
    std::lock_guard lock(mutex_);
    auto& entry = entries_[signal];
    if (!entry.sources.empty()) return entry.own;
    struct sigaction current {};
    sigaction(signal, nullptr, &current);
    return current;
  }

private:
  struct Entry {
    std::vector<std::weak_ptr<SignalSource>> sources;
    struct sigaction own {};
  };

  void startPipe() {
    if (readEnd_ >= 0) return;
    int fds[2];
    // Non-blocking on both ends: the handler must not stall on a full pipe, and drain() relies on
    // a failing read to know that the pipe is empty.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) system::fatalError(kTag, 1, std::string("pipe2: ") + std::strerror(errno));
    readEnd_ = fds[0];
    signalPipeWrite = fds[1];
    auto& reactor = runtime::Reactor::shared();
    token_ = reactor.watch(readEnd_, EPOLLIN, [this](std::uint32_t) { drain(); });
  }

  // On the reactor thread.
  void drain() {
    unsigned char bytes[256];
    // One byte per signal handled: several may be read at once.
    std::uint64_t arrivals[NSIG] = {};
    for (;;) {
      ssize_t n = ::read(readEnd_, bytes, sizeof bytes);
      if (n > 0) {
        for (ssize_t i = 0; i < n; ++i) {
          if (bytes[i] < NSIG) ++arrivals[bytes[i]];
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    for (int signal = 1; signal < NSIG; ++signal) {
      if (arrivals[signal] == 0) continue;
      // Declared outside the locked scope so that the references are dropped after unlocking. If
      // one of them is the last, the source's destructor calls release, which takes mutex_ itself.
      std::vector<std::shared_ptr<SignalSource>> sources;
      {
        std::lock_guard lock(mutex_);
        for (auto& weak : entries_[signal].sources) {
          if (auto strong = weak.lock()) sources.push_back(std::move(strong));
        }
      }
      for (auto& source : sources) source->arrived(arrivals[signal]);
    }
    // Rearmed only after the pipe is emptied and the counts are handed out, so drain() does not
    // overlap itself.
    runtime::Reactor::shared().rearm(token_);
  }

  std::mutex mutex_;
  Entry entries_[NSIG];
  int readEnd_ = -1;
  runtime::Reactor::Token token_ = 0;
};

}  // namespace

std::shared_ptr<SignalSource> SignalSource::make(int signal, Queue queue) {
  checkSignalNumber(signal);
  return std::make_shared<SignalSource>(signal, std::move(queue));
}

SignalSource::SignalSource(int signal, Queue queue) : signal_(signal), queue_(std::move(queue)) {}

SignalSource::~SignalSource() {
  // Only a source that was activated and not cancelled still has an entry to give back.
  if (active_ && !cancelled_) Registry::shared().release(signal_, this);
}

void SignalSource::setEventHandler(Work handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void SignalSource::activate() {
  {
    std::lock_guard lock(mutex_);
    if (active_ || cancelled_) return;
    active_ = true;
  }
  // Runs after mutex_ is released, so the registry's lock is not taken inside the source's.
  // shared_from_this() needs a source owned by a shared_ptr, as make() returns.
  Registry::shared().retain(signal_, shared_from_this());
}

void SignalSource::cancel() {
  bool wasActive;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    wasActive = active_;
    pending_ = 0;
  }
  if (wasActive) Registry::shared().release(signal_, this);
}

bool SignalSource::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

std::uint64_t SignalSource::data() const {
  std::lock_guard lock(mutex_);
  return data_;
}

void SignalSource::arrived(std::uint64_t count) {
  {
    std::lock_guard lock(mutex_);
    if (cancelled_ || !active_) return;
    // A non-zero pending_ means a delivery is queued that has not yet taken the count. If 3
    // arrivals queue one and 2 more come before it runs, pending_ becomes 5 and that single
    // delivery reports 5.
    const bool deliveryOnItsWay = pending_ != 0;
    pending_ += count;
    if (deliveryOnItsWay) return;
  }
  queue_.async([self = shared_from_this()] { self->deliver(); });
}

void SignalSource::deliver() {
  Work handler;
  {
    std::lock_guard lock(mutex_);
    // Resetting pending_ lets the next arrival queue a new delivery, even while this handler runs.
    // After cancel() the count is 0 and the handler is not called.
    data_ = std::exchange(pending_, 0);
    if (cancelled_ || data_ == 0) return;
    handler = handler_;
  }
  // Called without the lock because handlers call data(), which locks mutex_ again.
  if (handler) handler();
}

struct sigaction setSignalDisposition(int signal, const struct sigaction& disposition) {
  return Registry::shared().setOwn(signal, disposition);
}

struct sigaction signalDisposition(int signal) { return Registry::shared().own(signal); }

struct sigaction ignoreSignal(int signal) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // Goes through the registry, not straight to sigaction, so that an active watch keeps its
  // handler.
  return setSignalDisposition(signal, ignore);
}

struct sigaction defaultSignal(int signal) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  return setSignalDisposition(signal, fallback);
}

}  // namespace quarn::dispatch
