#pragma once
// The channel behind a channel handle: one transport, bound once and never
// replaced (a device transport at creation, an XPC transport by QNMount, or
// none when the channel is closed first). Calls made before the binding wait
// for it: receives interruptibly, the rest without limit. Once a binder
// stores its transport, four signal sources (SIGHUP, SIGINT, SIGPIPE,
// SIGTERM) interrupt the channel's waits; close() cancels them.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "mount/blocking_lazy.h"
#include "mount/transport.h"

namespace quarn::dispatch {
class SignalSource;
}

namespace quarn::mount {

class Channel : public std::enable_shared_from_this<Channel> {
public:
  static std::shared_ptr<Channel> make();
  ~Channel();

  // Stores `transport` unless the channel is bound already; when stored, the
  // signal sources start. Returns whether it was stored. The binder
  // activates the transport itself.
  bool bind(std::shared_ptr<Transport> transport);
  bool isBound() const { return transport_.isResolved(); }

  // Each call fails with system::Errno.
  int fileDescriptor();
  std::int32_t getFlags();
  void setFlags(std::int32_t flags);
  void interrupt();
  bool waitForNextMessage(const Deadline& deadline);
  std::shared_ptr<Message> nextMessage();
  ssize_t send(std::span<const ConstBuffer> message);
  void close();

  static constexpr std::array<int, 4> interruptSignals = {1, 2, 13, 15};

private:
  Channel() = default;
  void resumeSignalSources();
  // The bound transport; ENODEV when bound to none.
  std::shared_ptr<Transport> boundTransport(bool interruptible);

  std::array<std::shared_ptr<dispatch::SignalSource>, 4> signalSources_;
  BlockingLazy<std::shared_ptr<Transport>> transport_;
};

}  // namespace quarn::mount
