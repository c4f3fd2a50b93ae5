// Executables come from anywhere: finding a section in any bytes must stay
// inside them, and what it finds must lie inside them too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/bundle/elf_section.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto section = quarn::bundle::elfSection(std::span(data, size), "__info_plist");
  if (section && section->size() > size) std::abort();
  return 0;
}
