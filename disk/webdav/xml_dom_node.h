#pragma once
// One element of the small XML tree in which server answers are read. Names
// are lower-case local names (prefix removed); the value is the character data
// directly inside the element; attributes and CDATA are not kept. Nothing
// here recurses over the tree: destroying and walking it costs no stack
// however deep it is.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::disk {

class VQXMLDomNode {
public:
  explicit VQXMLDomNode(std::string elementName, VQXMLDomNode* parent = nullptr)
      : elementName_(std::move(elementName)), parent_(parent) {}
  ~VQXMLDomNode();
  VQXMLDomNode(const VQXMLDomNode&) = delete;
  VQXMLDomNode& operator=(const VQXMLDomNode&) = delete;

  const std::string& elementName() const { return elementName_; }
  // Absent when the element held no character data at all.
  const std::optional<std::string>& elementValue() const { return elementValue_; }
  void appendValue(std::string_view text);
  // Absent until the first child is appended.
  const std::vector<std::unique_ptr<VQXMLDomNode>>* children() const {
    return children_ ? &*children_ : nullptr;
  }
  VQXMLDomNode* parent() const { return parent_; }

  VQXMLDomNode& appendChild(std::unique_ptr<VQXMLDomNode> node);

  // Lookups over direct children; names must be lower case without prefix.
  std::vector<const VQXMLDomNode*> findName(std::string_view name) const;  // empty = absent
  const VQXMLDomNode* findFirstName(std::string_view name) const;
  // Follows a slash-separated path ("propstat/prop/foldertype"); "" = this node.
  const VQXMLDomNode* findFirstXName(std::string_view path) const;
  // Index of the first child at or after `from` with that name, -1 when none.
  long findIndexName(std::string_view name, long from) const;
  int depth() const;

  // Walks the subtree building the slash-joined name paths; produces no output.
  void debugDump(std::string_view prefix = {}) const;

private:
  std::string elementName_;
  std::optional<std::string> elementValue_;
  std::optional<std::vector<std::unique_ptr<VQXMLDomNode>>> children_;
  VQXMLDomNode* parent_;
};

}  // namespace quarn::disk
