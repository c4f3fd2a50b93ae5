// Arbitrary bytes into the XML document model: parsing must never crash, and
// the tree it leaves must be walkable whatever the outcome, and never deeper
// than the parser's limit.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "disk/webdav/xml_dom_parser.h"

namespace {

// Without recursion, as the readers walk it: the tree may be as deep as the
// parser allows. depth() climbs to the root, so it is checked where that
// stays cheap and on the deepest element.
void walk(const quarn::disk::VQXMLDomNode& root) {
  std::vector<std::pair<const quarn::disk::VQXMLDomNode*, int>> pending{{&root, 0}};
  const quarn::disk::VQXMLDomNode* deepest = &root;
  int deepestDepth = 0;
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth <= 16 && node->depth() != depth) __builtin_trap();
    if (depth > deepestDepth) {
      deepest = node;
      deepestDepth = depth;
    }
    (void)node->findFirstXName("propstat/prop/getlastmodified");
    (void)node->findIndexName("response", 0);
    if (auto* children = node->children())
      for (auto& child : *children) {
        if (child->parent() != node) __builtin_trap();
        pending.emplace_back(child.get(), depth + 1);
      }
  }
  if (deepest->depth() != deepestDepth || deepestDepth >= quarn::xml::kMaximumElementDepth) __builtin_trap();
  root.debugDump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quarn::disk::VQXMLDomParser parser;
  bool parsed = parser.parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (parsed == parser.error().has_value()) __builtin_trap();
  if (parser.rootElement() != nullptr) walk(*parser.rootElement());
  return 0;
}
