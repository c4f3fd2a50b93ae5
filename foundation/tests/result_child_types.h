#pragma once
// The outcome types that the result-line child and its tests share.

#include <cstdint>
#include <string>
#include <variant>

#include "foundation/coding/codable.h"

namespace quarn::foundation::test {

QN_CODABLE_EMPTY_CASE(fileSystemExtensionNotFound)
struct commandFailed {
  std::int32_t status = 0;
  QN_CODABLE(commandFailed, status)
  friend bool operator==(const commandFailed&, const commandFailed&) = default;
};
using ChildFailure = std::variant<fileSystemExtensionNotFound, commandFailed>;

struct Mounted {
  std::string path;
  QN_CODABLE(Mounted, path)
  friend bool operator==(const Mounted&, const Mounted&) = default;
};

}  // namespace quarn::foundation::test
