#pragma once
// Event-driven XML reading on expat, safe for untrusted input: no namespace
// processing (names arrive qualified), no external entities, a document
// that declares entities is refused rather than expanded, and elements nested
// deeper than kMaximumElementDepth are refused, so that no reader of the tree
// can be driven into unbounded depth. Character data inside CDATA sections is
// not reported.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::xml {

// Far beyond what any answer of a well-behaved server nests.
inline constexpr int kMaximumElementDepth = 1024;

struct ParseError {
  int code = 0;
  long line = 0;
  long column = 0;
  std::string message;
};

struct SaxHandlers {
  std::function<void(std::string_view qualifiedName)> startElement;
  std::function<void(std::string_view qualifiedName)> endElement;
  std::function<void(std::string_view text)> characters;
};

// Parses one complete document; nullopt on success.
std::optional<ParseError> parseDocument(std::string_view bytes, const SaxHandlers& handlers);

}  // namespace quarn::xml
