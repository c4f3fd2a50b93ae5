#pragma once
// Unicode normalisation and regular expressions on ICU. Text is UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace quarn::unicode {

// Canonical decomposition (NFD) and composition (NFC). Invalid UTF-8 is
// normalised with replacement characters.
std::string nfd(std::string_view text);
std::string nfc(std::string_view text);

// Length in UTF-16 code units.
std::size_t utf16Length(std::string_view text);

// True when the whole text matches the ICU regular expression `pattern`.
// A pattern that does not compile matches nothing.
bool matchesWhole(std::string_view text, std::string_view pattern);
// True when the expression matches somewhere in the text.
bool containsMatch(std::string_view text, std::string_view pattern);

}  // namespace quarn::unicode
