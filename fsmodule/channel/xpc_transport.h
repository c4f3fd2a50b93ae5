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

#include <atomic>
#include <memory>
#include <utility>

#include "foundation/async_future.h"
#include "fsmodule/channel/channel.h"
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

  // The dictionary that write() sends (tests look at its shape).
  static xpc::Object encode(const Message& message);
  // What one connection event means for the read handler; nothing for
  // events that are ignored.
  static std::optional<ReadResult> decode(const xpc::Object& event);

private:
  using LastEvent = foundation::AsyncFuture<void>;
  xpc::Connection connection_;
  std::atomic<bool> activated_{false};
  // Resolved by the connection's last event, its invalidation.
  std::pair<std::shared_ptr<LastEvent>, LastEvent::Promise> lastEvent_ = LastEvent::makeFuture();
};

}  // namespace quarn::channel
