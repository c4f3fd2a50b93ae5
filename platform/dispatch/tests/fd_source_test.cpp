// Readiness sources on real sockets.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "platform/dispatch/fd_source.h"
#include "platform/dispatch/read_to_end.h"
#include "platform/runtime/main.h"

using namespace quarn;

namespace {
// Closes both ends on scope exit, since a source does not own its descriptor. The ends are
// non-blocking so that the handlers' read loops stop when the data runs out.
struct SocketPair {
  int fds[2];
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0); }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};
}  // namespace

TEST(FdSource, DeliversReadabilityOnItsQueueUntilCancelledThenRunsTheCancelHandler) {
  SocketPair pair;
  auto queue = dispatch::Queue::serial("quarn.test.fd");
  auto source = dispatch::FdSource::make(pair.fds[0], dispatch::FdSource::Kind::read, queue);
  std::string received;
  std::promise<void> gotAll;
  std::promise<bool> cancelled;
  bool handlerAfterCancel = false;
  source->setEventHandler([&] {
    EXPECT_TRUE(queue.isCurrent());
    if (source->isCancelled()) handlerAfterCancel = true;
    char buffer[64];
    ssize_t n;
    while ((n = ::read(pair.fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, n);
    // Compares the whole text because the two writes may arrive in one event or in two; either way
    // it reads "onetwo" at the end.
    if (received == "onetwo") gotAll.set_value();
  });
  source->setCancelHandler([&] { cancelled.set_value(queue.isCurrent()); });
  source->activate();
  ASSERT_EQ(::write(pair.fds[1], "one", 3), 3);
  // Lets items already queued finish, but the reactor may not have queued the first event yet, so
  // the test does not count on "one" having been read.
  queue.sync([] {});
  ASSERT_EQ(::write(pair.fds[1], "two", 3), 3);
  gotAll.get_future().get();
  source->cancel();
  // Waiting for the cancel handler also makes the plain bool below readable here and ensures that
  // no handler still uses the locals.
  EXPECT_TRUE(cancelled.get_future().get());
  EXPECT_FALSE(handlerAfterCancel);
}

// An epoll instance accepts a descriptor only once, so this checks that two watches on the same
// one do not displace each other.
TEST(FdSource, ReadAndWriteSourcesOfOneDescriptorCoexist) {
  SocketPair pair;
  auto queue = dispatch::Queue::serial("quarn.test.fd2");
  auto reader = dispatch::FdSource::make(pair.fds[0], dispatch::FdSource::Kind::read, queue);
  auto writer = dispatch::FdSource::make(pair.fds[0], dispatch::FdSource::Kind::write, queue);
  std::promise<void> readable;
  std::promise<void> writable;
  reader->setEventHandler([&] {
    // The byte is never read, so the descriptor stays readable. Without the cancel a second event
    // would set the promise twice, which throws.
    reader->cancel();
    readable.set_value();
  });
  writer->setEventHandler([&] {
    // An idle socket stays writable, so this source too would fire again and again if it were not
    // cancelled.
    writer->cancel();
    writable.set_value();
  });
  reader->activate();
  writer->activate();
  writable.get_future().get();
  ASSERT_EQ(::write(pair.fds[1], "x", 1), 1);
  readable.get_future().get();
}

TEST(ReadToEnd, CollectsEveryChunkInOrderUntilEndOfFile) {
  SocketPair pair;
  // Writes "0," to "199,", 690 bytes in all, then shuts down its sending side. That gives the
  // reader its end of file while the descriptor stays open for SocketPair to close.
  std::thread writer([fd = pair.fds[1]] {
    for (int i = 0; i < 200; ++i) {
      std::string chunk = std::to_string(i) + ",";
      for (std::size_t done = 0; done < chunk.size();) {
        // A full socket buffer makes write() return -1, which leaves done unchanged and retries; a
        // short write resumes at the first unsent byte.
        ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
        if (n > 0) done += static_cast<std::size_t>(n);
      }
    }
    ::shutdown(fd, SHUT_WR);
  });
  auto text = runtime::blockingWait(dispatch::readToEnd(pair.fds[0]));
  writer.join();
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += std::to_string(i) + ",";
  EXPECT_EQ(text, expected);
}

// Cancelling while events keep coming, on the concurrent global queue: the
// cancel handler runs exactly once, and no event handler runs after it.
TEST(FdSource, CancelRacingWithEventsEndsCleanly) {
  // Each round waits for round % 5 events before it cancels, so the cancel lands at different
  // moments: round 5 cancels at once, round 7 after two events.
  for (int round = 0; round < 100; ++round) {
    SocketPair pair;
    auto source = dispatch::FdSource::make(pair.fds[0], dispatch::FdSource::Kind::read, dispatch::Queue::global());
    std::atomic<int> cancelHandlerRuns{0};
    std::atomic<bool> eventAfterCancelHandler{false};
    std::atomic<int> events{0};
    std::promise<void> cancelled;
    source->setEventHandler([&] {
      if (cancelHandlerRuns.load() != 0) eventAfterCancelHandler = true;
      char buffer[256];
      while (::read(pair.fds[0], buffer, sizeof buffer) > 0) {
      }
      ++events;
    });
    source->setCancelHandler([&] {
      // Only the first run sets the promise, so an extra run would show up in the count instead of
      // throwing.
      if (cancelHandlerRuns.fetch_add(1) == 0) cancelled.set_value();
    });
    source->activate();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      while (!stop) {
        if (::write(pair.fds[1], "x", 1) < 0) std::this_thread::yield();
      }
    });
    while (events.load() < round % 5) std::this_thread::yield();
    source->cancel();
    cancelled.get_future().get();
    // The writer stops only after the cancel handler has run, so bytes keep coming during the
    // whole cancellation. It is joined before the sockets close.
    stop = true;
    writer.join();
    dispatch::Queue::global().sync([] {});
    EXPECT_EQ(cancelHandlerRuns.load(), 1);
    EXPECT_FALSE(eventAfterCancelHandler);
  }
}
