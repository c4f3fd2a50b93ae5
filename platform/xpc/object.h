#pragma once
// Typed, reference-counted message objects: dictionaries, arrays, scalars,
// strings, data, UUIDs, file descriptors, shared memory, endpoints,
// connections and the error singletons.
//
// `Object` is a counted handle: copying it retains, destroying it releases.
// An empty handle (no object at all) is distinct from the null object
// (`Object::null()`), which is a value that can be stored and sent.
// Objects are compared by identity; the error singletons and the null object
// exist once per process, so `event == errorConnectionInvalid()` is the way to
// recognise them. Reference counts are atomic; the contents of a dictionary
// or array are not locked, so one container is filled by one thread at a time
// (as messages are: built, then sent).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::xpc {

enum class Type {
  null,
  boolean,
  int64,
  uint64,
  double_,
  string,
  data,
  uuid,
  fd,
  sharedMemory,
  endpoint,
  array,
  dictionary,
  connection,
  error,
};

// The name the library gives each type ("int64", "dictionary", ...).
std::string_view typeName(Type type);

using Uuid = std::array<std::uint8_t, 16>;

namespace detail {
class ObjectBase {
public:
  explicit ObjectBase(Type type) : type_(type) {}
  virtual ~ObjectBase() = default;
  ObjectBase(const ObjectBase&) = delete;
  ObjectBase& operator=(const ObjectBase&) = delete;

  Type type() const { return type_; }
  void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // Singletons never reach zero.
  void makeImmortal() { refs_.store(1L << 40, std::memory_order_relaxed); }

  // Small objects' memory is kept per thread for the next ones (object_memory.cpp).
  static void* operator new(std::size_t size);
  static void operator delete(void* memory, std::size_t size) noexcept;

private:
  std::atomic<long> refs_{1};
  const Type type_;
};
}  // namespace detail

class Object {
public:
  Object() = default;
  Object(const Object& other) : p_(other.p_) {
    if (p_) p_->retain();
  }
  Object(Object&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Object& operator=(Object other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Object() {
    if (p_) p_->release();
  }

  // Takes over one reference (C-style hand-over) or adds one.
  static Object adopt(detail::ObjectBase* raw) { return Object(raw); }
  static Object retain(detail::ObjectBase* raw) {
    if (raw) raw->retain();
    return Object(raw);
  }
  // Gives up the handle's reference to a C-style owner.
  detail::ObjectBase* detach() { return std::exchange(p_, nullptr); }
  detail::ObjectBase* raw() const { return p_; }

  explicit operator bool() const { return p_ != nullptr; }
  // The type of the object; an empty handle has none.
  std::optional<Type> type() const;
  bool is(Type type) const { return p_ && p_->type() == type; }
  friend bool operator==(const Object& a, const Object& b) { return a.p_ == b.p_; }

  // Factories.
  static Object null();
  static Object boolean(bool value);
  static Object int64(std::int64_t value);
  static Object uint64(std::uint64_t value);
  static Object real(double value);
  // The text up to its first NUL character is copied.
  static Object string(std::string_view text);
  static Object string(const char* text);
  static Object data(const void* bytes, std::size_t length);  // copies
  // References `bytes` without copying; `owner` keeps them valid for as long
  // as the object (or any message built from it) lives.
  static Object dataNoCopy(const void* bytes, std::size_t length, std::shared_ptr<const void> owner);
  static Object uuid(const Uuid& value);
  // Keeps its own duplicate of `fd`; empty when it cannot be duplicated.
  static Object fileDescriptor(int fd);
  static Object array();
  static Object dictionary();

  // Scalar readers; a value of another type reads as the type's zero.
  bool boolValue() const;
  std::int64_t int64Value() const;
  std::uint64_t uint64Value() const;
  double doubleValue() const;
  const char* stringPointer() const;  // NUL-terminated; nullptr when not a string
  std::string_view stringValue() const;
  const void* dataBytes() const;  // nullptr when not data or empty
  std::size_t length() const;     // bytes of data or string
  std::optional<Uuid> uuidValue() const;
  // A new close-on-exec duplicate of the object's descriptor (a shared-memory
  // object's memfd) each time, owned by the caller; -1 when the object holds
  // no descriptor.
  int duplicateFd() const;

  // Arrays.
  std::size_t count() const;  // elements of an array, entries of a dictionary
  void append(Object value);
  Object at(std::size_t index) const;  // empty when out of range
  void set(std::size_t index, Object value);
  void forEachElement(const std::function<bool(std::size_t, const Object&)>& visit) const;

  // Dictionaries. Setting an empty handle removes the key.
  void set(std::string_view key, Object value);
  Object get(std::string_view key) const;
  std::int64_t getInt64(std::string_view key) const { return get(key).int64Value(); }
  std::string_view getString(std::string_view key) const { return get(key).stringValue(); }
  std::vector<std::string> keys() const;  // sorted
  // In key order. The visitor leaves the dictionary it visits unchanged:
  // its entries lie in one run that a new or removed key shifts.
  void forEachEntry(const std::function<bool(std::string_view, const Object&)>& visit) const;

  // Error objects: their description ("Connection invalid", ...).
  std::string_view errorDescription() const;

  // A short human-readable rendering for logs and test failures.
  std::string description() const;

private:
  explicit Object(detail::ObjectBase* raw) : p_(raw) {}
  detail::ObjectBase* p_ = nullptr;
};

// The error singletons delivered to event and reply handlers.
Object errorConnectionInterrupted();
Object errorConnectionInvalid();
Object errorTerminationImminent();
Object errorPeerCodeSigningRequirement();

}  // namespace quarn::xpc
