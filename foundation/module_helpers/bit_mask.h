#pragma once
// Bit-mask tests. `containsBits(a, b)` is true when every bit set in `b` is
// also set in `a`; an empty `b` is contained in everything. Enumeration-like
// types take part through their raw value: an enum with an unsigned
// underlying type, or a type with an unsigned `rawValue` member.

#include <concepts>
#include <type_traits>

namespace quarn::foundation {

template <class T>
concept RawValued = requires(T value) {
  { value.rawValue } -> std::convertible_to<decltype(value.rawValue)>;
} && std::unsigned_integral<decltype(T::rawValue)>;

template <class T>
constexpr auto rawBits(T value) {
  if constexpr (std::unsigned_integral<T>) {
    return value;
  } else if constexpr (std::is_enum_v<T>) {
    static_assert(std::unsigned_integral<std::underlying_type_t<T>>, "bit masks need an unsigned raw value");
    return static_cast<std::underlying_type_t<T>>(value);
  } else {
    static_assert(RawValued<T>, "bit masks need an unsigned raw value");
    return value.rawValue;
  }
}

template <class T>
constexpr bool containsBits(T left, T right) {
  return (rawBits(left) & rawBits(right)) == rawBits(right);
}

template <class T>
constexpr bool lacksSomeBits(T left, T right) {
  return !containsBits(left, right);
}

// True when two flag sets have at least one member in common.
template <class T>
constexpr bool isIntersecting(T left, T right) {
  return (rawBits(left) & rawBits(right)) != 0;
}

}  // namespace quarn::foundation
