#pragma once
// Walking the XML tree of a multistatus answer.

#include <memory>
#include <vector>

#include "disk/webdav/xml_dom_parser.h"

namespace quarn::disk {

// The child elements of `node`; empty when it has none.
inline const std::vector<std::unique_ptr<VQXMLDomNode>>& childrenOf(const VQXMLDomNode& node) {
  static const std::vector<std::unique_ptr<VQXMLDomNode>> none;
  const auto* children = node.children();
  return children ? *children : none;
}

// Calls `visit` for every child element of every response/propstat/prop
// below the root of a multistatus answer, in document order.
template <class Visit>
void forEachProperty(const VQXMLDomNode* root, Visit&& visit) {
  if (!root) return;
  for (const auto* response : root->findName("response")) {
    for (const auto* propstat : response->findName("propstat")) {
      for (const auto* prop : propstat->findName("prop")) {
        for (const auto& element : childrenOf(*prop)) visit(*element);
      }
    }
  }
}

}  // namespace quarn::disk
