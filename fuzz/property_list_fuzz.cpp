// Property lists come from bundles on disk: any bytes must parse or be refused.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/bundle/property_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto value = quarn::bundle::parsePropertyList(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)quarn::bundle::parsePropertyList(quarn::bundle::xmlPropertyList(value));
  } catch (const quarn::bundle::PropertyListError&) {
  }
  return 0;
}
