#pragma once
// The disk client's one table of user-visible texts, in English and Japanese,
// looked up by the localisation keys that the windows and messages name. A
// text may hold "%@" placeholders, filled in order from the arguments (a
// missing argument fills nothing, a surplus one is dropped); "%%" is a "%".
// An unknown key shows as itself, so a missing text is visible, never blank.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::disk {

enum class Language { english, japanese };

// The language of the user's locale: Japanese when LANGUAGE, LC_ALL,
// LC_MESSAGES or LANG (the first one set, in that order) begins with "ja".
Language languageFromEnvironment();

// The language texts are shown in; the environment's until set.
Language currentLanguage();
void setCurrentLanguage(Language language);

// The text of `key` in `language`, absent for an unknown key.
std::optional<std::string> textForKey(std::string_view key, Language language);

// The text of `key` in the current language (the key itself when unknown)
// with its placeholders filled from `arguments`.
std::string localized(std::string_view key, const std::vector<std::string>& arguments = {});
std::string localizedIn(Language language, std::string_view key, const std::vector<std::string>& arguments = {});

// Every key of the table, in table order.
std::vector<std::string_view> localizationKeys();

}  // namespace quarn::disk
