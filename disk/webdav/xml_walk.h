#pragma once
// Walking the XML tree of a server's answer. Walks never recurse: an answer
// may nest as deep as the parser allows.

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

// Visits the elements below `node` in document order; `visit` answers
// whether to descend into the element it was given.
template <class Visit>
void walkBelow(const VQXMLDomNode& node, Visit&& visit) {
  std::vector<const VQXMLDomNode*> pending;
  auto pushChildren = [&pending](const VQXMLDomNode& parent) {
    const auto& children = childrenOf(parent);
    for (auto child = children.rbegin(); child != children.rend(); ++child) pending.push_back(child->get());
  };
  pushChildren(node);
  while (!pending.empty()) {
    const VQXMLDomNode* next = pending.back();
    pending.pop_back();
    if (visit(*next)) pushChildren(*next);
  }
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
