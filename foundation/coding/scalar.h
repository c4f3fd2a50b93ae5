#pragma once
// The scalar types every format writes and reads natively. Integers of every
// width keep their own width and signedness: formats that care (XPC keeps
// signed and unsigned apart and range-checks narrow reads) see exactly what the
// record declared. 128-bit integers have no scalar form.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace quarn::coding {

// Index order of Scalar and ScalarValue.
enum class ScalarType { boolean, string, float64, float32, int8, int16, int32, int64, uint8, uint16, uint32, uint64 };

// A scalar being written (strings are borrowed for the call).
using Scalar = std::variant<bool, std::string_view, double, float, std::int8_t, std::int16_t, std::int32_t,
                            std::int64_t, std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>;
// A scalar read back (strings are owned).
using ScalarValue = std::variant<bool, std::string, double, float, std::int8_t, std::int16_t, std::int32_t,
                                 std::int64_t, std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>;

// "Bool", "String", "Double", "Float", "Int8" ... "UInt64".
std::string_view scalarTypeName(ScalarType type);
inline ScalarType scalarType(const Scalar& value) { return ScalarType(value.index()); }

namespace detail {
template <class T>
concept CodingInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                        !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                        !std::same_as<T, char32_t> && sizeof(T) <= 8;

template <std::size_t Size, bool Signed> struct FixedInteger;
template <> struct FixedInteger<1, true> { using type = std::int8_t; };
template <> struct FixedInteger<2, true> { using type = std::int16_t; };
template <> struct FixedInteger<4, true> { using type = std::int32_t; };
template <> struct FixedInteger<8, true> { using type = std::int64_t; };
template <> struct FixedInteger<1, false> { using type = std::uint8_t; };
template <> struct FixedInteger<2, false> { using type = std::uint16_t; };
template <> struct FixedInteger<4, false> { using type = std::uint32_t; };
template <> struct FixedInteger<8, false> { using type = std::uint64_t; };
}  // namespace detail

// The fixed-width type a C++ integer travels as (long long -> int64_t ...).
template <detail::CodingInteger T>
using FixedIntegerOf = typename detail::FixedInteger<sizeof(T), std::is_signed_v<T>>::type;

template <class T>
concept IsStringLike = std::same_as<std::remove_cvref_t<T>, std::string> ||
                       std::same_as<std::remove_cvref_t<T>, std::string_view> ||
                       std::same_as<std::decay_t<T>, const char*> || std::same_as<std::decay_t<T>, char*>;

template <class T>
concept IsScalar = std::same_as<std::remove_cvref_t<T>, bool> || std::same_as<std::remove_cvref_t<T>, double> ||
                   std::same_as<std::remove_cvref_t<T>, float> || detail::CodingInteger<std::remove_cvref_t<T>> ||
                   IsStringLike<T>;

template <class T>
  requires IsScalar<T>
Scalar makeScalar(const T& value) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::same_as<D, bool> || std::same_as<D, double> || std::same_as<D, float>) {
    return Scalar(value);
  } else if constexpr (detail::CodingInteger<D>) {
    return Scalar(static_cast<FixedIntegerOf<D>>(value));
  } else {
    return Scalar(std::in_place_index<1>, std::string_view(value));
  }
}

template <class T> constexpr ScalarType scalarTypeOf() {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::same_as<D, bool>) return ScalarType::boolean;
  else if constexpr (std::same_as<D, double>) return ScalarType::float64;
  else if constexpr (std::same_as<D, float>) return ScalarType::float32;
  else if constexpr (detail::CodingInteger<D>) {
    using F = FixedIntegerOf<D>;
    if constexpr (std::same_as<F, std::int8_t>) return ScalarType::int8;
    else if constexpr (std::same_as<F, std::int16_t>) return ScalarType::int16;
    else if constexpr (std::same_as<F, std::int32_t>) return ScalarType::int32;
    else if constexpr (std::same_as<F, std::int64_t>) return ScalarType::int64;
    else if constexpr (std::same_as<F, std::uint8_t>) return ScalarType::uint8;
    else if constexpr (std::same_as<F, std::uint16_t>) return ScalarType::uint16;
    else if constexpr (std::same_as<F, std::uint32_t>) return ScalarType::uint32;
    else return ScalarType::uint64;
  } else return ScalarType::string;
}

// Takes the value of a decoded scalar as T (the decoder returned the requested type).
template <class T>
T scalarAs(ScalarValue&& value) {
  constexpr auto index = static_cast<std::size_t>(scalarTypeOf<T>());
  return static_cast<T>(std::get<index>(std::move(value)));
}

}  // namespace quarn::coding
