/*
 * Converts UTF-8 text to ICU's UTF-16 strings, lets ICU do the work and hands back UTF-8, a length
 * or a yes or no. The normalising functions share one helper and differ in the ICU instance they
 * pass; the two matching functions share another and differ in a flag. Failures are treated
 * differently: normalisation throws std::runtime_error, while a match that ICU reports as failed
 * counts as no match.
 */
#include "platform/unicode/unicode.h"

#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <stdexcept>

namespace quarn::unicode {
namespace {

// ICU builds its normalisers lazily behind its own once-guard. Fetching each
// one inside a function-local static publishes it through the C++ guard, which
// the thread sanitizer can see, so threads that normalise concurrently are
// ordered after the one that built it.
template <const icu::Normalizer2* (*Instance)(UErrorCode&)>
const icu::Normalizer2& normalizerInstance() {
  // Each template argument has its own static, so NFC and NFD are fetched independently. If the
  // lambda throws, the static stays uninitialised and the next call tries again. ICU owns the
  // instance, so it must not be deleted.
  static const icu::Normalizer2* normalizer = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* instance = Instance(status);
    if (U_FAILURE(status) || instance == nullptr) throw std::runtime_error("ICU normaliser unavailable");
    return instance;
  }();
  return *normalizer;
}

std::string normalize(std::string_view text, const icu::Normalizer2& normalizer) {
  UErrorCode status = U_ZERO_ERROR;
  // The length is passed along, so the view needs no terminating zero and may contain zero bytes.
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString result = normalizer.normalize(source, status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU normalisation failed");
  std::string out;
  result.toUTF8String(out);
  return out;
}

bool regexMatch(std::string_view text, std::string_view pattern, bool whole) {
  UErrorCode status = U_ZERO_ERROR;
  auto toUnicode = [](std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  };
  icu::RegexMatcher matcher(toUnicode(pattern), toUnicode(text), 0, status);
  if (U_FAILURE(status)) return false;
  // matches() requires the pattern to cover the entire text, find() accepts one occurrence
  // anywhere: "b+" occurs in "abbc" but does not cover it.
  bool found = whole ? matcher.matches(status) : matcher.find(status);
  return U_SUCCESS(status) && found;
}

}  // namespace

std::string nfd(std::string_view text) {
  return normalize(text, normalizerInstance<&icu::Normalizer2::getNFDInstance>());
}
std::string nfc(std::string_view text) {
  return normalize(text, normalizerInstance<&icu::Normalizer2::getNFCInstance>());
}

// Counts the text as it stands, without normalising: a composed U+00E9 is 1 unit, while "e"
// followed by U+0301 is 2. A character beyond U+FFFF takes a surrogate pair, so U+1F600, four
// bytes in UTF-8, counts as 2.
std::size_t utf16Length(std::string_view text) {
  return static_cast<std::size_t>(
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))).length());
}

bool matchesWhole(std::string_view text, std::string_view pattern) { return regexMatch(text, pattern, true); }
bool containsMatch(std::string_view text, std::string_view pattern) { return regexMatch(text, pattern, false); }

}  // namespace quarn::unicode
