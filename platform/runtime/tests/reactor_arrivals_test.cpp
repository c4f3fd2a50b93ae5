// Watches that the kernel reports per arrival (watchArrivals): an owner that
// read its socket dry rearms for free, and nothing that arrives while the
// watch is disarmed is lost.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/runtime/reactor.h"
#include "platform/system/unique_fd.h"

using namespace quarn;
using runtime::Reactor;

namespace {

struct SocketPair {
  system::UniqueFd ends[2];
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    ends[0] = system::UniqueFd::adopt(fds[0]);
    ends[1] = system::UniqueFd::adopt(fds[1]);
  }
  void send(char byte) { ASSERT_EQ(::write(ends[1].get(), &byte, 1), 1); }
  // Everything the socket holds.
  std::size_t drain() {
    char buffer[64];
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(ends[0].get(), buffer, sizeof buffer)) > 0;) total += static_cast<std::size_t>(n);
    return total;
  }
};

// Counts callbacks; waits for the next one. A lost wake-up fails the wait
// instead of hanging the test.
class Calls {
public:
  void note() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool awaitCount(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ >= count; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

}  // namespace

TEST(ReactorArrivals, AnOwnerThatReadsDryRearmsAndIsCalledForEachLaterArrival) {
  auto& reactor = Reactor::shared();
  SocketPair pair;
  Calls calls;
  std::atomic<Reactor::Token> token{0};
  token = reactor.watchArrivals(pair.ends[0].get(), EPOLLIN, [&](std::uint32_t) {
    pair.drain();
    reactor.rearmDrained(token);
    calls.note();
  });
  for (int i = 1; i <= 3; ++i) {
    pair.send('a');
    ASSERT_TRUE(calls.awaitCount(i)) << "arrival " << i;
  }
  reactor.unwatch(token);
}

// The peer wrote and hung up before the reactor looked: one event tells of
// both, and the end of the stream raises no new one once the owner has read
// the byte before it.
TEST(ReactorArrivals, AHangUpReportedWithTheDataIsNotLostWhenTheOwnerReadsOnlyTheData) {
  auto& reactor = Reactor::shared();
  SocketPair pair;
  pair.send('a');
  pair.ends[1].reset();
  Calls calls;
  std::atomic<Reactor::Token> token{0};
  std::atomic<bool> ended{false};
  token = reactor.watchArrivals(pair.ends[0].get(), EPOLLIN | EPOLLRDHUP, [&](std::uint32_t) {
    // What is already there may run the callback before watchArrivals
    // has returned the token.
    while (token == 0) std::this_thread::yield();
    char byte;
    ssize_t n = ::read(pair.ends[0].get(), &byte, 1);
    if (n == 0) ended = true;
    // One byte per turn, after which the socket held only the end.
    if (n > 0) reactor.rearmDrained(token);
    calls.note();
  });
  EXPECT_TRUE(calls.awaitCount(2));
  EXPECT_TRUE(ended);
  reactor.unwatch(token);
}

// The callback leaves its byte unread and the watch disarmed; a second byte
// arrives while it is (the reactor drops that event). Or the owner disarmed
// the watch before anything arrived. Either way the next rearm, drained or
// not, must have the kernel look again instead of counting on a new arrival.
TEST(ReactorArrivals, WhatArrivedWhileDisarmedRunsTheCallbackAtTheNextRearm) {
  enum class Disarmed { byTheCallback, byTheOwner };
  struct Case {
    Disarmed disarmed;
    bool drained;
  };
  for (auto [disarmed, drained] : {Case{Disarmed::byTheCallback, true}, Case{Disarmed::byTheCallback, false},
                                   Case{Disarmed::byTheOwner, true}, Case{Disarmed::byTheOwner, false}}) {
    SCOPED_TRACE(testing::Message() << "disarmed by the " << (disarmed == Disarmed::byTheOwner ? "owner" : "callback")
                                    << ", rearmed " << (drained ? "drained" : "plainly"));
    auto& reactor = Reactor::shared();
    SocketPair pair;
    SocketPair marker;  // its callback tells that the reactor went past the dropped event
    Calls calls;
    Calls passed;
    auto token = reactor.watchArrivals(pair.ends[0].get(), EPOLLIN, [&](std::uint32_t) {
      // The second byte raises an event the reactor sees before the
      // marker's, which it reports in the order they came.
      if (disarmed == Disarmed::byTheCallback) {
        pair.send('b');
        marker.send('m');
      }
      calls.note();
    });
    auto markerToken = reactor.watch(marker.ends[0].get(), EPOLLIN, [&](std::uint32_t) { passed.note(); });
    if (disarmed == Disarmed::byTheOwner) {
      reactor.disarm(token);
      pair.send('a');
    } else {
      pair.send('a');
      ASSERT_TRUE(calls.awaitCount(1));
      ASSERT_TRUE(passed.awaitCount(1));
    }
    if (drained)
      reactor.rearmDrained(token);
    else
      reactor.rearm(token);
    EXPECT_TRUE(calls.awaitCount(disarmed == Disarmed::byTheOwner ? 1 : 2));
    reactor.unwatch(token);
    reactor.unwatch(markerToken);
  }
}
