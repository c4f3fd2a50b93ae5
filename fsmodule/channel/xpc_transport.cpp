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
}

ByteView XPCData::bytes() const {
  const auto* start = static_cast<const std::byte*>(object_.dataBytes());
  if (start == nullptr) return {};
  return {start, object_.length()};
}

// ---- the transport -----------------------------------------------------------

namespace {

// [shared memory, count] over memfd-backed memory; empty when the memory is
// not in a registered memfd range.
xpc::Object sharedElement(ByteView bytes) {
  if (bytes.empty()) return {};
  auto shared = xpc::sharedMemory(bytes.data(), bytes.size());
  if (!shared) return {};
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

}  // namespace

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

xpc::Object XPCTransport::encode(const Message& message) {
  auto dictionary = xpc::Object::dictionary();
  auto body = xpc::Object::array();
  for (const auto& region : message.body().regions()) {
    const auto* raw = dynamic_cast<const RawData*>(region.get());
    if (raw == nullptr) {
      channelLogger().error("Encountered untagged memory");
      system::fatalError("QNChannel/XPCTransport", 66, "Encountered untagged memory");
    }
    if (raw->sharing() == RawData::Sharing::shareable) {
      // Memory outside the memfd pools cannot be mapped by the peer; inline
      // data is valid on the wire for every region.
      if (auto element = sharedElement(raw->bytes())) {
        body.append(element);
        continue;
      }
    }
    body.append(inlineElement(region));
  }
  dictionary.set("body", body);

  if (const auto* request = dynamic_cast<const Request*>(&message); request && request->reply()) {
    auto element = sharedElement(request->reply()->bytes());
    if (!element) {
      // The file system writes READ data into this memory, which only works
      // when it can map it.
      channelLogger().error("Reply buffer is not shareable memory");
      throw std::system_error(EINVAL, std::generic_category(), "Reply buffer is not shareable memory");
    }
    dictionary.set("reply", element);
  }
  return dictionary;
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
  connection_.setEventHandler([promise = lastEvent_.second, ended = std::make_shared<bool>(false),
                               readHandler = std::move(readHandler)](const xpc::Object& event) {
    deliveringEvent = true;
    if (auto result = decode(event)) readHandler(std::move(*result));
    deliveringEvent = false;
    // Events come one at a time, so the flag needs no lock.
    if (event == xpc::errorConnectionInvalid() && !std::exchange(*ended, true)) promise.resolve();
  });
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

void XPCTransport::write(const Message& message) { connection_.send(encode(message)); }

}  // namespace quarn::channel
