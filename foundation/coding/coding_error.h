#pragma once
// Errors of the serialisation interface. Encoding fails only with an invalid
// value; decoding fails with a type mismatch, a missing value, a missing key or
// corrupted data. Each error carries the coding path where it happened.

#include <optional>
#include <stdexcept>
#include <string>

#include "foundation/coding/coding_key.h"

namespace quarn::coding {

class EncodingError : public std::runtime_error {
public:
  enum class Kind { invalidValue };

  // `valueDescription` names the value that could not be written (its type or its text).
  EncodingError(std::string valueDescription, CodingPath codingPath, std::string debugDescription);

  Kind kind() const { return Kind::invalidValue; }
  const std::string& valueDescription() const { return value_; }
  const CodingPath& codingPath() const { return path_; }
  const std::string& debugDescription() const { return debug_; }
  std::string description() const { return what(); }

private:
  std::string value_;
  CodingPath path_;
  std::string debug_;
};

class DecodingError : public std::runtime_error {
public:
  enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

  static DecodingError typeMismatch(std::string type, CodingPath path, std::string debugDescription);
  static DecodingError valueNotFound(std::string type, CodingPath path, std::string debugDescription);
  static DecodingError keyNotFound(CodingKey key, CodingPath path, std::string debugDescription);
  static DecodingError keyNotFound(CodingKey key, CodingPath path);  // "Coding key ... not found"
  static DecodingError dataCorrupted(CodingPath path, std::string debugDescription);
  // A data-corrupted error for a key: the key joins the path.
  static DecodingError dataCorrupted(std::string_view key, const CodingPath& path, std::string debugDescription);

  Kind kind() const { return kind_; }
  // The requested type (type mismatch, value not found) or empty.
  const std::string& type() const { return type_; }
  // The missing key (key not found).
  const std::optional<CodingKey>& key() const { return key_; }
  const CodingPath& codingPath() const { return path_; }
  const std::string& debugDescription() const { return debug_; }
  std::string description() const { return what(); }

private:
  DecodingError(Kind kind, std::string type, std::optional<CodingKey> key, CodingPath path, std::string debug);

  Kind kind_;
  std::string type_;
  std::optional<CodingKey> key_;
  CodingPath path_;
  std::string debug_;
};

std::string_view kindName(DecodingError::Kind kind);

}  // namespace quarn::coding
