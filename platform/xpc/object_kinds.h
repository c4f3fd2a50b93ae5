#pragma once
// The concrete object kinds behind `Object`. Internal to the library.

#include <memory>
#include <string>
#include <vector>

#include "platform/xpc/dictionary_entries.h"
#include "platform/xpc/object.h"
#include "platform/xpc/region_cache.h"
#include "platform/system/unique_fd.h"

namespace quarn::xpc::detail {

template <Type T, class V>
struct ScalarObject final : ObjectBase {
  explicit ScalarObject(V v) : ObjectBase(T), value(v) {}
  const V value;
};
using BoolObject = ScalarObject<Type::boolean, bool>;
using Int64Object = ScalarObject<Type::int64, std::int64_t>;
using Uint64Object = ScalarObject<Type::uint64, std::uint64_t>;
using DoubleObject = ScalarObject<Type::double_, double>;
using UuidObject = ScalarObject<Type::uuid, Uuid>;

struct NullObject final : ObjectBase {
  NullObject() : ObjectBase(Type::null) {}
};

struct StringObject final : ObjectBase {
  explicit StringObject(std::string t) : ObjectBase(Type::string), text(std::move(t)) {}
  const std::string text;
};

// Bytes owned elsewhere (a received frame, a caller's buffer) or by `owner`.
struct DataObject final : ObjectBase {
  DataObject(const void* b, std::size_t n, std::shared_ptr<const void> o)
      : ObjectBase(Type::data), bytes(b), length(n), owner(std::move(o)) {}
  const void* const bytes;
  const std::size_t length;
  const std::shared_ptr<const void> owner;
};

struct FdObject final : ObjectBase {
  explicit FdObject(system::UniqueFd f) : ObjectBase(Type::fd), fd(std::move(f)) {}
  const system::UniqueFd fd;
};

// Made here: its own memfd (or a share of a registered region's, which
// stays open as long as the object lives) and, for a registered region, the
// registry's serial (0 otherwise), by which a socket names a region it sent
// before. Received under a number: the peer's region that number names.
struct SharedMemoryObject final : ObjectBase {
  SharedMemoryObject(system::UniqueFd f, std::uint64_t o, std::uint64_t n, std::uint64_t s = 0)
      : ObjectBase(Type::sharedMemory), memfd(std::move(f)), offset(o), length(n), serial(s) {}
  SharedMemoryObject(std::shared_ptr<const system::UniqueFd> f, std::uint64_t o, std::uint64_t n, std::uint64_t s)
      : ObjectBase(Type::sharedMemory), sharedMemfd(std::move(f)), offset(o), length(n), serial(s) {}
  SharedMemoryObject(std::shared_ptr<NamedRegion> r, std::uint64_t o, std::uint64_t n)
      : ObjectBase(Type::sharedMemory), offset(o), length(n), serial(0), named(std::move(r)) {}
  int fd() const { return named ? named->fd() : sharedMemfd ? sharedMemfd->get() : memfd.get(); }
  const system::UniqueFd memfd;
  const std::shared_ptr<const system::UniqueFd> sharedMemfd;
  const std::uint64_t offset;
  const std::uint64_t length;
  const std::uint64_t serial;
  const std::shared_ptr<NamedRegion> named;
};

// A capability for an anonymous listener: a descriptor of its rendezvous
// socket, over which a connecting peer hands in one end of a socketpair.
struct EndpointObject final : ObjectBase {
  explicit EndpointObject(system::UniqueFd f) : ObjectBase(Type::endpoint), rendezvous(std::move(f)) {}
  const system::UniqueFd rendezvous;
};

struct ArrayObject final : ObjectBase {
  ArrayObject() : ObjectBase(Type::array) {}
  std::vector<Object> elements;
};

struct DictionaryObject final : ObjectBase {
  DictionaryObject() : ObjectBase(Type::dictionary) {}
  DictionaryEntries entries;
  // A received message: the connection it came from, and the request number
  // a reply must carry (0 when the sender expects none).
  Object remoteConnection;
  std::uint64_t requestId = 0;
  // A reply made for a request: where and under which number it goes back.
  Object replyConnection;
  std::uint64_t replyTo = 0;
};

struct ErrorObject final : ObjectBase {
  explicit ErrorObject(std::string d) : ObjectBase(Type::error), description(std::move(d)) {}
  const std::string description;
};

template <class K>
const K* as(const Object& object, Type type) {
  return object.is(type) ? static_cast<const K*>(object.raw()) : nullptr;
}
template <class K>
K* asMutable(const Object& object, Type type) {
  return object.is(type) ? static_cast<K*>(object.raw()) : nullptr;
}

}  // namespace quarn::xpc::detail
