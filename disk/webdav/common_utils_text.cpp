/*
 * Helpers for text, header fields, version ranges, file digests and lists of file names. Apart
 * from reading the file to be hashed, they work on their arguments alone and keep no state, so
 * they can be called in any order. Version checks split both versions at the dots and compare them
 * part by part. List merging brings each name to one Unicode form before looking it up, so the
 * composed and decomposed spellings of a name end as one entry.
 */
#include <cctype>
#include <fstream>

#include "disk/webdav/common_utils.h"
#include "disk/webdav/text_helpers.h"
#include "platform/crypto/crypto.h"
#include "platform/unicode/unicode.h"
#include "platform/encoding/hex.h"

namespace quarn::disk {
namespace {

// The search resumes behind the inserted text, so a replacement that contains the searched text,
// as "&amp;" contains "&", is not replaced again.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// One dot-separated component counts by its leading digits (0 without any).
long componentValue(std::string_view component) {
  long value = 0;
  for (char c : component) {
    if (c < '0' || c > '9') break;
    // Digits are taken up only while the value is below 100'000'000, which keeps it within nine
    // digits and a 32-bit long: "1234567890" counts as 123456789.
    if (value < 100'000'000) value = value * 10 + (c - '0');
  }
  return value;
}

std::vector<std::string_view> versionComponents(std::string_view version) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = version.find('.');
    parts.push_back(version.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    version.remove_prefix(dot + 1);
  }
}

}  // namespace

bool TDCommonUtils::isSpecialFolder(const std::optional<std::string>& folderType) {
  return folderType && (*folderType == "primary" || *folderType == "root");
}

bool TDCommonUtils::isEqualString(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a.value_or(std::string()) == b.value_or(std::string());
}

// Compares truth values, not numbers: 5 equals 1, and an absent number equals 0.
bool TDCommonUtils::isEqualNumberBool(std::optional<long> a, std::optional<long> b) {
  return (a.value_or(0) != 0) == (b.value_or(0) != 0);
}

bool TDCommonUtils::isNilOrEmpty(const std::optional<std::string>& text) { return !text || text->empty(); }

bool TDCommonUtils::containValueToStringInArray(const std::vector<std::string>& list, std::string_view value) {
  for (auto& element : list)
    if (element == value) return true;
  return false;
}

std::optional<std::string> TDCommonUtils::getObjectFromDictionary(const HeaderFields& dictionary, std::string_view key) {
  for (auto& [name, value] : dictionary)
    if (name == key) return value;
  return std::nullopt;
}

std::optional<std::string> TDCommonUtils::getObjectFromDictionaryIgnoreCase(const HeaderFields& dictionary,
                                                                             std::string_view key) {
  for (auto& [name, value] : dictionary)
    if (equalIgnoringASCIICase(name, key)) return value;
  return std::nullopt;
}

std::string TDCommonUtils::htmlEscape(std::string_view text) {
  std::string out(text);
  // The ampersand goes first; done later, it would also escape the ampersands of the entities just
  // inserted and turn "<" into "&amp;lt;".
  replaceAll(out, "&", "&amp;");
  replaceAll(out, "<", "&lt;");
  replaceAll(out, ">", "&gt;");
  replaceAll(out, "\"", "&quot;");
  replaceAll(out, "'", "&#039;");
  return out;
}

bool TDCommonUtils::versionCheck(std::string_view version, const std::optional<std::string>& from,
                                 const std::optional<std::string>& end) {
  auto have = versionComponents(version);
  if (from) {
    auto bound = versionComponents(*from);
    // The bound is tested for its end first, so a version that matches it throughout passes:
    // "10.4.1" satisfies from "10.4", while "10.4" fails from "10.4.1".
    for (std::size_t i = 0;; ++i) {
      if (i >= bound.size()) break;
      if (i >= have.size()) return false;
      if (bound[i] == "x") break;
      long mine = componentValue(have[i]);
      long theirs = componentValue(bound[i]);
      if (mine > theirs) break;
      if (mine < theirs) return false;
    }
  }
  if (!end) return true;
  auto bound = versionComponents(*end);
  // Here the version is tested for its end first: "10.4" satisfies end "10.4.1", but "10.4.1"
  // fails end "10.4" and would need "10.4.x".
  for (std::size_t i = 0;; ++i) {
    if (i >= have.size()) return true;
    if (i >= bound.size()) return false;
    if (bound[i] == "x") return true;
    long mine = componentValue(have[i]);
    long theirs = componentValue(bound[i]);
    if (mine < theirs) return true;
    if (mine > theirs) return false;
  }
}

std::string TDCommonUtils::getMD5FromLocalFile(const std::string& path) {
  crypto::Md5 digest;
  std::ifstream file(path, std::ios::binary);
  std::string piece(0x100000, '\0');
  while (file) {
    file.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    // A read that reaches the end of the file comes up short and sets the stream's failure state,
    // yet its bytes count; gcount tells how many to hash.
    auto got = file.gcount();
    if (got <= 0) break;
    digest.update(std::string_view(piece.data(), static_cast<std::size_t>(got)));
  }
  return encoding::hex(digest.finish());
}

void TDCommonUtils::marge(std::vector<std::string>& list, std::string_view name) {
  // The list's entries are compared as they stand, so they must already be decomposed, as those
  // added here are.
  std::string decomposed = unicode::nfd(name);
  if (!containValueToStringInArray(list, decomposed)) list.push_back(std::move(decomposed));
}

std::vector<std::string> TDCommonUtils::margeArrayFileList(const std::optional<std::vector<std::string>>& first,
                                                           const std::optional<std::vector<std::string>>& second) {
  std::vector<std::string> merged;
  for (auto* list : {&first, &second})
    if (*list)
      for (auto& name : **list) marge(merged, name);
  return merged;
}

}  // namespace quarn::disk
