// Requirement texts are compiled or refused, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/codesign/requirement.h"

// Compiles the input as requirement text and, if that succeeds, evaluates the result against one
// fixed set of values; a refusal ends the run normally.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto requirement = quarn::codesign::Requirement::compile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (requirement) (void)requirement->isSatisfiedBy({"kx.quarn", "TEAM", true});
  return 0;
}
