#pragma once
// What the log stand-in shows of the unified log store: which records pass
// the level switches and the predicate, and how a record reads as one line.
//
// Predicates: `subsystem in { 'a', 'b' }`, `subsystem == 'a'`, and the same
// for `category`; strings in single or double quotes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/log/logger.h"

namespace quarn::logtool {

struct Predicate {
  enum class Field { subsystem, category };
  Field field = Field::subsystem;
  std::vector<std::string> values;  // the record's field must equal one of them

  bool matches(const log::Record& record) const;
};

// The predicate, or why the text is none.
tl::expected<Predicate, std::string> parsePredicate(std::string_view text);

struct Filter {
  bool info = false;   // --info: info records too
  bool debug = false;  // --debug: debug records too
  std::optional<Predicate> predicate;

  bool matches(const log::Record& record) const;
};

// "2026-12-17 08:40:57.123456+0000 Default     quarn[12:34] [kx.quarn:app] text\n".
// Control characters of the record's texts are shown escaped (\n, \t, \r,
// \xNN, and \uNNNN for C1 controls), so a record can neither drive the
// terminal nor read as more than one line (a logged text cannot pass for a
// record of another process); with colour the level is coloured by ANSI
// escapes.
std::string formatRecord(const log::Record& record, bool color);

}  // namespace quarn::logtool
