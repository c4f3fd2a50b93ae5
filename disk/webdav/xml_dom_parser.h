#pragma once
// Builds a VQXMLDomNode tree from a document's bytes. A parser reads one
// document; afterwards rootElement() holds the tree as far as it was built and
// error() the failure, if any. Malformed input never throws.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "disk/webdav/xml_dom_node.h"
#include "platform/xml/sax_parser.h"

namespace quarn::disk {

class VQXMLDomParser;

class VQXMLDomParserDelegate {
public:
  virtual ~VQXMLDomParserDelegate() = default;
  virtual void parserDidStartNode(VQXMLDomParser&, const VQXMLDomNode&) {}
  virtual void parserDidEndNode(VQXMLDomParser&, const VQXMLDomNode&) {}
  virtual void parserDidFinishDocument(VQXMLDomParser&) {}
  virtual void parserError(VQXMLDomParser&) {}
};

class VQXMLDomParser {
public:
  // True when the whole document parsed.
  bool parse(std::string_view bytes);

  const VQXMLDomNode* rootElement() const { return rootElement_.get(); }
  std::unique_ptr<VQXMLDomNode> takeRootElement() { return std::move(rootElement_); }
  const std::optional<xml::ParseError>& error() const { return error_; }
  void setDelegate(VQXMLDomParserDelegate* delegate) { delegate_ = delegate; }

  // Reduces a qualified name to the stored form: lower case, text after the last ":".
  static std::string localName(std::string_view qualifiedName);

private:
  std::vector<VQXMLDomNode*> stack_;
  VQXMLDomNode* currentElement_ = nullptr;
  std::unique_ptr<VQXMLDomNode> rootElement_;
  std::optional<xml::ParseError> error_;
  VQXMLDomParserDelegate* delegate_ = nullptr;
};

}  // namespace quarn::disk
