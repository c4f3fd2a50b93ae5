#pragma once
// The caller of a volume call, as the host describes it.

#include <cstdint>

namespace quarn::fskit {

struct FSContext {
  std::uint32_t effectiveUserID = 0;
  std::uint32_t effectiveGroupID = 0;
};

}  // namespace quarn::fskit
