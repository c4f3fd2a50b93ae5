#pragma once
// A byte buffer that formats may write in a form of their own (JSON writes
// Base64); its generic form is a list of unsigned 8-bit integers.

#include <cstdint>
#include <vector>

namespace quarn {

struct Data {
  std::vector<std::uint8_t> bytes;

  friend bool operator==(const Data&, const Data&) = default;
};

}  // namespace quarn
