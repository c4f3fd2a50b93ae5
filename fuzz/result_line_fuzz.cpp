// A child's output is outside input to its parent: decoding must succeed or
// fail with a decoding error, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/result_line.h"

namespace {
struct failed {
  std::int32_t status = 0;
  std::optional<std::string> reason;
  QN_CODABLE(failed, status, reason)
};
struct Value {
  std::vector<std::uint16_t> ports;
  std::map<std::string, double> ratios;
  quarn::UUID id;
  QN_CODABLE(Value, ports, ratios, id)
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)quarn::foundation::decodeResultLine<Value, std::variant<failed>>(text);
  } catch (const quarn::coding::DecodingError&) {
  }
  try {
    (void)quarn::foundation::decodeResultLine<void, quarn::foundation::Never>(text);
  } catch (const quarn::coding::DecodingError&) {
  }
  return 0;
}
