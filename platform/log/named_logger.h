#pragma once
// The one logger of a fixed subsystem and category, made on first use and
// never destroyed (pool tasks still log while the process exits):
//
//   log::loggerFor<"usfs", "kernel">().error("...", ...);
//
// Files that log under a fixed name call this rather than keeping a
// function-local static of their own, which batched builds would find
// defined twice.

#include <algorithm>
#include <cstddef>

#include "platform/log/logger.h"

namespace quarn::log {

// A string literal that can name a logger as a template argument.
template <std::size_t N>
struct LoggerName {
  constexpr LoggerName(const char (&literal)[N]) { std::copy_n(literal, N, text); }
  char text[N];
};

template <LoggerName subsystem, LoggerName category>
const Logger& loggerFor() {
  static const Logger& instance = *new Logger(subsystem.text, category.text);
  return instance;
}

}  // namespace quarn::log
