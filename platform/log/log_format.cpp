/*
 * Turns printf-style log formats and already captured arguments into text. formatMessage walks the
 * format once, takes each conversion apart and hands its letter and flags to render together with
 * the next argument. render goes by the type the argument really has, builds a matching printf
 * format for it, and falls back to plain text when letter and type do not fit. A wrong format
 * therefore gives odd text instead of a misread argument. cappedValue stands apart and shortens
 * long values.
 */
#include "platform/log/log_format.h"

#include <cstdio>

namespace quarn::log {

std::string cappedValue(std::string_view text) {
  if (text.size() <= maximumValueLength) return std::string(text);
  std::size_t kept = maximumValueLength;
  // Not in the middle of a UTF-8 character.
  while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xc0) == 0x80) --kept;
  return fmt::format("{}...[{} more bytes]", text.substr(0, kept), text.size() - kept);
}

namespace {

// snprintf returns the length it needs without the final zero. 127 characters still fit the small
// buffer; 128 do not and are rendered again into a string with room for the zero, which resize
// then cuts off.
std::string printfOne(const std::string& format, auto value) {
  char small[128];
  int n = std::snprintf(small, sizeof small, format.c_str(), value);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), format.c_str(), value);
  big.resize(static_cast<size_t>(n));
  return big;
}

std::string asText(const Arg::Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, const void*>) {
          return fmt::format("{}", v);
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

// Renders one conversion. `flags` holds flags, width and precision as written.
std::string render(char conversion, const std::string& flags, const Arg::Value& value) {
  switch (conversion) {
    case 's':
    case '@': {
      std::string text = asText(value);
      // Returned directly, so a text with zero bytes stays whole; the printf route below would end
      // at the first one.
      if (flags.empty()) return text;
      return printfOne("%" + flags + "s", text.c_str());
    }
    case 'd':
    case 'i':
    case 'c':
      if (auto* i = std::get_if<std::int64_t>(&value)) return printfOne("%" + flags + "ll" + conversion, static_cast<long long>(*i));
      // An unsigned value beyond the signed range comes out negative on the usual platforms.
      if (auto* u = std::get_if<std::uint64_t>(&value)) return printfOne("%" + flags + "ll" + conversion, static_cast<long long>(*u));
      // The fraction is cut off, not rounded: 2.9 prints as 2.
      if (auto* d = std::get_if<double>(&value)) return printfOne("%" + flags + "lld", static_cast<long long>(*d));
      return asText(value);
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      // Printed at the full 64 bits, so -1 with %x gives sixteen f's.
      if (auto* i = std::get_if<std::int64_t>(&value)) return printfOne("%" + flags + "ll" + conversion, static_cast<unsigned long long>(*i));
      if (auto* u = std::get_if<std::uint64_t>(&value)) return printfOne("%" + flags + "ll" + conversion, static_cast<unsigned long long>(*u));
      return asText(value);
    case 'f':
    case 'g':
    case 'e':
    case 'F':
    case 'G':
    case 'E':
      if (auto* d = std::get_if<double>(&value)) return printfOne("%" + flags + conversion, *d);
      if (auto* i = std::get_if<std::int64_t>(&value)) return printfOne("%" + flags + conversion, static_cast<double>(*i));
      if (auto* u = std::get_if<std::uint64_t>(&value)) return printfOne("%" + flags + conversion, static_cast<double>(*u));
      return asText(value);
    case 'p':
      if (auto* p = std::get_if<const void*>(&value)) return printfOne("%" + flags + "p", *p);
      return asText(value);
    default:
      return asText(value);
  }
}

// These are skipped and not passed on, because render adds the length that fits the stored type.
bool isLengthModifier(char c) { return c == 'l' || c == 'h' || c == 'z' || c == 'q' || c == 'j' || c == 't' || c == 'L'; }
bool isFlagOrWidth(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == ' ' || c == '#' || c == '.'; }

}  // namespace

std::string formatMessage(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    size_t j = i + 1;
    if (j < format.size() && format[j] == '%') {
      out.push_back('%');
      i = j;
      continue;
    }
    if (j < format.size() && format[j] == '{') {  // privacy marker
      size_t close = format.find('}', j);
      if (close == std::string_view::npos) {
        out.append(format.substr(i));
        break;
      }
      j = close + 1;
    }
    std::string flags;
    while (j < format.size() && isFlagOrWidth(format[j])) flags.push_back(format[j++]);
    while (j < format.size() && isLengthModifier(format[j])) ++j;
    // The format ends inside a conversion, so the rest is copied as written: "100%" stays "100%".
    if (j >= format.size()) {
      out.append(format.substr(i));
      break;
    }
    // For "%{public}5ld" and 42 the marker and the l are gone by now, flags is "5" and the
    // conversion is d; render builds "%5lld" and gives 42 padded to five characters.
    char conversion = format[j];
    if (next < args.size()) {
      out += render(conversion, flags, args[next].value());
    } else {
      out += "<missing>";
    }
    // Advances even when the argument was missing. Arguments left over at the end are ignored.
    ++next;
    i = j;
  }
  return out;
}

}  // namespace quarn::log
