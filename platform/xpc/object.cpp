/*
 * Implements the `Object` handle over the concrete kinds of object_kinds.h. The factories allocate
 * a kind and wrap it, or hand out a shared immortal instance for null, the booleans and the
 * errors. Readers check the type tag before they cast, so an empty handle or another type gives a
 * zero, null or empty result instead of failing. Container calls work on the one object that all
 * copies of a handle share, so a change made through one copy shows in the others.
 */
#include "platform/xpc/object.h"

#include <cstring>

#include <fmt/format.h>

#include "platform/xpc/object_kinds.h"

namespace quarn::xpc {
namespace {

using namespace detail;

// A new object starts with a count of one, and `adopt` takes that reference over without adding
// another. With `retain` here the count would start at two and the object would never be freed.
template <class K, class... A>
Object make(A&&... args) {
  return Object::adopt(new K(std::forward<A>(args)...));
}

// Sets the count to 2^40 and then adds one for the returned handle, so releases by ordinary
// handles, including the static one at process exit, never bring it to zero. It must run before
// any other handle exists, because `makeImmortal` overwrites the count.
Object immortal(ObjectBase* object) {
  object->makeImmortal();
  return Object::retain(object);
}

std::string uuidText(const Uuid& u) {
  return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
}

}  // namespace

std::string_view typeName(Type type) {
  switch (type) {
    case Type::null: return "null";
    case Type::boolean: return "bool";
    case Type::int64: return "int64";
    case Type::uint64: return "uint64";
    case Type::double_: return "double";
    case Type::string: return "string";
    case Type::data: return "data";
    case Type::uuid: return "uuid";
    case Type::fd: return "fd";
    case Type::sharedMemory: return "shmem";
    case Type::endpoint: return "endpoint";
    case Type::array: return "array";
    case Type::dictionary: return "dictionary";
    case Type::connection: return "connection";
    case Type::error: return "error";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new type lacks its case.
  return "unknown";
}

std::optional<Type> Object::type() const {
  if (!p_) return std::nullopt;
  return p_->type();
}

// The function-local static is built once, even when threads race to the first call. Callers get
// copies of the same pointer, which makes comparison by identity work.
Object Object::null() {
  static const Object instance = immortal(new NullObject());
  return instance;
}

// Two handles to `true` compare equal because they share one object, while two calls of `int64(1)`
// give distinct objects that do not.
Object Object::boolean(bool value) {
  static const Object yes = immortal(new BoolObject(true));
  static const Object no = immortal(new BoolObject(false));
  return value ? yes : no;
}

Object Object::int64(std::int64_t value) { return make<Int64Object>(value); }
Object Object::uint64(std::uint64_t value) { return make<Uint64Object>(value); }
Object Object::real(double value) { return make<DoubleObject>(value); }

// Cutting at the first NUL keeps `length()` in step with what a C reader of `stringPointer()`
// sees: the five characters a, b, NUL, c, d are stored as "ab" with length 2.
Object Object::string(std::string_view text) {
  auto nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  return make<StringObject>(std::string(text));
}

Object Object::string(const char* text) { return string(std::string_view(text ? text : "")); }

Object Object::data(const void* bytes, std::size_t length) {
  // Returns before the copy, so `bytes` may be null when the length is zero.
  if (length == 0) return make<DataObject>(nullptr, 0, nullptr);
  auto copy = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[length]);
  std::memcpy(copy.get(), bytes, length);
  const void* start = copy.get();
  // Shares the array's reference count while exposing an untyped pointer, so the last owner still
  // frees the block with `delete[]`.
  return make<DataObject>(start, length, std::shared_ptr<const void>(copy, start));
}

Object Object::dataNoCopy(const void* bytes, std::size_t length, std::shared_ptr<const void> owner) {
  // An empty range drops the pointer, so `dataBytes()` is null here just as for `data`; the owner
  // is kept even then.
  return make<DataObject>(length ? bytes : nullptr, length, std::move(owner));
}

Object Object::uuid(const Uuid& value) { return make<UuidObject>(value); }

// The caller keeps its own `fd` and still has to close it.
Object Object::fileDescriptor(int fd) {
  system::UniqueFd own = system::UniqueFd::duplicate(fd);
  if (!own) return {};
  return make<FdObject>(std::move(own));
}

Object Object::array() { return make<ArrayObject>(); }
Object Object::dictionary() { return make<DictionaryObject>(); }

// `as` checks only the tag and then casts statically, so the class and the `Type` named in each of
// these readers must belong together.
bool Object::boolValue() const {
  auto* o = as<BoolObject>(*this, Type::boolean);
  return o && o->value;
}
std::int64_t Object::int64Value() const {
  auto* o = as<Int64Object>(*this, Type::int64);
  return o ? o->value : 0;
}
std::uint64_t Object::uint64Value() const {
  auto* o = as<Uint64Object>(*this, Type::uint64);
  return o ? o->value : 0;
}
double Object::doubleValue() const {
  auto* o = as<DoubleObject>(*this, Type::double_);
  return o ? o->value : 0.0;
}
// The pointer leads into the object's own text and is valid only while some handle keeps that
// object alive.
const char* Object::stringPointer() const {
  auto* o = as<StringObject>(*this, Type::string);
  return o ? o->text.c_str() : nullptr;
}
std::string_view Object::stringValue() const {
  auto* o = as<StringObject>(*this, Type::string);
  return o ? std::string_view(o->text) : std::string_view();
}
const void* Object::dataBytes() const {
  auto* o = as<DataObject>(*this, Type::data);
  return o ? o->bytes : nullptr;
}
std::size_t Object::length() const {
  if (auto* d = as<DataObject>(*this, Type::data)) return d->length;
  if (auto* s = as<StringObject>(*this, Type::string)) return s->text.size();
  return 0;
}
std::optional<Uuid> Object::uuidValue() const {
  auto* o = as<UuidObject>(*this, Type::uuid);
  if (!o) return std::nullopt;
  return o->value;
}
int Object::duplicateFd() const {
  if (auto* o = as<FdObject>(*this, Type::fd)) return system::UniqueFd::duplicate(o->fd.get()).release();
  if (auto* o = as<SharedMemoryObject>(*this, Type::sharedMemory))
    return system::UniqueFd::duplicate(o->fd()).release();
  return -1;
}

std::size_t Object::count() const {
  if (auto* a = as<ArrayObject>(*this, Type::array)) return a->elements.size();
  if (auto* d = as<DictionaryObject>(*this, Type::dictionary)) return d->entries.size();
  return 0;
}

// An empty handle is ignored, so the array gains no element; `Object::null()` is a real value and
// is stored.
void Object::append(Object value) {
  if (auto* a = asMutable<ArrayObject>(*this, Type::array); a && value) a->elements.push_back(std::move(value));
}

Object Object::at(std::size_t index) const {
  auto* a = as<ArrayObject>(*this, Type::array);
  if (!a || index >= a->elements.size()) return {};
  return a->elements[index];
}

// Replaces existing elements only: with three elements, index 3 is ignored and the array does not
// grow.
void Object::set(std::size_t index, Object value) {
  auto* a = asMutable<ArrayObject>(*this, Type::array);
  if (a && value && index < a->elements.size()) a->elements[index] = std::move(value);
}

// Stops at the first visit that returns false. The visitor gets a reference into the vector, so it
// must not append to this array while using it: growth moves the elements.
void Object::forEachElement(const std::function<bool(std::size_t, const Object&)>& visit) const {
  auto* a = as<ArrayObject>(*this, Type::array);
  if (!a) return;
  for (std::size_t i = 0; i < a->elements.size(); ++i)
    if (!visit(i, a->elements[i])) return;
}

void Object::set(std::string_view key, Object value) {
  auto* d = asMutable<DictionaryObject>(*this, Type::dictionary);
  if (!d) return;
  auto nul = key.find('\0');
  // The key is cut before both removal and insertion, so a key of a, NUL, b sets or removes the
  // entry "a".
  if (nul != std::string_view::npos) key = key.substr(0, nul);
  if (!value) {
    d->entries.erase(key);
    return;
  }
  d->entries.insertOrAssign(key, std::move(value));
}

Object Object::get(std::string_view key) const {
  auto* d = as<DictionaryObject>(*this, Type::dictionary);
  if (!d) return {};
  auto* entry = d->entries.find(key);
  // The copy holds its own reference, so the value outlives a later removal of its key.
  return entry ? entry->value : Object();
}

// The keys are copies, so a caller can change the dictionary while walking the list, which a
// `forEachEntry` visitor must not do.
std::vector<std::string> Object::keys() const {
  std::vector<std::string> result;
  if (auto* d = as<DictionaryObject>(*this, Type::dictionary)) {
    result.reserve(d->entries.size());
    for (auto& [key, value] : d->entries) result.push_back(key);
  }
  return result;
}

void Object::forEachEntry(const std::function<bool(std::string_view, const Object&)>& visit) const {
  auto* d = as<DictionaryObject>(*this, Type::dictionary);
  if (!d) return;
  for (auto& [key, value] : d->entries)
    if (!visit(key, value)) return;
}

std::string_view Object::errorDescription() const {
  auto* e = as<ErrorObject>(*this, Type::error);
  return e ? std::string_view(e->description) : std::string_view();
}

// Containers render their members by calling this again, so a dictionary holding an array of int64
// 1 and uint64 2 under "a" gives {"a": [1, 2u]}. Text is quoted but not escaped.
std::string Object::description() const {
  if (!p_) return "<none>";
  switch (p_->type()) {
    case Type::null: return "null";
    case Type::boolean: return boolValue() ? "true" : "false";
    case Type::int64: return std::to_string(int64Value());
    case Type::uint64: return std::to_string(uint64Value()) + "u";
    case Type::double_: return fmt::format("{}", doubleValue());
    case Type::string: return fmt::format("\"{}\"", stringValue());
    case Type::data: return fmt::format("<data {} bytes>", length());
    // The dereference is sound because this case has already established the type.
    case Type::uuid: return uuidText(*uuidValue());
    case Type::error: return fmt::format("<error: {}>", errorDescription());
    case Type::array: {
      std::string text = "[";
      forEachElement([&](std::size_t i, const Object& v) {
        text += (i ? ", " : "") + v.description();
        return true;
      });
      return text + "]";
    }
    case Type::dictionary: {
      std::string text = "{";
      bool first = true;
      forEachEntry([&](std::string_view k, const Object& v) {
        text += fmt::format("{}\"{}\": {}", first ? "" : ", ", k, v.description());
        first = false;
        return true;
      });
      return text + "}";
    }
    // Descriptors, shared memory, endpoints and connections show only their type name, such as
    // <fd>.
    default: return fmt::format("<{}>", typeName(p_->type()));
  }
}

// Handlers recognise this error by identity, so another error object with the same text would not
// compare equal.
Object errorConnectionInterrupted() {
  static const Object instance = immortal(new ErrorObject("Connection interrupted"));
  return instance;
}
Object errorConnectionInvalid() {
  static const Object instance = immortal(new ErrorObject("Connection invalid"));
  return instance;
}
Object errorTerminationImminent() {
  static const Object instance = immortal(new ErrorObject("Connection termination imminent"));
  return instance;
}
Object errorPeerCodeSigningRequirement() {
  static const Object instance = immortal(new ErrorObject("Peer code signing requirement not satisfied"));
  return instance;
}

}  // namespace quarn::xpc
