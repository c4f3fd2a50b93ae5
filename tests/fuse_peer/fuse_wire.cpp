/*
 * Takes a received FUSE request apart into byte ranges and builds the answers that go back.
 * Parsing walks the body array in order, pointing at inline data where it lies and mapping shared
 * regions, then maps the reply region writable if one was lent. The ranges are pointers, not
 * copies, so they hold only as long as the ReceivedRequest that keeps the message and the
 * mappings. Its accessors rely on the checks parsing makes; the answering half keeps no state.
 */
#include "tests/fuse_peer/fuse_wire.h"

namespace quarn::testing::fuse_wire {
namespace {

// Maps one [shared memory, count] pair and leaves the region and its mapping with `into`, which
// must outlive the returned pointer. Nothing is added to `into` unless every check passes.
std::optional<std::pair<std::byte*, std::size_t>> mapShared(const xpc::Object& element, ReceivedRequest& into,
                                                            xpc::MappedRegion::Access access) {
  if (!element.is(xpc::Type::array) || element.count() != 2) return std::nullopt;
  auto length = element.at(1).int64Value();
  auto mapping = xpc::MappedRegion::map(element.at(0), access);
  // Testing for less than 1 first keeps a negative count from becoming a huge size_t in the cast;
  // the other bound keeps later accesses inside the mapping.
  if (!mapping || length < 1 || static_cast<std::size_t>(length) > mapping->length()) return std::nullopt;
  auto* start = static_cast<std::byte*>(mapping->address());
  into.regions.push_back(element.at(0));
  into.mappings.push_back(std::move(*mapping));
  return std::pair{start, static_cast<std::size_t>(length)};
}

}  // namespace

fuse::fuse_in_header ReceivedRequest::header() const {
  fuse::fuse_in_header in{};
  std::memcpy(&in, elements[0].bytes, sizeof(in));
  return in;
}

std::vector<std::byte> ReceivedRequest::payload() const {
  std::vector<std::byte> bytes;
  std::size_t skip = sizeof(fuse::fuse_in_header);
  for (const auto& element : elements) {
    // Uses up the header across elements: with a 40-byte header, a 56-byte first element loses 40
    // bytes and yields 16, and later ones lose nothing.
    const auto drop = std::min(skip, element.length);
    skip -= drop;
    bytes.insert(bytes.end(), element.bytes + drop, element.bytes + element.length);
  }
  return bytes;
}

std::optional<ReceivedRequest> parseRequest(const xpc::Object& message) {
  ReceivedRequest received;
  received.message = message;
  auto body = message.get("body");
  if (!body.is(xpc::Type::array) || body.count() == 0) return std::nullopt;
  for (std::size_t i = 0; i < body.count(); ++i) {
    auto element = body.at(i);
    if (element.is(xpc::Type::data)) {
      received.elements.push_back({static_cast<const std::byte*>(element.dataBytes()), element.length(), false});
    } else if (auto shared = mapShared(element, received, xpc::MappedRegion::Access::readOnly)) {
      received.elements.push_back({shared->first, shared->second, true});
    } else {
      return std::nullopt;
    }
  }
  if (received.elements[0].length < sizeof(fuse::fuse_in_header)) return std::nullopt;
  if (auto reply = message.get("reply")) {
    auto shared = mapShared(reply, received, xpc::MappedRegion::Access::readWrite);
    if (!shared) return std::nullopt;
    received.reply = shared->first;
    received.replyLength = shared->second;
  }
  return received;
}

xpc::Object replyMessage(std::uint64_t unique, std::int32_t error, const void* body, std::size_t length, bool split) {
  fuse::fuse_out_header header{static_cast<std::uint32_t>(sizeof(header) + length), error, unique};
  std::vector<std::byte> bytes(sizeof(header) + length);
  std::memcpy(bytes.data(), &header, sizeof(header));
  // An answer without a body may come with a null pointer, which memcpy must not be given.
  if (length > 0) std::memcpy(bytes.data() + sizeof(header), body, length);
  auto array = xpc::Object::array();
  if (split && length > 0) {
    array.append(xpc::Object::data(bytes.data(), sizeof(header)));
    array.append(xpc::Object::data(bytes.data() + sizeof(header), length));
  } else {
    array.append(xpc::Object::data(bytes.data(), bytes.size()));
  }
  auto message = xpc::Object::dictionary();
  message.set("body", array);
  return message;
}

void sendReply(xpc::Connection& connection, std::uint64_t unique, std::int32_t error, const void* body,
               std::size_t length, bool split) {
  connection.send(replyMessage(unique, error, body, length, split));
}

}  // namespace quarn::testing::fuse_wire
