// Feeds arbitrary bytes, cut into one to four received regions, to the FUSE
// channel's read path while three requests wait, then reads every reply that
// got through field by field. Nothing a peer sends may crash the process.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fsmodule/channel/channel.h"
#include "platform/runtime/main.h"

using namespace quarn::channel;

namespace {

// Plays the server's side of a FUSE channel in memory. The transport stores the read handler it is
// given in a variable of the entry function and drops what the channel writes, so calling that
// variable delivers bytes as if they had been received. The channel must be opened before the
// handler is used, because activation is what fills it. Replies are then collected through the
// pending requests and notifications through the channel's own queue.
class Loopback : public Transport {
public:
  explicit Loopback(ReadHandler* handler) : handler_(handler) {}
  void activate(ReadHandler readHandler) override { *handler_ = std::move(readHandler); }
  quarn::runtime::Async<void> deactivate() override { co_return; }
  void write(const Message&) override {}

private:
  ReadHandler* handler_;
};

void readEverything(Reply reply) {
  while (reply.unconsumedCount() > 0) {
    try {
      reply.consumePartAs<quarn::fuse::fuse_dirent>([](const quarn::fuse::fuse_dirent& dirent) {
        if (dirent.namelen > 4096) throw ConsumableError();
      });
    } catch (const ConsumableError&) {
      std::move(reply).consumeBody([](ByteView bytes) { return bytes.size(); });
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned cuts = data[0] % 4;
  ++data;
  --size;

  Transport::ReadHandler handler;
  Channel channel(std::make_unique<Loopback>(&handler));
  quarn::runtime::blockingWait(channel.open());
  // Restarts the numbering on each run, so the same input meets the same three waiting requests
  // however many runs came before it in the process.
  Request::setNextUniqueForTesting(1);
  std::vector<PendingReply> pending;
  for (int i = 0; i < 3; ++i) pending.push_back(quarn::runtime::blockingWait(channel.start(Request::statfs())));

  DiscontiguousData message;
  std::size_t offset = 0;
  for (unsigned i = 0; i < cuts && offset < size; ++i) {
    // Each cut takes half of what is left: 100 bytes with three cuts give 50, 25 and 12, and the
    // last region gets 13. With one byte left the piece is empty, so empty regions occur too.
    const std::size_t piece = (size - offset) / 2;
    message.append(std::make_shared<ByteRegion>(
        std::vector<std::byte>(reinterpret_cast<const std::byte*>(data) + offset,
                               reinterpret_cast<const std::byte*>(data) + offset + piece)));
    offset += piece;
  }
  message.append(std::make_shared<ByteRegion>(std::vector<std::byte>(reinterpret_cast<const std::byte*>(data) + offset,
                                                                     reinterpret_cast<const std::byte*>(data) + size)));
  handler(message);
  // The second delivery starts three bytes in, so its fields are read out of step with the first;
  // a message of three bytes or fewer is simply repeated.
  handler(message.count() > 3 ? message.from(3) : message);

  while (auto note = channel.notifications().tryNext()) {
    std::move(*note).consumeBody([](ByteView bytes) { return bytes.size(); });
  }
  quarn::runtime::blockingWait(channel.close());
  for (auto& p : pending) {
    try {
      readEverything(p.get());
    } catch (const std::exception&) {
    }
  }
  return 0;
}
