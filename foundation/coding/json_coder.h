#pragma once
// JSON through the serialisation interface, in the platform encoder's default
// form: compact (no spaces, no line breaks), members in the order they were
// written, "/" escaped as "\/", Data as Base64, URLs as their absolute string.
// The decoder accepts white space around the value and ignores members that a
// record does not know.

#include <optional>
#include <string>
#include <string_view>

#include "foundation/coding/codable.h"

namespace quarn::coding {

class JSONEncoder {
public:
  template <class T>
  std::string encode(const T& value) const {
    return encodeWith([&](Encoder& encoder) { coding::encode(value, encoder); });
  }

  std::string encodeWith(ValueWriter write) const;
};

class JSONDecoder {
public:
  template <class T>
  T decode(std::string_view text) const {
    std::optional<T> result;
    decodeWith(text, [&](Decoder& decoder) { result.emplace(coding::decode<T>(decoder)); });
    return std::move(*result);
  }

  // Fails with a data-corrupted error when the text is no JSON.
  void decodeWith(std::string_view text, ValueReader read) const;
};

// A JSON string literal with the encoder's escapes.
std::string jsonQuoted(std::string_view text);

}  // namespace quarn::coding
