/*
 * Finds a named section in an executable and parses its bytes as a property list, passing a
 * missing section on as nothing.
 */
#include "platform/bundle/embedded_property_list.h"

#include <fmt/format.h>

#include "platform/bundle/elf_section.h"

namespace quarn::bundle {

std::optional<PropertyList> embeddedPropertyList(const std::filesystem::path& executable, std::string_view section) {
  auto bytes = readElfSection(executable, section);
  if (!bytes) return std::nullopt;
  try {
    return parsePropertyList(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  } catch (const PropertyListError& error) {
    // The error keeps its type and gains the section and file.
    throw PropertyListError(fmt::format("Section {} of {}: {}", section, executable.string(), error.what()));
  }
}

}  // namespace quarn::bundle
