/*
 * Turns the SAX parser's events into a node tree. The current element receives text and new
 * children, while the stack holds its ancestors, so an end event returns to the parent by popping.
 * The delegate hears of an element's start before its content and of its end once its text and
 * children are complete.
 */
#include "disk/webdav/xml_dom_parser.h"

#include <cctype>

namespace quarn::disk {

std::string VQXMLDomParser::localName(std::string_view qualifiedName) {
  auto colon = qualifiedName.rfind(':');
  if (colon != std::string_view::npos) qualifiedName.remove_prefix(colon + 1);
  std::string name(qualifiedName);
  // tolower is undefined for negative values, hence the unsigned cast. "D:Href" becomes "href".
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

bool VQXMLDomParser::parse(std::string_view bytes) {
  stack_.clear();
  currentElement_ = nullptr;
  rootElement_.reset();
  error_.reset();

  xml::SaxHandlers handlers;
  handlers.startElement = [this](std::string_view qualified) {
    auto node = std::make_unique<VQXMLDomNode>(localName(qualified), currentElement_);
    VQXMLDomNode* created;
    if (currentElement_ != nullptr) {
      stack_.push_back(currentElement_);
      created = &currentElement_->appendChild(std::move(node));
    } else {
      // With no current element, the new node becomes the root and nothing is pushed, so its end
      // finds an empty stack.
      rootElement_ = std::move(node);
      created = rootElement_.get();
    }
    currentElement_ = created;
    if (delegate_) delegate_->parserDidStartNode(*this, *created);
  };
  handlers.characters = [this](std::string_view text) {
    if (currentElement_ != nullptr) currentElement_->appendValue(text);
  };
  handlers.endElement = [this](std::string_view) {
    if (currentElement_ != nullptr && delegate_) delegate_->parserDidEndNode(*this, *currentElement_);
    if (stack_.empty()) {
      currentElement_ = nullptr;
    } else {
      currentElement_ = stack_.back();
      stack_.pop_back();
    }
  };

  error_ = xml::parseDocument(bytes, handlers);
  // A failed parse can stop inside open elements; clearing here leaves no pointers into a tree
  // that takeRootElement may give away.
  stack_.clear();
  currentElement_ = nullptr;
  if (error_) {
    if (delegate_) delegate_->parserError(*this);
    return false;
  }
  if (delegate_) delegate_->parserDidFinishDocument(*this);
  return true;
}

}  // namespace quarn::disk
