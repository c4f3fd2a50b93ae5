/*
 * Builds the errors that encoders and decoders throw, each with a finished message for what() and
 * the separate parts for callers that inspect them. The named factories are the way to make a
 * DecodingError, since its constructor is private; each fills in the parts its kind has and leaves
 * the others empty. Message text is composed from the arguments before they are moved into the
 * members.
 */
#include "foundation/coding/coding_error.h"

#include <fmt/format.h>

namespace quarn::coding {

namespace {

// An error at the root has an empty path and shows the text alone. With the path result, failure
// the text "Failure is Never" becomes "Failure is Never (coding path: result.failure)".
std::string contextText(const CodingPath& path, const std::string& debug) {
  if (path.empty()) return debug;
  return fmt::format("{} (coding path: {})", debug, pathDescription(path));
}

}  // namespace

// The base class is initialised first, so it reads the path and text before the members take them
// over.
EncodingError::EncodingError(std::string valueDescription, CodingPath codingPath, std::string debugDescription)
    : std::runtime_error("Invalid value: " + contextText(codingPath, debugDescription)),
      value_(std::move(valueDescription)), path_(std::move(codingPath)), debug_(std::move(debugDescription)) {}

std::string_view kindName(DecodingError::Kind kind) {
  switch (kind) {
    case DecodingError::Kind::typeMismatch: return "Type mismatch";
    case DecodingError::Kind::valueNotFound: return "Value not found";
    case DecodingError::Kind::keyNotFound: return "Key not found";
    case DecodingError::Kind::dataCorrupted: return "Data corrupted";
  }
  // Reached only by a value outside the enumerators.
  return "Decoding error";
}

DecodingError::DecodingError(Kind kind, std::string type, std::optional<CodingKey> key, CodingPath path,
                             std::string debug)
    : std::runtime_error(fmt::format("{}: {}", kindName(kind), contextText(path, debug))),
      kind_(kind), type_(std::move(type)), key_(std::move(key)), path_(std::move(path)), debug_(std::move(debug)) {}

DecodingError DecodingError::typeMismatch(std::string type, CodingPath path, std::string debugDescription) {
  return DecodingError(Kind::typeMismatch, std::move(type), std::nullopt, std::move(path), std::move(debugDescription));
}

DecodingError DecodingError::valueNotFound(std::string type, CodingPath path, std::string debugDescription) {
  return DecodingError(Kind::valueNotFound, std::move(type), std::nullopt, std::move(path), std::move(debugDescription));
}

DecodingError DecodingError::keyNotFound(CodingKey key, CodingPath path, std::string debugDescription) {
  return DecodingError(Kind::keyNotFound, {}, std::move(key), std::move(path), std::move(debugDescription));
}

DecodingError DecodingError::keyNotFound(CodingKey key, CodingPath path) {
  // The text must exist before the key is moved away in the next statement.
  auto text = fmt::format("Coding key {} not found", key.description());
  return keyNotFound(std::move(key), std::move(path), std::move(text));
}

DecodingError DecodingError::dataCorrupted(CodingPath path, std::string debugDescription) {
  return DecodingError(Kind::dataCorrupted, {}, std::nullopt, std::move(path), std::move(debugDescription));
}

// For the path volumes and the key size, the error reports volumes.size.
DecodingError DecodingError::dataCorrupted(std::string_view key, const CodingPath& path, std::string debugDescription) {
  return dataCorrupted(appending(path, key), std::move(debugDescription));
}

}  // namespace quarn::coding
