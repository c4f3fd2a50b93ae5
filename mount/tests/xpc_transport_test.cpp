// The XPC transport under a flood: a module that sends far more requests
// than the file system takes is held back at the queue's limit, and every
// request still arrives, in order, once the file system receives. And a
// file-system thread that waits by reading the module's connection itself
// is woken by everything that ends a wait.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mount/xpc_transport.h"
#include "platform/system/errno.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/shared_memory.h"

namespace quarn::mount {
namespace {

using namespace std::chrono_literals;

xpc::Object request(std::uint64_t unique) {
  unsigned char header[kFuseInHeaderSize] = {};
  std::memcpy(header + 8, &unique, sizeof unique);
  auto body = xpc::Object::array();
  body.append(xpc::Object::data(header, sizeof header));
  auto message = xpc::Object::dictionary();
  message.set("body", body);
  return message;
}

std::uint64_t uniqueOf(const Message& message) {
  std::uint64_t unique = 0;
  std::memcpy(&unique, static_cast<const char*>(message.bodyBuffers()[0].start) + 8, sizeof unique);
  return unique;
}

TEST(XPCTransportFlood, APeerThatOutrunsTheFileSystemIsHeldAtTheLimit) {
  auto transport = XPCTransport::make();
  transport->activate();
  auto module = xpc::Connection::createFromEndpoint(transport->endpoint());
  module.setEventHandler([](const xpc::Object&) {});
  module.activate();
  constexpr std::uint64_t kSent = 3 * XPCTransport::kMaximumQueuedMessages;
  for (std::uint64_t unique = 1; unique <= kSent; ++unique) module.send(request(unique));

  // Either the peer is held, or (without a hold) everything got queued.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!transport->isPeerHeldForTesting() && transport->queuedCountForTesting() < kSent &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(transport->isPeerHeldForTesting());
  EXPECT_LE(transport->queuedCountForTesting(), XPCTransport::kMaximumQueuedMessages);

  for (std::uint64_t unique = 1; unique <= kSent; ++unique) {
    auto message = transport->nextMessage();
    ASSERT_EQ(uniqueOf(*message), unique);
    EXPECT_LE(transport->queuedCountForTesting(), XPCTransport::kMaximumQueuedMessages);
  }
  EXPECT_FALSE(transport->isPeerHeldForTesting());
  module.cancel();
  transport->deactivate();
}

// A transport and its module, the first request already taken, so that
// the connection is up and the next wait reads it.
struct Served {
  Served() {
    transport->activate();
    module = xpc::Connection::createFromEndpoint(transport->endpoint());
    module.setEventHandler([](const xpc::Object&) {});
    module.activate();
    module.send(request(1));
    EXPECT_EQ(uniqueOf(*transport->nextMessage()), 1u);
  }
  ~Served() {
    module.cancel();
    transport->deactivate();
  }
  // Waits until a thread waits for the next request: it reads the module's
  // connection itself, or sleeps until the reactor queues one when the
  // reactor was reading the connection at that moment; either wait must end
  // every way a wait can end.
  bool awaitWaiter() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!transport->isAThreadWaitingForTesting() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return transport->isAThreadWaitingForTesting();
  }
  std::shared_ptr<XPCTransport> transport = XPCTransport::make();
  xpc::Connection module;
};

// "request 2" for a request, or the errno the receive failed with.
std::string receive(XPCTransport& transport) {
  try {
    return "request " + std::to_string(uniqueOf(*transport.nextMessage()));
  } catch (const system::Errno& error) {
    return "errno " + std::to_string(error.value());
  }
}

TEST(XPCTransportReadingWaiter, EveryWayAWaitEndsWakesTheThreadReadingTheSocket) {
  const struct {
    const char* name;
    std::function<void(Served&)> end;
    std::string expected;
  } cases[] = {
      {"a request", [](Served& served) { served.module.send(request(2)); }, "request 2"},
      {"an interrupt", [](Served& served) { served.transport->interrupt(); }, "errno " + std::to_string(EINTR)},
      {"the module's end", [](Served& served) { served.module.cancel(); }, "errno " + std::to_string(ENODEV)},
      {"the deactivation", [](Served& served) { served.transport->deactivate(); }, "errno " + std::to_string(ENODEV)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served served;
    auto received = std::async(std::launch::async, [&] { return receive(*served.transport); });
    ASSERT_TRUE(served.awaitWaiter());
    c.end(served);
    EXPECT_EQ(received.get(), c.expected);
  }
}

TEST(XPCTransportReadingWaiter, AWaitWithADeadlineEndsWithoutARequest) {
  Served served;
  EXPECT_FALSE(served.transport->waitForNextMessage(Deadline::at(std::chrono::steady_clock::now() + 20ms)));
  served.module.send(request(2));
  EXPECT_TRUE(served.transport->waitForNextMessage(Deadline::forever()));
  EXPECT_EQ(receive(*served.transport), "request 2");
}

// One thread reads the socket, the others sleep: requests still reach every
// waiting thread, each exactly once.
TEST(XPCTransportReadingWaiter, RequestsReachEveryWaitingThread) {
  Served served;
  constexpr int kThreads = 4;
  std::vector<std::future<std::string>> received;
  for (int i = 0; i < kThreads; ++i) {
    received.push_back(std::async(std::launch::async, [&] { return receive(*served.transport); }));
  }
  ASSERT_TRUE(served.awaitWaiter());
  for (int i = 0; i < kThreads; ++i) served.module.send(request(2 + i));
  std::vector<std::string> got;
  for (auto& one : received) got.push_back(one.get());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"request 2", "request 3", "request 4", "request 5"}));
}

// Request bodies are the file system's to edit, as the C interface hands
// them out; what it writes stays in its own copy. The region goes by number
// from the second time on, and the receiver keeps one copy-on-write view of
// it: each request still shows what the sender put there this time, the
// pages an earlier request's edits copied included.
bool holdsOnly(const char* bytes, std::size_t length, char c) {
  return std::all_of(bytes, bytes + length, [c](char b) { return b == c; });
}

// A request whose body carries `length` bytes of shared memory at `bytes`.
xpc::Object requestWithSharedBody(std::uint64_t unique, void* bytes, std::size_t length) {
  auto message = request(unique);
  auto element = xpc::Object::array();
  element.append(xpc::sharedMemory(bytes, length));
  element.append(xpc::Object::int64(static_cast<std::int64_t>(length)));
  message.get("body").append(element);
  return message;
}

TEST(XPCTransportRequestBody, AFileSystemThatEditsItsRequestInPlaceChangesOnlyItsOwnCopy) {
  Served served;
  constexpr std::size_t kLength = 3 * 4096 + 100;
  auto region = xpc::SharedRegion::create(kLength);
  const char* sent = static_cast<const char*>(region.address());
  for (std::uint64_t unique = 2; unique <= 5; ++unique) {
    SCOPED_TRACE(unique);
    const char contents = static_cast<char>('a' + unique);
    std::memset(region.address(), contents, kLength);
    served.module.send(requestWithSharedBody(unique, region.address(), kLength));
    auto received = served.transport->nextMessage();
    ASSERT_EQ(received->bodyBuffers().size(), 2u);
    const auto body = received->bodyBuffers()[1];
    ASSERT_EQ(body.length, kLength);
    auto* bytes = static_cast<char*>(body.start);
    EXPECT_TRUE(holdsOnly(bytes, kLength, contents)) << "the file system saw an old request";
    // The first page and the tail edited, the pages between only read.
    std::memset(bytes, 'z', 10);
    std::memset(bytes + 3 * 4096, 'z', 100);
    EXPECT_EQ(bytes[0], 'z');
    EXPECT_TRUE(holdsOnly(sent, kLength, contents)) << "the sender saw the file system's edit";
  }

  // Two requests over the same pages at once: neither sees the other's edit.
  std::memset(region.address(), 'q', kLength);
  for (std::uint64_t unique = 6; unique <= 7; ++unique)
    served.module.send(requestWithSharedBody(unique, region.address(), kLength));
  auto first = served.transport->nextMessage();
  auto second = served.transport->nextMessage();
  auto* firstBytes = static_cast<char*>(first->bodyBuffers()[1].start);
  auto* secondBytes = static_cast<char*>(second->bodyBuffers()[1].start);
  std::memset(firstBytes, '1', kLength);
  EXPECT_TRUE(holdsOnly(secondBytes, kLength, 'q')) << "one request saw the other's edit";
  std::memset(secondBytes, '2', kLength);
  EXPECT_TRUE(holdsOnly(firstBytes, kLength, '1')) << "one request saw the other's edit";
  EXPECT_TRUE(holdsOnly(sent, kLength, 'q')) << "the sender saw the file system's edit";
}

}  // namespace
}  // namespace quarn::mount
