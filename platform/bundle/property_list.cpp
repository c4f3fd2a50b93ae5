/*
 * Turns XML text into a tree of typed values and back. Reading goes through libxml2: the text
 * becomes a document tree, parseValue picks a converter by element name, and arrays and
 * dictionaries call it again for their children, so nesting in the XML becomes nesting in the
 * values. A node that does not fit ends in malformed, which throws with that node's line. Writing
 * visits the variants recursively and appends tagged lines to one string. The file functions wrap
 * these two paths.
 */
#include "platform/bundle/property_list.h"

#include <cmath>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "platform/encoding/base64.h"

namespace quarn::bundle {

// The result points into this value and lasts only as long as the entry does. A value that is no
// dictionary answers null, just like a missing key, so callers need not test the type first.
const PropertyList* PropertyList::find(std::string_view key) const {
  const auto* dictionary = as<Dictionary>();
  if (!dictionary) return nullptr;
  auto found = dictionary->find(std::string(key));
  return found == dictionary->end() ? nullptr : &found->second;
}

const std::string* PropertyList::string(std::string_view key) const {
  const auto* entry = find(key);
  return entry ? entry->as<std::string>() : nullptr;
}

namespace {

// The view points into the libxml2 tree, so it must not outlive the document.
std::string_view name(const xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

std::string text(const xmlNode* node) {
  // libxml2 allocates this text for the caller, so it is released with xmlFree once the
  // std::string holds its own copy.
  xmlChar* content = xmlNodeGetContent(node);
  std::string result = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return result;
}

// Whitespace and comments between elements are nodes of their own in the tree; skipping them
// leaves callers with elements alone. Null is accepted, and is the answer when no sibling element
// is left.
const xmlNode* nextElement(const xmlNode* node) {
  while (node && node->type != XML_ELEMENT_NODE) node = node->next;
  return node;
}

[[noreturn]] void malformed(const xmlNode* node, std::string_view why) {
  throw PropertyListError(fmt::format("Malformed property list at line {}: {}", node ? node->line : 0, why));
}

std::int64_t parseInteger(const xmlNode* node) {
  std::string value = text(node);
  std::size_t used = 0;
  std::int64_t result = 0;
  try {
    // Base 0 lets the prefix choose the base, so "0x10" gives 16. Text without digits and numbers
    // beyond 64 bits throw, and are reported as malformed.
    result = std::stoll(value, &used, 0);
  } catch (const std::exception&) {
    malformed(node, "bad integer \"" + value + "\"");
  }
  // stoll stops at the first character it cannot use: "12x" gives 12 with used at 2, and 2 against
  // a length of 3 refuses the text.
  if (used != value.size()) malformed(node, "bad integer \"" + value + "\"");
  return result;
}

double parseReal(const xmlNode* node) {
  std::string value = text(node);
  std::size_t used = 0;
  double result = 0;
  try {
    result = std::stod(value, &used);
  } catch (const std::exception&) {
    malformed(node, "bad real \"" + value + "\"");
  }
  if (used != value.size()) malformed(node, "bad real \"" + value + "\"");
  return result;
}

PropertyList::Date parseDate(const xmlNode* node) {
  std::string value = text(node);
  std::tm tm{};
  std::istringstream in(value);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%SZ");
  if (in.fail()) malformed(node, "bad date \"" + value + "\"");
  // timegm reads the fields as UTC, as the Z demands; mktime would shift the date by the machine's
  // time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

PropertyList parseValue(const xmlNode* node);

PropertyList parseDictionary(const xmlNode* node) {
  PropertyList::Dictionary dictionary;
  for (auto* child = nextElement(node->children); child; child = nextElement(child->next)) {
    if (name(child) != "key") malformed(child, "expected <key>");
    auto* value = nextElement(child->next);
    if (!value) malformed(child, "key without value");
    // A repeated key keeps its last value.
    dictionary.insert_or_assign(text(child), parseValue(value));
    // Steps onto the value, so that the loop's own step reaches the next key instead of taking the
    // value for one.
    child = value;
  }
  return dictionary;
}

PropertyList parseValue(const xmlNode* node) {
  auto kind = name(node);
  if (kind == "dict") return parseDictionary(node);
  if (kind == "array") {
    PropertyList::Array array;
    for (auto* child = nextElement(node->children); child; child = nextElement(child->next)) {
      array.push_back(parseValue(child));
    }
    return array;
  }
  if (kind == "string") return text(node);
  if (kind == "integer") return parseInteger(node);
  if (kind == "real") return parseReal(node);
  if (kind == "true") return true;
  if (kind == "false") return false;
  if (kind == "date") return parseDate(node);
  if (kind == "data") {
    std::string compact;
    for (char c : text(node)) {
      // The text may be wrapped and indented, and that whitespace is no part of the base64. The
      // cast matters because isspace is undefined for negative char values.
      if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
    }
    auto bytes = encoding::base64Decode(compact);
    if (!bytes) malformed(node, "bad data");
    return PropertyList::Data{std::move(*bytes)};
  }
  malformed(node, fmt::format("unknown element <{}>", kind));
}

// Covers element content only, which is all the writer produces from strings; quotes would need
// escaping too inside an attribute.
std::string escaped(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      default: out += c;
    }
  }
  return out;
}

// Appends one value at `depth` tabs, with containers writing their elements one level deeper. The
// final else is the dictionary, so a new type in the variant needs its own branch before it.
void writeValue(std::string& out, const PropertyList& value, int depth) {
  std::string indent(std::size_t(depth), '\t');
  std::visit(
      [&]<class V>(const V& v) {
        if constexpr (std::is_same_v<V, std::string>) {
          out += indent + "<string>" + escaped(v) + "</string>\n";
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          out += indent + fmt::format("<integer>{}</integer>\n", v);
        } else if constexpr (std::is_same_v<V, double>) {
          out += indent + fmt::format("<real>{}</real>\n", v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out += indent + (v ? "<true/>\n" : "<false/>\n");
        } else if constexpr (std::is_same_v<V, PropertyList::Date>) {
          std::time_t time = std::chrono::system_clock::to_time_t(v);
          std::tm tm{};
          // UTC again, the counterpart of timegm in parseDate. The text form has whole seconds, so
          // fractions of a second do not survive writing.
          gmtime_r(&time, &tm);
          char buffer[32];
          std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
          out += indent + "<date>" + buffer + "</date>\n";
        } else if constexpr (std::is_same_v<V, PropertyList::Data>) {
          out += indent + "<data>" + encoding::base64Encode(v.bytes) + "</data>\n";
        } else if constexpr (std::is_same_v<V, PropertyList::Array>) {
          out += indent + "<array>\n";
          for (const auto& element : v) writeValue(out, element, depth + 1);
          out += indent + "</array>\n";
        } else {
          out += indent + "<dict>\n";
          for (const auto& [key, element] : v) {
            out += indent + "\t<key>" + escaped(key) + "</key>\n";
            writeValue(out, element, depth + 1);
          }
          out += indent + "</dict>\n";
        }
      },
      value.value());
}

}  // namespace

PropertyList parsePropertyList(std::string_view xml) {
  // No network, no entity substitution, no external DTD: the text is data.
  xmlDocPtr document = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "Info.plist", nullptr,
                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!document) {
    const xmlError* error = xmlGetLastError();
    throw PropertyListError(fmt::format("Malformed property list: {}", error && error->message ? error->message : "not XML"));
  }
  // malformed leaves by exception, so the guard is what frees the document on those paths as well
  // as on success.
  std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> guard(document, xmlFreeDoc);
  const xmlNode* root = xmlDocGetRootElement(document);
  if (!root || name(root) != "plist") malformed(root, "expected <plist>");
  const xmlNode* value = nextElement(root->children);
  if (!value) malformed(root, "empty <plist>");
  return parseValue(value);
}

PropertyList readPropertyList(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PropertyListError(fmt::format("Cannot read property list {}", path.string()));
  std::stringstream buffer;
  buffer << in.rdbuf();
  return parsePropertyList(buffer.str());
}

std::string xmlPropertyList(const PropertyList& value) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<plist version=\"1.0\">\n";
  writeValue(out, value, 0);
  out += "</plist>\n";
  return out;
}

void writePropertyList(const std::filesystem::path& path, const PropertyList& value) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << xmlPropertyList(value);
  // Flushing here brings buffered write errors to light before the destructor, which could not
  // report them. A failed open is caught by the same test, since the stream is then already in a
  // failed state.
  if (!out.flush()) throw PropertyListError(fmt::format("Cannot write property list {}", path.string()));
}

}  // namespace quarn::bundle
