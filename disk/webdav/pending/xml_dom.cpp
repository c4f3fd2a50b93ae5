/*
 * Builds a small element tree from XML bytes with expat and looks up nodes by local name. The
 * parser hands its root pointer to a builder, whose start, text and end callbacks keep a cursor on
 * the open element. Parents own their children, so the node pointers that lookups return live as
 * long as the tree.
 */
#include "disk/webdav/pending/xml_dom.h"

#include <expat.h>

#include <algorithm>
#include <cctype>

namespace quarn::webdav {

// Looks at direct children only and returns them in document order; the result is empty when none
// match.
std::vector<const VQXMLDomNode*> VQXMLDomNode::findName(std::string_view name) const {
  std::vector<const VQXMLDomNode*> found;
  for (const auto& child : children_) {
    if (child->name_ == name) found.push_back(child.get());
  }
  return found;
}

const VQXMLDomNode* VQXMLDomNode::findFirstName(std::string_view name) const {
  for (const auto& child : children_) {
    if (child->name_ == name) return child.get();
  }
  return nullptr;
}

// Walks a path such as "propstat/prop" one level at a time, taking the first match at each. It
// does not go back to try a later sibling, and an empty path returns this node.
const VQXMLDomNode* VQXMLDomNode::findFirstXName(std::string_view path) const {
  const VQXMLDomNode* node = this;
  while (node && !path.empty()) {
    auto slash = path.find('/');
    node = node->findFirstName(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return node;
}

struct XmlDomBuilder {
  std::unique_ptr<VQXMLDomNode>* root;
  VQXMLDomNode* current = nullptr;

  static void start(void* data, const XML_Char* qualified, const XML_Char**) {
    auto* builder = static_cast<XmlDomBuilder*>(data);
    std::string name(qualified);
    // Names are reduced to lower-case local names, so "D:HRef" becomes "href". Lookups must
    // therefore use lower case, and equal local names from different namespaces cannot be told
    // apart.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (auto colon = name.rfind(':'); colon != std::string::npos) name.erase(0, colon + 1);
    auto node = std::make_unique<VQXMLDomNode>();
    // The raw pointer is taken first because the unique_ptr is moved into the tree below, while
    // the cursor still needs the node.
    auto* raw = node.get();
    raw->name_ = std::move(name);
    if (builder->current) {
      raw->parent_ = builder->current;
      builder->current->children_.push_back(std::move(node));
    } else {
      *builder->root = std::move(node);
    }
    builder->current = raw;
  }
  static void end(void* data, const XML_Char*) {
    auto* builder = static_cast<XmlDomBuilder*>(data);
    if (builder->current) builder->current = builder->current->parent_;
  }
  // expat may deliver one run of text in several pieces, so they are appended: "<a>x<b/>y</a>"
  // gives a the value "xy". An element without character data keeps no value at all, not an empty
  // one.
  static void text(void* data, const XML_Char* s, int length) {
    auto* builder = static_cast<XmlDomBuilder*>(data);
    if (!builder->current) return;
    auto& value = builder->current->value_;
    if (!value) value.emplace();
    value->append(s, static_cast<std::size_t>(length));
  }
};

// Discards the previous tree, so node pointers from an earlier parse become invalid. Malformed
// input returns false, though the elements read up to the error may remain under the root.
bool VQXMLDomParser::parse(std::string_view bytes) {
  root_.reset();
  XmlDomBuilder builder{&root_};
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetUserData(parser, &builder);
  XML_SetElementHandler(parser, &XmlDomBuilder::start, &XmlDomBuilder::end);
  XML_SetCharacterDataHandler(parser, &XmlDomBuilder::text);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  bool ok = XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok && root_ != nullptr;
}

}  // namespace quarn::webdav
