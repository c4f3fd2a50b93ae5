#pragma once
// Option sets of the method records: a bit mask that travels as its bare
// integer raw value. Every raw value decodes, unknown bits included.

#include <cstdint>

#include "foundation/coding/codable.h"

namespace quarn::qnxpc {

template <class Self, class Raw = std::int64_t>
struct OptionSet {
  Raw rawValue = 0;

  constexpr OptionSet() = default;
  constexpr explicit OptionSet(Raw raw) : rawValue(raw) {}

  constexpr bool contains(Self member) const { return (rawValue & member.rawValue) == member.rawValue; }
  constexpr bool isEmpty() const { return rawValue == 0; }
  friend constexpr Self operator|(Self a, Self b) { return Self(a.rawValue | b.rawValue); }
  friend constexpr Self operator&(Self a, Self b) { return Self(a.rawValue & b.rawValue); }
  friend constexpr bool operator==(const OptionSet& a, const OptionSet& b) { return a.rawValue == b.rawValue; }

  void encode(coding::Encoder& encoder) const { encoder.singleValueContainer()->encode(rawValue); }
  static Self decode(coding::Decoder& decoder) { return Self(decoder.singleValueContainer()->template decode<Raw>()); }
};

}  // namespace quarn::qnxpc
