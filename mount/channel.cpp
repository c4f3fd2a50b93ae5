/*
 * Forwards each operation to the transport stored first, where a stored null pointer stands for a
 * channel closed before binding. Operations wait on transport_, turn null into an errno and then
 * call the transport. make() creates the signal sources, bind() starts them and close() cancels
 * them.
 */
#include "mount/channel.h"

#include <cerrno>

#include "platform/dispatch/signal_source.h"
#include "platform/system/errno.h"

namespace quarn::mount {

std::shared_ptr<Channel> Channel::make() {
  std::shared_ptr<Channel> channel(new Channel);
  for (std::size_t i = 0; i < interruptSignals.size(); ++i) {
    channel->signalSources_[i] = dispatch::SignalSource::make(interruptSignals[i], dispatch::Queue::global());
  }
  return channel;
}

// A released channel's sources end with it (the program's own signal
// dispositions come back); their handlers hold the channel weakly.
Channel::~Channel() = default;

bool Channel::bind(std::shared_ptr<Transport> transport) {
  if (!transport_.resolve(std::move(transport))) return false;
  resumeSignalSources();
  return true;
}

void Channel::resumeSignalSources() {
  std::weak_ptr<Channel> weak = weak_from_this();
  for (auto& source : signalSources_) {
    source->setEventHandler([weak] {
      if (auto channel = weak.lock()) {
        try {
          channel->interrupt();
        } catch (const system::Errno&) {
          // A closed channel has nobody left to wake.
        }
      }
    });
    source->activate();
  }
}

std::shared_ptr<Transport> Channel::boundTransport(bool interruptible) {
  auto transport = transport_.wait(interruptible);
  if (!transport) throw system::Errno(ENODEV);
  return transport;
}

int Channel::fileDescriptor() {
  auto transport = transport_.wait();
  if (!transport) throw system::Errno(ENOTSUP);
  auto fd = transport->fileDescriptor();
  if (fd < 0) throw system::Errno(ENOTSUP);
  return fd;
}

std::int32_t Channel::getFlags() { return boundTransport(false)->getFlags(); }

void Channel::setFlags(std::int32_t flags) { boundTransport(false)->setFlags(flags); }

void Channel::interrupt() {
  // Wakes receivers still waiting for a binding; the call at the end wakes those already inside
  // the transport.
  transport_.interrupt();
  auto bound = transport_.value();
  // An empty optional means not bound yet, a null pointer inside it means closed unbound.
  if (!bound) return;
  if (!*bound) throw system::Errno(ENODEV);
  (*bound)->interrupt();
}

bool Channel::waitForNextMessage(const Deadline& deadline) {
  auto bound = transport_.wait(deadline, true);
  if (!bound) return false;
  if (!*bound) throw system::Errno(ENODEV);
  // Reuses the same deadline, so with a 100 ms limit, 30 ms spent waiting for the binding leave
  // 70.
  return (*bound)->waitForNextMessage(deadline);
}

std::shared_ptr<Message> Channel::nextMessage() { return boundTransport(true)->nextMessage(); }

ssize_t Channel::send(std::span<const ConstBuffer> message) { return boundTransport(false)->send(message); }

void Channel::close() {
  for (auto& source : signalSources_) source->cancel();
  // Takes effect only on an unbound channel, whose waiting calls then wake to null; otherwise the
  // null is dropped and the bound transport is deactivated below.
  transport_.resolve(nullptr);
  auto transport = transport_.wait();
  if (transport) transport->deactivate();
}

}  // namespace quarn::mount
