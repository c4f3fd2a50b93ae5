#pragma once
// The child-process result line: an outcome as one compact JSON object
// followed by one line feed, written to standard output. The parent side
// (running a child and decoding its line) is in process_result.h.

#include <string>
#include <string_view>

#include "foundation/codable_result.h"
#include "foundation/coding/json_coder.h"

namespace quarn::foundation {

namespace detail {
// Writes the text and then a line feed to `fd` in two writes; on failure logs
// "Failed to encode result: %@" and throws.
void writeResultLine(int fd, std::string_view text);
[[noreturn]] void rethrowEncodingFailure(const std::exception& error);
}  // namespace detail

// The JSON text of an outcome, without the line feed.
template <class Success, class Failure>
std::string resultLineText(const Outcome<Success, Failure>& outcome) {
  return coding::JSONEncoder().encode(CodableResult<Success, Failure>{outcome});
}

// Writes an outcome the caller already has as one result line to standard
// output (or `fd`); the process goes on. Fails with the encoding or write error.
template <class Success, class Failure>
void encodeResult(const Outcome<Success, Failure>& outcome, int fd = 1) {
  std::string text;
  try {
    text = resultLineText(outcome);
  } catch (const coding::EncodingError& error) {
    detail::rethrowEncodingFailure(error);
  }
  detail::writeResultLine(fd, text);
}

// Decodes a result line (white space around the object is accepted).
template <class Success, class Failure>
Outcome<Success, Failure> decodeResultLine(std::string_view text) {
  return coding::JSONDecoder().decode<CodableResult<Success, Failure>>(text).result;
}

}  // namespace quarn::foundation
