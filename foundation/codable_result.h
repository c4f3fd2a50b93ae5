#pragma once
// CodableResult: an outcome (a success value or a failure value) in its
// serialised form, an object with exactly one member: {"success":<value>} or
// {"failure":<value>}. An empty success (void) is null. `Never` is the failure
// that cannot occur.
//
// Whether Success and Failure can be serialised is decided when a value is
// written or read: a type that cannot be is reported as a serialisation error,
// not refused at compile time, so every outcome type can be declared.

#include <type_traits>

#include <tl/expected.hpp>

#include "foundation/coding/codable.h"

namespace quarn::foundation {

// The failure type of operations that cannot fail.
struct Never {
  Never() = delete;
};

template <class Success, class Failure>
using Outcome = tl::expected<Success, Failure>;

template <class Success, class Failure>
struct CodableResult {
  Outcome<Success, Failure> result;

  static const coding::KeySet& keys() {
    // Never destroyed: pool tasks encode replies during exit.
    static const coding::KeySet& set = *new coding::KeySet("CodingKeys", {"success", "failure"});
    return set;
  }

  void encode(coding::Encoder& encoder) const {
    auto container = encoder.container(keys());
    if (!result) {
      if constexpr (!std::is_same_v<Failure, Never> && coding::CanCode<Failure>) {
        container->encode(result.error(), "failure");
      } else {
        throw coding::EncodingError("Failure", coding::appending(container->codingPath(), "failure"),
                                    "Failure must conform to Encodable");
      }
    } else if constexpr (std::is_void_v<Success>) {
      container->encodeNil("success");
    } else if constexpr (coding::CanCode<Success>) {
      container->encode(*result, "success");
    } else {
      throw coding::EncodingError("Success", coding::appending(container->codingPath(), "success"),
                                  "Success must conform to Encodable");
    }
  }

  static CodableResult decode(coding::Decoder& decoder) {
    using coding::DecodingError;
    auto container = decoder.container(keys());
    const bool success = container->contains("success"), failure = container->contains("failure");
    if (success == failure) {
      throw DecodingError::dataCorrupted(container->codingPath(), "Expected exactly one of success or failure");
    }
    const auto& path = container->codingPath();
    if (success) {
      if constexpr (std::is_void_v<Success>) {
        if (!container->decodeNil("success")) {
          throw DecodingError::dataCorrupted("success", path, "Void must be encoded as null");
        }
        return {Outcome<Success, Failure>()};
      } else if constexpr (coding::CanCode<Success>) {
        return {Outcome<Success, Failure>(container->template decode<Success>("success"))};
      } else {
        throw DecodingError::dataCorrupted("success", path, "Success must conform to Decodable");
      }
    }
    if constexpr (std::is_same_v<Failure, Never>) {
      throw DecodingError::dataCorrupted("failure", path, "Failure is Never");
    } else if constexpr (coding::CanCode<Failure>) {
      return {tl::unexpected<Failure>(container->template decode<Failure>("failure"))};
    } else {
      throw DecodingError::dataCorrupted("failure", path, "Failure must conform to Decodable");
    }
  }
};

}  // namespace quarn::foundation
