#pragma once
// Placeholder of the XML document model until the shared one lands: element
// names as lower-case local names, concatenated character data, the child
// structure. Attributes and CDATA sections are not kept.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::webdav {

class VQXMLDomNode {
public:
  const std::string& elementName() const { return name_; }
  const std::optional<std::string>& elementValue() const { return value_; }
  const std::vector<std::unique_ptr<VQXMLDomNode>>& children() const { return children_; }
  const VQXMLDomNode* parent() const { return parent_; }

  std::vector<const VQXMLDomNode*> findName(std::string_view name) const;
  const VQXMLDomNode* findFirstName(std::string_view name) const;
  const VQXMLDomNode* findFirstXName(std::string_view path) const;

private:
  friend struct XmlDomBuilder;
  std::string name_;
  std::optional<std::string> value_;
  std::vector<std::unique_ptr<VQXMLDomNode>> children_;
  VQXMLDomNode* parent_ = nullptr;
};

class VQXMLDomParser {
public:
  bool parse(std::string_view bytes);
  const VQXMLDomNode* rootElement() const { return root_.get(); }

private:
  std::unique_ptr<VQXMLDomNode> root_;
};

}  // namespace quarn::webdav
