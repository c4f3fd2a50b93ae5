/*
 * Builds, searches and tears down the element tree. A node owns its children through unique_ptr
 * and points back at its parent with a raw pointer that appendChild sets. Lookups compare names
 * exactly and return pointers the tree still owns, so they are valid only while it lives. Teardown
 * and the dump work from a list of pending nodes, and depth climbs the parent links.
 */
#include "disk/webdav/xml_dom_node.h"

#include <fmt/format.h>

#include <utility>

namespace quarn::disk {

VQXMLDomNode::~VQXMLDomNode() {
  // Descendants are taken out before they die, so that no destructor below
  // this one has children of its own to destroy.
  if (!children_) return;
  std::vector<std::unique_ptr<VQXMLDomNode>> pending = std::move(*children_);
  while (!pending.empty()) {
    std::unique_ptr<VQXMLDomNode> node = std::move(pending.back());
    pending.pop_back();
    if (node->children_) {
      for (auto& child : *node->children_) pending.push_back(std::move(child));
      // The moved-from vector still holds null pointers; left in place, this node's own destructor
      // would queue and dereference them.
      node->children_.reset();
    }
  }
}

void VQXMLDomNode::appendValue(std::string_view text) {
  // Even empty text makes the value present. Later runs are appended, so text on both sides of a
  // child element joins: "a", child, "c" gives "ac".
  if (!elementValue_) elementValue_.emplace();
  elementValue_->append(text);
}

VQXMLDomNode& VQXMLDomNode::appendChild(std::unique_ptr<VQXMLDomNode> node) {
  if (!children_) children_.emplace();
  node->parent_ = this;
  children_->push_back(std::move(node));
  // The node lives on the heap, so this reference survives later growth of the vector.
  return *children_->back();
}

std::vector<const VQXMLDomNode*> VQXMLDomNode::findName(std::string_view name) const {
  std::vector<const VQXMLDomNode*> found;
  if (children_)
    for (auto& child : *children_)
      if (child->elementName_ == name) found.push_back(child.get());
  return found;
}

const VQXMLDomNode* VQXMLDomNode::findFirstName(std::string_view name) const {
  if (children_)
    for (auto& child : *children_)
      if (child->elementName_ == name) return child.get();
  return nullptr;
}

// Takes the first match at each level and never backtracks. For "propstat/prop", the first pass
// finds "propstat" and leaves "prop"; the second has no slash, so it uses the whole rest and
// empties the path.
const VQXMLDomNode* VQXMLDomNode::findFirstXName(std::string_view path) const {
  const VQXMLDomNode* node = this;
  while (!path.empty() && node != nullptr) {
    auto slash = path.find('/');
    node = node->findFirstName(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return node;
}

long VQXMLDomNode::findIndexName(std::string_view name, long from) const {
  if (!children_ || from < 0) return -1;
  // To go through all matches, call again with the last result plus one; a start past the end
  // gives -1.
  for (std::size_t i = static_cast<std::size_t>(from); i < children_->size(); ++i)
    if ((*children_)[i]->elementName_ == name) return static_cast<long>(i);
  return -1;
}

int VQXMLDomNode::depth() const {
  int depth = 0;
  for (auto* node = parent_; node != nullptr; node = node->parent_) ++depth;
  return depth;
}

void VQXMLDomNode::debugDump(std::string_view prefix) const {
  std::vector<std::pair<const VQXMLDomNode*, std::string>> pending;
  pending.emplace_back(this, std::string(prefix));
  while (!pending.empty()) {
    // Moved into locals before the pop, which destroys the entry.
    auto [node, above] = std::move(pending.back());
    pending.pop_back();
    std::string path = fmt::format("{}/{}", above, node->elementName_);
    if (node->children_)
      for (auto child = node->children_->rbegin(); child != node->children_->rend(); ++child)
        pending.emplace_back(child->get(), path);
  }
}

}  // namespace quarn::disk
