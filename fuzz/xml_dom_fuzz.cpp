// Arbitrary bytes into the XML document model: parsing must never crash, and
// the tree it leaves must be walkable whatever the outcome.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "disk/webdav/xml_dom_parser.h"

namespace {

void walk(const quarn::disk::VQXMLDomNode& node, int depth) {
  if (node.depth() != depth) __builtin_trap();
  (void)node.findFirstXName("propstat/prop/getlastmodified");
  (void)node.findIndexName("response", 0);
  if (auto* children = node.children())
    for (auto& child : *children) {
      if (child->parent() != &node) __builtin_trap();
      walk(*child, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quarn::disk::VQXMLDomParser parser;
  bool parsed = parser.parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (parsed == parser.error().has_value()) __builtin_trap();
  if (parser.rootElement() != nullptr) walk(*parser.rootElement(), 0);
  return 0;
}
