#pragma once
// Literal wire forms in tests: building dictionaries and comparing XPC objects
// by structure (scalars by value, doubles bit for bit, containers entry by
// entry, everything else by identity).

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "platform/xpc/object.h"

namespace quarn::qnxpc::testing {

inline xpc::Object dict(std::initializer_list<std::pair<const char*, xpc::Object>> entries) {
  auto d = xpc::Object::dictionary();
  for (const auto& [key, value] : entries) d.set(key, value);
  return d;
}

inline bool same(const xpc::Object& a, const xpc::Object& b) {
  if (a.type() != b.type()) return false;
  if (!a) return true;
  switch (*a.type()) {
    case xpc::Type::null: return true;
    case xpc::Type::boolean: return a.boolValue() == b.boolValue();
    case xpc::Type::int64: return a.int64Value() == b.int64Value();
    case xpc::Type::uint64: return a.uint64Value() == b.uint64Value();
    case xpc::Type::double_:
      return std::bit_cast<std::uint64_t>(a.doubleValue()) == std::bit_cast<std::uint64_t>(b.doubleValue());
    case xpc::Type::string: return a.stringValue() == b.stringValue();
    case xpc::Type::array:
      if (a.count() != b.count()) return false;
      for (std::size_t i = 0; i < a.count(); ++i)
        if (!same(a.at(i), b.at(i))) return false;
      return true;
    case xpc::Type::dictionary:
      if (a.keys() != b.keys()) return false;
      for (const auto& key : a.keys())
        if (!same(a.get(key), b.get(key))) return false;
      return true;
    default: return a == b;
  }
}

}  // namespace quarn::qnxpc::testing
