#pragma once
// The log file takes standard error through a pipe: every line is cleaned
// before it is written, so the log never holds a password, a URL's user
// information or query (a login URL carries the values substituted into it),
// or a request body. Known secrets (the saved passwords) are replaced by
// "***" wherever they appear; URL user information and queries are cut.
// Lines are written whole, at most 16 KiB each (longer ones are cut).

#include <set>
#include <string>

namespace quarn::disk {

// The text of one line as it may go into the log.
std::string redactLogLine(std::string line, const std::set<std::string>& secrets);

// The process's redactor: standard error goes through it once installed.
class LogRedactor {
public:
  // Sends standard error, cleaned, to `fd` (owned) from now on; the first
  // call takes standard error over.
  static void install(int fd);
  static void addSecret(const std::string& secret);
  // Writes one line, cleaned, to the log file at once (for the last words
  // of a process that is about to abort).
  static void writeLine(const std::string& line);
  // Hands standard error back to /dev/null and waits until every line
  // written so far is in the file.
  static void finish();
};

}  // namespace quarn::disk
