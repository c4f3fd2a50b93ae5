#pragma once
// A set of bit flags over an integer raw value, with the usual set
// operations; every option set of the system (file-system values, method
// records, listener options, mapping flags) is one. Each concrete set derives
// from OptionSet<Self, Raw> and names its members as static constants:
//
//   struct Modes : OptionSet<Modes, std::uint32_t> {
//     using OptionSet::OptionSet;
//     static const Modes read;
//   };
//   inline constexpr Modes Modes::read{0x1};

#include <bit>
#include <concepts>
#include <initializer_list>
#include <type_traits>

namespace quarn::system {

template <class Self, std::integral Raw>
struct OptionSet {
  using RawValue = Raw;

  Raw rawValue = 0;

  constexpr OptionSet() = default;
  constexpr explicit OptionSet(Raw raw) : rawValue(raw) {}
  constexpr OptionSet(std::initializer_list<Self> members) {
    for (Self member : members) rawValue |= member.rawValue;
  }

  constexpr bool isEmpty() const { return rawValue == 0; }
  constexpr bool contains(Self other) const { return (rawValue & other.rawValue) == other.rawValue; }
  constexpr bool intersects(Self other) const { return (rawValue & other.rawValue) != 0; }
  constexpr bool isSubset(Self of) const { return (rawValue & ~of.rawValue) == 0; }
  constexpr int count() const { return std::popcount(static_cast<std::make_unsigned_t<Raw>>(rawValue)); }

  constexpr void insert(Self other) { rawValue |= other.rawValue; }
  constexpr void remove(Self other) { rawValue &= static_cast<Raw>(~other.rawValue); }
  constexpr void formUnion(Self other) { insert(other); }
  constexpr void formIntersection(Self other) { rawValue &= other.rawValue; }

  constexpr Self unionWith(Self other) const { return Self(Raw(rawValue | other.rawValue)); }
  constexpr Self intersection(Self other) const { return Self(Raw(rawValue & other.rawValue)); }
  constexpr Self subtracting(Self other) const { return Self(Raw(rawValue & ~other.rawValue)); }

  friend constexpr Self operator|(Self a, Self b) { return a.unionWith(b); }
  friend constexpr Self operator&(Self a, Self b) { return a.intersection(b); }
  friend constexpr Self operator-(Self a, Self b) { return a.subtracting(b); }
  friend constexpr bool operator==(OptionSet a, OptionSet b) { return a.rawValue == b.rawValue; }
};

}  // namespace quarn::system
