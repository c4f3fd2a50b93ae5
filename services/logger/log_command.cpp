/*
 * Builds the argument list for the log tool and renders an executable with its arguments as one
 * readable line. The service launches with the list as it is and writes the rendered line to the
 * client, so quotes and escapes appear in that line alone and do not reach the tool.
 */
#include "services/logger/log_command.h"

#include <fmt/format.h>

namespace quarn::logger {
namespace {

constexpr std::string_view frameworkSubsystem = "kx.quarn";

// ASCII white space and line breaks, and the Unicode blanks in UTF-8.
bool hasWhiteSpace(std::string_view text) {
  if (text.find_first_of(" \t\n\v\f\r") != std::string_view::npos) return true;
  // A byte search is enough, because one character's UTF-8 encoding cannot turn up inside
  // another's in valid text.
  for (std::string_view blank : {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
                                 "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029",
                                 "\u202f", "\u205f", "\u3000"}) {
    if (text.find(blank) != std::string_view::npos) return true;
  }
  return false;
}

std::string inQuotes(std::string_view element) {
  std::string text = "\"";
  for (char c : element) {
    if (c == '\\') text += "\\\\";
    else if (c == '"') text += "\\\"";
    else text += c;
  }
  return text + "\"";
}

}  // namespace

std::vector<std::string> logToolArguments(qnxpc::XPCMethod::StartLog::Mode mode, bool enableColor) {
  return {mode == qnxpc::XPCMethod::StartLog::Mode::show ? "show" : "stream",
          "--debug",
          "--info",
          "--predicate",
          fmt::format("subsystem in {{ 'com.apple.FSKit', 'com.apple.LiveFS', '{}' }}", frameworkSubsystem),
          "--color",
          enableColor ? "always" : "none"};
}

std::string commandDescription(std::string_view executable, const std::vector<std::string>& arguments) {
  std::string line(hasWhiteSpace(executable) ? inQuotes(executable) : std::string(executable));
  for (const auto& argument : arguments) {
    line += ' ';
    // Backslashes and quotes are escaped only in an element with white space: x\y stays x\y, but
    // x\y z becomes "x\\y z".
    line += hasWhiteSpace(argument) ? inQuotes(argument) : argument;
  }
  return line;
}

}  // namespace quarn::logger
