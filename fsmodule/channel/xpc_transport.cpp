#include "fsmodule/channel/xpc_transport.h"

#include <cerrno>
#include <chrono>
#include <utility>
#include <system_error>

#include "fsmodule/channel/channel_log.h"
#include "fsmodule/channel/xpc_data.h"
#include "platform/system/fatal.h"
#include "platform/xpc/shared_memory.h"

namespace quarn::channel {

// ---- received data -----------------------------------------------------------

XPCData::XPCData(xpc::Object object) : object_(std::move(object)) {
  if (!object_.is(xpc::Type::data)) system::fatalError("QNChannel/XPCData", 15);
  if (const auto* start = static_cast<const std::byte*>(object_.dataBytes())) bytes_ = {start, object_.length()};
}

// ---- the transport -----------------------------------------------------------

namespace {

// [shared memory, count] over memfd-backed memory lent to the peer that
// `pool` serves, its loan added to `loans`; empty when the memory is not in
// a registered memfd range or cannot be lent to this peer.
xpc::Object sharedElement(ByteView bytes, memory::SharedMemoryPool& pool,
                          std::vector<memory::SharedMemoryLoan>& loans) {
  if (bytes.empty()) return {};
  auto loan = pool.lend(bytes.data(), bytes.size());
  if (!loan) return {};
  const auto& reference = loan->reference();
  auto shared = xpc::sharedMemory(reference);
  if (!shared) return {};
  loans.push_back(std::move(*loan));
  auto element = xpc::Object::array();
  element.append(shared);
  element.append(xpc::Object::int64(static_cast<std::int64_t>(bytes.size())));
  return element;
}

xpc::Object inlineElement(const RegionRef& region) {
  const auto bytes = region->bytes();
  // The data object references the region's memory and keeps the region alive.
  return xpc::Object::dataNoCopy(bytes.data(), bytes.size(), std::shared_ptr<const void>(region, bytes.data()));
}

// The peer answers every request but these; memory lent with them could
// never be known to be free again.
bool getsAnswer(const Message& message) {
  const auto& body = message.body();
  if (body.count() < static_cast<std::int64_t>(sizeof(fuse::fuse_in_header))) return false;
  const auto opcode = static_cast<fuse::fuse_opcode>(body.value<fuse::fuse_in_header>(0).opcode);
  return opcode != fuse::fuse_opcode::FUSE_FORGET && opcode != fuse::fuse_opcode::FUSE_BATCH_FORGET;
}

std::uint64_t uniqueOf(const Message& message) { return message.body().value<fuse::fuse_in_header>(0).unique; }

// The request a received message answers; 0 for notifications and for
// messages too short to tell.
std::uint64_t answeredUnique(const Transport::ReadResult& result) {
  if (!result || result->count() < static_cast<std::int64_t>(sizeof(fuse::fuse_out_header))) return 0;
  return result->value<fuse::fuse_out_header>(0).unique;
}

}  // namespace

void XPCTransport::Loans::add(std::uint64_t unique, std::vector<memory::SharedMemoryLoan> loans) {
  std::lock_guard lock(mutex_);
  auto& held = byUnique_[unique];
  for (auto& loan : loans) held.push_back(std::move(loan));
  held_.store(byUnique_.size(), std::memory_order_release);
}

void XPCTransport::Loans::end(std::uint64_t unique) {
  // Most requests lend nothing. Loans are added before their request is
  // sent, so one that the answer ends is counted by the time it arrives.
  if (held_.load(std::memory_order_acquire) == 0) return;
  std::vector<memory::SharedMemoryLoan> ended;
  std::lock_guard lock(mutex_);
  if (auto entry = byUnique_.find(unique); entry != byUnique_.end()) {
    ended = std::move(entry->second);
    byUnique_.erase(entry);
    held_.store(byUnique_.size(), std::memory_order_release);
  }
}

void XPCTransport::Loans::endAll() {
  std::unordered_map<std::uint64_t, std::vector<memory::SharedMemoryLoan>> ended;
  std::lock_guard lock(mutex_);
  ended.swap(byUnique_);
  held_.store(0, std::memory_order_release);
}

namespace {
thread_local bool deliveringEvent = false;
constexpr auto kLastEventWait = std::chrono::seconds(5);
}  // namespace

XPCTransport::XPCTransport(const xpc::Object& endpoint) {
  if (!endpoint.is(xpc::Type::endpoint))
    throw std::system_error(EINVAL, std::generic_category(), "FUSE server endpoint is no endpoint");
  connection_ = xpc::Connection::createFromEndpoint(endpoint);
}

XPCTransport::~XPCTransport() {
  if (connection_) connection_.cancel();
}

XPCTransport::Encoded XPCTransport::encode(const Message& message, memory::SharedMemoryPool& pool) {
  Encoded encoded;
  const bool lending = getsAnswer(message);
  auto dictionary = xpc::Object::dictionary();
  auto body = xpc::Object::array();
  for (const auto& region : message.body().regions()) {
    const auto* raw = region->asRawData();
    if (raw == nullptr) {
      channelLogger().error("Encountered untagged memory");
      system::fatalError("QNChannel/XPCTransport", 66, "Encountered untagged memory");
    }
    if (lending && raw->sharing() == RawData::Sharing::shareable) {
      // Memory outside the memfd pools cannot be mapped by the peer, nor can
      // memory lent to another one; inline data is valid on the wire for
      // every region.
      if (auto element = sharedElement(raw->bytes(), pool, encoded.loans)) {
        body.append(std::move(element));
        continue;
      }
    }
    body.append(inlineElement(region));
  }
  dictionary.set("body", std::move(body));

  if (const auto* request = message.asRequest(); request && request->reply()) {
    auto element = sharedElement(request->reply()->bytes(), pool, encoded.loans);
    if (!element) {
      // The file system writes READ data into this memory, which only works
      // when it can map it.
      channelLogger().error("Reply buffer is not shareable memory");
      throw std::system_error(EINVAL, std::generic_category(), "Reply buffer is not shareable memory");
    }
    dictionary.set("reply", std::move(element));
  }
  encoded.dictionary = std::move(dictionary);
  return encoded;
}

std::optional<Transport::ReadResult> XPCTransport::decode(const xpc::Object& event) {
  if (event.is(xpc::Type::dictionary)) {
    const auto body = event.get("body");
    if (!body.is(xpc::Type::array)) return tl::unexpected(EIO);
    DiscontiguousData message;
    for (std::size_t i = 0; i < body.count(); ++i) {
      auto element = body.at(i);
      if (!element.is(xpc::Type::data)) {
        channelLogger().info("Unexpected body type");
        return tl::unexpected(EIO);
      }
      message.append(std::make_shared<XPCData>(std::move(element)));
    }
    return message;
  }
  if (event == xpc::errorConnectionInvalid()) {
    channelLogger().info("Connection to file system server invalidated");
    return tl::unexpected(ENODEV);
  }
  return std::nullopt;
}

void XPCTransport::activate(ReadHandler readHandler) {
  connection_.setEventHandler([promise = lastEvent_.second, ended = std::make_shared<bool>(false), loans = loans_,
                               readHandler = std::move(readHandler)](const xpc::Object& event) {
    deliveringEvent = true;
    if (auto result = decode(event)) {
      // The peer is done with what was lent for the request it answers.
      if (const auto unique = answeredUnique(*result); unique != 0) loans->end(unique);
      readHandler(std::move(*result));
    }
    deliveringEvent = false;
    // Messages are dictionaries: only other events can be the invalidation.
    if (event.is(xpc::Type::dictionary) || event != xpc::errorConnectionInvalid()) return;
    loans->endAll();
    // Events come one at a time, so the flag needs no lock.
    if (!std::exchange(*ended, true)) promise.resolve();
  });
  // The handler only decodes and hands the answer to its waiter: the thread
  // that read it can run it, one hand-off sooner than the queue.
  connection_.handleMessagesOnReadingThread();
  activated_.store(true, std::memory_order_release);
  connection_.activate();
}

runtime::Async<void> XPCTransport::deactivate() {
  connection_.cancel();
  // Waiting inside an event would wait for that very event's end.
  if (deliveringEvent || !activated_.load(std::memory_order_acquire)) co_return;
  runtime::Async<void> lastEvent = lastEvent_.first->get(foundation::DispatchTime::now() + kLastEventWait, [] {
    channelLogger().error("Connection to file system server did not end after cancel");
  });
  co_await std::move(lastEvent);
}

void XPCTransport::write(const Message& message) {
  auto encoded = encode(message, pool_);
  // Recorded before sending: the answer may come before send() returns.
  if (!encoded.loans.empty()) loans_->add(uniqueOf(message), std::move(encoded.loans));
  connection_.send(encoded.dictionary);
}

}  // namespace quarn::channel
