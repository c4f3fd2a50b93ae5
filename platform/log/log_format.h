#pragma once
// printf-style message formatting for log lines: %s, %@, %d, %i, %u, %x, %X,
// %o, %c, %f, %g, %e, %p with the length modifiers l, ll, z, h, hh, q, j, t,
// flags and widths, the privacy markers %{public} and %{private} (ignored:
// everything is logged with the default privacy), and %%.

#include <concepts>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

namespace quarn::log {

// The longest text one value brings into a record: a peer's text is logged
// as sent, and must not make the store grow by what it sends. A longer one
// keeps its start (whole UTF-8 characters) followed by
// "...[<n> more bytes]".
inline constexpr std::size_t maximumValueLength = 4096;
std::string cappedValue(std::string_view text);

// One formatting argument, taken by value so the record owns its text.
class Arg {
public:
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, const void*>;

  template <class T>
  Arg(const T& value) : value_(convert(value)) {}  // NOLINT: implicit on purpose

  const Value& value() const { return value_; }

private:
  template <class T>
  static Value convert(const T& value) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
      return std::int64_t(value ? 1 : 0);
    } else if constexpr (std::is_same_v<D, char>) {
      return std::int64_t(value);
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
      return std::int64_t(value);
    } else if constexpr (std::is_integral_v<D>) {
      return std::uint64_t(value);
    } else if constexpr (std::is_enum_v<D>) {
      return std::int64_t(static_cast<std::underlying_type_t<D>>(value));
    } else if constexpr (std::is_floating_point_v<D>) {
      return double(value);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return cappedValue(std::string_view(value));
    } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
      return std::string("(null)");
    } else if constexpr (std::is_base_of_v<std::exception, D>) {
      return cappedValue(value.what());
    } else if constexpr (requires { { value.description() } -> std::convertible_to<std::string>; }) {
      return cappedValue(std::string(value.description()));
    } else if constexpr (std::is_pointer_v<D>) {
      return static_cast<const void*>(value);
    } else {
      return cappedValue(fmt::format("{}", value));
    }
  }

  Value value_;
};

std::string formatMessage(std::string_view format, std::span<const Arg> args);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  const Arg list[] = {Arg(args)..., Arg(0)};
  return formatMessage(fmt, std::span<const Arg>(list, sizeof...(A)));
}

}  // namespace quarn::log
