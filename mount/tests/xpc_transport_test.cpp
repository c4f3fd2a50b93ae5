// The XPC transport under a flood: a module that sends far more requests
// than the file system takes is held back at the queue's limit, and every
// request still arrives, in order, once the file system receives.
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "mount/xpc_transport.h"
#include "platform/xpc/connection.h"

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

}  // namespace
}  // namespace quarn::mount
