#pragma once
// Carries FUSE messages between the module and the FUSE file system's
// process over one XPC connection made from the endpoint of the file
// system's anonymous listener. Every message in either direction is one
// dictionary sent one-way; answers are ordinary messages that the channel
// matches.
//
// Module to file system: "body" = one element per region of the message:
// private regions as data objects (referenced, not copied), shareable ones
// as [shared memory, int64 count]; "reply" = [shared memory, int64 count]
// for a request that lends a reply region. File system to module: "body" =
// an array of data objects that together form one FUSE message.
//
// Shared memory is lent to this one peer: the regions come from (or, lent
// once, belong from then on to) the transport's own pool, and a region stays
// on loan, unused by anyone, until the peer has answered the request that
// carried it or the connection has ended. Messages that get no answer
// (FORGET, BATCH_FORGET) therefore travel inline.

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/async_future.h"
#include "fsmodule/channel/channel.h"
#include "platform/memory/shared_memory.h"
#include "platform/xpc/connection.h"

namespace quarn::channel {

class XPCTransport final : public Transport {
public:
  // The connection is made from `endpoint` but not activated. An object
  // that is no endpoint is refused with std::system_error EINVAL.
  explicit XPCTransport(const xpc::Object& endpoint);
  ~XPCTransport() override;

  void activate(ReadHandler readHandler) override;
  // Cancels the connection and ends once it has delivered its last event,
  // so nothing reaches the read handler afterwards (or after a time limit,
  // logged, should the connection never end).
  runtime::Async<void> deactivate() override;
  void write(const Message& message) override;
  memory::SharedMemoryPool& sharedMemoryPool() override { return pool_; }

  // The dictionary that write() sends (tests look at its shape), and the
  // loans of the memory it lends to the peer that `pool` serves.
  struct Encoded {
    xpc::Object dictionary;
    std::vector<memory::SharedMemoryLoan> loans;
  };
  static Encoded encode(const Message& message, memory::SharedMemoryPool& pool);
  // What one connection event means for the read handler; nothing for
  // events that are ignored.
  static std::optional<ReadResult> decode(const xpc::Object& event);

  // The loans of the requests not yet answered, by unique identifier.
  class Loans {
  public:
    void add(std::uint64_t unique, std::vector<memory::SharedMemoryLoan> loans);
    void end(std::uint64_t unique);
    void endAll();

  private:
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::vector<memory::SharedMemoryLoan>> byUnique_;
    // The number of requests in byUnique_, readable without the lock.
    std::atomic<std::size_t> held_{0};
  };

private:
  using LastEvent = foundation::AsyncFuture<void>;
  // Shared with the event handler, which may outlive the transport.
  std::shared_ptr<Loans> loans_ = std::make_shared<Loans>();
  memory::SharedMemoryPool pool_{memory::SharedMemoryPool::Settings{.maxCachedBytes = std::size_t{64} << 20,
                                                                    .maxCachedPerClass = 8}};
  xpc::Connection connection_;
  std::atomic<bool> activated_{false};
  // Resolved by the connection's last event, its invalidation.
  std::pair<std::shared_ptr<LastEvent>, LastEvent::Promise> lastEvent_ = LastEvent::makeFuture();
};

}  // namespace quarn::channel
