#pragma once
// Option sets of the method records: a bit mask that travels as its bare
// integer raw value. Every raw value decodes, unknown bits included.

#include <concepts>
#include <cstdint>

#include "foundation/coding/codable.h"
#include "platform/system/option_set.h"

namespace quarn::qnxpc {

template <class Self, std::integral Raw = std::int64_t>
struct OptionSet : system::OptionSet<Self, Raw> {
  using system::OptionSet<Self, Raw>::OptionSet;

  void encode(coding::Encoder& encoder) const { encoder.singleValueContainer()->encode(this->rawValue); }
  static Self decode(coding::Decoder& decoder) { return Self(decoder.singleValueContainer()->template decode<Raw>()); }
};

}  // namespace quarn::qnxpc
