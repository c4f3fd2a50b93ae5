// Shared memory between this process and a hostile peer process: what the
// peer can do to memory we lend it, and what we accept of memory it lends us.
#include <unistd.h>

#include <cstring>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/memory/shared_memory.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/shared_memory.h"
#include "tests/support/build_tree.h"
#include "tests/support/ready_process.h"

namespace quarn::xpc {
namespace {

// Runs a separate peer process and checks memory sharing in both directions over one connection.
// The fixture starts the peer under a service name carrying this process's pid, and SetUp requires
// it to be ready before activating the connection. Tests then send synchronous requests through
// ask, either lending a region for the peer to resize or borrowing one to map here.
class HostilePeer : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.ready());
    connection_.setEventHandler([](const Object&) {});
    connection_.activate();
  }
  void TearDown() override { connection_.cancel(); }

  // Sends a dictionary holding the op and, when key is given, one argument, then blocks for the
  // reply and returns its "value" entry.
  Object ask(std::string_view op, const char* key = nullptr, Object value = {}) {
    auto message = Object::dictionary();
    message.set("op", Object::string(op));
    if (key) message.set(key, std::move(value));
    return connection_.sendWithReplySync(message).get("value");
  }

private:
  std::string service_ = fmt::format("kx.quarn.test.shared-memory-peer.{}", ::getpid());
  // Members initialise in declaration order, so service_ must stay above the peer and the
  // connection, which both use it.
  quarn::testing::ReadyProcess peer_{{{quarn::testing::builtFile(XPC_SHARED_MEMORY_PEER), service_}, std::nullopt, -1}};
  Connection connection_ = Connection::createMachService(service_);
};

TEST_F(HostilePeer, CannotResizeTheRegionsWeLend) {
  memory::SharedMemoryPool pool;
  auto pooled = pool.allocate(100000);
  ASSERT_TRUE(pooled);
  auto region = SharedRegion::create(100000);
  struct Case {
    const char* name;
    std::byte* base;
    std::size_t length;
  } cases[] = {{"pool buffer", pooled->data(), pooled->capacity()},
               {"shared region", static_cast<std::byte*>(region.address()), region.length()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lent = sharedMemory(c.base, c.length);
    ASSERT_TRUE(lent);
    // The peer answers true if either of its ftruncate calls, to 0 or to 1 << 30 bytes, succeeded.
    ASSERT_FALSE(ask("resize", "region", lent).boolValue());
    // Every byte is still ours to touch: a shrunk file would fault here.
    std::memset(c.base, 0x5A, c.length);
  }
}

TEST_F(HostilePeer, ItsRegionsAreMappedOnlyWhenSealedAgainstShrinkingAndWithTheAccessAsked) {
  using Access = MappedRegion::Access;
  // Every kind arrives as a shared memory object; refusal happens in map. A write seal or a
  // read-only descriptor still permits reading but rules out a shared writable mapping.
  struct Case {
    const char* kind;
    bool readable;  // mapped read-only
    bool writable;  // mapped read-write
  } cases[] = {
      {"unsealed", false, false},    {"not-memfd", false, false},  {"sealed", true, true},
      {"write-sealed", true, false}, {"future-write-sealed", true, false}, {"read-only", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto lent = ask("lend", "kind", Object::string(c.kind));
    ASSERT_TRUE(lent.is(Type::sharedMemory));
    auto reading = MappedRegion::map(lent, Access::readOnly);
    EXPECT_EQ(reading.has_value(), c.readable) << (reading ? "" : reading.error());
    if (reading) {
      // Offset 65535 is the last byte of the peer's 65536-byte region, so this checks that the
      // mapping reaches the end.
      EXPECT_EQ(static_cast<const char*>(reading->address())[65535], 'x');
    }
    auto writing = MappedRegion::map(lent, Access::readWrite);
    EXPECT_EQ(writing.has_value(), c.writable) << (writing ? "" : writing.error());
    // Only "sealed" is expected to get here; a write through one mapping must show in the other,
    // which a private copy would not do.
    if (writing && reading) {
      static_cast<char*>(writing->address())[0] = 'w';
      EXPECT_EQ(static_cast<const char*>(reading->address())[0], 'w');
    }
  }
}

}  // namespace
}  // namespace quarn::xpc
