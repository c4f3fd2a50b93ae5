#pragma once
#include <cstring>
// A transport that stays in this process: it records what the channel
// writes and lets a test deliver messages and failures as the delivery
// thread would.

#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "fsmodule/channel/channel.h"
#include "fsmodule/channel/tests/test_bytes.h"

namespace quarn::channel::testing {

struct Written {
  std::vector<std::byte> bytes;
  std::uint64_t unique = 0;
  RawDataRef reply;
};

class FakeTransport : public Transport {
public:
  struct Shared {
    std::mutex mutex;
    ReadHandler handler;
    std::vector<Written> written;
    bool deactivated = false;
    bool destroyed = false;
    std::function<void(const Message&)> onWrite;  // runs inside write; may throw
    std::function<void()> onDeactivate;           // runs inside deactivate; may throw
  };

  explicit FakeTransport(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~FakeTransport() override {
    std::lock_guard lock(shared_->mutex);
    shared_->destroyed = true;
  }

  void activate(ReadHandler readHandler) override {
    std::lock_guard lock(shared_->mutex);
    shared_->handler = std::move(readHandler);
  }
  runtime::Async<void> deactivate() override {
    if (shared_->onDeactivate) shared_->onDeactivate();
    std::lock_guard lock(shared_->mutex);
    shared_->deactivated = true;
    co_return;
  }
  void write(const Message& message) override {
    Written record{bytesOf(message.body()), 0, nullptr};
    if (record.bytes.size() >= 16) std::memcpy(&record.unique, record.bytes.data() + 8, 8);
    if (const auto* request = dynamic_cast<const Request*>(&message)) record.reply = request->reply();
    {
      std::lock_guard lock(shared_->mutex);
      shared_->written.push_back(std::move(record));
    }
    if (shared_->onWrite) shared_->onWrite(message);
  }

private:
  std::shared_ptr<Shared> shared_;
};

// The bytes of a reply or notification: header (len = 16 + body unless
// given) and body.
inline std::vector<std::byte> outMessage(std::uint64_t unique, std::int32_t error,
                                         const std::vector<std::byte>& body = {},
                                         std::optional<std::uint32_t> len = std::nullopt) {
  fuse::fuse_out_header header{len.value_or(static_cast<std::uint32_t>(16 + body.size())), error, unique};
  // Built by hand: GCC 12 at -O2 misreads a vector insert here as out of bounds.
  std::vector<std::byte> bytes(sizeof header + body.size());
  std::memcpy(bytes.data(), &header, sizeof header);
  if (!body.empty()) std::memcpy(bytes.data() + sizeof header, body.data(), body.size());
  return bytes;
}

}  // namespace quarn::channel::testing
