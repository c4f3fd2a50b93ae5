/*
 * Checks the text table for completeness and the lookup functions for their filling and language
 * rules. The first test walks a hand-kept list of keys, compares the two languages of each and
 * then looks through the whole table for duplicates. The second calls localizedIn() with a fixed
 * language, so its results do not depend on the machine's locale. The third rewrites the process's
 * locale variables case by case and leaves them unset at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "disk/texts/localized_texts.h"

namespace quarn::disk {
namespace {

// Every key the windows, prompts and messages of the disk client name.
constexpr const char* kNamedKeys[] = {
    "Common_Error_Title", "Common_Title", "Common_Confirm_Title", "Common_WebPublic_Error_Title",
    "Common_WebPublic_Title", "Common_WebPublic_Confirm_Title", "Common_Button_OK", "Common_Button_Cancel",
    "Common_Button_YES", "Common_Button_NO", "Common_Delivery", "DropView_Common_OK", "DropView_1", "DropView_2",
    "DropView_10", "AppDelegate_1", "AppDelegate_2", "AppDelegate_3", "AppDelegate_4", "AppDelegate_5",
    "AppDelegate_6", "AppDelegate_7", "AppDelegate_8", "AppDelegate_9", "AppDelegate_10", "AppDelegate_11",
    "AppDelegate_12", "AppDelegate_13", "AppDelegate_20", "AppDelegate_21", "AppDelegate_22", "AppDelegate_23",
    "AppDelegate_24", "AppDelegate_27", "AppDelegate_28", "AppDelegate_29", "AppDelegate_30", "AppDelegate_32",
    "AppDelegate_33", "AppDelegate_34", "AppDelegate_35", "AppDelegate_36", "AppDelegate_37", "AppDelegate_38",
    "AppDelegate_39", "AppDelegate_40", "AppDelegate_41", "AppDelegate_42", "AppDelegate_43", "AppDelegate_44",
    "AppDelegate_45", "AppDelegate_46", "AppDelegate_47", "AppDelegate_48", "AppDelegate_51", "AppDelegate_52",
    "AppDelegate_53", "AppDelegate_54", "AppDelegate_55", "AppDelegate_56", "AppDelegate_57", "AppDelegate_58",
    "AppDelegate_59", "AppDelegate_60", "AppDelegate_61", "AppDelegate_64", "AppDelegate_65", "AppDelegate_66",
    "AppDelegate_67", "AppDelegate_68", "AppDelegate_69", "AppDelegate_70", "AppDelegate_71", "AppDelegate_72",
    "AppDelegate_73", "Error_WebviewNOSSL", "Error_WebviewSSLError", "OVSelfServerCertificateWindowController_0",
    "OVSelfServerCertificateWindowController_1", "ProgressBar_1", "ProgressBar_2", "TDLargeFileUploaderThread_0",
    "TDLargeFileUploaderThread_1", "TDLargeFileUploaderThread_2", "TDLockController_0", "TDLockController_1",
    "TDLockController_2", "TDLockController_3", "TDLockController_4", "TDSSLCertificate_1",
    "TDTamberPropertyWindowController_0", "TDTamberPropertyWindowController_1", "TDTamberPropertyWindowController_2",
    "TDTamberPropertyWindowController_3", "TDTamberPropertyWindowController_4", "TDTamberPropertyWindowController_6",
    "TDTamberPropertyWindowController_7", "TDTamberPropertyWindowController_8", "TDTamberPropertyWindowController_9",
    "TDTamberPropertyWindowController_10", "TDTamberPropertyWindowController_11",
    "TDTamberPropertyWindowController_12", "TDTamberPropertyWindowController_15", "TDWebDAVConnect_0",
    "TDWebDAVConnect_6", "TDWebDAVConnect_7", "TDWebPublicResultWindowController_0",
    "TDWebPublicResultWindowController_1", "TDWebPublicResultWindowController_2", "TDLoginForm_0", "TDLoginForm_1",
    "TamberDisk_0", "TamberDisk_1", "TamberDisk_2", "TamberDisk_3", "TamberDisk_4", "TamberDisk_5", "TamberDisk_6",
    "TamberDisk_7", "TamberDisk_8", "TamberDisk_9", "TamberDisk_10", "TamberDisk_11", "TamberDisk_12",
    "TamberDisk_13", "TamberDisk_14", "public_mailauth_mailaddress_set_0", "public_mailauth_mailaddress_set_1",
    "public_mailauth_mailaddress_set_2",
};

// Counts each "%@" by searching on from just behind the previous one, so "%@ is locked (%@)."
// gives 2.
int placeholders(const std::string& text) {
  int count = 0;
  for (std::size_t at = text.find("%@"); at != std::string::npos; at = text.find("%@", at + 2)) ++count;
  return count;
}

// A key that the application starts to use has to be added to kNamedKeys by hand to be covered by
// the first loop. The list does not hold the whole table: the Settings_ and Menu_ keys, for
// instance, are reached only by the duplicate check.
TEST(LocalizedTexts, EveryNamedKeyHasBothLanguagesWithTheSamePlaceholders) {
  for (const char* key : kNamedKeys) {
    // Adds the key to any failure message inside the loop, which otherwise would not tell which
    // key failed.
    SCOPED_TRACE(key);
    auto english = textForKey(key, Language::english);
    auto japanese = textForKey(key, Language::japanese);
    // ASSERT rather than EXPECT, because the lines below dereference both texts. A missing key
    // therefore ends the whole test, and the keys after it are not checked in that run.
    ASSERT_TRUE(english && japanese);
    EXPECT_FALSE(english->empty());
    EXPECT_FALSE(japanese->empty());
    // Compares the number of placeholders only. Whether both languages use them in the same order
    // is left to whoever edits the row.
    EXPECT_EQ(placeholders(*english), placeholders(*japanese));
  }
  std::set<std::string_view> unique;
  // insert() reports false in `second` when the key is already in the set, so the second of two
  // equal rows is the one named in the message.
  for (auto key : localizationKeys()) EXPECT_TRUE(unique.insert(key).second) << "twice in the table: " << key;
}

TEST(LocalizedTexts, ArgumentsFillThePlaceholdersInOrder) {
  // The English and the Japanese case each have their placeholder inside the sentence, so the text
  // on both sides of it is checked too.
  EXPECT_EQ(localizedIn(Language::english, "AppDelegate_33", {"5"}), "The download count can be at most 5.");
  EXPECT_EQ(localizedIn(Language::japanese, "AppDelegate_35", {"6"}), "有効期限は今日から6日後までです。");
  EXPECT_EQ(localizedIn(Language::english, "TamberDisk_4", {"a.txt", "Office"}), "a.txt is locked (Office).");
  // A missing argument fills nothing, a surplus one is dropped, and an
  // argument's own "%@" is not filled again.
  EXPECT_EQ(localizedIn(Language::english, "TamberDisk_4", {"a.txt"}), "a.txt is locked ().");
  // If the result were scanned again, the inserted "%@" would be replaced and the text would end
  // in "x.". Here "x" is the surplus argument.
  EXPECT_EQ(localizedIn(Language::english, "TamberDisk_3", {"%@", "x"}), "The server does not accept %@.");
  // An unknown key shows itself.
  EXPECT_EQ(localizedIn(Language::english, "No_Such_Key"), "No_Such_Key");
}

TEST(LocalizedTexts, TheLanguageComesFromTheLocaleVariablesInTheirOrder) {
  // A null pointer stands for an unset variable. LC_MESSAGES has no field and stays unset in each
  // case.
  struct Case {
    const char* language;
    const char* all;
    const char* lang;
    Language expected;
  };
  // The third row shows LC_ALL winning over LANG, and the fourth shows an English LANGUAGE
  // deciding although LC_ALL is Japanese. The last row covers the fallback when nothing is set.
  const Case cases[] = {
      {nullptr, nullptr, "ja_JP.UTF-8", Language::japanese},
      {nullptr, nullptr, "en_GB.UTF-8", Language::english},
      {nullptr, "ja_JP.UTF-8", "en_GB.UTF-8", Language::japanese},
      {"en", "ja_JP.UTF-8", nullptr, Language::english},
      {nullptr, nullptr, nullptr, Language::english},
  };
  // Clears what the machine running the test has set. LC_MESSAGES matters most, since the cases
  // never touch it and a value left there would decide the rows that set only LANG.
  for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(variable);
  for (const auto& c : cases) {
    // Unsetting on null keeps a case from inheriting the previous one's value: the fourth row
    // would otherwise still see the third row's LANG. The 1 passed to setenv makes it overwrite an
    // existing value.
    auto set = [](const char* name, const char* value) {
      if (value)
        ::setenv(name, value, 1);
      else
        ::unsetenv(name);
    };
    set("LANGUAGE", c.language);
    set("LC_ALL", c.all);
    set("LANG", c.lang);
    // Asks languageFromEnvironment() directly, because currentLanguage() would ignore the
    // variables once a language had been set in this process.
    EXPECT_EQ(languageFromEnvironment(), c.expected);
  }
  for (const char* variable : {"LANGUAGE", "LC_ALL", "LANG"}) ::unsetenv(variable);
}

}  // namespace
}  // namespace quarn::disk
