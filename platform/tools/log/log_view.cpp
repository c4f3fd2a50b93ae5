/*
 * Decides which log records are shown and turns each one into a line of text. A predicate is
 * parsed from left to right by helpers that take the remaining text by reference and cut off what
 * they recognise, so the order of their calls is the grammar. The parsed Predicate sits in a
 * Filter, which asks it only after the level switches have let a record through. Formatting does
 * not filter; callers ask the Filter first.
 */
#include "platform/tools/log/log_view.h"

#include <ctime>

#include <fmt/format.h>

namespace quarn::logtool {
namespace {

void skipSpace(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
}

// On a mismatch only leading blanks are gone, so the caller can try another token on the same
// text. No blank is needed after a token: in{'a'} parses like in { 'a' }.
bool consume(std::string_view& text, std::string_view token) {
  skipSpace(text);
  if (!text.starts_with(token)) return false;
  text.remove_prefix(token.size());
  return true;
}

// The string ends at the next quote of the kind that opened it, so the other kind may stand
// inside; there is no escape character. Without a closing quote the result is empty and the quote
// stays in the text.
std::optional<std::string> quoted(std::string_view& text) {
  skipSpace(text);
  if (text.empty() || (text.front() != '\'' && text.front() != '"')) return std::nullopt;
  const char quote = text.front();
  auto end = text.find(quote, 1);
  if (end == std::string_view::npos) return std::nullopt;
  std::string value(text.substr(1, end - 1));
  text.remove_prefix(end + 1);
  return value;
}

std::string timestamp(std::chrono::system_clock::time_point time) {
  // 1'800'000'000'123'456 microseconds split into 1'800'000'000 seconds and a rest of 123'456,
  // printed as ".123456". The rest is padded to six digits, or 42 would read as .42.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return fmt::format("{}.{:06}+0000", text, micros % 1'000'000);
}

std::string visible(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for less than
    // 0x20, which would break UTF-8 text.
    const auto c = static_cast<unsigned char>(text[i]);
    // At the end of the text next is 0, so a lone 0xc2 there is copied as it is.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == '\n') shown += "\\n";
    else if (c == '\t') shown += "\\t";
    else if (c == '\r') shown += "\\r";
    else if (c < 0x20 || c == 0x7f) shown += fmt::format("\\x{:02x}", c);
    else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      // A C1 control (U+0080 to U+009F), which terminals obey as well.
      shown += fmt::format("\\u{:04x}", next);
      // The second byte equals the code point in this range (c2 9b is U+009B) and has just been
      // shown, so it must not be copied again.
      ++i;
    } else shown += static_cast<char>(c);
  }
  return shown;
}

std::string_view levelColor(log::Level level) {
  switch (level) {
    case log::Level::debug: return "\x1b[90m";
    case log::Level::info: return "\x1b[34m";
    case log::Level::defaultLevel: return "";
    case log::Level::error: return "\x1b[31m";
    case log::Level::fault: return "\x1b[35m";
  }
  return "";
}

}  // namespace

// An empty list matches nothing; parsePredicate returns at least one value.
bool Predicate::matches(const log::Record& record) const {
  const std::string& value = field == Field::subsystem ? record.subsystem : record.category;
  for (const auto& wanted : values) {
    if (value == wanted) return true;
  }
  return false;
}

tl::expected<Predicate, std::string> parsePredicate(std::string_view text) {
  Predicate predicate;
  if (consume(text, "subsystem")) predicate.field = Predicate::Field::subsystem;
  else if (consume(text, "category")) predicate.field = Predicate::Field::category;
  else return tl::unexpected<std::string>("a predicate names subsystem or category");
  if (consume(text, "==")) {
    auto value = quoted(text);
    if (!value) return tl::unexpected<std::string>("== needs a quoted string");
    predicate.values.push_back(std::move(*value));
  } else if (consume(text, "in")) {
    if (!consume(text, "{")) return tl::unexpected<std::string>("in needs a list in braces");
    // Each round needs a string and then a brace or a comma, so both an empty list and a comma
    // before the closing brace are errors.
    for (;;) {
      auto value = quoted(text);
      if (!value) return tl::unexpected<std::string>("the list holds quoted strings");
      predicate.values.push_back(std::move(*value));
      if (consume(text, "}")) break;
      if (!consume(text, ",")) return tl::unexpected<std::string>("list items are separated by commas");
    }
  } else {
    return tl::unexpected<std::string>("the only comparisons are == and in");
  }
  skipSpace(text);
  if (!text.empty()) return tl::unexpected<std::string>(fmt::format("unexpected text \"{}\"", text));
  return predicate;
}

bool Filter::matches(const log::Record& record) const {
  if (record.level == log::Level::debug && !debug) return false;
  // The debug switch lets info records through as well.
  if (record.level == log::Level::info && !info && !debug) return false;
  return !predicate || predicate->matches(record);
}

std::string formatRecord(const log::Record& record, bool color) {
  // Padded before the colour is added, because the escape bytes would count towards the eight
  // columns.
  std::string level = fmt::format("{:<8}", log::levelName(record.level));
  if (color && !levelColor(record.level).empty()) level = fmt::format("{}{}\x1b[0m", levelColor(record.level), level);
  return fmt::format("{} {} {}[{}:{}] [{}:{}] {}\n", timestamp(record.time), level, visible(record.process), record.pid,
                     record.thread, visible(record.subsystem), visible(record.category), visible(record.message));
}

}  // namespace quarn::logtool
