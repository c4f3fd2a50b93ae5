#pragma once
// Method descriptors: an identifier tied to the input, output and failure
// types of a remote method, compiled into both ends.
//
//   Input, Output: a serialisable record, `void` (nothing) or xpc::Object (a
//                  raw object carried unchanged);
//   Failure:       a serialisable failure enumeration (std::variant of case
//                  records) or foundation::Never (the method cannot fail).
//
// Eleven shapes are allowed: every record/nothing combination with or without
// a failure, and the raw ones (raw -> raw, raw -> nothing, nothing -> raw),
// which cannot fail. Nothing out and no failure makes a one-way method.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "foundation/codable_result.h"
#include "foundation/coding/codable.h"
#include "platform/xpc/object.h"

namespace quarn::qnxpc {

using foundation::Never;
using foundation::Outcome;

template <class T>
concept IsRawObject = std::same_as<T, xpc::Object>;
template <class T>
concept IsNothing = std::is_void_v<T>;
template <class T>
concept IsRecordValue = !IsRawObject<T> && !IsNothing<T> && coding::CanCode<T>;
template <class T>
concept IsFailureType = std::same_as<T, Never> || coding::CanCode<T>;

template <class Input, class Output, class Failure>
constexpr bool isMethodShape() {
  constexpr bool failureNone = std::is_same_v<Failure, Never>;
  if constexpr (!IsFailureType<Failure>) {
    return false;
  } else if constexpr (IsRawObject<Input>) {
    return failureNone && (IsRawObject<Output> || IsNothing<Output>);
  } else if constexpr (IsRawObject<Output>) {
    return failureNone && IsNothing<Input>;
  } else {
    return (IsNothing<Input> || IsRecordValue<Input>) && (IsNothing<Output> || IsRecordValue<Output>);
  }
}

template <class Output, class Failure>
constexpr bool isOneWay = std::is_void_v<Output> && std::is_same_v<Failure, Never>;

namespace XPCMethod {

template <class Input, class Output, class Failure>
  requires(isMethodShape<Input, Output, Failure>())
class Descriptor {
public:
  using InputType = Input;
  using OutputType = Output;
  using FailureType = Failure;

  explicit Descriptor(std::string identifier) : identifier_(std::move(identifier)) {}
  const std::string& identifier() const { return identifier_; }
  const std::string& description() const { return identifier_; }

private:
  std::string identifier_;
};

}  // namespace XPCMethod

// Each method is a namespace inside XPCMethod holding its records and its
// descriptor (a namespace rather than a class, so that its records are
// complete types where the descriptor names them).

// The built-in method every launch service answers with its bundle version.
namespace XPCMethod::Version {
QN_CODABLE_EMPTY_CASE(bundleVersionLookupFailed)
using Failure = std::variant<bundleVersionLookupFailed>;

const Descriptor<void, std::int64_t, Failure>& descriptor();
}  // namespace XPCMethod::Version

}  // namespace quarn::qnxpc
